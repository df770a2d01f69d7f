/*
 * Hands out working memory by advancing a fill offset inside the current block and moving along a
 * chain of blocks as they fill up. Allocate sends large requests to a separate list and leaves the
 * current block as it was, so small pieces carry on where they stopped. The two release methods
 * only lower the current block's offset, so they work in reverse order of allocation. Reset
 * returns to the first block, and later calls walk the same chain again before adding to it.
 */
#include "common/kovara/ksys_stack_buffer.h"

namespace KSystem {

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KStackBuffer, KSystem::KObject)

namespace {

constexpr uint32_t Alignment = 16;

} // namespace

// The result is never 0: an address 8 past a boundary gives 8, while one already on a boundary
// gives 16. Block fill levels therefore start at 1 to 16.
uint32_t KStackBuffer::Block::FirstUsable() const
{
    return Alignment - (uint32_t)((uintptr_t)m_arrayBytes.GetBuffer() % Alignment);
}

KStackBuffer::KStackBuffer() : m_nBlockSize(DefaultBlockSize), m_nCurrentBlock(0)
{
}

KStackBuffer::~KStackBuffer()
{
    m_arrayLargeBlocks.RemoveAll();
    m_arrayBlocks.RemoveAll();
}

void KStackBuffer::SetBlockSize(uint32_t nBytes)
{
    // The upper clamp keeps the rounding below from wrapping past 32 bits. In the ordinary case
    // 1000 becomes 1008.
    if (nBytes < MinimumBlockSize)
        m_nBlockSize = MinimumBlockSize;
    else if (nBytes > 0xFFFFFFFFu - (Alignment - 1))
        m_nBlockSize = 0xFFFFFFFFu & ~(Alignment - 1);
    else
        m_nBlockSize = (nBytes + Alignment - 1) & ~(Alignment - 1);
}

KStackBuffer::Block *KStackBuffer::NewBlock(uint32_t nLength)
{
    Block *pBlock = new Block;
    if (pBlock == nullptr)
        return nullptr;
    if (pBlock->m_arrayBytes.Resize(nLength) != 0)
    {
        delete pBlock;
        return nullptr;
    }
    // This has to follow Resize, because the offset depends on the address the buffer was given.
    pBlock->m_nUsed = pBlock->FirstUsable();
    return pBlock;
}

void *KStackBuffer::Allocate(uint32_t nBytes)
{
    if (nBytes > m_nBlockSize / 2)
    {
        // A block of its own, with room for the alignment.
        if (nBytes > 0xFFFFFFFFu - Alignment)
            return nullptr;
        // FirstUsable is at most 16, so the extra 16 bytes cover whatever start the buffer needs.
        Block *pBlock = NewBlock(nBytes + Alignment);
        if (pBlock == nullptr)
            return nullptr;
        if (m_arrayLargeBlocks.Add(pBlock) < 0)
        {
            delete pBlock;
            return nullptr;
        }
        const uint32_t nFirst = pBlock->m_nUsed;
        pBlock->m_nUsed = nFirst + nBytes;
        return pBlock->m_arrayBytes.GetBuffer() + nFirst;
    }

    // Sizes are rounded so that the fill level stays on a boundary: 100 bytes take 112. Zero bytes
    // take nothing, so the next piece may get the same address.
    const uint32_t nRounded = (nBytes + Alignment - 1) & ~(Alignment - 1);
    // The loop ends because a new block has room for any request that gets here: at the smallest
    // size, 256, a piece takes at most 128 after a start of at most 16.
    for (;;)
    {
        Block *pBlock = m_arrayBlocks.GetAt(m_nCurrentBlock);
        if (pBlock != nullptr)
        {
            if ((uint64_t)pBlock->m_nUsed + nRounded <= pBlock->m_arrayBytes.GetLength())
            {
                uint8_t *p = pBlock->m_arrayBytes.GetBuffer() + pBlock->m_nUsed;
                pBlock->m_nUsed += nRounded;
                return p;
            }
            // The tail of the block passed over stays unused until Reset makes the first block
            // current again.
            ++m_nCurrentBlock;
            continue;
        }
        // No block at the current index: the next one joins the chain.
        pBlock = NewBlock(m_nBlockSize);
        if (pBlock == nullptr)
            return nullptr;
        if (m_arrayBlocks.Add(pBlock) < 0)
        {
            delete pBlock;
            return nullptr;
        }
        m_nCurrentBlock = m_arrayBlocks.GetLength() - 1;
    }
}

// p must be a pointer from Allocate, since the fill level is set to it unchanged and later pieces
// take their alignment from it. Pieces in earlier or large blocks fail the range test and give 1.
int KStackBuffer::Release(void *p)
{
    Block *pBlock = m_arrayBlocks.GetAt(m_nCurrentBlock);
    if (pBlock == nullptr || p == nullptr)
        return 1;
    const uint8_t *pData = pBlock->m_arrayBytes.GetBuffer();
    const uint8_t *pPiece = static_cast<const uint8_t *>(p);
    if (pPiece < pData + pBlock->FirstUsable() || pPiece > pData + pBlock->m_nUsed)
        return 1;
    pBlock->m_nUsed = (uint32_t)(pPiece - pData);
    return 0;
}

int KStackBuffer::ReleaseIfLast(void *p, uint32_t nBytes)
{
    Block *pBlock = m_arrayBlocks.GetAt(m_nCurrentBlock);
    // Block sizes never exceed 0xFFFFFFF0, so this limit also keeps the rounding below from
    // overflowing.
    if (pBlock == nullptr || p == nullptr || nBytes > m_nBlockSize)
        return 1;
    const uint8_t *pData = pBlock->m_arrayBytes.GetBuffer();
    const uint8_t *pPiece = static_cast<const uint8_t *>(p);
    if (pPiece < pData + pBlock->FirstUsable() || pPiece > pData + pBlock->m_nUsed)
        return 1;
    const uint32_t nRounded = (nBytes + Alignment - 1) & ~(Alignment - 1);
    const uint32_t nOffset = (uint32_t)(pPiece - pData);
    // A 20-byte piece at offset 16 rounds to 32 and matches only while the fill level is 48.
    if ((uint64_t)nOffset + nRounded != pBlock->m_nUsed)
        return 1;
    pBlock->m_nUsed = nOffset;
    return 0;
}

int KStackBuffer::Reset()
{
    // Only the offsets are rewound; the bytes keep their old contents, so zero-filled memory can
    // be expected only from a block's first use.
    for (uint32_t i = 0; i < m_arrayBlocks.GetLength(); ++i)
        if (Block *pBlock = m_arrayBlocks.GetAt(i))
            pBlock->m_nUsed = pBlock->FirstUsable();
    m_nCurrentBlock = 0;
    m_arrayLargeBlocks.RemoveAll();
    return 0;
}

// Counts the full length of each block, including alignment padding and free space, not the bytes
// handed out.
uint32_t KStackBuffer::GetTotalSize() const
{
    uint32_t nTotal = 0;
    for (uint32_t i = 0; i < m_arrayBlocks.GetLength(); ++i)
        nTotal += m_arrayBlocks[i]->m_arrayBytes.GetLength();
    for (uint32_t i = 0; i < m_arrayLargeBlocks.GetLength(); ++i)
        nTotal += m_arrayLargeBlocks[i]->m_arrayBytes.GetLength();
    return nTotal;
}

} // namespace KSystem
