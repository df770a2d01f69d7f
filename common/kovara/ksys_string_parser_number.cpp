// The string parser's number reading: classifying the coming number,
// reading integers and reals in their notations (plain decimal, the h/t/o/b
// radix postfixes, C-style 0x and leading 0, exponents) and separated lists.
#include "common/kovara/ksys_string_parser.h"

#include <cmath>

namespace KSystem {

namespace {

// An exponent stops growing here; 10 to such a power is 0 or infinite.
const int kMaxExponent = 100000;

inline bool IsDecimalDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

// The postfix that names a radix, 0 for any other unit.
int PostfixRadix(wchar_t c)
{
    switch (c)
    {
    case L'h':
    case L'H':
        return 16;
    case L't':
    case L'T':
        return 10;
    case L'o':
    case L'O':
        return 8;
    case L'b':
    case L'B':
        return 2;
    default:
        return 0;
    }
}

// The digit value of a unit in the radix, -1 when it is none there:
// hexadecimal letters count only for radix 16.
int DigitIn(wchar_t c, int nRadix)
{
    int digit = -1;
    if (IsDecimalDigit(c))
        digit = c - L'0';
    else if (nRadix == 16)
        digit = KString::HexDigitValue(c);
    return digit >= 0 && digit < nRadix ? digit : -1;
}

int RadixOf(int nType)
{
    // The low byte carries the radix and the other bits are dropped: 264 gives 8 and 272 gives 16,
    // while a plain real, 512, leaves 0 and so reads as 10.
    const int nRadix = nType & KStringParser::numberRadixMask;
    return nRadix == 0 ? 10 : nRadix;
}

// Passes the spaces and sign before a number of the type and the 0x of a
// C-style hexadecimal one, leaving the parser on its first digit.  False when
// no digit comes (a unit that is no digit is passed); fNegative tells whether
// a '-' came.
bool EnterDigits(KStringParser &parser, int nType, bool &fNegative)
{
    fNegative = false;
    if (!parser.PassSpace())
        return false;
    wchar_t c = parser.CurrentCharacter();
    fNegative = c == L'-';
    if (c == L'-' || c == L'+')
    {
        // Spaces may also stand between the sign and the digits, so "- 5" reads as -5.
        parser.GetCharacter();
        if (!parser.PassSpace())
            return false;
        c = parser.CurrentCharacter();
    }
    const bool fHexLetters = (nType & KStringParser::numberRadixMask) == 16;
    if (!IsDecimalDigit(c) && !(fHexLetters && KString::HexDigitValue(c) >= 0))
    {
        parser.GetCharacter();
        return false;
    }
    // Only the exact type numberStyleHex passes the prefix. Under numberRadix16 the 0 of "0x1F" is
    // read as a digit and reading stops at the x.
    if (nType == KStringParser::numberStyleHex && c == L'0' &&
        (parser.OffsetAt(1) == L'x' || parser.OffsetAt(1) == L'X'))
    {
        parser.GetCharacter();
        parser.GetCharacter();
    }
    return true;
}

} // namespace

// Looks ahead without consuming anything: it scans the number with the ordinary moving operations,
// then puts the index back. A number must start with a decimal digit after optional spaces and
// sign, so "FFh" is numberInvalid but "0FFh" is hexadecimal. The result is the type that
// NextInteger and NextRealNumber take to read the same text again.
int KStringParser::IsNextNumber(int nFlags)
{
    const uint32_t nStart = At();
    int nResult = numberInvalid;
    do
    {
        if (!PassSpace())
            break;
        wchar_t c = GetCharacter();
        if (c == L'-' || c == L'+')
        {
            if (!PassSpace())
                break;
            c = GetCharacter();
        }
        if (!IsDecimalDigit(c))
            break;

        const bool fCStyle = (nFlags & ctrlCStyleNumber) != 0;
        int nCandidate = numberDefault;
        if (fCStyle && c == L'0')
        {
            const wchar_t next = CurrentCharacter();
            if (next == L'x' || next == L'X')
            {
                nResult = numberStyleHex;
                break;
            }
            nCandidate = numberStyleOct;
        }

        // The highest digit seen decides whether a leading 0 can mean octal, and the last unit
        // seen decides the radix postfix.
        int nHighest = c - L'0';
        wchar_t last = c;
        bool fReal = false;
        bool fImmediateReal = false;
        while (!IsIndexOverflow())
        {
            const wchar_t u = CurrentCharacter();
            // Hexadecimal letters are accepted whatever the radix, because it is not known until
            // the postfix is reached. The b of "101b" also comes through here as a digit and is
            // recognised as a postfix only because it ends up in last.
            const int digit = HexDigitValue(u);
            if (digit >= 0)
            {
                // In C-style an e marks an exponent, which settles the type as real at once.
                // Without that flag it counts as a hexadecimal digit, as in "1Eh".
                if (fCStyle && (u == L'e' || u == L'E'))
                {
                    fImmediateReal = true;
                    break;
                }
                if (digit > nHighest)
                    nHighest = digit;
                last = u;
            }
            else if (u == L'.')
            {
                // A second point ends the number, so "1.2.3" is classified by "1.2" alone.
                if (fReal)
                    break;
                fReal = true;
                last = u;
            }
            else if (PostfixRadix(u) != 0)
            {
                last = u;
                break;
            }
            else
            {
                break;
            }
            GetCharacter();
        }
        if (fImmediateReal)
        {
            nResult = numberFlagReal;
            break;
        }
        if (fCStyle)
        {
            if (fReal)
            {
                nResult = numberFlagReal;
                break;
            }
            // "017" stays octal, but "019" has the highest digit 9 and falls back to decimal.
            if (nCandidate == numberStyleOct && nHighest > 7)
                nCandidate = numberDefault;
        }
        // A postfix overrides the candidate chosen so far. C-style reals have already left the
        // block, so a postfix never changes their type.
        if ((nFlags & ctrlNoRadixPostfix) == 0 && PostfixRadix(last) != 0)
            nCandidate = PostfixRadix(last);
        // Radix and real flag are combined: without C-style, "1.8h" gives 16 + 512 = 528.
        nResult = nCandidate + (fReal ? numberFlagReal : 0);
    } while (false);
    m_nIndex = nStart;
    return nResult;
}

// Reads digits until one does not fit the radix, then takes the postfix. When no digit comes the
// result is 0, and EnterDigits has passed the offending unit. A real type is read in its radix up
// to the point, so "2.5" gives 2 and leaves ".5".
int64_t KStringParser::NextInteger(int nType)
{
    bool fNegative;
    if (!EnterDigits(*this, nType, fNegative))
        return 0;
    const int nRadix = RadixOf(nType);
    // Unsigned arithmetic makes an overlong number wrap modulo 2^64 instead of overflowing a
    // signed value; the negation below relies on the same wrapping.
    uint64_t value = 0;
    for (int digit; (digit = DigitIn(CurrentCharacter(), nRadix)) >= 0; GetCharacter())
        value = value * (uint64_t)nRadix + (uint64_t)digit;
    // Only a postfix that matches the radix is passed: the h of "1Fh" is taken, but after a
    // decimal read of "12h" it stays in the text.
    if (PostfixRadix(CurrentCharacter()) == nRadix)
        GetCharacter();
    return (int64_t)(fNegative ? 0 - value : value);
}

// When no number comes, the index stays where it was, unlike the overload taking a type, which can
// pass spaces, a sign and a unit.
int64_t KStringParser::NextInteger(int *pType, int nFlags)
{
    const int nType = IsNextNumber(nFlags);
    if (pType != nullptr)
        *pType = nType;
    return nType == numberInvalid ? 0 : NextInteger(nType);
}

double KStringParser::NextRealNumber(int nType)
{
    bool fNegative;
    if (!EnterDigits(*this, nType, fNegative))
        return fNegative ? -0.0 : 0.0;
    const int nRadix = RadixOf(nType);

    double value = 0.0;
    double weight = 1.0;
    bool fFraction = false;
    for (;;)
    {
        const wchar_t u = CurrentCharacter();
        const int digit = DigitIn(u, nRadix);
        if (digit >= 0)
        {
            if (fFraction)
            {
                // Each fraction digit weighs one radix step less than the one before: "1.8h" is 1
                // + 8/16 = 1.5.
                weight /= nRadix;
                value += digit * weight;
            }
            else
            {
                value = value * nRadix + digit;
            }
        }
        else if (u == L'.' && !fFraction)
        {
            fFraction = true;
        }
        else
        {
            break;
        }
        GetCharacter();
    }

    // In radix 16 the loop above has already taken any e as a digit, so an exponent is found only
    // with smaller radixes. It is always a decimal power of ten, whatever the radix.
    const wchar_t e = CurrentCharacter();
    if (e == L'e' || e == L'E')
    {
        GetCharacter();
        int nSign = 1;
        if (CurrentCharacter() == L'-' || CurrentCharacter() == L'+')
            nSign = GetCharacter() == L'-' ? -1 : 1;
        int exponent = 0;
        while (IsDecimalDigit(CurrentCharacter()))
        {
            const int digit = GetCharacter() - L'0';
            // The limit is tested before multiplying, so the exponent cannot exceed 999999 and
            // fits an int. Further digits are still passed, keeping them out of the next read.
            if (exponent < kMaxExponent)
                exponent = exponent * 10 + digit;
        }
        exponent *= nSign;
        // In two steps where 10^exponent alone would leave the range.
        if (exponent > 300)
        {
            // For "0.001e310" this gives 1e297, and the remaining 1e10 brings it to 1e307,
            // although 1e310 itself is not a finite double.
            value *= 1e300;
            exponent -= 300;
        }
        else if (exponent < -300)
        {
            value *= 1e-300;
            exponent += 300;
        }
        value *= std::pow(10.0, exponent);
    }
    if (PostfixRadix(CurrentCharacter()) == nRadix)
        GetCharacter();
    return fNegative ? -value : value;
}

double KStringParser::NextRealNumber(int *pType, int nFlags)
{
    const int nType = IsNextNumber(nFlags);
    if (pType != nullptr)
        *pType = nType;
    return nType == numberInvalid ? 0.0 : NextRealNumber(nType);
}

namespace {

// The list readers' common loop: read (index) stores one value and says
// whether there was one; separators, when given, must come between values.
template <class ReadOne>
int ParseList(KStringParser &parser, int nCount, const wchar_t *pwszSeparators, ReadOne read)
{
    int n = 0;
    while (n < nCount && read(n))
    {
        ++n;
        // No separator is looked for after the last wanted value, so reading two values from
        // "1,2,3" stops before the second comma. A separator followed by no value ends the list
        // with the count reached so far.
        if (n < nCount && pwszSeparators != nullptr && parser.HasToComeChar(pwszSeparators) == 0)
            break;
    }
    return n;
}

// Values of the notation IsNextNumber finds, each read by read (type).
template <class T, class Read>
int ParseNumbers(KStringParser &parser, T *pValues, int nCount, int nFlags,
                 const wchar_t *pwszSeparators, Read read)
{
    if (pValues == nullptr)
        return 0;
    return ParseList(parser, nCount, pwszSeparators, [&](int i) {
        // The type is found afresh for each value, so one list may mix notations: with
        // ctrlCStyleNumber, "10, 0x1F, 11b" gives 10, 31 and 3.
        const int nType = parser.IsNextNumber(nFlags);
        if (nType == KStringParser::numberInvalid)
            return false;
        pValues[i] = read(nType);
        return true;
    });
}

} // namespace

int KStringParser::ParseIntegerArray(int64_t *pValues, int nCount, int nFlags,
                                     const wchar_t *pwszSeparators)
{
    return ParseNumbers(*this, pValues, nCount, nFlags, pwszSeparators,
                        [this](int nType) { return NextInteger(nType); });
}

int KStringParser::ParseHexIntegerArray(int64_t *pValues, int nCount,
                                        const wchar_t *pwszSeparators)
{
    if (pValues == nullptr)
        return 0;
    return ParseList(*this, nCount, pwszSeparators, [&](int i) {
        // The first digit is tested here rather than by IsNextNumber, which would refuse a value
        // starting with a letter, such as "FF". A sign is no hexadecimal digit and ends the list.
        if (!PassSpace() || HexDigitValue(CurrentCharacter()) < 0)
            return false;
        pValues[i] = NextInteger(numberRadix16);
        return true;
    });
}

int KStringParser::ParseNumberArray(double *pValues, int nCount, int nFlags,
                                    const wchar_t *pwszSeparators)
{
    // The lambda calls the overload taking a type, so the number is not classified a second time.
    return ParseNumbers(*this, pValues, nCount, nFlags, pwszSeparators,
                        [this](int nType) { return NextRealNumber(nType); });
}

} // namespace KSystem
