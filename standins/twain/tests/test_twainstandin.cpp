// The manager and the simulated scanner driven without the application,
// triplet by triplet, against the TWAIN state table: what each state accepts,
// the sequence errors of what it does not, the callback on the manager's own
// thread, and transfers that stay inside the application's block.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include "testutil.h"
#include "twaindefs.h"

// The SANE test backend keeps a buffer of its own past sane_exit; the leak
// checker is told it is the backend's, not ours.
extern "C" const char *__lsan_default_suppressions()
{
    // The leak checker's runtime calls this hook itself, by its fixed name. A "leak:" line drops a
    // leak when a frame of its allocation stack matches the text, so leaks elsewhere are still
    // reported.
    return "leak:libsane-test.so\n";
}

namespace
{
// The source points libsane at its own folder when a scan begins, while the
// manager's delivery thread runs: the variable exists before any thread
// starts, as the program reserves it, so that it changes in place.
const bool s_blSaneConfigReserved = setenv("SANE_CONFIG_DIR", "", 0) == 0;

// Gives an empty string when the folder can't be made, which SetUp asserts against. The template
// has to be a writable array, because mkdtemp puts the real name in place of the six X's.
std::string MakeTempFolder()
{
    char sz[] = "/tmp/twainstandinXXXXXX";
    return mkdtemp(sz) ? sz : "";
}

// Opening truncates the file, so writing a configuration again replaces the former one instead of
// adding to it.
void WriteFile(const std::string &a_strPath, const std::string &a_str)
{
    std::ofstream ofs(a_strPath, std::ios::binary);
    ofs << a_str;
}

// Pixel i is (i * 7 + seed) & 0xFF: seed 1 gives 1, 8, 15 and so on, and pixel 37 wraps from 260
// to 4. In a page 100 wide, the next row starts 700 further on, 188 modulo 256, so a row lost or
// sent twice changes the result.
std::string Pgm(int a_iWidth, int a_iHeight, int a_iSeed, std::string *a_pstrPixels)
{
    std::string strPixels;
    for (int i = 0; i < a_iWidth * a_iHeight; i++)
    {
        strPixels.push_back((char)((i * 7 + a_iSeed) & 0xFF));
    }
    if (a_pstrPixels)
    {
        *a_pstrPixels = strPixels;
    }
    return "P5\n" + std::to_string(a_iWidth) + " " + std::to_string(a_iHeight) + "\n255\n" + strPixels;
}

// A file that can't be opened reads as an empty string, the same as an empty one. The hold test
// polls on this until the ".held" file has something in it.
std::string ReadAll(const std::string &a_strPath)
{
    std::ifstream ifs(a_strPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(ifs)), std::istreambuf_iterator<char>());
}

// The pixels of a binary PBM, PGM or PPM (comments allowed in the header).
bool PnmPixels(const std::string &a_str, int *a_piWidth, int *a_piHeight, std::string *a_pstrPixels)
{
    if (a_str.size() < 3 || a_str[0] != 'P' || (a_str[1] != '4' && a_str[1] != '5' && a_str[1] != '6'))
    {
        return false;
    }
    size_t pos = 2;
    int ai[3] = {};
    // A bitmap (P4) has no maximum value in its header, just width and height. Reading a third
    // number there would eat into the pixels.
    const int iValues = a_str[1] == '4' ? 2 : 3;
    for (int i = 0; i < iValues; i++)
    {
        while (pos < a_str.size() && (isspace((unsigned char)a_str[pos]) || a_str[pos] == '#'))
        {
            // A comment is left at its newline, which the next pass skips as white space.
            pos = a_str[pos] == '#' ? a_str.find('\n', pos) : pos + 1;
        }
        // After the last number, pos stands on the one white-space byte that ends the header, and
        // the pixels start right behind it. No further bytes may be skipped there, since a pixel
        // can have the value of a space or a newline.
        while (pos < a_str.size() && isdigit((unsigned char)a_str[pos]))
        {
            ai[i] = ai[i] * 10 + (a_str[pos++] - '0');
        }
    }
    *a_piWidth = ai[0];
    *a_piHeight = ai[1];
    *a_pstrPixels = a_str.substr(pos + 1);
    return true;
}

// The callback's notices, waited for by condition.
struct Notices
{
    // Guards the fields below, which the manager's delivery thread writes while the test's thread
    // reads them.
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<TW_UINT16> vu16;
    // The thread of the latest notice; earlier ones are overwritten.
    std::thread::id threadid;

    // The count is the total since the list was last cleared, not the number of new notices. A
    // notice that came before the call is therefore not missed, but an old one left in the list
    // would end the wait at once. False after 30 seconds.
    bool WaitFor(size_t a_sizetCount)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(30), [&] { return vu16.size() >= a_sizetCount; });
    }
};
// One instance for the whole program, because its address is handed over when the callback is
// registered and must stay valid beyond a single fixture. SetUp empties it between tests.
Notices s_notices;

// A callback that holds the manager's delivery thread until it is let go,
// then asks the manager for its status as any caller may.
struct HeldDelivery
{
    // Guards blEntered and blGo, the two steps of the handshake: the callback sets the first, the
    // test sets the second.
    std::mutex mutex;
    std::condition_variable cond;
    bool blEntered = false;
    bool blGo = false;
    DSMENTRYPROC pfn = nullptr;
    TW_IDENTITY *ptwidentityApp = nullptr;
    // Starts as a failure, so that a status request that was not made can't pass for a success. It
    // is written outside the mutex; the test reads it after the close has returned.
    TW_UINT16 u16Status = TWRC_FAILURE;
};

TW_UINT16 HoldingCallback(TW_IDENTITY *, TW_IDENTITY *, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF a_pvRef)
{
    HeldDelivery *pheld = (HeldDelivery *)a_pvRef;
    {
        std::unique_lock<std::mutex> lock(pheld->mutex);
        // Just the first notice is held. A later one returns here, without waiting and without a
        // status request.
        if (pheld->blEntered)
        {
            return TWRC_SUCCESS;
        }
        pheld->blEntered = true;
        pheld->cond.notify_all();
        // Waiting releases the mutex, which lets the test see blEntered and set blGo while this
        // thread stands still.
        pheld->cond.wait(lock, [&] { return pheld->blGo; });
    }
    // The callback's own mutex is released before the manager is called, so the two locks are not
    // held together.
    TW_STATUS twstatus{};
    pheld->u16Status = pheld->pfn(pheld->ptwidentityApp, nullptr, DG_CONTROL, DAT_STATUS, MSG_GET, &twstatus);
    return TWRC_SUCCESS;
}

