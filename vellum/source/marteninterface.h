// The client of the image-processing engine: loads the engine library, sends
// it task documents through its entry MrtEntry and reads its replies.
#pragma once

#include <atomic>
#include <cstdint>

#include "os_cossync.h"
#include "os_cosxml.h"
#include "os_cosxmltask.h"

class COsFile;
class CBatchSettings;
class COsThread;

// The engine's entry: one task document in, the reply document out; the reply
// stays the library's and is valid until the next call.
typedef const char *(*MrtEntryFunction)(const char *a_szTask);
// The GPU variant's check: 1 when the GPU can be used.
typedef int (*GpuSupportedEntryFunction)();

class CMartenInterface
{
public:
    CMartenInterface();
    ~CMartenInterface();
    CMartenInterface(const CMartenInterface &) = delete;
    CMartenInterface &operator=(const CMartenInterface &) = delete;

    bool Load(const char *a_szPath);
    void Unload();
    static bool GpuCheck(const char *a_szPath);
    // Sets MARTEN_LOGPATH and MARTEN_LOGFILE for the engine library at a_szPath
    // and answers its base name and log folder.
    static void SetEngineEnvironment(const char *a_szPath, char *a_szBase, uint64_t a_u64Base, char *a_szLogPath,
                                     uint64_t a_u64LogPath);

    // The session, once per run.
    bool OpenSession();
    bool CloseSession();
    // A batch: 0 started, -1 the set-up was refused, 1 resourcebegin or scanbegin failed.
    int StartScan(CBatchSettings *a_pbatchsettings);
    bool Setup(CBatchSettings *a_pbatchsettings);
    bool SetupEnd();
    bool StopScan();
    // One image: 0 when exactly one processed image came back, its report in the buffer.
    EOSSTS ProcessImage(const char *a_szSetInput, char *a_szReportImage, uint64_t a_u64ReportImage);
    // The same exchange in two halves, so that several images can be with the
    // engine at once: SubmitImage sends the setinput, CollectImage the
    // getoutputs of the oldest image submitted and not yet collected. Each
    // task holds the engine lock for itself alone, so an imageend of the save
    // stage goes between them; an image's own tasks keep their order.
    EOSSTS SubmitImage(const char *a_szSetInput);
    EOSSTS CollectImage(char *a_szReportImage, uint64_t a_u64ReportImage);
    // Images a scan may hold at once, from setinput to imageend (the scan's
    // imagebuffercount).
    static const int32_t s_i32ImageBuffers = 6;
    bool ImageEnd(const char *a_szReportImage);
    // Outputs collected and not yet ended. A collection holds the engine lock
    // while the engine finishes the oldest page, so the process stage
    // collects only when the save stage has ended every output it was given:
    // otherwise the save stage's imageend would wait for the engine's next
    // page, and the pages it ends would hold the engine's buffers meanwhile.
    int32_t GetOutputsOpen() const { return m_i32OutputsOpen.load(); }
    // Signals a_posthread (without a log line) once no output is open: true
    // when one still is, false (nothing registered) when none is.
    bool WakeWhenOutputsEnded(COsThread *a_posthread);
    void StopWaking() { m_posthreadOutputsEnded.store(nullptr); }

    const char *SendTask(COsXmlTask *a_posxmltask);
    EOSSTS DispatchReply(const char *a_szReply);

    // What the replies left.
    EOSSTS GetStatus() const { return m_eossts; }
    const char *GetIllumination() const { return m_szIllumination; }
    const char *GetVersionText() const { return m_szVersionText; }
    int32_t GetVersionNumber(int32_t a_i32Index) const { return (a_i32Index >= 0 && a_i32Index < 4) ? m_ai32Version[a_i32Index] : 0; }
    int32_t GetTaskCounter() const { return m_i32TaskCounter; }
    bool IsLoaded() const { return m_pfnEntry != nullptr; }
    static const char *GetSessionStamp();

    static EOSSTS CMartenInterface_EnterReportstatusStatus(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CMartenInterface_EnterReportinquiryEnum(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CMartenInterface_EnterReportinquiryEnumId(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CMartenInterface_EnterReportinquiryEnumValue(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CMartenInterface_EnterReportinquiryString(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CMartenInterface_EnterReportinquiryStringId(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CMartenInterface_EnterReportinquiryStringValue(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CMartenInterface_EnterReportversionVersionnumber(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CMartenInterface_EnterReportversionVersionText(OsXmlCallback *a_posxmlcallback);
    static EOSSTS CMartenInterface_EnterReportimage(OsXmlCallback *a_posxmlcallback);

private:
    // One task of an empty element, or of an element with child values.
    EOSSTS SimpleTask(const char *a_szName);
    // A document made elsewhere, sent as the task's body when it is one element
    // of the expected name; anything else is refused unsent.
    EOSSTS DocumentTask(const char *a_szDocument, const char *a_szRoot);
    EOSSTS ImageEndTask(const char *a_szImageName);
    bool ImageEndLocked(const char *a_szReportImage);
    EOSSTS SubmitImageLocked(const char *a_szSetInput);
    EOSSTS CollectImageLocked(char *a_szReportImage, uint64_t a_u64ReportImage);

    COsXml m_osxml;
    COsXmlTask m_osxmltask;
    OsSpinLock m_u64Lock;
    // Image ends waiting for the engine lock: a collection, which may wait in
    // the engine for a page's work, lets them go first, so that the save stage
    // never waits for the engine's next page.
    std::atomic<int32_t> m_i32ImageEndsWaiting{0};
    std::atomic<int32_t> m_i32OutputsOpen{0};
    std::atomic<COsThread *> m_posthreadOutputsEnded{nullptr};
    COsFile *m_posfileLibrary;
    MrtEntryFunction m_pfnEntry;
    const char *m_szTemplate;
    bool m_blTemplateBound;
    int32_t m_i32TaskCounter;
    EOSSTS m_eossts;
    char m_szText[512];
    char m_szReportImage[4096];
    char m_szInquiryEnumId[64];
    char m_szInquiryStringId[64];
    char m_szIllumination[16];
    int32_t m_ai32Version[4];
    char m_szVersionText[128];
    bool m_blInterfaceOpen;
    bool m_blSessionBegun;
    bool m_blResourceBegun;
    bool m_blScanBegun;
    bool m_blSetupBegun;
};
