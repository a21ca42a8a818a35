// "pdfras_encryption.so": document encryption for the PDF/raster writer.
// Password encryption is the standard security handler, revision 6 (AES-256,
// ISO 32000-2 algorithms 8, 9, 10 and 2.B); certificate encryption is the
// public-key handler (adbe.pkcs7.s5) with AES-256: a random seed and the
// permissions enveloped in CMS for the recipients, the file key the SHA-256 of
// seed, envelopes and, when metadata stays plain, four 0xFF bytes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "pdfras_support.h"

// Builds the encryption dictionary of a PDF document and encrypts its data with AES-256 in CBC
// mode. Either create function settles the file key and the finished dictionary text, from two
// passwords or from recipient certificates; after that both kinds of encrypter behave alike. Each
// piece of data then takes one pdfras_enc_begin, any number of pdfras_enc_update calls and one
// pdfras_enc_final, whose outputs joined together are the IV and the ciphertext. All pieces share
// the encrypter's single cipher context, so one must be finished before the next begins.
#define PDFRAS_EXPORT extern "C" __attribute__((visibility("default")))

// Declared ahead because both create functions discard a half-built encrypter through it.
PDFRAS_EXPORT void pdfras_enc_destroy(PdfrasEncrypter *enc);

struct PdfrasEncrypter
{
    // Random for password encryption, a SHA-256 digest for certificate encryption; 32 bytes either
    // way.
    uint8_t au8Key[32];
    bool blEncryptMetadata;
    // Complete PDF text, built once at the end of creation, when every value in it is known.
    std::string strDictionary;
    // Carries the chaining state and up to one block of pending input between update calls.
    EVP_CIPHER_CTX *pctx;
};

