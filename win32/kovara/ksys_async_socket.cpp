// The socket served by a listener loop on a stock thread.
#include "win32/kovara/ksys_async_socket.h"

#include "base/nsl_heap.h"
#include "base/nsl_processor.h"
#include "win32/kovara/ksys_thread.h"

#include <cstring>

NSL_IMPLEMENT_INTERFACE_CLASS(KSystem::KAsyncSocketListener)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KAsyncSocket, KSystem::KSocket)

namespace KSystem {

namespace {

// The loop's poll, and its pauses: while idle, while the receive queue is
// at its limit.
const long long ListenerPollMilliseconds = 5;
const long long IdlePauseMilliseconds = 1;
const long long FullPauseMilliseconds = 10;
const long long FlushMilliseconds = 1000;

const char *const ListenerExceptionFormat = "KAsyncSocket: exception in the listener loop\n%s\n";

} // namespace

// The listener ------------------------------------------------------------------

KAsyncSocketListener::~KAsyncSocketListener() {}

void KAsyncSocketListener::OnReceived(KAsyncSocket *) {}

void KAsyncSocketListener::OnSent(KAsyncSocket *) {}

void KAsyncSocketListener::OnClosed(KAsyncSocket *) {}

void *KAsyncSocketListener::DynamicCast(const NSLRuntimeClass *pClass)
{
    // Classes are matched by name, not by address, and only this interface's own name yields a
    // pointer.
    if (pClass == nullptr || pClass->m_pszClassName == nullptr)
        return nullptr;
    return std::strcmp(pClass->m_pszClassName, m_RuntimeClass.m_pszClassName) == 0 ? this : nullptr;
}

// The socket --------------------------------------------------------------------

KAsyncSocket::KAsyncSocket()
    : m_pListener(nullptr), m_bRunning(0), m_bStopRequest(0), m_nReceiveLimit(DefaultReceiveLimit)
{
}

KAsyncSocket::~KAsyncSocket()
{
    // The loop works on this object's queues and events, so it must have ended before the members
    // are destroyed.
    KAsyncSocket::Close();
}

KFileInterface *KAsyncSocket::Duplicate()
{
    // The new socket is unconnected and takes over neither the listener nor the receive limit.
    return new KAsyncSocket;
}

// Ends the loop, drops whatever is still queued and closes the connection. Unsent bytes are lost,
// so call FlushSend first if they matter. Hooks run on the loop's own thread, which must finish
// before this returns, so Close is not for calling from a hook.
void KAsyncSocket::Close()
{
    if (m_bRunning != 0)
    {
        // The request is stored before the signal, so a loop woken from its pause finds it at
        // once.
        __atomic_store_n(&m_bStopRequest, 1, __ATOMIC_RELEASE);
        m_eventActivity.SetSignal();
        // The loop still sets the other events on its way out, so none may be closed before this
        // wait is over.
        m_eventEnded.Wait(-1);
        m_eventEnded.Close();
        m_eventActivity.Close();
        m_eventReceived.Close();
        m_eventSendEmpty.Close();
        m_bRunning = 0;
    }
    m_csQueues.Lock();
    m_queueReceive.RemoveAll();
    m_queueSend.RemoveAll();
    m_csQueues.Unlock();
    KSocket::Close();
}

int KAsyncSocket::Connect(const wchar_t *pwszHost, int nPort)
{
    const int nResult = KSocket::Connect(pwszHost, nPort);
    if (nResult == 0)
        StartListener();
    return nResult;
}

void KAsyncSocket::OnAccepted()
{
    StartListener();
}

void KAsyncSocket::StartListener()
{
    // The flag stays 1 even when the loop ends by itself, so a new connection gets its loop only
    // after Close has cleared it.
    if (m_bRunning != 0)
        return;
    if (m_eventEnded.Create(false) != 0 || m_eventActivity.Create(false) != 0 || m_eventReceived.Create(false) != 0 ||
        m_eventSendEmpty.Create(true) != 0)
    {
        m_eventEnded.Close();
        m_eventActivity.Close();
        m_eventReceived.Close();
        m_eventSendEmpty.Close();
        return;
    }
    // Bytes left from an earlier connection must not mix with the new one's.
    m_csQueues.Lock();
    m_queueReceive.RemoveAll();
    m_queueSend.RemoveAll();
    m_csQueues.Unlock();
    __atomic_store_n(&m_bStopRequest, 0, __ATOMIC_RELEASE);
    m_bRunning = 1;
    if (KThread::BeginStockThread(&ListenerJob, this) == nullptr)
    {
        // No loop will set them: the events go, and the socket is served by
        // nobody.
        m_bRunning = 0;
        m_eventEnded.Close();
        m_eventActivity.Close();
        m_eventReceived.Close();
        m_eventSendEmpty.Close();
    }
}

void KAsyncSocket::Notify(void (KAsyncSocketListener::*pfnHook)(KAsyncSocket *))
{
    // The pointer is read once, so the null check and the call use the same listener.
    KAsyncSocketListener *pListener = m_pListener;
    if (pListener == nullptr)
        return;
    try
    {
        (pListener->*pfnHook)(this);
    }
    catch (...)
    {
        // The loop goes on: one listener's fault must not leave the socket
        // unserved.
        KThread::TraceUncaughtException(ListenerExceptionFormat);
    }
}

void KAsyncSocket::ListenerJob(void *pArgument)
{
    KAsyncSocket *pSocket = static_cast<KAsyncSocket *>(pArgument);
    // If this allocation fails the loop is skipped, but the closing steps below still run, so a
    // waiting Close is released.
    uint8_t *pPiece = static_cast<uint8_t *>(nslHeapAllocate(nullptr, ReceivePiece, 0));
    if (pPiece != nullptr)
    {
        try
        {
            pSocket->RunListener(pPiece);
        }
        catch (...)
        {
            KThread::TraceUncaughtException(ListenerExceptionFormat);
        }
    }
    pSocket->Notify(&KAsyncSocketListener::OnClosed);
    // These two signals free threads blocked in FlushSend and WaitReceived, so after the loop's
    // end a set event does not prove that data was sent or received.
    pSocket->m_eventSendEmpty.SetSignal();
    pSocket->m_eventReceived.SetSignal();
    // The last touch of the socket: Close may delete it as soon as this is
    // set.
    pSocket->m_eventEnded.SetSignal();
    if (pPiece != nullptr)
        nslHeapFree(nullptr, pPiece, 0);
}

// Each pass polls, moves at most one piece in each direction, and pauses if nothing moved. It
// returns on a stop request, a failed poll, a receive of zero or less, or a queue that cannot
// store all the bytes.
void KAsyncSocket::RunListener(uint8_t *pPiece)
{
    while (__atomic_load_n(&m_bStopRequest, __ATOMIC_ACQUIRE) == 0)
    {
        m_csQueues.Lock();
        // Writability is asked for only with bytes to send: an idle connection is nearly always
        // writable, and the poll would return at once every time.
        const long long nRequest = m_queueSend.GetLength() != 0 ? (pollReadable | pollWritable) : pollReadable;
        m_csQueues.Unlock();
        const long long nState = KSocket::Poll(nRequest, ListenerPollMilliseconds);
        if ((nState & (pollFailed | pollNoSocket)) != 0)
            return;

        long long nPause = IdlePauseMilliseconds;
        if ((nState & pollReadable) != 0)
        {
            m_csQueues.Lock();
            // The limit is checked before receiving, so a queue one byte below it still takes a
            // whole piece and may end above it. At the limit, bytes stay unread in the system
            // until a reader makes room.
            const bool bRoom = m_queueReceive.GetLength() < m_nReceiveLimit;
            m_csQueues.Unlock();
            if (bRoom)
            {
                const int n = KSocket::Receive(pPiece, ReceivePiece);
                if (n <= 0)
                    return;
                m_csQueues.Lock();
                const uint32_t nStored = m_queueReceive.Write(pPiece, static_cast<uint32_t>(n));
                // Set under the lock, as TakeReceived resets it under the same lock, so the event
                // keeps in step with the queue.
                m_eventReceived.SetSignal();
                m_csQueues.Unlock();
                Notify(&KAsyncSocketListener::OnReceived);
                // Received bytes the queue cannot hold would be lost
                // unnoticed: the connection ends instead.
                if (nStored != static_cast<uint32_t>(n))
                    return;
                nPause = 0;
            }
            else
                nPause = FullPauseMilliseconds;
        }

        if ((nState & pollWritable) != 0)
        {
            bool bDrained = false;
            m_csQueues.Lock();
            // Goes in as the most bytes wanted and comes back as the number available at the
            // front.
            uint32_t nFront = SendPiece;
            const uint8_t *pFront = m_queueSend.GetFrontBuffer(nFront);
            if (nFront != 0)
            {
                const int nSent = KSocket::Send(pFront, static_cast<int>(nFront));
                // Only the sent part leaves the queue: if 100 bytes are offered and 60 go out, the
                // other 40 lead the next pass.
                m_queueSend.ReleaseFrontBuffer(nSent);
                if (m_queueSend.GetLength() == 0)
                {
                    m_eventSendEmpty.SetSignal();
                    bDrained = true;
                }
                nPause = 0;
            }
            m_csQueues.Unlock();
            // Called after unlocking, so a slow hook does not hold up threads that use the queues.
            if (bDrained)
                Notify(&KAsyncSocketListener::OnSent);
        }

        if (nPause > 0)
        {
            // Send, TakeReceived and Close cut the pause short through this event. A signal wiped
            // by the reset costs nothing, since the next pass looks at the stop flag and the
            // queues again.
            m_eventActivity.Wait(nPause);
            m_eventActivity.ResetSignal();
        }
    }
}

int KAsyncSocket::TakeReceived(void *pBuffer, int nSize, bool bLine)
{
    if (pBuffer == nullptr || nSize <= 0)
        return 0;
    m_csQueues.Lock();
    uint32_t nTaken;
    if (bLine)
    {
        uint32_t nFront = static_cast<uint32_t>(nSize);
        const uint8_t *pFront = m_queueReceive.GetFrontBuffer(nFront);
        nTaken = 0;
        if (nFront != 0)
        {
            // Byte 10 is the line feed, and it is taken with the line: "ab", feed, "cd" yields 3
            // bytes. Without a feed the whole front piece is returned, so callers must check the
            // last byte. No terminator is added.
            const void *pFeed = std::memchr(pFront, 10, nFront);
            nTaken = pFeed != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t *>(pFeed) - pFront) + 1 : nFront;
            nslMoveMemory(pBuffer, pFront, nTaken);
            m_queueReceive.ReleaseFrontBuffer(static_cast<int>(nTaken));
        }
    }
    else
        nTaken = m_queueReceive.Read(pBuffer, static_cast<uint32_t>(nSize));
    if (m_queueReceive.GetLength() == 0)
        m_eventReceived.ResetSignal();
    // Wakes a loop that paused on a full queue, as there may be room now.
    m_eventActivity.SetSignal();
    m_csQueues.Unlock();
    return static_cast<int>(nTaken);
}

