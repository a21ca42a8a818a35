/*
 * Builds the request for a TWAIN source's extended image information and turns each answered entry
 * into text: a dotted line, XML, plain values or log lines. BuildRequest fills in the ids; after
 * the source has answered, FormatItem describes one entry in an Item, FormatValues writes its
 * values into the one output buffer, and Release unlocks and frees what the entry held. Log mode
 * frees nothing, so an entry can be logged first and formatted in another mode afterwards. The
 * returned text is the shared buffer and lasts until the next FormatItem call.
 */
#include "twainextimageinfo.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "os_coscfg.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"

namespace
{
struct IdNameRow
{
    uint16_t u16Id;
    const char *szName;
};

// The name is made from the constant itself, so number and text of a row cannot drift apart.
#define ROW(id) {id, #id}
// IdName searches this table; an id without a row is shown as a hexadecimal number.
const IdNameRow s_aidnamerow[] = {
    ROW(TWEI_BARCODECONFIDENCE), ROW(TWEI_BARCODECOUNT), ROW(TWEI_BARCODEROTATION), ROW(TWEI_BARCODETEXT), ROW(TWEI_BARCODETEXT2),
    ROW(TWEI_BARCODETEXTLENGTH), ROW(TWEI_BARCODETYPE), ROW(TWEI_BARCODEX), ROW(TWEI_BARCODEY), ROW(TWEI_BOOKNAME), ROW(TWEI_CAMERA),
    ROW(TWEI_CHAPTERNUMBER), ROW(TWEI_DESKEWSTATUS), ROW(TWEI_DOCUMENTNUMBER), ROW(TWEI_FILESYSTEMSOURCE), ROW(TWEI_FRAME),
    ROW(TWEI_FRAMENUMBER), ROW(TWEI_IAFIELDA_VALUE), ROW(TWEI_IAFIELDB_VALUE), ROW(TWEI_IAFIELDC_VALUE), ROW(TWEI_IAFIELDD_VALUE),
    ROW(TWEI_IAFIELDE_VALUE), ROW(TWEI_IALEVEL), ROW(TWEI_ICCPROFILE), ROW(TWEI_IMAGEMERGED), ROW(TWEI_MAGDATA), ROW(TWEI_MAGDATALENGTH),
    ROW(TWEI_MAGTYPE), ROW(TWEI_PAGENUMBER), ROW(TWEI_PAGESIDE), ROW(TWEI_PAPERCOUNT), ROW(TWEI_PATCHCODE), ROW(TWEI_PIXELFLAVOR),
    ROW(TWEI_PRINTER), ROW(TWEI_PRINTERTEXT), ROW(TWEI_SKEWORIGINALANGLE), ROW(TWEI_TWAINDIRECTMETADATA),
    ROW(TWEI_HDR_AUTOCOLORAMOUNT), ROW(TWEI_HDR_AUTOCOLORDETECTED), ROW(TWEI_HDR_AUTOCOLORTHRESHOLD), ROW(TWEI_HDR_BINARIZATIONQUALITY),
    ROW(TWEI_HDR_BITORDER), ROW(TWEI_HDR_BOOKNAME_A), ROW(TWEI_HDR_BOOKNAME_B), ROW(TWEI_HDR_BOOKNAME_C), ROW(TWEI_HDR_BOOKNAME_D),
    ROW(TWEI_HDR_COMPRESSION), ROW(TWEI_HDR_DATE), ROW(TWEI_HDR_DESKEW), ROW(TWEI_HDR_DESKEWANGLE), ROW(TWEI_HDR_DITHER),
    ROW(TWEI_HDR_DOCUMENTCOUNT), ROW(TWEI_HDR_DROPOUTSTATUS), ROW(TWEI_HDR_DUALSTACKINGSTACK), ROW(TWEI_HDR_ENDOFSHEET),
    ROW(TWEI_HDR_FEATUREPATCH), ROW(TWEI_HDR_IMAGEADDRESSDEFS), ROW(TWEI_HDR_IMAGEADDRESSSTRING), ROW(TWEI_HDR_IMAGENUMBER),
    ROW(TWEI_HDR_LENGTH), ROW(TWEI_HDR_LEVEL), ROW(TWEI_HDR_LINELENGTH), ROW(TWEI_HDR_LONGPAPERLASTSEGMENT), ROW(TWEI_HDR_LONGPAPERSEGMENT),
    ROW(TWEI_HDR_MULTIFEED), ROW(TWEI_HDR_PAGEIMAGENUMBER), ROW(TWEI_HDR_PAGELENGTH), ROW(TWEI_HDR_PAGENUMBER), ROW(TWEI_HDR_PAGESIDE),
    ROW(TWEI_HDR_PAPERDESTINATION), ROW(TWEI_HDR_PATCHDETECTED), ROW(TWEI_HDR_PRINTERINDEX), ROW(TWEI_HDR_PRINTERSTRING),
    ROW(TWEI_HDR_RAWIMAGEHEADER), ROW(TWEI_HDR_RESOLUTION), ROW(TWEI_HDR_SLEEVETYPE), ROW(TWEI_HDR_STAMPCOUNT), ROW(TWEI_HDR_STAMPEDSTRING),
    ROW(TWEI_HDR_MULTIIMAGEINDEX), ROW(TWEI_HDR_MULTIIMAGETOTAL), ROW(TWEI_HDR_TIME), ROW(TWEI_HDR_XML), ROW(TWEI_HDR_XOFFSET),
    ROW(TWEI_HDR_YOFFSET),
};

// These lists are the groups of ids that BuildRequest appends whole. Their order becomes the order
// of the entries in the request, and FormatItem depends on that order for texts and their lengths.
const uint16_t s_au16Page[] = {TWEI_HDR_PAGEIMAGENUMBER, TWEI_HDR_DITHER, TWEI_HDR_LENGTH, TWEI_HDR_PAGENUMBER};
// Both texts stand before their length item, and so does the text in s_au16Mag. Formatted in this
// order, the texts read the lengths while the length item still holds its handle, and that item
// releases the handle itself at the end.
const uint16_t s_au16Barcode[] = {TWEI_BARCODECOUNT, TWEI_BARCODETEXT,     TWEI_BARCODETEXT2, TWEI_BARCODETEXTLENGTH, TWEI_BARCODETYPE,
                                  TWEI_BARCODEROTATION, TWEI_BARCODEX, TWEI_BARCODEY,     TWEI_BARCODECONFIDENCE};
const uint16_t s_au16Standard1[] = {TWEI_CAMERA,         TWEI_BOOKNAME,       TWEI_CHAPTERNUMBER,  TWEI_DOCUMENTNUMBER, TWEI_PAGENUMBER,
                                    TWEI_PAPERCOUNT,     TWEI_FRAMENUMBER,    TWEI_DESKEWSTATUS,   TWEI_FILESYSTEMSOURCE, TWEI_FRAME,
                                    TWEI_IAFIELDA_VALUE, TWEI_IAFIELDB_VALUE, TWEI_IAFIELDC_VALUE, TWEI_IAFIELDD_VALUE, TWEI_IALEVEL};
const uint16_t s_au16Standard2[] = {TWEI_IMAGEMERGED, TWEI_PAGESIDE, TWEI_PATCHCODE, TWEI_PIXELFLAVOR, TWEI_PRINTER, TWEI_PRINTERTEXT, TWEI_SKEWORIGINALANGLE};
const uint16_t s_au16Mag[] = {TWEI_MAGDATA, TWEI_MAGDATALENGTH, TWEI_MAGTYPE};
const uint16_t s_au16Custom[] = {
    TWEI_HDR_AUTOCOLORAMOUNT,   TWEI_HDR_AUTOCOLORDETECTED, TWEI_HDR_AUTOCOLORTHRESHOLD, TWEI_HDR_BINARIZATIONQUALITY, TWEI_HDR_BITORDER,
    TWEI_HDR_BOOKNAME_A,        TWEI_HDR_BOOKNAME_B,        TWEI_HDR_BOOKNAME_C,         TWEI_HDR_BOOKNAME_D,         TWEI_HDR_COMPRESSION,
    TWEI_HDR_DATE,              TWEI_HDR_DESKEW,            TWEI_HDR_DESKEWANGLE,        TWEI_HDR_DOCUMENTCOUNT,      TWEI_HDR_DROPOUTSTATUS,
    TWEI_HDR_DUALSTACKINGSTACK, TWEI_HDR_ENDOFSHEET,        TWEI_HDR_FEATUREPATCH,       TWEI_HDR_IMAGEADDRESSDEFS,   TWEI_HDR_IMAGEADDRESSSTRING,
    TWEI_HDR_IMAGENUMBER,       TWEI_HDR_LENGTH,            TWEI_HDR_LEVEL,              TWEI_HDR_LINELENGTH,         TWEI_HDR_LONGPAPERLASTSEGMENT,
    TWEI_HDR_LONGPAPERSEGMENT,  TWEI_HDR_MULTIFEED,         TWEI_HDR_PAGEIMAGENUMBER,    TWEI_HDR_PAGELENGTH,         TWEI_HDR_PAGENUMBER,
    TWEI_HDR_PAGESIDE,          TWEI_HDR_PAPERDESTINATION,  TWEI_HDR_PATCHDETECTED,      TWEI_HDR_PRINTERINDEX,       TWEI_HDR_PRINTERSTRING,
    TWEI_HDR_RESOLUTION,        TWEI_HDR_SLEEVETYPE,        TWEI_HDR_STAMPEDSTRING,      TWEI_HDR_STAMPCOUNT,         TWEI_HDR_MULTIIMAGEINDEX,
    TWEI_HDR_MULTIIMAGETOTAL,   TWEI_HDR_TIME,              TWEI_HDR_XOFFSET,            TWEI_HDR_YOFFSET};

// The id is part of the key because one number has different names under different ids: 1 is
// TWBT_2OF5INTERLEAVED for TWEI_BARCODETYPE but TWCS_TOP for TWEI_PAGESIDE.
struct ValueName
{
    uint16_t u16Id;
    uint32_t u32Value;
    const char *szName;
};

const ValueName s_avaluename[] = {
    {TWEI_BARCODETYPE, 0, "TWBT_3OF9"},
    {TWEI_BARCODETYPE, 1, "TWBT_2OF5INTERLEAVED"},
    {TWEI_BARCODETYPE, 2, "TWBT_2OF5NONINTERLEAVED"},
    {TWEI_BARCODETYPE, 3, "TWBT_CODE93"},
    {TWEI_BARCODETYPE, 4, "TWBT_CODE128"},
    {TWEI_BARCODETYPE, 5, "TWBT_UCC128"},
    {TWEI_BARCODETYPE, 6, "TWBT_CODABAR"},
    {TWEI_BARCODETYPE, 7, "TWBT_UPCA"},
    {TWEI_BARCODETYPE, 8, "TWBT_UPCE"},
    {TWEI_BARCODETYPE, 9, "TWBT_EAN8"},
    {TWEI_BARCODETYPE, 10, "TWBT_EAN13"},
    {TWEI_BARCODETYPE, 11, "TWBT_POSTNET"},
    {TWEI_BARCODETYPE, 12, "TWBT_PDF417"},
    {TWEI_BARCODETYPE, 13, "TWBT_2OF5INDUSTRIAL"},
    {TWEI_BARCODETYPE, 14, "TWBT_2OF5MATRIX"},
    {TWEI_BARCODETYPE, 15, "TWBT_2OF5DATALOGIC"},
    {TWEI_BARCODETYPE, 16, "TWBT_2OF5IATA"},
    {TWEI_BARCODETYPE, 17, "TWBT_3OF9FULLASCII"},
    {TWEI_BARCODETYPE, 18, "TWBT_CODABARWITHSTARTSTOP"},
    {TWEI_BARCODETYPE, 19, "TWBT_MAXICODE"},
    {TWEI_BARCODETYPE, 20, "TWBT_QRCODE"},
    {TWEI_BARCODEROTATION, 0, "TWBCOR_ROT0"},
    {TWEI_BARCODEROTATION, 1, "TWBCOR_ROT90"},
    {TWEI_BARCODEROTATION, 2, "TWBCOR_ROT180"},
    {TWEI_BARCODEROTATION, 3, "TWBCOR_ROT270"},
    {TWEI_BARCODEROTATION, 4, "TWBCOR_ROTX"},
    {TWEI_HDR_BITORDER, 0, "TWBO_LSBFIRST"},
    {TWEI_HDR_BITORDER, 1, "TWBO_MSBFIRST"},
    {TWEI_DESKEWSTATUS, 0, "TWDSK_SUCCESS"},
    {TWEI_DESKEWSTATUS, 1, "TWDSK_REPORTONLY"},
    {TWEI_DESKEWSTATUS, 2, "TWDSK_FAIL"},
    {TWEI_DESKEWSTATUS, 3, "TWDSK_DISABLED"},
    {TWEI_HDR_DESKEW, 0, "TWDSK_SUCCESS"},
    {TWEI_HDR_DESKEW, 1, "TWDSK_REPORTONLY"},
    {TWEI_HDR_DESKEW, 2, "TWDSK_FAIL"},
    {TWEI_HDR_DESKEW, 3, "TWDSK_DISABLED"},
    {TWEI_PAGESIDE, 1, "TWCS_TOP"},
    {TWEI_PAGESIDE, 2, "TWCS_BOTTOM"},
    {TWEI_PIXELFLAVOR, 0, "TWPF_CHOCOLATE"},
    {TWEI_PIXELFLAVOR, 1, "TWPF_VANILLA"},
    {TWEI_HDR_BINARIZATIONQUALITY, 1, "TWBQ_NOISY"},
    {TWEI_HDR_BINARIZATIONQUALITY, 0, "TWBQ_NORMAL"},
    {TWEI_IMAGEMERGED, 0, "FALSE"},
    {TWEI_IMAGEMERGED, 1, "TRUE"},
    {TWEI_HDR_AUTOCOLORDETECTED, 0, "FALSE"},
    {TWEI_HDR_AUTOCOLORDETECTED, 1, "TRUE"},
    {TWEI_HDR_ENDOFSHEET, 0, "FALSE"},
    {TWEI_HDR_ENDOFSHEET, 1, "TRUE"},
    {TWEI_HDR_LONGPAPERLASTSEGMENT, 0, "FALSE"},
    {TWEI_HDR_LONGPAPERLASTSEGMENT, 1, "TRUE"},
    {TWEI_HDR_MULTIFEED, 0, "FALSE"},
    {TWEI_HDR_MULTIFEED, 1, "TRUE"},
    {TWEI_HDR_PATCHDETECTED, 0, "FALSE"},
    {TWEI_HDR_PATCHDETECTED, 1, "TRUE"},
};

// Says only that the id has some named values. A given number may still lack a name, in which case
// ValueNameOf returns null and FormatValues prints the number.
bool HasValueNames(uint16_t a_u16Id)
{
    for (const ValueName &vn : s_avaluename)
    {
        if (vn.u16Id == a_u16Id)
        {
            return true;
        }
    }
    return false;
}

const char *ValueNameOf(uint16_t a_u16Id, uint32_t a_u32Value)
{
    for (const ValueName &vn : s_avaluename)
    {
        if (vn.u16Id == a_u16Id && vn.u32Value == a_u32Value)
        {
            return vn.szName;
        }
    }
    return nullptr;
}

// Entries that carry one whole text behind a handle, whatever their item count says. FormatItem
// also asks for a type that can hold text.
bool IsTextHandle(uint16_t a_u16Id)
{
    return a_u16Id == TWEI_TWAINDIRECTMETADATA || a_u16Id == TWEI_HDR_XML;
}

// Entries whose 32-bit integer counts ten-thousandths; FormatItem gives them the divisor 10000,
// which shows in XML mode alone.
bool IsScaled(uint16_t a_u16Id)
{
    return a_u16Id == TWEI_SKEWORIGINALANGLE || a_u16Id == TWEI_HDR_DESKEWANGLE;
}

// The length item of a text item of a length pair, else 0.
uint16_t LengthItemOf(uint16_t a_u16Id)
{
    if (a_u16Id == TWEI_BARCODETEXT || a_u16Id == TWEI_BARCODETEXT2)
    {
        // Two texts share this one length item, so whoever releases its handle must also clear it
        // there, as Release does.
        return TWEI_BARCODETEXTLENGTH;
    }
    return a_u16Id == TWEI_MAGDATA ? TWEI_MAGDATALENGTH : 0;
}

// The bytes from one value to the next in a block of values. An unknown type gives 0; FormatValues
// then reads no value and prints the type number instead.
uint32_t TypeSize(uint16_t a_u16Type)
{
    switch (a_u16Type)
    {
    case TWTY_INT8:
    case TWTY_UINT8:
        return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL:
        return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32:
        return 4;
    case TWTY_FRAME:
        return sizeof(TW_FRAME);
    case TWTY_STR32:
        return sizeof(TW_STR32);
    case TWTY_STR64:
        return sizeof(TW_STR64);
    case TWTY_STR128:
        return sizeof(TW_STR128);
    case TWTY_STR255:
        return sizeof(TW_STR255);
    case TWTY_HANDLE:
        return sizeof(TW_HANDLE);
    default:
        return 0;
    }
}

// Answers with a text for an unknown type too, because FormatValues measures the name without a
// null check.
const char *TypeName(uint16_t a_u16Type)
{
    switch (a_u16Type)
    {
    case TWTY_INT8:
        return "TWTY_INT8";
    case TWTY_INT16:
        return "TWTY_INT16";
    case TWTY_INT32:
        return "TWTY_INT32";
    case TWTY_UINT8:
        return "TWTY_UINT8";
    case TWTY_UINT16:
        return "TWTY_UINT16";
    case TWTY_UINT32:
        return "TWTY_UINT32";
    case TWTY_BOOL:
        return "TWTY_BOOL";
    case TWTY_FIX32:
        return "TWTY_FIX32";
    case TWTY_FRAME:
        return "TWTY_FRAME";
    case TWTY_STR32:
        return "TWTY_STR32";
    case TWTY_STR64:
        return "TWTY_STR64";
    case TWTY_STR128:
        return "TWTY_STR128";
    case TWTY_STR255:
        return "TWTY_STR255";
    case TWTY_HANDLE:
        return "TWTY_HANDLE";
    default:
        return "TWTY_???";
    }
}

// Tells whether the entry's Item field is a handle to the values or holds them itself. The limit
// is four bytes, even where the field is wider: two TWTY_UINT16 values stay in the field, three
// need 6 bytes and come in a handle. Frames, strings and handles come in a handle even when there
// is one; an unknown type is taken to be in the field.
bool ValuesInHandle(uint16_t a_u16Type, uint32_t a_u32Count)
{
    switch (a_u16Type)
    {
    case TWTY_INT8:
    case TWTY_UINT8:
        return a_u32Count > 4;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL:
        return a_u32Count > 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    // Several four-byte fixed-point values do not fit the item either: the
    // source hands them in a handle like any other.
    case TWTY_FIX32:
        return a_u32Count > 1;
    case TWTY_FRAME:
    case TWTY_STR32:
    case TWTY_STR64:
    case TWTY_STR128:
    case TWTY_STR255:
    case TWTY_HANDLE:
        return true;
    default:
        return false;
    }
}

// printf at the end of the output; false when it does not fit.
bool Append(char *a_szOutput, uint64_t a_u64Size, const char *a_szFormat, ...) __attribute__((format(printf, 3, 4)));
// A piece goes in whole or not at all: a cut one is taken back, so the buffer stays a terminated
// string with its earlier text. With a size of 10 and 6 characters used, 3 more fit beside the
// terminator, while 4 fail.
bool Append(char *a_szOutput, uint64_t a_u64Size, const char *a_szFormat, ...)
{
    const size_t sizetUsed = strnlen(a_szOutput, a_u64Size);
    if (sizetUsed + 1 >= a_u64Size)
    {
        return false;
    }
    va_list va;
    va_start(va, a_szFormat);
    const int i = vsnprintf(a_szOutput + sizetUsed, a_u64Size - sizetUsed, a_szFormat, va);
    va_end(va);
    if (i < 0 || (uint64_t)i >= a_u64Size - sizetUsed)
    {
        a_szOutput[sizetUsed] = 0;
        return false;
    }
    return true;
}

// Padding for the columns of a line: the precision in the format picks as many dots as the column
// lacks. It must stay at least as long as the widest column, 32.
const char s_szDots[] = "................................................................";
} // namespace

