// The block coder: VPLCMP01 buffers.
#include <algorithm>
#include <cstring>
#include <vector>

#include "os_cosfile_package.h"
#include "os_coslog.h"
#include "os_cosmem.h"

namespace
{
// Packs a byte buffer into blocks behind a VPLCMP01 header and unpacks it again. Under handler 2 a
// block is sorted by rotations, recoded by move-to-front and then run-length coded; handler 3 uses
// the run-length coder alone. Decompression undoes the stages in reverse order and also accepts
// stored blocks under handler 0. The stages pass a block back and forth between the output buffer
// and a caller's scratch buffer, while the sorter's index arrays stay with the caller for reuse by
// later blocks. Header numbers are little-endian and handled bytewise, so neither alignment nor
// host byte order matters.
inline void Put32(uint8_t *a_pu8, uint32_t a_u32)
{
    a_pu8[0] = (uint8_t)a_u32;
    a_pu8[1] = (uint8_t)(a_u32 >> 8);
    a_pu8[2] = (uint8_t)(a_u32 >> 16);
    a_pu8[3] = (uint8_t)(a_u32 >> 24);
}

inline uint32_t Get32(const uint8_t *a_pu8)
{
    // The casts come before the shifts because a plain uint8_t would be promoted to signed int,
    // where a top byte of 128 or more shifted by 24 reaches the sign bit.
    return (uint32_t)a_pu8[0] | ((uint32_t)a_pu8[1] << 8) | ((uint32_t)a_pu8[2] << 16) | ((uint32_t)a_pu8[3] << 24);
}

// The run-length stage of a block can grow it by a third (three equal bytes
// then three others code into eight); this bound leaves room to spare.
inline uint64_t PackBound(uint64_t a_u64Length)
{
    // For 300 input bytes made of triples such as AAABBB the coder emits 400, four per triple,
    // against a bound of 466. The constant 16 covers very short inputs, where half the length
    // rounds down to nothing.
    return a_u64Length + a_u64Length / 2 + 16;
}
} // namespace

uint64_t OsFileCompressBound(uint64_t a_u64Length)
{
    // Rounds up: exactly OS_FILEBLOCK_SIZE bytes make one block and one byte more makes two.
    const uint64_t u64Blocks = (a_u64Length + OS_FILEBLOCK_SIZE - 1) / OS_FILEBLOCK_SIZE;
    // The last OS_FILEBLOCK_BLOCKHEADER pays for the zeros the compressor writes after the final
    // block, which are not part of the length it reports.
    return OS_FILEBLOCK_HEADER + u64Blocks * OS_FILEBLOCK_BLOCKHEADER + PackBound(a_u64Length) + u64Blocks * 16 + OS_FILEBLOCK_BLOCKHEADER;
}

namespace
{
// Both directions of the move-to-front stage: the table starts as the
// identity and the byte just coded moves to its front.
EOSSTS MoveToFrontRun(uint8_t *a_pu8Output, uint64_t a_u64OutputSize, const uint8_t *a_pu8Input, uint32_t a_u32Length, bool a_blDecode)
{
    // The stage maps one byte to one byte, so this single check covers every write in the loop.
    if (a_u64OutputSize < a_u32Length)
    {
        OSLOG(64, "Output buffer is too small...");
        return OS_STS_FAILURE;
    }
    uint8_t au8Table[256];
    for (int i = 0; i < 256; i++)
    {
        au8Table[i] = (uint8_t)i;
    }
    for (uint32_t u32 = 0; u32 < a_u32Length; u32++)
    {
        uint32_t u32Position = a_pu8Input[u32];
        if (!a_blDecode)
        {
            // The table is a permutation of the 256 byte values, so memchr finds each byte. Input
            // 98, 98, 97 codes as 98, 0, 98: the repeat sits at the front, and 97 has been pushed
            // back one place by 98 moving ahead of it.
            u32Position = (uint32_t)((const uint8_t *)memchr(au8Table, a_pu8Input[u32], sizeof(au8Table)) - au8Table);
        }
        // Must be read before the memmove, which overwrites this slot.
        const uint8_t u8 = au8Table[u32Position];
        a_pu8Output[u32] = a_blDecode ? u8 : (uint8_t)u32Position;
        // Shifts only the entries ahead of the coded byte, so the table stays a permutation.
        // Encoder and decoder make the same move after each byte, which keeps their tables in
        // step.
        memmove(au8Table + 1, au8Table, u32Position);
        au8Table[0] = u8;
    }
    return OS_STS_SUCCESS;
}
} // namespace

