// The device object: the facade, construction, Init, time-outs and chunk
// sizes, the network open, the connection changes and the close.
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_costime.h"
#include "os_costhread.h"
#include "os_cosusb_deviceconfig.h"
#include "os_cosusb_impl.h"
#include "os_cosusb_probe.h"
#include "os_cosxml.h"
#include "os_cosusb_pnplist.h"

namespace
{
const char *const s_aszIoctlName[OS_USBIOCTL_LAST] = {
    "undefined",          "bulkin",           "bulkout",           "control",           "imagefront",        "imagerear",
    "interrupt",          "canceliobulkin",   "canceliobulkout",   "canceliocontrol",   "cancelioimagefront", "cancelioimagerear",
    "canceliointerrupt",  "timeoutbulkin",    "timeoutbulkout",    "timeoutcontrol",    "timeoutimagefront", "timeoutimagerear",
    "timeoutinterrupt",   "resetall",         "scsiin",            "scsiout",           "retrybulkin",       "retrybulkout",
    "retrycontrol",       "retryimagefront",  "retryimagerear",    "retryinterrupt",    "getchunksizebulkin", "getchunksizebulkout",
    "getchunksizecontrol", "getchunksizeimagefront", "getchunksizeimagerear", "getchunksizeinterrupt", "scanbegin", "???",
    "???",                "???",              "???",               "deviceinfo",        "setminimumdataxfer", "bulkinvariable",
    "imagefrontvariable", "imagerearvariable", "lockin",           "lockout",           "mgrin",             "mgrout",
    "canceliolockin",     "canceliolockout",  "canceliomgrin",     "canceliomgrout",    "bulkoutinterrupt",  "canceliobulkoutinterrupt"};

} // namespace

const char *OsUsbIoctlName(int32_t a_i32Ioctl)
{
    return (a_i32Ioctl >= 0 && a_i32Ioctl < OS_USBIOCTL_LAST) ? s_aszIoctlName[a_i32Ioctl] : "???";
}

EOSUSBPIPE OsUsbIoctlPipe(int32_t a_i32Ioctl)
{
    static const EOSUSBPIPE s_aePipeOf6[6] = {OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT, OS_USBPIPE_CONTROL, OS_USBPIPE_IMAGEFRONT, OS_USBPIPE_IMAGEREAR,
                                              OS_USBPIPE_INTERRUPT};
    if (a_i32Ioctl >= 1 && a_i32Ioctl <= 6)
        return s_aePipeOf6[a_i32Ioctl - 1];
    // The cancel, time-out, retry and chunk-size groups of six address the same six pipes.
    for (int32_t i32Base : {7, 13, 22, 28})
    {
        if (a_i32Ioctl >= i32Base && a_i32Ioctl < i32Base + 6)
            return s_aePipeOf6[a_i32Ioctl - i32Base];
    }
    switch (a_i32Ioctl)
    {
    case 19: case 20: case 21: case 34: case 35: case 36: case 37: case 38: case 39: return OS_USBPIPE_CONTROL;
    case 40: case 41: return OS_USBPIPE_BULKIN;
    case 42: return OS_USBPIPE_IMAGEFRONT;
    case 43: return OS_USBPIPE_IMAGEREAR;
    case 44: case 48: return OS_USBPIPE_LOCKIN;
    case 45: case 49: return OS_USBPIPE_LOCKOUT;
    case 46: case 50: return OS_USBPIPE_MGRIN;
    case 47: case 51: return OS_USBPIPE_MGROUT;
    case 52: case 53: return OS_USBPIPE_BULKOUTINTERRUPT;
    default: return OS_USBPIPE_UNDEFINED;
    }
}

void OsUsbSocketHeaderPut(uint8_t *a_pu8Wire, const OsUsbSocketHeader *a_posusbsocketheader)
{
    auto put32 = [](uint8_t *p, uint32_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24); };
    put32(a_pu8Wire, a_posusbsocketheader->ulLength);
    a_pu8Wire[4] = (uint8_t)a_posusbsocketheader->wVersion;
    a_pu8Wire[5] = (uint8_t)(a_posusbsocketheader->wVersion >> 8);
    a_pu8Wire[6] = (uint8_t)a_posusbsocketheader->wHeaderLength;
    a_pu8Wire[7] = (uint8_t)(a_posusbsocketheader->wHeaderLength >> 8);
    put32(a_pu8Wire + 8, a_posusbsocketheader->ulReserved);
    put32(a_pu8Wire + 12, a_posusbsocketheader->ulLockId);
}

void OsUsbSocketHeaderGet(OsUsbSocketHeader *a_posusbsocketheader, const uint8_t *a_pu8Wire)
{
    auto get32 = [](const uint8_t *p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24); };
    a_posusbsocketheader->ulLength = get32(a_pu8Wire);
    a_posusbsocketheader->wVersion = (uint16_t)(a_pu8Wire[4] | (a_pu8Wire[5] << 8));
    a_posusbsocketheader->wHeaderLength = (uint16_t)(a_pu8Wire[6] | (a_pu8Wire[7] << 8));
    a_posusbsocketheader->ulReserved = get32(a_pu8Wire + 8);
    a_posusbsocketheader->ulLockId = get32(a_pu8Wire + 12);
}

bool OsUsbDeviceLockName(char *a_szName, uint64_t a_u64Size, int32_t a_lVid, int32_t a_lPid, const char *a_szSerialNumber)
{
    if (!a_szName || a_u64Size == 0)
        return false;
    a_szName[0] = 0;
    int iLength = SStrPrintf(a_szName, a_u64Size, "usb%04x%04x", (unsigned)(a_lVid & 0xFFFF), (unsigned)(a_lPid & 0xFFFF));
    if (iLength < 0 || (uint64_t)iLength >= a_u64Size)
        return false;
    uint64_t u64At = (uint64_t)iLength;
    if (!OsUsbAppendNameText(a_szName, a_u64Size, &u64At, a_szSerialNumber))
        return false;
    // "." alone or ".." as the whole serial number still stays inside: the name starts with "usb".
    if (u64At + 5 >= a_u64Size)
        return false;
    memcpy(a_szName + u64At, ".lock", 6);
    return true;
}

