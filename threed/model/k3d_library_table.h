// K3DLibraryTable: the name table of the texture and material libraries.
//
// Each entry maps a name (sorted by UTF-16 code units, case-sensitive) to a
// synchronised reference to the stored object: either the item itself,
// owned elsewhere, or a KSystem::KSmartObject holder that owns it and
// deletes it when its last reference lets go (copies of a library share the
// holder).  An item that dies first leaves its entry answering null.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DLibraryTable : public KSystem::KStrSortObjectArray<KSystem::KSyncReference>
{
public:
    K3DLibraryTable() {}

    // The stored object of the entry (a holder, not what it holds), or null.
    KSystem::KObject *ObjectAt(uint32_t index) const;
    // The entry's object (through a holder) as a T, or null.
    template <class T> T *ItemAt(uint32_t index) const { return KSystem::TypedCast<T>(ObjectAt(index)); }
    // The name of the entry, or null out of range.
    const wchar_t *NameAt(uint32_t index) const;

    // Stores a new reference to the object under the name, replacing an
    // entry of that name.  0, or 1 when memory ran out.
    int StoreReference(const wchar_t *pwszName, KSystem::KObject *pObject);
    // Wraps the item in a new holder, which owns it from then on, and stores
    // it.  The item that the entry's holder already owns stays as it is (a
    // second holder would delete it when the first one was replaced).  1
    // when memory ran out; the item then stays the caller's.
    int StoreOwned(const wchar_t *pwszName, NSLObject *pItem);
    // New references to every stored object of the other table under the
    // same names.  0, or 1 when some could not be stored.
    int AddEntriesFrom(const K3DLibraryTable &table);
    void RemoveName(const wchar_t *pwszName);
    // Stores the entry's object under the new name (a holder stays the
    // stored object); 1 when the index is out of range or memory ran out,
    // the entry then kept under its old name.
    int RenameAt(uint32_t index, const wchar_t *pwszName);
    // A name that is taken becomes the name followed by 1, 2, 3, ... up to
    // 65535, the first that is free; 1 with the name unchanged when none is
    // (a store under a taken name would replace an item in use).
    int MakeUniqueName(KSystem::KString &strName) const;
};

} // namespace KovaraGL
