#include "support/k2_program_generator.h"

#include "support/k2_assembler.h"

#include "common/qvxxs/nxs_instruction.h"

#include <cstdio>
#include <cstring>

using namespace NXSKovara2Processor;

namespace qvxxs_test {

namespace {

// Register plan.  r16-r99: general values, written by straight-line code.
// r100 + 2 k (+1): loop counters of function k, r112 + 2 k (+1) their
// tests; r124-r127: small index values.  These and r1-r15 are read but
// never written outside their own use; r1-r3 carry native arguments, r5 and
// r6 far call targets.
enum
{
    firstGeneral = 16,
    lastGeneral = 99,
    firstCounter = 100,
    firstTest = 112,
    firstIndex = 124,
    indexCount = 4,
    functionCount = 6,
};

class Generator
{
public:
    explicit Generator(uint32_t nSeed) : m_nState(nSeed * 2654435761u + 0x9E3779B9u) { m_program.nSeed = nSeed; }

    GeneratedProgram Run()
    {
        Header();
        // Module 0: main, f1, f2, f3; module 1: g4, g5.  Calls go only to
        // functions after the caller.
        m_nFunctions = 2 + static_cast<int>(Next(3));
        for (int k = 0; k < m_nFunctions; ++k)
            Function(k, 0);
        // The handler takes back the sp that main saved in the record, puts
        // main's return address back (a stray frame store may have hit it)
        // and returns for main.
        GeneratedProgram::Function handler;
        handler.name = "handler";
        handler.nModule = 0;
        for (const char *psz : {"handler:", "  load.64 r1,[xp+8]", "  move sp,r1", "  load.64 r2,[xp+16]",
                                "  store.64 [sp],r2", "  move acc,0xEE", "  ret"})
            handler.lines.push_back({psz, -1});
        m_program.functions.push_back(handler);
        for (int k = 4; k < functionCount; ++k)
            Function(k, 1);
        return m_program;
    }

private:
    uint32_t Next(uint32_t n)
    {
        // xorshift32
        m_nState ^= m_nState << 13;
        m_nState ^= m_nState >> 17;
        m_nState ^= m_nState << 5;
        return n != 0 ? m_nState % n : m_nState;
    }
    uint64_t Next64() { return static_cast<uint64_t>(Next(0)) << 32 | Next(0); }
    bool Chance(uint32_t nPercent) { return Next(100) < nPercent; }

    static std::string Reg(int r) { return GetRegisterName(r); }
    int General() { return firstGeneral + static_cast<int>(Next(lastGeneral - firstGeneral + 1)); }
    int EvenGeneral() { return firstGeneral + 2 * static_cast<int>(Next((lastGeneral - firstGeneral) / 2)); }
    // A source: mostly general values, sometimes the reserved, constant
    // and upper registers.
    int Source()
    {
        const uint32_t k = Next(20);
        if (k < 14)
            return General();
        if (k < 16)
            return firstIndex + static_cast<int>(Next(indexCount));
        if (k < 18)
            return 240 + static_cast<int>(Next(16));
        return static_cast<int>(Next(16));
    }

    std::string Hex(uint64_t v)
    {
        char sz[32];
        snprintf(sz, sizeof(sz), "0x%llX", static_cast<unsigned long long>(v));
        return sz;
    }

    // An interesting 64-bit value: small, a power of two, a sign boundary,
    // a double, or random bits.
    uint64_t Value()
    {
        switch (Next(6))
        {
        case 0:
            return Next(16);
        case 1:
            return 1ull << Next(64);
        case 2:
            return Chance(50) ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull;
        case 3: {
            const double d = static_cast<double>(static_cast<int32_t>(Next(0))) / (1 + Next(1000));
            uint64_t v;
            memcpy(&v, &d, 8);
            return v;
        }
        case 4:
            return static_cast<uint64_t>(-static_cast<int64_t>(Next(1000)));
        default:
            return Next64();
        }
    }

