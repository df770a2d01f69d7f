// The bridge between compiled code and script values: the pointer mapper,
// the seventy natives called directly on a VM thread bound to a context of a
// started machine, modules made by the module maker that call them, the
// in-process rule of their linking, and their exports.
#include "common/qvxxs/nxs_module_maker.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "snippet_fixture.h"
#include "support/module_file_writer.h"
#include "velnor/bridge/vn_bridge_natives.h"
#include "velnor/bridge/vn_bridge_support.h"
#include "velnor/bridge/vn_pointer_mapper.h"
#include "velnor/system/vn_typed_memory.h"
#include "win32/kovara/ksys_platform.h"

#include <cmath>
#include <cstring>
#include <cwctype>
#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace VelnorTest {

using NXSKovara2Processor::NativeFunction;
using NXSKovara2Processor::registerAcc;
using NXSKovara2Processor::registerSP;

namespace {

// A buffer that counts its destructions.
class CountedBuffer : public VNArrayBuffer
{
public:
    // The counter belongs to the test and is only borrowed, so the int must outlive the buffer. In
    // practice it is a local declared before the buffer is made, and the buffer's last reference
    // is dropped before the test returns.
    CountedBuffer(VNClass *pClass, int *pnDestroyed) : VNArrayBuffer(pClass), m_pnDestroyed(pnDestroyed) {}
    ~CountedBuffer() override { ++*m_pnDestroyed; }

private:
    int *m_pnDestroyed;
};

// Keeps unhandled VM exceptions from the report box.
class QuietHandler : public NXSKovara2::ExceptionHandler
{
public:
    bool OnUnhandledException(NXSKovara2::StandardVM *, NXSKovara2Processor::Context *,
                              const wchar_t *pwszText) override
    {
        // A null text is stored as an empty string, because assigning a null pointer to a
        // std::wstring is undefined. Returning true afterwards reports the exception as dealt
        // with.
        m_strLast = pwszText != nullptr ? pwszText : L"";
        return true;
    }
    std::wstring m_strLast;
};

// A value slot: the host address in the low 32 bits; the high 32 bits are
// ignored by the natives, so they carry noise here.
uint64_t V(const void *pValue)
{
    // A null pointer does not give a zero slot: V(nullptr) is 0xA5A5A5A500000000. A native that
    // tested the whole slot instead of its low half would take that for an object, so passing null
    // through here checks the truncation as well. The cast to 32 bits also means that host
    // addresses have to fit in 32 bits.
    return 0xA5A5A5A500000000ull | static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pValue));
}

// Copying the bytes keeps the exact pattern, including the sign of -0.0 and the payload of a NaN.
// A numeric conversion would give the integer value instead: 2.5 would become 2.
uint64_t Bits(double r)
{
    uint64_t n;
    std::memcpy(&n, &r, 8);
    return n;
}

double Real(uint64_t n)
{
    double r;
    std::memcpy(&r, &n, 8);
    return r;
}

// The reverse of V for results: the low 32 bits of acc are the host address, and the high half is
// dropped. A zero low half gives null, which is how a native reports that it has no value.
VNObject *AsValue(uint64_t nAcc)
{
    return reinterpret_cast<VNObject *>(static_cast<uintptr_t>(static_cast<uint32_t>(nAcc)));
}

// The order of the overloads matters. B has f(int) at index 0, while C declares f(String) first
// and so has f(int) at index 1; a lookup by position would run the one that returns 2 instead of
// 3. D has an f, but only for String. The default of d makes the argument count visible: d(5) is
// 52 and d(5, 5) is 55.
const wchar_t *const c_wszDefinitions =
    L"class A { var a = 1; }"
    L"class B { int f(int x) { return 1; } }"
    L"class C extends B { int f(String s) { return 2; } int f(int x) { return 3; } }"
    L"class D { int f(String s) { return 4; } }"
    L"function d(a, b = 2) { return a * 10 + b; }";

} // namespace

// Joins the script side, a machine and its context from SnippetFixture, to the VM side, a
// StandardVM with one thread. Tests call natives through Call without any VM code and inspect the
// results through the mapper and count helpers. What a test creates in m_modules and m_contexts is
// deleted in TearDown, but script values and raw pointers must be given back by the test itself.
class BridgeTest : public SnippetFixture
{
protected:
    uint32_t Flags() const override { return 0x01; }

    void SetUp() override
    {
        m_bGlobal = true;
        SnippetFixture::SetUp();
        m_pVM = new NXSKovara2::StandardVM();
        m_pVM->SetExceptionHandler(&m_handler);
        m_pThread = NewThread(m_pContext);
    }

    // The order follows who refers to whom. The VM goes first, since it still holds threads that
    // point to contexts, mappers that may hold script buffers, and attached modules. Then the
    // modules and the extra contexts can go, and last the base fixture takes down the machine
    // those contexts were built on.
    void TearDown() override
    {
        // The VM's tables hold the threads and every mapper left.
        delete m_pVM;
        for (NXSKovara2::ExecutableModule *pModule : m_modules)
            delete pModule;
        for (VNContext *pContext : m_contexts)
            delete pContext;
        SnippetFixture::TearDown();
    }

    // The thread's user word carries the script context, and that is where the natives look for
    // it. Passing null makes a thread without a context, on which a native must refuse to work.
    // The caller does not delete the thread; it goes with the VM.
    NXSKovara2::ThreadObject *NewThread(VNContext *pContext)
    {
        NXSKovara2::ThreadObject *pThread = new NXSKovara2::ThreadObject();
        EXPECT_EQ(0, pThread->InitializeThread(m_pVM));
        pThread->SetUserWord(reinterpret_cast<uintptr_t>(pContext));
        return pThread;
    }

    // The native called with the slots on the thread's stack, as a system
    // call finds them; acc afterwards (0xDEAD before the call).
    uint64_t Call(NativeFunction pfn, std::vector<uint64_t> slots, NXSKovara2::ThreadObject *pThread = nullptr)
    {
        if (pThread == nullptr)
            pThread = m_pThread;
        // The stack pointer is saved here and put back after the call, so that the block is given
        // up again and hundreds of calls in one test do not use up the stack. It also means that
        // successive calls from the same level place blocks against the same end of the stack.
        const uint64_t nSP = pThread->m_registers[registerSP];
        uint64_t *pTop = nullptr;
        // A native without arguments still gets one slot, so that the pointer passed to it is a
        // valid stack address. The memcpy below then copies nothing, and the slot keeps whatever
        // it held.
        const int nSlots = slots.empty() ? 1 : static_cast<int>(slots.size());
        EXPECT_EQ(nullptr, pThread->AllocateStack(&pTop, nSlots));
        if (pTop == nullptr)
            return 0;
        std::memcpy(pTop, slots.data(), slots.size() * 8);
        // The marker shows whether a native wrote acc at all. A native without a result leaves
        // 0xDEAD in place, while one that fails to make a value writes 0.
        pThread->m_registers[registerAcc] = 0xDEAD;
        // Null means that the call itself worked as far as the VM is concerned. A script error is
        // not reported here: it stays pending in the script context, and tests read it with
        // Pending or TakePending.
        EXPECT_EQ(nullptr, pfn(pThread, pTop));
        pThread->m_registers[registerSP] = nSP;
        return pThread->m_registers[registerAcc];
    }
    VNObject *CallValue(NativeFunction pfn, std::vector<uint64_t> slots) { return AsValue(Call(pfn, slots)); }
    // The integer comes with one count that belongs to the caller. Natives borrow their arguments,
    // so tests expect that count to be 1 again after a call and then free the value.
    VNObject *Int(int64_t n) { return m_pContext->NewInteger(n, VNInteger::kindInt64); }
    VNObject *Num(double r) { return m_pContext->NewNumber(r); }
    // A global the scripts defined (counted).
    VNObject *Global(const wchar_t *pwszName)
    {
        // The lookup returns the value with a count added, so the caller has to free it even
        // though the global keeps its own.
        VNObject *pValue = m_pMachine->GetMember(m_pContext, pwszName);
        EXPECT_NE(nullptr, pValue) << std::wstring(pwszName);
        return pValue;
    }

    // The buffer comes back with one reference, which belongs to the caller. Passing a counter
    // selects the class that records its destruction, for tests that must prove that the last
    // holder really let go.
    VNArrayBuffer *NewBuffer(uint32_t nBytes, int *pnDestroyed = nullptr)
    {
        VNClass *pClass = m_pContext->GetClassAt(VNContext::classArrayBuffer);
        VNArrayBuffer *pBuffer =
            pnDestroyed != nullptr ? new CountedBuffer(pClass, pnDestroyed) : new VNArrayBuffer(pClass);
        EXPECT_EQ(0, pBuffer->Allocate(nBytes));
        return pBuffer;
    }
    // An Int32Pointer window over the buffer (a count of it taken).
    VNTypedArrayPointer *Window(VNArrayBuffer *pBuffer, uint32_t nOffset, int64_t nLength)
    {
        // The new typed pointer takes over a reference, so one is added first and the caller keeps
        // its own. After this call a fresh buffer stands at 2; a test that wants the window to be
        // the only holder frees its own reference right away.
        pBuffer->AddRef();
        return static_cast<VNTypedArrayPointer *>(m_pContext->NewTypedArrayPointer(pBuffer, 5, nOffset, nLength));
    }
    // A raw pointer has the object's handle in the high 32 bits and a byte offset in the low 32
    // bits. Only the handle is used here, so a stepped pointer finds the same mapper. The result
    // is null for a handle that is not in use and for an object of another class, and it carries
    // no reference.
    VNPointerMapper *Mapper(uint64_t nPointer)
    {
        NXSKovara2::Object *pObject = m_pVM->LookupObject(static_cast<uint32_t>(nPointer >> 32));
        return pObject != nullptr
                   ? static_cast<VNPointerMapper *>(pObject->DynamicCast(&VNPointerMapper::m_RuntimeClass))
                   : nullptr;
    }
    // The number of live objects in the table that mappers are entered in. Other objects may be
    // there too, so tests compare it with a value taken earlier: one more after a bind, the same
    // again after the release.
    uint32_t ObjectCount() { return m_pVM->GetHeap(NXSKovara2::StandardVM::tableHeap7).GetLiveCount(); }
    // Drops one pointer reference, which is not the same as a script value's reference: it is
    // counted in the mapper, and the last one takes the mapper out of the table.
    void ReleasePointer(uint64_t nPointer) { Call(nxs_nakedcall___nvn_release_ptr_ref, {nPointer}); }

    // The pending exception's class name ("" when none).
    std::wstring PendingClass()
    {
        VNObject *pException = m_pContext->GetException();
        // The exception may be held through a reference, so the class is taken from the object
        // behind it. This only looks: the exception stays pending, so it has to be asked before
        // TakePending clears it.
        VNClass *pClass = pException != nullptr ? pException->GetDereferencedClass() : nullptr;
        return pClass != nullptr ? Text(pClass->GetName()) : std::wstring();
    }

    NXSKovara2::StandardVM *m_pVM = nullptr;
    NXSKovara2::ThreadObject *m_pThread = nullptr;
    // A member rather than a local, since the VM keeps its address from SetUp until it is deleted
    // in TearDown.
    QuietHandler m_handler;
    // Modules made or read by the tests. They are entered here as soon as they are created, so
    // that an assertion that ends the test early does not leak them, and they outlive the VM they
    // were attached to.
    std::vector<NXSKovara2::ExecutableModule *> m_modules;
    // Extra contexts for worker threads, in addition to the fixture's own m_pContext, which is not
    // entered here.
    std::vector<VNContext *> m_contexts;
};

// The mapper ------------------------------------------------------------------------

TEST_F(BridgeTest, MapperIsAVMObjectOverItsBufferRange)
{
    // This mapper is never added to the VM's table, so it has no handle and the test deletes it
    // itself. It shows that the range and the buffer reference work without a VM or a context.
    VNPointerMapper *pMapper = new VNPointerMapper();
    EXPECT_STREQ(L"PointerMapper", pMapper->GetVMClassName());
    EXPECT_STREQ("Velnor::VNPointerMapper", pMapper->GetClassName());
    EXPECT_TRUE(pMapper->IsKindOf(&VNPointerMapper::m_RuntimeClass));
    EXPECT_TRUE(pMapper->IsKindOf(&NXSKovara2::Object::m_RuntimeClass));
    EXPECT_TRUE(pMapper->IsKindOf(&KSystem::KObject::m_RuntimeClass));
    EXPECT_TRUE(pMapper->IsKindOf(&NSLObject::m_RuntimeClass));
    EXPECT_FALSE(pMapper->IsKindOf(&NXSKovara2::BufferObject::m_RuntimeClass));
    EXPECT_EQ(pMapper, pMapper->DynamicCast(&VNPointerMapper::m_RuntimeClass));
    EXPECT_EQ(static_cast<NXSKovara2::Object *>(pMapper), pMapper->DynamicCast(&NXSKovara2::Object::m_RuntimeClass));
    EXPECT_EQ(nullptr, pMapper->DynamicCast(&NXSKovara2::BufferObject::m_RuntimeClass));
    EXPECT_EQ(1, pMapper->GetPointerReferenceCount());
    // The fields start with values that differ from the expected ones, so the checks below can
    // tell what was written: the base changes from 9 to 0 and the length from 9 to 8, while the
    // handle 7 has to stay as it was.
    NXSKovara2::BlockRecord record = {7, 9, 9, nullptr};
    EXPECT_EQ(nullptr, pMapper->GetBuffer(&record)) << "no buffer, no memory";

    int nDestroyed = 0;
    VNArrayBuffer *pBuffer = NewBuffer(16, &nDestroyed);
    // The mapper takes over the caller's reference instead of adding one, which is why the buffer
    // is not freed in this test. The range starts at byte 4 and has 8 bytes, so it ends at 12 of
    // 16 and both its start and its end differ from the buffer's.
    pMapper->SetRange(pBuffer, 4, 8);
    ASSERT_EQ(&record, pMapper->GetBuffer(&record));
    EXPECT_EQ(7u, record.nHandle) << "the handle is the caller's";
    EXPECT_EQ(0u, record.nBase);
    EXPECT_EQ(8u, record.nLength);
    EXPECT_EQ(pBuffer->GetData() + 4, record.pData);
    // The mapper held the last reference: the buffer goes with it, with no
    // context involved.
    delete pMapper;
    EXPECT_EQ(1, nDestroyed);
}

