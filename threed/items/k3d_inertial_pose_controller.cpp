// The inertial poser: target bones that swing with inertia.
#include "threed/items/k3d_inertial_pose_controller.h"

#include "threed/anim/k3d_model_bone_space.h"
#include "threed/composer/k3d_composer_sequencer.h"

#include <algorithm>
#include <cmath>
#include <cwchar>

// Makes chosen bones lag behind and swing when the pose or the item turns under them. Each target
// bone has a simulated tip with a velocity, pulled back to its rest place, damped and kept inside
// a cone. Advance collects time, and ApplyPose hands it to Step, which uses it up, moves each tip
// and writes the bone's local matrix. LateAdvance only requests a restart, which the next Step
// carries out. Names, bones and states are parallel lists that only Resize changes in length; a
// null bone marks a target to be skipped.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DInertialPoseController, KovaraGL::K3DDynamicModelSerializer::PoseConntoller)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// These rows take the first parameter indexes in this order; the target bones' names follow from
// paramFirstTarget on, one parameter for each target.
const Desc kInertialParameters[] = {
    {L"free_angle", K3DSceneComposer::typeReal, 0x40, L"角自由度[deg]", nullptr, 0, 0.0, 30.0},
    {L"attenuation", K3DSceneComposer::typeReal, 0x40, L"減衰率",
     L"1/60 秒あたりの減衰率（数値が大きいほど速く減速する）", 0, 0.0, 1.0},
    {L"hardness", K3DSceneComposer::typeReal, 0x40, L"弾性", L"1/60 秒あたりの復元力", 0, 0.0, 1.0},
    {L"effect", K3DSceneComposer::typeReal, 0x40, L"慣性影響度", nullptr, 0, 0.0, 1.0},
    {L"target_count", K3DSceneComposer::typeInteger, 0x10, L"対象ボーン数", nullptr, 0, 0.0, 0.0},
};

const double kPi = 3.14159265358979323846;

K3DVector Add(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x + b.x, a.y + b.y, a.z + b.z);
}

K3DVector Sub(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x - b.x, a.y - b.y, a.z - b.z);
}

K3DVector Scale(const K3DVector &a, double s)
{
    return K3DVector(a.x * s, a.y * s, a.z * s);
}

double Length(const K3DVector &a)
{
    return std::sqrt(a.InnerProduct(a));
}

// Only the matrix is applied. Positions are kept apart from matrices in this code, so callers add
// the offset themselves.
K3DVector Apply(const K3DMatrix &m, const K3DVector &v)
{
    K3DVector r;
    m.TransformVector(r, v);
    return r;
}

// A zero vector comes back unchanged, so callers need no test of their own before normalizing.
K3DVector Unit(const K3DVector &a)
{
    const double l = Length(a);
    return l > 0 ? Scale(a, 1.0 / l) : a;
}

} // namespace

// The reset flag starts set, so the first Step takes its starting state from the pose it finds.
K3DInertialPoseController::K3DInertialPoseController()
    : PoseConntoller(L"inertial_poser"), m_rFreeAngle(5.0), m_rAttenuation(0.2), m_rHardness(0.05), m_rEffect(0.3),
      m_pModel(nullptr), m_bReset(true), m_rTime(0)
{
    for (const Desc &desc : kInertialParameters)
        AddParameter(desc);
}

K3DInertialPoseController::~K3DInertialPoseController() {}

NSLObject *K3DInertialPoseController::CreateObject()
{
    return new K3DInertialPoseController;
}

// Parameters ------------------------------------------------------------------------------

double K3DInertialPoseController::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramFreeAngle:
        return m_rFreeAngle;
    case paramAttenuation:
        return m_rAttenuation;
    case paramHardness:
        return m_rHardness;
    case paramEffect:
        return m_rEffect;
    default:
        return Controller::GetParameterReal(nIndex);
    }
}

void K3DInertialPoseController::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramFreeAngle:
        m_rFreeAngle = r;
        break;
    case paramAttenuation:
        m_rAttenuation = r;
        break;
    case paramHardness:
        m_rHardness = r;
        break;
    case paramEffect:
        m_rEffect = r;
        break;
    default:
        Controller::SetParameterReal(nIndex, r);
        break;
    }
}

