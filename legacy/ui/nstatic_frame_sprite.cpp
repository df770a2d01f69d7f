/*
 * Builds a resizable frame image out of up to nine pieces and tells which piece lies under a
 * point. CreateFrame takes over the pieces and hands on to ResizeFrame, which derives margins and
 * tile counts, draws the pieces into m_imgFrame and attaches that image to the sprite. HitPart
 * reads the same margins and counts, so its answers match the layout last computed. A new size
 * needs only ResizeFrame, once CreateFrame has stored a centre piece.
 */
#include "legacy/ui/nstatic_frame_sprite.h"

#include "kernels/ngl_image_draw_context.h"
#include "kernels/ngl_image_draw_prepare.h"
#include "legacy/sprite/nimage_sprite.h"
#include "legacy/ui/nstatic_text_sprite.h"

#include <algorithm>

NSL_IMPLEMENT_RUNTIME_CLASS(NStaticFrameSprite, NSpriteInterface)

int32_t NUIDrawPiece(NGL_IMAGE_DRAW_CONTEXT *pContext, const NGL_IMAGE_INFO *pSource, int32_t x, int32_t y,
                     const NGL_RECT *pRect)
{
    if (pContext == nullptr || pSource == nullptr)
        return 1;
    // Value-initialised, so the flags, colours and transparency stay 0 and the source is drawn
    // unchanged.
    NGL_DRAW_PARAM param{};
    param.x = x;
    param.y = y;
    param.source = pSource;
    param.sourceRect = pRect;
    if (pContext->PrepareDrawImage(pContext, &param) != 0)
        return 1;
    pContext->DrawImage(pContext);
    return 0;
}

// With all pieces null, ResizeFrame fails at its centre check until CreateFrame has run.
NStaticFrameSprite::NStaticFrameSprite()
    : m_pPiece{}, m_nLeft(0), m_nTop(0), m_nTileWidth(0), m_nTileHeight(0), m_nRight(0), m_nBottom(0), m_nTilesX(0),
      m_nTilesY(0)
{}

NStaticFrameSprite::~NStaticFrameSprite()
{
    // The sprite's image is attached to m_imgFrame, a member destroyed after this body, so it is
    // let go first.
    NGLImage::DeleteImage();
}

NSLResult NStaticFrameSprite::CreateFrame(const NGL_FRAME_PIECES &pieces, int32_t nWidth, int32_t nHeight)
{
    // Pieces of no area would divide the free length by zero below.
    for (const NGL_IMAGE_INFO *pPiece : pieces.m_pPiece)
        if (pPiece != nullptr && !NUIPieceHasArea(pPiece))
            return NSL_RESULT_FAILED;
    // The area check comes before this, so a piece without area leaves the old frame untouched. A
    // null centre passes that check and is refused by ResizeFrame.
    NSpriteServer::DeleteImage();
    for (int i = 0; i < 9; ++i)
    {
        m_pPiece[i] = nullptr;
        if (pieces.m_pPiece[i] == nullptr)
        {
            m_imgPiece[i].DeleteImage();
            continue;
        }
        m_pPiece[i] = m_imgPiece[i].CopyImage(pieces.m_pPiece[i], 0);
    }
    return ResizeFrame(nWidth, nHeight);
}

