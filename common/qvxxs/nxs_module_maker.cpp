/*
 * Builds an executable module in memory by appending encoded instructions to a code stream and
 * text to a constant stream. Functions are bracketed by a begin and an end or cancel call, which
 * record their place in the code. Jumps and stack adjustments can be emitted first and patched
 * once their values are known. Failures do not stop emission; they are counted in
 * m_nEncodingErrors, and operands that cannot be encoded are replaced by undefined opcodes of
 * equal length. Source and owner marks relate code positions to their origin. Finish comes last
 * and copies the streams into the module's images.
 */
#include "common/qvxxs/nxs_module_maker.h"

#include "base/nsl_little_endian.h"
#include "common/qvxxs/nxs_instruction.h"

#include <cmath>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::ExecutableModuleMaker, NXSKovara2::ExecutableModule)

namespace NXSKovara2 {

using namespace NXSKovara2Processor;

namespace {

// Register numbers are plain ints until this test passes, so that -1 or 256 is caught before the
// cast to a byte could turn it into a valid register.
bool IsRegister(int r)
{
    return r >= 0 && r <= 255;
}

uint8_t *Put32(uint8_t *p, uint32_t v)
{
    nsl::PutU32(p, v);
    return p + 4;
}

} // namespace

ExecutableModuleMaker::ExecutableModuleMaker() : m_pFunction(nullptr), m_nEncodingErrors(0)
{
    SetInProcess(true);
}

ExecutableModuleMaker::~ExecutableModuleMaker()
{
}

void ExecutableModuleMaker::InitializeHeader()
{
    uint8_t bytes[ModuleHeader::Size] = {};
    // Loading zero bytes first gives the fields not assigned below a defined value.
    m_header.Load(bytes);
    m_header.nWord0 = 1;
    m_header.nWord4 = 64;
    m_header.nWord8 = 257;
    m_header.nStackSize = 4096;
    m_header.nHeapSize = 4096;
    m_header.nMainEntry = -1;
    m_header.nStaticInitializer = -1;
    m_header.nWord32 = 0xFFFFFFFFu;
}

uint32_t ExecutableModuleMaker::GetPosition()
{
    return static_cast<uint32_t>(m_streamCode.GetPosition());
}

void ExecutableModuleMaker::BeginFunction(const wchar_t *pwszName)
{
    FunctionInfo *pInfo = new FunctionInfo;
    // Cleared before anything can fail, so that after an error EndFunction and CancelFunction find
    // no open function and do nothing.
    m_pFunction = nullptr;
    m_strFunction.SetString(pwszName != nullptr ? pwszName : L"");
    if (pInfo == nullptr) {
        ++m_nEncodingErrors;
        return;
    }
    pInfo->nAttributes = FunctionInfo::attributeCompile;
    // The start is the position of the next instruction to be emitted, so this call must come
    // before the function's first instruction.
    pInfo->nStart = GetPosition();
    m_pFunction = m_tableFunctions.Set(m_strFunction.GetBuffer(), m_strFunction.GetLength(), pInfo);
    if (m_pFunction == nullptr)
        ++m_nEncodingErrors;
}

void ExecutableModuleMaker::EndFunction()
{
    if (m_pFunction == nullptr)
        return;
    // The size is the distance from the start to the current position, so the last instruction
    // must already have been emitted.
    m_pFunction->nSize = static_cast<int32_t>(GetPosition() - m_pFunction->nStart);
    m_pFunction = nullptr;
}

void ExecutableModuleMaker::CancelFunction()
{
    if (m_pFunction == nullptr)
        return;
    // The entry is found again by the name that BeginFunction saved. Only the table entry goes;
    // code already emitted stays in the stream, so later positions are not shifted.
    const int nIndex = m_tableFunctions.Search(m_strFunction.GetBuffer(), m_strFunction.GetLength(), nullptr);
    if (nIndex >= 0)
        m_tableFunctions.RemoveAt(static_cast<uint32_t>(nIndex));
    m_pFunction = nullptr;
}

void ExecutableModuleMaker::Emit(const uint8_t *pBytes, uint32_t nLength)
{
    if (nLength != 0 && m_streamCode.Write(pBytes, nLength) != nLength)
        ++m_nEncodingErrors;
}

// Fills the place of an instruction that has no encoding, so positions after it are what they
// would have been. The length must not exceed the 16-byte buffer. If executed, the first byte
// raises the invalid-instruction interrupt.
void ExecutableModuleMaker::EmitUnencodable(uint32_t nLength)
{
    uint8_t bytes[16];
    std::memset(bytes, opUndefined, sizeof(bytes));
    Emit(bytes, nLength);
    ++m_nEncodingErrors;
}

// Expects opLoad or opStore and picks the shortest form for the address. The displacement, indexed
// and indexed-displacement opcodes are reached by adding 1, 2 and 3, so the opcode list must keep
// each family consecutive.
void ExecutableModuleMaker::EmitMemory(uint8_t nOpcode, int r, uint8_t nType, int nBase, int32_t nDisp, int nIndex)
{
    const bool bLoad = nOpcode == opLoad;
    // A base above r15 does not fit the mode byte and will be encoded as an index, so it already
    // counts as indexed for the length.
    const bool bIndexed = nIndex >= 0 || nBase > 15;
    const uint32_t nFormLength =
        nBase == registerBP ? (nIndex < 0 ? 7 : 8) : (bIndexed ? (nDisp != 0 ? 8 : 4) : (nDisp != 0 ? 7 : 3));
    if (!IsRegister(r) || nBase < 0 || nBase > 255 || nIndex > 255) {
        EmitUnencodable(nFormLength);
        return;
    }
    uint8_t bytes[8];
    uint8_t *p = bytes;
    // Any access based on bp takes a frame form, which always carries its displacement, even 0.
    // The type byte is written whole because its top three bits hold the index shift there.
    if (nBase == registerBP) {
        // The frame forms; an index may be any register.
        *p++ = nIndex < 0 ? (bLoad ? opLoadFrame : opStoreFrame) : (bLoad ? opLoadFrameIndex : opStoreFrameIndex);
        *p++ = nType;
        if (nIndex >= 0)
            *p++ = static_cast<uint8_t>(nIndex);
        *p++ = static_cast<uint8_t>(r);
        p = Put32(p, static_cast<uint32_t>(nDisp));
        Emit(bytes, static_cast<uint32_t>(p - bytes));
        return;
    }
    // M holds bases r0 to r15 and X indexes r0 to r127 (its bit 7 scales).
    int nEncodedBase = nBase, nX = nIndex;
    // Base r20 without an index becomes base r15 with index r20. Base r20 with index r5 becomes
    // base r5 with index r20, which works only at scale 1, since the shift would otherwise apply
    // to the wrong register. Base r20 with index r30 has no encoding.
    if (nBase > 15) {
        if (nBase <= 127 && nIndex < 0) {
            // [zp + base]: the compiler keeps zp at 0.
            nEncodedBase = registerZP;
            nX = nBase;
        } else if (nBase <= 127 && nIndex >= 0 && nIndex <= 15 && (nType & 0x80) == 0) {
            // The same address with base and index exchanged, scale 1.
            nEncodedBase = nIndex;
            nX = nBase;
        } else {
            EmitUnencodable(nFormLength);
            return;
        }
    } else if (nIndex > 127) {
        EmitUnencodable(nFormLength);
        return;
    }
    // Type and base share the byte with bit 7, the high bit of the scale: type 1 on sp gives 0x41,
    // and with 0x80 added 0xC1, an index scale of 4. Since nX stays below 128, the low scale bit
    // is always 0, so only scales 1 and 4 come out here.
    const uint8_t nMode = static_cast<uint8_t>((nEncodedBase << 3) | (nType & 0x87));
    if (nX < 0) {
        *p++ = static_cast<uint8_t>(nDisp != 0 ? nOpcode + 1 : nOpcode);
        *p++ = nMode;
        *p++ = static_cast<uint8_t>(r);
    } else {
        *p++ = static_cast<uint8_t>(nDisp != 0 ? nOpcode + 3 : nOpcode + 2);
        *p++ = nMode;
        *p++ = static_cast<uint8_t>(nX);
        *p++ = static_cast<uint8_t>(r);
    }
    // A zero displacement is left out, which saves four bytes; the opcode chosen above already
    // says whether one follows.
    if (nDisp != 0)
        p = Put32(p, static_cast<uint32_t>(nDisp));
    Emit(bytes, static_cast<uint32_t>(p - bytes));
}

void ExecutableModuleMaker::EmitLoad(int d, uint8_t nType, int nBase, int32_t nDisp, int nIndex)
{
    EmitMemory(opLoad, d, nType, nBase, nDisp, nIndex < 0 ? -1 : nIndex);
}

void ExecutableModuleMaker::EmitStore(int v, uint8_t nType, int nBase, int32_t nDisp)
{
    EmitMemory(opStore, v, nType, nBase, nDisp, -1);
}

void ExecutableModuleMaker::EmitMoveImmediate(int d, uint64_t nValue)
{
    if (!IsRegister(d)) {
        EmitUnencodable(10);
        return;
    }
    uint8_t bytes[10] = {opMoveImmediate, static_cast<uint8_t>(d)};
    // The low word comes first, so the two writes form one little-endian 64-bit value in the last
    // eight bytes of the instruction. EmitLoadString relies on that place.
    nsl::PutU32(bytes + 2, static_cast<uint32_t>(nValue));
    nsl::PutU32(bytes + 6, static_cast<uint32_t>(nValue >> 32));
    Emit(bytes, sizeof(bytes));
}

void ExecutableModuleMaker::EmitLoadInteger(int d, int64_t nValue)
{
    if (!IsRegister(d)) {
        EmitUnencodable(3);
        return;
    }
    // The shortest encoding wins: 0, 1 and -1 are copied from constant registers in 3 bytes, other
    // values up to 2147483647 in size are added to the zero register in 7, and the rest take the
    // 10-byte immediate. So 5 takes 7 bytes and 4294967296 takes 10.
    if (nValue == 0)
        EmitBytes(opMove, static_cast<uint8_t>(d), registerZero);
    else if (nValue == 1)
        EmitBytes(opMove, static_cast<uint8_t>(d), registerOne);
    else if (nValue == -1)
        EmitBytes(opMove, static_cast<uint8_t>(d), registerFill);
    else if (nValue >= -2147483647LL && nValue <= 2147483647LL)
        EmitAddImmediate(d, registerZero, static_cast<int32_t>(nValue));
    else
        EmitMoveImmediate(d, static_cast<uint64_t>(nValue));
}

void ExecutableModuleMaker::EmitLoadReal(int d, double rValue)
{
    if (!IsRegister(d)) {
        EmitUnencodable(3);
        return;
    }
    uint64_t nBits;
    // The bit pattern is compared and emitted, so a NaN, which fails the comparisons below, still
    // reaches the immediate unchanged.
    std::memcpy(&nBits, &rValue, sizeof(nBits));
    // Positive zero only: #zero has no sign bit, and -0.0 must keep it.
    if (nBits == 0)
        EmitBytes(opMove, static_cast<uint8_t>(d), registerZero);
    else if (rValue == 1.0)
        EmitBytes(opMove, static_cast<uint8_t>(d), registerReal1);
    else if (std::fabs(rValue - 3.14159265358979323846) < 1e-14)
        EmitBytes(opMove, static_cast<uint8_t>(d), registerPi);
    else
        EmitMoveImmediate(d, nBits);
}

void ExecutableModuleMaker::EmitLoadString(const wchar_t *pwszText)
{
    // A null text loads 0 into acc and adds neither a constant nor a relocation.
    if (pwszText == nullptr) {
        EmitLoadInteger(registerAcc, 0);
        return;
    }
    KSystem::KSmartBuffer &constants = m_streamConstant;
    const uint8_t zero[4] = {};
    // Each text starts at an even offset because it is made of 16-bit units; the position is taken
    // after this padding.
    if ((constants.GetPosition() & 1) != 0)
        constants.Write(zero, 1);
    const uint32_t nPosition = static_cast<uint32_t>(constants.GetPosition());
    const int nLength = KSystem::KString::TextLength(pwszText);
    for (int i = 0; i < nLength; ++i) {
        uint8_t unit[2];
        nsl::PutU16(unit, static_cast<uint16_t>(pwszText[i]));
        if (constants.Write(unit, 2) != 2)
            ++m_nEncodingErrors;
    }
    if (constants.Write(zero, 4) != 4)
        ++m_nEncodingErrors;
    // The high half is the handle of the constant table and the low half the text's offset in it.
    // The result always goes to acc, so its former value is lost.
    EmitMoveImmediate(registerAcc, (static_cast<uint64_t>(tableConstant << handleTableShift) << 32) | nPosition);
    // The relocation marks the immediate, not the opcode: an instruction emitted at 100 ends at
    // 110, so 102 is recorded.
    if (m_arrayRelocations[2].Add(GetPosition() - 8) < 0)
        ++m_nEncodingErrors;
}

void ExecutableModuleMaker::EmitMove(int d, int s)
{
    // A move onto itself emits nothing, so callers must not count on a fixed length.
    if (d == s)
        return;
    if (!IsRegister(d) || !IsRegister(s)) {
        EmitUnencodable(3);
        return;
    }
    EmitBytes(opMove, static_cast<uint8_t>(d), static_cast<uint8_t>(s));
}

void ExecutableModuleMaker::EmitRegisterImmediate(uint8_t nOpcode, int d, int s, int32_t nImmediate)
{
    if (!IsRegister(d) || !IsRegister(s)) {
        EmitUnencodable(7);
        return;
    }
    uint8_t bytes[7] = {nOpcode, static_cast<uint8_t>(d), static_cast<uint8_t>(s)};
    nsl::PutU32(bytes + 3, static_cast<uint32_t>(nImmediate));
    Emit(bytes, sizeof(bytes));
}

void ExecutableModuleMaker::EmitAddImmediate(int d, int s, int32_t nImmediate)
{
    EmitRegisterImmediate(opAddImmediate, d, s, nImmediate);
}

void ExecutableModuleMaker::EmitMultiplyImmediate(int d, int s, int32_t nImmediate)
{
    EmitRegisterImmediate(opMultiplyImmediate, d, s, nImmediate);
}

void ExecutableModuleMaker::EmitPush(int r)
{
    if (!IsRegister(r))
        EmitUnencodable(2);
    else
        EmitBytes(opPush, static_cast<uint8_t>(r));
}

void ExecutableModuleMaker::EmitPop(int r)
{
    if (!IsRegister(r))
        EmitUnencodable(2);
    else
        EmitBytes(opPop, static_cast<uint8_t>(r));
}

void ExecutableModuleMaker::EmitPushRange(int r, int n)
{
    if (!IsRegister(r) || n < 0 || n > 255)
        EmitUnencodable(3);
    else
        EmitBytes(opPushRange, static_cast<uint8_t>(r), static_cast<uint8_t>(n));
}

void ExecutableModuleMaker::EmitPopRange(int r, int n)
{
    if (!IsRegister(r) || n < 0 || n > 255)
        EmitUnencodable(3);
    else
        EmitBytes(opPopRange, static_cast<uint8_t>(r), static_cast<uint8_t>(n));
}

uint32_t ExecutableModuleMaker::EmitAdjustStack(int32_t nImmediate)
{
    uint8_t bytes[5] = {opAdjustStack};
    nsl::PutU32(bytes + 1, static_cast<uint32_t>(nImmediate));
    // The position returned is that of the immediate, one byte after the opcode, so the caller can
    // hand it to PatchWord when the amount becomes known later.
    const uint32_t nPosition = GetPosition() + 1;
    Emit(bytes, sizeof(bytes));
    return nPosition;
}

void ExecutableModuleMaker::PatchWord(uint32_t nPosition, uint32_t nValue)
{
    uint8_t bytes[4];
    nsl::PutU32(bytes, nValue);
    WriteAt(nPosition, bytes, sizeof(bytes));
}

void ExecutableModuleMaker::WriteAt(uint32_t nPosition, const void *pBytes, uint32_t nLength)
{
    if (nLength != 0 && m_streamCode.WriteAt(nPosition, pBytes, nLength) != nLength)
        ++m_nEncodingErrors;
}

uint32_t ExecutableModuleMaker::EmitJump(uint32_t nTarget)
{
    const uint32_t nPosition = GetPosition();
    uint8_t bytes[5] = {opJump};
    // Displacements count from the end of the instruction: a jump at 100 to 40 stores 40 - 105 =
    // -65, and the interpreter adds 105 back.
    nsl::PutU32(bytes + 1, nTarget - (nPosition + 5));
    Emit(bytes, sizeof(bytes));
    return GetPosition();
}

uint32_t ExecutableModuleMaker::EmitJumpIfSet(int r, uint32_t nTarget)
{
    const uint32_t nPosition = GetPosition();
    if (!IsRegister(r)) {
        EmitUnencodable(6);
        return GetPosition();
    }
    uint8_t bytes[6] = {opJumpIfSet, static_cast<uint8_t>(r)};
    nsl::PutU32(bytes + 2, nTarget - (nPosition + 6));
    Emit(bytes, sizeof(bytes));
    return GetPosition();
}

uint32_t ExecutableModuleMaker::EmitForwardJumpIfClear(int r)
{
    const uint32_t nPosition = GetPosition();
    if (!IsRegister(r)) {
        EmitUnencodable(6);
        return GetPosition();
    }
    uint8_t bytes[6] = {opJumpIfClear, static_cast<uint8_t>(r)};
    // The target is not known yet, so the displacement is computed as if it were offset 0. The
    // position returned is the one PatchForwardJump expects as nAfter.
    nsl::PutU32(bytes + 2, 0u - (nPosition + 6));
    Emit(bytes, sizeof(bytes));
    return GetPosition();
}

void ExecutableModuleMaker::PatchForwardJump(uint32_t nAfter, uint32_t nTarget)
{
    // A smaller value cannot be the end of a jump, and nAfter - 4 would wrap to a huge position.
    if (nAfter < 4) {
        ++m_nEncodingErrors;
        return;
    }
    // The displacement is the last four bytes of a jump and counts from its end. With nAfter = 106
    // and target 150, 44 is written at 102.
    PatchWord(nAfter - 4, nTarget - nAfter);
}

int ExecutableModuleMaker::AddNativeName(const wchar_t *pwszName)
{
    const int nIndex =
        m_listNatives.Add(pwszName != nullptr ? pwszName : L"", KSystem::KString::TextLength(pwszName));
    if (nIndex < 0)
        ++m_nEncodingErrors;
    return nIndex;
}

void ExecutableModuleMaker::AddNativeReference(uint32_t nPosition)
{
    if (m_arrayNativeReferences.Add(nPosition) < 0)
        ++m_nEncodingErrors;
}

void ExecutableModuleMaker::EmitNativeCall(const wchar_t *pwszName)
{
    const int nIndex = AddNativeName(pwszName);
    uint8_t bytes[5] = {opSysCall};
    // The call number is the name's index in the native list. If adding the name failed, the error
    // is already counted and -1 is written in its place.
    nsl::PutU32(bytes + 1, static_cast<uint32_t>(nIndex));
    Emit(bytes, sizeof(bytes));
    // The reference recorded is the offset of the four-byte call number, not of the opcode before
    // it.
    AddNativeReference(GetPosition() - 4);
}

void ExecutableModuleMaker::EmitReturn()
{
    const uint8_t nOpcode = opReturn;
    Emit(&nOpcode, 1);
}

void ExecutableModuleMaker::EmitDoubleFunction(int f, int d, int s)
{
    if (f < 0 || f > 255 || !IsRegister(d) || !IsRegister(s)) {
        EmitUnencodable(4);
        return;
    }
    EmitBytes(opDoubleGroup, static_cast<uint8_t>(f), static_cast<uint8_t>(d), static_cast<uint8_t>(s));
}

void ExecutableModuleMaker::EmitLaneTest()
{
    // acc is both the first operand and the register that receives the result, so its old value is
    // replaced.
    EmitBytes(opPackedGroup, 0x42, registerAcc, registerZero);
}

void ExecutableModuleMaker::EmitBytes(uint8_t nOpcode, uint8_t a)
{
    const uint8_t bytes[2] = {nOpcode, a};
    Emit(bytes, sizeof(bytes));
}

void ExecutableModuleMaker::EmitBytes(uint8_t nOpcode, uint8_t a, uint8_t b)
{
    const uint8_t bytes[3] = {nOpcode, a, b};
    Emit(bytes, sizeof(bytes));
}

void ExecutableModuleMaker::EmitBytes(uint8_t nOpcode, uint8_t a, uint8_t b, uint8_t c)
{
    const uint8_t bytes[4] = {nOpcode, a, b, c};
    Emit(bytes, sizeof(bytes));
}

void ExecutableModuleMaker::EmitBytes(const void *pBytes, uint32_t nLength)
{
    Emit(static_cast<const uint8_t *>(pBytes), nLength);
}

// Binary search for the first mark beyond nPosition, in an array sorted by position. Marks before
// nLow are at or below it and marks from nHigh on are above it. For marks at 0, 10, 10 and 20,
// position 10 gives 3 and position 25 gives 4, the length.
uint32_t ExecutableModuleMaker::FirstMarkAfter(uint32_t nPosition) const
{
    uint32_t nLow = 0, nHigh = m_arrayMarks.GetLength();
    while (nLow < nHigh) {
        const uint32_t nMiddle = (nLow + nHigh) / 2;
        if (m_arrayMarks[nMiddle].nPosition <= nPosition)
            nLow = nMiddle + 1;
        else
            nHigh = nMiddle;
    }
    return nLow;
}

void ExecutableModuleMaker::AddSourceMark(uint32_t nPosition, void *pObject, uint32_t nValue)
{
    // Before the first entry whose position is greater: equal positions
    // keep their order of insertion.
    const SourceMark mark = {nPosition, pObject, nValue};
    if (m_arrayMarks.InsertAt(FirstMarkAfter(nPosition), mark) < 0)
        ++m_nEncodingErrors;
}

const ExecutableModuleMaker::SourceMark *ExecutableModuleMaker::FindSourceMark(uint32_t nPosition) const
{
    if (m_arrayMarks.GetLength() == 0)
        return nullptr;
    const uint32_t nAfter = FirstMarkAfter(nPosition);
    // The last mark at or before the position applies, and of several at the same position the one
    // added last. A position ahead of the first mark gets that first mark.
    return m_arrayMarks.GetAt(nAfter == 0 ? 0 : nAfter - 1);
}

void ExecutableModuleMaker::AddOwnerMark(uint32_t nStart, uint32_t nEnd, const uint8_t *pRegisters, uint32_t nCount,
                                         uint32_t nSlotBase)
{
    const uint32_t nMarks = m_arrayOwnerMarks.GetLength();
    // Ranges must arrive in ascending order without overlap, because FindOwnerMark searches them
    // by halving. One that is empty, names no registers or starts before the previous end is
    // dropped without counting an error.
    if (nCount == 0 || nEnd <= nStart || (nMarks != 0 && m_arrayOwnerMarks[nMarks - 1].nEnd > nStart))
        return;
    // The mark stores the index its first register will have in the shared owner array, so the
    // length must be read before the loop adds to it.
    const OwnerMark mark = {nStart, nEnd, m_arrayOwners.GetLength(), nCount, nSlotBase};
    for (uint32_t i = 0; i < nCount; ++i)
    {
        if (m_arrayOwners.Add(pRegisters[i]) < 0)
        {
            // The mark is added only after all its registers, so a failure here leaves no mark
            // that refers to missing entries.
            ++m_nEncodingErrors;
            return;
        }
    }
    if (m_arrayOwnerMarks.Add(mark) < 0)
        ++m_nEncodingErrors;
}

const ExecutableModuleMaker::OwnerMark *ExecutableModuleMaker::FindOwnerMark(uint32_t nPosition) const
{
    uint32_t nLow = 0, nHigh = m_arrayOwnerMarks.GetLength();
    while (nLow < nHigh)
    {
        const uint32_t nMiddle = (nLow + nHigh) / 2;
        if (m_arrayOwnerMarks[nMiddle].nStart <= nPosition)
            nLow = nMiddle + 1;
        else
            nHigh = nMiddle;
    }
    if (nLow == 0)
        return nullptr;
    const OwnerMark &mark = m_arrayOwnerMarks[nLow - 1];
    // The end is exclusive. With ranges 10 to 20 and 30 to 40, position 25 finds the first range
    // but lies past its end, so the result is null.
    return nPosition < mark.nEnd ? &mark : nullptr;
}

int ExecutableModuleMaker::CopyStream(KSystem::KSmartBuffer &stream, Buffer &buffer)
{
    const uint32_t nLength = static_cast<uint32_t>(stream.GetLength());
    // The image is sized to the whole stream, and a short read counts as failure just like a
    // failed allocation; the result is 0 on success and 1 otherwise.
    if (buffer.Allocate(nLength, 0) != 0)
        return 1;
    return stream.ReadAt(0, buffer.GetData(), nLength) == nLength ? 0 : 1;
}

// Returns 0 on success. The result covers only the copying and the offset check; errors counted
// during emission do not change it, so m_nEncodingErrors must be looked at as well.
int ExecutableModuleMaker::Finish()
{
    int nResult = 0;
    if (CopyStream(m_streamCode, m_imageCode) != 0 || m_imageCode.AllocateShadows() != 0)
        nResult = 1;
    else if (m_imageCode.GetLength() != 0)
        nslMoveMemory(m_imageCode.GetShadow(1), m_imageCode.GetData(), m_imageCode.GetLength());
    if (CopyStream(m_streamGlobal, m_imageGlobal) != 0 || CopyStream(m_streamConstant, m_imageConstant) != 0 ||
        CopyStream(m_streamShared, m_imageShared) != 0)
        nResult = 1;
    // The offset check runs only when all four images were made, and its failure also counts as an
    // encoding error.
    if (nResult == 0 && CheckCodeOffsets() != 0) {
        ++m_nEncodingErrors;
        nResult = 1;
    }
    return nResult;
}

} // namespace NXSKovara2
