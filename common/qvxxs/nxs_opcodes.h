// The Kovara2 opcode set, written once.  NXS_OPCODE_LIST(X) calls
// X(name, code, length, mnemonic, form) for each of the 86 implemented
// opcodes in code order; the opcode enum (op<name>), the mnemonic and length
// tables and the decoder table (the entry Decode<form>) are generated from
// it, and the interpreter's handlers and the JIT's cases are keyed by the
// same names.
//
// Forms (the decoder entry and so the operand bytes after the opcode):
//   Memory         M [X] r [disp32]        Frame          F [i] r disp32
//   Move           d, s                    Convert        d, s (one source)
//   Arithmetic     d, s (d read too)       Shift          d, s, n
//   MaskMove       d, s, m                 Immediate      d, s, imm32
//   AdjustStack    imm32                   MoveImmediate  d, imm64
//   Unary          r (read and written)    ControlWord    imm32
//   ControlRegister r                      ConditionalJump r, rel32
//   Return         -                       Stack          r [n]
//   HintGroup      f, r                    Group          f, d, s [imm8]
//   SelectGroup    f, d, s, b              Nop            -
//   Undefined      - (0xFD and 0xFF: listed, but decoded as undefined)
#pragma once

// clang-format off
#define NXS_OPCODE_LIST(X) \
    X(Load,                       0x80,  3, "load",      Memory) \
    X(LoadDisp,                   0x81,  7, "load",      Memory) \
    X(LoadIndex,                  0x82,  4, "load",      Memory) \
    X(LoadIndexDisp,              0x83,  8, "load",      Memory) \
    X(Store,                      0x84,  3, "store",     Memory) \
    X(StoreDisp,                  0x85,  7, "store",     Memory) \
    X(StoreIndex,                 0x86,  4, "store",     Memory) \
    X(StoreIndexDisp,             0x87,  8, "store",     Memory) \
    X(LoadFrame,                  0x88,  7, "load",      Frame) \
    X(LoadFrameIndex,             0x89,  8, "load",      Frame) \
    X(StoreFrame,                 0x8A,  7, "store",     Frame) \
    X(StoreFrameIndex,            0x8B,  8, "store",     Frame) \
    X(Move,                       0x90,  3, "move",      Move) \
    X(ConvertF2I,                 0x92,  3, "cvt.f2i",   Convert) \
    X(ConvertI2F,                 0x93,  3, "cvt.i2f",   Convert) \
    X(ShiftRightLogicalImmediate, 0x94,  4, "srl",       Shift) \
    X(ShiftRightArithImmediate,   0x95,  4, "sra",       Shift) \
    X(ShiftLeftImmediate,         0x96,  4, "sll",       Shift) \
    X(MaskMove,                   0x97,  4, "maskmove",  MaskMove) \
    X(AddImmediate,               0x98,  7, "add",       Immediate) \
    X(MultiplyImmediate,          0x99,  7, "mul",       Immediate) \
    X(AdjustStack,                0x9A,  5, "add.sp",    AdjustStack) \
    X(MoveImmediate,              0x9B, 10, "move",      MoveImmediate) \
    X(Negate,                     0x9C,  2, "neg",       Unary) \
    X(Not,                        0x9D,  2, "not",       Unary) \
    X(FloatNegate,                0x9E,  2, "fneg",      Unary) \
    X(Add,                        0xA0,  3, "add",       Arithmetic) \
    X(Subtract,                   0xA1,  3, "sub",       Arithmetic) \
    X(Multiply,                   0xA2,  3, "mul",       Arithmetic) \
    X(Divide,                     0xA3,  3, "div",       Arithmetic) \
    X(Modulo,                     0xA4,  3, "mod",       Arithmetic) \
    X(And,                        0xA5,  3, "and",       Arithmetic) \
    X(Or,                         0xA6,  3, "or",        Arithmetic) \
    X(Xor,                        0xA7,  3, "xor",       Arithmetic) \
    X(ShiftRightLogical,          0xA8,  3, "srl",       Arithmetic) \
    X(ShiftRightArith,            0xA9,  3, "sra",       Arithmetic) \
    X(ShiftLeft,                  0xAA,  3, "sll",       Arithmetic) \
    X(SignExtend32,               0xAB,  3, "mov.sx.dq", Convert) \
    X(SignExtend16,               0xAC,  3, "mov.sx.wq", Convert) \
    X(SignExtend8,                0xAD,  3, "mov.sx.bq", Convert) \
    X(FloatAdd,                   0xB0,  3, "fadd",      Arithmetic) \
    X(FloatSubtract,              0xB1,  3, "fsub",      Arithmetic) \
    X(FloatMultiply,              0xB2,  3, "fmul",      Arithmetic) \
    X(FloatDivide,                0xB3,  3, "fdiv",      Arithmetic) \
    X(MultiplyDQ,                 0xB8,  3, "mul.dq",    Arithmetic) \
    X(SignedMultiplyDQ,           0xB9,  3, "imul.dq",   Arithmetic) \
    X(DivideQD,                   0xBA,  3, "div.qd",    Arithmetic) \
    X(SignedDivideQD,             0xBB,  3, "idiv.qd",   Arithmetic) \
    X(ModuloQD,                   0xBC,  3, "mod.qd",    Arithmetic) \
    X(SignedModuloQD,             0xBD,  3, "imod.qd",   Arithmetic) \
    X(CompareNotEqual,            0xC0,  3, "cmp.ne",    Arithmetic) \
    X(CompareEqual,               0xC1,  3, "cmp.eq",    Arithmetic) \
    X(CompareLess,                0xC2,  3, "cmp.lt",    Arithmetic) \
    X(CompareLessEqual,           0xC3,  3, "cmp.le",    Arithmetic) \
    X(CompareGreater,             0xC4,  3, "cmp.gt",    Arithmetic) \
    X(CompareGreaterEqual,        0xC5,  3, "cmp.ge",    Arithmetic) \
    X(CompareCarry,               0xC6,  3, "cmp.c",     Arithmetic) \
    X(CompareCarryZero,           0xC7,  3, "cmp.cz",    Arithmetic) \
    X(FloatCompareNotEqual,       0xC8,  3, "fcmp.ne",   Arithmetic) \
    X(FloatCompareEqual,          0xC9,  3, "fcmp.eq",   Arithmetic) \
    X(FloatCompareLess,           0xCA,  3, "fcmp.lt",   Arithmetic) \
    X(FloatCompareLessEqual,      0xCB,  3, "fcmp.le",   Arithmetic) \
    X(FloatCompareGreater,        0xCC,  3, "fcmp.gt",   Arithmetic) \
    X(FloatCompareGreaterEqual,   0xCD,  3, "fcmp.ge",   Arithmetic) \
    X(Jump,                       0xD0,  5, "jump",      ControlWord) \
    X(JumpRegister,               0xD1,  2, "jump",      ControlRegister) \
    X(JumpIfClear,                0xD2,  6, "cnjump",    ConditionalJump) \
    X(JumpIfSet,                  0xD3,  6, "cjump",     ConditionalJump) \
    X(Call,                       0xD4,  5, "call",      ControlWord) \
    X(CallRegister,               0xD5,  2, "call",      ControlRegister) \
    X(SysCall,                    0xD6,  5, "syscall",   ControlWord) \
    X(SysCallRegister,            0xD7,  2, "syscall",   ControlRegister) \
    X(Return,                     0xD8,  1, "ret",       Return) \
    X(Push,                       0xDC,  2, "push",      Stack) \
    X(Pop,                        0xDD,  2, "pop",       Stack) \
    X(PushRange,                  0xDE,  3, "push",      Stack) \
    X(PopRange,                   0xDF,  3, "pop",       Stack) \
    X(HintGroup,                  0xE0,  3, "group",     HintGroup) \
    X(DoubleGroup,                0xE1,  4, "group",     Group) \
    X(PackedGroup,                0xE2,  4, "group",     Group) \
    X(PackedImmediateGroup,       0xE3,  5, "group",     Group) \
    X(VectorGroup,                0xE4,  4, "group",     Group) \
    X(SelectGroup,                0xE5,  5, "group",     SelectGroup) \
    X(HostBreak,                  0xFD,  1, "???",       Undefined) \
    X(Nop,                        0xFE,  1, "nop",       Nop) \
    X(EnterNative,                0xFF,  1, "???",       Undefined)
// clang-format on
