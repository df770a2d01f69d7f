// The QMA sound-file player and the QMA audio decoder over it: files written
// by the media-file writer decode as their packets decode directly, the
// reader wraps at the end, seeks decode only from the nearest key point,
// damaged packets are passed over, the description gives the optional
// information, and a file handed over is taken only when it opens.
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/media/kgl_qma_audio_decoder.h"
#include "common/kovaragl/media/kgl_sound_file_player.h"
#include "tests/support/kovaragl/qma_file_helpers.h"

#include "codec/kernels/qdi_transform.h"
#include "common/kovaragl/kgl_codec_kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace QMATest;
using KovaraGL::KGLAudioDecoderInfo;
using KovaraGL::KGLQMAAudioDecoder;
using Qorda::KGLSoundFilePlayer;

// A packet's position is its index times 700, which lets the tests name packets by number. The
// whole sound is 9 * 700 + 550 = 6850 frames.
const uint32_t kPacketFrames = 700;
// Ten packets, the last one short; lead packets 0, 3, 6 and 9.
const uint32_t kTotalFrames = 9 * kPacketFrames + 550;
const uint32_t kLeadEvery = 3;

// A player that notes the sample position of every packet it decodes.
class CountingPlayer : public KGLSoundFilePlayer
{
public:
    std::vector<uint64_t> m_decoded;

protected:
    int DecodePacket(PreloadBuffer *pPacket, void *pOutput) override
    {
        m_decoded.push_back(pPacket->m_nSamplePosition);
        return KGLSoundFilePlayer::DecodePacket(pPacket, pOutput);
    }
};

// A memory file that reports its deletion.
class TrackedFile : public KSystem::KSmartBuffer
{
public:
    // The flag is borrowed and written by the destructor, so it must outlive the file.
    explicit TrackedFile(bool *pDeleted) : m_pDeleted(pDeleted) {}
    ~TrackedFile() override { *m_pDeleted = true; }
    bool *m_pDeleted;
};

// Leaves the file at its beginning, where Open is to start reading.
void Fill(KSystem::KSmartBuffer &file, const Bytes &bytes)
{
    if (!bytes.empty())
        file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    file.Seek(0, KSystem::KFileInterface::seekBegin);
}

Bytes Slice(const Bytes &bytes, size_t from, size_t count)
{
    return Bytes(bytes.begin() + from, bytes.begin() + from + count);
}

std::vector<uint64_t> Positions(std::initializer_list<uint32_t> packets)
{
    std::vector<uint64_t> positions;
    for (uint32_t p : packets)
        positions.push_back(uint64_t(p) * kPacketFrames);
    return positions;
}

// Builds one sound file for the whole suite and decodes its packets directly, without the player.
// That PCM, 4 bytes per frame of 16-bit stereo, is the reference against which the tests hold what
// the player and the decoder return.
class SoundFilePlayerTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Both sets of tables must be ready before the writer and the decoders run, since encoding
        // and decoding work from them.
        qordaInitializeTransformTables();
        BuildDctTables();
        s_info = LappedInfo(kQMAStereoRotation, kQMAHuffman, 2, 8);
        s_file = WriteSoundFile(s_info, Signal(s_info, kTotalFrames), kPacketFrames, kLeadEvery);
        s_packets = ReadPackets(s_file);
        StreamDecoder decoder(newer, s_info);
        s_status = decoder.Decode(s_info, s_packets, s_reference);
    }

    // Checks the shared data before each test; a failed assertion here skips the test body, so no
    // test compares against a broken reference.
    void SetUp() override
    {
        ASSERT_FALSE(s_file.empty());
        ASSERT_EQ(0, s_status);
        ASSERT_EQ(10u, s_packets.size());
        ASSERT_EQ(size_t(kTotalFrames) * 4, s_reference.size());
    }

    // The reference PCM of frames [from, from + count).
    static Bytes Reference(uint64_t from, uint64_t count) { return Slice(s_reference, from * 4, count * 4); }

    static QMASoundInfo s_info;
    static Bytes s_file;
    static std::vector<Packet> s_packets;
    static Bytes s_reference;
    static int s_status;
};

