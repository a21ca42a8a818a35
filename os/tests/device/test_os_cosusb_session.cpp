// A scanning program's whole road on the device object with no device
// present: the simulated model found through the probe, opened, locked, an
// inquiry, a scan whose pages come from image files, a control request and a
// button, each transfer heard through its IO callback, then the close. And
// the parts that road stands on: the callback record, the callback table,
// the simulated transfer's routing, the finds and the device-configuration
// form of the constructor.
#include <gtest/gtest.h>

#include <condition_variable>
#include <dlfcn.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosresource.h"
#include "os_cosusb.h"
#include "os_cosusb_impl.h"
#include "os_cosusb_pnplist.h"
#include "os_cosusb_probe.h"
#include "testdevices.h"
#include "testusbopen.h"
#include "testutil.h"

namespace
{
// The constructor of the static object s_storesetup runs during static initialisation, so
// AddStoreEnvironment is called before main starts and therefore before the first test.
struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("1", "0"); }
} s_storesetup;

// Given to Init as its third argument. The tests that want no simulation pass an empty string
// there instead.
const char *const s_szSimulation = "<simulation>true</simulation><mdl>vsimusb</mdl>";

std::string Library(const char *a_szModel)
{
    return std::string(VELLUM_DEVICES_SYSTEM) + "/" + a_szModel + "/lib/device.so";
}

// The model's devicelist, as its library carries it inside its configuration.
std::string Devicelist(const char *a_szModel)
{
    // The result is a slice of the model's XML from the opening tag through the closing tag. With
    // either tag absent the whole file text is returned, so a wrong input shows up later, in Init
    // or in a find.
    const std::string str = ReadWholeFile(std::string(VELLUM_DEVICES_XML) + "/" + a_szModel + ".xml");
    const size_t sizetStart = str.find("<devicelist>"), sizetEnd = str.find("</devicelist>");
    // The 13 is the length of the closing tag, which find locates by its first character. With the
    // opening tag at 100 and the closing one at 500, the slice is 413 characters long and still
    // ends with the closing tag.
    return sizetStart == std::string::npos || sizetEnd == std::string::npos ? str : str.substr(sizetStart, sizetEnd + 13 - sizetStart);
}

// What the callbacks heard, by kind.
struct Heard
{
    // Guards both vectors. The interrupt reader delivers its events from its own thread while the
    // test thread counts or waits, so no access to the vectors may skip this lock.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> vecIo; // "pipe:count"
    std::vector<std::string> vecButtons;
    // Static, because the callback table takes a plain function pointer; the Heard object comes
    // back through pvContext. A record with the wrong size, another kind or no facade is ignored
    // rather than reported, so such a fault appears in the test as a missing count.
    static EOSSTS Callback(OsUsbCallbackData *a_p)
    {
        Heard *pheard = (Heard *)a_p->pvContext;
        std::lock_guard<std::mutex> lock(pheard->mutex);
        if (a_p->u32Size == 400 && a_p->lKind == OS_USBCALLBACK_IO && a_p->posusb)
        {
            pheard->vecIo.push_back(std::to_string(a_p->lPipe) + ":" + std::to_string(a_p->sizetCount));
            // The button number is the second byte of the event, and the length test keeps that
            // index inside the data. Pressing button 3 therefore adds the string "3".
            if (a_p->lPipe == OS_USBPIPE_INTERRUPT && a_p->pvData && a_p->sizetCount >= 2)
                pheard->vecButtons.push_back(std::to_string(((const uint8_t *)a_p->pvData)[1]));
        }
        pheard->cv.notify_all();
        return OS_STS_SUCCESS;
    }
    // Matches the whole "pipe:count" string, so two transfers on one pipe can be told apart only
    // when their lengths differ.
    size_t Count(const std::string &a_str)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return (size_t)std::count(vecIo.begin(), vecIo.end(), a_str);
    }
    // Waits for a total since the object was made, not for new arrivals: after one button, the
    // next call must ask for two. The predicate is tested before sleeping, so a button that came
    // early is not missed, and running out of time returns false.
    bool WaitButtons(size_t a_sizet)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return vecButtons.size() >= a_sizet; });
    }
};

class SimulatedSession : public ::testing::Test
{
protected:
    SimulatedSession()
        : m_cfgLockFolder(OS_CFGTAG_DEVICEDIRECTORYLEGACY, m_tempdir.File("devices")), m_envImages("VELLUM_DEVICELIB_IMAGES", m_tempdir.File("images").c_str()),
          m_envControl("VELLUM_DEVICELIB_CONTROL", m_tempdir.File("control").c_str())
    {
        // The environment variables already name these folders, but the test body has not yet
        // begun, so they exist before any Init or scan in it looks there.
        std::filesystem::create_directories(m_tempdir.File("images"));
        std::filesystem::create_directories(m_tempdir.File("control"));
    }
    // Binary mode and the string's own length keep zero bytes in the page. The temporary stream is
    // closed at the end of the statement, so the file is complete when the method returns.
    void Page(const std::string &a_strName, const std::string &a_strBytes)
    {
        std::ofstream(m_tempdir.File("images/" + a_strName), std::ios::binary) << a_strBytes;
    }
    void Press(int a_iButton)
    {
        // Written whole under another name, then moved in: the library takes a whole line.
        const std::string strTemp = m_tempdir.File("button.tmp");
        // The stream is a temporary, so the line is flushed and the file closed before the rename
        // below. Keeping it in a named variable would allow an unfinished file to be moved in.
        std::ofstream(strTemp) << a_iButton << "\n";
        // A rename replaces a button file that is still there. A second press made before the
        // first was heard could wipe the first one out, which is why the session test waits
        // between presses.
        std::filesystem::rename(strTemp, m_tempdir.File("control/button"));
    }
    // Must stay the first member: the three below are initialised from its paths, and members are
    // initialised in order of declaration. It is also destroyed last, after the settings that
    // point into it have gone.
    TempDir m_tempdir;
    CfgValue m_cfgLockFolder;
    ScopedEnv m_envImages;
    ScopedEnv m_envControl;
};

