// Ring sockets: kind 3 reads one shared-memory ring, kind 4 writes one, kind 5
// reads one and writes another. Each ring has three named events beside it:
// OkToRead (the writer has put a message), OkToWrite (the reader has finished
// one) and Cancel. Waits sleep on those events; the only timed retry is the
// short pause while the other side holds the ring's lock for a header change.
#include "os_cossocketimpl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosringbuffer.h"
#include "os_costhread.h"
#include "os_costime.h"

namespace
{

const int32_t kRingRead = EOSSOCKETTYPE_SHAREDMEMORY_READ;
const int32_t kRingWrite = EOSSOCKETTYPE_SHAREDMEMORY_WRITE;

bool OsRingPresent(const char *a_sz)
{
    return a_sz && *a_sz && (strcmp(a_sz, "0") != 0);
}

int64_t OsRingNowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The time still left of a wait begun at a_i64Start; -1 stays no limit.
int32_t OsRingTimeLeft(int32_t a_i32TimeoutMs, int64_t a_i64Start)
{
    if (a_i32TimeoutMs < 0)
    {
        return -1;
    }
    const int64_t i64Left = (int64_t)a_i32TimeoutMs - (OsRingNowMs() - a_i64Start);
    return (i64Left > 0) ? (int32_t)i64Left : 0;
}

// The ring's file name without its folder and extension: the stem of its events and group.
std::string OsRingStem(const char *a_szName)
{
    const char *szFile = strrchr(a_szName, '/');
    std::string str = szFile ? szFile + 1 : a_szName;
    const size_t nDot = str.rfind('.');
    if (nDot != std::string::npos)
    {
        str.erase(nDot);
    }
    return str;
}

// A process id from the shared user area is watched only when the process is this user's.
bool OsRingPeerIsOurs(uint64_t a_u64ProcessId)
{
    if ((a_u64ProcessId == 0) || (a_u64ProcessId > (uint64_t)INT32_MAX))
    {
        return false;
    }
    char szProc[64];
    SStrPrintf(szProc, sizeof(szProc), "/proc/%llu", (unsigned long long)a_u64ProcessId);
    struct stat statProc;
    return (stat(szProc, &statProc) == 0) && (statProc.st_uid == geteuid());
}

// The configured log folder's "socket" (or "messagequeue") folder, made on disk; false without one.
bool OsRingLogFolder(const char *a_szWord, char *a_szFolder, uint64_t a_u64Size)
{
    const char *szLog = g_poscfg ? g_poscfg->Get(1, 16) : nullptr;
    if (!szLog || !*szLog || (SStrPrintf(a_szFolder, a_u64Size, "%s/%s", szLog, a_szWord) < 0))
    {
        OSLOG(64, "no LogDirectory for the ring names...");
        return false;
    }
    OsFileCreateDirectory(a_szFolder);
    return true;
}

// <folder>/<r|w><17-digit UTC stamp><name>_pid<pid><extension>
void OsRingGenerated(char *a_szOut, const char *a_szFolder, char a_chRole, const char *a_szName, const char *a_szExtension)
{
    OsTimeRecord ostimerecord = {};
    OsTimeGetUtc(&ostimerecord);
    char szStamp[32] = "";
    OsTimeGetString(&ostimerecord, szStamp, sizeof(szStamp));
    char szFile[512];
    SStrPrintf(szFile, sizeof(szFile), "%s%s_pid%llu%s", szStamp, a_szName ? a_szName : "", (unsigned long long)OsGetCurrentProcessId(), a_szExtension);
    SStrPrintf(a_szOut, 512, "%s/%c%s", a_szFolder, a_chRole, szFile);
}

} // namespace

// The other side holds a ring's lock for one header change (and the copy of
// one message): a few yields of the processor usually outlast it, so the
// pause of m_lRetryPause ms, counted against the retries, comes after them.
struct OsRingBudget
{
    int32_t i32Retries;
    int32_t i32Yields;
    // The wait ended because the watched peer did.
    bool blPeerEnded;
};

