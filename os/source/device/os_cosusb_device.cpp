// The device object: the facade, construction, Init, time-outs and chunk
// sizes, the network open, the connection changes and the close.
#include <algorithm>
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
    // The computer's identifier is the scanner web API's; without a
    // configuration (no place for its file) the host name stands in.
    OsUsbReadProcessFacts(m_pstate->szPcid, sizeof(m_pstate->szPcid), &m_pstate->bIsService);
    if (!m_pstate->szPcid[0] && gethostname(m_pstate->szPcid, sizeof(m_pstate->szPcid) - 1) != 0)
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
    DebugLockRelease(m_pstate);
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
    if (m_pstate->posfileLibrary)
        OsMemDelete(m_pstate->posfileLibrary);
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
    OSLOG(OS_LOG_INFO, "usb>>> Init(%d,%p,%p,%p)", (int)a_ulWires, (const void *)a_szDevicelist, (const void *)a_szSimulation, (const void *)a_szLibrary);
    // An open device, or one used for a static-IP discovery, keeps its setup.
    if (m_pstate->lIsOpen.load())
    {
        OSLOG(OS_LOG_ERROR, "usb>>> device is already open...");
        return OS_STS_FAILURE;
    }
    // Wire sets from 1 to 17: above that the set would name static IP with
    // another network wire, which the probes do not tell apart.
    if (a_ulWires == 0 || a_ulWires > 17)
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
    return SimulationReady(a_szLibrary);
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
        // A device not open for data has no transfers to bound yet: the value
        // is answered, not kept.
        bool blData = false;
        for (const OsUsbOpenPipe &pipe : m_pstate->osusbopen.aosusbopenpipe)
            blData |= pipe.eosusbpipe == OS_USBPIPE_BULKIN || pipe.eosusbpipe == OS_USBPIPE_LOCKIN || pipe.eosusbpipe == OS_USBPIPE_MGRIN ||
                      pipe.eosusbpipe == OS_USBPIPE_IMAGEFRONT || pipe.eosusbpipe == OS_USBPIPE_IMAGEREAR;
        if (!blData)
        {
            OSLOG(OS_LOG_INFO, "Chunk size...%u", (unsigned)sizetChunk);
            return sizetChunk;
        }
        // Locked transfer buffers take kernel address space: after a transfer
        // failed for want of it, or when little is free, the chunk drops. An
        // unknown count (-1) reads as plenty.
        const uint32_t u32Free = (uint32_t)OsUsbFreeSystemPtes();
        if (m_pstate->bNoSystemResources || u32Free < 5000)
        {
            if (sizetChunk >= 0x40000)
                sizetChunk = 0x40000;
        }
        else if (u32Free < 10000 && sizetChunk >= 0x200000)
        {
            sizetChunk = 0x200000;
        }
        OSLOG(OS_LOG_INFO, "Chunk size...%u", (unsigned)sizetChunk);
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
    if (a_lKind < OS_USBCALLBACK_IO || a_lKind > OS_USBCALLBACK_DEVICECHANGE)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> unrecognized a_eosusbcallback...%d", (int)a_lKind);
        return OS_STS_FAILURE;
    }
    // Transfers, kind 4 and the simulation are per pipe (any other pipe value
    // stands for all twelve); the rest belong to the whole device.
    int32_t lFirst = OS_USBPIPE_LAST, lLast = OS_USBPIPE_LAST;
    if (a_lKind == OS_USBCALLBACK_IO || a_lKind == OS_USBCALLBACK_4 || a_lKind == OS_USBCALLBACK_SIMULATION)
    {
        const bool blOne = a_lPipe >= OS_USBPIPE_BULKIN && a_lPipe <= OS_USBPIPE_BULKOUTINTERRUPT;
        lFirst = blOne ? a_lPipe : OS_USBPIPE_BULKIN;
        lLast = blOne ? a_lPipe : OS_USBPIPE_BULKOUTINTERRUPT;
    }
    for (int32_t l = lFirst; l <= lLast; l++)
    {
        m_pstate->apfnCallback[l][a_lKind] = a_pfnCallback;
        m_pstate->apvCallbackContext[l][a_lKind] = a_pvContext;
    }
    // A monitor that follows the new pnp list tells the connection changes of
    // its devices through the same callback.
    if (a_lKind == OS_USBCALLBACK_CONNECTIONCHANGED)
        MonitorConnectionCallback(a_pfnCallback, a_pvContext);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::InvokeCallback(int32_t a_lPipe, int32_t a_lKind, OsUsbCallbackData *a_posusbcallbackdata)
{
    if (m_pstate->vblIsClosing.load())
        return OS_STS_OFFLINE;
    if (a_lPipe < 0 || a_lPipe >= OS_USBPIPE_SLOTS || a_lKind < 0 || a_lKind >= OS_USBCALLBACK_KINDS || !m_pstate->apfnCallback[a_lPipe][a_lKind] ||
        !a_posusbcallbackdata)
        return OS_STS_FAILURE;
    OsUsbCallbackData *p = a_posusbcallbackdata;
    p->u32Size = sizeof(OsUsbCallbackData);
    p->lKind = a_lKind;
    if (!p->pvContext)
        p->pvContext = m_pstate->apvCallbackContext[a_lPipe][a_lKind];
    if (!p->posusb)
        p->posusb = m_pstate->posusb;
    OSLOG(OS_LOG_INFO, "usb>>> InvokeCallback begin (%d %d)", (int)a_lPipe, (int)a_lKind);
    const EOSSTS eossts = m_pstate->apfnCallback[a_lPipe][a_lKind](p);
    OSLOG(OS_LOG_INFO, "usb>>> InvokeCallback end   (%d %d) returned=%d", (int)a_lPipe, (int)a_lKind, (int)eossts);
    return eossts;
}

