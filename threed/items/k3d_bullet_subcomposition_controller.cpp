// The bullet sub-composition controller: its parameters, the four role
// items, the placement of instances on bullets, the drop trail's draws and
// the return of finished instances to their items.
#include "threed/items/k3d_bullet_subcomposition_controller.h"

#include "base/nsl_scoped_lock.h"
#include "threed/geometry/k3d_random_step.h"
#include "threed/items/k3d_bullet_item_paths.h"
#include "threed/items/k3d_sub_composition_serializer.h"

#include <cmath>
#include <cwchar>

// Puts sub-composition instances on bullets and gives them back when they are done. OnFire starts
// a fire effect and attaches a Container that holds the head instance and a drop count; OnUpdate
// finds that Container again to move the head and, when the bullet's age calls for it, has
// MakeDrop leave a drop. OnHit starts a hit effect. All placement goes through PlaceInstance.
// Fire, hit and drop instances wait in three lists guarded by m_lock until PruneFinished returns
// them, at the end of an update or in the destructor. A role without an item makes nothing.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DBulletSubCompositionController,
                              KovaraGL::K3DBulletItemInterface::BulletController)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DBulletSubCompositionController::Container, NSLObject)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef K3DBulletItemInterface::Bullet Bullet;
typedef K3DBulletSubCompositionController Self;

// The rows follow the param enum, because the accessors below work from the index alone. The first
// twelve form four triples of path, matrix option and size, one triple per role in role order:
// index 7 is role 7 / 3 = 2 with 7 % 3 = 1, the matrix option of the hit effect. A row inserted
// among them would break this arithmetic.
const Desc kSubcompParameters[Self::paramCount] = {
    {L"bullet_subcomp", K3DSceneComposer::typeString, 0x5, L"弾頭コンポジション", nullptr, 0, 0.0, 1.0},
    {L"bullet_matrix", K3DSceneComposer::typeString, 0xD, L"弾頭向き", nullptr, 0, 0.0, 1.0},
    {L"bullet_size", K3DSceneComposer::typeScale, 0x1, L"弾頭拡大率", nullptr, 0, 0.0, 1.0},
    {L"fire_effect_subcomp", K3DSceneComposer::typeString, 0x5, L"発射効果コンポジション", nullptr, 0, 0.0, 1.0},
    {L"fire_effect_matrix", K3DSceneComposer::typeString, 0xD, L"発射効果向き", nullptr, 0, 0.0, 1.0},
    {L"fire_effect_size", K3DSceneComposer::typeScale, 0x1, L"発射効果拡大率", nullptr, 0, 0.0, 1.0},
    {L"hit_effect_subcomp", K3DSceneComposer::typeString, 0x5, L"着弾効果コンポジション", nullptr, 0, 0.0, 1.0},
    {L"hit_effect_matrix", K3DSceneComposer::typeString, 0xD, L"着弾効果向き", nullptr, 0, 0.0, 1.0},
    {L"hit_effect_size", K3DSceneComposer::typeScale, 0x1, L"着弾効果拡大率", nullptr, 0, 0.0, 1.0},
    {L"drop_subcomp", K3DSceneComposer::typeString, 0x5, L"移動軌跡コンポジション", nullptr, 0, 0.0, 1.0},
    {L"drop_matrix", K3DSceneComposer::typeString, 0xD, L"移動軌跡向き", nullptr, 0, 0.0, 1.0},
    {L"drop_size", K3DSceneComposer::typeScale, 0x1, L"移動軌跡拡大率", nullptr, 0, 0.0, 1.0},
    {L"drop_interval", K3DSceneComposer::typeReal, 0x1, L"移動軌跡間隔",
     L"移動軌跡に発生するコンポジションの時間間隔[秒]", 0, 0.0, 1.0},
    {L"drop_rnd_pos", K3DSceneComposer::typeVector, 0x1, L"移動軌跡位置乱数", nullptr, 0, 0.0, 1.0},
    {L"drop_rnd_zoom", K3DSceneComposer::typeReal, 0x41, L"移動軌跡拡大乱数",
     L"移動軌跡に発生するコンポジションの拡大率の乱数影響度", 0, 0.0, 1.0},
    {L"drop_rnd_angle1", K3DSceneComposer::typeVector, 0x1, L"移動軌跡回転角乱数1", L"回転のランダム成分 [deg]", 0, 0.0,
     1.0},
    {L"drop_rnd_angle2", K3DSceneComposer::typeVector, 0x1, L"移動軌跡回転角乱数2", L"回転のランダム成分 [deg]", 0, 0.0,
     1.0},
};

