// The system library's growable arrays.
//
// KArray<T> holds plain values (bytes, UTF-16 units, 32-bit words, pointers,
// records of plain values) in one raw buffer taken from the engine's raw
// allocator (nsl_stub_malloc / nsl_stub_relloc / nsl_stub_free), so the page
// heap serves every array once it is installed.  The buffer has no
// constructors: elements are copied bitwise and must be valid when zero-filled.
//
// KPointerArray<T> is an array of T pointers that it does not own;
// KObjectArray<T> owns its elements and deletes them when they are removed and
// with the array.  Sorted arrays keyed by a wide string are in
// ksys_str_sort_array.h.
//
// Growth rule (every growing operation except Reserve): when n elements are
// needed and n exceeds the capacity, the new capacity is one and a half times
// the old one plus 7, rounded down to a multiple of 8; when that is still
// below n, n rounded up to a multiple of 8.  Appending to an empty array thus
// gives room for 8, then 16, 24, 40, 64, 96 elements.
//
// An operation that cannot get its memory (allocator failure, or a byte size
// beyond the 32-bit address space) leaves the array as it was and says so in
// its result; nothing is ever written through a buffer that was not obtained.
//
// None of the arrays is thread-safe; their owners lock them.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_heap.h"
#include "base/nsl_processor.h"
#include "common/kovara/ksys_status.h"

