// The buffered context's 2D operations: fills, vector shapes with their
// gradations, images, meshes and image batches, each turned into a triangle
// (or point or line) list on the projection-screen plane and recorded under
// the current buffer's lock.
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "threed/model/kgl_image_no_shade_material_interface.h"
#include "threed/model/k3d_surface_attribute.h"
#include "threed/render/k3d_image_draw_material.h"
#include "threed/render/k3d_render_buffered_context.h"

#include <cmath>

namespace KovaraGL {

namespace {

constexpr double pi = 3.14159265358979323846;
// Either bit: the operation is not flushed after it.
constexpr uint64_t paintNoFlush = paintDelayable | paintOrderNoCare;
// The primitive flags of a list that keeps its place and is never merged.
constexpr uint32_t fenceNeverMerge =
    static_cast<uint32_t>(renderFenceOrder) | static_cast<uint32_t>(K3DRenderBufferedContext::renderNeverMerge);

// Every channel of c scaled by k / 256.
uint32_t ScaleChannels(uint32_t c, uint32_t k)
{
    // With k from 0 to 256 a scaled channel never exceeds 255, so nothing spills into its
    // neighbour: k = 256 gives c back unchanged, k = 128 turns 0x80 into 0x40, k = 0 clears it.
    uint32_t r = 0;
    for (int shift = 0; shift < 32; shift += 8)
        r |= ((((c >> shift) & 0xFF) * k) >> 8) << shift;
    return r;
}

// The paint flags of the integer flags word of the vector operations (its
// top bit is a paint function bit, not a sign).
uint64_t PaintFlagsOf(int32_t flags)
{
    // Going through the unsigned type keeps the upper 32 bits clear; a direct widening of a
    // negative value would set them all.
    return static_cast<uint32_t>(flags);
}

// The colour mode is a field holding one value, not a set of independent bits, so callers compare
// the result for equality with a paintApply constant shifted down by the same amount.
uint32_t ColorMode(uint64_t flags)
{
    return static_cast<uint32_t>((flags & paintMaskApply) >> paintApplyShifter);
}

bool IsFinite(float v)
{
    return std::isfinite(v);
}

} // namespace

// Materials, scratch and colours.

K3DMaterial *K3DRenderBufferedContext::PaintMaterialOf(uint64_t flags)
{
    // The no-write flag is tested first, so it wins when both depth flags are set.
    if ((flags & paintWithZOrderNoWrite) != 0)
        return &m_paintMaterials[2];
    if ((flags & paintWithZOrder) != 0)
        return &m_paintMaterials[0];
    return &m_paintMaterials[1];
}

// The result lives in a scratch array that the next paint operation overwrites, so it must be
// recorded before then; callers fill it while holding the buffer's lock. Depth stays 0 here
// because the screen-plane transformation supplies it. Null means the array could not be grown.
K3DFloatVector4 *K3DRenderBufferedContext::ScreenPositions(const float *pPoints, uint32_t count)
{
    K3DFloatVector4 *p = m_positions.EnsureLength(count);
    if (p == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i)
        p[i] = K3DFloatVector4(pPoints[2 * i], pPoints[2 * i + 1], 0.0, 0.0);
    return p;
}

// Needs a count of at least 3, since count - 2 is unsigned and would wrap. For count = 5 and base
// 0 it writes (0,1,2), (0,2,3), (0,3,4), nine indices. A fan fills a convex outline exactly; a
// concave one is covered only if its first point sees the whole shape.
uint32_t *K3DRenderBufferedContext::FanIndices(uint32_t count, uint32_t iBase, uint32_t iIndex)
{
    uint32_t *p = m_indices.EnsureLength(iIndex + 3 * (count - 2));
    if (p == nullptr)
        return nullptr;
    p += iIndex;
    for (uint32_t i = 0; i + 2 < count; ++i)
    {
        *p++ = iBase;
        *p++ = iBase + i + 1;
        *p++ = iBase + i + 2;
    }
    // The start of the whole array is returned, not the place where this fan was written.
    return m_indices.GetBuffer();
}

// For 0x40FF0000 the top byte is 64, so the multiplier is 0xFFBFBFBF (255 - 64 = 191 in each
// channel) and the addend is 0xFF0000. The addend is not scaled by the top byte.
Color3D K3DRenderBufferedContext::ColorPairOf(uint32_t argb)
{
    return Color3D(0xFF000000u | (255u - (argb >> 24)) * 0x010101u, argb & 0xFFFFFFu);
}

// The mode picks the path: without a gradation the pair comes from argb and flags; with one, the
// point is turned into a table entry e and a fraction f of 256, and the two neighbouring entries
// are blended. In that case argb and flags have no influence.
Color3D K3DRenderBufferedContext::GradationColorAt(float x, float y, uint32_t argb, uint64_t flags) const
{
    const uint32_t n = m_gradationColors.GetLength();
    const uint32_t *pTable = m_gradationColors.GetBuffer();
    if (m_nGradationMode == gradationNone || n == 0)
    {
        const uint32_t a = argb >> 24;
        uint32_t add = argb & 0xFFFFFFu;
        // The factor 256 - a leaves the colour whole at a = 0 and reduces every channel to 0 at a
        // = 255.
        if ((flags & paintNoProductOfAlpha) != 0)
            add = ScaleChannels(add, 256 - a);
        return Color3D(0xFF000000u | (255u - a) * 0x010101u, add);
    }
    // A single colour needs no position. Leaving here also guards the angular branch, whose
    // modulus n - 1 would be 0.
    if (n == 1)
        return ColorPairOf(pTable[0]);
    int64_t e, f;
    // The position is projected onto the gradation line and held as 16.16 fixed point. With three
    // colours from (0, 0) to (100, 0) the step is 0.02, so x = 25 gives 0.5, t = 32768, e = 0 and
    // f = 128: an even mix of colours 0 and 1.
    if (m_nGradationMode == gradationLinear)
    {
        // Positions outside the table take its end colours.
        double v = ((x - m_gradationOrigin[0]) * static_cast<double>(m_gradationStep[0]) +
                    (y - m_gradationOrigin[1]) * static_cast<double>(m_gradationStep[1])) *
                   65536.0;
        const double vMax = static_cast<double>(n - 1) * 65536.0;
        // Written as a negated comparison so that a NaN from a non-finite point also becomes 0
        // before llround, which has no defined result for it.
        if (!(v > 0))
            v = 0;
        else if (v > vMax)
            v = vMax;
        const int64_t t = std::llround(v);
        e = t >> 16;
        f = (t >> 8) & 0xFF;
    }
    else
    {
        // The y difference is negated so that the angle grows counterclockwise where y runs
        // downwards.
        const double angle = std::atan2(-(y - m_gradationOrigin[1]), x - m_gradationOrigin[0]);
        double v = (angle + m_gradationOffset) * static_cast<double>(n - 2) / (2 * pi) * 256.0;
        if (!std::isfinite(v))
            v = 0;
        const int64_t t = std::llround(v);
        const int64_t m = static_cast<int64_t>(n) - 1;
        // Adding m and reducing again maps a negative remainder into 0 to n - 2 as well, so the
        // following entry is still inside the table.
        e = ((t >> 8) % m + m) % m;
        f = t & 0xFF;
    }
    const int64_t last = static_cast<int64_t>(n) - 1;
    const uint32_t iThis = static_cast<uint32_t>(e < 0 ? 0 : (e > last ? last : e));
    // At the far end of a linear gradation e is already the last entry; the next one is held there
    // too instead of being read past the table.
    const uint32_t iNext = iThis + 1 > static_cast<uint32_t>(last) ? static_cast<uint32_t>(last) : iThis + 1;
    const uint32_t k = static_cast<uint32_t>(f);
    // The weights add up to 256 and each product is rounded down, so the sum cannot overflow a
    // channel. The top byte is blended like the colours, and only the blended value is split into
    // multiplier and addend.
    return ColorPairOf(kglAddColorSaturated(ScaleChannels(pTable[iThis], 256 - k), ScaleChannels(pTable[iNext], k)));
}

// The gradation is evaluated at the vertices alone. A table colour that falls between two vertices
// is therefore not sampled: a rectangle sees just the values at its four corners.
Color3D *K3DRenderBufferedContext::GradationColors(const float *pPoints, uint32_t count, uint32_t argb, uint64_t flags)
{
    Color3D *p = m_colors.EnsureLength(count);
    if (p == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i)
        p[i] = GradationColorAt(pPoints[2 * i], pPoints[2 * i + 1], argb, flags);
    return p;
}

// Gradations.

int K3DRenderBufferedContext::ResetGradation()
{
    // The mode alone switches the gradation off; the colour table and geometry stay as they were
    // and are ignored until a setter selects a mode again.
    m_nGradationMode = gradationNone;
    return 0;
}

// The colours are copied, so the caller's array may go away afterwards. The mode is left alone on
// success: the setters store it last, once their geometry is in place. A failed resize answers 1.
int K3DRenderBufferedContext::SetGradationTable(const uint32_t *pColors, uint32_t count)
{
    if (count == 0)
        return ResetGradation();
    if (m_gradationColors.Resize(count) != 0)
        return 1;
    uint32_t *p = m_gradationColors.GetBuffer();
    for (uint32_t i = 0; i < count; ++i)
        p[i] = pColors[i];
    return 0;
}

int K3DRenderBufferedContext::SetLinearGradation(float x0, float y0, float x1, float y1, const uint32_t *pColors,
                                                 uint32_t count)
{
    // A null table is accepted when count is 0, as that call just turns the gradation off;
    // non-finite coordinates are refused even then.
    if (!IsFinite(x0) || !IsFinite(y0) || !IsFinite(x1) || !IsFinite(y1) || (count != 0 && pColors == nullptr))
        return 3;
    // With no colours the table call has already reset the mode, so the method must leave before
    // it selects the linear mode below.
    if (const int result = SetGradationTable(pColors, count); result != 0 || count == 0)
        return result;
    m_gradationOrigin[0] = x0, m_gradationOrigin[1] = y0;
    const double dx = static_cast<double>(x1) - x0, dy = static_cast<double>(y1) - y0;
    const double l2 = dx * dx + dy * dy;
    // Dividing by the squared length makes the projection run from 0 at the first point to count -
    // 1 at the second. When both points coincide, dx and dy are 0, so the step is 0 and every
    // finite position takes the first colour.
    const double k = l2 > 0 ? static_cast<double>(count - 1) / l2 : 1.0;
    m_gradationStep[0] = static_cast<float>(dx * k);
    m_gradationStep[1] = static_cast<float>(dy * k);
    m_nGradationMode = gradationLinear;
    return 0;
}

int K3DRenderBufferedContext::SetCircularGradation(float xCenter, float yCenter, float angle, const uint32_t *pColors,
                                                   uint32_t count)
{
    if (!IsFinite(xCenter) || !IsFinite(yCenter) || !IsFinite(angle) || (count != 0 && pColors == nullptr))
        return 3;
    if (const int result = SetGradationTable(pColors, count); result != 0 || count == 0)
        return result;
    m_gradationOrigin[0] = xCenter, m_gradationOrigin[1] = yCenter;
    // The angle is reduced to one turn and taken from 4 pi: pi / 2 gives 3.5 pi. The offset lies
    // between 2 pi and 4 pi, so adding an atan2 result, at least -pi, stays positive.
    m_gradationOffset = static_cast<float>((2 * std::floor(angle / (2 * pi)) + 4) * pi - angle);
    m_nGradationMode = gradationAngular;
    return 0;
}

// Fills and vector shapes.

int K3DRenderBufferedContext::FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb,
                                            double z, int32_t flags)
{
    const float x0 = static_cast<float>(x), y0 = static_cast<float>(y);
    // The sum is made in 64 bits because x + width can pass the range of int32_t.
    const float x1 = static_cast<float>(static_cast<int64_t>(x) + width);
    const float y1 = static_cast<float>(static_cast<int64_t>(y) + height);
    const float points[8] = {x0, y0, x0, y1, x1, y1, x1, y0};
    return FillPolygon(points, 4, argb, z, flags);
}

