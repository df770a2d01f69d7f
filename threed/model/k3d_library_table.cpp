/*
 * Keeps objects reachable by name through synchronised references in a sorted array.
 * StoreReference is the usual way in: StoreOwned passes it a new holder and AddEntriesFrom the
 * objects of another table, while RenameAt stores its own reference. Lookups by index go through
 * ObjectAt, which answers the current target or null.
 */
#include "threed/model/k3d_library_table.h"

#include "common/kovara/ksys_smart_object.h"

namespace KovaraGL {

using KSystem::KObject;
using KSystem::KSmartObject;
using KSystem::KSyncReference;

KObject *K3DLibraryTable::ObjectAt(uint32_t index) const
{
    const Entry *pEntry = GetAt(index);
    return pEntry != nullptr && pEntry->m_value != nullptr ? pEntry->m_value->GetReference() : nullptr;
}

const wchar_t *K3DLibraryTable::NameAt(uint32_t index) const
{
    const Entry *pEntry = GetAt(index);
    if (pEntry == nullptr)
        return nullptr;
    const wchar_t *pwszName = pEntry->m_key.GetBuffer();
    return pwszName != nullptr ? pwszName : L"";
}

int K3DLibraryTable::StoreReference(const wchar_t *pwszName, KObject *pObject)
{
    KSyncReference *pReference = new KSyncReference(pObject);
    if (pReference == nullptr)
        return 1;
    // SetAs takes the reference over only on success, so after a negative result it is deleted
    // here.
    if (SetAs(pwszName, pReference) < 0)
    {
        delete pReference;
        return 1;
    }
    return 0;
}

int K3DLibraryTable::StoreOwned(const wchar_t *pwszName, NSLObject *pItem)
{
    const int index = FindIndex(pwszName);
    if (index >= 0 && pItem != nullptr)
    {
        KSmartObject *pHolder = KSystem::TypedCast<KSmartObject>(ObjectAt((uint32_t)index));
        if (pHolder != nullptr && pHolder->m_pObject == pItem)
            return 0;
    }
    KSmartObject *pHolder = new KSmartObject(pItem);
    if (pHolder == nullptr)
        return 1;
    if (StoreReference(pwszName, pHolder) != 0)
    {
        // The holder lets go first, since deleting it with the item still inside would delete the
        // caller's item too.
        pHolder->m_pObject = nullptr;
        delete pHolder;
        return 1;
    }
    return 0;
}

int K3DLibraryTable::AddEntriesFrom(const K3DLibraryTable &table)
{
    if (&table == this)
        return 0;
    int nResult = 0;
    // ObjectAt passes on the holder itself, so both tables share it. A failed entry does not stop
    // the rest.
    for (uint32_t i = 0; i < table.GetLength(); ++i)
        if (StoreReference(table.GetAt(i)->m_key.GetBuffer(), table.ObjectAt(i)) != 0)
            nResult = 1;
    return nResult;
}

void K3DLibraryTable::RemoveName(const wchar_t *pwszName)
{
    const int index = FindIndex(pwszName);
    if (index >= 0)
        RemoveAt((uint32_t)index, 1);
}

int K3DLibraryTable::RenameAt(uint32_t index, const wchar_t *pwszName)
{
    if (index >= GetLength())
        return 1;
    // The new reference holds the stored object while the old entry goes.
    KSyncReference *pReference = new KSyncReference(ObjectAt(index));
    KSystem::KString strOldName(GetAt(index)->m_key);
    if (pReference == nullptr)
        return 1;
    // Removing first allows a rename to the same name; after a sorted insert the index could point
    // at another entry.
    RemoveAt(index, 1);
    if (SetAs(pwszName, pReference) >= 0)
        return 0;
    if (SetAs(strOldName.GetBuffer(), pReference) < 0)
        delete pReference;
    return 1;
}

int K3DLibraryTable::MakeUniqueName(KSystem::KString &strName) const
{
    if (FindIndex(strName.GetBuffer()) < 0)
        return 0;
    for (int nSuffix = 1; nSuffix <= 65535; ++nSuffix)
    {
        // Each try starts from the original name: with tex and tex1 taken, the second try gives
        // tex2, not tex12.
        KSystem::KString strCandidate(strName);
        KSystem::KString strNumber;
        strNumber.SetInteger(nSuffix);
        strCandidate += strNumber;
        if (FindIndex(strCandidate.GetBuffer()) < 0)
        {
            strName = strCandidate;
            return 0;
        }
    }
    return 1;
}

} // namespace KovaraGL
