// Character-code conversion: single-character arithmetic and the string
// converters.  The tables live in nsl_charcode_tables.cpp (generated).
#include "base/nsl_charcode.h"

#include <cstring>

static_assert(sizeof(wchar_t) == 2, "engine wide text is UTF-16");

namespace {

// Where converted units go.  Three forms, so that the common cases run
// without per-unit checks: counting only (no destination), storing into a
// destination known to be large enough, and storing while there is room.  The
// last stops at the first unit that does not fit, so the stored units are
// always a prefix of the whole conversion.
class CountingOutput
{
public:
    static constexpr bool kCountsOnly = true;
    static constexpr bool Full() { return false; }
    int Count() const { return m_count; }
    void Put(uint32_t) { ++m_count; }
    void PutCount(int n) { m_count += n; }

private:
    int m_count = 0;
};

template <typename Unit>
class DirectOutput
{
public:
    explicit DirectOutput(Unit *destination) : m_destination(destination), m_next(destination) {}
    static constexpr bool kCountsOnly = false;
    static constexpr bool Full() { return false; }
    int Count() const { return static_cast<int>(m_next - m_destination); }
    void Put(uint32_t unit) { *m_next++ = static_cast<Unit>(unit); }

private:
    Unit *m_destination;
    Unit *m_next;
};

template <typename Unit>
class BoundedOutput
{
public:
    BoundedOutput(Unit *destination, int capacity)
        : m_destination(destination), m_capacity(capacity > 0 ? capacity : 0)
    {
    }
    static constexpr bool kCountsOnly = false;
    bool Full() const { return m_count >= m_capacity; }
    int Count() const { return m_count; }
    void Put(uint32_t unit)
    {
        if (m_count < m_capacity)
            m_destination[m_count++] = static_cast<Unit>(unit);
    }

private:
    Unit *m_destination;
    int m_capacity;
    int m_count = 0;
};

// The bytes and UTF-16 units of a source, read as unsigned values.
template <typename Unit> struct SourceUnit;
template <> struct SourceUnit<char> { typedef uint8_t Type; };
template <> struct SourceUnit<wchar_t> { typedef uint16_t Type; };

// Following bytes announced by a UTF-8 lead byte: 1 plus the consecutive 1
// bits from bit 5 downward.
inline int Utf8FollowCount(uint8_t byte)
{
    int count = 1;
    for (uint8_t bit = 0x20; bit != 0 && (byte & bit) != 0; bit >>= 1)
        ++count;
    return count;
}

template <typename Unit>
int TerminatedLength(const Unit *source)
{
    const Unit *p = source;
    while (*p != 0)
        ++p;
    return static_cast<int>(p - source);
}

// One conversion into one kind of output, the terminator last when the
// source is a terminated one.
template <typename Output, typename Source, typename Converter>
int Convert(const Source *source, int count, bool terminated, Output out, Converter convert)
{
    convert(source, count, out);
    if (terminated)
        out.Put(0);
    return out.Count();
}

// Runs a converter over a counted source, or over a terminated one (length
// negative): then the units before the terminator are converted as a counted
// source, so a lead byte or an unfinished sequence never swallows the
// terminator, and the terminator itself is converted last.  expansion is the
// most output units one source unit can give.
template <typename In, typename Out, typename Converter>
int RunConverter(const In *source, int length, Out *destination, int capacity, int expansion,
                 Converter convert)
{
    if (source == nullptr)
        return 0;
    const bool terminated = length < 0;
    const int count = terminated ? TerminatedLength(source) : length;
    const auto *units = reinterpret_cast<const typename SourceUnit<In>::Type *>(source);
    if (destination == nullptr)
        return Convert(units, count, terminated, CountingOutput(), convert);
    const int64_t worst = static_cast<int64_t>(count) * expansion + (terminated ? 1 : 0);
    if (capacity >= worst)
        return Convert(units, count, terminated, DirectOutput<Out>(destination), convert);
    return Convert(units, count, terminated, BoundedOutput<Out>(destination, capacity), convert);
}

// The bytes below 0x80 from source[i] on, looked at four at a time (a
// counting pass only needs to know where such a run ends; each of its bytes
// is one unit in every byte encoding).  Stops short of the run's end by up
// to three bytes, which the caller then takes one by one.
inline int LowRunLength(const uint8_t *source, int i, int length)
{
    const int start = i;
    while (length - i >= 4) {
        uint32_t word;
        std::memcpy(&word, source + i, sizeof(word));
        if ((word & 0x80808080u) != 0)
            break;
        i += 4;
    }
    return i - start;
}

// The table value of a code, 0 when there is none.
inline uint16_t Lookup(const uint16_t *const *table, uint32_t code)
{
    const uint16_t *page = table[(code >> 8) & 0xFF];
    return page != nullptr ? page[code & 0xFF] : 0;
}

// Shift-JIS straight to UTF-16: the unit of every single byte and of every
// lead and trail byte pair, worked out once from the code arithmetic and the
// JIS table, so the converter reads one table entry per character.  A unit
// of 0 marks a code without one.
struct ShiftJisTable
{
    enum
    {
        noLead = 0xFF
    };
    // The lead bytes 0x80-0x9F and 0xE0-0xFF are rows 0 to 63.
    uint8_t m_row[256];
    uint16_t m_single[256];
    uint16_t m_pair[64][256];

