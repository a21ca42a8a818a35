// Device records, the devicelist document, the device list and the scanner
// service's list files.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "os_coscfg.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosdnsresolver.h"
#include "os_cosmem.h"
#include "os_cosusb.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_records.h"
#include "os_cosusbenum.h"
#include "testdevices.h"
#include "testnetns.h"
#include "testutil.h"
#include "testwrapped.h"

namespace
{
// Evaluated during static setup, before main runs the tests; the comma expression exists for the
// call, and its 0 is just the constant's value.
const int s_iStore = (AddStoreEnvironment("1", "0"), 0);
}

namespace
{
// The array reference lets the compiler deduce the field's size, so the copy is bounded without
// naming the size at each call. A plain char pointer does not compile here, which keeps a wrong
// sizeof out.
template <size_t N>
void Put(char (&a_sz)[N], const char *a_szValue)
{
    SStrCpy(a_sz, N, a_szValue);
}

OsUsbFind Record(EOSUSBWIRE a_eosusbwire, const char *a_szSerial)
{
    OsUsbFind f;
    // Clearing the whole structure, padding included, matters because the round trip tests compare
    // records with memcmp; bytes left over from the stack would make equal records differ.
    memset(&f, 0, sizeof(f));
    f.eosusbwire = a_eosusbwire;
    f.bListed = 1;
    Put(f.szGroup, "models");
    Put(f.szDeviceType, "adf");
    Put(f.szModelName, "vsimnet");
    Put(f.szFolder, "vsimnet");
    // These texts hold markup characters and the CDATA end mark "]]>", also with extra brackets
    // before it. A writer that put them into a CDATA section unsplit would end the section early
    // and break the document.
    Put(f.szDeviceFriendlyName, "Sim <Net> & ]]> 200");
    Put(f.szMfg, "Vellum]]>");
    Put(f.szMdl, "Sim ]]]]> Net");
    Put(f.szSerialNumber, a_szSerial);
    f.lVid = 0x1d6b;
    f.lPid = 0x0a02;
    return f;
}

// One record of each wire, holding only what the document carries both ways.
std::vector<OsUsbFind> FourWires()
{
    std::vector<OsUsbFind> vec;
    OsUsbFind usb = Record(OS_USBWIRE_USB, "1001");
    Put(usb.szDevicefilename, "usb-3-1");
    usb.eosusbversion = 0x200;
    Put(usb.szMinimumSerialNumber, "1000");
    Put(usb.szMaximumSerialNumber, "1999");
    vec.push_back(usb);
    OsUsbFind ether = Record(OS_USBWIRE_ETHER, "2002");
    Put(ether.szNicFriendlyName, "eth0 <wired>");
    Put(ether.szNicGuid, "{6b29fc40-ca47-1067-b31d-00dd010662da}");
    Put(ether.szIpv4, "127.0.0.2");
    // The address repeats the ipv4 text, because the round trip compares whole records and both
    // fields have to come back filled.
    Put(ether.szAddress, "127.0.0.2");
    Put(ether.szMdnsName, "vsimnet-2002.local");
    ether.lAdapterIndex = 3;
    Put(ether.szLockPortIn, "5000");
    Put(ether.szLockPortOut, "5000");
    Put(ether.szEventPortIn, "5001");
    ether.eosusbtls = OS_USBTLS_TRY;
    ether.eosusbmdnsneeded = OS_USBMDNSNEEDED_TRUE;
    vec.push_back(ether);
    // Starts as a copy of the ether record, so adapter, ports and address carry over; what follows
    // changes the serial number, the names and the two settings, giving the TLS and mDNS choices
    // other values than ether has.
    OsUsbFind wifi = ether;
    wifi.eosusbwire = OS_USBWIRE_WIFI;
    Put(wifi.szSerialNumber, "3003");
    Put(wifi.szMdnsName, "vsimnet-3003.local");
    wifi.eosusbtls = OS_USBTLS_ON;
    wifi.eosusbmdnsneeded = OS_USBMDNSNEEDED_FALSE;
    // The network name mixes a two-byte UTF-8 letter with the CDATA end mark, so both encoding and
    // escaping have to survive the trip.
    OsUsbSsidFromText(&wifi.osusbssid, "Caf\xc3\xa9 ]]> net");
    Put(wifi.szSsidAdhoc, "false");
    vec.push_back(wifi);
    OsUsbFind staticip = Record(OS_USBPIPE_STATICIP, "4004");
    Put(staticip.szHostname, "vsimnet-4004");
    Put(staticip.szIpDns, "127.0.0.4");
    Put(staticip.szIpv4, "127.0.0.4");
    Put(staticip.szAddress, "127.0.0.4");
    Put(staticip.szLockPortIn, "6000");
    Put(staticip.szLockPortOut, "6000");
    Put(staticip.szEventPortIn, "6001");
    staticip.eosusbtls = OS_USBTLS_OFF;
    vec.push_back(staticip);
    return vec;
}

// Loads the document into a new list and copies the records out while the list is held; the unlock
// comes after the loop, also when there was no record. Failures are reported with EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value.
std::vector<OsUsbFind> ReadBack(const std::string &a_strDocument)
{
    COsDeviceList osdevicelist;
    EXPECT_EQ(OS_STS_SUCCESS, osdevicelist.Load(false, a_strDocument.c_str()));
    std::vector<OsUsbFind> vec;
    for (OsUsbFind *p = osdevicelist.LinkGetFirst(__func__, __FILE__, __LINE__, true); p; p = osdevicelist.LinkGetNext(p))
    {
        vec.push_back(*p);
    }
    osdevicelist.LinkUnlock();
    return vec;
}

// Asks xmllint for a verdict independent of the program's own reader, which might accept what its
// own writer gets wrong. The file name is fixed, so a second call with the same folder overwrites
// the first document.
bool XmlLintPasses(const std::string &a_strDocument, const TempDir &a_tempdir)
{
    const std::string strPath = a_tempdir.File("lint.xml");
    FILE *pfile = fopen(strPath.c_str(), "wb");
    fwrite(a_strDocument.data(), 1, a_strDocument.size(), pfile);
    fclose(pfile);
    std::string strOutput;
    return RunTool("xmllint --noout '" + strPath + "' 2>&1", &strOutput, kRunToolLimitS, 255) == 0;
}

// Callers pass either a list, for a whole document, or a null list and one record, for a single
// device fragment. The returned text belongs to the caller, so it is copied and released here; a
// null answer becomes an empty string.
std::string Write(COsDeviceList *a_posdevicelist, bool a_blPnp, const OsUsbFind *a_posusbfind = nullptr, bool a_blSkipUsb = false)
{
    char *psz = COsDeviceList::CreateDeviceList(a_posdevicelist, a_blPnp, a_posusbfind, nullptr, 0, nullptr, false, false, nullptr, false, false, a_blSkipUsb);
    std::string str = psz ? psz : "";
    if (psz)
    {
        OSMEMFREE(psz);
    }
    return str;
}

std::string Hex(int a_i)
{
    char sz[16];
    snprintf(sz, sizeof(sz), "0x%x", a_i);
    return sz;
}

// The first byte where two records differ, for the failure message.
std::string FirstDifference(const OsUsbFind &a_a, const OsUsbFind &a_b)
{
    const uint8_t *pa = (const uint8_t *)&a_a;
    const uint8_t *pb = (const uint8_t *)&a_b;
    // Goes byte by byte over the same range as memcmp, so the offset it reports can be matched to
    // a field of the structure, or to padding between two fields.
    for (size_t i = 0; i < sizeof(OsUsbFind); i++)
    {
        if (pa[i] != pb[i])
        {
            return "offset " + std::to_string(i) + ": " + std::to_string(pa[i]) + " != " + std::to_string(pb[i]);
        }
    }
    return "equal";
}

// Gives each device its position twice: the product id is 0x1000 plus the index in hexadecimal,
// the serial number is the index in decimal. Device 10 thus has pid 0x100a and serial 10, which
// lets a test check order as well as number.
std::string DocumentOf(int a_iDevices)
{
    std::string str = "<devicelist>\r\n";
    for (int i = 0; i < a_iDevices; i++)
    {
        str += "<device><group>models</group><devicetype>adf</devicetype><vtscannerservice>true</vtscannerservice><usb><vid>1d6b</vid><pid>" +
               Hex(0x1000 + i) + "</pid><serialnumber>" + std::to_string(i) + "</serialnumber></usb></device>\r\n";
    }
    return str + "</devicelist>";
}
} // namespace