// What FormatValues and Release need to know about one entry, gathered by FormatItem for a single
// call. The pointers borrow from the entry or its locked memory, so nothing here may be used once
// Release has run.
struct CTwainExtImageInfo::Item
{
    int32_t i32Mode = 0;
    int32_t i32Index = 0;
    bool blValueNames = false;
    // The entry's Item field is a handle, which Release may free, rather than the values
    // themselves.
    bool blInHandle = false;
    // False leaves the entry's handles alive: in log mode, and for a length item whose text is
    // still to be formatted.
    bool blRelease = true;
    uint32_t u32Count = 0;
    bool blDate = false;
    bool blTime = false;
    bool blTextHandle = false;
    int32_t i32Divisor = 1;
    const char *szTypeName = "";
    uint16_t u16Id = 0;
    uint16_t u16Type = 0;
    // Points into locked memory or straight at the entry's Item field.
    const uint8_t *pu8Values = nullptr;
    // Set only while a lock is held that Release has to undo; cleared wherever the lock fails or
    // is given up early.
    void *hLocked = nullptr;
    const char *szName = "";
    // Not null marks a text that belongs to a length pair, with one length for each text.
    const uint32_t *pu32Lengths = nullptr;
    void *hLengthLocked = nullptr;
    // Apart from hLengthLocked because the two duties differ: a text that reads the lengths always
    // unlocks them, but frees them only when the length item was formatted before it.
    void *hLengthRelease = nullptr;
    TW_INFO *ptwinfoLengthRelease = nullptr;
};

