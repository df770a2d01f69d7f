// The bullet particle controller: its parameters, the emitter lookup and
// the particles it emits for fired, hitting and flying bullets.
#include "threed/procedural/k3d_bullet_particle_controller.h"

#include "base/nsl_scoped_lock.h"
#include "threed/composer/extra/k3d_particle_serializer.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/procedural/k3d_bullet_colour_words.h"

#include <algorithm>
#include <cmath>
#include <cwchar>

// Turns bullet events into particles of a separate emitter item chosen by the particle_target
// parameter. OnFire, OnHit and OnUpdate test the timing parameter and hand a count to Emit, which
// scales it by bullet thickness, works out directions, speed, colours and positions, and adds the
// particles one at a time. The target is kept both as a name and as a resolved reference, renewed
// when the name changes and when a composition is attached. Listener calls arrive under the bullet
// interface's lock and the emitter's lock is taken inside it, so code holding the emitter's lock
// must not wait for the bullet lock.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DBulletParticleController, KovaraGL::K3DBulletItemInterface::BulletController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef K3DBulletItemInterface::Bullet Bullet;

// The constructor registers these rows in this order without passing an index, while the accessors
// switch on the param constants, so a row and its constant have to move together. A row too many
// fails to compile, but a row too few leaves a zero-filled entry.
const Desc kParticleParameters[K3DBulletParticleController::paramCount] = {
    {L"particle_target", K3DSceneComposer::typeCommand, 0x5, L"対象パーティクル", L"パーティクル生成アイテム", 0, 0.0,
     1.0},
    {L"gen_count", K3DSceneComposer::typeInteger, 0x1, L"生成数", L"パーティクル生成数[個]\nfight の場合には[個/秒]", 0,
     0.0, 1.0},
    {L"gen_count_by_thickness", K3DSceneComposer::typeReal, 0x41, L"生成数影響度", L"弾の太さによる生成数影響度", 0,
     0.0, 1.0},
    {L"timing", K3DSceneComposer::typeCommand, 0x5, L"生成タイミング", L"パーティクルを生成するタイミング", 0, 0.0,
     1.0},
    {L"flight_tracks", K3DSceneComposer::typeInteger, 0x1, L"有効軌跡",
     L"飛翔中にパーティクルを生成する場合、発生する軌跡の有効節数", 0, 0.0, 1.0},
    {L"dir_type", K3DSceneComposer::typeCommand, 0x5, L"生成向き", L"パーティクルを生成する方向", 0, 0.0, 1.0},
    {L"direction", K3DSceneComposer::typeDirection, 0x1, L"生成ベクトル", L"パーティクルを生成する方向ベクトル", 0, 0.0,
     1.0},
    {L"speed_dir_type", K3DSceneComposer::typeCommand, 0x5, L"放出速度向き", L"パーティクルを放出する方向", 0, 0.0,
     1.0},
    {L"gen_speed", K3DSceneComposer::typeReal, 0x1, L"放出速度", L"パーティクルを放出する速度（放出方向成分）", 0, 0.0,
     1.0},
    {L"gen_speed_scale", K3DSceneComposer::typeReal, 0x1, L"放出弾速度比", L"パーティクルを放出する速度の弾速度比加算",
     0, 0.0, 1.0},
    {L"speed_by_thickness", K3DSceneComposer::typeReal, 0x41, L"放出速度影響度",
     L"弾の太さによる放出する速度（パーティクル固有の放射方向）の影響度", 0, 0.0, 1.0},
    {L"zoom_scale", K3DSceneComposer::typeReal, 0x1, L"パーティクル拡大率", L"パーティクルの拡大比率", 0, 0.0, 1.0},
    {L"zoom_by_thickness", K3DSceneComposer::typeReal, 0x41, L"パーティクル拡大率影響度",
     L"弾の太さによるパーティクル拡大率影響度", 0, 0.0, 1.0},
    {L"face_dir_type", K3DSceneComposer::typeCommand, 0x5, L"パーティクル面向き", L"生成するパーティクルの面の向き", 0,
     0.0, 1.0},
    {L"use_color", K3DSceneComposer::typeBool, 0x11, L"色を指定する", L"パーティクルの色を指定する", 0, 0.0, 1.0},
    {L"color_mul", K3DSceneComposer::typeColor, 0x1, L"生成色（乗算）", L"パーティクルの色（乗算）", 0, 0.0, 1.0},
    {L"color_add", K3DSceneComposer::typeColor, 0x1, L"生成色（加算）", L"パーティクルの色（加算）", 0, 0.0, 1.0},
    {L"color_alpha", K3DSceneComposer::typeReal, 0x41, L"生成不透明度", L"パーティクルの不透明度", 0, 0.0, 1.0},
};

