// The devicelist document and the shared pnp.list:
//   - writing and reading a 64-device devicelist document, beside pugixml
//     saving and loading the same text, and (the peer of the reader) loading
//     it, filling 64 records and linking them as the reader does;
//   - a reader's FileChanged over a pnp.list of 64 entries, beside reading the
//     same file with read(2).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_coslnk.h"
#include "os_cosmem.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_pnplist.h"

namespace
{
// Shared() holds the one instance of this struct, so the benchmarks work in one folder for the
// life of the program. The folder is made and set in the configuration here, before a list object
// can ask for it.
struct Platform
{
    Platform()
    {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char szTemplate[] = "/tmp/bench_cosusb.XXXXXX";
        const char *szFolder = mkdtemp(szTemplate);
        strShared = szFolder ? szFolder : "/tmp";
        posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
        poscfg = new COsCfg("folio", OS_CFGENTITY_UTILITY, nullptr, "1", "0", "0", "0", "1", "1", "2021", false, "bench");
        poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, strShared.c_str());
    }
    ~Platform()
    {
        // rmdir removes only an empty folder, so the list file has to go first.
        unlink((strShared + "/pnp.list").c_str());
        rmdir(strShared.c_str());
    }
    std::string strShared;
    COsMem *posmem;
    COsCfg *poscfg;
};

Platform &Shared()
{
    // A local static is built at the first call and torn down at exit. List64 and PnpList64 call
    // Shared() just for that first-call setup and ignore the result.
    static Platform s_platform;
    return s_platform;
}

// Builds a record from its index alone, so equal indexes give equal records, while serial number,
// file name, mDNS name and address differ between the 64 devices.
OsUsbFind Device(int a_i)
{
    OsUsbFind f;
    // Fields not set below stay zero, which makes the text fields among them empty strings.
    memset(&f, 0, sizeof(f));
    const EOSUSBWIRE aeosusbwire[] = {OS_USBWIRE_USB, OS_USBWIRE_ETHER, OS_USBWIRE_WIFI, OS_USBPIPE_STATICIP};
    // The wire kind cycles with the index: device 5 takes entry 5 % 4 = 1, OS_USBWIRE_ETHER.
    f.eosusbwire = aeosusbwire[a_i % 4];
    f.bListed = 1;
    SStrCpy(f.szGroup, sizeof(f.szGroup), "models");
    SStrCpy(f.szDeviceType, sizeof(f.szDeviceType), "adf");
    SStrCpy(f.szModelName, sizeof(f.szModelName), "vsimnet");
    SStrCpy(f.szFolder, sizeof(f.szFolder), "vsimnet");
    SStrCpy(f.szDeviceFriendlyName, sizeof(f.szDeviceFriendlyName), "Vellum Sim Net 200");
    SStrCpy(f.szMfg, sizeof(f.szMfg), "Vellum");
    SStrCpy(f.szMdl, sizeof(f.szMdl), "Sim Net 200");
    SStrPrintf(f.szSerialNumber, sizeof(f.szSerialNumber), "%08d", 10000 + a_i);
    SStrPrintf(f.szDevicefilename, sizeof(f.szDevicefilename), "usb-%d", a_i);
    SStrPrintf(f.szMdnsName, sizeof(f.szMdnsName), "vsimnet-%d.local", a_i);
    SStrPrintf(f.szIpv4, sizeof(f.szIpv4), "127.0.%d.%d", a_i / 250, 1 + a_i % 250);
    SStrCpy(f.szIpDns, sizeof(f.szIpDns), f.szIpv4);
    SStrCpy(f.szLockPortIn, sizeof(f.szLockPortIn), "5000");
    SStrCpy(f.szLockPortOut, sizeof(f.szLockPortOut), "5000");
    SStrCpy(f.szEventPortIn, sizeof(f.szEventPortIn), "5001");
    OsUsbSsidFromText(&f.osusbssid, "vellum-lab");
    f.lVid = 0x1d6b;
    f.lPid = 0x0a02;
    f.eosusbversion = 0x200;
    return f;
}

// The caller owns the returned list and deletes it.
COsDeviceList *List64()
{
    Shared();
    COsDeviceList *p = new COsDeviceList;
    for (int i = 0; i < 64; i++)
    {
        OsUsbFind f = Device(i);
        p->LinkCreate(&f);
    }
    return p;
}

// Gives the reading benchmarks their input. The arguments match those in BM_DeviceListWrite, so
// the text read is the same kind of document as the one written there.
std::string Document64()
{
    COsDeviceList *p = List64();
    std::vector<char> vec(OS_DEVICELIST_DOCUMENTSIZE);
    COsDeviceList::CreateDeviceList(p, false, nullptr, vec.data(), vec.size(), nullptr, false, false, nullptr, true, false, false);
    delete p;
    // The string is built up to the first zero byte, so its size is the length of the text and not
    // that of the buffer. The byte rates of the readers rest on this size.
    return std::string(vec.data());
}