// Contexts, exports -------------------------------------------------------------------

TEST_F(BridgeTest, EveryNativeIsExportedListedAndNeedsAContext)
{
    // An assertion rather than an expectation: the loop below indexes the table up to this count,
    // and the check on distinct functions after it uses the same number.
    ASSERT_EQ(70, bridgeNativeCount);
    NXSKovara2::ThreadObject *pBare = NewThread(nullptr);
    const std::wstring strPrefix = L"nxs_nakedcall___nvn_";
    std::set<void *> functions;
    for (int i = 0; i < bridgeNativeCount; ++i)
    {
        const NXSKovara2::NativeRegistration &row = g_bridgeNatives[i];
        SCOPED_TRACE(row.pwszName);
        // The comparison is strict, so it rules out duplicate names as well as a wrong order. The
        // last row has no successor and is left out, which keeps the index inside the table.
        if (i + 1 < bridgeNativeCount)
        {
            EXPECT_LT(wcscmp(row.pwszName, g_bridgeNatives[i + 1].pwszName), 0) << "sorted";
        }
        // The set drops duplicates, so its size after the loop proves that no two names lead to
        // the same function. A row copied with its old function pointer would otherwise pass the
        // name checks.
        functions.insert(row.pfnFunction);
        EXPECT_EQ(row.pfnFunction, KSystem::GetOwnProcAddress(row.pwszName));
        const std::wstring strName(row.pwszName);
        ASSERT_EQ(0u, strName.find(strPrefix));
        // Builds the name as modules import it by cutting off the export prefix and putting the
        // short one in its place: nxs_nakedcall___nvn_add_ref becomes __nvn_add_ref. Both ways
        // must end at the same address.
        const std::wstring strImport = L"__nvn_" + strName.substr(strPrefix.size());
        EXPECT_EQ(row.pfnFunction, reinterpret_cast<void *>(m_pVM->ResolveNativeCall(strImport.c_str())));
        // Without a script context on the thread the native does nothing
        // and names itself.
        NativeFunction pfn = reinterpret_cast<NativeFunction>(row.pfnFunction);
        // Zeroed slots give the native a valid block to point at, although it must return before
        // it uses any of it. The untouched 0xDEAD in acc shows that it stopped before producing a
        // result.
        uint64_t slots[8] = {};
        pBare->m_registers[registerAcc] = 0xDEAD;
        EXPECT_EQ(L"velnor context missing (" + strName + L")", std::wstring(pfn(pBare, slots)));
        EXPECT_EQ(0xDEADu, pBare->m_registers[registerAcc]);
    }
    EXPECT_EQ(70u, functions.size());
    // The spellings modules import.
    for (const wchar_t *pwszName : {L"__nvn_set_currrent_position", L"__nvn_operator_grater_equal",
                                    L"__nvn_operator_grater_than", L"__nvn_operator_move_shift_left_arithmetic",
                                    L"__nvn_ptr_operator_not_equal", L"__nvn_new_Pointer", L"__nvn_new_pointer"})
        EXPECT_NE(nullptr, m_pVM->ResolveNativeCall(pwszName)) << pwszName;
}

// References and raw pointers ------------------------------------------------------

TEST_F(BridgeTest, ReferenceNativesCountAndRecycle)
{
    VNObject *pValue = Str(L"text");
    Call(nxs_nakedcall___nvn_add_ref, {V(pValue)});
    EXPECT_EQ(2, pValue->GetReferenceCount());
    // A null value is accepted and ignored, both here and by release_ref below, so compiled code
    // can count a variable without testing it first.
    Call(nxs_nakedcall___nvn_add_ref, {V(nullptr)});
    Call(nxs_nakedcall___nvn_release_ref, {V(pValue)});
    EXPECT_EQ(1, pValue->GetReferenceCount());
    Call(nxs_nakedcall___nvn_release_ref, {V(nullptr)});
    // This call is more than a check of acc: it adds a second reference once more, and that is why
    // the value is freed twice below.
    EXPECT_EQ(0xDEADu, Call(nxs_nakedcall___nvn_add_ref, {V(pValue)})) << "no result";
    Free(pValue);
    Free(pValue);
    EXPECT_EQ(L"", Pending());
}

TEST_F(BridgeTest, RealizePointerMapsTheWindowOrNothing)
{
    VNObject *pString = Str(L"s");
    // A reference that refers to nothing is a real object with a null behind it. Natives have to
    // look through it and treat it like a plain null.
    VNObject *pNothing = m_pContext->NewReference(nullptr);
    for (VNObject *pValue : {pString, (VNObject *)nullptr, pNothing})
        EXPECT_EQ(0u, Call(nxs_nakedcall___nvn_realize_pointer, {V(pValue)}));
    EXPECT_EQ(L"", Pending());
    EXPECT_EQ(1, pString->GetReferenceCount());
    Free(pString);
    Free(pNothing);

    // The window covers bytes 8 to 23 of 32, so there is buffer left on both sides. A mapping that
    // used the whole buffer would be caught at the start by the address and at the end by the
    // refused 17th byte.
    VNArrayBuffer *pBuffer = NewBuffer(32);
    VNTypedArrayPointer *pWindow = Window(pBuffer, 8, 16);
    const uint32_t nObjects = ObjectCount();
    const uint64_t nPointer = Call(nxs_nakedcall___nvn_realize_pointer, {V(pWindow)});
    ASSERT_NE(0u, nPointer);
    EXPECT_EQ(0u, static_cast<uint32_t>(nPointer)) << "offset 0 of the new range";
    EXPECT_EQ(nObjects + 1, ObjectCount());
    // Offset 0 of the raw pointer is the start of the window, not of the buffer, so it must land
    // on byte 8. The length is part of the question: 16 bytes fit in the window, 17 do not,
    // although the buffer itself has 24 bytes left from there.
    EXPECT_EQ(pBuffer->GetData() + 8, m_pVM->TranslateAddress(0, static_cast<uint32_t>(nPointer >> 32), 16));
    EXPECT_EQ(nullptr, m_pVM->TranslateAddress(0, static_cast<uint32_t>(nPointer >> 32), 17)) << "the window's end";
    EXPECT_EQ(3, pBuffer->GetReferenceCount()) << "the test, the window and the mapper";
    EXPECT_EQ(1, pWindow->GetReferenceCount());
    ReleasePointer(nPointer);
    EXPECT_EQ(nObjects, ObjectCount());
    EXPECT_EQ(2, pBuffer->GetReferenceCount());
    Free(pWindow);
    Free(pBuffer);
    // A typed pointer without a buffer still gets a mapper, which
    // translates to nothing.
    VNObject *pBare = m_pContext->NewTypedArrayPointer(nullptr, 5, 0, -1);
    const uint64_t nBare = Call(nxs_nakedcall___nvn_realize_pointer, {V(pBare)});
    ASSERT_NE(nullptr, Mapper(nBare));
    EXPECT_EQ(nullptr, Mapper(nBare)->GetArrayBuffer());
    EXPECT_EQ(nullptr, m_pVM->TranslateAddress(0, static_cast<uint32_t>(nBare >> 32), 1));
    ReleasePointer(nBare);
    Free(pBare);
    EXPECT_EQ(L"", Pending());
}

TEST_F(BridgeTest, BoundPointerClipsWithoutWrapping)
{
    VNArrayBuffer *pBuffer = NewBuffer(24);
    VNTypedArrayPointer *pWindow = Window(pBuffer, 8, 16);
    const uint64_t nPointer = Call(nxs_nakedcall___nvn_realize_pointer, {V(pWindow)});
    ASSERT_NE(0u, nPointer);
    // The expected length is the smaller of the length asked for and 16 minus the offset: offset
    // 12 with 8 gives 4, and offset 16 gives an empty but valid range. Offset 20 lies outside and
    // gives no pointer. In 32 bits, 0xFFFFFFF0 plus 0x20 would wrap to 0x10 and look like an end
    // inside the range; 4 plus 0xFFFFFFFF would wrap to 3, but has to be clipped to 12.
    const struct
    {
        uint32_t nOffset;
        uint32_t nLength;
        int64_t nExpected; // -1: no pointer
    } rows[] = {
        {4, 8, 8},
        {12, 8, 4},
        {16, 5, 0},
        {20, 1, -1},
        {0, 16, 16},
        // Offsets that wrapped around the range before.
        {0xFFFFFFF0u, 0x20, -1},
        {0xFFFFFFFFu, 1, -1},
        {4, 0xFFFFFFFFu, 12},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.nOffset);
        // The offset can be put in with a bitwise or because realize_pointer returned a pointer
        // whose low half is 0.
        const uint64_t nBounded = Call(nxs_nakedcall___nvn_bound_pointer, {nPointer | row.nOffset, row.nLength});
        if (row.nExpected < 0)
        {
            EXPECT_EQ(0u, nBounded);
            continue;
        }
        VNPointerMapper *pBounded = Mapper(nBounded);
        ASSERT_NE(nullptr, pBounded);
        EXPECT_EQ(static_cast<uint32_t>(row.nExpected), pBounded->GetLength());
        // Mapper offsets count from the start of the buffer, not of the window they were cut from,
        // so the window's own 8 is added: offset 4 in the raw pointer is byte 12 of the buffer.
        EXPECT_EQ(8 + row.nOffset, pBounded->GetOffset());
        EXPECT_EQ(pBuffer, pBounded->GetArrayBuffer());
        ReleasePointer(nBounded);
    }
    // Bounding makes a new mapper and leaves the one it was cut from unchanged, so other copies of
    // the old raw pointer keep their full range.
    VNPointerMapper *pOld = Mapper(nPointer);
    EXPECT_EQ(8u, pOld->GetOffset());
    EXPECT_EQ(16u, pOld->GetLength());
    EXPECT_EQ(0u, Call(nxs_nakedcall___nvn_bound_pointer, {0x0700123400000000ull, 4})) << "no mapper";
    ReleasePointer(nPointer);
    Free(pWindow);
    EXPECT_EQ(1, pBuffer->GetReferenceCount());
    Free(pBuffer);
    EXPECT_EQ(L"", Pending());
}

TEST_F(BridgeTest, PointerReferencesKeepTheMapperUntilTheLastRelease)
{
    int nDestroyed = 0;
    VNArrayBuffer *pBuffer = NewBuffer(16, &nDestroyed);
    VNTypedArrayPointer *pWindow = Window(pBuffer, 0, -1);
    // The test gives up its own reference at once, which leaves the window as the only holder.
    // Once the window is freed too, the buffer's life depends on the mapper alone, and nDestroyed
    // shows exactly when that ends.
    Free(pBuffer);
    const uint64_t nPointer = Call(nxs_nakedcall___nvn_realize_pointer, {V(pWindow)});
    Free(pWindow);
    EXPECT_EQ(0, nDestroyed) << "the mapper holds the buffer";
    const uint32_t nHandle = static_cast<uint32_t>(nPointer >> 32);
    // Counting goes by the handle, so a pointer that was stepped by 12 bytes counts for the same
    // mapper. With the reference from its creation that makes 3, and it takes three releases, at
    // whatever offsets, to remove it.
    Call(nxs_nakedcall___nvn_add_ptr_ref, {nPointer | 12});
    Call(nxs_nakedcall___nvn_add_ptr_ref, {nPointer});
    EXPECT_EQ(3, Mapper(nPointer)->GetPointerReferenceCount());
    ReleasePointer(nPointer);
    ReleasePointer(nPointer | 4);
    ASSERT_NE(nullptr, m_pVM->LookupObject(nHandle));
    EXPECT_EQ(0, nDestroyed);
    ReleasePointer(nPointer);
    EXPECT_EQ(nullptr, m_pVM->LookupObject(nHandle));
    EXPECT_EQ(1, nDestroyed) << "the mapper held the last reference of the buffer";
    // Handles of other objects are left alone.
    NXSKovara2::BufferObject *pOther = new NXSKovara2::BufferObject();
    // The VM's table takes the object here, so the test does not delete it. Releasing its handle
    // as if it were a mapper must neither remove nor destroy it: the native has to check the
    // object's class before it counts.
    const NXSKovara2::Address other = m_pVM->AddObject(pOther, 0);
    Call(nxs_nakedcall___nvn_release_ptr_ref, {static_cast<uint64_t>(other.nHandle) << 32});
    EXPECT_EQ(pOther, m_pVM->LookupObject(other.nHandle));
}