K3DFloatVector ToFloat(const K3DVector &v)
{
    return K3DFloatVector((float)v.x, (float)v.y, (float)v.z);
}

// a + b × t and a − b × t.
K3DVector Along(const K3DVector &a, const K3DVector &b, double t)
{
    return K3DVector(a.x + b.x * t, a.y + b.y * t, a.z + b.z * t);
}

K3DVector Minus(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x - b.x, a.y - b.y, a.z - b.z);
}

float Dot(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// The rotation part of a transform applied in single precision.
K3DFloatVector Rotate(const K3DMatrix &m, const float *v)
{
    // The matrix elements are narrowed to float before multiplying, and translation is left out
    // because the inputs are directions and velocities, not points.
    return K3DFloatVector((float)m.m00 * v[0] + (float)m.m01 * v[1] + (float)m.m02 * v[2],
                          (float)m.m10 * v[0] + (float)m.m11 * v[1] + (float)m.m12 * v[2],
                          (float)m.m20 * v[0] + (float)m.m21 * v[1] + (float)m.m22 * v[2]);
}

// The index of an option text, or 0 when none matches.
int32_t OptionIndex(const wchar_t *const *ppNames, int32_t n, const wchar_t *pwszText)
{
    // A null text never enters the loop and so ends at option 0, just like an unknown one.
    for (int32_t i = 0; pwszText != nullptr && i < n; ++i)
        if (std::wcscmp(ppNames[i], pwszText) == 0)
            return i;
    return 0;
}

const wchar_t *OptionText(const wchar_t *const *ppNames, int32_t n, int32_t i)
{
    return i >= 0 && i < n ? ppNames[i] : L"";
}

} // namespace

const wchar_t *const K3DBulletParticleController::s_timingNames[timingCount] = {L"fire", L"hit", L"flight",
                                                                                L"pre_move"};
const wchar_t *const K3DBulletParticleController::s_directionNames[dirCount] = {
    L"default", L"front", L"back", L"hit_normal", L"hit_reflect", L"option"};

// A fresh controller emits nothing, since m_genCount is 0 and has no target name. The thickness
// exponents differ on purpose of use: 0.0 makes the count independent of bullet size, because
// pow(size, 0) is 1, while 1.0 makes zoom and speed scale in proportion to it.
K3DBulletParticleController::K3DBulletParticleController()
    : BulletController(L"bullet_particle"), m_genCount(0), m_flightTracks(1), m_timing(timingFire), m_dirType(dirFront),
      m_speedDirType(dirBack), m_faceDirType(dirDefault), m_direction(0, -1, 0), m_genCountByThickness(0.0),
      m_zoomByThickness(1.0), m_speedByThickness(1.0), m_genSpeed(1.0), m_genSpeedScale(0.0), m_zoomScale(1.0),
      m_useColor(0), m_colorMul(0xFFFFFFFFu), m_colorAdd(0)
{
    for (const Desc &desc : kParticleParameters)
        AddParameter(desc);
}

K3DBulletParticleController::~K3DBulletParticleController() = default;

NSLObject *K3DBulletParticleController::CreateObject()
{
    // The conversion to NSLObject goes by way of the Controller base; BulletListener is the other
    // base of BulletController.
    return static_cast<K3DSceneComposer::Controller *>(new K3DBulletParticleController);
}