EOSSTS COsUsbImpl::InvokeCallback(int32_t a_lPipe, int32_t a_lKind, void *a_pvData, size_t a_sizetData)
{
    OsUsbCallbackData osusbcallbackdata;
    memset(&osusbcallbackdata, 0, sizeof(osusbcallbackdata));
    // A connection change is the whole device's: its record says pipe 0.
    osusbcallbackdata.lPipe = a_lKind == OS_USBCALLBACK_CONNECTIONCHANGED ? 0 : a_lPipe;
    if (a_lKind == OS_USBCALLBACK_IO)
    {
        if (a_lPipe >= 0 && a_lPipe < OS_USBPIPE_TIMEOUTS)
            osusbcallbackdata.lTimeout = m_pstate->alPipeTimeout[a_lPipe];
        osusbcallbackdata.pvData = a_pvData;
        osusbcallbackdata.sizetCount = a_sizetData;
        osusbcallbackdata.lEnd = a_pvData ? 0 : 1;
    }
    else if (a_lKind == OS_USBCALLBACK_CONNECTIONCHANGED && a_pvData && a_sizetData >= sizeof(int32_t))
    {
        memcpy(&osusbcallbackdata.lConnection, a_pvData, sizeof(int32_t));
    }
    // The whole device's kinds have one place, whichever pipe raised them.
    const bool blPerPipe = a_lKind == OS_USBCALLBACK_IO || a_lKind == OS_USBCALLBACK_4 || a_lKind == OS_USBCALLBACK_SIMULATION;
    return InvokeCallback(blPerPipe ? a_lPipe : (int32_t)OS_USBPIPE_LAST, a_lKind, &osusbcallbackdata);
}

// ---------------------------------------------------------------------------
// Network open

