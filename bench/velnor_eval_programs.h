// The programs of the evaluation benchmark, as script functions, so that
// CompileClasses can compile them; the tests read the same texts (the shape
// of int-loop's compiled loop is checked there).
#pragma once

namespace VelnorBench {

struct EvalProgram
{
    const char *pszName;
    // The definition of the function that does the work and returns a
    // number derived from all of it.
    const wchar_t *pwszDefinition;
    // The function's name.
    const wchar_t *pwszFunction;
};

// The sum of i * i over 10^6 long values.
constexpr const wchar_t *kIntLoop =
    L"long intLoop() { long s = 0; for (long i = 0; i < 1000000; i++) s = s + i * i; return s; }";

const EvalProgram g_aEvalPrograms[] = {
    {"int-loop", kIntLoop, L"intLoop"},
    // Recursive Fibonacci of 24 over untyped values.
    {"fib",
     L"function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); } function fib24() { return fib(24); }",
     L"fib24"},
    // 10^4 appends of a short text with "+".
    {"string-build",
     L"function stringBuild() { var s = \"\"; for (var i = 0; i < 10000; i++) s = s + \"abc\"; return s.length(); }",
     L"stringBuild"},
    // 10^4 puts then 10^4 gets of text keys.
    {"hashmap",
     L"function hashMap() { var h = new HashMap(); for (var i = 0; i < 10000; i++) h.put(\"k\" + i, i);"
     L" var t = 0; for (var i = 0; i < 10000; i++) t += h.get(\"k\" + i); return t; }",
     L"hashMap"},
    // 10^6 stores p[i] = i through a Float32Pointer.
    {"float32-fill",
     L"long float32Fill() { Float32Pointer p = new Float32Pointer(1000000);"
     L" for (int i = 0; i < 1000000; i++) p[i] = i; return (long) p[999999]; }",
     L"float32Fill"},
};

} // namespace VelnorBench
