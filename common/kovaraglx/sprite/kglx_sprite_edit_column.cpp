/*
 * Builds the gutter beside an edit sprite and keeps it in step with the edit through listener
 * calls. SetColumnStyle renders the digits, UpdateColumnLayout turns the line count into a gutter
 * width and places the edit, and DrawLineNumbers fills the gutter image that PaintChildren paints.
 * Text changes and scrolling only set the dirty flag, and the next DrawChildren does the drawing,
 * so several changes cost one redraw. Nothing is laid out until there is an edit and both sizes
 * are nonzero. Methods take the column lock and call each other while holding it, so the lock has
 * to nest.
 */
#include "common/kovaraglx/sprite/kglx_sprite_edit_column.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_reference_array.h"
#include "common/kovaragl/kgl_image_filter.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "common/kovaraglx/sprite/kglx_text_style.h"

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteEditColumn, KovaraGL::KGLSprite, KovaraGL::KGLSpriteEditListener)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteEditColumn::Listener, KSystem::KObject)

#define KGLX_COLUMN_LOCK()                                                                                             \
    SpriteLockHold holdColumnLock(this, "common/kovaraglx/sprite/kglx_sprite_edit_column", __LINE__)

namespace {

// Digits before a style is set.
constexpr int32_t kDefaultDigitAdvance = 8;
// The longest face a saved column may name.
constexpr uint32_t kMaxSavedFaceUnits = 4096;
// The widest number area or margin a saved column may give.
constexpr uint32_t kMaxSavedGutterPart = 4096;
// A colour with this value skips toning, and the digit is blended straight from its rendered
// image.
constexpr uint32_t kAsRendered = 0xFFFFFFFF;

// Zero counts as one digit. The limit is 64 bits wide because for a 10-digit count it must reach
// 10000000000, which 32 bits cannot hold. For 120 the limits 10 and 100 are passed and 1000 is
// not, giving 3.
uint32_t DigitCount(uint32_t n)
{
    uint32_t nDigits = 1;
    for (uint64_t limit = 10; n >= limit; limit *= 10)
        ++nDigits;
    return nDigits;
}

// An image whose info cannot be read counts as a different size, which makes the layout create the
// gutter the first time.
bool SameSize(KGLImageObject &image, int32_t w, int32_t h)
{
    KGLImageInfo info;
    return image.GetImageInfo(&info) == 0 && info.width == w && info.height == h;
}

} // namespace

//
// Listener
//

KGLSpriteEditColumn::Listener::~Listener() {}

// A null pColor comes back as null, which DrawLineNumbers takes as kAsRendered.
uint32_t *KGLSpriteEditColumn::Listener::GetLineNumberColor(uint32_t *pColor, KGLSpriteEditColumn *, KGLSpriteEdit *,
                                                            uint32_t, KGLImage *, int32_t)
{
    if (pColor != nullptr)
        *pColor = kAsRendered;
    return pColor;
}

//
// Construction
//

NSLObject *KGLSpriteEditColumn::CreateObject()
{
    // The cast picks one base: both lead to NSLObject, so a direct conversion would be ambiguous.
    return static_cast<KGLSprite *>(new KGLSpriteEditColumn);
}

// No digit is rendered here. Until SetColumnStyle is called, the layout reserves 8 pixels per
// digit but DrawNumber has no images to blend.
KGLSpriteEditColumn::KGLSpriteEditColumn()
    : m_bOwnsEdit(0), m_style(), m_nWidth(0), m_nHeight(0), m_nDigitAdvance(kDefaultDigitAdvance), m_digits(),
      m_bDirty(0), m_nCountedLines(0), m_nNumberWidth(0)
{
    ModifyFlags(flagFocusable, 0);
    m_style.font.styles = 0;
    m_style.font.size = 16;
    m_strFace = L"Default";
    // The style's face points into m_strFace, so it must be set again whenever that string
    // changes.
    m_style.font.face = m_strFace.GetTerminatedText();
    for (Digit &digit : m_digits)
    {
        digit.advance = digit.xOffset = digit.yOffset = digit.height = 0;
        digit.bRendered = false;
    }
}