TEST_F(BridgeTest, RecycledMappersAndSlotsMapOnlyTheirOwnBind)
{
    // Every checked element access binds a mapper and releases it: mapper
    // blocks and table slots are taken again at once, so a new bind must
    // carry nothing of the last one, and a released handle is refused while
    // its slot stays empty.
    int nFirstDestroyed = 0;
    int nSecondDestroyed = 0;
    VNArrayBuffer *pFirst = NewBuffer(64, &nFirstDestroyed);
    VNArrayBuffer *pSecond = NewBuffer(32, &nSecondDestroyed);
    VNTypedArrayPointer *pFirstWindow = Window(pFirst, 0, 64);
    VNTypedArrayPointer *pSecondWindow = Window(pSecond, 8, 16);
    Free(pFirst);
    Free(pSecond);
    // Two baselines are kept: this one without mappers, and nBaseCount below with the two that
    // cover whole windows. The first is checked after the last release, the second after each
    // round of binds in between.
    const uint32_t nEmptyCount = ObjectCount();
    const uint64_t nFirst = Call(nxs_nakedcall___nvn_realize_pointer, {V(pFirstWindow)});
    const uint64_t nSecond = Call(nxs_nakedcall___nvn_realize_pointer, {V(pSecondWindow)});
    Free(pFirstWindow);
    Free(pSecondWindow);
    const uint32_t nBaseCount = ObjectCount();

    const uint64_t nBound = Call(nxs_nakedcall___nvn_bound_pointer, {nFirst | 16, 8});
    // The address is kept only to be compared with that of the next mapper. Once the pointer is
    // released the object may be reused, so it must not be read through this variable.
    VNPointerMapper *pBound = Mapper(nBound);
    ASSERT_NE(nullptr, pBound);
    ReleasePointer(nBound);
    const uint32_t nBoundHandle = static_cast<uint32_t>(nBound >> 32);
    EXPECT_EQ(nullptr, Mapper(nBound));
    // A released handle must be harmless in each of these uses: binding gives 0, and counting up
    // or releasing again does nothing. The object count checked after them shows that the second
    // release took nothing away from anyone else.
    EXPECT_EQ(0u, Call(nxs_nakedcall___nvn_bound_pointer, {nBound, 4}));
    Call(nxs_nakedcall___nvn_add_ptr_ref, {nBound});
    ReleasePointer(nBound);
    EXPECT_EQ(nullptr, m_pVM->TranslateAddress(0, nBoundHandle, 1));
    EXPECT_EQ(nBaseCount, ObjectCount());

    // The next bind, over the other buffer, takes the released block: it
    // maps its own buffer and range and holds one pointer reference.
    const uint64_t nOther = Call(nxs_nakedcall___nvn_bound_pointer, {nSecond | 4, 8});
    VNPointerMapper *pOther = Mapper(nOther);
    ASSERT_NE(nullptr, pOther);
    EXPECT_EQ(static_cast<void *>(pBound), static_cast<void *>(pOther)) << "the block is recycled";
    EXPECT_EQ(pSecond, pOther->GetArrayBuffer());
    // The second window starts at byte 8 and the pointer was stepped by 4, so the range starts at
    // 12. The earlier bind through the same block started at 16 in the other buffer, so a leftover
    // value would show.
    EXPECT_EQ(12u, pOther->GetOffset());
    EXPECT_EQ(8u, pOther->GetLength());
    EXPECT_EQ(1, pOther->GetPointerReferenceCount());
    const uint32_t nOtherHandle = static_cast<uint32_t>(nOther >> 32);
    EXPECT_EQ(pSecond->GetData() + 12, m_pVM->TranslateAddress(0, nOtherHandle, 8));
    EXPECT_EQ(nullptr, m_pVM->TranslateAddress(0, nOtherHandle, 9)) << "nothing beyond its own range";
    ReleasePointer(nOther);
    EXPECT_EQ(nBaseCount, ObjectCount());

    // More binds held at once than the pool has blocks, growing the table:
    // each maps its own element, released in another order.
    std::vector<uint64_t> bound;
    for (uint32_t i = 0; i < 200; ++i)
    {
        // Two of three binds go to the first buffer and every third to the second, with offsets of
        // 0, 4, 8 and 12 in turn. The largest range ends at 16, which is just the size of the
        // second window, so no bind is clipped.
        const bool bFirst = i % 3 != 0;
        bound.push_back(Call(nxs_nakedcall___nvn_bound_pointer, {(bFirst ? nFirst : nSecond) | (i % 4) * 4, 4}));
        ASSERT_NE(0u, bound.back());
    }
    for (uint32_t i = 0; i < 200; ++i)
    {
        SCOPED_TRACE(i);
        VNPointerMapper *pMapper = Mapper(bound[i]);
        ASSERT_NE(nullptr, pMapper);
        const bool bFirst = i % 3 != 0;
        EXPECT_EQ(bFirst ? pFirst : pSecond, pMapper->GetArrayBuffer());
        // The same choices are worked out again from i and compared with the mapper. For i = 3 it
        // is the second buffer at 8 + 12 = 20; for i = 5 the first one at 0 + 4 = 4.
        EXPECT_EQ((bFirst ? 0 : 8) + (i % 4) * 4, pMapper->GetOffset());
        EXPECT_EQ(4u, pMapper->GetLength());
        // While all the pointers are held, no two may share a handle. Only the high halves are
        // compared, because the low halves of fresh pointers are not what tells the mappers apart.
        for (uint32_t j = 0; j < i; ++j)
            ASSERT_NE(bound[j] >> 32, bound[i] >> 32);
    }
    EXPECT_EQ(nBaseCount + 200, ObjectCount());
    for (uint32_t i = 0; i < 200; ++i)
        ReleasePointer(bound[(i * 7) % 200]);
    EXPECT_EQ(nBaseCount, ObjectCount());
    // The test and the windows gave up their references long ago, so the one left belongs to the
    // mapper of the whole window. A higher number would mean that a released bind still holds the
    // buffer.
    EXPECT_EQ(1, pFirst->GetReferenceCount());
    EXPECT_EQ(1, pSecond->GetReferenceCount());
    ReleasePointer(nFirst);
    ReleasePointer(nSecond);
    EXPECT_EQ(1, nFirstDestroyed);
    EXPECT_EQ(1, nSecondDestroyed);
    EXPECT_EQ(nEmptyCount, ObjectCount());
    EXPECT_EQ(L"", Pending());
}

TEST_F(BridgeTest, ABoundElementStandsInItsCallersCachesUntilItsRelease)
{
    // Compiled code reaches the element through the handle right after the
    // bind, with the caches kept across both calls: the bind enters the
    // handle's record in the caller's caches and the release clears it
    // there, so the next bind into the same slot is never read through the
    // last one's record.  The released mapper stays with the context for
    // the next bind, holding nothing.
    int nDestroyed = 0;
    VNArrayBuffer *pBuffer = NewBuffer(64, &nDestroyed);
    VNTypedArrayPointer *pWindow = Window(pBuffer, 0, 64);
    Free(pBuffer);
    const uint64_t nWhole = Call(nxs_nakedcall___nvn_realize_pointer, {V(pWindow)});
    Free(pWindow);
    VNPointerMapper *pLast = nullptr;
    // Two turns are needed: the first leaves a spare mapper behind, the second must pick it up.
    // The offsets differ so that a record or range left over from 16 cannot pass for the one at
    // 40.
    for (uint32_t nOffset : {16u, 40u})
    {
        SCOPED_TRACE(nOffset);
        const uint64_t nBound = Call(nxs_nakedcall___nvn_bound_pointer, {nWhole | nOffset, 8});
        const uint32_t nHandle = static_cast<uint32_t>(nBound >> 32);
        ASSERT_NE(0u, nHandle);
        // The mapper the context kept at the last release is bound again.
        VNPointerMapper *pMapper = Mapper(nBound);
        ASSERT_NE(nullptr, pMapper);
        if (pLast != nullptr)
        {
            EXPECT_EQ(pLast, pMapper);
        }
        // Binding takes the spare out of the thread, so a second bind before the release cannot
        // get the same block. The release puts it back, which is checked further down.
        EXPECT_EQ(nullptr, m_pThread->m_pSpareObject);
        EXPECT_EQ(1, pMapper->GetPointerReferenceCount());
        EXPECT_EQ(pBuffer, pMapper->GetArrayBuffer());
        // A cache has four entries, and a handle's entry is chosen by its two lowest bits. Reading
        // and writing have separate caches, and the bind must fill both, since compiled code may
        // do either first.
        for (const NXSKovara2::BlockRecord *pRecord :
             {&m_pThread->m_cacheRead[nHandle & 3], &m_pThread->m_cacheWrite[nHandle & 3]})
        {
            EXPECT_EQ(nHandle, pRecord->nHandle);
            EXPECT_EQ(0u, pRecord->nBase);
            EXPECT_EQ(8u, pRecord->nLength);
            EXPECT_EQ(pBuffer->GetData() + nOffset, pRecord->pData);
        }
        // The same lookup that compiled code uses has to reach the element now and must fail after
        // the release. Without the clearing, the old record would still answer for a handle that
        // is no longer valid.
        EXPECT_EQ(pBuffer->GetData() + nOffset, m_pThread->MapAddress8(0, nHandle));
        ReleasePointer(nBound);
        // Kept without its buffer's count.
        EXPECT_EQ(static_cast<NXSKovara2::Object *>(pMapper), m_pThread->m_pSpareObject);
        // The spare must not keep the buffer alive. If it did, the final release of the whole
        // window would leave nDestroyed at 0 until some later bind replaced the range.
        EXPECT_EQ(nullptr, pMapper->GetArrayBuffer());
        pLast = pMapper;
        EXPECT_NE(nHandle, m_pThread->m_cacheRead[nHandle & 3].nHandle);
        EXPECT_NE(nHandle, m_pThread->m_cacheWrite[nHandle & 3].nHandle);
        EXPECT_EQ(nullptr, m_pThread->MapAddress8(0, nHandle)) << "the second level still maps the released handle";
    }
    ReleasePointer(nWhole);
    EXPECT_EQ(1, nDestroyed);
    EXPECT_EQ(L"", Pending());
}

TEST_F(BridgeTest, CreatePointerSizes)
{
    const uint32_t nObjects = ObjectCount();
    const uint64_t nPointer = Call(nxs_nakedcall___nvn_create_pointer, {12});
    VNPointerMapper *pMapper = Mapper(nPointer);
    ASSERT_NE(nullptr, pMapper);
    EXPECT_EQ(12u, pMapper->GetLength());
    EXPECT_EQ(1, pMapper->GetArrayBuffer()->GetReferenceCount()) << "the mapper took over the first reference";
    // Asking for 12 bytes at once proves that the complete length is mapped. New memory must read
    // as zero, since scripts can see it before they write to it.
    const uint8_t *pBytes = static_cast<const uint8_t *>(m_pVM->TranslateAddress(0, uint32_t(nPointer >> 32), 12));
    ASSERT_NE(nullptr, pBytes);
    EXPECT_EQ(std::vector<uint8_t>(12, 0), std::vector<uint8_t>(pBytes, pBytes + 12));
    ReleasePointer(nPointer);

    // A negative length (the whole slot is read) asks for nothing.
    const uint64_t nEmpty = Call(nxs_nakedcall___nvn_create_pointer, {static_cast<uint64_t>(-5)});
    ASSERT_NE(nullptr, Mapper(nEmpty));
    EXPECT_NE(nullptr, Mapper(nEmpty)->GetArrayBuffer());
    EXPECT_EQ(0u, Mapper(nEmpty)->GetLength());
    ReleasePointer(nEmpty);
    EXPECT_EQ(L"", Pending());

    // The middle value checks that the length is not cut to 32 bits: the low half of 0x100000010
    // is only 16, which could easily be allocated. A failure returns 0, raises the out-of-memory
    // message and leaves no half-made mapper in the table.
    for (uint64_t nHuge : {uint64_t(0x50000000), uint64_t(0x100000010ull), uint64_t(0x7FFFFFFFFFFFFFFFull)})
    {
        EXPECT_EQ(0u, Call(nxs_nakedcall___nvn_create_pointer, {nHuge}));
        EXPECT_EQ(L"メモリを確保できません", TakePending());
        EXPECT_EQ(nObjects, ObjectCount());
    }
}

