// KovaraGL::K3DBulletParticleController, the "bullet_particle" controller:
// the bullets of its bullet item spawn particles in a particle-emitter item
// of the composition, once when fired, once when they hit, or per second
// while they fly.  It picks how many, where on the newest part of the
// track, and each particle's emission direction, added velocity, facing,
// colour, size and speed factor; the emitter simulates and draws them.
//
// Locks: every listener call runs under the bullet store's lock; an
// emission holds the emitter's lock for its whole run, so its draws from
// the emitter's generator and its additions are one step of the emitter.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/procedural/k3d_bullet_item_interface.h"

#include <cstdint>

namespace KovaraGL {

class K3DParticleSerializer;

class NSL_EXPORT K3DBulletParticleController : public K3DBulletItemInterface::BulletController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DBulletParticleController)

public:
    enum : int
    {
        paramParticleTarget = 0,
        paramGenCount,
        paramGenCountByThickness,
        paramTiming,
        paramFlightTracks,
        paramDirType,
        paramDirection,
        paramSpeedDirType,
        paramGenSpeed,
        paramGenSpeedScale,
        paramSpeedByThickness,
        paramZoomScale,
        paramZoomByThickness,
        paramFaceDirType,
        paramUseColor,
        paramColorMul,
        paramColorAdd,
        paramColorAlpha,
        paramCount,
    };
    enum : int32_t
    {
        timingFire = 0,
        timingHit,
        timingFlight,
        timingPreMove,
        timingCount,
    };
    enum : int32_t
    {
        dirDefault = 0,
        dirFront,
        dirBack,
        dirHitNormal,
        dirHitReflect,
        dirOption,
        dirCount,
    };
    enum : uint32_t
    {
        // Particles of one event of one bullet at most.
        maxParticlesPerEvent = 4096,
    };
    static const wchar_t *const s_timingNames[timingCount];
    static const wchar_t *const s_directionNames[dirCount];

    K3DBulletParticleController();
    ~K3DBulletParticleController() override;
    static NSLObject *CreateObject();

    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterBool(int nIndex, bool f) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    // Bit 0x2 of the mask resolves the emitter; 0x2 in the result when that
    // fails.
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

    // Up to c particles (scaled by the bullet's size) for one bullet; the
    // hit position and normal are in the bullet item's space, or null.
    void Emit(uint32_t c, float dt, K3DBulletItemInterface *pInterface, K3DBulletItemInterface::Bullet *pBullet,
              const float *pHitPosition, const float *pHitNormal);
    // The direction of a type: the emitter's own vector, the movement or
    // its reverse, the hit normal, the movement reflected at it, or the
    // controller's own direction.
    K3DFloatVector ChooseDirection(int32_t nType, const K3DFloatVector &own, const K3DFloatVector &movement,
                                   const float *pHitNormal) const;

    // An empty path clears the emitter and succeeds; else the item found
    // when there is a composition, true when one was found.
    bool ResolveParticleTarget(K3DSceneComposer::Composition *pComposition = nullptr);
    K3DParticleSerializer *GetParticleTarget() const;
    void SetParticleTarget(KSystem::KObject *pItem) { m_particleTarget.SetReference(pItem); }

private:
    K3DSceneComposer::Composition *GetOwnerComposition() const;

    KSystem::KSyncReference m_particleTarget;
    KSystem::KString m_particleTargetName;
    uint32_t m_genCount;
    uint32_t m_flightTracks;
    int32_t m_timing;
    int32_t m_dirType, m_speedDirType, m_faceDirType;
    K3DFloatVector m_direction;
    double m_genCountByThickness, m_zoomByThickness, m_speedByThickness, m_genSpeed, m_genSpeedScale, m_zoomScale;
    uint8_t m_useColor;
    uint32_t m_colorMul, m_colorAdd;
};

} // namespace KovaraGL
