// Readers of sound files through the audio decoders: the WAVE decoder (PCM
// and the platform's ACM conversions) and the QMA decoder over its file
// player.  Each input opens or fails with 1; an opened one reports a sane
// format, decodes piece by piece to its end, seeks into its middle and past
// its end, and the seeds decode to exactly their length.
#include "fuzz_harness.h"

#include "codec/kernels/qdi_transform.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_codec_kernels.h"
#include "common/kovaragl/media/kgl_media_tag_list.h"
#include "common/kovaragl/media/kgl_qma_audio_decoder.h"
#include "tests/kovaragl/media/wave_fixture_data.h"
#include "tests/support/kovaragl/qma_file_helpers.h"
#include "win32/kovaragl/kgl_wave_audio_decoder.h"

#include <vector>

namespace {

using KovaraGL::KGLAudioDecoderInterface;

template <size_t N> Fuzz::Bytes FixtureBytes(const uint8_t (&bytes)[N])
{
    return Fuzz::Bytes(bytes, bytes + N);
}

void Fill(KSystem::KSmartBuffer &file, const Fuzz::Bytes &input)
{
    if (!input.empty())
        file.Write(input.data(), static_cast<uint32_t>(input.size()));
    file.Seek(0, KSystem::KFileInterface::seekBegin);
}

// Decodes every piece: the bytes decoded, or -1 when the pieces do not end.
int64_t DecodeToEnd(KGLAudioDecoderInterface &decoder, uint32_t maxPiece, Fuzz::Check &check)
{
    std::vector<uint8_t> piece;
    int64_t total = 0;
    for (int n = 0; n < 100000; ++n) {
        const uint32_t bytes = decoder.DecodeNext();
        if (bytes == 0)
            return total;
        check.Expect(bytes <= maxPiece, "piece above its bound");
        piece.resize(bytes);
        check.Expect(decoder.ReadDecodedBuffer(piece.data(), bytes, 0) == bytes, "piece not read whole");
        total += bytes;
    }
    check.Expect(false, "pieces without end");
    return -1;
}

// The checks both decoders share once a file opened.  Without
// lengthIsExact the length is a record of the file, which need not match
// its packets.
// Opens the input with the decoder: 0 or 1 only, seeds accepted; true
// when it opened.
template <class Decoder>
bool OpenChecked(Decoder &decoder, KSystem::KSmartBuffer &file, const Fuzz::Bytes &input, Fuzz::Check &check)
{
    Fill(file, input);
    const int result = decoder.OpenFile(&file, false);
    check.Expect(result == 0 || result == 1, "result other than 0 or 1");
    if (check.Intact())
        check.Expect(result == 0, "seed refused");
    return result == 0;
}

void ReadOpened(KGLAudioDecoderInterface &decoder, uint32_t maxPiece, bool lengthIsExact, Fuzz::Check &check)
{
    KovaraGL::KGLSoundFormat format = {};
    check.Expect(decoder.GetFormat(format) == 0, "opened decoder without a format");
    const uint32_t bits = format.bitsPerSample;
    check.Expect(bits == 8 || bits == 16 || bits == 24 || bits == 32, "sample width outside 8 to 32");
    check.Expect(format.channels >= 1 && format.channels <= 8 && format.frequency != 0, "format without sound");
    KovaraGL::KGLAudioDecoderInfo info;
    check.Expect(decoder.GetOptinalInfo(info) == 0, "information refused");
    const int64_t length = decoder.GetTotalLength();
    check.Expect(length >= 0, "negative length");
    const int64_t decoded = DecodeToEnd(decoder, maxPiece, check);
    if (check.Intact())
        check.Expect(decoded == length * format.channels * bits / 8, "seed decoded to another length");
    if (decoder.SeekPosition(length / 2) == 0)
        DecodeToEnd(decoder, maxPiece, check);
    if (decoder.SeekPosition(length + 1) == 0 && (lengthIsExact || check.Intact()))
        check.Expect(decoder.DecodeNext() == 0, "sound past the end");
}

class WaveDecoderReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "wave_decoder"; }
    uint32_t SeedNumber() const override { return 0x3A7E; }
    // The platform's conversions make an input cost about 0.4 s in the
    // emulated PC.
    uint32_t ShortCount() const override { return 200; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("16-bit stereo", FixtureBytes(wave_fixture::kPcm16Stereo)));
        seeds.push_back(Fuzz::MakeSeed("IMA ADPCM", FixtureBytes(wave_fixture::kImaAdpcmStereo)));
        seeds.push_back(Fuzz::MakeSeed("tag-2 ADPCM", FixtureBytes(wave_fixture::kMsAdpcmMono)));
        seeds.push_back(Fuzz::MakeSeed("A-law", FixtureBytes(wave_fixture::kALawStereo)));
        seeds.push_back(Fuzz::MakeSeed("mu-law", FixtureBytes(wave_fixture::kMuLawMono)));
        // 24-bit mono behind a "LIST" chunk, a "fact" chunk before the data.
        using namespace chunk_bytes;
        Bytes body = Text("WAVE") + Text("LIST");
        Put32(body, 5);
        body = body + Text("INFOx") + Bytes(1, 0) + Text("fmt ");
        for (uint32_t v : {16u, 0x00010001u, 8000u, 24000u, 0x00180003u})
            Put32(body, v);
        body = body + Text("fact");
        Put32(body, 4);
        Put32(body, 300);
        body = body + Text("data");
        Put32(body, 900);
        for (int i = 0; i < 900; ++i)
            body.push_back(static_cast<uint8_t>(i * 29));
        Bytes file = Text("RIFF");
        Put32(file, static_cast<uint32_t>(body.size()));
        seeds.push_back(Fuzz::MakeSeed("24-bit mono with chunks", file + body));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KSystem::KSmartBuffer file;
        KovaraGL::KGLWaveFormAudioDecoder decoder;
        if (!OpenChecked(decoder, file, input, check))
            return;
        check.Expect(decoder.GetDataSize() <= input.size(), "data beyond the file");
        // ACM pieces are whatever the conversion gives for about 16 KiB of
        // PCM; a source piece never exceeds the file.
        ReadOpened(decoder, decoder.IsConverting() ? 0xFFFFFFFFu : KovaraGL::KGLWaveFormAudioDecoder::kPieceBytes, true,
                   check);
    }
};

class QMADecoderReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "qma_decoder"; }
    uint32_t SeedNumber() const override { return 0x0A3D; }
    void SetUp() override
    {
        qordaInitializeTransformTables();
        BuildDctTables();
    }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        SetUp();
        using namespace QMATest;
        struct Kind
        {
            const char *name;
            uint32_t transformation;
            int32_t architecture;
            uint32_t channels, bits;
            const wchar_t *description;
        };
        const Kind kinds[] = {
            {"stereo rotation with loop points", kQMAStereoRotation, kQMAHuffman, 2, 16,
             L"#title\r\nT\r\n#rewind-point\r\n100,900\r\n"},
            {"mono, arithmetic", kQMALappedTransform, kQMAArithmetic, 1, 16, nullptr},
            {"lossless 8", kQMALossless, kQMAHuffmanPlanes, 1, 8, nullptr},
        };
        for (const Kind &kind : kinds) {
            QMASoundInfo info = LappedInfo(kind.transformation, kind.architecture, kind.channels, 8);
            info.bitsPerSample = kind.bits;
            const Bytes file = WriteSoundFile(info, Signal(info, 1400), 400, 2, kind.description);
            if (!file.empty())
                seeds.push_back(Fuzz::MakeSeed(kind.name, file));
        }
        // Both loop points and the four texts, as the engine's sound-file
        // output stream describes them (the class library's media programs
        // write such a file).
        Qorda::KGLMediaTagList tags;
        tags.AddTag(Qorda::KGLMediaTagList::tagRewindPoint, L"100");
        tags.AddTag(Qorda::KGLMediaTagList::tagEndLoopPoint, L"2000");
        tags.AddTag(Qorda::KGLMediaTagList::tagTitle, L"曲名");
        tags.AddTag(Qorda::KGLMediaTagList::tagVocalPlayer, L"歌手");
        tags.AddTag(Qorda::KGLMediaTagList::tagComposer, L"作曲");
        tags.AddTag(Qorda::KGLMediaTagList::tagArranger, L"編曲");
        KSystem::KString description;
        tags.FormatDescription(description);
        QMASoundInfo info = LappedInfo(kQMALappedTransform, kQMAHuffman, 1, 8);
        const Bytes file = WriteSoundFile(info, Signal(info, 2205), 400, 2, description.GetBuffer());
        if (!file.empty())
            seeds.push_back(Fuzz::MakeSeed("mono with loop points and texts", file));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KSystem::KSmartBuffer file;
        KovaraGL::KGLQMAAudioDecoder decoder;
        if (!OpenChecked(decoder, file, input, check))
            return;
        // A piece is one packet: at most 2^20 frames of two 16-bit samples.
        ReadOpened(decoder, kQMAMaxPacketFrames * 4, false, check);
    }
};

Fuzz::Registration<WaveDecoderReader> s_waveDecoder;
Fuzz::Registration<QMADecoderReader> s_qmaDecoder;

} // namespace
