/*
 * Wraps a Win32 handle so that its lifetime follows the object, and turns system results into
 * NSLResult words. The base class closes, adopts and waits on the handle; the event and mutex
 * classes only fill it and signal or release it. Each create closes the old handle first, so a
 * failed create leaves the object closed rather than holding its former handle.
 */
#include "base/system/nsl_sync_object.h"

#include "base/nsl_win32.h"

NSL_IMPLEMENT_RUNTIME_CLASS(NSLSyncObject, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(NSLEventObject, NSLSyncObject)
NSL_IMPLEMENT_RUNTIME_CLASS(NSLMutexObject, NSLSyncObject)

// ---------------------------------------------------------------- NSLSyncObject

NSLSyncObject::NSLSyncObject() : m_hHandle(nullptr)
{
}

NSLSyncObject::~NSLSyncObject()
{
    // The class is named because derived parts are already gone here: an override of Close cannot
    // run, so a derived class with resources of its own must release them in its own destructor.
    NSLSyncObject::Close();
}

void NSLSyncObject::Close()
{
    if (m_hHandle != nullptr) {
        ::CloseHandle(m_hHandle);
        // Forgetting the handle makes a second Close, such as the destructor's after an explicit
        // one, do nothing.
        m_hHandle = nullptr;
    }
}

void NSLSyncObject::Attach(void *hHandle)
{
    // Closing first would leave the object holding a handle it had just
    // closed.
    if (hHandle != nullptr && hHandle == m_hHandle)
        return;
    Close();
    m_hHandle = hHandle;
}

NSLResult NSLSyncObject::Wait(uint32_t nMilliseconds)
{
    if (m_hHandle == nullptr)
        return NSL_RESULT_FAILED;
    switch (::WaitForSingleObject(m_hHandle, nMilliseconds)) {
    case WAIT_OBJECT_0:
        return NSL_RESULT_SUCCESS;
    case WAIT_TIMEOUT:
        return NSL_RESULT_TIMEOUT;
    // An abandoned mutex also lands here, although Win32 has then made the calling thread its
    // owner.
    default:
        return NSL_RESULT_FAILED;
    }
}

// ---------------------------------------------------------------- NSLEventObject

NSLResult NSLEventObject::Create(bool bInitialState)
{
    Close();
    // TRUE asks for manual reset: once set, the event releases every waiter until ResetEvent is
    // called.
    m_hHandle = ::CreateEventA(nullptr, TRUE, bInitialState ? TRUE : FALSE, nullptr);
    return m_hHandle != nullptr ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
}

NSLResult NSLEventObject::CreateAutoReset(bool bInitialState, const char *pszName,
                                          _SECURITY_ATTRIBUTES *pSecurity)
{
    Close();
    // FALSE asks for auto reset: one satisfied wait clears the signal. If the name opens an
    // existing event, bInitialState has no effect.
    m_hHandle = ::CreateEventA(pSecurity, FALSE, bInitialState ? TRUE : FALSE, pszName);
    return m_hHandle != nullptr ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
}

NSLResult NSLEventObject::SetEvent()
{
    // The leading :: reaches the system function; without it the name would find this method.
    if (m_hHandle == nullptr || !::SetEvent(m_hHandle))
        return NSL_RESULT_FAILED;
    return NSL_RESULT_SUCCESS;
}

NSLResult NSLEventObject::ResetEvent()
{
    if (m_hHandle == nullptr || !::ResetEvent(m_hHandle))
        return NSL_RESULT_FAILED;
    return NSL_RESULT_SUCCESS;
}

// ---------------------------------------------------------------- NSLMutexObject

NSLResult NSLMutexObject::Create(bool bInitialOwner, const char *pszName,
                                 _SECURITY_ATTRIBUTES *pSecurity)
{
    Close();
    // The system reports an existing name only through the last error,
    // which it leaves untouched when it creates a new mutex.
    ::SetLastError(ERROR_SUCCESS);
    m_hHandle = ::CreateMutexA(pSecurity, bInitialOwner ? TRUE : FALSE, pszName);
    if (m_hHandle == nullptr)
        return NSL_RESULT_FAILED;
    // Read straight after the create, before another system call can replace the last error.
    if (::GetLastError() == ERROR_ALREADY_EXISTS)
        return NSL_RESULT_PENDING;
    return NSL_RESULT_SUCCESS;
}

NSLResult NSLMutexObject::Release()
{
    // Ownership belongs to the thread, not to this object, so the thread whose Wait succeeded must
    // make this call.
    if (m_hHandle == nullptr || !::ReleaseMutex(m_hHandle))
        return NSL_RESULT_FAILED;
    return NSL_RESULT_SUCCESS;
}
