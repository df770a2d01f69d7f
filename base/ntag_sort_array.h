// Sorted tag arrays: owning arrays of (key, value) elements kept in
// ascending key order and searched by binary search.
//
//   NTaggedElement<K, V>  the key itself, extended by a pointer to its owned
//                         value (a scalar key is held as the first field)
//   NTagSortArray<K, V>   NObjArray of such elements, sorted by key
//   NWStrTagArray<V>      the form keyed by NWideString
//
// Elements come from the global operator new and go back to the global
// operator delete; deleting an element deletes its value (with delete, so
// NSLObject values go through their virtual deleting destructor) and frees
// its key.  Values handed to an array belong to it from then on.
//
// Keys compare through NTagKeyCompare<K>: scalar keys by value, class keys
// through their Compare member, NWideString keys by UTF-16 units taken as
// unsigned numbers, a key that is a prefix of another sorting first.  Other
// key types may specialise NTagKeyCompare.  The positional operations of
// NPtrArray give the elements in key order.
#pragma once

#include "base/ngen_string.h"
#include "base/nptr_array.h"

#include <new>
#include <type_traits>

// Three-way comparison of two keys: negative, zero or positive as a sorts
// before, with or after b.
template <class K> struct NTagKeyCompare
{
    static int Compare(const K &a, const K &b)
    {
        if constexpr (std::is_class_v<K>)
            return a.Compare(b);
        else
            return a < b ? -1 : (b < a ? 1 : 0);
    }
};

// NWideString keys: unsigned UTF-16 units, then the shorter key first.  The
// lengths are used, so a key holding a zero unit still compares by all of
// its units; for texts without one the order is that of NGenString::Compare.
template <> struct NSL_EXPORT NTagKeyCompare<NWideString>
{
    static int Compare(const NWideString &a, const NWideString &b);
    // The same against a terminated text; null counts as empty.
    static int Compare(const NWideString &a, const wchar_t *pszText);
};

// An element whose key is an object: the element is that key, followed by
// the value pointer.
template <class K, class V, bool = std::is_class_v<K>> class NTaggedElement : public K
{
public:
    // Copies the key and takes the value.
    NTaggedElement(V *pValue, const K &key) : K(key), m_pValue(pValue) {}
    // Makes the key from a text and takes the value.
    template <class T> NTaggedElement(V *pValue, const T *pszKey) : K(pszKey), m_pValue(pValue) {}
    NTaggedElement(const NTaggedElement &) = delete;
    NTaggedElement &operator=(const NTaggedElement &) = delete;
    ~NTaggedElement() { delete m_pValue; }

    // Elements live on the global heap rather than the key class's; a
    // refused allocation gives a null element.
    static void *operator new(size_t nSize) noexcept { return ::operator new(nSize, std::nothrow); }
    static void operator delete(void *pElement) noexcept { ::operator delete(pElement); }

    const K &GetKey() const { return *this; }
    V *GetValue() const { return m_pValue; }
    // Deletes the current value, if any, and stores the new one.  Storing
    // the value the element already holds keeps it.
    void SetValue(V *pValue)
    {
        if (pValue != m_pValue)
            delete m_pValue;
        m_pValue = pValue;
    }
    // Gives the value up without deleting it; the element then holds none.
    V *ReleaseValue()
    {
        V *pValue = m_pValue;
        m_pValue = nullptr;
        return pValue;
    }

protected:
    V *m_pValue;  // owned; may be null
};

// An element whose key is a scalar (integer, UTF-16 unit, 32-bit number).
template <class K, class V> class NTaggedElement<K, V, false>
{
public:
    NTaggedElement(V *pValue, const K &key) : m_Key(key), m_pValue(pValue) {}
    NTaggedElement(const NTaggedElement &) = delete;
    NTaggedElement &operator=(const NTaggedElement &) = delete;
    ~NTaggedElement() { delete m_pValue; }

    static void *operator new(size_t nSize) noexcept { return ::operator new(nSize, std::nothrow); }
    static void operator delete(void *pElement) noexcept { ::operator delete(pElement); }

    const K &GetKey() const { return m_Key; }
    V *GetValue() const { return m_pValue; }
    void SetValue(V *pValue)
    {
        if (pValue != m_pValue)
            delete m_pValue;
        m_pValue = pValue;
    }
    // Gives the value up without deleting it; the element then holds none.
    V *ReleaseValue()
    {
        V *pValue = m_pValue;
        m_pValue = nullptr;
        return pValue;
    }

protected:
    K m_Key;
    V *m_pValue;  // owned; may be null
};

