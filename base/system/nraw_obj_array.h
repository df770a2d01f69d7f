// NRawObjArray<T>: an owning array of T records whose element buffer comes
// from the library's raw allocator (nsl_stub_malloc and its partners) rather
// than from the engine heap, for file objects whose own buffers live outside
// the engine heaps.  Elements are deleted with delete, so T's destructor
// frees whatever memory the record holds.
//
// Beyond NObjArray it offers the replacing SetAt (the replaced element is
// deleted; an index past the count grows the array) and RemoveRange, which
// deletes the removed elements.
#pragma once

#include "base/nptr_array.h"
#include "base/nsl_heap.h"

template <class T> class NRawObjArray : public NObjArray<T>
{
public:
    NRawObjArray() {}
    NRawObjArray(const NRawObjArray &) = delete;
    NRawObjArray &operator=(const NRawObjArray &) = delete;
    // The elements and the buffer go here, while the buffer routines of this
    // class are still the ones a virtual call reaches.
    ~NRawObjArray() override { this->RemoveAll(); }

    bool AllocBuffer(uint32_t n) override
    {
        if (n > NPtrArray::kMaxCapacity)
            return false;
        const size_t bytes = static_cast<size_t>(n != 0 ? n : 1) * 4;
        void *buffer = this->m_pElements != nullptr ? nsl_stub_relloc(this->m_pElements, bytes)
                                                    : nsl_stub_malloc(bytes);
        if (buffer == nullptr)
            return false;
        this->m_pElements = static_cast<void **>(buffer);
        this->m_nCapacity = n;
        if (this->m_nCount > n)
            this->m_nCount = n;
        return true;
    }

    void FreeBuffer() override
    {
        if (this->m_pElements != nullptr)
            nsl_stub_free(this->m_pElements);
        this->m_pElements = nullptr;
        this->m_nCapacity = 0;
    }

    // Stores the element at the index, deleting the element it replaces;
    // false (the element not stored) when the array cannot grow.
    bool SetAt(uint32_t index, T *value)
    {
        if (index < this->m_nCount) {
            T *old = static_cast<T *>(this->m_pElements[index]);
            this->m_pElements[index] = value;
            if (old != value)
                delete old;
            return true;
        }
        return NPtrArray::SetAt(index, value);
    }

    // Removes n elements from the index (n = -1: all from the index on) and
    // deletes them after they have left the array.
    void RemoveRange(uint32_t index, uint32_t n)
    {
        if (index >= this->m_nCount)
            return;
        const uint32_t available = this->m_nCount - index;
        if (n > available)
            n = available;
        while (n-- > 0) {
            const uint32_t last = index + n;
            if (last < this->m_nCount)
                NObjArray<T>::RemoveAt(last);
        }
    }
};
