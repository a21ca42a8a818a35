// PDF/raster output and reading: the writer and reader libraries loaded at
// construction, the writer that drives the writer library through the
// system's output step, and the reader that takes a written file's values
// from its first and last 4,096 bytes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosfile_library.h"
#include "os_coslog.h"
#include "os_cosimageimpl.h"
#include "os_cosmem.h"
#include "os_cosmem_encode.h"
#include "pdfras_writer.h"

// Bare names without a folder, so dlopen searches the system's library path. Their order must
// match the first two log lines in PdfrasLoad, which uses one index for both lists.
const char *g_aszOsImageSslLibraries[2] = {"libcrypto.so.3", "libssl.so.3"};

namespace
{
// The order here fixes the slots of m_apvPdfrasReader, and the count of 8 is repeated in
// PdfrasLoad. A name moved here moves its function pointer as well.
const char *const s_aszReaderFunctions[8] = {"pdfrasread_create",         "pdfrasread_page_width",         "pdfrasread_page_height",
                                             "pdfrasread_page_horizontal_dpi", "pdfrasread_page_format", "pdfrasread_strip_compression",
                                             "pdfrasread_read_raw_strip", "pdfrasread_destroy"};

// Slot numbers of m_apvPdfrasWriter. They must stay in step with s_aszWriterFunctions:
// CreatePdfraster casts the pointer in a slot to the type of the function it expects there, so a
// shifted entry would call a different function with the wrong arguments.
enum EPDFRASWRITER
{
    PW_GET_DIGITALSIGNATURE,
    PW_SET_CONTACTINFO,
    PW_SET_LOCATION,
    PW_SET_NAME,
    PW_SET_REASON,
    PW_ENCODER_CREATE,
    PW_SIGNED_ENCODER_CREATE,
    PW_SET_CREATOR,
    PW_SET_RESOLUTION,
    PW_SET_PIXELFORMAT,
    PW_SET_COMPRESSION,
    PW_START_PAGE,
    PW_WRITE_STRIP,
    PW_WRITE_PAGE_XMP,
    PW_END_PAGE,
    PW_END_DOCUMENT,
    PW_DESTROY,
    PW_SET_AES256_ENCRYPTER,
    PW_SET_PUBSEC_ENCRYPTER,
    PW_ALLOC_NEW_POOL
};

// One name for each value of EPDFRASWRITER, in the same order. PdfrasLoad passes the length 20 as
// a plain number, so a new function needs a change in the enum, here and there.
const char *const s_aszWriterFunctions[20] = {"pdfr_encoder_get_digitalsignature",
                                              "pdfr_digitalsignature_set_contactinfo",
                                              "pdfr_digitalsignature_set_location",
                                              "pdfr_digitalsignature_set_name",
                                              "pdfr_digitalsignature_set_reason",
                                              "pdfr_encoder_create",
                                              "pdfr_signed_encoder_create",
                                              "pdfr_encoder_set_creator",
                                              "pdfr_encoder_set_resolution",
                                              "pdfr_encoder_set_pixelformat",
                                              "pdfr_encoder_set_compression",
                                              "pdfr_encoder_start_page",
                                              "pdfr_encoder_write_strip",
                                              "pdfr_encoder_write_page_xmp",
                                              "pdfr_encoder_end_page",
                                              "pdfr_encoder_end_document",
                                              "pdfr_encoder_destroy",
                                              "pdfr_encoder_set_AES256_encrypter",
                                              "pdfr_encoder_set_pubsec_encrypter",
                                              "pd_alloc_new_pool"};

// The libraries' folder: SystemDirectory, ModelDirectory, "lib", "pdfras".
void PdfrasFolder(char *a_szFolder, uint64_t a_u64Folder)
{
    // Without a configuration the result stays empty. PdfrasLoad then stops at its folder check,
    // because stat fails on an empty path.
    a_szFolder[0] = 0;
    COsCfg *poscfg = g_poscfg;
    if (!poscfg)
    {
        return;
    }
    const char *szSystem = poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_SYSTEMDIRECTORY);
    const char *szModel = poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MODELDIRECTORY);
    OsFilePathCopy(a_szFolder, a_u64Folder, szSystem ? szSystem : "");
    OsFilePathAppend(a_szFolder, a_u64Folder, szModel ? szModel : "");
    OsFilePathAppend(a_szFolder, a_u64Folder, "lib");
    OsFilePathAppend(a_szFolder, a_u64Folder, "pdfras");
}

// The library path rule, for a file name: always the full path in the
// libraries' folder. A copy in the working folder is never taken: whoever can
// put a file there would run code in this process.
void PdfrasPath(char *a_szPath, uint64_t a_u64Path, const char *a_szFile)
{
    PdfrasFolder(a_szPath, a_u64Path);
    OsFilePathAppend(a_szPath, a_u64Path, a_szFile);
}

// A file or folder that only its owner (this user or root) can change.
bool OwnerOnlyWrites(const char *a_szPath)
{
    struct stat st;
    // stat follows links, so the owner and the mode of the target decide. A path that cannot be
    // examined counts as unfit, which also covers a missing library.
    if (stat(a_szPath, &st) != 0)
    {
        return false;
    }
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (st.st_uid == geteuid() || st.st_uid == 0);
}

// A value of the caller's small XML text, CDATA wrapper removed: false when
// missing or longer than the buffer. Nothing is logged: the text holds passwords.
bool TagValue(const char *a_szXml, const char *a_pszEnd, const char *a_szTag, char *a_szValue, size_t a_sizetValue)
{
    // Emptied first, so callers that ignore the result find an empty text when the tag is missing,
    // unclosed or too long. CreatePdfraster and the pixel format lookup of the reader depend on
    // that.
    a_szValue[0] = 0;
    char szOpen[64];
    char szClose[64];
    SStrPrintf(szOpen, sizeof(szOpen), "<%s>", a_szTag);
    SStrPrintf(szClose, sizeof(szClose), "</%s>", a_szTag);
    // The search is bounded by a_pszEnd and not by a terminator. The closing tag is sought only
    // behind the opening one, so a stray closing tag earlier in the text is passed over.
    const char *pszOpen = (const char *)memmem(a_szXml, (size_t)(a_pszEnd - a_szXml), szOpen, strlen(szOpen));
    if (!pszOpen)
    {
        return false;
    }
    const char *pszStart = pszOpen + strlen(szOpen);
    const char *pszClose = (const char *)memmem(pszStart, (size_t)(a_pszEnd - pszStart), szClose, strlen(szClose));
    if (!pszClose)
    {
        return false;
    }
    const char *pszEnd = pszClose;
    // The wrapper takes 9 bytes in front and 3 behind, so a shorter text cannot hold both. A value
    // of 14 characters that wraps "ab" is cut to those 2.
    if ((size_t)(pszEnd - pszStart) >= 12 && memcmp(pszStart, "<![CDATA[", 9) == 0 && memcmp(pszEnd - 3, "]]>", 3) == 0)
    {
        pszStart += 9;
        pszEnd -= 3;
    }
    const size_t n = (size_t)(pszEnd - pszStart);
    // Equality is refused as well, because the terminator needs a byte: a 64-byte buffer takes at
    // most 63 characters.
    if (n >= a_sizetValue)
    {
        return false;
    }
    memcpy(a_szValue, pszStart, n);
    a_szValue[n] = 0;
    return true;
}

// Tells PdfrasLoad whether to log and what to clear. After a failed load the table was not
// touched; after an incomplete one it holds some pointers and some nulls.
enum EPDFRASLOAD
{
    PDFRASLOAD_FAILED,     // not loaded, its line logged
    PDFRASLOAD_INCOMPLETE, // loaded, some function missing
    PDFRASLOAD_DONE
};

