// K3DScene::SoundItem: an audio player heard as a positional sound.  Every
// update, while its player plays, it turns its place relative to the
// listening camera into a left and a right volume: distance attenuation, a
// directional cone, the camera's ears and an optional fade-out.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovaragl/media/kgl_audio_player_interface.h"
#include "threed/scene/k3d_scene_item.h"

#include <cstdint>

namespace KovaraGL {

class K3DSceneCamera;

class NSL_EXPORT K3DSceneSoundItem : public K3DSceneItem
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSceneSoundItem)

public:
    enum : uint32_t
    {
        soundDirectional = 0x1,
        soundNoSpatialisation = 0x2,
        soundDistanceFade = 0x4,
    };

    K3DSceneSoundItem();
    ~K3DSceneSoundItem() override;
    K3DSceneSoundItem(const K3DSceneSoundItem &) = delete;
    K3DSceneSoundItem &operator=(const K3DSceneSoundItem &) = delete;
    static NSLObject *CreateObject();

    // Item header, then (with the thread's saving mapper, 1 without it)
    // player name, volume, attenuation exponent, direction, cone threshold,
    // cone fade and outside volume.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;
    void Update(K3DScene *pScene, uint32_t msElapsed) override;

    // The player is held through a new holder that deletes it with the last
    // reference; both changes run under the engine-wide lock.
    void SetPlayer(KGLAudioPlayerInterface *pPlayer);
    void ReleasePlayer();
    KGLAudioPlayerInterface *GetPlayer() const;

    uint32_t GetSoundFlags() const { return m_nSoundFlags; }
    void SetSoundFlags(uint32_t n) { m_nSoundFlags = n; }
    double GetVolume() const { return m_volume; }
    void SetVolume(double v) { m_volume = v; }
    void SetFadeRange(double start, double length)
    {
        m_fadeStart = start;
        m_fadeLength = length;
    }
    double GetFadeStart() const { return m_fadeStart; }
    double GetFadeLength() const { return m_fadeLength; }
    void SetAttenuation(double exponent, double referenceDistance)
    {
        m_exponent = exponent;
        m_referenceDistance = referenceDistance;
    }
    double GetAttenuationExponent() const { return m_exponent; }
    double GetReferenceDistance() const { return m_referenceDistance; }
    // Angle and gradation in degrees.
    void SetDirectivity(const K3DVector &vDirection, double outsideVolume, double angle, double gradation);
    const K3DVector &GetDirection() const { return m_vDirection; }
    double GetConeAngle() const;
    double GetConeGradation() const;
    double GetOutsideVolume() const { return m_outsideVolume; }
    double GetConeThreshold() const { return m_coneThreshold; }
    double GetConeFade() const { return m_coneFade; }

    // The volumes of the item heard by the camera.
    void UpdateSound(K3DSceneCamera *pCamera);
    // The volumes of a source at p (rotation Ri) seen through the camera's
    // look-at (R, e), scaled by base, handed to the player as two levels.
    // An ear threshold of 1 or more leaves nothing to hear (both 0).
    void Spatialise(const K3DMatrix &R, const K3DVector &e, const K3DMatrix &Ri, const K3DVector &p,
                    K3DSceneCamera *pCamera, KGLAudioPlayerInterface *pPlayer, double base);

protected:
    KSystem::KSyncReference m_refPlayer;
    uint32_t m_nSoundFlags = 0;
    double m_volume = 1.0;
    double m_fadeStart = 30.0;
    double m_fadeLength = 10.0;
    double m_exponent = 1.0;
    double m_referenceDistance = 1.0;
    K3DVector m_vDirection{0, 0, 1};
    double m_coneThreshold = 0.0;
    double m_coneFade = -1.0;
    double m_outsideVolume = 0.1;
};

} // namespace KovaraGL
