/*
 * Records image draws with the list's transformation and transparency folded in, and later issues
 * them in runs that share a reference image. AddDrawImage fills three parallel arrays, so index i
 * names the same draw in m_entries, m_images and m_clips; matrices and polygon points are copied
 * into m_affines and m_vertices, which the entries point into. Growth of those two has to go
 * through AppendAffine or AppendVertices, which re-base the entries. Paint and RenderTo cut the
 * draws with BatchLength, and RenderBatch builds its triangles in scratch arrays that the next
 * batch overwrites.
 */
#include "common/kovaragl/kgl_draw_image_param_list.h"

#include "base/nsl_heap.h"
#include "common/kovaragl/kgl_image_draw_render_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context_interface.h"

#include <cmath>
#include <cstdint>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLDrawImageParamList, NSLObject)

namespace KovaraGL {

KGLImageDrawRenderBuffer::~KGLImageDrawRenderBuffer() {}

namespace {

// Makes room for needed elements: the capacity grows by half (rounded down
// to a multiple of 8) or to needed rounded up to a multiple of 8, whichever
// is larger.  The new elements are zeroed.  False when memory runs out (the
// array is then unchanged).
template <typename T> bool Reserve(KGLDrawImageParamList::Array<T> &a, uint64_t needed)
{
    if (needed <= a.capacity)
        return true;
    // Half as much again, rounded up to a multiple of 8: a capacity of 8 gives 8 + 4 + 7 = 19,
    // masked to 16, and 16 gives 24.
    const uint64_t grown = (uint64_t(a.capacity) + a.capacity / 2 + 7) & ~uint64_t(7);
    const uint64_t wanted = (needed + 7) & ~uint64_t(7);
    const uint64_t capacity = grown > wanted ? grown : wanted;
    if (capacity * sizeof(T) > 0x7FFFFFFFu)
        return false;
    void *p = nslHeapAllocate(nullptr, static_cast<uint32_t>(capacity * sizeof(T)), 0);
    if (p == nullptr)
        return false;
    std::memset(p, 0, static_cast<size_t>(capacity * sizeof(T)));
    if (a.pData != nullptr)
    {
        std::memcpy(p, static_cast<const void *>(a.pData), a.count * sizeof(T));
        nslHeapFree(nullptr, a.pData, 0);
    }
    a.pData = static_cast<T *>(p);
    a.capacity = static_cast<uint32_t>(capacity);
    return true;
}

template <typename T> void Release(KGLDrawImageParamList::Array<T> &a)
{
    if (a.pData != nullptr)
        nslHeapFree(nullptr, a.pData, 0);
    a.pData = nullptr;
    a.count = 0;
    a.capacity = 0;
}

uint32_t Clamp(uint32_t t) { return t > kglTransparencyMax ? kglTransparencyMax : t; }

// Each byte is scaled on its own and rounded down: a factor of 256 keeps it, 128 turns 0xFF into
// 0x7F.
uint32_t ScaleChannels(uint32_t argb, uint32_t factor)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
        out |= ((((argb >> shift) & 0xFFu) * factor) >> 8) << shift;
    return out;
}

} // namespace

KGLDrawImageParamList::KGLDrawImageParamList()
    : m_nTransparency(0), m_entries(), m_images(), m_clips(), m_affines(), m_vertices(), m_renderPositions(),
      m_renderTexCoords(), m_renderColors(), m_renderIndices(), m_referenceRects()
{
    m_affine.SetIdentity();
}

KGLDrawImageParamList::~KGLDrawImageParamList()
{
    Release(m_entries);
    Release(m_images);
    Release(m_clips);
    Release(m_affines);
    Release(m_vertices);
    Release(m_renderPositions);
    Release(m_renderTexCoords);
    Release(m_renderColors);
    Release(m_renderIndices);
    Release(m_referenceRects);
}

void KGLDrawImageParamList::SetTransparency(uint32_t t) { m_nTransparency = Clamp(t); }

