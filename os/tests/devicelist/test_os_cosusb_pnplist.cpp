// The shared slot file "pnp.list": in one process, between processes, and
// against hostile files.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <sys/stat.h>

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cosusb_devicelist.h"
#include "os_cosusb_pnplist.h"
#include "testdevices.h"
#include "testutil.h"

namespace
{
// The static object's constructor runs before main, so AddStoreEnvironment is called once for the
// program, ahead of the first test.
struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("1", "0"); }
} s_storesetup;

// A pnp-form entry of a USB device.
std::string Entry(const std::string &a_strModel, const std::string &a_strFile, const std::string &a_strSerial, const char *a_szType = "adf",
                  size_t a_sizetPad = 0)
{
    // The pad adds one 'p' per unit to the friendly name, so a caller can bring an entry to an
    // exact length without touching the model, file name or serial that the tests compare. The
    // values sit in CDATA sections, and the closing device tag stands on a line of its own after
    // one tab, which FindGetSlotAndResources searches for.
    return "<device>\r\n\t\t<wire>usb</wire>\r\n\t\t<group>models</group>\r\n\t\t<devicetype>" + std::string(a_szType) +
           "</devicetype>\r\n\t\t<model><![CDATA[" + a_strModel + "]]></model>\r\n\t\t<devicefriendlyname><![CDATA[" + std::string(a_sizetPad, 'p') +
           "]]></devicefriendlyname>\r\n\t\t<folder><![CDATA[" + a_strModel +
           "]]></folder>\r\n\t\t<usb>\r\n\t\t\t<vid>0x1d6b</vid>\r\n\t\t\t<pid>0x0a01</pid>\r\n\t\t\t<serialnumber><![CDATA[" + a_strSerial +
           "]]></serialnumber>\r\n\t\t\t<devicefilename><![CDATA[" + a_strFile + "]]></devicefilename>\r\n\t\t</usb>\r\n\t</device>\r\n";
}

// Runs one round of change detection and returns its text, which is empty when nothing changed. A
// round that finds nothing must still answer success. Each call uses up the changes it reports, so
// a test also calls it just to clear the way for the next comparison.
std::string Changes(COsUsbPnpList *a_posusbpnplist, bool a_blAll)
{
    // The buffer starts zeroed and FileChanged is told of one byte less, so the last byte stays
    // zero and the string made from it ends inside the buffer.
    std::vector<char> vec(65536, 0);
    EXPECT_EQ(OS_STS_SUCCESS, a_posusbpnplist->FileChanged(vec.data(), vec.size() - 1, a_blAll, true));
    return std::string(vec.data());
}

// The search goes on one character after each hit, so overlapping matches count too: "aa" in "aaa"
// gives 2.
size_t Occurrences(const std::string &a_str, const std::string &a_strFind)
{
    size_t n = 0;
    for (size_t pos = a_str.find(a_strFind); pos != std::string::npos; pos = a_str.find(a_strFind, pos + 1))
    {
        n++;
    }
    return n;
}

