// The dynamic camera, its wiggle, offset and relation controllers and the
// free camera-view functions.
#include "threed/items/k3d_dynamic_camera.h"

#include "threed/composer/k3d_composition.h"
#include "threed/items/k3d_camera_relative_space.h"
#include "threed/items/k3d_item_expression.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>
#include <cwchar>

// Builds the view a dynamic camera renders with by copying its nominal position, target and up
// vector into working values and letting a list of controllers change those in turn. PrepareRender
// drives this: it resets, calls ModifyCamera on the enabled camera controllers in index order,
// then runs the base step. The wiggle controller turns the view by angles whose phases and shake
// ages Advance moves on between frames, the offset controller shifts and turns it through
// k3dOffsetCameraView, and the relation controller passes the update on to a camera-relative space
// found by path. A controller sees what earlier ones left, so their order changes the result.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DDynamicCamera, KovaraGL::K3DSceneComposer::CameraSerializer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DDynamicCamera::CameraController, KovaraGL::K3DSceneComposer::Controller)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCameraWiggleController, KovaraGL::K3DDynamicCamera::CameraController)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCameraOffsetController, KovaraGL::K3DDynamicCamera::CameraController)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCameraRelationController, KovaraGL::K3DDynamicCamera::CameraController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

const double kPi = 3.14159265358979323846;

// The entry order has to match paramAmplitudeX to paramFrequencyY, 0 to 3, because the constructor
// adds the entries in this order and the parameter accessors switch on those indices.
const Desc kWiggleParameters[] = {
    {L"amplitude_x", K3DSceneComposer::typeReal, 0x40, L"水平振幅", L"水平方向の振幅[deg]", 0, 0.0, 10.0},
    {L"frequency_x", K3DSceneComposer::typeReal, 0x40, L"水平振動数", L"水平方向の振動周波数[Hz]", 0, 0.0, 100.0},
    {L"amplitude_y", K3DSceneComposer::typeReal, 0x40, L"垂直振幅", L"垂直方向の振幅[deg]", 0, 0.0, 10.0},
    {L"frequency_y", K3DSceneComposer::typeReal, 0x40, L"垂直振動数", L"垂直方向の振動周波数[Hz]", 0, 0.0, 100.0},
};

const Desc kRelationParameters[] = {
    {L"rel_camera_space", K3DSceneComposer::typeString, 4, L"連動空間", nullptr, 0, 0.0, 1.0},
};

K3DVector Sum(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x + b.x, a.y + b.y, a.z + b.z);
}

K3DVector Difference(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x - b.x, a.y - b.y, a.z - b.z);
}

// Applies the matrix to a vector as m × v, so in a product the right-hand factor acts first. The
// order of the factors in the products below depends on this.
K3DVector Times(const K3DMatrix &m, const K3DVector &v)
{
    K3DVector r;
    m.TransformVector(r, v);
    return r;
}

// The rotation about the axis by the angle in degrees.
K3DMatrix AxisRotation(const K3DVector &vAxis, double degrees)
{
    const double a = degrees * kPi / 180.0;
    K3DMatrix m(1, 1, 1);
    m.RotateOnVectorOf(vAxis, std::sin(a), std::cos(a));
    return m;
}

// The camera rotation C and its inverse, and the level frame C2 of the
// horizontal target T0 with up (0, −1, 0).
struct ViewFrames
{
    // C takes world axes to camera axes and inverse takes them back. C2, inverse2 and vLevelTarget
    // are filled in when fLevel is set and must not be read otherwise.
    K3DMatrix C, inverse, C2, inverse2;
    K3DVector vLevelTarget;

    ViewFrames(const K3DVector &vPosition, const K3DVector &vTarget, const K3DVector &vTop, bool fLevel)
    {
        C.CameraAngleOf(vTarget, vPosition, vTop);
        inverse.InverseOf(C);
        if (fLevel)
        {
            // The target is moved to the height of the camera, which removes the tilt but keeps
            // the heading. A camera at (0, 5, 0) looking at (0, 2, 10) gets the level target (0,
            // 5, 10).
            vLevelTarget = K3DVector(vTarget.x, vPosition.y, vTarget.z);
            C2.CameraAngleOf(vLevelTarget, vPosition, K3DVector(0, -1, 0));
            inverse2.InverseOf(C2);
        }
    }
};

} // namespace

