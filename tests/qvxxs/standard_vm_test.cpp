// The standard VM: address translation, handles and tables, module attach
// and detach with their segment handles, function lookup, file opening,
// the size settings, object registration and removal, the reset, and the
// VM lock.
#include <gtest/gtest.h>

#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/qvxxs/nxs_processor.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "base/nsl_word_wait.h"
#include "win32/kovara/ksys_platform.h"

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace NXSKovara2;

namespace {

// Counts its life: closes and destructions.
class CountedObject : public Object
{
public:
    // Either counter may be null, and then that event is not counted. Counters passed in must
    // outlive the object, so a test declares them before the VM that will destroy it.
    explicit CountedObject(int *pCloses = nullptr, int *pDeaths = nullptr) : m_pCloses(pCloses), m_pDeaths(pDeaths) {}
    ~CountedObject() override
    {
        if (m_pDeaths != nullptr)
            ++*m_pDeaths;
    }
    const wchar_t *GetVMClassName() override { return L"Test::Counted"; }
    // Counted apart from the destructor, so a test can tell that an object was both closed and
    // destroyed, and each exactly once.
    void CloseObject(VirtualMachine *, NXSKovara2Processor::Context *) override
    {
        if (m_pCloses != nullptr)
            ++*m_pCloses;
    }
    int *m_pCloses;
    int *m_pDeaths;
};

// Gives an unattached module whose code is nothing but nop bytes. The caller stays the owner:
// AttachModule gets the bare pointer and DetachModule leaves the module alive, so a test can still
// query it afterwards.
std::unique_ptr<ExecutableModule> NewModule(uint32_t nCodeLength = 8)
{
    std::unique_ptr<ExecutableModule> pModule(new ExecutableModule);
    pModule->GetCodeImage().Allocate(nCodeLength, 0);
    memset(pModule->GetCodeImage().GetData(), NXSKovara2Processor::opNop, nCodeLength);
    return pModule;
}

// Enters a function covering the code offsets nStart up to, but not including, nStart + nSize. The
// length handed to the table excludes the terminating null.
void AddFunction(ExecutableModule &module, const wchar_t *pwszName, uint32_t nStart, int32_t nSize)
{
    FunctionInfo *pInfo = new FunctionInfo;
    pInfo->nStart = nStart;
    pInfo->nSize = nSize;
    module.GetFunctions().Set(pwszName, static_cast<uint32_t>(wcslen(pwszName)), pInfo);
}

// The VM lock, with the system's address waits and on the critical section
// kept for systems without them: recursive, held against other threads
// until its last leave, a leave by a thread that does not hold it ignored,
// and exclusive when threads contend for it.
TEST(StandardVM, TheVMLockIsRecursiveExclusiveAndIgnoresOtherThreadsLeaves)
{
    for (const bool bWords : {true, false})
    {
        SCOPED_TRACE(bWords ? "address waits" : "critical section");
        // The setting is changed only around the construction of the VM and put back at once, so
        // the lock has to pick its kind while it is being constructed. The VM lives on the heap to
        // keep that window this narrow.
        const bool bWas = nslEnableWordWaits(bWords);
        std::unique_ptr<StandardVM> pVM(new StandardVM);
        nslEnableWordWaits(bWas);
        StandardVM &vm = *pVM;

        volatile bool bEntered = false;
        vm.LockVM();
        vm.LockVM();
        // Joined before anything else happens, with the lock held twice. If this leave counted,
        // one hold would remain, the next UnlockVM would free the lock and the taker would get in
        // during the pause.
        std::thread foreign([&] { vm.UnlockVM(); });
        foreign.join();
        // Blocks in LockVM until the main thread has left twice; the flag is set only once the
        // lock is owned.
        std::thread taker([&] {
            vm.LockVM();
            __atomic_store_n(&bEntered, true, __ATOMIC_SEQ_CST);
            vm.UnlockVM();
        });
        vm.UnlockVM();
        // Still held once: the taker must stay out (a broken lock lets it
        // in within this pause; a sound one never fails here).
        KSystem::Sleep(50);
        EXPECT_FALSE(__atomic_load_n(&bEntered, __ATOMIC_SEQ_CST)) << "entered before the last leave";
        vm.UnlockVM();
        // The join orders the taker's write before the plain read of the flag that follows.
        taker.join();
        EXPECT_TRUE(bEntered);

        // Contended: plain increments under the lock lose nothing.
        constexpr int kThreads = 4;
        constexpr int kRounds = 20000;
        int nCount = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kRounds; ++i)
                {
                    vm.LockVM();
                    // The second entry tests recursion under contention: the first leave below
                    // must keep the lock, and only the second may let another thread in.
                    vm.LockVM();
                    nCount = nCount + 1;
                    vm.UnlockVM();
                    vm.UnlockVM();
                }
            });
        for (std::thread &thread : threads)
            thread.join();
        // 4 threads of 20000 rounds give 80000. Two threads inside at once could read the same
        // value and lose an increment, leaving the sum short.
        EXPECT_EQ(kThreads * kRounds, nCount);
    }
}

