// Text codecs: bytes as hexadecimal and Base64 text, C-language escapes, and
// comma-separated values read through the string parser.
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_text_encoding.h"

namespace KSystem {

namespace {

// The C escape letters and the units they stand for.
struct EscapeEntry
{
    wchar_t letter;
    wchar_t unit;
};
// One table serves both directions: EncodeCLangString looks up by unit and DecodeCLangString by
// letter. A new row changes what both of them do.
const EscapeEntry s_escapes[] = {
    {L'a', 7},     {L'b', 8},     {L't', 9},      {L'n', 10},      {L'v', 11},      {L'f', 12},
    {L'r', 13},    {L'?', L'?'},  {L'\\', L'\\'}, {L'"', L'"'},    {L'\'', L'\''},
};

// Returns 0 for a unit without a letter, which the callers test as false before they fall back to
// the \x form.
wchar_t EscapeLetterOf(wchar_t unit)
{
    // '?' is never escaped on output.
    for (const EscapeEntry &e : s_escapes)
        if (e.unit == unit && unit != L'?')
            return e.letter;
    return 0;
}

// The lookup is case-sensitive, and -1 marks a letter the table does not have.
int EscapeUnitOf(wchar_t letter)
{
    for (const EscapeEntry &e : s_escapes)
        if (e.letter == letter)
            return e.unit;
    return -1;
}

const wchar_t s_hexDigits[] = L"0123456789ABCDEF";

// The nibble of each unit below 0x80 (0 for what is no digit), built once.
struct NibbleTable
{
    uint8_t aValue[128];
    // HexDigitValue is negative for what is no digit; storing 0 instead lets DecodeHex combine
    // nibbles without a test for each unit.
    NibbleTable()
    {
        for (int c = 0; c < 128; ++c)
        {
            const int value = KString::HexDigitValue((wchar_t)c);
            aValue[c] = (uint8_t)(value < 0 ? 0 : value);
        }
    }
    uint8_t operator()(wchar_t c) const { return c < 128 ? aValue[c] : 0; }
};
// Filled during static initialisation, so a static constructor in another source file may run
// before the table is ready.
const NibbleTable s_nibble;

inline bool IsLineBreak(wchar_t c)
{
    return c == L'\r' || c == L'\n';
}

} // namespace

// Hexadecimal and Base64 --------------------------------------------------------

void KString::EncodeHex(const void *pBytes, uint32_t nCount, KString &strOut)
{
    // Emptied first, so that no bytes, a null pointer or a failed lock all leave an empty string.
    strOut.FreeString();
    if (nCount == 0 || pBytes == nullptr)
        return;
    wchar_t *p = strOut.LockBuffer((int)(nCount * 2));
    if (p == nullptr)
        return;
    const uint8_t *pByte = (const uint8_t *)pBytes;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        // High nibble first: 0x4F is written as "4F".
        p[i * 2] = s_hexDigits[pByte[i] >> 4];
        p[i * 2 + 1] = s_hexDigits[pByte[i] & 15];
    }
    strOut.UnlockBuffer((int)(nCount * 2));
}

// A negative nLength means up to the terminator. Two digits make a byte and an odd last one is
// dropped, so "ABC" gives the single byte 0xAB. A unit that is no digit counts as 0, and the
// result is 1 only when the array cannot be sized.
int KString::DecodeHex(KArray<uint8_t> &arrayBytes, const wchar_t *pwszText, int nLength)
{
    if (pwszText == nullptr)
        nLength = 0;
    else if (nLength < 0)
        nLength = TextLength(pwszText);
    const uint32_t nCount = (uint32_t)nLength / 2;
    if (arrayBytes.Resize(nCount) != 0)
    {
        arrayBytes.ReleaseBuffer();
        return 1;
    }
    uint8_t *pByte = arrayBytes.GetBuffer();
    for (uint32_t i = 0; i < nCount; ++i)
        pByte[i] = (uint8_t)((s_nibble(pwszText[i * 2]) << 4) | s_nibble(pwszText[i * 2 + 1]));
    return 0;
}

int KString::EncodeBase64(const void *pBytes, KString &strOut, uint32_t nCount)
{
    ::KSystem::EncodeBase64(strOut, pBytes, nCount);
    return 0;
}

// The result is 1 for a broken group or when there is no memory. After a broken group the array
// still holds the bytes of the groups before it.
int KString::DecodeBase64(KArray<uint8_t> &arrayBytes, const wchar_t *pwszText, int nLength)
{
    return ::KSystem::DecodeBase64(arrayBytes, pwszText, nLength);
}

// C-language escapes ------------------------------------------------------------