// The size and the column listener are not copied, so the copy is laid out only once it is given a
// size of its own.
KGLSpriteEditColumn::KGLSpriteEditColumn(const KGLSpriteEditColumn &column)
    : KGLSprite(column), KGLSpriteEditListener(), m_bOwnsEdit(0), m_style(), m_nWidth(0), m_nHeight(0),
      m_nDigitAdvance(kDefaultDigitAdvance), m_digits(), m_bDirty(0), m_nCountedLines(0), m_nNumberWidth(0)
{
    ModifyFlags(flagFocusable, 0);
    for (Digit &digit : m_digits)
    {
        digit.advance = digit.xOffset = digit.yOffset = digit.height = 0;
        digit.bRendered = false;
    }
    ColumnStyle style = column.m_style;
    // The copied style still points at the source's face string. A local copy stands in until
    // SetColumnStyle stores the text in this column's own string.
    KSystem::KString strFace(column.m_strFace);
    style.font.face = strFace.GetTerminatedText();
    SetColumnStyle(style);
    KGLSpriteEdit *pSourceEdit = column.GetEdit();
    if (pSourceEdit != nullptr)
    {
        // The base copy already made a duplicate of every child, the edit's
        // among them at the same place: that one becomes the edit, so that
        // the copy holds one edit, not two.
        const int index = column.IndexOfChild(pSourceEdit);
        KGLSprite *pChild = index >= 0 && (uint32_t)index < GetChildCount() ? GetChildAt((uint32_t)index) : nullptr;
        KGLSpriteEdit *pCopied =
            pChild != nullptr ? (KGLSpriteEdit *)pChild->DynamicCast(&KGLSpriteEdit::m_RuntimeClass) : nullptr;
        if (pCopied != nullptr)
        {
            TakeEdit(pCopied, true);
            return;
        }
        // Reached when the base copy left no edit at that index; the edit is then duplicated on
        // its own.
        KGLObject *pCopy = pSourceEdit->Duplicate();
        KGLSpriteEdit *pEdit =
            pCopy != nullptr ? (KGLSpriteEdit *)pCopy->DynamicCast(&KGLSpriteEdit::m_RuntimeClass) : nullptr;
        // A duplicate that is not an edit has no owner here and is deleted at once.
        if (pEdit != nullptr)
            TakeEdit(pEdit, true);
        else
            delete pCopy;
    }
}

KGLSpriteEditColumn::~KGLSpriteEditColumn()
{
    // Runs first, while the children and references still exist, because it has to hand the edit
    // its former listener and take it out of the tree.
    DetachEdit();
    m_refChained = nullptr;
    m_refColumnListener = nullptr;
}

KGLObject *KGLSpriteEditColumn::Duplicate()
{
    // Held through the whole copy, so that the style and the edit do not change while the copy
    // constructor reads them.
    KGLX_COLUMN_LOCK();
    return new KGLSpriteEditColumn(*this);
}

//
// The edit
//

void KGLSpriteEditColumn::TakeEdit(KGLSpriteEdit *pEdit, bool bOwned)
{
    KGLX_COLUMN_LOCK();
    // An edit that came with the base copy is already a child and must not be attached twice.
    if (pEdit->GetParent() != this)
        AttachChild(pEdit);
    m_refEdit = pEdit;
    m_bOwnsEdit = bOwned ? 1 : 0;
    KGLSpriteEditListener *pPrevious = pEdit->GetEditListener();
    // The column never chains to itself, or each notification would call itself without end. With
    // no other listener on the edit, the chained one stays as it was.
    if (pPrevious != nullptr && pPrevious != static_cast<KGLSpriteEditListener *>(this))
        m_refChained = pPrevious;
    pEdit->SetEditListener(this);
}