// Loads a library of the library folder into its holder and looks up its
// functions into the table; a library file that others can change is not loaded.
EPDFRASLOAD PdfrasLoadTable(COsFile *a_posfile, const char *a_szFile, const char *a_szNotFound, const char *const *a_aszNames, void **a_apv,
                            int a_iCount)
{
    // a_szNotFound is used as a format and must contain exactly one %s, which receives the full
    // path.
    char szPath[512];
    PdfrasPath(szPath, sizeof(szPath), a_szFile);
    if (!OwnerOnlyWrites(szPath) || a_posfile->SharedLibraryLoad(szPath, OS_FILE_LIBRARY_LOAD) != OS_STS_SUCCESS)
    {
        OSLOG(4, a_szNotFound, szPath);
        return PDFRASLOAD_FAILED;
    }
    bool blAll = true;
    // The loop goes on after a missing function, so the caller can list which ones were found. On
    // anything but PDFRASLOAD_DONE the caller has to drop the holder and clear the table.
    for (int ii = 0; ii < a_iCount; ii++)
    {
        a_apv[ii] = a_posfile->SharedLibraryGetProc(a_aszNames[ii], OS_FILE_LIBRARY_SELF, OS_FILE_PROC_PLAIN);
        blAll = blAll && a_apv[ii];
    }
    return blAll ? PDFRASLOAD_DONE : PDFRASLOAD_INCOMPLETE;
}

// Used in log lines to show that a password is present without showing its text.
const char *TrueFalse(bool a_bl)
{
    return a_bl ? "true" : "false";
}

// The signing password of the configuration: a value "file:<path>" names a
// file that only its owner can read and that holds the password on its first
// line. false after its line when that file is not fit or cannot be read.
bool ConfiguredPassword(const char *a_szValue, char *a_szPassword, size_t a_sizetPassword)
{
    a_szPassword[0] = 0;
    if (strncmp(a_szValue, "file:", 5) != 0)
    {
        SStrCpy(a_szPassword, a_sizetPassword, a_szValue);
        return true;
    }
    const char *szPath = a_szValue + 5;
    // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
    // waiting for a writer if the name is a pipe.
    const int iFd = open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    // The checks use the open descriptor, so the file examined is the same one that is read, even
    // if the name is changed in between. The mask 077 covers all rights of group and others: mode
    // 0600 passes, 0640 does not.
    if (iFd < 0 || fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    {
        OSLOG(1, "PdfrasterPfxPassword file refused, it must be a file that only its owner can read...<%s>", szPath);
        if (iFd >= 0)
        {
            close(iFd);
        }
        return false;
    }
    char sz[256];
    const ssize_t n = read(iFd, sz, sizeof(sz) - 1);
    close(iFd);
    if (n < 0)
    {
        OSLOG(1, "PdfrasterPfxPassword file unreadable...<%s>", szPath);
        return false;
    }
    sz[n] = 0;
    // Cuts at the first carriage return or line feed, so files with either line ending give the
    // same password. An empty file gives an empty password and still counts as success.
    sz[strcspn(sz, "\r\n")] = 0;
    SStrCpy(a_szPassword, a_sizetPassword, sz);
    // explicit_bzero and not memset, because a compiler may drop a memset on a buffer that is not
    // read again.
    explicit_bzero(sz, sizeof(sz));
    // A result that fills the buffer cannot be told from one that was cut, so it is refused. With
    // the 128-byte buffer of CreatePdfraster that begins at 127 characters; 126 are accepted.
    if (strlen(a_szPassword) >= a_sizetPassword - 1 && (size_t)n >= a_sizetPassword - 1)
    {
        OSLOG(1, "PdfrasterPfxPassword file holds a password that is too long...<%s>", szPath);
        explicit_bzero(a_szPassword, a_sizetPassword);
        return false;
    }
    return true;
}
} // namespace

// ---------------------------------------------------------------------------
// Loading and unloading

void COsImageImpl::PdfrasLoad()
{
    // 1 loads the libraries in any case, 2 loads them only if the environment variable below has a
    // value, and other numbers leave PDF/raster off.
    const int64_t i64Supported = OsImageCfgNumber(OS_CFGTAG_FORCEPDFRASTERSUPPORTED);
    if (i64Supported == 2)
    {
        // A value that does not fit the buffer counts as unset.
        char szProtocol[16];
        if (OsCfgGetEnv("VPL_TWAINPROTOCOL", "", sizeof(szProtocol), szProtocol, false) != OS_STS_SUCCESS || !szProtocol[0])
        {
            return;
        }
    }
    else if (i64Supported != 1)
    {
        return;
    }

    m_posfilePdfrasReader = OsMemNew(COsFile);
    if (!m_posfilePdfrasReader)
    {
        OSLOG(1, "OsMemNew failed...");
        return;
    }
    m_posfilePdfrasWriter = OsMemNew(COsFile);
    if (!m_posfilePdfrasWriter)
    {
        OSLOG(1, "OsMemNew failed...");
        OsMemDelete(m_posfilePdfrasReader);
        m_posfilePdfrasReader = nullptr;
        return;
    }

    char szFolder[512];
    PdfrasFolder(szFolder, sizeof(szFolder));
    // The folder's libraries run in this process: other users must not be able to change them.
    if (!OwnerOnlyWrites(szFolder))
    {
        OSLOG(1, "pdfras folder missing or open to other users' writes...<%s>", szFolder);
        OsMemDelete(m_posfilePdfrasReader);
        OsMemDelete(m_posfilePdfrasWriter);
        m_posfilePdfrasReader = nullptr;
        m_posfilePdfrasWriter = nullptr;
        return;
    }

    char szPath[512];
    // Optional test that the four libraries behind signing and encryption are present. One that is
    // missing drops reader and writer both, even though plain documents might not need it.
    if (OsImageCfgNumber(OS_CFGTAG_FORCEPDFRASTERSSLCHECK))
    {
        static const char *const s_aszLines[4] = {"libcrypto-1_1 not found...<%s>", "libssl-1_1 not found...<%s>",
                                                  "pdfras_digitalsignature not found...<%s>", "pdfras_encryption not found...<%s>"};
        for (int ii = 0; ii < 4; ii++)
        {
            bool blFound = false;
            if (ii < 2)
            {
                // OpenSSL comes from the system's libraries, through the loader.
                SStrCpy(szPath, sizeof(szPath), g_aszOsImageSslLibraries[ii]);
                // Opened just to learn whether the loader can find it, and closed again at once.
                void *h = dlopen(szPath, RTLD_LAZY | RTLD_LOCAL);
                if (h)
                {
                    dlclose(h);
                    blFound = true;
                }
            }
            else
            {
                // For these two only the existence of the file is tested; nothing is loaded here.
                PdfrasPath(szPath, sizeof(szPath), ii == 2 ? "pdfras_digitalsignature.so" : "pdfras_encryption.so");
                blFound = OsFileExists(szPath);
            }
            if (!blFound)
            {
                OSLOG(4, s_aszLines[ii], szPath);
                OsMemDelete(m_posfilePdfrasReader);
                OsMemDelete(m_posfilePdfrasWriter);
                m_posfilePdfrasReader = nullptr;
                m_posfilePdfrasWriter = nullptr;
                return;
            }
        }
    }

    const EPDFRASLOAD epdfrasloadReader =
        PdfrasLoadTable(m_posfilePdfrasReader, "pdfras_reader.so", "pdfras_reader not found...<%s>", s_aszReaderFunctions, m_apvPdfrasReader, 8);
    // A reader that is not complete is removed with its table, because pointers looked up in a
    // library must not outlive the holder that loaded it. The writer is still tried afterwards.
    if (epdfrasloadReader != PDFRASLOAD_DONE)
    {
        if (epdfrasloadReader == PDFRASLOAD_INCOMPLETE)
        {
            OSLOG(4, "failed to load all PDF/raster reader functions...");
        }
        OsMemDelete(m_posfilePdfrasReader);
        m_posfilePdfrasReader = nullptr;
        memset(m_apvPdfrasReader, 0, sizeof(m_apvPdfrasReader));
    }

    const EPDFRASLOAD epdfrasloadWriter =
        PdfrasLoadTable(m_posfilePdfrasWriter, "pdfras_writer.so", "pdfras_writer not found...<%s>", s_aszWriterFunctions, m_apvPdfrasWriter, 20);
    // No function was looked up in this case, so the table needs no clearing, and the not-found
    // line is already in the log.
    if (epdfrasloadWriter == PDFRASLOAD_FAILED)
    {
        OsMemDelete(m_posfilePdfrasWriter);
        m_posfilePdfrasWriter = nullptr;
        return;
    }
    if (epdfrasloadWriter == PDFRASLOAD_INCOMPLETE)
    {
        OSLOG(4, "failed to load all PDF/raster writer functions...");
        for (int ii = 0; ii < 20; ii++)
        {
            char szName[48];
            SStrCpy(szName, sizeof(szName), s_aszWriterFunctions[ii]);
            // Pads the name with dots to 40 characters so the addresses line up. The longest name
            // in the table has 37 characters, and the terminator moves along with each dot inside
            // the 48 bytes. A missing function is the one with a null address.
            for (size_t n = strlen(szName); n < 40; n++)
            {
                szName[n] = '.';
                szName[n + 1] = 0;
            }
            OSLOG(4, "%s%p", szName, m_apvPdfrasWriter[ii]);
        }
        OsMemDelete(m_posfilePdfrasWriter);
        m_posfilePdfrasWriter = nullptr;
        memset(m_apvPdfrasWriter, 0, sizeof(m_apvPdfrasWriter));
    }
}

