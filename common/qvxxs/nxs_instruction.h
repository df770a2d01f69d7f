// The Kovara2 machine's instruction encoding: register names, the data types
// of memory access, the decoded-instruction record and the one decoder that
// the listing, the frame walk, the test assembler and the JIT share.
//
// Code is a byte stream of variable-length instructions, one opcode byte
// followed by its operand bytes (immediates and displacements little-endian).
// The decoder is a table of 256 entries indexed by the opcode; each entry
// reads only the instruction's own bytes and needs no context.  With the text
// flag set it also writes the listing: the mnemonic (at most 31 characters)
// and the operands (at most 63), each cut at its limit.
#pragma once

#include "base/nsl_export.h"
#include "common/qvxxs/nxs_opcodes.h"

#include <cstdint>

namespace NXSKovara2Processor {

// Registers with fixed roles and the constant registers.
enum : int
{
    registerCount = 256,
    registerAcc = 0,
    registerSP = 8,
    registerBP = 9,
    registerTP = 10,
    registerXP = 13,
    registerYP = 14,
    registerZP = 15,
    registerException = 144, // r144 to r147
    registerZero = 240,
    registerOne = 241,
    registerFill = 242,
    registerFFFFFFFF = 243,
    registerFFFF = 244,
    registerFF = 245,
    registerReal1 = 249,
    registerPi = 250,
};

// Data types of memory access (the 3-bit field T).
enum : int
{
    dataInt64 = 0,
    dataInt32 = 1,
    dataInt16 = 2,
    dataInt8 = 3,
    dataFloat = 4,
    dataUInt32 = 5,
    dataUInt16 = 6,
    dataUInt8 = 7,
};

// Operation classes of the decoded instruction.
enum : int32_t
{
    kindLoad = 0,
    kindStore = 1,
    kindMoveImmediate = 2,
    kindMove = 3,
    kindConvert = 4,
    kindImmediate = 5,
    kindMaskMove = 6,
    kindArithmetic = 7,
    kindUnary = 8,
    kindControl = 9,
    kindOther = 10,
    kindUndefined = 11,
};

// The opcodes, op<name> from the list, and the first undefined one.
enum : uint8_t
{
#define NXS_OPCODE_ENUM(name, code, length, mnemonic, form) op##name = code,
    NXS_OPCODE_LIST(NXS_OPCODE_ENUM)
#undef NXS_OPCODE_ENUM
    opUndefined = 0x8C,
};

// The decoder's record of one instruction.
struct NSL_EXPORT InstructionInfo
{
    enum : uint32_t
    {
        flagPush = 0x10,    // the instruction pushes registers
        flagPop = 0x20,     // the instruction pops registers
        flagText = 0x10000, // input: fill the two text fields (cleared on return)
    };
    enum : uint32_t
    {
        MnemonicSize = 32,
        OperandsSize = 64,
    };

    uint32_t nFlags;
    int32_t nKind;
    int32_t nLength;
    // Base, source, unary operand or jump register; -1 when absent.
    int32_t nOperandA;
    // Index register, second source or mask; -1.
    int32_t nOperandB;
    // The register a store stores; -1.
    int32_t nOperandC;
    // The destination register; -1.
    int32_t nOperandD;
    uint32_t nReserved;
    char szMnemonic[MnemonicSize];
    char szOperands[OperandsSize];
};

// One decoder entry: fills the record for the instruction at pCode.
typedef void (*DecodeFunction)(InstructionInfo *pInfo, const uint8_t *pCode);

// The decoder: one entry per opcode byte.
NSL_EXPORT extern const DecodeFunction DecodeInstruction[256];

// Decodes the instruction at pCode through the table.
NSL_EXPORT void Decode(InstructionInfo *pInfo, const uint8_t *pCode);
// The same for an instruction that may be cut short by the end of its code
// (nAvailable bytes from pCode): missing bytes read as zeros, and the
// result is 1 when the instruction runs past the end (its length is then
// still the full length).
NSL_EXPORT int DecodeBounded(InstructionInfo *pInfo, const uint8_t *pCode, uint32_t nAvailable);

// The listing name of a register: "acc", "sp", "#zero" ... or "r%d".
NSL_EXPORT const char *GetRegisterName(int nRegister);
// The listing name of a data type ("64", "int32" ...; bits above 2 ignored).
NSL_EXPORT const char *GetDataTypeName(int nType);
// The size in bytes of a data type.
NSL_EXPORT uint32_t GetDataTypeSize(int nType);
// The length of an instruction by its opcode (1 for undefined opcodes).
NSL_EXPORT int GetInstructionLength(uint8_t nOpcode);
// The opcode's listed mnemonic ("???" for undefined opcodes, 0xFD and 0xFF;
// the group name "group" for the extended groups, whose sub-operations are
// listed by their own names).
NSL_EXPORT const char *GetOpcodeMnemonic(uint8_t nOpcode);
// True for the 86 implemented opcodes (0xFD and 0xFF included).
NSL_EXPORT bool IsDefinedOpcode(uint8_t nOpcode);
// Appends text to a listing field of nSize bytes, cut at nSize - 1
// characters.
NSL_EXPORT void AppendListingText(char *pszField, uint32_t nSize, const char *pszText);
// The name of sub-operation f of an extended group (0xE0 to 0xE5), or null
// when f is undefined there.
NSL_EXPORT const char *GetSubOperationName(uint8_t nGroup, uint8_t nFunction);

} // namespace NXSKovara2Processor
