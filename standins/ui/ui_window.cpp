/*
 * Provides what surrounds a dialog on top of Qt: the template registry, font and dialog unit
 * arithmetic, pictures, painted child windows, menus, toolbars, pickers and small helpers. Child
 * windows and toolbars put a widget into the dialog's client area through UiPlace and hold it by a
 * guarded pointer, since Qt may delete it together with its parent. Menu and toolbar actions both
 * send their command ids through UiSendCommand. Templates, font and hooks are state shared by the
 * whole process, each group under its own mutex. A toolbar's template must be registered before
 * the toolbar is created.
 */
#include "ui_window.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFontMetrics>
#include <QFrame>
#include <QHelpEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QUrl>
#include <cmath>
#include <map>
#include <mutex>

#include "ui_dialog.h"
#include "ui_private.h"

namespace
{
// Guards the three maps below. They hold the callers' pointers and not copies, so a registered
// template has to outlive its use.
std::mutex s_mutexTemplates;
std::map<uint32_t, const UiDialogTemplate *> s_mapDialogs;
std::map<uint32_t, const UiMenuTemplate *> s_mapMenus;
std::map<uint32_t, const UiToolBarTemplate *> s_mapToolBars;

// Guards family and size together, so that a reader does not pair a new family with an old size.
std::mutex s_mutexFont;
std::string s_strFontFamily = "DejaVu Sans";
int32_t s_i32FontPoints = 8;

// Guards both hooks and the wait cursor count.
std::mutex s_mutexHooks;
std::function<std::string(const UiPickerRequest &)> s_fnPickerHook;
std::function<bool(const std::string &)> s_fnUrlHook;
int s_iWaitCursor = 0;
} // namespace

void UiTemplateAdd(const UiDialogTemplate *a_ptemplate)
{
    std::lock_guard<std::mutex> lock(s_mutexTemplates);
    // A later template with the same id takes the place of the earlier one. Dialogs, menus and
    // toolbars have separate maps, so one number may name one of each.
    s_mapDialogs[a_ptemplate->u32Id] = a_ptemplate;
}

void UiTemplateAdd(const UiMenuTemplate *a_ptemplate)
{
    std::lock_guard<std::mutex> lock(s_mutexTemplates);
    s_mapMenus[a_ptemplate->u32Id] = a_ptemplate;
}

void UiTemplateAdd(const UiToolBarTemplate *a_ptemplate)
{
    std::lock_guard<std::mutex> lock(s_mutexTemplates);
    s_mapToolBars[a_ptemplate->u32Id] = a_ptemplate;
}

// Takes the lock itself, so callers must not hold s_mutexTemplates. The map comes by reference and
// is first read under that lock.
template <class T> const T *FindIn(const std::map<uint32_t, const T *> &a_map, uint32_t a_u32Id)
{
    std::lock_guard<std::mutex> lock(s_mutexTemplates);
    auto it = a_map.find(a_u32Id);
    return it == a_map.end() ? nullptr : it->second;
}

const UiDialogTemplate *UiFindDialogTemplate(uint32_t a_u32Id)
{
    return FindIn(s_mapDialogs, a_u32Id);
}

const UiMenuTemplate *UiFindMenuTemplate(uint32_t a_u32Id)
{
    return FindIn(s_mapMenus, a_u32Id);
}

const UiToolBarTemplate *UiFindToolBarTemplate(uint32_t a_u32Id)
{
    return FindIn(s_mapToolBars, a_u32Id);
}

void UiSetDialogFont(const char *a_szFamily, int32_t a_i32Points)
{
    std::lock_guard<std::mutex> lock(s_mutexFont);
    // A null family or a size of 0 or less brings the default back.
    s_strFontFamily = a_szFamily ? a_szFamily : "DejaVu Sans";
    s_i32FontPoints = a_i32Points > 0 ? a_i32Points : 8;
}

QFont UiDialogFont()
{
    std::lock_guard<std::mutex> lock(s_mutexFont);
    QFont font(QString::fromStdString(s_strFontFamily));
    font.setPointSize(s_i32FontPoints);
    return font;
}

UiBaseUnits UiGetBaseUnits()
{
    if (!QCoreApplication::instance())
    {
        // Font metrics need an application object; without one, fixed units keep the conversions
        // usable.
        return {7, 13};
    }
    const QFontMetrics fontmetrics(UiDialogFont());
    // The Windows way: the average width of the 52 letters, rounded, and the
    // font's height.
    const QString strLetters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const int iWidth = fontmetrics.horizontalAdvance(strLetters);
    // Dividing by 26 gives twice the average; adding 1 before halving rounds it. An advance of 364
    // gives 14, then 15 / 2 = 7; 390 gives 15, then 16 / 2 = 8.
    return {(iWidth / 26 + 1) / 2, fontmetrics.height()};
}

// Multiplies in 64 bits and rounds to the nearest whole number, halves away from zero, by working
// on magnitudes and putting the sign back at the end: 5 * 7 / 4 is (35 + 2) / 4 = 9, and -5 * 7 /
// 4 is -9. A zero divisor or a result that is too large answers -1, which a caller cannot tell
// from a real -1.
int32_t UiMulDiv(int32_t a_i32A, int32_t a_i32B, int32_t a_i32C)
{
    if (a_i32C == 0)
    {
        return -1;
    }
    const int64_t i64Product = (int64_t)a_i32A * a_i32B;
    // Widened before the sign is flipped, because INT32_MIN has no positive counterpart in 32
    // bits.
    const int64_t i64Half = (a_i32C < 0 ? -(int64_t)a_i32C : a_i32C) / 2;
    const bool blNegative = (i64Product < 0) != (a_i32C < 0);
    const int64_t i64Abs = (i64Product < 0 ? -i64Product : i64Product);
    const int64_t i64Div = (a_i32C < 0 ? -(int64_t)a_i32C : a_i32C);
    const int64_t i64Result = (i64Abs + i64Half) / i64Div;
    if (i64Result > INT32_MAX)
    {
        return -1;
    }
    return (int32_t)(blNegative ? -i64Result : i64Result);
}

