// Velnor programs run three ways on started machines: interpreted, after
// CompileClasses into Kovara2 code (run by the Kovara2 interpreter) and after
// CompileClasses with the module compiled on to x86 code, each against the
// same work written in plain C++ in the same run (its result kept from
// folding):
//   int-loop      the sum of i * i over 10^6 long values
//   fib           recursive Fibonacci of 24
//   string-build  10^4 appends of a short text with "+" (the C++ form copies
//                 as s = s + t does)
//   hashmap       10^4 put then 10^4 get of text keys, against
//                 std::map<std::u16string, ...>
//   float32-fill  10^6 stores p[i] = i through a Float32Pointer, against a
//                 loop over a float array
// Each program is a function (velnor_eval_programs.h), defined on a fresh
// machine per way, whose results must agree; the call "sink(f());" is parsed once and run in a fresh
// scope per round, and a native "sink" takes its result.  Prints, per
// program, "velnor/<name>: interpreted/native R", "velnor/<name>:
// compiled/native R", "velnor/<name>: jit/native R" and "velnor/<name>:
// interpreted/compiled R".  "velnor_eval_bench PROGRAM WAY" runs that one
// program one way (interpreted, compiled or jit) and prints its time, for an
// instruction profile of that path alone.
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "bench/velnor_eval_programs.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_virtual_machine.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kRounds = 3;

volatile int64_t g_nSink = 0;
// The value sink took last, compared between the ways.
int64_t g_nLastSunk = 0;

Velnor::VNObject *Sink(Velnor::VNContext *, uint32_t, Velnor::VNObject *, Velnor::VNObject **ppArguments,
                       uint32_t nArguments)
{
    int64_t n = 0;
    Velnor::VNObject *pValue = nArguments != 0 && ppArguments[0] != nullptr ? ppArguments[0]->Dereference() : nullptr;
    if (pValue != nullptr && pValue->AsInteger(n))
        g_nSink = g_nSink + n;
    g_nLastSunk = n;
    return nullptr;
}

int64_t NativeIntLoop()
{
    volatile int64_t nLimit = 1000000;
    int64_t s = 0;
    for (int64_t i = 0; i < nLimit; i++)
        s = s + i * i;
    return s;
}

int64_t Fib(int64_t nValue)
{
    // Read through a volatile, so that the compiler keeps every call.
    volatile int64_t n = nValue;
    return n < 2 ? n : Fib(n - 1) + Fib(n - 2);
}

int64_t NativeFib()
{
    return Fib(24);
}

int64_t NativeStringBuild()
{
    std::u16string s, t = u"abc";
    volatile int nCount = 10000;
    for (int i = 0; i < nCount; i++)
        s = s + t;
    return (int64_t)s.size();
}

std::u16string KeyOf(int i)
{
    std::u16string key = u"k";
    for (char c : std::to_string(i))
        key += (char16_t)c;
    return key;
}

int64_t NativeHashMap()
{
    std::map<std::u16string, int64_t> map;
    volatile int nCount = 10000;
    for (int i = 0; i < nCount; i++)
        map[KeyOf(i)] = i;
    int64_t s = 0;
    for (int i = 0; i < nCount; i++)
        s += map.find(KeyOf(i))->second;
    return s;
}

int64_t NativeFloat32Fill()
{
    volatile int nCount = 1000000;
    std::unique_ptr<float[]> p(new float[(size_t)nCount]);
    for (int i = 0; i < nCount; i++)
        p[(size_t)i] = (float)i;
    volatile float *pLast = &p[(size_t)nCount - 1];
    return (int64_t)*pLast;
}

int64_t (*const g_apfnNative[])() = {&NativeIntLoop, &NativeFib, &NativeStringBuild, &NativeHashMap,
                                     &NativeFloat32Fill};
constexpr size_t kPrograms = sizeof(VelnorBench::g_aEvalPrograms) / sizeof(VelnorBench::g_aEvalPrograms[0]);
static_assert(sizeof(g_apfnNative) / sizeof(g_apfnNative[0]) == kPrograms, "one C++ form per program");

enum Way
{
    wayInterpreted,
    wayCompiled,
    wayJit,
    wayCount,
};
const char *const g_apszWays[] = {"interpreted", "compiled", "jit"};

