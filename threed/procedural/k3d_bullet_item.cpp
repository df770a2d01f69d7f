// The bullet item: its parameter table and the scene events it hands to its
// bullet store.
#include "threed/procedural/k3d_bullet_item.h"

#include "threed/procedural/k3d_mesh_buffer_item.h"
#include "threed/scene/k3d_scene.h"

// Makes a bullet store usable as a scene item. Parameter calls arrive by table index and become
// fields or flag bits of the inherited K3DBulletItemInterface, while some inherited parameters go
// on to ItemBasicSerializer. The scene's frame update, collision event and post-update event are
// each translated into one call on the store, followed by the base item's own handling.
// Controllers that are also bullet listeners are entered in the store's listener list when
// attached and taken out when detached, so the store can call them without knowing the item.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DBulletItemSerializer, KovaraGL::K3DSceneComposer::ItemBasicSerializer,
                              KovaraGL::K3DBulletItemInterface)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

const wchar_t kClassesDescription[] =
    L"当たり判定の対象を判別するためのビット集合を指定する。\n"
    L"システム既定値として 0x01 が形状、0x02 が移動障壁として定義済み。\n"
    L"0x04 は当たり判定（敵）、0x08 は（敵）攻撃当たり判定、0x10 はイベント発生判定として推奨。\n"
    L"0x10～0x80 は未定義の予約領域で、0x0100 以上がユーザー領域である。";

// Row order is tied to the param enum in the header: the first row answers to index 19 and the
// fifteenth to 33, which gives paramCount 34. A row inserted or moved here needs the same change
// in the enum, or the getters and setters reach the wrong field.
const Desc kBulletParameters[] = {
    {L"enable_collider", K3DSceneComposer::typeBool, 0x1001, L"当たり判定", L"当たり判定を行います。", 0, 0, 0},
    {L"collider_classes", K3DSceneComposer::typeInteger, 0x1021, L"衝突フラグ", kClassesDescription, 0, 0, 0},
    {L"enable_collision", K3DSceneComposer::typeBool, 0x1001, L"被当たり判定", L"被当たり判定を設定します", 0, 0, 0},
    {L"collision_classes", K3DSceneComposer::typeInteger, 0x1021, L"被衝突フラグ", kClassesDescription, 0, 0, 0},
    {L"collider_track_count", K3DSceneComposer::typeInteger, 0x1001, L"当たり判定軌跡長",
     L"当たり判定に使用する軌跡頂点数", 0, 0, 0},
    {L"collider_radius", K3DSceneComposer::typeReal, 0x1001, L"当たり判定半径", L"当たり判定の半径を指定します", 0, 0,
     0},
    {L"enable_pierce", K3DSceneComposer::typeBool, 0x1001, L"貫通弾", L"貫通弾として処理します", 0, 0, 0},
    {L"enable_direction", K3DSceneComposer::typeBool, 0x1001, L"指向ビーム",
     L"発射後も発射元の方向が変化する指向ビームとして処理します", 0, 0, 0},
    {L"enable_laser", K3DSceneComposer::typeBool, 0x1001, L"レーザー", L"無限速度の指向ビームとして処理します", 0, 0,
     0},
    {L"enable_multi_hit", K3DSceneComposer::typeBool, 0x1001, L"同時多数当たり判定",
     L"同時に多数のアイテムに当たり判定できます", 0, 0, 0},
    {L"max_track_count", K3DSceneComposer::typeInteger, 0x1001, L"軌跡最大数", L"軌跡描画のための記録する頂点数", 0, 0,
     0},
    {L"bullet_life", K3DSceneComposer::typeReal, 0x1001, L"寿命", L"最大継続時間 [秒]", 0, 0, 0},
    {L"beam_max_length", K3DSceneComposer::typeReal, 0x1001, L"レーザー最大長", L"レーザーの最大到達距離", 0, 0, 0},
    {L"bullet_fadeout", K3DSceneComposer::typeReal, 0x1001, L"フェードアウト時間", L"フェードアウト時間 [秒]", 0, 0, 0},
    {L"hit_interval", K3DSceneComposer::typeReal, 0x1001, L"衝突インターバル", L"貫通弾の当たり判定インターバル [秒]",
     0, 0, 0},
};

const wchar_t *const kGroupNames[] = {L"基本設定", L"弾設定"};

} // namespace

// The row count follows the array by itself; the parent table supplies the inherited parameters
// that come before these rows.
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DBulletItemSerializer::s_bulletTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kBulletParameters) / sizeof(kBulletParameters[0])),
    kBulletParameters};