template <class K, class V> class NTagSortArray : public NObjArray<NTaggedElement<K, V>>
{
public:
    typedef NTaggedElement<K, V> Element;

    NTagSortArray() {}

    // Stores the value under the key.  An element with an equal key keeps
    // its key and gets the value (its old value is deleted); otherwise a new
    // element with a copy of the key goes to its place in the order.
    // Returns the element's index, or -1 when the element could not be made
    // or placed; the value is then deleted, since the array had taken it.
    int32_t SetAt(V *pValue, const K &key) { return StoreAt(pValue, KeyOrder(key), key); }

    // The value stored under the key, or null.  When found and pnIndex is
    // given, the element's index is stored there; otherwise it is left as
    // it was.
    V *GetAt(const K &key, int32_t *pnIndex = nullptr) const
    {
        int32_t index;
        if (!Search(KeyOrder(key), index))
            return nullptr;
        if (pnIndex != nullptr)
            *pnIndex = index;
        return ElementAt(index)->GetValue();
    }

    // Deletes the element with the key and removes its slot; an absent key
    // does nothing.
    void RemoveAt(const K &key)
    {
        int32_t index;
        if (Search(KeyOrder(key), index))
            NObjArray<Element>::RemoveAt(static_cast<uint32_t>(index));
    }

    // Inserts (key, value) after every element of an equal key, so keys may
    // repeat and the newest of them stands last.  Returns the index, or -1
    // when the element could not be made or placed (the value is then
    // deleted, since the array had taken it).
    int32_t AddAt(V *pValue, const K &key) { return InsertAfterEqual(pValue, KeyOrder(key), key); }
    // The value of the last element of an equal key (the one added last), or
    // null; its index as for GetAt.
    V *GetLastAt(const K &key, int32_t *pnIndex = nullptr) const { return LastOfEqual(KeyOrder(key), pnIndex); }

    // The positional element access and the removal by index.  With
    // unsigned 32-bit keys these would read exactly like the key forms, so
    // such arrays reach them as NPtrObjArray<Element>::GetAt and
    // NObjArray<Element>::RemoveAt.
    Element *GetAt(uint32_t index) const
        requires(!std::is_same_v<K, uint32_t>)
    {
        return NPtrObjArray<Element>::GetAt(index);
    }
    void RemoveAt(uint32_t index)
        requires(!std::is_same_v<K, uint32_t>)
    {
        NObjArray<Element>::RemoveAt(index);
    }

protected:
    // SetAt with the comparison of an element's key against the sought key
    // and what the new element's key is made from.
    template <class F, class A> int32_t StoreAt(V *pValue, F compareElement, const A &key)
    {
        int32_t index;
        if (Search(compareElement, index)) {
            ElementAt(index)->SetValue(pValue);
            return index;
        }
        return PlaceNew(pValue, compareElement, key, index);
    }

    // A new element of (key, value) placed at the index; -1 (the value
    // deleted) when it cannot be made or placed.
    template <class F, class A> int32_t PlaceNew(V *pValue, F compareElement, const A &key, int32_t index)
    {
        Element *element = new Element(pValue, key);
        if (element == nullptr) {
            delete pValue;
            return -1;
        }
        // A key whose copy lost its text (its buffer could not be had)
        // would stand at the wrong place under the wrong name.
        if (compareElement(element->GetKey()) != 0 || !this->InsertAt(static_cast<uint32_t>(index), element)) {
            delete element;
            return -1;
        }
        return index;
    }

    // The first index whose key sorts after the sought key.
    template <class F> int32_t UpperBound(F compareElement) const
    {
        int32_t lo = 0;
        int32_t hi = static_cast<int32_t>(this->m_nCount);
        while (lo < hi) {
            const int32_t mid = (lo + hi) >> 1;
            const Element *element = ElementAt(mid);
            if (element == nullptr || compareElement(element->GetKey()) <= 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    template <class F, class A> int32_t InsertAfterEqual(V *pValue, F compareElement, const A &key)
    {
        return PlaceNew(pValue, compareElement, key, UpperBound(compareElement));
    }

    template <class F> V *LastOfEqual(F compareElement, int32_t *pnIndex) const
    {
        const int32_t index = UpperBound(compareElement) - 1;
        if (index < 0)
            return nullptr;
        const Element *element = ElementAt(index);
        if (element == nullptr || compareElement(element->GetKey()) != 0)
            return nullptr;
        if (pnIndex != nullptr)
            *pnIndex = index;
        return element->GetValue();
    }

    // The comparison of an element's key against the sought key.
    static auto KeyOrder(const K &key)
    {
        return [&key](const K &elementKey) { return NTagKeyCompare<K>::Compare(elementKey, key); };
    }

    Element *ElementAt(int32_t index) const
    {
        return static_cast<Element *>(this->m_pElements[index]);
    }

    // Binary search with a comparison of an element's key against the
    // sought key.  Returns true with the element's index when found, else
    // false with the insertion position.  A null slot (only positional
    // stores make one) counts as sorting before every key.
    template <class F> bool Search(F compareElement, int32_t &index) const
    {
        int32_t lo = 0;
        int32_t hi = static_cast<int32_t>(this->m_nCount) - 1;
        while (lo <= hi) {
            const int32_t mid = (lo + hi) >> 1;
            const Element *element = ElementAt(mid);
            const int order = element != nullptr ? compareElement(element->GetKey()) : -1;
            if (order > 0)
                hi = mid - 1;
            else if (order < 0)
                lo = mid + 1;
            else {
                index = mid;
                return true;
            }
        }
        index = lo;
        return false;
    }
};

// The tag array keyed by NWideString.
template <class V> class NWStrTagArray : public NTagSortArray<NWideString, V>
{
    typedef NTagSortArray<NWideString, V> Base;

public:
    typedef typename Base::Element Element;

    NWStrTagArray() {}

    // The value stored under the key text (null counts as empty), or null;
    // the index as for NTagSortArray::GetAt.
    V *GetAt(const wchar_t *pszKey, int32_t *pnIndex = nullptr) const
    {
        int32_t index;
        if (!this->Search([pszKey](const NWideString &elementKey) {
                return NTagKeyCompare<NWideString>::Compare(elementKey, pszKey);
            }, index))
            return nullptr;
        if (pnIndex != nullptr)
            *pnIndex = index;
        return this->ElementAt(index)->GetValue();
    }

    // The same with the key as a string.
    V *GetAt(NWideString key, int32_t *pnIndex = nullptr) const { return Base::GetAt(key, pnIndex); }

    // SetAt with the key given as a text (null counts as empty): a new
    // element's key is made from the text directly.
    int32_t SetAt(V *pValue, const wchar_t *pszKey)
    {
        return this->StoreAt(pValue, [pszKey](const NWideString &elementKey) {
            return NTagKeyCompare<NWideString>::Compare(elementKey, pszKey);
        }, pszKey);
    }
    using Base::SetAt;

    // AddAt and GetLastAt with the key given as a text (null counts as
    // empty).
    int32_t AddAt(V *pValue, const wchar_t *pszKey)
    {
        return this->InsertAfterEqual(pValue, TextOrder(pszKey), pszKey);
    }
    V *GetLastAt(const wchar_t *pszKey, int32_t *pnIndex = nullptr) const
    {
        return this->LastOfEqual(TextOrder(pszKey), pnIndex);
    }
    using Base::AddAt;
    using Base::GetLastAt;

    // Deletes the element with the key text, if present.
    void RemoveAt(const wchar_t *pszKey)
    {
        int32_t index;
        if (this->Search([pszKey](const NWideString &elementKey) {
                return NTagKeyCompare<NWideString>::Compare(elementKey, pszKey);
            }, index))
            NObjArray<Element>::RemoveAt(static_cast<uint32_t>(index));
    }

    using Base::RemoveAt;
    using NPtrObjArray<Element>::GetAt;

private:
    static auto TextOrder(const wchar_t *pszKey)
    {
        return [pszKey](const NWideString &elementKey) {
            return NTagKeyCompare<NWideString>::Compare(elementKey, pszKey);
        };
    }
};

// The tag array keyed by a signed 32-bit integer.  Besides the keyed
// operations of NTagSortArray it places elements of equal keys side by side:
// InsertKeyed puts a new element where binary search meets the key, so it
// stands before the element of that key the search stopped at.
template <class V> class NIntTagArray : public NTagSortArray<int32_t, V>
{
public:
    typedef typename NTagSortArray<int32_t, V>::Element Element;

    NIntTagArray() {}

    // Inserts (key, value) whatever elements of that key exist; returns the
    // index, or -1 when the element could not be made or placed (the value
    // is then kept by the caller).
    int32_t InsertKeyed(V *pValue, int32_t key)
    {
        int32_t index;
        this->Search(this->KeyOrder(key), index);
        Element *element = new Element(pValue, key);
        if (element == nullptr)
            return -1;
        if (!this->InsertAt(static_cast<uint32_t>(index), element)) {
            element->ReleaseValue();
            delete element;
            return -1;
        }
        return index;
    }

    // Removes the element at the index and returns its value, not deleted.
    V *DetachAt(uint32_t index)
    {
        if (index >= this->m_nCount)
            return nullptr;
        Element *element = this->ElementAt(static_cast<int32_t>(index));
        NPtrArray::RemoveAt(index, 1);
        V *pValue = element != nullptr ? element->ReleaseValue() : nullptr;
        delete element;
        return pValue;
    }
};

// The wide-string instances of the base library.
extern template class NSL_EXPORT NPtrObjArray<NWideString>;
extern template class NSL_EXPORT NObjArray<NWideString>;
extern template class NSL_EXPORT NTaggedElement<NWideString, NWideString>;
extern template class NSL_EXPORT NPtrObjArray<NTaggedElement<NWideString, NWideString>>;
extern template class NSL_EXPORT NObjArray<NTaggedElement<NWideString, NWideString>>;
extern template class NSL_EXPORT NTagSortArray<NWideString, NWideString>;
extern template class NSL_EXPORT NWStrTagArray<NWideString>;
