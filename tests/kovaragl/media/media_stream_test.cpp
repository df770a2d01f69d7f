// The media stream interfaces: the optional-information record, the decoder
// stream's block loop over a scripted decoder, a class with an audio and a
// video face, and the audio player interface's two-channel conveniences.
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/media/kgl_audio_decoder.h"
#include "common/kovaragl/media/kgl_audio_player_interface.h"
#include "common/kovaragl/media/kgl_media_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// A decoder whose pieces are scripted frame counts of 16-bit mono PCM whose
// sample values are the frame numbers; it counts its calls.
class ScriptedDecoder : public KGLAudioDecoderInterface
{
public:
    // Each entry of blocks is the frame count of one DecodeNext call. The default format is 16-bit
    // mono at 8000, so a frame takes 2 bytes.
    explicit ScriptedDecoder(std::vector<uint32_t> blocks, KGLSoundFormat format = {0, 8000, 1, 16})
        : m_blocks(std::move(blocks)), m_format(format)
    {}
    KGLAudioDecoderInterface *CreateInstance() override { return nullptr; }
    int Open(const wchar_t *, KSystem::KEnvironmentInterface *) override { return 1; }
    int OpenFile(KSystem::KFileInterface *, bool) override { return 1; }
    int Close() override { return 0; }
    int GetFormat(KGLSoundFormat &format) override
    {
        format = m_format;
        return 0;
    }
    int GetOptinalInfo(KGLAudioDecoderInfo &info) override
    {
        // Reports success with a cleared record unless m_infoResult says otherwise, which lets one
        // class play both a decoder without information and one that fails.
        ClearInfo(info);
        return m_infoResult;
    }
    // A fixed length that fits the 3 + 5 frames most scripts below deliver; it is not worked out
    // from the script.
    int64_t GetTotalLength() override { return 8; }
    int SeekPosition(int64_t nSample) override
    {
        ++seeks;
        // Changes only the number of the next sample. The decoded piece and the place in the
        // script stay, so dropping the held block is left to the stream, and that is what the seek
        // test checks.
        m_nextFrame = static_cast<uint32_t>(nSample);
        return 0;
    }
    uint32_t DecodeNext() override
    {
        ++decodes;
        // Cleared before the end check, so after the last block ReadDecodedBuffer has nothing to
        // give either.
        m_piece.clear();
        if (m_nextBlock >= m_blocks.size())
            return 0;
        // Numbers run on from block to block: a script of {3, 5} gives 0 to 2, then 3 to 7. After
        // a seek to 100 the next block starts at 100.
        for (uint32_t i = 0; i < m_blocks[m_nextBlock]; ++i)
            m_piece.push_back(static_cast<int16_t>(m_nextFrame++));
        ++m_nextBlock;
        // The answer is in bytes, so 3 frames give 6. An answer of 0 marks the end.
        return static_cast<uint32_t>(m_piece.size() * 2);
    }
    uint32_t ReadDecodedBuffer(void *pBuffer, uint32_t nBytes, uint32_t nOffset) override
    {
        ++reads;
        const uint32_t held = static_cast<uint32_t>(m_piece.size() * 2);
        // Has to come before the subtraction below, which is unsigned and would wrap for an offset
        // past the end.
        if (nOffset >= held)
            return 0;
        // Gives what is left when more is asked for: with 10 bytes held and offset 2, a request
        // for 100 gets 8.
        const uint32_t n = nBytes < held - nOffset ? nBytes : held - nOffset;
        std::memcpy(pBuffer, reinterpret_cast<const uint8_t *>(m_piece.data()) + nOffset, n);
        return n;
    }

    int decodes = 0, reads = 0, seeks = 0;
    int m_infoResult = 0;

private:
    std::vector<uint32_t> m_blocks;
    KGLSoundFormat m_format;
    size_t m_nextBlock = 0;
    uint32_t m_nextFrame = 0;
    std::vector<int16_t> m_piece;
};

// A decoder that reports its deletion.
class TrackedDecoder : public ScriptedDecoder
{
public:
    // Has an empty script and is there for its destructor alone. The counter belongs to the test
    // and must outlive the decoder.
    explicit TrackedDecoder(int *pDeleted) : ScriptedDecoder({}), m_pDeleted(pDeleted) {}
    ~TrackedDecoder() override { ++*m_pDeleted; }
    int *m_pDeleted;
};