// The allocation may fail; FormatItem then answers with an empty text.
CTwainExtImageInfo::CTwainExtImageInfo() : m_szOutput((char *)OSMEMALLOC(TWEI_OUTPUTSIZE, "twainextimageinfo")), m_szUnknown() {}

CTwainExtImageInfo::~CTwainExtImageInfo()
{
    if (m_szOutput)
    {
        OSMEMFREE(m_szOutput);
    }
}

// The room for entries that the same flags give BuildRequest, and so the limit to hand to
// FormatItem. Single groups need at most 4 + 9 + 3 + 1 = 17 ids and get 32; everything together
// with the page group comes to 85 and gets 128. No flags at all also give 128.
uint32_t CTwainExtImageInfo::RequestCapacity(uint32_t a_u32Flags)
{
    return (!(a_u32Flags & TWEIREQ_EVERYTHING) && (a_u32Flags & ~TWEIREQ_EVERYTHING)) ? 32 : 128;
}

// Returns a zeroed block with the ids filled in, or null when there is no memory. The block stays
// the caller's: Release frees what the entries hold, not the block.
TW_EXTIMAGEINFO *CTwainExtImageInfo::BuildRequest(uint32_t a_u32Flags)
{
    const uint32_t u32Capacity = RequestCapacity(a_u32Flags);
    TW_EXTIMAGEINFO *ptwextimageinfo = (TW_EXTIMAGEINFO *)OSMEMALLOC(sizeof(TW_EXTIMAGEINFO) + sizeof(TW_INFO) * u32Capacity, "extimageinfo");
    if (!ptwextimageinfo)
    {
        return nullptr;
    }
    memset(ptwextimageinfo, 0, sizeof(TW_EXTIMAGEINFO) + sizeof(TW_INFO) * u32Capacity);
    // NumInfos is both the count and the next free slot. Ids beyond the capacity are dropped
    // without a message, so a longer list needs a look at RequestCapacity.
    auto add = [&](const uint16_t *a_pu16, size_t a_sizet) {
        for (size_t sizet = 0; sizet < a_sizet && ptwextimageinfo->NumInfos < u32Capacity; sizet++)
        {
            ptwextimageinfo->Info[ptwextimageinfo->NumInfos++].InfoID = a_pu16[sizet];
        }
    };
    const bool blAll = (a_u32Flags & TWEIREQ_EVERYTHING) != 0;
    // Only its own flag adds this group. Together with everything, three of its ids are asked for
    // twice, as s_au16Custom has them too; TWEI_HDR_DITHER is requested nowhere else.
    if (a_u32Flags & TWEIREQ_PAGE)
    {
        add(s_au16Page, sizeof(s_au16Page) / sizeof(s_au16Page[0]));
    }
    if (blAll || (a_u32Flags & TWEIREQ_BARCODE))
    {
        add(s_au16Barcode, sizeof(s_au16Barcode) / sizeof(s_au16Barcode[0]));
    }
    if (blAll)
    {
        add(s_au16Standard1, sizeof(s_au16Standard1) / sizeof(s_au16Standard1[0]));
        // The colour profile is asked for only when the configuration forces one; without a
        // configuration store it is left out.
        const char *szIcc = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEICCPROFILE) : "";
        if (szIcc && szIcc[0])
        {
            const uint16_t u16 = TWEI_ICCPROFILE;
            add(&u16, 1);
        }
        add(s_au16Standard2, sizeof(s_au16Standard2) / sizeof(s_au16Standard2[0]));
    }
    if (blAll || (a_u32Flags & TWEIREQ_MAG))
    {
        add(s_au16Mag, sizeof(s_au16Mag) / sizeof(s_au16Mag[0]));
    }
    if (blAll)
    {
        add(s_au16Custom, sizeof(s_au16Custom) / sizeof(s_au16Custom[0]));
    }
    if (blAll || (a_u32Flags & TWEIREQ_XML))
    {
        const uint16_t u16 = TWEI_HDR_XML;
        add(&u16, 1);
    }
    if (blAll)
    {
        const uint16_t u16 = TWEI_TWAINDIRECTMETADATA;
        add(&u16, 1);
    }
    return ptwextimageinfo;
}

