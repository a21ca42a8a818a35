// Text digests, globally unique identifiers and the password encryption of
// texts, over OpenSSL's libcrypto.
//
// Encrypted texts are AES-256-GCM: the key is derived from the password with
// PBKDF2-HMAC-SHA256 over a random salt, every text gets a random nonce, and
// the block size is bound into the authentication, so a decryption either
// gives back exactly what was encrypted or fails.
#include "os_cosstring.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "os_coslog.h"
#include "os_cosmem.h"

namespace
{
// Layout of an encrypted text: salt, nonce, the padded text, the tag.
constexpr uint64_t SALT_BYTES = 16;
// GCM's default nonce length in OpenSSL, which is why Gcm sets key and nonce without first setting
// a nonce length.
constexpr uint64_t NONCE_BYTES = 12;
constexpr uint64_t TAG_BYTES = 16;
constexpr uint64_t KEY_BYTES = 32;
// The round count is not stored in the encrypted text. Changing it derives different keys, so
// texts encrypted earlier no longer decrypt.
constexpr int PBKDF2_ROUNDS = 100000;
// 16 + 12 + 16 = 44 bytes that an encrypted text carries beyond its padded body.
constexpr uint64_t OVERHEAD = SALT_BYTES + NONCE_BYTES + TAG_BYTES;

// Encryption and decryption both come through here, so the same password and salt give the same
// key. The caller wipes a_au8Key after use, also when this fails.
bool DeriveKey(const char *a_szPassword, const uint8_t *a_pu8Salt, uint8_t a_au8Key[KEY_BYTES])
{
    return PKCS5_PBKDF2_HMAC(a_szPassword, (int)strlen(a_szPassword), a_pu8Salt, (int)SALT_BYTES, PBKDF2_ROUNDS, EVP_sha256(), (int)KEY_BYTES, a_au8Key) == 1;
}

// The block size as additional authenticated data.
void BlockSizeBytes(int32_t a_i32BlockSize, uint8_t a_au8[4])
{
    for (int i = 0; i < 4; i++)
    {
        // Most significant byte first, whatever the byte order of the machine: a block size of 258
        // (0x102) gives 00 00 01 02.
        a_au8[i] = (uint8_t)((uint32_t)a_i32BlockSize >> (8 * (3 - i)));
    }
}

// Runs AES-256-GCM over a_u64Length bytes; for decryption a_pu8Tag is checked,
// for encryption it receives the tag.
bool Gcm(bool a_blEncrypt, const uint8_t *a_pu8Key, const uint8_t *a_pu8Nonce, int32_t a_i32BlockSize, const uint8_t *a_pu8In, uint64_t a_u64Length, uint8_t *a_pu8Out, uint8_t *a_pu8Tag)
{
    // Input and output may be the same buffer, as SStrEncrypt uses it. The length is cast to int
    // below, so callers must keep it within INT32_MAX.
    EVP_CIPHER_CTX *pctx = EVP_CIPHER_CTX_new();
    if (!pctx)
    {
        return false;
    }
    uint8_t au8Aad[4];
    BlockSizeBytes(a_i32BlockSize, au8Aad);
    int iLen = 0;
    bool blOk = (a_blEncrypt ? EVP_EncryptInit_ex(pctx, EVP_aes_256_gcm(), nullptr, a_pu8Key, a_pu8Nonce) : EVP_DecryptInit_ex(pctx, EVP_aes_256_gcm(), nullptr, a_pu8Key, a_pu8Nonce)) == 1;
    // A null output buffer marks these bytes as additional authenticated data, which must go in
    // before the text. A different block size at decryption therefore fails the tag check, even if
    // the length happens to fit.
    blOk = blOk && EVP_CipherUpdate(pctx, nullptr, &iLen, au8Aad, (int)sizeof(au8Aad)) == 1;
    blOk = blOk && EVP_CipherUpdate(pctx, a_pu8Out, &iLen, a_pu8In, (int)a_u64Length) == 1;
    if (blOk && !a_blEncrypt)
    {
        // The expected tag has to be set before the final call, because that call does the
        // comparison.
        blOk = EVP_CIPHER_CTX_ctrl(pctx, EVP_CTRL_GCM_SET_TAG, (int)TAG_BYTES, a_pu8Tag) == 1;
    }
    // GCM is a stream mode, so this adds no output bytes. For decryption its result tells whether
    // key, nonce, block size, text and tag belong together; until then the bytes in a_pu8Out are
    // unverified.
    blOk = blOk && EVP_CipherFinal_ex(pctx, a_pu8Out + iLen, &iLen) == 1;
    if (blOk && a_blEncrypt)
    {
        // The tag exists only once the final call has finished the computation.
        blOk = EVP_CIPHER_CTX_ctrl(pctx, EVP_CTRL_GCM_GET_TAG, (int)TAG_BYTES, a_pu8Tag) == 1;
    }
    EVP_CIPHER_CTX_free(pctx);
    return blOk;
}

// Gives 0 to 15 for a hex digit of either case and -1 for other characters, the terminator
// included.
int HexValue(char a_ch)
{
    if (a_ch >= '0' && a_ch <= '9')
    {
        return a_ch - '0';
    }
    if (a_ch >= 'a' && a_ch <= 'f')
    {
        return a_ch - 'a' + 10;
    }
    if (a_ch >= 'A' && a_ch <= 'F')
    {
        return a_ch - 'A' + 10;
    }
    return -1;
}

// The digits must have been checked beforehand: a -1 from HexValue would set all the bits of the
// result. "A7" gives (10 << 4) | 7 = 167.
uint64_t HexField(const char *a_sz, int a_iDigits)
{
    uint64_t u64 = 0;
    for (int i = 0; i < a_iDigits; i++)
    {
        u64 = (u64 << 4) | (uint64_t)HexValue(a_sz[i]);
    }
    return u64;
}
} // namespace

