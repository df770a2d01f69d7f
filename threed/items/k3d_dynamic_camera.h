// KovaraGL::K3DDynamicCamera, the "dynamic_camera" item: a camera whose
// nominal position, target and up vector (what the document and its
// keyframes set) are copied into its working values before every rendered
// frame, after which its camera controllers may change the working values.
// The scene renders with the working view; the accessors answer the
// nominal one.
//
// The camera controllers: "camera_wiggle" sways the view with periodic
// angles and random or periodic shakes, "camera_offset" moves and turns the
// view in the camera's own axes, "camera_passive_relation" makes a
// camera-relative space follow the changed camera in the same frame.
#pragma once

#include "base/nsl_export.h"
#include "codec/kcl_randomizer.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_camera.h"
#include "threed/composer/k3d_composer_controller.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>
#include <vector>

namespace KovaraGL {

class K3DCameraRelativeSpace;

class NSL_EXPORT K3DDynamicCamera : public K3DSceneComposer::CameraSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DDynamicCamera)

public:
    // The base of the controllers that change a dynamic camera's working
    // values; asked once per rendered frame, in the item's order.
    class NSL_EXPORT CameraController : public K3DSceneComposer::Controller
    {
        NSL_DECLARE_RUNTIME_CLASS(CameraController)

    public:
        explicit CameraController(const wchar_t *pwszTypeWord) : Controller(pwszTypeWord) {}
        virtual void ModifyCamera(K3DScene *pScene, K3DDynamicCamera *pCamera) = 0;
    };

    K3DDynamicCamera();
    ~K3DDynamicCamera() override;
    static NSLObject *CreateObject();

    // Working values from the nominal ones, then every enabled camera
    // controller.
    void PrepareRender(K3DScene *pScene, int32_t nRenderClass) override;

    // The nominal values.
    K3DVector GetEye() override { return m_vNominalPosition; }
    K3DVector GetTarget() override { return m_vNominalTarget; }
    K3DVector GetTop() override { return m_vNominalTop; }
    // Nominal and working value together.
    void SetEye(const K3DVector &v) override;
    void SetTarget(const K3DVector &v) override;
    void SetTop(const K3DVector &v) override;

    // The working values (what the scene renders with).
    K3DVector &WorkingPosition() { return m_info.m_vLocal; }
    K3DVector &WorkingTarget() { return m_vTarget; }
    K3DVector &WorkingTop() { return m_vTop; }
    // Working := nominal.
    void ResetWorkingValues();

private:
    K3DVector m_vNominalPosition;
    K3DVector m_vNominalTarget{0, 0, 1};
    K3DVector m_vNominalTop{0, -1, 0};
};

class NSL_EXPORT K3DCameraWiggleController : public K3DDynamicCamera::CameraController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCameraWiggleController)

public:
    enum : int
    {
        paramAmplitudeX = 0,
        paramFrequencyX = 1,
        paramAmplitudeY = 2,
        paramFrequencyY = 3,
    };
    enum : uint32_t
    {
        shakePerFrame = 0x1,
        shakeRandomVertical = 0x2,
        shakeRandomHorizontal = 0x4,
    };
    // One shake: amplitudes in degrees, frequencies in hertz, times in
    // seconds.  Its amplitude falls linearly to 0 over the duration.
    struct Shake
    {
        uint32_t nFlags = 0;
        float fpAmplitudeH = 0, fpAmplitudeV = 0;
        float fpFrequencyH = 0, fpFrequencyV = 0;
        double duration = 0;
        float fpPhaseH = 0, fpPhaseV = 0;
        double elapsed = 0;
    };

    K3DCameraWiggleController();
    ~K3DCameraWiggleController() override;
    static NSLObject *CreateObject();

    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    void Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer, int32_t nUpdate) override;
    void ModifyCamera(K3DScene *pScene, K3DDynamicCamera *pCamera) override;

    // Copies flags, amplitudes, frequencies and duration; phases and time
    // start at 0.  False (nothing added) for a duration that is not a
    // finite number above 0.  Both may be called from any thread.
    bool AddShake(const Shake &shake);
    void ClearShakes();
    uint32_t GetShakeCount();

    uint32_t GetRandomState() const { return m_random.GetState(); }
    void SetRandomState(uint32_t n) { m_random.SetState(n); }

