// KTagSortArray<TAG, V, D>: an array of pointers to entries {tag, value},
// each entry allocated on the engine's default heap, kept in ascending tag
// order and found by bisection.
//
// Tags are unsigned 32-bit numbers, pointers (compared as unsigned 32-bit
// addresses) or KTagPair {a, b} (by a, then b); their order is
// KTagSortOrder<TAG>.  A value is held by copy; D says what becomes of a
// value when its entry is replaced or deleted: KTagValueKept leaves it (plain
// values, pointers the array does not own), KTagValueOwned deletes it (an
// owned array frees its buffer and then itself; an owned array of arrays
// deletes each of its arrays first).
//
// GetValueAt and GetAt give the value itself when V is a pointer (null when
// there is none) and the address of the value otherwise.  Not thread-safe.
#pragma once

#include "base/nsl_heap.h"
#include "common/kovara/ksys_array.h"

#include <cstdint>
#include <type_traits>

namespace KSystem {

struct KTagPair
{
    uint32_t a;
    uint32_t b;
};

template <class TAG> struct KTagSortOrder
{
    static int Compare(const TAG &x, const TAG &y)
    {
        uint32_t a, b;
        if constexpr (std::is_pointer_v<TAG>)
        {
            a = (uint32_t)(uintptr_t)x;
            b = (uint32_t)(uintptr_t)y;
        }
        else
        {
            a = (uint32_t)x;
            b = (uint32_t)y;
        }
        return a < b ? -1 : (a > b ? 1 : 0);
    }
};

template <> struct KTagSortOrder<KTagPair>
{
    static int Compare(const KTagPair &x, const KTagPair &y)
    {
        if (x.a != y.a)
            return x.a < y.a ? -1 : 1;
        if (x.b != y.b)
            return x.b < y.b ? -1 : 1;
        return 0;
    }
};

// Values the array does not destroy.
struct KTagValueKept
{
    template <class V> static void Destroy(V &) {}
};

// Owned pointer values: deleted with their entry or when replaced.
struct KTagValueOwned
{
    template <class V> static void Destroy(V &value)
    {
        static_assert(std::is_pointer_v<V>, "owned values are pointers");
        delete value;
        value = nullptr;
    }
};

template <class TAG, class V> struct KTagSortEntry
{
    TAG m_tag;
    V m_value;

    KTagSortEntry(const TAG &tag, const V &value) : m_tag(tag), m_value(value) {}

    static void *operator new(size_t nSize) noexcept { return nslHeapAllocate(nullptr, (uint32_t)nSize, 0); }
    static void operator delete(void *pBlock) noexcept
    {
        if (pBlock != nullptr)
            nslHeapFree(nullptr, pBlock, 0);
    }
};

template <class TAG, class V, class D = KTagValueKept, class O = KTagSortOrder<TAG>>
class KTagSortArray : public KPointerArray<KTagSortEntry<TAG, V>>
{
public:
    typedef KTagSortEntry<TAG, V> Entry;
    // What GetAt and GetValueAt answer: the value of a pointer type, else the
    // value's address.
    typedef std::conditional_t<std::is_pointer_v<V>, V, V *> ValueResult;

    KTagSortArray() {}
    KTagSortArray(const KTagSortArray &) = delete;
    KTagSortArray &operator=(const KTagSortArray &) = delete;

    ~KTagSortArray()
    {
        DeleteItems(this->m_nLength);
        this->ReleaseBuffer();
    }

    // The bisection of KArraySet over the tags: the index of an equal tag, or
    // the insertion point (0 to count).
    int FindInsertPos(const TAG &tag) const
    {
        int nInsert = 0;
        const int index = Search(tag, nInsert);
        return index >= 0 ? index : nInsert;
    }

    // The index of an entry with an equal tag, or -1.
    int Find(const TAG &tag) const
    {
        int nInsert = 0;
        return Search(tag, nInsert);
    }

