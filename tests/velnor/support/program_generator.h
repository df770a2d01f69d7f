// A random generator of small script programs for comparing compiled code
// with the interpreter: a base class and a derived one whose method f
// overrides the base's (the derived one now and then calling super.f), and
// a chain of functions over long variables with bounded loops, if chains,
// switch blocks, break and continue, which call the functions before them
// directly, through function values and through the classes' f (virtual
// calls through a variable of the base class holding a derived object, and
// through a variable of the object's own class).  Every call is one the
// compiler compiles: function values and objects sit in typed variables.
//
// Every program's names start with a prefix of its index, so that many
// programs can be loaded into one machine.  Its entry function takes two
// longs and an object o, which the program copies into variables, passes on
// and keeps in the objects it makes, so that a reference left behind shows
// in o's count.  Calls stand outside loops only (the entry function's
// outermost loops excepted), so a program's work stays small, and no
// function calls itself or a later one, so every program ends.  No function
// has overloads: the compiler chooses an overload at compile time, the
// interpreter at run time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VelnorTest {

struct GeneratedProgram
{
    uint64_t nSeed;
    // The definitions: classes and functions.
    std::wstring strText;
    // The entry function, (long a, long b, o).
    std::wstring strEntry;
    // The global functions and the classes' methods and constructors
    // ("gN_A.f", "gN_A.<init>") that must compile, entry included.
    std::vector<std::wstring> functions;
};

class ProgramGenerator
{
public:
    // The seed of the program of the index in the run of the master seed.
    static uint64_t SeedOf(uint64_t nMasterSeed, uint32_t nIndex);
    static GeneratedProgram Generate(uint64_t nSeed, uint32_t nIndex);
};

} // namespace VelnorTest
