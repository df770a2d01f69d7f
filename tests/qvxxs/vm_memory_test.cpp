// Memory for VM code: small blocks in shared heap buffers per heap kind,
// large blocks in buffer objects, the moves of ReallocateMemory, the removal
// of emptied heap buffers, and failures that must leave nothing behind.
#include <gtest/gtest.h>

#include "support/guard_page_allocator.h"
#include "support/vm_state_fixture.h"

#include "common/qvxxs/nxs_heap_buffer.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "win32/kovara/ksys_environment.h"

#include <cstring>
#include <vector>

using namespace NXSKovara2;
using qvxxs_test::NoEnvironment;

namespace {

HeapBufferObject *HeapOf(StandardVM &vm, Address address)
{
    Object *pObject = vm.LookupObject(address.nHandle);
    return pObject != nullptr ? static_cast<HeapBufferObject *>(pObject->DynamicCast(&HeapBufferObject::m_RuntimeClass))
                              : nullptr;
}

BufferObject *BufferOf(StandardVM &vm, Address address)
{
    Object *pObject = vm.LookupObject(address.nHandle);
    return pObject != nullptr && pObject->GetRuntimeClass() == &BufferObject::m_RuntimeClass
               ? static_cast<BufferObject *>(pObject)
               : nullptr;
}

void Fill(StandardVM &vm, Address address, uint32_t nSize, uint8_t nSeed)
{
    uint8_t *p = static_cast<uint8_t *>(vm.TranslateAddress(address.nOffset, address.nHandle, nSize));
    ASSERT_NE(nullptr, p);
    for (uint32_t i = 0; i < nSize; ++i)
        p[i] = static_cast<uint8_t>(nSeed + i * 7);
}

bool Holds(StandardVM &vm, Address address, uint32_t nSize, uint8_t nSeed)
{
    const uint8_t *p = static_cast<const uint8_t *>(vm.TranslateAddress(address.nOffset, address.nHandle, nSize));
    if (p == nullptr)
        return false;
    for (uint32_t i = 0; i < nSize; ++i)
        if (p[i] != static_cast<uint8_t>(nSeed + i * 7))
            return false;
    return true;
}

TEST(VMMemory, SmallBlocksInHeapBuffersLargeOnesOnTheirOwn)
{
    NoEnvironment none;
    StandardVM vm;
    EXPECT_EQ(1024u, vm.GetSmallBlockLimit());
    // The first small block makes a heap buffer of the default heap size.
    const Address a = vm.AllocateMemory(1024, 0);
    ASSERT_NE(0u, a.nHandle);
    EXPECT_EQ(7u, a.nHandle >> 24);
    HeapBufferObject *pHeap = HeapOf(vm, a);
    ASSERT_NE(nullptr, pHeap);
    EXPECT_EQ(61440u, pHeap->GetLength());
    EXPECT_EQ(1024u, pHeap->GetAllocatedSize(a.nOffset));
    // The next small blocks come from the same heap, also through
    // ReallocateMemory of address 0.
    const Address b = vm.AllocateMemory(16, 1);
    const Address c = vm.ReallocateMemory(Address{0, 0}, 100);
    EXPECT_EQ(a.nHandle, b.nHandle);
    EXPECT_EQ(a.nHandle, c.nHandle);
    EXPECT_NE(b.nOffset, c.nOffset);
    EXPECT_EQ(104u, pHeap->GetAllocatedSize(c.nOffset));
    // Kind 2 has a list and a heap of its own, in table 8.
    const Address d = vm.AllocateMemory(8, 2);
    EXPECT_EQ(8u, d.nHandle >> 24);
    EXPECT_NE(nullptr, HeapOf(vm, d));
    // One byte above the limit: a buffer object of its own.
    const Address e = vm.AllocateMemory(1025, 0);
    EXPECT_EQ(0u, e.nOffset);
    EXPECT_EQ(7u, e.nHandle >> 24);
    ASSERT_NE(nullptr, BufferOf(vm, e));
    EXPECT_EQ(1025u, BufferOf(vm, e)->GetLength());
    Fill(vm, e, 1025, 3);
    EXPECT_TRUE(Holds(vm, e, 1025, 3));
}

TEST(VMMemory, HeapSizeAndLimitFromTheEnvironment)
{
    KSystem::KEnvironment environment;
    environment.SetMaxHeapBlock(65536);
    environment.SetHeapSize(61440);
    StandardVM vm;
    vm.SetEnvironment(&environment);
    EXPECT_EQ(65536u, vm.GetSmallBlockLimit());
    // (61400 + 512) rounded down to 256: a heap that leaves room for more.
    const Address a = vm.AllocateMemory(61400, 0);
    ASSERT_NE(nullptr, HeapOf(vm, a));
    EXPECT_EQ(61696u, HeapOf(vm, a)->GetLength());
    // A block that does not fit into its rest: a heap of the heap size.
    const Address b = vm.AllocateMemory(1000, 0);
    ASSERT_NE(nullptr, HeapOf(vm, b));
    EXPECT_EQ(61440u, HeapOf(vm, b)->GetLength());
    EXPECT_NE(a.nHandle, b.nHandle);
    // Above the limit: a buffer object.
    const Address c = vm.AllocateMemory(65537, 0);
    EXPECT_EQ(0u, c.nOffset);
    ASSERT_NE(nullptr, BufferOf(vm, c));
    EXPECT_EQ(65537u, BufferOf(vm, c)->GetLength());
}

TEST(VMMemory, ReallocationInPlaceAndMoves)
{
    NoEnvironment none;
    StandardVM vm;
    const Address a = vm.AllocateMemory(64, 0);
    Fill(vm, a, 64, 1);
    // Within the limit the block stays in its heap buffer.
    const Address grown = vm.ReallocateMemory(a, 512);
    EXPECT_EQ(a.nHandle, grown.nHandle);
    EXPECT_TRUE(Holds(vm, grown, 64, 1));
    // Beyond the limit it moves into a buffer object of the same kind and
    // the old block is freed.
    HeapBufferObject *pHeap = HeapOf(vm, grown);
    const Address moved = vm.ReallocateMemory(grown, 3000);
    EXPECT_EQ(0u, moved.nOffset);
    EXPECT_EQ(7u, moved.nHandle >> 24);
    ASSERT_NE(nullptr, BufferOf(vm, moved));
    EXPECT_EQ(3000u, BufferOf(vm, moved)->GetLength());
    EXPECT_TRUE(Holds(vm, moved, 64, 1));
    EXPECT_EQ(0u, pHeap->GetAllocatedSize(grown.nOffset));
    // A buffer object is resized in place.
    EXPECT_EQ(moved.nHandle, vm.ReallocateMemory(moved, 5000).nHandle);
    EXPECT_EQ(5000u, BufferOf(vm, moved)->GetLength());
    EXPECT_TRUE(Holds(vm, moved, 64, 1));
    // A block of table 8 moves into table 8.
    const Address k2 = vm.AllocateMemory(32, 2);
    Fill(vm, k2, 32, 9);
    const Address k2moved = vm.ReallocateMemory(k2, 2048);
    EXPECT_EQ(8u, k2moved.nHandle >> 24);
    EXPECT_TRUE(Holds(vm, k2moved, 32, 9));
    // An offset inside a payload names no block: nothing moves.
    const Address b = vm.AllocateMemory(256, 0);
    Fill(vm, b, 256, 5);
    const uint32_t nLive = vm.GetHeap(7).GetLiveCount();
    EXPECT_EQ(0u, vm.ReallocateMemory(Address{b.nOffset + 16, b.nHandle}, 4000).nHandle);
    EXPECT_EQ(nLive, vm.GetHeap(7).GetLiveCount());
    EXPECT_TRUE(Holds(vm, b, 256, 5));
    // Neither a heap buffer nor a plain buffer: a thread's stack.
    ThreadObject *pMain = vm.GetMainThread();
    ASSERT_NE(nullptr, pMain);
    EXPECT_EQ(0u, vm.ReallocateMemory(Address{0, pMain->GetHandle()}, 64).nHandle);
}

TEST(VMMemory, FreeingRemovesEmptiedHeapBuffers)
{
    NoEnvironment none;
    StandardVM vm;
    // The only block of the current heap: the heap goes.
    const Address only = vm.AllocateMemory(100, 0);
    vm.FreeMemory(only, nullptr);
    EXPECT_EQ(nullptr, vm.LookupObject(only.nHandle));
    EXPECT_EQ(0u, vm.GetHeap(7).GetLiveCount());

    // Blocks of 1024 until a second heap is current.
    std::vector<Address> first;
    Address next = vm.AllocateMemory(1024, 0);
    const ObjectHandle nFirst = next.nHandle;
    while (next.nHandle == nFirst)
    {
        first.push_back(next);
        next = vm.AllocateMemory(1024, 0);
    }
    ASSERT_NE(0u, next.nHandle);
    EXPECT_GT(first.size(), 50u);
    // A forged offset inside a payload frees nothing.
    Fill(vm, first[0], 1024, 7);
    vm.FreeMemory(Address{first[0].nOffset + 8, nFirst}, nullptr);
    EXPECT_TRUE(Holds(vm, first[0], 1024, 7));
    EXPECT_EQ(1024u, HeapOf(vm, first[0])->GetAllocatedSize(first[0].nOffset));
    // The first heap empties while the current one holds a block: it stays
    // and serves the next blocks again.
    for (const Address &a : first)
        vm.FreeMemory(a, nullptr);
    ASSERT_NE(nullptr, vm.LookupObject(nFirst));
    EXPECT_TRUE(HeapOf(vm, first[0])->IsEmpty());
    // Freeing the current heap's only block removes it; the emptied first
    // heap then serves again.
    vm.FreeMemory(next, nullptr);
    EXPECT_EQ(nullptr, vm.LookupObject(next.nHandle));
    EXPECT_EQ(nFirst, vm.AllocateMemory(1024, 0).nHandle);
    // Any other address removes its object; never the VM's own threads.
    const Address large = vm.AllocateMemory(5000, 0);
    vm.FreeMemory(large, nullptr);
    EXPECT_EQ(nullptr, vm.LookupObject(large.nHandle));
    ThreadObject *pMain = vm.GetMainThread();
    vm.FreeMemory(Address{0, pMain->GetHandle()}, nullptr);
    EXPECT_EQ(static_cast<Object *>(pMain), vm.LookupObject(pMain->GetHandle()));
    EXPECT_EQ(pMain, vm.GetMainThreadIfAny());
    ThreadObject *pPooled = vm.GetPooledThread();
    ASSERT_NE(nullptr, pPooled);
    vm.ReturnPooledThread(pPooled);
    vm.FreeMemory(Address{0, pPooled->GetHandle()}, nullptr);
    EXPECT_EQ(static_cast<Object *>(pPooled), vm.LookupObject(pPooled->GetHandle()));
    EXPECT_EQ(pPooled, vm.GetPooledThread());
}

TEST(VMMemory, FailedAllocationsLeaveNothing)
{
    qvxxs_test::GuardPageScope guard(1u << 20);
    KSystem::KEnvironment environment;
    environment.SetMaxHeapBlock(0x400000);
    environment.SetHeapSize(4096);
    StandardVM vm;
    vm.SetEnvironment(&environment);
    const uint32_t nLive = vm.GetHeap(7).GetLiveCount();
    // A heap buffer the allocator refuses is not registered.
    EXPECT_EQ(0u, vm.AllocateMemory(0x200000, 0).nHandle);
    EXPECT_EQ(nLive, vm.GetHeap(7).GetLiveCount());
    // A large block the allocator refuses: no half object.
    environment.SetMaxHeapBlock(1024);
    EXPECT_EQ(0u, vm.AllocateMemory(0x200000, 0).nHandle);
    EXPECT_EQ(nLive, vm.GetHeap(7).GetLiveCount());
    // A refused resize keeps the buffer object's block and length.
    const Address large = vm.AllocateMemory(2000, 0);
    Fill(vm, large, 2000, 4);
    EXPECT_EQ(0u, vm.ReallocateMemory(large, 0x200000).nHandle);
    ASSERT_NE(nullptr, BufferOf(vm, large));
    EXPECT_EQ(2000u, BufferOf(vm, large)->GetLength());
    EXPECT_TRUE(Holds(vm, large, 2000, 4));
    // A refused move out of a heap buffer keeps the block where it was.
    const Address small = vm.AllocateMemory(500, 0);
    Fill(vm, small, 500, 6);
    const uint32_t nBefore = vm.GetHeap(7).GetLiveCount();
    EXPECT_EQ(0u, vm.ReallocateMemory(small, 0x200000).nHandle);
    EXPECT_EQ(nBefore, vm.GetHeap(7).GetLiveCount());
    EXPECT_EQ(504u, HeapOf(vm, small)->GetAllocatedSize(small.nOffset));
    EXPECT_TRUE(Holds(vm, small, 500, 6));
}

} // namespace
