// The particle shooter: its parameters and its per-frame emission into the
// emitter it names.
#include "threed/composer/extra/k3d_particle_shooter.h"

#include "threed/composer/extra/k3d_particle_serializer.h"
#include "threed/composer/k3d_composition.h"

#include <cmath>
#include <cwchar>

// Stores the settings of a particle source and, on each Update, turns them into at most one
// EmitParticles call on another item. The accessors answer for this class's own parameter indices
// and pass the rest to ItemBasicSerializer. The emitter is held twice, as a path and as the
// reference ResolveEmitter derives from it: a changed path or AttachControllers renews the
// reference, and Update reads only the reference. Update then works out the count, carries
// position and directions into world space and hands them over with the scales.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DParticleShootSerializer, KovaraGL::K3DSceneComposer::ItemBasicSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
constexpr uint32_t G1 = 0x1000;

// The rows start at index 19, paramParticleItem, and follow the order of the enum in the class, so
// gen_count is index 20. The assert below compares only the totals, 33 - 19 = 14 rows; two swapped
// rows would still compile.
const SC::ParameterDesc kShooterParameters[] = {
    {L"particle_item", SC::typeString, G1, L"パーティクル出力先", nullptr, 0, 0, 0},
    {L"gen_count", SC::typeReal, G1, L"生成数", L"パーティクル生成数 [個/秒]", 0, 0, 0},
    {L"count_per_frame", SC::typeBool, G1, L"生成数毎フレーム", L"パーティクル生成数を [個/frame] に変更", 0, 0, 0},
    {L"use_space_scale", SC::typeBool, G1, L"空間スケール反映", nullptr, 0, 0, 0},
    {L"size_scale", SC::typeReal, G1, L"粒子サイズ比率", nullptr, 0, 0, 0},
    {L"speed_scale", SC::typeReal, G1, L"放出速度比", L"出力先パーティクルの放射方向の設定速度に対する比率", 0, 0, 0},
    {L"emission_speed", SC::typeReal, G1, L"放出速度加算", L"放射方向の速度に対する加算", 0, 0, 0},
    {L"use_direction", SC::typeBool, G1, L"放出方向有効", nullptr, 0, 0, 0},
    {L"direction", SC::typeDirection, G1, L"放出方向", nullptr, 0, 0, 0},
    {L"use_speed", SC::typeBool, G1, L"放出速度有効", nullptr, 0, 0, 0},
    {L"speed_dir", SC::typeDirection, G1, L"放出速度方向", nullptr, 0, 0, 0},
    {L"speed", SC::typeReal, G1, L"放出速度", L"放出するベース速度", 0, 0, 0},
    {L"use_face_dir", SC::typeBool, G1, L"面の向き指定", nullptr, 0, 0, 0},
    {L"face_dir", SC::typeDirection, G1, L"面の向き", nullptr, 0, 0, 0},
};
static_assert(sizeof(kShooterParameters) / sizeof(kShooterParameters[0]) ==
                  K3DParticleShootSerializer::paramCount - K3DParticleShootSerializer::paramParticleItem,
              "one row per parameter index");

const wchar_t *const kGroupNames[] = {L"基本設定", L"放出設定"};

} // namespace

const K3DSceneComposer::ItemSerializer::DescriptorTable K3DParticleShootSerializer::s_shooterTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kShooterParameters) / sizeof(kShooterParameters[0])),
    kShooterParameters};

// A new shooter emits nothing, since its count is 0. The size and speed ratios start at 1 and so
// change nothing until set, and the three direction switches are off.
K3DParticleShootSerializer::K3DParticleShootSerializer()
    : ItemBasicSerializer(L"particle_shooter", &s_shooterTable), m_bCountPerFrame(false), m_bUseSpaceScale(true),
      m_bUseDirection(false), m_bUseSpeed(false), m_bUseFaceDir(false), m_rGenCount(0.0), m_rSizeScale(1.0),
      m_rSpeedScale(1.0), m_rEmissionSpeed(0.0), m_vDirection(0, 0, 1), m_vSpeedDir(0, 0, 1), m_rSpeed(0.0),
      m_vFaceDir(0, 0, -1)
{
    // The prerender class, as the emitter's.
    SetRenderClass(2);
    ModifyFlags(flagUpdated, 0);
}

K3DParticleShootSerializer::~K3DParticleShootSerializer() = default;

NSLObject *K3DParticleShootSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DParticleShootSerializer);
}