std::string LibcPath()
{
    // dladdr maps the address of strlen back to the shared object that contains it, which gives
    // the C library's path without assuming where the system keeps it. The result is empty when
    // the lookup fails.
    Dl_info dlinfo = {};
    return dladdr((void *)&strlen, &dlinfo) && dlinfo.dli_fname ? dlinfo.dli_fname : "";
}

// One read of at most a_sizet bytes. A failed read gives an empty string, so a caller who must
// know the reason passes a_peossts.
std::string Read(COsUsb &a_osusb, EOSUSBIOCTL a_eosusbioctl, size_t a_sizet, EOSSTS *a_peossts = nullptr)
{
    std::string str(a_sizet, '\0');
    size_t sizet = 0;
    const EOSSTS eossts = a_osusb.Ioctl(a_eosusbioctl, nullptr, 0, str.data(), str.size(), &sizet, 0);
    if (a_peossts)
        *a_peossts = eossts;
    // The count is used only on success; after a failure the buffer is dropped whole, so its
    // filler zeros cannot pass for data.
    str.resize(eossts == OS_STS_SUCCESS ? sizet : 0);
    return str;
}
} // namespace

namespace
{
// The first device found, described for an open that takes no device lock.
bool FindToOpenUnlocked(COsUsb &a_osusb, OsUsbOpen &a_osusbopen)
{
    // A null group leaves the search open to every group. When the find fails the caller's open
    // record is left untouched.
    OsUsbFind osusbfind = {};
    if (a_osusb.FindFirst(&osusbfind, nullptr) != OS_STS_SUCCESS)
        return false;
    // Clears the caller's record entirely, so pipes have to be filled in after this call and not
    // before it.
    a_osusbopen = {};
    a_osusbopen.pvHandle = osusbfind.pvHandle;
    a_osusbopen.osusbfind = osusbfind;
    // Without this flag Open takes the device lock, as the session test shows by a count of 1
    // straight after its Open.
    a_osusbopen.bNoDeviceLock = 1;
    return true;
}
} // namespace