EOSSTS MoveToFront(uint8_t *a_pu8Output, uint64_t a_u64OutputSize, const uint8_t *a_pu8Input, uint32_t a_u32Length)
{
    return MoveToFrontRun(a_pu8Output, a_u64OutputSize, a_pu8Input, a_u32Length, false);
}

EOSSTS UnmoveToFront(uint8_t *a_pu8Output, uint64_t a_u64OutputSize, const uint8_t *a_pu8Input, uint32_t a_u32Length)
{
    return MoveToFrontRun(a_pu8Output, a_u64OutputSize, a_pu8Input, a_u32Length, true);
}

// Output is a chain of control bytes: 1 to 127 is followed by that many literal bytes, 129 to 255
// by one byte to repeat control minus 128 times. The current control byte is updated in place at
// u64Control while its literal or run grows. A run leaves its last byte to the next literal, so
// AAAB becomes 130 A 2 A B.
EOSSTS PackBits(uint8_t *a_pu8Output, uint64_t a_u64OutputSize, const uint8_t *a_pu8Input, uint32_t a_u32Length, uint64_t *a_pu64OutputLength)
{
    *a_pu64OutputLength = 0;
    // Room below the plain input length is refused at once, even if the coded form would fit. An
    // empty input still needs one byte, for the control byte written next.
    if (a_u64OutputSize < a_u32Length || a_u64OutputSize == 0)
    {
        OSLOG(64, "Output buffer is too small...");
        return OS_STS_FAILURE;
    }
    // Every write is checked against the room, so an expanding input fails instead of overflowing.
    uint64_t u64Control = 0;
    uint64_t u64Write = 1;
    a_pu8Output[0] = 0;
    auto Emit = [&](uint8_t a_u8) {
        if (u64Write >= a_u64OutputSize)
        {
            return false;
        }
        a_pu8Output[u64Write++] = a_u8;
        return true;
    };
    // Starts a new group; its control byte is zero until a literal or run claims it.
    auto Open = [&]() {
        u64Control = u64Write;
        return Emit(0);
    };
    const uint32_t n = a_u32Length;
    for (uint32_t k = 0; k < n;)
    {
        // A pair of equal bytes stays literal; a run starts only at three, and k + 2 < n keeps the
        // look-ahead inside the input.
        if (k + 2 < n && a_pu8Input[k] == a_pu8Input[k + 1] && a_pu8Input[k] == a_pu8Input[k + 2])
        {
            // A control byte still at zero is unused and is taken over; otherwise the literal
            // before this run is closed by opening a new group.
            if (a_pu8Output[u64Control] != 0 && !Open())
            {
                return OS_STS_FAILURE;
            }
            // 129 means one copy, and the loop below adds one per further match up to 255, which
            // is 127 copies. Thus 200 equal bytes become a run of 127, a run of 72 and a literal
            // of one.
            a_pu8Output[u64Control] = 129;
            if (!Emit(a_pu8Input[k]))
            {
                return OS_STS_FAILURE;
            }
            k++;
            // The last byte of the input opens a literal of its own.
            while (a_pu8Output[u64Control] < 255 && k + 1 < n && a_pu8Input[k] == a_pu8Input[k + 1])
            {
                a_pu8Output[u64Control]++;
                k++;
            }
            if (!Open())
            {
                return OS_STS_FAILURE;
            }
        }
        else
        {
            if (!Emit(a_pu8Input[k]))
            {
                return OS_STS_FAILURE;
            }
            a_pu8Output[u64Control]++;
            k++;
            // A literal is full at 127, since 128 is no literal count. The next group is opened
            // only if input remains, so no empty control byte is left at the end.
            if (a_pu8Output[u64Control] == 127 && k < n && !Open())
            {
                return OS_STS_FAILURE;
            }
        }
    }
    *a_pu64OutputLength = u64Write - (a_pu8Output[u64Control] == 0 ? 1 : 0);
    return OS_STS_SUCCESS;
}

