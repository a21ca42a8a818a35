// The little XML the engine reads: task documents of one root element "task"
// whose first child names the task, with simple elements below it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

// Text as element content: markup characters escaped.
inline std::string MrtXmlEscape(const std::string &a_str)
{
    std::string str;
    str.reserve(a_str.size());
    for (char c : a_str)
    {
        switch (c)
        {
        case '<': str += "&lt;"; break;
        case '>': str += "&gt;"; break;
        case '&': str += "&amp;"; break;
        default: str += c; break;
        }
    }
    return str;
}

// Text in CDATA sections, split where it holds "]]>".
inline std::string MrtXmlCdata(const std::string &a_str)
{
    std::string str = "<![CDATA[";
    size_t pos = 0;
    for (size_t found; (found = a_str.find("]]>", pos)) != std::string::npos; pos = found + 2)
    {
        str += a_str.substr(pos, found + 2 - pos) + "]]><![CDATA[";
    }
    return str + a_str.substr(pos) + "]]>";
}

// The first element of that name: its raw content, or with a_blRaw false its
// text trimmed of white space with CDATA markers removed. Empty when absent.
inline std::string MrtXmlTagText(const std::string &a_strDoc, const std::string &a_strName, bool a_blRaw = false)
{
    const std::string strOpen = "<" + a_strName;
    size_t pos = 0;
    while ((pos = a_strDoc.find(strOpen, pos)) != std::string::npos)
    {
        const size_t posAfter = pos + strOpen.size();
        if (posAfter < a_strDoc.size() && (a_strDoc[posAfter] == '>' || a_strDoc[posAfter] == ' ' || a_strDoc[posAfter] == '/'))
        {
            break;
        }
        pos = posAfter;
    }
    if (pos == std::string::npos)
    {
        return "";
    }
    const size_t posGt = a_strDoc.find('>', pos);
    if (posGt == std::string::npos || a_strDoc[posGt - 1] == '/')
    {
        return "";
    }
    const size_t posClose = a_strDoc.find("</" + a_strName + ">", posGt + 1);
    if (posClose == std::string::npos)
    {
        return "";
    }
    std::string str = a_strDoc.substr(posGt + 1, posClose - posGt - 1);
    if (a_blRaw)
    {
        return str;
    }
    const size_t posFirst = str.find_first_not_of(" \t\r\n");
    const size_t posLast = str.find_last_not_of(" \t\r\n");
    str = posFirst == std::string::npos ? "" : str.substr(posFirst, posLast - posFirst + 1);
    std::string strOut;
    size_t p = 0;
    while (p < str.size())
    {
        if (str.compare(p, 9, "<![CDATA[") == 0)
        {
            const size_t posEnd = str.find("]]>", p + 9);
            if (posEnd == std::string::npos)
            {
                strOut += str.substr(p + 9);
                break;
            }
            strOut += str.substr(p + 9, posEnd - p - 9);
            p = posEnd + 3;
        }
        else
        {
            strOut += str[p++];
        }
    }
    return strOut;
}

// The name of the task: the first element inside the root "task"; empty when
// the document is not a task.
inline std::string MrtXmlTaskName(const std::string &a_strDoc)
{
    if (a_strDoc.compare(0, 6, "<task ") != 0 || a_strDoc.find("</task>") == std::string::npos)
    {
        return "";
    }
    size_t pos = a_strDoc.find('>');
    pos = a_strDoc.find('<', pos);
    if (pos == std::string::npos || a_strDoc.compare(pos, 7, "</task>") == 0)
    {
        return "";
    }
    const size_t posEnd = a_strDoc.find_first_of(" />\t\r\n", pos + 1);
    return posEnd == std::string::npos ? "" : a_strDoc.substr(pos + 1, posEnd - pos - 1);
}

inline long long MrtXmlTaskId(const std::string &a_strDoc)
{
    const size_t pos = a_strDoc.find(" id='");
    const size_t posEnd = a_strDoc.find('>');
    if (pos == std::string::npos || posEnd == std::string::npos || pos > posEnd)
    {
        return 0;
    }
    return atoll(a_strDoc.c_str() + pos + 5);
}