void k3dOffsetCameraView(K3DVector &vPosition, K3DVector &vTarget, K3DVector &vTop, const K3DMatrix &matRotation,
                         const K3DVector &vOffset, bool fLevel, bool fLevelOffset)
{
    // The frames are taken from the view as it comes in, before the target and up vector are
    // replaced below. They are built with the level pair if either flag needs it.
    const ViewFrames frames(vPosition, vTarget, vTop, fLevel || fLevelOffset);
    // Read from right to left: world axes to camera axes, the rotation there, then back to world
    // axes. M can then be applied directly to world vectors, and an identity rotation leaves them
    // unchanged.
    K3DMatrix M = frames.inverse * matRotation * frames.C;
    K3DMatrix B = frames.inverse;
    if (fLevel)
    {
        // The target and up vector have to be levelled together with the matrix, because M now
        // turns within the level frame. With an identity rotation the view still ends up
        // horizontal.
        M = frames.inverse2 * matRotation * frames.C2;
        vTarget = frames.vLevelTarget;
        vTop = K3DVector(0, -1, 0);
    }
    // The offset frame is chosen apart from the rotation frame. With fLevel but not fLevelOffset,
    // the view is levelled while the offset still runs along the tilted axes of the incoming
    // camera.
    if (fLevelOffset)
        B = frames.inverse2;
    // The new position is kept in a local because the next line still needs the old vPosition to
    // get the view direction. Writing vPosition earlier would put the offset into that direction
    // and bend the view.
    const K3DVector vNewPosition = Sum(vPosition, Times(B, vOffset));
    vTarget = Sum(Times(M, Difference(vTarget, vPosition)), vNewPosition);
    vTop = Times(M, vTop);
    vPosition = vNewPosition;
}

// Unlike k3dOffsetCameraView, one flag picks the frame for both the rotation and matFrame. The
// incoming matRotation is read as a rotation in camera axes and overwritten, so a second call on
// the same matrix would convert it twice.
void k3dCameraViewRotation(K3DMatrix &matRotation, K3DMatrix &matFrame, const K3DVector &vPosition,
                           const K3DVector &vTarget, const K3DVector &vTop, bool fLevel)
{
    const ViewFrames frames(vPosition, vTarget, vTop, fLevel);
    if (fLevel)
    {
        matRotation = frames.inverse2 * matRotation * frames.C2;
        matFrame = frames.inverse2;
    }
    else
    {
        matRotation = frames.inverse * matRotation * frames.C;
        matFrame = frames.inverse;
    }
}

// Dynamic camera ------------------------------------------------------------------------------

K3DDynamicCamera::K3DDynamicCamera()
{
    m_pwszTypeWord = L"dynamic_camera";
    ModifyFlags(K3DSceneItem::flagUpdated | K3DSceneItem::flagPrepareFrame, 0);
    // Gives the working view the nominal defaults at once, so it can be read before the first
    // PrepareRender.
    ResetWorkingValues();
}

K3DDynamicCamera::~K3DDynamicCamera() = default;

NSLObject *K3DDynamicCamera::CreateObject()
{
    // The conversion to NSLObject goes through the K3DSceneCamera base, so the pointer returned is
    // the NSLObject of that base.
    return static_cast<K3DSceneCamera *>(new K3DDynamicCamera);
}

void K3DDynamicCamera::ResetWorkingValues()
{
    m_info.m_vLocal = m_vNominalPosition;
    m_vTarget = m_vNominalTarget;
    m_vTop = m_vNominalTop;
}

// Writing the working value too makes the new position visible before the next frame is prepared.
// It replaces what controllers had done to that value, and they apply their change again in the
// next PrepareRender. SetTarget and SetTop work the same way.
void K3DDynamicCamera::SetEye(const K3DVector &v)
{
    m_vNominalPosition = v;
    m_info.m_vLocal = v;
}

