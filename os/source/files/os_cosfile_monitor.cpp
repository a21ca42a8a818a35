// The file and folder monitor of the file object.
//
// The monitor thread waits on inotify for the watched folder and queues one
// event per relevant change; the events thread takes the events one by one,
// lets the change settle, decides whether something really changed (the last
// write time of a file, the content checksums of a folder's matching files) and
// calls the client. The watch is armed before MonitorStart returns, so that a
// change made right after the start is seen.
//
// A client that answers OS_STS_BUSY is called again after the settling time;
// the retry waits on the events thread's own event, so a stop never waits for
// it. A client that answers OS_STS_CANCEL ends both threads by their flags.
#include "os_cosfile_monitor.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <string>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <ctime>
#include <unistd.h>

#include "os_cosfile_internal.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmem_encode.h"
#include "os_costhread.h"
#include "os_costime.h"

namespace
{
// Milliseconds between taking an event and looking at the disk, and also the pause before a busy
// client is called again. A larger value delays both by as much.
const int32_t kSettleMs = 100;
const int32_t kMonitorEndWaitMs = 5000;
const int32_t kEventsStopMs = 5000;
// Moves count beside creations and deletions because many writers save to a temporary name and
// rename it over the target, which shows up as IN_MOVED_TO and not as a write. Without IN_MODIFY,
// a folder's file that is being rewritten is looked at when its writer closes it.
const uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// A watched file is also heard while its writer keeps it open and writes in
// place (the shared slot files): each write is a look at its time.
const uint32_t kWatchMaskFile = kWatchMask | IN_MODIFY;

// Thread entry for the watcher. Its argument is the owning file object, so the call reaches this
// class through that object's Monitor, unlike the events thread, which is handed the monitor
// itself.
uint32_t OsFileMonitorThread(COsThread *a_posthread)
{
    COsFile *posfile = (COsFile *)a_posthread->GetArg();
    if (posfile)
    {
        posfile->Monitor(a_posthread);
    }
    return 0;
}

uint32_t OsFileMonitorEventsThread(COsThread *a_posthread)
{
    COsFileMonitor *posfilemonitor = (COsFileMonitor *)a_posthread->GetArg();
    if (posfilemonitor)
    {
        posfilemonitor->MonitorEvents(a_posthread);
    }
    return 0;
}

// Milliseconds of a clock that does not jump when the system time is set, so deadlines built on it
// keep their length. For example, 12 s and 345678901 ns give 12345.
uint64_t MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// Returns a pointer into the caller's string, so it lives only as long as that string.
// "/data/in/a.txt" gives "a.txt", and a path without a separator comes back whole.
const char *LastPart(const char *a_szPath)
{
    const char *sz = strrchr(a_szPath, OS_PATH_SEPARATOR);
    return sz ? sz + 1 : a_szPath;
}

} // namespace

// The ended flag starts as true and both descriptors as -1, so that MonitorStop on a monitor that
// was never started neither waits nor closes anything.
COsFileMonitor::COsFileMonitor(COsFile *a_posfileOwner)
    : m_posfileOwner(a_posfileOwner), m_posthreadMonitor(nullptr), m_posthreadEvents(nullptr), m_u64QueueLock(0), m_u32Queued(0),
      m_blEventsStarted(false), m_pfnCallback(nullptr), m_pvContext(nullptr), m_eossts(OS_STS_SUCCESS), m_posfilemonitoritem(nullptr),
      m_u64SnapshotLock(0), m_blFolder(false), m_blInitialCall(false), m_blMonitorEnded(true), m_blStop(false), m_fdStop(-1), m_fdNotify(-1),
      m_u64LastWrite(0)
{
    memset(m_szPatternText, 0, sizeof(m_szPatternText));
    memset(m_aszPatterns, 0, sizeof(m_aszPatterns));
    memset(m_szName, 0, sizeof(m_szName));
    memset(m_szLabel, 0, sizeof(m_szLabel));
}

COsFileMonitor::~COsFileMonitor()
{
    MonitorStop();
}

// Decides whether a start may go on. OS_STS_NOTFOUND means no monitor thread object exists and the
// caller may proceed; the other two results go straight back to the client: success if the same
// path is already watched, failure if another one is. The patterns are only logged, not compared.
EOSSTS COsFileMonitor::CheckInUse(const char *a_szName, const char *a_szPatterns, bool a_blFolder)
{
    if (!m_posthreadMonitor)
    {
        return OS_STS_NOTFOUND;
    }
    char szWanted[OS_PATH_SIZE];
    OsFilePathCopy(szWanted, sizeof(szWanted), a_szName);
    if (a_blFolder)
    {
        OsFilePathRemoveTrailingSlash(szWanted);
        SStrCat(szWanted, sizeof(szWanted), OS_PATH_SEPARATOR_STR "*");
    }
    if (strcmp(szWanted, m_szName) == 0)
    {
        if (a_blFolder)
        {
            OSLOG(4, "Object is already in use (but this is okay in this instance)...<%s> <%s>", a_szName, a_szPatterns ? a_szPatterns : "");
        }
        else
        {
            OSLOG(4, "Object is already in use (but this is okay in this instance)...<%s>", a_szName);
        }
        return OS_STS_SUCCESS;
    }
    OSLOG(64, "Object is already in use...<%s> <%s>", a_szName, m_szName);
    return OS_STS_FAILURE;
}

