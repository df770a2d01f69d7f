// The buffered context's views, render-buffer face, merge batch and replay.
// The 2D paint operations and gradations are in k3d_render_buffered_paint.cpp.
#include "threed/render/k3d_render_buffered_context.h"

#include "threed/model/k3d_surface_attribute.h"
#include "threed/render/k3d_image_draw_material.h"

#include <cstring>
#include <new>

// Records 3D drawing into one render buffer for each of three parallax views and replays it later
// on another renderer through RenderTo. State setters write to the current view's buffer and to
// the base class's stored state, which reseeds a buffer after a reset. Small lists first gather in
// one merge batch, already transformed, and FlushMergeBatch moves them into the buffer; operations
// that change what the batch would be drawn with, or where it goes, flush it beforehand. A
// buffer's lock comes before the recording lock. The global lock guards the view records and is
// held only briefly, since a recording thread may wait for it with a buffer locked.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DRenderBufferedContext, KovaraGL::K3DRenderParameterContext,
                            KovaraGL::KGLDrawContextInterface)

namespace KovaraGL {

namespace {

// The face flags every untextured paint material has ("no_shadow_object",
// "no_reflect_object", "vertex_alpha"), and each one's depth flag.
constexpr uint64_t paintMaterialFlags = shadingNoShadowObject | shadingNoReflectObject | shadingVertexAlpha;
// Indexed like m_paintMaterials: 0 leaves the depth flags clear, 1 sets shadingNoZBuffer, 2 sets
// shadingZBufferNoWrite.
constexpr uint64_t paintMaterialDepth[3] = {0, shadingNoZBuffer, shadingZBufferNoWrite};

K3DMatrix Identity()
{
    return K3DMatrix(K3DVector(1, 1, 1));
}

// The global lock, held for a scope.
class GlobalLock
{
public:
    // Released by the destructor, so early returns inside a locked scope, as in GetViewBuffer or
    // the replay's takeClear, need no unlock of their own.
    GlobalLock() { KSystem::LockGlobalCriticalSection(); }
    ~GlobalLock() { KSystem::UnlockGlobalCriticalSection(); }
    // A copy would unlock a second time for a single lock.
    GlobalLock(const GlobalLock &) = delete;
    GlobalLock &operator=(const GlobalLock &) = delete;
};

// A buffer's lock (when there is a buffer), then the recording lock: the
// one order in which both are ever taken.
class RecordingLocks
{
public:
    // With a null buffer just the recording lock guards the batch, which is how FlushMergeBatch
    // can still drop a batch that has nowhere to go.
    RecordingLocks(K3DRenderBuffer *pBuffer, KSystem::KCriticalSection &recording)
        : m_buffer(pBuffer != nullptr ? &pBuffer->GetLock() : nullptr), m_recording(&recording)
    {}
    RecordingLocks(const RecordingLocks &) = delete;
    RecordingLocks &operator=(const RecordingLocks &) = delete;

private:
    // Members are built in declaration order, whatever the initialiser list says, and destroyed in
    // reverse. Swapping these two declarations would silently reverse the lock order and could
    // deadlock against a thread that holds the buffer's lock.
    KSystem::KCriticalSectionLock m_buffer;
    KSystem::KCriticalSectionLock m_recording;
};

} // namespace

// Construction.

K3DRenderBufferedContext::K3DRenderBufferedContext()
    : m_pCurrentView(nullptr), m_pCurrentBuffer(nullptr),
      m_nGradationMode(gradationNone), m_gradationOrigin{0, 0}, m_gradationStep{0, 0}, m_gradationOffset(0),
      m_nMergedFlags(0)
{
    // Must come before ResetViewBuffers, which deletes every record's pBuffer and would otherwise
    // delete garbage. It also requires ViewRecord to stay a plain structure that may be zeroed
    // bytewise.
    std::memset(m_views, 0, sizeof m_views);
    for (int i = 0; i < 3; ++i)
    {
        K3DSurfaceAttribute attribute;
        attribute.flagsShading = paintMaterialFlags | paintMaterialDepth[i];
        attribute.nExFlags = 0;
        attribute.colorBase = Color3D(0x00FFFFFF, 0);
        m_paintMaterials[i].SetSurfaceAttribute(attribute);
        m_paintMaterials[i].EnableBackSurfaceAttribute(false);
        // The change is announced once both settings above are in place.
        m_paintMaterials[i].NotifyModified();
    }
    ResetViewBuffers();
}

// Takes no lock, so no other thread may still be recording or replaying. The body runs before
// members are destroyed, so the buffers go while the paint materials still exist. Lists still in
// the merge batch are dropped, not flushed.
K3DRenderBufferedContext::~K3DRenderBufferedContext()
{
    for (ViewRecord &record : m_views)
    {
        delete record.pBuffer;
        record.pBuffer = nullptr;
    }
    m_pCurrentBuffer = nullptr;
    m_pCurrentView = nullptr;
}

K3DRenderBuffer *K3DRenderBufferedContext::CreateRenderBuffer()
{
    return new K3DRenderBuffer();
}

// Starts over with a single fresh buffer in record 0; the buffers of the other views are made on
// demand by GetViewBuffer. Pending clears are lost with the old records. Buffer pointers obtained
// earlier dangle afterwards, including those RenderTo holds outside the global lock, so this must
// not run during a replay.
void K3DRenderBufferedContext::ResetViewBuffers()
{
    K3DRenderBuffer *pBuffer = CreateRenderBuffer();
    if (pBuffer != nullptr)
        pBuffer->EnableSortOnFlush();
    {
        GlobalLock lock;
        for (ViewRecord &record : m_views)
        {
            delete record.pBuffer;
            // Besides the buffer pointer this resets the pending clear, its colour and its flags.
            record = ViewRecord{};
        }
        m_views[0].pBuffer = pBuffer;
        const int view = m_nParallaxView;
        // Records are stored one place above the view number: view -1 is record 0, view 0 is
        // record 1 and view 1 is record 2. Any other view falls back on record 0 here.
        m_pCurrentView = &m_views[view >= -1 && view <= 1 ? view + 1 : 0];
    }
    // Called after the scope above has released the global lock; for view 0 or 1 it makes the
    // buffer that was just deleted anew.
    m_pCurrentBuffer = GetViewBuffer(m_nParallaxView);
    if (m_pCurrentBuffer == nullptr)
        return;
    const uint64_t shading = m_ocsCurrent.nShadingFlags;
    // A new buffer knows nothing of the state set so far, so flags, shader and border are copied
    // from the stored state. The 64-bit flags go over as two halves: 0x0000000500000003 becomes
    // low 3 and high 5.
    m_pCurrentBuffer->SetShadingFlag(static_cast<uint32_t>(shading), static_cast<uint32_t>(shading >> 32));
    m_pCurrentBuffer->AttachCustomShader(m_ocsCurrent.pShader);
    m_pCurrentBuffer->SetOffsetBorderColor(m_ocsCurrent.opbBorder.rgbBorder);
    m_pCurrentBuffer->SetOffsetBorderCoefficient(m_ocsCurrent.opbBorder.fpCoefficient[0],
                                                 m_ocsCurrent.opbBorder.fpCoefficient[1]);
}

// Makes the view's buffer on first use. The test and the creation share one hold of the global
// lock, so two threads asking at once get the same buffer. Returns null for a view outside -1 to
// 1.
K3DRenderBuffer *K3DRenderBufferedContext::GetViewBuffer(int view)
{
    if (view < -1 || view > 1)
        return nullptr;
    GlobalLock lock;
    ViewRecord &record = m_views[view + 1];
    if (record.pBuffer == nullptr)
    {
        record.pBuffer = CreateRenderBuffer();
        if (record.pBuffer != nullptr)
            record.pBuffer->EnableSortOnFlush();
    }
    return record.pBuffer;
}

// Takes a record index from 0 to 2, not a view number, and gives an empty record beyond that. The
// record is a copy, but its pBuffer still points at the context's own buffer: the caller must not
// delete it.
K3DRenderBufferedContext::ViewRecord K3DRenderBufferedContext::GetViewRecord(uint32_t index) const
{
    GlobalLock lock;
    return index < 3 ? m_views[index] : ViewRecord{};
}

// The paint face: stack, clear, flush.

int K3DRenderBufferedContext::PushTransformation()
{
    // The buffer's stack and the base class's stack move in step, here and in PopTransformation.
    // The batch can stay as it is, because its vertices already carry the transformation they were
    // recorded under.
    if (m_pCurrentBuffer != nullptr)
        m_pCurrentBuffer->PushTransformation();
    return K3DRenderParameterContext::PushTransformation();
}

int K3DRenderBufferedContext::PopTransformation()
{
    if (K3DRenderBuffer *pBuffer = m_pCurrentBuffer)
    {
        bool bFlush = false;
        {
            // Held across the look at the saved node and the flush, so that no list can be
            // appended between the decision and the flush. FlushMergeBatch takes the same lock
            // again, so it has to be re-entrant.
            KSystem::KCriticalSectionLock lock(&pBuffer->GetLock());
            const K3DRenderBuffer::TransformationNode *pNode = pBuffer->GetPoppedTransformation();
            // The pop changes the state later primitives are drawn with, so
            // what was merged under the present state goes out first.
            if (pNode != nullptr && !IsMergeBatchEmpty())
                bFlush = pNode->saved.pShader != pBuffer->GetCustomShader() ||
                         pNode->saved.nShadingFlags != pBuffer->GetShadingFlag();
            if (bFlush)
                FlushMergeBatch();
        }
        pBuffer->PopTransformation();
    }
    return K3DRenderParameterContext::PopTransformation();
}

int K3DRenderBufferedContext::ResetTransformation()
{
    if (m_pCurrentBuffer != nullptr)
        m_pCurrentBuffer->ResetTransformation();
    return K3DRenderParameterContext::ResetTransformation();
}

// Notes the clear for the replay, where RenderTo hands it to the renderer ahead of the recorded
// primitives. A view keeps one pending clear, so a second call before the replay overwrites the
// colour and flags of the first.
int K3DRenderBufferedContext::FillClearTarget(uint32_t argb, uint64_t clearFlags)
{
    if (m_pCurrentView == nullptr)
        return 1;
    if (m_pCurrentBuffer == nullptr || clearFlags != 0)
        Flush();
    else
    {
        // A full clear hides everything recorded so far, merged or not.
        DiscardMergeBatch();
        m_pCurrentBuffer->ClearBuffer();
    }
    // Taken only after the buffer work above, because clearing a buffer waits for replays in
    // flight and those may need this lock.
    GlobalLock lock;
    m_pCurrentView->bClearPending = true;
    m_pCurrentView->argbClear = argb;
    m_pCurrentView->nClearFlags = clearFlags;
    return 0;
}

int K3DRenderBufferedContext::Flush()
{
    if (m_pCurrentBuffer == nullptr)
        return 0;
    // The merged lists have to enter the buffer first, or the buffer's flush would miss them.
    FlushMergeBatch();
    return m_pCurrentBuffer->Flush();
}

// Moves the merged lists into the buffer but, unlike Flush, does not itself go on to flush the
// buffer.
int K3DRenderBufferedContext::Finish()
{
    FlushMergeBatch();
    return 0;
}

// The 3D operations.

void K3DRenderBufferedContext::SetCamera(const K3DMatrix &matrix, const K3DVector &vPosition)
{
    if (m_pCurrentBuffer != nullptr)
        m_pCurrentBuffer->SetBaseTransformation(matrix, vPosition);
    K3DRenderParameterContext::SetCamera(matrix, vPosition);
}

// The block must have room for a whole K3DRenderingCapacity: words not set here are written as
// zero, so whatever the caller had in it is lost. A null block gives 3.
int K3DRenderBufferedContext::GetRenderingCapacity(void *pCapacity)
{
    if (pCapacity == nullptr)
        return 3;
    uint32_t words[sizeof(K3DRenderingCapacity) / 4] = {};
    words[0] |= 3;
    words[2] |= 1;
    std::memcpy(pCapacity, words, sizeof words);
    return 0;
}

int K3DRenderBufferedContext::SelectParallaxView(int view)
{
    // Has to precede the switch, since FlushMergeBatch writes to m_pCurrentBuffer and would
    // otherwise put the old view's lists into the new view's buffer. A refused view has therefore
    // flushed the batch as well.
    FlushMergeBatch();
    // Refused before anything is stored: the stored view drives the eye
    // transform, and an unknown one would be taken for the left eye.
    if (view < -1 || view > 1)
        return 1;
    const int result = K3DRenderParameterContext::SelectParallaxView(view);
    {
        GlobalLock lock;
        m_pCurrentView = &m_views[view + 1];
    }
    m_pCurrentBuffer = GetViewBuffer(view);
    return result;
}

// Reaches just the current view's buffer; those of the other views keep their unit. A size of 100
// sets a unit of 4800.
int K3DRenderBufferedContext::SetRenderingBufferSize(uint32_t size)
{
    if (m_pCurrentBuffer != nullptr)
        m_pCurrentBuffer->SetBufferUnitSize(size * 48);
    return 0;
}

// The render-buffer face.

void K3DRenderBufferedContext::SetShadingFlag(uint32_t nFlagsLow, uint32_t nFlagsHigh)
{
    if (m_pCurrentBuffer != nullptr)
        m_pCurrentBuffer->SetShadingFlag(nFlagsLow, nFlagsHigh);
    K3DRenderParameterContext::SetShadingFlag(nFlagsLow, nFlagsHigh);
}

int32_t K3DRenderBufferedContext::AttachCustomShader(K3DCustomShader *pShader)
{
    if (m_pCurrentBuffer == nullptr)
    {
        K3DRenderParameterContext::AttachCustomShader(pShader);
        return 0;
    }
    // The batch is drawn with whatever shader the buffer has when it is flushed, so lists merged
    // so far must go out before the new one is attached.
    FlushMergeBatch();
    const int32_t result = m_pCurrentBuffer->AttachCustomShader(pShader);
    K3DRenderParameterContext::AttachCustomShader(pShader);
    return result;
}

K3DCustomShader *K3DRenderBufferedContext::GetCustomShader()
{
    // The buffer's answer wins over the stored one, as its own stack may have changed the shader.
    return m_pCurrentBuffer != nullptr ? m_pCurrentBuffer->GetCustomShader()
                                       : K3DRenderParameterContext::GetCustomShader();
}

int32_t K3DRenderBufferedContext::AddMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation,
                                                          const Color3D *pColor, int32_t nTransparency)
{
    if (m_pCurrentBuffer != nullptr)
        m_pCurrentBuffer->AddMatrixTransformation(matrix, vTranslation, pColor, nTransparency);
    // The stored state only: the buffer has its transformation already.
    if (m_pTop == nullptr)
        return K3DRenderParameterContext::SetMatrixTransformation(matrix, vTranslation, pColor, nTransparency);
    return K3DRenderParameterContext::AddMatrixTransformation(matrix, vTranslation, pColor, nTransparency);
}

