// Whole QDI animation files through the previous generation's decoder
// (legacy_qdi_animation): Open in the caller's thread, every frame to the
// end, seeks back and forward and sound decoding, over lossless and lossy
// files of the QDI writer with sound and palettes; then the animation
// object's LoadImage.  Every input opens or is refused with a result word,
// and no record or sound packet is held beyond its limit.
#include "fuzz_harness.h"

#include "legacy/image/ngl_animation.h"
#include "legacy/image/qdi_animation.h"
#include "tests/support/legacy/qdi_animation_helpers.h"

namespace {

using LegacyQdiFile::Bytes;

class SoundAnimation : public QDIAnimation
{
public:
    bool OpenSoundOutput(uint32_t, uint32_t, uint32_t) override { return true; }
};

class LegacyQDIAnimationReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "legacy_qdi_animation"; }
    uint32_t SeedNumber() const override { return 0x2E55; }
    // A header may claim frame buffers up to the decoder's buffer limit.
    size_t AllocationCap() const override { return size_t(kQDIMaxBufferBytes) + (64u << 20); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        LegacyQdiAnimation::Spec lossless;
        lossless.info = LegacyQdiTest::LosslessInfo(qdiVersionLossless1, qdiArchitectureGamma, 1, 16, 8, 32);
        lossless.interval = 3;
        lossless.frames = 6;
        lossless.soundFrames = 300;
        LegacyQdiAnimation::Spec lossy;
        lossy.info = LegacyQdiTest::LossyInfo(qdiTransformDct, qdiSampling444, 1, 32, 16, 24);
        lossy.frames = 5;
        LegacyQdiAnimation::Spec palette;
        palette.info = LegacyQdiTest::LosslessInfo(qdiVersionLossless1, qdiArchitectureGamma, 0x01000001, 8, 8, 8);
        palette.frames = 4;
        palette.paletteAt = 2;
        const struct
        {
            const char *name;
            const LegacyQdiAnimation::Spec *spec;
        } kinds[] = {{"lossless with sound", &lossless}, {"lossy", &lossy}, {"palette", &palette}};
        for (const auto &kind : kinds) {
            const Bytes bytes = LegacyQdiAnimation::Write(*kind.spec);
            if (!bytes.empty())
                seeds.push_back(Fuzz::MakeSeed(kind.name, bytes));
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        {
            LegacyQdiFile::ReadFile file(input);
            SoundAnimation animation;
            const int32_t preload = (input.size() & 1) != 0 ? -3 : 0;
            const NSLResult result = animation.Open(&file.file, preload, 0);
            check.Expect(result == 0 || result == 1 ||
                             result == nslResultFromText(QDIAnimation::NoFileHeaderMessage()) ||
                             result == nslResultFromText(QDIAnimation::DecoderFailedMessage()),
                         "Open: unknown result");
            if (check.Intact())
                check.Expect(result == 0, "Open: seed refused");
            if (result == 0) {
                animation.StartSound();
                for (int i = 0; i < 64 && !animation.IsPastEnd(); ++i)
                    animation.NextFrame(0);
                const uint32_t count = animation.GetFrameCount();
                animation.SeekToFrame(static_cast<int32_t>(count / 2));
                animation.SeekToFrame(0);
                animation.NextFrame(2);
                animation.GetSkippableFrames(100);
            }
        }
        LegacyQdiFile::ReadFile file(input);
        NGLAnimation loaded;
        const NSLResult result = loaded.LoadImage(&file.file, nullptr, 0);
        if (check.Intact())
            check.Expect(result == 0, "LoadImage: seed refused");
        if (result == 0)
            check.Expect(loaded.GetImageInfo() != nullptr, "LoadImage: no current frame");
    }
};

Fuzz::Registration<LegacyQDIAnimationReader> s_legacyQdiAnimation;

} // namespace
