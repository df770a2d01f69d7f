// Document text encodings: names, whole-text conversion and detection.
#include "base/nsl_text_encoding.h"

#include "base/nsl_charcode.h"
#include "base/ngen_string.h"

#include <climits>

namespace {

// Converts whole texts between five byte encodings and UTF-16 units, maps encoding numbers to
// names and guesses the encoding of raw bytes. nslDecodeText and nslEncodeText run the matching
// buffer converter twice, first with a null destination to count the units and then into a buffer
// of that size. Shift-JIS, UTF-8 and EUC-JP go to the converters of nsl_charcode.h, while
// ISO-2022-JP and UTF-16 are handled here through Output. Detection is separate:
// nslScanEncodingCandidates strikes out encodings that the bytes contradict, and nslDetectEncoding
// ranks what is left.
const char kInvalidEncodingMessage[] = "不正な文字エンコーディングが指定されました。";

// The encoding names in number order, ending with a null.
const char *const kEncodingNames[] = {"shift_jis", "utf-8", "iso-2022-jp", "euc-jp", "utf-16",
                                      nullptr};

const uint8_t kEscape = 0x1B;

// Stores units while there is room, or counts them without a destination; the
// stored units are a prefix of the whole conversion.
template <typename Unit>
class Output
{
public:
    Output(Unit *destination, uint32_t capacity) : m_destination(destination), m_capacity(capacity)
    {
    }

    // Without a destination this is never true, so a counting pass runs over the whole text. The
    // converters ask once per character, not per unit.
    bool Full() const { return m_destination != nullptr && m_count >= m_capacity; }
    int Count() const { return static_cast<int>(m_count); }

    // Units past the capacity are dropped uncounted, so a converter may emit an escape and a
    // character without checking in between. With room for 4 bytes, ESC $ B and a two-byte code
    // store the escape and the first code byte.
    void Put(uint32_t unit)
    {
        if (m_destination == nullptr) {
            ++m_count;
        } else if (m_count < m_capacity) {
            m_destination[m_count++] = static_cast<Unit>(unit);
        }
    }

private:
    Unit *m_destination;
    uint32_t m_capacity;
    uint32_t m_count = 0;
};

// The converters of nsl_charcode.h take int counts; a 32-bit process never
// holds a text of 2 GB or more, so larger values only come from bad callers
// and are cut to the largest count.
int ToCount(uint32_t value)
{
    return value > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

inline char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        if (Lower(*a) != Lower(*b))
            return false;
        // Strings of unequal length already differ at the shorter one's terminator, so a zero here
        // means that both have ended.
        if (*a == 0)
            return true;
    }
}

// ISO-2022-JP: ESC $ B and ESC $ @ switch to two-byte JIS codes, ESC ( B and
// ESC ( J back to single bytes; any other escape is data.
void DecodeIso2022Jp(const uint8_t *source, uint32_t length, Output<wchar_t> &out)
{
    bool twoByte = false;
    uint32_t i = 0;
    while (i < length && !out.Full()) {
        // Escapes may follow one another, so they are used up before a character is read. Since i
        // < length holds here, the subtraction cannot wrap, and it keeps both bytes after the ESC
        // inside the text.
        while (source[i] == kEscape && length - i > 2) {
            const uint8_t intermediate = source[i + 1];
            const uint8_t final = source[i + 2];
            if (intermediate == '$' && (final == 'B' || final == '@'))
                twoByte = true;
            else if (intermediate == '(' && (final == 'B' || final == 'J'))
                twoByte = false;
            else
                break;
            i += 3;
            if (i >= length)
                return;
        }
        // An ESC that started no known sequence arrives here too: it is stored as 0x1B in the
        // single-byte state and taken as the high byte of a pair in the two-byte state.
        if (!twoByte) {
            out.Put(source[i++]);
            continue;
        }
        const uint8_t high = source[i++];
        // A lone last byte of a pair is no character (not even a zero byte).
        if (i >= length) {
            out.Put('?');
            break;
        }
        const uint8_t low = source[i++];
        // The bytes 0x24 0x22 give the code 0x2422. A pair without a Unicode counterpart still
        // yields one unit, a '?'.
        const uint16_t code = static_cast<uint16_t>(high << 8 | low);
        const int unit = nslJisToUnicode(code);
        out.Put(unit >= 0 ? static_cast<uint32_t>(unit) : '?');
    }
}