K3DSceneComposer::Composition *K3DBulletParticleController::GetOwnerComposition() const
{
    K3DSceneComposer::ItemSerializer *pItem = KSystem::TypedCast<K3DSceneComposer::ItemSerializer>(GetOwner());
    return pItem != nullptr ? pItem->GetComposition() : nullptr;
}

K3DParticleSerializer *K3DBulletParticleController::GetParticleTarget() const
{
    // The name lookup accepts an item of another class, so the cast here is what restricts the
    // target to particle emitters. Callers must handle null, which covers both an unresolved name
    // and a wrong item type.
    return KSystem::TypedCast<K3DParticleSerializer>(m_particleTarget.GetReference());
}

// Looks the stored name up and returns whether it is settled. An empty name counts as success and
// clears the reference. A name that is not found also clears it, but returns false.
bool K3DBulletParticleController::ResolveParticleTarget(K3DSceneComposer::Composition *pComposition)
{
    if (m_particleTargetName.GetLength() == 0)
    {
        m_particleTarget.SetReference(nullptr);
        return true;
    }
    if (pComposition == nullptr)
        pComposition = GetOwnerComposition();
    // With no composition given and none reachable through the owner, the earlier reference stays
    // as it was. The name is kept too, so AttachComposition can resolve it later.
    if (pComposition == nullptr)
        return false;
    K3DSceneComposer::ItemSerializer *pItem = pComposition->FindItemInScope(m_particleTargetName.GetTerminatedText());
    m_particleTarget.SetReference(pItem);
    return pItem != nullptr;
}

uint32_t K3DBulletParticleController::AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer,
                                                        uint32_t nMask)
{
    uint32_t nResult = BulletController::AttachComposition(pComposition, pSerializer, nMask);
    // Bit 0x2 of the mask asks for the target lookup, and the same bit is set in the result when
    // the lookup fails. The base class runs first and its result bits are preserved.
    if ((nMask & 0x2) != 0 && !ResolveParticleTarget(KSystem::TypedCast<K3DSceneComposer::Composition>(pComposition)))
        nResult |= 0x2;
    return nResult;
}

void K3DBulletParticleController::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramDirection)
        v = K3DVector(m_direction.x, m_direction.y, m_direction.z);
    else if (nIndex == paramColorMul)
        v = k3dBulletColourVector(m_colorMul);
    else if (nIndex == paramColorAdd)
        v = k3dBulletColourVector(m_colorAdd);
    else
        v = K3DVector(0, 0, 0);
}

// Colours are packed into 32-bit words. The top byte of m_colorAdd is forced to 0 here, while the
// top byte of m_colorMul holds the opacity that color_alpha edits.
void K3DBulletParticleController::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramDirection)
        m_direction = ToFloat(v);
    else if (nIndex == paramColorMul)
        m_colorMul = k3dBulletWithColour(m_colorMul, v);
    else if (nIndex == paramColorAdd)
        m_colorAdd = k3dBulletWithColour(m_colorAdd, v) & 0x00FFFFFFu;
}

double K3DBulletParticleController::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramGenCountByThickness:
        return m_genCountByThickness;
    case paramGenSpeed:
        return m_genSpeed;
    case paramGenSpeedScale:
        return m_genSpeedScale;
    case paramSpeedByThickness:
        return m_speedByThickness;
    case paramZoomScale:
        return m_zoomScale;
    case paramZoomByThickness:
        return m_zoomByThickness;
    // Opacity has no field of its own; it is read out of the top byte of m_colorMul.
    case paramColorAlpha:
        return k3dBulletAlphaOf(m_colorMul);
    default:
        return 0.0;
    }
}

