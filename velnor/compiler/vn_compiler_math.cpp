// Calls of Math's functions without the call: constant arguments are folded
// by running the native itself at compile time, and the functions whose
// machine instructions give the native's bits are computed in registers.
//
// Left to the native call: sin and cos (the native reduces large arguments
// exactly, the machine's functions do not), floor (the machine's floors to
// a 64-bit integer, which breaks beyond 2^63, infinities and NaN), log10
// (log times 1 / log 10 misses exact powers of ten by one unit in the last
// place), and every call with an argument that is not a number in a
// register (an object argument may be null or of another class, which the
// native reads as 0.0 without an exception).
#include "velnor/compiler/vn_compiler.h"

#include "common/qvxxs/nxs_module_maker.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_math_class.h"

namespace Velnor {

namespace {

// Functions of the double group (0xE1).
enum : int
{
    doubleAbs = 0,
    doubleLog = 1,
    doublePow = 2,
    doubleSqrt = 3,
    doubleTan = 6,
    doubleAsin = 7,
    doubleAcos = 8,
    doubleAtan2 = 9,
};

const uint8_t kOpRealToInteger = 0x92;
const uint8_t kOpIntegerToReal = 0x93;
const uint8_t kOpSelect = 0x97;
const uint8_t kOpRealLess = 0xCA;
const uint8_t kOpRealGreater = 0xCC;

// The double-group function of a one-argument Math function computed by a
// single instruction, or -1.
int UnaryFunction(VNMathClass::Function nFunction)
{
    switch (nFunction)
    {
    case VNMathClass::functionAbs:
        return doubleAbs;
    case VNMathClass::functionLog:
        return doubleLog;
    case VNMathClass::functionSqrt:
        return doubleSqrt;
    case VNMathClass::functionTan:
        return doubleTan;
    case VNMathClass::functionAsin:
        return doubleAsin;
    case VNMathClass::functionAcos:
        return doubleAcos;
    default:
        return -1;
    }
}

bool IsBinary(VNMathClass::Function nFunction)
{
    return nFunction == VNMathClass::functionAtan2 || nFunction == VNMathClass::functionMax ||
           nFunction == VNMathClass::functionMin || nFunction == VNMathClass::functionPow;
}

bool IsInlined(VNMathClass::Function nFunction)
{
    return UnaryFunction(nFunction) >= 0 || IsBinary(nFunction) || nFunction == VNMathClass::functionAtan ||
           nFunction == VNMathClass::functionRint || nFunction == VNMathClass::functionRound;
}

} // namespace

bool VNCompiler::InlineMath(Operand &callee, VNFunctionPrototype *pOverload, Operand *const *ppArguments,
                            uint32_t nArguments)
{
    if (m_bFailed || pOverload == nullptr || nArguments == 0 || nArguments > 2)
        return false;
    const VNMathClass::Function nFunction = VNMathClass::IdentifyNative(pOverload->m_pfnNative);
    if (nFunction == VNMathClass::functionNone)
        return false;

    // 1. Constants: the native's result, so that it is the interpreter's.
    bool bConstants = true;
    for (uint32_t i = 0; i < nArguments; ++i)
        bConstants = bConstants && IsConstant(*ppArguments[i]);
    if (bConstants)
    {
        VNObject *apValues[2] = {ppArguments[0]->pConstant, nArguments > 1 ? ppArguments[1]->pConstant : nullptr};
        VNObject *pResult = pOverload->m_pfnNative(m_pContext, pOverload->m_nNativeData, nullptr, apValues, nArguments);
        // Nothing to fold to (the heap refused): the native is called.
        if (pResult == nullptr)
            return false;
        for (uint32_t i = 0; i < nArguments; ++i)
            ReleaseOperand(*ppArguments[i]);
        ReleaseOperand(callee);
        bool bFailed = false;
        if (!TakeFolded(callee, pResult, &bFailed))
            m_bFailed = true;
        return true;
    }

    // 2. Registers.
    if (!IsInlined(nFunction) || (IsBinary(nFunction) ? nArguments != 2 : nArguments != 1))
        return false;
    VNClass *pBoolean = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
    for (uint32_t i = 0; i < nArguments; ++i)
    {
        // A truth value is all bits set in its register, not 1.
        const Operand &argument = *ppArguments[i];
        if (!IsNumberOperand(argument) || argument.pClass == pBoolean)
            return false;
    }
    Operand &a = *ppArguments[0];
    if (!LoadNumber(a))
        return true;
    ConvertToReal(a);
    int ra = a.nRegister;
    Operand *pResult = &a;
    if (nArguments == 2)
    {
        Operand &b = *ppArguments[1];
        if (!LoadNumber(b))
            return true;
        ConvertToReal(b);
        int rb = b.nRegister;
        switch (nFunction)
        {
        case VNMathClass::functionMax:
        case VNMathClass::functionMin:
            // The native's comparison: a where a > b (a < b for min) holds,
            // else b, so that a NaN on either side and equal zeros give b.
            m_pMaker->EmitMove(regAcc, ra);
            m_pMaker->EmitBytes(nFunction == VNMathClass::functionMax ? kOpRealGreater : kOpRealLess, regAcc,
                                (uint8_t)rb);
            m_pMaker->EmitBytes(kOpSelect, (uint8_t)rb, (uint8_t)ra, regAcc);
            pResult = &b;
            break;
        case VNMathClass::functionPow:
            m_pMaker->EmitDoubleFunction(doublePow, ra, rb);
            break;
        default:
            m_pMaker->EmitDoubleFunction(doubleAtan2, ra, rb);
            break;
        }
    }
    else if (nFunction == VNMathClass::functionAtan)
    {
        m_pMaker->EmitDoubleFunction(doubleAtan2, ra, regReal1);
    }
    else if (nFunction == VNMathClass::functionRint || nFunction == VNMathClass::functionRound)
    {
        // The processor's rounding, as the native's; out of range and NaN
        // give the least 64-bit integer in both.
        m_pMaker->EmitBytes(kOpRealToInteger, (uint8_t)ra, (uint8_t)ra);
        if (nFunction == VNMathClass::functionRint)
            m_pMaker->EmitBytes(kOpIntegerToReal, (uint8_t)ra, (uint8_t)ra);
    }
    else
    {
        m_pMaker->EmitDoubleFunction(UnaryFunction(nFunction), ra, ra);
    }
    for (uint32_t i = 0; i < nArguments; ++i)
    {
        if (ppArguments[i] != pResult)
            ReleaseOperand(*ppArguments[i]);
    }
    ReleaseOperand(callee);
    MoveOperand(callee, *pResult);
    SetNumberType(callee, nFunction == VNMathClass::functionRound ? typeInt64 : typeDouble);
    return !m_bFailed;
}

} // namespace Velnor
