// The system library's object: an engine object that knows the references
// pointing at it.
//
// Lifetime does not rest on reference counts.  Each object keeps the list of
// the references (KSystem::KReference) that point at it; when the last one
// lets go, OnReleaseReference runs (a self-owning object deletes itself
// there), and when the object is destroyed first, every reference to it
// becomes null at once.
#pragma once

#include "base/nsl_object.h"

namespace KSystem {

class KReference;

class NSL_EXPORT KObject : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KObject)

public:
    KObject();
    // Clears every reference that still points at the object (no hook runs).
    virtual ~KObject();
    KObject(const KObject &) = delete;
    KObject &operator=(const KObject &) = delete;

    // Runs when the last reference to the object lets go.  Empty here.
    virtual void OnReleaseReference();

    // Whether any reference points at the object.
    bool HasReferences() const { return m_pHead != nullptr; }

protected:
    // For objects that pass kind tests and casts on to another object (a
    // reference to its target, a holder to the object it holds): asks pTo,
    // unless it is null or pFrom itself.  A chain that leads back to where it
    // started would otherwise recurse without end, so forwarding stops (false
    // / null) beyond a depth no real chain reaches.
    static bool ForwardIsKindOf(const NSLObject *pFrom, const NSLObject *pTo, const NSLRuntimeClass *pClass);
    static void *ForwardCast(const NSLObject *pFrom, NSLObject *pTo, const NSLRuntimeClass *pClass);

    // First reference of the list of references that point at this object.
    KReference *m_pHead;

    friend class KReference;
};

// Typed cast: null for null, otherwise the object's own cast with T's
// run-time class record (null when the object is not a T).  It works through
// references and smart-object holders, which pass the question on.
template <class T, class U> inline T *TypedCast(U *pObject)
{
    if (pObject == nullptr)
        return nullptr;
    return static_cast<T *>(pObject->DynamicCast(&T::m_RuntimeClass));
}

} // namespace KSystem
