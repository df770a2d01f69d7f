// The whole VM's state: the stream's parts, a round trip into a fresh VM
// compared byte for byte, and the damaged streams a restore must refuse
// (counts, lengths, classes without factories, forged heap-buffer blocks).
#include <gtest/gtest.h>

#include "support/test_natives.h"
#include "support/vm_state_fixture.h"

#include "tests/support/codec/code_stream_helpers.h"

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/qvxxs/nxs_heap_buffer.h"
#include "common/qvxxs/nxs_thread_object.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace NXSKovara2;
using qvxxs_test::Bytes;
using qvxxs_test::NoEnvironment;

namespace {

void PutWords(Bytes &bytes, std::initializer_list<uint32_t> words)
{
    for (uint32_t n : words)
    {
        uint8_t word[4];
        nsl::PutU32(word, n);
        bytes.insert(bytes.end(), word, word + 4);
    }
}

void PutName(Bytes &bytes, const wchar_t *pwszName)
{
    const uint32_t nLength = static_cast<uint32_t>(wcslen(pwszName));
    PutWords(bytes, {nLength});
    for (uint32_t i = 0; i < nLength; ++i)
    {
        bytes.push_back(static_cast<uint8_t>(pwszName[i]));
        bytes.push_back(static_cast<uint8_t>(pwszName[i] >> 8));
    }
}

TEST(VMState, RoundTripIntoAFreshVM)
{
    NoEnvironment none;
    StandardVM vm;
    qvxxs_test::FillSampleVM(vm, true);
    const Bytes saved = qvxxs_test::SaveVMState(vm);
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(7u, nsl::GetU32(saved.data()));

    StandardVM copy;
    // A registry of the fresh VM in another order: the saved names replace it.
    copy.RegisterClass(L"Test::Other");
    ASSERT_EQ(0, qvxxs_test::RestoreVMState(copy, saved));
    EXPECT_EQ(qvxxs_test::DescribeVM(vm), qvxxs_test::DescribeVM(copy));
    EXPECT_EQ(vm.GetClassRegistry().GetLength(), copy.GetClassRegistry().GetLength());
    EXPECT_EQ(-1, copy.FindClass(L"Test::Other"));
    // Saved again, the same bytes; the second forms write the same here.
    EXPECT_EQ(saved, qvxxs_test::SaveVMState(copy));
    KSystem::KSmartBuffer second;
    ASSERT_EQ(0, copy.SaveStateEx(&second, &copy, nullptr));
    EXPECT_EQ(saved.size(), second.GetLength());
    // The header alone: flags, main thread and names, as the state starts.
    KSystem::KSmartBuffer header;
    ASSERT_EQ(0, vm.SaveVMHeader(&header));
    Bytes headerBytes(header.GetLength());
    header.ReadAt(0, headerBytes.data(), static_cast<uint32_t>(headerBytes.size()));
    ASSERT_LT(headerBytes.size(), saved.size());
    EXPECT_TRUE(std::equal(headerBytes.begin(), headerBytes.end(), saved.begin()));
    header.Seek(0, 0);
    StandardVM names;
    ASSERT_EQ(0, names.RestoreVMHeader(&header));
    EXPECT_EQ(vm.GetClassRegistry().GetLength(), names.GetClassRegistry().GetLength());
    EXPECT_EQ(vm.FindClass(L"KSystem::HeapBuffer"), names.FindClass(L"KSystem::HeapBuffer"));
    // The restored heap buffer serves new small blocks again.
    Address heap = {0, 0};
    for (uint32_t i = 0; i < copy.GetHeap(7).GetCount() && heap.nHandle == 0; ++i)
    {
        Object *pObject = copy.GetHeap(7).GetAt(i);
        if (pObject != nullptr && pObject->DynamicCast(&HeapBufferObject::m_RuntimeClass) != nullptr &&
            pObject->GetRuntimeClass() == &HeapBufferObject::m_RuntimeClass)
            heap.nHandle = pObject->GetHandle();
    }
    ASSERT_NE(0u, heap.nHandle);
    EXPECT_EQ(heap.nHandle, copy.AllocateMemory(16, 0).nHandle);
}

// A frame thread's procedure: the start method logs 1, the body logs 2,
// sleeps three frames and logs 20, the end method logs 3.
const char g_szFrameProcedure[] = ".function start\n"
                                  "  move r1,1\n"
                                  "  push r1\n"
                                  "  .native Test::Log\n"
                                  "  add.sp 8\n"
                                  "  ret\n"
                                  ".end\n"
                                  ".function body\n"
                                  "  move r1,2\n"
                                  "  push r1\n"
                                  "  .native Test::Log\n"
                                  "  move r1,3\n"
                                  "  store.64 [sp],r1\n"
                                  "  .native KSystem::SleepFrame\n"
                                  "  move r1,20\n"
                                  "  store.64 [sp],r1\n"
                                  "  .native Test::Log\n"
                                  "  add.sp 8\n"
                                  "  ret\n"
                                  ".end\n"
                                  ".function end\n"
                                  "  move r1,3\n"
                                  "  push r1\n"
                                  "  .native Test::Log\n"
                                  "  add.sp 8\n"
                                  "  ret\n"
                                  ".end\n";

// A thread native through the machine's VM, called from its shell; acc after
// the call, or 0xDEAD when the native reported a text.
uint64_t CallThreadNative(qvxxs_test::ShellMachine &m, const wchar_t *pwszName, std::vector<uint64_t> slots)
{
    NXSKovara2Processor::NativeFunction pfn = m.VM().ResolveNativeCall(pwszName);
    EXPECT_NE(nullptr, pfn) << pwszName;
    if (pfn == nullptr)
        return 0xDEAD;
    slots.resize(4);
    m.Shell().m_registers[NXSKovara2Processor::registerAcc] = 0xDEAD;
    const wchar_t *pwszText = pfn(&m.Shell(), slots.data());
    EXPECT_EQ(nullptr, pwszText) << pwszName;
    return pwszText != nullptr ? 0xDEAD : m.Shell().m_registers[NXSKovara2Processor::registerAcc];
}

std::vector<uint64_t> LoggedValues()
{
    std::vector<uint64_t> values;
    for (const qvxxs_test::NativeLogEntry &entry : qvxxs_test::TakeNativeLog())
        values.push_back(entry.slots[0]);
    return values;
}

// The sample VM with a frame thread stopped in its body's SleepFrame: saved
// whole, restored into a fresh VM holding the same module, the two compare
// byte for byte and the restored thread finishes with the original's log.
TEST(VMState, FrameThreadInMidBodyRoundTripsWithTheWholeVM)
{
    NoEnvironment none;
    qvxxs_test::BoxCapture boxes;
    qvxxs_test::ShellMachine m;
    std::string error;
    ASSERT_TRUE(m.Load(g_szFrameProcedure, &error)) << error;
    qvxxs_test::FillSampleVM(m.VM(), true);
    // The procedure object at data 0, its method table at data 16.
    const uint64_t nProcedure = m.DataAddress(0);
    const uint64_t nTable = m.DataAddress(16);
    const uint64_t methods[3] = {m.Function("body"), m.Function("start"), m.Function("end")};
    memcpy(m.Data(), &nTable, 8);
    memcpy(m.Data() + 16, methods, sizeof(methods));
    Object *pObject = m.VM().NewObjectByClass(&m.Shell(), m.VM().RegisterClass(L"KSystem::Thread"));
    ASSERT_NE(nullptr, pObject);
    m.VM().AddObject(pObject, 1);
    ThreadObject *pThread = static_cast<ThreadObject *>(pObject->DynamicCast(&ThreadObject::m_RuntimeClass));
    ASSERT_NE(nullptr, pThread);
    const uint64_t nThis = static_cast<uint64_t>(pThread->GetHandle()) << 32;
    qvxxs_test::TakeNativeLog();
    ASSERT_EQ(5u, CallThreadNative(m, L"KSystem::Thread::BeginFrameThread", {nThis, nProcedure, 0}));
    ASSERT_EQ((std::vector<uint64_t>{1, 2}), LoggedValues());
    pThread->SetLocalValue(L"score", 77);

    const Bytes saved = qvxxs_test::SaveVMState(m.VM());
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(static_cast<uint32_t>(NXSKovara2Processor::runWaitingFrames), pThread->m_nRunState)
        << "the save gives the state back";

    // The fresh VM attaches the same module (its code at the same handle);
    // the restore replaces its heap 7, stack and data buffers included.
    qvxxs_test::ShellMachine fresh;
    ASSERT_TRUE(fresh.Load(g_szFrameProcedure, &error)) << error;
    ASSERT_EQ(0, qvxxs_test::RestoreVMState(fresh.VM(), saved));
    const std::string description = qvxxs_test::DescribeVM(m.VM());
    EXPECT_NE(std::string::npos, description.find("KSystem::Thread"));
    EXPECT_EQ(description, qvxxs_test::DescribeVM(fresh.VM()));
    Object *pRestoredObject = fresh.VM().LookupObject(pThread->GetHandle());
    ASSERT_NE(nullptr, pRestoredObject);
    ThreadObject *pRestored = static_cast<ThreadObject *>(pRestoredObject->DynamicCast(&ThreadObject::m_RuntimeClass));
    ASSERT_NE(nullptr, pRestored);
    EXPECT_FALSE(pRestored->HasHostThread()) << "a frame thread has no host thread of its own";
    EXPECT_EQ(nProcedure, pRestored->GetProcedureObject());
    EXPECT_EQ(77u, pRestored->GetLocalValue(L"score"));

    // Each finished frame by frame: the same log, the stack released.  The
    // saved form carries no wait-frame count, so the restored thread's
    // first frame already ends the sleep.
    for (qvxxs_test::ShellMachine *pMachine : {&m, &fresh})
    {
        ThreadObject *p = pMachine == &m ? pThread : pRestored;
        std::vector<uint64_t> results;
        do
            results.push_back(CallThreadNative(*pMachine, L"KSystem::Thread::ContinueFrameThread", {nThis}));
        while (results.back() == 5 && results.size() < 5);
        EXPECT_EQ(pMachine == &m ? (std::vector<uint64_t>{5, 5, 0}) : std::vector<uint64_t>{0}, results);
        EXPECT_EQ((std::vector<uint64_t>{20, 3}), LoggedValues());
        EXPECT_EQ(ThreadObject::StackTop, static_cast<uint32_t>(p->m_registers[NXSKovara2Processor::registerSP]));
        EXPECT_EQ(0u, p->GetProcedureObject());
    }
    EXPECT_TRUE(boxes.texts.empty());
}

TEST(VMState, WithoutMainThreadTheWordZeroThenTheHeap)
{
    NoEnvironment none;
    StandardVM vm;
    qvxxs_test::FillSampleVM(vm, false);
    const Bytes saved = qvxxs_test::SaveVMState(vm);
    ASSERT_GE(saved.size(), 20u);
    EXPECT_EQ(0u, nsl::GetU32(saved.data()));
    EXPECT_EQ(12u, nsl::GetU32(saved.data() + 4));
    EXPECT_EQ(vm.GetHeap(7).GetLiveCount(), nsl::GetU32(saved.data() + 8));
    EXPECT_EQ(vm.GetHeap(7).GetCount(), nsl::GetU32(saved.data() + 16));
    // No names in the stream: the fresh VM must know the classes in the
    // same order.
    StandardVM copy;
    qvxxs_test::CopyClassNames(vm, copy);
    ASSERT_EQ(0, qvxxs_test::RestoreVMState(copy, saved));
    EXPECT_EQ(qvxxs_test::DescribeVM(vm), qvxxs_test::DescribeVM(copy));
    // A heap header of 16 bytes restores the same, its 4 extra bytes skipped.
    Bytes longer(saved.begin(), saved.begin() + 4);
    PutWords(longer, {16});
    longer.insert(longer.end(), saved.begin() + 8, saved.begin() + 20);
    PutWords(longer, {0xDEADBEEF});
    longer.insert(longer.end(), saved.begin() + 20, saved.end());
    StandardVM third;
    qvxxs_test::CopyClassNames(vm, third);
    ASSERT_EQ(0, qvxxs_test::RestoreVMState(third, longer));
    EXPECT_EQ(qvxxs_test::DescribeVM(vm), qvxxs_test::DescribeVM(third));
}

TEST(VMState, DamagedStreamsAreRefused)
{
    NoEnvironment none;
    // A class-name list, then the heap: the list's names first.
    auto withNames = [](std::initializer_list<const wchar_t *> names) {
        Bytes bytes;
        PutWords(bytes, {2, static_cast<uint32_t>(names.size())});
        for (const wchar_t *pwszName : names)
            PutName(bytes, pwszName);
        return bytes;
    };
    struct Case
    {
        const char *pszWhat;
        Bytes bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"short flags", Bytes{7, 0}});
    {
        Bytes b;
        PutWords(b, {2, 0xFFFFFFFFu});
        cases.push_back({"name count 0xFFFFFFFF", b});
    }
    {
        Bytes b;
        PutWords(b, {2, 0x01000001u});
        cases.push_back({"name count above 2^24", b});
    }
    {
        Bytes b;
        PutWords(b, {2, 1, 0x7FFFFFFFu, 0x00410041});
        cases.push_back({"name length 0x7FFFFFFF", b});
    }
    {
        Bytes b;
        PutWords(b, {4, 1, 3, 0x00410041});
        cases.push_back({"native name beyond the stream", b});
    }
    {
        Bytes b = withNames({L"KSystem::Buffer"});
        PutWords(b, {12, 1, 0, 0xFFFFFFFFu});
        cases.push_back({"slot count 0xFFFFFFFF", b});
    }
    {
        Bytes b = withNames({L"KSystem::Buffer"});
        PutWords(b, {8, 0, 0});
        cases.push_back({"heap header below 12", b});
    }
    {
        Bytes b = withNames({L"KSystem::Buffer"});
        PutWords(b, {12, 1, 0, 1, 1, 4, 0, 0x01020304});
        cases.push_back({"class index beyond the names", b});
    }
    for (const Case &c : cases)
    {
        StandardVM vm;
        EXPECT_EQ(1, qvxxs_test::RestoreVMState(vm, c.bytes)) << c.pszWhat;
        EXPECT_EQ(0u, vm.GetHeap(7).GetLiveCount()) << c.pszWhat;
    }

