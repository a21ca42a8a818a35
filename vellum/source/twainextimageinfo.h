// The extended image information of the TWAIN session: the request of the
// items asked with every image, and the items of an answer as text (one line,
// log lines, XML elements or bare values).
#pragma once

#include <cstdint>

#include "twaindefs.h"

// Request sets, combined freely.
#define TWEIREQ_EVERYTHING 0x1u
#define TWEIREQ_BARCODE 0x2u
#define TWEIREQ_MAG 0x8u
#define TWEIREQ_XML 0x10u
#define TWEIREQ_PAGE 0x1000u

// Output modes.
#define TWEIMODE_LINE 1
#define TWEIMODE_LOG 2
#define TWEIMODE_XML 3
#define TWEIMODE_PLAIN 4

// The shared output buffer.
#define TWEI_OUTPUTSIZE 262144

class CTwainExtImageInfo
{
public:
    CTwainExtImageInfo();
    ~CTwainExtImageInfo();
    CTwainExtImageInfo(const CTwainExtImageInfo &) = delete;
    CTwainExtImageInfo &operator=(const CTwainExtImageInfo &) = delete;

    // A zeroed request with the InfoIDs of the sets; freed with OsMemFree.
    TW_EXTIMAGEINFO *BuildRequest(uint32_t a_u32Flags);
    // The room of a request built with these flags, in items.
    static uint32_t RequestCapacity(uint32_t a_u32Flags);
    // The item as text in the shared buffer; the answer must be one made by
    // BuildRequest with a_u32Capacity items of room.
    const char *FormatItem(TW_EXTIMAGEINFO *a_ptwextimageinfo, int32_t a_i32Index, int32_t a_i32Mode, uint32_t a_u32Capacity = 128);
    const char *IdName(uint16_t a_u16Id);

    bool AppendString(const char *a_szText, uint32_t a_u32Max, int32_t a_i32Mode, char *a_szOutput, uint64_t a_u64Size);
    bool AppendBytes(const uint8_t *a_pu8Bytes, uint32_t a_u32Count, int32_t a_i32Mode, char *a_szOutput, uint64_t a_u64Size);

private:
    struct Item;
    void StatusText(TW_INFO *a_ptwinfo, int32_t a_i32Index, int32_t a_i32Mode, const char *a_szName, const char *a_szText);
    bool FormatValues(Item *a_pitem);
    void Release(TW_EXTIMAGEINFO *a_ptwextimageinfo, Item *a_pitem, TW_INFO *a_ptwinfo);

    char *m_szOutput;
    char m_szUnknown[16];
};