// Reverses PackBits with bounds checks on both buffers. The output length stays zero on failure,
// though bytes may already have been written.
EOSSTS UnpackBits(uint8_t *a_pu8Output, uint64_t a_u64OutputSize, const uint8_t *a_pu8Input, uint64_t a_u64Length, uint64_t *a_pu64OutputLength)
{
    *a_pu64OutputLength = 0;
    uint64_t u64Out = 0;
    // A control byte needs at least one byte after it, so a lone last byte is ignored and reading
    // the byte at d stays in bounds.
    for (uint64_t c = 0; c + 1 < a_u64Length;)
    {
        const uint8_t u8Control = a_pu8Input[c];
        const uint64_t d = c + 1;
        if (u8Control >= 1 && u8Control <= 127)
        {
            if (d + u8Control > a_u64Length || u64Out + u8Control > a_u64OutputSize)
            {
                OSLOG(64, "Output buffer is too small...");
                return OS_STS_FAILURE;
            }
            memcpy(a_pu8Output + u64Out, a_pu8Input + d, u8Control);
            u64Out += u8Control;
            c = d + u8Control;
        }
        else if (u8Control >= 129)
        {
            // Control 130 gives two copies, 255 gives 127.
            const uint32_t u32Count = u8Control - 128u;
            if (u64Out + u32Count > a_u64OutputSize)
            {
                OSLOG(64, "Output buffer is too small...");
                return OS_STS_FAILURE;
            }
            memset(a_pu8Output + u64Out, a_pu8Input[d], u32Count);
            u64Out += u32Count;
            c = d + 1;
        }
        else
        {
            // Neither value is emitted by PackBits in a finished group: 0 is skipped alone, 128
            // together with the byte after it, and no output results.
            c = u8Control == 128 ? d + 1 : d;
        }
    }
    *a_pu64OutputLength = u64Out;
    return OS_STS_SUCCESS;
}