private:
    // state = state × 251 + 9685387, read as signed over 2^31.
    double NextRandom();

    KSystem::KCriticalSection m_lock;
    std::vector<Shake> m_shakes;
    KovaraCL::KCLRandomizer m_random;
    double m_amplitude[2];
    double m_frequency[2];
    double m_phase[2];
};

class NSL_EXPORT K3DCameraOffsetController : public K3DDynamicCamera::CameraController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCameraOffsetController)

public:
    enum : uint32_t
    {
        // The offset is taken in the level frame (horizontal view axes).
        flagLevelOffset = 0x1,
    };

    K3DCameraOffsetController();
    ~K3DCameraOffsetController() override;
    static NSLObject *CreateObject();

    void ModifyCamera(K3DScene *pScene, K3DDynamicCamera *pCamera) override;

    void SetFlags(uint32_t nFlags) { m_nOffsetFlags = nFlags; }
    uint32_t GetOffsetFlags() const { return m_nOffsetFlags; }
    void SetOffset(const K3DVector &v) { m_vOffset = v; }
    const K3DVector &GetOffset() const { return m_vOffset; }
    void SetRotation(const K3DMatrix &m) { m_matRotation = m; }
    const K3DMatrix &GetRotation() const { return m_matRotation; }
    // The camera position the offset (the stored one, or the given one)
    // gives for the camera's nominal values.
    K3DVector GetOffsetPosition(K3DDynamicCamera *pCamera, const K3DVector *pOffset = nullptr) const;
    // The offset in camera axes that puts the camera at the point.
    K3DVector GetOffsetFor(K3DDynamicCamera *pCamera, const K3DVector &vPoint) const;

private:
    // The frame the offset is taken in, for the camera's nominal values.
    K3DMatrix OffsetFrame(K3DDynamicCamera *pCamera) const;

    uint32_t m_nOffsetFlags;
    K3DMatrix m_matRotation{1, 1, 1};
    K3DVector m_vOffset;
};

class NSL_EXPORT K3DCameraRelationController : public K3DDynamicCamera::CameraController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCameraRelationController)

public:
    enum : int
    {
        paramRelativeSpace = 0,
    };

    K3DCameraRelationController();
    ~K3DCameraRelationController() override;
    static NSLObject *CreateObject();

    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    // Then a stored path that found no space is looked up again.
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;
    void ModifyCamera(K3DScene *pScene, K3DDynamicCamera *pCamera) override;

    void SetRelativeSpace(K3DCameraRelativeSpace *pSpace, const wchar_t *pwszPath);
    K3DCameraRelativeSpace *GetRelativeSpace();

private:
    KSystem::KSyncReference m_refSpace;
    KSystem::KString m_strPath;
    int m_nParameter;
};

// Moves and turns a camera in its own axes: the rotation is taken in camera
// axes, the offset in the camera frame (the level frame with level offset);
// with level the view ends horizontal with up (0, −1, 0).
NSL_EXPORT void k3dOffsetCameraView(K3DVector &vPosition, K3DVector &vTarget, K3DVector &vTop,
                                    const K3DMatrix &matRotation, const K3DVector &vOffset, bool fLevel,
                                    bool fLevelOffset);
// Turns a rotation in camera axes into world axes in place (C⁻¹ × R × C,
// the level frame with level) and gives the camera-to-world frame.
NSL_EXPORT void k3dCameraViewRotation(K3DMatrix &matRotation, K3DMatrix &matFrame, const K3DVector &vPosition,
                                      const K3DVector &vTarget, const K3DVector &vTop, bool fLevel);

} // namespace KovaraGL
