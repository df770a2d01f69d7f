// NStaticFrameSprite: a frame of nine pieces (four corners, four edges
// repeated along the sides, a repeated centre) assembled at a size into an
// image of its own.  Also the piece drawing shared by the frame-like UI
// sprites: a plain copy of an image (or a part of it) at a point.
#pragma once

#include "legacy/image/ngl_image.h"
#include "legacy/sprite/nsprite_interface.h"

#include <cstdint>

struct NGL_IMAGE_DRAW_CONTEXT;

// The nine pieces: top-left, top, top-right, left, centre, right,
// bottom-left, bottom, bottom-right (null where missing).
struct NGL_FRAME_PIECES
{
    const NGL_IMAGE_INFO *m_pPiece[9];
};

// A plain copy of the source (its inclusive rectangle pRect when given) to
// (x, y) of the context's target, completed when the draw was prepared.
// 0, or 1 when the draw was refused.
NSL_EXPORT int32_t NUIDrawPiece(NGL_IMAGE_DRAW_CONTEXT *pContext, const NGL_IMAGE_INFO *pSource, int32_t x, int32_t y,
                                const NGL_RECT *pRect);
// True for a piece with a usable size (neither side 0 or negative).
inline bool NUIPieceHasArea(const NGL_IMAGE_INFO *pPiece)
{
    return pPiece != nullptr && pPiece->width > 0 && pPiece->height > 0;
}

class NSL_EXPORT NStaticFrameSprite : public NSpriteInterface
{
    NSL_DECLARE_RUNTIME_CLASS(NStaticFrameSprite)

public:
    enum : int32_t
    {
        partTopLeft = 0,
        partCenter = 4,
        partBottomRight = 8,
        partOutside = 9,
    };

    NStaticFrameSprite();
    virtual ~NStaticFrameSprite();

    // 1 without a centre piece, with a piece of no area, or when the frame
    // image cannot be made.
    NSLResult CreateFrame(const NGL_FRAME_PIECES &pieces, int32_t nWidth, int32_t nHeight);
    NSLResult ResizeFrame(int32_t nWidth, int32_t nHeight);
    // The part under a point of the frame image, 9 outside.
    int32_t HitPart(int32_t x, int32_t y) const;

    int32_t GetTilesX() const { return m_nTilesX; }
    int32_t GetTilesY() const { return m_nTilesY; }
    const NGLImage &GetFrameImage() const { return m_imgFrame; }

protected:
    NGLImage m_imgFrame;
    const NGL_IMAGE_INFO *m_pPiece[9];
    NGLImage m_imgPiece[9];
    int32_t m_nLeft;
    int32_t m_nTop;
    int32_t m_nTileWidth;
    int32_t m_nTileHeight;
    int32_t m_nRight;
    int32_t m_nBottom;
    int32_t m_nTilesX;
    int32_t m_nTilesY;
};