int32_t K3DRenderBufferedContext::SetMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation,
                                                          const Color3D *pColor, int32_t nTransparency)
{
    if (m_pCurrentBuffer != nullptr)
        m_pCurrentBuffer->SetMatrixTransformation(matrix, vTranslation, pColor, nTransparency);
    return K3DRenderParameterContext::SetMatrixTransformation(matrix, vTranslation, pColor, nTransparency);
}

int32_t K3DRenderBufferedContext::SetCustomShaderUniform(const wchar_t *pwszName, int32_t nType, const void *pData,
                                                         uint32_t nCount)
{
    if (m_pCurrentBuffer != nullptr)
        m_pCurrentBuffer->SetCustomShaderUniform(pwszName, nType, pData, nCount);
    return 1;
}

int32_t K3DRenderBufferedContext::ResetCustomShaderUniform()
{
    return m_pCurrentBuffer != nullptr ? m_pCurrentBuffer->ResetCustomShaderUniform() : 1;
}

void K3DRenderBufferedContext::SetOffsetBorderColor(uint32_t rgbColor)
{
    if (m_pCurrentBuffer != nullptr)
        m_pCurrentBuffer->SetOffsetBorderColor(rgbColor);
    K3DRenderParameterContext::SetOffsetBorderColor(rgbColor);
}