TEST_F(BridgeTest, TypedPointersFromRawPointersAndBack)
{
    VNClass *pInt32 = m_pContext->GetClassAt(VNContext::classInt32Pointer);
    const uint64_t nPointer = Call(nxs_nakedcall___nvn_create_pointer, {16});
    // The raw pointer is at byte 4 of a 16-byte range, so the typed pointer gets the remaining 12
    // bytes. It holds the buffer itself and not the mapper, which is why the raw pointer can be
    // released below while the value goes on working.
    VNObject *pValue = CallValue(nxs_nakedcall___nvn_new_pointer, {V(pInt32), nPointer | 4, 0});
    VNTypedArrayPointer *pTyped = KSystem::TypedCast<VNTypedArrayPointer>(pValue);
    ASSERT_NE(nullptr, pTyped);
    EXPECT_EQ(1, pValue->GetReferenceCount());
    EXPECT_EQ(pInt32, pValue->GetClass());
    EXPECT_EQ(4u, pTyped->GetOffset());
    EXPECT_EQ(12u, pTyped->GetLength());
    EXPECT_EQ(Mapper(nPointer)->GetArrayBuffer(), pTyped->GetBuffer());
    // An offset past the range gives an empty window.
    VNObject *pPast = CallValue(nxs_nakedcall___nvn_new_pointer, {V(pInt32), nPointer | 20, 0});
    ASSERT_NE(nullptr, KSystem::TypedCast<VNTypedArrayPointer>(pPast));
    EXPECT_EQ(0u, static_cast<VNTypedArrayPointer *>(pPast)->GetLength());
    Free(pPast);
    // Back to a raw pointer: the same bytes.
    const uint64_t nAgain = Call(nxs_nakedcall___nvn_realize_pointer, {V(pValue)});
    // The two raw pointers have different mappers and different offsets: byte 4 of the original
    // range and byte 0 of the new one. Equal host addresses show that no data was copied on the
    // way.
    EXPECT_EQ(m_pVM->TranslateAddress(4, uint32_t(nPointer >> 32), 12),
              m_pVM->TranslateAddress(0, uint32_t(nAgain >> 32), 12));
    ReleasePointer(nAgain);
    ReleasePointer(nPointer);
    EXPECT_EQ(1, pTyped->GetBuffer()->GetReferenceCount()) << "the value keeps it";
    Free(pValue);
    // No mapper: a pointer without buffer; a class whose default is no
    // typed pointer fails.
    pValue = CallValue(nxs_nakedcall___nvn_new_pointer, {V(pInt32), 0, 0});
    ASSERT_NE(nullptr, KSystem::TypedCast<VNTypedArrayPointer>(pValue));
    EXPECT_EQ(nullptr, static_cast<VNTypedArrayPointer *>(pValue)->GetBuffer());
    Free(pValue);
    EXPECT_EQ(L"", Pending());
    EXPECT_EQ(nullptr, CallValue(nxs_nakedcall___nvn_new_pointer, {V(Find(L"HashMap")), 0, 0}));
    EXPECT_EQ(L"ポインタオブジェクトの構築に失敗しました", TakePending());

    // new_Pointer maps the whole buffer of the constructed pointer.
    VNArrayBuffer *pBuffer = NewBuffer(24);
    VNObject *pEight = Int(8);
    // The slots are the class, the number of constructor arguments and then the arguments. The 8
    // is passed to the constructor but does not move the result: the raw pointer starts at byte 0
    // and covers all 24 bytes. The constructed object is only a means and is gone when the call
    // returns.
    const uint64_t nWhole = Call(nxs_nakedcall___nvn_new_Pointer, {V(pInt32), 2, V(pBuffer), V(pEight)});
    EXPECT_EQ(L"", Pending());
    ASSERT_NE(nullptr, Mapper(nWhole));
    EXPECT_EQ(0u, Mapper(nWhole)->GetOffset());
    EXPECT_EQ(24u, Mapper(nWhole)->GetLength());
    EXPECT_EQ(pBuffer->GetData(), m_pVM->TranslateAddress(0, uint32_t(nWhole >> 32), 24));
    EXPECT_EQ(2, pBuffer->GetReferenceCount()) << "the test and the mapper; the constructed pointer is gone";
    EXPECT_EQ(1, pEight->GetReferenceCount());
    ReleasePointer(nWhole);
    // An instance of A can be made but has no buffer to map, so the native raises its own message
    // and returns 0.
    EXPECT_EQ(0u, Call(nxs_nakedcall___nvn_new_Pointer, {V(Find(L"A")), 0}));
    EXPECT_EQ(L"バッファポインタの構築に失敗しました", TakePending());
    Free(pBuffer);
    Free(pEight);
}

// A raw pointer stepped before its range's start belongs to that range (the
// range mapped just before it is never read), and the third slot tells how
// the pointer was had: stepped only (the window its steps left, at
// the end too), a new pointer (at 0 past the end), the result of + or - (the
// operator's text past the end of the window or before the buffer's start),
// the pointer an element reference is read through (none before the start).
TEST_F(BridgeTest, NewPointersFindTheirRangeAndTakeTheWindowOfHowTheyWereMade)
{
    VNClass *pInt32 = m_pContext->GetClassAt(VNContext::classInt32Pointer);
    // This range exists only to be the neighbour of the next one. Raw pointers are plain 64-bit
    // numbers, so subtracting 4 from a pointer with handle H and offset 0 gives handle H - 1 and
    // offset 0xFFFFFFFC. Taken literally, that would name another object.
    const uint64_t nBefore = Call(nxs_nakedcall___nvn_create_pointer, {24});
    const uint64_t nPointer = Call(nxs_nakedcall___nvn_create_pointer, {16});
    ASSERT_NE(nullptr, Mapper(nPointer));
    VNArrayBuffer *pBuffer = Mapper(nPointer)->GetArrayBuffer();
    // The expected offset and length are measured in the buffer. A row with an error text expects
    // no value at all, and its offset and length are not looked at.
    struct Row
    {
        const char *pszName;
        uint64_t nWord;
        uint64_t nAddress;
        uint32_t nOffset;
        uint32_t nLength;
        const wchar_t *pwszError;
    };
    // The words are sums of flags: the result of an operator is a new pointer plus one bit for
    // which operator it was, so 6 stands for + and 10 for -. The operator bit selects the text of
    // the error.
    const uint64_t nStepped = 1, nNew = 2, nAdded = nNew | 4, nSubtracted = nNew | 8, nElement = 16;
    // The same address gives different windows depending on the word. At byte 20 of 16, an
    // unmarked or stepped pointer keeps offset 20 with no length, a new one falls back to offset
    // 0, and the result of + is refused. Byte 16, the end itself, is still allowed for +.
    const Row rows[] = {
        {"before the start", 0, nPointer - 4, 0, 16, nullptr},
        {"stepped before the start", nStepped, nPointer - 8, 0, 16, nullptr},
        {"at the end", 0, nPointer + 16, 0, 0, nullptr},
        {"stepped to the end", nStepped, nPointer + 16, 16, 0, nullptr},
        {"past the end", 0, nPointer + 20, 20, 0, nullptr},
        {"new past the end", nNew, nPointer + 20, 0, 0, nullptr},
        {"stepped past the end", nStepped, nPointer + 20, 20, 0, nullptr},
        {"added to the end", nAdded, nPointer + 16, 0, 0, nullptr},
        {"added past the end", nAdded, nPointer + 20, 0, 0, L"+ 演算子は評価されませんでした"},
        {"subtracted to the start", nSubtracted, nPointer, 0, 16, nullptr},
        {"subtracted before the start", nSubtracted, nPointer - 4, 0, 0, L"- 演算子は評価されませんでした"},
        {"an element's at the start", nElement, nPointer, 0, 16, nullptr},
        {"an element's past the end", nElement, nPointer + 20, 20, 0, nullptr},
    };
    for (const Row &row : rows)
    {
        SCOPED_TRACE(row.pszName);
        VNObject *pValue = CallValue(nxs_nakedcall___nvn_new_pointer, {V(pInt32), row.nAddress, row.nWord});
        if (row.pwszError != nullptr)
        {
            EXPECT_EQ(nullptr, pValue);
            EXPECT_EQ(row.pwszError, TakePending());
            continue;
        }
        EXPECT_EQ(L"", Pending());
        VNTypedArrayPointer *pTyped = KSystem::TypedCast<VNTypedArrayPointer>(pValue);
        ASSERT_NE(nullptr, pTyped);
        // This is the check that matters for the rows before the start: the buffer must be the one
        // of nPointer, although the number itself carries the handle below it.
        EXPECT_EQ(pBuffer, pTyped->GetBuffer());
        EXPECT_EQ(row.nOffset, pTyped->GetOffset());
        EXPECT_EQ(row.nLength, pTyped->GetWindowLength());
        Free(pValue);
    }
    // The pointer an element reference is read through has no memory
    // before the buffer's start: the element's place is not known there.
    for (const uint64_t nAddress : {nPointer - 4, nPointer - 8})
    {
        // With the word for an element, the same two addresses that gave a full window above now
        // give a typed pointer without a buffer. No exception is raised.
        VNObject *pValue = CallValue(nxs_nakedcall___nvn_new_pointer, {V(pInt32), nAddress, nElement});
        EXPECT_EQ(L"", Pending());
        ASSERT_NE(nullptr, KSystem::TypedCast<VNTypedArrayPointer>(pValue));
        EXPECT_EQ(nullptr, static_cast<VNTypedArrayPointer *>(pValue)->GetBuffer());
        Free(pValue);
    }
    ReleasePointer(nPointer);
    ReleasePointer(nBefore);
}

// Values and conversions ----------------------------------------------------------------

TEST_F(BridgeTest, NewValuesAndConversions)
{
    // Integers of the 64-bit kind, or Numbers in number mode.
    VNObject *pInteger = CallValue(nxs_nakedcall___nvn_new_integer, {static_cast<uint64_t>(-7)});
    ASSERT_NE(nullptr, KSystem::TypedCast<VNInteger>(pInteger));
    EXPECT_EQ(VNInteger::kindInt64, static_cast<VNInteger *>(pInteger)->GetKind());
    EXPECT_EQ(L"-7", TextOf(pInteger));
    EXPECT_EQ(1, pInteger->GetReferenceCount());
    // The first argument names the flags to set, the second those to clear. The mode is on for
    // this single call only, since the rest of the test depends on integers of the 64-bit kind.
    m_pContext->ChangeModeFlags(VNContext::modeNumbers, 0);
    VNObject *pNumber = CallValue(nxs_nakedcall___nvn_new_integer, {5});
    EXPECT_EQ(VNObject::typeNumber, pNumber->GetTypeId());
    m_pContext->ChangeModeFlags(0, VNContext::modeNumbers);
    VNObject *pReal = CallValue(nxs_nakedcall___nvn_new_real_number, {Bits(2.5)});
    EXPECT_EQ(L"2.5", TextOf(pReal));
    EXPECT_EQ(static_cast<uint64_t>(-7), Call(nxs_nakedcall___nvn_realize_integer, {V(pInteger)}));
    EXPECT_EQ(2.5, Real(Call(nxs_nakedcall___nvn_realize_real_number, {V(pReal)})));
    EXPECT_EQ(L"", Pending());
    EXPECT_EQ(1, pInteger->GetReferenceCount());

    VNObject *pMap = m_pContext->NewInstance(Find(L"HashMap"));
    for (VNObject *pValue : {(VNObject *)nullptr, pMap})
    {
        // The result 0 is also a proper integer, so it does not show the failure by itself; the
        // caller has to ask for the pending exception. Each message is taken before the next call,
        // because a pending one would not be replaced.
        EXPECT_EQ(0u, Call(nxs_nakedcall___nvn_realize_integer, {V(pValue)}));
        EXPECT_EQ(L"整数へ変換できません", TakePending());
        EXPECT_EQ(0u, Call(nxs_nakedcall___nvn_realize_real_number, {V(pValue)}));
        EXPECT_EQ(L"数値へ変換できません", TakePending());
    }

    // Strings from VM text: up to the terminator or the object's end.
    NXSKovara2::BufferObject *pText = new NXSKovara2::BufferObject();
    // Ten bytes hold exactly the five 16-bit characters of the text, with no room for a
    // terminator. Reading must therefore stop at the end of the object and not run on to look for
    // a zero.
    ASSERT_EQ(0, pText->Allocate(10, 0));
    std::memcpy(pText->GetData(), L"abcde", 10);
    const NXSKovara2::Address text = m_pVM->AddObject(pText, 0);
    const uint64_t nText = static_cast<uint64_t>(text.nHandle) << 32;
    // Byte 6 skips three characters and leaves "de". At byte 9 only half a character remains, at
    // byte 10 nothing, and address 0 names no object: these give an empty string, never null and
    // never an exception.
    const struct
    {
        uint64_t nAddress;
        const wchar_t *pwszText;
    } texts[] = {{nText, L"abcde"}, {nText | 6, L"de"}, {nText | 9, L""}, {0, L""}, {nText | 10, L""}};
    for (const auto &row : texts)
    {
        VNObject *pString = CallValue(nxs_nakedcall___nvn_new_String, {row.nAddress});
        ASSERT_NE(nullptr, pString);
        EXPECT_TRUE(pString->IsString());
        EXPECT_EQ(row.pwszText, TextOf(pString));
        Free(pString);
    }

    // Arrays, objects, casts and copies.
    VNObject *pArray = CallValue(nxs_nakedcall___nvn_new_Array, {V(nullptr), 3});
    ASSERT_NE(nullptr, pArray);
    EXPECT_EQ(3u, pArray->GetElementLimit());
    RunScript(c_wszDefinitions);
    VNObject *pA = CallValue(nxs_nakedcall___nvn_new_Object, {V(Find(L"A")), 0});
    ASSERT_NE(nullptr, pA);
    EXPECT_EQ(Find(L"A"), pA->GetDereferencedClass());
    // Null can be cast to any of the classes without an error, so a null result alone does not
    // mean a failed cast. The next call returns null too, but with an exception pending.
    EXPECT_EQ(nullptr, CallValue(nxs_nakedcall___nvn_cast_object, {V(Find(L"B")), V(nullptr), 0}));
    EXPECT_EQ(L"", Pending());
    EXPECT_EQ(nullptr, CallValue(nxs_nakedcall___nvn_cast_object, {V(Find(L"B")), V(pA), 0}));
    EXPECT_EQ(L"A から B へキャストできません", TakePending());
    VNObject *pSame = CallValue(nxs_nakedcall___nvn_cast_object, {V(Find(L"A")), V(pA), 0});
    // A successful cast gives back the same object, possibly behind a reference, and makes no
    // copy. It adds a count, which Free returns, so that pA can still be freed once at the end.
    EXPECT_EQ(pA, pSame != nullptr ? pSame->Dereference() : nullptr);
    Free(pSame);
    EXPECT_EQ(nullptr, CallValue(nxs_nakedcall___nvn_clone_object, {V(nullptr)}));
    // The inner array makes the depth visible. A shallow copy would have a different outer array
    // but share [2, 3] with the original, and the comparison of the inner objects below would
    // fail.
    RunScript(L"var h = [1, [2, 3]];");
    VNObject *pHolder = Global(L"h");
    VNObject *pCopy = CallValue(nxs_nakedcall___nvn_clone_object, {V(pHolder)});
    ASSERT_NE(nullptr, pCopy);
    EXPECT_NE(pHolder->Dereference(), pCopy->Dereference());
    VNObject *pInner = pHolder->Dereference()->GetElementAt(m_pContext, 1);
    VNObject *pInnerCopy = pCopy->Dereference()->GetElementAt(m_pContext, 1);
    EXPECT_NE(pInner->Dereference(), pInnerCopy->Dereference()) << "deep";
    EXPECT_EQ(TextOf(pInner), TextOf(pInnerCopy));
    EXPECT_EQ(1, pCopy->GetReferenceCount());
    for (VNObject *pValue : {pInteger, pNumber, pReal, pMap, pArray, pA, pHolder, pCopy, pInner, pInnerCopy})
        Free(pValue);
    EXPECT_EQ(L"", Pending());
}