// Each holder is set to null after its release, so a second call finds nothing left to do. The
// tables are cleared because their pointers led into the libraries just given up.
void COsImageImpl::PdfrasUnload()
{
    if (m_posfilePdfOutput)
    {
        m_posfilePdfOutput->Close();
        OsMemDelete(m_posfilePdfOutput);
        m_posfilePdfOutput = nullptr;
    }
    if (m_posfilePdfrasReader)
    {
        OsMemDelete(m_posfilePdfrasReader);
        m_posfilePdfrasReader = nullptr;
    }
    if (m_posfilePdfrasWriter)
    {
        OsMemDelete(m_posfilePdfrasWriter);
        m_posfilePdfrasWriter = nullptr;
    }
    memset(m_apvPdfrasReader, 0, sizeof(m_apvPdfrasReader));
    memset(m_apvPdfrasWriter, 0, sizeof(m_apvPdfrasWriter));
    if (m_szMetadata)
    {
        OSMEMFREE(m_szMetadata);
        m_szMetadata = nullptr;
    }
}

// Replaces the metadata that CreatePdfraster puts into the page. Null removes it, and so does a
// failed allocation: the old text is already gone by then, so the next document has none.
void COsImageImpl::SetMetadata(const char *a_szMetadata)
{
    if (m_szMetadata)
    {
        OSMEMFREE(m_szMetadata);
        m_szMetadata = nullptr;
    }
    if (!a_szMetadata)
    {
        return;
    }
    // The object keeps its own copy: the caller's text may go as soon as we return.
    const size_t n = strlen(a_szMetadata);
    m_szMetadata = (char *)OSMEMALLOC(n + 1, "PDF/raster page metadata");
    if (!m_szMetadata)
    {
        OSLOG(1, "OsMemAlloc failed...");
        return;
    }
    memcpy(m_szMetadata, a_szMetadata, n + 1);
}

// ---------------------------------------------------------------------------
// The output step

size_t COsImageImpl::PdfrasterOutput(const uint8_t *a_pu8Data, size_t a_sizetOffset, size_t a_sizetCount, void *a_pvCookie)
{
    if (!a_pu8Data || !a_sizetCount || !a_pvCookie)
    {
        return 0;
    }
    return ((COsImageImpl *)a_pvCookie)->PdfrasterOutputBlock(a_pu8Data, a_sizetOffset, a_sizetCount);
}

// Appends a block of the document at the current end and answers either its full length or 0. The
// target is the shared block if there is one, else the output file. The bytes to write begin at
// a_pu8Data + a_sizetOffset; the offset belongs to the source buffer and not to the output.
size_t COsImageImpl::PdfrasterOutputBlock(const uint8_t *a_pu8Data, size_t a_sizetOffset, size_t a_sizetCount)
{
    if (m_blPdfOutputRefused)
    {
        // After one refused block the document has a hole: nothing more goes out.
        return 0;
    }
    if (m_pvPdfOutput)
    {
        void *pv = nullptr;
        // The room left is computed by subtraction, after testing that it cannot go below zero;
        // adding the count to the position could wrap. With a size of 65,636 and 65,000 written,
        // 636 bytes fit and a block of 700 is refused. The view is moved only if the block fits.
        if (m_u64PdfWritten > m_u64PdfOutputSize || a_sizetCount > m_u64PdfOutputSize - m_u64PdfWritten ||
            !(pv = OSIMAGESHAREDREMAP(m_pvPdfOutput, m_u64PdfWritten, (int64_t)a_sizetCount)))
        {
            OSLOG(64, "OsMemSharedRemap failed...");
            m_blPdfOutputRefused = true;
            return 0;
        }
        // The view now starts at the end of what was written before, so the copy goes to its first
        // byte. The remap may have changed the address, hence the member is updated first.
        m_pvPdfOutput = pv;
        memcpy(pv, a_pu8Data + a_sizetOffset, a_sizetCount);
        m_u64PdfWritten += a_sizetCount;
        return a_sizetCount;
    }
    if (m_posfilePdfOutput)
    {
        for (size_t k = 0; k < a_sizetCount;)
        {
            // Write takes a 32-bit count, so large blocks are split at 1 GiB: 2.5 GiB go out as 1,
            // 1 and 0.5. A short write counts as a refusal of the whole block.
            const size_t n = a_sizetCount - k > ((size_t)1 << 30) ? ((size_t)1 << 30) : a_sizetCount - k;
            uint32_t u32Written = 0;
            if (m_posfilePdfOutput->Write(a_pu8Data + a_sizetOffset + k, (uint32_t)n, &u32Written) != OS_STS_SUCCESS || u32Written != n)
            {
                m_blPdfOutputRefused = true;
                return 0;
            }
            k += n;
        }
        // Counted after the last piece, so a block that failed halfway does not add to the total.
        m_u64PdfWritten += a_sizetCount;
        return a_sizetCount;
    }
    return a_sizetCount;
}

// ---------------------------------------------------------------------------
// The writer

