// The TWAIN Data Source Manager: keeps the application's and the data
// sources' identities, routes triplets between them, lists the data sources of
// one folder and delivers the sources' notifications to the application's
// DAT_CALLBACK2 procedure on a thread of its own.
//
// The folder of the data sources is TWAINDSM_DSDIR when set, else "twain"
// beside this library. TWAINDSM_LOG names a log file, opened with the mode of
// TWAINDSM_LOGMODE ("w", "w+", "a"; "a" when empty).
#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "twaindefs.h"

namespace
{
// One loaded library of the source folder. twidentity.Id is 0 while the source is closed and holds
// a number from the manager while blOpen is true. Copies share pvLibrary, so the struct does not
// close it itself; ForgetSources does that once per entry.
struct DataSource
{
    std::string strPath;
    void *pvLibrary = nullptr;
    DSENTRYPROC pfnEntry = nullptr;
    TW_IDENTITY twidentity{};
    bool blOpen = false;
    TW_CALLBACK2 twcallback{};
    bool blCallback = false;
};

// A queued notification names its source by Id and not by pointer, so a close that empties the
// list leaves nothing dangling in the queue. Deliver looks the Id up again when its turn comes.
struct Notice
{
    TW_UINT32 u32Source;
    TW_UINT16 u16Msg;
};

// Two locks split the state: mutex covers the session, the source list and the log, mutexQueue
// covers the queue and the generation. Where both are held, mutex is taken first (StopDelivery
// runs under it), so code holding mutexQueue must not ask for mutex.
class Manager
{
public:
    // Recursive because MSG_OPENDS and MSG_CLOSEDS call into a source with the lock held, and that
    // source may call DSM_Entry back on the same thread.
    std::recursive_mutex mutex;
    // 2 means closed and 3 means open. Opening a source does not change it; blOpen of each entry
    // tells that.
    int iState = 2;
    TW_IDENTITY twidentityApp{};
    bool blAppKnown = false;
    // The reason for the latest failure, set by Fail or taken over from a source, and kept until
    // DAT_STATUS reads and resets it.
    TW_UINT16 u16Condition = TWCC_SUCCESS;
    std::vector<DataSource> vdatasource;
    size_t sizetNext = 0;
    // The application and the sources draw from this one counter, so the first application gets 1
    // and the first source opened gets 2. Starting at 1 keeps 0 free to mean "not open".
    TW_UINT32 u32NextId = 1;
    FILE *pfileLog = nullptr;

    // Delivery of notifications. Each delivery thread runs while the
    // generation it was started with is current; a close moves to the next
    // generation and hands the thread back to be joined once the manager's
    // lock is released, since the thread takes that lock for every notice.
    std::mutex mutexQueue;
    std::condition_variable condQueue;
    std::deque<Notice> dequeNotice;
    std::thread threadDeliver;
    // The first open makes this 1, the close 2, the next open 3. A thread started with 1 sees a
    // different number after the close and ends, even if a new session has already begun.
    uint64_t u64Generation = 0;

    void Log(const char *a_szFormat, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!pfileLog)
        {
            return;
        }
        va_list va;
        va_start(va, a_szFormat);
        vfprintf(pfileLog, a_szFormat, va);
        va_end(va);
        fputc('\n', pfileLog);
        fflush(pfileLog);
    }

    void OpenLog()
    {
        const char *szLog = getenv("TWAINDSM_LOG");
        if (!szLog || !szLog[0] || pfileLog)
        {
            return;
        }
        const char *szMode = getenv("TWAINDSM_LOGMODE");
        std::string strMode = (szMode && szMode[0]) ? szMode : "a";
        // An unknown mode such as "r" falls back to appending, so a mistyped setting neither
        // empties an existing log nor stops the logging.
        if (strMode != "w" && strMode != "w+" && strMode != "a" && strMode != "a+")
        {
            strMode = "a";
        }
        pfileLog = fopen(szLog, strMode.c_str());
    }