EOSSTS StrSha256Hex(char *a_szDst, uint64_t a_u64DstSize, const void *a_pvData, uint64_t a_u64Length)
{
    // 64 hex digits and the terminator need 65 bytes. A null a_pvData is accepted if the length is
    // 0 and is hashed as empty input.
    if (!a_szDst || a_u64DstSize < 65 || (!a_pvData && a_u64Length))
    {
        OSLOG(64, "Bad argument...");
        return OS_STS_OVERFLOW;
    }
    uint8_t au8Digest[32];
    unsigned int uDigest = 0;
    if (EVP_Digest(a_pvData ? a_pvData : "", (size_t)a_u64Length, au8Digest, &uDigest, EVP_sha256(), nullptr) != 1 || uDigest != sizeof(au8Digest))
    {
        OSLOG(1, "EVP_Digest failed...");
        return OS_STS_FAILURE;
    }
    static const char s_szHex[] = "0123456789ABCDEF";
    for (unsigned int u = 0; u < uDigest; u++)
    {
        // High half first, so the byte 0x3F becomes "3F". The digits are upper case, unlike those
        // of OsGuidToStr.
        a_szDst[2 * u] = s_szHex[au8Digest[u] >> 4];
        a_szDst[2 * u + 1] = s_szHex[au8Digest[u] & 15];
    }
    a_szDst[64] = 0;
    return OS_STS_SUCCESS;
}

bool OsGuidToStr(char *a_szDst, uint64_t a_u64DstSize, const OsGuid *a_posguid, bool a_blBraces)
{
    if (!a_szDst || !a_posguid || !a_u64DstSize)
    {
        OSLOG(64, "null argument...");
        return false;
    }
    const OsGuid &g = *a_posguid;
    // Writes 36 characters, or 38 with braces, plus the terminator, with lower case digits. The
    // leading zeros keep every field at its fixed width, which OsGuidFromStr relies on.
    int iLen = SStrPrintf(a_szDst, a_u64DstSize, "%s%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x%s", a_blBraces ? "{" : "", g.u32Data1, g.u16Data2, g.u16Data3, g.au8Data4[0], g.au8Data4[1], g.au8Data4[2], g.au8Data4[3], g.au8Data4[4], g.au8Data4[5], g.au8Data4[6], g.au8Data4[7], a_blBraces ? "}" : "");
    return iLen > 0;
}

bool OsGuidCreate(char *a_szDst, uint64_t a_u64DstSize, OsGuid *a_posguid, bool a_blBraces)
{
    uint8_t au8[16];
    if (RAND_bytes(au8, sizeof(au8)) != 1)
    {
        OSLOG(1, "RAND_bytes failed...");
        return false;
    }
    // A random (version 4, RFC 4122 variant) identifier.
    au8[6] = (uint8_t)((au8[6] & 0x0F) | 0x40);
    // Byte 8 ends up between 0x80 and 0xBF, so the fourth group of the text starts with 8, 9, a or
    // b.
    au8[8] = (uint8_t)((au8[8] & 0x3F) | 0x80);
    OsGuid osguid;
    // The fields are put together high byte first, so the text shows the random bytes in their
    // order and the version digit 4 opens the third group.
    osguid.u32Data1 = ((uint32_t)au8[0] << 24) | ((uint32_t)au8[1] << 16) | ((uint32_t)au8[2] << 8) | au8[3];
    osguid.u16Data2 = (uint16_t)((au8[4] << 8) | au8[5]);
    osguid.u16Data3 = (uint16_t)((au8[6] << 8) | au8[7]);
    memcpy(osguid.au8Data4, au8 + 8, 8);
    if (a_posguid)
    {
        *a_posguid = osguid;
    }
    // The text is optional. If formatting it fails, the result is false although *a_posguid has
    // already been filled.
    if (a_szDst && a_u64DstSize)
    {
        return OsGuidToStr(a_szDst, a_u64DstSize, &osguid, a_blBraces);
    }
    return true;
}

