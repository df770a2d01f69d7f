/*
 * Keeps the state that paint targets share: the attached images, the view, the default paint flags
 * and a linked stack of transformation levels. An empty stack stands for the identity and full
 * opacity. Append and Set change the top level and create one when there is none, while Push
 * copies the top so that a later Pop brings the old values back. Meshes, image lists and triangles
 * are broken down into calls of the virtual DrawImage, which a subclass supplies. Null arguments
 * are answered with 3, other failures with 1.
 */
#include "common/kovaragl/kgl_paint_parameter_context.h"

#include "base/nsl_heap.h"
#include "common/kovaragl/kgl_image_object.h"

#include <algorithm>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLPaintParameterContext, KovaraGL::KGLPaintContextInterface)

namespace KovaraGL {

namespace {

// Needed where a transparency is stored directly; kglCombineTransparency limits its operands
// itself.
uint32_t ClampTransparency(uint32_t t)
{
    return t > kglTransparencyMax ? kglTransparencyMax : t;
}

} // namespace

KGLPaintParameterContext::KGLPaintParameterContext()
    : m_pTarget(nullptr), m_pZBuffer(nullptr), m_rectView(), m_pTransform(nullptr), m_nPaintFlags(paintSmoothStretch)
{
}

KGLPaintParameterContext::~KGLPaintParameterContext()
{
    // The levels come from nslHeapAllocate and have no other owner, so they are freed here one by
    // one.
    ResetTransformation();
}

KGLImageObject *KGLPaintParameterContext::GetTargetImage()
{
    return m_pTarget;
}

KGLImageObject *KGLPaintParameterContext::GetTargetZBuffer()
{
    return m_pZBuffer;
}

int KGLPaintParameterContext::GetViewPort(KGLImageRect *pRect)
{
    if (pRect == nullptr)
        return 3;
    *pRect = m_rectView;
    return 0;
}

int KGLPaintParameterContext::AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer,
                                                const KGLImageRect *pView)
{
    // The pointers are stored before any check, so attaching null also drops the former target.
    // They are borrowed: nothing here deletes the images.
    m_pTarget = pTarget;
    m_pZBuffer = pZBuffer;
    if (pTarget == nullptr)
        return 3;
    KGLImageInfo info;
    if (pTarget->GetImageInfo(&info) != 0)
        return 1;
    // The full image stays the view unless a non-empty intersection replaces it below.
    m_rectView = KGLImageRect(0, 0, info.width, info.height);
    if (pView == nullptr)
        return 0;
    // Intersect as inclusive corner rectangles, in 64 bits so that no
    // width from a script can overflow the right edge.
    const int64_t left = std::max<int64_t>(0, pView->x);
    const int64_t top = std::max<int64_t>(0, pView->y);
    // For an image 100 wide and a view with x = -10 and w = 50, left is 0 and right is min(99, 39)
    // = 39, which gives a width of 40.
    const int64_t right = std::min<int64_t>(int64_t(info.width) - 1, int64_t(pView->x) + pView->w - 1);
    const int64_t bottom = std::min<int64_t>(int64_t(info.height) - 1, int64_t(pView->y) + pView->h - 1);
    // A width or height of zero puts the far corner one short of the near one, so it counts as
    // empty here, like a view wholly outside the image.
    if (right < left || bottom < top)
        return 1;
    m_rectView = KGLImageRect(int32_t(left), int32_t(top), int32_t(right - left + 1), int32_t(bottom - top + 1));
    return 0;
}

int KGLPaintParameterContext::DetachTargetImage()
{
    // The view and the transformation stack are left alone; only the images are forgotten.
    m_pTarget = nullptr;
    m_pZBuffer = nullptr;
    return 0;
}

// Links a new level on top and returns it, or returns null with the stack unchanged when memory
// runs out. The transparency is stored as given, so callers pass one already within 0 to 256.
KGLPaintParameterContext::TransformLevel *KGLPaintParameterContext::PushLevel(const KGLAffine &affine,
                                                                              uint32_t transparency)
{
    // The memory is raw and no constructor runs, so each field is assigned below before the level
    // is linked in.
    auto *pLevel = static_cast<TransformLevel *>(nslHeapAllocate(nullptr, sizeof(TransformLevel), 0));
    if (pLevel == nullptr)
        return nullptr;
    pLevel->pNext = m_pTransform;
    pLevel->affine = affine;
    pLevel->transparency = transparency;
    m_pTransform = pLevel;
    return pLevel;
}

