#include "base/system/nsl_thread.h"

#include "base/nsl_win32.h"
#include "base/qvx_library.h"

#undef PostMessage

NSL_IMPLEMENT_RUNTIME_CLASS(NSLThread, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(NQVXThread, NSLObject)

namespace {

// The exit code of a thread whose body ended with an exception.
constexpr uint32_t kUncaughtExceptionExit = 0xFFFFFFFFu;

// Every kind of input (QS_ALLINPUT with touch and pointer input), and the
// same without the two, for systems that refuse those bits.
constexpr DWORD kAllInputMask = 0x1CFF;
constexpr DWORD kClassicInputMask = 0x04FF;

// The longest single wait of WaitWithMessages, so that the caller's queue
// is looked at regularly even when no wake-up arrives.
constexpr DWORD kMessageWaitSlice = 30;
// Messages handled between two waits.
constexpr int kMessagesPerSlice = 32;

} // namespace

// ---------------------------------------------------------------- NSLThread

NSLThread::NSLThread() : m_nThreadId(0), m_pfnThread(nullptr), m_nArgument(0)
{
}

NSLThread::~NSLThread()
{
    NSLThread::Close();
}

void NSLThread::Close()
{
    m_StartEvent.Close();
    m_pfnThread = nullptr;
    NSLSyncObject::Close();
}

NSLResult NSLThread::Begin(uint32_t nStackSize, uint32_t nCreationFlags,
                           NSLThreadFunction pfnThread, uintptr_t nArgument)
{
    if (m_hHandle != nullptr)
        return NSL_RESULT_FAILED;
    // A suspended thread never signals the handshake, so the wait below
    // would never end.
    if ((nCreationFlags & CREATE_SUSPENDED) != 0)
        return NSL_RESULT_FAILED;
    m_pfnThread = pfnThread;
    m_nArgument = nArgument;
    // Without the start event the handshake could only end with the thread.
    if (m_StartEvent.Create(false) != NSL_RESULT_SUCCESS) {
        m_pfnThread = nullptr;
        return NSL_RESULT_FAILED;
    }
    DWORD nThreadId = 0;
    HANDLE hThread =
        ::CreateThread(nullptr, nStackSize, &NSLThread::ThreadEntry, this, nCreationFlags, &nThreadId);
    if (hThread == nullptr) {
        m_StartEvent.Close();
        m_pfnThread = nullptr;
        return NSL_RESULT_FAILED;
    }
    m_hHandle = hThread;
    m_nThreadId = nThreadId;
    HANDLE handles[2] = {m_StartEvent.GetHandle(), hThread};
    ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    return NSL_RESULT_SUCCESS;
}

unsigned long __stdcall NSLThread::ThreadEntry(void *pParameter)
{
    NSLThread *pThread = static_cast<NSLThread *>(pParameter);
    // Taken before the handshake: once Begin has returned its caller may
    // close the object, which forgets the function.
    const NSLThreadFunction pfnThread = pThread->m_pfnThread;
    const uintptr_t nArgument = pThread->m_nArgument;
    uint32_t nExitCode = kUncaughtExceptionExit;
    bool bBegun = false;
    try {
        pThread->OnBegin();
        bBegun = true;
        MSG msg;
        ::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
        pThread->m_StartEvent.SetEvent();
        nExitCode = pfnThread != nullptr ? pfnThread(pThread, nArgument) : pThread->Run();
    } catch (...) {
        // An exception cannot unwind into the system's thread start; it ends
        // the body, and the exit code tells the waiter.  When OnBegin threw,
        // the ended thread completes Begin's handshake.
    }
    if (bBegun) {
        try {
            pThread->OnEnd();
        } catch (...) {
            // Same boundary as above; the exit code already stands.
        }
    }
    return nExitCode;
}

void NSLThread::OnBegin()
{
}

void NSLThread::OnEnd()
{
}

uint32_t NSLThread::Run()
{
    MSG msg;
    // GetMessageA gives 0 for WM_QUIT and -1 when it fails; both end the loop.
    while (::GetMessageA(&msg, nullptr, 0, 0) > 0)
        ProcessMessage(&msg);
    return 0;
}

intptr_t NSLThread::ProcessMessage(tagMSG *pMessage)
{
    ::TranslateMessage(pMessage);
    return ::DispatchMessageA(pMessage);
}

NSLResult NSLThread::Wait(uint32_t nMilliseconds, uint32_t *pExitCode)
{
    if (m_hHandle == nullptr)
        return NSL_RESULT_FAILED;
    switch (::WaitForSingleObject(m_hHandle, nMilliseconds)) {
    case WAIT_OBJECT_0:
        break;
    case WAIT_TIMEOUT:
        return NSL_RESULT_TIMEOUT;
    default:
        return NSL_RESULT_FAILED;
    }
    DWORD nExitCode = 0;
    if (!::GetExitCodeThread(m_hHandle, &nExitCode))
        return NSL_RESULT_FAILED;
    if (pExitCode != nullptr)
        *pExitCode = nExitCode;
    return NSL_RESULT_SUCCESS;
}

NSLResult NSLThread::WaitWithMessages(uint32_t nMilliseconds, void *hWnd, uint32_t nFirst,
                                      uint32_t nLast)
{
    if (m_hHandle == nullptr)
        return NSL_RESULT_FAILED;
    HWND hFilter = static_cast<HWND>(hWnd);
    const DWORD nStart = ::timeGetTime();
    DWORD nWakeMask = kAllInputMask;
    for (;;) {
        DWORD nWait = kMessageWaitSlice;
        if (nMilliseconds != INFINITE) {
            const DWORD nElapsed = ::timeGetTime() - nStart;
            if (nElapsed >= nMilliseconds)
                return NSL_RESULT_TIMEOUT;
            if (nMilliseconds - nElapsed < kMessageWaitSlice)
                nWait = nMilliseconds - nElapsed;
        }
        const DWORD nWaited = ::MsgWaitForMultipleObjects(1, &m_hHandle, FALSE, nWait, nWakeMask);
        if (nWaited == WAIT_OBJECT_0)
            return NSL_RESULT_SUCCESS;
        if (nWaited == WAIT_FAILED) {
            if (nWakeMask != kClassicInputMask) {
                nWakeMask = kClassicInputMask;
                continue;
            }
            // A wait that keeps failing would turn the loop into a spin
            // that never sees the thread end.
            return NSL_RESULT_FAILED;
        }
        for (int i = 0; i < kMessagesPerSlice; ++i) {
            MSG msg;
            if (!::PeekMessageA(&msg, hFilter, nFirst, nLast, PM_NOREMOVE))
                break;
            const BOOL nGot = ::GetMessageA(&msg, hFilter, nFirst, nLast);
            if (nGot == 0)
                return NSL_RESULT_INTERRUPTED;
            if (nGot == -1)
                break;
            ::TranslateMessage(&msg);
            ::DispatchMessageA(&msg);
        }
    }
}

int NSLThread::PostMessage(uint32_t nMessage, uintptr_t wParam, intptr_t lParam)
{
    // Before Begin there is no thread to receive it; some hosts accept a
    // post to thread id 0, which would drop the message unseen.
    if (m_nThreadId == 0)
        return 0;
    return ::PostThreadMessageA(m_nThreadId, nMessage, wParam, lParam);
}

// ---------------------------------------------------------------- NQVXThread

NQVXThread::NQVXThread() : m_nStartTime(0), m_nRampStart(0), m_nRampTarget(0), m_nRampDuration(0)
{
}

void NQVXThread::OnBegin()
{
    qvxInitializeTask();
    m_nStartTime = ::timeGetTime();
}

void NQVXThread::OnEnd()
{
    qvxCloseTask();
}

uint32_t NQVXThread::GetElapsedTime() const
{
    return ::timeGetTime() - m_nStartTime;
}

void NQVXThread::SetRamp(int32_t nDuration, int32_t nTarget)
{
    m_nRampStart = GetElapsedTime();
    m_nRampDuration = nDuration;
    m_nRampTarget = nTarget;
}

int32_t NQVXThread::GetRampValue() const
{
    const int32_t nDuration = m_nRampDuration;
    if (nDuration <= 0)
        return 0;
    int32_t t = static_cast<int32_t>(::timeGetTime() - m_nStartTime - m_nRampStart);
    if (t < 0)
        return 0;
    if (t > nDuration)
        t = nDuration;
    return static_cast<int32_t>(static_cast<int64_t>(t) * m_nRampTarget / nDuration);
}

// ---------------------------------------------------------------- processors

NSL_API uint32_t nslGetProcessorCount()
{
    DWORD_PTR nProcessMask = 0;
    DWORD_PTR nSystemMask = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &nProcessMask, &nSystemMask))
        return 0;
    return static_cast<uint32_t>(__builtin_popcountl(nSystemMask));
}
