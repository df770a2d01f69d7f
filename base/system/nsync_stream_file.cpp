/*
 * Passes a byte stream from a writing thread to a reading one through a list of fixed-size blocks.
 * Write appends and sets the written event; Read and Seek sleep in WaitForWriter until enough
 * bytes exist or Finish sets the finished event. The object's lock guards the counters, the block
 * list and the hold counts, and is let go only during that sleep. Writer and reader each hold the
 * block they work on, and with a spill file the last one to let go moves it out of memory. Open
 * must come before the first write of each new stream.
 */
#include "base/system/nsync_stream_file.h"

#include "base/nsl_heap.h"
#include "base/nsl_win32.h"

#include <cstring>
#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(NSyncStreamFile, NSLFileObject)

namespace {

// One seek-and-transfer pair on a spill file, under the spill file's own
// lock so that several streams can share it.  True when every byte moved.
bool SpillTransfer(NSLFileObject *pSpill, uint32_t nOffset, uint8_t *pRead, const uint8_t *pWrite,
                   uint32_t nBytes)
{
    // Callers already hold the stream's lock, so the order is stream first, then spill file;
    // taking them the other way round elsewhere could deadlock.
    NSLFileLock lock(*pSpill);
    if (pSpill->SeekLarge(nOffset, NSLFileObject::FromBegin) != nOffset)
        return false;
    const uint32_t moved = pRead != nullptr ? pSpill->Read(pRead, nBytes) : pSpill->Write(pWrite, nBytes);
    return moved == nBytes;
}

} // namespace

NSyncStreamFile::NBuffer::~NBuffer()
{
    if (m_pMemory != nullptr)
        nslHeapFree(nullptr, m_pMemory, 0);
}

NSyncStreamFile::NSyncStreamFile()
    : m_pCurrentBlock(nullptr), m_pSpillFile(nullptr), m_nExpectedLength(kUnknownLength), m_nReadPosition(0),
      m_nWritten(0)
{
    m_FinishedEvent.Create(false);
    m_WrittenEvent.Create(false);
}

NSyncStreamFile::~NSyncStreamFile()
{
    m_pCurrentBlock = nullptr;
    m_Blocks.RemoveAll();
}

NSLResult NSyncStreamFile::Open(uint32_t nExpectedLength, NSLFileObject *pSpillFile)
{
    NSLFileLock lock(*this);
    m_FinishedEvent.ResetEvent();
    m_WrittenEvent.ResetEvent();
    // Dropped before the blocks are deleted, so that the next Read does not let go of a freed
    // block.
    m_pCurrentBlock = nullptr;
    m_pSpillFile = pSpillFile;
    m_Blocks.RemoveAll();
    m_nOpenFlags = modeCreate | modeRead | modeWrite;
    m_nExpectedLength = nExpectedLength;
    m_nReadPosition = 0;
    m_nWritten = 0;
    if (m_FinishedEvent.GetHandle() == nullptr || m_WrittenEvent.GetHandle() == nullptr)
        return NSL_RESULT_FAILED;
    return NSL_RESULT_SUCCESS;
}

void NSyncStreamFile::Finish()
{
    // The event is set before the length is final, but a woken reader must first get this lock and
    // so sees both.
    NSLFileLock lock(*this);
    m_FinishedEvent.SetEvent();
    m_nExpectedLength = m_nWritten;
    m_nOpenFlags = modeRead;
}

NSLResult NSyncStreamFile::SetEndOfFile()
{
    Finish();
    return NSL_RESULT_SUCCESS;
}

bool NSyncStreamFile::HoldBlock(NBuffer *pBlock)
{
    // Without a spill file holds are not counted, since no block ever leaves memory.
    if (pBlock->m_pSpillFile == nullptr)
        return pBlock->m_pMemory != nullptr;
    if (pBlock->m_pMemory == nullptr) {
        uint8_t *pMemory = static_cast<uint8_t *>(nslHeapAllocate(nullptr, kBlockSize, 0));
        if (pMemory == nullptr)
            return false;
        // A short read would serve bytes the block never held.
        if (!SpillTransfer(pBlock->m_pSpillFile, pBlock->m_nOffset, pMemory, nullptr, pBlock->m_nFilled)) {
            nslHeapFree(nullptr, pMemory, 0);
            return false;
        }
        pBlock->m_pMemory = pMemory;
    }
    // Counted only once the memory is there, so a failed hold needs no matching LetGoBlock.
    ++pBlock->m_nHolds;
    return true;
}

