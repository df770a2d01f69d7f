// The previous generation's streaming QMA player: files written by the
// media-file writer open through the QDI reader and decode, in both modes,
// as the newer sound-file player decodes them; seeks decode only from the
// nearest key point; a seek that finds a packet read past the queue puts the
// file back before it; Close ends a waiting thread; rounds of use leave no
// thread, handle or heap block; the messages of Open; damaged records.
#include "common/kovaragl/qma_dynamic_player.h"

#include "base/nsl_heap.h"
#include "base/nsl_win32.h"
#include "codec/kernels/qdi_transform.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_codec_kernels.h"
#include "common/kovaragl/media/kgl_sound_file_player.h"
#include "common/kovaragl/qma_decoder.h"
#include "tests/support/kovaragl/qma_file_helpers.h"
#include "tests/support/trace_capture.h"

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <vector>

namespace {

using namespace QMATest;

const int32_t kSynchronous = -1;
const int32_t kThreaded = 0;
const uint32_t kPacketCount = 10;
const uint32_t kLeadEvery = 3;

// Packet i holds 640 + 8 i frames, so that a decoded packet is known by
// its size; lead packets 0, 3, 6 and 9.
uint32_t PacketFrames(uint32_t i)
{
    return 640 + 8 * i;
}

uint32_t PacketStart(uint32_t i)
{
    uint32_t at = 0;
    for (uint32_t k = 0; k < i; ++k)
        at += PacketFrames(k);
    return at;
}

const uint32_t kTotalFrames = PacketStart(kPacketCount);

// A sound-only file of the PCM, one packet of PacketFrames(i) frames per
// write; empty when writing fails.
Bytes WriteSizedSoundFile(const QMASoundInfo &info, const Bytes &pcm)
{
    KSystem::KSmartBuffer file;
    Qorda::KGLMediaFileWriter writer;
    uint8_t record[QMASoundInfo::kSize];
    info.Write(record);
    if (writer.Open(&file, Qorda::KGLMediaFileWriter::descriptionSound, false) != 0 ||
        writer.BeginHeader(0, kLeadEvery, 1) != 0 || writer.WriteSoundInfo(record) != 0 || writer.EndHeader() != 0 ||
        writer.BeginStream() != 0)
        return Bytes();
    for (uint32_t i = 0; i < kPacketCount; ++i)
        if (writer.WriteSoundData(pcm.data() + size_t(PacketStart(i)) * FrameBytes(info), PacketFrames(i)) != 0)
            return Bytes();
    if (writer.EndStream(0) != 0 || writer.Close() != 0)
        return Bytes();
    return FileBytes(file);
}

// The file offsets of the packet headers (the bodies of the "SoundStm"
// records) of a file built of top-level "Header  " and "Stream  " chunks.
std::vector<uint32_t> PacketHeaderOffsets(const Bytes &bytes)
{
    std::vector<uint32_t> offsets;
    size_t at = 64;
    while (at + 16 <= bytes.size())
    {
        const uint64_t length = chunk_bytes::Get64(bytes, at + 8);
        if (std::string(bytes.begin() + at, bytes.begin() + at + 8) == "Stream  ")
        {
            for (size_t p = at + 16; p + 16 <= at + 16 + length;)
            {
                const uint64_t n = chunk_bytes::Get64(bytes, p + 8);
                if (std::string(bytes.begin() + p, bytes.begin() + p + 8) == "SoundStm")
                    offsets.push_back(static_cast<uint32_t>(p + 16));
                p += 16 + n;
            }
        }
        at += 16 + length;
    }
    return offsets;
}

// A read-only file over a copy of the bytes that notes the position of
// every read (the read-ahead thread reads it too).
class ByteFile : public NMemoryFile
{
public:
    explicit ByteFile(const Bytes &bytes) : m_bytes(bytes)
    {
        Attach(m_bytes.data(), static_cast<uint32_t>(m_bytes.size()));
    }
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        const uint32_t at = GetPosition();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reads.push_back(at);
        }
        return NMemoryFile::Read(pBuffer, nBytes);
    }
    // Reads that started at the position.
    size_t ReadsAt(uint32_t at)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<size_t>(std::count(m_reads.begin(), m_reads.end(), at));
    }

