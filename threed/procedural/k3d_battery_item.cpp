// The battery item: its parameters, the fire timer, the seven scatter
// patterns and the beam tracking of the "1way_beam" pattern.
#include "threed/procedural/k3d_battery_item.h"

#include "codec/kcl_randomizer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/procedural/k3d_bullet_item.h"

#include <cmath>
#include <cwchar>

// Each update counts a timer down in composition frames; when it runs out, the battery's
// directions are turned into a list of velocities and one bullet is spawned per velocity in the
// named bullet item. The name has to be resolved to an item first, which happens when controllers
// are attached or when the name is changed, and without a target nothing is fired. Bullets of the
// beam pattern are remembered and re-aimed at the end of the update, after any new shot. Random
// patterns share one generator, so their draws are finished under a common lock before the first
// bullet is spawned.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DBatteryItemSerializer, KovaraGL::K3DSceneComposer::ItemBasicSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

const double kPi = 3.14159265358979323846;

// The rows stand in the order of the parameter indices, bullet_item at 19 through cone_angle at
// 28, and s_batteryTable chains them behind the common item rows. Moving or inserting a row means
// moving the param enum with it.
const Desc kBatteryParameters[] = {
    {L"bullet_item", K3DSceneComposer::typeString, 0x1004, L"弾アイテム", L"発射する弾アイテムを指定します", 0, 0, 0},
    {L"interval", K3DSceneComposer::typeInteger, 0x1000, L"発射間隔", L"発射する間隔[frame]を指定します", 0, 0, 0},
    {L"fire_count", K3DSceneComposer::typeInteger, 0x1000, L"発射数", L"発射する数を指定します", 0, 0, 0},
    {L"scatter_type", K3DSceneComposer::typeString, 0x101C, L"撒布タイプ", L"弾の撒き方を指定します", 0, 0, 0},
    {L"direction", K3DSceneComposer::typeDirection, 0x1000, L"方向", L"発射する方向を指定します", 0, 0, 0},
    {L"sub_direction", K3DSceneComposer::typeDirection, 0x1000, L"副方向",
     L"平面上に複数発射する場合の発射角と平面を指定します", 0, 0, 0},
    {L"speed", K3DSceneComposer::typeReal, 0x1000, L"速度", L"発射する弾の速度を指定します", 0, 0, 0},
    {L"thickness", K3DSceneComposer::typeReal, 0x1040, L"太さ", L"発射する弾の太さの比率を指定します", 0, 0.0, 1.0},
    {L"scatter_angle", K3DSceneComposer::typeReal, 0x1000, L"撒布範囲角", L"弾をばら撒く範囲を指定します [deg]", 0, 0,
     0},
    {L"cone_angle", K3DSceneComposer::typeReal, 0x1000, L"円錐角", L"弾を円錐状にばら撒く時の角度を指定します [deg]", 0,
     0, 0},
};

const wchar_t *const kGroupNames[] = {L"基本設定", L"砲台設定"};

K3DVector Times(const K3DMatrix &m, const K3DVector &v)
{
    K3DVector r;
    m.TransformVector(r, v);
    return r;
}

K3DVector Scaled(const K3DVector &v, double s)
{
    return K3DVector(v.x * s, v.y * s, v.z * s);
}

} // namespace

// Indexed by the scatter enum: SetParameterString stores the index of the matching entry as the
// pattern. The text is compared exactly, so changing an entry's spelling makes text that holds the
// old one unrecognised.
const wchar_t *const K3DBatteryItemSerializer::s_scatterNames[scatterCount] = {
    L"1way", L"1way_beam", L"odd_x_way", L"event_x_way", L"2d_random", L"3d_random", L"cone_3d_random"};

const K3DSceneComposer::ItemSerializer::DescriptorTable K3DBatteryItemSerializer::s_batteryTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kBatteryParameters) / sizeof(kBatteryParameters[0])),
    kBatteryParameters};

