// KovaraGL::K3DSoundItemSerializer, the "sound_item" item: a sound asset
// played at the item's place through the scene's positional sound item.  A
// main player follows the composition's start and stop (or starts and stops
// by the listening camera's distance), and other items start short one-shot
// instances, each with a player taken from a pool of idle ones; the newest
// `max_instance` instances are kept.
//
// Locks: m_lock guards the idle pool, the instance list and the asset
// change, since instances are started from other items' updates; the main
// player reference changes under the engine-wide lock of synchronised
// references.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/scene/k3d_scene_sound_item.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class KGLAudioPlayer;
class K3DSceneCamera;

class NSL_EXPORT K3DSoundItemSerializer : public K3DSceneSoundItem, public K3DSceneComposer::ItemCommonSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSoundItemSerializer)

public:
    using K3DSceneSoundItem::operator new;
    using K3DSceneSoundItem::operator delete;

    // One one-shot sound: its place relative to this item (or to the item
    // it follows), its volume and its player while it holds one.
    class NSL_EXPORT Instance : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(Instance)

    public:
        enum : uint32_t
        {
            // Removed once its player has stopped.
            flagRemoveWhenStopped = 0x1,
            // Placed by the referenced item; removed when that item goes.
            flagFollowItem = 0x2,
        };
        Instance();
        ~Instance() override;

        K3DMatrix m_matLocal;
        K3DVector m_vLocal;
        double m_rVolume;
        uint32_t m_nFlags;
        KGLAudioPlayerInterface *m_pPlayer;
        bool m_bHasPlayer;
        KSystem::KSmartReference<K3DSceneComposer::ItemSerializer> m_refItem;
    };

    enum : int
    {
        paramSound = 19,
        paramVolume,
        paramVolumeLine,
        paramLoop,
        paramPlay,
        paramSeek,
        paramMaxInstance,
        paramFadeVolume,
        paramAutoPlay,
        paramFadeReach,
        paramFadeLatitude,
        paramEnvVolume,
        paramAttenuationPower,
        paramAttenuationDistance,
        paramDirectional,
        paramDirection,
        paramConeAngle,
        paramAngleGradation,
        paramBaseVolume,
        paramCount,
    };

    static const DescriptorTable s_soundTable;

    K3DSoundItemSerializer();
    ~K3DSoundItemSerializer() override;
    static NSLObject *CreateObject();

    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    // Flag 1 looks the sound up again.
    int AttachControllers(KSystem::KObject *pComposition, uint32_t nMask) override;
    // "StartItem" and "StopItem" after the controllers.
    void SendCommand(const wchar_t *pwszCommand, uint32_t a, uint32_t b, uint32_t c) override;
    // Mode 3 (restart) stops the main player; mode 0 starts the item.
    void LateUpdateControllers(double frame, int nMode) override;
    void UpdateControllers(K3DScene *pScene, int32_t nUpdate) override;
    void GetColor(Color3D &color) override { ItemCommonSerializer::GetColor(color); }

    // Scene item.
    void Update(K3DScene *pScene, uint32_t msElapsed) override;

    // The asset named by `sound`; a change deletes the pool and every
    // instance and drops the main player.
    void ReloadSound();
    // An idle pooled player, else a new one over the asset's sound; null
    // without asset.
    KGLAudioPlayerInterface *TakePlayer();
    // Stopped and kept for the next TakePlayer.
    void ReturnPlayer(KGLAudioPlayerInterface *pPlayer);
    // Inserted newest first; the oldest beyond `max_instance` (when not 0)
    // gives its player back and is deleted.
    Instance *NewInstance(uint32_t nFlags, const K3DVector *pvPosition, double rVolume);
    // A one-shot instance removed when it has finished, started at once.
    Instance *PlayInstance(const K3DVector *pvPosition, double rVolume);
    // Placed, given the volume line and its volume, and played from `seek`;
    // nothing for an instance not in the list.
    void StartInstance(Instance *pInstance);
    void RemoveInstance(Instance *pInstance);
    bool HasInstance(Instance *pInstance);
    // Seconds from the player's position; whether it plays.
    bool GetInstancePlayTime(Instance *pInstance, double &rSeconds);
    uint32_t GetInstanceCount();
    uint32_t GetIdlePlayerCount();
    Instance *GetInstanceAt(uint32_t i);

    void StartMain();
    void UpdatePlayState();
    void SetStarted(bool bStarted);
    bool IsStarted() const { return m_bStarted; }
    bool IsMainPlaying() const { return m_bPlaying; }
    // The volumes of a source at the world place heard by the listening
    // camera (the item's 3D volume); factor × `volume` on both channels
    // without a camera.
    void SetupVolume(const K3DMatrix &matWorld, const K3DVector &vWorld, KGLAudioPlayerInterface *pPlayer,
                     double rFactor);
    // The scene's listening camera: its default camera.
    K3DSceneCamera *GetListeningCamera();
    int32_t GetVolumeLine() const { return m_nVolumeLine; }
    KGLAudioPlayer *GetSoundAsset() const { return m_pAsset; }
    // The sample a start seeks to: `seek` seconds at the frequency, from 0
    // for a negative or non-finite `seek`.
    static int64_t SeekSample(double rSeconds, uint32_t nFrequency);

private:
    // Loop, seek and play of a player set up for this item.
    void StartPlayer(KGLAudioPlayerInterface *pPlayer);
    void ApplyVolumeLine(KGLAudioPlayerInterface *pPlayer);
    void InstanceWorld(Instance *pInstance, K3DMatrix &m, K3DVector &p);
    void DeleteInstance(Instance *pInstance);
    void StopMain();

    KSystem::KString m_strSound;
    KGLAudioPlayer *m_pAsset;
    int32_t m_nVolumeLine;
    bool m_bStarted;
    bool m_bPlay;
    bool m_bPlaying;
    bool m_bLoop;
    bool m_bAutoPlay;
    double m_rSeek;
    int32_t m_nMaxInstance;
    double m_rConeAngle;
    double m_rAngleGradation;
    KSystem::KCriticalSection m_lock;
    KSystem::KPointerArray<KGLAudioPlayerInterface> m_idlePlayers;
    KSystem::KPointerArray<Instance> m_instances;
};

} // namespace KovaraGL