int32_t OsUsbCfgLong(uint32_t a_u32Tag, int32_t a_i32Default)
{
    const char *szValue = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_u32Tag) : nullptr;
    if (!szValue || !*szValue)
        return a_i32Default;
    return (int32_t)strtol(szValue, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Core

COsUsbImpl::COsUsbImpl(uint8_t a_bSkipClose) : m_pstate(nullptr)
{
    StateInit(a_bSkipClose);
}

bool COsUsbImpl::StateInit(uint8_t a_bSkipClose)
{
    m_pstate = (OsUsbState *)OSMEMALLOC(sizeof(OsUsbState), "OsUsbState");
    if (!m_pstate)
        return false;
    memset((void *)m_pstate, 0, sizeof(OsUsbState));
    m_pstate->bSkipClose = a_bSkipClose;
    m_pstate->wSocketVersion = 1;
    m_pstate->lDeviceLockInterval = OsUsbCfgLong(OS_CFGTAG_FORCEDEVICELOCKINTERVAL, 250);
    for (int32_t i = 0; i < OS_USBPIPE_TIMEOUTS; i++)
        m_pstate->alPipeTimeout[i] = 120000;
    for (int32_t i = 0; i < OS_USBPIPE_SLOTS; i++)
        m_pstate->osusbinfoOwn.ahPipe[i] = -1;
    m_pstate->posfileDeviceLock = OsMemNew(COsFile);
    m_pstate->posfilePingLock = OsMemNew(COsFile);
    const char *szDebug = getenv("VPL_DEBUGUSB");
    m_pstate->bDebugLock = (szDebug && szDebug[0] == '1') ? 1 : 0;
    m_pstate->posxmltaskLockInquiry = OsMemNew(COsXmlTask, nullptr, OS_XMLTASK_MINSIZE);
    m_pstate->posxmltaskLock = OsMemNew(COsXmlTask, nullptr, OS_XMLTASK_MINSIZE);
    m_pstate->posxmltaskUnlock = OsMemNew(COsXmlTask, nullptr, OS_XMLTASK_MINSIZE);
    // The computer's identifier: its host name.
    if (gethostname(m_pstate->szPcid, sizeof(m_pstate->szPcid) - 1) != 0)
        m_pstate->szPcid[0] = 0;
    return true;
}

COsUsbImpl::~COsUsbImpl()
{
    StateRelease(false);
}

void COsUsbImpl::StateRelease(bool a_blKeepPnpListWatch)
{
    if (!m_pstate)
        return;
    // No list change may reach the object while it is taken apart.
    if (m_pstate->posfilePnpListWatch && !a_blKeepPnpListWatch)
        m_pstate->posfilePnpListWatch->MonitorStop();
    InterruptStop();
    MonitorUsbStop();
    FreeSockets();
    RemoteControlClose();
    for (int32_t l = OS_USBPIPE_BULKIN; l < OS_USBPIPE_LAST; l++)
        RemoteOwnerClose((EOSUSBPIPE)l);
    UsbCloseFull();
    for (COsFile **pposfile : {&m_pstate->posfileDeviceLock, &m_pstate->posfilePingLock, &m_pstate->posfileDebugLock})
    {
        if (*pposfile)
            OsMemDelete(*pposfile);
    }
    if (m_pstate->posxmltaskLockInquiry)
        OsMemDelete(m_pstate->posxmltaskLockInquiry);
    if (m_pstate->posxmltaskLock)
        OsMemDelete(m_pstate->posxmltaskLock);
    if (m_pstate->posxmltaskUnlock)
        OsMemDelete(m_pstate->posxmltaskUnlock);
    if (m_pstate->posusbprobe)
        OsMemDelete(m_pstate->posusbprobe);
    if (m_pstate->pospnplist)
        OsMemDelete(m_pstate->pospnplist);
    MonitorRelease();
    if (m_pstate->posfilePnpListWatch && !a_blKeepPnpListWatch)
        OsMemDelete(m_pstate->posfilePnpListWatch);
    for (char **ppsz : {&m_pstate->pszDevicelist, &m_pstate->pszSimulation, &m_pstate->pszLibrary, &m_pstate->pszOsUsbOpen})
        OsUsbKeepText(ppsz, nullptr);
    OSMEMFREE(m_pstate);
    m_pstate = nullptr;
}

bool OsUsbKeepText(char **a_ppszKept, const char *a_szText)
{
    if (*a_ppszKept)
        OSMEMFREE(*a_ppszKept);
    *a_ppszKept = nullptr;
    if (!a_szText)
        return true;
    const size_t sizet = strlen(a_szText) + 1;
    *a_ppszKept = (char *)OSMEMALLOC(sizet, "OsUsbKeepText");
    if (!*a_ppszKept)
        return false;
    memcpy(*a_ppszKept, a_szText, sizet);
    return true;
}

EOSSTS COsUsbImpl::Init(uint32_t a_ulWires, const char *a_szDevicelist, const char *a_szSimulation, const char *a_szLibrary)
{
    // An open device, or one used for a static-IP discovery, keeps its setup.
    if (m_pstate->lIsOpen.load())
    {
        OSLOG(OS_LOG_ERROR, "usb>>> device is already open...");
        return OS_STS_FAILURE;
    }
    // A wire set is any OR of the five wires.
    if (a_ulWires == 0 || (a_ulWires & ~31u) != 0)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> please specify one or more valid wires...%d", (int)a_ulWires);
        return OS_STS_FAILURE;
    }
    // Kept for a re-open after a change.
    if (!OsUsbKeepText(&m_pstate->pszDevicelist, a_szDevicelist) || !OsUsbKeepText(&m_pstate->pszSimulation, a_szSimulation) ||
        !OsUsbKeepText(&m_pstate->pszLibrary, a_szLibrary))
    {
        OSLOG(OS_LOG_ERROR, "OsStrDup failed...");
        return OS_STS_FAILURE;
    }
    if (!ProbeReady(a_szDevicelist, a_szSimulation))
        return OS_STS_FAILURE;
    m_pstate->ulWires = a_ulWires;
    for (int32_t i = 0; i < OS_USBPIPE_TIMEOUTS; i++)
        m_pstate->alPipeTimeout[i] = 120000;
    // Without a probe the object's current record is its own.
    if (!m_pstate->posusbinfo)
        m_pstate->posusbinfo = &m_pstate->osusbinfoOwn;
    return OS_STS_SUCCESS;
}

int32_t COsUsbImpl::SetTimeout(int32_t a_lPipe, int32_t a_lMilliseconds)
{
    OSLOG(OS_LOG_INFO, "usb>>> COsUsbImpl::SetTimeout(%d,%d)", (int)a_lPipe, (int)a_lMilliseconds);
    if (a_lPipe < 0 || a_lPipe >= OS_USBPIPE_TIMEOUTS)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::SetTimeout: no such pipe...%d", (int)a_lPipe);
        return -1;
    }
    const int32_t lOld = m_pstate->alPipeTimeout[a_lPipe];
    if (!m_pstate->posusbinfo)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> COsUsbImpl::SetTimeout: must call init first...");
        return lOld;
    }
    m_pstate->alPipeTimeout[a_lPipe] = a_lMilliseconds;
    return lOld;
}