void NSyncStreamFile::LetGoBlock(NBuffer *pBlock)
{
    if (pBlock->m_pSpillFile == nullptr)
        return; // without a spill file every block stays in memory
    // Someone else still holds the block, for example the writer while the reader moves away, so
    // its memory must stay.
    if (pBlock->m_nHolds > 1) {
        --pBlock->m_nHolds;
        return;
    }
    pBlock->m_nHolds = 0;
    // A block the spill file refused keeps its memory, so no byte is lost;
    // the next hold finds it in memory.
    if (pBlock->m_pMemory != nullptr &&
        SpillTransfer(pBlock->m_pSpillFile, pBlock->m_nOffset, nullptr, pBlock->m_pMemory, pBlock->m_nFilled)) {
        nslHeapFree(nullptr, pBlock->m_pMemory, 0);
        pBlock->m_pMemory = nullptr;
    }
}

uint32_t NSyncStreamFile::Write(const void *pBuffer, uint32_t nBytes)
{
    NSLFileLock lock(*this);
    const uint8_t *pSource = static_cast<const uint8_t *>(pBuffer);
    // The written count is 32-bit: the stream ends at 2^32 - 1 bytes.
    const uint32_t room = 0xFFFFFFFF - m_nWritten;
    if (nBytes > room)
        nBytes = room;
    uint32_t done = 0;
    while (done < nBytes) {
        // With 10000 bytes written, a write of 10000 more puts 6384 into block 0, which is then
        // full at 16384, and the other 3616 into block 1.
        const uint32_t index = m_nWritten / kBlockSize;
        NBuffer *pBlock = m_Blocks.GetAt(index);
        if (pBlock == nullptr) {
            pBlock = new (std::nothrow) NBuffer;
            if (pBlock == nullptr)
                break;
            pBlock->m_pMemory = static_cast<uint8_t *>(nslHeapAllocate(nullptr, kBlockSize, 0));
            if (pBlock->m_pMemory == nullptr || !m_Blocks.SetAt(index, pBlock)) {
                // Deleting the record also frees its memory, and the bytes copied so far still
                // count in the result.
                delete pBlock;
                break;
            }
            pBlock->m_nOffset = index * kBlockSize;
            pBlock->m_pSpillFile = m_pSpillFile;
            // This is the writer's own hold. It keeps the block in memory while it is being
            // filled, so the copy below never meets a spilled block.
            pBlock->m_nHolds = 1;
            // The writer lets go of the full block before this one only now
            // that it moves on, so the last full block stays in memory for a
            // reader that follows closely.
            if (index > 0) {
                NBuffer *pPrevious = m_Blocks.GetAt(index - 1);
                if (pPrevious != nullptr)
                    LetGoBlock(pPrevious);
            }
        }
        const uint32_t at = m_nWritten % kBlockSize;
        uint32_t chunk = kBlockSize - at;
        if (chunk > nBytes - done)
            chunk = nBytes - done;
        std::memcpy(pBlock->m_pMemory + at, pSource + done, chunk);
        pBlock->m_nFilled += chunk;
        m_nWritten += chunk;
        done += chunk;
    }
    if (done > 0)
        m_WrittenEvent.SetEvent();
    return done;
}

bool NSyncStreamFile::WaitForWriter()
{
    // Order matters: when both events are signalled the wait reports the lower index, so the
    // finished event wins and callers must compare the counters again after false.
    HANDLE handles[2] = {m_FinishedEvent.GetHandle(), m_WrittenEvent.GetHandle()};
    // The lock is held exactly once by this thread here, so unlocking once
    // lets the writer in.
    Unlock();
    const DWORD result = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    Lock();
    if (result == WAIT_OBJECT_0 + 1) {
        // Resetting loses no wake-up: the lock is held again, so any write that set the event is
        // already in m_nWritten, which the caller checks next. True may come from an older write
        // and does not promise new bytes.
        m_WrittenEvent.ResetEvent();
        return true;
    }
    // Finished, or a wait that cannot work (the events are missing): either
    // way waiting again would not bring bytes.
    return false;
}