    void Header()
    {
        std::string &h = m_program.header;
        char sz[96];
        snprintf(sz, sizeof(sz), "; Generated program, seed %u.\n; shell\n", m_program.nSeed);
        h += sz;
        h += "; in xp=data:0 r5=fn1:g4 r6=fn1:g5\n; word 0: fn:handler\n";
        m_nZP = 8 * static_cast<int32_t>(Next(3));
        snprintf(sz, sizeof(sz), "; in zp=%d\n", m_nZP);
        h += sz;
        for (int r = firstGeneral; r <= lastGeneral; r += 4)
        {
            h += "; in";
            for (int k = r; k < r + 4 && k <= lastGeneral; ++k)
                h += " r" + std::to_string(k) + "=" + Hex(Value());
            h += "\n";
        }
        h += "; in";
        for (int k = 0; k < indexCount; ++k)
            h += " r" + std::to_string(firstIndex + k) + "=" + std::to_string(Next(24));
        h += "\n";
    }

    void Emit(const std::string &text, int nGroup) { m_pFunction->lines.push_back({"  " + text, nGroup}); }
    int NewGroup() { return m_program.nGroups++; }

    void Function(int k, int nModule)
    {
        GeneratedProgram::Function function;
        function.name = k == 0 ? "main" : (nModule == 0 ? "f" : "g") + std::to_string(k);
        function.nModule = nModule;
        m_program.functions.push_back(function);
        m_pFunction = &m_program.functions.back();
        m_nFunction = k;
        m_pFunction->lines.push_back({function.name + ":", -1});
        if (k == 0)
        {
            Emit("store.64 [xp+8],sp", -1);
            Emit("load.64 r1,[sp]", -1);
            Emit("store.64 [xp+16],r1", -1);
        }
        Emit("push bp", -1);
        Emit("move bp,sp", -1);
        Emit("add.sp -32", -1);
        Block(0, 4 + Next(12));
        Emit("add.sp 32", -1);
        Emit("pop bp", -1);
        Emit("move acc," + Reg(General()), -1);
        Emit("ret", -1);
    }

    void Block(int nDepth, uint32_t nItems)
    {
        for (uint32_t i = 0; i < nItems; ++i)
        {
            const uint32_t w = Next(100);
            if (w < 8 && nDepth < 2)
                Loop(nDepth);
            else if (w < 14)
                Call();
            else if (w < 18)
                Native();
            else if (w < 22)
                PushPop();
            else if (w < 30)
                Pair();
            else if (w < 40)
                Focus();
            else if (w < 52)
                Memory();
            else
                Plain();
        }
    }

    void Loop(int nDepth)
    {
        const int nGroup = NewGroup();
        const int c = firstCounter + 2 * m_nFunction + nDepth;
        const int t = firstTest + 2 * m_nFunction + nDepth;
        const std::string label = m_pFunction->name + "_loop" + std::to_string(m_nLabel++);
        Emit("move " + Reg(c) + "," + std::to_string(1 + Next(4)), nGroup);
        m_pFunction->lines.push_back({label + ":", nGroup});
        Block(nDepth + 1, 1 + Next(5));
        Emit("add " + Reg(c) + "," + Reg(c) + ",-1", nGroup);
        Emit("move " + Reg(t) + "," + Reg(c), nGroup);
        Emit("cmp.ne " + Reg(t) + ",#zero", nGroup);
        Emit("cjump " + Reg(t) + "," + label, nGroup);
    }

    // A call of a function after this one: by name in the same module, by
    // r5 or r6 (far) into module 1.
    void Call()
    {
        std::vector<std::string> callees;
        if (m_pFunction->nModule == 0)
        {
            for (int k = m_nFunction + 1; k < m_nFunctions; ++k)
                callees.push_back("f" + std::to_string(k));
            callees.push_back("r5");
            callees.push_back("r6");
        }
        else if (m_nFunction == 4)
            callees.push_back("g5");
        if (!callees.empty())
            Emit("call " + callees[Next(static_cast<uint32_t>(callees.size()))], NewGroup());
    }

