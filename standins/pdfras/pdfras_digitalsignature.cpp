// "pdfras_digitalsignature.so": detached CMS signatures (SHA-256) for the
// PDF/raster writer, made with the key and certificate chain of a PKCS #12 file.
#include <cstring>
#include <new>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "pdfras_support.h"

// Loads a private key, its certificate and any further certificates from a PKCS #12 file and uses
// them to sign a message handed over as two byte ranges. The result is a DER-encoded detached CMS
// signature, so the message itself is not inside it. A signer from pdfras_sig_create serves any
// number of pdfras_sig_sign calls until pdfras_sig_destroy releases it. Failure shows as a null
// signer or a length of 0.
#define PDFRAS_EXPORT extern "C" __attribute__((visibility("default")))

struct PdfrasSigner
{
    EVP_PKEY *pkey;
    X509 *px509;
    STACK_OF(X509) * pchain;
};

PDFRAS_EXPORT void pdfras_sig_destroy(PdfrasSigner *sig)
{
    if (!sig)
    {
        return;
    }
    EVP_PKEY_free(sig->pkey);
    X509_free(sig->px509);
    sk_X509_pop_free(sig->pchain, X509_free);
    delete sig;
}

PDFRAS_EXPORT PdfrasSigner *pdfras_sig_create(const char *file, const char *password)
{
    if (!file)
    {
        return nullptr;
    }
    BIO *pbio = BIO_new_file(file, "rb");
    PKCS12 *pp12 = pbio ? d2i_PKCS12_bio(pbio, nullptr) : nullptr;
    BIO_free(pbio);
    if (!pp12)
    {
        return nullptr;
    }
    PdfrasSigner *psig = new (std::nothrow) PdfrasSigner();
    if (!psig)
    {
        PKCS12_free(pp12);
        return nullptr;
    }
    // A PKCS #12 file may lack a key or a certificate and still parse, so both are tested, and
    // then that they belong together.
    const bool blOk = PKCS12_parse(pp12, password ? password : "", &psig->pkey, &psig->px509, &psig->pchain) == 1 && psig->pkey && psig->px509 &&
                      X509_check_private_key(psig->px509, psig->pkey) == 1;
    PKCS12_free(pp12);
    if (!blOk)
    {
        // The signer starts zeroed, so whatever parsing left unfilled is null here and can be
        // released like the rest.
        pdfras_sig_destroy(psig);
        return nullptr;
    }
    return psig;
}

PDFRAS_EXPORT size_t pdfras_sig_sign(PdfrasSigner *sig, const uint8_t *p1, size_t n1, const uint8_t *p2, size_t n2, uint8_t *der, size_t size)
{
    if (!sig || !der)
    {
        return 0;
    }
    // The two ranges are one message: the signed attributes carry its digest.
    BIO *pbio = BIO_new(BIO_s_mem());
    if (!pbio || BIO_write(pbio, p1, (int)n1) != (int)n1 || (n2 && BIO_write(pbio, p2, (int)n2) != (int)n2))
    {
        BIO_free(pbio);
        return 0;
    }
    // CMS_PARTIAL leaves the structure open until CMS_final, which lets the signer be added with
    // SHA-256 first. CMS_BINARY keeps line endings in the message unchanged.
    CMS_ContentInfo *pcms = CMS_sign(nullptr, nullptr, sig->pchain, nullptr, CMS_DETACHED | CMS_BINARY | CMS_PARTIAL);
    bool blOk = pcms && CMS_add1_signer(pcms, sig->px509, sig->pkey, EVP_sha256(), CMS_BINARY) && CMS_final(pcms, pbio, nullptr, CMS_DETACHED | CMS_BINARY) == 1;
    BIO_free(pbio);
    size_t n = 0;
    if (blOk)
    {
        unsigned char *pu8 = nullptr;
        const int iDer = i2d_CMS_ContentInfo(pcms, &pu8);
        // A signature larger than the buffer is dropped whole: 5000 bytes for a size of 4096 give
        // 0.
        if (iDer > 0 && (size_t)iDer <= size)
        {
            memcpy(der, pu8, (size_t)iDer);
            n = (size_t)iDer;
        }
        OPENSSL_free(pu8);
    }
    CMS_ContentInfo_free(pcms);
    return n;
}
