// What the simulated scanner answers on any face: the lock exchange, the page
// pattern and the socket header.
#include "vsimprotocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

// The first state that applies wins, in the order garbage, notowner, busy, waking, success. Busy
// and waking replies change a_script, so the same request can get a different answer next time. An
// unlock is answered before any of this and uses up no scripted reply.
std::string VsimLockReply(VsimLockScript &a_script, const std::string &a_strRequest, const std::map<std::string, int> &a_mapPort)
{
    a_script.vecRequests.push_back(a_strRequest);
    if (a_strRequest.find("<resourceunlock>") != std::string::npos)
    {
        a_script.iUnlocks++;
        return "<reply><status>success</status></reply>";
    }
    // The match is on exact text, so a space inside the element makes the request count as plain.
    const bool blInquiry = a_strRequest.find("<getinquiry>true</getinquiry>") != std::string::npos;
    const std::string strVidPid = a_script.strVid.empty() ? "" : "<vid>" + a_script.strVid + "</vid><pid>" + a_script.strPid + "</pid>";
    std::string str;
    if (a_script.blGarbage)
        str = "<reply>" + strVidPid + "<status>whatever</status></reply>";
    else if (a_script.blNotOwner)
        str = "<reply>" + strVidPid + "<status>notowner</status></reply>";
    else if (a_script.iBusy > 0)
    {
        a_script.iBusy--;
        str = "<reply>" + strVidPid + "<status>busy</status></reply>";
    }
    else if (a_script.iWakingTimes != 0)
    {
        // A negative count is never lowered, so the waking replies go on until the script is
        // changed.
        if (a_script.iWakingTimes > 0)
            a_script.iWakingTimes--;
        str = "<reply>" + strVidPid + "<status>waking</status><wakingcount>" + std::to_string(a_script.iWakingCount) + "</wakingcount><wakingmax>" +
              std::to_string(a_script.iWakingMax) + "</wakingmax></reply>";
        // Stepped after the reply is built, so the first reply carries the count as set: "waking 5
        // 20 3 2" reports 5, then 8, and the third request goes through.
        a_script.iWakingCount += a_script.iWakingStep;
    }
    else
    {
        str = "<reply>" + strVidPid + "<status>success</status><lockid>" + std::to_string(a_script.iLockId) + "</lockid>";
        if (blInquiry)
        {
            str += "<reportinquiry>";
            for (const std::string &strPipe : a_script.vecOrder)
            {
                // A pipe without an entry in the map is still listed, with port 0.
                const auto it = a_mapPort.find(strPipe);
                str += "<" + strPipe + ">" + std::to_string(it == a_mapPort.end() ? 0 : it->second) + "</" + strPipe + ">";
            }
            str += "<readtimeout>" + std::to_string(a_script.iReadTimeout) + "</readtimeout><lockmode>" + a_script.strLockMode + "</lockmode></reportinquiry>";
        }
        str += "<reportlock>granted</reportlock></reply>";
        // Counts granted locks only, while the counters below also move on busy, waking and
        // refused requests.
        a_script.iLocks++;
    }
    (blInquiry ? a_script.iInquiries : a_script.iPlain)++;
    return str;
}

// The result only tells whether the verb is known; a missing or malformed value still answers
// "ok".
bool VsimLockCommand(VsimLockScript &a_script, const std::string &a_strVerb, std::istream &a_in, std::string *a_pstrAnswer)
{
    *a_pstrAnswer = "ok";
    if (a_strVerb == "busy")
        a_in >> a_script.iBusy;
    else if (a_strVerb == "waking")
        a_in >> a_script.iWakingCount >> a_script.iWakingMax >> a_script.iWakingStep >> a_script.iWakingTimes;
    else if (a_strVerb == "notowner" || a_strVerb == "garbage")
    {
        // Stays 1 when the verb comes without a value, so a bare "notowner" switches the state on
        // and "notowner 0" switches it off.
        int iOn = 1;
        a_in >> iOn;
        (a_strVerb == "notowner" ? a_script.blNotOwner : a_script.blGarbage) = iOn != 0;
    }
    else if (a_strVerb == "vid")
        a_in >> a_script.strVid >> a_script.strPid;
    else if (a_strVerb == "lockid")
        a_in >> a_script.iLockId;
    else if (a_strVerb == "lockmode")
        a_in >> a_script.strLockMode;
    else if (a_strVerb == "readtimeout")
        a_in >> a_script.iReadTimeout;
    else if (a_strVerb == "order")
    {
        std::string strList;
        // Reads up to the next whitespace, so the comma-separated list must not contain spaces.
        a_in >> strList;
        a_script.vecOrder.clear();
        std::istringstream list(strList);
        for (std::string str; std::getline(list, str, ',');)
            a_script.vecOrder.push_back(str);
    }
    else if (a_strVerb == "request")
    {
        // The last request document, on one line.
        std::string str = a_script.vecRequests.empty() ? "" : a_script.vecRequests.back();
        // A line break inside the answer would end it early for the reader of the control
        // connection.
        for (char &ch : str)
            if (ch == '\n' || ch == '\r')
                ch = ' ';
        *a_pstrAnswer = str;
    }
    else
        return false;
    return true;
}

std::string VsimPattern(size_t a_size)
{
    // Bytes run 7, 38, 69 and so on, wrapping at 256: index 8 gives 255, index 9 gives 30. The
    // sequence repeats every 256 bytes.
    std::string str(a_size, '\0');
    for (size_t i = 0; i < a_size; i++)
        str[i] = (char)((i * 31 + 7) & 0xFF);
    return str;
}

void VsimPutHeader(unsigned char *a_pu8, uint32_t a_u32Length, uint16_t a_u16HeaderLength, uint32_t a_u32LockId)
{
    // The second word holds 1 in its low half and the header length in its high half: 16 gives
    // 0x00100001, sent as 01 00 10 00.
    const uint32_t v[4] = {a_u32Length, 1u | ((uint32_t)a_u16HeaderLength << 16), 0, a_u32LockId};
    for (int i = 0; i < 4; i++)
        for (int b = 0; b < 4; b++)
            a_pu8[i * 4 + b] = (unsigned char)(v[i] >> (8 * b));
}

void VsimServeControl(int a_fd, const std::function<std::string(const std::string &)> &a_fnCommand)
{
    std::string strBuffer;
    char ach[512];
    for (;;)
    {
        const ssize_t n = recv(a_fd, ach, sizeof(ach), 0);
        if (n <= 0)
            break;
        // A stream socket may split or join lines, so an incomplete one waits here for the next
        // recv.
        strBuffer.append(ach, (size_t)n);
        size_t pos;
        while ((pos = strBuffer.find('\n')) != std::string::npos)
        {
            const std::string strAnswer = a_fnCommand(strBuffer.substr(0, pos)) + "\n";
            strBuffer.erase(0, pos + 1);
            if (send(a_fd, strAnswer.data(), strAnswer.size(), MSG_NOSIGNAL) != (ssize_t)strAnswer.size())
                break;
        }
    }
    // The descriptor is owned here, so the caller must not close it again.
    close(a_fd);
}
