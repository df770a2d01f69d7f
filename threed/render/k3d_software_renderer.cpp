// The software renderer's faces: the paint operations through the embedded
// paint buffer, the stored 3D state with the eye-space lights and the vertex
// fog, and the recording of triangle lists into jobs.  The rasterising
// itself is in k3d_software_raster.cpp and k3d_software_pixel.cpp.
#include "threed/render/k3d_software_renderer.h"

#include "common/kovaragl/kgl_image_object.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_mesh_geometry.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/render/k3d_render_buffer.h"
#include "threed/render/k3d_render_variant_buffer.h"

#include <algorithm>
#include <cstring>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSoftwareRenderer, KovaraGL::K3DRenderParameterContext)

namespace KovaraGL {

namespace {

// One pointer shared by all renderers in the process. Nothing here deletes it, so the device stays
// owned by whoever registered it, and it reads as null until SetFirstSoftwareDevice is called.
K3DRenderDevice *s_pFirstSoftwareDevice = nullptr;

} // namespace

void K3DSoftwareRenderer::SetFirstSoftwareDevice(K3DRenderDevice *pDevice)
{
    s_pFirstSoftwareDevice = pDevice;
}

K3DRenderDevice *K3DSoftwareRenderer::GetFirstSoftwareDevice()
{
    return s_pFirstSoftwareDevice;
}

K3DSoftwareRenderer::K3DSoftwareRenderer()
    : m_pQueueHead(nullptr), m_pQueueTail(nullptr), m_nQueued(0), m_pCurrentJob(nullptr), m_iSlot(0),
      m_iNextTriangle(0), m_nWorkerRecords(0), m_bReady(false), m_pipeline(), m_textureView(),
      m_pLockedTexture(nullptr), m_bStop(false), m_nExtraWorkers(0), m_fpuX87(0x027F), m_fpuMxcsr(0x1F80),
      m_b3DBegun(false), m_bTrace(false)
{
    m_eventWork.Create(false);
    m_eventWorkerFinished.Create(false);
    m_jobs.SetBlockSize(KSystem::KStackBuffer::DefaultBlockSize);
    // Each slot starts unoccupied, with bottom below top (-1 against 0), so its row range is empty
    // until a triangle is loaded into it.
    for (TriangleSlot &slot : m_slots)
    {
        slot.busy = false;
        slot.loaded = false;
        slot.pipe = Pipeline();
        slot.texture = TextureView();
        slot.pRows = nullptr;
        slot.top = 0;
        slot.bottom = -1;
        slot.nextRow = 0;
        slot.users = 0;
        slot.constantPairs = false;
        slot.constantPair[0] = slot.constantPair[1] = 0;
    }
}

// StopExtraWorkers must come first, because the worker records deleted below, the texture and the
// target image could otherwise still be in use by a running worker. The texture lock is then
// dropped before the paint buffer gives up its target.
K3DSoftwareRenderer::~K3DSoftwareRenderer()
{
    StopExtraWorkers();
    UnlockTexture();
    m_paint.DetachTargetImage();
    for (uint32_t i = 0; i < m_workers.GetLength(); ++i)
        delete m_workers[i];
    m_workers.RemoveAll();
    ClearTraces();
}

// Removing the entries after deleting them leaves no stale pointers, so this can be called again
// at any time, including from the destructor.
void K3DSoftwareRenderer::ClearTraces()
{
    for (uint32_t i = 0; i < m_traces.GetLength(); ++i)
        delete m_traces[i];
    m_traces.RemoveAll();
}

// The returned context is a member of this renderer. It lives exactly as long as the renderer and
// must not be deleted by the caller.
KGLDrawContextInterface *K3DSoftwareRenderer::DrawContext()
{
    return &m_paint;
}

//
// Paint face
//

int K3DSoftwareRenderer::AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer, const KGLImageRect *pView)
{
    UnlockTexture();
    StopExtraWorkers();
    K3DRenderParameterContext::AttachTargetImage(pTarget, pZBuffer, pView);
    const int result = m_paint.AttachTargetImage(pTarget, pZBuffer, pView);
    // The terms are evaluated in order, so SizeWorkers runs only once m_paint has accepted the
    // target and has pixels to offer. The method returns m_paint's result alone, so it can return
    // 0 while m_bReady is false.
    m_bReady = result == 0 && m_paint.TargetBase() != nullptr && SizeWorkers();
    return result;
}

