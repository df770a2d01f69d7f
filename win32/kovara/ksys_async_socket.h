// KSystem::KAsyncSocket: a TCP socket that never blocks its users, and the
// listener interface through which it reports.
//
// From a successful Connect, or from being the target of Accept, a listener
// loop on a stock thread moves bytes between the socket and two queues: it
// receives into the receive queue (while that holds less than the receive
// limit) and sends from the send queue, and reports to the listener.  Users
// touch only the queues, under the socket's lock, and wake the loop through
// the activity event; only the loop receives and sends on the socket.
//
// The listener's operations run on the loop's thread with no lock held;
// they must not call Close, which waits for that thread.  When the
// connection ends the loop calls OnClosed and sets the received, send-empty
// and ended events, so that no waiter stays blocked; the queues and events
// stay as they are until Close.
#pragma once

#include "common/kovara/ksys_queue_buffer.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_socket.h"
#include "win32/kovara/ksys_synchronism.h"

namespace KSystem {

class KAsyncSocket;

class NSL_EXPORT KAsyncSocketListener
{
    NSL_DECLARE_INTERFACE_CLASS(KAsyncSocketListener)

public:
    KAsyncSocketListener() {}
    virtual ~KAsyncSocketListener();

    // Bytes were appended to the receive queue.
    virtual void OnReceived(KAsyncSocket *pSocket);
    // The send queue became empty.
    virtual void OnSent(KAsyncSocket *pSocket);
    // The listener loop is ending.
    virtual void OnClosed(KAsyncSocket *pSocket);

    // Run-time class functions of an interface, as a procedure has them.
    const NSLRuntimeClass *GetRuntimeClass() const { return &m_RuntimeClass; }
    const char *GetClassName() const { return m_RuntimeClass.m_pszClassName; }
    bool IsKindOf(const NSLRuntimeClass *pClass) const { return pClass == &m_RuntimeClass; }
    void *DynamicCast(const NSLRuntimeClass *pClass);
};

class NSL_EXPORT KAsyncSocket : public KSocket
{
    NSL_DECLARE_RUNTIME_CLASS(KAsyncSocket)

public:
    enum : uint32_t
    {
        DefaultReceiveLimit = 1048576,
        MinReceiveLimit = 256,
        // Bytes one receive of the loop asks for, and one send offers.
        ReceivePiece = 4096,
        SendPiece = 1024,
    };

    KAsyncSocket();
    // As Close.
    virtual ~KAsyncSocket();

    // A new, unconnected asynchronous socket.
    KFileInterface *Duplicate() override;
    // Stops the loop (waiting for it without limit), closes the events,
    // empties both queues and closes the socket.
    void Close() override;
    // As KSocket; on success the loop starts.
    int Connect(const wchar_t *pwszHost, int nPort) override;
    // The loop starts: an accepted socket is served at once.
    void OnAccepted() override;
    // Up to nSize queued bytes; 0 when none are queued (it never blocks).
    int Receive(void *pBuffer, int nSize) override;
    // Appends to the send queue: the bytes queued.
    int Send(const void *pData, int nLength) override;
    // Receive and Send.
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;

    // The queued bytes up to and including the first line feed, at most
    // nSize of them; a line that has not fully arrived comes in part.
    virtual int ReceiveLine(void *pBuffer, int nSize);

    // The listener (not owned; null for none).
    void SetListener(KAsyncSocketListener *pListener) { m_pListener = pListener; }
    // The receive limit: the larger of the bytes and 256.
    void SetReceiveLimit(uint32_t nBytes);
    uint32_t GetReceiveLimit() const { return m_nReceiveLimit; }
    // The bytes in the receive queue.
    uint32_t GetReceivedLength();
    // The bytes in the send queue: queued and not yet taken by a send.
    uint32_t GetSendingSize();
    // Waits until bytes are queued (or the loop ended): 0, 4 timed out, 1.
    int WaitReceived(long long nMilliseconds);
    // Waits up to 1000 ms for the send queue to drain: 0, 4 timed out, 1.
    int FlushSend();
    // Waits for the loop to end: 0 ended, 4 timed out; 1 when it does not
    // run.
    int WaitClosed(long long nMilliseconds);
    // The loop was started and Close has not stopped it yet.
    bool IsListening() const { return m_bRunning != 0; }

protected:
    // Starts the loop unless it runs already.
    void StartListener();
    // The stock-thread job; the argument is the socket.
    static void ListenerJob(void *pSocket);
    // One run of the loop, up to the end of the connection or a stop.
    void RunListener(uint8_t *pPiece);
    // The listener's hooks, each guarded so that an exception thrown by a
    // listener cannot end the loop's thread without its end steps.
    void Notify(void (KAsyncSocketListener::*pfnHook)(KAsyncSocket *));
    // Takes queued bytes (up to a line feed when bLine), resetting the
    // received event when the queue is drained, and wakes the loop.
    int TakeReceived(void *pBuffer, int nSize, bool bLine);

    KAsyncSocketListener *m_pListener;
    uint8_t m_bRunning;
    uint8_t m_bStopRequest;
    uint32_t m_nReceiveLimit;
    KCriticalSection m_csQueues;
    KQueueBuffer m_queueReceive;
    KQueueBuffer m_queueSend;
    KSignalEvent m_eventEnded;
    KSignalEvent m_eventActivity;
    KSignalEvent m_eventReceived;
    KSignalEvent m_eventSendEmpty;
};

} // namespace KSystem