int KGLSpriteEditColumn::AttachEdit(KGLSpriteEdit *pEdit)
{
    // Also clears the chained listener, so SetChainedListener has to be called after AttachEdit to
    // have an effect.
    DetachEdit();
    if (pEdit == nullptr)
        return 1;
    KGLX_COLUMN_LOCK();
    TakeEdit(pEdit, true);
    // The new edit is placed and numbered at once when the column has a
    // size.
    m_bDirty = 1;
    // This draws only if the gutter image is created anew. With an unchanged gutter size, the
    // dirty flag set above makes the next DrawChildren do it.
    UpdateColumnLayout();
    return 0;
}

int KGLSpriteEditColumn::DetachEdit()
{
    KGLX_COLUMN_LOCK();
    KGLSpriteEdit *pEdit = m_refEdit.Get();
    if (pEdit != nullptr)
    {
        // Cleared before the edit is touched, so that a call coming back during the removal finds
        // no attached edit.
        m_refEdit = nullptr;
        // The edit gets whichever listener is chained now, which after SetChainedListener may
        // differ from the one it came with.
        pEdit->SetEditListener(m_refChained.Get());
        const int index = IndexOfChild(pEdit);
        // A loaded edit belongs to the children; removing it ends it.
        if (index >= 0 && KSystem::KReferenceArrayBase::IsOwningEntry(m_children.GetReferenceAt((uint32_t)index)))
            RemoveChild(pEdit);
        else
        {
            // DetachChild only takes the edit out of the tree; whether it is also deleted depends
            // on the ownership flag.
            DetachChild(pEdit);
            if (m_bOwnsEdit != 0)
                delete pEdit;
        }
        m_bOwnsEdit = 0;
    }
    m_refChained = nullptr;
    return 0;
}

void KGLSpriteEditColumn::SetChainedListener(KGLSpriteEditListener *pListener)
{
    KGLX_COLUMN_LOCK();
    // The column itself is turned into null, since chaining to it would make the notifications
    // recurse.
    m_refChained = pListener != static_cast<KGLSpriteEditListener *>(this) ? pListener : nullptr;
}

void KGLSpriteEditColumn::SetColumnListener(Listener *pListener)
{
    KGLX_COLUMN_LOCK();
    m_refColumnListener = pListener;
}

//
// Style and layout
//

void KGLSpriteEditColumn::SetColumnSize(int32_t nWidth, int32_t nHeight)
{
    // A zero width or height is stored, but the layout then returns early and leaves the edit and
    // the gutter as they were.
    KGLX_COLUMN_LOCK();
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    UpdateColumnLayout();
}

// Renders the ten digits anew and measures them, then lays the column out. The font is needed only
// during this call, as the images and metrics are kept in m_digits.
void KGLSpriteEditColumn::SetColumnStyle(const ColumnStyle &style)
{
    KGLX_COLUMN_LOCK();
    // The face may be this column's own string.
    const KSystem::KString strFace(style.font.face != nullptr ? style.font.face : L"");
    m_style = style;
    m_strFace = strFace;
    m_style.font.face = m_strFace.GetTerminatedText();
    KGLFont font;
    font.CreateFont(m_style.font);
    // Ends as the widest advance of the ten digits. If none can be rendered it stays 0, and the
    // number area falls back to widthMinNumber.
    m_nDigitAdvance = 0;
    int32_t wMax = 0;
    int32_t hMax = 0;
    for (uint32_t i = 0; i < 10; ++i)
    {
        Digit &digit = m_digits[i];
        KGLGlyphMetrics metrics = {};
        // Rendered in white, because DrawNumber reaches a chosen colour by darkening a copy of the
        // image.
        digit.bRendered = font.CreateGlyphImage(&digit.image, &metrics, (wchar_t)(L'0' + i), 0xFFFFFFFF) == 0;
        if (!digit.bRendered)
        {
            digit.image.ReleaseBuffer();
            // With an advance of 0, a digit that failed takes no room when a number is measured or
            // drawn.
            digit.advance = digit.xOffset = digit.yOffset = digit.height = 0;
            continue;
        }
        digit.advance = metrics.advance;
        digit.xOffset = metrics.imageLeft;
        digit.yOffset = metrics.imageTop;
        digit.height = metrics.height;
        if (digit.advance > m_nDigitAdvance)
            m_nDigitAdvance = digit.advance;
        wMax = metrics.imageWidth > wMax ? metrics.imageWidth : wMax;
        hMax = metrics.imageHeight > hMax ? metrics.imageHeight : hMax;
    }
    // One scratch image serves all ten digits, so it takes the largest width and the largest
    // height among them.
    m_scratch.ReleaseBuffer();
    if (wMax > 0 && hMax > 0)
        m_scratch.CreateImage(wMax, hMax, formatARGB, 32, bufferOnMemory, 1, 0);
    m_bDirty = 1;
    UpdateColumnLayout();
}