EOSSTS COsImageImpl::CreatePdfraster(const char *a_szFilename, bool a_blTemporary, bool a_blKeepView, bool a_blFileOutput, uint64_t a_u64InputOffset,
                                     const char *a_szSignFile, const char *a_szSignPassword, const char *a_szEncryption, bool a_blSign)
{
    // Passwords and the encryption text are logged only as present or absent.
    OSLOG(4, "<td> CreatePdfraster: <%s> %d %d %d %d <%s> <%s> <%s> <%d>", a_szFilename, (int)a_blTemporary, (int)a_blKeepView, (int)a_blFileOutput,
          (int)a_u64InputOffset, a_szSignFile ? a_szSignFile : "", TrueFalse(a_szSignPassword && a_szSignPassword[0]),
          TrueFalse(a_szEncryption && a_szEncryption[0]), (int)a_blSign);
    if (!m_posfilePdfrasWriter)
    {
        OSLOG(1, "COsImageImpl::CreatePdfraster not supported...");
        return OS_STS_FAILURE;
    }
    if (!HaveImageValues())
    {
        return OS_STS_FAILURE;
    }
    if (a_blFileOutput && (a_blTemporary || a_blKeepView))
    {
        OSLOG(64, "Flag error...");
        return OS_STS_FAILURE;
    }
    int iPixelFormat = PDFR_BITONAL;
    // The library has its own codes for pixel formats and compressions. Values without a
    // counterpart are refused here, before input or output has been opened.
    switch (m_eosimageformat)
    {
    case OS_IMAGEFORMAT_BW:
        iPixelFormat = PDFR_BITONAL;
        break;
    case OS_IMAGEFORMAT_GRAY8:
        iPixelFormat = PDFR_GRAY8;
        break;
    case OS_IMAGEFORMAT_RGB24:
        iPixelFormat = PDFR_RGB24;
        break;
    default:
        OSLOG(1, "Unsupported pixel type: %d", (int)m_eosimageformat);
        return OS_STS_FAILURE;
    }
    int iCompression = PDFR_UNCOMPRESSED;
    switch (m_eosimagecompression)
    {
    case OS_IMAGECOMPRESSION_NONE:
        iCompression = PDFR_UNCOMPRESSED;
        break;
    case OS_IMAGECOMPRESSION_GROUP4:
        iCompression = PDFR_CCITTG4;
        break;
    case OS_IMAGECOMPRESSION_JPEG:
        iCompression = PDFR_JPEG;
        break;
    default:
        OSLOG(1, "Unsupported compression: %d", (int)m_eosimagecompression);
        return OS_STS_FAILURE;
    }

    // The image starts at the input offset, as for the JPEG and TIFF writers.
    // Uncompressed rows longer than the packed length (padded rows) are packed
    // into a buffer of our own; the library takes packed rows only.
    const uint64_t u64Start = a_u64InputOffset;
    // Length of a row without padding. For uncompressed input the real distance between rows is
    // the image size divided by the height: with 13 packed bytes and 100 rows, 1,600 bytes mean a
    // distance of 16 and 3 bytes to drop per row.
    const uint64_t u64Packed = OsImageBytesPerRow(m_eosimageformat, m_u32Width);
    uint64_t u64Stride = u64Packed;
    uint64_t u64Input = m_u32ImageSize;
    if (iCompression == PDFR_UNCOMPRESSED)
    {
        u64Stride = m_u32ImageSize / m_u32Height;
        if (u64Stride < u64Packed)
        {
            OSLOG(64, "imagesize too small for the rows...%u < %llu x %u", m_u32ImageSize, (unsigned long long)u64Packed, m_u32Height);
            return OS_STS_FAILURE;
        }
        // Leaves out a remainder that is no full row: 1,605 bytes over 100 rows give 16 per row
        // and 1,600 bytes of input.
        u64Input = u64Stride * m_u32Height;
    }
    void *pvIn = OpenInput(u64Start, u64Input, 1024);
    if (!pvIn)
    {
        return OS_STS_FAILURE;
    }
    // The library gets the strip as one pointer and a length, so the view from OpenInput has to be
    // widened to the entire input. A shorter mapping is treated as an error.
    void *pv = OSIMAGESHAREDREMAP(pvIn, u64Start, (int64_t)u64Input);
    OsMemSettings osmemsettings;
    if (!pv || OsMemGetSettings(pv, &osmemsettings, false) != OS_STS_SUCCESS || osmemsettings.u64View < u64Input)
    {
        OSLOG(64, "OsMemSharedRemap failed...");
        // A non-null result has replaced the old view, so exactly one of the two pointers is
        // released.
        OSIMAGESHAREDFREE(pv ? pv : pvIn);
        return OS_STS_FAILURE;
    }
    pvIn = pv;

    // Output: the block of the final name, or a file under a temporary name of
    // the same folder that becomes the final name only when whole.
    char szTemp[OS_IMAGE_NAMESIZE + 16] = "";
    // Cleared for each document; left set by an earlier one, it would make the output step refuse
    // the first block.
    m_blPdfOutputRefused = false;
    if (!a_blFileOutput)
    {
        // The final length is not known yet, so the block gets the image size plus 65,536 bytes
        // for everything else in the document. 1,000,000 bytes of image reserve 1,065,536. A
        // document that needs more is refused by the output step, and a finished one is cut to its
        // length below.
        m_u64PdfOutputSize = (uint64_t)m_u32ImageSize + 65536;
        EOSSTS eosstsOut = OS_STS_FAILURE;
        m_pvPdfOutput = CreateOutput(a_blTemporary, a_szFilename, m_u64PdfOutputSize, 1024, a_blKeepView ? 0 : OS_SHAREDFLAG_CUTATRELEASE, &eosstsOut);
        if (!m_pvPdfOutput)
        {
            OSLOG(64, "OsMemSharedAlloc failed...");
            OSIMAGESHAREDFREE(pvIn);
            return eosstsOut == OS_STS_FILE_EXISTS ? OS_STS_FILE_EXISTS : OS_STS_FAILURE;
        }
        m_u64PdfWritten = 0;
    }
    else
    {
        // Drops a file object that an earlier call may have left behind, before its pointer is
        // overwritten.
        if (m_posfilePdfOutput)
        {
            OsMemDelete(m_posfilePdfOutput);
            m_posfilePdfOutput = nullptr;
        }
        m_posfilePdfOutput = OsMemNew(COsFile);
        if (!m_posfilePdfOutput)
        {
            OSLOG(64, "OsMemNew failed...<%s>", a_szFilename);
            OSIMAGESHAREDFREE(pvIn);
            return OS_STS_FAILURE;
        }
        const char *pszSlash = strrchr(a_szFilename, '/');
        // Length of the folder part including the slash, which puts the temporary file next to the
        // final one, where rename can work without copying. "/out/a.pdf" gives 5 and
        // "/out/.a.pdf.XXXXXX"; a name without a slash gives 0 and stays in the working folder.
        const int iDir = pszSlash ? (int)(pszSlash - a_szFilename + 1) : 0;
        SStrPrintf(szTemp, sizeof(szTemp), "%.*s.%s.XXXXXX", iDir, a_szFilename, pszSlash ? pszSlash + 1 : a_szFilename);
        // mkostemp fills in the X characters and creates the file with mode 0600 in one step, so
        // two writers cannot get the same name. The rename keeps that mode. The descriptor is
        // closed because the file object opens the name itself.
        const int iFd = szTemp[0] ? mkostemp(szTemp, O_CLOEXEC) : -1;
        if (iFd >= 0)
        {
            close(iFd);
        }
        if (iFd < 0 || m_posfilePdfOutput->Open(szTemp, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) != OS_STS_SUCCESS)
        {
            OSLOG(64, "Open failed...<%s>", a_szFilename);
            if (iFd >= 0)
            {
                unlink(szTemp);
            }
            OsMemDelete(m_posfilePdfOutput);
            m_posfilePdfOutput = nullptr;
            OSIMAGESHAREDFREE(pvIn);
            return OS_STS_FAILURE;
        }
    }

    // Secrets live only in these buffers and are wiped before we return.
    char szSignFile[512] = "";
    char szSignPassword[128] = "";
    char szUser[512] = "";
    char szOwner[512] = "";
    char *szXmp = nullptr;
    char *szBase64 = nullptr;
    uint8_t *pu8Packed = nullptr;
    PdfrEncoder *penc = nullptr;
    EOSSTS eossts = OS_STS_SUCCESS;
    // The first failure stores its text here, and the later steps are skipped by testing it. The
    // text is logged once after the cleanup, which therefore runs the same way for good and bad
    // documents.
    const char *szFailure = nullptr;
    // Exceptions from the library calls or the output step end in the handler below, so the wiping
    // and releasing that follow still take place.
    try
    {
        // The allocators and memset are set before the pool function runs, because it receives
        // this same record.
        m_pdfrosrecord.allocsys = malloc;
        m_pdfrosrecord.freesys = free;
        m_pdfrosrecord.reporterror = nullptr;
        m_pdfrosrecord.memset = memset;
        m_pdfrosrecord.allocsys_pool = ((pd_alloc_new_pool_fn)m_apvPdfrasWriter[PW_ALLOC_NEW_POOL])(&m_pdfrosrecord);
        m_pdfrosrecord.writeout = &COsImageImpl::PdfrasterOutput;
        // The output step gets this pointer back as its cookie, so the object must stay alive and
        // in place until the encoder is destroyed.
        m_pdfrosrecord.writeoutcookie = this;

        bool blSigned = false;
        bool blSignPassword = false;
        // The caller's file and password come before the configured ones. An empty password is
        // accepted, since a signing file may have none; a null pointer is not.
        if (a_szSignFile && a_szSignFile[0] && OsFileExists(a_szSignFile) && a_szSignPassword)
        {
            SStrCpy(szSignFile, sizeof(szSignFile), a_szSignFile);
            SStrCpy(szSignPassword, sizeof(szSignPassword), a_szSignPassword);
            blSigned = true;
            blSignPassword = szSignPassword[0] != 0;
        }
        else if (a_blSign)
        {
            const char *szFile = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_PDFRASTERPFXFILE00) : nullptr;
            const char *szPassword = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_PDFRASTERPFXPASSWORD00) : nullptr;
            if (szFile && szFile[0] && OsFileExists(szFile))
            {
                SStrCpy(szSignFile, sizeof(szSignFile), szFile);
                // An unusable password stops the document before an encoder exists, so nothing is
                // created with an empty password in its place.
                if (!ConfiguredPassword(szPassword ? szPassword : "", szSignPassword, sizeof(szSignPassword)))
                {
                    szFailure = "PdfrasterPfxPassword00 unusable...";
                }
                blSigned = true;
                blSignPassword = szSignPassword[0] != 0;
            }
            else
            {
                OSLOG(1, "Can't find PdfrasterPfxFile...<%s>", szFile ? szFile : "");
            }
        }
        if (!szFailure)
        {
            // The signed encoder reads the signing file as it is created, which is the last use of
            // the password, so it is wiped on the next line. blSignPassword remembers for the log
            // whether there was one.
            penc = blSigned ? ((pdfr_signed_encoder_create_fn)m_apvPdfrasWriter[PW_SIGNED_ENCODER_CREATE])(1, &m_pdfrosrecord, szSignFile, szSignPassword)
                            : ((pdfr_encoder_create_fn)m_apvPdfrasWriter[PW_ENCODER_CREATE])(1, &m_pdfrosrecord);
            explicit_bzero(szSignPassword, sizeof(szSignPassword));
            if (!penc)
            {
                // A document asked to be signed is never written unsigned.
                szFailure = blSigned ? "pdfr_signed_encoder_create failed, the signing file or its password is wrong..." : "pdfr_encoder_create failed...";
            }
        }
        if (!szFailure)
        {
            ((pdfr_encoder_set_creator_fn)m_apvPdfrasWriter[PW_SET_CREATOR])(penc, "Vexor Tarvin Inc.");
            if (blSigned)
            {
                OSLOG(4, "<td> digitalsignature: file=<%s> pass=%s", szSignFile, TrueFalse(blSignPassword));
                PdfrDigitalSignature *psig = ((pdfr_encoder_get_digitalsignature_fn)m_apvPdfrasWriter[PW_GET_DIGITALSIGNATURE])(penc);
                // The descriptive fields are set only if the library returns a signature object.
                if (psig)
                {
                    ((pdfr_digitalsignature_set_text_fn)m_apvPdfrasWriter[PW_SET_CONTACTINFO])(psig, "contact info");
                    ((pdfr_digitalsignature_set_text_fn)m_apvPdfrasWriter[PW_SET_LOCATION])(psig, "PC");
                    ((pdfr_digitalsignature_set_text_fn)m_apvPdfrasWriter[PW_SET_NAME])(psig, "TWAIN-Direct-on-TWAIN");
                    ((pdfr_digitalsignature_set_text_fn)m_apvPdfrasWriter[PW_SET_REASON])(psig, "Scanning");
                }
            }
        }
        if (!szFailure && a_szEncryption && a_szEncryption[0])
        {
            // The text has no length of its own, so its end is computed once for the tag searches.
            // Their results are ignored on purpose here: a missing value is an empty text and is
            // tested as such.
            const char *pszEnd = a_szEncryption + strlen(a_szEncryption);
            char szName[512], szProfile[512], szType[64];
            TagValue(a_szEncryption, pszEnd, "name", szName, sizeof(szName));
            TagValue(a_szEncryption, pszEnd, "profile", szProfile, sizeof(szProfile));
            TagValue(a_szEncryption, pszEnd, "type", szType, sizeof(szType));
            OSLOG(4, "<td> encryption: name=<%s> profile=<%s> type=<%s>", szName, szProfile, szType);
            const int iMetadata = (int)OsImageCfgNumber(OS_CFGTAG_FORCEPDFRASTERENCRYPTMETADATA);
            if (strcmp(szType, "password") == 0)
            {
                TagValue(a_szEncryption, pszEnd, "passwordUser", szUser, sizeof(szUser));
                TagValue(a_szEncryption, pszEnd, "passwordOwner", szOwner, sizeof(szOwner));
                OSLOG(4, "<td> encryption passwords: user=%s owner=%s", TrueFalse(szUser[0]), TrueFalse(szOwner[0]));
                if (szUser[0] && szOwner[0] &&
                    ((pdfr_encoder_set_AES256_encrypter_fn)m_apvPdfrasWriter[PW_SET_AES256_ENCRYPTER])(penc, szUser, szOwner, 260, iMetadata) != 0)
                {
                    szFailure = "pdfr_encoder_set_AES256_encrypter failed...";
                }
            }
            else if (strcmp(szType, "publicKey") == 0)
            {
                char szKeyType[128], szKey[512];
                TagValue(a_szEncryption, pszEnd, "publicKeyType", szKeyType, sizeof(szKeyType));
                TagValue(a_szEncryption, pszEnd, "publicKey", szKey, sizeof(szKey));
                OSLOG(4, "<td> encryption certificate: type=%s file=%s", szKeyType, szKey);
                if (szKeyType[0] && szKey[0])
                {
                    // The algorithm's name is compared without regard to case, unlike the profile
                    // type above, which must match exactly.
                    if (strcasecmp(szKeyType, "aes256") == 0)
                    {
                        // A list of one recipient; its first field is the key file named in the
                        // text, so szKey has to exist for the length of the call.
                        PdfrRecipient pdfrrecipient = {szKey, 260};
                        if (((pdfr_encoder_set_pubsec_encrypter_fn)m_apvPdfrasWriter[PW_SET_PUBSEC_ENCRYPTER])(penc, &pdfrrecipient, 1, PDFR_PUBSEC_AES256,
                                                                                                            iMetadata) != 0)
                        {
                            szFailure = "pdfr_encoder_set_pubsec_encrypter failed...";
                        }
                    }
                    else
                    {
                        OSLOG(1, "Unrecognized encryption algorithm...<%s>", szKeyType);
                    }
                }
            }
            else
            {
                OSLOG(1, "Unrecognized encryption profile type...<%s>", szType);
            }
            // Wiped as soon as the encrypter has been set up, ahead of the long image output.
            explicit_bzero(szUser, sizeof(szUser));
            explicit_bzero(szOwner, sizeof(szOwner));
        }
        if (!szFailure)
        {
            ((pdfr_encoder_set_resolution_fn)m_apvPdfrasWriter[PW_SET_RESOLUTION])(penc, (double)m_u32Resolution, (double)m_u32Resolution);
            ((pdfr_encoder_set_pixelformat_fn)m_apvPdfrasWriter[PW_SET_PIXELFORMAT])(penc, iPixelFormat);
            ((pdfr_encoder_set_compression_fn)m_apvPdfrasWriter[PW_SET_COMPRESSION])(penc, iCompression);
            ((pdfr_encoder_start_page_fn)m_apvPdfrasWriter[PW_START_PAGE])(penc, (int)m_u32Width);

            // Mapped rows without padding, and all compressed data, go to the library directly
            // from the input view without a copy.
            const uint8_t *pu8Strip = (const uint8_t *)pvIn;
            uint64_t u64Strip = u64Input;
            // Packs padded rows: with a distance of 16 and a packed length of 13, row 2 is copied
            // from offset 32 to offset 26. The buffer must live until the strip has been written
            // and is freed after the try block.
            if (iCompression == PDFR_UNCOMPRESSED && u64Stride != u64Packed)
            {
                u64Strip = u64Packed * m_u32Height;
                pu8Packed = (uint8_t *)OSMEMALLOC(u64Strip, "PDF/raster packed rows");
                if (!pu8Packed)
                {
                    szFailure = "OsMemAlloc failed...";
                }
                else
                {
                    for (uint32_t y = 0; y < m_u32Height; y++)
                    {
                        memcpy(pu8Packed + y * u64Packed, pu8Strip + y * u64Stride, u64Packed);
                    }
                    pu8Strip = pu8Packed;
                }
            }
            if (!szFailure)
            {
                ((pdfr_encoder_write_strip_fn)m_apvPdfrasWriter[PW_WRITE_STRIP])(penc, (int)m_u32Height, pu8Strip, (size_t)u64Strip);
            }
        }
        if (!szFailure && m_szMetadata && m_szMetadata[0])
        {
            const uint64_t u64Metadata = strlen(m_szMetadata);
            // Base64 keeps the metadata's own tags apart from the XML of the packet, and
            // ParsePdfrasterHeader decodes it again. Four bytes per input byte are more than the
            // encoding needs. The limit keeps that size within 32 bits, as the encoder's
            // parameters require: at most 536,870,910 bytes of text ask for about 2.1 billion.
            szBase64 = u64Metadata < UINT32_MAX / 8 ? (char *)OSMEMALLOC(4 * u64Metadata + 1024, "PDF/raster metadata Base64") : nullptr;
            szXmp = (char *)OSMEMALLOC(65535, "PDF/raster XMP");
            uint32_t u32Base64 = 0;
            if (szBase64 && szXmp &&
                OsMemBase64Encode(szBase64, (uint32_t)(4 * u64Metadata + 1024), &u32Base64, m_szMetadata, (uint32_t)u64Metadata, false) == OS_STS_SUCCESS)
            {
                const int iXmp = SStrPrintf(szXmp, 65535,
                                            "<?xpacket begin=\"?\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
                                            "<x:xmpdata xmlns:x=\"adobe:ns:meta/\">"
                                            "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
                                            "xmlns:twaindirect=\"http://www.twaindirect.org/twaindirect\">"
                                            "<rdf:Description rdf:about=\"http://www.twaindirect.org/twaindirect#metadata\">"
                                            "<twaindirect:metadata>%s</twaindirect:metadata>"
                                            "</rdf:Description></rdf:RDF></x:xmpdata><?xpacket end=\"w\"?>",
                                            szBase64);
                // The packet has a fixed buffer of 65,535 bytes. If the text does not fit, the
                // page is finished without metadata and the document still counts as good.
                if (iXmp > 0)
                {
                    ((pdfr_encoder_write_page_xmp_fn)m_apvPdfrasWriter[PW_WRITE_PAGE_XMP])(penc, szXmp);
                }
                else
                {
                    OSLOG(1, "page metadata too long for the XMP packet, the page has none...%llu", (unsigned long long)u64Metadata);
                }
            }
            if (szBase64)
            {
                OSMEMFREE(szBase64);
                szBase64 = nullptr;
            }
            if (szXmp)
            {
                OSMEMFREE(szXmp);
                szXmp = nullptr;
            }
        }
        if (!szFailure)
        {
            // A library that reports a page or document it could not finish
            // has left a document with a hole.
            const int iPage = ((pdfr_encoder_end_fn)m_apvPdfrasWriter[PW_END_PAGE])(penc);
            const int iDocument = ((pdfr_encoder_end_fn)m_apvPdfrasWriter[PW_END_DOCUMENT])(penc);
            // A refusal by our own output step is left out here, because it gets its own log line
            // after the cleanup.
            if ((iPage != 0 || iDocument != 0) && !m_blPdfOutputRefused)
            {
                szFailure = "pdfr_encoder_end_document failed, the document is incomplete...";
            }
        }
        // Also reached when a step after the creation failed, so an encoder that was created is
        // given back there too.
        if (penc)
        {
            ((pdfr_encoder_destroy_fn)m_apvPdfrasWriter[PW_DESTROY])(penc);
            penc = nullptr;
        }
    }
    catch (...)
    {
        OSLOG(1, "unable to open <%s> for writing", a_szFilename);
        OSLOG(1, "image length: %u", m_u32ImageSize);
        OSLOG(1, "image offset: %u", (unsigned)u64Start);
        OSLOG(1, "pixelFormat:  %d", iPixelFormat);
        OSLOG(1, "compression:  %d", iCompression);
        OSLOG(1, "resolution:   %u", m_u32Resolution);
        OSLOG(1, "width:        %u", m_u32Width);
        OSLOG(1, "height:       %u", m_u32Height);
        eossts = OS_STS_FAILURE;
    }
    // Repeated here for the paths that never came to the earlier wipes, such as an exception or a
    // failed encoder.
    explicit_bzero(szSignPassword, sizeof(szSignPassword));
    explicit_bzero(szUser, sizeof(szUser));
    explicit_bzero(szOwner, sizeof(szOwner));
    if (szBase64)
    {
        OSMEMFREE(szBase64);
    }
    if (szXmp)
    {
        OSMEMFREE(szXmp);
    }
    if (pu8Packed)
    {
        OSMEMFREE(pu8Packed);
    }
    OSIMAGESHAREDFREE(pvIn);
    if (szFailure)
    {
        OSLOG(1, "%s", szFailure);
        eossts = OS_STS_FAILURE;
    }
    else if (eossts == OS_STS_SUCCESS && (m_blPdfOutputRefused || !m_u64PdfWritten))
    {
        // A refused block leaves a document with a hole: it is no document.
        OSLOG(1, "PDF/raster output refused, the document is incomplete...<%s> %llu", a_szFilename, (unsigned long long)m_u64PdfWritten);
        eossts = OS_STS_FAILURE;
    }

    if (!a_blFileOutput)
    {
        if (eossts != OS_STS_SUCCESS)
        {
            OSIMAGESHAREDFREE(m_pvPdfOutput);
            m_pvPdfOutput = nullptr;
            OsFileDelete(a_szFilename, OS_FILETYPE_FILE, false, false);
            return eossts;
        }
        // The last argument is the new length: the block shrinks from the reserved size to the
        // bytes really written, and the view returns to the start of the document.
        void *pvCut = OsMemSharedRemap(m_pvPdfOutput, 0, 1024, __FILE__, __LINE__, true, (int64_t)m_u64PdfWritten);
        if (!pvCut)
        {
            OSLOG(64, "OsMemSharedRemap failed...");
            OSIMAGESHAREDFREE(m_pvPdfOutput);
            m_pvPdfOutput = nullptr;
            OsFileDelete(a_szFilename, OS_FILETYPE_FILE, false, false);
            return OS_STS_FAILURE;
        }
        // The remap has replaced this pointer by pvCut, which alone is used from here on.
        m_pvPdfOutput = nullptr;
        // The image is the whole document from here on: size and views count from its first byte.
        m_u32ImageSize = (uint32_t)m_u64PdfWritten;
        m_u32HeaderLength = 0;
        m_u32ImageOffset = 0;
        // A view kept from an earlier image is released before the member takes the new one.
        if (m_pvView)
        {
            OSIMAGESHAREDFREE(m_pvView);
            m_pvView = nullptr;
        }
        if (a_blKeepView)
        {
            m_blTruncateAtClose = true;
            m_pvView = pvCut;
        }
        else
        {
            m_blTruncateAtClose = false;
            if (OSIMAGESHAREDFREEOUTPUT(pvCut, a_szFilename) != OS_STS_SUCCESS)
            {
                return OS_STS_FAILURE;
            }
        }
        return OS_STS_SUCCESS;
    }

    m_blTruncateAtClose = false;
    // Closed before the rename, so the final name never refers to a file that is still being
    // written.
    m_posfilePdfOutput->Close();
    OsMemDelete(m_posfilePdfOutput);
    m_posfilePdfOutput = nullptr;
    // rename puts the finished document in place of an older file of that name in one step; until
    // then the older file is untouched.
    if (eossts == OS_STS_SUCCESS && rename(szTemp, a_szFilename) != 0)
    {
        OSLOG(64, "rename failed...<%s> %d", a_szFilename, errno);
        eossts = OS_STS_FAILURE;
    }
    // Covers a failed document and a failed rename alike, so no temporary file stays behind.
    if (eossts != OS_STS_SUCCESS)
    {
        unlink(szTemp);
    }
    return eossts;
}

