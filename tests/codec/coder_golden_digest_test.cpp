// The encoders' output over a fixed corpus, held against recorded digests:
// the bytes an encoder writes are the format, so no change to a coder (speed
// work included) may alter them unnoticed.  Each code is written by both
// generations' encoders (the block-shuffle cipher exists in the previous
// generation only), which must agree with each other and with the recorded
// digest; the code is then decoded back by both decoders under each
// processor flag word.
#include "codec/kcl_md5_context.h"
#include "codec/kgl_huffman_context.h"
#include "codec/kgl_qorda_context.h"
#include "codec/qorda_decode_context.h"
#include "codec/qorda_encode_context.h"
#include "base/nsl_processor.h"

#include "tests/support/codec/code_stream_helpers.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace CodecTest;

namespace {

typedef std::vector<uint8_t> Bytes;

// Bytes shaped like machine code and its tables: opcodes from a small set,
// little-endian addresses that grow, zero padding and a string table.
Bytes ProgramBytes(size_t n)
{
    static const uint8_t kOpcodes[] = {0x8B, 0x89, 0xE8, 0x83, 0xC3, 0x55, 0x50, 0xFF, 0x0F, 0x74, 0x75, 0x8D};
    Bytes v;
    // The seed and start address are fixed, and unsigned arithmetic wraps the same way everywhere,
    // so the corpus repeats exactly. Changing a constant here changes the recorded digests of the
    // mixed cases.
    uint32_t s = 99991, dwAddress = 0x401000;
    while (v.size() < n) {
        s = s * 1103515245u + 12345u;
        // The high half is used because the low bits of such a generator repeat after short
        // periods.
        const uint32_t r = s >> 16;
        switch (r % 7) {
        case 0:
            v.insert(v.end(), (r >> 3) % 24, 0);
            break;
        case 1:
            // Steps of 0 to 63 leave the upper address bytes mostly unchanged, which gives the
            // coders near repeats. The first address, if the step is 0, is written as 00 10 40 00.
            dwAddress += (r >> 3) % 64;
            for (int i = 0; i < 4; ++i)
                v.push_back(static_cast<uint8_t>(dwAddress >> (8 * i)));
            break;
        case 2: {
            static const char kName[] = "GetProcAddress\0LoadLibraryA\0";
            // sizeof counts the terminator the compiler adds. Taking one off keeps the two zeros
            // written in the literal, so 28 bytes go in.
            v.insert(v.end(), kName, kName + sizeof(kName) - 1);
            break;
        }
        default:
            v.push_back(kOpcodes[(r >> 3) % sizeof(kOpcodes)]);
            v.push_back(static_cast<uint8_t>(r >> 8));
            break;
        }
    }
    // The last piece may run past n, so the result is cut to the exact size.
    v.resize(n);
    return v;
}

// Mixed input: text, program bytes, noise and a long zero run.
Bytes MixedBytes()
{
    // The order, sizes and seed of the parts all enter the digests of the mixed cases.
    Bytes v = TextBytes(9000);
    const Bytes program = ProgramBytes(9000);
    const Bytes noise = RandomBytes(3000, 31);
    v.insert(v.end(), program.begin(), program.end());
    v.insert(v.end(), noise.begin(), noise.end());
    v.insert(v.end(), 1500, 0);
    return v;
}

// Sparse signed coefficients, as the image and sound codecs code them; the
// word form also holds values beyond a byte (the escape path).
std::vector<int16_t> Coefficients(size_t n, bool bWide)
{
    std::vector<int16_t> v(n);
    uint32_t s = 4242;
    for (auto &x : v) {
        s = s * 1103515245u + 12345u;
        const uint32_t r = s >> 16;
        // Three values in four are zero. The differences below are unsigned and wrap, and the cast
        // brings the sign back: 0 - 10000 ends in 0xD8F0, which is -10000. As r is below 65536, r
        // >> 3 stays below 8192 and the wide values lie between -10000 and -1809; the others run
        // from -20 to 20.
        if (r % 4 != 0)
            x = 0;
        else if (bWide && r % 37 == 0)
            x = static_cast<int16_t>((r >> 3) % 20000 - 10000);
        else
            x = static_cast<int16_t>((r >> 4) % 41 - 20);
    }
    return v;
}

// Keeps the low byte of each value, so it suits only the narrow coefficients: -20 becomes 0xEC,
// while a wide value would lose its upper byte.
Bytes SignedBytes(const std::vector<int16_t> &values)
{
    Bytes v(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        v[i] = static_cast<uint8_t>(static_cast<int8_t>(values[i]));
    return v;
}

// Gives the code's size, a colon and the MD5 in hex, the same form as the digest strings in
// kCases. With the size in front, a failure shows at once whether the length changed or only the
// content.
std::string Digest(const Bytes &code)
{
    KovaraCL::MD5Context md5;
    md5.Update(code.data(), static_cast<uint32_t>(code.size()));
    md5.Finish();
    uint8_t digest[KovaraCL::MD5Context::DIGEST_SIZE];
    md5.GetDigest(digest);
    char text[64];
    int n = std::snprintf(text, sizeof(text), "%u:", static_cast<unsigned>(code.size()));
    for (uint8_t b : digest)
        n += std::snprintf(text + n, sizeof(text) - n, "%02x", b);
    return text;
}

// Collects in m_output what the encoder hands to WriteNextData. LegacyEncode reads it only after
// Finish, when the tail of the code has been written too.
class MemoryEncodeContext : public QordaEncodeContext
{
public:
    MemoryEncodeContext() : QordaEncodeContext(4096) {}
    uint32_t WriteNextData(const void *pBuffer, uint32_t nSize) override { return m_output.Write(pBuffer, nSize); }
    MemoryOutput m_output;
};

// Feeds the recorded code to the decoder through ReadNextData, as the decoder asks for more.
class MemoryDecodeContext : public QordaDecodeContext
{
public:
    explicit MemoryDecodeContext(const Bytes &code) : m_input(code, 1000) {}
    uint32_t ReadNextData(void *pBuffer, uint32_t nSize) override { return m_input.Read(pBuffer, nSize); }
    MemoryInput m_input;
};

enum Code
{
    codeGammaBytes,
    codeHuffmanShared,
    codeHuffmanOwn,
    codeArithmeticBytes,
    codeArithmeticWords,
    codeQordaN,
    codeQordaNRuns,
    // Qorda-N coded into the block-shuffle cipher (this generation only).
    codeQordaNShuffled,
};

// LegacyEncode and LegacyDecode must prepare the cipher with the same key, and the last digest in
// kCases depends on it.
const char kShuffleKey[] = "golden key";

struct Case
{
    const char *name;
    Code code;
    // The input: the long text, the mixed bytes, or coefficients.
    int nInput;
    // The size and MD5 as Digest writes them.
    const char *digest;
};

enum
{
    inputText,
    inputMixed,
    inputCoefficients,
};

// Gamma blocks are coded 64 values at a time (the coefficient counts are
// multiples of it).
const uint32_t kGammaBlock = 64;

// The last case codes the same input with the same settings as "qorda-n mixed" and then passes it
// through the cipher, which takes the size from 8236 to 8256 bytes.
const Case kCases[] = {
    {"gamma", codeGammaBytes, inputCoefficients,
     "4332:8047ff761f55f66975454f3efb27748d"},
    {"huffman shared tree", codeHuffmanShared, inputMixed,
     "14784:258cf6722922325bcab5c96e812ee2f9"},
    {"huffman tree per byte", codeHuffmanOwn, inputMixed,
     "9924:b2a563e6a50808391a55c8a859f44201"},
    {"arithmetic bytes", codeArithmeticBytes, inputMixed,
     "11164:713b02aa1bdab989b6a6292ceeab5762"},
    {"arithmetic words", codeArithmeticWords, inputCoefficients,
     "4708:6b1707d06b5911bebe5a40cae8be967f"},
    {"qorda-n text", codeQordaN, inputText,
     "12020:6daba015adca67d3079de862141b2994"},
    {"qorda-n mixed", codeQordaN, inputMixed,
     "8236:93897d1fbaefe27e53425c3e2dad7e87"},
    {"qorda-n runs mixed", codeQordaNRuns, inputMixed,
     "8220:69ea3cdab498082a4afad7e357b075b3"},
    {"qorda-n into block shuffle", codeQordaNShuffled, inputMixed,
     "8256:4bbb1613a6ecee7fd9166de4b967dc3c"},
};

struct Corpus
{
    // Longer than the Qorda-N window, so the code runs past its wrap.
    Bytes text = TextBytes(70000);
    Bytes mixed = MixedBytes();
    // 12288 is 192 blocks of 64. Both coefficient sets start from the same seed, so they differ
    // only where the wide form puts a large value.
    std::vector<int16_t> coefficients = Coefficients(12288, true);
    Bytes signedBytes = SignedBytes(Coefficients(12288, false));
};

// Built on first use and then shared as const, so encoders, decoders and Expected all refer to the
// same input.
const Corpus &TheCorpus()
{
    static const Corpus corpus;
    return corpus;
}

// Coefficient cases get the signed bytes. The arithmetic word case does not use them: the encoders
// and Expected take the 16-bit values from the corpus instead.
const Bytes &InputBytes(const Case &c)
{
    const Corpus &corpus = TheCorpus();
    if (c.nInput == inputText)
        return corpus.text;
    if (c.nInput == inputMixed)
        return corpus.mixed;
    return corpus.signedBytes;
}

// The coder writes into the bit stream, and the bit stream into output. Each case flushes its
// coder before output is read, since the last bits may still be held back until then. The shuffled
// case writes nothing and returns an empty result, so the caller must not compare it.
Bytes NewerEncode(const Case &c)
{
    const Corpus &corpus = TheCorpus();
    const Bytes &data = InputBytes(c);
    MemoryOutput output;
    Qorda::KGLEncodeBitStream bits(4096);
    bits.m_pOutputStream = &output;
    const uint32_t n = static_cast<uint32_t>(data.size());
    switch (c.code) {
    case codeGammaBytes: {
        Qorda::KGLGammaEncodeContext coder(&bits);
        // Each call codes a full block, so n has to be a multiple of 64; a shorter last block
        // would read past the input.
        for (uint32_t i = 0; i < n; i += kGammaBlock)
            EXPECT_EQ(coder.EncodeGammaCodeBytes(data.data() + i, kGammaBlock), kGammaBlock);
        EXPECT_EQ(coder.Flush(), 0);
        break;
    }
    case codeHuffmanShared:
    case codeHuffmanOwn: {
        Qorda::KGLHuffmanEncodeContext coder(&bits);
        EXPECT_EQ(coder.PrepareHuffmanTrees(c.code == codeHuffmanOwn ? 1 : 0), 0);
        EXPECT_EQ(coder.Write(data.data(), n), n);
        EXPECT_EQ(coder.Flush(), 0);
        break;
    }
    case codeArithmeticBytes:
    case codeArithmeticWords: {
        Qorda::KGLQordaEncodeContext coder(&bits);
        EXPECT_EQ(coder.PrepareEncoder(), 0);
        if (c.code == codeArithmeticBytes) {
            EXPECT_EQ(coder.Write(data.data(), n), n);
        } else {
            const uint32_t nValues = static_cast<uint32_t>(corpus.coefficients.size());
            EXPECT_EQ(coder.EncodeQordaCodeWords(corpus.coefficients.data(), nValues), nValues);
        }
        EXPECT_EQ(coder.Flush(), 0);
        break;
    }
    case codeQordaN:
    case codeQordaNRuns: {
        Qorda::KGLQordaNEncodeContext coder(&bits);
        EXPECT_EQ(coder.PrepareEncoder(), 0);
        // The flags are set after the encoder is prepared and before the first byte is written.
        // Plain Qorda-N keeps the flags it was prepared with.
        if (c.code == codeQordaNRuns)
            coder.SetFlags(Qorda::Core::qordaNCopies | Qorda::Core::qordaNRuns);
        EXPECT_EQ(coder.Write(data.data(), n), n);
        // The end is coded before the flush. LegacyEncode does the same; without it in both, the
        // two outputs could not agree.
        coder.EncodeQordaNEnd();
        EXPECT_EQ(coder.Flush(), 0);
        break;
    }
    case codeQordaNShuffled:
        // The newer generation has no block-shuffle cipher.
        break;
    }
    return output.m_data;
}

// One context class serves all the codes: the Prepare call selects the code, and EncodeBytes then
// writes in it. The calls mirror NewerEncode step by step, because the two results are compared
// byte for byte.
Bytes LegacyEncode(const Case &c)
{
    const Corpus &corpus = TheCorpus();
    const Bytes &data = InputBytes(c);
    const uint32_t n = static_cast<uint32_t>(data.size());
    MemoryEncodeContext coder;
    switch (c.code) {
    case codeGammaBytes:
        coder.PrepareGammaCode();
        for (uint32_t i = 0; i < n; i += kGammaBlock)
            EXPECT_EQ(coder.EncodeBytes(data.data() + i, kGammaBlock), kGammaBlock);
        break;
    case codeHuffmanShared:
    case codeHuffmanOwn:
        EXPECT_EQ(coder.PrepareHuffmanTrees(c.code == codeHuffmanOwn ? 1 : 0), 0);
        EXPECT_EQ(coder.EncodeBytes(data.data(), n), n);
        break;
    case codeArithmeticBytes:
        EXPECT_EQ(coder.PrepareArithmeticEncoder(), 0);
        EXPECT_EQ(coder.EncodeBytes(data.data(), n), n);
        break;
    case codeArithmeticWords: {
        EXPECT_EQ(coder.PrepareArithmeticEncoder(), 0);
        const uint32_t nValues = static_cast<uint32_t>(corpus.coefficients.size());
        EXPECT_EQ(coder.EncodeQordaCodeWords(corpus.coefficients.data(), nValues), nValues);
        break;
    }
    case codeQordaN:
    case codeQordaNRuns:
        EXPECT_EQ(coder.PrepareQordaNEncoder(), 0);
        if (c.code == codeQordaNRuns)
            coder.SetQordaNFlags(Qorda::Core::qordaNCopies | Qorda::Core::qordaNRuns);
        EXPECT_EQ(coder.EncodeBytes(data.data(), n), n);
        coder.EncodeQordaNEnd();
        break;
    case codeQordaNShuffled: {
        // The context is the cipher; the compressor writes into it and
        // finishes first.
        EXPECT_EQ(coder.PrepareBshfCode(kShuffleKey), 0);
        QordaEncodeContext compressor(4096);
        // From here the compressor's output goes to the cipher context instead of to memory. Its
        // Finish has to come before the cipher's Finish below, or the last compressed bytes would
        // reach a cipher that is already closed.
        compressor.AttachOutputContext(&coder);
        EXPECT_EQ(compressor.PrepareQordaNEncoder(), 0);
        EXPECT_EQ(compressor.EncodeBytes(data.data(), n), n);
        compressor.EncodeQordaNEnd();
        EXPECT_EQ(compressor.Finish(), 0);
        break;
    }
    }
    EXPECT_EQ(coder.Finish(), 0);
    return coder.m_output.m_data;
}

// Decodes the code with the legacy decoder; gamma block by block.
Bytes LegacyDecode(const Case &c, const Bytes &code, size_t nSize)
{
    MemoryDecodeContext decoder(code);
    Bytes out(nSize);
    uint32_t nDone = 0;
    switch (c.code) {
    case codeGammaBytes:
        decoder.PrepareGammaCode();
        while (nDone < nSize) {
            // The encoder coded each block of 64 in a call of its own, so run lengths start afresh
            // with each block here as well.
            decoder.StartRunLength();
            const uint32_t n = decoder.DecodeBytes(out.data() + nDone, kGammaBlock);
            nDone += n;
            // A short block means the code has ended or is damaged. Leaving the loop also keeps a
            // result of 0 from repeating forever.
            if (n != kGammaBlock)
                break;
        }
        break;
    case codeHuffmanShared:
    case codeHuffmanOwn:
        EXPECT_EQ(decoder.PrepareHuffmanTrees(c.code == codeHuffmanOwn ? 1 : 0), 0);
        nDone = decoder.DecodeBytes(out.data(), static_cast<uint32_t>(nSize));
        break;
    case codeArithmeticBytes:
        EXPECT_EQ(decoder.PrepareArithmeticDecoder(), 0);
        nDone = decoder.DecodeBytes(out.data(), static_cast<uint32_t>(nSize));
        break;
    case codeArithmeticWords:
        EXPECT_EQ(decoder.PrepareArithmeticDecoder(), 0);
        // The decoder counts 16-bit values while nDone counts bytes, hence the halving and the
        // doubling.
        nDone = 2 * decoder.DecodeQordaCodeWords(reinterpret_cast<int16_t *>(out.data()),
                                                 static_cast<uint32_t>(nSize / 2));
        break;
    case codeQordaN:
    case codeQordaNRuns:
        EXPECT_EQ(decoder.PrepareQordaNDecoder(), 0);
        nDone = decoder.DecodeBytes(out.data(), static_cast<uint32_t>(nSize));
        break;
    case codeQordaNShuffled: {
        EXPECT_EQ(decoder.PrepareBshfCode(kShuffleKey), 0);
        QordaDecodeContext inflater;
        // The encoding chain in reverse: the inflater pulls its input from the decoder, which
        // undoes the cipher.
        inflater.AttachInputContext(&decoder);
        EXPECT_EQ(inflater.PrepareQordaNDecoder(), 0);
        nDone = inflater.DecodeBytes(out.data(), static_cast<uint32_t>(nSize));
        break;
    }
    }
    // Cutting to what was decoded makes a short result differ from the expected bytes in size,
    // instead of passing as trailing zeros.
    out.resize(nDone);
    return out;
}

// The newer decoder, for the codes it reads as a stream.
Bytes NewerDecode(const Case &c, const Bytes &code, size_t nSize)
{
    MemoryInput input(code, 1024);
    Qorda::KGLDecodeBitStream bits(4096);
    bits.AttachInputStream(&input);
    Bytes out(nSize);
    uint32_t nDone = 0;
    if (c.code == codeQordaN || c.code == codeQordaNRuns) {
        Qorda::KGLQordaNDecodeContext decoder(&bits);
        EXPECT_EQ(decoder.PrepareDecoder(), 0);
        nDone = decoder.Read(out.data(), static_cast<uint32_t>(nSize));
    } else if (c.code == codeArithmeticBytes) {
        Qorda::KGLQordaDecodeContext decoder(&bits);
        EXPECT_EQ(decoder.PrepareDecoder(), 0);
        nDone = decoder.Read(out.data(), static_cast<uint32_t>(nSize));
    } else if (c.code == codeHuffmanShared || c.code == codeHuffmanOwn) {
        Qorda::KGLHuffmanDecodeContext decoder(&bits);
        EXPECT_EQ(decoder.PrepareHuffmanTrees(c.code == codeHuffmanOwn ? 1 : 0), 0);
        nDone = decoder.Read(out.data(), static_cast<uint32_t>(nSize));
    } else {
        // Gamma, arithmetic words and the shuffled code go to the legacy decoder, so for these
        // cases both turns of the decoding test use it.
        return LegacyDecode(c, code, nSize);
    }
    out.resize(nDone);
    return out;
}

// What the decoders must give back, as bytes. For arithmetic words it is the memory image of the
// 16-bit values, 24576 bytes, in the same byte order in which LegacyDecode stores them.
Bytes Expected(const Case &c)
{
    if (c.code != codeArithmeticWords)
        return InputBytes(c);
    const std::vector<int16_t> &v = TheCorpus().coefficients;
    Bytes bytes(v.size() * 2);
    std::memcpy(bytes.data(), v.data(), bytes.size());
    return bytes;
}

// Makes the enabled flag word exactly dwFlags (a zero word passed to the
// setter would mean the detected processor).
void UseProcessorFlags(uint32_t dwFlags)
{
    // All bits are set first, then those not in dwFlags are cleared. For 0 every bit is cleared
    // again; for 0xFFFFFFFF none is.
    nglSetProcessorType(0xFFFFFFFFu);
    nglClearProcessorType(~dwFlags);
}

class CoderGoldenDigestTest : public testing::Test
{
protected:
    // Goes back to the detected processor even when a test fails, so a forced flag word does not
    // carry over into later tests.
    void TearDown() override { nglSetProcessorType(0); }
};

} // namespace

TEST_F(CoderGoldenDigestTest, EncodersWriteTheRecordedBytes)
{
    std::string table;
    for (const Case &c : kCases) {
        const Bytes legacy = LegacyEncode(c);
        const std::string digest = Digest(legacy);
        EXPECT_EQ(digest, c.digest) << c.name;
        if (c.code != codeQordaNShuffled) {
            // The newer output is held against the legacy bytes themselves, so together with the
            // digest check above it is tied to the recorded digest too.
            EXPECT_TRUE(NewerEncode(c) == legacy) << c.name;
        }
        table += std::string("    {\"") + c.name + "\", ..., \"" + digest + "\"},\n";
    }
    // Lists the current digests in nearly the form of kCases, with dots in place of the code and
    // input fields.
    if (HasFailure())
        std::printf("digests written now:\n%s", table.c_str());
}

TEST_F(CoderGoldenDigestTest, CodesDecodeUnderEveryProcessorForm)
{
    const uint32_t kFlagWords[] = {0, NSL_PROCESSOR_SSE, 0xFFFFFFFFu};
    for (const Case &c : kCases) {
        // The flag word is not reset between cases, so the first case is encoded under the
        // detected processor and the later ones under 0xFFFFFFFF, left by the case before.
        const Bytes code = LegacyEncode(c);
        const Bytes expected = Expected(c);
        // Each decoder under each flag word, the generations taking turns.
        for (uint32_t k = 0; k < 3; ++k) {
            UseProcessorFlags(kFlagWords[k]);
            // The newer decoder runs only under the SSE word, the legacy one under 0 and under all
            // flags.
            const Bytes got = k == 1 ? NewerDecode(c, code, expected.size()) : LegacyDecode(c, code, expected.size());
            EXPECT_TRUE(got == expected) << c.name << " flags " << kFlagWords[k];
        }
    }
}

TEST_F(CoderGoldenDigestTest, TableResetFormsAgree)
{
    typedef Qorda::KGLQordaSymbolStatistics Statistics;
    // Tables full of leftovers: every byte of the record must be written.
    Statistics byEntry, withSse, chosen;
    // The two fill patterns differ in every bit, so a byte that neither reset writes, padding
    // included, shows up in the memcmp below.
    std::memset(&byEntry, 0xA5, sizeof(byEntry));
    std::memset(&withSse, 0x5A, sizeof(withSse));
    byEntry.InitializeByEntry();
    withSse.InitializeWithSse();
    EXPECT_EQ(0, std::memcmp(&byEntry, &withSse, sizeof(Statistics)));
    EXPECT_EQ(withSse.m_dwTotal, 257u);
    EXPECT_EQ(withSse.m_entries[255].m_nSymbol, 255);
    EXPECT_EQ(withSse.m_entries[256].m_nSymbol, Statistics::escapeSymbol);
    EXPECT_EQ(withSse.m_subEntries[127].m_nChild, -1);

    const uint32_t kFlagWords[] = {0, NSL_PROCESSOR_SSE, 0xFFFFFFFFu};
    for (uint32_t dwFlags : kFlagWords) {
        UseProcessorFlags(dwFlags);
        // A used table (counted, grown, rescaled) reset under the flag word.
        chosen.InitializeByEntry();
        // Counts entries 0, 31, 62 and so on up to 186. The fresh total of 257 plus 9000 counts
        // passes 8192, so the table is also halved once on the way.
        for (int i = 0; i < 9000; ++i)
            chosen.CountSymbol(i % 7 * 31 % 257);
        // A child link that the reset has to undo, since counting symbols alone might leave the
        // links untouched.
        chosen.m_subEntries[3].m_nChild = 12;
        chosen.Initialize();
        // byEntry has not been touched since its reset and serves as the reference for all three
        // flag words.
        EXPECT_EQ(0, std::memcmp(&byEntry, &chosen, sizeof(Statistics))) << "flags " << dwFlags;
    }
}