void K3DDynamicCamera::SetTarget(const K3DVector &v)
{
    m_vNominalTarget = v;
    m_vTarget = v;
}

void K3DDynamicCamera::SetTop(const K3DVector &v)
{
    m_vNominalTop = v;
    m_vTop = v;
}

void K3DDynamicCamera::PrepareRender(K3DScene *pScene, int32_t nRenderClass)
{
    // Without this reset the controllers would work on the view of the previous frame. A camera
    // offset of 1 would then move the camera by 1 more with each frame.
    ResetWorkingValues();
    const int nCount = GetControllerCount();
    for (int i = 0; i < nCount; ++i)
    {
        K3DSceneComposer::Controller *pController = GetControllerAt(i);
        if (pController == nullptr || (pController->GetFlags() & K3DSceneComposer::Controller::flagDisabled) != 0)
            continue;
        // The item may also hold controllers of other kinds. The runtime cast gives null for
        // those, and they are passed over here.
        if (auto *pCamera =
                static_cast<CameraController *>(pController->DynamicCast(&CameraController::m_RuntimeClass)))
            pCamera->ModifyCamera(pScene, this);
    }
    // The base step comes after the controllers, so whatever it takes from the working view is the
    // final view of this frame.
    CameraSerializer::PrepareRender(pScene, nRenderClass);
}

// Wiggle --------------------------------------------------------------------------------------

K3DCameraWiggleController::K3DCameraWiggleController() : CameraController(L"camera_wiggle")
{
    m_nFlags |= flagItemUpdate;
    // Starts the random shakes from a varying state. Calling SetRandomState afterwards makes the
    // sequence repeatable, since NextRandom depends on nothing but that state.
    m_random.Randomize();
    // With zero amplitudes and no shakes both angles are 0, so a new controller leaves the view
    // alone although its frequencies start at 10 Hz.
    m_amplitude[0] = m_amplitude[1] = 0;
    m_frequency[0] = m_frequency[1] = 10;
    m_phase[0] = m_phase[1] = 0;
    for (const Desc &desc : kWiggleParameters)
        AddParameter(desc);
}

K3DCameraWiggleController::~K3DCameraWiggleController() = default;

NSLObject *K3DCameraWiggleController::CreateObject()
{
    return new K3DCameraWiggleController();
}

double K3DCameraWiggleController::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramAmplitudeX:
        return m_amplitude[0];
    case paramFrequencyX:
        return m_frequency[0];
    case paramAmplitudeY:
        return m_amplitude[1];
    case paramFrequencyY:
        return m_frequency[1];
    default:
        return 0;
    }
}

void K3DCameraWiggleController::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramAmplitudeX:
        m_amplitude[0] = r;
        break;
    case paramFrequencyX:
        m_frequency[0] = r;
        break;
    case paramAmplitudeY:
        m_amplitude[1] = r;
        break;
    case paramFrequencyY:
        m_frequency[1] = r;
        break;
    default:
        break;
    }
}

bool K3DCameraWiggleController::AddShake(const Shake &shake)
{
    // A shake without a positive finite duration would divide its elapsed
    // time by zero (or grow without end) and turn the whole view into NaN.
    if (!std::isfinite(shake.duration) || !(shake.duration > 0))
        return false;
    Shake record;
    record.nFlags = shake.nFlags;
    record.fpAmplitudeH = shake.fpAmplitudeH;
    record.fpAmplitudeV = shake.fpAmplitudeV;
    record.fpFrequencyH = shake.fpFrequencyH;
    record.fpFrequencyV = shake.fpFrequencyV;
    record.duration = shake.duration;
    // The scene lock is taken before m_lock, here and in ClearShakes. Reversing the order in one
    // place could let two threads wait for each other for good. The inner block lets go of m_lock
    // before the scene is unlocked.
    K3DScenePlacement::LockScene(nullptr, -1);
    {
        KSystem::KCriticalSectionLock lock(&m_lock);
        m_shakes.push_back(record);
    }
    K3DScenePlacement::UnlockScene(nullptr);
    return true;
}