    void Native()
    {
        const int nGroup = NewGroup();
        const uint32_t k = Next(5);
        if (k == 0 || k == 1)
        {
            Emit("move r1," + Reg(Source()), nGroup);
            Emit("move r2," + Reg(Source()), nGroup);
            Emit("push r1,2", nGroup);
            Emit(".native Test::Add", nGroup);
            Emit("add.sp 16", nGroup);
        }
        else if (k == 2)
        {
            // memset or memmove inside the data buffer, clear of the frame
            // record (0 to 39 with zp).
            const bool bSet = Chance(50);
            Emit("move r1,r12", nGroup);
            Emit("add r1,r1," + std::to_string(48 + Next(176)), nGroup);
            if (bSet)
                Emit("move r2," + Reg(Source()), nGroup);
            else
            {
                Emit("move r2,r12", nGroup);
                Emit("add r2,r2," + std::to_string(48 + Next(176)), nGroup);
            }
            Emit("move r3," + std::to_string(Next(33)), nGroup);
            Emit("push r1,3", nGroup);
            Emit(bSet ? ".native memset" : ".native memmove", nGroup);
            Emit("add.sp 24", nGroup);
        }
        else if (k == 3)
        {
            Emit("move r1," + Reg(Source()), nGroup);
            Emit("push r1", nGroup);
            Emit(Chance(50) ? ".native sqrt" : ".native floor", nGroup);
            Emit("add.sp 8", nGroup);
        }
        else
        {
            // An exception of the program's own: the handler ends the call.
            if (!Chance(20))
                return;
            Emit("move r1,0x77", nGroup);
            Emit("move r2," + Reg(Source()), nGroup);
            Emit("push r1,2", nGroup);
            Emit(".native throw_exception", nGroup);
            Emit("add.sp 16", nGroup);
        }
        Emit("move " + Reg(General()) + ",acc", nGroup);
    }

    void PushPop()
    {
        const int nGroup = NewGroup();
        if (Chance(10))
        {
            // Large enough to grow the main thread's stack on the way.
            Emit("push r16,200", nGroup);
            Emit("push r16,200", nGroup);
            Emit("push r16,200", nGroup);
            Plain();
            Emit("pop r16,200", nGroup);
            Emit("pop r16,200", nGroup);
            Emit("pop r16,200", nGroup);
            return;
        }
        const int n = 1 + static_cast<int>(Next(40));
        const int a = firstGeneral + static_cast<int>(Next(200 - n));
        const int b = firstGeneral + static_cast<int>(Next(lastGeneral - firstGeneral + 2 - n));
        Emit(n == 1 ? "push " + Reg(a) : "push " + Reg(a) + "," + std::to_string(n), nGroup);
        for (uint32_t i = Next(3); i > 0; --i)
            Plain();
        Emit(n == 1 ? "pop " + Reg(b) : "pop " + Reg(b) + "," + std::to_string(n), nGroup);
    }

    // A memory operand: the data buffer by r12 (and zp) at a random offset
    // (past the end and before the start fault), clear of the frame record,
    // or the frame by bp.  Loads through bp read saved bps and return
    // addresses too; stores through bp stay below it, in the locals and
    // under them: a store that changed part of a saved bp or return address
    // could leave it pointing into the code, and the program could then
    // return before its loop's counter was set, for ever.
    std::string Address(uint32_t nSize, bool bFrame, bool bStore)
    {
        std::string base = bFrame ? "bp" : "r12";
        int32_t nDisp;
        if (bFrame && bStore)
            nDisp = -40 + static_cast<int32_t>(Next(40 - nSize + 1));
        else if (bFrame)
            nDisp = -40 + static_cast<int32_t>(Next(64));
        else if (Chance(80))
            nDisp = 32 + static_cast<int32_t>(Next(224 - nSize + 1));
        else
            nDisp = Chance(50) ? 256 - static_cast<int32_t>(nSize) + static_cast<int32_t>(Next(9))
                               : -m_nZP - static_cast<int32_t>(Next(9)) - 1;
        std::string text = "[" + base;
        if (!(bFrame && bStore) && Chance(25))
        {
            const int scales[] = {1, 2, 4, 8};
            text += "+" + Reg(firstIndex + static_cast<int>(Next(indexCount))) + "*" + std::to_string(scales[Next(4)]);
            if (!bFrame)
                nDisp = 32 + static_cast<int32_t>(Next(32));
        }
        if (nDisp != 0)
            text += (nDisp > 0 ? "+" : "") + std::to_string(nDisp);
        return text + "]";
    }

