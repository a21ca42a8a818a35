// The web API channel's panel side: starting and stopping its monitor and
// event threads, registration (POST of a SetOcpButtons document) and its
// withdrawal (DELETE), the long poll on USB and on the network, the ".buttons"
// document turned into the registration's buttons, user changes, and the event
// thread that writes each button event to ".events" and starts its program.
#include "os_cosusb_http_impl.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosmem_encode.h"
#include "os_costime.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_service.h"

// Keeps a scanner's panel registered with the current user's buttons and turns presses into event
// records and started programs. The monitor thread picks the first device of the list, withdraws
// any old registration, posts a new one and then holds a long poll. The network path queues the
// poll's replies on plnkUnsolicited, and the event thread empties that queue. File watcher and
// user changes set bReregister, then wake the poll. XML handlers fill the button state while
// PostApiScannerEvent dispatches the document, so that call must come before the state is read.
extern char **environ;

namespace
{
// Configuration tags of the channel.
constexpr uint32_t s_u32AddHostname = 113, s_u32TimeoutGetEvent = 115, s_u32CoolDown = 116, s_u32Settling = 117, s_u32Waiting = 118,
                   s_u32LogoutSupported = 119;

// Shared by all instances in the process. MonitorStop holds it just for the exchange of bStopping,
// not for the long teardown that follows.
OsSpinLock s_lockStop = 0;

// The XML handlers are called with an untyped object pointer. A null object or an object without
// state gives null, and the handlers then leave without touching anything.
OsUsbHttpState *StateOf(OsXmlCallback *a_posxmlcallback)
{
    COsUsbHttp *posusbhttp = static_cast<COsUsbHttp *>(a_posxmlcallback->pvObject);
    return posusbhttp ? posusbhttp->GetState() : nullptr;
}

// An element without text may carry a null szData. Returning an empty string lets the handlers
// hand the result straight to strtol, strcmp and SStrCpy.
const char *Data(OsXmlCallback *a_posxmlcallback) { return a_posxmlcallback->szData ? a_posxmlcallback->szData : ""; }

// Upper-case hexadecimal of a text, within the buffer.
void HexEncode(const char *a_szText, uint64_t a_u64Max, char *a_szBuffer, uint64_t a_u64Size)
{
    static const char s_szDigits[] = "0123456789ABCDEF";
    uint64_t u64 = 0;
    // Each byte needs two digits, and the 3 keeps room for the terminating zero as well. A
    // 256-byte buffer therefore takes 127 bytes of text: the last pair starts at 252, the zero
    // lands at 254, and longer text is cut at a whole byte. "Ab" becomes "4162".
    for (uint64_t i = 0; a_szText[i] && i < a_u64Max && u64 + 3 <= a_u64Size; i++)
    {
        a_szBuffer[u64++] = s_szDigits[(uint8_t)a_szText[i] >> 4];
        a_szBuffer[u64++] = s_szDigits[(uint8_t)a_szText[i] & 15];
    }
    a_szBuffer[u64] = 0;
}

// A file's URL-safe Base64 (OsMemAlloc), or null.
char *FileBase64(const char *a_szPath)
{
    char *pszData = nullptr;
    uint64_t u64Size = 0;
    if (OsFileReadFile(a_szPath, &pszData, true, 0, &u64Size, -1) != OS_STS_SUCCESS || !pszData)
        return nullptr;
    // Base64 turns each started group of three bytes into four characters, plus one for the
    // terminating zero: 10 bytes give 12 / 3 * 4 + 1 = 17.
    const uint64_t u64Out = (u64Size + 2) / 3 * 4 + 1;
    // The encoder takes 32-bit sizes. Below 0x40000000 bytes of input the output length still
    // fits, so the casts lose nothing. A larger file leaves psz null, as a failed allocation does,
    // and the caller gets null.
    char *psz = u64Size < 0x40000000 ? (char *)OSMEMALLOC(u64Out, "FileBase64") : nullptr;
    if (psz && OsMemBase64Encode(psz, (uint32_t)u64Out, nullptr, pszData, (uint32_t)u64Size, true) != OS_STS_SUCCESS)
    {
        OSMEMFREEIF(psz);
        psz = nullptr;
    }
    OSMEMFREEIF(pszData);
    return psz;
}

// The ".buttons" file names programs to start and pictures to read: it is
// taken at its word only when it and its folder belong to this process's user
// or root and nobody else may write them.
bool ButtonsTrusted(const char *a_szPath)
{
    char szFolder[OS_PATH_SIZE];
    // The folder is cut out of a copy. "/x.buttons" keeps its slash and gives "/", while a name
    // without a slash gives the current folder ".".
    SStrCpy(szFolder, sizeof(szFolder), a_szPath);
    char *pSlash = strrchr(szFolder, '/');
    if (pSlash)
        *(pSlash == szFolder ? pSlash + 1 : pSlash) = 0;
    else
        SStrCpy(szFolder, sizeof(szFolder), ".");
    for (const char *sz : {a_szPath, (const char *)szFolder})
    {
        struct stat st;
        // lstat examines the name itself, so a symbolic link in place of the file fails the
        // regular-file test. That test is skipped for the folder, which is the second entry. A
        // single group or world write bit is enough to refuse: mode 0644 passes, 0664 does not.
        if (lstat(sz, &st) != 0 || (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
            (sz == a_szPath && !S_ISREG(st.st_mode)))
        {
            OSLOG(OS_LOG_ERROR, "event>>> not using the programs and pictures of a .buttons file others may change...<%s>", sz);
            return false;
        }
    }
    return true;
}

bool WaitOn(COsThread *a_posthread, int32_t a_i32Ms)
{
    // Without a thread object there is nothing that could be signalled, so the time is slept out
    // in full. The result is constantly true and says nothing about how the wait ended.
    if (a_posthread)
        a_posthread->Wait(a_i32Ms, __FILE__, __LINE__);
    else
        OsSleep(a_i32Ms, __FILE__, __LINE__);
    return true;
}

bool NoUser(OsUsbHttpState *p)
{
    // MonitorUserChanged rewrites the name under this lock from another thread. Without it a
    // half-written name could be read here.
    OsSyncSpinLock(&p->lockUser);
    const bool bl = p->szUsername[0] == 0;
    OsSyncSpinUnlock(&p->lockUser);
    return bl;
}

bool InService()
{
    return OsUsbInScannerService();
}

// The texts of the first <a_szTag> elements of an XML fragment, CDATA unwrapped.
int TagValues(const char *a_szXml, const char *a_szTag, char a_aszValues[][512], int a_iMax)
{
    char szOpen[64], szClose[64];
    SStrPrintf(szOpen, sizeof(szOpen), "<%s>", a_szTag);
    SStrPrintf(szClose, sizeof(szClose), "</%s>", a_szTag);
    int i = 0;
    // Each search goes on from the last closing tag, so the elements come out in document order.
    // An empty element still counts and gives an empty string, and an opening tag without its
    // closing tag ends the search.
    for (const char *p = strstr(a_szXml, szOpen); p && i < a_iMax; p = strstr(p, szOpen))
    {
        p += strlen(szOpen);
        const char *pEnd = strstr(p, szClose);
        if (!pEnd)
            break;
        char *sz = a_aszValues[i++];
        uint64_t u = 0;
        // The CDATA marks are skipped wherever they stand, so "<![CDATA[-x]]>" gives "-x". At 511
        // bytes the rest of the value is dropped, which leaves the last of the 512 bytes for the
        // zero.
        for (const char *q = p; q < pEnd && u < 511;)
        {
            if (strncmp(q, "<![CDATA[", 9) == 0)
                q += 9;
            else if (strncmp(q, "]]>", 3) == 0)
                q += 3;
            else
                sz[u++] = *q++;
        }
        sz[u] = 0;
        p = pEnd;
    }
    return i;
}

// The last program started for a button, or 0. It is kept for the whole process, so one button
// program runs at a time whichever button was pressed.
pid_t s_pidProgram = 0;

// Starts a button's program by argument vector: "<program>" and up to 16 "<argument>".
bool SpawnButton(const char *a_szButton)
{
    // With WNOHANG, waitpid returns 0 while the child still runs, and then the press is refused.
    // Any other result means that the child has ended and was reaped here, or is no longer ours to
    // wait for, so its place is free.
    if (s_pidProgram > 0 && waitpid(s_pidProgram, nullptr, WNOHANG) == 0)
    {
        OSLOG(OS_LOG_INFO, "usbpnp>>> program is already running...");
        return false;
    }
    s_pidProgram = 0;
    // Entry 0 takes the program and entries 1 to 16 its arguments. The array is static and shared,
    // so the function must not run on two threads at once; its one caller is EventHandle.
    static char s_aszValues[17][512];
    // The path must be absolute, because posix_spawn does not search PATH and a relative name
    // would depend on the service's working folder.
    if (TagValues(a_szButton, "program", s_aszValues, 1) != 1 || !s_aszValues[0][0] || s_aszValues[0][0] != '/')
    {
        OSLOG(OS_LOG_ERROR, "Badly formed button data...<%s>", a_szButton);
        return false;
    }
    const int iArgs = TagValues(a_szButton, "argument", s_aszValues + 1, 16);
    // Seventeen strings at most are filled in, so slot 17 stays null. That null is the end mark
    // which posix_spawn needs after the last argument.
    char *apszArgv[18] = {nullptr};
    for (int i = 0; i <= iArgs; i++)
        apszArgv[i] = s_aszValues[i];
    pid_t pid = 0;
    if (posix_spawn(&pid, s_aszValues[0], nullptr, nullptr, apszArgv, environ) != 0)
        return false;
    s_pidProgram = pid;
    return true;
}
} // namespace

// ---------------------------------------------------------------------------
// Start and stop

bool COsUsbHttp::MonitorStart(const char *a_szDeviceList, bool a_blUseGiven, const char *a_szOpenDescription)
{
    if (!m_pstate)
        return false;
    OsUsbHttpState *p = m_pstate;
    // A second start while the channel runs reports success and leaves the running threads and
    // their device list as they are.
    if (p->bStarted)
        return true;
    // MonitorStop returns at once unless bStarted is set and bStopping is clear. Both are
    // therefore set before the first step that can fail, or the cleanup calls below would do
    // nothing.
    p->bStarted = true;
    p->bStopping = false;
    if (a_blUseGiven && a_szDeviceList && a_szDeviceList[0])
    {
        // The given list is parked in the state for the monitor thread, which uses it for its
        // first pass and then empties it. An empty szDeviceList makes the thread read the list
        // file instead.
        SStrCpy(p->szDeviceList, sizeof(p->szDeviceList), a_szDeviceList);
        SStrCpy(p->szOpenDescription, sizeof(p->szOpenDescription), a_szOpenDescription ? a_szOpenDescription : "");
    }
    else
    {
        p->szDeviceList[0] = 0;
        p->szOpenDescription[0] = 0;
    }
    COsDeviceList *posdevicelist = OsMemNew(COsDeviceList);
    if (posdevicelist)
    {
        if (posdevicelist->Load(a_szDeviceList == nullptr, a_szDeviceList ? a_szDeviceList : nullptr) == OS_STS_SUCCESS)
        {
            // The first device of the list is the one this channel serves. It is copied by value
            // while the list is locked, because the list itself is deleted a few lines further on.
            OsUsbFind *posusbfind = posdevicelist->LinkGetFirst(__func__, __FILE__, __LINE__, true);
            if (posusbfind)
                p->osusbfind = *posusbfind;
            posdevicelist->LinkUnlock();
        }
        OsMemDelete(posdevicelist);
    }
    // A model's driver runs inside the scanner service, whose own model is not
    // the device's: the files are those of the model the device belongs to
    // (a folder name, never a path).
    if (p->szPi[0] && p->osusbfind.szFolder[0] && p->osusbfind.szFolder[0] != '.' && !strchr(p->osusbfind.szFolder, '/') && strcmp(p->osusbfind.szFolder, OsUsbHttpCfgText(OS_CFGTAG_MODELDIRECTORYREAL)) != 0)
    {
        OsUsbHttpNameFiles(p, p->osusbfind.szFolder);
        OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::MonitorStart: files of the model <%s>", p->osusbfind.szFolder);
    }
    p->plnkSolicited = OsMemNew(COsLnk, (uint32_t)sizeof(OsUsbHttpReply), 16u, nullptr);
    p->posfileButtons = OsMemNew(COsFile);
    p->plnkUnsolicited = OsMemNew(COsLnk, (uint32_t)sizeof(OsUsbHttpReply), 16u, nullptr);
    p->posthreadEvent = OsMemNew(COsThread);
    if (!p->plnkSolicited || !p->posfileButtons || !p->plnkUnsolicited || !p->posthreadEvent)
    {
        OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
        MonitorStop(true);
        return false;
    }
    // 11 means "not yet reported" and must be written before Start: if it were written afterwards,
    // it could overwrite the 0 that the thread has already set, and the loop below would spin for
    // ever.
    p->lEventState = 11;
    // The event thread starts before the monitor thread, so a reader for plnkUnsolicited is in
    // place by the time the monitor thread can add a reply.
    if (p->posthreadEvent->Start("COsUsbHttps::Event", Event, this) != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "Start failed...");
        MonitorStop(true);
        return false;
    }
    p->posthreadMonitor = OsMemNew(COsThread);
    if (!p->posthreadMonitor)
    {
        OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
        MonitorStop(true);
        return false;
    }
    p->lMonitorState = 11;
    if (p->posthreadMonitor->Start("COsUsbHttps::Monitor", Monitor, this) != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "Start failed...");
        MonitorStop(true);
        return false;
    }
    // Both threads have to leave 11 before the caller gets an answer. The monitor thread does so
    // after its first look at the device list or the device, so this call can take as long as that
    // does.
    while (p->lEventState.load() == 11)
        sched_yield();
    while (p->lMonitorState.load() == 11)
        sched_yield();
    if (p->lMonitorState.load() != 0)
    {
        OSLOG(OS_LOG_ERROR, "COsUsbHttps::Monitor ran into a problem...%d", (int)p->lMonitorState.load());
        MonitorStop(true);
        return false;
    }
    return true;
}

