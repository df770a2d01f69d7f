/*
 * Implements a file in memory on a table of fixed-size blocks that several buffers can share. Read
 * and Write go through ReadAt and WriteAt to Transfer, which cuts a request at block borders; the
 * stream methods do their own cutting and work directly on block memory. Reading looks blocks up
 * with GetBlock and treats a missing one as zeros, while storing calls GetOrCreateBlock. The
 * length is kept apart from the blocks, so shortening it frees no memory.
 */
#include "common/kovara/ksys_smart_buffer.h"

#include "base/nsl_processor.h"
#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_smart_object.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KSmartBuffer, KSystem::KFileInterface)

namespace KSystem {

namespace {

// Zeros offered to a stream for a block that does not exist.
const uint8_t s_zeroBlock[KSmartBuffer::BlockSize] = {};

} // namespace

KSmartBuffer::KSmartBuffer() : m_nPosition(0), m_nLength(0) {}

KSmartBuffer::KSmartBuffer(const KSmartBuffer &buffer) : KFileInterface(), m_nPosition(0), m_nLength(0)
{
    CopyFrom(buffer);
}

KSmartBuffer::~KSmartBuffer()
{
    ReleaseBlocks();
}

// Deletes the references, not the blocks themselves: a holder goes with its last reference, so
// blocks shared with another buffer live on there.
void KSmartBuffer::ReleaseBlocks()
{
    for (uint32_t i = 0; i < m_arrayBlocks.GetLength(); ++i)
        delete m_arrayBlocks.GetAt(i);
    m_arrayBlocks.RemoveAll();
}

int KSmartBuffer::CopyFrom(const KSmartBuffer &source)
{
    // Without this test, ReleaseBlocks would drop the very blocks that are about to be shared.
    if (&source == this)
        return 0;
    ReleaseBlocks();
    m_nPosition = source.m_nPosition;
    m_nLength = source.m_nLength;
    int nResult = 0;
    // Position and length are already copied, so a failure here leaves a buffer of the full length
    // that reads as zeros. The loop skips empty source entries and counts on Resize having set the
    // new ones to null.
    if (m_arrayBlocks.Resize(source.m_arrayBlocks.GetLength()) != 0)
        return 1;
    for (uint32_t i = 0; i < source.m_arrayBlocks.GetLength(); ++i)
    {
        KSyncReference *pSource = source.m_arrayBlocks.GetAt(i);
        if (pSource == nullptr || pSource->GetReference() == nullptr)
            continue;
        // The new entry refers to the holder and not to the source's own reference, so either
        // buffer can be destroyed first.
        KSyncReference *pReference = new KSyncReference(pSource->GetReference());
        if (pReference == nullptr)
            nResult = 1;
        m_arrayBlocks[i] = pReference;
    }
    return nResult;
}

KFileInterface *KSmartBuffer::Duplicate()
{
    KSmartBuffer *pCopy = new KSmartBuffer;
    // A partly shared copy would read zeros in place of data, so it is dropped and the caller gets
    // null.
    if (pCopy != nullptr && pCopy->CopyFrom(*this) != 0)
    {
        delete pCopy;
        return nullptr;
    }
    return pCopy;
}

KByteBuffer *KSmartBuffer::GetBlock(uint32_t nIndex) const
{
    // The cast passes from the reference to its holder and on to the object held; an empty entry
    // or an index past the table gives null.
    return TypedCast<KByteBuffer>(m_arrayBlocks.GetAt(nIndex));
}

KByteBuffer *KSmartBuffer::GetOrCreateBlock(uint32_t nIndex)
{
    if (KByteBuffer *pBlock = GetBlock(nIndex))
        return pBlock;
    // Entries between the old end and the index stay null and cost no block. An index taken from a
    // 32-bit offset is at most 262,143, so nIndex + 1 cannot wrap for it.
    if (nIndex >= m_arrayBlocks.GetLength() && m_arrayBlocks.Resize(nIndex + 1) != 0)
        return nullptr;

    KByteBuffer *pBlock = new KByteBuffer;
    if (pBlock == nullptr)
        return nullptr;
    if (pBlock->Resize(BlockSize) != 0)
    {
        delete pBlock;
        return nullptr;
    }
    KSmartObject *pHolder = new KSmartObject(static_cast<KObject *>(pBlock));
    if (pHolder == nullptr)
    {
        delete pBlock;
        return nullptr;
    }
    KSyncReference *pReference = new KSyncReference(pHolder);
    if (pReference == nullptr)
    {
        // The holder owns the block by now, so deleting it frees both; before this point the block
        // had to be deleted by itself.
        delete pHolder;
        return nullptr;
    }
    // An entry that led to no block is replaced.
    delete m_arrayBlocks[nIndex];
    m_arrayBlocks[nIndex] = pReference;
    return pBlock;
}

uint32_t KSmartBuffer::Transfer(uint32_t nOffset, uint8_t *pBuffer, uint32_t nBytes, bool bWrite)
{
    uint32_t nDone = 0;
    while (nDone < nBytes)
    {
        const uint32_t nAt = nOffset + nDone;
        const uint32_t nInBlock = nAt & BlockMask;
        // For 1,000 bytes at offset 16,000, the first chunk is the 384 bytes left in block 0 and
        // the second is 616 bytes at the start of block 1.
        uint32_t nChunk = BlockSize - nInBlock;
        if (nChunk > nBytes - nDone)
            nChunk = nBytes - nDone;
        // A read leaves missing blocks missing. A write makes them and, when one cannot be made,
        // ends with the count stored so far.
        if (bWrite)
        {
            KByteBuffer *pBlock = GetOrCreateBlock(nAt >> BlockShift);
            if (pBlock == nullptr)
                break;
            nslMoveMemory(pBlock->GetBuffer() + nInBlock, pBuffer + nDone, nChunk);
        }
        else if (KByteBuffer *pBlock = GetBlock(nAt >> BlockShift))
            nslMoveMemory(pBuffer + nDone, pBlock->GetBuffer() + nInBlock, nChunk);
        else
            nslFillMemory(pBuffer + nDone, 0, nChunk);
        nDone += nChunk;
    }
    return nDone;
}

uint32_t KSmartBuffer::ReadAt(uint32_t nOffset, void *pBuffer, uint32_t nBytes)
{
    if (nOffset >= m_nLength || pBuffer == nullptr)
        return 0;
    // The subtraction cannot wrap, since nOffset is below m_nLength here. With length 100 and
    // offset 90, a request for 50 bytes becomes 10.
    if (nBytes > m_nLength - nOffset)
        nBytes = m_nLength - nOffset;
    return Transfer(nOffset, static_cast<uint8_t *>(pBuffer), nBytes, false);
}

uint32_t KSmartBuffer::WriteAt(uint32_t nOffset, const void *pBuffer, uint32_t nBytes)
{
    if (pBuffer == nullptr)
        return 0;
    // Lengths are 32-bit: nothing is stored beyond the last offset.
    if (nBytes > 0xFFFFFFFFu - nOffset)
        nBytes = 0xFFFFFFFFu - nOffset;
    // Transfer takes one pointer type for both directions; with bWrite true it does not store
    // through pBuffer, so the const data stays unchanged.
    const uint32_t nDone = Transfer(nOffset, const_cast<uint8_t *>(static_cast<const uint8_t *>(pBuffer)), nBytes, true);
    // A write that stores nothing does not stretch the file to nOffset. Ten bytes at offset
    // 100,000 of an empty buffer make block 6 alone and a length of 100,010.
    if (nDone != 0 && nOffset + nDone > m_nLength)
        m_nLength = nOffset + nDone;
    return nDone;
}

uint32_t KSmartBuffer::Read(void *pBuffer, uint32_t nBytes)
{
    const uint32_t n = ReadAt(m_nPosition, pBuffer, nBytes);
    m_nPosition += n;
    return n;
}

uint32_t KSmartBuffer::Write(const void *pBuffer, uint32_t nBytes)
{
    const uint32_t n = WriteAt(m_nPosition, pBuffer, nBytes);
    m_nPosition += n;
    return n;
}

bool KSmartBuffer::IsSeekable()
{
    return true;
}

uint64_t KSmartBuffer::GetLength()
{
    return m_nLength;
}

uint64_t KSmartBuffer::GetPosition()
{
    return m_nPosition;
}

uint64_t KSmartBuffer::Seek(int64_t nOffset, int nOrigin)
{
    const int64_t nTarget = KByteBuffer::SeekTarget(nOffset, nOrigin, m_nPosition, m_nLength);
    // Positions are 32-bit: a target beyond 4 GiB keeps its low 32 bits.
    m_nPosition = nTarget < 0 ? 0 : (uint32_t)nTarget;
    return m_nPosition;
}

int KSmartBuffer::SetEndOfFile()
{
    // This can shorten or lengthen the file. Bytes cut off stay in their blocks and count again if
    // the length later grows past them.
    m_nLength = m_nPosition;
    return 0;
}

void KSmartBuffer::Clear()
{
    ReleaseBlocks();
    m_nPosition = 0;
    m_nLength = 0;
}

void KSmartBuffer::ResetLength(int)
{
    // Because the position stays, a following Write at position 50 makes the length 50 plus the
    // bytes stored, and the old bytes before 50 are readable again.
    m_nLength = 0;
}

uint32_t KSmartBuffer::ReadFromStream(KInputStream &stream, int nBytes)
{
    uint32_t nTotal = 0;
    for (;;)
    {
        const uint32_t nInBlock = nTotal & BlockMask;
        uint32_t nWanted = BlockSize - nInBlock;
        if (nBytes >= 0 && nWanted > (uint32_t)nBytes - nTotal)
            nWanted = (uint32_t)nBytes - nTotal;
        // Keeps the total within 32 bits: at 0xFFFFC000 a full block is cut to 16,383 bytes, and
        // the pass after that wants 0 and ends the loop.
        if (nWanted > 0xFFFFFFFFu - nTotal)
            nWanted = 0xFFFFFFFFu - nTotal;
        if (nWanted == 0)
            break;
        KByteBuffer *pBlock = GetOrCreateBlock(nTotal >> BlockShift);
        if (pBlock == nullptr)
            break;
        // Short reads are allowed: after 5,000 bytes the next pass asks for the other 11,384 of
        // the same block.
        uint32_t nRead = stream.Read(pBlock->GetBuffer() + nInBlock, nWanted);
        if (nRead > nWanted)
            nRead = nWanted;
        if (nRead == 0)
            break;
        nTotal += nRead;
    }
    // Reached from each way out of the loop, so a failed block or an early end of the stream still
    // leaves the length equal to the bytes received, even if it was larger before.
    m_nLength = nTotal;
    return nTotal;
}

uint32_t KSmartBuffer::WriteToStream(KOutputStream &stream, int nBytes)
{
    const uint32_t nWanted = nBytes < 0 || (uint32_t)nBytes > m_nLength ? m_nLength : (uint32_t)nBytes;
    uint32_t nTotal = 0;
    while (nTotal < nWanted)
    {
        const uint32_t nInBlock = nTotal & BlockMask;
        uint32_t nChunk = BlockSize - nInBlock;
        if (nChunk > nWanted - nTotal)
            nChunk = nWanted - nTotal;
        // A block that does not exist holds zeros, as Read delivers them.
        const KByteBuffer *pBlock = GetBlock(nTotal >> BlockShift);
        // The zero block needs no nInBlock offset, as a chunk is at most BlockSize bytes long.
        const uint8_t *pBytes = pBlock != nullptr ? pBlock->GetBuffer() + nInBlock : s_zeroBlock;
        uint32_t nWritten = stream.Write(pBytes, nChunk);
        if (nWritten > nChunk)
            nWritten = nChunk;
        if (nWritten == 0)
            break;
        nTotal += nWritten;
    }
    return nTotal;
}

} // namespace KSystem