// The timer starts at 0, so the first update that counts any frames fires a volley at once instead
// of waiting for a whole interval.
K3DBatteryItemSerializer::K3DBatteryItemSerializer()
    : ItemBasicSerializer(L"battery", &s_batteryTable), m_interval(10), m_fireTimer(0), m_fireCount(1),
      m_scatterType(scatter1Way), m_direction(0, 0, 1), m_subDirection(1, 0, 0), m_speed(10.0), m_thickness(1.0),
      m_scatterAngle(3.0), m_coneAngle(15.0)
{
    ModifyFlags(flagUpdated, 0);
}

K3DBatteryItemSerializer::~K3DBatteryItemSerializer()
{
    m_beamBullets.ReleaseBuffer();
    m_bulletItem.ReleaseReference();
}

NSLObject *K3DBatteryItemSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DBatteryItemSerializer);
}

KSystem::KCriticalSection &K3DBatteryItemSerializer::GetRandomLock()
{
    // A local static is built on first use and once for all threads, so the lock exists before any
    // battery can draw, whatever the order of static initialisation.
    static KSystem::KCriticalSection s_lock;
    return s_lock;
}

void K3DBatteryItemSerializer::SetFireCount(int32_t n)
{
    // The sign is tested before the cast: -1 read as unsigned would be 4294967295 and end up as
    // 4096 rather than 0.
    m_fireCount = n < 0 ? 0u : ((uint32_t)n > maxFireCount ? (uint32_t)maxFireCount : (uint32_t)n);
}

K3DBulletItemSerializer *K3DBatteryItemSerializer::GetBulletItem() const
{
    // The reference holds a plain object, so the type is checked here on each call.
    // ResolveBulletItem accepts whatever item bears the name; Fire and TrackBeams therefore test
    // this result for null.
    return KSystem::TypedCast<K3DBulletItemSerializer>(m_bulletItem.GetReference());
}

void K3DBatteryItemSerializer::SetBulletItem(K3DSceneComposer::ItemSerializer *pItem, const wchar_t *pwszName)
{
    // Item and name are stored as given, with no lookup between them. The name matters later: the
    // next ResolveBulletItem goes by it and replaces the item set here.
    m_bulletItem.SetReference(KSystem::TypedCast<KSystem::KObject>(pItem));
    m_bulletItemName = pwszName != nullptr ? pwszName : L"";
}

bool K3DBatteryItemSerializer::ResolveBulletItem()
{
    if (m_bulletItemName.GetLength() == 0)
    {
        m_bulletItem.ReleaseReference();
        return true;
    }
    K3DSceneComposer::Composition *pComposition = GetComposition();
    if (pComposition == nullptr)
        return false;
    K3DSceneComposer::ItemSerializer *pItem = pComposition->FindItemInScope(m_bulletItemName.GetTerminatedText());
    // On a miss the name stays stored while the old target is given up, so a later
    // AttachControllers can find the item once it exists.
    m_bulletItem.SetReference(KSystem::TypedCast<KSystem::KObject>(pItem));
    return pItem != nullptr;
}

double K3DBatteryItemSerializer::FramesOfStep(uint32_t msElapsed)
{
    K3DSceneComposer::Composition *pComposition = GetComposition();
    K3DSceneComposer::CompositionInfo *pInfo = pComposition != nullptr ? pComposition->GetInfo() : nullptr;
    // Without a composition or its info record an update counts one frame.
    if (pInfo == nullptr)
        return 1.0;
    const double r = pInfo->GetFramesPerSec(), s = pInfo->GetFrameScale();
    // A frame scale of 0 counts no frames, and the test keeps it out of the division below.
    if (s == 0)
        return 0.0;
    const double x = msElapsed / 1000.0 * r / s;
    const double k = std::floor(x + 0.5);
    // Millisecond steps rarely make whole frames, so a count within 1.5 ms of a whole number is
    // snapped to it and the timer does not drift. At 60 frames per second and scale 1 the
    // tolerance is 0.09: 17 ms gives 1.02 and counts as 1, 33 ms gives 1.98 and counts as 2, while
    // 25 ms stays 1.5.
    return std::fabs(x - k) < r * 0.0015 / s ? k : x;
}