size_t COsUsbImpl::SetBufferSizes(int32_t a_eosusbwire, uint8_t a_bCached)
{
    if (a_bCached && m_pstate->sizetMaxChunk)
        return m_pstate->sizetMaxChunk;
    size_t sizetChunk = 0;
    if (OsUsbIsNetworkWire(a_eosusbwire))
    {
        const int32_t lForce = OsUsbCfgLong(OS_CFGTAG_FORCEMAXCHUNKSOCKET, 0);
        if (lForce & 0x8000000)
        {
            sizetChunk = (size_t)((uint32_t)lForce & 0x7FFFFFFFu);
        }
        else
        {
            sizetChunk = lForce ? (size_t)(uint32_t)lForce : 0x100000;
            uint64_t u64Send = 0, u64Receive = 0;
            COsSocket *possocket = m_pstate->posusbinfo ? (COsSocket *)m_pstate->posusbinfo->apossocket[OS_USBPIPE_BULKIN] : nullptr;
            if (possocket && possocket->GetBufferSizes(&u64Send, &u64Receive) == OS_STS_SUCCESS)
            {
                if (possocket->SetBufferSizes((int32_t)u64Send, (int32_t)sizetChunk) != OS_STS_SUCCESS)
                {
                    possocket->SetBufferSizes((int32_t)u64Send, (int32_t)u64Receive);
                    OSLOG(OS_LOG_ERROR, "usb>>> SetBufferSizes failed for %d", (int)a_eosusbwire);
                }
                else if (possocket->GetBufferSizes(&u64Send, &u64Receive) == OS_STS_SUCCESS && u64Receive < sizetChunk)
                {
                    sizetChunk = (size_t)u64Receive;
                }
            }
            OSLOG(OS_LOG_INFO, "usb>>> chunk size...%u (%u/%u)", (unsigned)sizetChunk, (unsigned)u64Send, (unsigned)u64Receive);
        }
    }
    else if (a_eosusbwire == OS_USBWIRE_USB)
    {
        const int32_t lForce = OsUsbCfgLong(OS_CFGTAG_FORCEMAXCHUNKUSB, 0);
        sizetChunk = lForce ? (size_t)(uint32_t)lForce : 0;
        if (!sizetChunk)
        {
            bool blBoth = false;
            int32_t iFound = 0;
            for (const OsUsbOpenPipe &pipe : m_pstate->osusbopen.aosusbopenpipe)
                iFound |= pipe.eosusbpipe == OS_USBPIPE_IMAGEFRONT ? 1 : pipe.eosusbpipe == OS_USBPIPE_IMAGEREAR ? 2 : 0;
            blBoth = iFound == 3;
            if (m_pstate->posusbinfo && m_pstate->posusbinfo->osusbfind.eosusbversion != 0 && m_pstate->posusbinfo->osusbfind.eosusbversion <= OS_USBVERSION_11)
                sizetChunk = 0x40000;
            else
                sizetChunk = blBoth ? 0x200000 : 0x400000;
        }
        OSLOG(OS_LOG_INFO, "usb>>> chunk size...%u", (unsigned)sizetChunk);
    }
    else if (a_eosusbwire == OS_USBPIPE_1394)
    {
        const int32_t lForce = OsUsbCfgLong(OS_CFGTAG_FORCEMAXCHUNK1394, 0);
        sizetChunk = lForce ? (size_t)(uint32_t)lForce : 0x200000;
        OSLOG(OS_LOG_INFO, "usb>>> chunk size...%u", (unsigned)sizetChunk);
    }
    else
    {
        OSLOG(OS_LOG_ERROR, "unrecognized eosusbwire...%d", (int)a_eosusbwire);
        return 0;
    }
    m_pstate->sizetMaxChunk = sizetChunk;
    return sizetChunk;
}

EOSSTS COsUsbImpl::SetCallback(int32_t a_lPipe, int32_t a_lKind, COsUsb::PFNOSUSBCALLBACK a_pfnCallback, void *a_pvContext)
{
    if (a_lPipe < 0 || a_lPipe >= OS_USBPIPE_SLOTS || a_lKind < 0 || a_lKind >= OS_USBCALLBACK_KINDS)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> SetCallback: bad pipe or kind...%d %d", (int)a_lPipe, (int)a_lKind);
        return OS_STS_FAILURE;
    }
    // Pipe 0 stands for every pipe from 1 to 12.
    const int32_t lFirst = a_lPipe == 0 ? 1 : a_lPipe;
    const int32_t lLast = a_lPipe == 0 ? 12 : a_lPipe;
    for (int32_t l = lFirst; l <= lLast; l++)
    {
        m_pstate->apfnCallback[l][a_lKind] = a_pfnCallback;
        m_pstate->apvCallbackContext[l][a_lKind] = a_pvContext;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::InvokeCallback(int32_t a_lPipe, int32_t a_lKind, void *a_pvData, size_t a_sizetData)
{
    if (m_pstate->vblIsClosing.load())
        return OS_STS_OFFLINE;
    if (a_lPipe < 0 || a_lPipe >= OS_USBPIPE_SLOTS || a_lKind < 0 || a_lKind >= OS_USBCALLBACK_KINDS || !m_pstate->apfnCallback[a_lPipe][a_lKind])
        return OS_STS_FAILURE;
    return m_pstate->apfnCallback[a_lPipe][a_lKind](m_pstate->posusb, m_pstate->apvCallbackContext[a_lPipe][a_lKind], a_lPipe, a_lKind, a_pvData, a_sizetData);
}

// ---------------------------------------------------------------------------
// Network open

EOSSTS COsUsbImpl::Open(OsUsbOpen *a_posusbopen, uint8_t)
{
    if (!a_posusbopen)
    {
        OSLOG(OS_LOG_ERROR, "a_posusbopen is null...");
        return OS_STS_FAILURE;
    }
    if (!m_pstate->posusbinfo)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> must call init first...");
        return OS_STS_FAILURE;
    }
    if (!OsUsbIsNetworkWire(a_posusbopen->osusbfind.eosusbwire) && !OsUsbIsUsbWire(a_posusbopen->osusbfind.eosusbwire))
    {
        OSLOG(OS_LOG_ERROR, "unrecognized eosusbwire...%d", (int)a_posusbopen->osusbfind.eosusbwire);
        return OS_STS_FAILURE;
    }
    if ((m_pstate->ulWires & (uint32_t)a_posusbopen->osusbfind.eosusbwire) == 0)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> wire not given to Init...%d", (int)a_posusbopen->osusbfind.eosusbwire);
        return OS_STS_FAILURE;
    }
    if (m_pstate->lIsOpen.load())
    {
        OSLOG(OS_LOG_ERROR, "usb>>> already open...");
        return OS_STS_FAILURE;
    }
    m_pstate->posusbinfo->osusbfind = a_posusbopen->osusbfind;
    if (OsUsbIsUsbWire(a_posusbopen->osusbfind.eosusbwire))
        return OpenAndDeviceLock(a_posusbopen);
    return OpenSocketAndDeviceLock(a_posusbopen, 0);
}