class PnpList : public ::testing::Test
{
protected:
    std::string Path() const { return m_devicefolders.Shared() + "/pnp.list"; }
    // Replaces the whole file. The length comes from the string and not from a terminator, so the
    // zero bytes of locks and empty slots are written as well.
    void WriteFile(const std::string &a_str)
    {
        FILE *pfile = fopen(Path().c_str(), "wb");
        fwrite(a_str.data(), 1, a_str.size(), pfile);
        fclose(pfile);
    }
    // Builds the start of slot 0: eight zero bytes where the lock lies, then the header text. The
    // lead stays eight bytes even when a_iLock says something else, so a file with a bad lock size
    // still has its header where it is looked for, and the value itself is what gets refused.
    std::string Header(int a_iVersion, int a_iSlot, int a_iLock)
    {
        std::string str(8, '\0');
        str += "<header><version>" + std::to_string(a_iVersion) + "</version><slotsize>" + std::to_string(a_iSlot) + "</slotsize><locksize>" +
               std::to_string(a_iLock) + "</locksize></header>";
        return str;
    }
    // A devicelist document of n USB devices for the fixture tool.
    std::string FixtureDocument(const std::string &a_strPrefix, int a_iCount)
    {
        // Device i gets the serial prefix+i and the file name prefix-i: "k" and 2 give k0 and k1
        // with k-0 and k-1. The prefix also names the temporary file, so two documents in one test
        // need different prefixes.
        std::string str = "<devicelist>";
        for (int i = 0; i < a_iCount; i++)
        {
            str += "<device><group>models</group><devicetype>adf</devicetype><model>vsimusb</model><folder>vsimusb</folder>"
                   "<vtscannerservice>true</vtscannerservice><usb><vid>0x1d6b</vid><pid>0x0a01</pid><serialnumber>" +
                   a_strPrefix + std::to_string(i) + "</serialnumber><devicefilename>" + a_strPrefix + "-" + std::to_string(i) +
                   "</devicefilename></usb></device>";
        }
        const std::string strPath = m_devicefolders.Temp(a_strPrefix + ".xml");
        FILE *pfile = fopen(strPath.c_str(), "wb");
        fputs((str + "</devicelist>").c_str(), pfile);
        fclose(pfile);
        return strPath;
    }
    // The folder options go first and the fixture tool's command follows, so the child works on
    // the same folders, and so on the same pnp.list, as this process.
    std::vector<std::string> FixtureArgs(const std::vector<std::string> &a_vec)
    {
        std::vector<std::string> vec = m_devicefolders.Options();
        vec.insert(vec.end(), a_vec.begin(), a_vec.end());
        return vec;
    }
    // Google Test builds a new fixture object for each test, so the folders, and the pnp.list
    // below them, belong to one test.
    DeviceFolders m_devicefolders;
};
} // namespace

TEST_F(PnpList, ANewFileHoldsTheHeaderOnly)
{
    COsUsbPnpList *p = COsUsbPnpList::Create(nullptr, nullptr, "text");
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(1u, p->GetSlotCount());
    EXPECT_STREQ("text", p->GetText());
    struct stat st;
    ASSERT_EQ(0, stat(Path().c_str(), &st));
    // A new file is shorter than the 4104 bytes, 8 of lock and 4096 of text, by which the slots
    // lie apart, yet it counts as one slot.
    EXPECT_EQ(4097, st.st_size);
    // The mask 07 picks the read, write and execute bits of users outside the owner and the group.
    EXPECT_EQ(0u, st.st_mode & 07) << "group rights at most";
    const std::string str = ReadWholeFile(Path());
    // Offset 8 steps over the lock bytes at the start of slot 0.
    EXPECT_EQ(0, str.compare(8, 80, "<header><version>1</version><slotsize>4096</slotsize><locksize>8</locksize></header>", 80));
    OsMemDelete(p);
}