// The steps depend on each other: the pages are written before the scan, the callback is set
// before the first transfer, and the final counts hold only if no transfer of the same pipe and
// length is added in between.
TEST_F(SimulatedSession, AWholeSessionRunsWithNoDevicePresent)
{
    LogCapture logcapture(0x8F);
    // The first page is longer than three reads of 32768 bytes: 3 x 32768 is 98304, which leaves
    // 1696 for a fourth. The second page is given its length of 12 because it holds a zero byte,
    // at which the plain constructor would stop after 3 characters.
    const std::string strPage1(100000, 'a'), strPage2("II*\0page two", 12);
    Page("page1.raw", strPage1);
    Page("page2.raw", strPage2);

    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(OS_USBWIRE_USB, Devicelist("vsimusb").c_str(), s_szSimulation, Library("vsimusb").c_str()));
    EXPECT_TRUE(logcapture.Contains("usb>>> Init(1,"));
    Heard heard;
    // Pipe 0 stands for every pipe here, so this one call hears bulk, control and interrupt
    // transfers alike; the callback table test below shows which slots it fills.
    ASSERT_EQ(OS_STS_SUCCESS, osusb.SetCallback(0, OS_USBCALLBACK_IO, Heard::Callback, &heard));

    // The registered model, and the simulated device found in its place.
    OsUsbFind osusbfind = {};
    ASSERT_EQ(OS_STS_SUCCESS, osusb.FindFirstRegistered(&osusbfind));
    EXPECT_STREQ("vsimusb", osusbfind.szModelName);
    EXPECT_EQ(OS_STS_NOTFOUND, osusb.FindNextRegistered(&osusbfind));
    ASSERT_EQ(OS_STS_SUCCESS, osusb.FindFirst(&osusbfind, "models"));
    EXPECT_TRUE(logcapture.Contains("usb>>> COsUsbImpl::FindFirst..."));
    EXPECT_EQ(OS_USBWIRE_USB, osusbfind.eosusbwire);
    EXPECT_STREQ("vsimusb", osusbfind.szModelName);
    EXPECT_STREQ("0000000000000000", osusbfind.szSerialNumber);
    EXPECT_EQ(0x1d6b, osusbfind.lVid);
    EXPECT_EQ(OS_USBCONNECTION_ONLINE, osusbfind.eosusbconnection);
    EXPECT_NE(nullptr, osusbfind.pvHandle);
    // Read from the internal state, because the find record alone does not tell a simulated device
    // from a real one.
    EXPECT_EQ(1, osusb.GetImpl()->State()->bSimulating.load());
    OsUsbFind osusbfindFound = {};
    ASSERT_EQ(OS_STS_SUCCESS, osusb.FindFirstFound(&osusbfindFound));
    EXPECT_STREQ(osusbfind.szSerialNumber, osusbfindFound.szSerialNumber);
    // The device chosen is the object's current one, named by pvHandle.
    EXPECT_EQ(osusbfind.pvHandle, (void *)osusb.GetImpl()->State()->posusbinfo);
    EXPECT_EQ(OS_STS_NOTFOUND, osusb.FindNextFound(&osusbfindFound));
    // One device: FindNext has no further one and leaves the record as it was.
    OsUsbFind osusbfindNext = osusbfind;
    EXPECT_EQ(OS_STS_NOTFOUND, osusb.FindNext(&osusbfindNext, "models"));
    EXPECT_EQ(0, memcmp(&osusbfind, &osusbfindNext, sizeof(osusbfind)));

    // Opened and locked, with nothing opened underneath.
    OsUsbOpen osusbopen = {};
    // The handle from the find selects the device; the flag that skips the device lock stays zero,
    // so this Open takes the lock.
    osusbopen.pvHandle = osusbfind.pvHandle;
    osusbopen.osusbfind = osusbfind;
    osusbopen.bMonitorButtonEvents = 1;
    const EOSUSBPIPE aeosusbpipe[] = {OS_USBPIPE_BULKIN, OS_USBPIPE_BULKOUT, OS_USBPIPE_CONTROL, OS_USBPIPE_INTERRUPT};
    // The entries go in at indexes 0 to 3 in the order of the list above, not at the index of
    // their pipe. Only the interrupt entry carries a flag.
    for (size_t i = 0; i < 4; i++)
    {
        osusbopen.aosusbopenpipe[i].eosusbpipe = aeosusbpipe[i];
        osusbopen.aosusbopenpipe[i].ulFlags = aeosusbpipe[i] == OS_USBPIPE_INTERRUPT ? OS_USBPIPEFLAGS_MONITORBUTTONEVENTS : 0;
    }
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Open(&osusbopen, 0));
    // Whatever its name suggests, the return value is the number of locks held, and reading it
    // does not lower it: it is 1 after Open, 2 after Lock, and still 2 after the soft close with
    // no Lock in between.
    EXPECT_EQ(1, osusb.ResourceUnlock());
    EXPECT_STREQ("USBSCAN/2.0", osusb.ConnectionName(nullptr));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Lock(0));
    EXPECT_EQ(2, osusb.ResourceUnlock());

    // The inquiry.
    const std::string strInquiry = "<inquiry/>";
    size_t sizet = 0;
    // The cast is there because Ioctl has a single non-const data pointer for both directions; for
    // a write it is the source. The returned count is the number of bytes sent.
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, (void *)strInquiry.data(), strInquiry.size(), &sizet, 0));
    EXPECT_EQ(strInquiry.size(), sizet);
    EXPECT_EQ("<inquiry><model>vsimusb</model><status>ready</status></inquiry>", Read(osusb, OS_USBIOCTL_BULKIN, 4096));

    // A scan: the pages as the image files hold them, read in chunks.
    const std::string strScan = "<scan/>";
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, (void *)strScan.data(), strScan.size(), &sizet, 0));
    std::string strGot;
    // The loop counts bytes and not reads, so it does not depend on how the page is split. The
    // assertion on an empty chunk ends the test when a read fails; without it the loop would never
    // finish.
    while (strGot.size() < strPage1.size())
    {
        const std::string str = Read(osusb, OS_USBIOCTL_BULKIN, 32768);
        ASSERT_FALSE(str.empty());
        strGot += str;
    }
    // The last read asks for 32768 bytes when only 1696 of the page are left. Equality here shows
    // that it stopped at the page's end and took nothing from the second page.
    EXPECT_EQ(strPage1, strGot);
    EXPECT_EQ(strPage2, Read(osusb, OS_USBIOCTL_BULKIN, 32768));
    // Nothing more: a short time-out runs out.
    int32_t lTimeout = 50;
    // The time-out goes in as input data, the four bytes of the int32_t, and there is no output
    // buffer. It applies to the bulk read that follows.
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_TIMEOUTBULKIN, &lTimeout, 4, nullptr, 0, nullptr, 0));
    EOSSTS eossts = OS_STS_SUCCESS;
    // The status is asked for because an empty string would look the same for a time-out and for
    // any other failure.
    Read(osusb, OS_USBIOCTL_BULKIN, 16, &eossts);
    EXPECT_EQ(OS_STS_TIMEOUT, eossts);

    // A control request answers its setup.
    const uint8_t au8Setup[8] = {0xC0, 0x05, 0x34, 0x12, 0x78, 0x56, 0x08, 0x00};
    uint8_t au8[8] = {};
    // The answer buffer starts as zeros and is as long as the setup, so the comparison of all
    // eight bytes can only succeed if the request filled it.
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_CONTROL, au8Setup, 8, au8, 8, &sizet, 0));
    EXPECT_EQ(8u, sizet);
    EXPECT_EQ(0, memcmp(au8Setup, au8, 8));

    // Buttons on the armed interrupt reader.
    uint8_t au8Event[8] = {};
    // This only arms the reader and returns; the events arrive through the callback. One request
    // serves both presses, since no second one is made before button 5.
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8Event, sizeof(au8Event), nullptr, 0));
    Press(3);
    ASSERT_TRUE(heard.WaitButtons(1));
    Press(5);
    ASSERT_TRUE(heard.WaitButtons(2));
    {
        // The reader is still armed and may call back at any moment, so the vector is compared
        // under the lock.
        std::lock_guard<std::mutex> lock(heard.mutex);
        EXPECT_EQ((std::vector<std::string>{"3", "5"}), heard.vecButtons);
    }
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_CANCELIOINTERRUPT, nullptr, 0, nullptr, 0, nullptr, 0));

    // Every transfer was heard with its count: the writes, the reads, the request.
    EXPECT_EQ(1u, heard.Count("2:" + std::to_string(strInquiry.size())));
    EXPECT_EQ(1u, heard.Count("2:" + std::to_string(strScan.size())));
    EXPECT_EQ(1u, heard.Count("1:" + std::to_string(strPage2.size())));
    EXPECT_EQ(1u, heard.Count("3:8"));
    EXPECT_EQ(2u, heard.Count("6:8"));
    EXPECT_TRUE(logcapture.Contains("usb>>> InvokeCallback begin (6 1)"));
    EXPECT_TRUE(logcapture.Contains("usb>>> InvokeCallback end   (6 1) returned=0"));

    // Suspended by the soft close of a device on line: still open with its
    // description and its reader, and still locked.
    OsUsbState *pstate = osusb.GetImpl()->State();
    // The non-zero first argument asks for the soft close. The name and number are fixed instead
    // of __FILE__ and __LINE__ so that the log line expected next can be written out in full.
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(1, "session", 1));
    EXPECT_TRUE(logcapture.Contains("usb>>> closing osusb...1 <session@1>"));
    // The two absent lines show that the close stopped before the unlock and before the final
    // clearing, which is why the state checked below is still there to be read.
    EXPECT_FALSE(logcapture.Contains("usb>>> closing osusb (DeviceUnlock)..."));
    EXPECT_FALSE(logcapture.Contains("usb>>> closing osusb: we are completely closed..."));
    EXPECT_EQ(1, pstate->lIsOpen.load());
    EXPECT_EQ(OS_USBCONNECTION_OFFLINE, pstate->posusbinfo->osusbfind.eosusbconnection);
    EXPECT_NE(nullptr, pstate->posusbinterruptthread);
    // The entry was passed to Open at index 3, yet the state keeps it at the index of its pipe.
    // Code that reads the state looks pipes up directly and does not search.
    EXPECT_EQ(OS_USBPIPE_INTERRUPT, pstate->osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].eosusbpipe);
    EXPECT_EQ(2, osusb.ResourceUnlock());

    // Ended by the full close: the reader stops, the lock and the record go.
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Unlock());
    ExpectClosedForGood(osusb, logcapture);
    EXPECT_EQ(0, osusb.ResourceUnlock());
}