int K3DSoftwareRenderer::DetachTargetImage()
{
    UnlockTexture();
    K3DRenderParameterContext::DetachTargetImage();
    // Cleared before m_paint lets go of the image; only a later successful AttachTargetImage sets
    // it again.
    m_bReady = false;
    return m_paint.DetachTargetImage();
}

// The transformation is kept twice, in m_paint for the 2D operations and in the base class for the
// 3D state. This method and the four after it must change both, or images and triangles would
// drift apart. Only m_paint's copy has transparency limited to 256; for example 300 reaches it as
// 256, while the base class receives 300.
int K3DSoftwareRenderer::AppendTransformation(const KGLAffine &affine, uint32_t transparency)
{
    m_paint.AppendTransformation(affine, transparency > 256 ? 256 : transparency);
    return K3DRenderParameterContext::AppendTransformation(affine, transparency);
}

int K3DSoftwareRenderer::SetTransformation(const KGLAffine &affine, uint32_t transparency)
{
    m_paint.SetTransformation(affine, transparency > 256 ? 256 : transparency);
    return K3DRenderParameterContext::SetTransformation(affine, transparency);
}

int K3DSoftwareRenderer::PushTransformation()
{
    m_paint.PushTransformation();
    return K3DRenderParameterContext::PushTransformation();
}

int K3DSoftwareRenderer::PopTransformation()
{
    m_paint.PopTransformation();
    return K3DRenderParameterContext::PopTransformation();
}

int K3DSoftwareRenderer::ResetTransformation()
{
    m_paint.ResetTransformation();
    return K3DRenderParameterContext::ResetTransformation();
}

uint64_t K3DSoftwareRenderer::SetPaintFlags(uint64_t flags)
{
    m_paint.SetPaintFlags(flags);
    return K3DRenderParameterContext::SetPaintFlags(flags);
}

uint64_t K3DSoftwareRenderer::GetPaintFlags()
{
    return m_paint.GetPaintFlags();
}

int K3DSoftwareRenderer::FillClearTarget(uint32_t argb, uint64_t flags)
{
    UnlockTexture();
    return m_paint.FillClearTarget(argb, flags);
}

int K3DSoftwareRenderer::FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb, double z,
                                       int32_t flags)
{
    UnlockTexture();
    // The corners run around the rectangle: x 10, y 20, width 30 and height 40 give (10,20),
    // (40,20), (40,60), (10,60). The far edges are added in 64 bits because x + width can exceed
    // the int32_t range, as 2147483647 + 10 does, and signed overflow would be undefined.
    const float corners[8] = {float(x),
                              float(y),
                              float(int64_t(x) + width),
                              float(y),
                              float(int64_t(x) + width),
                              float(int64_t(y) + height),
                              float(x),
                              float(int64_t(y) + height)};
    return m_paint.FillPolygon(corners, 4, argb, z, flags);
}

int K3DSoftwareRenderer::FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags)
{
    UnlockTexture();
    return m_paint.FillPolygon(pPoints, count, argb, z, flags);
}

int K3DSoftwareRenderer::DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip)
{
    UnlockTexture();
    return m_paint.DrawImage(param, pSource, pClip);
}

int K3DSoftwareRenderer::DrawMesh(const float *pDestination, const float *pSource, uint32_t width, uint32_t height,
                                  const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip)
{
    UnlockTexture();
    return m_paint.DrawMesh(pDestination, pSource, width, height, param, pImage, pClip);
}

int K3DSoftwareRenderer::Flush()
{
    UnlockTexture();
    return m_paint.Flush();
}