    // Stores an entry pointer at index (clamped to the count); its index, or
    // -1 without room.
    int InsertAt(uint32_t index, Entry *pEntry) { return KPointerArray<Entry>::InsertAt(index, pEntry); }

    // The value of the entry at index; null past the end or in an empty slot.
    ValueResult GetValueAt(uint32_t index) const
    {
        if (index >= this->m_nLength || this->m_pBuffer[index] == nullptr)
            return nullptr;
        return Result(this->m_pBuffer[index]);
    }

    // Stores the value under the tag: an entry of an equal tag gets the new
    // value (its old one destroyed as D says, unless it is the same value);
    // otherwise a new entry is placed at the insertion point.  The entry's
    // index, or -1 when memory could not be had (an owned value then stays
    // the caller's).
    int SetAt(const TAG &tag, const V &value)
    {
        int nInsert = 0;
        const int index = Search(tag, nInsert);
        if (index >= 0)
        {
            Entry *pEntry = this->m_pBuffer[index];
            if (!SameValue(pEntry->m_value, value))
            {
                D::Destroy(pEntry->m_value);
                pEntry->m_value = value;
            }
            return index;
        }
        return InsertEntry((uint32_t)nInsert, tag, value);
    }

    // A new entry where the bisection ended (at an equal entry it met, else
    // at the insertion point), without looking for an existing entry: equal
    // tags may repeat.  Its index, or -1.
    int Insert(const TAG &tag, const V &value)
    {
        int nInsert = 0;
        const int index = Search(tag, nInsert);
        return InsertEntry((uint32_t)(index >= 0 ? index : nInsert), tag, value);
    }

    // The value stored under an equal tag, null when there is none.
    ValueResult GetAt(const TAG &tag) const
    {
        const int index = Find(tag);
        return index >= 0 ? GetValueAt((uint32_t)index) : nullptr;
    }

    // Deletes the first n entries (all when n is not below the count) with
    // the values they own, and closes the gap.
    void DeleteItems(uint32_t n)
    {
        if (n > this->m_nLength)
            n = this->m_nLength;
        for (uint32_t i = 0; i < n; ++i)
        {
            Entry *pEntry = this->m_pBuffer[i];
            if (pEntry == nullptr)
                continue;
            D::Destroy(pEntry->m_value);
            delete pEntry;
        }
        this->RemoveBetween(0, n);
    }

private:
    static ValueResult Result(Entry *pEntry)
    {
        if constexpr (std::is_pointer_v<V>)
            return pEntry->m_value;
        else
            return &pEntry->m_value;
    }

    static bool SameValue(const V &a, const V &b)
    {
        if constexpr (std::is_pointer_v<V>)
            return a == b;
        else
            return false;
    }

    int Search(const TAG &tag, int &nInsert) const
    {
        nInsert = 0;
        if (this->m_nLength == 0)
            return -1;
        int64_t nLow = 0, nHigh = (int64_t)this->m_nLength - 1;
        while (nLow <= nHigh)
        {
            const int64_t nMiddle = (nLow + nHigh) / 2;
            const int nOrder = O::Compare(this->m_pBuffer[nMiddle]->m_tag, tag);
            if (nOrder == 0)
                return (int)nMiddle;
            if (nOrder < 0)
                nLow = nMiddle + 1;
            else
                nHigh = nMiddle - 1;
        }
        nInsert = (int)nLow;
        return -1;
    }

    int InsertEntry(uint32_t nPosition, const TAG &tag, const V &value)
    {
        Entry *pEntry = new Entry(tag, value);
        if (pEntry == nullptr)
            return -1;
        const int index = KPointerArray<Entry>::InsertAt(nPosition, pEntry);
        if (index < 0)
        {
            // The value stays the caller's.
            pEntry->m_value = V();
            delete pEntry;
        }
        return index;
    }
};

} // namespace KSystem
