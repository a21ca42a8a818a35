// The JPEG writer: the compressed input is copied unchanged into the file.
#include <cstring>

#include "os_coslog.h"
#include "os_cosimageimpl.h"
#include "os_cosmem.h"

// Copies m_u32ImageSize bytes from a_u64InputOffset, by one of two routes. The block route copies
// through shared views and then lets ParseJfifHeader set the image's values from the result. The
// file route writes piece by piece through a file object of its own and does not parse the result.
EOSSTS COsImageImpl::CreateJpeg(const char *a_szFilename, bool a_blTemporary, bool a_blKeepView, bool a_blFileOutput, uint64_t a_u64InputOffset)
{
    if (!HaveImageValues())
    {
        return OS_STS_FAILURE;
    }
    // The file route ends with a closed file and no block, so it has nothing to keep a view of.
    if (a_blFileOutput && (a_blTemporary || a_blKeepView))
    {
        OSLOG(64, "Flag error...");
        return OS_STS_FAILURE;
    }
    m_u32ImageOffset = 0;
    void *pvIn = OpenInput(a_u64InputOffset, m_u32ImageSize, 1024);
    if (!pvIn)
    {
        return OS_STS_FAILURE;
    }

    if (!a_blFileOutput)
    {
        const uint32_t u32Flags = a_blKeepView ? 0 : OS_SHAREDFLAG_CUTATRELEASE;
        EOSSTS eosstsOut = OS_STS_FAILURE;
        void *pvOut = CreateOutput(a_blTemporary, a_szFilename, m_u32ImageSize, 1024, u32Flags, &eosstsOut);
        if (!pvOut)
        {
            OSLOG(64, "OsMemSharedAlloc failed...");
            OSIMAGESHAREDFREE(pvIn);
            return eosstsOut == OS_STS_FILE_EXISTS ? OS_STS_FILE_EXISTS : OS_STS_FAILURE;
        }
        if (CopyViews(&pvIn, a_u64InputOffset, &pvOut, 0, m_u32ImageSize) != OS_STS_SUCCESS)
        {
            OSIMAGESHAREDFREE(pvOut);
            OSIMAGESHAREDFREE(pvIn);
            return OS_STS_FAILURE;
        }
        // The written bytes say what the file is: size, components, density.
        m_pvView = pvOut;
        // ParseJfifHeader works on the object's view, so m_pvView has to be set before the call.
        // The block belongs to the object from then on, and the failure path releases just the
        // input.
        if (ParseJfifHeader() != OS_STS_SUCCESS)
        {
            OSLOG(64, "ParseJfifHeader failed...");
            OSIMAGESHAREDFREE(pvIn);
            return OS_STS_FAILURE;
        }
        if (a_blKeepView)
        {
            m_blTruncateAtClose = true;
            void *pv = OSIMAGESHAREDREMAP(m_pvView, 0, 2048);
            if (pv)
            {
                m_pvView = pv;
            }
        }
        else
        {
            m_blTruncateAtClose = false;
            const EOSSTS eosstsOut = OSIMAGESHAREDFREEOUTPUT(m_pvView, a_szFilename);
            // Cleared whatever the release returned, so the block is not released a second time
            // through the member.
            m_pvView = nullptr;
            if (eosstsOut != OS_STS_SUCCESS)
            {
                OSIMAGESHAREDFREE(pvIn);
                return OS_STS_FAILURE;
            }
        }
        OSIMAGESHAREDFREE(pvIn);
        return OS_STS_SUCCESS;
    }

    // File output.
    COsFile *pimgfile = OsMemNew(COsFile);
    if (!pimgfile)
    {
        OSLOG(64, "OsMemNew failed...<%s>", a_szFilename);
        OSIMAGESHAREDFREE(pvIn);
        return OS_STS_FAILURE;
    }
    if (pimgfile->Open(a_szFilename, m_blCreateNew ? OS_FILEOPEN_CREATENEW : OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE,
                       OS_FILESHARE_READWRITE) != OS_STS_SUCCESS)
    {
        OSLOG(64, "Open failed...<%s>", a_szFilename);
        OSIMAGESHAREDFREE(pvIn);
        OsMemDelete(pimgfile);
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = OS_STS_SUCCESS;
    OsMemSettings osmemsettings;
    // The last piece is shorter: with a chunk size of 65,536, an image of 100,000 bytes goes out
    // as 65,536 and 34,464. The chunk size must not be zero, or k would never advance.
    for (uint64_t k = 0; k < m_u32ImageSize; k += m_u32ChunkSize)
    {
        const uint64_t n = (m_u32ImageSize - k) < m_u32ChunkSize ? (m_u32ImageSize - k) : m_u32ChunkSize;
        void *pv = OSIMAGESHAREDREMAP(pvIn, a_u64InputOffset + k, (int64_t)n);
        if (!pv || OsMemGetSettings(pv, &osmemsettings, false) != OS_STS_SUCCESS || osmemsettings.u64View < n)
        {
            // Whichever pointer is current is kept, so the release after the loop frees the right
            // view.
            pvIn = pv ? pv : pvIn;
            OSLOG(64, "OsMemSharedRemap failed...");
            eossts = OS_STS_FAILURE;
            break;
        }
        pvIn = pv;
        uint32_t u32Written = 0;
        if (pimgfile->Write(pv, (uint32_t)n, &u32Written) != OS_STS_SUCCESS || u32Written != n)
        {
            OSLOG(64, "Write image failed...<%s>", a_szFilename);
            eossts = OS_STS_FAILURE;
            break;
        }
    }
    // Both outcomes of the loop pass here, so the input is released once; the file object is
    // closed and deleted below in the same way.
    OSIMAGESHAREDFREE(pvIn);
    if (eossts == OS_STS_SUCCESS)
    {
        // An older, longer file of the same name must not keep its tail.
        pimgfile->SetEndOfFile();
        m_blTruncateAtClose = false;
    }
    pimgfile->Close();
    OsMemDelete(pimgfile);
    return eossts;
}