    void Memory()
    {
        const int nType = static_cast<int>(Next(8));
        const std::string type = GetDataTypeName(nType);
        const uint32_t nSize = GetDataTypeSize(nType);
        const bool bFrame = Chance(25);
        if (Chance(50))
            Emit("load." + type + " " + Reg(General()) + "," + Address(nSize, bFrame, false), NewGroup());
        else
            Emit("store." + type + " " + Address(nSize, bFrame, true) + "," + Reg(Source()), NewGroup());
    }

    void Pair()
    {
        const int nGroup = NewGroup();
        const int d = EvenGeneral();
        const uint32_t k = Next(4);
        if (k == 0)
        {
            const int32_t nDisp = 32 + static_cast<int32_t>(Next(200));
            const bool bStore = Chance(50);
            for (int i = 0; i < 2; ++i)
            {
                const std::string at = "[r12+" + std::to_string(nDisp + 8 * i) + "]";
                Emit(bStore ? "store.64 " + at + "," + Reg(d + i) : "load.64 " + Reg(d + i) + "," + at, nGroup);
            }
        }
        else if (k == 1)
        {
            Emit("load.uint32 " + Reg(d) + "," + Address(4, Chance(30), false), nGroup);
            Emit("move " + Reg(d + 1) + ",#zero", nGroup);
        }
        else
        {
            static const char *const names[] = {"add", "sub", "and", "or", "xor", "fadd", "fmul", "mul", "move"};
            const std::string name = names[Next(sizeof(names) / sizeof(names[0]))];
            const int s = EvenGeneral();
            for (int i = 0; i < 2; ++i)
                Emit(name + " " + Reg(d + i) + "," + Reg(s + i), nGroup);
        }
    }

    // A group instruction made as bytes and listed.
    void EmitBytes(const std::vector<uint8_t> &bytes, int nGroup)
    {
        std::string text = ListCode(bytes.data(), static_cast<uint32_t>(bytes.size()));
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        Emit(text, nGroup);
    }

    // A value of the kinds the compiled forms treat apart: denormals, NaN
    // payloads (quiet and signalling), signed zeros, infinities, single
    // lanes of the same kinds, and the signed and unsigned boundaries.
    uint64_t SpecialValue()
    {
        static const uint64_t values[] = {
            0x0000000000000001ull, 0x800FFFFFFFFFFFFFull, 0x7FF8000000000ABCull, 0xFFF4000000000123ull,
            0x7FF0000000000000ull, 0x8000000000000000ull, 0x0000000000000000ull, 0x7FC0123400400001ull,
            0x807FFFFF00000001ull, 0x7F80000080000000ull, 0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull,
            0x00000000FFFFFFFFull, 0xFFFFFFFF80000000ull, 0x0000000080000000ull, 0x3FF0000000000000ull};
        return Chance(75) ? values[Next(sizeof(values) / sizeof(values[0]))] : Value();
    }

