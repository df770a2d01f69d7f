/*
 * Turns numbers and bytes into text and back, applies two escaping schemes, and sends formatted
 * debug text to the debugger or a file. The writing conversions get room in the string's own
 * buffer first and stop when AllocString fails, then fill the buffer by index or by appending. The
 * reading ones scan the units once, skip blanks and report failure through a flag or -1. Escapes
 * that work inside the buffer walk in the direction that keeps unread units intact. The debug file
 * handle selects the route of each debug text.
 */
#include "base/nsl_string_format.h"
#include "base/nsl_debug_output.h"
#include "base/nsl_heap.h"
#include "base/nsl_win32.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

NSLExceptionLogHook g_pfnExceptionLogHook = nullptr;

namespace {

// INVALID_HANDLE_VALUE means that no file is set. CreateFileA returns the same value on failure,
// so a file that cannot be created sends the output to the debugger without a further check.
HANDLE g_hDebugOutputFile = INVALID_HANDLE_VALUE;

const char kHexDigits[] = "0123456789ABCDEF";
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Fraction digits that SetReal writes at most.
constexpr int kRealFractionDigits = 9;
// Indexed by the number of fraction digits; the last index must stay equal to kRealFractionDigits.
constexpr int64_t kPowersOfTen[] = {1,      10,      100,      1000,      10000,
                                    100000, 1000000, 10000000, 100000000, 1000000000};

// Digit value of '0'-'9', 'A'-'F', 'a'-'f'; -1 for any other unit.
inline int DigitValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    return -1;
}

inline bool IsHexDigit(wchar_t c) { return DigitValue(c) >= 0; }

// The exact decimal digits of a finite double of 2^63 or more (an integer),
// most significant first, into pDigits (room for 320); returns their count.
// The value is its 53-bit mantissa times a power of two, worked out in
// base-10^9 limbs.
uint32_t WriteLargeIntegerDigits(double x, char *pDigits)
{
    int nExponent;
    // frexp gives a mantissa from 0.5 up to but not including 1. For 2^63 that is 0.5 with
    // exponent 64, hence the integer 2^52 and a remaining shift of 11.
    double fMantissa = std::frexp(x, &nExponent);
    // Exact: the scaled mantissa is an integer below 2^53.
    uint64_t nMantissa = static_cast<uint64_t>(std::llrint(std::ldexp(fMantissa, 53)));
    int nShift = nExponent - 53;

    uint32_t aLimbs[40]; // least significant first; 2^1024 needs 35
    uint32_t nLimbs = 0;
    while (nMantissa != 0) {
        aLimbs[nLimbs++] = static_cast<uint32_t>(nMantissa % 1000000000u);
        nMantissa /= 1000000000u;
    }
    while (nShift > 0) {
        // A limb is below 2^30, so shifted by 29 bits it stays below 2^59 and the carry can be
        // added without overflowing 64 bits.
        int nStep = nShift > 29 ? 29 : nShift;
        nShift -= nStep;
        uint64_t nCarry = 0;
        for (uint32_t i = 0; i < nLimbs; ++i) {
            uint64_t v = (uint64_t(aLimbs[i]) << nStep) + nCarry;
            aLimbs[i] = static_cast<uint32_t>(v % 1000000000u);
            nCarry = v / 1000000000u;
        }
        while (nCarry != 0) {
            aLimbs[nLimbs++] = static_cast<uint32_t>(nCarry % 1000000000u);
            nCarry /= 1000000000u;
        }
    }
    uint32_t nCount = 0;
    char aTop[10];
    uint32_t nTop = 0;
    // The top limb is written without leading zeros. Its digits come out last first, so they pass
    // through aTop to be turned round.
    for (uint32_t v = aLimbs[nLimbs - 1]; v != 0; v /= 10)
        aTop[nTop++] = static_cast<char>('0' + v % 10);
    while (nTop != 0)
        pDigits[nCount++] = aTop[--nTop];
    for (uint32_t i = nLimbs - 1; i-- > 0;) {
        uint32_t v = aLimbs[i];
        // Lower limbs keep their leading zeros: a limb of 5 must write 000000005, or the digits
        // above it would lose their place.
        for (int k = 8; k >= 0; --k) {
            pDigits[nCount + k] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        nCount += 9;
    }
    return nCount;
}

// One reference of the entity table.
struct EntityName
{
    const wchar_t *pszName;
    uint32_t nLength;
    wchar_t ch;
};

// Names are compared by length and then unit by unit, so case matters and &LT; is not recognised.
const EntityName kEntities[] = {
    {L"lt", 2, L'<'}, {L"gt", 2, L'>'}, {L"quot", 4, L'"'}, {L"amp", 3, L'&'}, {L"nbsp", 4, L' '},
};

void WriteDebugFile(const char *p, DWORD nBytes)
{
    DWORD nWritten;
    // Write errors of the debug output are not reported anywhere: the
    // output has no caller that could act on them.
    if (nBytes != 0)
        ::WriteFile(g_hDebugOutputFile, p, nBytes, &nWritten, nullptr);
}

} // namespace