int K3DRenderBufferedContext::FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags)
{
    K3DRenderBuffer *pBuffer = m_pCurrentBuffer;
    // Below three points there is no triangle to record.
    if (pBuffer == nullptr || pPoints == nullptr || count < 3)
        return 1;
    // The limit also keeps the index count, 3 * (count - 2), well inside 32 bits.
    if (count > MaximumPaintVertices)
        return 3;
    const uint64_t paintFlags = PaintFlagsOf(flags);
    pBuffer->PushTransformation();
    // The result starts as a failure and there is no early return from here on, so a scratch array
    // that cannot grow still reaches the pop that balances the push above.
    int result = 1;
    {
        KSystem::KCriticalSectionLock lock(&pBuffer->GetLock());
        ApplyScreenPlaneTransformation(z, pBuffer, paintFlags);
        const K3DFloatVector4 *pPositions = ScreenPositions(pPoints, count);
        const Color3D *pColors = GradationColors(pPoints, count, argb, paintFlags);
        const uint32_t *pIndices = FanIndices(count, 0, 0);
        if (pPositions != nullptr && pColors != nullptr && pIndices != nullptr)
            result = AddIndexedTriangleList(PaintMaterialOf(paintFlags), renderFenceOrder, count - 2, count, pPositions,
                                            nullptr, nullptr, pColors, pIndices);
    }
    // The flush runs after the lock's scope has ended but before the transformation is popped.
    if ((paintFlags & paintNoFlush) == 0)
        Flush();
    pBuffer->PopTransformation();
    return result;
}

