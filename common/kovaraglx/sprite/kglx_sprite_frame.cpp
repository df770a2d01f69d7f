/*
 * Builds a window-frame picture from nine image pieces and attaches it as the sprite's own image.
 * Corners are drawn once, while edges and pane repeat in whole pane steps and are not stretched.
 * The pieces come from a skin style through ReadFrameImages and reach the sprite through
 * SetFrameImages; the size comes from SetFrameSize. Both setters end in Recompose, which swaps the
 * old picture for one made by ComposeFrame. The sprite keeps references to the piece images beside
 * the raw pointers in the set, and owns the composed picture.
 */
#include "common/kovaraglx/sprite/kglx_sprite_frame.h"

#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteFrame, KovaraGL::KGLSprite)

const wchar_t *const KGLSpriteFrame::s_partNames[partCount] = {
    L"upper_left", L"upper", L"upper_right", L"left", L"pane", L"right", L"under_left", L"under", L"under_right",
};

void KGLSpriteFrame::ImageSet::Clear()
{
    for (KGLImageRectRef &ref : images)
        ref.Clear();
}

// Clears before it reads the other set, so the source must be a different object.
void KGLSpriteFrame::ImageSet::CopyFrom(const ImageSet &other)
{
    Clear();
    SetFrom(other);
}

void KGLSpriteFrame::ImageSet::SetFrom(const ImageSet &parameters)
{
    // Each record's own assignment re-points a set rectangle pointer at the
    // destination's rectangle, so no table refers into another.
    for (int i = 0; i < partCount; ++i)
        images[i] = parameters.images[i];
}

// Margins come from the four edge pieces alone; corner sizes are not consulted. A null pointer
// skips that side.
void KGLSpriteFrame::ImageSet::GetMargins(int32_t *pLeft, int32_t *pTop, int32_t *pRight, int32_t *pBottom) const
{
    if (pLeft != nullptr)
        *pLeft = images[partLeft].rect.w;
    if (pTop != nullptr)
        *pTop = images[partUpper].rect.h;
    if (pRight != nullptr)
        *pRight = images[partRight].rect.w;
    if (pBottom != nullptr)
        *pBottom = images[partUnder].rect.h;
}

KGLSpriteFrame::KGLSpriteFrame() : m_pComposed(nullptr), m_bComposed(0), m_nFrameWidth(0), m_nFrameHeight(0) {}

// Composes a picture of its own from the copied pieces and size, so each sprite deletes a
// different image.
KGLSpriteFrame::KGLSpriteFrame(const KGLSpriteFrame &frame)
    : KGLSprite(frame), m_pComposed(nullptr), m_bComposed(0), m_nFrameWidth(frame.m_nFrameWidth),
      m_nFrameHeight(frame.m_nFrameHeight)
{
    m_parts.CopyFrom(frame.m_parts);
    TakePartReferences();
    Recompose();
}

KGLSpriteFrame::~KGLSpriteFrame()
{
    DetachSyncTimeout(100);
    for (KSystem::KSmartReference<KGLImageObject> &ref : m_refParts)
        ref.ReleaseReference();
    // The composed picture is detached before it is deleted, so the sprite does not keep pointing
    // at it.
    AttachImage(nullptr, nullptr);
    delete m_pComposed;
    m_pComposed = nullptr;
    m_bComposed = 0;
}

NSLObject *KGLSpriteFrame::CreateObject()
{
    return new KGLSpriteFrame;
}

KGLObject *KGLSpriteFrame::Duplicate()
{
    return new KGLSpriteFrame(*this);
}

void KGLSpriteFrame::ReadFrameImages(KGLSkinManager *pSkin, ImageSet &set, KSystem::KXMLDocument *pStyle)
{
    KSystem::KXMLDocument *pImage = pStyle != nullptr ? pStyle->GetChild(L"image") : nullptr;
    if (pImage == nullptr || pSkin == nullptr)
        return;
    for (int i = 0; i < partCount; ++i)
    {
        const KSystem::KString strReference = pImage->GetAttrString(s_partNames[i], L"");
        KGLImageRectRef ref;
        // A piece whose lookup returns non-zero keeps the entry the caller already had in the set.
        if (pSkin->GetImageReference(ref, strReference.GetBuffer()) == 0)
            set.images[i] = ref;
    }
}

void KGLSpriteFrame::SetFrameImages(const ImageSet &set)
{
    Lock(-1);
    m_parts.SetFrom(set);
    // Must come before Recompose, which reloads the image pointers from these references;
    // otherwise the previous images would replace the new ones.
    TakePartReferences();
    Recompose();
    Unlock();
}

