// Qorda-N compression against zlib on a fixed corpus: generated text, this
// program's own executable and random bytes.  Each side encodes and decodes
// every input a few times; the best times give MB/s, and the compressed
// sizes the compression ratio.  Speed ratios are Qorda-N over zlib (at its
// default level, and encoding also over its best level 9).
#include "codec/kgl_qorda_context.h"

#include "base/nsl_win32.h"

#include "bench_streams.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Compares codecs by pushing each input through pairs of encode and decode functions that take and
// return whole buffers. Run times one pair over several rounds, keeps the fastest time of each
// phase and checks that the decoded bytes equal the input. The codec wrappers report failure by
// returning an empty or short buffer, which that check turns into a failed round trip. main builds
// the inputs, calls Run for each codec on the same bytes, prints the ratios and turns a mismatch
// into the exit code.
constexpr int kRounds = 3;


double Seconds()
{
    LARGE_INTEGER now, frequency;
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    // Ticks divided by ticks per second; the counter's starting point is arbitrary, so only
    // differences between two calls mean anything.
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Words drawn with a fixed seed, so every run sees the same text.
Bytes GeneratedText(size_t n)
{
    static const char *const kWords[] = {"the ",    "patch ",   "archive ", "entry ", "is ",     "written ",
                                         "over ",   "game ",    "folder ",  "and ",   "its ",    "install ",
                                         "log ",    "records ", "every ",   "file. ", "\r\n",    "<file>",
                                         "</file>", "version ", "1.01 ",    "data\\", "scene ",  "sprite "};
    std::mt19937 generator(20240601);
    std::uniform_int_distribution<size_t> word(0, sizeof(kWords) / sizeof(kWords[0]) - 1);
    std::string text;
    // Whole words are appended, so the text can overshoot n by part of a word; the return cuts it
    // to exactly n bytes.
    while (text.size() < n)
        text += kWords[word(generator)];
    return Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes RandomBytes(size_t n)
{
    std::mt19937 generator(77);
    Bytes v(n);
    // Keeps the top eight bits of each 32-bit output, one generator step per byte.
    for (auto &b : v)
        b = static_cast<uint8_t>(generator() >> 24);
    return v;
}

// Reads at most nMax bytes from the start of the running program's file. Any failure gives an
// empty buffer, which main reports as not available.
Bytes OwnExecutable(size_t nMax)
{
    wchar_t wszPath[MAX_PATH];
    Bytes data;
    if (::GetModuleFileNameW(nullptr, wszPath, MAX_PATH) == 0)
        return data;
    HANDLE hFile = ::CreateFileW(wszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return data;
    data.resize(nMax);
    DWORD dwRead = 0;
    if (!::ReadFile(hFile, data.data(), static_cast<DWORD>(nMax), &dwRead, nullptr))
        dwRead = 0;
    ::CloseHandle(hFile);
    // Shrinks the buffer to what was really read, so a file shorter than nMax leaves no zero
    // padding to flatter the ratios.
    data.resize(dwRead);
    return data;
}

Bytes QordaNEncode(const Bytes &data)
{
    BytesOutput output;
    Qorda::KGLEncodeBitStream bits(16384);
    bits.m_pOutputStream = &output;
    Qorda::KGLQordaNEncodeContext encoder(&bits);
    // Short-circuit evaluation fixes the order: prepare, then write, then flush, each step running
    // only if the one before succeeded. A partial write counts as failure, and the output is then
    // emptied.
    if (encoder.PrepareEncoder() != 0 || encoder.Write(data.data(), static_cast<uint32_t>(data.size())) != data.size() ||
        encoder.Flush() != 0)
        output.m_data.clear();
    return output.m_data;
}

Bytes QordaNDecode(const Bytes &code, size_t nSize)
{
    BytesInput input(code);
    Qorda::KGLDecodeBitStream bits(65536);
    bits.AttachInputStream(&input);
    Qorda::KGLQordaNDecodeContext decoder(&bits);
    Bytes out(nSize);
    if (decoder.PrepareDecoder() != 0)
        return Bytes();
    // The archive's own reading size.
    size_t nAt = 0;
    // Asks for at most 65536 bytes a time: 150000 bytes would take reads of 65536, 65536 and
    // 18928. A short read ends the loop, and the result keeps only the bytes obtained, so the
    // comparison in Run fails.
    while (nAt < nSize) {
        const uint32_t nStep = static_cast<uint32_t>(nSize - nAt < 65536 ? nSize - nAt : 65536);
        const uint32_t n = decoder.Read(out.data() + nAt, nStep);
        nAt += n;
        if (n != nStep)
            break;
    }
    out.resize(nAt);
    return out;
}

Bytes ZlibEncodeAt(const Bytes &data, int nLevel)
{
    // compressBound gives the worst-case size, so the buffer is large enough even for random bytes
    // that do not shrink. compress2 then overwrites nSize with the real length, to which the
    // buffer is trimmed.
    uLongf nSize = compressBound(static_cast<uLong>(data.size()));
    Bytes code(nSize);
    if (compress2(code.data(), &nSize, data.data(), static_cast<uLong>(data.size()), nLevel) != Z_OK)
        return Bytes();
    code.resize(nSize);
    return code;
}

// Fixes the level so that the function has the single-argument form Run calls.
Bytes ZlibEncode(const Bytes &data)
{
    return ZlibEncodeAt(data, Z_DEFAULT_COMPRESSION);
}

Bytes ZlibEncodeBest(const Bytes &data)
{
    return ZlibEncodeAt(data, Z_BEST_COMPRESSION);
}

Bytes ZlibDecode(const Bytes &code, size_t nSize)
{
    Bytes out(nSize);
    // In and out value: the room available before the call, the decoded length after it.
    uLongf nOut = static_cast<uLongf>(nSize);
    if (uncompress(out.data(), &nOut, code.data(), static_cast<uLong>(code.size())) != Z_OK)
        return Bytes();
    out.resize(nOut);
    return out;
}

struct Measure
{
    size_t nCompressed = 0;
    double dEncode = 0;
    double dDecode = 0;
    // Starts true and is only ever ANDed, so one bad round marks the whole measurement as failed.
    bool bExact = true;
};

template <class Encode, class Decode> Measure Run(const Bytes &data, Encode encode, Decode decode)
{
    Measure m;
    for (int round = 0; round < kRounds; ++round) {
        double t = Seconds();
        const Bytes code = encode(data);
        // The interval covers the whole wrapper, including its buffer allocation and codec setup,
        // not the compression loop alone.
        const double dEncode = Seconds() - t;
        t = Seconds();
        const Bytes back = decode(code, data.size());
        const double dDecode = Seconds() - t;
        m.nCompressed = code.size();
        m.bExact = m.bExact && back == data;
        // The first round must store its time unconditionally, because no real time beats the
        // initial 0. Rounds of 12, 10 and 11 ms leave 10 ms.
        if (round == 0 || dEncode < m.dEncode)
            m.dEncode = dEncode;
        if (round == 0 || dDecode < m.dDecode)
            m.dDecode = dDecode;
    }
    return m;
}

// Megabytes are binary: 2097152 bytes in 0.05 s give 40 MB/s. An interval too short to measure
// yields 0 instead of a division by zero.
double MBPerSecond(size_t nBytes, double dSeconds)
{
    return dSeconds > 0 ? static_cast<double>(nBytes) / (1024.0 * 1024.0) / dSeconds : 0.0;
}

} // namespace

int main()
{
    struct Input
    {
        const char *name;
        Bytes data;
    } inputs[] = {{"text", GeneratedText(2 << 20)}, {"executable", OwnExecutable(2 << 20)}, {"random", RandomBytes(1 << 20)}};

    std::printf("best of %d rounds; ratio = compressed / original; speed ratio = Qorda-N MB/s / zlib MB/s\n", kRounds);
    int nResult = 0;
    for (const Input &input : inputs) {
        // Skipping empty input also keeps the divisions by n below valid.
        if (input.data.empty()) {
            std::printf("%s: not available\n", input.name);
            continue;
        }
        const size_t n = input.data.size();
        const Measure q = Run(input.data, QordaNEncode, QordaNDecode);
        const Measure z = Run(input.data, ZlibEncode, ZlibDecode);
        // One decoder serves both levels, since a zlib stream is decoded without being told its
        // level.
        const Measure z9 = Run(input.data, ZlibEncodeBest, ZlibDecode);
        // A mismatch does not stop the run: the figures are still printed and the remaining inputs
        // measured, but the program exits with 1.
        if (!q.bExact || !z.bExact || !z9.bExact) {
            std::fprintf(stderr, "%s: round trip failed (qorda-n %d, zlib %d)\n", input.name, q.bExact, z.bExact);
            nResult = 1;
        }
        const double qEnc = MBPerSecond(n, q.dEncode), qDec = MBPerSecond(n, q.dDecode);
        const double zEnc = MBPerSecond(n, z.dEncode), zDec = MBPerSecond(n, z.dDecode);
        const double z9Enc = MBPerSecond(n, z9.dEncode);
        std::printf("%s (%zu bytes)\n", input.name, n);
        std::printf("  qorda-n: %zu bytes, ratio %.3f, encode %.2f MB/s, decode %.2f MB/s\n", q.nCompressed,
                    static_cast<double>(q.nCompressed) / static_cast<double>(n), qEnc, qDec);
        std::printf("  zlib:    %zu bytes, ratio %.3f, encode %.2f MB/s, decode %.2f MB/s\n", z.nCompressed,
                    static_cast<double>(z.nCompressed) / static_cast<double>(n), zEnc, zDec);
        std::printf("  zlib -9: %zu bytes, ratio %.3f, encode %.2f MB/s\n", z9.nCompressed,
                    static_cast<double>(z9.nCompressed) / static_cast<double>(n), z9Enc);
        // A size figure below 1 means Qorda-N produced the smaller output; a speed figure above 1
        // means it was faster.
        std::printf("  qorda-n/zlib: size %.3f, encode speed %.3f, decode speed %.3f\n",
                    static_cast<double>(q.nCompressed) / static_cast<double>(z.nCompressed), zEnc > 0 ? qEnc / zEnc : 0.0,
                    zDec > 0 ? qDec / zDec : 0.0);
        std::printf("  qorda-n/zlib -9: encode speed %.3f\n", z9Enc > 0 ? qEnc / z9Enc : 0.0);
    }
    return nResult;
}
