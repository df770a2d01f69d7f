// KArraySet<T>: a KArray kept in ascending order of its element type and free
// of duplicates, searched by bisection.
//
// The order of an element type comes from KArraySetOrder<T>: Compare (a, b)
// answers negative, 0 or positive, and 0 is the type's equality.  The
// default order serves unsigned integers and pointers (a pointer compared as
// an unsigned 32-bit address, the program being 32-bit); a record type
// specialises the template beside its declaration.  fieldwiseEqual says
// whether two equal elements are equal in every stored field; a type whose
// equal elements may differ (a key with a payload that takes no part in the
// order) sets it to false, and Sort then keeps the exact placement of the
// selection sort that the set's users rely on (below).
//
// Insert, Merge, Subtract, and Sort followed by RemoveDuplicates keep the
// set sorted; Add, AddArray, AddUnique and InsertAt place elements without
// regard to the order, so a set filled with them is sorted again before it is
// searched.
//
// Sort gives the order of a selection sort (for each position from the
// first, the first of the equally smallest elements behind it exchanged into
// it, also when that is the element itself) in O(n log n): a sort whose
// result is unique for fieldwise-equal types, and for the others a tournament
// tree that answers "leftmost smallest element still unplaced" and is
// updated at the two exchanged positions, so every exchange of the selection
// sort is made and equal elements end in its places.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_status.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace KSystem {

