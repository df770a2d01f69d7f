// Readers of coded and enciphered data: the gamma, Huffman, arithmetic
// (Qorda) and Qorda-N decoders, the Crypt32 stream and file decipherers and
// the block-shuffle decipherer.
#include "fuzz_harness.h"

#include "tests/support/codec/code_stream_helpers.h"
#include "tests/support/codec/memory_file_interface.h"

#include "codec/kgl_crypt32_stream.h"
#include "codec/kgl_decrypt32_file.h"
#include "codec/kgl_encrypt32_file_writer.h"
#include "codec/kgl_huffman_context.h"
#include "codec/kgl_qorda_context.h"
#include "codec/qdi_bshf_buffer.h"

#include <algorithm>
#include <cstring>
#include <memory>

using CodecTest::MemoryInput;
using CodecTest::MemoryOutput;

namespace {

// Selects a matching pair from MakeEncoder and MakeDecoder. A new kind needs a case in both, since
// a kind without one falls to the gamma coder in the default branch.
enum CoderKind
{
    gammaBlocks,
    huffmanShared,
    huffmanSeparate,
    qordaBytes,
    qordaN,
    qordaNWithRuns,
};

// The size of each write when a seed is made and of each read when it is decoded. The gamma code
// is started block by block, so the two sizes have to agree.
const uint32_t kBlock = 1024;

// Returns an encoder that is ready for Write. It works on pBits without owning it, so the bit
// stream must outlive the encoder; MakeSeeds declares the stream first for that reason.
std::unique_ptr<Qorda::KGLAbstractEncodeContext> MakeEncoder(CoderKind kind, Qorda::KGLEncodeBitStream *pBits)
{
    switch (kind) {
    case huffmanShared:
    case huffmanSeparate: {
        auto *p = new Qorda::KGLHuffmanEncodeContext(pBits);
        // The mode has to be the same as in MakeDecoder, or the decoder would set up its trees
        // differently from the encoder that made the seed.
        p->PrepareHuffmanTrees(kind == huffmanShared ? 0 : 1);
        return std::unique_ptr<Qorda::KGLAbstractEncodeContext>(p);
    }
    case qordaBytes: {
        auto *p = new Qorda::KGLQordaEncodeContext(pBits);
        p->PrepareEncoder();
        return std::unique_ptr<Qorda::KGLAbstractEncodeContext>(p);
    }
    case qordaN:
    case qordaNWithRuns: {
        auto *p = new Qorda::KGLQordaNEncodeContext(pBits);
        p->PrepareEncoder();
        // The flags are set on the encoding side alone. MakeDecoder builds the same decoder for
        // both Qorda-N kinds, so that one decoder has to cope with either form of the code.
        p->SetFlags(kind == qordaN ? 1 : 3);
        return std::unique_ptr<Qorda::KGLAbstractEncodeContext>(p);
    }
    default:
        return std::unique_ptr<Qorda::KGLAbstractEncodeContext>(new Qorda::KGLGammaEncodeContext(pBits));
    }
}

// The counterpart of MakeEncoder, with the same cases and the same rule that pBits must outlive
// the result.
std::unique_ptr<Qorda::KGLAbstractDecodeContext> MakeDecoder(CoderKind kind, Qorda::KGLDecodeBitStream *pBits)
{
    switch (kind) {
    case huffmanShared:
    case huffmanSeparate: {
        auto *p = new Qorda::KGLHuffmanDecodeContext(pBits);
        p->PrepareHuffmanTrees(kind == huffmanShared ? 0 : 1);
        return std::unique_ptr<Qorda::KGLAbstractDecodeContext>(p);
    }
    case qordaBytes: {
        auto *p = new Qorda::KGLQordaDecodeContext(pBits);
        p->PrepareDecoder();
        return std::unique_ptr<Qorda::KGLAbstractDecodeContext>(p);
    }
    case qordaN:
    case qordaNWithRuns: {
        auto *p = new Qorda::KGLQordaNDecodeContext(pBits);
        p->PrepareDecoder();
        return std::unique_ptr<Qorda::KGLAbstractDecodeContext>(p);
    }
    default:
        return std::unique_ptr<Qorda::KGLAbstractDecodeContext>(new Qorda::KGLGammaDecodeContext(pBits));
    }
}

// Sizes are chosen around kBlock: 3000 bytes make two full blocks and one of 952, while 700 bytes
// make a single short block. The contents range from text and noise to a long run of zeros.
std::vector<Fuzz::Bytes> Corpora()
{
    std::vector<Fuzz::Bytes> corpora;
    corpora.push_back(CodecTest::TextBytes(3000));
    corpora.push_back(CodecTest::RandomBytes(700, 3));
    corpora.push_back(Fuzz::Bytes(2000, 0));
    Fuzz::Bytes repeats;
    const Fuzz::Bytes unit = CodecTest::RandomBytes(100, 5);
    // Each round adds 160 bytes, 100 of noise and a run of 60 equal ones, so the loop ends after
    // 19 rounds with 3040 bytes. The data thus has both long repeats and short runs.
    while (repeats.size() < 3000) {
        repeats.insert(repeats.end(), unit.begin(), unit.end());
        repeats.insert(repeats.end(), 60, 'z');
    }
    corpora.push_back(repeats);
    corpora.push_back(Fuzz::Bytes());
    return corpora;
}

// One decoder over a code stream; the gamma code is written and read in
// blocks of kBlock bytes, each started explicitly.
class DecoderReader : public Fuzz::Reader
{
public:
    // The name is kept as a pointer and not copied, so it has to be a literal or something else
    // that lasts as long as the reader.
    DecoderReader(const char *pszName, uint32_t nSeed, CoderKind kind) : m_pszName(pszName), m_nSeed(nSeed), m_kind(kind) {}
    const char *Name() const override { return m_pszName; }
    uint32_t SeedNumber() const override { return m_nSeed; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        int n = 0;
        for (const Fuzz::Bytes &data : Corpora()) {
            MemoryOutput output;
            Qorda::KGLEncodeBitStream bits(4096);
            bits.m_pOutputStream = &output;
            std::unique_ptr<Qorda::KGLAbstractEncodeContext> encoder = MakeEncoder(m_kind, &bits);
            // An empty corpus skips this loop, and its seed is whatever Flush alone puts out.
            for (size_t i = 0; i < data.size(); i += kBlock)
                encoder->Write(data.data() + i, static_cast<uint32_t>(std::min<size_t>(kBlock, data.size() - i)));
            // Has to come before output.m_data is taken, since the last bits may still be waiting
            // in the encoder or the bit stream.
            encoder->Flush();
            m_corpora.push_back(data);
            seeds.push_back(Fuzz::MakeSeed("corpus " + std::to_string(n++), output.m_data));
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        MemoryInput source(input, 333);
        Qorda::KGLDecodeBitStream bits(4096);
        // The source and the bit stream are declared before the decoder, so they are destroyed
        // after it.
        bits.AttachInputStream(&source);
        std::unique_ptr<Qorda::KGLAbstractDecodeContext> decoder = MakeDecoder(m_kind, &bits);
        // The codes hold no length, and some decoders make zeros past the
        // end of their data: the reads stop at 16 KB of output, well past
        // every corpus.
        std::unique_ptr<uint8_t[]> pOut(new uint8_t[kBlock + 1]);
        Fuzz::Bytes decoded;
        size_t nTotal = 0;
        // Room for at most 16 full blocks, so a decoder that never runs dry still comes to a stop.
        while (nTotal < 16384) {
            // Each block of the gamma code has its own start, so this must come before every read,
            // not just the first. The cast holds because gammaBlocks is the kind for which
            // MakeDecoder builds this context.
            if (m_kind == gammaBlocks)
                static_cast<Qorda::KGLGammaDecodeContext *>(decoder.get())->StartRunLength();
            // A guard in the extra byte at index 1024, just behind the space the decoder may fill.
            // It is set again before each read.
            pOut[kBlock] = 0xA5;
            const uint32_t nGot = decoder->Read(pOut.get(), kBlock);
            check.Expect(nGot <= kBlock, "more bytes than asked for");
            check.Expect(pOut[kBlock] == 0xA5, "a byte written past the read");
            nTotal += nGot;
            // The copy is limited to kBlock so that a decoder claiming more than it was asked for
            // cannot make this code read past pOut.
            if (check.Intact())
                decoded.insert(decoded.end(), pOut.get(), pOut.get() + std::min(nGot, kBlock));
            // A short read is taken as the end of the data.
            if (nGot < kBlock)
                break;
        }
        if (check.Intact()) {
            // The code holds no length: the data comes first, whatever follows.
            bool bKnown = false;
            for (const Fuzz::Bytes &data : m_corpora)
                bKnown = bKnown || (decoded.size() >= data.size() && std::equal(data.begin(), data.end(), decoded.begin()));
            check.Expect(bKnown, "seed did not decode to its corpus");
        }
    }

private:
    const char *m_pszName;
    uint32_t m_nSeed;
    CoderKind m_kind;
    std::vector<Fuzz::Bytes> m_corpora;
};

// Registration is given just a type, so each kind gets a small class whose default constructor
// supplies the name, the seed number and the coder.
struct GammaReader : DecoderReader
{
    GammaReader() : DecoderReader("gamma_decoder", 0x6A, gammaBlocks) {}
};
struct HuffmanReader : DecoderReader
{
    HuffmanReader() : DecoderReader("huffman_decoder", 0x4F, huffmanShared) {}
};
struct HuffmanSeparateReader : DecoderReader
{
    HuffmanSeparateReader() : DecoderReader("huffman_separate", 0x4E, huffmanSeparate) {}
};
struct ArithmeticReader : DecoderReader
{
    ArithmeticReader() : DecoderReader("arithmetic_decoder", 0xA7, qordaBytes) {}
};
struct QordaNReader : DecoderReader
{
    QordaNReader() : DecoderReader("qorda_n_decoder", 0xA8, qordaN) {}
};
struct QordaNRunsReader : DecoderReader
{
    QordaNRunsReader() : DecoderReader("qorda_n_runs", 0xA9, qordaNWithRuns) {}
};

// Used for making the seeds and for reading them, by both Crypt32 readers below. It includes
// characters outside ASCII, so wide characters take part in the key.
const wchar_t kPassword[] = L"stream パス";

// The Crypt32 stream: the masked multiplier as the first word, then the cipher.
class Crypt32StreamReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "crypt32_stream"; }
    uint32_t SeedNumber() const override { return 0xC32; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // The sizes 5, 33 and 513 each leave one byte over a whole 4-byte word, so the end of the
        // stream is tried with a partial word as well as with none.
        for (size_t n : {0, 5, 33, 513, 2000}) {
            const Fuzz::Bytes plain = CodecTest::RandomBytes(n, static_cast<uint32_t>(n) + 7);
            MemoryOutput output;
            Qorda::KGLEncrypt32OutputStream stream(&output);
            stream.SetPassword(kPassword);
            // The password is set first and the multiplier is made before any data is written;
            // Read sets its stream up in the same order.
            const uint32_t nMasked = stream.MakeMaskedMultiplier();
            stream.Write(plain.data(), static_cast<uint32_t>(plain.size()));
            stream.Flush();
            Fuzz::Bytes bytes;
            // Lowest byte first, matching how Read puts the word together: 0x11223344 is stored as
            // 44 33 22 11.
            for (int i = 0; i < 4; ++i)
                bytes.push_back(static_cast<uint8_t>(nMasked >> (8 * i)));
            bytes.insert(bytes.end(), output.m_data.begin(), output.m_data.end());
            seeds.push_back(Fuzz::MakeSeed("plain " + std::to_string(n), bytes));
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // Too short to hold the multiplier, so there is nothing to decipher.
        if (input.size() < 4)
            return;
        // The cast on the last byte keeps the shift by 24 unsigned; as a plain int, a byte of 0x80
        // or more would be shifted into the sign bit.
        const uint32_t nMasked = input[0] | input[1] << 8 | input[2] << 16 | static_cast<uint32_t>(input[3]) << 24;
        MemoryInput source(Fuzz::Bytes(input.begin() + 4, input.end()), 100);
        Qorda::KGLDecrypt32InputStream stream(&source);
        stream.SetPassword(kPassword);
        stream.SetMaskedMultiplier(nMasked);
        // 77 is 19 words and one byte, so successive reads stop in the middle of a cipher word and
        // the stream has to keep the rest for the next call.
        uint8_t buffer[77];
        size_t nTotal = 0;
        for (uint32_t nGot; (nGot = stream.Read(buffer, sizeof buffer)) != 0;) {
            check.Expect(nGot <= sizeof buffer, "more bytes than asked for");
            nTotal += nGot;
            // Ends the loop for a stream that never reports its end; the check after the loop then
            // fails.
            if (nTotal > input.size() + 64)
                break;
        }
        // The cipher length rounded up to whole words, as a partial last word may still yield a
        // full one. An input of 11 bytes has 7 cipher bytes and may give up to (7 + 3) / 4 * 4 =
        // 8.
        check.Expect(nTotal <= (input.size() - 4 + 3) / 4 * 4, "more plain bytes than cipher bytes");
    }
};

class Decrypt32FileReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "decrypt32_file"; }
    uint32_t SeedNumber() const override { return 0xD32; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // Lengths just below, at and above 32 bytes, along with an empty file and a longer one.
        for (size_t n : {0, 31, 32, 100, 4500}) {
            const Fuzz::Bytes plain = CodecTest::TextBytes(n);
            codec_test::MemoryFileInterface file;
            Qorda::KGLEncrypt32FileWriter writer;
            writer.Open(&file, false, kPassword);
            writer.Write(plain.data(), static_cast<uint32_t>(plain.size()));
            // The writer is closed before m_bytes is copied into the seed, so that the file image
            // is complete.
            writer.Close();
            Fuzz::Seed seed = Fuzz::MakeSeed("plain " + std::to_string(n), file.m_bytes);
            seed.boundaries = {24};
            seed.fields = {4, 8};
            seeds.push_back(seed);
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // Made with new and not deleted here: Open receives true along with it, where the writer
        // in MakeSeeds receives false for its local file object.
        auto *pSource = new codec_test::MemoryFileInterface(input);
        Qorda::KGLDecrypt32File file;
        const int nOpen = file.Open(pSource, true, kPassword);
        // Only the size decides the result: an input shorter than the header must give 1, and any
        // other input must open, however damaged its header is.
        check.Expect(nOpen == (input.size() < Qorda::KGLDecrypt32File::HEADER_SIZE ? 1 : 0), "open result");
        if (nOpen != 0)
            return;
        // Comes from the opened file and may be any value after a mutation, so it is a limit to
        // test against and not a size to allocate.
        const uint64_t nLength = file.GetLength();
        uint8_t buffer[300];
        uint64_t nTotal = 0;
        for (uint32_t nGot; (nGot = file.Read(buffer, sizeof buffer)) != 0;) {
            check.Expect(nGot <= sizeof buffer, "more bytes than asked for");
            nTotal += nGot;
            // One read past the stated length is enough to fail the check below, so there is no
            // need to go on.
            if (nTotal > nLength)
                break;
        }
        check.Expect(nTotal <= nLength, "more bytes than the plain length");
        // A damaged header may state a huge length; the bytes delivered must still be covered by
        // the input.
        check.Expect(nTotal <= input.size(), "more plain bytes than cipher bytes");
        // Reads from awkward places.
        const int64_t kPlaces[] = {0, 1, 31, 32, 33, static_cast<int64_t>(nLength) - 1,
                                   static_cast<int64_t>(nLength), static_cast<int64_t>(nLength) + 5, -7};
        // For a length of 100 the last places are 99, 100, 105 and -7. Seek has to keep the
        // position within 0 to the length; as the result is unsigned, a negative position would
        // show up as a huge one and fail.
        for (int64_t at : kPlaces) {
            const uint64_t nPosition = file.Seek(at, 0);
            check.Expect(nPosition <= nLength, "position past the plain length");
            check.Expect(file.Read(buffer, 40) <= 40, "more bytes than asked for");
        }
        // The copy is made after the seeks and read while the original is still open. A null
        // result is accepted, and the bytes read are not compared with anything.
        std::unique_ptr<KSystem::KFileInterface> pCopy(file.Duplicate());
        if (pCopy)
            pCopy->Read(buffer, sizeof buffer);
    }
};