// ---------------------------------------------------------------------------
// Records.

TEST(OsUsbRecords, SsidFromHexTakesUpTo64DigitsAndLeavesTheRecordOnFailure)
{
    OsUsbSsid ssid;
    // Two digits make one byte, so 64 digits fill all 32 bytes and the last one, at index 31, is
    // 0xaa.
    const std::string str64(64, 'a');
    ASSERT_TRUE(OsUsbSsidFromHex(&ssid, str64.c_str()));
    EXPECT_EQ(32, ssid.bLength);
    EXPECT_EQ(0xaa, ssid.abSsid[31]);
    const OsUsbSsid ssidBefore = ssid;
    // The three texts break different rules: "abc" has an odd number of digits, 66 digits are even
    // but one byte too long, and 65 are both odd and too long. The memcmp shows that a refused
    // text leaves the earlier value whole, not partly overwritten.
    for (const std::string &strBad : {std::string(65, 'a'), std::string("abc"), std::string(66, 'b')})
    {
        EXPECT_FALSE(OsUsbSsidFromHex(&ssid, strBad.c_str())) << strBad;
        EXPECT_EQ(0, memcmp(&ssid, &ssidBefore, sizeof(ssid)));
    }
    // A character that is no hex digit: the value of the digits before it.
    ASSERT_TRUE(OsUsbSsidFromHex(&ssid, "4g41"));
    EXPECT_EQ(4, ssid.abSsid[0]);
    EXPECT_EQ(0x41, ssid.abSsid[1]);
    EXPECT_FALSE(OsUsbSsidFromHex(nullptr, "41"));
}

TEST(OsUsbRecords, SsidFromTextAndBytes)
{
    OsUsbSsid ssid;
    // The limit counts bytes, not letters: each accented letter takes two bytes in UTF-8, so these
    // three letters give a length of 5.
    ASSERT_TRUE(OsUsbSsidFromText(&ssid, "\xc3\xa9t\xc3\xa9"));
    EXPECT_STREQ("c3a974c3a9", ssid.szSsidHex);
    EXPECT_EQ(5, ssid.bLength);
    EXPECT_FALSE(OsUsbSsidFromText(&ssid, std::string(33, 'x').c_str()));
    // A network name may contain a zero byte. The hexadecimal form keeps all three bytes, while
    // the text form ends at the zero and shows just "a", so the text alone cannot tell such names
    // apart.
    const uint8_t ab[3] = {'a', 0, 'b'};
    ASSERT_TRUE(OsUsbSsidFromBytes(&ssid, ab, 3));
    EXPECT_STREQ("610062", ssid.szSsidHex);
    EXPECT_STREQ("a", ssid.szSsid);
    EXPECT_FALSE(OsUsbSsidFromBytes(&ssid, ab, 0));
    // One byte over the limit is refused, and so is a length of zero above.
    const uint8_t ab33[33] = {};
    EXPECT_FALSE(OsUsbSsidFromBytes(&ssid, ab33, 33));
}

TEST(OsUsbRecords, ConnectionNames)
{
    // Versions are written in decimal but follow the hexadecimal layout: 512 is 0x200 and reads
    // 2.0, 257 is 0x101 and reads 1.1. A version or wire without a name shows its number instead.
    // TLS 303 and 304 become 1.2 and 1.3, other non-zero values appear as they are, and the USB
    // row with 304 shows that the suffix is not added there.
    struct Row
    {
        EOSUSBWIRE eosusbwire;
        int32_t i32Version;
        int32_t i32Tls;
        const char *szName;
    } arow[] = {
        {OS_USBWIRE_USB, 256, 0, "USBSCAN/1.0"},       {OS_USBWIRE_USB, 257, 0, "USBSCAN/1.1"},     {OS_USBWIRE_USB, 512, 0, "USBSCAN/2.0"},
        {OS_USBWIRE_USB, 768, 304, "USBSCAN/3.0"},     {OS_USBWIRE_USB, 5, 0, "USBSCAN/UNKNOWN(5)"}, {OS_USBWIRE_ETHER, 0, 0, "ETHER"},
        {OS_USBWIRE_ETHER, 0, 303, "ETHER/TLS1.2"},    {OS_USBWIRE_WIFI, 0, 304, "WIFI/TLS1.3"},   {OS_USBWIRE_WIFI, 0, 302, "WIFI/TLS(302)"},
        {OS_USBPIPE_STATICIP, 0, 0, "STATICIP"},       {OS_USBPIPE_STATICIP, 0, 303, "STATICIP/TLS1.2"}, {OS_USBPIPE_1394, 0, 0, "UNKNOWN(8)"},
    };
    for (const Row &row : arow)
    {
        OsUsbFind f;
        memset(&f, 0, sizeof(f));
        f.eosusbwire = row.eosusbwire;
        f.eosusbversion = row.i32Version;
        EXPECT_STREQ(row.szName, OsUsbConnectionName(&f, row.i32Tls));
    }
    EXPECT_STREQ("WIRE-???", OsUsbConnectionName(nullptr, 0));
}

TEST(OsUsbRecords, ConnectionNameBufferBelongsToItsThread)
{
    // Each thread formats its answer, then both look at theirs after the other formatted.
    std::atomic<int> iStep{0};
    std::string strA, strB;
    // The step counter forces one order: this thread formats and sets 1, the other formats its own
    // name, copies it and sets 2, and then this thread reads its pointer again.
    std::thread threadA([&] {
        OsUsbFind f;
        memset(&f, 0, sizeof(f));
        f.eosusbwire = OS_USBWIRE_WIFI;
        const char *sz = OsUsbConnectionName(&f, 301);
        iStep = 1;
        while (iStep.load() != 2)
        {
            std::this_thread::yield();
        }
        // Copied only now, after the other thread has formatted. With one buffer for the whole
        // process this would read "ETHER/TLS(999)" instead of the wifi name.
        strA = sz;
    });
    std::thread threadB([&] {
        while (iStep.load() != 1)
        {
            std::this_thread::yield();
        }
        OsUsbFind f;
        memset(&f, 0, sizeof(f));
        f.eosusbwire = OS_USBWIRE_ETHER;
        strB = OsUsbConnectionName(&f, 999);
        iStep = 2;
    });
    threadA.join();
    threadB.join();
    EXPECT_EQ("WIFI/TLS(301)", strA);
    EXPECT_EQ("ETHER/TLS(999)", strB);
}