// Opens (or, with no description, reopens with the kept one) and locks.
EOSSTS COsUsbImpl::OpenSocketAndDeviceLock(OsUsbOpen *a_posusbopen, uint8_t a_bSpinHeld)
{
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (a_posusbopen)
    {
        // Each pipe goes into the slot of its own kind; the kept copy serves a re-open.
        OsUsbOpen osusbopen = *a_posusbopen;
        memset(osusbopen.aosusbopenpipe, 0, sizeof(osusbopen.aosusbopenpipe));
        for (const OsUsbOpenPipe &pipe : a_posusbopen->aosusbopenpipe)
        {
            if (pipe.eosusbpipe > OS_USBPIPE_UNDEFINED && pipe.eosusbpipe < OS_USBPIPE_LAST)
                osusbopen.aosusbopenpipe[pipe.eosusbpipe] = pipe;
        }
        m_pstate->osusbopen = osusbopen;
    }
    m_pstate->alPort[OS_USBPIPE_LOCKOUT] = atoi(posusbinfo->osusbfind.szLockPortOut);
    m_pstate->alPort[OS_USBPIPE_LOCKIN] = atoi(posusbinfo->osusbfind.szLockPortIn);
    if (m_pstate->alPort[OS_USBPIPE_LOCKOUT] == 0)
        m_pstate->alPort[OS_USBPIPE_LOCKOUT] = 5000;
    if (m_pstate->alPort[OS_USBPIPE_LOCKIN] == 0)
        m_pstate->alPort[OS_USBPIPE_LOCKIN] = m_pstate->alPort[OS_USBPIPE_LOCKOUT];
    posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_ONLINE;
    m_pstate->lIsOpen.store(1);
    m_pstate->vblIsClosing.store(0);
    if (a_posusbopen && m_pstate->osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe == OS_USBPIPE_INTERRUPT && InterruptStart() != OS_STS_SUCCESS)
    {
        m_pstate->lIsOpen.store(0);
        return OS_STS_FAILURE;
    }
    if (m_pstate->osusbopen.bNoDeviceLock)
        return PnpListWatchStart();
    const EOSSTS eosstsLock = DeviceLock(m_pstate->osusbopen.lLockTimeout, "OpenSocketAndDeviceLock", 0, 1, a_bSpinHeld, nullptr, nullptr, 0);
    if (eosstsLock != OS_STS_SUCCESS && a_posusbopen)
    {
        m_pstate->lIsOpen.store(0);
        OSLOG(OS_LOG_ERROR, "usb>>> OpenSocketAndDeviceLock: DeviceLock failed...%d", (int)eosstsLock);
    }
    // A failed watch leaves the lock as taken: the caller's Close releases it.
    return eosstsLock != OS_STS_SUCCESS ? eosstsLock : PnpListWatchStart();
}

EOSSTS COsUsbImpl::RaiseConnection(int32_t a_lConnection)
{
    const int32_t lDevice = OS_USBPIPE_SLOTS - 1;
    if (!m_pstate->apfnCallback[lDevice][2])
        return OS_STS_SUCCESS;
    return InvokeCallback(lDevice, 2, &a_lConnection, sizeof(a_lConnection));
}

