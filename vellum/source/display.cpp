/*
 * Prepares a page picture in one shared buffer and paints it from smaller copies held by each
 * display object. The order for a new image is NewBitmap, ScaleReduce into m_pBits, m_nBitCount
 * set by the caller, then TakePicture; Draw afterwards works from the object's own copies. Because
 * the buffer is shared, a picture must be taken before another object asks for a bitmap.
 */
#include "display.h"

#include <algorithm>
#include <cstring>

#include "imageprocessing.h"
#include "os_coslog.h"
#include "os_cosmem.h"

namespace
{
// The page-sized reduction, shared by every display object (user-interface
// thread only).
uint8_t *s_pu8Shared = nullptr;
// Bytes held, spare included; 0 when there is no buffer, which makes the next NewBitmap allocate.
uint64_t s_u64Shared = 0;

// Rounds a row up to a multiple of 4 bytes, treating any depth other than 8 as 24 bits. Five
// pixels take 8 bytes at 8 bits, and 15 bytes padded to 16 at 24 bits.
int64_t RowBytes(int32_t a_i32Width, int32_t a_i32Bits)
{
    return a_i32Bits == 8 ? (((int64_t)a_i32Width + 3) & ~3ll) : (((int64_t)a_i32Width * 3 + 3) & ~3ll);
}
} // namespace

CDISPLAY::CDISPLAY() = default;
CDISPLAY::~CDISPLAY() = default;

int32_t CDISPLAY::NewBitmap(int32_t a_i32Width, int32_t a_i32Height, int32_t a_i32Bits)
{
    uint64_t u64Bytes = 0;
    if (a_i32Width <= 0 || a_i32Height <= 0 || (a_i32Bits != 8 && a_i32Bits != 24) ||
        !DisplayImageBytes((uint64_t)RowBytes(a_i32Width, a_i32Bits), (uint64_t)a_i32Height, 1, &u64Bytes))
    {
        OSLOG(4, "Failed to CreateDIBSection...");
        return 1;
    }
    // The buffer only grows here. The old block is freed before the new one is requested, so the
    // two never exist together, the old contents are lost and pointers from earlier NewBitmap
    // calls end. If the allocation fails, the recorded size is already 0 and a later call tries
    // again.
    if (u64Bytes > s_u64Shared)
    {
        FreeSharedBuffer();
        s_pu8Shared = (uint8_t *)OSMEMALLOC(u64Bytes + DISPLAY_BUFFERSPARE, "CDISPLAY");
        if (!s_pu8Shared)
        {
            OSLOG(4, "Failed to CreateDIBSection...");
            m_pBits = nullptr;
            return 1;
        }
        s_u64Shared = u64Bytes + DISPLAY_BUFFERSPARE;
    }
    m_pBits = s_pu8Shared;
    m_i32Width = a_i32Width;
    m_i32Height = a_i32Height;
    return 0;
}

void CDISPLAY::ScaleReduce(void *a_pvDestination, const void *a_pvSource, int32_t a_i32Bits, int32_t a_i32Factor, int32_t a_i32Width, int32_t a_i32Height,
                           bool a_blKeepOrder)
{
    uint8_t *pu8Destination = (uint8_t *)a_pvDestination;
    const uint8_t *pu8Source = (const uint8_t *)a_pvSource;
    if (!pu8Destination || !pu8Source || a_i32Width <= 0 || a_i32Height <= 0)
    {
        return;
    }
    // At this depth the factor and the order flag play no part. Source rows are packed, so only
    // the destination uses the padded row length; with three rows, source row 0 lands in row 2.
    if (a_i32Bits == 8)
    {
        const int64_t i64Row = RowBytes(a_i32Width, 8);
        for (int32_t k = 0; k < a_i32Height; k++)
        {
            memcpy(pu8Destination + (int64_t)(a_i32Height - 1 - k) * i64Row, pu8Source + (int64_t)k * a_i32Width, (size_t)a_i32Width);
        }
        return;
    }
    if (a_i32Bits != 24 || (a_i32Factor != 1 && a_i32Factor != 2))
    {
        return;
    }
    // An odd last column or row is dropped at factor 2: five pixels give two. This also keeps
    // source row 2k + 1 inside the image.
    const int32_t i32Width = a_i32Width / a_i32Factor;
    const int32_t i32Height = a_i32Height / a_i32Factor;
    const int64_t i64Row = RowBytes(i32Width, 24);
    const int64_t i64SourceRow = (int64_t)a_i32Width * 3;
    for (int32_t k = 0; k < i32Height; k++)
    {
        const uint8_t *pu8In = pu8Source + (a_i32Factor == 2 ? (int64_t)(2 * k + 1) : (int64_t)k) * i64SourceRow;
        uint8_t *pu8Out = pu8Destination + (int64_t)(i32Height - 1 - k) * i64Row;
        const int32_t i32Step = a_i32Factor * 3;
        if (a_blKeepOrder && a_i32Factor == 1)
        {
            memcpy(pu8Out, pu8In, (size_t)i32Width * 3);
            continue;
        }
        for (int32_t i = 0; i < i32Width; i++, pu8In += i32Step, pu8Out += 3)
        {
            if (a_blKeepOrder)
            {
                pu8Out[0] = pu8In[0];
                pu8Out[1] = pu8In[1];
                pu8Out[2] = pu8In[2];
            }
            else
            {
                pu8Out[0] = pu8In[2];
                pu8Out[1] = pu8In[1];
                pu8Out[2] = pu8In[0];
            }
        }
    }
}

