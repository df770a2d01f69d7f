// The WAVE decoder: PCM files written by Python's wave module and by hand
// (chunks before and between the records, odd chunks with their pad byte,
// pieces, lengths and seeks, files cut short), damaged and hostile files,
// and compressed files converted by the platform's ACM compared with
// ffmpeg's and Python's own decoding of the same files (and, for IMA ADPCM,
// the format's reference algorithm).
#include "common/kovara/ksys_smart_buffer.h"
#include "tests/kovaragl/media/wave_fixture_data.h"
#include "tests/support/codec/chunk_bytes.h"
#include "win32/kovaragl/kgl_wave_audio_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace chunk_bytes;
using KovaraGL::KGLSoundFormat;
using KovaraGL::KGLWaveACMDecodeStream;
using KovaraGL::KGLWaveFormAudioDecoder;

template <size_t N> Bytes FixtureBytes(const uint8_t (&bytes)[N])
{
    return Bytes(bytes, bytes + N);
}

template <size_t N> std::vector<int16_t> FixtureSamples(const int16_t (&samples)[N])
{
    return std::vector<int16_t>(samples, samples + N);
}

void Put16(Bytes &bytes, uint16_t v)
{
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
}

// A RIFF chunk: 4-byte identifier, 32-bit size (as claimed), body and the
// pad byte of an odd body.
Bytes RiffChunk(const char *id, const Bytes &body, uint32_t claimed)
{
    Bytes bytes(id, id + 4);
    Put32(bytes, claimed);
    bytes.insert(bytes.end(), body.begin(), body.end());
    if (body.size() % 2 != 0)
        bytes.push_back(0);
    return bytes;
}

Bytes RiffChunk(const char *id, const Bytes &body)
{
    return RiffChunk(id, body, static_cast<uint32_t>(body.size()));
}

Bytes Format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits)
{
    Bytes body;
    Put16(body, tag);
    Put16(body, channels);
    Put32(body, rate);
    Put32(body, rate * channels * bits / 8);
    Put16(body, static_cast<uint16_t>(channels * bits / 8));
    Put16(body, bits);
    return body;
}

Bytes Wave(const std::vector<Bytes> &chunks)
{
    Bytes body = Text("WAVE");
    for (const Bytes &chunk : chunks)
        body = body + chunk;
    Bytes bytes = Text("RIFF");
    Put32(bytes, static_cast<uint32_t>(body.size()));
    return bytes + body;
}

void Fill(KSystem::KSmartBuffer &file, const Bytes &bytes)
{
    if (!bytes.empty())
        file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    file.Seek(0, KSystem::KFileInterface::seekBegin);
}

// Every piece DecodeNext gives, joined; the piece sizes go to pieces.
Bytes DecodeAll(KovaraGL::KGLAudioDecoderInterface &decoder, std::vector<uint32_t> *pieces = nullptr)
{
    Bytes pcm;
    for (int guard = 0; guard < 10000; ++guard)
    {
        const uint32_t n = decoder.DecodeNext();
        if (n == 0)
            break;
        if (pieces != nullptr)
            pieces->push_back(n);
        const size_t at = pcm.size();
        pcm.resize(at + n);
        EXPECT_EQ(n, decoder.ReadDecodedBuffer(pcm.data() + at, n, 0));
    }
    return pcm;
}

