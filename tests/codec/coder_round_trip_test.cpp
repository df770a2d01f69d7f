// Every coder over the same corpora: round trips written in one call and in
// many, read back in one call and in pieces; random and cut code streams fed
// to every decoder; and encoders whose output stops accepting bytes.
#include "codec/kgl_huffman_context.h"
#include "codec/kgl_qorda_context.h"
#include "tests/support/codec/code_stream_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using CodecTest::MemoryInput;
using CodecTest::MemoryOutput;

typedef std::vector<uint8_t> Bytes;

// The coders under test.  Gamma blocks are one per write and are started
// explicitly by the reader.
enum CoderKind
{
    // MakeEncoder and MakeDecoder have no case for this value; it takes their default branch, so a
    // kind added without its own case would silently be tested as gamma.
    gammaBlocks,
    huffmanShared,
    huffmanSeparate,
    qordaBytes,
    // The two qorda-n kinds differ only in the encoder flags, 1 against 3. MakeDecoder builds the
    // same decoder for both and passes it no flags.
    qordaN,
    qordaNWithRuns,
};

struct Coder
{
    const char *name;
    CoderKind kind;
    // When true, Decode and DrainsSafely cast the decoder to KGLGammaDecodeContext without a check
    // and call StartRunLength before each read, so it may be set only where MakeDecoder returns
    // that type.
    bool bGammaBlocks;
};

const std::vector<Coder> &Coders()
{
    // The order matters: QordaNCompresses takes entry 4 by index and expects plain qorda-n there.
    // Built once, so references to the entries stay valid for the whole run.
    static const std::vector<Coder> coders = {
        {"gamma", gammaBlocks, true},    {"huffman shared", huffmanShared, false},
        {"huffman separate", huffmanSeparate, false}, {"qorda", qordaBytes, false},
        {"qorda-n", qordaN, false},      {"qorda-n with runs", qordaNWithRuns, false},
    };
    return coders;
}

// A prepared encoder of the coder.
Qorda::KGLAbstractEncodeContext *MakeEncoder(const Coder &coder, Qorda::KGLEncodeBitStream *pBits)
{
    // The caller owns the returned object. It works on pBits in later calls, so the bit stream has
    // to outlive it; callers declare the stream first and the encoder after it.
    switch (coder.kind) {
    case huffmanShared:
    case huffmanSeparate: {
        auto *p = new Qorda::KGLHuffmanEncodeContext(pBits);
        // Preparation reports success as 0. The check is an EXPECT because gtest's ASSERT macros
        // need a function that returns void. The tree argument must be the same as in MakeDecoder:
        // 0 for shared, 1 for separate.
        EXPECT_EQ(p->PrepareHuffmanTrees(coder.kind == huffmanShared ? 0 : 1), 0);
        return p;
    }
    case qordaBytes: {
        auto *p = new Qorda::KGLQordaEncodeContext(pBits);
        EXPECT_EQ(p->PrepareEncoder(), 0);
        return p;
    }
    case qordaN:
    case qordaNWithRuns: {
        auto *p = new Qorda::KGLQordaNEncodeContext(pBits);
        EXPECT_EQ(p->PrepareEncoder(), 0);
        p->SetFlags(coder.kind == qordaN ? 1 : 3);
        return p;
    }
    default:
        return new Qorda::KGLGammaEncodeContext(pBits);
    }
}

// A prepared decoder of the coder.
Qorda::KGLAbstractDecodeContext *MakeDecoder(const Coder &coder, Qorda::KGLDecodeBitStream *pBits)
{
    switch (coder.kind) {
    case huffmanShared:
    case huffmanSeparate: {
        auto *p = new Qorda::KGLHuffmanDecodeContext(pBits);
        EXPECT_EQ(p->PrepareHuffmanTrees(coder.kind == huffmanShared ? 0 : 1), 0);
        return p;
    }
    case qordaBytes: {
        auto *p = new Qorda::KGLQordaDecodeContext(pBits);
        EXPECT_EQ(p->PrepareDecoder(), 0);
        return p;
    }
    case qordaN:
    case qordaNWithRuns: {
        auto *p = new Qorda::KGLQordaNDecodeContext(pBits);
        EXPECT_EQ(p->PrepareDecoder(), 0);
        return p;
    }
    default:
        return new Qorda::KGLGammaDecodeContext(pBits);
    }
}

struct Corpus
{
    const char *name;
    Bytes data;
};

const std::vector<Corpus> &Corpora()
{
    // The lambda runs once, on the first call. QordaNCompresses uses entry 1 (zeros) and entry 2
    // (text) by index, so new corpora belong at the end.
    static const std::vector<Corpus> corpora = [] {
        std::vector<Corpus> c;
        c.push_back({"empty", {}});
        c.push_back({"zeros", Bytes(100000, 0)});
        c.push_back({"text", CodecTest::TextBytes(70000)});
        c.push_back({"random", CodecTest::RandomBytes(70000, 3)});
        Bytes repeats;
        const Bytes unit = CodecTest::RandomBytes(1000, 5);
        // Each round adds 1300 bytes, 1000 of the same random unit and 300 of 'z'. The loop stops
        // after 116 rounds with 150800 bytes, so matches lie 1300 bytes apart.
        while (repeats.size() < 150000) {
            repeats.insert(repeats.end(), unit.begin(), unit.end());
            repeats.insert(repeats.end(), 300, 'z');
        }
        c.push_back({"long repeats", repeats});
        return c;
    }();
    return corpora;
}