namespace
{
// Two digits per byte, leading zero kept, so the bytes 0A F3 become 0AF3 and 48 bytes become 96
// digits.
std::string Hex(const uint8_t *a_pu8, size_t a_n)
{
    static const char s_szDigits[] = "0123456789ABCDEF";
    std::string str;
    str.reserve(2 * a_n);
    for (size_t i = 0; i < a_n; i++)
    {
        str += s_szDigits[a_pu8[i] >> 4];
        str += s_szDigits[a_pu8[i] & 15];
    }
    return str;
}

// AES-256 of whole blocks without padding (CBC with a zero IV, or ECB).
bool AesBlocks(const uint8_t *a_pu8Key, bool a_blEcb, const uint8_t *a_pu8In, size_t a_n, uint8_t *a_pu8Out)
{
    EVP_CIPHER_CTX *pctx = EVP_CIPHER_CTX_new();
    static const uint8_t s_au8Zero[16] = {0};
    int iOut = 0;
    int iFinal = 0;
    const bool blOk = pctx && EVP_EncryptInit_ex(pctx, a_blEcb ? EVP_aes_256_ecb() : EVP_aes_256_cbc(), nullptr, a_pu8Key, a_blEcb ? nullptr : s_au8Zero) == 1 &&
                      EVP_CIPHER_CTX_set_padding(pctx, 0) == 1 && EVP_EncryptUpdate(pctx, a_pu8Out, &iOut, a_pu8In, (int)a_n) == 1 &&
                      EVP_EncryptFinal_ex(pctx, a_pu8Out + iOut, &iFinal) == 1 && (size_t)(iOut + iFinal) == a_n;
    EVP_CIPHER_CTX_free(pctx);
    return blOk;
}

// Algorithm 2.B: the hash of a password with a salt and, for the owner, the
// 48 bytes of U.
bool Hash2B(const uint8_t *a_pu8Password, size_t a_nPassword, const uint8_t *a_pu8Salt, const uint8_t *a_pu8U, uint8_t *a_pu8Hash)
{
    uint8_t au8K[64];
    // K's current length: 32 bytes at first, then 32, 48 or 64 depending on the digest the last
    // round picked.
    size_t nK = 32;
    {
        EVP_MD_CTX *pmd = EVP_MD_CTX_new();
        bool blOk = pmd && EVP_DigestInit_ex(pmd, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(pmd, a_pu8Password, a_nPassword) == 1 &&
                    EVP_DigestUpdate(pmd, a_pu8Salt, 8) == 1 && (!a_pu8U || EVP_DigestUpdate(pmd, a_pu8U, 48) == 1) &&
                    EVP_DigestFinal_ex(pmd, au8K, nullptr) == 1;
        EVP_MD_CTX_free(pmd);
        if (!blOk)
        {
            return false;
        }
    }
    const size_t nU = a_pu8U ? 48 : 0;
    std::vector<uint8_t> vecK1;
    std::vector<uint8_t> vecE;
    bool blOk = true;
    for (int iRound = 0; blOk; iRound++)
    {
        const size_t nSeq = a_nPassword + nK + nU;
        // Sixty-four copies make the input a multiple of 16 for any password length, so no padding
        // is needed. A 5-byte password with a 32-byte K and no U gives 64 * 37 = 2368 bytes, or
        // 148 blocks.
        vecK1.resize(64 * nSeq);
        for (size_t i = 0; i < 64; i++)
        {
            uint8_t *pu8 = vecK1.data() + i * nSeq;
            memcpy(pu8, a_pu8Password, a_nPassword);
            memcpy(pu8 + a_nPassword, au8K, nK);
            if (nU)
            {
                memcpy(pu8 + a_nPassword + nK, a_pu8U, nU);
            }
        }
        vecE.resize(vecK1.size());
        EVP_CIPHER_CTX *pctx = EVP_CIPHER_CTX_new();
        int iOut = 0;
        // K is at least 32 bytes, so its first 16 can serve as the AES-128 key and the next 16 as
        // the IV.
        blOk = pctx && EVP_EncryptInit_ex(pctx, EVP_aes_128_cbc(), nullptr, au8K, au8K + 16) == 1 && EVP_CIPHER_CTX_set_padding(pctx, 0) == 1 &&
               EVP_EncryptUpdate(pctx, vecE.data(), &iOut, vecK1.data(), (int)vecK1.size()) == 1 && (size_t)iOut == vecE.size();
        EVP_CIPHER_CTX_free(pctx);
        if (!blOk)
        {
            break;
        }
        // The algorithm takes the first 16 bytes as one big number modulo 3. As 256 leaves
        // remainder 1, the plain sum of the bytes has the same remainder: a sum of 100 leaves 1
        // and picks SHA-384.
        unsigned uSum = 0;
        for (size_t i = 0; i < 16; i++)
        {
            uSum += vecE[i];
        }
        const EVP_MD *pmd = uSum % 3 == 0 ? EVP_sha256() : (uSum % 3 == 1 ? EVP_sha384() : EVP_sha512());
        unsigned uLen = 0;
        blOk = EVP_Digest(vecE.data(), vecE.size(), au8K, &uLen, pmd, nullptr) == 1;
        nK = uLen;
        // Rounds counted from 1: at least 64, then until E's last byte is at most the count - 32.
        if (iRound + 1 >= 64 && vecE.back() <= (unsigned)(iRound + 1 - 32))
        {
            break;
        }
    }
    OPENSSL_cleanse(vecK1.data(), vecK1.size());
    OPENSSL_cleanse(vecE.data(), vecE.size());
    // K may be up to 64 bytes long, but the result is its first 32. After a failure these bytes
    // mean nothing and the caller must go by the return value.
    memcpy(a_pu8Hash, au8K, 32);
    OPENSSL_cleanse(au8K, sizeof(au8K));
    return blOk;
}

// Passwords are UTF-8, at most 127 bytes.
size_t PasswordLength(const char *a_sz)
{
    const size_t n = strlen(a_sz);
    return n > 127 ? 127 : n;
}

// U or O with its key: hash (32), validation salt (8), key salt (8); and the
// file key encrypted under the key salt's hash.
bool PasswordEntry(const char *a_szPassword, const uint8_t *a_pu8Key, const uint8_t *a_pu8U, uint8_t *a_pu8Entry, uint8_t *a_pu8KeyEntry)
{
    // Both salts are drawn first because the hashes below read them from the entry: bytes 32 to 39
    // validate the password, bytes 40 to 47 lead to the key.
    if (RAND_bytes(a_pu8Entry + 32, 16) != 1)
    {
        return false;
    }
    const size_t n = PasswordLength(a_szPassword);
    uint8_t au8Hash[32];
    // The first hash lands in the entry and lets a reader check the password. The second is never
    // stored; it only wraps the file key, whose 32 bytes are two whole blocks and so stay 32
    // bytes.
    const bool blOk = Hash2B((const uint8_t *)a_szPassword, n, a_pu8Entry + 32, a_pu8U, a_pu8Entry) &&
                      Hash2B((const uint8_t *)a_szPassword, n, a_pu8Entry + 40, a_pu8U, au8Hash) && AesBlocks(au8Hash, false, a_pu8Key, 32, a_pu8KeyEntry);
    OPENSSL_cleanse(au8Hash, sizeof(au8Hash));
    return blOk;
}

// P as the handler stores it: the asked bits, the reserved bits 7, 8 and 13 to
// 32 set.
int32_t PermissionValue(int32_t a_i32Perms)
{
    // The mask keeps bits 3 to 6 and 9 to 12 of the request, and bits 1 and 2 come out 0. A
    // request of 4 gives 0xFFFFF0C4, which is -3900 as the signed number written to the
    // dictionary.
    return (int32_t)(((uint32_t)a_i32Perms & 0xF3Cu) | 0xFFFFF0C0u);
}

PdfrasEncrypter *NewEncrypter(int a_iEncryptMetadata)
{
    PdfrasEncrypter *penc = new (std::nothrow) PdfrasEncrypter();
    if (!penc)
    {
        return nullptr;
    }
    penc->blEncryptMetadata = a_iEncryptMetadata != 0;
    penc->pctx = EVP_CIPHER_CTX_new();
    if (!penc->pctx)
    {
        delete penc;
        return nullptr;
    }
    return penc;
}
} // namespace

// Wraps one random file key twice, so that either password recovers it.
PDFRAS_EXPORT PdfrasEncrypter *pdfras_enc_create_aes256(const char *user, const char *owner, int32_t perms, int encryptmetadata)
{
    if (!user || !owner)
    {
        return nullptr;
    }
    PdfrasEncrypter *penc = NewEncrypter(encryptmetadata);
    if (!penc)
    {
        return nullptr;
    }
    uint8_t au8U[48], au8UE[32], au8O[48], au8OE[32], au8Perms[16], au8PermsEnc[16];
    const int32_t i32P = PermissionValue(perms);
    // The user entry must come first, since the owner's hashes take in the finished 48 bytes of U.
    bool blOk = RAND_bytes(penc->au8Key, 32) == 1 && PasswordEntry(user, penc->au8Key, nullptr, au8U, au8UE) &&
                PasswordEntry(owner, penc->au8Key, au8U, au8O, au8OE);
    if (blOk)
    {
        // Algorithm 10: P little-endian, four 0xFF, the metadata flag, "adb", four random bytes.
        for (int i = 0; i < 4; i++)
        {
            // For P = -3900 the first four bytes are C4 F0 FF FF.
            au8Perms[i] = (uint8_t)((uint32_t)i32P >> (8 * i));
            au8Perms[4 + i] = 0xFF;
        }
        au8Perms[8] = penc->blEncryptMetadata ? 'T' : 'F';
        au8Perms[9] = 'a';
        au8Perms[10] = 'd';
        au8Perms[11] = 'b';
        // This single block, encrypted under the file key, repeats P and the metadata flag, so a
        // reader can compare them with the readable values in the dictionary.
        blOk = RAND_bytes(au8Perms + 12, 4) == 1 && AesBlocks(penc->au8Key, true, au8Perms, 16, au8PermsEnc);
    }
    if (!blOk)
    {
        pdfras_enc_destroy(penc);
        return nullptr;
    }
    penc->strDictionary = "<</Filter/Standard/V 5/R 6/Length 256/CF<</StdCF<</Type/CryptFilter/CFM/AESV3/AuthEvent/DocOpen/Length 32>>>>"
                          "/StmF/StdCF/StrF/StdCF/O<" + Hex(au8O, 48) + ">/U<" + Hex(au8U, 48) + ">/OE<" + Hex(au8OE, 32) + ">/UE<" +
                          Hex(au8UE, 32) + ">/P " + std::to_string(i32P) + "/Perms<" + Hex(au8PermsEnc, 16) + ">/EncryptMetadata " +
                          (penc->blEncryptMetadata ? "true" : "false") + ">>";
    return penc;
}

// One certificate that cannot be loaded fails the whole call, so no recipient is silently left
// out.
PDFRAS_EXPORT PdfrasEncrypter *pdfras_enc_create_pubsec(const char *const *certfiles, size_t count, int32_t perms, int encryptmetadata)
{
    if (!certfiles || !count)
    {
        return nullptr;
    }
    PdfrasEncrypter *penc = NewEncrypter(encryptmetadata);
    if (!penc)
    {
        return nullptr;
    }
    STACK_OF(X509) *pcerts = sk_X509_new_null();
    bool blOk = pcerts != nullptr;
    for (size_t i = 0; blOk && i < count; i++)
    {
        BIO *pbio = certfiles[i] ? BIO_new_file(certfiles[i], "rb") : nullptr;
        X509 *px509 = pbio ? PEM_read_bio_X509(pbio, nullptr, nullptr, nullptr) : nullptr;
        // The file is tried as PEM first; that attempt consumed input, so the BIO is rewound
        // before reading it as DER.
        if (pbio && !px509)
        {
            (void)BIO_reset(pbio);
            px509 = d2i_X509_bio(pbio, nullptr);
        }
        BIO_free(pbio);
        // A successful push hands the certificate to the stack, which frees it later. If the push
        // fails, it is still owned here and is freed below.
        blOk = px509 && sk_X509_push(pcerts, px509) > 0;
        if (!blOk)
        {
            X509_free(px509);
        }
    }
    // The envelope's content: 20 random bytes of seed and P, most significant byte first.
    uint8_t au8Content[24];
    const int32_t i32P = PermissionValue(perms);
    blOk = blOk && RAND_bytes(au8Content, 20) == 1;
    for (int i = 0; i < 4; i++)
    {
        // The byte order is the reverse of the one in the password handler's Perms block: -3900 is
        // stored as FF FF F0 C4.
        au8Content[20 + i] = (uint8_t)((uint32_t)i32P >> (24 - 8 * i));
    }
    std::vector<uint8_t> vecDer;
    if (blOk)
    {
        BIO *pbioIn = BIO_new_mem_buf(au8Content, sizeof(au8Content));
        // One envelope serves all the certificates, so every recipient gets the same seed and the
        // same permissions.
        CMS_ContentInfo *pcms = pbioIn ? CMS_encrypt(pcerts, pbioIn, EVP_aes_256_cbc(), CMS_BINARY) : nullptr;
        unsigned char *pu8Der = nullptr;
        const int iDer = pcms ? i2d_CMS_ContentInfo(pcms, &pu8Der) : -1;
        if (iDer > 0)
        {
            vecDer.assign(pu8Der, pu8Der + iDer);
        }
        OPENSSL_free(pu8Der);
        CMS_ContentInfo_free(pcms);
        BIO_free(pbioIn);
        blOk = !vecDer.empty();
    }
    sk_X509_pop_free(pcerts, X509_free);
    if (blOk)
    {
        EVP_MD_CTX *pmd = EVP_MD_CTX_new();
        static const uint8_t s_au8Ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        // Only the 20 seed bytes are hashed directly; P counts through the envelope's DER. A
        // recipient who opens the envelope can repeat this digest and arrive at the same key.
        blOk = pmd && EVP_DigestInit_ex(pmd, EVP_sha256(), nullptr) == 1 && EVP_DigestUpdate(pmd, au8Content, 20) == 1 &&
               EVP_DigestUpdate(pmd, vecDer.data(), vecDer.size()) == 1 &&
               (penc->blEncryptMetadata || EVP_DigestUpdate(pmd, s_au8Ff, 4) == 1) && EVP_DigestFinal_ex(pmd, penc->au8Key, nullptr) == 1;
        EVP_MD_CTX_free(pmd);
    }
    OPENSSL_cleanse(au8Content, sizeof(au8Content));
    if (!blOk)
    {
        pdfras_enc_destroy(penc);
        return nullptr;
    }
    const char *szMeta = penc->blEncryptMetadata ? "true" : "false";
    // The envelope must be written exactly as it was hashed, since any changed byte would give the
    // reader another file key.
    penc->strDictionary = std::string("<</Filter/Adobe.PubSec/SubFilter/adbe.pkcs7.s5/V 5/Length 256/CF<</DefaultCryptFilter<</Type/CryptFilter"
                                      "/CFM/AESV3/AuthEvent/DocOpen/Length 32/Recipients[<") +
                          Hex(vecDer.data(), vecDer.size()) + ">]/EncryptMetadata " + szMeta +
                          ">>>>/StmF/DefaultCryptFilter/StrF/DefaultCryptFilter/EncryptMetadata " + szMeta + ">>";
    return penc;
}

PDFRAS_EXPORT size_t pdfras_enc_dictionary(PdfrasEncrypter *enc, char *text, size_t size)
{
    // The terminating null needs room too: a text of 500 characters requires a size of at least
    // 501. The length returned leaves the null out.
    if (!enc || !text || enc->strDictionary.size() >= size)
    {
        return 0;
    }
    memcpy(text, enc->strDictionary.c_str(), enc->strDictionary.size() + 1);
    return enc->strDictionary.size();
}

PDFRAS_EXPORT int pdfras_enc_metadata(PdfrasEncrypter *enc)
{
    return enc && enc->blEncryptMetadata ? 1 : 0;
}

PDFRAS_EXPORT size_t pdfras_enc_length(size_t plain)
{
    // The IV takes 16 bytes, and padding always adds 1 to 16 bytes: 15 plain bytes need 32, while
    // 16 need 48.
    return 16 + (plain / 16 + 1) * 16;
}

PDFRAS_EXPORT size_t pdfras_enc_begin(PdfrasEncrypter *enc, uint8_t *out)
{
    // A fresh random IV goes to the front of the output, where a reader expects it. Initialising
    // again also drops any state left from the previous piece.
    if (!enc || !out || RAND_bytes(out, 16) != 1 || EVP_EncryptInit_ex(enc->pctx, EVP_aes_256_cbc(), nullptr, enc->au8Key, out) != 1)
    {
        // Failure is the largest size_t rather than 0, because 0 is a valid count from
        // pdfras_enc_update.
        return (size_t)-1;
    }
    return 16;
}

// Only whole blocks come out; the rest waits in the context. The first 20 bytes after a begin
// yield 16 and hold back 4, so the output count can differ from n.
PDFRAS_EXPORT size_t pdfras_enc_update(PdfrasEncrypter *enc, const uint8_t *in, size_t n, uint8_t *out)
{
    size_t nDone = 0;
    // EVP takes int counts: large strips go in pieces.
    while (n)
    {
        const int iStep = n > (1u << 30) ? (1 << 30) : (int)n;
        int iOut = 0;
        if (!enc || EVP_EncryptUpdate(enc->pctx, out + nDone, &iOut, in, iStep) != 1)
        {
            return (size_t)-1;
        }
        nDone += (size_t)iOut;
        in += iStep;
        n -= (size_t)iStep;
    }
    return nDone;
}

PDFRAS_EXPORT size_t pdfras_enc_final(PdfrasEncrypter *enc, uint8_t *out)
{
    int iOut = 0;
    // Pads and writes the last block. In the 20-byte case the 4 held bytes gain 12 of padding, and
    // 16 + 16 + 16 = 48 matches pdfras_enc_length(20).
    if (!enc || EVP_EncryptFinal_ex(enc->pctx, out, &iOut) != 1)
    {
        return (size_t)-1;
    }
    return (size_t)iOut;
}

PDFRAS_EXPORT void pdfras_enc_destroy(PdfrasEncrypter *enc)
{
    if (!enc)
    {
        return;
    }
    // The key is wiped before the memory is released, so that it does not linger in the heap.
    OPENSSL_cleanse(enc->au8Key, sizeof(enc->au8Key));
    EVP_CIPHER_CTX_free(enc->pctx);
    delete enc;
}