// Null when the battery has no composer or the composer has no manager; ComputeVolley then leaves
// the list empty for the random patterns, and the volley has no bullets.
KovaraCL::KCLRandomizer *K3DBatteryItemSerializer::FindRandomGenerator()
{
    K3DSceneComposer *pComposer = GetComposer();
    K3DCompositionManager *pManager = pComposer != nullptr ? pComposer->GetManager() : nullptr;
    return pManager != nullptr ? &pManager->GetRandomGenerator() : nullptr;
}

void K3DBatteryItemSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    UpdateBoundItem(pScene, (int32_t)msElapsed);
    // A count of 0 holds the timer at 0, so firing starts on the next counted frame once the count
    // is raised.
    if (m_fireCount == 0)
        m_fireTimer = 0;
    else
    {
        m_fireTimer -= FramesOfStep(msElapsed);
        if (m_fireTimer <= 0)
        {
            // The interval is added rather than assigned, which carries the overshoot into the
            // next wait. With interval 10 and one frame per update, the timer goes 0, -1, 9 on the
            // first update, and volleys fall on updates 1, 10, 20 and so on.
            m_fireTimer += m_interval;
            // At most one volley is fired per update. If a long step leaves the timer below 0 even
            // after the interval is added, the missed volleys are dropped: timer 2, step 15 and
            // interval 10 give -3, which becomes 0.
            if (m_fireTimer < 0)
                m_fireTimer = 0;
            Fire(m_fireCount);
        }
    }
    // This follows Fire so that a beam spawned in this update is aimed with the others.
    if (m_scatterType == scatter1WayBeam)
        TrackBeams();
}

void K3DBatteryItemSerializer::TrackBeams()
{
    K3DBulletItemSerializer *pItem = GetBulletItem();
    // Re-aiming needs a bullet item with flagDirection set. Otherwise the list is emptied, because
    // its entries point into that item's bullet store.
    if (pItem == nullptr || (pItem->GetInterfaceFlags() & K3DBulletItemInterface::flagDirection) == 0)
    {
        m_beamBullets.Resize(0);
        return;
    }
    K3DMatrix M;
    K3DVector T;
    pItem->RelativeTransform(M, T, this);
    K3DVector v = Times(M, m_direction);
    v.Normalize();
    v = Scaled(v, m_speed);
    // Search and write under the store's lock: the bullet item may be
    // updated on another worker, and an entry names its bullet by block and
    // id together, so a freed block that a new bullet reuses is not aimed.
    KSystem::KCriticalSectionLock lock(&pItem->GetInterfaceLock());
    // Surviving entries are packed to the front in place. n does not pass i, so no entry is
    // overwritten before it has been read, and the firing order is kept.
    BeamEntry *p = m_beamBullets.GetBuffer();
    uint32_t n = 0;
    for (uint32_t i = 0; i < m_beamBullets.GetLength(); ++i)
        if (K3DBulletItemInterface::Bullet *b = pItem->FindBullet(p[i].m_pBullet, p[i].m_nId))
        {
            b->m_position = T;
            b->m_velocity = v;
            p[n++] = p[i];
        }
    // Drops the tail left by beams that FindBullet no longer knows. Of three entries with the
    // middle one gone, the first and third remain.
    m_beamBullets.Resize(n);
}