// Encodes in writes of nPiece bytes (0: one write); the block sizes are
// returned for the gamma reader.
Bytes Encode(const Coder &coder, const Bytes &data, size_t nPiece, std::vector<uint32_t> *pBlocks)
{
    MemoryOutput output;
    Qorda::KGLEncodeBitStream bits(16384);
    bits.m_pOutputStream = &output;
    std::unique_ptr<Qorda::KGLAbstractEncodeContext> encoder(MakeEncoder(coder, &bits));
    // With nPiece 0 the step is the whole input. With 4093 and the 100000 zeros there are 24 full
    // writes and a last one of 1768 bytes. Empty data gives no write at all, only the Flush below.
    const size_t nStep = nPiece == 0 ? std::max<size_t>(data.size(), 1) : nPiece;
    for (size_t i = 0; i < data.size(); i += nStep) {
        const uint32_t n = static_cast<uint32_t>(std::min(nStep, data.size() - i));
        EXPECT_EQ(encoder->Write(data.data() + i, n), n);
        // Sizes are appended and never cleared here, so a caller that reuses the vector has to
        // empty it before the next call.
        pBlocks->push_back(n);
    }
    // Must come before the output is read, since code still held back by the encoder or the bit
    // stream reaches it only now.
    EXPECT_EQ(encoder->Flush(), 0);
    return output.m_data;
}

// Reads nTotal bytes in reads of nRead bytes, the gamma reader starting each
// block; checks that no read writes past what it was asked for.
Bytes Decode(const Coder &coder, const Bytes &code, size_t nTotal, const std::vector<uint32_t> &blocks, size_t nRead,
             uint32_t nSourcePiece)
{
    MemoryInput input(code, nSourcePiece);
    Qorda::KGLDecodeBitStream bits(65536);
    bits.AttachInputStream(&input);
    std::unique_ptr<Qorda::KGLAbstractDecodeContext> decoder(MakeDecoder(coder, &bits));
    // The 16 extra bytes are a guard. They also keep the check at out[nAt + n] inside the vector
    // after the last read, when nAt + n equals nTotal.
    Bytes out(nTotal + 16, 0xA5);
    std::vector<uint32_t> reads = blocks;
    // A gamma reader has to ask for exactly the lengths that were written, so nRead has no effect
    // on it. For the others, 3000 bytes with nRead 7 become 428 reads of 7 and one of 4. nRead
    // must not be 0, or this loop would not end.
    if (!coder.bGammaBlocks) {
        reads.clear();
        for (size_t i = 0; i < nTotal; i += nRead)
            reads.push_back(static_cast<uint32_t>(std::min(nRead, nTotal - i)));
    }
    size_t nAt = 0;
    for (uint32_t n : reads) {
        if (coder.bGammaBlocks)
            static_cast<Qorda::KGLGammaDecodeContext *>(decoder.get())->StartRunLength();
        const uint32_t nGot = decoder->Read(out.data() + nAt, n);
        EXPECT_EQ(nGot, n);
        // The byte just after this read belongs to a later read or to the guard, so it still has
        // to hold the fill value.
        EXPECT_EQ(out[nAt + n], 0xA5);
        nAt += nGot;
        if (nGot != n)
            break;
    }
    for (size_t i = nTotal; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xA5);
    // After a short read this leaves only the bytes delivered, so the caller's comparison with the
    // corpus fails too.
    out.resize(nAt);
    return out;
}

TEST(CoderRoundTripTest, EveryCoderEveryCorpus)
{
    for (const Coder &coder : Coders()) {
        for (const Corpus &corpus : Corpora()) {
            SCOPED_TRACE(std::string(coder.name) + ", " + corpus.name);
            std::vector<uint32_t> blocks;
            const Bytes code = Encode(coder, corpus.data, 0, &blocks);
            EXPECT_EQ(code.size() % 4, 0u);
            // Adding 1 to the size keeps the read length above 0 for the empty corpus; for the
            // others it still means one read of everything.
            EXPECT_EQ(Decode(coder, code, corpus.data.size(), blocks, corpus.data.size() + 1, 0xFFFFFFFFu), corpus.data);
            EXPECT_EQ(Decode(coder, code, corpus.data.size(), blocks, 1000, 4), corpus.data);

            // Without this the gamma reader would start with the single large block of the
            // previous encoding.
            blocks.clear();
            // Writes of 4093 against reads of 4096 make the reads of the non-gamma coders cross
            // the write boundaries at shifting places.
            const Bytes pieces = Encode(coder, corpus.data, 4093, &blocks);
            EXPECT_EQ(Decode(coder, pieces, corpus.data.size(), blocks, 4096, 0xFFFFFFFFu), corpus.data);

            // One write per byte is slow and gives gamma a block for each byte, so only the first
            // 3000 bytes are used. The min keeps the end iterator valid for the empty corpus.
            const Bytes head(corpus.data.begin(), corpus.data.begin() + std::min<size_t>(corpus.data.size(), 3000));
            blocks.clear();
            const Bytes single = Encode(coder, head, 1, &blocks);
            EXPECT_EQ(Decode(coder, single, head.size(), blocks, 7, 0xFFFFFFFFu), head);
        }
    }
}