namespace
{

const int32_t kRingYields = 64;

// False when the retries are used up.
bool OsRingPause(OsRingBudget *a_posringbudget, int32_t a_i32PauseMs)
{
    if (a_posringbudget->i32Yields < kRingYields)
    {
        a_posringbudget->i32Yields++;
        sched_yield();
        return true;
    }
    if (a_posringbudget->i32Retries-- <= 0)
    {
        return false;
    }
    OsSleep(a_i32PauseMs, __FILE__, __LINE__);
    return true;
}

// Retries a ring step while the other side holds the lock: 4 is answered only
// when the retries are used up.
template <typename Step>
EOSSTS OsRingRetry(int32_t a_i32Retries, int32_t a_i32PauseMs, Step a_step)
{
    OsRingBudget osringbudget = {a_i32Retries, 0, false};
    EOSSTS eossts = a_step();
    while ((eossts == OS_STS_BUSY) && OsRingPause(&osringbudget, a_i32PauseMs))
    {
        eossts = a_step();
    }
    return eossts;
}

void OsRingFreeSync(COsSync **a_ppossync)
{
    COsSync *possync = *a_ppossync;
    if (!possync)
    {
        return;
    }
    __atomic_store_n(a_ppossync, nullptr, __ATOMIC_RELEASE);
    possync->EventClose();
    OSLOG(4, "mem>>> addr:%p delete-object", (void *)possync);
    OsMemDelete(possync);
}

} // namespace

void COsSocketImpl::MakeRingNames(const char *a_szAddress, const char *a_szPort, int32_t a_i32Kind, const char *a_szName, bool a_blCreate)
{
    const bool blQueue = a_i32Kind >= EOSSOCKETTYPE_MESSAGEQUEUE_READ;
    const char *szWord = blQueue ? "messagequeue" : "socket";
    const char *szExtension = blQueue ? ".messagequeue" : ".socket";
    const int32_t i32Read = blQueue ? EOSSOCKETTYPE_MESSAGEQUEUE_READ : kRingRead;
    const int32_t i32Write = i32Read + 1;
    char(*aszName)[512] = m_pstate->m_aszName;
    aszName[i32Read][0] = 0;
    aszName[i32Write][0] = 0;
    char szFolder[512];
    if (a_i32Kind == i32Read + 2)
    {
        if (OsRingPresent(a_szAddress))
        {
            const char *szSemicolon = a_szPort ? strchr(a_szPort, ';') : nullptr;
            if (!szSemicolon)
            {
                OSLOG(64, "badly constructed name...<%s>", a_szPort ? a_szPort : "(null)");
                return;
            }
            // The creator reads the first ring and writes the second; its peer the other way round.
            const std::string strFirst(a_szPort, (size_t)(szSemicolon - a_szPort));
            const std::string strSecond(szSemicolon + 1);
            SStrCpy(aszName[i32Read], 512, (a_blCreate ? strFirst : strSecond).c_str());
            SStrCpy(aszName[i32Write], 512, (a_blCreate ? strSecond : strFirst).c_str());
            return;
        }
        if (OsRingLogFolder(szWord, szFolder, sizeof(szFolder)))
        {
            OsRingGenerated(aszName[i32Read], szFolder, 'r', a_szName, szExtension);
            OsRingGenerated(aszName[i32Write], szFolder, 'w', a_szName, szExtension);
        }
        return;
    }
    if ((a_i32Kind != i32Read) && (a_i32Kind != i32Write))
    {
        return;
    }
    char *szOut = aszName[a_i32Kind];
    // An absolute port text is the ring's full name, as a creator's generated
    // name reports it; a relative one is a name in the address's folder.
    if (OsRingPresent(a_szPort) && (a_szPort[0] == '/'))
    {
        SStrCpy(szOut, 512, a_szPort);
        return;
    }
    if (OsRingPresent(a_szAddress))
    {
        SStrCpy(szFolder, sizeof(szFolder), a_szAddress);
        OsFileCreateDirectory(szFolder);
    }
    else if (!OsRingLogFolder(szWord, szFolder, sizeof(szFolder)))
    {
        return;
    }
    if (OsRingPresent(a_szPort))
    {
        std::string strPort = a_szPort;
        if ((strPort.size() >= 2) && (strPort[1] == ':'))
        {
            strPort.erase(0, 2);
        }
        for (char &ch : strPort)
        {
            ch = (ch == '\\') ? '/' : ch;
        }
        SStrPrintf(szOut, 512, "%s/%s", szFolder, strPort.c_str() + ((strPort[0] == '/') ? 1 : 0));
        return;
    }
    OsRingGenerated(szOut, szFolder, (a_i32Kind == i32Read) ? 'r' : 'w', a_szName, szExtension);
}