// Appends to the list and changes no member, so the volley depends on the arguments and the
// current parameters. The fixed patterns ignore pRandom, and both one-way patterns give a single
// velocity whatever nCount is.
void K3DBatteryItemSerializer::ComputeVolley(KSystem::KArray<K3DVector> &list, const K3DMatrix &M, uint32_t nCount,
                                             KovaraCL::KCLRandomizer *pRandom) const
{
    const K3DVector &d = m_direction;
    K3DVector V0 = Times(M, d);
    V0.Normalize();
    V0 = Scaled(V0, m_speed);
    // The count is widened to 64 bits so that the loops stepping by 2 cannot wrap past a limit
    // near the top of the 32-bit range.
    const uint64_t n = nCount;
    switch (m_scatterType)
    {
    case scatter1Way:
    case scatter1WayBeam:
        list.Add(V0);
        break;
    case scatterOddXWay:
    case scatterEvenXWay: {
        // R turns the direction onto the sub-direction in battery space;
        // V0 and the pairs are already in world space, so the turn steps
        // them as M R M^-1 (and its inverse M R^-1 M^-1): the pairs stay in
        // the plane of the two turned directions for a rotated battery.
        K3DMatrix R, Q, W;
        R.VectorRotationOf(d, m_subDirection);
        Q.InverseOf(R);
        W.InverseOf(M);
        const K3DMatrix A = M * R * W, B = M * Q * W;
        if (m_scatterType == scatterOddXWay)
        {
            list.Add(V0);
            K3DVector L = V0, Rt = V0;
            // Each pass adds one pair, a further turn out on either side of V0. With the
            // sub-direction 10 degrees off, n = 5 gives 0, ±10 and ±20 degrees. An even n loses
            // one: n = 4 gives three velocities.
            for (uint64_t i = 3; i <= n; i += 2)
            {
                L = Times(A, L);
                Rt = Times(B, Rt);
                list.Add(L);
                list.Add(Rt);
            }
        }
        else
        {
            K3DVector L = Times(A, V0), Rt = Times(B, V0);
            // There is no middle shot: the first pair sits one turn out and each later pair two
            // turns further. With a 10 degree turn, n = 4 gives ±10 and ±30, so neighbours are 20
            // degrees apart. An odd n is rounded down, and n = 1 gives nothing.
            for (uint64_t j = 2; j <= n; j += 2)
            {
                list.Add(L);
                list.Add(Rt);
                L = Times(A, Times(A, L));
                Rt = Times(B, Times(B, Rt));
            }
        }
        break;
    }
    case scatter2DRandom: {
        if (pRandom == nullptr)
            break;
        K3DVector c, p;
        // The double product leaves the part of the sub-direction that is perpendicular to the
        // direction. p and the direction then span the firing plane, and a sub-direction that is
        // not at a right angle still works.
        d.ExteriorProduct(c, m_subDirection);
        c.ExteriorProduct(p, d);
        p.Normalize();
        const K3DVector P = Times(M, p), U = Times(M, d.GetNormalized());
        const double a = m_scatterAngle * kPi / 180.0;
        for (uint64_t i = 0; i < n; ++i)
        {
            // The angle is measured from the direction towards p: 0 degrees fires along the
            // direction and 90 degrees would fire along p.
            const double t = pRandom->QuickReal(a);
            const double s = std::sin(t), k = std::cos(t);
            list.Add(Scaled(K3DVector(s * P.x + k * U.x, s * P.y + k * U.y, s * P.z + k * U.z), m_speed));
        }
        break;
    }
    case scatter3DRandom:
    case scatterCone3DRandom: {
        if (pRandom == nullptr)
            break;
        // F turns the z axis onto V0, so the loop can build its vectors around z and turn each one
        // into place.
        K3DMatrix F(1, 1, 1);
        F.RotateForDirection(V0);
        const double a = m_scatterAngle * kPi / 180.0;
        const double cone = m_scatterType == scatterCone3DRandom ? m_coneAngle * kPi / 180.0 : 0.0;
        for (uint64_t i = 0; i < n; ++i)
        {
            // For the cone pattern the draw is added to the cone angle, which leaves the inside of
            // the cone empty. With the defaults, 15 degrees are added to a draw made with a range
            // of 3.
            double t = pRandom->QuickReal(a);
            if (m_scatterType == scatterCone3DRandom)
                t += cone;
            const double f = pRandom->QuickReal(2 * kPi);
            // A unit vector at angle t from z, turned by f around it: t = 0 gives (0, 0, 1), and t
            // = 90 degrees with f = 0 gives (1, 0, 0).
            const K3DVector w(std::sin(t) * std::cos(f), std::sin(t) * std::sin(f), std::cos(t));
            list.Add(Scaled(Times(F, w), m_speed));
        }
        break;
    }
    default:
        break;
    }
}

