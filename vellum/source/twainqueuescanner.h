// The TWAIN session as the image queue's scanner source: the input stage's
// scanner calls handed to one CTwainInterface, with the stage's image-ready
// function as the session's callback and the image sizes the slots hold.
#pragma once

#include <cstdint>

#include "imagequeueinput.h"

class CTwainInterface;

class CTwainQueueScanner : public CQueueScanner
{
public:
    explicit CTwainQueueScanner(CTwainInterface *a_ptwaininterface);
    CTwainQueueScanner(const CTwainQueueScanner &) = delete;
    CTwainQueueScanner &operator=(const CTwainQueueScanner &) = delete;

    CXmlSettings *GetScanSettings(const char *a_szIllumination, const char *a_szModelDir, const char *a_szSerialNumber) override;
    bool StartScanning(bool a_blShowWindow, int32_t a_i32Pages, QueueImageReadyFunction a_pfnImageReady, void *a_pvArg) override;
    int32_t GetStartResult() override;
    bool StopFeeder(bool a_blReset, bool a_blRollOut) override;
    int32_t EndXfer() override;
    void TerminateScan() override;
    bool ScanEnded() override;
    int32_t GetImage(void **a_ppvImage, uint32_t *a_pu32ImageSize, uint32_t *a_pu32BufferSize, int32_t a_i32Flags, char *a_szReport,
                     uint32_t a_u32Report) override;
    const char *GetSerialNumber() override;
    const OSWCHAR *GetSerialNumberW() override;
    bool GetPageSize(uint64_t *a_pu64Width, uint64_t *a_pu64Height, uint32_t *a_pu32Dpi) override;
    int32_t GetSidesPerSheet() override;

private:
    CTwainInterface *m_ptwaininterface;
};