QMASoundInfo SoundFilePlayerTest::s_info;
Bytes SoundFilePlayerTest::s_file;
std::vector<Packet> SoundFilePlayerTest::s_packets;
Bytes SoundFilePlayerTest::s_reference;
// Starts as a failure, so SetUp passes only once the reference decode has reported success.
int SoundFilePlayerTest::s_status = 1;

// Copies the bytes out, because the tests reuse the same buffer for the next packet.
Bytes Piece(const KSystem::KArray<uint8_t> &buffer, uint32_t offset = 0)
{
    return Bytes(buffer.GetBuffer() + offset, buffer.GetBuffer() + buffer.GetLength());
}

} // namespace

TEST_F(SoundFilePlayerTest, SequentialReadingDecodesThePacketsAndWraps)
{
    for (size_t i = 0; i < s_packets.size(); ++i)
        EXPECT_EQ(i % kLeadEvery == 0, s_packets[i].header.IsLead()) << i;
    KSystem::KSmartBuffer file;
    Fill(file, s_file);
    KGLSoundFilePlayer player;
    // The last argument keeps ownership with the test, as the file lives on the stack.
    ASSERT_EQ(0, player.Open(&file, 1, false));
    EXPECT_EQ(uint64_t(kTotalFrames), player.GetTotalSampleCount());
    EXPECT_EQ(1u, player.GetQueuedCount());
    // Nothing has been played: the next packet is the first.
    EXPECT_TRUE(player.IsNextDataRewound());
    Bytes pcm;
    KSystem::KArray<uint8_t> buffer;
    for (size_t i = 0; i < s_packets.size(); ++i)
    {
        ASSERT_NE(nullptr, player.GetNextWaveBuffer(buffer)) << i;
        const Bytes piece = Piece(buffer);
        pcm.insert(pcm.end(), piece.begin(), piece.end());
        // The last packet is left out because after it the player does report the rewind, which is
        // checked below.
        if (i + 1 < s_packets.size())
        {
            EXPECT_FALSE(player.IsNextDataRewound()) << i;
        }
    }
    EXPECT_EQ(s_reference, pcm);
    EXPECT_TRUE(player.IsNextDataRewound());
    // Shows the wrap itself: after the last packet the queue supplies packet 0 again. The caller
    // owns the returned buffer and deletes it.
    KGLSoundFilePlayer::PreloadBuffer *pFirst = player.GetNextPreloadBuffer();
    ASSERT_NE(nullptr, pFirst);
    EXPECT_EQ(0u, pFirst->m_nSamplePosition);
    EXPECT_EQ(kPacketFrames, pFirst->m_header.sampleCount);
    delete pFirst;
    // Every lead packet and the end of the stream became key points.
    const std::vector<uint64_t> expected = {0, 2100, 4200, 6300, kTotalFrames};
    // Reading once through was enough to build the index: lead packets 3, 6 and 9 lie at 2100,
    // 4200 and 6300, and the end at 6850.
    std::vector<uint64_t> keys;
    for (uint32_t i = 0; i < player.GetKeyPoints().GetLength(); ++i)
        keys.push_back(player.GetKeyPoints()[i].nSamplePosition);
    EXPECT_EQ(expected, keys);
}

