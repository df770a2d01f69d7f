// A sound output double for the canvas media tracks: installed as the
// device player of every sound player opened while it is set, it keeps the
// format, every byte written, the volumes and the calls.  A limit on the
// bytes one Write accepts stands in for a slow or stalled device.
#pragma once

#include "common/kovaragl/media/kgl_sound_format.h"
#include "common/kovaragl/media/kgl_sound_player.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nolvix_test {

class RecordingSoundOutput : public KovaraGL::KGLSoundPlayerInterface
{
public:
    struct Log
    {
        KovaraGL::KGLSoundFormat format{};
        std::vector<uint8_t> bytes;
        std::vector<std::vector<float>> volumes;
        std::vector<std::string> calls;
        // Bytes one Write accepts at most (UINT32_MAX: all).
        uint32_t acceptLimit = UINT32_MAX;
        int opens = 0;
    };

    explicit RecordingSoundOutput(Log &log) : m_log(log) {}

    int Open(const KovaraGL::KGLSoundFormat &format) override
    {
        m_log.format = format;
        ++m_log.opens;
        m_log.calls.push_back("open");
        return 0;
    }
    int Close() override
    {
        m_log.calls.push_back("close");
        return 0;
    }
    int WriteStatic(const void *, uint32_t) override { return 1; }
    int PrepareStream(uint32_t) override
    {
        m_log.calls.push_back("prepare");
        return 0;
    }
    uint32_t Write(const void *pSamples, uint32_t nBytes) override
    {
        const uint32_t n = nBytes < m_log.acceptLimit ? nBytes : m_log.acceptLimit;
        const uint8_t *p = static_cast<const uint8_t *>(pSamples);
        m_log.bytes.insert(m_log.bytes.end(), p, p + n);
        return n;
    }
    int Play(int64_t) override
    {
        m_log.calls.push_back("play");
        return 0;
    }
    int Stop() override { return 0; }
    int Pause() override { return 0; }
    int Restart() override { return 0; }
    int GetVolume(float *, uint32_t) override { return 1; }
    int SetVolume(const float *pVolumes, uint32_t nChannels) override
    {
        m_log.volumes.emplace_back(pVolumes, pVolumes + nChannels);
        return 0;
    }
    bool IsPlaying() override { return true; }
    bool IsPaused() override { return false; }
    int64_t GetPlayingPosition() override { return 0; }
    int SeekPosition(int64_t) override { return 0; }

    // Installs the double for every sound player opened in the scope.
    class Installed
    {
    public:
        explicit Installed(Log &log) { KovaraGL::KGLSoundPlayer::SetDevicePlayerFactory(&Make, &log); }
        ~Installed() { KovaraGL::KGLSoundPlayer::SetDevicePlayerFactory(nullptr, nullptr); }
        Installed(const Installed &) = delete;
        Installed &operator=(const Installed &) = delete;

    private:
        static KovaraGL::KGLSoundPlayerInterface *Make(void *pContext)
        {
            return new RecordingSoundOutput(*static_cast<Log *>(pContext));
        }
    };

private:
    Log &m_log;
};

} // namespace nolvix_test
