// Remote control between processes: the object names, a requester in a
// child process pausing, resuming and feeding alternate data to an owner
// that reads its pipe in this process, and the answers when another
// requester holds the pipe or the requester dies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "os_cossync.h"
#include "os_cosusb.h"
#include "os_cosusb_impl.h"
#include "testusbopen.h"
#include "testutil.h"
#include "testvsimusb.h"

namespace
{
// The tests play out a pause, resume and alternate-data protocol between a pipe's owner in this
// process and a requester in a child, and check status codes, log lines and the order of the
// owner's steps. The owner is either a polling thread or, on the simulated scanner, a pending
// bulk-in read. The requester is this same program started again with a test filter; it takes its
// descriptors and device identity from the environment and serves one-byte commands. The two sides
// meet only if ids, serial number, pipe, shared folder and the named objects' folders agree, so
// these are handed over explicitly. An owner has to be open before the first request, because a
// pause without one succeeds as well.
const int s_iStore = (AddStoreEnvironment("1", "0"), 0);

// Where the platform keeps the user's named objects.
const char *const s_aszObjectFolders[] = {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"};

// These ids go into object names and requests; the tests that use them open no device, so nothing
// with this identity has to be on a bus.
const int32_t s_lVid = 0x04c5;
const int32_t s_lPid = 0x00bc;

// The simulated USB scanner.
const int32_t s_lUsbVid = 0x1d6b;
const int32_t s_lUsbPid = 0x0a01;
const char s_szUsbSerial[] = "VS0001";

// Bulk-in (with the given flags) and bulk-out on interface 0 of the simulated
// scanner; no device lock, so that two processes may open it.
OsUsbOpen UsbDescription(uint32_t a_ulBulkInFlags, const std::string &a_strSerial = s_szUsbSerial)
{
    OsUsbOpen osusbopen;
    // Zeroed first because only two pipe entries and a few find fields are assigned below; the
    // rest would otherwise hold whatever was on the stack.
    memset(&osusbopen, 0, sizeof(osusbopen));
    osusbopen.aosusbopenpipe[0] = {OS_USBPIPE_BULKIN, 2, a_ulBulkInFlags, ""};
    osusbopen.aosusbopenpipe[1] = {OS_USBPIPE_BULKOUT, 1, 0, ""};
    osusbopen.bNoDeviceLock = 1;
    osusbopen.osusbfind.eosusbwire = OS_USBWIRE_USB;
    osusbopen.osusbfind.lVid = s_lUsbVid;
    osusbopen.osusbfind.lPid = s_lUsbPid;
    SStrCpy(osusbopen.osusbfind.szSerialNumber, sizeof(osusbopen.osusbfind.szSerialNumber), a_strSerial.c_str());
    return osusbopen;
}

// A serial number of this run alone: named objects are the user's, and other
// test programs may run at the same time.
std::string Serial(const char *a_szWhat)
{
    // "pause" in process 4242 gives "pause4242". A child has another process id, so it must be
    // given the finished string and not build its own.
    return std::string(a_szWhat) + std::to_string(getpid());
}

// A device object whose current record is the scanner's.
struct Device
{
    explicit Device(const std::string &a_strSerial)
    {
        EXPECT_EQ(osusb.Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
        // The identity is written straight into the current record, after Init and without a find
        // or an open. The owner calls take no ids as arguments, so this is where the tests give
        // them their device.
        OsUsbFind &f = Impl()->State()->posusbinfo->osusbfind;
        f.lVid = s_lVid;
        f.lPid = s_lPid;
        SStrCpy(f.szSerialNumber, sizeof(f.szSerialNumber), a_strSerial.c_str());
    }
    COsUsbImpl *Impl() { return osusb.GetImpl(); }
    // A request for the interrupt pipe of the device with this serial number.
    EOSSTS Request(const std::string &a_strSerial, EOSUSBREMOTECONTROL a_e, const void *a_pvData = nullptr, size_t a_sizetData = 0, int32_t a_lVid = s_lVid)
    {
        // The size goes before the data pointer here, the reverse of this wrapper's own order.
        // a_lVid is a parameter so that a test can ask with vendor id 0, which is refused.
        return osusb.RemoteControl(a_lVid, s_lPid, a_strSerial.c_str(), OS_USBPIPE_INTERRUPT, a_e, a_sizetData, a_pvData);
    }
    COsUsb osusb;
};

// The owner's side of one pipe as the transfer wait runs it: it watches for a
// request while its "transfer" is pending, lets go of its interface before a
// pause is acknowledged and claims it again after the resume, and takes
// alternate data into a buffer of the given size.
class Owner
{
public:
    Owner(const std::string &a_strSerial, size_t a_sizetBuffer) : m_device(a_strSerial), m_vecBuffer(a_sizetBuffer)
    {
        // Opened before the thread starts and before the constructor returns, so that a request
        // made after construction finds an owner. A requester that came earlier would get success
        // without anybody having let go.
        EXPECT_EQ(m_device.Impl()->RemoteOwnerOpen(OS_USBPIPE_INTERRUPT, OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_ALTERNATE), OS_STS_SUCCESS);
        m_thread = std::thread([this] { Run(); });
    }
    ~Owner()
    {
        // The flag ends the polling loop and is also what the second callback of RemoteOwnerPause
        // reports, so it reaches a pause in progress. The join has to finish before the members
        // that Run uses are destroyed.
        m_blStop = true;
        m_thread.join();
    }
    std::vector<std::string> Steps()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecSteps;
    }
    bool Has(const std::string &a_str)
    {
        const std::vector<std::string> vec = Steps();
        return std::find(vec.begin(), vec.end(), a_str) != vec.end();
    }
    std::vector<uint8_t> Data()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The count is 0 until alternate data arrived, which gives an empty vector. After 100
        // bytes were offered to a 64-byte buffer it is 64, so the range stays inside the buffer.
        return std::vector<uint8_t>(m_vecBuffer.begin(), m_vecBuffer.begin() + (long)m_sizetCount);
    }
    OsUsbAlternate Header()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_osusbalternate;
    }

private:
    void Step(const std::string &a_str)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecSteps.push_back(a_str);
    }
    void Run()
    {
        COsUsbImpl *pimpl = m_device.Impl();
        while (!m_blStop)
        {
            switch (pimpl->RemoteOwnerPending(OS_USBPIPE_INTERRUPT))
            {
            case OS_USBREMOTECONTROL_PAUSE:
            {
                // The call occupies this thread until the pause is over, so no other request is
                // polled for meanwhile. The first callback stands for giving up the interface, the
                // second tells whether to stop waiting, the third stands for claiming again. An
                // undisturbed pause therefore leaves "released", "claimed", "pause 0" in that
                // order.
                const EOSSTS eossts = pimpl->RemoteOwnerPause(
                    OS_USBPIPE_INTERRUPT,
                    [&] {
                        // Still unacknowledged: the requester waits for this.
                        Step(pimpl->RemoteOwnerPending(OS_USBPIPE_INTERRUPT) == OS_USBREMOTECONTROL_PAUSE ? "released" : "released late");
                    },
                    [&] { return m_blStop.load(); }, [&] { Step("claimed"); });
                Step("pause " + std::to_string((int)eossts));
                break;
            }
            case OS_USBREMOTECONTROL_ALTERNATE:
            {
                size_t sizetCount = 0;
                OsUsbAlternate osusbalternate = {};
                // The data are taken into a local buffer so that m_mutex is not held during the
                // call. Buffer, count and header are then published together, and a reader never
                // sees a new count with old bytes.
                std::vector<uint8_t> vec(m_vecBuffer.size());
                const EOSSTS eossts = pimpl->RemoteOwnerAlternate(OS_USBPIPE_INTERRUPT, vec.data(), vec.size(), &sizetCount, &osusbalternate);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_vecBuffer = vec;
                    m_sizetCount = sizetCount;
                    m_osusbalternate = osusbalternate;
                }
                // Recorded after the results are published, so a test that has seen "alternate 0"
                // can read Data() and Header() at once. It must also stay outside the block above:
                // Step locks the same mutex, which is not recursive.
                Step("alternate " + std::to_string((int)eossts));
                break;
            }
            default:
                usleep(1000);
                break;
            }
        }
    }
    Device m_device;
    std::vector<uint8_t> m_vecBuffer;
    size_t m_sizetCount = 0;
    OsUsbAlternate m_osusbalternate = {};
    std::mutex m_mutex;
    std::vector<std::string> m_vecSteps;
    std::atomic<bool> m_blStop{false};
    std::thread m_thread;
};