TEST(StandardVM, TranslateAddressRanges)
{
    StandardVM vm;
    BufferObject *pBuffer = new BufferObject;
    // 16 bytes based at offset 0x100, so the valid offsets run from 0x100 to 0x10F.
    ASSERT_EQ(0, pBuffer->Allocate(16, 0x100));
    const Address address = vm.AddObject(pBuffer, 0);
    const ObjectHandle h = address.nHandle;
    uint8_t *p = pBuffer->GetData();
    // 0x10F is index 15: one byte ends exactly at the length 16, two bytes would end at 17 and
    // fail.
    EXPECT_EQ(p + 15, vm.TranslateAddress(0x10F, h, 1));
    EXPECT_EQ(nullptr, vm.TranslateAddress(0x10F, h, 2));
    EXPECT_EQ(p, vm.TranslateAddress(0x100, h, 16));
    // One below the base fails, although the handle is good.
    EXPECT_EQ(nullptr, vm.TranslateAddress(0xFF, h, 1));
    // An empty range at the very end is accepted and gives the pointer one past the last byte,
    // which is not null but must not be read.
    EXPECT_EQ(p + 16, vm.TranslateAddress(0x110, h, 0));
    // Sizes that would wrap a 32-bit sum fail.
    EXPECT_EQ(nullptr, vm.TranslateAddress(0x7FFFFFF0, h, 0x20));
    // Index 8 plus 0xFFFFFFF8 wraps to 0, and index 16 plus 0xFFFFFFF0 does too; a plain sum
    // compared with the length 16 would let both through.
    EXPECT_EQ(nullptr, vm.TranslateAddress(0x108, h, 0xFFFFFFF8));
    EXPECT_EQ(nullptr, vm.TranslateAddress(0x110, h, 0xFFFFFFF0));
    // The context's translations use the same range test.
    NXSKovara2Processor::Context context;
    // Translation needs nothing of the context but its VM; no stack or code is selected.
    context.m_pVM = &vm;
    EXPECT_EQ(p + 8, context.MapAddress(0x108, h, 8));
    // The fixed eight-byte form: index 8 + 8 is just 16 and fits, while 0x109 would end at 17.
    EXPECT_EQ(p + 8, context.MapAddress8(0x108, h));
    EXPECT_EQ(nullptr, context.MapAddress(0x109, h, 0xFFFFFFFF));
    EXPECT_EQ(nullptr, context.MapAddress8(0x109, h));
}

TEST(StandardVM, HandlesThatNameNothing)
{
    StandardVM vm;
    Object *pObject = new CountedObject;
    const ObjectHandle h = vm.AddObject(pObject, 0).nHandle;
    // The top byte of a handle is the table and the low 24 bits are the slot, so this is slot 0 of
    // table 7.
    EXPECT_EQ(0x07000000u, h);
    EXPECT_EQ(pObject, vm.LookupObject(h));
    BlockRecord record = {};
    // None of these tables holds anything in this VM. The lookup answers null and the buffer query
    // 0, and neither may fault on a table number out of range.
    for (uint32_t nTable : {0u, 2u, 3u, 10u, 100u, 255u})
    {
        EXPECT_EQ(nullptr, vm.LookupObject(nTable << 24)) << nTable;
        EXPECT_EQ(0, vm.GetObjectBuffer(&record, nTable << 24)) << nTable;
    }
    // An unused slot near the start, the highest slot a handle can express, and the code table
    // while no module is attached.
    EXPECT_EQ(nullptr, vm.LookupObject(h + 16));
    EXPECT_EQ(nullptr, vm.LookupObject(0x07FFFFFF));
    EXPECT_EQ(nullptr, vm.LookupObject(0x01000000));
    // An object without a block is found but translates nothing.
    EXPECT_EQ(0, vm.GetObjectBuffer(&record, h));
}