// Double-byte characters go in runs between ESC $ B and ESC ( B; everything
// else is written as single bytes.  A run still open at the end of the text
// is closed, so the text always ends in the single-byte state.
void EncodeIso2022Jp(const uint16_t *source, uint32_t length, Output<char> &out)
{
    bool run = false;
    for (uint32_t i = 0; i < length && !out.Full(); ++i) {
        // A character without a JIS code becomes '?', which is a single byte and therefore also
        // ends an open run.
        int code = nslUnicodeToJis(source[i]);
        if (code < 0)
            code = '?';
        // The escape is written only where a run starts: a text of just two double-byte characters
        // takes 3 + 4 + 3 = 10 bytes.
        if (code >= 0x100) {
            if (!run) {
                out.Put(kEscape);
                out.Put('$');
                out.Put('B');
                run = true;
            }
            out.Put(static_cast<uint32_t>(code) >> 8);
            out.Put(static_cast<uint32_t>(code) & 0xFF);
        } else {
            if (run) {
                out.Put(kEscape);
                out.Put('(');
                out.Put('B');
                run = false;
            }
            out.Put(static_cast<uint32_t>(code));
        }
    }
    if (run) {
        out.Put(kEscape);
        out.Put('(');
        out.Put('B');
    }
}

// Joins two bytes per unit, low byte first: 0x42 0x30 gives 0x3042. An odd last byte is left out,
// so 5 bytes give 2 units. A byte-order mark comes out as an ordinary unit.
void DecodeUtf16(const uint8_t *source, uint32_t length, Output<wchar_t> &out)
{
    for (uint32_t i = 0; i + 1 < length && !out.Full(); i += 2)
        out.Put(static_cast<uint32_t>(source[i] | source[i + 1] << 8));
}

// Room is checked once per unit, so a capacity of 3 ends with the low byte of the second unit.
void EncodeUtf16(const uint16_t *source, uint32_t length, Output<char> &out)
{
    for (uint32_t i = 0; i < length && !out.Full(); ++i) {
        out.Put(source[i] & 0xFF);
        out.Put(source[i] >> 8);
    }
}

// Following bytes announced by a UTF-8 lead byte: 1 plus the consecutive 1
// bits from bit 5 downward.
int Utf8FollowCount(uint8_t byte)
{
    int count = 1;
    // For 0xE3 (binary 1110 0011) bit 0x20 is set and bit 0x10 is clear, so the count is 2. The
    // test of bit against zero ends the loop for 0xFF.
    for (uint8_t bit = 0x20; bit != 0 && (byte & bit) != 0; bit >>= 1)
        ++count;
    return count;
}

enum : unsigned
{
    kCandidateShiftJis = NSL_CANDIDATE_SHIFT_JIS,
    kCandidateUtf8 = NSL_CANDIDATE_UTF8,
    kCandidateIso2022Jp = NSL_CANDIDATE_ISO2022JP,
    kCandidateEucJp = NSL_CANDIDATE_EUC_JP,
};

bool SeveralCandidates(unsigned candidates)
{
    // Clearing the lowest set bit leaves something only if two or more were set: 0x0C & 0x0B is
    // 0x08, but 0x08 & 0x07 is 0.
    return (candidates & (candidates - 1)) != 0;
}

} // namespace

NSL_API const char *nslInvalidEncodingMessage()
{
    return kInvalidEncodingMessage;
}

NSL_API int nslEncodingFromName(const char *name)
{
    if (name == nullptr)
        return NSL_ENCODING_SHIFT_JIS;
    // The index is returned as the encoding number, so the order of the names must match the
    // NSL_ENCODING_ values.
    for (int i = 0; kEncodingNames[i] != nullptr; ++i)
        if (EqualNoCase(name, kEncodingNames[i]))
            return i;
    return NSL_ENCODING_SHIFT_JIS;
}

NSL_API const char *nslEncodingName(int encoding)
{
    // The upper bound keeps out "utf-16" and the closing null, which the table also holds.
    // NSL_ENCODING_NONE from a failed detection gives null as well.
    return encoding >= NSL_ENCODING_SHIFT_JIS && encoding <= NSL_ENCODING_EUC_JP
               ? kEncodingNames[encoding]
               : nullptr;
}