// A set or a copy merges: what is given replaces, what is zero, empty or null
// leaves the destination alone; a network or USB serial number also becomes
// the serial number; texts and the TXT strings are cut to their fields.
TEST(OsUsbRecords, SetAndCopyMergeOnlyWhatIsGiven)
{
    OsUsbFind osusbfind;
    memset(&osusbfind, 0, sizeof(osusbfind));
    osusbfind.eosusbwire = (EOSUSBWIRE)2;
    SStrCpy(osusbfind.szModelName, sizeof(osusbfind.szModelName), "vsimnet");
    SStrCpy(osusbfind.szIpv4, sizeof(osusbfind.szIpv4), "127.0.0.2");
    osusbfind.lVid = 0x1234;
    // This value and the MTU are there to be left alone by the set below and then to be met by the
    // copy.
    osusbfind.ab1394Data[0] = 7;
    osusbfind.lMtu = 1500;

    const std::string strLong(300, 'h');
    char szTxt[2000] = {};
    // Fills the buffer with 200 strings of ten bytes, nine letters and a zero, the last one
    // starting at 1990. There is no empty string before the end, so the list has to be cut and
    // closed by the set itself.
    for (size_t i = 0; i + 1 < sizeof(szTxt) - 1; i += 10)
    {
        memcpy(szTxt + i, "txt=abcde", 9);
    }
    // Nearly everything is passed as zero, null or an empty text, which all mean "not given". The
    // exceptions are the product id 0x0bcd, the found mark, the long host name, the network serial
    // number and the TXT strings.
    EXPECT_TRUE(OsUsbFindSet(&osusbfind, (EOSUSBWIRE)0, "", nullptr, "", 0, nullptr, 0, 0, 0x0bcd, nullptr, (EOSUSBCONNECTION)0, nullptr,
                             nullptr, nullptr, nullptr, 0, 0, (EOSUSBPNP)0, 0, nullptr, nullptr, nullptr, nullptr, 0, 1, nullptr, nullptr,
                             nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, "", nullptr, 0, nullptr,
                             nullptr, nullptr, nullptr, nullptr, 0, strLong.c_str(), nullptr, 0, 0, "NET42", szTxt, 0, (EOSUSBTLS)0,
                             (EOSUSBMDNSNEEDED)0, 0, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0));
    EXPECT_EQ(2, (int)osusbfind.eosusbwire);
    EXPECT_STREQ("vsimnet", osusbfind.szModelName);
    EXPECT_STREQ("127.0.0.2", osusbfind.szIpv4);
    EXPECT_EQ(0x1234, osusbfind.lVid);
    EXPECT_EQ(0x0bcd, osusbfind.lPid);
    EXPECT_EQ(7, osusbfind.ab1394Data[0]);
    EXPECT_EQ(1500, osusbfind.lMtu);
    EXPECT_EQ(1, osusbfind.bFound);
    // 300 letters are cut to the field's size less one, leaving room for the closing zero.
    EXPECT_EQ(std::string(sizeof(osusbfind.szHostname) - 1, 'h'), osusbfind.szHostname);
    EXPECT_STREQ("NET42", osusbfind.szNetSerialNumber);
    EXPECT_STREQ("NET42", osusbfind.szSerialNumber);
    EXPECT_STREQ("txt=abcde", osusbfind.szTxt);
    // The last two bytes must both be zero: one ends the last string, the other is the empty
    // string that closes the list. Without the second, a reader stepping from string to string
    // would run past the field.
    EXPECT_EQ(0, osusbfind.szTxt[sizeof(osusbfind.szTxt) - 1]);
    EXPECT_EQ(0, osusbfind.szTxt[sizeof(osusbfind.szTxt) - 2]);

    OsUsbFind osusbfindSrc;
    memset(&osusbfindSrc, 0, sizeof(osusbfindSrc));
    SStrCpy(osusbfindSrc.szUsbSerialNumber, sizeof(osusbfindSrc.szUsbSerialNumber), "USB7");
    osusbfindSrc.lMtu = 9000;
    EXPECT_TRUE(OsUsbFindCopy(&osusbfind, &osusbfindSrc));
    // The newer USB serial number takes over the general one, while the network's own field keeps
    // NET42: the general field follows whichever was merged last.
    EXPECT_STREQ("USB7", osusbfind.szSerialNumber);
    EXPECT_STREQ("NET42", osusbfind.szNetSerialNumber);
    EXPECT_EQ(9000, osusbfind.lMtu);
    EXPECT_STREQ("vsimnet", osusbfind.szModelName);
    // An exception to the merge: the 7 survived the set, but the copy takes this array from the
    // source even though it is zero there.
    EXPECT_EQ(0, osusbfind.ab1394Data[0]);

    EXPECT_FALSE(OsUsbFindCopy(nullptr, &osusbfindSrc));
}

TEST(OsUsbRecords, CopyInfoToFind)
{
    OsUsbInfo info;
    memset(&info, 0, sizeof(info));
    info.osusbfind.eosusbwire = OS_USBWIRE_USB;
    // A device may report a minor version such as 0x210, for which the names have no entry. The
    // copy maps it to 0x200, which is 512, and maps 0x110 further down to the value named 1.1.
    info.osusbfind.eosusbversion = 0x210;
    info.osusbfind.lVid = 0x1d6b;
    Put(info.osusbfind.szSerialNumber, "77");
    info.lState = 1;
    OsUsbFind f;
    memset(&f, 0, sizeof(f));
    ASSERT_EQ(OS_STS_SUCCESS, OsUsbCopyInfoToFind(&f, &info, 4194304));
    EXPECT_EQ(512, f.eosusbversion);
    // The record points back at the info instead of holding a copy, so the info must live as long
    // as the handle is used.
    EXPECT_EQ(&info, f.pvHandle);
    EXPECT_EQ(OS_USBCONNECTION_OFFLINE, f.eosusbconnection);
    EXPECT_EQ(4194304u, f.sizetMaxChunkSize);
    EXPECT_STREQ("77", f.szSerialNumber);
    info.osusbfind.eosusbversion = 0x110;
    // State 2 becomes on line, where state 1 became off line above. The same record is filled a
    // second time, so the new version and connection must replace the earlier ones.
    info.lState = 2;
    OsUsbCopyInfoToFind(&f, &info, 0);
    EXPECT_STREQ("USBSCAN/1.1", OsUsbConnectionName(&f, 0));
    EXPECT_EQ(OS_USBCONNECTION_ONLINE, f.eosusbconnection);
    EXPECT_EQ(OS_STS_FAILURE, OsUsbCopyInfoToFind(nullptr, &info, 0));
    EXPECT_EQ(OS_STS_FAILURE, OsUsbCopyInfoToFind(&f, nullptr, 0));
}

TEST(OsUsbRecords, DumpWritesTextLinesOnlyForTxtStrings)
{
    LogCapture logcapture(0x0B);
    OsUsbFind f = Record(OS_USBWIRE_ETHER, "1");
    OsUsbFindDump("plain", &f);
    EXPECT_TRUE(logcapture.Contains("*** plain ***"));
    EXPECT_FALSE(logcapture.Contains("Text......"));
    // Sixteen bytes take in the literal's own closing zero: 6 letters and a zero, 7 letters and a
    // zero, then one more zero that ends the list of strings.
    memcpy(f.szTxt, "ty=Sim\0rp=eSCL\0", 16);
    OsUsbFindDump("txt", &f);
    EXPECT_TRUE(logcapture.Contains("ty=Sim"));
    EXPECT_TRUE(logcapture.Contains("rp=eSCL"));
}

// ---------------------------------------------------------------------------
// The devicelist document.