const double kPi = 3.14159265358979323846;
// Two to the power of -31, which brings a signed 32-bit draw into the range from -1 up to, but not
// including, 1. A draw of 0x40000000 becomes 0.5 and one of 0x80000000 becomes -1.
const double kSignedScale = 1.0 / 2147483648.0;

// The next draw of the state word as a signed number.
double SignedDraw(uint32_t &state)
{
    // Reading the word as signed turns the values from 0x80000000 up negative, so draws fall on
    // both sides of zero.
    return (double)(int32_t)k3dRandomStep(state);
}

} // namespace

const wchar_t *const K3DBulletSubCompositionController::s_matrixNames[matrixCount] = {L"identity", L"direction"};

K3DBulletSubCompositionController::Container::Container(KSystem::KObject *pItem, Composition *pInstance)
    : m_item(pItem), m_instance(pInstance), m_dropCount(0)
{}

K3DBulletSubCompositionController::Container::~Container()
{
    // The counted reference is cleared when the item goes first, so the
    // head is only given back to an item that still lives.
    if (K3DSubCompositionSerializer *pItem = GetItem())
        pItem->RemoveInstance(m_instance);
    m_item.ReleaseReference();
}

// Null for a container that was made only to count drops, and also once the item has gone, so
// callers test it before they touch the instance.
K3DSubCompositionSerializer *K3DBulletSubCompositionController::Container::GetItem() const
{
    return KSystem::TypedCast<K3DSubCompositionSerializer>(m_item.GetReference());
}

// The draw state starts at 1 in each controller, so fresh controllers with the same settings draw
// the same sequence until SetRandomState changes it.
K3DBulletSubCompositionController::K3DBulletSubCompositionController()
    : BulletController(L"bullet_subcomp"), m_dropInterval(0.2), m_dropRndPos(0, 0, 0), m_dropRndZoom(0.0),
      m_dropRndAngle1(0, 0, 0), m_dropRndAngle2(0, 0, 0), m_random(1), m_reserved(0)
{
    // One entry per role in enum order; only the hit effect ignores the bullet's direction by
    // default.
    static const int32_t kDefaultMatrix[roleCount] = {matrixDirection, matrixDirection, matrixIdentity,
                                                      matrixDirection};
    for (int r = 0; r < roleCount; ++r)
    {
        m_roles[r].m_matrix = kDefaultMatrix[r];
        m_roles[r].m_size = K3DVector(1, 1, 1);
    }
    for (const Desc &desc : kSubcompParameters)
        AddParameter(desc);
}

K3DBulletSubCompositionController::~K3DBulletSubCompositionController()
{
    // Running effects go back to their items, which pool or delete them.
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    // A null role item makes PruneFinished return the instances that are still playing too.
    PruneFinished(nullptr, m_fireEffects);
    PruneFinished(nullptr, m_hitEffects);
    PruneFinished(nullptr, m_drops);
}

NSLObject *K3DBulletSubCompositionController::CreateObject()
{
    return static_cast<K3DSceneComposer::Controller *>(new K3DBulletSubCompositionController);
}

void K3DBulletSubCompositionController::GetParameterVector(K3DVector &v, int nIndex)
{
    v = K3DVector(0, 0, 0);
    // The upper bound matters as much as the remainder: the drop zoom has index 14, and 14 % 3 is
    // also 2, so without the bound it would be read as the size of a fifth role past the end of
    // m_roles.
    if (nIndex >= 0 && nIndex < paramDropInterval && nIndex % 3 == 2)
        v = m_roles[nIndex / 3].m_size;
    else if (nIndex == paramDropRndPos)
        v = m_dropRndPos;
    else if (nIndex == paramDropRndAngle1)
        v = m_dropRndAngle1;
    else if (nIndex == paramDropRndAngle2)
        v = m_dropRndAngle2;
}

void K3DBulletSubCompositionController::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex >= 0 && nIndex < paramDropInterval && nIndex % 3 == 2)
        m_roles[nIndex / 3].m_size = v;
    else if (nIndex == paramDropRndPos)
        m_dropRndPos = v;
    else if (nIndex == paramDropRndAngle1)
        m_dropRndAngle1 = v;
    else if (nIndex == paramDropRndAngle2)
        m_dropRndAngle2 = v;
}

