/*
 * Forwards the queue's calls to the session pointer given at construction, which is kept but never
 * deleted here. Without a session the calls still answer, with a failure code, false, null, an
 * empty string or two sides per sheet. Only GetImage does more than forward: it converts between
 * the slot's 32-bit sizes and the session's 64-bit ones.
 */
#include "twainqueuescanner.h"

#include "os_coslog.h"
#include "os_cosmem.h"
#include "twaininterface.h"

CTwainQueueScanner::CTwainQueueScanner(CTwainInterface *a_ptwaininterface) : m_ptwaininterface(a_ptwaininterface) {}

CXmlSettings *CTwainQueueScanner::GetScanSettings(const char *a_szIllumination, const char *a_szModelDir, const char *a_szSerialNumber)
{
    return m_ptwaininterface ? m_ptwaininterface->GetScanSettings(a_szIllumination, a_szModelDir, a_szSerialNumber) : nullptr;
}

bool CTwainQueueScanner::StartScanning(bool a_blShowWindow, int32_t a_i32Pages, QueueImageReadyFunction a_pfnImageReady, void *a_pvArg)
{
    return m_ptwaininterface && m_ptwaininterface->StartScanning(a_blShowWindow, a_i32Pages, a_pfnImageReady, a_pvArg);
}

int32_t CTwainQueueScanner::GetStartResult()
{
    return m_ptwaininterface ? m_ptwaininterface->GetStartResult() : TWAIN_RESULT_FAILURE;
}

bool CTwainQueueScanner::StopFeeder(bool a_blReset, bool a_blRollOut)
{
    return m_ptwaininterface && m_ptwaininterface->StopFeeder(a_blReset, a_blRollOut);
}

int32_t CTwainQueueScanner::EndXfer()
{
    return m_ptwaininterface ? m_ptwaininterface->EndXfer() : TWAIN_RESULT_FAILURE;
}

bool CTwainQueueScanner::ScanEnded()
{
    return m_ptwaininterface && m_ptwaininterface->HasScanEnded();
}

void CTwainQueueScanner::TerminateScan()
{
    // The session's success flag is dropped, since the queue's call returns nothing.
    if (m_ptwaininterface)
    {
        m_ptwaininterface->TerminateScan();
    }
}

int32_t CTwainQueueScanner::GetImage(void **a_ppvImage, uint32_t *a_pu32ImageSize, uint32_t *a_pu32BufferSize, int32_t, char *a_szReport,
                                     uint32_t a_u32Report)
{
    if (!m_ptwaininterface || !a_ppvImage || !a_pu32ImageSize || !a_pu32BufferSize)
    {
        return TWAIN_RESULT_FAILURE;
    }
    uint64_t u64Bytes = 0;
    // A null block counts as capacity 0 whatever size the slot still records, so a leftover 4096
    // is not taken for room.
    uint64_t u64Capacity = *a_ppvImage ? *a_pu32BufferSize : 0;
    // The block goes by address, so its pointer is read afresh after the call. The flags argument
    // is ignored.
    const int32_t i32Result = m_ptwaininterface->GetImage(a_ppvImage, &u64Bytes, &u64Capacity, nullptr, a_szReport, a_u32Report);
    // A slot counts its block in 32 bits: a larger image is not handed on.
    if (i32Result == TWAIN_RESULT_SUCCESS && (u64Capacity > UINT32_MAX || u64Bytes > u64Capacity))
    {
        OSLOG(1, "image too large for a slot... %llu", (unsigned long long)u64Capacity);
        // Cast to 32 bits, a capacity of 4294967296 would become 0. The block is therefore freed
        // and the slot emptied, and the caller gets a failure although the session succeeded.
        OSMEMFREE(*a_ppvImage);
        *a_ppvImage = nullptr;
        *a_pu32ImageSize = 0;
        *a_pu32BufferSize = 0;
        return TWAIN_RESULT_FAILURE;
    }
    *a_pu32ImageSize = (uint32_t)u64Bytes;
    *a_pu32BufferSize = *a_ppvImage ? (uint32_t)u64Capacity : 0;
    return i32Result;
}

const char *CTwainQueueScanner::GetSerialNumber()
{
    return m_ptwaininterface ? m_ptwaininterface->GetSerialNumber() : "";
}

const OSWCHAR *CTwainQueueScanner::GetSerialNumberW()
{
    // Static, so the pointer stays valid after the return.
    static const OSWCHAR s_wszEmpty[1] = {0};
    return m_ptwaininterface ? m_ptwaininterface->GetSerialNumberW() : s_wszEmpty;
}

bool CTwainQueueScanner::GetPageSize(uint64_t *a_pu64Width, uint64_t *a_pu64Height, uint32_t *a_pu32Dpi)
{
    return m_ptwaininterface && m_ptwaininterface->GetPageSize(a_pu64Width, a_pu64Height, a_pu32Dpi);
}

int32_t CTwainQueueScanner::GetSidesPerSheet()
{
    // Two is also the session's answer when the source does not say.
    return m_ptwaininterface ? m_ptwaininterface->GetSidesPerSheet() : 2;
}