// Horizontal units are quarters of the base width, vertical ones eighths of the base height. With
// base units 7 and 13, {4, 8, 50, 14} becomes {7, 13, 88, 23}. Edges are converted, not sizes, so
// rectangles that share an edge still share it afterwards.
RECT UiMapDialogRect(const RECT &a_rect, const UiBaseUnits &a_baseunits)
{
    return {UiMulDiv(a_rect.left, a_baseunits.i32Cx, 4), UiMulDiv(a_rect.top, a_baseunits.i32Cy, 8), UiMulDiv(a_rect.right, a_baseunits.i32Cx, 4),
            UiMulDiv(a_rect.bottom, a_baseunits.i32Cy, 8)};
}

// Pictures.
struct UiImage::Impl
{
    // Null stands for no picture; the loading and converting methods leave it null when they fail,
    // so an old picture does not survive a failed load.
    QImage image;
};

UiImage::UiImage() : m_pimpl(new Impl()) {}
UiImage::~UiImage()
{
    delete m_pimpl;
}

// Gives write access even through a const object; UiChildWindow::Grab stores its result this way.
QImage &UiImageData(const UiImage &a_uiimage)
{
    return a_uiimage.GetImpl()->image;
}

bool UiImage::LoadFromData(const void *a_pvData, uint64_t a_u64Size)
{
    m_pimpl->image = QImage();
    // Qt is given the length as an int, so longer data is turned away before the cast could cut it
    // short.
    if (!a_pvData || a_u64Size == 0 || a_u64Size > (uint64_t)INT32_MAX)
    {
        return false;
    }
    QImage image;
    if (!image.loadFromData((const uchar *)a_pvData, (int)a_u64Size))
    {
        return false;
    }
    // Whatever was decoded is brought to one format that keeps transparency and that QPainter
    // blends quickly.
    m_pimpl->image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return !m_pimpl->image.isNull();
}

// Takes rows stored last line first, as Windows bitmaps commonly hold them. One byte per pixel is
// read as a gray level, three bytes as blue, green, red.
bool UiImage::FromBottomUp(const void *a_pvBits, int32_t a_i32Width, int32_t a_i32Height, int32_t a_i32Bits, int32_t a_i32Stride)
{
    m_pimpl->image = QImage();
    // The stride may be longer than the pixels of a row but not shorter: 5 pixels of 24 bits need
    // 15 bytes, so a padded 16 passes and 14 fails. As the width is positive, a negative stride
    // fails here too.
    if (!a_pvBits || a_i32Width <= 0 || a_i32Height <= 0 || (a_i32Bits != 8 && a_i32Bits != 24) ||
        (int64_t)a_i32Stride < (int64_t)a_i32Width * (a_i32Bits / 8))
    {
        return false;
    }
    QImage image(a_i32Width, a_i32Height, QImage::Format_RGB32);
    if (image.isNull())
    {
        return false;
    }
    const uint8_t *pu8 = (const uint8_t *)a_pvBits;
    for (int32_t y = 0; y < a_i32Height; y++)
    {
        // Row 0 of the picture is the last row of the source: with height 3 and stride 16 it
        // starts at byte 32. The offset is computed in 64 bits so that large pictures do not
        // overflow it.
        const uint8_t *pu8Row = pu8 + (int64_t)(a_i32Height - 1 - y) * a_i32Stride;
        QRgb *prgb = (QRgb *)image.scanLine(y);
        if (a_i32Bits == 8)
        {
            for (int32_t x = 0; x < a_i32Width; x++)
            {
                prgb[x] = qRgb(pu8Row[x], pu8Row[x], pu8Row[x]);
            }
        }
        else
        {
            for (int32_t x = 0; x < a_i32Width; x++)
            {
                // The bytes lie as blue, green, red, hence the descending offsets.
                prgb[x] = qRgb(pu8Row[3 * x + 2], pu8Row[3 * x + 1], pu8Row[3 * x]);
            }
        }
    }
    m_pimpl->image = image;
    return true;
}