    ShiftJisTable()
    {
        uint8_t row = 0;
        for (uint32_t byte = 0; byte < 256; ++byte) {
            m_single[byte] = Lookup(nslJisToUnicodeTable, byte);
            m_row[byte] = noLead;
            if (byte < 0x80 || !nslIsShiftJisLeadByte(static_cast<uint8_t>(byte)))
                continue;
            m_row[byte] = row;
            for (uint32_t trail = 0; trail < 256; ++trail)
                m_pair[row][trail] =
                    Lookup(nslJisToUnicodeTable, nslShiftJisToJis(static_cast<uint16_t>(byte << 8 | trail)));
            ++row;
        }
    }
};

const ShiftJisTable &TheShiftJisTable()
{
    static const ShiftJisTable table;
    return table;
}

template <typename Output>
void ShiftJisToUnicode(const uint8_t *source, int length, Output &out)
{
    const ShiftJisTable &table = TheShiftJisTable();
    int i = 0;
    while (i < length && !out.Full()) {
        const uint8_t byte = source[i++];
        if (byte < 0x80) {
            out.Put(byte);
            if constexpr (Output::kCountsOnly) {
                const int run = LowRunLength(source, i, length);
                out.PutCount(run);
                i += run;
            }
            continue;
        }
        uint16_t unit;
        const uint8_t row = table.m_row[byte];
        if (row != ShiftJisTable::noLead) {
            if (i >= length) {
                // A lead byte without its trail byte.
                out.Put('?');
                break;
            }
            unit = table.m_pair[row][source[i++]];
        } else {
            unit = table.m_single[byte];
        }
        out.Put(unit != 0 ? unit : '?');
    }
}

template <typename Output>
void EucJpToUnicode(const uint8_t *source, int length, Output &out)
{
    int i = 0;
    while (i < length && !out.Full()) {
        const uint8_t byte = source[i++];
        if (byte < 0x80 || i >= length) {
            // ASCII, or a high byte that ends the text: its own value.
            out.Put(byte);
            if constexpr (Output::kCountsOnly) {
                const int run = LowRunLength(source, i, length);
                out.PutCount(run);
                i += run;
            }
            continue;
        }
        const uint16_t code = nslEucJpToJis(static_cast<uint16_t>(byte << 8 | source[i++]));
        if (code < 0x80) {
            out.Put(code);
            continue;
        }
        const uint16_t unit = Lookup(nslJisToUnicodeTable, code);
        out.Put(unit != 0 ? unit : '?');
    }
}

template <typename Output>
void DecodeUtf8(const uint8_t *source, int length, Output &out)
{
    int i = 0;
    while (i < length && !out.Full()) {
        const uint8_t byte = source[i++];
        if (byte < 0x80) {
            out.Put(byte);
            if constexpr (Output::kCountsOnly) {
                const int run = LowRunLength(source, i, length);
                out.PutCount(run);
                i += run;
            }
            continue;
        }
        // The two- and three-byte forms (all of the basic plane) without the
        // general loop; the same arithmetic.
        if (byte >= 0xC0 && byte < 0xF0 && i + (byte >= 0xE0 ? 2 : 1) <= length) {
            if (byte < 0xE0) {
                out.Put((byte & 0x1Fu) << 6 | (source[i] & 0x3Fu));
                i += 1;
            } else {
                out.Put((byte & 0x0Fu) << 12 | (source[i] & 0x3Fu) << 6 | (source[i + 1] & 0x3Fu));
                i += 2;
            }
            continue;
        }
        // Sequences longer than six bytes do not exist: 0xFE, 0xFF and the
        // stray continuation bytes 0xBE/0xBF take five following bytes at
        // most, so the lead byte always keeps at least one bit.
        int follow = Utf8FollowCount(byte);
        if (follow > 5)
            follow = 5;
        uint32_t value = byte & ((1u << (6 - follow)) - 1);
        for (; follow > 0 && i < length; --follow)
            value = value << 6 | (source[i++] & 0x3F);
        if (value < 0x10000) {
            out.Put(static_cast<uint16_t>(value));
        } else if (value <= 0x10FFFF) {
            value -= 0x10000;
            out.Put(static_cast<uint16_t>(0xD800 + (value >> 10)));
            out.Put(static_cast<uint16_t>(0xDC00 + (value & 0x3FF)));
        } else {
            out.Put('?');
        }
    }
}

template <typename Output>
void UnicodeToShiftJis(const uint16_t *source, int length, Output &out)
{
    for (int i = 0; i < length && !out.Full(); ++i) {
        const uint16_t unit = source[i];
        if (unit < 0x80) {
            out.Put(static_cast<uint8_t>(unit));
            continue;
        }
        const uint16_t code = Lookup(nslUnicodeToJisTable, unit);
        if (code == 0) {
            out.Put('?');
        } else if (code >= 0x100) {
            const uint16_t sjis = nslJisToShiftJis(code);
            out.Put(static_cast<uint8_t>(sjis >> 8));
            out.Put(static_cast<uint8_t>(sjis));
        } else {
            out.Put(static_cast<uint8_t>(code));
        }
    }
}

template <typename Output>
void UnicodeToEucJp(const uint16_t *source, int length, Output &out)
{
    for (int i = 0; i < length && !out.Full(); ++i) {
        const uint16_t unit = source[i];
        if (unit < 0x80) {
            out.Put(static_cast<uint8_t>(unit));
            continue;
        }
        const uint16_t code = Lookup(nslUnicodeToJisTable, unit);
        if (code == 0) {
            out.Put('?');
        } else if (code >= 0x100 || (code >= 0xA0 && code <= 0xDF)) {
            const uint16_t euc = nslJisToEucJp(code);
            out.Put(static_cast<uint8_t>(euc >> 8));
            out.Put(static_cast<uint8_t>(euc));
        } else {
            out.Put(static_cast<uint8_t>(code));
        }
    }
}

template <typename Output>
void EncodeUtf8(const uint16_t *source, int length, Output &out)
{
    for (int i = 0; i < length && !out.Full(); ++i) {
        const uint16_t unit = source[i];
        if (unit < 0x80) {
            out.Put(static_cast<uint8_t>(unit));
        } else if (unit < 0x800) {
            out.Put(static_cast<uint8_t>(0xC0 | unit >> 6));
            out.Put(static_cast<uint8_t>(0x80 | (unit & 0x3F)));
        } else {
            out.Put(static_cast<uint8_t>(0xE0 | unit >> 12));
            out.Put(static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3F)));
            out.Put(static_cast<uint8_t>(0x80 | (unit & 0x3F)));
        }
    }
}

} // namespace