// A requester in another process (this program again, running the
// RemoteRequester test): it runs the commands it reads from the parent one
// byte at a time ('p' pause, 'r' resume, 'a' 100 bytes of alternate data)
// and answers each with its status byte.
class Requester
{
public:
    Requester(const std::string &a_strSerial, const std::string &a_strShared, int32_t a_lVid = s_lVid, int32_t a_lPid = s_lPid,
              EOSUSBPIPE a_eosusbpipe = OS_USBPIPE_INTERRUPT)
    {
        int aiDown[2], aiUp[2];
        // aiDown carries commands to the child and aiUp carries status bytes back. Plain pipe()
        // leaves the descriptors open across the exec, so the numbers put into the environment are
        // valid in the child.
        EXPECT_EQ(pipe(aiDown), 0);
        EXPECT_EQ(pipe(aiUp), 0);
        // The order must match the sscanf in RemoteRequester.Serve. 0x04c5 and 0x00bc travel as
        // decimal 1221 and 188. The serial number may not contain a comma; the folder comes last,
        // where it is read up to the next white space.
        const std::string strEnv = "VELLUM_REMOTE_REQUESTER=" + std::to_string(aiDown[0]) + "," + std::to_string(aiUp[1]) + "," + std::to_string(a_lVid) + "," +
                                   std::to_string(a_lPid) + "," + std::to_string((int)a_eosusbpipe) + "," + a_strSerial + "," + a_strShared;
        std::vector<char *> vecEnv;
        for (char **pp = environ; *pp; pp++)
        {
            vecEnv.push_back(*pp);
        }
        vecEnv.push_back(const_cast<char *>(strEnv.c_str()));
        // The named objects' folder of this process: the other process's
        // test set-up moves HOME and the XDG folders into a folder of its own.
        std::vector<std::string> vecFolders;
        for (const char *szName : s_aszObjectFolders)
        {
            const char *szValue = getenv(szName);
            // An unset variable is sent as an empty value, which the child turns back into an
            // unset one.
            vecFolders.push_back(std::string("VELLUM_REMOTE_") + szName + "=" + (szValue ? szValue : ""));
        }
        // Pointers are collected only after the vector is complete. Taken while it was still
        // growing, they could dangle when a reallocation moves the strings. The strings have to
        // live until posix_spawn has returned.
        for (std::string &str : vecFolders)
        {
            vecEnv.push_back(const_cast<char *>(str.c_str()));
        }
        vecEnv.push_back(nullptr);
        char szFilter[] = "--gtest_filter=RemoteRequester.Serve";
        char szSelf[] = "/proc/self/exe";
        char *apszArgv[] = {szSelf, szFilter, nullptr};
        EXPECT_EQ(posix_spawn(&m_pid, "/proc/self/exe", nullptr, nullptr, apszArgv, vecEnv.data()), 0);
        // The child's ends are closed here. If this process kept its own copy of aiUp[1], a read
        // of the answer would not see end of file after the child's death, and Do relies on that
        // to notice a requester that is gone.
        close(aiDown[0]);
        close(aiUp[1]);
        m_iDown = aiDown[1];
        m_iUp = aiUp[0];
    }
    ~Requester()
    {
        close(m_iDown);
        close(m_iUp);
        Kill();
    }
    // The status of one command; -1 when the requester is gone.
    int Do(char a_ch)
    {
        uint8_t u8 = 0;
        // The answer is written after the child has carried out the command, so when this returns
        // the request has been made and answered. Statuses pass through one byte, which keeps them
        // in 0 to 255 and apart from -1.
        if (write(m_iDown, &a_ch, 1) != 1 || ReadWithin(m_iUp, &u8, 1) != 1)
        {
            return -1;
        }
        return u8;
    }
    void Kill()
    {
        if (m_pid > 0)
        {
            // SIGKILL gives the child no chance to resume or to release its mutex, which is the
            // situation the tests of a dying requester need. Reaping and then setting m_pid to -1
            // makes a second call, such as the destructor's, do nothing.
            kill(m_pid, SIGKILL);
            ReapWithin(m_pid);
        }
        m_pid = -1;
    }