void K3DCameraWiggleController::ClearShakes()
{
    K3DScenePlacement::LockScene(nullptr, -1);
    {
        KSystem::KCriticalSectionLock lock(&m_lock);
        // The storage goes too: a burst of shakes leaves no large array.
        std::vector<Shake>().swap(m_shakes);
    }
    K3DScenePlacement::UnlockScene(nullptr);
}

uint32_t K3DCameraWiggleController::GetShakeCount()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    return (uint32_t)m_shakes.size();
}

// Steps the state with wrap-around at 32 bits and reads it as signed, which gives a value from -1
// up to just below 1. From state 0 the next state is 9685387, which gives about 0.0045.
// ModifyCamera calls it with m_lock held.
double K3DCameraWiggleController::NextRandom()
{
    const uint32_t n = m_random.GetState() * 251u + 9685387u;
    m_random.SetState(n);
    return (double)(int32_t)n * (1.0 / 2147483648.0);
}

// Moves the shakes and the steady sway on by nUpdate milliseconds. It changes no camera;
// ModifyCamera later reads the phases and ages left here.
void K3DCameraWiggleController::Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *, int32_t nUpdate)
{
    const double dt = nUpdate * 0.001;
    // The angle in radians that 1 Hz covers in this step. For 16 ms it is about 0.1005, so a 10 Hz
    // sway moves its phase by about 1.005.
    const double w = 2 * kPi * dt;
    bool fHadShakes;
    {
        KSystem::KCriticalSectionLock lock(&m_lock);
        fHadShakes = !m_shakes.empty();
        size_t nKept = 0;
        for (Shake &shake : m_shakes)
        {
            shake.elapsed += dt;
            // A shake that has just reached its duration is dropped too, as its strength would be
            // 0. The survivors are moved to the front in their old order, and the resize below
            // cuts off the rest.
            if (!(shake.duration > shake.elapsed))
                continue;
            // Shakes with shakePerFrame get their phase steps in ModifyCamera instead, so their
            // swing follows the number of frames and not the time. Their age still grows here, so
            // they end on time.
            if ((shake.nFlags & shakePerFrame) == 0)
            {
                shake.fpPhaseH += (float)(shake.fpFrequencyH * w);
                shake.fpPhaseV += (float)(shake.fpFrequencyV * w);
            }
            m_shakes[nKept++] = shake;
        }
        m_shakes.resize(nKept);
    }
    m_phase[0] += m_frequency[0] * w;
    m_phase[1] += m_frequency[1] * w;
    // The scene has no update notification to give while shakes run.
    (void)fHadShakes;
    (void)pScene;
}

