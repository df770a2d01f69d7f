// NSLCriticalSection: the previous generation's recursive lock without a
// handle, a Win32 critical section with the engine's object record.
#pragma once

#include "base/nsl_object.h"

class NSL_EXPORT NSLCriticalSection : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NSLCriticalSection)

public:
    NSLCriticalSection();
    virtual ~NSLCriticalSection();
    NSLCriticalSection(const NSLCriticalSection &) = delete;
    NSLCriticalSection &operator=(const NSLCriticalSection &) = delete;

    // Enter and leave the section; the owning thread may enter again, and
    // leaves as often as it entered.
    void Lock();
    void Unlock();

protected:
    // The Win32 CRITICAL_SECTION itself, kept opaque so that this header
    // does not need <windows.h>; its size is checked where it is used.
    alignas(4) unsigned char m_Section[24];
};