// Callers must have checked that there is a current buffer and that nVertices is at least 1, or 2
// for lines. Points are recorded without an index list; lines get one built here. Both go through
// AddIndexedPrimitiveList, so a small shape can join the merge batch.
int K3DRenderBufferedContext::RecordVectorShape(const float *pPoints, uint32_t nVertices, int32_t typePrimitive,
                                                uint32_t argb, double z, uint64_t flags)
{
    K3DRenderBuffer *pBuffer = m_pCurrentBuffer;
    pBuffer->PushTransformation();
    int result = 1;
    {
        KSystem::KCriticalSectionLock lock(&pBuffer->GetLock());
        ApplyScreenPlaneTransformation(z, pBuffer, flags);
        const K3DFloatVector4 *pPositions = ScreenPositions(pPoints, nVertices);
        const Color3D *pColors = GradationColors(pPoints, nVertices, argb, flags);
        uint32_t nIndices = nVertices;
        const uint32_t *pIndices = nullptr;
        bool bReady = pPositions != nullptr && pColors != nullptr;
        if (typePrimitive == primitiveLine)
        {
            // The points form one open polyline whose inner vertices are shared: four vertices
            // give the pairs 0-1, 1-2, 2-3, six indices. The last point is not joined to the
            // first.
            nIndices = 2 * (nVertices - 1);
            uint32_t *p = m_indices.EnsureLength(nIndices);
            for (uint32_t i = 0; p != nullptr && i + 1 < nVertices; ++i)
                p[2 * i] = i, p[2 * i + 1] = i + 1;
            pIndices = p;
            bReady = bReady && p != nullptr;
        }
        if (bReady)
            result = AddIndexedPrimitiveList(PaintMaterialOf(flags), renderFenceOrder, typePrimitive, nIndices,
                                             nVertices, pPositions, nullptr, nullptr, pColors, pIndices);
    }
    if ((flags & paintNoFlush) == 0)
        Flush();
    pBuffer->PopTransformation();
    return result;
}

