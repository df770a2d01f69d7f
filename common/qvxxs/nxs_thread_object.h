// The VM thread object: a VM buffer object whose buffer is the thread's
// stack and at the same time a context shell that runs VM code.
//
// The stack occupies offsets 0x1000000 - L to 0x1000000 of the thread's
// segment (base 0x1000000 - L, length L), so an empty stack has sp low =
// 0x1000000; it grows downwards on demand, keeping the bytes near
// 0x1000000 where they are.
//
// This is the part the VM's calls into VM code need: initialisation for a
// VM, synchronous calls for a host caller and stack growth.
#pragma once

#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_context_shell.h"

namespace NXSKovara2 {

class StandardVM;

class NSL_EXPORT ThreadObject : public BufferObject, public NXSKovara2Processor::ContextShell
{
    NSL_DECLARE_RUNTIME_CLASS(ThreadObject)

public:
    enum : uint32_t
    {
        StackTop = 0x1000000,
        MinimumStack = 4096,
    };

    ThreadObject();
    virtual ~ThreadObject();

    static void *operator new(size_t nSize) noexcept { return ContextShell::operator new(nSize); }
    static void operator delete(void *pBlock) noexcept { ContextShell::operator delete(pBlock); }

    const wchar_t *GetVMClassName() override;

    // Gives the object a handle in heap 9 when it has none, and a fresh
    // context with sp = {0x1000000, handle}, the VM and itself as owner.
    // 0, or 1 when the heap has no slot.
    virtual int InitializeThread(StandardVM *pVM);
    // The shell's call, then further runs while the code is suspended, until
    // it finishes or ends in an exception (reported).  The shell's
    // CallVirtual ends here too.
    const wchar_t *CallFunction(uint32_t nLow, uint32_t nHigh, const uint64_t *pArguments, int nCount) override;
    // Grows the stack to cover sp: doubling from max(twice the length, the
    // VM's initial stack size, 4096).  0x400 when sp lies above the stack's
    // top or the buffer cannot grow (the stack then stays as it was).
    uint32_t OnStackExtension(uint32_t nBits) override;
};

} // namespace NXSKovara2