void K3DBulletParticleController::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramGenCountByThickness:
        m_genCountByThickness = r;
        break;
    case paramGenSpeed:
        m_genSpeed = r;
        break;
    case paramGenSpeedScale:
        m_genSpeedScale = r;
        break;
    case paramSpeedByThickness:
        m_speedByThickness = r;
        break;
    case paramZoomScale:
        m_zoomScale = r;
        break;
    case paramZoomByThickness:
        m_zoomByThickness = r;
        break;
    case paramColorAlpha:
        // Replaces the top byte and keeps the 24 colour bits. For example, r = 1.0 gives 255,
        // stored as 0xFF000000 combined with the existing colour.
        m_colorMul = (m_colorMul & 0x00FFFFFFu) | (k3dBulletClampByte((double)((float)r * 255.0f)) << 24);
        break;
    default:
        break;
    }
}

int32_t K3DBulletParticleController::GetParameterInteger(int nIndex)
{
    // The cast back to signed loses nothing for values stored by SetParameterInteger, which lie
    // between 0 and the largest int32_t.
    if (nIndex == paramGenCount)
        return (int32_t)m_genCount;
    if (nIndex == paramFlightTracks)
        return (int32_t)m_flightTracks;
    return 0;
}

void K3DBulletParticleController::SetParameterInteger(int nIndex, int32_t n)
{
    // Negative document values count as 0.
    const uint32_t u = n > 0 ? (uint32_t)n : 0u;
    if (nIndex == paramGenCount)
        m_genCount = u;
    else if (nIndex == paramFlightTracks)
        m_flightTracks = u;
}

bool K3DBulletParticleController::GetParameterBool(int nIndex)
{
    return nIndex == paramUseColor && m_useColor != 0;
}

void K3DBulletParticleController::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramUseColor)
        m_useColor = f ? 1 : 0;
}

const wchar_t *K3DBulletParticleController::GetParameterString(int nIndex)
{
    switch (nIndex)
    {
    case paramParticleTarget: {
        // An unset target yields an empty string instead of null, and SetParameterString depends
        // on that when it passes this result to wcscmp.
        const wchar_t *pwsz = m_particleTargetName.GetTerminatedText();
        return pwsz != nullptr ? pwsz : L"";
    }
    case paramTiming:
        return OptionText(s_timingNames, timingCount, m_timing);
    case paramDirType:
        return OptionText(s_directionNames, dirCount, m_dirType);
    case paramSpeedDirType:
        return OptionText(s_directionNames, dirCount, m_speedDirType);
    case paramFaceDirType:
        return OptionText(s_directionNames, dirCount, m_faceDirType);
    default:
        return nullptr;
    }
}

void K3DBulletParticleController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    switch (nIndex)
    {
    case paramParticleTarget: {
        const wchar_t *pwszName = pwszText != nullptr ? pwszText : L"";
        // Setting the same name again skips the lookup. A changed name is stored first, because
        // ResolveParticleTarget reads it from the member; its result is ignored here, so a name
        // that cannot be resolved yet is still kept.
        if (std::wcscmp(pwszName, GetParameterString(paramParticleTarget)) != 0)
        {
            m_particleTargetName = pwszName;
            ResolveParticleTarget();
        }
        break;
    }
    // Unknown texts select the first option.
    case paramTiming:
        m_timing = OptionIndex(s_timingNames, timingCount, pwszText);
        break;
    case paramDirType:
        m_dirType = OptionIndex(s_directionNames, dirCount, pwszText);
        break;
    case paramSpeedDirType:
        m_speedDirType = OptionIndex(s_directionNames, dirCount, pwszText);
        break;
    case paramFaceDirType:
        m_faceDirType = OptionIndex(s_directionNames, dirCount, pwszText);
        break;
    default:
        break;
    }
}

// Fills the choices for the text parameters. The fixed lists are added in index order from the
// same tables that OptionIndex searches, so every offered text can be set again. The target
// parameter returns true even when there is no composition to list items from.
bool K3DBulletParticleController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramParticleTarget)
    {
        if (K3DSceneComposer::Composition *pComposition = GetOwnerComposition())
            pComposition->EnumerateItemNames(options, &K3DParticleSerializer::m_RuntimeClass, nullptr);
        return true;
    }
    if (nIndex == paramTiming)
    {
        for (const wchar_t *pwsz : s_timingNames)
            options.Add(new KSystem::KString(pwsz));
        return true;
    }
    if (nIndex == paramDirType || nIndex == paramSpeedDirType || nIndex == paramFaceDirType)
    {
        for (const wchar_t *pwsz : s_directionNames)
            options.Add(new KSystem::KString(pwsz));
        return true;
    }
    return false;
}