TEST(StandardVM, AttachDetachReusesTheFreePlace)
{
    StandardVM vm;
    std::vector<std::unique_ptr<ExecutableModule>> modules;
    for (int i = 0; i < 4; ++i)
        modules.push_back(NewModule());
    EXPECT_EQ(0, vm.AttachModule(modules[0].get()));
    EXPECT_EQ(1, vm.AttachModule(modules[1].get()));
    EXPECT_EQ(2, vm.AttachModule(modules[2].get()));
    // Detaching clears the module's own index and segment handles as well as the VM's tables,
    // while module 2 keeps its index.
    vm.DetachModule(modules[1].get());
    EXPECT_EQ(-1, modules[1]->GetModuleIndex());
    EXPECT_EQ(0u, modules[1]->GetCodeImage().GetHandle());
    EXPECT_EQ(0u, modules[1]->GetSharedImage().GetHandle());
    EXPECT_EQ(nullptr, vm.LookupObject(0x01000001));
    // The freed place 1 is taken again instead of a new place 3.
    EXPECT_EQ(1, vm.AttachModule(modules[3].get()));
    ExecutableModule &fourth = *modules[3];
    EXPECT_EQ(1, fourth.GetModuleIndex());
    // Each segment handle is its table number in the top byte with the module index below: 1 for
    // code, 4 for globals, 5 for constants and 6 for shared data.
    EXPECT_EQ(0x01000001u, fourth.GetCodeImage().GetHandle());
    EXPECT_EQ(0x04000001u, fourth.GetGlobalImage().GetHandle());
    EXPECT_EQ(0x05000001u, fourth.GetConstantImage().GetHandle());
    EXPECT_EQ(0x06000001u, fourth.GetSharedImage().GetHandle());
    EXPECT_EQ(&fourth.GetCodeImage(), vm.LookupObject(0x01000001));
    EXPECT_EQ(&fourth.GetSharedImage(), vm.LookupObject(0x06000001));
    EXPECT_EQ(&fourth, vm.GetModuleAt(1));
    EXPECT_EQ(3u, vm.GetModuleCount());
    EXPECT_EQ(2, vm.FindModuleIndex(modules[2].get()));
    EXPECT_EQ(-1, vm.FindModuleIndex(modules[1].get()));
    // The code image is padded with the undefined opcode.
    const DualBufferObject &image = fourth.GetCodeImage();
    // Fatal, because the loop below reads up to the capacity and proves nothing if no padding was
    // reserved.
    ASSERT_GE(image.GetCapacity(), image.GetLength() + NXSKovara2Processor::CodePadding);
    for (uint32_t i = image.GetLength(); i < image.GetCapacity(); ++i)
        EXPECT_EQ(NXSKovara2Processor::CodePaddingOpcode, image.GetData()[i]);
    // Loading runs the initializers on the call thread (here a ret).
    std::unique_ptr<ExecutableModule> pFifth = NewModule();
    // Must be in place before LoadModule, which runs the initializer registered at offset 0.
    pFifth->GetCodeImage().GetData()[0] = 0xD8;
    pFifth->GetInitializers().Add(0);
    EXPECT_EQ(nullptr, vm.LoadModule(pFifth.get(), 7));
    EXPECT_EQ(7, pFifth->GetModuleIndex());
    // The count is the highest used place plus one, not the number of modules: four are attached
    // here, at 0, 1, 2 and 7, and the places between stay empty.
    EXPECT_EQ(8u, vm.GetModuleCount());
    EXPECT_EQ(nullptr, vm.UnloadModule(pFifth.get()));
    EXPECT_EQ(-1, pFifth->GetModuleIndex());
    // The modules are declared after the VM and so die before it; detaching them keeps the VM from
    // holding pointers to destroyed modules.
    for (int i : {0, 2, 3})
        vm.DetachModule(modules[i].get());
}

