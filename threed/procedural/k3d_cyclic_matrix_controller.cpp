// The cyclic_matrix controller: its item spinning, moving along a path and
// turned toward the camera or along the path.
#include "threed/procedural/k3d_cyclic_matrix_controller.h"

#include "threed/composer/extra/k3d_item_instancing.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/geometry/k3d_path_curve.h"
#include "threed/math/k3d_bezier_curve.h"
#include "threed/math/k3d_quaternion.h"
#include "threed/procedural/k3d_cyclic_motion.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>

// Drives the position and rotation of its item. Advance moves the spin angle and the path clock on
// and calls ApplyMotion, which places the item on the path, combines spin, optional alignment and
// base rotation, and writes the result to the item or to its instance set. LateAdvance resets the
// angle and clock on a restart and applies them at once; in manual mode it otherwise copies the
// chosen position into the clock for the next Advance to apply. The angle, the clock and the last
// good tangent are carried from step to step.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCyclicMatrixController, KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
typedef SC::ParameterDesc Desc;
typedef K3DCyclicMotion Motion;

constexpr int kResetMode = 3;
// Directions at or below this length give no alignment.
constexpr double kShortestDirection = 1e-5;

// The accessors switch on the param enum, so the rows must keep its order; the assertion below
// compares only the count.
const Desc kCyclicMatrixParameters[] = {
    {L"rot_axis_type", SC::typeString, 0x101D, L"回転軸", nullptr, 0, 0.0, 1.0},
    {L"dynamic_rotation", SC::typeString, 0x100D, L"補助回転", nullptr, 0, 0.0, 1.0},
    {L"rot_axis_vec", SC::typeDirection, 0x1001, L"回転ベクトル", nullptr, 0, 0.0, 1.0},
    {L"base_rotate", SC::typeRotation, 0x1002, L"ベース回転", nullptr, 0, 0.0, 1.0},
    {L"instance_rot", SC::typeBool, 0x1001, L"インスタンス回転", nullptr, 0, 0.0, 1.0},
    {L"rot_angle0", SC::typeReal, 0x1041, L"初期回転角", L"回転初期角 [deg]", 0, -180.0, 180.0},
    {L"rot_speed", SC::typeReal, 0x1041, L"回転速度", L"回転速度 [deg/sec]", 0, -360.0, 360.0},
    {L"base_position", SC::typeVector, 0x2002, L"ベース座標", nullptr, 0, 0.0, 1.0},
    {L"move_curve", SC::typeBool, 0x2011, L"移動曲線指定", nullptr, 0, 0.0, 1.0},
    {L"move_loop_turn", SC::typeBool, 0x2001, L"移動反転ループ", nullptr, 0, 0.0, 1.0},
    {L"move_manual", SC::typeBool, 0x2001, L"移動位置指定", nullptr, 0, 0.0, 1.0},
    {L"move_pos", SC::typeReal, 0x40, L"初期位置",
     L"位置（0.0～1.0）。反転ループの場合には 0.0～2.0 範囲。\nマニュアル移動でない場合には初期位置。", 0, 0.0, 2.0},
    {L"move_duration", SC::typeReal, 0x2041, L"移動ループ時間", L"移動ループ時間 [sec]", 0, 0.0, 60.0},
    {L"path_curve", SC::typeData, 0x2003, L"移動曲線", nullptr, 0, 0.0, 1.0},
};

static_assert(sizeof(kCyclicMatrixParameters) / sizeof(kCyclicMatrixParameters[0]) ==
              K3DCyclicMatrixController::paramCount);

// Gives null for a null serializer and for one of another class. The callers then still update the
// angle and clock but touch no item.
SC::CommonSerializer *CommonOf(SC::ItemSerializer *pSerializer)
{
    return pSerializer != nullptr
               ? static_cast<SC::CommonSerializer *>(pSerializer->DynamicCast(&SC::CommonSerializer::m_RuntimeClass))
               : nullptr;
}

} // namespace

// Indexed by m_dynamicRotation, so the order has to follow the align values. Reading, setting and
// listing the options all use this one table.
const wchar_t *const K3DCyclicMatrixController::s_alignNames[alignCount] = {L"no", L"by_camera", L"along_tangent"};