// Counts its deletion in the test's variable, so the file must not outlive that variable.
class TrackedFile : public KSystem::KSmartBuffer
{
public:
    explicit TrackedFile(int *pDeleted) : m_pDeleted(pDeleted) {}
    ~TrackedFile() override { ++*m_pDeleted; }
    int *m_pDeleted;
};

// A reader of an AVI-like container: audio first face, video second.
class TwoFacedStream : public KGLAudioInputStream, public KGLVideoInputStream
{
    // Goes with the implementation macro below, which names both stream interfaces as bases; that
    // is what lets a cast reach either face from the other.
    NSL_DECLARE_RUNTIME_CLASS(TwoFacedStream)

public:
    int GetAudioFormat(KGLSoundFormat *) override { return 1; }
    int GetAudioOptinalInfo(KGLMediaOptionalInfo *) override { return 1; }
    uint64_t GetAudioLength() override { return 0; }
    uint32_t ReadAudio(void *, uint32_t) override { return 0; }
    int SeekAudio(uint64_t) override { return 1; }
    int GetImageFormat(KGLImageInfo *) override { return 1; }
    int GetVideoOptinalInfo(KGLMediaOptionalInfo *) override { return 1; }
    // The one distinctive answer in this class. GetAudioLength gives 0, so a call that lands on
    // the wrong face can be told apart.
    uint64_t GetVideoLength() override { return 7; }
    int64_t GetVideoDuration() override { return 0; }
    int ReadFrame(const KGLImageInfo *, void *) override { return 1; }
    int SeekFrame(uint64_t) override { return 1; }
};

std::vector<int16_t> Read(KGLAudioDecoderStream &stream, uint32_t samples, uint32_t *pRead)
{
    // Four samples longer than asked and filled with -1, leaving a little room past the request.
    std::vector<int16_t> out(samples + 4, -1);
    *pRead = stream.ReadAudio(out.data(), samples);
    // Cut to the count the stream reported, so comparing the result checks the count as well as
    // the samples.
    out.resize(*pRead);
    return out;
}

} // namespace

NSL_IMPLEMENT_RUNTIME_CLASS(TwoFacedStream, KovaraGL::KGLAudioInputStream, KovaraGL::KGLVideoInputStream)

TEST(MediaOptionalInfo, CopyAssignAndDecoderConversion)
{
    KGLMediaOptionalInfo fresh;
    EXPECT_EQ(0, fresh.m_nFlags);
    EXPECT_EQ(0, fresh.m_nLoopStart);
    EXPECT_EQ(0u, fresh.m_strTitle.GetLength());

    const wchar_t *title = L"タイトル";
    KGLAudioDecoderInfo info;
    // The record is a plain struct without initial values, so it is cleared before single members
    // are set.
    KGLAudioDecoderInterface::ClearInfo(info);
    // The six low bits, matched below against the six named flags.
    info.flags = 0x3F;
    info.loopStart = 1000;
    info.loopEnd = 5000;
    info.pwszTitle = title;
    info.pwszVocalPlayer = L"V";
    info.pwszComposer = L"C";
    info.pwszArranger = L"A";
    KGLMediaOptionalInfo converted;
    converted.AssignDecoderInfo(info);
    EXPECT_EQ(KGLMediaOptionalInfo::flagLoopStart | KGLMediaOptionalInfo::flagLoopEnd |
                  KGLMediaOptionalInfo::flagTitle | KGLMediaOptionalInfo::flagVocalPlayer |
                  KGLMediaOptionalInfo::flagComposer | KGLMediaOptionalInfo::flagArranger,
              converted.m_nFlags);
    EXPECT_EQ(1000, converted.m_nLoopStart);
    EXPECT_EQ(5000, converted.m_nLoopEnd);
    EXPECT_TRUE(converted.m_strTitle == title);
    EXPECT_TRUE(converted.m_strPlayer == L"V");
    EXPECT_TRUE(converted.m_strComposer == L"C");
    EXPECT_TRUE(converted.m_strArranger == L"A");
    // Converting twice into one record does not double the texts.
    converted.AssignDecoderInfo(info);
    EXPECT_TRUE(converted.m_strTitle == title);

    KGLMediaOptionalInfo copy(converted);
    EXPECT_EQ(converted.m_nFlags, copy.m_nFlags);
    EXPECT_EQ(5000, copy.m_nLoopEnd);
    EXPECT_TRUE(copy.m_strArranger == L"A");
    KGLMediaOptionalInfo assigned;
    // Existing text has to be replaced, not added to.
    assigned.m_strTitle = L"old";
    assigned.AssignFrom(copy);
    EXPECT_TRUE(assigned.m_strTitle == title);
    EXPECT_EQ(1000, assigned.m_nLoopStart);
    // The copies are the copies' own.
    copy.m_strTitle = L"x";
    EXPECT_TRUE(assigned.m_strTitle == title);

    // Only the flags that are set carry their members.
    info.flags = KGLAudioDecoderInfo::flagComposer;
    // The info still holds the title and the loop start of 1000 from above; only its flags
    // changed. So the 0 and the empty title below show that the flags decide what is copied.
    KGLMediaOptionalInfo partial;
    partial.AssignDecoderInfo(info);
    EXPECT_EQ(KGLMediaOptionalInfo::flagComposer, partial.m_nFlags);
    EXPECT_EQ(0, partial.m_nLoopStart);
    EXPECT_EQ(0u, partial.m_strTitle.GetLength());
}

