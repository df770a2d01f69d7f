// KovaraGL::K3DVRItemSetSpace (created by class name; its type word stays
// "rel_camera_space"): a camera-relative space holding two controller
// models, each driven by its own hand controller, kept in the tracking
// frame of the camera: attached to a dynamic camera it follows the camera
// as it was before the head pose was put on it.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_reference.h"
#include "threed/composer/extra/vr/k3d_vr_controller_model_serializer.h"
#include "threed/composer/extra/vr/k3d_vr_hand_controller.h"
#include "threed/items/k3d_camera_relative_space.h"
#include "threed/items/k3d_dynamic_camera.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DVRItemSetSpace : public K3DCameraRelativeSpace
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DVRItemSetSpace)

public:
    enum : int
    {
        // The answer of an operation given an index above 1.
        resultBadIndex = 3,
    };

    K3DVRItemSetSpace();
    ~K3DVRItemSetSpace() override;
    static NSLObject *CreateObject();

    // Under the space's scene lock: the producer to the space, model i and
    // hand controller i (device and controller index i).
    void SetVRSource(KGLVRViewProducer *pProducer);
    KGLVRViewProducer *GetVRSource() const { return m_pProducer; }

    // The new item flag word (an index above 1 is returned unchanged).
    uint32_t SetControllerVisible(uint32_t nIndex, bool bVisible);
    bool IsControllerVisible(uint32_t nIndex);
    int SetPointerSettings(uint32_t nIndex, const K3DVRHandController::PointerSettings &settings);
    int GetPointerSettings(uint32_t nIndex, K3DVRHandController::PointerSettings &settings);
    // Enabling also shows the system's arrow.
    int SetPointerEnabled(uint32_t nIndex, bool bEnabled);
    bool IsPointerEnabled(uint32_t nIndex);
    // The index above 1 is returned unchanged.
    uint32_t SetBeamParams(uint32_t nIndex, const K3DVRControllerModelSerializer::BeamParams &params);
    bool IsBeamVisible(uint32_t nIndex);
    int SetBeamVisible(uint32_t nIndex, bool bVisible);
    // 0 also for a bit the hand controller refuses.
    int SetButtonMapping(uint32_t nIndex, uint32_t nBit, const KGLVirtualInput::InputEvent &event);
    int GetButtonMapping(uint32_t nIndex, uint32_t nBit, KGLVirtualInput::InputEvent &event);
    int RemoveButtonMapping(uint32_t nIndex, uint32_t nBit);
    // Both hand controllers.
    void SetVirtualInput(KGLVirtualInput *pInput);
    void SetPanelCamera(K3DSceneCamera *pCamera);
    void SetPanel(const K3DVRHandController::PanelRecord &record);
    void RemovePanel(KGLSprite *pSprite);
    void ClearPanels();

    // Then the relation controller this space added to an earlier camera
    // goes, and a dynamic camera gets a new one, last in its list.
    void SetReferenceCamera(K3DSceneCamera *pCamera, const wchar_t *pwszName, bool fCorrected) override;
    // A dynamic camera with a head-mounted display's controller: its
    // saved (pre-head-pose) view, with its eye-height and level rules.
    void GetCameraTransform(K3DMatrix &matRotation, K3DVector &vPoint, K3DSceneCamera *pCamera) override;

    K3DVRControllerModelSerializer &GetModel(uint32_t nIndex) { return m_models[nIndex == 1 ? 1 : 0]; }
    K3DVRHandController &GetHandController(uint32_t nIndex) { return *m_pHands[nIndex == 1 ? 1 : 0]; }
    K3DCameraRelationController *GetRelationController() const
    {
        return KSystem::TypedCast<K3DCameraRelationController>(m_refRelation.GetReference());
    }

private:
    KGLVRViewProducer *m_pProducer;
    KSystem::KSyncReference m_refRelation;
    K3DVRControllerModelSerializer m_models[2];
    K3DVRHandController *m_pHands[2];
};

} // namespace KovaraGL