int K3DRenderBufferedContext::DrawPoints(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags)
{
    if (m_pCurrentBuffer == nullptr)
        return 1;
    // Nothing to draw counts as success, even with a null point array, but a missing buffer has
    // already answered 1.
    if (count == 0)
        return 0;
    if (pPoints == nullptr || count > MaximumPaintVertices)
        return 3;
    return RecordVectorShape(pPoints, count, primitivePoint, argb, z, PaintFlagsOf(flags));
}

// Here count is the number of segments, so pPoints must hold count + 1 points. That is why the
// limit is tested with >= while DrawPoints uses >.
int K3DRenderBufferedContext::DrawLines(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags)
{
    if (m_pCurrentBuffer == nullptr)
        return 1;
    if (count == 0)
        return 0;
    if (pPoints == nullptr || count >= MaximumPaintVertices)
        return 3;
    return RecordVectorShape(pPoints, count + 1, primitiveLine, argb, z, PaintFlagsOf(flags));
}

// Images.

void K3DRenderBufferedContext::ApplyPaintTransformation(const KGLPaintParam &param)
{
    K3DRenderBuffer *pBuffer = m_pCurrentBuffer;
    // The screen plane is applied first and the paint's own transformation is added to it. Both
    // change the buffer's current transformation, so the caller must have pushed it and must pop
    // it afterwards.
    ApplyScreenPlaneTransformation(param.zOrder, pBuffer, param.nFlags);
    KGLAffine affine;
    param.GetTransformation(&affine);
    K3DMatrix matrix(K3DVector(1, 1, 1));
    // Only the upper 2 x 2 part is replaced; the z axis keeps its unit scale, and the affine's a13
    // and a23 go in as the translation.
    matrix.m00 = affine.a11, matrix.m01 = affine.a12;
    matrix.m10 = affine.a21, matrix.m11 = affine.a22;
    Color3D color;
    // The colour stays null unless the mode is add or multiply, so other modes pass no colour
    // operand at all.
    const Color3D *pColor = nullptr;
    const uint32_t mode = ColorMode(param.nFlags);
    if (mode == (paintApplyColorAdd >> paintApplyShifter))
        color = Color3D(0x00FFFFFF, param.rgbColorParam), pColor = &color;
    else if (mode == (paintApplyColorMul >> paintApplyShifter))
        color = Color3D(param.rgbColorParam, 0), pColor = &color;
    pBuffer->AddMatrixTransformation(matrix, K3DVector(affine.a13, affine.a23, 0), pColor,
                                     static_cast<int32_t>(param.nTransparency));
}

