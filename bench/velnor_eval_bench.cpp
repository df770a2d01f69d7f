// Velnor programs interpreted on a started machine, each against the same
// work written in plain C++ in the same run (its result kept from folding):
//   int-loop      the sum of i * i over 10^6 long values
//   fib           recursive Fibonacci of 24
//   string-build  10^4 appends of a short text with "+" (the C++ form copies
//                 as s = s + t does)
//   hashmap       10^4 put then 10^4 get of text keys, against
//                 std::map<std::u16string, ...>
// Each program is parsed once and run in a fresh scope per round; a native
// "sink" takes its result.  Prints "velnor/<name>: interpreted/native R".
#include "bench/bench_timing.h"
#include "common/kovara/ksys_parser_error.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr int kRounds = 3;

volatile int64_t g_nSink = 0;

Velnor::VNObject *Sink(Velnor::VNContext *, uint32_t, Velnor::VNObject *, Velnor::VNObject **ppArguments,
                       uint32_t nArguments)
{
    int64_t n = 0;
    Velnor::VNObject *pValue = nArguments != 0 && ppArguments[0] != nullptr ? ppArguments[0]->Dereference() : nullptr;
    if (pValue != nullptr && pValue->AsInteger(n))
        g_nSink = g_nSink + n;
    return nullptr;
}

struct Program
{
    const char *pszName;
    const wchar_t *pwszSource;
    int64_t (*pfnNative)();
};

int64_t NativeIntLoop()
{
    volatile int64_t nLimit = 1000000;
    int64_t s = 0;
    for (int64_t i = 0; i < nLimit; i++)
        s = s + i * i;
    return s;
}

int64_t Fib(volatile int64_t n)
{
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

const Program g_aPrograms[] = {
    {"int-loop", L"long s = 0; for (long i = 0; i < 1000000; i++) s = s + i * i; sink(s);", &NativeIntLoop},
    {"fib", L"function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); } sink(fib(24));", &NativeFib},
    {"string-build", L"var s = \"\"; for (var i = 0; i < 10000; i++) s = s + \"abc\"; sink(s.length());",
     &NativeStringBuild},
    {"hashmap",
     L"var h = new HashMap(); for (var i = 0; i < 10000; i++) h.put(\"k\" + i, i);"
     L" var t = 0; for (var i = 0; i < 10000; i++) t += h.get(\"k\" + i); sink(t);",
     &NativeHashMap},
};

} // namespace

int main()
{
    using namespace Velnor;
    VNVirtualMachine *pMachine = new VNVirtualMachine();
    pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
    VNContext *pContext = new VNContext(pMachine);
    KSystem::KParserErrorTracer tracer;
    pMachine->DefineNativeFunction(pContext, &tracer, L"sink", nullptr, L"...", &Sink);
    int nFailures = 0;
    for (const Program &program : g_aPrograms)
    {
        VNScript script;
        KSystem::KParserErrorLogger errors;
        if (script.ParseText(pContext, program.pwszSource, &errors) != 0)
        {
            std::printf("velnor/%s: the program does not parse\n", program.pszName);
            nFailures++;
            continue;
        }
        bool bFailed = false;
        double rInterpreted = BestOf(kRounds, [&] {
            pContext->PushFrame(nullptr, pContext->NewScope(nullptr, 0, pMachine->AddRef()), 0, true, nullptr);
            VNCodeStream stream(&script);
            pContext->ExecuteStatements(stream, nullptr);
            pContext->PopFrame();
            if (pContext->HasException())
            {
                bFailed = true;
                pContext->ClearException();
            }
        });
        double rNative = BestOf(kRounds, [&] { g_nSink = g_nSink + program.pfnNative(); });
        pContext->ForgetPlacesIn(&script);
        if (bFailed)
        {
            std::printf("velnor/%s: the program raised\n", program.pszName);
            nFailures++;
            continue;
        }
        std::printf("velnor/%s: interpreted/native %.1f\n", program.pszName,
                    rNative > 0 ? rInterpreted / rNative : 0.0);
    }
    delete pContext;
    pMachine->ClearClasses();
    VNObject::Release(pMachine);
    return nFailures != 0 ? 1 : 0;
}
