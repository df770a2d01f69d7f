// The Velnor compiler: mutants of seed scripts (classes with methods, typed
// locals and pointers, structures, loops, switches, calls, new and Math)
// are loaded on a fresh machine with a Kovara2 machine attached, and every
// script function is compiled, on some mutants to x86 code as well.  The
// compiled code never runs (a mutant may loop forever); the top level,
// which defines the classes and functions, is stopped after a short time.
// CompileClasses must give 0, or 1 with its errors in the logger, and the
// machine's clearing must give back everything the compiler took.
#include "fuzz_harness.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

#include <cstring>

namespace {

using namespace Velnor;

const char kClasses[] = "class Shape {\n"
                        "    String name;\n"
                        "    int sides = 3;\n"
                        "    Shape(String n) { name = n; }\n"
                        "    int area() { return 0; }\n"
                        "    String describe() { return name + \" \" + area(); }\n"
                        "    static Shape make(int k) { return k > 1 ? new Rect(k, k + 1) : new Rect(1, 1); }\n"
                        "}\n"
                        "class Rect extends Shape {\n"
                        "    int w;\n"
                        "    int h;\n"
                        "    Rect(int a, int b) { super(\"rect\"); w = a; h = b; }\n"
                        "    int area() { return w * h; }\n"
                        "    int grow(int d) { w += d; h -= d; return this.area() + super.area(); }\n"
                        "}\n"
                        "int total(Shape a, Rect b) {\n"
                        "    int s = a.area() + b.grow(1);\n"
                        "    return s;\n"
                        "}\n";

const char kMemory[] = "struct Point { int x; int y; }\n"
                       "struct Box { Point corner; short tag = 7; byte bytes[4]; }\n"
                       "int sum(Int32Pointer p, int n) {\n"
                       "    int s = 0;\n"
                       "    for (int i = 0; i < n; i++) s += p[i];\n"
                       "    return s;\n"
                       "}\n"
                       "long mix(long a, double d, Uint8Pointer q) {\n"
                       "    long r = a << 3;\n"
                       "    double e = d * 2.5 - (double) a;\n"
                       "    Uint8Pointer t = q;\n"
                       "    t[1] = (int) e;\n"
                       "    return r + t[0] + (long) e;\n"
                       "}\n"
                       "int corner() {\n"
                       "    Box b = new Box();\n"
                       "    b.corner.x = 11;\n"
                       "    b.bytes[2] = 300;\n"
                       "    Point p = new Point(2);\n"
                       "    p[1].y = -4;\n"
                       "    return b.corner.x + b.bytes[2] + b.tag + p[1].y;\n"
                       "}\n";

const char kControl[] =
    "int classify(int n) {\n"
    "    int r = 0;\n"
    "    switch (n % 4) {\n"
    "    case 0: r = 1; break;\n"
    "    case 1: r += 10;\n"
    "    case 2: { int y = 3; r = y * y; break; }\n"
    "    default: r = -1;\n"
    "    }\n"
    "    return r;\n"
    "}\n"
    "int gcd(int a, int b) {\n"
    "    while (b != 0) { int t = a % b; a = b; b = t; }\n"
    "    return a;\n"
    "}\n"
    "double root(double x) { return Math.sqrt(Math.abs(x)) + Math.max(x, 1.0) + Math.floor(x / 3); }\n"
    "function count(String a) {\n"
    "    int k = 0;\n"
    "    do { k++; if (k > 5) continue; } while (k < a.length());\n"
    "    for (int i = 0, j = 9; i < j; i++, j--) { if (i == 3) break; k = k * 2 + gcd(i, j); }\n"
    "    var f = function(v) { return v + 1; };\n"
    "    return f(k) + classify(k) + (k & 7 | 1 ^ 2) + (k >= 2 && k != 5 || !k);\n"
    "}\n"
    "String text(var s) { return s == null ? \"none\" : s + '!' + [1, 2][0]; }\n";

const char kCalls[] = "class Counter {\n"
                      "    static int made = 0;\n"
                      "    long total;\n"
                      "    Counter(long start) { total = start; made++; }\n"
                      "    Counter add(long n) { total = total + n * 2 - (n >> 1); return this; }\n"
                      "    static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }\n"
                      "}\n"
                      "long run(int n) {\n"
                      "    Counter c = new Counter(n);\n"
                      "    c.add(3).add(Counter.fib(5));\n"
                      "    long m = c.total % 7;\n"
                      "    m <<= 2;\n"
                      "    m = -m + (long) Math.round(Math.pow(2.0, 3.0)) + Math.min(n, 4);\n"
                      "    return m + Counter.made;\n"
                      "}\n"
                      "String words(String a, int k) {\n"
                      "    String s = a + k;\n"
                      "    int i = k;\n"
                      "    while (--i > 0) s = s + \",\" + i;\n"
                      "    return s;\n"
                      "}\n";

class VelnorCompiledReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "velnor compiled source"; }
    uint32_t SeedNumber() const override { return 0x7E1D; }
    // Each input starts and clears a machine: a few hundred keep the
    // short pass to seconds.
    uint32_t ShortCount() const override { return 300; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        for (const char *pszText : {kClasses, kMemory, kControl, kCalls})
            seeds.push_back(Fuzz::MakeSeed("script", Fuzz::Bytes(pszText, pszText + std::strlen(pszText))));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // One unit per byte, so that mutants keep the seed's structure.
        std::wstring text(input.begin(), input.end());
        // Every fourth input (by its bytes) is compiled to x86 code too.
        uint32_t nHash = 2166136261u;
        for (uint8_t b : input)
            nHash = (nHash ^ b) * 16777619u;
        const bool bNative = check.Intact() || (nHash & 3) == 0;

        NXSKovara2::StandardVM *pVM = new NXSKovara2::StandardVM();
        VNVirtualMachine *pMachine = new VNVirtualMachine();
        pMachine->InitializeBuiltinClasses(VNVirtualMachine::groupSystem);
        pMachine->AttachExecutionVM(pVM);
        VNContext *pContext = new VNContext(pMachine);
        RunTopLevel(pMachine, pContext, text);

        KSystem::KParserErrorLogger logger;
        const int nResult = pMachine->CompileClasses(false, bNative, &logger);
        if (nResult != 0 && nResult != 1)
            check.Fail(Fuzz::kindResult, "CompileClasses gave " + std::to_string(nResult));
        else if ((nResult == 1) != (logger.GetErrorCount() != 0))
            check.Fail(Fuzz::kindResult, nResult == 1 ? "a failed compile without an error message"
                                                      : "a successful compile with error messages");
        else if (nResult == 0 && pMachine->GetCompiledPrototypeCount() != 0 && pMachine->GetModuleCount() == 0)
            check.Fail(Fuzz::kindResult, "compiled prototypes without a module");
        if (check.Intact())
            check.Expect(nResult == 0 && pMachine->GetCompiledPrototypeCount() != 0 && logger.GetWarningCount() == 0,
                         "a seed did not compile in full");

        delete pContext;
        pMachine->ClearClasses();
        VNObject::Release(pMachine);
        delete pVM;
    }