// Each simulated transfer is recorded by its operation number, with cancels stored as negatives,
// so one vector shows number, order and direction of the request together.
TEST_F(SimulatedSession, ALockOutTransferReachesTheSimulationAsOperation45)
{
    COsUsb osusb;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(OS_USBWIRE_USB, Devicelist("vsimusb").c_str(), s_szSimulation, Library("vsimusb").c_str()));
    // The test's own simulation in place of the library's, on every pipe.
    static std::vector<int32_t> s_vecOperations;
    s_vecOperations.clear();
    PFNOSUSBSIMULATIONCALLBACK pfn = [](int32_t a_eosusbioctl, uint8_t a_bCancel, const void *, size_t, void *, size_t a_sizetData, size_t *a_psizet,
                                         int32_t, OsUsbCallbackData *, const std::atomic<bool> *) -> EOSSTS {
        // A cancel is kept apart from a transfer by its sign: the lock-in cancel arrives as 48
        // with the flag set and is stored as -48.
        s_vecOperations.push_back(a_bCancel ? -a_eosusbioctl : a_eosusbioctl);
        *a_psizet = a_sizetData;
        return OS_STS_SUCCESS;
    };
    // Set after Init so that it replaces the function taken from the library. The cast only fits
    // SetCallback's parameter; the function has a different signature and must be cast back to its
    // own type before it is called.
    ASSERT_EQ(OS_STS_SUCCESS, osusb.SetCallback(0, OS_USBCALLBACK_SIMULATION, (COsUsb::PFNOSUSBCALLBACK)pfn, nullptr));
    OsUsbOpen osusbopen = {};
    ASSERT_TRUE(FindToOpenUnlocked(osusb, osusbopen));
    const EOSUSBPIPE aeosusbpipe[] = {OS_USBPIPE_BULKOUT, OS_USBPIPE_LOCKIN, OS_USBPIPE_LOCKOUT, OS_USBPIPE_MGROUT};
    for (size_t i = 0; i < 4; i++)
        osusbopen.aosusbopenpipe[i].eosusbpipe = aeosusbpipe[i];
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Open(&osusbopen, 0));
    char ach[4] = "abc";
    size_t sizet = 0;
    for (EOSUSBIOCTL eosusbioctl : {OS_USBIOCTL_LOCKOUT, OS_USBIOCTL_LOCKIN, OS_USBIOCTL_MGROUT, OS_USBIOCTL_BULKOUT})
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(eosusbioctl, nullptr, 0, ach, 3, &sizet, 0)) << eosusbioctl;
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_CANCELIOLOCKIN, nullptr, 0, nullptr, 0, nullptr, 0));
    // The order follows the loop: lock out 45, lock in 44, management out 47, bulk out 2, and then
    // the cancel.
    EXPECT_EQ((std::vector<int32_t>{45, 44, 47, 2, -48}), s_vecOperations);
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
}

TEST_F(SimulatedSession, InitRefusesALibraryThatIsMissingOrDoesNotSimulate)
{
    struct Case
    {
        std::string strLibrary;
        const char *szLine;
    };
    // Both cases give the same status, so the log line is what proves which check refused the
    // library: the load itself or the search for the simulation function.
    const Case acase[] = {
        {m_tempdir.File("missing.so"), "usb>>> osfile provided, but no library loaded..."},
        // A library that loads but has no simulation: the C library.
        {LibcPath(), "usb>>> SimulationCallback not found..."},
    };
    for (const Case &c : acase)
    {
        // Made anew for each case, so a line logged in one case cannot satisfy the check of the
        // next.
        LogCapture logcapture(1);
        COsUsb osusb;
        EXPECT_EQ(OS_STS_FAILURE, osusb.Init(OS_USBWIRE_USB, Devicelist("vsimusb").c_str(), s_szSimulation, c.strLibrary.c_str())) << c.strLibrary;
        EXPECT_TRUE(logcapture.Contains(c.szLine)) << c.strLibrary;
    }
    // Without simulation the library is not needed.
    COsUsb osusb;
    EXPECT_EQ(OS_STS_SUCCESS, osusb.Init(OS_USBWIRE_USB, Devicelist("vsimusb").c_str(), "", m_tempdir.File("missing.so").c_str()));
}