void K3DRenderBufferedContext::SetOffsetBorderCoefficient(float fpCoefficient1, float fpCoefficient2)
{
    if (m_pCurrentBuffer != nullptr)
        m_pCurrentBuffer->SetOffsetBorderCoefficient(fpCoefficient1, fpCoefficient2);
    K3DRenderParameterContext::SetOffsetBorderCoefficient(fpCoefficient1, fpCoefficient2);
}

int32_t K3DRenderBufferedContext::SetOptionalFeature(int32_t nFeature, int32_t nParam, const void *pBlock,
                                                     uint32_t nBlockSize)
{
    if (m_pCurrentBuffer != nullptr)
        m_pCurrentBuffer->SetOptionalFeature(nFeature, nParam, pBlock, nBlockSize);
    return K3DRenderParameterContext::SetOptionalFeature(nFeature, nParam, pBlock, nBlockSize);
}

// Setting goes to both the buffer and the stored state, but reading asks the buffer and falls back
// on the stored state only when there is none.
int32_t K3DRenderBufferedContext::GetOptionalFeature(int32_t nFeature, int32_t nParam, void *pBlock,
                                                     uint32_t nBlockSize)
{
    if (m_pCurrentBuffer != nullptr)
        return m_pCurrentBuffer->GetOptionalFeature(nFeature, nParam, pBlock, nBlockSize);
    return K3DRenderParameterContext::GetOptionalFeature(nFeature, nParam, pBlock, nBlockSize);
}