void COsUsbHttp::MonitorStop(bool a_blUnregister)
{
    if (!m_pstate)
        return;
    OsUsbHttpState *p = m_pstate;
    OsSyncSpinLock(&s_lockStop);
    // The exchange lets exactly one of several simultaneous callers go on to the teardown; the
    // others see true and return without waiting for it. The flag stays set afterwards until
    // MonitorStart clears it.
    const bool blWas = p->bStopping.exchange(true);
    OsSyncSpinUnlock(&s_lockStop);
    if (blWas || !p->bStarted)
        return;
    // The withdrawal comes first, while the pipes or the socket can still carry a request. With
    // a_blWait false it does not take lockRegister, so it cannot get stuck behind a withdrawal
    // that the monitor thread has under way.
    if (a_blUnregister)
        DeleteApiScannerEvent(false, false, true);
    // Cancelling the transport lets a pending long poll return, so that the Stop below need not
    // sit out the poll's own timeout, which defaults to 35 seconds.
    if (p->poswire)
        p->poswire->Cancel();
    if (p->possocket)
        p->possocket->HttpCancel(1);
    // The threads and the file watcher are stopped before anything is deleted, because they all
    // use the socket, the lists and the state. The monitor thread goes before the event thread,
    // since it feeds the latter's queue.
    if (p->posthreadMonitor)
        p->posthreadMonitor->Stop(0, 70000);
    if (p->posfileButtons)
        p->posfileButtons->MonitorStop();
    if (p->posthreadEvent)
        p->posthreadEvent->Stop(0, 70000);
    UsbClose();
    for (COsLnk *plnk : {p->plnkSolicited, p->plnkUnsolicited})
    {
        if (!plnk)
            continue;
        // A list entry holds just a pointer to its text, so texts that were queued but never
        // handled must be freed here before the lists are deleted.
        for (OsUsbHttpReply *preply = (OsUsbHttpReply *)plnk->GetFirst(__func__, __FILE__, __LINE__, true, false); preply;
             preply = (OsUsbHttpReply *)plnk->GetNext(preply))
            OSMEMFREEIF(preply->pszText);
        plnk->Unlock();
    }
    if (p->possocket)
        OsMemDelete(p->possocket);
    if (p->posfileButtons)
        OsMemDelete(p->posfileButtons);
    if (p->posthreadMonitor)
        OsMemDelete(p->posthreadMonitor);
    if (p->posthreadEvent)
        OsMemDelete(p->posthreadEvent);
    if (p->plnkSolicited)
        OsMemDelete(p->plnkSolicited);
    if (p->plnkUnsolicited)
        OsMemDelete(p->plnkUnsolicited);
    // Collects a button program that has already ended, so that it does not stay behind as a
    // zombie. One that is still running is neither waited for nor stopped.
    if (s_pidProgram > 0)
        waitpid(s_pidProgram, nullptr, WNOHANG);
    p->bStarted = false;
}

// ---------------------------------------------------------------------------
// The monitor thread

uint32_t COsUsbHttp::Monitor(COsThread *a_posthread)
{
    COsUsbHttp *posusbhttp = (COsUsbHttp *)a_posthread->GetArg();
    OsUsbHttpState *p = posusbhttp->m_pstate;
    COsDeviceList *posdevicelist = OsMemNew(COsDeviceList);
    if (!posdevicelist)
    {
        OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
        p->lMonitorState = 1;
        return 1;
    }
    int32_t lEnd = 0;
    // A thread state of 1 is treated as running. Passes without a usable device wait five seconds
    // and look again, so a scanner attached later is still found.
    while (!p->bStopping.load() && a_posthread->GetState() == 1)
    {
        char *pszList = nullptr;
        if (p->szDeviceList[0])
        {
            pszList = (char *)OSMEMALLOC(sizeof(p->szDeviceList), "COsUsbHttp::Monitor");
            if (pszList)
                SStrCpy(pszList, sizeof(p->szDeviceList), p->szDeviceList);
            // Emptied after one use: a later pass must see the devices that are present then,
            // which are in the file szPnpList.
            p->szDeviceList[0] = 0;
        }
        else
        {
            uint64_t u64Size = 0;
            if (OsFileReadFile(p->szPnpList, &pszList, true, 0, &u64Size, 5000) != OS_STS_SUCCESS)
            {
                // Having no device is not an error. Setting 0 here releases MonitorStart, which
                // would otherwise spin until a scanner appears.
                p->lMonitorState = 0;
                a_posthread->Wait(5000, __FILE__, __LINE__);
                continue;
            }
        }
        // A text shorter than 32 characters is treated like a missing list, so an empty or barely
        // begun file leads to another look after five seconds and not to a failed Load, which
        // would end the thread.
        if (!pszList || strlen(pszList) < 32)
        {
            OSMEMFREEIF(pszList);
            p->lMonitorState = 0;
            a_posthread->Wait(5000, __FILE__, __LINE__);
            continue;
        }
        // The list object is reused on each pass. Without this the first link could still be a
        // device from an earlier list.
        posdevicelist->LinkFreeAll();
        const EOSSTS eosstsLoad = posdevicelist->Load(false, pszList);
        OSMEMFREEIF(pszList);
        if (eosstsLoad != OS_STS_SUCCESS)
        {
            OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::Monitor: Load failed...");
            lEnd = 1;
            break;
        }
        OsUsbFind *posusbfind = posdevicelist->LinkGetFirst(__func__, __FILE__, __LINE__, true);
        // Copied before the unlock. After it the pointer is just compared with null and not
        // followed.
        if (posusbfind)
            p->osusbfind = *posusbfind;
        posdevicelist->LinkUnlock();
        if (!posusbfind)
        {
            p->lMonitorState = 0;
            a_posthread->Wait(5000, __FILE__, __LINE__);
            continue;
        }
        if (p->osusbfind.eosusbwire == OS_USBWIRE_USB)
        {
            const EOSSTS eossts = posusbhttp->MonitorUsb(a_posthread);
            if (p->bStopping.load())
            {
                OSLOG(OS_LOG_INFO, "event>>> exit...");
                break;
            }
            // Success starts another pass, which reads the device list afresh. Every other result
            // ends the thread, an updated filter file included.
            if (eossts == OS_STS_SUCCESS)
                continue;
            if (eossts == OS_STS_UPDATE)
                OSLOG(OS_LOG_INFO, "event>>> .filter has been updated...");
            else if (eossts == 7)
                OSLOG(OS_LOG_ERROR, "event>>> offline...");
            break;
        }
        // The network path has its own loop and comes back when the channel is stopped or the
        // device cannot be served any longer, so there is no second pass.
        posusbhttp->MonitorNetwork(a_posthread);
        break;
    }
    OsMemDelete(posdevicelist);
    p->lMonitorState = lEnd;
    return 0;
}