// Pins the record's binary layout, which callbacks rely on; Heard::Callback tests for the same
// 400. The facade pointer at 392 fills the last 8 bytes of the record.
TEST(UsbCallbacks, TheRecordIsFourHundredBytesWithTheFacadeLast)
{
    EXPECT_EQ(400u, sizeof(OsUsbCallbackData));
    EXPECT_EQ(0u, offsetof(OsUsbCallbackData, u32Size));
    EXPECT_EQ(4u, offsetof(OsUsbCallbackData, lPipe));
    EXPECT_EQ(8u, offsetof(OsUsbCallbackData, lKind));
    EXPECT_EQ(16u, offsetof(OsUsbCallbackData, pvContext));
    EXPECT_EQ(24u, offsetof(OsUsbCallbackData, lVid));
    EXPECT_EQ(32u, offsetof(OsUsbCallbackData, szSerialNumber));
    EXPECT_EQ(288u, offsetof(OsUsbCallbackData, lTimeout));
    EXPECT_LT(offsetof(OsUsbCallbackData, lConnection), offsetof(OsUsbCallbackData, posusb));
    EXPECT_EQ(392u, offsetof(OsUsbCallbackData, posusb));
    EXPECT_EQ(64u, sizeof(OsUsbInterrupt));
}

TEST(UsbCallbacks, KindsArePerPipeOrForTheWholeDevice)
{
    struct Case
    {
        int32_t lPipe, lKind;
        EOSSTS eossts;
        std::vector<int32_t> vecSet; // pipe indexes that hold the function
    };
    // For transfer kinds, pipe 0 or 13 fills slots 1 to 12 and a pipe of its own fills just that
    // slot. The connection and device change kinds land in slot 13 whichever pipe was named. Kinds
    // 0 and 9 are refused.
    const Case acase[] = {
        {0, OS_USBCALLBACK_IO, OS_STS_SUCCESS, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {13, OS_USBCALLBACK_SIMULATION, OS_STS_SUCCESS, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {6, OS_USBCALLBACK_IO, OS_STS_SUCCESS, {6}},
        {6, OS_USBCALLBACK_CONNECTIONCHANGED, OS_STS_SUCCESS, {13}},
        {0, OS_USBCALLBACK_DEVICECHANGE, OS_STS_SUCCESS, {13}},
        {0, 0, OS_STS_FAILURE, {}},
        {0, 9, OS_STS_FAILURE, {}},
    };
    PFNOSUSBCALLBACK pfn = [](OsUsbCallbackData *) -> EOSSTS { return OS_STS_SUCCESS; };
    for (const Case &c : acase)
    {
        LogCapture logcapture(1);
        COsUsb osusb;
        EXPECT_EQ(c.eossts, osusb.SetCallback(c.lPipe, c.lKind, pfn, &osusb)) << c.lPipe << " " << c.lKind;
        if (c.eossts != OS_STS_SUCCESS)
        {
            // A refused kind is checked by its log line alone; going on would use that kind as an
            // index into the table below.
            EXPECT_TRUE(logcapture.Contains("usb>>> unrecognized a_eosusbcallback..." + std::to_string(c.lKind)));
            continue;
        }
        std::vector<int32_t> vecSet;
        // The scan includes slot 0, so the expected lists, none of which contains 0, also prove
        // that pipe 0 is a way of addressing and not a place where a function is stored.
        for (int32_t l = 0; l < OS_USBPIPE_SLOTS; l++)
            if (osusb.GetImpl()->State()->apfnCallback[l][c.lKind] == pfn)
                vecSet.push_back(l);
        EXPECT_EQ(c.vecSet, vecSet) << c.lPipe << " " << c.lKind;
    }
}

TEST(UsbCallbacks, AConnectionChangeIsHeardAtTheWholeDeviceWithItsRecord)
{
    COsUsb osusb;
    // Static so that the captureless lambda can reach it. The callback copies the whole record,
    // which lets the test inspect it after the call has returned.
    static OsUsbCallbackData s_osusbcallbackdata;
    memset(&s_osusbcallbackdata, 0, sizeof(s_osusbcallbackdata));
    PFNOSUSBCALLBACK pfn = [](OsUsbCallbackData *a_p) -> EOSSTS {
        s_osusbcallbackdata = *a_p;
        return OS_STS_SUCCESS;
    };
    // The context is a mere marker that is compared and never dereferenced.
    ASSERT_EQ(OS_STS_SUCCESS, osusb.SetCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, pfn, (void *)0x1234));
    // Raised from a pipe's side, heard at the whole device's place.
    int32_t lConnection = OS_USBCONNECTION_OFFLINE;
    // Raised from the interrupt pipe, yet the record says pipe 0. The connection value passed by
    // address arrives in the record's lConnection.
    EXPECT_EQ(OS_STS_SUCCESS, osusb.GetImpl()->InvokeCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_CONNECTIONCHANGED, &lConnection, sizeof(lConnection)));
    EXPECT_EQ(400u, s_osusbcallbackdata.u32Size);
    EXPECT_EQ(0, s_osusbcallbackdata.lPipe);
    EXPECT_EQ(OS_USBCALLBACK_CONNECTIONCHANGED, s_osusbcallbackdata.lKind);
    EXPECT_EQ((void *)0x1234, s_osusbcallbackdata.pvContext);
    EXPECT_EQ(OS_USBCONNECTION_OFFLINE, s_osusbcallbackdata.lConnection);
    EXPECT_EQ(&osusb, s_osusbcallbackdata.posusb);
    // A close of an object that holds no device changes nothing: it is still heard.
    {
        LogCapture logcapture(1);
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
        EXPECT_TRUE(logcapture.Contains("usb>>> closing osusb (ppod->m_posusbinfo is null)..."));
    }
    // A zero size is the sign that nothing was called, since a real call always copies in 400.
    memset(&s_osusbcallbackdata, 0, sizeof(s_osusbcallbackdata));
    EXPECT_EQ(OS_STS_SUCCESS, osusb.GetImpl()->InvokeCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, &lConnection, sizeof(lConnection)));
    EXPECT_EQ(400u, s_osusbcallbackdata.u32Size);
    // After the final close of the open (simulated) device nothing is called.
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(OS_USBWIRE_USB, Devicelist("vsimusb").c_str(), s_szSimulation, nullptr));
    OsUsbOpen osusbopen = {};
    ASSERT_TRUE(FindToOpenUnlocked(osusb, osusbopen));
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Open(&osusbopen, 0));
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    // Cleared after the close and not before it, so a call made by the close itself is not
    // mistaken for one made by the InvokeCallback below.
    memset(&s_osusbcallbackdata, 0, sizeof(s_osusbcallbackdata));
    EXPECT_EQ(OS_STS_OFFLINE, osusb.GetImpl()->InvokeCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, &lConnection, sizeof(lConnection)));
    EXPECT_EQ(0u, s_osusbcallbackdata.u32Size);
}