void KGLSpriteEditColumn::InvalidateNumbers()
{
    KGLX_COLUMN_LOCK();
    // Only marks the numbers and asks for a repaint; the drawing waits for DrawChildren.
    m_bDirty = 1;
    InvalidateRect(nullptr);
}

// With 120 lines and a widest advance of 8, the digits need 3 * 8 = 24 pixels; a widthMinNumber of
// 30 raises that to 30. Margins of 4 and 6 make the gutter 40 wide, and in a column 400 wide the
// edit starts at x 40 with a buffer 360 wide.
void KGLSpriteEditColumn::UpdateColumnLayout()
{
    KGLX_COLUMN_LOCK();
    KGLSpriteEdit *pEdit = m_refEdit.Get();
    if (pEdit == nullptr || m_nWidth == 0 || m_nHeight == 0)
        return;
    const uint32_t n = pEdit->GetLineCount();
    // Multiplied in 64 bits so that a large advance cannot wrap the width.
    const uint64_t nDigitsWidth = (uint64_t)DigitCount(n) * (uint32_t)(m_nDigitAdvance > 0 ? m_nDigitAdvance : 0);
    m_nNumberWidth = nDigitsWidth > m_style.widthMinNumber ? (uint32_t)nDigitsWidth : m_style.widthMinNumber;
    // OnTextChanged compares the line count with this value to tell whether the layout has to run
    // again.
    m_nCountedLines = n;
    // Margins may be negative, so the sum is taken in 64 bits and then held between 0 and 0x7FFF.
    const int64_t g64 = (int64_t)m_nNumberWidth + m_style.marginLeft + m_style.marginRight;
    const int32_t g = g64 < 0 ? 0 : g64 > 0x7FFF ? 0x7FFF : (int32_t)g64;
    pEdit->SetPosition(g, 0);
    int32_t wEdit = 0;
    int32_t hEdit = 0;
    pEdit->GetImageSize(&wEdit, &hEdit);
    // The buffer is made again only when its size is wrong. A gutter as wide as the column leaves
    // no room, and the edit then keeps its buffer.
    if (g < m_nWidth && m_nHeight > 0 && (wEdit != m_nWidth - g || hEdit != m_nHeight))
    {
        pEdit->CreateBuffer(m_nWidth - g, m_nHeight, 0, 32, 0, false, false, 1);
        KGLSpriteEdit::EditStyle style = pEdit->GetEditStyle();
        // The face is held in a local string, so that SetEditStyle does not read it from storage
        // it may be replacing.
        KSystem::KString strFace(style.text.font.face != nullptr ? style.text.font.face : L"");
        style.text.font.face = strFace.GetTerminatedText();
        // The right and bottom edges are inclusive: a buffer 360 wide is writable from 0 to 359.
        style.text.context.rectWritable = KGLRect(0, 0, m_nWidth - g - 1, m_nHeight - 1);
        pEdit->SetEditStyle(style);
    }
    // A gutter of the right size is kept, and its numbers are redrawn later if the dirty flag is
    // set.
    if (g > 0 && m_nHeight > 0 && !SameSize(m_gutter, g, m_nHeight))
    {
        m_gutter.ReleaseBuffer();
        if (m_gutter.CreateImage(g, m_nHeight, formatARGB, 32, bufferOnMemory, 1, 0) == 0)
            DrawLineNumbers();
    }
    InvalidateRect(nullptr);
}

