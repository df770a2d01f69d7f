// The cyclic_instance controller: one instance spinning and moving along a
// path, read by its item through the entry face.
#include "threed/procedural/k3d_cyclic_instance_controller.h"

#include "threed/geometry/k3d_path_curve.h"
#include "threed/procedural/k3d_cyclic_motion.h"

#include <cmath>

// Keeps the pose and colour of one instance and recomputes the pose as time passes. The setters
// store parameters, Advance moves the spin angle and the path clock on and rewrites the instance
// matrix from them, and GetInstanceEntries lends out that matrix with the colour pair. LateAdvance
// sets the angle and clock back on a restart but leaves the matrix alone, so the restart shows
// after the next Advance. Edits to rotation, zoom, position or path wait for Advance too, while a
// colour edit goes straight into the lent pair.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCyclicInstanceController, KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
typedef SC::ParameterDesc Desc;
typedef K3DCyclicMotion Motion;

// The composition's reset to its start.
constexpr int kResetMode = 3;

// The rows stand in the order of the param enum, whose values the accessors switch on.
const Desc kCyclicInstanceParameters[] = {
    {L"position", SC::typeVector, 0x2, L"位置", nullptr, 0, 0.0, 1.0},
    {L"rotation", SC::typeRotation, 0, L"回転", nullptr, 0, 0.0, 1.0},
    {L"zoom", SC::typeScale, 0, L"拡大", nullptr, 0, 0.0, 1.0},
    {L"transparency", SC::typeReal, 0x40, L"透明度", nullptr, 0, 0.0, 1.0},
    {L"color_mul", SC::typeColor, 0, L"乗算色", nullptr, 0, 0.0, 1.0},
    {L"color_add", SC::typeColor, 0, L"加算色", nullptr, 0, 0.0, 1.0},
    {L"rot_axis_type", SC::typeString, 0x101D, L"回転軸", nullptr, 0, 0.0, 1.0},
    {L"rot_axis_vec", SC::typeDirection, 0x1001, L"回転ベクトル", nullptr, 0, 0.0, 1.0},
    {L"rot_angle0", SC::typeReal, 0x1041, L"初期回転角", L"回転初期角 [deg]", 0, -180.0, 180.0},
    {L"rot_speed", SC::typeReal, 0x1041, L"回転速度", L"回転速度 [deg/sec]", 0, -360.0, 360.0},
    {L"move_loop_turn", SC::typeBool, 0x2001, L"移動反転ループ", nullptr, 0, 0.0, 1.0},
    {L"move_init", SC::typeReal, 0x2041, L"初期位置", nullptr, 0, 0.0, 2.0},
    {L"move_duration", SC::typeReal, 0x2041, L"移動ループ時間", L"移動ループ時間 [sec]", 0, 0.0, 60.0},
    {L"path_curve", SC::typeData, 0x2001, L"移動曲線", nullptr, 0, 0.0, 1.0},
};

// This checks the number of rows but not their order, so two swapped rows would still compile.
static_assert(sizeof(kCyclicInstanceParameters) / sizeof(kCyclicInstanceParameters[0]) ==
              K3DCyclicInstanceController::paramCount);

K3DFloatVector FloatOf(const K3DVector &v)
{
    return K3DFloatVector((float)v.x, (float)v.y, (float)v.z);
}

} // namespace

// The instance matrix starts as the unit matrix, so until the first Advance the instance sits at
// the origin whatever the parameters hold.
K3DCyclicInstanceController::K3DCyclicInstanceController()
    : Controller(L"cyclic_instance"), m_position(0, 0, 0), m_rotation(1, 1, 1), m_zoom(1, 1, 1),
      m_instanceMatrix(1, 1, 1, 1), m_color(0xFFFFFFFFu, 0), m_rotAxisType(Motion::axisX), m_rotAxisVec(0, 0, 1),
      m_rotAngle0(0), m_rotSpeed(0), m_angle(0), m_moveLoopTurn(1), m_moveInit(0), m_moveDuration(10.0), m_moveTime(0)
{
    m_nFlags |= flagItemUpdate;
    m_descriptors.Reserve(paramCount);
    for (const Desc &desc : kCyclicInstanceParameters)
        AddParameter(desc);
}

K3DCyclicInstanceController::~K3DCyclicInstanceController() {}

NSLObject *K3DCyclicInstanceController::CreateObject()
{
    return static_cast<SC::Controller *>(new K3DCyclicInstanceController);
}