double K3DBulletSubCompositionController::GetParameterReal(int nIndex)
{
    if (nIndex == paramDropInterval)
        return m_dropInterval;
    if (nIndex == paramDropRndZoom)
        return m_dropRndZoom;
    return 0.0;
}

void K3DBulletSubCompositionController::SetParameterReal(int nIndex, double r)
{
    if (nIndex == paramDropInterval)
        m_dropInterval = r;
    else if (nIndex == paramDropRndZoom)
        m_dropRndZoom = r;
}

const wchar_t *K3DBulletSubCompositionController::GetParameterString(int nIndex)
{
    // Sizes and the drop settings from paramDropInterval on have no text, which null tells apart
    // from an empty one.
    if (nIndex < 0 || nIndex >= paramDropInterval || nIndex % 3 == 2)
        return nullptr;
    Role &role = m_roles[nIndex / 3];
    if (nIndex % 3 == 0)
        return k3dBulletPathText(role.m_path);
    // The stored option is checked before it indexes the name table; a value outside the table
    // reads as an empty text.
    return role.m_matrix >= 0 && role.m_matrix < matrixCount ? s_matrixNames[role.m_matrix] : L"";
}

void K3DBulletSubCompositionController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex < 0 || nIndex >= paramDropInterval || nIndex % 3 == 2)
        return;
    Role &role = m_roles[nIndex / 3];
    if (nIndex % 3 == 0)
    {
        // The item is looked up only when the path helper reports a change. AttachComposition
        // resolves the path again later, which covers a path set before the item it names can be
        // found.
        if (k3dBulletChangePath(role.m_path, pwszText))
            k3dBulletResolvePath(role.m_item, role.m_path, k3dBulletOwnerComposition(*this));
        return;
    }
    // Texts are matched exactly; any other leaves the option as it is.
    for (int32_t i = 0; pwszText != nullptr && i < matrixCount; ++i)
        if (std::wcscmp(s_matrixNames[i], pwszText) == 0)
            role.m_matrix = i;
}

bool K3DBulletSubCompositionController::GetParameterOptions(int nIndex,
                                                            KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex < 0 || nIndex >= paramDropInterval || nIndex % 3 == 2)
        return false;
    if (nIndex % 3 == 0)
    {
        // Without an owner composition the list gets no names, yet the result is still true,
        // because the parameter does take its value from a list.
        if (K3DSceneComposer::Composition *pComposition = k3dBulletOwnerComposition(*this))
            pComposition->EnumerateItemNames(options, &K3DSubCompositionSerializer::m_RuntimeClass, nullptr);
        return true;
    }
    for (const wchar_t *pwsz : s_matrixNames)
        options.Add(new KSystem::KString(pwsz));
    return true;
}

uint32_t K3DBulletSubCompositionController::AttachComposition(KSystem::KObject *pComposition,
                                                              KSystem::KObject *pSerializer, uint32_t nMask)
{
    const uint32_t nResult = BulletController::AttachComposition(pComposition, pSerializer, nMask);
    if ((nMask & 0x2) != 0)
    {
        // An argument that is not a composition falls back to the controller's owner. Every role
        // is then resolved again, including those that already have an item.
        K3DSceneComposer::Composition *pOwn = KSystem::TypedCast<K3DSceneComposer::Composition>(pComposition);
        if (pOwn == nullptr)
            pOwn = k3dBulletOwnerComposition(*this);
        for (Role &role : m_roles)
            k3dBulletResolvePath(role.m_item, role.m_path, pOwn);
    }
    return nResult;
}

K3DSubCompositionSerializer *K3DBulletSubCompositionController::GetRoleItem(int nRole) const
{
    if (nRole < 0 || nRole >= roleCount)
        return nullptr;
    return KSystem::TypedCast<K3DSubCompositionSerializer>(m_roles[nRole].m_item.GetReference());
}

void K3DBulletSubCompositionController::SetRoleItem(int nRole, KSystem::KObject *pItem)
{
    if (nRole >= 0 && nRole < roleCount)
        m_roles[nRole].m_item.SetReference(pItem);
}

// Heads have no list, since each is held by its bullet's Container. The bullet role therefore
// gives null here, which GetRunningCount reports as 0 and GetRunningAt as null, just as for a role
// out of range.
K3DBulletSubCompositionController::RunningList *K3DBulletSubCompositionController::ListOf(int nRole)
{
    if (nRole == roleFireEffect)
        return &m_fireEffects;
    if (nRole == roleHitEffect)
        return &m_hitEffects;
    if (nRole == roleDrop)
        return &m_drops;
    return nullptr;
}