// ---------------------------------------------------------------------------
// The reader

namespace
{
// Size of the two stretches that are searched. The metadata buffers of the reader have the same
// size.
const size_t s_sizetPdfWindow = 4096;
// The largest width, height and resolution taken from a file's metadata.
const uint32_t s_u32PdfMaxPixels = 1000000;
const uint32_t s_u32PdfMaxResolution = 100000;

const uint8_t *Find(const uint8_t *a_pu8, const uint8_t *a_pu8End, const char *a_szPattern)
{
    // Covers an empty range and a start that lies behind the end, where the subtraction below
    // would wrap to a huge length. The search goes by length, so zero bytes in image data do not
    // stop it.
    if (a_pu8 >= a_pu8End)
    {
        return nullptr;
    }
    return (const uint8_t *)memmem(a_pu8, (size_t)(a_pu8End - a_pu8), a_szPattern, strlen(a_szPattern));
}

// The metadata's texts and the values they set, compared exactly.
struct TextCodeEntry
{
    const char *sz;
    int32_t i32;
};
const TextCodeEntry s_atcCompression[3] = {{"none", OS_IMAGECOMPRESSION_NONE}, {"group4", OS_IMAGECOMPRESSION_GROUP4}, {"jpeg", OS_IMAGECOMPRESSION_JPEG}};
const TextCodeEntry s_atcFormat[3] = {{"bw1", OS_IMAGEFORMAT_BW}, {"gray8", OS_IMAGEFORMAT_GRAY8}, {"rgb24", OS_IMAGEFORMAT_RGB24}};

// The parameter is a reference to an array of exactly three, so a table of another length does not
// compile. *a_pi32 is left alone when no text matches.
bool TextCode(const TextCodeEntry (&a_atc)[3], const char *a_sz, int32_t *a_pi32)
{
    for (const TextCodeEntry &tc : a_atc)
    {
        if (strcmp(tc.sz, a_sz) == 0)
        {
            *a_pi32 = tc.i32;
            return true;
        }
    }
    return false;
}

// A decimal number of at most nine digits and nothing else; false when the
// text is anything more or less.
bool DecimalOnly(const char *a_sz, uint32_t *a_pu32)
{
    const size_t n = strlen(a_sz);
    // Nine digits reach 999,999,999, which fits 32 bits, so strtoul cannot overflow here. The
    // digit test also refuses signs and leading blanks, which strtoul would accept: "007" gives 7,
    // "+7" and an empty text give false.
    if (!n || n > 9 || strspn(a_sz, "0123456789") != n)
    {
        return false;
    }
    *a_pu32 = (uint32_t)strtoul(a_sz, nullptr, 10);
    return true;
}
} // namespace

