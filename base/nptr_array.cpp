// NPtrArray: the growable array of 32-bit words under every previous-
// generation container.  Elements move with plain word loops.
#include "base/nptr_array.h"

#include "base/nsl_heap.h"

NSL_IMPLEMENT_RUNTIME_CLASS(NPtrArray, NSLObject)

namespace {

// The growth step SetSize uses: the step given, else the stored one, else
// half the count (at least 1).
uint32_t EffectiveStep(uint32_t step, uint32_t storedStep, uint32_t count)
{
    if (step != 0)
        return step;
    if (storedStep != 0)
        return storedStep;
    const uint32_t half = count / 2;
    return half != 0 ? half : 1;
}

// The smallest multiple of the step above n, or 0 when it exceeds the most
// a buffer can hold (0 is never a valid result, since the step is at least 1).
uint32_t GrownCapacity(uint32_t n, uint32_t step)
{
    const uint64_t capacity = static_cast<uint64_t>(n) - n % step + step;
    return capacity <= NPtrArray::kMaxCapacity ? static_cast<uint32_t>(capacity) : 0;
}

} // namespace

NPtrArray::NPtrArray() : m_pElements(nullptr), m_nCount(0), m_nCapacity(0), m_nGrowStep(0) {}

NPtrArray::NPtrArray(const NPtrArray &array)
    : NSLObject(), m_pElements(nullptr), m_nCount(0), m_nCapacity(0),
      m_nGrowStep(array.m_nGrowStep)
{
    const uint32_t capacity =
        GrownCapacity(array.m_nCount, EffectiveStep(0, array.m_nGrowStep, array.m_nCount));
    if (capacity == 0 || !NPtrArray::AllocBuffer(capacity))
        return;
    for (uint32_t i = 0; i < array.m_nCount; ++i)
        m_pElements[i] = array.m_pElements[i];
    m_nCount = array.m_nCount;
}

NPtrArray::~NPtrArray()
{
    NPtrArray::FreeBuffer();
}

bool NPtrArray::AllocBuffer(uint32_t n)
{
    if (n > kMaxCapacity)
        return false;
    // A buffer of capacity 0 still takes one word, so that a null result
    // always means the heap refused.
    const uint32_t bytes = (n != 0 ? n : 1) * 4;
    void *buffer = nslHeapReallocate(nullptr, m_pElements, bytes, 0);
    if (buffer == nullptr)
        return false;
    m_pElements = static_cast<void **>(buffer);
    m_nCapacity = n;
    if (m_nCount > n)
        m_nCount = n;
    return true;
}

void NPtrArray::FreeBuffer()
{
    if (m_pElements != nullptr)
        nslHeapFree(nullptr, m_pElements, 0);
    m_pElements = nullptr;
    m_nCapacity = 0;
}

void *NPtrArray::GetAt(uint32_t index) const
{
    return index < m_nCount ? m_pElements[index] : nullptr;
}

bool NPtrArray::SetAt(uint32_t index, void *value)
{
    if (index >= m_nCount) {
        if (index >= kMaxCapacity || !SetSize(index + 1))
            return false;
    }
    m_pElements[index] = value;
    return true;
}

int32_t NPtrArray::Add(void *value)
{
    const uint32_t index = m_nCount;
    if (m_pElements != nullptr && index < m_nCapacity) {
        m_pElements[index] = value;
        m_nCount = index + 1;
        return static_cast<int32_t>(index);
    }
    if (index >= kMaxCapacity || !SetSize(index + 1))
        return -1;
    m_pElements[index] = value;
    return static_cast<int32_t>(index);
}

bool NPtrArray::SetSize(uint32_t n, uint32_t step)
{
    const uint32_t effective = EffectiveStep(step, m_nGrowStep, m_nCount);
    if (m_pElements == nullptr || n > m_nCapacity) {
        const uint32_t capacity = GrownCapacity(n, effective);
        if (capacity == 0 || !AllocBuffer(capacity))
            return false;
    }
    if (step != 0)
        m_nGrowStep = step;
    for (uint32_t i = m_nCount; i < n; ++i)
        m_pElements[i] = nullptr;
    m_nCount = n;
    return true;
}

bool NPtrArray::ReserveBuffer(uint32_t n)
{
    if (n < m_nCount)
        return true;
    return AllocBuffer(n);
}

int32_t NPtrArray::Find(const void *value) const
{
    for (uint32_t i = 0; i < m_nCount; ++i) {
        if (m_pElements[i] == value)
            return static_cast<int32_t>(i);
    }
    return -1;
}

bool NPtrArray::InsertAt(uint32_t index, void *value)
{
    const uint32_t count = m_nCount;
    const uint32_t last = index > count ? index : count;
    if (last >= kMaxCapacity || !SetSize(last + 1))
        return false;
    for (uint32_t i = count; i > index; --i)
        m_pElements[i] = m_pElements[i - 1];
    m_pElements[index] = value;
    return true;
}

bool NPtrArray::InsertArray(uint32_t index, const NPtrArray &source, uint32_t first, uint32_t n)
{
    // Growing this array may move its buffer, so the source cannot be the
    // array itself; and an index past the count would leave a gap of
    // undefined slots.
    if (&source == this || index > m_nCount)
        return false;
    const uint32_t available = first < source.m_nCount ? source.m_nCount - first : 0;
    if (n > available)
        n = available;
    if (n == 0)
        return true;
    const uint32_t count = m_nCount;
    if (n > kMaxCapacity - count || !SetSize(count + n))
        return false;
    for (uint32_t i = count; i > index; --i)
        m_pElements[i - 1 + n] = m_pElements[i - 1];
    for (uint32_t i = 0; i < n; ++i)
        m_pElements[index + i] = source.m_pElements[first + i];
    return true;
}

bool NPtrArray::MoveArray(uint32_t index, NPtrArray &source)
{
    if (!InsertArray(index, source, 0, 0xFFFFFFFF))
        return false;
    source.RemoveAt(0, 0xFFFFFFFF);
    return true;
}

void NPtrArray::RemoveAt(uint32_t index, uint32_t n)
{
    if (index >= m_nCount)
        return;
    if (n > m_nCount - index)
        n = m_nCount - index;
    if (n == 0)
        return;
    for (uint32_t i = index + n; i < m_nCount; ++i)
        m_pElements[i - n] = m_pElements[i];
    // A smaller count never reallocates, so this is all SetSize would do.
    m_nCount -= n;
}

void NPtrArray::RemoveAll()
{
    m_nCount = 0;
    FreeBuffer();
}

bool NPtrArray::Swap(uint32_t i, uint32_t j)
{
    if (i >= m_nCount || j >= m_nCount)
        return false;
    void *element = m_pElements[i];
    m_pElements[i] = m_pElements[j];
    m_pElements[j] = element;
    return true;
}
