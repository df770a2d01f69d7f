// KovaraGL::K3DCyclicMatrixController, the "cyclic_matrix" controller:
// animates its own item's transformation.  Each step turns a spin angle
// about the chosen axis at a constant speed and runs a movement clock (or
// follows a manually set phase); the item is placed at the clock's point on
// the Bezier path plus a base position, and its rotation becomes spin ×
// alignment × base rotation, the alignment turning a reference axis toward
// the camera or along the path's tangent about the spin axis.  With
// "instance_rot" the rotation goes to the common rotation of the item's
// instances instead.
#pragma once

#include "threed/composer/k3d_composer_controller.h"
#include "threed/geometry/k3d_path_node_block.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"

namespace KovaraGL {

class NSL_EXPORT K3DCyclicMatrixController : public K3DSceneComposer::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCyclicMatrixController)

public:
    enum : int
    {
        paramRotAxisType = 0,
        paramDynamicRotation,
        paramRotAxisVec,
        paramBaseRotate,
        paramInstanceRot,
        paramRotAngle0,
        paramRotSpeed,
        paramBasePosition,
        paramMoveCurve,
        paramMoveLoopTurn,
        paramMoveManual,
        paramMovePos,
        paramMoveDuration,
        paramPathCurve,
        paramCount,
    };
    enum : int32_t
    {
        alignNone = 0,
        alignByCamera,
        alignAlongTangent,
        alignCount,
    };
    static const wchar_t *const s_alignNames[alignCount];

    K3DCyclicMatrixController();
    ~K3DCyclicMatrixController() override;
    static NSLObject *CreateObject();

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterBool(int nIndex, bool f) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // nUpdate: the elapsed milliseconds of the step.  The pose is applied
    // to items that are composer item serializers.
    void Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer, int32_t nUpdate) override;
    // Change code 3 restarts the spin and the clock and applies the start
    // pose at once; other codes follow "move_pos" under manual movement.
    void LateAdvance(K3DSceneComposer::ItemSerializer *pSerializer, double frame, int nMode) override;
    // Places and turns the item (or its instances) for the current angle
    // and clock; the scene gives the camera (none: the origin).
    void ApplyMotion(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer);

    double GetAngle() const { return m_angle; }
    double GetMoveTime() const { return m_moveTime; }
    const K3DVector &GetTangent() const { return m_tangent; }
    K3DPathNodeBlock &GetPath() { return m_pathCurve; }

private:
    K3DMatrix SpinMatrix() const;
    // Turns q by the alignment of the reference axis onto the direction d
    // about the spin axis.
    void Align(K3DMatrix &q, K3DVector d) const;

    uint8_t m_instanceRot;
    K3DVector m_basePosition;
    K3DMatrix m_baseRotate;
    int32_t m_rotAxisType;
    int32_t m_dynamicRotation;
    K3DVector m_rotAxisVec;
    double m_rotAngle0;
    double m_rotSpeed;
    double m_angle;
    uint8_t m_moveCurve;
    uint8_t m_moveLoopTurn;
    uint8_t m_moveManual;
    double m_movePos;
    double m_moveDuration;
    double m_moveTime;
    K3DPathNodeBlock m_pathCurve;
    K3DVector m_tangent;
};

} // namespace KovaraGL
