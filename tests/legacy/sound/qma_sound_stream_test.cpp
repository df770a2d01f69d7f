// QMA sound streams: the loop points of the description tags, the mode-2
// loop end, streamed output (modes 0 and 1, rendered by the mixer in stream
// mode) equal to the decoded data, streamed loops, Stop waiting for the
// outstanding blocks, ShareData between the modes.
#include "legacy/sound/qma_sound_stream.h"
#include "tests/legacy/sound/sound_test_support.h"
#include "codec/kernels/qdi_transform.h"
#include "common/kovaragl/kgl_codec_kernels.h"
#include "tests/support/kovaragl/qma_file_helpers.h"

#include <gtest/gtest.h>

using namespace LegacySoundTest;

namespace {

const uint32_t kFrames = 100000;

// A 16-bit mono file of kFrames samples in packets of 8192 that loops
// from 44100 to 88200.
const QMATest::Bytes &LoopFile()
{
    // Built once, on the first call, and shared by the tests. The tables are filled before
    // WriteSoundFile encodes with the lapped transform.
    static const QMATest::Bytes file = [] {
        qordaInitializeTransformTables();
        BuildDctTables();
        const QMASoundInfo info = QMATest::LappedInfo(kQMALappedTransform, kQMAHuffman, 1, 8);
        // The tag text is a label line followed by the loop start and end in samples. The 11800
        // samples after 88200 let the tests see whether the loop end is kept.
        return QMATest::WriteSoundFile(info, QMATest::Signal(info, kFrames), 8192, 3,
                                       L"\xFEFF#rewind-point\r\n44100,88200\r\n");
    }();
    return file;
}

// Each source has its own bytes and read position, so streams opened on different ones do not
// disturb each other. The bytes are declared before the file, so they are built first and outlive
// the file attached to them.
struct FileSource
{
    QMATest::Bytes bytes = LoopFile();
    NMemoryFile file;
    FileSource() { file.Attach(bytes.data(), static_cast<uint32_t>(bytes.size())); }
};

std::vector<int16_t> Render(StreamMixer &mixer, uint32_t samples)
{
    mixer.server.Render(samples);
    return Samples16(mixer.Take());
}

} // namespace

TEST(LegacyQMASoundStream, TagsGiveTheLoopAndTheDecodedDataLimitsALoopedPlay)
{
    ASSERT_FALSE(LoopFile().empty());
    FileSource source;
    RecordingServer server;
    QMASoundStream stream(&server);
    ASSERT_EQ(stream.OpenQMA(&source.file, QMASoundStream::modeDecoded), 0);
    EXPECT_EQ(stream.GetMode(), QMASoundStream::modeDecoded);
    EXPECT_EQ(stream.GetTagLoopStart(), 44100u);
    EXPECT_EQ(stream.GetTagLoopEnd(), 88200u);
    ASSERT_EQ(stream.GetDataBytes(), kFrames * 2);
    EXPECT_EQ(stream.GetFormat()->nSamplesPerSec, 44100u);
    // With loop the tag end limits the sound; the loop start is the
    // caller's (0 for -1).
    ASSERT_EQ(stream.Play(-1, true, nullptr), 0);
    EXPECT_EQ(stream.m_nEnd, 88200u);
    EXPECT_EQ(stream.m_nLoopStart, 0u);
    // Blocks last an eighth of a second: 5512 samples after rounding down.
    EXPECT_EQ(stream.GetBlockSamples(), 44100u / 8);
    // Without loop the decoded data plays to its own end at 100000, past the tag. In
    // modeStreamMemory a play without loop stops at 88200, as AStreamWithoutLoopEndsAtTheTagEnd
    // checks.
    ASSERT_EQ(stream.Play(-1, false, nullptr), 0);
    EXPECT_EQ(stream.m_nEnd, kFrames);
}

TEST(LegacyQMASoundStream, StreamedOutputEqualsTheDecodedDataAndLoopsAtTheTags)
{
    FileSource decodedSource;
    QMASoundStream decoded;
    ASSERT_EQ(decoded.OpenQMA(&decodedSource.file, QMASoundStream::modeDecoded), 0);
    const int16_t *pcm = reinterpret_cast<const int16_t *>(decoded.GetData());

    for (uint32_t mode : {QMASoundStream::modeStreamFile, QMASoundStream::modeStreamMemory})
    {
        SCOPED_TRACE(mode);
        // The source and the mixer are declared before the stream and so destroyed after it; the
        // stream reads from the one and hands its blocks to the other.
        FileSource source;
        StreamMixer mixer;
        // Stereo output: unit gains then add exactly (the MMX form of mono
        // mixing drops two bits).
        ASSERT_EQ(mixer.Open(44100, 2, 16), 0);
        QMASoundStream stream(&mixer.server);
        ASSERT_EQ(stream.OpenQMA(&source.file, mode), 0);
        ASSERT_EQ(stream.Play(-1, true, nullptr), 0);
        EXPECT_GT(stream.GetOutstandingBlocks(), 0u);
        const std::vector<int16_t> out = Render(mixer, 88200 + 30000);
        // 16384 values are 8192 stereo frames. Output comes in whole blocks, not in the exact
        // amount asked for, so the comparison after the wrap also checks out.size().
        ASSERT_EQ(out.size() % 16384, 0u);
        // The mono sound goes to both output channels: the left one (2 * i) is compared for the
        // first pass, the right one (the + 1) after the wrap.
        for (uint32_t i = 0; i < 88200; ++i)
            ASSERT_EQ(out[2 * i], pcm[i]) << i;
        // The wrap decodes again from the key point before 44100: it gives
        // what a seek of the player to 44100 gives.
        FileSource seekSource;
        QMADynamicPlayer player;
        ASSERT_EQ(player.Open(&seekSource.file, -1), 0);
        uint32_t bytes = 0;
        uint32_t offset = 0;
        // The block may begin before the wanted sample: offset is the number of bytes from its
        // start to sample 44100, which leaves (bytes - offset) / 2 samples to compare.
        void *block = player.GetWaveBufferFrom(44100, &bytes, &offset);
        ASSERT_NE(block, nullptr);
        const int16_t *again = reinterpret_cast<const int16_t *>(static_cast<uint8_t *>(block) + offset);
        for (uint32_t i = 0; i < (bytes - offset) / 2 && 2 * (88200 + i) < out.size(); ++i)
            ASSERT_EQ(out[2 * (88200 + i) + 1], again[i]) << i;
        player.DeleteWaveBuffer(block);
        EXPECT_TRUE(stream.IsPlaying());
        // A looped stream does not end by itself. Once Stop returns, the mixer has given back its
        // blocks, hence the 0 below.
        EXPECT_EQ(stream.Stop(), 0);
        EXPECT_EQ(stream.GetOutstandingBlocks(), 0u);
        EXPECT_FALSE(stream.IsPlaying());
    }
}