int32_t K3DRenderBufferedContext::AddIndexedTriangleList(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                                                         uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                         const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                                         const Color3D *pColor, const uint32_t *pIndexedList)
{
    // Keeps 3 * nTriangles within 32 bits. The largest count let through is 1431655765, giving
    // 4294967295 indices; one more would wrap to 2.
    if (nTriangles > 0xFFFFFFFFu / 3)
        return 1;
    return AddIndexedPrimitiveList(pMaterial, nFlags, primitiveTriangle, 3 * nTriangles, nVertices, pvVertex, pvNormal,
                                   pvUVMap, pColor, pIndexedList);
}

int32_t K3DRenderBufferedContext::AddTriangleStrip(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                                                   const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                                   const K2DFloatVector *pvUVMap, const Color3D *pColor)
{
    // A strip of n triangles has n + 2 vertices, so 4 triangles take 6. The test stops the sum
    // from wrapping; index and vertex counts are equal and no index list is passed.
    if (nTriangles > 0xFFFFFFFFu - 2)
        return 1;
    return AddIndexedPrimitiveList(pMaterial, nFlags, primitiveTriangleStrip, nTriangles + 2, nTriangles + 2, pvVertex,
                                   pvNormal, pvUVMap, pColor, nullptr);
}

// Small lists go into the merge batch, the rest straight into the buffer. Order between the two is
// kept only for fenced lists: without renderFenceOrder, a list too large to merge enters the
// buffer ahead of earlier ones still waiting in the batch. A list with no vertices counts as
// success.
int32_t K3DRenderBufferedContext::AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags,
                                                          int32_t typePrimitive, uint32_t nIndices, uint32_t nVertices,
                                                          const K3DFloatVector4 *pvVertex,
                                                          const K3DFloatVector4 *pvNormal,
                                                          const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                                          const uint32_t *pIndexedList)
{
    K3DRenderBuffer *pBuffer = m_pCurrentBuffer;
    if (pBuffer == nullptr)
        return 1;
    if (nVertices == 0)
        return 0;
    if ((nFlags & renderNeverMerge) == 0 && nIndices < MergeListLimit && nVertices < MergeListLimit)
    {
        // The buffer's lock first: the direct recording below takes it too,
        // and the replaying thread's flush takes the two in this order.
        RecordingLocks locks(pBuffer, m_csRecording);
        // Flushes only when the sum would pass the maximum: with 10 places left, a list of 10
        // indices still goes in and one of 11 flushes first. The flush takes both locks again
        // while they are held here.
        if (m_mergeBatch.GetIndexCount() + nIndices > MergeMaximumIndices)
            FlushMergeBatch();
        K3DVertexTransformation transformation;
        // The present matrix, position, colour transform and transparency are handed to Append
        // with the vertices. Lists recorded under different transformations can thus share a
        // batch, which FlushMergeBatch later emits under the identity.
        pBuffer->GetCurrentTransformation(transformation.matrix, transformation.vPosition);
        pBuffer->GetCurrentColorTransform(transformation.color);
        transformation.nTransparency = pBuffer->GetCurrentTransparency();
        int32_t result = m_mergeBatch.Append(pMaterial, typePrimitive, nIndices, nVertices, 0, pvVertex, pvNormal,
                                             pvUVMap, pColor, nullptr, pIndexedList, &transformation);
        // A refusal may come from what the batch already holds, so the list is tried once more on
        // an emptied batch. If that fails too, it is recorded directly; the batch has gone out by
        // then, so the order stands.
        if (result != 0)
        {
            FlushMergeBatch();
            result = m_mergeBatch.Append(pMaterial, typePrimitive, nIndices, nVertices, 0, pvVertex, pvNormal, pvUVMap,
                                         pColor, nullptr, pIndexedList, &transformation);
        }
        if (result != 0)
            return pBuffer->AddIndexedPrimitiveList(pMaterial, nFlags, typePrimitive, nIndices, nVertices, pvVertex,
                                                    pvNormal, pvUVMap, pColor, pIndexedList);
        // The flags of all merged lists are pooled, so one fenced list fences the whole batch when
        // it is flushed.
        m_nMergedFlags |= nFlags;
        return 0;
    }
    if ((nFlags & renderFenceOrder) != 0)
        FlushMergeBatch();
    return pBuffer->AddIndexedPrimitiveList(pMaterial, nFlags, typePrimitive, nIndices, nVertices, pvVertex, pvNormal,
                                            pvUVMap, pColor, pIndexedList);
}

