// Support of the AVI tests: the fixtures of tools/avi_fixtures.py as byte
// vectors, the pictures and sound of the files its own writer makes
// (computed again from the script's formulas), patches at a chunk of a
// fixture, and the reader driven to the end of its frames and sound.
#pragma once

#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "tests/kovaragl/media/avi_fixture_data.h"
#include "win32/kovaragl/kgl_avi_reader.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace avi_test {

typedef std::vector<uint8_t> Bytes;

template <size_t N> Bytes FixtureBytes(const uint8_t (&bytes)[N])
{
    return Bytes(bytes, bytes + N);
}

template <size_t N> std::vector<int16_t> FixtureSamples(const int16_t (&samples)[N])
{
    return std::vector<int16_t>(samples, samples + N);
}

// Blue, green, red, alpha of pixel (x, y) of frame f in the writer's files.
inline void Pixel(int x, int y, int f, int salt, uint8_t out[4])
{
    out[0] = static_cast<uint8_t>(x * 8 + f * 16 + salt);
    out[1] = static_cast<uint8_t>(y * 16 + f * 8);
    out[2] = static_cast<uint8_t>((x + y) * 5 + f * 30 + salt * 3);
    out[3] = static_cast<uint8_t>(x * y * 3 + f * 20 + 7);
}

// A whole picture of the writer's, top line first, packed lines.
inline Bytes Picture(int width, int height, int f, int bits, int salt = 0)
{
    Bytes out;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t p[4];
            Pixel(x, y, f, salt, p);
            out.insert(out.end(), p, p + bits / 8);
        }
    return out;
}

// Sample frame i, channel c of the writer's sound.
inline int16_t Sample(int i, int c)
{
    return static_cast<int16_t>(((i * 37 + c * 1000) % 4000 - 2000) * 8);
}

inline std::vector<int16_t> Sound(int frames, int channels, int first = 0)
{
    std::vector<int16_t> out;
    for (int i = first; i < first + frames; ++i)
        for (int c = 0; c < channels; ++c)
            out.push_back(Sample(i, c));
    return out;
}

inline uint32_t Get32(const Bytes &bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

inline void Put32(Bytes &bytes, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The offset of the n-th chunk of the identifier (its header), or 0.
inline size_t FindChunk(const Bytes &bytes, const char *id, int n = 0)
{
    for (size_t at = 0; at + 4 <= bytes.size(); ++at)
        if (std::memcmp(bytes.data() + at, id, 4) == 0 && n-- == 0)
            return at;
    return 0;
}

// A memory file holding the bytes, from its start.
inline void Fill(KSystem::KSmartBuffer &file, const Bytes &bytes)
{
    if (!bytes.empty())
        file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    file.Seek(0, KSystem::KFileInterface::seekBegin);
}

// A reader over a memory copy of the bytes.
struct OpenedReader
{
    explicit OpenedReader(const Bytes &bytes)
    {
        Fill(file, bytes);
        result = reader.Open(&file, false);
    }
    KSystem::KSmartBuffer file;
    KovaraGL::KGLWindowsAVIReader reader;
    int result;
};

// Every frame ReadFrame gives in the reader's own format, packed (top line
// first) as ffmpeg's raw output; stops at the first failure or at limit.
inline std::vector<Bytes> ReadFrames(KovaraGL::KGLVideoInputStream &video, int limit = 1000)
{
    std::vector<Bytes> frames;
    KovaraGL::KGLImageInfo info;
    if (video.GetImageFormat(&info) != 0)
        return frames;
    const size_t line = static_cast<size_t>(info.width) * info.pitchPixel;
    Bytes buffer(static_cast<size_t>(info.pitchLine) * info.height);
    while (limit-- > 0 && video.ReadFrame(&info, buffer.data()) == 0) {
        Bytes frame;
        for (int y = 0; y < info.height; ++y)
            frame.insert(frame.end(), buffer.begin() + y * info.pitchLine, buffer.begin() + y * info.pitchLine + line);
        frames.push_back(frame);
    }
    return frames;
}

// Every 16-bit sample ReadAudio gives, in reads of the given count.
inline std::vector<int16_t> ReadSound(KovaraGL::KGLAudioInputStream &audio, uint32_t piece = 333,
                                      uint32_t limit = 1u << 22)
{
    std::vector<int16_t> out;
    KovaraGL::KGLSoundFormat format = {};
    if (audio.GetAudioFormat(&format) != 0 || format.bitsPerSample != 16 || format.channels == 0)
        return out;
    std::vector<int16_t> buffer(static_cast<size_t>(piece) * format.channels);
    while (out.size() < limit) {
        const uint32_t n = audio.ReadAudio(buffer.data(), piece);
        if (n == 0)
            break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n * format.channels);
    }
    return out;
}

} // namespace avi_test