    // 'o' opens the scanner on the emulated bus (bulk-in and bulk-out on
    // interface 0) and reads one transfer, 'c' closes it again.
    static void Serve(int a_iIn, int a_iOut, int32_t a_lVid, int32_t a_lPid, EOSUSBPIPE a_eosusbpipe, const std::string &a_strSerial)
    {
        // This object lives for the whole loop because it holds the pause between 'p' and 'r';
        // with a new object per command a second 'p' would not be answered as locked. The opened
        // scanner is kept in a separate object, so closing it leaves the pause in place.
        COsUsb osusb;
        osusb.Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr);
        std::unique_ptr<COsUsb> posusbOwn;
        char ch;
        while (read(a_iIn, &ch, 1) == 1)
        {
            // Filled anew for each command, since 'o' reads scanner data into the same buffer. The
            // alternate data are thus the bytes 0 to 99 whatever ran before.
            uint8_t abData[100];
            for (size_t i = 0; i < sizeof(abData); i++)
            {
                abData[i] = (uint8_t)i;
            }
            uint8_t u8 = 0;
            if (ch == 'o')
            {
                posusbOwn = std::make_unique<COsUsb>();
                posusbOwn->Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr);
                OsUsbOpen osusbopen = UsbDescription(0, a_strSerial);
                size_t sizet = 0;
                u8 = (uint8_t)OpenFound(*posusbOwn, osusbopen);
                if (u8 == OS_STS_SUCCESS)
                {
                    u8 = (uint8_t)posusbOwn->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, abData, sizeof(abData), &sizet, 30000);
                }
            }
            else if (ch == 'c')
            {
                // The object is destroyed before the status byte is written, so the parent sends
                // its resume only after this side has closed the scanner. u8 is still 0 here,
                // which the parent takes as success.
                posusbOwn.reset();
            }
            else
            {
                // A byte other than 'o', 'c', 'p' or 'r' counts as alternate data. Size and buffer
                // are passed for pause and resume too.
                const EOSUSBREMOTECONTROL e = ch == 'p' ? OS_USBREMOTECONTROL_PAUSE : ch == 'r' ? OS_USBREMOTECONTROL_RESUME : OS_USBREMOTECONTROL_ALTERNATE;
                u8 = (uint8_t)osusb.RemoteControl(a_lVid, a_lPid, a_strSerial.c_str(), a_eosusbpipe, e, sizeof(abData), abData);
            }
            if (write(a_iOut, &u8, 1) != 1)
            {
                break;
            }
        }
    }

