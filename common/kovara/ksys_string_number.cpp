// The wide string's number texts: reading the whole string as an integer or
// a real, and writing integers, hexadecimal and the engine's real-number
// form.  The forms written here are what XML documents and configuration
// files contain, so they are part of the engine's file formats.
#include "common/kovara/ksys_string.h"

#include <cmath>

namespace KSystem {

namespace {

const uint64_t kPowersOfTen[19] = {
    1ull,
    10ull,
    100ull,
    1000ull,
    10000ull,
    100000ull,
    1000000ull,
    10000000ull,
    100000000ull,
    1000000000ull,
    10000000000ull,
    100000000000ull,
    1000000000000ull,
    10000000000000ull,
    100000000000000ull,
    1000000000000000ull,
    10000000000000000ull,
    100000000000000000ull,
    1000000000000000000ull,
};

// 2^63: the first magnitude a signed 64-bit integer cannot hold.
const double kTwoTo63 = 9223372036854775808.0;

// Fraction digits the 64-bit arithmetic carries: 10^18 still fits, and in
// the exponent form (a value below 10) 17 digits keep the product below 2^63.
const int kMaxFixedDigits = 18;
const int kMaxExponentDigits = 17;
// Fraction digits of the automatic exponent form.
const int kAutoExponentDigits = 12;
const int kAutoFixedDigits = 9;

// An exponent read by AsNumber stops growing here; 10 to such a power is 0
// or infinite anyway.
const int kMaxReadExponent = 100000;

inline bool IsBlankUnit(wchar_t c)
{
    return (unsigned int)(uint16_t)c <= 0x20;
}

// value * 10^power, in two steps where 10^power alone would leave the range
// of a double while the product does not.
double ScaleByPowerOfTen(double value, int power)
{
    if (power > 300)
    {
        value *= 1e300;
        power -= 300;
    }
    else if (power < -300)
    {
        value *= 1e-300;
        power += 300;
    }
    return value * std::pow(10.0, power);
}

// Digits of a value collected from the right.
int WriteDecimal(wchar_t *pOut, uint64_t value)
{
    wchar_t szDigits[20];
    int n = 0;
    do
    {
        szDigits[n++] = (wchar_t)(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = 0; i < n; ++i)
        pOut[i] = szDigits[n - 1 - i];
    return n;
}

} // namespace

KString::KString(long long nValue, int nDigits, int nRadix)
{
    SetInteger(nValue, nDigits, nRadix);
}

KString::KString(double rValue, int nPrecision)
{
    SetNumber(rValue, nPrecision);
}

int KString::HexDigitValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    return -1;
}

int64_t KString::AsInteger(int nRadix, bool fAllowSign, bool *pFailed) const
{
    uint64_t value = 0x8000000000000000ull;
    bool fNoDigit = true;
    bool fSignAccepted = fAllowSign;
    bool fNegative = false;
    bool fBadUnit = false;
    for (uint32_t i = 0; i < m_nLength; ++i)
    {
        const wchar_t c = m_pBuffer[i];
        const int digit = HexDigitValue(c);
        if (digit >= 0)
        {
            if (digit >= nRadix)
            {
                fBadUnit = true;
                break;
            }
            value = fNoDigit ? (uint64_t)digit : value * (uint64_t)nRadix + (uint64_t)digit;
            fNoDigit = false;
            fSignAccepted = false;
        }
        else if ((c == L'-' || c == L'+') && fSignAccepted)
        {
            fNegative = c == L'-';
            fSignAccepted = false;
        }
        else if (!IsBlankUnit(c))
        {
            fBadUnit = true;
            break;
        }
    }
    if (pFailed != nullptr)
        *pFailed = m_nLength == 0 || fNoDigit || fBadUnit;
    return (int64_t)(fNegative ? 0 - value : value);
}

double KString::AsNumber(bool *pFailed) const
{
    double sign = 1.0;
    double mantissa = 0.0;
    double scale = 1.0;
    int exponent = 0;
    int exponentSign = 1;
    bool fFraction = false;
    bool fExponent = false;
    bool fSignAllowed = true;
    bool fNoDigit = true;
    bool fBadUnit = false;
    for (uint32_t i = 0; i < m_nLength; ++i)
    {
        const wchar_t c = m_pBuffer[i];
        if (c >= L'0' && c <= L'9')
        {
            const int digit = c - L'0';
            if (fExponent)
            {
                if (exponent < kMaxReadExponent)
                    exponent = exponent * 10 + digit;
            }
            else if (fFraction)
            {
                scale /= 10.0;
                mantissa += digit * scale;
            }
            else
            {
                mantissa = mantissa * 10.0 + digit;
            }
            fNoDigit = false;
            fSignAllowed = false;
        }
        else if (c == L'.' && !fFraction && !fExponent)
        {
            fFraction = true;
        }
        else if ((c == L'-' || c == L'+') && fSignAllowed)
        {
            if (fExponent)
                exponentSign = c == L'-' ? -1 : 1;
            else
                sign = c == L'-' ? -1.0 : 1.0;
            fSignAllowed = false;
        }
        else if ((c == L'e' || c == L'E') && !fExponent)
        {
            fExponent = true;
            fFraction = true;
            fSignAllowed = true;
        }
        else if (!IsBlankUnit(c))
        {
            fBadUnit = true;
            break;
        }
    }
    if (pFailed != nullptr)
        *pFailed = m_nLength == 0 || fNoDigit || fBadUnit;
    double result = sign * mantissa;
    if (fExponent)
        result = ScaleByPowerOfTen(result, exponentSign * exponent);
    return result;
}

wchar_t *KString::SetInteger(int64_t nValue, int nDigits, int nRadix)
{
    if (nRadix < 2 || nRadix > 36)
        nRadix = 10;
    const bool fNegative = nValue < 0;
    uint64_t magnitude = fNegative ? 0 - (uint64_t)nValue : (uint64_t)nValue;
    const int nSign = fNegative ? 1 : 0;
    int nPositions;
    if (nDigits > 0)
    {
        nPositions = nDigits - nSign;
    }
    else
    {
        nPositions = 0;
        uint64_t rest = magnitude;
        do
        {
            ++nPositions;
            rest /= (uint64_t)nRadix;
        } while (rest != 0);
    }
    const int nTotal = nSign + nPositions;
    wchar_t *pOut = LockBuffer(nDigits >= 71 ? nDigits : 71);
    if (pOut == nullptr)
        return m_pBuffer;
    if (fNegative)
        pOut[0] = L'-';
    for (int i = nTotal - 1; i >= nSign; --i)
    {
        const int digit = (int)(magnitude % (uint64_t)nRadix);
        magnitude /= (uint64_t)nRadix;
        pOut[i] = (wchar_t)(digit < 10 ? L'0' + digit : L'A' + digit - 10);
    }
    return UnlockBuffer(nTotal);
}

wchar_t *KString::SetHex(uint64_t nValue, int nDigits)
{
    int nPositions = nDigits;
    if (nDigits <= 0)
    {
        nPositions = 0;
        uint64_t rest = nValue;
        do
        {
            ++nPositions;
            rest >>= 4;
        } while (rest != 0);
    }
    wchar_t *pOut = LockBuffer(nDigits >= 32 ? nDigits : 39);
    if (pOut == nullptr)
        return m_pBuffer;
    for (int i = nPositions - 1; i >= 0; --i)
    {
        const int digit = (int)(nValue & 15);
        nValue >>= 4;
        pOut[i] = (wchar_t)(digit < 10 ? L'0' + digit : L'A' + digit - 10);
    }
    return UnlockBuffer(nPositions);
}

wchar_t *KString::SetNumber(double rValue, int nPrecision)
{
    if (std::isnan(rValue) || std::isinf(rValue))
    {
        const wchar_t *pwszWord = std::isnan(rValue) ? L"NAN" : rValue < 0 ? L"-INF" : L"INF";
        const int nWord = TextLength(pwszWord);
        wchar_t *pOut = LockBuffer(39);
        if (pOut == nullptr)
            return m_pBuffer;
        for (int i = 0; i < nWord; ++i)
            pOut[i] = pwszWord[i];
        return UnlockBuffer(nWord);
    }

    const bool fFixed = nPrecision > 0;
    const bool fNegative = rValue < 0;
    double value = fNegative ? -rValue : rValue;

    // Fraction digits: n are written, nCore of them computed (the rest of an
    // explicit precision beyond what a double carries are zeros).
    int n = fFixed ? nPrecision : kAutoFixedDigits;
    bool fExponentForm = false;
    int exponent = 0;
    if (!fFixed && value != 0)
    {
        exponent = (int)std::floor(std::log10(value));
        if (exponent > 9 || exponent < -4)
        {
            value = ScaleByPowerOfTen(value, -exponent);
            fExponentForm = true;
            n = kAutoExponentDigits;
        }
    }
    int nCore = n < kMaxFixedDigits ? n : kMaxFixedDigits;
    // Digits that do not fit 64 bits move the value into the exponent form,
    // which always fits, so that the text reads back as the value.
    if (!fExponentForm && value * (double)kPowersOfTen[nCore] + 0.5 >= kTwoTo63)
    {
        exponent = (int)std::floor(std::log10(value));
        value = ScaleByPowerOfTen(value, -exponent);
        fExponentForm = true;
        if (!fFixed)
            n = kAutoExponentDigits;
        nCore = n < kMaxExponentDigits ? n : kMaxExponentDigits;
    }

    const uint64_t scale = kPowersOfTen[nCore];
    const uint64_t scaled = (uint64_t)(int64_t)(value * (double)scale + 0.5);
    uint64_t integerPart = scaled / scale;
    double fractionValue = (value - (double)integerPart) * (double)scale + 0.5;
    uint64_t fraction = fractionValue > 0 ? (uint64_t)(int64_t)fractionValue : 0;
    if (fraction >= scale)
    {
        fraction -= scale;
        ++integerPart;
    }

    // Sign, 19 integer digits, '.', the computed digits and the exponent fit
    // in the 40 units every number takes; padding zeros are appended.
    wchar_t *pOut = LockBuffer(39);
    if (pOut == nullptr)
        return m_pBuffer;
    int nOut = 0;
    if (fNegative)
        pOut[nOut++] = L'-';
    nOut += WriteDecimal(pOut + nOut, integerPart);
    pOut[nOut++] = L'.';
    uint64_t divisor = scale;
    for (int k = 0; k < nCore && (fFixed || fraction != 0); ++k)
    {
        divisor /= 10;
        pOut[nOut++] = (wchar_t)(L'0' + fraction / divisor);
        fraction %= divisor;
    }
    if (!fExponentForm)
    {
        UnlockBuffer(nOut);
        if (fFixed && n > nCore)
        {
            // The zeros that an explicit precision asks for beyond the
            // digits a double carries.
            const int nPad = n - nCore;
            wchar_t *pPadded = (uint64_t)nOut + (uint64_t)nPad < 0x7FFFFFF0u
                                   ? LockBuffer(nOut + nPad)
                                   : nullptr;
            if (pPadded != nullptr)
            {
                for (int i = 0; i < nPad; ++i)
                    pPadded[nOut + i] = L'0';
                UnlockBuffer(nOut + nPad);
            }
        }
        return m_pBuffer;
    }

    // The exponent form with an explicit precision pads before the exponent.
    const int nPad = fFixed && n > nCore ? n - nCore : 0;
    const int nExponentUnits = 6;
    if (nPad > 0)
    {
        pOut = (uint64_t)nOut + (uint64_t)nPad + nExponentUnits < 0x7FFFFFF0u
                   ? LockBuffer(nOut + nPad + nExponentUnits)
                   : nullptr;
        if (pOut == nullptr)
            return m_pBuffer;
        for (int i = 0; i < nPad; ++i)
            pOut[nOut++] = L'0';
    }
    pOut[nOut++] = L'E';
    pOut[nOut++] = exponent < 0 ? L'-' : L'+';
    nOut += WriteDecimal(pOut + nOut, (uint64_t)(exponent < 0 ? -exponent : exponent));
    return UnlockBuffer(nOut);
}

} // namespace KSystem