void K3DCyclicInstanceController::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    m = nIndex == paramRotation ? (K3DMatrix)m_rotation : K3DMatrix(1, 1, 1);
}

void K3DCyclicInstanceController::GetParameterVector(K3DVector &v, int nIndex)
{
    switch (nIndex)
    {
    case paramPosition:
        v = m_position;
        break;
    case paramZoom:
        v = m_zoom;
        break;
    case paramRotAxisVec:
        v = m_rotAxisVec;
        break;
    case paramColorMul:
        v = k3dRGBToVector(m_color.rgbMul);
        break;
    case paramColorAdd:
        v = k3dRGBToVector(m_color.rgbAdd);
        break;
    default:
        v = K3DVector(0, 0, 0);
        break;
    }
}

double K3DCyclicInstanceController::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramTransparency:
        // The alpha byte holds opacity, so it is inverted on the way out: 0xFF reads as 0.0 and
        // 0x00 as 1.0.
        return 1.0 - (double)(m_color.rgbMul >> 24) / 255.0;
    case paramRotAngle0:
        return m_rotAngle0;
    case paramRotSpeed:
        return m_rotSpeed;
    case paramMoveInit:
        return m_moveInit;
    case paramMoveDuration:
        return m_moveDuration;
    default:
        return 0.0;
    }
}

bool K3DCyclicInstanceController::GetParameterBool(int nIndex)
{
    return nIndex == paramMoveLoopTurn && m_moveLoopTurn != 0;
}

const wchar_t *K3DCyclicInstanceController::GetParameterString(int nIndex)
{
    if (nIndex == paramRotAxisType)
        return Motion::AxisName(m_rotAxisType);
    if (nIndex == paramPathCurve)
        return Motion::PathText(m_pathCurve);
    return nullptr;
}

uint32_t K3DCyclicInstanceController::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    return nIndex == paramPathCurve ? k3dGetPathParameterData(m_pathCurve, pBuffer, nSize) : 0;
}

void K3DCyclicInstanceController::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex == paramRotation)
        m_rotation = K3DFloatMatrix(m);
}

void K3DCyclicInstanceController::SetParameterVector(int nIndex, const K3DVector &v)
{
    switch (nIndex)
    {
    case paramPosition:
        m_position = FloatOf(v);
        break;
    case paramZoom:
        m_zoom = FloatOf(v);
        break;
    case paramRotAxisVec:
        m_rotAxisVec = FloatOf(v);
        break;
    case paramColorMul:
        // The top byte belongs to the transparency parameter and has to survive a change of
        // colour.
        m_color.rgbMul = (m_color.rgbMul & 0xFF000000u) | (k3dVectorToRGB(v) & 0x00FFFFFFu);
        break;
    case paramColorAdd:
        m_color.rgbAdd = k3dVectorToRGB(v) & 0x00FFFFFFu;
        break;
    default:
        break;
    }
}

void K3DCyclicInstanceController::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramTransparency: {
        // NaN counts as opaque.
        const double x = r > 0.0 ? (r < 1.0 ? r : 1.0) : 0.0;
        // Transparency is kept in 1/255 steps: 0.5 gives 127.5, which rounds to 128 and reads back
        // as about 0.498. The clamp above keeps the result within one byte, as the shift needs.
        const uint32_t nOpacity = (uint32_t)std::lround((1.0 - x) * 255.0);
        m_color.rgbMul = (m_color.rgbMul & 0x00FFFFFFu) | (nOpacity << 24);
        break;
    }
    case paramRotAngle0:
        m_rotAngle0 = r;
        break;
    case paramRotSpeed:
        m_rotSpeed = r;
        break;
    case paramMoveInit:
        m_moveInit = r;
        break;
    case paramMoveDuration:
        m_moveDuration = r;
        break;
    default:
        break;
    }
}

void K3DCyclicInstanceController::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramMoveLoopTurn)
        m_moveLoopTurn = f ? 1 : 0;
}

void K3DCyclicInstanceController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramRotAxisType)
        Motion::SetOption(m_rotAxisType, Motion::s_axisNames, Motion::axisCount, pwszText);
    else if (nIndex == paramPathCurve)
        m_pathCurve.SetText(pwszText);
}

uint32_t K3DCyclicInstanceController::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    return nIndex == paramPathCurve ? k3dSetPathParameterData(m_pathCurve, pData, nSize) : 0;
}