int32_t K3DInertialPoseController::GetParameterInteger(int nIndex)
{
    return nIndex == paramTargetCount ? (int32_t)m_names.size() : Controller::GetParameterInteger(nIndex);
}

void K3DInertialPoseController::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex != paramTargetCount)
    {
        Controller::SetParameterInteger(nIndex, n);
        return;
    }
    // The count comes from documents: a negative one is 0 and a huge one is
    // clamped, so that it can neither wrap nor allocate without limit.
    Resize((uint32_t)std::clamp<int32_t>(n, 0, kMaxTargets));
}

// Keeps names, bones, states and the per-target parameters at the same count. New targets start
// with an empty name and no bone until a name is set.
void K3DInertialPoseController::Resize(uint32_t n)
{
    const uint32_t nOld = (uint32_t)m_names.size();
    m_names.resize(n);
    m_bones.resize(n, nullptr);
    m_states.resize(n);
    if (n < nOld)
    {
        // Target k's parameter has index paramFirstTarget + k, so everything from n +
        // paramFirstTarget on belongs to dropped targets. The sequencers have a length of their
        // own and are tested separately.
        if (m_descriptors.GetLength() > n + paramFirstTarget)
            m_descriptors.RemoveBetween(n + paramFirstTarget, m_descriptors.GetLength() - (n + paramFirstTarget));
        if (m_sequencers.GetLength() > n + paramFirstTarget)
            m_sequencers.RemoveAt(n + paramFirstTarget, m_sequencers.GetLength() - (n + paramFirstTarget));
        return;
    }
    for (uint32_t k = nOld; k < n; ++k)
    {
        // The descriptors are built from pointers into these strings, so the strings are kept when
        // the list shrinks and must not move. Going from 3 targets to 1 and back to 3 uses
        // target_bone1 and target_bone2 again.
        while (m_keys.size() <= k)
        {
            wchar_t wszText[32];
            swprintf(wszText, 32, L"target_bone%u", (unsigned)m_keys.size());
            m_keys.push_back(wszText);
            swprintf(wszText, 32, L"ボーン%u", (unsigned)m_captions.size());
            m_captions.push_back(wszText);
        }
        if (m_descriptors.GetLength() < k + paramFirstTarget + 1)
            AddParameter(
                Desc{m_keys[k].c_str(), K3DSceneComposer::typeString, 0x5, m_captions[k].c_str(), nullptr, 0, 0, 0});
    }
}

const wchar_t *K3DInertialPoseController::GetParameterString(int nIndex)
{
    if (nIndex >= paramFirstTarget && (uint32_t)(nIndex - paramFirstTarget) < m_names.size())
        return ComposerText(m_names[nIndex - paramFirstTarget]);
    return Controller::GetParameterString(nIndex);
}

void K3DInertialPoseController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex < paramFirstTarget)
    {
        Controller::SetParameterString(nIndex, pwszText);
        return;
    }
    const uint32_t k = (uint32_t)(nIndex - paramFirstTarget);
    if (k >= (uint32_t)kMaxTargets)
        return;
    // A name may arrive before the count does. With one target present, setting the fourth name
    // grows the list to 4 and leaves the second and third empty. Indexes past the maximum were
    // dropped above, which bounds this growth.
    if (k >= m_names.size())
        Resize(k + 1);
    m_names[k].SetString(pwszText != nullptr ? pwszText : L"");
    m_bones[k] = Resolve(k);
}

bool K3DInertialPoseController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    // The fixed parameters offer no options. For a target the answer is true even without a model;
    // the list is then just empty.
    if (nIndex < paramFirstTarget)
        return false;
    if (m_pModel != nullptr)
        for (uint32_t i = 0; i < m_pModel->GetBoneCount(); ++i)
        {
            // An unnamed bone still gets an entry, with empty text, so the options stay in step
            // with the bone indexes.
            KSystem::KString *pName = new KSystem::KString;
            const wchar_t *pwszName = m_pModel->GetBoneName(i);
            *pName = pwszName != nullptr ? pwszName : L"";
            options.Add(pName);
        }
    return true;
}

// Binding and time ------------------------------------------------------------------------------

K3DModelBoneSpace *K3DInertialPoseController::Resolve(uint32_t k)
{
    if (m_pModel == nullptr || k >= m_names.size() || m_names[k].GetLength() == 0)
        return nullptr;
    return m_pModel->FindBone(ComposerText(m_names[k]));
}