//
// Numbers
//

void KGLSpriteEditColumn::DrawLineNumbers()
{
    KGLX_COLUMN_LOCK();
    KGLSpriteEdit *pEdit = m_refEdit.Get();
    {
        // The inner scope releases this lock before the loop below, where DrawNumber locks the
        // gutter for itself and the colour listener receives the image.
        ScopedImageLock lock(&m_gutter, lockReadWrite);
        if (!lock.IsLocked())
        {
            // The flag is cleared even on failure, so a gutter that cannot be locked is not tried
            // on every draw but only after the next invalidation.
            m_bDirty = 0;
            return;
        }
        const uint32_t nClear = 0;
        kglFillImageBuffer(lock.Buffer(), &nClear, nullptr);
    }
    if (pEdit != nullptr)
    {
        const int32_t lh = pEdit->GetLineHeight();
        uint32_t nLine = (uint32_t)(pEdit->GetTopLine() > 0 ? pEdit->GetTopLine() : 0);
        const int32_t yScroll = pEdit->GetScrollY();
        // When the rows scrolled off cover the whole top line, numbering starts with the next one:
        // a yScroll of -48 with rows of 16 hides 3 rows, and a top line of 3 rows is gone.
        // Negating in 64 bits keeps the lowest int32_t from overflowing.
        if (lh != 0 && yScroll < 0 && (uint32_t)(-(int64_t)yScroll / lh) >= pEdit->GetLineRowCount(nLine))
            ++nLine;
        const uint32_t nLines = pEdit->GetLineCount();
        const uint32_t nLength = pEdit->GetTextLength();
        const uint32_t nFirst = nLine;
        for (; nLine < nLines; ++nLine)
        {
            const uint32_t b = pEdit->GetLineStart(nLine);
            // A line that starts at the end of the text has no character to locate, so an empty
            // text gets no number.
            if (b >= nLength)
                break;
            KGLSpriteEdit::CharRect rc;
            // After the first line, a missing rectangle means the view has ended and the loop can
            // stop.
            if (!pEdit->GetCharRect(&rc, b))
            {
                // A view that begins inside the first line's later rows
                // shows no start of it; the numbers begin with the next.
                if (nLine == nFirst)
                    continue;
                break;
            }
            uint32_t nColor = kAsRendered;
            if (Listener *pListener = m_refColumnListener.Get())
            {
                // The listener gets the index of the line's first character, not the line number.
                // A null result draws the digits as rendered.
                const uint32_t *pColor = pListener->GetLineNumberColor(&nColor, this, pEdit, b, &m_gutter, rc.y);
                nColor = pColor != nullptr ? *pColor : kAsRendered;
            }
            DrawNumber(&m_gutter, m_style.marginLeft, rc.y, nLine + 1, m_nNumberWidth, nColor);
        }
    }
    m_bDirty = 0;
}

