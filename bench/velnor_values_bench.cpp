// Integer additions through the value protocol against a plain int64_t loop
// in the same run: 10^7 OperatorAdd calls whose results go back through the
// context (so the caches serve every result after warm-up), and the same
// number of additions kept from folding.  Prints the time ratio and the
// value allocations per operation after warm-up.
//
// Then the String members indexOf and replace on a 1 MB text, called from
// C++ through CallMethodByName, against std::u16string::find and a
// find-and-append replacement of the same text in the same run.
//
// Last, HashMap put on a started machine against std::map<std::u16string, ...>
// with the same keys in the same order, for 10^3, 10^4 and 10^5 keys into a
// new map each round: the ratio per size, and how the ratio grows from 10^3
// to 10^5, which tells whether the sorted member table (insertion by moving
// the entries behind the place) keeps up with a tree of the same order.
//
// Then the bridge natives of compiled code on a VM thread bound to a
// context: call_function_proto on a native prototype that gives back its
// first argument, with 0, 4, 15 and 16 arguments, against CallPrototype
// called directly with the same arguments, with the heap allocations per
// call; and add_ref with release_ref in pairs.
#include "base/nsl_processor.h"
#include "base/nsl_heap.h"
#include "bench/bench_timing.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "velnor/bridge/vn_bridge_natives.h"
#include "velnor/vn_function.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_string.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kOperations = 10000000, kRounds = 3;
// 1 MB of UTF-16 text; the searches and replacements run this often per
// round.
constexpr uint32_t kTextUnits = 1u << 19;
constexpr int kSearches = 20, kReplacements = 10;

volatile int64_t g_nSink = 0;

// The classes the String members' declarations name, registered by hand
// (a bare machine has none).
Velnor::VNStringClass *RegisterStringClasses(Velnor::VNVirtualMachine *pMachine)
{
    using namespace Velnor;
    VNClass *pMetaclass = new VNClassClass();
    struct Entry
    {
        int nIndex;
        VNClass *pClass;
    } aEntries[] = {
        {VNContext::classClass, pMetaclass},
        {VNContext::classObject, new VNClass(pMetaclass, L"Object")},
        {VNContext::classFunction, new VNClass(pMetaclass, L"Function")},
        {VNContext::classException, new VNClass(pMetaclass, L"Exception")},
        {VNContext::classHashMap, new VNClass(pMetaclass, L"HashMap")},
        {VNContext::classNumber, new VNNumberClass(pMetaclass, L"Number")},
        {VNContext::classDouble, new VNNumberClass(pMetaclass, L"double")},
        {VNContext::classInteger, new VNIntegerClass(pMetaclass, L"Integer", VNInteger::kindInt64)},
        {VNContext::classChar, new VNIntegerClass(pMetaclass, L"char", VNInteger::kindUint16)},
        {VNContext::classInt, new VNIntegerClass(pMetaclass, L"int", VNInteger::kindInt32)},
        {VNContext::classLong, new VNIntegerClass(pMetaclass, L"long", VNInteger::kindInt64)},
        {VNContext::classBoolean, new VNBooleanClass(pMetaclass, L"boolean")},
    };
    for (const Entry &entry : aEntries)
    {
        entry.pClass->SetDefined(true);
        pMachine->SetBuiltinClass(VNVirtualMachine::BuiltinIndexOf(entry.nIndex), entry.pClass);
        pMachine->RegisterClass(entry.pClass, true);
    }
    VNStringClass *pString = new VNStringClass(pMetaclass);
    pMachine->SetBuiltinClass(VNVirtualMachine::BuiltinIndexOf(VNContext::classString), pString);
    pMachine->RegisterClass(pString, true);
    return pString;
}

// Lower-case letters from a fixed generator, with "needle" at the end and
// "ab" wherever the letters give it.
std::u16string MakeText()
{
    std::u16string text(kTextUnits, u'a');
    uint32_t nState = 12345;
    for (uint32_t i = 0; i < kTextUnits; i++)
    {
        nState = nState * 1103515245u + 12345u;
        text[i] = (char16_t)(u'a' + (nState >> 16) % 26);
    }
    text.replace(kTextUnits - 6, 6, u"needle");
    return text;
}