private:
    Bytes m_bytes;
    std::mutex m_mutex;
    std::vector<uint32_t> m_reads;
};

// A decoder that notes the frame count of every packet it decodes.  The two
// threads of a player never decode at once and hand over through events,
// so the log needs its own lock only for reads made while the thread runs.
class CountingDecoder : public QMADecoder
{
public:
    explicit CountingDecoder(std::vector<uint32_t> *pLog, std::mutex *pMutex) : m_pLog(pLog), m_pMutex(pMutex) {}
    int DecodeSound(QordaDecodeContext *context, const QMAPacketHeader &header, void *output) override
    {
        {
            std::lock_guard<std::mutex> lock(*m_pMutex);
            m_pLog->push_back(header.sampleCount);
        }
        return QMADecoder::DecodeSound(context, header, output);
    }

private:
    std::vector<uint32_t> *m_pLog;
    std::mutex *m_pMutex;
};

class CountingPlayer : public QMADynamicPlayer
{
public:
    // The decoder logs into members of this class: close before they go.
    ~CountingPlayer() override { Close(); }
    QMADecoder *CreateDecoder() override { return new CountingDecoder(&m_decoded, &m_mutex); }
    // The packets decoded since the last call, by index.
    std::vector<uint32_t> TakeDecoded()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<uint32_t> packets;
        for (uint32_t frames : m_decoded)
            packets.push_back((frames - 640) / 8);
        m_decoded.clear();
        return packets;
    }
    void *ThreadHandle() const { return m_hThread; }

    std::vector<uint32_t> m_decoded;
    std::mutex m_mutex;
};

// A buffer of the player as bytes, freed.
Bytes TakeBuffer(QMADynamicPlayer &player, void *pBuffer, uint32_t nBytes)
{
    Bytes bytes;
    if (pBuffer != nullptr)
        bytes.assign(static_cast<uint8_t *>(pBuffer), static_cast<uint8_t *>(pBuffer) + nBytes);
    player.DeleteWaveBuffer(pBuffer);
    return bytes;
}

// The next decoded packet as bytes (empty when there is none).
Bytes NextPiece(QMADynamicPlayer &player)
{
    uint32_t nBytes = 0;
    void *pBuffer = player.GetNextWaveBuffer(&nBytes);
    return TakeBuffer(player, pBuffer, nBytes);
}

// The largest difference between the 16-bit samples of two pieces; -1 when
// their sizes differ.
int MaxDifference(const Bytes &a, const Bytes &b)
{
    if (a.size() != b.size())
        return -1;
    const std::vector<int16_t> x = ToSamples(a), y = ToSamples(b);
    int most = 0;
    for (size_t i = 0; i < x.size(); ++i)
        most = std::max(most, std::abs(x[i] - y[i]));
    return most;
}

// Same size, and no sample more than 1 apart.
bool Agrees(const Bytes &a, const Bytes &b)
{
    const int difference = MaxDifference(a, b);
    return difference >= 0 && difference <= 1;
}

struct Stream
{
    const char *name;
    uint32_t transformation;
    int32_t architecture;
    uint32_t channels;
};

const Stream kStreams[] = {
    {"stereo rotation, Huffman", kQMAStereoRotation, kQMAHuffman, 2},
    {"mono, Huffman planes", kQMALappedTransform, kQMAHuffmanPlanes, 1},
    {"stereo, arithmetic", kQMALappedTransform, kQMAArithmetic, 2},
};

class QMADynamicPlayerTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        qordaInitializeTransformTables();
        BuildDctTables();
        for (const Stream &stream : kStreams)
        {
            const QMASoundInfo info = LappedInfo(stream.transformation, stream.architecture, stream.channels, 8);
            s_files.push_back(WriteSizedSoundFile(info, Signal(info, kTotalFrames)));
            s_pieces.push_back(NewerPieces(s_files.back()));
        }
    }
    static void TearDownTestSuite()
    {
        s_files.clear();
        s_pieces.clear();
    }

    void SetUp() override
    {
        for (size_t i = 0; i < s_files.size(); ++i)
        {
            ASSERT_FALSE(s_files[i].empty()) << kStreams[i].name;
            ASSERT_EQ(kPacketCount, s_pieces[i].size()) << kStreams[i].name;
        }
    }

    // The pieces the newer player decodes from the file, packet by packet.
    static std::vector<Bytes> NewerPieces(const Bytes &file)
    {
        std::vector<Bytes> pieces;
        KSystem::KSmartBuffer buffer;
        buffer.Write(file.data(), static_cast<uint32_t>(file.size()));
        buffer.Seek(0, KSystem::KFileInterface::seekBegin);
        Qorda::KGLSoundFilePlayer player;
        if (file.empty() || player.Open(&buffer, 1, false) != 0)
            return pieces;
        KSystem::KArray<uint8_t> pcm;
        for (uint32_t i = 0; i < kPacketCount; ++i)
        {
            if (player.GetNextWaveBuffer(pcm) == nullptr)
                break;
            pieces.emplace_back(pcm.GetBuffer(), pcm.GetBuffer() + pcm.GetLength());
        }
        return pieces;
    }

    // The stereo rotation stream.
    static const Bytes &File() { return s_files[0]; }
    static const Bytes &Piece(uint32_t packet) { return s_pieces[0][packet]; }

    static std::vector<Bytes> s_files;
    static std::vector<std::vector<Bytes>> s_pieces;
};

std::vector<Bytes> QMADynamicPlayerTest::s_files;
std::vector<std::vector<Bytes>> QMADynamicPlayerTest::s_pieces;

uint32_t ProcessThreadCount()
{
    HANDLE hSnapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE)
        return 0;
    uint32_t n = 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(hSnapshot, &entry); more; more = ::Thread32Next(hSnapshot, &entry))
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId())
            ++n;
    ::CloseHandle(hSnapshot);
    return n;
}

// The open handles of the process, found by asking about every handle
// value of the first 64 Ki (the system's count is not kept under Wine).
uint32_t ProcessHandleCount()
{
    uint32_t n = 0;
    for (uintptr_t value = 4; value < 0x10000; value += 4)
    {
        DWORD flags = 0;
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
            ++n;
    }
    return n;
}

} // namespace

TEST_F(QMADynamicPlayerTest, BothModesDecodeAsTheNewerPlayerAndWrap)
{
    for (size_t s = 0; s < s_files.size(); ++s)
        for (int32_t mode : {kSynchronous, kThreaded})
        {
            SCOPED_TRACE(testing::Message()
                         << kStreams[s].name << (mode == kThreaded ? ", threaded" : ", synchronous"));
            ByteFile file(s_files[s]);
            QMADynamicPlayer player;
            ASSERT_EQ(NSL_RESULT_SUCCESS, player.Open(&file, mode));
            EXPECT_EQ(mode == kThreaded, player.IsThreaded());
            EXPECT_EQ(mode == kThreaded ? 8u : 2u, player.GetQueueCapacity());
            EXPECT_EQ(kStreams[s].channels, player.GetChannelCount());
            EXPECT_EQ(44100u, player.GetSampleRate());
            EXPECT_EQ(16u, player.GetBitsPerSample());
            EXPECT_EQ(kTotalFrames, player.GetTotalSampleCount());
            // Nothing has been played: the next packet is the first.
            EXPECT_TRUE(player.IsNextDataRewound());
            for (uint32_t i = 0; i < kPacketCount; ++i)
            {
                uint32_t bytes = 0;
                void *p = player.GetNextWaveBuffer(&bytes);
                ASSERT_NE(nullptr, p) << i;
                EXPECT_EQ(PacketFrames(i) * kStreams[s].channels * 2, bytes) << i;
                const Bytes piece = TakeBuffer(player, p, bytes);
                EXPECT_TRUE(Agrees(s_pieces[s][i], piece))
                    << "packet " << i << " differs by " << MaxDifference(s_pieces[s][i], piece);
                EXPECT_EQ(i + 1 == kPacketCount, player.IsNextDataRewound()) << i;
            }
            // The first packet again, decoded after a lead packet's reset.
            const Bytes again = NextPiece(player);
            EXPECT_TRUE(Agrees(s_pieces[s][0], again));
            uint32_t keys[8] = {};
            ASSERT_EQ(5u, player.GetKeyPoints(keys, 8));
            EXPECT_EQ((std::vector<uint32_t>{0, PacketStart(3), PacketStart(6), PacketStart(9), kTotalFrames}),
                      std::vector<uint32_t>(keys, keys + 5));
        }
}