K3DBulletItemSerializer::K3DBulletItemSerializer() : ItemBasicSerializer(L"bullet", &s_bulletTable)
{
    // The first argument holds the bits to set and the second the bits to clear, as
    // SetParameterBool uses them below.
    ModifyFlags(flagUpdated, 0);
    // Class 2, the prerender pass, hands the bullets to the drawers.
    SetExtraClasses(GetExtraClasses() | 0x4);
    SetRenderClass(renderClassDynamicItem1);
}

K3DBulletItemSerializer::~K3DBulletItemSerializer()
{
    // The bullets and the listener list go before the controllers that
    // listen, so no call reaches a controller being destroyed.
    {
        // ClearBullets takes no lock of its own, so it is held here. Once the list is empty, a
        // RemoveListener call made while the controllers go away finds nothing and does nothing.
        KSystem::KCriticalSectionLock lock(&GetInterfaceLock());
        m_listeners.Resize(0);
        ClearBullets();
    }
    m_controllers.RemoveAll();
}

NSLObject *K3DBulletItemSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DBulletItemSerializer);
}

void K3DBulletItemSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    // The identity matrix and zero offset mean that bullet positions are world positions. The
    // store counts in seconds, so 16 ms becomes 0.016; the bound item's update still gets
    // milliseconds and sees bullets that have already moved.
    K3DBulletItemInterface::Update(pScene, K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), (float)msElapsed / 1000.0f);
    UpdateBoundItem(pScene, (int32_t)msElapsed);
}

void K3DBulletItemSerializer::StoreTransparency(K3DSceneComposer::CommonSerializer &item, double r)
{
    // Without a record the value is dropped silently.
    if (K3DSceneSpaceInfo *pRecord = item.GetItemRecordForUpdate())
    {
        pRecord->m_nTransparency = K3DMeshBufferItemSerializer::TransparencyToRecord(r);
        pRecord->m_nSetMarks |= changeTransparency;
    }
}

uint32_t K3DBulletItemSerializer::FlagOfParameter(int nIndex)
{
    // Zero doubles as the answer "not one of the store's switches"; GetParameterBool and
    // SetParameterBool rely on it to pass the index on to the base class.
    switch (nIndex)
    {
    case paramEnableCollider:
        return flagCollider;
    case paramEnableCollision:
        return flagCollision;
    case paramEnablePierce:
        return flagPierce;
    case paramEnableDirection:
        return flagDirection;
    case paramEnableLaser:
        return flagLaser;
    case paramEnableMultiHit:
        return flagMultiHit;
    default:
        return 0;
    }
}

double K3DBulletItemSerializer::GetParameterReal(int nIndex)
{
    // Of the inherited real parameters just transparency is passed to the base; other indexes
    // outside this list read as 0.0, and setting them has no effect.
    switch (nIndex)
    {
    case paramTransparency:
        return ItemBasicSerializer::GetParameterReal(nIndex);
    case paramColliderRadius:
        return m_colliderRadius;
    case paramBulletLife:
        return m_bulletLife;
    case paramBeamMaxLength:
        return m_beamMaxLength;
    case paramBulletFadeout:
        return m_bulletFadeout;
    case paramHitInterval:
        return m_hitInterval;
    default:
        return 0.0;
    }
}

void K3DBulletItemSerializer::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramTransparency:
        K3DBulletItemSerializer::StoreTransparency(*this, r);
        break;
    case paramColliderRadius:
        // Kept as a float, so a radius set to 0.1 reads back as about 0.1000000015.
        m_colliderRadius = (float)r;
        break;
    case paramBulletLife:
        // SpawnBullet copies the life into each bullet, so a change reaches bullets fired
        // afterwards. The fade-out time and hit interval below are read from the store at every
        // step and so affect bullets already in flight.
        m_bulletLife = r;
        break;
    case paramBeamMaxLength:
        m_beamMaxLength = r;
        break;
    case paramBulletFadeout:
        m_bulletFadeout = r;
        break;
    case paramHitInterval:
        m_hitInterval = r;
        break;
    default:
        break;
    }
}

int32_t K3DBulletItemSerializer::GetParameterInteger(int nIndex)
{
    switch (nIndex)
    {
    case paramRenderPriority:
        return GetRenderPriority();
    case paramColliderClasses:
        return (int32_t)m_colliderClasses;
    case paramCollisionClasses:
        return (int32_t)m_collisionClasses;
    case paramColliderTrackCount:
        return (int32_t)m_colliderTrackCount;
    case paramMaxTrackCount:
        return (int32_t)m_maxTrackCount;
    default:
        return 0;
    }
}

