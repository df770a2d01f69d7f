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
    // 10^4 appends of a short text with "+".  Typed, since members of untyped
    // values are left to the interpreter.
    {"string-build",
     L"function stringBuild() { String s = \"\"; for (int i = 0; i < 10000; i++) s = s + \"abc\"; return s.length(); }",
     L"stringBuild"},
    // 10^4 puts then 10^4 gets of text keys.
    // The value put is i + 0, a new number: the interpreter would put the
    // counter's own number, which the loop then goes on changing.
    {"hashmap",
     L"function hashMap() { HashMap h = new HashMap(); for (int i = 0; i < 10000; i++) h.put(\"k\" + i, i + 0);"
     L" long t = 0; for (int i = 0; i < 10000; i++) { long v = h.get(\"k\" + i); t += v; } return t; }",
     L"hashMap"},
    // 10^6 stores p[i] = i through a Float32Pointer.
    {"float32-fill",
     L"long float32Fill() { Float32Pointer p = new Float32Pointer(1000000);"
     L" for (int i = 0; i < 1000000; i++) p[i] = i; return (long) p[999999]; }",
     L"float32Fill"},
};

} // namespace VelnorBench