void KGLDrawImageParamList::AppendTransparency(uint32_t u)
{
    // Opacities multiply here, an opacity being the maximum minus the transparency. This test
    // keeps the unsigned subtraction of u from wrapping; the shift rounds the product down, hence
    // the transparency up.
    if (u >= kglTransparencyMax)
        m_nTransparency = kglTransparencyMax;
    else
        m_nTransparency = kglTransparencyMax - (((kglTransparencyMax - m_nTransparency) * (kglTransparencyMax - u)) >> 8);
}

// Called right after a growth, with null for the array that did not move. It relies on each stored
// pointer being null or inside the list's own array, which AddDrawImage ensures; the distance from
// the old base then gives the element's index.
void KGLDrawImageParamList::Rebase(const KGLAffine *pOldAffines, const Point *pOldVertices)
{
    // Offsets are taken as addresses: the old storage is already released.
    const uintptr_t oldAffines = reinterpret_cast<uintptr_t>(pOldAffines);
    const uintptr_t oldVertices = reinterpret_cast<uintptr_t>(pOldVertices);
    for (uint32_t i = 0; i < m_entries.count; ++i)
    {
        KGLPaintParam &e = m_entries.pData[i];
        if (pOldAffines != nullptr && e.pAffine != nullptr)
            e.pAffine = m_affines.pData + (reinterpret_cast<uintptr_t>(e.pAffine) - oldAffines) / sizeof(KGLAffine);
        if (pOldVertices != nullptr && e.pVertices != nullptr)
            e.pVertices = reinterpret_cast<const float *>(
                m_vertices.pData + (reinterpret_cast<uintptr_t>(e.pVertices) - oldVertices) / sizeof(Point));
    }
}

// The returned address holds only until the next growth of m_affines: Rebase corrects stored
// entries, not pointers kept by a caller.
KGLAffine *KGLDrawImageParamList::AppendAffine(const KGLAffine &affine)
{
    const KGLAffine copy = affine; // the argument may live in the array
    KGLAffine *pOld = m_affines.pData;
    if (!Reserve(m_affines, uint64_t(m_affines.count) + 1))
        return nullptr;
    if (pOld != nullptr && pOld != m_affines.pData)
        Rebase(pOld, nullptr);
    KGLAffine *p = m_affines.pData + m_affines.count++;
    *p = copy;
    return p;
}

float *KGLDrawImageParamList::AppendVertices(const float *pPoints, uint32_t count)
{
    if (pPoints == nullptr && count != 0)
        return nullptr;
    Point *pOld = m_vertices.pData;
    // The points may lie in the array itself: note their offset.
    const bool inside = pOld != nullptr && reinterpret_cast<const Point *>(pPoints) >= pOld &&
                        reinterpret_cast<const Point *>(pPoints) < pOld + m_vertices.count;
    const ptrdiff_t offset = inside ? reinterpret_cast<const Point *>(pPoints) - pOld : 0;
    if (!Reserve(m_vertices, uint64_t(m_vertices.count) + count))
        return nullptr;
    if (pOld != nullptr && pOld != m_vertices.pData)
    {
        Rebase(nullptr, pOld);
        if (inside)
            pPoints = reinterpret_cast<const float *>(m_vertices.pData + offset);
    }
    Point *p = m_vertices.pData + m_vertices.count;
    if (count != 0)
        std::memmove(p, pPoints, count * sizeof(Point));
    m_vertices.count += count;
    return reinterpret_cast<float *>(p);
}