// A lost connection closes softly: the sockets go, the record stays open and
// off line, and the lock is released unless the caller asked to keep it; the
// next I/O control brings the device back. Takes the connection spin lock
// (after the lock spin lock when a_bSpinHeld says the caller holds that).
EOSSTS COsUsbImpl::OsUsbSetConnection(EOSUSBCONNECTION a_eosusbconnection, uint8_t a_bSpinHeld, uint8_t a_bLockIo, uint8_t)
{
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (!posusbinfo)
    {
        OSLOG(OS_LOG_ERROR, "OsUsbSetConnection: m_posusbinfo is NULL...");
        return OS_STS_FAILURE;
    }
    if (a_eosusbconnection != OS_USBCONNECTION_ONLINE && a_eosusbconnection != OS_USBCONNECTION_OFFLINE)
    {
        OSLOG(OS_LOG_ERROR, "OsUsbSetConnection: unrecognized a_eosusbconnection...%d", (int)a_eosusbconnection);
        return OS_STS_FAILURE;
    }
    if (OsUsbIsUsbWire(posusbinfo->osusbfind.eosusbwire))
        return UsbSetConnection(a_eosusbconnection, (a_bSpinHeld || a_bLockIo) ? 1 : 0);
    OSLOG(OS_LOG_INFO, "OsUsbSetConnection: %d %d %d", (int)a_eosusbconnection, 0, 0);
    if (m_pstate->vblIsClosing.load())
    {
        OSLOG(OS_LOG_ERROR, "OsUsbSetConnection: m_vblIsClosing is true, so skip connection changes...");
        return OS_STS_SUCCESS;
    }
    // The lock exchange's own I/O (a_bLockIo) runs under the lock spin lock
    // already; other callers take it first so that the order holds.
    const bool blTakeLockSpin = !a_bSpinHeld && !a_bLockIo;
    if (blTakeLockSpin)
        OsSyncSpinLock(&m_pstate->lLockSpin);
    OsSyncSpinLock(&m_pstate->lConnectionSpin);
    const EOSUSBCONNECTION eosusbconnectionOld = posusbinfo->osusbfind.eosusbconnection;
    EOSSTS eossts = OS_STS_SUCCESS;
    // Sockets go and the count stays for the return (the relock takes the
    // lock again); both spin locks are held.
    auto goOffline = [&] {
        posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_OFFLINE;
        memset(m_pstate->abSurplus, 0, sizeof(m_pstate->abSurplus));
        if (!a_bLockIo)
        {
            // Keep the count of an object that means to relock after it comes back.
            if (m_pstate->lLockRef > 0 && !m_pstate->bDisconnectWontUnlock)
                m_pstate->bRelockPending = 1;
            FreeSockets();
            m_pstate->bResourceLocked = 0;
        }
    };
    if (a_eosusbconnection == OS_USBCONNECTION_OFFLINE)
    {
        // The presence thread gives a removed device a while before it looks for it again.
        if (eosusbconnectionOld == OS_USBCONNECTION_ONLINE)
            m_pstate->i64RemovedMs.store(OsUsbPresenceMonotonicMs());
        goOffline();
    }
    else if (eosusbconnectionOld != OS_USBCONNECTION_ONLINE)
    {
        if (m_pstate->lIsOpen.load())
        {
            // The sockets come back with a fresh exchange; the count stays.
            const int32_t lRef = m_pstate->lLockRef;
            posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_ONLINE;
            if (lRef > 0 || m_pstate->bRelockPending)
            {
                m_pstate->lLockRef = 0;
                OsSyncSpinUnlock(&m_pstate->lConnectionSpin);
                eossts = DeviceLock(m_pstate->osusbopen.lLockTimeout, "OsUsbSetConnection", 0, 1, 1, nullptr, nullptr, 0);
                OsSyncSpinLock(&m_pstate->lConnectionSpin);
                if (eossts == OS_STS_SUCCESS)
                {
                    // Locks taken while it was away and the count released when it went.
                    const int32_t lTotal = lRef + (m_pstate->bRelockPending ? m_pstate->lRelockRef : 0);
                    m_pstate->lLockRef = lTotal > 0 ? lTotal : 1;
                    m_pstate->bRelockPending = 0;
                    m_pstate->lRelockRef = 0;
                }
                else
                {
                    posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_OFFLINE;
                }
            }
        }
        else
        {
            posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_ONLINE;
        }
    }
    const EOSUSBCONNECTION eosusbconnectionNew = posusbinfo->osusbfind.eosusbconnection;
    OsSyncSpinUnlock(&m_pstate->lConnectionSpin);
    if (blTakeLockSpin)
        OsSyncSpinUnlock(&m_pstate->lLockSpin);
    // On line while on line is heard as 3 and answered with the callback's word.
    if (a_eosusbconnection == OS_USBCONNECTION_ONLINE && eosusbconnectionOld == OS_USBCONNECTION_ONLINE)
        return RaiseConnection(3);
    if (eosusbconnectionNew == eosusbconnectionOld)
        return eossts;
    if (eosusbconnectionNew == OS_USBCONNECTION_OFFLINE)
    {
        if (!m_pstate->bSessionEnd.load())
        {
            if (m_pstate->apfnCallback[OS_USBPIPE_SLOTS - 1][2])
                m_pstate->bDeviceIsReady.store(0);
            const EOSSTS eosstsHeard = RaiseConnection(2);
            if (eosstsHeard != OS_STS_SUCCESS)
                OSLOG(OS_LOG_ERROR, "!!! OS_USBCALLBACK_CONNECTIONCHANGED callback failed...%d", (int)eosstsHeard);
        }
        return eossts;
    }
    // Back on line: a user that refuses the device has it suspended again.
    const EOSSTS eosstsHeard = m_pstate->bSessionEnd.load() ? OS_STS_SUCCESS : RaiseConnection(1);
    if (eosstsHeard != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "!!! OS_USBCALLBACK_CONNECTIONCHANGED callback failed...%d", (int)eosstsHeard);
        if (blTakeLockSpin)
            OsSyncSpinLock(&m_pstate->lLockSpin);
        OsSyncSpinLock(&m_pstate->lConnectionSpin);
        goOffline();
        OsSyncSpinUnlock(&m_pstate->lConnectionSpin);
        if (blTakeLockSpin)
            OsSyncSpinUnlock(&m_pstate->lLockSpin);
    }
    return eossts;
}

// ---------------------------------------------------------------------------
// Close

