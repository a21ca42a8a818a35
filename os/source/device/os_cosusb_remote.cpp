// Remote control between processes that have one scanner open: a requester
// pauses the owner's transfer on a pipe and resumes it, or hands the owner's
// pending read a block of data as if the device had sent it.
//
// Per pipe of a device there are three named objects and one file, all named
// "vpl_<vid>_<pid>_<serial>_<pipe>_<suffix>": the mutex that serialises the
// requesters (held from pause to resume; a requester that dies leaves it
// abandoned, which resumes the owner too), the manual-reset pause and
// alternate events that the requester sets and the owner resets to
// acknowledge, and the alternate-data block in the shared root folder.
//
// No still-image service owns a pipe here: a pause is settled by the owner's
// acknowledgement (or by there being no owner, or by its silence until the
// pause time-out), never by asking for a service. The owner lets go of the
// interface it claimed before it acknowledges, so that the requester can
// claim it, and claims it again once resumed.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_costime.h"
#include "os_cosusb.h"
#include "os_cosusb_deviceconfig.h"
#include "os_cosusb_impl.h"

namespace
{
// Indexed by the pipe number, so the order must match the OS_USBPIPE_ values. The text becomes
// part of the object names, and requester and owner meet only if both build the same name.
const char *const s_aszPipeShortName[] = {"",          "bulkin",        "bulkout", "control", "imagefront", "imagerear", "interrupt",
                                          "bulkinterrupt", "lockin", "lockout", "mgrin",      "mgrout",    "bulkoutinterrupt"};
// This checks the number of entries, not their order: a pipe inserted in the middle of the
// enumeration needs its text at the same place in the table.
static_assert(sizeof(s_aszPipeShortName) / sizeof(s_aszPipeShortName[0]) == OS_USBPIPE_LAST, "a short name per pipe");

// How often a requester looks whether its event was taken.
const int32_t s_i32LookMs = 100;
// The longest an alternate delivery waits for the owner.
const int32_t s_i32AlternateWaitMs = 5000;
// A requester's wait for the mutex.
const int32_t s_i32MutexWaitMs = 1000;
// The owner's wait for the resume is cut into slices to look at its cancel.
const int32_t s_i32PauseSliceMs = 100;

// Guards the indexing of s_aszPipeShortName and of the per-pipe handle arrays. The undefined pipe
// is refused although the table has an empty entry for it.
bool ValidPipe(int32_t a_eosusbpipe)
{
    return a_eosusbpipe > OS_USBPIPE_UNDEFINED && a_eosusbpipe < OS_USBPIPE_LAST;
}

// "Global\" and the object's name.
bool KernelName(char *a_szName, uint64_t a_u64Size, int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber, int32_t a_eosusbpipe,
                const char *a_szSuffix)
{
    // Returns false when the pipe is not valid or the name does not fit. For example vid 0x1234,
    // pid 0x0abc, serial "A 1", bulk-in and "mutex" give
    // "Global\vpl_1234_0abc_A%201_bulkin_mutex".
    char szName[512];
    OsUsbObjectName(nullptr, szName, sizeof(szName), a_lVid, a_lPid, a_szSerialNumber, a_eosusbpipe, a_szSuffix);
    return szName[0] && SStrPrintf(a_szName, a_u64Size, "Global\\%s", szName) >= 0;
}

// The alternate-data file: the shared root folder, made when missing, and
// the object's name.
bool AlternatePath(char *a_szPath, uint64_t a_u64Size, int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber, int32_t a_eosusbpipe, bool a_blCreate)
{
    // Without a configured root folder there is no place both processes could agree on, so the
    // path is refused instead of falling back to some other folder.
    const char *szRoot = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED) : nullptr;
    if (!szRoot || !szRoot[0])
    {
        return false;
    }
    // The requester passes true because it writes the block; the owner passes false, as a missing
    // folder just means that there is nothing to read.
    if (a_blCreate && access(szRoot, F_OK) != 0)
    {
        OsFileCreateDirectory(szRoot);
    }
    char szName[512];
    OsUsbObjectName(nullptr, szName, sizeof(szName), a_lVid, a_lPid, a_szSerialNumber, a_eosusbpipe, "alternate.shm");
    if (!szName[0])
    {
        return false;
    }
    SStrCpy(a_szPath, a_u64Size, szRoot);
    OsFilePathAppend(a_szPath, a_u64Size, szName);
    return true;
}

// The handle slots in the state structures are void pointers; all of them hold a COsSync made by
// this file, which is what makes the cast valid.
COsSync *Sync(void *a_pv)
{
    return (COsSync *)a_pv;
}

// Deletes the object in a slot and leaves the slot null, so closing twice does nothing and a later
// open sees that it has to make a new one.
void CloseSync(void **a_ppv)
{
    COsSync *possync = Sync(*a_ppv);
    *a_ppv = nullptr;
    if (possync)
    {
        OsMemDelete(possync);
    }
}

