// The legacy probe: USB scanners found through udev, the registered models
// read from the caller's devicelist document by the probe's own callbacks.
//
// In place of the machine's scanner-class entries every USB device that udev
// lists with a node below /dev/bus/usb is a candidate; its id is
// "usb\vid_xxxx&pid_xxxx" as the class entry's matching id would be; a device
// is plugged in while udev lists its node.
#include "os_cosusb_probe.h"

#include <functional>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libudev.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosusb.h"
#include "os_cosusb_deviceconfig.h"
#include "os_cosusb_impl.h"
#include "os_cosxml.h"

namespace
{
// Paths outside this directory are rejected by OsUsbUdevRead, so each device the probe handles has
// a USB device node.
const char s_szUsbNodePrefix[] = "/dev/bus/usb/";

// The nesting mirrors the devicelist document, and the names after "this." match the callback
// methods further down. Renaming a callback means changing it here too. "this" resolves to the
// object that RegisterDevicesForProbe adds under that name before loading the template.
const char s_szTemplate[] =
    "<devicelist enter='this.EnterDevicelist' exit='this.ExitDevicelist'>"
    "<device enter='this.EnterDevicelistDevice' exit='this.ExitDevicelistDevice'>"
    "<group enter='this.EnterDevicelistDeviceGroup'></group>"
    "<devicetype enter='this.EnterDevicelistDeviceDevicetype'></devicetype>"
    "<model enter='this.EnterDevicelistDeviceModel'></model>"
    "<devicefilename enter='this.EnterDevicelistDeviceDevicefilename'></devicefilename>"
    "<mdnsname enter='this.EnterDevicelistDeviceMdnsname'></mdnsname>"
    "<simdefault enter='this.EnterDevicelistDeviceSimdefault'></simdefault>"
    "<devicefriendlyname enter='this.EnterDevicelistDeviceDevicefriendlyname'></devicefriendlyname>"
    "<flatbedintegrated enter='this.EnterDevicelistDeviceFlatbedintegrated'></flatbedintegrated>"
    "<folder enter='this.EnterDevicelistDeviceFolder'></folder>"
    "<minimumserialnumber enter='this.EnterDevicelistDeviceMinimumserialnumber'></minimumserialnumber>"
    "<maximumserialnumber enter='this.EnterDevicelistDeviceMaximumserialnumber'></maximumserialnumber>"
    "<usb enter='this.EnterDevicelistDeviceUsb' exit='this.ExitDevicelistDeviceUsb'>"
    "<vid enter='this.EnterDevicelistDeviceUsbVid'></vid>"
    "<pid enter='this.EnterDevicelistDeviceUsbPid'></pid>"
    "<mfg enter='this.EnterDevicelistDeviceUsbMfg'></mfg>"
    "<mdl enter='this.EnterDevicelistDeviceUsbMdl'></mdl>"
    "</usb>"
    "</device>"
    "</devicelist>";

// N is deduced from the destination, so this takes real arrays and a plain pointer does not
// compile. A null source becomes an empty string, which lets absent udev attributes be passed
// straight in.
template <size_t N>
void SetText(char (&a_szDst)[N], const char *a_szSrc)
{
    SStrNcpy(a_szDst, N, a_szSrc ? a_szSrc : "", N - 1);
}

// Hexadecimal, a leading "0x" in any case skipped; the low 16 bits.
int32_t Hex16(const char *a_sz)
{
    // A missing sysfs attribute arrives here as null and yields 0, the same as text without
    // hexadecimal digits.
    if (!a_sz)
    {
        return 0;
    }
    if (a_sz[0] == '0' && (a_sz[1] == 'x' || a_sz[1] == 'X'))
    {
        a_sz += 2;
    }
    // "0x12345" gives 0x2345, since the mask drops everything above 16 bits.
    return (int32_t)(strtoul(a_sz, nullptr, 16) & 0xFFFF);
}

// The cast is unchecked: pvObject has to be the probe pointer that RegisterDevicesForProbe handed
// to DispatchAddObject.
COsUsbProbeLegacy *Self(OsXmlCallback *a_posxmlcallback)
{
    return (COsUsbProbeLegacy *)a_posxmlcallback->pvObject;
}

// Turns null element text into "", so the callbacks can compare and copy without a null test.
const char *Data(OsXmlCallback *a_posxmlcallback)
{
    return a_posxmlcallback->szData ? a_posxmlcallback->szData : "";
}

// The first bulk-in endpoint's maximum packet size in a device's descriptors
// (device, then configurations with their interfaces and endpoints); 0 when
// there is none.
uint32_t BulkInPacketSize(const uint8_t *a_pu8, size_t a_sizet)
{
    // Two bytes must remain because each descriptor starts with its length and its type, and both
    // are read before the length is known to be valid.
    for (size_t pos = 0; pos + 2 <= a_sizet;)
    {
        const uint8_t bLength = a_pu8[pos];
        // A length below 2 cannot cover its own header, and a length of 0 would keep the loop on
        // the same spot forever. A descriptor running past the buffer ends the search too, which
        // covers data cut off by the buffer size.
        if (bLength < 2 || pos + bLength > a_sizet)
        {
            break;
        }
        // Type 5 is an endpoint descriptor. Bit 7 of the address byte marks the IN direction, and
        // the low two attribute bits equal 2 for bulk. The length test guarantees that the size
        // bytes at offsets 4 and 5 exist.
        if (a_pu8[pos + 1] == 5 && bLength >= 7 && (a_pu8[pos + 2] & 0x80) && (a_pu8[pos + 3] & 3) == 2)
        {
            // The size is stored low byte first: bytes 0x00 0x02 give 0x0200, which is 512. The
            // mask keeps the 11 size bits and drops the flag bits above them.
            return (uint32_t)(a_pu8[pos + 4] | (a_pu8[pos + 5] << 8)) & 0x7FF;
        }
        pos += bLength;
    }
    return 0;
}

// Fills the caller's buffer from the sysfs "descriptors" file and reports how much was read. The
// count is written once the file has been opened, so a caller may rely on it only when true is
// returned.
bool ReadDescriptors(const char *a_szSyspath, uint8_t *a_pu8, size_t a_sizet, size_t *a_psizetRead)
{
    char szPath[OS_PATH_SIZE];
    if (SStrPrintf(szPath, sizeof(szPath), "%s/descriptors", a_szSyspath) < 0)
    {
        return false;
    }
    const int iFd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (iFd < 0)
    {
        return false;
    }
    size_t sizetRead = 0;
    for (;;)
    {
        // One read may return less than the whole file, so reading goes on behind the bytes
        // already held until end of file, an error or a full buffer.
        const ssize_t n = read(iFd, a_pu8 + sizetRead, a_sizet - sizetRead);
        // A signal that arrives before any data is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // End of file and a read error both end the loop. The length test at the end decides
        // whether enough arrived.
        if (n <= 0)
        {
            break;
        }
        sizetRead += (size_t)n;
        if (sizetRead == a_sizet)
        {
            break;
        }
    }
    close(iFd);
    *a_psizetRead = sizetRead;
    // 18 bytes is the size of a USB device descriptor; anything shorter cannot hold even the first
    // one.
    return sizetRead >= 18;
}

// The device node opens for reading and writing, as the scanner's file would.
bool NodeOpens(const char *a_szNode)
{
    // Read and write access are both required, so a node the process may only read counts as
    // unusable. After a failed open nothing else runs here, which keeps errno valid for the
    // message Probe logs.
    const int iFd = open(a_szNode, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (iFd < 0)
    {
        return false;
    }
    close(iFd);
    return true;
}

// The matching id of a device and whether it equals a registered slot's.
void MatchingId(char *a_szId, size_t a_sizetId, int32_t a_lVid, int32_t a_lPid)
{
    // Both ids are padded to four lower-case digits: 0x12ab and 0x34 give "usb\vid_12ab&pid_0034".
    // Devices and registered slots go through this same format, so comparing the strings compares
    // both ids at once.
    SStrPrintf(a_szId, a_sizetId, "usb\\vid_%04x&pid_%04x", (unsigned)a_lVid, (unsigned)a_lPid);
}
} // namespace

// Calls a_fn once for each USB device until it returns false. The result tells whether the
// enumeration could be set up, not whether anything was found: an empty bus and an early stop both
// return true. The device belongs to this function and is released after the callback, so a
// callback must copy whatever it wants to keep.
bool OsUsbWalkUsbDevices(const std::function<bool(udev_device *)> &a_fn)
{
    struct udev *pudev = udev_new();
    if (!pudev)
    {
        return false;
    }
    struct udev_enumerate *penumerate = udev_enumerate_new(pudev);
    if (!penumerate)
    {
        udev_unref(pudev);
        return false;
    }
    udev_enumerate_add_match_subsystem(penumerate, "usb");
    // The "usb" subsystem also lists the interfaces of each device. Restricting DEVTYPE leaves one
    // entry per physical device, so none is visited twice.
    udev_enumerate_add_match_property(penumerate, "DEVTYPE", "usb_device");
    udev_enumerate_scan_devices(penumerate);
    struct udev_list_entry *pentry = nullptr;
    udev_list_entry_foreach(pentry, udev_enumerate_get_list_entry(penumerate))
    {
        struct udev_device *pdevice = udev_device_new_from_syspath(pudev, udev_list_entry_get_name(pentry));
        // A device can be unplugged between the scan and this lookup; it is passed over and the
        // walk goes on.
        if (!pdevice)
        {
            continue;
        }
        const bool blGoOn = a_fn(pdevice);
        // Strings obtained from the device through udev_device_get_* become invalid here.
        udev_device_unref(pdevice);
        if (!blGoOn)
        {
            break;
        }
    }
    udev_enumerate_unref(penumerate);
    udev_unref(pudev);
    return true;
}

// Returns 0 for a null path, for unreadable descriptors and for a device without a bulk-in
// endpoint; the caller cannot tell these apart.
uint32_t OsUsbBulkInPacketSize(const char *a_szSyspath)
{
    // Reading stops when this buffer is full, so an endpoint described beyond the first 4096 bytes
    // is not seen.
    uint8_t abDescriptors[4096];
    size_t sizetRead = 0;
    if (!a_szSyspath || !ReadDescriptors(a_szSyspath, abDescriptors, sizeof(abDescriptors), &sizetRead))
    {
        return 0;
    }
    return BulkInPacketSize(abDescriptors, sizetRead);
}

// Derives the USB version from the bulk-in packet size, as the usual sizes are 64 for full speed,
// 512 for high speed and 1024 for SuperSpeed. Values in between fall to the lower step, so 600
// counts as 2.0.
int32_t OsUsbVersionFromAlignment(uint32_t a_u32Alignment)
{
    // This includes the 0 that BulkInPacketSize returns when it finds no endpoint. The message is
    // all that happens; the value then falls through to USB 1.1 below.
    if (a_u32Alignment < 64)
    {
        OSLOG(1, "Invalid uReadDataAlignment, assuming 64 (USB 1.1)...%u", a_u32Alignment);
    }
    return a_u32Alignment >= 1024 ? OS_USBVERSION_30 : a_u32Alignment >= 512 ? OS_USBVERSION_20 : OS_USBVERSION_11;
}

// Gathers what the probe needs to know about one device. The structure is cleared first, but a
// failure on the descriptors leaves it partly filled, so callers must use it only after true.
// Missing text attributes become empty strings and missing ids become 0; neither makes the call
// fail.
bool OsUsbUdevRead(udev_device *a_pudevdevice, OsUsbUdevDevice *a_posusbudevdevice)
{
    memset(a_posusbudevdevice, 0, sizeof(*a_posusbudevdevice));
    const char *szNode = udev_device_get_devnode(a_pudevdevice);
    // An overlong path is refused rather than shortened, since a shortened path would name a
    // different node. The "- 1" leaves the terminator out of the comparison, making it a prefix
    // test.
    if (!szNode || strncmp(szNode, s_szUsbNodePrefix, sizeof(s_szUsbNodePrefix) - 1) || strlen(szNode) >= sizeof(a_posusbudevdevice->szNode))
    {
        return false;
    }
    SetText(a_posusbudevdevice->szNode, szNode);
    a_posusbudevdevice->lVid = Hex16(udev_device_get_sysattr_value(a_pudevdevice, "idVendor"));
    a_posusbudevdevice->lPid = Hex16(udev_device_get_sysattr_value(a_pudevdevice, "idProduct"));
    SetText(a_posusbudevdevice->szSerialNumber, udev_device_get_sysattr_value(a_pudevdevice, "serial"));
    const char *szRev = udev_device_get_sysattr_value(a_pudevdevice, "bcdDevice");
    // The remainder keeps the revision within the four digits that Probe prints with "rev_%04d".
    a_posusbudevdevice->lRev = (int32_t)(OsUsbProbeDecimal(szRev) % 10000);
    SetText(a_posusbudevdevice->szManufacturer, udev_device_get_sysattr_value(a_pudevdevice, "manufacturer"));
    SetText(a_posusbudevdevice->szProduct, udev_device_get_sysattr_value(a_pudevdevice, "product"));
    uint8_t abDescriptors[4096];
    size_t sizetRead = 0;
    // Without descriptors the USB version cannot be worked out, so the device is rejected as a
    // whole.
    if (!ReadDescriptors(udev_device_get_syspath(a_pudevdevice), abDescriptors, sizeof(abDescriptors), &sizetRead))
    {
        return false;
    }
    a_posusbudevdevice->eosusbversion = OsUsbVersionFromAlignment(BulkInPacketSize(abDescriptors, sizetRead));
    return true;
}

// Tells whether a node is currently plugged in. A null node is never listed, and a walk that could
// not start also reports false.
bool OsUsbUdevListsNode(const char *a_szNode)
{
    bool blListed = false;
    OsUsbWalkUsbDevices([&](udev_device *a_pdevice) {
        const char *szNode = udev_device_get_devnode(a_pdevice);
        blListed = szNode && a_szNode && !strcmp(szNode, a_szNode);
        // Stopping at the match is required: blListed is assigned anew for each device, and the
        // next one would overwrite a true.
        return !blListed;
    });
    return blListed;
}

COsUsbProbeLegacy::COsUsbProbeLegacy(void *a_posusb, COsUsbPnpList *a_posusbpnplist)
    : m_posusb(a_posusb), m_posusbpnplist(a_posusbpnplist), m_osusbinfoSpare()
{
}

// Gives the entry that the devicelist callbacks are filling. The index is the count of finished
// devices, so the same entry comes back until ExitDevicelistDevice advances the count. With no
// table or a full one the spare takes the writes, so callbacks need no bounds check of their own.
OsUsbInfo *COsUsbProbeLegacy::Slot()
{
    if (!m_aosusbinfoRegistered || m_u32RegisteredCount >= OS_USBPROBE_TABLESIZE)
    {
        return &m_osusbinfoSpare;
    }
    return &m_aosusbinfoRegistered[m_u32RegisteredCount];
}

// Rebuilds the registered table from a devicelist document. The object and the template must be in
// place before the document is dispatched, because the document's elements drive the callbacks
// that fill the table.
EOSSTS COsUsbProbeLegacy::RegisterDevicesForProbe(const char *a_szDeviceList, const char *a_szSimulation)
{
    // Comes before every step that can fail, so the simulation setting is read even when the
    // devicelist is rejected.
    ReadSimulation(a_szSimulation);
    COsXml *posxml = OsMemNew(COsXml);
    if (!posxml)
    {
        OSLOG(1, "new failed...");
        return OS_STS_FAILURE;
    }
    EOSSTS eossts = posxml->DispatchAddObject("this", "COsUsbProbeLegacy", this);
    if (eossts != OS_STS_SUCCESS)
    {
        OSLOG(1, "DispatchAddObject failed...");
    }
    else if ((eossts = posxml->DispatchLoad(s_szTemplate)) != OS_STS_SUCCESS)
    {
        OSLOG(1, "DispatchLoad failed...<%s>", s_szTemplate);
    }
    else
    {
        // Clearing waits until the template has loaded, so a failure before this point leaves the
        // earlier registration untouched. A failure during the dispatch below does not: the old
        // entries are gone, and devices completed before the error stay counted.
        if (m_aosusbinfoRegistered)
        {
            memset(m_aosusbinfoRegistered, 0, sizeof(OsUsbInfo) * OS_USBPROBE_TABLESIZE);
        }
        m_u32RegisteredCount = 0;
        eossts = posxml->DocumentLoadAndDispatch(a_szDeviceList ? a_szDeviceList : "", nullptr);
        if (eossts != OS_STS_SUCCESS)
        {
            OSLOG(1, "DispatchLoadAndDispatch failed...<%.512s>", a_szDeviceList ? a_szDeviceList : "");
        }
    }
    OsMemDelete(posxml);
    return eossts;
}

// ---------------------------------------------------------------------------
// The devicelist callbacks.

#define OS_PL_NOTHING(name)                                                                                                                \
    EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_##name(OsXmlCallback *) { return OS_STS_SUCCESS; }
// A repeated element overwrites the earlier text, so the last value in a device counts.
#define OS_PL_TEXT(name, field)                                                                                                            \
    EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_##name(OsXmlCallback *a_posxmlcallback)                                                  \
    {                                                                                                                                     \
        SetText(Self(a_posxmlcallback)->Slot()->osusbfind.field, Data(a_posxmlcallback));                                                \
        return OS_STS_SUCCESS;                                                                                                            \
    }
// Only the first value counts.
#define OS_PL_FIRSTTEXT(name, field)                                                                                                       \
    EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_##name(OsXmlCallback *a_posxmlcallback)                                                  \
    {                                                                                                                                     \
        OsUsbFind *p = &Self(a_posxmlcallback)->Slot()->osusbfind;                                                                       \
        if (!p->field[0])                                                                                                                 \
        {                                                                                                                                 \
            SetText(p->field, Data(a_posxmlcallback));                                                                                    \
        }                                                                                                                                 \
        return OS_STS_SUCCESS;                                                                                                            \
    }
// Zero doubles as "not set yet", so the first id that is not zero is kept: "0" followed by
// "0x12ab" ends up as 0x12ab.
#define OS_PL_FIRSTID(name, field)                                                                                                         \
    EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_##name(OsXmlCallback *a_posxmlcallback)                                                  \
    {                                                                                                                                     \
        OsUsbFind *p = &Self(a_posxmlcallback)->Slot()->osusbfind;                                                                       \
        if (p->field == 0)                                                                                                                \
        {                                                                                                                                 \
            p->field = Hex16(Data(a_posxmlcallback));                                                                                     \
        }                                                                                                                                 \
        return OS_STS_SUCCESS;                                                                                                            \
    }

// These elements carry nothing to store on these events. For "usb" the work happens on exit, once
// its children have been read.
OS_PL_NOTHING(EnterDevicelist)
OS_PL_NOTHING(ExitDevicelist)
OS_PL_NOTHING(EnterDevicelistDeviceUsb)
OS_PL_TEXT(EnterDevicelistDeviceModel, szModelName)
OS_PL_FIRSTTEXT(EnterDevicelistDeviceDevicefilename, szDevicefilename)
OS_PL_FIRSTTEXT(EnterDevicelistDeviceMdnsname, szMdnsName)
OS_PL_TEXT(EnterDevicelistDeviceDevicefriendlyname, szDeviceFriendlyName)
OS_PL_TEXT(EnterDevicelistDeviceFlatbedintegrated, szFlatbedIntegrated)
OS_PL_TEXT(EnterDevicelistDeviceFolder, szFolder)
OS_PL_TEXT(EnterDevicelistDeviceMinimumserialnumber, szMinimumSerialNumber)
OS_PL_TEXT(EnterDevicelistDeviceMaximumserialnumber, szMaximumSerialNumber)
OS_PL_FIRSTID(EnterDevicelistDeviceUsbVid, lVid)
OS_PL_FIRSTID(EnterDevicelistDeviceUsbPid, lPid)
OS_PL_FIRSTTEXT(EnterDevicelistDeviceUsbMfg, szMfg)
OS_PL_FIRSTTEXT(EnterDevicelistDeviceUsbMdl, szMdl)

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDevice(OsXmlCallback *a_posxmlcallback)
{
    // The spare may still hold an earlier surplus device, and the callbacks that keep the first
    // value accept text only into an empty field. Without this, such leftovers would block the new
    // values.
    memset(Self(a_posxmlcallback)->Slot(), 0, sizeof(OsUsbInfo));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_ExitDevicelistDevice(OsXmlCallback *a_posxmlcallback)
{
    COsUsbProbeLegacy *pprobe = Self(a_posxmlcallback);
    OsUsbInfo *pinfo = pprobe->Slot();
    // State 1 marks an entry that is registered but not seen; Probe sets 2 on the copies it makes
    // for devices that are present.
    pinfo->lState = 1;
    pinfo->osusbfind.eosusbconnection = OS_USBCONNECTION_OFFLINE;
    // A document of more devices than the table holds: the rest are ignored.
    if (pinfo != &pprobe->m_osusbinfoSpare)
    {
        pprobe->m_u32RegisteredCount++;
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_ExitDevicelistDeviceUsb(OsXmlCallback *a_posxmlcallback)
{
    // A device without a "usb" element keeps the zero that EnterDevicelistDevice left here.
    Self(a_posxmlcallback)->Slot()->osusbfind.eosusbwire = OS_USBWIRE_USB;
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceGroup(OsXmlCallback *a_posxmlcallback)
{
    const char *sz = Data(a_posxmlcallback);
    // The comparison is exact, so different case, surrounding blanks or an empty element all count
    // as unrecognized and return a failure to the dispatcher.
    if (strcmp(sz, "models") && strcmp(sz, "flatbed"))
    {
        OSLOG(1, "unrecognized group...<%s>", sz);
        return OS_STS_FAILURE;
    }
    SetText(Self(a_posxmlcallback)->Slot()->osusbfind.szGroup, sz);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceDevicetype(OsXmlCallback *a_posxmlcallback)
{
    const char *sz = Data(a_posxmlcallback);
    // Same exact matching as for the group. The "adf" value also matters in Probe, which may delay
    // when the first registered device has it.
    if (strcmp(sz, "adf") && strcmp(sz, "flatbedaccessory") && strcmp(sz, "flatbedintegrated"))
    {
        OSLOG(1, "unrecognized devicetype...<%s>", sz);
        return OS_STS_FAILURE;
    }
    SetText(Self(a_posxmlcallback)->Slot()->osusbfind.szDeviceType, sz);
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceSimdefault(OsXmlCallback *a_posxmlcallback)
{
    // Anything but the exact text "true" means 0, including "True" and "1".
    Self(a_posxmlcallback)->Slot()->osusbfind.bSimDefault = strcmp(Data(a_posxmlcallback), "true") == 0 ? 1 : 0;
    return OS_STS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Probe and Online.

EOSSTS COsUsbProbeLegacy::Probe()
{
    OSLOG(4, "usbpnp>>> probe enter...");
    // Simulation bypasses udev altogether, so neither the delay nor the table check below applies
    // to it.
    if (m_blSimulation)
    {
        return SimulationProbe(true);
    }
    // Only the first registered entry decides whether to wait, so the order of devices in the
    // devicelist matters here.
    if (OsUsbIsWia() && m_aosusbinfoRegistered && !strncmp(m_aosusbinfoRegistered[0].osusbfind.szDeviceType, "adf", 3))
    {
        OSLOG(4, "usbpnp>>> probe: sleep to wait for a flatbed...");
        const int32_t lDelay = OsUsbCfgLong(OS_CFGTAG_FORCEDELAYADFFORFLATBED, 0);
        if (lDelay > 0)
        {
            // The setting is in milliseconds and is split for nanosleep: 1500 becomes 1 second and
            // 500000000 nanoseconds. The nanosecond part has to stay below one second. A signal
            // can end the wait early, as the remaining time is not slept again.
            struct timespec ts = {lDelay / 1000, (long)(lDelay % 1000) * 1000000L};
            nanosleep(&ts, nullptr);
        }
    }
    if (!m_aosusbinfoFound)
    {
        OSLOG(1, "usbpnp>>> probe: RegOpenKeyEx failed...%d", ENOMEM);
        OSLOG(1, "usbpnp>>> probe exit...");
        return OS_STS_FAILURE;
    }
    // Results of the previous probe are dropped before the walk, so a run that finds nothing
    // leaves no old selection behind.
    memset(m_aosusbinfoFound, 0, sizeof(OsUsbInfo) * OS_USBPROBE_TABLESIZE);
    memset(&m_osusbinfoSelected, 0, sizeof(m_osusbinfoSelected));
    m_u32FoundCount = 0;
    bool blOutOfRange = false;
    char szLastSerial[256] = "";
    // Zero, whether from a missing table or an empty one, switches the loop below to accepting any
    // USB device that opens.
    const uint32_t u32Registered = m_aosusbinfoRegistered ? m_u32RegisteredCount : 0;
    // In this callback, returning true means "go on to the next device", also for one that was
    // rejected.
    const bool blWalked = OsUsbWalkUsbDevices([&](udev_device *a_pdevice) {
        OsUsbUdevDevice dev;
        if (!OsUsbUdevRead(a_pdevice, &dev))
        {
            return true;
        }
        // A device filename from the simulation settings narrows a real probe to that one node; an
        // empty one lets all nodes through.
        if (m_szSimulationDevicefilename[0] && strcasecmp(dev.szNode, m_szSimulationDevicefilename))
        {
            return true;
        }
        char szId[64];
        MatchingId(szId, sizeof(szId), dev.lVid, dev.lPid);
        OSLOG(4, "usbpnp>>> probe: <%s> <%s> <%s>", udev_device_get_sysname(a_pdevice), szId, dev.szNode);
        // A device that cannot be opened is left out here, so it never takes up a found entry.
        if (!NodeOpens(dev.szNode))
        {
            OSLOG(4, "usbpnp>>> probe: error opening device...<%s> %d", dev.szNode, errno);
            return true;
        }
        // The placeholder is also what the serial number limits below are compared with.
        if (!dev.szSerialNumber[0])
        {
            OSLOG(1, "No serial number (continuing anyway)...");
            SetText(dev.szSerialNumber, "00000000");
        }
        // There is no stop after a match: two models that share an id but have different serial
        // ranges are both tested, and one device can yield several found entries. With nothing
        // registered the bound of 1 gives a single pass without a slot.
        for (uint32_t u32Slot = 0; u32Slot < (u32Registered ? u32Registered : 1) && m_u32FoundCount < OS_USBPROBE_TABLESIZE; u32Slot++)
        {
            const OsUsbInfo *pRegistered = u32Registered ? &m_aosusbinfoRegistered[u32Slot] : nullptr;
            if (pRegistered)
            {
                char szSlotId[64];
                MatchingId(szSlotId, sizeof(szSlotId), pRegistered->osusbfind.lVid, pRegistered->osusbfind.lPid);
                if (strcasecmp(szId, szSlotId))
                {
                    continue;
                }
                const OsUsbFind *pfind = &pRegistered->osusbfind;
                // Either limit may be left empty, which leaves that side open; with both empty the
                // serial number is not looked at.
                if (pfind->szMinimumSerialNumber[0] || pfind->szMaximumSerialNumber[0])
                {
                    SetText(szLastSerial, dev.szSerialNumber);
                    const uint64_t u64Serial = OsUsbProbeDecimal(dev.szSerialNumber);
                    const uint64_t u64Min = OsUsbProbeDecimal(pfind->szMinimumSerialNumber);
                    const uint64_t u64Max = OsUsbProbeDecimal(pfind->szMaximumSerialNumber);
                    bool blFails = false;
                    // The limits themselves are allowed. With a minimum of 1000 and a maximum of
                    // 1999, serial 1999 passes and 2000 fails in the third branch; with the
                    // minimum alone, 2000 passes.
                    if (pfind->szMinimumSerialNumber[0] && !pfind->szMaximumSerialNumber[0] && u64Serial < u64Min)
                    {
                        OSLOG(4, "usbpnp>>> scanner doesn't meet the minimum serial number value...<%llu> < <%llu> fails", (unsigned long long)u64Serial,
                              (unsigned long long)u64Min);
                        blFails = true;
                    }
                    else if (!pfind->szMinimumSerialNumber[0] && pfind->szMaximumSerialNumber[0] && u64Serial > u64Max)
                    {
                        OSLOG(4, "usbpnp>>> scanner doesn't meet the maximum serial number value...<%llu> > <%llu> fails", (unsigned long long)u64Serial,
                              (unsigned long long)u64Max);
                        blFails = true;
                    }
                    else if (pfind->szMinimumSerialNumber[0] && pfind->szMaximumSerialNumber[0] && (u64Serial < u64Min || u64Serial > u64Max))
                    {
                        OSLOG(4, "usbpnp>>> scanner doesn't meet the serial number range...<%llu> < <%llu> < <%llu> fails", (unsigned long long)u64Min,
                              (unsigned long long)u64Serial, (unsigned long long)u64Max);
                        blFails = true;
                    }
                    if (blFails)
                    {
                        OSLOG(4, "usbpnp>>> Vendor Id...........0x%04x", (unsigned)pfind->lVid);
                        OSLOG(4, "usbpnp>>> Product Id..........0x%04x", (unsigned)pfind->lPid);
                        // This flag affects only the message logged when nothing is selected. The
                        // loop continues because a later slot with the same id may have a range
                        // that fits.
                        blOutOfRange = true;
                        continue;
                    }
                }
            }
            OsUsbInfo *pFound = &m_aosusbinfoFound[m_u32FoundCount];
            if (pRegistered)
            {
                // The registered entry supplies the model description; the lines after the branch
                // then replace what depends on the actual device, such as node, serial number and
                // revision. The registered table itself stays unchanged.
                memcpy(pFound, pRegistered, sizeof(OsUsbInfo));
            }
            else
            {
                // With no devicelist to describe the model, the entry is built from the device's
                // own strings, and the product string serves for three of the names.
                memset(pFound, 0, sizeof(OsUsbInfo));
                pFound->osusbfind.eosusbwire = OS_USBWIRE_USB;
                SetText(pFound->osusbfind.szGroup, "models");
                SetText(pFound->osusbfind.szDeviceType, "adf");
                pFound->osusbfind.lVid = dev.lVid;
                pFound->osusbfind.lPid = dev.lPid;
                SetText(pFound->osusbfind.szMfg, dev.szManufacturer);
                SetText(pFound->osusbfind.szDeviceFriendlyName, dev.szProduct);
                SetText(pFound->osusbfind.szModelName, dev.szProduct);
                SetText(pFound->osusbfind.szMdl, dev.szProduct);
                OSLOG(4, "usbpnp>>>           USB Test path...");
            }
            SetText(pFound->osusbfind.szDevicefilename, dev.szNode);
            SetText(pFound->osusbfind.szSerialNumber, dev.szSerialNumber);
            pFound->osusbfind.lRev = dev.lRev;
            pFound->osusbfind.eosusbversion = dev.eosusbversion;
            pFound->lState = 2;
            pFound->osusbfind.eosusbconnection = OS_USBCONNECTION_ONLINE;
            OSLOG(4, "usbpnp>>> probe: <%s> <%s> <%s> 0x%04x <%s> rev_%04d", udev_device_get_sysname(a_pdevice), szId, dev.szNode,
                  (unsigned)dev.eosusbversion, dev.szSerialNumber, (int)dev.lRev);
            m_u32FoundCount++;
        }
        // Ends the walk once the table is full, since further devices could not be stored.
        return m_u32FoundCount < OS_USBPROBE_TABLESIZE;
    });
    // Reached when udev could not be set up, not when no device is attached; that case ends in
    // OS_STS_NOTFOUND below.
    if (!blWalked)
    {
        OSLOG(1, "usbpnp>>> probe: RegOpenKeyEx failed...%d", errno);
        OSLOG(1, "usbpnp>>> probe exit...");
        return OS_STS_FAILURE;
    }
    // Ordering must follow the complete walk and precede the choice, because Select runs on the
    // found table as Order leaves it.
    Order();
    if (Select())
    {
        OSLOG(4, "usbpnp>>> probe exit (success)");
        return OS_STS_SUCCESS;
    }
    // Logs the serial number last compared with a limit, to tell a device outside its range from
    // one that is absent.
    if (blOutOfRange)
    {
        OSLOG(1, "usbpnp>>> probe failed because the serial number is out of range...<%s>", szLastSerial);
    }
    OSLOG(4, "usbpnp>>> probe exit (endoflist)...");
    return OS_STS_NOTFOUND;
}

// Checks whether the device selected by Probe is back, and if so updates its node and USB version.
// Both parameters are ignored; the target comes from m_osusbinfoSelected, so Probe has to have
// made a selection first.
bool COsUsbProbeLegacy::Online(OsUsbFind *, COsFile *)
{
    if (m_blSimulation)
    {
        return true;
    }
    m_u32FoundCount = 0;
    char szTarget[64];
    // The search goes by vendor and product id and not by node path, since a device that is
    // plugged in again usually gets a new node number.
    MatchingId(szTarget, sizeof(szTarget), m_osusbinfoSelected.osusbfind.lVid, m_osusbinfoSelected.osusbfind.lPid);
    bool blOnline = false;
    const bool blWalked = OsUsbWalkUsbDevices([&](udev_device *a_pdevice) {
        OsUsbUdevDevice dev;
        if (!OsUsbUdevRead(a_pdevice, &dev))
        {
            return true;
        }
        char szId[64];
        MatchingId(szId, sizeof(szId), dev.lVid, dev.lPid);
        if (strcasecmp(szId, szTarget))
        {
            return true;
        }
        if (!NodeOpens(dev.szNode))
        {
            OSLOG(4, "usbpnp>>> probe: error opening device...");
            return true;
        }
        // The owner's device lock, without waiting: a device another
        // process holds is not back for us yet.
        COsUsbImpl *posusbimpl = m_posusb ? ((COsUsb *)m_posusb)->GetImpl() : nullptr;
        // The lock is tried last, so devices turned down by the earlier tests are never locked.
        // Without an owner or its implementation object this step is skipped and the device is
        // accepted.
        if (posusbimpl && posusbimpl->DeviceLock(0, "Lock", 0, 0, 0, nullptr, nullptr, 0) != OS_STS_SUCCESS)
        {
            return true;
        }
        // Replaces the path stored by Probe, which may no longer exist after the device was
        // plugged in again.
        SetText(m_osusbinfoSelected.osusbfind.szDevicefilename, dev.szNode);
        m_osusbinfoSelected.osusbfind.eosusbversion = dev.eosusbversion;
        m_osusbinfoSelected.osusbfind.eosusbconnection = OS_USBCONNECTION_OFFLINE;
        OSLOG(4, "usbpnp>>> probe: <%s> <%s> <%s> 0x%04x", udev_device_get_sysname(a_pdevice), szId, dev.szNode, (unsigned)dev.eosusbversion);
        blOnline = true;
        // The first device that passes every test is taken, and the walk ends there.
        return false;
    });
    if (!blWalked)
    {
        OSLOG(1, "RegOpenKeyEx failed...%d", errno);
        return false;
    }
    return blOnline;
}