// ---------------------------------------------------------------------------
// Numbers to text

template <class T, class S> void NGenString<T, S>::SetInteger(int64_t v)
{
    // The longest text is a sign and 19 digits, so 32 units are enough for it and the closing
    // zero.
    if (!AllocString(32))
        return;
    uint32_t nPosition = 0;
    uint64_t nMagnitude = static_cast<uint64_t>(v);
    if (v < 0) {
        m_pBuffer[nPosition++] = '-';
        // Unsigned negation, so that the most negative value keeps its
        // magnitude 2^63.
        nMagnitude = 0 - nMagnitude;
    }
    // Digits are counted first so that they can be written from the back straight into their
    // places. Zero still counts as one digit. For -120 the sign takes index 0, the digits go to
    // indexes 3, 2 and 1, and the length is 4.
    uint32_t nDigits = 1;
    for (uint64_t t = nMagnitude; t >= 10; t /= 10)
        ++nDigits;
    for (uint32_t i = nDigits; i-- > 0;) {
        m_pBuffer[nPosition + i] = static_cast<T>('0' + nMagnitude % 10);
        nMagnitude /= 10;
    }
    m_nLength = nPosition + nDigits;
    m_pBuffer[m_nLength] = 0;
}

// The member template is defined in this source file, so these instantiations provide the
// definitions that other translation units link to.
template void NGenString<char, NString>::SetInteger(int64_t v);
template void NGenString<wchar_t, NWideString>::SetInteger(int64_t v);

void NString::SetHexNumber(uint32_t v)
{
    if (!AllocString(32))
        return;
    // The lowest four bits go to the last place, and all eight places are filled: 0x1F gives
    // 0000001F.
    for (int i = 7; i >= 0; --i) {
        m_pBuffer[i] = kHexDigits[v & 0xF];
        v >>= 4;
    }
    m_nLength = 8;
    m_pBuffer[8] = 0;
}

