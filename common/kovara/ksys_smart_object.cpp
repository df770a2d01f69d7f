#include "common/kovara/ksys_smart_object.h"

namespace KSystem {

// Record and static chain as usual; the virtual kind test and cast pass
// foreign classes on to the held object.
const NSLRuntimeClass KSmartObject::m_RuntimeClass = {"KSystem::KSmartObject", &KObject::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KSystem::KSmartObject, KSystem::KObject)

KSmartObject::KSmartObject(NSLObject *pObject) : m_pObject(pObject)
{
}

KSmartObject::~KSmartObject()
{
    NSLObject *pObject = m_pObject;
    m_pObject = nullptr;
    // A holder that holds itself is being destroyed already.
    if (pObject != nullptr && pObject != this)
        delete pObject;
}

void KSmartObject::OnReleaseReference()
{
    delete this;
}

const NSLRuntimeClass *KSmartObject::GetRuntimeClass() const
{
    return &KSmartObject::m_RuntimeClass;
}

const char *KSmartObject::GetClassName() const
{
    return KSmartObject::m_RuntimeClass.m_pszClassName;
}

bool KSmartObject::IsKindOf(const NSLRuntimeClass *pClass) const
{
    return NSLClassKindOf(pClass) || ForwardIsKindOf(this, m_pObject, pClass);
}

void *KSmartObject::DynamicCast(const NSLRuntimeClass *pClass)
{
    void *pResult = NSLClassCast(this, pClass);
    return pResult != nullptr ? pResult : ForwardCast(this, m_pObject, pClass);
}

} // namespace KSystem