int KString::EncodeCLangString(KString &strOut, const wchar_t *pwszText)
{
    // The room is taken once: a string grows to exactly what it is asked
    // for, so unit-by-unit appends alone would copy the text once a unit.
    uint32_t nRoom = 0;
    // Counts one unit for plain text, two for a letter escape and four for \x with two digits: an
    // "a", a line feed and a unit 1 need 1 + 2 + 4 = 7. The loop stops near the top of the int
    // range, so the sum neither wraps nor turns negative in the cast.
    for (const wchar_t *p = pwszText; p != nullptr && *p != 0 && nRoom < 0x7FFFFFF0u; ++p)
        nRoom += *p >= 0x20 && *p != L'"' && *p != L'\'' && *p != L'\\' ? 1 : EscapeLetterOf(*p) != 0 ? 2 : 4;
    KString result;
    result.LockBuffer((int)nRoom);
    for (const wchar_t *p = pwszText; p != nullptr && *p != 0; ++p)
    {
        const wchar_t c = *p;
        // The same test as in the count above; the two must change together or the reserved room
        // no longer fits.
        if (c >= 0x20 && c != L'"' && c != L'\'' && c != L'\\')
        {
            result.AppendChar(c);
            continue;
        }
        result.AppendChar(L'\\');
        if (const wchar_t letter = EscapeLetterOf(c))
        {
            result.AppendChar(letter);
        }
        else
        {
            // Only control units reach here; the terminator ends the loop, so
            // a zero unit never does.
            result.AppendChar(L'x');
            // Units here are below 0x20, so two digits hold them whole: unit 1 becomes \x01.
            result.AppendChar(s_hexDigits[(c >> 4) & 15]);
            result.AppendChar(s_hexDigits[c & 15]);
        }
    }
    // Assigned only after the last read, so pwszText may point into strOut's own text.
    strOut = result;
    return 0;
}

// Returns 0, or 3 when an escape was not understood. Decoding goes on to the end in both cases,
// and strOut receives the whole text.
int KString::DecodeCLangString(KString &strOut, const wchar_t *pwszText)
{
    // Never more units than the text (see EncodeCLangString on the room).
    KString result;
    result.LockBuffer(pwszText != nullptr ? TextLength(pwszText) : 0);
    int nResult = 0;
    const wchar_t *p = pwszText;
    while (p != nullptr && *p != 0)
    {
        const wchar_t c = *p++;
        if (c != L'\\')
        {
            result.AppendChar(c);
            continue;
        }
        // This may be the terminator. p is not moved past it until the unit is known not to be
        // zero, or the loop would run beyond the text.
        const wchar_t e = *p;
        uint32_t value = 0;
        if (e >= L'0' && e <= L'7')
        {
            // \101 is built up as 1, 8, 65 and gives "A". Only the low 16 bits of the value are
            // kept.
            while (*p >= L'0' && *p <= L'7')
                value = value * 8 + (uint32_t)(*p++ - L'0');
            result.AppendChar((wchar_t)(value & 0xFFFF));
        }
        else if (e == L'x' || e == L'X')
        {
            ++p;
            // Takes hexadecimal digits of either case for as long as they follow, so \x41 gives
            // 0x41.
            for (int digit; (digit = HexDigitValue(*p)) >= 0; ++p)
                value = value * 16 + (uint32_t)digit;
            result.AppendChar((wchar_t)(value & 0xFFFF));
        }
        else if (e != 0 && EscapeUnitOf(e) >= 0)
        {
            result.AppendChar((wchar_t)EscapeUnitOf(e));
            ++p;
        }
        else
        {
            // An unknown escape is kept as it stands; a backslash that ends
            // the text is kept alone.
            result.AppendChar(L'\\');
            if (e != 0)
            {
                result.AppendChar(e);
                ++p;
            }
            nResult = 3;
        }
    }
    strOut = result;
    return nResult;
}

// CSV ----------------------------------------------------------------------------

void KString::EncodeCSVString(const wchar_t *pwszText, KString &strOut, bool &fNeedsQuotes)
{
    // One unit for each, two for a double quote (see EncodeCLangString on
    // the room).
    uint32_t nRoom = 0;
    for (const wchar_t *p = pwszText; p != nullptr && *p != 0 && nRoom < 0x7FFFFFF0u; ++p)
        nRoom += *p == L'"' ? 2 : 1;
    KString result;
    result.LockBuffer((int)nRoom);
    // Only the inner quotes are doubled here; putting quotes around the text is left to the
    // caller, who learns from the flag whether they are needed.
    fNeedsQuotes = false;
    for (const wchar_t *p = pwszText; p != nullptr && *p != 0; ++p)
    {
        // Line breaks are below 0x20 and are covered by the first test.
        if (*p < 0x20 || *p == L'"' || *p == L',')
            fNeedsQuotes = true;
        if (*p == L'"')
            result.AppendChar(L'"');
        result.AppendChar(*p);
    }
    strOut = result;
}

