/*
 * Builds a progress bar out of image pieces and shows a position within a range as a section of a
 * prepared bar image. CreateBar assembles two images, the frame and the completely filled bar, and
 * Redraw composes the sprite image from them: first the frame, then as much of the bar as the
 * position calls for. SetPos and SetRange clamp their value, redraw and invalidate, and LoadStyle
 * goes through both. CreateBar puts the range back to 100 and the position to 0, so values set
 * before it do not last.
 */
#include "legacy/ui/nprogress_bar_sprite.h"

#include "base/ndescription.h"
#include "kernels/ngl_image_draw_context.h"
#include "legacy/sprite/nimage_sprite.h"
#include "legacy/ui/nstatic_frame_sprite.h"
#include "legacy/ui/nstatic_text_sprite.h"

#include <algorithm>

NSL_IMPLEMENT_RUNTIME_CLASS(NProgressBarSprite, NSpriteInterface)

namespace {

// Length along the bar and thickness across it.
int32_t LengthOf(const NGL_IMAGE_INFO *p, bool bHorizontal)
{
    return bHorizontal ? p->width : p->height;
}

int32_t ThicknessOf(const NGL_IMAGE_INFO *p, bool bHorizontal)
{
    return bHorizontal ? p->height : p->width;
}

// Head at 0, the repeat n times, the tail after it, all at 0 across.
void DrawThreePieces(NGL_IMAGE_DRAW_CONTEXT *pContext, NGL_IMAGE_INFO *pTarget, bool bHorizontal,
                     const NGL_IMAGE_INFO *pHead, const NGL_IMAGE_INFO *pRepeat, const NGL_IMAGE_INFO *pTail, int32_t n)
{
    if (pContext->AttachTarget(pContext, pTarget, nullptr, nullptr) != 0)
        return;
    // The pen runs along the bar only, so pieces of unequal thickness line up at their top edge,
    // or at their left edge when vertical.
    int32_t at = 0;
    auto place = [&](const NGL_IMAGE_INFO *p) {
        NUIDrawPiece(pContext, p, bHorizontal ? at : 0, bHorizontal ? 0 : at, nullptr);
        at += LengthOf(p, bHorizontal);
    };
    place(pHead);
    for (int32_t i = 0; i < n; ++i)
        place(pRepeat);
    place(pTail);
}

} // namespace

NProgressBarSprite::NProgressBarSprite()
    : m_bHorizontal(1), m_xBar(0), m_yBar(0), m_nBarHead(0), m_nBarTail(0), m_nRange(100), m_nPos(0)
{}

NProgressBarSprite::~NProgressBarSprite() {}

// The pieces are checked before any member changes, so a bad piece leaves the existing bar as it
// was. The frame is made of whole repeats and can therefore differ from the requested length: a
// width of 200 with a head and tail of 10 and a repeat of 16 leaves 180, which holds 11 repeats,
// and the frame becomes 10 + 176 + 10 = 196 wide.
NSLResult NProgressBarSprite::CreateBar(const NGL_PROGRESS_BAR_STYLE &style)
{
    const NGL_IMAGE_INFO *const pieces[6] = {style.m_pFrameHead, style.m_pFrameTail, style.m_pFrameRepeat,
                                             style.m_pBarHead,   style.m_pBarTail,   style.m_pBarRepeat};
    // A repeat piece of no length would divide the free length by zero.
    for (const NGL_IMAGE_INFO *p : pieces)
        if (!NUIPieceHasArea(p))
            return NSL_RESULT_FAILED;
    const bool bHorizontal = style.m_bHorizontal != 0;
    m_bHorizontal = style.m_bHorizontal;
    m_xBar = style.m_xBar;
    m_yBar = style.m_yBar;
    m_nBarHead = LengthOf(style.m_pBarHead, bHorizontal);
    m_nBarTail = LengthOf(style.m_pBarTail, bHorizontal);

    const int64_t nLength = bHorizontal ? style.m_nWidth : style.m_nHeight;
    const int64_t nFree =
        nLength - LengthOf(style.m_pFrameHead, bHorizontal) - LengthOf(style.m_pFrameTail, bHorizontal);
    // The free length is negative when head and tail alone exceed the requested length; one repeat
    // is still used then.
    const int64_t n = std::max<int64_t>(1, nFree / LengthOf(style.m_pFrameRepeat, bHorizontal));
    const int64_t nFrameLength = LengthOf(style.m_pFrameHead, bHorizontal) +
                                 n * LengthOf(style.m_pFrameRepeat, bHorizontal) +
                                 LengthOf(style.m_pFrameTail, bHorizontal);
    const int64_t nFrameThickness = bHorizontal ? style.m_nHeight : style.m_nWidth;
    // The bar takes the frame's repeat count instead of fitting its own: 11 repeats of 16 with
    // ends of 4 make 184.
    const int64_t nBarLength = n * LengthOf(style.m_pBarRepeat, bHorizontal) + m_nBarHead + m_nBarTail;
    const int64_t nBarThickness =
        std::max({ThicknessOf(style.m_pBarHead, bHorizontal), ThicknessOf(style.m_pBarTail, bHorizontal),
                  ThicknessOf(style.m_pBarRepeat, bHorizontal)});
    const int64_t nFrameW = bHorizontal ? nFrameLength : nFrameThickness;
    const int64_t nFrameH = bHorizontal ? nFrameThickness : nFrameLength;
    const int64_t nBarW = bHorizontal ? nBarLength : nBarThickness;
    const int64_t nBarH = bHorizontal ? nBarThickness : nBarLength;
    // The old images go before the size check, so a refused size does not leave the previous bar
    // behind.
    NSpriteServer::DeleteImage();
    m_imgFrame.DeleteImage();
    m_imgBar.DeleteImage();
    if (!NStaticTextSprite::ImageSizeAllowed(nFrameW, nFrameH) || !NStaticTextSprite::ImageSizeAllowed(nBarW, nBarH))
        return NSL_RESULT_FAILED;
    const int32_t w = static_cast<int32_t>(nFrameW);
    const int32_t h = static_cast<int32_t>(nFrameH);
    if (CreateImage(NImageSprite::formatAlpha, w, h, 32, 0) == nullptr ||
        m_imgFrame.CreateImage(NImageSprite::formatAlpha, w, h, 32, 0) == nullptr ||
        m_imgBar.CreateImage(NImageSprite::formatAlpha, static_cast<int32_t>(nBarW), static_cast<int32_t>(nBarH), 32,
                             0) == nullptr)
    {
        NSpriteServer::DeleteImage();
        m_imgFrame.DeleteImage();
        m_imgBar.DeleteImage();
        return NSL_RESULT_FAILED;
    }
    NGL_IMAGE_DRAW_CONTEXT *pContext = nglCreateImageDrawContext();
    if (pContext == nullptr)
        return NSL_RESULT_FAILED;
    DrawThreePieces(pContext, m_imgFrame.GetImageInfo(), bHorizontal, style.m_pFrameHead, style.m_pFrameRepeat,
                    style.m_pFrameTail, static_cast<int32_t>(n));
    DrawThreePieces(pContext, m_imgBar.GetImageInfo(), bHorizontal, style.m_pBarHead, style.m_pBarRepeat,
                    style.m_pBarTail, static_cast<int32_t>(n));
    pContext->Release(pContext);
    m_nRange = 100;
    m_nPos = 0;
    Redraw();
    return 0;
}