TEST(AudioDecoderStream, ReadsAcrossBlocksAndSeeksDropTheBlock)
{
    // Three blocks, the last with no frames, so the end is reached through a decode that yields 0
    // bytes.
    ScriptedDecoder decoder({3, 5, 0});
    KGLAudioDecoderStream stream(&decoder, false);
    KGLSoundFormat format = {};
    ASSERT_EQ(0, stream.GetAudioFormat(&format));
    EXPECT_EQ(8000u, format.frequency);
    EXPECT_EQ(8u, stream.GetAudioLength());

    uint32_t n = 0;
    // Spans the first block into the second.
    EXPECT_EQ((std::vector<int16_t>{0, 1, 2, 3}), Read(stream, 4, &n));
    EXPECT_EQ(4u, n);
    // Four samples take all 3 of the first block and 1 of the second, hence two decodes. The other
    // 4 stay in the stream for the next read.
    EXPECT_EQ(2, decoder.decodes);
    // The end: only what is left, then nothing.
    EXPECT_EQ((std::vector<int16_t>{4, 5, 6, 7}), Read(stream, 10, &n));
    EXPECT_EQ(4u, n);
    // Reading again at the end must go on giving 0, not repeat the last block.
    Read(stream, 10, &n);
    EXPECT_EQ(0u, n);

    // A seek drops the rest of the block: the next read decodes afresh.
    ScriptedDecoder second({3, 5});
    // The stream is used again with another decoder, so nothing of the first one's block or end
    // state may carry over.
    stream.AttachDecoder(&second, false);
    // Takes 1 of 3 samples and leaves 2 held. If the seek kept them, the read after it would begin
    // with 1 and not 100, and no second decode would happen.
    Read(stream, 1, &n);
    EXPECT_EQ(1, second.decodes);
    ASSERT_EQ(0, stream.SeekAudio(100));
    EXPECT_EQ((std::vector<int16_t>{100, 101}), Read(stream, 2, &n));
    EXPECT_EQ(2, second.decodes);

    // A count whose byte size passes 32 bits reads what there is, not a
    // wrapped handful.
    ScriptedDecoder third({3, 5});
    // At 2 bytes a sample, 0x80000001 samples make 0x100000002 bytes, which cut to 32 bits is 2
    // bytes, or one sample. The right answer is all 8 samples of the script, and these fit the
    // buffer of 16.
    stream.AttachDecoder(&third, false);
    std::vector<int16_t> big(16, -1);
    EXPECT_EQ(8u, stream.ReadAudio(big.data(), 0x80000001u));
    EXPECT_EQ(7, big[7]);
    // The first sample past the end is still the filler, so nothing was written beyond the 8.
    EXPECT_EQ(-1, big[8]);
}