uint32_t K3DBulletSubCompositionController::GetRunningCount(int nRole)
{
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    const RunningList *pList = ListOf(nRole);
    return pList != nullptr ? pList->GetLength() : 0;
}

K3DSceneComposer::Composition *K3DBulletSubCompositionController::GetRunningAt(int nRole, uint32_t i)
{
    // The lock covers the lookup only. A later OnUpdate may give the returned instance back to its
    // item, so the caller must not hold on to it.
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    RunningList *pList = ListOf(nRole);
    return pList != nullptr && i < pList->GetLength() ? pList->GetAt(i)->m_instance : nullptr;
}

// Works out the local transform that makes the instance appear at the bullet in global space, by
// cancelling the item's own global transform. It overwrites any earlier transform of the instance.
// L and P are returned because MakeDrop builds its random changes on top of them.
void K3DBulletSubCompositionController::PlaceInstance(Composition *pInstance, K3DSubCompositionSerializer *pItem,
                                                      const Bullet *pBullet, int32_t nOption, const K3DVector &vSize,
                                                      K3DMatrix &L, K3DVector &P)
{
    K3DMatrix R(1, 1, 1);
    K3DVector t;
    static_cast<K3DSceneComposer::ItemSerializer *>(pItem)->GetGlobalTransform(R, t);
    K3DMatrix inverse;
    inverse.InverseOf(R);
    K3DMatrix M(1, 1, 1);
    // With any option other than the direction, M stays the identity here and the instance keeps
    // the global axes.
    if (nOption == matrixDirection)
        M.RotateForDirection(pBullet->m_velocity);
    // The role's size is multiplied by the bullet's on each axis: a size of (1, 2, 1) on a bullet
    // of size 0.5 gives (0.5, 1, 0.5).
    const double size = pBullet->m_size;
    M.MagnifyByVector(K3DVector(vSize.x * size, vSize.y * size, vSize.z * size));
    // The item's origin is subtracted before its rotation is undone; the other order would be
    // wrong for a rotated item. With an unrotated item at (10, 0, 0) and a bullet at (12, 0, 0), P
    // is (2, 0, 0).
    inverse.TransformVector(
        P, K3DVector(pBullet->m_position.x - t.x, pBullet->m_position.y - t.y, pBullet->m_position.z - t.z));
    L = inverse * M;
    pInstance->SetTransformPosition(P);
    pInstance->SetTransformMatrix(L);
}

void K3DBulletSubCompositionController::StartEffect(int nRole, RunningList &list, const Bullet *pBullet)
{
    K3DSubCompositionSerializer *pItem = GetRoleItem(nRole);
    if (pItem == nullptr)
        return;
    // The instance is created and placed before m_lock is taken, so the lock is held only for the
    // change to the list.
    Composition *pInstance = pItem->CreateInstance();
    if (pInstance == nullptr)
        return;
    K3DMatrix L;
    K3DVector P;
    PlaceInstance(pInstance, pItem, pBullet, m_roles[nRole].m_matrix, m_roles[nRole].m_size, L, P);
    RunningInstance *pRunning = new RunningInstance;
    // The entry refers to the item that made the instance, not to the role. If the role is given
    // another item later, the instance still goes back to the right one.
    pRunning->m_item.SetReference(static_cast<K3DSceneComposer::ItemSerializer *>(pItem));
    pRunning->m_instance = pInstance;
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    if (list.Add(pRunning) < 0)
    {
        // Not kept: straight back to its item.
        delete pRunning;
        pItem->RemoveInstance(pInstance);
    }
}

