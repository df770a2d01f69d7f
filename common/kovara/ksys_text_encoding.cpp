// Character sets of byte texts and Base64.
#include "common/kovara/ksys_text_encoding.h"

#include "base/nsl_text_encoding.h"

#include <climits>
#include <cstring>

namespace KSystem {

namespace {

// The position of a name is its character set code: CharsetName indexes with the code and
// CharsetFromName returns the index. The order must therefore follow the charset constants.
const wchar_t *const kCharsetNames[] = {L"shift_jis", L"utf-8", L"iso-2022-jp", L"euc-jp",
                                        L"utf-16"};
// Must equal the number of names above, since it bounds both lookups.
const int kCharsetCount = 5;

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const wchar_t kBase64Pad = L'=';

// The variant alphabet's three replaced characters, standard form first.
const wchar_t kStandardSpecials[] = {L'+', L'/', L'='};
// Paired by position with the standard characters: + and . then / and , then = and _. ReplaceUnits
// runs over exactly three pairs.
const wchar_t kVariantSpecials[] = {L'.', L',', L'_'};

// Folds ASCII letters only, which is enough for the names in the table.
inline wchar_t FoldUpper(wchar_t c)
{
    return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - (L'a' - L'A')) : c;
}

// A negative length means the bytes end with a zero byte; the pointer must not be null then.
uint32_t ByteTextLength(const uint8_t *pBytes, int nLength)
{
    if (nLength >= 0)
        return static_cast<uint32_t>(nLength);
    return static_cast<uint32_t>(std::strlen(reinterpret_cast<const char *>(pBytes)));
}

// A UTF-16 text in bytes counted up to its zero unit.
uint32_t Utf16ByteTextLength(const uint8_t *pBytes, int nLength)
{
    if (nLength >= 0)
        return static_cast<uint32_t>(nLength);
    uint32_t n = 0;
    // Steps by whole units, so two zero bytes that belong to different units do not end the text:
    // 41 00 00 42 is read as two units. The count returned is in bytes.
    while (pBytes[n] != 0 || pBytes[n + 1] != 0)
        n += 2;
    return n;
}

// The base library's number of a character set; unknown codes are UTF-8.
int BaseEncoding(int nCode)
{
    // charsetDetect has no case of its own, so a caller that passes it on undecided gets UTF-8.
    switch (nCode) {
    case charsetShiftJIS:
        return NSL_ENCODING_SHIFT_JIS;
    case charsetISO2022JP:
        return NSL_ENCODING_ISO2022JP;
    case charsetEUCJP:
        return NSL_ENCODING_EUC_JP;
    case charsetUTF16:
        return NSL_ENCODING_UTF16;
    default:
        return NSL_ENCODING_UTF8;
    }
}

// The pad character has no value and gives -1 like any foreign unit, so DecodeBase64 tests for it
// before calling this.
int Base64Value(wchar_t c)
{
    if (c >= L'A' && c <= L'Z')
        return c - L'A';
    if (c >= L'a' && c <= L'z')
        return c - L'a' + 26;
    if (c >= L'0' && c <= L'9')
        return c - L'0' + 52;
    if (c == L'+')
        return 62;
    if (c == L'/')
        return 63;
    return -1;
}

void ReplaceUnits(wchar_t *pUnits, uint32_t nCount, const wchar_t *pFrom, const wchar_t *pTo)
{
    for (uint32_t i = 0; i < nCount; ++i)
        for (int k = 0; k < 3; ++k)
            if (pUnits[i] == pFrom[k]) {
                pUnits[i] = pTo[k];
                // At most one replacement for each unit, so a replaced unit is not compared with
                // the later pairs.
                break;
            }
}

} // namespace

const wchar_t *CharsetName(int nCode)
{
    // Codes outside the table, negative ones included, give null.
    return nCode >= 0 && nCode < kCharsetCount ? kCharsetNames[nCode] : nullptr;
}

int CharsetFromName(const wchar_t *pwszName)
{
    if (pwszName == nullptr)
        return charsetDetect;
    for (int code = 0; code < kCharsetCount; ++code) {
        const wchar_t *p = pwszName;
        const wchar_t *q = kCharsetNames[code];
        // When the table name ends first, its zero differs from the caller's unit and the loop
        // stops, so neither text is read past its end.
        while (*p != 0 && FoldUpper(*p) == FoldUpper(*q)) {
            ++p;
            ++q;
        }
        // Both must end together: "utf" and "utf-80" do not match "utf-8", while "UTF-8" does.
        if (*p == 0 && *q == 0)
            return code;
    }
    return charsetDetect;
}

