// The host routines compiled code calls: the arithmetic routine table the
// assembler's default forms use, the group wrappers, and the cold paths of
// memory access, stack adjustment and address translation.
//
// Every routine is fastcall (first argument in ECX, second in EDX, the rest
// on the stack, removed by the routine) and noexcept: compiled code has no
// unwind information, so no exception may leave a routine.  Each computes
// with the interpreter's own arithmetic, so compiled and interpreted code
// give the same bits.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace NXSKovara2Processor {
class Context;
}

namespace NXSKovara2JIT {

#define NXS_JIT_ROUTINE __attribute__((fastcall))

typedef void(NXS_JIT_ROUTINE *Routine2)(uint64_t *pA, const uint64_t *pB) noexcept;
typedef void(NXS_JIT_ROUTINE *Routine3)(uint64_t *pA, const uint64_t *pB, const uint64_t *pM) noexcept;
typedef void(NXS_JIT_ROUTINE *RoutineImm)(uint64_t *pA, const uint64_t *pB, uint32_t nImmediate) noexcept;
typedef void(NXS_JIT_ROUTINE *RoutineContext)(NXSKovara2Processor::Context *pContext, uint64_t *pA, const uint64_t *pB,
                                              uint32_t nWord) noexcept;

// Entries of the arithmetic routine table.
enum : int
{
    routineMove = 0,
    routineMaskMove = 1,
    routineConvertF2I = 2,
    routineConvertI2F = 3,
    routineShiftRightLogicalImm = 4,
    routineShiftRightArithImm = 5,
    routineShiftLeftImm = 6,
    routineAddImm = 7,
    routineMulImm = 8,
    routineNeg = 9,
    routineNot = 10,
    routineFNeg = 11,
    routineAdd = 12,
    routineDiv = 15,
    routineAnd = 17,
    routineShiftRightLogical = 20,
    routineSignExtend32 = 23,
    routineFAdd = 26,
    routineMulDQ = 30,
    routineDivQD = 32,
    routineCmpNE = 36,
    routineFCmpNE = 44,
    RoutineCount = 50,
};

struct ArithmeticRoutines
{
    const void *pfn[RoutineCount];
};
NSL_EXPORT extern const ArithmeticRoutines tableArithmeticRoutines;

// The group operations through the interpreter's own sequence (copies of
// the operands, the pair rules, constant registers left alone): pA is the
// destination register, pB the source, nWord the sub-operation in its low
// byte and the immediate or the register b in the next byte.
NSL_EXPORT void NXS_JIT_ROUTINE RoutineGroupDouble(NXSKovara2Processor::Context *pContext, uint64_t *pA,
                                                   const uint64_t *pB, uint32_t nWord) noexcept;
NSL_EXPORT void NXS_JIT_ROUTINE RoutineGroupPacked(NXSKovara2Processor::Context *pContext, uint64_t *pA,
                                                   const uint64_t *pB, uint32_t nWord) noexcept;
NSL_EXPORT void NXS_JIT_ROUTINE RoutineGroupPackedImmediate(NXSKovara2Processor::Context *pContext, uint64_t *pA,
                                                            const uint64_t *pB, uint32_t nWord) noexcept;
NSL_EXPORT void NXS_JIT_ROUTINE RoutineGroupVector(NXSKovara2Processor::Context *pContext, uint64_t *pA,
                                                   const uint64_t *pB, uint32_t nWord) noexcept;
NSL_EXPORT void NXS_JIT_ROUTINE RoutineGroupSelect(NXSKovara2Processor::Context *pContext, uint64_t *pA,
                                                   const uint64_t *pB, uint32_t nWord) noexcept;

// One memory instruction (or a fused pair of them) as its cold path redoes
// it.  Kept in the code buffer's constant area next to the stub.
struct MemoryAccess
{
    enum : uint8_t
    {
        formBase = 0,  // 0x80 to 0x87: [base + index << scale + disp]
        formFrame = 1, // 0x88 to 0x8B: [bp + index << scale + disp] in the stack
    };
    uint8_t nForm;
    uint8_t bStore;
    uint8_t nType;
    uint8_t nRegister;
    uint8_t nBase;
    uint8_t nIndex; // 0xFF: none
    uint8_t nScale;
    uint8_t bPair;
    int32_t nDisp;
    // ip low of the instruction, after it, and after the second of a pair.
    uint32_t nIP;
    uint32_t nNextIP;
    uint32_t nPairNextIP;
};

// Performs the access as the interpreter does, through the context's own
// load and store functions (a failed base-form load stores 0 and raises
// 0x100, a failed store raises 0x200 and writes nothing, a failed frame
// access changes nothing and leaves ip at the instruction), one half after
// the other, and sets ip where the interpreter's ip would stand.  nWord is
// the address of the MemoryAccess record.
NSL_EXPORT void NXS_JIT_ROUTINE RoutineMemoryAccess(NXSKovara2Processor::Context *pContext, uint64_t *pA,
                                                    const uint64_t *pB, uint32_t nWord) noexcept;
// The interrupt bits of an add.sp that has moved sp: 0x1 when the stack
// offset (unsigned) exceeds the stack length, 0x2000 when it is not a
// multiple of 8.
NSL_EXPORT void NXS_JIT_ROUTINE RoutineStackAdjustBits(NXSKovara2Processor::Context *pContext, uint64_t *pA,
                                                       const uint64_t *pB, uint32_t nWord) noexcept;
// add.sp: sp low += nWord (the high word stays).
NSL_EXPORT void NXS_JIT_ROUTINE RoutineAdjustStack(NXSKovara2Processor::Context *pContext, uint64_t *pA,
                                                   const uint64_t *pB, uint32_t nWord) noexcept;
// Fills entry k of the JIT's translation cache (the context's write cache)
// for the segment from the read cache, translating first when the read
// cache does not hold the segment (a failed translation leaves size 0).
NSL_EXPORT void NXS_JIT_ROUTINE RoutineRefillTranslation(NXSKovara2Processor::Context *pContext, uint32_t nSegment,
                                                         uint32_t nEntry, uint32_t nLow) noexcept;
// System call nNumber of compiled code, ip set to nNext.  A native the VM
// runs in place (StandardVM::FindDirectSystemCall) is called here, the
// context out of the running count as in the run loop's call unless the
// native is lock-free; then 0 when
// nothing stops the code (the address caches flushed as a resumed run
// flushes them, unless the native keeps caches and no other data object
// was removed meanwhile), else 1 with the native's exception raised, or the run
// state bit when a prepared record may no longer hold or the caller was
// stopped, or the bits left pending.  Any other native: the call is raised for the run loop, 1.
NSL_EXPORT uint32_t NXS_JIT_ROUTINE RoutineSystemCall(NXSKovara2Processor::Context *pContext, uint32_t nNumber,
                                                      uint32_t nNext) noexcept;

} // namespace NXSKovara2JIT