EOSSTS COsUsbImpl::Open(OsUsbOpen *a_posusbopen, uint8_t a_blLock)
{
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (!posusbinfo)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> must call GetFirst first...");
        return OS_STS_FAILURE;
    }
    int32_t eosusbwire = posusbinfo->osusbfind.eosusbwire;
    if (m_pstate->lIsOpen.load())
    {
        // Open again: only without a description, with the kept one.
        if (a_posusbopen)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> device is already open...");
            return OS_STS_FAILURE;
        }
    }
    else if (a_posusbopen)
    {
        // The device is the record the caller found.
        if (!a_posusbopen->pvHandle)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> must set OsUsbOpen.pvHandle to the appropriate OsUsbFind structure...");
            return OS_STS_FAILURE;
        }
        const OsUsbInfo *posusbinfoNamed = (const OsUsbInfo *)a_posusbopen->pvHandle;
        eosusbwire = posusbinfoNamed->osusbfind.eosusbwire;
        if (strcmp(posusbinfoNamed->osusbfind.szGroup, "models") == 0)
            a_posusbopen->bModels = 1;
        else if (strcmp(posusbinfoNamed->osusbfind.szGroup, "flatbed") == 0)
            a_posusbopen->bModels = 0;
        if (a_posusbopen->osusbfind.eosusbwire == 0)
            a_posusbopen->osusbfind = posusbinfo->osusbfind;
        if (!CheckDeviceConfig(&a_posusbopen->osusbfind))
            return OS_STS_FAILURE;
    }
    if (OsUsbIsUsbWire(eosusbwire) || OsUsbIsNetworkWire(eosusbwire))
    {
        // Only a wire the object was made for.
        if ((m_pstate->ulWires & (uint32_t)eosusbwire) == 0)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> wire not given to Init...%d", (int)eosusbwire);
            return OS_STS_FAILURE;
        }
        if (OsUsbIsUsbWire(eosusbwire))
            return OpenAndDeviceLock(a_posusbopen);
        return OpenSocketAndDeviceLock(a_posusbopen, a_blLock, 0);
    }
    OSLOG(OS_LOG_ERROR, "unrecognized eosusbwire...%d %p", (int)eosusbwire, (void *)a_posusbopen);
    return OS_STS_FAILURE;
}

bool OsUsbInterruptLineKept(const OsUsbOpenPipe &a_pipe, uint8_t a_bMonitorButtonEvents, bool a_blNetwork)
{
    const uint32_t ulFlags = a_pipe.ulFlags;
    const bool blRemoveFromNet = a_blNetwork && (ulFlags & OS_USBPIPEFLAGS_REMOVEFROMNET);
    if ((ulFlags & OS_USBPIPEFLAGS_MONITORBUTTONEVENTS) && (!a_bMonitorButtonEvents || blRemoveFromNet))
    {
        OSLOG(OS_LOG_INFO, "Removing button monitor interrupt...");
        return false;
    }
    if ((ulFlags & OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS) && a_bMonitorButtonEvents)
    {
        OSLOG(OS_LOG_INFO, "Removing non-button monitor interrupt...");
        return false;
    }
    if ((ulFlags & (OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_MONITORBUTTONEVENTS | OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS)) ||
        (a_bMonitorButtonEvents && !blRemoveFromNet))
        return true;
    OSLOG(OS_LOG_INFO, "Removing interrupt line (we don't need it)...");
    return false;
}

bool OsUsbPresenceSwitchedOff()
{
    return OsUsbCfgLong(OS_CFGTAG_FORCEDISCONNECTPASS, 0) != 0 || OsUsbCfgLong(OS_CFGTAG_APPLICATIONQUORVEL, 0) != 0 ||
           COsCfg::InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false) == 3;
}

bool COsUsbImpl::PnpListWatchWanted()
{
    COsUsbProbe *posusbprobe = m_pstate->posusbprobe;
    return m_pstate->posfilePnpListWatch || (posusbprobe && (posusbprobe->GetPnpList() || posusbprobe->GetNewPnpList()));
}