int KGLPaintParameterContext::AppendTransformation(const KGLAffine &affine, uint32_t transparency)
{
    // With nothing to append to, the affine becomes the first level as it is.
    if (m_pTransform == nullptr)
        return PushLevel(affine, ClampTransparency(transparency)) != nullptr ? 0 : 1;
    m_pTransform->affine.Append(affine);
    m_pTransform->transparency = kglCombineTransparency(m_pTransform->transparency, transparency);
    return 0;
}

int KGLPaintParameterContext::SetTransformation(const KGLAffine &affine, uint32_t transparency)
{
    if (m_pTransform == nullptr)
        return PushLevel(affine, ClampTransparency(transparency)) != nullptr ? 0 : 1;
    // Only the top level is overwritten; levels saved by earlier pushes keep their values.
    m_pTransform->affine = affine;
    m_pTransform->transparency = ClampTransparency(transparency);
    return 0;
}

int KGLPaintParameterContext::CurrentAffine(KGLAffine *pAffine)
{
    if (pAffine == nullptr)
        return 3;
    if (m_pTransform == nullptr)
    {
        // The status 1 tells an empty stack from a level that happens to hold the identity; the
        // output is valid in both cases.
        pAffine->SetIdentity();
        return 1;
    }
    *pAffine = m_pTransform->affine;
    return 0;
}

int KGLPaintParameterContext::CurrentTransparency()
{
    return m_pTransform != nullptr ? int(m_pTransform->transparency) : 0;
}

int KGLPaintParameterContext::PushTransformation()
{
    // The new level starts as a copy of the top, so painting is unchanged until an Append or Set.
    // On an empty stack it is an identity, opaque level, and the matching Pop leaves the stack
    // empty again.
    KGLAffine affine;
    uint32_t transparency = 0;
    if (m_pTransform != nullptr)
    {
        affine = m_pTransform->affine;
        transparency = m_pTransform->transparency;
    }
    else
        affine.SetIdentity();
    return PushLevel(affine, transparency) != nullptr ? 0 : 1;
}

int KGLPaintParameterContext::PopTransformation()
{
    TransformLevel *pLevel = m_pTransform;
    if (pLevel == nullptr)
        return 1;
    // The next level is read before the memory holding the link is freed.
    m_pTransform = pLevel->pNext;
    nslHeapFree(nullptr, pLevel, 0);
    return 0;
}

int KGLPaintParameterContext::ResetTransformation()
{
    // Drops the whole stack, including levels whose pushes have not been popped yet.
    while (m_pTransform != nullptr)
        PopTransformation();
    return 0;
}

uint64_t KGLPaintParameterContext::SetPaintFlags(uint64_t flags)
{
    m_nPaintFlags = flags;
    return m_nPaintFlags;
}

uint64_t KGLPaintParameterContext::GetPaintFlags()
{
    return m_nPaintFlags;
}