KGLImageObject *K3DRenderBufferedContext::ImageFrameOf(KGLImageObject *pImage, const KGLImageRect *pClip,
                                                       KGLImageRect &rect)
{
    KGLImageObject *pHolder = pImage->GetReferenceImage(&rect, pImage->GetSelectedFrame(nullptr));
    if (pHolder != nullptr && pClip != nullptr)
    {
        // The clip is relative to the frame: its origin is added and its size replaces the
        // frame's, without intersecting the two. Frame (64, 32, 100, 100) with clip (10, 5, 20,
        // 20) becomes (74, 37, 20, 20).
        rect.x += pClip->x;
        rect.y += pClip->y;
        rect.w = pClip->w;
        rect.h = pClip->h;
    }
    return pHolder;
}

K3DMaterial *K3DRenderBufferedContext::ImageMaterialOf(KGLImageObject *pHolder, uint64_t paintFlags,
                                                       uint32_t &nListFlags)
{
    const K3DImageDrawRule rule = k3dImageDrawRule(paintFlags);
    nListFlags = rule.bMergeable && (paintFlags & paintNoFlush) != 0 ? renderFenceOrder : fenceNeverMerge;
    return k3dGetImageDeviceTexture(pHolder, nullptr, static_cast<uint32_t>(rule.nSurfaceFlags),
                                    static_cast<uint32_t>(rule.nSurfaceFlags >> 32));
}