uint32_t NSyncStreamFile::Read(void *pBuffer, uint32_t nBytes)
{
    if (nBytes == 0)
        return 0;
    NSLFileLock lock(*this);
    uint8_t *pTarget = static_cast<uint8_t *>(pBuffer);
    uint32_t done = 0;
    while (done < nBytes) {
        if (m_nReadPosition == m_nWritten) {
            // Bytes written just before the end still count.
            if (!WaitForWriter() && m_nReadPosition == m_nWritten)
                break;
            continue;
        }
        // Seek changes only the position; the exchange of holds is left to this point, when bytes
        // are really needed.
        NBuffer *pBlock = BlockAt(m_nReadPosition);
        if (pBlock != m_pCurrentBlock) {
            if (m_pCurrentBlock != nullptr)
                LetGoBlock(m_pCurrentBlock);
            // Cleared before the new hold is tried, so that after a failure the old block is not
            // let go a second time.
            m_pCurrentBlock = nullptr;
            if (pBlock == nullptr || !HoldBlock(pBlock))
                break;
            m_pCurrentBlock = pBlock;
        }
        // Position 20000 lies in block 1, which starts at 16384, so the copy begins at byte 3616
        // and can take at most 12768 bytes from this block.
        const uint32_t at = m_nReadPosition - pBlock->m_nOffset;
        uint32_t chunk = pBlock->m_nFilled > at ? pBlock->m_nFilled - at : 0;
        if (chunk > m_nWritten - m_nReadPosition)
            chunk = m_nWritten - m_nReadPosition;
        if (chunk > nBytes - done)
            chunk = nBytes - done;
        if (chunk == 0)
            break;
        std::memcpy(pTarget + done, pBlock->m_pMemory + at, chunk);
        m_nReadPosition += chunk;
        done += chunk;
    }
    return done;
}

uint32_t NSyncStreamFile::Seek(int32_t nDistance, int32_t nOrigin)
{
    NSLFileLock lock(*this);
    int64_t origin;
    switch (nOrigin) {
    case FromBegin:
        origin = 0;
        break;
    case FromCurrent:
        origin = m_nReadPosition;
        break;
    case FromEnd:
        // The announced length lets a reader seek from the end before the data has arrived: with
        // 100000 expected, a distance of -10 gives 99990 and waits for that many bytes. With no
        // announced length, the end is what has been written so far.
        origin = m_nExpectedLength != kUnknownLength ? m_nExpectedLength : m_nWritten;
        break;
    default:
        return m_nReadPosition;
    }
    // Worked out in 64 bits so that the clamping to the 32-bit range sees the true sum.
    int64_t target = origin + nDistance;
    if (target < 0)
        target = 0;
    else if (target > 0xFFFFFFFF)
        target = 0xFFFFFFFF;
    // Each wake-up may bring only part of what is missing, so the count is compared again every
    // time.
    while (m_nWritten < target) {
        if (!WaitForWriter() && m_nWritten < target)
            return m_nReadPosition;
    }
    m_nReadPosition = static_cast<uint32_t>(target);
    return m_nReadPosition;
}

uint32_t NSyncStreamFile::GetLength()
{
    NSLFileLock lock(*this);
    // The expected length is only an announcement that Write does not enforce, so the written
    // count takes over once it catches up.
    if (m_nExpectedLength == kUnknownLength || m_nExpectedLength <= m_nWritten)
        return m_nWritten;
    return m_nExpectedLength;
}

uint32_t NSyncStreamFile::GetPosition()
{
    NSLFileLock lock(*this);
    return m_nReadPosition;
}

NSLFileObject *NSyncStreamFile::Duplicate()
{
    // Held throughout, so the writer cannot add bytes between sizing the copy and filling it.
    NSLFileLock lock(*this);
    NMemoryFile *pCopy = new NMemoryFile;
    if (pCopy == nullptr)
        return nullptr;
    // An empty stream still asks for one byte.
    bool ok = pCopy->Create(m_nWritten != 0 ? m_nWritten : 1) == NSL_RESULT_SUCCESS;
    for (uint32_t index = 0; ok && index < m_Blocks.GetSize(); ++index) {
        NBuffer *pBlock = m_Blocks.GetAt(index);
        if (pBlock == nullptr || pBlock->m_nFilled == 0)
            continue;
        // A spilled block is brought back just for the copy and let go right after, so duplicating
        // a long stream does not pull all its blocks into memory at once.
        if (!HoldBlock(pBlock)) {
            ok = false;
            break;
        }
        ok = pCopy->Write(pBlock->m_pMemory, pBlock->m_nFilled) == pBlock->m_nFilled;
        LetGoBlock(pBlock);
    }
    if (!ok) {
        delete pCopy;
        return nullptr;
    }
    pCopy->Seek(static_cast<int32_t>(m_nReadPosition), FromBegin);
    return pCopy;
}
