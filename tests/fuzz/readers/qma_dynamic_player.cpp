// The previous generation's streaming QMA player over QDI sound files, in
// its synchronous and its threaded mode: each input opens with 0 or fails
// with 1 or one of the player's messages; an opened one reads pieces of
// whole frames within the packet bound until the stream wraps, seeks into
// its middle and past its end, and closes with its thread gone.  The seeds
// read to exactly their length and refuse the seek past their end.
#include "fuzz_harness.h"

#include "codec/kernels/qdi_transform.h"
#include "common/kovaragl/kgl_codec_kernels.h"
#include "common/kovaragl/qma_dynamic_player.h"
#include "tests/support/kovaragl/qma_file_helpers.h"

#include <vector>

namespace {

// A read-only file over the input.
class InputFile : public NMemoryFile
{
public:
    // The input is copied and the base class is attached to the copy, whose address has to hold
    // for the object's life. Attaching happens in the body because the base is constructed before
    // m_bytes. Copying such an object would leave the new base pointing at the old bytes.
    explicit InputFile(const Fuzz::Bytes &input) : m_bytes(input)
    {
        Attach(m_bytes.data(), static_cast<uint32_t>(m_bytes.size()));
    }

private:
    Fuzz::Bytes m_bytes;
};

// The pieces a reader takes before it gives up waiting for the wrap.
const int kMostPieces = 64;

class QMADynamicPlayerReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "qma_dynamic_player"; }
    uint32_t SeedNumber() const override { return 0x0D79; }
    void SetUp() override
    {
        // Both the transform tables and the DCT tables have to exist before any sound is encoded
        // or decoded.
        qordaInitializeTransformTables();
        BuildDctTables();
    }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // Writing the seeds already runs the encoder, so the tables are built here as well and do
        // not depend on SetUp having been called. Building them twice has to be harmless.
        SetUp();
        using namespace QMATest;
        struct Kind
        {
            const char *name;
            uint32_t transformation;
            int32_t architecture;
            uint32_t channels, bits;
        };
        const Kind kinds[] = {
            {"stereo rotation, Huffman", kQMAStereoRotation, kQMAHuffman, 2, 16},
            {"mono, arithmetic", kQMALappedTransform, kQMAArithmetic, 1, 16},
            {"stereo, Huffman planes", kQMALappedTransform, kQMAHuffmanPlanes, 2, 16},
            {"lossless 8", kQMALossless, kQMAHuffmanPlanes, 1, 8},
        };
        for (const Kind &kind : kinds) {
            QMASoundInfo info = LappedInfo(kind.transformation, kind.architecture, kind.channels, 8);
            // Must be set before the next line, since both the signal and the file are made from
            // this info.
            info.bitsPerSample = kind.bits;
            const Bytes file = WriteSoundFile(info, Signal(info, 1400), 400, 2);
            if (!file.empty())
                seeds.push_back(Fuzz::MakeSeed(kind.name, file));
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        for (int32_t mode : {-1, 0}) {
            // The file is declared before the player and so outlives it; the player, with any
            // thread of its own, is gone before the bytes are.
            InputFile file(input);
            QMADynamicPlayer player;
            const NSLResult result = player.Open(&file, mode);
            check.Expect(result == NSL_RESULT_SUCCESS || result == NSL_RESULT_FAILED ||
                             result == nslResultFromText(QMADynamicPlayer::OpenFailedMessage()) ||
                             result == nslResultFromText(QMADynamicPlayer::NoSoundInfoMessage()) ||
                             result == nslResultFromText(QMADynamicPlayer::DecoderFailedMessage()),
                         "result other than 0, 1 or a message of the player");
            if (check.Intact())
                check.Expect(result == NSL_RESULT_SUCCESS, "seed refused");
            if (result != NSL_RESULT_SUCCESS) {
                check.Expect(!player.IsOpen(), "failed open left open");
                continue;
            }
            ReadOpened(player, check);
            // Closing by hand rather than leaving it to the destructor lets the next line check
            // that the thread has ended.
            player.Close();
            check.Expect(!player.IsThreaded(), "thread left after Close");
        }
    }

private:
    static void ReadOpened(QMADynamicPlayer &player, Fuzz::Check &check)
    {
        // One byte is 8-bit mono and four are 16-bit stereo. Zero leaves the function early,
        // because the size is a divisor below.
        const uint32_t frame = player.GetFrameBytes();
        check.Expect(frame >= 1 && frame <= 4, "frame size outside 1 to 4 bytes");
        if (frame == 0)
            return;
        uint64_t total = 0;
        int pieces = 0;
        // Leaving by the break keeps pieces below the limit even if the wrap comes with the 64th
        // piece, where it is 63. Reaching the limit therefore means that no wrap was seen.
        for (; pieces < kMostPieces; ++pieces) {
            uint32_t bytes = 0;
            // A null piece does not end the loop; it only has to come with a size of zero.
            void *pBuffer = player.GetNextWaveBuffer(&bytes);
            if (pBuffer != nullptr) {
                check.Expect(bytes % frame == 0, "piece of part of a frame");
                check.Expect(bytes <= kQMAMaxPacketFrames * frame, "piece above the packet bound");
                total += bytes;
            } else {
                check.Expect(bytes == 0, "size without a piece");
            }
            // Every result is handed back, null ones included, so DeleteWaveBuffer has to accept
            // null.
            player.DeleteWaveBuffer(pBuffer);
            // Asked after the piece has been counted, so the piece that ends the stream is part of
            // the total.
            if (player.IsNextDataRewound())
                break;
        }
        const uint32_t length = player.GetTotalSampleCount();
        if (check.Intact()) {
            check.Expect(pieces < kMostPieces, "seed without a wrap");
            // A length of 1400 frames at 4 bytes must have given 5600 bytes. The length is widened
            // first so that the product cannot wrap at 32 bits.
            check.Expect(total == uint64_t(length) * frame, "seed read to another length");
        }
        uint32_t bytes = 0, offset = 0;
        // The offset says where the wanted frame lies within the returned piece. It must fall
        // inside the piece and on a frame boundary: with 4-byte frames 8 would do, 6 would not.
        void *pMiddle = player.GetWaveBufferFrom(length / 2, &bytes, &offset);
        if (pMiddle != nullptr)
            check.Expect(offset < bytes && offset % frame == 0, "offset outside its piece");
        else if (check.Intact())
            check.Expect(false, "seed without its middle");
        player.DeleteWaveBuffer(pMiddle);
        // Only a seed has to refuse this seek; a mutated file may return a piece, which is
        // released all the same.
        void *pPast = player.GetWaveBufferFrom(length + 1, &bytes, &offset);
        if (check.Intact())
            check.Expect(pPast == nullptr, "sound past the end");
        player.DeleteWaveBuffer(pPast);
        // One more read in sequence after the seek past the end shows that the player can still be
        // used then; its result is released unchecked.
        player.DeleteWaveBuffer(player.GetNextWaveBuffer(&bytes));
    }
};

Fuzz::Registration<QMADynamicPlayerReader> s_qmaDynamicPlayer;

} // namespace