int KGLDrawImageParamList::AddDrawImage(const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip)
{
    if (pImage == nullptr)
        return 0;
    const uint64_t needed = uint64_t(m_entries.count) + 1;
    // All three grow before anything is stored, so the appends at the end cannot fail and the
    // arrays stay equally long.
    if (!Reserve(m_entries, needed) || !Reserve(m_images, needed) || !Reserve(m_clips, needed))
        return 1;

    KGLPaintParam entry = param;
    const bool fixed = (param.nFlags & paintFixedPosition) != 0;
    // There are two ways to place the draw: a combined matrix of its own or, when neither
    // condition holds, a plain shift of ptPaint by a13 and a23, which needs no element of
    // m_affines.
    if (param.pAffine != nullptr || m_affine.IsNotIdentity(1e-5))
    {
        KGLAffine own;
        param.GetTransformation(&own);
        KGLAffine product = m_affine;
        product.Append(own);
        // Stored first: its growth re-bases the entries already there.
        KGLAffine *pCopy = AppendAffine(product);
        if (pCopy == nullptr)
            return 1;
        entry.pAffine = pCopy;
        // RenderBatch adds ptPaint after the matrix, so a position kept here would be added to the
        // matrix's result.
        entry.ptPaint = KGLPoint(0, 0);
    }
    else
    {
        double tx = m_affine.a13;
        double ty = m_affine.a23;
        if (fixed)
        {
            // Fixed positions count 1/65536 pixel: a shift of 2.5 becomes 163840 exactly, while a
            // whole-pixel position takes lround(2.5) = 3.
            tx *= 65536.0;
            ty *= 65536.0;
        }
        entry.ptPaint.x = param.ptPaint.x + static_cast<int32_t>(std::lround(tx));
        entry.ptPaint.y = param.ptPaint.y + static_cast<int32_t>(std::lround(ty));
        entry.pAffine = nullptr;
    }
    if ((param.nFlags & paintPolygonShaped) != 0 && param.pVertices != nullptr && param.countVertex != 0)
    {
        float *pCopy = AppendVertices(param.pVertices, param.countVertex);
        if (pCopy == nullptr)
            return 1;
        entry.pVertices = pCopy;
    }
    else
    {
        // Without points an entry keeps its polygon flag but has nothing to draw, and RenderBatch
        // skips it.
        entry.pVertices = nullptr;
        entry.countVertex = 0;
    }
    // The opacities multiply: with the list at 0 the draw keeps its own value, with the draw at 0
    // it takes the list's, and either at the maximum gives the maximum. Clamp keeps the
    // subtraction from wrapping.
    entry.nTransparency =
        kglTransparencyMax -
        (kglTransparencyMax - Clamp(param.nTransparency)) * (kglTransparencyMax - m_nTransparency) / kglTransparencyMax;

    m_entries.pData[m_entries.count++] = entry;
    // The pointer alone is kept and the destructor leaves images alone, so the image must outlive
    // the use of its draw.
    m_images.pData[m_images.count++] = pImage;
    if (pClip != nullptr)
        m_clips.pData[m_clips.count++] = *pClip;
    else
    {
        const KGLSize size = pImage->GetImageSize();
        m_clips.pData[m_clips.count++] = KGLImageRect(0, 0, size.w, size.h);
    }
    return 0;
}

// Matrices and points can go with the entries, since nothing else in the list points to them. The
// list's own transformation and transparency stay as set.
void KGLDrawImageParamList::Clear()
{
    m_entries.count = 0;
    m_images.count = 0;
    m_clips.count = 0;
    m_affines.count = 0;
    m_vertices.count = 0;
}

int KGLDrawImageParamList::AppendTo(KGLDrawImageParamList *pOther)
{
    // Appending a list to itself would raise m_entries.count on each pass and keep moving the end
    // of the loop below away.
    if (pOther == nullptr || pOther == this)
        return 3;
    int result = 0;
    for (uint32_t i = 0; i < m_entries.count; ++i)
    {
        if (pOther->AddDrawImage(m_entries.pData[i], m_images.pData[i], &m_clips.pData[i]) != 0)
            result = 1;
    }
    return result;
}

// first must be a valid index, as its image is read before any test. The result is at least 1,
// which moves the callers' loops forward. Images with a null reference match each other.
uint32_t KGLDrawImageParamList::BatchLength(uint32_t first, const KGLImageObject **ppKey)
{
    const KGLImageObject *key = m_images.pData[first]->GetReferenceImage(nullptr, -1);
    uint32_t end = first + 1;
    while (end < m_entries.count && m_images.pData[end]->GetReferenceImage(nullptr, -1) == key)
        ++end;
    if (ppKey != nullptr)
        *ppKey = key;
    return end - first;
}

