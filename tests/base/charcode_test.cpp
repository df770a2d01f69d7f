// Character-code conversion: the single-character arithmetic, the contents of
// the two tables, the string converters' conventions and samples, agreement
// with the system's code page 932, and random input that must never escape
// its buffers.
#include "base/nsl_charcode.h"

#include "base/nsl_win32.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint16_t> Units;
typedef std::vector<uint8_t> Bytes;

typedef int (*Decoder)(const char *, int, wchar_t *, int);
typedef int (*Encoder)(const wchar_t *, int, char *, int);

int DecodeUtf8InOrder(const char *source, int length, wchar_t *destination, int capacity)
{
    return nslDecodeUtf8(destination, capacity, source, length);
}

struct NamedDecoder
{
    const char *name;
    Decoder decode;
};
const NamedDecoder kDecoders[] = {
    {"shift-jis", nslShiftJisToUnicode},
    {"euc-jp", nslEucJpToUnicode},
    {"utf-8", DecodeUtf8InOrder},
};

struct NamedEncoder
{
    const char *name;
    Encoder encode;
};
const NamedEncoder kEncoders[] = {
    {"shift-jis", nslUnicodeToShiftJis},
    {"euc-jp", nslUnicodeToEucJp},
    {"utf-8", nslEncodeUtf8},
};

const wchar_t kWideGuard = static_cast<wchar_t>(0xBEEF);
const char kByteGuard = static_cast<char>(0xA5);
const int kGuards = 4;

// Converts in two passes as callers do: counting, then into a buffer of
// exactly that size between guard units.  Both passes must agree and the
// guards must stay.  A negative length converts up to the terminator.
Units Decode(Decoder decode, const Bytes &bytes, int length)
{
    Bytes source = bytes;
    if (length < 0)
        source.push_back(0);
    const char *text = reinterpret_cast<const char *>(source.data());
    const int count = decode(text, length, nullptr, 0);
    std::vector<wchar_t> buffer(count + 2 * kGuards, kWideGuard);
    const int stored = decode(text, length, buffer.data() + kGuards, count);
    EXPECT_EQ(count, stored);
    for (int i = 0; i < kGuards; ++i) {
        EXPECT_EQ(kWideGuard, buffer[i]);
        EXPECT_EQ(kWideGuard, buffer[kGuards + count + i]);
    }
    return Units(buffer.begin() + kGuards, buffer.begin() + kGuards + count);
}

Units Decode(Decoder decode, const Bytes &bytes)
{
    return Decode(decode, bytes, static_cast<int>(bytes.size()));
}

Bytes Encode(Encoder encode, const Units &units, int length)
{
    std::vector<wchar_t> source(units.begin(), units.end());
    if (length < 0)
        source.push_back(0);
    const int count = encode(source.data(), length, nullptr, 0);
    std::vector<char> buffer(count + 2 * kGuards, kByteGuard);
    const int stored = encode(source.data(), length, buffer.data() + kGuards, count);
    EXPECT_EQ(count, stored);
    for (int i = 0; i < kGuards; ++i) {
        EXPECT_EQ(kByteGuard, buffer[i]);
        EXPECT_EQ(kByteGuard, buffer[kGuards + count + i]);
    }
    return Bytes(buffer.begin() + kGuards, buffer.begin() + kGuards + count);
}

Bytes Encode(Encoder encode, const Units &units)
{
    return Encode(encode, units, static_cast<int>(units.size()));
}

// Small deterministic generator for the random-input tests.
class Random
{
public:
    explicit Random(uint32_t seed) : m_state(seed) {}
    uint32_t Next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }

private:
    uint32_t m_state;
};

uint16_t Reverse(uint32_t unit)
{
    const uint16_t *page = nslUnicodeToJisTable[unit >> 8];
    return page != nullptr ? page[unit & 0xFF] : 0;
}

} // namespace

TEST(CharacterCode, LeadBytes)
{
    for (int byte = 0; byte < 256; ++byte) {
        const bool lead = (byte >= 0x80 && byte <= 0x9F) || byte >= 0xE0;
        EXPECT_EQ(lead, nslIsShiftJisLeadByte(static_cast<uint8_t>(byte))) << byte;
    }
}

