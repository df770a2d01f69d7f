#include "base/nsl_guard.h"
#include "base/nsl_win32.h"

#include <cstring>

extern "C" {
EXCEPTION_DISPOSITION __cdecl nsl_guard_handler(EXCEPTION_RECORD *record, void *frame,
                                                CONTEXT *context, void *dispatcher);
EXCEPTION_DISPOSITION __cdecl nsl_guard_report_handler(EXCEPTION_RECORD *record, void *frame, CONTEXT *context,
                                                       void *dispatcher);
void nsl_guard_resume();
}

// The frame layout on the stack, from the registration record upward:
//   [0] previous record, [4] handler, [8] edi, [12] esi, [16] ebx, [20] ebp,
//   [24] return address, [28] routine, [32] argument, [36] report.
// The handler resumes at nsl_guard_resume with esp at the record and the
// exception code in eax; that path unregisters the record and returns.
__asm__(".text\n"
        ".globl _nslGuardedCallEx\n"
        "_nslGuardedCallEx:\n"
        "    pushl %ebp\n"
        "    pushl %ebx\n"
        "    pushl %esi\n"
        "    pushl %edi\n"
        "    pushl $_nsl_guard_report_handler\n"
        "    pushl %fs:0\n"
        "    movl %esp, %fs:0\n"
        "    pushl 32(%esp)\n"
        "    call *32(%esp)\n"
        "    addl $4, %esp\n"
        "    xorl %eax, %eax\n"
        ".globl _nsl_guard_resume\n"
        "_nsl_guard_resume:\n"
        "    movl (%esp), %ecx\n"
        "    movl %ecx, %fs:0\n"
        "    addl $8, %esp\n"
        "    popl %edi\n"
        "    popl %esi\n"
        "    popl %ebx\n"
        "    popl %ebp\n"
        "    ret\n");

// Exported by the asm above; the declaration gives it C linkage and the
// export directive puts it in the executable's export table.
__asm__(".section .drectve\n"
        ".ascii \" -export:nslGuardedCallEx\"\n"
        ".text\n");

NSL_API uint32_t nslGuardedCall(NSLGuardedRoutine routine, void *argument)
{
    return nslGuardedCallEx(routine, argument, nullptr);
}

extern "C" EXCEPTION_DISPOSITION __cdecl nsl_guard_handler(EXCEPTION_RECORD *record, void *frame,
                                                           CONTEXT *context, void *)
{
    // Unwinding passes (a handler further out taking the exception) are not ours.
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    const DWORD code = record->ExceptionCode;
    // Only failures end the routine: informational codes (debug output,
    // thread names) and the debugger's breakpoint and single-step traps pass.
    if ((code & 0x80000000u) == 0 || code == EXCEPTION_BREAKPOINT || code == EXCEPTION_SINGLE_STEP)
        return ExceptionContinueSearch;
    context->Eip = reinterpret_cast<DWORD>(&nsl_guard_resume);
    context->Esp = reinterpret_cast<DWORD>(frame);
    context->Eax = code;
    context->EFlags &= ~0x400u; // direction flag clear, as the ABI expects
    return ExceptionContinueExecution;
}

extern "C" EXCEPTION_DISPOSITION __cdecl nsl_guard_report_handler(EXCEPTION_RECORD *record, void *frame,
                                                                  CONTEXT *context, void *dispatcher)
{
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) == 0 &&
        (record->ExceptionCode & 0x80000000u) != 0 && record->ExceptionCode != EXCEPTION_BREAKPOINT &&
        record->ExceptionCode != EXCEPTION_SINGLE_STEP) {
        NSLGuardReport *report = *reinterpret_cast<NSLGuardReport **>(static_cast<char *>(frame) + 36);
        if (report != nullptr) {
            report->code = record->ExceptionCode;
            report->eip = context->Eip, report->eax = context->Eax, report->ebx = context->Ebx;
            report->ecx = context->Ecx, report->edx = context->Edx, report->esi = context->Esi;
            report->edi = context->Edi, report->ebp = context->Ebp, report->esp = context->Esp;
            report->cs = static_cast<uint16_t>(context->SegCs), report->ds = static_cast<uint16_t>(context->SegDs);
            report->es = static_cast<uint16_t>(context->SegEs), report->fs = static_cast<uint16_t>(context->SegFs);
            report->gs = static_cast<uint16_t>(context->SegGs), report->ss = static_cast<uint16_t>(context->SegSs);
        }
    }
    return nsl_guard_handler(record, frame, context, dispatcher);
}

NSL_API int nslIsReadableMemory(const void *address, size_t size)
{
    if (size == 0)
        return 1;
    uintptr_t p = reinterpret_cast<uintptr_t>(address);
    const uintptr_t end = p + size;
    if (end < p)
        return 0;
    while (p < end) {
        MEMORY_BASIC_INFORMATION info;
        if (::VirtualQuery(reinterpret_cast<const void *>(p), &info, sizeof info) == 0)
            return 0;
        if (info.State != MEM_COMMIT)
            return 0;
        const DWORD protect = info.Protect & 0xFF;
        if ((info.Protect & PAGE_GUARD) || protect == PAGE_NOACCESS || protect == 0 ||
            protect == PAGE_EXECUTE)
            return 0;
        const uintptr_t regionEnd = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
        if (regionEnd <= p)
            return 0;
        p = regionEnd;
    }
    return 1;
}

namespace {

struct GuardedCopy
{
    unsigned char *destination;
    const unsigned char *source;
    size_t size;
    volatile size_t done;
};

void CopyBytes(void *argument)
{
    GuardedCopy *copy = static_cast<GuardedCopy *>(argument);
    for (size_t i = 0; i < copy->size; ++i) {
        copy->destination[i] = copy->source[i];
        copy->done = i + 1;
    }
}

} // namespace

NSL_API size_t nslGuardedRead(void *destination, const void *source, size_t size)
{
    GuardedCopy copy = {static_cast<unsigned char *>(destination),
                        static_cast<const unsigned char *>(source), size, 0};
    nslGuardedCall(&CopyBytes, &copy);
    return copy.done;
}