// Keeps the label, makes the stop event and arms the watch on a_szWatch.
EOSSTS COsFileMonitor::Prepare(const char *a_szLabel, const char *a_szWatch, uint32_t a_u32Mask)
{
    SStrCpy(m_szLabel, sizeof(m_szLabel), a_szLabel ? a_szLabel : "");
    // A previous MonitorStop or a cancelling client leaves this flag set; new threads would end at
    // once if it were not cleared here.
    m_blStop.store(false);
    // The event is never read, so once written it stays readable and each later poll returns at
    // once, whenever the monitor thread gets there.
    m_fdStop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_fdStop < 0)
    {
        OSLOG(1, "monitor>>> CreateEventW failed...<%s>", a_szWatch);
        return OS_STS_FAILURE;
    }
    m_fdNotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // IN_ONLYDIR makes the call fail for anything but a folder; even a single file is watched
    // through its parent. On failure the descriptors stay open here, and the callers close them
    // through MonitorStop.
    if (m_fdNotify < 0 || inotify_add_watch(m_fdNotify, a_szWatch, a_u32Mask | IN_ONLYDIR) < 0)
    {
        OSLOG(1, "monitor>>> FindFirstChangeNotificationW failed...<%s> %d", a_szWatch, errno);
        return OS_STS_FAILURE;
    }
    return OS_STS_SUCCESS;
}

// Last step of both starts. The watch, m_szName and the baseline must be ready before it, because
// the client is called from here and the thread uses them at once.
EOSSTS COsFileMonitor::Launch(const char *a_szThreadName, OsFileMonitorCallback a_pfnCallback, void *a_pvContext)
{
    m_posthreadMonitor = OsMemNew(COsThread);
    if (!m_posthreadMonitor)
    {
        OSLOG(64, "OsMemNew failed...<%s>", m_szName);
        return OS_STS_FAILURE;
    }
    m_pfnCallback = a_pfnCallback;
    m_pvContext = a_pvContext;
    m_eossts.store(OS_STS_SUCCESS);
    if (m_pfnCallback)
    {
        // The first call runs on the starting thread, before the monitor thread exists, and its
        // answer is ignored. A client can tell it from a real change by the flag that
        // MonitorGetInfo returns. Changes made meanwhile wait in the inotify queue, which is
        // already armed.
        m_blInitialCall.store(true);
        m_pfnCallback(m_posfileOwner);
        m_blInitialCall.store(false);
    }
    // Cleared before the thread starts, not just inside it; otherwise a MonitorStop right after
    // the start would find the flag still true and skip its wait. A failed start sets it back, as
    // no thread would ever do so.
    m_blMonitorEnded.store(false);
    EOSSTS eossts = m_posthreadMonitor->Start(a_szThreadName, OsFileMonitorThread, m_posfileOwner);
    if (eossts != OS_STS_SUCCESS)
    {
        m_blMonitorEnded.store(true);
    }
    OSLOG(4, "file>>> <%s> %llu", m_szLabel, (unsigned long long)OsGetCurrentThreadId());
    return eossts;
}

// Gives a value to compare for equality only, not a time to sort by. The inode number is mixed in
// so that another file renamed into place with the same time still differs: a raw time of 1000
// gives 994 with inode 5 and 996 with inode 6. On failure the output is left untouched.
bool COsFileMonitor::ReadLastWrite(uint64_t *a_pu64Time)
{
    struct stat st;
    if (stat(m_szName, &st) != 0)
    {
        return false;
    }
    *a_pu64Time = OsFileTimespecToRaw(st.st_mtim) ^ ((uint64_t)st.st_ino << 1);
    return true;
}