EOSSTS COsUsbImpl::Close(uint8_t a_bSoft, const char *a_szCaller, int a_iLine, uint8_t a_bLockSpinHeld)
{
    OSLOG(OS_LOG_INFO, "usb>>> closing osusb...%d <%s@%d>", (int)a_bSoft, a_szCaller ? a_szCaller : "", a_iLine);
    if (m_pstate->bSkipClose)
    {
        OSLOG(OS_LOG_INFO, "usb>>> closing osusb (skip requested)...");
        return OS_STS_SUCCESS;
    }
    OsSyncSpinLock(&m_pstate->lCloseSpin);
    if (m_pstate->bCloseBusy)
    {
        OsSyncSpinUnlock(&m_pstate->lCloseSpin);
        OSLOG(OS_LOG_INFO, "usb>>> closing osusb (busy)...");
        return OS_STS_BUSY;
    }
    m_pstate->bCloseBusy = 1;
    OsSyncSpinUnlock(&m_pstate->lCloseSpin);
    struct NotBusy
    {
        OsUsbState *pstate;
        ~NotBusy()
        {
            OsSyncSpinLock(&pstate->lCloseSpin);
            pstate->bCloseBusy = 0;
            OsSyncSpinUnlock(&pstate->lCloseSpin);
        }
    } notbusy{m_pstate};
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (!posusbinfo)
    {
        OSLOG(OS_LOG_INFO, "usb>>> closing osusb (ppod->m_posusbinfo is null)...");
        return OS_STS_SUCCESS;
    }
    if (!m_pstate->lIsOpen.load())
    {
        OSLOG(OS_LOG_INFO, "usb>>> closing osusb (ppod->m_lIsOpen is 0)...");
        return OS_STS_SUCCESS;
    }
    const bool blFull = !a_bSoft;
    if (blFull)
    {
        m_pstate->lIsOpen.store(0);
        m_pstate->vblIsClosing.store(1);
    }
    // A suspended device keeps its lock while its interrupt reader waits for
    // it or while it is still on line; the full close always gives it back.
    if (blFull || (!m_pstate->blInterruptArmed.load() && OsUsbConnectionOf(posusbinfo) != OS_USBCONNECTION_ONLINE))
    {
        OSLOG(OS_LOG_INFO, "usb>>> closing osusb (DeviceUnlock)...");
        DeviceUnlock(1, a_bLockSpinHeld);
    }
    // Off line before the pipes go: a reader woken by their cancel sees the
    // device gone rather than a failed transfer.
    OsUsbConnectionSet(posusbinfo, OS_USBCONNECTION_OFFLINE);
    m_pstate->bDeviceIsReady.store(0);
    if (blFull)
    {
        // Every waiting transfer ends before the threads are stopped. The
        // full close never runs with the lock spin lock held: the threads it
        // stops may be waiting for it.
        for (int32_t l = 1; l <= 12; l++)
            UsbCancelPipe(l);
        if (m_pstate->posusbinterruptthread)
        {
            OSLOG(OS_LOG_INFO, "usb>>> closing osusb: stop the interrupt thread...");
            InterruptStop();
        }
        if (m_pstate->posthreadMonitor)
        {
            OSLOG(OS_LOG_INFO, "usb>>> closing osusb: stop the monitor...");
            MonitorUsbStop();
            OSLOG(OS_LOG_INFO, "usb>>> closing osusb: stop completed...");
        }
        RemoteControlClose();
    }
    for (int32_t l = 1; l <= 12; l++)
    {
        const intptr_t h = posusbinfo->ahPipe[l];
        if (h != 0 && h != (intptr_t)-1)
        {
            OSLOG(OS_LOG_INFO, "usb>>> closing osusb: cancelio on pipe %d...", (int)l);
            OSLOG(OS_LOG_INFO, "usb>>> closing osusb: close pipe %d...", (int)l);
        }
        if (posusbinfo->apossocket[l])
            OSLOG(OS_LOG_INFO, "usb>>> closing osusb: close socket %d...", (int)l);
    }
    if (OsUsbIsNetworkWire(posusbinfo->osusbfind.eosusbwire))
    {
        // The sockets go under the lock spin lock, which the lock exchange holds while it uses them.
        if (!a_bLockSpinHeld)
            OsSyncSpinLock(&m_pstate->lLockSpin);
        FreeSockets();
        if (!a_bLockSpinHeld)
            OsSyncSpinUnlock(&m_pstate->lLockSpin);
    }
    if (blFull)
    {
        for (int32_t l = OS_USBPIPE_BULKIN; l < OS_USBPIPE_LAST; l++)
            RemoteOwnerClose((EOSUSBPIPE)l);
        UsbCloseFull();
    }
    else
    {
        UsbCloseSoft();
    }
    if (!blFull)
        return OS_STS_SUCCESS;
    OsSyncSpinLock(&m_pstate->lLockSpin);
    m_pstate->bRelockPending = 0;
    m_pstate->lRelockRef = 0;
    OsSyncSpinUnlock(&m_pstate->lLockSpin);
    // No list change reaches a closed object; the next open watches again.
    if (m_pstate->posfilePnpListWatch && m_pstate->bPnpListWatchStarted)
    {
        m_pstate->posfilePnpListWatch->MonitorStop();
        m_pstate->bPnpListWatchStarted = 0;
    }
    OsUsbConnectionSet(posusbinfo, OS_USBCONNECTION_UNKNOWN);
    // The record is let go; the description stays only when the caller asked to keep it.
    if (!m_pstate->osusbopen.bKeepOnClose)
        memset((void *)&m_pstate->osusbopen, 0, sizeof(m_pstate->osusbopen));
    m_pstate->posusbinfo = nullptr;
    OSLOG(OS_LOG_INFO, "usb>>> closing osusb: we are completely closed...");
    return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Facade

COsUsb::COsUsb(uint8_t a_bSkipClose)
{
    m_posusbimpl = OsMemNew(COsUsbImpl, a_bSkipClose);
    if (m_posusbimpl && !m_posusbimpl->State())
        OsMemDelete(m_posusbimpl);
    if (!m_posusbimpl)
    {
        OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
        return;
    }
    m_posusbimpl->State()->posusb = this;
}

COsUsb::~COsUsb()
{
    OSLOG(OS_LOG_INFO, "In ~COsUsb...");
    if (!m_posusbimpl)
        return;
    Close(0, __FILE__, __LINE__);
    OsMemDelete(m_posusbimpl);
}

EOSSTS COsUsb::Close(uint8_t a_bNonFinal, const char *a_szCaller, int a_iLine)
{
    OSUSB_IMPL_OR(OS_STS_FAILURE);
    for (int32_t i = 0; i < 100; i++)
    {
        if (m_posusbimpl->Close(a_bNonFinal, a_szCaller, a_iLine) == OS_STS_SUCCESS)
            return OS_STS_SUCCESS;
        OsSleep(10, __FILE__, __LINE__);
    }
    OSLOG(OS_LOG_ERROR, "Unable to fully close COsUsbImpl, exiting anyways...");
    return OS_STS_FAILURE;
}

EOSSTS COsUsb::Init(uint32_t a_ulWires, const char *a_szDevicelist, const char *a_szSimulation, const char *a_szLibrary)
{
    OSUSB_IMPL_OR(OS_STS_FAILURE);
    return m_posusbimpl->Init(a_ulWires, a_szDevicelist, a_szSimulation, a_szLibrary);
}

EOSSTS COsUsb::Open(OsUsbOpen *a_posusbopen, uint8_t a_bFlag)
{
    OSUSB_IMPL_OR(OS_STS_FAILURE);
    return m_posusbimpl->Open(a_posusbopen, a_bFlag);
}

EOSSTS COsUsb::Lock(int32_t a_lTimeout)
{
    OSUSB_IMPL_OR(OS_STS_FAILURE);
    return m_posusbimpl->DeviceLock(a_lTimeout, "Lock", 0, 0, 0, nullptr, nullptr, 0);
}

EOSSTS COsUsb::Unlock()
{
    OSUSB_IMPL_OR_USB(OS_STS_FAILURE);
    return m_posusbimpl->DeviceUnlock(0, 0);
}

int32_t COsUsb::ResourceUnlock()
{
    OSUSB_IMPL_OR(0);
    return m_posusbimpl->IsDeviceLocked();
}

uint64_t COsUsb::GetResourceLockRequest(char *a_szBuffer, uint64_t a_u64Size, uint64_t *a_pu64Length, int32_t a_lRequestId)
{
    OSUSB_IMPL_OR(0);
    return m_posusbimpl->GetResourceLockRequest(a_szBuffer, a_u64Size, a_pu64Length, a_lRequestId);
}

EOSSTS COsUsb::LoadOsUsbOpen(const char *a_szXml, OsUsbOpen *a_posusbopen)
{
    OSUSB_IMPL_OR_USB(OS_STS_FAILURE);
    return m_posusbimpl->LoadOsUsbOpen(a_szXml, a_posusbopen);
}

int32_t COsUsb::SetTimeout(int32_t a_lPipe, int32_t a_lMilliseconds)
{
    OSUSB_IMPL_OR(0);
    return m_posusbimpl->SetTimeout(a_lPipe, a_lMilliseconds);
}

EOSSTS COsUsb::SetCallback(int32_t a_lPipe, int32_t a_lKind, PFNOSUSBCALLBACK a_pfnCallback, void *a_pvContext)
{
    OSUSB_IMPL_OR(OS_STS_FAILURE);
    return m_posusbimpl->SetCallback(a_lPipe, a_lKind, a_pfnCallback, a_pvContext);
}

EOSSTS COsUsb::Ioctl(EOSUSBIOCTL a_eosusbioctl, const void *a_pvCommand, size_t a_sizetCommand, void *a_pvData, size_t a_sizetData, size_t *a_psizetTransferred,
                     int32_t a_lTimeout)
{
    OSUSB_IMPL_OR(OS_STS_FAILURE);
    OsUsbState *pstate = m_posusbimpl->State();
    if (!pstate->posusbinfo)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> must call init first...");
        return OS_STS_FAILURE;
    }
    if (!pstate->lIsOpen.load())
    {
        OSLOG(OS_LOG_ERROR, "m_posusbimpl is null...");
        return OS_STS_FAILURE;
    }
    const int32_t eosusbwire = pstate->posusbinfo->osusbfind.eosusbwire;
    const size_t sizetChunk = m_posusbimpl->SetBufferSizes(eosusbwire, 1);
    if (a_sizetData > sizetChunk)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> ioctl data size exceeds max chunk size...%ld > %ld", (long)a_sizetData, (long)sizetChunk);
        return OS_STS_FAILURE;
    }
    if (OsUsbIsNetworkWire(eosusbwire))
        return m_posusbimpl->IoctlSocket(a_eosusbioctl, a_pvCommand, a_sizetCommand, a_pvData, a_sizetData, a_psizetTransferred, 0, a_lTimeout);
    if (OsUsbIsUsbWire(eosusbwire))
        return m_posusbimpl->IoctlUsb(a_eosusbioctl, a_pvCommand, a_sizetCommand, a_pvData, a_sizetData, a_psizetTransferred, 0, a_lTimeout);
    OSLOG(OS_LOG_ERROR, "unrecognized eosusbwire...%d", (int)eosusbwire);
    return OS_STS_FAILURE;
}

