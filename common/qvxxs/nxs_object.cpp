/*
 * Supplies the neutral behaviour that VM objects inherit: no memory block, nothing to close,
 * suspend, save or restore. A derived class overrides just the operations it needs. The
 * VirtualMachine part answers in the same way, as a VM that holds no objects and registers no
 * classes.
 */
#include "common/qvxxs/nxs_object.h"

NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::Object, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::VirtualMachine, NXSKovara2::Object)

namespace NXSKovara2 {

Object::~Object()
{
}

BlockRecord *Object::GetBuffer(BlockRecord *)
{
    return nullptr;
}

void *Object::GetSubBuffer(int)
{
    return nullptr;
}

void Object::CloseObject(VirtualMachine *, NXSKovara2Processor::Context *)
{
}

int Object::Suspend(VirtualMachine *, NXSKovara2Processor::Context *)
{
    return 0;
}

int Object::SaveState(KSystem::KOutputStream *, VirtualMachine *, NXSKovara2Processor::Context *)
{
    return 0;
}

// Forwards through the virtual SaveState, so a class that overrides only that one serves both save
// forms. A class with a different second format must override RestoreStateEx to match.
int Object::SaveStateEx(KSystem::KOutputStream *pStream, VirtualMachine *pVM, NXSKovara2Processor::Context *pContext)
{
    return SaveState(pStream, pVM, pContext);
}

int Object::RestoreState(KSystem::KInputStream *, VirtualMachine *, NXSKovara2Processor::Context *)
{
    return 0;
}

int Object::RestoreStateEx(KSystem::KInputStream *pStream, VirtualMachine *pVM, NXSKovara2Processor::Context *pContext)
{
    return RestoreState(pStream, pVM, pContext);
}

int Object::OnRestored(VirtualMachine *, NXSKovara2Processor::Context *)
{
    return 0;
}

int Object::AttachVM(VirtualMachine *, NXSKovara2Processor::Context *)
{
    return 0;
}

// The runtime cast comes first because the argument may be an engine object of another class. A
// result of 0 can also mean an Object whose handle has not been set.
ObjectHandle Object::HandleOf(NSLObject *pObject)
{
    if (pObject == nullptr)
        return 0;
    Object *pVMObject = static_cast<Object *>(pObject->DynamicCast(&Object::m_RuntimeClass));
    return pVMObject != nullptr ? pVMObject->m_nHandle : 0;
}

const wchar_t *VirtualMachine::GetVMClassName()
{
    return L"KSystem::Kovara2VM";
}

Object *VirtualMachine::LookupObject(ObjectHandle)
{
    return nullptr;
}

int VirtualMachine::GetObjectBuffer(BlockRecord *, ObjectHandle)
{
    return 0;
}

// Absence is -1 here, not 0, so callers must not test the result as a truth value.
int VirtualMachine::FindClass(const wchar_t *)
{
    return -1;
}

int VirtualMachine::RegisterClass(const wchar_t *)
{
    return -1;
}

Object *VirtualMachine::NewObjectByClass(NXSKovara2Processor::Context *, int)
{
    return nullptr;
}

} // namespace NXSKovara2