TEST(AudioDecoderStream, NoFormatNoDecoderAndOwnership)
{
    // 4-bit mono is no format: nothing is asked of the decoder.
    ScriptedDecoder nibbles({3}, {0, 8000, 1, 4});
    KGLAudioDecoderStream stream(&nibbles, false);
    int16_t buffer[8];
    EXPECT_EQ(0u, stream.ReadAudio(buffer, 4));
    // Four bits make no whole byte per sample, so there is no usable block size. Both counters at
    // 0 show that the stream turned the format down before decoding.
    EXPECT_EQ(0, nibbles.decodes);
    EXPECT_EQ(0, nibbles.reads);

    // Without a decoder, the calls that return a status answer 1 and the ones that return a count
    // answer 0.
    KGLAudioDecoderStream empty;
    KGLSoundFormat format;
    KGLMediaOptionalInfo info;
    EXPECT_EQ(1, empty.GetAudioFormat(&format));
    EXPECT_EQ(0u, empty.GetAudioLength());
    EXPECT_EQ(0u, empty.ReadAudio(buffer, 4));
    EXPECT_EQ(1, empty.SeekAudio(0));
    EXPECT_EQ(1, empty.GetAudioOptinalInfo(&info));

    // A decoder without information: flags 0, empty texts; a decoder's own
    // failure is passed on.
    ScriptedDecoder plain({1});
    empty.AttachDecoder(&plain, false);
    // Stale flags are put in first, so the 0 below has to come from the call.
    info.m_nFlags = 0x3F;
    EXPECT_EQ(0, empty.GetAudioOptinalInfo(&info));
    EXPECT_EQ(0, info.m_nFlags);
    EXPECT_EQ(0u, info.m_strTitle.GetLength());
    // An unusual value, so the check tells the decoder's own status from a general failure of 1.
    plain.m_infoResult = 7;
    EXPECT_EQ(7, empty.GetAudioOptinalInfo(&info));

    // Owned decoders die with the stream or the next attachment.
    int deleted = 0;
    {
        // The first decoder is deleted when the second is attached, the second when the scope
        // ends, so the count goes from 1 to 2.
        KGLAudioDecoderStream owner(new TrackedDecoder(&deleted), true);
        owner.AttachDecoder(new TrackedDecoder(&deleted), true);
        EXPECT_EQ(1, deleted);
    }
    EXPECT_EQ(2, deleted);

    // An owned file that no decoder accepts is deleted once; a borrowed one
    // is left alone.
    KGLAudioDecoderManager::Initialize();
    int files = 0;
    TrackedFile *pFile = new TrackedFile(&files);
    // 18 is the length of the text without its closing null. The position must go back to 0
    // afterwards, or the decoders would be offered the end of the file.
    pFile->Write("not a sound at all", 18);
    pFile->Seek(0, KSystem::KFileInterface::seekBegin);
    EXPECT_EQ(1, empty.Open(pFile, true));
    // The failed open has already deleted the file, so pFile must not be used or deleted after
    // this.
    EXPECT_EQ(1, files);
    // On the stack and counted in the same variable, so the count staying at 1 shows that the
    // stream left it alone. Its own destructor adds to the count at the end of the test, when
    // files still exists.
    TrackedFile borrowed(&files);
    borrowed.Write("not a sound at all", 18);
    borrowed.Seek(0, KSystem::KFileInterface::seekBegin);
    EXPECT_EQ(1, empty.Open(&borrowed, false));
    EXPECT_EQ(1, files);
    // The failed opens also leave no decoder behind, although a borrowed one was attached before.
    EXPECT_EQ(nullptr, empty.GetDecoder());
}