std::u16string ReplaceAll(const std::u16string &text, const std::u16string &from, const std::u16string &to)
{
    std::u16string result;
    size_t nFrom = 0;
    for (size_t nFound = text.find(from); nFound != std::u16string::npos; nFound = text.find(from, nFrom))
    {
        result.append(text, nFrom, nFound - nFrom);
        result.append(to);
        nFrom = nFound + from.size();
    }
    result.append(text, nFrom, std::u16string::npos);
    return result;
}

void RunStringMembers()
{
    using namespace Velnor;
    VNVirtualMachine *pMachine = new VNVirtualMachine();
    VNStringClass *pStringClass = RegisterStringClasses(pMachine);
    VNContext *pContext = new VNContext(pMachine);
    pStringClass->Define(pContext);

    std::u16string text = MakeText();
    std::wstring wide(text.begin(), text.end());
    VNObject *pText = pContext->NewString(wide.c_str());
    VNObject *apFind[] = {pContext->NewString(L"needle"), pContext->NewInteger(0, VNInteger::kindInt64)};
    VNObject *apReplace[] = {pContext->NewString(L"ab"), pContext->NewString(L"xyz")};

    int64_t nFound = -1;
    double rMember = BestOf(kRounds, [&]() {
        for (int i = 0; i < kSearches; i++)
        {
            VNObject *pResult = pContext->CallMethodByName(pText, pStringClass, L"indexOf", apFind, 2, 0);
            if (pResult == nullptr || !pResult->AsInteger(nFound))
                nFound = -2;
            pContext->ReleaseObject(pResult);
        }
    });
    size_t nReference = 0;
    double rFind = BestOf(kRounds, [&]() {
        for (int i = 0; i < kSearches; i++)
            nReference = text.find(u"needle", 0);
    });
    g_nSink = (int64_t)nReference;
    std::printf("velnor/string-indexof: ratio %.2f (found at %lld, reference %u)\n", rMember / rFind, (long long)nFound,
                (unsigned)nReference);

    uint32_t nLength = 0;
    double rReplace = BestOf(kRounds, [&]() {
        for (int i = 0; i < kReplacements; i++)
        {
            VNObject *pResult = pContext->CallMethodByName(pText, pStringClass, L"replace", apReplace, 2, 0);
            VNString *pString = pResult != nullptr ? KSystem::TypedCast<VNString>(pResult) : nullptr;
            nLength = pString != nullptr ? pString->GetText().GetLength() : 0;
            pContext->ReleaseObject(pResult);
        }
    });
    size_t nReferenceLength = 0;
    double rAppend = BestOf(kRounds, [&]() {
        for (int i = 0; i < kReplacements; i++)
            nReferenceLength = ReplaceAll(text, u"ab", u"xyz").size();
    });
    std::printf("velnor/string-replace: ratio %.2f (length %u, reference %u)\n", rReplace / rAppend, nLength,
                (unsigned)nReferenceLength);

    for (VNObject *pValue : {pText, apFind[0], apFind[1], apReplace[0], apReplace[1]})
        pContext->ReleaseObject(pValue);
    delete pContext;
    VNObject::Release(pMachine);
}

// Counts the allocations of the engine's arrays and strings while the
// bridge benchmark runs.
volatile uint32_t g_nStubAllocations = 0;
void *(*g_pfnPreviousMalloc)(size_t) = nullptr;
void *CountingMalloc(size_t nSize)
{
    g_nStubAllocations = g_nStubAllocations + 1;
    return g_pfnPreviousMalloc(nSize);
}

Velnor::VNObject *FirstArgument(Velnor::VNContext *, uint32_t, Velnor::VNObject *, Velnor::VNObject **ppArguments,
                                uint32_t nArguments)
{
    return nArguments != 0 && ppArguments[0] != nullptr ? ppArguments[0]->AddRef() : nullptr;
}