// Starts watching one existing file. Folders are refused, and a second start for the file already
// watched succeeds without changing the callback or the context.
EOSSTS COsFileMonitor::MonitorStart(const char *a_szLabel, const char *a_szFilename, OsFileMonitorCallback a_pfnCallback, void *a_pvContext)
{
    if (!a_szFilename)
    {
        OSLOG(1, "File not found...<%s>", "(null)");
        return OS_STS_FILE_NOTFOUND;
    }
    EOSSTS eossts = CheckInUse(a_szFilename, nullptr, false);
    if (eossts != OS_STS_NOTFOUND)
    {
        return eossts;
    }
    // There is no monitor thread object at this point, but an earlier stop made from a callback
    // may have left the events thread and the descriptors behind; they are cleared before Prepare
    // overwrites the descriptors.
    MonitorStop();
    struct stat st;
    if (stat(a_szFilename, &st) != 0 || S_ISDIR(st.st_mode))
    {
        OSLOG(1, "File not found...<%s>", a_szFilename);
        return OS_STS_FILE_NOTFOUND;
    }
    char szFile[OS_PATH_SIZE];
    OsFilePathCopy(szFile, sizeof(szFile), a_szFilename);
    // The parent folder is watched because a watch on the file itself follows its inode and would
    // be lost when the file is replaced by a rename. "/data/a.txt" gives "/data", "/a.txt" gives
    // "/", and "a.txt" gives ".".
    char szFolder[OS_PATH_SIZE];
    SStrCpy(szFolder, sizeof(szFolder), szFile);
    char *szSlash = strrchr(szFolder, OS_PATH_SEPARATOR);
    if (!szSlash)
    {
        SStrCpy(szFolder, sizeof(szFolder), ".");
    }
    else if (szSlash == szFolder)
    {
        szFolder[1] = 0;
    }
    else
    {
        *szSlash = 0;
    }
    m_blFolder = false;
    if ((eossts = Prepare(a_szLabel, szFolder, kWatchMaskFile)) != OS_STS_SUCCESS)
    {
        MonitorStop();
        return eossts;
    }
    char szThreadName[256];
    SStrPrintf(szThreadName, sizeof(szThreadName), "monitorfile-%s", LastPart(szFile));
    SStrCpy(m_szName, sizeof(m_szName), szFile);
    // Needs m_szName, which is the path it reads. As the watch is already armed, a write from here
    // on raises an event that is compared with this value; an earlier one is part of the value and
    // is visible to the initial call.
    ReadLastWrite(&m_u64LastWrite);
    eossts = Launch(szThreadName, a_pfnCallback, a_pvContext);
    return eossts;
}

// Starts watching a folder for files that match a list of patterns separated by semicolons. The
// checksums taken here are the baseline against which MonitorCheckFolder later tells added,
// modified and removed files apart.
EOSSTS COsFileMonitor::MonitorStartFolder(const char *a_szLabel, const char *a_szFolder, const char *a_szPatterns, OsFileMonitorCallback a_pfnCallback,
                                          void *a_pvContext)
{
    if (!a_szFolder)
    {
        OSLOG(1, "Folder not found...<%s>", "(null)");
        return OS_STS_FILE_NOTFOUND;
    }
    EOSSTS eossts = CheckInUse(a_szFolder, a_szPatterns, true);
    if (eossts != OS_STS_NOTFOUND)
    {
        return eossts;
    }
    MonitorStop();
    struct stat st;
    if (stat(a_szFolder, &st) != 0 || !S_ISDIR(st.st_mode))
    {
        OSLOG(1, "Folder not found...<%s>", a_szFolder);
        return OS_STS_FILE_NOTFOUND;
    }
    char szFolder[OS_PATH_SIZE];
    OsFilePathCopy(szFolder, sizeof(szFolder), a_szFolder);
    OsFilePathRemoveTrailingSlash(szFolder);
    if ((eossts = Prepare(a_szLabel, szFolder, kWatchMask)) != OS_STS_SUCCESS)
    {
        MonitorStop();
        return eossts;
    }
    m_blFolder = true;
    char szThreadName[256];
    // Uses the label that Prepare has just stored, so it has to come after it; there a null label
    // has become an empty string.
    SStrPrintf(szThreadName, sizeof(szThreadName), "monitorfolder-%s", m_szLabel);

    SStrCpy(m_szPatternText, sizeof(m_szPatternText), a_szPatterns ? a_szPatterns : "");
    memset(m_aszPatterns, 0, sizeof(m_aszPatterns));
    char *szContext = nullptr;
    uint32_t u32 = 0;
    // The text is cut in place and the array points into m_szPatternText, so that buffer must stay
    // unchanged while the monitor runs. "*.txt;*.csv" fills two entries and leaves the third null,
    // which ends the search in MatchesPattern. Patterns after the 32nd are dropped.
    for (char *sz = SStrTok(m_szPatternText, ";", &szContext); sz && u32 < 32; sz = SStrTok(nullptr, ";", &szContext))
    {
        if (*sz)
        {
            m_aszPatterns[u32++] = sz;
        }
    }
    // A null, empty or separators-only list means every file. The text is written anew because the
    // tokenizer may have changed it.
    if (u32 == 0)
    {
        SStrCpy(m_szPatternText, sizeof(m_szPatternText), "*");
        m_aszPatterns[0] = m_szPatternText;
    }

    SStrPrintf(m_szName, sizeof(m_szName), "%s%s*", szFolder, strcmp(szFolder, OS_PATH_SEPARATOR_STR) == 0 ? "" : OS_PATH_SEPARATOR_STR);
    OsFileInfo *posfileinfo = (OsFileInfo *)OSMEMALLOC(sizeof(OsFileInfo), "OsFileInfo");
    if (!posfileinfo)
    {
        OSLOG(1, "monitor>>> OsMemNew...<%s>", szFolder);
        MonitorStop();
        return OS_STS_FAILURE;
    }
    OsFileMonitorItem *posfilemonitoritemLast = nullptr;
    if (OsFileFindFirst(m_szName, posfileinfo) == OS_STS_SUCCESS)
    {
        do
        {
            if (posfileinfo->eosfiletype != OS_FILETYPE_FILE || !MatchesPattern(posfileinfo->szNameLower))
            {
                continue;
            }
            OsFileMonitorItem *positem = (OsFileMonitorItem *)OSMEMALLOC(sizeof(OsFileMonitorItem), "OsFileMonitorItem");
            if (!positem)
            {
                OSLOG(1, "monitor>>> OsMemAlloc failed...<%s>", posfileinfo->szFullPath);
                OsFileFindClose(posfileinfo);
                OSMEMFREE(posfileinfo);
                MonitorStop();
                return OS_STS_FAILURE;
            }
            positem->i32State = OS_FILEMONITOR_UNCHANGED;
            SStrCpy(positem->szPath, sizeof(positem->szPath), posfileinfo->szFullPath);
            // A file that cannot be read now stays out of the baseline, so it is reported as added
            // once a later look can read it. The continue jumps to the loop's condition, so the
            // search still moves on.
            if (!ReadChecksum(positem->szPath, &positem->u16Checksum))
            {
                OSMEMFREE(positem);
                continue;
            }
            if (posfilemonitoritemLast)
            {
                posfilemonitoritemLast->posfilemonitoritemNext = positem;
            }
            else
            {
                m_posfilemonitoritem = positem;
            }
            posfilemonitoritemLast = positem;
        } while (OsFileFindNext(posfileinfo) == OS_STS_SUCCESS);
        OsFileFindClose(posfileinfo);
    }
    OSMEMFREE(posfileinfo);
    return Launch(szThreadName, a_pfnCallback, a_pvContext);
}

