// The file and folder monitor a file object may run (inotify), and the console
// state it may keep.
#pragma once

#include <atomic>
#include <cstdint>

#include "os_cosfile.h"
#include "os_cossync.h"

class COsThread;

class COsFileMonitor
{
public:
    explicit COsFileMonitor(COsFile *a_posfileOwner);
    // Stops a running monitor and frees what it holds.
    ~COsFileMonitor();
    COsFileMonitor(const COsFileMonitor &) = delete;
    COsFileMonitor &operator=(const COsFileMonitor &) = delete;

    EOSSTS MonitorStart(const char *a_szLabel, const char *a_szFilename, OsFileMonitorCallback a_pfnCallback, void *a_pvContext);
    EOSSTS MonitorStartFolder(const char *a_szLabel, const char *a_szFolder, const char *a_szPatterns, OsFileMonitorCallback a_pfnCallback, void *a_pvContext);
    void MonitorStop();
    EOSSTS MonitorGetInfo(bool *a_pblInitialCall, char *a_szName, uint64_t a_u64NameSize, EOSSTS *a_peossts, OsFileMonitorCallback *a_ppfnCallback, void **a_ppvContext);
    void Monitor(COsThread *a_posthread);
    bool MonitorCheckFolder(OsFileMonitorItem **a_pposfilemonitoritemCopy);
    void MonitorReleaseChanges(OsFileMonitorItem **a_pposfilemonitoritemCopy);

    // The events thread's body.
    void MonitorEvents(COsThread *a_posthread);

private:
    EOSSTS CheckInUse(const char *a_szName, const char *a_szPatterns, bool a_blFolder);
    EOSSTS Prepare(const char *a_szLabel, const char *a_szWatch, uint32_t a_u32Mask);
    EOSSTS Launch(const char *a_szThreadName, OsFileMonitorCallback a_pfnCallback, void *a_pvContext);
    bool MatchesPattern(const char *a_szNameLower);
    bool ReadChecksum(const char *a_szPath, uint16_t *a_pu16Checksum);
    void ReportFailure();
    void CallBack(EOSSTS *a_peossts);
    void FreeItems(OsFileMonitorItem **a_pposfilemonitoritem);
    void ReleaseResources();
    bool ReadLastWrite(uint64_t *a_pu64Time);

    COsFile *m_posfileOwner;
    COsThread *m_posthreadMonitor;
    std::atomic<COsThread *> m_posthreadEvents;
    // Event records are only tokens: a count of queued events stands for them.
    OsSpinLock m_u64QueueLock;
    uint32_t m_u32Queued;
    std::atomic<bool> m_blEventsStarted;
    char m_szPatternText[256];
    char *m_aszPatterns[32];
    char m_szName[OS_PATH_SIZE];
    OsFileMonitorCallback m_pfnCallback;
    void *m_pvContext;
    std::atomic<EOSSTS> m_eossts;
    OsFileMonitorItem *m_posfilemonitoritem;
    OsSpinLock m_u64SnapshotLock;
    bool m_blFolder;
    char m_szLabel[64];
    std::atomic<bool> m_blInitialCall;
    std::atomic<bool> m_blMonitorEnded;
    std::atomic<bool> m_blStop;
    int m_fdStop;    // eventfd: wakes the monitor thread
    int m_fdNotify;  // inotify descriptor
    uint64_t m_u64LastWrite;
};
