// Tests of the language texts and message boxes: the string table, the
// formatting, the language decision, unattended answers, control and window
// texts, and messages formatted on several threads at once.
#include <gtest/gtest.h>

#include <QLabel>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "appdata.h"
#include "langmsg.h"
#include "os_coscfg.h"
#include "os_coslocale.h"
#include "testutil.h"
#include "ui_app.h"
#include "ui_dialog.h"
#include "ui_msgbox.h"
#include "ui_strings.h"

// Checks text output from string ids up to message boxes and dialog controls, comparing each
// result with literal texts. The store environment is registered by a namespace-scope object, so
// this happens before main starts the tests. Box tests open no window: they install a hook that
// receives each request and supplies the answer. The hook and the unattended switch outlast a
// single call, so BoxRecorder and Unattended reset them in their destructors, while the thread
// test clears its own hook by hand.
struct StoreSetUp
{
    StoreSetUp() { AddStoreEnvironment("2", "17"); }
} s_storesetup;

namespace
{
// Answers every box through the layer's hook and keeps what it was asked.
class BoxRecorder
{
public:
    // The hook captures this, so the recorder must outlive the boxes shown through it. The answer
    // is copied into the lambda and is the same for each box.
    explicit BoxRecorder(int a_iAnswer)
    {
        MessageBoxSetHook([this, a_iAnswer](const MessageBoxRequest &a_request) {
            // The lock lets a box be shown on one thread while another reads Requests.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_vecrequest.push_back(a_request);
            return a_iAnswer;
        });
    }
    // The hook goes while m_mutex and m_vecrequest still exist, so no later box can reach a
    // destroyed recorder.
    ~BoxRecorder() { MessageBoxSetHook(nullptr); }
    // Hands out a copy made under the lock, which the test can index while the hook goes on
    // appending.
    std::vector<MessageBoxRequest> Requests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecrequest;
    }

private:
    std::mutex m_mutex;
    std::vector<MessageBoxRequest> m_vecrequest;
};

// Ties the switch to a scope, so it is turned off even when an ASSERT leaves the test early. The
// destructor sets false instead of restoring the earlier value, so these objects must not be
// nested.
class Unattended
{
public:
    Unattended() { SetLanguageUnattended(true); }
    ~Unattended() { SetLanguageUnattended(false); }
};

// The result becomes a std::string before sz goes out of scope, so no pointer into the local
// buffer reaches the caller.
std::string Load(uint32_t a_u32Id)
{
    char sz[4096];
    return LoadLanguageString(a_u32Id, sz, sizeof(sz));
}

// Loads each id through both the char and the OSWCHAR overload and expects the same text from
// both. Ids 1001 and 9999 must give an empty string, not an error text.
TEST(LangMsg, TheEnglishTableHoldsTheProgramsTexts)
{
    const std::vector<std::pair<uint32_t, std::string>> vec = {
        {1000, "en_usa"},
        {1101, "Start"},
        {1209, "About %s"},
        {1400, "Source folder does not exists."},
        {1602, "Version %S"},
        {1702, "Total:"},
        {1703, "Unable to find a scanner using '%s'.\n\nDo you want to temporarily enter simulation mode?"},
        {1757, "Unable to initialize this application."},
        {1806, "Unable to start the batch.\n\nMake sure you have permissions to write to the detinataion folder."},
        {1818, "An unexpected error occurred while processing an image.\n\nYou must restart this application before trying to start another "
               "batch.\n\nIf this problem continues to occur, work with your IT department to verify your computer is working properly prior to "
               "calling service."},
        {1856, "Stopping: waiting for the scanner to send the sheet in it (a close waits at most %s more seconds for it)"},
        {1858, "Every page of the batch is saved; waiting for the scanner to be released"},
        {1859, "The program was closed while the scanner did not answer the request to stop feeding; every page it had sent is saved."},
        {1863, "The program was closed while the scanner did not answer the end of a page it had sent whole; every page it had sent is saved."},
        {1864, "The program was closed while the scanner did not answer the end of the scan; every page it had sent is saved."},
        {1867, "Closing after the scanner's failure: every page it sent is saved; waiting for it to answer, at most %s more seconds"},
        {1001, ""},
        {9999, ""}};
    for (const auto &[u32Id, str] : vec)
    {
        EXPECT_EQ(Load(u32Id), str) << u32Id;
        OSWCHAR wsz[600];
        LoadLanguageString(u32Id, wsz, 600);
        char sz[2048] = {};
        // An empty wide string skips the conversion; sz is zero-filled and then compares equal to
        // "".
        if (wsz[0])
        {
            CopyUtf8FromUnicode(sz, sizeof(sz), wsz, -1);
        }
        EXPECT_EQ(std::string(sz), str) << u32Id;
    }
}

