// KovaraGL::KGLSpriteRectangle: a sprite that shows a plain filled
// rectangle through its drawer, KGLSpriteRectangle::KGLRectDrawer, which
// fills the rectangle in the paint context and answers hits inside it when
// its colour is at least half opaque.
#pragma once

#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_drawer.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLSpriteRectangle : public KGLSprite
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteRectangle)

public:
    class KGLRectDrawer;

    // Stored as these 12 bytes.
    struct RectStyle
    {
        int32_t width;
        int32_t height;
        // 0xAARRGGBB, premultiplied.
        uint32_t color;
    };

    KGLSpriteRectangle();
    KGLSpriteRectangle(const KGLSpriteRectangle &sprite);
    KGLSpriteRectangle &operator=(const KGLSpriteRectangle &) = delete;
    virtual ~KGLSpriteRectangle();

    KGLObject *Duplicate() override;
    int SaveObject(KSystem::KFileInterface *pStream) override;
    // 0, or 1 when the body cannot be read.
    int LoadObject(KSystem::KFileInterface *pStream) override;

    // Each makes the drawer a KGLRectDrawer first (replacing one of another
    // class) and stores the fields in the sprite and in the drawer.
    void SetRectStyle(const RectStyle &style);
    void SetRectangleSize(int32_t nWidth, int32_t nHeight);
    void SetRectangleColor(uint32_t nColor);
    const RectStyle &GetRectStyle() const { return m_rectStyle; }

    static NSLObject *CreateObject();

protected:
    // The drawer, made a KGLRectDrawer; null when one cannot be made.
    KGLRectDrawer *EnsureRectDrawer();
    void StoreStyle(const RectStyle &style);

    RectStyle m_rectStyle;
};

class NSL_EXPORT KGLSpriteRectangle::KGLRectDrawer : public KGLSpriteDrawer
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLRectDrawer)

public:
    KGLRectDrawer() : m_color(0), m_width(0), m_height(0) {}
    virtual ~KGLRectDrawer();

    // The image when there is one, then the rectangle at the paint
    // position (16.16 fixed point with paintFixedPosition) in the colour,
    // faded by the transparency or drawn under the parameter's matrix.
    void Draw(KGLPaintContextInterface *pContext, const KGLPaintParam &param, KGLImageObject *pImage) override;
    // {0, 0, width, height}.
    bool GetDrawRect(KGLImageRect *pRect, KGLImageObject *pImage) override;
    // Inside the rectangle (the point truncated) with an alpha of 0x80 or
    // more.
    bool IsHitPoint(KGLImageObject *pImage, double x, double y) override;

    static NSLObject *CreateObject();

    uint32_t m_color;
    int32_t m_width;
    int32_t m_height;
};

} // namespace KovaraGL
