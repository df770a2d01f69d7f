/*
 * Queues bytes in a list of heap blocks, filling the last and emptying the first. Write and the
 * stream readers put bytes in through GetBackBuffer and ReleaseBackBuffer, while Read and the
 * front buffer pair take them out and delete used-up blocks. With no reservation open, a block's
 * array ends exactly where its unread bytes end, and appending relies on this. At most one back
 * reservation and one front lock are remembered, and several calls cancel them, so each get should
 * be followed by its release before other calls.
 */
#include "common/kovara/ksys_queue_buffer.h"

#include "base/nsl_processor.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KQueueBuffer, KSystem::KFileInterface)

namespace KSystem {

namespace {

constexpr uint8_t EndOfText = 0x1A;

} // namespace

KQueueBuffer::KQueueBuffer() : m_nTotal(0), m_nFrontLock(0), m_nBackReservation(0) {}

KQueueBuffer::~KQueueBuffer()
{
    RemoveAll();
}

KQueueBuffer::Block *KQueueBuffer::LastBlock() const
{
    const uint32_t n = m_arrayBlocks.GetLength();
    return n != 0 ? m_arrayBlocks.GetAt(n - 1) : nullptr;
}

void KQueueBuffer::RemoveAll()
{
    // The array holds plain pointers, so the blocks are deleted by hand before it is emptied.
    for (uint32_t i = 0; i < m_arrayBlocks.GetLength(); ++i)
        delete m_arrayBlocks.GetAt(i);
    m_arrayBlocks.RemoveAll();
    m_nTotal = 0;
    m_nFrontLock = 0;
    m_nBackReservation = 0;
}

void KQueueBuffer::RemoveBlocks(uint32_t nIndex, uint32_t nCount)
{
    const uint32_t nLength = m_arrayBlocks.GetLength();
    if (nIndex >= nLength)
        return;
    // Comparing with the remaining length avoids the sum nIndex + nCount, which could wrap for a
    // large count.
    if (nCount > nLength - nIndex)
        nCount = nLength - nIndex;
    for (uint32_t i = nIndex; i < nIndex + nCount; ++i)
    {
        Block *pBlock = m_arrayBlocks.GetAt(i);
        // The subtraction stops at zero, so the unsigned total cannot wrap.
        m_nTotal -= pBlock->m_nAvailable < m_nTotal ? pBlock->m_nAvailable : m_nTotal;
        delete pBlock;
    }
    m_arrayBlocks.RemoveBetween(nIndex, nCount);
}

void KQueueBuffer::DropReservation()
{
    if (m_nBackReservation == 0)
        return;
    // The reservation lies at the end of the last block. With read offset 10, 50 unread bytes and
    // 100 reserved, the length goes from 160 back to 60. A block created for the reservation stays
    // in the list with no bytes.
    if (Block *pBlock = LastBlock())
        pBlock->m_arrayBytes.Resize(pBlock->m_nReadOffset + pBlock->m_nAvailable);
    m_nBackReservation = 0;
}

uint8_t *KQueueBuffer::GetBackBuffer(uint32_t nBytes)
{
    if (nBytes == 0)
        return nullptr;
    // A new reservation replaces one that was never committed.
    DropReservation();
    Block *pBlock = LastBlock();
    // While the front is locked, the reservation gets its own block, because ReleaseFrontBuffer
    // deletes the front block once its unread bytes are used up, and reserved bytes do not count
    // as unread. The sum is taken in 64 bits so that it cannot wrap.
    if (pBlock != nullptr && m_nFrontLock == 0 &&
        (uint64_t)pBlock->m_arrayBytes.GetLength() + nBytes <= pBlock->m_arrayBytes.GetCapacity())
    {
        const uint32_t nAt = pBlock->m_arrayBytes.GetLength();
        pBlock->m_arrayBytes.Resize(nAt + nBytes);
        m_nBackReservation = nBytes;
        return pBlock->m_arrayBytes.GetBuffer() + nAt;
    }

    // A block of its own: 1,024 bytes, or the request rounded up to 64.
    const uint64_t nCapacity = nBytes < PieceSize ? static_cast<uint64_t>(PieceSize) : ((uint64_t)nBytes + 63) & ~63ull;
    // A request of 1,025 bytes rounds up to 1,088, but one above 0xFFFFFFC0 rounds to 0x100000000,
    // which no longer fits the 32-bit capacity.
    if (nCapacity > 0xFFFFFFFFu)
        return nullptr;
    pBlock = new Block;
    if (pBlock == nullptr)
        return nullptr;
    // Adding to the list comes last, so on any failure the block is not yet listed and can simply
    // be deleted.
    if (pBlock->m_arrayBytes.Reserve((uint32_t)nCapacity) != 0 || pBlock->m_arrayBytes.Resize(nBytes) != 0 ||
        m_arrayBlocks.Add(pBlock) < 0)
    {
        delete pBlock;
        return nullptr;
    }
    m_nBackReservation = nBytes;
    return pBlock->m_arrayBytes.GetBuffer();
}

void KQueueBuffer::ReleaseBackBuffer(uint32_t nBytes)
{
    Block *pBlock = LastBlock();
    if (pBlock == nullptr)
        return;
    const uint32_t nCommitted = nBytes < m_nBackReservation ? nBytes : m_nBackReservation;
    pBlock->m_nAvailable += nCommitted;
    m_nTotal += nCommitted;
    // Cuts off the part not committed: after reserving 1,024 bytes and releasing 300, the array
    // shrinks by 724. Otherwise the next append would start behind a gap of unwritten bytes.
    pBlock->m_arrayBytes.Resize(pBlock->m_nReadOffset + pBlock->m_nAvailable);
    m_nBackReservation = 0;
}

uint32_t KQueueBuffer::Write(const void *pBuffer, uint32_t nBytes)
{
    if (pBuffer == nullptr || nBytes == 0)
        return 0;
    // An open reservation is committed whole here, whereas Read, GetFrontBuffer and another
    // GetBackBuffer discard it. A producer that filled only part of it must release that part
    // before calling Write.
    if (m_nBackReservation != 0)
        ReleaseBackBuffer(m_nBackReservation);
    const uint8_t *pSource = static_cast<const uint8_t *>(pBuffer);
    uint32_t nDone = 0;
    if (Block *pBlock = LastBlock())
    {
        KArray<uint8_t> &bytes = pBlock->m_arrayBytes;
        // Spare capacity is used first. With 1,000 of 1,024 bytes taken, a write of 100 puts 24
        // here and the other 76 in a new block.
        const uint32_t nSpare = bytes.GetCapacity() - bytes.GetLength();
        nDone = nBytes < nSpare ? nBytes : nSpare;
        if (nDone != 0)
        {
            const uint32_t nAt = bytes.GetLength();
            bytes.Resize(nAt + nDone);
            nslMoveMemory(bytes.GetBuffer() + nAt, pSource, nDone);
            pBlock->m_nAvailable += nDone;
            m_nTotal += nDone;
        }
    }
    const uint32_t nRest = nBytes - nDone;
    if (nRest != 0)
    {
        uint8_t *pBack = GetBackBuffer(nRest);
        // Without memory for the rest only the bytes stored count.
        if (pBack == nullptr)
            return nDone;
        nslMoveMemory(pBack, pSource + nDone, nRest);
        ReleaseBackBuffer(nRest);
    }
    return nBytes;
}

uint32_t KQueueBuffer::Read(void *pBuffer, uint32_t nBytes)
{
    DropReservation();
    // Reading cancels the front lock, even with a null buffer, so a later ReleaseFrontBuffer
    // consumes nothing.
    m_nFrontLock = 0;
    if (pBuffer == nullptr)
        return 0;
    uint8_t *pDestination = static_cast<uint8_t *>(pBuffer);
    uint32_t nDone = 0;
    while (nDone < nBytes && m_arrayBlocks.GetLength() != 0)
    {
        Block *pBlock = m_arrayBlocks.GetAt(0);
        uint32_t n = nBytes - nDone;
        if (n > pBlock->m_nAvailable)
            n = pBlock->m_nAvailable;
        nslMoveMemory(pDestination + nDone, pBlock->m_arrayBytes.GetBuffer() + pBlock->m_nReadOffset, n);
        pBlock->m_nReadOffset += n;
        pBlock->m_nAvailable -= n;
        m_nTotal -= n;
        nDone += n;
        // This also removes a block that was empty from the start: it copies 0 bytes and goes, so
        // the loop still advances.
        if (pBlock->m_nAvailable == 0)
            RemoveBlocks(0, 1);
    }
    return nDone;
}

uint8_t *KQueueBuffer::GetFrontBuffer(uint32_t &nBytes)
{
    DropReservation();
    Block *pBlock = m_arrayBlocks.GetAt(0);
    // A block can be left without bytes by a reservation committed empty;
    // the queue is still empty then.
    if (pBlock == nullptr || m_nTotal == 0)
    {
        nBytes = 0;
        return nullptr;
    }
    // The first block already holds enough, so nothing moves and the pointer starts at its read
    // offset.
    if (pBlock->m_nAvailable >= nBytes)
    {
        m_nFrontLock = nBytes;
        return pBlock->m_arrayBytes.GetBuffer() + pBlock->m_nReadOffset;
    }

    KArray<uint8_t> &bytes = pBlock->m_arrayBytes;
    if (pBlock->m_nReadOffset != 0)
    {
        // Moves the unread bytes to the start of the array, which is why the return below adds no
        // offset.
        bytes.RemoveBetween(0, pBlock->m_nReadOffset);
        pBlock->m_nReadOffset = 0;
    }
    if (nBytes > m_nTotal)
        nBytes = m_nTotal;
    if (bytes.Reserve(nBytes) == 0)
    {
        while (pBlock->m_nAvailable < nBytes && m_arrayBlocks.GetLength() > 1)
        {
            Block *pNext = m_arrayBlocks.GetAt(1);
            const uint32_t nAt = bytes.GetLength();
            // The next block is taken whole, even past the request: with 100 bytes in front, 1,000
            // in the next and 300 wanted, the first block ends with 1,100 and 300 are locked. The
            // array may be reallocated here, so the result pointer is fetched only after the loop.
            if (bytes.Resize(nAt + pNext->m_nAvailable) != 0)
                break;
            nslMoveMemory(bytes.GetBuffer() + nAt, pNext->m_arrayBytes.GetBuffer() + pNext->m_nReadOffset,
                          pNext->m_nAvailable);
            pBlock->m_nAvailable += pNext->m_nAvailable;
            // The bytes moved: they stay in the total.
            pNext->m_nAvailable = 0;
            RemoveBlocks(1, 1);
        }
    }
    // When memory for joining ran out, what is contiguous is locked.
    if (nBytes > pBlock->m_nAvailable)
        nBytes = pBlock->m_nAvailable;
    m_nFrontLock = nBytes;
    return bytes.GetBuffer();
}

void KQueueBuffer::ReleaseFrontBuffer(int nBytes)
{
    const uint32_t nAmount =
        nBytes < 0 ? m_nFrontLock : ((uint32_t)nBytes < m_nFrontLock ? (uint32_t)nBytes : m_nFrontLock);
    // Clearing the lock makes a second release consume nothing.
    m_nFrontLock = 0;
    Block *pBlock = m_arrayBlocks.GetAt(0);
    if (pBlock == nullptr)
        return;
    pBlock->m_nReadOffset += nAmount;
    pBlock->m_nAvailable -= nAmount;
    m_nTotal -= nAmount;
    if (pBlock->m_nAvailable == 0)
        RemoveBlocks(0, 1);
}

uint32_t KQueueBuffer::NextPiece(int nBytes, uint32_t nDone, uint32_t nPiece)
{
    if (nBytes < 0)
        return nPiece;
    // A transfer of 2,500 bytes in pieces of 1,024 gives 1,024, 1,024, 452 and then 0.
    const uint32_t nLeft = nDone < (uint32_t)nBytes ? (uint32_t)nBytes - nDone : 0;
    return nLeft < nPiece ? nLeft : nPiece;
}

uint32_t KQueueBuffer::ReadPiece(KInputStream &stream, uint8_t *pPiece, uint32_t nPiece)
{
    const uint32_t nRead = stream.Read(pPiece, nPiece);
    // A stream that claims more than it was asked for is held to the piece.
    return nRead < nPiece ? nRead : nPiece;
}

uint32_t KQueueBuffer::BytesBefore(const uint8_t *pBytes, uint32_t nBytes, int nStop)
{
    if (nStop < 0)
        return nBytes;
    // The index of the match is the count before it, so a stop byte in first place gives 0.
    const void *pFound = std::memchr(pBytes, nStop, nBytes);
    return pFound != nullptr ? (uint32_t)(static_cast<const uint8_t *>(pFound) - pBytes) : nBytes;
}

uint32_t KQueueBuffer::Gather(KInputStream &stream, int nBytes, int nStop)
{
    uint32_t nTotal = 0;
    for (;;)
    {
        // A short read does not end the loop. It ends when the limit is reached, memory runs out,
        // the stream delivers nothing or the stop byte turns up.
        const uint32_t nPiece = NextPiece(nBytes, nTotal, PieceSize);
        uint8_t *pBack = nPiece != 0 ? GetBackBuffer(nPiece) : nullptr;
        if (pBack == nullptr)
            break;
        const uint32_t nRead = ReadPiece(stream, pBack, nPiece);
        // The stop byte and what follows it in the piece have left the stream and are dropped:
        // with the stop at index 10 of 1,024 bytes read, 10 are kept and 1,014 are lost.
        const uint32_t nKept = BytesBefore(pBack, nRead, nStop);
        // Released before the exit test, so no reservation stays open even when nothing was read.
        ReleaseBackBuffer(nKept);
        nTotal += nKept;
        if (nRead == 0 || nKept < nRead)
            break;
    }
    return nTotal;
}

uint32_t KQueueBuffer::ReadFromStream(KInputStream &stream, int nBytes)
{
    return Gather(stream, nBytes, -1);
}

uint32_t KQueueBuffer::ReadTextFromStream(KInputStream &stream)
{
    return Gather(stream, -1, EndOfText);
}

KFileInterface *KQueueBuffer::Duplicate()
{
    return new KQueueBuffer;
}

bool KQueueBuffer::IsSeekable()
{
    return false;
}

uint64_t KQueueBuffer::GetLength()
{
    // Bytes of an open reservation are not included until they are released.
    return m_nTotal;
}

uint64_t KQueueBuffer::Seek(int64_t, int)
{
    return 0;
}

uint64_t KQueueBuffer::GetPosition()
{
    return 0;
}

int KQueueBuffer::SetEndOfFile()
{
    return 1;
}

} // namespace KSystem
