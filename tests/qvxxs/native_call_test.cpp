// Natives and object factories of the standard VM: the look-up order (map,
// program exports, built-in tables, intrinsics), the export form of names,
// the caches, system calls with their failure text, WaitContext and the
// format engine over VM arguments.
#include <gtest/gtest.h>

#include "common/qvxxs/nxs_module_maker.h"
#include "common/qvxxs/nxs_native_tables.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "support/guard_page_allocator.h"
#include "support/module_file_writer.h"
#include "support/test_natives.h"
#include "tests/support/codec/code_stream_helpers.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_synchronism.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

using namespace NXSKovara2;
using namespace NXSKovara2Processor;
using qvxxs_test::BoxCapture;
using qvxxs_test::ShellMachine;

namespace {

// Shared by the tests that run CountingFactory, so a test sets it to 0 before it counts.
std::atomic<int> g_nFactoryCalls(0);

Object *CountingFactory(Context *, int)
{
    ++g_nFactoryCalls;
    return new BufferObject;
}

// Gives nullptr where CountingFactory gives an object, so the result of a creation shows which of
// the two factories ran.
Object *OtherFactory(Context *, int)
{
    return nullptr;
}

// A native returns nullptr for success and a failure text otherwise. The tests here compare this
// function's address and do not run it.
const wchar_t *ReplacementRead(Context *pContext, void *)
{
    pContext->m_registers[registerAcc] = 0x5EAD;
    return nullptr;
}

// Builds the result from pointer and length, so the comparison covers exactly the characters the
// string reports.
std::wstring ExportName(const wchar_t *pwszName)
{
    KSystem::KString str;
    StandardVM::MakeExportName(str, pwszName);
    return std::wstring(str.GetBuffer(), str.GetLength());
}

TEST(NativeCalls, ExportFormOfNames)
{
    // A pair of colons and a lone colon each become one underscore: "KSystem::Thread::Begin" gives
    // "KSystem_Thread_Begin" and "a:b" gives "a_b". Different spellings can therefore share one
    // export form, which the bridge name test below depends on.
    const struct
    {
        const wchar_t *pwszName;
        const wchar_t *pwszExport;
    } rows[] = {
        {L"KSystem::Thread::Begin", L"KSystem_Thread_Begin"},
        {L"a:b", L"a_b"},
        {L":", L"_"},
        {L"A::B::C::D", L"A_B_C_D"},
        {L"Plain", L"Plain"},
        {L"", L""},
    };
    for (const auto &row : rows)
        EXPECT_EQ(row.pwszExport, ExportName(row.pwszName)) << row.pwszName;
}

// Neighbours in the built-in table must compare strictly less, which rules out duplicates as well
// as wrong order. Writing the bound as i + 1 < count keeps the unsigned arithmetic from wrapping
// if the table were empty.
TEST(NativeCalls, FactoriesResolveThroughMapExportsAndTable)
{
    // The built-in table is sorted and holds the VM's own factories.
    for (uint32_t i = 0; i + 1 < countObjectFactories; ++i)
        EXPECT_LT(NameList::Compare(tableObjectFactories[i].pwszName,
                                    static_cast<uint32_t>(wcslen(tableObjectFactories[i].pwszName)),
                                    tableObjectFactories[i + 1].pwszName,
                                    static_cast<uint32_t>(wcslen(tableObjectFactories[i + 1].pwszName))),
                  0);
    // The length is passed apart from the text: "KSystem_Buffer" has 14 characters. The
    // 13-character prefix on the next line must find nothing, so a match has to be exact.
    ASSERT_NE(nullptr, FindObjectFactoryEntry(L"KSystem_Buffer", 14));
    EXPECT_EQ(nullptr, FindObjectFactoryEntry(L"KSystem_Buffe", 13));
    {
        // A map entry comes first.
        StandardVM vm;
        // The map key is "nxs_new_object_" followed by the export form, while ResolveFactory takes
        // the class name with its colons and builds that key itself.
        vm.RegisterNative(L"nxs_new_object_KSystem_Buffer", reinterpret_cast<void *>(&CountingFactory));
        EXPECT_EQ(&CountingFactory, vm.ResolveFactory(L"KSystem::Buffer"));
    }
    // Without it, the program's own export of that name.
    StandardVM vm;
    // Nothing was registered on this second VM, and the entry made above belonged to the VM of the
    // inner block, so the address found here has to come from the program's export.
    EXPECT_EQ(reinterpret_cast<void *>(&nxs_new_object_KSystem_Buffer),
              vm.FindRegisteredNative(L"nxs_new_object_KSystem_Buffer"));
    EXPECT_EQ(&nxs_new_object_KSystem_Buffer, vm.ResolveFactory(L"KSystem::Buffer"));
    EXPECT_EQ(&nxs_new_object_KSystem_Reference, vm.ResolveFactory(L"KSystem::Reference"));
    EXPECT_EQ(nullptr, vm.ResolveFactory(L"KSystem::NoSuchClass"));

    // NewObjectByClass works on the index that RegisterClass returns, not on the name. The new
    // object is not in a heap here, so the test deletes it.
    const int nClass = vm.RegisterClass(L"KSystem::DualBuffer");
    Object *pObject = vm.NewObjectByClass(nullptr, nClass);
    ASSERT_NE(nullptr, pObject);
    EXPECT_STREQ(L"KSystem::DualBuffer", pObject->GetVMClassName());
    delete pObject;
    // A registered class without a factory, an index far above the registered ones and a negative
    // index all give nullptr.
    EXPECT_EQ(nullptr, vm.NewObjectByClass(nullptr, vm.RegisterClass(L"No::Class")));
    EXPECT_EQ(nullptr, vm.NewObjectByClass(nullptr, 1000));
    EXPECT_EQ(nullptr, vm.NewObjectByClass(nullptr, -1));
}

TEST(NativeCalls, FactoryCacheIsFilledOncePerIndex)
{
    StandardVM vm;
    vm.RegisterNative(L"nxs_new_object_Test_Thing", reinterpret_cast<void *>(&CountingFactory));
    const int nClass = vm.RegisterClass(L"Test::Thing");
    g_nFactoryCalls = 0;
    // The first creation resolves the index and stores CountingFactory for it, bringing the count
    // to 1.
    delete vm.NewObjectByClass(nullptr, nClass);
    // A later registration does not reach an index already resolved.
    vm.RegisterNative(L"nxs_new_object_Test_Thing", reinterpret_cast<void *>(&OtherFactory));
    // The stored factory runs again, so the object is not null and the count reaches 2. Had the
    // name been looked up afresh, OtherFactory would have given nullptr and left the count at 1.
    Object *pSecond = vm.NewObjectByClass(nullptr, nClass);
    EXPECT_NE(nullptr, pSecond);
    delete pSecond;
    EXPECT_EQ(2, g_nFactoryCalls);
    // A failed resolution is cached too.
    const int nMissing = vm.RegisterClass(L"Test::Later");
    // This lookup fails and the failure is kept for the index, so registering a working factory
    // afterwards does not change the next result.
    EXPECT_EQ(nullptr, vm.NewObjectByClass(nullptr, nMissing));
    vm.RegisterNative(L"nxs_new_object_Test_Later", reinterpret_cast<void *>(&CountingFactory));
    EXPECT_EQ(nullptr, vm.NewObjectByClass(nullptr, nMissing));
}

TEST(NativeCalls, NativesResolveInOrder)
{
    StandardVM vm;
    // Shows that no other source knows this name, so the address found after the registration can
    // come from the map alone.
    EXPECT_EQ(nullptr, vm.ResolveNativeCall(L"KSystem::File::Read"));
    vm.RegisterNative(L"nxs_nakedcall_KSystem_File_Read", reinterpret_cast<void *>(&ReplacementRead));
    EXPECT_EQ(&ReplacementRead, vm.ResolveNativeCall(L"KSystem::File::Read"));
    // The program's export, then the intrinsics by their own names.
    EXPECT_EQ(&nxs_nakedcall_Test_Exported, vm.ResolveNativeCall(L"Test::Exported"));
    // The expected function is searched by name in the intrinsic table, so the test does not
    // depend on the order of its rows.
    NativeFunction pfnMemset = nullptr;
    for (uint32_t i = 0; i < countSysCall; ++i)
        if (strcmp(entrySysCall[i].pszName, "memset") == 0)
            pfnMemset = entrySysCall[i].pfnFunction;
    EXPECT_NE(nullptr, pfnMemset);
    EXPECT_EQ(pfnMemset, vm.ResolveNativeCall(L"memset"));
    // One letter too few and one too many both fail: intrinsic names match as a whole, not by
    // prefix.
    EXPECT_EQ(nullptr, vm.ResolveNativeCall(L"memse"));
    EXPECT_EQ(nullptr, vm.ResolveNativeCall(L"memsett"));
    // A negative count registers up to the first row without a name.
    const NativeRegistration rows[] = {
        {L"nxs_nakedcall_A", reinterpret_cast<void *>(&ReplacementRead)},
        {L"nxs_nakedcall_B", reinterpret_cast<void *>(&ReplacementRead)},
        {nullptr, nullptr},
        {L"nxs_nakedcall_C", reinterpret_cast<void *>(&ReplacementRead)},
    };
    // Registers A and B and stops at the null row, so C stays unknown until the call below passes
    // its row with an explicit count of 1.
    vm.RegisterNatives(rows, -1);
    EXPECT_EQ(&ReplacementRead, vm.ResolveNativeCall(L"A"));
    EXPECT_EQ(&ReplacementRead, vm.ResolveNativeCall(L"B"));
    EXPECT_EQ(nullptr, vm.ResolveNativeCall(L"C"));
    vm.RegisterNatives(rows + 3, 1);
    EXPECT_EQ(&ReplacementRead, vm.ResolveNativeCall(L"C"));
}

TEST(NativeCalls, ModuleCodeCallsNatives)
{
    BoxCapture boxes;
    ShellMachine m;
    // Each function pushes its registers as 8-byte slots and removes them itself after the native
    // returns: two registers need add.sp 16, four need add.sp 32. The native's result is left in
    // the accumulator, where the test reads it.
    ASSERT_TRUE(m.Load(".function sum\n"
                       "  move r1,40\n"
                       "  move r2,2\n"
                       "  push r1,2\n"
                       "  .native Test::Add\n"
                       "  add.sp 16\n"
                       "  ret\n"
                       ".end\n"
                       ".function twice\n"
                       "  move r1,21\n"
                       "  push r1\n"
                       "  .native Test::Exported\n"
                       "  add.sp 8\n"
                       "  ret\n"
                       ".end\n"
                       ".function log\n"
                       "  move r1,1\n"
                       "  move r2,2\n"
                       "  move r3,3\n"
                       "  move r4,4\n"
                       "  push r1,4\n"
                       "  .native Test::Log\n"
                       "  add.sp 32\n"
                       "  ret\n"
                       ".end\n"
                       ".function fail\n"
                       "  .native Test::Fail\n"
                       "  ret\n"
                       ".end\n"));
    EXPECT_EQ(nullptr, m.Call("sum"));
    EXPECT_EQ(42u, m.Reg(registerAcc));
    EXPECT_EQ(nullptr, m.Call("twice"));
    EXPECT_EQ(42u, m.Reg(registerAcc));
    // Discards entries left by earlier calls, so the size of 1 checked below counts this call
    // alone.
    qvxxs_test::TakeNativeLog();
    EXPECT_EQ(nullptr, m.Call("log"));
    const auto log = qvxxs_test::TakeNativeLog();
    ASSERT_EQ(1u, log.size());
    // r1 to r4 hold 1 to 4, so finding 1 in slot 0 and 4 in slot 3 shows that the registers reach
    // the native in ascending order.
    EXPECT_EQ(1u, log[0].slots[0]);
    EXPECT_EQ(4u, log[0].slots[3]);
    EXPECT_EQ(&m.Shell().GetContext(), log[0].pContext);
    // The native's failure text ends the function and comes back through Call; the capture must
    // also hold exactly one box text.
    EXPECT_STREQ(L"test failure", m.Call("fail"));
    EXPECT_EQ(1u, boxes.texts.size());
}

TEST(NativeCalls, CallsIntoVMCodeOnTheVMsThreads)
{
    BoxCapture boxes;
    ShellMachine m;
    // add2 takes its two arguments from the stack at sp+8 and sp+16, and its sum in acc becomes
    // the return value of the VM's call methods.
    ASSERT_TRUE(m.Load(".function add2\n"
                       "  load.64 acc,[sp+8]\n"
                       "  load.64 r1,[sp+16]\n"
                       "  add acc,r1\n"
                       "  ret\n"
                       ".end\n"
                       ".function fail\n"
                       "  .native Test::Fail\n"
                       "  ret\n"
                       ".end\n"));
    const uint64_t nAdd = m.Function("add2");
    // A 64-bit VM address carries the offset in its low 32 bits and the object handle in its high
    // 32 bits; Address takes them in that order.
    const Address add{static_cast<uint32_t>(nAdd), static_cast<uint32_t>(nAdd >> 32)};
    const uint64_t arguments[2] = {40, 2};
    EXPECT_EQ(42u, m.VM().CallFunction(add, arguments, 2));
    EXPECT_EQ(42u, m.VM().CallFunctionPooled(add, arguments, 2));
    // The object at data 0 has its method table at data 16.
    const uint64_t nTable = m.DataAddress(16);
    memcpy(m.Data(), &nTable, 8);
    // Method 2 of the table lies at data offset 16 + 8 * 2 = 32. The virtual calls below pass
    // index 2 and reach add2 through it.
    memcpy(m.Data() + 16 + 8 * 2, &nAdd, 8);
    const Address object{0, static_cast<uint32_t>(m.DataAddress() >> 32)};
    EXPECT_EQ(42u, m.VM().CallVirtualChecked(object, 2, arguments, 2));
    EXPECT_EQ(42u, m.VM().CallVirtualPooled(object, 2, arguments, 2));
    ASSERT_NE(nullptr, m.VM().GetCallThread());
    // Asking twice must give the same thread object, so the main thread is not made anew for each
    // request.
    EXPECT_EQ(m.VM().GetMainThread(), m.VM().GetMainThread());
    // The top byte of a handle names the heap that holds the object, here heap 9; the low 24 bits
    // are the slot.
    EXPECT_EQ(9u, m.VM().GetMainThread()->GetHandle() >> 24);
    // An exception is reported once and the call gives 0.
    const uint64_t nFail = m.Function("fail");
    EXPECT_EQ(
        0u, m.VM().CallFunction(Address{static_cast<uint32_t>(nFail), static_cast<uint32_t>(nFail >> 32)}, nullptr, 0));
    ASSERT_EQ(1u, boxes.texts.size());
    EXPECT_NE(std::wstring::npos, boxes.texts[0].find(L"test failure"));
}

TEST(NativeCalls, UnknownNativesFailWithOneTextPerName)
{
    StandardVM vm;
    Context context;
    // Adding a name only gives it an index. No function needs to exist for it, so the failure
    // appears at the call.
    const int nIndex = vm.GetNativeRegistry().Add(L"No::Such", 8);
    uint64_t slots[4] = {};
    const wchar_t *pwszFirst = vm.SystemCall(&context, static_cast<uint32_t>(nIndex), slots);
    ASSERT_NE(nullptr, pwszFirst);
    EXPECT_STREQ(L"system call empty vector (No::Such)", pwszFirst);
    // Compares pointers, not contents: a repeated failure of the same name returns the same stored
    // text.
    EXPECT_EQ(pwszFirst, vm.SystemCall(&context, static_cast<uint32_t>(nIndex), slots));
    // No name was added for index 77, so the text shows the number instead.
    EXPECT_STREQ(L"system call empty vector (#77)", vm.SystemCall(&context, 77, slots));
    EXPECT_NE(pwszFirst, vm.SystemCall(&context, 77, slots));
}

// AnswerOne and AnswerTwo leave different values in the accumulator, so the register tells which
// of them a call reached.
const wchar_t *AnswerOne(Context *pContext, void *)
{
    pContext->m_registers[registerAcc] = 1;
    return nullptr;
}

const wchar_t *AnswerTwo(Context *pContext, void *)
{
    pContext->m_registers[registerAcc] = 2;
    return nullptr;
}

// A context remembers the functions of the calls it made; once the VM reads
// other names for those indices, the same index reaches the new native.
TEST(NativeCalls, ResolvedCallsFollowNamesReadFromAState)
{
    const NativeRegistration rows[] = {
        {L"nxs_nakedcall_Test_AnswerOne", reinterpret_cast<void *>(&AnswerOne)},
        {L"nxs_nakedcall_Test_AnswerTwo", reinterpret_cast<void *>(&AnswerTwo)},
        {nullptr, nullptr},
    };
    StandardVM vm;
    vm.RegisterNatives(rows, -1);
    Context context;
    const int nIndex = vm.GetNativeRegistry().Add(L"Test::AnswerOne", 15);
    uint64_t slots[4] = {};
    // The first round resolves the name and the second can use the function the context
    // remembered; both must give 1.
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(nullptr, vm.SystemCall(&context, static_cast<uint32_t>(nIndex), slots));
        EXPECT_EQ(1u, context.m_registers[registerAcc]);
    }
    StandardVM other;
    // The other VM has to give its different name the same index. Otherwise loading its names
    // would not change what nIndex stands for, and the last call would prove nothing.
    ASSERT_EQ(nIndex, other.GetNativeRegistry().Add(L"Test::AnswerTwo", 15));
    CodecTest::MemoryOutput output;
    ASSERT_EQ(0, other.SaveNativeNames(&output));
    CodecTest::MemoryInput input(output.m_data);
    ASSERT_EQ(0, vm.LoadNativeNames(&input));
    // The same context is used again on purpose, since it is the one that remembers AnswerOne for
    // this index.
    EXPECT_EQ(nullptr, vm.SystemCall(&context, static_cast<uint32_t>(nIndex), slots));
    EXPECT_EQ(2u, context.m_registers[registerAcc]) << "the call reached the native of the old name";
}