// Splits the number into digits, lowest first, and blends them from the highest down. For 120 with
// advances of 8, a left of 4 and an area 30 wide, the total is 24, so the digits start at 4 + 30 -
// 24 = 10 and follow at 18 and 26.
void KGLSpriteEditColumn::DrawNumber(KGLImage *pImage, int32_t left, int32_t y, uint32_t nNumber, uint32_t nNumberWidth,
                                     uint32_t nColor)
{
    uint32_t digits[15];
    uint32_t nDigits = 0;
    int64_t nTotal = 0;
    int32_t nTallest = 0;
    // The test comes last so that 0 still yields one digit. A 32-bit number has at most 10, well
    // within the array.
    do
    {
        const uint32_t d = nNumber % 10;
        digits[nDigits++] = d;
        nTotal += m_digits[d].advance;
        nTallest = m_digits[d].height > nTallest ? m_digits[d].height : nTallest;
        nNumber /= 10;
    } while (nNumber != 0 && nDigits < 15);
    KGLSpriteEdit *pEdit = m_refEdit.Get();
    const int32_t lh = pEdit != nullptr ? pEdit->GetLineHeight() : nTallest;
    // Centres the digits in the row: a line height of 20 and a tallest digit of 14 put them 3
    // pixels down.
    const int32_t yOffset = (lh - nTallest) >> 1;
    int64_t x = (int64_t)left + nNumberWidth - nTotal;
    ScopedImageLock target(pImage, lockReadWrite);
    if (!target.IsLocked())
        return;
    uint8_t tables[4][256];
    if (nColor != kAsRendered)
    {
        // Each channel of 0xAARRGGBB becomes a brightness of its value minus 256, so 0x80 gives
        // -128. The tables stand in the order red, green, blue, alpha.
        kglMakeBrightnessToneTable(tables[0], (int)((nColor >> 16) & 0xFF) - 256);
        kglMakeBrightnessToneTable(tables[1], (int)((nColor >> 8) & 0xFF) - 256);
        kglMakeBrightnessToneTable(tables[2], (int)(nColor & 0xFF) - 256);
        kglMakeBrightnessToneTable(tables[3], (int)(nColor >> 24) - 256);
    }
    // The digits were stored lowest first, so the loop runs backwards to draw from left to right.
    for (uint32_t k = nDigits; k-- > 0;)
    {
        Digit &digit = m_digits[digits[k]];
        const int32_t xAt = (int32_t)(x + digit.xOffset);
        const int32_t yAt = y + yOffset + digit.yOffset;
        if (digit.bRendered)
        {
            ScopedImageLock source(&digit.image, lockRead);
            if (source.IsLocked())
            {
                if (nColor == kAsRendered)
                    kglBlendImageBuffer(target.Buffer(), source.Buffer(), xAt, yAt, nullptr);
                else
                {
                    // The toning happens on the scratch copy, because the digit image has to stay
                    // white for later numbers in other colours.
                    ScopedImageLock scratch(&m_scratch, lockReadWrite);
                    if (scratch.IsLocked())
                    {
                        // Limits toning and blending to this digit's size, as the scratch image
                        // may be larger and still hold parts of another digit.
                        const KGLImageRect rect(0, 0, source.Info().width, source.Info().height);
                        kglCopyImageBuffer(scratch.Buffer(), source.Buffer(), 0, 0, nullptr);
                        kglApplyToneImageFilter(scratch.Buffer(), &rect, tables[0], tables[1], tables[2], tables[3]);
                        kglBlendImageBuffer(target.Buffer(), scratch.Buffer(), xAt, yAt, &rect);
                    }
                }
            }
        }
        x += digit.advance;
    }
}

//
// Listener operations
//

void KGLSpriteEditColumn::OnTextChanged(KGLSpriteEdit *pEdit)
{
    KGLX_COLUMN_LOCK();
    if (KGLSpriteEditListener *pChained = m_refChained.Get())
        pChained->OnTextChanged(pEdit);
    InvalidateNumbers();
    KGLSpriteEdit *pOwn = m_refEdit.Get();
    // The gutter width depends on the line count and not on the text itself. Going from 99 to 100
    // lines adds a digit and moves the edit; typing within a line changes neither.
    if (pOwn != nullptr && pOwn->GetLineCount() != m_nCountedLines)
        UpdateColumnLayout();
}

void KGLSpriteEditColumn::OnSelectionChanged(KGLSpriteEdit *pEdit)
{
    // The numbers do not depend on the selection, so the call is only passed on.
    KGLX_COLUMN_LOCK();
    if (KGLSpriteEditListener *pChained = m_refChained.Get())
        pChained->OnSelectionChanged(pEdit);
}

void KGLSpriteEditColumn::OnScrolled(KGLSpriteEdit *pEdit)
{
    KGLX_COLUMN_LOCK();
    if (KGLSpriteEditListener *pChained = m_refChained.Get())
        pChained->OnScrolled(pEdit);
    // Scrolling changes which lines are shown but not how many there are, so no new layout is
    // needed.
    InvalidateNumbers();
}