// Adds up the sway and the shakes into a horizontal and a vertical angle in degrees, then turns
// the working target and up vector about the working position. The position and the distance to
// the target stay as they were.
void K3DCameraWiggleController::ModifyCamera(K3DScene *, K3DDynamicCamera *pCamera)
{
    if (pCamera == nullptr)
        return;
    float h = 0, v = 0;
    {
        KSystem::KCriticalSectionLock lock(&m_lock);
        for (Shake &shake : m_shakes)
        {
            if ((shake.nFlags & shakePerFrame) != 0)
            {
                // The step is half a turn times the frequency per call. At frequency 1 the cosine
                // goes -1, 1, -1 from frame to frame, the fastest swing a per-frame shake can
                // show.
                shake.fpPhaseH += (float)(shake.fpFrequencyH * kPi);
                shake.fpPhaseV += (float)(shake.fpFrequencyV * kPi);
            }
            // The strength left falls in a straight line with age. A shake of 2 s that is 0.5 s
            // old counts with 0.75 of its amplitude.
            const float k = (float)(1.0 - shake.elapsed / shake.duration);
            const double termH =
                (shake.nFlags & shakeRandomHorizontal) != 0 ? NextRandom() : std::cos((double)shake.fpPhaseH);
            h += (float)(termH * shake.fpAmplitudeH * k);
            const double termV =
                (shake.nFlags & shakeRandomVertical) != 0 ? NextRandom() : std::cos((double)shake.fpPhaseV);
            v += (float)(termV * shake.fpAmplitudeV * k);
        }
    }
    // The phase starts at 0, where the cosine is 1, so a sway begins at its full amplitude and not
    // at the centre.
    const double angleH = std::cos(m_phase[0]) * m_amplitude[0] + h;
    const double angleV = std::cos(m_phase[1]) * m_amplitude[1] + v;
    // Angles of up to a thousandth of a degree in both directions count as rest, and the view is
    // then left exactly as it was.
    if (std::fabs(angleH) <= 0.001 && std::fabs(angleV) <= 0.001)
        return;
    const K3DVector P = pCamera->WorkingPosition();
    const K3DVector U = pCamera->WorkingTop();
    const K3DVector D = Difference(pCamera->WorkingTarget(), P);
    K3DVector A;
    // A is the sideways axis, at right angles to the up vector and the view direction. Turning
    // about it tilts the view up or down.
    U.ExteriorProduct(A, D);
    // The right-hand factor acts first: the view is turned about its up vector, then tilted about
    // A. The up vector goes through the same matrix, so it keeps its angle to the view direction.
    const K3DMatrix M = AxisRotation(A, angleV) * AxisRotation(U, angleH);
    pCamera->WorkingTarget() = Sum(Times(M, D), P);
    pCamera->WorkingTop() = Times(M, U);
}

// Offset --------------------------------------------------------------------------------------

K3DCameraOffsetController::K3DCameraOffsetController() : CameraController(L"camera_offset"), m_nOffsetFlags(0) {}

K3DCameraOffsetController::~K3DCameraOffsetController() = default;

NSLObject *K3DCameraOffsetController::CreateObject()
{
    return new K3DCameraOffsetController();
}

// Works on the working view, so it adds to what earlier controllers did. The level flag is passed
// as false, so flagLevelOffset changes the direction of the offset but does not flatten the view.
void K3DCameraOffsetController::ModifyCamera(K3DScene *, K3DDynamicCamera *pCamera)
{
    if (pCamera != nullptr)
        k3dOffsetCameraView(pCamera->WorkingPosition(), pCamera->WorkingTarget(), pCamera->WorkingTop(), m_matRotation,
                            m_vOffset, false, (m_nOffsetFlags & flagLevelOffset) != 0);
}

K3DMatrix K3DCameraOffsetController::OffsetFrame(K3DDynamicCamera *pCamera) const
{
    const bool fLevel = (m_nOffsetFlags & flagLevelOffset) != 0;
    // The accessors give the nominal view, so the two queries below leave out changes by other
    // controllers. Their answer matches the rendered position as long as no other controller
    // changes the view.
    const ViewFrames frames(pCamera->GetEye(), pCamera->GetTarget(), pCamera->GetTop(), fLevel);
    return fLevel ? frames.inverse2 : frames.inverse;
}

K3DVector K3DCameraOffsetController::GetOffsetPosition(K3DDynamicCamera *pCamera, const K3DVector *pOffset) const
{
    if (pCamera == nullptr)
        return K3DVector();
    return Sum(pCamera->GetEye(), Times(OffsetFrame(pCamera), pOffset != nullptr ? *pOffset : m_vOffset));
}

// The reverse of GetOffsetPosition: it takes the way from the nominal eye to the point and turns
// it into the axes of the offset frame. Passing the result to GetOffsetPosition gives the point
// again, up to rounding. A null camera gives a default vector.
K3DVector K3DCameraOffsetController::GetOffsetFor(K3DDynamicCamera *pCamera, const K3DVector &vPoint) const
{
    if (pCamera == nullptr)
        return K3DVector();
    K3DMatrix toCamera;
    toCamera.InverseOf(OffsetFrame(pCamera));
    return Times(toCamera, Difference(vPoint, pCamera->GetEye()));
}

// Relation ------------------------------------------------------------------------------------