// One machine run one way: every program defined, compiled on the
// compiling ways; the best round of each program in seconds, or -1 when it
// failed (reported).
std::vector<double> TimeWay(Way way, std::vector<int64_t> &results, int nOnly = -1)
{
    using namespace Velnor;
    std::vector<double> times(kPrograms, -1.0);
    results.assign(kPrograms, 0);
    VNVirtualMachine *pMachine = new VNVirtualMachine();
    pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
    VNContext *pContext = new VNContext(pMachine);
    KSystem::KParserErrorTracer tracer;
    pMachine->DefineNativeFunction(pContext, &tracer, L"sink", nullptr, L"...", &Sink);
    NXSKovara2::StandardVM *pVM = nullptr;
    if (way != wayInterpreted)
    {
        pVM = new NXSKovara2::StandardVM();
        pMachine->AttachExecutionVM(pVM);
    }
    std::vector<std::unique_ptr<VNScript>> scripts;
    // Parses the text and runs it in the scope (consumed); false when it
    // does not parse or raises.
    auto run = [&](const wchar_t *pwszText, VNObject *pScope, VNScript **ppScript) {
        std::unique_ptr<VNScript> script(new VNScript());
        KSystem::KParserErrorLogger errors;
        if (script->ParseText(pContext, pwszText, &errors) != 0)
        {
            pContext->ReleaseObject(pScope);
            return false;
        }
        pContext->PushFrame(nullptr, pScope, 0, true, nullptr);
        VNCodeStream stream(script.get());
        pContext->ExecuteStatements(stream, nullptr);
        pContext->PopFrame();
        const bool bRaised = pContext->HasException();
        pContext->ClearException();
        pContext->ForgetPlacesIn(script.get());
        if (ppScript != nullptr)
            *ppScript = script.get();
        scripts.push_back(std::move(script));
        return !bRaised;
    };
    std::vector<bool> defined(kPrograms, false);
    for (size_t i = 0; i < kPrograms; i++)
    {
        defined[i] = run(VelnorBench::g_aEvalPrograms[i].pwszDefinition, pMachine->AddRef(), nullptr);
        if (!defined[i])
            std::printf("velnor/%s: the program does not define its function\n",
                        VelnorBench::g_aEvalPrograms[i].pszName);
    }
    if (way != wayInterpreted)
    {
        KSystem::KParserErrorLogger errors;
        if (pMachine->CompileClasses(false, way == wayJit, &errors) != 0)
            std::printf("velnor: CompileClasses failed (%s)\n", g_apszWays[way]);
    }
    for (size_t i = 0; i < kPrograms; i++)
    {
        const VelnorBench::EvalProgram &program = VelnorBench::g_aEvalPrograms[i];
        if (!defined[i] || (nOnly >= 0 && (size_t)nOnly != i))
            continue;
        if (way != wayInterpreted)
        {
            VNObject *pMember = pMachine->GetMember(pContext, program.pwszFunction);
            VNFunctionObject *pFunction =
                pMember != nullptr ? KSystem::TypedCast<VNFunctionObject>(pMember->Dereference()) : nullptr;
            if (pFunction == nullptr || pFunction->GetPrototypeAt(0)->m_nEntryAddress == ~0ull)
                std::printf("velnor/%s: stays interpreted (%s)\n", program.pszName, g_apszWays[way]);
            pContext->ReleaseObject(pMember);
        }
        const std::wstring strCall = std::wstring(L"sink(") + program.pwszFunction + L"());";
        VNScript *pCall = nullptr;
        if (!run(strCall.c_str(), pMachine->AddRef(), &pCall))
        {
            std::printf("velnor/%s: the program raised (%s)\n", program.pszName, g_apszWays[way]);
            continue;
        }
        bool bFailed = false;
        times[i] = BestOf(kRounds, [&] {
            pContext->PushFrame(nullptr, pContext->NewScope(nullptr, 0, pMachine->AddRef()), 0, true, nullptr);
            VNCodeStream stream(pCall);
            pContext->ExecuteStatements(stream, nullptr);
            pContext->PopFrame();
            if (pContext->HasException())
            {
                bFailed = true;
                pContext->ClearException();
            }
        });
        pContext->ForgetPlacesIn(pCall);
        results[i] = g_nLastSunk;
        if (bFailed)
        {
            std::printf("velnor/%s: the program raised (%s)\n", program.pszName, g_apszWays[way]);
            times[i] = -1.0;
        }
    }
    delete pContext;
    pMachine->ClearClasses();
    VNObject::Release(pMachine);
    delete pVM;
    return times;
}

} // namespace

int main(int argc, char **argv)
{
    // The processor's features as a program's start-up enables them: the
    // JIT picks its SSE2 assembler from them, as it does in the engine.
    nglSetProcessorType(0);
    nglInitializeFpuState();
    if (argc == 3)
    {
        for (size_t i = 0; i < kPrograms; i++)
        {
            for (int way = 0; way < wayCount; way++)
            {
                if (std::string(argv[1]) != VelnorBench::g_aEvalPrograms[i].pszName ||
                    std::string(argv[2]) != g_apszWays[way])
                    continue;
                std::vector<int64_t> results;
                const double rTime = TimeWay((Way)way, results, (int)i)[i];
                std::printf("velnor/%s: %s %.6f s\n", argv[1], argv[2], rTime);
                return rTime < 0 ? 1 : 0;
            }
        }
        std::printf("velnor_eval_bench: no program %s run %s\n", argv[1], argv[2]);
        return 2;
    }
    std::vector<double> times[wayCount];
    std::vector<int64_t> results[wayCount];
    for (int way = 0; way < wayCount; way++)
        times[way] = TimeWay((Way)way, results[way]);
    int nFailures = 0;
    for (size_t i = 0; i < kPrograms; i++)
    {
        const char *pszName = VelnorBench::g_aEvalPrograms[i].pszName;
        const double rNative = BestOf(kRounds, [&] { g_nSink = g_nSink + g_apfnNative[i](); });
        const double rInterpreted = times[wayInterpreted][i], rCompiled = times[wayCompiled][i],
                     rJit = times[wayJit][i];
        if (rInterpreted < 0 || rCompiled < 0 || rJit < 0 || rNative <= 0)
        {
            nFailures++;
            continue;
        }
        if (results[wayCompiled][i] != results[wayInterpreted][i] || results[wayJit][i] != results[wayInterpreted][i])
        {
            std::printf("velnor/%s: the ways give different results (%lld, %lld, %lld)\n", pszName,
                        (long long)results[wayInterpreted][i], (long long)results[wayCompiled][i],
                        (long long)results[wayJit][i]);
            nFailures++;
        }
        std::printf("velnor/%s: interpreted/native %.1f\n", pszName, rInterpreted / rNative);
        std::printf("velnor/%s: compiled/native %.1f\n", pszName, rCompiled / rNative);
        std::printf("velnor/%s: jit/native %.1f\n", pszName, rJit / rNative);
        std::printf("velnor/%s: interpreted/compiled %.1f\n", pszName, rCompiled > 0 ? rInterpreted / rCompiled : 0.0);
    }
    return nFailures != 0 ? 1 : 0;
}