NSL_API bool nslIsShiftJisLeadByte(uint8_t byte)
{
    return (byte >= 0x80 && byte <= 0x9F) || byte >= 0xE0;
}

NSL_API uint16_t nslShiftJisToJis(uint16_t code)
{
    const uint8_t lead = static_cast<uint8_t>(code >> 8);
    if (lead == 0)
        return code;
    const uint8_t trail = static_cast<uint8_t>(code);
    const uint8_t t = trail > 0x7F ? static_cast<uint8_t>(trail - 1) : trail;
    uint8_t row, cell;
    if (t < 0x9E) {
        row = static_cast<uint8_t>(lead <= 0x9F ? 2 * lead - 0xE1 : 2 * lead - 0x161);
        cell = static_cast<uint8_t>(t - 0x1F);
    } else {
        row = static_cast<uint8_t>(lead <= 0x9F ? 2 * lead - 0xE0 : 2 * lead - 0x160);
        cell = static_cast<uint8_t>(t - 0x7D);
    }
    return static_cast<uint16_t>(row << 8 | cell);
}

NSL_API uint16_t nslJisToShiftJis(uint16_t code)
{
    if (code < 0x100)
        return code;
    const int row = code >> 8;
    const int cell = code & 0xFF;
    int trail = cell + ((row & 1) != 0 ? 0x1F : 0x7D);
    if (trail >= 0x7F)
        ++trail;
    int lead = (row - 0x21) / 2 + 0x81;
    if (lead > 0x9F)
        lead += 0x40;
    return static_cast<uint16_t>((lead & 0xFF) << 8 | (trail & 0xFF));
}