// Flushes the paint buffer, waits until no extra worker is counted, and only then lets the job
// memory be reset. The value returned is that of the flush; the wait has no failure result of its
// own.
int K3DSoftwareRenderer::Finish()
{
    UnlockTexture();
    const int result = m_paint.Flush();
    m_lock.Lock();
    while (m_nExtraWorkers > 0)
    {
        // The signal is reset under the lock, while the count is known to be above zero, so one
        // raised after the unlock is not erased. The lock must be released during the wait so that
        // others can take it. The count is read again after each wait, so a return from Wait is
        // never taken as proof that the workers are done.
        m_eventWorkerFinished.ResetSignal();
        m_lock.Unlock();
        m_eventWorkerFinished.Wait(1);
        m_lock.Lock();
    }
    m_lock.Unlock();
    ResetJobsWhenIdle();
    return result;
}

// The atomic acquire load lets callers poll the count without taking m_lock, unlike Finish, which
// reads it under the lock.
int32_t K3DSoftwareRenderer::GetRunningWorkerCount() const
{
    return __atomic_load_n(&m_nExtraWorkers, __ATOMIC_ACQUIRE);
}

//
// 3D state
//

int K3DSoftwareRenderer::CopyTargetFrom(K3DRenderContextInterface *pSource, uint32_t flags, int32_t x, int32_t y,
                                        const KGLImageRect *pRect)
{
    // The source's pending drawing must be in its image before it is copied. A renderer copying
    // from itself skips this step, and a null source is passed on to the base class.
    if (pSource != nullptr && pSource != this)
        pSource->Finish();
    UnlockTexture();
    return K3DRenderParameterContext::CopyTargetFrom(pSource, flags, x, y, pRect);
}

void K3DSoftwareRenderer::SetCamera(const K3DMatrix &matrix, const K3DVector &vPosition)
{
    K3DRenderParameterContext::SetCamera(matrix, vPosition);
    // Eye-space lights depend on the camera, so they go stale when it moves. Outside
    // Begin3DRenderer and End3DRenderer the rebuild is skipped, since Begin3DRenderer does it
    // anyway; several state changes before it then cost one rebuild.
    if (m_b3DBegun)
        RebuildEyeSpaceLights();
}

int K3DSoftwareRenderer::SetLightEntries(const K3DLightEntry *pLights, uint32_t count)
{
    const int result = K3DRenderParameterContext::SetLightEntries(pLights, count);
    if (m_b3DBegun)
        RebuildEyeSpaceLights();
    return result;
}

// The shader holds its own fog settings apart from the stored state, so range, colour and the
// enable switch are each written to both. Unlike the lights, fog is forwarded whether or not 3D
// has begun.
void K3DSoftwareRenderer::SetFog(uint32_t rgbFog, double zNear, double zFar)
{
    K3DRenderParameterContext::SetFog(rgbFog, zNear, zFar);
    m_shader.SetVertexFog(rgbFog, zNear, zFar);
}

void K3DSoftwareRenderer::EnableFog(bool flagEnable)
{
    K3DRenderParameterContext::EnableFog(flagEnable);
    m_shader.EnableVertexFog(flagEnable);
}

// Writes 32 words, 128 bytes, whatever the caller expects, so the buffer must be at least that
// large. Words not set below are written as zero. A null pointer returns 3 and writes nothing.
int K3DSoftwareRenderer::GetRenderingCapacity(void *pCapacity)
{
    if (pCapacity == nullptr)
        return 3;
    uint32_t words[32] = {};
    words[2] = 259;
    words[4] = 1;
    words[5] = 0x10000;
    words[6] = words[7] = words[8] = 256;
    words[9] = 15;
    std::memcpy(pCapacity, words, sizeof words);
    return 0;
}

int K3DSoftwareRenderer::SetRenderingBufferSize(uint32_t size)
{
    // In 64 bits: a script's count must not wrap the product.
    uint64_t bytes = 56 * uint64_t(size);
    if (bytes < 256)
        bytes = 256;
    else
        bytes = (bytes + 15) & ~uint64_t(15);
    if (bytes > MaximumBlockSize)
        bytes = MaximumBlockSize;
    m_jobs.SetBlockSize(uint32_t(bytes));
    return 0;
}