TEST(LangMsg, LongStringsAreCutAtTheBuffer)
{
    // A string only another language's table has comes through the system's
    // loading.
    static const std::string s_str499(499, 'a');
    // 598 letters and a four-byte character make 602 bytes in UTF-8 but 600 units in UTF-16.
    // Static storage keeps the texts and the table alive after the test, whatever the string table
    // holds on to.
    static const std::string s_str600 = std::string(598, 'b') + "\xF0\x9F\x98\x80"; // ends with a pair
    static const UiString s_auistring[] = {{5001, s_str499.c_str()}, {5002, s_str600.c_str()}};
    UiStringTableAdd(0x0411, s_auistring, 2);
    // 500 units leave 499 for text: the first string fits exactly, the second is cut to the same
    // length.
    OSWCHAR wsz[500];
    LoadLanguageString(5001, wsz, 500);
    EXPECT_EQ(SWcsLen(wsz, 600), 499);
    LoadLanguageString(5002, wsz, 500);
    EXPECT_EQ(SWcsLen(wsz, 600), 499);
    // 599 units are free for text, so a plain cut would keep 598 letters and half of the pair. The
    // expected 598 shows that the half is dropped.
    OSWCHAR wszPair[600];
    LoadLanguageString(5002, wszPair, 600);
    EXPECT_EQ(SWcsLen(wszPair, 700), 598); // the pair is not split
    char sz[700];
    // 599 free bytes would take one of the last character's four bytes, so it is left out whole.
    // With 603, the 602 bytes and the terminator fit exactly.
    LoadLanguageString(5002, sz, 600);
    EXPECT_EQ(std::string(sz), std::string(598, 'b')); // nor is the UTF-8 character
    LoadLanguageString(5002, sz, 603);
    EXPECT_EQ(std::string(sz), s_str600);
}

