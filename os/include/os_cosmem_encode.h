// Stateless encoding and buffer functions of the memory module. They work on
// caller buffers only (a destination always comes with its size), log their
// failures and answer a status; they use neither the memory manager's table
// nor its lock.
#pragma once

#include <cstdint>

#include "os_cosmem.h"

// Base64 (RFC 4648) with "=" padding; a_blUrlSafe uses "-" and "_" for 62 and
// 63. The text and its terminating zero must fit a_szDst. 0, or 1 on failure.
EOSSTS OsMemBase64Encode(char *a_szDst, uint32_t a_u32DstSize, uint32_t *a_pu32Length, const void *a_pvSrc, uint32_t a_u32SrcLength, bool a_blUrlSafe);
// Both alphabets are accepted in one text; the text length must be a multiple
// of four; a "=" ends the decoding. 0, or 1 on failure.
EOSSTS OsMemBase64Decode(void *a_pvDst, uint32_t a_u32DstSize, uint32_t *a_pu32Length, const char *a_szSrc, uint32_t a_u32SrcLength);

// URL percent-encoding: ASCII letters and digits pass, every other byte becomes
// "%XX". The destination must hold three bytes per source byte plus one.
// 0, or 2 when the destination is too small. a_pu32Count may be NULL.
EOSSTS OsMemPercentEncode(char *a_szDst, uint32_t a_u32DstSize, uint32_t *a_pu32Count, const void *a_pvSrc, uint32_t a_u32SrcLength);
// "%" and two hexadecimal digits become one byte, anything else is copied.
// The destination must be at least as long as the source. 0, or 2.
EOSSTS OsMemPercentDecode(void *a_pvDst, uint32_t a_u32DstSize, uint32_t *a_pu32Count, const char *a_szSrc, uint32_t a_u32SrcLength);

// Bit ranges. Bit 0 is 0x80 of byte 0, bit 7 is 0x01 of byte 0, bit 8 is
// 0x80 of byte 1. 0, or 1 on a bad argument or a range beyond a buffer.
EOSSTS OsMemFillBits(void *a_pvBuffer, uint32_t a_u32Size, uint32_t a_u32FirstBit, uint32_t a_u32Count, bool a_blSet);
EOSSTS OsMemCpyBits(void *a_pvDst, uint32_t a_u32DstSize, uint32_t a_u32DstFirstBit, const void *a_pvSrc, uint32_t a_u32SrcSize, uint32_t a_u32SrcFirstBit, uint32_t a_u32Count);
// Writes the bits to the log at level 1 ("dspbits>>> " lines); a count of 0
// runs to the end of the buffer; a_blRulers adds index rulers above.
EOSSTS OsMemDumpBits(const void *a_pvBuffer, uint32_t a_u32Size, uint32_t a_u32FirstBit, uint32_t a_u32Count, bool a_blRulers);

// Internet checksum (RFC 1071) over little-endian words; 0 for NULL or a length below 1.
uint16_t OsMemChecksum(const void *a_pvBuffer, int32_t a_i32Length);
// Adds each byte to *a_pu32Sum and answers it folded into 16 bits (not inverted).
uint16_t OsMemByteSum(const void *a_pvBuffer, uint32_t a_u32Length, uint32_t *a_pu32Sum);
// Exchanges the bytes of each whole 16-bit word; a trailing odd byte is left
// alone. Source and destination may be the same buffer.
void OsMemSwap16(void *a_pvDst, const void *a_pvSrc, uint64_t a_u64Length);
// The first index at or after a_i64Start where the whole pattern lies in the buffer, or -1.
int64_t OsMemFind(const void *a_pvBuffer, int64_t a_i64Start, int64_t a_i64Length, const void *a_pvPattern, int64_t a_i64PatternLength);

// Reversible masking of a short text that ends with two zero bytes, in place
// within a_u32Size bytes. The packed form is one byte longer than the text and
// its terminator. Pack answers the position of the closing mask byte, unpack
// the number of bytes it rewrote plus one; both answer -1 when the text does
// not fit its buffer (or no mask value is left).
int32_t OsMemXorPack(uint8_t *a_pu8Text, uint32_t a_u32Size);
int32_t OsMemXorUnpack(uint8_t *a_pu8Text, uint32_t a_u32Size);
