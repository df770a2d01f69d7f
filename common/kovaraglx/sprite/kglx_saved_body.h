// Reading and writing the saved bodies of the sprite library's objects:
// little-endian words and doubles, and counted arrays.
//
// A count read from a body never reserves memory ahead of the data: the
// elements are appended as they are read, reading stops with 1 at the first
// short read, and a count above kglMaxSavedCount is refused at once.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>
#include <cstring>

namespace KovaraGL {

enum : uint32_t
{
    // The largest element count a saved body may give.
    kglMaxSavedCount = 16777216,
};

namespace SavedBody {

inline void PutWord(uint8_t *p, uint32_t n)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(n >> (8 * i));
}

inline uint32_t GetWord(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline void PutDouble(uint8_t *p, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    PutWord(p, (uint32_t)bits);
    PutWord(p + 4, (uint32_t)(bits >> 32));
}

// Into the caller's double: a double returned by value may pass the x87
// stack, which would quiet a signalling NaN of the stored bits.
inline void GetDouble(double &v, const uint8_t *p)
{
    const uint64_t bits = (uint64_t)GetWord(p) | ((uint64_t)GetWord(p + 4) << 32);
    std::memcpy(&v, &bits, sizeof(v));
}

// 0 when all four bytes went out, else 1.
inline int WriteWord(KSystem::KFileInterface *pStream, uint32_t n)
{
    uint8_t bytes[4];
    PutWord(bytes, n);
    return pStream->Write(bytes, 4) == 4 ? 0 : 1;
}

// 0 when all four bytes came in, else 1 (n then unchanged).
inline int ReadWord(KSystem::KFileInterface *pStream, uint32_t &n)
{
    uint8_t bytes[4];
    if (pStream->Read(bytes, 4) != 4)
        return 1;
    n = GetWord(bytes);
    return 0;
}

// A text as a u32 count of UTF-16 units, then the units (none for an empty
// text): 0, or 1 when any byte could not be written.
inline int WriteText(KSystem::KFileInterface *pStream, const KSystem::KString &str)
{
    const uint32_t n = (uint32_t)str.GetLength();
    if (WriteWord(pStream, n) != 0)
        return 1;
    const wchar_t *p = str.GetBuffer();
    for (uint32_t i = 0; i < n; ++i)
    {
        const uint8_t unit[2] = {(uint8_t)p[i], (uint8_t)((uint16_t)p[i] >> 8)};
        if (pStream->Write(unit, 2) != 2)
            return 1;
    }
    return 0;
}

// The doubles of one element: 1 for a double, 2 for a 2-vector, 3 for a
// 3-vector (their components in storage order).
template <class T> constexpr uint32_t DoublesOf()
{
    return sizeof(T) / sizeof(double);
}

// Writes u32 n and the n elements, component by component.  0, or 1 when
// any byte could not be written.
template <class T> int WriteDoubleArray(KSystem::KFileInterface *pStream, const KSystem::KArray<T> &array)
{
    static_assert(sizeof(T) % sizeof(double) == 0, "elements made of doubles");
    const uint32_t n = array.GetLength();
    if (WriteWord(pStream, n) != 0)
        return 1;
    const double *p = reinterpret_cast<const double *>(array.GetBuffer());
    for (uint32_t i = 0; i < n * DoublesOf<T>(); ++i)
    {
        uint8_t bytes[8];
        PutDouble(bytes, p[i]);
        if (pStream->Write(bytes, 8) != 8)
            return 1;
    }
    return 0;
}

// Reads u32 n and the n elements into the emptied array, appending each as
// it is read.  0, or 1 for a short read, a count above kglMaxSavedCount or
// memory that ran out (the array then holds the elements read before).
template <class T> int ReadDoubleArray(KSystem::KFileInterface *pStream, KSystem::KArray<T> &array)
{
    uint32_t n = 0;
    array.RemoveAll();
    if (ReadWord(pStream, n) != 0 || n > kglMaxSavedCount)
        return 1;
    for (uint32_t i = 0; i < n; ++i)
    {
        uint8_t bytes[8 * DoublesOf<T>()];
        if (pStream->Read(bytes, sizeof(bytes)) != sizeof(bytes))
            return 1;
        T element;
        double *p = reinterpret_cast<double *>(&element);
        for (uint32_t k = 0; k < DoublesOf<T>(); ++k)
            GetDouble(p[k], bytes + 8 * k);
        if (array.Add(element) < 0)
            return 1;
    }
    return 0;
}

} // namespace SavedBody

} // namespace KovaraGL