void K3DBulletSubCompositionController::OnFire(K3DBulletItemInterface *pInterface, Bullet *pBullet)
{
    if (pInterface == nullptr || pBullet == nullptr)
        return;
    // The fire effect comes first and does not depend on a free attachment slot, so a bullet with
    // a full set of attachments still shows it.
    StartEffect(roleFireEffect, m_fireEffects, pBullet);
    const bool bRoom = pBullet->m_attachCount < K3DBulletItemInterface::maxAttachments;
    Container *pContainer = nullptr;
    if (K3DSubCompositionSerializer *pHead = GetRoleItem(roleBullet))
    {
        // Checked before the head is created, so no instance is made that could not be attached.
        if (!bRoom)
            return;
        Composition *pInstance = pHead->CreateInstance();
        // A failed instance still leads to a container below, because OnUpdate makes drops only
        // for bullets that have one.
        if (pInstance != nullptr)
        {
            K3DMatrix L;
            K3DVector P;
            PlaceInstance(pInstance, pHead, pBullet, m_roles[roleBullet].m_matrix, m_roles[roleBullet].m_size, L, P);
        }
        pContainer = new Container(static_cast<K3DSceneComposer::ItemSerializer *>(pHead), pInstance);
    }
    else if (GetRoleItem(roleDrop) != nullptr && bRoom)
        pContainer = new Container(nullptr, nullptr);
    // A container that was not attached still belongs to this method. Deleting it is enough, as
    // its destructor gives the head back to the item. A bullet fired with neither a head nor a
    // drop item gets no container, and setting a drop item later does not give it a trail.
    if (pContainer != nullptr && !pInterface->AttachObject(pBullet, pContainer))
        delete pContainer;
}

void K3DBulletSubCompositionController::OnHit(K3DBulletItemInterface *, K3DSceneComposer::ItemSerializer *,
                                              K3DCollision::MeshCollision *, const float *, const float *,
                                              Bullet *pBullet, uint32_t)
{
    // The effect starts at the bullet's position, not at the hit point.
    if (pBullet != nullptr)
        StartEffect(roleHitEffect, m_hitEffects, pBullet);
}

// Needs m_lock held by the caller, since it changes m_drops and m_random without taking the lock;
// OnUpdate holds it. Each drop uses ten draws: three for the offset, six for the angles and one
// for the zoom. Changing their number or order changes every later drop of the controller.
void K3DBulletSubCompositionController::MakeDrop(K3DSubCompositionSerializer *pItem, Container *pContainer,
                                                 const Bullet *pBullet)
{
    // A failed creation returns before any draw and before the count, so the drop is tried again
    // at the next update.
    Composition *pInstance = pItem->CreateInstance();
    if (pInstance == nullptr)
        return;
    K3DMatrix L;
    K3DVector P;
    PlaceInstance(pInstance, pItem, pBullet, m_roles[roleDrop].m_matrix, m_roles[roleDrop].m_size, L, P);
    // The draws are separate declarators, which fixes their order; as arguments of one call they
    // could be evaluated in any order. The first draw serves z and the third x.
    const double r1 = SignedDraw(m_random), r2 = SignedDraw(m_random), r3 = SignedDraw(m_random);
    const K3DVector offset(r3 * m_dropRndPos.x * kSignedScale, r2 * m_dropRndPos.y * kSignedScale,
                           r1 * m_dropRndPos.z * kSignedScale);
    K3DVector moved;
    // The offset passes through L, so it turns with the chosen orientation and grows with the
    // role's size and the bullet's. Adding P then moves it to the bullet's place in the item's
    // space.
    L.TransformVector(moved, offset);
    pInstance->SetTransformPosition(K3DVector(moved.x + P.x, moved.y + P.y, moved.z + P.z));

    const double toRadians = kPi / 180.0;
    double angle[6];
    const double limits[6] = {m_dropRndAngle1.x, m_dropRndAngle1.y, m_dropRndAngle1.z,
                              m_dropRndAngle2.x, m_dropRndAngle2.y, m_dropRndAngle2.z};
    // The limits are in degrees and work in both directions: a limit of 90 with a draw of 0.5
    // after scaling gives 45 degrees, about 0.785 radians. A limit of 0 gives no rotation but
    // still uses its draw.
    for (int i = 0; i < 6; ++i)
        angle[i] = SignedDraw(m_random) * (limits[i] * toRadians) * kSignedScale;
    // The six turns are composed from the last angle to the first, the second angle set before the
    // first set. Rotations do not commute, so another order gives other orientations.
    K3DMatrix rotation(1, 1, 1);
    rotation.RotateZ(std::sin(angle[5]), std::cos(angle[5]));
    rotation.RotateY(std::sin(angle[4]), std::cos(angle[4]));
    rotation.RotateX(std::sin(angle[3]), std::cos(angle[3]));
    rotation.RotateZ(std::sin(angle[2]), std::cos(angle[2]));
    rotation.RotateY(std::sin(angle[1]), std::cos(angle[1]));
    rotation.RotateX(std::sin(angle[0]), std::cos(angle[0]));
    // Spreads around 1: an influence of 0.3 gives zooms from 0.7 up to just under 1.3, and an
    // influence of 1 reaches down to 0.
    const double zoom = 1 + SignedDraw(m_random) * m_dropRndZoom * kSignedScale;
    pInstance->SetTransformMatrix(L * (rotation * zoom));

    RunningInstance *pRunning = new RunningInstance;
    pRunning->m_item.SetReference(static_cast<K3DSceneComposer::ItemSerializer *>(pItem));
    pRunning->m_instance = pInstance;
    if (m_drops.Add(pRunning) < 0)
    {
        delete pRunning;
        pItem->RemoveInstance(pInstance);
    }
    // The count times the interval is the age at which the next drop is due. With 0.2 seconds the
    // first drop is due at age 0 and the second at 0.2. If a long update takes a bullet with one
    // drop to age 1.0, the count rises by one per update until the due age is ahead again. A drop
    // refused by the list is counted too and is not repeated.
    pContainer->CountDrop();
}

