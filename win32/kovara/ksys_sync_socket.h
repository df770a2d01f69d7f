// KSystem::KSyncSocket: a blocking TCP socket for line-oriented protocols.
//
// Lines are read through a read-ahead queue: ReceiveLine takes what the
// queue holds first and receives 256 bytes at a time behind it, so bytes
// that arrive behind a line stay queued and come first from Receive, Read
// and Poll.  The input face's Read delivers exactly the bytes asked for
// unless the connection ends; the output face's Write sends all of its data
// unless the connection breaks.  A failed receive, a closed peer or a
// missing socket sets the closed flag, after which Write sends nothing.
//
// The queue is touched only under the socket's lock; receives from the
// socket happen outside it, so one thread may read while another writes.
#pragma once

#include "common/kovara/ksys_queue_buffer.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_socket.h"

namespace KSystem {

class NSL_EXPORT KSyncSocket : public KSocket
{
    NSL_DECLARE_RUNTIME_CLASS(KSyncSocket)

public:
    enum : uint32_t
    {
        // Bytes one receive of ReceiveLine asks for, and the step by which
        // ReadLine grows its line.
        LinePiece = 256,
        // The longest line ReadLine gathers: a peer that never sends a line
        // feed cannot make it take more memory than this.
        MaxLineLength = 65536,
    };

    KSyncSocket();
    virtual ~KSyncSocket();

    // A new, unconnected synchronous socket.
    KFileInterface *Duplicate() override;
    // Also forgets the read-ahead bytes and the closed flag, so that a new
    // connection on this object starts afresh.
    void Close() override;
    // When readability is asked and bytes are queued, 1 is reported without
    // asking the socket, which is polled for the rest of the request (a
    // rest of 0 polls both directions).
    long long Poll(long long nFlags, long long nMilliseconds) override;
    // Queued bytes first; for the rest of the request one receive on the
    // socket (a failure counts 0).
    int Receive(void *pBuffer, int nSize) override;
    // Exactly nBytes unless the connection ends (the closed flag is then
    // set).
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    // Everything unless the connection breaks; 0 once closed is set.
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;

    // One line including its line feed into the array (emptied first): the
    // array's length.  A line without line feed ends where the connection
    // ends, or at MaxLineLength bytes; callers treat a line of that length
    // without line feed as a broken connection.
    virtual int ReadLine(KArray<uint8_t> &arrayLine);
    // One line including its line feed, at most nSize bytes: the count
    // delivered (a full buffer leaves the rest of the line queued).
    virtual int ReceiveLine(void *pBuffer, int nSize);

    // Puts the bytes behind those already queued, as if they had arrived:
    // they are read before anything the socket receives.  With no socket
    // behind it, the reads end where the queued bytes end (a connection's
    // bytes given from memory).  The count queued.
    uint32_t QueueReceived(const void *pBytes, uint32_t nBytes);

    // A receive failed, found the peer closed or found no socket.
    bool IsClosed() const { return m_bClosed != 0; }

protected:
    KCriticalSection m_csReadAhead;
    KQueueBuffer m_queueReadAhead;
    uint8_t m_bClosed;
};

} // namespace KSystem