template <class T> struct KArraySetOrder
{
    static_assert(std::is_pointer_v<T> || std::is_unsigned_v<T>, "give the element type its own order");
    static constexpr bool fieldwiseEqual = true;

    static int Compare(const T &a, const T &b)
    {
        if constexpr (std::is_pointer_v<T>)
            return CompareUnsigned((uint32_t)(uintptr_t)a, (uint32_t)(uintptr_t)b);
        else
            return a < b ? -1 : (b < a ? 1 : 0);
    }

    static int CompareUnsigned(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
};

// Two unsigned values, ordered by the first and then the second.
struct KIndexPair
{
    uint32_t a;
    uint32_t b;
};

template <> struct KArraySetOrder<KIndexPair>
{
    static constexpr bool fieldwiseEqual = true;
    static int Compare(const KIndexPair &x, const KIndexPair &y)
    {
        if (x.a != y.a)
            return x.a < y.a ? -1 : 1;
        if (x.b != y.b)
            return x.b < y.b ? -1 : 1;
        return 0;
    }
};

template <class T, class O = KArraySetOrder<T>> class KArraySet : public KArray<T>
{
public:
    typedef O Order;

    KArraySet() {}
    KArraySet(const KArraySet &set) : KArray<T>(set) {}
    KArraySet &operator=(const KArraySet &set)
    {
        KArray<T>::operator=(set);
        return *this;
    }

    // Bisection (low 0, high count - 1, middle (low + high) / 2): the index of
    // an equal element, or the place (0 to count) where the value belongs.
    int FindInsertPos(const T &value) const
    {
        int nInsert = 0;
        const int index = Search(value, nInsert);
        return index >= 0 ? index : nInsert;
    }

    // The same bisection: the index of an equal element, or -1.
    int Find(const T &value) const
    {
        int nInsert = 0;
        return Search(value, nInsert);
    }

    // The index of an equal element when there is one (the stored element
    // stays as it is, also where the order compares only part of it);
    // otherwise the value is inserted at its place and that index returned.
    // -1 when no room could be had.
    int Insert(const T &value)
    {
        int nInsert = 0;
        const int index = Search(value, nInsert);
        if (index >= 0)
            return index;
        return this->InsertAt((uint32_t)nInsert, value);
    }

    // Linear search from the first element for an equal one: its index, or
    // the value appended (order not kept) and its index; -1 without room.
    int AddUnique(const T &value)
    {
        for (uint32_t i = 0; i < this->m_nLength; ++i)
            if (O::Compare(this->m_pBuffer[i], value) == 0)
                return (int)i;
        return this->Add(value);
    }

    // Ascending order with the selection sort's placement (header).
    void Sort() { SortElements(this->m_pBuffer, this->m_nLength); }

    // Keeps the first element and every element unequal to the last one
    // kept, closing up in order.
    void RemoveDuplicates()
    {
        if (this->m_nLength == 0)
            return;
        uint32_t nKept = 1;
        for (uint32_t i = 1; i < this->m_nLength; ++i)
            if (O::Compare(this->m_pBuffer[i], this->m_pBuffer[nKept - 1]) != 0)
                this->m_pBuffer[nKept++] = this->m_pBuffer[i];
        this->m_nLength = nKept;
    }

    // Appends the other set's elements, then Sort and RemoveDuplicates.  0
    // success, 1 when no room could be had (the set unchanged).
    int Merge(const KArraySet &set)
    {
        if (this->AddArray(set.GetBuffer(), set.GetLength()) < 0)
            return statusFailed;
        Sort();
        RemoveDuplicates();
        return statusSuccess;
    }

    // Keeps, in their order, the elements that the bisection does not find
    // in the other (sorted) set.
    void Subtract(const KArraySet &set)
    {
        if (&set == this)
        {
            this->m_nLength = 0;
            return;
        }
        uint32_t nKept = 0;
        for (uint32_t i = 0; i < this->m_nLength; ++i)
            if (set.Find(this->m_pBuffer[i]) < 0)
                this->m_pBuffer[nKept++] = this->m_pBuffer[i];
        this->m_nLength = nKept;
    }

    // The sort of Sort over any n elements.
    static void SortElements(T *pElements, uint32_t n)
    {
        if (n < 2)
            return;
        if constexpr (O::fieldwiseEqual)
            std::sort(pElements, pElements + n, [](const T &a, const T &b) { return O::Compare(a, b) < 0; });
        else
            SelectionOrder(pElements, n);
    }

private:
    int Search(const T &value, int &nInsert) const
    {
        // An empty set has no middle: count - 1 would wrap.
        nInsert = 0;
        if (this->m_nLength == 0)
            return -1;
        int64_t nLow = 0, nHigh = (int64_t)this->m_nLength - 1;
        while (nLow <= nHigh)
        {
            const int64_t nMiddle = (nLow + nHigh) / 2;
            const int nOrder = O::Compare(this->m_pBuffer[nMiddle], value);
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

    // The selection sort's exchanges, each found in O(log n).  Leaves hold
    // positions (none: an already placed one); an inner node holds the
    // leftmost smallest of its two children, the left child winning ties, so
    // the root is the candidate the selection sort's scan would choose.
    static void SelectionOrder(T *a, uint32_t n)
    {
        const uint32_t kNone = 0xFFFFFFFFu;
        uint32_t nLeaves = 1;
        while (nLeaves < n)
            nLeaves *= 2;
        KArray<uint32_t> tree;
        if (n < 16 || tree.Resize(2 * nLeaves) != 0)
        {
            // Short lists, or no room for the tree: the plain scan.
            for (uint32_t i = 0; i + 1 < n; ++i)
            {
                uint32_t nCandidate = i;
                for (uint32_t j = i + 1; j < n; ++j)
                    if (O::Compare(a[j], a[nCandidate]) < 0)
                        nCandidate = j;
                Exchange(a, i, nCandidate);
            }
            return;
        }
        uint32_t *t = tree.GetBuffer();
        for (uint32_t i = 0; i < nLeaves; ++i)
            t[nLeaves + i] = i < n ? i : kNone;
        auto winner = [a, kNone](uint32_t l, uint32_t r) {
            if (l == kNone)
                return r;
            if (r == kNone)
                return l;
            return O::Compare(a[r], a[l]) < 0 ? r : l;
        };
        for (uint32_t k = nLeaves - 1; k >= 1; --k)
            t[k] = winner(t[2 * k], t[2 * k + 1]);
        auto update = [t, &winner](uint32_t k) {
            for (k /= 2; k >= 1; k /= 2)
                t[k] = winner(t[2 * k], t[2 * k + 1]);
        };
        for (uint32_t i = 0; i + 1 < n; ++i)
        {
            const uint32_t j = t[1];
            Exchange(a, i, j);
            t[nLeaves + i] = kNone;
            update(nLeaves + i);
            if (j != i)
                update(nLeaves + j);
        }
    }

    static void Exchange(T *a, uint32_t i, uint32_t j)
    {
        T value = a[i];
        a[i] = a[j];
        a[j] = value;
    }
};

} // namespace KSystem