// An unknown id is written into m_szUnknown, as in "0x8abc", and the next unknown id overwrites
// it. A caller that keeps the name has to copy it, as FormatItem does.
const char *CTwainExtImageInfo::IdName(uint16_t a_u16Id)
{
    for (const IdNameRow &row : s_aidnamerow)
    {
        if (row.u16Id == a_u16Id)
        {
            return row.szName;
        }
    }
    snprintf(m_szUnknown, sizeof(m_szUnknown), "0x%04x", a_u16Id);
    return m_szUnknown;
}

// Writes an entry that has no values to show, with a status in their place. A null entry means
// that none was returned, and the log then shows zeros for its fields. Plain mode writes nothing,
// so the caller gets an empty text.
void CTwainExtImageInfo::StatusText(TW_INFO *a_ptwinfo, int32_t a_i32Index, int32_t a_i32Mode, const char *a_szName, const char *a_szText)
{
    const int iName = (int)strlen(a_szName);
    switch (a_i32Mode)
    {
    case TWEIMODE_LINE:
        Append(m_szOutput, TWEI_OUTPUTSIZE, "%.*s%.*s%s", iName, a_szName, iName < 32 ? 32 - iName : 0, s_szDots, a_szText);
        break;
    case TWEIMODE_LOG:
    {
        OSLOG(4, "TW_EXTIMAGEINFO.Info[%02d].InfoID.....%s", a_i32Index, a_szName);
        const uint16_t u16Rc = a_ptwinfo ? a_ptwinfo->ReturnCode : 0;
        // The two known codes are logged by name; another one is logged as the status text.
        OSLOG(4, "TW_EXTIMAGEINFO.Info[%02d].CondCode...%s", a_i32Index,
              u16Rc == TWRC_INFONOTSUPPORTED ? "TWRC_INFONOTSUPPORTED" : (u16Rc == TWRC_DATANOTAVAILABLE ? "TWRC_DATANOTAVAILABLE" : a_szText));
        OSLOG(4, "TW_EXTIMAGEINFO.Info[%02d].ItemType...%d", a_i32Index, a_ptwinfo ? a_ptwinfo->ItemType : 0);
        OSLOG(4, "TW_EXTIMAGEINFO.Info[%02d].NumItems...%d", a_i32Index, a_ptwinfo ? a_ptwinfo->NumItems : 0);
        OSLOG(4, "TW_EXTIMAGEINFO.Info[%02d].Items......%p", a_i32Index, a_ptwinfo ? (void *)a_ptwinfo->Item : nullptr);
        break;
    }
    case TWEIMODE_XML:
        Append(m_szOutput, TWEI_OUTPUTSIZE, "\t<%s>%s</%s>\n", a_szName, a_szText, a_szName);
        break;
    default:
        break;
    }
}