K3DCameraRelationController::K3DCameraRelationController()
    : CameraController(L"camera_passive_relation"), m_nParameter(paramRelativeSpace)
{
    for (const Desc &desc : kRelationParameters)
        AddParameter(desc);
}

K3DCameraRelationController::~K3DCameraRelationController()
{
    m_refSpace.ReleaseReference();
}

NSLObject *K3DCameraRelationController::CreateObject()
{
    return new K3DCameraRelationController();
}

K3DCameraRelativeSpace *K3DCameraRelationController::GetRelativeSpace()
{
    return KSystem::TypedCast<K3DCameraRelativeSpace>(m_refSpace.GetReference());
}

// The path is kept even when pSpace is null, which lets AttachComposition look it up again later.
// A null path is stored as empty text, which is not looked up.
void K3DCameraRelationController::SetRelativeSpace(K3DCameraRelativeSpace *pSpace, const wchar_t *pwszPath)
{
    m_refSpace.SetReference(KSystem::TypedCast<KSystem::KObject>(pSpace));
    m_strPath = pwszPath != nullptr ? pwszPath : L"";
}

const wchar_t *K3DCameraRelationController::GetParameterString(int nIndex)
{
    if (nIndex == m_nParameter)
        return ComposerText(m_strPath);
    return CameraController::GetParameterString(nIndex);
}

// Looks the path up from the owning item through its composition. If the owner, the composition or
// the item is missing, or the item is of another type, the space becomes null and replaces an
// earlier one, while the text is still stored.
void K3DCameraRelationController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex != m_nParameter)
    {
        CameraController::SetParameterString(nIndex, pwszText);
        return;
    }
    K3DSceneComposer::ItemSerializer *pOwner = K3DItemExpression::OwnerOf(this);
    K3DSceneComposer::Composition *pComposition = pOwner != nullptr ? pOwner->GetComposition() : nullptr;
    K3DSceneComposer::ItemSerializer *pItem =
        pComposition != nullptr && pwszText != nullptr ? pComposition->FindItemInScope(pwszText) : nullptr;
    K3DCameraRelativeSpace *pSpace =
        pItem != nullptr
            ? static_cast<K3DCameraRelativeSpace *>(pItem->DynamicCast(&K3DCameraRelativeSpace::m_RuntimeClass))
            : nullptr;
    SetRelativeSpace(pSpace, pwszText);
}

bool K3DCameraRelationController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != m_nParameter)
        return CameraController::GetParameterOptions(nIndex, options);
    K3DSceneComposer::ItemSerializer *pOwner = K3DItemExpression::OwnerOf(this);
    // Offers the names of camera-relative spaces as choices. Without an owner or a composition
    // nothing is added, yet the result is still true.
    if (K3DSceneComposer::Composition *pComposition = pOwner != nullptr ? pOwner->GetComposition() : nullptr)
        pComposition->EnumerateItemNames(options, &K3DCameraRelativeSpace::m_RuntimeClass, nullptr);
    return true;
}

uint32_t K3DCameraRelationController::AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer,
                                                        uint32_t nMask)
{
    // The base attaches first, and its result is returned as it is, whether or not the path below
    // finds a space.
    const uint32_t nResult = CameraController::AttachComposition(pComposition, pSerializer, nMask);
    // A path read before its space existed binds once the items are there.
    if ((nMask & 2) != 0 && GetRelativeSpace() == nullptr && ComposerText(m_strPath)[0] != 0)
    {
        // SetParameterString ends by assigning m_strPath from the text it was given. The copy
        // keeps that text apart from the string being overwritten.
        KSystem::KString strPath = m_strPath;
        SetParameterString(m_nParameter, ComposerText(strPath));
    }
    return nResult;
}

// The camera argument is not used; the space does its own update. Controllers run in list order,
// so one placed after this changes the view after the space was updated, and this one belongs
// behind those the space should follow.
void K3DCameraRelationController::ModifyCamera(K3DScene *, K3DDynamicCamera *)
{
    if (K3DCameraRelativeSpace *pSpace = GetRelativeSpace())
        pSpace->UpdateFromCamera();
}

} // namespace KovaraGL