TEST_F(PnpList, EntriesTakeRunsOfFreeSlotsAndTheFileGrows)
{
    // Slot 0 holds the header, so the first entry lands in slot 1 and the four entries fill 1 to
    // 4.
    COsUsbPnpList *pA = COsUsbPnpList::Create(nullptr, Entry("m", "a", "1").c_str(), nullptr);
    COsUsbPnpList *pB = COsUsbPnpList::Create(nullptr, Entry("m", "b", "2").c_str(), nullptr);
    COsUsbPnpList *pC = COsUsbPnpList::Create(nullptr, Entry("m", "c", "3").c_str(), nullptr);
    COsUsbPnpList *pD = COsUsbPnpList::Create(nullptr, Entry("m", "d", "4").c_str(), nullptr);
    ASSERT_TRUE(pA && pB && pC && pD);
    EXPECT_EQ(1u, pA->GetOwnSlot());
    EXPECT_EQ(2u, pB->GetOwnSlot());
    EXPECT_EQ(3u, pC->GetOwnSlot());
    EXPECT_EQ(4u, pD->GetOwnSlot());
    // B keeps slot 2. That leaves slot 1 free by itself and the pair 3 and 4 free, the gaps the
    // next two entries are measured against.
    OsMemDelete(pA);
    OsMemDelete(pC);
    OsMemDelete(pD);
    // 5,000 characters need two slots: 1 is alone, so 3 and 4 take it.
    const std::string strLong = Entry("m", "e", "5", "adf", 5000 - Entry("m", "e", "5").size());
    ASSERT_EQ(5000u, strLong.size());
    COsUsbPnpList *pE = COsUsbPnpList::Create(nullptr, strLong.c_str(), nullptr);
    ASSERT_NE(nullptr, pE);
    EXPECT_EQ(3u, pE->GetOwnSlot());
    EXPECT_EQ(2u, pE->GetOwnSlotCount());
    COsUsbPnpList *pF = COsUsbPnpList::Create(nullptr, Entry("m", "f", "6").c_str(), nullptr);
    ASSERT_NE(nullptr, pF);
    EXPECT_EQ(1u, pF->GetOwnSlot()) << "slot 1's lock was released again";
    // No two free slots in a row: the file grows by two.
    COsUsbPnpList *pG = COsUsbPnpList::Create(nullptr, strLong.c_str(), nullptr);
    ASSERT_NE(nullptr, pG);
    // F, B and E hold slots 1, 2 and 3 to 4, so the run starts behind them at 5 and covers 5 and
    // 6. With slot 0 that makes seven slots.
    EXPECT_EQ(5u, pG->GetOwnSlot());
    EXPECT_EQ(7u, pG->GetSlotCount());
    // The reader of the published layout sees the same entries.
    std::string strJson;
    // The count of 7 includes the header slot. The entries are listed by their first slot, so 4
    // and 6, the second halves of the long ones, do not appear.
    ASSERT_EQ(0, RunTool("python3 " VELLUM_TEST_DATA "/pnplist_read.py '" + Path() + "' | jq -c '[.version,.slotsize,.locksize,.count,[.entries[].slot]]'",
                         &strJson));
    EXPECT_EQ("[1,4096,8,7,[1,2,3,5]]\n", strJson);
    ASSERT_EQ(0, RunTool("python3 " VELLUM_TEST_DATA "/pnplist_read.py '" + Path() + "' | jq -r '.entries[] | select(.slot==3) | .text'", &strJson));
    // jq ends its raw output with a line feed, which comes on top of the entry's own line end. The
    // text must come back whole although it lies across slots 3 and 4.
    EXPECT_EQ(strLong + "\n", strJson);
    OsMemDelete(pB);
    OsMemDelete(pE);
    OsMemDelete(pF);
    OsMemDelete(pG);
}

TEST_F(PnpList, ChangesAreReportedOnceWithEveryDevice)
{
    COsUsbPnpList *pA = COsUsbPnpList::Create(nullptr, Entry("m", "a", "1").c_str(), nullptr);
    COsUsbPnpList *pReader = COsUsbPnpList::Create(nullptr, nullptr, nullptr);
    ASSERT_TRUE(pA && pReader);
    std::string str = Changes(pReader, true);
    // A was there before the reader was created, and the reader's first round still reports it as
    // added.
    EXPECT_EQ(1u, Occurrences(str, "<pnp>added</pnp>"));
    EXPECT_EQ("", Changes(pReader, true));
    // A second entry of the same device: the first going away removes nothing.
    COsUsbPnpList *pA2 = COsUsbPnpList::Create(nullptr, Entry("m", "a", "1").c_str(), nullptr);
    // Takes in the second entry without judging the text, so the next round compares against a
    // state that holds both.
    Changes(pReader, true);
    OsMemDelete(pA);
    EXPECT_EQ("", Changes(pReader, true));
    OsMemDelete(pA2);
    str = Changes(pReader, true);
    EXPECT_EQ(1u, Occurrences(str, "<pnp>removed</pnp>"));
    // The match at position 0 means that the removal opens the document, with no other device
    // before it.
    EXPECT_EQ(0u, str.find("<pnpchange>\n<device><pnp>removed</pnp>"));
    // Events: an events-only change is reported as such.
    COsUsbPnpList *pB = COsUsbPnpList::Create(nullptr, Entry("m", "b", "2").c_str(), nullptr);
    Changes(pReader, true);
    ASSERT_EQ(OS_STS_SUCCESS, pB->UpdateSlot(pB->GetOwnSlot(), "<events><button>1</button></events>"));
    str = Changes(pReader, true);
    EXPECT_EQ(1u, Occurrences(str, "<pnp>events</pnp>"));
    EXPECT_EQ(0u, Occurrences(str, "<pnp>removed</pnp>"));
    // Slot 0 is the header's, so an update of it is refused.
    EXPECT_EQ(OS_STS_FAILURE, pB->UpdateSlot(0, "<events/>"));
    OsMemDelete(pB);
    OsMemDelete(pReader);
}