EOSSTS COsSocketImpl::OpenRings(int32_t a_i32Kind, bool a_blCreate)
{
    if ((a_i32Kind != kRingRead) && (a_i32Kind != kRingWrite))
    {
        OSLOG(64, "This only create either readonly or writeonly shared memory socket type");
        return OS_STS_FAILURE;
    }
    OsSocketState *pstate = m_pstate;
    const char *szName = pstate->m_aszName[a_i32Kind];
    const bool blWriter = a_i32Kind == kRingWrite;
    COsRingBuffer *posringbuffer = OsMemNew(COsRingBuffer);
    if (!posringbuffer)
    {
        OSLOG(64, "OsMemNew failed...");
        return OS_STS_FAILURE;
    }
    pstate->m_apRing[a_i32Kind] = posringbuffer;
    EOSSTS eossts = a_blCreate ? posringbuffer->Create(szName, blWriter, pstate->m_lRingSize)
                               : OsRingRetry(pstate->m_lRetries, pstate->m_lRetryPause, [&] { return posringbuffer->Connect(szName, blWriter); });
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "RingBuffer.Create failed...<%d>", (int)eossts);
        return OS_STS_FAILURE;
    }
    if (a_blCreate)
    {
        pstate->m_bRingCreator |= (uint8_t)(1u << (a_i32Kind - kRingRead));
    }

    uint64_t au64Ids[2] = {OsGetCurrentProcessId(), 0};
    int32_t i32Count = 0;
    if (!a_blCreate)
    {
        eossts = OsRingRetry(pstate->m_lRetries, pstate->m_lRetryPause, [&] { return posringbuffer->UserAreaRead(au64Ids, sizeof(au64Ids), &i32Count); });
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "RingBuffer.UserAreaRead failed...<%d>", (int)eossts);
            return OS_STS_FAILURE;
        }
        au64Ids[1] = OsGetCurrentProcessId();
    }
    eossts = OsRingRetry(pstate->m_lRetries, pstate->m_lRetryPause, [&] { return posringbuffer->UserAreaWrite(au64Ids, sizeof(au64Ids), &i32Count); });
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "RingBuffer.UserAreaWrite failed...<%d>", (int)eossts);
        return OS_STS_FAILURE;
    }

    // The creator's own waits (OkToRead on a ring it reads, OkToWrite on one it
    // writes) share a group with Cancel, so that a cancel ends them.
    const std::string strStem = OsRingStem(szName);
    COsSync **appossync[3] = {&pstate->m_apEventOkToRead[a_i32Kind], &pstate->m_apEventOkToWrite[a_i32Kind], &pstate->m_apEventCancel[a_i32Kind]};
    const char *aszSuffix[3] = {"EventOkToRead", "EventOkToWrite", "EventCancel"};
    const bool ablGroup[3] = {!blWriter, blWriter, true};
    for (int i = 0; i < 3; i++)
    {
        COsSync *possync = OsMemNew(COsSync);
        if (!possync)
        {
            OSLOG(64, "OsMemNew failed to create ossync...");
            return OS_STS_FAILURE;
        }
        __atomic_store_n(appossync[i], possync, __ATOMIC_RELEASE);
        const std::string strEvent = strStem + aszSuffix[i];
        eossts = a_blCreate ? possync->EventCreate(strEvent.c_str(), ablGroup[i] ? strStem.c_str() : nullptr) : possync->EventOpen(strEvent.c_str());
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, (a_blCreate || (i < 2)) ? "OsSync.EventCreate failed...<%d>" : "OsSync.EventOpen failed...<%d>", (int)eossts);
            return OS_STS_FAILURE;
        }
    }
    if (!a_blCreate)
    {
        // Wakes the creator's accept.
        COsSync *possync = blWriter ? pstate->m_apEventOkToRead[a_i32Kind] : pstate->m_apEventOkToWrite[a_i32Kind];
        eossts = possync->EventSet();
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "OsSync.EventSet failed...<%d>", (int)eossts);
            return OS_STS_FAILURE;
        }
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::ConnectRings(const char *a_szAddress, const char *a_szPort, const char *a_szName, uint64_t a_u64PeerProcessId, int32_t a_i32Kind,
                                   bool a_blCreate)
{
    RingClose();
    m_pstate->m_bRingCreator = 0;
    __atomic_store_n(&m_pstate->m_u32RingCancel, 0, __ATOMIC_RELEASE);
    MakeRingNames(a_szAddress, a_szPort, a_i32Kind, a_szName, a_blCreate);
    EOSSTS eossts;
    if (a_i32Kind == EOSSOCKETTYPE_SHAREDMEMORY)
    {
        eossts = OpenRings(kRingRead, a_blCreate);
        if (eossts == OS_STS_SUCCESS)
        {
            eossts = OpenRings(kRingWrite, a_blCreate);
        }
        if ((eossts == OS_STS_SUCCESS) && !a_blCreate && a_u64PeerProcessId)
        {
            eossts = OsRingPeerIsOurs(a_u64PeerProcessId) ? m_pstate->m_apEventOkToRead[kRingRead]->EventIncludeProcessId(a_u64PeerProcessId) : OS_STS_FAILURE;
            if (eossts != OS_STS_SUCCESS)
            {
                OSLOG(1, "OsSync.EventIncludeProcessId failed...%llu", (unsigned long long)a_u64PeerProcessId);
            }
        }
    }
    else
    {
        eossts = OpenRings(a_i32Kind, a_blCreate);
    }
    if (eossts != OS_STS_SUCCESS)
    {
        Disconnect(0);
    }
    return eossts;
}

