// The VR controller model: tracking, the runtime's model and the beam.
#include "threed/composer/extra/vr/k3d_vr_controller_model_serializer.h"

#include "common/kovaragl/k3d_render_buffer_interface.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"
#include "threed/scene/k3d_scene.h"

// Draws a tracked hand controller as a model with a beam, from state sampled on each Update.
// UpdateTracking asks the producer about the device and the controller and stores the tracked
// flag, the runtime's model and the pointer pose. Render works from these stored values and asks
// the producer only for its world scale. The beam length is set from outside, and the pointer pose
// is in the item's own frame, so the beam follows the item's placement.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DVRControllerModelSerializer, KovaraGL::K3DSceneComposer::ModelSerializer)

namespace KovaraGL {

namespace {

// A zero vector comes back as it is instead of being divided by its length; a zero beam direction
// thus puts the tip on the beam's start.
K3DVector Normalised(const float v[3])
{
    K3DVector r(v[0], v[1], v[2]);
    if (r.Length() > 0)
        r.Normalize();
    return r;
}

} // namespace

K3DVRControllerModelSerializer::K3DVRControllerModelSerializer()
    : m_pProducer(nullptr), m_nDevice(0), m_nController(0), m_bTracked(0), m_pRuntimeModel(nullptr), m_bBeamVisible(0),
      m_fpBeamLength(5.0f), m_matPointer(1, 1, 1), m_vPointer{0, 0, 0}
{
    // "effect2", after the first effect class.
    SetRenderClass(renderClassEffect1 + 1);
    SetRenderPriority(12);
    ModifyFlags(K3DSceneItem::flagUpdated, 0);
}

K3DVRControllerModelSerializer::~K3DVRControllerModelSerializer() = default;

NSLObject *K3DVRControllerModelSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DVRControllerModelSerializer);
}

// The producer is kept as a plain pointer and used on each Update, so it must stay alive until
// another one or null is set here.
void K3DVRControllerModelSerializer::SetControllerSource(KGLVRViewProducer *pProducer, uint32_t nDevice,
                                                         uint32_t nController)
{
    m_pProducer = pProducer;
    m_nDevice = nDevice;
    m_nController = nController;
}

void K3DVRControllerModelSerializer::SetBeamParams(const BeamParams &params)
{
    m_beam = params;
    m_fpBeamLength = params.fpMaxLength;
}

void K3DVRControllerModelSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    ModelSerializer::Update(pScene, msElapsed);
    UpdateTracking();
}

void K3DVRControllerModelSerializer::UpdateTracking()
{
    // Cleared first, so that the early returns before the flag is set again leave the item
    // untracked.
    m_bTracked = 0;
    // The producer reads any index other than 1 as controller 0: an index
    // it has no controller for must not follow the first one.
    if (m_pProducer == nullptr || m_nDevice > 1 || m_nController > 1)
        return;
    KGLVRViewProducer::TrackedPose device;
    m_pProducer->GetDevicePose(device, (int)m_nDevice);
    m_pProducer->Lock();
    // The record is read in place inside the producer, so the word is copied out under the
    // producer's lock.
    const uint32_t nRecordFlags = m_pProducer->GetControllerState((int)m_nController).words[0];
    m_pProducer->Unlock();
    if ((device.flags & 3) != 3 || (nRecordFlags & 1) == 0)
        return;
    m_bTracked = 1;
    KGLVRViewProducer::VRControllerState state;
    // A failed query keeps the earlier pointer pose and runtime model.
    if (m_pProducer->GetControllerState(state, (int)m_nController) != 0)
        return;
    if (state.kind == KGLVRViewProducer::VRControllerState::kindRenderModel)
    {
        m_pRuntimeModel = state.pRenderModel;
        // A runtime that hides its model makes the item untracked for this frame, while the
        // pointer pose below is still taken.
        if ((state.flags & KGLVRViewProducer::VRControllerState::flagShowModel) == 0)
            m_bTracked = 0;
    }
    if ((state.pointer.flags & 1) != 0)
        m_matPointer = state.pointer.rotation;
    if ((state.pointer.flags & 2) != 0)
    {
        m_vPointer[0] = state.pointer.x;
        m_vPointer[1] = state.pointer.y;
        m_vPointer[2] = state.pointer.z;
    }
}

void K3DVRControllerModelSerializer::Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1,
                                            uint32_t w2)
{
    if (m_bTracked == 0 || pContext == nullptr)
    {
        K3DSceneItem::Render(pScene, pContext, w1, w2);
        return;
    }
    if (K3DSceneModelItem::GetModel() != nullptr)
        K3DSceneModelItem::Render(pScene, pContext, w1, w2);
    else
    {
        RenderRuntimeModel(pContext, w1, w2);
        K3DSceneItem::Render(pScene, pContext, w1, w2);
    }
    if (m_bBeamVisible != 0)
        RenderBeam(pContext);
}