bool UiImage::ScaledFrom(const UiImage &a_uiimage, int32_t a_i32Width, int32_t a_i32Height)
{
    const QImage &image = UiImageData(a_uiimage);
    if (image.isNull() || a_i32Width <= 0 || a_i32Height <= 0)
    {
        m_pimpl->image = QImage();
        return false;
    }
    // The scaled copy is complete before it is assigned, so an object may be scaled from itself.
    // Proportions are not kept; the result has exactly the size asked for.
    m_pimpl->image = image.scaled(a_i32Width, a_i32Height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return !m_pimpl->image.isNull();
}

bool UiImage::MirroredFrom(const UiImage &a_uiimage)
{
    // Swaps left and right and leaves the order of rows alone; a null source gives a null picture
    // and false.
    m_pimpl->image = UiImageData(a_uiimage).mirrored(true, false);
    return !m_pimpl->image.isNull();
}

bool UiImage::IsNull() const
{
    return m_pimpl->image.isNull();
}

int32_t UiImage::Width() const
{
    return m_pimpl->image.width();
}

int32_t UiImage::Height() const
{
    return m_pimpl->image.height();
}

uint32_t UiImage::Pixel(int32_t a_i32X, int32_t a_i32Y) const
{
    if (!m_pimpl->image.valid(a_i32X, a_i32Y))
    {
        return 0;
    }
    // Alpha is masked off, leaving 0xRRGGBB. A black pixel therefore answers 0 just like a point
    // outside the picture.
    return m_pimpl->image.pixel(a_i32X, a_i32Y) & 0xFFFFFF;
}

bool UiImage::SavePng(const char *a_szPath) const
{
    return !m_pimpl->image.isNull() && m_pimpl->image.save(QString::fromUtf8(a_szPath), "PNG");
}

void UiImage::Clear()
{
    m_pimpl->image = QImage();
}

// Child windows.
namespace
{
// Lets paint callbacks draw without knowing Qt. It borrows the QPainter, so a callback must not
// keep it beyond its own call.
class UiQtPainter : public UiPainter
{
public:
    explicit UiQtPainter(QPainter *a_ppainter) : m_ppainter(a_ppainter) {}
    void FillRect(const RECT &a_rect, uint32_t a_u32Rgb) override
    {
        // Right and bottom are exclusive: {2, 0, 10, 4} fills 8 by 4 pixels. QColor made from a
        // QRgb ignores the alpha bits, so a plain 0xRRGGBB value paints opaque.
        m_ppainter->fillRect(QRect(a_rect.left, a_rect.top, a_rect.right - a_rect.left, a_rect.bottom - a_rect.top), QColor(QRgb(a_u32Rgb)));
    }
    void DrawImage(const UiImage &a_uiimage, int32_t a_i32X, int32_t a_i32Y) override
    {
        m_ppainter->drawImage(a_i32X, a_i32Y, UiImageData(a_uiimage));
    }
    void DrawText(const char *a_szText, const RECT &a_rect, uint32_t a_u32Rgb) override
    {
        m_ppainter->setPen(QColor(QRgb(a_u32Rgb)));
        m_ppainter->setFont(UiDialogFont());
        m_ppainter->drawText(QRect(a_rect.left, a_rect.top, a_rect.right - a_rect.left, a_rect.bottom - a_rect.top),
                             Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, QString::fromUtf8(a_szText ? a_szText : ""));
    }

private:
    QPainter *m_ppainter;
};

// The frame is drawn by the layer; the client area inside it by the callback.
class UiChildWidget : public QFrame
{
public:
    UiChildWidget(QWidget *a_pwidgetParent, uint32_t a_u32Style, uint32_t a_u32Rgb, UiChildWindow::PaintFunction a_fnPaint)
        : QFrame(a_pwidgetParent), m_u32Rgb(a_u32Rgb), m_fnPaint(std::move(a_fnPaint))
    {
        // What the window paints is never mirrored.
        setLayoutDirection(Qt::LeftToRight);
        // Paint fills the whole client area itself, so Qt need not clear the background first,
        // which could flicker.
        setAttribute(Qt::WA_OpaquePaintEvent);
        if (a_u32Style & UI_CHILD_RAISED)
        {
            setFrameStyle(QFrame::Panel | QFrame::Raised);
            // The frame takes 3 pixels on each side from contentsRect: a widget of 100 by 50
            // leaves a client area of 94 by 44.
            setLineWidth(3);
        }
    }

    // In the callback's coordinates, whose origin is the inner corner of the frame and not the
    // corner of the widget.
    RECT ClientRect() const
    {
        const QRect rect = contentsRect();
        return {0, 0, rect.width(), rect.height()};
    }

    // Serves both paintEvent and UiChildWindow::Grab, so the window on screen and the grabbed
    // picture come from the same drawing. The origin moves inside the frame and the clip keeps the
    // callback off the frame; save and restore undo both for whoever uses the painter next.
    void Paint(QPainter &a_painter)
    {
        const QRect rect = contentsRect();
        a_painter.fillRect(rect, QColor(QRgb(m_u32Rgb)));
        a_painter.save();
        a_painter.translate(rect.topLeft());
        a_painter.setClipRect(QRect(0, 0, rect.width(), rect.height()));
        UiQtPainter painter(&a_painter);
        if (m_fnPaint)
        {
            m_fnPaint(painter, ClientRect());
        }
        a_painter.restore();
    }

protected:
    void paintEvent(QPaintEvent *a_pevent) override
    {
        {
            // The enclosing block ends this painter before QFrame::paintEvent opens its own, since
            // a widget can have one active painter at a time.
            QPainter painter(this);
            Paint(painter);
        }
        QFrame::paintEvent(a_pevent);
    }

private:
    uint32_t m_u32Rgb;
    UiChildWindow::PaintFunction m_fnPaint;
};
} // namespace

struct UiChildWindow::Impl
{
    CDialog *pdialog = nullptr;
    // Becomes null by itself when Qt deletes the widget along with the client area, so the methods
    // test it before each use.
    QPointer<UiChildWidget> pwidget;
};

UiChildWindow::UiChildWindow() : m_pimpl(new Impl()) {}

UiChildWindow::~UiChildWindow()
{
    Destroy();
    delete m_pimpl;
}

bool UiChildWindow::Create(CDialog *a_pdialog, const RECT &a_rect, uint32_t a_u32Style, uint32_t a_u32Rgb, PaintFunction a_fnPaint)
{
    // Creating again replaces the earlier window. If the dialog then has no client area, the
    // object is left empty.
    Destroy();
    QWidget *pwidgetClient = UiClientWidget(a_pdialog);
    if (!pwidgetClient)
    {
        return false;
    }
    m_pimpl->pdialog = a_pdialog;
    m_pimpl->pwidget = new UiChildWidget(pwidgetClient, a_u32Style, a_u32Rgb, std::move(a_fnPaint));
    // Placed before it is shown, so that it does not first appear at Qt's default position.
    UiPlace(a_pdialog, m_pimpl->pwidget, a_rect, UI_PLACED_CHILD, this);
    m_pimpl->pwidget->show();
    return true;
}

// Does nothing for a window that does not exist, which lets Create and the destructor call it
// without asking. When Qt has already deleted the widget, the dialog pointer is not used, just
// cleared.
void UiChildWindow::Destroy()
{
    if (m_pimpl->pwidget)
    {
        // The placement can be taken back only while the dialog still has a client area.
        if (UiClientWidget(m_pimpl->pdialog))
        {
            UiUnplace(m_pimpl->pdialog, m_pimpl->pwidget);
        }
        delete m_pimpl->pwidget.data();
    }
    m_pimpl->pwidget = nullptr;
    m_pimpl->pdialog = nullptr;
}

bool UiChildWindow::IsCreated() const
{
    return !m_pimpl->pwidget.isNull();
}

RECT UiChildWindow::GetClientRect() const
{
    return m_pimpl->pwidget ? m_pimpl->pwidget->ClientRect() : RECT{0, 0, 0, 0};
}

RECT UiChildWindow::GetWindowRect() const
{
    RECT rect = {0, 0, 0, 0};
    if (m_pimpl->pwidget)
    {
        // Answers the logical rectangle the dialog keeps, which differs from the widget's geometry
        // when the layout is mirrored.
        UiPlacedRect(m_pimpl->pdialog, m_pimpl->pwidget, &rect);
    }
    return rect;
}

void UiChildWindow::Invalidate()
{
    if (m_pimpl->pwidget)
    {
        // Qt paints later from the event loop and merges repeated requests; Update below paints
        // before it returns.
        m_pimpl->pwidget->update();
    }
}

void UiChildWindow::Update()
{
    if (m_pimpl->pwidget)
    {
        m_pimpl->pwidget->repaint();
    }
}

// Paints into a picture instead of reading the screen, so it also works while the window is
// covered or hidden. The frame is left out.
bool UiChildWindow::Grab(UiImage *a_puiimage) const
{
    if (!m_pimpl->pwidget || !a_puiimage)
    {
        return false;
    }
    const QRect rect = m_pimpl->pwidget->contentsRect();
    // At least 1 by 1, because a QImage without area is null and cannot be painted on.
    QImage image(std::max(1, rect.width()), std::max(1, rect.height()), QImage::Format_RGB32);
    image.fill(Qt::black);
    {
        QPainter painter(&image);
        // Paint draws at the inner corner of the frame; this shift brings that corner back to the
        // origin, with a 3 pixel frame from (3, 3) to (0, 0).
        painter.translate(-rect.topLeft());
        m_pimpl->pwidget->Paint(painter);
    }
    UiImageData(*a_puiimage) = image;
    return true;
}

// Menus.
namespace
{
// A view of the actions of a menu bar or popup; the widgets own the actions, not this class.
// Positions count the entries of this one menu, separators included, while command ids are
// searched through the popups below it as well.
class UiQtMenu : public UiMenu
{
public:
    UiQtMenu(QWidget *a_pwidget, CDialog *a_pdialog) : m_pwidget(a_pwidget), m_pdialog(a_pdialog) {}

    QList<QAction *> Items() const { return m_pwidget->actions(); }

    int32_t GetItemCount() const override { return (int32_t)Items().size(); }
    std::string GetItemText(int32_t a_i32Pos) const override
    {
        QAction *paction = At(a_i32Pos);
        return paction ? paction->text().toStdString() : std::string();
    }
    bool IsPopup(int32_t a_i32Pos) const override
    {
        QAction *paction = At(a_i32Pos);
        return paction && paction->menu();
    }
    // 0 answers a popup, a separator and a position out of range alike, so 0 is of no use as a
    // command id.
    uint32_t GetItemId(int32_t a_i32Pos) const override
    {
        QAction *paction = At(a_i32Pos);
        return paction && !paction->menu() && !paction->isSeparator() ? paction->data().toUInt() : 0;
    }
    UiMenu *GetSubMenu(int32_t a_i32Pos) override
    {
        QAction *paction = At(a_i32Pos);
        if (!paction || !paction->menu())
        {
            return nullptr;
        }
        // A wrapper is made at the first request and kept, so asking again gives the same pointer.
        // It stays valid as long as this object, and the caller must not delete it.
        auto it = m_mapSub.find(paction->menu());
        if (it == m_mapSub.end())
        {
            it = m_mapSub.emplace(paction->menu(), std::make_unique<UiQtMenu>(paction->menu(), m_pdialog)).first;
        }
        return it->second.get();
    }
    bool SetItemText(uint32_t a_u32Item, bool a_blByPosition, const char *a_szText) override
    {
        QAction *paction = a_blByPosition ? At((int32_t)a_u32Item) : ByCommand(a_u32Item);
        if (!paction)
        {
            return false;
        }
        paction->setText(QString::fromUtf8(a_szText ? a_szText : ""));
        return true;
    }
    bool EnableItem(uint32_t a_u32Command, bool a_blEnable) override
    {
        QAction *paction = ByCommand(a_u32Command);
        if (!paction)
        {
            return false;
        }
        paction->setEnabled(a_blEnable);
        return true;
    }
    bool IsItemEnabled(uint32_t a_u32Command) const override
    {
        QAction *paction = ByCommand(a_u32Command);
        return paction && paction->isEnabled();
    }
    // Checks one command of the range and unchecks the others; ids without an item are passed
    // over. When the wanted id has no item the answer is false, and the items found in the range
    // are all left unchecked.
    bool CheckRadioItem(uint32_t a_u32First, uint32_t a_u32Last, uint32_t a_u32Check) override
    {
        bool blFound = false;
        for (uint32_t u32 = a_u32First; u32 <= a_u32Last; u32++)
        {
            QAction *paction = ByCommand(u32);
            if (paction)
            {
                paction->setCheckable(true);
                paction->setChecked(u32 == a_u32Check);
                blFound = blFound || u32 == a_u32Check;
            }
        }
        return blFound;
    }
    bool IsItemChecked(uint32_t a_u32Command) const override
    {
        QAction *paction = ByCommand(a_u32Command);
        return paction && paction->isChecked();
    }
    bool SetItemImage(uint32_t a_u32Item, bool a_blByPosition, const UiImage *a_puiimage, int32_t a_i32Tag) override
    {
        QAction *paction = a_blByPosition ? At((int32_t)a_u32Item) : ByCommand(a_u32Item);
        if (!paction)
        {
            return false;
        }
        // Taking the picture away also removes the tag, so that GetItemImageTag answers -1 again.
        if (!a_puiimage || a_puiimage->IsNull())
        {
            paction->setIcon(QIcon());
            paction->setProperty("uitag", QVariant());
            return true;
        }
        // The bar shows its items' texts; pictures go to the popups' items.
        if (!qobject_cast<QMenuBar *>(paction->parentWidget()))
        {
            paction->setIcon(QIcon(QPixmap::fromImage(UiImageData(*a_puiimage))));
        }
        paction->setProperty("uitag", a_i32Tag);
        return true;
    }
    int32_t GetItemImageTag(uint32_t a_u32Item, bool a_blByPosition) const override
    {
        QAction *paction = a_blByPosition ? At((int32_t)a_u32Item) : ByCommand(a_u32Item);
        // The tag is a property of the action itself and so lives and dies with it. -1 means that
        // there is no such item or that no tag is set.
        if (!paction || !paction->property("uitag").isValid())
        {
            return -1;
        }
        return paction->property("uitag").toInt();
    }
    bool Trigger(uint32_t a_u32Command) override
    {
        QAction *paction = ByCommand(a_u32Command);
        // The state is tested first because trigger does nothing on a disabled action, and the
        // caller is to learn that no command went out.
        if (!paction || !paction->isEnabled())
        {
            return false;
        }
        paction->trigger();
        return true;
    }

private:
    QAction *At(int32_t a_i32Pos) const
    {
        const QList<QAction *> list = Items();
        // Callers cast unsigned positions to int32_t, so 0xFFFFFFFF arrives here as -1 and gives
        // null like a position past the end.
        return a_i32Pos >= 0 && a_i32Pos < list.size() ? list[a_i32Pos] : nullptr;
    }
    // Goes depth first in menu order, so of two items with the same command the first one is
    // found. A popup is searched but is never a match itself. Separators are left out because they
    // carry no data and would read as command 0.
    static QAction *Search(QWidget *a_pwidget, uint32_t a_u32Command)
    {
        for (QAction *paction : a_pwidget->actions())
        {
            if (paction->menu())
            {
                if (QAction *p = Search(paction->menu(), a_u32Command))
                {
                    return p;
                }
            }
            else if (!paction->isSeparator() && paction->data().toUInt() == a_u32Command)
            {
                return paction;
            }
        }
        return nullptr;
    }
    QAction *ByCommand(uint32_t a_u32Command) const { return Search(m_pwidget, a_u32Command); }

    QWidget *m_pwidget;
    CDialog *m_pdialog;
    std::map<QMenu *, std::unique_ptr<UiQtMenu>> m_mapSub;
};
} // namespace

// Turns a flat list, in which each item names its depth, into nested Qt menus. Take a popup "File"
// at depth 0, an item "Open" at depth 1 and a popup "Help" at depth 0: "File" is pushed as the
// open popup, "Open" goes into it, and "Help" cuts the list back to the bar.
std::unique_ptr<UiMenu> UiCreateMenu(QMenuBar *a_pmenubar, const UiMenuTemplate *a_ptemplate, CDialog *a_pdialog)
{
    // The popup open at each depth; depth 0 is the bar.
    std::vector<QWidget *> vecparents = {a_pmenubar};
    for (size_t i = 0; i < a_ptemplate->sizetItems; i++)
    {
        const UiMenuItemTemplate &item = a_ptemplate->pitems[i];
        // An item can lie at most one level below the deepest open popup. With just the bar open
        // the list has one entry, so an item of depth 1 has no parent and is skipped.
        if (item.i32Depth < 0 || (size_t)item.i32Depth >= vecparents.size())
        {
            continue;
        }
        // Closes the popups deeper than this item, which leaves its parent as the last entry.
        vecparents.resize((size_t)item.i32Depth + 1);
        QWidget *pwidgetParent = vecparents.back();
        const QString str = QString::fromUtf8(item.szText ? item.szText : "");
        if (item.i32Kind == UI_MENU_POPUP)
        {
            QMenu *pmenu = new QMenu(str, pwidgetParent);
            // A popup appears in its parent as its menu action, the action by which UiQtMenu tells
            // popups from plain items.
            pwidgetParent->addAction(pmenu->menuAction());
            vecparents.push_back(pmenu);
        }
        else if (item.i32Kind == UI_MENU_SEPARATOR)
        {
            QAction *paction = new QAction(pwidgetParent);
            paction->setSeparator(true);
            pwidgetParent->addAction(paction);
        }
        else
        {
            QAction *paction = new QAction(str, pwidgetParent);
            // GetItemId and the search by command read the id back from here; an item without it
            // could not be found.
            paction->setData(item.u32Command);
            const uint32_t u32Command = item.u32Command;
            // The dialog is captured as a plain pointer, so it has to live as long as this action
            // can fire.
            QObject::connect(paction, &QAction::triggered, [a_pdialog, u32Command]() { UiSendCommand(a_pdialog, u32Command); });
            pwidgetParent->addAction(paction);
        }
    }
    // The caller owns just the wrapper. Popups and actions belong to the bar through their
    // parents, so the wrapper must not be used after the bar is gone.
    return std::make_unique<UiQtMenu>(a_pmenubar, a_pdialog);
}

// Toolbars.
namespace
{
// Exists to answer tool tip events from the toolbar's own data. It reads the Impl through a plain
// pointer, which holds because ~UiToolBar destroys the widget before it deletes the Impl.
class UiToolBarWidget : public QToolBar
{
public:
    UiToolBarWidget(QWidget *a_pwidgetParent, UiToolBar::Impl *a_pimpl) : QToolBar(a_pwidgetParent), m_pimpl(a_pimpl) {}

protected:
    bool event(QEvent *a_pevent) override;

private:
    UiToolBar::Impl *m_pimpl;
};
} // namespace

struct UiToolBar::Impl
{
    CDialog *pdialog = nullptr;
    QPointer<UiToolBarWidget> pwidget;
    // In template order, separators included with id 0, so an index here is also an index into the
    // template.
    std::vector<std::pair<uint32_t, QAction *>> vecbuttons;
    std::function<std::string(uint32_t)> fnTooltip;
    int32_t i32Cx = 0, i32Cy = 0;

    QAction *Action(uint32_t a_u32Command) const
    {
        for (const auto &[u32Id, paction] : vecbuttons)
        {
            // The second test keeps a search for command 0 from answering a separator.
            if (u32Id == a_u32Command && u32Id)
            {
                return paction;
            }
        }
        return nullptr;
    }
};

bool UiToolBarWidget::event(QEvent *a_pevent)
{
    // Tips are asked for when shown, in the language of the moment.
    if (a_pevent->type() == QEvent::ToolTip)
    {
        QHelpEvent *phelpevent = static_cast<QHelpEvent *>(a_pevent);
        QAction *paction = actionAt(phelpevent->pos());
        for (const auto &[u32Id, p] : m_pimpl->vecbuttons)
        {
            if (p == paction && u32Id && m_pimpl->fnTooltip)
            {
                QToolTip::showText(phelpevent->globalPos(), QString::fromStdString(m_pimpl->fnTooltip(u32Id)), this);
                return true;
            }
        }
        // Reached over a gap or a separator, or when no tip function is set. Returning true marks
        // the event as handled, so Qt shows no tip of its own.
        QToolTip::hideText();
        return true;
    }
    return QToolBar::event(a_pevent);
}

UiToolBar::UiToolBar() : m_pimpl(new Impl()) {}

UiToolBar::~UiToolBar()
{
    Destroy();
    delete m_pimpl;
}

// An existing bar goes first, whatever the outcome. Everything that answers false is checked
// before the new widget is made, so a failure leaves no half-built toolbar behind.
bool UiToolBar::Create(CDialog *a_pdialog, uint32_t a_u32TemplateId, const UiImage &a_uiimageStrip)
{
    Destroy();
    QWidget *pwidgetClient = UiClientWidget(a_pdialog);
    const UiToolBarTemplate *ptemplate = UiFindToolBarTemplate(a_u32TemplateId);
    if (!pwidgetClient || !ptemplate || a_uiimageStrip.IsNull())
    {
        return false;
    }
    size_t sizetImages = 0;
    for (size_t i = 0; i < ptemplate->sizetButtons; i++)
    {
        // Separators (id 0) have no picture in the strip: ids {10, 0, 11} need two pictures, at 16
        // pixels each a strip at least 32 wide.
        sizetImages += ptemplate->pu32Buttons[i] ? 1 : 0;
    }
    const QImage &imageStrip = UiImageData(a_uiimageStrip);
    if ((int64_t)imageStrip.width() < (int64_t)sizetImages * ptemplate->i32ButtonCx || imageStrip.height() < ptemplate->i32ButtonCy)
    {
        return false;
    }
    m_pimpl->pdialog = a_pdialog;
    UiToolBarWidget *pwidget = new UiToolBarWidget(pwidgetClient, m_pimpl);
    pwidget->setMovable(false);
    pwidget->setFloatable(false);
    pwidget->setIconSize(QSize(ptemplate->i32ButtonCx, ptemplate->i32ButtonCy));
    pwidget->setToolButtonStyle(Qt::ToolButtonIconOnly);
    int iImage = 0;
    for (size_t i = 0; i < ptemplate->sizetButtons; i++)
    {
        const uint32_t u32Id = ptemplate->pu32Buttons[i];
        if (!u32Id)
        {
            m_pimpl->vecbuttons.push_back({0, pwidget->addSeparator()});
            continue;
        }
        // Counts pictures and not buttons: with ids {10, 0, 11} and 16 pixel buttons, button 11 is
        // cut out at x = 16, not 32.
        const QImage image = imageStrip.copy(iImage * ptemplate->i32ButtonCx, 0, ptemplate->i32ButtonCx, ptemplate->i32ButtonCy);
        iImage++;
        QAction *paction = pwidget->addAction(QIcon(QPixmap::fromImage(image)), QString());
        QObject::connect(paction, &QAction::triggered, [a_pdialog, u32Id]() { UiSendCommand(a_pdialog, u32Id); });
        m_pimpl->vecbuttons.push_back({u32Id, paction});
    }
    // Asked for after the last button is added, since the hint depends on them. GetSize keeps
    // answering this natural size, even after Move gives the bar another rectangle.
    const QSize size = pwidget->sizeHint();
    m_pimpl->i32Cx = size.width();
    m_pimpl->i32Cy = size.height();
    m_pimpl->pwidget = pwidget;
    UiPlace(a_pdialog, pwidget, {0, 0, m_pimpl->i32Cx, m_pimpl->i32Cy}, UI_PLACED_TOOLBAR, this, (int)a_u32TemplateId);
    pwidget->show();
    return true;
}

void UiToolBar::Destroy()
{
    if (m_pimpl->pwidget)
    {
        // As with child windows, the dialog is told only while it still has a client area.
        if (UiClientWidget(m_pimpl->pdialog))
        {
            UiUnplace(m_pimpl->pdialog, m_pimpl->pwidget);
        }
        delete m_pimpl->pwidget.data();
    }
    m_pimpl->pwidget = nullptr;
    // The actions belong to the widget and are gone with it, so their pointers must not stay in
    // the list.
    m_pimpl->vecbuttons.clear();
    m_pimpl->pdialog = nullptr;
}

bool UiToolBar::IsCreated() const
{
    return !m_pimpl->pwidget.isNull();
}

void UiToolBar::SetTooltipFunction(std::function<std::string(uint32_t)> a_fnTooltip)
{
    // Belongs to the object and not to the widget: Destroy leaves it in place, so a bar created
    // anew still has its tips.
    m_pimpl->fnTooltip = std::move(a_fnTooltip);
}

std::string UiToolBar::GetTooltip(uint32_t a_u32Command) const
{
    // Asks the function directly, without checking that the bar has such a button; without a
    // function the text is empty.
    return m_pimpl->fnTooltip ? m_pimpl->fnTooltip(a_u32Command) : std::string();
}

int32_t UiToolBar::GetButtonCount() const
{
    return (int32_t)m_pimpl->vecbuttons.size();
}

uint32_t UiToolBar::GetButtonId(int32_t a_i32Index) const
{
    // 0 means a separator or an index out of range.
    return a_i32Index >= 0 && (size_t)a_i32Index < m_pimpl->vecbuttons.size() ? m_pimpl->vecbuttons[(size_t)a_i32Index].first : 0;
}

bool UiToolBar::EnableButton(uint32_t a_u32Command, bool a_blEnable)
{
    QAction *paction = m_pimpl->Action(a_u32Command);
    if (!paction)
    {
        return false;
    }
    paction->setEnabled(a_blEnable);
    if (m_pimpl->pdialog)
    {
        UiScheduleDump(m_pimpl->pdialog);
    }
    return true;
}

bool UiToolBar::IsButtonEnabled(uint32_t a_u32Command) const
{
    QAction *paction = m_pimpl->Action(a_u32Command);
    return paction && paction->isEnabled();
}

void UiToolBar::GetSize(int32_t *a_pi32Cx, int32_t *a_pi32Cy) const
{
    *a_pi32Cx = m_pimpl->i32Cx;
    *a_pi32Cy = m_pimpl->i32Cy;
}

RECT UiToolBar::GetWindowRect() const
{
    RECT rect = {0, 0, 0, 0};
    if (m_pimpl->pwidget)
    {
        UiPlacedRect(m_pimpl->pdialog, m_pimpl->pwidget, &rect);
    }
    return rect;
}

RECT UiToolBar::GetButtonShownRect(uint32_t a_u32Command) const
{
    QAction *paction = m_pimpl->Action(a_u32Command);
    if (!paction || !m_pimpl->pwidget)
    {
        return {0, 0, 0, 0};
    }
    // The action's geometry is relative to the bar; adding the bar's position gives client
    // coordinates as shown on screen. A button at (20, 2) in a bar at (10, 0) answers (30, 2).
    // Right and bottom are computed from the size because QRect's own right() and bottom() are one
    // less.
    const QRect rect = m_pimpl->pwidget->actionGeometry(paction).translated(m_pimpl->pwidget->geometry().topLeft());
    return {rect.x(), rect.y(), rect.x() + rect.width(), rect.y() + rect.height()};
}

void UiToolBar::Move(const RECT &a_rect)
{
    if (m_pimpl->pwidget)
    {
        UiPlace(m_pimpl->pdialog, m_pimpl->pwidget, a_rect, UI_PLACED_TOOLBAR, this);
    }
}

bool UiToolBar::Click(uint32_t a_u32Command)
{
    QAction *paction = m_pimpl->Action(a_u32Command);
    if (!paction || !paction->isEnabled())
    {
        return false;
    }
    // Fires the same signal as the mouse does, so the command reaches the dialog through
    // UiSendCommand.
    paction->trigger();
    return true;
}

// Pickers, web addresses, the wait cursor.
std::string UiPickFile(CDialog *a_pdialogOwner, const UiPickerRequest &a_request)
{
    std::function<std::string(const UiPickerRequest &)> fnHook;
    {
        // The hook is copied and the lock released before the call. A hook that sets hooks or
        // changes the wait cursor would otherwise block on s_mutexHooks.
        std::lock_guard<std::mutex> lock(s_mutexHooks);
        fnHook = s_fnPickerHook;
    }
    if (fnHook)
    {
        return fnHook(a_request);
    }
    QWidget *pwidgetOwner = a_pdialogOwner ? a_pdialogOwner->GetWidget() : nullptr;
    const QString strTitle = QString::fromStdString(a_request.strTitle);
    const QString strInitial = QString::fromStdString(a_request.strInitial);
    QString str;
    // A folder request wins over a save request when both are set, and it does not use the filter.
    if (a_request.blFolder)
    {
        str = QFileDialog::getExistingDirectory(pwidgetOwner, strTitle, strInitial);
    }
    else if (a_request.blSave)
    {
        str = QFileDialog::getSaveFileName(pwidgetOwner, strTitle, strInitial, QString::fromStdString(a_request.strFilter));
    }
    else
    {
        str = QFileDialog::getOpenFileName(pwidgetOwner, strTitle, strInitial, QString::fromStdString(a_request.strFilter));
    }
    // Empty when the user cancels the Qt dialog.
    return str.toStdString();
}

void UiPickerSetHook(std::function<std::string(const UiPickerRequest &)> a_fnHook)
{
    std::lock_guard<std::mutex> lock(s_mutexHooks);
    s_fnPickerHook = std::move(a_fnHook);
}

bool UiOpenUrl(const char *a_szUrl)
{
    const std::string str = a_szUrl ? a_szUrl : "";
    // Strict parsing makes a malformed address invalid instead of repairing it. A null address
    // becomes an empty one and is refused below.
    const QUrl url(QString::fromStdString(str), QUrl::StrictMode);
    // Only a whole https address with a host leaves the program.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
    {
        return false;
    }
    // Looked up after the checks, so a hook sees just the addresses that would have been opened.
    std::function<bool(const std::string &)> fnHook;
    {
        std::lock_guard<std::mutex> lock(s_mutexHooks);
        fnHook = s_fnUrlHook;
    }
    if (fnHook)
    {
        return fnHook(str);
    }
    return QDesktopServices::openUrl(url);
}

void UiOpenUrlSetHook(std::function<bool(const std::string &)> a_fnHook)
{
    std::lock_guard<std::mutex> lock(s_mutexHooks);
    s_fnUrlHook = std::move(a_fnHook);
}

void UiBeginWaitCursor()
{
    std::lock_guard<std::mutex> lock(s_mutexHooks);
    // Calls nest, and Qt stacks override cursors, so the first begin sets one and the matching
    // last end restores it. The count also runs without a GUI application, which keeps
    // UiIsWaitCursor meaningful there.
    if (s_iWaitCursor++ == 0 && qobject_cast<QApplication *>(QCoreApplication::instance()))
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
}

void UiEndWaitCursor()
{
    std::lock_guard<std::mutex> lock(s_mutexHooks);
    // An end without a begin is ignored and the count stays at 0; otherwise the next begin would
    // not show the cursor.
    if (s_iWaitCursor > 0 && --s_iWaitCursor == 0 && qobject_cast<QApplication *>(QCoreApplication::instance()))
    {
        QApplication::restoreOverrideCursor();
    }
}

bool UiIsWaitCursor()
{
    std::lock_guard<std::mutex> lock(s_mutexHooks);
    return s_iWaitCursor > 0;
}

void UiProcessEvents()
{
    if (QCoreApplication::instance())
    {
        // Handlers of pending events run inside this call, so the state a caller relies on may
        // have changed when it returns.
        QCoreApplication::processEvents();
    }
}

void UiGetScreenSize(int32_t *a_pi32Cx, int32_t *a_pi32Cy)
{
    // Without a GUI application or a screen the answer is 1024 by 768. Otherwise it is the area
    // left beside task bars and the like.
    QScreen *pscreen = qobject_cast<QApplication *>(QCoreApplication::instance()) ? QGuiApplication::primaryScreen() : nullptr;
    const QRect rect = pscreen ? pscreen->availableGeometry() : QRect(0, 0, 1024, 768);
    *a_pi32Cx = rect.width();
    *a_pi32Cy = rect.height();
}

std::string UiJsonString(const std::string &a_str)
{
    std::string str = "\"";
    // Unsigned on purpose: as signed chars, UTF-8 bytes from 0x80 up would be negative and fall
    // under the control character test. They pass through unchanged, so UTF-8 stays UTF-8.
    for (unsigned char uch : a_str)
    {
        switch (uch)
        {
        case '"': str += "\\\""; break;
        case '\\': str += "\\\\"; break;
        case '\n': str += "\\n"; break;
        case '\r': str += "\\r"; break;
        case '\t': str += "\\t"; break;
        default:
            if (uch < 0x20)
            {
                char sz[8];
                snprintf(sz, sizeof(sz), "\\u%04x", uch);
                str += sz;
            }
            else
            {
                str += (char)uch;
            }
            break;
        }
    }
    return str + "\"";
}