// Opens the named object, else creates it (a manual-reset event, or a mutex
// not owned); null when neither works.
COsSync *OpenOrCreate(EOSSYNCTYPE a_eossynctype, const char *a_szName)
{
    COsSync *possync = OsMemNew(COsSync);
    if (!possync)
    {
        return nullptr;
    }
    if (a_eossynctype == EOSSYNCTYPE_MUTEX)
    {
        // Opening comes first so that a mutex the other process already made is joined; creation
        // is the fallback for whoever arrives first.
        if (possync->MutexOpen(a_szName) == OS_STS_SUCCESS || possync->MutexCreate(a_szName) == OS_STS_SUCCESS)
        {
            return possync;
        }
    }
    else if (possync->EventCreateManual(a_szName) == OS_STS_SUCCESS)
    {
        return possync;
    }
    OsMemDelete(possync);
    return nullptr;
}
} // namespace

// Appends a_szText at *a_pu64At and moves the position on. Anything but letters, digits, dot,
// underscore and hyphen becomes a percent sign and two hex digits, so "A/1" turns into "A%2F1" and
// a serial number cannot add a folder to the alternate path. The percent sign is encoded too,
// which keeps different texts different. A null text counts as empty.
bool OsUsbAppendNameText(char *a_szName, uint64_t a_u64Size, uint64_t *a_pu64At, const char *a_szText)
{
    static const char s_szHex[] = "0123456789ABCDEF";
    uint64_t u64At = *a_pu64At;
    for (const unsigned char *pu8 = (const unsigned char *)(a_szText ? a_szText : ""); *pu8; pu8++)
    {
        const bool blPlain = (*pu8 >= 'A' && *pu8 <= 'Z') || (*pu8 >= 'a' && *pu8 <= 'z') || (*pu8 >= '0' && *pu8 <= '9') || *pu8 == '.' || *pu8 == '_' ||
                             *pu8 == '-';
        // The comparison is >= to keep one byte for the terminator: with a size of 8 and position
        // 5, a plain character still fits (6), an encoded one does not (8). On false the position
        // is unchanged, but the buffer may hold a part of the text without a terminator, so the
        // caller has to discard it.
        if (u64At + (blPlain ? 1 : 3) >= a_u64Size)
        {
            return false;
        }
        if (blPlain)
        {
            a_szName[u64At++] = (char)*pu8;
        }
        else
        {
            a_szName[u64At++] = '%';
            a_szName[u64At++] = s_szHex[*pu8 >> 4];
            a_szName[u64At++] = s_szHex[*pu8 & 15];
        }
    }
    a_szName[u64At] = 0;
    *a_pu64At = u64At;
    return true;
}

// Builds the name common to all objects of a pipe. The result is either complete or the empty
// string, never a shortened name, because a cut name could match that of another device; callers
// test the first character to see a failure.
void OsUsbObjectName(COsUsb *, char *a_szName, uint64_t a_u64Size, int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber, int32_t a_eosusbpipe,
                     const char *a_szSuffix)
{
    if (!a_szName || a_u64Size == 0)
    {
        return;
    }
    a_szName[0] = 0;
    if (!ValidPipe(a_eosusbpipe))
    {
        OSLOG(1, "usb>>> unrecognized pipe...%d", (int)a_eosusbpipe);
        return;
    }
    // Masking to 16 bits keeps a sign-extended id at four hex digits, so both processes get the
    // same text.
    const int iLength = SStrPrintf(a_szName, a_u64Size, "vpl_%04x_%04x_", (unsigned)(a_lVid & 0xFFFF), (unsigned)(a_lPid & 0xFFFF));
    // A failed print is turned into a position at the end of the buffer, so that the test below
    // rejects it and nothing is appended.
    uint64_t u64At = iLength < 0 ? a_u64Size : (uint64_t)iLength;
    if (u64At >= a_u64Size || !OsUsbAppendNameText(a_szName, a_u64Size, &u64At, a_szSerialNumber) ||
        SStrPrintf(a_szName + u64At, a_u64Size - u64At, "_%s_%s", s_aszPipeShortName[a_eosusbpipe], a_szSuffix ? a_szSuffix : "") < 0)
    {
        a_szName[0] = 0;
    }
}

// The -1 means that there is no count, as opposed to a count of zero.
int32_t OsUsbFreeSystemPtes()
{
    OSLOG(4, "usb>>> OsUsbFreeSystemPtes: no count of free system page-table entries on this platform...");
    return -1;
}

// ---------------------------------------------------------------------------
// The requester.

EOSSTS COsUsb::RemoteControl(int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber, EOSUSBPIPE a_eosusbpipe, EOSUSBREMOTECONTROL a_eosusbremotecontrol,
                             size_t a_sizetData, const void *a_pvData)
{
    if (!m_posusbimpl)
    {
        return OS_STS_FAILURE;
    }
    return m_posusbimpl->RemoteControl(a_lVid, a_lPid, a_szSerialNumber, a_eosusbpipe, a_eosusbremotecontrol, a_sizetData, a_pvData);
}