    // The forms the SSE2 assembler compiles apart, weighted up: fused
    // pairs of compares, packed saturation, lane conversions, 64-bit
    // multiplication, signed compares at the boundaries, the 32-bit
    // divisions on both paths (quotients beyond 32 bits included), and
    // denormal and NaN operands.
    void Focus()
    {
        const int nGroup = NewGroup();
        const int d = EvenGeneral(), s = EvenGeneral();
        switch (Next(8))
        {
        case 0: {
            Emit("move " + Reg(s) + "," + Hex(SpecialValue()), nGroup);
            static const char *const names[] = {"fadd",    "fsub",    "fmul",    "fdiv",    "fcmp.gt",
                                                "fcmp.ge", "fcmp.lt", "fcmp.ne", "fcmp.eq", "fcmp.le"};
            Emit(std::string(names[Next(sizeof(names) / sizeof(names[0]))]) + " " + Reg(d) + "," + Reg(s), nGroup);
            break;
        }
        case 1: {
            static const char *const names[] = {"cmp.lt", "cmp.le", "cmp.gt",  "cmp.ge",  "cmp.c",   "cmp.cz",
                                                "cmp.eq", "cmp.ne", "fcmp.gt", "fcmp.ge", "fcmp.lt", "fcmp.ne",
                                                "sra",    "mul",    "fadd",    "fsub"};
            const std::string name = names[Next(sizeof(names) / sizeof(names[0]))];
            if (Chance(50))
                Emit("move " + Reg(s + 1) + "," + Hex(SpecialValue()), nGroup);
            for (int i = 0; i < 2; ++i)
                Emit(name + " " + Reg(d + i) + "," + Reg((name == "sra" ? s : s + i)), nGroup);
            break;
        }
        case 2: {
            // Packed lanes, fused as a pair now and then.
            static const uint8_t functions[] = {0,  1,  3,  4,   16,  17,  19,  20,  2,   6,  66,
                                                73, 90, 96, 105, 129, 130, 131, 160, 161, 144};
            const uint8_t f = functions[Next(sizeof(functions))];
            const int nCount = Chance(60) ? 2 : 1;
            for (int i = 0; i < nCount; ++i)
                EmitBytes({opPackedGroup, f, static_cast<uint8_t>(d + i), static_cast<uint8_t>(s + i)}, nGroup);
            break;
        }
        case 3: {
            // Lane conversions on register pairs.
            const uint8_t f = static_cast<uint8_t>(48 + Next(8));
            if (Chance(50))
                Emit("move " + Reg(s) + "," + Hex(SpecialValue()), nGroup);
            EmitBytes({opVectorGroup, f, static_cast<uint8_t>(d), static_cast<uint8_t>(s)}, nGroup);
            break;
        }
        case 4: {
            static const int32_t immediates[] = {-1, 0, 1, 3, -7, 0x10001, 0x7FFFFFFF, -2147483647 - 1};
            const uint32_t k = Next(4);
            if (k == 0)
                Emit("mul " + Reg(d) + "," + Reg(s), nGroup);
            else if (k == 1)
                Emit("mul " + Reg(d) + "," + Reg(Source()) + "," +
                         std::to_string(immediates[Next(sizeof(immediates) / sizeof(immediates[0]))]),
                     nGroup);
            else
                Emit(std::string(k == 2 ? "mul.dq " : "imul.dq ") + Reg(d) + "," + Reg(s), nGroup);
            break;
        }
        case 5: {
            // Divisors that are not zero; dividends inside and beyond 32
            // bits, so that both the one-instruction path and the routine
            // are taken.
            static const uint64_t divisors[] = {3, 7, 0xFFFFFFFFull, 0x80000000ull, 0x00000001FFFFFFF9ull, 2};
            static const uint64_t dividends[] = {100,
                                                 0x123456789ABCDEF0ull,
                                                 0xFFFFFFFF80000000ull,
                                                 0x8000000000000000ull,
                                                 0xFFFFFFFFFFFFFFF9ull,
                                                 0x00000000FFFFFFFFull};
            Emit("move " + Reg(s) + "," + Hex(divisors[Next(sizeof(divisors) / sizeof(divisors[0]))]), nGroup);
            Emit("move " + Reg(d) + "," + Hex(dividends[Next(sizeof(dividends) / sizeof(dividends[0]))]), nGroup);
            static const char *const names[] = {"div.qd", "idiv.qd", "mod.qd", "imod.qd"};
            Emit(std::string(names[Next(4)]) + " " + Reg(d) + "," + Reg(s), nGroup);
            break;
        }
        case 6: {
            // Four lanes and scalar singles.
            static const uint8_t functions[] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 32, 33, 34, 35,
                                                36, 37, 40, 41, 42, 43, 0,  3,  4,  5,  6,  7,  8};
            if (Chance(40))
                Emit("move " + Reg(s + 1) + "," + Hex(SpecialValue()), nGroup);
            EmitBytes(
                {opVectorGroup, functions[Next(sizeof(functions))], static_cast<uint8_t>(d), static_cast<uint8_t>(s)},
                nGroup);
            break;
        }
        default: {
            static const char *const names[] = {"cmp.lt", "cmp.le", "cmp.gt", "cmp.ge", "cmp.c", "cmp.cz"};
            Emit("move " + Reg(s) + "," + Hex(SpecialValue()), nGroup);
            Emit(std::string(names[Next(6)]) + " " + Reg(d) + "," + Reg(Chance(20) ? d : s), nGroup);
            break;
        }
        }
    }