TEST(UsbFind, FindsNeedInitAndARecord)
{
    LogCapture logcapture(1);
    COsUsb osusb;
    OsUsbFind osusbfind = {};
    // No probe before an Init with a devicelist.
    EXPECT_EQ(OS_STS_FAILURE, osusb.FindFirst(&osusbfind, nullptr));
    EXPECT_TRUE(logcapture.Contains("usbpnp>>> Not initialized..."));
    // The status differs from the one above: walking the registered models before Init finds an
    // empty table, while a search for devices is refused outright.
    EXPECT_EQ(OS_STS_NOTFOUND, osusb.FindFirstRegistered(&osusbfind));
    EXPECT_EQ(OS_STS_FAILURE, osusb.FindFirstRegistered(nullptr));
    EXPECT_TRUE(logcapture.Contains("a_posusbfind is null..."));
    ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(OS_USBWIRE_USB, Devicelist("vsimusb").c_str(), s_szSimulation, nullptr));
    EXPECT_EQ(OS_STS_FAILURE, osusb.FindNext(&osusbfind, nullptr));
    EXPECT_TRUE(logcapture.Contains("usb>>> must call FindFirst first..."));
    EXPECT_EQ(OS_STS_FAILURE, osusb.FindFirst(nullptr, nullptr));
    EXPECT_TRUE(logcapture.Contains("usb>>> a_posusbfind is null..."));
    // The group must match exactly.
    EXPECT_EQ(OS_STS_NOTFOUND, osusb.FindFirst(&osusbfind, "flatbed"));
    // An empty group does not narrow the search, in contrast to a name that fits no device.
    EXPECT_EQ(OS_STS_SUCCESS, osusb.FindFirst(&osusbfind, ""));
    EXPECT_STREQ("models", osusbfind.szGroup);
    // The registered table of the legacy probe: the models' USB entries, off line.
    COsUsb osusbNet;
    ASSERT_EQ(OS_STS_SUCCESS, osusbNet.Init(OS_USBWIRE_USB | OS_USBWIRE_ETHER, Devicelist("vsimnet").c_str(), "", nullptr));
    std::vector<std::string> vecModels;
    // The walk ends on the first status other than success, and the record is reused for each
    // model, so its contents are copied out on each pass.
    for (EOSSTS eossts = osusbNet.FindFirstRegistered(&osusbfind); eossts == OS_STS_SUCCESS; eossts = osusbNet.FindNextRegistered(&osusbfind))
    {
        vecModels.push_back(std::string(osusbfind.szModelName) + " " + OsUsbConnectionName(&osusbfind, 0));
        EXPECT_EQ(OS_USBCONNECTION_OFFLINE, osusbfind.eosusbconnection);
    }
    EXPECT_EQ((std::vector<std::string>{"vsimnet USBSCAN/1.1"}), vecModels);
    // Asking again past the end gives the same answer, so the walk does not wrap round to the
    // first model.
    EXPECT_EQ(OS_STS_NOTFOUND, osusbNet.FindNextRegistered(&osusbfind));
}

TEST(UsbFind, WithoutAnImplementation)
{
    COsUsb osusb;
    // Kept so that it can be put back. The test overwrites the first pointer-sized bytes of the
    // facade, which works only while the implementation pointer is its first data and nothing,
    // such as a virtual table pointer, comes before it.
    COsUsbImpl *posusbimpl = osusb.GetImpl();
    // A facade whose implementation could not be made.
    *(COsUsbImpl **)&osusb = nullptr;
    OsUsbFind osusbfind = {};
    EXPECT_STREQ("???", osusb.ConnectionName(nullptr));
    EXPECT_EQ(OS_STS_FAILURE, osusb.FindFirst(&osusbfind, nullptr));
    EXPECT_EQ(OS_STS_FAILURE, osusb.FindNextFound(&osusbfind));
    EXPECT_STREQ("", osusb.GetPnpChange());
    *(COsUsbImpl **)&osusb = posusbimpl;
    // With the implementation back in place and no change recorded the answer is null, whereas
    // without one it was an empty string. Callers must be ready for both.
    EXPECT_EQ(nullptr, osusb.GetPnpChange());
}

TEST(UsbFind, DeviceListStaticsWriteAndReadTheDocument)
{
    OsUsbFind osusbfind = {};
    osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbfind.bListed = 1;
    SStrCpy(osusbfind.szModelName, sizeof(osusbfind.szModelName), "vsimusb");
    SStrCpy(osusbfind.szGroup, sizeof(osusbfind.szGroup), "models");
    SStrCpy(osusbfind.szDeviceType, sizeof(osusbfind.szDeviceType), "adf");
    osusbfind.lVid = 0x1d6b;
    osusbfind.lPid = 0x0a01;
    char szDocument[8192] = "";
    // Writes the device's entry into the caller's buffer without the enclosing element, which is
    // why the test adds the devicelist tags before parsing it back.
    ASSERT_NE(nullptr, COsUsb::CreateDeviceList(nullptr, false, &osusbfind, szDocument, sizeof(szDocument), nullptr, false, false, nullptr, false, true,
                                                false));
    const std::string strDocument = std::string("<devicelist>") + szDocument + "</devicelist>";
    OsUsbFind *posusbfind = COsUsb::ParseDeviceList(nullptr, strDocument.c_str());
    ASSERT_NE(nullptr, posusbfind) << strDocument;
    EXPECT_STREQ("vsimusb", posusbfind[0].szModelName);
    EXPECT_EQ(0x0a01, posusbfind[0].lPid);
    // The parsed array belongs to the caller and is released with the library's own macro.
    OSMEMFREE(posusbfind);
}

