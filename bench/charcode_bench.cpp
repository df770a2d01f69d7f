// Decoding throughput of the engine's UTF-8 and Shift-JIS converters against
// the system's MultiByteToWideChar (code pages 65001 and 932) on the same
// Japanese text: ASCII runs, kana and kanji in a deterministic mix.  Each
// converter decodes the whole text a few times; the best time counts.
#include "base/nsl_charcode.h"

#include "base/nsl_win32.h"

#include <cstdio>
#include <vector>

namespace {

// Builds one text of about a million UTF-16 units, encodes it with the engine's own encoders and
// times the decoding of those bytes. MakeText produces the text, main turns it into UTF-8 and
// Shift-JIS, and Compare runs the engine's and the system's decoder on each through Best. Times
// stay in raw counter ticks until Compare prints them, which is why main passes the counter's
// frequency along.
constexpr int kUnits = 1 << 20;
constexpr int kRounds = 7;

std::vector<wchar_t> MakeText()
{
    // The fixed seed gives the same sequence on every run. It must not be zero, since the shifts
    // and xors below would then return zero for ever.
    uint32_t state = 0x2545F491u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    std::vector<wchar_t> text;
    text.reserve(kUnits);
    while (static_cast<int>(text.size()) < kUnits) {
        // One draw picks the script for a whole run of 1 to 12 characters: 30 % ASCII, 30 %
        // hiragana, 10 % katakana and 30 % kanji by run.
        const uint32_t kind = next() % 100;
        const int run = 1 + static_cast<int>(next() % 12);
        // The size is tested here as well as in the outer loop, so the last run is cut and the
        // text ends at exactly kUnits.
        for (int i = 0; i < run && static_cast<int>(text.size()) < kUnits; ++i) {
            uint16_t code;
            if (kind < 30)
                code = static_cast<uint16_t>(0x20 + next() % 0x5F);  // ASCII
            else if (kind < 60)
                code = static_cast<uint16_t>(0x2421 + next() % 0x53);  // hiragana
            else if (kind < 70)
                code = static_cast<uint16_t>(0x2521 + next() % 0x56);  // katakana
            else  // level-1 kanji rows 0x30-0x4E, which both tables hold whole
                code = static_cast<uint16_t>((0x30 + next() % 0x1F) << 8 | (0x21 + next() % 0x5E));
            // A code without a mapping becomes 'x', so every pass adds exactly one unit.
            const int unit = nslJisToUnicode(code);
            text.push_back(static_cast<wchar_t>(unit > 0 ? unit : 'x'));
        }
    }
    return text;
}

// Returns ticks, not seconds; only differences divided by the counter's frequency mean anything as
// time.
double Now()
{
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart);
}

template <typename Decode>
double Best(Decode decode)
{
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double start = Now();
        decode();
        const double elapsed = Now() - start;
        // The first round is taken unconditionally, because the starting value of 0 would
        // otherwise beat every measured time.
        if (round == 0 || elapsed < best)
            best = elapsed;
    }
    return best;
}

// Decodes the bytes with both converters, checks that they agree and prints
// the times and their ratio.
template <typename Engine>
void Compare(const char *name, UINT codePage, const std::vector<char> &bytes, Engine engine,
             double ticksPerSecond)
{
    const int length = static_cast<int>(bytes.size());
    // With no output buffer the call only returns the number of units needed, which sizes both
    // buffers and is the capacity given to both decoders.
    const int units = ::MultiByteToWideChar(codePage, 0, bytes.data(), length, nullptr, 0);
    // Both buffers start zeroed and have one element beyond the capacity passed on. The comparison
    // below covers that element too, so a decoder that wrote a nonzero unit there alone would be
    // reported.
    std::vector<wchar_t> ours(units + 1), theirs(units + 1);
    int oursCount = 0, theirsCount = 0;
    const double engineTime =
        Best([&] { oursCount = engine(bytes.data(), length, ours.data(), units); });
    const double systemTime = Best([&] {
        theirsCount = ::MultiByteToWideChar(codePage, 0, bytes.data(), length, theirs.data(), units);
    });
    const bool same = oursCount == theirsCount && ours == theirs;
    // Throughput is measured on the encoded input, not on the UTF-16 output.
    const double megabytes = length / 1048576.0;
    std::printf("%s: %d bytes -> %d units%s\n", name, length, oursCount,
                same ? "" : " (OUTPUTS DIFFER)");
    if (!same) {
        std::printf("  unit counts: engine %d, system %d\n", oursCount, theirsCount);
        // Prints at most the first eight differing units, as one lost unit can shift everything
        // after it.
        int shown = 0;
        for (int i = 0; i < units && shown < 8; ++i) {
            if (ours[i] != theirs[i]) {
                std::printf("  unit %d: engine U+%04X, system U+%04X\n", i,
                            static_cast<unsigned>(ours[i]), static_cast<unsigned>(theirs[i]));
                ++shown;
            }
        }
    }
    // Multiplying by the frequency before dividing by ticks gives megabytes per second: 3 MB in
    // 0.002 s prints 1500.
    std::printf("  engine: %.6f s (%.1f MB/s)\n", engineTime / ticksPerSecond,
                megabytes * ticksPerSecond / engineTime);
    std::printf("  MultiByteToWideChar(%u): %.6f s (%.1f MB/s)\n", codePage,
                systemTime / ticksPerSecond, megabytes * ticksPerSecond / systemTime);
    // Below 1 the engine is faster; 0.5 means it needs half the system's time.
    std::printf("  engine/system time ratio: %.3f\n", systemTime > 0 ? engineTime / systemTime : 0.0);
}

} // namespace

int main()
{
    const std::vector<wchar_t> text = MakeText();
    const int units = static_cast<int>(text.size());

    // The call without a buffer returns the byte count, which becomes the vector's size; the
    // second call fills it. The UTF-8 text is built the same way.
    std::vector<char> shiftJis(nslUnicodeToShiftJis(text.data(), units, nullptr, 0));
    nslUnicodeToShiftJis(text.data(), units, shiftJis.data(), static_cast<int>(shiftJis.size()));
    // The text lies in the basic plane, so the engine's form is plain UTF-8.
    std::vector<char> utf8(nslEncodeUtf8(text.data(), units, nullptr, 0));
    nslEncodeUtf8(text.data(), units, utf8.data(), static_cast<int>(utf8.size()));

    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    const double ticksPerSecond = static_cast<double>(frequency.QuadPart);

    std::printf("text: %d UTF-16 units, best of %d rounds\n", units, kRounds);
    // nslDecodeUtf8 takes its destination first, while Compare passes the source first, so the
    // lambda reorders the arguments. nslShiftJisToUnicode already fits and is passed directly.
    Compare("UTF-8", CP_UTF8, utf8,
            [](const char *s, int n, wchar_t *d, int c) { return nslDecodeUtf8(d, c, s, n); },
            ticksPerSecond);
    Compare("Shift-JIS", 932, shiftJis, nslShiftJisToUnicode, ticksPerSecond);
    return 0;
}