bool K3DBulletParticleController::IsParameterEnabled(int nIndex)
{
    // The colour parameters depend on use_color; with it on, the base class still has the final
    // say.
    if ((nIndex == paramColorMul || nIndex == paramColorAdd || nIndex == paramColorAlpha) && m_useColor == 0)
        return false;
    return BulletController::IsParameterEnabled(nIndex);
}

const wchar_t *K3DBulletParticleController::GetParameterGroupName(int)
{
    return L"パーティクル生成";
}

// Maps a direction option to a vector, without normalising the result. The own argument is the
// emitter's direction and serves as the fallback when a hit option is used without a normal, as in
// the per-step timings.
K3DFloatVector K3DBulletParticleController::ChooseDirection(int32_t nType, const K3DFloatVector &own,
                                                            const K3DFloatVector &movement,
                                                            const float *pHitNormal) const
{
    switch (nType)
    {
    case dirFront:
        return movement;
    case dirBack:
        return K3DFloatVector(-movement.x, -movement.y, -movement.z);
    case dirHitNormal:
        return pHitNormal != nullptr ? K3DFloatVector(pHitNormal[0], pHitNormal[1], pHitNormal[2]) : own;
    case dirHitReflect: {
        if (pHitNormal == nullptr)
            return own;
        K3DFloatVector n(pHitNormal[0], pHitNormal[1], pHitNormal[2]);
        const float len = std::sqrt(Dot(n, n));
        // A zero normal is left as it is, which avoids dividing by zero; d then becomes 0 and the
        // movement comes back unchanged.
        if (len > 0)
            n = K3DFloatVector(n.x / len, n.y / len, n.z / len);
        // Mirrors the movement at the hit plane. Movement (3, -4, 0) with unit normal (0, 1, 0)
        // gives d = -8 and the result (3, 4, 0). In the fire timing the normal is the movement
        // itself, so the result is the reversed movement.
        const float d = 2 * Dot(movement, n);
        return K3DFloatVector(movement.x - d * n.x, movement.y - d * n.y, movement.z - d * n.z);
    }
    case dirOption:
        // The direction parameter is used exactly as entered; unlike the emitter's own directions
        // it is not rotated by the emitter's transform.
        return m_direction;
    default:
        return own;
    }
}

void K3DBulletParticleController::OnFire(K3DBulletItemInterface *pInterface, Bullet *pBullet)
{
    if (m_timing != timingFire || pBullet == nullptr)
        return;
    // In the fire timing the hit normal is the firing direction.
    const K3DFloatVector v = ToFloat(pBullet->m_velocity);
    // As a consequence, hit_normal acts like front when firing.
    const float normal[3] = {v.x, v.y, v.z};
    Emit(m_genCount, 0.0f, pInterface, pBullet, nullptr, normal);
}

void K3DBulletParticleController::OnHit(K3DBulletItemInterface *pInterface, K3DSceneComposer::ItemSerializer *,
                                        K3DCollision::MeshCollision *, const float *pLocalPoint,
                                        const float *pLocalNormal, Bullet *pBullet, uint32_t)
{
    // Passing the hit point makes Emit place the whole volley there instead of along the bullet's
    // track.
    if (m_timing == timingHit && pBullet != nullptr)
        Emit(m_genCount, 0.0f, pInterface, pBullet, pLocalPoint, pLocalNormal);
}

