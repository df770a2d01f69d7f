/*
 * Serves scratch memory from page-backed chunks by raising a fill count, so an allocation costs
 * one comparison and one addition until a chunk runs out. The caller's handle is the first chunk,
 * whose m_Current leads to the chunk in use; a request that does not fit links a new chunk behind
 * it and moves m_Current on. Leaving to a mark lowers the fill count of the current chunk alone.
 * Freeing releases the later chunks and makes the first current again, and destroying does that
 * before it gives up the first.
 */
#include "base/nsl_stack_heap.h"

#include "base/nsl_win32.h"

struct NSLStackHeapChunk
{
    NSLStackHeapChunk *m_Next;
    // (first chunk) the chunk allocations come from; a new chunk points to
    // itself.
    NSLStackHeapChunk *m_Current;
    uint32_t m_GrowSize;
    uint8_t *m_Data;
    uint32_t m_Capacity;
    // Stays a multiple of 16: allocations add rounded sizes and nslStackHeapLeave takes only
    // aligned marks. With the 32-byte header, this keeps each returned address aligned.
    uint32_t m_Used;
    uint32_t m_Reserved[2];
};

static_assert(sizeof(NSLStackHeapChunk) == 32, "the data area starts 32 bytes into a chunk");

namespace {

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kDefaultSize = 65536;
// The largest chunk a 32-bit size can describe in whole pages.
constexpr uint64_t kMaxChunkSize = 0xFFFFF000;

inline uint64_t RoundUpToPage(uint64_t size)
{
    // 4097 becomes 8192. The sum is 64 bits wide, so 0xFFFFFFFF becomes 2^32, which CommitChunk
    // refuses, instead of wrapping to 0.
    return (size + (kPageSize - 1)) & ~static_cast<uint64_t>(kPageSize - 1);
}

// Commits a chunk of size bytes (a multiple of 4096) with an empty data area.
NSLStackHeapChunk *CommitChunk(uint64_t size, uint32_t growSize)
{
    if (size > kMaxChunkSize)
        return nullptr;
    void *pages = ::VirtualAlloc(nullptr, static_cast<SIZE_T>(size), MEM_RESERVE | MEM_COMMIT,
                                 PAGE_READWRITE);
    if (pages == nullptr)
        return nullptr;
    NSLStackHeapChunk *chunk = static_cast<NSLStackHeapChunk *>(pages);
    chunk->m_Next = nullptr;
    chunk->m_Current = chunk;
    chunk->m_GrowSize = growSize;
    chunk->m_Data = reinterpret_cast<uint8_t *>(chunk + 1);
    chunk->m_Capacity = static_cast<uint32_t>(size) - sizeof(NSLStackHeapChunk);
    chunk->m_Used = 0;
    chunk->m_Reserved[0] = 0;
    chunk->m_Reserved[1] = 0;
    return chunk;
}

} // namespace

NSL_API NSLSTACKHEAP nslStackHeapCreate(uint32_t initialSize, uint32_t growSize, uint32_t)
{
    const uint64_t size = initialSize == 0 ? kDefaultSize : RoundUpToPage(initialSize);
    return CommitChunk(size, growSize == 0 ? kDefaultSize : growSize);
}

NSL_API void *nslStackHeapAllocate(NSLSTACKHEAP heap, uint32_t size)
{
    if (heap == nullptr)
        return nullptr;
    const uint64_t n = (static_cast<uint64_t>(size) + 15) & ~static_cast<uint64_t>(15);
    NSLStackHeapChunk *current = heap->m_Current;
    if (current->m_Used + n > current->m_Capacity) {
        // The room left in the current chunk stays unused until the heap is
        // freed: allocation never looks back.
        const uint32_t growSize = current->m_GrowSize != 0 ? current->m_GrowSize : kDefaultSize;
        // With a grow size of 65536, a request of 100000 bytes needs 100032 with the header and
        // gets a chunk of 102400.
        uint64_t chunkSize = n + sizeof(NSLStackHeapChunk);
        if (chunkSize < growSize)
            chunkSize = growSize;
        chunkSize = RoundUpToPage(chunkSize);
        NSLStackHeapChunk *fresh = CommitChunk(chunkSize, growSize);
        if (fresh == nullptr)
            return nullptr;
        fresh->m_Next = current->m_Next;
        current->m_Next = fresh;
        heap->m_Current = fresh;
        current = fresh;
    }
    uint8_t *top = current->m_Data + current->m_Used;
    current->m_Used += static_cast<uint32_t>(n);
    return top;
}

NSL_API void nslStackHeapLeave(NSLSTACKHEAP heap, void *mark)
{
    if (heap == nullptr)
        return;
    NSLStackHeapChunk *current = heap->m_Current;
    const uintptr_t address = reinterpret_cast<uintptr_t>(mark);
    const uintptr_t data = reinterpret_cast<uintptr_t>(current->m_Data);
    // A mark from an earlier chunk fails this test, so its memory stays taken until
    // nslStackHeapFree.
    if (address >= data && address - data < current->m_Used && (address & 15) == 0)
        current->m_Used = static_cast<uint32_t>(address - data);
}

NSL_API void nslStackHeapFree(NSLSTACKHEAP heap)
{
    if (heap == nullptr)
        return;
    NSLStackHeapChunk *chunk = heap->m_Next;
    while (chunk != nullptr) {
        // The link lies in the memory about to be released, so it is read first.
        NSLStackHeapChunk *next = chunk->m_Next;
        // A refused release leaves nothing to do: the chunk is forgotten.
        ::VirtualFree(chunk, 0, MEM_RELEASE);
        chunk = next;
    }
    heap->m_Next = nullptr;
    heap->m_Current = heap;
    heap->m_Used = 0;
}

NSL_API int nslStackHeapDestroy(NSLSTACKHEAP heap)
{
    if (heap == nullptr)
        return 0;
    nslStackHeapFree(heap);
    return ::VirtualFree(heap, 0, MEM_RELEASE) != 0 ? 1 : 0;
}