std::vector<int16_t> Samples(const Bytes &pcm)
{
    std::vector<int16_t> samples(pcm.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
    return samples;
}

// The largest difference between two equally long sample runs, or -1 when
// their lengths differ.
int MaxDifference(const std::vector<int16_t> &a, const std::vector<int16_t> &b)
{
    if (a.size() != b.size())
        return -1;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// A conversion whose size questions are never answered.
class UnsizedStream : public KGLWaveACMDecodeStream
{
public:
    uint32_t DestinationSizeOf(uint32_t) override { return 0; }
    uint32_t SourceSizeOf(uint32_t) override
    {
        ++m_nAsked;
        return 0;
    }
    int m_nAsked = 0;
};

class UnsizedWaveDecoder : public KGLWaveFormAudioDecoder
{
public:
    ~UnsizedWaveDecoder() override { Close(); }
    UnsizedStream m_stream;

protected:
    KGLWaveACMDecodeStream &GetACMStream() override { return m_stream; }
};

} // namespace

TEST(WaveDecoder, PythonWaveFilesDecodeInPieces)
{
    {
        KSystem::KSmartBuffer file;
        Fill(file, FixtureBytes(wave_fixture::kPcm16Stereo));
        KGLWaveFormAudioDecoder decoder;
        ASSERT_EQ(0, decoder.OpenFile(&file, false));
        KGLSoundFormat format = {};
        ASSERT_EQ(0, decoder.GetFormat(format));
        EXPECT_EQ(0u, format.format);
        EXPECT_EQ(44100u, format.frequency);
        EXPECT_EQ(2u, format.channels);
        EXPECT_EQ(16u, format.bitsPerSample);
        EXPECT_FALSE(decoder.IsConverting());
        EXPECT_EQ(1000, decoder.GetTotalLength());
        const std::vector<int16_t> samples = Samples(DecodeAll(decoder));
        ASSERT_EQ(2000u, samples.size());
        for (int i = 0; i < 1000; ++i)
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ(((i * 61 + c * 1000) % 4001 - 2000) * 16, samples[2 * i + c]) << i;
        KovaraGL::KGLAudioDecoderInfo info;
        info.flags = 0xFF;
        info.reserved = 7;
        EXPECT_EQ(0, decoder.GetOptinalInfo(info));
        EXPECT_EQ(0u, info.flags);
        EXPECT_EQ(0u, info.reserved);
    }
    KSystem::KSmartBuffer file;
    Fill(file, FixtureBytes(wave_fixture::kPcm8Mono));
    KGLWaveFormAudioDecoder decoder;
    ASSERT_EQ(0, decoder.OpenFile(&file, false));
    EXPECT_EQ(20000, decoder.GetTotalLength());
    std::vector<uint32_t> pieces;
    const Bytes pcm = DecodeAll(decoder, &pieces);
    EXPECT_EQ((std::vector<uint32_t>{16384, 3616}), pieces);
    ASSERT_EQ(20000u, pcm.size());
    for (int i = 0; i < 20000; ++i)
        ASSERT_EQ((i * 7) % 256, pcm[i]) << i;
    EXPECT_EQ(0u, decoder.DecodeNext());
}

TEST(WaveDecoder, ChunksAroundTheRecordsAreSkipped)
{
    Bytes data;
    for (int i = 0; i < 600; ++i)
        data.push_back(static_cast<uint8_t>(i * 13));
    // An odd "LIST" and an odd unknown chunk, each with its pad byte.
    const Bytes wave = Wave({RiffChunk("LIST", Text("INFOabc")), RiffChunk("fmt ", Format(1, 3, 11025, 8)),
                             RiffChunk("junk", Bytes(3, 9)), RiffChunk("fact", Bytes(4, 1)), RiffChunk("data", data)});
    KSystem::KSmartBuffer file;
    Fill(file, wave);
    KGLWaveFormAudioDecoder decoder;
    ASSERT_EQ(0, decoder.OpenFile(&file, false));
    EXPECT_EQ(200, decoder.GetTotalLength());
    EXPECT_EQ(data, DecodeAll(decoder));
    // Seeks land on whole frames from the data's start.
    ASSERT_EQ(0, decoder.SeekPosition(150));
    EXPECT_EQ(150u * 3, decoder.GetDataOffset());
    EXPECT_EQ(Bytes(data.begin() + 450, data.end()), DecodeAll(decoder));
}

TEST(WaveDecoder, LengthsAndSeeksOfLargeAndCutFiles)
{
    Bytes data(1000000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i ^ (i >> 8));
    {
        KSystem::KSmartBuffer file;
        Fill(file, Wave({RiffChunk("fmt ", Format(1, 2, 48000, 16)), RiffChunk("data", data)}));
        KGLWaveFormAudioDecoder decoder;
        ASSERT_EQ(0, decoder.OpenFile(&file, false));
        EXPECT_EQ(250000, decoder.GetTotalLength());
        ASSERT_EQ(0, decoder.SeekPosition(300000));
        EXPECT_EQ(1000000u, decoder.GetDataOffset());
        EXPECT_EQ(0u, decoder.DecodeNext());
        ASSERT_EQ(0, decoder.SeekPosition(249999));
        ASSERT_EQ(4u, decoder.DecodeNext());
        EXPECT_EQ(1, decoder.SeekPosition(-1));
    }
    // A "data" chunk that claims more than the file holds has what is there.
    KSystem::KSmartBuffer file;
    Fill(file, Wave({RiffChunk("fmt ", Format(1, 2, 48000, 16)),
                     RiffChunk("data", Bytes(data.begin(), data.begin() + 1002), 1000000)}));
    KGLWaveFormAudioDecoder decoder;
    ASSERT_EQ(0, decoder.OpenFile(&file, false));
    EXPECT_EQ(1002u, decoder.GetDataSize());
    EXPECT_EQ(250, decoder.GetTotalLength());
    ASSERT_EQ(0, decoder.SeekPosition(1000));
    EXPECT_EQ(1000u, decoder.GetDataOffset());
    EXPECT_EQ(0u, decoder.DecodeNext());
}

TEST(WaveDecoder, DamagedAndHostileFilesFailToOpen)
{
    const Bytes pcm = Format(1, 2, 44100, 16);
    const Bytes data = RiffChunk("data", Bytes(64, 1));
    Bytes adpcm = Format(0x11, 2, 22050, 4);
    Put16(adpcm, 10); // extra bytes past the chunk
    Put16(adpcm, 1017);
    Bytes hugeFormat = Text("fmt ");
    Put32(hugeFormat, 0xFFFFFFF0u);
    hugeFormat = hugeFormat + pcm;
    const Bytes wave = Wave({RiffChunk("fmt ", pcm), data});
    struct Case
    {
        const char *what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"empty", Bytes()},
        {"RIFF header cut", Bytes(wave.begin(), wave.begin() + 11)},
        {"chunk header cut", Bytes(wave.begin(), wave.begin() + 17)},
        {"format cut", Bytes(wave.begin(), wave.begin() + 30)},
        {"not RIFF", Text("RIFX") + Bytes(wave.begin() + 4, wave.end())},
        {"not WAVE", Bytes(wave.begin(), wave.begin() + 8) + Text("AVI ") + Bytes(wave.begin() + 12, wave.end())},
        {"format of 0xFFFFFFF0 bytes", Wave({hugeFormat, data})},
        {"format above 64 KiB", Wave({RiffChunk("fmt ", pcm + Bytes(65536, 0)), data})},
        {"format of 14 bytes", Wave({RiffChunk("fmt ", Bytes(pcm.begin(), pcm.begin() + 14)), data})},
        {"data before the format only", Wave({data, RiffChunk("fmt ", pcm)})},
        {"no data", Wave({RiffChunk("fmt ", pcm), RiffChunk("fact", Bytes(4, 0))})},
        {"no channels", Wave({RiffChunk("fmt ", Format(1, 0, 44100, 16)), data})},
        {"nine channels", Wave({RiffChunk("fmt ", Format(1, 9, 44100, 16)), data})},
        {"rate 0", Wave({RiffChunk("fmt ", Format(1, 2, 0, 16)), data})},
        {"12 bits", Wave({RiffChunk("fmt ", Format(1, 2, 44100, 12)), data})},
        {"ADPCM extra bytes past the chunk", Wave({RiffChunk("fmt ", adpcm), data})},
        {"a format no codec converts", Wave({RiffChunk("fmt ", Format(0x7A7A, 2, 44100, 16) + Bytes(2, 0)), data})},
    };
    for (const Case &c : cases)
    {
        KSystem::KSmartBuffer file;
        Fill(file, c.bytes);
        KGLWaveFormAudioDecoder decoder;
        EXPECT_EQ(1, decoder.OpenFile(&file, true)) << c.what;
        KGLSoundFormat format;
        EXPECT_EQ(1, decoder.GetFormat(format)) << c.what;
        EXPECT_EQ(0, decoder.GetTotalLength()) << c.what;
        EXPECT_EQ(0u, decoder.DecodeNext()) << c.what;
        EXPECT_EQ(1, decoder.SeekPosition(0)) << c.what;
        // The file stayed the caller's (it is on the stack: a delete would
        // fail the heap's checks).
        EXPECT_EQ(0, decoder.Close()) << c.what;
    }
}

