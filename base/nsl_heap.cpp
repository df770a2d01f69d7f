#include "base/nsl_heap.h"

#include "base/nsl_debug_output.h"
#include "base/nsl_guard.h"
#include "base/nsl_processor.h"
#include "base/nsl_prompt.h"
#include "base/nsl_win32.h"

#include <cstdio>
#include <cstdlib>

namespace {

// A block: two header words, then the data handed to the caller.
struct HeapBlock
{
    // Bits 0-27: data length / 4; bits 28-31: the state bits below.
    uint32_t m_Header;
    // The physically preceding block; in the head block, the chunk.
    void *m_Previous;
};

// A free block keeps its free-list links in its first two data words.
struct FreeLinks
{
    HeapBlock *m_Previous;
    HeapBlock *m_Next;
};

constexpr uint32_t kLengthMask = 0x0FFFFFFF;
constexpr uint32_t kBlockMark = 0x10000000;
constexpr uint32_t kHeadBlock = 0x20000000;
constexpr uint32_t kLastBlock = 0x40000000;
constexpr uint32_t kFreeBlock = 0x80000000;
constexpr uint32_t kStateBits = 0xF0000000;

// The longest data length the 28-bit length field can hold in 8-byte steps.
constexpr uint32_t kMaxBlockLength = 0x3FFFFFF8;
// The largest chunk whose head block length still fits the length field
// (chunk size less 88 bytes at most kMaxBlockLength, in whole pages).
constexpr uint64_t kMaxChunkSize = 0x40000000;
// A size that no chunk can have: requests that cannot be represented are
// refused through the same no-memory procedure as an operating-system refusal.
constexpr uint64_t kImpossibleSize = ~0ull;

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kDefaultSize = 65536;

} // namespace

// The header of every chunk; the first chunk's header also holds the fields
// of the whole heap (grow size, tail, reference count, lock).
struct NSLHeapChunk
{
    NSLHeapChunk *m_Next;
    NSLHeapChunk *m_Previous;
    HeapBlock *m_FreeHead;
    uint32_t m_FreeBytes;
    uint32_t m_LargestFree;
    uint32_t m_GrowSize;
    NSLHeapChunk *m_Tail;
    uint32_t m_Flags;
    uint32_t m_ChunkSize;
    int32_t m_RefCount;
    NSLHeapChunk *m_Parent;
    void *m_ParentBlock;
    CRITICAL_SECTION m_Lock;
    // The first chunk of the heap this chunk belongs to, so that a block
    // handed to the wrong heap is ignored instead of corrupting both lists.
    NSLHeapChunk *m_Owner;
    // In the first chunk: the chunk in which the last search by address
    // found a block (null when none, or when that chunk has left the list),
    // tried first by the next search, since blocks freed one after another
    // mostly lie side by side.  The header stays 80 bytes: the head block of
    // a new chunk then has chunk size - 88 bytes, a big block chunk size -
    // 128, and a growth chunk of request + 168 always holds the request.
    NSLHeapChunk *m_LastFound;
};

static_assert(sizeof(CRITICAL_SECTION) == 24, "the lock must fit the chunk header");
static_assert(sizeof(NSLHeapChunk) == 80, "the chunk header is 80 bytes on i686");
static_assert(sizeof(HeapBlock) == 8, "the block header is two 32-bit words");