TEST(CharacterCode, CodeArithmetic)
{
    struct Case
    {
        uint16_t jis, shiftJis, eucJp;
    };
    const Case cases[] = {
        {0x2121, 0x8140, 0xA1A1}, {0x2422, 0x82A0, 0xA4A2}, {0x217E, 0x819E, 0xA1FE},
        {0x2221, 0x819F, 0xA2A1}, {0x225F, 0x81DD, 0xA2DF}, {0x2260, 0x81DE, 0xA2E0},
        {0x2D70, 0x8790, 0xADF0}, {0x5D21, 0x9F40, 0xDDA1}, {0x5F21, 0xE040, 0xDFA1},
        {0x6021, 0xE09F, 0xE0A1}, {0x747E, 0xEAFC, 0xF4FE}, {0x7F21, 0xF040, 0xFFA1}, {0x7F7E, 0xF09E, 0xFFFE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.shiftJis, nslJisToShiftJis(c.jis)) << std::hex << c.jis;
        EXPECT_EQ(c.jis, nslShiftJisToJis(c.shiftJis)) << std::hex << c.jis;
        EXPECT_EQ(c.eucJp, nslJisToEucJp(c.jis)) << std::hex << c.jis;
        EXPECT_EQ(c.jis, nslEucJpToJis(c.eucJp)) << std::hex << c.jis;
    }
    // Every row/cell pair survives both round trips.
    for (int row = 0x21; row <= 0x7F; ++row)
        for (int cell = 0x21; cell <= 0x7E; ++cell) {
            const uint16_t jis = static_cast<uint16_t>(row << 8 | cell);
            ASSERT_EQ(jis, nslShiftJisToJis(nslJisToShiftJis(jis))) << std::hex << jis;
            ASSERT_EQ(jis, nslEucJpToJis(nslJisToEucJp(jis))) << std::hex << jis;
        }
    // Single bytes.
    EXPECT_EQ(0x41, nslShiftJisToJis(0x41));
    EXPECT_EQ(0xB1, nslShiftJisToJis(0xB1));
    EXPECT_EQ(0xB1, nslJisToShiftJis(0xB1));
    EXPECT_EQ(0xB1, nslEucJpToJis(0x8EB1));
    EXPECT_EQ(0x8EB1, nslJisToEucJp(0xB1));
    EXPECT_EQ(0x8EA0, nslJisToEucJp(0xA0));
    EXPECT_EQ(0x41, nslJisToEucJp(0x41));
    EXPECT_EQ(0x80, nslJisToEucJp(0x80));
    EXPECT_EQ(0xE0, nslJisToEucJp(0xE0));
    // A trail byte below 0xA0 is not an EUC-JP pair.
    EXPECT_EQ(0xA441, nslEucJpToJis(0xA441));
}