TEST_F(SoundFilePlayerTest, SeeksDecodeOnlyFromTheNearestKeyPoint)
{
    KSystem::KSmartBuffer file;
    Fill(file, s_file);
    CountingPlayer player;
    ASSERT_EQ(0, player.Open(&file, 1, false));
    KSystem::KArray<uint8_t> buffer;
    uint32_t offset = 0;
    struct Seek
    {
        const char *what;
        uint64_t target;
        std::vector<uint64_t> decoded;
    };
    // The seeks share one player and their order matters, as each leaves key points and a queue
    // for the next. The fifth can start at packet 6 because the second seek found it; packet 9 is
    // itself a lead and needs no predecessor.
    const Seek seeks[] = {
        {"inside the queued first packet", 10, Positions({0})},
        // Only key point 0 is known: the headers up to the target are read
        // and the lead packet 6 found before it.
        {"forward past the index", 8 * kPacketFrames + 5, Positions({6, 7, 8})},
        {"backward to a known key point", kPacketFrames + 1, Positions({0, 1})},
        {"from the lead packet found by the scan", 7 * kPacketFrames + 699, Positions({6, 7})},
        {"the last, short packet", kTotalFrames - 1, Positions({9})},
    };
    for (const Seek &seek : seeks)
    {
        // Open has already queued packet 0, yet the first seek still logs it after this clear:
        // queued packets are decoded when they are handed out.
        player.m_decoded.clear();
        uint8_t *p = player.GetWaveBufferFrom(seek.target, buffer, offset);
        ASSERT_NE(nullptr, p) << seek.what;
        EXPECT_EQ(seek.decoded, player.m_decoded) << seek.what;
        // The division rounds down to the packet start: target 5605 gives 5600, and the 5 frames
        // left make a byte offset of 20.
        const uint64_t start = seek.target / kPacketFrames * kPacketFrames;
        EXPECT_EQ((seek.target - start) * 4, offset) << seek.what;
        // The length comes from the buffer because the last packet holds 550 frames, not 700.
        EXPECT_EQ(Reference(start, buffer.GetLength() / 4), Piece(buffer)) << seek.what;
    }
    // The first position past the end is already refused. 2^40 has 32 low zero bits, so a position
    // cut to 32 bits would pass for 0 and wrongly succeed.
    for (uint64_t target : {uint64_t(kTotalFrames), uint64_t(kTotalFrames) + 1, uint64_t(1) << 40})
        EXPECT_EQ(nullptr, player.GetWaveBufferFrom(target, buffer, offset)) << target;
}

TEST_F(SoundFilePlayerTest, SeeksInsideTheQueueDecodeNothingAgain)
{
    KSystem::KSmartBuffer file;
    Fill(file, s_file);
    CountingPlayer player;
    ASSERT_EQ(0, player.Open(&file, 1, false));
    KSystem::KArray<uint8_t> buffer;
    ASSERT_NE(nullptr, player.GetNextWaveBuffer(buffer)); // packet 1 now queued
    ASSERT_EQ(1u, player.GetQueuedCount());
    uint32_t offset = 0;
    // Drops packet 0 from the log, so what follows shows the seek's work alone.
    player.m_decoded.clear();
    // Frame 703 lies 3 frames into packet 1, hence the offset of 12 bytes. Packet 1 is no lead
    // packet, so it can be decoded alone only because packet 0 has just been decoded.
    ASSERT_NE(nullptr, player.GetWaveBufferFrom(kPacketFrames + 3, buffer, offset));
    EXPECT_EQ(Positions({1}), player.m_decoded);
    EXPECT_EQ(12u, offset);
    EXPECT_EQ(Reference(kPacketFrames, kPacketFrames), Piece(buffer));
    // The models stayed in step: reading goes on with packet 2.
    ASSERT_NE(nullptr, player.GetNextWaveBuffer(buffer));
    EXPECT_EQ(Reference(2 * kPacketFrames, kPacketFrames), Piece(buffer));
}

TEST_F(SoundFilePlayerTest, StreamWithoutPacketsOpensAndReadsNothing)
{
    KSystem::KSmartBuffer file;
    Fill(file, WriteSoundFile(s_info, Bytes(), kPacketFrames, kLeadEvery));
    KGLSoundFilePlayer player;
    ASSERT_EQ(0, player.Open(&file, 1, false));
    EXPECT_EQ(0u, player.GetQueuedCount());
    KSystem::KArray<uint8_t> buffer;
    uint32_t offset = 0;
    EXPECT_EQ(nullptr, player.GetNextWaveBuffer(buffer));
    EXPECT_EQ(nullptr, player.GetWaveBufferFrom(0, buffer, offset));
    // An empty stream does not count as rewound, unlike one that has been played to its end.
    EXPECT_FALSE(player.IsNextDataRewound());
    EXPECT_EQ(nullptr, player.GetNextPreloadBuffer());

    // The decoder gets a fresh file, since the player has already read from the first one. The
    // second DecodeNext checks that the end is a lasting state.
    KSystem::KSmartBuffer file2;
    Fill(file2, WriteSoundFile(s_info, Bytes(), kPacketFrames, kLeadEvery));
    KGLQMAAudioDecoder decoder;
    ASSERT_EQ(0, decoder.OpenFile(&file2, false));
    EXPECT_EQ(0u, decoder.DecodeNext());
    EXPECT_EQ(0u, decoder.DecodeNext());
}