void COsSocketImpl::RingCancel()
{
    const int32_t i32Kind = m_pstate->m_eSocketType;
    __atomic_store_n(&m_pstate->m_u32RingCancel, 1, __ATOMIC_RELEASE);
    for (int32_t i32Ring = kRingRead; i32Ring <= kRingWrite; i32Ring++)
    {
        if ((i32Kind != EOSSOCKETTYPE_SHAREDMEMORY) && (i32Kind != i32Ring))
        {
            continue;
        }
        COsSync *possyncCancel = __atomic_load_n(&m_pstate->m_apEventCancel[i32Ring], __ATOMIC_ACQUIRE);
        if (possyncCancel)
        {
            possyncCancel->EventSet();
        }
        // The event this side waits on wakes too: a wait outside the cancel's
        // group (the connecting side's) then sees the cancel at once.
        COsSync *possyncOwn = __atomic_load_n((i32Ring == kRingRead) ? &m_pstate->m_apEventOkToRead[i32Ring] : &m_pstate->m_apEventOkToWrite[i32Ring], __ATOMIC_ACQUIRE);
        if (possyncOwn)
        {
            possyncOwn->EventSet();
        }
    }
}

void COsSocketImpl::RingClose()
{
    OsSocketState *pstate = m_pstate;
    for (int32_t i32Ring = kRingRead; i32Ring <= kRingWrite; i32Ring++)
    {
        COsRingBuffer *posringbuffer = pstate->m_apRing[i32Ring];
        if (posringbuffer)
        {
            // A peer that has the block keeps it; nobody new may attach to a
            // ring whose creator has gone, as with a named block of the system.
            if (pstate->m_bRingCreator & (1u << (i32Ring - kRingRead)))
            {
                unlink(pstate->m_aszName[i32Ring]);
            }
            posringbuffer->Close();
            pstate->m_apRing[i32Ring] = nullptr;
            OSLOG(4, "mem>>> addr:%p delete-object", (void *)posringbuffer);
            OsMemDelete(posringbuffer);
        }
    }
    for (COsSync **appossync : {pstate->m_apEventOkToRead, pstate->m_apEventOkToWrite, pstate->m_apEventCancel})
    {
        OsRingFreeSync(&appossync[kRingRead]);
        OsRingFreeSync(&appossync[kRingWrite]);
    }
}

