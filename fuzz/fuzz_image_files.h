// What the image fuzz targets share: a folder for the run, the input written
// to a file, and the read-back of an opened image through every byte access
// call with the answers checked against their contracts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "os_cosimage.h"
#include "os_cosmem.h"

namespace
{
// One folder for the run: the image file and the copy SaveToFile makes.
struct FuzzFiles
{
    std::string strImage;
    std::string strSaved;
    FuzzFiles()
    {
        // Shared blocks belong to the memory manager.
        if (!g_posmem)
        {
            new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
        }
        const char *szTmp = getenv("TMPDIR");
        std::string strTemplate = std::string(szTmp && szTmp[0] ? szTmp : "/tmp") + "/fuzz_image.XXXXXX";
        std::vector<char> vec(strTemplate.begin(), strTemplate.end());
        vec.push_back(0);
        if (!mkdtemp(vec.data()))
        {
            abort();
        }
        strImage = std::string(vec.data()) + "/image";
        strSaved = std::string(vec.data()) + "/saved";
    }
};

// The input file lies in this run's own mkdtemp folder (0700) and is made
// anew for every input.
bool WriteInput(const std::string &a_strPath, const uint8_t *a_pu8, size_t a_u)
{
    unlink(a_strPath.c_str());
    const int iFd = open(a_strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (iFd < 0)
    {
        return false;
    }
    size_t uDone = 0;
    while (uDone < a_u)
    {
        const ssize_t n = write(iFd, a_pu8 + uDone, a_u - uDone);
        if (n <= 0)
        {
            close(iFd);
            return false;
        }
        uDone += (size_t)n;
    }
    close(iFd);
    return true;
}

// Reads what Open found through every byte access call; the answers must stay
// within their contracts. With a_blWhole the data Open described must all be
// there: Open answers success only for a page it can deliver.
void ReadBack(COsImage &a_osimage, const FuzzFiles &a_files, const uint8_t *a_pu8, size_t a_u, bool a_blRaw, bool a_blWhole = false)
{
    static std::vector<uint8_t> s_vecBuffer(1 << 16);
    uint64_t u64Size = 0;
    if (a_osimage.GetImageData(nullptr, 0, 0, &u64Size) != OS_STS_SUCCESS)
    {
        abort();
    }
    uint64_t u64Header = 0;
    if (a_osimage.GetHeaderData(nullptr, 0, &u64Header) != OS_STS_SUCCESS)
    {
        abort();
    }
    uint64_t u64Got = 0;
    const EOSSTS eosstsHeader = a_osimage.GetHeaderData(s_vecBuffer.data(), s_vecBuffer.size(), &u64Got);
    if (eosstsHeader == OS_STS_SUCCESS && (u64Got != u64Header || u64Got > a_u || memcmp(s_vecBuffer.data(), a_pu8, u64Got) != 0))
    {
        // The header is the file's first bytes.
        abort();
    }
    // The data, in steps, as far as the file holds it; a raw file is its data.
    for (uint64_t u64Offset = 0, ii = 0; u64Offset < u64Size && ii < 64; ii++)
    {
        const uint64_t u64Ask = (a_u + ii) % s_vecBuffer.size() + 1;
        if (a_osimage.GetImageData(s_vecBuffer.data(), u64Offset, u64Ask, &u64Got) != OS_STS_SUCCESS)
        {
            if (a_blWhole)
            {
                abort();
            }
            break;
        }
        if (u64Got == 0 || u64Got > u64Ask || u64Offset + u64Got > u64Size)
        {
            abort();
        }
        if (a_blRaw && (u64Offset + u64Got > a_u || memcmp(s_vecBuffer.data(), a_pu8 + u64Offset, u64Got) != 0))
        {
            abort();
        }
        u64Offset += u64Got;
    }
    // Past the end and empty requests answer 2.
    if (a_osimage.GetImageData(s_vecBuffer.data(), u64Size + 1, 1, &u64Got) != OS_STS_OVERFLOW ||
        a_osimage.GetImageData(s_vecBuffer.data(), 0, 0, &u64Got) != OS_STS_OVERFLOW)
    {
        abort();
    }
    if (a_osimage.SaveToFile(a_files.strSaved.c_str()) == OS_STS_SUCCESS)
    {
        unlink(a_files.strSaved.c_str());
    }
}
} // namespace
