// The reader of whole Kovara2 VM states (a saved game's form), with the VM's
// buffers placed against guard pages and refused above the harness's cap.
// A state that restores is saved again (that save must restore too) and its
// heap buffers are used: blocks allocated, written, moved and freed, so that
// every block chain the restore let through is walked.
#include "fuzz_harness.h"

#include "support/guard_page_allocator.h"
#include "support/vm_state_fixture.h"

#include "common/qvxxs/nxs_heap_buffer.h"
#include "common/qvxxs/nxs_processor.h"

#include <cstring>
#include <string>

namespace {

using qvxxs_test::GuardPageAllocator;

class VMStateReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "vm_state"; }
    uint32_t SeedNumber() const override { return 0x5653; }
    uint32_t ShortCount() const override { return 300; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        qvxxs_test::NoEnvironment none;
        {
            NXSKovara2::StandardVM vm;
            qvxxs_test::FillSampleVM(vm, true);
            seeds.push_back(Fuzz::MakeSeed("with_main_thread", qvxxs_test::SaveVMState(vm)));
        }
        {
            // Without a main thread the stream has no names: the reader's
            // VM registers the sample's.
            NXSKovara2::StandardVM vm;
            qvxxs_test::FillSampleVM(vm, false);
            seeds.push_back(Fuzz::MakeSeed("heap_only", qvxxs_test::SaveVMState(vm)));
            m_names.clear();
            for (uint32_t i = 0; i < vm.GetClassRegistry().GetLength(); ++i) {
                const KSystem::KString *pName = vm.GetClassRegistry().GetAt(i);
                m_names.push_back(std::wstring(pName->GetBuffer(), pName->GetLength()));
            }
        }
        for (Fuzz::Seed &seed : seeds)
            seed.boundaries.push_back(4);
    }
    void SetUp() override
    {
        NXSKovara2Processor::Initialize();
        GuardPageAllocator::Install(static_cast<uint32_t>(AllocationCap()));
        // The process-wide objects a VM makes on first use exist before the
        // first input is counted.
        std::vector<Fuzz::Seed> seeds;
        MakeSeeds(seeds);
        Fuzz::Check check;
        Read(seeds[0].bytes, check);
    }
    void TearDown() override { GuardPageAllocator::Uninstall(); }

    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        qvxxs_test::NoEnvironment none;
        const uint32_t nLive = GuardPageAllocator::LiveBlocks();
        GuardPageAllocator::ResetRefused();
        {
            NXSKovara2::StandardVM vm;
            Prepare(vm);
            const int nResult = qvxxs_test::RestoreVMState(vm, input);
            check.Expect(nResult == 0 || nResult == 1, "result other than 0 and 1");
            if (nResult != 0) {
                check.Expect(!check.Intact(), "seed refused");
            } else {
                const qvxxs_test::Bytes again = qvxxs_test::SaveVMState(vm);
                check.Expect(!check.Intact() || again == input, "seed saved back differently");
                if (!again.empty()) {
                    NXSKovara2::StandardVM second;
                    Prepare(second);
                    check.Expect(qvxxs_test::RestoreVMState(second, again) == 0, "a restored state saved unreadably");
                }
                Exercise(vm);
            }
        }
        if (GuardPageAllocator::RefusedRequests() != 0)
            check.Fail(Fuzz::kindReserve, "a VM buffer above the cap was asked for");
        if (GuardPageAllocator::LiveBlocks() != nLive)
            check.Fail(Fuzz::kindLeak, "VM buffers left after the VM was destroyed");
    }

private:
    void Prepare(NXSKovara2::StandardVM &vm)
    {
        for (const std::wstring &name : m_names)
            vm.RegisterClass(name.c_str());
    }

    // Blocks through every restored heap buffer: the current one and the
    // scan of the list meet each chain.
    static void Exercise(NXSKovara2::StandardVM &vm)
    {
        using NXSKovara2::Address;
        NXSKovara2::ObjectHeap &heap = vm.GetHeap(7);
        for (uint32_t i = 0; i < heap.GetCount(); ++i) {
            NXSKovara2::Object *pObject = heap.GetAt(i);
            if (pObject == nullptr || pObject->GetRuntimeClass() != &NXSKovara2::HeapBufferObject::m_RuntimeClass)
                continue;
            NXSKovara2::HeapBufferObject *pHeap = static_cast<NXSKovara2::HeapBufferObject *>(pObject);
            for (uint32_t nOffset = 0; nOffset < pHeap->GetLength(); nOffset += 8)
                pHeap->GetAllocatedSize(nOffset);
        }
        Address blocks[6];
        for (uint32_t i = 0; i < 6; ++i) {
            const uint32_t nSize = 8 + i * 150;
            blocks[i] = vm.AllocateMemory(nSize, 0);
            void *p = vm.TranslateAddress(blocks[i].nOffset, blocks[i].nHandle, nSize);
            if (p != nullptr)
                std::memset(p, 0xA5, nSize);
        }
        blocks[2] = vm.ReallocateMemory(blocks[2], 600);
        blocks[3] = vm.ReallocateMemory(blocks[3], 4000);
        for (const Address &address : blocks)
            if (address.nHandle != 0)
                vm.FreeMemory(address, nullptr);
        // Offsets that name no block change nothing.
        for (uint32_t i = 0; i < heap.GetCount(); ++i) {
            NXSKovara2::Object *pObject = heap.GetAt(i);
            if (pObject != nullptr && pObject->GetRuntimeClass() == &NXSKovara2::HeapBufferObject::m_RuntimeClass)
                vm.FreeMemory(Address{12, pObject->GetHandle()}, nullptr);
        }
    }

    std::vector<std::wstring> m_names;
};

Fuzz::Registration<VMStateReader> s_vmState;

} // namespace
