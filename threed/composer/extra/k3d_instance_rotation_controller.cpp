// The instance_rotator controller: the item's instance rotation from an
// advancing angle.
#include "threed/composer/extra/k3d_instance_rotation_controller.h"

#include "threed/composer/extra/k3d_item_instancing.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/math/k3d_quaternion.h"

#include <cmath>
#include <cwchar>

// Turns an angle that advances with time into the instance rotation of an item. Advance integrates
// the speed into an accumulated angle, CurrentRotation adds the fixed angle and builds the matrix,
// and ApplyInstanceRotation hands it as a quaternion to the item's instancing serializer, which
// rebuilds its matrices when the value differs. LateAdvance puts the accumulated angle and the
// clock back to zero in the initial-state pass.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DInstanceRotationController, KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
typedef SC::ParameterDesc Desc;

const double kPi = 3.14159265358979323846;
// The initial-state pass of LateAdvance.
constexpr int kInitialStateMode = 3;

// The order must follow the param enum, because the accessors compare against the index of these
// descriptors.
const Desc kRotatorParameters[] = {
    {L"rotation", SC::typeRotation, 0x1, L"ベース回転", nullptr, 0, 0, 0},
    {L"rot_axis_type", SC::typeString, 0x1D, L"回転軸", nullptr, 0, 0, 0},
    {L"rot_axis_vec", SC::typeDirection, 0x1001, L"回転ベクトル", nullptr, 0, 0, 0},
    {L"rot_angle", SC::typeReal, Desc::flagRange, L"回転角", L"回転角 [deg]", 0, -180, 180},
    {L"rot_speed", SC::typeReal, Desc::flagRange, L"回転速度", L"回転速度 [deg/sec]", 0, -360, 360},
    {L"rot_speed_amp", SC::typeReal, Desc::flagRange, L"回転速度変分幅", L"回転速度変分幅 [deg/sec]", 0, -360, 360},
    {L"rot_speed_cycle", SC::typeReal, Desc::flagRange, L"回転速度変分周期", L"回転速度変分周期 [sec]", 0, 1, 10},
};

} // namespace

const wchar_t *const K3DInstanceRotationController::s_axisNames[axisCount] = {L"axis_x", L"axis_y", L"axis_z",
                                                                              L"vector"};

K3DInstanceRotationController::K3DInstanceRotationController()
    : Controller(L"instance_rotator"), m_base(1, 1, 1), m_nAxis(axisY), m_vAxis(0, 0, 1), m_rAngle(0),
      m_rAccumulated(0), m_rElapsed(0), m_rSpeed(0), m_rAmplitude(0), m_rPeriod(1.0)
{
    for (const Desc &desc : kRotatorParameters)
        AddParameter(desc);
    m_nFlags |= flagItemUpdate;
}

K3DInstanceRotationController::~K3DInstanceRotationController() {}

NSLObject *K3DInstanceRotationController::CreateObject()
{
    return static_cast<SC::Controller *>(new K3DInstanceRotationController);
}

// Indexes other than the rotation give the identity and are not passed on to Controller; the
// vector and real getters answer with zero in the same way.
void K3DInstanceRotationController::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    m = nIndex == paramRotation ? m_base : K3DMatrix(1, 1, 1);
}

void K3DInstanceRotationController::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    if (nIndex == paramRotation)
        m_base = m;
}

void K3DInstanceRotationController::GetParameterVector(K3DVector &v, int nIndex)
{
    v = nIndex == paramAxisVector ? m_vAxis : K3DVector(0, 0, 0);
}

void K3DInstanceRotationController::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramAxisVector)
        m_vAxis = v;
}

double K3DInstanceRotationController::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramAngle:
        return m_rAngle;
    case paramSpeed:
        return m_rSpeed;
    case paramSpeedAmplitude:
        return m_rAmplitude;
    case paramSpeedCycle:
        return m_rPeriod;
    default:
        return 0.0;
    }
}

void K3DInstanceRotationController::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramAngle:
        m_rAngle = r;
        break;
    case paramSpeed:
        m_rSpeed = r;
        break;
    case paramSpeedAmplitude:
        m_rAmplitude = r;
        break;
    case paramSpeedCycle:
        m_rPeriod = r;
        break;
    default:
        break;
    }
}