TEST(CharacterCode, TableCells)
{
    struct Case
    {
        uint16_t jis;
        int unit;  // -1: no character
    };
    const Case cases[] = {
        // Page 0.
        {0x41, 0x41}, {0x7F, 0x7F}, {0x80, 0x80}, {0xA0, 0xF8F0}, {0xA1, 0xFF61}, {0xDF, 0xFF9F},
        {0xE0, -1}, {0xFD, 0xF8F1}, {0xFE, 0xF8F2}, {0xFF, 0xF8F3}, {0x81, -1},
        // The disputed cells take code page 932's choices.
        {0x2140, 0xFF3C}, {0x2141, 0xFF5E}, {0x2142, 0x2225}, {0x215D, 0xFF0D},
        {0x2171, 0xFFE0}, {0x2172, 0xFFE1}, {0x224C, 0xFFE2},
        // NEC row: kept, and the nine repeats of row 0x22 left empty.
        {0x2D21, 0x2460}, {0x2D62, 0x2116}, {0x2D6F, 0x337C}, {0x2D70, -1}, {0x2D71, -1},
        {0x2D72, -1}, {0x2D73, 0x222E}, {0x2D74, 0x2211}, {0x2D75, -1}, {0x2D76, -1},
        {0x2D77, -1}, {0x2D78, 0x221F}, {0x2D7A, -1}, {0x2D7B, -1}, {0x2D7C, -1},
        // JIS X 0212 fill-ins; the disputed tilde stays empty.
        {0x222F, 0x02D8}, {0x2271, 0x2116}, {0x2A21, 0x00C1}, {0x2237, -1},
        // Kana and kanji.
        {0x2422, 0x3042}, {0x2521, 0x30A1}, {0x3021, 0x4E9C}, {0x747E, -1}, {0x7426, 0x7199},
        // First row of the user-defined area only.
        {0x7F21, 0xE000}, {0x7F7E, 0xE05D}, {0x7521, -1}, {0x7921, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.unit, nslJisToUnicode(c.jis)) << std::hex << c.jis;

    struct ReverseCase
    {
        uint16_t unit;
        int jis;
    };
    const ReverseCase reverse[] = {
        {0x41, 0x41}, {0x5C, 0x5C}, {0x7E, 0x7E}, {0x80, 0x80}, {0xF8F0, 0xA0}, {0xFF71, 0xB1},
        {0x3042, 0x2422}, {0xFF5E, 0x2141},
        // The character held twice maps to the NEC cell.
        {0x2116, 0x2D62},
        // The seven nearest cells.
        {0x00A2, 0x2171}, {0x00A3, 0x2172}, {0x00A5, 0x5C}, {0x00AC, 0x224C}, {0x2016, 0x2142},
        {0x203E, 0x7E}, {0x301C, 0x2141},
        // Accented letters are JIS X 0212 fill-ins.
        {0x00E9, 0x2B31},
        // Without a cell: JIS X 0212 kanji whose cell JIS X 0208 uses, the
        // euro sign, surrogates, the IBM extensions.
        {0x4E02, -1}, {0x20AC, -1}, {0xD800, -1}, {0xDFFF, -1}, {0x2170, -1}, {0xE05E, -1},
        {0xFFFF, -1},
    };
    for (const ReverseCase &c : reverse)
        EXPECT_EQ(c.jis, nslUnicodeToJis(c.unit)) << std::hex << c.unit;
}

TEST(CharacterCode, TableCounts)
{
    int page0 = 0, rows = 0, userRow = 0, elsewhere = 0;
    std::map<uint16_t, int> seen;
    for (int high = 0; high < 256; ++high) {
        const uint16_t *page = nslJisToUnicodeTable[high];
        if (page == nullptr)
            continue;
        for (int low = 0; low < 256; ++low) {
            const uint16_t unit = page[low];
            if (unit == 0)
                continue;
            ++seen[unit];
            if (high == 0)
                ++page0;
            else if (high >= 0x21 && high <= 0x74 && low >= 0x21 && low <= 0x7E)
                ++rows;
            else if (high == 0x7F && low >= 0x21 && low <= 0x7E)
                ++userRow;
            else
                ++elsewhere;
        }
    }
    EXPECT_EQ(195, page0);
    // 6,953 cells of JIS X 0208 and the NEC row, and 308 JIS X 0212 fill-ins.
    EXPECT_EQ(6953 + 308, rows);
    EXPECT_EQ(94, userRow);
    EXPECT_EQ(0, elsewhere);
    std::vector<uint16_t> twice;
    for (const auto &entry : seen)
        if (entry.second > 1)
            twice.push_back(entry.first);
    EXPECT_EQ(std::vector<uint16_t>({0x2116}), twice);

    // Every character goes back to its cell (the one held twice to the NEC
    // cell); the reverse table holds nothing else but the seven nearest cells.
    int reverseEntries = 0;
    for (int high = 0; high < 256; ++high) {
        const uint16_t *page = nslJisToUnicodeTable[high];
        for (int low = 0; page != nullptr && low < 256; ++low) {
            const uint16_t unit = page[low];
            if (unit == 0)
                continue;
            const uint16_t expected = unit == 0x2116 ? 0x2D62 : static_cast<uint16_t>(high << 8 | low);
            ASSERT_EQ(expected, Reverse(unit)) << std::hex << unit;
        }
        const uint16_t *reversePage = nslUnicodeToJisTable[high];
        for (int low = 0; reversePage != nullptr && low < 256; ++low)
            if (reversePage[low] != 0)
                ++reverseEntries;
    }
    EXPECT_EQ(static_cast<int>(seen.size()) + 7, reverseEntries);
    for (int unit = 0xD800; unit < 0xE000; ++unit)
        ASSERT_EQ(0, Reverse(static_cast<uint32_t>(unit))) << std::hex << unit;
}

TEST(CharacterCode, EveryCellRoundTrips)
{
    int checked = 0;
    for (int high = 0; high < 256; ++high) {
        const uint16_t *page = nslJisToUnicodeTable[high];
        for (int low = 0; page != nullptr && low < 256; ++low) {
            const uint16_t code = static_cast<uint16_t>(high << 8 | low);
            const uint16_t unit = page[low];
            // Single bytes 0x80 and 0xFD-0xFF are Shift-JIS lead bytes, and
            // EUC-JP takes a lone high byte as its own value, so of page 0
            // only ASCII, 0xA0 and the half-width katakana come back.
            if (unit == 0 || code == 0x80 || (code >= 0xFD && code <= 0xFF) || code == 0x2271)
                continue;
            const uint16_t shiftJis = nslJisToShiftJis(code);
            const uint16_t eucJp = nslJisToEucJp(code);
            Bytes expectShiftJis, expectEucJp;
            if (code >= 0x100)
                expectShiftJis = {static_cast<uint8_t>(shiftJis >> 8), static_cast<uint8_t>(shiftJis)};
            else
                expectShiftJis = {static_cast<uint8_t>(code)};
            if (eucJp >= 0x100)
                expectEucJp = {static_cast<uint8_t>(eucJp >> 8), static_cast<uint8_t>(eucJp)};
            else
                expectEucJp = {static_cast<uint8_t>(code)};
            ASSERT_EQ(expectShiftJis, Encode(nslUnicodeToShiftJis, {unit})) << std::hex << code;
            ASSERT_EQ(Units({unit}), Decode(nslShiftJisToUnicode, expectShiftJis)) << std::hex << code;
            ASSERT_EQ(expectEucJp, Encode(nslUnicodeToEucJp, {unit})) << std::hex << code;
            ASSERT_EQ(Units({unit}), Decode(nslEucJpToUnicode, expectEucJp)) << std::hex << code;
            ++checked;
        }
    }
    EXPECT_EQ(195 - 4 + 6953 + 308 - 1 + 94, checked);
    // The fill-in cell of the character held twice decodes, and encodes to
    // the NEC cell.
    EXPECT_EQ(Units({0x2116}), Decode(nslShiftJisToUnicode, {0x81, 0xEF}));
    EXPECT_EQ(Bytes({0x87, 0x82}), Encode(nslUnicodeToShiftJis, {0x2116}));
}

TEST(CharacterCode, ShiftJisPairsDecodeAsTheCodeArithmeticSays)
{
    // Every single byte and every lead and trail pair: the string converter
    // gives the unit of the JIS cell the arithmetic names, '?' without one.
    auto unitOf = [](uint16_t jis) {
        const uint16_t *page = nslJisToUnicodeTable[jis >> 8];
        const uint16_t unit = page != nullptr ? page[jis & 0xFF] : 0;
        return static_cast<uint16_t>(unit != 0 ? unit : '?');
    };
    for (int lead = 0x80; lead < 256; ++lead) {
        if (!nslIsShiftJisLeadByte(static_cast<uint8_t>(lead))) {
            ASSERT_EQ(Units({unitOf(static_cast<uint16_t>(lead))}),
                      Decode(nslShiftJisToUnicode, {static_cast<uint8_t>(lead)}))
                << std::hex << lead;
            continue;
        }
        Bytes pairs;
        Units expected;
        for (int trail = 0; trail < 256; ++trail) {
            pairs.push_back(static_cast<uint8_t>(lead));
            pairs.push_back(static_cast<uint8_t>(trail));
            expected.push_back(unitOf(nslShiftJisToJis(static_cast<uint16_t>(lead << 8 | trail))));
        }
        ASSERT_EQ(expected, Decode(nslShiftJisToUnicode, pairs)) << std::hex << lead;
    }
}

TEST(CharacterCode, Utf8FormsCutAnywhere)
{
    // Two- and three-byte forms whole and cut short, next to ASCII.
    const Bytes text = {'a', 0xC3, 0xA9, 0xE3, 0x81, 0x82, 'b', 0xE6, 0xBC, 0xA2};
    const Units whole = {'a', 0xE9, 0x3042, 'b', 0x6F22};
    EXPECT_EQ(whole, Decode(DecodeUtf8InOrder, text));
    EXPECT_EQ(Units({'a', 0xE9, 0x3042, 'b', 0x6F22 >> 6}), Decode(DecodeUtf8InOrder, Bytes(text.begin(), text.end() - 1)));
    EXPECT_EQ(Units({'a', 0xE9, 0x3042, 'b', 0x6}), Decode(DecodeUtf8InOrder, Bytes(text.begin(), text.end() - 2)));
    EXPECT_EQ(Units({'a', 0x3}), Decode(DecodeUtf8InOrder, Bytes(text.begin(), text.begin() + 2)));
}

TEST(CharacterCode, TerminatorAndCountConventions)
{
    const Bytes abc = {'A', 'B', 'C'};
    for (const NamedDecoder &d : kDecoders) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(Units({'A', 'B', 'C', 0}), Decode(d.decode, abc, -1));
        EXPECT_EQ(Units({'A', 'B', 'C'}), Decode(d.decode, abc));
        EXPECT_EQ(Units(), Decode(d.decode, abc, 0));
        wchar_t unit = kWideGuard;
        EXPECT_EQ(0, d.decode(nullptr, -1, &unit, 1));
        EXPECT_EQ(0, d.decode(nullptr, 5, nullptr, 0));
        // No room: nothing stored.
        EXPECT_EQ(0, d.decode("AB", 2, &unit, 0));
        EXPECT_EQ(0, d.decode("AB", 2, &unit, -3));
        EXPECT_EQ(kWideGuard, unit);
        // An embedded zero in a counted source is data.
        EXPECT_EQ(Units({'A', 0, 'B'}), Decode(d.decode, {'A', 0, 'B'}));
    }
    const Units wideAbc = {'A', 'B', 'C'};
    for (const NamedEncoder &e : kEncoders) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(Bytes({'A', 'B', 'C', 0}), Encode(e.encode, wideAbc, -1));
        EXPECT_EQ(Bytes({'A', 'B', 'C'}), Encode(e.encode, wideAbc));
        char byte = kByteGuard;
        EXPECT_EQ(0, e.encode(nullptr, -1, &byte, 1));
        EXPECT_EQ(0, e.encode(nullptr, 4, nullptr, 0));
        EXPECT_EQ(0, e.encode(L"AB", 2, &byte, 0));
        EXPECT_EQ(kByteGuard, byte);
    }
}

