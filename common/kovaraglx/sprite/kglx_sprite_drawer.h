// The drawer hook: the object a sprite asks to paint its image and to answer
// hit tests on it, instead of doing both itself.  The base paints the image
// as it is and hits where the image shows; sprite filters derive from it.
#pragma once

#include "common/kovaragl/kgl_object.h"

namespace KovaraGL {

class KGLImageObject;
class KGLPaintContextInterface;
class KGLSprite;
struct KGLImageRect;
struct KGLPaintParam;

class NSL_EXPORT KGLSpriteDrawer : public KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteDrawer)

public:
    KGLSpriteDrawer() {}
    virtual ~KGLSpriteDrawer();

    // A new plain drawer (the base keeps no state).
    KGLObject *Duplicate() override;

    // The sprite this drawer now serves; the base keeps nothing.
    virtual void AttachSprite(KGLSprite *pSprite);
    // Paints the image (nothing without one) with the sprite's draw
    // parameters.
    virtual void Draw(KGLPaintContextInterface *pContext, const KGLPaintParam &param, KGLImageObject *pImage);
    // The image's rectangle at (0, 0); false without an image or when its
    // information cannot be had.
    virtual bool GetDrawRect(KGLImageRect *pRect, KGLImageObject *pImage);
    // Whether the image shows at (x, y), the point truncated toward zero:
    // by alpha (32-bit images with alpha), by clip colour (8-bit clipping
    // images), or anywhere inside the image otherwise.
    virtual bool IsHitPoint(KGLImageObject *pImage, double x, double y);

    static NSLObject *CreateObject();
};

} // namespace KovaraGL