TEST(OsDeviceListDocument, RoundTripOverFourWiresInBothForms)
{
    TempDir tempdir;
    const std::vector<OsUsbFind> vecRecords = FourWires();
    COsDeviceList osdevicelist;
    // The list is filled in the order of the records, and both comparisons below go by index, so
    // the writer and the reader must keep that order.
    for (const OsUsbFind &f : vecRecords)
    {
        ASSERT_TRUE(osdevicelist.LinkCreate(&f));
    }
    // Devicelist form: the whole list.
    const std::string strList = Write(&osdevicelist, false);
    ASSERT_FALSE(strList.empty());
    EXPECT_TRUE(XmlLintPasses(strList, tempdir)) << strList;
    EXPECT_EQ(0u, strList.size() - strList.rfind("</devicelist>") - strlen("</devicelist>")) << "the closing tag ends the text";
    std::vector<OsUsbFind> vecRead = ReadBack(strList);
    ASSERT_EQ(vecRecords.size(), vecRead.size());
    for (size_t i = 0; i < vecRecords.size(); i++)
    {
        // A copy is adjusted to what this form can carry, so the original stays as it is for the
        // comparison of the pnp form.
        OsUsbFind expected = vecRecords[i];
        if (expected.eosusbwire == OS_USBWIRE_WIFI)
        {
            memset(expected.szSsidAdhoc, 0, sizeof(expected.szSsidAdhoc)); // the devicelist form writes it empty
        }
        EXPECT_EQ(0, memcmp(&expected, &vecRead[i], sizeof(OsUsbFind))) << "devicelist form, record " << i << " " << FirstDifference(expected, vecRead[i]);
    }
    // Pnp form: one fragment per record, read as the pnp-list probe reads them.
    std::string strDocument = "<devicelist>";
    for (const OsUsbFind &f : vecRecords)
    {
        // A null list with one record gives a bare device element without the list's tags; the
        // elements are joined inside one pair of tags before reading.
        const std::string strFragment = Write(nullptr, true, &f);
        ASSERT_EQ(0u, strFragment.find("<device>\r\n"));
        EXPECT_TRUE(XmlLintPasses(strFragment, tempdir)) << strFragment;
        std::string str = strFragment;
        const size_t pos = str.find("</folder>");
        ASSERT_NE(std::string::npos, pos);
        // The reader passes over a device without the service mark, and the pnp form does not
        // write it, so it is added by hand. The 9 is the length of "</folder>", which puts the
        // mark right behind that tag.
        str.insert(pos + 9, "<vtscannerservice>true</vtscannerservice>");
        strDocument += str;
    }
    strDocument += "</devicelist>";
    vecRead = ReadBack(strDocument);
    ASSERT_EQ(vecRecords.size(), vecRead.size());
    // Here the records must match without any adjustment: unlike the devicelist form, the pnp form
    // also carries the wifi record's ad hoc text.
    for (size_t i = 0; i < vecRecords.size(); i++)
    {
        EXPECT_EQ(0, memcmp(&vecRecords[i], &vecRead[i], sizeof(OsUsbFind))) << "pnp form, record " << i << " " << FirstDifference(vecRecords[i], vecRead[i]);
    }
    // The list in the pnp form is a document too.
    EXPECT_TRUE(XmlLintPasses(Write(&osdevicelist, true), tempdir));
}

TEST(OsDeviceListDocument, TextsThatNoDocumentMayHoldAreReplaced)
{
    TempDir tempdir;
    // Control characters such as 0x01 are forbidden in XML even inside CDATA, and the bytes 0xff
    // and 0xfe do not occur in UTF-8. Escaping cannot help with either, so the writer has to
    // replace them; each control character becomes one question mark.
    OsUsbFind f = Record(OS_USBWIRE_USB, "12\x01\x1f");
    Put(f.szMdl, "bad \xff\xfe utf-8");
    Put(f.szMinimumSerialNumber, "<1>");
    const std::string str = Write(nullptr, false, &f);
    EXPECT_TRUE(XmlLintPasses(str, tempdir)) << str;
    EXPECT_NE(std::string::npos, str.find("12??"));
    // The fragment needs the list's tags around it before it can be loaded. The "<1>" must come
    // back unchanged: markup characters are legal once wrapped and are not replaced.
    const std::vector<OsUsbFind> vec = ReadBack("<devicelist>" + str + "</devicelist>");
    ASSERT_EQ(1u, vec.size());
    EXPECT_STREQ("<1>", vec[0].szMinimumSerialNumber);
}

TEST(OsDeviceListDocument, ReaderEdgeCases)
{
    LogCapture logcapture(0x0B);
    const std::string strHead = "<devicelist><device><group>models</group><devicetype>adf</devicetype><vtscannerservice>true</vtscannerservice>";
    // No wire block: dropped.
    EXPECT_TRUE(ReadBack(strHead + "</device></devicelist>").empty());
    // An unrecognised group: dropped and logged.
    EXPECT_TRUE(ReadBack("<devicelist><device><group>scanners</group><devicetype>adf</devicetype><vtscannerservice>true</vtscannerservice>"
                         "<usb><vid>1</vid></usb></device></devicelist>")
                    .empty());
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> error unrecognized group...<scanners>"));
    struct Row
    {
        const char *szVid;
        int32_t lVid;
    } arow[] = {{"1A2B", 0x1a2b}, {"0x1a2b", 0x1a2b}, {"0X1A2B", 0x1a2b}, {"0x", 0}, {"12345", 0x2345}};
    // Ids are read as hexadecimal with or without the prefix, in either case. A prefix without
    // digits gives 0, and of "12345" the low sixteen bits remain, 0x2345. The upper-case "ON" in
    // the same document is not taken for a TLS setting, so that field stays unset.
    for (const Row &row : arow)
    {
        const std::vector<OsUsbFind> vec = ReadBack(strHead + "<ether><vid>" + row.szVid + "</vid><tls>ON</tls></ether></device></devicelist>");
        ASSERT_EQ(1u, vec.size());
        EXPECT_EQ(row.lVid, vec[0].lVid) << row.szVid;
        EXPECT_EQ(OS_USBTLS_UNSET, vec[0].eosusbtls);
    }
    // ipdns after ipv4 inside staticip: the ipv4 text is the address.
    std::vector<OsUsbFind> vec = ReadBack(strHead + "<staticip><ipv4>127.0.0.9</ipv4><ipdns>localhost</ipdns></staticip></device></devicelist>");
    ASSERT_EQ(1u, vec.size());
    EXPECT_STREQ("127.0.0.9", vec[0].szIpv4);
    EXPECT_STREQ("127.0.0.9", vec[0].szAddress);
    // Without the service mark nothing is read, and that is success.
    COsDeviceList osdevicelist;
    EXPECT_EQ(OS_STS_SUCCESS, osdevicelist.Load(false, "<devicelist><device><group>models</group></device></devicelist>"));
    EXPECT_TRUE(osdevicelist.LinkIsEmpty());
    // An empty text counts as a document with nothing in it, even when asked for all models. A
    // null pointer is different: the test of the installed libraries shows that it makes the load
    // read those.
    EXPECT_EQ(OS_STS_SUCCESS, osdevicelist.Load(true, ""));
    EXPECT_TRUE(osdevicelist.LinkIsEmpty());
}

// One list reads document after document: each load gives exactly that
// document's records, also after a document that could not be read.
TEST(OsDeviceListDocument, OneListReadsDocumentsInTurn)
{
    LogCapture logcapture(0x0B);
    const std::string strHead = "<devicelist><device><group>models</group><devicetype>adf</devicetype><vtscannerservice>true</vtscannerservice>";
    // Device elements, without the list's own tags.
    auto Device = [&](const char *a_szWire, const char *a_szSerial) {
        return strHead.substr(12) + "<" + a_szWire + "><serialnumber>" + a_szSerial + "</serialnumber></" + a_szWire + "></device>";
    };
    struct Step
    {
        std::string strDocument;
        EOSSTS eossts;
        std::vector<std::string> vecSerials;
    } astep[] = {
        // A document without its end is not read.
        {"<devicelist>" + Device("usb", "A1"), OS_STS_FAILURE, {}},
        {"<devicelist>" + Device("usb", "B1") + "</devicelist>", OS_STS_SUCCESS, {"B1"}},
        {"<devicelist><device><vtscannerservice>true</vtscannerservice><usb>", OS_STS_FAILURE, {}},
        {"<devicelist>" + Device("wifi", "C1") + Device("ether", "C2") + "</devicelist>", OS_STS_SUCCESS, {"C1", "C2"}},
        {"<devicelist>" + Device("ether", "D1") + "</devicelist>", OS_STS_SUCCESS, {"D1"}},
    };
    // One object serves all steps; a fresh list for each would hide records or parser state left
    // over from the document before. Broken documents therefore stand directly before readable
    // ones.
    COsDeviceList osdevicelist;
    for (const Step &step : astep)
    {
        EXPECT_EQ(step.eossts, osdevicelist.Load(false, step.strDocument.c_str())) << step.strDocument;
        std::vector<std::string> vec;
        for (OsUsbFind *p = osdevicelist.LinkGetFirst(__func__, __FILE__, __LINE__, true); p; p = osdevicelist.LinkGetNext(p))
        {
            vec.push_back(p->szSerialNumber);
        }
        osdevicelist.LinkUnlock();
        // After a failed load the list's content is left open; the next successful step then
        // proves that nothing of it remains, since the serial numbers must match exactly and in
        // order.
        if (step.eossts == OS_STS_SUCCESS)
        {
            EXPECT_EQ(step.vecSerials, vec) << step.strDocument;
        }
    }
}

