// A player double that notes the volumes a sound item gives it (the tests
// and the peer helper of the scene items).
#pragma once

#include "common/kovaragl/media/kgl_audio_player_interface.h"

#include <vector>

namespace scene_test {

using namespace KovaraGL;

// The volume calls are recorded and nothing else is simulated: SetVolume keeps the latest levels
// and counts the calls, while the other overrides return fixed answers or do nothing. Play, Stop,
// Pause and Close leave m_bPlaying as it is, so a test that wants a player at rest has to clear
// that field itself before the code under test asks IsPlaying.
class NotingPlayer : public KGLAudioPlayerInterface
{
public:
    int Open(const wchar_t *, int64_t, KSystem::KEnvironmentInterface *) override { return 1; }
    int OpenFile(KSystem::KFileInterface *, bool, int64_t) override { return 1; }
    KGLAudioPlayerInterface *ClonePlayer() override { return nullptr; }
    int Close() override { return 0; }
    int Play(int64_t) override { return 0; }
    int Stop() override { return 0; }
    int SetLoop(bool, int64_t, int64_t) override { return 0; }
    int Pause() override { return 0; }
    int Restart() override { return 0; }
    int GetVolume(float *, uint32_t) override { return 1; }
    int SetVolume(const float *p, uint32_t n) override
    {
        // The new levels replace the old ones, so p must hold n readable floats; the count still
        // rises when the same levels are set again.
        m_levels.assign(p, p + n);
        ++m_nSets;
        return 0;
    }
    bool IsPlaying() override { return m_bPlaying; }
    bool IsPaused() override { return false; }
    uint32_t GetSampleFrequency() override { return 44100; }
    int64_t GetTotalLength() override { return 0; }
    int64_t GetPosition() override { return 0; }
    void SeekPosition(int64_t) override {}
    KGLAudioInputStream *GetAudioInputStream() override { return nullptr; }
    void ReservedHook(uint32_t) override {}
    void SetMutex(KSystem::KSharableMutex *) override {}
    std::vector<float> m_levels;
    int m_nSets = 0;
    bool m_bPlaying = true;
};

} // namespace scene_test
