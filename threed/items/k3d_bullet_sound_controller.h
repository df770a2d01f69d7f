// KovaraGL::K3DBulletSoundController, the "bullet_sound" controller: plays
// one more instance of a sound item's sound when a bullet of its bullet
// item is fired and another when one hits, at the bullet's position in the
// sound item's own space and at the configured volume.
//
// Locks: the listener calls run under the bullet store's lock; starting an
// instance takes the sound item's lock.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/procedural/k3d_bullet_item_interface.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DBulletSoundController : public K3DBulletItemInterface::BulletController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DBulletSoundController)

public:
    enum : int
    {
        paramFireSound = 0,
        paramFireVolume,
        paramHitSound,
        paramHitVolume,
        paramCount,
    };

    K3DBulletSoundController();
    ~K3DBulletSoundController() override;
    static NSLObject *CreateObject();

    double GetParameterReal(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    // Bit 0x2 of the mask resolves both sounds; the result is the base's.
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;

    void OnFire(K3DBulletItemInterface *pInterface, K3DBulletItemInterface::Bullet *pBullet) override;
    void OnHit(K3DBulletItemInterface *pInterface, K3DSceneComposer::ItemSerializer *pHitItem,
               K3DCollision::MeshCollision *pHitObject, const float *pLocalPoint, const float *pLocalNormal,
               K3DBulletItemInterface::Bullet *pBullet, uint32_t nSegment) override;
    void OnBeginUpdate(K3DBulletItemInterface *, float, K3DBulletItemInterface::Bullet *const *, uint32_t) override {}
    void OnUpdate(K3DBulletItemInterface *, float, K3DBulletItemInterface::Bullet *const *, uint32_t) override {}
    void OnRegisterCollision(K3DScene *, K3DCollision *, K3DBulletItemInterface *,
                             K3DBulletItemInterface::Bullet *const *, uint32_t) override
    {}
    void OnRenderScene(K3DScene *, K3DBulletItemInterface *, K3DBulletItemInterface::Bullet *const *, uint32_t) override
    {}

    KSystem::KObject *GetFireSound() const { return m_fireSound.GetReference(); }
    KSystem::KObject *GetHitSound() const { return m_hitSound.GetReference(); }

private:
    // One instance of the sound item's sound at the bullet's position.
    static void PlayFor(KSystem::KObject *pItem, double rVolume, const K3DBulletItemInterface::Bullet *pBullet);

    KSystem::KSyncReference m_fireSound;
    KSystem::KSyncReference m_hitSound;
    KSystem::KString m_fireSoundName;
    KSystem::KString m_hitSoundName;
    double m_fireVolume;
    double m_hitVolume;
};

} // namespace KovaraGL
