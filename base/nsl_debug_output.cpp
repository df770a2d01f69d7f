#include "base/nsl_debug_output.h"
#include "base/nsl_win32.h"

#include <atomic>

namespace {

struct HookSlot
{
    NSLDebugOutputHook hook;
    void *context;
};

// Installing and calling the hook race only in tests that install it while
// other threads write; a lock keeps the pair consistent for them.
SRWLOCK g_hookLock = SRWLOCK_INIT;
HookSlot g_hook = {nullptr, nullptr};

} // namespace

NSL_API void nslWriteDebugOutput(const char *text)
{
    if (text == nullptr)
        return;
    ::OutputDebugStringA(text);
    AcquireSRWLockShared(&g_hookLock);
    HookSlot slot = g_hook;
    if (slot.hook != nullptr)
        slot.hook(text, slot.context);
    ReleaseSRWLockShared(&g_hookLock);
}

NSL_API NSLDebugOutputHook nslSetDebugOutputHook(NSLDebugOutputHook hook, void *context)
{
    AcquireSRWLockExclusive(&g_hookLock);
    NSLDebugOutputHook previous = g_hook.hook;
    g_hook.hook = hook;
    g_hook.context = context;
    ReleaseSRWLockExclusive(&g_hookLock);
    return previous;
}