// One matching pattern is enough. The name must be passed in lower case, as the file search
// supplies it, since the patterns are compared with that form.
bool COsFileMonitor::MatchesPattern(const char *a_szNameLower)
{
    for (uint32_t u32 = 0; u32 < 32 && m_aszPatterns[u32]; u32++)
    {
        if (StrWildcardMatch(m_aszPatterns[u32], a_szNameLower) == 0)
        {
            return true;
        }
    }
    return false;
}

// The content is read through a read-only descriptor: the file object opens
// every handle for writing too (for its byte locks), and the close of such a
// handle is a write to the watch, so each look would wake the next one, and a
// look could then fall between another writer's truncation and its write.
bool COsFileMonitor::ReadChecksum(const char *a_szPath, uint16_t *a_pu16Checksum)
{
    // The checksum call takes a signed 32-bit length, so the size is capped: of a larger file only
    // the first 2147483647 bytes count. The output is set only on success.
    std::string strContent;
    if (!OsFileReadWholeReadOnly(a_szPath, &strContent))
    {
        return false;
    }
    *a_pu16Checksum = OsMemChecksum(strContent.data(), (int32_t)(strContent.size() > INT32_MAX ? INT32_MAX : strContent.size()));
    return true;
}

// Tells the client that the watched object can no longer be read or watched. The status is stored
// before the call so that the client finds it through MonitorGetInfo. This call comes on the
// monitor thread, while change calls come on the events thread, and its answer is ignored.
void COsFileMonitor::ReportFailure()
{
    m_eossts.store(OS_STS_FILE_NOTFOUND);
    if (m_pfnCallback)
    {
        m_pfnCallback(m_posfileOwner);
    }
}