TEST(WaveDecoder, CompressedFilesDecodeAsTheirReferencesDo)
{
    struct Case
    {
        const char *what;
        Bytes file;
        std::vector<int16_t> reference;
        uint16_t channels;
        int tolerance;
    };
    const Case cases[] = {
        // ffmpeg's IMA decoder multiplies where the format's reference
        // algorithm adds shifted steps; the rounding drifts by up to 16 in
        // this recording, so the reference algorithm's decoding is the
        // exact one.
        {"IMA ADPCM stereo", FixtureBytes(wave_fixture::kImaAdpcmStereo),
         FixtureSamples(wave_fixture::kImaAdpcmStereoReferencePcm), 2, 0},
        {"IMA ADPCM stereo against ffmpeg", FixtureBytes(wave_fixture::kImaAdpcmStereo),
         FixtureSamples(wave_fixture::kImaAdpcmStereoPcm), 2, 16},
        {"tag-2 ADPCM mono", FixtureBytes(wave_fixture::kMsAdpcmMono), FixtureSamples(wave_fixture::kMsAdpcmMonoPcm), 1,
         1},
        {"A-law stereo", FixtureBytes(wave_fixture::kALawStereo), FixtureSamples(wave_fixture::kALawStereoPcm), 2, 0},
        {"mu-law mono", FixtureBytes(wave_fixture::kMuLawMono), FixtureSamples(wave_fixture::kMuLawMonoPcm), 1, 0},
    };
    for (const Case &c : cases)
    {
        KSystem::KSmartBuffer file;
        Fill(file, c.file);
        KGLWaveFormAudioDecoder decoder;
        ASSERT_EQ(0, decoder.OpenFile(&file, false)) << c.what;
        EXPECT_TRUE(decoder.IsConverting()) << c.what;
        KGLSoundFormat format = {};
        ASSERT_EQ(0, decoder.GetFormat(format)) << c.what;
        EXPECT_EQ(16u, format.bitsPerSample) << c.what;
        EXPECT_EQ(c.channels, format.channels) << c.what;
        EXPECT_EQ(22050u, format.frequency) << c.what;
        EXPECT_EQ(int64_t(c.reference.size() / c.channels), decoder.GetTotalLength()) << c.what;
        const std::vector<int16_t> samples = Samples(DecodeAll(decoder));
        EXPECT_EQ(c.reference.size(), samples.size()) << c.what;
        const int difference = MaxDifference(samples, c.reference);
        EXPECT_TRUE(difference >= 0 && difference <= c.tolerance) << c.what << ": " << difference;
    }
}