void K3DBulletItemSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    switch (nIndex)
    {
    case paramRenderPriority:
        SetRenderPriority(n);
        break;
    case paramColliderClasses:
        m_colliderClasses = (uint32_t)n;
        break;
    case paramCollisionClasses:
        m_collisionClasses = (uint32_t)n;
        break;
    case paramColliderTrackCount:
        // The store takes the smaller of this value and the bullet's own track count, so a large
        // value means the whole track. Zero turns off collision registration and the sphere tests,
        // leaving the swept test of the newest segment.
        m_colliderTrackCount = (uint32_t)n;
        break;
    case paramMaxTrackCount:
        // A changed count discards all live bullets, because their blocks were sized for the old
        // one.
        SetMaxTrackCount(n);
        break;
    default:
        break;
    }
}

bool K3DBulletItemSerializer::GetParameterBool(int nIndex)
{
    if (const uint32_t nFlag = FlagOfParameter(nIndex))
        return (m_flags & nFlag) != 0;
    return ItemBasicSerializer::GetParameterBool(nIndex);
}

void K3DBulletItemSerializer::SetParameterBool(int nIndex, bool f)
{
    const uint32_t nFlag = FlagOfParameter(nIndex);
    if (nFlag == 0)
    {
        ItemBasicSerializer::SetParameterBool(nIndex, f);
        return;
    }
    // Exactly one of the two arguments is nonzero: the flag is either set or cleared, and the
    // other bits stay as they are.
    ModifyInterfaceFlags(f ? nFlag : 0, f ? 0 : nFlag);
    // This switch exists twice, as flagCollision in the store, which RegisterCollision tests, and
    // as flagCollides on the item. Both must change together.
    if (nIndex == paramEnableCollision)
        ModifyFlags(f ? (uint32_t)flagCollides : 0u, f ? 0u : (uint32_t)flagCollides);
}

bool K3DBulletItemSerializer::IsParameterEnabled(int nIndex)
{
    // These are indexes of inherited parameters, so the list depends on the order of the parent
    // table. The item's own parameters, 19 to 33, stay enabled.
    if ((nIndex >= 2 && nIndex <= 5) || (nIndex >= 7 && nIndex <= 11) || nIndex == 15 || nIndex == 16)
        return false;
    return true;
}

const wchar_t *K3DBulletItemSerializer::GetParameterGroupName(int nGroup)
{
    // The bound must match the number of entries in kGroupNames.
    return nGroup >= 0 && nGroup < 2 ? kGroupNames[nGroup] : nullptr;
}

void K3DBulletItemSerializer::OnControllerAttached(K3DSceneComposer::Controller *pController)
{
    // Controllers of other kinds fail the cast and stay out of the listener list, but the base
    // class is still told about them.
    if (pController != nullptr)
        if (auto *pListener = static_cast<BulletListener *>(pController->DynamicCast(&BulletListener::m_RuntimeClass)))
            AddListener(pListener);
    ItemBasicSerializer::OnControllerAttached(pController);
}

void K3DBulletItemSerializer::OnControllerDetached(K3DSceneComposer::Controller *pController)
{
    // Leaving the list comes before the base call. RemoveListener waits for the store's lock, so
    // an update running on another thread finishes its listener calls first.
    if (pController != nullptr)
        if (auto *pListener = static_cast<BulletListener *>(pController->DynamicCast(&BulletListener::m_RuntimeClass)))
            RemoveListener(pListener);
    ItemBasicSerializer::OnControllerDetached(pController);
}

void K3DBulletItemSerializer::OnPostUpdate(K3DScene *pScene, int32_t nRenderClass)
{
    // The class asked for in the constructor, 1 << 2 being the 0x4 set there. Without the test the
    // listeners would draw again for each further render class reported.
    if (nRenderClass == 2)
        NotifyRenderScene(pScene);
    ItemBasicSerializer::OnPostUpdate(pScene, nRenderClass);
}

void K3DBulletItemSerializer::OnItemCollision(K3DScene *pScene, K3DCollision *pCollision)
{
    K3DBulletItemInterface::RegisterCollision(pScene, pCollision);
    ItemBasicSerializer::OnItemCollision(pScene, pCollision);
}

} // namespace KovaraGL