TEST_F(QMADynamicPlayerTest, SeeksDecodeOnlyFromTheNearestKeyPoint)
{
    struct Seek
    {
        const char *what;
        uint32_t target;
        std::vector<uint32_t> decoded;
    };
    // The same packets are decoded whether the target is found in the
    // queue (dropping what lies before its lead packet) or read again from
    // a key point.
    const Seek seeks[] = {
        {"inside the first packet", 10, {0}},
        // Only key point 0 is known in synchronous mode: the headers up to
        // the target are read and the lead packet 6 found before it.
        {"forward past the index", PacketStart(8) + 5, {6, 7, 8}},
        {"backward to a known key point", PacketStart(1) + 1, {0, 1}},
        {"to the end of a packet after a lead", PacketStart(8) - 1, {6, 7}},
        {"the last packet, itself a lead", kTotalFrames - 1, {9}},
        {"backward to the start", 0, {0}},
    };
    for (int32_t mode : {kSynchronous, kThreaded})
    {
        SCOPED_TRACE(mode == kThreaded ? "threaded" : "synchronous");
        ByteFile file(File());
        CountingPlayer player;
        ASSERT_EQ(NSL_RESULT_SUCCESS, player.Open(&file, mode));
        for (const Seek &seek : seeks)
        {
            player.TakeDecoded();
            uint32_t bytes = 0, offset = 0;
            void *p = player.GetWaveBufferFrom(seek.target, &bytes, &offset);
            ASSERT_NE(nullptr, p) << seek.what;
            EXPECT_EQ(seek.decoded, player.TakeDecoded()) << seek.what;
            const uint32_t packet = seek.decoded.back();
            EXPECT_EQ((seek.target - PacketStart(packet)) * 4, offset) << seek.what;
            const Bytes piece = TakeBuffer(player, p, bytes);
            EXPECT_TRUE(Agrees(piece, Piece(packet))) << seek.what;
        }
        // Reading goes on after the last seek with the packet after it.
        uint32_t bytes = 0;
        EXPECT_TRUE(Agrees(NextPiece(player), Piece(1)));
        EXPECT_TRUE(Agrees(NextPiece(player), Piece(2)));
        for (uint32_t target : {kTotalFrames, kTotalFrames + 1, 0xFFFFFFFFu})
        {
            uint32_t offset = 7;
            bytes = 7;
            EXPECT_EQ(nullptr, player.GetWaveBufferFrom(target, &bytes, &offset)) << target;
            EXPECT_EQ(0u, bytes);
            EXPECT_EQ(0u, offset);
        }
        // A seek that found nothing leaves the reader able to start again.
        uint32_t offset = 0;
        void *p = player.GetWaveBufferFrom(PacketStart(4) + 2, &bytes, &offset);
        EXPECT_NE(nullptr, p);
        EXPECT_EQ(8u, offset);
        EXPECT_TRUE(Agrees(TakeBuffer(player, p, bytes), Piece(4)));
    }
}

