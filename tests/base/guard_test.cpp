// The exception guard: faults inside a guarded routine return their code;
// normal returns give 0; guards nest; readability follows the page state.
#include "base/nsl_guard.h"
#include "base/nsl_win32.h"

#include <gtest/gtest.h>

namespace {

void ReadNull(void *)
{
    volatile int *p = nullptr;
    (void)*p;
}

void IllegalInstruction(void *)
{
    __asm__ volatile("ud2");
}

void SetFlag(void *argument)
{
    *static_cast<int *>(argument) = 1;
}

void NestedFault(void *argument)
{
    uint32_t *inner = static_cast<uint32_t *>(argument);
    *inner = nslGuardedCall(&ReadNull, nullptr);
}

// Faults with known registers: ebx and esi hold marks, eax the address.
void FaultWithMarks(void *)
{
    __asm__ volatile("movl $0x11223344, %%ebx\n"
                     "movl $0x55667788, %%esi\n"
                     "xorl %%eax, %%eax\n"
                     "movl (%%eax), %%eax\n"
                     :
                     :
                     : "eax", "ebx", "esi", "memory");
}

} // namespace

TEST(Guard, ReportHandsBackTheFaultsRegisters)
{
    NSLGuardReport report = {};
    EXPECT_EQ(0xC0000005u, nslGuardedCallEx(&FaultWithMarks, nullptr, &report));
    EXPECT_EQ(0xC0000005u, report.code);
    EXPECT_EQ(0x11223344u, report.ebx);
    EXPECT_EQ(0x55667788u, report.esi);
    EXPECT_EQ(0u, report.eax);
    EXPECT_NE(0u, report.eip);
    EXPECT_NE(0u, report.esp);
    EXPECT_NE(0, report.cs);
    // No fault: 0 and the report untouched; no report: the code alone.
    int flag = 0;
    NSLGuardReport untouched = {};
    EXPECT_EQ(0u, nslGuardedCallEx(&SetFlag, &flag, &untouched));
    EXPECT_EQ(1, flag);
    EXPECT_EQ(0u, untouched.code);
    EXPECT_EQ(0xC000001Du, nslGuardedCallEx(&IllegalInstruction, nullptr, nullptr));
}

TEST(Guard, ReturnsTheExceptionCodeOrZero)
{
    int flag = 0;
    EXPECT_EQ(0u, nslGuardedCall(&SetFlag, &flag));
    EXPECT_EQ(1, flag);
    EXPECT_EQ(0xC0000005u, nslGuardedCall(&ReadNull, nullptr));
    EXPECT_EQ(0xC000001Du, nslGuardedCall(&IllegalInstruction, nullptr));
    // The guard is removed afterwards: a second fault is caught afresh.
    EXPECT_EQ(0xC0000005u, nslGuardedCall(&ReadNull, nullptr));
}

TEST(Guard, NestedGuardCatchesItsOwnFault)
{
    uint32_t inner = 1;
    EXPECT_EQ(0u, nslGuardedCall(&NestedFault, &inner));
    EXPECT_EQ(0xC0000005u, inner);
}

TEST(Guard, ReadabilityFollowsPageProtection)
{
    char *pages = static_cast<char *>(
        ::VirtualAlloc(nullptr, 2 * 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(nullptr, pages);
    DWORD old;
    ASSERT_TRUE(::VirtualProtect(pages + 4096, 4096, PAGE_NOACCESS, &old));

    EXPECT_TRUE(nslIsReadableMemory(pages, 4096));
    EXPECT_FALSE(nslIsReadableMemory(pages + 4000, 200));
    EXPECT_FALSE(nslIsReadableMemory(pages + 4096, 1));
    EXPECT_TRUE(nslIsReadableMemory(pages + 4096, 0));
    EXPECT_FALSE(nslIsReadableMemory(nullptr, 4));

    // A guarded read stops at the first byte it cannot read.
    for (int i = 0; i < 4096; ++i)
        pages[i] = static_cast<char>(i);
    char copy[64] = {};
    EXPECT_EQ(16u, nslGuardedRead(copy, pages + 4096 - 16, 64));
    EXPECT_EQ(static_cast<char>(4096 - 16), copy[0]);
    EXPECT_EQ(static_cast<char>(4095), copy[15]);
    ::VirtualFree(pages, 0, MEM_RELEASE);
}
