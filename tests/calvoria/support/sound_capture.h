// Sound fixtures of the scenario tests: every sound player made while a
// MixerCapture lives plays into one software mixer (44,100 Hz, 16-bit,
// stereo) instead of a device, so what a scenario plays is mixed in memory,
// stepped by Mix and read back; and 16-bit PCM WAVE files of sine tones.
#pragma once

#include "common/kovaragl/media/kgl_audio_decoder.h"
#include "common/kovaragl/media/kgl_sound_mixer.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace CalvoriaTest {

class MixerCapture
{
public:
    enum : uint32_t
    {
        kRate = 44100,
        kChannels = 2,
    };
    MixerCapture()
    {
        KovaraGL::KGLAudioDecoderManager::Initialize();
        KovaraGL::KGLSoundFormat format{};
        format.frequency = kRate;
        format.channels = kChannels;
        format.bitsPerSample = 16;
        m_mixer.SetFormat(format);
        KovaraGL::KGLSoundPlayer::SetDevicePlayerFactory(&MakeLine, this);
    }
    ~MixerCapture() { KovaraGL::KGLSoundPlayer::SetDevicePlayerFactory(nullptr, nullptr); }
    MixerCapture(const MixerCapture &) = delete;
    MixerCapture &operator=(const MixerCapture &) = delete;

    // Mixes the milliseconds and returns the interleaved samples made.
    std::vector<int16_t> Mix(uint32_t nMilliseconds)
    {
        m_mixer.Mix(nMilliseconds);
        std::vector<int16_t> samples(m_mixer.GetOutputLength() / 2);
        if (!samples.empty())
            m_mixer.ReadOutput(samples.data(), (uint32_t)(samples.size() * 2));
        return samples;
    }

    KovaraGL::KGLSoundSoftwareMixer m_mixer;

private:
    static KovaraGL::KGLSoundPlayerInterface *MakeLine(void *pContext)
    {
        return new KovaraGL::KGLSoundMixerLinePlayer(&static_cast<MixerCapture *>(pContext)->m_mixer);
    }
};

// A 16-bit WAVE file of a sine tone (amplitude 0..1 of full scale).
inline std::string ToneWave(double rFrequency, double rAmplitude, uint32_t nFrames, uint32_t nRate = 44100,
                            uint32_t nChannels = 2)
{
    std::string bytes;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back((char)(v >> (8 * i)));
    };
    auto put16 = [&](uint32_t v) {
        bytes.push_back((char)v);
        bytes.push_back((char)(v >> 8));
    };
    const uint32_t nData = nFrames * nChannels * 2;
    bytes += "RIFF";
    put32(36 + nData);
    bytes += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(nChannels);
    put32(nRate);
    put32(nRate * nChannels * 2);
    put16(nChannels * 2);
    put16(16);
    bytes += "data";
    put32(nData);
    for (uint32_t i = 0; i < nFrames; ++i)
    {
        const int v = (int)std::lround(32767.0 * rAmplitude * std::sin(6.283185307179586 * rFrequency * i / nRate));
        for (uint32_t c = 0; c < nChannels; ++c)
            put16((uint32_t)(uint16_t)(int16_t)v);
    }
    return bytes;
}

} // namespace CalvoriaTest
