// KovaraGL::K3DInstanceRotationController, the "instance_rotator"
// controller: turns every instance of its item about the instance's own
// centre.  Each frame it advances an angle at a speed that can swing
// sinusoidally and writes the resulting rotation (times its base rotation)
// into the item's instance rotation.  Items without an instancing
// serializer are left alone.
#pragma once

#include "threed/composer/k3d_composer_controller.h"
#include "threed/math/k3d_matrix.h"

namespace KovaraGL {

class NSL_EXPORT K3DInstanceRotationController : public K3DSceneComposer::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DInstanceRotationController)

public:
    enum : int
    {
        paramRotation = 0,
        paramAxisType,
        paramAxisVector,
        paramAngle,
        paramSpeed,
        paramSpeedAmplitude,
        paramSpeedCycle,
        paramCount,
    };
    enum : int32_t
    {
        axisX = 0,
        axisY,
        axisZ,
        axisVector,
        axisCount,
    };
    static const wchar_t *const s_axisNames[axisCount];

    K3DInstanceRotationController();
    ~K3DInstanceRotationController() override;
    static NSLObject *CreateObject();

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;

    // nUpdate: the elapsed milliseconds of the frame.
    void Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer, int32_t nUpdate) override;
    void LateAdvance(K3DSceneComposer::ItemSerializer *pSerializer, double frame, int nMode) override;

    double GetAccumulatedAngle() const { return m_rAccumulated; }
    double GetElapsedTime() const { return m_rElapsed; }
    // The rotation of the current angle: R(axis, angle) x base rotation.
    K3DMatrix CurrentRotation() const;

private:
    void ApplyInstanceRotation(K3DSceneComposer::ItemSerializer *pSerializer);

    K3DMatrix m_base;
    int32_t m_nAxis;
    K3DVector m_vAxis;
    double m_rAngle;
    double m_rAccumulated;
    double m_rElapsed;
    double m_rSpeed;
    double m_rAmplitude;
    double m_rPeriod;
};

} // namespace KovaraGL