TEST_F(QMADynamicPlayerTest, ASeekPutsBackThePacketReadPastTheQueue)
{
    const std::vector<uint32_t> offsets = PacketHeaderOffsets(File());
    ASSERT_EQ(kPacketCount, offsets.size());
    ByteFile file(File());
    CountingPlayer player;
    // Two packets of read-ahead: packets 0 and 1 are queued and the thread
    // then reads packet 2 and waits, holding it, for space.
    ASSERT_EQ(NSL_RESULT_SUCCESS, player.Open(&file, 2));
    for (int i = 0; i < 10000 && file.ReadsAt(offsets[2]) == 0; ++i)
        ::Sleep(1);
    ASSERT_EQ(1u, file.ReadsAt(offsets[2]));
    ::Sleep(20);
    EXPECT_EQ(2u, player.GetQueuedCount());
    EXPECT_EQ(0u, file.ReadsAt(offsets[3]));

    // The target is queued: packet 0 is decoded to bring the models up,
    // packet 1 returned, and packet 2 read again from its record.
    uint32_t bytes = 0, offset = 0;
    void *p = player.GetWaveBufferFrom(PacketStart(1) + 1, &bytes, &offset);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), player.TakeDecoded());
    EXPECT_EQ(4u, offset);
    EXPECT_TRUE(Agrees(TakeBuffer(player, p, bytes), Piece(1)));
    p = player.GetNextWaveBuffer(&bytes);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ((std::vector<uint32_t>{2}), player.TakeDecoded());
    EXPECT_TRUE(Agrees(TakeBuffer(player, p, bytes), Piece(2)));
    EXPECT_EQ(2u, file.ReadsAt(offsets[2]));
    EXPECT_TRUE(Agrees(NextPiece(player), Piece(3)));
}

TEST_F(QMADynamicPlayerTest, CloseEndsTheThreadWaitingForSpace)
{
    ByteFile file(File());
    CountingPlayer player;
    ASSERT_EQ(NSL_RESULT_SUCCESS, player.Open(&file, kThreaded));
    EXPECT_EQ(8u, player.GetQueuedCount());
    HANDLE hThread = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), static_cast<HANDLE>(player.ThreadHandle()),
                                  ::GetCurrentProcess(), &hThread, 0, FALSE, DUPLICATE_SAME_ACCESS));
    // The queue is full: the thread waits with packet 8 in hand.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(hThread, 50));
    player.Close();
    EXPECT_FALSE(player.IsOpen());
    EXPECT_FALSE(player.IsThreaded());
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(hThread, 0));
    DWORD code = 99;
    EXPECT_TRUE(::GetExitCodeThread(hThread, &code));
    EXPECT_EQ(0u, code) << "the thread ended through its quit message";
    ::CloseHandle(hThread);
    uint32_t bytes = 0;
    EXPECT_EQ(nullptr, player.GetNextWaveBuffer(&bytes));
    EXPECT_FALSE(player.IsNextDataRewound());
}