EOSSTS COsUsb::SetConnection(EOSUSBCONNECTION a_eosusbconnection)
{
    OSLOG(OS_LOG_INFO, "usb>>> set device connection...%d", (int)a_eosusbconnection);
    OSUSB_IMPL_OR_USB(OS_STS_FAILURE);
    if (a_eosusbconnection != OS_USBCONNECTION_ONLINE && a_eosusbconnection != OS_USBCONNECTION_OFFLINE)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbconnection...%d", (int)a_eosusbconnection);
        return OS_STS_FAILURE;
    }
    m_posusbimpl->State()->lRequestedConnection.store((int32_t)a_eosusbconnection);
    // Under WIA the presence thread follows the request; otherwise the change
    // is made here.
    const EOSSTS eossts =
        (OsUsbIsWia() && m_posusbimpl->State()->posthreadMonitor) ? OS_STS_SUCCESS : m_posusbimpl->OsUsbSetConnection(a_eosusbconnection, 0, 0, 0);
    // The presence thread looks at once.
    if (m_posusbimpl->State()->posthreadMonitor)
        m_posusbimpl->State()->posthreadMonitor->Signal(1);
    return eossts;
}

EOSSTS COsUsb::DeviceIsReady()
{
    OSLOG(OS_LOG_INFO, "usb>>> DeviceIsReady is being set to 1...");
    OSUSB_IMPL_OR(OS_STS_FAILURE);
    m_posusbimpl->State()->bDeviceIsReady.store(1);
    return OS_STS_SUCCESS;
}

void COsUsb::SetSessionEnd()
{
    OSLOG(OS_LOG_INFO, "usb>>> set sessionend flag...");
    if (m_posusbimpl)
        m_posusbimpl->State()->bSessionEnd.store(1);
}

void COsUsb::SetDisconnectWontUnlock(uint8_t a_bFlag)
{
    OSLOG(OS_LOG_INFO, "usb>>> set disconnectwontunlock...%d", (int)a_bFlag);
    if (m_posusbimpl)
        m_posusbimpl->State()->bDisconnectWontUnlock = a_bFlag;
}

const char *COsUsb::ConnectionName(const OsUsbFind *a_posusbfind)
{
    OSUSB_IMPL_OR("???");
    return OsUsbConnectionName(a_posusbfind, 0);
}

// ---------------------------------------------------------------------------
// Open description

namespace
{
// A pipe kind or flag from a decimal number or a table name; false when the
// text is neither (an empty text changes nothing and is no error).
bool PipeValue(const char *a_szText, bool a_blPipe, uint32_t *a_pu32Value)
{
    if (a_szText[0] >= '0' && a_szText[0] <= '9')
    {
        *a_pu32Value = (uint32_t)strtoul(a_szText, nullptr, 10);
        return true;
    }
    if (a_blPipe)
    {
        static const char *const s_aszPipe[OS_USBPIPE_LAST + 1] = {
            "OS_USBPIPE_UNDEFINED", "OS_USBPIPE_BULKIN", "OS_USBPIPE_BULKOUT", "OS_USBPIPE_CONTROL", "OS_USBPIPE_IMAGEFRONT",
            "OS_USBPIPE_IMAGEREAR", "OS_USBPIPE_INTERRUPT", "OS_USBPIPE_BULKINTERRUPT", "OS_USBPIPE_LOCKIN", "OS_USBPIPE_LOCKOUT",
            "OS_USBPIPE_MGRIN", "OS_USBPIPE_MGROUT", "OS_USBPIPE_BULKOUTINTERRUPT", "OS_USBPIPE_LAST"};
        for (uint32_t u = 0; u <= OS_USBPIPE_LAST; u++)
        {
            if (strcasecmp(a_szText, s_aszPipe[u]) == 0)
            {
                *a_pu32Value = u;
                return true;
            }
        }
        return false;
    }
    return OsUsbPipeFlagsFromName(a_szText, a_pu32Value);
}

// The binding of the open description's elements to the loader's callbacks.
const char s_szOsUsbOpenTemplate[] =
    "<osusbopen enter='this.EnterOsusbopen' exit='this.ExitOsusbopen'>\n"
    "\t<configuration enter='this.EnterOsusbopenConfiguration'></configuration>\n"
    "\t<interface enter='this.EnterOsusbopenInterface'></interface>\n"
    "\t<alternate enter='this.EnterOsusbopenAlternate'></alternate>\n"
    "\t<pipe enter='this.EnterOsusbopenPipe' exit='this.ExitOsusbopenPipe'>\n"
    "\t\t<eosusbpipe enter='this.EnterOsusbopenPipeEosusbpipe'></eosusbpipe>\n"
    "\t\t<endpoint enter='this.EnterOsusbopenPipeEndpoint'></endpoint>\n"
    "\t\t<flag enter='this.EnterOsusbopenPipeFlag'></flag>\n"
    "\t\t<socketport enter='this.EnterOsusbopenPipeSocketport'></socketport>\n"
    "\t</pipe>\n"
    "</osusbopen>";
} // namespace

