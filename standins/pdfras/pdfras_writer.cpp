// "pdfras_writer.so": PDF/raster documents of one image per page.
//
// Layout of a page, in file order: header, catalog, page tree, the image
// XObject (its /Length and /Height are objects written after the data, so that
// strips go out as they come), the page's XMP metadata stream, the length and
// height objects, the page and its content stream, the document information,
// the encryption dictionary, the signature field and value, the
// cross-reference table and the trailer. Streams are framed with CR LF.
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <new>
#include <string>
#include <sys/random.h>
#include <vector>

#include "pdfras_support.h"
#include "pdfras_writer.h"

// Writes a one-page PDF front to back, passing bytes to the caller's writeout callback as they are
// made. The calls run create, optional encrypter and settings, start_page, write_strip as often as
// needed, end_page, end_document, destroy. Output goes through Emit, which counts the position
// that BeginObject records for the cross-reference table and turns a refused write into blFailed;
// that flag is not cleared, and nothing more is written after it. With an encrypter, text strings
// and streams are encrypted on the way. A signed document is held in memory until end_document has
// patched in its byte range and signature.
#define PDFRAS_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
// The room kept for the signature's DER bytes (written as hex).
const size_t s_sizetSignature = 16384;
// The longest XMP packet a page takes.
const size_t s_sizetXmpMax = 1u << 20;

// The pointers lead into hModule, so the library must stay open as long as one of them, or an
// encrypter made through them, is in use.
struct EncryptionCalls
{
    void *hModule = nullptr;
    pdfras_enc_create_aes256_fn pfnAes256 = nullptr;
    pdfras_enc_create_pubsec_fn pfnPubsec = nullptr;
    pdfras_enc_dictionary_fn pfnDictionary = nullptr;
    pdfras_enc_metadata_fn pfnMetadata = nullptr;
    pdfras_enc_length_fn pfnLength = nullptr;
    pdfras_enc_begin_fn pfnBegin = nullptr;
    pdfras_enc_update_fn pfnUpdate = nullptr;
    pdfras_enc_final_fn pfnFinal = nullptr;
    pdfras_enc_destroy_fn pfnDestroy = nullptr;
};

struct SignatureCalls
{
    void *hModule = nullptr;
    pdfras_sig_create_fn pfnCreate = nullptr;
    pdfras_sig_sign_fn pfnSign = nullptr;
    pdfras_sig_destroy_fn pfnDestroy = nullptr;
};