void NString::SetReal(double x)
{
    if (!AllocString(32))
        return;
    uint32_t nPosition = 0;
    // Negative zero and not-a-number are not below 0, so they get no sign; minus infinity does and
    // comes out as -0.0.
    if (x < 0) {
        m_pBuffer[nPosition++] = '-';
        x = -x;
    }
    if (!std::isfinite(x)) {
        // The format has no text for infinities or not-a-number.
        const char *pszZero = "0.0";
        for (int i = 0; i < 3; ++i)
            m_pBuffer[nPosition++] = pszZero[i];
        m_nLength = nPosition;
        m_pBuffer[nPosition] = 0;
        return;
    }

    // The fraction gets nine digits while x * 10^9 fits a signed 64-bit
    // integer, fewer for larger values, none from 2^63 on.
    int nBudget = kRealFractionDigits;
    // For 10^10 the product with 10^9 is 10^19, above 2^63, so the budget drops to eight digits.
    // Without this limit llrint below would be given a value it cannot represent.
    while (nBudget > 0 && !(x * static_cast<double>(kPowersOfTen[nBudget]) < 9223372036854775808.0))
        --nBudget;
    if (nBudget == 0 && !(x < 9223372036854775808.0)) {
        // An integer beyond 64 bits: its exact digits and the point.
        char aDigits[320];
        uint32_t nDigits = WriteLargeIntegerDigits(x, aDigits);
        // The text can have over 300 digits, more than the first request covers. A minus sign may
        // already be at index 0, so this step relies on AllocString keeping what was written.
        if (!AllocString(nPosition + nDigits + 1))
            return;
        for (uint32_t i = 0; i < nDigits; ++i)
            m_pBuffer[nPosition++] = aDigits[i];
        m_pBuffer[nPosition++] = '.';
        m_nLength = nPosition;
        m_pBuffer[nPosition] = 0;
        return;
    }

    int64_t nScale = kPowersOfTen[nBudget];
    // The whole value is rounded before it is split, so that a fraction near 1 carries into the
    // integer part: 0.9999999999 scales to 1000000000, giving integer 1 and fraction 0, written as
    // "1.".
    int64_t nRounded = std::llrint(x * static_cast<double>(nScale));
    uint64_t nInteger = static_cast<uint64_t>(nRounded / nScale);
    int64_t nFraction = std::llrint((x - static_cast<double>(nInteger)) * static_cast<double>(nScale));
    // The two roundings may disagree by one unit at a digit boundary.
    if (nFraction < 0)
        nFraction = 0;
    if (nFraction >= nScale) {
        nFraction -= nScale;
        ++nInteger;
    }

    char aDigits[20];
    uint32_t nDigits = 0;
    // Runs at least once, so values below 1 still get a 0 before the point.
    do {
        aDigits[nDigits++] = static_cast<char>('0' + nInteger % 10);
        nInteger /= 10;
    } while (nInteger != 0);
    while (nDigits != 0)
        m_pBuffer[nPosition++] = aDigits[--nDigits];
    m_pBuffer[nPosition++] = '.';
    // Stops once the remaining fraction is 0, which leaves out trailing zeros. For 2.25 the
    // fraction 250000000 gives 2, then 5, then nothing. A whole number ends in its point, as in
    // "3.".
    for (int nWritten = 0; nFraction != 0 && nWritten < nBudget; ++nWritten) {
        nScale /= 10;
        m_pBuffer[nPosition++] = static_cast<char>('0' + nFraction / nScale);
        nFraction %= nScale;
    }
    m_nLength = nPosition;
    m_pBuffer[nPosition] = 0;
}

void NString::EncodeBase64(const void *pBytes, uint32_t nCount)
{
    if (pBytes == nullptr)
        nCount = 0;
    const unsigned char *pSource = static_cast<const unsigned char *>(pBytes);
    if (nCount != 0 && OverlapsBuffer(pSource, nCount)) {
        // Bytes of the own buffer would be overwritten while being read.
        NString encoded;
        encoded.EncodeBase64(pBytes, nCount);
        SwapContents(encoded);
        return;
    }
    uint64_t nLimit = (uint64_t(nCount) * 4 + 2) / 3 + 1;
    if (nLimit > 0xFFFFFFF0u) {
        // No buffer can hold the text.
        FreeString();
        return;
    }
    // The text can be one unit longer than nLimit, so a capacity equal to nLimit is not enough.
    // One byte gives nLimit 3 and requests 4, exactly the padded length; four bytes give 7 and
    // request 8.
    if (m_nCapacity <= nLimit && !AllocString(static_cast<uint32_t>(nLimit) + 1))
        return;
    uint32_t nOut = 0;
    uint32_t i = 0;
    // Three bytes form 24 bits, cut into four 6-bit indexes from the top. The bytes 4D 61 6E give
    // 19, 22, 5 and 46, which is TWFu.
    for (; i + 3 <= nCount; i += 3) {
        uint32_t v = (uint32_t(pSource[i]) << 16) | (uint32_t(pSource[i + 1]) << 8) | pSource[i + 2];
        m_pBuffer[nOut++] = kBase64Alphabet[(v >> 18) & 0x3F];
        m_pBuffer[nOut++] = kBase64Alphabet[(v >> 12) & 0x3F];
        m_pBuffer[nOut++] = kBase64Alphabet[(v >> 6) & 0x3F];
        m_pBuffer[nOut++] = kBase64Alphabet[v & 0x3F];
    }
    // One or two bytes are left over; the absent ones count as zero bits and '=' fills the group
    // up to four characters. The single byte 4D gives TQ==, and two bytes give three characters
    // and one '='.
    if (i < nCount) {
        uint32_t v = uint32_t(pSource[i]) << 16;
        if (i + 1 < nCount)
            v |= uint32_t(pSource[i + 1]) << 8;
        m_pBuffer[nOut++] = kBase64Alphabet[(v >> 18) & 0x3F];
        m_pBuffer[nOut++] = kBase64Alphabet[(v >> 12) & 0x3F];
        m_pBuffer[nOut++] = i + 1 < nCount ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
        m_pBuffer[nOut++] = '=';
    }
    SetLength(static_cast<int>(nOut));
}