// Only the first %s or %S is filled, and %% shrinks to % in the format but not in the argument. A
// null argument counts as empty text.
TEST(LangMsg, TheArgumentFillsThePlaceholderAndIsNeverAFormat)
{
    struct Case
    {
        const char *szFormat;
        const char *szArgument;
        const char *szExpected;
    };
    const Case acase[] = {{"About %s", "VEXOR Folio Capture Station", "About VEXOR Folio Capture Station"},
                          {"Version %S", "2.17", "Version 2.17"},
                          {"%s", "%s %n %d %%", "%s %n %d %%"},
                          {"100%% %s", "x", "100% x"},
                          {"%s and %s", "one", "one and %s"},
                          {"Serial Number: %s", nullptr, "Serial Number: "},
                          {"no placeholder", "ignored", "no placeholder"}};
    for (const Case &c : acase)
    {
        char sz[256];
        FormatLanguageText(sz, sizeof(sz), c.szFormat, c.szArgument);
        EXPECT_STREQ(sz, c.szExpected) << c.szFormat;
    }
    // Seven bytes are free for text: three characters take six, and the fourth would need eight,
    // so it is dropped.
    char szSmall[8];
    FormatLanguageText(szSmall, sizeof(szSmall), "%s", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"); // 8 bytes of 2-byte characters
    EXPECT_STREQ(szSmall, "\xC3\xA9\xC3\xA9\xC3\xA9");
}

TEST(LangMsg, TheLanguageComesFromTheSettingsOrTheUser)
{
    struct Case
    {
        const char *szDefaultLanguage;
        uint16_t u16Expected;
    };
    // LC_ALL and LC_MESSAGES outrank LANG in a POSIX locale lookup, so they are removed to let
    // LANG decide. The unknown "xx_yyy" and the empty setting then both fall back to French,
    // 0x040C.
    setenv("LANG", "fr_FR.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    const Case acase[] = {{"de_deu", 0x0407}, {"L_DE_DEU", 0x0407}, {"l_de_deu", 0x0407}, {"DE_DEU", 0x0407}, {"xx_yyy", 0x040C}, {"", 0x040C}};
    for (const Case &c : acase)
    {
        CfgValue cfgvalue(OS_CFGTAG_DEFAULTLANGUAGE, c.szDefaultLanguage);
        EXPECT_EQ(GetUiLanguageFromSettings(), c.u16Expected) << c.szDefaultLanguage;
    }
    unsetenv("LANG");
}

// The low ten bits of a language id are the primary language: 0x0C07 has 0x07 and goes to 0x0407.
// Chinese is the exception with two tables, 0x0404 for traditional and 0x0804 for simplified
// script, so 0x1404 and 0x1004 part ways.
TEST(LangMsg, TablesAreAskedInThePrimaryLanguage)
{
    const std::vector<std::pair<uint16_t, uint16_t>> vec = {{0x0409, 0x0409}, {0x0809, 0x0409}, {0x0C07, 0x0407}, {0x0404, 0x0404},
                                                            {0x0C04, 0x0404}, {0x1404, 0x0404}, {0x0804, 0x0804}, {0x1004, 0x0804}};
    for (const auto &[u16Language, u16Table] : vec)
    {
        EXPECT_EQ(GetLanguageTableId(u16Language), u16Table) << std::hex << u16Language;
    }
}

TEST(LangMsg, BoxesCarryTheFormattedTextAndTheTitle)
{
    BoxRecorder boxrecorder(IDYES);
    ShowLanguageMessage(nullptr, 1812, "SN42", MB_OK | MB_ICONERROR);
    EXPECT_EQ(ShowLanguageMessageArg(nullptr, 1509, "SN42", MB_YESNO | MB_DEFBUTTON2 | MB_ICONWARNING), IDYES);
    const std::vector<MessageBoxRequest> vecrequest = boxrecorder.Requests();
    // The count is asserted first because the lines below index both requests.
    ASSERT_EQ(vecrequest.size(), 2u);
    EXPECT_EQ(vecrequest[0].strText, "Unable to start the batch.\n\nThere is no configuration package installed for scanner SN42.");
    EXPECT_EQ(vecrequest[0].strCaption, "VEXOR Folio Capture Station");
    EXPECT_EQ(vecrequest[0].u32Type, (uint32_t)(MB_OK | MB_ICONERROR));
    EXPECT_EQ(vecrequest[1].strText,
              "Scanner SN42 already has a configuration package installed.\n\nAre you sure you want to replace its configuration package?");
}

TEST(LangMsg, AnUnattendedRunShowsNoBox)
{
    struct Case
    {
        uint32_t u32Type;
        int iAnswer;
    };
    // The answer is the default button of the set: the second of Yes and No is IDNO. A fourth
    // default button in a set of three falls back to the first, IDABORT, and the unknown type 9
    // answers IDCANCEL.
    const Case acase[] = {{MB_YESNO | MB_DEFBUTTON2 | MB_ICONWARNING, IDNO}, {MB_OKCANCEL, IDOK}, {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
                          {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},    {MB_ABORTRETRYIGNORE | MB_DEFBUTTON4, IDABORT}, {9, IDCANCEL}};
    Unattended unattended;
    // No row expects IDYES, so an answer that came from the hook would fail the comparison as
    // well.
    BoxRecorder boxrecorder(IDYES);
    for (const Case &c : acase)
    {
        LogCapture logcapture(128);
        EXPECT_EQ(ShowLanguageMessageArg(nullptr, 1703, "VX-400", c.u32Type), c.iAnswer) << c.u32Type;
        EXPECT_TRUE(logcapture.Contains("Skipping error message: 1703"));
    }
    // A plain MB_OK message has no answer to choose and logs a different line from the one in the
    // loop.
    LogCapture logcapture(128);
    ShowLanguageMessage(nullptr, 1757, nullptr, MB_OK | MB_ICONERROR);
    EXPECT_TRUE(logcapture.Contains("Not showing error message id: 1757"));
    EXPECT_TRUE(boxrecorder.Requests().empty());
}

// The formatting buffers are the calling thread's own: messages formatted on
// several threads at once never mix their texts.
TEST(LangMsg, MessagesFormattedOnSeveralThreadsKeepTheirOwnTexts)
{
    constexpr int c_iThreads = 6;
    constexpr int c_iEach = 300;
    std::atomic<int> iMixed{0};
    // The hook runs on the worker threads, so it counts mismatches in an atomic and leaves the
    // checking to the main thread after the joins.
    MessageBoxSetHook([&](const MessageBoxRequest &a_request) {
        // Each thread's argument is its own name, repeated in the text.
        const size_t sColon = a_request.strText.find(": ");
        const std::string strArgument = sColon == std::string::npos ? "" : a_request.strText.substr(sColon + 2);
        if (a_request.strText != "Serial Number: " + strArgument || strArgument.rfind("thread-", 0) != 0)
        {
            iMixed++;
        }
        return IDOK;
    });
    std::vector<std::thread> vecthread;
    std::atomic<int> iMismatchedAnswers{0};
    for (int i = 0; i < c_iThreads; i++)
    {
        vecthread.emplace_back([i, &iMismatchedAnswers]() {
            for (int j = 0; j < c_iEach; j++)
            {
                // Thread 0 adds no padding and thread 5 adds 200 letters, so the texts differ in
                // length as well as in content.
                const std::string str = "thread-" + std::to_string(i) + "-" + std::to_string(j) + std::string((size_t)(i * 40), 'x');
                if (j % 2)
                {
                    ShowLanguageMessage(nullptr, 1303, str.c_str(), MB_OK);
                }
                else if (ShowLanguageMessageArg(nullptr, 1303, str.c_str(), MB_OK) != IDOK)
                {
                    iMismatchedAnswers++;
                }
            }
        });
    }
    for (std::thread &thread : vecthread)
    {
        thread.join();
    }
    // The hook refers to locals of this test, so it must be removed before they go; the joins
    // ensure that no worker is still inside it.
    MessageBoxSetHook(nullptr);
    EXPECT_EQ(iMixed.load(), 0);
    EXPECT_EQ(iMismatchedAnswers.load(), 0);
}

// Does its work in OnInitDialog and ends itself with IDOK, so DoModal returns without a user. The
// texts are copied to members for the test to read afterwards.
class TextDialog : public CDialog
{
public:
    std::string strLabel;
    std::string strAbout;
    BOOL OnInitDialog() override
    {
        // The controls must be registered under their ids before texts are set by id. Each label
        // has the dialog's widget as its Qt parent, which deletes it.
        AddControl(701, new QLabel(GetWidget()));
        AddControl(702, new QLabel(GetWidget()));
        SetLanguageDlgItemText(this, 701, IDS_TOTAL, nullptr);
        SetLanguageDlgItemText(this, 702, 1209, GetProductTitle(false));
        strLabel = GetDlgItemText(701);
        strAbout = GetDlgItemText(702);
        // With id 0 the title is expected to be the argument alone, here with the trailing blank
        // of GetProductTitle(true).
        SetLanguageWindowText(this, 0, GetProductTitle(true));
        SetDialogFonts(this);
        EndDialog(IDOK);
        return TRUE;
    }
};

TEST(LangMsg, ControlAndWindowTextsComeFromTheTable)
{
    // Qt needs an application object before any widget is made, so the test stops here if starting
    // it fails.
    ASSERT_TRUE(UiStartApplication(true));
    TextDialog dlg;
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.strLabel, "Total:");
    EXPECT_EQ(dlg.strAbout, "About VEXOR Folio Capture Station");
    EXPECT_EQ(dlg.GetWindowText(), "VEXOR Folio Capture Station ");
    UiStopApplication();
}
} // namespace