TEST_F(QMADynamicPlayerTest, RoundsOfUseLeaveNoThreadHandleOrHeapBlock)
{
    auto round = [](const Bytes &bytes, int32_t mode, uint32_t n) {
        ByteFile file(bytes);
        QMADynamicPlayer player;
        if (player.Open(&file, mode) != NSL_RESULT_SUCCESS)
            return false;
        uint32_t size = 0, offset = 0;
        player.DeleteWaveBuffer(player.GetNextWaveBuffer(&size));
        player.DeleteWaveBuffer(player.GetWaveBufferFrom(PacketStart(7) + n % 600, &size, &offset));
        player.DeleteWaveBuffer(player.GetWaveBufferFrom(PacketStart(n % 10), &size, &offset));
        player.IsNextDataRewound();
        // Every third round leaves the rest to Close, the others to the
        // destructor after Close.
        if (n % 3 != 0)
            player.Close();
        return true;
    };
    // Library state made on first use is made before counting.
    ASSERT_TRUE(round(File(), kThreaded, 0));
    ASSERT_TRUE(round(File(), kSynchronous, 0));
    const uint32_t threads = ProcessThreadCount();
    const uint32_t handles = ProcessHandleCount();
    ASSERT_NE(0u, threads);
    NSLHEAP heap = nslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(nullptr, heap);
    NSLHEAP saved = nslHeapReplaceGlobalHeap(heap);
    int opened = 0;
    for (uint32_t n = 0; n < 100; ++n)
        opened += round(s_files[n % s_files.size()], n % 2 == 0 ? kThreaded : kSynchronous, n) ? 1 : 0;
    nslHeapReplaceGlobalHeap(saved);
    EXPECT_EQ(100, opened);
    nolvix_test::TraceCapture trace;
    nslHeapDump(heap, 20);
    EXPECT_EQ("", trace.Text()) << "blocks left on the heap";
    if (trace.Text().empty())
        nslHeapDestroy(heap);
    // A thread's entry can outlive its handle's signal for a moment.
    uint32_t now = ProcessThreadCount();
    for (const ULONGLONG nDeadline = ::GetTickCount64() + 60000; now > threads && ::GetTickCount64() < nDeadline;)
    {
        ::Sleep(5);
        now = ProcessThreadCount();
    }
    EXPECT_LE(now, threads);
    EXPECT_LE(ProcessHandleCount(), handles);
}

TEST_F(QMADynamicPlayerTest, OpenMessages)
{
    using namespace chunk_bytes;
    QMASoundInfo gamma = LappedInfo(kQMALappedTransform, kQMAGamma, 1, 8);
    Bytes fileHeader;
    for (uint32_t v : {0x00020100u, 0x100u, 0u, 0u, 0u})
        Put32(fileHeader, v);
    const Bytes imageOnly = FileHeader(0x03000100, "Quantised Multichannel Audio") +
                            Chunk("Header  ", Chunk("FileHdr ", fileHeader) + Chunk("ImageInf", Bytes(68, 0))) +
                            Chunk("Stream  ", Bytes());
    const Bytes neither = FileHeader(0x03000100, "Quantised Multichannel Audio") +
                          Chunk("Header  ", Chunk("FileHdr ", fileHeader)) + Chunk("Stream  ", Bytes());
    Bytes gammaFile = BuildSoundFile(gamma, {});
    Bytes noStream = Bytes(File().begin(), File().begin() + PacketHeaderOffsets(File())[0] - 32);
    struct Case
    {
        const char *what;
        Bytes file;
        const char *message;
    };
    const Case cases[] = {
        {"no QDI file", Text("RIFF....WAVEfmt ") + Bytes(64, 0), QMADynamicPlayer::OpenFailedMessage()},
        {"an empty file", Bytes(), QMADynamicPlayer::OpenFailedMessage()},
        {"image information only", imageOnly, QMADynamicPlayer::NoSoundInfoMessage()},
        {"neither information", neither, QMADynamicPlayer::NoSoundInfoMessage()},
        {"architecture -2", gammaFile, QMADynamicPlayer::DecoderFailedMessage()},
        {"no stream chunk", noStream, QMADynamicPlayer::OpenFailedMessage()},
    };
    for (const Case &c : cases)
        for (int32_t mode : {kSynchronous, kThreaded})
        {
            ByteFile file(c.file);
            QMADynamicPlayer player;
            EXPECT_EQ(nslResultFromText(c.message), player.Open(&file, mode)) << c.what << " " << mode;
            EXPECT_FALSE(player.IsOpen());
            uint32_t bytes = 0;
            EXPECT_EQ(nullptr, player.GetNextWaveBuffer(&bytes));
        }
    EXPECT_STREQ("QDI ファイルを開けませんでした。", QMADynamicPlayer::OpenFailedMessage());
    EXPECT_STREQ("ファイルに音声情報が含まれていません。", QMADynamicPlayer::NoSoundInfoMessage());
    EXPECT_STREQ("QMA デコーダの初期化に失敗しました。", QMADynamicPlayer::DecoderFailedMessage());
    QMADynamicPlayer player;
    EXPECT_EQ(nslResultFromText(QMADynamicPlayer::OpenFailedMessage()), player.Open(nullptr, 0));
    ByteFile file(File());
    EXPECT_EQ(NSL_RESULT_FAILED, player.Open(&file, -2));
}