private:
    pid_t m_pid = -1;
    int m_iDown = -1;
    int m_iUp = -1;
};

class Remote : public ::testing::Test
{
protected:
    // A pause is answered by the owner's acknowledgement, not by the time-out.
    Remote() : m_cfgShared(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_tempdir.File("shared")), m_cfgPause(OS_CFGTAG_FORCEPAUSETIMEOUT, "600000") {}
    std::string AlternateFile(const std::string &a_strSerial)
    {
        char szName[512];
        // For serial "alt4242" the file is "shared/vpl_04c5_00bc_alt4242_interrupt_alternate.shm".
        // Tests use the path to see whether a block was left behind, or to put a forged one there.
        OsUsbObjectName(nullptr, szName, sizeof(szName), s_lVid, s_lPid, a_strSerial.c_str(), OS_USBPIPE_INTERRUPT, "alternate.shm");
        return m_tempdir.File("shared/") + szName;
    }
    // Must stay declared before m_cfgShared: members are initialised in declaration order, and
    // m_cfgShared's value is built from this folder.
    TempDir m_tempdir;
    CfgValue m_cfgShared;
    CfgValue m_cfgPause;
};
} // namespace

// The requester's process: run only by the tests above, as another process.
TEST(RemoteRequester, Serve)
{
    // In an ordinary run of the program the variable is missing and the test skips. Without this
    // check it would try to serve descriptors that nobody opened for it.
    const char *szRole = getenv("VELLUM_REMOTE_REQUESTER");
    if (!szRole)
    {
        GTEST_SKIP() << "the requester's side of the other tests, run in its own process";
    }
    int iIn = -1, iOut = -1, iVid = 0, iPid = 0, iPipe = 0;
    char szSerial[128] = "", szShared[1024] = "";
    // The widths are one less than the buffers, leaving room for the terminator. An empty serial
    // number or folder gives fewer than seven fields and fails the test.
    ASSERT_EQ(sscanf(szRole, "%d,%d,%d,%d,%d,%127[^,],%1023s", &iIn, &iOut, &iVid, &iPid, &iPipe, szSerial, szShared), 7);
    // This has to come before Serve makes its first device object, so that the named objects are
    // looked up in the parent's folders and not in those this program's own set-up chose.
    for (const char *szName : s_aszObjectFolders)
    {
        const char *szValue = getenv((std::string("VELLUM_REMOTE_") + szName).c_str());
        if (szValue && *szValue)
        {
            setenv(szName, szValue, 1);
        }
        else
        {
            unsetenv(szName);
        }
    }
    // Settings do not come along with the spawn, so the fixture's two values are set again here.
    // With another shared folder the owner would not find the block of alternate data.
    CfgValue cfgShared(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, szShared);
    CfgValue cfgPause(OS_CFGTAG_FORCEPAUSETIMEOUT, "600000");
    Requester::Serve(iIn, iOut, iVid, iPid, (EOSUSBPIPE)iPipe, szSerial);
}

TEST(RemoteNames, ObjectNames)
{
    struct Case
    {
        int32_t lVid, lPid;
        const char *szSerial;
        int32_t lPipe;
        const char *szSuffix;
        const char *szName;
    };
    const Case acase[] = {
        {0x1234, 0x5678, "ABC123", OS_USBPIPE_INTERRUPT, "mutex", "vpl_1234_5678_ABC123_interrupt_mutex"},
        {0xab, 0x1, "S", OS_USBPIPE_BULKIN, "pause_event", "vpl_00ab_0001_S_bulkin_pause_event"},
        {0x1, 0x2, "x", OS_USBPIPE_BULKOUTINTERRUPT, "alternate.shm", "vpl_0001_0002_x_bulkoutinterrupt_alternate.shm"},
        {0x1, 0x2, "../a b", OS_USBPIPE_LOCKIN, "mutex", "vpl_0001_0002_..%2Fa%20b_lockin_mutex"},
        {0x1, 0x2, "x", 13, "mutex", ""},
        {0x1, 0x2, "x", 0, "mutex", ""},
    };
    // Ids are padded to four hex digits, so 0xab becomes "00ab". A slash or blank in the serial
    // number is escaped, so "../a b" becomes "..%2Fa%20b" and the result remains a single file
    // name. Pipe values 13 and 0 have no name: the "junk" in the buffer must be cleared, and the
    // log line must appear in exactly these cases.
    for (const Case &c : acase)
    {
        LogCapture logcapture(1);
        char szName[512] = "junk";
        OsUsbObjectName(nullptr, szName, sizeof(szName), c.lVid, c.lPid, c.szSerial, c.lPipe, c.szSuffix);
        EXPECT_STREQ(szName, c.szName);
        EXPECT_EQ(logcapture.Contains("usb>>> unrecognized pipe..." + std::to_string(c.lPipe)), c.szName[0] == 0);
    }
    // The full name, "vpl_0001_0002_x_bulkin_mutex", needs 29 bytes with its terminator. It must
    // come back empty and not cut to "vpl_0001_00", which other devices and pipes would share.
    char szSmall[12];
    OsUsbObjectName(nullptr, szSmall, sizeof(szSmall), 1, 2, "x", OS_USBPIPE_BULKIN, "mutex");
    EXPECT_STREQ(szSmall, "") << "a name that does not fit is no name";
}

