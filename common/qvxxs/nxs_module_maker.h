// The module maker: builds an executable module in memory, instruction by
// instruction, for the Velnor compiler and for every VM and JIT test.
//
// Four growable streams (code, global, constant, shared data) are copied
// into the module's images by Finish, which also gives the code image its
// two shadows (shadow 1 a copy of the code).  Positions are byte offsets in
// the code stream; encodings are the machine's (little-endian immediates).
//
// A request the encoding cannot express (a base register above 127, an
// index register above 127 with a base of r0 to r15, a base above 15 with
// an index that cannot take its place, register numbers outside 0 to 255)
// is never dropped silently: the maker writes the undefined opcode 0x8C for
// the whole length of the form (it raises the invalid-instruction interrupt
// if reached) and counts an encoding error, which the compiler reads to
// decline the function.  Finish counts one too when one of the maker's own
// code offsets lies outside the code.
#pragma once

#include "common/kovara/ksys_smart_buffer.h"
#include "common/qvxxs/nxs_executable_module.h"

namespace NXSKovara2 {

class NSL_EXPORT ExecutableModuleMaker : public ExecutableModule
{
    NSL_DECLARE_RUNTIME_CLASS(ExecutableModuleMaker)

public:
    // One entry of the source map.
    struct SourceMark
    {
        uint32_t nPosition;
        void *pObject;
        uint32_t nValue;
    };

    ExecutableModuleMaker();
    virtual ~ExecutableModuleMaker();

    // Header bytes cleared, then 1, 64, 257, 0, 4096, 4096, -1, -1, -1.
    void InitializeHeader();
    uint32_t GetPosition();

    // Opens a function at the current position (attribute 0x20, size 0),
    // replacing a record of the same name.
    void BeginFunction(const wchar_t *pwszName);
    // Size = current position - start; closes it.
    void EndFunction();
    // Removes the open function from the table and closes it.
    void CancelFunction();
    bool IsFunctionOpen() const { return m_pFunction != nullptr; }

    // d = load T at [base + index x scale + disp]; base 9 means the frame
    // forms; index -1 for none.
    void EmitLoad(int d, uint8_t nType, int nBase, int32_t nDisp, int nIndex = -1);
    // Store v as T at [base + disp]; base 9 the frame form.
    void EmitStore(int v, uint8_t nType, int nBase, int32_t nDisp);
    void EmitMoveImmediate(int d, uint64_t nValue);
    void EmitLoadInteger(int d, int64_t nValue);
    void EmitLoadReal(int d, double rValue);
    // acc = the address of the text (placed in the constant stream); null
    // text loads 0.
    void EmitLoadString(const wchar_t *pwszText);
    // Nothing when d = s.
    void EmitMove(int d, int s);
    void EmitAddImmediate(int d, int s, int32_t nImmediate);
    void EmitMultiplyImmediate(int d, int s, int32_t nImmediate);
    void EmitPush(int r);
    void EmitPop(int r);
    void EmitPushRange(int r, int n);
    void EmitPopRange(int r, int n);
    // Returns the position of the immediate.
    uint32_t EmitAdjustStack(int32_t nImmediate);
    // Write at a position, the stream position kept.
    void PatchWord(uint32_t nPosition, uint32_t nValue);
    void WriteAt(uint32_t nPosition, const void *pBytes, uint32_t nLength);
    // Each returns the position after the instruction.
    uint32_t EmitJump(uint32_t nTarget);
    uint32_t EmitJumpIfSet(int r, uint32_t nTarget);
    uint32_t EmitForwardJumpIfClear(int r);
    // Points the jump that ends at nAfter at the target.
    void PatchForwardJump(uint32_t nAfter, uint32_t nTarget);
    void EmitNativeCall(const wchar_t *pwszName);
    int AddNativeName(const wchar_t *pwszName);
    void AddNativeReference(uint32_t nPosition);
    void EmitReturn();
    void EmitDoubleFunction(int f, int d, int s);
    // acc = pcmp.ne.sd acc, #zero.
    void EmitLaneTest();
    void EmitBytes(uint8_t nOpcode, uint8_t a);
    void EmitBytes(uint8_t nOpcode, uint8_t a, uint8_t b);
    void EmitBytes(uint8_t nOpcode, uint8_t a, uint8_t b, uint8_t c);
    void EmitBytes(const void *pBytes, uint32_t nLength);