TEST_F(PnpList, WithoutEveryDeviceOnlyFlatbedsAreReportedWrapped)
{
    COsUsbPnpList *pReader = COsUsbPnpList::Create(nullptr, nullptr, nullptr);
    COsUsbPnpList *pAdf = COsUsbPnpList::Create(nullptr, Entry("m", "a", "1").c_str(), nullptr);
    COsUsbPnpList *pF1 = COsUsbPnpList::Create(nullptr, Entry("fb", "f1", "2", "flatbedaccessory").c_str(), nullptr);
    COsUsbPnpList *pF2 = COsUsbPnpList::Create(nullptr, Entry("fb", "f2", "3", "flatbedaccessory").c_str(), nullptr);
    ASSERT_TRUE(pReader && pAdf && pF1 && pF2);
    std::string str = Changes(pReader, false);
    // Three devices are present but two are reported: the adf entry stays out when a_blAll is
    // false.
    EXPECT_EQ(2u, Occurrences(str, "<pnp>added</pnp><resource>"));
    OsMemDelete(pF1);
    OsMemDelete(pF2);
    OsMemDelete(pAdf);
    str = Changes(pReader, false);
    EXPECT_EQ(2u, Occurrences(str, "<pnp>removed</pnp><resource>"));
    EXPECT_EQ(2u, Occurrences(str, "</resource></device>"));
    // The count of closing device tags equals that of the wrapped ones, so no device stands
    // outside a wrapper. The adf entry, removed in the same round, would have made it three.
    EXPECT_EQ(2u, Occurrences(str, "</device>"));
    OsMemDelete(pReader);
}

TEST_F(PnpList, FindGetSlotAndResources)
{
    std::string strEntry = Entry("m", "usb-7", "77");
    // The element goes in before the entry's last closing tag, outside the usb block. It makes A's
    // entry name usb-8, the device that B lists, as its resource.
    strEntry.insert(strEntry.rfind("\t</device>"), "<resourcedevicefilename>usb-8</resourcedevicefilename>\r\n");
    COsUsbPnpList *pA = COsUsbPnpList::Create(nullptr, strEntry.c_str(), nullptr);
    COsUsbPnpList *pB = COsUsbPnpList::Create(nullptr, Entry("fb", "usb-8", "88", "flatbedaccessory").c_str(), nullptr);
    ASSERT_TRUE(pA && pB);
    OsUsbFind key;
    // Zeroes the key, so the fields not set below hold zero or empty text.
    memset(&key, 0, sizeof(key));
    key.eosusbwire = OS_USBWIRE_USB;
    key.lVid = 0x1d6b;
    key.lPid = 0x0a01;
    SStrCpy(key.szSerialNumber, sizeof(key.szSerialNumber), "77");
    OsUsbInfo info;
    // Asked through B for A's serial: the search covers the entries of the file and not just the
    // object's own.
    EXPECT_EQ(OS_STS_SUCCESS, pB->Find(&info, &key, false));
    EXPECT_EQ(2, info.lState);
    SStrCpy(key.szSerialNumber, sizeof(key.szSerialNumber), "99");
    EXPECT_EQ(OS_STS_FILE_NOTFOUND, pB->Find(&info, &key, false));
    // Without a key and with the last argument true, the answer is A's own entry.
    EXPECT_EQ(OS_STS_SUCCESS, pA->Find(&info, nullptr, true));
    EXPECT_STREQ("usb-7", info.osusbfind.szDevicefilename);
    // The entry passed in has B's serial but the file name "x". B's slot is still found, so the
    // device file name does not have to match.
    EXPECT_EQ(pB->GetOwnSlot(), pA->GetSlot(Entry("fb", "x", "88").c_str()));
    // The three answers: usb-8 is present but named as a resource in A's entry, usb-7 is present
    // and not named by anyone, and usb-9 is not in the file.
    EXPECT_EQ(OS_STS_BUSY, pA->IsResourceAvailable("usb-8"));
    EXPECT_EQ(OS_STS_SUCCESS, pA->IsResourceAvailable("usb-7"));
    EXPECT_EQ(OS_STS_FILE_NOTFOUND, pA->IsResourceAvailable("usb-9"));
    char ach[64];
    pA->GetSerialNumbers(ach, sizeof(ach));
    EXPECT_STREQ("77", ach);
    // Each serial ends with its own zero, so "77" takes three bytes and the next one starts at ach
    // + 3.
    EXPECT_STREQ("88", ach + 3);
    OsMemDelete(pA);
    OsMemDelete(pB);
}

