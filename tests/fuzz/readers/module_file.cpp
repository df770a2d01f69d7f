// The reader of Kovara2 executable module files, with the VM's buffers
// placed against guard pages (a host access past an image faults at once)
// and refused above the harness's allocation cap.  A module that loads is
// linked against registries and against itself, searched and listed, so
// that every offset the loader let through is used.
#include "fuzz_harness.h"

#include "module_peer_fixtures.h"
#include "support/guard_page_allocator.h"
#include "support/module_file_writer.h"

#include "common/qvxxs/nxs_instruction.h"
#include "common/qvxxs/nxs_module_maker.h"
#include "tests/support/codec/memory_file_interface.h"

namespace {

using qvxxs_test::GuardPageAllocator;

// Builds a small module of two functions that has a string, a native call, a patched jump, a class
// name with a reference and an initializer, so that mutations reach several tables of the file. A
// maker that fails gives no bytes.
Fuzz::Bytes SampleModule()
{
    NXSKovara2::ExecutableModuleMaker maker;
    maker.InitializeHeader();
    maker.BeginFunction(L"main");
    maker.EmitPush(9);
    maker.EmitMove(9, 8);
    maker.EmitLoad(1, 1, 9, 16);
    maker.EmitLoadString(L"module text");
    const uint32_t nJump = maker.EmitForwardJumpIfClear(1);
    maker.EmitNativeCall(L"KSystem::Thread::Wait");
    // The jump is patched once the native call is emitted, because its target is the position at
    // that moment: the jump then passes over the call.
    maker.PatchForwardJump(nJump, maker.GetPosition());
    maker.EmitPop(9);
    maker.EmitReturn();
    maker.EndFunction();
    maker.BeginFunction(L"helper");
    maker.EmitLoadReal(2, 2.5);
    maker.EmitReturn();
    maker.EndFunction();
    maker.GetHeader().nMainEntry = 0;
    maker.GetClassNames().Append(L"KSystem::Buffer", 15);
    // The reference points at the last four bytes of the code emitted so far, so it has to be
    // added after both functions are complete.
    maker.GetClassReferences().Add(maker.GetPosition() - 4);
    maker.GetInitializers().Add(0);
    if (maker.Finish() != 0)
        return Fuzz::Bytes();
    return qvxxs_test::ModuleFileBytes(maker);
}

class ModuleFileReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "module_file"; }
    uint32_t SeedNumber() const override { return 0x6B32; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("maker", SampleModule()));
        for (const qvxxs_peer::Fixture &fixture : qvxxs_peer::kFixtures)
            seeds.push_back(
                Fuzz::MakeSeed(fixture.pszName, Fuzz::Bytes(fixture.pBytes, fixture.pBytes + fixture.nSize)));
        // Runs after the maker's module and the fixtures are both in the list, so that all of them
        // get the same boundary and field.
        for (Fuzz::Seed &seed : seeds) {
            seed.boundaries.push_back(64);
            seed.fields.push_back(8);
        }
    }
    void SetUp() override { GuardPageAllocator::Install(static_cast<uint32_t>(AllocationCap())); }
    void TearDown() override { GuardPageAllocator::Uninstall(); }

    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // The count before the input is the base for the leak check. The inner block ends the life
        // of the module and its file before the counts are compared; without it the module's own
        // live buffers would look like a leak.
        const uint32_t nLive = GuardPageAllocator::LiveBlocks();
        GuardPageAllocator::ResetRefused();
        {
            codec_test::MemoryFileInterface file(input);
            NXSKovara2::ExecutableModule module;
            const int nResult = module.ReadModule(&file);
            check.Expect(nResult == 0 || nResult == 1, "result other than 0 and 1");
            if (nResult != 0) {
                // A mutated input may be refused; an unchanged seed may not.
                check.Expect(!check.Intact(), "seed refused");
            } else {
                check.Expect(module.CheckCodeOffsets() == 0, "a loaded module with an offset outside its code");
                Exercise(module);
            }
        }
        if (GuardPageAllocator::RefusedRequests() != 0)
            check.Fail(Fuzz::kindReserve, "a VM buffer above the cap was asked for");
        if (GuardPageAllocator::LiveBlocks() != nLive)
            check.Fail(Fuzz::kindLeak, "VM buffers left after the module was destroyed");
    }

private:
    // Links the loaded module, then walks its code from offset 0 to the end, decoding each
    // instruction and looking up the function at its offset.
    static void Exercise(NXSKovara2::ExecutableModule &module)
    {
        NXSKovara2::NameList classes, natives;
        classes.Add(L"KSystem::Thread", 15);
        module.Link(3, &classes, &natives);
        KSystem::KPointerArray<NXSKovara2::ExecutableModule> modules;
        // The list holds a null entry ahead of the module itself, so LinkExternals meets both an
        // empty place and a module that looks for names in its own tables.
        modules.Add(nullptr);
        modules.Add(&module);
        module.LinkExternals(modules);
        const NXSKovara2::DualBufferObject &code = module.GetCodeImage();
        const uint8_t *pCode = code.GetData();
        uint32_t nAt = 0;
        while (nAt < code.GetLength()) {
            NXSKovara2Processor::InstructionInfo info = {};
            info.nFlags = NXSKovara2Processor::InstructionInfo::flagText;
            // The decoder is told how many bytes are left, which shrinks with nAt, so an
            // instruction cut off by the end of the code is seen as cut off. The loop moves on by
            // the decoded length and so relies on it being at least 1.
            NXSKovara2Processor::DecodeBounded(&info, pCode + nAt, code.GetLength() - nAt);
            const NXSKovara2::FunctionInfo *pInfo = nullptr;
            module.FindFunctionAt(nAt, &pInfo);
            nAt += static_cast<uint32_t>(info.nLength);
        }
    }
};

Fuzz::Registration<ModuleFileReader> s_moduleFile;

} // namespace