void K3DBulletSubCompositionController::OnUpdate(K3DBulletItemInterface *pInterface, float, Bullet *const *ppBullets,
                                                 uint32_t nCount)
{
    if (pInterface == nullptr)
        return;
    // Taken once for the whole run, so the drops added and the three lists pruned below change as
    // one step for GetRunningCount and GetRunningAt.
    NSLScopedLock<KSystem::KCriticalSection> lock(m_lock);
    K3DSubCompositionSerializer *pDropItem = GetRoleItem(roleDrop);
    for (uint32_t b = 0; b < nCount; ++b)
    {
        Bullet *pBullet = ppBullets[b];
        if (pBullet == nullptr)
            continue;
        Container *pContainer =
            static_cast<Container *>(pInterface->FindAttachment(pBullet, &Container::m_RuntimeClass));
        if (pContainer == nullptr)
            continue;
        // At most one drop per update, whatever the time that passed.
        if (pDropItem != nullptr && pBullet->m_age >= (double)pContainer->GetDropCount() * m_dropInterval)
            MakeDrop(pDropItem, pContainer, pBullet);
        // The head is placed anew at each update, so it also follows changes of velocity and size.
        // The item is asked first whether it still holds the instance, because the container's
        // plain pointer does not show that it was let go.
        K3DSubCompositionSerializer *pHeadItem = pContainer->GetItem();
        if (pHeadItem != nullptr && pHeadItem->HasInstance(pContainer->GetInstance()))
        {
            K3DMatrix L;
            K3DVector P;
            PlaceInstance(pContainer->GetInstance(), pHeadItem, pBullet, m_roles[roleBullet].m_matrix,
                          m_roles[roleBullet].m_size, L, P);
        }
    }
    // Pruning comes last, after the new drops are in their list. The role's current item only
    // decides whether playing instances may stay; a role whose item was cleared loses all its
    // effects here.
    PruneFinished(GetRoleItem(roleFireEffect), m_fireEffects);
    PruneFinished(GetRoleItem(roleHitEffect), m_hitEffects);
    PruneFinished(pDropItem, m_drops);
}

void K3DBulletSubCompositionController::PruneFinished(K3DSubCompositionSerializer *pRoleItem, RunningList &list)
{
    // Compacts the list in place and keeps its order. The write position never passes the read
    // position, so no unread entry is overwritten: with the middle one of three finished, the
    // third moves to slot 1 and nKept ends at 2.
    uint32_t nKept = 0;
    for (uint32_t i = 0; i < list.GetLength(); ++i)
    {
        RunningInstance *pRunning = list.GetAt(i);
        K3DSubCompositionSerializer *pOwn =
            KSystem::TypedCast<K3DSubCompositionSerializer>(pRunning->m_item.GetReference());
        // An instance its item no longer holds (the item gone, or it let
        // the instance go itself) is only forgotten; it is not touched.
        bool bDrop = pOwn == nullptr || !pOwn->HasInstance(pRunning->m_instance);
        if (!bDrop && (pRoleItem == nullptr || !pRunning->m_instance->IsPlaying()))
        {
            pOwn->RemoveInstance(pRunning->m_instance);
            bDrop = true;
        }
        if (bDrop)
            delete pRunning;
        else
            list.GetBuffer()[nKept++] = pRunning;
    }
    // The entries from nKept on were deleted or moved down.
    for (uint32_t i = nKept; i < list.GetLength(); ++i)
        list.GetBuffer()[i] = nullptr;
    // The tail was cleared first, so shrinking cannot reach an object that is deleted or now
    // stands lower in the list.
    list.SetSize(nKept);
}

} // namespace KovaraGL