NSL_API uint16_t nslEucJpToJis(uint16_t code)
{
    if ((code >> 8) == 0x8E)
        return code & 0xFF;
    if ((code & 0xFF) < 0xA0)
        return code;
    return code & 0x7F7F;
}

NSL_API uint16_t nslJisToEucJp(uint16_t code)
{
    if (code >= 0x100)
        return code | 0x8080;
    if (code >= 0xA0 && code <= 0xDF)
        return static_cast<uint16_t>(0x8E00 + code);
    return code;
}

NSL_API int nslJisToUnicode(uint16_t code)
{
    if (code < 0x80)
        return code;
    const uint16_t unit = Lookup(nslJisToUnicodeTable, code);
    return unit != 0 ? unit : -1;
}

NSL_API int nslUnicodeToJis(uint16_t unit)
{
    if (unit < 0x80)
        return unit;
    const uint16_t code = Lookup(nslUnicodeToJisTable, unit);
    return code != 0 ? code : -1;
}

NSL_API int nslShiftJisToUnicode(const char *source, int length, wchar_t *destination,
                                 int capacity)
{
    return RunConverter(source, length, destination, capacity, 1,
                        [](const uint8_t *s, int n, auto &out) {
                            ShiftJisToUnicode(s, n, out);
                        });
}

NSL_API int nslUnicodeToShiftJis(const wchar_t *source, int length, char *destination,
                                 int capacity)
{
    return RunConverter(source, length, destination, capacity, 2,
                        [](const uint16_t *s, int n, auto &out) {
                            UnicodeToShiftJis(s, n, out);
                        });
}

NSL_API int nslEucJpToUnicode(const char *source, int length, wchar_t *destination, int capacity)
{
    return RunConverter(source, length, destination, capacity, 1,
                        [](const uint8_t *s, int n, auto &out) {
                            EucJpToUnicode(s, n, out);
                        });
}

NSL_API int nslUnicodeToEucJp(const wchar_t *source, int length, char *destination, int capacity)
{
    return RunConverter(source, length, destination, capacity, 2,
                        [](const uint16_t *s, int n, auto &out) {
                            UnicodeToEucJp(s, n, out);
                        });
}

NSL_API int nslDecodeUtf8(wchar_t *destination, int capacity, const char *source, int length)
{
    return RunConverter(source, length, destination, capacity, 1,
                        [](const uint8_t *s, int n, auto &out) {
                            DecodeUtf8(s, n, out);
                        });
}

NSL_API int nslEncodeUtf8(const wchar_t *source, int length, char *destination, int capacity)
{
    return RunConverter(source, length, destination, capacity, 3,
                        [](const uint16_t *s, int n, auto &out) {
                            EncodeUtf8(s, n, out);
                        });
}
