// Wrappers whose VM-side companion must hear of a restore.
//
// NXSVolatileObject keeps the VM address of a VM-side interface object (0
// when none).  It saves it (8 bytes, offset word first) and, in the third
// pass after a restore (AttachVM), calls virtual function 0 of that object
// with the interface address as its one argument.  Wrappers of players,
// contexts, images and modules derive from it; their own saved state
// follows these 8 bytes.
//
// RuntimeObject is a volatile object that answers kind tests and casts for
// itself and passes every other class to a delegate it owns; its VM class
// name is the text it was made with.
#pragma once

#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"

namespace NXSKovara2 {

class NSL_EXPORT NXSVolatileObject : public Object
{
    NSL_DECLARE_RUNTIME_CLASS(NXSVolatileObject)

public:
    NXSVolatileObject() : m_interface{0, 0} {}
    ~NXSVolatileObject() override;

    const wchar_t *GetVMClassName() override;
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                  NXSKovara2Processor::Context *pContext) override;
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;
    int AttachVM(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;

    Address GetInterface() const { return m_interface; }
    // Stored as it is; {0, 0} detaches.
    void AttachVolatileInterface(Address address) { m_interface = address; }

protected:
    Address m_interface;
};

class NSL_EXPORT RuntimeObject : public NXSVolatileObject
{
    NSL_DECLARE_INTERFACE_CLASS(RuntimeObject)

public:
    // The delegate (owned, may be null) and the VM class name (kept, not
    // copied; may be null).
    RuntimeObject(NSLObject *pDelegate, const wchar_t *pwszClassName)
        : m_pDelegate(pDelegate), m_pwszClassName(pwszClassName)
    {}
    ~RuntimeObject() override;
    RuntimeObject(const RuntimeObject &) = delete;
    RuntimeObject &operator=(const RuntimeObject &) = delete;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;
    const wchar_t *GetVMClassName() override;

    NSLObject *GetDelegate() const { return m_pDelegate; }

protected:
    NSLObject *m_pDelegate;
    const wchar_t *m_pwszClassName;
};

} // namespace NXSKovara2

NSL_API NXSKovara2::Object *nxs_new_object_KSystem_VolatileObject(NXSKovara2Processor::Context *pContext,
                                                                  int nClassIndex);
NSL_API const wchar_t *
nxs_nakedcall_KSystem_VolatileObject_AttachVolatileInterface(NXSKovara2Processor::Context *pContext, void *pArguments);
