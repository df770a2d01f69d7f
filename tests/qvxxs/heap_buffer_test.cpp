// The VM's heap buffers: the block format as created, first-fit carving,
// offsets that name no allocation, the saved form and the checks a restore
// makes of a block that came from a stream.
#include <gtest/gtest.h>

#include "support/guard_page_allocator.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "common/qvxxs/nxs_heap_buffer.h"
#include "common/qvxxs/nxs_native_tables.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

using namespace NXSKovara2;

namespace {

// Equality compares size and contents, so whole areas can be snapshotted and compared with one
// EXPECT_EQ.
typedef std::vector<uint8_t> Bytes;

// Puts the word together byte by byte, low byte first, so p needs no alignment: the bytes 03 00 00
// F0 give 0xF0000003.
uint32_t Word(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The inverse of Word: shifts of 0, 8, 16 and 24 bits write the low byte first, so exactly four
// bytes at p change.
void PutWord(uint8_t *p, uint32_t n)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(n >> (8 * i));
}

// Copies the saved stream out as plain bytes, so that tests can inspect or forge single words.
// EXPECT is used because gtest's ASSERT macros need a void function; after a failed save the
// helper still returns what the stream holds.
Bytes Save(HeapBufferObject &object)
{
    KSystem::KSmartBuffer stream;
    EXPECT_EQ(0, object.SaveState(&stream, nullptr, nullptr));
    Bytes bytes(stream.GetLength());
    stream.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    return bytes;
}

// Hands the status back unchecked, 0 for a restored heap and 1 for a refused one, because the
// forging test expects the refusal.
int Restore(HeapBufferObject &object, const Bytes &bytes)
{
    KSystem::KSmartBuffer stream;
    stream.Write(bytes.data(), (uint32_t)bytes.size());
    // Writing has moved the stream's position to the end; without the rewind RestoreState would
    // not start at the length word.
    stream.Seek(0, 0);
    return object.RestoreState(&stream, nullptr, nullptr);
}

// The first-fit rules of the block format, over a list of blocks and a free
// list whose front is the most recently freed block.
class FirstFitModel
{
public:
    // An 8-byte header at nAt followed by nUnits * 8 payload bytes, so the next block starts at
    // nAt + 8 + nUnits * 8.
    struct Block
    {
        uint32_t nAt; // header offset
        uint32_t nUnits;
        bool bFree;
    };

    // Starts with one free block over the whole area less its header: 8192 bytes give (8192 - 8) /
    // 8 = 1023 units. nArea must be a multiple of 8 and larger than 8.
    explicit FirstFitModel(uint32_t nArea) : m_blocks{{0, (nArea - 8) / 8, true}}, m_free{0} {}

    // The payload offset, or -1.
    int64_t Allocate(uint32_t nBytes)
    {
        // Requests are rounded up to whole units, and an empty request still takes one: 0, 1 and 8
        // bytes need 1 unit, 9 bytes need 2.
        const uint32_t nUnits = nBytes == 0 ? 1 : (nBytes + 7) / 8;
        // The search follows the free list, not the addresses, so the most recently listed block
        // that is large enough wins even when another would fit more tightly.
        for (uint32_t nAt : m_free)
        {
            Block &block = Find(nAt);
            if (block.nUnits < nUnits)
                continue;
            // The surplus in bytes, out of which a split must also pay the 8-byte header of the
            // new block.
            const uint32_t nLeft = (block.nUnits - nUnits) * 8;
            if (nLeft < 40)
            {
                // The unit count stays as it is, so the surplus belongs to the allocation and
                // shows up in Size.
                block.bFree = false;
                m_free.erase(std::find(m_free.begin(), m_free.end(), nAt));
                return nAt + 8;
            }
            // The front part stays free at the same offset, so its place in the free list does not
            // change. With 31 units and a request for 200 bytes, nLeft is 48: the front keeps 5
            // units and the allocated header lands at 48, payload 56.
            block.nUnits = (nLeft - 8) / 8;
            const uint32_t nBack = nAt + nLeft;
            // Inserting right behind the front part keeps m_blocks in address order, which the
            // neighbour tests in Free and Reallocate rely on. The insertion may move the elements,
            // so the reference block must not be used after it.
            m_blocks.insert(m_blocks.begin() + Index(nAt) + 1, Block{nBack, nUnits, false});
            return nBack + 8;
        }
        return -1;
    }

