// K3DLinkedReferenceList<T>: the list of linked objects that libraries (of
// textures, materials, poses) keep of the libraries they fall back on, and
// dynamic model items of their simulators.
//
// It is a KSystem::KReferenceArray of owned synchronised references with
// live cursors.  A reference points at a T that the list does not own, or at
// a KSystem::KSmartObject holder of one, which answers casts for its object
// and deletes it when its last reference goes.  No element is ever without
// its reference object; an element whose target died (or was never set)
// answers null, as a missing target does.
//
// Detaching hands a held object to the caller (the holder gives it up), and
// clearing lets every holder give up its object without deleting it: what
// the list let go of is then nobody's unless the caller keeps it.  Changes
// are the owner's; readers on other threads are not guarded.
#pragma once

#include "common/kovara/ksys_reference_array.h"

namespace KovaraGL {

template <class T> class K3DLinkedReferenceList : public KSystem::KReferenceArray<T>
{
public:
    K3DLinkedReferenceList() {}
    // An empty list made to refer to the other's targets.
    K3DLinkedReferenceList(const K3DLinkedReferenceList &list) : KSystem::KReferenceArray<T>()
    {
        CopyLinkedLibraries(list);
    }
    K3DLinkedReferenceList &operator=(const K3DLinkedReferenceList &) = delete;

    // Appends a new reference to the object (a T or a holder of one)
    // without looking for it first; its index, or -1 when memory ran out.
    int AppendLibrary(KSystem::KObject *pObject) { return this->AddReference(pObject); }
    // The index of an element that already refers to the object (itself,
    // or as the T it holds), else a new reference appended.
    int LinkLibrary(KSystem::KObject *pObject)
    {
        const T *pTyped = KSystem::TypedCast<T>(pObject);
        for (uint32_t i = 0; i < this->GetLength(); ++i)
        {
            KSystem::KObject *pTarget = this->GetReferenceAt(i)->GetReference();
            if (pObject != nullptr && (pTarget == pObject || (pTyped != nullptr && this->GetAt(i) == pTyped)))
                return (int)i;
        }
        return AppendLibrary(pObject);
    }
    // The element's target as a T; null out of range, without a target or
    // for a target of another class.
    T *GetLibraryAt(int index) const { return index >= 0 ? this->GetAt((uint32_t)index) : nullptr; }
    // The first element whose target, as a T, is the library (null finds
    // the first whose target is missing or of another class); -1.
    int FindLibrary(const T *pLibrary) const
    {
        for (uint32_t i = 0; i < this->GetLength(); ++i)
            if (this->GetAt(i) == pLibrary)
                return (int)i;
        return -1;
    }
    // Removes the element and hands its library to the caller: a holder
    // gives its object up first, and a given-up object that is not a T is
    // deleted.  Null (and no change) when the index is not below the count.
    T *DetachLibrary(int index)
    {
        if (index < 0 || (uint32_t)index >= this->GetLength())
            return nullptr;
        return this->TakeAt((uint32_t)index);
    }
    // Every holder gives its object up without deleting it; then every
    // element is removed.
    void ClearLinkedLibraries()
    {
        for (uint32_t i = 0; i < this->GetLength(); ++i)
        {
            KSystem::KSyncReference *pReference = this->GetReferenceAt(i);
            if (KSystem::KReferenceArrayBase::IsOwningEntry(pReference))
                static_cast<KSystem::KSmartObject *>(pReference->GetReference())->m_pObject = nullptr;
        }
        this->RemoveAll();
    }
    // Makes this list refer to the other's targets, element by element (a
    // holder is then referenced by both lists).  0, or 1 when memory ran
    // out (the list is then shorter than the other).
    int CopyLinkedLibraries(const K3DLinkedReferenceList &list)
    {
        if (&list == this)
            return 0;
        const uint32_t nCount = list.GetLength();
        if (this->GetLength() > nCount)
            this->RemoveAt(nCount, this->GetLength() - nCount);
        while (this->GetLength() < nCount)
            if (this->InsertEmpty(this->GetLength()) < 0)
                return 1;
        for (uint32_t i = 0; i < nCount; ++i)
            this->SetReferenceAt(i, list.GetReferenceAt(i)->GetReference());
        return 0;
    }

    // The same operations under the names of a simulator list.
    int AppendSimulator(KSystem::KObject *pObject) { return AppendLibrary(pObject); }
    // Wraps the object in a new holder, which owns it from then on, and
    // appends a reference to the holder; -1 when memory ran out (the object
    // then stays the caller's).
    int AppendOwnedSimulator(NSLObject *pObject) { return this->AddOwned(pObject); }
    T *GetSimulatorAt(int index) const { return GetLibraryAt(index); }
};

} // namespace KovaraGL
