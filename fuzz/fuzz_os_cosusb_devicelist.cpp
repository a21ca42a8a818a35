// Fuzz target of the devicelist document and the shared pnp.list.
//
// The first byte picks what the rest is fed to: even, a devicelist document
// (read into a list, written back in both forms, read again, searched); odd,
// the bytes of a "pnp.list" file (opened, read, compared, searched, and an
// entry added and removed).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_pnplist.h"

namespace
{
// Folder that holds pnp.list. LLVMFuzzerInitialize sets it once and also stores it in the
// configuration as the shared root, so PnpList writes its file under the configured folder.
std::string s_strShared;

// Loads the text into one list, and reloads each written form into a second list so that the first
// stays as loaded for the searches. The search key is a copy of the first entry, or all zeros when
// the list is empty.
void Document(const uint8_t *a_pu8, size_t a_u)
{
    std::string str((const char *)a_pu8, a_u);
    COsDeviceList osdevicelist;
    osdevicelist.Load(false, str.c_str());
    for (bool blPnp : {false, true})
    {
        char *psz = COsDeviceList::CreateDeviceList(&osdevicelist, blPnp, nullptr, nullptr, 0, nullptr, true, false, nullptr, true, true, false);
        if (psz)
        {
            COsDeviceList osdevicelistAgain;
            osdevicelistAgain.Load(false, psz);
            OSMEMFREE(psz);
        }
    }
    OsUsbFind key;
    memset(&key, 0, sizeof(key));
    OsUsbFind *p = osdevicelist.LinkGetFirst(__func__, __FILE__, __LINE__, true);
    if (p)
    {
        memcpy(&key, p, sizeof(key));
    }
    // Unlocks even when no entry was found. p is not used after this point; key holds its own
    // copy.
    osdevicelist.LinkUnlock();
    osdevicelist.FindDevice(__func__, __FILE__, __LINE__, &key, false, false);
    osdevicelist.LinkUnlock();
    osdevicelist.FindDevice(__func__, __FILE__, __LINE__, &key, true, false);
    osdevicelist.LinkUnlock();
    char szValue[256];
    OsUsbTagValue(str.c_str(), str.size(), "serialnumber", szValue, sizeof(szValue));
}

// Writes the input as pnp.list before Create, so the list object meets these bytes, and unlinks
// the file at the end so that the entry added here does not reach the next input.
void PnpList(const uint8_t *a_pu8, size_t a_u)
{
    const std::string strPath = s_strShared + "/pnp.list";
    FILE *pfile = fopen(strPath.c_str(), "wb");
    if (!pfile)
    {
        return;
    }
    fwrite(a_pu8, 1, a_u, pfile);
    fclose(pfile);
    COsUsbPnpList *posusbpnplist = COsUsbPnpList::Create(nullptr, nullptr, nullptr);
    if (posusbpnplist)
    {
        std::vector<char> vec(65536);
        // The size given is 65,535 of 65,536 bytes, which keeps one zeroed byte beyond it.
        posusbpnplist->FileChanged(vec.data(), vec.size() - 1, true, true);
        OsUsbFind key;
        memset(&key, 0, sizeof(key));
        // Only the wire is set; the rest of the key stays zero.
        key.eosusbwire = OS_USBWIRE_USB;
        OsUsbInfo info;
        posusbpnplist->Find(&info, &key, false);
        posusbpnplist->IsResourceAvailable("usb-1");
        posusbpnplist->Add("<device><model>m</model><devicefilename>f</devicefilename></device>", nullptr, false);
        posusbpnplist->FileChanged(vec.data(), vec.size() - 1, false, true);
        posusbpnplist->GetSerialNumbers(vec.data(), vec.size());
        delete posusbpnplist;
    }
    unlink(strPath.c_str());
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char szTemplate[] = "/tmp/fuzz_cosusb.XXXXXX";
    const char *szFolder = mkdtemp(szTemplate);
    s_strShared = szFolder ? szFolder : "/tmp";
    new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
    COsCfg *poscfg = new COsCfg("folio", OS_CFGENTITY_UTILITY, nullptr, "1", "0", "0", "0", "1", "1", "2021", false, "fuzz");
    // s_strShared must have its value by now, since the configuration is given its text here.
    poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, s_strShared.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8, size_t a_u)
{
    if (a_u < 1)
    {
        return 0;
    }
    // An input of one byte is still run, as an empty document or an empty pnp.list.
    if (a_pu8[0] & 1)
    {
        PnpList(a_pu8 + 1, a_u - 1);
    }
    else
    {
        Document(a_pu8 + 1, a_u - 1);
    }
    return 0;
}