// ---------------------------------------------------------------------------
// Text to numbers

int32_t NWideString::AsInteger(int nRadix, bool bSignAllowed, bool *pbFailed) const
{
    // The value returned when no digit is found. Negating it yields the same bits, so a lone minus
    // sign returns it too.
    uint32_t nValue = 0x80000000u;
    bool bFailed = true;
    bool bDigitSeen = false;
    bool bNegative = false;
    bool bSignOpen = bSignAllowed;
    for (uint32_t i = 0; i < m_nLength; ++i) {
        wchar_t c = m_pBuffer[i];
        int d = DigitValue(c);
        if (d >= 0) {
            // The letters A to F count as digits in each radix, so one that is too large is a
            // failure and not the end of the number. 12A in radix 10 returns 12 with the failure
            // flag set.
            if (d >= nRadix) {
                bFailed = true;
                break;
            }
            // The first digit starts the value afresh, whatever the radix.
            nValue = (bDigitSeen ? nValue * static_cast<uint32_t>(nRadix) : 0) + static_cast<uint32_t>(d);
            bDigitSeen = true;
            bFailed = false;
            bSignOpen = false;
        } else if ((c == L'+' || c == L'-') && bSignOpen) {
            // A sign is taken once and only before the first digit; a later one falls through to
            // the test below and ends the scan.
            bNegative = c == L'-';
            bSignOpen = false;
        } else if (static_cast<uint16_t>(c) > 0x20) {
            // Other text after the digits ends the number without failing it, so 12px gives 12.
            // Blanks and control units are skipped even between digits: "1 2" also gives 12.
            break;
        }
    }
    if (pbFailed != nullptr)
        *pbFailed = bFailed;
    return static_cast<int32_t>(bNegative ? 0 - nValue : nValue);
}

double NWideString::AsReal(int nRadix, bool *pbFailed) const
{
    double fValue = 0;
    double fDivisor = 1;
    bool bFailed = true;
    bool bNegative = false;
    bool bSignOpen = true;
    bool bFraction = false;
    for (uint32_t i = 0; i < m_nLength; ++i) {
        wchar_t c = m_pBuffer[i];
        int d = DigitValue(c);
        if (d >= 0) {
            // There is no exponent form: in 1e5 the e is digit 14, so radix 10 reports failure and
            // returns 1.
            if (d >= nRadix) {
                bFailed = true;
                break;
            }
            if (bFraction) {
                // Each fraction digit is divided by the next power of the radix: .25 adds 2/10,
                // then 5/100.
                fDivisor *= nRadix;
                fValue += d / fDivisor;
            } else {
                fValue = fValue * nRadix + d;
            }
            bFailed = false;
            bSignOpen = false;
        } else if (c == L'.') {
            // A second point ends the number, so 1.2.3 reads as 1.2.
            if (bFraction)
                break;
            // A point alone does not clear bFailed, since only a digit does, but it closes the
            // place for a sign.
            bFraction = true;
            bSignOpen = false;
        } else if ((c == L'+' || c == L'-') && bSignOpen) {
            bNegative = c == L'-';
            bSignOpen = false;
        } else if (static_cast<uint16_t>(c) > 0x20) {
            break;
        }
    }
    if (pbFailed != nullptr)
        *pbFailed = bFailed;
    return bNegative ? -fValue : fValue;
}

