#include "velnor/vn_math_class.h"

#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"

#include <cmath>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNMathClass, Velnor::VNClass)

namespace Velnor {

namespace {

// Argument n as a double; missing, null or unconvertible reads as 0.0.
double Arg(VNObject **ppArguments, uint32_t nArguments, uint32_t nIndex)
{
    double rValue = 0.0;
    VNObject *pArgument = nIndex < nArguments ? ppArguments[nIndex] : nullptr;
    if (pArgument == nullptr || !pArgument->AsNumber(rValue))
        return 0.0;
    return rValue;
}

typedef double (*Unary)(double);

template <Unary pfn>
VNObject *UnaryNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    return pContext->NewNumber(pfn(Arg(ppArguments, nArguments, 0)));
}

double Abs(double a)
{
    // The sign bit cleared, so -0.0 gives 0.0 and a NaN stays a NaN.
    uint64_t nBits;
    std::memcpy(&nBits, &a, sizeof nBits);
    nBits &= ~(1ull << 63);
    std::memcpy(&a, &nBits, sizeof nBits);
    return a;
}

// Sine and cosine ---------------------------------------------------------------------------
//
// The C run-time library's sine and cosine reduce their argument with the
// processor's 66-bit pi, which loses digits already near 10^6 and all of
// them near 2^53.  The argument is reduced here instead, exactly, with the
// bits of 2/pi (Payne and Hanek's method), and the library's functions are
// asked only about the remainder in [-pi/4, pi/4], where they are accurate.

// 2/pi to 1,280 bits after the binary point, most significant first.
const uint32_t s_anTwoOverPi[40] = {0xA2F9836E, 0x4E441529, 0xFC2757D1, 0xF534DDC0, 0xDB629599, 0x3C439041, 0xFE5163AB,
                                    0xDEBBC561, 0xB7246E3A, 0x424DD2E0, 0x06492EEA, 0x09D1921C, 0xFE1DEB1C, 0xB129A73E,
                                    0xE88235F5, 0x2EBB4484, 0xE99C7026, 0xB45F7E41, 0x3991D639, 0x835339F4, 0x9C845F8B,
                                    0xBDF9283B, 0x1FF897FF, 0xDE05980F, 0xEF2F118B, 0x5A0A6D1F, 0x6D367ECF, 0x27CB09B7,
                                    0x4F463F66, 0x9E5FEA2D, 0x7527BAC7, 0xEBE5F17B, 0x3D0739F7, 0x8A5292EA, 0x6BFB5FB1,
                                    0x1F8D5D08, 0x56033046, 0xFC7B6BAB, 0xF0CFBC20, 0x9AF4361D};

// The 32 bits of 2/pi from bit n on (bit 1 is the first after the point).
uint32_t TwoOverPiBits(int n)
{
    int p = n - 1;
    int w = p / 32, s = p % 32;
    uint32_t nHigh = w < 40 ? s_anTwoOverPi[w] : 0;
    uint32_t nLow = w + 1 < 40 ? s_anTwoOverPi[w + 1] : 0;
    return s == 0 ? nHigh : (nHigh << s) | (nLow >> (32 - s));
}

// The 32 bits of a 256-bit little-endian number from bit n on (bits below
// 0 read as 0).
uint32_t Bits32(const uint32_t *pLimbs, int n)
{
    if (n <= -32)
        return 0;
    if (n < 0)
        return pLimbs[0] << (-n);
    int w = n / 32, s = n % 32;
    uint32_t nLow = w < 8 ? pLimbs[w] : 0;
    uint32_t nHigh = w + 1 < 8 ? pLimbs[w + 1] : 0;
    return s == 0 ? nLow : (nLow >> s) | (nHigh << (32 - s));
}

void TwoSum(double a, double b, double &rSum, double &rError)
{
    rSum = a + b;
    double bb = rSum - a;
    rError = (a - (rSum - bb)) + (b - bb);
}

void TwoProduct(double a, double b, double &rProduct, double &rError)
{
    const double rSplit = 134217729.0; // 2^27 + 1
    rProduct = a * b;
    double ta = rSplit * a, tb = rSplit * b;
    double aHigh = ta - (ta - a), bHigh = tb - (tb - b);
    double aLow = a - aHigh, bLow = b - bHigh;
    rError = ((aHigh * bHigh - rProduct) + aHigh * bLow + aLow * bHigh) + aLow * bLow;
}

// |x| = (4k + quadrant) * pi/2 + rHigh + rLow with |r| at most about pi/4,
// for a finite |x| of at least pi/4.
int ReduceQuarterTurns(double x, double &rHigh, double &rLow)
{
    int nExponent = 0;
    double rFraction = std::frexp(std::fabs(x), &nExponent);
    uint64_t nMantissa = (uint64_t)std::ldexp(rFraction, 53);
    int e = nExponent - 53; // |x| = mantissa * 2^e
    // Bits of 2/pi that only make whole multiples of four quarter turns are
    // left out.
    int i0 = e - 1 > 1 ? e - 1 : 1;
    const int nWindowBits = 192;
    uint32_t anWindow[6];
    for (int j = 0; j < 6; j++)
        anWindow[5 - j] = TwoOverPiBits(i0 + 32 * j);
    uint32_t anProduct[8] = {};
    const uint32_t anMantissa[2] = {(uint32_t)nMantissa, (uint32_t)(nMantissa >> 32)};
    for (int a = 0; a < 2; a++)
    {
        uint64_t nCarry = 0;
        for (int b = 0; b < 6; b++)
        {
            uint64_t n = (uint64_t)anMantissa[a] * anWindow[b] + anProduct[a + b] + nCarry;
            anProduct[a + b] = (uint32_t)n;
            nCarry = n >> 32;
        }
        for (int k = a + 6; k < 8 && nCarry != 0; k++)
        {
            uint64_t n = (uint64_t)anProduct[k] + nCarry;
            anProduct[k] = (uint32_t)n;
            nCarry = n >> 32;
        }
    }
    // The product's binary point lies just below bit nPoint.
    int nPoint = i0 + nWindowBits - 1 - e;
    int nQuadrant = (int)(Bits32(anProduct, nPoint) & 3);
    uint32_t anFraction[4];
    for (int k = 0; k < 4; k++)
        anFraction[k] = Bits32(anProduct, nPoint - 128 + 32 * k);
    bool bNegative = (anFraction[3] & 0x80000000u) != 0;
    if (bNegative)
    {
        // Half a quarter turn or more: the next quadrant less the rest.
        nQuadrant = (nQuadrant + 1) & 3;
        uint64_t nCarry = 1;
        for (int k = 0; k < 4; k++)
        {
            uint64_t n = (uint64_t)(uint32_t)~anFraction[k] + nCarry;
            anFraction[k] = (uint32_t)n;
            nCarry = n >> 32;
        }
    }
    double rSum, rError;
    TwoSum(std::ldexp((double)anFraction[3], -32), std::ldexp((double)anFraction[2], -64), rSum, rError);
    rError += std::ldexp((double)anFraction[1], -96) + std::ldexp((double)anFraction[0], -128);
    double rFractionHigh = rSum + rError;
    double rFractionLow = rError - (rFractionHigh - rSum);
    // Times pi/2, as a pair of doubles.
    const double rHalfPiHigh = 1.5707963267948966, rHalfPiLow = 6.123233995736766e-17;
    double rProduct, rProductError;
    TwoProduct(rFractionHigh, rHalfPiHigh, rProduct, rProductError);
    rProductError += rFractionHigh * rHalfPiLow + rFractionLow * rHalfPiHigh;
    rHigh = rProduct + rProductError;
    rLow = rProductError - (rHigh - rProduct);
    if (bNegative)
    {
        rHigh = -rHigh;
        rLow = -rLow;
    }
    return nQuadrant;
}

// sin (bCosine false) or cos of x.
double SineOrCosine(double x, bool bCosine)
{
    if (!std::isfinite(x) || std::fabs(x) <= 0.78539816339744828)
        return bCosine ? std::cos(x) : std::sin(x);
    double rHigh, rLow;
    int nQuadrant = ReduceQuarterTurns(x, rHigh, rLow);
    double rSin = std::sin(rHigh), rCos = std::cos(rHigh);
    double rSinR = rSin + rCos * rLow, rCosR = rCos - rSin * rLow;
    // cos |x| = sin (|x| + pi/2).
    if (bCosine)
        nQuadrant = (nQuadrant + 1) & 3;
    double rResult = nQuadrant == 0 ? rSinR : nQuadrant == 1 ? rCosR : nQuadrant == 2 ? -rSinR : -rCosR;
    // sin is odd, cos even.
    return !bCosine && x < 0.0 ? -rResult : rResult;
}

double Acos(double a)
{
    return std::acos(a);
}
double Asin(double a)
{
    return std::asin(a);
}
double Atan(double a)
{
    return std::atan(a);
}
double Cos(double a)
{
    return SineOrCosine(a, true);
}
double Sin(double a)
{
    return SineOrCosine(a, false);
}
double Tan(double a)
{
    return std::tan(a);
}
double Log(double a)
{
    return std::log(a);
}
double Log10(double a)
{
    return std::log10(a);
}
double Floor(double a)
{
    return std::floor(a);
}

double Sqrt(double a)
{
    return a < 0.0 ? std::nan("") : std::sqrt(a);
}

double Rint(double a)
{
    return (double)VNMathClass::RoundToInt64(a);
}

VNObject *Atan2Native(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    return pContext->NewNumber(std::atan2(Arg(ppArguments, nArguments, 0), Arg(ppArguments, nArguments, 1)));
}

VNObject *PowNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    return pContext->NewNumber(std::pow(Arg(ppArguments, nArguments, 0), Arg(ppArguments, nArguments, 1)));
}

