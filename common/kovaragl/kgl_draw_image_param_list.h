// KovaraGL::KGLDrawImageParamList: image draws collected to be issued later
// in batches.  Each draw is stored with the list's transformation and
// transparency folded in, so a list filled under one transformation can be
// painted under another.  A batch is a run of consecutive draws whose
// images refer to the same underlying image (an atlas, say): it is painted
// with one DrawImages call, or turned into one indexed triangle list of a
// 3D render buffer.
#pragma once

#include "base/nsl_object.h"
#include "codec/kgl_affine.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "common/kovaragl/kgl_paint_param.h"

#include <cstdint>

namespace KovaraGL {

class KGLImageObject;
class KGLPaintContextInterface;
class KGLImageDrawRenderBuffer;

class NSL_EXPORT KGLDrawImageParamList : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLDrawImageParamList)

public:
    // A growable array of plain records; new elements are zeroed.
    template <typename T> struct Array
    {
        T *pData;
        uint32_t count;
        uint32_t capacity;
    };

    KGLDrawImageParamList();
    virtual ~KGLDrawImageParamList();

    KGLDrawImageParamList(const KGLDrawImageParamList &) = delete;
    KGLDrawImageParamList &operator=(const KGLDrawImageParamList &) = delete;

    KGLAffine *GetTransformation() { return &m_affine; }
    void SetTransformation(const KGLAffine &affine) { m_affine = affine; }
    // The given transformation applies first, then the list's.
    void AppendTransformation(const KGLAffine &affine) { m_affine.Append(affine); }
    uint32_t GetTransparency() const { return m_nTransparency; }
    void SetTransparency(uint32_t t);
    void AppendTransparency(uint32_t u);

    // Stores the draw of pImage (nothing for a null image) with the list's
    // transformation and transparency applied; a null clip stands for the
    // whole image.  0 on success, 1 when memory runs out.
    int AddDrawImage(const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip);
    // The list's own copies (entries pointing into the arrays follow them
    // when they move); null when memory runs out.
    KGLAffine *AppendAffine(const KGLAffine &affine);
    float *AppendVertices(const float *pPoints, uint32_t count);
    // Forgets every draw; the storage is kept.
    void Clear();
    bool IsEmpty() const { return m_entries.count == 0; }
    // One DrawImages call per batch; the first failure is returned.
    int Paint(KGLPaintContextInterface *pContext);
    // Adds every draw of this list, in order, to pOther under its own
    // transformation and transparency.
    int AppendTo(KGLDrawImageParamList *pOther);
    // The number of batches; *pLastCount (optional) receives the number of
    // draws of the last one.
    uint32_t CountBatches(uint32_t *pLastCount);
    // One indexed triangle list per batch that has a reference image and a
    // material sharing no bit with the exclusion masks.
    int RenderTo(KGLImageDrawRenderBuffer *pBuffer, uint32_t excludedFlags, uint32_t excludedFlags2);

    uint32_t GetCount() const { return m_entries.count; }
    const KGLPaintParam *GetEntries() const { return m_entries.pData; }
    KGLImageObject *const *GetImages() const { return m_images.pData; }
    const KGLImageRect *GetClips() const { return m_clips.pData; }
    // Capacities of the scratch arrays of RenderTo (positions, indices).
    uint32_t GetRenderPositionCapacity() const { return m_renderPositions.capacity; }
    uint32_t GetRenderIndexCapacity() const { return m_renderIndices.capacity; }

private:
    struct RenderPosition
    {
        float x, y, z, w;
    };
    struct RenderTexCoord
    {
        float u, v;
    };
    struct RenderColor
    {
        uint32_t mul, add;
    };
    struct Point
    {
        float x, y;
    };

    // The length of the batch that starts at entry first.
    uint32_t BatchLength(uint32_t first, const KGLImageObject **ppKey);
    // Points the entries' affine and vertex pointers from the old storage
    // to the new.
    void Rebase(const KGLAffine *pOldAffines, const Point *pOldVertices);
    // Calls draw(first, count) for each batch in order; the first failure
    // is returned.
    template <typename F> int ForEachBatch(F draw);
    int RenderBatch(KGLImageDrawRenderBuffer *pBuffer, uint32_t first, uint32_t count, uint32_t excludedFlags,
                    uint32_t excludedFlags2);

    KGLAffine m_affine;
    uint32_t m_nTransparency;
    Array<KGLPaintParam> m_entries;
    Array<KGLImageObject *> m_images;
    Array<KGLImageRect> m_clips;
    Array<KGLAffine> m_affines;
    Array<Point> m_vertices;
    Array<RenderPosition> m_renderPositions;
    Array<RenderTexCoord> m_renderTexCoords;
    Array<RenderColor> m_renderColors;
    Array<uint32_t> m_renderIndices;
    Array<KGLImageRect> m_referenceRects;
};

} // namespace KovaraGL