// The tangent starts as +Z, which is also the reference in Align. Until the path yields a usable
// tangent, alignment therefore adds no turn, whichever axis is chosen.
K3DCyclicMatrixController::K3DCyclicMatrixController()
    : Controller(L"cyclic_matrix"), m_instanceRot(0), m_basePosition(0, 0, 0), m_baseRotate(1, 1, 1),
      m_rotAxisType(Motion::axisY), m_dynamicRotation(alignNone), m_rotAxisVec(0, 0, 1), m_rotAngle0(0), m_rotSpeed(0),
      m_angle(0), m_moveCurve(0), m_moveLoopTurn(1), m_moveManual(0), m_movePos(0), m_moveDuration(10.0), m_moveTime(0),
      m_tangent(0, 0, 1)
{
    m_nFlags |= flagItemUpdate;
    m_descriptors.Reserve(paramCount);
    for (const Desc &desc : kCyclicMatrixParameters)
        AddParameter(desc);
}

K3DCyclicMatrixController::~K3DCyclicMatrixController() {}

NSLObject *K3DCyclicMatrixController::CreateObject()
{
    return static_cast<SC::Controller *>(new K3DCyclicMatrixController);
}

void K3DCyclicMatrixController::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    m = nIndex == paramBaseRotate ? m_baseRotate : K3DMatrix(1, 1, 1);
}

void K3DCyclicMatrixController::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramRotAxisVec)
        v = m_rotAxisVec;
    else if (nIndex == paramBasePosition)
        v = m_basePosition;
    else
        v = K3DVector(0, 0, 0);
}

double K3DCyclicMatrixController::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramRotAngle0:
        return m_rotAngle0;
    case paramRotSpeed:
        return m_rotSpeed;
    case paramMovePos:
        return m_movePos;
    case paramMoveDuration:
        return m_moveDuration;
    default:
        return 0.0;
    }
}

bool K3DCyclicMatrixController::GetParameterBool(int nIndex)
{
    switch (nIndex)
    {
    case paramInstanceRot:
        return m_instanceRot != 0;
    case paramMoveCurve:
        return m_moveCurve != 0;
    case paramMoveLoopTurn:
        return m_moveLoopTurn != 0;
    case paramMoveManual:
        return m_moveManual != 0;
    default:
        return false;
    }
}

const wchar_t *K3DCyclicMatrixController::GetParameterString(int nIndex)
{
    switch (nIndex)
    {
    case paramRotAxisType:
        return Motion::AxisName(m_rotAxisType);
    case paramDynamicRotation:
        // The range test makes a value outside the table read as null instead of indexing past its
        // end.
        return m_dynamicRotation >= 0 && m_dynamicRotation < alignCount ? s_alignNames[m_dynamicRotation] : nullptr;
    case paramPathCurve:
        return Motion::PathText(m_pathCurve);
    default:
        return nullptr;
    }
}

uint32_t K3DCyclicMatrixController::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    return nIndex == paramPathCurve ? k3dGetPathParameterData(m_pathCurve, pBuffer, nSize) : 0;
}

void K3DCyclicMatrixController::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex == paramBaseRotate)
        m_baseRotate = m;
}

void K3DCyclicMatrixController::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramRotAxisVec)
        m_rotAxisVec = v;
    else if (nIndex == paramBasePosition)
        m_basePosition = v;
}

void K3DCyclicMatrixController::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramRotAngle0:
        m_rotAngle0 = r;
        break;
    case paramRotSpeed:
        m_rotSpeed = r;
        break;
    case paramMovePos:
        m_movePos = r;
        break;
    case paramMoveDuration:
        m_moveDuration = r;
        break;
    default:
        break;
    }
}

void K3DCyclicMatrixController::SetParameterBool(int nIndex, bool f)
{
    const uint8_t b = f ? 1 : 0;
    switch (nIndex)
    {
    case paramInstanceRot:
        m_instanceRot = b;
        break;
    case paramMoveCurve:
        m_moveCurve = b;
        break;
    case paramMoveLoopTurn:
        m_moveLoopTurn = b;
        break;
    case paramMoveManual:
        m_moveManual = b;
        break;
    default:
        break;
    }
}

void K3DCyclicMatrixController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramRotAxisType)
        Motion::SetOption(m_rotAxisType, Motion::s_axisNames, Motion::axisCount, pwszText);
    else if (nIndex == paramDynamicRotation)
        Motion::SetOption(m_dynamicRotation, s_alignNames, alignCount, pwszText);
    else if (nIndex == paramPathCurve)
        m_pathCurve.SetText(pwszText);
}

