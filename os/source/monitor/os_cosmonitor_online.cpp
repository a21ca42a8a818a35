// The scanner service's online marker.
#include "os_cosmonitor_online.h"

#include <atomic>
#include <cstring>
#include <ctime>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_service.h"

namespace
{
// Shared by all COsMonitorOnline objects and atomic, because it may be changed while another
// thread starts a wait.
std::atomic<int32_t> s_i32WaitLimitMs{5000};

void SleepMs(int32_t a_i32Ms)
{
    // The nanosecond part must stay below one second, hence the split: 2500 ms becomes 2 s and
    // 500000000 ns. A signal can end the sleep early, and the rest is not made up.
    struct timespec ts = {a_i32Ms / 1000, (long)(a_i32Ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}
} // namespace

// Zero or a negative value brings back the default of 5000 ms. Waits already running keep the
// limit they started with.
void COsMonitorOnline::SetWaitLimit(int32_t a_i32Ms)
{
    s_i32WaitLimitMs.store(a_i32Ms > 0 ? a_i32Ms : 5000);
}

// Runs the test at once and then every 100 ms until it succeeds, the limit is reached or the
// object is cancelled. Only the sleeps are counted, not the time the test takes. With a limit of
// 5000 the test runs at most 51 times, at 0, 100 and so on up to 5000; with a limit under 100 it
// runs once.
template <class F>
bool COsMonitorOnline::WaitUntil(F a_fnTest)
{
    const int32_t i32Limit = s_i32WaitLimitMs.load();
    for (int32_t i32Waited = 0;; i32Waited += 100)
    {
        if (m_bCancel.load())
        {
            return false;
        }
        if (a_fnTest())
        {
            return true;
        }
        if (i32Waited + 100 > i32Limit)
        {
            return false;
        }
        SleepMs(100);
    }
}

// Client and snapshot modes get their file object here, for probing the marker. Service mode
// starts without one, because there a non-null m_posfile means that the service is online.
COsMonitorOnline::COsMonitorOnline(int32_t a_i32Mode) : m_i32Mode(OS_MONITORMODE_CLIENT), m_bInService(false), m_szPath(), m_posfile(nullptr), m_bCancel(false)
{
    if (OsUsbListsFolder(m_szPath, sizeof(m_szPath), true))
    {
        OsFilePathAppend(m_szPath, sizeof(m_szPath), "online");
    }
    m_bInService = OsUsbInScannerService();
    switch (a_i32Mode)
    {
    case OS_MONITORMODE_SERVICE: m_i32Mode = OS_MONITORMODE_SERVICE; break;
    case OS_MONITORMODE_SNAPSHOT:
    case OS_MONITORMODE_CLIENT:
    case OS_MONITORMODE_CLIENTNOCALLBACK:
        m_i32Mode = a_i32Mode;
        m_posfile = OsMemNew(COsFile);
        if (!m_posfile)
        {
            OSLOG(1, "OsMemNew failed...");
        }
        break;
    default:
        // An unknown mode falls back to client but gets no file object, so IsOnline answers false
        // for it.
        OSLOG(1, "Unrecognized monitor mode...%d", (int)a_i32Mode);
        m_i32Mode = OS_MONITORMODE_CLIENT;
        break;
    }
}

COsMonitorOnline::~COsMonitorOnline()
{
    // Set before the cleanup so that a wait in progress stops at its next look at the flag.
    m_bCancel.store(true);
    SetOffline();
}

// The marker is a held lock on the first byte of the file, not the mere existence of the file.
// That lets a client tell a running service from a file that a dead one left behind.
void COsMonitorOnline::SetOnline()
{
    if (m_i32Mode != OS_MONITORMODE_SERVICE)
    {
        OSLOG(1, "Mode should be monitor...%d", (int)m_i32Mode);
        return;
    }
    if (m_posfile)
    {
        OSLOG(1, "We're already online...");
        return;
    }
    m_posfile = OsMemNew(COsFile);
    if (!m_posfile)
    {
        OSLOG(1, "OsMemNew failed...");
        return;
    }
    // An empty path or a failed preparation counts as a failed open. The file is shared for
    // reading and writing because clients must be able to open it while the service holds it.
    EOSSTS eossts = m_szPath[0] && PrepareSharedFileForList(m_szPath)
                        ? m_posfile->Open(m_szPath, OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE)
                        : OS_STS_FILE_CANNOTCREATE;
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "SetOnline: Open failed...<%s> %d", m_szPath, (int)eossts);
        OsMemDelete(m_posfile);
        return;
    }
    // Offset 0 and length 1 must match the range that IsOnline tries and SetOffline unlocks.
    eossts = m_posfile->Lock(0, 1, 3000, "COsMonitorOnline::SetOnline");
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "SetOnline: Lock failed...<%s> %d", m_szPath, (int)eossts);
        m_posfile->Close();
        OsMemDelete(m_posfile);
    }
}

// In service mode, or inside the service process, the file object alone decides. Elsewhere the
// checks run in order: service process, marker file, open, lock. A busy status from the lock
// attempt counts as online.
bool COsMonitorOnline::IsOnline()
{
    if (m_i32Mode == OS_MONITORMODE_SERVICE || m_bInService)
    {
        return m_posfile != nullptr;
    }
    if (!m_posfile)
    {
        OSLOG(1, "vtscannerservice is offline...(no object)");
        return false;
    }
    if (!IsVtScannerServiceRunning(nullptr))
    {
        OSLOG(1, "vtscannerservice is offline...<%s>", g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_USERNAME) : "");
        return false;
    }
    if (!WaitUntil([&] { return OsFileExists(m_szPath); }))
    {
        OSLOG(1, "vtscannerservice is offline...(file not found) <%s>", m_szPath);
        return false;
    }
    if (!WaitUntil([&] { return m_posfile->Open(m_szPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE) == OS_STS_SUCCESS; }))
    {
        OSLOG(1, "vtscannerservice is offline...(unable to open) <%s>", m_szPath);
        return false;
    }
    const bool blHeld = WaitUntil([&] {
        return m_posfile->TryLock(0, 1) == OS_STS_BUSY;
    });
    // Closed whatever the lock test said, so that the next call can open the same object again.
    m_posfile->Close();
    if (!blHeld)
    {
        OSLOG(1, "vtscannerservice is offline...(not locked, stale file) <%s>", m_szPath);
    }
    return blHeld;
}

void COsMonitorOnline::SetOffline()
{
    if (!m_posfile)
    {
        return;
    }
    if (m_posfile->IsOpen())
    {
        m_posfile->Unlock(0, 1);
    }
    m_posfile->Close();
    OsMemDelete(m_posfile);
    // Only the service removes the marker, and only after its lock and handle are gone. A client
    // that deleted it would take away the file other clients look for.
    if (m_i32Mode == OS_MONITORMODE_SERVICE && m_szPath[0])
    {
        OsFileDelete(m_szPath, OS_FILETYPE_FILE, false, false);
    }
}