RECT CDISPLAY::PlaceIn(const RECT &a_rect, int32_t a_i32Width, int32_t a_i32Height)
{
    const int32_t W = a_rect.right - a_rect.left;
    const int32_t H = a_rect.bottom - a_rect.top;
    // An empty rectangle at the top left corner stands for nothing to show; TakePicture and Draw
    // test for it.
    if (W <= 0 || H <= 0 || a_i32Width <= 0 || a_i32Height <= 0)
    {
        return {a_rect.left, a_rect.top, a_rect.left, a_rect.top};
    }
    // When the rectangle is relatively wider than the picture, its height sets the scale,
    // otherwise its width. A 50 x 100 picture in a 200 x 100 rectangle at the origin becomes 50
    // wide and starts at 75. The ratios are doubles because integer division would cut off their
    // fractions.
    if ((double)W / H > (double)a_i32Width / a_i32Height)
    {
        const int32_t i32Cx = UiMulDiv(H, a_i32Width, a_i32Height);
        const int32_t i32X = a_rect.left + std::abs(i32Cx - W) / 2;
        return {i32X, a_rect.top, i32X + i32Cx, a_rect.top + H};
    }
    const int32_t i32Cy = UiMulDiv(W, a_i32Height, a_i32Width);
    const int32_t i32Y = a_rect.top + std::abs(i32Cy - H) / 2;
    return {a_rect.left, i32Y, a_rect.left + W, i32Y + i32Cy};
}

bool CDISPLAY::TakePicture(int32_t a_i32ClientCx, int32_t a_i32ClientCy)
{
    // Both copies go first, so a failure below leaves no picture of the previous image to be
    // drawn.
    m_uiimageKeep.Clear();
    m_uiimageShown.Clear();
    if (!m_pBits || m_nBitCount == 0)
    {
        return false;
    }
    UiImage uiimagePage;
    if (!uiimagePage.FromBottomUp(m_pBits, m_i32Width, m_i32Height, m_nBitCount, (int32_t)RowBytes(m_i32Width, m_nBitCount)))
    {
        return false;
    }
    // The window's copy straight from the page, once per image.
    const RECT rect = PlaceIn({0, 0, a_i32ClientCx, a_i32ClientCy}, m_i32Width, m_i32Height);
    // With an empty client area no window copy is made; Draw scales one from the kept picture once
    // it has a size.
    if (rect.right > rect.left && rect.bottom > rect.top)
    {
        m_uiimageShown.ScaledFrom(uiimagePage, rect.right - rect.left, rect.bottom - rect.top);
    }
    // What later sizes are scaled from: the page, no larger than the screen.
    int32_t i32ScreenCx = 0;
    int32_t i32ScreenCy = 0;
    UiGetScreenSize(&i32ScreenCx, &i32ScreenCy);
    if (m_i32Width <= i32ScreenCx && m_i32Height <= i32ScreenCy)
    {
        m_uiimageKeep.ScaledFrom(uiimagePage, m_i32Width, m_i32Height);
    }
    else
    {
        const RECT rectScreen = PlaceIn({0, 0, i32ScreenCx, i32ScreenCy}, m_i32Width, m_i32Height);
        // A very long, narrow page can shrink to nothing: 10 x 40000 on a 1920 x 1080 screen comes
        // to about 0.27 pixels wide, which is raised to 1.
        m_uiimageKeep.ScaledFrom(uiimagePage, std::max(1, rectScreen.right - rectScreen.left), std::max(1, rectScreen.bottom - rectScreen.top));
    }
    return !m_uiimageKeep.IsNull();
}

void CDISPLAY::Draw(UiPainter &a_painter, const RECT &a_rect)
{
    if (m_nBitCount == 0 || m_uiimageKeep.IsNull())
    {
        return;
    }
    // Uses the page's own size and not that of the kept copy, whose rounded sides could shift the
    // proportions.
    const RECT rect = PlaceIn(a_rect, m_i32Width, m_i32Height);
    // A right edge of 0 means nothing has been drawn yet. Otherwise one uncovered side is enough
    // for the fill: after {0, 0, 200, 100}, a picture at {75, 0, 125, 100} leaves strips of the
    // old one visible.
    if (m_rcLast.right != 0 &&
        (rect.left > m_rcLast.left || rect.top > m_rcLast.top || rect.right < m_rcLast.right || rect.bottom < m_rcLast.bottom))
    {
        a_painter.FillRect(m_rcLast, DISPLAY_GREY);
    }
    m_rcLast = rect;
    const int32_t i32Cx = rect.right - rect.left;
    const int32_t i32Cy = rect.bottom - rect.top;
    if (i32Cx <= 0 || i32Cy <= 0)
    {
        return;
    }
    // Scaling happens only when the size has changed, so repaints at the same size reuse the copy.
    if (m_uiimageShown.Width() != i32Cx || m_uiimageShown.Height() != i32Cy)
    {
        m_uiimageShown.ScaledFrom(m_uiimageKeep, i32Cx, i32Cy);
    }
    a_painter.DrawImage(m_uiimageShown, rect.left, rect.top);
}

// Display objects keep their m_pBits unchanged, so each needs a new NewBitmap before it uses the
// pointer again.
void CDISPLAY::FreeSharedBuffer()
{
    if (s_pu8Shared)
    {
        OSMEMFREE(s_pu8Shared);
    }
    s_pu8Shared = nullptr;
    s_u64Shared = 0;
}

uint64_t CDISPLAY::SharedBufferSize()
{
    return s_u64Shared;
}
