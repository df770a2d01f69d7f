// KovaraGL::K3DBatteryItemSerializer, the "battery" item: a gun emplacement
// that names a bullet item and, every "interval" frames, fires a volley
// into its bullet store from its own world place and direction, spread by
// one of seven scatter patterns.  Beams fired in the "1way_beam" pattern
// stay aimed along the battery as it moves and turns.
//
// Random draws come from the composition manager's generator; every
// volley's draws are made under one lock that all batteries share, so
// batteries updated on parallel scene workers never step it at once.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/procedural/k3d_bullet_item_interface.h"

#include <cstdint>

namespace KovaraCL {
class KCLRandomizer;
} // namespace KovaraCL

namespace KovaraGL {

class K3DBulletItemSerializer;

class NSL_EXPORT K3DBatteryItemSerializer : public K3DSceneComposer::ItemBasicSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DBatteryItemSerializer)

public:
    enum : int
    {
        paramBulletItem = 19,
        paramInterval = 20,
        paramFireCount = 21,
        paramScatterType = 22,
        paramDirection = 23,
        paramSubDirection = 24,
        paramSpeed = 25,
        paramThickness = 26,
        paramScatterAngle = 27,
        paramConeAngle = 28,
        paramCount = 29,
    };
    enum : int32_t
    {
        scatter1Way = 0,
        scatter1WayBeam = 1,
        scatterOddXWay = 2,
        scatterEvenXWay = 3,
        scatter2DRandom = 4,
        scatter3DRandom = 5,
        scatterCone3DRandom = 6,
        scatterCount = 7,
    };
    enum : uint32_t
    {
        // Larger volley sizes are stored as this.
        maxFireCount = 4096,
    };
    // A tracked beam: the block and the id it had when fired, so that a
    // block reused by a later bullet is not taken for the beam.
    struct BeamEntry
    {
        K3DBulletItemInterface::Bullet *m_pBullet;
        uint32_t m_nId;
    };

    static const wchar_t *const s_scatterNames[scatterCount];
    static const DescriptorTable s_batteryTable;

    K3DBatteryItemSerializer();
    ~K3DBatteryItemSerializer() override;
    static NSLObject *CreateObject();

    void Update(K3DScene *pScene, uint32_t msElapsed) override;

    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    // Bit 0x2 of the mask resolves the bullet item; 0x2 in the result when
    // that fails.
    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;

    // An empty name clears the target (true); without a composition
    // nothing changes (false); else the item found by the name, true when
    // found.
    bool ResolveBulletItem();
    void SetBulletItem(K3DSceneComposer::ItemSerializer *pItem, const wchar_t *pwszName);
    K3DBulletItemSerializer *GetBulletItem() const;
    // One volley of n into the target.
    void Fire(uint32_t nCount);
    // The frames an update of ms milliseconds counts.
    double FramesOfStep(uint32_t msElapsed);

    const KSystem::KString &GetBulletItemName() const { return m_bulletItemName; }
    uint32_t GetInterval() const { return m_interval; }
    void SetInterval(uint32_t n) { m_interval = n; }
    double GetFireTimer() const { return m_fireTimer; }
    void SetFireTimer(double r) { m_fireTimer = r; }
    uint32_t GetFireCount() const { return m_fireCount; }
    // Below 0 stored as 0, above maxFireCount as maxFireCount.
    void SetFireCount(int32_t n);
    int32_t GetScatterType() const { return m_scatterType; }
    void SetScatterType(int32_t n) { m_scatterType = n; }
    const K3DVector &GetDirection() const { return m_direction; }
    void SetDirection(const K3DVector &v) { m_direction = v; }
    const K3DVector &GetSubDirection() const { return m_subDirection; }
    void SetSubDirection(const K3DVector &v) { m_subDirection = v; }
    double GetSpeed() const { return m_speed; }
    void SetSpeed(double r) { m_speed = r; }
    double GetThickness() const { return m_thickness; }
    void SetThickness(double r) { m_thickness = r; }
    double GetScatterAngle() const { return m_scatterAngle; }
    void SetScatterAngle(double r) { m_scatterAngle = r; }
    double GetConeAngle() const { return m_coneAngle; }
    void SetConeAngle(double r) { m_coneAngle = r; }
    uint32_t GetBeamBulletCount() const { return m_beamBullets.GetLength(); }
    const BeamEntry *GetBeamBullets() const { return m_beamBullets.GetBuffer(); }

    // The lock every battery's volley draws are made under.
    static KSystem::KCriticalSection &GetRandomLock();
    // The velocities of one volley of pattern t (n bullets asked) for the
    // world transform M of the battery, appended to the list.  The random
    // pattern draw from the generator (nothing without one).
    void ComputeVolley(KSystem::KArray<K3DVector> &list, const K3DMatrix &M, uint32_t nCount,
                       KovaraCL::KCLRandomizer *pRandom) const;

private:
    KovaraCL::KCLRandomizer *FindRandomGenerator();
    void TrackBeams();

    KSystem::KString m_bulletItemName;
    KSystem::KSyncReference m_bulletItem;
    KSystem::KArray<BeamEntry> m_beamBullets;
    uint32_t m_interval;
    double m_fireTimer;
    uint32_t m_fireCount;
    int32_t m_scatterType;
    K3DVector m_direction;
    K3DVector m_subDirection;
    double m_speed;
    double m_thickness;
    double m_scatterAngle;
    double m_coneAngle;
};

} // namespace KovaraGL