int32_t K3DRenderBufferedContext::AddVertexBuffer(K3DMaterial *pMaterial, uint32_t nFlags,
                                                  K3DVertexBufferInterface *pBuffer, int32_t iFirstMesh,
                                                  int32_t iEndMesh, uint32_t nInstances,
                                                  const K4DFloatMatrix *pInstanceMatrices,
                                                  const Color3D *pInstanceColors)
{
    if (m_pCurrentBuffer == nullptr)
        return 1;
    // A fenced reference comes after everything recorded before it,
    // merged lists included.
    if ((nFlags & renderFenceOrder) != 0)
        FlushMergeBatch();
    return m_pCurrentBuffer->AddVertexBuffer(pMaterial, nFlags, pBuffer, iFirstMesh, iEndMesh, nInstances,
                                             pInstanceMatrices, pInstanceColors);
}

// The image-draw face.

const KGLImageDrawMaterial *K3DRenderBufferedContext::GetImageDrawMaterial(bool *pSmooth, KGLImageObject *pImage,
                                                                           uint64_t paintFlags,
                                                                           uint64_t baseMaterialFlags,
                                                                           uint64_t extraFlags)
{
    if (m_pCurrentBuffer == nullptr)
        return nullptr;
    return m_pCurrentBuffer->GetImageDrawMaterial(pSmooth, pImage, paintFlags, baseMaterialFlags, extraFlags);
}