const wchar_t *K3DInstanceRotationController::GetParameterString(int nIndex)
{
    if (nIndex == paramAxisType && m_nAxis >= 0 && m_nAxis < axisCount)
        return s_axisNames[m_nAxis];
    return nullptr;
}

// An unknown word keeps the axis chosen before, so m_nAxis stays within the names.
void K3DInstanceRotationController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex != paramAxisType || pwszText == nullptr)
        return;
    for (int32_t i = 0; i < axisCount; ++i)
        if (std::wcscmp(s_axisNames[i], pwszText) == 0)
            m_nAxis = i;
}

bool K3DInstanceRotationController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramAxisType)
        return false;
    for (const wchar_t *pwszName : s_axisNames)
        options.Add(new KSystem::KString(pwszName));
    return true;
}

bool K3DInstanceRotationController::IsParameterEnabled(int nIndex)
{
    // The free vector matters only while the axis type is "vector"; the other parameters are
    // enabled at all times.
    return nIndex != paramAxisVector || m_nAxis == axisVector;
}

void K3DInstanceRotationController::Advance(K3DScene *, K3DSceneComposer::ItemSerializer *pSerializer, int32_t nUpdate)
{
    const double dt = (double)(uint32_t)nUpdate / 1000.0;
    // The swing is taken at the time the frame begins, so the first frame after a reset starts
    // with a sine of 0 and moves at the plain speed.
    const double e = m_rElapsed;
    m_rElapsed = e + dt;
    // Keeps the division below away from zero; a period that is zero, negative or not a number
    // becomes this small value.
    const double period = m_rPeriod > 0.00001 ? m_rPeriod : 0.00001;
    // The speed is in degrees per second. With speed 10, amplitude 90, period 4 and 1 second
    // elapsed the sine is 1, so the speed is 100 and a frame of 20 ms adds 2 degrees.
    m_rAccumulated += (std::sin(2.0 * kPi * e / period) * m_rAmplitude + m_rSpeed) * dt;
    ApplyInstanceRotation(pSerializer);
}

void K3DInstanceRotationController::LateAdvance(K3DSceneComposer::ItemSerializer *pSerializer, double, int nMode)
{
    // The rotation is applied again after the reset, so the item shows the starting angle without
    // waiting for the next Advance.
    if (nMode != kInitialStateMode)
        return;
    m_rAccumulated = 0;
    m_rElapsed = 0;
    ApplyInstanceRotation(pSerializer);
}

K3DMatrix K3DInstanceRotationController::CurrentRotation() const
{
    // The fixed angle is added here and not into m_rAccumulated, so changing the parameter turns
    // the instances at once and a reset leaves it alone.
    const double t = (m_rAngle + m_rAccumulated) * kPi / 180.0;
    const double c = std::cos(t), s = std::sin(t);
    K3DMatrix R(1, 1, 1);
    switch (m_nAxis)
    {
    case axisX:
        R = K3DMatrix(1, 0, 0, 0, c, s, 0, -s, c);
        break;
    case axisY:
        R = K3DMatrix(c, 0, s, 0, 1, 0, -s, 0, c);
        break;
    case axisZ:
        R = K3DMatrix(c, -s, 0, s, c, 0, 0, 0, 1);
        break;
    case axisVector:
        R.RotateOnVectorOf(m_vAxis, s, c);
        break;
    default:
        break;
    }
    // The base rotation acts first and the result is turned about the chosen axis. The reverse
    // order would tilt the axis along with the base.
    return R * m_base;
}

void K3DInstanceRotationController::ApplyInstanceRotation(K3DSceneComposer::ItemSerializer *pSerializer)
{
    // The item offers its serializer through a separate interface, found by a cast at run time. A
    // null item, an item without the interface and one without a serializer all end at the return
    // below.
    K3DInstancingItemInterface *pFace = dynamic_cast<K3DInstancingItemInterface *>(pSerializer);
    K3DItemInstancingSerializer *pSet = pFace != nullptr ? pFace->GetInstancingSerializer() : nullptr;
    if (pSet == nullptr)
        return;
    K3DQuaternion q;
    q.FromMatrix(CurrentRotation());
    // An unchanged quaternion is ignored by the serializer, so a standing angle costs no rebuild
    // of the matrices.
    pSet->SetInstanceRotation(q);
}

} // namespace KovaraGL
