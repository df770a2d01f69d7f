// The bullet sound controller: its parameters, the sound lookup and the
// one-shot instances it starts at fire and hit.
#include "threed/items/k3d_bullet_sound_controller.h"

#include "threed/items/k3d_bullet_item_paths.h"
#include "threed/items/k3d_sound_item_serializer.h"

// Plays one sound when a bullet is fired and another when it hits, each with its own volume. Every
// sound is kept as a path and a reference: the path is what the parameters store, and the
// reference is resolved from it when the path changes or a composition is attached. OnFire and
// OnHit both pass their reference to PlayFor, which starts an instance at the bullet's position.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DBulletSoundController, KovaraGL::K3DBulletItemInterface::BulletController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// The array is sized by paramCount, so a row too many does not compile, but a missing one would
// leave a zeroed row that the constructor still registers.
const Desc kSoundParameters[K3DBulletSoundController::paramCount] = {
    {L"fire_sound", K3DSceneComposer::typeString, 0x5, L"発射サウンド", nullptr, 0, 0.0, 1.0},
    {L"fire_volume", K3DSceneComposer::typeReal, 0x41, L"発射音量", nullptr, 0, 0.0, 1.0},
    {L"hit_sound", K3DSceneComposer::typeString, 0x5, L"着弾サウンド", nullptr, 0, 0.0, 1.0},
    {L"hit_volume", K3DSceneComposer::typeReal, 0x41, L"着弾音量", nullptr, 0, 0.0, 1.0},
};

} // namespace

K3DBulletSoundController::K3DBulletSoundController()
    : BulletController(L"bullet_sound"), m_fireVolume(1.0), m_hitVolume(1.0)
{
    for (const Desc &desc : kSoundParameters)
        AddParameter(desc);
}

K3DBulletSoundController::~K3DBulletSoundController() = default;

NSLObject *K3DBulletSoundController::CreateObject()
{
    return static_cast<K3DSceneComposer::Controller *>(new K3DBulletSoundController);
}

double K3DBulletSoundController::GetParameterReal(int nIndex)
{
    if (nIndex == paramFireVolume)
        return m_fireVolume;
    if (nIndex == paramHitVolume)
        return m_hitVolume;
    return 0.0;
}

// Values are stored without a range check; PlayFor later treats anything not above 0 as silence.
void K3DBulletSoundController::SetParameterReal(int nIndex, double r)
{
    if (nIndex == paramFireVolume)
        m_fireVolume = r;
    else if (nIndex == paramHitVolume)
        m_hitVolume = r;
}

const wchar_t *K3DBulletSoundController::GetParameterString(int nIndex)
{
    if (nIndex == paramFireSound)
        return k3dBulletPathText(m_fireSoundName);
    if (nIndex == paramHitSound)
        return k3dBulletPathText(m_hitSoundName);
    // Null marks an index that is not a text parameter, whereas an unset path reads as empty text.
    return nullptr;
}

void K3DBulletSoundController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    // k3dBulletChangePath stores the new path as part of the test, so the lookup runs only for a
    // path that really changed. If the controller has no owner yet, the reference is left empty
    // and AttachComposition resolves the stored path later.
    if (nIndex == paramFireSound && k3dBulletChangePath(m_fireSoundName, pwszText))
        k3dBulletResolvePath(m_fireSound, m_fireSoundName, k3dBulletOwnerComposition(*this));
    else if (nIndex == paramHitSound && k3dBulletChangePath(m_hitSoundName, pwszText))
        k3dBulletResolvePath(m_hitSound, m_hitSoundName, k3dBulletOwnerComposition(*this));
}

bool K3DBulletSoundController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramFireSound && nIndex != paramHitSound)
        return false;
    if (K3DSceneComposer::Composition *pComposition = k3dBulletOwnerComposition(*this))
        pComposition->EnumerateItemNames(options, &K3DSoundItemSerializer::m_RuntimeClass, nullptr);
    // True also when no composition is at hand: the parameter takes a list, which is then empty.
    return true;
}

uint32_t K3DBulletSoundController::AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer,
                                                     uint32_t nMask)
{
    const uint32_t nResult = BulletController::AttachComposition(pComposition, pSerializer, nMask);
    // Both paths are looked up again even if their text is unchanged, because the same path may
    // lead to another item in the composition now attached. A sound that is not found does not
    // show in the result, which is the base class's alone.
    if ((nMask & 0x2) != 0)
    {
        K3DSceneComposer::Composition *pOwn = KSystem::TypedCast<K3DSceneComposer::Composition>(pComposition);
        // Falls back to the owner's composition when the object passed in is not one.
        if (pOwn == nullptr)
            pOwn = k3dBulletOwnerComposition(*this);
        k3dBulletResolvePath(m_fireSound, m_fireSoundName, pOwn);
        k3dBulletResolvePath(m_hitSound, m_hitSoundName, pOwn);
    }
    return nResult;
}

void K3DBulletSoundController::PlayFor(KSystem::KObject *pItem, double rVolume,
                                       const K3DBulletItemInterface::Bullet *pBullet)
{
    K3DSoundItemSerializer *pSound = KSystem::TypedCast<K3DSoundItemSerializer>(pItem);
    // Written as a negated comparison so that a volume that is not a number is turned away along
    // with zero and negative ones.
    if (pSound == nullptr || pBullet == nullptr || !(rVolume > 0))
        return;
    K3DMatrix R(1, 1, 1);
    K3DVector t;
    // The cast selects the item serializer's global transform, the sound item's placement in the
    // scene.
    static_cast<K3DSceneComposer::ItemSerializer *>(pSound)->GetGlobalTransform(R, t);
    K3DMatrix inverse;
    // The instance's position is given in the sound item's frame, so the offset from the item is
    // turned back by its inverse rotation. With an unturned item at (10, 0, 0), a bullet at (12,
    // 0, 3) sounds at (2, 0, 3).
    inverse.InverseOf(R);
    // Fire and hit alike sound at the bullet's own position.
    K3DVector local;
    inverse.TransformVector(
        local, K3DVector(pBullet->m_position.x - t.x, pBullet->m_position.y - t.y, pBullet->m_position.z - t.z));
    pSound->PlayInstance(&local, rVolume);
}

void K3DBulletSoundController::OnFire(K3DBulletItemInterface *, K3DBulletItemInterface::Bullet *pBullet)
{
    PlayFor(m_fireSound.GetReference(), m_fireVolume, pBullet);
}

// The item hit, the mesh and the contact data are ignored; the sound depends on the bullet alone.
void K3DBulletSoundController::OnHit(K3DBulletItemInterface *, K3DSceneComposer::ItemSerializer *,
                                     K3DCollision::MeshCollision *, const float *, const float *,
                                     K3DBulletItemInterface::Bullet *pBullet, uint32_t)
{
    PlayFor(m_hitSound.GetReference(), m_hitVolume, pBullet);
}

} // namespace KovaraGL