void K3DVRControllerModelSerializer::RenderRuntimeModel(K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2)
{
    if (m_pRuntimeModel == nullptr || !m_pRuntimeModel->IsBufferIntoView(pContext, 0.5f, 1.0f))
        return;
    // The item's placement is on the buffer already (the scene's item
    // drawing puts it there); the runtime's model is in metres, scaled by
    // the producer's world units.
    K3DRenderBufferInterface *pBuffer = pContext;
    // The producer can be null here although the item counts as tracked: SetControllerSource may
    // have taken it away since the last Update. With a world scale of 100, a part 0.1 m long comes
    // out 10 units long.
    const double scale = m_pProducer != nullptr ? m_pProducer->GetWorldScale() : 1.0;
    // The push and pop keep the scale to the runtime's model; the item and the beam are drawn
    // after it, without that scale.
    pBuffer->PushTransformation();
    pBuffer->AddMatrixTransformation(K3DMatrix(scale, scale, scale), K3DVector(), nullptr, 0);
    // The 64 flag bits go out in two halves: 0x0000000200000001 sets bit 0 of w1 and bit 1 of w2.
    const uint64_t nOwn = GetRenderFlags();
    m_pRuntimeModel->RenderBufferTo(pBuffer, w1 | (uint32_t)nOwn, w2 | (uint32_t)(nOwn >> 32), 0, -1, 0, nullptr,
                                    nullptr);
    pBuffer->PopTransformation();
}

void K3DVRControllerModelSerializer::GetBeamTriangle(K3DFloatVector4 vertices[3], K3DFloatVector4 &normal) const
{
    const K3DMatrix R = m_matPointer;
    K3DVector d, w;
    R.TransformVector(d, Normalised(m_beam.vDirection));
    R.TransformVector(w, Normalised(m_beam.vWidthAxis));
    const K3DVector p(m_vPointer[0], m_vPointer[1], m_vPointer[2]);
    const double offset = m_beam.fpStartOffset;
    // The beam length counts from the pointer's origin, so the start offset comes off it. With the
    // defaults 5 - 0.05 = 4.95, and an unrotated beam at the origin runs from z 0.05 to 5 with its
    // base corners at x -0.015 and 0.015. A beam length of 0.08 leaves 0.03, which the minimum
    // raises to 0.05, so the tip lies at z 0.1.
    double length = (double)m_fpBeamLength - offset;
    if (length < m_beam.fpMinLength)
        length = m_beam.fpMinLength;
    const K3DVector start(p.x + d.x * offset, p.y + d.y * offset, p.z + d.z * offset);
    const K3DVector end(start.x + d.x * length, start.y + d.y * length, start.z + d.z * length);
    const double half = m_beam.fpWidth * 0.5;
    vertices[0] = K3DFloatVector4(end.x, end.y, end.z, 0.0);
    vertices[1] = K3DFloatVector4(start.x + w.x * half, start.y + w.y * half, start.z + w.z * half, 0.0);
    vertices[2] = K3DFloatVector4(start.x - w.x * half, start.y - w.y * half, start.z - w.z * half, 0.0);
    K3DVector n;
    d.ExteriorProduct(n, w);
    normal = K3DFloatVector4(n.x, n.y, n.z, 0.0);
}

void K3DVRControllerModelSerializer::RenderBeam(K3DRenderContextInterface *pContext)
{
    // The less opaque the beam, the brighter the grey made from shade: 0x8000A0A0 has alpha 128,
    // so shade is 127 and the grey is 0x7F7F7F.
    const uint32_t alpha = m_beam.argbColor >> 24;
    const uint32_t shade = 255u - alpha;
    K3DMaterial *pMaterial = new K3DMaterial(
        K3DSurfaceAttribute(beamSurfaceFlags, m_beam.argbColor, (shade << 16) | (shade << 8) | shade, 0.0f));
    K3DRenderBufferInterface *pBuffer = pContext;
    // The buffer keeps the material until its primitives are drawn.
    pBuffer->AddTemporaryObject(pMaterial);
    K3DFloatVector4 vertices[3];
    K3DFloatVector4 normal;
    GetBeamTriangle(vertices, normal);
    const K3DFloatVector4 normals[3] = {normal, normal, normal};
    static const uint32_t kIndices[3] = {0, 1, 2};
    pBuffer->AddIndexedPrimitiveList(pMaterial, 0, primitiveTriangle, 3, 3, vertices, normals, nullptr, nullptr,
                                     kIndices);
}

} // namespace KovaraGL