    std::string SourceFolder()
    {
        const char *szDir = getenv("TWAINDSM_DSDIR");
        if (szDir && szDir[0])
        {
            return szDir;
        }
        Dl_info dlinfo{};
        // dladdr gives the path of the library that contains the anchor's address:
        // "/opt/x/libdsm.so" becomes "/opt/x/twain". A path without a slash yields an empty
        // folder, and FindSources then lists nothing.
        if (dladdr((void *)&SourceFolderAnchor, &dlinfo) && dlinfo.dli_fname)
        {
            std::string str = dlinfo.dli_fname;
            const size_t pos = str.rfind('/');
            if (pos != std::string::npos)
            {
                return str.substr(0, pos + 1) + "twain";
            }
        }
        return "";
    }
    static void SourceFolderAnchor() {}

    void FindSources()
    {
        const std::string strFolder = SourceFolder();
        Log("DSM: sources in <%s>", strFolder.c_str());
        DIR *pdir = strFolder.empty() ? nullptr : opendir(strFolder.c_str());
        if (!pdir)
        {
            return;
        }
        std::vector<std::string> vstr;
        while (dirent *pdirent = readdir(pdir))
        {
            const std::string strName = pdirent->d_name;
            // The name needs at least one character before the ending, so a file called just ".ds"
            // is passed over.
            if (strName.size() > 3 && strName.compare(strName.size() - 3, 3, ".ds") == 0)
            {
                vstr.push_back(strFolder + "/" + strName);
            }
        }
        closedir(pdir);
        // readdir promises no order. Sorting fixes the order of the list and thereby which source
        // is the default, entry 0.
        std::sort(vstr.begin(), vstr.end());
        for (const std::string &strPath : vstr)
        {
            // Only ever a full path: never a name the loader would search for.
            void *pv = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
            // A null entry point covers both a library that did not load and one without DS_Entry;
            // only the loaded one has a handle to close.
            DSENTRYPROC pfn = pv ? (DSENTRYPROC)dlsym(pv, "DS_Entry") : nullptr;
            if (!pfn)
            {
                Log("DSM: not a data source <%s>", strPath.c_str());
                if (pv)
                {
                    dlclose(pv);
                }
                continue;
            }
            DataSource ds;
            ds.strPath = strPath;
            ds.pvLibrary = pv;
            ds.pfnEntry = pfn;
            // The identity is asked for with no origin, before any session with the source. A
            // library that answers stays loaded until ForgetSources.
            if (pfn(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &ds.twidentity) != TWRC_SUCCESS)
            {
                Log("DSM: no identity <%s>", strPath.c_str());
                dlclose(pv);
                continue;
            }
            // The name comes from the source and is printed with %s and compared later, so its
            // last byte is forced to be the terminator.
            ds.twidentity.ProductName[sizeof(TW_STR32) - 1] = 0;
            ds.twidentity.Id = 0;
            Log("DSM: found <%s> %s", strPath.c_str(), ds.twidentity.ProductName);
            vdatasource.push_back(ds);
        }
    }

    // After dlclose the entry pointers lead nowhere, so the list is emptied in the same step.
    // MSG_CLOSEDSM calls this only once no source is open.
    void ForgetSources()
    {
        for (DataSource &ds : vdatasource)
        {
            if (ds.pvLibrary)
            {
                dlclose(ds.pvLibrary);
            }
        }
        vdatasource.clear();
        sizetNext = 0;
    }

    // Only the Id counts, not the name. The result points into vdatasource, so use it under the
    // manager's lock and not after the list has changed.
    DataSource *FindOpen(const TW_IDENTITY *a_ptwidentity)
    {
        if (!a_ptwidentity)
        {
            return nullptr;
        }
        for (DataSource &ds : vdatasource)
        {
            if (ds.blOpen && ds.twidentity.Id == a_ptwidentity->Id)
            {
                return &ds;
            }
        }
        return nullptr;
    }

