// KovaraGL::K3DCyclicInstanceController, the "cyclic_instance" controller:
// one animated instance for the instancing item it is attached to.  Each
// step turns a spin angle about the chosen axis at a constant speed and
// runs a movement clock that loops (forward and back with the loop turn)
// over a fixed duration; the instance matrix is spin × base rotation ×
// zoom, placed at the clock's point on the Bezier path (or at "position"
// while the path has fewer than two points).  The item reads the matrix and
// the colour pair through the entry face; several such controllers give
// several independently moving instances.
#pragma once

#include "threed/composer/extra/k3d_item_instancing.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/geometry/k3d_path_node_block.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"

namespace KovaraGL {

class NSL_EXPORT K3DCyclicInstanceController : public K3DSceneComposer::Controller, public K3DInstancingEntryInterface
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCyclicInstanceController)

public:
    using Controller::operator new;
    using Controller::operator delete;

    enum : int
    {
        paramPosition = 0,
        paramRotation,
        paramZoom,
        paramTransparency,
        paramColorMul,
        paramColorAdd,
        paramRotAxisType,
        paramRotAxisVec,
        paramRotAngle0,
        paramRotSpeed,
        paramMoveLoopTurn,
        paramMoveInit,
        paramMoveDuration,
        paramPathCurve,
        paramCount,
    };

    K3DCyclicInstanceController();
    ~K3DCyclicInstanceController() override;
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

    // nUpdate: the elapsed milliseconds of the step.
    void Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer, int32_t nUpdate) override;
    // Change code 3 (the composition back at its start) restarts the spin
    // at "rot_angle0" and the clock at "move_init" seconds.
    void LateAdvance(K3DSceneComposer::ItemSerializer *pSerializer, double frame, int nMode) override;

    // One entry: the instance matrix and the colour pair, both members of
    // this controller, valid while it lives.
    int32_t GetInstanceEntries(const K4DFloatMatrix *&pMatrices, const Color3D *&pColors) override;

    double GetAngle() const { return m_angle; }
    double GetMoveTime() const { return m_moveTime; }
    const K4DFloatMatrix &GetInstanceMatrix() const { return m_instanceMatrix; }
    const Color3D &GetColorPair() const { return m_color; }
    K3DPathNodeBlock &GetPath() { return m_pathCurve; }

private:
    K3DFloatMatrix SpinMatrix() const;

    K3DFloatVector m_position;
    K3DFloatMatrix m_rotation;
    K3DFloatVector m_zoom;
    K4DFloatMatrix m_instanceMatrix;
    // Multiply colour (its alpha the opacity), then add colour.
    Color3D m_color;
    int32_t m_rotAxisType;
    K3DFloatVector m_rotAxisVec;
    double m_rotAngle0;
    double m_rotSpeed;
    double m_angle;
    uint8_t m_moveLoopTurn;
    double m_moveInit;
    double m_moveDuration;
    double m_moveTime;
    K3DPathNodeBlock m_pathCurve;
};

} // namespace KovaraGL