int NWideString::GetNumberRadix(bool bPointAllowed) const
{
    bool bDigitSeen = false;
    bool bSignOpen = true;
    bool bPointOpen = bPointAllowed;
    for (uint32_t i = 0; i < m_nLength; ++i) {
        wchar_t c = m_pBuffer[i];
        // Hexadecimal letters pass before the suffix is known. A result of 10 therefore does not
        // promise that AsInteger accepts the text: 1F gives 10 here and fails there.
        if (IsHexDigit(c)) {
            bDigitSeen = true;
            bSignOpen = false;
        } else if ((c == L'+' || c == L'-') && bSignOpen) {
            bSignOpen = false;
        } else if (c == L'.' && bPointOpen) {
            bPointOpen = false;
        } else if (static_cast<uint16_t>(c) > 0x20) {
            // The first other unit above a blank decides, and nothing after it is looked at: 1Fh
            // gives 16, 17o gives 8 and 12px gives 10. Without a digit before it there is no
            // number.
            if (!bDigitSeen)
                return -1;
            if (c == L'H' || c == L'h')
                return 16;
            if (c == L'O' || c == L'o')
                return 8;
            return 10;
        }
    }
    return bDigitSeen ? 10 : -1;
}

// ---------------------------------------------------------------------------
// Escapes

void NWideString::EncodeCLangString()
{
    if (m_pBuffer == nullptr)
        return;
    // This pass must count exactly what the rewriting pass below writes, or the text would not end
    // up starting at index 0. A two-unit escape adds 1; a control unit adds 3 as \x01, or 4 when a
    // hexadecimal digit follows it.
    uint64_t nNewLength = m_nLength;
    for (uint32_t i = 0; i < m_nLength; ++i) {
        wchar_t c = m_pBuffer[i];
        if (c == L'"' || c == L'\'' || c == L'\\' || c == L'\n' || c == L'\r' || c == L'\t')
            nNewLength += 1;
        else if (c < 0x20)
            nNewLength += (i + 1 < m_nLength && IsHexDigit(m_pBuffer[i + 1])) ? 4 : 3;
    }
    if (nNewLength == m_nLength)
        return;
    if (nNewLength >= 0xFFFFFFF0u) {
        FreeString();
        return;
    }
    uint32_t nLength = static_cast<uint32_t>(nNewLength);
    // The old text is still to be read after this call, so the rewrite depends on AllocString
    // carrying it over.
    if (nLength > m_nCapacity) {
        if (!AllocString(nLength))
            return;
    }
    // Rewritten from the back: every escape is at least as long as its unit,
    // so the units still to be read are never overwritten.
    uint32_t w = nLength;
    // Holds the original unit after the current one, because its place in the buffer may already
    // have been overwritten by an escape. Unit 1 followed by A thus becomes \x001A.
    wchar_t next = 0;
    for (uint32_t r = m_nLength; r-- > 0;) {
        wchar_t c = m_pBuffer[r];
        wchar_t letter = 0;
        switch (c) {
        case L'"': letter = L'"'; break;
        case L'\'': letter = L'\''; break;
        case L'\\': letter = L'\\'; break;
        case L'\n': letter = L'n'; break;
        case L'\r': letter = L'r'; break;
        case L'\t': letter = L't'; break;
        default: break;
        }
        if (letter != 0) {
            m_pBuffer[--w] = letter;
            m_pBuffer[--w] = L'\\';
        } else if (c < 0x20) {
            m_pBuffer[--w] = kHexDigits[c & 0xF];
            m_pBuffer[--w] = kHexDigits[(c >> 4) & 0xF];
            // A reader takes at most three hexadecimal digits; a leading 0
            // keeps a following digit out of the escape.
            if (r + 1 < m_nLength && IsHexDigit(next))
                m_pBuffer[--w] = L'0';
            m_pBuffer[--w] = L'x';
            m_pBuffer[--w] = L'\\';
        } else {
            m_pBuffer[--w] = c;
        }
        next = c;
    }
    m_nLength = nLength;
    m_pBuffer[nLength] = 0;
}