// Splits each grid cell into two triangles and draws each as a polygon-shaped image with its own
// affine, so a mesh of 4 x 3 cells makes 24 DrawImage calls. Triangles are used because three
// point pairs fix an affine exactly, where four corners in general do not.
int KGLPaintParameterContext::DrawMesh(const float *pDestination, const float *pSource, uint32_t width,
                                       uint32_t height, const KGLPaintParam &param, KGLImageObject *pImage,
                                       const KGLImageRect *pClip)
{
    // A missing destination is accepted for an empty mesh, but a missing image is not.
    if (pImage == nullptr || (pDestination == nullptr && width != 0 && height != 0))
        return 3;
    if (width == 0 || height == 0)
        return 0;
    KGLImageRect rect;
    // The clip acts as the source rectangle the grid is spread over; it is not handed to
    // DrawImage, where the triangle itself bounds what is painted.
    if (pClip != nullptr)
        rect = *pClip;
    else
    {
        KGLImageInfo info;
        if (pImage->GetImageInfo(&info) != 0)
            return 1;
        rect = KGLImageRect(0, 0, info.width, info.height);
    }
    // Cell size in source pixels: a rectangle 100 wide over 4 cells gives 25, so grid column 4
    // falls on its right edge at 100.
    const float cw = float(rect.w) / float(width);
    const float ch = float(rect.h) / float(height);
    // A row has one point more than it has cells. With 4 cells the stride is 5, and point (1, 2)
    // is entry 2 * 5 + 1 = 11, held in floats 22 and 23.
    const uint32_t stride = width + 1;

    // Source corner of grid point (i, j), from the source mesh or the even
    // spread over the source rectangle.
    auto sourceCorner = [&](uint32_t i, uint32_t j, float *pOut) {
        if (pSource != nullptr)
        {
            pOut[0] = pSource[(j * stride + i) * 2];
            pOut[1] = pSource[(j * stride + i) * 2 + 1];
        }
        else
        {
            pOut[0] = float(rect.x) + float(i) * cw;
            pOut[1] = float(rect.y) + float(j) * ch;
        }
    };
    auto destinationCorner = [&](uint32_t i, uint32_t j, float *pOut) {
        pOut[0] = pDestination[(j * stride + i) * 2];
        pOut[1] = pDestination[(j * stride + i) * 2 + 1];
    };

    // The copy keeps the caller's position, transparency and colour operand, while its affine and
    // vertices are replaced for each triangle.
    KGLPaintParam draw = param;
    draw.nFlags |= paintPolygonShaped | paintDelayable | paintOrderNoCare;
    KGLAffine affine;
    // The affine and the corner array are locals reused for each triangle, so a DrawImage that
    // defers its work has to copy both before it returns.
    draw.pAffine = &affine;
    draw.countVertex = 3;
    float src[6], dst[6];
    // Corner order of the two triangles of a cell: (P00, P10, P01), then
    // (P10, P01, P11).
    static const uint32_t s_corners[2][3][2] = {{{0, 0}, {1, 0}, {0, 1}}, {{1, 0}, {0, 1}, {1, 1}}};
    // Cells go row by row, left to right, which makes the second triangle of the bottom right cell
    // the last draw.
    for (uint32_t j = 0; j < height; ++j)
    {
        for (uint32_t i = 0; i < width; ++i)
        {
            for (int t = 0; t < 2; ++t)
            {
                for (int k = 0; k < 3; ++k)
                {
                    sourceCorner(i + s_corners[t][k][0], j + s_corners[t][k][1], src + 2 * k);
                    destinationCorner(i + s_corners[t][k][0], j + s_corners[t][k][1], dst + 2 * k);
                }
                // The mesh's final draw is neither deferred nor reordered.
                if (t == 1 && i + 1 == width && j + 1 == height)
                    draw.nFlags &= ~uint64_t(paintDelayable | paintOrderNoCare);
                // Maps the source corners onto the destination corners. Both triangles of a cell
                // share the edge P10 to P01, so they meet along the same line.
                affine.MappingOf(dst, src);
                draw.pVertices = src;
                // A single triangle that fails leaves the rest of the mesh to
                // be drawn; the mesh reports success as a whole.
                DrawImage(draw, pImage, nullptr);
            }
        }
    }
    return 0;
}

int KGLPaintParameterContext::DrawImages(uint32_t count, const KGLPaintParam *pParams, KGLImageObject *const *pImages,
                                         const KGLImageRect *pClips)
{
    if (count != 0 && (pParams == nullptr || pImages == nullptr))
        return 3;
    int result = 0;
    // Each entry is drawn whatever the one before returned, and the status handed back is that of
    // the last. A count of zero gives 0 and reads neither array.
    for (uint32_t k = 0; k < count; ++k)
        result = DrawImage(pParams[k], pImages[k], pClips != nullptr ? pClips + k : nullptr);
    return result;
}

// Both arrays hold three points, six floats each. The delay and order flags stay as the caller set
// them, unlike in DrawMesh.
int KGLPaintParameterContext::DrawImageTriangle(const float *pDestination, const float *pSource,
                                                const KGLPaintParam &param, KGLImageObject *pImage)
{
    if (pDestination == nullptr || pSource == nullptr)
        return 3;
    KGLAffine affine;
    affine.MappingOf(pDestination, pSource);
    KGLPaintParam draw = param;
    draw.nFlags |= paintPolygonShaped;
    // Replaces any affine in param, and lives only until this call returns.
    draw.pAffine = &affine;
    draw.pVertices = pSource;
    draw.countVertex = 3;
    return DrawImage(draw, pImage, nullptr);
}

} // namespace KovaraGL
