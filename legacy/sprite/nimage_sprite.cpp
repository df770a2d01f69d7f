/*
 * Places a picture in its parent and draws it. Setters such as SetPosition change m_params and
 * then call UpdateDrawParam, which derives m_drawParam, m_matrix, the projected depth and the
 * covered rectangles; drawing, hit mapping and area queries read those derived values. Code that
 * writes m_params directly must therefore refresh them before the next draw. In perspective mode
 * the result also depends on the view, so Prepare and IsDrawable compute it again. Stereo views
 * work on a shifted copy of m_drawParam and leave the member alone.
 */
#include "legacy/sprite/nimage_sprite.h"

#include "kernels/ngl_vector_math.h"

#include <algorithm>
#include <cmath>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(NImageSprite, NSprite, NGLImage)

namespace {

const float kDegreesToRadians = 0.017453292f;
const double kRadiansToDegrees = 57.29577951308232;
// The largest plain position that still fits a 16.16 word.
const int32_t kPlainPositionLimit = 32767;

// Rounds by the current floating-point mode, by default halves to even: 2.5 gives 2 and 3.5 gives
// 4. The rounded value must fit an int32_t, since the cast is undefined otherwise.
int32_t RoundToInt(double v)
{
    return static_cast<int32_t>(std::nearbyint(v));
}

uint32_t FloatBits(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// The tolerance is needed because the sine and cosine of converted degrees are rarely exact: the
// cosine of 90 degrees comes out as a tiny non-zero number.
bool NearlyEqual(float a, float b)
{
    return std::fabs(a - b) < 1e-5f;
}

} // namespace

void NSpriteDrawImage(NGL_DRAW_CONTEXT *pContext, const NGL_DRAW_PARAM &param)
{
    if (pContext == nullptr)
        return;
    // RasterDrawImage, then RasterFinishImage when the draw was prepared.
    NGL_IMAGE_DRAW_CONTEXT *raster = pContext->GetImageDrawContext(pContext);
    // A non-zero result from the prepare step ends the draw here, and the caller is not told.
    if (raster->PrepareDrawImage(raster, &param) == 0)
        raster->DrawImage(raster);
}

NImageSprite::NImageSprite() : m_rcBound(NSpriteEmptyRect()), m_rcOpaque(NSpriteEmptyRect()), m_rProjectedDepth(0)
{
    m_params.m_dwFlags = 0;
    m_params.m_x = 0;
    m_params.m_y = 0;
    m_params.m_xOrigin = 0;
    m_params.m_yOrigin = 0;
    m_params.m_rScaleX = 1.0f;
    m_params.m_rScaleY = 1.0f;
    m_params.m_rAngle = 0.0f;
    m_params.m_rAxisAngle = 90.0f;
    m_params.m_dwColor1 = 0x000000;
    m_params.m_dwColor2 = 0xFFFFFF;
    m_params.m_nTransparency = 0;
    m_params.m_rDepth = 0.0f;
    m_params.m_dwReserved = 0;
    // The servers' default screen distance: a 3D sprite at the screen
    // distance keeps its scale.
    m_params.m_rBaseDepth = 1024.0f;
    // Clears the fields that UpdateDrawParam does not fill. The call below must stay last, as it
    // reads the whole parameter block.
    std::memset(&m_drawParam, 0, sizeof m_drawParam);
    std::memset(m_matrix, 0, sizeof m_matrix);
    UpdateDrawParam();
}

NImageSprite::~NImageSprite() {}

// In perspective mode the view may have moved since the last update, so the projection is
// refreshed before its depth is tested. A sprite nearer than depth 1, or behind the viewer, is not
// drawable. IsVisible leaves this test out.
bool NImageSprite::IsDrawable()
{
    if ((m_params.m_dwFlags & flagPerspective) != 0)
    {
        UpdateDrawParam();
        if (m_rProjectedDepth < 1.0f)
            return false;
    }
    return m_bVisible != 0 && m_params.m_nTransparency < 256;
}

bool NImageSprite::IsVisible()
{
    return m_bVisible != 0 && m_params.m_nTransparency < 256;
}

NGL_RECT *NImageSprite::GetRect(NGL_RECT &rect)
{
    rect = m_rcBound;
    return &rect;
}

NGL_RECT *NImageSprite::GetViewRect(NGL_RECT &rect, const NSpriteStereoView *pView)
{
    if (m_pImage == nullptr)
    {
        rect = NSpriteEmptyRect();
        return &rect;
    }
    const NGL_DRAW_PARAM param = GetViewDrawParam(pView);
    rect = TransformRectBy(param, NGL_RECT{0, 0, GetWidth(), GetHeight()});
    return &rect;
}

// Reports an area only when the picture surely hides what lies below it: no high flag bits, no
// matrix, no transparency, and a format without alpha, clipping or grey. On false, rect is left
// unwritten.
bool NImageSprite::GetOpaqueRect(NGL_RECT &rect)
{
    if (m_pImage == nullptr || m_drawParam.flags >= 0x10000 || m_drawParam.matrix != nullptr ||
        m_params.m_nTransparency != 0 || m_bVisible == 0)
        return false;
    const uint32_t format = m_pImage->format;
    if ((format & (formatAlphaBit | formatClipBit)) != 0 || (format & 0xFFFFFF) == formatGrey)
        return false;
    rect = m_rcOpaque;
    return true;
}

void NImageSprite::Prepare()
{
    // UpdateDrawParam sets m_bDepthSorted in perspective mode and clears it otherwise, so flat
    // sprites skip the work.
    if (m_bDepthSorted != 0)
        UpdateDrawParam();
}

void NImageSprite::DrawParam(NGL_DRAW_CONTEXT *pContext, const NGL_DRAW_PARAM &param)
{
    NSpriteDrawImage(pContext, param);
}

void NImageSprite::DrawTo(NGL_DRAW_CONTEXT *pContext)
{
    if (m_pImage != nullptr)
        DrawParam(pContext, m_drawParam);
}

void NImageSprite::DrawToView(NGL_DRAW_CONTEXT *pContext, const NSpriteStereoView *pView)
{
    if (m_pImage == nullptr)
        return;
    if ((m_pImage->format & formatSideBySide) != 0)
    {
        // A stereo pair stored side by side: each eye takes its half.
        if (pView != nullptr && pView->nEyeIndex != 0)
        {
            NGL_IMAGE_INFO right;
            if (nglGetSideBySideView(m_pImage, &right) != 0)
                return;
            // The record for the right half lives on the stack, so only this local copy may point
            // to it; m_drawParam keeps the full picture as its source.
            NGL_DRAW_PARAM param = m_drawParam;
            param.source = &right;
            DrawParam(pContext, param);
        }
        else
            DrawParam(pContext, m_drawParam);
        return;
    }
    DrawParam(pContext, GetViewDrawParam(pView));
}

void NImageSprite::MapRectToParent(NGL_RECT &rect, const NSpriteStereoView *pView)
{
    rect = TransformRectBy(GetViewDrawParam(pView), rect);
}

// This is the depth as it was set, also in perspective mode; UpdateDrawParam keeps the projected
// one in m_rProjectedDepth.
float NImageSprite::GetDepth()
{
    return m_params.m_rDepth;
}

// Setters call this before they touch m_params, because IsDrawable may run UpdateDrawParam and
// would otherwise replace the old bounds too early. For the same reason UpdateDrawParam must not
// call back into this method.
void NImageSprite::InvalidateInParent()
{
    if (m_pParent != nullptr && IsDrawable())
        m_pParent->InvalidateChild(this, nullptr);
}

NSLResult NImageSprite::LoadPicture(NSLFileObject *pFile)
{
    const NSLResult result = LoadImage(pFile, nullptr, 0);
    if (result != NSL_RESULT_SUCCESS)
        return result;
    const uint32_t format = GetFormatType();
    // The flags are assigned, not merged, so a successful load also drops position and perspective
    // modes set earlier. A failed load has returned above with the parameters unchanged.
    if (format == formatAlpha)
        m_params.m_dwFlags = flagAlpha;
    else if (format == formatGrey)
    {
        m_params.m_dwFlags = flagGrey;
        m_params.m_dwColor1 = 0xFFFFFF;
        m_params.m_dwColor2 = 0xFFFFFF;
    }
    else
        m_params.m_dwFlags = 0;
    UpdateDrawParam();
    InvalidateInParent();
    return result;
}

void NImageSprite::CopyParameters(const NImageSprite &other)
{
    // Only the parameter block is taken over. The draw record is rebuilt here, so its image and
    // matrix pointers refer to this sprite and not to the other.
    SetParameters(other.m_params);
}

NGL_POINT NImageSprite::GetPosition()
{
    return NGL_POINT{m_params.m_x, m_params.m_y};
}

void NImageSprite::SetPosition(int32_t x, int32_t y)
{
    // The first request covers the old bounds and the one after UpdateDrawParam the new bounds;
    // dropping either leaves stale pixels or a missing picture.
    InvalidateInParent();
    m_params.m_x = x;
    m_params.m_y = y;
    UpdateDrawParam();
    InvalidateInParent();
}

void NImageSprite::SetDepth(float rDepth)
{
    InvalidateInParent();
    m_params.m_rDepth = rDepth;
    UpdateDrawParam();
    InvalidateInParent();
}

float NImageSprite::GetBaseDepth()
{
    return m_params.m_rBaseDepth;
}

void NImageSprite::SetBaseDepth(float rBaseDepth)
{
    InvalidateInParent();
    m_params.m_rBaseDepth = rBaseDepth;
    UpdateDrawParam();
    InvalidateInParent();
}

void NImageSprite::SetParameters(const Parameters &in)
{
    InvalidateInParent();
    m_params = in;
    UpdateDrawParam();
    InvalidateInParent();
}

void NImageSprite::SetTransparency(int32_t nTransparency)
{
    // The old place must disappear only when the sprite becomes invisible;
    // otherwise the new place covers it.
    if (nTransparency == 256)
        InvalidateInParent();
    m_params.m_nTransparency = nTransparency;
    // Transparency does not affect the geometry, so the record is patched directly instead of
    // being rebuilt.
    m_drawParam.transparency = static_cast<uint32_t>(nTransparency);
    InvalidateInParent();
}

// Runs after the picture has changed, since it reads the new format and UpdateDrawParam picks up
// the new image pointer and size. flagClearAll keeps only the bits in flagsOwn, so perspective
// mode survives while flagFixedPoint is lost. flagClearGrey removes bit 0x0002, the one that tells
// flagGrey (3) from flagAlpha (1).
void NImageSprite::AdoptPictureFlags(bool flagClearAll, bool flagClearGrey, bool flagWhiteForGrey)
{
    if (flagClearAll)
        m_params.m_dwFlags &= flagsOwn;
    if (flagClearGrey)
        m_params.m_dwFlags &= ~0x0002u;
    const uint32_t format = GetFormatType();
    if (format == formatAlpha)
        m_params.m_dwFlags |= flagAlpha;
    else if (format == formatGrey)
    {
        m_params.m_dwFlags |= flagGrey;
        if (flagWhiteForGrey)
        {
            m_params.m_dwColor1 = 0xFFFFFF;
            m_params.m_dwColor2 = 0xFFFFFF;
        }
    }
    UpdateDrawParam();
    InvalidateInParent();
}

void NImageSprite::AttachImage(NGL_IMAGE_INFO *pImage)
{
    // Has to come before the base class swaps the picture, while the bounds still describe the old
    // one.
    Invalidate(nullptr);
    NGLImage::AttachImage(pImage);
    AdoptPictureFlags(false, true, false);
}

NGL_IMAGE_INFO *NImageSprite::DuplicateImage(const NGL_IMAGE_INFO *pSource, const NGL_RECT *pRect)
{
    Invalidate(nullptr);
    NGL_IMAGE_INFO *result = NGLImage::DuplicateImage(pSource, pRect);
    AdoptPictureFlags(false, false, false);
    return result;
}

NGL_IMAGE_INFO *NImageSprite::CreateImage(uint32_t nFormat, int32_t nWidth, int32_t nHeight, uint32_t nBitsPerPixel,
                                          uint32_t nBufferFlags)
{
    // The old picture's place is redrawn too: a smaller or moved new
    // picture would otherwise leave the old pixels standing.
    Invalidate(nullptr);
    NGL_IMAGE_INFO *result = NGLImage::CreateImage(nFormat, nWidth, nHeight, nBitsPerPixel, nBufferFlags);
    AdoptPictureFlags(true, false, true);
    return result;
}

NGL_IMAGE_INFO *NImageSprite::CopyImage(const NGL_IMAGE_INFO *pSource, uint32_t nBufferFlags)
{
    Invalidate(nullptr);
    NGL_IMAGE_INFO *result = NGLImage::CopyImage(pSource, nBufferFlags);
    AdoptPictureFlags(true, false, true);
    return result;
}

// Works in three stages: project position and scale if in perspective mode, build the matrix and
// the 16.16 draw position, then choose between the plain and the matrix form. It changes no
// parameters, so repeated calls do not accumulate.
void NImageSprite::UpdateDrawParam()
{
    const uint32_t flags = m_params.m_dwFlags;
    const bool fixed = (flags & flagFixedPoint) != 0;
    float scaleX = m_params.m_rScaleX;
    float scaleY = m_params.m_rScaleY;
    float angle = m_params.m_rAngle;
    int32_t x = m_params.m_x;
    int32_t y = m_params.m_y;

    if ((flags & flagPerspective) != 0)
    {
        m_bDepthSorted = 1;
        const float unit = fixed ? 65536.0f : 1.0f;
        // Projection works in whole-pixel units, so a 16.16 position is divided by 65536 here and
        // multiplied back after it.
        float p[4] = {static_cast<float>(x) / unit, static_cast<float>(y) / unit, m_params.m_rDepth, 0.0f};
        const NSpritePerspective *perspective = GetPerspective();
        if (perspective != nullptr)
        {
            // The centre is taken off so that scaling happens around it, and is added back below.
            // With centre 400, screen distance 1024 and depth 2048, x = 600 becomes 200, then 100,
            // and ends at 500.
            p[0] -= perspective->rCenterX;
            p[1] -= perspective->rCenterY;
        }
        float position[3];
        float target[3];
        double roll = 0.0;
        if (Get3DView(position, target, roll))
        {
            // Builds a rotation that undoes the roll and turns the line from position to target
            // onto the z axis. After the viewpoint is subtracted and the rotation applied, p[2] is
            // the distance along the viewing direction.
            float m[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
            g_nglVectorMath.RotateOnZ(m, static_cast<float>(std::sin(roll)), static_cast<float>(std::cos(roll)));
            float direction[4] = {target[0] - position[0], target[1] - position[1], target[2] - position[2], 0};
            g_nglVectorMath.RotateVectorToZ(m, direction);
            for (int i = 0; i < 3; ++i)
                p[i] -= position[i];
            g_nglVectorMath.TransformVector(m, p);
            // The roll is in radians and the sprite's angle in degrees. Subtracting it turns the
            // picture along with its projected position.
            angle -= static_cast<float>(roll * kRadiansToDegrees);
        }
        const float pz = p[2];
        if (pz >= 1.0f)
        {
            // A base depth of 1024 seen at depth 2048 halves both scales.
            const float k = m_params.m_rBaseDepth / pz;
            scaleX *= k;
            scaleY *= k;
            if (perspective != nullptr)
            {
                const float f = perspective->rScreenDistance / pz;
                p[0] = perspective->rCenterX + p[0] * f;
                p[1] = perspective->rCenterY + p[1] * f;
            }
            // Below 16384 the product with 65536 stays under 2^30 and fits the integer. Farther
            // points, and NaN, which fails the comparison, get zero scales, so the picture shrinks
            // to nothing.
            if (std::fabs(p[0]) < 16384.0f && std::fabs(p[1]) < 16384.0f)
            {
                x = RoundToInt(static_cast<double>(p[0]) * unit);
                y = RoundToInt(static_cast<double>(p[1]) * unit);
            }
            else
            {
                scaleX = 0.0f;
                scaleY = 0.0f;
            }
        }
        else
        {
            scaleX = 0.0f;
            scaleY = 0.0f;
        }
        // Stored also when it is below 1, because IsDrawable uses it to reject the sprite.
        m_rProjectedDepth = pz;
    }
    else
    {
        m_bDepthSorted = 0;
        m_rProjectedDepth = m_params.m_rDepth;
    }

    const float theta = angle * kDegreesToRadians;
    const float phi = m_params.m_rAxisAngle * kDegreesToRadians;
    // The first pair is the image's x axis in the parent, the second its y axis. Angle 90 with an
    // axis angle of 90 and scales of 1 gives about {0, 1, -1, 0}.
    m_matrix[0] = std::cos(theta) * scaleX;
    m_matrix[1] = std::sin(theta) * scaleX;
    m_matrix[2] = std::cos(theta + phi) * scaleY;
    m_matrix[3] = std::sin(theta + phi) * scaleY;

    const float xo = static_cast<float>(m_params.m_xOrigin);
    const float yo = static_cast<float>(m_params.m_yOrigin);
    // The origin is the picture point that lands on the position, so its transformed offset is
    // subtracted. Position 100, origin 10 and scale 2 put the picture's left edge at 80.
    const float ox = m_matrix[0] * xo + m_matrix[2] * yo;
    const float oy = m_matrix[1] * xo + m_matrix[3] * yo;
    int32_t xd = RoundToInt(static_cast<double>(x) - static_cast<double>(ox));
    int32_t yd = RoundToInt(static_cast<double>(y) - static_cast<double>(oy));
    if (!fixed)
    {
        // A plain position beyond what a 16.16 word holds would wrap to the
        // other side of the parent.
        xd = std::clamp(xd, -kPlainPositionLimit, kPlainPositionLimit);
        yd = std::clamp(yd, -kPlainPositionLimit, kPlainPositionLimit);
        // The shift is done unsigned so that negative positions keep their bit pattern: -1 becomes
        // 0xFFFF0000, which is -1.0 in 16.16.
        xd = static_cast<int32_t>(static_cast<uint32_t>(xd) << 16);
        yd = static_cast<int32_t>(static_cast<uint32_t>(yd) << 16);
    }

    // Plain positions were converted above, so the record is marked as 16.16 whichever form the
    // parameters use.
    m_drawParam.flags = (flags & ~static_cast<uint32_t>(flagsOwn)) | flagFixedPoint;
    m_drawParam.source = m_pImage;
    m_drawParam.sourceRect = nullptr;
    m_drawParam.color1 = m_params.m_dwColor1;
    m_drawParam.color2 = m_params.m_dwColor2;
    m_drawParam.transparency = static_cast<uint32_t>(m_params.m_nTransparency);
    m_drawParam.param32 = FloatBits(m_rProjectedDepth);
    m_drawParam.color = m_params.m_dwReserved;

    const int32_t w = GetWidth();
    const int32_t h = GetHeight();
    // Holds only for a matrix close to the identity. Mirrored, turned, skewed or scaled pictures
    // fail it and keep the matrix.
    if (NearlyEqual(m_matrix[0], m_matrix[3]) && NearlyEqual(m_matrix[1], m_matrix[2]) &&
        NearlyEqual(m_matrix[0], 1.0f) && std::fabs(m_matrix[1]) < 1e-5f)
    {
        if ((flags & flagSubPixel) == 0)
        {
            // Masking rounds towards minus infinity: 1.5 becomes 1 and -0.5 becomes -1.
            xd &= ~0xFFFF;
            yd &= ~0xFFFF;
        }
        m_drawParam.x = xd;
        m_drawParam.y = yd;
        m_drawParam.matrix = nullptr;
        const int32_t left = xd >> 16;
        const int32_t top = yd >> 16;
        // Rounds up, in 64 bits so that the addition cannot overflow. For x = 1.5 and width 10,
        // left is 1 and leftCeil 2: the bound runs from 1 to 12 to include partly covered pixels,
        // the opaque part from 2 to 10 to leave them out.
        const int32_t leftCeil = static_cast<int32_t>((static_cast<int64_t>(xd) + 0xFFFF) >> 16);
        const int32_t topCeil = static_cast<int32_t>((static_cast<int64_t>(yd) + 0xFFFF) >> 16);
        m_rcBound = NGL_RECT{left, top, leftCeil + w, topCeil + h};
        m_rcOpaque = NGL_RECT{leftCeil, topCeil, left + w - 1, top + h - 1};
    }
    else
    {
        m_drawParam.x = xd;
        m_drawParam.y = yd;
        m_drawParam.matrix = m_matrix;
        m_rcBound = TransformRectBy(m_drawParam, NGL_RECT{0, 0, w, h});
        m_rcOpaque = NSpriteEmptyRect();
    }
}

NGL_POINT NImageSprite::TransformPointBy(const NGL_DRAW_PARAM &param, int32_t x, int32_t y) const
{
    // The fraction of the draw position is dropped here; TransformRectBy makes up for it with its
    // margins.
    const int32_t X = param.x >> 16;
    const int32_t Y = param.y >> 16;
    if (param.matrix == nullptr)
        return NGL_POINT{x + X, y + Y};
    const float *m = param.matrix;
    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    return NGL_POINT{RoundToInt(m[0] * fx + m[2] * fy) + X, RoundToInt(m[1] * fx + m[3] * fy) + Y};
}

NGL_RECT NImageSprite::TransformRectBy(const NGL_DRAW_PARAM &param, const NGL_RECT &rect) const
{
    if (param.matrix == nullptr)
    {
        const int32_t left = param.x >> 16;
        const int32_t top = param.y >> 16;
        const int32_t right = static_cast<int32_t>((static_cast<int64_t>(param.x) + 0xFFFF) >> 16);
        const int32_t bottom = static_cast<int32_t>((static_cast<int64_t>(param.y) + 0xFFFF) >> 16);
        return NGL_RECT{rect.left + left, rect.top + top, rect.right + right, rect.bottom + bottom};
    }
    // All four corners are needed, since rotation or a negative scale can make any of them the
    // outermost. The source rectangle is first widened by one pixel per side.
    const NGL_POINT corners[4] = {TransformPointBy(param, rect.left - 1, rect.top - 1),
                                  TransformPointBy(param, rect.right + 1, rect.top - 1),
                                  TransformPointBy(param, rect.left - 1, rect.bottom + 1),
                                  TransformPointBy(param, rect.right + 1, rect.bottom + 1)};
    NGL_RECT out{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
    for (const NGL_POINT &corner : corners)
    {
        out.left = std::min(out.left, corner.x);
        out.top = std::min(out.top, corner.y);
        out.right = std::max(out.right, corner.x);
        out.bottom = std::max(out.bottom, corner.y);
    }
    // The extra margin covers rounding and the dropped fraction. A 0 to 10 range at scale 2 and
    // position 0 gives corners at -2 and 22, and a result from -3 to 24.
    return NGL_RECT{out.left - 1, out.top - 1, out.right + 2, out.bottom + 2};
}

NGL_POINT NImageSprite::ParentToLocal(int32_t x, int32_t y)
{
    const float *m = m_matrix;
    const float det = m[0] * m[3] - m[1] * m[2];
    // A matrix with almost no area cannot be inverted; the zero factor then maps each parent point
    // to the origin instead of dividing by zero.
    const float inv = std::fabs(det) > 1e-5f ? 1.0f / det : 0.0f;
    const bool fixed = (m_params.m_dwFlags & flagFixedPoint) != 0;
    float px;
    float py;
    int32_t xo;
    int32_t yo;
    if ((m_params.m_dwFlags & flagPerspective) != 0)
    {
        // In 3D mode the projected draw position stands for the position
        // and the origin counts as 0.
        px = static_cast<float>(m_drawParam.x) / 65536.0f;
        py = static_cast<float>(m_drawParam.y) / 65536.0f;
        xo = 0;
        yo = 0;
    }
    else if (fixed)
    {
        px = static_cast<float>(m_params.m_x) / 65536.0f;
        py = static_cast<float>(m_params.m_y) / 65536.0f;
        xo = m_params.m_xOrigin >> 16;
        yo = m_params.m_yOrigin >> 16;
    }
    else
    {
        px = static_cast<float>(m_params.m_x);
        py = static_cast<float>(m_params.m_y);
        xo = m_params.m_xOrigin;
        yo = m_params.m_yOrigin;
    }
    const float dx = static_cast<float>(x) - px;
    const float dy = static_cast<float>(y) - py;
    // Applies the inverse matrix to the distance from the position. With position 100, origin 10
    // and scale 2, parent x = 120 gives 10 + 20 / 2 = 20.
    return NGL_POINT{xo + RoundToInt(dx * m[3] * inv - dy * m[2] * inv),
                     yo + RoundToInt(-dx * m[1] * inv + dy * m[0] * inv)};
}

NGL_DRAW_PARAM NImageSprite::GetViewDrawParam(const NSpriteStereoView *pView)
{
    // The copy's matrix pointer still refers to this sprite's m_matrix, so it is valid only while
    // the sprite lives and changes with it.
    NGL_DRAW_PARAM param = m_drawParam;
    if (pView == nullptr)
        return param;
    const double e = pView->rScreenDistance;
    const double d = pView->rEyeOffset;
    const NSpritePerspective *perspective = GetPerspective();
    const double c = perspective != nullptr ? perspective->rScreenDistance : e;
    double f = static_cast<double>(m_params.m_rDepth) + pView->rBaseDepth;
    // Keeps a depth near zero or negative from producing a huge or reversed shift.
    if (f < 2.0 * std::fabs(d))
        f = 2.0 * std::fabs(d);
    if (e == 0.0 || f == 0.0)
        return param;
    // The shift is zero at the screen distance and changes sign across it. With e and c at 1024
    // and d at 8, f = 2048 gives 4 pixels and f = 512 gives -8.
    int32_t shift = RoundToInt(((f - e) / (e * f)) * (d * c) * 65536.0);
    if ((m_params.m_dwFlags & flagFixedPoint) == 0)
        shift &= ~0xFFFF;
    param.x += shift;
    return param;
}