int K3DRenderBufferedContext::AddIndexedTriangleList(const KGLImageDrawMaterial *pMaterial, uint32_t kind,
                                                     uint32_t countTriangle, uint32_t countVertex,
                                                     const float *pPositions, const float *pNormals,
                                                     const float *pTexCoords, const uint32_t *pColors,
                                                     const uint32_t *pIndices)
{
    // The helper gets this context rather than the current buffer, so the triangles it adds pass
    // through the context's own methods and may be merged like other lists.
    return k3dAddImageDrawTriangles(static_cast<K3DRenderBufferInterface *>(this), pMaterial, kind, countTriangle,
                                    countVertex, pPositions, pNormals, pTexCoords, pColors, pIndices);
}

// The merge batch.

bool K3DRenderBufferedContext::IsMergeBatchEmpty()
{
    KSystem::KCriticalSectionLock lock(&m_csRecording);
    return m_mergeBatch.IsEmpty();
}

void K3DRenderBufferedContext::DiscardMergeBatch()
{
    RecordingLocks locks(m_pCurrentBuffer, m_csRecording);
    m_mergeBatch.Clear();
    // Goes with the batch: a fence bit left behind would make the next flush fence lists that
    // never asked for it.
    m_nMergedFlags = 0;
}

// Moves the batch into the current buffer as one list and empties it. Returns 0 when done or when
// there was nothing to move, and 1 when lists were dropped for want of a buffer. Callers may
// already hold both locks.
int K3DRenderBufferedContext::FlushMergeBatch()
{
    K3DRenderBuffer *pBuffer = m_pCurrentBuffer;
    RecordingLocks locks(pBuffer, m_csRecording);
    if (m_mergeBatch.IsEmpty())
        return 0;
    if (pBuffer == nullptr)
    {
        m_mergeBatch.Clear();
        m_nMergedFlags = 0;
        return 1;
    }
    if ((m_nMergedFlags & renderFenceOrder) != 0)
        pBuffer->Flush();
    // Push, set and pop go to the buffer itself, not to this context, so the stored state is
    // untouched and the buffer's own transformation is back afterwards. Without the identity the
    // vertices would be transformed twice.
    pBuffer->PushTransformation();
    // The merged vertices are transformed and recoloured already.
    const Color3D neutral(0xFFFFFFFF, 0);
    pBuffer->SetMatrixTransformation(Identity(), K3DVector(), &neutral, 0);
    pBuffer->AddIndexedPrimitiveList(m_mergeBatch.GetMaterial(), 0, m_mergeBatch.GetPrimitiveType(),
                                     m_mergeBatch.GetIndexCount(), m_mergeBatch.GetVertexCount(),
                                     m_mergeBatch.GetPositions(), m_mergeBatch.GetNormals(), m_mergeBatch.GetUVMaps(),
                                     m_mergeBatch.GetColors(), m_mergeBatch.GetIndices());
    // Only now, because the pointers passed to the buffer above come from the batch.
    m_mergeBatch.Clear();
    m_nMergedFlags = 0;
    pBuffer->PopTransformation();
    return 0;
}

