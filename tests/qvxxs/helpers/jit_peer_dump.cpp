// Helper of jit_peer_test.sh: emits fragments through the JIT's generic x86
// assembler and writes each with the instruction text it is meant to be, in
// AT&T syntax as objdump prints it:
//
//   fragment NAME BASE BYTES     (host address and bytes in hexadecimal)
//   one instruction or "label:" a line
//   end
//
// Branch targets are host addresses or labels (of any fragment).  A line
// may start with encoding hints for the assembler: {load} (register to
// register in the load direction), {disp32} (a 32-bit displacement) and
// {fixed} (the immediate keeps its full-width or shift-count form) and
// {modrm} (an immediate operation on EAX in its ModRM form, not the
// accumulator's short form).  Jumps always take 32-bit displacements.
//
//   jit_peer_dump OUT
//
// Exit code 0 when the file was written, else 1.
#include "common/qvxxs/jit/nxs_jit_code_buffer.h"
#include "common/qvxxs/jit/nxs_jit_routines.h"
#include "common/qvxxs/jit/nxs_jit_sse2_assembler.h"
#include "common/qvxxs/jit/nxs_jit_x86_assembler.h"
#include "common/qvxxs/nxs_instruction.h"
#include "common/qvxxs/nxs_processor.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace NXSKovara2JIT;
using namespace NXSKovara2Processor;

namespace {

// Where every open fixup is pointed: the fragments are never run.
uint8_t g_coldStub[16];

// Lower-case digits without leading zeros, as objdump prints them; 0 becomes "0x0".
std::string Hex(uint32_t n)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(n));
    return text;
}

// Keeps the low 32 bits, which is the whole address on the 32-bit host this code is emitted for.
std::string Address(const void *p)
{
    return Hex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
}

// A displacement as objdump prints it ("" for none).
std::string Disp(int32_t n)
{
    // objdump leaves a zero displacement out, so register 0 is written as plain "(%ebx)".
    if (n == 0)
        return "";
    // The sign goes in front of the magnitude, so -8 becomes "-0x8". Negating in 64 bits keeps the
    // most negative value defined: it gives 0x80000000 instead of overflowing.
    return n < 0 ? "-" + Hex(static_cast<uint32_t>(-static_cast<int64_t>(n))) : Hex(static_cast<uint32_t>(n));
}

// Word w of VM register r, and a context field.
std::string Reg(int r, int w = 0)
{
    // Registers are 8 bytes each from EBX on, with word 0 the low half and word 1 the high half:
    // Reg(4, 1) is "0x24(%ebx)".
    return Disp(8 * r + 4 * w) + "(%ebx)";
}

// Context fields are reached from the same base as the VM registers, so EBX has to hold the
// context throughout a fragment.
std::string Field(uint32_t nOffset)
{
    return Disp(static_cast<int32_t>(nOffset)) + "(%ebx)";
}

// Entries are 16 bytes, four words each. The translation fragment compares word 0 with the
// address's high half, subtracts word 1 from the low half, checks the result against word 2 and
// adds it to word 3 to get the host address.
uint32_t Cache(int k, int w)
{
    return offsetWriteCache + 16 * k + 4 * w;
}

// The stack record is used in the same way by the stack fragments: word 1 is subtracted from the
// VM address, word 2 is the limit of the resulting offset and word 3 is added to reach host
// memory.
uint32_t Stack(int w)
{
    return offsetStackRecord + 4 * w;
}

// pStart points into a code buffer and the bytes are not copied, so a fragment is valid only as
// long as the buffers of the Dump that recorded it.
struct Fragment
{
    std::string name;
    const uint8_t *pStart;
    uint32_t nLength;
    std::vector<std::string> lines;
};

// Collects code and expected text side by side. The emitting methods append to shared buffers and
// record where each piece lies; the bytes are read only in Write, which therefore comes last.
// Failures are remembered on the way and reported there.
class Dump
{
public:
    // Emits through a fresh assembler (no pointer record valid) and records
    // what the main and the side buffer received; the side fragment is
    // kept only when it is not empty.
    void Emit(const std::string &strName, const std::function<void(X86GenericAssembler &)> &emit,
              const std::vector<std::string> &mainLines, const std::vector<std::string> &sideLines = {},
              bool bCdecl = false)
    {
        X86GenericAssembler a;
        // The two conventions give different call sequences. In the first all arguments are pushed
        // and the caller removes them afterwards; in the second the first two travel in ECX and
        // EDX, the rest is pushed and no clean-up follows the call.
        if (bCdecl)
            a.SetCallConvention(false, X86::EAX, X86::EAX, X86::EAX, X86::EAX, 0);
        else
            a.SetCallConvention(true, X86::ECX, X86::EDX, X86::EAX, X86::EAX, 2);
        a.SetBuffers(&m_main, &m_side);
        // Both start addresses have to be read before emit runs, since the buffers only tell their
        // current position.
        uint8_t *pMain = m_main.GetCurrentAddress();
        uint8_t *pSide = m_side.GetCurrentAddress();
        emit(a);
        Record(strName, pMain, m_main.GetCurrentAddress(), mainLines);
        uint8_t *pSideEnd = m_side.GetCurrentAddress();
        // A side fragment with expected lines is recorded even when no code arrived, so that the
        // absence shows in the dump instead of passing unnoticed.
        if (pSideEnd != pSide || !sideLines.empty())
            Record(strName + "_side", pSide, pSideEnd, sideLines);
    }

    // Raw encoder output: each code as its own instruction.
    void EmitCodes(const std::string &strName, const std::vector<X86::X86Code> &codes,
                   const std::vector<std::string> &lines)
    {
        // Codes are written back to back into the main buffer, so the recorded range is the sum of
        // their lengths and the expected lines must follow the same order.
        uint8_t *pStart = m_main.GetCurrentAddress();
        for (const X86::X86Code &code : codes)
            m_main.Write(code.bytes, code.nLength);
        Record(strName, pStart, m_main.GetCurrentAddress(), lines);
    }