TEST(StandardVM, FindAndLocateFunctions)
{
    StandardVM vm;
    std::unique_ptr<ExecutableModule> a = NewModule(64), b = NewModule(64);
    AddFunction(*a, L"main", 4, 8);
    AddFunction(*a, L"only_a", 40, 4);
    AddFunction(*b, L"main", 16, 8);
    AddFunction(*b, L"only_b", 24, 8);
    ASSERT_EQ(0, vm.AttachModule(a.get()));
    ASSERT_EQ(1, vm.AttachModule(b.get()));
    // Both modules have a "main"; the one at the lower index wins, giving offset 4 in module 0.
    // The second argument does not affect the result.
    Address found = vm.FindFunction(L"main", L"ignored");
    EXPECT_EQ(4u, found.nOffset);
    EXPECT_EQ(0x01000000u, found.nHandle);
    found = vm.FindFunction(L"only_b", nullptr);
    EXPECT_EQ(24u, found.nOffset);
    EXPECT_EQ(0x01000001u, found.nHandle);
    found = vm.FindFunction(L"missing", nullptr);
    // A miss is offset 0 with handle 0. A function that really starts at offset 0 still has a
    // nonzero code handle.
    EXPECT_EQ(0u, found.nOffset | found.nHandle);
    FunctionLocation location = {};
    // 0 means found: 26 lies inside only_b, which covers 24 to 31.
    EXPECT_EQ(0, vm.LocateFunction(&location, 26, 0x01000001));
    EXPECT_EQ(b.get(), location.pModule);
    ASSERT_NE(nullptr, location.pName);
    EXPECT_EQ(std::wstring(L"only_b"), std::wstring(location.pName->GetBuffer(), location.pName->GetLength()));
    EXPECT_EQ(24u, location.pFunction->nStart);
    // 50 is within the 64 bytes of code but in no function, and the next handle names a module
    // index that is not attached. Both answer 1.
    EXPECT_EQ(1, vm.LocateFunction(&location, 50, 0x01000001));
    EXPECT_EQ(1, vm.LocateFunction(&location, 26, 0x01000005));
    vm.DetachModule(a.get());
    vm.DetachModule(b.get());
}

// A file provider (or an environment) that records what it was asked.
class RecordingProvider : public KSystem::KSmartBuffer
{
public:
    RecordingProvider(std::vector<std::string> *pLog, const char *pszName, bool bOpens)
        : m_pLog(pLog), m_pszName(pszName), m_bOpens(bOpens)
    {}
    // Logs the request before answering, so a refusal shows too. Null passes the request on to the
    // next provider; a file returned belongs to whoever called OpenFile.
    KSystem::KFileInterface *OpenFile(const wchar_t *, int) override
    {
        m_pLog->push_back(m_pszName);
        return m_bOpens ? new KSystem::KSmartBuffer : nullptr;
    }
    std::vector<std::string> *m_pLog;
    const char *m_pszName;
    bool m_bOpens;
};

// An environment with fixed answers for the sizes, file opening and base path; the rest does
// nothing or reports absence.
class TestEnvironment : public KSystem::KEnvironmentInterface
{
public:
    explicit TestEnvironment(std::vector<std::string> *pLog) : m_pLog(pLog) {}
    bool GetEnvironmentString(KSystem::KString &, const wchar_t *) override { return false; }
    void GetApplicationName(KSystem::KString &) override {}
    void SetApplicationName(const wchar_t *) override {}
    bool IsEnabledKovara2JITCompiler() override { return false; }
    void EnableKovara2JITCompiler(bool) override {}
    bool IsEnabledKovara2JITBoundary() override { return false; }
    void EnableKovara2JITBoundary(bool) override {}
    uint64_t GetJITProcessorFeatures() override { return 0; }
    int GetMaxHeapBlock() override { return 0; }
    void SetMaxHeapBlock(int) override {}
    // This and the stack size of 8192 differ from the VM's own fallbacks, 61440 and 4096, so a
    // test can tell where a value came from.
    int GetHeapSize() override { return 123456; }
    void SetHeapSize(int) override {}
    int GetInitStackSize() override { return 8192; }
    void SetInitStackSize(int) override {}
    KSystem::KFileInterface *OpenFile(const wchar_t *, int) override
    {
        m_pLog->push_back("environment");
        return new KSystem::KSmartBuffer;
    }
    bool IsExistingFile(const wchar_t *) override { return false; }
    int QueryFileState(const wchar_t *, KSystem::FILE_STATE *) override { return 1; }
    unsigned int GetArchiveCount() override { return 0; }
    int FindArchive(const wchar_t *) override { return -1; }
    KSystem::KFileOpener *GetArchiveAt(unsigned int) override { return nullptr; }
    bool GetArchiveIdAt(KSystem::KString &, unsigned int) override { return false; }
    void AddArchive(KSystem::KFileOpener *, const wchar_t *) override {}
    int RemoveArchive(const wchar_t *) override { return -1; }
    void EnableArchive(const wchar_t *, bool) override {}
    bool CanOpenAllFileForWriting() override { return false; }
    void AcceptAllFileForWriting(bool) override {}
    KSystem::KFileOpener *GetSaveDirOpener() override { return nullptr; }
    void SetSaveDirOpener(KSystem::KFileOpener *) override {}
    KSystem::KString &GetBaseDirectory() override { return m_strBase; }
    void SetBaseDirectory(const wchar_t *) override {}
    KSystem::KString &MakeBasePath(KSystem::KString &strResult, const wchar_t *pwszRelative) override
    {
        strResult.SetString(L"base\\");
        strResult.AppendText(pwszRelative);
        return strResult;
    }
    std::vector<std::string> *m_pLog;
    KSystem::KString m_strBase;
};