void BM_DeviceListWrite(benchmark::State &a_state)
{
    // The list and the buffer are made once, outside the loop, so a pass times the writing alone.
    COsDeviceList *p = List64();
    std::vector<char> vec(OS_DEVICELIST_DOCUMENTSIZE);
    for (auto _ : a_state)
    {
        benchmark::DoNotOptimize(
            COsDeviceList::CreateDeviceList(p, false, nullptr, vec.data(), vec.size(), nullptr, false, false, nullptr, true, false, false));
    }
    // The length comes from the document the last pass left in the buffer, and multiplying it by
    // the iterations counts each pass as equally long.
    a_state.SetBytesProcessed((int64_t)a_state.iterations() * (int64_t)strlen(vec.data()));
    delete p;
}
BENCHMARK(BM_DeviceListWrite);

void BM_DeviceListParse(benchmark::State &a_state)
{
    const std::string str = Document64();
    // One object takes the load of every pass, so the count of 64 after the loop holds only if a
    // load replaces the devices of the one before.
    COsDeviceList osdevicelist;
    for (auto _ : a_state)
    {
        osdevicelist.Load(false, str.c_str());
    }
    if (osdevicelist.Count() != 64)
    {
        a_state.SkipWithError("the document did not read back 64 devices");
    }
    a_state.SetBytesProcessed((int64_t)a_state.iterations() * (int64_t)str.size());
}
BENCHMARK(BM_DeviceListParse);

// The text is parsed once before the loop. A pass then times the save into a new stream together
// with the copy that oss.str() makes; the byte rate uses the size of the source text, not of the
// saved one.
void BM_PugixmlSave(benchmark::State &a_state)
{
    const std::string str = Document64();
    pugi::xml_document doc;
    doc.load_buffer(str.data(), str.size());
    for (auto _ : a_state)
    {
        std::ostringstream oss;
        doc.save(oss, "\t", pugi::format_indent | pugi::format_no_declaration);
        benchmark::DoNotOptimize(oss.str().size());
    }
    a_state.SetBytesProcessed((int64_t)a_state.iterations() * (int64_t)str.size());
}
BENCHMARK(BM_PugixmlSave);

void BM_PugixmlLoad(benchmark::State &a_state)
{
    const std::string str = Document64();
    for (auto _ : a_state)
    {
        // The document lives inside the pass, so freeing its tree is timed along with the parse.
        pugi::xml_document doc;
        benchmark::DoNotOptimize(doc.load_buffer(str.data(), str.size()));
    }
    a_state.SetBytesProcessed((int64_t)a_state.iterations() * (int64_t)str.size());
}
BENCHMARK(BM_PugixmlLoad);

// The peer doing the reader's work: pugixml parses, 64 records are filled
// from the elements (a text field per element, the numbers converted) and
// linked into the same list container.
struct PeerField
{
    // Ties an element name to the place and size of a character array in OsUsbFind, so one copy
    // statement in PeerFill can serve all the text fields.
    const char *szName;
    size_t sizetOffset;
    size_t sizetSize;
};
// sizeof on a member named through its class needs no object and yields the full array size, which
// becomes the limit for the copy.
#define PEER_FIELD(name, field) {name, offsetof(OsUsbFind, field), sizeof(OsUsbFind::field)}
// Only text fields belong here. The numeric vid and pid are converted in PeerFill before the table
// is searched.
const PeerField c_apeerfield[] = {
    PEER_FIELD("group", szGroup),
    PEER_FIELD("devicetype", szDeviceType),
    PEER_FIELD("model", szModelName),
    PEER_FIELD("devicefriendlyname", szDeviceFriendlyName),
    PEER_FIELD("flatbedintegrated", szFlatbedIntegrated),
    PEER_FIELD("folder", szFolder),
    PEER_FIELD("minimumserialnumber", szMinimumSerialNumber),
    PEER_FIELD("maximumserialnumber", szMaximumSerialNumber),
    PEER_FIELD("devicefilename", szDevicefilename),
    PEER_FIELD("mdnsname", szMdnsName),
    PEER_FIELD("mfg", szMfg),
    PEER_FIELD("mdl", szMdl),
    PEER_FIELD("serialnumber", szSerialNumber),
    PEER_FIELD("nicfriendlyname", szNicFriendlyName),
    PEER_FIELD("nicguid", szNicGuid),
    PEER_FIELD("ipv4", szIpv4),
    PEER_FIELD("ipdns", szIpDns),
    PEER_FIELD("lockportout", szLockPortOut),
    PEER_FIELD("lockportin", szLockPortIn),
    PEER_FIELD("eventportin", szEventPortIn),
    PEER_FIELD("ssidadhoc", szSsidAdhoc),
};
#undef PEER_FIELD

