// Gives a program or library file its resource area: the named resources
// followed by the resource footer, appended to the end of the file, with
// offsets relative to the start of the area. An area the file already ends
// with is replaced, so the tool can run on the same file again.
//
//     vellum_rcpack FILE NAME=TEXT NAME=@PATH ...
//
// NAME=TEXT stores the text, NAME=@PATH the bytes of a file. The new file is
// written beside the old one and renamed over it, so that a reader sees the
// old file or the new one, never a half-written one; its mode is kept.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "os_cosresource.h"

namespace
{
struct Item
{
    std::string strName;
    std::string strData;
};

bool ReadAll(const std::string &a_strPath, std::string *a_pstr)
{
    FILE *pfile = fopen(a_strPath.c_str(), "rb");
    if (!pfile)
    {
        return false;
    }
    a_pstr->clear();
    char ach[65536];
    size_t sizet;
    while ((sizet = fread(ach, 1, sizeof(ach), pfile)) > 0)
    {
        a_pstr->append(ach, sizet);
    }
    const bool blOk = !ferror(pfile);
    fclose(pfile);
    return blOk;
}

void Put64(std::string &a_str, size_t a_sizetAt, uint64_t a_u64)
{
    for (int i = 0; i < 8; i++)
    {
        a_str[a_sizetAt + i] = (char)((a_u64 >> (8 * i)) & 0xFF);
    }
}

uint64_t Get64(const std::string &a_str, size_t a_sizetAt)
{
    uint64_t u64 = 0;
    for (int i = 7; i >= 0; i--)
    {
        u64 = (u64 << 8) | (uint8_t)a_str[a_sizetAt + i];
    }
    return u64;
}

// The length of the file without the area it ends with, if any.
size_t ContentLength(const std::string &a_strFile)
{
    const size_t sizetTrailer = (size_t)OS_RESOURCE_FOOTERTRAILER * sizeof(OsResourceFooterEntry);
    if (a_strFile.size() < OS_RESOURCE_FOOTERSIZE)
    {
        return a_strFile.size();
    }
    const size_t sizetFooter = a_strFile.size() - OS_RESOURCE_FOOTERSIZE;
    if (a_strFile.compare(sizetFooter + sizetTrailer, OS_RESOURCE_MAGICLENGTH, COsResourceImpl::GetMagic()) != 0)
    {
        return a_strFile.size();
    }
    const uint64_t u64Area = Get64(a_strFile, sizetFooter + sizetTrailer + 40);
    const uint64_t u64Flags = Get64(a_strFile, sizetFooter + sizetTrailer + 48);
    if (!(u64Flags & OS_RESOURCE_FLAG_RELATIVE) || (u64Area < OS_RESOURCE_FOOTERSIZE) || (u64Area > a_strFile.size()))
    {
        return a_strFile.size();
    }
    return a_strFile.size() - (size_t)u64Area;
}

std::string BuildArea(const std::vector<Item> &a_vecitem)
{
    std::string strData;
    std::string strFooter(OS_RESOURCE_FOOTERSIZE, '\0');
    for (size_t i = 0; i < a_vecitem.size(); i++)
    {
        const size_t sizetAt = i * sizeof(OsResourceFooterEntry);
        memcpy(&strFooter[sizetAt], a_vecitem[i].strName.data(), a_vecitem[i].strName.size());
        Put64(strFooter, sizetAt + 32, strData.size());
        Put64(strFooter, sizetAt + 40, a_vecitem[i].strData.size());
        strData += a_vecitem[i].strData;
        strData.append((8 - strData.size() % 8) % 8, '\0');
    }
    const size_t sizetTrailer = (size_t)OS_RESOURCE_FOOTERTRAILER * sizeof(OsResourceFooterEntry);
    memcpy(&strFooter[sizetTrailer], COsResourceImpl::GetMagic(), OS_RESOURCE_MAGICLENGTH);
    Put64(strFooter, sizetTrailer + 40, strData.size() + OS_RESOURCE_FOOTERSIZE);
    Put64(strFooter, sizetTrailer + 48, OS_RESOURCE_FLAG_RELATIVE);
    return strData + strFooter;
}

bool WriteReplacing(const std::string &a_strPath, const std::string &a_strContent, mode_t a_mode)
{
    std::string strTemp = a_strPath + ".rcpackXXXXXX";
    int iFile = mkstemp(&strTemp[0]);
    if (iFile < 0)
    {
        fprintf(stderr, "vellum_rcpack: cannot create a file beside %s: %s\n", a_strPath.c_str(), strerror(errno));
        return false;
    }
    size_t sizetDone = 0;
    bool blOk = true;
    while (blOk && sizetDone < a_strContent.size())
    {
        const ssize_t n = write(iFile, a_strContent.data() + sizetDone, a_strContent.size() - sizetDone);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        blOk = n > 0;
        sizetDone += blOk ? (size_t)n : 0;
    }
    blOk = blOk && fchmod(iFile, a_mode & 07777) == 0 && fsync(iFile) == 0;
    blOk = (close(iFile) == 0) && blOk;
    if (!blOk || rename(strTemp.c_str(), a_strPath.c_str()) != 0)
    {
        fprintf(stderr, "vellum_rcpack: cannot write %s: %s\n", a_strPath.c_str(), strerror(errno));
        unlink(strTemp.c_str());
        return false;
    }
    return true;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
    {
        fprintf(stderr, "usage: vellum_rcpack FILE NAME=TEXT|NAME=@PATH ...\n");
        return 2;
    }
    const std::string strPath = argv[1];
    std::vector<Item> vecitem;
    for (int i = 2; i < argc; i++)
    {
        const char *pEqual = strchr(argv[i], '=');
        const size_t sizetName = pEqual ? (size_t)(pEqual - argv[i]) : 0;
        if (!sizetName || sizetName >= OS_RESOURCE_NAMESIZE)
        {
            fprintf(stderr, "vellum_rcpack: a resource is NAME=VALUE with a name of 1 to %d characters: %s\n", OS_RESOURCE_NAMESIZE - 1, argv[i]);
            return 2;
        }
        if (vecitem.size() >= OS_RESOURCE_FOOTERRECORDS)
        {
            fprintf(stderr, "vellum_rcpack: at most %d resources\n", OS_RESOURCE_FOOTERRECORDS);
            return 2;
        }
        Item item;
        item.strName.assign(argv[i], sizetName);
        if (pEqual[1] == '@')
        {
            if (!ReadAll(pEqual + 2, &item.strData))
            {
                fprintf(stderr, "vellum_rcpack: cannot read %s\n", pEqual + 2);
                return 1;
            }
        }
        else
        {
            item.strData = pEqual + 1;
        }
        vecitem.push_back(item);
    }

    struct stat st;
    std::string strFile;
    if (stat(strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !ReadAll(strPath, &strFile))
    {
        fprintf(stderr, "vellum_rcpack: cannot read %s\n", strPath.c_str());
        return 1;
    }
    strFile.resize(ContentLength(strFile));
    return WriteReplacing(strPath, strFile + BuildArea(vecitem), st.st_mode) ? 0 : 1;
}