// Body of the monitor thread. It starts the events thread, then turns inotify records into a count
// for it and never waits for a change callback, so a slow client does not keep the inotify queue
// from being emptied. Each way out sets m_blMonitorEnded, on which MonitorStop waits.
void COsFileMonitor::Monitor(COsThread *a_posthread)
{
    OSLOG(4, "file>>> COsFileImpl::Monitor: %llu %s", (unsigned long long)OsGetCurrentThreadId(), m_szName);
    m_blMonitorEnded.store(false);
    COsThread *posthreadEvents = OsMemNew(COsThread);
    if (!posthreadEvents)
    {
        OSLOG(1, "OsMemNew failed...");
        m_blMonitorEnded.store(true);
        return;
    }
    m_blEventsStarted.store(false);
    m_posthreadEvents.store(posthreadEvents);
    if (posthreadEvents->Start("COsFileImpl::Monitor(events)", OsFileMonitorEventsThread, this) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Start failed...");
        m_posthreadEvents.store(nullptr);
        OsMemDelete(posthreadEvents);
        m_blMonitorEnded.store(true);
        return;
    }
    // Holds back the first signal until the events thread is running. The stop flag is tested too,
    // because the events thread may never get that far when a stop comes during the start.
    while (!m_blEventsStarted.load() && !m_blStop.load())
    {
        sched_yield();
    }
    m_eossts.store(OS_STS_SUCCESS);

    OSLOG(4, "monitor>>> begin...<%s>", m_szName);
    const char *szFileName = m_blFolder ? nullptr : LastPart(m_szName);
    // The records are read through a struct pointer, hence the alignment. The largest record is
    // 272 bytes, a 16-byte header and a name field of 256, so at least 60 records fit in one read.
    alignas(struct inotify_event) char acBuffer[16384];
    for (;;)
    {
        if (m_blStop.load() || a_posthread->GetState() != OS_THREADSTATE_RUN)
        {
            OSLOG(4, "monitor>>> end...<%s>", m_szName);
            break;
        }
        struct pollfd apfd[2] = {{m_fdStop, POLLIN, 0}, {m_fdNotify, POLLIN, 0}};
        // The one-second limit lets the thread notice a change of its own state even when neither
        // descriptor wakes it. After an interrupting signal, revents still holds the zeros set
        // above, so the loop simply goes round again.
        int i = poll(apfd, 2, 1000);
        if (i < 0 && errno != EINTR)
        {
            OSLOG(1, "monitor>>> FindNextChangeNotification failed...<%s>", m_szName);
            ReportFailure();
            break;
        }
        if (m_blStop.load() || (apfd[0].revents & POLLIN) || a_posthread->GetState() != OS_THREADSTATE_RUN)
        {
            OSLOG(4, "monitor>>> end...<%s>", m_szName);
            break;
        }
        if (!(apfd[1].revents & POLLIN))
        {
            continue;
        }
        ssize_t iRead = read(m_fdNotify, acBuffer, sizeof(acBuffer));
        if (iRead <= 0)
        {
            continue;
        }
        uint32_t u32Events = 0;
        bool blGone = false;
        bool blFileTouched = false;
        for (char *pc = acBuffer; pc < acBuffer + iRead;)
        {
            const struct inotify_event *pevent = (const struct inotify_event *)pc;
            // The length of the name field includes its padding. A name such as "a.txt" takes 16
            // bytes, so the step is 32; stepping by the visible name length would land inside the
            // record.
            pc += sizeof(struct inotify_event) + pevent->len;
            // The watched folder itself was deleted or moved, or the watch was dropped. It is only
            // noted here, so that changes in the same buffer are still queued before the failure
            // is reported.
            if (pevent->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
            {
                blGone = true;
                continue;
            }
            // For a file, the records of its neighbours in the same folder are skipped, as are
            // those without a name, which concern the folder itself. For a folder szFileName is
            // null and every other record counts.
            if (szFileName && !(pevent->len && strcmp(pevent->name, szFileName) == 0))
            {
                continue;
            }
            blFileTouched = true;
            u32Events++;
        }
        if (!m_blFolder)
        {
            // One wake-up is one look at the file's time, as a change
            // notification is for the watched folder.
            u32Events = 0;
            if (blFileTouched)
            {
                // Several records in one read lead to one comparison, and an unchanged value
                // queues nothing. Only this thread touches m_u64LastWrite once it runs, so the
                // field needs no lock.
                uint64_t u64Time = 0;
                if (!ReadLastWrite(&u64Time))
                {
                    OSLOG(1, "monitor>>> GetFileTime failed...<%s>", m_szName);
                    ReportFailure();
                }
                else if (u64Time != m_u64LastWrite)
                {
                    m_u64LastWrite = u64Time;
                    u32Events = 1;
                }
            }
        }
        // The count is raised before the signal, so that the woken thread finds it. After a
        // failure report in the same pass the count is zero, which matters because a MonitorStop
        // from that callback deletes the events thread object.
        if (u32Events)
        {
            OsSyncSpinLock(&m_u64QueueLock);
            m_u32Queued += u32Events;
            OsSyncSpinUnlock(&m_u64QueueLock);
            posthreadEvents->Signal(1);
        }
        if (blGone)
        {
            OSLOG(1, "monitor>>> FindNextChangeNotification failed...<%s>", m_szName);
            ReportFailure();
            break;
        }
    }
    // Must stay the last step, since MonitorStop takes this flag as the sign that the loop is
    // over.
    m_blMonitorEnded.store(true);
}

// Body of the events thread. The queue count, not the wake-up, decides whether there is work: the
// inner loop goes on until the count is zero, so a signal that stands for several changes loses
// none of them. A retry skips the wait, because no new signal need come for it.
void COsFileMonitor::MonitorEvents(COsThread *a_posthread)
{
    m_blEventsStarted.store(true);
    bool blRetry = false;
    while (a_posthread->GetState() == OS_THREADSTATE_RUN && !m_blStop.load())
    {
        if (!blRetry)
        {
            a_posthread->Wait(-1, __FILE__, __LINE__);
        }
        for (;;)
        {
            if (a_posthread->GetState() != OS_THREADSTATE_RUN || m_blStop.load())
            {
                return;
            }
            bool blToken = false;
            OsSyncSpinLock(&m_u64QueueLock);
            if (m_u32Queued)
            {
                m_u32Queued--;
                blToken = true;
            }
            OsSyncSpinUnlock(&m_u64QueueLock);
            // A pending retry goes on even with an empty queue. If a change has been queued
            // meanwhile, the same call serves both.
            if (!blToken && !blRetry)
            {
                break;
            }
            // With three writes queued, a file gets one call. A folder keeps its count and looks
            // three times, but the second and third look usually find nothing new and end without
            // a call.
            if (!m_blFolder)
            {
                // One call reads the file as it is then: the writes queued
                // before it are all in what it reads.
                OsSyncSpinLock(&m_u64QueueLock);
                m_u32Queued = 0;
                OsSyncSpinUnlock(&m_u64QueueLock);
            }
            // Let the change settle; a stop request ends the wait and the thread.
            const int64_t i64End = (int64_t)MonotonicMs() + kSettleMs;
            // A signal for a new change can end the wait early, so the rest is computed again:
            // with an end at 1100, a wake-up at 1030 leads to another wait of 70 ms.
            for (int64_t i64Now = (int64_t)MonotonicMs(); i64Now < i64End; i64Now = (int64_t)MonotonicMs())
            {
                a_posthread->Wait((int32_t)(i64End - i64Now), __FILE__, __LINE__);
                if (a_posthread->GetState() != OS_THREADSTATE_RUN || m_blStop.load())
                {
                    return;
                }
            }
            const bool blChanged = MonitorCheckFolder(nullptr);
            // A busy client has not handled the change yet, while the snapshot has already taken
            // it in. The retry therefore calls even if this look finds no difference.
            if (!blChanged && !blRetry)
            {
                continue;
            }
            EOSSTS eossts = OS_STS_SUCCESS;
            if (m_pfnCallback)
            {
                eossts = m_pfnCallback(m_posfileOwner);
            }
            // Removed items are kept until the client has been called and are dropped only now, so
            // that the next look starts without them.
            MonitorReleaseChanges(nullptr);
            if (eossts == OS_STS_CANCEL)
            {
                // The monitor thread ends by its flag; the objects stay for MonitorStop.
                m_blStop.store(true);
                uint64_t u64One = 1;
                if (write(m_fdStop, &u64One, sizeof(u64One)) < 0)
                {
                    OSLOG(1, "monitor>>> SetEvent failed...<%s>", m_szName);
                }
                return;
            }
            blRetry = (eossts == OS_STS_BUSY);
            if (blRetry)
            {
                break;
            }
        }
    }
}

// Compares the folder with the snapshot and brings the snapshot up to date, so the same change is
// found only once. With a non-null argument it also fills a copy of the list, which the caller
// owns and gives back through MonitorReleaseChanges. That pointer must hold null or an earlier
// copy, because the old list is freed first.
bool COsFileMonitor::MonitorCheckFolder(OsFileMonitorItem **a_pposfilemonitoritemCopy)
{
    // For a file the comparison was already made by the monitor thread before it queued the event.
    if (!m_blFolder)
    {
        return true;
    }
    bool blChanged = false;
    OsSyncSpinLock(&m_u64SnapshotLock);
    // Marks are cleared first and set again for each file found; an item still unmarked after the
    // search has no file any more.
    for (OsFileMonitorItem *p = m_posfilemonitoritem; p; p = p->posfilemonitoritemNext)
    {
        p->u8Seen = 0;
    }
    OsFileInfo *posfileinfo = (OsFileInfo *)OSMEMALLOC(sizeof(OsFileInfo), "OsFileInfo");
    if (posfileinfo && OsFileFindFirst(m_szName, posfileinfo) == OS_STS_SUCCESS)
    {
        do
        {
            if (strcmp(posfileinfo->szName, ".") == 0 || strcmp(posfileinfo->szName, "..") == 0 || posfileinfo->eosfiletype != OS_FILETYPE_FILE ||
                !MatchesPattern(posfileinfo->szNameLower))
            {
                continue;
            }
            OsFileMonitorItem *positem = m_posfilemonitoritem;
            OsFileMonitorItem *positemLast = nullptr;
            for (; positem; positemLast = positem, positem = positem->posfilemonitoritemNext)
            {
                if (strcmp(positem->szPath, posfileinfo->szFullPath) == 0)
                {
                    break;
                }
            }
            if (positem)
            {
                // Marked before the content is read, so that a file which exists but cannot be
                // read at this moment keeps its old state and checksum and is not taken for
                // removed.
                positem->u8Seen = 1;
                uint16_t u16Checksum = 0;
                if (!ReadChecksum(positem->szPath, &u16Checksum))
                {
                    continue;
                }
                // A file that comes back before its removed item was dropped counts as added, even
                // with the same content. Otherwise only the checksum decides, so a rewrite with
                // equal bytes leaves it unchanged, and an item added in the last look turns
                // unchanged in this one.
                if (positem->i32State == OS_FILEMONITOR_REMOVED || u16Checksum != positem->u16Checksum)
                {
                    positem->i32State = (positem->i32State == OS_FILEMONITOR_REMOVED) ? OS_FILEMONITOR_ADDED : OS_FILEMONITOR_MODIFIED;
                    positem->u16Checksum = u16Checksum;
                    blChanged = true;
                }
                else
                {
                    positem->i32State = OS_FILEMONITOR_UNCHANGED;
                }
                continue;
            }
            positem = (OsFileMonitorItem *)OSMEMALLOC(sizeof(OsFileMonitorItem), "OsFileMonitorItem");
            if (!positem)
            {
                OSLOG(1, "monitor>>> OsMemAlloc failed...");
                OsFileFindClose(posfileinfo);
                OSMEMFREE(posfileinfo);
                OsSyncSpinUnlock(&m_u64SnapshotLock);
                // Without memory the look is incomplete, so a change is reported rather than
                // possibly missed.
                return true;
            }
            positem->i32State = OS_FILEMONITOR_ADDED;
            positem->u8Seen = 1;
            SStrCpy(positem->szPath, sizeof(positem->szPath), posfileinfo->szFullPath);
            if (!ReadChecksum(positem->szPath, &positem->u16Checksum))
            {
                if (!positem->szPath[0])
                {
                    OSLOG(1, "empty filename...");
                }
                OSMEMFREE(positem);
                continue;
            }
            if (positemLast)
            {
                positemLast->posfilemonitoritemNext = positem;
            }
            else
            {
                m_posfilemonitoritem = positem;
            }
            blChanged = true;
        } while (OsFileFindNext(posfileinfo) == OS_STS_SUCCESS);
        OsFileFindClose(posfileinfo);
    }
    if (posfileinfo)
    {
        OSMEMFREE(posfileinfo);
    }
    for (OsFileMonitorItem *p = m_posfilemonitoritem; p; p = p->posfilemonitoritemNext)
    {
        if (!p->u8Seen && p->i32State != OS_FILEMONITOR_REMOVED)
        {
            p->i32State = OS_FILEMONITOR_REMOVED;
            p->u8Seen = 1;
            blChanged = true;
        }
    }
    if (a_pposfilemonitoritemCopy)
    {
        FreeItems(a_pposfilemonitoritemCopy);
        // Removed items leave the snapshot before it is copied, so the copy holds only files that
        // are still there; the return value still tells of the removal.
        OsFileMonitorItem **pp = &m_posfilemonitoritem;
        while (*pp)
        {
            OsFileMonitorItem *p = *pp;
            if (p->i32State == OS_FILEMONITOR_REMOVED)
            {
                *pp = p->posfilemonitoritemNext;
                OSMEMFREE(p);
            }
            else
            {
                pp = &p->posfilemonitoritemNext;
            }
        }
        // ppositemNext points at the link to fill next, first the caller's head and then the tail
        // of the copy, which keeps the order and needs no special case for the first item. If
        // memory runs out, the copy ends early but stays a valid list.
        OsFileMonitorItem **ppositemNext = a_pposfilemonitoritemCopy;
        for (OsFileMonitorItem *p = m_posfilemonitoritem; p; p = p->posfilemonitoritemNext)
        {
            OsFileMonitorItem *positem = (OsFileMonitorItem *)OSMEMALLOC(sizeof(OsFileMonitorItem), "OsFileMonitorItem");
            if (!positem)
            {
                OSLOG(64, "OsMemNew filed...");
                break;
            }
            memcpy(positem, p, sizeof(*positem));
            positem->posfilemonitoritemNext = nullptr;
            *ppositemNext = positem;
            ppositemNext = &positem->posfilemonitoritemNext;
        }
    }
    OsSyncSpinUnlock(&m_u64SnapshotLock);
    return blChanged;
}

// Frees a whole list and empties its head, so a second call does nothing. It takes no lock; for
// the shared snapshot the caller must hold m_u64SnapshotLock.
void COsFileMonitor::FreeItems(OsFileMonitorItem **a_pposfilemonitoritem)
{
    OsFileMonitorItem *p = *a_pposfilemonitoritem;
    while (p)
    {
        OsFileMonitorItem *pNext = p->posfilemonitoritemNext;
        OSMEMFREE(p);
        p = pNext;
    }
    *a_pposfilemonitoritem = nullptr;
}

// Frees the caller's copy, if one is given, and drops removed items from the snapshot. The copy
// belongs to the caller alone and is freed outside the lock.
void COsFileMonitor::MonitorReleaseChanges(OsFileMonitorItem **a_pposfilemonitoritemCopy)
{
    if (a_pposfilemonitoritemCopy)
    {
        FreeItems(a_pposfilemonitoritemCopy);
    }
    OsSyncSpinLock(&m_u64SnapshotLock);
    // pp is the link that leads to the current item. In A, B, C with B removed, A's link is set to
    // C and pp stays where it is, so that C is examined next.
    OsFileMonitorItem **pp = &m_posfilemonitoritem;
    while (*pp)
    {
        OsFileMonitorItem *p = *pp;
        if (p->i32State == OS_FILEMONITOR_REMOVED)
        {
            *pp = p->posfilemonitoritemNext;
            OSMEMFREE(p);
        }
        else
        {
            pp = &p->posfilemonitoritemNext;
        }
    }
    OsSyncSpinUnlock(&m_u64SnapshotLock);
}

// Ends the monitor thread first and the events thread second, because the first one signals the
// second through its object. It can be called repeatedly, before any start, and from a callback,
// where the calling thread must not wait for itself or delete its own object.
void COsFileMonitor::MonitorStop()
{
    if (m_szName[0])
    {
        OSLOG(4, "file>>> COsFileImpl::MonitorStop: <%s>", m_szName);
    }
    const uint64_t u64Self = OsGetCurrentThreadId();
    if (m_fdStop >= 0)
    {
        m_blStop.store(true);
        uint64_t u64One = 1;
        if (write(m_fdStop, &u64One, sizeof(u64One)) < 0)
        {
            OSLOG(1, "monitor>>> SetEvent failed...<%s>", m_szName);
        }
        sched_yield();
        // On the monitor thread itself the wait could never succeed, as its loop ends only after
        // the callback returns.
        const bool blOnMonitor = m_posthreadMonitor && m_posthreadMonitor->GetThreadId() == u64Self;
        const int64_t i64End = (int64_t)MonotonicMs() + kMonitorEndWaitMs;
        while (!blOnMonitor && !m_blMonitorEnded.load())
        {
            if ((int64_t)MonotonicMs() >= i64End)
            {
                OSLOG(1, "file>>> timeout waiting for monitor thread to exit...");
                break;
            }
            OsSleep(10, __FILE__, __LINE__);
        }
    }
    bool blKeepMonitor = false;
    if (m_posthreadMonitor)
    {
        if (m_posthreadMonitor->GetThreadId() == u64Self)
        {
            OSLOG(1, "MonitorStop, same thread, monitor...");
            blKeepMonitor = true;
        }
        else
        {
            m_posthreadMonitor->Stop(0, OS_THREAD_STOPLIMIT_FAILURE);
            OsMemDelete(m_posthreadMonitor);
            m_posthreadMonitor = nullptr;
        }
    }
    // Loaded only after the monitor thread has been dealt with, since that thread creates this
    // object and stores the pointer.
    COsThread *posthreadEvents = m_posthreadEvents.load();
    if (posthreadEvents)
    {
        if (posthreadEvents->GetThreadId() == u64Self)
        {
            OSLOG(1, "MonitorStop, same thread, events...");
        }
        else
        {
            posthreadEvents->Stop(0, kEventsStopMs);
            m_posthreadEvents.store(nullptr);
            OsMemDelete(posthreadEvents);
        }
    }
    // The calling thread still has to return through code that uses the descriptors and the name.
    // They are released by a later MonitorStop from another thread, for which the kept pointers
    // serve as the reminder.
    if (blKeepMonitor || m_posthreadEvents.load())
    {
        // Called from a callback of this monitor: what the threads use stays.
        return;
    }
    ReleaseResources();
}

// Runs only when neither thread object is left. The -1 in the descriptors and the empty name mark
// the monitor as idle, so a second stop closes nothing twice. The callback, its context and the
// last status remain readable.
void COsFileMonitor::ReleaseResources()
{
    OsSyncSpinLock(&m_u64SnapshotLock);
    FreeItems(&m_posfilemonitoritem);
    OsSyncSpinUnlock(&m_u64SnapshotLock);
    if (m_fdStop >= 0)
    {
        close(m_fdStop);
        m_fdStop = -1;
    }
    if (m_fdNotify >= 0)
    {
        close(m_fdNotify);
        m_fdNotify = -1;
    }
    OsSyncSpinLock(&m_u64QueueLock);
    m_u32Queued = 0;
    OsSyncSpinUnlock(&m_u64QueueLock);
    m_szName[0] = 0;
    m_blFolder = false;
    m_blMonitorEnded.store(true);
}

EOSSTS COsFileMonitor::MonitorGetInfo(bool *a_pblInitialCall, char *a_szName, uint64_t a_u64NameSize, EOSSTS *a_peossts,
                                      OsFileMonitorCallback *a_ppfnCallback, void **a_ppvContext)
{
    if (a_pblInitialCall)
    {
        *a_pblInitialCall = m_blInitialCall.load();
    }
    if (a_szName && a_u64NameSize)
    {
        SStrCpy(a_szName, a_u64NameSize, m_szName);
    }
    if (a_peossts)
    {
        *a_peossts = m_eossts.load();
    }
    if (a_ppfnCallback)
    {
        *a_ppfnCallback = m_pfnCallback;
    }
    if (a_ppvContext)
    {
        *a_ppvContext = m_pvContext;
    }
    return OS_STS_SUCCESS;
}