std::atomic<int> g_nBridgeCalls(0);

const wchar_t *BridgeProbe(Context *, void *)
{
    ++g_nBridgeCalls;
    return nullptr;
}

// Natives named "__nvn_..." take host addresses from their slots: only a
// module built in this process links them; a module read from a file links
// such a name (in any spelling of the same export form) to nothing, and
// every other name as before.
TEST(NativeCalls, BridgeNamesLinkOnlyInModulesOfThisProcess)
{
    StandardVM vm;
    vm.RegisterNative(L"nxs_nakedcall___nvn_probe", reinterpret_cast<void *>(&BridgeProbe));
    vm.RegisterNative(L"nxs_nakedcall_Plain_probe", reinterpret_cast<void *>(&BridgeProbe));
    // The first three spellings all have the export form "__nvn_probe" and fall under the bridge
    // rule. "__nvnprobe" has no separator after the prefix and counts as an ordinary name, as does
    // "Plain::probe".
    const wchar_t *const names[] = {L"__nvn_probe", L"__nvn::probe", L"__nvn:probe", L"Plain::probe", L"__nvnprobe"};
    ExecutableModuleMaker made;
    made.InitializeHeader();
    for (const wchar_t *pwszName : names)
        made.EmitNativeCall(pwszName);
    made.EmitReturn();
    ASSERT_EQ(0, made.Finish());
    EXPECT_TRUE(made.IsInProcess());
    ExecutableModule read;
    // Reads back the bytes of the module just made, so both modules contain the same calls and
    // differ in their origin.
    ASSERT_EQ(0, qvxxs_test::ReadModuleBytes(read, qvxxs_test::ModuleFileBytes(made)));
    EXPECT_FALSE(read.IsInProcess());
    ASSERT_GE(vm.AttachModule(&made), 0);
    ASSERT_GE(vm.AttachModule(&read), 0);
    // The native name each module's call reaches, in the registry.
    NameList &registry = vm.GetNativeRegistry();
    // Looks for the exact spelling, not the export form, and gives a negative result if the
    // registry has no such name.
    auto index = [&](const std::wstring &name) { return registry.Find(name.c_str(), uint32_t(name.size())); };
    // A bridge name from a read module is entered with this one character in front, which keeps it
    // apart from the same name used by the made module.
    const std::wstring strMark(1, ExecutableModule::UnlinkedNativeMark);
    for (const wchar_t *pwszName : names)
        EXPECT_GE(index(pwszName), 0) << "the made module's own name";
    for (const wchar_t *pwszName : {L"__nvn_probe", L"__nvn::probe", L"__nvn:probe"})
        EXPECT_GE(index(strMark + pwszName), 0) << "the read module's name linked to nothing";
    EXPECT_LT(index(strMark + L"Plain::probe"), 0);
    EXPECT_LT(index(strMark + L"__nvnprobe"), 0);
    Context context;
    uint64_t slots[4] = {};
    g_nBridgeCalls = 0;
    // This call and the next each reach BridgeProbe, giving the count of 2.
    EXPECT_EQ(nullptr, vm.SystemCall(&context, uint32_t(index(L"__nvn_probe")), slots));
    EXPECT_EQ(nullptr, vm.SystemCall(&context, uint32_t(index(L"Plain::probe")), slots));
    EXPECT_EQ(2, g_nBridgeCalls.load());
    // The mark is left out of the failure text, and each spelling keeps its own entry and text.
    EXPECT_STREQ(L"system call empty vector (__nvn::probe)",
                 vm.SystemCall(&context, uint32_t(index(strMark + L"__nvn::probe")), slots));
    EXPECT_STREQ(L"system call empty vector (__nvn_probe)",
                 vm.SystemCall(&context, uint32_t(index(strMark + L"__nvn_probe")), slots));
    // The count is still 2, so the two marked calls failed without running the probe.
    EXPECT_EQ(2, g_nBridgeCalls.load());
    EXPECT_EQ(nullptr, vm.ResolveNativeCall((strMark + L"__nvn_probe").c_str()));
    // Both modules are declared after vm and are therefore destroyed before it, so they are
    // detached while they still exist.
    vm.DetachModule(&read);
    vm.DetachModule(&made);
}

