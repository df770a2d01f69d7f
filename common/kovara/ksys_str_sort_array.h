// Arrays of entries kept sorted by a wide-string key and found by binary
// search.
//
// KStrSortArray<T> is a pointer array of entries, each allocated on the
// engine's default heap and holding a copy of its key (a KString sized to the
// key's length plus the terminator) and a value T (for the arrays in use, a
// pointer it does not own).  KStrSortObjectArray<T> holds owned T objects as
// values and deletes them when they are replaced or removed and with the
// array.
//
// Keys compare code unit by code unit as unsigned 16-bit numbers, without
// case folding; a key that is a prefix of another sorts first, and a null key
// is the empty key.  SetAs keeps keys unique; Insert stores a key again
// without replacing (the model's name tables hold repeated names so).  Not
// thread-safe.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"

namespace KSystem {

// One entry of a sorted array.
template <class T> struct KStrSortEntry
{
    KString m_key;
    T m_value;

    KStrSortEntry(const wchar_t *pwszKey, const T &value) : m_key(pwszKey), m_value(value) {}

    // Entries live on the default heap; a failed allocation gives null.
    static void *operator new(size_t nSize) noexcept
    {
        return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
    }
    static void operator delete(void *pBlock) noexcept
    {
        if (pBlock != nullptr)
            nslHeapFree(nullptr, pBlock, 0);
    }
};

// E is the entry type: KStrSortEntry<T> or a form of it with the same
// members and constructor that lives elsewhere than on the default heap.
template <class T, class E = KStrSortEntry<T>> class KStrSortArray : public KPointerArray<E>
{
public:
    typedef E Entry;

    KStrSortArray() {}
    // Copies would share their entries.
    KStrSortArray(const KStrSortArray &) = delete;
    KStrSortArray &operator=(const KStrSortArray &) = delete;

    ~KStrSortArray()
    {
        RemoveAt(0, this->m_nLength);
        this->ReleaseBuffer();
    }

    // An entry's key against a search key: negative when the entry sorts
    // first, 0 when equal, positive when it sorts after.
    static int CompareKey(const KString &key, const wchar_t *pwszKey)
    {
        const wchar_t *k = key.GetBuffer();
        uint32_t nLength = key.GetLength();
        if (pwszKey == nullptr)
            pwszKey = L"";
        for (uint32_t i = 0; i < nLength; ++i)
        {
            unsigned int a = (uint16_t)k[i];
            unsigned int b = (uint16_t)pwszKey[i];
            if (a != b)
                return (int)a - (int)b;
            // A key holding a zero unit goes on where the search key ends.
            if (b == 0)
                return 1;
        }
        return pwszKey[nLength] != 0 ? -1 : 0;
    }

    // Binary search: the index of the equal key, or -1 with the insertion
    // position in *pnInsert.
    int Search(const wchar_t *pwszKey, int *pnInsert = nullptr) const
    {
        int nLow = 0, nHigh = (int)this->m_nLength - 1;
        while (nLow <= nHigh)
        {
            int nMiddle = (nLow + nHigh) / 2;
            int nOrder = CompareKey(this->m_pBuffer[nMiddle]->m_key, pwszKey);
            if (nOrder == 0)
            {
                if (pnInsert != nullptr)
                    *pnInsert = nMiddle;
                return nMiddle;
            }
            if (nOrder < 0)
                nLow = nMiddle + 1;
            else
                nHigh = nMiddle - 1;
        }
        if (pnInsert != nullptr)
            *pnInsert = nLow;
        return -1;
    }

    // The address of the value stored under the key, or null.
    T *Find(const wchar_t *pwszKey)
    {
        int index = Search(pwszKey);
        return index >= 0 ? &this->m_pBuffer[index]->m_value : nullptr;
    }

    // The index of the entry with the key, or -1.
    int FindIndex(const wchar_t *pwszKey) const { return Search(pwszKey); }

    // Stores the value under the key: replaces the value of an existing entry
    // or inserts a new entry at its sorted place.  Returns the entry's index,
    // or -1 when memory could not be had.
    int SetAs(const wchar_t *pwszKey, const T &value)
    {
        int nInsert = 0;
        int index = Search(pwszKey, &nInsert);
        if (index >= 0)
        {
            this->m_pBuffer[index]->m_value = value;
            return index;
        }
        return InsertEntry(nInsert, pwszKey, value);
    }

    // Stores a new entry at the key's sorted place without looking for an
    // entry of that key: at the place where the search met an equal key (so
    // ahead of it), else where the key belongs.  An earlier value of the key
    // is neither replaced nor deleted.  The entry's index, or -1 when memory
    // could not be had (a value the array would own stays the caller's).
    int Insert(const wchar_t *pwszKey, const T &value)
    {
        int nInsert = 0;
        Search(pwszKey, &nInsert);
        return InsertEntry(nInsert, pwszKey, value);
    }

    // Frees n entries from index (n clamped to the end) and closes the gap.
    void RemoveAt(uint32_t index, uint32_t n)
    {
        if (index >= this->m_nLength)
            return;
        if (n > this->m_nLength - index)
            n = this->m_nLength - index;
        for (uint32_t i = 0; i < n; ++i)
            delete this->m_pBuffer[index + i];
        this->RemoveBetween(index, n);
    }

    // Frees every entry; the buffer stays for reuse.
    void RemoveAll() { RemoveAt(0, this->m_nLength); }

protected:
    // A new entry at the position, the entries from it moved up; its index,
    // or -1.
    int InsertEntry(int nPosition, const wchar_t *pwszKey, const T &value)
    {
        Entry *pEntry = new Entry(pwszKey, value);
        if (pEntry == nullptr)
            return -1;
        // A key that could not be copied would be found under the wrong name.
        if (pwszKey != nullptr && pwszKey[0] != 0 && pEntry->m_key.GetBuffer() == nullptr)
        {
            delete pEntry;
            return -1;
        }
        int index = this->InsertAt((uint32_t)nPosition, pEntry);
        if (index < 0)
            delete pEntry;
        return index;
    }
};

template <class T> class KStrSortObjectArray : public KStrSortArray<T *>
{
public:
    typedef KStrSortEntry<T *> Entry;

    KStrSortObjectArray() {}
    KStrSortObjectArray(const KStrSortObjectArray &) = delete;
    KStrSortObjectArray &operator=(const KStrSortObjectArray &) = delete;

    ~KStrSortObjectArray()
    {
        RemoveAt(0, this->m_nLength);
        this->ReleaseBuffer();
    }

    // The object stored under the key, or null.
    T *GetAs(const wchar_t *pwszKey)
    {
        T **ppValue = this->Find(pwszKey);
        return ppValue != nullptr ? *ppValue : nullptr;
    }

    // Stores an owned object under the key: an existing entry's old object is
    // deleted and replaced (storing the object it already holds changes
    // nothing), otherwise a new entry is inserted at its sorted place.
    // Returns the entry's index, or -1 when memory could not be had (the
    // object then stays the caller's).
    int SetAs(const wchar_t *pwszKey, T *pValue)
    {
        int nInsert = 0;
        int index = this->Search(pwszKey, &nInsert);
        if (index >= 0)
        {
            Entry *pEntry = this->m_pBuffer[index];
            if (pEntry->m_value != pValue)
            {
                KObjectArray<T>::DeleteElement(pEntry->m_value);
                pEntry->m_value = pValue;
            }
            return index;
        }
        return this->InsertEntry(nInsert, pwszKey, pValue);
    }

    // Deletes n entries from index (value, key, entry) and closes the gap.
    void RemoveAt(uint32_t index, uint32_t n)
    {
        if (index >= this->m_nLength)
            return;
        if (n > this->m_nLength - index)
            n = this->m_nLength - index;
        for (uint32_t i = 0; i < n; ++i)
        {
            Entry *pEntry = this->m_pBuffer[index + i];
            KObjectArray<T>::DeleteElement(pEntry->m_value);
            pEntry->m_value = nullptr;
            delete pEntry;
        }
        this->RemoveBetween(index, n);
    }

    // Deletes every entry and object; the buffer stays for reuse.
    void RemoveAll() { RemoveAt(0, this->m_nLength); }

    // Takes the value out of the entry at the index, deletes the entry and
    // its key and closes the gap; the value is the caller's.  Null, and no
    // change, when the index is not below the count.
    T *DetachAt(uint32_t index)
    {
        if (index >= this->m_nLength)
            return nullptr;
        Entry *pEntry = this->m_pBuffer[index];
        T *pValue = pEntry->m_value;
        pEntry->m_value = nullptr;
        delete pEntry;
        this->RemoveBetween(index, 1);
        return pValue;
    }
    // The same for the entry of the key; null when there is none.
    T *Detach(const wchar_t *pwszKey)
    {
        const int index = this->Search(pwszKey);
        return index >= 0 ? DetachAt((uint32_t)index) : nullptr;
    }

    // Makes this array a deep copy of the other: every key and a copy of every
    // object (null values stay null).  0 success, 1 when memory ran out (the
    // entries copied so far are kept).
    int CopyFrom(const KStrSortObjectArray &array)
    {
        if (&array == this)
            return 0;
        RemoveAll();
        if (this->Reserve(array.m_nLength) != 0)
            return 1;
        for (uint32_t i = 0; i < array.m_nLength; ++i)
        {
            const Entry *pSource = array.m_pBuffer[i];
            T *pCopy = nullptr;
            if (pSource->m_value != nullptr)
            {
                pCopy = new T(*pSource->m_value);
                if (pCopy == nullptr)
                    return 1;
            }
            // The source is sorted, so every entry goes to the end.
            if (this->InsertEntry((int)this->m_nLength, pSource->m_key.GetBuffer(), pCopy) < 0)
            {
                KObjectArray<T>::DeleteElement(pCopy);
                return 1;
            }
        }
        return 0;
    }
};

} // namespace KSystem
