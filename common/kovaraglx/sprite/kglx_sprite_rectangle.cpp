/*
 * Keeps a rectangle's size and colour in the sprite, which saves and copies them, and again in its
 * drawer, which paints and hit-tests with them. The setters, Duplicate and LoadObject all end in
 * StoreStyle, which writes both sets under the sprite lock and then invalidates the sprite.
 * Painting reads only the drawer's fields, so a change to m_rectStyle alone would not show.
 */
#include "common/kovaraglx/sprite/kglx_sprite_rectangle.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteRectangle, KovaraGL::KGLSprite)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteRectangle::KGLRectDrawer, KovaraGL::KGLSpriteDrawer)

namespace {

constexpr uint32_t kRectStyleBytes = 12;

} // namespace

// The sprite --------------------------------------------------------------------

NSLObject *KGLSpriteRectangle::CreateObject()
{
    return new KGLSpriteRectangle;
}

// Makes no KGLRectDrawer: the first setter call or load does.
KGLSpriteRectangle::KGLSpriteRectangle() : m_rectStyle{0, 0, 0} {}

KGLSpriteRectangle::KGLSpriteRectangle(const KGLSpriteRectangle &sprite)
    : KGLSprite(sprite), m_rectStyle(sprite.m_rectStyle)
{}

KGLSpriteRectangle::~KGLSpriteRectangle()
{
    DetachSyncTimeout(100);
}

KGLObject *KGLSpriteRectangle::Duplicate()
{
    // The copy constructor fills only the sprite's fields; SetRectStyle then gives the copy a
    // KGLRectDrawer holding the same values.
    KGLSpriteRectangle *pCopy = new KGLSpriteRectangle(*this);
    if (pCopy != nullptr)
        pCopy->SetRectStyle(m_rectStyle);
    return pCopy;
}

KGLSpriteRectangle::KGLRectDrawer *KGLSpriteRectangle::EnsureRectDrawer()
{
    KGLSpriteDrawer *pDrawer = GetDrawer();
    // An exact class match, so a drawer of a class derived from KGLRectDrawer is replaced too.
    if (pDrawer != nullptr && pDrawer->GetRuntimeClass() == &KGLRectDrawer::m_RuntimeClass)
        return static_cast<KGLRectDrawer *>(pDrawer);
    KGLRectDrawer *pRectDrawer = new KGLRectDrawer;
    // Without memory for a drawer the sprite has none.
    SetDrawer(pRectDrawer);
    return pRectDrawer;
}

void KGLSpriteRectangle::StoreStyle(const RectStyle &style)
{
    // SetRectangleSize and SetRectangleColor already hold the lock here, so one thread takes it
    // twice.
    KGLX_HOLD_SPRITE_LOCK(this);
    m_rectStyle = style;
    // Without a drawer the style still stays in the sprite, and the next store tries again.
    if (KGLRectDrawer *pDrawer = EnsureRectDrawer())
    {
        pDrawer->m_width = style.width;
        pDrawer->m_height = style.height;
        pDrawer->m_color = style.color;
    }
    InvalidateSprite();
}

void KGLSpriteRectangle::SetRectStyle(const RectStyle &style)
{
    StoreStyle(style);
}

void KGLSpriteRectangle::SetRectangleSize(int32_t nWidth, int32_t nHeight)
{
    // Held from reading the colour to storing it, so a colour set by another thread in between is
    // not overwritten with the old one.
    KGLX_HOLD_SPRITE_LOCK(this);
    StoreStyle(RectStyle{nWidth, nHeight, m_rectStyle.color});
}

void KGLSpriteRectangle::SetRectangleColor(uint32_t nColor)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    StoreStyle(RectStyle{m_rectStyle.width, m_rectStyle.height, nColor});
}