// The block-shuffle decipherer: the first byte gives the password's length,
// the password follows, then 32-byte blocks.
class BshfReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "bshf_decipher"; }
    uint32_t SeedNumber() const override { return 0xB5F; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // The length is stored in a single byte, so a password added here must not exceed 255
        // bytes. The third one has control and high bytes, which a signed char would hold as
        // negative values.
        for (const char *pszPassword : {"", "pass", "\x01\xFF\x80 long password of some length, forty-odd bytes"}) {
            Fuzz::Bytes bytes;
            bytes.push_back(static_cast<uint8_t>(std::strlen(pszPassword)));
            bytes.insert(bytes.end(), pszPassword, pszPassword + std::strlen(pszPassword));
            QDIBshfBuffer buffer;
            buffer.SetPassword(pszPassword);
            const Fuzz::Bytes plain = CodecTest::TextBytes(32 * 5);
            // 160 bytes make five whole blocks. The password is set once and each block is then
            // enciphered in place between the buffer's input and output blocks.
            for (size_t i = 0; i < plain.size(); i += 32) {
                std::memcpy(buffer.GetInputBlock(), plain.data() + i, 32);
                buffer.EncodeBuffer();
                bytes.insert(bytes.end(), buffer.GetOutputBlock(), buffer.GetOutputBlock() + 32);
            }
            seeds.push_back(Fuzz::MakeSeed("password of " + std::to_string(std::strlen(pszPassword)), bytes));
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        if (input.empty())
            return;
        // Limits the stated length to what is there: a first byte of 200 in an input of 50 bytes
        // gives a password of 49 bytes and leaves no blocks.
        const size_t nPassword = std::min<size_t>(input[0], input.size() - 1);
        const std::string password(input.begin() + 1, input.begin() + 1 + nPassword);
        QDIBshfBuffer buffer;
        // Passed as a C string, so a zero byte within the password ends it early, while the blocks
        // still start after all nPassword bytes. A refusal is acceptable for mutated inputs but
        // not for an intact seed.
        if (!buffer.SetPassword(password.c_str())) {
            check.Expect(!check.Intact(), "seed password refused");
            return;
        }
        // Takes whole blocks only; fewer than 32 bytes at the end are left alone.
        for (size_t at = 1 + nPassword; at + 32 <= input.size(); at += 32) {
            std::memcpy(buffer.GetInputBlock(), input.data() + at, 32);
            // Deciphering is a permutation of the bits: their count stays.
            int nBefore = 0, nAfter = 0;
            // Counted from the input itself and not from the buffer's input block, so the figure
            // does not depend on what DecodeBuffer does to that block.
            for (int i = 0; i < 32; ++i)
                nBefore += __builtin_popcount(input[at + i]);
            check.Expect(buffer.DecodeBuffer(), "block refused");
            for (int i = 0; i < 32; ++i)
                nAfter += __builtin_popcount(buffer.GetOutputBlock()[i]);
            check.Expect(nBefore == nAfter, "bits lost or made");
        }
    }
};

Fuzz::Registration<GammaReader> s_gamma;
Fuzz::Registration<HuffmanReader> s_huffman;
Fuzz::Registration<HuffmanSeparateReader> s_huffmanSeparate;
Fuzz::Registration<ArithmeticReader> s_arithmetic;
Fuzz::Registration<QordaNReader> s_qordaN;
Fuzz::Registration<QordaNRunsReader> s_qordaNRuns;
Fuzz::Registration<Crypt32StreamReader> s_crypt32Stream;
Fuzz::Registration<Decrypt32FileReader> s_decrypt32File;
Fuzz::Registration<BshfReader> s_bshf;

} // namespace