TEST(RemoteNames, FreeSystemPtesHasNoCount)
{
    LogCapture logcapture(5);
    EXPECT_EQ(OsUsbFreeSystemPtes(), -1);
    EXPECT_TRUE(logcapture.Contains("OsUsbFreeSystemPtes"));
}

TEST_F(Remote, PauseWithoutOwnerSucceedsOnceUntilResumed)
{
    const std::string strSerial = Serial("none");
    Device device(strSerial);
    LogCapture logcapture(0xF);
    // A resume with nothing paused is answered with success, so a caller need not track whether
    // its pause went through.
    EXPECT_EQ(device.Request(strSerial, OS_USBREMOTECONTROL_RESUME), OS_STS_SUCCESS);
    EXPECT_EQ(device.Request(strSerial, OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
    EXPECT_TRUE(logcapture.Contains("rc>>> open event failed, continuing"));
    EXPECT_EQ(device.Impl()->State()->lRemotePaused, 1);
    // Locked means that this same object already holds the pause; a pause held by another
    // requester is answered with busy.
    EXPECT_EQ(device.Request(strSerial, OS_USBREMOTECONTROL_PAUSE), OS_STS_LOCKED);
    EXPECT_EQ(device.Request(strSerial, OS_USBREMOTECONTROL_RESUME), OS_STS_SUCCESS);
    EXPECT_TRUE(logcapture.Contains("rc>>> Remote Resume success..."));
    EXPECT_EQ(device.Impl()->State()->lRemotePaused, 0);
    EXPECT_EQ(device.Request(strSerial, OS_USBREMOTECONTROL_PAUSE, nullptr, 0, 0), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("rc>>> We don't do Self Pause anymore..."));
    EXPECT_EQ(device.Request(strSerial, (EOSUSBREMOTECONTROL)7), OS_STS_FAILURE);
    EXPECT_TRUE(logcapture.Contains("rc>>> Unrecognized a_eosusbremotecontrol...7"));
}

TEST_F(Remote, PausedOwnerLetsGoBeforeItAcknowledgesAndClaimsAfterTheResume)
{
    const std::string strSerial = Serial("pause");
    LogCapture logcapture(0xF);
    Owner owner(strSerial, 64);
    Requester requester(strSerial, m_tempdir.File("shared"));
    EXPECT_EQ(requester.Do('p'), OS_STS_SUCCESS);
    // The answer came with the acknowledgement, after the owner let go.
    EXPECT_EQ(owner.Steps(), (std::vector<std::string>{"released"}));
    EXPECT_EQ(requester.Do('p'), OS_STS_LOCKED) << "two pauses";
    EXPECT_EQ(requester.Do('r'), OS_STS_SUCCESS);
    // The requester's answer only says that the resume was given. The owner's thread still has to
    // claim and record its steps, hence the wait before the list is compared.
    ASSERT_TRUE(WaitFor([&] { return owner.Has("pause 0"); }));
    EXPECT_EQ(owner.Steps(), (std::vector<std::string>{"released", "claimed", "pause 0"}));
    EXPECT_TRUE(logcapture.Contains("rc>>> Pause received...pipe:interrupt"));
    // This line is logged after an ordinary resume too. The number tells the cases apart: 0 here,
    // 13 when the requester was killed.
    EXPECT_TRUE(logcapture.Contains("rc>>> remote died during pause, auto-resuming...0 pipe:interrupt"));
    // The pipe is the owner's again: another pause is acknowledged again.
    EXPECT_EQ(requester.Do('p'), OS_STS_SUCCESS);
    // Three steps from the first round plus the second "released". The resume then adds "claimed"
    // and "pause 0", which makes the six waited for below.
    EXPECT_EQ(owner.Steps().size(), 4u);
    EXPECT_EQ(requester.Do('r'), OS_STS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return owner.Steps().size() == 6; }));
}

TEST_F(Remote, RequesterThatDiesWhilePausedResumesTheOwner)
{
    const std::string strSerial = Serial("dies");
    LogCapture logcapture(0xF);
    Owner owner(strSerial, 64);
    Requester requester(strSerial, m_tempdir.File("shared"));
    EXPECT_EQ(requester.Do('p'), OS_STS_SUCCESS);
    // No resume is sent in this test, so the owner can get its pipe back only by noticing that the
    // requester died.
    requester.Kill();
    ASSERT_TRUE(WaitFor([&] { return owner.Has("pause 0"); }));
    EXPECT_EQ(owner.Steps(), (std::vector<std::string>{"released", "claimed", "pause 0"}));
    EXPECT_TRUE(logcapture.Contains("rc>>> remote died during pause, auto-resuming...13 pipe:interrupt"));
}