bool OsGuidFromStr(OsGuid *a_posguid, const char *a_szText, bool a_blBraces)
{
    if (!a_posguid || !a_szText)
    {
        OSLOG(64, "null argument...");
        return false;
    }
    // Cleared up front, so a rejected text leaves an all-zero identifier and not the previous
    // value.
    memset(a_posguid, 0, sizeof(*a_posguid));
    // The limit of 64 bounds the scan and still exceeds both valid lengths, 36 and 38, so an
    // overlong text is recognised as such.
    const size_t sLen = strnlen(a_szText, 64);
    const int iOffset = a_blBraces ? 1 : 0;
    bool blShape = sLen == (size_t)(36 + 2 * iOffset);
    for (int iHyphen : {8, 13, 18, 23})
    {
        // The length test comes first in the chain, so no character is read beyond the end of a
        // shorter text.
        blShape = blShape && a_szText[iHyphen + iOffset] == '-';
    }
    if (a_blBraces)
    {
        blShape = blShape && a_szText[0] == '{' && a_szText[37] == '}';
    }
    if (!blShape)
    {
        if (a_blBraces)
        {
            OSLOG(4, "invalid guid, not 38 characters...<%s>", a_szText);
        }
        else
        {
            OSLOG(4, "invalid guid, not 36 characters...<%s>", a_szText);
        }
        return false;
    }
    for (int i = 0; i < 36; i++)
    {
        if (i == 8 || i == 13 || i == 18 || i == 23)
        {
            continue;
        }
        // Every digit is checked before any field is converted, as HexField does not report bad
        // ones.
        if (HexValue(a_szText[i + iOffset]) < 0)
        {
            OSLOG(4, "invalid guid at %d...<%s>", i + iOffset, a_szText);
            return false;
        }
    }
    // Past the brace the fields start at 0, 9, 14, 19 and 24, each one past a hyphen. The fourth
    // group fills the first two bytes of au8Data4, the last group the other six.
    const char *sz = a_szText + iOffset;
    a_posguid->u32Data1 = (uint32_t)HexField(sz, 8);
    a_posguid->u16Data2 = (uint16_t)HexField(sz + 9, 4);
    a_posguid->u16Data3 = (uint16_t)HexField(sz + 14, 4);
    a_posguid->au8Data4[0] = (uint8_t)HexField(sz + 19, 2);
    a_posguid->au8Data4[1] = (uint8_t)HexField(sz + 21, 2);
    for (int i = 0; i < 6; i++)
    {
        a_posguid->au8Data4[2 + i] = (uint8_t)HexField(sz + 24 + 2 * i, 2);
    }
    return true;
}