TEST_F(PnpList, AnEntryOfAKilledProcessIsWipedAndReportedRemoved)
{
    COsUsbPnpList *pReader = COsUsbPnpList::Create(nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, pReader);
    Child child(VELLUM_DEVICEFIXTURE, FixtureArgs({"pnp", FixtureDocument("k", 2)}));
    std::vector<std::string> vecLines;
    ASSERT_TRUE(child.WaitReady(&vecLines));
    EXPECT_EQ((std::vector<std::string>{"slot 1", "slot 2"}), vecLines);
    EXPECT_EQ(2u, Occurrences(Changes(pReader, true), "<pnp>added</pnp>"));
    child.Kill(SIGKILL);
    // Wait answers a death by signal as 128 plus its number, here 128 + 9 = 137. It also makes
    // sure that the process is gone before the reader looks again.
    EXPECT_EQ(128 + SIGKILL, child.Wait());
    // SIGKILL leaves the child no chance to clean up, so the removals reported here and the wiping
    // checked below are the work of the reader.
    const std::string str = Changes(pReader, true);
    EXPECT_EQ(2u, Occurrences(str, "<pnp>removed</pnp>"));
    EXPECT_TRUE(pReader->GetEntry(1).empty());
    // The file itself was wiped.
    const std::string strFile = ReadWholeFile(Path());
    EXPECT_EQ(std::string::npos, strFile.find("<device>"));
    OsMemDelete(pReader);
}

TEST_F(PnpList, AnEntryOfAProcessThatEndsIsRemovedByIt)
{
    Child child(VELLUM_DEVICEFIXTURE, FixtureArgs({"pnp", FixtureDocument("e", 1)}));
    ASSERT_TRUE(child.WaitReady());
    EXPECT_NE(std::string::npos, ReadWholeFile(Path()).find("<device>"));
    // The end of its input is the fixture tool's sign to finish by itself, so it exits with 0 and
    // takes its entry out.
    child.CloseInput();
    EXPECT_EQ(0, child.Wait());
    EXPECT_EQ(std::string::npos, ReadWholeFile(Path()).find("<device>"));
}

TEST_F(PnpList, TwoProcessesAddingAtOnceNeverShareASlot)
{
    // Both children are started before either is waited for, so their additions overlap in time.
    // 24 slots each must give 48 different slot lines.
    Child childA(VELLUM_DEVICEFIXTURE, FixtureArgs({"pnp", FixtureDocument("a", 24)}));
    Child childB(VELLUM_DEVICEFIXTURE, FixtureArgs({"pnp", FixtureDocument("b", 24)}));
    std::vector<std::string> vecA, vecB;
    ASSERT_TRUE(childA.WaitReady(&vecA));
    ASSERT_TRUE(childB.WaitReady(&vecB));
    std::set<std::string> setSlots(vecA.begin(), vecA.end());
    setSlots.insert(vecB.begin(), vecB.end());
    EXPECT_EQ(48u, setSlots.size());
    COsUsbPnpList *pReader = COsUsbPnpList::Create(nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, pReader);
    std::set<std::string> setSerials;
    // Starts at 1, behind the header. The serials a0 to a23 and b0 to b23 all have to be found,
    // which shows that no entry was written over another.
    for (uint32_t j = 1; j < pReader->GetSlotCount(); j++)
    {
        const std::string strEntry = pReader->GetEntry(j);
        char szSerial[64];
        if (!strEntry.empty() && OsUsbTagValue(strEntry.c_str(), strEntry.size(), "serialnumber", szSerial, sizeof(szSerial)))
        {
            setSerials.insert(szSerial);
        }
    }
    EXPECT_EQ(48u, setSerials.size());
    OsMemDelete(pReader);
    // The layout and header of the file, as the published table reads them.
    std::string strJson;
    ASSERT_EQ(0, RunTool("python3 " VELLUM_TEST_DATA "/pnplist_read.py '" + Path() + "' | jq -c '[.version,.slotsize,.locksize,(.entries|length),.count]'",
                         &strJson));
    // 48 entries of one slot each and the header make 49 slots.
    EXPECT_EQ("[1,4096,8,48,49]\n", strJson);
}