// Serves both per-step timings. Here m_genCount is a rate per unit of dt, so it is multiplied by
// dt and rounded once, and the resulting count is shared by all bullets of the step before Emit
// applies their thickness.
void K3DBulletParticleController::OnUpdate(K3DBulletItemInterface *pInterface, float dt, Bullet *const *ppBullets,
                                           uint32_t nCount)
{
    if (m_timing != timingFlight && m_timing != timingPreMove)
        return;
    K3DParticleSerializer *pEmitter = GetParticleTarget();
    if (pEmitter == nullptr)
        return;
    uint32_t n;
    {
        // The lock covers just the rounding and is released before the loop, where Emit takes it
        // again for each bullet.
        NSLScopedLock<KSystem::KCriticalSection> lock(pEmitter->GetLock());
        n = pEmitter->RoundParticleCount((double)((float)m_genCount * dt));
    }
    if (n == 0)
        return;
    for (uint32_t b = 0; b < nCount; ++b)
        if (ppBullets[b] != nullptr)
            Emit(n, dt, pInterface, ppBullets[b], nullptr, nullptr);
}

// Adds one volley for one bullet. A null pHitPosition means positions are drawn from the track,
// and a null pHitNormal makes the hit directions fall back to the emitter's own. dt matters only
// for the pre_move timing.
void K3DBulletParticleController::Emit(uint32_t c, float dt, K3DBulletItemInterface *pInterface, Bullet *pBullet,
                                       const float *pHitPosition, const float *pHitNormal)
{
    K3DParticleSerializer *pEmitter = GetParticleTarget();
    if (c == 0 || pEmitter == nullptr || pBullet == nullptr)
        return;
    // The emitter updates its particles on another worker: every draw and
    // addition of this emission happens under its lock.
    NSLScopedLock<KSystem::KCriticalSection> lock(pEmitter->GetLock());
    // The sign is dropped because pow of a negative base with a fractional exponent is NaN. With c
    // = 4, size 2 and exponent 1, the amount below becomes 8.
    const double size = std::fabs((double)pBullet->m_size);
    // Document exponents are unbounded: an amount that is not a finite,
    // non-negative number emits nothing, and one event emits at most the
    // volley cap.
    const double amount = (double)c * std::pow(size, m_genCountByThickness);
    if (!std::isfinite(amount) || amount < 0)
        return;
    const uint32_t nParticles = std::min(pEmitter->RoundParticleCount(amount), (uint32_t)maxParticlesPerEvent);
    if (nParticles == 0)
        return;

    Color3D colours(m_colorMul, m_colorAdd);
    bool bColours = m_useColor != 0;
    if ((pBullet->m_flags & K3DBulletItemInterface::stateEnding) != 0)
    {
        // With use_color off, the stored colours must not show up during the fade, so it starts
        // from a white multiplier and no added colour.
        if (!bColours)
            colours = Color3D(0xFFFFFFFFu, 0);
        bColours = true;
        const double t = pBullet->m_stateTime, f = pInterface != nullptr ? pInterface->GetBulletFadeout() : 0.0;
        // Opacity falls linearly over the fadeout: t = 0.25 and f = 1 give 0.75 × 255, cut to 191.
        // Testing t >= f first also keeps a fadeout of 0 away from the division. The result
        // replaces the stored opacity rather than scaling it.
        const uint32_t alpha = t >= f ? 0u : (uint32_t)((1 - t / f) * 255);
        colours.rgbMul = (colours.rgbMul & 0x00FFFFFFu) | (alpha << 24);
    }

    K3DMatrix R(1, 1, 1);
    K3DVector T;
    static_cast<K3DSceneComposer::ItemSerializer *>(pEmitter)->GetGlobalTransform(R, T);
    K3DParticleSerializer::EmissionParameters emission;
    pEmitter->GetEmissionParameters(emission);
    K3DParticleSerializer::ParticleParameters particle;
    pEmitter->GetParticleParameters(particle);
    // The emitter's directions are turned by its global transform so that they can be exchanged
    // with the bullet's velocity in ChooseDirection.
    const K3DFloatVector ownDirection = Rotate(R, emission.direction);
    const K3DFloatVector ownSpeed = Rotate(R, emission.baseVelocity);
    const K3DFloatVector ownFace = Rotate(R, particle.faceDir);

    const K3DFloatVector movement = ToFloat(pBullet->m_velocity);
    const float s = std::sqrt(Dot(movement, movement));
    const K3DFloatVector genDirection = ChooseDirection(m_dirType, ownDirection, movement, pHitNormal);
    const K3DFloatVector speedDirection = ChooseDirection(m_speedDirType, ownSpeed, movement, pHitNormal);
    const K3DFloatVector faceDirection = ChooseDirection(m_faceDirType, ownFace, movement, pHitNormal);
    // Counts the usable track points including the current position at index 0, so k is at least
    // 1. Limiting by the bullet's own m_trackCount keeps the draw off points not yet recorded: 5
    // recorded points and a flight_tracks of 1 give k = 2.
    const uint32_t k = std::min(pBullet->m_trackCount, m_flightTracks) + 1;
    const K3DVector *track = pBullet->Track();
    // The bullet's speed contributes by ratio on top of the fixed amount: s = 20, a ratio of 0.5
    // and gen_speed 1 give 11.
    const float speed = (float)((double)s * m_genSpeedScale + m_genSpeed);
    const float scale = (float)(std::pow(size, m_zoomByThickness) * m_zoomScale);
    const float speedScale = (float)std::pow(size, m_speedByThickness);
    KovaraCL::KCLRandomizer &random = pEmitter->GetRandomGenerator();

    for (uint32_t n = 0; n < nParticles; ++n)
    {
        const uint32_t i = random.QuickInt(k);
        K3DVector p = track[i];
        K3DFloatVector direction = speedDirection;
        if (pHitPosition != nullptr)
            p = K3DVector(pHitPosition[0], pHitPosition[1], pHitPosition[2]);
        else if (m_timing == timingPreMove)
        {
            // The pre_move timing spreads particles forward, towards the next newer point. From
            // index 0 there is none, so the coming step is predicted as velocity × dt: with
            // velocity (10, 0, 0), dt 0.1 and u 0.25 the particle lies 0.25 ahead on x.
            const K3DVector d =
                i > 0 ? Minus(track[i - 1], track[i]) : Along(K3DVector(0, 0, 0), pBullet->m_velocity, dt);
            const double u = (double)random.QuickInt(1000) / 1000.0;
            p = Along(track[i], d, u);
            direction = ChooseDirection(m_speedDirType, ownSpeed, ToFloat(d), pHitNormal);
        }
        else if (i + 1 < k)
        {
            // The other timings spread backwards, from the chosen point towards the next older
            // one: between (4, 0, 0) and (2, 0, 0) with u = 0.5 the particle lies at (3, 0, 0).
            // The oldest usable point has no such segment and takes the last branch.
            const K3DVector d = Minus(track[i], track[i + 1]);
            const double u = (double)random.QuickInt(1000) / 1000.0;
            p = Along(track[i], d, -u);
            // Nearly coincident track points give no usable heading, so the direction derived from
            // the bullet's velocity is kept.
            if (d.x * d.x + d.y * d.y + d.z * d.z > 1e-7)
                direction = ChooseDirection(m_speedDirType, ownSpeed, ToFloat(d), pHitNormal);
        }
        else
            direction = ChooseDirection(m_speedDirType, ownSpeed, movement, pHitNormal);
        const float len = std::sqrt(Dot(direction, direction));
        // The chosen direction contributes its heading alone and speed sets the length. A zero
        // direction gives a resting particle instead of a division by zero.
        const K3DFloatVector velocity =
            len > 0 ? K3DFloatVector(direction.x / len * speed, direction.y / len * speed, direction.z / len * speed)
                    : K3DFloatVector(0, 0, 0);
        // Particles are added singly because position and velocity differ within the volley, while
        // the generation direction, face direction, colours and scales are shared.
        pEmitter->EmitParticles(1, p, &genDirection, &velocity, &faceDirection, bColours ? &colours : nullptr, scale,
                                1.0f, speedScale, 0.0f);
    }
}

} // namespace KovaraGL