void K3DBatteryItemSerializer::Fire(uint32_t nCount)
{
    K3DBulletItemSerializer *pItem = GetBulletItem();
    if (pItem == nullptr)
    {
        // Tracked entries belong to a bullet item that can no longer be reached, so they are
        // forgotten with it.
        if (m_scatterType == scatter1WayBeam)
            m_beamBullets.Resize(0);
        return;
    }
    K3DMatrix M;
    K3DVector T;
    ItemCommonSerializer::GetGlobalTransform(M, T);
    KSystem::KArray<K3DVector> velocities;
    {
        // The draws of one volley step the shared generator under the lock
        // every battery takes; the spawns come after it.
        const bool bRandom = m_scatterType >= scatter2DRandom && m_scatterType <= scatterCone3DRandom;
        KovaraCL::KCLRandomizer *pRandom = bRandom ? FindRandomGenerator() : nullptr;
        KSystem::KCriticalSectionLock lock(pRandom != nullptr ? &GetRandomLock() : nullptr);
        ComputeVolley(velocities, M, nCount, pRandom);
    }
    const float fpSize = (float)m_thickness;
    for (uint32_t i = 0; i < velocities.GetLength(); ++i)
    {
        // Every bullet of the volley starts from the battery's world position T; the patterns
        // differ in velocity alone. The result can be null, in which case that bullet is missing
        // and the rest are still tried.
        K3DBulletItemInterface::Bullet *b = pItem->SpawnBullet(T, velocities.GetBuffer()[i], fpSize, nullptr);
        if (b != nullptr && m_scatterType == scatter1WayBeam)
            m_beamBullets.Add(BeamEntry{b, b->m_id});
    }
}

void K3DBatteryItemSerializer::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramDirection)
        v = m_direction;
    else if (nIndex == paramSubDirection)
        v = m_subDirection;
    else
        ItemBasicSerializer::GetParameterVector(v, nIndex);
}

void K3DBatteryItemSerializer::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramDirection)
        m_direction = v;
    else if (nIndex == paramSubDirection)
        m_subDirection = v;
    else
        ItemBasicSerializer::SetParameterVector(nIndex, v);
}

double K3DBatteryItemSerializer::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    // Transparency is the one real value handled outside this class: it is read through the base
    // and written through the bullet item's StoreTransparency. Other indices not listed here read
    // as 0 and ignore writes.
    case paramTransparency:
        return ItemBasicSerializer::GetParameterReal(nIndex);
    case paramSpeed:
        return m_speed;
    case paramThickness:
        return m_thickness;
    case paramScatterAngle:
        return m_scatterAngle;
    case paramConeAngle:
        return m_coneAngle;
    default:
        return 0.0;
    }
}

void K3DBatteryItemSerializer::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramTransparency:
        K3DBulletItemSerializer::StoreTransparency(*this, r);
        break;
    case paramSpeed:
        m_speed = r;
        break;
    case paramThickness:
        m_thickness = r;
        break;
    case paramScatterAngle:
        m_scatterAngle = r;
        break;
    case paramConeAngle:
        m_coneAngle = r;
        break;
    default:
        break;
    }
}

