// PDF/raster reader library: opens a PDF/raster file that is not encrypted
// and hands out its pages' values and the raw bytes of their strips (each
// page is one image, one strip).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PdfrasReader PdfrasReader;

// Null when the file cannot be read or is no PDF/raster file of this kind.
PdfrasReader *pdfrasread_create(int apilevel, const char *path);
// -1 for a page that does not exist.
int pdfrasread_page_width(PdfrasReader *reader, int page);
int pdfrasread_page_height(PdfrasReader *reader, int page);
double pdfrasread_page_horizontal_dpi(PdfrasReader *reader, int page);
// 0 bitonal, 1 8-bit gray, 3 24-bit colour; -1 when unknown.
int pdfrasread_page_format(PdfrasReader *reader, int page);
// 0 none, 1 JPEG, 2 CCITT Group 4; -1 when unknown.
int pdfrasread_strip_compression(PdfrasReader *reader, int page, int strip);
// With a null buffer: the strip's size. Else the bytes copied, 0 when the
// buffer is too small or the strip does not exist.
size_t pdfrasread_read_raw_strip(PdfrasReader *reader, int page, int strip, uint8_t *buffer, size_t size);
void pdfrasread_destroy(PdfrasReader *reader);

#ifdef __cplusplus
}
#endif