uint32_t K3DCyclicMatrixController::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    return nIndex == paramPathCurve ? k3dSetPathParameterData(m_pathCurve, pData, nSize) : 0;
}

bool K3DCyclicMatrixController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramRotAxisType)
        Motion::AddOptions(options, Motion::s_axisNames, Motion::axisCount);
    else if (nIndex == paramDynamicRotation)
        Motion::AddOptions(options, s_alignNames, alignCount);
    else
        return false;
    return true;
}

// A disabled parameter keeps its value, and the setters accept a new one all the same, since they
// do not ask this method.
bool K3DCyclicMatrixController::IsParameterEnabled(int nIndex)
{
    switch (nIndex)
    {
    case paramRotAxisVec:
        return m_rotAxisType == Motion::axisVector;
    case paramMoveLoopTurn:
    case paramMovePos:
    case paramMoveDuration:
    case paramPathCurve:
        return m_moveCurve != 0;
    default:
        return true;
    }
}

const wchar_t *K3DCyclicMatrixController::GetParameterGroupName(int nGroup)
{
    return Motion::GroupName(nGroup);
}

void K3DCyclicMatrixController::Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer,
                                        int32_t nUpdate)
{
    const double dt = (double)(uint32_t)nUpdate / 1000.0;
    m_angle = Motion::AdvanceAngle(m_angle, dt, m_rotSpeed);
    // In manual mode the clock is left to LateAdvance, which derives it from move_pos. The spin
    // goes on in either mode.
    if (m_moveManual == 0)
        m_moveTime = Motion::AdvanceClock(m_moveTime, dt, m_moveDuration, m_moveLoopTurn != 0);
    if (CommonOf(pSerializer) != nullptr)
        ApplyMotion(pScene, pSerializer);
}

void K3DCyclicMatrixController::LateAdvance(K3DSceneComposer::ItemSerializer *pSerializer, double, int nMode)
{
    if (nMode == kResetMode)
    {
        m_angle = m_rotAngle0 * Motion::kPi / 180.0;
        // move_pos is a share of the loop duration: 0.25 of 10 seconds sets the clock to 2.5. With
        // the loop turn it may go up to 2.0, so 1.5 sets it to 15.
        m_moveTime = m_moveDuration * m_movePos;
        // Applied here and not left to the next Advance, so the item takes its starting pose at
        // the reset itself.
        if (CommonOf(pSerializer) != nullptr)
            ApplyMotion(pSerializer->GetScene(), pSerializer);
    }
    else if (m_moveManual != 0)
        m_moveTime = m_moveDuration * m_movePos;
}

// An axis value outside the four cases gives the unit matrix, which leaves alignment and base
// rotation to act alone.
K3DMatrix K3DCyclicMatrixController::SpinMatrix() const
{
    const double s = std::sin(m_angle), c = std::cos(m_angle);
    K3DMatrix q(1, 1, 1);
    switch (m_rotAxisType)
    {
    case Motion::axisX:
        q.RotateX(s, c);
        break;
    case Motion::axisY:
        q.RotateY(s, c);
        break;
    case Motion::axisZ:
        q.RotateZ(s, c);
        break;
    case Motion::axisVector:
        q.RotateOnVectorOf(m_rotAxisVec, s, c);
        break;
    default:
        break;
    }
    return q;
}

// Turns q toward d about the spin axis alone. Both d and the reference r are flattened into the
// plane across the axis, and the rotation taking r to d is multiplied in. Without the flattening
// the turn would tip the item off its axis.
void K3DCyclicMatrixController::Align(K3DMatrix &q, K3DVector d) const
{
    // The reference must not lie along the axis: +Z is across both X and Y, while the Z axis needs
    // +X instead.
    K3DVector r(0, 0, 1);
    switch (m_rotAxisType)
    {
    case Motion::axisX:
        d.x = 0;
        break;
    case Motion::axisY:
        d.y = 0;
        break;
    case Motion::axisZ:
        d.z = 0;
        r = K3DVector(1, 0, 0);
        break;
    case Motion::axisVector: {
        // A zero axis spins about Z (RotateOnVectorOf), so it aligns as Z.
        K3DVector a = m_rotAxisVec.Absolute() > 0.0 ? m_rotAxisVec.GetNormalized() : K3DVector(0, 0, 1);
        K3DVector along;
        // Takes away the part of d along the unit axis. With a = (0, 1, 0) and d = (3, 4, 0) the
        // inner product is 4, so (0, 4, 0) is removed and (3, 0, 0) remains.
        a.Multiply(a.InnerProduct(d), along);
        d -= along;
        // The reference is (0, 0, 1) here, so its inner product with a is simply a.z.
        a.Multiply(a.z, along);
        r -= along;
        break;
    }
    default:
        break;
    }
    // A direction along the axis, such as (0, 5, 0) for axisY, flattens to nothing and gives no
    // heading to turn to, so q stays as it was.
    if (d.Absolute() > kShortestDirection && r.Absolute() > kShortestDirection)
    {
        K3DMatrix turn;
        turn.VectorRotationOf(r, d);
        q *= turn;
    }
}