// The marks are tested first, then the bytes are scanned for the sets that could have produced
// them. UTF-16 is recognised by its little-endian mark alone. The answer is charsetDetect for a
// null pointer or when no candidate is left, and callers must handle that.
int DetectCharset(const void *pBytes, int nLength)
{
    if (pBytes == nullptr)
        return charsetDetect;
    const uint8_t *p = static_cast<const uint8_t *>(pBytes);
    const uint32_t length = ByteTextLength(p, nLength);
    if (length == 0)
        return charsetUTF8;
    if (length >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
        return charsetUTF8;
    if (length >= 2 && p[0] == 0xFF && p[1] == 0xFE)
        return charsetUTF16;

    const uint32_t scan = nslScanEncodingCandidates(reinterpret_cast<const char *>(p), length);
    // ISO-2022-JP is a 7-bit encoding, so plain ASCII fits it as well; only an escape sequence
    // tells the two apart.
    if ((scan & NSL_CANDIDATE_ISO2022JP) != 0 && (scan & NSL_CANDIDATE_ESCAPE_SEEN) != 0)
        return charsetISO2022JP;
    const uint32_t eightBit = scan & (NSL_CANDIDATE_SHIFT_JIS | NSL_CANDIDATE_UTF8 | NSL_CANDIDATE_EUC_JP);
    // Bytes that every multi-byte set still reads are taken as UTF-8.
    if (eightBit == (NSL_CANDIDATE_SHIFT_JIS | NSL_CANDIDATE_UTF8 | NSL_CANDIDATE_EUC_JP))
        return charsetUTF8;
    // When two sets remain, the order of these tests decides: EUC-JP before Shift_JIS, and
    // Shift_JIS before UTF-8.
    if ((eightBit & NSL_CANDIDATE_EUC_JP) != 0)
        return charsetEUCJP;
    if ((eightBit & NSL_CANDIDATE_SHIFT_JIS) != 0)
        return charsetShiftJIS;
    if ((eightBit & NSL_CANDIDATE_UTF8) != 0)
        return charsetUTF8;
    return charsetDetect;
}

// Returns the number of bytes stored, byte-order mark included, so an empty text gives 2 for
// UTF-16 and 0 for the other sets. A failure also returns 0 and leaves the array empty.
uint32_t EncodeText(KArray<uint8_t> &arrayBytes, int nCode, const wchar_t *pwszText, int nLength)
{
    if (pwszText == nullptr)
        nLength = 0;
    else if (nLength < 0)
        nLength = KString::TextLength(pwszText);
    const uint32_t nUnits = static_cast<uint32_t>(nLength);
    const int encoding = BaseEncoding(nCode);

    // UTF-16 opens with its byte-order mark.
    const uint32_t nMark = encoding == NSL_ENCODING_UTF16 ? 2 : 0;
    // The first call has no output buffer and only measures; the second one writes into the array
    // sized from that count.
    const int nCount = nslEncodeTextUnits(pwszText, nUnits, encoding, nullptr, 0);
    const uint64_t nTotal = static_cast<uint64_t>(nCount) + nMark;
    // The negative count must be caught first: cast to 64 bits, -1 plus a mark of 2 wraps round to
    // 1 and would pass the size test.
    if (nCount < 0 || nTotal > 0xFFFFFFFFu ||
        arrayBytes.Resize(static_cast<uint32_t>(nTotal)) != 0) {
        arrayBytes.RemoveAll();
        return 0;
    }
    uint8_t *pOut = arrayBytes.GetBuffer();
    if (nMark != 0) {
        pOut[0] = 0xFF;
        pOut[1] = 0xFE;
    }
    int nStored = 0;
    if (nCount > 0)
        nStored = nslEncodeTextUnits(pwszText, nUnits, encoding,
                                     reinterpret_cast<char *>(pOut + nMark),
                                     static_cast<uint32_t>(nCount));
    const uint32_t nFinal = static_cast<uint32_t>(nStored) + nMark;
    // Trims the array to what the second call really stored.
    arrayBytes.Resize(nFinal);
    return nFinal;
}

// Folds failure into 0. A caller that must tell an empty text from a failed one uses
// TryDecodeText, as KStringParser::ReadTextFile does.
int DecodeText(KString &string, int nCode, const void *pBytes, int nLength)
{
    const int n = TryDecodeText(string, nCode, pBytes, nLength);
    return n > 0 ? n : 0;
}

// Returns the number of units, 0 for an empty text and -1 on failure; in the last two cases the
// string is freed. A null pointer counts as an empty text, and a negative nLength means up to the
// zero byte, or the zero unit for UTF-16.
int TryDecodeText(KString &string, int nCode, const void *pBytes, int nLength)
{
    const uint8_t *p = static_cast<const uint8_t *>(pBytes);
    const int encoding = BaseEncoding(nCode);
    uint32_t length = 0;
    if (p != nullptr)
        length = encoding == NSL_ENCODING_UTF16 ? Utf16ByteTextLength(p, nLength)
                                                : ByteTextLength(p, nLength);

    // Byte-order marks are not part of the text.  A big-endian UTF-16 mark
    // is not recognised (its units are not swapped either).
    if (encoding == NSL_ENCODING_UTF16 && length >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        p += 2;
        length -= 2;
    } else if (encoding == NSL_ENCODING_UTF8 && length > 2 && p[0] == 0xEF && p[1] == 0xBB &&
               p[2] == 0xBF) {
        p += 3;
        length -= 3;
    }

    const char *pSource = reinterpret_cast<const char *>(p);
    // Measures first, as EncodeText does, so the string is locked once at the size it needs.
    const int nCount = nslDecodeTextBytes(pSource, length, encoding, nullptr, 0);
    if (nCount <= 0 || nCount >= INT_MAX) {
        string.FreeString();
        // Only a count of exactly 0 is an empty text; a negative or too large one is a failure.
        return nCount == 0 ? 0 : -1;
    }
    wchar_t *pOut = string.LockBuffer(nCount);
    if (pOut == nullptr) {
        string.FreeString();
        return -1;
    }
    const int nStored =
        nslDecodeTextBytes(pSource, length, encoding, pOut, static_cast<uint32_t>(nCount));
    string.UnlockBuffer(nStored);
    return static_cast<int>(string.GetLength());
}

KString &EncodeBase64(KString &string, const void *pBytes, uint32_t nCount)
{
    const uint8_t *p = static_cast<const uint8_t *>(pBytes);
    if (p == nullptr)
        nCount = 0;
    // Computed in 64 bits so that four times the count cannot wrap. The few extra units cover the
    // padding: 4 bytes give room for 11, and 8 are written.
    const uint64_t nRoom = (4 * static_cast<uint64_t>(nCount) + 2) / 3 + 5;
    wchar_t *pOut = nRoom < static_cast<uint64_t>(INT_MAX) / 2
                        ? string.LockBuffer(static_cast<int>(nRoom))
                        : nullptr;
    if (pOut == nullptr) {
        // No error code is returned: without room the caller gets an empty string.
        string.FreeString();
        return string;
    }
    uint32_t n = 0;
    uint32_t i = 0;
    // i never exceeds nCount, so the subtraction cannot wrap, whereas i + 3 could near the top of
    // the range.
    for (; nCount - i >= 3; i += 3) {
        const uint32_t group = static_cast<uint32_t>(p[i]) << 16 | p[i + 1] << 8 | p[i + 2];
        // Takes six bits at a time from the top: the bytes 4D 61 6E give 19, 22, 5, 46, which is
        // "TWFu".
        for (int shift = 18; shift >= 0; shift -= 6)
            pOut[n++] = static_cast<wchar_t>(kBase64Alphabet[(group >> shift) & 0x3F]);
    }
    if (nCount - i == 2) {
        // Sixteen bits fill three characters, the last one with two zero bits at its end: 4D 61
        // gives "TWE=".
        const uint32_t group = static_cast<uint32_t>(p[i]) << 16 | p[i + 1] << 8;
        pOut[n++] = static_cast<wchar_t>(kBase64Alphabet[(group >> 18) & 0x3F]);
        pOut[n++] = static_cast<wchar_t>(kBase64Alphabet[(group >> 12) & 0x3F]);
        pOut[n++] = static_cast<wchar_t>(kBase64Alphabet[(group >> 6) & 0x3F]);
        pOut[n++] = kBase64Pad;
    } else if (nCount - i == 1) {
        // Eight bits fill two characters, the second with four zero bits at its end: 4D gives
        // "TQ==".
        const uint32_t group = static_cast<uint32_t>(p[i]) << 16;
        pOut[n++] = static_cast<wchar_t>(kBase64Alphabet[(group >> 18) & 0x3F]);
        pOut[n++] = static_cast<wchar_t>(kBase64Alphabet[(group >> 12) & 0x3F]);
        pOut[n++] = kBase64Pad;
        pOut[n++] = kBase64Pad;
    }
    string.UnlockBuffer(static_cast<int>(n));
    return string;
}

// Returns 0 when the text decoded, and 1 when a group was broken or memory ran out. The array is
// emptied only when there is no memory; a broken group leaves the bytes decoded before it.
int DecodeBase64(KArray<uint8_t> &arrayBytes, const wchar_t *pwszText, int nLength)
{
    if (pwszText == nullptr)
        nLength = 0;
    else if (nLength < 0)
        nLength = KString::TextLength(pwszText);
    const uint32_t length = static_cast<uint32_t>(nLength);
    // No group of four characters yields more than three bytes.
    const uint32_t nRoom = static_cast<uint32_t>(3 * static_cast<uint64_t>(length) / 4);
    if (arrayBytes.Resize(nRoom) != 0) {
        arrayBytes.RemoveAll();
        return 1;
    }
    uint8_t *pOut = arrayBytes.GetBuffer();
    uint32_t nOut = 0;
    int result = 0;
    uint32_t i = 0;
    for (;;) {
        // Blanks and line breaks are skipped between groups only. One inside a group has no Base64
        // value and breaks it.
        while (i < length && static_cast<uint16_t>(pwszText[i]) <= 32)
            ++i;
        if (i >= length)
            break;
        uint32_t group = 0;
        int nPad = 0;
        bool bBroken = false;
        for (int k = 0; k < 4; ++k, ++i) {
            // A text that ends in the middle of a group is broken; missing padding is not made up.
            if (i >= length) {
                bBroken = true;
                break;
            }
            const wchar_t c = pwszText[i];
            int value = 0;
            if (c == kBase64Pad)
                ++nPad;
            else if ((value = Base64Value(c)) < 0) {
                bBroken = true;
                break;
            }
            // A pad shifts in six zero bits, so the real bits end up in the same place as in a
            // full group.
            group = group << 6 | static_cast<uint32_t>(value);
        }
        if (bBroken) {
            result = 1;
            break;
        }
        if (nPad == 0) {
            pOut[nOut++] = static_cast<uint8_t>(group >> 16);
            pOut[nOut++] = static_cast<uint8_t>(group >> 8);
            pOut[nOut++] = static_cast<uint8_t>(group);
            continue;
        }
        // A padded group is the last one; whatever follows is ignored.
        pOut[nOut++] = static_cast<uint8_t>(group >> 16);
        // One pad means two bytes, so "TWE=" gives 4D 61; with "TQ==" only the first byte is
        // stored.
        if (nPad == 1)
            pOut[nOut++] = static_cast<uint8_t>(group >> 8);
        break;
    }
    // The room was an upper bound that also counted blanks and padding, so the array is cut to the
    // bytes written.
    arrayBytes.Resize(nOut);
    return result;
}

KString &EncodeBase64Variant(KString &string, const void *pBytes, uint32_t nCount)
{
    EncodeBase64(string, pBytes, nCount);
    // The buffer may be null when the encoding found no room. The replacement is one unit for one,
    // so the length stays the same.
    if (string.GetBuffer() != nullptr)
        ReplaceUnits(string.GetBuffer(), string.GetLength(), kStandardSpecials, kVariantSpecials);
    return string;
}

int DecodeBase64Variant(KArray<uint8_t> &arrayBytes, const wchar_t *pwszText, int nLength)
{
    // Works on a copy, because the caller's text is const and the characters are replaced in
    // place. Standard characters are not touched, so a text in the standard alphabet decodes here
    // too.
    KString text(pwszText != nullptr ? pwszText : L"", pwszText != nullptr ? nLength : 0);
    if (text.GetBuffer() != nullptr)
        ReplaceUnits(text.GetBuffer(), text.GetLength(), kVariantSpecials, kStandardSpecials);
    return DecodeBase64(arrayBytes, text.GetBuffer(), static_cast<int>(text.GetLength()));
}

} // namespace KSystem
