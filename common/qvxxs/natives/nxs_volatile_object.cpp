/*
 * Keeps one VM address per wrapper alive across a save and restore, and lets a wrapper stand in
 * for an object it owns when its type is asked for. The native stores the address, SaveState
 * writes it, and RestoreState reads it back into the same field. AttachVM then calls into the VM
 * through that field, so it has to run after RestoreState.
 */
#include "common/qvxxs/natives/nxs_volatile_object.h"

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_status.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_standard_vm.h"

NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::NXSVolatileObject, NXSKovara2::Object)

const NSLRuntimeClass NXSKovara2::RuntimeObject::m_RuntimeClass = {
    "NXSKovara2::RuntimeObject", &NXSKovara2::NXSVolatileObject::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(NXSKovara2::RuntimeObject, NXSKovara2::NXSVolatileObject)

namespace NXSKovara2 {

NXSVolatileObject::~NXSVolatileObject() {}

const wchar_t *NXSVolatileObject::GetVMClassName()
{
    return L"KSystem::VolatileObject";
}

int NXSVolatileObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    // The words are laid out byte by byte, so offset 0x1234 with handle 5 becomes 34 12 00 00 05
    // 00 00 00.
    uint8_t words[8];
    nsl::PutU32(words, m_interface.nOffset);
    nsl::PutU32(words + 4, m_interface.nHandle);
    return pStream != nullptr && Buffer::WriteExactly(pStream, words, sizeof(words)) ? KSystem::statusSuccess
                                                                                     : KSystem::statusFailed;
}

int NXSVolatileObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    uint8_t words[8];
    if (pStream == nullptr || !Buffer::ReadExactly(pStream, words, sizeof(words)))
        return KSystem::statusFailed;
    // Assigned only after all 8 bytes have arrived, so a null stream or a short read leaves the
    // earlier address in place.
    m_interface = Address{nsl::GetU32(words), nsl::GetU32(words + 4)};
    return KSystem::statusSuccess;
}

int NXSVolatileObject::AttachVM(VirtualMachine *pVM, NXSKovara2Processor::Context *)
{
    if (IsNullAddress(m_interface) || pVM == nullptr)
        return KSystem::statusSuccess;
    StandardVM *pStandard = AsStandardVM(pVM);
    if (pStandard != nullptr)
    {
        const uint64_t nArgument = AddressWord(m_interface);
        // The call's outcome is not passed on: AttachVM reports success whether or not the VM
        // function ran.
        pStandard->CallVirtualChecked(m_interface, 0, &nArgument, 1);
    }
    return KSystem::statusSuccess;
}

RuntimeObject::~RuntimeObject()
{
    delete m_pDelegate;
}

const NSLRuntimeClass *RuntimeObject::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *RuntimeObject::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

bool RuntimeObject::IsKindOf(const NSLRuntimeClass *pClass) const
{
    if (NSLClassKindOf(pClass))
        return true;
    // Asked only after the wrapper's own class chain has declined. The comparison with this stops
    // endless recursion when the delegate is the wrapper itself.
    return m_pDelegate != nullptr && m_pDelegate != this && m_pDelegate->IsKindOf(pClass);
}

void *RuntimeObject::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (void *p = NSLClassCast(this, pClass))
        return p;
    // The pointer may lead into the delegate instead of this object, and it dies with the wrapper,
    // whose destructor deletes the delegate.
    return m_pDelegate != nullptr && m_pDelegate != this ? m_pDelegate->DynamicCast(pClass) : nullptr;
}

const wchar_t *RuntimeObject::GetVMClassName()
{
    return m_pwszClassName;
}

} // namespace NXSKovara2

NXSKovara2::Object *nxs_new_object_KSystem_VolatileObject(NXSKovara2Processor::Context *, int)
{
    return new NXSKovara2::NXSVolatileObject;
}

const wchar_t *nxs_nakedcall_KSystem_VolatileObject_AttachVolatileInterface(NXSKovara2Processor::Context *pContext,
                                                                            void *pArguments)
{
    static constexpr auto s_textThis = NXSKovara2::ThisPointerText(L"VolatileObject::AttachVolatileInterface");
    const NXSKovara2::NativeCallArgs args(pArguments);
    NXSKovara2::NativeObjectRef<NXSKovara2::NXSVolatileObject> self =
        NXSKovara2::LookupThis<NXSKovara2::NXSVolatileObject>(pContext, args);
    // A non-null text reports the failed lookup to the caller; nullptr means the native succeeded.
    if (!self)
        return s_textThis.Text();
    self->AttachVolatileInterface(args.Address(1));
    return nullptr;
}
