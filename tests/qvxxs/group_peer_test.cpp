// The packed and single-precision groups against the independent model of
// group_peer.py: every row's operands through the interpreter, the result
// bit for bit.
#include <gtest/gtest.h>

#include "group_peer_fixtures.h"
#include "support/machine_fixture.h"

#include <cstring>

using namespace NXSKovara2Processor;
using qvxxs_test::kGroupPeerRows;
using qvxxs_test::Machine;

namespace {

TEST(GroupPeer, EveryRowMatchesTheModel)
{
    // d is the pair r20:r21, s the pair r30:r31, the mask pair r6:r7.
    Machine machine;
    // Ten no-ops only reserve room in the code image; each row overwrites them in place instead of
    // loading a new module.
    ASSERT_TRUE(machine.LoadBytes(std::vector<uint8_t>(10, opNop)));
    Context &context = machine.Context();
    uint8_t *pCode = machine.Module().GetCodeImage().GetData();
    uint32_t nMismatches = 0;
    for (const qvxxs_test::GroupPeerRow &row : kGroupPeerRows)
    {
        // These two groups carry a fifth byte, an immediate or a mask register; the others end
        // after the source register.
        const bool bLong = row.nGroup == opPackedImmediateGroup || row.nGroup == opSelectGroup;
        // Function 0 of the select group takes a register number, 7 naming the pair r6:r7.
        // Otherwise the byte is the low byte of m0.
        const uint8_t nLast = row.nGroup == opSelectGroup && row.nFunction == 0 ? 7 : static_cast<uint8_t>(row.m0);
        const uint8_t code[10] = {row.nGroup, row.nFunction, 20, 30, nLast, opSysCall, 0, 0, 0, 0};
        memcpy(pCode, code, 10);
        // Closes the gap in a short form by moving the system call from byte 5 to byte 4, right
        // behind the instruction.
        if (!bLong)
            memmove(pCode + 4, code + 5, 5);
        machine.Reg(20) = row.d0;
        machine.Reg(21) = row.d1;
        machine.Reg(30) = row.s0;
        machine.Reg(31) = row.s1;
        machine.Reg(6) = row.m0;
        machine.Reg(7) = row.m1;
        // The previous row stopped on its system call, so both the position and the pending
        // interrupt have to be reset.
        context.SetIPLow(0);
        context.m_nInterrupt = 0;
        const uint32_t nBits = context.ExecuteCore();
        // Only these groups have r21 compared as well; for the rest the model's r1 is just
        // printed.
        const bool bPair = row.nGroup == opVectorGroup || row.nGroup == opSelectGroup;
        if (nBits != interruptSysCall || machine.Reg(20) != row.r0 || (bPair && machine.Reg(21) != row.r1))
        {
            // Reports the first 20 mismatches in full but goes on counting, so the total below
            // stays exact.
            if (++nMismatches <= 20)
                ADD_FAILURE() << std::hex << "group 0x" << int(row.nGroup) << " f " << std::dec << int(row.nFunction)
                              << std::hex << ": d 0x" << row.d0 << ":0x" << row.d1 << " s 0x" << row.s0 << ":0x"
                              << row.s1 << " m 0x" << row.m0 << " gives 0x" << machine.Reg(20) << ":0x"
                              << machine.Reg(21) << " bits 0x" << nBits << ", model 0x" << row.r0 << ":0x" << row.r1;
        }
    }
    EXPECT_EQ(0u, nMismatches);
    // Guards against a truncated table, with which the loop would pass after checking too little.
    EXPECT_GT(sizeof(kGroupPeerRows) / sizeof(kGroupPeerRows[0]), 17000u);
}

} // namespace