void KGLSpriteFrame::SetFrameSize(int32_t nWidth, int32_t nHeight)
{
    Lock(-1);
    m_nFrameWidth = nWidth;
    m_nFrameHeight = nHeight;
    Recompose();
    Unlock();
}

void KGLSpriteFrame::TakePartReferences()
{
    for (int i = 0; i < partCount; ++i)
        m_refParts[i] = m_parts.images[i].pImage;
}

void KGLSpriteFrame::Recompose()
{
    // Detach first, because the old picture is deleted below. If composing gives null, the sprite
    // stays without an image.
    AttachImage(nullptr, nullptr);
    for (int i = 0; i < partCount; ++i)
        m_parts.images[i].pImage = m_refParts[i].Get();
    KGLImage *pImage = ComposeFrame(m_parts, m_nFrameWidth, m_nFrameHeight, &m_rectInterior);
    delete m_pComposed;
    m_pComposed = pImage;
    m_bComposed = pImage != nullptr ? 1 : 0;
    if (pImage != nullptr)
        AttachImage(pImage, nullptr);
}

KGLImage *KGLSpriteFrame::ComposeFrame(const ImageSet &set, int32_t nWidth, int32_t nHeight, KGLImageRect *pInterior)
{
    const KGLImageRectRef *pParts = set.images;
    // Sums in 64 bits: part sizes come from skin descriptions.
    const int64_t nLeft = pParts[partLeft].rect.w;
    const int64_t nRight = pParts[partRight].rect.w;
    const int64_t nTop = pParts[partUpper].rect.h;
    const int64_t nBottom = pParts[partUnder].rect.h;
    KGLImageRect interior;
    if (pInterior != nullptr)
        *pInterior = interior;
    // A size too small for the borders gives no picture and leaves the default interior stored
    // above.
    if (nWidth < nLeft + nRight || nHeight < nTop + nBottom)
        return nullptr;
    // A pane of no (or a negative) size repeats no times.
    const int64_t nPaneWidth = pParts[partPane].rect.w;
    const int64_t nPaneHeight = pParts[partPane].rect.h;
    // Only whole panes count, so the picture can be smaller than requested. Width 100 with 10-wide
    // sides and a 32-wide pane gives 80 / 32 = 2 columns, an interior 64 wide and a picture 84
    // wide.
    const int64_t nColumns = nPaneWidth > 0 ? (nWidth - nLeft - nRight) / nPaneWidth : 0;
    const int64_t nRows = nPaneHeight > 0 ? (nHeight - nTop - nBottom) / nPaneHeight : 0;
    const int64_t nImageWidth = nColumns * nPaneWidth + nLeft + nRight;
    const int64_t nImageHeight = nRows * nPaneHeight + nTop + nBottom;
    interior =
        KGLImageRect((int32_t)nLeft, (int32_t)nTop, (int32_t)(nColumns * nPaneWidth), (int32_t)(nRows * nPaneHeight));
    if (pInterior != nullptr)
        *pInterior = interior;
    if (nImageWidth <= 0 || nImageHeight <= 0)
        return nullptr;

    KGLImage *pImage = new KGLImage;
    if (pImage == nullptr)
        return nullptr;
    if (pImage->CreateImage((int32_t)nImageWidth, (int32_t)nImageHeight, formatARGB, 32, 0, 1, 0) != 0)
    {
        delete pImage;
        return nullptr;
    }
    KGLPaintContext context;
    context.AttachTargetImage(pImage, nullptr, nullptr);
    auto draw = [&](int nPart, int64_t x, int64_t y) {
        const KGLImageRectRef &part = pParts[nPart];
        if (part.pImage == nullptr)
            return;
        KGLPaintParam param;
        param.ptPaint = KGLPoint((int32_t)x, (int32_t)y);
        context.DrawImage(param, part.pImage, part.pRect);
    };
    // One row of the frame: its left piece, the repeated middle piece and
    // its right piece.
    auto drawRow = [&](int nFirst, int64_t y) {
        // Relies on the part order: each row's left, middle and right pieces have consecutive
        // indices. In the example above they land at x = 0, then 10 and 42, then 74.
        draw(nFirst, 0, y);
        for (int64_t i = 0; i < nColumns; ++i)
            draw(nFirst + 1, nLeft + i * nPaneWidth, y);
        draw(nFirst + 2, nLeft + nColumns * nPaneWidth, y);
    };
    drawRow(partUpperLeft, 0);
    for (int64_t j = 0; j < nRows; ++j)
        drawRow(partLeft, nTop + j * nPaneHeight);
    drawRow(partUnderLeft, nTop + nRows * nPaneHeight);
    // Flushed while the image is still the target; the caller then owns the returned image.
    context.Flush();
    context.DetachTargetImage();
    return pImage;
}

} // namespace KovaraGL