    // Emits through a fresh SSE2 assembler (empty register cache).
    void EmitSSE2(const std::string &strName, const std::function<void(X86SSE2Assembler &)> &emit,
                  const std::vector<std::string> &lines)
    {
        X86SSE2Assembler a;
        a.SetCallConvention(true, X86::ECX, X86::EDX, X86::EAX, X86::EAX, 2);
        a.SetBuffers(&m_main, &m_side);
        // Done before the first instruction, so the expected text has to begin with the loads of
        // the operands.
        a.ResetRegisters();
        uint8_t *pMain = m_main.GetCurrentAddress();
        emit(a);
        // Only the main buffer's range goes into the dump here; there is no side fragment as in
        // Emit.
        Record(strName, pMain, m_main.GetCurrentAddress(), lines);
    }

    // Returns true only when each fragment was recorded, both buffers held up and the file was
    // written and closed without an error.
    bool Write(const char *pszPath) const
    {
        // Tested before the file is opened, so after a failed emission an existing output file is
        // left as it was.
        if (m_bFailed || m_main.HasFailed() || m_side.HasFailed())
        {
            std::fprintf(stderr, "jit_peer_dump: a fragment could not be emitted\n");
            return false;
        }
        FILE *pFile = std::fopen(pszPath, "w");
        if (pFile == nullptr)
        {
            std::fprintf(stderr, "jit_peer_dump: cannot write %s\n", pszPath);
            return false;
        }
        for (const Fragment &fragment : m_fragments)
        {
            std::fprintf(pFile, "fragment %s %s ", fragment.name.c_str(), Address(fragment.pStart).c_str());
            // Two digits a byte with nothing between them, so BYTES stays a single field of the
            // line.
            for (uint32_t i = 0; i < fragment.nLength; ++i)
                std::fprintf(pFile, "%02x", fragment.pStart[i]);
            // A fragment without code gets "-", which keeps the number of fields on the line the
            // same.
            std::fprintf(pFile, "%s\n", fragment.nLength == 0 ? "-" : "");
            for (const std::string &line : fragment.lines)
                std::fprintf(pFile, "%s\n", line.c_str());
            std::fprintf(pFile, "end\n");
        }
        // The error flag has to be read while the stream is still open. Closing flushes the
        // remaining output and can fail as well, so both results count, and with fclose on the
        // left of the && the file is closed in either case.
        const bool bWritten = std::ferror(pFile) == 0;
        return std::fclose(pFile) == 0 && bWritten;
    }

    // The text form of FunctionAddress, so that the expected call lines name the same target that
    // the assembler is given.
    const std::string &Function() const { return m_strFunction; }
    const void *FunctionAddress() const { return m_pFunction; }

private:
    // Turns a pair of buffer positions into a fragment. The byte count is a plain pointer
    // difference, which means something only if the buffer did not move to another block between
    // the two positions.
    void Record(const std::string &strName, uint8_t *pStart, uint8_t *pEnd, const std::vector<std::string> &lines)
    {
        // A fragment lies in one block of its buffer.
        if (pStart == nullptr || pEnd == nullptr || pEnd < pStart || pEnd - pStart > 4096)
        {
            // The flag stays set and the caller goes on with the next fragment; Write then refuses
            // the whole dump.
            m_bFailed = true;
            return;
        }
        m_fragments.push_back(Fragment{strName, pStart, static_cast<uint32_t>(pEnd - pStart), lines});
    }

    // Shared by all fragments, so each one gets its own host address and relative branches can be
    // resolved between them.
    X86CodeBuffer m_main;
    X86CodeBuffer m_side;
    std::vector<Fragment> m_fragments;
    // The routine the call fragments call (any address serves).
    const void *m_pFunction = reinterpret_cast<const void *>(&RoutineAdjustStack);
    // Members are initialised in the order of their declaration, so this one must stay below
    // m_pFunction, whose value it reads.
    std::string m_strFunction = Address(m_pFunction);
    bool m_bFailed = false;
};

// The reverse of the pushes in the entry fragment: EBP, EDI, ESI and EBX are saved in that order,
// so EBX comes back first. The four saved words and the return address are also why the entry
// finds its argument at 0x14(%esp).
std::vector<std::string> Exit()
{
    return {"pop %ebx", "pop %esi", "pop %edi", "pop %ebp", "ret"};
}

