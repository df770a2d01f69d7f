// Velnor::VNNativeObject: the script object through which a program holds an
// engine object (a file, a thread, a sprite, a sound player).
//
// The engine object is held through a synchronised engine reference, either
// directly (the script object uses it without owning it) or through a
// KSystem::KSmartObject that owns it (the script object owns it, shared with
// every other reference to the same holder).  The native object does not
// count the engine object: when the engine destroys it first, the reference
// becomes empty and the native object holds nothing, a valid value whose
// library natives then report their own errors.
//
// Besides the engine object a native object keeps other script objects
// alive as long as itself (the file an input stream reads from).  That list
// is not locked: it belongs to the script threads that use the object.
//
// An engine object that keeps a link back to its script object implements
// ObjectListener as a further base and is told when the script object lets
// go of it.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "velnor/vn_generic_object.h"

namespace KSystem {
class KSmartObject;
} // namespace KSystem

namespace Velnor {

class NSL_EXPORT VNNativeObject : public VNGenericObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNNativeObject)

public:
    // Told, on the thread of the script object, that it stops holding this
    // engine object.
    class NSL_EXPORT ObjectListener : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(ObjectListener)

    public:
        virtual ~ObjectListener();
        // The native object held this object directly.
        virtual void OnDetachObject(VNNativeObject *pNative) = 0;
        // The native object held the smart holder that owns this object.
        virtual void OnReleaseObject(VNNativeObject *pNative) = 0;
    };

    // A native object of the class holding the engine object (or nothing)
    // directly; count 1, value-type id 15, nothing referenced.
    VNNativeObject(KSystem::KObject *pObject, VNClass *pClass);
    // Same class and same target as the source (an owning holder is then
    // shared); attribute word 0, no members, nothing referenced.
    VNNativeObject(const VNNativeObject &source);
    // Lets go of the engine object (DetachObject) and of every referenced
    // object.
    virtual ~VNNativeObject();
    VNNativeObject &operator=(const VNNativeObject &) = delete;

    // The engine object ----------------------------------------------------

    // The engine object: a directly held one as it is; for a smart holder,
    // the object it owns when that is a KSystem::KObject, else null.
    KSystem::KObject *GetObject();
    // Holds the object directly (null lets go); the listener is not told.
    void SetObject(KSystem::KObject *pObject);
    // Holds directly what the reference targets, read and linked in one
    // step under the engine-wide critical section, so that an object another
    // thread destroys meanwhile leaves this one empty; the listener is not
    // told.
    void SetObjectFrom(const KSystem::KSyncReference &reference);
    // Wraps the object into a new smart holder that owns it and holds that.
    // When the holder cannot be allocated, nothing is held and the object,
    // whose ownership was handed over, is deleted.
    void AttachObject(NSLObject *pObject);
    // Tells a listening engine object (OnReleaseObject when it is owned
    // through a smart holder, else OnDetachObject), then releases the
    // engine reference; an owning holder's last reference deletes it and
    // its object.
    void DetachObject();
    // Ownership hand-over: for a smart holder, its object is taken out (the
    // holder stays held, owning nothing) and returned when it is a
    // KSystem::KObject, else deleted and null returned.  A directly held
    // object is returned as it is.
    KSystem::KObject *TakeObject();
    // True when the held object is a smart holder.
    bool IsSmartObject();
    // The engine reference's target (the holder itself for an owned object).
    KSystem::KObject *GetTarget() const { return m_refObject.GetReference(); }

    // Referenced script objects ------------------------------------------

    // Adds one count to the object (null allowed) and keeps it.
    int AddReferencedObject(VNObject *pObject);
    // Releases and removes the first entry of the object: 0 when one was
    // removed, else the number of entries searched.
    int RemoveReferencedObject(VNObject *pObject);
    // The same for the first entry that is a native object whose engine
    // object is the given one.
    int RemoveReferencedNativeObject(KSystem::KObject *pObject);
    // That native object (no count added), or null.
    VNNativeObject *FindReferencedNativeObject(KSystem::KObject *pObject);
    // Releases every entry and frees the list.
    void RemoveAllReferencedObjects();
    uint32_t GetReferencedCount() const { return m_arrayReferences.GetLength(); }
    uint32_t GetReferencedCapacity() const { return m_arrayReferences.GetCapacity(); }
    VNObject *GetReferencedAt(uint32_t nIndex) const
    {
        return nIndex < m_arrayReferences.GetLength() ? m_arrayReferences[nIndex] : nullptr;
    }

    // Over any script value ------------------------------------------------

    // The engine object of the value's dereferenced native object; null at
    // any missing step.
    static KSystem::KObject *GetNativeObject(VNObject *pValue);
    // A native object holds the object directly; a pointer gets a new
    // native object (no class) holding it as its target.  False for any
    // other value.
    static bool SetNativeObject(VNObject *pValue, KSystem::KObject *pObject);
    // The same, holding a new smart holder that owns the object.
    static bool AttachNativeObject(VNObject *pValue, NSLObject *pObject);

    // The checks of this in native bodies ---------------------------------

    // Methods of native classes: the engine object that this (already
    // dereferenced) holds, a smart holder unwrapped, cast to T.  At any
    // failed step, unless an exception is pending, raises the
    // NullPointerException "this ポインタが null です"; null then.
    template <class T> static T *GetThisObject(VNContext *pContext, VNObject *pThis)
    {
        T *pObject = KSystem::TypedCast<T>(GetNativeObject(pThis));
        if (pObject == nullptr)
            RaiseNullThis(pContext);
        return pObject;
    }
    static void RaiseNullThis(VNContext *pContext);
    // Native constructors ("<init>"): this as a native object, to which the
    // constructor attaches its new engine object; otherwise raises
    // "<Class>.<init> の this が <Class> ではありません" and gives null.
    static VNNativeObject *GetConstructedThis(VNContext *pContext, VNObject *pThis, const wchar_t *pwszClassName);
    // Other natives that need a particular class of this raise
    // "this が <Class> ではありません".
    static void RaiseThisMismatch(VNContext *pContext, const wchar_t *pwszClassName);

    // Value protocol -------------------------------------------------------

    // Another native object over the same engine object is equal; null is
    // equal when nothing is held.
    bool Equals(VNObject *pOther) override;
    void ResetForReuse(VNContext *pContext) override;
    VNObject *Clone(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;

private:
    // The held smart holder, or null when the target is none or is no
    // holder of its own (a reference that passes casts on is not one).
    KSystem::KSmartObject *GetSmartHolder() const;

    KSystem::KSyncReference m_refObject;
    // Each entry owns one count of its object, given back by the plain
    // release (no context is recorded for it).
    KSystem::KArray<VNObject *> m_arrayReferences;
};

} // namespace Velnor
