#include "jit/jit_harness.h"

#include "support/guard_page_allocator.h"
#include "support/k2_assembler.h"

#include "common/qvxxs/nxs_instruction.h"
#include "common/qvxxs/nxs_processor.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace NXSKovara2JIT;
using namespace NXSKovara2Processor;

namespace qvxxs_test {

namespace {

uint32_t U32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The decoded operands of a memory instruction.
struct MemoryForm
{
    bool bValid = false;
    bool bFrame = false;
    bool bStore = false;
    int nMode = 0;
    int nType = 0;
    int nRegister = 0;
    int nBase = 0;
    int nIndex = -1;
    int nScale = 0;
    int32_t nDisp = 0;
    uint32_t nLength = 0;
};

MemoryForm DecodeMemory(const uint8_t *p)
{
    MemoryForm form;
    const uint8_t op = p[0];
    if (op >= 0x80 && op <= 0x87)
    {
        const uint8_t m = p[1];
        form.bValid = true;
        form.bStore = op >= 0x84;
        form.nMode = op & 3;
        form.nType = m & 7;
        form.nBase = (m >> 3) & 15;
        const bool bIndexed = (form.nMode & 2) != 0;
        if (bIndexed)
        {
            form.nIndex = p[2] & 0x7F;
            form.nScale = ((m >> 7) << 1) | (p[2] >> 7);
        }
        form.nRegister = bIndexed ? p[3] : p[2];
        if (form.nMode & 1)
            form.nDisp = static_cast<int32_t>(U32(p + (bIndexed ? 4 : 3)));
        form.nLength = static_cast<uint32_t>(GetInstructionLength(op));
    }
    else if (op >= 0x88 && op <= 0x8B)
    {
        const uint8_t f = p[1];
        form.bValid = true;
        form.bFrame = true;
        form.bStore = op >= 0x8A;
        form.nType = f & 7;
        form.nScale = f >> 5;
        const bool bIndexed = (op & 1) != 0;
        form.nMode = bIndexed ? 3 : 1;
        form.nIndex = bIndexed ? p[2] : -1;
        form.nRegister = bIndexed ? p[3] : p[2];
        form.nDisp = static_cast<int32_t>(U32(p + (bIndexed ? 4 : 3)));
        form.nLength = static_cast<uint32_t>(GetInstructionLength(op));
    }
    return form;
}

// The second instruction of a fused memory pair: the same form on r+1 at
// the next slot (a zero-extended word pair: a move of #zero into r+1).
bool IsMemoryPair(const MemoryForm &a, const uint8_t *pNext, uint32_t nLeft)
{
    if (nLeft < 3)
        return false;
    if (a.nType == dataUInt32 && !a.bStore)
        return pNext[0] == opMove && pNext[1] == ((a.nRegister + 1) & 0xFF) && pNext[2] == registerZero;
    const MemoryForm b = DecodeMemory(pNext);
    return b.bValid && b.bFrame == a.bFrame && b.bStore == a.bStore && b.nMode == a.nMode && b.nType == a.nType &&
           b.nBase == a.nBase && b.nIndex == a.nIndex && b.nScale == a.nScale &&
           b.nRegister == ((a.nRegister + 1) & 0xFF) &&
           b.nDisp == a.nDisp + static_cast<int32_t>(GetDataTypeSize(a.nType)) && (a.nMode & 1) != 0;
}

// Two-register forms on r and r+1.
bool IsRegisterPair(const uint8_t *p, const uint8_t *pNext, uint32_t nLength, uint32_t nLeft, bool bSameSource)
{
    if (nLeft < nLength || pNext[0] != p[0] || pNext[1] != ((p[1] + 1) & 0xFF))
        return false;
    if (nLength >= 3 && pNext[2] != (bSameSource ? p[2] : ((p[2] + 1) & 0xFF)))
        return false;
    for (uint32_t i = 3; i < nLength; ++i)
    {
        if (pNext[i] != p[i])
            return false;
    }
    return true;
}

} // namespace

JitCompilation::JitCompilation()
{
    for (X86GenericAssembler *pAssembler : {&m_main, &m_side})
        pAssembler->SetCallConvention(true, X86::ECX, X86::EDX, X86::EAX, X86::EAX, 2);
    m_main.SetBuffers(&m_mainBuffer, &m_sideBuffer);
    m_side.SetBuffers(&m_sideBuffer, nullptr);
}

JitCompilation::~JitCompilation() {}

uint8_t *JitCompilation::CompileLine(const uint8_t *pCode, uint32_t nLength, uint32_t nStart, bool bPairs)
{
    X86GenericAssembler &a = m_main;
    X86GenericAssembler &side = m_side;
    uint8_t *pEntry = a.GetCurrentBuffer()->GetCurrentAddress();
    a.EmitEntry();
    uint32_t ip = nStart;
    while (ip < nLength)
    {
        const uint8_t *p = pCode + ip;
        const uint8_t op = p[0];
        const uint32_t n = static_cast<uint32_t>(GetInstructionLength(op));
        const uint32_t next = ip + n;
        const uint32_t nLeft = nLength - next;
        a.SetInstructionIP(ip);
        const MemoryForm memory = DecodeMemory(p);
        if (memory.bValid)
        {
            const bool bPair = bPairs && IsMemoryPair(memory, pCode + next, nLeft);
            const uint32_t nSecond = bPair ? static_cast<uint32_t>(GetInstructionLength(pCode[next])) : 0;
            Fixup fixup;
            if (memory.bFrame)
                fixup = memory.bStore ? a.StoreFrame(nullptr, memory.nIndex >= 0, memory.nType, memory.nRegister,
                                                     memory.nIndex, memory.nScale, memory.nDisp, bPair)
                                      : a.LoadFrame(nullptr, memory.nIndex >= 0, memory.nType, memory.nRegister,
                                                    memory.nIndex, memory.nScale, memory.nDisp, bPair);
            else
                fixup = memory.bStore ? a.Store(nullptr, memory.nMode, memory.nType, memory.nRegister, memory.nBase,
                                                memory.nIndex, memory.nScale, memory.nDisp, bPair)
                                      : a.Load(nullptr, memory.nMode, memory.nType, memory.nRegister, memory.nBase,
                                               memory.nIndex, memory.nScale, memory.nDisp, bPair);
            if (fixup != nullptr)
            {
                MemoryAccess access = {};
                access.nForm = memory.bFrame ? MemoryAccess::formFrame : MemoryAccess::formBase;
                access.bStore = memory.bStore;
                access.nType = static_cast<uint8_t>(memory.nType);
                access.nRegister = static_cast<uint8_t>(memory.nRegister);
                access.nBase = static_cast<uint8_t>(memory.nBase);
                access.nIndex = memory.nIndex < 0 ? 0xFF : static_cast<uint8_t>(memory.nIndex);
                access.nScale = static_cast<uint8_t>(memory.nScale);
                access.bPair = bPair;
                access.nDisp = memory.nDisp;
                access.nIP = ip;
                access.nNextIP = next;
                access.nPairNextIP = next + nSecond;
                a.PatchJump(fixup, side.EmitMemoryStub(access));
            }
            ip = next + nSecond;
            continue;
        }
        bool bPair = false;
        Fixup fixup = nullptr;
        uint8_t *pStub = nullptr;
        auto pairOf = [&](bool bSameSource) {
            bPair = bPairs && IsRegisterPair(p, pCode + next, n, nLeft, bSameSource);
            return bPair;
        };
        switch (op)
        {
        case 0x90:
            a.Move(p[1], p[2], pairOf(false));
            break;
        case 0x92:
            a.ConvertF2I(p[1], p[2]);
            break;
        case 0x93:
            a.ConvertI2F(p[1], p[2]);
            break;
        case 0x94:
            a.ShiftRightLogicalImm(p[1], p[2], p[3], pairOf(false));
            break;
        case 0x95:
            a.ShiftRightArithImm(p[1], p[2], p[3], pairOf(false));
            break;
        case 0x96:
            a.ShiftLeftImm(p[1], p[2], p[3], pairOf(false));
            break;
        case 0x97:
            bPair = bPairs && nLeft >= 4 && pCode[next] == 0x97 && pCode[next + 1] == ((p[1] + 1) & 0xFF) &&
                    pCode[next + 2] == ((p[2] + 1) & 0xFF) && pCode[next + 3] == ((p[3] + 1) & 0xFF);
            a.MaskMove(p[1], p[2], p[3], bPair);
            break;
        case 0x98:
            a.AddImm(p[1], p[2], static_cast<int32_t>(U32(p + 3)), pairOf(false));
            break;
        case 0x99:
            a.MulImm(p[1], p[2], static_cast<int32_t>(U32(p + 3)), pairOf(false));
            break;
        case 0x9A:
            fixup = a.AdjustStack(ip, static_cast<int32_t>(U32(p + 1)));
            pStub = side.EmitStackAdjustStub(static_cast<int32_t>(next));
            break;
        case 0x9B:
            a.MoveImm64(p[1], U32(p + 2), U32(p + 6));
            break;
        case 0x9C:
            a.Neg(p[1]);
            break;
        case 0x9D:
            a.Not(p[1]);
            break;
        case 0x9E:
            a.FNeg(p[1]);
            break;
        case 0xA0:
            a.Add(p[1], p[2], pairOf(false));
            break;
        case 0xA1:
            a.Sub(p[1], p[2], pairOf(false));
            break;
        case 0xA2:
            a.Mul(p[1], p[2], pairOf(false));
            break;
        case 0xA3:
        case 0xA4:
        case 0xBA:
        case 0xBB:
        case 0xBC:
        case 0xBD: {
            typedef Fixup (Kovara2Assembler::*Division)(uint8_t *, int, int);
            const Division forms[] = {&Kovara2Assembler::Div,    &Kovara2Assembler::Mod,   &Kovara2Assembler::DivQD,
                                      &Kovara2Assembler::IDivQD, &Kovara2Assembler::ModQD, &Kovara2Assembler::IModQD};
            const int k = op <= 0xA4 ? op - 0xA3 : op - 0xBA + 2;
            fixup = (a.*forms[k])(nullptr, p[1], p[2]);
            pStub = side.EmitInterruptStub(interruptZeroDivision, static_cast<int32_t>(next));
            break;
        }
        case 0xA5:
            a.And(p[1], p[2], pairOf(false));
            break;
        case 0xA6:
            a.Or(p[1], p[2], pairOf(false));
            break;
        case 0xA7:
            a.Xor(p[1], p[2], pairOf(false));
            break;
        case 0xA8:
            a.ShiftRightLogical(p[1], p[2], pairOf(true));
            break;
        case 0xA9:
            a.ShiftRightArith(p[1], p[2], pairOf(true));
            break;
        case 0xAA:
            a.ShiftLeft(p[1], p[2], pairOf(true));
            break;
        case 0xAB:
            a.SignExtend32(p[1], p[2]);
            break;
        case 0xAC:
            a.SignExtend16(p[1], p[2]);
            break;
        case 0xAD:
            a.SignExtend8(p[1], p[2]);
            break;
        case 0xB0:
            a.FAdd(p[1], p[2], pairOf(false));
            break;
        case 0xB1:
            a.FSub(p[1], p[2], pairOf(false));
            break;
        case 0xB2:
            a.FMul(p[1], p[2], pairOf(false));
            break;
        case 0xB3:
            a.FDiv(p[1], p[2], pairOf(false));
            break;
        case 0xB8:
            a.MulDQ(p[1], p[2]);
            break;
        case 0xB9:
            a.IMulDQ(p[1], p[2]);
            break;
        case 0xD0:
            fixup = a.JumpForward();
            pStub = side.EmitInterruptStub(0, static_cast<int32_t>(next + U32(p + 1)));
            break;
        case 0xD1:
            a.JumpIndirect(p[1]);
            a.EmitExit(-1);
            break;
        case 0xD2:
        case 0xD3:
            fixup = op == 0xD2 ? a.CnJump(p[1]) : a.CJump(p[1]);
            pStub = side.EmitInterruptStub(0, static_cast<int32_t>(next + U32(p + 2)));
            break;
        case 0xD4:
            a.PatchJump(a.PushReturn(next), side.EmitInterruptStub(interruptStackExtension, static_cast<int32_t>(ip)));
            a.EmitExit(static_cast<int32_t>(U32(p + 1)));
            break;
        case 0xD5:
            a.PatchJump(a.PushReturn(next), side.EmitInterruptStub(interruptStackExtension, static_cast<int32_t>(ip)));
            a.JumpIndirect(p[1]);
            a.EmitExit(-1);
            break;
        case 0xD6:
            a.SysCall(U32(p + 1));
            a.EmitExit(static_cast<int32_t>(next));
            break;
        case 0xD7:
            a.SysCallIndirect(p[1]);
            a.EmitExit(static_cast<int32_t>(next));
            break;
        case 0xD8:
            a.PatchJump(a.Ret(), side.EmitInterruptStub(interruptMemoryRead, static_cast<int32_t>(ip)));
            a.EmitExit(-1);
            break;
        case 0xDC:
        case 0xDE:
            fixup = a.Push(p[1], op == 0xDC ? 1 : p[2]);
            pStub = side.EmitInterruptStub(interruptStackExtension, static_cast<int32_t>(ip));
            break;
        case 0xDD:
        case 0xDF:
            fixup = a.Pop(p[1], op == 0xDD ? 1 : p[2]);
            pStub = side.EmitInterruptStub(interruptMemoryRead, static_cast<int32_t>(ip));
            break;
        case 0xE0:
            if (p[1] == 4 || p[1] == 5)
                a.PrefetchTLB(p[1] - 4, p[2]);
            else if (p[1] == 8 || p[1] == 9)
                a.UnfetchTLB(p[1] - 8, p[2]);
            break;
        case 0xE1:
            a.DoubleFunction(p[1], p[2], p[3]);
            break;
        case 0xE2: {
            const bool bShift = p[1] == 32 || p[1] == 33 || p[1] == 40 || p[1] == 41 || p[1] == 48 || p[1] == 49;
            bPair = bPairs && nLeft >= 4 && pCode[next] == 0xE2 && pCode[next + 1] == p[1] &&
                    pCode[next + 2] == ((p[2] + 1) & 0xFF) && pCode[next + 3] == (bShift ? p[3] : (p[3] + 1) & 0xFF);
            a.PackedOp(p[1], p[2], p[3], bPair);
            break;
        }
        case 0xE3:
            bPair = bPairs && nLeft >= 5 && pCode[next] == 0xE3 && pCode[next + 1] == p[1] &&
                    pCode[next + 2] == ((p[2] + 1) & 0xFF) && pCode[next + 3] == ((p[3] + 1) & 0xFF) &&
                    pCode[next + 4] == p[4];
            a.PackedImmOp(p[1], p[2], p[3], p[4], bPair);
            break;
        case 0xE4:
            a.Float32Op(p[1], p[2], p[3]);
            break;
        case 0xE5:
            a.VectorSelect(p[1], p[2], p[3], p[4]);
            break;
        case 0xFE:
            break;
        default:
            if (op >= 0xC0 && op <= 0xCD)
            {
                a.Compare(op - 0xC0, p[1], p[2], pairOf(false));
                break;
            }
            // Anything else is left to the interpreter.
            a.EmitExit(static_cast<int32_t>(ip));
            break;
        }
        if (fixup != nullptr)
            a.PatchJump(fixup, pStub);
        ip = next + (bPair ? n : 0);
    }
    a.EmitExit(static_cast<int32_t>(nLength));
    return pEntry;
}

bool JitCompilation::Compile(Machine &machine, const std::vector<uint32_t> &entries, bool bPairs)
{
    NXSKovara2::DualBufferObject &image = machine.Module().GetCodeImage();
    if (image.AllocateShadows() != 0)
        return false;
    std::vector<uint8_t> code(image.GetData(), image.GetData() + machine.CodeLength());
    std::vector<uint32_t> starts = {0};
    starts.insert(starts.end(), entries.begin(), entries.end());
    // Each entry's table word takes 4 bytes: entries closer than that would
    // overwrite each other's addresses.
    for (size_t i = 0; i < starts.size(); ++i)
    {
        for (size_t j = 0; j < i; ++j)
        {
            if ((starts[i] > starts[j] ? starts[i] - starts[j] : starts[j] - starts[i]) < 4)
                return false;
        }
    }
    std::vector<uint8_t *> stubs;
    for (uint32_t nStart : starts)
        stubs.push_back(CompileLine(code.data(), static_cast<uint32_t>(code.size()), nStart, bPairs));
    m_mainBuffer.Finalize();
    m_sideBuffer.Finalize();
    if (m_mainBuffer.HasFailed() || m_sideBuffer.HasFailed())
        return false;
    for (size_t i = 0; i < starts.size(); ++i)
    {
        const uint32_t nEntry = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stubs[i]));
        memcpy(image.GetShadow(0) + starts[i], &nEntry, 4);
        image.GetData()[starts[i]] = opEnterNative;
    }
    return machine.Context().SelectCode() == 0;
}