TEST(CharacterCode, SampleConversions)
{
    // Shift-JIS.
    EXPECT_EQ(Units({0x3042}), Decode(nslShiftJisToUnicode, {0x82, 0xA0}));
    EXPECT_EQ(Bytes({0x82, 0xA0}), Encode(nslUnicodeToShiftJis, {0x3042}));
    EXPECT_EQ(Units({0xFF5E}), Decode(nslShiftJisToUnicode, {0x81, 0x60}));
    EXPECT_EQ(Bytes({0x81, 0x60, 0x81, 0x60}), Encode(nslUnicodeToShiftJis, {0xFF5E, 0x301C}));
    EXPECT_EQ(Units({0xF8F0}), Decode(nslShiftJisToUnicode, {0xA0}));
    EXPECT_EQ(Units({0xFF71, 'a'}), Decode(nslShiftJisToUnicode, {0xB1, 'a'}));
    EXPECT_EQ(Units({'?'}), Decode(nslShiftJisToUnicode, {0xED, 0x40}));  // IBM extension
    EXPECT_EQ(Units({'?'}), Decode(nslShiftJisToUnicode, {0xFA, 0x40}));  // IBM extension
    EXPECT_EQ(Units({'?'}), Decode(nslShiftJisToUnicode, {0x87, 0x90}));  // NEC repeat
    EXPECT_EQ(Units({0xE000}), Decode(nslShiftJisToUnicode, {0xF0, 0x40}));
    EXPECT_EQ(Units({0xE05D}), Decode(nslShiftJisToUnicode, {0xF0, 0x9E}));
    EXPECT_EQ(Units({'?'}), Decode(nslShiftJisToUnicode, {0xF0, 0x9F}));
    // 表 has the trail byte 0x5C of the backslash.
    EXPECT_EQ(Units({0x8868, '\\'}), Decode(nslShiftJisToUnicode, {0x95, 0x5C, 0x5C}));
    EXPECT_EQ(Bytes({0x95, 0x5C}), Encode(nslUnicodeToShiftJis, {0x8868}));
    EXPECT_EQ(Bytes({'?'}), Encode(nslUnicodeToShiftJis, {0x4E02}));
    EXPECT_EQ(Bytes({'?', '?'}), Encode(nslUnicodeToShiftJis, {0xD83D, 0xDE00}));
    EXPECT_EQ(Bytes({0x5C, 0x7E, 0x80}), Encode(nslUnicodeToShiftJis, {0x00A5, 0x203E, 0x0080}));

    // EUC-JP.
    EXPECT_EQ(Units({0xFF71}), Decode(nslEucJpToUnicode, {0x8E, 0xB1}));
    EXPECT_EQ(Units({0x3042}), Decode(nslEucJpToUnicode, {0xA4, 0xA2}));
    EXPECT_EQ(Bytes({0x8E, 0xB1, 0xA4, 0xA2, 'x'}), Encode(nslUnicodeToEucJp, {0xFF71, 0x3042, 'x'}));
    EXPECT_EQ(Bytes({'?'}), Encode(nslUnicodeToEucJp, {0x4E02}));
    EXPECT_EQ(Bytes({0x8E, 0xA0, 0x80}), Encode(nslUnicodeToEucJp, {0xF8F0, 0x0080}));
    // A high byte that ends the text is its own value; a pair with a low trail
    // byte has no character; the JIS X 0212 prefix is read as ordinary pairs.
    EXPECT_EQ(Units({'a', 0xA4}), Decode(nslEucJpToUnicode, {'a', 0xA4}));
    EXPECT_EQ(Units({'?'}), Decode(nslEucJpToUnicode, {0xA4, 0x41}));
    EXPECT_EQ(Units({'?', 0xB0}), Decode(nslEucJpToUnicode, {0x8F, 0xB0, 0xB0}));
    EXPECT_EQ(Units({'A'}), Decode(nslEucJpToUnicode, {0x8E, 'A'}));

    // UTF-8.
    EXPECT_EQ(Units({0xD83D, 0xDE00}), Decode(DecodeUtf8InOrder, {0xF0, 0x9F, 0x98, 0x80}));
    EXPECT_EQ(Units({0}), Decode(DecodeUtf8InOrder, {0xC0, 0x80}));
    EXPECT_EQ(Units({0xDBFF, 0xDFFF}), Decode(DecodeUtf8InOrder, {0xF4, 0x8F, 0xBF, 0xBF}));
    EXPECT_EQ(Units({0x3042, 'a'}), Decode(DecodeUtf8InOrder, {0xE3, 0x81, 0x82, 'a'}));
    // Continuation bytes are taken whatever they are; a sequence cut by the
    // end of the text keeps the bits it has.
    EXPECT_EQ(Units({0x41}), Decode(DecodeUtf8InOrder, {0xC1, 0x41}));
    EXPECT_EQ(Units({0xC1}), Decode(DecodeUtf8InOrder, {0xE3, 0x81}));
    EXPECT_EQ(Bytes({'a', 0xC3, 0xA9, 0xE3, 0x81, 0x82}), Encode(nslEncodeUtf8, {'a', 0xE9, 0x3042}));
    EXPECT_EQ(Bytes({0xDF, 0xBF, 0xE0, 0xA0, 0x80}), Encode(nslEncodeUtf8, {0x7FF, 0x800}));
    // Each surrogate is encoded on its own and decodes back unit by unit.
    const Bytes pair = {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80};
    EXPECT_EQ(pair, Encode(nslEncodeUtf8, {0xD83D, 0xDE00}));
    EXPECT_EQ(Units({0xD83D, 0xDE00}), Decode(DecodeUtf8InOrder, pair));
    EXPECT_EQ(Bytes({0xED, 0xA0, 0x80}), Encode(nslEncodeUtf8, {0xD800}));
    EXPECT_EQ(Units({0xD800}), Decode(DecodeUtf8InOrder, {0xED, 0xA0, 0x80}));
}