TEST_F(QMADynamicPlayerTest, AStreamWithoutPacketsOpensOnlyWithoutAThread)
{
    const QMASoundInfo info = LappedInfo(kQMAStereoRotation, kQMAHuffman, 2, 8);
    ByteFile file(BuildSoundFile(info, {}));
    QMADynamicPlayer player;
    // The thread ends before its queue fills.
    EXPECT_EQ(NSL_RESULT_FAILED, player.Open(&file, kThreaded));
    EXPECT_FALSE(player.IsOpen());
    // The container starts where its source stands.
    file.Seek(0, NSLFileObject::FromBegin);
    ASSERT_EQ(NSL_RESULT_SUCCESS, player.Open(&file, kSynchronous));
    uint32_t bytes = 0, offset = 0;
    EXPECT_EQ(nullptr, player.GetNextWaveBuffer(&bytes));
    EXPECT_EQ(nullptr, player.GetWaveBufferFrom(0, &bytes, &offset));
    EXPECT_FALSE(player.IsNextDataRewound());
}

TEST_F(QMADynamicPlayerTest, DamagedRecordsArePassedOver)
{
    using namespace chunk_bytes;
    std::vector<Packet> packets = ReadPackets(File());
    ASSERT_EQ(kPacketCount, packets.size());
    Packet absurd = packets[1];
    absurd.header.sampleCount = 0xFFFFFFFFu;
    // Between the good packets: records of 0 and 5 bytes, too short for a
    // header; one above the 16 MiB bound; a packet claiming 2^32 - 1
    // frames; at the end a record longer than the stream.
    const QMASoundInfo info = LappedInfo(kQMAStereoRotation, kQMAHuffman, 2, 8);
    const Bytes bytes = BuildSoundFile(
        info, {PacketChunk(packets[0]), Chunk("SoundStm", Bytes()), Chunk("SoundStm", Bytes(5, 0x11)),
               PacketChunk(packets[1]), Chunk("SoundStm", Bytes(QMADynamicPlayer::kMaxPacketBytes + 1, 0)),
               PacketChunk(packets[2]), PacketChunk(absurd), ChunkClaiming("SoundStm", Bytes(16, 0), 1ull << 40)});
    for (int32_t mode : {kSynchronous, kThreaded})
    {
        SCOPED_TRACE(mode == kThreaded ? "threaded" : "synchronous");
        ByteFile file(bytes);
        QMADynamicPlayer player;
        ASSERT_EQ(NSL_RESULT_SUCCESS, player.Open(&file, mode));
        for (uint32_t i = 0; i < 3; ++i)
        {
            uint32_t size = 0;
            void *p = player.GetNextWaveBuffer(&size);
            ASSERT_NE(nullptr, p) << i;
            EXPECT_TRUE(Agrees(TakeBuffer(player, p, size), Piece(i))) << i;
            EXPECT_EQ(PacketFrames(i) * 4, size);
        }
        // The absurd packet gives no buffer, without one of its size; then
        // the reader wraps to the first.
        EXPECT_FALSE(player.IsNextDataRewound());
        uint32_t size = 7;
        EXPECT_EQ(nullptr, player.GetNextWaveBuffer(&size));
        EXPECT_EQ(0u, size);
        EXPECT_TRUE(player.IsNextDataRewound());
        void *p = player.GetNextWaveBuffer(&size);
        EXPECT_TRUE(Agrees(TakeBuffer(player, p, size), Piece(0)));
    }
}