int K3DSoftwareRenderer::Begin3DRenderer(uint32_t, uint32_t)
{
    m_b3DBegun = true;
    RebuildEyeSpaceLights();
    return 0;
}

// Only clears the flag that makes camera and light changes rebuild the eye-space lights. It does
// not wait for recorded triangles; Finish does that.
int K3DSoftwareRenderer::End3DRenderer(uint32_t, uint32_t)
{
    m_b3DBegun = false;
    return 0;
}

K3DRenderDevice *K3DSoftwareRenderer::GetRenderDevice(uint32_t, uint32_t)
{
    return GetFirstSoftwareDevice();
}

// Converts the stored lights into the camera's space and hands them to the shader, in the order
// ambient, directional, point, fog. The list is emptied first and each light is changed as a copy,
// so the stored lights stay in their own space and repeated rebuilds do not accumulate
// transformations.
void K3DSoftwareRenderer::RebuildEyeSpaceLights()
{
    const K3DMatrix &C = m_camera;
    const K3DVector &v = m_vCamera;
    // Directions are only rotated; the camera's position must not shift them.
    auto direction = [&C](const K3DFloatVector4 &d) {
        return K3DFloatVector4(float(C.m00 * d.x + C.m01 * d.y + C.m02 * d.z),
                               float(C.m10 * d.x + C.m11 * d.y + C.m12 * d.z),
                               float(C.m20 * d.x + C.m21 * d.y + C.m22 * d.z), 0.0f);
    };
    // The camera vector is subtracted after the rotation, so it is measured along the rotated
    // axes. With an identity matrix and a camera vector of (0, 0, 10), a light at (0, 0, 4) lands
    // at (0, 0, -6).
    auto position = [&C, &v](const K3DFloatVector4 &p) {
        return K3DFloatVector4(float(C.m00 * p.x + C.m01 * p.y + C.m02 * p.z - v.x),
                               float(C.m10 * p.x + C.m11 * p.y + C.m12 * p.z - v.y),
                               float(C.m20 * p.x + C.m21 * p.y + C.m22 * p.z - v.z), 0.0f);
    };
    m_eyeLights.Resize(0);
    // The stored ambient colour is the sum of the ambient entries; it goes
    // to the shader as one ambient light.
    if ((m_rgbAmbient & 0xFFFFFF) != 0)
    {
        K3DLightEntry ambient = {};
        ambient.typeLight = lightTypeAmbient;
        ambient.rgbColor = m_rgbAmbient & 0xFFFFFF;
        m_eyeLights.Add(ambient);
    }
    for (uint32_t i = 0; i < m_lightsDirectional.GetLength(); ++i)
    {
        K3DLightEntry light = m_lightsDirectional[i];
        light.vecDirection = direction(light.vecDirection);
        m_eyeLights.Add(light);
    }
    for (const KSystem::KArray<K3DLightEntry> *pList : {&m_lightsPoint, &m_lightsFog})
    {
        for (uint32_t i = 0; i < pList->GetLength(); ++i)
        {
            K3DLightEntry light = (*pList)[i];
            light.vecPosition = position(light.vecPosition);
            light.vecDirection = direction(light.vecDirection);
            m_eyeLights.Add(light);
        }
    }
    m_shader.BuildLights(m_eyeLights.GetBuffer(), m_eyeLights.GetLength());
}

//
// Render-buffer face
//