// Opens (or, with no description, opens again with the kept one): the lock
// exchange makes the sockets; here the slots and the lock ports are made
// ready, the lock taken, the list watch and the interrupt reader started.
EOSSTS COsUsbImpl::OpenSocketAndDeviceLock(OsUsbOpen *a_posusbopen, uint8_t a_blLock, uint8_t a_bSpinHeld)
{
    OsUsbInfo *posusbinfo = m_pstate->posusbinfo;
    if (!posusbinfo)
    {
        OSLOG(OS_LOG_ERROR, "usb>>> must call GetFirst first...");
        return OS_STS_FAILURE;
    }
    for (intptr_t &h : posusbinfo->ahPipe)
        h = -1;
    int32_t lLockTimeout = 0;
    if (a_posusbopen)
    {
        if (!a_posusbopen->pvHandle)
        {
            OSLOG(OS_LOG_ERROR, "usb>>> OsUsbOpen.pvHandle is null...");
            return OS_STS_FAILURE;
        }
        if (a_posusbopen->pvHandle != posusbinfo)
        {
            // The named record's sockets and handles, if it has any, stay its own.
            *posusbinfo = *(const OsUsbInfo *)a_posusbopen->pvHandle;
            memset(posusbinfo->apossocket, 0, sizeof(posusbinfo->apossocket));
            for (intptr_t &h : posusbinfo->ahPipe)
                h = -1;
        }
        // Each pipe goes into the slot of its own kind; the kept copy serves a re-open.
        OsUsbOpen osusbopen = *a_posusbopen;
        memset(osusbopen.aosusbopenpipe, 0, sizeof(osusbopen.aosusbopenpipe));
        lLockTimeout = a_posusbopen->lLockTimeout;
        for (const OsUsbOpenPipe &pipe : a_posusbopen->aosusbopenpipe)
        {
            if (pipe.eosusbpipe < 1 || pipe.eosusbpipe > 12)
                break;
            const bool blInterrupt = pipe.eosusbpipe == OS_USBPIPE_INTERRUPT || (pipe.ulFlags & OS_USBPIPEFLAGS_BULKINTERRUPT);
            if (blInterrupt && !OsUsbInterruptLineKept(pipe, a_posusbopen->bMonitorButtonEvents, true))
                continue;
            osusbopen.aosusbopenpipe[pipe.eosusbpipe] = pipe;
        }
        // A bulk-interrupt line with an endpoint is read as the interrupt line.
        OsUsbOpenPipe &pipeBulkInterrupt = osusbopen.aosusbopenpipe[OS_USBPIPE_BULKINTERRUPT];
        if (pipeBulkInterrupt.eosusbpipe == OS_USBPIPE_BULKINTERRUPT && pipeBulkInterrupt.bEndpoint != 0)
        {
            OsUsbOpenPipe pipe = pipeBulkInterrupt;
            pipe.eosusbpipe = OS_USBPIPE_INTERRUPT;
            pipe.ulFlags &= ~(uint32_t)OS_USBPIPEFLAGS_BULKINTERRUPT;
            osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT] = pipe;
            memset(&pipeBulkInterrupt, 0, sizeof(pipeBulkInterrupt));
        }
        m_pstate->osusbopen = osusbopen;
    }
    if (a_blLock)
    {
        const OsUsbFind &osusbfind = m_pstate->osusbopen.osusbfind;
        m_pstate->alPort[OS_USBPIPE_LOCKIN] = atoi(osusbfind.szLockPortIn);
        m_pstate->alPort[OS_USBPIPE_LOCKOUT] = atoi(osusbfind.szLockPortOut);
        // A connection made again keeps the interrupt port the scanner's
        // inquiry reply told when the description names none: the later
        // exchanges do not tell it again.
        const int32_t lEventPort = atoi(osusbfind.szEventPortIn);
        if (a_posusbopen || lEventPort != 0)
            m_pstate->alPort[OS_USBPIPE_INTERRUPT] = lEventPort;
        if (m_pstate->alPort[OS_USBPIPE_LOCKIN] == 0 || m_pstate->alPort[OS_USBPIPE_LOCKOUT] == 0)
        {
            OSLOG(OS_LOG_ERROR, "Missing lock port...%d/%d", (int)m_pstate->alPort[OS_USBPIPE_LOCKIN], (int)m_pstate->alPort[OS_USBPIPE_LOCKOUT]);
            return OS_STS_FAILURE;
        }
        // On line before the lock: a lock with a time-out waits only for a
        // device on line.
        posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_ONLINE;
        if (!m_pstate->osusbopen.bNoDeviceLock)
        {
            const EOSSTS eosstsLock = DeviceLock(lLockTimeout, "OpenSocketAndDeviceLock", 0, 1, a_bSpinHeld, nullptr, nullptr, 0);
            if (eosstsLock != OS_STS_SUCCESS)
            {
                OSLOG(OS_LOG_ERROR, "DeviceLock failed...%d", (int)eosstsLock);
                return eosstsLock;
            }
        }
        posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_ONLINE;
    }
    else
    {
        // Opened without a lock: only the control time-out is set.
        m_pstate->alPipeTimeout[OS_USBPIPE_CONTROL] = g_poscfg ? OsUsbCfgLong(OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT, 10000) : 0;
    }
    // On line before the list watch starts: its thread reads the record.
    posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_ONLINE;
    // Presence: the list files; a network device has no presence thread.
    EOSSTS eossts = OS_STS_SUCCESS;
    if (PnpListWatchWanted())
    {
        eossts = PnpListWatchStart();
        if (eossts != OS_STS_SUCCESS)
            return eossts;
    }
    else if (m_pstate->posthreadMonitor)
    {
        OSLOG(OS_LOG_INFO, "usb>>> the COsUsb monitor is already running (this is okay)...");
    }
    else if (OsUsbPresenceSwitchedOff())
    {
        OSLOG(OS_LOG_ERROR, "usb>>> The COsUsb monitor has been turned off...");
    }
    if (COsSocket *possocketControl = (COsSocket *)posusbinfo->apossocket[OS_USBPIPE_CONTROL])
    {
        if (possocketControl->SetBufferSizes(8192, 32768) != OS_STS_SUCCESS)
            OSLOG(OS_LOG_INFO, "usb>>> SetBufferSizes failed...");
    }
    if (!m_pstate->posusbinterruptthread)
    {
        const OsUsbOpenPipe &pipeInterrupt = m_pstate->osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT];
        OSLOG(OS_LOG_INFO, "event>>> InterruptThread started if: %d == %d Or %d", (int)pipeInterrupt.eosusbpipe, 6, 7);
        if (pipeInterrupt.eosusbpipe == OS_USBPIPE_INTERRUPT)
        {
            eossts = InterruptStart();
            if (eossts != OS_STS_SUCCESS)
            {
                OSLOG(OS_LOG_ERROR, "event>>> the InterruptThread failed to start...%d", (int)eossts);
                return eossts;
            }
        }
    }
    m_pstate->lIsOpen.store(1);
    m_pstate->lRequestedConnection.store(OS_USBCONNECTION_ONLINE);
    return eossts;
}