void K3DInertialPoseController::ResolveAll()
{
    for (uint32_t k = 0; k < m_names.size(); ++k)
        m_bones[k] = Resolve(k);
}

void K3DInertialPoseController::Advance(K3DScene *, K3DSceneComposer::ItemSerializer *, int32_t nUpdate)
{
    // Time adds up until Step uses it: two updates of 16 ms before one pose give a step of 0.032
    // s. Without targets the clock stands still, so a target added later does not start with a
    // huge step.
    if (!m_names.empty())
        m_rTime += nUpdate / 1000.0;
}

void K3DInertialPoseController::LateAdvance(K3DSceneComposer::ItemSerializer *, double, int nMode)
{
    // Only the request is noted here, because the new starting state has to be read from a posed
    // model, which Step has at hand.
    if (nMode == 3)
    {
        m_bReset = true;
        m_rTime = 0;
    }
}

void K3DInertialPoseController::Bind(K3DSceneComposer::ItemSerializer *, K3DModelBuffer *pModel)
{
    m_pModel = pModel;
    ResolveAll();
}

void K3DInertialPoseController::ApplyPose(K3DSceneComposer::ItemSerializer *pSerializer, K3DModelBuffer *pModel)
{
    // The bone pointers belong to one model, so they are looked up again when another is posed;
    // otherwise Step would write into the former model's bones. A null model clears them all.
    if (pModel != m_pModel)
    {
        m_pModel = pModel;
        ResolveAll();
    }
    if (m_names.empty() || pModel == nullptr)
        return;
    Step(pSerializer);
}

// The simulation ------------------------------------------------------------------------------------

void K3DInertialPoseController::Step(K3DSceneComposer::ItemSerializer *pSerializer)
{
    K3DMatrix matItem(1, 1, 1);
    K3DVector vItem;
    if (pSerializer != nullptr)
        pSerializer->GetGlobalTransform(matItem, vItem);
    // The restart puts each tip at the bone's handle with no velocity and takes the present local
    // matrix as the result. As the time is zeroed too, the branch below then returns with the pose
    // unaltered.
    if (m_bReset)
    {
        m_bReset = false;
        m_rTime = 0;
        m_matFrame = m_matFramePrevious = matItem;
        m_vFrame = m_vFramePrevious = vItem;
        for (uint32_t k = 0; k < m_states.size(); ++k)
        {
            K3DModelBoneSpace *pBone = m_bones[k];
            if (pBone == nullptr)
                continue;
            BoneState &state = m_states[k];
            pBone->GetModelTransform(state.matPrevious, state.vPrevious);
            state.vTip = pBone->GetHandle();
            state.vVelocity = state.vSmoothed = K3DVector();
            state.matResult = pBone->GetLocalMatrix();
        }
    }
    // The pose may be applied again before any time has passed. The bones then hold the plain
    // pose, so the last results are written back; without this they would jump out of the swing.
    if (m_rTime < 1e-7)
    {
        for (uint32_t k = 0; k < m_states.size(); ++k)
            if (m_bones[k] != nullptr)
                m_bones[k]->SetLocalMatrix(m_states[k].matResult);
        return;
    }
    // The old frame must be saved before the new one is computed, since StepBone compares the two.
    m_matFramePrevious = m_matFrame;
    m_vFramePrevious = m_vFrame;
    K3DModelBoneSpace *pRoot = m_pModel->GetRootSpace();
    const K3DMatrix matRoot = pRoot->GetLocalMatrix();
    m_matFrame = matItem * matRoot;
    m_vFrame = Add(vItem, Apply(matItem, Add(pRoot->GetLocalPosition(), pRoot->GetPositionOffset())));
    for (uint32_t k = 0; k < m_states.size(); ++k)
    {
        K3DModelBoneSpace *pBone = m_bones[k];
        if (pBone == nullptr)
            continue;
        StepBone(m_states[k], *pBone, m_matFrame, m_matFramePrevious, m_rTime);
        pBone->SetLocalMatrix(m_states[k].matResult);
    }
    m_rTime = 0;
}