TEST_F(Remote, HeldMutexAnswersBusy)
{
    const std::string strSerial = Serial("busy");
    // No owner is needed here: the child's pause succeeds without one and still holds the pipe's
    // mutex against this process.
    Requester requester(strSerial, m_tempdir.File("shared"));
    EXPECT_EQ(requester.Do('p'), OS_STS_SUCCESS);
    Device device(strSerial);
    LogCapture logcapture(0xF);
    EXPECT_EQ(device.Request(strSerial, OS_USBREMOTECONTROL_PAUSE), OS_STS_BUSY);
    EXPECT_TRUE(logcapture.Contains("rc>>> Remote Pause denied (busy)..."));
    // A refused pause must not set the flag. Otherwise this object's next attempt would be taken
    // for a second pause and answered with locked.
    EXPECT_EQ(device.Impl()->State()->lRemotePaused, 0);
    const uint8_t ab[4] = {1, 2, 3, 4};
    EXPECT_EQ(device.Request(strSerial, OS_USBREMOTECONTROL_ALTERNATE, ab, sizeof(ab)),
              OS_STS_BUSY);
    EXPECT_EQ(requester.Do('r'), OS_STS_SUCCESS);
    // The roles are now swapped: after the child's resume the mutex is free, this process takes
    // it, and the child is the one turned away.
    EXPECT_EQ(device.Request(strSerial, OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
    EXPECT_EQ(requester.Do('p'), OS_STS_BUSY);
}

TEST_F(Remote, AlternateDataLargerThanTheReadAreCut)
{
    const std::string strSerial = Serial("alt");
    LogCapture logcapture(0xF);
    Owner owner(strSerial, 64);
    Requester requester(strSerial, m_tempdir.File("shared"));
    EXPECT_EQ(requester.Do('a'), OS_STS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return owner.Has("alternate 0"); }));
    std::vector<uint8_t> vecExpected;
    for (int i = 0; i < 64; i++)
    {
        vecExpected.push_back((uint8_t)i);
    }
    EXPECT_EQ(owner.Data(), vecExpected);
    EXPECT_EQ(owner.Header().lVid, s_lVid);
    // The header keeps the size that was sent, while the data delivered are the first 64 bytes, 0
    // to 63. A reader can tell from the difference that something was cut.
    EXPECT_EQ(owner.Header().sizetData, 100u);
    EXPECT_STREQ(owner.Header().szSerialNumber, strSerial.c_str());
    EXPECT_TRUE(logcapture.Contains("usb>>> we're losing data...sorry...100 64 pipe:interrupt"));
    EXPECT_TRUE(logcapture.Contains("rc>>> Alternate complete...pipe:interrupt"));
    EXPECT_NE(access(AlternateFile(strSerial).c_str(), F_OK), 0) << "the block is gone";
}

TEST_F(Remote, AlternateDataNobodyTakesLeaveNothing)
{
    const std::string strSerial = Serial("nobody");
    Device device(strSerial);
    const uint8_t ab[8] = {};
    EXPECT_EQ(device.Request(strSerial, OS_USBREMOTECONTROL_ALTERNATE, ab, sizeof(ab)),
              OS_STS_SUCCESS);
    // The request succeeds though nobody read it, but its block must be gone, or an owner opened
    // later could find old data under the same name.
    EXPECT_NE(access(AlternateFile(strSerial).c_str(), F_OK), 0);
}

TEST_F(Remote, OwnerTakesOnlyAPrivateBlockWhoseDataFit)
{
    const std::string strSerial = Serial("forged");
    Device device(strSerial);
    ASSERT_EQ(device.Impl()->RemoteOwnerOpen(OS_USBPIPE_INTERRUPT, OS_USBPIPEFLAGS_ALTERNATE), OS_STS_SUCCESS);
    const std::string strFile = AlternateFile(strSerial);
    mkdir(m_tempdir.File("shared").c_str(), 0700);
    struct Case
    {
        uint64_t u64Claimed;
        size_t sizetFile;
        mode_t mode;
        EOSSTS eossts;
    };
    // The first block claims 1000 bytes in a file of 300 and is refused although it is private.
    // The second has a size that fits but is open to other users, and is refused for its mode. The
    // third is private, fits in 289 bytes and yields its 10 bytes.
    for (const Case &c : {Case{1000, 300, 0600, OS_STS_NOTFOUND}, Case{10, 300, 0666, OS_STS_NOTFOUND}, Case{10, 289, 0600, OS_STS_SUCCESS}})
    {
        // The file of the round before has to go, because mode "x" makes fopen fail when the file
        // exists.
        unlink(strFile.c_str());
        std::vector<uint8_t> vec(c.sizetFile, 0x5A);
        OsUsbAlternate h = {};
        h.lVid = s_lVid;
        h.sizetData = c.u64Claimed;
        memcpy(vec.data(), &h, sizeof(h));
        FILE *pfile = fopen(strFile.c_str(), "wbx");
        ASSERT_TRUE(pfile);
        fwrite(vec.data(), 1, vec.size(), pfile);
        fclose(pfile);
        // fopen applies the process's umask, so the mode under test is set explicitly afterwards.
        chmod(strFile.c_str(), c.mode);
        COsSync sync;
        char szName[512];
        OsUsbObjectName(nullptr, szName, sizeof(szName), s_lVid, s_lPid, strSerial.c_str(), OS_USBPIPE_INTERRUPT, "alternate_event");
        // The test plays the requester itself: it opens the owner's event by name and sets it, so
        // that the forged block is looked at as a real request would be.
        ASSERT_EQ(sync.EventOpen((std::string("Global\\") + szName).c_str()), OS_STS_SUCCESS);
        sync.EventSet();
        ASSERT_EQ(device.Impl()->RemoteOwnerPending(OS_USBPIPE_INTERRUPT), OS_USBREMOTECONTROL_ALTERNATE);
        uint8_t ab[64];
        // Starts at 99 to show that a refusal really writes 0 and does not just leave the count
        // alone.
        size_t sizetCount = 99;
        EXPECT_EQ(device.Impl()->RemoteOwnerAlternate(OS_USBPIPE_INTERRUPT, ab, sizeof(ab), &sizetCount, nullptr), c.eossts) << c.u64Claimed << " " << c.mode;
        EXPECT_EQ(sizetCount, c.eossts == OS_STS_SUCCESS ? 10u : 0u);
        EXPECT_FALSE(sync.EventIsSet()) << "taken or refused, the request is answered";
    }
    unlink(strFile.c_str());
}