bool K3DCyclicInstanceController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramRotAxisType)
        return false;
    Motion::AddOptions(options, Motion::s_axisNames, Motion::axisCount);
    return true;
}

bool K3DCyclicInstanceController::IsParameterEnabled(int nIndex)
{
    // The vector counts only for axisVector, the one case in which SpinMatrix reads it.
    return nIndex != paramRotAxisVec || m_rotAxisType == Motion::axisVector;
}

const wchar_t *K3DCyclicInstanceController::GetParameterGroupName(int nGroup)
{
    return Motion::GroupName(nGroup);
}

// Takes m_angle in radians. An axis value outside the four cases leaves the unit matrix, so the
// instance keeps its base rotation without any spin.
K3DFloatMatrix K3DCyclicInstanceController::SpinMatrix() const
{
    const float c = (float)std::cos(m_angle), s = (float)std::sin(m_angle);
    K3DFloatMatrix a(1, 1, 1);
    switch (m_rotAxisType)
    {
    case Motion::axisX:
        a.Set(1, 0, 0, 0, c, s, 0, -s, c);
        break;
    case Motion::axisY:
        a.Set(c, 0, s, 0, 1, 0, -s, 0, c);
        break;
    case Motion::axisZ:
        a.Set(c, -s, 0, s, c, 0, 0, 0, 1);
        break;
    case Motion::axisVector:
        a.RotateOnVectorOf(m_rotAxisVec, s, c);
        break;
    default:
        break;
    }
    return a;
}

void K3DCyclicInstanceController::Advance(K3DScene *, K3DSceneComposer::ItemSerializer *, int32_t nUpdate)
{
    // The milliseconds are read as unsigned, so a step is never negative; 16 gives 0.016 seconds.
    const double dt = (double)(uint32_t)nUpdate / 1000.0;
    m_angle = Motion::AdvanceAngle(m_angle, dt, m_rotSpeed);
    m_moveTime = Motion::AdvanceClock(m_moveTime, dt, m_moveDuration, m_moveLoopTurn != 0);

    // The zoom acts first, then the base rotation, then the spin. The zoom therefore stretches the
    // instance along its own axes, and the base rotation does not tilt the spin axis. Changing the
    // order of the products would change both.
    const K3DFloatMatrix baseZoom = m_rotation.Product(K3DFloatMatrix(m_zoom.x, m_zoom.y, m_zoom.z));
    const K3DFloatMatrix block = SpinMatrix().Product(baseZoom);
    // The position is loaded first so that it stays in force when the path supplies no point. A
    // path point replaces it and is not added to it.
    K3DFloatVector t = m_position;
    k3dEvaluatePathAt(m_pathCurve, Motion::PhaseOf(m_moveTime, m_moveDuration), m_moveLoopTurn != 0, t);

    // Each row is read as three consecutive floats from its first element, so K3DFloatMatrix has
    // to keep its elements row by row without gaps.
    const float *rows[3] = {&block.m00, &block.m10, &block.m20};
    const float translation[3] = {t.x, t.y, t.z};
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j)
            m_instanceMatrix.m[i][j] = rows[i][j];
        // The translation goes into the fourth column and the last row becomes 0, 0, 0, 1, the
        // layout for a matrix that acts on column vectors.
        m_instanceMatrix.m[i][3] = translation[i];
    }
    m_instanceMatrix.m[3][0] = m_instanceMatrix.m[3][1] = m_instanceMatrix.m[3][2] = 0.0f;
    m_instanceMatrix.m[3][3] = 1.0f;
}

void K3DCyclicInstanceController::LateAdvance(K3DSceneComposer::ItemSerializer *, double, int nMode)
{
    // With any other code the running angle and clock go on undisturbed.
    if (nMode != kResetMode)
        return;
    // The parameter is in degrees and the running angle in radians: 90 becomes about 1.571.
    m_angle = m_rotAngle0 * Motion::kPi / 180.0;
    // Taken as seconds, as the clock counts them.
    m_moveTime = m_moveInit;
}

// The pointers are the same on every call, and Advance rewrites the matrix in place, so a caller
// that keeps them sees the later pose. The count is fixed at one.
int32_t K3DCyclicInstanceController::GetInstanceEntries(const K4DFloatMatrix *&pMatrices, const Color3D *&pColors)
{
    pMatrices = &m_instanceMatrix;
    pColors = &m_color;
    return 1;
}

} // namespace KovaraGL