bool PrepareMachine(Machine &machine, const JitCase &row, std::string *pError)
{
    if (row.bytes.empty())
    {
        if (!machine.Load(row.text + "\nsyscall 0", pError))
            return false;
    }
    else
    {
        std::vector<uint8_t> code = row.bytes;
        code.insert(code.end(), {opSysCall, 0, 0, 0, 0});
        if (!machine.LoadBytes(code))
            return false;
    }
    for (uint32_t i = 0; i < Machine::DataLength; ++i)
        machine.Data()[i] = static_cast<uint8_t>(0x11 * i + 0x80);
    for (uint32_t i = 0; i < Machine::StackLength; ++i)
        machine.Stack()[i] = static_cast<uint8_t>(0x37 * i + 1);
    for (const JitValue &value : row.in)
    {
        uint64_t v = value.v;
        if (value.kind == JitValue::data)
            v = machine.DataAddress(0) + value.v;
        else if (value.kind == JitValue::stack)
            v = machine.StackAddress(0) + value.v;
        else if (value.kind == JitValue::code)
            v = (static_cast<uint64_t>(machine.CodeHandle()) << 32) + value.v;
        machine.Reg(value.r) = v;
    }
    return true;
}

void ExpectSameAsInterpreter(const JitCase &row, bool bGuarded)
{
    SCOPED_TRACE((row.bytes.empty() ? row.text : ListCode(row.bytes.data(), static_cast<uint32_t>(row.bytes.size()))) +
                 (row.bPairs ? " (pairs)" : ""));
    std::unique_ptr<GuardPageScope> scope(bGuarded ? new GuardPageScope : nullptr);
    Machine reference(bGuarded), compiled(bGuarded);
    std::string error;
    ASSERT_TRUE(PrepareMachine(reference, row, &error)) << error;
    ASSERT_TRUE(PrepareMachine(compiled, row, &error)) << error;
    JitCompilation compilation;
    ASSERT_TRUE(compilation.Compile(compiled, row.entries, row.bPairs));
    const uint32_t nExpected = reference.Run();
    const uint32_t nBits = compiled.Run();
    EXPECT_EQ(nExpected, nBits) << "interrupt bits";
    EXPECT_EQ(reference.Context().m_ip, compiled.Context().m_ip) << "ip";
    for (int r = 0; r < 256; ++r)
        EXPECT_EQ(reference.Reg(r), compiled.Reg(r)) << "r" << r;
    EXPECT_EQ(0, memcmp(reference.Data(), compiled.Data(), Machine::DataLength)) << "data";
    EXPECT_EQ(0, memcmp(reference.Stack(), compiled.Stack(), Machine::StackLength)) << "stack";
}

void ExpectSameAsInterpreter(const std::vector<JitCase> &rows, bool bGuarded)
{
    for (const JitCase &row : rows)
        ExpectSameAsInterpreter(row, bGuarded);
}

} // namespace qvxxs_test