// The open description's loader: the XML dispatcher calls these (exported by
// their names) with the loader as the object "this".
class COsUsbOpenLoader
{
public:
    OsUsbOpen *m_posusbopen;
    int32_t m_lPipe;
    bool m_blTooManyPipes;
    OsUsbOpenPipe m_pipe;

    static COsUsbOpenLoader *Of(OsXmlCallback *a_posxmlcallback) { return (COsUsbOpenLoader *)a_posxmlcallback->pvObject; }
    static const char *Data(OsXmlCallback *a_posxmlcallback) { return a_posxmlcallback->szData ? a_posxmlcallback->szData : ""; }
    static uint8_t Byte(OsXmlCallback *a_posxmlcallback) { return (uint8_t)strtoul(Data(a_posxmlcallback), nullptr, 10); }
    static EOSSTS COsUsbOpenLoader_EnterOsusbopen(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbOpenLoader_ExitOsusbopen(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbOpenLoader_EnterOsusbopenConfiguration(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbOpenLoader_EnterOsusbopenInterface(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbOpenLoader_EnterOsusbopenAlternate(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbOpenLoader_EnterOsusbopenPipe(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbOpenLoader_ExitOsusbopenPipe(OsXmlCallback *a_posxmlcallback);
    static EOSSTS PipeOrFlag(OsXmlCallback *a_posxmlcallback, bool a_blPipe)
    {
        COsUsbOpenLoader *p = Of(a_posxmlcallback);
        const char *szText = Data(a_posxmlcallback);
        uint32_t u32Value = 0;
        if (!szText[0])
            return OS_STS_SUCCESS;
        if (!PipeValue(szText, a_blPipe, &u32Value))
            OSLOG(OS_LOG_ERROR, "Unrecognized pipe flag...<%s>", szText);
        else if (a_blPipe)
            p->m_pipe.eosusbpipe = (EOSUSBPIPE)u32Value;
        else
            p->m_pipe.ulFlags |= u32Value;
        return OS_STS_SUCCESS;
    }
    static EOSSTS COsUsbOpenLoader_EnterOsusbopenPipeEosusbpipe(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbOpenLoader_EnterOsusbopenPipeFlag(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbOpenLoader_EnterOsusbopenPipeEndpoint(OsXmlCallback *a_posxmlcallback);
    static EOSSTS COsUsbOpenLoader_EnterOsusbopenPipeSocketport(OsXmlCallback *a_posxmlcallback);
};

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopen(OsXmlCallback *a_posxmlcallback)
{
    COsUsbOpenLoader *p = Of(a_posxmlcallback);
    p->m_lPipe = 0;
    memset(&p->m_pipe, 0, sizeof(p->m_pipe));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_ExitOsusbopen(OsXmlCallback *a_posxmlcallback)
{
    return COsUsbOpenLoader_EnterOsusbopen(a_posxmlcallback);
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenConfiguration(OsXmlCallback *a_posxmlcallback)
{
    Of(a_posxmlcallback)->m_posusbopen->bConfiguration = Byte(a_posxmlcallback);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenInterface(OsXmlCallback *a_posxmlcallback)
{
    Of(a_posxmlcallback)->m_posusbopen->bInterface = Byte(a_posxmlcallback);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenAlternate(OsXmlCallback *a_posxmlcallback)
{
    Of(a_posxmlcallback)->m_posusbopen->bAlternate = Byte(a_posxmlcallback);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipe(OsXmlCallback *a_posxmlcallback)
{
    memset(&Of(a_posxmlcallback)->m_pipe, 0, sizeof(OsUsbOpenPipe));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_ExitOsusbopenPipe(OsXmlCallback *a_posxmlcallback)
{
    // The description has 14 pipe slots: a further pipe ends the load
    // rather than being written past them.
    COsUsbOpenLoader *p = Of(a_posxmlcallback);
    if (p->m_lPipe >= OS_USBPIPE_SLOTS)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> LoadOsUsbOpen: more than %d pipes...", OS_USBPIPE_SLOTS);
        p->m_blTooManyPipes = true;
        return OS_STS_OVERFLOW;
    }
    p->m_posusbopen->aosusbopenpipe[p->m_lPipe++] = p->m_pipe;
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipeEosusbpipe(OsXmlCallback *a_posxmlcallback)
{
    return PipeOrFlag(a_posxmlcallback, true);
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipeFlag(OsXmlCallback *a_posxmlcallback)
{
    return PipeOrFlag(a_posxmlcallback, false);
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipeEndpoint(OsXmlCallback *a_posxmlcallback)
{
    Of(a_posxmlcallback)->m_pipe.bEndpoint = Byte(a_posxmlcallback);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopenPipeSocketport(OsXmlCallback *a_posxmlcallback)
{
    COsUsbOpenLoader *p = Of(a_posxmlcallback);
    SStrCpy(p->m_pipe.szSocketPort, sizeof(p->m_pipe.szSocketPort), Data(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::LoadOsUsbOpen(const char *a_szXml, OsUsbOpen *a_posusbopen)
{
    if (!a_szXml)
    {
        OSLOG(OS_LOG_ERROR, "a_szXml is null...");
        return OS_STS_FAILURE;
    }
    if (!a_posusbopen)
    {
        OSLOG(OS_LOG_ERROR, "a_osusbopen is null...");
        return OS_STS_FAILURE;
    }
    OSLOG(OS_LOG_INFO, "usb>>> LoadOsUsbOpen: <%s>", a_szXml);
    // The first description loaded serves a re-open after a change.
    if (!m_pstate->pszOsUsbOpen && !OsUsbKeepText(&m_pstate->pszOsUsbOpen, a_szXml))
    {
        OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }
    COsXml *posxml = OsMemNew(COsXml);
    if (!posxml)
    {
        OSLOG(OS_LOG_ERROR, "OsXmlFailed failed...");
        return OS_STS_FAILURE;
    }
    COsUsbOpenLoader osusbopenloader = {a_posusbopen, 0, false, {}};
    EOSSTS eossts = posxml->DispatchAddObject("this", "COsUsbOpenLoader", &osusbopenloader);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "DispatchAddObject failed...");
    }
    else if ((eossts = posxml->DispatchLoad(s_szOsUsbOpenTemplate)) != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "DispatchLoad failed...<%s>", s_szOsUsbOpenTemplate);
    }
    else if ((eossts = posxml->DocumentLoadAndDispatch(a_szXml, nullptr)) != OS_STS_SUCCESS)
    {
        OSLOG(OS_LOG_ERROR, "DispatchLoadAndDispatch failed...");
    }
    OsMemDelete(posxml);
    if (osusbopenloader.m_blTooManyPipes)
        return OS_STS_OVERFLOW;
    return eossts;
}