int32_t K3DSoftwareRenderer::AddIndexedTriangleList(K3DMaterial *pMaterial, uint32_t, uint32_t nTriangles,
                                                    uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                    const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                                    const Color3D *pColor, const uint32_t *pIndexedList)
{
    if (nTriangles == 0)
        return 0;
    if (pvVertex == nullptr || pIndexedList == nullptr || nVertices == 0)
        return 3;
    if (nVertices > MaximumJobVertices || nTriangles > MaximumJobTriangles)
        return 1;
    // Set-up reads the vertices by index: one past the vertex count would
    // read beyond the caller's arrays.
    for (uint64_t i = 0; i < 3 * uint64_t(nTriangles); ++i)
        if (pIndexedList[i] >= nVertices)
            return 3;

    const int32_t t = CurrentTransparency();
    // Transparency runs opposite to opacity: 0 or less gives 256, 64 gives 192, and 256 or more
    // gives 0.
    uint32_t opacity = t <= 0 ? 256 : (t >= 257 ? 0 : uint32_t(256 - t));
    // The transformation's colour transform recolours the lit pairs, so a
    // list without colours of its own needs them as well.
    Color3D tint;
    const bool bTint = CurrentColorTransform(tint);
    // Colour pairs are stored only when something can change them: caller colours, a tint, a base
    // colour that multiplies by other than white or adds other than black, or any shading flag.
    // The top byte of both base colours is ignored, so rgbMul 0xFFFFFFFF with rgbAdd 0 and no
    // flags needs no pairs, and pColors stays null.
    bool bPairs = pColor != nullptr || bTint;
    if (pMaterial != nullptr)
    {
        const K3DSurfaceAttribute &face = pMaterial->FaceAttribute();
        bPairs = bPairs || (face.colorBase.rgbMul & 0xFFFFFF) != 0xFFFFFF || (face.colorBase.rgbAdd & 0xFFFFFF) != 0 ||
                 uint32_t(face.flagsShading) != 0;
    }

    m_lock.Lock();
    TriangleJob *pJob = static_cast<TriangleJob *>(m_jobs.Allocate(sizeof(TriangleJob)));
    K3DFloatVector4 *pPositions = static_cast<K3DFloatVector4 *>(m_jobs.Allocate(16 * nVertices));
    K3DFloatVector4 *pNormals = static_cast<K3DFloatVector4 *>(m_jobs.Allocate(16 * nVertices));
    K2DFloatVector *pTexCoords =
        pvUVMap != nullptr ? static_cast<K2DFloatVector *>(m_jobs.Allocate(8 * nVertices)) : nullptr;
    Color3D *pColors = bPairs ? static_cast<Color3D *>(m_jobs.Allocate(8 * nVertices)) : nullptr;
    uint32_t *pIndices = static_cast<uint32_t *>(m_jobs.Allocate(12 * nTriangles));
    const bool bAllocated = pJob != nullptr && pPositions != nullptr && pNormals != nullptr &&
                            (pvUVMap == nullptr || pTexCoords != nullptr) && (!bPairs || pColors != nullptr) &&
                            pIndices != nullptr;
    // The job is counted in the same locked section that allocates it, before it is linked, so the
    // count already covers it while it is being filled. A failed allocation leaves the count
    // unchanged.
    if (bAllocated)
        ++m_nQueued;
    m_lock.Unlock();
    if (!bAllocated)
        return 1;

    // The job memory is cast, not constructed, so every field needs an explicit assignment here; a
    // field added to TriangleJob must be set here too. No lock is needed while filling, because
    // the job is not yet in the queue.
    pJob->pNext = nullptr;
    pJob->nTriangles = nTriangles;
    pJob->nVertices = nVertices;
    pJob->pMaterial = pMaterial;
    pJob->opacity = opacity;
    pJob->pPositions = pPositions;
    pJob->pNormals = pNormals;
    pJob->pTexCoords = pTexCoords;
    pJob->pColors = pColors;
    pJob->pIndices = pIndices;
    // Colours given for an unlit "vertex_alpha" material reach the pixels
    // unchanged (the rendering shader copies them), so their first colours'
    // alpha can scale the texels as the image batches recorded by the
    // buffered contexts expect: each item's transparency is that alpha.
    pJob->vertexAlpha = pColor != nullptr && pMaterial != nullptr &&
                        (pMaterial->FaceAttribute().flagsShading & shadingVertexAlpha) != 0 &&
                        (uint32_t(pMaterial->FaceAttribute().flagsShading) & 0xFF) == 0;

    K3DMatrix R;
    K3DVector vT;
    CurrentViewTransform(R, vT);
    const K3DFloatMatrix M(R);
    // Positions take the rotation and the offset, while normals further down use a zero offset so
    // that moving an object does not bend them.
    M.TransformVectors(pPositions, pvVertex, nVertices, K3DFloatVector(float(vT.x), float(vT.y), float(vT.z)));
    std::memcpy(pIndices, pIndexedList, 12 * size_t(nTriangles));
    if (pvNormal != nullptr)
        M.TransformVectors(pNormals, pvNormal, nVertices, K3DFloatVector(0, 0, 0));
    else if (!ComputeVertexNormals(meshPrimitiveTriangle, pPositions, nVertices, pIndices, 3 * nTriangles, pNormals))
        std::fill_n(pNormals, nVertices, K3DFloatVector4());
    if (pTexCoords != nullptr)
        std::memcpy(pTexCoords, pvUVMap, 8 * size_t(nVertices));
    if (pColors != nullptr)
    {
        // Without a material, shading uses a plain face: multiply by white, add nothing, no flags.
        // Colours from the caller or a tint can still require pairs in that case.
        const K3DSurfaceAttribute face =
            pMaterial != nullptr ? pMaterial->FaceAttribute() : K3DSurfaceAttribute(0, 0xFFFFFF, 0, 0);
        m_shader.ShadeVertices(pColors, face, pNormals, pPositions, pColor, nVertices);
        // The tint is applied after lighting, to the finished pairs. The last argument is true
        // only when the job has texture coordinates and the face asks for texture mapping.
        if (bTint)
            K3DRenderingShader::TintColorPairs(
                pColors, nVertices, tint, pTexCoords != nullptr && (face.flagsShading & shadingTextureMapping) != 0);
    }

    // Linking is the last step, so a job reachable from the queue is complete. Jobs are appended
    // at the tail, which keeps them in the order they were recorded; in an empty queue the job
    // becomes both head and tail. Drive is called only after the lock is released.
    m_lock.Lock();
    if (m_pQueueTail != nullptr)
        m_pQueueTail->pNext = pJob;
    else
        m_pQueueHead = pJob;
    m_pQueueTail = pJob;
    m_lock.Unlock();
    Drive();
    m_paint.MarkWritten();
    return 0;
}