TW_UINT16 Callback(TW_IDENTITY *, TW_IDENTITY *, TW_UINT32, TW_UINT16, TW_UINT16 a_u16Msg, TW_MEMREF a_pvRef)
{
    // The reference is the value given at registration, here the address of s_notices. The message
    // is stored before the waiter is woken, all under the one lock.
    Notices *pnotices = (Notices *)a_pvRef;
    std::lock_guard<std::mutex> lock(pnotices->mutex);
    pnotices->vu16.push_back(a_u16Msg);
    pnotices->threadid = std::this_thread::get_id();
    pnotices->cond.notify_all();
    return TWRC_SUCCESS;
}

// Gives a test its own folder with a copy of the simulated source, a feeder of two pages and a
// log, and loads the manager in state 2. A test then calls OpenToState4, EnableToState6, and
// TransferOne followed by MSG_ENDXFER for a page. Conf has to be called before OpenToState4 for
// its settings to be in place when the source opens.
class TwainStandin : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_strFolder = MakeTempFolder();
        ASSERT_FALSE(m_strFolder.empty());
        m_strDs = m_strFolder + "/ds";
        m_strFeeder = m_strFolder + "/feeder";
        // The source is copied rather than used in place because its configuration is written
        // beside it, and each test writes its own.
        ASSERT_EQ(0, RunShell("mkdir -p " + m_strDs + " " + m_strFeeder + " && cp " VELLUM_FILES "/twain/VexorSim.ds " + m_strDs + "/"));
        WriteFile(m_strFeeder + "/p1.pgm", Pgm(100, 40, 1, &m_strPixels1));
        WriteFile(m_strFeeder + "/p2.pgm", Pgm(100, 40, 2, nullptr));
        Conf("");
        // The variables are set before the library is loaded and the manager opened, and anew for
        // each test, since the folder they name is a new one.
        setenv("TWAINDSM_DSDIR", m_strDs.c_str(), 1);
        setenv("TWAINDSM_LOG", (m_strFolder + "/twaindsm.txt").c_str(), 1);
        setenv("TWAINDSM_LOGMODE", "w+", 1);
        // RTLD_NOW resolves the functions at once, so a missing one fails here with dlerror's text
        // and not in the middle of a test.
        m_pvDsm = dlopen(VELLUM_FILES "/TWAINDSM.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, m_pvDsm) << dlerror();
        m_pfn = (DSMENTRYPROC)dlsym(m_pvDsm, "DSM_Entry");
        ASSERT_NE(nullptr, m_pfn);
        // Also sets the Id back to 0, so OpenToState4's check for a nonzero Id proves that the
        // manager gave one this time.
        memset(&m_twidentityApp, 0, sizeof(m_twidentityApp));
        m_twidentityApp.Version.MajorNum = 2;
        m_twidentityApp.ProtocolMajor = 2;
        m_twidentityApp.ProtocolMinor = 5;
        // DF_APP2 is how an application declares itself a TWAIN 2 one, the version that callbacks
        // belong to.
        m_twidentityApp.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
        strcpy(m_twidentityApp.ProductName, "standin test");
        {
            std::lock_guard<std::mutex> lock(s_notices.mutex);
            s_notices.vu16.clear();
        }
    }
    void TearDown() override
    {
        // Null when SetUp stopped before it found the entry point; there is nothing to close then.
        if (m_pfn)
        {
            // Whatever a test left: walk down so the next one starts in state 2.
            TW_PENDINGXFERS twpendingxfers{};
            // The order is that of the state table: out of 7, from 6 to 5, 5 to 4, 4 to 3 and 3 to
            // 2. Results are ignored, because after a test that closed properly these calls are
            // sequence errors. The walk matters since the library stays loaded from one test to
            // the next, and its state with it.
            Control(DAT_PENDINGXFERS, MSG_ENDXFER, &twpendingxfers, true);
            Control(DAT_PENDINGXFERS, MSG_RESET, &twpendingxfers, true);
            TW_USERINTERFACE twuserinterface{};
            Control(DAT_USERINTERFACE, MSG_DISABLEDS, &twuserinterface, true);
            m_pfn(&m_twidentityApp, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &m_twidentitySource);
            m_pfn(&m_twidentityApp, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, nullptr);
        }
        unsetenv("TWAINDSM_DSDIR");
        unsetenv("TWAINDSM_LOG");
        unsetenv("TWAINDSM_LOGMODE");
        // An empty name means that no folder was made, so there is nothing to remove.
        if (!m_strFolder.empty())
        {
            RunShell("rm -rf " + m_strFolder);
        }
    }

    // Writes the whole configuration anew: Conf("duplex=1\n") gives the feeder line followed by
    // duplex=1. With a_blFeeder false the feeder line is left out, and the pages come from the
    // SANE backend instead.
    void Conf(const std::string &a_strMore, bool a_blFeeder = true)
    {
        WriteFile(m_strDs + "/VexorSim.conf", (a_blFeeder ? "feeder=" + m_strFeeder + "\n" : std::string()) + a_strMore);
    }

    // With a_blToSource false the destination is null, which addresses the manager itself;
    // otherwise the triplet goes through the manager to the source.
    TW_UINT16 Control(TW_UINT16 a_u16Dat, TW_UINT16 a_u16Msg, TW_MEMREF a_pv, bool a_blToSource = true)
    {
        return m_pfn(&m_twidentityApp, a_blToSource ? &m_twidentitySource : nullptr, DG_CONTROL, a_u16Dat, a_u16Msg, a_pv);
    }
    TW_UINT16 Image(TW_UINT16 a_u16Dat, TW_UINT16 a_u16Msg, TW_MEMREF a_pv)
    {
        return m_pfn(&m_twidentityApp, &m_twidentitySource, DG_IMAGE, a_u16Dat, a_u16Msg, a_pv);
    }
    // Ask the same party that refused: the manager and the source each answer for their own
    // failures, so a wrong a_blToSource reads another condition.
    TW_UINT16 Condition(bool a_blToSource = true)
    {
        TW_STATUS twstatus{};
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so
        // can't be used in a function that returns one.
        EXPECT_EQ(TWRC_SUCCESS, Control(DAT_STATUS, MSG_GET, &twstatus, a_blToSource));
        return twstatus.ConditionCode;
    }
    // The container lives on this function's stack and is handed over as a plain pointer, so it is
    // valid for the length of the call and no longer.
    TW_UINT16 SetOne(TW_UINT16 a_u16Cap, TW_UINT16 a_u16Type, TW_UINT32 a_u32Value)
    {
        TW_ONEVALUE twonevalue{a_u16Type, a_u32Value};
        TW_CAPABILITY twcapability{a_u16Cap, TWON_ONEVALUE, &twonevalue};
        return Control(DAT_CAPABILITY, MSG_SET, &twcapability);
    }

    // States 3 and 4.
    void OpenToState4()
    {
        // A failed ASSERT in this helper ends the helper, not the test that called it.
        ASSERT_EQ(TWRC_SUCCESS, m_pfn(&m_twidentityApp, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, nullptr));
        ASSERT_NE(0u, (uint32_t)m_twidentityApp.Id);
        memset(&m_twidentitySource, 0, sizeof(m_twidentitySource));
        ASSERT_EQ(TWRC_SUCCESS, Control(DAT_IDENTITY, MSG_GETFIRST, &m_twidentitySource, false));
        EXPECT_GE((int)m_twidentitySource.Version.MajorNum, 10);
        EXPECT_EQ(0, strncmp(m_twidentitySource.ProductName, "Vexor", 5));
        TW_IDENTITY twidentity{};
        // The folder holds one source, so the list ends right after the first.
        EXPECT_EQ(TWRC_ENDOFLIST, Control(DAT_IDENTITY, MSG_GETNEXT, &twidentity, false));
        // Opening goes to the manager, with the source's identity as the data. The Id it fills in
        // is what later calls name the source by.
        ASSERT_EQ(TWRC_SUCCESS, Control(DAT_IDENTITY, MSG_OPENDS, &m_twidentitySource, false));
        ASSERT_NE(0u, (uint32_t)m_twidentitySource.Id);
        // From here the source's notices reach s_notices, which EnableToState6 waits on. Without
        // this registration that wait would run into its timeout.
        TW_CALLBACK2 twcallback{(TW_MEMREF)&Callback, (uintptr_t)&s_notices, 0};
        ASSERT_EQ(TWRC_SUCCESS, Control(DAT_CALLBACK2, MSG_REGISTER_CALLBACK, &twcallback));
    }

    // States 5 and 6: enabled, and the transfer announced through the callback.
    void EnableToState6(TW_UINT16 a_u16Mech)
    {
        // Capabilities are set in state 4, before enabling: in state 6 the same MSG_SET is a
        // sequence error.
        ASSERT_EQ(TWRC_SUCCESS, SetOne(CAP_AUTOSCAN, TWTY_BOOL, 1));
        ASSERT_EQ(TWRC_SUCCESS, SetOne(ICAP_XFERMECH, TWTY_UINT16, a_u16Mech));
        TW_USERINTERFACE twuserinterface{0, 0, nullptr};
        ASSERT_EQ(TWRC_SUCCESS, Control(DAT_USERINTERFACE, MSG_ENABLEDS, &twuserinterface));
        // The announcement comes from another thread, so enabling alone doesn't mean that a
        // transfer may begin. The list must be empty beforehand, or an earlier notice would
        // satisfy the wait.
        ASSERT_TRUE(s_notices.WaitFor(1));
        std::lock_guard<std::mutex> lock(s_notices.mutex);
        EXPECT_EQ(MSG_XFERREADY, s_notices.vu16[0]);
        EXPECT_NE(std::this_thread::get_id(), s_notices.threadid);
    }

    // One image by memory transfer, through a block with guard bytes behind it.
    std::string TransferOne(TW_UINT16 a_u16Dat, uint32_t a_u32Length, TW_UINT16 *a_pu16Last)
    {
        // The last 64 bytes are the guard, outside the length the source is told. 0xA5 is a mark
        // that an overrun would very likely change.
        std::vector<uint8_t> vu8(a_u32Length + 64, 0xA5);
        std::string str;
        TW_IMAGEMEMXFER twimagememxfer{};
        TW_UINT16 u16 = TWRC_SUCCESS;
        // The limit ends the loop if the source goes on answering success without ever finishing.
        // The last code is then still TWRC_SUCCESS, which the callers' checks for TWRC_XFERDONE
        // catch.
        for (int i = 0; i < 100000 && u16 == TWRC_SUCCESS; i++)
        {
            // Cleared on every pass, so that a BytesWritten left from the block before can't be
            // counted again.
            memset(&twimagememxfer, 0, sizeof(twimagememxfer));
            twimagememxfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
            twimagememxfer.Memory.Length = a_u32Length;
            twimagememxfer.Memory.TheMem = vu8.data();
            u16 = Image(a_u16Dat, MSG_GET, &twimagememxfer);
            // TWRC_XFERDONE comes with the last block, not after it, so its bytes belong to the
            // page too. For 4,000 bytes in blocks of 1,000, that is three successes and one done.
            if (u16 == TWRC_SUCCESS || u16 == TWRC_XFERDONE)
            {
                EXPECT_LE((uint32_t)twimagememxfer.BytesWritten, a_u32Length);
                str.append((const char *)vu8.data(), twimagememxfer.BytesWritten);
            }
            // Checked after a refused call as well, which must not have written either.
            for (size_t sizet = a_u32Length; sizet < vu8.size(); sizet++)
            {
                EXPECT_EQ(0xA5, vu8[sizet]) << "written past the block";
            }
        }
        *a_pu16Last = u16;
        return str;
    }

    std::string m_strFolder;
    std::string m_strDs;
    std::string m_strFeeder;
    std::string m_strPixels1;
    void *m_pvDsm = nullptr;
    DSMENTRYPROC m_pfn = nullptr;
    TW_IDENTITY m_twidentityApp{};
    TW_IDENTITY m_twidentitySource{};
};