// Moves one tip by dt seconds and derives the bone's new local matrix. R and Rp are the present
// and previous frame matrices; the tip is stored in the bone's own space, while velocities are in
// the frame's outer axes.
void K3DInertialPoseController::StepBone(BoneState &state, K3DModelBoneSpace &bone, const K3DMatrix &R,
                                         const K3DMatrix &Rp, double dt)
{
    K3DMatrix G(1, 1, 1);
    K3DVector g;
    bone.GetModelTransform(G, g);
    const K3DVector h = bone.GetHandle();
    const K3DMatrix W = R * G;
    const K3DMatrix Wp = Rp * state.matPrevious;
    const K3DVector o = Apply(R, g);
    // p is the tip as the new pose carries it, pp the same tip under the previous transforms, and
    // r the rest place of the handle. Since p and pp share vTip, their difference is purely the
    // motion of what carries the bone.
    const K3DVector p = Add(Apply(W, state.vTip), o);
    const K3DVector pp = Add(Apply(Wp, state.vTip), Apply(Rp, state.vPrevious));
    const K3DVector r = Add(Apply(W, h), o);

    K3DVector a;
    // For a tiny dt the division would blow up the velocity, so the inertia term is left out.
    if (dt > 1e-5)
    {
        const K3DVector v = Scale(Sub(p, pp), 1.0 / dt);
        // The weight of the new velocity grows with the step: 1/60 s gives about 0.33, and from
        // 0.025 s on it stays at 0.5.
        const double Q = std::min(dt / 0.05, 0.5);
        state.vSmoothed = Add(Scale(state.vSmoothed, 1.0 - Q), Scale(v, Q));
        // Smoothed minus actual velocity points against a sudden start, which makes the tip lag.
        // From rest, v = 3 with Q = 1/3 gives a smoothed 1 and a = -2; at steady speed a fades to
        // zero.
        a = Sub(state.vSmoothed, v);
    }
    const K3DVector u0 = state.vVelocity;
    K3DVector u = Add(Add(u0, Scale(Sub(r, p), m_rHardness * 60.0)), Scale(a, m_rEffect));
    // Attenuation is per 1/60 s, hence the exponent: 0.2 keeps 0.8 of the velocity after 1/60 s
    // and 0.64 after 1/30 s.
    u = Scale(u, std::pow(1.0 - m_rAttenuation, dt * 60.0));

    // The tip advances with the velocity from before this step; the new u takes effect in the next
    // one. The inverse brings the point back into the bone's space, where the cone is tested.
    K3DVector d = Apply(W.Inverse(), Sub(Add(p, Scale(u0, dt)), o));
    const double L = Length(d);
    if (L != 0)
    {
        const double rHandle = Length(h);
        const K3DVector e = rHandle != 0 ? Scale(h, 1.0 / rHandle) : h;
        const K3DVector dUnit = Scale(d, 1.0 / L);
        const double c = dUnit.InnerProduct(e);
        const double rAngle = m_rFreeAngle * kPi / 180.0;
        // Cosine falls as the angle grows, so this is true outside the cone. With a limit of 5
        // degrees (0.996), a tip 10 degrees off (0.985) is brought back.
        if (std::cos(rAngle) > c)
        {
            // w is the part of the direction at right angles to the handle, so the tip returns to
            // the cone's edge on the side where it left.
            const K3DVector w = Unit(Sub(dUnit, Scale(e, c)));
            d = Scale(Add(Scale(w, std::sin(rAngle)), Scale(e, std::cos(rAngle))), L);
            // The velocity along the line from the rest place to the limited tip is removed, so
            // the tip does not keep pushing against the cone but can still slide along it.
            const K3DVector k = Unit(Sub(Add(Apply(W, d), o), r));
            u = Sub(u, Scale(k, u.InnerProduct(k)));
        }
        // The tip is put back to the handle's length, so the bone turns but never stretches.
        state.vTip = Scale(Unit(d), rHandle);
    }
    state.vVelocity = u;
    state.matPrevious = G;
    state.vPrevious = g;
    K3DMatrix turn(1, 1, 1);
    turn.VectorRotationOf(h, state.vTip);
    // The turn stands on the right, so it acts in the bone's own space before the pose's local
    // matrix.
    state.matResult = bone.GetLocalMatrix() * turn;
}

} // namespace KovaraGL