EOSSTS COsUsbImpl::RaiseConnection(int32_t a_lConnection)
{
    const int32_t lDevice = OS_USBPIPE_SLOTS - 1;
    if (!m_pstate->apfnCallback[lDevice][2])
        return OS_STS_SUCCESS;
    return InvokeCallback(lDevice, 2, &a_lConnection, sizeof(a_lConnection));
}

void COsUsbImpl::TellRemoved()
{
    if (m_pstate->bSessionEnd.load())
        return;
    if (m_pstate->apfnCallback[OS_USBPIPE_SLOTS - 1][2])
        m_pstate->bDeviceIsReady.store(0);
    const EOSSTS eosstsHeard = RaiseConnection(2);
    if (eosstsHeard != OS_STS_SUCCESS)
        OSLOG(OS_LOG_ERROR, "!!! OS_USBCALLBACK_CONNECTIONCHANGED callback failed...%d", (int)eosstsHeard);
}

// A lost connection closes softly: the sockets go, the record stays open and
// off line, and the lock is released unless an armed interrupt reader waits
// for the device or the caller asked to keep it; the next I/O control brings
// the device back. The return opens with the lock and gives it back once the
// change is told, unless the caller set DisconnectWontUnlock: the count is
// then the one held while the device was away (plus one with that setting).
// Takes the connection spin lock (after the lock spin lock when a_bSpinHeld
// says the caller holds that).
EOSSTS COsUsbImpl::OsUsbSetConnection(EOSUSBCONNECTION a_eosusbconnection, uint8_t a_bSpinHeld, uint8_t a_bLockIo, uint8_t, uint8_t a_blForce,
                                      uint8_t a_blKeepLock)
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
        return UsbSetConnection(a_eosusbconnection, (a_bSpinHeld || a_bLockIo) ? 1 : 0, a_blForce, a_blKeepLock);
    OSLOG(OS_LOG_INFO, "OsUsbSetConnection: %d %d %d", (int)a_eosusbconnection, (int)a_blForce, (int)a_blKeepLock);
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
    // On line: the lock the return took, given back after the change is told
    // unless the caller keeps it over a disconnection, or the list watch
    // (a_blKeepLock) takes back with it the lock the removal gave back.
    const bool blRelock = a_eosusbconnection == OS_USBCONNECTION_ONLINE && a_blKeepLock && m_pstate->bRelockPending;
    bool blLockTaken = false;
    auto giveBack = [&] {
        if (!blLockTaken || blRelock || m_pstate->bDisconnectWontUnlock)
            return;
        if (blTakeLockSpin)
            OsSyncSpinLock(&m_pstate->lLockSpin);
        DeviceUnlock(0, 1);
        if (blTakeLockSpin)
            OsSyncSpinUnlock(&m_pstate->lLockSpin);
    };
    // Sockets go; both spin locks are held.
    auto goOffline = [&] {
        posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_OFFLINE;
        memset(m_pstate->abSurplus, 0, sizeof(m_pstate->abSurplus));
        if (!a_bLockIo)
        {
            FreeSockets();
            m_pstate->bResourceLocked = 0;
        }
    };
    if (a_eosusbconnection == OS_USBCONNECTION_OFFLINE)
    {
        // Whether the reader was armed when the device went: the sockets'
        // release below wakes it, and it may stop reading before the lock is
        // looked at.
        const bool blArmed = m_pstate->blInterruptArmed.load() != 0;
        // The presence thread gives a removed device a while before it looks for it again.
        if (eosusbconnectionOld == OS_USBCONNECTION_ONLINE && !a_blForce)
            m_pstate->i64RemovedMs.store(OsUsbPresenceMonotonicMs());
        goOffline();
        // A forced drop before any lock exchange comes back as quietly as it went.
        if (a_blForce && m_pstate->lRequestId == 0)
            m_pstate->blQuietReconnect.store(1);
        // The lock goes with the device, so that another program may take it
        // meanwhile; the count given back waits for the list watch, which
        // takes it again when the list shows the device back. An armed
        // interrupt reader keeps it while it waits for the device. The lock
        // exchange's own I/O leaves the lock to the exchange, which undoes
        // its own failure.
        if (!a_bLockIo && !a_blKeepLock && !blArmed)
        {
            const int32_t lRef = m_pstate->lLockRef;
            if (lRef > 0)
            {
                m_pstate->bRelockPending = 1;
                m_pstate->lRelockRef += lRef;
            }
            DeviceUnlock(1, 1);
        }
    }
    else if (eosusbconnectionOld != OS_USBCONNECTION_ONLINE)
    {
        if (!m_pstate->blQuietReconnect.load())
            OSLOG(OS_LOG_ERROR, "!!! Device has been added...");
        if (m_pstate->lIsOpen.load())
        {
            // The device opens again with the kept description and its lock,
            // a fresh exchange (the sockets went with it) counted on top of
            // the locks held now.
            const int32_t lHeld = m_pstate->lLockRef;
            const bool blLock = !a_blForce && !m_pstate->osusbopen.bNoDeviceLock;
            posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_ONLINE;
            if (blLock)
                m_pstate->lLockRef = 0;
            OsSyncSpinUnlock(&m_pstate->lConnectionSpin);
            eossts = OpenSocketAndDeviceLock(nullptr, a_blForce ? 0 : 1, 1);
            // A return that fails leaves the device unlocked.
            if (eossts != OS_STS_SUCCESS)
                DeviceUnlock(1, 1);
            OsSyncSpinLock(&m_pstate->lConnectionSpin);
            if (eossts == OS_STS_SUCCESS)
            {
                if (blLock)
                {
                    blLockTaken = true;
                    // The list watch takes back, with this lock, the count the
                    // removal gave back.
                    m_pstate->lLockRef = blRelock ? std::max(lHeld + m_pstate->lRelockRef, (int32_t)1) : lHeld + 1;
                }
                // Back: a lock given back when it went is not owed any more
                // (the caller heard 2 and 1 and locks again if it wants it).
                m_pstate->bRelockPending = 0;
                m_pstate->lRelockRef = 0;
            }
            else
            {
                posusbinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_OFFLINE;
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
    if (eosusbconnectionNew == OS_USBCONNECTION_OFFLINE && a_blForce)
        return eossts;
    if (eosusbconnectionNew == OS_USBCONNECTION_OFFLINE)
    {
        OSLOG(OS_LOG_ERROR, "!!! Device has been removed...");
        TellRemoved();
        return eossts;
    }
    // Back on line: a quiet return is not told (it was never heard going);
    // otherwise a user that refuses the device has it suspended again.
    if (m_pstate->blQuietReconnect.exchange(0))
    {
        giveBack();
        return eossts;
    }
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
    giveBack();
    return eossts;
}

// ---------------------------------------------------------------------------
// Close

EOSSTS COsUsbImpl::Close(uint8_t a_bSoft, const char *a_szCaller, int a_iLine, uint8_t a_bLockSpinHeld, uint8_t a_bKeepLock)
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
        // For good: an object closed in full raises no callback and makes no
        // connection change again, even when it is opened again.
        m_pstate->lIsOpen.store(0);
        m_pstate->vblIsClosing.store(1);
    }
    // A suspended device keeps its lock while its interrupt reader waits for
    // it or while it is still on line; the full close always gives it back.
    if (blFull || (!a_bKeepLock && !m_pstate->blInterruptArmed.load() && OsUsbConnectionOf(posusbinfo) != OS_USBCONNECTION_ONLINE))
    {
        OSLOG(OS_LOG_INFO, "usb>>> closing osusb (DeviceUnlock)...");
        DeviceUnlock(1, a_bLockSpinHeld);
    }
    // Off line before the pipes go: a reader woken by their cancel sees the
    // device gone rather than a failed transfer.
    OsUsbConnectionSet(posusbinfo, OS_USBCONNECTION_OFFLINE);
    // The connection asked for is off line too: under WIA the device comes
    // back when its user asks again, not by itself.
    m_pstate->lRequestedConnection.store(OS_USBCONNECTION_OFFLINE);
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
    // A quiet return owed to the device just closed would silence the next
    // open's first return, which its user must hear.
    m_pstate->blQuietReconnect.store(0);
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
    // Only a request: the presence thread makes the change (under WIA it
    // follows the request) and is woken to look at once. Without one the
    // device stays as it is; the device layer changes the connection itself
    // when its I/O, its interrupt reader or the list watch sees one.
    m_posusbimpl->State()->lRequestedConnection.store((int32_t)a_eosusbconnection);
    if (m_posusbimpl->State()->posthreadMonitor)
        m_posusbimpl->State()->posthreadMonitor->Signal(1);
    return OS_STS_SUCCESS;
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
    return m_posusbimpl->ConnectionName(a_posusbfind);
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
