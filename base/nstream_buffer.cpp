// The memory stream of linked blocks.
#include "base/nstream_buffer.h"

#include "base/nsl_heap.h"
#include "base/nsl_processor.h"
#include "base/system/nsl_file_object.h"

#include <cstring>
#include <new>

// Keeps a byte queue in a singly linked list of heap blocks: bytes are added to the last block and
// taken from the first. Writers call PutBuffer for room and then CommitBuffer for what they
// filled; readers call GetBuffer and then ReleaseBuffer, and Write, Read and the file and Base64
// methods build on these steps. m_pFirstBlock, m_pLastBlock and m_nLength are shared by them and
// must change together. A pointer into a block holds only until a later call moves or frees its
// bytes.
NSL_IMPLEMENT_RUNTIME_CLASS(NStreamBuffer, NSLObject)

namespace {

// Files are loaded and written in pieces of this size.
constexpr uint32_t kFilePiece = 8192;
// The largest buffer a block asks for: bigger sizes could not be rounded
// up to 4096 within 32 bits.
constexpr uint64_t kLargestBuffer = 0xFFFFF000u;

uint32_t Smaller(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

// The value of a Base64 symbol, or -1.
int Base64Value(uint8_t ch)
{
    if (ch >= 'A' && ch <= 'Z')
        return ch - 'A';
    if (ch >= 'a' && ch <= 'z')
        return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9')
        return ch - '0' + 52;
    if (ch == '+')
        return 62;
    if (ch == '/')
        return 63;
    return -1;
}

} // namespace

// ---------------------------------------------------------------------------
// Blocks

uint8_t *NStreamBuffer::Block::Reserve(uint32_t nBytes)
{
    // m_nFilled counts the unread bytes, which start at m_nReadOffset. The sum is taken in 64 bits
    // so that it cannot wrap.
    const uint64_t nNeeded = static_cast<uint64_t>(m_nFilled) + nBytes;
    if (m_nSize < nNeeded) {
        // Rounds up to a multiple of 4096: 100 filled bytes plus 5000 need 5100 and get 8192. A
        // need of 0xFFFFF001 would round to 0x100000000, which the cast below would turn into 0,
        // hence the limit.
        const uint64_t nSize = (nNeeded + 4095) & ~static_cast<uint64_t>(4095);
        if (nSize > kLargestBuffer)
            return nullptr;
        uint8_t *pBuffer = static_cast<uint8_t *>(
            nslHeapAllocate(nullptr, static_cast<uint32_t>(nSize), 0));
        if (pBuffer == nullptr)
            return nullptr;
        // The old buffer is freed only after its unread bytes are copied; a failure above returns
        // with the block unchanged.
        if (m_nFilled != 0)
            nslMoveMemory(pBuffer, m_pBuffer + m_nReadOffset, m_nFilled);
        if (m_pBuffer != nullptr)
            nslHeapFree(nullptr, m_pBuffer, 0);
        m_pBuffer = pBuffer;
        m_nSize = static_cast<uint32_t>(nSize);
    } else if (m_nReadOffset != 0 && m_nFilled != 0) {
        // The size is enough, but the room may lie partly before the unread bytes, so they slide
        // to the start. Source and target can overlap.
        nslMoveMemory(m_pBuffer, m_pBuffer + m_nReadOffset, m_nFilled);
    }
    m_nReadOffset = 0;
    // Null also when nothing was asked of a block that has no buffer yet.
    return m_pBuffer != nullptr ? m_pBuffer + m_nFilled : nullptr;
}

uint32_t NStreamBuffer::Block::Consume(uint32_t nBytes)
{
    const uint32_t n = Smaller(m_nFilled, nBytes);
    m_nReadOffset += n;
    m_nFilled -= n;
    return n;
}

uint32_t NStreamBuffer::Block::Commit(uint32_t nBytes)
{
    // Only the space behind the unread bytes counts, and m_nReadOffset + m_nFilled never exceeds
    // m_nSize. A size of 4096 with offset 96 and 1000 filled leaves 3000.
    const uint32_t nRoom = m_nSize - m_nReadOffset - m_nFilled;
    const uint32_t n = Smaller(nBytes, nRoom);
    m_nFilled += n;
    return n;
}

// Frees this block alone, so the caller must first take it out of the list and must not touch it
// afterwards.
void NStreamBuffer::Block::Destroy()
{
    if (m_pBuffer != nullptr)
        nslHeapFree(nullptr, m_pBuffer, 0);
    delete this;
}

NStreamBuffer::Block *NStreamBuffer::NewBlock()
{
    return new (std::nothrow) Block{nullptr, nullptr, 0, 0, 0};
}

// m_nLength is left alone: Read has already subtracted the bytes of a block it empties, and Delete
// sets the length to 0 at the end.
void NStreamBuffer::RemoveFirstBlock()
{
    Block *pBlock = m_pFirstBlock;
    if (pBlock == nullptr)
        return;
    m_pFirstBlock = pBlock->m_pNext;
    if (m_pFirstBlock == nullptr)
        m_pLastBlock = nullptr;
    pBlock->Destroy();
}

// ---------------------------------------------------------------------------
// The stream

NStreamBuffer::NStreamBuffer() : m_pFirstBlock(nullptr), m_pLastBlock(nullptr), m_nLength(0)
{
}

NStreamBuffer::NStreamBuffer(const void *pBuffer, uint32_t nBytes) : NStreamBuffer()
{
    // A failed write cannot be reported from here; it leaves the stream empty.
    Write(pBuffer, nBytes);
}

NStreamBuffer::NStreamBuffer(const Range &range) : NStreamBuffer()
{
    Write(range.m_pBuffer, range.m_nBytes);
}

NStreamBuffer::~NStreamBuffer()
{
    Delete();
}

void NStreamBuffer::Delete()
{
    while (m_pFirstBlock != nullptr)
        RemoveFirstBlock();
    m_pLastBlock = nullptr;
    m_nLength = 0;
}

uint8_t *NStreamBuffer::PutBuffer(uint32_t nBytes)
{
    // Room is counted against the filled bytes only: the reserve may move
    // the last block's unread bytes to its start to make it.
    if (m_pLastBlock != nullptr && m_pLastBlock->m_nSize - m_pLastBlock->m_nFilled >= nBytes)
        return m_pLastBlock->Reserve(nBytes);

    // The new block is linked only once its buffer exists, so a failure leaves the stream as it
    // was. With 4000 of 4096 bytes filled, a request for 200 comes here and the 96 spare bytes
    // stay unused.
    Block *pBlock = NewBlock();
    if (pBlock == nullptr)
        return nullptr;
    uint8_t *pRoom = pBlock->Reserve(nBytes);
    if (pRoom == nullptr) {
        pBlock->Destroy();
        return nullptr;
    }
    if (m_pLastBlock != nullptr)
        m_pLastBlock->m_pNext = pBlock;
    else
        m_pFirstBlock = pBlock;
    m_pLastBlock = pBlock;
    return pRoom;
}

// Belongs right after PutBuffer, because it adds to whatever block is last: a Read in between may
// remove a block that has nothing committed.
void NStreamBuffer::CommitBuffer(uint32_t nBytes)
{
    if (m_pLastBlock == nullptr)
        return;
    // Only what the block took is counted, so the length stays the sum of
    // the filled counts even when a caller commits more than it reserved.
    m_nLength += m_pLastBlock->Commit(nBytes);
}

// Stores everything or nothing: the result is nBytes, or 0 when no room could be had.
uint32_t NStreamBuffer::Write(const void *pBuffer, uint32_t nBytes)
{
    if (pBuffer == nullptr || nBytes == 0)
        return 0;
    uint8_t *pRoom = PutBuffer(nBytes);
    if (pRoom == nullptr)
        return 0;
    nslMoveMemory(pRoom, pBuffer, nBytes);
    CommitBuffer(nBytes);
    return nBytes;
}

uint32_t NStreamBuffer::Read(void *pBuffer, uint32_t nBytes)
{
    if (pBuffer == nullptr)
        return 0;
    uint8_t *pOut = static_cast<uint8_t *>(pBuffer);
    uint32_t nCopied = 0;
    while (nCopied < nBytes && m_pFirstBlock != nullptr) {
        Block *pBlock = m_pFirstBlock;
        const uint32_t n = Smaller(nBytes - nCopied, pBlock->m_nFilled);
        if (n != 0) {
            nslMoveMemory(pOut + nCopied, pBlock->m_pBuffer + pBlock->m_nReadOffset, n);
            pBlock->Consume(n);
            m_nLength -= n;
            nCopied += n;
        }
        // Also drops blocks that never received a byte, such as one left by a file read of 0
        // bytes.
        if (pBlock->m_nFilled == 0)
            RemoveFirstBlock();
    }
    return nCopied;
}

uint8_t *NStreamBuffer::GetBuffer(uint32_t nBytes, uint32_t *pnSize)
{
    if (pnSize != nullptr)
        *pnSize = 0;
    if (m_pFirstBlock == nullptr)
        return nullptr;
    // Zero asks for the whole stream, and a request beyond the end is cut to what is there.
    if (nBytes == 0 || nBytes > m_nLength)
        nBytes = m_nLength;

    Block *pFirst = m_pFirstBlock;
    // The usual case returns the bytes in place; they stay in the stream until ReleaseBuffer takes
    // them.
    if (pFirst->m_nFilled >= nBytes) {
        if (pnSize != nullptr)
            *pnSize = nBytes;
        return pFirst->m_pBuffer != nullptr ? pFirst->m_pBuffer + pFirst->m_nReadOffset : nullptr;
    }

    // The front bytes are joined into one new block put in front.
    Block *pBlock = NewBlock();
    if (pBlock == nullptr)
        return nullptr;
    uint8_t *pRoom = pBlock->Reserve(nBytes);
    if (pRoom == nullptr) {
        pBlock->Destroy();
        return nullptr;
    }
    // With blocks of 100 and 300 bytes and a request for 250, Read frees the first and takes 150
    // from the second. Read also lowers the length, but the bytes stay in the stream, so they are
    // added back.
    const uint32_t nMoved = Read(pRoom, nBytes);
    m_nLength += nMoved;
    pBlock->Commit(nMoved);
    // Linked only now, because Read has moved m_pFirstBlock on; if it emptied the list, the new
    // block is the last one too.
    pBlock->m_pNext = m_pFirstBlock;
    m_pFirstBlock = pBlock;
    if (m_pLastBlock == nullptr)
        m_pLastBlock = pBlock;
    if (pnSize != nullptr)
        *pnSize = Smaller(pBlock->m_nFilled, nBytes);
    return pBlock->m_pBuffer;
}

void NStreamBuffer::ReleaseBuffer(uint32_t nBytes)
{
    if (nBytes == 0 || m_pFirstBlock == nullptr)
        return;
    // Only the first block is consumed, which suffices because GetBuffer puts its bytes there. A
    // block emptied here stays linked until Read removes it.
    m_nLength -= m_pFirstBlock->Consume(nBytes);
}

uint8_t *NStreamBuffer::GetBufferAt(uint32_t nOffset, uint32_t nBytes)
{
    Block *pBlock = m_pFirstBlock;
    // The offset counts from the read position and becomes relative to the block that holds it;
    // empty blocks are passed over.
    while (pBlock != nullptr && nOffset >= pBlock->m_nFilled) {
        nOffset -= pBlock->m_nFilled;
        pBlock = pBlock->m_pNext;
    }
    if (pBlock == nullptr)
        return nullptr;

    const uint64_t nEnd = static_cast<uint64_t>(nOffset) + nBytes;
    if (nEnd > pBlock->m_nFilled) {
        // nOffset lies inside the block, so the shortfall is below nBytes.
        const uint32_t nNeed = static_cast<uint32_t>(nEnd - pBlock->m_nFilled);
        // Pulls the missing bytes forward from the next blocks. With blocks of 10 and 20 bytes,
        // offset 5 and 12 bytes wanted, nEnd is 17, so 7 bytes move and the second block keeps 13.
        // The stream length does not change.
        uint8_t *pRoom = pBlock->Reserve(nNeed);
        if (pRoom == nullptr)
            return nullptr;
        uint32_t nTaken = 0;
        while (nTaken < nNeed && pBlock->m_pNext != nullptr) {
            Block *pNext = pBlock->m_pNext;
            const uint32_t n = Smaller(nNeed - nTaken, pNext->m_nFilled);
            if (n != 0) {
                nslMoveMemory(pRoom + nTaken, pNext->m_pBuffer + pNext->m_nReadOffset, n);
                pNext->Consume(n);
                nTaken += n;
            }
            if (pNext->m_nFilled == 0) {
                pBlock->m_pNext = pNext->m_pNext;
                // Without this m_pLastBlock would point to the block freed below.
                if (m_pLastBlock == pNext)
                    m_pLastBlock = pBlock;
                pNext->Destroy();
            }
        }
        pBlock->Commit(nTaken);
    }
    // The stream ended before the range did. The bytes already joined stay joined, which does not
    // alter the content.
    if (nEnd > pBlock->m_nFilled)
        return nullptr;
    return pBlock->m_pBuffer + pBlock->m_nReadOffset + nOffset;
}

void NStreamBuffer::DiscardEnd(uint32_t nBytes)
{
    while (nBytes > 0 && m_pLastBlock != nullptr) {
        Block *pLast = m_pLastBlock;
        if (pLast->m_nFilled >= nBytes) {
            // Shortening the filled count is enough, since the bytes dropped lie at its end. With
            // blocks of 10 and 4 bytes, discarding 6 removes the last block and leaves 8 in the
            // first.
            pLast->m_nFilled -= nBytes;
            m_nLength -= nBytes;
            return;
        }
        nBytes -= pLast->m_nFilled;
        m_nLength -= pLast->m_nFilled;
        Block *pPrevious = nullptr;
        // The links run forward only, so the block before the last is found from the front.
        for (Block *p = m_pFirstBlock; p != pLast; p = p->m_pNext)
            pPrevious = p;
        if (pPrevious != nullptr)
            pPrevious->m_pNext = nullptr;
        else
            m_pFirstBlock = nullptr;
        m_pLastBlock = pPrevious;
        pLast->Destroy();
    }
}

NSLResult NStreamBuffer::ReadFromFile(NSLFileObject *pFile)
{
    if (pFile == nullptr)
        return NSL_RESULT_FAILED;
    for (;;) {
        uint8_t *pRoom = PutBuffer(kFilePiece);
        if (pRoom == nullptr)
            return NSL_RESULT_FAILED;
        uint32_t nRead = pFile->Read(pRoom, kFilePiece);
        if (nRead > kFilePiece)
            nRead = kFilePiece;
        // Each piece is committed as it arrives, so a later failure leaves the earlier bytes in
        // the stream. A file of exactly 8192 bytes takes a second read, which returns 0 and ends
        // the loop.
        CommitBuffer(nRead);
        if (nRead < kFilePiece)
            break;
    }
    // A short read is the end of the file only when the file says so;
    // anywhere else it was a failed read.
    return pFile->GetLargePosition() < pFile->GetLargeLength() ? NSL_RESULT_FAILED
                                                                : NSL_RESULT_SUCCESS;
}

NSLResult NStreamBuffer::WriteToFile(NSLFileObject *pFile)
{
    if (pFile == nullptr)
        return NSL_RESULT_FAILED;
    for (;;) {
        uint32_t nSize = 0;
        uint8_t *pBytes = GetBuffer(kFilePiece, &nSize);
        if (nSize == 0)
            return NSL_RESULT_SUCCESS;
        uint32_t nWritten = pFile->Write(pBytes, nSize);
        if (nWritten > nSize)
            nWritten = nSize;
        // Only what the file took is released, so after a short write the rest is still in the
        // stream.
        ReleaseBuffer(nWritten);
        if (nWritten < nSize)
            return NSL_RESULT_FAILED;
    }
}

NSLResult NStreamBuffer::DecodeBase64(const char *pszText)
{
    if (pszText == nullptr)
        return NSL_RESULT_FAILED;
    const size_t nText = std::strlen(pszText);
    // Every four symbols give at most three bytes.
    const uint32_t nRoom = static_cast<uint32_t>(static_cast<uint64_t>(nText) * 3 / 4);
    uint8_t *pOut = nullptr;
    // PutBuffer gives null for 0 bytes on an empty stream, which would look like a failure. pOut
    // may stay null because a text this short has no full group to store.
    if (nRoom != 0) {
        pOut = PutBuffer(nRoom);
        if (pOut == nullptr)
            return NSL_RESULT_FAILED;
    }

    NSLResult result = NSL_RESULT_SUCCESS;
    uint32_t nProduced = 0;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(pszText);
    for (;;) {
        // Blanks and control characters are skipped between groups only; inside a group they make
        // the decoding fail.
        while (*p != 0 && *p <= 0x20)
            ++p;
        if (*p == 0)
            break;
        uint32_t nBits = 0;
        int nPads = 0;
        int i = 0;
        for (; i < 4; ++i) {
            const uint8_t ch = p[i];
            int nValue;
            if (ch == '=') {
                nValue = 0;
                ++nPads;
            } else {
                nValue = Base64Value(ch);
                if (nValue < 0)
                    break; // also the terminator inside a group
            }
            // "QUI=" has the values 16, 20, 8 and a pad, giving 0x414200: the bytes 0x41 and 0x42
            // are stored and the single pad ends the decoding.
            nBits = (nBits << 6) | static_cast<uint32_t>(nValue);
        }
        if (i < 4) {
            result = NSL_RESULT_FAILED;
            break;
        }
        p += 4;
        pOut[nProduced++] = static_cast<uint8_t>(nBits >> 16);
        // A padded group is the last one read; text after it is ignored.
        if (nPads >= 2)
            break;
        pOut[nProduced++] = static_cast<uint8_t>(nBits >> 8);
        if (nPads == 1)
            break;
        pOut[nProduced++] = static_cast<uint8_t>(nBits);
    }
    // Groups decoded before a bad one are kept in the stream even though the result is a failure.
    if (pOut != nullptr)
        CommitBuffer(nProduced);
    return result;
}