TEST(UsbDeviceConfig, TheDeviceOfTheFriendlyNameBecomesThePnpListEntry)
{
    DeviceFolders devicefolders;
    COsResource osresource;
    ASSERT_EQ(OS_STS_SUCCESS, osresource.Open(Library("vsimusb").c_str(), "DEVICECONFIG", OS_RESOURCETYPE_RCDATA));
    {
        COsUsb osusb(&osresource, "/dev/bus/usb/001/002", "Vellum Sim USB 100", "SN42");
        ASSERT_NE(nullptr, osusb.GetImpl());
        COsUsbPnpList *pospnplist = osusb.GetImpl()->State()->pospnplist;
        ASSERT_NE(nullptr, pospnplist);
        // Read while the object is still alive, since the entry is wanted as the constructor wrote
        // it.
        const std::string strList = ReadWholeFile(devicefolders.Shared() + "/pnp.list");
        // Each fragment is looked for by itself, so the order and spacing of the list may change
        // without failing the test.
        for (const char *sz : {"<model><![CDATA[vsimusb]]></model>", "SN42", "/dev/bus/usb/001/002", "<devicetype>adf</devicetype>"})
            EXPECT_NE(std::string::npos, strList.find(sz)) << sz << "\n" << strList;
    }
    // Another friendly name: no pnp list, and the line that says why.
    LogCapture logcapture(1);
    COsUsb osusb(&osresource, "/dev/bus/usb/001/002", "Nobody's Scanner", "SN42");
    ASSERT_NE(nullptr, osusb.GetImpl());
    // A friendly name that matches nothing does not make the constructor fail as a whole: the
    // implementation exists, and only the list is missing.
    EXPECT_EQ(nullptr, osusb.GetImpl()->State()->pospnplist);
    EXPECT_TRUE(logcapture.Contains("Bad device config (can't find friendly name)...<Nobody's Scanner> <"));
}

TEST(UsbProcess, TheWebApiIdentifierAndTheServiceFlag)
{
    DeviceFolders devicefolders;
    COsUsb osusb;
    const OsUsbState *pstate = osusb.GetImpl()->State();
    // The identifier is the web API's, kept in its file.
    const std::string strPcid = pstate->szPcid;
    EXPECT_EQ(36u, strPcid.size()) << strPcid;
    COsUsb osusbAgain;
    // A second object reports the same identifier while the first still lives, so it is not made
    // afresh for each object.
    EXPECT_EQ(strPcid, osusbAgain.GetImpl()->State()->szPcid);
    // This program is not the scanner service.
    EXPECT_EQ(0, pstate->bIsService);
}

// On the simulated model (no lock pipes, so no resource lock request is ever
// made): a forced drop is silent and keeps the lock when asked, its return
// is quiet; a plain drop gives the lock back and is heard both ways.
TEST_F(SimulatedSession, AForcedDropOfTheSimulatedDeviceIsSilentAndComesBackQuietly)
{
    struct Case
    {
        const char *szName;
        uint8_t blForce, blKeepLock;
        int32_t lLockedAway; // the lock while the device is away
        std::vector<int32_t> vecHeard;
    };
    // The heard values are the connection states in order, so {2, 1} is the plain drop followed by
    // the return. The forced cases differ only in whether the lock survives, and neither calls the
    // callback.
    const Case acase[] = {
        {"forced, keeping the lock", 1, 1, 1, {}},
        {"forced", 1, 0, 0, {}},
        {"plain", 0, 0, 0, {2, 1}},
    };
    for (const Case &c : acase)
    {
        SCOPED_TRACE(c.szName);
        LogCapture logcapture(1);
        COsUsb osusb;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(OS_USBWIRE_USB, Devicelist("vsimusb").c_str(), s_szSimulation, Library("vsimusb").c_str()));
        // Static because the lambda cannot capture, and so shared by all three cases; it is
        // cleared under the lock at the start of each one.
        static std::mutex s_mutex;
        static std::vector<int32_t> s_vecHeard;
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_vecHeard.clear();
        }
        PFNOSUSBCALLBACK pfn = [](OsUsbCallbackData *a_p) -> EOSSTS {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_vecHeard.push_back(a_p->lConnection);
            return OS_STS_SUCCESS;
        };
        ASSERT_EQ(OS_STS_SUCCESS, osusb.SetCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, pfn, nullptr));
        OsUsbFind osusbfind = {};
        ASSERT_EQ(OS_STS_SUCCESS, osusb.FindFirst(&osusbfind, "models"));
        OsUsbOpen osusbopen = {};
        osusbopen.pvHandle = osusbfind.pvHandle;
        osusbopen.osusbfind = osusbfind;
        osusbopen.aosusbopenpipe[0].eosusbpipe = OS_USBPIPE_BULKIN;
        osusbopen.aosusbopenpipe[1].eosusbpipe = OS_USBPIPE_BULKOUT;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Open(&osusbopen, 0));
        COsUsbImpl *pimpl = osusb.GetImpl();
        OsUsbState *pstate = pimpl->State();
        EXPECT_EQ(1, osusb.ResourceUnlock());

        // The last two arguments choose the kind of drop. The call that brings the device back
        // leaves them at their defaults and relies on what the drop stored.
        EXPECT_EQ(OS_STS_SUCCESS, pimpl->OsUsbSetConnection(OS_USBCONNECTION_OFFLINE, 0, 0, 0, c.blForce, c.blKeepLock));
        EXPECT_EQ(OS_USBCONNECTION_OFFLINE, pstate->posusbinfo->osusbfind.eosusbconnection);
        // Even the plain drop leaves the object open, so the same object can go on when the device
        // returns.
        EXPECT_EQ(1, pstate->lIsOpen.load());
        EXPECT_EQ(c.lLockedAway, osusb.ResourceUnlock());
        // A forced drop sets this flag so that the return can be quiet too; the return uses it up,
        // as the zero checked after it shows.
        EXPECT_EQ(c.blForce, pstate->blQuietReconnect.load());
        EXPECT_EQ(!c.blForce, logcapture.Contains("!!! Device has been removed..."));

        EXPECT_EQ(OS_STS_SUCCESS, pimpl->OsUsbSetConnection(OS_USBCONNECTION_ONLINE, 0, 0, 0));
        EXPECT_EQ(OS_USBCONNECTION_ONLINE, pstate->posusbinfo->osusbfind.eosusbconnection);
        EXPECT_EQ(0, pstate->blQuietReconnect.load());
        EXPECT_EQ(!c.blForce, logcapture.Contains("!!! Device has been added..."));
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            EXPECT_EQ(c.vecHeard, s_vecHeard);
        }
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    }
}