// Expands the strip into an index list and records that. A strip of n triangles uses n + 2
// vertices, so 3 triangles read 5 vertices, and the caller's arrays must hold that many. The local
// index array may go out of scope on return because the job takes its own copy.
int32_t K3DSoftwareRenderer::AddTriangleStrip(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                                              const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                              const K2DFloatVector *pvUVMap, const Color3D *pColor)
{
    if (nTriangles == 0)
        return 0;
    if (nTriangles > MaximumJobTriangles)
        return 1;
    KSystem::KArray<uint32_t> indices;
    if (MakeTriangleStripIndices(indices, nTriangles) == nullptr)
        return 1;
    return AddIndexedTriangleList(pMaterial, nFlags, nTriangles, nTriangles + 2, pvVertex, pvNormal, pvUVMap, pColor,
                                  indices.GetBuffer());
}

int32_t K3DSoftwareRenderer::AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive,
                                                     uint32_t nIndices, uint32_t nVertices,
                                                     const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                                     const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                                     const uint32_t *pIndexedList)
{
    if (typePrimitive != primitiveTriangle)
        return 1;
    // The division drops an incomplete last triangle: 7 indices make 2 triangles. Fewer than 3
    // make none, and the call then returns 0 without recording anything.
    return AddIndexedTriangleList(pMaterial, nFlags, nIndices / 3, nVertices, pvVertex, pvNormal, pvUVMap, pColor,
                                  pIndexedList);
}

