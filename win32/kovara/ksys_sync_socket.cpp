// The blocking line-oriented socket.
#include "win32/kovara/ksys_sync_socket.h"

#include "base/nsl_processor.h"

// Puts a byte queue in front of a socket, so that callers can take whole lines or exact byte
// counts from a stream that arrives in arbitrary pieces. Readers drain the queue first and turn to
// the socket only for what is still wanted; the line reader and QueueReceived fill it. The closed
// flag set by failing reads stops later writes until Close clears it.
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KSyncSocket, KSystem::KSocket)

namespace KSystem {

namespace {

// How long a read waits for more bytes before it receives (blocking) anyway,
// and a write for room before it gives up.
const long long WaitMilliseconds = 100;

const uint8_t LineFeed = 10;

// A poll that merely timed out has neither bit set and is not broken, so the loops below carry on
// after it.
bool IsBroken(long long nPoll)
{
    return (nPoll & (KSocket::pollFailed | KSocket::pollNoSocket)) != 0;
}

} // namespace

KSyncSocket::KSyncSocket() : m_bClosed(0) {}

KSyncSocket::~KSyncSocket()
{
    KSocket::Close();
}

KFileInterface *KSyncSocket::Duplicate()
{
    return new KSyncSocket;
}

void KSyncSocket::Close()
{
    KSocket::Close();
    m_csReadAhead.Lock();
    m_queueReadAhead.RemoveAll();
    m_bClosed = 0;
    m_csReadAhead.Unlock();
}

long long KSyncSocket::Poll(long long nFlags, long long nMilliseconds)
{
    if (nFlags == 0 || (nFlags & pollReadable) != 0)
    {
        m_csReadAhead.Lock();
        const bool bQueued = m_queueReadAhead.GetLength() != 0;
        m_csReadAhead.Unlock();
        if (bQueued)
        {
            // Readability is already answered, so the socket is asked only about the rest: for
            // readable and writable together, it is polled for writable.
            const long long nRest = nFlags & ~static_cast<long long>(pollReadable);
            return pollReadable | KSocket::Poll(nRest, nMilliseconds);
        }
    }
    return KSocket::Poll(nFlags, nMilliseconds);
}

int KSyncSocket::Receive(void *pBuffer, int nSize)
{
    if (pBuffer == nullptr || nSize <= 0)
        return 0;
    m_csReadAhead.Lock();
    const int nQueued = static_cast<int>(m_queueReadAhead.Read(pBuffer, static_cast<uint32_t>(nSize)));
    m_csReadAhead.Unlock();
    // A request the queue can fill must return here, because a receive on the socket could block
    // with the answer already in hand.
    if (nQueued == nSize)
        return nQueued;
    return nQueued + KSocket::Receive(static_cast<uint8_t *>(pBuffer) + nQueued, nSize - nQueued);
}

int KSyncSocket::ReceiveLine(void *pBuffer, int nSize)
{
    if (pBuffer == nullptr || nSize <= 0)
        return 0;
    uint8_t *pOut = static_cast<uint8_t *>(pBuffer);
    int nTotal = 0;
    uint8_t piece[LinePiece];
    for (;;)
    {
        m_csReadAhead.Lock();
        uint32_t nFront = LinePiece;
        const uint8_t *pFront = m_queueReadAhead.GetFrontBuffer(nFront);
        uint32_t nCopied = 0;
        const uint32_t nRoom = static_cast<uint32_t>(nSize - nTotal);
        while (nCopied < nFront && nCopied < nRoom)
        {
            const uint8_t c = pFront[nCopied++];
            pOut[nTotal++] = c;
            if (c == LineFeed)
                break;
        }
        // Only the bytes copied out are released, so what follows a line feed, or does not fit the
        // caller's buffer, remains for the next read.
        if (nFront != 0)
            m_queueReadAhead.ReleaseFrontBuffer(static_cast<int>(nCopied));
        m_csReadAhead.Unlock();
        if (nTotal == nSize || (nTotal != 0 && pOut[nTotal - 1] == LineFeed))
            return nTotal;
        // The queue is used up: wait for more (through the Poll slot, so that
        // a derived socket may bound the wait), then receive one piece.
        if (IsBroken(Poll(pollReadable, WaitMilliseconds)))
            return nTotal;
        const int nReceived = KSocket::Receive(piece, sizeof(piece));
        if (nReceived <= 0)
        {
            m_bClosed = 1;
            return nTotal;
        }
        m_csReadAhead.Lock();
        // The piece goes through the queue, not straight to the caller, because it may run past
        // the line. If "AB", a line feed and "CD" arrive, the next pass delivers 3 bytes and
        // leaves 2 queued.
        const uint32_t nStored = m_queueReadAhead.Write(piece, static_cast<uint32_t>(nReceived));
        m_csReadAhead.Unlock();
        // Bytes the queue could not take (memory exhausted) are lost to the
        // line: the connection counts as broken.
        if (nStored != static_cast<uint32_t>(nReceived))
        {
            m_bClosed = 1;
            return nTotal;
        }
    }
}

int KSyncSocket::ReadLine(KArray<uint8_t> &arrayLine)
{
    arrayLine.RemoveAll();
    while (arrayLine.GetLength() < MaxLineLength)
    {
        const uint32_t nAt = arrayLine.GetLength();
        uint32_t nPiece = MaxLineLength - nAt;
        if (nPiece > LinePiece)
            nPiece = LinePiece;
        // The array is grown before each piece and cut back to what came. A 300-byte line takes
        // two rounds: 256 bytes, then room up to 512, of which 44 are filled, leaving 300.
        if (arrayLine.Resize(nAt + nPiece) != 0)
            break;
        const int n = ReceiveLine(arrayLine.GetBuffer() + nAt, static_cast<int>(nPiece));
        arrayLine.Resize(nAt + static_cast<uint32_t>(n > 0 ? n : 0));
        // The count is tested first: when nothing came the array may be empty, and its last index
        // would wrap below 0.
        if (n <= 0 || arrayLine[arrayLine.GetLength() - 1] == LineFeed)
            break;
    }
    return static_cast<int>(arrayLine.GetLength());
}

uint32_t KSyncSocket::Read(void *pBuffer, uint32_t nBytes)
{
    if (pBuffer == nullptr || nBytes == 0)
        return 0;
    uint8_t *pOut = static_cast<uint8_t *>(pBuffer);
    m_csReadAhead.Lock();
    // This comes before the test for an open socket, so queued bytes can be read even when no
    // socket exists.
    uint32_t nTotal = m_queueReadAhead.Read(pOut, nBytes);
    m_csReadAhead.Unlock();
    if (nTotal == nBytes)
        return nTotal;
    bool bEnded = true;
    while (IsOpen())
    {
        const int n = KSocket::Receive(pOut + nTotal, ClampSize(nBytes - nTotal));
        if (n <= 0)
            break;
        nTotal += static_cast<uint32_t>(n);
        if (nTotal == nBytes)
            return nTotal;
        if (IsBroken(Poll(pollReadable, WaitMilliseconds)))
        {
            bEnded = false;
            break;
        }
    }
    // No socket, a failed receive or a closed peer.
    if (bEnded)
        m_bClosed = 1;
    return nTotal;
}

uint32_t KSyncSocket::QueueReceived(const void *pBytes, uint32_t nBytes)
{
    if (pBytes == nullptr || nBytes == 0)
        return 0;
    m_csReadAhead.Lock();
    const uint32_t nQueued = m_queueReadAhead.Write(pBytes, nBytes);
    m_csReadAhead.Unlock();
    return nQueued;
}

uint32_t KSyncSocket::Write(const void *pBuffer, uint32_t nBytes)
{
    if (m_bClosed != 0 || pBuffer == nullptr || nBytes == 0)
        return 0;
    const uint8_t *pData = static_cast<const uint8_t *>(pBuffer);
    uint32_t nTotal = 0;
    while (nTotal < nBytes)
    {
        const int n = KSocket::Send(pData + nTotal, ClampSize(nBytes - nTotal));
        if (n <= 0)
            break;
        nTotal += static_cast<uint32_t>(n);
        if (nTotal == nBytes)
            break;
        // Send may take only part of the data. If it takes 600 of 1000 bytes, the next round
        // starts at offset 600 with 400 left; a break in between returns the 600.
        if (IsBroken(Poll(pollWritable, WaitMilliseconds)))
            break;
    }
    return nTotal;
}

} // namespace KSystem
