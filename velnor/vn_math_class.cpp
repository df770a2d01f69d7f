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
    return std::cos(a);
}
double Sin(double a)
{
    return std::sin(a);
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

void VNMathClass::DefineMembers(VNContext *pContext)
{
    DefineNumberConstant(pContext, L"E", attrConstant, std::exp(1.0));
    DefineNumberConstant(pContext, L"PI", attrConstant, 3.141592653589793);
    static const struct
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
    for (const auto &function : s_aFunctions)
        DefineNativeFunction(pContext, nullptr, function.m_pwszName, function.m_pwszReturn, function.m_pwszParameters,
                             function.m_pfnNative, nullptr);
}

} // namespace Velnor