namespace
{
EOSSTS ButtonsChanged(COsFile *a_posfile)
{
    bool blInitial = false;
    void *pvContext = nullptr;
    a_posfile->MonitorGetInfo(&blInitial, nullptr, 0, nullptr, nullptr, &pvContext);
    // The watcher's initial call reports the file as it already stands and needs no action. A
    // later change must register the buttons again, and the context is the COsUsbHttp that
    // WatchButtons handed over.
    if (!blInitial && pvContext)
        ((COsUsbHttp *)pvContext)->UpdateOcp(true);
    return OS_STS_SUCCESS;
}

EOSSTS WatchButtons(COsUsbHttp *a_posusbhttp, OsUsbHttpState *p)
{
    if (!p->posfileButtons)
        return OS_STS_FAILURE;
    // Only the buttons file itself: in a test folder ".events" lies beside it.
    char szPattern[64];
    SStrCpy(szPattern, sizeof(szPattern), p->szButtonsName);
    for (char *pch = szPattern; *pch; pch++)
        *pch = (char)tolower((unsigned char)*pch);
    const EOSSTS eossts =
        p->posfileButtons->MonitorStartFolder("COsUsbHttp::MonitorStart(.buttons)", p->szButtonsFolder, szPattern, ButtonsChanged, a_posusbhttp);
    if (eossts != OS_STS_SUCCESS)
        OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::MonitorUsb: MonitorStart failed...<%s>", p->szButtonsPath);
    return eossts;
}
} // namespace

EOSSTS COsUsbHttp::MonitorUsb(COsThread *a_posthread)
{
    OsUsbHttpState *p = m_pstate;
    SStrCpy(p->szServer, sizeof(p->szServer), "http://usb");
    // Pipes that are open stay open: a later pass does not open them again.
    if ((!p->poswire || !p->bUsbOpen) && UsbOpen() != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::MonitorUsb: UsbOpen failed...");
        p->lMonitorState = 1;
        return OS_STS_OFFLINE;
    }
    // This has to be read before the next line overwrites it: 11 means that MonitorStart is still
    // waiting for its first answer.
    const bool blFirst = p->lMonitorState.load() == 11;
    p->lMonitorState = 0;
    if (blFirst)
        UsbHttpTest();
    if (!p->bPassive)
    {
        // A changed filter file ends this thread. The wait gives whoever is to end the process
        // five seconds to do so before UPDATE makes Monitor leave its loop.
        if (GetApiConfigSettings(true) == OS_STS_UPDATE)
        {
            OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::MonitorUsb: .filter file updated, wait to be killed...");
            a_posthread->Wait(5000, __FILE__, __LINE__);
            OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::MonitorUsb: done waiting...");
            return OS_STS_UPDATE;
        }
    }
    EOSSTS eosstsWatch = OS_STS_SUCCESS;
    if (blFirst)
        eosstsWatch = WatchButtons(this, p);
    p->bReregister = false;
    if (p->bPassive)
    {
        // A passive pass keeps its pipes open and waits to be woken or
        // stopped: the next pass neither reopens them nor runs at once.
        OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::MonitorUsb: passive, waiting...");
        a_posthread->Wait(-1, __FILE__, __LINE__);
        return eosstsWatch;
    }
    // Makes MonitorUsbCycle register before it writes its first long poll.
    p->bReregister = true;
    return ReadUsb(a_posthread, nullptr, nullptr, -1, false, false, 0, false, nullptr);
}

EOSSTS COsUsbHttp::MonitorUsbCycle(COsThread *a_posthread, EOSSTS *a_peosstsResult)
{
    OsUsbHttpState *p = m_pstate;
    const int32_t i32CoolDown = OsUsbHttpCfgLong(s_u32CoolDown, 30000);
    // These have to outlive a single call, since the function returns after each poll it writes.
    // Being per thread, they start as false again with each new monitor thread. The first two
    // limit the withdrawal to one attempt per logout or departure, and the third remembers a
    // withdrawal whose POST has not yet succeeded.
    static thread_local bool s_blLogoutSeen = false, s_blUserGone = false, s_blUnregistered = false;
    for (;;)
    {
        // A stop leaves *a_peosstsResult untouched, unlike a failed write, which stores OFFLINE
        // there.
        if (StopRequestedPublic(a_posthread))
            return OS_STS_FAILURE;
        char szLogout[OS_PATH_SIZE];
        SStrCpy(szLogout, sizeof(szLogout), p->szFiltersFolder);
        OsFilePathAppend(szLogout, sizeof(szLogout), "logout");
        // As long as the "logout" file exists, the panel is kept free of our buttons. The
        // withdrawal goes out on the first pass that sees the file, and later passes just wait.
        // bReregister is set so that the buttons return once the file is gone.
        if (OsUsbHttpCfgLong(s_u32LogoutSupported, 0) != 0 && OsFileExists(szLogout))
        {
            if (!s_blLogoutSeen)
                DeleteApiScannerEvent(false, true, true);
            s_blLogoutSeen = true;
            p->bReregister = true;
            WaitOn(a_posthread, i32CoolDown);
            continue;
        }
        s_blLogoutSeen = false;
        if (NoUser(p))
        {
            if (!s_blUserGone)
            {
                OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::ReadUsb: we think our user just disconnected...");
                DeleteApiScannerEvent(false, true, true);
            }
            s_blUserGone = true;
            OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::ReadUsb: waiting for a username...");
            p->bReregister = true;
            WaitOn(a_posthread, i32CoolDown);
            continue;
        }
        s_blUserGone = false;
        const bool blSetup = OsUsbIsSetupRunning(1, nullptr);
        // While the installer runs, each cycle registers afresh even if nothing has changed,
        // because PostApiScannerEvent is also where the pairing files are read and answered.
        if (p->bReregister.load() || blSetup)
        {
            // The installer is waiting for a result, so retries come every 5 seconds; otherwise
            // the cooldown applies, 30 seconds by default.
            const int32_t i32Wait = blSetup ? 5000 : i32CoolDown;
            if (!s_blUnregistered)
            {
                // The old registration goes before the new one is posted. 16 means that someone
                // else holds the scanner, so no POST is tried and the withdrawal is asked for
                // again after the wait.
                if (DeleteApiScannerEvent(true, true, true) == 16)
                {
                    p->bReregister = true;
                    WaitOn(a_posthread, i32Wait);
                    continue;
                }
                // If the POST below fails, its retries skip the DELETE, which has already been
                // made. A successful POST clears this again.
                s_blUnregistered = true;
            }
            // Cleared before the POST and not after it: a change to the buttons or the user during
            // the POST sets it again, and the next cycle then picks that change up.
            p->bReregister = false;
            if (PostApiScannerEvent(true, true) != OS_STS_SUCCESS)
            {
                p->bReregister = true;
                WaitOn(a_posthread, i32Wait);
                continue;
            }
            s_blUnregistered = false;
        }
        // The long poll, written without the request lock and without a termination
        // packet; the write lock keeps its packet apart from a request's.
        const int32_t i32GetEvent = OsUsbHttpCfgLong(s_u32TimeoutGetEvent, 35000);
        char szUrl[512];
        // The scanner is asked to hold the request 5 seconds less than our own limit, so that its
        // empty answer arrives before we give up: 35000 ms gives Timeout=30.
        SStrPrintf(szUrl, sizeof(szUrl), "%s/api/scanner/event?PCID=%s&EventSeqNum=%u&Timeout=%u&LP", p->szServer, p->szPcid, p->u32EventSeqNum.load(),
                   (uint32_t)((i32GetEvent - 5000) / 1000));
        char szText[640];
        SStrPrintf(szText, sizeof(szText), "GET %s HTTP/1.1\r\nHost: USB\r\n\r\n", szUrl);
        // The length counts the text, its terminating zero and the 8-byte header itself. A request
        // of 100 characters gives 109.
        const uint32_t u32Length = (uint32_t)(strlen(szText) + 1 + 8);
        // Large enough for the longest text: 639 characters, their zero and the header make 648
        // bytes, exactly the size of the array. The header carries the length in bytes 0 to 3,
        // lowest byte first, so 109 is stored as 6D 00 00 00. Byte 4 is 0x45 and the remaining
        // three stay zero.
        uint8_t au8[8 + sizeof(szText)] = {0};
        for (int i = 0; i < 4; i++)
            au8[i] = (uint8_t)(u32Length >> (8 * i));
        au8[4] = 0x45;
        memcpy(au8 + 8, szText, strlen(szText) + 1);
        OSLOG(OS_LOG_INFO, "event>>> req usb header=(%u,%u)", u32Length, 0x45u);
        OSLOG(OS_LOG_INFO, "event>>> req <GET> <%s> <%d>", szUrl, i32GetEvent - 5000);
        DumpUsb(true, p->osusbfind.szSerialNumber, au8, u32Length);
        int32_t i32Write = OsUsbHttpCfgLong(114, 10000);
        // The time limit is passed by address, so the Write below uses whatever value this call
        // leaves in it. A missing wire counts as a failed write.
        EOSSTS eosstsWrite = p->poswire ? OsUsbHttpWriteBegin(p, 0x45, &i32Write) : OS_STS_FAILURE;
        if (eosstsWrite == OS_STS_SUCCESS)
        {
            eosstsWrite = p->poswire->Write(au8, u32Length, i32Write);
            // Pairs with a successful OsUsbHttpWriteBegin and must run whether or not Write
            // worked, or the next writer would find the pipe still taken.
            OsUsbHttpWriteEnd(p);
        }
        if (eosstsWrite != OS_STS_SUCCESS)
        {
            OSLOG(OS_LOG_ERROR, "event>>> rsp <writefile failed>...");
            *a_peosstsResult = OS_STS_OFFLINE;
            return OS_STS_FAILURE;
        }
        return OS_STS_SUCCESS;
    }
}