// Rotations are ranked by prefix doubling: each round sorts by the ranks of
// the first k bytes and of the k bytes after them, so a block of one byte
// value costs log2(n) sorts instead of n-byte comparisons between every pair.
EOSSTS BWTTransform(uint8_t *a_pu8Output, uint64_t a_u64OutputSize, const uint8_t *a_pu8Input, uint32_t a_u32Length, uint32_t *a_pu32Primary,
                    uint32_t *a_pu32IndexLength, uint32_t **a_ppu32Work, uint32_t **a_ppu32Template)
{
    const uint32_t n = a_u32Length;
    if (a_u64OutputSize < n)
    {
        OSLOG(64, "a_szOutput buffer is too small...");
        return OS_STS_FAILURE;
    }
    if (n == 0xFFFFFFFFu || n > OS_FILEBLOCK_SIZE)
    {
        OSLOG(64, "Buffer overflow, need a bigger uNumber_t...");
        return OS_STS_FAILURE;
    }
    *a_pu32Primary = 0;
    if (n == 0)
    {
        return OS_STS_SUCCESS;
    }
    // A single byte is recorded with primary index 1 rather than 0; BWTUntransform accepts both
    // for this length.
    if (n == 1)
    {
        a_pu8Output[0] = a_pu8Input[0];
        *a_pu32Primary = 1;
        return OS_STS_SUCCESS;
    }
    // The two arrays live in the caller's variables and are reused while they hold n entries. If
    // an allocation fails, its null pointer makes the next call allocate again whatever the
    // recorded length says.
    if (!*a_ppu32Work || !*a_ppu32Template || *a_pu32IndexLength < n)
    {
        if (*a_ppu32Work)
        {
            OSMEMFREE(*a_ppu32Work);
        }
        if (*a_ppu32Template)
        {
            OSMEMFREE(*a_ppu32Template);
        }
        *a_ppu32Work = (uint32_t *)OSMEMALLOC(((uint64_t)n + 1) * 4, "BWTTransform");
        *a_ppu32Template = (uint32_t *)OSMEMALLOC(((uint64_t)n + 1) * 4, "BWTTransform");
        if (!*a_ppu32Work || !*a_ppu32Template)
        {
            OSLOG(64, "OsMemAlloc failed...");
            return OS_STS_FAILURE;
        }
        *a_pu32IndexLength = n;
    }
    uint32_t *pu32Rank = *a_ppu32Template;
    uint32_t *pu32Order = *a_ppu32Work;
    // First the rotations' first eight bytes, then ranks of k bytes doubled to 2k.
    std::vector<std::pair<uint64_t, uint32_t>> vecFirst(n);
    // The input wrapped round by eight bytes, so each rotation's first eight can be read without
    // wrapping. The modulo also serves blocks shorter than eight: abc becomes abcabcabcab.
    std::vector<uint8_t> vecTwice((size_t)n + 8);
    for (uint32_t i = 0; i < n + 8; i++)
    {
        vecTwice[i] = a_pu8Input[i % n];
    }
    for (uint32_t i = 0; i < n; i++)
    {
        const uint8_t *pu8 = vecTwice.data() + i;
        // The first byte goes into the highest bits, so comparing the integers orders the
        // rotations as comparing their bytes would.
        vecFirst[i] = {((uint64_t)pu8[0] << 56) | ((uint64_t)pu8[1] << 48) | ((uint64_t)pu8[2] << 40) | ((uint64_t)pu8[3] << 32) |
                           ((uint64_t)pu8[4] << 24) | ((uint64_t)pu8[5] << 16) | ((uint64_t)pu8[6] << 8) | (uint64_t)pu8[7],
                       i};
    }
    std::sort(vecFirst.begin(), vecFirst.end());
    uint32_t u32Classes = 1;
    for (uint32_t i = 0; i < n; i++)
    {
        if (i && vecFirst[i].first != vecFirst[i - 1].first)
        {
            u32Classes++;
        }
        pu32Order[i] = vecFirst[i].second;
        // Equal prefixes share a rank, which marks them as still undecided for the doubling
        // rounds.
        pu32Rank[vecFirst[i].second] = u32Classes - 1;
    }
    std::vector<uint64_t> vecKey(n);
    // Ranks cover k bytes at the top of each round and 2k after it. Sorting stops once every
    // rotation has its own rank, or when k reaches n and the whole rotation has been compared.
    for (uint64_t k = 8; u32Classes < n && k < n; k *= 2)
    {
        // Ranks and positions fit 17 bits each.
        for (uint32_t i = 0; i < n; i++)
        {
            const uint32_t j = (uint32_t)(i + k < n ? i + k : (i + k) % n);
            // Rank of the first half, rank of the second half, then position, so one integer sort
            // does it all. Block lengths must stay within 131072, or the 17-bit fields would run
            // into each other.
            vecKey[i] = ((uint64_t)pu32Rank[i] << 34) | ((uint64_t)pu32Rank[j] << 17) | i;
        }
        std::sort(vecKey.begin(), vecKey.end());
        uint32_t u32New = 1;
        for (uint32_t i = 0; i < n; i++)
        {
            // Dropping the 17 position bits compares the ranks alone; position only orders ties.
            if (i && (vecKey[i] >> 17) != (vecKey[i - 1] >> 17))
            {
                u32New++;
            }
            pu32Order[i] = (uint32_t)(vecKey[i] & 0x1FFFF);
            pu32Rank[pu32Order[i]] = u32New - 1;
        }
        // No class split on doubling: rotations equal over k bytes are equal
        // over all of them (the block repeats itself), and no sort can split them.
        if (u32New == u32Classes)
        {
            break;
        }
        u32Classes = u32New;
    }
    for (uint32_t i = 0; i < n; i++)
    {
        // Writes the byte just before each rotation's start, the last column of the sorted
        // rotations. For banana this gives nnbaaa with primary index 3, the row holding the
        // unrotated input.
        a_pu8Output[i] = a_pu8Input[(pu32Order[i] + n - 1) % n];
        if (pu32Order[i] == 0)
        {
            *a_pu32Primary = i;
        }
    }
    return OS_STS_SUCCESS;
}

