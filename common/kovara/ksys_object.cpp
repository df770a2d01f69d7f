#include "common/kovara/ksys_object.h"

#include "common/kovara/ksys_reference.h"

namespace KSystem {

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KObject, NSLObject)

namespace {

// Depth of kind tests and casts being passed on by the calling thread.
thread_local int t_nForwardDepth = 0;
const int MaxForwardDepth = 64;

struct ForwardScope
{
    ForwardScope() { ++t_nForwardDepth; }
    ~ForwardScope() { --t_nForwardDepth; }
};

} // namespace

KObject::KObject() : m_pHead(nullptr)
{
}

KObject::~KObject()
{
    // The class of the first reference decides whether the list is cleared
    // under the engine-wide lock.
    if (m_pHead != nullptr)
        m_pHead->DetachAll();
}

void KObject::OnReleaseReference()
{
}

bool KObject::ForwardIsKindOf(const NSLObject *pFrom, const NSLObject *pTo, const NSLRuntimeClass *pClass)
{
    if (pClass == nullptr || pTo == nullptr || pTo == pFrom || t_nForwardDepth >= MaxForwardDepth)
        return false;
    ForwardScope scope;
    return pTo->IsKindOf(pClass);
}

void *KObject::ForwardCast(const NSLObject *pFrom, NSLObject *pTo, const NSLRuntimeClass *pClass)
{
    if (pClass == nullptr || pTo == nullptr || pTo == pFrom || t_nForwardDepth >= MaxForwardDepth)
        return nullptr;
    ForwardScope scope;
    return pTo->DynamicCast(pClass);
}

} // namespace KSystem
