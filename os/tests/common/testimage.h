// Pixels and files shared by the image tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os_cosimageimpl.h"

std::vector<uint8_t> ReadBytes(const std::string &a_strPath);
void WriteBytes(const std::string &a_strPath, const std::vector<uint8_t> &a_vec);

// Rows of uncompressed pixels, one after another.
struct Pixels
{
    EOSIMAGEFORMAT eosimageformat;
    uint32_t u32Width;
    uint32_t u32Height;
    std::vector<uint8_t> vec;
    uint64_t Row() const { return OsImageBytesPerRow(eosimageformat, u32Width); }
};

// Smooth areas and noise; bitonal bits past the width are 0.
Pixels MakePixels(EOSIMAGEFORMAT a_eosimageformat, uint32_t a_u32Width, uint32_t a_u32Height, uint32_t a_u32Seed = 1);

// A PBM, PGM or PPM of the pixels; a_blOneIsWhite: a 1 bit is a white pixel.
void WritePnm(const std::string &a_strPath, const Pixels &a_px, bool a_blOneIsWhite, bool a_blFlip = false);
