// KovaraGL::K3DCameraHMDPosition, the "camera_hmd_position" controller of a
// dynamic camera: each rendered frame it puts the head pose of a
// head-mounted display on the camera's working values and hands the scene
// the two eye transforms of the display's view producer.  Without a
// producer it does nothing.
#pragma once

#include "base/nsl_export.h"
#include "common/kovaragl/window/kgl_vr_view_producer.h"
#include "threed/items/k3d_dynamic_camera.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DCameraHMDPosition : public K3DDynamicCamera::CameraController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCameraHMDPosition)

public:
    enum : uint32_t
    {
        // The view ends level (up (0, -1, 0)).
        hmdLevel = 0x1,
        // The eye sits at the eye height (0 on a floor-level producer).
        hmdEyeHeight = 0x2,
        // The head position, or rotation, goes into the producer's
        // reference pose instead of onto the camera.
        hmdFoldPosition = 0x4,
        hmdFoldRotation = 0x8,
    };

    K3DCameraHMDPosition();
    ~K3DCameraHMDPosition() override;
    static NSLObject *CreateObject();

    void SetViewProducer(KGLVRViewProducer *pProducer) { m_pProducer = pProducer; }
    KGLVRViewProducer *GetViewProducer() const { return m_pProducer; }
    void SetHMDFlags(uint32_t nFlags) { m_nHMDFlags = nFlags; }
    uint32_t GetHMDFlags() const { return m_nHMDFlags; }
    double GetEyeHeight() const { return m_eyeHeight; }
    void SetEyeHeight(double height) { m_eyeHeight = height; }

    // Under the engine-wide sharable mutex: the calibration rotation from
    // the last head rotation (its inverse, zeros when singular) and the
    // position offset from the last head position, each when valid.
    void Recenter();
    void RecenterPosition();
    // The camera's own eye, target and up of the last frame, before the
    // head pose; false (nothing written) before the first frame with a
    // producer.
    bool GetSavedCamera(K3DVector &vPosition, K3DVector &vTarget, K3DVector &vUp);

    void ModifyCamera(K3DScene *pScene, K3DDynamicCamera *pCamera) override;

    const KGLVRViewProducer::TrackedPose &GetHeadPose() const { return m_HeadPose; }
    const K3DFloatMatrix &GetCalibration() const { return m_matCalibration; }

private:
    void RecenterParts(bool bRotation);
    // The head rotation into the reference pose (bit 3), the head position
    // (bit 2); the pose goes to the producer every frame.
    void FoldIntoReference(double eyeY);
    // The producer's two eye transforms relative to the scene's view
    // projection, into the camera's map under the producer.
    void StoreEyeTransforms(K3DScene *pScene, K3DDynamicCamera *pCamera);

    KGLVRViewProducer *m_pProducer;
    uint32_t m_nHMDFlags;
    KGLVRViewProducer::TrackedPose m_HeadPose;
    K3DFloatMatrix m_matCalibration;
    float m_vPositionOffset[3];
    double m_eyeHeight;
    uint8_t m_bSaved;
    K3DVector m_vSavedPosition;
    K3DVector m_vSavedTarget{0, 0, 1};
    K3DVector m_vSavedUp{0, -1, 0};
};

} // namespace KovaraGL