    void StartDelivery()
    {
        uint64_t u64Mine;
        {
            std::lock_guard<std::mutex> lock(mutexQueue);
            // The number is drawn before the thread exists and handed over by value. A close that
            // comes before the thread first runs is therefore still noticed.
            u64Mine = ++u64Generation;
        }
        threadDeliver = std::thread([this, u64Mine] { Deliver(u64Mine); });
    }

    // The stopped thread, for the caller to join without the manager's lock.
    std::thread StopDelivery()
    {
        {
            std::lock_guard<std::mutex> lock(mutexQueue);
            u64Generation++;
            dequeNotice.clear();
        }
        condQueue.notify_all();
        // Moving the thread out leaves threadDeliver empty. StartDelivery relies on that, since
        // assigning over a joinable std::thread terminates the program.
        return std::move(threadDeliver);
    }

    void Deliver(uint64_t a_u64Mine)
    {
        for (;;)
        {
            Notice notice;
            {
                std::unique_lock<std::mutex> lock(mutexQueue);
                condQueue.wait(lock, [&] { return u64Generation != a_u64Mine || !dequeNotice.empty(); });
                // The generation is checked before the queue, so a stopped thread leaves without
                // taking a notice that belongs to a later session.
                if (u64Generation != a_u64Mine)
                {
                    return;
                }
                notice = dequeNotice.front();
                dequeNotice.pop_front();
            }
            TW_CALLBACK2 twcallback{};
            TW_IDENTITY twidentitySource{};
            TW_IDENTITY twidentityApp{};
            {
                // Callback and identities are copied under the lock and the procedure is called
                // after its release, so the application can call DSM_Entry from inside its
                // callback.
                std::lock_guard<std::recursive_mutex> lock(mutex);
                bool blFound = false;
                for (DataSource &ds : vdatasource)
                {
                    if (ds.blOpen && ds.twidentity.Id == notice.u32Source && ds.blCallback)
                    {
                        twcallback = ds.twcallback;
                        twidentitySource = ds.twidentity;
                        blFound = true;
                    }
                }
                twidentityApp = this->twidentityApp;
                if (!blFound)
                {
                    Log("DSM: notice 0x%x of source %u dropped: no callback", notice.u16Msg, notice.u32Source);
                    continue;
                }
                Log("DSM: deliver 0x%x of source %u", notice.u16Msg, notice.u32Source);
            }
            // The reference value travels in the origin's Id field, as a real
            // manager hands it to a version-2 procedure.
            typedef TW_UINT16 (*CallbackProc)(TW_IDENTITY *, TW_IDENTITY *, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF);
            CallbackProc pfn = (CallbackProc)twcallback.CallBackProc;
            if (pfn)
            {
                pfn(&twidentitySource, &twidentityApp, DG_CONTROL, DAT_NULL, notice.u16Msg, (TW_MEMREF)twcallback.RefCon);
            }
        }
    }
};

Manager &TheManager()
{
    static Manager s_manager;
    return s_manager;
}

TW_HANDLE MemAllocate(TW_UINT32 a_u32Size)
{
    // A request for 0 bytes still gets one byte, so a null handle means that memory ran out.
    return calloc(1, a_u32Size ? a_u32Size : 1);
}
void MemFree(TW_HANDLE a_h)
{
    free(a_h);
}
// A handle is the address itself, so locking has nothing to look up and unlocking nothing to undo.
TW_MEMREF MemLock(TW_HANDLE a_h)
{
    return a_h;
}
void MemUnlock(TW_HANDLE) {}

// Stores the condition for a later DAT_STATUS and returns the failure code, so a caller can record
// and return in one statement.
TW_UINT16 Fail(Manager &a_manager, TW_UINT16 a_u16Condition)
{
    a_manager.u16Condition = a_u16Condition;
    return TWRC_FAILURE;
}

TW_UINT16 ManagerTriplet(Manager &m, TW_IDENTITY *pOrigin, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData, std::thread *a_pthreadEnded);
} // namespace