void RunBridgeCalls()
{
    using namespace Velnor;
    constexpr int kCalls = 1000000, kCallRounds = 7;
    VNVirtualMachine *pMachine = new VNVirtualMachine();
    pMachine->InitializeBuiltinClasses(0x01);
    VNContext *pContext = new VNContext(pMachine);
    NXSKovara2::StandardVM *pVM = new NXSKovara2::StandardVM();
    NXSKovara2::ThreadObject *pThread = new NXSKovara2::ThreadObject();
    if (pThread->InitializeThread(pVM) != 0)
    {
        std::printf("velnor/bridge-call: no VM thread\n");
        return;
    }
    pThread->SetUserWord(reinterpret_cast<uintptr_t>(pContext));
    KSystem::KParserErrorTracer tracer;
    VNFunctionPrototype *pPrototype = VNFunctionPrototype::NewNative(pContext, &tracer, L"var", L"...", &FirstArgument);
    VNObject *pValue = pContext->NewInteger(7, VNInteger::kindInt64);
    VNObject *apArguments[16];
    for (VNObject *&pArgument : apArguments)
        pArgument = pValue;
    g_pfnPreviousMalloc = nsl_stub_malloc;
    nsl_stub_malloc = &CountingMalloc;
    for (int nCount : {0, 4, 15, 16})
    {
        uint64_t *pTop = nullptr;
        const uint64_t nSP = pThread->m_registers[NXSKovara2Processor::registerSP];
        pThread->AllocateStack(&pTop, 3 + nCount);
        pTop[0] = reinterpret_cast<uintptr_t>(pPrototype);
        pTop[1] = 0;
        pTop[2] = static_cast<uint64_t>(nCount);
        for (int i = 0; i < nCount; ++i)
            pTop[3 + i] = reinterpret_cast<uintptr_t>(pValue);
        const uint32_t nBefore = g_nStubAllocations + VNObject::GetAllocationCount();
        double rNative = BestOf(kCallRounds, [&]() {
            for (int i = 0; i < kCalls; ++i)
            {
                nxs_nakedcall___nvn_call_function_proto(pThread, pTop);
                pContext->ReleaseObject(reinterpret_cast<VNObject *>(
                    static_cast<uintptr_t>(pThread->m_registers[NXSKovara2Processor::registerAcc])));
            }
        });
        const uint32_t nAllocations = g_nStubAllocations + VNObject::GetAllocationCount() - nBefore;
        double rDirect = BestOf(kCallRounds, [&]() {
            for (int i = 0; i < kCalls; ++i)
                pContext->ReleaseObject(pContext->CallPrototype(pPrototype, nullptr, apArguments, nCount, 0));
        });
        pThread->m_registers[NXSKovara2Processor::registerSP] = nSP;
        std::printf("velnor/bridge-call-%d: ratio %.2f, allocations per call %.2f\n", nCount, rNative / rDirect,
                    (double)nAllocations / ((double)kCalls * kCallRounds));
    }
    nsl_stub_malloc = g_pfnPreviousMalloc;
    uint64_t *pTop = nullptr;
    pThread->AllocateStack(&pTop, 1);
    pTop[0] = reinterpret_cast<uintptr_t>(pValue);
    constexpr int kPairs = 10000000;
    double rPairs = BestOf(kRounds, [&]() {
        for (int i = 0; i < kPairs; ++i)
        {
            nxs_nakedcall___nvn_add_ref(pThread, pTop);
            nxs_nakedcall___nvn_release_ref(pThread, pTop);
        }
    });
    std::printf("velnor/bridge-add-release: %.1f ns per pair\n", rPairs * 1e9 / kPairs);
    pContext->ReleaseObject(pValue);
    delete pPrototype;
    delete pVM;
    delete pContext;
    pMachine->ClearClasses();
    VNObject::Release(pMachine);
}

} // namespace