// Adds a fixed-size string as <abc>, or as <![CDATA[abc]]> in XML. The marks and the text go in
// one after the other, so a failure can leave a part behind; FormatItem empties the buffer in that
// case. A field of 256 characters or more is refused.
bool CTwainExtImageInfo::AppendString(const char *a_szText, uint32_t a_u32Max, int32_t a_i32Mode, char *a_szOutput, uint64_t a_u64Size)
{
    if (a_u32Max >= 256)
    {
        OSLOG(64, "CTwainExtImageInfo::AppendString: input too large...<%.32s> <%.32s>", a_szText ? a_szText : "", a_szOutput);
        return false;
    }
    if (!a_szText || !a_szOutput || a_u64Size == 0)
    {
        return false;
    }
    // The data source's text need not be terminated within its field.
    const size_t sizetText = strnlen(a_szText, a_u32Max);
    const char *szOpen = a_i32Mode == TWEIMODE_XML ? "<![CDATA[" : "<";
    const char *szClose = a_i32Mode == TWEIMODE_XML ? "]]>" : ">";
    if (!Append(a_szOutput, a_u64Size, "%s", szOpen) || !Append(a_szOutput, a_u64Size, "%.*s", (int)sizetText, a_szText) ||
        !Append(a_szOutput, a_u64Size, "%s", szClose))
    {
        OSLOG(64, "CTwainExtImageInfo::AppendString: buffer overflow...<%.32s> <%.32s>", a_szText, a_szOutput);
        return false;
    }
    return true;
}

// Adds a text of known length whose content may be binary. When all bytes lie between 0x20 and
// 0x7E it is written as text, otherwise as hexadecimal pairs: the bytes 41 31 give <A1>, while 41
// 00 give "41 00 ". No bytes, or a null pointer, count as an empty text.
bool CTwainExtImageInfo::AppendBytes(const uint8_t *a_pu8Bytes, uint32_t a_u32Count, int32_t a_i32Mode, char *a_szOutput, uint64_t a_u64Size)
{
    if (!a_szOutput || a_u64Size == 0)
    {
        return false;
    }
    size_t sizetUsed = strnlen(a_szOutput, a_u64Size);
    if (sizetUsed >= a_u64Size)
    {
        // An output without a terminator loses its last byte to one, so that it can be handled as
        // a string.
        a_szOutput[a_u64Size - 1] = 0;
        sizetUsed = a_u64Size - 1;
    }
    if (a_u64Size - sizetUsed < 2)
    {
        OSLOG(64, "Invalid string: no more space");
        return false;
    }
    bool blText = true;
    for (uint32_t u32 = 0; u32 < a_u32Count && a_pu8Bytes; u32++)
    {
        if (a_pu8Bytes[u32] < 0x20 || a_pu8Bytes[u32] > 0x7E)
        {
            blText = false;
            break;
        }
    }
    if (blText)
    {
        const char *szOpen = a_i32Mode == TWEIMODE_XML ? "<![CDATA[" : (a_i32Mode == TWEIMODE_PLAIN ? "" : "<");
        const char *szClose = a_i32Mode == TWEIMODE_XML ? "]]>" : (a_i32Mode == TWEIMODE_PLAIN ? "" : ">");
        if (!Append(a_szOutput, a_u64Size, "%s%.*s%s", szOpen, (int)a_u32Count, a_pu8Bytes ? (const char *)a_pu8Bytes : "", szClose))
        {
            OSLOG(64, "Invalid string: no more space");
            return false;
        }
        return true;
    }
    if (a_i32Mode == TWEIMODE_XML)
    {
        // FormatValues has just written the opening tag. Its '>' is taken back to slip in an
        // attribute, so <TWEI_MAGDATA> becomes <TWEI_MAGDATA type="hex">; without a '>' at the end
        // there is no tag to extend.
        if (sizetUsed == 0 || a_szOutput[sizetUsed - 1] != '>')
        {
            OSLOG(64, "Invalid string: missing '>'");
            return false;
        }
        // The insertion has 12 characters and replaces one, which leaves 11 more and the
        // terminator. This is tested before the tag is cut open.
        if (a_u64Size - sizetUsed < 12)
        {
            return false;
        }
        a_szOutput[sizetUsed - 1] = 0;
        Append(a_szOutput, a_u64Size, " type=\"hex\">");
    }
    for (uint32_t u32 = 0; u32 < a_u32Count; u32++)
    {
        if (!Append(a_szOutput, a_u64Size, "%02x ", a_pu8Bytes[u32]))
        {
            OSLOG(64, "Invalid string: no more space");
            return false;
        }
    }
    return true;
}