void NWideString::DecodeEntities()
{
    // The search comes first, so a text without '&' is left alone; MakeOwned must succeed before
    // the in-place writes begin.
    if (m_pBuffer == nullptr || Find(L'&') < 0 || !MakeOwned())
        return;
    // Every reference is at least as long as its character, so the text is
    // decoded in place.
    wchar_t *p = m_pBuffer;
    uint32_t r = 0;
    uint32_t w = 0;
    while (r < m_nLength) {
        if (p[r] != L'&') {
            p[w++] = p[r++];
            continue;
        }
        // The search for ';' may run past another '&'. In "a & b &lt;" the first one finds no
        // known name and is kept as text, and the second is then decoded on its own.
        uint32_t nEnd = r + 1;
        while (nEnd < m_nLength && p[nEnd] != L';')
            ++nEnd;
        wchar_t ch = 0;
        if (nEnd < m_nLength) {
            uint32_t nFirst = r + 1;
            uint32_t nLast = nEnd;
            // Blanks inside a reference are ignored, so "& lt ;" also gives '<'.
            while (nFirst < nLast && static_cast<uint16_t>(p[nFirst]) <= 0x20)
                ++nFirst;
            while (nLast > nFirst && static_cast<uint16_t>(p[nLast - 1]) <= 0x20)
                --nLast;
            if (nFirst < nLast && p[nFirst] == L'#') {
                // Digits are read up to the first other unit, and the value keeps its low 16 bits:
                // 65601 gives 65, the letter A.
                uint16_t nValue = 0;
                for (uint32_t i = nFirst + 1; i < nLast && p[i] >= L'0' && p[i] <= L'9'; ++i)
                    nValue = static_cast<uint16_t>(nValue * 10 + (p[i] - L'0'));
                // A reference of value 0 (no decimal digits, a hexadecimal
                // form, or a wrap to 0) would cut the text: it stays as it is.
                ch = static_cast<wchar_t>(nValue);
            } else {
                for (const EntityName &entity : kEntities) {
                    if (nLast - nFirst != entity.nLength)
                        continue;
                    uint32_t k = 0;
                    while (k < entity.nLength && p[nFirst + k] == entity.pszName[k])
                        ++k;
                    if (k == entity.nLength) {
                        ch = entity.ch;
                        break;
                    }
                }
            }
        }
        if (ch != 0) {
            p[w++] = ch;
            // Scanning resumes after the ';', so a decoded character is not read again: &amp;lt;
            // becomes &lt; and not '<'.
            r = nEnd + 1;
        } else {
            // Unknown or unterminated: the '&' is kept and scanning goes on
            // after it.
            p[w++] = p[r++];
        }
    }
    m_nLength = w;
    p[w] = 0;
}