int main()
{
    // The processor's features as a program's start-up enables them: the
    // JIT picks its SSE2 assembler from them, as it does in the engine.
    nglSetProcessorType(0);
    nglInitializeFpuState();
    Velnor::VNVirtualMachine *pMachine = new Velnor::VNVirtualMachine();
    Velnor::VNContext *pContext = new Velnor::VNContext(pMachine);
    Velnor::VNObject *pLeft = pContext->NewInteger(3, Velnor::VNInteger::kindInt64);
    Velnor::VNObject *pRight = pContext->NewInteger(5, Velnor::VNInteger::kindInt64);
    for (int i = 0; i < 1000; i++)
        pContext->ReleaseObject(pLeft->OperatorAdd(pContext, pRight));

    uint32_t nAllocations = Velnor::VNObject::GetAllocationCount();
    double rValues = BestOf(kRounds, [&]() {
        int64_t nSum = 0;
        for (int i = 0; i < kOperations; i++)
        {
            Velnor::VNObject *pResult = pLeft->OperatorAdd(pContext, pRight);
            nSum += static_cast<Velnor::VNInteger *>(pResult)->GetValue();
            pContext->ReleaseObject(pResult);
        }
        g_nSink = nSum;
    });
    double rPerOperation =
        (double)(Velnor::VNObject::GetAllocationCount() - nAllocations) / ((double)kOperations * kRounds);

    double rPlain = BestOf(kRounds, [&]() {
        volatile int64_t nLeft = 3, nRight = 5;
        int64_t nSum = 0;
        for (int i = 0; i < kOperations; i++)
            nSum += nLeft + nRight;
        g_nSink = nSum;
    });
    std::printf("velnor/integer-add: ratio to int64 %.1f, allocations per op %.6f\n", rValues / rPlain, rPerOperation);

    pContext->ReleaseObject(pLeft);
    pContext->ReleaseObject(pRight);
    delete pContext;
    Velnor::VNObject::Release(pMachine);

    RunStringMembers();

    // HashMap put ---------------------------------------------------------------
    pMachine = new Velnor::VNVirtualMachine();
    pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
    pContext = new Velnor::VNContext(pMachine);
    Velnor::VNClass *pHashMap = pMachine->FindClass(L"HashMap");
    Velnor::VNObject *pStored = pContext->NewInstance(pMachine->FindClass(L"Object"));
    double arRatio[3] = {0, 0, 0};
    const int anSizes[3] = {1000, 10000, 100000};
    for (int nSize = 0; nSize < 3; nSize++)
    {
        const int nKeys = anSizes[nSize];
        // Keys in a scattered order (a multiplicative step through the
        // numbers), as UTF-16 texts.
        std::vector<std::u16string> keys;
        std::vector<Velnor::VNObject *> keyValues;
        uint32_t nStep = 2654435761u;
        for (int i = 0; i < nKeys; i++)
        {
            uint32_t n = (uint32_t)i * nStep;
            char szKey[16];
            std::snprintf(szKey, sizeof(szKey), "k%08x", n);
            std::u16string key(szKey, szKey + std::char_traits<char>::length(szKey));
            keys.push_back(key);
            keyValues.push_back(pContext->NewString(reinterpret_cast<const wchar_t *>(key.c_str())));
        }
        const int nRounds = nKeys >= 100000 ? 1 : kRounds;
        double rPut = BestOf(nRounds, [&]() {
            Velnor::VNObject *pMap = pContext->NewInstance(pHashMap);
            for (int i = 0; i < nKeys; i++)
            {
                Velnor::VNObject *apArguments[2] = {keyValues[(size_t)i], pStored};
                pContext->ReleaseObject(pContext->CallMethodByName(pMap, pHashMap, L"put", apArguments, 2, 0));
            }
            g_nSink = pMap->GetElementCount();
            pContext->ReleaseObject(pMap);
        });
        double rReference = BestOf(nRounds, [&]() {
            std::map<std::u16string, Velnor::VNObject *> map;
            for (int i = 0; i < nKeys; i++)
                map[keys[(size_t)i]] = pStored;
            g_nSink = (int64_t)map.size();
        });
        arRatio[nSize] = rPut / rReference;
        std::printf("velnor/hashmap-put-%d: ratio %.1f\n", nKeys, arRatio[nSize]);
        for (Velnor::VNObject *pKey : keyValues)
            pContext->ReleaseObject(pKey);
    }
    std::printf("velnor/hashmap-put: ratio at 10^5 over ratio at 10^3 %.1f (%s)\n", arRatio[2] / arRatio[0],
                arRatio[2] < 10 * arRatio[0] ? "the sorted table keeps up" : "the sorted table needs a tree");
    pContext->ReleaseObject(pStored);
    delete pContext;
    pMachine->ClearClasses();
    Velnor::VNObject::Release(pMachine);

    RunBridgeCalls();
    return 0;
}