// SetUp loads the manager but doesn't open it, so the test begins in state 2. The manager still
// answers a status request there, and that is how the reason is read.
TEST_F(TwainStandin, ManagerAnswersSequenceErrorsBeforeItIsOpen)
{
    TW_IDENTITY twidentity{};
    EXPECT_EQ(TWRC_FAILURE, Control(DAT_IDENTITY, MSG_GETFIRST, &twidentity, false));
    EXPECT_EQ(TWCC_SEQERROR, Condition(false));
    EXPECT_EQ(TWRC_FAILURE, m_pfn(&m_twidentityApp, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, nullptr));
    EXPECT_EQ(TWCC_SEQERROR, Condition(false));
}

TEST_F(TwainStandin, WalkUpToSevenAndDownGivesTheFeedersPixels)
{
    OpenToState4();
    EnableToState6(TWSX_MEMORY);
    TW_IMAGEINFO twimageinfo{};
    ASSERT_EQ(TWRC_SUCCESS, Image(DAT_IMAGEINFO, MSG_GET, &twimageinfo));
    EXPECT_EQ(100, (int)twimageinfo.ImageWidth);
    EXPECT_EQ(40, (int)twimageinfo.ImageLength);
    EXPECT_EQ(8, (int)twimageinfo.BitsPerPixel);
    TW_SETUPMEMXFER twsetupmemxfer{};
    ASSERT_EQ(TWRC_SUCCESS, Control(DAT_SETUPMEMXFER, MSG_GET, &twsetupmemxfer));
    TW_UINT16 u16Last = 0;
    // 1,000 bytes hold 10 rows: four blocks.
    EXPECT_EQ(m_strPixels1, TransferOne(DAT_IMAGEMEMXFER, 1000, &u16Last));
    EXPECT_EQ(TWRC_XFERDONE, u16Last);
    TW_PENDINGXFERS twpendingxfers{};
    ASSERT_EQ(TWRC_SUCCESS, Control(DAT_PENDINGXFERS, MSG_ENDXFER, &twpendingxfers));
    // The count is of the images still to come: one of the feeder's two pages is done. It being
    // above zero keeps the session in state 6, ready for the next page.
    EXPECT_EQ(1, (int)twpendingxfers.Count);
    // A block the size of the whole page, 100 * 40 bytes, takes it in one call.
    TransferOne(DAT_IMAGEMEMXFER, 4000, &u16Last);
    EXPECT_EQ(TWRC_XFERDONE, u16Last);
    ASSERT_EQ(TWRC_SUCCESS, Control(DAT_PENDINGXFERS, MSG_ENDXFER, &twpendingxfers));
    // With nothing pending the source is back in state 5, so it can be disabled without MSG_RESET.
    EXPECT_EQ(0, (int)twpendingxfers.Count);
    TW_USERINTERFACE twuserinterface{};
    ASSERT_EQ(TWRC_SUCCESS, Control(DAT_USERINTERFACE, MSG_DISABLEDS, &twuserinterface));
    ASSERT_EQ(TWRC_SUCCESS, m_pfn(&m_twidentityApp, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &m_twidentitySource));
    ASSERT_EQ(TWRC_SUCCESS, m_pfn(&m_twidentityApp, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, nullptr));
    std::ifstream ifs(m_strFolder + "/twaindsm.txt");
    std::string strLog((std::istreambuf_iterator<char>(ifs)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, strLog.find("DSM: opened Vexor"));
}

TEST_F(TwainStandin, EachStateRefusesWhatItDoesNotAccept)
{
    OpenToState4();
    TW_USERINTERFACE twuserinterface{};
    TW_IMAGEINFO twimageinfo{};
    TW_PENDINGXFERS twpendingxfers{};
    // The calls are wrapped in functions so that they run in the loop, in the state reached by
    // then, and not while the table is built.
    struct Case
    {
        const char *szWhat;
        std::function<TW_UINT16()> fn;
    };
    // State 4.
    const Case acase4[] = {
        {"MSG_DISABLEDS", [&] { return Control(DAT_USERINTERFACE, MSG_DISABLEDS, &twuserinterface); }},
        {"DAT_IMAGEINFO", [&] { return Image(DAT_IMAGEINFO, MSG_GET, &twimageinfo); }},
        {"MSG_ENDXFER", [&] { return Control(DAT_PENDINGXFERS, MSG_ENDXFER, &twpendingxfers); }},
        {"MSG_RESET", [&] { return Control(DAT_PENDINGXFERS, MSG_RESET, &twpendingxfers); }},
        {"MSG_CLOSEDSM", [&] { return m_pfn(&m_twidentityApp, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, nullptr); }},
    };
    // The cases share one session, so a refusal must also leave the state as it was;
    // EnableToState6 afterwards depends on still being in state 4.
    for (const Case &c : acase4)
    {
        EXPECT_EQ(TWRC_FAILURE, c.fn()) << c.szWhat;
        // Closing the manager is refused by the manager, so its condition is asked there; the
        // other refusals are the source's.
        EXPECT_EQ(TWCC_SEQERROR, Condition(std::string(c.szWhat) != "MSG_CLOSEDSM")) << c.szWhat;
    }
    EnableToState6(TWSX_MEMORY);
    // State 6.
    const Case acase6[] = {
        {"MSG_SET", [&] { return SetOne(CAP_AUTOSCAN, TWTY_BOOL, 0); }},
        {"MSG_ENABLEDS", [&] { return Control(DAT_USERINTERFACE, MSG_ENABLEDS, &twuserinterface); }},
        {"MSG_DISABLEDS", [&] { return Control(DAT_USERINTERFACE, MSG_DISABLEDS, &twuserinterface); }},
        {"MSG_CLOSEDS", [&] { return m_pfn(&m_twidentityApp, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &m_twidentitySource); }},
        {"DAT_IMAGEMEMFILEXFER", [&] {
             // The state would allow a transfer, but the mechanism set is TWSX_MEMORY, not
             // TWSX_MEMFILE. The 16 bytes are also less than a row, yet a sequence error is
             // expected and not a bad value: the mechanism is judged before the block.
             TW_IMAGEMEMXFER tw{};
             uint8_t au8[16];
             tw.Memory.TheMem = au8;
             tw.Memory.Length = sizeof(au8);
             return Image(DAT_IMAGEMEMFILEXFER, MSG_GET, &tw);
         }},
    };
    for (const Case &c : acase6)
    {
        EXPECT_EQ(TWRC_FAILURE, c.fn()) << c.szWhat;
        // Opening and closing a source are the manager's triplets.
        EXPECT_EQ(TWCC_SEQERROR, Condition(std::string(c.szWhat) != "MSG_CLOSEDS")) << c.szWhat;
    }
    // MSG_RESET leaves state 6 for 5, where transfers are refused.
    ASSERT_EQ(TWRC_SUCCESS, Control(DAT_PENDINGXFERS, MSG_RESET, &twpendingxfers));
    EXPECT_EQ(TWRC_FAILURE, Image(DAT_IMAGEINFO, MSG_GET, &twimageinfo));
    EXPECT_EQ(TWCC_SEQERROR, Condition());
}

TEST_F(TwainStandin, ABlockSmallerThanARowIsRefusedAndNothingIsWritten)
{
    OpenToState4();
    EnableToState6(TWSX_MEMFILE);
    TW_UINT16 u16Last = 0;
    // A row of the page is 100 bytes, so 99 is the largest length that must fail. TransferOne
    // checks the guard and stops at the first refusal.
    EXPECT_EQ("", TransferOne(DAT_IMAGEMEMFILEXFER, 99, &u16Last));
    EXPECT_EQ(TWRC_FAILURE, u16Last);
    EXPECT_EQ(TWCC_BADVALUE, Condition());
    // The refusal must not use up the page: exactly one row fits now, and 40 blocks give the
    // picture from its first row.
    EXPECT_EQ(m_strPixels1, TransferOne(DAT_IMAGEMEMFILEXFER, 100, &u16Last));
}

// Closing the manager waits for its delivery thread; that thread needs the
// manager's lock for every notice, so the close must not hold it meanwhile.
TEST_F(TwainStandin, CloseOfTheManagerWaitsForTheDeliveryThreadWithoutItsLock)
{
    OpenToState4();
    // Lives on the test's stack while another thread uses it, so the manager must be closed, and
    // its thread ended, before the test returns.
    HeldDelivery held;
    held.pfn = m_pfn;
    held.ptwidentityApp = &m_twidentityApp;
    TW_CALLBACK2 twcallback{(TW_MEMREF)&HoldingCallback, (uintptr_t)&held, 0};
    // Takes the place of the callback from OpenToState4. s_notices hears nothing from here on, so
    // the test enables the source itself instead of calling EnableToState6, which would wait in
    // vain.
    ASSERT_EQ(TWRC_SUCCESS, Control(DAT_CALLBACK2, MSG_REGISTER_CALLBACK, &twcallback));
    ASSERT_EQ(TWRC_SUCCESS, SetOne(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY));
    TW_USERINTERFACE twuserinterface{0, 0, nullptr};
    ASSERT_EQ(TWRC_SUCCESS, Control(DAT_USERINTERFACE, MSG_ENABLEDS, &twuserinterface));
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        // Once blEntered is set, the delivery thread is certainly inside the callback, so the
        // close below is bound to meet it there.
        ASSERT_TRUE(held.cond.wait_for(lock, std::chrono::seconds(30), [&] { return held.blEntered; }));
    }
    TW_PENDINGXFERS twpendingxfers{};
    // The walk down to state 3 has to succeed while the callback is still held; these calls may
    // not wait for the delivery thread.
    ASSERT_EQ(TWRC_SUCCESS, Control(DAT_PENDINGXFERS, MSG_RESET, &twpendingxfers));
    ASSERT_EQ(TWRC_SUCCESS, Control(DAT_USERINTERFACE, MSG_DISABLEDS, &twuserinterface));
    ASSERT_EQ(TWRC_SUCCESS, m_pfn(&m_twidentityApp, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &m_twidentitySource));
    std::promise<TW_UINT16> promise;
    std::future<TW_UINT16> future = promise.get_future();
    // The close doesn't return until the callback does, and the callback waits for this thread.
    // Closing from here would therefore block for good.
    std::thread threadClose([&] { promise.set_value(m_pfn(&m_twidentityApp, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, nullptr)); });
    // The close has the request in hand once the manager logged it.
    const std::string strLog = m_strFolder + "/twaindsm.txt";
    // The text sought is the group, data type and message of the close. EXPECT lets the test go on
    // after a failure: returning here would leave the callback held and destroy a thread not yet
    // joined, which ends the program.
    EXPECT_TRUE(WaitFor([&] {
        std::ifstream ifs(strLog);
        const std::string str((std::istreambuf_iterator<char>(ifs)), std::istreambuf_iterator<char>());
        return str.find("0x1/0x4/0x302") != std::string::npos;
    })) << "the manager never logged the close";
    {
        // Set under the mutex, so that the change can't fall between the callback's check of blGo
        // and its going to sleep, which would lose the wake-up.
        std::lock_guard<std::mutex> lock(held.mutex);
        held.blGo = true;
    }
    held.cond.notify_all();
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    {
        // The manager is locked up for good: nothing more can run in this process.
        ADD_FAILURE() << "the close of the manager and its delivery thread wait for each other";
        // _Exit skips the destructors and exit handlers that could block on the locked manager. It
        // need not flush the output either, so the failure message is written out first.
        fflush(stdout);
        std::_Exit(1);
    }
    threadClose.join();
    EXPECT_EQ(TWRC_SUCCESS, future.get());
    // The callback got its answer while the close was waiting, which it couldn't have if the close
    // had kept the manager's lock.
    EXPECT_EQ(TWRC_SUCCESS, held.u16Status);
}