int32_t K3DBatteryItemSerializer::GetParameterInteger(int nIndex)
{
    if (nIndex == paramRenderPriority)
        return GetRenderPriority();
    if (nIndex == paramInterval)
        return (int32_t)m_interval;
    if (nIndex == paramFireCount)
        return (int32_t)m_fireCount;
    return 0;
}

void K3DBatteryItemSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramRenderPriority)
        SetRenderPriority(n);
    else if (nIndex == paramInterval)
        m_interval = (uint32_t)n;
    else if (nIndex == paramFireCount)
        SetFireCount(n);
}

const wchar_t *K3DBatteryItemSerializer::GetParameterString(int nIndex)
{
    if (nIndex == paramItemClass)
        return ItemBasicSerializer::GetParameterString(nIndex);
    if (nIndex == paramBulletItem)
        return m_bulletItemName.GetTerminatedText();
    if (nIndex == paramScatterType)
        return m_scatterType >= 0 && m_scatterType < scatterCount ? s_scatterNames[m_scatterType] : nullptr;
    return nullptr;
}

void K3DBatteryItemSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramBulletItem)
    {
        const wchar_t *pwszName = pwszText != nullptr ? pwszText : L"";
        const wchar_t *pwszStored = m_bulletItemName.GetTerminatedText();
        // Setting the same name again skips the lookup and leaves the current target alone. Null
        // text counts as an empty name, which clears the target.
        if (std::wcscmp(pwszName, pwszStored != nullptr ? pwszStored : L"") != 0)
        {
            m_bulletItemName = pwszName;
            ResolveBulletItem();
        }
    }
    else if (nIndex == paramScatterType)
    {
        // Text that matches no pattern, or null, leaves the current pattern unchanged.
        for (int32_t i = 0; pwszText != nullptr && i < scatterCount; ++i)
            if (std::wcscmp(s_scatterNames[i], pwszText) == 0)
            {
                m_scatterType = i;
                break;
            }
    }
    else
        ItemBasicSerializer::SetParameterString(nIndex, pwszText);
}

bool K3DBatteryItemSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramBulletItem)
    {
        if (K3DSceneComposer::Composition *pComposition = GetComposition())
            pComposition->EnumerateItemNames(options, &K3DBulletItemSerializer::m_RuntimeClass, nullptr);
        // The parameter is reported as having options even when no composition is there to fill
        // the list.
        return true;
    }
    if (nIndex == paramScatterType)
    {
        for (int32_t i = 0; i < scatterCount; ++i)
            options.Add(new KSystem::KString(s_scatterNames[i]));
        return true;
    }
    return ItemBasicSerializer::GetParameterOptions(nIndex, options);
}

bool K3DBatteryItemSerializer::IsParameterEnabled(int nIndex)
{
    if ((nIndex >= 2 && nIndex <= 11) || (nIndex >= 15 && nIndex <= 17))
        return false;
    // Enabled for exactly the patterns in which ComputeVolley reads the sub-direction.
    if (nIndex == paramSubDirection)
        return m_scatterType == scatterOddXWay || m_scatterType == scatterEvenXWay || m_scatterType == scatter2DRandom;
    // The range test relies on the three random patterns being neighbours in the enum, as does the
    // one in Fire.
    if (nIndex == paramScatterAngle)
        return m_scatterType >= scatter2DRandom && m_scatterType <= scatterCone3DRandom;
    if (nIndex == paramConeAngle)
        return m_scatterType == scatterCone3DRandom;
    return true;
}

const wchar_t *K3DBatteryItemSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 2 ? kGroupNames[nGroup] : nullptr;
}

int K3DBatteryItemSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    int nResult = ItemBasicSerializer::AttachControllers(pComposition, nMask);
    // A battery without a bullet item name does not count as a failure, since ResolveBulletItem
    // returns true for an empty name.
    if ((nMask & 0x2) != 0 && !ResolveBulletItem())
        nResult |= 0x2;
    return nResult;
}

} // namespace KovaraGL
