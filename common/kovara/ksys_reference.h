// References to system-library objects.
//
// A KReference links itself at the front of its target's list when it is
// set and unlinks itself when it is released or destroyed; the last one to
// let go runs the target's OnReleaseReference.  When the target is destroyed
// first, the reference becomes null without any hook.
//
// KReference is not thread-safe.  KSyncReference does the same list work
// under the engine-wide critical section g_csmutexGlobal and is the form to
// use for objects that more than one thread references or releases;
// KSmartReference<T> is its typed form.
//
// A reference is itself an object: kind tests and casts for its own classes
// answer for the reference, any other class is asked of its target, so a
// reference casts to its target's classes.
#pragma once

#include "common/kovara/ksys_object.h"

#include <type_traits>

namespace KSystem {

class NSL_EXPORT KReference : public KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KReference)

public:
    KReference();
    // Lets go of the target as ReleaseReference does.
    virtual ~KReference();
    KReference(const KReference &) = delete;
    KReference &operator=(const KReference &) = delete;

    // Points the reference at pObject (null releases it); returns pObject.
    // Setting it to its current target changes nothing.
    virtual KObject *SetReference(KObject *pObject);
    // Lets go of the target; when this was its last reference, the target's
    // OnReleaseReference runs (it may delete the target).
    virtual void ReleaseReference();
    // Called on the first reference of a dying object's list: clears every
    // reference of the list.  No hook runs.
    virtual void DetachAll();

    // The referenced object, or null.
    KObject *GetReference() const { return __atomic_load_n(&m_pTarget, __ATOMIC_RELAXED); }

protected:
    // The list work of SetReference for a reference that has no target.
    void LinkTo(KObject *pObject);
    // Steps 1-4 of a release: unlinks and clears; returns the old target when
    // this was its only reference (its hook is then due), else null.
    KObject *Unlink();
    KObject *m_pTarget;
    KReference *m_pPrev;
    KReference *m_pNext;
};

class NSL_EXPORT KSyncReference : public KReference
{
    NSL_DECLARE_RUNTIME_CLASS(KSyncReference)

public:
    KSyncReference();
    explicit KSyncReference(KObject *pObject);
    KSyncReference(const KSyncReference &reference);
    KSyncReference &operator=(const KSyncReference &reference);
    virtual ~KSyncReference();

    // As KReference, under g_csmutexGlobal.  SetReference holds the lock
    // around its whole work (the old target's hook runs inside it);
    // ReleaseReference runs the hook after leaving its own lock level.
    KObject *SetReference(KObject *pObject) override;
    void ReleaseReference() override;
    void DetachAll() override;

    // Thin form of SetReference; returns pObject.
    KObject *operator=(KObject *pObject) { return SetReference(pObject); }
};

// A synchronised reference typed over T.  It shares every virtual operation
// of KSyncReference, its run-time class record and class name included.
template <class T> class KSmartReference : public KSyncReference
{
public:
    KSmartReference() {}
    KSmartReference(T *pObject) : KSyncReference(TypedCast<KObject>(pObject)) {}
    KSmartReference(const KSmartReference &reference) : KSyncReference(reference) {}
    // Assigning another reference points this one at the other's target
    // when that is a T (or a holder of one, which stays the target); a
    // target of another class, or none, leaves this reference empty.
    KSmartReference &operator=(const KSmartReference &reference)
    {
        AssignTargetOf(reference);
        return *this;
    }
    KSmartReference &operator=(const KSyncReference &reference)
    {
        AssignTargetOf(reference);
        return *this;
    }
    virtual ~KSmartReference() {}

    // Forwarding forms over T; each returns its argument.
    using KSyncReference::SetReference;
    template <class U>
        requires std::is_same_v<U, T>
    U *SetReference(U *pObject)
    {
        KSyncReference::SetReference(TypedCast<KObject>(pObject));
        return pObject;
    }
    T *operator=(T *pObject)
    {
        KSyncReference::SetReference(TypedCast<KObject>(pObject));
        return pObject;
    }

    // The target as a T: null when there is none or it is not a T.
    T *Get() const { return TypedCast<T>(GetReference()); }
    operator T *() const { return Get(); }
    T *operator->() const { return Get(); }

private:
    void AssignTargetOf(const KSyncReference &reference)
    {
        KObject *pTarget = reference.GetReference();
        KSyncReference::SetReference(TypedCast<T>(pTarget) != nullptr ? pTarget : nullptr);
    }
};

} // namespace KSystem