    // A class without a factory ends the restore: its state bytes are not
    // taken for the next slot (which they would give an object here).
    {
        Bytes b = withNames({L"Test::NoFactory", L"KSystem::Buffer"});
        PutWords(b, {12, 2, 0, 2, 0, 1, 4, 0, 0x01020304});
        StandardVM vm;
        EXPECT_EQ(1, qvxxs_test::RestoreVMState(vm, b));
        EXPECT_EQ(nullptr, vm.LookupObject(0x07000001));
        EXPECT_EQ(0u, vm.GetHeap(7).GetLiveCount());
        // Its names stay, as does what was restored before.
        EXPECT_EQ(1, vm.FindClass(L"KSystem::Buffer"));
    }

    // A stream that cannot tell its length: a name above 2^20 units is
    // refused by its length alone, one of 2^20 read.
    for (const uint32_t nUnits : {0x100000u, 0x100001u})
    {
        Bytes b;
        PutWords(b, {2, 1, nUnits});
        b.resize(b.size() + 2 * nUnits, 0x41);
        PutWords(b, {12, 0, 0, 0});
        CodecTest::MemoryInput stream(b);
        StandardVM vm;
        EXPECT_EQ(nUnits > 0x100000u ? 1 : 0, vm.RestoreState(&stream, &vm, nullptr)) << nUnits;
        EXPECT_EQ(nUnits > 0x100000u ? 0u : 1u, vm.GetClassRegistry().GetLength()) << nUnits;
    }

    // A heap buffer whose first block header claims more than the area.
    {
        StandardVM source;
        source.AllocateMemory(64, 0);
        Bytes saved = qvxxs_test::SaveVMState(source);
        // flags, heap header (16 bytes), class index, length and base.
        ASSERT_GT(saved.size(), 40u);
        const uint32_t nHeader = nsl::GetU32(saved.data() + 32);
        ASSERT_EQ(KSystem::KBlockHeap::blockMarker, nHeader & KSystem::KBlockHeap::blockMarker);
        nsl::PutU32(saved.data() + 32, nHeader | 0x00FFFFFF);
        StandardVM vm;
        vm.RegisterClass(L"KSystem::HeapBuffer");
        EXPECT_EQ(1, qvxxs_test::RestoreVMState(vm, saved));
        // The refused heap buffer is not kept as a heap for new blocks.
        const Address fresh = vm.AllocateMemory(16, 0);
        EXPECT_NE(0x07000000u, fresh.nHandle);
    }
}

} // namespace