TEST(NativeCalls, ConcurrentFailuresKeepTheirOwnTexts)
{
    StandardVM vm;
    // Both names are added before the threads start, so the workers do not add to the registry
    // while they make calls.
    const uint32_t nA = static_cast<uint32_t>(vm.GetNativeRegistry().Add(L"Missing::A", 10));
    const uint32_t nB = static_cast<uint32_t>(vm.GetNativeRegistry().Add(L"Missing::Bee", 12));
    std::atomic<int> nBad(0);
    // Each worker has its own context and slots and shares the VM, which is what the test puts
    // under load. Mismatches go into an atomic counter that is read after both joins.
    auto worker = [&](uint32_t nIndex, const std::wstring &expected) {
        Context context;
        uint64_t slots[4] = {};
        for (int i = 0; i < 2000; ++i)
        {
            // The text is compared by content right after the call, while the other thread may be
            // failing with its own name. The null check comes first because a std::wstring must
            // not be compared with a null pointer.
            const wchar_t *pwszText = vm.SystemCall(&context, nIndex, slots);
            if (pwszText == nullptr || expected != pwszText)
                ++nBad;
        }
    };
    std::thread a(worker, nA, L"system call empty vector (Missing::A)");
    std::thread b(worker, nB, L"system call empty vector (Missing::Bee)");
    a.join();
    b.join();
    EXPECT_EQ(0, nBad);
}

