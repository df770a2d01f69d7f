// RIFF WAVE files through the previous generation's wave sound
// (legacy_wave_file): LoadWaveFile over PCM files of 8 and 16 bits, one
// with chunks before "fmt " and odd chunks with pad bytes, and a compressed
// format with its extra bytes.  Every input loads or is refused with a
// result word, a loaded sound never holds more data than the file had, and
// what loads saves again.
#include "fuzz_harness.h"

#include "base/system/nsl_file_object.h"
#include "legacy/sound/nwave_sound.h"
#include "tests/support/legacy/qdi_file_helpers.h"

#include <string>

namespace {

using LegacyQdiFile::Bytes;

// Low byte first, as RIFF stores its numbers: 0x1234 is written as 34 12.
void Put16(Bytes &b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void Put32(Bytes &b, uint32_t v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// The id must have at least four characters, as exactly four are copied. The length field counts
// the body without its pad byte: a body of 5 bytes says 5 but takes 8 + 5 + 1 = 14 bytes in the
// file.
void PutChunk(Bytes &b, const char *id, const Bytes &body)
{
    b.insert(b.end(), id, id + 4);
    Put32(b, static_cast<uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    if ((body.size() & 1) != 0)
        b.push_back(0);
}

Bytes Format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t align, const Bytes &extra)
{
    Bytes f;
    Put16(f, tag);
    Put16(f, channels);
    Put32(f, rate);
    Put32(f, rate * align);
    Put16(f, align);
    Put16(f, bits);
    // Plain PCM, tag 1, ends after 16 bytes and its extra bytes are ignored. Other tags add a
    // 16-bit count and the extra bytes, so the compressed seed's format has 16 + 2 + 2 = 20.
    if (tag != 1) {
        Put16(f, static_cast<uint16_t>(extra.size()));
        f.insert(f.end(), extra.begin(), extra.end());
    }
    return f;
}

Bytes WaveFile(const Bytes &format, uint32_t dataBytes, bool withList)
{
    // The RIFF length stays zero until all chunks are written and the size is known.
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    // A chunk of odd length before "fmt " makes the reader step over something it does not need,
    // pad byte included; missing the pad would put every later chunk header one byte off.
    if (withList)
        PutChunk(b, "LIST", {'I', 'N', 'F', 'O', 'x'});
    PutChunk(b, "fmt ", format);
    if (withList)
        PutChunk(b, "fact", {1, 2, 3});
    Bytes data(dataBytes);
    // The values run through all 256 bytes before they repeat, because 37 is odd: 11, 48, 85 and
    // so on.
    for (uint32_t i = 0; i < dataBytes; ++i)
        data[i] = static_cast<uint8_t>(i * 37 + 11);
    PutChunk(b, "data", data);
    // The length leaves out the first 8 bytes, the "RIFF" mark and the field itself. The 8-bit
    // seed has 12 + 24 + 310 = 346 bytes, so 338 is stored, low byte first.
    const uint32_t riff = static_cast<uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i)
        b[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
    return b;
}

class LegacyWaveFileReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "legacy_wave_file"; }
    uint32_t SeedNumber() const override { return 0x3A57; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("8-bit mono", WaveFile(Format(1, 1, 11025, 8, 1, {}), 301, false)));
        seeds.push_back(Fuzz::MakeSeed("16-bit stereo", WaveFile(Format(1, 2, 44100, 16, 4, {}), 400, false)));
        seeds.push_back(Fuzz::MakeSeed("odd chunks", WaveFile(Format(1, 1, 22050, 16, 2, {}), 200, true)));
        seeds.push_back(
            Fuzz::MakeSeed("compressed", WaveFile(Format(0x11, 1, 22050, 4, 256, {0xF9, 0x01}), 512, false)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        LegacyQdiFile::ReadFile file(input);
        NWaveSound sound;
        const NSLResult result = sound.LoadWaveFile(&file.file);
        if (check.Intact())
            check.Expect(result == 0, "LoadWaveFile: seed refused");
        // After a refusal both pointers must be null, so that no half-loaded sound can be taken
        // for a usable one.
        if (result != 0) {
            check.Expect(sound.GetData() == nullptr && sound.GetFormat() == nullptr,
                         "LoadWaveFile: a refused file left data");
            return;
        }
        check.Expect(sound.GetFormat() != nullptr, "LoadWaveFile: success without a format");
        // The length in the "data" header may be mutated to any value; the sound must report no
        // more than the input could have supplied.
        check.Expect(sound.GetDataBytes() <= input.size(), "LoadWaveFile: more data than the file");
        check.Expect(sound.GetFormatSize() >= NWaveSound::kMinFormatChunk &&
                         sound.GetFormatSize() <= NWaveSound::kMaxFormatChunk,
                     "LoadWaveFile: format size outside the limits");
        NMemoryFile out;
        // Create must come first, and the && keeps SaveWaveFile from running on a memory file that
        // was not created. Mutated files that load are held to this as well as the seeds.
        check.Expect(out.Create(4096) == 0 && sound.SaveWaveFile(&out) == 0, "SaveWaveFile of a loaded sound");
    }
};

Fuzz::Registration<LegacyWaveFileReader> s_legacyWaveFile;

} // namespace
