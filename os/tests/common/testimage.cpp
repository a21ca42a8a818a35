// Pixels and files for the image tests.
#include "testimage.h"

#include <fstream>

std::vector<uint8_t> ReadBytes(const std::string &a_strPath)
{
    std::ifstream ifs(a_strPath, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(ifs)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string &a_strPath, const std::vector<uint8_t> &a_vec)
{
    std::ofstream ofs(a_strPath, std::ios::binary | std::ios::trunc);
    ofs.write((const char *)a_vec.data(), (std::streamsize)a_vec.size());
}

Pixels MakePixels(EOSIMAGEFORMAT a_eosimageformat, uint32_t a_u32Width, uint32_t a_u32Height, uint32_t a_u32Seed)
{
    Pixels px{a_eosimageformat, a_u32Width, a_u32Height, {}};
    const uint64_t u64Row = px.Row();
    px.vec.resize(u64Row * a_u32Height);
    uint32_t u32 = a_u32Seed * 2654435761u + 12345;
    for (uint32_t y = 0; y < a_u32Height; y++)
    {
        for (uint64_t x = 0; x < u64Row; x++)
        {
            u32 = u32 * 1103515245u + 12345u;
            // Smooth areas and noise, so that compressors have work of both kinds.
            px.vec[y * u64Row + x] = (uint8_t)(((x / 7 + y / 5) & 1) ? (u32 >> 16) : (x * 3 + y));
        }
        if (a_eosimageformat == OS_IMAGEFORMAT_BW && (a_u32Width % 8))
        {
            // Bits past the width are not pixels: keep them 0 so references agree.
            px.vec[y * u64Row + u64Row - 1] &= (uint8_t)(0xFF << (8 - a_u32Width % 8));
        }
    }
    return px;
}

// A PBM, PGM or PPM of the pixels; a_blOneIsWhite: a 1 bit is a white pixel.
void WritePnm(const std::string &a_strPath, const Pixels &a_px, bool a_blOneIsWhite, bool a_blFlip)
{
    const char *szMagic = a_px.eosimageformat == OS_IMAGEFORMAT_BW ? "P4" : (a_px.eosimageformat == OS_IMAGEFORMAT_GRAY8 ? "P5" : "P6");
    std::string str = std::string(szMagic) + "\n" + std::to_string(a_px.u32Width) + " " + std::to_string(a_px.u32Height) + "\n";
    if (a_px.eosimageformat != OS_IMAGEFORMAT_BW)
    {
        str += "255\n";
    }
    std::vector<uint8_t> vec(str.begin(), str.end());
    const uint64_t u64Row = a_px.Row();
    for (uint32_t y = 0; y < a_px.u32Height; y++)
    {
        const uint32_t yy = a_blFlip ? a_px.u32Height - 1 - y : y;
        for (uint64_t x = 0; x < u64Row; x++)
        {
            uint8_t u8 = a_px.vec[yy * u64Row + x];
            if (a_px.eosimageformat == OS_IMAGEFORMAT_BW && a_blOneIsWhite)
            {
                u8 = (uint8_t)~u8;
            }
            vec.push_back(u8);
        }
    }
    WriteBytes(a_strPath, vec);
}