// A support library beside this one, by full path; never by a search.
void *LoadBeside(const char *a_szName)
{
    Dl_info dlinfo;
    // dladdr tells which file this very function was loaded from, and so the folder to look in.
    if (!dladdr((void *)&LoadBeside, &dlinfo) || !dlinfo.dli_fname)
    {
        return nullptr;
    }
    std::string strPath = dlinfo.dli_fname;
    const size_t sizetSlash = strPath.rfind('/');
    // Without a slash the folder is unknown, and dlopen given a bare name would go through the
    // search path.
    if (sizetSlash == std::string::npos)
    {
        return nullptr;
    }
    strPath = strPath.substr(0, sizetSlash + 1) + a_szName;
    // RTLD_NOW makes unresolved symbols fail here and not at a first call in the middle of a
    // document. RTLD_LOCAL keeps the library's symbols out of later lookups.
    return dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// T is the function pointer's type, taken from the field passed in, so the cast always matches the
// field.
template <class T>
bool Find(void *a_hModule, const char *a_szName, T *a_ppfn)
{
    *a_ppfn = (T)dlsym(a_hModule, a_szName);
    return *a_ppfn != nullptr;
}

// All or nothing: true means that every pointer in the table is set, so the callers use them
// without a test.
bool LoadEncryption(EncryptionCalls *a_pcalls)
{
    a_pcalls->hModule = LoadBeside("pdfras_encryption.so");
    void *h = a_pcalls->hModule;
    if (h && Find(h, "pdfras_enc_create_aes256", &a_pcalls->pfnAes256) && Find(h, "pdfras_enc_create_pubsec", &a_pcalls->pfnPubsec) &&
        Find(h, "pdfras_enc_dictionary", &a_pcalls->pfnDictionary) && Find(h, "pdfras_enc_metadata", &a_pcalls->pfnMetadata) &&
        Find(h, "pdfras_enc_length", &a_pcalls->pfnLength) && Find(h, "pdfras_enc_begin", &a_pcalls->pfnBegin) &&
        Find(h, "pdfras_enc_update", &a_pcalls->pfnUpdate) && Find(h, "pdfras_enc_final", &a_pcalls->pfnFinal) &&
        Find(h, "pdfras_enc_destroy", &a_pcalls->pfnDestroy))
    {
        return true;
    }
    // Some pointers may be set by now. Clearing the table after the close keeps
    // pdfr_encoder_destroy from closing the module a second time.
    if (h)
    {
        dlclose(h);
    }
    *a_pcalls = EncryptionCalls();
    return false;
}

// Works like LoadEncryption: a full table, or an empty one and no open module.
bool LoadSignature(SignatureCalls *a_pcalls)
{
    a_pcalls->hModule = LoadBeside("pdfras_digitalsignature.so");
    void *h = a_pcalls->hModule;
    if (h && Find(h, "pdfras_sig_create", &a_pcalls->pfnCreate) && Find(h, "pdfras_sig_sign", &a_pcalls->pfnSign) &&
        Find(h, "pdfras_sig_destroy", &a_pcalls->pfnDestroy))
    {
        return true;
    }
    if (h)
    {
        dlclose(h);
    }
    *a_pcalls = SignatureCalls();
    return false;
}

std::string Format(const char *a_szFormat, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 511 characters, so text supplied by the caller, such as the creator or the
// XMP packet, is joined with + and not passed through here.
std::string Format(const char *a_szFormat, ...)
{
    char sz[512];
    va_list va;
    va_start(va, a_szFormat);
    const int i = vsnprintf(sz, sizeof(sz), a_szFormat, va);
    va_end(va);
    return std::string(sz, i < 0 ? 0 : (i >= (int)sizeof(sz) ? sizeof(sz) - 1 : (size_t)i));
}

// A PDF real without exponent and without trailing zeros.
std::string Real(double a_d)
{
    std::string str = Format("%.4f", a_d);
    // The four decimals guarantee a point, where this loop stops at the latest: "612.0000" becomes
    // "612." and then "612", and "100.0000" keeps the zeros of its whole part.
    while (!str.empty() && str.back() == '0')
    {
        str.pop_back();
    }
    if (!str.empty() && str.back() == '.')
    {
        str.pop_back();
    }
    return str;
}

// The page's extent in points for a_dPixels at a_dDpi, as written (four
// decimals, cut, not rounded): a renderer at the page's resolution rounds
// the pixels up, and an extent that reaches the last pixel only by its
// decimals may come out a hair above it; one ten-thousandth less keeps it
// below, 0.0004 pixel at most for 300 ppi.
double PageExtent(double a_dPixels, double a_dDpi)
{
    double d = floor(a_dPixels * 72.0 / a_dDpi * 10000.0) / 10000.0;
    // 1700 pixels at 200 dpi are exactly 612 points and stay so. 1000 pixels at 204 dpi are
    // 352.94117..., cut to 352.9411 and lowered to 352.941.
    if (d != floor(d) && d > 0.0001)
    {
        d -= 0.0001;
    }
    // Going through the text gives the very number that a reader of the file will parse.
    return strtod(Real(d).c_str(), nullptr);
}

// A literal string's body: parentheses and backslashes escaped, control
// bytes octal.
std::string Literal(const std::string &a_str)
{
    std::string str;
    for (unsigned char c : a_str)
    {
        if (c == '(' || c == ')' || c == '\\')
        {
            str += '\\';
            str += (char)c;
        }
        else if (c < 32 || c == 127)
        {
            // Always three digits, so a digit that follows in the text is not taken into the
            // escape: a line feed before "7" gives "\0127".
            str += Format("\\%03o", c);
        }
        else
        {
            str += (char)c;
        }
    }
    return str;
}

std::string Hex(const uint8_t *a_pu8, size_t a_n)
{
    static const char s_szDigits[] = "0123456789ABCDEF";
    std::string str;
    for (size_t i = 0; i < a_n; i++)
    {
        str += s_szDigits[a_pu8[i] >> 4];
        str += s_szDigits[a_pu8[i] & 15];
    }
    return str;
}
} // namespace

struct PdfrDigitalSignature
{
    std::string strContactInfo;
    std::string strLocation;
    std::string strName;
    std::string strReason;
};

// The state of one document from create to destroy. Object numbers of 0 mean that the object does
// not exist, which the later steps use to decide whether to refer to it.
struct PdfrEncoder
{
    PdfrOsRecord *pos = nullptr;
    std::string strCreator;
    double dXdpi = 300;
    double dYdpi = 300;
    // Checked in pdfr_encoder_start_page, and read again by pdfr_encoder_write_strip for the row
    // size, so it must not change while a page is open.
    int iFormat = PDFR_BITONAL;
    int iCompression = PDFR_UNCOMPRESSED;
    bool blFailed = false;
    bool blDocumentStarted = false;
    bool blPageOpen = false;
    bool blEnded = false;

    // Output: the bytes passed on (or held, for a signed document) so far.
    uint64_t u64Position = 0;
    // PDFRAS_FAULT=short:<n>: the document stops after n bytes, as when a
    // library gives up half-way.
    uint64_t u64FaultLimit = UINT64_MAX;
    // Set for a signed document. The signature has to be placed in front of bytes that it covers,
    // so nothing can go out until the end.
    bool blHold = false;
    std::vector<uint8_t> vecHeld;
    std::vector<uint64_t> vecOffsets; // by object number, 0 for none yet

    // Encryption and signature.
    EncryptionCalls enccalls;
    PdfrasEncrypter *penc = nullptr;
    SignatureCalls sigcalls;
    PdfrasSigner *psigner = nullptr;
    PdfrDigitalSignature sig;
    uint8_t au8Id[16] = {0};

    // The page being written.
    int iWidth = 0;
    // Rows are counted as strips arrive, and the total becomes the image's height.
    uint64_t u64Rows = 0;
    // Bytes of the image stream as written, so with encryption the IV and the padding are
    // included.
    uint64_t u64StreamBytes = 0;
    std::vector<uint8_t> vecScratch;
    std::string strXmp;
    int iImage = 0, iLength = 0, iHeight = 0, iPage = 0, iContents = 0, iXmp = 0, iInfo = 0, iEncrypt = 0, iField = 0, iSig = 0;
    size_t sizetContents = 0;  // where the signature's hex digits start (held bytes)
    size_t sizetByteRange = 0; // where the byte range's numbers start

    // Hands out the next number with no offset yet. The cross-reference table lists every number,
    // so an object that gets one here must also be begun before end_document writes the table.
    int NewObject()
    {
        vecOffsets.push_back(0);
        return (int)vecOffsets.size() - 1;
    }

    // Writes all of the block or fails the document. It returns nothing, so callers look at
    // blFailed once after a run of calls.
    void Emit(const void *a_pv, size_t a_n)
    {
        if (blFailed || !a_n)
        {
            return;
        }
        if (blHold)
        {
            vecHeld.insert(vecHeld.end(), (const uint8_t *)a_pv, (const uint8_t *)a_pv + a_n);
            u64Position += a_n;
            return;
        }
        size_t nAsk = a_n;
        // With a limit of 1000 and 900 bytes out, a block of 300 is cut to 100 and the document
        // fails. The position does not pass the limit, so the subtraction cannot wrap.
        if (u64Position + a_n > u64FaultLimit)
        {
            nAsk = (size_t)(u64FaultLimit - u64Position);
            blFailed = true;
        }
        // A missing callback counts as zero bytes written, and so as a refusal.
        const size_t n = nAsk && pos->writeout ? pos->writeout((const uint8_t *)a_pv, 0, nAsk, pos->writeoutcookie) : 0;
        if (blFailed || n != a_n)
        {
            // A refused block ends the document's output.
            blFailed = true;
            return;
        }
        u64Position += a_n;
    }
    void Emit(const std::string &a_str) { Emit(a_str.data(), a_str.size()); }

    // Must come directly before the object's bytes, since the offset recorded is wherever the
    // output stands now.
    void BeginObject(int a_iObject)
    {
        vecOffsets[(size_t)a_iObject] = u64Position;
        Emit(Format("%d 0 obj\r\n", a_iObject));
    }

    // A text string: literal, or the hex of its encryption.
    std::string Text(const std::string &a_str)
    {
        if (!penc)
        {
            return "(" + Literal(a_str) + ")";
        }
        // The buffer is sized for the IV and the padded blocks together. Each step writes behind
        // the one before, and a failure is handed down the chain, so that the last result alone
        // needs testing.
        std::vector<uint8_t> vec(enccalls.pfnLength(a_str.size()));
        size_t n = enccalls.pfnBegin(penc, vec.data());
        size_t n2 = n == (size_t)-1 ? n : enccalls.pfnUpdate(penc, (const uint8_t *)a_str.data(), a_str.size(), vec.data() + n);
        size_t n3 = n2 == (size_t)-1 ? n2 : enccalls.pfnFinal(penc, vec.data() + n + n2);
        if (n3 == (size_t)-1)
        {
            blFailed = true;
            // A harmless placeholder lets the caller finish building its string; blFailed already
            // keeps it from being written.
            return "()";
        }
        return "<" + Hex(vec.data(), n + n2 + n3) + ">";
    }

    // A whole stream object with a direct length; a_blEncrypt false keeps it plain.
    void StreamObject(int a_iObject, const std::string &a_strDict, const std::string &a_strData, bool a_blEncrypt)
    {
        std::string strData = a_strData;
        // Encrypting comes before BeginObject because /Length has to give the encrypted size. It
        // starts a new run on the same encrypter, so it must not happen while the image stream is
        // still open.
        if (penc && a_blEncrypt)
        {
            std::vector<uint8_t> vec(enccalls.pfnLength(a_strData.size()));
            size_t n = enccalls.pfnBegin(penc, vec.data());
            size_t n2 = n == (size_t)-1 ? n : enccalls.pfnUpdate(penc, (const uint8_t *)a_strData.data(), a_strData.size(), vec.data() + n);
            size_t n3 = n2 == (size_t)-1 ? n2 : enccalls.pfnFinal(penc, vec.data() + n + n2);
            if (n3 == (size_t)-1)
            {
                blFailed = true;
                return;
            }
            strData.assign((const char *)vec.data(), n + n2 + n3);
        }
        BeginObject(a_iObject);
        Emit("<<" + a_strDict + Format("/Length %zu>>\r\nstream\r\n", strData.size()));
        Emit(strData);
        Emit("\r\nendstream\r\nendobj\r\n");
    }

    // Numbers the objects before writing any, since the catalog, the page tree and the image refer
    // forward to objects that come later in the file.
    void StartDocument()
    {
        blDocumentStarted = true;
        // Entry 0 is reserved for the head of the free list, so real objects start at 1.
        vecOffsets.assign(1, 0);
        // The catalog must get number 1 and the page tree number 2: the trailer's "/Root 1 0 R"
        // and the page's "/Parent 2 0 R" are written as fixed text.
        const int iCatalog = NewObject();
        const int iPages = NewObject();
        iPage = NewObject();
        iContents = NewObject();
        iImage = NewObject();
        iLength = NewObject();
        iHeight = NewObject();
        iInfo = NewObject();
        if (penc)
        {
            iEncrypt = NewObject();
        }
        if (psigner)
        {
            iField = NewObject();
            iSig = NewObject();
        }
        // The four bytes above 127 in the comment line mark the file as binary for programs that
        // transfer it.
        Emit("%PDF-1.7\r\n%\xE2\xE3\xCF\xD3\r\n");
        BeginObject(iCatalog);
        std::string str = Format("<</Type/Catalog/Pages %d 0 R", iPages);
        if (penc)
        {
            // Revision 6 of the standard handler belongs to extension level 8.
            str += "/Extensions<</ADBE<</BaseVersion/1.7/ExtensionLevel 8>>>>";
        }
        if (psigner)
        {
            str += Format("/AcroForm<</Fields[%d 0 R]/SigFlags 3>>", iField);
        }
        Emit(str + ">>\r\nendobj\r\n");
        BeginObject(iPages);
        Emit(Format("<</Type/Pages/Kids[%d 0 R]/Count 1>>\r\nendobj\r\n", iPage));
    }
};

namespace
{
void SetSignatureText(PdfrDigitalSignature *a_psig, std::string PdfrDigitalSignature::*a_pstr, const char *a_szText)
{
    if (a_psig && a_szText)
    {
        a_psig->*a_pstr = a_szText;
    }
}
} // namespace

PDFRAS_EXPORT void *pd_alloc_new_pool(PdfrOsRecord *os)
{
    // The encoders allocate through the C++ runtime; the pool is the record itself.
    return os;
}

// The record is kept by pointer, so it must outlive the encoder. The caller owns the result and
// releases it with pdfr_encoder_destroy.
PDFRAS_EXPORT PdfrEncoder *pdfr_encoder_create(int apilevel, PdfrOsRecord *os)
{
    if (apilevel < 1 || !os)
    {
        return nullptr;
    }
    PdfrEncoder *penc = new (std::nothrow) PdfrEncoder();
    if (!penc)
    {
        return nullptr;
    }
    penc->pos = os;
    const char *szFault = getenv("PDFRAS_FAULT");
    if (szFault && strncmp(szFault, "short:", 6) == 0)
    {
        penc->u64FaultLimit = strtoull(szFault + 6, nullptr, 10);
    }
    if (getrandom(penc->au8Id, sizeof(penc->au8Id), 0) != (ssize_t)sizeof(penc->au8Id))
    {
        // The identifier need only differ between documents.
        const uint64_t u64 = (uint64_t)time(nullptr) ^ (uint64_t)(uintptr_t)penc;
        // Fills the first eight of the sixteen bytes; the others keep what they held.
        memcpy(penc->au8Id, &u64, sizeof(u64));
    }
    return penc;
}

PDFRAS_EXPORT PdfrEncoder *pdfr_signed_encoder_create(int apilevel, PdfrOsRecord *os, const char *file, const char *password)
{
    PdfrEncoder *penc = pdfr_encoder_create(apilevel, os);
    if (!penc)
    {
        return nullptr;
    }
    // On failure pdfr_encoder_destroy also closes the module if it was loaded but gave no signer.
    if (!LoadSignature(&penc->sigcalls) || !(penc->psigner = penc->sigcalls.pfnCreate(file, password)))
    {
        pdfr_encoder_destroy(penc);
        return nullptr;
    }
    // Has to be set before the first Emit, because end_document takes its patch positions from
    // vecHeld.
    penc->blHold = true;
    return penc;
}

PDFRAS_EXPORT void pdfr_encoder_set_creator(PdfrEncoder *enc, const char *creator)
{
    if (enc && creator)
    {
        enc->strCreator = creator;
    }
}

// Null for an encoder without a signer. The pointer leads into the encoder, so it ends with it,
// and texts must be set before end_document reads them.
PDFRAS_EXPORT PdfrDigitalSignature *pdfr_encoder_get_digitalsignature(PdfrEncoder *enc)
{
    return enc && enc->psigner ? &enc->sig : nullptr;
}

PDFRAS_EXPORT void pdfr_digitalsignature_set_contactinfo(PdfrDigitalSignature *sig, const char *text)
{
    SetSignatureText(sig, &PdfrDigitalSignature::strContactInfo, text);
}

PDFRAS_EXPORT void pdfr_digitalsignature_set_location(PdfrDigitalSignature *sig, const char *text)
{
    SetSignatureText(sig, &PdfrDigitalSignature::strLocation, text);
}

PDFRAS_EXPORT void pdfr_digitalsignature_set_name(PdfrDigitalSignature *sig, const char *text)
{
    SetSignatureText(sig, &PdfrDigitalSignature::strName, text);
}

PDFRAS_EXPORT void pdfr_digitalsignature_set_reason(PdfrDigitalSignature *sig, const char *text)
{
    SetSignatureText(sig, &PdfrDigitalSignature::strReason, text);
}

namespace
{
// Picks certificates when a_pszCerts is given and passwords otherwise. After -1 no encrypter is
// set and a document started then is written in plain form, so the caller has to look at the
// result.
int SetEncrypter(PdfrEncoder *a_penc, const char *a_szUser, const char *a_szOwner, const char *const *a_pszCerts, size_t a_sizetCerts, int32_t a_i32Perms,
                 int a_iEncryptMetadata)
{
    // Too late once the document has started: the encryption dictionary's object number and the
    // catalog entry are settled there. A second encrypter is refused as well.
    if (!a_penc || a_penc->blDocumentStarted || a_penc->penc)
    {
        return -1;
    }
    if (!LoadEncryption(&a_penc->enccalls))
    {
        return -1;
    }
    a_penc->penc = a_pszCerts ? a_penc->enccalls.pfnPubsec(a_pszCerts, a_sizetCerts, a_i32Perms, a_iEncryptMetadata)
                              : a_penc->enccalls.pfnAes256(a_szUser, a_szOwner, a_i32Perms, a_iEncryptMetadata);
    return a_penc->penc ? 0 : -1;
}
} // namespace

PDFRAS_EXPORT int pdfr_encoder_set_AES256_encrypter(PdfrEncoder *enc, const char *user, const char *owner, int32_t perms, int encryptmetadata)
{
    if (!user || !owner)
    {
        return -1;
    }
    return SetEncrypter(enc, user, owner, nullptr, 0, perms, encryptmetadata);
}

#ifndef PDFRAS_WITHOUT_PUBSEC
PDFRAS_EXPORT int pdfr_encoder_set_pubsec_encrypter(PdfrEncoder *enc, const PdfrRecipient *recipients, size_t count, int algorithm, int encryptmetadata)
{
    if (!recipients || !count || count > 64 || algorithm != PDFR_PUBSEC_AES256)
    {
        return -1;
    }
    // One envelope for all recipients; the first one's permissions serve.
    std::vector<const char *> vec;
    for (size_t i = 0; i < count; i++)
    {
        vec.push_back(recipients[i].pubkey);
    }
    return SetEncrypter(enc, nullptr, nullptr, vec.data(), count, recipients[0].perms, encryptmetadata);
}
#endif

PDFRAS_EXPORT void pdfr_encoder_set_resolution(PdfrEncoder *enc, double xdpi, double ydpi)
{
    // Zero, negative and NaN values fail the comparison and leave the former resolution, 300 at
    // first. The values are used in pdfr_encoder_end_page, so they may be set up to then.
    if (enc && xdpi > 0 && ydpi > 0)
    {
        enc->dXdpi = xdpi;
        enc->dYdpi = ydpi;
    }
}

PDFRAS_EXPORT void pdfr_encoder_set_pixelformat(PdfrEncoder *enc, int format)
{
    if (enc)
    {
        enc->iFormat = format;
    }
}

PDFRAS_EXPORT void pdfr_encoder_set_compression(PdfrEncoder *enc, int compression)
{
    if (enc)
    {
        enc->iCompression = compression;
    }
}

// Starts the document, then writes the image object up to its first data byte. A refused call
// fails the whole encoder, not just this page.
PDFRAS_EXPORT int pdfr_encoder_start_page(PdfrEncoder *enc, int width)
{
    // CCITT G4 codes one-bit images and nothing else, while JPEG needs eight-bit samples, so the
    // mismatched pairs are turned away.
    if (!enc || enc->blFailed || enc->blPageOpen || enc->blEnded || width <= 0 ||
        (enc->iFormat != PDFR_BITONAL && enc->iFormat != PDFR_GRAY8 && enc->iFormat != PDFR_RGB24) ||
        (enc->iCompression != PDFR_UNCOMPRESSED && enc->iCompression != PDFR_JPEG && enc->iCompression != PDFR_CCITTG4) ||
        (enc->iCompression == PDFR_CCITTG4 && enc->iFormat != PDFR_BITONAL) || (enc->iCompression == PDFR_JPEG && enc->iFormat == PDFR_BITONAL))
    {
        if (enc)
        {
            enc->blFailed = true;
        }
        return -1;
    }
    if (enc->blDocumentStarted)
    {
        // One page per document.
        enc->blFailed = true;
        return -1;
    }
    enc->StartDocument();
    enc->iWidth = width;
    enc->u64Rows = 0;
    enc->u64StreamBytes = 0;
    enc->strXmp.clear();
    enc->blPageOpen = true;

    // The height is unknown until the last strip, so /Height, and /Rows for CCITT, point to an
    // object written by pdfr_encoder_end_page.
    std::string str = Format("<</Type/XObject/Subtype/Image/Width %d/Height %d 0 R", width, enc->iHeight);
    str += enc->iFormat == PDFR_RGB24 ? "/ColorSpace/DeviceRGB" : "/ColorSpace/DeviceGray";
    str += enc->iFormat == PDFR_BITONAL ? "/BitsPerComponent 1" : "/BitsPerComponent 8";
    if (enc->iCompression == PDFR_JPEG)
    {
        str += "/Filter/DCTDecode";
    }
    else if (enc->iCompression == PDFR_CCITTG4)
    {
        str += Format("/Filter/CCITTFaxDecode/DecodeParms<</K -1/Columns %d/Rows %d 0 R>>", width, enc->iHeight);
    }
    str += Format("/Length %d 0 R>>\r\nstream\r\n", enc->iLength);
    enc->BeginObject(enc->iImage);
    enc->Emit(str);
    // Opens one encryption run for the image. It stays open across the strips until
    // pdfr_encoder_end_page calls pfnFinal, and the IV goes out as the first stream bytes.
    if (enc->penc)
    {
        uint8_t au8Iv[16];
        const size_t n = enc->enccalls.pfnBegin(enc->penc, au8Iv);
        if (n == (size_t)-1)
        {
            enc->blFailed = true;
            return -1;
        }
        enc->Emit(au8Iv, n);
        enc->u64StreamBytes += n;
    }
    return enc->blFailed ? -1 : 0;
}

PDFRAS_EXPORT int pdfr_encoder_write_strip(PdfrEncoder *enc, int rows, const uint8_t *data, size_t bytes)
{
    if (!enc || !enc->blPageOpen || enc->blFailed || rows <= 0 || (!data && bytes))
    {
        return -1;
    }
    // Uncompressed strips hold whole rows.
    if (enc->iCompression == PDFR_UNCOMPRESSED)
    {
        // One-bit rows are padded to whole bytes: 1700 pixels take (1700 + 7) / 8 = 213 bytes, so
        // 10 rows must be 2130. The same width in RGB takes 5100 a row. The 64-bit sums keep large
        // widths from overflowing an int.
        const uint64_t u64Row = enc->iFormat == PDFR_BITONAL ? ((uint64_t)enc->iWidth + 7) / 8
                                                             : (uint64_t)enc->iWidth * (enc->iFormat == PDFR_RGB24 ? 3 : 1);
        if ((uint64_t)rows * u64Row != bytes)
        {
            enc->blFailed = true;
            return -1;
        }
    }
    if (enc->penc)
    {
        // Encrypted in pieces, so that the scratch buffer stays small.
        const size_t sizetPiece = 1u << 20;
        // An update may give up to 16 bytes more than it takes, when bytes left from the piece
        // before complete a block.
        enc->vecScratch.resize(sizetPiece + 16);
        for (size_t k = 0; k < bytes && !enc->blFailed; k += sizetPiece)
        {
            const size_t n = bytes - k < sizetPiece ? bytes - k : sizetPiece;
            const size_t nOut = enc->enccalls.pfnUpdate(enc->penc, data + k, n, enc->vecScratch.data());
            if (nOut == (size_t)-1)
            {
                enc->blFailed = true;
                break;
            }
            enc->Emit(enc->vecScratch.data(), nOut);
            // nOut can differ from n, so the bytes given out are counted, not those taken in.
            enc->u64StreamBytes += nOut;
        }
    }
    else
    {
        enc->Emit(data, bytes);
        enc->u64StreamBytes += bytes;
    }
    enc->u64Rows += (uint64_t)rows;
    return enc->blFailed ? -1 : 0;
}

// Stores the packet until pdfr_encoder_end_page writes it; a later call replaces it. A refusal
// here does not fail the document.
PDFRAS_EXPORT int pdfr_encoder_write_page_xmp(PdfrEncoder *enc, const char *xmp)
{
    if (!enc || !enc->blPageOpen || !xmp || strlen(xmp) > s_sizetXmpMax)
    {
        return -1;
    }
    enc->strXmp = xmp;
    return 0;
}

PDFRAS_EXPORT int pdfr_encoder_end_page(PdfrEncoder *enc)
{
    if (!enc || !enc->blPageOpen)
    {
        return -1;
    }
    // Closed before the checks, so that a failed end cannot be followed by more strips.
    enc->blPageOpen = false;
    // A page without rows would have height 0, so it fails the document.
    if (enc->blFailed || !enc->u64Rows)
    {
        enc->blFailed = true;
        return -1;
    }
    // The last padded block must go out before "endstream" and before the length object is
    // written. 1000 plain bytes come to 16 for the IV and 1008 in blocks, so /Length becomes 1024.
    if (enc->penc)
    {
        uint8_t au8[16];
        const size_t n = enc->enccalls.pfnFinal(enc->penc, au8);
        if (n == (size_t)-1)
        {
            enc->blFailed = true;
            return -1;
        }
        enc->Emit(au8, n);
        enc->u64StreamBytes += n;
    }
    enc->Emit("\r\nendstream\r\nendobj\r\n");
    // The metadata right after the image: a reader of the file's last bytes
    // finds both together.
    if (!enc->strXmp.empty())
    {
        // Numbered this late because the packet is optional, and an unused number would leave a
        // table entry without an object.
        enc->iXmp = enc->NewObject();
        // The encrypter says whether metadata is encrypted too; if not, the packet stays readable
        // without a password.
        const bool blEncryptXmp = enc->penc && enc->enccalls.pfnMetadata(enc->penc);
        enc->StreamObject(enc->iXmp, "/Type/Metadata/Subtype/XML", enc->strXmp, blEncryptXmp);
    }
    enc->BeginObject(enc->iLength);
    enc->Emit(Format("%llu\r\nendobj\r\n", (unsigned long long)enc->u64StreamBytes));
    enc->BeginObject(enc->iHeight);
    enc->Emit(Format("%llu\r\nendobj\r\n", (unsigned long long)enc->u64Rows));

    // The same two numbers go into the media box and the content stream, so the image covers the
    // page exactly.
    const double dWidth = PageExtent((double)enc->iWidth, enc->dXdpi);
    const double dHeight = PageExtent((double)enc->u64Rows, enc->dYdpi);
    enc->BeginObject(enc->iPage);
    std::string str = Format("<</Type/Page/Parent 2 0 R/MediaBox[0 0 %s %s]/Resources<</XObject<</strip0 %d 0 R>>>>/Contents %d 0 R",
                             Real(dWidth).c_str(), Real(dHeight).c_str(), enc->iImage, enc->iContents);
    if (enc->iXmp)
    {
        str += Format("/Metadata %d 0 R", enc->iXmp);
    }
    if (enc->iField)
    {
        str += Format("/Annots[%d 0 R]", enc->iField);
    }
    enc->Emit(str + ">>\r\nendobj\r\n");
    // An image is drawn into the unit square, so the matrix stretches it to the page's width and
    // height.
    enc->StreamObject(enc->iContents, "", "q " + Real(dWidth) + " 0 0 " + Real(dHeight) + " 0 0 cm /strip0 Do Q", true);
    return enc->blFailed ? -1 : 0;
}

// Writes what is left after the page and, for a signed document, signs and sends all of it. A call
// out of turn, a second one included, fails the encoder.
PDFRAS_EXPORT int pdfr_encoder_end_document(PdfrEncoder *enc)
{
    if (!enc || enc->blPageOpen || enc->blEnded || !enc->blDocumentStarted || enc->blFailed)
    {
        if (enc)
        {
            enc->blFailed = true;
        }
        return -1;
    }
    enc->blEnded = true;
    char szDate[32];
    const time_t t = time(nullptr);
    struct tm tmUtc;
    gmtime_r(&t, &tmUtc);
    // The Z goes with gmtime_r: the time is UTC. The same text serves the signature's date below.
    strftime(szDate, sizeof(szDate), "D:%Y%m%d%H%M%SZ", &tmUtc);

    enc->BeginObject(enc->iInfo);
    std::string str = "<</Producer" + enc->Text("Vellum PDF/raster writer") + "/CreationDate" + enc->Text(szDate);
    if (!enc->strCreator.empty())
    {
        str += "/Creator" + enc->Text(enc->strCreator);
    }
    enc->Emit(str + ">>\r\nendobj\r\n");

    if (enc->penc)
    {
        std::vector<char> vec(1u << 20);
        // 0 also means that the text did not fit the buffer.
        const size_t n = enc->enccalls.pfnDictionary(enc->penc, vec.data(), vec.size());
        if (!n)
        {
            enc->blFailed = true;
            return -1;
        }
        enc->BeginObject(enc->iEncrypt);
        // Written as it is, since a reader needs it to work out the key.
        enc->Emit(std::string(vec.data(), n) + "\r\nendobj\r\n");
    }

    if (enc->psigner)
    {
        enc->BeginObject(enc->iField);
        // The empty rectangle gives the signature field no visible mark on the page.
        enc->Emit(Format("<</Type/Annot/Subtype/Widget/FT/Sig/F 132/Rect[0 0 0 0]/P %d 0 R/V %d 0 R/T", enc->iPage, enc->iSig) +
                  enc->Text("Signature1") + ">>\r\nendobj\r\n");
        enc->BeginObject(enc->iSig);
        str = "<</Type/Sig/Filter/Adobe.PPKLite/SubFilter/adbe.pkcs7.detached/M" + enc->Text(szDate);
        const std::pair<const char *, const std::string *> aTexts[] = {{"/Name", &enc->sig.strName},
                                                                       {"/Location", &enc->sig.strLocation},
                                                                       {"/Reason", &enc->sig.strReason},
                                                                       {"/ContactInfo", &enc->sig.strContactInfo}};
        for (const auto &text : aTexts)
        {
            if (!text.second->empty())
            {
                str += text.first + enc->Text(*text.second);
            }
        }
        str += "/ByteRange[";
        enc->Emit(str);
        enc->sizetByteRange = enc->vecHeld.size();
        // Filled in once the file's length is known.
        enc->Emit(std::string(3 * 11 + 1, ' ') + "]/Contents<");
        enc->sizetContents = enc->vecHeld.size();
        // Two digits for each DER byte. Digits that the signature does not need stay 0 behind it.
        enc->Emit(std::string(2 * s_sizetSignature, '0'));
        enc->Emit(">>>\r\nendobj\r\n");
    }

    const uint64_t u64Xref = enc->u64Position;
    str = Format("xref\r\n0 %zu\r\n0000000000 65535 f\r\n", enc->vecOffsets.size());
    for (size_t i = 1; i < enc->vecOffsets.size(); i++)
    {
        // A table entry must be exactly 20 bytes long, since readers compute its place: ten
        // digits, a space, five digits, a space, the letter and CR LF.
        str += Format("%010llu 00000 n\r\n", (unsigned long long)enc->vecOffsets[i]);
    }
    const std::string strId = Hex(enc->au8Id, sizeof(enc->au8Id));
    str += Format("trailer\r\n<</Size %zu/Root 1 0 R/Info %d 0 R", enc->vecOffsets.size(), enc->iInfo);
    if (enc->iEncrypt)
    {
        str += Format("/Encrypt %d 0 R", enc->iEncrypt);
    }
    str += "/ID[<" + strId + "><" + strId + ">]>>\r\nstartxref\r\n" + Format("%llu", (unsigned long long)u64Xref) + "\r\n%%EOF\r\n";
    enc->Emit(str);
    // Has to come before the patching: after a failure Emit holds nothing more, so the reserved
    // places may not exist.
    if (enc->blFailed)
    {
        return -1;
    }
    if (!enc->psigner)
    {
        return 0;
    }

    // The signature covers everything but its own hex digits and their brackets.
    std::vector<uint8_t> &vec = enc->vecHeld;
    // The gap runs from the "<" up to and including the ">". With the digits at 5000 in a file of
    // 38500 bytes it starts at 4999 and ends at 37769, and the range reads "0 4999 37769 731".
    const size_t sizetGapStart = enc->sizetContents - 1;
    const size_t sizetGapEnd = enc->sizetContents + 2 * s_sizetSignature + 1;
    const std::string strRange = Format("0 %zu %zu %zu", sizetGapStart, sizetGapEnd, vec.size() - sizetGapEnd);
    // Must be done before signing, because these numbers lie inside the first signed range.
    memcpy(vec.data() + enc->sizetByteRange, strRange.data(), strRange.size());
    std::vector<uint8_t> vecDer(s_sizetSignature);
    const size_t n = enc->sigcalls.pfnSign(enc->psigner, vec.data(), sizetGapStart, vec.data() + sizetGapEnd, vec.size() - sizetGapEnd,
                                           vecDer.data(), vecDer.size());
    if (!n)
    {
        enc->blFailed = true;
        return -1;
    }
    const std::string strHex = Hex(vecDer.data(), n);
    memcpy(vec.data() + enc->sizetContents, strHex.data(), strHex.size());
    // With blHold still set, Emit would append the vector to itself. The position starts again at
    // 0 because none of the held bytes has reached the callback yet.
    enc->blHold = false;
    enc->u64Position = 0;
    enc->Emit(vec.data(), vec.size());
    return enc->blFailed ? -1 : 0;
}

// Writes nothing, so a document without end_document stays incomplete. Null is allowed.
PDFRAS_EXPORT void pdfr_encoder_destroy(PdfrEncoder *enc)
{
    if (!enc)
    {
        return;
    }
    // The encrypter goes before its module, and the signer likewise, since the code of their
    // destroy functions lies in the library being closed.
    if (enc->penc)
    {
        enc->enccalls.pfnDestroy(enc->penc);
    }
    if (enc->enccalls.hModule)
    {
        dlclose(enc->enccalls.hModule);
    }
    if (enc->psigner)
    {
        enc->sigcalls.pfnDestroy(enc->psigner);
    }
    if (enc->sigcalls.hModule)
    {
        dlclose(enc->sigcalls.hModule);
    }
    delete enc;
}