// The frame and the device material are found before anything is pushed, so the early failures
// need no clean-up. The list carries no vertex colours; the paint's colour operand and
// transparency travel with the transformation.
int K3DRenderBufferedContext::DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip)
{
    K3DRenderBuffer *pBuffer = m_pCurrentBuffer;
    if (pBuffer == nullptr || pSource == nullptr)
        return 1;
    KGLImageRect frame;
    KGLImageObject *pHolder = ImageFrameOf(pSource, pClip, frame);
    if (pHolder == nullptr)
        return 1;
    uint32_t nFlags;
    K3DMaterial *pMaterial = ImageMaterialOf(pHolder, param.nFlags, nFlags);
    if (pMaterial == nullptr)
        return 1;
    const float w = static_cast<float>(frame.w), h = static_cast<float>(frame.h);
    const float rectangle[8] = {0, 0, 0, h, w, h, w, 0};
    const float *pPoints = rectangle;
    uint32_t count = 4;
    // A shaped paint replaces the frame's rectangle with the caller's polygon. Its points serve as
    // positions and, shifted by the frame's origin, as texture coordinates, so the polygon cuts
    // its own outline out of the image.
    if ((param.nFlags & paintPolygonShaped) != 0)
    {
        if (param.pVertices == nullptr || param.countVertex < 3)
            return 1;
        if (param.countVertex > MaximumPaintVertices)
            return 3;
        pPoints = param.pVertices;
        count = param.countVertex;
    }
    pBuffer->PushTransformation();
    int result = 1;
    {
        KSystem::KCriticalSectionLock lock(&pBuffer->GetLock());
        ApplyPaintTransformation(param);
        const K3DFloatVector4 *pPositions = ScreenPositions(pPoints, count);
        K2DFloatVector *pUV = m_points.EnsureLength(count);
        const uint32_t *pIndices = FanIndices(count, 0, 0);
        if (pPositions != nullptr && pUV != nullptr && pIndices != nullptr)
        {
            // Texture coordinates are in pixels of the holding image. For a frame at (64, 32) the
            // point (100, 50) samples (164, 82).
            for (uint32_t i = 0; i < count; ++i)
                pUV[i] = K2DFloatVector(pPoints[2 * i] + static_cast<float>(frame.x),
                                        pPoints[2 * i + 1] + static_cast<float>(frame.y));
            result = AddIndexedTriangleList(pMaterial, nFlags, count - 2, count, pPositions, nullptr, pUV, nullptr,
                                            pIndices);
        }
    }
    if ((param.nFlags & paintNoFlush) == 0)
        Flush();
    pBuffer->PopTransformation();
    return result;
}

// Both point arrays are read row by row with columns + 1 points in each of rows + 1 rows. Without
// source points the frame is divided evenly over the grid. Missing arguments, including the
// buffer, answer 3 here.
int K3DRenderBufferedContext::DrawMesh(const float *pDestination, const float *pSource, uint32_t columns, uint32_t rows,
                                       const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip)
{
    K3DRenderBuffer *pBuffer = m_pCurrentBuffer;
    if (pDestination == nullptr || columns == 0 || rows == 0 || pBuffer == nullptr || pImage == nullptr)
        return 3;
    // Script-sized grids: the totals in 64 bits, and no more vertices than
    // a picture can use.
    const uint64_t nVertices64 = (static_cast<uint64_t>(columns) + 1) * (static_cast<uint64_t>(rows) + 1);
    if (nVertices64 > MaximumPaintVertices)
        return 3;
    const uint32_t nVertices = static_cast<uint32_t>(nVertices64);
    // The vertex limit bounds this: columns * rows is below 2^24, so neither this product nor the
    // three indices per triangle can overflow.
    const uint32_t nTriangles = 2 * columns * rows;
    KGLImageRect frame;
    KGLImageObject *pHolder = pImage->GetReferenceImage(&frame, pImage->GetSelectedFrame(nullptr));
    if (pHolder == nullptr)
        return 1;
    // Given source points are in the image's own pixels.
    const float xOrigin = static_cast<float>(frame.x), yOrigin = static_cast<float>(frame.y);
    // The origin was taken before this step, so a clip moves only the evenly divided coordinates,
    // not the source points given by the caller.
    if (pClip != nullptr)
    {
        frame.x += pClip->x;
        frame.y += pClip->y;
        frame.w = pClip->w;
        frame.h = pClip->h;
    }
    uint32_t nFlags;
    K3DMaterial *pMaterial = ImageMaterialOf(pHolder, param.nFlags, nFlags);
    if (pMaterial == nullptr)
        return 1;
    int result = 1;
    {
        KSystem::KCriticalSectionLock lock(&pBuffer->GetLock());
        K2DFloatVector *pUV = m_points.EnsureLength(nVertices);
        uint32_t *pIndices = m_indices.EnsureLength(3 * nTriangles);
        const uint32_t stride = columns + 1;
        if (pUV != nullptr)
        {
            // A frame 100 pixels wide over 4 columns has cells of 25, so column 3 samples 75 plus
            // the frame's x.
            const float cw = static_cast<float>(frame.w) / static_cast<float>(columns);
            const float ch = static_cast<float>(frame.h) / static_cast<float>(rows);
            for (uint32_t i = 0; i <= rows; ++i)
                for (uint32_t j = 0; j <= columns; ++j)
                {
                    const uint32_t k = i * stride + j;
                    if (pSource != nullptr)
                        pUV[k] = K2DFloatVector(pSource[2 * k] + xOrigin, pSource[2 * k + 1] + yOrigin);
                    else
                        pUV[k] = K2DFloatVector(cw * static_cast<float>(j) + static_cast<float>(frame.x),
                                                static_cast<float>(frame.y) + ch * static_cast<float>(i));
                }
        }
        pBuffer->PushTransformation();
        ApplyPaintTransformation(param);
        const K3DFloatVector4 *pPositions = ScreenPositions(pDestination, nVertices);
        if (pUV != nullptr && pIndices != nullptr && pPositions != nullptr)
        {
            uint32_t *p = pIndices;
            for (uint32_t r = 0; r < rows; ++r)
            {
                // Each cell is split along the diagonal from its first corner. With 2 columns the
                // first cell gives (0, 3, 4) and (0, 4, 1).
                const uint32_t e = r * stride;
                for (uint32_t c = 0; c < columns; ++c)
                {
                    *p++ = e + c, *p++ = e + c + columns + 1, *p++ = e + c + columns + 2;
                    *p++ = e + c, *p++ = e + c + columns + 2, *p++ = e + c + 1;
                }
            }
            result = AddIndexedTriangleList(pMaterial, nFlags, nTriangles, nVertices, pPositions, nullptr, pUV, nullptr,
                                            pIndices);
        }
    }
    if ((param.nFlags & paintNoFlush) == 0)
        Flush();
    pBuffer->PopTransformation();
    return result;
}