int KAsyncSocket::Receive(void *pBuffer, int nSize)
{
    return TakeReceived(pBuffer, nSize, false);
}

int KAsyncSocket::ReceiveLine(void *pBuffer, int nSize)
{
    return TakeReceived(pBuffer, nSize, true);
}

// Only queues the bytes and returns how many the queue took; the loop sends them later.
int KAsyncSocket::Send(const void *pData, int nLength)
{
    if (pData == nullptr || nLength <= 0)
        return 0;
    m_csQueues.Lock();
    const uint32_t nQueued = m_queueSend.Write(pData, static_cast<uint32_t>(nLength));
    // If nothing was queued the event is left alone, so FlushSend does not wait for a send that
    // will never happen.
    if (m_queueSend.GetLength() != 0)
        m_eventSendEmpty.ResetSignal();
    m_eventActivity.SetSignal();
    m_csQueues.Unlock();
    return static_cast<int>(nQueued);
}

// Does not wait for data: with an empty queue it returns 0, which is not a sign of a closed
// connection.
uint32_t KAsyncSocket::Read(void *pBuffer, uint32_t nBytes)
{
    return static_cast<uint32_t>(Receive(pBuffer, ClampSize(nBytes)));
}

uint32_t KAsyncSocket::Write(const void *pBuffer, uint32_t nBytes)
{
    return static_cast<uint32_t>(Send(pBuffer, ClampSize(nBytes)));
}