// b is read first; with a NaN the comparison is false and b is the result.
VNObject *MaxNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    double b = Arg(ppArguments, nArguments, 1);
    double a = Arg(ppArguments, nArguments, 0);
    return pContext->NewNumber(a > b ? a : b);
}

VNObject *MinNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    double b = Arg(ppArguments, nArguments, 1);
    double a = Arg(ppArguments, nArguments, 0);
    return pContext->NewNumber(a < b ? a : b);
}

VNObject *RoundNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    return pContext->NewInteger(VNMathClass::RoundToInt64(Arg(ppArguments, nArguments, 0)), VNInteger::kindInt64);
}

} // namespace

VNMathClass::VNMathClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"Math", 0) {}

VNMathClass::~VNMathClass() {}

int64_t VNMathClass::RoundToInt64(double rValue)
{
    // -2^63 is the least value that fits; 2^63 is the first that does not.
    if (!(rValue >= -9223372036854775808.0 && rValue < 9223372036854775808.0))
        return INT64_MIN;
    // nearbyint rounds by the current mode without raising inexact; the
    // result is integral and in range, so the conversion is exact.
    double rRounded = std::nearbyint(rValue);
    if (!(rRounded < 9223372036854775808.0))
        return INT64_MIN;
    return (int64_t)rRounded;
}