// The items become one triangle list, so per-item state cannot live in the buffer's
// transformation: each item's affine is applied to its points here and its colour and transparency
// are written into its vertices. Material, depth and screen-plane flags come from the first item.
int K3DRenderBufferedContext::DrawImages(uint32_t count, const KGLPaintParam *pParams, KGLImageObject *const *pImages,
                                         const KGLImageRect *pClips)
{
    if (count == 0)
        return 0;
    K3DRenderBuffer *pBuffer = m_pCurrentBuffer;
    if (pBuffer == nullptr || pParams == nullptr || pImages == nullptr || pImages[0] == nullptr)
        return 3;
    KGLImageRect *pFrames = m_rects.EnsureLength(count);
    if (pFrames == nullptr)
        return 1;
    KGLImageObject *pHolder = pImages[0]->GetReferenceImage(&pFrames[0], 0);
    if (pHolder == nullptr)
        return 3;
    const KGLImageDrawMaterial chosen =
        k3dChooseImageDrawMaterial(nullptr, pHolder, pParams[0].nFlags, shadingVertexAlpha, 0);
    if (chosen.pMaterial == nullptr)
        return 1;
    // The frames of the other items (they share the first one's image),
    // read before the buffer's lock: the look-up takes the global lock.
    uint64_t nVertices64 = 0, nTriangles64 = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        // An item whose frame cannot be read keeps its place with a default rectangle, because it
        // is still counted below. The first image has been checked already, as it supplies the
        // material.
        if (i != 0 && (pImages[i] == nullptr || pImages[i]->GetReferenceRect(&pFrames[i], 0) != 0))
            pFrames[i] = KGLImageRect();
        const KGLPaintParam &p = pParams[i];
        // These counts must follow the same skip rule as the filling loop below, or the arrays
        // would not match what is written. A rectangle and a pentagon give 9 vertices and 5
        // triangles.
        if ((p.nFlags & paintPolygonShaped) == 0)
            nVertices64 += 4, nTriangles64 += 2;
        else if (p.pVertices != nullptr && p.countVertex >= 3)
            nVertices64 += p.countVertex, nTriangles64 += p.countVertex - 2;
    }
    if (nVertices64 > MaximumPaintVertices)
        return 3;
    if (nTriangles64 == 0)
        return 0;
    const uint32_t nVertices = static_cast<uint32_t>(nVertices64);
    const uint32_t nTriangles = static_cast<uint32_t>(nTriangles64);

    pBuffer->PushTransformation();
    ApplyScreenPlaneTransformation(pParams[0].zOrder, pBuffer, pParams[0].nFlags);
    int result = 1;
    {
        KSystem::KCriticalSectionLock lock(&pBuffer->GetLock());
        K3DFloatVector4 *pPositions = m_positions.EnsureLength(nVertices);
        K2DFloatVector *pUV = m_points.EnsureLength(nVertices);
        Color3D *pColors = m_colors.EnsureLength(nVertices);
        uint32_t *pIndices = m_indices.EnsureLength(3 * nTriangles);
        if (pPositions != nullptr && pUV != nullptr && pColors != nullptr && pIndices != nullptr)
        {
            uint32_t vertex = 0, index = 0;
            for (uint32_t i = 0; i < count; ++i)
            {
                const KGLPaintParam &p = pParams[i];
                const KGLImageRect &frame = pFrames[i];
                // The source rectangle is relative to the item's frame, whose origin is added
                // below; without clips it is the whole frame.
                const KGLImageRect source = pClips != nullptr ? pClips[i] : KGLImageRect(0, 0, frame.w, frame.h);
                const float w = static_cast<float>(source.w), h = static_cast<float>(source.h);
                const float rectangle[8] = {0, 0, 0, h, w, h, w, 0};
                const float *pPoints = rectangle;
                uint32_t n = 4;
                if ((p.nFlags & paintPolygonShaped) != 0)
                {
                    if (p.pVertices == nullptr || p.countVertex < 3)
                        continue;
                    pPoints = p.pVertices;
                    n = p.countVertex;
                }
                KGLAffine affine;
                if (p.pAffine != nullptr)
                    affine = *p.pAffine;
                else
                    affine.SetIdentity();
                // Fixed positions have 16 fraction bits: 98304 stands for 1.5.
                const double scale = (p.nFlags & paintFixedPosition) != 0 ? 1.0 / 65536.0 : 1.0;
                const double px = p.ptPaint.x * scale, py = p.ptPaint.y * scale;
                const float du = static_cast<float>(frame.x + source.x);
                const float dv = static_cast<float>(frame.y + source.y);
                const uint32_t t = p.nTransparency;
                const uint32_t mode = ColorMode(p.nFlags);
                uint32_t mul = mode == (paintApplyColorMul >> paintApplyShifter) ? p.rgbColorParam : 0xFFFFFFFFu;
                // The multiplier's top byte carries the opacity: a transparency of 64 gives 191,
                // and values above 255 are held at 0 so that the subtraction cannot wrap.
                mul = (mul & 0xFFFFFFu) | (t > 255 ? 0u : (255u - t) << 24);
                uint32_t add = 0;
                if (mode == (paintApplyColorAdd >> paintApplyShifter))
                    add = t > 255 ? p.rgbColorParam : ScaleChannels(p.rgbColorParam, 256 - t);
                for (uint32_t k = 0; k < n; ++k)
                {
                    const double x = pPoints[2 * k], y = pPoints[2 * k + 1];
                    // The paint position and the affine's own translation are both added after the
                    // linear part.
                    pPositions[vertex + k] =
                        K3DFloatVector4(affine.a11 * x + affine.a12 * y + px + affine.a13,
                                        affine.a21 * x + affine.a22 * y + py + affine.a23, 0.0, 0.0);
                    pUV[vertex + k] = K2DFloatVector(pPoints[2 * k] + du, pPoints[2 * k + 1] + dv);
                    pColors[vertex + k] = Color3D(mul, add);
                }
                for (uint32_t k = 0; k + 2 < n; ++k)
                {
                    // Indices count from the item's first vertex in the shared array: an item
                    // after one rectangle starts at 4 and, if a rectangle too, gives (4, 5, 6) and
                    // (4, 6, 7).
                    pIndices[index++] = vertex;
                    pIndices[index++] = vertex + k + 1;
                    pIndices[index++] = vertex + k + 2;
                }
                vertex += n;
            }
            result = AddIndexedTriangleList(static_cast<K3DMaterial *>(chosen.pMaterial), fenceNeverMerge, nTriangles,
                                            nVertices, pPositions, nullptr, pUV, pColors, pIndices);
        }
    }
    pBuffer->PopTransformation();
    return result;
}

} // namespace KovaraGL