    // Merges with the free blocks behind first, then with those in front. nPayload must name an
    // allocated block, as the model makes no check of its own.
    void Free(uint32_t nPayload)
    {
        size_t i = Index(nPayload - 8);
        m_blocks[i].bFree = true;
        m_free.insert(m_free.begin(), m_blocks[i].nAt);
        while (i + 1 < m_blocks.size() && m_blocks[i + 1].bFree)
        {
            Unlink(m_blocks[i + 1].nAt);
            // The extra unit is the absorbed block's header, which becomes payload: 2 units and 3
            // units merge into 6.
            m_blocks[i].nUnits += m_blocks[i + 1].nUnits + 1;
            m_blocks.erase(m_blocks.begin() + i + 1);
        }
        while (i > 0 && m_blocks[i - 1].bFree)
        {
            // The freed block's own entry goes and the one in front keeps its old place in the
            // list. A freed block therefore stays at the front of the list only when no free block
            // precedes it.
            Unlink(m_blocks[i].nAt);
            m_blocks[i - 1].nUnits += m_blocks[i].nUnits + 1;
            m_blocks.erase(m_blocks.begin() + i);
            --i;
        }
    }

    // Grows into a free successor when it covers the request, else moves.
    int64_t Reallocate(uint32_t nPayload, uint32_t nBytes)
    {
        const size_t i = Index(nPayload - 8);
        const uint32_t nSize = m_blocks[i].nUnits * 8;
        // Blocks do not shrink: a smaller request keeps both the offset and the full size.
        if (nSize >= nBytes)
            return nPayload;
        if (i + 1 < m_blocks.size() && m_blocks[i + 1].bFree)
        {
            // Own payload, the successor's header and the successor's payload, which is everything
            // a growth in place can use.
            const uint32_t nAll = nSize + 8 + m_blocks[i + 1].nUnits * 8;
            if (nAll >= nBytes)
            {
                // The successor's header either moves or vanishes, so its old offset has to leave
                // the list in both branches.
                Unlink(m_blocks[i + 1].nAt);
                const uint32_t nGrown = (nBytes + 7) & ~7u;
                // Both values are multiples of 8, so this asks for a leftover of at least 40
                // bytes, the same limit as in Allocate. For 16 bytes growing to 64 with nAll 104,
                // the leftover is 40 and a free block of 4 units remains.
                if (nGrown + 32 < nAll)
                {
                    m_blocks[i].nUnits = nGrown / 8;
                    m_blocks[i + 1] = Block{m_blocks[i].nAt + 8 + nGrown, (nAll - nGrown - 8) / 8, true};
                    m_free.insert(m_free.begin(), m_blocks[i + 1].nAt);
                }
                else
                {
                    m_blocks[i].nUnits = nAll / 8;
                    m_blocks.erase(m_blocks.begin() + i + 1);
                }
                return nPayload;
            }
        }
        // The new place is sought while the old block is still taken, so the two cannot overlap,
        // and a refusal leaves the old allocation as it was.
        const int64_t nNew = Allocate(nBytes);
        if (nNew >= 0)
            Free(nPayload);
        return nNew;
    }

    // The size as carved, with rounding and any unsplit surplus, not the size that was asked for.
    uint32_t Size(uint32_t nPayload) { return Find(nPayload - 8).nUnits * 8; }

private:
    // A miss fails the test but still returns a valid index, since the list of blocks does not
    // become empty.
    size_t Index(uint32_t nAt)
    {
        for (size_t i = 0; i < m_blocks.size(); ++i)
            if (m_blocks[i].nAt == nAt)
                return i;
        ADD_FAILURE() << "no block at " << nAt;
        return 0;
    }
    Block &Find(uint32_t nAt) { return m_blocks[Index(nAt)]; }
    // nAt must be on the list, because erasing the end iterator is undefined.
    void Unlink(uint32_t nAt) { m_free.erase(std::find(m_free.begin(), m_free.end(), nAt)); }

    // In address order and without gaps, together covering the whole area.
    std::vector<Block> m_blocks;
    // Header offsets of the free blocks, in the order Allocate tries them.
    std::vector<uint32_t> m_free;
};

} // namespace

