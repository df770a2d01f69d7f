// Small helpers that the language's own source files share.
#pragma once

#include "velnor/vn_context.h"
#include "win32/kovara/ksys_critical_section.h"

namespace Velnor {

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
