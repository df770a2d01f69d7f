// The head-mounted display's camera controller.
#include "threed/composer/extra/vr/k3d_camera_hmd_position.h"

#include "threed/composer/extra/vr/k3d_vr_global_mutex.h"
#include "threed/math/k3d_matrix.h"
#include "threed/scene/k3d_scene_camera.h"
#include "threed/scene/k3d_scene.h"

#include <cstdint>

// Turns the head pose of a display into a camera change and two eye transforms on each
// ModifyCamera call. The call saves the camera's own values, reads the pose into m_HeadPose, lets
// FoldIntoReference move the chosen parts of it into the producer's reference pose, and puts the
// rest on the working eye, target and up. Recentring works on the m_HeadPose left by the latest
// call, so its effect shows from the next one.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCameraHMDPosition, KovaraGL::K3DDynamicCamera::CameraController)

namespace KovaraGL {

K3DCameraHMDPosition::K3DCameraHMDPosition()
    : CameraController(L"camera_hmd_position"), m_pProducer(nullptr), m_nHMDFlags(hmdLevel),
      m_matCalibration(1, 1, 1), m_vPositionOffset{0, 0, 0}, m_eyeHeight(-1.1), m_bSaved(0)
{
    KGLVRViewProducer::SetIdentityPose(m_HeadPose);
}

K3DCameraHMDPosition::~K3DCameraHMDPosition() = default;

NSLObject *K3DCameraHMDPosition::CreateObject()
{
    return new K3DCameraHMDPosition();
}

void K3DCameraHMDPosition::RecenterParts(bool bRotation)
{
    K3DVRGlobalMutexHold hold;
    // Each part is taken only if its flag bit is set, 1 for rotation and 2 for position; otherwise
    // the earlier calibration or offset stays.
    if (bRotation && (m_HeadPose.flags & 1) != 0)
        m_matCalibration.InverseOf(m_HeadPose.rotation);
    // The offset is the head position itself, so that the head of this
    // moment lands on the camera's own eye, as the rotation is cancelled.
    if ((m_HeadPose.flags & 2) != 0)
    {
        m_vPositionOffset[0] = m_HeadPose.x;
        m_vPositionOffset[1] = m_HeadPose.y;
        m_vPositionOffset[2] = m_HeadPose.z;
    }
}

void K3DCameraHMDPosition::Recenter()
{
    RecenterParts(true);
}

void K3DCameraHMDPosition::RecenterPosition()
{
    RecenterParts(false);
}

bool K3DCameraHMDPosition::GetSavedCamera(K3DVector &vPosition, K3DVector &vTarget, K3DVector &vUp)
{
    K3DVRGlobalMutexHold hold;
    if (m_bSaved == 0)
        return false;
    vPosition = m_vSavedPosition;
    vTarget = m_vSavedTarget;
    vUp = m_vSavedUp;
    return true;
}

void K3DCameraHMDPosition::FoldIntoReference(double eyeY)
{
    KGLVRViewProducer::TrackedPose base;
    KGLVRViewProducer::SetIdentityPose(base);
    base.flags = 3;
    if ((m_nHMDFlags & hmdFoldRotation) != 0)
    {
        base.rotation = m_HeadPose.rotation;
        base.rotation.Multiply(m_matCalibration);
        m_HeadPose.rotation = K3DFloatMatrix(1, 1, 1);
    }
    if ((m_nHMDFlags & hmdFoldPosition) != 0)
    {
        const K3DMatrix r = base.rotation;
        K3DVector eye;
        // Takes the camera's eye height back out of the head position. While the rotation is not
        // folded r is the identity, so eyeY -1.1 and a head y of -1.5 give base.y = -0.4.
        r.TransformVector(eye, K3DVector(0, eyeY, 0));
        base.x = (float)(m_HeadPose.x - eye.x);
        base.y = (float)(m_HeadPose.y - eye.y);
        base.z = (float)(m_HeadPose.z - eye.z);
        // Cleared because ModifyCamera reads m_HeadPose after this and would otherwise move the
        // camera by the same head position again.
        m_HeadPose.x = m_HeadPose.y = m_HeadPose.z = 0.0f;
    }
    // Sent even with no fold flag set: the identity then replaces a reference left by earlier
    // flags.
    m_pProducer->SetReferencePose(base);
}

void K3DCameraHMDPosition::StoreEyeTransforms(K3DScene *pScene, K3DDynamicCamera *pCamera)
{
    K3DProjectionParam view;
    if (pScene != nullptr)
        pScene->GetProjection(view, m_pProducer);
    K3DSceneCamera::EyeTransformPair pair;
    for (int i = 0; i < 2; ++i)
    {
        K4DFloatMatrix m;
        m_pProducer->GetEyeMatrix(i, m);
        K3DScene::EyeTransform &eye = pair.eyes[i];
        eye.matRotation = K3DMatrix(m.m[0][0], m.m[0][1], m.m[0][2], m.m[1][0], m.m[1][1], m.m[1][2], m.m[2][0],
                                    m.m[2][1], m.m[2][2]);
        eye.vOffset = K3DVector(m.m[3][0], m.m[3][1], m.m[3][2]);
        float xCenter = 0, yCenter = 0, zScreen = 0, pixelAspect = 0;
        m_pProducer->GetEyeProjection(i, xCenter, yCenter, zScreen, pixelAspect);
        // Stored as differences from the scene's own projection: an eye centre of 980 against a
        // view centre of 960 gives 20.
        eye.fpDelta[0] = xCenter - view.xCenter;
        eye.fpDelta[1] = yCenter - view.yCenter;
        eye.fpDelta[2] = zScreen - view.zScreen;
        eye.fpDelta[3] = pixelAspect - view.pixelAspect;
    }
    pCamera->SetEyeTransforms((uint32_t)(uintptr_t)m_pProducer, pair);
}

void K3DCameraHMDPosition::ModifyCamera(K3DScene *pScene, K3DDynamicCamera *pCamera)
{
    if (m_pProducer == nullptr || pCamera == nullptr)
        return;
    K3DVector &vEye = pCamera->WorkingPosition();
    K3DVector &vTarget = pCamera->WorkingTarget();
    K3DVector &vUp = pCamera->WorkingTop();
    {
        K3DVRGlobalMutexHold hold;
        // Must come before the steps below, which write through references to the camera's working
        // values.
        m_bSaved = 1;
        m_vSavedPosition = vEye;
        m_vSavedTarget = vTarget;
        m_vSavedUp = vUp;
    }
    // The height is forced only while the position is not folded: flags 3 pass this test, flags 6
    // do not. The target moves by the same amount as the eye, which keeps the view direction: with
    // h = -1.1, an eye at y -2 and a target at -1.5 become -1.1 and -0.6.
    if ((m_nHMDFlags & (hmdEyeHeight | hmdFoldPosition)) == hmdEyeHeight)
    {
        const double h = m_pProducer->IsFloorLevel() ? 0.0 : m_eyeHeight;
        vTarget.y += h - vEye.y;
        vEye.y = h;
    }
    m_pProducer->GetHeadPose(m_HeadPose);
    FoldIntoReference(vEye.y);
    K3DFloatMatrix head = m_HeadPose.rotation;
    // At the rotation used for recentring this product is the identity, as the calibration is its
    // inverse.
    head.Multiply(m_matCalibration);
    const K3DMatrix R = head;
    const K3DVector P(m_HeadPose.x - m_vPositionOffset[0], m_HeadPose.y - m_vPositionOffset[1],
                      m_HeadPose.z - m_vPositionOffset[2]);
    const bool bLevel = (m_nHMDFlags & hmdLevel) != 0;
    k3dOffsetCameraView(vEye, vTarget, vUp, R, P, bLevel, bLevel);
    StoreEyeTransforms(pScene, pCamera);
    if (pScene != nullptr)
        pScene->Invalidate();
}

} // namespace KovaraGL