TEST_F(PnpList, HostileFilesAreRefusedWithoutACrash)
{
    LogCapture logcapture(1);
    // A header and the message its refusal has to log. 511 is one below the slot size of 512 that
    // is accepted further down, and 7 is one below the usual lock size of 8. The last row opens a
    // header and never closes it.
    struct Row
    {
        std::string strHeader;
        const char *szLog;
    } arow[] = {
        {Header(1, 511, 8), "Bad slotsize"},  {Header(1, 70000, 8), "Bad slotsize"}, {Header(1, 4096, 7), "Bad locksize"},
        {Header(1, 4096, 5000), "Bad locksize"}, {Header(0, 4096, 8), "Bad version"}, {std::string(8, '\0') + "<header>", "Can't find the header"},
    };
    for (const Row &row : arow)
    {
        // Without the clearing, a message left by an earlier row could satisfy this one.
        logcapture.Clear();
        std::string str = row.strHeader;
        // Fills up with zeros to the length of a new file, so that the header alone is the reason
        // for the refusal.
        str.resize(4097, '\0');
        WriteFile(str);
        EXPECT_EQ(nullptr, COsUsbPnpList::Create(nullptr, nullptr, nullptr)) << row.szLog;
        EXPECT_TRUE(logcapture.Contains(row.szLog)) << row.szLog;
    }
    // A slot size of 512 is accepted.
    std::string str = Header(1, 512, 8);
    str.resize(513, '\0');
    WriteFile(str);
    COsUsbPnpList *p = COsUsbPnpList::Create(nullptr, nullptr, nullptr);
    EXPECT_NE(nullptr, p);
    OsMemDelete(p);
    // A file lengthened past 528 slots.
    str = Header(1, 4096, 8);
    // With slots 4104 bytes apart, 528 of them end at 2,166,912. This file has 2,167,313 bytes and
    // so reaches into a 529th.
    str.resize(529 * 4097, '\0');
    WriteFile(str);
    logcapture.Clear();
    EXPECT_EQ(nullptr, COsUsbPnpList::Create(nullptr, nullptr, nullptr));
    EXPECT_TRUE(logcapture.Contains("Too many slots"));
    // Entries without an end, and a slot filled to its last byte.
    str = Header(1, 4096, 8);
    str.resize(4 * 4104, '\0');
    const std::string strOpen = "<device><model>m</model><devicefilename>x";
    // Offset 4104 + 8 is the text of slot 1, behind its lock. The entry there has neither a
    // closing tag nor a whole file name element.
    str.replace(4104 + 8, strOpen.size(), strOpen);
    str.replace(3 * 4104 + 8, 4096, std::string(4096, 'x'));
    // Overwrites eight of the x characters with the eight of the tag, so slot 3 stays filled to
    // 4096 bytes: an entry begins there and neither a closing tag nor a zero byte ends it.
    str.replace(3 * 4104 + 8, 8, "<device>");
    WriteFile(str);
    p = COsUsbPnpList::Create(nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, p);
    // The text does not matter here. Reading the broken slots has to come to an end and answer
    // success, which Changes checks.
    Changes(p, true);
    OsMemDelete(p);
    // An entry longer than eight slots is refused.
    p = COsUsbPnpList::Create(nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, p);
    // The padding of 32,768 characters fills eight slots by itself, so the tags around it push the
    // entry past the limit.
    EXPECT_EQ(OS_STS_BADARG, p->Add(Entry("m", "z", "1", "adf", 8 * 4096).c_str(), nullptr, false));
    OsMemDelete(p);
}