// Rebuilds the block from its last column by linking each sorted row to the position its first
// byte holds in that column. The input must not overlap the output, as it is read in jumps while
// output is written.
EOSSTS BWTUntransform(uint8_t *a_pu8Output, uint64_t a_u64OutputSize, const uint8_t *a_pu8Last, uint32_t a_u32Length, uint32_t a_u32Primary)
{
    const uint32_t n = a_u32Length;
    if (a_u64OutputSize < n || (n > 1 && a_u32Primary >= n) || (n == 1 && a_u32Primary > 1))
    {
        OSLOG(64, "bad primary index...%u %u", a_u32Primary, n);
        return OS_STS_FAILURE;
    }
    if (n == 0)
    {
        return OS_STS_SUCCESS;
    }
    std::vector<uint32_t> vecEntry;
    try
    {
        // The spare zero entry lets a one-byte block with primary index 1 look up position 0.
        vecEntry.assign((size_t)n + 1, 0);
    }
    catch (...)
    {
        return OS_STS_FAILURE;
    }
    // A counting sort by the last column's byte, stable, which is what the
    // stabilising pass of the plain sort gives.
    uint32_t au32Start[257] = {0};
    for (uint32_t i = 0; i < n; i++)
    {
        // Counts are stored one slot up, so after the summing below each slot holds the number of
        // smaller bytes, the first sorted row for that value.
        au32Start[a_pu8Last[i] + 1]++;
    }
    for (int c = 0; c < 256; c++)
    {
        au32Start[c + 1] += au32Start[c];
    }
    for (uint32_t i = 0; i < n; i++)
    {
        // For nnbaaa the table becomes 3, 4, 5, 2, 0, 1. Equal bytes must keep their order here,
        // or the links would join the wrong rotations.
        vecEntry[au32Start[a_pu8Last[i]]++] = i;
    }
    // With primary index 3 the walk visits positions 2, 5, 1, 4, 0, 3 and yields banana. The
    // entries are all below n, so even a wrong index that passed the check above cannot lead
    // outside the column.
    uint32_t u32Pos = vecEntry[a_u32Primary];
    for (uint32_t i = 0; i < n; i++)
    {
        a_pu8Output[i] = a_pu8Last[u32Pos];
        u32Pos = vecEntry[u32Pos];
    }
    return OS_STS_SUCCESS;
}

// Codes the input block by block, each behind its own header. For handler 2 the scratch buffer
// must hold the largest block, as its size is not passed in; handler 3 uses neither scratch nor
// index arrays.
EOSSTS OsFileCompressBlock(uint8_t *a_pu8Output, uint64_t a_u64OutputSize, uint64_t *a_pu64OutputLength, const uint8_t *a_pu8Input, uint32_t a_u32InputLength,
                           uint32_t a_u32Handler, uint8_t *a_pu8Scratch, uint32_t *a_pu32IndexLength, uint32_t **a_ppu32Work, uint32_t **a_ppu32Template,
                           OsFileProgressCallback a_pfnCallback, OsFileProgress *a_posfileprogress, uint64_t *a_pu64Weight)
{
    *a_pu64OutputLength = 0;
    if (a_u32InputLength == 0)
    {
        OSLOG(64, "Programmer goofed...");
        return OS_STS_FAILURE;
    }
    if (a_u32Handler != 2 && a_u32Handler != 3)
    {
        OSLOG(64, "Looks like we need to add a new compression handler...");
        return OS_STS_FAILURE;
    }
    uint64_t u64Position = OS_FILEBLOCK_HEADER;
    for (uint32_t u32Done = 0; u32Done < a_u32InputLength;)
    {
        const uint32_t u32Block = a_u32InputLength - u32Done > OS_FILEBLOCK_SIZE ? OS_FILEBLOCK_SIZE : a_u32InputLength - u32Done;
        // Room for the block header, the coded bytes and the 16 zero bytes after them.
        if (u64Position + 2 * OS_FILEBLOCK_BLOCKHEADER + u32Block > a_u64OutputSize)
        {
            OSLOG(1, "PackBits failed...");
            return OS_STS_FAILURE;
        }
        uint8_t *pu8Coded = a_pu8Output + u64Position + OS_FILEBLOCK_BLOCKHEADER;
        // Leaves out this block's header and the zeros after it, so a coder that fills its room
        // still leaves space for both. The check above keeps the subtraction from wrapping.
        const uint64_t u64Room = a_u64OutputSize - u64Position - 2 * OS_FILEBLOCK_BLOCKHEADER;
        uint32_t u32Primary = 0;
        uint64_t u64Coded = 0;
        if (a_u32Handler == 2)
        {
            if (BWTTransform(pu8Coded, u64Room, a_pu8Input + u32Done, u32Block, &u32Primary, a_pu32IndexLength, a_ppu32Work, a_ppu32Template) !=
                OS_STS_SUCCESS)
            {
                OSLOG(1, "BWTTransform failed...");
                return OS_STS_FAILURE;
            }
            // The sorted block sits where the coded bytes will go, so it moves to scratch first
            // and PackBits can then overwrite it. The size passed equals the length, so the call
            // cannot fail.
            MoveToFront(a_pu8Scratch, u32Block, pu8Coded, u32Block);
            if (PackBits(pu8Coded, u64Room, a_pu8Scratch, u32Block, &u64Coded) != OS_STS_SUCCESS)
            {
                OSLOG(1, "PackBits failed...");
                return OS_STS_FAILURE;
            }
        }
        else if (PackBits(pu8Coded, u64Room, a_pu8Input + u32Done, u32Block, &u64Coded) != OS_STS_SUCCESS)
        {
            OSLOG(1, "PackBits failed...");
            return OS_STS_FAILURE;
        }
        if (u32Done == 0)
        {
            memcpy(a_pu8Output, "VPLCMP01", 8);
            Put32(a_pu8Output + 8, OS_FILEBLOCK_HEADER);
            Put32(a_pu8Output + 12, OS_FILEBLOCK_BLOCKHEADER);
            Put32(a_pu8Output + 16, a_u32InputLength);
            // Upper half of the 64-bit total, zero because the input length has 32 bits.
            Put32(a_pu8Output + 20, 0);
        }
        uint8_t *pu8Header = a_pu8Output + u64Position;
        Put32(pu8Header, a_u32Handler);
        Put32(pu8Header + 4, u32Primary);
        Put32(pu8Header + 8, u32Block);
        Put32(pu8Header + 12, (uint32_t)u64Coded);
        u64Position += OS_FILEBLOCK_BLOCKHEADER + u64Coded;
        // The next block's header overwrites these zeros. After the last block they read as an
        // empty stored block, should a reader be given them as well.
        memset(a_pu8Output + u64Position, 0, OS_FILEBLOCK_BLOCKHEADER);
        u32Done += u32Block;
        if (a_pfnCallback && a_posfileprogress)
        {
            // With a weight, progress advances by at most the weight left: a weight of 100 is used
            // up by a first block of 100 bytes or more, and later blocks add nothing.
            const uint64_t u64Take = a_pu64Weight ? std::min<uint64_t>(*a_pu64Weight, u32Block) : u32Block;
            a_posfileprogress->u64BytesDone += u64Take;
            if (a_pu64Weight)
            {
                *a_pu64Weight -= u64Take;
            }
            // Asked after each finished block, the last included. On a nonzero answer the reported
            // length covers the blocks done so far, but the header already states the full input
            // length, so a partial result fails the decompressor's total check.
            const int32_t i32Answer = a_pfnCallback(a_posfileprogress);
            if (i32Answer)
            {
                OSLOG(4, "Cancel requested...");
                *a_pu64OutputLength = u64Position;
                return (EOSSTS)i32Answer;
            }
        }
    }
    *a_pu64OutputLength = u64Position;
    return OS_STS_SUCCESS;
}

