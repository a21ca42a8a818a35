// The I/O trace: which operation ran with which buffers and time-outs, and
// the bytes that went out and came back, under six-letter prefixes by
// operation so that a log can be searched for one pipe's traffic.
#include <algorithm>
#include <cstring>

#include "os_coslog.h"
#include "os_cosusb_impl.h"

namespace
{
const char *CommandPrefix(int32_t a_i32Ioctl)
{
    static const char *const s_aszPrefix[OS_USBIOCTL_LAST] = {
        "USB???:", "USBBIN:", "USBBOU:", "USBCTL:", "USBIMF:", "USBIMR:", "USBINT:", "USBCIN:", "USBCOU:", "USBCCT:", "USBCIF:",
        "USBCIR:", "USBCIT:", "USBTCI:", "USBTCO:", "USBTCC:", "USBTCF:", "USBTCR:", "USBTCT:", "USBRST:", "SCSIIN:", "SCSIOU:",
        "USBRTI:", "USBRTO:", "USBRTC:", "USBRTF:", "USBRTR:", "USBRTT:", "USBCZI:", "USBCZO:", "USBCZC:", "USBCZF:", "USBCZR:",
        "USBCZT:", "USBSBN:", "USB???:", "USB???:", "USB???:", "USB???:", "USBNFO:", "USBMDX:", "USBXIN:", "USBXMF:", "USBXMR:",
        "USBLKI:", "USBLKO:", "USBMGI:", "USBMGO:", "USBCLI:", "USBCLO:", "USBCMI:", "USBCMO:", "USBBKI:", "USBCKI:"};
    return (a_i32Ioctl >= 0 && a_i32Ioctl < OS_USBIOCTL_LAST) ? s_aszPrefix[a_i32Ioctl] : "USB???:";
}

// The data prefix, or null when the phase shows no data for the operation.
const char *DataPrefix(int32_t a_i32Ioctl, int32_t a_lPhase, const void *a_pvCommand, size_t a_sizetCommand)
{
    switch (a_i32Ioctl)
    {
    case 1: case 4: case 5: case 6: case 44: case 46: return "USBGET:";
    case 2: case 45: case 47: case 52: case 7: case 8: case 9: case 10: case 11: case 12: case 48: case 49: case 50: case 51: case 53:
        return a_lPhase == 2 ? nullptr : "USBPUT:";
    case 3:
        if (a_pvCommand && a_sizetCommand && (*(const uint8_t *)a_pvCommand & 0x80))
            return "USBCIN:";
        return a_lPhase == 2 ? nullptr : "USBCOU:";
    case 19: return "USBRST:";
    case 20: return "SCSIIN:";
    case 21: return "SCSIOU:";
    case 40: return "USBMDX:";
    case 41: case 42: case 43: return "USBXET:";
    default: return "USB???:";
    }
}

void DumpLine(const char *a_szPrefix, const void *a_pv, uint64_t a_u64Count)
{
    char szLine[4096];
    SStrCpy(szLine, sizeof(szLine), a_szPrefix);
    const uint8_t *pu8 = (const uint8_t *)a_pv;
    for (uint64_t u = 0; u < a_u64Count; u++)
    {
        if (SStrCatf(szLine, sizeof(szLine), " %02x", pu8[u]) < 0)
            break;
    }
    OSLOG(OS_LOG_BANNER, "%s", szLine);
}
} // namespace

void COsUsbImpl::TraceIoctl(int32_t a_lPhase, int32_t a_eosusbioctl, const void *a_pvCommand, size_t a_sizetCommand, const void *a_pvData, size_t a_sizetData,
                            const size_t *, int32_t a_lTimeout)
{
    COsLog *poslog = g_poslog;
    if (!poslog || poslog->GetLevel() == 0)
        return;
    // The display length bounds each dump; a line holds at most 4096 characters (3 a byte).
    const uint64_t u64Show = std::min<uint64_t>(poslog->GetDisplayLength(), 1300);
    if (a_lPhase == 1 || a_lPhase == 3)
    {
        int32_t lPipeTimeout = -1;
        switch (a_eosusbioctl)
        {
        case 1: case 2: case 4: case 5: case 44: case 45: case 46: case 47:
            lPipeTimeout = m_pstate->alPipeTimeout[OsUsbIoctlPipe(a_eosusbioctl)];
            break;
        default: break;
        }
        OSLOG(OS_LOG_INFO, "%s", "");
        OSLOG(OS_LOG_BANNER, "USBARG: ioctl:%s cmd:%p/%d data:%p/%d timeout:%d/%d", OsUsbIoctlName(a_eosusbioctl), a_pvCommand, (int)a_sizetCommand, a_pvData,
              (int)a_sizetData, (int)lPipeTimeout, (int)a_lTimeout);
        if (a_pvCommand && a_sizetCommand)
            DumpLine(CommandPrefix(a_eosusbioctl), a_pvCommand, std::min<uint64_t>(u64Show, a_sizetCommand));
    }
    if ((a_lPhase == 2 || a_lPhase == 3) && a_pvData && a_sizetData)
    {
        // The data line shows as many bytes as the command line would.
        const char *szPrefix = DataPrefix(a_eosusbioctl, a_lPhase, a_pvCommand, a_sizetCommand);
        if (szPrefix)
            DumpLine(szPrefix, a_pvData, std::min<uint64_t>(u64Show, a_sizetData));
    }
}