namespace {

// The functions' declarations, indexed by VNMathClass::Function.
const struct
{
    const wchar_t *m_pwszName;
    const wchar_t *m_pwszReturn;
    const wchar_t *m_pwszParameters;
    VNNativeMethod m_pfnNative;
} s_aFunctions[] = {
    {L"abs", L"double", L"double a", &UnaryNative<&Abs>},
    {L"acos", L"double", L"double a", &UnaryNative<&Acos>},
    {L"asin", L"double", L"double a", &UnaryNative<&Asin>},
    {L"atan", L"double", L"double a", &UnaryNative<&Atan>},
    {L"atan2", L"double", L"double y, double x", &Atan2Native},
    {L"cos", L"double", L"double a", &UnaryNative<&Cos>},
    {L"sin", L"double", L"double a", &UnaryNative<&Sin>},
    {L"tan", L"double", L"double a", &UnaryNative<&Tan>},
    {L"log", L"double", L"double a", &UnaryNative<&Log>},
    {L"log10", L"double", L"double a", &UnaryNative<&Log10>},
    {L"max", L"double", L"double a, double b", &MaxNative},
    {L"min", L"double", L"double a, double b", &MinNative},
    {L"pow", L"double", L"double a, double b", &PowNative},
    {L"sqrt", L"double", L"double a", &UnaryNative<&Sqrt>},
    {L"floor", L"double", L"double a", &UnaryNative<&Floor>},
    {L"rint", L"double", L"double a", &UnaryNative<&Rint>},
    {L"round", L"long", L"double a", &RoundNative},
};

} // namespace

VNMathClass::Function VNMathClass::IdentifyNative(VNNativeMethod pfnNative)
{
    if (pfnNative == nullptr)
        return functionNone;
    for (int i = 0; i < (int)(sizeof(s_aFunctions) / sizeof(s_aFunctions[0])); ++i)
    {
        if (s_aFunctions[i].m_pfnNative == pfnNative)
            return (Function)i;
    }
    return functionNone;
}

void VNMathClass::DefineMembers(VNContext *pContext)
{
    DefineNumberConstant(pContext, L"E", attrConstant, std::exp(1.0));
    DefineNumberConstant(pContext, L"PI", attrConstant, 3.141592653589793);
    for (const auto &function : s_aFunctions)
        DefineNativeFunction(pContext, nullptr, function.m_pwszName, function.m_pwszReturn, function.m_pwszParameters,
                             function.m_pfnNative, nullptr);
}

} // namespace Velnor