bool COsUsbHttp::StopRequestedPublic(COsThread *a_posthread)
{
    // A caller without a thread object is governed by bStopping alone; otherwise any thread state
    // other than 1 also asks for a stop.
    return m_pstate->bStopping.load() || (a_posthread && a_posthread->GetState() != 1);
}

EOSSTS COsUsbHttp::MonitorNetwork(COsThread *a_posthread)
{
    OsUsbHttpState *p = m_pstate;
    const int32_t i32Tls = OsCfgGetTlsSecurityLevel();
    // Level 2 forces https and level 0 forces plain http. Any other level follows the device,
    // using https when its entry says that TLS is on. The host text differs too: https uses
    // szIpDns, http uses szAddress.
    if (i32Tls == 2 || (i32Tls != 0 && p->osusbfind.eosusbtls == OS_USBTLS_ON))
        SStrPrintf(p->szServer, sizeof(p->szServer), "https://%s", p->osusbfind.szIpDns);
    else
        SStrPrintf(p->szServer, sizeof(p->szServer), "http://%s", p->osusbfind.szAddress);
    OSLOG(OS_LOG_INFO, "event>>> server <%s>", p->szServer);
    const int32_t i32GetEvent = OsUsbHttpCfgLong(s_u32TimeoutGetEvent, 35000);
    const int32_t i32Settling = OsUsbHttpCfgLong(s_u32Settling, 2000);
    const int32_t i32Waiting = OsUsbHttpCfgLong(s_u32Waiting, 5000);
    const int32_t i32CoolDown = OsUsbHttpCfgLong(s_u32CoolDown, 30000);
    const bool blLogout = OsUsbHttpCfgLong(s_u32LogoutSupported, 0) != 0;
    // A non-null possocket is also how MonitorUserChanged and UpdateOcp tell a network channel
    // from a USB one when they interrupt the long poll.
    p->possocket = OsMemNew(COsSocket);
    if (!p->possocket)
    {
        OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
        p->lMonitorState = 0;
        return OS_STS_FAILURE;
    }
    UsbHttpTest();
    if (StopRequestedPublic(a_posthread))
        p->lMonitorState = 0;
    else
    {
        // The configuration is read before the 0 below, so MonitorStart does not return to its
        // caller until that is done. Watching the buttons file and the settling time come
        // afterwards and do not delay it.
        GetApiConfigSettings(false);
        p->lMonitorState = 0;
        WatchButtons(this, p);
        WaitOn(a_posthread, i32Settling);
        p->bReregister = true;
    }
    bool blLogoutSeen = false;
    // Whether the registration is withdrawn since the user left. The user's
    // change withdraws it at once from the caller's thread, but the socket
    // takes one request at a time and the long poll it cancelled may not have
    // let go of it yet: that withdrawal is then never sent. The thread that
    // owns the long poll withdraws it again on its first pass without a user,
    // and on every pass after the cooldown until the scanner took it.
    bool blWithdrawn = false;
    while (!StopRequestedPublic(a_posthread))
    {
        // Each pass first decides whether the panel may be registered. A value left at 0 goes on
        // to the long poll, and any other value skips the poll and waits that many milliseconds.
        int32_t i32Wait = 0;
        const bool blSetup = OsUsbIsSetupRunning(1, nullptr);
        if (blSetup)
        {
            OSLOG(OS_LOG_INFO, "event>>> installer is running...");
            p->bReregister = true;
        }
        char szLogout[OS_PATH_SIZE];
        SStrCpy(szLogout, sizeof(szLogout), p->szFiltersFolder);
        OsFilePathAppend(szLogout, sizeof(szLogout), "logout");
        const bool blNoUser = NoUser(p);
        if (blLogout && OsFileExists(szLogout))
        {
            // One attempt is made when the logout file first appears. Later passes with the file
            // still there just wait out the cooldown.
            if (!blLogoutSeen)
                DeleteApiScannerEvent(false, true, true);
            blLogoutSeen = true;
            p->bReregister = true;
            i32Wait = i32CoolDown;
        }
        else if (blNoUser)
        {
            blLogoutSeen = false;
            if (!blWithdrawn)
            {
                const EOSSTS eosstsDelete = DeleteApiScannerEvent(false, true, true);
                // 16: another owner holds the scanner; nothing of ours is left there.
                blWithdrawn = eosstsDelete == OS_STS_SUCCESS || eosstsDelete == OS_STS_NOTOWNER;
                if (!blWithdrawn)
                {
                    OSLOG(OS_LOG_INFO, "event>>> the withdrawal failed (%d), asked again after the cooldown", (int)eosstsDelete);
                }
            }
            p->bReregister = true;
            i32Wait = i32CoolDown;
        }
        else if (p->bReregister.exchange(false))
        {
            blLogoutSeen = false;
            blWithdrawn = false;
            // 16 means that another computer or program owns the panel. A POST would be pointless,
            // so the whole step is repeated after the wait.
            if (DeleteApiScannerEvent(false, true, true) == 16)
            {
                p->bReregister = true;
                i32Wait = blSetup ? 5000 : i32CoolDown;
            }
            else if (NoUser(p))
                p->bReregister = true; // the user left while the old registration went
            else if (PostApiScannerEvent(true, true) != OS_STS_SUCCESS)
            {
                p->bReregister = true;
                i32Wait = blSetup || OsUsbIsSetupRunning(1, nullptr) ? 5000 : i32CoolDown;
            }
        }
        if (!i32Wait)
        {
            char szUrl[128];
            SStrPrintf(szUrl, sizeof(szUrl), "%s/api/scanner/event?PCID=%s&EventSeqNum=%u&Timeout=%u&LP", p->szServer, p->szPcid, p->u32EventSeqNum.load(),
                       (uint32_t)((i32GetEvent - 5000) / 1000));
            OSLOG(OS_LOG_INFO, "event>>> req <GET> <%s> <%d>", szUrl, i32GetEvent);
            uint8_t *pu8Reply = nullptr;
            uint64_t u64Reply = 0;
            int32_t i32Status = 0;
            // The local limit is the full 35 seconds by default, while the URL asks the scanner to
            // answer after 30. Running into the local limit is therefore the exception, and the
            // request is then simply made again.
            const EOSSTS eossts = p->possocket->HttpRequest(szUrl, "GET", nullptr, 0, &pu8Reply, &u64Reply, (uint32_t)i32GetEvent, nullptr, nullptr, &i32Status);
            if (StopRequestedPublic(a_posthread) || eossts == 7)
            {
                OSLOG(OS_LOG_INFO, "event>>> rsp <cancel>");
                OSMEMFREEIF(pu8Reply);
                break;
            }
            if (eossts == 5)
            {
                OSLOG(OS_LOG_INFO, "event>>> rsp <timeout>");
                OSMEMFREEIF(pu8Reply);
                continue;
            }
            if (eossts != OS_STS_SUCCESS || !u64Reply)
            {
                OSLOG(OS_LOG_INFO, "event>>> rsp <nodata> <%d> <%d>", (int)eossts, (int)u64Reply);
                OSMEMFREEIF(pu8Reply);
                i32Wait = i32Waiting;
            }
            else
            {
                OSLOG(OS_LOG_INFO, "event>>> rsp <%s>", (const char *)pu8Reply);
                if (i32Status == 200)
                {
                    // This must happen before the reply is queued: once Add has succeeded, the
                    // event thread may handle and free the text at any moment.
                    OsUsbHttpTakeEventSeqNum(p, (const char *)pu8Reply, "");
                    OsUsbHttpReply reply = {i32Status, (char *)pu8Reply};
                    // A successful Add passes the text on to the queue, where the event thread or
                    // MonitorStop frees it. If Add fails, it is still ours and is freed here.
                    if (!p->plnkUnsolicited || !p->plnkUnsolicited->Add(&reply))
                    {
                        OSLOG(OS_LOG_ERROR, "Add...<%s>", (const char *)pu8Reply);
                        OSMEMFREEIF(pu8Reply);
                    }
                    else if (p->posthreadEvent)
                        p->posthreadEvent->Signal(1);
                }
                else
                {
                    OSMEMFREEIF(pu8Reply);
                    // 403 ends the loop for good. 408 and 420 lead straight to another poll with
                    // the registration kept. With any other status the registration is taken as
                    // lost, and the next pass makes a new one.
                    if (i32Status == 403)
                        break;
                    if (i32Status != 408 && i32Status != 420)
                        p->bReregister = true;
                }
            }
        }
        if (i32Wait)
        {
            WaitOn(a_posthread, i32Wait);
            if (StopRequestedPublic(a_posthread))
                break;
        }
    }
    // Every way out of the loop passes here. Because a_blLock is true, the request is sent even
    // when the channel is already stopping.
    DeleteApiScannerEvent(false, true, true);
    return OS_STS_OFFLINE;
}

// ---------------------------------------------------------------------------
// Withdrawal and registration