TEST_F(SimulatedSession, AnInterruptWaitAnsweredWithAnUnknownStatusEndsTheReader)
{
    // Two different statuses are tried, and both must end the reader in the same way.
    for (const EOSSTS eosstsAnswer : {OS_STS_FAILURE, OS_STS_BUSY})
    {
        SCOPED_TRACE((int)eosstsAnswer);
        LogCapture logcapture(1);
        COsUsb osusb;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Init(OS_USBWIRE_USB, Devicelist("vsimusb").c_str(), s_szSimulation, Library("vsimusb").c_str()));
        // The test's own simulation: every transfer succeeds but the interrupt wait.
        static std::atomic<int32_t> s_lAnswer;
        // Atomic because the test thread writes it here and the simulation reads it on the
        // reader's thread.
        s_lAnswer = eosstsAnswer;
        PFNOSUSBSIMULATIONCALLBACK pfnSimulation = [](int32_t a_eosusbioctl, uint8_t, const void *, size_t, void *, size_t a_sizetData, size_t *a_psizet,
                                                      int32_t, OsUsbCallbackData *, const std::atomic<bool> *) -> EOSSTS {
            *a_psizet = a_eosusbioctl == OS_USBIOCTL_INTERRUPT ? 0 : a_sizetData;
            return a_eosusbioctl == OS_USBIOCTL_INTERRUPT ? (EOSSTS)s_lAnswer.load() : OS_STS_SUCCESS;
        };
        ASSERT_EQ(OS_STS_SUCCESS, osusb.SetCallback(0, OS_USBCALLBACK_SIMULATION, (COsUsb::PFNOSUSBCALLBACK)pfnSimulation, nullptr));
        // Made anew on each pass, so the count of ends starts at zero for each status. Its address
        // is the callback's context.
        struct Ends
        {
            std::mutex mutex;
            std::condition_variable cv;
            int iEnds = 0;
        } ends;
        PFNOSUSBCALLBACK pfnIo = [](OsUsbCallbackData *a_p) -> EOSSTS {
            Ends *pends = (Ends *)a_p->pvContext;
            std::lock_guard<std::mutex> lock(pends->mutex);
            // Records without the end mark are let through uncounted, so the total is the number
            // of times the reader announced its end.
            if (a_p->lEnd)
                pends->iEnds++;
            pends->cv.notify_all();
            return OS_STS_SUCCESS;
        };
        ASSERT_EQ(OS_STS_SUCCESS, osusb.SetCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_IO, pfnIo, &ends));
        OsUsbFind osusbfind = {};
        ASSERT_EQ(OS_STS_SUCCESS, osusb.FindFirst(&osusbfind, "models"));
        OsUsbOpen osusbopen = {};
        osusbopen.pvHandle = osusbfind.pvHandle;
        osusbopen.osusbfind = osusbfind;
        osusbopen.bMonitorButtonEvents = 1;
        osusbopen.aosusbopenpipe[0].eosusbpipe = OS_USBPIPE_INTERRUPT;
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Open(&osusbopen, 0));
        OsUsbState *pstate = osusb.GetImpl()->State();
        // Asking for button events was enough for Open to make the reader; the pipe's own flags
        // were left at zero here.
        ASSERT_NE(nullptr, pstate->posusbinterruptthread);

        // The reader ends on the answer and tells it once; the device stays
        // on line and locked, and an ended reader takes no new request.
        uint8_t au8Event[8] = {};
        // Succeeds although the simulated wait is going to fail, because the request only arms the
        // reader. The bad status comes later, through the callback.
        ASSERT_EQ(OS_STS_SUCCESS, osusb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8Event, sizeof(au8Event), nullptr, 0));
        {
            std::unique_lock<std::mutex> lock(ends.mutex);
            ASSERT_TRUE(ends.cv.wait_for(lock, std::chrono::seconds(30), [&] { return ends.iEnds > 0; }));
        }
        EXPECT_TRUE(logcapture.Contains("usb>>> InterruptThread unknown error..." + std::to_string((int)eosstsAnswer)));
        EXPECT_EQ(OS_USBCONNECTION_ONLINE, pstate->posusbinfo->osusbfind.eosusbconnection);
        EXPECT_EQ(1, osusb.ResourceUnlock());
        EXPECT_EQ(OS_STS_FAILURE, osusb.Ioctl(OS_USBIOCTL_INTERRUPT, nullptr, 0, au8Event, sizeof(au8Event), nullptr, 0));
        EXPECT_FALSE(logcapture.Contains("!!! Device has been removed..."));
        {
            std::lock_guard<std::mutex> lock(ends.mutex);
            // Checked after the refused second request, so it also shows that the refusal did not
            // announce another end.
            EXPECT_EQ(1, ends.iEnds);
        }
        EXPECT_EQ(OS_STS_SUCCESS, osusb.Close(0, __FILE__, __LINE__));
    }
}