NSLResult NStaticFrameSprite::ResizeFrame(int32_t nWidth, int32_t nHeight)
{
    const NGL_IMAGE_INFO *const *p = m_pPiece;
    if (!NUIPieceHasArea(p[partCenter]))
        return NSL_RESULT_FAILED;
    // Each margin comes from a corner, else from the edge piece on that side, else it is 0. Pieces
    // 2 and 6 are never measured.
    m_nLeft = p[0] != nullptr ? p[0]->width : (p[3] != nullptr ? p[3]->width : 0);
    m_nTop = p[0] != nullptr ? p[0]->height : (p[1] != nullptr ? p[1]->height : 0);
    m_nRight = p[8] != nullptr ? p[8]->width : (p[5] != nullptr ? p[5]->width : 0);
    m_nBottom = p[8] != nullptr ? p[8]->height : (p[7] != nullptr ? p[7]->height : 0);
    m_nTileWidth = p[partCenter]->width;
    m_nTileHeight = p[partCenter]->height;
    // Only whole tiles are used, so the frame may come out smaller than asked: width 110 with
    // margins of 10 and tiles of 16 gives 90 / 16 = 5 tiles and an image of 10 + 80 + 10 = 100.
    // The 64-bit sums keep extreme sizes from overflowing before the size check.
    m_nTilesX = std::max<int64_t>(0, (int64_t(nWidth) - m_nLeft - m_nRight) / m_nTileWidth);
    m_nTilesY = std::max<int64_t>(0, (int64_t(nHeight) - m_nTop - m_nBottom) / m_nTileHeight);
    const int64_t nImageWidth = m_nLeft + int64_t(m_nTilesX) * m_nTileWidth + m_nRight;
    const int64_t nImageHeight = m_nTop + int64_t(m_nTilesY) * m_nTileHeight + m_nBottom;
    uint32_t nFormat = NGL_FORMAT_RGB;
    // One piece with alpha is enough to give the whole frame an alpha format.
    for (const NGL_IMAGE_INFO *pPiece : m_pPiece)
        if (nglHasAlpha(pPiece))
            nFormat = NImageSprite::formatAlpha;
    NSpriteServer::DeleteImage();
    if (!NStaticTextSprite::ImageSizeAllowed(nImageWidth, nImageHeight) ||
        m_imgFrame.CreateImage(nFormat, static_cast<int32_t>(nImageWidth), static_cast<int32_t>(nImageHeight), 32, 0) ==
            nullptr)
    {
        m_imgFrame.DeleteImage();
        return NSL_RESULT_FAILED;
    }
    NGL_IMAGE_DRAW_CONTEXT *pContext = nglCreateImageDrawContext();
    if (pContext == nullptr)
        return NSL_RESULT_FAILED;
    if (pContext->AttachTarget(pContext, m_imgFrame.GetImageInfo(), nullptr, nullptr) == 0)
    {
        // Row 0 is the top, rows 1 to m_nTilesY the middle, and the one after them the bottom.
        // With no tiles, the bottom row starts right at m_nTop.
        for (int32_t j = 0; j <= m_nTilesY + 1; ++j)
        {
            const int32_t y = j == 0 ? 0 : m_nTop + (j - 1) * m_nTileHeight;
            const int32_t nRow = j == 0 ? 0 : (j <= m_nTilesY ? 3 : 6);
            for (int32_t k = 0; k <= m_nTilesX + 1; ++k)
            {
                const int32_t x = k == 0 ? 0 : m_nLeft + (k - 1) * m_nTileWidth;
                const int32_t nColumn = k == 0 ? 0 : (k <= m_nTilesX ? 1 : 2);
                if (const NGL_IMAGE_INFO *pPiece = m_pPiece[nRow + nColumn])
                    NUIDrawPiece(pContext, pPiece, x, y, nullptr);
            }
        }
    }
    pContext->Release(pContext);
    AttachImage(m_imgFrame.GetImageInfo());
    return 0;
}

// With margins of 10 and five tiles of 16, x from 0 to 9 is column 0, 10 to 89 column 1, 90 to 99
// column 2, and 100 is outside. Adding the row's 0, 3 or 6 gives the index into m_pPiece.
int32_t NStaticFrameSprite::HitPart(int32_t x, int32_t y) const
{
    const NGL_IMAGE_INFO *pFrame = m_imgFrame.GetImageInfo();
    if (x < 0 || y < 0 || pFrame == nullptr)
        return partOutside;
    int32_t nColumn;
    if (x < m_nLeft)
        nColumn = 0;
    else if (x < m_nLeft + m_nTilesX * m_nTileWidth)
        nColumn = 1;
    else if (x < pFrame->width)
        nColumn = 2;
    else
        return partOutside;
    int32_t nRow;
    if (y < m_nTop)
        nRow = 0;
    else if (y < m_nTop + m_nTilesY * m_nTileHeight)
        nRow = 3;
    else if (y < pFrame->height)
        nRow = 6;
    else
        return partOutside;
    return nRow + nColumn;
}