TEST(CharacterCode, OutputThatDoesNotFitIsCut)
{
    char bytes[4] = {kByteGuard, kByteGuard, kByteGuard, kByteGuard};
    EXPECT_EQ(1, nslUnicodeToShiftJis(L"\x3042", 1, bytes, 1));
    EXPECT_EQ(static_cast<char>(0x82), bytes[0]);
    EXPECT_EQ(kByteGuard, bytes[1]);
    EXPECT_EQ(2, nslUnicodeToShiftJis(L"\x3042", 1, nullptr, 0));
    EXPECT_EQ(1, nslUnicodeToEucJp(L"\x3042", 1, bytes, 1));
    EXPECT_EQ(static_cast<char>(0xA4), bytes[0]);
    EXPECT_EQ(kByteGuard, bytes[1]);
    EXPECT_EQ(2, nslEncodeUtf8(L"\x3042", 1, bytes, 2));
    EXPECT_EQ(static_cast<char>(0xE3), bytes[0]);
    EXPECT_EQ(static_cast<char>(0x81), bytes[1]);
    EXPECT_EQ(kByteGuard, bytes[2]);

    wchar_t units[3] = {kWideGuard, kWideGuard, kWideGuard};
    const char smiley[] = "\xF0\x9F\x98\x80";
    EXPECT_EQ(1, nslDecodeUtf8(units, 1, smiley, 4));
    EXPECT_EQ(static_cast<wchar_t>(0xD83D), units[0]);
    EXPECT_EQ(kWideGuard, units[1]);
    EXPECT_EQ(2, nslDecodeUtf8(nullptr, 1, smiley, 4));
    // A later unit does not slip into the room left by one that was cut.
    bytes[1] = kByteGuard;
    EXPECT_EQ(1, nslUnicodeToShiftJis(L"\x3042" L"A", 2, bytes, 1));
    EXPECT_EQ(static_cast<char>(0x82), bytes[0]);
    EXPECT_EQ(kByteGuard, bytes[1]);
}