namespace {

NSLHEAP g_GlobalHeap = nullptr;
uint32_t g_GlobalFlag = 0;
NSLHeapNoMemoryHook g_NoMemoryHook = nullptr;

const char kNoMemoryText[] = "メモリ確保に失敗しました。\n"
                             "他のアプリケーションで使用しているメモリを解放してください。\n"
                             "メモリ確保を再実行しますか？";
const char kNoMemoryCaption[] = "◆ NSL メモリアロケーション ◆";
const char kDumpHeading[] = "NSL の解放されていないメモリブロックがあります\n";

// ---------------------------------------------------------------- blocks

inline uint32_t BlockLength(const HeapBlock *block)
{
    return (block->m_Header & kLengthMask) << 2;
}

inline void SetBlockLength(HeapBlock *block, uint32_t length)
{
    block->m_Header = (block->m_Header & kStateBits) | (length >> 2);
}

inline uint8_t *BlockData(HeapBlock *block)
{
    return reinterpret_cast<uint8_t *>(block + 1);
}

inline HeapBlock *HeaderOf(const void *data)
{
    return const_cast<HeapBlock *>(static_cast<const HeapBlock *>(data)) - 1;
}

inline HeapBlock *NextBlock(HeapBlock *block)
{
    return reinterpret_cast<HeapBlock *>(BlockData(block) + BlockLength(block));
}

inline HeapBlock *HeadBlockOf(NSLHeapChunk *chunk)
{
    return reinterpret_cast<HeapBlock *>(chunk + 1);
}

inline FreeLinks *LinksOf(HeapBlock *block)
{
    return reinterpret_cast<FreeLinks *>(block + 1);
}

// The validation of a caller's address: block data is 8-byte aligned and its
// header carries the mark without the free or head bits.
inline bool IsLiveBlock(const void *data)
{
    if (data == nullptr || (reinterpret_cast<uintptr_t>(data) & 7) != 0)
        return false;
    return (HeaderOf(data)->m_Header & (kBlockMark | kHeadBlock | kFreeBlock)) == kBlockMark;
}

inline void UnlinkFree(HeapBlock *block)
{
    FreeLinks *links = LinksOf(block);
    // A non-head free block always has a predecessor: the head block is first.
    LinksOf(links->m_Previous)->m_Next = links->m_Next;
    if (links->m_Next != nullptr)
        LinksOf(links->m_Next)->m_Previous = links->m_Previous;
}

inline void InsertFreeAfterHead(NSLHeapChunk *chunk, HeapBlock *block)
{
    HeapBlock *head = HeadBlockOf(chunk);
    HeapBlock *next = LinksOf(head)->m_Next;
    LinksOf(block)->m_Previous = head;
    LinksOf(block)->m_Next = next;
    if (next != nullptr)
        LinksOf(next)->m_Previous = block;
    LinksOf(head)->m_Next = block;
}

// After into has grown over absorbed (its length already updated): into
// becomes the last block, or the block after it learns its new predecessor.
// The absorbed header is cleared so that a stale pointer to it no longer
// passes as a live block (a second release would corrupt the free list).
inline void Absorb(HeapBlock *into, HeapBlock *absorbed)
{
    if (absorbed->m_Header & kLastBlock)
        into->m_Header |= kLastBlock;
    else
        NextBlock(into)->m_Previous = into;
    absorbed->m_Header = 0;
}

// Moves a free block's header to a new place (a moved boundary), with its
// state bits and free-list links.  The two places may overlap by 8 bytes, so
// everything is read before anything is written.
void MoveFreeBlock(HeapBlock *from, HeapBlock *to, uint32_t length, HeapBlock *predecessor)
{
    const uint32_t state = from->m_Header & kStateBits;
    HeapBlock *previousFree = LinksOf(from)->m_Previous;
    HeapBlock *nextFree = LinksOf(from)->m_Next;
    from->m_Header = 0;
    to->m_Header = state | (length >> 2);
    to->m_Previous = predecessor;
    LinksOf(to)->m_Previous = previousFree;
    LinksOf(to)->m_Next = nextFree;
    LinksOf(previousFree)->m_Next = to;
    if (nextFree != nullptr)
        LinksOf(nextFree)->m_Previous = to;
    if ((state & kLastBlock) == 0)
        NextBlock(to)->m_Previous = to;
}

// ---------------------------------------------------------------- chunks

inline uint64_t RoundUpToPage(uint64_t size)
{
    return (size + (kPageSize - 1)) & ~static_cast<uint64_t>(kPageSize - 1);
}

// The no-memory procedure for one failed attempt: true when the request is to
// be tried again.  callsSoFar counts the hook calls of this request.
bool AskToRetry(int &callsSoFar, uint32_t flags)
{
    NSLHeapNoMemoryHook hook = g_NoMemoryHook;
    if (hook != nullptr) {
        const int answer = hook(callsSoFar++);
        return answer == 0 || answer == 6;
    }
    if ((flags | g_GlobalFlag) & NSL_HEAP_FAIL_SILENTLY)
        return false;
    // A box that cannot be shown (0) counts as No: retrying would never end.
    return nslShowMessageBox(kNoMemoryText, kNoMemoryCaption, MB_YESNO | MB_ICONWARNING) == IDYES;
}

// Commits fresh pages, running the no-memory procedure on every refusal.  A
// size beyond kMaxChunkSize is refused without asking the system.
void *CommitPages(uint64_t size, uint32_t flags)
{
    int callsSoFar = 0;
    for (;;) {
        if (size <= kMaxChunkSize) {
            void *pages = ::VirtualAlloc(nullptr, static_cast<SIZE_T>(size),
                                         MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
            if (pages != nullptr)
                return pages;
        }
        if (!AskToRetry(callsSoFar, flags))
            return nullptr;
    }
}

void DropReference(NSLHEAP heap);

// Makes one chunk of size bytes (a multiple of 4096) whose rest is one free
// head block.  Without a parent the pages come from the system; with one, the
// chunk lies at the first 16-byte boundary of a zero-filled block of the
// parent, whose own growth then runs the no-memory procedure.
NSLHeapChunk *CreateChunk(uint64_t size, uint32_t growSize, uint32_t flags, NSLHEAP parent)
{
    NSLHeapChunk *chunk;
    void *parentBlock = nullptr;
    if (parent == nullptr) {
        chunk = static_cast<NSLHeapChunk *>(CommitPages(size, flags));
        if (chunk == nullptr)
            return nullptr;
    } else {
        if (size > kMaxChunkSize)
            return static_cast<NSLHeapChunk *>(CommitPages(kImpossibleSize, flags));
        // The request's fail-silently bit goes along, so that a fail-silently
        // request never shows the box from the parent either.
        parentBlock = nslHeapAllocate(parent, static_cast<uint32_t>(size) + 16,
                                      NSL_HEAP_ZERO_FILL | (flags & NSL_HEAP_FAIL_SILENTLY));
        if (parentBlock == nullptr)
            return nullptr;
        chunk = reinterpret_cast<NSLHeapChunk *>((reinterpret_cast<uintptr_t>(parentBlock) + 15) &
                                                 ~static_cast<uintptr_t>(15));
        __atomic_add_fetch(&parent->m_RefCount, 1, __ATOMIC_ACQ_REL);
    }

    const uint32_t chunkSize = static_cast<uint32_t>(size);
    chunk->m_Next = nullptr;
    chunk->m_Previous = nullptr;
    chunk->m_GrowSize = growSize;
    chunk->m_Tail = nullptr;
    chunk->m_Flags = flags;
    chunk->m_ChunkSize = chunkSize;
    chunk->m_RefCount = 1;
    chunk->m_Parent = parent;
    chunk->m_ParentBlock = parentBlock;
    chunk->m_Owner = chunk;
    chunk->m_LastFound = nullptr;
    if ((flags & NSL_HEAP_NO_LOCK) == 0)
        ::InitializeCriticalSection(&chunk->m_Lock);

    HeapBlock *head = HeadBlockOf(chunk);
    const uint32_t length = chunkSize - sizeof(NSLHeapChunk) - sizeof(HeapBlock);
    head->m_Header = (length >> 2) | kStateBits;
    head->m_Previous = chunk;
    LinksOf(head)->m_Previous = nullptr;
    LinksOf(head)->m_Next = nullptr;
    chunk->m_FreeHead = head;
    chunk->m_FreeBytes = length;
    chunk->m_LargestFree = length;
    return chunk;
}

// Gives a chunk's memory back: to the system, or, for a chunk taken from a
// parent heap, by freeing its block there and dropping the parent's
// reference.  The chunk is already out of its heap's list.
void ReleaseChunkMemory(NSLHeapChunk *chunk)
{
    NSLHEAP parent = chunk->m_Parent;
    void *parentBlock = chunk->m_ParentBlock;
    if (parent == nullptr) {
        // A refused release leaves nothing to do: the chunk is forgotten
        // either way and the heap stays consistent.
        ::VirtualFree(chunk, 0, MEM_RELEASE);
        return;
    }
    nslHeapFree(parent, parentBlock, 0);
    DropReference(parent);
}

void DropReference(NSLHEAP heap)
{
    if (__atomic_sub_fetch(&heap->m_RefCount, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    if (g_GlobalHeap == heap)
        g_GlobalHeap = nullptr;
    if ((heap->m_Flags & NSL_HEAP_NO_LOCK) == 0)
        ::DeleteCriticalSection(&heap->m_Lock);
    NSLHeapChunk *chunk = heap;
    while (chunk != nullptr) {
        NSLHeapChunk *next = chunk->m_Next;
        ReleaseChunkMemory(chunk);
        chunk = next;
    }
}

void UnlinkChunk(NSLHEAP heap, NSLHeapChunk *chunk)
{
    NSLHeapChunk *previous = chunk->m_Previous;
    NSLHeapChunk *next = chunk->m_Next;
    previous->m_Next = next;
    if (next != nullptr)
        next->m_Previous = previous;
    else
        heap->m_Tail = previous == heap ? nullptr : previous;
    chunk->m_Next = nullptr;
    chunk->m_Previous = nullptr;
    if (heap->m_LastFound == chunk)
        heap->m_LastFound = nullptr;
}

void InsertSecond(NSLHEAP heap, NSLHeapChunk *chunk)
{
    NSLHeapChunk *second = heap->m_Next;
    chunk->m_Previous = heap;
    chunk->m_Next = second;
    if (second != nullptr)
        second->m_Previous = chunk;
    else
        heap->m_Tail = chunk;
    heap->m_Next = chunk;
}

void AppendChunk(NSLHEAP heap, NSLHeapChunk *chunk)
{
    NSLHeapChunk *last = heap->m_Tail != nullptr ? heap->m_Tail : heap;
    chunk->m_Previous = last;
    chunk->m_Next = nullptr;
    last->m_Next = chunk;
    heap->m_Tail = chunk;
}

// Swaps a chunk with its predecessor, which is not the first chunk.
void SwapWithPrevious(NSLHEAP heap, NSLHeapChunk *chunk)
{
    NSLHeapChunk *previous = chunk->m_Previous;
    NSLHeapChunk *before = previous->m_Previous;
    NSLHeapChunk *after = chunk->m_Next;
    before->m_Next = chunk;
    chunk->m_Previous = before;
    chunk->m_Next = previous;
    previous->m_Previous = chunk;
    previous->m_Next = after;
    if (after != nullptr)
        after->m_Previous = previous;
    else
        heap->m_Tail = previous;
}

inline bool IsEmptyOrdinaryChunk(NSLHeapChunk *chunk)
{
    return chunk != nullptr && chunk->m_FreeHead != nullptr &&
           (HeadBlockOf(chunk)->m_Header & kLastBlock) != 0;
}

// The chunk holding a block: the head block's back pointer when the block
// follows the head block, otherwise a search of the heap's chunks by address.
// Null when the block is not one of this heap's.
NSLHeapChunk *FindChunk(NSLHEAP heap, HeapBlock *block)
{
    HeapBlock *previous = static_cast<HeapBlock *>(block->m_Previous);
    if (previous->m_Header & kHeadBlock) {
        NSLHeapChunk *chunk = static_cast<NSLHeapChunk *>(previous->m_Previous);
        return chunk->m_Owner == heap ? chunk : nullptr;
    }
    const uintptr_t address = reinterpret_cast<uintptr_t>(block);
    auto holds = [address](const NSLHeapChunk *chunk) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(chunk);
        return address >= start && address - start < chunk->m_ChunkSize;
    };
    NSLHeapChunk *last = heap->m_LastFound;
    if (last != nullptr && holds(last))
        return last;
    for (NSLHeapChunk *chunk = heap; chunk != nullptr; chunk = chunk->m_Next) {
        if (holds(chunk)) {
            heap->m_LastFound = chunk;
            return chunk;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- operations

inline bool EnterHeap(NSLHEAP heap, uint32_t effectiveFlags)
{
    if (effectiveFlags & NSL_HEAP_NO_LOCK)
        return false;
    ::EnterCriticalSection(&heap->m_Lock);
    return true;
}

inline void LeaveHeap(NSLHEAP heap, bool locked)
{
    if (locked)
        ::LeaveCriticalSection(&heap->m_Lock);
}

// First fit within one chunk.  The running total counts the free bytes not
// yet examined that a request could use: the head block must keep 32 bytes,
// so it counts its length less 32 (the start value leaves those 32 out), the
// other free blocks their whole length.  Once the total is below n, no block
// left can hold the request.  A walk that finds nothing lowers the chunk's
// largest-free hint to what it learnt, the head block counted 24 bytes
// shorter: a block serves n when it reaches n + 8, the head block n + 32, so
// the hint then stays above n + 8 only while some block can still serve
// requests of that size, and allocation skips the chunk otherwise.
HeapBlock *FindInChunk(NSLHeapChunk *chunk, uint32_t n)
{
    HeapBlock *head = chunk->m_FreeHead;
    int64_t remaining = static_cast<int64_t>(chunk->m_FreeBytes) - 32;
    uint32_t largestSeen = 0;
    for (HeapBlock *block = head; block != nullptr && remaining >= n;
         block = LinksOf(block)->m_Next) {
        const uint32_t length = BlockLength(block);
        // What the block can serve, as a length that must reach n + 8: the
        // head block counts 24 bytes shorter, since it must reach n + 32.
        uint32_t serving;
        if (block == head) {
            if (length >= n + 32)
                return block;
            remaining -= static_cast<int64_t>(length) - 32;
            serving = length > 24 ? length - 24 : 0;
        } else {
            if (length >= n + 8)
                return block;
            remaining -= length;
            serving = length;
        }
        if (serving > largestSeen)
            largestSeen = serving;
    }
    // A block not examined is at most the remaining total long (the head
    // block at most that plus 32): in serving lengths, the total plus 8.
    const int64_t unexamined = remaining + 8;
    uint32_t estimate = unexamined > 0 ? static_cast<uint32_t>(unexamined) : 0;
    if (largestSeen > estimate)
        estimate = largestSeen;
    if (estimate < chunk->m_LargestFree)
        chunk->m_LargestFree = estimate;
    return nullptr;
}

// Cuts a block of data length n from the free block: from its end when it is
// the head block or at least n + 32 long, otherwise by taking it whole.
HeapBlock *CutBlock(NSLHeapChunk *chunk, HeapBlock *free, uint32_t n)
{
    const uint32_t length = BlockLength(free);
    if ((free->m_Header & kHeadBlock) || length >= n + 32) {
        const uint32_t rest = length - n - 8;
        SetBlockLength(free, rest);
        HeapBlock *block = reinterpret_cast<HeapBlock *>(BlockData(free) + rest);
        block->m_Header = (n >> 2) | kBlockMark;
        block->m_Previous = free;
        if (free->m_Header & kLastBlock) {
            free->m_Header &= ~kLastBlock;
            block->m_Header |= kLastBlock;
        } else {
            NextBlock(block)->m_Previous = block;
        }
        chunk->m_FreeBytes -= n + 8;
        return block;
    }
    UnlinkFree(free);
    free->m_Header &= ~kFreeBlock;
    chunk->m_FreeBytes -= length;
    return free;
}

// nslHeapAllocate with the lock already handled.
void *AllocateLocked(NSLHEAP heap, uint32_t size, uint32_t flags)
{
    if (size > kMaxBlockLength) {
        // The length field cannot describe the block (and size + 7 may wrap):
        // refused like memory the system does not have.
        CommitPages(kImpossibleSize, flags);
        return nullptr;
    }
    uint32_t n = (size + 7) & ~7u;
    if (n == 0)
        n = 8;
    const uint32_t chunkFlags = (flags & NSL_HEAP_FAIL_SILENTLY) | NSL_HEAP_NO_LOCK;

    NSLHeapChunk *chunk = nullptr;
    HeapBlock *free = nullptr;
    if (heap->m_Parent == nullptr && static_cast<uint64_t>(n) * 2 >= heap->m_GrowSize) {
        // A big block gets a chunk of its own at the tail, never searched.
        chunk = CreateChunk(RoundUpToPage(static_cast<uint64_t>(n) + 128), heap->m_GrowSize,
                            chunkFlags, nullptr);
        if (chunk == nullptr)
            return nullptr;
        AppendChunk(heap, chunk);
        chunk->m_Owner = heap;
        chunk->m_FreeHead = nullptr;
        free = HeadBlockOf(chunk);
        n = (BlockLength(free) - 29) & ~15u;
    } else {
        for (NSLHeapChunk *candidate = heap; candidate != nullptr;) {
            // A chunk whose hint is below n + 8 has no block that can serve
            // the request (see FindInChunk): its free list is not walked.
            if (candidate->m_LargestFree >= n + 8) {
                free = FindInChunk(candidate, n);
                if (free != nullptr) {
                    chunk = candidate;
                    break;
                }
            }
            candidate = candidate->m_Next;
            // Big-block chunks sit at the end of the list.
            if (candidate != nullptr && candidate->m_FreeHead == nullptr)
                break;
        }
        if (free == nullptr) {
            uint64_t size64 = static_cast<uint64_t>(n) + 168;
            if (heap->m_Parent == nullptr && size64 < heap->m_GrowSize)
                size64 = heap->m_GrowSize;
            chunk = CreateChunk(RoundUpToPage(size64), heap->m_GrowSize, chunkFlags,
                                heap->m_Parent);
            if (chunk == nullptr)
                return nullptr;
            InsertSecond(heap, chunk);
            chunk->m_Owner = heap;
            // The fresh head block holds at least n + 80 bytes.
            free = HeadBlockOf(chunk);
        }
    }

    HeapBlock *block = CutBlock(chunk, free, n);
    if (flags & NSL_HEAP_ZERO_FILL)
        nslFillMemory(BlockData(block), 0, BlockLength(block));
    return BlockData(block);
}

// nslHeapFree of a block that passed IsLiveBlock, with the lock handled.
void FreeLocked(NSLHEAP heap, HeapBlock *block)
{
    NSLHeapChunk *chunk = FindChunk(heap, block);
    if (chunk == nullptr)
        return; // not a block of this heap: ignored like any invalid address

    const uint32_t length = BlockLength(block);
    HeapBlock *previous = static_cast<HeapBlock *>(block->m_Previous);
    HeapBlock *merged;
    if (previous->m_Header & kFreeBlock) {
        SetBlockLength(previous, BlockLength(previous) + length + 8);
        Absorb(previous, block);
        chunk->m_FreeBytes += length + 8;
        merged = previous;
    } else {
        InsertFreeAfterHead(chunk, block);
        block->m_Header |= kFreeBlock;
        chunk->m_FreeBytes += length;
        merged = block;
    }
    if ((merged->m_Header & kLastBlock) == 0) {
        HeapBlock *next = NextBlock(merged);
        if (next->m_Header & kFreeBlock) {
            UnlinkFree(next);
            SetBlockLength(merged, BlockLength(merged) + BlockLength(next) + 8);
            Absorb(merged, next);
            chunk->m_FreeBytes += 8;
        }
    }
    if (BlockLength(merged) > chunk->m_LargestFree)
        chunk->m_LargestFree = BlockLength(merged);

    if (chunk == heap)
        return;
    if ((merged->m_Header & (kHeadBlock | kLastBlock)) == (kHeadBlock | kLastBlock)) {
        if (chunk->m_FreeHead == nullptr) {
            // An empty big-block chunk goes back at once.
            UnlinkChunk(heap, chunk);
            ReleaseChunkMemory(chunk);
            return;
        }
        // One empty chunk stays as a spare in second place; an empty chunk
        // that held that place before is released.
        NSLHeapChunk *second = heap->m_Next;
        if (second == chunk)
            return;
        UnlinkChunk(heap, chunk);
        InsertSecond(heap, chunk);
        if (IsEmptyOrdinaryChunk(second)) {
            UnlinkChunk(heap, second);
            ReleaseChunkMemory(second);
        }
        return;
    }
    // Chunks with more free space drift toward the front.
    NSLHeapChunk *before = chunk->m_Previous;
    if (before != heap && before->m_FreeBytes < chunk->m_FreeBytes)
        SwapWithPrevious(heap, chunk);
}

// Moves a block to a new one of the requested size in the same heap.
void *MoveBlock(NSLHEAP heap, HeapBlock *block, uint32_t size, uint32_t copyBytes, uint32_t flags)
{
    void *fresh = AllocateLocked(heap, size, flags | NSL_HEAP_NO_LOCK);
    if (fresh == nullptr)
        return nullptr;
    nslMoveMemory(fresh, BlockData(block), copyBytes);
    FreeLocked(heap, block);
    return fresh;
}

void *ReallocateLocked(NSLHEAP heap, HeapBlock *block, uint32_t size, uint32_t flags)
{
    NSLHeapChunk *chunk = FindChunk(heap, block);
    if (chunk == nullptr)
        return nullptr;
    uint8_t *data = BlockData(block);
    const uint32_t length = BlockLength(block);
    if (size > kMaxBlockLength) {
        // Cannot be represented: refused through the no-memory procedure,
        // and the old block stays as it was.
        AllocateLocked(heap, size, flags | NSL_HEAP_NO_LOCK);
        return nullptr;
    }
    uint32_t n = (size + 7) & ~7u;
    if (n == 0)
        n = 8;
    if (n == length)
        return data;

    HeapBlock *next = (block->m_Header & kLastBlock) ? nullptr : NextBlock(block);
    if (n < length) {
        if (next == nullptr) {
            // A small remainder at a chunk's end is better placed elsewhere.
            if (n <= 256 || static_cast<uint64_t>(n) * 16 <= heap->m_GrowSize)
                return MoveBlock(heap, block, size, size, flags);
        } else if (next->m_Header & kFreeBlock) {
            const uint32_t nextLength = BlockLength(next);
            SetBlockLength(block, n);
            HeapBlock *moved = reinterpret_cast<HeapBlock *>(data + n);
            MoveFreeBlock(next, moved, nextLength + (length - n), block);
            chunk->m_FreeBytes += length - n;
            // Keeps the hint an upper estimate of the largest free block.
            if (BlockLength(moved) > chunk->m_LargestFree)
                chunk->m_LargestFree = BlockLength(moved);
        }
        if (flags & NSL_HEAP_ZERO_FILL)
            nslFillMemory(data + size, 0, BlockLength(block) - size);
        return data;
    }

    if (next == nullptr || (next->m_Header & kFreeBlock) == 0 ||
        static_cast<uint64_t>(length) + BlockLength(next) + 8 < n)
        return MoveBlock(heap, block, size, length, flags);
    const uint32_t nextLength = BlockLength(next);
    const uint32_t growth = n - length;
    if (static_cast<uint64_t>(growth) * 2 < nextLength) {
        SetBlockLength(block, n);
        MoveFreeBlock(next, reinterpret_cast<HeapBlock *>(data + n), nextLength - growth, block);
        chunk->m_FreeBytes -= growth;
    } else {
        UnlinkFree(next);
        SetBlockLength(block, length + nextLength + 8);
        Absorb(block, next);
        chunk->m_FreeBytes -= nextLength;
    }
    if (flags & NSL_HEAP_ZERO_FILL)
        nslFillMemory(data + length, 0, BlockLength(block) - length);
    return data;
}

// ---------------------------------------------------------------- dump and check

template <typename T> bool ReadGuarded(const void *address, T &value)
{
    return nslGuardedRead(&value, address, sizeof(T)) == sizeof(T);
}

// Brent's cycle test for walks over a possibly damaged chunk list.
struct CycleGuard
{
    const void *m_Mark;
    uint32_t m_Power = 1;
    uint32_t m_Steps = 0;

    explicit CycleGuard(const void *start) : m_Mark(start) {}

    // Called with each chunk reached; true when the walk has come round.
    bool Revisits(const void *chunk)
    {
        if (chunk == m_Mark)
            return true;
        if (++m_Steps == m_Power) {
            m_Mark = chunk;
            m_Power <<= 1;
            m_Steps = 0;
        }
        return false;
    }
};

void WriteBlockLine(const uint8_t *data, uint32_t length)
{
    // "block XXXXXXXXH (1073741816 bytes) :" is at most 36 characters, then
    // 16 times " XX", the newline and the terminator.
    char line[40 + 16 * 3 + 2];
    const int prefix = std::snprintf(line, sizeof line, "block %08XH (%d bytes) :",
                                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)),
                                     static_cast<int>(length));
    size_t used = prefix > 0 ? static_cast<size_t>(prefix) : 0;
    uint8_t bytes[16];
    // A fault inside the block's bytes ends the line early.
    const size_t count = nslGuardedRead(bytes, data, length < 16 ? length : 16);
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < count; ++i) {
        line[used++] = ' ';
        line[used++] = kHex[bytes[i] >> 4];
        line[used++] = kHex[bytes[i] & 15];
    }
    line[used++] = '\n';
    line[used] = 0;
    nslWriteDebugOutput(line);
}

// Walks every block of every chunk in address order; headers and links are
// read under the guard, so a damaged heap ends the dump instead of the
// program.  The heading is written before the first live block and is not
// one of the maxLines lines: exactly maxLines block lines are written when
// there are enough live blocks.
void DumpBlocks(NSLHEAP heap, int maxLines)
{
    int lines = 0;
    CycleGuard cycle(heap);
    for (NSLHeapChunk *chunk = heap; chunk != nullptr && lines < maxLines;) {
        uint32_t chunkSize;
        NSLHeapChunk *next;
        if (!ReadGuarded(&chunk->m_ChunkSize, chunkSize) || !ReadGuarded(&chunk->m_Next, next))
            return;
        const uintptr_t end = reinterpret_cast<uintptr_t>(chunk) + chunkSize;
        uintptr_t at = reinterpret_cast<uintptr_t>(HeadBlockOf(chunk));
        for (;;) {
            uint32_t header;
            if (at >= end || end - at < sizeof(HeapBlock) ||
                !ReadGuarded(reinterpret_cast<const void *>(at), header))
                return;
            const uint32_t length = (header & kLengthMask) << 2;
            if ((header & kFreeBlock) == 0) {
                if (lines == 0)
                    nslWriteDebugOutput(kDumpHeading);
                WriteBlockLine(reinterpret_cast<const uint8_t *>(at + sizeof(HeapBlock)), length);
                if (++lines >= maxLines)
                    return;
            }
            if (header & kLastBlock)
                break;
            at += sizeof(HeapBlock) + length;
        }
        chunk = next;
        if (chunk != nullptr && cycle.Revisits(chunk))
            return;
    }
}

struct ChainCheck
{
    NSLHEAP m_Heap;
    int m_Broken;
};

void CheckChain(void *argument)
{
    ChainCheck *check = static_cast<ChainCheck *>(argument);
    NSLHeapChunk *chunk = check->m_Heap;
    CycleGuard cycle(chunk);
    while (chunk->m_Next != nullptr) {
        NSLHeapChunk *next = chunk->m_Next;
        if (next->m_Previous != chunk || cycle.Revisits(next)) {
            check->m_Broken = 1;
            return;
        }
        chunk = next;
    }
    check->m_Broken = (chunk == check->m_Heap || check->m_Heap->m_Tail == chunk) ? 0 : 1;
}

} // namespace

// ---------------------------------------------------------------- interface

extern "C" {
NSL_EXPORT void *(*nsl_stub_malloc)(size_t size) = &std::malloc;
NSL_EXPORT void *(*nsl_stub_relloc)(void *block, size_t size) = &std::realloc;
NSL_EXPORT void (*nsl_stub_free)(void *block) = &std::free;
}

NSL_API NSLHEAP nslHeapCreate(uint32_t initialSize, uint32_t growSize, uint32_t flags,
                              NSLHEAP parent)
{
    const uint64_t size = initialSize == 0 ? kDefaultSize : RoundUpToPage(initialSize);
    return CreateChunk(size, growSize == 0 ? kDefaultSize : growSize, flags, parent);
}

NSL_API void nslHeapDestroy(NSLHEAP heap)
{
    if (heap != nullptr)
        DropReference(heap);
}

NSL_API void *nslHeapAllocate(NSLHEAP heap, uint32_t size, uint32_t flags)
{
    if (heap == nullptr) {
        heap = nslGetGlobalHeap();
        if (heap == nullptr)
            return nullptr;
    }
    const uint32_t effective = flags | heap->m_Flags | g_GlobalFlag;
    const bool locked = EnterHeap(heap, effective);
    void *data = AllocateLocked(heap, size, effective);
    LeaveHeap(heap, locked);
    return data;
}

NSL_API void nslNoDelete(void *, uint32_t) {}

NSL_API void nslHeapFree(NSLHEAP heap, void *block, uint32_t flags)
{
    if (heap == nullptr) {
        // With no global heap the block's memory is gone with it (objects
        // destroyed after the library closed): its header must not be read.
        heap = g_GlobalHeap;
        if (heap == nullptr)
            return;
    }
    if (!IsLiveBlock(block))
        return;
    const uint32_t effective = flags | heap->m_Flags | g_GlobalFlag;
    const bool locked = EnterHeap(heap, effective);
    // Checked again under the lock: another thread may have released it.
    if (IsLiveBlock(block))
        FreeLocked(heap, HeaderOf(block));
    LeaveHeap(heap, locked);
}

NSL_API void *nslHeapReallocate(NSLHEAP heap, void *block, uint32_t size, uint32_t flags)
{
    if (block == nullptr)
        return nslHeapAllocate(heap, size, flags);
    if (heap == nullptr) {
        heap = g_GlobalHeap;
        if (heap == nullptr)
            return nullptr;
    }
    if (!IsLiveBlock(block))
        return nullptr;
    const uint32_t effective = flags | heap->m_Flags | g_GlobalFlag;
    const bool locked = EnterHeap(heap, effective);
    void *data = IsLiveBlock(block) ? ReallocateLocked(heap, HeaderOf(block), size, effective)
                                    : nullptr;
    LeaveHeap(heap, locked);
    return data;
}

NSL_API int32_t nslHeapGetLength(NSLHEAP heap, const void *block)
{
    // The heap is not needed to read a length, but without any heap there is
    // no block whose header could still be read.
    if (heap == nullptr && g_GlobalHeap == nullptr)
        return -1;
    if (!IsLiveBlock(block))
        return -1;
    return static_cast<int32_t>(BlockLength(HeaderOf(block)));
}

NSL_API void nslHeapLock(NSLHEAP heap)
{
    if (heap == nullptr)
        heap = nslGetGlobalHeap();
    if (heap != nullptr && (heap->m_Flags & NSL_HEAP_NO_LOCK) == 0)
        ::EnterCriticalSection(&heap->m_Lock);
}

NSL_API void nslHeapUnlock(NSLHEAP heap)
{
    if (heap == nullptr)
        heap = g_GlobalHeap;
    if (heap != nullptr && (heap->m_Flags & NSL_HEAP_NO_LOCK) == 0)
        ::LeaveCriticalSection(&heap->m_Lock);
}

NSL_API uint32_t nslHeapGetGlobalFlag()
{
    return g_GlobalFlag;
}

NSL_API void nslHeapSetGlobalFlag(uint32_t flags)
{
    g_GlobalFlag = flags;
}

NSL_API void nslHeapDump(NSLHEAP heap, int maxLines)
{
    if (heap == nullptr) {
        heap = g_GlobalHeap;
        if (heap == nullptr)
            return;
    }
    const bool locked = (heap->m_Flags & NSL_HEAP_NO_LOCK) == 0;
    if (locked)
        ::EnterCriticalSection(&heap->m_Lock);
    DumpBlocks(heap, maxLines);
    if (locked)
        ::LeaveCriticalSection(&heap->m_Lock);
}

NSL_API int nslVerifyHeapChain(NSLHEAP heap)
{
    if (heap == nullptr) {
        heap = g_GlobalHeap;
        // No global heap: there is no chain that could be broken.
        if (heap == nullptr)
            return 0;
    }
    ChainCheck check = {heap, 1};
    if (nslGuardedCall(&CheckChain, &check) != 0)
        return 1;
    return check.m_Broken;
}

NSL_API NSLHEAP nslGetGlobalHeap()
{
    if (g_GlobalHeap == nullptr)
        g_GlobalHeap = nslHeapCreate(0, 0, 0, nullptr);
    return g_GlobalHeap;
}

NSL_API void nslFreeGlobalHeap()
{
    NSLHEAP heap = g_GlobalHeap;
    if (heap == nullptr)
        return;
    nslHeapDump(heap, 100);
    nslHeapDestroy(heap);
    // Forgotten even when child heaps still hold a reference to it.
    g_GlobalHeap = nullptr;
}

NSL_API void nslHeapHookNoMemory(NSLHeapNoMemoryHook hook)
{
    g_NoMemoryHook = hook;
}

NSL_API NSLHEAP nslHeapReplaceGlobalHeap(NSLHEAP heap)
{
    NSLHEAP previous = g_GlobalHeap;
    g_GlobalHeap = heap;
    return previous;
}