TEST(VMHeapBuffer, CreateAndCarving)
{
    qvxxs_test::GuardPageScope guard;
    {
        HeapBufferObject heap;
        EXPECT_TRUE(heap.IsEmpty());
        uint32_t nOffset = 0;
        EXPECT_FALSE(heap.Allocate(&nOffset, 8));

        // The smallest area: 32 bytes, one free block of 24 payload bytes.
        ASSERT_EQ(0, heap.Create(1, 0));
        EXPECT_EQ(32u, heap.GetLength());
        // The low bits count 3 units of payload. In the top digit 1 marks a block, 2 the first and
        // 4 the last, as the forged cases below show, and a lone free block carries all four bits.
        EXPECT_EQ(0xF0000003u, Word(heap.GetData()));
        // The second header word is the size of the previous block in units, 0 for the first
        // block.
        EXPECT_EQ(0u, Word(heap.GetData() + 4));
        EXPECT_TRUE(heap.IsEmpty());
        EXPECT_FALSE(heap.Allocate(&nOffset, 25));
        ASSERT_TRUE(heap.Allocate(&nOffset, 1));
        EXPECT_EQ(8u, nOffset);
        // One byte needs one unit, and the 16 bytes left over are too few to split, so the whole
        // block is handed out.
        EXPECT_EQ(24u, heap.GetAllocatedSize(8));
        EXPECT_FALSE(heap.IsEmpty());
        heap.Free(8);
        EXPECT_TRUE(heap.IsEmpty());

        // A leftover of 40 bytes or more is split off; the allocation is the
        // block's back part.
        ASSERT_EQ(0, heap.Create(256, 0));
        ASSERT_TRUE(heap.Allocate(&nOffset, 200));
        // The 248 payload bytes leave 48 over, enough for a front block of 40 bytes, so the back
        // header lies at 48 and its payload at 56.
        EXPECT_EQ(56u, nOffset);
        EXPECT_EQ(200u, heap.GetAllocatedSize(nOffset));
        heap.Free(nOffset);
        // A leftover below 40 bytes stays with the block: the whole payload.
        ASSERT_TRUE(heap.Allocate(&nOffset, 216));
        EXPECT_EQ(8u, nOffset);
        // 248 - 216 = 32 bytes are left over, below the limit for a split.
        EXPECT_EQ(248u, heap.GetAllocatedSize(nOffset));

        // The object's block is the whole area, at its VM offset.
        ASSERT_EQ(0, heap.Create(100, 0x40));
        BlockRecord record = {};
        ASSERT_EQ(&record, heap.GetBuffer(&record));
        // The requested 100 bytes are rounded up to a multiple of 8.
        EXPECT_EQ(104u, record.nLength);
        EXPECT_EQ(0x40u, record.nBase);
        EXPECT_EQ(heap.GetData(), record.pData);
        EXPECT_EQ(std::wstring(L"KSystem::HeapBuffer"), heap.GetVMClassName());
    }
    // heap has gone out of scope by now, so a block it did not give back would still be counted.
    EXPECT_EQ(0u, qvxxs_test::GuardPageAllocator::LiveBlocks());

    // Memory that cannot be had leaves an empty buffer.
    qvxxs_test::GuardPageScope small(4096);
    HeapBuffer refused;
    EXPECT_EQ(1, refused.Create(8192, 0));
    EXPECT_EQ(0u, refused.GetLength());
    uint32_t nOffset = 0;
    EXPECT_FALSE(refused.Allocate(&nOffset, 8));
    EXPECT_EQ(1, refused.Create(HeapBuffer::MaxLength + 1, 0));
}

TEST(VMHeapBuffer, OffsetsThatNameNoAllocationChangeNothing)
{
    qvxxs_test::GuardPageScope guard;
    HeapBuffer heap;
    ASSERT_EQ(0, heap.Create(512, 0));
    uint32_t nFirst = 0, nSecond = 0;
    // This block comes from the back of the area, at 384; the next one is carved in front of it,
    // at 312.
    ASSERT_TRUE(heap.Allocate(&nFirst, 128));
    ASSERT_TRUE(heap.Allocate(&nSecond, 64));
    // VM code writes what looks like an allocated block's header into its
    // payload, with a size reaching over the neighbour.
    PutWord(heap.GetData() + nFirst + 16, 0x10000000u | 20);
    PutWord(heap.GetData() + nFirst + 20, 0);
    // Taken after the forged header is written, so the comparison covers every header, link and
    // payload byte.
    const Bytes before(heap.GetData(), heap.GetData() + heap.GetLength());

    // Offsets too low to have a header before them, unaligned ones, the payload behind the forged
    // header, a real header's own offset, the end of the area, and values so large that adding to
    // them can wrap in 32 bits.
    const uint32_t offsets[] = {0, 4, nFirst + 24, nFirst + 4, nSecond - 8, 512, 0x80000008u, 0xFFFFFFF8u};
    for (uint32_t nOffset : offsets)
    {
        SCOPED_TRACE(nOffset);
        EXPECT_EQ(0u, heap.GetAllocatedSize(nOffset));
        heap.Free(nOffset);
        uint32_t nMoved = nOffset;
        EXPECT_FALSE(heap.Reallocate(&nMoved, 300));
        // A refused Reallocate leaves the caller's offset as it was.
        EXPECT_EQ(nOffset, nMoved);
        EXPECT_EQ(before, Bytes(heap.GetData(), heap.GetData() + heap.GetLength()));
    }
    // A freed offset is no allocation any more.
    heap.Free(nSecond);
    EXPECT_EQ(0u, heap.GetAllocatedSize(nSecond));
    const Bytes freed(heap.GetData(), heap.GetData() + heap.GetLength());
    heap.Free(nSecond);
    // Freeing the same offset twice must not link the block a second time, so not one byte may
    // differ.
    EXPECT_EQ(freed, Bytes(heap.GetData(), heap.GetData() + heap.GetLength()));
    EXPECT_EQ(128u, heap.GetAllocatedSize(nFirst));
}