// Replay.

int K3DRenderBufferedContext::RenderTo(K3DRenderContextInterface *pRenderer)
{
    if (pRenderer == nullptr)
        return 3;
    FlushMergeBatch();
    K3DRenderBuffer *pBuffers[3];
    {
        GlobalLock lock;
        for (int i = 0; i < 3; ++i)
            pBuffers[i] = m_views[i].pBuffer;
    }
    // Flushed outside the global lock: a recording thread holding the
    // buffer's lock may be waiting for the global lock (image look-ups).
    if (pBuffers[0] != nullptr)
        pBuffers[0]->Flush();
    const bool bPerView =
        (pBuffers[1] != nullptr && !pBuffers[1]->IsEmpty()) || (pBuffers[2] != nullptr && !pBuffers[2]->IsEmpty());
    K3DRenderBufferInterface *pTarget = static_cast<K3DRenderBufferInterface *>(pRenderer);

    // The pending clear of a record, taken under the global lock.
    auto takeClear = [this](int index, bool bReset, uint32_t &argb, uint64_t &flags) {
        GlobalLock lock;
        ViewRecord &record = m_views[index];
        if (!record.bClearPending)
            return false;
        argb = record.argbClear;
        flags = record.nClearFlags;
        if (bReset)
            record.bClearPending = false;
        return true;
    };
    uint32_t argb = 0;
    uint64_t flags = 0;

    if (!bPerView && !HasStereoTargets())
    {
        pRenderer->SelectParallaxView(stereoViewAuto);
        if (takeClear(0, true, argb, flags))
            pRenderer->FillClearTarget(argb, flags);
        if (pBuffers[0] != nullptr)
            pBuffers[0]->RenderCommittedTo(pTarget);
        return 0;
    }

    const int savedView = pRenderer->CurrentParallaxView();
    K3DMatrix savedCamera;
    K3DVector savedPosition;
    pRenderer->GetCamera(savedCamera, savedPosition);
    // What view 0 recorded is taken once and replayed for both eyes.
    uint32_t iFirst = 0, iEnd = 0;
    const bool bShared = pBuffers[0] != nullptr && pBuffers[0]->TakeCommittedRange(iFirst, iEnd);
    for (int view = 0; view <= 1; ++view)
    {
        pRenderer->SelectParallaxView(view);
        // The shared clear is read without a reset because the second eye needs it as well; it is
        // reset after the loop. An eye's own clear has one reader and is reset at once.
        if (takeClear(0, false, argb, flags) || takeClear(view + 1, true, argb, flags))
            pRenderer->FillClearTarget(argb, flags);
        ApplyParallaxViewTo(pRenderer, view);
        if (bShared)
            pBuffers[0]->RenderTakenRangeTo(pTarget, iFirst, iEnd);
        if (K3DRenderBuffer *pView = pBuffers[view + 1])
        {
            // The eye's own recording is replayed under the camera stored in this context, in
            // place of the one used for the shared recording.
            pRenderer->SetCamera(m_camera, m_vCamera);
            pView->Flush();
            pView->RenderCommittedTo(pTarget);
        }
    }
    // Pairs with the TakeCommittedRange above: done once, after both eyes have used the range, and
    // only if it was taken.
    if (bShared)
        pBuffers[0]->ReleaseEntry(true);
    {
        GlobalLock lock;
        m_views[0].bClearPending = false;
    }
    pRenderer->SelectParallaxView(savedView);
    pRenderer->SetCamera(savedCamera, savedPosition);
    return 0;
}

