// KReferenceArray<T>: an array of synchronised references with live cursors,
// the list form of every sprite's children, filters and timers.
//
// Each entry is a KSyncReference allocated by the array.  A plain entry
// refers to the object itself and does not own it (when the object dies
// first, the entry stays and answers null); an owning entry refers to a
// KSmartObject holder that owns the object, so deleting the entry deletes
// the object.  Entries are compared and returned after a run-time class cast
// to T, which a holder answers for its object.
//
// Cursors walk the array while it changes: each registers itself in the
// array's cursor list, and insertions and removals move the indexes of every
// cursor so that no entry is visited twice and none that stays is skipped.
// A cursor unlinks itself when it is destroyed, so a walk that an exception
// leaves does not stay registered.  The array, its entries and its cursors
// are not thread-safe: the owner locks them.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_smart_object.h"

namespace KSystem {

class NSL_EXPORT KReferenceArrayBase
{
public:
    // Live iterator over the entries.
    class NSL_EXPORT Cursor
    {
    public:
        // Registers the cursor in the array's list, before the first entry
        // (forward) or after the last (bBackward).
        explicit Cursor(KReferenceArrayBase &array, bool bBackward = false);
        // Unlinks the cursor from its array's list.
        ~Cursor();
        Cursor(const Cursor &) = delete;
        Cursor &operator=(const Cursor &) = delete;

        // Steps to the next entry of the walk: true with it as the current
        // entry, false at the end (or once the array was destroyed), when the
        // cursor unlinks itself.
        bool Step();
        // The current entry; null before the first step, at the end, and
        // after the current entry was removed.
        KSyncReference *GetCurrentReference() const { return m_pCurrent; }
        // The index of the current entry (-1 when there is none).
        int GetIndex() const { return m_pCurrent != nullptr ? m_nIndex : -1; }
        bool IsBackward() const { return m_bBackward; }

    private:
        friend class KReferenceArrayBase;
        void Unlink();

        Cursor *m_pPrev;
        Cursor *m_pNext;
        KReferenceArrayBase *m_pArray;
        KSyncReference *m_pCurrent;
        int m_nIndex;
        int m_nNextIndex;
        bool m_bBackward;
    };

    KReferenceArrayBase();
    // Detaches every cursor, deletes every entry (and so the owned objects)
    // and frees the buffer.
    ~KReferenceArrayBase();
    KReferenceArrayBase(const KReferenceArrayBase &) = delete;
    KReferenceArrayBase &operator=(const KReferenceArrayBase &) = delete;

    uint32_t GetLength() const { return m_arrayEntries.GetLength(); }
    // The entry at the index, or null past the count.
    KSyncReference *GetReferenceAt(uint32_t index) const { return m_arrayEntries.GetAt(index); }

    // Appends a plain entry referring to pObject; its index, or -1 when
    // memory ran out.
    int AddReference(KObject *pObject);
    // Appends an owning entry: a holder takes pObject.  Its index, or -1
    // when memory ran out (pObject then stays the caller's).
    int AddOwned(NSLObject *pObject);
    // Inserts an empty, plain or owning entry at the index (clamped to the
    // count).  The index, or -1 when memory ran out.
    int InsertEmpty(uint32_t index);
    int InsertReference(uint32_t index, KObject *pObject);
    int InsertOwned(uint32_t index, NSLObject *pObject);
    // Points the entry at the index at pObject (plain) or at a new holder of
    // it (owning); the object of an owning entry it replaces is deleted.
    // 0, or 1 when there is no such entry or memory ran out (an owned
    // pObject then stays the caller's).
    int SetReferenceAt(uint32_t index, KObject *pObject);
    int SetOwnedAt(uint32_t index, NSLObject *pObject);
    // Deletes n entries from the index (n clamped to the end) and closes the
    // gap; owned objects are deleted with their entries.
    void RemoveAt(uint32_t index, uint32_t n = 1);
    void RemoveAll() { RemoveAt(0, GetLength()); }
    // Removes the entry at the index without deleting its object: an owning
    // holder gives its object up.  Returns the entry's target (the object
    // itself for an owning entry), or null; *pbOwned (when given) tells
    // whether the entry owned it, the caller owning it then.
    NSLObject *DetachAt(uint32_t index, bool *pbOwned = nullptr);

    // True when the entry owns its object.
    static bool IsOwningEntry(const KSyncReference *pReference);

protected:
    // The entry's object cast to the class, or null.
    static void *CastEntry(KSyncReference *pReference, const NSLRuntimeClass *pClass);
    // The index of the first entry whose object cast to the class is pObject.
    int FindEntry(const void *pObject, const NSLRuntimeClass *pClass) const;

private:
    int InsertEntry(uint32_t index, KSyncReference *pReference);
    static KSyncReference *NewOwnedEntry(NSLObject *pObject);

    KPointerArray<KSyncReference> m_arrayEntries;
    Cursor *m_pCursors;
};

template <class T> class KReferenceArray : public KReferenceArrayBase
{
public:
    // A walk whose entries are read as T.
    class Cursor : public KReferenceArrayBase::Cursor
    {
    public:
        explicit Cursor(KReferenceArray &array, bool bBackward = false) : KReferenceArrayBase::Cursor(array, bBackward)
        {}
        // The current entry's object as a T, or null.
        T *Get() const { return static_cast<T *>(CastEntry(GetCurrentReference(), &T::m_RuntimeClass)); }
    };

    // The object of the entry at the index as a T, or null.
    T *GetAt(uint32_t index) const { return static_cast<T *>(CastEntry(GetReferenceAt(index), &T::m_RuntimeClass)); }
    // The index of the first entry holding pObject, or -1.
    int IndexOf(const T *pObject) const { return FindEntry(pObject, &T::m_RuntimeClass); }
    // Takes the object out of the entry at the index (an owning holder gives
    // it up) and removes the entry.  An owned object that is not a T is
    // deleted, since nobody would own it.
    T *TakeAt(uint32_t index)
    {
        bool bOwned = false;
        NSLObject *pObject = DetachAt(index, &bOwned);
        T *pTyped = pObject != nullptr ? static_cast<T *>(pObject->DynamicCast(&T::m_RuntimeClass)) : nullptr;
        if (pTyped == nullptr && bOwned && pObject != nullptr)
            delete pObject;
        return pTyped;
    }
};

} // namespace KSystem