TEST(CoderRoundTripTest, QordaNCompresses)
{
    const Coder &qordaN = Coders()[4];
    std::vector<uint32_t> blocks;
    const Bytes &text = Corpora()[2].data;
    // For 70000 bytes of text the code has to stay below 23333 bytes.
    EXPECT_LT(Encode(qordaN, text, 0, &blocks).size(), text.size() / 3);
    EXPECT_LT(Encode(qordaN, Corpora()[1].data, 0, &blocks).size(), 2000u);
}

// Reads until a short read (or 4 MB), in reads of 997 bytes with a guard
// after each; true when every guard held.
bool DrainsSafely(const Coder &coder, const Bytes &code)
{
    MemoryInput input(code);
    Qorda::KGLDecodeBitStream bits(4096);
    bits.AttachInputStream(&input);
    std::unique_ptr<Qorda::KGLAbstractDecodeContext> decoder(MakeDecoder(coder, &bits));
    Bytes buffer(997 + 64);
    size_t nTotal = 0;
    for (;;) {
        // The guard is the 64 bytes from index 997 on; refilling the buffer makes each round's
        // check independent of the one before.
        std::fill(buffer.begin(), buffer.end(), 0x5A);
        if (coder.bGammaBlocks)
            static_cast<Qorda::KGLGammaDecodeContext *>(decoder.get())->StartRunLength();
        const uint32_t n = decoder->Read(buffer.data(), 997);
        for (size_t i = 997; i < buffer.size(); ++i)
            if (buffer[i] != 0x5A)
                return false;
        if (n > 997)
            return false;
        nTotal += n;
        // Damaged code may go on yielding full reads, so the total is capped: at 997 bytes each,
        // the loop ends after 4207 reads at the latest.
        if (n < 997 || nTotal > (4u << 20))
            return true;
    }
}

TEST(CoderBadInputTest, RandomStreams)
{
    for (const Coder &coder : Coders()) {
        SCOPED_TRACE(coder.name);
        for (uint32_t seed = 1; seed <= 12; ++seed) {
            // The lengths run from 173 to 2076 bytes, some of them multiples of 4 and some not.
            const Bytes code = CodecTest::RandomBytes(seed * 173 % 3001, seed);
            EXPECT_TRUE(DrainsSafely(coder, code)) << seed;
        }
        EXPECT_TRUE(DrainsSafely(coder, Bytes(64, 0xFF)));
        EXPECT_TRUE(DrainsSafely(coder, Bytes(64, 0x00)));
    }
}

TEST(CoderBadInputTest, CutStreams)
{
    const Bytes data = CodecTest::TextBytes(20000);
    for (const Coder &coder : Coders()) {
        SCOPED_TRACE(coder.name);
        std::vector<uint32_t> blocks;
        const Bytes code = Encode(coder, data, 0, &blocks);
        // Keeping 1, 3 or 5 bytes ends the code inside a four-byte unit, as does dropping the last
        // byte. The min below limits each count to what the code holds.
        for (size_t nKeep : {size_t(0), size_t(1), size_t(3), size_t(5), code.size() / 3, code.size() / 2 + 1,
                             code.size() - 1}) {
            const Bytes cut(code.begin(), code.begin() + std::min(nKeep, code.size()));
            EXPECT_TRUE(DrainsSafely(coder, cut)) << nKeep;
        }
    }
}

TEST(CoderOutputErrorTest, EncodersStopAtAShortWrite)
{
    // Random bytes hardly compress, so the code of 50000 of them is sure to exceed the 1000 bytes
    // that the output accepts.
    const Bytes data = CodecTest::RandomBytes(50000, 11);
    for (const Coder &coder : Coders()) {
        SCOPED_TRACE(coder.name);
        MemoryOutput output;
        output.m_nLimit = 1000;
        Qorda::KGLEncodeBitStream bits(256);
        bits.m_pOutputStream = &output;
        std::unique_ptr<Qorda::KGLAbstractEncodeContext> encoder(MakeEncoder(coder, &bits));
        const uint32_t n = encoder->Write(data.data(), static_cast<uint32_t>(data.size()));
        EXPECT_LT(n, data.size());
        EXPECT_TRUE(bits.HasFailed());
        // Taken after the failure, to show that the later Write and Flush do not try the output
        // again.
        const int nWrites = output.m_nWrites;
        EXPECT_EQ(encoder->Write(data.data(), 100), 0u);
        EXPECT_EQ(encoder->Flush(), 1);
        EXPECT_EQ(output.m_nWrites, nWrites);
        EXPECT_LE(output.m_data.size(), 1000u);
    }
}

} // namespace
