// Random terminating programs for the interpreter/JIT differential, written
// as module corpus text (a "; shell" module: see jit_corpus_test.cpp).
//
// A program is a main function, up to three more functions in module 0 and
// two in module 1.  Function k calls only functions after it (no
// recursion), loops are bounded by counter registers no other code writes,
// and every fault or exception goes through the frame record at xp to a
// handler that ends the call.  Straight-line code is weighted over every
// instruction family (group operations by their defined sub-operations),
// with loads and stores at random offsets of the data buffer (block ends,
// one past, negative), frame accesses (stores only below bp, so that no
// saved bp or return address is changed), push and pop ranges (one large
// enough to grow the stack), deliberately fusable pairs, immediate shifts
// 0-255, system calls to the test natives and to intrinsics, far calls and
// now and then a write to a constant register.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvxxs_test {

struct GeneratedProgram
{
    struct Line
    {
        std::string text;
        // The group the reduction removes the line with; -1: never removed.
        int nGroup;
    };
    struct Function
    {
        std::string name;
        int nModule;
        std::vector<Line> lines;
    };

    uint32_t nSeed = 0;
    std::string header;
    std::vector<Function> functions;
    int nGroups = 0;

    // The corpus text, without the groups marked in removed.
    std::string Text(const std::vector<bool> &removed = {}) const;
};

GeneratedProgram GenerateProgram(uint32_t nSeed);

} // namespace qvxxs_test