EOSSTS COsSocketImpl::RingWait(COsSync *a_possync, int32_t a_i32Kind, int32_t a_i32TimeoutMs, EOSSTS *a_peosstsRaw)
{
    OsSocketState *pstate = m_pstate;
    *a_peosstsRaw = OS_STS_SUCCESS;
    pstate->m_szEventName[0] = 0;
    EOSSTS eossts = OS_STS_SUCCESS;
    if (!__atomic_load_n(&pstate->m_u32RingCancel, __ATOMIC_ACQUIRE))
    {
        eossts = a_possync->EventWait(a_i32TimeoutMs, pstate->m_szEventName, sizeof(pstate->m_szEventName));
    }
    if (__atomic_exchange_n(&pstate->m_u32RingCancel, 0, __ATOMIC_ACQ_REL))
    {
        // Our own cancel: its shared event is taken so that it does not linger for the peer.
        COsSync *possyncCancel = pstate->m_apEventCancel[a_i32Kind];
        if (possyncCancel)
        {
            possyncCancel->EventWait(0);
            possyncCancel->GetName(pstate->m_szEventName, sizeof(pstate->m_szEventName));
        }
        return OS_STS_CANCEL;
    }
    if (eossts != OS_STS_SUCCESS)
    {
        *a_peosstsRaw = eossts;
        return eossts;
    }
    return strstr(pstate->m_szEventName, "Cancel") ? OS_STS_CANCEL : OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::RingNextStep(EOSSTS a_eosstsStep, COsSync *a_possync, int32_t a_i32Kind, int32_t a_i32TimeLeftMs, OsRingBudget *a_posringbudget)
{
    const bool blRead = a_i32Kind == kRingRead;
    if (a_eosstsStep == OS_STS_BUSY)
    {
        if (OsRingPause(a_posringbudget, m_pstate->m_lRetryPause))
        {
            return OS_STS_RETRY;
        }
        OSLOG(1, blRead ? "Retry %d for the busy RingBuffer.Read()" : "Retry %d for the busy RingBuffer.Write()", 0);
        return OS_STS_FAILURE;
    }
    if (a_eosstsStep != OS_STS_NODATA)
    {
        OSLOG(1, blRead ? "RingBuffer.Read failed..." : "RingBuffer.Write failed...");
        return OS_STS_FAILURE;
    }
    *a_posringbudget = {m_pstate->m_lRetries, 0, false};
    EOSSTS eosstsRaw;
    const EOSSTS eosstsWait = RingWait(a_possync, a_i32Kind, a_i32TimeLeftMs, &eosstsRaw);
    if (eosstsWait == OS_STS_SUCCESS)
    {
        return OS_STS_RETRY;
    }
    if ((eosstsWait == OS_STS_TIMEOUT) || (eosstsWait == OS_STS_CANCEL))
    {
        return eosstsWait;
    }
    // A watched peer that ended answers 1 here (13 only in the accept).
    if (eosstsWait != OS_STS_ENDED)
    {
        OSLOG(1, "Event Failed %d...", (int)eosstsWait);
    }
    a_posringbudget->blPeerEnded = eosstsWait == OS_STS_ENDED;
    return OS_STS_FAILURE;
}

EOSSTS COsSocketImpl::RingAccept(int32_t a_i32Kind, int32_t a_i32TimeoutMs, COsThread *a_posthread)
{
    OsSocketState *pstate = m_pstate;
    OSLOG(4, "Accept(sockettype=%d,timeout=%ld,thread=%p) lretry=%ld timeout=%ld", (int)a_i32Kind, (long)a_i32TimeoutMs, (void *)a_posthread, (long)pstate->m_lRetries,
          (long)pstate->m_lRetryPause);
    if ((a_i32Kind != kRingRead) && (a_i32Kind != kRingWrite))
    {
        OSLOG(64, "This only create either readonly or writeonly shared memory socket type");
        return OS_STS_FAILURE;
    }
    COsSync *possync = (a_i32Kind == kRingRead) ? pstate->m_apEventOkToRead[kRingRead] : pstate->m_apEventOkToWrite[kRingWrite];
    COsRingBuffer *posringbuffer = pstate->m_apRing[a_i32Kind];
    if (!possync || !posringbuffer)
    {
        OSLOG(1, "sock>>> accept: must call SocketCreate() first...");
        return OS_STS_BADARG;
    }
    void *pvChild = a_posthread ? a_posthread->SpawnRunning() : nullptr;
    if (pvChild)
    {
        // The id only names it in the log; the handle stays the thread's.
        possync->EventIncludeProcessId((uint64_t)(intptr_t)pvChild, pvChild);
    }
    EOSSTS eosstsRaw;
    const EOSSTS eossts = RingWait(possync, a_i32Kind, a_i32TimeoutMs, &eosstsRaw);
    if (pvChild)
    {
        possync->EventIncludeProcessId(0);
    }
    if (eossts == OS_STS_CANCEL)
    {
        OSLOG(4, "Accept: EventWait cancelled...");
        return OS_STS_CANCEL;
    }
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(4, "Accept: EventWait failed...%d", (int)eossts);
        return eossts;
    }
    // With no limit the retry count is the budget.
    const int32_t i32Budget = ((a_i32TimeoutMs > pstate->m_lRetries) ? a_i32TimeoutMs : pstate->m_lRetries);
    uint64_t au64Ids[2] = {0, 0};
    int32_t i32Count = 0;
    if (OsRingRetry(i32Budget, pstate->m_lRetryPause, [&] { return posringbuffer->UserAreaRead(au64Ids, sizeof(au64Ids), &i32Count); }) != OS_STS_SUCCESS)
    {
        OSLOG(1, "Accept: RingBuffer.UserAreaRead failed...");
        Disconnect(0);
        return OS_STS_FAILURE;
    }
    const EOSSTS eosstsWatch = OsRingPeerIsOurs(au64Ids[1]) ? possync->EventIncludeProcessId(au64Ids[1]) : OS_STS_FAILURE;
    if (eosstsWatch != OS_STS_SUCCESS)
    {
        OSLOG(1, "Accept: OsSync.EventIncludeProcessId failed...");
        Disconnect(0);
        return eosstsWatch;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsSocketImpl::RingRead(void *a_pvBuffer, uint64_t a_u64Size, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs)
{
    OsSocketState *pstate = m_pstate;
    COsRingBuffer *posringbuffer = pstate->m_apRing[kRingRead];
    COsSync *possync = pstate->m_apEventOkToRead[kRingRead];
    if (!posringbuffer || !possync)
    {
        OSLOG(1, "sock>>> read: must open a socket first...");
        return OS_STS_BADARG;
    }
    const int32_t i32Size = (a_u64Size > (uint64_t)INT32_MAX) ? INT32_MAX : (int32_t)a_u64Size;
    const int64_t i64Start = OsRingNowMs();
    OsRingBudget osringbudget = {pstate->m_lRetries, 0, false};
    bool blLastLook = false;
    for (;;)
    {
        int32_t i32Read = 0, i32Remaining = 0;
        const EOSSTS eossts = posringbuffer->Read(a_pvBuffer, 0, i32Size, &i32Read, &i32Remaining);
        if (eossts == OS_STS_SUCCESS)
        {
            if ((i32Remaining == 0) && pstate->m_apEventOkToWrite[kRingRead])
            {
                pstate->m_apEventOkToWrite[kRingRead]->EventSet();
            }
            if (a_pu64Count)
            {
                *a_pu64Count = (uint64_t)i32Read;
            }
            return OS_STS_SUCCESS;
        }
        const EOSSTS eosstsNext = RingNextStep(eossts, possync, kRingRead, OsRingTimeLeft(a_i32TimeoutMs, i64Start), &osringbudget);
        // A writer may write its last bytes and end between the look that
        // found nothing and the wait: what it wrote is read before its end
        // is reported.
        if ((eosstsNext == OS_STS_FAILURE) && osringbudget.blPeerEnded && !blLastLook)
        {
            blLastLook = true;
            continue;
        }
        if (eosstsNext != OS_STS_RETRY)
        {
            return eosstsNext;
        }
    }
}

EOSSTS COsSocketImpl::RingWrite(const void *a_pvData, uint64_t a_u64Length, uint64_t *a_pu64Count, int32_t a_i32TimeoutMs)
{
    OsSocketState *pstate = m_pstate;
    COsRingBuffer *posringbuffer = pstate->m_apRing[kRingWrite];
    COsSync *possync = pstate->m_apEventOkToWrite[kRingWrite];
    if (!posringbuffer || !possync)
    {
        OSLOG(1, "sock>>> write: must open a socket first...");
        return OS_STS_BADARG;
    }
    const int64_t i64Start = OsRingNowMs();
    uint64_t u64Written = 0;
    OsRingBudget osringbudget = {pstate->m_lRetries, 0, false};
    for (;;)
    {
        const uint64_t u64Left = a_u64Length - u64Written;
        const int32_t i32Count = (u64Left > (uint64_t)INT32_MAX) ? INT32_MAX : (int32_t)u64Left;
        int32_t i32Written = 0;
        // Offsets into the data are counted from the part still to write.
        const EOSSTS eossts = posringbuffer->Write((const uint8_t *)a_pvData + u64Written, 0, i32Count, &i32Written);
        if (eossts == OS_STS_SUCCESS)
        {
            if (pstate->m_apEventOkToRead[kRingWrite])
            {
                pstate->m_apEventOkToRead[kRingWrite]->EventSet();
            }
            u64Written += (uint64_t)i32Written;
            if (a_pu64Count)
            {
                *a_pu64Count = u64Written;
            }
            if (u64Written >= a_u64Length)
            {
                return OS_STS_SUCCESS;
            }
        }
        // After a part the writer waits for room as after 14.
        const EOSSTS eosstsNext = RingNextStep((eossts == OS_STS_SUCCESS) ? OS_STS_NODATA : eossts, possync, kRingWrite, OsRingTimeLeft(a_i32TimeoutMs, i64Start),
                                               &osringbudget);
        if (eosstsNext != OS_STS_RETRY)
        {
            return eosstsNext;
        }
    }
}