TEST_F(Remote, PipeFormPausesOnlyPausablePipes)
{
    const std::string strSerial = Serial("pipe");
    Device device(strSerial);
    OsUsbState *pstate = device.Impl()->State();
    LogCapture logcapture(0xF);
    // The call reports success even when it does nothing, so the status proves little;
    // lRemotePaused shows whether a pause was really made.
    EXPECT_EQ(device.Impl()->RemoteControlPipe(pstate->posusbinfo, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
    EXPECT_EQ(pstate->lRemotePaused, 0) << "no pause flag, nothing done";
    // In the object's state the pipe table is indexed by the pipe's kind, unlike the description
    // passed to an open, where the entries are simply listed from 0.
    pstate->osusbopen.aosusbopenpipe[OS_USBPIPE_INTERRUPT].ulFlags = OS_USBPIPEFLAGS_PAUSE;
    pstate->osusbopen.bMonitorButtonEvents = 1;
    EXPECT_EQ(device.Impl()->RemoteControlPipe(pstate->posusbinfo, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
    EXPECT_EQ(pstate->lRemotePaused, 0) << "a button watcher pauses nobody";
    pstate->osusbopen.bMonitorButtonEvents = 0;
    EXPECT_EQ(device.Impl()->RemoteControlPipe(pstate->posusbinfo, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_PAUSE), OS_STS_SUCCESS);
    EXPECT_EQ(pstate->lRemotePaused, 1);
    EXPECT_TRUE(logcapture.Contains("usb>>> RemoteControl..."));
    EXPECT_EQ(device.Impl()->RemoteControlPipe(pstate->posusbinfo, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_RESUME), OS_STS_SUCCESS);
    EXPECT_EQ(pstate->lRemotePaused, 0);
}

// Two processes on the simulated scanner's emulated bus: this one owns the
// bulk-in pipe and reads it; the requester pauses it, takes the interface
// over, and resumes it, or hands the read data of its own.
class RemoteOnUsb : public Remote
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(VsimUsb("replug"), "ok");
        ASSERT_EQ(VsimUsb("reset"), "ok");
        ASSERT_EQ(m_osusb.Init(OS_USBWIRE_USB, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
        OsUsbOpen osusbopen = UsbDescription(OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_ALTERNATE);
        ASSERT_EQ(OpenFound(m_osusb, osusbopen), OS_STS_SUCCESS);
        // One claim is the baseline for the tests below: it falls to 0 while the owner is paused
        // and returns to 1 after the resume.
        ASSERT_EQ(VsimUsbStat("claims"), 1);
    }
    void TearDown() override
    {
        // The thread is still joinable when a test left its read pending or stopped at a failed
        // assertion. The read is cancelled first so that the join can finish, and the device is
        // closed after that, when nothing uses it. Destroying a joinable std::thread would end the
        // program.
        if (m_thread.joinable())
        {
            m_osusb.Ioctl(OS_USBIOCTL_CANCELIOBULKIN, nullptr, 0, nullptr, 0, nullptr, 0);
            m_thread.join();
        }
        m_osusb.Close(0, __FILE__, __LINE__);
    }
    // The owner's read, pending at the scanner when this returns.
    void StartRead(size_t a_sizet)
    {
        // The counter is taken before the thread starts. With 7 submits so far the wait is for 8,
        // so this read is known to be at the scanner and not one issued earlier.
        const long long llSubmits = VsimUsbStat("submits");
        m_str.assign(a_sizet, '\0');
        // The thread writes into m_str, m_sizet and m_eossts, so a test may look at them only
        // after EndRead has joined it.
        m_thread = std::thread([this] { m_eossts = m_osusb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, m_str.data(), m_str.size(), &m_sizet, 0); });
        ASSERT_EQ(VsimUsb("wait submits " + std::to_string(llSubmits + 1)), "ok");
    }
    // The owner has its interface again and its read pending again.
    void Reissued()
    {
        // The claim comes back before the read is issued again, so both are awaited in that order.
        // A page sent after this reaches the owner's new read.
        ASSERT_EQ(VsimUsb("wait claims 1"), "ok");
        ASSERT_TRUE(WaitFor([&] { return VsimUsbStat("pending") == 1; }));
    }
    void EndRead() { m_thread.join(); }
    // The object is built directly in the caller's variable under C++17 rules. A copy must not be
    // made, since the destructor of either one would close the pipes and kill the child.
    Requester NewRequester() { return Requester(s_szUsbSerial, m_tempdir.File("shared"), s_lUsbVid, s_lUsbPid, OS_USBPIPE_BULKIN); }

    // Made before the open: the open starts threads that log.
    LogCapture logcapture{0xF};
    COsUsb m_osusb;
    std::thread m_thread;
    std::string m_str;
    size_t m_sizet = 0;
    EOSSTS m_eossts = OS_STS_FAILURE;
};

TEST_F(RemoteOnUsb, PauseHandsTheInterfaceOverAndTheResumeIssuesTheReadAgain)
{
    StartRead(64);
    Requester requester = NewRequester();
    ASSERT_EQ(requester.Do('p'), OS_STS_SUCCESS);
    // Acknowledged only once the owner had let go: nothing pending, no claim.
    EXPECT_EQ(VsimUsbStat("claims"), 0);
    EXPECT_EQ(VsimUsbStat("pending"), 0);
    EXPECT_EQ(requester.Do('p'), OS_STS_LOCKED) << "two pauses";
    // The requester claims the interface and reads the pipe itself.
    ASSERT_EQ(VsimUsb("page bulkin 5"), "ok");
    // This status covers the open and the read of the 5-byte page, so success shows that the
    // interface was really free for another process.
    EXPECT_EQ(requester.Do('o'), OS_STS_SUCCESS);
    EXPECT_EQ(requester.Do('c'), OS_STS_SUCCESS);
    EXPECT_EQ(requester.Do('r'), OS_STS_SUCCESS);
    Reissued();
    ASSERT_EQ(VsimUsb("page bulkin 10"), "ok");
    EndRead();
    EXPECT_EQ(m_eossts, OS_STS_SUCCESS);
    // 10 and not 5: the owner's read, issued again, got the page sent after the resume, while the
    // first page went to the requester.
    EXPECT_EQ(m_sizet, 10u);
    EXPECT_TRUE(logcapture.Contains("rc>>> Pause received...pipe:bulkin"));
    EXPECT_TRUE(logcapture.Contains("rc>>> remote died during pause, auto-resuming...0 pipe:bulkin"));
}

TEST_F(RemoteOnUsb, RequesterKilledWhilePausedResumesTheOwner)
{
    StartRead(64);
    Requester requester = NewRequester();
    ASSERT_EQ(requester.Do('p'), OS_STS_SUCCESS);
    EXPECT_EQ(VsimUsbStat("claims"), 0);
    requester.Kill();
    Reissued();
    ASSERT_EQ(VsimUsb("page bulkin 10"), "ok");
    EndRead();
    EXPECT_EQ(m_eossts, OS_STS_SUCCESS);
    EXPECT_EQ(m_sizet, 10u);
    EXPECT_TRUE(logcapture.Contains("rc>>> remote died during pause, auto-resuming...13 pipe:bulkin"));
}

TEST_F(RemoteOnUsb, HeldMutexAnswersBusy)
{
    StartRead(64);
    Requester requester = NewRequester();
    // A second child process is used because the first would answer its own repeated pause with
    // locked, not busy.
    Requester requesterOther = NewRequester();
    ASSERT_EQ(requester.Do('p'), OS_STS_SUCCESS);
    EXPECT_EQ(requesterOther.Do('p'), OS_STS_BUSY);
    EXPECT_EQ(requesterOther.Do('a'), OS_STS_BUSY);
    EXPECT_EQ(requester.Do('r'), OS_STS_SUCCESS);
    // The test ends with the owner's read still pending; TearDown cancels it.
    Reissued();
}

TEST_F(RemoteOnUsb, AlternateDataOf100BytesIntoA64ByteRead)
{
    StartRead(64);
    Requester requester = NewRequester();
    EXPECT_EQ(requester.Do('a'), OS_STS_SUCCESS);
    // No page is sent to the scanner in this test, so the read can end only through the alternate
    // data.
    EndRead();
    EXPECT_EQ(m_eossts, OS_STS_SUCCESS);
    ASSERT_EQ(m_sizet, 64u);
    for (size_t i = 0; i < 64; i++)
    {
        EXPECT_EQ((uint8_t)m_str[i], (uint8_t)i);
    }
    EXPECT_TRUE(logcapture.Contains("usb>>> we're losing data...sorry...100 64 pipe:bulkin"));
    // The transfer that was waiting at the scanner has been withdrawn, so it cannot swallow a
    // later page.
    EXPECT_EQ(VsimUsbStat("pending"), 0);
}