TEST(VMHeapBuffer, RandomStepsFollowFirstFitAndKeepPayloads)
{
    qvxxs_test::GuardPageScope guard;
    {
        const uint32_t nArea = 8192;
        HeapBufferObject heap;
        ASSERT_EQ(0, heap.Create(nArea, 0));
        FirstFitModel model(nArea);
        std::map<uint32_t, std::pair<uint32_t, uint8_t>> live; // offset -> size, fill byte
        // A constant seed makes each run take the same steps, so a failure at step nStep can be
        // repeated.
        std::mt19937 random(70);
        int nRoundTrips = 0, nRefused = 0;
        auto check = [&](uint32_t nOffset) {
            const auto &entry = live.at(nOffset);
            for (uint32_t i = 0; i < entry.first; ++i)
                if (heap.GetData()[nOffset + i] != entry.second)
                    return false;
            return true;
        };
        for (int nStep = 0; nStep < 10000; ++nStep)
        {
            // Now and then the heap goes through its saved form.
            if (nStep % 997 == 996)
            {
                // The copy is only compared and then dropped; the walk goes on with heap itself.
                HeapBufferObject restored;
                ASSERT_EQ(0, Restore(restored, Save(heap))) << nStep;
                ASSERT_EQ(Bytes(heap.GetData(), heap.GetData() + nArea),
                          Bytes(restored.GetData(), restored.GetData() + nArea));
                for (const auto &pair : live)
                    ASSERT_EQ(heap.GetAllocatedSize(pair.first), restored.GetAllocatedSize(pair.first));
                ++nRoundTrips;
            }
            const uint32_t nAction = random() % 3;
            const uint32_t nSize = random() % 600;
            // With nothing live there is nothing to free or resize, so the step allocates whatever
            // the action drawn.
            if (nAction == 0 || live.empty())
            {
                uint32_t nOffset = 0;
                const int64_t nExpected = model.Allocate(nSize);
                ASSERT_EQ(nExpected >= 0, heap.Allocate(&nOffset, nSize)) << nStep;
                if (nExpected < 0)
                {
                    ++nRefused;
                    continue;
                }
                ASSERT_EQ(nExpected, nOffset) << nStep;
                ASSERT_EQ(model.Size(nOffset), heap.GetAllocatedSize(nOffset));
                const uint8_t nFill = (uint8_t)random();
                // Fills only the requested bytes, which are the ones check compares later; a
                // request for 0 bytes writes nothing.
                std::memset(heap.GetData() + nOffset, nFill, nSize);
                live[nOffset] = {nSize, nFill};
                continue;
            }
            auto it = live.begin();
            std::advance(it, random() % live.size());
            const uint32_t nOffset = it->first;
            // Looks at the payload before touching the block, so damage done by earlier steps to
            // neighbours is found here.
            ASSERT_TRUE(check(nOffset)) << nStep;
            if (nAction == 1)
            {
                model.Free(nOffset);
                heap.Free(nOffset);
                live.erase(it);
                continue;
            }
            uint32_t nMoved = nOffset;
            const int64_t nExpected = model.Reallocate(nOffset, nSize);
            ASSERT_EQ(nExpected >= 0, heap.Reallocate(&nMoved, nSize)) << nStep;
            if (nExpected < 0)
            {
                ASSERT_EQ(nOffset, nMoved);
                continue;
            }
            ASSERT_EQ(nExpected, nMoved) << nStep;
            // Copied before the erase invalidates the iterator. The entry keeps the original size,
            // because bytes gained by growing were not filled.
            const auto entry = it->second;
            live.erase(it);
            live[nMoved] = entry;
            ASSERT_TRUE(check(nMoved)) << nStep;
            ASSERT_GE(heap.GetAllocatedSize(nMoved), std::max(entry.first, nSize));
        }
        // The round trips fall on steps 996, 1993 and so on up to 9969.
        EXPECT_EQ(10, nRoundTrips);
        // The area fills up at times, so the refusals are part of the walk.
        EXPECT_GT(nRefused, 0);
        for (const auto &pair : live)
            EXPECT_TRUE(check(pair.first));
        for (const auto &pair : live)
            heap.Free(pair.first);
        EXPECT_TRUE(heap.IsEmpty());
    }
    EXPECT_EQ(0u, qvxxs_test::GuardPageAllocator::LiveBlocks());
}