TEST_F(SoundFilePlayerTest, DamagedPacketsArePassedOver)
{
    using namespace chunk_bytes;
    // A copy of a good packet in which only the frame count is false. At 4 bytes a frame it would
    // ask for about 16 GiB, and the product does not fit 32 bits.
    Packet absurd = s_packets[1];
    absurd.header.sampleCount = 0xFFFFFFFFu;
    // Between the good packets: a chunk too short for a header, one above
    // the 16 MiB bound, a packet claiming 2^32 - 1 frames; at the end a
    // chunk longer than the stream.
    const Bytes file = BuildSoundFile(
        s_info, {PacketChunk(s_packets[0]), Chunk("SoundStm", Bytes(5, 0x11)), PacketChunk(s_packets[1]),
                 Chunk("SoundStm", Bytes(KGLSoundFilePlayer::kMaxPacketBytes + 1, 0)), PacketChunk(s_packets[2]),
                 PacketChunk(absurd), ChunkClaiming("SoundStm", Bytes(16, 0), uint64_t(1) << 40)});
    KSystem::KSmartBuffer buffer;
    Fill(buffer, file);
    KGLSoundFilePlayer player;
    ASSERT_EQ(0, player.Open(&buffer, 1, false));
    KSystem::KArray<uint8_t> pcm;
    Bytes decoded;
    std::vector<uint32_t> pieces;
    // Packets 1 and 2 are not lead packets, so their PCM matches only if the damaged chunks
    // between them left the decoding state alone.
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_NE(nullptr, player.GetNextWaveBuffer(pcm)) << i;
        pieces.push_back(pcm.GetLength());
        const Bytes piece = Piece(pcm);
        decoded.insert(decoded.end(), piece.begin(), piece.end());
    }
    // Each piece is 700 * 4 bytes; a damaged chunk yields neither an empty piece nor one of
    // silence.
    EXPECT_EQ((std::vector<uint32_t>{2800, 2800, 2800}), pieces);
    EXPECT_EQ(Reference(0, 3 * kPacketFrames), decoded);
    // The absurd packet is refused without a buffer of its size.
    EXPECT_FALSE(player.IsNextDataRewound());
    // Finding no further good packet ends the stream with null, and only then is the rewind
    // reported.
    EXPECT_EQ(nullptr, player.GetNextWaveBuffer(pcm));
    EXPECT_TRUE(player.IsNextDataRewound());
}