int KGLSpriteRectangle::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    // The base body goes first, the order LoadObject reads in.
    const int nSprite = KGLSprite::SaveObject(pStream);
    if (nSprite != 0)
        return nSprite;
    uint8_t bytes[kRectStyleBytes];
    SavedBody::PutWord(bytes, (uint32_t)m_rectStyle.width);
    SavedBody::PutWord(bytes + 4, (uint32_t)m_rectStyle.height);
    SavedBody::PutWord(bytes + 8, m_rectStyle.color);
    return pStream->Write(bytes, kRectStyleBytes) == kRectStyleBytes ? 0 : 1;
}

int KGLSpriteRectangle::LoadObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr || KGLSprite::LoadObject(pStream) != 0)
        return 1;
    uint8_t bytes[kRectStyleBytes];
    if (pStream->Read(bytes, kRectStyleBytes) != kRectStyleBytes)
        return 1;
    // Goes through the setter because the base load may have installed another drawer.
    SetRectStyle(RectStyle{(int32_t)SavedBody::GetWord(bytes), (int32_t)SavedBody::GetWord(bytes + 4),
                           SavedBody::GetWord(bytes + 8)});
    return 0;
}

// The drawer ----------------------------------------------------------------------

NSLObject *KGLSpriteRectangle::KGLRectDrawer::CreateObject()
{
    return new KGLRectDrawer;
}

KGLSpriteRectangle::KGLRectDrawer::~KGLRectDrawer() {}

void KGLSpriteRectangle::KGLRectDrawer::Draw(KGLPaintContextInterface *pContext, const KGLPaintParam &param,
                                             KGLImageObject *pImage)
{
    if (pContext == nullptr)
        return;
    if (pImage != nullptr)
        pContext->DrawImage(param, pImage, nullptr);
    uint32_t color = m_color;
    bool bPushed = false;
    if (param.pAffine != nullptr)
    {
        // The transparency goes in with the matrix, so the colour is not faded here as well.
        pContext->PushTransformation();
        pContext->AppendTransformation(*param.pAffine, param.nTransparency);
        bPushed = true;
    }
    else if (param.nTransparency != 0)
    {
        // The colour is premultiplied, so all four bytes shrink alike: t = 128 turns 0x80402010
        // into 0x40201008. From 255 up the result is 0.
        const uint32_t t = param.nTransparency;
        uint32_t faded = 0;
        if (t <= 255)
            for (int shift = 0; shift < 32; shift += 8)
                faded |= ((((color >> shift) & 0xFF) * (256 - t)) >> 8) << shift;
        color = faded;
    }
    // Zero paints nothing, but a pushed matrix must still be popped below.
    if (color != 0)
    {
        int32_t x = param.ptPaint.x;
        int32_t y = param.ptPaint.y;
        // The shift drops the fraction: 0x18000 (1.5) becomes 1.
        if ((param.nFlags & paintFixedPosition) != 0)
        {
            x >>= 16;
            y >>= 16;
        }
        pContext->FillRectangle(x, y, m_width, m_height, color, param.zOrder, (int32_t)param.nFlags);
    }
    if (bPushed)
        pContext->PopTransformation();
}

bool KGLSpriteRectangle::KGLRectDrawer::GetDrawRect(KGLImageRect *pRect, KGLImageObject *)
{
    // Without a rectangle to fill the answer is still true.
    if (pRect != nullptr)
        *pRect = KGLImageRect(0, 0, m_width, m_height);
    return true;
}

bool KGLSpriteRectangle::KGLRectDrawer::IsHitPoint(KGLImageObject *, double x, double y)
{
    // Truncation toward zero: -0.5 tests column 0; values beyond the
    // integer range are outside.
    if ((m_color >> 24) < 0x80 || !(x > -1.0) || !(y > -1.0) || x >= 2147483647.0 || y >= 2147483647.0)
        return false;
    // The checks above keep both casts within int32_t and reject NaN. With width 10, x = 9.9 hits
    // and 10.0 misses; a width of 0 or less never hits.
    const int32_t ix = (int32_t)x;
    const int32_t iy = (int32_t)y;
    return ix < m_width && iy < m_height;
}

} // namespace KovaraGL