// For references A A B A the batches have 2, 1 and 1 draws, so the result is 3 and *pLastCount is
// 1; the last A stays apart, which keeps the drawing order. An empty list gives 0 for both.
uint32_t KGLDrawImageParamList::CountBatches(uint32_t *pLastCount)
{
    uint32_t batches = 0;
    uint32_t last = 0;
    for (uint32_t first = 0; first < m_entries.count; first += last)
    {
        last = BatchLength(first, nullptr);
        ++batches;
    }
    if (pLastCount != nullptr)
        *pLastCount = last;
    return batches;
}

// A failing batch does not stop the ones after it.
template <typename F> int KGLDrawImageParamList::ForEachBatch(F draw)
{
    int result = 0;
    uint32_t count = 0;
    for (uint32_t first = 0; first < m_entries.count; first += count)
    {
        count = BatchLength(first, nullptr);
        const int r = draw(first, count);
        if (r != 0 && result == 0)
            result = r;
    }
    return result;
}

int KGLDrawImageParamList::Paint(KGLPaintContextInterface *pContext)
{
    if (pContext == nullptr)
        return 3;
    return ForEachBatch([&](uint32_t first, uint32_t count) {
        return pContext->DrawImages(count, m_entries.pData + first, m_images.pData + first, m_clips.pData + first);
    });
}

int KGLDrawImageParamList::RenderTo(KGLImageDrawRenderBuffer *pBuffer, uint32_t excludedFlags,
                                    uint32_t excludedFlags2)
{
    if (pBuffer == nullptr)
        return 3;
    return ForEachBatch([&](uint32_t first, uint32_t count) {
        return RenderBatch(pBuffer, first, count, excludedFlags, excludedFlags2);
    });
}

