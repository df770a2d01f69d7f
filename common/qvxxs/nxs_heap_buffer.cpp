/*
 * Keeps a block heap inside one Buffer allocation, with a side bitmap that says which offsets are
 * live allocations. Create sizes the block, clears the bitmap and hands the bytes to m_area; after
 * that the bitmap is asked before an offset given by a caller reaches m_area. Saving writes the
 * raw block and the free-list head. Loading rebuilds the block through Create, then proves its
 * headers and links and derives the bitmap from them. LoadHeap holds the lock while Create takes
 * it again, so the lock has to admit the same thread twice.
 */
#include "common/qvxxs/nxs_heap_buffer.h"

#include "base/nsl_heap.h"
#include "base/nsl_little_endian.h"
#include "common/qvxxs/nxs_platform.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::HeapBuffer, NXSKovara2::Buffer)
NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::HeapBufferObject, NXSKovara2::Object, NXSKovara2::HeapBuffer)

namespace NXSKovara2 {

namespace {

// The heap's lock held for one call.
class HeldLock
{
public:
    explicit HeldLock(void *pLock) : m_pLock(pLock) { NXSKovara2Processor::Platform::HoldObjectLock(m_pLock); }
    ~HeldLock() { NXSKovara2Processor::Platform::ReleaseObjectLock(m_pLock); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    void *m_pLock;
};

// A block starts with two words, its flags and size and then the previous block's size, so the
// first payload is at offset 8.
constexpr uint32_t HeaderBytes = 8;
constexpr uint32_t SmallestArea = 32;

// Payload size in 8-byte units; the flag bits sharing the word are masked off.
inline uint32_t Units(uint32_t nHeader)
{
    return nHeader & KSystem::KBlockHeap::blockSizeMask;
}

// Bitmap words for a block, rounded up: 32 bytes are 4 units and need 1 word, 264 bytes are 33
// units and need 2.
inline uint32_t MarkWords(uint32_t nLength)
{
    return (nLength / 8 + 31) / 32;
}

} // namespace

int32_t HeapBuffer::Area::GetFreeHead() const
{
    return m_pFreeHead != nullptr ? (int32_t)(m_pFreeHead - m_pBase) : -1;
}

// Checks only the position. Whether a free block really starts there is found out by CheckAndMark.
bool HeapBuffer::Area::SetFreeHead(uint32_t nOffset)
{
    if (nOffset == 0xFFFFFFFFu)
    {
        m_pFreeHead = nullptr;
        return true;
    }
    if (nOffset < HeaderBytes || (nOffset & 7) != 0 || nOffset >= m_nSize)
        return false;
    m_pFreeHead = m_pBase + nOffset;
    return true;
}

HeapBuffer::HeapBuffer() : m_pStarts(nullptr), m_pLock(NXSKovara2Processor::Platform::NewObjectLock())
{
    m_area.Initialize(nullptr, 0);
}

HeapBuffer::~HeapBuffer()
{
    HeapBuffer::Free();
    NXSKovara2Processor::Platform::DeleteObjectLock(m_pLock);
}

// Also resets m_area, whose pointers would otherwise still lead into the released block. A null
// m_pStarts then marks the heap as having no block, which Allocate and IsMarked test.
void HeapBuffer::Free()
{
    Buffer::Free();
    if (m_pStarts != nullptr)
        nslHeapFree(nullptr, m_pStarts, 0);
    m_pStarts = nullptr;
    m_area.Initialize(nullptr, 0);
}

int HeapBuffer::Create(uint32_t nLength, uint32_t nBase)
{
    const HeldLock lock(m_pLock);
    Free();
    if (nLength > MaxLength)
        return 1;
    // 33 becomes 40, and 0 becomes 32 through the minimum below.
    uint32_t nArea = (nLength + 7) & ~7u;
    if (nArea < SmallestArea)
        nArea = SmallestArea;
    if (Buffer::Allocate(nArea, nBase) != 0 || m_pData == nullptr)
    {
        Free();
        return 1;
    }
    const uint32_t nBytes = MarkWords(nArea) * 4;
    m_pStarts = static_cast<uint32_t *>(nslHeapAllocate(nullptr, nBytes, 0));
    if (m_pStarts == nullptr)
    {
        Free();
        return 1;
    }
    // IsMarked and Mark work on single bits, so the bitmap must start with no stray ones.
    std::memset(m_pStarts, 0, nBytes);
    m_area.Initialize(m_pData, nArea);
    return 0;
}

// The range test keeps the subscript inside the bitmap, so any number a caller passes can be asked
// about.
bool HeapBuffer::IsMarked(uint32_t nOffset) const
{
    if (m_pStarts == nullptr || (nOffset & 7) != 0 || nOffset >= m_nLength)
        return false;
    // Offset 264 is unit 33: bit 1 of word 1.
    const uint32_t nUnit = nOffset / 8;
    return (m_pStarts[nUnit / 32] >> (nUnit % 32) & 1) != 0;
}

// Checks nothing: the offset must come from m_area, from the chain walk or have passed IsMarked.
void HeapBuffer::Mark(uint32_t nOffset, bool bSet)
{
    const uint32_t nUnit = nOffset / 8;
    if (bSet)
        m_pStarts[nUnit / 32] |= 1u << (nUnit % 32);
    else
        m_pStarts[nUnit / 32] &= ~(1u << (nUnit % 32));
}

bool HeapBuffer::Allocate(uint32_t *pnOffset, uint32_t nSize)
{
    const HeldLock lock(m_pLock);
    // Without a block the request fails like one that does not fit, and *pnOffset is left alone.
    const int32_t nOffset = m_pStarts != nullptr ? m_area.Allocate(nSize) : -1;
    if (nOffset < 0)
        return false;
    Mark((uint32_t)nOffset, true);
    *pnOffset = (uint32_t)nOffset;
    return true;
}

bool HeapBuffer::Reallocate(uint32_t *pnOffset, uint32_t nSize)
{
    const HeldLock lock(m_pLock);
    const uint32_t nOld = *pnOffset;
    if (!IsMarked(nOld))
        return false;
    const int32_t nNew = m_area.Reallocate((int32_t)nOld, nSize);
    if (nNew < 0)
        return false;
    // The old mark goes first because a block grown in place keeps its offset; the other order
    // would erase the new mark.
    Mark(nOld, false);
    Mark((uint32_t)nNew, true);
    *pnOffset = (uint32_t)nNew;
    return true;
}

void HeapBuffer::Free(uint32_t nOffset)
{
    const HeldLock lock(m_pLock);
    // A second Free of the same offset stops here, since the first one cleared the mark.
    if (!IsMarked(nOffset))
        return;
    Mark(nOffset, false);
    m_area.Free((int32_t)nOffset);
}

uint32_t HeapBuffer::GetAllocatedSize(uint32_t nOffset)
{
    return IsMarked(nOffset) ? m_area.GetBlockSize((int32_t)nOffset) : 0;
}

bool HeapBuffer::IsEmpty()
{
    return m_area.IsEmpty();
}

int HeapBuffer::LoadBuffer(KSystem::KInputStream *pStream)
{
    uint8_t words[8];
    if (pStream == nullptr || !ReadExactly(pStream, words, sizeof(words)))
    {
        Free();
        return 1;
    }
    // The length is compared with what the stream still holds before Create runs, so an oversized
    // one costs no allocation. The saved bytes then overwrite the headers Create made, and the
    // bitmap stays empty until CheckAndMark fills it.
    const uint32_t nLength = nsl::GetU32(words), nBase = nsl::GetU32(words + 4);
    // Create gives back only lengths that are multiples of 8 from 32 on; any
    // other saved length is no heap buffer's.
    if (nLength < SmallestArea || (nLength & 7) != 0 || nLength > BytesLeft(pStream) || Create(nLength, nBase) != 0 ||
        m_nLength != nLength || !ReadExactly(pStream, m_pData, nLength))
    {
        Free();
        return 1;
    }
    return 0;
}

// Three walks: the chain proves the headers and marks free blocks, the free list takes those marks
// away again, and the last walk marks the allocated blocks.
bool HeapBuffer::CheckAndMark()
{
    const uint32_t nSize = m_area.GetSize();
    if (m_pStarts == nullptr || nSize < SmallestArea || nSize != m_nLength)
        return false;
    std::memset(m_pStarts, 0, MarkWords(nSize) * 4);

    // The chain: marks the payload start of every free block.
    uint32_t nFree = 0, nBlock = 0, nPreviousUnits = 0;
    for (;;)
    {
        // nBlock stays below nSize, because a block not flagged last must end short of it, so the
        // subtraction cannot wrap.
        if (nSize - nBlock < HeaderBytes)
            return false;
        const uint32_t nHeader = m_area.Word(nBlock);
        // Worked out in 64 bits so that a huge unit count cannot wrap round to a small end. A
        // block at 0 with 3 units ends at 0 + 8 + 24 = 32.
        const uint64_t nEnd = (uint64_t)nBlock + HeaderBytes + (uint64_t)Units(nHeader) * 8;
        const bool bFirst = (nHeader & KSystem::KBlockHeap::blockFirst) != 0;
        const bool bLast = (nHeader & KSystem::KBlockHeap::blockLast) != 0;
        if ((nHeader & KSystem::KBlockHeap::blockMarker) == 0 || Units(nHeader) == 0 || bFirst != (nBlock == 0) ||
            m_area.Word(nBlock + 4) != nPreviousUnits || nEnd > nSize || bLast != (nEnd == nSize))
            return false;
        if ((nHeader & KSystem::KBlockHeap::blockFree) != 0)
        {
            Mark(nBlock + HeaderBytes, true);
            ++nFree;
        }
        if (bLast)
            break;
        nPreviousUnits = Units(nHeader);
        nBlock = (uint32_t)nEnd;
    }

    // The free list: from its head, each link to a marked free block whose
    // back link returns; a visit clears the mark, so a cycle or a block
    // named twice fails, and every free block must be visited.
    const int32_t nHead = m_area.GetFreeHead();
    if ((nHead < 0) != (nFree == 0))
        return false;
    uint32_t nVisited = 0;
    // Links are distances between payloads: the first word leads back, the second forward, and 0
    // ends the list. With free payloads at 8 and 72, the first holds 0 and 64, the second -64 and
    // 0.
    for (int64_t nAt = nHead, nBack = 0; nAt >= 0;)
    {
        const uint32_t nData = (uint32_t)nAt;
        if (!IsMarked(nData) || (int32_t)m_area.Word(nData) != (int32_t)nBack)
            return false;
        Mark(nData, false);
        ++nVisited;
        const int32_t nNext = (int32_t)m_area.Word(nData + 4);
        if (nNext == 0)
            break;
        nAt = (int64_t)nData + nNext;
        nBack = -(int64_t)nNext;
        if (nAt < HeaderBytes || nAt >= nSize)
            return false;
    }
    if (nVisited != nFree)
        return false;

    // Only allocated payload starts stay marked.
    for (nBlock = 0;;)
    {
        // The first walk has shown that these headers lead to a last block inside the area, so no
        // bounds are tested again.
        const uint32_t nHeader = m_area.Word(nBlock);
        if ((nHeader & KSystem::KBlockHeap::blockFree) == 0)
            Mark(nBlock + HeaderBytes, true);
        if ((nHeader & KSystem::KBlockHeap::blockLast) != 0)
            break;
        nBlock += HeaderBytes + Units(nHeader) * 8;
    }
    return true;
}

int HeapBuffer::SaveHeap(KSystem::KOutputStream *pStream)
{
    // Held over both writes, so that the bytes and the free-list head describe the same moment.
    const HeldLock lock(m_pLock);
    if (SaveBuffer(pStream) != 0)
        return 1;
    return m_area.WriteState(*pStream);
}

int HeapBuffer::LoadHeap(KSystem::KInputStream *pStream)
{
    const HeldLock lock(m_pLock);
    if (LoadBuffer(pStream) != 0)
        return 1;
    uint8_t record[8];
    if (!ReadExactly(pStream, record, sizeof(record)))
    {
        Free();
        return 1;
    }
    const uint32_t nHead = nsl::GetU32(record);
    // The head has to be set before CheckAndMark, which reads it back as the start of the list.
    if (nsl::GetU32(record + 4) != 0 || !m_area.SetFreeHead(nHead) || !CheckAndMark())
    {
        Free();
        return 1;
    }
    return 0;
}

// ---- HeapBufferObject ---------------------------------------------------------

HeapBufferObject::~HeapBufferObject() {}

BlockRecord *HeapBufferObject::GetBuffer(BlockRecord *pRecord)
{
    return DescribeBlock(pRecord);
}

const wchar_t *HeapBufferObject::GetVMClassName()
{
    return L"KSystem::HeapBuffer";
}

int HeapBufferObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    return pStream != nullptr ? SaveHeap(pStream) : 1;
}

int HeapBufferObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    // A null stream needs no test here; LoadBuffer turns it down and empties the buffer.
    return LoadHeap(pStream);
}

} // namespace NXSKovara2

NXSKovara2::Object *nxs_new_object_KSystem_HeapBuffer(NXSKovara2Processor::Context *, int)
{
    return new NXSKovara2::HeapBufferObject;
}
