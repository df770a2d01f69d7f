/*
 * Gives scripts a random number generator object: each native finds the generator inside this
 * through ThisOf, converts the first argument and calls the engine generator. Creating the object
 * already seeds it from the clock; <init> seeds it again, and initSeed replaces that with a given
 * seed so that a sequence can be repeated. The drawing natives share the one state in
 * m_randomizer, so mixing randomize, quickInt and quickFloat on one object changes what the next
 * call gives.
 */
#include "velnor/vn_internal.h"
#include "velnor/system/vn_randomizer.h"

#include "velnor/system/vn_number.h"
#include "velnor/vn_context.h"
#include "velnor/vn_object_classes.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRondomizer, Velnor::VNObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRandomizerClass, Velnor::VNClass)

namespace Velnor {

namespace {

// Null means this is no Randomizer and an exception is pending; one already pending is kept rather
// than replaced, so the first cause reaches the script.
VNRondomizer *ThisOf(VNContext *pContext, VNObject *pThis)
{
    VNRondomizer *pValue = pThis != nullptr ? KSystem::TypedCast<VNRondomizer>(pThis) : nullptr;
    if (pValue == nullptr && !pContext->HasException())
        pContext->ThrowException(L"this が Randomizer ではありません");
    return pValue;
}

// The first argument's low 32 bits; 0 when it is absent or no integer.
uint32_t WordArgument(VNObject **ppArguments, uint32_t nArguments)
{
    VNObject *pValue = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    int64_t n = 0;
    if (pValue == nullptr || !pValue->AsInteger(n))
        return 0;
    // Drops the upper half: a seed of -1 becomes 0xFFFFFFFF, and 0x100000005 becomes 5.
    return (uint32_t)n;
}

VNObject *InitNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    if (VNRondomizer *pValue = ThisOf(pContext, pThis))
        pValue->m_randomizer.Randomize();
    return nullptr;
}

VNObject *InitSeedNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    if (VNRondomizer *pValue = ThisOf(pContext, pThis))
        pValue->m_randomizer.InitSeed(WordArgument(ppArguments, nArguments));
    return nullptr;
}

VNObject *RandomizeNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNRondomizer *pValue = ThisOf(pContext, pThis);
    if (pValue == nullptr)
        return nullptr;
    const uint32_t nResult = pValue->m_randomizer.NextRandom(WordArgument(ppArguments, nArguments));
    // Widened from unsigned, so a result of 0x80000000 reaches the script as 2147483648 and not as
    // a negative number.
    return pContext->NewInteger((int64_t)nResult, VNInteger::kindInt64);
}

VNObject *QuickIntNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNRondomizer *pValue = ThisOf(pContext, pThis);
    if (pValue == nullptr)
        return nullptr;
    const uint32_t nResult = pValue->m_randomizer.QuickInt(WordArgument(ppArguments, nArguments));
    return pContext->NewInteger((int64_t)nResult, VNInteger::kindInt64);
}

// The step through QuickInt (0), which answers the whole new state; the
// low 24 bits of it scale the range in double precision.
VNObject *QuickFloatNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNRondomizer *pValue = ThisOf(pContext, pThis);
    if (pValue == nullptr)
        return nullptr;
    VNObject *pRange = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    double rRange = 0.0;
    if (pRange == nullptr || !pRange->AsNumber(rRange))
        rRange = 0.0;
    const uint32_t nState = pValue->m_randomizer.QuickInt(0);
    // 24 bits divided by 2 to the 24th give a fraction from 0 up to, but not including, 1. With
    // low bits 0x800000 and a range of 10.0 the result is 8388608 * 10 / 16777216 = 5.0. A missing
    // or non-numeric range counts as 0 and gives 0.0.
    const double rLow = (double)(nState & 0xFFFFFFu);
    return pContext->NewNumber(rLow * rRange * (1.0 / 16777216.0));
}

} // namespace

VNRondomizer::VNRondomizer(VNClass *pClass) : VNObject(pClass, typeOther)
{
    m_randomizer.Randomize();
}

VNRondomizer::~VNRondomizer() {}

VNObject *VNRondomizer::CloneDeep(VNContext *)
{
    return new VNRondomizer(m_pClass);
}

VNRandomizerClass::VNRandomizerClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"Randomizer", 0) {}

VNRandomizerClass::~VNRandomizerClass() {}

void VNRandomizerClass::DefineMembers(VNContext *pContext)
{
    SetPrototypeInstance(new VNRondomizer(this));
    AddDirectMethod(this, pContext, L"<init>", L"", &InitNative);
    AddDirectMethod(this, pContext, L"initSeed", L"int seed", &InitSeedNative);
    AddNativeMethod(pContext, nullptr, L"randomize", L"int", L"int nRange", &RandomizeNative);
    AddNativeMethod(pContext, nullptr, L"quickInt", L"int", L"int nRange", &QuickIntNative);
    AddNativeMethod(pContext, nullptr, L"quickFloat", L"float", L"float nRange = 0.0", &QuickFloatNative);
}

} // namespace Velnor