// The type is checked at the moment of use. A path may resolve to an item that is no emitter;
// ResolveEmitter then reports success while this returns null and Update emits nothing.
K3DParticleSerializer *K3DParticleShootSerializer::GetEmitter() const
{
    return dynamic_cast<K3DParticleSerializer *>(m_emitter.GetReference());
}

bool K3DParticleShootSerializer::ResolveEmitter()
{
    // An empty path is a valid state, not a failure: the old reference goes and the result is
    // true.
    if (m_strEmitterPath.GetLength() == 0)
    {
        m_emitter.ReleaseReference();
        return true;
    }
    K3DSceneComposer::Composition *pComposition = GetComposition();
    // Without a composition there is nothing to search, so the previous reference stays as it was;
    // AttachControllers can try again later.
    if (pComposition == nullptr)
        return false;
    K3DSceneComposer::ItemSerializer *pItem = pComposition->FindItemInScope(m_strEmitterPath.GetTerminatedText());
    // Set even when the lookup found nothing, so a reference from an earlier path does not
    // survive.
    m_emitter.SetReference(pItem);
    return pItem != nullptr;
}

// For a uniform scale of 2 the determinant is 8 and the result 2; scales of 1, 2 and 4 also give
// 2, their geometric mean.
double K3DParticleShootSerializer::SpaceScaleOf(const K3DMatrix &m)
{
    return std::cbrt(std::fabs(m.Determinant()));
}

void K3DParticleShootSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramDirection)
        v = m_vDirection;
    else if (nIndex == paramSpeedDir)
        v = m_vSpeedDir;
    else if (nIndex == paramFaceDir)
        v = m_vFaceDir;
    else
        ItemBasicSerializer::GetParameterVector(v, nIndex);
}

void K3DParticleShootSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramDirection)
        m_vDirection = v;
    else if (nIndex == paramSpeedDir)
        m_vSpeedDir = v;
    else if (nIndex == paramFaceDir)
        m_vFaceDir = v;
    else
        ItemBasicSerializer::SetParameterVector(nIndex, v);
}

double K3DParticleShootSerializer::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramGenCount:
        return m_rGenCount;
    case paramSizeScale:
        return m_rSizeScale;
    case paramSpeedScale:
        return m_rSpeedScale;
    case paramEmissionSpeed:
        return m_rEmissionSpeed;
    case paramSpeed:
        return m_rSpeed;
    default:
        return ItemBasicSerializer::GetParameterReal(nIndex);
    }
}

void K3DParticleShootSerializer::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramGenCount:
        m_rGenCount = r;
        break;
    case paramSizeScale:
        m_rSizeScale = r;
        break;
    case paramSpeedScale:
        m_rSpeedScale = r;
        break;
    case paramEmissionSpeed:
        m_rEmissionSpeed = r;
        break;
    case paramSpeed:
        m_rSpeed = r;
        break;
    default:
        ItemBasicSerializer::SetParameterReal(nIndex, r);
        break;
    }
}

bool K3DParticleShootSerializer::GetParameterBool(int nIndex)
{
    switch (nIndex)
    {
    case paramCountPerFrame:
        return m_bCountPerFrame;
    case paramUseSpaceScale:
        return m_bUseSpaceScale;
    case paramUseDirection:
        return m_bUseDirection;
    case paramUseSpeed:
        return m_bUseSpeed;
    case paramUseFaceDir:
        return m_bUseFaceDir;
    default:
        return ItemBasicSerializer::GetParameterBool(nIndex);
    }
}

void K3DParticleShootSerializer::SetParameterBool(int nIndex, bool f)
{
    switch (nIndex)
    {
    case paramCountPerFrame:
        m_bCountPerFrame = f;
        break;
    case paramUseSpaceScale:
        m_bUseSpaceScale = f;
        break;
    case paramUseDirection:
        m_bUseDirection = f;
        break;
    case paramUseSpeed:
        m_bUseSpeed = f;
        break;
    case paramUseFaceDir:
        m_bUseFaceDir = f;
        break;
    default:
        ItemBasicSerializer::SetParameterBool(nIndex, f);
        break;
    }
}

const wchar_t *K3DParticleShootSerializer::GetParameterString(int nIndex)
{
    if (nIndex == paramParticleItem)
    {
        const wchar_t *pwsz = m_strEmitterPath.GetTerminatedText();
        return pwsz != nullptr ? pwsz : L"";
    }
    return ItemBasicSerializer::GetParameterString(nIndex);
}

