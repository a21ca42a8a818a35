// Tests of the batch record: ownership of the driver-settings object, the
// compression request and the zero-filled start of the command line's parse.
#include <gtest/gtest.h>

#include <string>

#include "batchsettings.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "testutil.h"
#include "xmlsettings.h"

// These tests drive one settings record through its public fields, looking at who deletes its
// driver-settings object, what the compression request answers and logs, and which values it
// starts and ends with. Ownership is a pair, m_pXmlSettings with m_bOwnsXmlSettings, and the tests
// call create and release in different orders to check that both halves stay in step. ParseColour
// gives such an object real content, which also shows that the object is still usable. The static
// object calls AddMemEnvironment during static initialisation, before a test body allocates with
// OsMemNew.
struct MemSetUp
{
    MemSetUp() { AddMemEnvironment(); }
} s_memsetup;

namespace
{
bool ParseColour(CXmlSettings &a_xmlsettings)
{
    const std::string str = "<profile><database><d i='windowenabled'><fc00>true</fc00><fb00>false</fb00><rc00>true</rc00><rb00>false</rb00></d>"
                            "</database></profile>";
    return a_xmlsettings.Parse(str.c_str(), (int32_t)str.size(), "fadgi", "model", "SN1");
}

TEST(BatchSettings, ABorrowedObjectOutlivesTheRecord)
{
    CXmlSettings *pxmlsettingsSession = OsMemNew(CXmlSettings);
    ASSERT_NE(pxmlsettingsSession, nullptr);
    {
        CBatchSettings batchsettings;
        // Only the pointer is set and the ownership flag stays 0, which is what marks the object
        // as borrowed.
        batchsettings.m_pXmlSettings = pxmlsettingsSession;
        batchsettings.ReleaseXmlSettings();
        EXPECT_EQ(batchsettings.m_pXmlSettings, pxmlsettingsSession);
    }
    // Still usable: the session's object was never deleted.
    EXPECT_TRUE(ParseColour(*pxmlsettingsSession));
    OsMemDelete(pxmlsettingsSession);
}

TEST(BatchSettings, CreatingTwiceKeepsTheOwnedObject)
{
    CBatchSettings batchsettings;
    batchsettings.CreateXmlSettings();
    CXmlSettings *pxmlsettings = batchsettings.m_pXmlSettings;
    ASSERT_NE(pxmlsettings, nullptr);
    EXPECT_EQ(batchsettings.m_bOwnsXmlSettings, 1);
    // The second create has to see that an object is already owned and leave it. One release then
    // undoes both calls, so creates are not counted.
    batchsettings.CreateXmlSettings();
    EXPECT_EQ(batchsettings.m_pXmlSettings, pxmlsettings);
    batchsettings.ReleaseXmlSettings();
    EXPECT_EQ(batchsettings.m_pXmlSettings, nullptr);
    EXPECT_EQ(batchsettings.m_bOwnsXmlSettings, 0);
}

TEST(BatchSettings, CreatingReplacesABorrowedPointer)
{
    // This object is on the stack, so the record must drop the borrowed pointer without deleting
    // it. It is declared before the record and therefore outlives it.
    CXmlSettings xmlsettingsSession;
    CBatchSettings batchsettings;
    batchsettings.m_pXmlSettings = &xmlsettingsSession;
    batchsettings.CreateXmlSettings();
    EXPECT_NE(batchsettings.m_pXmlSettings, &xmlsettingsSession);
    EXPECT_EQ(batchsettings.m_bOwnsXmlSettings, 1);
}

TEST(BatchSettings, AFailedAllocationOnlyClearsTheFlagOnRelease)
{
    CBatchSettings batchsettings;
    batchsettings.m_bOwnsXmlSettings = 1; // as a failed allocation leaves it
    batchsettings.ReleaseXmlSettings();
    EXPECT_EQ(batchsettings.m_pXmlSettings, nullptr);
    EXPECT_EQ(batchsettings.m_bOwnsXmlSettings, 0);
}

TEST(BatchSettings, CompressionIsAskedOfTheDriverSettings)
{
    struct Case
    {
        bool blObject;
        bool blParsed;
        uint8_t u8Compressed;
        bool blExpected;
    };
    // The answer depends on the object alone: without one the request fails, and with one it
    // succeeds whether or not settings were parsed, even for a compression value of 0.
    const Case acase[] = {{false, false, 1, false}, {true, false, 1, true}, {true, true, 1, true}, {true, true, 0, true}};
    for (const Case &c : acase)
    {
        // A new capture for each row keeps the failure line of the first row from being found in a
        // later one.
        LogCapture logcapture(128);
        CBatchSettings batchsettings;
        batchsettings.m_bCompressed = c.u8Compressed;
        if (c.blObject)
        {
            batchsettings.CreateXmlSettings();
            if (c.blParsed)
            {
                ASSERT_TRUE(ParseColour(*batchsettings.m_pXmlSettings));
            }
        }
        EXPECT_EQ(batchsettings.SetCompression(), c.blExpected) << c.blObject << c.blParsed;
        // The line is expected exactly when the call returns false, so the first row looks for the
        // message ending in 1. The text is matched letter for letter and has to change together
        // with the logged message.
        EXPECT_EQ(logcapture.Contains("unable to set compresison: " + std::to_string(c.u8Compressed)), !c.blExpected);
    }
}

TEST(BatchSettings, ClearZeroFillsAndReleases)
{
    CBatchSettings batchsettings;
    batchsettings.CreateXmlSettings();
    SStrCpy(batchsettings.m_szFilePrefix, sizeof(batchsettings.m_szFilePrefix), "img");
    SStrCpy(batchsettings.m_szSourceFolder, sizeof(batchsettings.m_szSourceFolder), "/a");
    batchsettings.m_bCompressed = 1;
    batchsettings.m_bAdobeRgb = 1;
    // The object has to be released before its pointer is zeroed, or nothing would be left to
    // delete it by.
    batchsettings.Clear();
    EXPECT_EQ(batchsettings.m_pXmlSettings, nullptr);
    EXPECT_EQ(batchsettings.m_bOwnsXmlSettings, 0);
    EXPECT_STREQ(batchsettings.m_szFilePrefix, "");
    EXPECT_STREQ(batchsettings.m_szSourceFolder, "");
    EXPECT_EQ(batchsettings.m_lStartingValue, 0);
    EXPECT_EQ(batchsettings.m_lCounterDigits, 0);
    EXPECT_EQ(batchsettings.m_bProcessImages, 0);
    EXPECT_EQ(batchsettings.m_bCompressed, 0);
    EXPECT_EQ(batchsettings.m_bAdobeRgb, 0);
    // The text fields hold what the command line allows: 511 characters.
    EXPECT_EQ(sizeof(batchsettings.m_szFilePrefix), 512u);
    EXPECT_EQ(sizeof(batchsettings.m_szSourceFolder), 512u);
    EXPECT_EQ(sizeof(batchsettings.m_szDestinationFolder), 512u);
}

// A new record is zero in every field: the writers give the values a batch
// uses (the dialog, the command line), never the record itself.
TEST(BatchSettings, ANewRecordIsZeroFilled)
{
    const CBatchSettings batchsettings;
    const CBatchSettings *pbatchsettingsHeap = new CBatchSettings();
    // The same checks run on a record declared without an initialiser and on one made with new and
    // parentheses, so the zeros must not depend on how the record is created.
    for (const CBatchSettings *pbs : {&batchsettings, pbatchsettingsHeap})
    {
        EXPECT_EQ(pbs->m_bScannerSource, 0);
        EXPECT_STREQ(pbs->m_szModelDirectory, "");
        EXPECT_STREQ(pbs->m_szSourceFolder, "");
        EXPECT_EQ(pbs->m_bShowScanningWindow, 0);
        EXPECT_EQ(pbs->m_bProcessImages, 0);
        EXPECT_STREQ(pbs->m_szDestinationFolder, "");
        EXPECT_STREQ(pbs->m_szFilePrefix, "");
        EXPECT_EQ(pbs->m_lStartingValue, 0);
        EXPECT_EQ(pbs->m_lCounterDigits, 0);
        EXPECT_EQ(pbs->m_bCompressed, 0);
        EXPECT_EQ(pbs->m_bAdobeRgb, 0);
        EXPECT_STREQ(pbs->m_szSerialNumber, "");
        EXPECT_EQ(pbs->m_wszSerialNumber[0], 0);
        EXPECT_STREQ(pbs->m_szIllumination, "");
        EXPECT_EQ(pbs->m_pXmlSettings, nullptr);
        EXPECT_EQ(pbs->m_bOwnsXmlSettings, 0);
    }
    delete pbatchsettingsHeap;
    // Each size includes the terminating null, so 64 leaves room for 63 characters and 16 for 15.
    EXPECT_EQ(sizeof(batchsettings.m_szModelDirectory), 64u);
    EXPECT_EQ(sizeof(batchsettings.m_szSerialNumber), 16u);
    EXPECT_EQ(sizeof(batchsettings.m_szIllumination), 64u);
}
} // namespace
