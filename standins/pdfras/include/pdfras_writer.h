// PDF/raster writer library: one encoder writes one PDF/raster document of
// raster pages. The document leaves through the output step of the caller's
// system record, in order; a signed document is held until its signature is
// known and then leaves in one piece.
//
// Loaded at run time by full path ("pdfras_writer.so"); it loads
// "pdfras_encryption.so" and "pdfras_digitalsignature.so" from its own folder
// when a document asks for encryption or a signature.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The output step: takes count bytes at data + offset; answers the bytes taken.
// Anything short of count stops the document's output.
typedef size_t (*pdfr_output_fn)(const uint8_t *data, size_t offset, size_t count, void *cookie);

// The system record: seven pointer-sized entries, in this order.
typedef struct PdfrOsRecord
{
    void *(*allocsys)(size_t bytes);
    void (*freesys)(void *p);
    void (*reporterror)(const char *message, void *cookie); // may be null
    pdfr_output_fn writeout;
    void *writeoutcookie;
    void *(*memset)(void *p, int value, size_t bytes);
    void *allocsys_pool;
} PdfrOsRecord;

typedef struct PdfrEncoder PdfrEncoder;
typedef struct PdfrDigitalSignature PdfrDigitalSignature;

// One recipient of certificate encryption: a PEM or DER certificate file.
typedef struct PdfrRecipient
{
    const char *pubkey;
    int32_t perms;
} PdfrRecipient;

// Pixel formats and compressions.
#define PDFR_BITONAL 0
#define PDFR_GRAY8 1
#define PDFR_RGB24 3
#define PDFR_UNCOMPRESSED 0
#define PDFR_JPEG 1
#define PDFR_CCITTG4 2
// Certificate encryption algorithms; 3 is AES-256.
#define PDFR_PUBSEC_AES256 3

typedef void *(*pd_alloc_new_pool_fn)(PdfrOsRecord *os);
typedef PdfrEncoder *(*pdfr_encoder_create_fn)(int apilevel, PdfrOsRecord *os);
typedef PdfrEncoder *(*pdfr_signed_encoder_create_fn)(int apilevel, PdfrOsRecord *os, const char *file, const char *password);
typedef void (*pdfr_encoder_set_creator_fn)(PdfrEncoder *enc, const char *creator);
typedef PdfrDigitalSignature *(*pdfr_encoder_get_digitalsignature_fn)(PdfrEncoder *enc);
typedef void (*pdfr_digitalsignature_set_text_fn)(PdfrDigitalSignature *sig, const char *text);
typedef int (*pdfr_encoder_set_AES256_encrypter_fn)(PdfrEncoder *enc, const char *user, const char *owner, int32_t perms, int encryptmetadata);
typedef int (*pdfr_encoder_set_pubsec_encrypter_fn)(PdfrEncoder *enc, const PdfrRecipient *recipients, size_t count, int algorithm,
                                                    int encryptmetadata);
typedef void (*pdfr_encoder_set_resolution_fn)(PdfrEncoder *enc, double xdpi, double ydpi);
typedef void (*pdfr_encoder_set_pixelformat_fn)(PdfrEncoder *enc, int format);
typedef void (*pdfr_encoder_set_compression_fn)(PdfrEncoder *enc, int compression);
typedef int (*pdfr_encoder_start_page_fn)(PdfrEncoder *enc, int width);
typedef int (*pdfr_encoder_write_strip_fn)(PdfrEncoder *enc, int rows, const uint8_t *data, size_t bytes);
typedef int (*pdfr_encoder_write_page_xmp_fn)(PdfrEncoder *enc, const char *xmp);
typedef int (*pdfr_encoder_end_fn)(PdfrEncoder *enc);
typedef void (*pdfr_encoder_destroy_fn)(PdfrEncoder *enc);

// The answers of the int functions: 0 done, else failed (the encoder then
// writes nothing more).
void *pd_alloc_new_pool(PdfrOsRecord *os);
PdfrEncoder *pdfr_encoder_create(int apilevel, PdfrOsRecord *os);
// Null when the signing file cannot be read with the password.
PdfrEncoder *pdfr_signed_encoder_create(int apilevel, PdfrOsRecord *os, const char *file, const char *password);
void pdfr_encoder_set_creator(PdfrEncoder *enc, const char *creator);
PdfrDigitalSignature *pdfr_encoder_get_digitalsignature(PdfrEncoder *enc);
void pdfr_digitalsignature_set_contactinfo(PdfrDigitalSignature *sig, const char *text);
void pdfr_digitalsignature_set_location(PdfrDigitalSignature *sig, const char *text);
void pdfr_digitalsignature_set_name(PdfrDigitalSignature *sig, const char *text);
void pdfr_digitalsignature_set_reason(PdfrDigitalSignature *sig, const char *text);
int pdfr_encoder_set_AES256_encrypter(PdfrEncoder *enc, const char *user, const char *owner, int32_t perms, int encryptmetadata);
int pdfr_encoder_set_pubsec_encrypter(PdfrEncoder *enc, const PdfrRecipient *recipients, size_t count, int algorithm, int encryptmetadata);
void pdfr_encoder_set_resolution(PdfrEncoder *enc, double xdpi, double ydpi);
void pdfr_encoder_set_pixelformat(PdfrEncoder *enc, int format);
void pdfr_encoder_set_compression(PdfrEncoder *enc, int compression);
int pdfr_encoder_start_page(PdfrEncoder *enc, int width);
int pdfr_encoder_write_strip(PdfrEncoder *enc, int rows, const uint8_t *data, size_t bytes);
// The page's XMP packet; the page gets it as its metadata stream, placed
// right after the image so that short packets end within the last 4,096
// bytes of the file together with the image.
int pdfr_encoder_write_page_xmp(PdfrEncoder *enc, const char *xmp);
int pdfr_encoder_end_page(PdfrEncoder *enc);
int pdfr_encoder_end_document(PdfrEncoder *enc);
void pdfr_encoder_destroy(PdfrEncoder *enc);

#ifdef __cplusplus
}
#endif