// Each round writes the lead-in, one value and the closing part for the mode, and the first piece
// that does not fit ends the work with false. An entry without values writes nothing, not even its
// name. In log mode the buffer holds one value at a time.
bool CTwainExtImageInfo::FormatValues(Item *a_pitem)
{
    char *szOut = m_szOutput;
    const uint64_t u64Size = TWEI_OUTPUTSIZE;
    const int iName = (int)strlen(a_pitem->szName);
    const int iType = (int)strlen(a_pitem->szTypeName);
    // For a text handle the item count may be the text's length in bytes, so it must not drive the
    // loop.
    const uint32_t u32Count = a_pitem->blTextHandle ? 1 : a_pitem->u32Count;
    const uint32_t u32Step = TypeSize(a_pitem->u16Type);
    for (uint32_t u32 = 0; u32 < u32Count; u32++)
    {
        switch (a_pitem->i32Mode)
        {
        case TWEIMODE_LINE:
            if (u32 == 0)
            {
                // The name fills 32 columns and the type 18: TWEI_PAGESIDE takes 13 and gets 19
                // dots, TWTY_UINT16 takes 11 and gets 7. A longer name gets no dots and pushes the
                // rest to the right.
                if (!Append(szOut, u64Size, "%.*s%.*s%.*s%.*s", iName, a_pitem->szName, iName < 32 ? 32 - iName : 0, s_szDots, iType, a_pitem->szTypeName,
                            iType < 18 ? 18 - iType : 0, s_szDots))
                {
                    return false;
                }
            }
            else if (!Append(szOut, u64Size, ";"))
            {
                return false;
            }
            break;
        case TWEIMODE_LOG:
            if (u32 == 0)
            {
                OSLOG(4, "TW_EXTIMAGEINFO.Info[%02d].InfoID.....%.*s%.*s", a_pitem->i32Index, iName, a_pitem->szName, iName < 32 ? 32 - iName : 0, s_szDots);
                OSLOG(4, "TW_EXTIMAGEINFO.Info[%02d].CondCode...%s", a_pitem->i32Index, "TWRC_SUCCESS");
                OSLOG(4, "TW_EXTIMAGEINFO.Info[%02d].ItemType...%s", a_pitem->i32Index, a_pitem->szTypeName);
                OSLOG(4, "TW_EXTIMAGEINFO.Info[%02d].NumItems...%d", a_pitem->i32Index, (int)a_pitem->u32Count);
            }
            break;
        case TWEIMODE_XML:
            // The index is written only when there are several values, so a single one keeps a
            // bare tag.
            if (!(u32Count > 1 ? Append(szOut, u64Size, "\t<%s index=\"%d\">", a_pitem->szName, (int)u32)
                               : Append(szOut, u64Size, "\t<%s>", a_pitem->szName)))
            {
                return false;
            }
            break;
        case TWEIMODE_PLAIN:
            if (u32 > 0 && !Append(szOut, u64Size, ";"))
            {
                return false;
            }
            break;
        default:
            break;
        }
        // The index is widened before the multiplication, so a large count cannot wrap the offset
        // at 32 bits.
        const uint8_t *pu8 = a_pitem->pu8Values ? a_pitem->pu8Values + (a_pitem->blTextHandle ? 0 : (uint64_t)u32 * u32Step) : nullptr;
        bool blOk = true;
        if (!pu8)
        {
            blOk = Append(szOut, u64Size, "NULL");
        }
        else if (a_pitem->blTextHandle)
        {
            if (a_pitem->u16Type == TWTY_HANDLE)
            {
                // A text handle: as much of the text as the output holds.
                const size_t sizetUsed = strlen(szOut);
                // The text is cut to the room left, less one byte for the terminator, so that a
                // long one is shortened rather than refused by Append.
                const size_t sizetText = strnlen((const char *)pu8, u64Size - sizetUsed - 1);
                blOk = Append(szOut, u64Size, "%.*s", (int)sizetText, (const char *)pu8);
            }
            else
            {
                const size_t sizetUsed = strlen(szOut);
                // With a byte type the item count is the text's length and a terminator may be
                // lacking. The count, the room left and the first zero byte all limit the text,
                // and the smallest wins.
                const size_t sizetText = a_pitem->u32Count < u64Size - sizetUsed - 1 ? a_pitem->u32Count : u64Size - sizetUsed - 1;
                blOk = Append(szOut, u64Size, "%.*s", (int)strnlen((const char *)pu8, sizetText), (const char *)pu8);
            }
        }
        else
        {
            switch (a_pitem->u16Type)
            {
            case TWTY_INT8:
                blOk = Append(szOut, u64Size, "%d", (int)*(const int8_t *)pu8);
                break;
            case TWTY_UINT8:
                blOk = Append(szOut, u64Size, "%u", (unsigned)*pu8);
                break;
            case TWTY_INT16:
            {
                int16_t i16;
                // Copied out rather than read through a cast pointer, as the address need not suit
                // the type's alignment; the wider types below do the same.
                memcpy(&i16, pu8, 2);
                blOk = Append(szOut, u64Size, "%d", (int)i16);
                break;
            }
            case TWTY_UINT16:
            {
                uint16_t u16;
                memcpy(&u16, pu8, 2);
                const char *szValue = a_pitem->blValueNames ? ValueNameOf(a_pitem->u16Id, u16) : nullptr;
                blOk = szValue ? Append(szOut, u64Size, "%s", szValue) : Append(szOut, u64Size, "%u", (unsigned)u16);
                break;
            }
            case TWTY_INT32:
            {
                int32_t i32;
                memcpy(&i32, pu8, 4);
                if (a_pitem->i32Mode == TWEIMODE_XML && a_pitem->i32Divisor != 1)
                {
                    // The sign is written apart because the whole part may be zero: -5000 gives
                    // -0.5000 and -12345 gives -1.2345. The 64-bit value lets the smallest 32-bit
                    // number be negated without overflow.
                    const int64_t i64Abs = i32 < 0 ? -(int64_t)i32 : i32;
                    blOk = Append(szOut, u64Size, "%s%lld.%04lld", i32 < 0 ? "-" : "", (long long)(i64Abs / a_pitem->i32Divisor),
                                  (long long)(i64Abs % a_pitem->i32Divisor));
                }
                else
                {
                    blOk = Append(szOut, u64Size, "%ld", (long)i32);
                }
                break;
            }
            case TWTY_UINT32:
            {
                uint32_t u32Value;
                memcpy(&u32Value, pu8, 4);
                const char *szValue = a_pitem->blValueNames ? ValueNameOf(a_pitem->u16Id, u32Value) : nullptr;
                if (szValue)
                {
                    blOk = Append(szOut, u64Size, "%s", szValue);
                }
                else if (a_pitem->i32Mode == TWEIMODE_XML && a_pitem->blDate)
                {
                    // Takes the digits in pairs from the right: 240131 gives 24/01/31. Digits
                    // above the sixth are dropped, so 20240131 gives the same.
                    blOk = Append(szOut, u64Size, "%02d/%02d/%02d", (int)(u32Value / 10000 % 100), (int)(u32Value / 100 % 100), (int)(u32Value % 100));
                }
                else if (a_pitem->i32Mode == TWEIMODE_XML && a_pitem->blTime)
                {
                    // The same split with colons: 93015 gives 09:30:15.
                    blOk = Append(szOut, u64Size, "%02d:%02d:%02d", (int)(u32Value / 10000 % 100), (int)(u32Value / 100 % 100), (int)(u32Value % 100));
                }
                else
                {
                    blOk = Append(szOut, u64Size, "%lu", (unsigned long)u32Value);
                }
                break;
            }
            case TWTY_BOOL:
            {
                uint16_t u16;
                memcpy(&u16, pu8, 2);
                // A value other than 0 and 1 counts as true but keeps its number in the text, so
                // an odd answer from the source stays visible.
                blOk = u16 == 0 ? Append(szOut, u64Size, "FALSE") : (u16 == 1 ? Append(szOut, u64Size, "TRUE") : Append(szOut, u64Size, "TRUE (%d)", (int)u16));
                break;
            }
            case TWTY_FIX32:
            {
                TW_FIX32 fix;
                memcpy(&fix, pu8, sizeof(fix));
                blOk = Append(szOut, u64Size, "%d.%d", (int)fix.Whole, (int)fix.Frac);
                break;
            }
            case TWTY_FRAME:
            {
                TW_FRAME frame;
                memcpy(&frame, pu8, sizeof(frame));
                const TW_FIX32 afix[4] = {frame.Left, frame.Right, frame.Top, frame.Bottom};
                static const char *const s_aszSide[4] = {"left", "right", "top", "bottom"};
                for (int i = 0; i < 4 && blOk; i++)
                {
                    // The fraction counts 65536ths and is added to the whole part even when that
                    // is negative: 8 and 32768 give 8.5, -1 and 32768 give -0.5.
                    const double d = afix[i].Whole + afix[i].Frac / 65536.0;
                    if (a_pitem->i32Mode == TWEIMODE_XML)
                    {
                        blOk = Append(szOut, u64Size, "\n\t\t<%swhole>%d</%swhole>\n\t\t<%sfrac>%d</%sfrac>\n\t\t<%s>%.5f</%s>", s_aszSide[i], (int)afix[i].Whole,
                                      s_aszSide[i], s_aszSide[i], (int)afix[i].Frac, s_aszSide[i], s_aszSide[i], d, s_aszSide[i]);
                    }
                    else
                    {
                        blOk = Append(szOut, u64Size, "%s%s=%d, %d (%.5f)", i ? "  " : "", s_aszSide[i], (int)afix[i].Whole, (int)afix[i].Frac, d);
                    }
                }
                if (blOk && a_pitem->i32Mode == TWEIMODE_XML)
                {
                    // Puts the closing tag on a line of its own, below the nested elements.
                    blOk = Append(szOut, u64Size, "\n\t");
                }
                break;
            }
            case TWTY_STR32:
            case TWTY_STR64:
            case TWTY_STR128:
            case TWTY_STR255:
            {
                // The length of the text, not of the field: TypeSize steps by the whole field,
                // which is wider than the text for TWTY_STR32.
                const uint32_t u32Max = a_pitem->u16Type == TWTY_STR32 ? 32 : (a_pitem->u16Type == TWTY_STR64 ? 64 : (a_pitem->u16Type == TWTY_STR128 ? 128 : 255));
                blOk = AppendString((const char *)pu8, u32Max, a_pitem->i32Mode, szOut, u64Size);
                break;
            }
            case TWTY_HANDLE:
                if (a_pitem->pu32Lengths)
                {
                    // One text is the item's own handle; several are a handle
                    // of text handles.
                    TW_HANDLE h = nullptr;
                    const uint8_t *pu8Text = a_pitem->pu8Values;
                    if (a_pitem->u32Count > 1)
                    {
                        memcpy(&h, pu8, sizeof(h));
                        pu8Text = h ? (const uint8_t *)OsMemLock(h) : nullptr;
                    }
                    // A text whose handle is null or cannot be locked is written as an empty one,
                    // and the remaining texts still follow.
                    blOk = AppendBytes(pu8Text, pu8Text ? a_pitem->pu32Lengths[u32] : 0, a_pitem->i32Mode, szOut, u64Size);
                    if (h)
                    {
                        OsMemUnlock(h);
                    }
                }
                else
                {
                    // Without lengths the content is unknown, so the handle's own value is shown
                    // and nothing is locked.
                    TW_HANDLE h;
                    memcpy(&h, pu8, sizeof(h));
                    blOk = Append(szOut, u64Size, "HANDLE %p", h);
                }
                break;
            default:
                blOk = Append(szOut, u64Size, "UNKNOWN TYPE %d", (int)a_pitem->u16Type);
                break;
            }
        }
        if (!blOk)
        {
            return false;
        }
        if (a_pitem->i32Mode == TWEIMODE_XML)
        {
            if (!Append(szOut, u64Size, "</%s>\n", a_pitem->szName))
            {
                return false;
            }
        }
        else if (a_pitem->i32Mode == TWEIMODE_LOG)
        {
            if (u32Count == 1)
            {
                OSLOG(4, "TW_EXTIMAGEINFO.Info[%02d].Item.......%s", a_pitem->i32Index, szOut);
            }
            else
            {
                OSLOG(4, "TW_EXTIMAGEINFO.Info[%02d].Item[%02d]...%s", a_pitem->i32Index, (int)u32, szOut);
            }
            // Emptied so that the next value is logged alone; for this reason FormatItem returns
            // an empty text in log mode.
            szOut[0] = 0;
        }
    }
    return true;
}

