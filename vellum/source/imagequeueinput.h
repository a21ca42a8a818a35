// The input stage: fills the queue's slots with raw images and their reports,
// from a scanner session or from a folder of unprocessed images.
#pragma once

#include <cstdint>

#include "imagequeue.h"

class CXmlSettings;
class COsThread;

// The scanner calls the input stage makes. The scanner session implements them;
// a folder batch needs the object only as the batch's session.
typedef bool (*QueueImageReadyFunction)(void *a_pvArg);

class CQueueScanner
{
public:
    virtual ~CQueueScanner() = default;
    // The session's driver settings for the batch, owned by the session; null when none.
    virtual CXmlSettings *GetScanSettings(const char *a_szIllumination, const char *a_szModelDir, const char *a_szSerialNumber) = 0;
    virtual bool StartScanning(bool a_blShowWindow, int32_t a_i32Pages, QueueImageReadyFunction a_pfnImageReady, void *a_pvArg) = 0;
    // Why the last StartScanning failed, as a scanner result code.
    virtual int32_t GetStartResult() { return 1; }
    virtual bool StopFeeder(bool a_blReset, bool a_blRollOut) = 0;
    // Scanner result codes: 0 success, 1 failure, 2 busy, 4 end of scan, 8 no paper, 9 double feed, 10 jam.
    virtual int32_t EndXfer() = 0;
    virtual void TerminateScan() = 0;
    // The scanner said it had no more images before it was asked to stop,
    // also while the request that said so is still in progress (the
    // scanner's release after it); read from any thread.
    virtual bool ScanEnded() { return false; }
    virtual int32_t GetImage(void **a_ppvImage, uint32_t *a_pu32ImageSize, uint32_t *a_pu32BufferSize, int32_t a_i32Flags, char *a_szReport,
                             uint32_t a_u32Report) = 0;
    virtual const char *GetSerialNumber() = 0;
    virtual const OSWCHAR *GetSerialNumberW() = 0;
    // The largest page the scanner delivers, in 1/1200 inch, and the
    // resolution it scans at (0 when it does not say); false when it does not
    // say its page.
    virtual bool GetPageSize(uint64_t *, uint64_t *, uint32_t *) { return false; }
    // The images a sheet brings (2 front and back); a source that does not
    // say counts as scanning both sides.
    virtual int32_t GetSidesPerSheet() { return 2; }
};

struct ImageQueueInputState;

class CImageQueueInput
{
public:
    CImageQueueInput();
    ~CImageQueueInput();
    CImageQueueInput(const CImageQueueInput &) = delete;
    CImageQueueInput &operator=(const CImageQueueInput &) = delete;

    bool Init(CMartenInterface *a_pmarteninterface, CBatchProcess *a_pbatchprocess);
    BatchResult Configure(CImageQueue *a_pimagequeue, bool a_blVerbose, CBatchSettings *a_pbatchsettings, CQueueScanner *a_pqueuescanner,
                          int32_t a_i32FirstSequence);
    BatchResult Start(CQueueSlot *a_pqueueslotFirst);
    void Stop();
    void Release();
    bool Prepare(bool a_blForce);
    void Notify(const char *a_szName);
    // The window's stop: the stage's thread sends it, where a scanner that
    // does not answer it can be given up like any request; the window never
    // waits for the scanner.
    bool RequestStop(bool a_blQuiet);
    // Whether the scanner refused a stop asked for since the last call.
    bool TakeStopRefused();
    // The window closes during the batch: the scanner stops feeding as with
    // RequestStop, and a folder's reading ends before its next image; the
    // images already taken still pass. False when the scanner refused.
    bool RequestEnd();
    static bool NotifyImageReady(void *a_pvArg);
    static uint32_t ThreadProc(COsThread *a_posthread);
    static BatchResult MapTwainResult(int32_t a_i32Result);
    void LogSummary();
    void SubtractStopTime(CLogPerf *a_plogperf);
    int32_t GetImageCount();
    // True when the batch's source had no further image (the feeder ran out,
    // the folder's list was read through) before any stop was asked, or
    // before the scanner was sent one.
    bool SourceEnded() const;

private:
    void Run(COsThread *a_posthread);
    BatchResult GetImage(CQueueSlot *a_pqueueslot);
    BatchResult CheckTransferEnd(CQueueSlot *a_pqueueslot);
    void SetSlotResult(BatchResult a_batchresult, CQueueSlot *a_pqueueslot);
    void Finish();
    void SendPendingStop();

    ImageQueueInputState *m_pstate;
};
