// The previous generation's waitable objects: NSLSyncObject, the owner of
// one Win32 handle, and the event and mutex built on it.
//
// Every create closes the handle held before; waits and signals on a closed
// object (null handle) return 1 at once.  Result words: 0 success,
// 1 failure, 4 time-out, 5 pending (a named mutex that already existed).
#pragma once

#include "base/nsl_object.h"
#include "base/nsl_result.h"

struct _SECURITY_ATTRIBUTES;

class NSL_EXPORT NSLSyncObject : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NSLSyncObject)

public:
    NSLSyncObject();
    // Closes the handle.
    virtual ~NSLSyncObject();
    NSLSyncObject(const NSLSyncObject &) = delete;
    NSLSyncObject &operator=(const NSLSyncObject &) = delete;

    // Closes the handle if there is one; the object is then closed.
    virtual void Close();

    // Closes the object (through the virtual Close), then owns hHandle.
    // Attaching the handle the object already holds changes nothing.
    void Attach(void *hHandle);

    // Waits for the handle (0xFFFFFFFF waits without limit): 0 when it is
    // signalled, 4 on time-out, 1 for anything else (no handle, a failed
    // wait, an abandoned mutex).
    NSLResult Wait(uint32_t nMilliseconds);

    // The owned handle; null while closed.
    void *GetHandle() const { return m_hHandle; }

protected:
    void *m_hHandle;
};

class NSL_EXPORT NSLEventObject : public NSLSyncObject
{
    NSL_DECLARE_RUNTIME_CLASS(NSLEventObject)

public:
    // An unnamed manual-reset event, signalled when bInitialState is set.
    NSLResult Create(bool bInitialState);
    // An auto-reset event with the name (8-bit text, or null for none) and
    // the security attributes (or null).  A name already in use opens that
    // event.
    NSLResult CreateAutoReset(bool bInitialState, const char *pszName,
                              _SECURITY_ATTRIBUTES *pSecurity);

    // 1 when there is no handle or the system refuses, else 0.
    NSLResult SetEvent();
    NSLResult ResetEvent();
};

class NSL_EXPORT NSLMutexObject : public NSLSyncObject
{
    NSL_DECLARE_RUNTIME_CLASS(NSLMutexObject)

public:
    // Creates the mutex (initially owned by the caller when bInitialOwner
    // is set) with the name (8-bit text or null) and the security
    // attributes (or null).  1 when it cannot be had; 5 when a mutex of that
    // name already existed: the object then holds a handle to it, not owned
    // by the caller even when ownership was asked for; else 0.
    NSLResult Create(bool bInitialOwner, const char *pszName, _SECURITY_ATTRIBUTES *pSecurity);
    // Gives up one ownership; 1 when there is no handle or the caller does
    // not own the mutex.  Acquiring is Wait.
    NSLResult Release();
};