TEST(StandardVM, OpenFileRouting)
{
    std::vector<std::string> log;
    // Declared before the VM, which keeps a bare pointer to it.
    TestEnvironment environment(&log);
    StandardVM vm;
    vm.SetEnvironment(&environment);
    std::unique_ptr<ExecutableModule> a = NewModule(), b = NewModule();
    a->SetFileProvider(new RecordingProvider(&log, "a", false));
    b->SetFileProvider(new RecordingProvider(&log, "b", true));
    vm.AttachModule(a.get());
    vm.AttachModule(b.get());
    // The standard streams go straight to a file.
    KSystem::KFileInterface *pFile = vm.OpenFile(L"<stdout>", 0x04);
    EXPECT_NE(nullptr, pFile);
    delete pFile;
    // Neither the providers nor the environment was asked, though two of the three would have
    // opened a file.
    EXPECT_TRUE(log.empty());
    // The providers in module order, the first file wins.
    pFile = vm.OpenFile(L"data\\x.bin", 0x12);
    EXPECT_NE(nullptr, pFile);
    delete pFile;
    // The first provider refuses, the second opens, and the environment is never reached. The
    // flags 0x12 are 0x10 and 0x02, so bit 4 is clear.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), log);
    // Flag 4 skips them; the environment opens.
    log.clear();
    pFile = vm.OpenFile(L"data\\x.bin", 0x04 | 0x02);
    EXPECT_NE(nullptr, pFile);
    delete pFile;
    EXPECT_EQ((std::vector<std::string>{"environment"}), log);
    KSystem::KString expanded;
    EXPECT_EQ(std::wstring(L"base\\p.txt"), std::wstring(vm.ExpandPath(expanded, L"p.txt").GetBuffer()));
    vm.DetachModule(a.get());
    vm.DetachModule(b.get());
}

TEST(StandardVM, SizeSettingsFallBack)
{
    // The process-wide default is saved and cleared so that the VM's built-in sizes show. Use only
    // EXPECT until it is restored: a failing ASSERT would return early and leave the changed
    // pointer to later tests.
    KSystem::KEnvironmentInterface *pDefault = KSystem::KEnvironmentInterface::m_pDefault;
    KSystem::KEnvironmentInterface::m_pDefault = nullptr;
    {
        StandardVM vm;
        EXPECT_EQ(4096u, vm.GetInitialStackSize());
        EXPECT_EQ(61440u, vm.GetHeapSize());
        std::vector<std::string> log;
        TestEnvironment environment(&log);
        // This environment is destroyed before the VM, so the pointer has to be taken back out
        // before the block ends.
        vm.SetEnvironment(&environment);
        EXPECT_EQ(8192u, vm.GetInitialStackSize());
        EXPECT_EQ(123456u, vm.GetHeapSize());
        std::unique_ptr<ExecutableModule> module = NewModule();
        // A nonzero size in the module's header overrides the environment, while 0 leaves the
        // choice to it.
        module->GetHeader().nStackSize = 0x10000;
        module->GetHeader().nHeapSize = 0;
        vm.AttachModule(module.get());
        EXPECT_EQ(0x10000u, vm.GetInitialStackSize());
        EXPECT_EQ(123456u, vm.GetHeapSize());
        // Changed after attaching and still seen: the header is consulted at each call, not copied
        // at attach.
        module->GetHeader().nHeapSize = 777;
        EXPECT_EQ(777u, vm.GetHeapSize());
        vm.DetachModule(module.get());
        // The default environment when the VM has none of its own.
        vm.SetEnvironment(nullptr);
        KSystem::KEnvironmentInterface::m_pDefault = &environment;
        EXPECT_EQ(8192u, vm.GetInitialStackSize());
        EXPECT_EQ(&environment, vm.GetEnvironment());
        // The default points at a local object and must not outlive this block.
        KSystem::KEnvironmentInterface::m_pDefault = nullptr;
    }
    KSystem::KEnvironmentInterface::m_pDefault = pDefault;
}