// Turns each pair of quotes into one, in place: a""b becomes a"b. The write position never passes
// the read position, so no unit is overwritten before it has been read. A quote without a partner
// is kept.
int KString::DecodeCSVString(KString &string)
{
    wchar_t *p = string.m_pBuffer;
    const uint32_t n = string.m_nLength;
    uint32_t nOut = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        p[nOut++] = p[i];
        if (p[i] == L'"' && i + 1 < n && p[i + 1] == L'"')
            ++i;
    }
    if (p != nullptr)
    {
        string.m_nLength = nOut;
        string.Terminate();
    }
    return 0;
}

// Reads one record from the current position and leaves the index behind it. Fields are stored
// raw, with their quotes, for ParseCommaSeparatedValues to strip. The result is 1 for a quoted
// field that is not closed or has text behind its closing quote, but the rest of the line is still
// read. An empty line yields no fields, and so does the end of the text.
int KStringParser::ReadCSVLine(KObjectArray<KString> &arrayFields)
{
    arrayFields.RemoveAll();
    const wchar_t *pData = Data();
    const uint32_t nSize = Size();
    int nResult = 0;
    // A comma that ends the line still separates an empty last field.
    bool fAfterComma = false;
    auto addField = [&](uint32_t nStart, uint32_t nEnd) {
        KString *pField = new KString(pData + nStart, (int)(nEnd - nStart));
        // An added field is left to the array; one that could not be added has no other owner and
        // is deleted here.
        if (pField != nullptr && arrayFields.Add(pField) < 0)
            delete pField;
    };
    while (At() < nSize)
    {
        const wchar_t c = pData[At()];
        if (IsLineBreak(c))
        {
            SeekToNextLine();
            break;
        }
        if (c == L',')
        {
            // The comma behind a field is consumed together with that field, so a comma met here
            // has nothing before it. In "a,,b" this adds the empty second field.
            addField(0, 0);
            ++m_nIndex;
            fAfterComma = true;
            continue;
        }
        const uint32_t nStart = At();
        if (c == L'"')
        {
            ++m_nIndex;
            PassEnclosedString(L'"', ctrlEscCSVInDQuote);
            if (CurrentCharacter() == L'"')
                ++m_nIndex;
            else
                nResult = 1;
            // Both quotes stay in the field, since the opening one is how
            // ParseCommaSeparatedValues recognises a quoted value.
            addField(nStart, At());
            // In "a"x,b the x sets the result to 1 and is skipped below, leaving the fields "a"
            // and b.
            if (At() < nSize && pData[At()] != L',' && !IsLineBreak(pData[At()]))
                nResult = 1;
        }
        else
        {
            uint32_t i = nStart;
            while (i < nSize && pData[i] != L',' && !IsLineBreak(pData[i]))
                ++i;
            m_nIndex = i;
            addField(nStart, i);
        }
        fAfterComma = false;
        // What follows a field up to its separator is skipped.
        uint32_t i = At();
        while (i < nSize && pData[i] != L',' && !IsLineBreak(pData[i]))
            ++i;
        m_nIndex = i;
        if (i < nSize && pData[i] == L',')
        {
            ++m_nIndex;
            fAfterComma = true;
        }
    }
    // "a," gives two fields and a lone comma gives two empty ones.
    if (fAfterComma)
        addField(0, 0);
    return nResult;
}

// Takes the next line and unquotes its fields. Fields that do not start with a quote are left as
// they were read.
int KStringParser::ParseCommaSeparatedValues(KObjectArray<KString> &arrayFields)
{
    const int nResult = ReadCSVLine(arrayFields);
    for (uint32_t i = 0; i < arrayFields.GetLength(); ++i)
    {
        KString *pField = arrayFields.GetAt(i);
        if (pField == nullptr || pField->CharCodeAt(0) != L'"')
            continue;
        // The outer quotes must go before the doubled ones are joined. A field of four quotes
        // stands for one quote; joined first it would be two, and stripping those would leave
        // nothing. The length test keeps a lone quote from being taken for both ends.
        if (pField->GetLength() >= 2 && pField->CharLastCodeAt(0) == L'"')
            pField->ChopRight(1);
        pField->RemoveFirst();
        KString::DecodeCSVString(*pField);
    }
    return nResult;
}

int KStringParser::ParseCommaSeparatedValues(KObjectArray<KString> &arrayFields,
                                             const KString &string)
{
    // The parser lives only for this call, so just the first line of the text is read.
    KStringParser parser;
    parser.AttachString(string);
    return parser.ParseCommaSeparatedValues(arrayFields);
}

int KStringParser::ParseCommaSeparatedValues(KObjectArray<KString> &arrayFields,
                                             const wchar_t *pwszText)
{
    KStringParser parser;
    parser.AttachString(pwszText);
    return parser.ParseCommaSeparatedValues(arrayFields);
}

} // namespace KSystem
