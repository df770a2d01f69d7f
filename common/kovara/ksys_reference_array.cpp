/*
 * Stores separately allocated references in a pointer array and keeps running walks correct while
 * entries come and go. The adding methods build an entry and pass it to InsertEntry, and removal
 * ends in RemoveAt; these two shift the indexes held by the cursors on the array's linked list. An
 * entry carries no ownership flag: ownership follows from its target being a KSmartObject holder,
 * so deleting the entry releases the holder and with it the object. Code that hands an object back
 * must therefore empty the holder first.
 */
#include "common/kovara/ksys_reference_array.h"

namespace KSystem {

// Cursor -----------------------------------------------------------------------

KReferenceArrayBase::Cursor::Cursor(KReferenceArrayBase &array, bool bBackward)
    : m_pPrev(nullptr), m_pNext(array.m_pCursors), m_pArray(&array), m_pCurrent(nullptr), m_nIndex(-1),
      m_nNextIndex(bBackward ? (int)array.GetLength() - 1 : 0), m_bBackward(bBackward)
{
    if (m_pNext != nullptr)
        m_pNext->m_pPrev = this;
    // New cursors go to the front, so the head has a null m_pPrev; Unlink relies on that to know
    // when it must move the array's head.
    array.m_pCursors = this;
}

KReferenceArrayBase::Cursor::~Cursor()
{
    Unlink();
}

void KReferenceArrayBase::Cursor::Unlink()
{
    // A null array marks a cursor that is already off the list, so Unlink can run at the end of a
    // walk and again from the destructor.
    if (m_pArray == nullptr)
        return;
    if (m_pPrev != nullptr)
        m_pPrev->m_pNext = m_pNext;
    else
        m_pArray->m_pCursors = m_pNext;
    if (m_pNext != nullptr)
        m_pNext->m_pPrev = m_pPrev;
    m_pPrev = m_pNext = nullptr;
    m_pArray = nullptr;
}

bool KReferenceArrayBase::Cursor::Step()
{
    if (m_pArray == nullptr)
    {
        m_pCurrent = nullptr;
        return false;
    }
    // A backward walk ends at -1 and a forward one at the count; an empty array gives these values
    // from the start. Once unlinked, the cursor no longer follows the array, so entries added
    // later do not revive the walk.
    if (m_nNextIndex < 0 || (uint32_t)m_nNextIndex >= m_pArray->GetLength())
    {
        m_pCurrent = nullptr;
        Unlink();
        return false;
    }
    m_nIndex = m_nNextIndex;
    m_pCurrent = m_pArray->m_arrayEntries[(uint32_t)m_nIndex];
    m_nNextIndex = m_bBackward ? m_nIndex - 1 : m_nIndex + 1;
    return true;
}

// Array ------------------------------------------------------------------------

KReferenceArrayBase::KReferenceArrayBase() : m_pCursors(nullptr) {}

KReferenceArrayBase::~KReferenceArrayBase()
{
    // Unlink moves m_pCursors on to the next cursor, which ends the loop. A cursor that outlives
    // the array is left with null pointers, so its Step returns false and its destructor does not
    // touch the array.
    while (m_pCursors != nullptr)
    {
        m_pCursors->m_pCurrent = nullptr;
        m_pCursors->Unlink();
    }
    RemoveAll();
    m_arrayEntries.ReleaseBuffer();
}

bool KReferenceArrayBase::IsOwningEntry(const KSyncReference *pReference)
{
    const KObject *pTarget = pReference != nullptr ? pReference->GetReference() : nullptr;
    // The class of the target decides, so a KSmartObject handed to AddReference counts as owning
    // too.
    return pTarget != nullptr && pTarget->IsKindOf(&KSmartObject::m_RuntimeClass);
}

void *KReferenceArrayBase::CastEntry(KSyncReference *pReference, const NSLRuntimeClass *pClass)
{
    KObject *pTarget = pReference != nullptr ? pReference->GetReference() : nullptr;
    return pTarget != nullptr ? pTarget->DynamicCast(pClass) : nullptr;
}

int KReferenceArrayBase::FindEntry(const void *pObject, const NSLRuntimeClass *pClass) const
{
    if (pObject == nullptr)
        return -1;
    for (uint32_t i = 0; i < m_arrayEntries.GetLength(); ++i)
    {
        // Addresses are compared after the cast, since a holder answers with its object's address
        // and not its own. An entry whose target has died gives null and cannot match the non-null
        // pObject.
        if (CastEntry(m_arrayEntries[i], pClass) == pObject)
            return (int)i;
    }
    return -1;
}

KSyncReference *KReferenceArrayBase::NewOwnedEntry(NSLObject *pObject)
{
    KSmartObject *pHolder = new KSmartObject(pObject);
    if (pHolder == nullptr)
        return nullptr;
    KSyncReference *pReference = new KSyncReference(pHolder);
    if (pReference == nullptr)
    {
        // The object stays the caller's.
        pHolder->m_pObject = nullptr;
        delete pHolder;
    }
    return pReference;
}

int KReferenceArrayBase::InsertEntry(uint32_t index, KSyncReference *pReference)
{
    if (pReference == nullptr)
        return -1;
    const int nIndex = m_arrayEntries.InsertAt(index, pReference);
    if (nIndex < 0)
        return -1;
    // Indexes keep naming the same entries; the new entry is visited by
    // walks that have not passed its place yet.
    const int nAt = nIndex;
    for (Cursor *pCursor = m_pCursors; pCursor != nullptr; pCursor = pCursor->m_pNext)
    {
        if (pCursor->m_nIndex >= nAt)
            ++pCursor->m_nIndex;
        // With an insert at 3, a forward walk whose next index is 3 keeps it and visits the new
        // entry, while a next index of 4 becomes 5. A backward walk with next index 2 changes it
        // to 3, so the new entry comes next; with next index 1 it has passed that place and
        // nothing moves.
        if (pCursor->m_bBackward ? pCursor->m_nNextIndex + 1 >= nAt : pCursor->m_nNextIndex > nAt)
            ++pCursor->m_nNextIndex;
    }
    return nIndex;
}

int KReferenceArrayBase::AddReference(KObject *pObject)
{
    return InsertReference(GetLength(), pObject);
}

int KReferenceArrayBase::AddOwned(NSLObject *pObject)
{
    return InsertOwned(GetLength(), pObject);
}

int KReferenceArrayBase::InsertEmpty(uint32_t index)
{
    KSyncReference *pReference = new KSyncReference();
    const int nIndex = InsertEntry(index, pReference);
    if (nIndex < 0)
        delete pReference;
    return nIndex;
}

int KReferenceArrayBase::InsertReference(uint32_t index, KObject *pObject)
{
    KSyncReference *pReference = new KSyncReference(pObject);
    const int nIndex = InsertEntry(index, pReference);
    if (nIndex < 0)
        delete pReference;
    return nIndex;
}

int KReferenceArrayBase::InsertOwned(uint32_t index, NSLObject *pObject)
{
    KSyncReference *pReference = NewOwnedEntry(pObject);
    const int nIndex = InsertEntry(index, pReference);
    // A null pReference means that no entry was made and pObject was left alone. Otherwise the
    // target is known to be the new holder, which is what makes the static_cast valid.
    if (nIndex < 0 && pReference != nullptr)
    {
        // Give the object back before the entry goes.
        static_cast<KSmartObject *>(pReference->GetReference())->m_pObject = nullptr;
        delete pReference;
    }
    return nIndex;
}

int KReferenceArrayBase::SetReferenceAt(uint32_t index, KObject *pObject)
{
    KSyncReference *pReference = m_arrayEntries.GetAt(index);
    if (pReference == nullptr)
        return 1;
    // The old target's last reference lets go: an owning holder deletes
    // itself and its object.
    pReference->SetReference(pObject);
    return 0;
}

int KReferenceArrayBase::SetOwnedAt(uint32_t index, NSLObject *pObject)
{
    KSyncReference *pReference = m_arrayEntries.GetAt(index);
    if (pReference == nullptr)
        return 1;
    // The holder is made before the entry is touched, so running out of memory leaves the old
    // target in place.
    KSmartObject *pHolder = new KSmartObject(pObject);
    if (pHolder == nullptr)
        return 1;
    pReference->SetReference(pHolder);
    return 0;
}

void KReferenceArrayBase::RemoveAt(uint32_t index, uint32_t n)
{
    // One entry at a time from the end of the range: each is out of the
    // array, and every cursor moved, before its deletion runs destructors
    // that may look at the array again.
    while (n != 0 && index < GetLength())
    {
        // The sum can wrap: index 2 with n 0xFFFFFFFF gives 0, which is below index and is clamped
        // like a range that is too long. With index 2, n 10 and 5 entries, n becomes 3 and the
        // next pass removes entry 4. The length is read again on each pass because a destructor
        // may have changed the array.
        uint32_t nLast = index + n - 1;
        if (nLast >= GetLength() || nLast < index)
        {
            n = GetLength() - index;
            continue;
        }
        KSyncReference *pReference = m_arrayEntries[nLast];
        m_arrayEntries.RemoveOneAt(nLast);
        const int nAt = (int)nLast;
        for (Cursor *pCursor = m_pCursors; pCursor != nullptr; pCursor = pCursor->m_pNext)
        {
            if (pCursor->m_nIndex == nAt)
                pCursor->m_pCurrent = nullptr;
            else if (pCursor->m_nIndex > nAt)
                --pCursor->m_nIndex;
            // A removal at 3 leaves a forward next index of 3 alone, as the following entry slides
            // into that place. A backward walk due at 3 goes on to 2, since 3 now names an entry
            // it has already passed.
            if (pCursor->m_nNextIndex > nAt || (pCursor->m_bBackward && pCursor->m_nNextIndex == nAt))
                --pCursor->m_nNextIndex;
        }
        --n;
        delete pReference;
    }
}

NSLObject *KReferenceArrayBase::DetachAt(uint32_t index, bool *pbOwned)
{
    if (pbOwned != nullptr)
        *pbOwned = false;
    KSyncReference *pReference = m_arrayEntries.GetAt(index);
    if (pReference == nullptr)
        return nullptr;
    NSLObject *pObject = pReference->GetReference();
    if (IsOwningEntry(pReference))
    {
        KSmartObject *pHolder = static_cast<KSmartObject *>(pReference->GetReference());
        pObject = pHolder->m_pObject;
        // Emptying the holder before RemoveAt keeps the object alive, as deleting the entry then
        // destroys just the holder. A holder that was already empty yields null and is reported as
        // not owned.
        pHolder->m_pObject = nullptr;
        if (pbOwned != nullptr)
            *pbOwned = pObject != nullptr;
    }
    RemoveAt(index, 1);
    return pObject;
}

} // namespace KSystem