// Walks the blocks and writes their bytes one after another to the output. The output length is
// set only after the sum matches the header's total, so on failure it stays zero whatever the
// buffer holds.
EOSSTS OsFileDecompressBlock(uint8_t *a_pu8Output, uint64_t a_u64OutputSize, uint64_t *a_pu64OutputLength, const uint8_t *a_pu8Input, uint64_t a_u64InputLength,
                             uint8_t *a_pu8Scratch, uint64_t a_u64ScratchSize)
{
    *a_pu64OutputLength = 0;
    if (a_u64InputLength == 0)
    {
        OSLOG(64, "Programmer goofed...");
        return OS_STS_FAILURE;
    }
    if (a_u64InputLength < 8 || memcmp(a_pu8Input, "VPLCMP01", 8) != 0)
    {
        OSLOG(1, "Not a compression file...");
        return OS_STS_FAILURE;
    }
    uint8_t au8Header[OS_FILEBLOCK_HEADER] = {0};
    // A buffer shorter than the header leaves the missing fields zero; if that makes the total
    // zero, the result is success with no output.
    memcpy(au8Header, a_pu8Input, std::min<uint64_t>(a_u64InputLength, OS_FILEBLOCK_HEADER));
    const uint32_t u32HeaderLength = Get32(au8Header + 8);
    const uint32_t u32BlockHeaderLength = Get32(au8Header + 12);
    const uint64_t u64Total = (uint64_t)Get32(au8Header + 16) | ((uint64_t)Get32(au8Header + 20) << 32);
    if (u64Total == 0)
    {
        return OS_STS_SUCCESS;
    }
    // A block header length of zero would read each header as zeros and never advance, so the loop
    // below would not end.
    if (u64Total > a_u64OutputSize || u32BlockHeaderLength == 0)
    {
        OSLOG(1, "Output buffer is too small...");
        return OS_STS_FAILURE;
    }
    uint64_t u64Out = 0;
    for (uint64_t u64Position = u32HeaderLength; u64Position < a_u64InputLength;)
    {
        uint8_t au8Block[OS_FILEBLOCK_BLOCKHEADER] = {0};
        // The step between headers comes from the file header. Longer block headers have their
        // extra bytes skipped, and shorter ones leave the remaining fields zero.
        memcpy(au8Block, a_pu8Input + u64Position, std::min<uint64_t>({a_u64InputLength - u64Position, OS_FILEBLOCK_BLOCKHEADER, u32BlockHeaderLength}));
        u64Position += u32BlockHeaderLength;
        const uint32_t u32Handler = Get32(au8Block);
        const uint32_t u32Primary = Get32(au8Block + 4);
        const uint32_t u32Block = Get32(au8Block + 8);
        const uint32_t u32Coded = Get32(au8Block + 12);
        if (u64Position > a_u64InputLength && u32Handler == 0 && u32Coded == 0)
        {
            // A header cut short by the end of the buffer, read over zeros: nothing more.
            break;
        }
        // The position is tested first, since the subtraction would wrap once it lay past the end.
        if (u64Position > a_u64InputLength || u32Coded > a_u64InputLength - u64Position)
        {
            OSLOG(1, "PackBits failed: error unpacking...");
            return OS_STS_FAILURE;
        }
        const uint8_t *pu8Coded = a_pu8Input + u64Position;
        uint64_t u64Count = 0;
        switch (u32Handler)
        {
        case 2:
        case 3:
            // The scratch check applies only to handler 2. u64Out never exceeds the output size,
            // so the subtraction cannot wrap.
            if (u32Block > a_u64OutputSize - u64Out || (u32Handler == 2 && u32Block > a_u64ScratchSize))
            {
                OSLOG(64, "Output buffer is too small...");
                OSLOG(1, "UnmoveToFront failed...");
                return OS_STS_FAILURE;
            }
            if (UnpackBits(a_pu8Output + u64Out, u32Block, pu8Coded, u32Coded, &u64Count) != OS_STS_SUCCESS)
            {
                OSLOG(1, "PackBits failed...");
                return OS_STS_FAILURE;
            }
            // The later stages take u32Block bytes, so a short unpack must stop here rather than
            // let them read bytes this block did not produce.
            if (u64Count != u32Block)
            {
                OSLOG(1, "PackBits failed: error unpacking...");
                return OS_STS_FAILURE;
            }
            if (u32Handler == 2)
            {
                // Goes through scratch and back, because BWTUntransform cannot work in place. The
                // scratch size was checked above, so the call cannot fail.
                UnmoveToFront(a_pu8Scratch, a_u64ScratchSize, a_pu8Output + u64Out, u32Block);
                if (BWTUntransform(a_pu8Output + u64Out, u32Block, a_pu8Scratch, u32Block, u32Primary) != OS_STS_SUCCESS)
                {
                    OSLOG(1, "BWTUntransform failed...");
                    return OS_STS_FAILURE;
                }
            }
            break;
        // A stored block is copied as it is; its length comes from the coded length, and the plain
        // length in its header is not consulted.
        case 0:
            if (u32Coded > a_u64OutputSize - u64Out)
            {
                OSLOG(64, "Output buffer is too small...");
                return OS_STS_FAILURE;
            }
            memcpy(a_pu8Output + u64Out, pu8Coded, u32Coded);
            u64Count = u32Coded;
            break;
        default:
            OSLOG(64, "Looks like we need to add a new decompression handler...%d", (int)u32Handler);
            return OS_STS_FAILURE;
        }
        u64Out += u64Count;
        u64Position += u32Coded;
    }
    // Catches a buffer that ends cleanly between blocks but lacks some of them, which the checks
    // on single blocks cannot notice.
    if (u64Out != u64Total)
    {
        OSLOG(1, "PackBits failed: error unpacking...");
        return OS_STS_FAILURE;
    }
    *a_pu64OutputLength = u64Out;
    return OS_STS_SUCCESS;
}
