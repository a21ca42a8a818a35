// The picture of one thumbnail window. A saved image is reduced (every other
// pixel of every other row, or copied) into the one page-sized buffer that all
// display objects share and reuse from image to image; the display object
// then keeps only what the screen can show: a copy smooth-scaled to the
// window, and one no larger than the screen for later sizes. A repaint never
// rescales a page.
#pragma once

#include <cstdint>

#include "ui_window.h"

class CDISPLAY
{
public:
    CDISPLAY();
    ~CDISPLAY();
    CDISPLAY(const CDISPLAY &) = delete;
    CDISPLAY &operator=(const CDISPLAY &) = delete;

    // Makes the shared buffer hold a bottom-up picture of that size and depth
    // (8 or 24 bits) and points m_pBits at it; 0 on success (also when it
    // fits already), 1 when it could not be had (logged).
    int32_t NewBitmap(int32_t a_i32Width, int32_t a_i32Height, int32_t a_i32Bits);

    // Copies or reduces packed source rows into bottom-up destination rows,
    // top row last, rows padded to 4 bytes (padding not written). 8 bits:
    // copied as they are; 24 bits at factor 1: copied; at factor 2: pixel
    // (2i, 2k + 1) of the source becomes pixel (i, k). Without the keep-order
    // flag red and blue change places. Anything else writes nothing.
    static void ScaleReduce(void *a_pvDestination, const void *a_pvSource, int32_t a_i32Bits, int32_t a_i32Factor, int32_t a_i32Width,
                            int32_t a_i32Height, bool a_blKeepOrder);

    // Takes the picture now in the shared buffer (m_nBitCount set by the
    // caller) for a window whose client area is that size.
    bool TakePicture(int32_t a_i32ClientCx, int32_t a_i32ClientCy);

    // Draws the picture centred in the rectangle with its aspect kept; the
    // part of an earlier, larger picture that the new one does not cover is
    // filled grey.
    void Draw(UiPainter &a_painter, const RECT &a_rect);

    // Where a picture of w x h goes in the rectangle.
    static RECT PlaceIn(const RECT &a_rect, int32_t a_i32Width, int32_t a_i32Height);

    // Gives the shared buffer back (no thumbnails, or the window goes).
    static void FreeSharedBuffer();
    static uint64_t SharedBufferSize();

    // What the window shows now, for tests and the screenshots.
    const UiImage &Shown() const { return m_uiimageShown; }
    bool HasPicture() const { return !m_uiimageKeep.IsNull(); }

    uint8_t *m_pBits = nullptr;
    int32_t m_nBitCount = 0;
    int32_t m_i32Width = 0;
    int32_t m_i32Height = 0;
    RECT m_rcLast = {0, 0, 0, 0};

private:
    UiImage m_uiimageKeep;  // no larger than the screen
    UiImage m_uiimageShown; // as drawn last
};

// The stock grey of the thumbnail windows.
#define DISPLAY_GREY 0x808080u