// Calls ---------------------------------------------------------------------------------

TEST_F(BridgeTest, CallNatives)
{
    RunScript(c_wszDefinitions);
    VNObject *pFive = Int(5);
    VNObject *pText = Str(L"t");
    // A script function with a default second parameter, through its
    // prototype.
    VNObject *pD = Global(L"d");
    VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pD != nullptr ? pD->Dereference() : nullptr);
    ASSERT_NE(nullptr, pFunction);
    VNObject *pResult =
        CallValue(nxs_nakedcall___nvn_call_function_proto, {V(pFunction->GetPrototypeAt(0)), V(nullptr), 1, V(pFive)});
    // The single argument 5 is completed by the default 2, so 5 * 10 + 2 gives 52. The call
    // through the function object below passes both and gives 55.
    EXPECT_EQ(L"52", TextOf(pResult));
    EXPECT_EQ(L"", Pending());
    Free(pResult);
    pResult = CallValue(nxs_nakedcall___nvn_call_function_obj, {V(pD), V(nullptr), 2, V(pFive), V(pFive)});
    EXPECT_EQ(L"55", TextOf(pResult));
    Free(pResult);
    EXPECT_EQ(nullptr, CallValue(nxs_nakedcall___nvn_call_function_obj, {V(pText), V(nullptr), 0}));
    EXPECT_EQ(L"関数ではありません", TakePending());
    // The calls borrow their arguments. The count is still the one from Int, even after the call
    // that was refused.
    EXPECT_EQ(1, pFive->GetReferenceCount());

    // Virtual calls find the overload of the compiler's choice by its
    // signature in the run-time class, whatever its position there.
    VNObject *pB = m_pContext->NewInstance(Find(L"B"));
    VNObject *pC = m_pContext->NewInstance(Find(L"C"));
    VNObject *pDObject = m_pContext->NewInstance(Find(L"D"));
    VNObject *pMethod = Find(L"B")->FindMethod(L"f");
    // This is B's f(int), the choice a compiler would make from the declared class. It is used for
    // each row below, also where the object is of another class.
    VNFunctionPrototype *pChosen = static_cast<VNFunctionObject *>(pMethod)->GetPrototypeAt(0);
    // C must give 3 and not 2, since its f(int) stands second. D does have a function f, but none
    // with this signature, so it fails with the same message as a null object does.
    const struct
    {
        VNObject *pThis;
        const wchar_t *pwszResult;
        const wchar_t *pwszPending;
    } rows[] = {
        {pB, L"1", L""},
        {pC, L"3", L""},
        {pDObject, L"<none>", L"関数が見つかりません"},
        {nullptr, L"<none>", L"関数が見つかりません"},
    };
    for (const auto &row : rows)
    {
        pResult =
            CallValue(nxs_nakedcall___nvn_call_function_virtual, {V(L"f"), V(pChosen), V(row.pThis), 1, V(pFive)});
        EXPECT_EQ(row.pwszResult, TextOf(pResult));
        EXPECT_EQ(row.pwszPending, TakePending());
        Free(pResult);
    }
    // Here the prototype would fit but the name is unknown in B. Both must match, so the prototype
    // that was passed in is not simply called.
    EXPECT_EQ(nullptr, CallValue(nxs_nakedcall___nvn_call_function_virtual, {V(L"g"), V(pChosen), V(pB), 0}));
    EXPECT_EQ(L"関数が見つかりません", TakePending());
    EXPECT_EQ(1, pFive->GetReferenceCount());
    EXPECT_EQ(1, pC->GetReferenceCount());

    // A count reaching past the end of the stack reads nothing.
    const struct
    {
        NativeFunction pfn;
        std::vector<uint64_t> slots;
    } counts[] = {
        {nxs_nakedcall___nvn_call_function_proto, {V(pFunction->GetPrototypeAt(0)), V(nullptr), 2, V(pFive)}},
        {nxs_nakedcall___nvn_call_function_obj, {V(pD), V(nullptr), 0x40000000}},
        {nxs_nakedcall___nvn_call_function_virtual, {V(L"f"), V(pChosen), V(pB), 0xFFFFFFFF}},
        {nxs_nakedcall___nvn_new_Object, {V(Find(L"A")), 1}},
        {nxs_nakedcall___nvn_new_Pointer, {V(Find(L"A")), 7}},
    };
    for (const auto &row : counts)
    {
        EXPECT_EQ(0u, Call(row.pfn, row.slots));
        EXPECT_EQ(L"引数が多すぎます", TakePending());
    }
    // More than the fixed array holds: 20 arguments of a variadic function.
    std::wstring strMany = L"function many(a0";
    std::wstring strSum = L"a0";
    // Builds the source of a function with the parameters a0 to a19 that returns their sum. With 5
    // for each argument the result is 20 * 5 = 100, so a single lost or wrong argument changes it.
    for (int i = 1; i < 20; ++i)
    {
        strMany += L", a" + std::to_wstring(i);
        strSum += L" + a" + std::to_wstring(i);
    }
    RunScript((strMany + L") { return " + strSum + L"; }").c_str());
    VNObject *pMany = Global(L"many");
    std::vector<uint64_t> slots = {V(pMany), V(nullptr), 20};
    for (int i = 0; i < 20; ++i)
        slots.push_back(V(pFive));
    pResult = CallValue(nxs_nakedcall___nvn_call_function_obj, slots);
    EXPECT_EQ(L"100", TextOf(pResult));
    EXPECT_EQ(L"", TakePending());
    EXPECT_EQ(1, pFive->GetReferenceCount());
    for (VNObject *pValue : {pResult, pMany, pMethod, pB, pC, pDObject, pD, pFive, pText})
        Free(pValue);
}

namespace {

// A native prototype's function: 1000 times the argument count plus the sum
// of the integer arguments.
VNObject *CountAndSum(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    // The count and the sum share one number without mixing, as long as the sum stays below 1000:
    // the values 1 to 4 give 4010. A null or an argument that is no integer adds nothing to the
    // sum but still shows in the count.
    int64_t nSum = 1000 * static_cast<int64_t>(nArguments);
    for (uint32_t i = 0; i < nArguments; ++i)
    {
        int64_t n = 0;
        if (ppArguments[i] != nullptr && ppArguments[i]->AsInteger(n))
            nSum += n;
    }
    return pContext->NewInteger(nSum, VNInteger::kindInt64);
}

} // namespace

TEST_F(BridgeTest, CallArgumentsAtTheEdgesOfTheStackAndOfTheFixedArray)
{
    KSystem::KParserErrorTracer tracer;
    // The test owns the prototype and passes it on as a bare address, so it has to live until the
    // last call at the end of the stack. Its parameter list is open, so any number of arguments is
    // accepted.
    std::unique_ptr<VNFunctionPrototype> prototype(
        VNFunctionPrototype::NewNative(m_pContext, &tracer, L"var", L"...", &CountAndSum));
    ASSERT_NE(nullptr, prototype);
    VNFunctionPrototype *pPrototype = prototype.get();
    std::vector<VNObject *> values;
    for (int i = 0; i < 17; ++i)
        values.push_back(Int(i + 1));
    // Up to the fixed array, one past it and beyond: every value arrives.
    for (uint32_t nCount : {0u, 1u, 4u, 14u, 15u, 16u, 17u})
    {
        std::vector<uint64_t> slots = {V(pPrototype), V(nullptr), nCount};
        for (uint32_t i = 0; i < nCount; ++i)
            slots.push_back(V(values[i]));
        VNObject *pResult = CallValue(nxs_nakedcall___nvn_call_function_proto, slots);
        // The values are 1 to nCount, whose sum is nCount * (nCount + 1) / 2. For 16 arguments
        // that makes 16000 + 136 = 16136.
        EXPECT_EQ(std::to_wstring(1000 * nCount + nCount * (nCount + 1) / 2), TextOf(pResult)) << nCount;
        EXPECT_EQ(L"", TakePending()) << nCount;
        Free(pResult);
    }
    // A block at the very end of the thread's stack: the count slot the last
    // slot (a count of 0 fits, 1 does not), or past the end (nothing read).
    uint8_t *pEnd = m_pThread->GetData() + m_pThread->GetLength();
    // The position of the count differs with the slots in front of it: a prototype or function and
    // the object, with a name before them for virtual calls, and just the class for the two that
    // construct something.
    const struct
    {
        NativeFunction pfn;
        uint32_t nCountSlot;
    } natives[] = {
        {nxs_nakedcall___nvn_call_function_proto, 2},   {nxs_nakedcall___nvn_call_function_obj, 2},
        {nxs_nakedcall___nvn_call_function_virtual, 3}, {nxs_nakedcall___nvn_new_Object, 1},
        {nxs_nakedcall___nvn_new_Pointer, 1},
    };
    for (const auto &row : natives)
    {
        // The second count has 1 in its low half and a bit set in the high half. It has to be
        // refused just like the plain 1, whichever part of the slot is read.
        for (uint64_t nCount : {1ull, 0x100000001ull})
        {
            // The block is laid directly against the end of the stack, so the count is the last
            // slot and there is no room for even one argument. The natives are called without Call
            // here, since the place of the block is what is tested.
            uint64_t *pBlock = reinterpret_cast<uint64_t *>(pEnd) - (row.nCountSlot + 1);
            // The slots before the count are zero, so there is no function, object or class. The
            // message is still the one about the arguments, which shows that the count is checked
            // before those slots are used.
            std::memset(pBlock, 0, row.nCountSlot * 8);
            pBlock[row.nCountSlot] = nCount;
            m_pThread->m_registers[registerAcc] = 0xDEAD;
            EXPECT_EQ(nullptr, row.pfn(m_pThread, pBlock));
            EXPECT_EQ(L"引数が多すぎます", TakePending()) << row.nCountSlot;
            EXPECT_EQ(0u, m_pThread->m_registers[registerAcc]) << row.nCountSlot;
        }
        // One slot further on, the count itself would lie at the first byte past the stack. The
        // native has to notice that before reading it, and gives the same message.
        uint64_t *pBlock = reinterpret_cast<uint64_t *>(pEnd) - row.nCountSlot;
        std::memset(pBlock, 0, row.nCountSlot * 8);
        m_pThread->m_registers[registerAcc] = 0xDEAD;
        EXPECT_EQ(nullptr, row.pfn(m_pThread, pBlock));
        EXPECT_EQ(L"引数が多すぎます", TakePending()) << row.nCountSlot;
    }
    // The opposite case: three slots that end exactly at the end of the stack, with a count of 0.
    // Nothing is read past them, so the call has to go through and give 0 for no arguments.
    uint64_t *pBlock = reinterpret_cast<uint64_t *>(pEnd) - 3;
    pBlock[0] = V(pPrototype);
    pBlock[1] = V(nullptr);
    pBlock[2] = 0;
    EXPECT_EQ(nullptr, nxs_nakedcall___nvn_call_function_proto(m_pThread, pBlock));
    VNObject *pResult = AsValue(m_pThread->m_registers[registerAcc]);
    EXPECT_EQ(L"0", TextOf(pResult));
    EXPECT_EQ(L"", TakePending());
    Free(pResult);
    for (VNObject *pValue : values)
        Free(pValue);
}

TEST_F(BridgeTest, NativesFindTheScriptContextOfTheThreadThatOwnsTheirContext)
{
    // A context of its own whose owner is a thread object: that thread's
    // script context.
    NXSKovara2Processor::Context context;
    context.m_pOwner = m_pThread;
    EXPECT_EQ(m_pContext, Velnor::Bridge::ContextOf(&context));
    NXSKovara2::ThreadObject *pThread = nullptr;
    // The optional second argument receives the thread that was found. On failure it is set to
    // null, as checked below with a variable that still holds the thread from this call.
    EXPECT_EQ(m_pContext, Velnor::Bridge::ContextOf(&context, &pThread));
    EXPECT_EQ(m_pThread, pThread);
    // Any other owner, or none: no context, and the natives say so.
    VNPointerMapper mapper;
    context.m_pOwner = &mapper;
    EXPECT_EQ(nullptr, Velnor::Bridge::ContextOf(&context));
    EXPECT_EQ(nullptr, Velnor::Bridge::ContextOf(&context, &pThread));
    EXPECT_EQ(nullptr, pThread);
    uint64_t slot = 0;
    EXPECT_STREQ(L"velnor context missing (nxs_nakedcall___nvn_is_exception)",
                 nxs_nakedcall___nvn_is_exception(&context, &slot));
    context.m_pOwner = nullptr;
    EXPECT_EQ(nullptr, Velnor::Bridge::ContextOf(&context));
    // The thread's own context.
    EXPECT_EQ(m_pContext, Velnor::Bridge::ContextOf(m_pThread));
}

// Positions, exceptions, members and elements -------------------------------------------