NSL_API int nslDecodeTextBytes(const char *bytes, uint32_t length, int encoding,
                               wchar_t *destination, uint32_t capacity)
{
    // Checked before the text, so a bad encoding gives -1 even when there are no bytes.
    if (encoding < NSL_ENCODING_SHIFT_JIS || encoding > NSL_ENCODING_UTF16)
        return -1;
    if (bytes == nullptr || length == 0)
        return 0;
    // A null destination counts; the converters below take that from a null
    // pointer, so the capacity only matters with a destination.
    const int count = ToCount(length);
    const int room = destination != nullptr ? ToCount(capacity) : 0;
    // The decoders shift and combine bytes, which a signed char would spoil by extending the sign
    // of values from 0x80 up.
    const uint8_t *source = reinterpret_cast<const uint8_t *>(bytes);
    switch (encoding) {
    case NSL_ENCODING_SHIFT_JIS:
        return nslShiftJisToUnicode(bytes, count, destination, room);
    case NSL_ENCODING_UTF8:
        return nslDecodeUtf8(destination, room, bytes, count);
    case NSL_ENCODING_EUC_JP:
        return nslEucJpToUnicode(bytes, count, destination, room);
    case NSL_ENCODING_ISO2022JP: {
        Output<wchar_t> out(destination, capacity);
        DecodeIso2022Jp(source, length, out);
        return out.Count();
    }
    // The range check above leaves only UTF-16 for this branch.
    default: {
        Output<wchar_t> out(destination, capacity);
        DecodeUtf16(source, length, out);
        return out.Count();
    }
    }
}

NSL_API int nslEncodeTextUnits(const wchar_t *text, uint32_t length, int encoding,
                               char *destination, uint32_t capacity)
{
    if (encoding < NSL_ENCODING_SHIFT_JIS || encoding > NSL_ENCODING_UTF16)
        return -1;
    if (text == nullptr || length == 0)
        return 0;
    const int count = ToCount(length);
    const int room = destination != nullptr ? ToCount(capacity) : 0;
    // The cast relies on wchar_t being 16 bits wide, as it is on Windows.
    const uint16_t *source = reinterpret_cast<const uint16_t *>(text);
    switch (encoding) {
    case NSL_ENCODING_SHIFT_JIS:
        return nslUnicodeToShiftJis(text, count, destination, room);
    case NSL_ENCODING_UTF8:
        return nslEncodeUtf8(text, count, destination, room);
    case NSL_ENCODING_EUC_JP:
        return nslUnicodeToEucJp(text, count, destination, room);
    case NSL_ENCODING_ISO2022JP: {
        Output<char> out(destination, capacity);
        EncodeIso2022Jp(source, length, out);
        return out.Count();
    }
    default: {
        Output<char> out(destination, capacity);
        EncodeUtf16(source, length, out);
        return out.Count();
    }
    }
}

NSL_EXPORT NSLResult nslDecodeText(NWideString &output, const NString &bytes, int encoding)
{
    // Refusing the encoding first leaves the output untouched and keeps the -1 for a bad encoding
    // out of the count below, which is cast to unsigned.
    if (encoding < NSL_ENCODING_SHIFT_JIS || encoding > NSL_ENCODING_UTF16)
        return nslResultFromText(kInvalidEncodingMessage);
    const char *source = bytes;
    const uint32_t length = source != nullptr ? bytes.GetLength() : 0;
    const int count = nslDecodeTextBytes(source, length, encoding, nullptr, 0);
    // An output that still holds text does not stop here, so that its length is set to 0 below.
    if (count == 0 && output.IsEmpty())
        return NSL_RESULT_SUCCESS;
    wchar_t *buffer = output.LockBuffer(static_cast<uint32_t>(count));
    if (buffer == nullptr)
        return NSL_RESULT_FAILED;
    const int stored = nslDecodeTextBytes(source, length, encoding, buffer,
                                          static_cast<uint32_t>(count));
    output.SetLength(stored);
    return NSL_RESULT_SUCCESS;
}

NSL_EXPORT NSLResult nslEncodeText(NString &output, const NWideString &text, int encoding)
{
    if (encoding < NSL_ENCODING_SHIFT_JIS || encoding > NSL_ENCODING_UTF16)
        return nslResultFromText(kInvalidEncodingMessage);
    const wchar_t *source = text;
    const uint32_t length = source != nullptr ? text.GetLength() : 0;
    const int count = nslEncodeTextUnits(source, length, encoding, nullptr, 0);
    if (count == 0 && output.IsEmpty())
        return NSL_RESULT_SUCCESS;
    char *buffer = output.LockBuffer(static_cast<uint32_t>(count));
    if (buffer == nullptr)
        return NSL_RESULT_FAILED;
    // The arguments match those of the counting call except for the buffer, whose capacity is the
    // count just found.
    const int stored = nslEncodeTextUnits(source, length, encoding, buffer,
                                          static_cast<uint32_t>(count));
    output.SetLength(stored);
    return NSL_RESULT_SUCCESS;
}

