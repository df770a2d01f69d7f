// The audio player that scripts, sprites and movies hold: a front end over a
// back end of the same interface (the decoding player, else the system media
// framework's player) that adds per-channel volumes scaled by 32
// process-wide volume lines, and timed volume fades.
//
// Fades are stepped by one audio service thread (a pooled stock thread) that
// runs only while some playing player fades, ticking every 30 ms.  The list
// of playing players, the service thread's state and its restart flag are
// guarded by the engine-wide critical section; the service thread works on a
// snapshot of synchronised references and never calls a player while holding
// that section.  A player's channel volumes and fade arrays are guarded by a
// small section of its own, held only while they are read or written, never
// across a call into the back end.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovaragl/media/kgl_audio_player_interface.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLAudioPlayer : public KGLAudioPlayerInterface
{
    NSL_DECLARE_INTERFACE_CLASS(KGLAudioPlayer)

public:
    // Volume lines.  Lines 0 and 1 always scale every player.
    enum : uint32_t
    {
        lineTotal = 0,
        lineTotal2nd = 1,
        lineComposition = 2,
        lineSystem = 3,
        lineMusic = 4,
        lineSound = 5,
        lineVoice = 6,
        lineUserFirst = 7,
        lineCount = 32,
    };
    static constexpr uint32_t kDefaultLineMask = 3;
    // Values handed to a back end at most.
    static constexpr uint32_t kMaxOutputChannels = 16;
    static constexpr uint32_t kServiceTickMilliseconds = 30;

    // Makes a back end; the front end owns it.  Null: none could be made.
    typedef KGLAudioPlayerInterface *(*BackEndFactory)();

    KGLAudioPlayer();
    // Wraps a back end (deleted with the front end when bOwned).
    KGLAudioPlayer(KGLAudioPlayerInterface *pPlayer, bool bOwned);
    // Copies mask, channel volumes and lock; a source with a back end gives
    // the copy an owned clone of it.
    KGLAudioPlayer(const KGLAudioPlayer &player);
    KGLAudioPlayer &operator=(const KGLAudioPlayer &) = delete;
    virtual ~KGLAudioPlayer();

    // Kind tests and casts answer for this class and its bases, and for any
    // other class as the back end answers.
    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;

    // Replaces the back end with a borrowed one (an owned predecessor is
    // deleted).
    void AttachPlayer(KGLAudioPlayerInterface *pPlayer);
    KGLAudioPlayerInterface *GetPlayer() const { return m_pPlayer; }
    // The lock handed to every back end (the engine-wide mutex unless
    // SetMutex replaced it).
    KSystem::KSharableMutex *GetMutex() const { return m_pMutex; }

    // Audio player interface --------------------------------------------------
    // The back end's Open; when it fails, an owned back end that is not a
    // decoding player gives way to a fresh decoding player, and then the
    // system media framework's player is tried.  Both failing: the second
    // result, and the front end is empty.
    int Open(const wchar_t *pwszPath, int64_t flags, KSystem::KEnvironmentInterface *pEnvironment) override;
    // Through a decoding player only.
    int OpenFile(KSystem::KFileInterface *pFile, bool bDeleteFile, int64_t flags) override;
    KGLAudioPlayerInterface *ClonePlayer() override;
    int Close() override;
    int Play(int64_t flags) override;
    int Stop() override;
    int SetLoop(bool bLoop, int64_t nLoopStart, int64_t nLoopEnd) override;
    int Pause() override;
    int Restart() override;
    // The player's own (unscaled) channel volumes, 1.0 beyond them.
    int GetVolume(float *pVolumes, uint32_t nChannels) override;
    // Stores the values over the first channel volumes (later ones stay).
    int SetVolume(const float *pVolumes, uint32_t nChannels) override;
    using KGLAudioPlayerInterface::GetVolume;
    using KGLAudioPlayerInterface::SetVolume;
    bool IsPlaying() override;
    bool IsPaused() override;
    uint32_t GetSampleFrequency() override;
    int64_t GetTotalLength() override;
    int64_t GetPosition() override;
    void SeekPosition(int64_t nSample) override;
    KGLAudioInputStream *GetAudioInputStream() override;
    void ReservedHook(uint32_t nArgument) override;
    void SetMutex(KSystem::KSharableMutex *pMutex) override;

    // Volume lines of this player ----------------------------------------------
    uint32_t GetVolumeLineMask() const { return m_nLineMask; }
    void ResetVolumeLineMask();
    void SetVolumeLineMask(uint32_t nMask);
    void SetVolumeLine(uint32_t nLine);
    void ResetVolumeLine(uint32_t nLine);
    // The same on any player that is a KGLAudioPlayer; nothing otherwise.
    static void SetVolumeLineMask(KGLAudioPlayerInterface *pPlayer, uint32_t nMask);

    // Process-wide line volumes; lines of 32 and above are ignored (1.0).
    static void SetLineVolume(uint32_t nLine, double volume);
    static double GetLineVolume(uint32_t nLine);
    // Recomputes the output volume of every playing player and drops the
    // ones that no longer play from the playing list.
    static void UpdateAllVolumes();

    // Fades ------------------------------------------------------------------
    // Fades the first nChannels channel volumes to the values; the channels
    // beyond them keep their volumes.  Duration 0 sets them at once.
    void BeginFadeVolume(const float *pVolumes, uint32_t nChannels, uint32_t nMilliseconds);
    bool IsVolumeFading();
    void CancelFadeVolume();
    void FlushFadeVolume();
    // Advances the fade by the milliseconds; true while it still runs.
    bool StepFadeVolume(uint32_t nMilliseconds);
    // Hands the channel volumes times the line volumes to the back end.
    void ComputeOutputVolume();

    // True while the audio service thread runs.
    static bool IsServiceRunning();
    // Replaces the makers of the two back ends (null: the engine's own);
    // returns the previous ones.
    static BackEndFactory SetDecodingPlayerFactory(BackEndFactory pfnFactory);
    static BackEndFactory SetSystemPlayerFactory(BackEndFactory pfnFactory);
    // A new back end of each kind from the installed maker (owned by the
    // caller; null when it makes none), for holders that pick their back
    // end themselves.
    static KGLAudioPlayerInterface *MakeDecodingPlayer();
    static KGLAudioPlayerInterface *MakeSystemPlayer();

protected:
    void AddPlaying();
    void RemovePlaying();
    // Unlinks the player and deletes or forgets its back end.
    void DropPlayer();
    void SetOwnedPlayer(KGLAudioPlayerInterface *pPlayer, bool bDecoding);
    static void KickServiceThread();
    static void ServiceJob(void *pArgument);
    // Calls the visitor with every live player of a snapshot of the playing
    // list; the visited player cannot be destroyed meanwhile.
    static bool VisitPlaying(bool (*pfnVisit)(KGLAudioPlayer *pPlayer, void *pContext), void *pContext);

    KGLAudioPlayerInterface *m_pPlayer;
    bool m_bOwned;
    // The back end is a decoding player (made as one or found to be one).
    bool m_bDecodingPlayer;
    uint32_t m_nLineMask;
    KSystem::KArray<float> m_arrayVolumes;
    KGLAudioPlayer *m_pPrevious;
    KGLAudioPlayer *m_pNext;
    KSystem::KArray<float> m_arrayFadeStart;
    KSystem::KArray<float> m_arrayFadeTarget;
    uint32_t m_nFadeDuration;
    uint32_t m_nFadeElapsed;
    KSystem::KSharableMutex *m_pMutex;
    // Guards the channel volumes and the fade state (a platform lock).
    void *m_pSection;
    // Visits of the service thread (or of UpdateAllVolumes) in progress,
    // under the engine-wide critical section; the destructor waits for 0.
    uint32_t m_nVisits;
};

} // namespace KovaraGL