// Undoes the locks in every case, then frees the handles unless the item is to leave them alone.
// Unlocking has to come first, because the lock functions need handles that still exist.
// FormatItem calls this after a success and after each failure that follows the reading of the
// values' description.
void CTwainExtImageInfo::Release(TW_EXTIMAGEINFO *, Item *a_pitem, TW_INFO *a_ptwinfo)
{
    if (a_pitem->hLocked)
    {
        OsMemUnlock(a_pitem->hLocked);
    }
    if (a_pitem->hLengthLocked)
    {
        OsMemUnlock(a_pitem->hLengthLocked);
    }
    if (!a_pitem->blRelease || !a_ptwinfo)
    {
        return;
    }
    if (a_pitem->blInHandle && a_ptwinfo->Item)
    {
        // Only a handle of several texts holds handles of its own.
        if (a_ptwinfo->InfoID == TWEI_BARCODETEXT2 && a_ptwinfo->ItemType == TWTY_HANDLE && a_ptwinfo->NumItems > 1)
        {
            // The inner handles are released before the outer one, as they can be read only while
            // the outer block exists.
            TW_HANDLE *ph = (TW_HANDLE *)OsMemLock((void *)a_ptwinfo->Item);
            for (uint32_t u32 = 0; ph && u32 < a_ptwinfo->NumItems; u32++)
            {
                if (ph[u32])
                {
                    OSMEMRELEASE(ph[u32]);
                }
            }
            if (ph)
            {
                OsMemUnlock((void *)a_ptwinfo->Item);
            }
        }
        OSMEMRELEASE((void *)a_ptwinfo->Item);
        // Cleared so that formatting the same entry again finds no handle instead of a released
        // one.
        a_ptwinfo->Item = 0;
    }
    if (a_pitem->hLengthRelease)
    {
        // Gone from the length item too: a second text item of the same
        // length item finds no handle rather than a released one.
        OSMEMRELEASE(a_pitem->hLengthRelease);
        a_pitem->ptwinfoLengthRelease->Item = 0;
    }
}