// A lead byte or an unfinished sequence before the terminator of a
// terminated source must neither swallow the terminator nor read past it.
TEST(CharacterCode, TerminatedSourceEndsAtItsTerminator)
{
    struct Case
    {
        Decoder decode;
        Bytes bytes;  // followed by a zero and then by more text
        Units expected;
    };
    const Case cases[] = {
        {nslShiftJisToUnicode, {0x82}, {'?', 0}},
        {nslShiftJisToUnicode, {'a', 0xFC}, {'a', '?', 0}},
        {nslEucJpToUnicode, {0xA4}, {0xA4, 0}},
        {nslEucJpToUnicode, {0x8E}, {0x8E, 0}},
        {DecodeUtf8InOrder, {0xE3, 0x81}, {0xC1, 0}},
        {DecodeUtf8InOrder, {0xC3}, {0x03, 0}},
        {DecodeUtf8InOrder, {0xFF}, {0x01, 0}},
        {DecodeUtf8InOrder, {0xFE, 0x80}, {0x00, 0}},
    };
    for (const Case &c : cases) {
        Bytes text = c.bytes;
        text.push_back(0);
        text.push_back('Z');
        text.push_back('Z');
        text.push_back(0);
        const char *source = reinterpret_cast<const char *>(text.data());
        EXPECT_EQ(static_cast<int>(c.expected.size()), c.decode(source, -1, nullptr, 0));
        std::vector<wchar_t> out(8, kWideGuard);
        const int stored = c.decode(source, -1, out.data(), 8);
        EXPECT_EQ(c.expected, Units(out.begin(), out.begin() + stored)) << std::hex << int(text[0]);
        EXPECT_EQ(kWideGuard, out[stored]);
    }
    // A counted source is not read beyond its length.
    const char counted[] = "\x82\xA0";
    wchar_t unit = 0;
    EXPECT_EQ(1, nslShiftJisToUnicode(counted, 1, &unit, 1));
    EXPECT_EQ(L'?', unit);
    EXPECT_EQ(1, nslShiftJisToUnicode(counted, 1, nullptr, 0));
    EXPECT_EQ(1, nslEucJpToUnicode(counted, 1, nullptr, 0));
    EXPECT_EQ(1, nslDecodeUtf8(nullptr, 0, "\xE3\x81\x82", 2));
}