void K3DParticleShootSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramParticleItem)
    {
        const wchar_t *pwszName = pwszText != nullptr ? pwszText : L"";
        const wchar_t *pwszStored = m_strEmitterPath.GetTerminatedText();
        // The lookup runs only for a changed path. Its result is dropped here, because the path
        // can be set before there is a composition; AttachControllers resolves again and reports
        // the failure.
        if (std::wcscmp(pwszName, pwszStored != nullptr ? pwszStored : L"") != 0)
        {
            m_strEmitterPath = pwszName;
            ResolveEmitter();
        }
    }
    else
        ItemBasicSerializer::SetParameterString(nIndex, pwszText);
}

bool K3DParticleShootSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramParticleItem)
        return ItemBasicSerializer::GetParameterOptions(nIndex, options);
    if (K3DSceneComposer::Composition *pComposition = GetComposition())
    {
        // The names are filtered through the same lookup that ResolveEmitter uses, so each one
        // offered leads to an emitter from here.
        KSystem::KObjectArray<KSystem::KString> names;
        pComposition->EnumerateAllNames(names, nullptr);
        for (uint32_t i = 0; i < names.GetLength(); ++i)
            if (dynamic_cast<K3DParticleSerializer *>(
                    pComposition->FindItemInScope(names.GetAt(i)->GetTerminatedText())) != nullptr)
                options.Add(new KSystem::KString(*names.GetAt(i)));
    }
    return true;
}

bool K3DParticleShootSerializer::IsParameterEnabled(int nIndex)
{
    // These numbers all lie below 19, so they belong to inherited parameters; the shooter's own
    // are all enabled.
    if (nIndex == 1 || nIndex == 2 || (nIndex >= 6 && nIndex <= 11) || (nIndex >= 15 && nIndex <= 17))
        return false;
    return true;
}

const wchar_t *K3DParticleShootSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 2 ? kGroupNames[nGroup] : nullptr;
}

int K3DParticleShootSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    int nResult = ItemBasicSerializer::AttachControllers(pComposition, nMask);
    if ((nMask & 0x2) != 0 && !ResolveEmitter())
        nResult |= 0x2;
    return nResult;
}

void K3DParticleShootSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    UpdateBoundItem(pScene, (int32_t)msElapsed);
    K3DParticleSerializer *pEmitter = GetEmitter();
    // The negated comparison also stops a NaN count, along with zero and negative ones.
    if (!(m_rGenCount > 0.0) || pEmitter == nullptr)
        return;
    // A rate of 300 per second over a 16 ms frame asks for 300 * 16 / 1000 = 4.8 particles, while
    // with m_bCountPerFrame the 300 is used as it stands. The emitter turns the fraction into a
    // whole number, and zero ends the frame.
    const uint32_t n =
        pEmitter->RoundParticleCount(m_bCountPerFrame ? m_rGenCount : m_rGenCount * (double)msElapsed / 1000.0);
    if (n == 0)
        return;
    K3DMatrix M;
    K3DVector p;
    ItemCommonSerializer::GetGlobalTransform(M, p);
    Color3D colors;
    GetColor(colors);
    // E multiplies the size, the speed ratio and the added speed below: with E = 2 and
    // m_rSizeScale = 0.5 the emitter gets 1.0.
    const double E = m_bUseSpaceScale ? SpaceScaleOf(M) : 1.0;
    K3DVector d, b, f;
    // The results are not normalised, so the matrix's scale stays in the vectors: a speed of 5
    // along z in a space scaled by 2 gives a base velocity of length 10, whatever m_bUseSpaceScale
    // says.
    M.TransformVector(d, m_vDirection);
    M.TransformVector(b, m_vSpeedDir);
    M.TransformVector(f, m_vFaceDir);
    b = K3DVector(b.x * m_rSpeed, b.y * m_rSpeed, b.z * m_rSpeed);
    const K3DFloatVector direction = K3DParticleSerializer::ToFloat(d);
    const K3DFloatVector base = K3DParticleSerializer::ToFloat(b);
    const K3DFloatVector face = K3DParticleSerializer::ToFloat(f);
    // A null pointer stands for a vector whose switch is off. The vectors and the colour are
    // locals, so the pointers hold only for the duration of the call.
    pEmitter->EmitParticles(n, p, m_bUseDirection ? &direction : nullptr, m_bUseSpeed ? &base : nullptr,
                            m_bUseFaceDir ? &face : nullptr, &colors, (float)(E * m_rSizeScale), 1.0f,
                            (float)(E * m_rSpeedScale), (float)(E * m_rEmissionSpeed));
}

} // namespace KovaraGL
