/*
 * Paints a sprite's image and answers hit tests on it, keeping no state of its own. Size and pixel
 * format come from the image's information on each call, so a changed image needs no notice here.
 * A hit test goes from the bounds check to a single pixel, which it locks only when the format can
 * make pixels transparent.
 */
#include "common/kovaraglx/sprite/kglx_sprite_drawer.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "common/kovaragl/kgl_paint_context_interface.h"

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteDrawer, KovaraGL::KGLObject)

namespace {

// Format flags of the image information (the type is in the low 16 bits).
constexpr uint32_t kFormatFlagAlpha = 0x4000000;
constexpr uint32_t kFormatFlagClipping = 0x2000000;
constexpr int kLockRead = 1;

} // namespace

KGLSpriteDrawer::~KGLSpriteDrawer() {}

NSLObject *KGLSpriteDrawer::CreateObject()
{
    return new KGLSpriteDrawer;
}

KGLObject *KGLSpriteDrawer::Duplicate()
{
    return new KGLSpriteDrawer;
}

void KGLSpriteDrawer::AttachSprite(KGLSprite *) {}

void KGLSpriteDrawer::Draw(KGLPaintContextInterface *pContext, const KGLPaintParam &param, KGLImageObject *pImage)
{
    if (pContext != nullptr && pImage != nullptr)
        pContext->DrawImage(param, pImage, nullptr);
}

bool KGLSpriteDrawer::GetDrawRect(KGLImageRect *pRect, KGLImageObject *pImage)
{
    KGLImageInfo info;
    if (pImage == nullptr || pImage->GetImageInfo(&info) != 0)
        return false;
    if (pRect != nullptr)
        *pRect = KGLImageRect(0, 0, info.width, info.height);
    return true;
}

bool KGLSpriteDrawer::IsHitPoint(KGLImageObject *pImage, double x, double y)
{
    // Truncation toward zero: -0.5 tests column 0, -1 is outside.  Values
    // beyond the integer range are outside any image.
    if (pImage == nullptr || !(x > -1.0) || !(y > -1.0) || x >= 2147483647.0 || y >= 2147483647.0)
        return false;
    const int32_t ix = (int32_t)x;
    const int32_t iy = (int32_t)y;
    KGLImageInfo info;
    if (pImage->GetImageInfo(&info) != 0)
        return false;
    if (ix >= info.width || iy >= info.height)
        return false;
    // An alpha flag on an image that is not 32-bit, or a clipping flag on one that is not 8-bit,
    // is ignored, and the whole rectangle then hits.
    const bool bAlpha = (info.format & kFormatFlagAlpha) != 0 && info.depth == 32;
    const bool bClip = (info.format & kFormatFlagClipping) != 0 && info.depth == 8;
    if (!bAlpha && !bClip)
        return true;
    const KGLImageRect rect(ix, iy, 1, 1);
    KGLImageInfo locked;
    // The lock gets its own copy, so info still holds the colorClip compared below.
    locked.CopyInfo(info);
    // Without a buffer the point counts as a hit, since it already lies inside the image.
    const uint8_t *pPixel = pImage->LockBuffer(&locked, kLockRead, &rect);
    if (pPixel == nullptr)
        return true;
    // Alpha is the fourth byte of the pixel: 128 hits, 127 does not.
    const bool bHit = bAlpha ? pPixel[3] >= 128 : pPixel[0] != (uint8_t)info.colorClip;
    pImage->UnlockBuffer(kLockRead);
    return bHit;
}

} // namespace KovaraGL
