// Fuzz target of the extended image information answer: a data source fills
// the request's items with any ids, types, counts, return codes and values,
// and every item is formatted in each output mode, in the order the session
// formats them. The handles of the answer are well-formed blocks (a source
// cannot hand over anything else through the manager): large enough for
// every value the item can claim, a handle of several texts holding the
// handles of its texts, and the lengths of a text pair within the texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sanitizer/asan_interface.h>
#include <vector>

#include "os_cosmem.h"
#include "twainextimageinfo.h"

namespace
{
// Counts beyond what the item itself could hold; a block holds that many
// values of the largest type.
const uint32_t kMaxItems = 40;
const size_t kBlock = kMaxItems * sizeof(TW_STR255) + 256;
const uint32_t kMaxLength = kBlock - 1;

const uint16_t s_au16Id[] = {TWEI_BARCODEX,        TWEI_BARCODEY,      TWEI_BARCODETEXT,  TWEI_BARCODETYPE,         TWEI_BARCODETEXTLENGTH,
                             TWEI_BARCODETEXT2,    TWEI_MAGDATA,       TWEI_MAGDATALENGTH, TWEI_HDR_XML,            TWEI_TWAINDIRECTMETADATA,
                             TWEI_HDR_DATE,        TWEI_HDR_TIME,      TWEI_PAGESIDE,     TWEI_SKEWORIGINALANGLE,   TWEI_HDR_PAGENUMBER,
                             TWEI_HDR_DITHER,      TWEI_IMAGEMERGED,   TWEI_PATCHCODE,    TWEI_HDR_PAGEIMAGENUMBER, TWEI_HDR_LENGTH};

bool IsLengthItem(uint16_t a_u16Id)
{
    return a_u16Id == TWEI_BARCODETEXTLENGTH || a_u16Id == TWEI_MAGDATALENGTH;
}

// Reads the input a byte at a time; zeros once it is used up.
struct Input
{
    const uint8_t *pu8;
    size_t sizet;
    uint8_t Byte()
    {
        if (!sizet)
        {
            return 0;
        }
        sizet--;
        return *pu8++;
    }
    uint32_t Word()
    {
        return (uint32_t)Byte() | ((uint32_t)Byte() << 8) | ((uint32_t)Byte() << 16) | ((uint32_t)Byte() << 24);
    }
};

// A zeroed block with some bytes of the input at its start: the lengths of
// a length item, within a text block; the handles of a handle of several
// texts, each a further block; else values of any type.
void *NewBlock(Input &a_input, bool a_blLengths, uint32_t a_u32Handles, std::vector<void *> &a_vecpv)
{
    uint8_t *pu8 = (uint8_t *)calloc(1, kBlock);
    if (!pu8)
    {
        abort();
    }
    a_vecpv.push_back(pu8);
    size_t sizetUsed = 0;
    if (a_blLengths)
    {
        for (uint32_t u = 0; u < kMaxItems; u++)
        {
            const uint32_t u32 = a_input.Word() % (kMaxLength + 1);
            memcpy(pu8 + u * 4, &u32, 4);
        }
        sizetUsed = kMaxItems * 4;
    }
    for (uint32_t u = 0; u < a_u32Handles; u++)
    {
        void *pv = NewBlock(a_input, false, 0, a_vecpv);
        memcpy(pu8 + u * sizeof(void *), &pv, sizeof(void *));
        sizetUsed = (u + 1) * sizeof(void *);
    }
    const size_t sizetText = a_input.Byte();
    for (size_t s = 0; s < sizetText && sizetUsed + s < kBlock - 1; s++)
    {
        pu8[sizetUsed + s] = a_input.Byte();
    }
    return pu8;
}

void FormatAnswer(const uint8_t *a_pu8, size_t a_sizet, int32_t a_i32Mode)
{
    static CTwainExtImageInfo *s_pinfo = new CTwainExtImageInfo();
    Input input = {a_pu8, a_sizet};
    const uint32_t u32Flags = input.Byte() & 1 ? TWEIREQ_EVERYTHING : TWEIREQ_BARCODE;
    const uint32_t u32Capacity = CTwainExtImageInfo::RequestCapacity(u32Flags);
    TW_EXTIMAGEINFO *ptwextimageinfo = s_pinfo->BuildRequest(u32Flags);
    if (!ptwextimageinfo)
    {
        return;
    }
    // The answered items start anywhere in the request, its last item
    // included; the source may claim more items than the request has room for.
    const uint32_t u32First = input.Byte() % u32Capacity;
    const uint32_t u32Infos = u32First + input.Byte() % 12;
    ptwextimageinfo->NumInfos = u32Infos;
    std::vector<void *> vecpv;
    for (uint32_t u = u32First; u < u32Infos && u < u32Capacity; u++)
    {
        TW_INFO &twinfo = ptwextimageinfo->Info[u];
        const uint8_t u8Id = input.Byte();
        twinfo.InfoID = u8Id < 0xf0 ? s_au16Id[u8Id % (sizeof(s_au16Id) / sizeof(s_au16Id[0]))] : (TW_UINT16)(0x1200 + input.Byte());
        twinfo.ItemType = (TW_UINT16)(input.Byte() % 16);
        twinfo.NumItems = input.Byte() % (kMaxItems + 1);
        const uint8_t u8Code = input.Byte();
        twinfo.ReturnCode = u8Code < 0xc0 ? TWRC_SUCCESS : (TW_UINT16)(u8Code & 0x0f);
        // Every item holds a handle or a small value: a length, when it is
        // one in the item itself, stays within the text it measures.
        if (IsLengthItem(twinfo.InfoID) && twinfo.ItemType == TWTY_UINT32 && twinfo.NumItems <= 1)
        {
            twinfo.Item = input.Word() % (kMaxLength + 1);
        }
        else
        {
            twinfo.Item = (uintptr_t)NewBlock(input, IsLengthItem(twinfo.InfoID), twinfo.ItemType == TWTY_HANDLE ? twinfo.NumItems : 0, vecpv);
        }
    }
    for (uint32_t u = 0; u < u32Infos + 1; u++)
    {
        s_pinfo->FormatItem(ptwextimageinfo, (int32_t)u, a_i32Mode, u32Capacity);
    }
    // Formatting released the handles the answer gave up (the log mode
    // none): a released block lies poisoned in the sanitizer's quarantine.
    for (void *pv : vecpv)
    {
        if (!__asan_address_is_poisoned(pv))
        {
            free(pv);
        }
    }
    OSMEMFREE(ptwextimageinfo);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8, size_t a_sizet)
{
    if (!g_posmem)
    {
        new COsMem(OS_MEMMETHOD_GLOBALALLOC, 1);
    }
    for (int32_t i32Mode : {TWEIMODE_LOG, TWEIMODE_LINE, TWEIMODE_XML, TWEIMODE_PLAIN})
    {
        FormatAnswer(a_pu8, a_sizet, i32Mode);
    }
    return 0;
}
