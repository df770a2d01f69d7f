// The mesh shaper's particle quads: image billboards (whole image, atlas
// frames, or runs of frame images) and sprite quads cut from images, one
// primitive per call, per run of equal frames or per run of equal images.
#include "threed/geometry/k3d_mesh_shaper.h"

#include "common/kovaragl/k3d_render_buffer_interface.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/geometry/k3d_geometry_limits.h"
#include "threed/geometry/k3d_shaper_vector_ops.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"
#include "threed/model/kgl_image_no_shade_material_interface.h"

#include <cmath>

namespace KovaraGL {

using namespace ShaperVector;

namespace {

// Turns particle and sprite arrays into indexed triangle lists, four vertices and two triangles
// per item, and hands them to a render buffer. Billboards work out the image's corners once and
// place them at the particles, on the view's axes or on the particle's own. Frame animation tries
// for one shared atlas and otherwise splits the particles into runs that go through the plain
// billboard path. Sprite quads carry their own placement and colours and are grouped by image. The
// index and frame rectangle arrays are members reused from call to call, so calls on one shaper
// must not overlap.
const double kPi = 3.14159265358979323846;

// Material flag of quads textured by a whole image or an atlas, and of
// quads with their own colours.
const uint32_t kBillboardTexture = 0x400;
const uint32_t kVertexColours = 0x20000000;

// Checked before any array is grown, so 4 * n and 6 * n are later formed only from a count within
// the limits. The 64-bit product keeps a large n from wrapping to a small value that would pass.
bool QuadCountFits(uint32_t n)
{
    return n <= k3dMaxPrimitiveVertices / 4 && 6ull * n <= k3dMaxPrimitiveIndices;
}

// Quad i owns vertices 4i to 4i + 3 and index slots 6i to 6i + 5. With i = 2 and the billboard
// order, slots 12 to 17 receive 8, 9, 10, 9, 11, 10.
void QuadIndices(uint32_t *p, uint32_t i, const uint32_t (&order)[6])
{
    for (int k = 0; k < 6; ++k)
        p[6 * i + k] = 4 * i + order[k];
}

// Corners 0 and 1 share the first v, corners 2 and 3 the second. The quad is split along the
// diagonal 1-2 and both triangles turn the same way.
const uint32_t kBillboardOrder[6] = {0, 1, 2, 1, 3, 2};
// Splits along the diagonal 0-3 and turns the opposite way to the billboard order, so exchanging
// the two tables would flip the quads' faces.
const uint32_t kSpriteOrder[6] = {0, 2, 3, 0, 3, 1};

// Algorithm shared by the whole-image and atlas billboards: the four
// corners of every particle, its normal, colour and triangles (texture
// coordinates are the caller's).
void MakeBillboardGeometry(const K3DMeshShaper::PrimitiveBuffer &buffer, const K3DFloatMatrix &view,
                           const K3DFloatVector &vCamera, const K3DMeshShaper::BillboardImage &image, uint32_t n,
                           const K3DFloatVector4 *pvPositions, const Color3D *pColors, const float *pScales,
                           const K3DFloatVector4 *pvOrientations, const float *pStretches)
{
    K3DFloatVector4 corners[4];
    image.GetCorners(corners);
    const K3DFloatVector c0 = Column(view, 0), c1 = Column(view, 1);
    const K3DFloatVector4 normal = Point(-Column(view, 2), 0);
    for (uint32_t i = 0; i < n; ++i)
    {
        K3DFloatVector p = Xyz(pvPositions[i]);
        if (image.rZBias != 0)
        {
            // The bias moves the particle along the ray from the camera, changing its distance but
            // not its direction: at distance 10 with a bias of -2 the factor is 0.8 and the new
            // distance 8. A particle exactly at the camera has no ray and stays put, which also
            // avoids a division by zero.
            const K3DFloatVector r = p - vCamera;
            const float l = (float)r.Length();
            if (l != 0)
                p = AddScaled(vCamera, r, (l + image.rZBias) / l);
        }
        const float s = pScales != nullptr ? pScales[i] : 1.0f;
        K3DFloatVector a0 = c0, a1 = c1;
        if (pvOrientations != nullptr)
        {
            // An orientation replaces the view axes by a frame built from its xyz, whose first two
            // axes are then rolled in their plane by w. That angle is in radians, while the
            // image's rAngle is in degrees.
            const K3DFloatMatrix frame = DirectionFrame(Xyz(pvOrientations[i]));
            const K3DFloatVector R0 = Column(frame, 0), R1 = Column(frame, 1);
            const float cb = (float)std::cos((double)pvOrientations[i].w);
            const float sb = (float)std::sin((double)pvOrientations[i].w);
            a0 = AddScaled(Scale(R0, cb), R1, sb);
            a1 = AddScaled(Scale(R1, cb), R0, -sb);
            // Only the first axis is stretched, after the roll, so the quad lengthens along its
            // own x. Stretches are read only together with orientations.
            if (pStretches != nullptr)
                a0 = Scale(a0, pStretches[i]);
        }
        const Color3D colour = pColors != nullptr ? pColors[i] : Color3D(0xFFFFFFFFu, 0);
        for (uint32_t k = 0; k < 4; ++k)
        {
            const K3DFloatVector o = AddScaled(Scale(a0, corners[k].x * s), a1, corners[k].y * s);
            buffer.pvVertex[4 * i + k] = Point(Add(p, o), 0);
            buffer.pvNormal[4 * i + k] = normal;
            buffer.pColor[4 * i + k] = colour;
        }
        QuadIndices(buffer.pIndexedList, i, kBillboardOrder);
    }
}

// Follows the corner numbering of GetCorners: u changes with the low bit of the corner index, v
// with the high bit. Both orders must change together, or the image is mirrored or twisted on its
// quad.
void SetQuadUV(K2DFloatVector *pUV, uint32_t i, float u0, float v0, float u1, float v1)
{
    pUV[4 * i + 0] = K2DFloatVector(u0, v0);
    pUV[4 * i + 1] = K2DFloatVector(u1, v0);
    pUV[4 * i + 2] = K2DFloatVector(u0, v1);
    pUV[4 * i + 3] = K2DFloatVector(u1, v1);
}

} // namespace

// A null image or one whose information cannot be read yields a default KGLSize; callers get no
// separate error.
KGLSize K3DMeshShaper::GetImageSize(KGLImageObject *pImage)
{
    KGLImageInfo info{};
    if (pImage == nullptr || pImage->GetImageInfo(&info) != 0)
        return KGLSize();
    return KGLSize(info.width, info.height);
}

// Offsets from the centre point are zoomed first and then turned by rAngle, so the zoom follows
// the image's own axes. For a 64 by 64 image with centre (32, 32), zoom 1 and angle 90, corner 0
// goes from (-32, -32) to (32, -32).
KGLSize K3DMeshShaper::BillboardImage::GetCorners(K3DFloatVector4 vCorners[4]) const
{
    const KGLSize size = GetImageSize(pImage);
    const double alpha = rAngle * kPi / 180;
    const float ca = (float)std::cos(alpha), sa = (float)std::sin(alpha);
    const float W = (float)size.w, H = (float)size.h;
    const float px[4] = {0, W, 0, W}, py[4] = {0, 0, H, H};
    for (int k = 0; k < 4; ++k)
    {
        const float dx = px[k] - rCentreX, dy = py[k] - rCentreY;
        vCorners[k] =
            Point(K3DFloatVector(rZoomX * ca * dx - rZoomY * sa * dy, rZoomX * sa * dx + rZoomY * ca * dy, 0), 0);
    }
    return size;
}

KGLSize K3DMeshShaper::BillboardImage::GetCornersOnAxes(K3DFloatVector4 vCorners[4], const K3DFloatMatrix &axes) const
{
    const KGLSize size = GetCorners(vCorners);
    const K3DFloatVector a0 = Column(axes, 0), a1 = Column(axes, 1);
    for (int k = 0; k < 4; ++k)
        vCorners[k] = Point(AddScaled(Scale(a0, vCorners[k].x), a1, vCorners[k].y), 0);
    return size;
}

int K3DMeshShaper::BillboardParticle(K3DRenderBufferInterface *pTarget, const K3DFloatMatrix &view,
                                     const K3DFloatVector &vCamera, uint32_t nMaterialFlags,
                                     uint32_t nMaterialFlagsHigh, const BillboardImage &image, uint32_t n,
                                     const K3DFloatVector4 *pvPositions, const Color3D *pColors, const float *pScales,
                                     const K3DFloatVector4 *pvOrientations, const float *pStretches)
{
    // An empty call succeeds before the pointers are tested, so it may pass null for them.
    if (n == 0)
        return 0;
    if (image.pImage == nullptr || pTarget == nullptr || pvPositions == nullptr || !QuadCountFits(n))
        return KSystem::statusFailed;
    const uint32_t f = nMaterialFlags | (pColors != nullptr ? kVertexColours : 0);
    PrimitiveBuffer buffer;
    if (!GrowVertexArrays(4 * n, buffer) || (buffer.pIndexedList = GrowWorkArray(m_arrayIndex, 6 * n)) == nullptr)
        return KSystem::statusFailed;
    MakeBillboardGeometry(buffer, view, vCamera, image, n, pvPositions, pColors, pScales, pvOrientations, pStretches);
    KGLImageRect offset;
    K3DMaterial *pTexture = k3dGetImageDeviceTexture(image.pImage, &offset, f | kBillboardTexture, nMaterialFlagsHigh);
    const KGLSize size = GetImageSize(image.pImage);
    // The texture lookup reports where the image lies in its texture, so it must come before the
    // coordinates are written. These are in pixels: a 32 by 32 image at offset (128, 64) gets u
    // from 128 to 160 and v from 64 to 96.
    const float u0 = (float)offset.x, v0 = (float)offset.y;
    for (uint32_t i = 0; i < n; ++i)
        SetQuadUV(buffer.pvUVMap, i, u0, v0, (float)size.w + u0, (float)size.h + v0);
    return pTarget->AddIndexedTriangleList(pTexture, 0, 2 * n, 4 * n, buffer.pvVertex, buffer.pvNormal, buffer.pvUVMap,
                                           buffer.pColor, buffer.pIndexedList);
}

void K3DMeshShaper::MakeAtlasBillboardVertices(const PrimitiveBuffer &buffer, const K3DFloatMatrix &view,
                                               const K3DFloatVector &vCamera, const BillboardImage &image,
                                               const FrameRect *pRects, uint32_t nRects, uint32_t n,
                                               const K3DFloatVector4 *pvPositions, const uint32_t *pFrames,
                                               const Color3D *pColors, const float *pScales,
                                               const K3DFloatVector4 *pvOrientations, const float *pStretches)
{
    MakeBillboardGeometry(buffer, view, vCamera, image, n, pvPositions, pColors, pScales, pvOrientations, pStretches);
    const KGLSize size = GetImageSize(image.pImage);
    for (uint32_t i = 0; i < n; ++i)
    {
        // Without rectangles the quad shows the whole image.
        FrameRect r(0, 0, size.w, size.h);
        // A frame number outside the table, or a missing frame array, falls back to rectangle 0,
        // so no read leaves the table. The rectangle picks only the texture area; the quad's size
        // still comes from the whole image.
        if (pRects != nullptr && nRects > 0)
            r = pRects[pFrames != nullptr && pFrames[i] < nRects ? pFrames[i] : 0];
        SetQuadUV(buffer.pvUVMap, i, (float)r.x, (float)r.y, (float)(r.x + r.w), (float)(r.y + r.h));
    }
}

int K3DMeshShaper::AnimationBillboardParticle(K3DRenderBufferInterface *pTarget, const K3DFloatMatrix &view,
                                              const K3DFloatVector &vCamera, uint32_t nMaterialFlags,
                                              uint32_t nMaterialFlagsHigh, const BillboardImage &image, uint32_t n,
                                              const K3DFloatVector4 *pvPositions, const uint32_t *pFrames,
                                              const Color3D *pColors, const float *pScales,
                                              const K3DFloatVector4 *pvOrientations, const float *pStretches)
{
    if (n == 0)
        return 0;
    if (image.pImage == nullptr || pTarget == nullptr || pvPositions == nullptr || pFrames == nullptr ||
        !QuadCountFits(n))
        return KSystem::statusFailed;
    const uint32_t f = nMaterialFlags | (pColors != nullptr ? kVertexColours : 0);
    const uint32_t nFrames = image.pImage->GetFrameCount();
    // An image without frames has nothing to look up: it is drawn whole.
    if (nFrames == 0)
        return BillboardParticle(pTarget, view, vCamera, f, nMaterialFlagsHigh, image, n, pvPositions, pColors, pScales,
                                 pvOrientations, pStretches);
    if (m_arrayFrameRect.GetLength() < nFrames)
    {
        // Room grows in steps of 16, so 17 frames take 32 entries. Above 0xFFFFFFF0 adding 15
        // would wrap; such a count becomes 0 and fails below.
        const uint32_t nRounded = nFrames > 0xFFFFFFF0u ? 0 : (nFrames + 15) / 16 * 16;
        m_arrayFrameRect.ReleaseBuffer();
        if (nRounded == 0 || m_arrayFrameRect.Resize(nRounded) != 0)
            return KSystem::statusFailed;
    }
    KGLImageObject *pAtlas = image.pImage->NewAnimationReference(m_arrayFrameRect.GetBuffer(), nFrames);
    if (pAtlas != nullptr)
    {
        PrimitiveBuffer buffer;
        if (!GrowVertexArrays(4 * n, buffer) || (buffer.pIndexedList = GrowWorkArray(m_arrayIndex, 6 * n)) == nullptr)
        {
            // The atlas belongs to this call until AddTemporaryObject hands it to the target, so
            // this early exit has to delete it. After the hand-over it must not be deleted here.
            delete pAtlas;
            return KSystem::statusFailed;
        }
        K3DMaterial *pTexture = k3dGetImageDeviceTexture(pAtlas, nullptr, f | kBillboardTexture, nMaterialFlagsHigh);
        pTarget->AddTemporaryObject(pAtlas);
        MakeAtlasBillboardVertices(buffer, view, vCamera, image, m_arrayFrameRect.GetBuffer(), nFrames, n, pvPositions,
                                   pFrames, pColors, pScales, pvOrientations, pStretches);
        return pTarget->AddIndexedTriangleList(pTexture, 0, 2 * n, 4 * n, buffer.pvVertex, buffer.pvNormal,
                                               buffer.pvUVMap, buffer.pColor, buffer.pIndexedList);
    }
    // The frames do not share one image: one primitive per run of equal
    // frames, each frame's image made once per call.
    struct FrameImage
    {
        uint32_t nFrame;
        KGLImageObject *pImage;
    };
    // Remembers the frames already met in this call. Frames 3, 3, 5, 3 make three runs but only
    // two images, since the last run finds frame 3 again.
    KSystem::KArray<FrameImage> table;
    uint32_t iRun = 0;
    while (iRun < n)
    {
        const uint32_t nFrame = pFrames[iRun];
        uint32_t iEnd = iRun + 1;
        while (iEnd < n && pFrames[iEnd] == nFrame)
            ++iEnd;
        KGLImageObject *pFrameImage = nullptr;
        bool bFound = false;
        for (uint32_t k = 0; k < table.GetLength() && !bFound; ++k)
            if (table[k].nFrame == nFrame)
                pFrameImage = table[k].pImage, bFound = true;
        if (!bFound)
        {
            pFrameImage = image.pImage->NewReference(nullptr, (int32_t)nFrame, 0);
            if (pFrameImage != nullptr)
                pTarget->AddTemporaryObject(pFrameImage);
            // A frame that cannot be had is remembered as such: its runs
            // draw nothing.
            table.Add(FrameImage{nFrame, pFrameImage});
        }
        if (pFrameImage != nullptr)
        {
            // The copy keeps the caller's centre, zoom, angle and bias and exchanges only the
            // image, so a run's quads take the size of their own frame. Optional arrays are
            // advanced only when present, because null plus iRun would no longer test as null.
            BillboardImage frame = image;
            frame.pImage = pFrameImage;
            // The runs' own results are not the call's: it stands for all.
            BillboardParticle(pTarget, view, vCamera, f, nMaterialFlagsHigh, frame, iEnd - iRun, pvPositions + iRun,
                              pColors != nullptr ? pColors + iRun : nullptr,
                              pScales != nullptr ? pScales + iRun : nullptr,
                              pvOrientations != nullptr ? pvOrientations + iRun : nullptr,
                              pStretches != nullptr ? pStretches + iRun : nullptr);
        }
        iRun = iEnd;
    }
    return 0;
}

// Gives room for at least n rectangles, or null on failure. Growing discards the old contents and
// may move the buffer, so a pointer from an earlier call must not be kept across it.
K3DMeshShaper::FrameRect *K3DMeshShaper::PrepareFrameRects(uint32_t n)
{
    if (m_arrayFrameRect.GetLength() >= n)
        return m_arrayFrameRect.GetBuffer();
    if (n > 0xFFFFFFF0u)
        return nullptr;
    m_arrayFrameRect.ReleaseBuffer();
    if (m_arrayFrameRect.Resize((n + 15) / 16 * 16) != 0)
        return nullptr;
    return m_arrayFrameRect.GetBuffer();
}

// Draws one group of quads that share an image. Zero quads count as a failure here, unlike in the
// billboard calls; SpriteBillboardParticles passes neither an empty group nor a null image.
int K3DMeshShaper::AddSpriteQuads(K3DRenderBufferInterface *pTarget, const SpriteQuadView &view, KGLImageObject *pImage,
                                  uint32_t n, const FrameRect *pRects, const SpriteQuad *pQuads)
{
    if (pTarget == nullptr || n == 0 || pRects == nullptr || pQuads == nullptr || !QuadCountFits(n))
        return KSystem::statusFailed;
    K3DMaterial *pTexture = k3dGetImageDeviceTexture(pImage, nullptr, view.nMaterialFlags, view.nMaterialFlagsHigh);
    PrimitiveBuffer buffer;
    if (!GrowVertexArrays(4 * n, buffer) || (buffer.pIndexedList = GrowWorkArray(m_arrayIndex, 6 * n)) == nullptr)
        return KSystem::statusFailed;
    const double gamma = view.rRoll * kPi / 180;
    const float cg = (float)std::cos(gamma), sg = (float)std::sin(gamma);
    const K3DFloatVector v0 = Column(view.matrix, 0), v1 = Column(view.matrix, 1);
    K3DFloatMatrix rolled = view.matrix;
    // The view's roll, in degrees, turns the first two axes in their plane and leaves the third
    // alone. Both new axes come from the saved v0 and v1, so writing the first cannot disturb the
    // second.
    const K3DFloatVector r0 = AddScaled(Scale(v0, cg), v1, sg), r1 = AddScaled(Scale(v1, cg), v0, -sg);
    rolled.m00 = r0.x, rolled.m10 = r0.y, rolled.m20 = r0.z;
    rolled.m01 = r1.x, rolled.m11 = r1.y, rolled.m21 = r1.z;
    float su = 1, sv = 1;
    // A material with this flag takes coordinates as fractions of the image, others take pixels.
    // For a 256 by 128 image u = 64 becomes 0.25 and v = 64 becomes 0.5. Without a positive size
    // the factors stay 1, which avoids dividing by zero.
    if (pTexture != nullptr && (pTexture->FaceAttribute().flagsShading & shadingNormalizedUVScale) != 0)
    {
        const KGLSize size = GetImageSize(pImage);
        if (size.w > 0 && size.h > 0)
            su = 1.0f / (float)size.w, sv = 1.0f / (float)size.h;
    }
    for (uint32_t i = 0; i < n; ++i)
    {
        const SpriteQuad &q = pQuads[i];
        K3DFloatVector r = q.vPosition - view.vCamera;
        const float e = (float)r.Length();
        // At distance 100 with a bias of 5 the factor is 1.05 and the quad moves out to 105; a
        // quad no farther away than the bias stays where it is. The second test matters for a
        // negative bias, where a distance of 0 passes the first and would become the divisor.
        if (e > view.rZBias && e > 0)
            r = Scale(r, (view.rZBias + e) / e);
        const K3DFloatVector p = Add(view.vCamera, r);
        // A fresh copy for each quad keeps one quad's direction from carrying over into the next.
        K3DFloatMatrix m = rolled;
        K3DFloatVector m0 = Column(m, 0), m1 = Column(m, 1);
        if ((view.nFlags & SpriteQuadView::quadDirections) != 0)
        {
            // The quad's own roll is in radians and is applied after its direction. Without
            // quadDirections both fields are ignored and only the view's roll counts.
            m.RotateForDirection(q.vDirection);
            const float cb = (float)std::cos((double)q.rRoll), sb = (float)std::sin((double)q.rRoll);
            const K3DFloatVector t0 = Column(m, 0), t1 = Column(m, 1);
            m0 = AddScaled(Scale(t0, cb), t1, sb);
            m1 = AddScaled(Scale(t1, cb), t0, -sb);
        }
        const float w = (float)q.nWidth, h = (float)q.nHeight;
        // The hot spot lands on the quad's position: with width 32, hot x 8 and zoom 2 the edges
        // lie at -16 and 48.
        const float xs[4] = {-q.rHotX * q.rZoomX, (w - q.rHotX) * q.rZoomX, -q.rHotX * q.rZoomX,
                             (w - q.rHotX) * q.rZoomX};
        const float ys[4] = {-q.rHotY * q.rZoomY, -q.rHotY * q.rZoomY, (h - q.rHotY) * q.rZoomY,
                             (h - q.rHotY) * q.rZoomY};
        const K3DFloatVector4 normal = Point(-Column(m, 2), 0);
        for (uint32_t k = 0; k < 4; ++k)
        {
            buffer.pvVertex[4 * i + k] = Point(AddScaled(AddScaled(p, m0, xs[k]), m1, ys[k]), 0);
            buffer.pvNormal[4 * i + k] = normal;
            buffer.pColor[4 * i + k] = Color3D(q.nColorMultiply, q.nColorAdd);
        }
        // The rectangle supplies only the origin; the extent is the quad's own width and height. A
        // rectangle at x = 100 with offset 4 and width 16 covers pixels 104 to 120.
        const float ua = (float)(pRects[i].x + q.nOffsetX), va = (float)(pRects[i].y + q.nOffsetY);
        SetQuadUV(buffer.pvUVMap, i, ua * su, va * sv, (ua + w) * su, (va + h) * sv);
        QuadIndices(buffer.pIndexedList, i, kSpriteOrder);
    }
    return pTarget->AddIndexedTriangleList(pTexture, 0, 2 * n, 4 * n, buffer.pvVertex, buffer.pvNormal, buffer.pvUVMap,
                                           buffer.pColor, buffer.pIndexedList);
}

// Resolves each quad's source and frame to an image and a rectangle, then draws neighbours with
// the same image as one primitive. Images A, A, B, A make three primitives, so the caller's order
// is kept. A quad without an image draws nothing but still ends the group before it.
int K3DMeshShaper::SpriteBillboardParticles(K3DRenderBufferInterface *pTarget, const SpriteQuadView &view, uint32_t n,
                                            const SpriteQuad *pQuads)
{
    if (n == 0 || pQuads == nullptr)
        return 0;
    FrameRect *pRects = PrepareFrameRects(n);
    if (pRects == nullptr)
        return KSystem::statusFailed;
    KGLImageObject *pGroup = nullptr;
    uint32_t iGroup = 0;
    // The loop runs one step past the end: at i = n the image is null and the last group is drawn
    // by the same code as the others. At i = 0 nothing is pending and the first image only opens a
    // group.
    for (uint32_t i = 0; i <= n; ++i)
    {
        KGLImageObject *pImage = nullptr;
        if (i < n && pQuads[i].pSource != nullptr)
            pImage = pQuads[i].pSource->GetReferenceImage(&pRects[i], pQuads[i].nFrame);
        if (i < n && i > iGroup && pImage == pGroup)
            continue;
        // The finished group's own result is not the call's.
        if (i > iGroup && pGroup != nullptr)
            AddSpriteQuads(pTarget, view, pGroup, i - iGroup, pRects + iGroup, pQuads + iGroup);
        pGroup = pImage;
        iGroup = i;
    }
    return 0;
}

} // namespace KovaraGL