// Formats the entry at one index and, except in log mode, uses it up: its handles are gone
// afterwards, so another mode cannot be applied to it later. a_u32Capacity is the room the request
// was built with. An index out of range still gives a line that says so.
const char *CTwainExtImageInfo::FormatItem(TW_EXTIMAGEINFO *a_ptwextimageinfo, int32_t a_i32Index, int32_t a_i32Mode, uint32_t a_u32Capacity)
{
    if (!m_szOutput)
    {
        return "";
    }
    m_szOutput[0] = 0;
    // The data source may rewrite NumInfos: never read past the request's room.
    const bool blValid = a_ptwextimageinfo && a_i32Index >= 0 && (uint32_t)a_i32Index < a_ptwextimageinfo->NumInfos && (uint32_t)a_i32Index < a_u32Capacity;
    if (!blValid)
    {
        OSLOG(1, "Invalid parameter %d", a_i32Index);
        StatusText(nullptr, a_i32Index, a_i32Mode, IdName(0), "*** not returned ***");
        return m_szOutput;
    }
    TW_INFO *ptwinfo = &a_ptwextimageinfo->Info[a_i32Index];
    const char *szName = IdName(ptwinfo->InfoID);
    char szNameCopy[64];
    // The name may sit in m_szUnknown, which another IdName call would overwrite, so this call
    // works on its own copy.
    SStrCpy(szNameCopy, sizeof(szNameCopy), szName);
    szName = szNameCopy;
    // An entry that was not answered with success is not examined further, and nothing is locked
    // or freed for it.
    if (ptwinfo->ReturnCode != TWRC_SUCCESS)
    {
        StatusText(ptwinfo, a_i32Index, a_i32Mode, szName,
                   ptwinfo->ReturnCode == TWRC_INFONOTSUPPORTED ? "*** unsupported ***"
                   : ptwinfo->ReturnCode == TWRC_DATANOTAVAILABLE ? "*** not available ***"
                                                                   : "*** unknown status ***");
        return m_szOutput;
    }
    Item item;
    item.i32Mode = a_i32Mode;
    item.i32Index = a_i32Index;
    item.u16Id = ptwinfo->InfoID;
    item.u16Type = ptwinfo->ItemType;
    item.u32Count = ptwinfo->NumItems;
    item.szName = szName;
    item.szTypeName = TypeName(ptwinfo->ItemType);
    item.blRelease = a_i32Mode != TWEIMODE_LOG;
    item.blTextHandle = IsTextHandle(ptwinfo->InfoID) && (item.u16Type == TWTY_INT8 || item.u16Type == TWTY_UINT8 || item.u16Type == TWTY_HANDLE);
    // Depends on blTextHandle from the line before: a text handle with one TWTY_INT8 item is still
    // a handle, although ValuesInHandle says no for that count.
    item.blInHandle = item.blTextHandle || ValuesInHandle(item.u16Type, item.u32Count);
    // Another type under these ids is not scaled and keeps the divisor 1, which FormatValues takes
    // as a plain number.
    item.i32Divisor = IsScaled(item.u16Id) && item.u16Type == TWTY_INT32 ? 10000 : 1;
    item.blValueNames = (item.u16Type == TWTY_UINT16 || item.u16Type == TWTY_UINT32) && HasValueNames(item.u16Id);
    item.blDate = item.u16Type == TWTY_UINT32 && !item.blValueNames && item.u16Id == TWEI_HDR_DATE;
    item.blTime = item.u16Type == TWTY_UINT32 && !item.blValueNames && item.u16Id == TWEI_HDR_TIME;

    bool blFailed = false;
    const uint16_t u16LengthId = LengthItemOf(item.u16Id);
    if (u16LengthId && item.u16Type == TWTY_HANDLE)
    {
        // A text of a length pair: its lengths come from the length item.
        int32_t i32Length = -1;
        const uint32_t u32Infos = a_ptwextimageinfo->NumInfos < a_u32Capacity ? a_ptwextimageinfo->NumInfos : a_u32Capacity;
        for (uint32_t u32 = 0; u32 < u32Infos; u32++)
        {
            if (a_ptwextimageinfo->Info[u32].InfoID == u16LengthId)
            {
                i32Length = (int32_t)u32;
                break;
            }
        }
        TW_INFO *ptwinfoLength = i32Length >= 0 ? &a_ptwextimageinfo->Info[i32Length] : nullptr;
        // The lengths can be used only if the source answered the length item with success and in
        // the expected type; otherwise nothing tells where the texts end.
        if (!ptwinfoLength || ptwinfoLength->ReturnCode != TWRC_SUCCESS || ptwinfoLength->ItemType != TWTY_UINT32)
        {
            OSLOG(1, "Length item is missing %d %d", (int)item.u16Id, (int)u16LengthId);
            blFailed = true;
        }
        else if (ptwinfoLength->NumItems != item.u32Count)
        {
            OSLOG(1, "NumItems do not match %d %d", (int)item.u32Count, (int)ptwinfoLength->NumItems);
            blFailed = true;
        }
        else if (item.u32Count == 1)
        {
            // A single length lies in the Item field itself, so there is nothing to lock; several
            // lie behind a handle.
            item.pu32Lengths = (const uint32_t *)&ptwinfoLength->Item;
        }
        else
        {
            item.hLengthLocked = (void *)ptwinfoLength->Item;
            item.pu32Lengths = (const uint32_t *)OsMemLock(item.hLengthLocked);
            if (!item.pu32Lengths)
            {
                item.hLengthLocked = nullptr;
                blFailed = true;
            }
        }
        // With one text the length sits in the field and there is no handle to take over. In log
        // mode blRelease is false and the handle stays with the length item.
        if (!blFailed && i32Length < a_i32Index && item.blRelease && item.u32Count > 1)
        {
            // The length item came first and left its handle to this item.
            item.hLengthRelease = (void *)ptwinfoLength->Item;
            item.ptwinfoLengthRelease = ptwinfoLength;
        }
        if (blFailed)
        {
            StatusText(ptwinfo, a_i32Index, a_i32Mode, szName, "*** unknown status ***");
            // Also needed on this path: outside log mode the text's own handle is freed here
            // although its content was never shown.
            Release(a_ptwextimageinfo, &item, ptwinfo);
            return m_szOutput;
        }
    }
    else if (item.u16Id == TWEI_BARCODETEXTLENGTH || item.u16Id == TWEI_MAGDATALENGTH)
    {
        // A length item whose text item comes later leaves its handle to it.
        const uint32_t u32Infos = a_ptwextimageinfo->NumInfos < a_u32Capacity ? a_ptwextimageinfo->NumInfos : a_u32Capacity;
        for (uint32_t u32 = (uint32_t)a_i32Index + 1; u32 < u32Infos; u32++)
        {
            // Only a text that was answered with success will take the handle over. Without one,
            // this length item keeps the duty to release it.
            if (LengthItemOf(a_ptwextimageinfo->Info[u32].InfoID) == item.u16Id && a_ptwextimageinfo->Info[u32].ReturnCode == TWRC_SUCCESS)
            {
                item.blRelease = false;
            }
        }
    }

    if (item.blInHandle)
    {
        item.hLocked = (void *)ptwinfo->Item;
        item.pu8Values = item.hLocked ? (const uint8_t *)OsMemLock(item.hLocked) : nullptr;
        if (!item.pu8Values)
        {
            OSLOG(1, "Unable to lock memory %d", (int)item.u16Id);
            // No lock was obtained, so Release must not undo one; it may still free the handle.
            item.hLocked = nullptr;
            StatusText(ptwinfo, a_i32Index, a_i32Mode, szName, "*** unable to lock memory ***");
            Release(a_ptwextimageinfo, &item, ptwinfo);
            return m_szOutput;
        }
        if (item.u16Type == TWTY_HANDLE && item.pu32Lengths && item.u32Count == 1)
        {
            // One text: the item holds the text's handle itself.
        }
    }
    else
    {
        // The values lie in the entry's own field, which needs no lock and stays readable as long
        // as the request does.
        item.pu8Values = (const uint8_t *)&ptwinfo->Item;
    }
    if (item.u16Type == TWTY_HANDLE && !item.blTextHandle && !item.pu32Lengths && item.u32Count <= 1)
    {
        // A plain handle is shown by its value, not its content; several
        // are the values the item's handle holds, each shown by its value.
        if (item.hLocked)
        {
            // The content is not needed, so the lock is given up here and hLocked cleared to keep
            // Release from unlocking twice. blInHandle stays set, and the handle is still freed at
            // the end.
            OsMemUnlock(item.hLocked);
            item.hLocked = nullptr;
        }
        item.pu8Values = (const uint8_t *)&ptwinfo->Item;
    }
    else if (item.pu32Lengths && item.u32Count > 1)
    {
        // Several texts: the values are the handles of their texts.
    }

    if (!FormatValues(&item))
    {
        // The partial text is dropped first, as the full buffer would have no room for the status.
        m_szOutput[0] = 0;
        StatusText(ptwinfo, a_i32Index, a_i32Mode, szName, "*** buffer too small ***");
    }
    // Comes after the formatting, since the values and lengths are read from memory that is
    // unlocked and freed here.
    Release(a_ptwextimageinfo, &item, ptwinfo);
    return m_szOutput;
}