TEST(OsDeviceListDocument, WriterChoicesForWiresAndStaticAddresses)
{
    TempDir tempdir;
    OsUsbFind usb = Record(OS_USBWIRE_USB, "1");
    OsUsbFind ether = Record(OS_USBWIRE_ETHER, "2");
    ether.eosusbtls = OS_USBTLS_UNSET;
    COsDeviceList osdevicelist;
    osdevicelist.LinkCreate(&usb);
    osdevicelist.LinkCreate(&ether);
    // The last argument skips USB devices, so one of the two records remains. Its unset TLS value
    // is written as "off", which means that unset does not come back as unset from a document.
    const std::string strNet = Write(&osdevicelist, false, nullptr, true);
    EXPECT_EQ(std::string::npos, strNet.find("<usb>"));
    EXPECT_NE(std::string::npos, strNet.find("<ether>"));
    EXPECT_NE(std::string::npos, strNet.find("<tls>off</tls>"));
    EXPECT_NE("\r\n", strNet.substr(strNet.size() - 2));

    OsUsbFind staticip = Record(OS_USBPIPE_STATICIP, "3");
    Put(staticip.szIpDns, "10.0.0.7");
    std::string str = Write(nullptr, false, &staticip);
    EXPECT_NE(std::string::npos, str.find("<comment>refreshed the ip</comment>"));
    EXPECT_NE(std::string::npos, str.find("<ipdns><![CDATA[10.0.0.7]]></ipdns>"));
    EXPECT_NE(std::string::npos, str.find("<ipv4><![CDATA[10.0.0.7]]></ipv4>"));
    // Without ipdns the static device is left out and the list stays a document.
    COsDeviceList osdevicelistStatic;
    // Cutting the text at its first byte empties the field while the device still has its serial
    // number and ports. The writer must drop the whole device and still close the list properly.
    staticip.szIpDns[0] = 0;
    osdevicelistStatic.LinkCreate(&staticip);
    str = Write(&osdevicelistStatic, false);
    EXPECT_EQ(std::string::npos, str.find("<device>"));
    EXPECT_TRUE(XmlLintPasses(str, tempdir));
}

// Choosing a static scanner's address from its web-API status: the host name
// with this computer's DNS suffix ("lab.test", the search list standing for
// the suffix of the test's two adapters) is taken when it resolves, to the
// literal when there is one, and the scanner answers on its lock port.
TEST(OsDeviceListDocument, ChosenAddressTriesTheAdapterSuffixes)
{
#if defined(__SANITIZE_THREAD__)
    // The name-service wrappers' preloaded locks confuse the thread
    // sanitizer; the asan build runs this test.
    GTEST_SKIP() << "runs in the address sanitizer's build";
#endif
    DNS_WRAPPED("A scan1.lab.test 127.0.0.1\n", "127.0.0.1 scan1.lab.test\n", "LOCALDOMAIN=lab.test");
    ENTER_PRIVATE_NETWORK();
    TempDir tempdir;
    // The made-up sys tree gives wlan0 the folder by which Linux marks a wireless adapter. The
    // adapters themselves are the two ends of a virtual cable, created inside the private network
    // by the command below.
    std::filesystem::create_directories(tempdir.File("sys/class/net/wlan0/wireless"));
    OsUsbEnumSetSysfsRoot(tempdir.File("sys").c_str());
    ASSERT_EQ(0, RunShell("ip link add wired0 type veth peer name wlan0 && ip link set wired0 up && ip link set wlan0 up 2>&1"));
    // Plays the scanner on its lock port; it has to be listening before the first row is written,
    // since a name is accepted only when something answers there.
    LockPortPeer lockportpeer(LockPortPeer::ECHO);
    ASSERT_TRUE(lockportpeer.Ok());
    COsDnsResolver osdnsresolver;
    struct Row
    {
        const char *szHostname;
        const char *szIpDns;
        const char *szIpv4;
        const char *szComment;
        const char *szIpDnsOut;
        const char *szIpv4Out;
    } arow[] = {
        {"scan1", "", "", "use hostname (lookup worked)", "scan1.lab.test", ""},
        {"scan1", "127.0.0.1", "", "use hostname (lookup worked)", "scan1.lab.test", "127.0.0.1"},
        {"scan1", "127.0.0.5", "", "use raw ip", "127.0.0.5", "127.0.0.5"},
        {"scan1", "127.0.0.5", "127.0.0.1", "use reverse dns lookup", "scan1.lab.test", "127.0.0.1"},
        {"scan9", "", "127.0.0.1", "use raw ip", "127.0.0.1", "127.0.0.1"},
    };
    for (const Row &r : arow)
    {
        OsUsbFind staticip = Record(OS_USBPIPE_STATICIP, "3");
        staticip.eosusbtls = OS_USBTLS_OFF;
        Put(staticip.szHostname, r.szHostname);
        Put(staticip.szIpDns, r.szIpDns);
        Put(staticip.szIpv4, r.szIpv4);
        // Called directly instead of through the helper, because the helper passes no resolver,
        // and these choices depend on name lookups.
        char *psz = COsDeviceList::CreateDeviceList(nullptr, false, &staticip, nullptr, 0, nullptr, false, true, &osdnsresolver, false, false, false);
        ASSERT_NE(nullptr, psz);
        const std::string str = psz;
        OSMEMFREE(psz);
        const std::string strWhich = std::string(r.szHostname) + " " + r.szIpDns + " " + r.szIpv4 + "\n" + str;
        EXPECT_NE(std::string::npos, str.find(std::string("<comment>") + r.szComment + "</comment>")) << strWhich;
        EXPECT_NE(std::string::npos, str.find(std::string("<ipdns><![CDATA[") + r.szIpDnsOut + "]]></ipdns>")) << strWhich;
        EXPECT_NE(std::string::npos, str.find(std::string("<ipv4><![CDATA[") + r.szIpv4Out + "]]></ipv4>")) << strWhich;
    }
    EXPECT_GE(lockportpeer.Accepted(), 3);
    // Process-wide settings outlive the test: the root override would point into the temporary
    // folder, which is deleted when the test returns.
    OsUsbEnumSetSysfsRoot(nullptr);
    OsUsbUninitializeStatic();
}

TEST(OsDeviceListDocument, ParseDeviceListAnswers64Records)
{
    // The answer is one block of 64 records that the caller frees. Of 70 devices the first 64 are
    // kept in document order and the remaining six are dropped without an error.
    OsUsbFind *p = COsDeviceList::ParseDeviceList(nullptr, DocumentOf(70).c_str());
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 64; i++)
    {
        EXPECT_EQ(0x1000 + i, p[i].lPid);
    }
    OSMEMFREE(p);
    p = COsDeviceList::ParseDeviceList(nullptr, DocumentOf(3).c_str());
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(OS_USBWIRE_USB, p[2].eosusbwire);
    // After the third device the next record is entirely zero, so a caller can find the end by
    // looking for an empty record. With 64 devices there is no such record, and the loop must stop
    // by count.
    const OsUsbFind zero = {};
    EXPECT_EQ(0, memcmp(&zero, &p[3], sizeof(OsUsbFind)));
    OSMEMFREE(p);
}

// ---------------------------------------------------------------------------
// The list.