TEST(VMHeapBuffer, SavedFormAndRestore)
{
    qvxxs_test::GuardPageScope guard;
    {
        HeapBufferObject heap;
        ASSERT_EQ(0, heap.Create(128, 0));
        uint32_t nKept = 0, nFreed = 0;
        ASSERT_TRUE(heap.Allocate(&nKept, 16));
        ASSERT_TRUE(heap.Allocate(&nFreed, 16));
        std::memcpy(heap.GetData() + nKept, "kept payload....", 16);
        heap.Free(nFreed);
        const Bytes saved = Save(heap);
        // length, base, the area, the head's offset and a 0 word.
        ASSERT_EQ(8u + 128 + 8, saved.size());
        EXPECT_EQ(128u, Word(saved.data()));
        EXPECT_EQ(0u, Word(saved.data() + 4));
        EXPECT_EQ(0, std::memcmp(saved.data() + 8, heap.GetData(), 128));
        // The head is kept as a payload offset: the freed block has merged into the free one at
        // header 0, whose payload is at 8.
        EXPECT_EQ(8u, Word(saved.data() + 136));
        EXPECT_EQ(0u, Word(saved.data() + 140));

        HeapBufferObject restored;
        ASSERT_EQ(0, Restore(restored, saved));
        EXPECT_EQ(16u, restored.GetAllocatedSize(nKept));
        EXPECT_EQ(0, std::memcmp(restored.GetData() + nKept, "kept payload....", 16));
        EXPECT_EQ(0u, restored.GetAllocatedSize(nFreed));
        uint32_t nAgain = 0;
        ASSERT_TRUE(restored.Allocate(&nAgain, 16));
        // The restored free block has 12 units again, so the same request is carved from the same
        // place, 88.
        EXPECT_EQ(nFreed, nAgain);

        // A full heap saves its head as -1 and restores with an empty list.
        HeapBufferObject full;
        ASSERT_EQ(0, full.Create(32, 0));
        ASSERT_TRUE(full.Allocate(&nAgain, 24));
        const Bytes fullSaved = Save(full);
        EXPECT_EQ(0xFFFFFFFFu, Word(fullSaved.data() + 8 + 32));
        HeapBufferObject fullRestored;
        ASSERT_EQ(0, Restore(fullRestored, fullSaved));
        EXPECT_FALSE(fullRestored.Allocate(&nAgain, 1));
        // The first free block after a restore with an empty list has to start a new list.
        fullRestored.Free(8);
        EXPECT_TRUE(fullRestored.IsEmpty());
        ASSERT_TRUE(fullRestored.Allocate(&nAgain, 24));
        EXPECT_EQ(8u, nAgain);

        // An object from the factory starts without memory.
        Object *pMade = nxs_new_object_KSystem_HeapBuffer(nullptr, 0);
        ASSERT_NE(nullptr, pMade);
        EXPECT_EQ(&HeapBufferObject::m_RuntimeClass, pMade->GetRuntimeClass());
        BlockRecord record = {};
        ASSERT_NE(nullptr, pMade->GetBuffer(&record));
        EXPECT_EQ(0u, record.nLength);
        delete pMade;
        const wchar_t wszRow[] = L"KSystem_HeapBuffer";
        const ObjectFactoryEntry *pRow = FindObjectFactoryEntry(wszRow, (uint32_t)wcslen(wszRow));
        ASSERT_NE(nullptr, pRow);
        EXPECT_EQ(&nxs_new_object_KSystem_HeapBuffer, pRow->pfnFactory);
    }
    EXPECT_EQ(0u, qvxxs_test::GuardPageAllocator::LiveBlocks());
}

