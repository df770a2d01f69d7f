// The previous generation's containers: NPtrArray, one growable array of
// 32-bit words on the default engine heap, and the thin templates over it.
//
//   NPtrObjArray<T>  typed pointers the array does not own
//   NObjArray<T>     typed pointers the array owns and deletes
//   NNumArray<T>     plain 32-bit values (handles, numbers)
//
// The templates add no record, field or slot of their own: they share the
// run-time class "NPtrArray", its kind test, its cast and its AllocBuffer and
// FreeBuffer slots.
//
// Growth: SetSize takes the step given, else the stored step, else half the
// current count (at least 1), and allocates the smallest multiple of the step
// above the new count.  The buffer never shrinks through SetSize or RemoveAt.
//
// Operations that may have to allocate return false (Add: -1) when the buffer
// cannot be had or the request is impossible; the array is then exactly as it
// was before the call.
#pragma once

#include "base/nsl_object.h"

#include <bit>
#include <type_traits>

class NSL_EXPORT NPtrArray : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NPtrArray)

public:
    // The most elements a buffer can hold: its byte length must fit 32 bits.
    static constexpr uint32_t kMaxCapacity = 0x3FFFFFFF;

    NPtrArray();
    // Copies the count, the growth step and the elements into a buffer of
    // the capacity SetSize would choose for the count.  When that buffer
    // cannot be had, the copy is empty.
    NPtrArray(const NPtrArray &array);
    // Arrays are not assigned as a whole: a member-wise copy would share the
    // buffer.  Copy construction or InsertArray copy elements.
    NPtrArray &operator=(const NPtrArray &) = delete;
    virtual ~NPtrArray();

    // Reallocates the buffer to n words (allocates one when there is none)
    // and makes n the capacity.  On failure the old buffer and capacity stay.
    // When n is below the count, the count is lowered to n.
    virtual bool AllocBuffer(uint32_t n);
    // Frees the buffer: buffer null, capacity 0.  The count is not touched.
    virtual void FreeBuffer();

    uint32_t GetSize() const { return m_nCount; }
    // The element, or null when the index is not below the count.
    void *GetAt(uint32_t index) const;
    // Grows the array to index + 1 elements first when the index is not
    // below the count.
    bool SetAt(uint32_t index, void *value);
    // Appends; returns the index of the new element, or -1.
    int32_t Add(void *value);
    // Makes n the count, growing the buffer when needed; new slots are zero.
    // A non-zero step becomes the array's growth step.
    bool SetSize(uint32_t n, uint32_t step = 0);
    // Reallocates the buffer to exactly n words when n is not below the
    // count; otherwise nothing.
    bool ReserveBuffer(uint32_t n);
    // Index of the first element equal to the value, or -1.
    int32_t Find(const void *value) const;
    // Inserts at the index; an index beyond the count leaves null elements
    // in the gap.
    bool InsertAt(uint32_t index, void *value);
    // Inserts n elements of another array, from its element first on, at the
    // index (which must not exceed the count).  n = -1 takes all elements
    // from first on; a range that starts outside the source inserts nothing.
    bool InsertArray(uint32_t index, const NPtrArray &source, uint32_t first = 0,
                     uint32_t n = 0xFFFFFFFF);
    // Moves every element of another array to the index: the elements
    // change owner, nothing is deleted, and the source keeps its buffer.
    // When the insertion fails, the source keeps its elements.
    bool MoveArray(uint32_t index, NPtrArray &source);
    // Removes n elements from the index (n = -1: all from the index on);
    // nothing when the index is not below the count.  The capacity stays.
    void RemoveAt(uint32_t index, uint32_t n);
    // Count 0 and FreeBuffer.
    void RemoveAll();
    // Exchanges two elements; both indexes must be below the count.
    bool Swap(uint32_t i, uint32_t j);

protected:
    void **m_pElements;    // the element buffer; null when none was allocated
    uint32_t m_nCount;     // elements in use
    uint32_t m_nCapacity;  // elements the buffer holds
    uint32_t m_nGrowStep;  // growth granularity; 0 = half the count, at least 1
};