void NWideString::EncodeEntities(const wchar_t *pszSource, int nIndent)
{
    if (pszSource != nullptr && OverlapsBuffer(pszSource, sizeof(wchar_t))) {
        // The source lies in this string's own text, which is emptied first.
        NWideString source(pszSource);
        EncodeEntities(source, nIndent);
        return;
    }
    uint32_t nSource = 0;
    if (pszSource != nullptr) {
        while (pszSource[nSource] != 0)
            ++nSource;
    }
    // The steps below append, so the text has to start empty. A null source leaves it that way.
    m_nLength = 0;
    if (!AllocString(nSource + 16 < nSource ? 0xFFFFFFFFu : nSource + 16))
        return;
    m_pBuffer[0] = 0;
    uint32_t nRun = 0;
    for (uint32_t i = 0; i < nSource; ++i) {
        wchar_t c = pszSource[i];
        const wchar_t *pszReference = nullptr;
        switch (c) {
        case L'<': pszReference = L"&lt;"; break;
        case L'>': pszReference = L"&gt;"; break;
        case L'"': pszReference = L"&quot;"; break;
        case L'&': pszReference = L"&amp;"; break;
        default: break;
        }
        // Units above a blank with no named reference just extend the current run. A space and the
        // control units go on to become numeric references, such as &#32; and &#9;.
        if (pszReference == nullptr && c > 0x20)
            continue;
        // Units that need no reference are copied in runs.
        AppendUnits(pszSource + nRun, i - nRun);
        nRun = i + 1;
        if (pszReference != nullptr) {
            *this += pszReference;
            continue;
        }
        // Only units up to 32 get here, so two digits suffice and the longest reference takes five
        // units.
        wchar_t aReference[8] = {L'&', L'#'};
        uint32_t n = 2;
        if (c >= 10)
            aReference[n++] = static_cast<wchar_t>(L'0' + c / 10);
        aReference[n++] = static_cast<wchar_t>(L'0' + c % 10);
        aReference[n++] = L';';
        AppendUnits(aReference, n);
        // The line break and the tabs are layout added after the &#10; reference that stands for
        // the newline itself. A negative nIndent turns them off, and a newline at the very end of
        // the source gets none.
        if (c == L'\n' && i + 1 < nSource && nIndent >= 0) {
            AppendUnits(L"\r\n", 2);
            for (int k = 0; k < nIndent; ++k)
                *this += L'\t';
        }
    }
    // Writes the units after the last reference, or the entire source when it needed none.
    AppendUnits(pszSource + nRun, nSource - nRun);
}

// ---------------------------------------------------------------------------
// Debug output and the exception-log hook

NSL_API void nslSetDebugOutputFile(const char *pszFileName)
{
    // The file is opened without sharing, so the old handle has to be closed first for the same
    // name to be opened again.
    if (g_hDebugOutputFile != INVALID_HANDLE_VALUE) {
        ::CloseHandle(g_hDebugOutputFile);
        g_hDebugOutputFile = INVALID_HANDLE_VALUE;
    }
    if (pszFileName != nullptr)
        g_hDebugOutputFile = ::CreateFileA(pszFileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
}

NSL_API void nslDebugOutput(const char *pszFormat, ...)
{
    if (pszFormat == nullptr)
        return;
    char aText[4096];
    va_list args;
    va_start(args, pszFormat);
    int nResult = std::vsnprintf(aText, sizeof(aText), pszFormat, args);
    va_end(args);
    // A formatting error gives an empty text, so no partly written buffer is output.
    if (nResult < 0)
        aText[0] = 0;
    aText[sizeof(aText) - 1] = 0;

    if (g_hDebugOutputFile == INVALID_HANDLE_VALUE) {
        nslWriteDebugOutput(aText);
        return;
    }
    const char *p = aText;
    while (*p != 0) {
        const char *pEnd = p;
        while (*pEnd != 0 && *pEnd != '\n' && *pEnd != '\r')
            ++pEnd;
        WriteDebugFile(p, static_cast<DWORD>(pEnd - p));
        if (*pEnd == 0) {
            // The last piece without a line end is written as it is.
            ::FlushFileBuffers(g_hDebugOutputFile);
            break;
        }
        // An empty line writes only this line end, because WriteDebugFile skips a length of 0.
        // Flushing after each line hands it to the disk before the next one is started.
        WriteDebugFile("\r\n", 2);
        ::FlushFileBuffers(g_hDebugOutputFile);
        // CR LF counts as one line end, while a lone CR or LF counts by itself; LF followed by CR
        // therefore makes two.
        p = pEnd + ((pEnd[0] == '\r' && pEnd[1] == '\n') ? 2 : 1);
    }
}

NSL_API NSLExceptionLogHook nslGetExceptionLogHook()
{
    return g_pfnExceptionLogHook;
}

NSL_API void nslSetExceptionLogHook(NSLExceptionLogHook pfnHook)
{
    // The new hook replaces the earlier one and does not call it. A caller that needs both must
    // fetch the old one first.
    g_pfnExceptionLogHook = pfnHook;
}