    // Equal positions keep their order of insertion.
    void AddSourceMark(uint32_t nPosition, void *pObject, uint32_t nValue);
    // The last mark at or before the position; the first mark when none
    // is; null for an empty map.
    const SourceMark *FindSourceMark(uint32_t nPosition) const;
    uint32_t GetSourceMarkCount() const { return m_arrayMarks.GetLength(); }

    // The registers that own references while one instruction that can
    // fault runs, for the unwind of that fault: each byte names a register
    // (low 7 bits) and the kind of its reference (bit 7).  Instructions are
    // marked in the order of their positions; later marks of a position
    // that does not advance are dropped.  A mark of stack slots (nSlotBase
    // other than ownersInRegisters) names instead the 64-bit slot at
    // sp + nSlotBase + 8 * n for each byte n (low 7 bits): registers saved
    // on the stack across a call.
    enum : uint32_t
    {
        ownersInRegisters = 0xFFFFFFFFu,
    };
    struct OwnerMark
    {
        uint32_t nStart;
        uint32_t nEnd;
        uint32_t nFirst;
        uint32_t nCount;
        uint32_t nSlotBase;
    };
    void AddOwnerMark(uint32_t nStart, uint32_t nEnd, const uint8_t *pRegisters, uint32_t nCount,
                      uint32_t nSlotBase = ownersInRegisters);
    // The mark of the instruction that holds the position, or null.
    const OwnerMark *FindOwnerMark(uint32_t nPosition) const;
    const uint8_t *GetOwnerRegisters(const OwnerMark &mark) const { return m_arrayOwners.GetBuffer() + mark.nFirst; }

    // Copies the streams into the images; 0, or 1 when memory runs out or
    // a code offset of the maker's lists lies outside the code (counted as
    // an encoding error).
    int Finish();

    uint32_t GetEncodingErrors() const { return m_nEncodingErrors; }
    KSystem::KSmartBuffer &GetCodeStream() { return m_streamCode; }
    KSystem::KSmartBuffer &GetGlobalStream() { return m_streamGlobal; }
    KSystem::KSmartBuffer &GetConstantStream() { return m_streamConstant; }
    KSystem::KSmartBuffer &GetSharedStream() { return m_streamShared; }

protected:
    void Emit(const uint8_t *pBytes, uint32_t nLength);
    // The undefined opcode for nLength bytes, and one more encoding error.
    void EmitUnencodable(uint32_t nLength);
    // 0x98 and 0x99: d, s, imm32.
    void EmitRegisterImmediate(uint8_t nOpcode, int d, int s, int32_t nImmediate);
    void EmitMemory(uint8_t nOpcode, int r, uint8_t nType, int nBase, int32_t nDisp, int nIndex);
    // The index of the first mark whose position is greater.
    uint32_t FirstMarkAfter(uint32_t nPosition) const;
    static int CopyStream(KSystem::KSmartBuffer &stream, Buffer &buffer);

    KSystem::KSmartBuffer m_streamCode;
    KSystem::KSmartBuffer m_streamGlobal;
    KSystem::KSmartBuffer m_streamConstant;
    KSystem::KSmartBuffer m_streamShared;
    KSystem::KArray<SourceMark> m_arrayMarks;
    KSystem::KArray<OwnerMark> m_arrayOwnerMarks;
    KSystem::KArray<uint8_t> m_arrayOwners;
    KSystem::KString m_strFunction;
    FunctionInfo *m_pFunction;
    uint32_t m_nEncodingErrors;
};

} // namespace NXSKovara2