EOSSTS COsUsbHttp::DeleteApiScannerEvent(bool a_blDrain, bool a_blWait, bool a_blLock)
{
    if (!m_pstate)
        return OS_STS_FAILURE;
    OsUsbHttpState *p = m_pstate;
    OSLOG(OS_LOG_INFO, "event>>> DeleteApiScannerEvent enter(%d,%d,%d)...", (int)a_blDrain, (int)a_blWait, (int)a_blLock);
    if (OsCfgIsWia())
        return OS_STS_NOTOWNER;
    // The lock is taken just when a_blWait and a_blLock are both set. From here to the unlock at
    // the end no path may return, or the next such withdrawal would spin for ever.
    const bool blHold = a_blWait && a_blLock;
    if (blHold)
        OsSyncSpinLock(&p->lockRegister);
    if (a_blDrain)
        DrainUsb(0);
    char szPath[128];
    SStrPrintf(szPath, sizeof(szPath), "api/scanner/event?PCID=%s", p->szPcid);
    char *pszReply = nullptr;
    int32_t i32Status = 0;
    EOSSTS eosstsAnswer;
    if (a_blWait || p->bPassive)
    {
        EOSSTS eossts = OS_STS_SUCCESS;
        for (int32_t i32Busy = 0;; i32Busy++)
        {
            // With a_blLock set at least one request goes out during a stop, which the last
            // withdrawal of MonitorNetwork depends on. Without it a stopping channel sends
            // nothing.
            if (p->bStopping.load() && !a_blLock)
                break;
            eossts = WriteRead("DELETE", szPath, nullptr, 0, &pszReply, nullptr, 2000, true, &i32Status, false);
            OSMEMFREEIF(pszReply);
            // 404 and 405 count as done, like 200: the scanner then has no such registration, or
            // does not offer this request. Neither would change if it were asked again.
            if ((eossts == OS_STS_SUCCESS && i32Status == 0) || i32Status == 200 || i32Status == 404 || i32Status == 405)
            {
                eossts = OS_STS_SUCCESS;
                break;
            }
            // Too many requests: asked again, but not for ever.
            if (i32Status == 429 && !p->bStopping.load() && i32Busy < 50)
            {
                OsSleep(100, __FILE__, __LINE__);
                continue;
            }
            break;
        }
        OSLOG(OS_LOG_INFO, "event>>> DeleteApiScannerEvent exit...(%d)", i32Status);
        eosstsAnswer = i32Status == 403 ? OS_STS_NOTOWNER : eossts;
    }
    else
    {
        WriteRead("DELETE", szPath, nullptr, 0, &pszReply, nullptr, 1000, true, &i32Status, false);
        OSMEMFREEIF(pszReply);
        OSLOG(OS_LOG_INFO, "event>>> DeleteApiScannerEvent exit (%d) not waiting...", i32Status);
        eosstsAnswer = (i32Status == 200 || i32Status == 404 || i32Status == 405) ? OS_STS_SUCCESS : i32Status == 403 ? OS_STS_NOTOWNER : OS_STS_FAILURE;
    }
    // Tells the setup program that another owner holds the scanner. This is written just while
    // setup runs and its .pifilterset file exists, and a status that is already there is not
    // overwritten.
    if (i32Status == 403 && p->szPifilterset[0] && OsUsbIsSetupRunning(1, nullptr) && OsFileExists(p->szPifilterset) && !OsFileExists(p->szPistatus))
    {
        OsUsbHttpWriteText(p->szPistatus, "notowner", 1000);
        OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::PostApiScannerEvent: pistatus write %s: <notowner>", p->szPistatus);
    }
    if (blHold)
        OsSyncSpinUnlock(&p->lockRegister);
    return eosstsAnswer;
}

EOSSTS COsUsbHttp::PostApiScannerEvent(bool a_blWithButtons, bool a_blForce)
{
    if (!m_pstate)
        return OS_STS_FAILURE;
    OsUsbHttpState *p = m_pstate;
    OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::PostApiScannerEvent(%d,%d,%s) enter...", (int)a_blWithButtons, (int)a_blForce, p->szButtonsPath);
    if (OsCfgIsWia())
        return OS_STS_NOTOWNER;
    bool blPairingFound = false;
    char szPairing[128] = {0};
    // Brings the pairing files into a settled state before anything is registered. It ends when
    // .pifilterset is absent, or when setup runs and a pairing id has been read. If setup runs
    // without an id, it looks again every 100 ms. If setup is not running, the files are left
    // over, are deleted, and the next turn finds them gone.
    for (;;)
    {
        const bool blSetup = OsUsbIsSetupRunning(1, nullptr);
        if (OsFileExists(p->szPi) && !blSetup)
        {
            OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::PostApiScannerEvent: pi delete...<%s> (setupwizard not running)", p->szPi);
            OsFileDelete(p->szPi, OS_FILETYPE_FILE, false, false);
        }
        uint64_t u64Size = 0;
        szPairing[0] = 0;
        const EOSSTS eosstsPi = OsFileReadFile(p->szPi, szPairing, true, sizeof(szPairing) - 1, &u64Size, 1000);
        // An id that does not fit is cut at 127 characters and terminated, so that the buffer
        // stays a valid string. It does not count as found, because the next line accepts success
        // alone.
        if (eosstsPi == OS_STS_SUCCESS || eosstsPi == OS_STS_OVERFLOW)
            szPairing[u64Size < sizeof(szPairing) ? u64Size : sizeof(szPairing) - 1] = 0;
        blPairingFound = eosstsPi == OS_STS_SUCCESS && szPairing[0];
        OSLOG(OS_LOG_INFO,
              "event>>> COsUsbHttp::PostApiScannerEvent: pairingid read...%d <%s> <%s> (0 means found, if pairingid is empty, it's usb)", (int)eosstsPi, p->szPi,
              blPairingFound ? "****" : "");
        // A new registration counts its events from zero. The value goes into the document below
        // and into the URL of the next long poll.
        p->u32EventSeqNum = 0;
        if (p->bStopping.load())
        {
            OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::PostApiScannerEvent: abort, we're shutting down");
            return OS_STS_FILE_NOTFOUND;
        }
        if (!OsFileExists(p->szPifilterset) || (blSetup && blPairingFound))
            break;
        if (blSetup)
        {
            OsSleep(100, __FILE__, __LINE__);
            continue;
        }
        OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::PostApiScannerEvent: .pifilterset delete...<%s> (setupwizard not running)", p->szPifilterset);
        OsFileDelete(p->szPifilterset, OS_FILETYPE_FILE, false, false);
    }

    EOSSTS eosstsAnswer = OS_STS_SUCCESS;
    bool blPosted = false, blFromFile = true;
    char *pszButtons = nullptr;
    uint64_t u64Buttons = 0;
    char *pszDocument = nullptr;
    // Runs once. The block lets each failure use break to reach the common end, which writes the
    // pairing status and frees both buffers.
    do
    {
        if (OsFileReadFile(p->szButtonsPath, &pszButtons, true, 0, &u64Buttons, 5000) != OS_STS_SUCCESS || !pszButtons)
        {
            blFromFile = false;
            if (!blPairingFound)
            {
                OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::PostApiScannerEvent: button file has gone AWOL...%d <%s>", 0, p->szButtonsPath);
                eosstsAnswer = OS_STS_FILE_NOTFOUND;
                break;
            }
            if (strcasecmp(p->oswebapistatusSaved.szUserMode, "MULTI") == 0)
            {
                OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::PostApiScannerEvent: we have a pairing id, but we're multi-pc with no buttons, so just say we're okay, "
                                   "there is no 'registering' in this case...");
                // Nothing was sent, yet it counts as posted, so that the end of the method still
                // writes a status for the waiting setup program.
                blPosted = true;
                eosstsAnswer = OS_STS_FILE_NOTFOUND;
                break;
            }
            pszButtons = (char *)OSMEMALLOC(256, "COsUsbHttp::PostApiScannerEvent");
            if (!pszButtons)
            {
                OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::PostApiScannerEvent: OsMemAlloc failed...");
                eosstsAnswer = OS_STS_FILE_NOTFOUND;
                break;
            }
            // A pairing id has to be registered even when no buttons exist. This empty document
            // runs through the same handlers and yields a registration without buttons.
            SStrCpy(pszButtons, 256, "<ocpbuttons></ocpbuttons>");
            p->u16ButtonsChecksum = 0;
        }
        const uint16_t u16 = blFromFile ? OsMemChecksum(pszButtons, (int32_t)strlen(pszButtons)) : 0;
        // An unchanged file needs no new POST unless the caller forces it or a pairing id is
        // waiting. Both monitor loops force it, as they have just withdrawn the old registration.
        if (!blPairingFound && !a_blForce && u16 == p->u16ButtonsChecksum)
        {
            OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::PostApiScannerEvent: COsMonitorCache::UpdateOcp(): checksums match, we don't have any work to do...");
            eosstsAnswer = blFromFile ? OS_STS_SUCCESS : OS_STS_FILE_NOTFOUND;
            break;
        }
        p->u16ButtonsChecksum = u16;
        if (!strstr(pszButtons, "<ocpbuttons>"))
        {
            OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::PostApiScannerEvent: button file doesn't have good data <%s> <%s>", p->szButtonsPath, pszButtons);
            eosstsAnswer = OS_STS_FILE_NOTFOUND;
            break;
        }
        // Set before the dispatch, because the handlers for button pictures and for the user's
        // picture check it before they open a file named in the document.
        p->bButtonsTrusted = blFromFile && ButtonsTrusted(p->szButtonsPath);
        // Runs the handlers further down. When it returns, pszEventButtons, pszDisplayImage and
        // szSecurityPin hold what this document gave, and the lines below read them.
        if (p->posxml)
            p->posxml->DocumentLoadAndDispatch(pszButtons, nullptr);
        const uint64_t u64EventButtons = p->pszEventButtons ? strlen(p->pszEventButtons) : 0;
        // The two parts without a fixed limit, the buttons and the picture, are measured. The
        // 65536 covers the fixed text and the small fields, whose buffers have 340, 256 and 100
        // bytes.
        const uint64_t u64Document = 65536 + u64EventButtons + (p->pszDisplayImage ? strlen(p->pszDisplayImage) : 0);
        pszDocument = (char *)OSMEMALLOC(u64Document, "COsUsbHttp::PostApiScannerEvent");
        if (!pszDocument)
        {
            OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::PostApiScannerEvent: OsMemAlloc failed...");
            eosstsAnswer = OS_STS_FAILURE;
            break;
        }
        // The id is a checksum of the buttons text, so it stays the same for the same buttons and
        // is 0 when there are none.
        const uint32_t u32JobId = u64EventButtons ? OsMemChecksum(p->pszEventButtons, (int32_t)u64EventButtons) : 0;
        char szDisplay[256];
        HexEncode(p->szDisplayString, 1024, szDisplay, sizeof(szDisplay));
        char szPairingJson[300] = {0}, szPairingMember[340] = {0}, szPin[100] = {0};
        OsUsbJsonEscape(szPairing, szPairingJson, sizeof(szPairingJson));
        if (blPairingFound)
            SStrPrintf(szPairingMember, sizeof(szPairingMember), "\"PairingId\":\"%s\",", szPairingJson);
        OsUsbJsonEscape(p->szSecurityPin, szPin, sizeof(szPin));
        // The placeholder that ExitOcpbuttons stores when no picture was found must not reach the
        // scanner, so an empty string is sent in its place.
        const char *szImage = p->pszDisplayImage && strcmp(p->pszDisplayImage, "@@@DISPLAYIMAGE@@@") != 0 ? p->pszDisplayImage : "";
        // pszEventButtons already is a complete member, "EventButtons":[...], and is put in last
        // without quoting. The form without buttons also leaves the display text, the PIN and the
        // picture empty.
        if (a_blWithButtons && u64EventButtons)
            SStrPrintf(pszDocument, u64Document,
                       "{\"EventType\":\"SetOcpButtons\",%s\"PCID\":\"%s\",\"EventSeqNum\":\"%u\",\"DisplayString\":\"%s\",\"SecurityPin\":\"%s\",\"JobInfoId\":"
                       "\"%u\",\"DisplayImage\":\"%s\",%s}",
                       szPairingMember, p->szPcid, p->u32EventSeqNum.load(), szDisplay, szPin, u32JobId, szImage, p->pszEventButtons);
        else
            SStrPrintf(pszDocument, u64Document,
                       "{\"EventType\":\"SetOcpButtons\",%s\"PCID\":\"%s\",\"EventSeqNum\":\"%u\",\"DisplayString\":\"%s\",\"SecurityPin\":\"%s\",\"JobInfoId\":"
                       "\"%u\",\"DisplayImage\":\"%s\"}",
                       szPairingMember, p->szPcid, p->u32EventSeqNum.load(), "", "", u32JobId, "");
        if (p->bStopping.load())
        {
            OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::PostApiScannerEvent: exit monitor network...");
            eosstsAnswer = OS_STS_CANCEL;
            break;
        }
        char *pszReply = nullptr;
        uint32_t u32Reply = 0;
        int32_t i32Status = 0;
        EOSSTS eossts = WriteRead("POST", "api/scanner/event", pszDocument, (uint32_t)strlen(pszDocument), &pszReply, &u32Reply, 10000, false, &i32Status, false);
        blPosted = true;
        if (i32Status == 403)
            eossts = OS_STS_NOTOWNER;
        // Too many requests: the scanner is busy, which the setup wizard is
        // told as such (a retry follows with the next registration).
        else if (i32Status == 429)
            eossts = OS_STS_BUSY;
        if (p->bStopping.load())
        {
            OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::PostApiScannerEvent: exit monitor network...");
            OSMEMFREEIF(pszReply);
            eosstsAnswer = OS_STS_CANCEL;
            break;
        }
        if (eossts != OS_STS_SUCCESS)
        {
            if (eossts != 16)
                OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::PostApiScannerEvent: WriteRead failed...POST %s/api/scanner/event <%d> <%s>", p->szServer, (int)eossts,
                      pszReply ? pszReply : "");
            eosstsAnswer = eossts;
        }
        else if (!pszReply || !u32Reply)
        {
            OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::PostApiScannerEvent: WriteRead failed to get data...POST %s/api/scanner/event <%s>", p->szServer, "");
            eosstsAnswer = OS_STS_FAILURE;
        }
        else if (strstr(pszReply, "<html>") || (i32Status != 0 && i32Status != 200))
        {
            OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::PostApiScannerEvent: WriteRead payload reports an error...POST %s/api/scanner/event <%s> <%s>", p->szServer,
                  "", pszReply);
            eosstsAnswer = OS_STS_FAILURE;
        }
        else if (!blFromFile)
        {
            OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::PostApiScannerEvent: we don't have any buttons, returning FILE_NOTFOUND...");
            // The scanner accepted the registration, but there is nothing to press. As this is not
            // success, both monitor loops set bReregister again and retry after their wait, by
            // which time a buttons file may exist.
            eosstsAnswer = OS_STS_FILE_NOTFOUND;
        }
        else
        {
            if (!p->bMonitoringReported && p->plnkUnsolicited)
            {
                p->bMonitoringReported = true;
                // Announces the first successful registration through the same queue as real
                // presses. "monitoring" is not a number, so EventHandle finds no button for it,
                // writes the record to the events file and starts nothing.
                const char szMonitoring[] = "{\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}";
                char *psz = (char *)OSMEMALLOC(sizeof(szMonitoring), "COsUsbHttp::PostApiScannerEvent");
                OsUsbHttpReply reply = {i32Status, psz};
                if (psz)
                    memcpy(psz, szMonitoring, sizeof(szMonitoring));
                if (!psz || !p->plnkUnsolicited->Add(&reply))
                {
                    OSLOG(OS_LOG_ERROR, "event>>> COsUsbHttp::PostApiScannerEvent: Add unsolicited...<%s>", szMonitoring);
                    OSMEMFREEIF(psz);
                }
                else if (p->posthreadEvent)
                    p->posthreadEvent->Signal(1);
            }
            eosstsAnswer = OS_STS_SUCCESS;
        }
        OSMEMFREEIF(pszReply);
    } while (false);

    // The setup program gets its answer here, and just when a pairing id was used, the POST stage
    // was reached and no earlier answer is still lying there.
    if (blPairingFound && blPosted && OsFileExists(p->szPifilterset) && !OsFileExists(p->szPistatus))
    {
        OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::PostApiScannerEvent blPairingIdFound...%d", (int)blPairingFound);
        const char *szStatus = (eosstsAnswer == 0 || eosstsAnswer == 257) ? "success" : eosstsAnswer == 4 ? "busy" : eosstsAnswer == 16 ? "notowner" : "fail";
        OsUsbHttpWriteText(p->szPistatus, szStatus, 1000);
        OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::PostApiScannerEvent: pistatus write %s: <%s>", p->szPistatus, szStatus);
    }
    OSMEMFREEIF(pszButtons);
    OSMEMFREEIF(pszDocument);
    OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::PostApiScannerEvent: exit...%d", (int)eosstsAnswer);
    return eosstsAnswer;
}