extern "C" __attribute__((visibility("default"))) TW_UINT16 DSM_Entry(TW_IDENTITY *pOrigin, TW_IDENTITY *pDest, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData);

namespace
{
void FillEntryPoint(TW_ENTRYPOINT *a_ptwentrypoint)
{
    a_ptwentrypoint->Size = sizeof(TW_ENTRYPOINT);
    a_ptwentrypoint->DSM_Entry = (TW_MEMREF)&DSM_Entry;
    a_ptwentrypoint->DSM_MemAllocate = MemAllocate;
    a_ptwentrypoint->DSM_MemFree = MemFree;
    a_ptwentrypoint->DSM_MemLock = MemLock;
    a_ptwentrypoint->DSM_MemUnlock = MemUnlock;
}

// Runs with the manager's lock held and for DG_CONTROL only; DSM_Entry sees to both. On
// MSG_CLOSEDSM the stopped delivery thread goes out through a_pthreadEnded, because joining it
// under the lock could wait forever.
TW_UINT16 ManagerTriplet(Manager &m, TW_IDENTITY *pOrigin, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData, std::thread *a_pthreadEnded)
{
    switch (DAT)
    {
    case DAT_PARENT:
        if (MSG == MSG_OPENDSM)
        {
            if (m.iState != 2)
            {
                return Fail(m, TWCC_SEQERROR);
            }
            m.OpenLog();
            m.twidentityApp = *pOrigin;
            m.twidentityApp.Id = m.u32NextId++;
            pOrigin->Id = m.twidentityApp.Id;
            m.blAppKnown = true;
            m.FindSources();
            m.StartDelivery();
            m.iState = 3;
            m.u16Condition = TWCC_SUCCESS;
            m.Log("DSM: opened for %s (id %u)", pOrigin->ProductName, pOrigin->Id);
            return TWRC_SUCCESS;
        }
        if (MSG == MSG_CLOSEDSM)
        {
            if (m.iState != 3)
            {
                return Fail(m, TWCC_SEQERROR);
            }
            // Closing unloads the libraries, so one open source is enough to refuse it.
            for (const DataSource &ds : m.vdatasource)
            {
                if (ds.blOpen)
                {
                    m.Log("DSM: close refused, %s is open", ds.twidentity.ProductName);
                    return Fail(m, TWCC_SEQERROR);
                }
            }
            *a_pthreadEnded = m.StopDelivery();
            m.ForgetSources();
            m.blAppKnown = false;
            m.iState = 2;
            m.Log("DSM: closed");
            if (m.pfileLog)
            {
                fclose(m.pfileLog);
                m.pfileLog = nullptr;
            }
            return TWRC_SUCCESS;
        }
        return Fail(m, TWCC_BADPROTOCOL);
    case DAT_IDENTITY:
        if (m.iState < 3)
        {
            return Fail(m, TWCC_SEQERROR);
        }
        if (!pData)
        {
            return Fail(m, TWCC_BADVALUE);
        }
        switch (MSG)
        {
        case MSG_GETFIRST:
            // Rewinds and then acts as MSG_GETNEXT. With two sources, MSG_GETFIRST gives entry 0,
            // MSG_GETNEXT entry 1, and the next call the end of the list.
            m.sizetNext = 0;
            [[fallthrough]];
        case MSG_GETNEXT:
            if (m.sizetNext >= m.vdatasource.size())
            {
                return TWRC_ENDOFLIST;
            }
            *(TW_IDENTITY *)pData = m.vdatasource[m.sizetNext++].twidentity;
            return TWRC_SUCCESS;
        case MSG_GETDEFAULT:
            if (m.vdatasource.empty())
            {
                return Fail(m, TWCC_NODS);
            }
            *(TW_IDENTITY *)pData = m.vdatasource[0].twidentity;
            return TWRC_SUCCESS;
        case MSG_OPENDS:
        {
            TW_IDENTITY *ptwidentity = (TW_IDENTITY *)pData;
            DataSource *pds = nullptr;
            for (DataSource &ds : m.vdatasource)
            {
                // A non-zero Id can match only an open source, since closed ones hold 0; that
                // leads to TWCC_MAXCONNECTIONS below. With Id 0 the product name decides.
                if ((ptwidentity->Id && ds.twidentity.Id == ptwidentity->Id) ||
                    (!ptwidentity->Id && strncmp(ds.twidentity.ProductName, ptwidentity->ProductName, sizeof(TW_STR32)) == 0))
                {
                    pds = &ds;
                    break;
                }
            }
            if (!pds && !ptwidentity->ProductName[0] && !m.vdatasource.empty())
            {
                pds = &m.vdatasource[0];
            }
            if (!pds)
            {
                return Fail(m, TWCC_NODS);
            }
            if (pds->blOpen)
            {
                return Fail(m, TWCC_MAXCONNECTIONS);
            }
            TW_ENTRYPOINT twentrypoint{};
            FillEntryPoint(&twentrypoint);
            // The source gets the manager's entry point and memory functions before MSG_OPENDS, so
            // it can use them while opening. The result is not checked.
            pds->pfnEntry(&m.twidentityApp, DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &twentrypoint);
            TW_IDENTITY twidentity = pds->twidentity;
            // The new number goes into a copy and reaches the list only after success, so a
            // refused open leaves the entry at Id 0.
            twidentity.Id = m.u32NextId++;
            const TW_UINT16 u16 = pds->pfnEntry(&m.twidentityApp, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &twidentity);
            if (u16 != TWRC_SUCCESS)
            {
                // The source is not open yet and so cannot be addressed through the manager. Its
                // condition is fetched here, and the application then reads it from the manager.
                TW_STATUS twstatus{};
                pds->pfnEntry(&m.twidentityApp, DG_CONTROL, DAT_STATUS, MSG_GET, &twstatus);
                m.u16Condition = twstatus.ConditionCode;
                m.Log("DSM: %s refused to open: %u/%u", pds->twidentity.ProductName, u16, twstatus.ConditionCode);
                return u16;
            }
            pds->twidentity.Id = twidentity.Id;
            pds->blOpen = true;
            // A registration does not outlast the session with the source; the application
            // registers again after each open.
            pds->blCallback = false;
            *ptwidentity = pds->twidentity;
            m.Log("DSM: opened %s (id %u)", pds->twidentity.ProductName, pds->twidentity.Id);
            return TWRC_SUCCESS;
        }
        case MSG_CLOSEDS:
        {
            DataSource *pds = m.FindOpen((TW_IDENTITY *)pData);
            if (!pds)
            {
                return Fail(m, TWCC_NODS);
            }
            const TW_UINT16 u16 = pds->pfnEntry(&m.twidentityApp, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, pData);
            if (u16 != TWRC_SUCCESS)
            {
                TW_STATUS twstatus{};
                pds->pfnEntry(&m.twidentityApp, DG_CONTROL, DAT_STATUS, MSG_GET, &twstatus);
                m.u16Condition = twstatus.ConditionCode;
                return u16;
            }
            pds->blOpen = false;
            pds->blCallback = false;
            pds->twidentity.Id = 0;
            m.Log("DSM: closed %s", pds->twidentity.ProductName);
            return TWRC_SUCCESS;
        }
        default:
            return Fail(m, TWCC_BADPROTOCOL);
        }
    case DAT_STATUS:
        if (MSG != MSG_GET || !pData)
        {
            return Fail(m, TWCC_BADPROTOCOL);
        }
        ((TW_STATUS *)pData)->ConditionCode = m.u16Condition;
        ((TW_STATUS *)pData)->Data = 0;
        // Reading clears the condition, so a second read without a new failure reports success.
        m.u16Condition = TWCC_SUCCESS;
        return TWRC_SUCCESS;
    case DAT_ENTRYPOINT:
        if (MSG != MSG_GET || !pData)
        {
            return Fail(m, TWCC_BADPROTOCOL);
        }
        FillEntryPoint((TW_ENTRYPOINT *)pData);
        return TWRC_SUCCESS;
    default:
        return Fail(m, TWCC_BADPROTOCOL);
    }
}
} // namespace