TEST_F(BridgeTest, PositionsAndExceptions)
{
    int nNode = 0;
    // The position is the low half of its slot: the set high half must be dropped, leaving 0x17.
    Call(nxs_nakedcall___nvn_set_currrent_position, {V(&nNode), 0xFFFFFFFF00000017ull});
    EXPECT_EQ(&nNode, m_pContext->GetCurrentNode());
    EXPECT_EQ(0x17, m_pContext->GetCurrentNodePosition());
    EXPECT_EQ(0u, Call(nxs_nakedcall___nvn_is_exception, {}));
    // Without a class name the exception is a plain Exception. It takes over the current node and
    // position at the moment it is thrown, which the change of position below must not affect.
    Call(nxs_nakedcall___nvn_throw_exception, {V(L"アライメントエラー"), V(nullptr)});
    EXPECT_EQ(L"アライメントエラー", Pending());
    EXPECT_EQ(L"Exception", PendingClass());
    EXPECT_EQ(&nNode, m_pContext->GetExceptionNode());
    EXPECT_EQ(0x17, m_pContext->GetExceptionNodePosition());
    // Nothing replaces a pending exception, whatever runs in between.
    VNObject *pFive = Int(5);
    Call(nxs_nakedcall___nvn_set_currrent_position, {V(nullptr), 99});
    Call(nxs_nakedcall___nvn_throw_exception, {V(L"second"), V(L"NullPointerException")});
    // is_exception answers with all 64 bits set, not with 1, and with 0 when nothing is pending.
    // Compiled code can test the whole register.
    EXPECT_EQ(~0ull, Call(nxs_nakedcall___nvn_is_exception, {}));
    // This native would raise an error of its own, while the next two succeed and would have
    // reason to clear nothing. The first exception has to survive both kinds.
    Call(nxs_nakedcall___nvn_realize_integer, {V(nullptr)});
    Free(CallValue(nxs_nakedcall___nvn_new_integer, {1}));
    Free(CallValue(nxs_nakedcall___nvn_operator_add, {V(pFive), V(pFive)}));
    EXPECT_EQ(~0ull, Call(nxs_nakedcall___nvn_is_exception, {}));
    EXPECT_EQ(L"アライメントエラー", Pending());
    EXPECT_EQ(&nNode, m_pContext->GetExceptionNode());
    // An exception's position can be changed after the throw, with the text and class kept.
    // Compiled code uses this to name the place once it finds the exception pending.
    Call(nxs_nakedcall___nvn_set_exception_position, {V(nullptr), 42});
    EXPECT_EQ(nullptr, m_pContext->GetExceptionNode());
    EXPECT_EQ(42, m_pContext->GetExceptionNodePosition());
    m_pContext->ClearException();
    Call(nxs_nakedcall___nvn_throw_exception, {V(L"named"), V(L"NullPointerException")});
    EXPECT_EQ(L"named", Pending());
    EXPECT_EQ(L"NullPointerException", PendingClass());
    m_pContext->ClearException();
    Free(pFive);
}

TEST_F(BridgeTest, MembersAndElements)
{
    RunScript(c_wszDefinitions);
    VNObject *pA = m_pContext->NewInstance(Find(L"A"));
    VNObject *pName = Str(L"a");
    VNObject *pResult = CallValue(nxs_nakedcall___nvn_get_member_as, {V(pA), V(L"a")});
    EXPECT_EQ(L"1", TextOf(pResult));
    Free(pResult);
    EXPECT_EQ(nullptr, CallValue(nxs_nakedcall___nvn_get_member_as, {V(pA), V(L"x")}));
    EXPECT_EQ(L"x メンバが見つかりません", TakePending());
    VNObject *pNothing = m_pContext->NewReference(nullptr);
    for (VNObject *pValue : {(VNObject *)nullptr, pNothing})
    {
        EXPECT_EQ(nullptr, CallValue(nxs_nakedcall___nvn_get_member_as, {V(pValue), V(L"x")}));
        // The class is read first, because TakePending clears the exception. A reference to
        // nothing has to give the same exception as a plain null.
        EXPECT_EQ(L"NullPointerException", PendingClass());
        EXPECT_EQ(L"null ポインタに対して x メンバを参照しています", TakePending());
    }

    RunScript(L"var m = new HashMap(); m.put(\"a\", 7); m.put(\"1.5\", 8); var t = [10, 20, 30];");
    VNObject *pMap = Global(L"m");
    VNObject *pArray = Global(L"t");
    VNObject *pOneHalf = Num(1.5);
    VNObject *pMinus = Int(-1);
    VNObject *pOne = Int(1);
    VNObject *pThree = Int(3);
    // 2147483648 is one more than the largest signed 32-bit number. Cut to 32 bits it would turn
    // negative, so it belongs to the same check of the range as -1.
    VNObject *pBig = Int(0x80000000ll);
    // A map takes the text of the index as its key, so the number 1.5 finds the entry "1.5", and
    // an object takes it as a member's name. The error rows tell a null index from a null
    // container, each with its own message.
    const struct
    {
        VNObject *pContainer;
        VNObject *pIndex;
        const wchar_t *pwszResult;
        const wchar_t *pwszPending;
    } rows[] = {
        {pMap, pName, L"7", L""},
        {pMap, pOneHalf, L"8", L""},
        {pArray, pOne, L"20", L""},
        {pA, pName, L"1", L""},
        {pArray, pMinus, L"<none>", L"指標が範囲を超えています"},
        {pArray, pBig, L"<none>", L"指標が範囲を超えています"},
        {pArray, nullptr, L"<none>", L"要素の参照で指標が null です"},
        {nullptr, pOne, L"<none>", L"null への要素参照です"},
    };
    for (const auto &row : rows)
    {
        pResult = CallValue(nxs_nakedcall___nvn_get_element_as, {V(row.pContainer), V(row.pIndex)});
        EXPECT_EQ(row.pwszResult, TextOf(pResult));
        EXPECT_EQ(row.pwszPending, TakePending());
        Free(pResult);
    }
    // An index at the limit is the container's to refuse.
    pResult = CallValue(nxs_nakedcall___nvn_get_element_as, {V(pArray), V(pThree)});
    Free(pResult);
    m_pContext->ClearException();
    // A count of 1 shows that neither the successful nor the failed lookups kept a container or an
    // index.
    for (VNObject *pValue : {pA, pName, pNothing, pOneHalf, pMinus, pOne, pThree, pBig})
    {
        EXPECT_EQ(1, pValue->GetReferenceCount());
        Free(pValue);
    }
    EXPECT_EQ(2, pMap->GetReferenceCount()) << "the test's and the global's";
    Free(pMap);
    Free(pArray);
}

// Operators ------------------------------------------------------------------------------

namespace {

// An operator native with the evaluator's operator index it matches (-1:
// none), and whether it answers a truth value.
struct OperatorRow
{
    NativeFunction pfn;
    const char *pszName;
    int32_t nOperator;
    const wchar_t *pwszText;
    // A truth value comes back in acc itself, as all ones or 0, and not as an object. It must not
    // be passed to Free or read as a value.
    bool bTruth;
};

// The name is used twice, pasted to the native's name and as text for failure messages, so it has
// to be written exactly as the native is spelled, "grater" included.
#define VN_OPERATOR(name, op, text, truth)                                                                             \
    {                                                                                                                  \
        nxs_nakedcall___nvn_operator_##name, #name, op, text, truth                                                    \
    }

// The indices are the evaluator's, and the text is compared with the evaluator's own, so a wrong
// index fails before any operand is tried. Names and operators do not always match: shift_right is
// >>>, and move_shift_left_arithmetic is >>=.
const OperatorRow c_aBinaryRows[] = {
    VN_OPERATOR(add, 0, L"+", false),
    VN_OPERATOR(sub, 1, L"-", false),
    VN_OPERATOR(mul, 2, L"*", false),
    VN_OPERATOR(div, 3, L"/", false),
    VN_OPERATOR(mod, 4, L"%", false),
    VN_OPERATOR(bit_and, 5, L"&", false),
    VN_OPERATOR(bit_or, 6, L"|", false),
    VN_OPERATOR(bit_xor, 7, L"^", false),
    VN_OPERATOR(shift_right, 9, L">>>", false),
    VN_OPERATOR(shift_left, 10, L"<<", false),
    VN_OPERATOR(shift_right_arithmetic, 11, L">>", false),
    VN_OPERATOR(equal, 14, L"==", false),
    VN_OPERATOR(not_equal, 15, L"!=", false),
    VN_OPERATOR(less_equal, 16, L"<=", false),
    VN_OPERATOR(less_than, 17, L"<", false),
    VN_OPERATOR(grater_equal, 18, L">=", false),
    VN_OPERATOR(grater_than, 19, L">", false),
    VN_OPERATOR(pointer_equal, 20, L"===", false),
    VN_OPERATOR(pointer_not_equal, 21, L"!==", false),
    VN_OPERATOR(logical_and, 22, L"&&", false),
    VN_OPERATOR(logical_or, 23, L"||", false),
    VN_OPERATOR(instance_of, 40, L"instanceof", true),
    VN_OPERATOR(move, 25, L"=", false),
    VN_OPERATOR(move_add, 26, L"+=", false),
    VN_OPERATOR(move_sub, 27, L"-=", false),
    VN_OPERATOR(move_mul, 28, L"*=", false),
    VN_OPERATOR(move_div, 29, L"/=", false),
    VN_OPERATOR(move_mod, 30, L"%=", false),
    VN_OPERATOR(move_bit_and, 31, L"&=", false),
    VN_OPERATOR(move_bit_or, 32, L"|=", false),
    VN_OPERATOR(move_bit_xor, 33, L"^=", false),
    VN_OPERATOR(move_shift_right, 34, L">>>=", false),
    VN_OPERATOR(move_shift_left, 35, L"<<=", false),
    VN_OPERATOR(move_shift_left_arithmetic, 36, L">>=", false),
};

const OperatorRow c_aUnaryRows[] = {
    VN_OPERATOR(plus, 0, L"+", false),        VN_OPERATOR(negate, 1, L"-", false),
    VN_OPERATOR(bit_not, 8, L"~", false),     VN_OPERATOR(increment, 12, L"++", false),
    VN_OPERATOR(decrement, 13, L"--", false), VN_OPERATOR(logical_not, 24, L"!", true),
};

#undef VN_OPERATOR

} // namespace

// Runs an operation twice, once through the native and once through the evaluator, and compares
// descriptions in text form. The objects themselves cannot be compared, since the two runs work on
// separate operands.
class BridgeOperatorTest : public BridgeTest
{
protected:
    enum
    {
        // The number of kinds that Operand can make, 0 to 8. A new kind needs both a case there
        // and a higher number here, otherwise the loops never reach it.
        operandCount = 9,
    };
    // Operand k, made fresh (operators change some in place): null, an
    // empty reference, Integer 1, Integer -8, Number 2.5, String 'a',
    // Boolean true, an Int32Pointer, a HashMap.
    VNObject *Operand(int k)
    {
        switch (k)
        {
        case 0:
            return nullptr;
        case 1:
            return m_pContext->NewReference(nullptr);
        case 2:
            return Int(1);
        case 3:
            return Int(-8);
        case 4:
            return Num(2.5);
        case 5:
            return Str(L"a");
        case 6:
            return m_pContext->NewBoolean(true);
        case 7: {
            VNArrayBuffer *pBuffer = NewBuffer(16);
            // The window takes a reference of its own, so after the Free the returned pointer is
            // the only holder of the buffer, and freeing the operand frees both.
            VNObject *pPointer = Window(pBuffer, 0, -1);
            Free(pBuffer);
            return pPointer;
        }
        default:
            return m_pContext->NewInstance(Find(L"HashMap"));
        }
    }
    // "Class:text" of a value, "null" for none, "true"/"false" for a truth.
    static std::wstring Describe(VNObject *pValue)
    {
        if (pValue == nullptr)
            return L"null";
        const wchar_t *pwszClass = pValue->GetScriptClassName();
        std::wstring text =
            std::wstring(pwszClass != nullptr ? pwszClass : L"?") + L":" + TextOf(pValue->Dereference());
        // A buffer's text holds its address ("#02FA5840"); the two sides
        // build their operands apart, so only the rest is compared.
        for (size_t i = text.find(L'#'); i != std::wstring::npos; i = text.find(L'#', i + 1))
        {
            // Removes the hexadecimal digits after a # but keeps the sign itself, so "#02FA5840"
            // becomes "#". The search goes on behind it, in case the text holds more than one
            // address.
            size_t j = i + 1;
            while (j < text.size() && std::iswxdigit(text[j]))
                ++j;
            text.erase(i + 1, j - (i + 1));
        }
        return text;
    }
    static std::wstring Truth(uint64_t nValue)
    {
        // Anything other than the two allowed patterns gives a text that matches no evaluator
        // result, so a native that returned a plain 1 would fail.
        return nValue == ~0ull ? L"Boolean:true" : (nValue == 0 ? L"Boolean:false" : L"bad truth value");
    }
    // The evaluator's operand for a null one: a null pointer value.
    VNObject *EvaluatorOperand(VNObject *pValue)
    {
        // Returns a counted value in either case, because the evaluator uses up a reference of
        // each operand it is given. The caller's own reference stays untouched.
        return pValue != nullptr ? pValue->AddRef() : m_pContext->NewPointer(nullptr, nullptr);
    }
};

