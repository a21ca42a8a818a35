// The writer's two support libraries, loaded by it from its own folder:
// "pdfras_encryption.so" (password and certificate encryption of a document)
// and "pdfras_digitalsignature.so" (detached CMS signatures).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PdfrasEncrypter PdfrasEncrypter;
typedef struct PdfrasSigner PdfrasSigner;

// Password encryption, AES-256 (revision 6); passwords are wiped by the
// caller. Null on failure.
typedef PdfrasEncrypter *(*pdfras_enc_create_aes256_fn)(const char *user, const char *owner, int32_t perms, int encryptmetadata);
// Certificate encryption, AES-256, one envelope for all recipients' certificates.
typedef PdfrasEncrypter *(*pdfras_enc_create_pubsec_fn)(const char *const *certfiles, size_t count, int32_t perms, int encryptmetadata);
// The encryption dictionary's text ("<<...>>"), zero-terminated; its length,
// or 0 when it does not fit.
typedef size_t (*pdfras_enc_dictionary_fn)(PdfrasEncrypter *enc, char *text, size_t size);
typedef int (*pdfras_enc_metadata_fn)(PdfrasEncrypter *enc);
// The encrypted length of plain bytes: the IV and the padded blocks.
typedef size_t (*pdfras_enc_length_fn)(size_t plain);
// One stream or string: begin writes the 16-byte IV into out; update writes
// at most n + 16 bytes; final at most 16. Each answers the bytes written, or
// (size_t)-1 on failure.
typedef size_t (*pdfras_enc_begin_fn)(PdfrasEncrypter *enc, uint8_t *out);
typedef size_t (*pdfras_enc_update_fn)(PdfrasEncrypter *enc, const uint8_t *in, size_t n, uint8_t *out);
typedef size_t (*pdfras_enc_final_fn)(PdfrasEncrypter *enc, uint8_t *out);
typedef void (*pdfras_enc_destroy_fn)(PdfrasEncrypter *enc);

// Signing: a PKCS #12 file and its password. Null when it cannot be read.
typedef PdfrasSigner *(*pdfras_sig_create_fn)(const char *file, const char *password);
// A detached CMS signature (SHA-256) over the two byte ranges, DER-encoded,
// into der; its length, or 0 on failure or when it does not fit.
typedef size_t (*pdfras_sig_sign_fn)(PdfrasSigner *sig, const uint8_t *p1, size_t n1, const uint8_t *p2, size_t n2, uint8_t *der, size_t size);
typedef void (*pdfras_sig_destroy_fn)(PdfrasSigner *sig);

#ifdef __cplusplus
}
#endif