TEST(NativeCalls, WaitContext)
{
    StandardVM vm;
    Context context;
    context.m_nRunState = runFinished;
    // The results seen here are 0 for a signalled event, 2 for a finished context and 4 for a wait
    // that ran out of time. A finished context returns at once, even with no event and an
    // unlimited wait.
    EXPECT_EQ(2, vm.WaitContext(&context, nullptr, ~0ull));
    context.m_nRunState = runRunning;
    EXPECT_EQ(4, vm.WaitContext(&context, nullptr, 30));
    EXPECT_EQ(4, vm.WaitContext(&context, nullptr, 0));
    KSystem::KSignalEvent *pEvent = KSystem::NewSignalEvent(false);
    ASSERT_NE(nullptr, pEvent);
    pEvent->SetSignal();
    EXPECT_EQ(0, vm.WaitContext(&context, pEvent, ~0ull));
    // Clears the signal, so the next wait cannot end through the event and has to end through the
    // run state.
    pEvent->ResetSignal();
    // A context stopped by another thread ends an unlimited wait.
    std::thread stopper([&] {
        // Gives the main thread time to enter the wait. If it arrives later, the context is
        // already finished and the result is still 2.
        KSystem::Sleep(50);
        context.SetRunState(runFinished);
    });
    EXPECT_EQ(2, vm.WaitContext(&context, pEvent, ~0ull));
    // The thread uses the local context, so it must be joined before that context goes out of
    // scope.
    stopper.join();
    delete pEvent;
    // Bit 30 is removed and the rest kept: 0x40001234 gives 0x1234.
    EXPECT_EQ(0x1234u, vm.ClearContextBreak(&context, 0x40001234u));
}

