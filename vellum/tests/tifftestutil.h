// A little-endian TIFF of one strip made to order, as the thumbnails' tests
// need it: good, truncated, or with a directory that lies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tifftest
{
inline void Put16(std::string &a_str, uint16_t a_u16)
{
    a_str += (char)(a_u16 & 0xFF);
    a_str += (char)(a_u16 >> 8);
}

inline void Put32(std::string &a_str, uint32_t a_u32)
{
    for (int i = 0; i < 4; i++)
    {
        a_str += (char)((a_u32 >> (8 * i)) & 0xFF);
    }
}

// A little-endian TIFF of one strip: header, pixels, directory.
struct TiffLayout
{
    uint32_t u32Width = 4;
    uint32_t u32Height = 3;
    uint16_t u16Samples = 3;
    uint16_t u16Compression = 1;
    uint16_t u16Planar = 1;
    uint32_t u32Strips = 1;
    int64_t i64StripBytes = -1; // -1: the pixels' size
    int64_t i64StripOffset = -1; // -1: where the pixels are
    bool blNoStripOffsets = false; // the directory names no strip
    uint32_t u32Pixels = 0; // bytes of pixels written; 0: all
    bool blBigEndian = false;
    int32_t i32Photometric = -1; // -1: the system's (1 grey, 2 colour); 3 adds a colour map
};

inline std::string MakeTiff(const TiffLayout &a_layout, std::string *a_pstrPixels = nullptr)
{
    const uint32_t u32Bytes = a_layout.u32Width * a_layout.u32Height * a_layout.u16Samples;
    std::string strPixels;
    for (uint32_t i = 0; i < u32Bytes; i++)
    {
        strPixels += (char)((i * 37 + 11) & 0xFF);
    }
    if (a_pstrPixels)
    {
        *a_pstrPixels = strPixels;
    }
    const uint32_t u32Written = a_layout.u32Pixels ? a_layout.u32Pixels : u32Bytes;
    std::string str = a_layout.blBigEndian ? "MM" : "II";
    Put16(str, 42);
    const uint32_t u32Bits = 8 + u32Written + (u32Written & 1);
    const uint32_t u32Ifd = u32Bits + 8 + (a_layout.i32Photometric == 3 ? 3 * 256 * 2 : 0);
    Put32(str, u32Ifd);
    str += strPixels.substr(0, u32Written);
    if (u32Written & 1)
    {
        str += '\0';
    }
    Put16(str, 8);
    Put16(str, 8);
    Put16(str, 8);
    Put16(str, 0);
    // A palette image carries its map: red, green and blue, 256 values each.
    const bool blPalette = a_layout.i32Photometric == 3;
    const uint32_t u32Map = blPalette ? (uint32_t)str.size() : 0;
    for (uint32_t i = 0; blPalette && i < 3 * 256; i++)
    {
        Put16(str, (uint16_t)((255 - i % 256) * 257));
    }
    struct Entry
    {
        uint16_t u16Tag, u16Type;
        uint32_t u32Count, u32Value;
    };
    std::vector<Entry> vecentry = {
        {256, 4, 1, a_layout.u32Width},
        {257, 4, 1, a_layout.u32Height},
        {258, 3, a_layout.u16Samples, a_layout.u16Samples == 1 ? 8u : u32Bits},
        {259, 3, 1, a_layout.u16Compression},
        {262, 3, 1, a_layout.i32Photometric >= 0 ? (uint32_t)a_layout.i32Photometric : a_layout.u16Samples == 3 ? 2u : 1u},
        {273, 4, a_layout.u32Strips, (uint32_t)(a_layout.i64StripOffset >= 0 ? a_layout.i64StripOffset : 8)},
        {277, 3, 1, a_layout.u16Samples},
        {279, 4, 1, (uint32_t)(a_layout.i64StripBytes >= 0 ? a_layout.i64StripBytes : u32Bytes)},
        {284, 3, 1, a_layout.u16Planar},
    };
    if (blPalette)
    {
        vecentry.push_back({320, 3, 3 * 256, u32Map});
    }
    if (a_layout.blNoStripOffsets)
    {
        for (auto it = vecentry.begin(); it != vecentry.end(); ++it)
        {
            if (it->u16Tag == 273)
            {
                vecentry.erase(it);
                break;
            }
        }
    }
    Put16(str, (uint16_t)vecentry.size());
    for (const Entry &entry : vecentry)
    {
        Put16(str, entry.u16Tag);
        Put16(str, entry.u16Type);
        Put32(str, entry.u32Count);
        Put32(str, entry.u32Value);
    }
    Put32(str, 0);
    return str;
}

} // namespace tifftest