// The column leaves the text alone; the string goes by reference, so the chained listener may
// change or empty it.
void KGLSpriteEditColumn::OnFilterInput(KGLSpriteEdit *pEdit, KSystem::KString &strText)
{
    KGLX_COLUMN_LOCK();
    if (KGLSpriteEditListener *pChained = m_refChained.Get())
        pChained->OnFilterInput(pEdit, strText);
}

//
// Drawing
//

void KGLSpriteEditColumn::DrawChildren(int nView)
{
    // The children draw first, so that the numbers are placed by the edit's state after its own
    // drawing.
    KGLSprite::DrawChildren(nView);
    KGLX_COLUMN_LOCK();
    if (m_bDirty != 0)
        DrawLineNumbers();
}

void KGLSpriteEditColumn::PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView)
{
    KGLSprite::PaintChildren(pContext, pView, nView);
    if (pContext == nullptr)
        return;
    KGLX_COLUMN_LOCK();
    KGLImageInfo info;
    // Before the first layout there is no gutter image, and then only the children are painted.
    if (m_gutter.GetImageInfo(&info) != 0 || info.width <= 0 || info.height <= 0)
        return;
    KGLPaintParam param;
    param.ptPaint = KGLPoint(0, 0);
    pContext->DrawImage(param, &m_gutter, nullptr);
}

//
// Saved form
//

int KGLSpriteEditColumn::SaveObject(KSystem::KFileInterface *pStream)
{
    // The order is fixed, since LoadObject reads it back the same way: the sprite body, 24 style
    // bytes, the face as a count and its units, then width, height, the edit's child index and the
    // ownership flag.
    if (pStream == nullptr)
        return 1;
    const int nSprite = KGLSprite::SaveObject(pStream);
    if (nSprite != 0)
        return nSprite;
    KGLX_COLUMN_LOCK();
    uint8_t style[24];
    SavedBody::PutWord(style, m_style.font.styles);
    SavedBody::PutWord(style + 4, (uint32_t)m_style.font.size);
    // A pointer means nothing in a stream.
    SavedBody::PutWord(style + 8, 0);
    SavedBody::PutWord(style + 12, m_style.widthMinNumber);
    SavedBody::PutWord(style + 16, (uint32_t)m_style.marginLeft);
    SavedBody::PutWord(style + 20, (uint32_t)m_style.marginRight);
    if (pStream->Write(style, sizeof(style)) != sizeof(style))
        return 1;
    const uint32_t nFace = m_strFace.GetLength();
    if (SavedBody::WriteWord(pStream, nFace) != 0)
        return 1;
    const wchar_t *p = m_strFace.GetBuffer();
    for (uint32_t i = 0; i < nFace; ++i)
    {
        // Each unit is written as two bytes, low byte first, whatever the size of wchar_t: 0x3042
        // becomes 42 30.
        const uint8_t unit[2] = {(uint8_t)p[i], (uint8_t)((uint16_t)p[i] >> 8)};
        if (pStream->Write(unit, 2) != 2)
            return 1;
    }
    KGLSpriteEdit *pEdit = m_refEdit.Get();
    // Without an edit the index is -1, which LoadObject turns down as out of range.
    const int nIndex = pEdit != nullptr ? IndexOfChild(pEdit) : -1;
    if (SavedBody::WriteWord(pStream, (uint32_t)m_nWidth) != 0 ||
        SavedBody::WriteWord(pStream, (uint32_t)m_nHeight) != 0 ||
        SavedBody::WriteWord(pStream, (uint32_t)(int32_t)nIndex) != 0 ||
        SavedBody::WriteWord(pStream, m_bOwnsEdit != 0 ? 1 : 0) != 0)
        return 1;
    return 0;
}