TEST(LegacyQMASoundStream, AStreamWithoutLoopEndsAtTheTagEnd)
{
    FileSource source;
    StreamMixer mixer;
    ASSERT_EQ(mixer.Open(44100, 1, 16), 0);
    QMASoundStream stream(&mixer.server);
    ASSERT_EQ(stream.OpenQMA(&source.file, QMASoundStream::modeStreamMemory), 0);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(stream.Play(false, event), 0);
    // The 3 * 8192 samples beyond the tag end give the mixer time to finish the last blocks and
    // return them, before the event is tested without waiting.
    const std::vector<int16_t> out = Render(mixer, 88200 + 3 * 8192);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(stream.IsPlaying());
    EXPECT_EQ(stream.GetOutstandingBlocks(), 0u);
    // Silence from 88200 on shows that none of the file's remaining samples were played.
    for (uint32_t i = 88200; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0) << i;
    CloseHandle(event);
}

TEST(LegacyQMASoundStream, StopReturnsWhenABlockIsHeldBack)
{
    // A server whose Stop keeps the blocks: Stop gives up after its wait.
    struct HoldingServer : RecordingServer
    {
        NSLResult Stop(NWaveStreamBuffer *) override { return 0; }
    } server;
    FileSource source;
    QMASoundStream stream(&server);
    ASSERT_EQ(stream.OpenQMA(&source.file, QMASoundStream::modeStreamMemory), 0);
    ASSERT_EQ(stream.Play(false, nullptr), 0);
    ASSERT_EQ(stream.GetOutstandingBlocks(), 1u);
    // Stop returns 0 although a block is still out, so its result does not tell whether the server
    // has let go of the buffers; GetOutstandingBlocks() does.
    EXPECT_EQ(stream.Stop(), 0);
    EXPECT_FALSE(stream.IsPlaying());
    EXPECT_EQ(stream.GetOutstandingBlocks(), 1u);
}

TEST(LegacyQMASoundStream, ShareDataFollowsTheOthersMode)
{
    FileSource source;
    QMASoundStream memory;
    ASSERT_EQ(memory.OpenQMA(&source.file, QMASoundStream::modeStreamMemory), 0);
    // This stream opens no file itself: its mode and its tag loop points come from the stream it
    // shares with.
    QMASoundStream fromMemory;
    ASSERT_EQ(fromMemory.ShareData(&memory), 0);
    EXPECT_EQ(fromMemory.GetMode(), QMASoundStream::modeStreamMemory);
    EXPECT_EQ(fromMemory.GetTagLoopEnd(), 88200u);

    FileSource fileSource;
    QMASoundStream streamed;
    ASSERT_EQ(streamed.OpenQMA(&fileSource.file, QMASoundStream::modeStreamFile), 0);
    QMASoundStream fromFile;
    ASSERT_EQ(fromFile.ShareData(&streamed), 0);
    EXPECT_EQ(fromFile.GetMode(), QMASoundStream::modeStreamFile);

    FileSource decodedSource;
    QMASoundStream decoded;
    ASSERT_EQ(decoded.OpenQMA(&decodedSource.file, QMASoundStream::modeDecoded), 0);
    QMASoundStream fromDecoded;
    ASSERT_EQ(fromDecoded.ShareData(&decoded), 0);
    EXPECT_EQ(fromDecoded.GetMode(), QMASoundStream::modeDecoded);
    // The pointers are equal, not just the contents: the decoded data is shared and not copied.
    EXPECT_EQ(fromDecoded.GetData(), decoded.GetData());
    EXPECT_EQ(fromDecoded.GetDataBytes(), decoded.GetDataBytes());
}

TEST(LegacyQMASoundStream, FilesThatAreNotQMAAreRefused)
{
    Bytes junk(200, 0x5A);
    NMemoryFile file;
    file.Attach(junk.data(), static_cast<uint32_t>(junk.size()));
    QMASoundStream stream;
    for (uint32_t mode : {0u, 1u, 2u})
    {
        // A failed open may have moved the position. Without the rewind, a later mode could be
        // refused for lack of bytes and not for their content.
        file.Seek(0, NSLFileObject::FromBegin);
        EXPECT_STREQ(nslGetResultText(stream.OpenQMA(&file, mode)), QMASoundStream::OpenFailedMessage());
        EXPECT_EQ(stream.GetData(), nullptr);
    }
}
