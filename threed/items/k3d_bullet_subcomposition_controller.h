// KovaraGL::K3DBulletSubCompositionController, the "bullet_subcomp"
// controller: hangs instances of sub-compositions on the bullets of its
// bullet item.  Four roles, each served by its own sub-composition item: a
// head that follows every bullet for its life, a fire effect where a bullet
// is fired, a hit effect where one hits, and a drop trail that leaves an
// instance behind a bullet at a fixed interval of its age, with random
// offset, rotation and zoom.  Every instance is placed in its item's space
// from the bullet's position, an orientation option and a size scaled by
// the bullet's size; finished effects go back to the items that made them.
//
// Locks: the listener calls run under the bullet store's lock; the effect
// lists change only under m_lock, which the update holds for its whole run;
// the sub-composition items take their own locks inside their operations.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composition.h"
#include "threed/procedural/k3d_bullet_item_interface.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class K3DSubCompositionSerializer;

class NSL_EXPORT K3DBulletSubCompositionController : public K3DBulletItemInterface::BulletController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DBulletSubCompositionController)

public:
    typedef K3DSceneComposer::Composition Composition;

    enum : int
    {
        paramBulletSubcomp = 0,
        paramBulletMatrix,
        paramBulletSize,
        paramFireEffectSubcomp,
        paramFireEffectMatrix,
        paramFireEffectSize,
        paramHitEffectSubcomp,
        paramHitEffectMatrix,
        paramHitEffectSize,
        paramDropSubcomp,
        paramDropMatrix,
        paramDropSize,
        paramDropInterval,
        paramDropRndPos,
        paramDropRndZoom,
        paramDropRndAngle1,
        paramDropRndAngle2,
        paramCount,
    };
    enum : int32_t
    {
        matrixIdentity = 0,
        matrixDirection = 1,
        matrixCount = 2,
    };
    enum : int
    {
        roleBullet = 0,
        roleFireEffect,
        roleHitEffect,
        roleDrop,
        roleCount,
    };
    static const wchar_t *const s_matrixNames[matrixCount];

    // The per-bullet object: the head instance with the item that made it,
    // and the count of drops made for the bullet.  Its destructor gives the
    // head back to its item (when the item still lives).
    class NSL_EXPORT Container : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(Container)

    public:
        Container(KSystem::KObject *pItem, Composition *pInstance);
        ~Container() override;
        K3DSubCompositionSerializer *GetItem() const;
        Composition *GetInstance() const { return m_instance; }
        uint32_t GetDropCount() const { return m_dropCount; }
        void CountDrop() { ++m_dropCount; }

    private:
        KSystem::KSyncReference m_item;
        Composition *m_instance;
        uint32_t m_dropCount;
    };

    // A running effect instance and the item that made it, which is the
    // one it goes back to.
    struct RunningInstance
    {
        KSystem::KSyncReference m_item;
        Composition *m_instance = nullptr;
    };

    K3DBulletSubCompositionController();
    ~K3DBulletSubCompositionController() override;
    static NSLObject *CreateObject();

    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    // Bit 0x2 of the mask resolves the four items; the result is the base's.
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;

    void OnFire(K3DBulletItemInterface *pInterface, K3DBulletItemInterface::Bullet *pBullet) override;
    void OnHit(K3DBulletItemInterface *pInterface, K3DSceneComposer::ItemSerializer *pHitItem,
               K3DCollision::MeshCollision *pHitObject, const float *pLocalPoint, const float *pLocalNormal,
               K3DBulletItemInterface::Bullet *pBullet, uint32_t nSegment) override;
    void OnBeginUpdate(K3DBulletItemInterface *, float, K3DBulletItemInterface::Bullet *const *, uint32_t) override {}
    void OnUpdate(K3DBulletItemInterface *pInterface, float dt, K3DBulletItemInterface::Bullet *const *ppBullets,
                  uint32_t nCount) override;
    void OnRegisterCollision(K3DScene *, K3DCollision *, K3DBulletItemInterface *,
                             K3DBulletItemInterface::Bullet *const *, uint32_t) override
    {}
    void OnRenderScene(K3DScene *, K3DBulletItemInterface *, K3DBulletItemInterface::Bullet *const *, uint32_t) override
    {}

    // Places the instance for the bullet in the item's space; its local
    // matrix and position in L and P.
    void PlaceInstance(Composition *pInstance, K3DSubCompositionSerializer *pItem,
                       const K3DBulletItemInterface::Bullet *pBullet, int32_t nOption, const K3DVector &vSize,
                       K3DMatrix &L, K3DVector &P);
    // The role's sub-composition item, or null.
    K3DSubCompositionSerializer *GetRoleItem(int nRole) const;
    void SetRoleItem(int nRole, KSystem::KObject *pItem);
    // The running effects of a role (fire, hit or drop).
    uint32_t GetRunningCount(int nRole);
    Composition *GetRunningAt(int nRole, uint32_t i);

    uint32_t GetRandomState() const { return m_random; }
    void SetRandomState(uint32_t n) { m_random = n; }

private:
    struct Role
    {
        KSystem::KSyncReference m_item;
        KSystem::KString m_path;
        int32_t m_matrix;
        K3DVector m_size;
    };
    typedef KSystem::KObjectArray<RunningInstance> RunningList;

    // A new instance of the role's item placed for the bullet, appended to
    // the list under m_lock; nothing without an item or an instance.
    void StartEffect(int nRole, RunningList &list, const K3DBulletItemInterface::Bullet *pBullet);
    void MakeDrop(K3DSubCompositionSerializer *pItem, Container *pContainer,
                  const K3DBulletItemInterface::Bullet *pBullet);
    // Gives every finished instance back to its own item; without a role
    // item every instance goes back and the list empties.
    static void PruneFinished(K3DSubCompositionSerializer *pRoleItem, RunningList &list);
    RunningList *ListOf(int nRole);

    Role m_roles[roleCount];
    double m_dropInterval;
    K3DVector m_dropRndPos;
    double m_dropRndZoom;
    K3DVector m_dropRndAngle1, m_dropRndAngle2;
    KSystem::KCriticalSection m_lock;
    RunningList m_fireEffects;
    RunningList m_hitEffects;
    RunningList m_drops;
    uint32_t m_random;
    uint32_t m_reserved;
};

} // namespace KovaraGL