// blJpeg is what the configuration asks for, not always what comes: in "bw" the page is expected
// uncompressed all the same.
struct SaneCase
{
    const char *szMode;
    bool blDuplex;
    bool blJpeg;
};

class TwainStandinSane : public TwainStandin, public ::testing::WithParamInterface<SaneCase>
{
};

// Without a feeder folder the pages come from the SANE test backend: the
// front its colour pattern, the back its grid, as scanimage gets them from
// the same backend through a configuration folder of the test's own.
TEST_P(TwainStandinSane, PagesAreTheDevicesScans)
{
    ASSERT_TRUE(NeedTool("scanimage", "sane-utils"));
    const SaneCase &c = GetParam();
    const std::string strMode = c.szMode;
    // A page of 20 by 15 mm at 50 dots per inch, on two sheets. The scanimage command below has to
    // ask for the same size, resolution and mode, or the pixels can't match.
    Conf("mode=" + strMode + "\ndpi=50\nwidth=20\nheight=15\nsheets=2\n" + (c.blDuplex ? "duplex=1\n" : "") + (c.blJpeg ? "compression=jpeg\n" : ""),
         false);
    const std::string strSane = m_strFolder + "/sane";
    // dll.conf lists the backends that libsane loads; with "test" alone, no real device is looked
    // for.
    ASSERT_EQ(0, RunShell("mkdir -p " + strSane + " && echo test > " + strSane + "/dll.conf"));
    std::string astrPixels[2];
    int iWidth = 0, iHeight = 0;
    // Side 0 is the front and 1 the back. Both are scanned for simplex cases too, where the back's
    // pixels go unused.
    for (int iSide = 0; iSide < 2; iSide++)
    {
        const std::string strPnm = m_strFolder + "/side" + std::to_string(iSide) + ".pnm";
        const std::string strCommand = "SANE_CONFIG_DIR=" + strSane + " scanimage -d test:0 --mode " + (strMode == "color" ? "Color" : "Gray") +
                                       " --depth " + (strMode == "bw" ? "1" : "8") + " --test-picture '" + (iSide == 0 ? "Color pattern" : "Grid") +
                                       "' --resolution 50 -l 0 -t 0 -x 20 -y 15 --format=pnm > " + strPnm + " 2>/dev/null";
        // A scan takes a quarter of a second; a run the backend's end hangs is
        // killed after 30 s and tried once more.
        ASSERT_EQ(0, RunTool(strCommand, nullptr, 30));
        ASSERT_TRUE(PnmPixels(ReadAll(strPnm), &iWidth, &iHeight, &astrPixels[iSide]));
        if (strMode == "bw" && iWidth % 8)
        {
            // The bits past the last pixel of a row are not the device's to keep.
            const size_t sizetRow = (size_t)(iWidth + 7) / 8;
            for (size_t sizet = sizetRow - 1; sizet < astrPixels[iSide].size(); sizet += sizetRow)
            {
                // The leftmost pixel is the highest bit. With 3 pixels in the last byte, 0xFF00 >>
                // 3 is 0x1FE0, whose low byte 0xE0 keeps the top three bits. The source's rows are
                // compared with this, so they must have zeros there.
                astrPixels[iSide][sizet] = (char)(astrPixels[iSide][sizet] & (0xFF00 >> (iWidth % 8)));
            }
        }
    }
    const int iBpp = strMode == "bw" ? 1 : (strMode == "color" ? 24 : 8);
    // JPEG has no one-bit pixels, so a "bw" page is expected raw even when JPEG was asked for.
    const bool blJpeg = c.blJpeg && iBpp != 1;
    OpenToState4();
    // The page it takes and its resolution, which an application reads before
    // the scan (read-only): the scan's pixels are the page at the resolution.
    double adValue[3] = {};
    const TW_UINT16 au16Cap[3] = {ICAP_PHYSICALWIDTH, ICAP_PHYSICALHEIGHT, ICAP_XRESOLUTION};
    for (int i = 0; i < 3; i++)
    {
        // The container comes back from the source, which allocates it; the test frees it at the
        // end of the pass.
        TW_CAPABILITY twcapability{au16Cap[i], 0, nullptr};
        ASSERT_EQ(TWRC_SUCCESS, Control(DAT_CAPABILITY, MSG_GETCURRENT, &twcapability));
        const TW_ONEVALUE *ponevalue = (const TW_ONEVALUE *)twcapability.hContainer;
        ASSERT_EQ(TWON_ONEVALUE, twcapability.ConType);
        ASSERT_EQ(TWTY_FIX32, ponevalue->ItemType);
        TW_FIX32 twfix32;
        // Item is declared as a 32-bit integer but holds the bits of a TW_FIX32, so they are
        // copied and not converted.
        memcpy(&twfix32, &ponevalue->Item, sizeof(twfix32));
        // Frac counts 65536ths: 20 mm are 0.7874 inch, sent as Whole 0 and Frac about 51603. The
        // rounding is far below the 1e-4 allowed further down.
        adValue[i] = twfix32.Whole + twfix32.Frac / 65536.0;
        // The container is the very one the source just gave, so its form can't be the reason for
        // the refusal.
        EXPECT_EQ(TWRC_FAILURE, Control(DAT_CAPABILITY, MSG_SET, &twcapability));
        free(twcapability.hContainer);
    }
    EXPECT_EQ(50.0, adValue[2]);
    EXPECT_NEAR(20 / 25.4, adValue[0], 1e-4);
    EXPECT_NEAR(15 / 25.4, adValue[1], 1e-4);
    // 0.7874 inch at 50 dots is 39.37 pixels, so a width of 39 or 40 passes and 38 doesn't. The
    // tolerance leaves the device free to round either way.
    EXPECT_LE(std::abs(adValue[0] * adValue[2] - iWidth), 1.0);
    EXPECT_LE(std::abs(adValue[1] * adValue[2] - iHeight), 1.0);
    EnableToState6(TWSX_MEMORY);
    const int iImages = c.blDuplex ? 4 : 2;
    for (int i = 0; i < iImages; i++)
    {
        SCOPED_TRACE(i);
        // In duplex the images alternate front and back, 0, 1, 0, 1 for the two sheets; in simplex
        // each one is a front.
        const int iSide = c.blDuplex ? i % 2 : 0;
        TW_IMAGEINFO twimageinfo{};
        ASSERT_EQ(TWRC_SUCCESS, Image(DAT_IMAGEINFO, MSG_GET, &twimageinfo));
        EXPECT_EQ(iWidth, (int)twimageinfo.ImageWidth);
        EXPECT_EQ(iHeight, (int)twimageinfo.ImageLength);
        EXPECT_EQ(iBpp, (int)twimageinfo.BitsPerPixel);
        EXPECT_EQ(blJpeg ? TWCP_JPEG : TWCP_NONE, (int)twimageinfo.Compression);
        TW_UINT16 u16Last = 0;
        const std::string str = TransferOne(DAT_IMAGEMEMXFER, 4096, &u16Last);
        EXPECT_EQ(TWRC_XFERDONE, u16Last);
        if (blJpeg)
        {
            // The JFIF segment says the scan's resolution in dots per inch,
            // as a scanner's own JPEG does.
            ASSERT_GE(str.size(), 18u);
            // Six bytes come first: the start marker, the segment's marker and its length. The
            // unit is then at 13 and the two densities, high byte first, at 14 and 16. The 5 is
            // given because the literal holds a zero byte, where the string would otherwise end.
            EXPECT_EQ(0, str.compare(6, 5, std::string("JFIF\0", 5)));
            EXPECT_EQ(1, (int)(uint8_t)str[13]);
            EXPECT_EQ(50, ((int)(uint8_t)str[14] << 8) | (uint8_t)str[15]);
            EXPECT_EQ(50, ((int)(uint8_t)str[16] << 8) | (uint8_t)str[17]);
            tjhandle tj = tjInitDecompress();
            ASSERT_NE(nullptr, tj);
            std::vector<uint8_t> vu8((size_t)iWidth * (size_t)iHeight * (iBpp / 8));
            // A pitch of 0 means rows without padding, as in the PNM file, so the two can be
            // compared byte by byte.
            EXPECT_EQ(0, tjDecompress2(tj, (const unsigned char *)str.data(), (unsigned long)str.size(), vu8.data(), iWidth, 0, iHeight,
                                       iBpp == 8 ? TJPF_GRAY : TJPF_RGB, 0));
            tjDestroy(tj);
            ASSERT_EQ(astrPixels[iSide].size(), vu8.size());
            // Lossy, but close to the scan everywhere on average.
            uint64_t u64Diff = 0;
            for (size_t sizet = 0; sizet < vu8.size(); sizet++)
            {
                u64Diff += (uint64_t)std::abs((int)vu8[sizet] - (int)(uint8_t)astrPixels[iSide][sizet]);
            }
            // Allows a mean difference of 8 levels out of 255 per sample. A wrong side or a
            // shifted picture should differ by far more.
            EXPECT_LE(u64Diff, 8 * vu8.size());
        }
        else
        {
            // Compared as a truth value, so that a mismatch doesn't print the binary pixels into
            // the test's output.
            EXPECT_TRUE(str == astrPixels[iSide]);
        }
        TW_PENDINGXFERS twpendingxfers{};
        ASSERT_EQ(TWRC_SUCCESS, Control(DAT_PENDINGXFERS, MSG_ENDXFER, &twpendingxfers));
        // Counts the sides still to come, not the sheets: 3, 2, 1, 0 in duplex and 1, 0 in
        // simplex.
        EXPECT_EQ(iImages - 1 - i, (int)twpendingxfers.Count);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, TwainStandinSane,
                         ::testing::Values(SaneCase{"gray", false, false}, SaneCase{"color", true, false}, SaneCase{"bw", true, false},
                                           SaneCase{"gray", true, true}, SaneCase{"color", false, true}, SaneCase{"bw", false, true}),
                         [](const ::testing::TestParamInfo<SaneCase> &a_info) {
                             // The name becomes part of the test's name, so it must be unique and
                             // made of letters, digits or underscores, for example
                             // "grayDuplexJpeg".
                             return std::string(a_info.param.szMode) + (a_info.param.blDuplex ? "Duplex" : "Simplex") +
                                    (a_info.param.blJpeg ? "Jpeg" : "Raw");
                         });

TEST_F(TwainStandin, MakersTripletsAnswer)
{
    // "selected" counts from 0, so 1 is the profile "Two", whose state is checked below.
    Conf("profiles=One,Two\nselected=1\nserial=SN42\n");
    OpenToState4();
    TW_HANDLE h = nullptr;
    ASSERT_EQ(TWRC_SUCCESS, Control(DAT_PROFILES, MSG_GET, &h));
    ASSERT_NE(nullptr, h);
    // The answer is one block of records of TW_PROFILE_SIZE bytes, ended by a record whose English
    // name is empty. The source allocates it and the test frees it.
    const char *pc = (const char *)h;
    EXPECT_STREQ("One", pc + TW_PROFILE_ENGLISHNAME);
    EXPECT_STREQ("Two", pc + TW_PROFILE_SIZE + TW_PROFILE_DISPLAYNAME);
    uint16_t u16State = 0;
    // Copied out, because a field at a byte offset need not be aligned for a direct read.
    memcpy(&u16State, pc + TW_PROFILE_SIZE + TW_PROFILE_STATE, 2);
    EXPECT_EQ(1, u16State);
    EXPECT_EQ(0, pc[2 * TW_PROFILE_SIZE + TW_PROFILE_ENGLISHNAME]);
    free(h);
    std::vector<char> vc(TW_PROFILE_SIZE, 0);
    strcpy(vc.data() + TW_PROFILE_ENGLISHNAME, "Nope");
    // Selecting goes by the English name; an unknown one is refused, and a known one is accepted
    // afterwards.
    EXPECT_EQ(TWRC_FAILURE, Control(DAT_PROFILES, MSG_SELECTPROFILE, vc.data()));
    strcpy(vc.data() + TW_PROFILE_ENGLISHNAME, "One");
    EXPECT_EQ(TWRC_SUCCESS, Control(DAT_PROFILES, MSG_SELECTPROFILE, vc.data()));

    TW_CAPABILITY twcapability{CAP_SERIALNUMBER, 0, nullptr};
    ASSERT_EQ(TWRC_SUCCESS, Control(DAT_CAPABILITY, MSG_GET, &twcapability));
    EXPECT_STREQ("SN42", ((TW_ONEVALUE_STR255 *)twcapability.hContainer)->Item);
    free(twcapability.hContainer);

    TW_CUSTOMDSDATA twcustomdsdata{};
    ASSERT_EQ(TWRC_SUCCESS, Control(DAT_CUSTOMDSDATA, MSG_GET, &twcustomdsdata));
    // InfoLength leaves out the terminating zero, which the data has nevertheless.
    EXPECT_EQ(strlen((const char *)twcustomdsdata.hData), (size_t)twcustomdsdata.InfoLength);
    EXPECT_EQ(0, strncmp((const char *)twcustomdsdata.hData, "<profile><database>", 19));
    free(twcustomdsdata.hData);

    // Filled with 'x' so that the text can compare equal to "ready" only if the source writes the
    // terminating zero itself.
    std::vector<char> vcRaw(TW_STATUSRAW_SIZE, 'x');
    // Goes through the entry point directly, since Control and Image each have their group fixed
    // and this triplet has another.
    ASSERT_EQ(TWRC_SUCCESS, m_pfn(&m_twidentityApp, &m_twidentitySource, DG_RAWSTATUS, DAT_STATUSRAW, MSG_GET, vcRaw.data()));
    EXPECT_STREQ("ready", vcRaw.data() + TW_STATUSRAW_TEXT);

    EnableToState6(TWSX_MEMORY);
    // The structure already contains one TW_INFO, so four more make room for the five asked for.
    std::vector<uint8_t> vu8(sizeof(TW_EXTIMAGEINFO) + 4 * sizeof(TW_INFO), 0);
    TW_EXTIMAGEINFO *ptwextimageinfo = (TW_EXTIMAGEINFO *)vu8.data();
    const TW_UINT16 au16Id[] = {TWEI_HDR_PAGEIMAGENUMBER, TWEI_HDR_DITHER, TWEI_HDR_LENGTH, TWEI_HDR_PAGENUMBER, TWEI_HDR_XML};
    ptwextimageinfo->NumInfos = 5;
    for (int i = 0; i < 5; i++)
    {
        ptwextimageinfo->Info[i].InfoID = au16Id[i];
    }
    ASSERT_EQ(TWRC_SUCCESS, Image(DAT_EXTIMAGEINFO, MSG_GETEXTIMAGEINFO, ptwextimageinfo));
    for (int i = 0; i < 5; i++)
    {
        EXPECT_EQ(au16Id[i], (TW_UINT16)ptwextimageinfo->Info[i].InfoID);
    }
    EXPECT_EQ(1u, (uintptr_t)ptwextimageinfo->Info[0].Item);
    // An item the source can't give is marked in its own ReturnCode, while the triplet as a whole
    // succeeds. The others must be answered even so.
    EXPECT_EQ(TWRC_DATANOTAVAILABLE, (TW_UINT16)ptwextimageinfo->Info[1].ReturnCode);
    EXPECT_EQ(1u, (uintptr_t)ptwextimageinfo->Info[3].Item);
    // Here Item is a pointer to text that the test has to free; for the numbers above it is the
    // value itself.
    const char *szXml = (const char *)ptwextimageinfo->Info[4].Item;
    ASSERT_NE(nullptr, szXml);
    // 4000 is the page's 100 * 40 pixels at one byte each.
    EXPECT_NE(nullptr, strstr(szXml, "<imagesize>4000</imagesize>"));
    EXPECT_NE(nullptr, strstr(szXml, "<imageformat>gray_8</imageformat>"));
    free((void *)szXml);
}

// A device that stops answering a chosen request: the request does not come
// back while the hold file exists, the file's ".held" names the held page's
// sheet (0 for a request of no page), and once the file is gone the answer
// is written into the request's record. A page's step holds only the side
// chosen of the held sheet.
// A device that reports an event of its own: "deviceevent=2" sends
// MSG_DEVICEEVENT once in the scan, as the second sheet's front begins to
// come, and DAT_DEVICEEVENT answers its record.
TEST_F(TwainStandin, ADeviceEventIsReportedAsTheNamedSheetsFrontBeginsToCome)
{
    Conf("deviceevent=2\n");
    OpenToState4();
    EnableToState6(TWSX_MEMORY);
    TW_PENDINGXFERS twpendingxfers{};
    for (int iSheet = 1; iSheet <= 2; iSheet++)
    {
        TW_UINT16 u16Last = 0;
        TransferOne(DAT_IMAGEMEMXFER, 4000, &u16Last);
        ASSERT_EQ(TWRC_XFERDONE, u16Last);
        ASSERT_EQ(TWRC_SUCCESS, Control(DAT_PENDINGXFERS, MSG_ENDXFER, &twpendingxfers));
        if (iSheet == 1)
        {
            // Nothing at the first sheet.
            std::lock_guard<std::mutex> lock(s_notices.mutex);
            // The whole list is compared, so an event that came too early or a second
            // MSG_XFERREADY would both fail.
            EXPECT_EQ(s_notices.vu16, std::vector<TW_UINT16>{MSG_XFERREADY});
        }
    }
    // The event arrives on the delivery thread and may come later than the transfer's own answer,
    // so it is waited for.
    ASSERT_TRUE(s_notices.WaitFor(2));
    {
        std::lock_guard<std::mutex> lock(s_notices.mutex);
        EXPECT_EQ(s_notices.vu16, (std::vector<TW_UINT16>{MSG_XFERREADY, MSG_DEVICEEVENT}));
    }
    TW_DEVICEEVENT twdeviceevent{};
    EXPECT_EQ(TWRC_SUCCESS, Control(DAT_DEVICEEVENT, MSG_GET, &twdeviceevent));
    EXPECT_EQ(0, (int)twpendingxfers.Count);
}

TEST_F(TwainStandin, AChosenRequestIsHeldUntilTheHoldFileGoes)
{
    const struct
    {
        const char *szName;
        const char *szConf;
    } acase[] = {{"the back's image information", "duplex=1\nfaults=1:hold\nholdat=imageinfo\nholdside=back\n"}, {"the stop", "holdat=stopfeeder\n"}};
    for (const auto &c : acase)
    {
        SCOPED_TRACE(c.szName);
        const std::string strHold = m_strFolder + "/hold";
        // The hold file must exist before the request is made, or the request would not be held.
        WriteFile(strHold, "held\n");
        Conf(std::string(c.szConf) + "holdfile=" + strHold + "\n");
        OpenToState4();
        {
            std::lock_guard<std::mutex> lock(s_notices.mutex);
            s_notices.vu16.clear();
        }
        EnableToState6(TWSX_MEMORY);
        const bool blStop = strstr(c.szConf, "stopfeeder") != nullptr;
        // Values the source has to overwrite: the held stop must bring back a count of 2 and an
        // EOJ of 0.
        TW_PENDINGXFERS twpendingxfers{0xFFFF, 7};
        TW_IMAGEINFO twimageinfo{};
        if (!blStop)
        {
            // The front comes: only the back is held.
            ASSERT_EQ(TWRC_SUCCESS, Image(DAT_IMAGEINFO, MSG_GET, &twimageinfo));
            TW_UINT16 u16Last = 0;
            TransferOne(DAT_IMAGEMEMXFER, 4000, &u16Last);
            ASSERT_EQ(TWRC_XFERDONE, u16Last);
            ASSERT_EQ(TWRC_SUCCESS, Control(DAT_PENDINGXFERS, MSG_ENDXFER, &twpendingxfers));
            // Cleared after the front's answer, so that the width of 100 checked at the end must
            // come from the held request.
            memset(&twimageinfo, 0, sizeof(twimageinfo));
        }
        std::atomic<bool> blReturned{false};
        // Runs on a thread of its own, since the request blocks. std::launch::async is needed: a
        // deferred call would not start until future.get, and the ".held" file awaited below would
        // not appear.
        std::future<TW_UINT16> future = std::async(std::launch::async, [&]() {
            const TW_UINT16 u16 = blStop ? Control(DAT_PENDINGXFERS, MSG_STOPFEEDER, &twpendingxfers) : Image(DAT_IMAGEINFO, MSG_GET, &twimageinfo);
            blReturned = true;
            return u16;
        });
        EXPECT_TRUE(WaitFor([&] { return !ReadAll(strHold + ".held").empty(); }));
        EXPECT_EQ(ReadAll(strHold + ".held"), blStop ? "0\n" : "1\n");
        // The ".held" file proves that the request has arrived, and the flag that it hasn't come
        // back.
        EXPECT_FALSE(blReturned);
        // Lets the request go. It must come before future.get, which would otherwise wait for an
        // answer that is still held.
        unlink(strHold.c_str());
        EXPECT_EQ(TWRC_SUCCESS, future.get());
        if (blStop)
        {
            // Nothing was transferred in this case, so both feeder pages are still pending after
            // the stop.
            EXPECT_EQ(2, (int)twpendingxfers.Count);
            EXPECT_EQ(0u, (uint32_t)twpendingxfers.EOJ);
        }
        else
        {
            EXPECT_EQ(100, (int)twimageinfo.ImageWidth);
        }
        // Each case from a new folder and a closed manager.
        TearDown();
        // The new folder also keeps the last case's ".held" file from being taken for this one's.
        // GoogleTest calls TearDown once more after the test and clears up what the last SetUp
        // made.
        SetUp();
    }
}
} // namespace
