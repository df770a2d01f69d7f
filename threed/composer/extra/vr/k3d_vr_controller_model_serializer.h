// KovaraGL::K3DVRControllerModelSerializer, the "vr_controller_model" item:
// a model item showing one hand controller of a head-mounted display (its
// own model, or the model the VR runtime supplies) with a pointer beam.  It
// is drawn only while the controller is tracked; otherwise it renders as a
// plain item (the listener hooks alone).
#pragma once

#include "base/nsl_export.h"
#include "common/kovaragl/window/kgl_vr_view_producer.h"
#include "threed/composer/k3d_composer_model.h"
#include "threed/math/k3d_float_matrix.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DVRControllerModelSerializer : public K3DSceneComposer::ModelSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DVRControllerModelSerializer)

public:
    // The pointer beam: a triangle from the pointer's tip outward.
    struct BeamParams
    {
        float fpWidth = 0.03f;
        float fpMaxLength = 5.0f;
        float fpMinLength = 0.05f;
        float fpStartOffset = 0.05f;
        uint32_t argbColor = 0x8000A0A0u;
        float vDirection[3] = {0, 0, 1};
        float vWidthAxis[3] = {1, 0, 0};
    };

    enum : uint32_t
    {
        // The beam material's surface flags: no depth writes, hint
        // priority 2.
        beamSurfaceFlags = 0x240000,
    };

    K3DVRControllerModelSerializer();
    ~K3DVRControllerModelSerializer() override;
    static NSLObject *CreateObject();

    const wchar_t *GetTypeId() override { return L"vr_controller_model"; }

    // Device and controller index 0 or 1; any other index leaves the model
    // untracked.
    void SetControllerSource(KGLVRViewProducer *pProducer, uint32_t nDevice, uint32_t nController);
    KGLVRViewProducer *GetProducer() const { return m_pProducer; }
    // Also sets the beam length to the maximum length.
    void SetBeamParams(const BeamParams &params);
    const BeamParams &GetBeamParams() const { return m_beam; }
    bool IsBeamVisible() const { return m_bBeamVisible != 0; }
    void SetBeamVisible(bool bVisible) { m_bBeamVisible = bVisible ? 1 : 0; }
    float GetBeamLength() const { return m_fpBeamLength; }
    void SetBeamLength(float fpLength) { m_fpBeamLength = fpLength; }
    bool IsTracked() const { return m_bTracked != 0; }
    KGLVRViewProducer::RenderModel *GetRuntimeModel() const { return m_pRuntimeModel; }
    const K3DFloatMatrix &GetPointerRotation() const { return m_matPointer; }
    const float *GetPointerPosition() const { return m_vPointer; }

    // The controllers (a hand controller's Advance among them) and the mask
    // merge first, then the tracking of this frame.
    void Update(K3DScene *pScene, uint32_t msElapsed) override;
    void Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2) override;

    // The beam's three vertices (tip, then the two base corners) and its
    // normal in the item's frame, for the current pointer pose and length.
    void GetBeamTriangle(K3DFloatVector4 vertices[3], K3DFloatVector4 &normal) const;

private:
    void UpdateTracking();
    void RenderRuntimeModel(K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2);
    void RenderBeam(K3DRenderContextInterface *pContext);

    KGLVRViewProducer *m_pProducer;
    uint32_t m_nDevice;
    uint32_t m_nController;
    uint8_t m_bTracked;
    KGLVRViewProducer::RenderModel *m_pRuntimeModel;
    uint8_t m_bBeamVisible;
    float m_fpBeamLength;
    BeamParams m_beam;
    K3DFloatMatrix m_matPointer;
    float m_vPointer[3];
};

} // namespace KovaraGL