TEST(CharacterCode, Utf8ValuesBeyondUnicodeBecomeQuestionMarks)
{
    struct Case
    {
        Bytes bytes;
        Units expected;
    };
    const Case cases[] = {
        {{0xF4, 0x90, 0x80, 0x80}, {'?'}},                    // 0x110000
        {{0xF7, 0xBF, 0xBF, 0xBF}, {'?'}},                    // 0x1FFFFF
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, {'?'}},              // 0x200000
        {{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, {'?'}},        // 0x4000000
        {{0xFF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 'a'}, {'?', 'a'}},
        {{0xFE, 0x80, 0x80, 0x80, 0x80, 0x80, 'a'}, {0, 'a'}},
        // Overlong forms pass through.
        {{0xF8, 0x80, 0x80, 0x81, 0x81}, {0x41}},
        {{0xFC, 0x80, 0x80, 0x80, 0x81, 0x81}, {0x41}},
        // A stray continuation byte starts a sequence of its own.
        {{0x80, 'A'}, {0x01}},
        {{0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, {'?'}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, Decode(DecodeUtf8InOrder, c.bytes)) << std::hex << int(c.bytes[0]);
}

// Random byte strings of every length up to a bound, counted and terminated,
// through every decoder: both passes agree, nothing is written outside the
// output, and every conversion ends.  Smaller capacities store a prefix.
TEST(CharacterCode, RandomInputStaysInsideItsBuffers)
{
    Random random(0x5EED1234u);
    const int kMaxLength = 48;
    const int kPerLength = 24;
    for (const NamedDecoder &d : kDecoders) {
        SCOPED_TRACE(d.name);
        for (int length = 0; length <= kMaxLength; ++length)
            for (int round = 0; round < kPerLength; ++round) {
                Bytes bytes(length);
                const bool highOnly = round % 3 == 0;
                for (uint8_t &b : bytes)
                    b = static_cast<uint8_t>(highOnly ? 0x80 | random.Next() : random.Next());
                const bool terminated = round % 2 == 1;
                if (terminated)
                    for (uint8_t &b : bytes)
                        if (b == 0)
                            b = 1;
                const Units full = Decode(d.decode, bytes, terminated ? -1 : length);
                ASSERT_LE(full.size(), 2u * length + 1);
                if (terminated) {
                    ASSERT_FALSE(full.empty());
                    ASSERT_EQ(0, full.back());
                }
                Bytes source = bytes;
                source.push_back(0);
                const char *text = reinterpret_cast<const char *>(source.data());
                // Room for any result.
                const int room = 2 * length + 2;
                std::vector<wchar_t> roomy(room + kGuards, kWideGuard);
                ASSERT_EQ(static_cast<int>(full.size()),
                          d.decode(text, terminated ? -1 : length, roomy.data(), room));
                for (size_t i = 0; i < full.size(); ++i)
                    ASSERT_EQ(full[i], static_cast<uint16_t>(roomy[i]));
                for (int i = room; i < room + kGuards; ++i)
                    ASSERT_EQ(kWideGuard, roomy[i]);
                const int cut = static_cast<int>(random.Next() % (full.size() + 1));
                std::vector<wchar_t> out(cut + kGuards, kWideGuard);
                const int stored = d.decode(text, terminated ? -1 : length, out.data(), cut);
                ASSERT_EQ(cut, stored);
                for (int i = 0; i < cut; ++i)
                    ASSERT_EQ(full[i], static_cast<uint16_t>(out[i]));
                for (int i = cut; i < cut + kGuards; ++i)
                    ASSERT_EQ(kWideGuard, out[i]);
            }
    }
    for (const NamedEncoder &e : kEncoders) {
        SCOPED_TRACE(e.name);
        for (int length = 0; length <= kMaxLength; ++length)
            for (int round = 0; round < kPerLength / 2; ++round) {
                Units units(length);
                for (uint16_t &u : units) {
                    u = static_cast<uint16_t>(random.Next());
                    if (round % 2 == 0)
                        u = static_cast<uint16_t>(0x3000 + u % 0x7000);
                }
                const Bytes full = Encode(e.encode, units);
                ASSERT_LE(full.size(), 3u * length);
                std::vector<wchar_t> source(units.begin(), units.end());
                const int room = 3 * length;
                std::vector<char> roomy(room + kGuards, kByteGuard);
                ASSERT_EQ(static_cast<int>(full.size()),
                          e.encode(source.data(), length, roomy.data(), room));
                for (size_t i = 0; i < full.size(); ++i)
                    ASSERT_EQ(full[i], static_cast<uint8_t>(roomy[i]));
                for (int i = room; i < room + kGuards; ++i)
                    ASSERT_EQ(kByteGuard, roomy[i]);
                const int cut = static_cast<int>(random.Next() % (full.size() + 1));
                std::vector<char> out(cut + kGuards, kByteGuard);
                ASSERT_EQ(cut, e.encode(source.data(), length, out.data(), cut));
                for (int i = 0; i < cut; ++i)
                    ASSERT_EQ(full[i], static_cast<uint8_t>(out[i]));
                for (int i = cut; i < cut + kGuards; ++i)
                    ASSERT_EQ(kByteGuard, out[i]);
            }
    }
}

// Every character of code page 932 converts as the system's own converter
// has it, except the cells the engine's table leaves out on purpose: the NEC
// repeats of row 0x22, the IBM extensions and the user-defined area beyond its
// first row.  Cells the system leaves empty are empty here too, except the
// JIS X 0212 fill-ins.
TEST(CharacterCode, AgreesWithSystemCodePage932)
{
    if (::IsValidCodePage(932) == 0)
        GTEST_SKIP() << "code page 932 is not installed";
    auto system = [](const uint8_t *bytes, int length, wchar_t *unit) {
        wchar_t out[2] = {0, 0};
        const int n = ::MultiByteToWideChar(932, MB_ERR_INVALID_CHARS,
                                            reinterpret_cast<const char *>(bytes), length, out, 2);
        *unit = out[0];
        // Some systems answer an unmapped pair with the default character.
        return n == 1 && !(out[0] == 0x30FB && !(length == 2 && bytes[0] == 0x81 && bytes[1] == 0x45));
    };
    auto engine = [](const uint8_t *bytes, int length) {
        wchar_t out[2] = {0, 0};
        EXPECT_EQ(1, nslShiftJisToUnicode(reinterpret_cast<const char *>(bytes), length, out, 2));
        return static_cast<uint16_t>(out[0]);
    };

    std::vector<std::string> problems;
    auto report = [&problems](const char *what, unsigned code, unsigned expected, unsigned got) {
        char line[96];
        std::snprintf(line, sizeof line, "%s %04X: expected U+%04X, got U+%04X", what, code,
                      expected, got);
        problems.push_back(line);
    };

    for (int byte = 0; byte < 0x100; ++byte) {
        if (byte >= 0x80 && !(byte >= 0xA1 && byte <= 0xDF))
            continue;
        const uint8_t b = static_cast<uint8_t>(byte);
        wchar_t unit;
        if (!system(&b, 1, &unit))
            continue;
        if (engine(&b, 1) != static_cast<uint16_t>(unit))
            report("single byte", byte, static_cast<uint16_t>(unit), engine(&b, 1));
    }

    int agreeing = 0, userDefined = 0, fillIns = 0;
    for (int lead = 0x81; lead <= 0xFC; ++lead) {
        if (lead > 0x9F && lead < 0xE0)
            continue;
        for (int trail = 0x40; trail <= 0xFC; ++trail) {
            if (trail == 0x7F)
                continue;
            const uint8_t bytes[2] = {static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)};
            const unsigned code = static_cast<unsigned>(lead << 8 | trail);
            const uint16_t ours = engine(bytes, 2);
            wchar_t theirs = 0;
            const bool mapped = system(bytes, 2, &theirs);
            const bool necRepeat = (code >= 0x8790 && code <= 0x8792) ||
                                   (code >= 0x8795 && code <= 0x8797) ||
                                   (code >= 0x879A && code <= 0x879C);
            const bool ibm = lead == 0xED || lead == 0xEE || lead >= 0xFA;
            const bool firstUserRow = lead == 0xF0 && trail <= 0x9E;
            const bool otherUser = lead >= 0xF0 && lead <= 0xF9 && !firstUserRow;
            if (firstUserRow) {
                const uint16_t expected = static_cast<uint16_t>(
                    0xE000 + (trail < 0x7F ? trail - 0x40 : trail - 0x41));
                if (ours != expected || (mapped && static_cast<uint16_t>(theirs) != expected))
                    report("user-defined", code, expected, ours);
                ++userDefined;
            } else if (necRepeat || ibm || otherUser) {
                if (ours != '?')
                    report("left out", code, '?', ours);
            } else if (mapped) {
                if (ours != static_cast<uint16_t>(theirs))
                    report("cell", code, static_cast<uint16_t>(theirs), ours);
                else
                    ++agreeing;
            } else if (ours != '?') {
                // Only the JIS X 0212 rows take fill-ins.
                const int row = nslShiftJisToJis(static_cast<uint16_t>(code)) >> 8;
                if (row != 0x22 && row != 0x26 && row != 0x27 && row != 0x29 && row != 0x2A &&
                    row != 0x2B && row != 0x4F)
                    report("unexpected", code, '?', ours);
                ++fillIns;
            }
        }
    }
    std::string text;
    for (size_t i = 0; i < problems.size() && i < 40; ++i)
        text += problems[i] + "\n";
    EXPECT_TRUE(problems.empty()) << problems.size() << " differences:\n" << text;
    EXPECT_EQ(6953, agreeing);
    EXPECT_EQ(308, fillIns);
    EXPECT_EQ(94, userDefined);
}