TEST(WaveDecoder, CompressedSeeksGoOnFromABlockBoundary)
{
    const Bytes bytes = FixtureBytes(wave_fixture::kImaAdpcmStereo);
    const std::vector<int16_t> reference = FixtureSamples(wave_fixture::kImaAdpcmStereoReferencePcm);
    // The format chunk of the fixture: block size at 32, samples per block
    // at 38 (after the 2-byte extra size).
    const uint32_t block = bytes[32] | (bytes[33] << 8);
    const uint32_t samplesPerBlock = bytes[38] | (bytes[39] << 8);
    KSystem::KSmartBuffer file;
    Fill(file, bytes);
    KGLWaveFormAudioDecoder decoder;
    ASSERT_EQ(0, decoder.OpenFile(&file, false));
    ASSERT_NE(0u, block);
    for (int64_t target : {int64_t(1500), int64_t(samplesPerBlock), int64_t(0)})
    {
        ASSERT_EQ(0, decoder.SeekPosition(target));
        EXPECT_EQ(0u, decoder.GetDataOffset() % block) << target;
        const size_t first = decoder.GetDataOffset() / block * samplesPerBlock * 2;
        const std::vector<int16_t> samples = Samples(DecodeAll(decoder));
        ASSERT_EQ(reference.size() - first, samples.size()) << target;
        EXPECT_EQ(0, MaxDifference(samples, std::vector<int16_t>(reference.begin() + first, reference.end())))
            << target;
    }
    // Past the end: at the end of the data.
    ASSERT_EQ(0, decoder.SeekPosition(1 << 30));
    EXPECT_EQ(decoder.GetDataSize(), decoder.GetDataOffset());
    EXPECT_EQ(0u, decoder.DecodeNext());
}

TEST(WaveDecoder, ConversionThatSizesNothingEnds)
{
    KSystem::KSmartBuffer file;
    Fill(file, FixtureBytes(wave_fixture::kImaAdpcmStereo));
    UnsizedWaveDecoder decoder;
    ASSERT_EQ(0, decoder.OpenFile(&file, false));
    EXPECT_EQ(0, decoder.GetTotalLength());
    EXPECT_EQ(0u, decoder.DecodeNext());
    // Asked once per doubling from 16384 bytes, stopping below 2^31.
    EXPECT_EQ(17, decoder.m_stream.m_nAsked);
    // Converting alone sizes nothing either: the bytes wait, nothing comes.
    const uint8_t bytes[64] = {};
    EXPECT_EQ(64u, decoder.m_stream.Convert(bytes, sizeof(bytes)));
    EXPECT_EQ(0u, decoder.m_stream.GetOutput().GetLength());
}