TEST_F(BridgeOperatorTest, NativesAgreeWithTheEvaluator)
{
    for (const OperatorRow &row : c_aBinaryRows)
    {
        ASSERT_STREQ(row.pwszText, VNCode::GetOperatorText(row.nOperator)) << row.pszName;
        // The left operand starts at 1: a null there is treated differently by the natives and has
        // its own test below. On the right null is included, so each operator meets 8 * 9 = 72
        // pairs.
        for (int l = 1; l < operandCount; ++l)
            for (int r = 0; r < operandCount; ++r)
            {
                SCOPED_TRACE(std::string(row.pszName) + " " + std::to_string(l) + " " + std::to_string(r));
                VNObject *pLeft = Operand(l);
                VNObject *pRight = Operand(r);
                const uint64_t nAcc = Call(row.pfn, {V(pLeft), V(pRight)});
                const std::wstring strNative = row.bTruth ? Truth(nAcc) : Describe(AsValue(nAcc));
                // Assignments change the left operand, so its state is recorded after the call and
                // compared later with the one the evaluator leaves behind.
                const std::wstring strNativeTarget = Describe(pLeft);
                const std::wstring strNativePending = TakePending();
                if (pRight != nullptr)
                {
                    EXPECT_EQ(1, pRight->GetReferenceCount());
                }
                if (!row.bTruth)
                    Free(AsValue(nAcc));
                Free(pLeft);
                Free(pRight);

                // Fresh operands are needed because the first run may have changed the old ones.
                // After += the second run would start from a different value and the comparison
                // would mean nothing.
                pLeft = Operand(l);
                pRight = Operand(r);
                // The added reference is for the evaluator, which consumes it. The test's own
                // keeps the target alive, so that it can be described after the operation.
                VNObject *pResult =
                    m_pContext->ApplyBinaryOperator(pLeft->AddRef(), EvaluatorOperand(pRight), row.nOperator);
                // A truth value is false where the evaluator gives no value.
                std::wstring strEvaluated = row.bTruth && pResult == nullptr ? L"Boolean:false" : Describe(pResult);
                std::wstring strPending = TakePending();
                // The evaluator names a refused operator itself; the native
                // passes the operation's null on.
                if (strPending.find(L"演算子は評価されませんでした") != std::wstring::npos)
                    strPending.clear();
                EXPECT_EQ(strEvaluated, strNative);
                EXPECT_EQ(strPending, strNativePending);
                EXPECT_EQ(Describe(pLeft), strNativeTarget) << "the target afterwards";
                Free(pResult);
                Free(pLeft);
                Free(pRight);
            }
    }
    // Unary operators are compared in the same way, but only by result and pending text. Null is
    // left out here again and handled in the next test.
    for (const OperatorRow &row : c_aUnaryRows)
        for (int k = 1; k < operandCount; ++k)
        {
            SCOPED_TRACE(std::string(row.pszName) + " " + std::to_string(k));
            VNObject *pOperand = Operand(k);
            const uint64_t nAcc = Call(row.pfn, {V(pOperand)});
            const std::wstring strNative = row.bTruth ? Truth(nAcc) : Describe(AsValue(nAcc));
            const std::wstring strNativePending = TakePending();
            if (!row.bTruth)
                Free(AsValue(nAcc));
            Free(pOperand);
            pOperand = Operand(k);
            VNObject *pResult = m_pContext->ApplyUnaryOperator(pOperand->AddRef(), row.nOperator);
            std::wstring strPending = TakePending();
            if (strPending.find(L"演算子は評価されませんでした") != std::wstring::npos)
                strPending.clear();
            EXPECT_EQ(Describe(pResult), strNative);
            EXPECT_EQ(strPending, strNativePending);
            Free(pResult);
            Free(pOperand);
        }
}

TEST_F(BridgeOperatorTest, NullOperandsAndTheNativesOwnChecks)
{
    VNObject *pOne = Int(1);
    VNObject *pNothing = m_pContext->NewReference(nullptr);
    VNObject *pString = Str(L"a");
    // A null left operand: null and nothing raised, except for equality.
    for (const OperatorRow &row : c_aBinaryRows)
    {
        // Leaves the indices up to 11 and 16 to 19: arithmetic, bit operations, shifts and the
        // comparisons by order. With null on the left they have no value, while equality and the
        // logical operators do have one and follow in a table of their own.
        if (row.nOperator >= 14 && row.nOperator <= 40 && row.nOperator != 16 && row.nOperator != 17 &&
            row.nOperator != 18 && row.nOperator != 19)
            continue;
        EXPECT_EQ(0u, Call(row.pfn, {V(nullptr), V(pOne)})) << row.pszName;
        const std::wstring strPending = TakePending();
        if (row.nOperator >= 25 && row.nOperator <= 36)
            EXPECT_EQ(L"null への代入です", strPending) << row.pszName;
        else
            EXPECT_EQ(L"", strPending) << row.pszName;
    }
    for (const OperatorRow &row : c_aUnaryRows)
        if (!row.bTruth)
        {
            EXPECT_EQ(0u, Call(row.pfn, {V(nullptr)})) << row.pszName;
        }
    // Null counts as false, so its negation is true, and operator_boolean gives 0 for it. Neither
    // raises anything.
    EXPECT_EQ(~0ull, Call(nxs_nakedcall___nvn_operator_logical_not, {V(nullptr)}));
    EXPECT_EQ(0u, Call(nxs_nakedcall___nvn_operator_boolean, {V(nullptr)}));
    EXPECT_EQ(~0ull, Call(nxs_nakedcall___nvn_operator_boolean, {V(pOne)}));
    EXPECT_EQ(L"", Pending());

    // Null and a reference to nothing count as equal, both for == and for ===. These operators
    // give a real Boolean object even when both sides are null, so the result can be used without
    // a test for null.
    const struct
    {
        NativeFunction pfn;
        VNObject *pLeft;
        VNObject *pRight;
        const wchar_t *pwszResult;
    } rows[] = {
        {nxs_nakedcall___nvn_operator_equal, nullptr, nullptr, L"Boolean:true"},
        {nxs_nakedcall___nvn_operator_equal, nullptr, pNothing, L"Boolean:true"},
        {nxs_nakedcall___nvn_operator_equal, nullptr, pOne, L"Boolean:false"},
        {nxs_nakedcall___nvn_operator_not_equal, nullptr, pNothing, L"Boolean:false"},
        {nxs_nakedcall___nvn_operator_not_equal, nullptr, pOne, L"Boolean:true"},
        {nxs_nakedcall___nvn_operator_pointer_equal, nullptr, pNothing, L"Boolean:true"},
        {nxs_nakedcall___nvn_operator_pointer_not_equal, pOne, nullptr, L"Boolean:true"},
        {nxs_nakedcall___nvn_operator_logical_and, nullptr, pOne, L"Boolean:false"},
        {nxs_nakedcall___nvn_operator_logical_or, nullptr, pOne, L"Boolean:true"},
        {nxs_nakedcall___nvn_operator_logical_or, nullptr, nullptr, L"Boolean:false"},
    };
    for (const auto &row : rows)
    {
        VNObject *pResult = CallValue(row.pfn, {V(row.pLeft), V(row.pRight)});
        EXPECT_EQ(row.pwszResult, Describe(pResult));
        EXPECT_EQ(1, pResult->GetReferenceCount());
        Free(pResult);
    }
    EXPECT_EQ(L"", Pending());

    // logical_and never asks the right once the left is false.
    class Refusing : public Probe
    {
    public:
        bool AsBoolean() override
        {
            // Counts how often a native asks for the truth of this value. The answer itself plays
            // no part, since the test expects that it is never asked for.
            ++m_nAsked;
            return false;
        }
        int m_nAsked = 0;
    };
    Refusing *pRefusing = new Refusing();
    VNObject *pFalse = m_pContext->NewBoolean(false);
    Free(CallValue(nxs_nakedcall___nvn_operator_logical_and, {V(pFalse), V(pRefusing)}));
    EXPECT_EQ(0, pRefusing->m_nAsked);
    // The same holds for || with the sides turned round: pOne is true, so the result is settled
    // and the right operand must not be asked.
    Free(CallValue(nxs_nakedcall___nvn_operator_logical_or, {V(pOne), V(pRefusing)}));
    EXPECT_EQ(0, pRefusing->m_nAsked);

    // instanceof needs a class on the right, whatever the left.
    for (VNObject *pLeft : {(VNObject *)nullptr, pOne})
    {
        // The right side is checked first, so a null on the left gives the same error. With a
        // proper class on the right, as below, null is simply no instance and nothing is raised.
        EXPECT_EQ(0u, Call(nxs_nakedcall___nvn_operator_instance_of, {V(pLeft), V(pString)}));
        EXPECT_EQ(L"instanceof の右辺が型指定ではありません", TakePending());
    }
    VNClass *pInteger = m_pContext->GetClassAt(VNContext::classInteger);
    EXPECT_EQ(~0ull, Call(nxs_nakedcall___nvn_operator_instance_of, {V(pOne), V(pInteger)}));
    EXPECT_EQ(0u, Call(nxs_nakedcall___nvn_operator_instance_of, {V(nullptr), V(pInteger)}));
    EXPECT_EQ(L"", Pending());

    // Assignments: a const target is refused and stays; >>= by its name.
    RunScript(L"class K { const int c = 3; }");
    VNObject *pK = m_pContext->NewInstance(Find(L"K"));
    VNObject *pMember = pK->GetMember(m_pContext, L"c");
    ASSERT_NE(nullptr, pMember);
    EXPECT_EQ(0u, Call(nxs_nakedcall___nvn_operator_move, {V(pMember), V(pOne)}));
    EXPECT_EQ(L"const オブジェクトへの代入です", TakePending());
    // The refusal has to come before the write. The member still reads 3, not the 1 that was to be
    // assigned.
    EXPECT_EQ(L"3", TextOf(pMember->Dereference()));
    VNObject *pMinusEight = Int(-8);
    // Despite its name the native shifts to the right and keeps the sign: -8 >> 1 is -4. The
    // operand itself is changed, so the result is freed unread and the target is checked.
    Free(CallValue(nxs_nakedcall___nvn_operator_move_shift_left_arithmetic, {V(pMinusEight), V(pOne)}));
    EXPECT_EQ(L"-4", TextOf(pMinusEight));
    EXPECT_EQ(L"", Pending());

    // Typed-pointer equality.
    VNArrayBuffer *pBuffer = NewBuffer(16);
    VNTypedArrayPointer *pP = Window(pBuffer, 4, 8);
    // A second object over the same bytes as pP. Equality goes by the place pointed to and not by
    // the object, so pP equals pQ, while pR starts at another byte and differs.
    VNTypedArrayPointer *pQ = Window(pBuffer, 4, 8);
    VNTypedArrayPointer *pR = Window(pBuffer, 0, 8);
    // A value that is not a typed pointer counts as null here, which is why the string equals
    // null. The two natives must be exact opposites in each row, so both are run with the same
    // operands.
    const struct
    {
        VNObject *pLeft;
        VNObject *pRight;
        bool bEqual;
    } pointers[] = {
        {nullptr, nullptr, true}, {pString, nullptr, true}, {nullptr, pP, false},
        {pP, pQ, true},           {pP, pR, false},          {pP, nullptr, false},
    };
    for (const auto &row : pointers)
    {
        EXPECT_EQ(row.bEqual ? ~0ull : 0, Call(nxs_nakedcall___nvn_ptr_operator_equal, {V(row.pLeft), V(row.pRight)}));
        EXPECT_EQ(row.bEqual ? 0 : ~0ull,
                  Call(nxs_nakedcall___nvn_ptr_operator_not_equal, {V(row.pLeft), V(row.pRight)}));
    }
    EXPECT_EQ(L"", Pending());
    for (VNObject *pValue : {pOne, pNothing, pString, (VNObject *)pRefusing, pFalse, pK, pMember, pMinusEight,
                             (VNObject *)pBuffer, (VNObject *)pP, (VNObject *)pQ, (VNObject *)pR})
        Free(pValue);
}

// Modules -------------------------------------------------------------------------------

namespace {

// Code that calls the native of the import name with the slots (slot 0
// pushed last) and takes them off the stack again; r1 is scratch.
void EmitNative(NXSKovara2::ExecutableModuleMaker &maker, const wchar_t *pwszName, std::vector<uint64_t> slots,
                std::vector<int> registers = {})
{
    // A register number in a slot's place pushes that register instead.
    for (size_t i = slots.size(); i-- > 0;)
    {
        // The list of registers may be shorter than the slots or empty; what it does not cover is
        // pushed as an immediate, as is -1. Where a register is named, the number in the slot is
        // ignored, and callers write 0 there. The loop counts down so that slot 0 ends up on top,
        // where the natives expect it.
        const int r = i < registers.size() ? registers[i] : -1;
        if (r >= 0)
        {
            maker.EmitPush(r);
        }
        else
        {
            // Overwrites r1 for each immediate, so code that keeps a value across calls has to use
            // r2 or higher.
            maker.EmitMoveImmediate(1, slots[i]);
            maker.EmitPush(1);
        }
    }
    maker.EmitNativeCall(pwszName);
    // The native does not remove its arguments, so the caller does, 8 bytes for each slot. Leaving
    // this out would shift the stack at the return.
    if (!slots.empty())
        maker.EmitAdjustStack(static_cast<int32_t>(8 * slots.size()));
}

} // namespace

// Adds what is needed to run real module code on the fixture's thread: makers that the fixture
// owns, attaching them to the VM and calling the start of their code. Natives are then reached
// through the VM's linking by name and not through a function pointer.
class BridgeModuleTest : public BridgeTest
{
protected:
    NXSKovara2::ExecutableModuleMaker *NewMaker()
    {
        NXSKovara2::ExecutableModuleMaker *pMaker = new NXSKovara2::ExecutableModuleMaker();
        pMaker->InitializeHeader();
        // Entered before any code is emitted, so that the fixture frees the maker whatever
        // happens. The maker is a module itself and is attached as it is, once Finish has
        // succeeded.
        m_modules.push_back(pMaker);
        return pMaker;
    }
    // Attaches the finished module; the address of its code start.
    uint64_t Attach(NXSKovara2::ExecutableModule *pModule)
    {
        const int nIndex = m_pVM->AttachModule(pModule);
        EXPECT_GE(nIndex, 0);
        // Code addresses are built like data addresses, with the handle in the high half and the
        // offset in the low one. Module index 2 gives 0x0100000200000000, the first byte of that
        // module's code.
        return static_cast<uint64_t>(0x01000000u | static_cast<uint32_t>(nIndex)) << 32;
    }
    // Runs the code at the address on the thread: null or the exception's
    // text; acc in *pnAcc.
    const wchar_t *Run(uint64_t nAddress, uint64_t *pnAcc = nullptr)
    {
        // Null means that the code ran to its return. A script exception does not end it and does
        // not show here; that is why module code asks is_exception itself.
        const wchar_t *pwszText =
            m_pThread->CallFunction(static_cast<uint32_t>(nAddress), static_cast<uint32_t>(nAddress >> 32), nullptr, 0);
        if (pnAcc != nullptr)
            *pnAcc = m_pThread->m_registers[registerAcc];
        return pwszText;
    }
};