TEST(VMHeapBuffer, ForgedBlocksAreRefused)
{
    qvxxs_test::GuardPageScope guard;
    {
        // Layout of the seed: free block at 0 (units 4, payload 8), an
        // allocated block at 40 (units 2, payload 48), a free block at 64
        // (units 3, payload 72, the list head) and an allocated last block
        // at 96 (units 3, payload 104).
        HeapBufferObject heap;
        ASSERT_EQ(0, heap.Create(128, 0));
        uint32_t n[4];
        ASSERT_TRUE(heap.Allocate(&n[0], 24)); // 104
        ASSERT_TRUE(heap.Allocate(&n[1], 24)); // 72
        // The free block has 7 units here and 2 are taken, so the leftover is exactly 40 bytes and
        // is still split off, as a free block of 4 units.
        ASSERT_TRUE(heap.Allocate(&n[2], 16)); // 48
        heap.Free(8 + 64);
        ASSERT_EQ(72u, n[1]);
        ASSERT_EQ(48u, n[2]);
        const Bytes seed = Save(heap);
        HeapBufferObject check;
        // The untouched seed must restore, otherwise the refusals below would prove nothing about
        // the changed words.
        ASSERT_EQ(0, Restore(check, seed));

        struct Case
        {
            const char *pszWhat;
            uint32_t nAt; // byte offset in the stream
            uint32_t nValue;
            uint32_t nSecondAt = 0; // a second word written when not 0
            uint32_t nSecondValue = 0;
        };
        const uint32_t A = 8; // the area's start in the stream
        // A block's header is at A plus its offset, with the previous size in the second word. A
        // free block's payload begins with a back link and a next link, both relative to that
        // payload: 0xFFFFFFE0 is -32, which leads from 72 to 40, where the header would lie inside
        // the first block's payload. The list head is at A + 128.
        const Case cases[] = {
            {"size beyond the area", A + 96, 0x50000000u | 4},
            {"size running past the last block", A + 40, 0x10000000u | 20},
            {"size zero", A + 40, 0x10000000u},
            {"no block marker", A + 40, 2},
            {"last block not flagged last", A + 96, 0x10000000u | 3},
            {"inner block flagged last", A + 40, 0x50000000u | 2},
            {"first flag on an inner block", A + 40, 0x30000000u | 2},
            {"wrong previous size", A + 44, 3},
            {"previous size on the first block", A + 4, 1},
            {"head on an allocated block", A + 128, 48},
            {"head inside a payload", A + 128, 80},
            {"head outside the area", A + 128, 0x1000},
            {"head unaligned", A + 128, 73},
            {"head -1 with free blocks", A + 128, 0xFFFFFFFFu},
            {"head with a back link", A + 72, 0xFFFFFFC0u},
            {"next link outside the area", A + 76, 0x7FFFFF00u},
            {"next link into a payload", A + 76, 0xFFFFFFE0u},
            {"a cycle back to the head", A + 12, 64, A + 8, 64},
            {"list missing a free block", A + 76, 0},
            {"trailing word not zero", A + 132, 1},
            {"length not a multiple of 8", 0, 124},
            {"length below the smallest area", 0, 16},
            {"length beyond the stream", 0, 0x7FFFFFF8u},
        };
        // The seed's own links: head 72 -> next 8 (relative -64).
        ASSERT_EQ(0xFFFFFFC0u, Word(seed.data() + A + 76));
        for (const Case &c : cases)
        {
            SCOPED_TRACE(c.pszWhat);
            Bytes forged = seed;
            PutWord(forged.data() + c.nAt, c.nValue);
            if (c.nSecondAt != 0)
                PutWord(forged.data() + c.nSecondAt, c.nSecondValue);
            HeapBufferObject restored;
            EXPECT_EQ(1, Restore(restored, forged));
            // A refused restore must leave no half-built area behind.
            EXPECT_EQ(0u, restored.GetLength());
            EXPECT_TRUE(restored.IsEmpty());
        }
        // A cut stream fails at every length.
        for (size_t nCut = 0; nCut < seed.size(); nCut += 7)
        {
            // Steps of 7 bytes run from 0 to 140 of the 144, so cuts fall both between words and
            // inside them.
            HeapBufferObject restored;
            EXPECT_EQ(1, Restore(restored, Bytes(seed.begin(), seed.begin() + nCut))) << nCut;
        }
    }
    EXPECT_EQ(0u, qvxxs_test::GuardPageAllocator::LiveBlocks());
}