int KGLSpriteEditColumn::LoadObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    // The sprite body first (it brings the children, the edit among them).
    DetachEdit();
    // From here on a failure returns with no edit attached, as m_refEdit is set only after the
    // whole body has been read.
    if (KGLSprite::LoadObject(pStream) != 0)
        return 1;
    uint8_t bytes[24];
    if (pStream->Read(bytes, sizeof(bytes)) != sizeof(bytes))
        return 1;
    ColumnStyle style;
    style.font.styles = SavedBody::GetWord(bytes);
    style.font.size = (int32_t)SavedBody::GetWord(bytes + 4);
    // The face word of the saved style, bytes 8 to 11, is skipped; the pointer is set once the
    // text has been read.
    style.font.face = nullptr;
    style.widthMinNumber = SavedBody::GetWord(bytes + 12);
    style.marginLeft = (int32_t)SavedBody::GetWord(bytes + 16);
    style.marginRight = (int32_t)SavedBody::GetWord(bytes + 20);
    // The face count must fit in what is left of a stream that knows its
    // length, and a face is short in any case.
    uint32_t nFace = 0;
    if (SavedBody::ReadWord(pStream, nFace) != 0 || nFace > kMaxSavedFaceUnits)
        return 1;
    if (pStream->IsSeekable())
    {
        const uint64_t nLength = pStream->GetLength();
        const uint64_t nPosition = pStream->GetPosition();
        // The position is compared first so that the subtraction cannot wrap. A count of 10 needs
        // 20 bytes to be left.
        if (nPosition > nLength || (uint64_t)nFace * 2 > nLength - nPosition)
            return 1;
    }
    KSystem::KString strFace;
    for (uint32_t i = 0; i < nFace; ++i)
    {
        uint8_t unit[2];
        if (pStream->Read(unit, 2) != 2)
            return 1;
        strFace.AppendChar((wchar_t)(unit[0] | (unit[1] << 8)));
    }
    uint32_t words[4];
    for (uint32_t &word : words)
        if (SavedBody::ReadWord(pStream, word) != 0)
            return 1;
    KGLX_COLUMN_LOCK();
    // The owns-edit word is read and not applied: the loaded edit belongs
    // to the children.
    const int32_t nIndex = (int32_t)words[2];
    // An index of -1, or one past the children, loads a column without an edit.
    if (nIndex >= 0 && (uint32_t)nIndex < GetChildCount())
    {
        KGLSprite *pChild = GetChildAt((uint32_t)nIndex);
        // The index may name a child of another kind, so the cast decides whether it is taken.
        KGLSpriteEdit *pEdit =
            pChild != nullptr ? (KGLSpriteEdit *)pChild->DynamicCast(&KGLSpriteEdit::m_RuntimeClass) : nullptr;
        if (pEdit != nullptr)
        {
            m_refEdit = pEdit;
            m_bOwnsEdit = 0;
            pEdit->SetEditListener(this);
        }
    }
    // A damaged body must not ask for fonts or gutters beyond reason.
    auto clamp = [](int32_t v, int32_t nMin, int32_t nMax) { return v < nMin ? nMin : v > nMax ? nMax : v; };
    style.font.size = clamp(style.font.size, kglMinTextFontSize, kglMaxTextFontSize);
    style.widthMinNumber = style.widthMinNumber > kMaxSavedGutterPart ? kMaxSavedGutterPart : style.widthMinNumber;
    style.marginLeft = clamp(style.marginLeft, -(int32_t)kMaxSavedGutterPart, (int32_t)kMaxSavedGutterPart);
    style.marginRight = clamp(style.marginRight, -(int32_t)kMaxSavedGutterPart, (int32_t)kMaxSavedGutterPart);
    style.font.face = strFace.GetTerminatedText();
    SetColumnStyle(style);
    // The owner sizes the column again.
    m_nWidth = 0;
    // The saved width and height are read but not applied. With zeros here the layout returns
    // early until SetColumnSize is called.
    m_nHeight = 0;
    UpdateColumnLayout();
    return 0;
}

} // namespace KovaraGL