TEST_F(BridgeModuleTest, BoxingRoundTripsAreBitExact)
{
    // The values would not survive a detour through another type. 2^53 + 1 has no exact double and
    // would come back one lower. The second real is a signaling NaN with a payload, which
    // floating-point handling could turn into a quiet one, and -0.0 would lose its sign in a
    // detour through an integer.
    const uint64_t integers[] = {0x8000000000000000ull, ~0ull, (1ull << 53) + 1};
    const uint64_t reals[] = {Bits(-0.0), 0x7FF4000000000123ull, Bits(1e308)};
    struct Trip
    {
        const wchar_t *pwszMake;
        const wchar_t *pwszRealize;
        uint64_t nValue;
    };
    std::vector<Trip> trips;
    for (uint64_t n : integers)
        trips.push_back({L"__nvn_new_integer", L"__nvn_realize_integer", n});
    for (uint64_t n : reals)
        trips.push_back({L"__nvn_new_real_number", L"__nvn_realize_real_number", n});
    for (const Trip &trip : trips)
    {
        SCOPED_TRACE(trip.nValue);
        // value = make(n); r3 = realize(value); release(value); r4 =
        // is_exception; acc = r3.
        NXSKovara2::ExecutableModuleMaker *pMaker = NewMaker();
        EmitNative(*pMaker, trip.pwszMake, {trip.nValue});
        // The value has to leave acc at once, because the next native writes its own result there.
        // r2 keeps the object for the release and r3 the number, since is_exception overwrites acc
        // once more.
        pMaker->EmitMove(2, 0);
        EmitNative(*pMaker, trip.pwszRealize, {0}, {2});
        pMaker->EmitMove(3, 0);
        EmitNative(*pMaker, L"__nvn_release_ref", {0}, {2});
        EmitNative(*pMaker, L"__nvn_is_exception", {});
        pMaker->EmitMove(4, 0);
        pMaker->EmitMove(0, 3);
        pMaker->EmitReturn();
        ASSERT_EQ(0, pMaker->Finish());
        uint64_t nAcc = 0;
        EXPECT_EQ(nullptr, Run(Attach(pMaker), &nAcc));
        EXPECT_EQ(trip.nValue, nAcc);
        EXPECT_EQ(0u, m_pThread->m_registers[4]);
    }
    EXPECT_EQ(L"", Pending());

    // A typed pointer to a raw pointer and back over the same bytes.
    VNArrayBuffer *pBuffer = NewBuffer(16);
    VNTypedArrayPointer *pWindow = Window(pBuffer, 4, 8);
    NXSKovara2::ExecutableModuleMaker *pMaker = NewMaker();
    // The address of the window is written into the code as a constant, so the window must stay
    // alive until the code has run.
    EmitNative(*pMaker, L"__nvn_realize_pointer", {V(pWindow)});
    pMaker->EmitMove(2, 0);
    // Only slot 1, the raw pointer, comes from a register. The -1 leaves the class as a constant,
    // and the third slot lies past the end of the register list and is a constant too.
    EmitNative(*pMaker, L"__nvn_new_pointer", {V(m_pContext->GetClassAt(VNContext::classInt32Pointer)), 0, 0}, {-1, 2});
    pMaker->EmitMove(3, 0);
    // The mapper is released before the function returns. The new typed pointer holds the buffer
    // itself, so it stays valid, and the count of objects afterwards shows that no mapper remains.
    EmitNative(*pMaker, L"__nvn_release_ptr_ref", {0}, {2});
    pMaker->EmitMove(0, 3);
    pMaker->EmitReturn();
    ASSERT_EQ(0, pMaker->Finish());
    const uint32_t nObjects = ObjectCount();
    uint64_t nAcc = 0;
    EXPECT_EQ(nullptr, Run(Attach(pMaker), &nAcc));
    VNTypedArrayPointer *pBack = KSystem::TypedCast<VNTypedArrayPointer>(AsValue(nAcc));
    ASSERT_NE(nullptr, pBack);
    EXPECT_EQ(pWindow->GetAddress(), pBack->GetAddress());
    EXPECT_EQ(8u, pBack->GetLength());
    EXPECT_EQ(nObjects, ObjectCount()) << "the mapper is gone";
    Free(pBack);
    Free(pWindow);
    Free(pBuffer);
}

TEST_F(BridgeModuleTest, ExceptionPositionsFromModuleCode)
{
    VNScript *pScript = new VNScript();
    KSystem::KParserErrorLogger errors;
    ASSERT_EQ(0, pScript->ParseText(m_pContext, L"a;\nb;\nc;\n", &errors));
    // The fixture keeps the script, so it is still there when the exception's position is turned
    // into a line. The natives below only store its address.
    m_arrayScripts.push_back(pScript);
    // A failing realize_integer, then the exception's position.
    NXSKovara2::ExecutableModuleMaker *pMaker = NewMaker();
    // The 0 is a null value, so the conversion fails. The code runs on nevertheless: the error
    // waits in the script context, r4 records that it was seen, and Run still returns null.
    EmitNative(*pMaker, L"__nvn_realize_integer", {0});
    EmitNative(*pMaker, L"__nvn_is_exception", {});
    pMaker->EmitMove(4, 0);
    EmitNative(*pMaker, L"__nvn_set_exception_position", {V(pScript), 6});
    pMaker->EmitReturn();
    ASSERT_EQ(0, pMaker->Finish());
    EXPECT_EQ(nullptr, Run(Attach(pMaker)));
    EXPECT_EQ(~0ull, m_pThread->m_registers[4]);
    EXPECT_EQ(L"整数へ変換できません", Pending());
    KSystem::KString strFile, strLine;
    int32_t nPosition = 0, nLine = 0;
    EXPECT_EQ(0, m_pContext->GetExceptionPosition(strFile, strLine, nPosition, nLine));
    EXPECT_EQ(3, nLine);
    EXPECT_EQ(L"c;", Text(strLine));
    m_pContext->ClearException();

    // The alignment error at the current position.
    pMaker = NewMaker();
    EmitNative(*pMaker, L"__nvn_set_currrent_position", {V(pScript), 3});
    EmitNative(*pMaker, L"__nvn_throw_exception", {V(L"アライメントエラー"), 0});
    EmitNative(*pMaker, L"__nvn_is_exception", {});
    pMaker->EmitReturn();
    ASSERT_EQ(0, pMaker->Finish());
    uint64_t nAcc = 0;
    EXPECT_EQ(nullptr, Run(Attach(pMaker), &nAcc));
    EXPECT_EQ(~0ull, nAcc);
    EXPECT_EQ(L"アライメントエラー", Pending());
    EXPECT_EQ(0, m_pContext->GetExceptionPosition(strFile, strLine, nPosition, nLine));
    EXPECT_EQ(2, nLine);
    m_pContext->ClearException();
    // The context still has this script as its current place from the code that ran. It is cleared
    // so that nothing refers to the script beyond the test.
    m_pContext->SetCurrentPlace(nullptr, 0);
}

TEST_F(BridgeModuleTest, OnlyModulesOfThisProcessLinkTheNatives)
{
    VNObject *pValue = Str(L"v");
    // add_ref, then the value back in acc.
    auto build = [&](NXSKovara2::ExecutableModuleMaker &maker, const wchar_t *pwszImport) {
        EmitNative(maker, pwszImport, {V(pValue)});
        // A value that add_ref cannot have produced. Finding 77 in acc shows that the code went on
        // after the call and reached its return.
        maker.EmitMoveImmediate(0, 77);
        maker.EmitReturn();
        return maker.Finish();
    };
    NXSKovara2::ExecutableModuleMaker *pMade = NewMaker();
    ASSERT_EQ(0, build(*pMade, L"__nvn_add_ref"));
    EXPECT_TRUE(pMade->IsInProcess());
    uint64_t nAcc = 0;
    EXPECT_EQ(nullptr, Run(Attach(pMade), &nAcc));
    EXPECT_EQ(77u, nAcc);
    EXPECT_EQ(2, pValue->GetReferenceCount());

    // The same code read from a file, also under an import name whose
    // export form is the same.
    for (const wchar_t *pwszImport : {L"__nvn_add_ref", L"__nvn::add_ref", L"__nvn:add_ref"})
    {
        SCOPED_TRACE(pwszImport);
        // This maker serves only to produce the bytes and is never attached. The module that runs
        // is read back from them, so it holds the same code but counts as coming from outside the
        // process.
        NXSKovara2::ExecutableModuleMaker maker;
        maker.InitializeHeader();
        ASSERT_EQ(0, build(maker, pwszImport));
        NXSKovara2::ExecutableModule *pRead = new NXSKovara2::ExecutableModule();
        m_modules.push_back(pRead);
        ASSERT_EQ(0, qvxxs_test::ReadModuleBytes(*pRead, qvxxs_test::ModuleFileBytes(maker)));
        EXPECT_FALSE(pRead->IsInProcess());
        const wchar_t *pwszText = Run(Attach(pRead));
        ASSERT_NE(nullptr, pwszText);
        // Attaching works; only the call fails, when the code reaches it, and the text names the
        // import as the module spelled it. The other two spellings would lead to the same export,
        // so they must not be a way round the rule.
        EXPECT_EQ(L"system call empty vector (" + std::wstring(pwszImport) + L")", std::wstring(pwszText));
        EXPECT_EQ(2, pValue->GetReferenceCount()) << "the native never ran";
    }
    // A maker that reads a file keeps no flag of its own.
    NXSKovara2::ExecutableModuleMaker *pReader = NewMaker();
    // The reader is a maker and would count as made in this process until now. Reading replaces
    // its contents by those of a file, so it must lose that standing as well.
    ASSERT_EQ(0, qvxxs_test::ReadModuleBytes(*pReader, qvxxs_test::ModuleFileBytes(*pMade)));
    EXPECT_FALSE(pReader->IsInProcess());
    // Two references are given back: the one from Str and the one that the first module added when
    // it ran.
    Free(pValue);
    Free(pValue);
}

// Concurrency ----------------------------------------------------------------------------

TEST_F(BridgeTest, MappersPublishedAndCountedFromManyThreads)
{
    enum
    {
        publishers = 4,
        perPublisher = 10000,
        counters = 2,
        perCounter = 100000,
    };
    std::vector<NXSKovara2::ThreadObject *> threads;
    for (int i = 0; i < publishers + counters; ++i)
    {
        // Each worker gets a context and a thread object of its own, since registers, stack and
        // pending exception belong to one thread. What they share is the VM with its object table
        // and the one mapper below.
        VNContext *pContext = new VNContext(m_pMachine);
        m_contexts.push_back(pContext);
        threads.push_back(NewThread(pContext));
    }
    const uint64_t nShared = Call(nxs_nakedcall___nvn_create_pointer, {8});
    // Sized before the workers start, so the outer vector never moves while they run. Each
    // publisher appends only to its own list, and no lock is needed for the results.
    std::vector<std::vector<uint64_t>> published(publishers);
    std::vector<std::thread> workers;
    for (int i = 0; i < publishers; ++i)
        workers.emplace_back([&, i] {
            NXSKovara2::ThreadObject *pThread = threads[i];
            uint64_t *pTop = nullptr;
            // One slot is allocated and used for the whole loop. The argument is written anew
            // before each call, so the loop does not depend on a native leaving its slot
            // unchanged.
            pThread->AllocateStack(&pTop, 1);
            for (int n = 0; n < perPublisher; ++n)
            {
                pTop[0] = 4;
                nxs_nakedcall___nvn_create_pointer(pThread, pTop);
                published[i].push_back(pThread->m_registers[registerAcc]);
            }
        });
    for (int i = 0; i < counters; ++i)
        workers.emplace_back([&, i] {
            NXSKovara2::ThreadObject *pThread = threads[publishers + i];
            uint64_t *pTop = nullptr;
            pThread->AllocateStack(&pTop, 1);
            for (int n = 0; n < perCounter; ++n)
            {
                pTop[0] = nShared;
                nxs_nakedcall___nvn_add_ptr_ref(pThread, pTop);
                pTop[0] = nShared;
                nxs_nakedcall___nvn_release_ptr_ref(pThread, pTop);
            }
        });
    // The results are read only after the workers have ended, so they need no further protection,
    // and the checks run on the main thread alone.
    for (std::thread &worker : workers)
        worker.join();
    std::set<uint64_t> handles;
    size_t nFound = 0;
    for (const auto &list : published)
        for (uint64_t nPointer : list)
        {
            handles.insert(nPointer);
            VNPointerMapper *pMapper = Mapper(nPointer);
            nFound += pMapper != nullptr && pMapper->GetLength() == 4 ? 1 : 0;
        }
    // 4 publishers with 10000 pointers each must give 40000 different ones. A slot handed out
    // twice at the same moment would make this number smaller, even if each call seemed to
    // succeed.
    EXPECT_EQ(size_t(publishers) * perPublisher, handles.size());
    EXPECT_EQ(size_t(publishers) * perPublisher, nFound);
    EXPECT_EQ(0u, handles.count(0));
    ASSERT_NE(nullptr, Mapper(nShared));
    // 200000 additions and as many releases cancel out. An update lost between the two counters
    // would leave another number than 1, or would already have removed the mapper.
    EXPECT_EQ(1, Mapper(nShared)->GetPointerReferenceCount());
    for (const auto &list : published)
        for (uint64_t nPointer : list)
            ReleasePointer(nPointer);
    ReleasePointer(nShared);
    for (VNContext *pContext : m_contexts)
        EXPECT_FALSE(pContext->HasException());
}

} // namespace VelnorTest
