// KNameIndexedArray<T>: owned named items kept in insertion order, with a
// separate index of their positions sorted by name for look-ups.
//
// The name of an item is what NameOf::Get(item) answers, by default the
// item's GetName() (a zero-terminated UTF-16 text; null is the empty name).
// Names compare code unit by code unit as unsigned 16-bit numbers; a name
// that is a prefix of another sorts first.  Equal names may occur: their
// index entries lie side by side.
//
// The index goes stale when items are replaced or removed (their names and
// positions change); the next look-up or append rebuilds it.  An append to a
// fresh index only inserts the new position at its sorted place.  Not
// thread-safe.
#pragma once

#include "common/kovara/ksys_array.h"

namespace KSystem {

template <class T> struct KNameOfItem
{
    static const wchar_t *Get(const T *pItem) { return pItem->GetName(); }
};

template <class T, class NameOf = KNameOfItem<T>> class KNameIndexedArray
{
public:
    KNameIndexedArray() : m_bIndexStale(false) {}
    KNameIndexedArray(const KNameIndexedArray &) = delete;
    KNameIndexedArray &operator=(const KNameIndexedArray &) = delete;
    ~KNameIndexedArray() {}

    uint32_t GetLength() const { return m_arrayItems.GetLength(); }
    // The item at a position of insertion order, or null.
    T *GetAt(uint32_t index) const { return m_arrayItems.GetAt(index); }

    // Appends an owned item (a stale index is rebuilt first, then the new
    // position goes in at its sorted place).  Returns its position, or -1
    // when memory ran out (the item then stays the caller's).
    int Add(T *pItem)
    {
        if (pItem == nullptr || (m_bIndexStale && RebuildIndex() != 0))
            return -1;
        const uint32_t nPosition = m_arrayItems.GetLength();
        const uint32_t nIndex = Bound(NameOf::Get(pItem), true);
        if (m_arrayIndex.InsertAt(nIndex, nPosition) < 0)
            return -1;
        if (m_arrayItems.Add(pItem) < 0)
        {
            m_arrayIndex.RemoveOneAt(nIndex);
            return -1;
        }
        return (int)nPosition;
    }

    // Deletes the item at the position and stores another one (null leaves
    // the place empty); the index goes stale.  1 when there is no such
    // position (pItem then stays the caller's).
    int SetAt(uint32_t index, T *pItem)
    {
        if (index >= m_arrayItems.GetLength())
            return 1;
        T *&pSlot = m_arrayItems[index];
        if (pSlot != pItem)
        {
            KObjectArray<T>::DeleteElement(pSlot);
            pSlot = pItem;
        }
        m_bIndexStale = true;
        return 0;
    }

    // Deletes n items from the position and closes the gap; the index goes
    // stale.
    void RemoveAt(uint32_t index, uint32_t n)
    {
        m_arrayItems.RemoveAt(index, n);
        m_bIndexStale = true;
    }

    void RemoveAll()
    {
        m_arrayItems.RemoveAll();
        m_arrayIndex.RemoveAll();
        m_bIndexStale = false;
    }

    // The place in the sorted index where the name is or would be (the
    // first of equal names).  The caller maps it through GetIndexedAt and
    // compares the item's name to confirm a hit.  A stale index is rebuilt
    // first (when that runs out of memory, the answer is 0 over an empty
    // index).
    int FindIndex(const wchar_t *pwszName)
    {
        if (m_bIndexStale && RebuildIndex() != 0)
            return 0;
        return (int)Bound(pwszName, false);
    }

    // The item at a place of the sorted index, or null.
    T *GetIndexedAt(uint32_t nIndex) const
    {
        const uint32_t *pPosition = m_arrayIndex.GetAt(nIndex);
        return pPosition != nullptr ? m_arrayItems.GetAt(*pPosition) : nullptr;
    }

    // The first item of the name, or null.
    T *Find(const wchar_t *pwszName)
    {
        T *pItem = GetIndexedAt((uint32_t)FindIndex(pwszName));
        return pItem != nullptr && CompareNames(NameOf::Get(pItem), pwszName) == 0 ? pItem : nullptr;
    }

    bool IsIndexStale() const { return m_bIndexStale; }

    // Two names: negative when a sorts first, 0 when equal, else positive.
    static int CompareNames(const wchar_t *a, const wchar_t *b)
    {
        if (a == nullptr)
            a = L"";
        if (b == nullptr)
            b = L"";
        for (;; ++a, ++b)
        {
            const unsigned int ca = (uint16_t)*a, cb = (uint16_t)*b;
            if (ca != cb)
                return (int)ca - (int)cb;
            if (ca == 0)
                return 0;
        }
    }

private:
    // An empty place of the items has the empty name.
    const wchar_t *NameAt(uint32_t nIndex) const
    {
        const T *pItem = GetIndexedAt(nIndex);
        return pItem != nullptr ? NameOf::Get(pItem) : nullptr;
    }

    // Bisection of the index: the first place whose name is not below the
    // name, or (bUpper) the first place whose name sorts after it, so that
    // equal names keep their insertion order.
    uint32_t Bound(const wchar_t *pwszName, bool bUpper) const
    {
        uint32_t nLow = 0, nHigh = m_arrayIndex.GetLength();
        while (nLow < nHigh)
        {
            const uint32_t nMiddle = (nLow + nHigh) / 2;
            const int nOrder = CompareNames(NameAt(nMiddle), pwszName);
            if (nOrder < 0 || (bUpper && nOrder == 0))
                nLow = nMiddle + 1;
            else
                nHigh = nMiddle;
        }
        return nLow;
    }

    // Rebuilds the index by insertion, keeping insertion order among equal
    // names.  0, or 1 when memory ran out (the index is then empty and stays
    // stale).
    int RebuildIndex()
    {
        m_arrayIndex.RemoveAll();
        const uint32_t nItems = m_arrayItems.GetLength();
        if (nItems != 0 && m_arrayIndex.Reserve(nItems) != 0)
            return 1;
        for (uint32_t nPosition = 0; nPosition < nItems; ++nPosition)
        {
            const T *pItem = m_arrayItems.GetAt(nPosition);
            m_arrayIndex.InsertAt(Bound(pItem != nullptr ? NameOf::Get(pItem) : nullptr, true), nPosition);
        }
        m_bIndexStale = false;
        return 0;
    }

    KObjectArray<T> m_arrayItems;
    // Positions of m_arrayItems, sorted by the items' names.
    KArray<uint32_t> m_arrayIndex;
    bool m_bIndexStale;
};

} // namespace KSystem