// ---------------------------------------------------------------------------
// The ocpbuttons document

EOSSTS COsUsbHttp::COsUsbHttp_EnterOcpbuttons(OsXmlCallback *a_posxmlcallback)
{
    OsUsbHttpState *p = StateOf(a_posxmlcallback);
    if (!p)
        return OS_STS_SUCCESS;
    // Everything a previous document left is freed first, since the state owns these texts. The
    // pointers must become null again: PostApiScannerEvent measures them, and the handlers free
    // them before storing new ones. szDisplayString stays, as it may come from the user name.
    OSMEMFREEIF(p->pszEventButtons);
    OSMEMFREEIF(p->pszDisplayImage);
    p->pszEventButtons = nullptr;
    p->pszDisplayImage = nullptr;
    p->szDisplayImagePath[0] = 0;
    p->szSecurityPin[0] = 0;
    OSMEMFREEIF(p->buttonCurrent.pszImage);
    memset(&p->buttonCurrent, 0, sizeof(p->buttonCurrent));
    for (OsUsbHttpButton &button : p->aButtons)
    {
        // The picture has to be freed before memset wipes the only pointer to it. A number of 0
        // afterwards marks the slot as empty.
        OSMEMFREEIF(button.pszImage);
        memset(&button, 0, sizeof(button));
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsDisplayimage(OsXmlCallback *a_posxmlcallback)
{
    OsUsbHttpState *p = StateOf(a_posxmlcallback);
    if (p)
        SStrCpy(p->szDisplayImagePath, sizeof(p->szDisplayImagePath), Data(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

namespace
{
void SetDisplayString(OsUsbHttpState *p, const char *a_szText)
{
    SStrCpy(p->szDisplayString, sizeof(p->szDisplayString), a_szText);
    if (OsUsbHttpCfgLong(s_u32AddHostname, 0) != 0)
    {
        char szHost[256] = {0};
        // One byte less than the zeroed buffer is offered, so the name is terminated even if
        // gethostname cuts it. "Ann" on the host "desk" becomes "Ann - desk"; if the call fails,
        // the text stays as it was.
        if (gethostname(szHost, sizeof(szHost) - 1) == 0)
        {
            SStrCat(p->szDisplayString, sizeof(p->szDisplayString), " - ");
            SStrCat(p->szDisplayString, sizeof(p->szDisplayString), szHost);
        }
    }
}
} // namespace

EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsDisplaystring(OsXmlCallback *a_posxmlcallback)
{
    OsUsbHttpState *p = StateOf(a_posxmlcallback);
    if (p)
        SetDisplayString(p, Data(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsSecuritypin(OsXmlCallback *a_posxmlcallback)
{
    OsUsbHttpState *p = StateOf(a_posxmlcallback);
    if (p)
        SStrCpy(p->szSecurityPin, sizeof(p->szSecurityPin), Data(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::COsUsbHttp_EnterOcpbuttonsButton(OsXmlCallback *a_posxmlcallback)
{
    OsUsbHttpState *p = StateOf(a_posxmlcallback);
    if (p)
    {
        // The elements of one button gather in buttonCurrent. It must be emptied here, or a button
        // that lacks an element would inherit the one before it.
        OSMEMFREEIF(p->buttonCurrent.pszImage);
        memset(&p->buttonCurrent, 0, sizeof(p->buttonCurrent));
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsButtonButtonnumber(OsXmlCallback *a_posxmlcallback)
{
    OsUsbHttpState *p = StateOf(a_posxmlcallback);
    // Text that is not a number gives 0, and ExitOcpbuttonsButton then drops the button.
    if (p)
        p->buttonCurrent.lNumber = (int32_t)strtol(Data(a_posxmlcallback), nullptr, 10);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsButtonText(OsXmlCallback *a_posxmlcallback)
{
    OsUsbHttpState *p = StateOf(a_posxmlcallback);
    if (p)
        SStrCpy(p->buttonCurrent.szText, sizeof(p->buttonCurrent.szText), Data(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsButtonPapersource(OsXmlCallback *a_posxmlcallback)
{
    OsUsbHttpState *p = StateOf(a_posxmlcallback);
    if (!p)
        return OS_STS_SUCCESS;
    const char *sz = Data(a_posxmlcallback);
    // Turns the document's words into the spelling the registration uses. A word that is not
    // recognised is logged and does not cost the user the button.
    const char *szSource = strcasecmp(sz, "adf") == 0 ? "ADF" : strcmp(sz, "flatbed") == 0 ? "Flatbed" : strcmp(sz, "either") == 0 ? "Either" : nullptr;
    if (!szSource)
    {
        OSLOG(OS_LOG_ERROR, "unrecognized papersource...<%s>..using either", sz);
        szSource = "Either";
    }
    SStrCpy(p->buttonCurrent.szPaperSource, sizeof(p->buttonCurrent.szPaperSource), szSource);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsButtonFilename(OsXmlCallback *a_posxmlcallback)
{
    OsUsbHttpState *p = StateOf(a_posxmlcallback);
    const char *sz = Data(a_posxmlcallback);
    // Without the ownership check on the buttons file no picture it names is opened. The button
    // itself stays, just without a picture.
    if (!p || !sz[0] || !p->bButtonsTrusted)
        return OS_STS_SUCCESS;
    char *psz = FileBase64(sz);
    // If the file cannot be read or encoded, a picture that was set earlier for this button is
    // kept.
    if (psz)
    {
        OSMEMFREEIF(p->buttonCurrent.pszImage);
        p->buttonCurrent.pszImage = psz;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsButtonOcpgraphiclocation(OsXmlCallback *a_posxmlcallback)
{
    OsUsbHttpState *p = StateOf(a_posxmlcallback);
    if (!p)
        return OS_STS_SUCCESS;
    const char *sz = Data(a_posxmlcallback);
    const char *szLocation = strcasecmp(sz, "leftoftext") == 0    ? "Left"
                             : strcmp(sz, "topoftext") == 0       ? "Top"
                             : strcmp(sz, "bottomoftext") == 0    ? "Bottom"
                             : strcmp(sz, "rightoftext") == 0     ? "Right"
                                                                  : nullptr;
    if (!szLocation)
    {
        OSLOG(OS_LOG_ERROR, "unrecognized ocpgraphiclocation...<%s>..using leftoftext", sz);
        szLocation = "Left";
    }
    SStrCpy(p->buttonCurrent.szLocation, sizeof(p->buttonCurrent.szLocation), szLocation);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsButtonProgram(OsXmlCallback *a_posxmlcallback)
{
    OsUsbHttpState *p = StateOf(a_posxmlcallback);
    if (p)
        SStrCpy(p->buttonCurrent.szProgram, sizeof(p->buttonCurrent.szProgram), Data(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttonsButton(OsXmlCallback *a_posxmlcallback)
{
    OsUsbHttpState *p = StateOf(a_posxmlcallback);
    if (!p)
        return OS_STS_SUCCESS;
    const int32_t l = p->buttonCurrent.lNumber;
    // Slots 1 to 31 can be used, and the device may allow fewer: with u32MaxButtons at 8, the
    // numbers 0 and 9 are dropped. If a number occurs twice, the later button replaces the earlier
    // one.
    if (l >= 1 && (uint32_t)l <= p->u32MaxButtons && l <= 31)
    {
        OSMEMFREEIF(p->aButtons[l].pszImage);
        p->aButtons[l] = p->buttonCurrent;
        // The structure copy above left two pointers to one picture. Clearing this one leaves the
        // slot as its single owner, so the next EnterOcpbuttonsButton does not free it.
        p->buttonCurrent.pszImage = nullptr;
        if (!p->aButtons[l].pszImage)
            p->aButtons[l].pszImage = (char *)OSMEMALLOC(1, "COsUsbHttp::ExitOcpbuttonsButton");
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::COsUsbHttp_ExitOcpbuttons(OsXmlCallback *a_posxmlcallback)
{
    OsUsbHttpState *p = StateOf(a_posxmlcallback);
    if (!p)
        return OS_STS_SUCCESS;
    OSMEMFREEIF(p->pszDisplayImage);
    p->pszDisplayImage = nullptr;
    char szPicture[OS_PATH_SIZE] = {0};
    // The picture is looked for in three steps: the one named in the document, made at 64 by 64,
    // then the user's file in the avatars folder, and last a placeholder text. Each step runs just
    // when the ones before gave nothing.
    if (p->szDisplayImagePath[0] && p->bButtonsTrusted && OsUsbMakeUserPicture(szPicture, sizeof(szPicture), 64, 64, p->szDisplayImagePath))
    {
        p->pszDisplayImage = FileBase64(szPicture);
        if (p->pszDisplayImage)
            OSLOG(OS_LOG_INFO, "user image from registercallback caller...");
    }
    if (!p->pszDisplayImage && p->szUsername[0])
    {
        // The user name comes from the session: it names a file in the avatars folder, nothing else.
        char szAvatar[OS_PATH_SIZE];
        SStrCpy(szAvatar, sizeof(szAvatar), OsUsbHttpCfgText(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED));
        OsFilePathAppend(szAvatar, sizeof(szAvatar), "vtscannerservice");
        OsFilePathAppend(szAvatar, sizeof(szAvatar), "avatars");
        char szName[300];
        SStrPrintf(szName, sizeof(szName), "%s.png", p->szUsername);
        // A name containing a slash or the name ".." is not used, so the path built here cannot
        // leave the avatars folder.
        if (!strchr(p->szUsername, '/') && strcmp(p->szUsername, "..") != 0)
        {
            OsFilePathAppend(szAvatar, sizeof(szAvatar), szName);
            p->pszDisplayImage = FileBase64(szAvatar);
            if (p->pszDisplayImage)
                OSLOG(OS_LOG_INFO, "user image from username.png file...");
        }
    }
    if (!p->pszDisplayImage)
    {
        OSLOG(OS_LOG_INFO, "user image not found...<%s>", p->szDisplayImagePath);
        p->pszDisplayImage = (char *)OSMEMALLOC(32, "COsUsbHttp::ExitOcpbuttons");
        if (p->pszDisplayImage)
            SStrCpy(p->pszDisplayImage, 32, "@@@DISPLAYIMAGE@@@");
    }
    uint64_t u64Size = 1 << 20;
    char *psz = (char *)OSMEMALLOC(u64Size, "COsUsbHttp::ExitOcpbuttons");
    if (!psz)
    {
        OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
        return OS_STS_SUCCESS;
    }
    SStrCpy(psz, u64Size, "\"EventButtons\":[");
    bool blFirst = true;
    for (int i = 1; i <= 31; i++)
    {
        OsUsbHttpButton &button = p->aButtons[i];
        // An empty slot has the number 0. The number is compared with the device's limit again
        // before it goes into the registration.
        if (button.lNumber == 0 || (uint32_t)button.lNumber > p->u32MaxButtons)
            OSLOG(OS_LOG_INFO, "Skipping #%d: no data...%d", i, (int)button.lNumber);
        else if (!button.szProgram[0] || !OsFileExists(button.szProgram))
            OSLOG(OS_LOG_INFO, "Skipping #%d: missing program...%d <%s>", i, (int)button.lNumber, button.szProgram);
        else
        {
            const uint64_t u64Image = button.pszImage ? strlen(button.pszImage) : 0;
            const uint64_t u64Used = strlen(psz);
            // Room is needed for the picture plus 2600 bytes for the other members of the entry.
            // At the start 16 of 1048576 bytes are used. A picture of 2000000 characters does not
            // fit, so the new size is 1048576 + 2000000 + 1049088 = 4097664, which leaves about a
            // megabyte for later buttons.
            if (u64Size - u64Used < u64Image + 2600)
            {
                const uint64_t u64New = u64Size + u64Image + 1049088;
                char *pszNew = (char *)OSMEMALLOC(u64New, "COsUsbHttp::ExitOcpbuttons");
                if (!pszNew)
                    break;
                memcpy(pszNew, psz, u64Used + 1);
                OSMEMFREEIF(psz);
                psz = pszNew;
                u64Size = u64New;
            }
            char szText[2100];
            // The limit of 1025 bytes lets 512 bytes of the button's text through as 1024 digits
            // and a zero.
            HexEncode(button.szText, 1024, szText, 1025);
            SStrCatf(psz, u64Size, "%s{\"ButtonNumber\":\"%d\",\"Text\":\"%s\",\"PaperSource\":\"%s\",\"OcpGraphicLocation\":\"%s\",\"Image\":\"%s\"}",
                     blFirst ? "" : ",", (int)button.lNumber, szText, button.szPaperSource[0] ? button.szPaperSource : "Either",
                     button.szLocation[0] ? button.szLocation : "Left", button.pszImage ? button.pszImage : "");
            blFirst = false;
        }
        // The picture is now part of the text being built, so its copy can go. The pointer must be
        // cleared, because the next EnterOcpbuttons frees the slots again.
        OSMEMFREEIF(button.pszImage);
        button.pszImage = nullptr;
    }
    SStrCat(psz, u64Size, "]");
    // With no usable button the whole member becomes an empty string. PostApiScannerEvent sees its
    // length of 0 and sends the form without buttons.
    if (!strstr(psz, "ButtonNumber"))
        psz[0] = 0;
    p->pszEventButtons = psz;
    return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// User changes and panel updates

void COsUsbHttp::MonitorUserChanged(const char *a_szLoggedOn, const char *a_szUserState, const char *a_szUser)
{
    if (!m_pstate)
        return;
    OsUsbHttpState *p = m_pstate;
    OSLOG(OS_LOG_INFO, "event>>> MonitorUserChanged(%s,%s,%s)", a_szLoggedOn ? a_szLoggedOn : "", a_szUserState ? a_szUserState : "", a_szUser ? a_szUser : "");
    // Name, state and display text change together under the lock. It is released before the slow
    // requests below, because NoUser and EventHandle spin on the same lock.
    OsSyncSpinLock(&p->lockUser);
    SStrCpy(p->szLoggedOn, sizeof(p->szLoggedOn), a_szLoggedOn ? a_szLoggedOn : "");
    SStrCpy(p->szUserState, sizeof(p->szUserState), a_szUserState ? a_szUserState : "");
    // Just the exact text "true" counts as logged on. Null and any other text clear the user.
    const bool blOn = a_szLoggedOn && strcmp(a_szLoggedOn, "true") == 0;
    if (blOn)
    {
        SStrCpy(p->szUsername, sizeof(p->szUsername), a_szUser ? a_szUser : "");
        SetDisplayString(p, p->szUsername);
    }
    else
    {
        p->szUsername[0] = 0;
        p->szDisplayString[0] = 0;
    }
    OsSyncSpinUnlock(&p->lockUser);
    if (!blOn)
    {
        // On the network the long poll occupies the socket, so it is cancelled, given 100 ms to
        // let go, and the registration is withdrawn from this thread. On USB waking the poll is
        // enough: MonitorUsbCycle then finds no user and withdraws it. Both rely on the name
        // having been cleared above, or the monitor thread would register the old user again.
        if (p->possocket)
        {
            p->possocket->HttpCancel(0);
            OsSleep(100, __FILE__, __LINE__);
            DeleteApiScannerEvent(false, true, true);
        }
        if (p->poswire)
            p->poswire->Wake();
    }
    // Set before the signal, so that a monitor thread woken from its cooldown finds the request
    // already there.
    p->bReregister = true;
    if (p->posthreadMonitor)
        p->posthreadMonitor->Signal(1);
}

bool COsUsbHttp::UpdateOcp(bool a_blWake)
{
    if (!m_pstate)
        return true;
    OSLOG(OS_LOG_INFO, "event>>> COsUsbHttp::UpdateOcp()");
    // The flag comes before the wake-up, so the poll that returns early sees it and registers
    // again. Without a_blWake the new buttons wait until the running poll ends by itself.
    m_pstate->bReregister = true;
    if (a_blWake)
    {
        if (m_pstate->possocket)
            m_pstate->possocket->HttpCancel(0);
        else if (m_pstate->poswire && m_pstate->bUsbOpen)
            m_pstate->poswire->Wake();
        if (m_pstate->posthreadMonitor)
            m_pstate->posthreadMonitor->Signal(1);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The event thread

uint32_t COsUsbHttp::Event(COsThread *a_posthread)
{
    COsUsbHttp *posusbhttp = (COsUsbHttp *)a_posthread->GetArg();
    OsUsbHttpState *p = posusbhttp->m_pstate;
    // Releases MonitorStart, which spins until this value is no longer 11.
    p->lEventState = 0;
    while (a_posthread->GetState() == 1)
    {
        a_posthread->Wait(-1, __FILE__, __LINE__);
        // The queue is emptied completely after each wake-up, so a reply added while another is
        // being handled does not depend on a signal of its own.
        for (;;)
        {
            OsUsbHttpReply *preply = (OsUsbHttpReply *)p->plnkUnsolicited->GetFirst(__func__, __FILE__, __LINE__, true, false);
            if (!preply)
            {
                // GetFirst leaves the list locked even when it finds nothing, so this way out has
                // to unlock too.
                p->plnkUnsolicited->Unlock();
                break;
            }
            char *pszText = preply->pszText;
            p->plnkUnsolicited->Remove(preply, false, false);
            // Unlocked before the event is handled, since that reads and writes files for some
            // time and the monitor thread must be able to add replies meanwhile. The text pointer
            // was taken out before the entry was removed, and this thread now owns it.
            p->plnkUnsolicited->Unlock();
            if (pszText)
                posusbhttp->EventHandle(pszText);
            OSMEMFREEIF(pszText);
        }
    }
    return 0;
}

void COsUsbHttp::EventHandle(const char *a_szEvent)
{
    OsUsbHttpState *p = m_pstate;
    char szEvent[1024];
    SStrCpy(szEvent, sizeof(szEvent), a_szEvent);
    // Text without any brace cannot hold an event and is dropped without a record.
    char *pBrace = strchr(szEvent, '{');
    if (!pBrace)
        return;
    char *pszButtons = nullptr;
    uint64_t u64Buttons = 0;
    char szProgram[512] = {0}, szOwner[512] = {0};
    const char *szButtonStart = nullptr, *szButtonEnd = nullptr;
    if (OsFileReadFile(p->szButtonsPath, &pszButtons, true, 0, &u64Buttons, 3000) == OS_STS_SUCCESS && pszButtons)
    {
        COsJson *posjson = OsMemNew(COsJson);
        char szValue[64] = {0};
        // The press arrives as the button's number in text form: "3" gives 3. Text that is no
        // number, or an event that does not parse, gives 0 and matches no button.
        const int32_t lNumber = posjson && posjson->Load(szEvent) && posjson->Get("Event", szValue, sizeof(szValue)) ? (int32_t)strtol(szValue, nullptr, 10) : 0;
        if (posjson)
            OsMemDelete(posjson);
        if (lNumber > 0)
        {
            char szNeedle[64];
            SStrPrintf(szNeedle, sizeof(szNeedle), "<buttonnumber>%d</buttonnumber>", (int)lNumber);
            for (const char *q = strstr(pszButtons, "<button>"); q; q = strstr(q + 1, "<button>"))
            {
                const char *qEnd = strstr(q, "</button>");
                if (!qEnd)
                    break;
                // The number may be found in a later button, so it counts just when it lies before
                // this button's closing tag. When looking for 2, the search from button 1 already
                // finds it, but behind the end of button 1, and the loop moves on.
                const char *qFound = strstr(q, szNeedle);
                if (qFound && qFound < qEnd)
                {
                    szButtonStart = q;
                    // The 9 is the length of "</button>", so the piece holds the whole element.
                    // Both pointers point into pszButtons, which must not be freed before the
                    // program start at the end.
                    szButtonEnd = qEnd + 9;
                    break;
                }
            }
            if (szButtonStart)
            {
                std::string strButton(szButtonStart, (size_t)(szButtonEnd - szButtonStart));
                OsUsbTagValue(strButton.c_str(), strButton.size(), "program", szProgram, sizeof(szProgram));
                OsUsbTagValue(strButton.c_str(), strButton.size(), "owner", szOwner, sizeof(szOwner));
                if (szProgram[0])
                    OsFilePathClean(szProgram, '/');
                if (szOwner[0])
                    OsFilePathClean(szOwner, '/');
            }
        }
    }
    // The members put in front of the device's own; every text is escaped, so
    // the line stays one JSON object whatever the files and the device hold.
    char szEscaped[1100];
    std::string strFront;
    char szTimestamp[32];
    SStrPrintf(szTimestamp, sizeof(szTimestamp), "%llu", (unsigned long long)time(nullptr));
    // The name is escaped into a local buffer under the lock, because a user change can rewrite it
    // at any moment.
    OsSyncSpinLock(&p->lockUser);
    OsUsbJsonEscape(p->szUsername, szEscaped, sizeof(szEscaped));
    OsSyncSpinUnlock(&p->lockUser);
    // The front part ends with a comma, ready for the device's members to follow.
    strFront = std::string("{\"timestamp\":\"") + szTimestamp + "\",\"username\":\"" + szEscaped + "\",";
    if (szOwner[0])
    {
        OsUsbJsonEscape(szOwner, szEscaped, sizeof(szEscaped));
        strFront += std::string("\"owner\":\"") + szEscaped + "\",";
    }
    if (szProgram[0])
    {
        OsUsbJsonEscape(szProgram, szEscaped, sizeof(szEscaped));
        strFront += std::string("\"program\":\"") + szEscaped + "\",";
    }
    std::string strEvent;
    COsJson *posjson = OsMemNew(COsJson);
    const bool blJson = posjson && posjson->Load(szEvent);
    if (posjson)
        OsMemDelete(posjson);
    if (blJson && szEvent[0] == '{')
    {
        // An empty object gets no trailing comma.
        std::string strRest(szEvent + 1);
        // The device's opening brace has been cut off, since strFront brings its own. For the user
        // ann, {"Event":"3"} becomes {"timestamp":"...","username":"ann","Event":"3"}. For {} the
        // rest is just the closing brace, so the comma before it is taken away.
        size_t pos = strRest.find_first_not_of(" \t\r\n");
        if (pos != std::string::npos && strRest[pos] == '}')
            strFront.pop_back();
        strEvent = strFront + strRest;
    }
    else
    {
        // The device's text is no JSON object: it travels as a text member.
        OsUsbJsonEscape(szEvent, szEscaped, sizeof(szEscaped));
        strEvent = strFront + "\"event\":\"" + szEscaped + "\"}";
    }
    // The record is written before the program starts, so a program that reads the events file
    // finds its own press there. A failed write is logged and does not keep the program from
    // starting.
    if (OsUsbHttpWriteText(p->szEvents, strEvent.c_str(), 10000) != OS_STS_SUCCESS)
        OSLOG(OS_LOG_ERROR, "event>>> OsFileWriteFile failed...<%s>", p->szEvents);
    // The ownership of the buttons file is checked again at each press, because the file was read
    // anew for this event and may have changed since the registration. Outside the scanner service
    // the press is recorded and nothing is started.
    if (szButtonStart && InService() && ButtonsTrusted(p->szButtonsPath))
    {
        std::string strButton(szButtonStart, (size_t)(szButtonEnd - szButtonStart));
        if (!SpawnButton(strButton.c_str()))
            OSLOG(OS_LOG_ERROR, "COsMonitorCache::Spawn failed...<%s>", strButton.c_str());
    }
    OSMEMFREEIF(pszButtons);
    OSLOG(OS_LOG_INFO, "event>>> COsMonitorCache::ButtonEvent: <%s> <%s>", p->szEvents, strEvent.c_str());
}