// Empties the recording but keeps the buffers, the current view and the stored state, whereas
// ResetViewBuffers replaces the buffers themselves.
void K3DRenderBufferedContext::ClearRecording()
{
    K3DRenderBuffer *pBuffers[3];
    {
        GlobalLock lock;
        for (int i = 0; i < 3; ++i)
        {
            pBuffers[i] = m_views[i].pBuffer;
            m_views[i].bClearPending = false;
        }
    }
    // Cleared outside the global lock: a clear waits for replays in flight,
    // which may need that lock to finish.
    DiscardMergeBatch();
    for (K3DRenderBuffer *pBuffer : pBuffers)
        if (pBuffer != nullptr)
            pBuffer->ClearBuffer();
    ReleaseTemporaryObjects();
}

// A pending clear counts as content, since replaying it would still change the target.
bool K3DRenderBufferedContext::IsRecordingEmpty()
{
    // Asked before the global lock is taken. FlushMergeBatch works on the buffer while holding the
    // recording lock and may need the global one there, so waiting for them in the opposite order
    // could deadlock.
    if (!IsMergeBatchEmpty())
        return false;
    GlobalLock lock;
    for (const ViewRecord &record : m_views)
        if (record.bClearPending || (record.pBuffer != nullptr && !record.pBuffer->IsEmpty()))
            return false;
    return true;
}

} // namespace KovaraGL