TEST(NativeCalls, FormatVMTextReadsOnlyTheSlotsItIsGiven)
{
    // Six conversions, two arguments at the end of a guarded block: the
    // missing ones read as 0 and "(null)", never past the block.
    qvxxs_test::GuardPageScope guard;
    // Declared after the guard scope, so the VM is destroyed first, while the guard is still in
    // place.
    StandardVM vm;
    BufferObject *pText = new BufferObject;
    // Six bytes hold the three 2-byte characters of "abc" and leave no room for a terminator, so
    // the format engine has to stop at the end of the block.
    ASSERT_EQ(0, pText->Allocate(6, 0));
    memcpy(pText->GetData(), L"abc", 6); // no terminator: the block ends it
    const Address text = vm.AddObject(pText, 0);
    // 16 bytes are exactly two slots, so reading a third would run past the end of the block.
    uint64_t *pSlots = static_cast<uint64_t *>(qvxxs_test::GuardPageAllocator::AllocateBlock(16));
    pSlots[0] = 42;
    // Text arguments are VM addresses: the handle goes into the high half and the offset, here 0,
    // into the low half.
    pSlots[1] = static_cast<uint64_t>(text.nHandle) << 32;
    KSystem::KString out;
    vm.FormatVMText(out, L"%d %s %d %s %c %f", pSlots, 2);
    // Compares the first 16 characters, "42 abc 0 (null) ", and leaves the output of %c and %f out
    // of the check.
    EXPECT_EQ(std::wstring(L"42 abc 0 (null) "), std::wstring(out.GetBuffer(), out.GetLength()).substr(0, 16));
    // With a count of 1, %s gets slot 0. Its value 42 has a zero handle in the high half, so it
    // prints as "(null)"; the earlier contents of the output string are replaced.
    vm.FormatVMText(out, L"[%s]", pSlots, 1);
    EXPECT_EQ(std::wstring(L"[(null)]"), std::wstring(out.GetBuffer(), out.GetLength()));
    qvxxs_test::GuardPageAllocator::FreeBlock(pSlots);
}

} // namespace