    // One straight-line instruction of any family, made as bytes and
    // listed, so every family and group operation is reachable.
    void Plain()
    {
        static const uint8_t twoRegister[] = {0x90, 0x92, 0x93, 0xA0, 0xA1, 0xA2, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA,
                                              0xAB, 0xAC, 0xAD, 0xB0, 0xB1, 0xB2, 0xB3, 0xB8, 0xB9, 0xC0, 0xC1, 0xC2,
                                              0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD};
        static const uint8_t divisions[] = {0xA3, 0xA4, 0xBA, 0xBB, 0xBC, 0xBD};
        const int d = General();
        const uint32_t k = Next(100);
        std::vector<uint8_t> bytes;
        if (k < 40)
            bytes = {twoRegister[Next(sizeof(twoRegister))], static_cast<uint8_t>(d), static_cast<uint8_t>(Source())};
        else if (k < 44)
        {
            // Mostly a divisor that is not zero; now and then #zero.
            bytes = {divisions[Next(sizeof(divisions))], static_cast<uint8_t>(d),
                     static_cast<uint8_t>(Chance(10) ? 240 : General())};
        }
        else if (k < 54)
        {
            // Immediate shifts: the listing takes the count byte signed.
            const char *const names[] = {"srl", "sra", "sll"};
            const int n = static_cast<int>(Next(256));
            Emit(std::string(names[Next(3)]) + " " + Reg(d) + "," + Reg(Source()) + "," +
                     std::to_string(n >= 128 ? n - 256 : n),
                 NewGroup());
            return;
        }
        else if (k < 58)
            bytes = {0x97, static_cast<uint8_t>(d), static_cast<uint8_t>(Source()), static_cast<uint8_t>(Source())};
        else if (k < 66)
        {
            const uint32_t v = Chance(50) ? Next(0) : Next(64) - 32;
            bytes = {static_cast<uint8_t>(Chance(70) ? 0x98 : 0x99),
                     static_cast<uint8_t>(d),
                     static_cast<uint8_t>(Source()),
                     static_cast<uint8_t>(v),
                     static_cast<uint8_t>(v >> 8),
                     static_cast<uint8_t>(v >> 16),
                     static_cast<uint8_t>(v >> 24)};
        }
        else if (k < 70)
        {
            Emit("move " + Reg(d) + "," + Hex(Value()), NewGroup());
            return;
        }
        else if (k < 74)
            bytes = {static_cast<uint8_t>(0x9C + Next(3)), static_cast<uint8_t>(d)};
        else if (k < 76)
        {
            // A write to a constant register: the function stays
            // interpreted.
            if (!Chance(15))
                return;
            Emit("move " + Reg(240 + static_cast<int>(Next(11))) + "," + Reg(Source()), NewGroup());
            return;
        }
        else
        {
            const uint8_t group = static_cast<uint8_t>(opDoubleGroup + Next(5));
            uint8_t f;
            do
                f = static_cast<uint8_t>(Next(256));
            while (GetSubOperationName(group, f) == nullptr);
            // Vector forms write d and d + 1.
            const int dd = group >= opVectorGroup ? EvenGeneral() : d;
            bytes = {group, f, static_cast<uint8_t>(dd), static_cast<uint8_t>(Source())};
            if (group == opPackedImmediateGroup || group == opSelectGroup)
                bytes.push_back(static_cast<uint8_t>(Next(256)));
        }
        std::string text = ListCode(bytes.data(), static_cast<uint32_t>(bytes.size()));
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        Emit(text, NewGroup());
    }

    uint32_t m_nState;
    GeneratedProgram m_program;
    GeneratedProgram::Function *m_pFunction = nullptr;
    int m_nFunction = 0;
    int m_nFunctions = 0;
    int m_nLabel = 0;
    int32_t m_nZP = 0;
};

} // namespace

std::string GeneratedProgram::Text(const std::vector<bool> &removed) const
{
    std::string text = header;
    int nModule = 0;
    for (const Function &function : functions)
    {
        if (function.nModule != nModule)
        {
            text += ".module\n";
            nModule = function.nModule;
        }
        text += ".function " + function.name + "\n";
        for (const Line &line : function.lines)
        {
            if (line.nGroup >= 0 && static_cast<size_t>(line.nGroup) < removed.size() && removed[line.nGroup])
                continue;
            text += line.text + "\n";
        }
        text += ".end\n";
    }
    return text;
}

GeneratedProgram GenerateProgram(uint32_t nSeed)
{
    return Generator(nSeed).Run();
}

} // namespace qvxxs_test