TEST(OsDeviceList, FindDeviceInIdentityModeHonoursSerialRanges)
{
    COsDeviceList osdevicelist;
    // The listed device has no serial number of its own, just a range, so a match is decided by
    // the two limits.
    OsUsbFind f = Record(OS_USBWIRE_USB, "");
    Put(f.szMinimumSerialNumber, "100");
    Put(f.szMaximumSerialNumber, "200");
    osdevicelist.LinkCreate(&f);
    struct Row
    {
        const char *szSerial;
        bool blMatch;
    } arow[] = {{"100", true}, {"200", true}, {"150", true}, {"99", false}, {"201", false}, {"", true}};
    for (const Row &row : arow)
    {
        OsUsbFind key;
        memset(&key, 0, sizeof(key));
        key.lVid = f.lVid;
        key.lPid = f.lPid;
        Put(key.szSerialNumber, row.szSerial);
        EXPECT_EQ(row.blMatch, osdevicelist.FindDevice(__func__, __FILE__, __LINE__, &key, false, false) != nullptr) << row.szSerial;
        // The search is followed by an unlock whether or not it found a device. The pointer is
        // therefore tested first, while the list is still held.
        osdevicelist.LinkUnlock();
    }
}

TEST(OsDeviceList, FindDeviceInUsbFilterMode)
{
    COsDeviceList osdevicelist;
    OsUsbFind f = Record(OS_USBWIRE_USB, "555");
    osdevicelist.LinkCreate(&f);
    // Same product, next serial number: 556 fails against 555 in the strict search and passes once
    // the last argument tells the search to ignore serial numbers.
    OsUsbFind key = Record(OS_USBWIRE_USB, "556");
    EXPECT_EQ(nullptr, osdevicelist.FindDevice(__func__, __FILE__, __LINE__, &key, true, false));
    osdevicelist.LinkUnlock();
    EXPECT_NE(nullptr, osdevicelist.FindDevice(__func__, __FILE__, __LINE__, &key, true, true));
    osdevicelist.LinkUnlock();
    Put(key.szSerialNumber, "0000");
    EXPECT_NE(nullptr, osdevicelist.FindDevice(__func__, __FILE__, __LINE__, &key, true, false)) << "a serial of 0 is not usable";
    osdevicelist.LinkUnlock();
    // Ignoring the serial number does not loosen the rest: with another product id the same call
    // finds nothing.
    key.lPid++;
    EXPECT_EQ(nullptr, osdevicelist.FindDevice(__func__, __FILE__, __LINE__, &key, true, true));
    osdevicelist.LinkUnlock();
}

TEST(OsDeviceList, SurpriseRemovalCountsDown)
{
    CfgValue cfgvalue(OS_CFGTAG_FORCENETSURPRISECOUNTDOWN, "2");
    OsUsbFind f = Record(OS_USBWIRE_ETHER, "1");
    // Clearing the removal mark also loads the counter from the setting, here 2. Setting the mark
    // does not reload it, which is why the counter can run down over repeated checks.
    COsDeviceList::SetSurpriseRemoval(&f, false);
    EXPECT_EQ(2, f.lSurpriseCountdown);
    bool blTick = false;
    COsDeviceList::SetSurpriseRemoval(&f, true);
    // The first check uses up one count, from 2 to 1, and reports through blTick that it did; the
    // removal is not due yet.
    EXPECT_FALSE(COsDeviceList::IsSurpriseRemovalDue(&f, &blTick));
    EXPECT_TRUE(blTick);
    EXPECT_EQ(1, f.lSurpriseCountdown);
    // Zero is set by hand to reach the end of the countdown directly; with no counts left the next
    // check reports the removal as due.
    f.lSurpriseCountdown = 0;
    COsDeviceList::SetSurpriseRemoval(&f, true);
    EXPECT_TRUE(COsDeviceList::IsSurpriseRemovalDue(&f, &blTick));
    OsUsbFind s = Record(OS_USBPIPE_STATICIP, "1");
    // A device with a static address does not take the mark at all: the request is ignored and the
    // flag stays zero.
    COsDeviceList::SetSurpriseRemoval(&s, true);
    EXPECT_EQ(0, s.bSurpriseRemoval);
}

TEST(OsDeviceList, LoadWithAllModelsReadsEveryInstalledLibrary)
{
    DeviceFolders devicefolders;
    devicefolders.Install("vsimusb");
    devicefolders.Install("vsimnet");
    COsDeviceList osdevicelist;
    ASSERT_EQ(OS_STS_SUCCESS, osdevicelist.Load(true, nullptr));
    // Five records come from both libraries together. Once the setting names vsimnet and the load
    // is no longer asked for all models, four remain, so the other library accounts for one and
    // the second load replaces the first instead of adding to it.
    EXPECT_EQ(5u, osdevicelist.Count());
    CfgValue cfgModel(OS_CFGTAG_MODELDIRECTORYREAL, "vsimnet");
    ASSERT_EQ(OS_STS_SUCCESS, osdevicelist.Load(false, nullptr));
    EXPECT_EQ(4u, osdevicelist.Count());
    bool blNetwork = false, blNormal = false;
    EXPECT_TRUE(COsDeviceList::DeviceDllUsesScannerService("vsimnet", nullptr, &blNetwork, &blNormal));
    EXPECT_TRUE(blNetwork);
    EXPECT_TRUE(blNormal);
    EXPECT_TRUE(COsDeviceList::DeviceDllUsesScannerService("vsimusb", nullptr, &blNetwork, &blNormal));
    // The flag was true from the call for vsimnet, so it must be written on this call too, not
    // merely set when a network device is found.
    EXPECT_FALSE(blNetwork);
}

// ---------------------------------------------------------------------------
// The list files.

class OsDeviceListFiles : public ::testing::Test
{
protected:
    // The armed flag is static and shared by the whole process. TearDown clears it before the
    // fixture's folders are destroyed, so that no later test writes a list file by accident.
    void SetUp() override { COsDeviceList::SetUpdateFileArmed(true); }
    void TearDown() override { COsDeviceList::SetUpdateFileArmed(false); }
    // A null list asks for deletion of the name or pattern; with a list, the file is written,
    // limited to the filter's devices when one is given.
    EOSSTS Update(const char *a_szName, COsDeviceList *a_posdevicelist, const OsUsbFind *a_posusbfindFilter = nullptr)
    {
        return COsDeviceList::UpdateFile(a_szName, a_posdevicelist, a_posusbfindFilter, nullptr, nullptr, true, false, __FILE__, __LINE__);
    }
    DeviceFolders m_devicefolders;
};