// The position goes to the item itself even when instance_rot sends the rotation to the instance
// set.
void K3DCyclicMatrixController::ApplyMotion(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer)
{
    SC::CommonSerializer *pItem = CommonOf(pSerializer);
    if (pItem == nullptr)
        return;
    K3DVector d = m_tangent;
    K3DFloatVector p;
    uint32_t nSegment = 0;
    double f = 0;
    // When the path gives no point, the item's position is left untouched and base_position is not
    // applied either. The segment number and the parameter within it are kept for the tangent.
    if (k3dEvaluatePathAt(m_pathCurve, Motion::PhaseOf(m_moveTime, m_moveDuration), m_moveLoopTurn != 0, p, &nSegment,
                          &f))
    {
        K3DVector position;
        // Path points are offsets from base_position: (10, 0, 0) with a path point of (1, 2, 0)
        // places the item at (11, 2, 0).
        m_basePosition.Add(position, (K3DVector)p);
        pItem->SetTransformPosition(position);
        if (m_dynamicRotation == alignAlongTangent)
        {
            K3DFloatVector segment[4], t;
            k3dGetPathSegment(m_pathCurve, nSegment, segment);
            kglFloatBezierTangent(segment, 4, f, t);
            // Coinciding control points can make the tangent vanish. The last good one, already in
            // d, then stays in use, so the item holds its heading.
            if (t.Absolute() > kShortestDirection)
            {
                m_tangent = t;
                d = t;
            }
        }
    }

    K3DMatrix q = SpinMatrix();
    if (m_dynamicRotation == alignByCamera)
    {
        K3DMatrix base, global;
        K3DVector origin, w;
        pItem->GetGlobalTransform(global, w);
        pItem->GetBaseTransform(base, origin);
        // Without a scene the eye is taken to be at the origin.
        const K3DVector c = pScene != nullptr ? pScene->GetEyePosition() : K3DVector(0, 0, 0);
        K3DVector toItem;
        // Points from the eye to the item in world space: an eye at (0, 0, -10) and an item at the
        // origin give (0, 0, 10).
        w.Subtract(toItem, c);
        K3DMatrix inverse;
        inverse.InverseOf(base);
        // The rotation set below is relative to the base transform, so the world direction is
        // brought into that space first. Otherwise a rotated base would turn the item away from
        // the intended direction.
        inverse.TransformVector(d, toItem);
    }
    if (m_dynamicRotation == alignByCamera || m_dynamicRotation == alignAlongTangent)
        Align(q, d);
    // The base rotation comes in after spin and alignment, which share an axis. Multiplied in
    // before them, it would tilt that axis along with the item.
    q *= m_baseRotate;

    if (m_instanceRot == 0)
    {
        // This replaces the item's own rotation parameter on each application, so a rotation set
        // there by other means does not last.
        pItem->SetParameterMatrix(SC::CommonSerializer::paramRotation, q);
        return;
    }
    // Items without an instance set drop the rotation.
    K3DInstancingItemInterface *pFace = dynamic_cast<K3DInstancingItemInterface *>(pSerializer);
    K3DItemInstancingSerializer *pSet = pFace != nullptr ? pFace->GetInstancingSerializer() : nullptr;
    if (pSet == nullptr)
        return;
    K3DQuaternion rotation;
    rotation.FromMatrix(q);
    // The null checks and the conversion are done before the lock is taken, so no early return can
    // leave the set locked and the lock covers just the one write.
    pSet->Lock();
    pSet->SetInstanceRotation(rotation);
    pSet->Unlock();
}

} // namespace KovaraGL