private:
    struct Watch
    {
        VNContext *pContext;
        HANDLE hDone;
    };
    // Stops the context unless the top level ends first.
    static DWORD WINAPI Watcher(void *pData)
    {
        Watch *pWatch = static_cast<Watch *>(pData);
        if (WaitForSingleObject(pWatch->hDone, 300) == WAIT_TIMEOUT)
            pWatch->pContext->Abort();
        return 0;
    }
    // Parses the text and runs its top level, which defines its classes and
    // functions; a mutant's top level that runs long is stopped.
    static void RunTopLevel(VNVirtualMachine *pMachine, VNContext *pContext, const std::wstring &text)
    {
        Watch watch = {pContext, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        HANDLE hThread = CreateThread(nullptr, 0, &Watcher, &watch, 0, nullptr);
        pMachine->ParseScript(pContext, text.c_str(), L"compiled.vn");
        SetEvent(watch.hDone);
        if (hThread != nullptr) {
            WaitForSingleObject(hThread, INFINITE);
            CloseHandle(hThread);
        }
        CloseHandle(watch.hDone);
        pContext->SetControlState(VNContext::controlNormal);
        pContext->ReleaseObject(pContext->TakeReturnValue());
        pContext->ClearException();
    }
};

Fuzz::Registration<VelnorCompiledReader> s_velnorCompiled;

} // namespace