TEST_F(SoundFilePlayerTest, DecoderPiecesSeeksAndFormat)
{
    KSystem::KSmartBuffer file;
    Fill(file, s_file);
    KGLQMAAudioDecoder decoder;
    ASSERT_EQ(0, decoder.OpenFile(&file, false));
    KovaraGL::KGLSoundFormat format = {};
    ASSERT_EQ(0, decoder.GetFormat(format));
    EXPECT_EQ(0u, format.format);
    EXPECT_EQ(44100u, format.frequency);
    EXPECT_EQ(2u, format.channels);
    EXPECT_EQ(16u, format.bitsPerSample);
    EXPECT_EQ(int64_t(kTotalFrames), decoder.GetTotalLength());

    Bytes pcm;
    int pieces = 0;
    // Unlike the player, which wraps, the decoder ends with 0. The bound of 100 stops the loop
    // should it wrap after all.
    for (uint32_t n; (n = decoder.DecodeNext()) != 0 && pieces < 100; ++pieces)
    {
        // Asking for 8 bytes more than the piece holds must return the piece's own size.
        Bytes piece(n + 8);
        ASSERT_EQ(n, decoder.ReadDecodedBuffer(piece.data(), n + 8, 0));
        pcm.insert(pcm.end(), piece.begin(), piece.begin() + n);
    }
    EXPECT_EQ(10, pieces);
    EXPECT_EQ(s_reference, pcm);
    EXPECT_EQ(0u, decoder.DecodeNext());

    // Into the middle of packet 2: the piece starts at the position.
    const uint64_t target = 2 * kPacketFrames + 123;
    ASSERT_EQ(0, decoder.SeekPosition(static_cast<int64_t>(target)));
    const uint32_t n = decoder.DecodeNext();
    // Packet 2 starts at 1400 and the target is 1523, so 577 frames or 2308 bytes remain.
    EXPECT_EQ((kPacketFrames - 123) * 4, n);
    Bytes piece(n);
    // The last argument is a byte offset into the piece. Skipping 8 bytes drops two frames, so
    // 2300 bytes come back, starting at frame 1525.
    EXPECT_EQ(n - 8, decoder.ReadDecodedBuffer(piece.data(), n, 8));
    EXPECT_EQ(Reference(target + 2, kPacketFrames - 125), Bytes(piece.begin(), piece.end() - 8));
    // An offset at the very end of the piece yields nothing.
    EXPECT_EQ(0u, decoder.ReadDecodedBuffer(piece.data(), n, n));
    const uint32_t next = decoder.DecodeNext();
    ASSERT_EQ(kPacketFrames * 4, next);
    Bytes whole(next);
    ASSERT_EQ(next, decoder.ReadDecodedBuffer(whole.data(), next, 0));
    EXPECT_EQ(Reference(3 * kPacketFrames, kPacketFrames), whole);

    // The end itself is a valid position that decodes to nothing, while a negative one is refused.
    // Seeking back to 0 then shows that neither leaves the decoder stuck.
    ASSERT_EQ(0, decoder.SeekPosition(kTotalFrames));
    EXPECT_EQ(0u, decoder.DecodeNext());
    EXPECT_EQ(1, decoder.SeekPosition(-1));
    ASSERT_EQ(0, decoder.SeekPosition(0));
    EXPECT_EQ(kPacketFrames * 4, decoder.DecodeNext());
}

TEST_F(SoundFilePlayerTest, DescriptionGivesTheOptionalInformation)
{
    // The flags tell which fields of the information are valid. A loop point of -1 or a null title
    // marks a value the case does not compare.
    struct Case
    {
        const char *what;
        const wchar_t *description;
        uint32_t flags;
        int64_t loopStart, loopEnd;
        const wchar_t *title;
    };
    // The first case sets all six flags. In the second, one tag with two numbers gives both loop
    // points, so flags 0x03 come from a single tag.
    const Case cases[] = {
        {"every tag",
         L"#rewind-point\r\n1000\r\n#end-loop-point\r\n5000\r\n#title\r\nタイトル\r\n#vocal-player\r\nV\r\n"
         L"#composer\r\nC\r\n#arranger\r\nA\r\n",
         0x3F, 1000, 5000, L"タイトル"},
        {"rewind-point alone", L"#rewind-point\r\n1200,6000\r\n", 0x03, 1200, 6000, nullptr},
        {"no loop tags", L"#composer\r\nC\r\n", 0x10, -1, -1, nullptr},
        {"no description", nullptr, 0, -1, -1, nullptr},
    };
    for (const Case &c : cases)
    {
        KSystem::KSmartBuffer file;
        // The sound has only 1000 frames, yet loop ends of 5000 and 6000 are expected: the points
        // are passed on as written, not clipped to the length.
        Fill(file, WriteSoundFile(s_info, Signal(s_info, 1000), kPacketFrames, kLeadEvery, c.description));
        KGLQMAAudioDecoder decoder;
        ASSERT_EQ(0, decoder.OpenFile(&file, false)) << c.what;
        KGLAudioDecoderInfo info;
        // Filling the structure with a pattern shows that the decoder sets flags and reserved
        // itself, even when there is no description.
        std::memset(&info, 0xCD, sizeof(info));
        ASSERT_EQ(0, decoder.GetOptinalInfo(info)) << c.what;
        EXPECT_EQ(c.flags, info.flags) << c.what;
        EXPECT_EQ(0u, info.reserved) << c.what;
        if (c.flags & KGLAudioDecoderInfo::flagLoopStart)
        {
            EXPECT_EQ(c.loopStart, info.loopStart) << c.what;
        }
        if (c.flags & KGLAudioDecoderInfo::flagLoopEnd)
        {
            EXPECT_EQ(c.loopEnd, info.loopEnd) << c.what;
        }
        // Only the case with every tag has a title, so the singer and arranger are compared here
        // as well.
        if (c.title != nullptr)
        {
            ASSERT_NE(nullptr, info.pwszTitle);
            EXPECT_EQ(std::wstring(c.title), info.pwszTitle);
            EXPECT_EQ(std::wstring(L"V"), info.pwszVocalPlayer);
            EXPECT_EQ(std::wstring(L"A"), info.pwszArranger);
        }
        if (c.flags & KGLAudioDecoderInfo::flagComposer)
        {
            EXPECT_EQ(std::wstring(L"C"), info.pwszComposer) << c.what;
        }
    }
}