void KAsyncSocket::SetReceiveLimit(uint32_t nBytes)
{
    m_nReceiveLimit = nBytes > MinReceiveLimit ? nBytes : MinReceiveLimit;
}

uint32_t KAsyncSocket::GetSendingSize()
{
    m_csQueues.Lock();
    // Counts bytes not yet passed to the system; those already passed but still in transit are not
    // included.
    const uint32_t n = m_queueSend.GetLength();
    m_csQueues.Unlock();
    return n;
}

uint32_t KAsyncSocket::GetReceivedLength()
{
    m_csQueues.Lock();
    const uint32_t n = m_queueReceive.GetLength();
    m_csQueues.Unlock();
    return n;
}

int KAsyncSocket::WaitReceived(long long nMilliseconds)
{
    return m_eventReceived.Wait(nMilliseconds);
}

int KAsyncSocket::FlushSend()
{
    // Waits at most a second. An empty queue means that the system has accepted the bytes, not
    // that the peer has them.
    return m_eventSendEmpty.Wait(FlushMilliseconds);
}

int KAsyncSocket::WaitClosed(long long nMilliseconds)
{
    // Without a running loop the event may not be open, so the answer is given without waiting.
    if (m_bRunning == 0)
        return 1;
    return m_eventEnded.Wait(nMilliseconds);
}

} // namespace KSystem