// Needs all three images and does nothing when one is missing, which lets the setters run before
// CreateBar. Invalidating is left to the caller.
void NProgressBarSprite::Redraw()
{
    NGL_IMAGE_INFO *pTarget = GetImageInfo();
    const NGL_IMAGE_INFO *pFrame = m_imgFrame.GetImageInfo();
    const NGL_IMAGE_INFO *pBar = m_imgBar.GetImageInfo();
    if (pTarget == nullptr || pFrame == nullptr || pBar == nullptr)
        return;
    NGL_IMAGE_DRAW_CONTEXT *pContext = nglCreateImageDrawContext();
    if (pContext == nullptr)
        return;
    if (pContext->AttachTarget(pContext, pTarget, nullptr, nullptr) == 0)
    {
        NUIDrawPiece(pContext, pFrame, 0, 0, nullptr);
        if (m_nPos > 0 && m_nRange > 0)
        {
            if (m_nPos >= m_nRange)
            {
                NUIDrawPiece(pContext, pBar, m_xBar, m_yBar, nullptr);
            }
            else if (m_bHorizontal != 0)
            {
                // The head shows from the first step and the tail only when the bar is full. With
                // a width of 184, ends of 4 and position 50 of 100 the right edge is 4 + 50 * 176
                // / 100 = 92. The product is taken in 64 bits because position times width can
                // exceed 32.
                const int64_t nRight =
                    m_nBarHead + int64_t(m_nPos) * (int64_t(pBar->width) - m_nBarHead - m_nBarTail) / m_nRange;
                const NGL_RECT part{0, 0, static_cast<int32_t>(nRight), pBar->height - 1};
                NUIDrawPiece(pContext, pBar, m_xBar, m_yBar, &part);
            }
            else
            {
                const int64_t H = pBar->height;
                // T is the first visible row. With a height of 184 and the same ends, position 50
                // of 100 gives 184 - (88 + 4) = 92. Adding T to the target y as well keeps the
                // bottom edge in place, so the bar grows upwards.
                const int64_t T = H - (int64_t(m_nPos) * (H - m_nBarHead - m_nBarTail) / m_nRange + m_nBarHead);
                const NGL_RECT part{0, static_cast<int32_t>(T), pBar->width - 1, static_cast<int32_t>(H - 1)};
                NUIDrawPiece(pContext, pBar, m_xBar, m_yBar + static_cast<int32_t>(T), &part);
            }
        }
    }
    pContext->Release(pContext);
}

void NProgressBarSprite::SetRange(int32_t nRange)
{
    nRange = std::max(0, nRange);
    if (nRange == m_nRange)
        return;
    m_nRange = nRange;
    // Keeps the position within the range. A range of 0 forces it to 0, and Redraw then shows the
    // frame alone.
    if (m_nPos > m_nRange)
        m_nPos = m_nRange;
    Redraw();
    Invalidate(nullptr);
}

void NProgressBarSprite::SetPos(int32_t nPos)
{
    nPos = std::max(0, std::min(nPos, m_nRange));
    if (nPos == m_nPos)
        return;
    m_nPos = nPos;
    Redraw();
    Invalidate(nullptr);
}

NSLResult NProgressBarSprite::LoadStyle(NDescription *pDescription)
{
    if (pDescription != nullptr)
    {
        if (const NDescription *pBar = pDescription->SearchContent(0, L"bar", nullptr))
        {
            // The range must come first because SetPos clamps to the current one: with a range of
            // 100 still in force, a position of 150 meant for a range of 200 would be cut to 100.
            SetRange(pBar->GetIntegerAttribute(L"range", 0));
            SetPos(pBar->GetIntegerAttribute(L"pos", 0));
        }
    }
    return NSpriteInterface::LoadStyle(pDescription);
}