TEST_F(SoundFilePlayerTest, AFileIsTakenOnlyWhenItOpens)
{
    bool deleted = false;
    // Lives on the heap because a successful open with true will delete its file. While opens
    // fail, the test remains the owner.
    TrackedFile *pGarbage = new TrackedFile(&deleted);
    Fill(*pGarbage, Bytes(200, 0x5A));
    {
        KGLQMAAudioDecoder decoder;
        EXPECT_EQ(1, decoder.OpenFile(pGarbage, true));
        // Closing after a failed open succeeds, and the check after this block also covers the
        // decoder's destructor.
        EXPECT_EQ(0, decoder.Close());
    }
    EXPECT_FALSE(deleted);
    // A sound file whose information the decoder refuses, or that names no
    // sample rate (its format would describe no sound): the container
    // opened, the file is still handed back.
    QMASoundInfo refused = s_info;
    refused.subbandDegree = 20;
    QMASoundInfo noRate = s_info;
    noRate.sampleRate = 0;
    for (const QMASoundInfo &info : {refused, noRate})
    {
        // Cuts the file to nothing before refilling it, so that no bytes of the previous content
        // trail the new sound.
        pGarbage->Seek(0, KSystem::KFileInterface::seekBegin);
        pGarbage->SetEndOfFile();
        Fill(*pGarbage, BuildSoundFile(info, {PacketChunk(s_packets[0])}));
        {
            KGLSoundFilePlayer player;
            EXPECT_EQ(1, player.Open(pGarbage, 1, true));
        }
        // The player's attempt has moved the read position; without this the decoder could fail
        // for that reason instead of the refused information.
        pGarbage->Seek(0, KSystem::KFileInterface::seekBegin);
        {
            KGLQMAAudioDecoder decoder;
            EXPECT_EQ(1, decoder.OpenFile(pGarbage, true));
        }
        EXPECT_FALSE(deleted);
    }
    // Deleting it here proves that the flag does report a deletion, which gives the earlier checks
    // their meaning.
    delete pGarbage;
    EXPECT_TRUE(deleted);

    deleted = false;
    TrackedFile *pSound = new TrackedFile(&deleted);
    Fill(*pSound, s_file);
    KGLQMAAudioDecoder decoder;
    // From this success on the decoder owns the file, and the test must not delete it.
    ASSERT_EQ(0, decoder.OpenFile(pSound, true));
    EXPECT_FALSE(deleted);
    // Close itself releases the file, while the decoder still exists, so the pointer is dead from
    // here on.
    decoder.Close();
    EXPECT_TRUE(deleted);
}