namespace KSystem {

template <class T> class KArray
{
public:
    KArray() : m_pBuffer(nullptr), m_nLength(0), m_nCapacity(0) {}

    // Takes exactly the other array's capacity and copies its elements; an
    // array without buffer gives an array without buffer.
    KArray(const KArray &array) : m_pBuffer(nullptr), m_nLength(0), m_nCapacity(0)
    {
        if (array.m_pBuffer != nullptr && array.m_nCapacity != 0 &&
            ReallocateBuffer(array.m_nCapacity))
        {
            nslMoveMemory(m_pBuffer, array.m_pBuffer, array.m_nLength * sizeof(T));
            m_nLength = array.m_nLength;
        }
    }

    // Copies the other array's elements (growth rule for the room); an empty
    // source frees the buffer.
    KArray &operator=(const KArray &array)
    {
        if (&array == this)
            return *this;
        if (array.m_nLength == 0)
        {
            RemoveAll();
            return *this;
        }
        if (!GrowBuffer(array.m_nLength))
            return *this;
        nslMoveMemory(m_pBuffer, array.m_pBuffer, array.m_nLength * sizeof(T));
        m_nLength = array.m_nLength;
        return *this;
    }

    ~KArray() { ReleaseBuffer(); }

    // Number of elements in use.
    uint32_t GetLength() const { return m_nLength; }
    // Number of elements the buffer holds.
    uint32_t GetCapacity() const { return m_nCapacity; }
    // The elements; null while nothing is allocated.
    T *GetBuffer() { return m_pBuffer; }
    const T *GetBuffer() const { return m_pBuffer; }

    // Sets the count to n, growing by the growth rule when n exceeds the
    // capacity; the elements from the old count up to n are zero-filled.  A
    // smaller n keeps the buffer and the elements.  0 success, 1 failure
    // (the array unchanged).
    int Resize(uint32_t n)
    {
        if (!GrowBuffer(n))
            return 1;
        if (n > m_nLength)
            nslFillMemory(m_pBuffer + m_nLength, 0, (n - m_nLength) * sizeof(T));
        m_nLength = n;
        return 0;
    }

    // Resize without the zero fill: the elements from the old count up to n
    // keep whatever the buffer holds there.  Only for callers that write
    // every one of them before any is read.  0 success, 1 failure (the
    // array unchanged).
    int ResizeUnfilled(uint32_t n)
    {
        if (!GrowBuffer(n))
            return 1;
        m_nLength = n;
        return 0;
    }

    // Grow-only form of Resize: when the count is below n, Resize (n); a
    // smaller or equal n leaves the array as it is.  The buffer, or null when
    // the room could not be had.
    T *EnsureLength(uint32_t n)
    {
        if (m_nLength < n && Resize(n) != 0)
            return nullptr;
        return m_pBuffer;
    }

    // Reallocates to exactly n elements when n exceeds the capacity; never
    // shrinks; the count is unchanged.  0 success, 1 failure.
    int Reserve(uint32_t n)
    {
        if (n <= m_nCapacity)
            return 0;
        return ReallocateBuffer(n) ? 0 : 1;
    }

    // Appends one element; returns its index, or -1 when no room could be had.
    int Add(const T &element)
    {
        // The element may live in this very buffer, which growing moves.
        T value = element;
        if (!GrowBuffer(m_nLength + 1))
            return -1;
        m_pBuffer[m_nLength] = value;
        return (int)m_nLength++;
    }

    // Appends a zero element (terminates byte texts); its index, or -1.
    int AddZero()
    {
        if (!GrowBuffer(m_nLength + 1))
            return -1;
        nslFillMemory(m_pBuffer + m_nLength, 0, sizeof(T));
        return (int)m_nLength++;
    }

    // Frees the buffer.  The count and the capacity go to 0 with it, so that
    // the array stays usable (a stale capacity would let the next append
    // write through the null buffer).
    void ReleaseBuffer()
    {
        if (m_pBuffer != nullptr)
            nsl_stub_free(m_pBuffer);
        m_pBuffer = nullptr;
        m_nLength = 0;
        m_nCapacity = 0;
    }

    // Frees the buffer; count and capacity 0.
    void RemoveAll() { ReleaseBuffer(); }

    // Tested access: the address of the element, or null when the index is
    // not below the count (a negative index, taken unsigned, gives null).
    T *GetAt(uint32_t index) { return index < m_nLength ? m_pBuffer + index : nullptr; }
    const T *GetAt(uint32_t index) const
    {
        return index < m_nLength ? m_pBuffer + index : nullptr;
    }

    // Stores the element at index, first growing to index + 1 by the growth
    // rule (the new slots zero-filled) when the index lies beyond the end.
    // 0 success, 1 failure (the array unchanged).
    int SetAt(uint32_t index, const T &element)
    {
        T value = element;
        if (index >= m_nLength && (index == 0xFFFFFFFFu || Resize(index + 1) != 0))
            return 1;
        m_pBuffer[index] = value;
        return 0;
    }

    // The index of the first element equal to value (compared with ==), or
    // -1.
    int Find(const T &value) const
    {
        for (uint32_t i = 0; i < m_nLength; ++i)
            if (m_pBuffer[i] == value)
                return (int)i;
        return -1;
    }

    // Direct access without any test.
    T &operator[](uint32_t index) { return m_pBuffer[index]; }
    const T &operator[](uint32_t index) const { return m_pBuffer[index]; }

    // Grows by one, moves the elements from index (clamped to the count) one
    // place up and stores the element there; returns the clamped index, or -1
    // when no room could be had.
    int InsertAt(uint32_t index, const T &element)
    {
        T value = element;
        if (!OpenSlot(index))
            return -1;
        m_pBuffer[index] = value;
        return (int)index;
    }

    // The same with a zero-filled element; 0 success, 1 failure.
    int InsertSlot(uint32_t index)
    {
        if (!OpenSlot(index))
            return 1;
        nslFillMemory(m_pBuffer + index, 0, sizeof(T));
        return 0;
    }

    // Opens n zero-filled slots at index (clamped to the count), the elements
    // from there moving up by n; n = 0 changes nothing.  0 success, 1
    // failure (the array unchanged).
    int InsertSlots(uint32_t index, uint32_t n)
    {
        if (n == 0)
            return statusSuccess;
        if (n > 0xFFFFFFFFu - m_nLength || !GrowBuffer(m_nLength + n))
            return statusFailed;
        if (index > m_nLength)
            index = m_nLength;
        nslMoveMemory(m_pBuffer + index + n, m_pBuffer + index, (m_nLength - index) * sizeof(T));
        nslFillMemory(m_pBuffer + index, 0, n * sizeof(T));
        m_nLength += n;
        return statusSuccess;
    }

    // Appends n elements copied from pElements (which may lie in this very
    // buffer); returns the count before, or -1 when no room could be had.
    int AddArray(const T *pElements, uint32_t n)
    {
        const uint32_t nOld = m_nLength;
        if (n == 0)
            return (int)nOld;
        if (n > 0xFFFFFFFFu - m_nLength)
            return -1;
        // Growing moves the buffer; a source inside it is found again by its
        // offset.
        const bool bInside = m_pBuffer != nullptr && pElements >= m_pBuffer && pElements < m_pBuffer + m_nLength;
        const uint32_t nOffset = bInside ? (uint32_t)(pElements - m_pBuffer) : 0;
        if (!GrowBuffer(m_nLength + n))
            return -1;
        nslMoveMemory(m_pBuffer + nOld, bInside ? m_pBuffer + nOffset : pElements, n * sizeof(T));
        m_nLength += n;
        return (int)nOld;
    }

    // Exchanges the elements at a and b (no bounds test).
    void Swap(uint32_t a, uint32_t b)
    {
        T value = m_pBuffer[a];
        m_pBuffer[a] = m_pBuffer[b];
        m_pBuffer[b] = value;
    }

    // Removes the last element and returns it; the array must not be empty.
    T RemoveLast() { return m_pBuffer[--m_nLength]; }

    // Removes n elements from index (n clamped to the end; nothing when index
    // is not below the count); the buffer stays.
    void RemoveBetween(uint32_t index, uint32_t n)
    {
        if (index >= m_nLength)
            return;
        if (n > m_nLength - index)
            n = m_nLength - index;
        nslMoveMemory(m_pBuffer + index, m_pBuffer + index + n,
                      (m_nLength - index - n) * sizeof(T));
        m_nLength -= n;
    }

    // Removes the element at index when there is one: the following elements
    // move down one place; an index at or past the end changes nothing.
    void RemoveAt(uint32_t index) { RemoveBetween(index, 1); }
    void RemoveOneAt(uint32_t index) { RemoveBetween(index, 1); }

    // The capacity the growth rule gives for n needed elements from a
    // capacity; 0 when it cannot be expressed in 32 bits.
    static uint32_t GrownCapacity(uint32_t capacity, uint32_t n)
    {
        uint64_t grown = ((uint64_t)capacity + capacity / 2 + 7) & ~(uint64_t)7;
        uint64_t needed = ((uint64_t)n + 7) & ~(uint64_t)7;
        if (grown < n)
            grown = needed;
        // Half as much again may leave the address space where the request
        // itself would not; the request then decides alone.
        if (grown * sizeof(T) > 0xFFFFFFFFu)
            grown = needed;
        if (grown * sizeof(T) > 0xFFFFFFFFu)
            return 0;
        return (uint32_t)grown;
    }

protected:
    // Makes the capacity exactly nCapacity elements (nCapacity > 0); false
    // when the memory cannot be had, the buffer then unchanged.
    bool ReallocateBuffer(uint32_t nCapacity)
    {
        uint64_t bytes = (uint64_t)nCapacity * sizeof(T);
        if (nCapacity == 0 || bytes > 0xFFFFFFFFu)
            return false;
        void *pBlock = m_pBuffer != nullptr ? nsl_stub_relloc(m_pBuffer, (size_t)bytes)
                                            : nsl_stub_malloc((size_t)bytes);
        if (pBlock == nullptr)
            return false;
        m_pBuffer = static_cast<T *>(pBlock);
        m_nCapacity = nCapacity;
        return true;
    }

    // Makes room for n elements by the growth rule; true when there is room.
    bool GrowBuffer(uint32_t n)
    {
        if (n <= m_nCapacity)
            return true;
        uint32_t nCapacity = GrownCapacity(m_nCapacity, n);
        return nCapacity != 0 && ReallocateBuffer(nCapacity);
    }

    // Grows by one and moves the elements from index (clamped to the count,
    // and returned through index) one place up.
    bool OpenSlot(uint32_t &index)
    {
        if (m_nLength == 0xFFFFFFFFu || !GrowBuffer(m_nLength + 1))
            return false;
        if (index > m_nLength)
            index = m_nLength;
        nslMoveMemory(m_pBuffer + index + 1, m_pBuffer + index,
                      (m_nLength - index) * sizeof(T));
        ++m_nLength;
        return true;
    }

    T *m_pBuffer;
    uint32_t m_nLength;
    uint32_t m_nCapacity;
};

static_assert(sizeof(KArray<uint8_t>) == 12, "buffer, count and capacity");

// An array of T pointers that it does not own.
template <class T> class KPointerArray : public KArray<T *>
{
public:
    // Tested access: the element, or null when the index is not below the
    // count.
    T *GetAt(uint32_t index) const
    {
        return index < this->m_nLength ? this->m_pBuffer[index] : nullptr;
    }

    // Removes the null entries, keeping the others in order; returns the
    // count before.
    uint32_t Compact()
    {
        const uint32_t nOld = this->m_nLength;
        uint32_t j = 0;
        for (uint32_t i = 0; i < nOld; ++i)
            if (this->m_pBuffer[i] != nullptr)
                this->m_pBuffer[j++] = this->m_pBuffer[i];
        this->m_nLength = j;
        return nOld;
    }
};

// An array of T pointers that owns its elements.  Deleting an element runs
// its class's deleting destructor (classes with virtual operations) or its
// destructor and its class's own operator delete (KString frees itself on the
// engine's default heap); null elements are skipped.
template <class T> class KObjectArray : public KPointerArray<T>
{
public:
    KObjectArray() {}
    // Two owners of the same objects would delete them twice.
    KObjectArray(const KObjectArray &) = delete;
    KObjectArray &operator=(const KObjectArray &) = delete;

    ~KObjectArray()
    {
        RemoveAt(0, this->m_nLength);
        this->ReleaseBuffer();
    }

    // Deletes n elements from index (n clamped to the end) and closes the gap;
    // nothing when index is not below the count.  The buffer stays.
    void RemoveAt(uint32_t index, uint32_t n)
    {
        if (index >= this->m_nLength)
            return;
        if (n > this->m_nLength - index)
            n = this->m_nLength - index;
        for (uint32_t i = 0; i < n; ++i)
            DeleteElement(this->m_pBuffer[index + i]);
        this->RemoveBetween(index, n);
    }

    // Deletes every element; the buffer stays allocated for reuse.
    void RemoveAll() { RemoveAt(0, this->m_nLength); }

    // Stores pElement at index (growing with null slots when the index lies
    // beyond the end) and deletes the element the slot held, unless it is
    // pElement itself.  0 success, 1 failure (the array unchanged and
    // pElement still the caller's).
    int SetAt(uint32_t index, T *pElement)
    {
        T *pOld = index < this->m_nLength ? this->m_pBuffer[index] : nullptr;
        if (KArray<T *>::SetAt(index, pElement) != 0)
            return 1;
        if (pOld != pElement)
            DeleteElement(pOld);
        return 0;
    }

    // Sets the count to n: the elements beyond n are deleted when shrinking,
    // new slots are null when growing.  0 success, 1 failure.
    int SetSize(uint32_t n)
    {
        if (n < this->m_nLength)
        {
            RemoveAt(n, this->m_nLength - n);
            return 0;
        }
        return this->Resize(n);
    }

    // Deletes the first min(n, count) elements and moves the rest down.
    void RemoveFirst(uint32_t n) { RemoveAt(0, n); }

    // For arrays of plain records: makes this array a deep copy of the other.
    // The count becomes the other's first; every slot whose source element is
    // not null receives a new copy of it (the element held before deleted),
    // a null source leaves the slot as it stood.  0 success, 1 when memory
    // ran out (the slots copied so far are kept).
    int CopyFrom(const KObjectArray &array)
    {
        if (&array == this)
            return statusSuccess;
        if (SetSize(array.m_nLength) != 0)
            return statusFailed;
        for (uint32_t i = 0; i < array.m_nLength; ++i)
        {
            const T *pSource = array.m_pBuffer[i];
            if (pSource == nullptr)
                continue;
            T *pCopy = new T(*pSource);
            if (pCopy == nullptr)
                return statusFailed;
            SetAt(i, pCopy);
        }
        return statusSuccess;
    }

    // For arrays of strings: sorts the non-null entries in place into
    // ascending Compare order over the places that held them; null entries
    // stay where they are.  A selection sort (string arrays are short) that
    // keeps the earliest of equal strings first.
    void SortStrings()
    {
        for (uint32_t p = 0; p + 1 < this->m_nLength; ++p)
        {
            if (this->m_pBuffer[p] == nullptr)
                continue;
            uint32_t nCandidate = p;
            for (uint32_t i = p + 1; i < this->m_nLength; ++i)
                if (this->m_pBuffer[i] != nullptr && this->m_pBuffer[i]->Compare(*this->m_pBuffer[nCandidate]) < 0)
                    nCandidate = i;
            if (nCandidate != p)
            {
                T *pSwap = this->m_pBuffer[p];
                this->m_pBuffer[p] = this->m_pBuffer[nCandidate];
                this->m_pBuffer[nCandidate] = pSwap;
            }
        }
    }

    static void DeleteElement(T *pElement)
    {
        if (pElement != nullptr)
            delete pElement;
    }
};

} // namespace KSystem