TEST(MediaStreamInterfaces, TwoFacesAnswerBothAndCastToTheVideoFace)
{
    TwoFacedStream stream;
    // The object is entered through its audio face, so the cast below has to cross over to the
    // other base.
    NSLObject *pObject = static_cast<KGLAudioInputStream *>(&stream);
    EXPECT_TRUE(pObject->IsKindOf(&KGLAudioInputStream::m_RuntimeClass));
    EXPECT_TRUE(pObject->IsKindOf(&KGLVideoInputStream::m_RuntimeClass));
    EXPECT_FALSE(pObject->IsKindOf(&KGLVideoOutputStream::m_RuntimeClass));
    void *pVideo = pObject->DynamicCast(&KGLVideoInputStream::m_RuntimeClass);
    EXPECT_EQ(static_cast<void *>(static_cast<KGLVideoInputStream *>(&stream)), pVideo);
    // The two faces lie at different addresses, so a cast that just returned the object's own
    // pointer would fail here.
    EXPECT_NE(static_cast<void *>(static_cast<KGLAudioInputStream *>(&stream)), pVideo);
    // Turning the void pointer back is valid only because DynamicCast returned the exact address
    // of the video face. The 7 confirms that the call arrives there.
    EXPECT_EQ(7u, static_cast<KGLVideoInputStream *>(pVideo)->GetVideoLength());
    // Asked through the video face the object still answers for audio.
    NSLObject *pFromVideo = static_cast<KGLVideoInputStream *>(&stream);
    EXPECT_EQ(static_cast<void *>(static_cast<KGLAudioInputStream *>(&stream)),
              pFromVideo->DynamicCast(&KGLAudioInputStream::m_RuntimeClass));
}

namespace {

// A player of the interface whose volume calls are scripted.
class VolumePlayer : public KGLAudioPlayerInterface
{
public:
    int Open(const wchar_t *, int64_t, KSystem::KEnvironmentInterface *) override { return 1; }
    int OpenFile(KSystem::KFileInterface *, bool, int64_t) override { return 1; }
    KGLAudioPlayerInterface *ClonePlayer() override { return nullptr; }
    int Close() override { return 0; }
    int Play(int64_t) override { return 1; }
    int Stop() override { return 1; }
    int SetLoop(bool, int64_t, int64_t) override { return 1; }
    int Pause() override { return 1; }
    int Restart() override { return 1; }
    int GetVolume(float *pVolumes, uint32_t n) override
    {
        // Recorded before the failure branch, so the test can check the requested count even when
        // the call fails.
        askedCount = n;
        if (fail)
        {
            pVolumes[0] = 9.0f; // a failing player may scribble
            return 1;
        }
        // Writes two values whatever n is, so callers must pass room for at least two.
        pVolumes[0] = 0.25f;
        pVolumes[1] = 0.75f;
        return 0;
    }
    int SetVolume(const float *pVolumes, uint32_t n) override
    {
        // Copies the values, since the caller's array may be gone by the time the test looks.
        given.assign(pVolumes, pVolumes + n);
        return 0;
    }
    bool IsPlaying() override { return false; }
    bool IsPaused() override { return false; }
    uint32_t GetSampleFrequency() override { return 0; }
    int64_t GetTotalLength() override { return 0; }
    int64_t GetPosition() override { return 0; }
    void SeekPosition(int64_t) override {}
    KGLAudioInputStream *GetAudioInputStream() override { return nullptr; }
    void ReservedHook(uint32_t) override {}
    void SetMutex(KSystem::KSharableMutex *) override {}
    using KGLAudioPlayerInterface::GetVolume;
    using KGLAudioPlayerInterface::SetVolume;

    bool fail = false;
    uint32_t askedCount = 0;
    std::vector<float> given;
};

} // namespace

TEST(AudioPlayerInterface, TwoChannelVolumeConveniences)
{
    // The two-argument calls can be used on this class because its using declarations bring them
    // in; its overrides of the same names would otherwise hide them.
    VolumePlayer player;
    // Two different markers, so both an output that was written to and a swapped pair would show.
    float left = -1.0f, right = -2.0f;
    player.fail = true;
    EXPECT_EQ(1, player.GetVolume(left, right));
    EXPECT_EQ(2u, player.askedCount);
    // The 9.0 that the failing player wrote must not get here, so the convenience has to read into
    // an array of its own and copy it out only on success.
    EXPECT_EQ(-1.0f, left);
    EXPECT_EQ(-2.0f, right);
    player.fail = false;
    EXPECT_EQ(0, player.GetVolume(left, right));
    EXPECT_EQ(0.25f, left);
    EXPECT_EQ(0.75f, right);

    EXPECT_EQ(0, player.SetVolume(0.5f, 0.125f));
    // Both values arrive in one call, left first.
    EXPECT_EQ((std::vector<float>{0.5f, 0.125f}), player.given);
}