// Fills one record from the children of a_node. Nested elements are flattened into the same
// record, so a name found twice, at whatever depth, leaves the later text.
void PeerFill(const pugi::xml_node &a_node, OsUsbFind *a_pf)
{
    for (pugi::xml_node node = a_node.first_child(); node; node = node.next_sibling())
    {
        if (node.type() != pugi::node_element)
        {
            continue;
        }
        const char *szName = node.name();
        // Both numbers are read as hexadecimal: the text "1d6b" gives 7531. An element without
        // text gives 0.
        if (!strcmp(szName, "vid") || !strcmp(szName, "pid"))
        {
            (szName[0] == 'v' ? a_pf->lVid : a_pf->lPid) = (int32_t)strtol(node.child_value(), nullptr, 16);
            continue;
        }
        // Built once, at the first call, and shared by the recursive calls. Keys and pointers
        // refer to string literals and to c_apeerfield, which last as long as the program, so
        // nothing in the map can dangle.
        static const std::unordered_map<std::string_view, const PeerField *> s_map = [] {
            std::unordered_map<std::string_view, const PeerField *> map;
            for (const PeerField &field : c_apeerfield)
            {
                map.emplace(field.szName, &field);
            }
            return map;
        }();
        const auto it = s_map.find(szName);
        if (it != s_map.end())
        {
            // The offset counts bytes, hence the cast to char * before adding it.
            SStrCpy((char *)a_pf + it->second->sizetOffset, it->second->sizetSize, node.child_value());
        }
        else if (node.first_child() && (node.first_child().type() == pugi::node_element))
        {
            // An element with no table entry whose first child is an element is treated as a
            // group, and its children go into the same record.
            PeerFill(node, a_pf);
        }
    }
}

void BM_PugixmlDeviceList(benchmark::State &a_state)
{
    const std::string str = Document64();
    COsLnk *poslnk = new COsLnk((uint32_t)sizeof(OsUsbFind), 64u, nullptr);
    OsUsbFind osusbfind;
    for (auto _ : a_state)
    {
        // Emptying the list at the start of a pass, not at the end, leaves the last pass's records
        // in place for the count below.
        poslnk->Remove(nullptr, true, true);
        pugi::xml_document doc;
        doc.load_buffer(str.data(), str.size());
        for (pugi::xml_node node = doc.child("devicelist").child("device"); node; node = node.next_sibling("device"))
        {
            // The record is reused for each device; without clearing it, an element absent from
            // one device would keep the text of the device before.
            memset(&osusbfind, 0, sizeof(osusbfind));
            PeerFill(node, &osusbfind);
            osusbfind.bListed = 1;
            poslnk->Add(&osusbfind, nullptr, false);
        }
    }
    int iCount = 0;
    for (void *pv = poslnk->GetFirst(__func__, __FILE__, __LINE__, true, false); pv; pv = poslnk->GetNext(pv))
    {
        iCount++;
    }
    poslnk->Unlock();
    if (iCount != 64)
    {
        a_state.SkipWithError("the peer did not fill 64 devices");
    }
    a_state.SetBytesProcessed((int64_t)a_state.iterations() * (int64_t)str.size());
    delete poslnk;
}
BENCHMARK(BM_PugixmlDeviceList);

// 64 entries held by 64 objects, as 64 device objects would.
struct PnpList64
{
    // Each holder is created from a document describing one device, passed as a record with no
    // list. The reader comes last and gets no document, so it adds no device of its own.
    PnpList64()
    {
        Shared();
        for (int i = 0; i < 64; i++)
        {
            OsUsbFind f = Device(i);
            std::vector<char> vec(8192);
            COsDeviceList::CreateDeviceList(nullptr, true, &f, vec.data(), vec.size(), nullptr, false, false, nullptr, true, false, false);
            vecHolders.push_back(COsUsbPnpList::Create(nullptr, vec.data(), nullptr));
        }
        preader = COsUsbPnpList::Create(nullptr, nullptr, nullptr);
    }
    ~PnpList64()
    {
        delete preader;
        for (COsUsbPnpList *p : vecHolders)
        {
            delete p;
        }
    }
    std::vector<COsUsbPnpList *> vecHolders;
    COsUsbPnpList *preader;
};

void BM_PnpListFileChanged(benchmark::State &a_state)
{
    PnpList64 pnplist64;
    // The call below passes one byte less than the size, so the last byte of the buffer, zero from
    // the start, lies outside the range given.
    std::vector<char> vec(65536);
    for (auto _ : a_state)
    {
        // Every device: the whole file is read and compared each time.
        pnplist64.preader->FileChanged(vec.data(), vec.size() - 1, true, true);
    }
}
BENCHMARK(BM_PnpListFileChanged)->Unit(benchmark::kMicrosecond);

void BM_PnpListRead2(benchmark::State &a_state)
{
    // Not used by name below: it is kept alive so that pnp.list holds the 64 entries while the
    // loop reads it.
    PnpList64 pnplist64;
    const std::string strPath = Shared().strShared + "/pnp.list";
    std::vector<char> vec(1 << 20);
    for (auto _ : a_state)
    {
        const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n = 0;
        // read returns 0 at the end of the file, so even a file that fits the buffer takes two
        // calls. Opening and closing are part of the timed pass.
        while ((n = read(fd, vec.data(), vec.size())) > 0)
        {
            benchmark::DoNotOptimize(n);
        }
        close(fd);
    }
}
BENCHMARK(BM_PnpListRead2)->Unit(benchmark::kMicrosecond);
} // namespace
