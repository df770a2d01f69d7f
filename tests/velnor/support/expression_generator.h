// A random generator of small typed script functions for comparing the
// compiler with the interpreter: parameters and locals of every number kind,
// declarations with initial values, assignments, compound assignments,
// ++ and --, and a returned expression built from every number operator,
// casts, conditionals, comparisons and the logical operators, over integer
// edge values, shift counts from 0 to 255 and zero divisors.
//
// Each function comes from a seed of its own, so a failing one can be made
// again from the seed printed with it.  The generator writes only what the
// compiler's number path compiles (no calls, no objects, no control flow),
// and it keeps away from the few mixtures whose interpreted value depends on
// the run-time form of a number rather than on its type (see the .cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VelnorTest {

struct GeneratedFunction
{
    // The seed the function was made from.
    uint64_t nSeed;
    std::wstring strName;
    // The definition, "long d12(int p0, double p1) { ... }".
    std::wstring strText;
    // One script expression per parameter.
    std::vector<std::wstring> arguments;
};

class ExpressionGenerator
{
public:
    // The seed of the function of the index in the run of the master seed.
    static uint64_t SeedOf(uint64_t nMasterSeed, uint32_t nIndex);
    // The function of a seed, named by the prefix and the index.
    static GeneratedFunction Generate(uint64_t nSeed, uint32_t nIndex);

    // The value kinds of variables and expressions.
    enum Kind
    {
        kindBoolean,
        kindByte,
        kindShort,
        kindChar,
        kindInt,
        kindLong,
        kindFloat,
        kindDouble,
        kindInteger,
        kindNumber,
        kindCount,
    };
};

} // namespace VelnorTest
