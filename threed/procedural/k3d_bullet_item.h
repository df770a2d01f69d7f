// KovaraGL::K3DBulletItemSerializer, the "bullet" item: a scene item with no
// geometry of its own that owns one bullet store (K3DBulletItemInterface)
// and offers its settings as item parameters.  It advances its bullets in
// the scene's per-frame update, registers them in the collision event and
// hands the prerender pass to its bullet controllers, which it keeps as the
// store's listeners.
#pragma once

#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/procedural/k3d_bullet_item_interface.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DBulletItemSerializer : public K3DSceneComposer::ItemBasicSerializer, public K3DBulletItemInterface
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DBulletItemSerializer)

public:
    using ItemBasicSerializer::operator new;
    using ItemBasicSerializer::operator delete;

    enum : int
    {
        paramEnableCollider = 19,
        paramColliderClasses = 20,
        paramEnableCollision = 21,
        paramCollisionClasses = 22,
        paramColliderTrackCount = 23,
        paramColliderRadius = 24,
        paramEnablePierce = 25,
        paramEnableDirection = 26,
        paramEnableLaser = 27,
        paramEnableMultiHit = 28,
        paramMaxTrackCount = 29,
        paramBulletLife = 30,
        paramBeamMaxLength = 31,
        paramBulletFadeout = 32,
        paramHitInterval = 33,
        paramCount = 34,
    };
    static const DescriptorTable s_bulletTable;

    K3DBulletItemSerializer();
    ~K3DBulletItemSerializer() override;
    static NSLObject *CreateObject();

    // The store's update with the scene as collider in world space, then
    // the controllers.
    void Update(K3DScene *pScene, uint32_t msElapsed) override;

    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterBool(int nIndex, bool f) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // Bullet controllers join and leave the store's listeners.
    void OnControllerAttached(K3DSceneComposer::Controller *pController) override;
    void OnControllerDetached(K3DSceneComposer::Controller *pController) override;

    void OnPostUpdate(K3DScene *pScene, int32_t nRenderClass) override;
    void OnItemCollision(K3DScene *pScene, K3DCollision *pCollision) override;

    // "transparency" into the item record: the value × 256 rounded and
    // clamped to 0..256 (NaN gives 0), marked as given.  The battery
    // stores it so too.
    static void StoreTransparency(K3DSceneComposer::CommonSerializer &item, double r);
    // The interface flag of a boolean parameter, 0 for other indexes.
    static uint32_t FlagOfParameter(int nIndex);
};

} // namespace KovaraGL