// Typed pointers that the array does not own.
template <class T> class NPtrObjArray : public NPtrArray
{
public:
    NPtrObjArray() {}
    NPtrObjArray(const NPtrObjArray &array) : NPtrArray(array) {}
    NPtrObjArray &operator=(const NPtrObjArray &) = delete;

    T *GetAt(uint32_t index) const { return static_cast<T *>(NPtrArray::GetAt(index)); }
    bool SetAt(uint32_t index, T *value) { return NPtrArray::SetAt(index, value); }
    int32_t Add(T *value) { return NPtrArray::Add(value); }
    int32_t Find(const T *value) const { return NPtrArray::Find(value); }
    bool InsertAt(uint32_t index, T *value) { return NPtrArray::InsertAt(index, value); }

    using NPtrArray::RemoveAt;
    // Drops one element without deleting it.
    void RemoveAt(uint32_t index) { NPtrArray::RemoveAt(index, 1); }
    // Drops every element without deleting it; the buffer stays.
    void RemoveAll() { NPtrArray::RemoveAt(0, 0xFFFFFFFF); }
};

// Typed pointers that the array owns: removing an element through the array
// and destroying the array delete the elements (with delete, so NSLObject
// elements go through their virtual deleting destructor).  Owning arrays are
// not copied, since two arrays would then delete the same elements.
template <class T> class NObjArray : public NPtrObjArray<T>
{
public:
    NObjArray() {}
    NObjArray(const NObjArray &) = delete;
    NObjArray &operator=(const NObjArray &) = delete;
    virtual ~NObjArray() { RemoveAll(); }

    // Deletes every element, last first, then empties the array and frees
    // its buffer.  An element's destructor may remove entries of this same
    // array: the count is read again after every deletion, the slot of an
    // element is cleared before the element is deleted, and the next index
    // is below both the current index and the current count, so each
    // element is deleted once and no slot past the count is read.
    void RemoveAll()
    {
        for (int32_t index = static_cast<int32_t>(this->m_nCount) - 1; index >= 0;) {
            if (static_cast<uint32_t>(index) < this->m_nCount) {
                T *element = static_cast<T *>(this->m_pElements[index]);
                if (element != nullptr) {
                    this->m_pElements[index] = nullptr;
                    delete element;
                }
            }
            const uint32_t count = this->m_nCount;
            if (static_cast<uint32_t>(index) > count)
                index = static_cast<int32_t>(count);
            --index;
        }
        this->m_nCount = 0;
        this->FreeBuffer();
    }

    // Removes the slot at the index and then deletes its element, so that
    // the element's destructor sees an array that no longer holds it.
    void RemoveAt(uint32_t index)
    {
        if (index >= this->m_nCount)
            return;
        T *element = static_cast<T *>(this->m_pElements[index]);
        NPtrArray::RemoveAt(index, 1);
        delete element;
    }
};

// How an NNumArray value travels as a 32-bit word: integers and enums by
// value (signed ones come back sign-extended), pointers as addresses, other
// 32-bit plain types (float) bit for bit.
template <class T> struct NNumArrayWord
{
    static_assert(sizeof(T) <= 4, "NNumArray holds 32-bit values");

    static void *ToWord(T value)
    {
        if constexpr (std::is_pointer_v<T>)
            return const_cast<void *>(static_cast<const volatile void *>(value));
        else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>)
            return reinterpret_cast<void *>(static_cast<uintptr_t>(value));
        else
            return reinterpret_cast<void *>(static_cast<uintptr_t>(std::bit_cast<uint32_t>(value)));
    }

    static T FromWord(void *word)
    {
        if constexpr (std::is_pointer_v<T>)
            return static_cast<T>(word);
        else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>)
            return static_cast<T>(reinterpret_cast<uintptr_t>(word));
        else
            return std::bit_cast<T>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(word)));
    }
};

// Plain 32-bit values.  GetAt past the count gives the value of a zero word.
template <class T> class NNumArray : public NPtrArray
{
public:
    NNumArray() {}
    NNumArray(const NNumArray &array) : NPtrArray(array) {}
    NNumArray &operator=(const NNumArray &) = delete;

    T GetAt(uint32_t index) const { return NNumArrayWord<T>::FromWord(NPtrArray::GetAt(index)); }
    bool SetAt(uint32_t index, T value) { return NPtrArray::SetAt(index, NNumArrayWord<T>::ToWord(value)); }
    int32_t Add(T value) { return NPtrArray::Add(NNumArrayWord<T>::ToWord(value)); }
    int32_t Find(T value) const { return NPtrArray::Find(NNumArrayWord<T>::ToWord(value)); }
    bool InsertAt(uint32_t index, T value)
    {
        return NPtrArray::InsertAt(index, NNumArrayWord<T>::ToWord(value));
    }
};