namespace {

// The fixture with its little-endian field at the offset replaced.
Bytes WithField(Bytes bytes, size_t at, uint32_t value, int width)
{
    for (int i = 0; i < width; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
}

// An ADPCM file of its own: the record (tag, channels, block size, samples
// per block, then the further extra bytes) and blocks of silence with
// predictor 0.
Bytes AdpcmWave(uint16_t tag, uint16_t channels, uint16_t block, uint16_t samplesPerBlock, const Bytes &more,
                uint32_t blocks)
{
    Bytes format;
    Put16(format, tag);
    Put16(format, channels);
    Put32(format, 8000);
    Put32(format, 8000u * block / samplesPerBlock);
    Put16(format, block);
    Put16(format, 4);
    Put16(format, static_cast<uint16_t>(2 + more.size()));
    Put16(format, samplesPerBlock);
    format = format + more;
    Bytes data(size_t(block) * blocks, 0);
    if (tag == 2)
        for (uint32_t b = 0; b < blocks; ++b)
            for (uint32_t c = 0; c < channels; ++c)
                data[b * block + channels + 2 * c] = 16; // the first step size
    return Wave({RiffChunk("fmt ", format), RiffChunk("data", data)});
}

} // namespace

// The platform's ADPCM codecs take the block size and the samples per block
// on trust: a zero block size divided by zero, and more samples per block
// than a block holds decoded past the room sized for them.  Such records
// fail the opening; consistent ones of other shapes still convert.
TEST(WaveDecoder, ADPCMRecordsTheCodecCannotTrustFailToOpen)
{
    const Bytes ima = FixtureBytes(wave_fixture::kImaAdpcmStereo);
    const Bytes ms = FixtureBytes(wave_fixture::kMsAdpcmMono);
    // Both fixtures: channels at 22, block size at 32, bits at 34, extra
    // size at 36, samples per block at 38; tag 2's coefficient count at 40.
    Bytes coefficients;
    Put16(coefficients, 7);
    for (int i = 0; i < 28; ++i)
        coefficients.push_back(ms[42 + i]);
    struct Case
    {
        const char *what;
        Bytes bytes;
        int64_t length; // -1: refused
    };
    const Case cases[] = {
        {"IMA block size 0", WithField(ima, 32, 0, 2), -1},
        {"IMA 1021 samples in blocks of 1017", WithField(ima, 38, 1021, 2), -1},
        {"IMA 1016 samples in blocks of 1017", WithField(ima, 38, 1016, 2), -1},
        {"IMA three channels", WithField(ima, 22, 3, 2), -1},
        {"IMA 3 bits", WithField(ima, 34, 3, 2), -1},
        {"IMA without samples per block", WithField(ima, 36, 0, 2), -1},
        {"IMA stereo block of half words", AdpcmWave(0x11, 2, 1020, 1013, Bytes(), 3), -1},
        {"IMA mono block of 36", AdpcmWave(0x11, 1, 36, 65, Bytes(), 3), 3 * 65},
        {"tag-2 block size 0", WithField(ms, 33, 0, 1), -1},
        {"tag-2 block below its header", AdpcmWave(2, 1, 6, 2, coefficients, 2), -1},
        {"tag-2 2037 samples in blocks of 2036", WithField(ms, 38, 2037, 2), -1},
        {"tag-2 stereo with mono's samples per block", WithField(ms, 22, 2, 2), -1},
        {"tag-2 six coefficients", WithField(ms, 40, 6, 2), -1},
        {"tag-2 coefficients past the extra bytes", WithField(ms, 40, 8, 2), -1},
        {"tag-2 without coefficient count", WithField(ms, 36, 2, 2), -1},
        {"tag-2 stereo block of 32", AdpcmWave(2, 2, 32, 20, coefficients, 2), 2 * 20},
    };
    for (const Case &c : cases)
    {
        KSystem::KSmartBuffer file;
        Fill(file, c.bytes);
        KGLWaveFormAudioDecoder decoder;
        if (c.length < 0)
        {
            EXPECT_EQ(1, decoder.OpenFile(&file, false)) << c.what;
            EXPECT_FALSE(decoder.IsConverting()) << c.what;
            EXPECT_EQ(0u, decoder.DecodeNext()) << c.what;
            continue;
        }
        ASSERT_EQ(0, decoder.OpenFile(&file, false)) << c.what;
        EXPECT_EQ(c.length, decoder.GetTotalLength()) << c.what;
        KGLSoundFormat format = {};
        ASSERT_EQ(0, decoder.GetFormat(format)) << c.what;
        EXPECT_EQ(size_t(c.length) * format.channels * 2, DecodeAll(decoder).size()) << c.what;
    }
}