TEST(StandardVM, ObjectsByKindAndTheirRemoval)
{
    int nCloses = 0, nDeaths = 0;
    StandardVM vm;
    // The kind selects the heap: 2 goes to table 8 and 3 to table 9, while 0, 1 and the unknown 5
    // all land in table 7, in successive slots.
    EXPECT_EQ(0x07000000u, vm.AddObject(new CountedObject(&nCloses, &nDeaths), 0).nHandle);
    EXPECT_EQ(0x08000000u, vm.AddObject(new CountedObject(&nCloses, &nDeaths), 2).nHandle);
    EXPECT_EQ(0x09000000u, vm.AddObject(new CountedObject(&nCloses, &nDeaths), 3).nHandle);
    EXPECT_EQ(0x07000001u, vm.AddObject(new CountedObject(&nCloses, &nDeaths), 5).nHandle);
    EXPECT_EQ(0x07000002u, vm.AddObject(new CountedObject(&nCloses, &nDeaths), 1).nHandle);
    // Put at a chosen slot of a heap; other tables give 0.
    CountedObject *pPlaced = new CountedObject(&nCloses, &nDeaths);
    EXPECT_EQ(0x08000020u, vm.PutObjectAt(0, 0x08000020, pPlaced).nHandle);
    EXPECT_EQ(0x08000020u, pPlaced->GetHandle());
    // On the stack, so the VM must refuse it; had it been stored, the later reset would delete an
    // object that was never allocated.
    CountedObject stray;
    EXPECT_EQ(0u, vm.PutObjectAt(0, 0x04000001, &stray).nHandle);
    // A forged handle beyond a heap's count removes nothing and does not
    // grow the heap.
    const uint32_t nCount = vm.GetHeap(7).GetCount();
    vm.RemoveObject(0, 0x07FFFFFF, nullptr);
    vm.RemoveObject(0, 0x07000100, nullptr);
    EXPECT_EQ(nCount, vm.GetHeap(7).GetCount());
    EXPECT_EQ(0, nCloses + nDeaths);
    vm.RemoveObject(0, 0x07000001, nullptr);
    EXPECT_EQ(1, nCloses);
    EXPECT_EQ(1, nDeaths);
    EXPECT_EQ(nullptr, vm.LookupObject(0x07000001));
    vm.RemoveObject(0, 0x09000000, nullptr);
    EXPECT_EQ(2, nDeaths);
    // Table 4 belongs to module globals and is no heap, so nothing is removed; the totals below
    // would show it otherwise.
    vm.RemoveObject(0, 0x04000000, nullptr);
    EXPECT_EQ(0u, NXSKovara2Processor::countAssertLocked);
    // ResetTables closes and destroys each remaining object once.
    vm.ResetTables();
    // Six objects were stored, five added and one placed. Two were removed above, so the reset
    // accounts for the remaining four.
    EXPECT_EQ(6, nCloses);
    EXPECT_EQ(6, nDeaths);
    EXPECT_EQ(0u, vm.GetHeap(7).GetLiveCount() + vm.GetHeap(8).GetLiveCount() + vm.GetHeap(9).GetLiveCount());
    EXPECT_EQ(1u, vm.GetDefaultHeapKind());
    vm.AddObject(new CountedObject(&nCloses, &nDeaths), 0);
    vm.Terminate();
    // Terminate also destroys what the heaps still hold, here the one object added after the
    // reset.
    EXPECT_EQ(7, nDeaths);
}

TEST(StandardVM, TerminateForgetsTheModules)
{
    StandardVM vm;
    std::unique_ptr<ExecutableModule> module = NewModule();
    ASSERT_EQ(0, vm.AttachModule(module.get()));
    // Initializing the VM keeps modules that are already attached.
    vm.InitializeVM();
    EXPECT_NE(nullptr, vm.LookupObject(0x01000000));
    // The module is still owned by the test's pointer, so Terminate may only drop its entries;
    // deleting it would free it twice. No DetachModule is needed afterwards.
    vm.Terminate();
    EXPECT_EQ(0u, vm.GetModuleCount());
    EXPECT_EQ(nullptr, vm.LookupObject(0x01000000));
    EXPECT_EQ(nullptr, vm.LookupObject(0x04000000));
}

} // namespace
