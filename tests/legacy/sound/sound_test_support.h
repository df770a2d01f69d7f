// Shared pieces of the legacy sound tests: PCM formats, RIFF WAVE files
// built chunk by chunk, a server that records what sounds ask of it, and a
// mixer in stream mode whose output is read back as samples.
#pragma once

#include "base/nstream_buffer.h"
#include "base/nsl_heap.h"
#include "base/nsl_win32.h"
#include "base/system/nsl_file_object.h"
#include "legacy/sound/nwave_mixing_server.h"
#include "legacy/sound/nwave_out_device.h"
#include "legacy/sound/nwave_sound.h"

#include <mmreg.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace LegacySoundTest {

typedef std::vector<uint8_t> Bytes;

inline WAVEFORMATEX Pcm(uint16_t channels, uint32_t rate, uint16_t bits)
{
    WAVEFORMATEX format;
    std::memset(&format, 0, sizeof(format));
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = bits;
    format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    return format;
}

inline void Put16(Bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

inline void Put32(Bytes &b, uint32_t v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

inline uint32_t Get32(const Bytes &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

struct Chunk
{
    std::string id;
    Bytes body;
    uint32_t size = 0xFFFFFFFF; // the size field when not the body's size
    bool pad = true;            // a pad byte after an odd body
};

// A "fmt " body of the given size (16 for a PCM format, 18 with cbSize).
inline Bytes FmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t align, uint32_t size = 16,
                     uint16_t cbSize = 0)
{
    Bytes b;
    Put16(b, tag);
    Put16(b, channels);
    Put32(b, rate);
    Put32(b, rate * align);
    Put16(b, align);
    Put16(b, bits);
    Put16(b, cbSize);
    b.resize(size, 0);
    return b;
}

inline Bytes Wave(const std::vector<Chunk> &chunks)
{
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (const Chunk &c : chunks)
    {
        b.insert(b.end(), c.id.begin(), c.id.end());
        Put32(b, c.size != 0xFFFFFFFF ? c.size : static_cast<uint32_t>(c.body.size()));
        b.insert(b.end(), c.body.begin(), c.body.end());
        if (c.pad && (c.body.size() & 1) != 0)
            b.push_back(0);
    }
    const uint32_t riff = static_cast<uint32_t>(b.size() - 8);
    std::memcpy(b.data() + 4, &riff, 4);
    return b;
}

// 16-bit samples of a ramp that differs per channel, as bytes.
inline Bytes Ramp16(uint32_t frames, uint32_t channels, int32_t scale = 7)
{
    Bytes b;
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            Put16(b, static_cast<uint16_t>(int16_t(((i * scale + c * 1000) % 20000) - 10000)));
    return b;
}

inline std::vector<int16_t> Samples16(const Bytes &b)
{
    std::vector<int16_t> s(b.size() / 2);
    std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

// A server that plays nothing: it makes headers, records the buffers sounds
// hand it and the gains they set, and answers a position the test chooses.
class RecordingServer : public NWaveOutDevice
{
public:
    ~RecordingServer() override
    {
        for (wavehdr_tag *h : m_headers)
            delete h;
    }
    wavehdr_tag *CreateBuffer(NWaveStreamBuffer *pClient, const void *pData, uint32_t nLength) override
    {
        auto *h = new WAVEHDR();
        std::memset(h, 0, sizeof(WAVEHDR));
        h->lpData = static_cast<LPSTR>(const_cast<void *>(pData));
        h->dwBufferLength = nLength;
        h->dwUser = reinterpret_cast<DWORD_PTR>(pClient);
        m_headers.push_back(h);
        m_lengths.push_back(nLength);
        return h;
    }
    NSLResult DeleteBuffer(wavehdr_tag *) override { return 0; }
    NSLResult Write(NWaveStreamBuffer *, wavehdr_tag *) override
    {
        ++m_writes;
        return 0;
    }
    NSLResult Stop(NWaveStreamBuffer *) override
    {
        ++m_stops;
        return 0;
    }
    uint64_t GetPosition(NWaveStreamBuffer *) override { return m_position; }
    NSLResult SetChannelVolume(NWaveStreamBuffer *pClient, const float pfGains[2]) override
    {
        pClient->m_fGainLeft = pfGains[0];
        pClient->m_fGainRight = pfGains[1];
        m_gains.push_back({pfGains[0], pfGains[1]});
        return 0;
    }

    std::vector<wavehdr_tag *> m_headers;
    std::vector<uint32_t> m_lengths;
    std::vector<std::vector<float>> m_gains;
    uint64_t m_position = 0;
    int m_writes = 0;
    int m_stops = 0;
};

// A mixer in stream mode with its output stream.
struct StreamMixer
{
    NStreamBuffer output;
    NWaveMixingServer server;

    NSLResult Open(uint32_t rate = 44100, uint32_t channels = 2, uint32_t bits = 16, uint32_t ms = 100)
    {
        return server.OpenStream(&output, ms, 33, rate, channels, bits);
    }
    // Everything rendered so far, as bytes, removed from the stream.
    Bytes Take()
    {
        Bytes b(output.GetLength());
        output.Read(b.data(), static_cast<uint32_t>(b.size()));
        return b;
    }
};

} // namespace LegacySoundTest
