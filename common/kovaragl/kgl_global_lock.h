// Scoped hold of the engine-wide critical section for the image library's
// chains, root walks and lock bookkeeping.
#pragma once

#include "win32/kovara/ksys_critical_section.h"

namespace KovaraGL {

class KGLGlobalLock
{
public:
    KGLGlobalLock() { KSystem::LockGlobalCriticalSection(); }
    ~KGLGlobalLock() { KSystem::UnlockGlobalCriticalSection(); }
    KGLGlobalLock(const KGLGlobalLock &) = delete;
    KGLGlobalLock &operator=(const KGLGlobalLock &) = delete;
};

} // namespace KovaraGL