EOSSTS SStrEncrypt(uint8_t **a_ppu8Out, uint64_t *a_pu64OutSize, const char *a_szText, const char *a_szPassword, int32_t a_i32BlockSize)
{
    if (!a_ppu8Out || !a_pu64OutSize || !a_szText || !a_szText[0] || !a_szPassword || !a_szPassword[0] || a_i32BlockSize <= 0)
    {
        OSLOG(1, "Bad argument...");
        return OS_STS_FAILURE;
    }
    // The terminator is encrypted with the text; SStrDecrypt looks for it afterwards.
    const uint64_t u64Text = strlen(a_szText) + 1;
    // The smallest whole number of blocks greater than the text and its
    // terminator: a text that fills whole blocks gets one block more.
    const uint64_t u64Padded = (u64Text / (uint64_t)a_i32BlockSize + 1) * (uint64_t)a_i32BlockSize;
    // Keeps the total size within INT32_MAX, the limit SStrDecrypt accepts, and makes the int
    // casts in Gcm lossless.
    if (u64Padded > (uint64_t)INT32_MAX - OVERHEAD)
    {
        OSLOG(1, "Bad argument...");
        return OS_STS_FAILURE;
    }
    // "hello" with block size 16: 6 bytes with the terminator, padded to 16, 60 in total. A text
    // of 15 characters fills 16 bytes and is padded to 32.
    const uint64_t u64Out = OVERHEAD + u64Padded;
    uint8_t *pu8Out = (uint8_t *)OSMEMALLOC(u64Out, "SStrEncrypt");
    if (!pu8Out)
    {
        OSLOG(1, "OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }
    // The zeros left behind the terminator are the padding, and they are encrypted along with the
    // text.
    memset(pu8Out, 0, u64Out);
    *a_ppu8Out = pu8Out;
    uint8_t *pu8Salt = pu8Out;
    uint8_t *pu8Nonce = pu8Salt + SALT_BYTES;
    uint8_t *pu8Body = pu8Nonce + NONCE_BYTES;
    uint8_t *pu8Tag = pu8Body + u64Padded;
    memcpy(pu8Body, a_szText, u64Text);
    uint8_t au8Key[KEY_BYTES];
    // Salt and nonce lie next to each other, so one call fills both. This must precede the key
    // derivation, which reads the salt.
    bool blOk = RAND_bytes(pu8Salt, (int)(SALT_BYTES + NONCE_BYTES)) == 1;
    blOk = blOk && DeriveKey(a_szPassword, pu8Salt, au8Key);
    if (!blOk)
    {
        OPENSSL_cleanse(au8Key, sizeof(au8Key));
        OSLOG(1, "CryptDeriveKey failed...");
        return OS_STS_FAILURE;
    }
    // Encrypts in place: the plain text copied into the body is overwritten by its cipher text,
    // and the tag lands right behind it.
    blOk = Gcm(true, au8Key, pu8Nonce, a_i32BlockSize, pu8Body, u64Padded, pu8Body, pu8Tag);
    OPENSSL_cleanse(au8Key, sizeof(au8Key));
    if (!blOk)
    {
        // Never leave the plain text in the caller's block.
        OPENSSL_cleanse(pu8Body, u64Padded);
        OSLOG(1, "CryptEncrypt failed...");
        return OS_STS_FAILURE;
    }
    *a_pu64OutSize = u64Out;
    return OS_STS_SUCCESS;
}

EOSSTS SStrDecrypt(char **a_ppchOut, uint64_t *a_pu64OutSize, const uint8_t *a_pu8Data, uint64_t a_u64DataLength, const char *a_szPassword, int32_t a_i32BlockSize)
{
    if (!a_ppchOut || !a_pu64OutSize || !a_pu8Data || !a_u64DataLength || !a_szPassword || !a_szPassword[0] || a_i32BlockSize <= 0)
    {
        OSLOG(1, "Bad argument...");
        return OS_STS_FAILURE;
    }
    // Anything that SStrEncrypt cannot have made is refused before any work.
    if (a_u64DataLength <= OVERHEAD || a_u64DataLength > (uint64_t)INT32_MAX || (a_u64DataLength - OVERHEAD) % (uint64_t)a_i32BlockSize != 0)
    {
        OSLOG(1, "CryptDecrypt failed...bad length %llu", (unsigned long long)a_u64DataLength);
        return OS_STS_FAILURE;
    }
    const uint64_t u64Body = a_u64DataLength - OVERHEAD;
    const uint8_t *pu8Salt = a_pu8Data;
    const uint8_t *pu8Nonce = pu8Salt + SALT_BYTES;
    const uint8_t *pu8Body = pu8Nonce + NONCE_BYTES;
    uint8_t au8Tag[TAG_BYTES];
    // Copied because Gcm takes a writable tag pointer, while the input is const.
    memcpy(au8Tag, pu8Body + u64Body, TAG_BYTES);
    char *pchOut = (char *)OSMEMALLOC(u64Body, "SStrDecrypt");
    if (!pchOut)
    {
        OSLOG(1, "OsMemAlloc failed...");
        return OS_STS_FAILURE;
    }
    memset(pchOut, 0, u64Body);
    uint8_t au8Key[KEY_BYTES];
    bool blOk = DeriveKey(a_szPassword, pu8Salt, au8Key);
    // Gcm writes into pchOut before the tag is verified, so the block stays private until the
    // checks below have passed.
    blOk = blOk && Gcm(false, au8Key, pu8Nonce, a_i32BlockSize, pu8Body, u64Body, (uint8_t *)pchOut, au8Tag);
    OPENSSL_cleanse(au8Key, sizeof(au8Key));
    // An authenticated text always holds its terminator.
    if (!blOk || !memchr(pchOut, 0, u64Body))
    {
        // Nothing of data that failed authentication reaches the caller.
        OPENSSL_cleanse(pchOut, u64Body);
        OSMEMFREE(pchOut);
        OSLOG(1, "CryptDecrypt failed...");
        return OS_STS_FAILURE;
    }
    *a_ppchOut = pchOut;
    *a_pu64OutSize = u64Body;
    // The caller now owns the block. The size handed back is the padded one, not the text length:
    // "hello" with block size 16 reports 16.
    return OS_STS_SUCCESS;
}