// Locates the image between the first stream after "/ColorSpace" in the head and the first
// "endstream" in the tail, then takes its values from the metadata behind it. The members are set
// one after another while checks continue, so after a failure some already hold new values and
// must not be used as a set.
EOSSTS COsImageImpl::ParsePdfrasterHeader()
{
    const uint8_t *pu8Head = nullptr;
    uint64_t u64Head = 0;
    if (!HeadBytes(s_sizetPdfWindow, &pu8Head, &u64Head))
    {
        OSLOG(1, "OsMemSharedRemap failed...");
        return OS_STS_FAILURE;
    }
    const uint64_t u64File = ImageFileSize();
    if (!u64File)
    {
        OSLOG(1, "OsMemGetSettings failed...");
        return OS_STS_FAILURE;
    }
    if (u64Head > s_sizetPdfWindow)
    {
        u64Head = s_sizetPdfWindow;
    }
    // Other streams may come earlier in the file, so the search begins at the color space entry of
    // the image and takes the next stream from there.
    const uint8_t *pu8ColorSpace = Find(pu8Head, pu8Head + u64Head, "/ColorSpace");
    const uint8_t *pu8Stream = pu8ColorSpace ? Find(pu8ColorSpace, pu8Head + u64Head, "\r\nstream\r\n") : nullptr;
    if (!pu8Stream)
    {
        OSLOG(1, "Couldn't find the stream...");
        return OS_STS_FAILURE;
    }
    // The line ends and the word "stream" make 10 bytes, so a match at 900 means data from 910.
    // Kept as a number, because moving the view for the tail below may make pointers into the head
    // invalid.
    const uint64_t u64DataStart = (uint64_t)(pu8Stream - pu8Head) + 10;

    // The tail window, copied: a file cut short meanwhile gives a failure, not a signal.
    uint8_t au8Tail[s_sizetPdfWindow];
    // A file of 10,000 bytes is read from offset 5,904; one of 3,000 bytes is read as a whole from
    // 0, and the tail is then shorter than the buffer.
    const uint64_t u64TailOffset = u64File > s_sizetPdfWindow ? u64File - s_sizetPdfWindow : 0;
    const uint64_t u64Tail = u64File - u64TailOffset;
    // An open file is read directly; otherwise the object's view is moved to the tail and copied
    // out. After that m_pvView shows the tail and not the start of the file.
    if (m_iFile >= 0)
    {
        if (!ReadImageFile(au8Tail, u64TailOffset, u64Tail))
        {
            OSLOG(1, "OsMemSharedRemap failed...");
            return OS_STS_FAILURE;
        }
    }
    else
    {
        void *pv = m_pvView ? OSIMAGESHAREDREMAP(m_pvView, u64TailOffset, (int64_t)u64Tail) : nullptr;
        OsMemSettings osmemsettings;
        if (!pv || OsMemGetSettings(pv, &osmemsettings, false) != OS_STS_SUCCESS || osmemsettings.u64View < u64Tail)
        {
            m_pvView = pv ? pv : m_pvView;
            OSLOG(1, "OsMemSharedRemap failed...");
            return OS_STS_FAILURE;
        }
        m_pvView = pv;
        memcpy(au8Tail, pv, u64Tail);
    }
    const uint8_t *pu8TailEnd = au8Tail + u64Tail;
    const uint8_t *pu8EndStream = Find(au8Tail, pu8TailEnd, "\r\nendstream\r\n");
    // Looked for only behind the end of the stream, so bytes of the image that happen to look like
    // the tag are not taken.
    const uint8_t *pu8Metadata = pu8EndStream ? Find(pu8EndStream, pu8TailEnd, "<twaindirect:") : nullptr;
    if (!pu8Metadata)
    {
        OSLOG(1, "Couldn't find the metadata...");
        return OS_STS_FAILURE;
    }
    // An encrypted document's image and metadata are no plain values.
    const uint8_t *pu8Trailer = Find(pu8EndStream, pu8TailEnd, "trailer");
    if (pu8Trailer && Find(pu8Trailer, pu8TailEnd, "/Encrypt"))
    {
        OSLOG(1, "encrypted PDF/raster files are not read...<%s>", m_szFilename);
        return OS_STS_FAILURE;
    }

    char *szMetadata = (char *)OSMEMALLOC(s_sizetPdfWindow, "PDF/raster metadata");
    if (!szMetadata)
    {
        OSLOG(1, "OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }
    // The writer's form: the metadata Base64-encoded in the XMP packet,
    // decoded into the buffer; else the plain element in the window.
    char szDecoded[s_sizetPdfWindow];
    const char *pszText = (const char *)pu8Metadata;
    const char *pszTextEnd = (const char *)pu8TailEnd;
    static const char s_szEncoded[] = "<twaindirect:metadata>";
    // True only if the first element found is the encoded one, so that both forms are told apart
    // by their place and not just by their presence.
    if (Find(pu8Metadata, pu8TailEnd, s_szEncoded) == pu8Metadata)
    {
        const uint8_t *pu8Start = pu8Metadata + strlen(s_szEncoded);
        const uint8_t *pu8Stop = Find(pu8Start, pu8TailEnd, "</twaindirect:metadata>");
        uint32_t u32Decoded = 0;
        // One byte of the buffer is held back for the terminator. A missing end tag or text that
        // does not decode gives an empty result, which ends in the failure for missing metadata
        // below.
        if (!pu8Stop || OsMemBase64Decode(szDecoded, sizeof(szDecoded) - 1, &u32Decoded, (const char *)pu8Start, (uint32_t)(pu8Stop - pu8Start)) != OS_STS_SUCCESS)
        {
            u32Decoded = 0;
        }
        szDecoded[u32Decoded] = 0;
        pszText = szDecoded;
        pszTextEnd = szDecoded + u32Decoded;
    }
    szMetadata[0] = 0;
    const char *pszOpen = (const char *)Find((const uint8_t *)pszText, (const uint8_t *)pszTextEnd, "<twaindirect:twaindirect>");
    const char *pszClose = pszOpen ? (const char *)Find((const uint8_t *)pszOpen, (const uint8_t *)pszTextEnd, "</twaindirect:twaindirect>") : nullptr;
    if (pszClose)
    {
        pszOpen += strlen("<twaindirect:twaindirect>");
        size_t n = (size_t)(pszClose - pszOpen);
        // Leaves room for the terminator in the 4,096-byte buffer: at most 4,095 characters are
        // taken.
        n = n > s_sizetPdfWindow - 1 ? s_sizetPdfWindow - 1 : n;
        memcpy(szMetadata, pszOpen, n);
        szMetadata[n] = 0;
        // A zero byte inside ends the text where the element readers stop too.
    }
    if (!szMetadata[0])
    {
        OSLOG(1, "Grabbing the metadata failed...");
        OSMEMFREE(szMetadata);
        return OS_STS_FAILURE;
    }

    // Turns the place in the tail into an offset in the file. For 100,000 bytes the tail starts at
    // 95,904; an end mark at 200 lies at 96,104, and with data from 910 the image has 95,194
    // bytes.
    const uint64_t u64End = u64TailOffset + (uint64_t)(pu8EndStream - au8Tail);
    // An end before the start means that the two marks do not belong to the same stream; the
    // subtraction would wrap. The other two tests protect the 32-bit members.
    if (u64End < u64DataStart || u64End - u64DataStart > UINT32_MAX || u64DataStart > UINT32_MAX)
    {
        OSLOG(1, "Couldn't find the stream...%llu %llu", (unsigned long long)u64DataStart, (unsigned long long)u64End);
        OSMEMFREE(szMetadata);
        return OS_STS_FAILURE;
    }
    m_u32HeaderLength = (uint32_t)u64DataStart;
    m_u32ImageSize = (uint32_t)(u64End - u64DataStart);

    const char *pszEnd = szMetadata + strlen(szMetadata);
    char szValue[64];
    int32_t i32Code = 0;
    EOSSTS eossts = OS_STS_SUCCESS;
    // The compression is required and is read first, since the length check at the end applies
    // only to uncompressed rows. A value of 64 characters or more is reported as missing.
    if (!TagValue(szMetadata, pszEnd, "s:compression", szValue, sizeof(szValue)))
    {
        OSLOG(1, "compression missing from the metadata...");
        eossts = OS_STS_FAILURE;
    }
    else if (!TextCode(s_atcCompression, szValue, &i32Code))
    {
        OSLOG(1, "unrecognized compression: <%s>", szValue);
        eossts = OS_STS_FAILURE;
    }
    else
    {
        m_eosimagecompression = (EOSIMAGECOMPRESSION)i32Code;
    }
    if (eossts == OS_STS_SUCCESS)
    {
        static const char *const s_aszNumbers[3] = {"n:resolution", "n:pixelWidth", "n:pixelHeight"};
        uint32_t *apu32[3] = {&m_u32Resolution, &m_u32Width, &m_u32Height};
        const uint32_t au32Max[3] = {s_u32PdfMaxResolution, s_u32PdfMaxPixels, s_u32PdfMaxPixels};
        for (int ii = 0; ii < 3 && eossts == OS_STS_SUCCESS; ii++)
        {
            *apu32[ii] = 0;
            // A number that is absent stays 0 and is no error, while one that is present must be
            // plain digits within its limit: a resolution of 100,000 passes, 100,001 does not.
            if (!TagValue(szMetadata, pszEnd, s_aszNumbers[ii], szValue, sizeof(szValue)))
            {
                continue;
            }
            uint32_t u32 = 0;
            if (!DecimalOnly(szValue, &u32) || u32 > au32Max[ii])
            {
                OSLOG(1, "unreasonable %s: <%s>", s_aszNumbers[ii], szValue);
                eossts = OS_STS_FAILURE;
                break;
            }
            *apu32[ii] = u32;
        }
    }
    if (eossts == OS_STS_SUCCESS)
    {
        // The result is not needed: a missing value leaves an empty text, which matches no format
        // and is reported as unrecognized.
        TagValue(szMetadata, pszEnd, "s:pixelFormat", szValue, sizeof(szValue));
        if (!TextCode(s_atcFormat, szValue, &i32Code))
        {
            OSLOG(1, "unrecognized pixelFormat: <%s>", szValue);
            eossts = OS_STS_FAILURE;
        }
        else
        {
            m_eosimageformat = (EOSIMAGEFORMAT)i32Code;
        }
    }
    // A gray8 page of 100 by 50 pixels needs 5,000 bytes in the stream; 4,999 are refused.
    // Compressed data has no length that follows from width and height, so it is not checked here.
    if (eossts == OS_STS_SUCCESS && m_eosimagecompression == OS_IMAGECOMPRESSION_NONE &&
        OsImageBytesPerRow(m_eosimageformat, m_u32Width) * m_u32Height > m_u32ImageSize)
    {
        // Uncompressed rows must all be in the stream: nothing is read past it.
        OSLOG(1, "image stream too short for its rows...%u x %u, %u bytes", m_u32Width, m_u32Height, m_u32ImageSize);
        eossts = OS_STS_FAILURE;
    }
    OSMEMFREE(szMetadata);
    return eossts;
}