TEST_F(OsDeviceListFiles, EqualContentIsWrittenOnce)
{
    LogCapture logcapture(0x0B);
    COsDeviceList osdevicelist;
    OsUsbFind f = Record(OS_USBWIRE_USB, "1");
    osdevicelist.LinkCreate(&f);
    ASSERT_EQ(OS_STS_SUCCESS, Update("usb.list", &osdevicelist));
    ASSERT_EQ(OS_STS_SUCCESS, Update("usb.list", &osdevicelist));
    // The log line appears once per actual write, so one line after two updates means that the
    // second was skipped as unchanged.
    EXPECT_EQ(1u, logcapture.Count("usbpnp>>> COsDeviceList::UpdateFile: usb.list"));
    const std::string strPath = m_devicefolders.Lists() + "/usb.list";
    TempDir tempdir;
    EXPECT_TRUE(XmlLintPasses(ReadWholeFile(strPath), tempdir));
    // Removed behind the writer's back. The remembered content is still the same, yet the file
    // must return, so the writer cannot rely on its memory without checking that the file exists.
    std::filesystem::remove(strPath);
    ASSERT_EQ(OS_STS_SUCCESS, Update("usb.list", &osdevicelist));
    EXPECT_EQ(2u, logcapture.Count("usbpnp>>> COsDeviceList::UpdateFile: usb.list"));
    // Group rights at most, for the file and its folders.
    struct stat st;
    ASSERT_EQ(0, stat(strPath.c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 07);
    ASSERT_EQ(0, stat(m_devicefolders.Lists().c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 07);
}

// A list deleted through the writer (by its name or a pattern) and then
// emptied by someone else is written again with the same document: what was
// written last is forgotten with the file. Other names keep theirs.
TEST_F(OsDeviceListFiles, DeletedListIsWrittenAgainWithTheSameContent)
{
    LogCapture logcapture(0x0B);
    COsDeviceList osdevicelist;
    OsUsbFind f = Record(OS_USBWIRE_USB, "1");
    osdevicelist.LinkCreate(&f);
    const std::string strModel = m_devicefolders.Lists() + "/m.pnp.list";
    struct Row
    {
        const char *szDelete;
        size_t sizetWrites; // of m.pnp.list and usb.list after the second update
    } arow[] = {{"m.pnp.list", 2}, {"*.pnp.list", 2}, {"M.PNP.LIST", 2}, {"usb.list", 1}, {"*.events", 1}};
    for (const Row &row : arow)
    {
        logcapture.Clear();
        // Deleting both lists first makes the writer forget what the previous row left, so the
        // first update of each row is sure to write.
        ASSERT_EQ(OS_STS_SUCCESS, Update("*.pnp.list", nullptr));
        ASSERT_EQ(OS_STS_SUCCESS, Update("usb.list", nullptr));
        ASSERT_EQ(OS_STS_SUCCESS, Update("m.pnp.list", &osdevicelist));
        ASSERT_EQ(OS_STS_SUCCESS, Update("usb.list", &osdevicelist));
        ASSERT_EQ(OS_STS_SUCCESS, Update(row.szDelete, nullptr));
        // Leaves an empty file in place, creating it if the deletion removed it. The missing-file
        // check therefore cannot cause the second write; what decides is whether the writer still
        // remembers the content.
        std::ofstream(strModel, std::ios::trunc).flush();
        ASSERT_EQ(OS_STS_SUCCESS, Update("m.pnp.list", &osdevicelist));
        EXPECT_EQ(row.sizetWrites, logcapture.Count("usbpnp>>> COsDeviceList::UpdateFile: m.pnp.list")) << row.szDelete;
        // Where nothing was forgotten, the update is skipped and the file stays empty, which
        // confirms the count from the log.
        EXPECT_EQ(row.sizetWrites == 2, !ReadWholeFile(strModel).empty()) << row.szDelete;
    }
}

TEST_F(OsDeviceListFiles, DisarmedWritesNothingButStillDeletes)
{
    COsDeviceList osdevicelist;
    OsUsbFind f = Record(OS_USBWIRE_USB, "1");
    osdevicelist.LinkCreate(&f);
    ASSERT_EQ(OS_STS_SUCCESS, Update("a.events", &osdevicelist));
    ASSERT_EQ(OS_STS_SUCCESS, Update("b.events", &osdevicelist));
    COsDeviceList::SetUpdateFileArmed(false);
    // Disarmed updates report success although nothing is written, so callers cannot tell from the
    // status whether a file exists. Deletion ignores the flag, as the pattern below shows by
    // removing both event files.
    EXPECT_EQ(OS_STS_SUCCESS, Update("net.list", &osdevicelist));
    EXPECT_FALSE(OsFileExists((m_devicefolders.Lists() + "/net.list").c_str()));
    EXPECT_EQ(OS_STS_SUCCESS, Update("*.events", nullptr));
    EXPECT_TRUE(ListFolder(m_devicefolders.Lists()).empty());
    COsDeviceList::SetUpdateFileArmed(true);
    // Armed again first, so that the refusal comes from the path in the name and not from the
    // disarmed state.
    EXPECT_EQ(OS_STS_BADARG, Update("../escape.list", &osdevicelist));
    EXPECT_FALSE(std::filesystem::exists(m_devicefolders.Shared() + "/vtscannerservice/escape.list"));
}

// A write under way when the writer is disarmed lands before the deletion
// that follows the disarm, never after it: the disarm waits for the write.
// Another holder of the file's lock keeps the write going meanwhile.
TEST_F(OsDeviceListFiles, AWriteUnderWayAtTheDisarmNeverLandsAfterTheDeletion)
{
    COsDeviceList osdevicelistOld, osdevicelistNew;
    OsUsbFind f1 = Record(OS_USBWIRE_USB, "1");
    OsUsbFind f2 = Record(OS_USBWIRE_USB, "2");
    osdevicelistOld.LinkCreate(&f1);
    osdevicelistNew.LinkCreate(&f1);
    // The second device makes the new document differ from the first; with equal content the write
    // would be skipped, and no write would be under way at the disarm.
    osdevicelistNew.LinkCreate(&f2);
    const std::string strPath = m_devicefolders.Lists() + "/usb.list";
    // The file has to exist before it can be opened and locked by the test.
    ASSERT_EQ(OS_STS_SUCCESS, Update("usb.list", &osdevicelistOld));
    COsFile osfile;
    ASSERT_EQ(OS_STS_SUCCESS, osfile.Open(strPath.c_str(), OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE));
    ASSERT_EQ(OS_STS_SUCCESS, osfile.Lock(0, 1, 1000, "test"));
    // Created after the first update, so that the log line waited for below can come from the
    // writer thread alone.
    LogCapture logcapture(0x0B);
    std::thread threadWriter([&] { Update("usb.list", &osdevicelistNew); });
    // The writer is past its look at the flag and inside the write.
    EXPECT_TRUE(WaitFor([&] { return logcapture.Contains("OsLogWriteFile(" + strPath + ")"); }));
    std::atomic<bool> blStopped{false};
    // Repeats the order a stopping service uses: disarm, then delete. If the disarm returned while
    // the write was still blocked, the deletion would come first and the write could bring the
    // file back.
    std::thread threadStop([&] {
        COsDeviceList::SetUpdateFileArmed(false);
        Update("usb.list", nullptr);
        blStopped = true;
    });
    // The stop is over, or it waits for the write.
    EXPECT_TRUE(WaitFor([&] { return blStopped.load() || logcapture.Contains("waiting for a list write under way"); }));
    // The lock is released only after the stop has either finished or reported that it is waiting;
    // released earlier, the write might finish before the disarm and prove nothing.
    osfile.Unlock(0, 1);
    osfile.Close();
    threadWriter.join();
    threadStop.join();
    EXPECT_FALSE(std::filesystem::exists(strPath)) << ReadWholeFile(strPath);
}

TEST_F(OsDeviceListFiles, NetListHoldsNoUsbAndModelListsHoldTheirModel)
{
    COsDeviceList osdevicelist;
    OsUsbFind usb = Record(OS_USBWIRE_USB, "1");
    OsUsbFind ether = Record(OS_USBWIRE_ETHER, "2");
    OsUsbFind other = Record(OS_USBWIRE_ETHER, "3");
    Put(other.szFolder, "vsimusb");
    osdevicelist.LinkCreate(&usb);
    osdevicelist.LinkCreate(&ether);
    osdevicelist.LinkCreate(&other);
    // The upper-case name shows that the rule against USB devices applies to this list in either
    // letter case. Two of the three records are network devices and remain.
    ASSERT_EQ(OS_STS_SUCCESS, Update("NET.list", &osdevicelist));
    const std::string strNet = ReadWholeFile(m_devicefolders.Lists() + "/NET.list");
    EXPECT_EQ(std::string::npos, strNet.find("<usb>"));
    EXPECT_EQ(2u, ReadBack(strNet).size());
    // With only the folder filled in, the filter picks by model: the USB and the first ether
    // record pass, the third belongs to another folder.
    OsUsbFind filter = {};
    Put(filter.szFolder, "vsimnet");
    ASSERT_EQ(OS_STS_SUCCESS, Update("vsimnet.pnp.list", &osdevicelist, &filter));
    const std::vector<OsUsbFind> vec = ReadBack(ReadWholeFile(m_devicefolders.Lists() + "/vsimnet.pnp.list"));
    ASSERT_EQ(2u, vec.size());
    for (const OsUsbFind &f : vec)
    {
        EXPECT_STREQ("vsimnet", f.szFolder);
    }
}

TEST_F(OsDeviceListFiles, ModelListsGetPerUserCopiesAndEmptyListsResetThem)
{
    COsDeviceList osdevicelist;
    OsUsbFind f = Record(OS_USBWIRE_USB, "12345");
    osdevicelist.LinkCreate(&f);
    ASSERT_EQ(OS_STS_SUCCESS, Update("vsimnet.pnp.list", &osdevicelist));
    // The copy's path is built from the device record and the account: model folder, "data",
    // serial number, then a file named after the user.
    const std::string strCopy = m_devicefolders.Legacy() + "/vsimnet/data/12345/" + AccountName() + ".pnp.list";
    EXPECT_EQ(ReadWholeFile(m_devicefolders.Lists() + "/vsimnet.pnp.list"), ReadWholeFile(strCopy));
    // A skipped program folder keeps its copy; a link is never followed.
    const std::string strSkipped = m_devicefolders.Legacy() + "/folio/data/1/" + AccountName() + ".pnp.list";
    std::filesystem::create_directories(m_devicefolders.Legacy() + "/folio/data/1");
    FILE *pfile = fopen(strSkipped.c_str(), "w");
    fputs("kept", pfile);
    fclose(pfile);
    const std::string strOutside = m_devicefolders.Temp("outside.txt");
    pfile = fopen(strOutside.c_str(), "w");
    fputs("outside", pfile);
    fclose(pfile);
    std::filesystem::create_directories(m_devicefolders.Legacy() + "/vsimusb/data/9");
    // The link bears exactly the name a user's copy would have, so a reset that opened it by name
    // would empty the file outside.
    std::filesystem::create_symlink(strOutside, m_devicefolders.Legacy() + "/vsimusb/data/9/" + AccountName() + ".pnp.list");

    COsDeviceList osdevicelistEmpty;
    OsUsbFind g = Record(OS_USBWIRE_USB, "");
    // The list holds one record, but it is not marked as listed, so the document comes out without
    // devices. That is the case in which the copies are emptied; they stay as files of zero
    // length.
    g.bListed = 0;
    osdevicelistEmpty.LinkCreate(&g);
    ASSERT_EQ(OS_STS_SUCCESS, Update("vsimnet.pnp.list", &osdevicelistEmpty));
    EXPECT_EQ("", ReadWholeFile(strCopy));
    EXPECT_EQ("kept", ReadWholeFile(strSkipped));
    EXPECT_EQ("outside", ReadWholeFile(strOutside));
}

TEST_F(OsDeviceListFiles, SerialNumbersThatAreNoFolderNamesAreRefused)
{
    LogCapture logcapture(1);
    // Serial numbers come from devices and become folder names. These would climb out of the
    // folder, add a level, name the parent or contain a control character. The update still
    // succeeds, as the list itself does not depend on the copy.
    for (const char *szSerial : {"../../evil", "a/b", "..", "x\ty"})
    {
        COsDeviceList osdevicelist;
        OsUsbFind f = Record(OS_USBWIRE_USB, szSerial);
        osdevicelist.LinkCreate(&f);
        EXPECT_EQ(OS_STS_SUCCESS, Update("vsimusb.pnp.list", &osdevicelist));
    }
    // Not even the folder above the serial number may be created, so the name has to be checked
    // before any folder is made.
    EXPECT_FALSE(std::filesystem::exists(m_devicefolders.Legacy() + "/vsimusb/data"));
    EXPECT_FALSE(std::filesystem::exists(m_devicefolders.Temp("evil")));
    // A link planted where the serial's folder goes is not followed.
    std::filesystem::create_directories(m_devicefolders.Legacy() + "/vsimusb/data");
    std::filesystem::create_directories(m_devicefolders.Temp("elsewhere"));
    std::filesystem::create_directory_symlink(m_devicefolders.Temp("elsewhere"), m_devicefolders.Legacy() + "/vsimusb/data/777");
    COsDeviceList osdevicelist;
    // This serial number is a proper folder name, so the name check lets it through and the link
    // itself has to be noticed.
    OsUsbFind f = Record(OS_USBWIRE_USB, "777");
    osdevicelist.LinkCreate(&f);
    Update("vsimusb.pnp.list", &osdevicelist);
    EXPECT_TRUE(ListFolder(m_devicefolders.Temp("elsewhere")).empty());
}

TEST_F(OsDeviceListFiles, SeventeenthNameIsWrittenEveryTime)
{
    // The table stays full for the life of the process: it is filled in a
    // child, so that the later tests of this program still get entries.
    auto Fill = [&]() -> int {
        LogCapture logcapture(0x0B);
        COsDeviceList osdevicelist;
        OsUsbFind f = Record(OS_USBWIRE_USB, "1");
        osdevicelist.LinkCreate(&f);
        // Names of earlier tests hold entries too; enough distinct names fill the table.
        for (int i = 0; i < 17; i++)
        {
            Update(("fill" + std::to_string(i) + ".list").c_str(), &osdevicelist);
        }
        // Forgets the messages of the filling loop, so the complaint about the full table and both
        // writes must come from the last two updates.
        logcapture.Clear();
        // The name found no entry in the table, so there is nothing to compare with: identical
        // content is written twice, where a remembered name would be written once at most.
        Update("fill16.list", &osdevicelist);
        Update("fill16.list", &osdevicelist);
        if (!logcapture.Contains("s_achecksum needs to be bigger"))
        {
            return 2;
        }
        return logcapture.Count("usbpnp>>> COsDeviceList::UpdateFile: fill16.list") == 2u ? 0 : 3;
    };
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // Leaves the child without running destructors or exit handlers. The fixture's folders are
        // shared with the parent, and a normal exit could delete them or report the test results a
        // second time.
        _exit(Fill());
    }
    int iStatus = 0;
    ASSERT_TRUE(ReapWithin(pid, &iStatus));
    ASSERT_TRUE(WIFEXITED(iStatus)) << iStatus;
    EXPECT_EQ(0, WEXITSTATUS(iStatus)) << "2: no line of a full table, 3: not written every time";
}

TEST_F(OsDeviceListFiles, TwoThreadsWritingOneNameNeverMixTheirDocuments)
{
    // One list has USB devices only, the other ether devices only, so the tags in the file tell
    // whose document it is. Thirty records each make the text long enough for an interrupted write
    // to show.
    COsDeviceList osdevicelistA, osdevicelistB;
    for (int i = 0; i < 30; i++)
    {
        OsUsbFind a = Record(OS_USBWIRE_USB, ("A" + std::to_string(i)).c_str());
        OsUsbFind b = Record(OS_USBWIRE_ETHER, ("B" + std::to_string(i)).c_str());
        osdevicelistA.LinkCreate(&a);
        osdevicelistB.LinkCreate(&b);
    }
    const std::string strPath = m_devicefolders.Lists() + "/both.list";
    std::atomic<bool> blMixed{false};
    auto Writer = [&](COsDeviceList *a_posdevicelist) {
        for (int i = 0; i < 40; i++)
        {
            Update("both.list", a_posdevicelist);
            const std::string str = ReadWholeFile(strPath);
            const bool blA = str.find("<usb>") != std::string::npos;
            const bool blB = str.find("<ether>") != std::string::npos;
            // Equal answers cover two failures: both tags mean the documents were mixed, neither
            // means that the file was read empty or cut before its first device.
            if (blA == blB)
            {
                blMixed = true;
            }
        }
    };
    std::thread threadA(Writer, &osdevicelistA);
    std::thread threadB(Writer, &osdevicelistB);
    threadA.join();
    threadB.join();
    EXPECT_FALSE(blMixed.load());
}