// The mutex handle of a pipe stays in ahRemoteMutex from the first pause or alternate until
// RemoteControlClose, and later calls use it again. lRemotePaused is one flag for the whole
// object, not one per pipe, so a resume has to name the same pipe as the pause before it.
EOSSTS COsUsbImpl::RemoteControl(int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber, EOSUSBPIPE a_eosusbpipe,
                                 EOSUSBREMOTECONTROL a_eosusbremotecontrol, size_t a_sizetData, const void *a_pvData)
{
    if (!ValidPipe(a_eosusbpipe))
    {
        OSLOG(1, "usb>>> unrecognized pipe...%d", (int)a_eosusbpipe);
        return OS_STS_FAILURE;
    }
    void **ppvMutex = &m_pstate->ahRemoteMutex[a_eosusbpipe];
    char szName[600];
    // A vid of zero names no device, so no mutex is opened for it; the cases below have to turn
    // such a call away before they use the slot.
    if (a_lVid != 0 && (a_eosusbremotecontrol == OS_USBREMOTECONTROL_PAUSE || a_eosusbremotecontrol == OS_USBREMOTECONTROL_ALTERNATE) && !*ppvMutex)
    {
        if (!KernelName(szName, sizeof(szName), a_lVid, a_lPid, a_szSerialNumber, a_eosusbpipe, "mutex"))
        {
            return OS_STS_FAILURE;
        }
        OSLOG(8, "rc>>> opening mutex...<%s>", szName);
        COsSync *possync = OsMemNew(COsSync);
        if (possync && possync->MutexOpen(szName) != OS_STS_SUCCESS)
        {
            OSLOG(8, "rc>>> open failed, creating mutex...<%s>", szName);
            if (possync->MutexCreate(szName) != OS_STS_SUCCESS)
            {
                OsMemDelete(possync);
                possync = nullptr;
            }
        }
        if (!possync)
        {
            OSLOG(1, "rc>>> CreateMutex failed...");
            return OS_STS_FAILURE;
        }
        *ppvMutex = possync;
    }

    switch (a_eosusbremotecontrol)
    {
    case OS_USBREMOTECONTROL_PAUSE:
    {
        // Reported as success with neither the mutex taken nor lRemotePaused set; the resume case
        // answers in the same way, so a caller can keep its pause and resume pairs.
        if (OsUsbIsWia())
        {
            OSLOG(1, "rc>>> WIA can't do pauses (but we'll let it slide)...");
            return OS_STS_SUCCESS;
        }
        // One pause at a time: a second one, even on another pipe, gets OS_STS_LOCKED until the
        // resume.
        if (m_pstate->lRemotePaused)
        {
            return OS_STS_LOCKED;
        }
        // This has to stand before the wait, since with a vid of zero the slot may still be null.
        if (a_lVid == 0)
        {
            OSLOG(1, "rc>>> We don't do Self Pause anymore...");
            return OS_STS_FAILURE;
        }
        // The mutex is taken before the pause event is set. The owner acknowledges and then waits
        // for this mutex, so with the other order it could get the mutex at once and carry on as
        // if already resumed.
        const EOSSTS eosstsWait = Sync(*ppvMutex)->MutexWait(s_i32MutexWaitMs);
        if (eosstsWait == OS_STS_TIMEOUT)
        {
            OSLOG(8, "rc>>> Remote Pause denied (busy)...");
            return OS_STS_BUSY;
        }
        // Taken, or abandoned by a requester that ended: ours now either way.
        if (eosstsWait != OS_STS_SUCCESS && eosstsWait != OS_STS_ENDED)
        {
            OSLOG(1, "rc>>> WaitForSingleObject failed...%d", (int)eosstsWait);
        }
        // Set before the event is looked for, because from here on the call ends in success and a
        // resume is needed to give the mutex back, also when there turns out to be no owner.
        m_pstate->lRemotePaused = 1;
        KernelName(szName, sizeof(szName), a_lVid, a_lPid, a_szSerialNumber, a_eosusbpipe, "pause_event");
        OSLOG(8, "rc>>> open event...<%s>", szName);
        COsSync *possyncPause = OsMemNew(COsSync);
        // The event is opened and not created: if it does not exist, no owner is listening and
        // there is no acknowledgement to wait for. The mutex stays held.
        if (!possyncPause || possyncPause->EventOpen(szName) != OS_STS_SUCCESS)
        {
            OSLOG(8, "rc>>> open event failed, continuing");
            if (possyncPause)
            {
                OsMemDelete(possyncPause);
            }
            return OS_STS_SUCCESS;
        }
        possyncPause->EventSet();
        // The limit is in milliseconds and is tested before each 100 ms sleep, so it is rounded
        // up: 250 allows sleeps at 0, 100 and 200 and waits up to 300 ms. A limit of 0 does not
        // wait at all.
        const int32_t lLimit = OsUsbCfgLong(OS_CFGTAG_FORCEPAUSETIMEOUT, 0);
        int32_t lWaited = 0;
        while (lWaited < lLimit && possyncPause->EventIsSet())
        {
            OsSleep(s_i32LookMs, __FILE__, __LINE__);
            lWaited += s_i32LookMs;
        }
        if (!possyncPause->EventIsSet())
        {
            OSLOG(8, "rc>>> Remote Pause success...");
        }
        else
        {
            OSLOG(8, "rc>>> Remote Pause success (timeout)...");
            // Withdraws the request, so that RemoteOwnerPending does not report this pause to an
            // owner that looks after the time-out.
            possyncPause->EventReset();
        }
        OsMemDelete(possyncPause);
        return OS_STS_SUCCESS;
    }

    case OS_USBREMOTECONTROL_RESUME:
        if (OsUsbIsWia())
        {
            OSLOG(1, "rc>>> WIA can't do resumes (but we'll let it slide)...");
            return OS_STS_SUCCESS;
        }
        // A resume without a pause succeeds and must not touch the mutex, which this object does
        // not hold then.
        if (!m_pstate->lRemotePaused)
        {
            return OS_STS_SUCCESS;
        }
        if (a_lVid == 0)
        {
            OSLOG(1, "rc>>> We don't do Self Resume anymore...");
            return OS_STS_FAILURE;
        }
        // Releasing the mutex is the resume signal: it ends the wait in RemoteOwnerPause. The
        // handle stays in its slot for the next pause.
        if (*ppvMutex)
        {
            char szMutex[600] = "";
            Sync(*ppvMutex)->GetName(szMutex, sizeof(szMutex));
            Sync(*ppvMutex)->MutexRelease(szMutex);
        }
        m_pstate->lRemotePaused = 0;
        OSLOG(8, "rc>>> Remote Resume success...");
        return OS_STS_SUCCESS;

    case OS_USBREMOTECONTROL_ALTERNATE:
    {
        // The slot is null here when the vid is zero and no earlier call on this pipe opened the
        // mutex.
        if (!*ppvMutex)
        {
            OSLOG(1, "rc>>> CreateMutex failed...");
            return OS_STS_FAILURE;
        }
        COsSync *possyncMutex = Sync(*ppvMutex);
        // Held until the delivery is over, because the block and its event exist once per pipe and
        // a second requester would replace the data while the owner reads them.
        const EOSSTS eosstsWait = possyncMutex->MutexWait(s_i32MutexWaitMs);
        if (eosstsWait == OS_STS_TIMEOUT)
        {
            return OS_STS_BUSY;
        }
        if (eosstsWait != OS_STS_SUCCESS && eosstsWait != OS_STS_ENDED)
        {
            OSLOG(1, "rc>>> WaitForSingleObject failed...%d", (int)eosstsWait);
            return OS_STS_FAILURE;
        }
        char szMutex[600] = "";
        possyncMutex->GetName(szMutex, sizeof(szMutex));
        // Each way out after the mutex is taken goes through this, which gives the mutex back and
        // passes the status on.
        auto Release = [&](EOSSTS a_eossts) {
            possyncMutex->MutexRelease(szMutex);
            return a_eossts;
        };
        char szPath[OS_PATH_SIZE];
        if (!AlternatePath(szPath, sizeof(szPath), a_lVid, a_lPid, a_szSerialNumber, a_eosusbpipe, true))
        {
            OSLOG(1, "usb>>> OsMemSharedAlloc failed...<%s>", "");
            return Release(OS_STS_FAILURE);
        }
        OSLOG(8, "rc>>> creating shared memory...<%s>", szPath);
        // The block is a OsUsbAlternate header followed by the data. OS_USBALTERNATE_EXTRA is the
        // room added for the header, so it must not be less than sizeof(OsUsbAlternate); the owner
        // uses the same constant to check the size.
        const uint64_t u64Size = (uint64_t)a_sizetData + OS_USBALTERNATE_EXTRA;
        // The block replaces an older one and is the user's alone: made here
        // without group or other rights before the memory manager sizes it.
        unlink(szPath);
        // O_EXCL makes the call fail if something has appeared at the path since the unlink, and
        // then no block is allocated. The mode matters to the owner as well: RemoteOwnerAlternate
        // refuses a file that group or others may write.
        const int iFd = open(szPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (iFd >= 0)
        {
            close(iFd);
        }
        EOSSTS eossts = OS_STS_FAILURE;
        uint8_t *pu8Block = iFd < 0 ? nullptr
                                    : (uint8_t *)OSMEMSHAREDALLOC(OS_SHAREDALLOC_CREATETEMP, szPath, u64Size, 0, (int64_t)u64Size, OS_SHAREDLOCK_NONE,
                                                                  OS_SHAREDFLAG_NOPAGEFILE, &eossts);
        if (!pu8Block)
        {
            OSLOG(1, "usb>>> OsMemSharedAlloc failed...<%s>", szPath);
            unlink(szPath);
            return Release(OS_STS_FAILURE);
        }
        OsUsbAlternate *posusbalternate = (OsUsbAlternate *)pu8Block;
        // Only the header is cleared. That also leaves an empty serial number when none was given.
        memset(posusbalternate, 0, sizeof(*posusbalternate));
        posusbalternate->lVid = a_lVid;
        posusbalternate->lPid = a_lPid;
        if (a_szSerialNumber)
        {
            SStrNcpy(posusbalternate->szSerialNumber, sizeof(posusbalternate->szSerialNumber), a_szSerialNumber, sizeof(posusbalternate->szSerialNumber) - 1);
        }
        posusbalternate->sizetData = a_sizetData;
        if (a_sizetData && a_pvData)
        {
            // The data start right behind the header; RemoteOwnerAlternate reads from the same
            // offset.
            memcpy(pu8Block + sizeof(OsUsbAlternate), a_pvData, a_sizetData);
        }
        OSLOG(8, "rc>>> OsUsbAlternate.lVid           = %d", (int)posusbalternate->lVid);
        OSLOG(8, "rc>>> OsUsbAlternate.lPid           = %d", (int)posusbalternate->lPid);
        OSLOG(8, "rc>>> OsUsbAlternate.szSerialNumber = %s", posusbalternate->szSerialNumber);
        OSLOG(8, "rc>>> OsUsbAlternate.sizetData      = %d", (int)posusbalternate->sizetData);
        KernelName(szName, sizeof(szName), a_lVid, a_lPid, a_szSerialNumber, a_eosusbpipe, "alternate_event");
        OSLOG(8, "rc>>> opening event...<%s>", szName);
        COsSync *possyncAlternate = OpenOrCreate(EOSSYNCTYPE_EVENT, szName);
        if (!possyncAlternate)
        {
            OSLOG(1, "rc>>> CreateEvent failed...<%s>", szName);
            OSMEMFREE(pu8Block);
            return Release(OS_STS_FAILURE);
        }
        // Setting the event hands the block over, so header and data must be complete by now.
        possyncAlternate->EventSet();
        // At most 50 looks, 5000 ms in steps of 100. The block is kept during this time because
        // the owner clears the event only after it has copied the data or given up on them.
        for (int32_t lWaited = 0; lWaited < s_i32AlternateWaitMs && possyncAlternate->EventIsSet(); lWaited += s_i32LookMs)
        {
            OsSleep(s_i32LookMs, __FILE__, __LINE__);
        }
        OSMEMFREE(pu8Block);
        // After a time-out this takes the offer back; after an acknowledgement it changes nothing.
        // The status is success in both cases, so it does not tell the caller whether the data
        // were read.
        possyncAlternate->EventReset();
        OsMemDelete(possyncAlternate);
        return Release(OS_STS_SUCCESS);
    }

    default:
        OSLOG(1, "rc>>> Unrecognized a_eosusbremotecontrol...%d", (int)a_eosusbremotecontrol);
        return OS_STS_FAILURE;
    }
}

// Pause or resume for the device this object has found. It does nothing and reports success unless
// the pipe was opened with OS_USBPIPEFLAGS_PAUSE, and also while button events are monitored, so
// callers need not check this themselves.
EOSSTS COsUsbImpl::RemoteControlPipe(OsUsbInfo *a_posusbinfo, EOSUSBPIPE a_eosusbpipe, EOSUSBREMOTECONTROL a_eosusbremotecontrol)
{
    if (!a_posusbinfo || !ValidPipe(a_eosusbpipe) || !(m_pstate->osusbopen.aosusbopenpipe[a_eosusbpipe].ulFlags & OS_USBPIPEFLAGS_PAUSE) ||
        m_pstate->osusbopen.bMonitorButtonEvents)
    {
        return OS_STS_SUCCESS;
    }
    OSLOG(8, "usb>>> RemoteControl...");
    const EOSSTS eossts = RemoteControl(a_posusbinfo->osusbfind.lVid, a_posusbinfo->osusbfind.lPid, a_posusbinfo->osusbfind.szSerialNumber, a_eosusbpipe,
                                        a_eosusbremotecontrol, 0, nullptr);
    if (eossts != OS_STS_SUCCESS && a_eosusbremotecontrol == OS_USBREMOTECONTROL_RESUME)
    {
        OSLOG(4, "usb>>> RemoteControl(resume) failed, continuing anyways...");
    }
    return eossts;
}

// Drops the requester's handles of all pipes and forgets a pause; the next pause or alternate
// opens its mutex again by name.
void COsUsbImpl::RemoteControlClose()
{
    for (void *&pv : m_pstate->ahRemoteMutex)
    {
        CloseSync(&pv);
    }
    m_pstate->lRemotePaused = 0;
}

// ---------------------------------------------------------------------------
// The owner.

EOSSTS COsUsbImpl::RemoteOwnerOpen(EOSUSBPIPE a_eosusbpipe, uint32_t a_ulFlags)
{
    // The owner's handles live in posusbinfo, apart from the requester's in ahRemoteMutex, so one
    // object can play both parts. Without a device, or with neither flag set, there is nothing to
    // open and that counts as success.
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (!posusbinfo || !ValidPipe(a_eosusbpipe) || !(a_ulFlags & (OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_ALTERNATE)))
    {
        return OS_STS_SUCCESS;
    }
    const OsUsbFind &f = posusbinfo->osusbfind;
    char szName[600];
    // The mutex is wanted for either flag, the two events only for their own. An event that is not
    // opened stays null, and RemoteOwnerPending then does not report that request.
    struct Object
    {
        void **ppv;
        EOSSYNCTYPE eossynctype;
        const char *szSuffix;
        bool blWanted;
    } aobject[] = {{&posusbinfo->ahMutex[a_eosusbpipe], EOSSYNCTYPE_MUTEX, "mutex", true},
                   {&posusbinfo->ahPause[a_eosusbpipe], EOSSYNCTYPE_EVENT, "pause_event", (a_ulFlags & OS_USBPIPEFLAGS_PAUSE) != 0},
                   {&posusbinfo->ahAlternate[a_eosusbpipe], EOSSYNCTYPE_EVENT, "alternate_event", (a_ulFlags & OS_USBPIPEFLAGS_ALTERNATE) != 0}};
    for (Object &o : aobject)
    {
        // Handles that are already open are kept, which allows repeated calls for the same pipe.
        if (!o.blWanted || *o.ppv)
        {
            continue;
        }
        // All or nothing: if one object fails, all three of the pipe are closed, including those
        // that an earlier call opened.
        if (!KernelName(szName, sizeof(szName), f.lVid, f.lPid, f.szSerialNumber, a_eosusbpipe, o.szSuffix) ||
            !(*o.ppv = OpenOrCreate(o.eossynctype, szName)))
        {
            OSLOG(1, o.eossynctype == EOSSYNCTYPE_MUTEX ? "usb>>> CreateMutex failed...<%s>" : "usb>>> CreateEvent failed...<%s>", szName);
            RemoteOwnerClose(a_eosusbpipe);
            return OS_STS_FAILURE;
        }
    }
    return OS_STS_SUCCESS;
}

void COsUsbImpl::RemoteOwnerConnect()
{
    for (int32_t l = OS_USBPIPE_BULKIN; l < OS_USBPIPE_LAST; l++)
    {
        const OsUsbOpenPipe &pipe = m_pstate->osusbopen.aosusbopenpipe[l];
        // An entry that carries its own index as the pipe is one in use. The result of the open is
        // not looked at: a pipe whose objects failed has null handles and reports no requests.
        if (pipe.eosusbpipe == l)
        {
            RemoteOwnerOpen((EOSUSBPIPE)l, pipe.ulFlags);
        }
    }
    // The callbacks are installed once; they take the pipe as an argument, so pipes opened later
    // need only their handles.
    if (UsbHasRemoteOwner())
    {
        return;
    }
    OsUsbRemoteOwner osusbremoteowner;
    // The callbacks capture this, so the object must outlive their use by the transfer code.
    osusbremoteowner.fnPending = [this](int32_t a_eosusbpipe) { return RemoteOwnerPending((EOSUSBPIPE)a_eosusbpipe); };
    osusbremoteowner.fnPause = [this](int32_t a_eosusbpipe, const std::function<void()> &a_fnRelease, const std::function<bool()> &a_fnCancelled,
                                      const std::function<void()> &a_fnClaim) {
        return RemoteOwnerPause((EOSUSBPIPE)a_eosusbpipe, a_fnRelease, a_fnCancelled, a_fnClaim);
    };
    // The last argument is null because a pending read wants only the data, not the header with
    // the ids.
    osusbremoteowner.fnAlternate = [this](int32_t a_eosusbpipe, void *a_pvData, size_t a_sizetData, size_t *a_psizetCount) {
        return RemoteOwnerAlternate((EOSUSBPIPE)a_eosusbpipe, a_pvData, a_sizetData, a_psizetCount, nullptr);
    };
    UsbSetRemoteOwner(osusbremoteowner);
}

void COsUsbImpl::RemoteOwnerClose(EOSUSBPIPE a_eosusbpipe)
{
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (!posusbinfo || !ValidPipe(a_eosusbpipe))
    {
        return;
    }
    CloseSync(&posusbinfo->ahMutex[a_eosusbpipe]);
    CloseSync(&posusbinfo->ahPause[a_eosusbpipe]);
    CloseSync(&posusbinfo->ahAlternate[a_eosusbpipe]);
}

// Only looks and leaves the events set; RemoteOwnerPause and RemoteOwnerAlternate clear them. A
// pause is reported before an alternate when both are set, so the alternate shows up at a later
// look.
EOSUSBREMOTECONTROL COsUsbImpl::RemoteOwnerPending(EOSUSBPIPE a_eosusbpipe)
{
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (!posusbinfo || !ValidPipe(a_eosusbpipe))
    {
        return OS_USBREMOTECONTROL_UNDEFINED;
    }
    if (posusbinfo->ahPause[a_eosusbpipe] && Sync(posusbinfo->ahPause[a_eosusbpipe])->EventIsSet())
    {
        return OS_USBREMOTECONTROL_PAUSE;
    }
    if (posusbinfo->ahAlternate[a_eosusbpipe] && Sync(posusbinfo->ahAlternate[a_eosusbpipe])->EventIsSet())
    {
        return OS_USBREMOTECONTROL_ALTERNATE;
    }
    return OS_USBREMOTECONTROL_UNDEFINED;
}

// The order is release, acknowledge, wait for the mutex, claim. Once a_fnRelease has run, each way
// out calls a_fnClaim, also on cancel and on errors, so the caller gets its interface claim
// attempted again whatever the status.
EOSSTS COsUsbImpl::RemoteOwnerPause(EOSUSBPIPE a_eosusbpipe, const std::function<void()> &a_fnRelease, const std::function<bool()> &a_fnCancelled,
                                    const std::function<void()> &a_fnClaim)
{
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    const char *szPipe = ValidPipe(a_eosusbpipe) ? s_aszPipeShortName[a_eosusbpipe] : "";
    // Nothing has been released at this point, so this exit does not call a_fnClaim.
    if (!posusbinfo || !ValidPipe(a_eosusbpipe) || !posusbinfo->ahPause[a_eosusbpipe] || !posusbinfo->ahMutex[a_eosusbpipe])
    {
        OSLOG(1, "rc>>> WaitForMultipleObjects failed during pause...%d pipe:%s", -1, szPipe);
        return OS_STS_OFFLINE;
    }
    OSLOG(8, "rc>>> Pause received...pipe:%s", szPipe);
    COsSync *possyncPause = Sync(posusbinfo->ahPause[a_eosusbpipe]);
    // This must come before the reset below: a requester takes the cleared event as leave to claim
    // the interface, and would find it still claimed.
    if (a_fnRelease)
    {
        a_fnRelease();
    }
    // The acknowledgement: the pipe is free for the requester now.
    possyncPause->EventReset();
    // A mutex is waited for by the thread that opened it: this thread opens
    // its own handle of the pipe's mutex for the wait.
    char szMutex[600] = "";
    Sync(posusbinfo->ahMutex[a_eosusbpipe])->GetName(szMutex, sizeof(szMutex));
    COsSync osyncMutex;
    if (osyncMutex.MutexOpen(szMutex) != OS_STS_SUCCESS)
    {
        OSLOG(1, "rc>>> WaitForMultipleObjects failed during pause...%d pipe:%s", (int)OS_STS_FAILURE, szPipe);
        if (a_fnClaim)
        {
            a_fnClaim();
        }
        return OS_STS_OFFLINE;
    }
    for (;;)
    {
        // Looked at before each slice, so a cancel is noticed after about 100 ms even if the
        // requester holds on for much longer.
        if (a_fnCancelled && a_fnCancelled())
        {
            OSLOG(1, "rc>>> canceled during pause...%d pipe:%s", 0, szPipe);
            if (a_fnClaim)
            {
                a_fnClaim();
            }
            return OS_STS_CANCEL;
        }
        // A time-out means that the requester still holds the mutex. If it lets go after 250 ms,
        // two slices run out and the third wait returns with the mutex.
        const EOSSTS eossts = osyncMutex.MutexWait(s_i32PauseSliceMs);
        if (eossts == OS_STS_TIMEOUT)
        {
            continue;
        }
        if (eossts == OS_STS_SUCCESS || eossts == OS_STS_ENDED)
        {
            // Resumed, or the requester ended while paused: the same.
            OSLOG(1, "rc>>> remote died during pause, auto-resuming...%d pipe:%s", (int)eossts, szPipe);
            // Done while the mutex is still ours: a requester sets the event only after it has the
            // mutex, so this can clear only a leftover. After the release it could wipe out the
            // next requester's pause.
            possyncPause->EventReset();
            osyncMutex.MutexRelease(szMutex);
            if (a_fnClaim)
            {
                a_fnClaim();
            }
            return OS_STS_SUCCESS;
        }
        OSLOG(1, "rc>>> WaitForMultipleObjects failed during pause...%d pipe:%s", (int)eossts, szPipe);
        if (a_fnClaim)
        {
            a_fnClaim();
        }
        return OS_STS_OFFLINE;
    }
}

// Copies the waiting block into the read buffer and acknowledges it. The count is zero unless the
// status is success; OS_STS_NOTFOUND covers both a missing event handle and a block that could not
// be used.
EOSSTS COsUsbImpl::RemoteOwnerAlternate(EOSUSBPIPE a_eosusbpipe, void *a_pvData, size_t a_sizetData, size_t *a_psizetCount, OsUsbAlternate *a_posusbalternate)
{
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (a_psizetCount)
    {
        *a_psizetCount = 0;
    }
    if (!posusbinfo || !ValidPipe(a_eosusbpipe) || !posusbinfo->ahAlternate[a_eosusbpipe])
    {
        return OS_STS_NOTFOUND;
    }
    const char *szPipe = s_aszPipeShortName[a_eosusbpipe];
    OSLOG(8, "rc>>> Alternate data received...pipe:%s", szPipe);
    COsSync *possyncAlternate = Sync(posusbinfo->ahAlternate[a_eosusbpipe]);
    const OsUsbFind &f = posusbinfo->osusbfind;
    char szPath[OS_PATH_SIZE] = "";
    const bool blPath = AlternatePath(szPath, sizeof(szPath), f.lVid, f.lPid, f.szSerialNumber, a_eosusbpipe, false);
    OSLOG(8, "rc>>> opening shared memory...<%s> pipe:%s", szPath, szPipe);
    // Only a plain file of this user that no one else may write is taken,
    // and only data that lie inside it.
    struct stat st;
    uint8_t *pu8Block = nullptr;
    EOSSTS eossts = OS_STS_FAILURE;
    // The order of the tests matters: st is filled only if lstat succeeds, and lstat describes a
    // link itself, so a link fails the regular-file test. The minimum size keeps the subtraction
    // below from wrapping round.
    if (blPath && lstat(szPath, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH)) &&
        (uint64_t)st.st_size >= OS_USBALTERNATE_EXTRA)
    {
        pu8Block = (uint8_t *)OSMEMSHAREDALLOC(OS_SHAREDALLOC_OPEN, szPath, (uint64_t)st.st_size, 0, -1, OS_SHAREDLOCK_NONE,
                                               OS_SHAREDFLAG_NOPAGEFILE | OS_SHAREDFLAG_NOLINK | OS_SHAREDFLAG_READONLY, &eossts);
    }
    const OsUsbAlternate *posusbalternate = (const OsUsbAlternate *)pu8Block;
    // The size in the header is written by the other process and is checked against the file. In a
    // file of OS_USBALTERNATE_EXTRA + 1000 bytes a sizetData of 1000 passes and 1001 is refused.
    if (pu8Block && posusbalternate->sizetData > (uint64_t)st.st_size - OS_USBALTERNATE_EXTRA)
    {
        OSLOG(1, "usb>>> the alternate data are larger than their block...%llu %llu pipe:%s", (unsigned long long)posusbalternate->sizetData,
              (unsigned long long)st.st_size, szPipe);
        OSMEMFREE(pu8Block);
        pu8Block = nullptr;
    }
    if (!pu8Block)
    {
        OSLOG(1, "usb>>> OsMemSharedAlloc failed...<%s> pipe:%s", szPath, szPipe);
        // The event is cleared on failure too; otherwise the requester would wait out its five
        // seconds and RemoteOwnerPending would report the same block again.
        possyncAlternate->EventReset();
        return OS_STS_NOTFOUND;
    }
    if (a_posusbalternate)
    {
        a_posusbalternate->lVid = posusbalternate->lVid;
        a_posusbalternate->lPid = posusbalternate->lPid;
        SStrNcpy(a_posusbalternate->szSerialNumber, sizeof(a_posusbalternate->szSerialNumber), posusbalternate->szSerialNumber,
                 sizeof(a_posusbalternate->szSerialNumber) - 1);
        a_posusbalternate->sizetData = posusbalternate->sizetData;
    }
    size_t sizetCount = (size_t)posusbalternate->sizetData;
    // What does not fit is dropped, not kept for the next read: of 5000 bytes for a buffer of
    // 4096, the last 904 are lost.
    if (sizetCount > a_sizetData)
    {
        OSLOG(1, "usb>>> we're losing data...sorry...%d %d pipe:%s", (int)sizetCount, (int)a_sizetData, szPipe);
        sizetCount = a_sizetData;
    }
    if (sizetCount && a_pvData)
    {
        memcpy(a_pvData, pu8Block + sizeof(OsUsbAlternate), sizetCount);
    }
    // The block is let go before the acknowledgement, since the requester frees its own side as
    // soon as it sees the event cleared.
    OSMEMFREE(pu8Block);
    possyncAlternate->EventReset();
    OSLOG(8, "rc>>> Alternate complete...pipe:%s", szPipe);
    if (a_psizetCount)
    {
        *a_psizetCount = sizetCount;
    }
    return OS_STS_SUCCESS;
}
