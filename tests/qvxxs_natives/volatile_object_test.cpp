// Volatile objects: the interface native, the save of the interface beside
// the VM's other objects, the call into the VM-side interface after a
// whole-VM restore, and the runtime object's delegation.
#include <gtest/gtest.h>

#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/natives/nxs_volatile_object.h"
#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_heap_buffer.h"
#include "support/test_natives.h"
#include "support/vm_state_fixture.h"

#include <cstring>

using namespace NXSKovara2;
using NXSKovara2Processor::Context;
using NXSKovara2Processor::registerAcc;

namespace {

// A VM address packs the offset in its low 32 bits and the object's handle in its high 32 bits, so
// handle 0x12 with offset 64 is 0x1200000040.
uint8_t *Bytes(StandardVM &vm, uint64_t nAddress, uint32_t nBytes)
{
    return static_cast<uint8_t *>(
        vm.TranslateAddress(static_cast<uint32_t>(nAddress), static_cast<uint32_t>(nAddress >> 32), nBytes));
}

// An address that doesn't translate reads as 0, the same as a stored zero. The tests here
// therefore expect non-zero values from it.
uint64_t Read64(StandardVM &vm, uint64_t nAddress)
{
    uint64_t nValue = 0;
    if (const uint8_t *p = Bytes(vm, nAddress, 8))
        memcpy(&nValue, p, 8);
    return nValue;
}

// The assertion needs a function returning void, and it leaves only this helper: the calling test
// is marked failed but runs on.
void Write64(StandardVM &vm, uint64_t nAddress, uint64_t nValue)
{
    uint8_t *p = Bytes(vm, nAddress, 8);
    ASSERT_NE(p, nullptr);
    memcpy(p, &nValue, 8);
}

// Calls the native directly with hand-built argument slots, this first. Null means success,
// otherwise the failure text comes back.
const wchar_t *Attach(Context *pContext, uint64_t nThis, uint64_t nInterface)
{
    uint64_t slots[2] = {nThis, nInterface};
    return nxs_nakedcall_KSystem_VolatileObject_AttachVolatileInterface(pContext, slots);
}

TEST(VolatileObjects, TheInterfaceIsToldAfterAWholeVMRestore)
{
    qvxxs_test::BoxCapture boxes;
    qvxxs_test::ShellMachine m;
    // Virtual 0 of the interface object counts its calls at +24 and keeps
    // its argument at +32.
    ASSERT_TRUE(m.Load(".function attached\n"
                       "  load.64 r1,[sp+8]\n"
                       "  load.64 r2,[r1+24]\n"
                       "  move r3,1\n"
                       "  add r2,r3\n"
                       "  store.64 [r1+24],r2\n"
                       "  store.64 [r1+32],r1\n"
                       "  ret\n"
                       ".end\n"));
    StandardVM &vm = m.VM();
    Context *pContext = &m.Shell();
    ASSERT_NE(vm.GetMainThread(), nullptr); // so that the state carries the class names
    // The interface object starts at data offset 64 and its method table at 128. The function's
    // writes at +24 and +32 land at 88 and 96, below the table, so they can't overwrite it.
    const uint64_t nInterface = m.DataAddress(64);
    Write64(vm, nInterface, m.DataAddress(128));
    Write64(vm, m.DataAddress(128), m.Function("attached"));

    Object *pVolatile = nxs_new_object_KSystem_VolatileObject(pContext, 0);
    // With offset 0 under the handle, the address names the object itself, which is the form a
    // this argument takes.
    const uint64_t nThis = static_cast<uint64_t>(vm.AddObject(pVolatile, 0).nHandle) << 32;
    Object *pDetached = nxs_new_object_KSystem_VolatileObject(pContext, 0);
    const uint64_t nDetached = static_cast<uint64_t>(vm.AddObject(pDetached, 0).nHandle) << 32;
    // Set right before the call, so that a native storing any result, even 0, would show in the
    // next check.
    m.Reg(registerAcc) = 0x5A5A5A5AA5A5A5A5ull;
    ASSERT_EQ(Attach(pContext, nThis, nInterface), nullptr);
    EXPECT_EQ(m.Reg(registerAcc), 0x5A5A5A5AA5A5A5A5ull) << "no result";
    EXPECT_EQ(AddressWord(static_cast<NXSVolatileObject *>(pVolatile)->GetInterface()), nInterface);
    ASSERT_EQ(Attach(pContext, nDetached, 0), nullptr);
    // Another kind of object is no volatile object.
    EXPECT_STREQ(Attach(pContext, m.DataAddress(0) & 0xFFFFFFFF00000000ull, nInterface),
                 L"invalid this pointer at VolatileObject::AttachVolatileInterface");

    // A heap buffer beside them, holding bytes of its own.
    const Address block = vm.AllocateMemory(40, 0);
    const uint64_t nBlock = AddressWord(block);
    Write64(vm, nBlock, 0x0123456789ABCDEFull);

    const qvxxs_test::Bytes state = qvxxs_test::SaveVMState(vm);
    ASSERT_FALSE(state.empty());
    // Overwritten after the save, so the old value can only come back through the restore.
    Write64(vm, nBlock, 0);
    ASSERT_EQ(qvxxs_test::RestoreVMState(vm, state), 0);
    EXPECT_EQ(Read64(vm, nBlock), 0x0123456789ABCDEFull);
    // Found through its handle and not through pVolatile: this proves the handle survives the
    // restore, and the old pointer need not outlive it.
    Object *pRestored = vm.LookupObject(static_cast<uint32_t>(nThis >> 32));
    ASSERT_NE(pRestored, nullptr);
    ASSERT_NE(pRestored->DynamicCast(&NXSVolatileObject::m_RuntimeClass), nullptr);
    EXPECT_EQ(AddressWord(static_cast<NXSVolatileObject *>(pRestored)->GetInterface()), nInterface);
    // Called once (the detached one called nothing), with its own address.
    EXPECT_EQ(Read64(vm, nInterface + 24), 1u);
    EXPECT_EQ(Read64(vm, nInterface + 32), nInterface);
    EXPECT_TRUE(boxes.texts.empty());
}

// Reports its own destruction through a flag that belongs to the test, so the flag must outlive
// the object.
struct Delegate : BufferObject
{
    explicit Delegate(bool *pbDeleted) : m_pbDeleted(pbDeleted) {}
    ~Delegate() override { *m_pbDeleted = true; }
    bool *m_pbDeleted;
};

TEST(VolatileObjects, RuntimeObjectsDelegateTheirTypeQuestions)
{
    bool bDeleted = false;
    Delegate *pDelegate = new Delegate(&bDeleted);
    {
        // The runtime object takes over the delegate, so the test never deletes it. The inner
        // scope ends the owner's life before the flag is checked again.
        RuntimeObject object(static_cast<Object *>(pDelegate), L"Test::Runtime");
        EXPECT_STREQ(object.GetVMClassName(), L"Test::Runtime");
        EXPECT_STREQ(object.GetClassName(), "NXSKovara2::RuntimeObject");
        for (const NSLRuntimeClass *pClass : {&RuntimeObject::m_RuntimeClass, &NXSVolatileObject::m_RuntimeClass,
                                              &Object::m_RuntimeClass, &KSystem::KObject::m_RuntimeClass})
            EXPECT_TRUE(object.IsKindOf(pClass));
        EXPECT_EQ(object.DynamicCast(&RuntimeObject::m_RuntimeClass), &object);
        EXPECT_EQ(object.DynamicCast(&Object::m_RuntimeClass), static_cast<Object *>(&object));
        // Classes of the delegate come from the delegate.
        EXPECT_TRUE(object.IsKindOf(&BufferObject::m_RuntimeClass));
        // The expected pointer is cast to the class asked for, because a base part may lie at a
        // different address from the whole object.
        EXPECT_EQ(object.DynamicCast(&BufferObject::m_RuntimeClass), static_cast<BufferObject *>(pDelegate));
        EXPECT_EQ(object.DynamicCast(&Buffer::m_RuntimeClass), static_cast<Buffer *>(pDelegate));
        // Delegate derives from BufferObject, not from this class, so both questions must fail
        // even after the delegate is asked.
        EXPECT_FALSE(object.IsKindOf(&HeapBufferObject::m_RuntimeClass));
        EXPECT_EQ(object.DynamicCast(&HeapBufferObject::m_RuntimeClass), nullptr);
        // Answering questions must leave the delegate alive; only the end of the scope may release
        // it.
        EXPECT_FALSE(bDeleted);
    }
    EXPECT_TRUE(bDeleted);
    // Without a delegate, the class that was found above must give false and null instead of a
    // call through a null pointer.
    RuntimeObject empty(nullptr, nullptr);
    EXPECT_FALSE(empty.IsKindOf(&BufferObject::m_RuntimeClass));
    EXPECT_EQ(empty.DynamicCast(&BufferObject::m_RuntimeClass), nullptr);
}

} // namespace
