// The reader of a VM thread's saved state (its stack, registers, run state
// and thread-local values), with the VM's buffers placed against guard
// pages and refused above the harness's allocation cap.  A state that is
// read back is saved again and must read back once more.
#include "fuzz_harness.h"

#include "support/guard_page_allocator.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "tests/support/codec/memory_file_interface.h"

namespace {

using qvxxs_test::GuardPageAllocator;

Fuzz::Bytes Save(NXSKovara2::ThreadObject &thread)
{
    KSystem::KSmartBuffer stream;
    if (thread.SaveState(&stream, nullptr, nullptr) != 0)
        return Fuzz::Bytes();
    Fuzz::Bytes bytes(stream.GetLength());
    stream.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// A thread whose stack grew once, with registers, ip and two local values.
Fuzz::Bytes SampleState()
{
    NXSKovara2::ThreadObject thread;
    thread.Resize(4096, NXSKovara2::ThreadObject::StackTop - 4096);
    for (uint32_t i = 0; i < 4096; ++i)
        thread.GetData()[i] = static_cast<uint8_t>(i * 7);
    for (int r = 0; r < 32; ++r)
        thread.m_registers[r] = 0x0101010101010101ull * static_cast<uint64_t>(r);
    thread.SetIP(0x40, 0x01000000);
    thread.SetLocalValue(L"score", 77);
    thread.SetLocalValue(L"level", 3);
    return Save(thread);
}

class ThreadStateReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "thread_state"; }
    uint32_t SeedNumber() const override { return 0x7E5D; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        Fuzz::Seed seed = Fuzz::MakeSeed("frame thread", SampleState());
        // The stack form, the fixed part and the local values.
        const uint32_t nFixed = 8 + 4096;
        seed.boundaries.push_back(nFixed);
        seed.boundaries.push_back(nFixed + 2048);
        seed.fields.push_back(0);
        seed.fields.push_back(nFixed + 2048 + 40);
        seed.fields.push_back(nFixed + 2048 + 44);
        seeds.push_back(seed);
    }
    void SetUp() override { GuardPageAllocator::Install(static_cast<uint32_t>(AllocationCap())); }
    void TearDown() override { GuardPageAllocator::Uninstall(); }

    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        const uint32_t nLive = GuardPageAllocator::LiveBlocks();
        GuardPageAllocator::ResetRefused();
        {
            codec_test::MemoryFileInterface file(input);
            NXSKovara2::ThreadObject thread;
            const int nResult = thread.RestoreState(&file, nullptr, nullptr);
            check.Expect(nResult == 0 || nResult == 1, "result other than 0 and 1");
            check.Expect(static_cast<uint64_t>(thread.GetBase()) + thread.GetLength() ==
                             NXSKovara2::ThreadObject::StackTop,
                         "a stack that does not end at 0x1000000");
            if (nResult != 0) {
                check.Expect(!check.Intact(), "seed refused");
            } else {
                // Not attached: a restored mode starts no host thread here.
                const Fuzz::Bytes again = Save(thread);
                codec_test::MemoryFileInterface copy(again);
                NXSKovara2::ThreadObject second;
                check.Expect(second.RestoreState(&copy, nullptr, nullptr) == 0, "a saved state that reads back as bad");
                check.Expect(second.GetLocalValueCount() == thread.GetLocalValueCount(), "local values lost");
            }
        }
        if (GuardPageAllocator::RefusedRequests() != 0)
            check.Fail(Fuzz::kindReserve, "a VM buffer above the cap was asked for");
        if (GuardPageAllocator::LiveBlocks() != nLive)
            check.Fail(Fuzz::kindLeak, "VM buffers left after the thread was destroyed");
    }
};

Fuzz::Registration<ThreadStateReader> s_threadState;

} // namespace