// Sorts each call into one of three ways: a notification is queued, a triplet without destination
// or one that opens or closes a source goes to ManagerTriplet, and the rest goes to the open
// source named by pDest.
TW_UINT16 DSM_Entry(TW_IDENTITY *pOrigin, TW_IDENTITY *pDest, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData)
{
    Manager &m = TheManager();
    if (!pOrigin)
    {
        return TWRC_FAILURE;
    }
    // A source's notification: DAT_NULL from an open source to the application.
    if (DG == DG_CONTROL && DAT == DAT_NULL)
    {
        TW_UINT32 u32Source = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(m.mutex);
            DataSource *pds = m.FindOpen(pOrigin);
            if (!pds || !m.blAppKnown)
            {
                return TWRC_FAILURE;
            }
            u32Source = pds->twidentity.Id;
            m.Log("DSM: notice 0x%x from %s", MSG, pds->twidentity.ProductName);
        }
        {
            std::lock_guard<std::mutex> lock(m.mutexQueue);
            m.dequeNotice.push_back(Notice{u32Source, MSG});
        }
        m.condQueue.notify_all();
        return TWRC_SUCCESS;
    }
    DataSource *pds = nullptr;
    DSENTRYPROC pfnEntry = nullptr;
    // Opening and closing a source belong to the manager even when pDest is given, because it must
    // number the source and keep blOpen right.
    if (!pDest || (DG == DG_CONTROL && DAT == DAT_IDENTITY && (MSG == MSG_OPENDS || MSG == MSG_CLOSEDS)))
    {
        TW_UINT16 u16Rc;
        std::thread threadEnded;
        {
            std::lock_guard<std::recursive_mutex> lock(m.mutex);
            m.Log("DSM: %s -> %s 0x%x/0x%x/0x%x", pOrigin->ProductName, pDest ? pDest->ProductName : "DSM", DG, DAT, MSG);
            u16Rc = DG != DG_CONTROL ? Fail(m, TWCC_BADPROTOCOL) : ManagerTriplet(m, pOrigin, DAT, MSG, pData, &threadEnded);
        }
        // A notice taken before the close waits for the manager's lock.
        if (threadEnded.joinable())
        {
            threadEnded.join();
        }
        return u16Rc;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m.mutex);
        m.Log("DSM: %s -> %s 0x%x/0x%x/0x%x", pOrigin->ProductName, pDest ? pDest->ProductName : "DSM", DG, DAT, MSG);
        if (m.iState < 3)
        {
            return Fail(m, TWCC_SEQERROR);
        }
        pds = m.FindOpen(pDest);
        if (!pds)
        {
            return Fail(m, TWCC_BADDEST);
        }
        // The manager keeps the registration itself and does not pass it on to the source. A
        // second one replaces the first.
        if (DG == DG_CONTROL && DAT == DAT_CALLBACK2 && MSG == MSG_REGISTER_CALLBACK)
        {
            if (!pData)
            {
                return Fail(m, TWCC_BADVALUE);
            }
            pds->twcallback = *(TW_CALLBACK2 *)pData;
            pds->blCallback = true;
            m.Log("DSM: callback registered for %s", pds->twidentity.ProductName);
            return TWRC_SUCCESS;
        }
        // The pointer is copied while the lock is held, so the call below does not touch the list.
        pfnEntry = pds->pfnEntry;
    }
    // The source's own triplets run without the manager's lock, so that its
    // notifications can come in while a transfer is under way.
    return pfnEntry(pOrigin, DG, DAT, MSG, pData);
}