// The first list is taken by value and extended, so calls can be nested without changing the
// caller's lists.
std::vector<std::string> Join(std::vector<std::string> lines, const std::vector<std::string> &more)
{
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// The inline forms of one half: load s (unless -1), the given lines, store
// d.
std::vector<std::string> Half(int d, int s, const std::vector<std::string> &lines)
{
    std::vector<std::string> out;
    // The value travels in EAX (low) and EDX (high). With s = -1 nothing is loaded, for forms
    // whose own lines produce both halves.
    if (s >= 0)
        out = {"mov " + Reg(s, 0) + ",%eax", "mov " + Reg(s, 1) + ",%edx"};
    out = Join(out, lines);
    return Join(out, {"mov %eax," + Reg(d, 0), "mov %edx," + Reg(d, 1)});
}

// The expected lines follow the emission order, in AT&T order with the source first. Labels carry
// the name of their fragment because main and side code jump to each other: translation_miss lies
// in the side fragment and jumps back to translation_fast in the main one.
void Fragments(Dump &dump)
{
    // F and f are the same routine, once as text for the expected lines and once as the pointer
    // handed to the assembler; they must stay a pair.
    const std::string F = dump.Function();
    const void *f = dump.FunctionAddress();
    // Jumps that leave a fragment are expected to end at this address, whether the stub is passed
    // in or patched in afterwards.
    const std::string cold = Address(g_coldStub);

    // ---- Entry and exit ----
    dump.Emit("entry", [](X86GenericAssembler &a) { a.EmitEntry(); },
              {"push %ebp", "push %edi", "push %esi", "push %ebx", "mov 0x14(%esp),%ebx"});
    // The value ends up in the low word of the IP field before the saved registers are restored.
    dump.Emit(
        "exit_with_ip", [](X86GenericAssembler &a) { a.EmitExit(0x24); },
        Join({"movl $0x24," + Field(offsetIP)}, Exit()));
    // With -1 no IP is stored, and only the restoring pops and the return remain.
    dump.Emit(
        "exit", [](X86GenericAssembler &a) { a.EmitExit(-1); }, Exit());

    // ---- Routine calls, one per argument shape ----
    dump.Emit("call_two_registers", [f](X86GenericAssembler &a) { a.CallRoutine(f, 3, 4); },
              {"lea " + Reg(4) + ",%edx", "lea " + Reg(3) + ",%ecx", "call " + F});
    // The third address no longer fits the two argument registers, so it is built in EAX and
    // pushed. This happens before EDX and ECX are loaded.
    dump.Emit(
        "call_three_registers", [f](X86GenericAssembler &a) { a.CallRoutine3(f, 1, 2, 200); },
        {"lea " + Reg(200) + ",%eax", "push %eax", "lea " + Reg(2) + ",%edx", "lea " + Reg(1) + ",%ecx", "call " + F});
    // The immediate takes the third place and is pushed. VM register 0 sits at the base itself,
    // hence the lea without a displacement.
    dump.Emit("call_immediate", [f](X86GenericAssembler &a) { a.CallRoutineImm(f, 0, 5, 0x12345678); },
              {"mov $0x12345678,%eax", "push %eax", "lea " + Reg(5) + ",%edx", "lea (%ebx),%ecx", "call " + F});
    // The context takes ECX, which leaves one register for VM operands. The other two arguments
    // are pushed, the last one first, so 9 goes down before the address of register 7.
    dump.Emit("call_context", [f](X86GenericAssembler &a) { a.CallRoutineContext(f, 6, 7, 9); },
              {"mov $0x9,%eax", "push %eax", "lea " + Reg(7) + ",%eax", "push %eax", "lea " + Reg(6) + ",%edx",
               "{load} mov %ebx,%ecx", "call " + F});
    // Without register arguments all three are pushed, the last one first, and the caller drops 3
    // * 4 = 0xc bytes after the call.
    dump.Emit(
        "call_caller_removes", [f](X86GenericAssembler &a) { a.CallRoutineImm(f, 1, 2, 7); },
        {"mov $0x7,%eax", "push %eax", "lea " + Reg(2) + ",%eax", "push %eax", "lea " + Reg(1) + ",%eax", "push %eax",
         "call " + F, "add $0xc,%esp"},
        {}, true);

    // ---- The translation: [r2 + r7 * 8 + 0x10] through cache entry 2 into
    // ESI, its carry test and boundary check, the miss path out of line ----
    dump.Emit("translation", [](X86GenericAssembler &a) { a.Load(g_coldStub, 3, dataInt32, 4, 2, 7, 3, 0x10, false); },
              {
                  "mov " + Reg(7, 0) + ",%eax",
                  "mov " + Reg(7, 1) + ",%edx",
                  "shld $0x3,%eax,%edx",
                  "shl $0x3,%eax",
                  "add " + Reg(2, 0) + ",%eax",
                  "adc " + Reg(2, 1) + ",%edx",
                  // The carry test: low + 0x10 .. low + 0x14 stay in the offset word.
                  "{disp32} lea 0x0(%eax),%esi",
                  "{fixed} cmp $0xffffffec,%esi",
                  "ja translation_join",
                  "translation_fast:",
                  "mov " + Field(Cache(2, 3)) + ",%esi",
                  "cmp " + Field(Cache(2, 0)) + ",%edx",
                  "jne translation_miss",
                  "sub " + Field(Cache(2, 1)) + ",%eax",
                  "{load} add %eax,%esi",
                  // The boundary check of [0x10, 0x14).
                  "{modrm} add $0x10,%eax",
                  "{load} mov %eax,%edx",
                  "sar $0x1f,%eax",
                  "{fixed} add $0x4,%edx",
                  "{load} or %edx,%eax",
                  "cmp " + Field(Cache(2, 2)) + ",%eax",
                  "ja translation_join",
                  "mov 0x10(%esi),%eax",
                  "cltd",
                  "mov %eax," + Reg(4, 0),
                  "mov %edx," + Reg(4, 1),
              },
              {
                  "translation_miss:",
                  "push %eax",
                  "push %edx",
                  "push %eax",
                  "{fixed} push $0x2",
                  "{load} mov %ebx,%ecx",
                  "{load} mov %edx,%edx",
                  "call " + Address(reinterpret_cast<const void *>(&RoutineRefillTranslation)),
                  "pop %edx",
                  "pop %eax",
                  "jmp translation_fast",
                  "translation_join:",
                  "jmp " + cold,
              });

    // ---- The Ret fast path with its range tests ----
    dump.Emit("ret", [](X86GenericAssembler &a) { a.PatchJump(a.Ret(), g_coldStub); },
              {
                  "mov " + Reg(registerSP) + ",%eax",
                  "sub " + Field(Stack(1)) + ",%eax",
                  "mov " + Field(Stack(2)) + ",%edx",
                  "{fixed} sub $0x8,%edx",
                  "jb ret_fault",
                  "{load} cmp %edx,%eax",
                  "ja ret_fault",
                  "add " + Field(Stack(3)) + ",%eax",
                  "mov 0x4(%eax),%edx",
                  "mov (%eax),%eax",
                  "addl $0x8," + Reg(registerSP),
                  "cmp " + Field(offsetIP + 4) + ",%edx",
                  "jne ret_far",
                  "mov %eax," + Field(offsetIP),
                  "cmp " + Field(offsetCodeLength) + ",%eax",
                  "jae ret_outside",
                  "lea 0x4(%eax),%edx",
                  "cmp " + Field(offsetCodeLength) + ",%edx",
                  "ja ret_exit",
                  "mov " + Field(offsetCodeImage) + ",%edx",
                  "cmpb $0xff,(%edx,%eax,1)",
                  "jne ret_exit",
                  "mov " + Field(offsetCompiledTable) + ",%edx",
                  "test %edx,%edx",
                  "je ret_exit",
                  "mov (%edx,%eax,1),%eax",
                  "test %eax,%eax",
                  "je ret_exit",
                  "{load} mov %ebx,%ecx",
                  "pop %ebx",
                  "pop %esi",
                  "pop %edi",
                  "pop %ebp",
                  "jmp *%eax",
                  "ret_far:",
                  "mov %edx," + Field(offsetIP + 4),
                  "mov %eax," + Field(offsetIP),
                  "{fixed} lock orl $0x2," + Field(offsetInterrupt),
                  "jmp ret_exit",
                  "ret_outside:",
                  "lock orl $0x800," + Field(offsetInterrupt),
                  "ret_exit:",
              },
              {"ret_fault:", "jmp " + cold});

    // ---- The interrupt poll (an absolute operand) ----
    dump.Emit("poll_interrupts", [](X86GenericAssembler &a) { a.PollInterrupts(g_coldStub); },
              {"mov " + Field(offsetInterrupt) + ",%eax",
               "or " + Address(const_cast<const uint32_t *>(&maskGlobalInterrupt)) + ",%eax", "jne " + cold});

    // ---- The stack: a push of two registers, a pop, a checked frame load ----
    dump.Emit("push", [](X86GenericAssembler &a) { a.PatchJump(a.Push(3, 2), g_coldStub); },
              {
                  "mov " + Reg(registerSP) + ",%eax",
                  "sub " + Field(Stack(1)) + ",%eax",
                  "{modrm} cmp $0x10,%eax",
                  "jb push_fault",
                  "cmp " + Field(Stack(2)) + ",%eax",
                  "ja push_fault",
                  "add " + Field(Stack(3)) + ",%eax",
                  "mov " + Reg(3, 0) + ",%edx",
                  "mov %edx,-0x10(%eax)",
                  "mov " + Reg(3, 1) + ",%edx",
                  "mov %edx,-0xc(%eax)",
                  "mov " + Reg(4, 0) + ",%edx",
                  "mov %edx,-0x8(%eax)",
                  "mov " + Reg(4, 1) + ",%edx",
                  "mov %edx,-0x4(%eax)",
                  "subl $0x10," + Reg(registerSP),
              },
              {"push_fault:", "jmp " + cold});
    // The limit is lowered by the 8 bytes to be read: jb catches a stack shorter than that, and
    // the unsigned compare catches both an SP too close to the end and one below the base, whose
    // difference wraps to a large value. SP is raised only after both words are copied, so a fault
    // leaves it unchanged.
    dump.Emit("pop", [](X86GenericAssembler &a) { a.PatchJump(a.Pop(3, 1), g_coldStub); },
              {
                  "mov " + Reg(registerSP) + ",%eax",
                  "sub " + Field(Stack(1)) + ",%eax",
                  "mov " + Field(Stack(2)) + ",%edx",
                  "{fixed} sub $0x8,%edx",
                  "jb pop_fault",
                  "{load} cmp %edx,%eax",
                  "ja pop_fault",
                  "add " + Field(Stack(3)) + ",%eax",
                  "mov (%eax),%edx",
                  "mov %edx," + Reg(3, 0),
                  "mov 0x4(%eax),%edx",
                  "mov %edx," + Reg(3, 1),
                  "addl $0x8," + Reg(registerSP),
              },
              {"pop_fault:", "jmp " + cold});
    // load.16 r5,[bp + r7 * 4 - 8]
    dump.Emit("frame_load",
              [](X86GenericAssembler &a) { a.LoadFrame(g_coldStub, true, dataInt16, 5, 7, 2, -8, false); },
              {
                  "mov " + Reg(registerBP) + ",%eax",
                  "mov " + Reg(7) + ",%edx",
                  "shl $0x2,%edx",
                  "{load} add %edx,%eax",
                  "add $0xfffffff8,%eax",
                  "sub " + Field(Stack(1)) + ",%eax",
                  "{load} mov %eax,%edx",
                  "sar $0x1f,%edx",
                  "add $0x2,%eax",
                  "{load} or %eax,%edx",
                  "cmp " + Field(Stack(2)) + ",%edx",
                  "ja " + cold,
                  "mov " + Field(Stack(3)) + ",%ecx",
                  "{load} add %eax,%ecx",
                  "movswl -0x2(%ecx),%eax",
                  "cltd",
                  "mov %eax," + Reg(5, 0),
                  "mov %edx," + Reg(5, 1),
              });

    // ---- Loads and stores of each data type through pointer records ----
    dump.Emit(
        "typed_loads",
        [](X86GenericAssembler &a) {
            // The order of this list is the order of the expected groups below; a type added or
            // moved here needs the same change there. Signed types are widened with cltd, unsigned
            // ones by clearing EDX, and a float is converted to a double on the x87 stack.
            for (int nType : {dataInt64, dataInt8, dataUInt16, dataUInt8, dataFloat})
                a.LoadFromPointer(1, 0, 4, nType, false);
            // With the last argument true the load fills a register pair: register 1 gets the
            // zero-extended value and register 2 is set to 0.
            a.LoadFromPointer(1, 0, 4, dataUInt32, true);
        },
        Join(Join(Join(Half(1, -1, {"mov 0x8(%esi),%edx", "mov 0x4(%esi),%eax"}),
                       Half(1, -1, {"movsbl 0x4(%esi),%eax", "cltd"})),
                  Join(Half(1, -1, {"movzwl 0x4(%esi),%eax", "{load} xor %edx,%edx"}),
                       Half(1, -1, {"movzbl 0x4(%esi),%eax", "{load} xor %edx,%edx"}))),
             Join({"flds 0x4(%esi)", "fstpl " + Reg(1)},
                  Join(Half(1, -1, {"mov 0x4(%esi),%eax", "{load} xor %edx,%edx"}),
                       {"{load} xor %eax,%eax", "mov %eax," + Reg(2, 0), "mov %eax," + Reg(2, 1)}))));
    // The second argument 1 selects EDI as the pointer, where the loads above use 0 for ESI. A
    // 64-bit store at -4 puts its high word at displacement 0, which is printed as plain "(%edi)".
    dump.Emit("typed_stores",
              [](X86GenericAssembler &a) {
                  // Types narrower than 64 bits read only the low word of the register and store
                  // its low 4, 2 or 1 bytes; the float is rounded from the double held in the
                  // register.
                  for (int nType : {dataInt64, dataInt32, dataInt16, dataInt8, dataFloat})
                      a.StoreToPointer(2, 1, -4, nType, false);
              },
              {
                  "mov " + Reg(2, 0) + ",%eax",
                  "mov " + Reg(2, 1) + ",%edx",
                  "mov %eax,-0x4(%edi)",
                  "mov %edx,(%edi)",
                  "mov " + Reg(2, 0) + ",%eax",
                  "mov %eax,-0x4(%edi)",
                  "mov " + Reg(2, 0) + ",%eax",
                  "mov %ax,-0x4(%edi)",
                  "mov " + Reg(2, 0) + ",%eax",
                  "mov %al,-0x4(%edi)",
                  "fldl " + Reg(2),
                  "fstps -0x4(%edi)",
              });

    // ---- The inline forms ----
    dump.Emit(
        "move", [](X86GenericAssembler &a) { a.Move(20, 17, false); }, Half(20, 17, {}));
    // A pair is two moves of neighbouring registers, 5 to 3 first and then 6 to 4.
    dump.Emit(
        "move_pair", [](X86GenericAssembler &a) { a.Move(3, 5, true); }, Join(Half(3, 5, {}), Half(4, 6, {})));
    // The arguments are low half, then high half. The text for the high half has no leading zero,
    // so 0x01234567 appears as 0x1234567.
    dump.Emit("move_immediate", [](X86GenericAssembler &a) { a.MoveImm64(6, 0x89ABCDEF, 0x01234567); },
              {"mov $0x89abcdef,%eax", "mov $0x1234567,%edx", "mov %eax," + Reg(6, 0), "mov %edx," + Reg(6, 1)});
    // The immediate is sign-extended to 64 bits, so -1 puts 0xffffffff into both the add and the
    // adc.
    dump.Emit(
        "add_immediate", [](X86GenericAssembler &a) { a.AddImm(3, 4, -1, false); },
        Half(3, 4, {"add $0xffffffff,%eax", "adc $0xffffffff,%edx"}));
    // Each register of the pair has its own carry chain: the adc with 0 only passes on the carry
    // of its own low half. The hint is needed because 0x1000 does not fit a signed byte, and an
    // assembler would then pick the short form for EAX.
    dump.Emit(
        "add_immediate_pair", [](X86GenericAssembler &a) { a.AddImm(3, 4, 0x1000, true); },
        Join(Half(3, 4, {"{modrm} add $0x1000,%eax", "adc $0x0,%edx"}),
             Half(4, 5, {"{modrm} add $0x1000,%eax", "adc $0x0,%edx"})));

    // lines holds only the shift itself; Half supplies the load of register 3 and the store to
    // register 2 around it.
    struct ShiftCase
    {
        const char *pszName;
        int nKind; // 0 left, 1 right logical, 2 right arithmetic
        int n;
        std::vector<std::string> lines;
    };
    // Counts around 32 are where the form changes. Below 32 the double shift comes first, because
    // it needs the other half's bits before they are shifted away. From 32 on one half moves into
    // the other and n - 32 is shifted: 40 leaves shl $0x8, 63 leaves sar $0x1f, and 32 itself
    // needs no further shift of the moved half.
    const ShiftCase shifts[] = {
        {"shift_left_0", 0, 0, {}},
        {"shift_left_1", 0, 1, {"shld $0x1,%eax,%edx", "{fixed} shl $0x1,%eax"}},
        {"shift_left_32", 0, 32, {"{load} mov %eax,%edx", "{load} xor %eax,%eax"}},
        {"shift_left_40", 0, 40, {"{load} mov %eax,%edx", "{load} xor %eax,%eax", "shl $0x8,%edx"}},
        {"shift_right_logical_5", 1, 5, {"shrd $0x5,%edx,%eax", "shr $0x5,%edx"}},
        {"shift_right_logical_33", 1, 33, {"{load} mov %edx,%eax", "{load} xor %edx,%edx", "{fixed} shr $0x1,%eax"}},
        {"shift_right_arith_31", 2, 31, {"shrd $0x1f,%edx,%eax", "sar $0x1f,%edx"}},
        {"shift_right_arith_32", 2, 32, {"{load} mov %edx,%eax", "sar $0x1f,%edx"}},
        {"shift_right_arith_63", 2, 63, {"{load} mov %edx,%eax", "sar $0x1f,%edx", "sar $0x1f,%eax"}},
    };
    for (const ShiftCase &shift : shifts)
    {
        // Plain copies, so the lambda captures two integers and not the whole case with its list
        // of lines.
        const int nKind = shift.nKind, n = shift.n;
        dump.Emit(
            shift.pszName,
            [nKind, n](X86GenericAssembler &a) {
                if (nKind == 0)
                    a.ShiftLeftImm(2, 3, n, false);
                else if (nKind == 1)
                    a.ShiftRightLogicalImm(2, 3, n, false);
                else
                    a.ShiftRightArithImm(2, 3, n, false);
            },
            Half(2, 3, shift.lines));
    }
    // Everything shifted out: the constant 0.
    dump.Emit("shift_right_logical_64", [](X86GenericAssembler &a) { a.ShiftRightLogicalImm(2, 3, 64, false); },
              {"mov $0x0,%eax", "mov $0x0,%edx", "mov %eax," + Reg(2, 0), "mov %edx," + Reg(2, 1)});
}

// Every SSE2 form the SSE2 assembler emits, in its register form (xmm1
// from xmm2), its load and its store form where it has one, and the integer
// and x87 forms it adds.
void SseFragments(Dump &dump)
{
    using namespace X86;
    // nImmediate is -1 for an instruction without an immediate. The memory tables further down
    // store 0 there, but the loops over them do not read it.
    struct Form
    {
        SseOperation op;
        const char *pszName;
        int nImmediate;
    };
    // The low and high single-precision moves share their opcodes with movhlps and movlhps when
    // the operand is a register, hence the different names. movlpd and movhpd have no register
    // form and appear only among the memory forms.
    const Form registerForms[] = {
        {sseMovqLoad, "movq", -1},
        {sseMovsdLoad, "movsd", -1},
        {sseMovssLoad, "movss", -1},
        {sseMovdqaLoad, "movdqa", -1},
        {sseMovdquLoad, "movdqu", -1},
        {sseMovapdLoad, "movapd", -1},
        {sseMovapsLoad, "movaps", -1},
        {sseMovupdLoad, "movupd", -1},
        {sseMovupsLoad, "movups", -1},
        {sseMovlpsLoad, "movhlps", -1},
        {sseMovhpsLoad, "movlhps", -1},
        {ssePaddq, "paddq", -1},
        {ssePsubq, "psubq", -1},
        {ssePmuludq, "pmuludq", -1},
        {ssePshufd, "pshufd", 0xb1},
        {ssePshuflw, "pshuflw", 0x1b},
        {ssePshufhw, "pshufhw", 0x1b},
        {ssePcmpeqb, "pcmpeqb", -1},
        {ssePcmpeqw, "pcmpeqw", -1},
        {ssePcmpeqd, "pcmpeqd", -1},
        {ssePcmpgtb, "pcmpgtb", -1},
        {ssePcmpgtw, "pcmpgtw", -1},
        {ssePcmpgtd, "pcmpgtd", -1},
        {ssePand, "pand", -1},
        {ssePandn, "pandn", -1},
        {ssePor, "por", -1},
        {ssePxor, "pxor", -1},
        {ssePaddusb, "paddusb", -1},
        {ssePaddsb, "paddsb", -1},
        {ssePaddb, "paddb", -1},
        {ssePaddusw, "paddusw", -1},
        {ssePaddsw, "paddsw", -1},
        {ssePaddw, "paddw", -1},
        {ssePaddd, "paddd", -1},
        {ssePsubusb, "psubusb", -1},
        {ssePsubsb, "psubsb", -1},
        {ssePsubb, "psubb", -1},
        {ssePsubusw, "psubusw", -1},
        {ssePsubsw, "psubsw", -1},
        {ssePsubw, "psubw", -1},
        {ssePsubd, "psubd", -1},
        {ssePsrlw, "psrlw", -1},
        {ssePsrld, "psrld", -1},
        {ssePsrlq, "psrlq", -1},
        {ssePsraw, "psraw", -1},
        {ssePsrad, "psrad", -1},
        {ssePsllw, "psllw", -1},
        {ssePslld, "pslld", -1},
        {ssePsllq, "psllq", -1},
        {ssePmullw, "pmullw", -1},
        {ssePmulhw, "pmulhw", -1},
        {ssePmulhuw, "pmulhuw", -1},
        {ssePmaddwd, "pmaddwd", -1},
        {ssePunpcklbw, "punpcklbw", -1},
        {ssePunpcklwd, "punpcklwd", -1},
        {ssePunpckldq, "punpckldq", -1},
        {ssePunpcklqdq, "punpcklqdq", -1},
        {ssePacksswb, "packsswb", -1},
        {ssePackuswb, "packuswb", -1},
        {ssePackssdw, "packssdw", -1},
        {sseAddsd, "addsd", -1},
        {sseMulsd, "mulsd", -1},
        {sseSubsd, "subsd", -1},
        {sseDivsd, "divsd", -1},
        {sseSqrtsd, "sqrtsd", -1},
        {sseAddpd, "addpd", -1},
        {sseMulpd, "mulpd", -1},
        {sseSubpd, "subpd", -1},
        {sseDivpd, "divpd", -1},
        {sseSqrtpd, "sqrtpd", -1},
        {sseAddss, "addss", -1},
        {sseMulss, "mulss", -1},
        {sseSubss, "subss", -1},
        {sseDivss, "divss", -1},
        {sseSqrtss, "sqrtss", -1},
        {sseMaxss, "maxss", -1},
        {sseMinss, "minss", -1},
        {sseAddps, "addps", -1},
        {sseMulps, "mulps", -1},
        {sseSubps, "subps", -1},
        {sseDivps, "divps", -1},
        {sseSqrtps, "sqrtps", -1},
        {sseMaxps, "maxps", -1},
        {sseMinps, "minps", -1},
        {sseAndpd, "andpd", -1},
        {sseAndnpd, "andnpd", -1},
        {sseOrpd, "orpd", -1},
        {sseXorpd, "xorpd", -1},
        {sseAndps, "andps", -1},
        {sseAndnps, "andnps", -1},
        {sseOrps, "orps", -1},
        {sseXorps, "xorps", -1},
        {sseShufps, "shufps", 0x1b},
        {sseShufpd, "shufpd", 0x1},
        {sseUnpcklps, "unpcklps", -1},
        {sseCvtps2dq, "cvtps2dq", -1},
        {sseCvtdq2ps, "cvtdq2ps", -1},
        {sseCvtpd2ps, "cvtpd2ps", -1},
        {sseCvtps2pd, "cvtps2pd", -1},
        {sseCvtss2sd, "cvtss2sd", -1},
        {sseCvtsd2ss, "cvtsd2ss", -1},
    };
    // Filled in step with lines: entry i of one is the instruction text of entry i of the other.
    std::vector<X86Code> codes;
    std::vector<std::string> lines;
    for (const Form &form : registerForms)
    {
        // The destination is the first register argument and the source the second; the text below
        // turns them round for AT&T order.
        codes.push_back(Sse(form.op, 1, 2, form.nImmediate));
        // An immediate is printed in front of the registers, as in "pshufd $0xb1,%xmm2,%xmm1".
        lines.push_back(std::string(form.pszName) + " " +
                        (form.nImmediate >= 0 ? "$" + Hex(form.nImmediate) + "," : "") + "%xmm2,%xmm1");
    }
    // The compares by predicate, as objdump names them.
    const struct
    {
        // The predicate is encoded as an immediate byte but printed as part of the name: sseCmpsd
        // with 1 is cmpltsd, without a $ operand.
        SseOperation op;
        int nPredicate;
        const char *pszName;
    } compares[] = {{sseCmpsd, 0, "cmpeqsd"},  {sseCmpsd, 1, "cmpltsd"}, {sseCmpsd, 2, "cmplesd"},
                    {sseCmpsd, 4, "cmpneqsd"}, {sseCmppd, 1, "cmpltpd"}, {sseCmppd, 4, "cmpneqpd"},
                    {sseCmpps, 0, "cmpeqps"},  {sseCmpps, 2, "cmpleps"}, {sseCmpps, 4, "cmpneqps"}};
    for (const auto &compare : compares)
    {
        codes.push_back(Sse(compare.op, 1, 2, compare.nPredicate));
        lines.push_back(std::string(compare.pszName) + " %xmm2,%xmm1");
    }
    // Shifts by a constant have a separate operation type because they encode one register, both
    // source and destination, instead of two.
    const struct
    {
        SseShiftImmediate op;
        const char *pszName;
    } shifts[] = {{ssePsrlwImm, "psrlw"}, {ssePsrawImm, "psraw"}, {ssePsllwImm, "psllw"}, {ssePsrldImm, "psrld"},
                  {ssePsradImm, "psrad"}, {ssePslldImm, "pslld"}, {ssePsrlqImm, "psrlq"}, {ssePsllqImm, "psllq"}};
    for (const auto &shift : shifts)
    {
        // The arguments are the register and the count, here xmm3 shifted by 7.
        codes.push_back(SseShift(shift.op, 3, 7));
        lines.push_back(std::string(shift.pszName) + " $0x7,%xmm3");
    }
    codes.push_back(Sse(sseMovdToXmm, 5, EAX));
    lines.push_back("movd %eax,%xmm5");
    // The xmm register is the first argument in both directions, although it is the source here
    // and the destination in the move before.
    codes.push_back(Sse(sseMovdFromXmm, 6, EDX));
    lines.push_back("movd %xmm6,%edx");
    dump.EmitCodes("sse_register_forms", codes, lines);

    // Loads and stores of the register file ([EBX + 8r]) and VM memory.
    const Memory at = At(EBX, 0x10), far = At(EBX, 0x780), pointer = At(ESI, -8);
    // These texts must match the three addresses above. 0x10 and -8 fit an 8-bit displacement
    // while 0x780 needs 32 bits, so both encodings are covered.
    const std::string sAt = "0x10(%ebx)", sFar = "0x780(%ebx)", sPointer = "-0x8(%esi)";
    const Form loads[] = {{sseMovqLoad, "movq", 0},     {sseMovsdLoad, "movsd", 0},   {sseMovssLoad, "movss", 0},
                          {sseMovdquLoad, "movdqu", 0}, {sseMovupdLoad, "movupd", 0}, {sseMovupsLoad, "movups", 0},
                          {sseMovlpdLoad, "movlpd", 0}, {sseMovlpsLoad, "movlps", 0}, {sseMovhpdLoad, "movhpd", 0},
                          {sseMovhpsLoad, "movhps", 0}, {sseMovdToXmm, "movd", 0},    {sseCvtss2sd, "cvtss2sd", 0},
                          {sseMovdqaLoad, "movdqa", 0}, {sseMovapdLoad, "movapd", 0}, {sseMovapsLoad, "movaps", 0}};
    // Stores have operation codes of their own, so each one is checked separately from the
    // matching load.
    const Form stores[] = {{sseMovqStore, "movq", 0},     {sseMovsdStore, "movsd", 0},   {sseMovssStore, "movss", 0},
                           {sseMovdquStore, "movdqu", 0}, {sseMovupdStore, "movupd", 0}, {sseMovupsStore, "movups", 0},
                           {sseMovlpdStore, "movlpd", 0}, {sseMovlpsStore, "movlps", 0}, {sseMovhpdStore, "movhpd", 0},
                           {sseMovhpsStore, "movhps", 0}, {sseMovdFromXmm, "movd", 0},   {sseMovdqaStore, "movdqa", 0},
                           {sseMovapdStore, "movapd", 0}, {sseMovapsStore, "movaps", 0}};
    // The lists can be reused because the recorded fragment has its own copy of the lines and its
    // bytes are already in the main buffer.
    codes.clear();
    lines.clear();
    // Counts on through both loops, so registers and addresses vary without a table of
    // combinations. The 15 loads use 0 to 14, and the first store, k = 15, becomes "movq
    // %xmm7,0x780(%ebx)".
    int k = 0;
    for (const Form &form : loads)
    {
        // Each third form, from k = 2 on, goes through ESI. Of the others the odd ones take the
        // far address and the even ones the near one: 0 near, 1 far, 2 pointer, 3 far, 4 near, 5
        // pointer.
        const bool bFar = (k & 1) != 0, bPointer = k % 3 == 2;
        codes.push_back(SseMemory(form.op, k & 7, bPointer ? pointer : bFar ? far : at));
        lines.push_back(std::string(form.pszName) + " " +
                        (bPointer ? sPointer
                         : bFar   ? sFar
                                  : sAt) +
                        ",%xmm" + std::to_string(k & 7));
        ++k;
    }
    for (const Form &form : stores)
    {
        // The same choice as for the loads; the two expressions and the text below must agree, or
        // a correct encoding would be compared with the wrong operand.
        const bool bFar = (k & 1) != 0, bPointer = k % 3 == 2;
        codes.push_back(SseMemory(form.op, k & 7, bPointer ? pointer : bFar ? far : at));
        lines.push_back(std::string(form.pszName) + " %xmm" + std::to_string(k & 7) + "," +
                        (bPointer ? sPointer
                         : bFar   ? sFar
                                  : sAt));
        ++k;
    }
    // Constants by absolute address.
    const Memory constant{NoRegister, NoRegister, 0, 0x12345670, true};
    // The address is only encoded and printed, not read, so any 32-bit value serves.
    for (const Form &form : {Form{ssePand, "pand", 0}, Form{ssePxor, "pxor", 0}, Form{ssePaddq, "paddq", 0},
                             Form{sseXorpd, "xorpd", 0}, Form{sseAndpd, "andpd", 0}, Form{sseAndps, "andps", 0},
                             Form{sseAddsd, "addsd", 0}, Form{sseMovqLoad, "movq", 0}, Form{sseMovssLoad, "movss", 0}})
    {
        codes.push_back(SseMemory(form.op, 4, constant));
        lines.push_back(std::string(form.pszName) + " 0x12345670,%xmm4");
    }
    dump.EmitCodes("sse_memory_forms", codes, lines);

    // The integer unit's and the x87's additions.
    dump.EmitCodes("integer_forms",
                   {FloatLoadInteger64(at), FloatStoreInteger64(far), MulDivRegister(4, ECX), MulDivRegister(5, EDX),
                    MulDivRegister(6, ECX), MulDivRegister(7, ECX), MovSignExtendRegister(EAX, EAX, 2),
                    MovSignExtendRegister(EAX, EAX, 1), NegRegister(EAX), SetCondition(condLess, EAX),
                    SetCondition(condGreaterEqual, EAX), SetCondition(condBelow, EAX),
                    SetCondition(condAboveEqual, EAX), SetCondition(condNotEqual, EDX), MulDivMemory(6, at),
                    MulDivMemory(7, far)},
                   {"fildll " + sAt, "fistpll " + sFar, "mul %ecx", "imul %edx", "div %ecx", "idiv %ecx",
                    "movswl %ax,%eax", "movsbl %al,%eax", "neg %eax", "setl %al", "setge %al", "setb %al", "setae %al",
                    "setne %dl", "divl " + sAt, "idivl " + sFar});

    // The padding before a loop's back-edge target.
    dump.EmitCodes("nop_forms", {Nop(1), Nop(2), Nop(3), Nop(4), Nop(5), Nop(6), Nop(7), Nop(8), Nop(9)},
                   {"nop", "xchg %ax,%ax", "nopl (%eax)", "{disp8} nopl 0x0(%eax)", "{disp8} nopl 0x0(%eax,%eax,1)",
                    "{disp8} nopw 0x0(%eax,%eax,1)", "{disp32} nopl 0x0(%eax)", "{disp32} nopl 0x0(%eax,%eax,1)",
                    "{disp32} nopw 0x0(%eax,%eax,1)"});

    // Through the assembler: a pair loaded and added in one register, a
    // single on its high half moved down, a compare of a register with
    // itself without a load, and the write-back of what changed.
    dump.EmitSSE2("sse2_pair_split_flush",
                  [](X86SSE2Assembler &a) {
                      // Adds registers 22 and 23 to 20 and 21 in one paddq. The loads are at 8 *
                      // 22 = 0xb0 and 8 * 20 = 0xa0.
                      a.Add(20, 22, true);
                      // Register 21 is still cached as the high half of xmm1, so it is not
                      // reloaded: pshufd $0xee copies that half to the bottom of xmm3, and the sum
                      // with register 30 is made there.
                      a.Add(21, 30, false);
                      // Comparing a register with itself gives all ones whatever it holds, so
                      // register 40 needs no load.
                      a.Compare(1, 40, 40, false);
                      // Writes back the changed registers only: 20 from xmm1, 21 from xmm3 and 40
                      // from xmm4. Since 21 has moved out of xmm1, that one is stored as a single
                      // and not as a pair; 22, 23 and 30 were only read.
                      a.FlushRegisters();
                  },
                  {"movdqu 0xb0(%ebx),%xmm0", "movdqu 0xa0(%ebx),%xmm1", "paddq %xmm0,%xmm1", "movq 0xf0(%ebx),%xmm2",
                   "pshufd $0xee,%xmm1,%xmm3", "paddq %xmm2,%xmm3", "pcmpeqd %xmm4,%xmm4", "movq %xmm1,0xa0(%ebx)",
                   "movq %xmm3,0xa8(%ebx)", "movq %xmm4,0x140(%ebx)"});
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: jit_peer_dump OUT\n");
        return 1;
    }
    // Has to outlive both calls and the final Write, because it owns the buffers the fragments
    // point into.
    Dump dump;
    Fragments(dump);
    SseFragments(dump);
    // Emission failures also surface only here, so exit code 1 covers them as well as file errors;
    // the message on stderr tells which it was.
    return dump.Write(argv[1]) ? 0 : 1;
}
