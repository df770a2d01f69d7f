// KovaraGL::K3DCameraRelativeSpace, the "rel_camera_space" space: its whole
// transform is recomputed from a reference camera every step, so that its
// children sit at the camera's eye, turned with the camera, offset by the
// space's own local matrix and position taken in camera axes.
//
// KovaraGL::K3DCameraRelativeController, the "rel_camera_controller": moves
// its item with the scene's current camera on chosen axes, optionally in
// grid steps (a floor or sky that follows the viewer).
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_space.h"

namespace KovaraGL {

class K3DSceneCamera;

class NSL_EXPORT K3DCameraRelativeSpace : public K3DSceneComposer::SpaceSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCameraRelativeSpace)

public:
    enum : int
    {
        paramGlobalSpace = 12,
        paramCameraShift = 13,
        paramReferenceCamera = 30,
        paramModifiedCameraSpace = 31,
    };
    enum : uint32_t
    {
        // The attachment stage that binds the camera by its name.
        attachBindCamera = 0x2,
    };
    static const DescriptorTable s_relativeTable;

    K3DCameraRelativeSpace();
    ~K3DCameraRelativeSpace() override;
    static NSLObject *CreateObject();

    // The local matrix and position are the space's own fields; its
    // transform is computed from the camera.
    K3DMatrix GetLocalMatrix() override { return m_matLocalOffset; }
    void SetLocalMatrix(const K3DMatrix &m) override { m_matLocalOffset = m; }
    K3DVector GetLocalPosition() override { return m_vLocalOffset; }
    void SetLocalPosition(const K3DVector &v) override { m_vLocalOffset = v; }

    // The transform from the camera first, then the space's own update.
    void Update(K3DScene *pScene, uint32_t msElapsed) override;

    // The base's global_space and camera_shift are neither read from nor
    // written to a document: the space's transform is the camera's own.
    uint32_t GetParameterFlags(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;

    // The camera, its item path and whether the working (corrected) camera
    // values are followed, in one step.
    virtual void SetReferenceCamera(K3DSceneCamera *pCamera, const wchar_t *pwszName, bool fCorrected);
    K3DSceneCamera *GetReferenceCamera();
    bool IsCorrectedCameraSpace() const { return m_bCorrected; }
    // Recomputes the space's transform; nothing without a camera.
    void UpdateFromCamera();
    // The camera's view rotation and its eye in the rotated frame: the
    // working values when corrected, else the nominal ones.
    virtual void GetCameraTransform(K3DMatrix &matRotation, K3DVector &vPoint, K3DSceneCamera *pCamera);

private:
    K3DSceneCamera *FindCamera(const wchar_t *pwszName);

    KSystem::KSyncReference m_refCamera;
    KSystem::KString m_strCameraName;
    K3DMatrix m_matLocalOffset{1, 1, 1};
    K3DVector m_vLocalOffset;
    bool m_bCorrected;
};

class NSL_EXPORT K3DCameraRelativeController : public K3DSceneComposer::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCameraRelativeController)

public:
    enum : int
    {
        paramPosition = 0,
        paramMoveUnit = 1,
        paramRelativeX = 2,
        paramRelativeY = 3,
        paramRelativeZ = 4,
    };

    K3DCameraRelativeController();
    ~K3DCameraRelativeController() override;
    static NSLObject *CreateObject();

    void GetParameterVector(K3DVector &v, int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterBool(int nIndex, bool f) override;
    void Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer, int32_t nUpdate) override;

private:
    K3DVector m_vBase;
    K3DVector m_vMoveUnit{1, 1, 1};
    bool m_bFollow[3];
};

} // namespace KovaraGL
