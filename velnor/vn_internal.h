// Small helpers that the language's own source files share.
#pragma once

#include "velnor/vn_context.h"
#include "win32/kovara/ksys_critical_section.h"

namespace Velnor {

// The threads whose VNNestingGuard nesting stands at its limit or deeper
// (the next guard there refuses).  While it is 0 every thread may nest once
// more, so a step that would only take and drop a guard around a value that
// answers itself can skip the per-thread count.
extern int32_t g_nNestingsAtLimit;

// The engine-wide critical section, held for a scope.
class GlobalLock
{
public:
    GlobalLock() { KSystem::LockGlobalCriticalSection(); }
    ~GlobalLock() { KSystem::UnlockGlobalCriticalSection(); }
    GlobalLock(const GlobalLock &) = delete;
    GlobalLock &operator=(const GlobalLock &) = delete;
};

// Raises the message on the context unless an exception is already pending.
inline void RaiseUnlessPending(VNContext *pContext, const wchar_t *pwszMessage)
{
    if (pContext != nullptr && !pContext->HasException())
        pContext->ThrowException(pwszMessage);
}

} // namespace Velnor