// Follows the multi-byte state of three encodings side by side; a candidate bit once cleared never
// comes back. A character cut off by the end of the text rules nothing out, because a missing byte
// is noticed only when a byte below 0x80 comes in its place.
NSL_API uint32_t nslScanEncodingCandidates(const char *bytes, uint32_t length)
{
    const uint8_t *source = reinterpret_cast<const uint8_t *>(bytes);
    if (source == nullptr)
        length = 0;
    unsigned candidates = kCandidateShiftJis | kCandidateUtf8 | kCandidateIso2022Jp | kCandidateEucJp;
    int utf8Expected = 0;
    bool eucPair = false;
    bool shiftJisTrail = false;
    bool escapeSeen = false;
    for (uint32_t i = 0; i < length && SeveralCandidates(candidates); ++i) {
        const uint8_t byte = source[i];
        if (byte >= 0x80) {
            // Any byte from 0x80 up rules out the 7-bit ISO-2022-JP. For EUC-JP the first such
            // byte opens a pair and the next closes it; the other values up to 0x9F do not occur
            // there.
            if (byte > 0x9F || byte == 0x8E || byte == 0x8F) {
                candidates &= ~kCandidateIso2022Jp;
                eucPair = !eucPair;
            } else {
                candidates &= ~(kCandidateIso2022Jp | kCandidateEucJp);
            }
            // 0x82 opens a Shift-JIS pair and a following 0xA0 closes it, whereas 0xA0 to 0xDF
            // outside a pair stand alone. The limit is 0xF0 for an opening byte and 0xFD for a
            // closing one.
            if (shiftJisTrail) {
                if (byte >= 0xFD)
                    candidates &= ~kCandidateShiftJis;
                shiftJisTrail = false;
            } else {
                if (byte >= 0xF0)
                    candidates &= ~kCandidateShiftJis;
                shiftJisTrail = byte <= 0x9F || byte > 0xDF;
            }
            if ((candidates & kCandidateUtf8) != 0) {
                if (utf8Expected > 0)
                    --utf8Expected;
                else
                    utf8Expected = Utf8FollowCount(byte);
            }
        } else {
            // A byte below 0x80 contradicts a character still waiting for high bytes. Shift-JIS
            // allows second bytes from 0x40, so 0x83 0x5C fits but 0x83 0x20 does not.
            if (shiftJisTrail && byte < 0x40)
                candidates &= ~kCandidateShiftJis;
            if (eucPair)
                candidates &= ~kCandidateEucJp;
            if (utf8Expected > 0)
                candidates &= ~kCandidateUtf8;
            if ((candidates & kCandidateIso2022Jp) != 0 && byte == kEscape && length - i > 2 &&
                source[i + 1] == '$' && source[i + 2] == 'B')
                escapeSeen = true;
            // utf8Expected needs no reset: if it was above zero, UTF-8 has just been ruled out.
            eucPair = false;
            shiftJisTrail = false;
        }
    }
    return candidates | (escapeSeen ? NSL_CANDIDATE_ESCAPE_SEEN : 0u);
}

NSL_API int nslDetectEncoding(const char *bytes, uint32_t length)
{
    const uint32_t scan = nslScanEncodingCandidates(bytes, length);
    const unsigned candidates = scan & ~NSL_CANDIDATE_ESCAPE_SEEN;
    // Plain ASCII fits ISO-2022-JP too, so the escape is required as evidence. The candidate bit
    // is tested as well because a high byte after the escape rules the encoding out.
    if ((candidates & kCandidateIso2022Jp) != 0 && (scan & NSL_CANDIDATE_ESCAPE_SEEN) != 0)
        return NSL_ENCODING_ISO2022JP;
    const unsigned eightBit = candidates & ~kCandidateIso2022Jp;
    // Nothing told the three apart, as with plain ASCII, so Shift-JIS is the default.
    if (eightBit == (kCandidateShiftJis | kCandidateUtf8 | kCandidateEucJp))
        return NSL_ENCODING_SHIFT_JIS;
    // EUC-JP goes before Shift-JIS once something was ruled out: in 0xA4 0xA2 0x0A the line feed
    // comes while UTF-8 still expects a byte, which leaves these two.
    if ((candidates & kCandidateEucJp) != 0)
        return NSL_ENCODING_EUC_JP;
    if ((candidates & kCandidateShiftJis) != 0)
        return NSL_ENCODING_SHIFT_JIS;
    // UTF-8 is chosen only when both others are out: in 0xE3 0x81 0x82 0x0A the 0x81 removes
    // EUC-JP and the line feed after 0x82 removes Shift-JIS.
    if ((candidates & kCandidateUtf8) != 0)
        return NSL_ENCODING_UTF8;
    // 0xFF 0x41 ends here: the first byte removes Shift-JIS and ISO-2022-JP, the second EUC-JP and
    // UTF-8.
    return NSL_ENCODING_NONE;
}