// Writes the batch as triangle fans and hands them over in a single call. A batch with no
// reference image, no accepted material or no drawable shape adds nothing and returns 0, so it
// does not count as a failure.
int KGLDrawImageParamList::RenderBatch(KGLImageDrawRenderBuffer *pBuffer, uint32_t first, uint32_t count,
                                       uint32_t excludedFlags, uint32_t excludedFlags2)
{
    if (!Reserve(m_referenceRects, count))
        return 1;
    m_referenceRects.count = count;
    KGLImageObject *pReference = m_images.pData[first]->GetReferenceImage(&m_referenceRects.pData[0], 0);
    if (pReference == nullptr)
        return 0;
    for (uint32_t i = 1; i < count; ++i)
    {
        // The scratch array may still hold a rectangle of an earlier batch, so a failed query must
        // overwrite it.
        if (m_images.pData[first + i]->GetReferenceRect(&m_referenceRects.pData[i], 0) != 0)
            m_referenceRects.pData[i] = KGLImageRect();
    }

    const KGLImageDrawMaterial *pMaterial =
        pBuffer->GetImageDrawMaterial(nullptr, pReference, m_entries.pData[first].nFlags, 0, 0);
    if (pMaterial == nullptr || (pMaterial->nFlags & excludedFlags) != 0 || (pMaterial->nFlags2 & excludedFlags2) != 0)
        return 0;

    // The fans' sizes first, so that the scratch arrays grow once.
    uint64_t countVertex = 0;
    uint64_t countTriangle = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        const KGLPaintParam &e = m_entries.pData[first + i];
        uint32_t n = 4;
        if ((e.nFlags & paintPolygonShaped) != 0)
            n = e.pVertices != nullptr && e.countVertex >= 3 ? e.countVertex : 0;
        if (n != 0)
        {
            countVertex += n;
            countTriangle += n - 2;
        }
    }
    if (countTriangle == 0)
        return 0;
    if (countVertex > 0x7FFFFFFFu || countTriangle * 3 > 0x7FFFFFFFu)
        return 1;
    if (!Reserve(m_renderPositions, countVertex) || !Reserve(m_renderTexCoords, countVertex) ||
        !Reserve(m_renderColors, countVertex) || !Reserve(m_renderIndices, countTriangle * 3))
        return 1;

    uint32_t vertex = 0;
    uint32_t index = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        const KGLPaintParam &e = m_entries.pData[first + i];
        const KGLImageRect &clip = m_clips.pData[first + i];
        const KGLImageRect &place = m_referenceRects.pData[i];
        float quad[8];
        const float *pPoints = quad;
        uint32_t n = 4;
        if ((e.nFlags & paintPolygonShaped) != 0)
        {
            // This test must match the counting pass above; a shape written here but not counted
            // there would run past the reserved arrays.
            if (e.pVertices == nullptr || e.countVertex < 3)
                continue;
            pPoints = e.pVertices;
            n = e.countVertex;
        }
        else
        {
            const float w = static_cast<float>(clip.w);
            const float h = static_cast<float>(clip.h);
            const float corners[8] = {0, 0, 0, h, w, h, w, 0};
            std::memcpy(quad, corners, sizeof(quad));
        }

        const bool fixed = (e.nFlags & paintFixedPosition) != 0;
        const double scale = fixed ? 1.0 / 65536.0 : 1.0;
        const float px = static_cast<float>(e.ptPaint.x * scale);
        const float py = static_cast<float>(e.ptPaint.y * scale);
        const float z = (e.nFlags & paintWithZOrder) != 0 ? e.zOrder : 0.0f;
        // Texture positions are pixels of the reference image: with the image placed at 64 and a
        // clip starting at 10, a point at 5 samples 64 + 10 + 5 = 79.
        const float du = static_cast<float>(place.x + clip.x);
        const float dv = static_cast<float>(place.y + clip.y);

        const uint32_t t = Clamp(e.nTransparency);
        const uint32_t apply = static_cast<uint32_t>((e.nFlags & paintMaskApply) >> paintApplyShifter);
        uint32_t mul = apply == (paintApplyColorMul >> paintApplyShifter) ? e.rgbColorParam : 0x00FFFFFFu;
        // The top byte carries the opacity: t = 64 gives 191, or 0xBF. The comparison matters for
        // t = 256, where 255 - t would wrap and shift into a full alpha.
        mul = (mul & 0x00FFFFFFu) | (t < kglTransparencyMax ? (255u - t) << 24 : 0u);
        uint32_t add = apply == (paintApplyColorAdd >> paintApplyShifter) ? e.rgbColorParam : 0u;
        if (t < kglTransparencyMax)
            add = ScaleChannels(add, kglTransparencyMax - t);

        const uint32_t base = vertex;
        for (uint32_t k = 0; k < n; ++k)
        {
            float xy[2] = {pPoints[2 * k], pPoints[2 * k + 1]};
            if (e.pAffine != nullptr)
                e.pAffine->TransformPoints(xy, xy, 1);
            m_renderPositions.pData[vertex] = RenderPosition{xy[0] + px, xy[1] + py, z, 0.0f};
            m_renderTexCoords.pData[vertex] = RenderTexCoord{pPoints[2 * k] + du, pPoints[2 * k + 1] + dv};
            m_renderColors.pData[vertex] = RenderColor{mul, add};
            ++vertex;
        }
        // Each triangle joins the first point with two neighbours: a rectangle at base 8 gives 8,
        // 9, 10 and 8, 10, 11.
        for (uint32_t k = 2; k < n; ++k)
        {
            m_renderIndices.pData[index++] = base;
            m_renderIndices.pData[index++] = base + k - 1;
            m_renderIndices.pData[index++] = base + k;
        }
    }
    m_renderPositions.count = vertex;
    m_renderTexCoords.count = vertex;
    m_renderColors.count = vertex;
    m_renderIndices.count = index;
    // The next batch reuses these arrays, so the buffer has to be done with them when the call
    // returns.
    return pBuffer->AddIndexedTriangleList(pMaterial, 3, index / 3, vertex, &m_renderPositions.pData[0].x, nullptr,
                                           &m_renderTexCoords.pData[0].u, &m_renderColors.pData[0].mul,
                                           m_renderIndices.pData);
}

} // namespace KovaraGL
