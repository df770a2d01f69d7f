// Velnor programs interpreted against the same work written in plain C++ in
// the same run (results kept from folding through a volatile sink):
//   int-loop      the sum of i * i over 10^6 long values
//   fib           recursive Fibonacci of 24
//   string-build  10^4 appends of a short text with "+" (the C++ form copies
//                 as s = s + t does)
//   hashmap       10^4 put then 10^4 get of text keys, against
//                 std::map<std::u16string, ...>
// Prints "velnor/<name>: interpreted/native R" for each.
#include "bench/bench_timing.h"
#include "common/kovara/ksys_parser_error.h"
#include "velnor/vn_code.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_virtual_machine.h"

#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr int kRounds = 3;

volatile int64_t g_nSink = 0;

struct Program
{
    const char *m_pszName;
    const wchar_t *m_pwszText;
};

const Program kPrograms[] = {
    {"int-loop", L"function run() { long s = 0; for (long i = 0; i < 1000000; i++) s += i * i; return s; }"},
    {"fib", L"int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }\n"
            L"function run() { return fib(24); }"},
    {"string-build", L"function run() { String s = \"\"; for (int i = 0; i < 10000; i++) s = s + \"abcdefgh\";"
                     L" return s.length(); }"},
    {"hashmap", L"function run() { var m = new HashMap(); for (int i = 0; i < 10000; i++) m.put(\"key\" + i, i);"
                L" long s = 0; for (int i = 0; i < 10000; i++) s += m.get(\"key\" + i); return s; }"},
};

int Fib(int n)
{
    return n < 2 ? n : Fib(n - 1) + Fib(n - 2);
}

// The same work in C++.
void Native(int nProgram)
{
    switch (nProgram)
    {
    case 0: {
        int64_t s = 0;
        for (volatile int64_t i = 0; i < 1000000; i = i + 1)
            s += i * i;
        g_nSink = s;
        break;
    }
    case 1: {
        volatile int n = 24;
        g_nSink = Fib(n);
        break;
    }
    case 2: {
        std::u16string s;
        const std::u16string t = u"abcdefgh";
        for (int i = 0; i < 10000; i++)
            s = s + t;
        g_nSink = (int64_t)s.size();
        break;
    }
    default: {
        std::map<std::u16string, int64_t> m;
        auto Key = [](int i) {
            std::string str = "key" + std::to_string(i);
            return std::u16string(str.begin(), str.end());
        };
        for (int i = 0; i < 10000; i++)
            m[Key(i)] = i;
        int64_t s = 0;
        for (int i = 0; i < 10000; i++)
            s += m[Key(i)];
        g_nSink = s;
        break;
    }
    }
}

} // namespace

int main()
{
    using namespace Velnor;
    for (int nProgram = 0; nProgram < (int)(sizeof(kPrograms) / sizeof(kPrograms[0])); nProgram++)
    {
        VNVirtualMachine *pMachine = new VNVirtualMachine();
        pMachine->InitializeBuiltinClasses(VNVirtualMachine::groupSystem);
        VNContext *pContext = new VNContext(pMachine);
        KSystem::KParserErrorTracer tracer;
        VNScript *pScript = pMachine->ParseScript(pContext, kPrograms[nProgram].m_pwszText, L"bench.vn");
        VNObject *pRun = pMachine->GetMember(pContext, L"run");
        VNFunctionObject *pFunction =
            pRun != nullptr ? KSystem::TypedCast<VNFunctionObject>(pRun->Dereference()) : nullptr;
        if (pScript == nullptr || pFunction == nullptr || pContext->HasException())
        {
            std::printf("velnor/%s: the program did not load\n", kPrograms[nProgram].m_pszName);
            return 1;
        }
        double rInterpreted = BestOf(kRounds, [&]() {
            VNObject *pResult = pContext->CallFunctionReporting(pFunction, nullptr, nullptr, 0, &tracer);
            int64_t nValue = -1;
            if (pResult != nullptr)
                pResult->AsInteger(nValue);
            g_nSink = nValue;
            pContext->ReleaseObject(pResult);
        });
        double rNative = BestOf(kRounds, [&]() { Native(nProgram); });
        std::printf("velnor/%s: interpreted/native %.1f\n", kPrograms[nProgram].m_pszName, rInterpreted / rNative);
        pContext->ReleaseObject(pRun);
        delete pContext;
        pMachine->ClearClasses();
        VNObject::Release(pMachine);
    }
    return 0;
}