namespace {

// The instances a buffer in multi-instancing mode carries itself, each
// drawn with its own deformation state (the buffer's own when it names
// none).
int32_t DrawOwnInstances(K3DRenderBufferInterface *pTarget, K3DVertexBufferInterface *pBuffer, K3DRenderBuffer *pRender,
                         int32_t iFirstMesh, int32_t iEndMesh)
{
    const uint32_t n = pBuffer->GetInstanceCount();
    std::vector<K3DVertexVariantBuffer *> states(n);
    std::vector<K4DFloatMatrix> matrices(n);
    std::vector<Color3D> colors(n);
    // With no instances the vectors are empty and GetInstances is not called. The loop below runs
    // to the number actually delivered, not to the number announced.
    const uint32_t nGot = n != 0 ? pBuffer->GetInstances(states.data(), matrices.data(), colors.data(), 0, n) : 0;
    K3DRenderVariantBuffer *pOwn = KSystem::TypedCast<K3DRenderVariantBuffer>(pBuffer);
    int32_t nResult = 0;
    for (uint32_t i = 0; i < nGot; ++i)
    {
        K3DVertexVariantBuffer *pState = states[i] != nullptr ? states[i]
                                         : pOwn != nullptr    ? pOwn->GetVariant()
                                                              : nullptr;
        // The instances share one set of entries, so each state must be applied immediately before
        // its own draw, and the draws cannot be merged into one call. This renderer copies the
        // vertices into a job as they are added, so the next instance's deformation does not
        // disturb those already recorded.
        if (pState != nullptr)
            (void)pRender->UpdateVertexVariant(pState, iFirstMesh, iEndMesh);
        const int32_t r =
            pRender->K3DRenderBuffer::RenderBufferTo(pTarget, 0, 0, iFirstMesh, iEndMesh, 1, &matrices[i], &colors[i]);
        // A failed instance does not stop the others; the last nonzero result is returned.
        if (r != 0)
            nResult = r;
    }
    return nResult;
}

} // namespace

// Breaks a buffer down into triangle lists that come back to this renderer. A buffer with no
// render-buffer entries draws itself with this renderer as the target. Otherwise its entries are
// walked here, after any deformation state has been applied to them. A null buffer returns 3.
int32_t K3DSoftwareRenderer::AddVertexBuffer(K3DMaterial *, uint32_t nFlags, K3DVertexBufferInterface *pBuffer,
                                             int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                                             const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors)
{
    if (pBuffer == nullptr)
        return 3;
    // A variant's deformed runs name the variant as their source, so its
    // own render operation would hand it back here without end: it is drawn
    // from its source's entries, as a render buffer and a vertex buffer are.
    K3DRenderBuffer *pRender = K3DRenderBuffer::EntriesOf(pBuffer);
    if (pRender == nullptr)
        return pBuffer->RenderBufferTo(this, nFlags, 0, iFirstMesh, iEndMesh, nInstances, pInstanceMatrices,
                                       pInstanceColors);
    // A buffer in multi-instancing mode draws its own instances besides
    // those it is given.
    if (pBuffer->IsMultiInstancingMode() && pBuffer->GetInstanceCount() != 0)
    {
        int32_t nResult = 0;
        // The instances passed in are drawn before the buffer's own, and skipped when there are
        // none. Both groups are attempted even if the first fails; an error from the buffer's own
        // instances takes precedence in the result.
        if (nInstances != 0)
            nResult = pRender->K3DRenderBuffer::RenderBufferTo(this, 0, 0, iFirstMesh, iEndMesh, nInstances,
                                                               pInstanceMatrices, pInstanceColors);
        const int32_t r = DrawOwnInstances(this, pBuffer, pRender, iFirstMesh, iEndMesh);
        return r != 0 ? r : nResult;
    }
    // A variant carries its own deformation state (bone matrices and
    // morphs) over entries that other variants share: the entries take it
    // before they are walked, as for each own instance above.
    if (K3DRenderVariantBuffer *pOwn = KSystem::TypedCast<K3DRenderVariantBuffer>(pBuffer))
        if (pOwn->GetVariant() != nullptr)
            (void)pRender->UpdateVertexVariant(pOwn->GetVariant(), iFirstMesh, iEndMesh);
    // The render buffer's own walk (not a vertex buffer's override, which
    // would hand the meshes back here as vertex buffers).
    return pRender->K3DRenderBuffer::RenderBufferTo(this, 0, 0, iFirstMesh, iEndMesh, nInstances, pInstanceMatrices,
                                                    pInstanceColors);
}

} // namespace KovaraGL
