// Tests of the extended image information: the request sets, item names,
// values as text in each mode, and answers that do not fit their room.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "os_coscfg.h"
#include "os_cosmem.h"
#include "testutil.h"
#include "twainextimageinfo.h"

// Checks how CTwainExtImageInfo builds requests for extended image information and turns the
// answers into text. The static object registers the memory environment before the tests run. Most
// tests take a block from BuildRequest through Answer, fill its items as a data source would and
// compare what FormatItem makes of them. An item holds its value directly or a handle to it;
// FormatItem reads the handle, releases it and sets the item to 0, which the tests check to prove
// that nothing can be released twice. The last test calls the append functions directly with
// buffers that are too small.
struct MemSetUp
{
    MemSetUp() { AddMemEnvironment(); }
} s_memsetup;

namespace
{
// A request of one item, answered as the data source would.
struct Answer
{
    TW_EXTIMAGEINFO *p;
    // The count is set after the request is built, as a source would change it. a_u32Items must
    // stay within the room BuildRequest gave the block, because operator[] does not check its
    // index.
    Answer(CTwainExtImageInfo &a_info, uint32_t a_u32Items) : p(a_info.BuildRequest(TWEIREQ_BARCODE))
    {
        p->NumInfos = a_u32Items;
    }
    // Gives back the block but not the handles in its items; those are left to FormatItem or to
    // the test. An Answer must not be copied, as both copies would release the same block.
    ~Answer() { OSMEMFREE(p); }
    TW_INFO &operator[](int i) { return p->Info[i]; }
};

TEST(TwainExtImageInfo, ThePageRequestHoldsTheFiveItemsInOrder)
{
    CTwainExtImageInfo info;
    TW_EXTIMAGEINFO *p = info.BuildRequest(0x1010);
    ASSERT_NE(nullptr, p);
    const uint16_t au16[] = {TWEI_HDR_PAGEIMAGENUMBER, TWEI_HDR_DITHER, TWEI_HDR_LENGTH, TWEI_HDR_PAGENUMBER, TWEI_HDR_XML};
    ASSERT_EQ(5u, (uint32_t)p->NumInfos);
    for (int i = 0; i < 5; i++)
    {
        EXPECT_EQ(au16[i], (uint16_t)p->Info[i].InfoID) << i;
    }
    // The room is larger than the five items asked for, and the room is what limits reading, as
    // the status test shows with a raised count.
    EXPECT_EQ(32u, CTwainExtImageInfo::RequestCapacity(0x1010));
    OSMEMFREE(p);
    p = info.BuildRequest(TWEIREQ_EVERYTHING);
    EXPECT_LE(p->NumInfos, 128u);
    EXPECT_EQ(80u, (uint32_t)p->NumInfos);
    OSMEMFREE(p);
}

TEST(TwainExtImageInfo, NamesOfKnownAndUnknownIds)
{
    CTwainExtImageInfo info;
    EXPECT_STREQ("TWEI_HDR_XML", info.IdName(TWEI_HDR_XML));
    EXPECT_STREQ("TWEI_BARCODETYPE", info.IdName(TWEI_BARCODETYPE));
    // An id without a name is written as hexadecimal, and that text then serves as the tag name
    // too.
    EXPECT_STREQ("0x9001", info.IdName(0x9001));
}

// The value is kept as a signed 64-bit number so that one table can hold both unsigned values and
// negative angles.
struct InlineCase
{
    uint16_t u16Id;
    uint16_t u16Type;
    int64_t i64Value;
    int32_t i32Mode;
    const char *szExpected;
};

TEST(TwainExtImageInfo, InlineValuesAsText)
{
    // The XML mode interprets where the plain mode does not: an angle of 10005 becomes 1.0005 in
    // XML but stays 10005 in plain text. The angle -5 becomes -0.0005, so the sign must survive a
    // whole part of 0. The time 93005 has five digits and is filled up to 09:30:05.
    const InlineCase acase[] = {
        {TWEI_BARCODETYPE, TWTY_UINT32, 20, TWEIMODE_XML, "\t<TWEI_BARCODETYPE>TWBT_QRCODE</TWEI_BARCODETYPE>\n"},
        {TWEI_SKEWORIGINALANGLE, TWTY_INT32, 10005, TWEIMODE_XML, "\t<TWEI_SKEWORIGINALANGLE>1.0005</TWEI_SKEWORIGINALANGLE>\n"},
        {TWEI_SKEWORIGINALANGLE, TWTY_INT32, -5, TWEIMODE_XML, "\t<TWEI_SKEWORIGINALANGLE>-0.0005</TWEI_SKEWORIGINALANGLE>\n"},
        {TWEI_SKEWORIGINALANGLE, TWTY_INT32, 10005, TWEIMODE_PLAIN, "10005"},
        {TWEI_HDR_DATE, TWTY_UINT32, 241231, TWEIMODE_XML, "\t<TWEI_HDR_DATE>24/12/31</TWEI_HDR_DATE>\n"},
        {TWEI_HDR_TIME, TWTY_UINT32, 93005, TWEIMODE_XML, "\t<TWEI_HDR_TIME>09:30:05</TWEI_HDR_TIME>\n"},
        {TWEI_PAGESIDE, TWTY_UINT16, 2, TWEIMODE_PLAIN, "TWCS_BOTTOM"},
        {TWEI_IMAGEMERGED, TWTY_BOOL, 7, TWEIMODE_PLAIN, "TRUE (7)"},
        {TWEI_HDR_PAGENUMBER, TWTY_UINT32, 12, TWEIMODE_LINE, "TWEI_HDR_PAGENUMBER.............TWTY_UINT32.......12"},
    };
    CTwainExtImageInfo info;
    for (const InlineCase &c : acase)
    {
        Answer answer(info, 1);
        answer[0].InfoID = c.u16Id;
        answer[0].ItemType = c.u16Type;
        answer[0].NumItems = 1;
        answer[0].ReturnCode = TWRC_SUCCESS;
        const int32_t i32 = (int32_t)c.i64Value;
        uint32_t u32;
        // Copies the 32 bits as they are, so -5 becomes 0xFFFFFFFB with nothing above it.
        // Assigning the signed number directly would extend the sign into the upper half of a
        // wider Item.
        memcpy(&u32, &i32, 4);
        answer[0].Item = u32;
        EXPECT_STREQ(c.szExpected, info.FormatItem(answer.p, 0, c.i32Mode, 32)) << c.szExpected;
    }
}

TEST(TwainExtImageInfo, StatusTextsOfItemsWithoutValue)
{
    CTwainExtImageInfo info;
    Answer answer(info, 1);
    answer[0].InfoID = TWEI_HDR_DITHER;
    // No type or value is set: a return code other than success decides the text alone.
    answer[0].ReturnCode = TWRC_DATANOTAVAILABLE;
    EXPECT_STREQ("\t<TWEI_HDR_DITHER>*** not available ***</TWEI_HDR_DITHER>\n", info.FormatItem(answer.p, 0, TWEIMODE_XML, 32));
    answer[0].ReturnCode = TWRC_INFONOTSUPPORTED;
    EXPECT_STREQ("\t<TWEI_HDR_DITHER>*** unsupported ***</TWEI_HDR_DITHER>\n", info.FormatItem(answer.p, 0, TWEIMODE_XML, 32));
    // Index 1 lies past the single item of the answer, so not even its id is used and the name
    // becomes 0x0000.
    EXPECT_STREQ("\t<0x0000>*** not returned ***</0x0000>\n", info.FormatItem(answer.p, 1, TWEIMODE_XML, 32));
    // A count the source raised beyond the request's room is not read.
    answer.p->NumInfos = 1000;
    EXPECT_STREQ("\t<0x0000>*** not returned ***</0x0000>\n", info.FormatItem(answer.p, 40, TWEIMODE_XML, 32));
}

TEST(TwainExtImageInfo, ABarcodeTextWithABinaryByteIsWrittenInHex)
{
    CTwainExtImageInfo info;
    Answer answer(info, 2);
    answer[0].InfoID = TWEI_BARCODETEXTLENGTH;
    answer[0].ItemType = TWTY_UINT32;
    answer[0].NumItems = 1;
    // The length comes from this separate item, because the text below has three bytes and no
    // terminator.
    answer[0].Item = 3;
    // Allocated with calloc because the handle passes to the code under test, which releases it.
    char *pc = (char *)calloc(1, 3);
    pc[0] = 'A';
    pc[1] = 1;
    pc[2] = 'z';
    answer[1].InfoID = TWEI_BARCODETEXT;
    answer[1].ItemType = TWTY_HANDLE;
    answer[1].NumItems = 1;
    answer[1].Item = (uintptr_t)pc;
    // The byte 1 is not printable, so the whole text changes to hex, the letters included: 'A', 1
    // and 'z' give "41 01 7a ", with a blank after each byte.
    EXPECT_STREQ("\t<TWEI_BARCODETEXT type=\"hex\">41 01 7a </TWEI_BARCODETEXT>\n", info.FormatItem(answer.p, 1, TWEIMODE_XML, 32));
    EXPECT_EQ(0u, (uintptr_t)answer[1].Item);
}

TEST(TwainExtImageInfo, TheXmlItemGivesItsTextAndFreesItsHandle)
{
    CTwainExtImageInfo info;
    Answer answer(info, 1);
    const char szXml[] = "<reportimage><imagesize>10</imagesize></reportimage>";
    // Copied with its terminator, which marks the end of the text here; unlike the barcode text it
    // has no length item beside it.
    char *pc = (char *)calloc(1, sizeof(szXml));
    memcpy(pc, szXml, sizeof(szXml));
    answer[0].InfoID = TWEI_HDR_XML;
    answer[0].ItemType = TWTY_HANDLE;
    answer[0].NumItems = 1;
    answer[0].Item = (uintptr_t)pc;
    EXPECT_EQ(std::string("\t<TWEI_HDR_XML>") + szXml + "</TWEI_HDR_XML>\n", info.FormatItem(answer.p, 0, TWEIMODE_XML, 32));
    EXPECT_EQ(0u, (uintptr_t)answer[0].Item);
}

// Values that do not fit the item come in a handle: several fixed-point
// values, several plain handles. Each value is read from the handle and
// nothing past the item or the handle is read.
TEST(TwainExtImageInfo, SeveralFixedPointValuesOrHandlesAreReadFromTheItemsHandle)
{
    CTwainExtImageInfo info;
    {
        Answer answer(info, 1);
        TW_FIX32 *pfix = (TW_FIX32 *)calloc(5, sizeof(TW_FIX32));
        for (int i = 0; i < 5; i++)
        {
            // The two halves are written as separate whole numbers with a dot between: for i = 1
            // they are 2 and 10, which gives "2.10".
            pfix[i].Whole = (TW_INT16)(i + 1);
            pfix[i].Frac = (TW_UINT16)(i * 10);
        }
        answer[0].InfoID = TWEI_BARCODEX;
        answer[0].ItemType = TWTY_FIX32;
        answer[0].NumItems = 5;
        answer[0].ReturnCode = TWRC_SUCCESS;
        answer[0].Item = (uintptr_t)pfix;
        EXPECT_STREQ("1.0;2.10;3.20;4.30;5.40", info.FormatItem(answer.p, 0, TWEIMODE_PLAIN, 32));
        // The handle was the answer's: released with it.
        EXPECT_EQ(0u, (uintptr_t)answer[0].Item);
    }
    {
        // One value stays in the item itself.
        Answer answer(info, 1);
        answer[0].InfoID = TWEI_BARCODEX;
        answer[0].ItemType = TWTY_FIX32;
        answer[0].NumItems = 1;
        answer[0].ReturnCode = TWRC_SUCCESS;
        TW_FIX32 fix = {-3, 7};
        uint32_t u32;
        // Both 16-bit halves fit the item's lower 32 bits, so a single value needs no handle and
        // is copied in as bytes.
        memcpy(&u32, &fix, 4);
        answer[0].Item = u32;
        EXPECT_STREQ("-3.7", info.FormatItem(answer.p, 0, TWEIMODE_PLAIN, 32));
    }
    {
        Answer answer(info, 1);
        TW_HANDLE *ph = (TW_HANDLE *)calloc(3, sizeof(TW_HANDLE));
        // These addresses point to nothing. They may be printed but neither read nor released;
        // only the array that holds them is a real allocation.
        ph[0] = (TW_HANDLE)(uintptr_t)0x1000;
        ph[1] = (TW_HANDLE)(uintptr_t)0x2000;
        ph[2] = (TW_HANDLE)(uintptr_t)0x3000;
        answer[0].InfoID = TWEI_BARCODEY;
        answer[0].ItemType = TWTY_HANDLE;
        answer[0].NumItems = 3;
        answer[0].ReturnCode = TWRC_SUCCESS;
        answer[0].Item = (uintptr_t)ph;
        char szExpected[128];
        // How %p looks depends on the platform, so the expected text is made with the same format.
        snprintf(szExpected, sizeof(szExpected), "HANDLE %p;HANDLE %p;HANDLE %p", (void *)0x1000, (void *)0x2000, (void *)0x3000);
        EXPECT_STREQ(szExpected, info.FormatItem(answer.p, 0, TWEIMODE_PLAIN, 32));
        EXPECT_EQ(0u, (uintptr_t)answer[0].Item);
    }
}

// What an answer releases: a second barcode text of bytes, not of texts,
// holds no handles to release; two text items of one length item release
// its handle once.
TEST(TwainExtImageInfo, AnAnswerReleasesEachHandleOnce)
{
    CTwainExtImageInfo info;
    {
        Answer answer(info, 1);
        uint8_t *pu8 = (uint8_t *)calloc(1, 16);
        // Eight bytes of 0x41 would pass for one 64-bit pointer. Taking this item for an array of
        // handles would release that address, so the type has to be looked at and not only the id.
        memset(pu8, 0x41, 8);
        answer[0].InfoID = TWEI_BARCODETEXT2;
        answer[0].ItemType = TWTY_UINT8;
        answer[0].NumItems = 8;
        answer[0].ReturnCode = TWRC_SUCCESS;
        answer[0].Item = (uintptr_t)pu8;
        EXPECT_STREQ("65;65;65;65;65;65;65;65", info.FormatItem(answer.p, 0, TWEIMODE_PLAIN, 32));
        EXPECT_EQ(0u, (uintptr_t)answer[0].Item);
    }
    {
        Answer answer(info, 3);
        uint32_t *pu32Lengths = (uint32_t *)calloc(2, sizeof(uint32_t));
        pu32Lengths[0] = 1;
        pu32Lengths[1] = 2;
        answer[0].InfoID = TWEI_BARCODETEXTLENGTH;
        answer[0].ItemType = TWTY_UINT32;
        answer[0].NumItems = 2;
        answer[0].ReturnCode = TWRC_SUCCESS;
        answer[0].Item = (uintptr_t)pu32Lengths;
        // Keeps the text pointers, since the arrays that carry them are released while the texts
        // of the first item are not.
        char *apc[2][2];
        for (int i = 0; i < 2; i++)
        {
            TW_HANDLE *ph = (TW_HANDLE *)calloc(2, sizeof(TW_HANDLE));
            apc[i][0] = strdup("a");
            apc[i][1] = strdup("bc");
            ph[0] = apc[i][0];
            ph[1] = apc[i][1];
            answer[1 + i].InfoID = i == 0 ? TWEI_BARCODETEXT : TWEI_BARCODETEXT2;
            answer[1 + i].ItemType = TWTY_HANDLE;
            answer[1 + i].NumItems = 2;
            answer[1 + i].ReturnCode = TWRC_SUCCESS;
            answer[1 + i].Item = (uintptr_t)ph;
        }
        EXPECT_STREQ("1;2", info.FormatItem(answer.p, 0, TWEIMODE_PLAIN, 32));
        EXPECT_STREQ("a;bc", info.FormatItem(answer.p, 1, TWEIMODE_PLAIN, 32));
        // The length item's handle is gone once the first text item has been formatted, although
        // both text items belong to it.
        EXPECT_EQ(0u, (uintptr_t)answer[0].Item);
        // With no lengths left, the second text item gives a status text instead of its texts, yet
        // its own handle is still given back and the item set to 0.
        EXPECT_STREQ("\t<TWEI_BARCODETEXT2>*** unknown status ***</TWEI_BARCODETEXT2>\n", info.FormatItem(answer.p, 2, TWEIMODE_XML, 32));
        EXPECT_EQ(0u, (uintptr_t)answer[2].Item);
        // The first text item's texts stay the caller's, as a single
        // barcode text item gives only its own handle back.
        free(apc[0][0]);
        free(apc[0][1]);
    }
}

TEST(TwainExtImageInfo, AppendingStopsAtTheEndOfTheOutput)
{
    CTwainExtImageInfo info;
    char sz[8] = "";
    // Eight characters and a terminator cannot fit into eight bytes. The call answers false, and
    // the output stays a terminated text holding only the opening sign.
    EXPECT_FALSE(info.AppendString("abcdefgh", 32, TWEIMODE_LINE, sz, sizeof(sz)));
    EXPECT_STREQ("<", sz);
    // Even one more character is refused, with the output still holding the "<" from before.
    EXPECT_FALSE(info.AppendString("x", 256, TWEIMODE_LINE, sz, sizeof(sz)));
    char szHex[10] = "<a>";
    const uint8_t au8[] = {0, 1, 2, 3};
    // Three of the ten bytes are already taken by "<a>". Four values at three characters each, as
    // in "00 ", need twelve more, so the call must stop early.
    EXPECT_FALSE(info.AppendBytes(au8, 4, TWEIMODE_XML, szHex, sizeof(szHex)));
    EXPECT_LT(strlen(szHex), sizeof(szHex));
}
} // namespace
