// K3DBoneWeightMap: the sparse weights one bone gives the vertices of a
// model's vertex pool.
//
// The map covers the range [first, first + length) of pool indices in pages
// of 128 floats: page i holds the weights of entries [128 i, 128 i + 128)
// of the range, a missing page (or one past the page table's end) stands for
// 128 zeros.  A page is allocated when a weight is written into it and freed
// as soon as all its values are exactly zero; entries past the length in the
// last page stay zero.  LockWeights copies a part of the range into one
// contiguous window that UnlockWeights can write back.
//
// Ranges come from model files: a range that would end past 2^32 entries,
// or whose pages or window cannot be had, leaves the map as it was.  Not
// thread-safe: the model's lock guards its bones.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DBoneWeightMap
{
public:
    enum : uint32_t
    {
        PageLength = 128,
    };

    K3DBoneWeightMap();
    // Every page, the first and the length; the window starts empty.  A copy
    // whose pages cannot all be had is empty.
    K3DBoneWeightMap(const K3DBoneWeightMap &map);
    K3DBoneWeightMap &operator=(const K3DBoneWeightMap &) = delete;
    ~K3DBoneWeightMap();

    uint32_t GetFirst() const { return m_nFirst; }
    uint32_t GetLength() const { return m_nLength; }

    // The weight of a pool index; 0 outside the range or in a missing page.
    float GetWeight(uint32_t index) const;
    // Stores the weight of an index in the range (others are ignored): a
    // missing page is made only for a weight above 1e-7, and a page left
    // all zero by a weight at or below it is freed.
    void SetWeight(uint32_t index, float weight);
    // dst[0 .. count) := the weights of [first, first + count), 0 outside
    // the range.
    void GetWeights(float *pDst, uint32_t first, uint32_t count) const;
    // Stores the part of src[0 .. count) that falls in the range, freeing
    // pages left all zero; the entries written (0 when pages could not be
    // had, the map then unchanged).
    uint32_t SetWeights(uint32_t first, const float *pSrc, uint32_t count);
    // Widens the range to cover [first, first + count) as well; when the
    // first moves down every weight stays at its pool index.  0, or 1 when
    // the range would end past 2^32 entries or memory ran out (the map
    // unchanged).
    int SetRange(uint32_t first, uint32_t count);
    // Drops back entries at the end (when back <= length), then front
    // entries at the start (when front <= the length left).
    void ShrinkRange(uint32_t front, uint32_t back);
    // Shrinks the range to the first and last entries above 1e-7; without
    // one the map becomes empty.
    void Trim();
    // Clamps [first, first + count) to the range: true when something is
    // left, else first at the nearer end, count 0 and false.
    bool ClipRange(uint32_t &first, uint32_t &count) const;
    // The clipped part of [first, first + count) in a contiguous window;
    // null (not locked) when nothing is left or the window cannot be had.
    float *LockWeights(uint32_t first, uint32_t count);
    // Writes the window back into the pages when asked (like SetWeights),
    // then frees it.  Nothing when not locked.
    void UnlockWeights(bool fWriteBack);
    bool IsLocked() const { return m_nLockedCount != 0; }
    // Frees every page and the window; every field 0.
    void Clear();

    // Whether page i of the range is allocated.
    bool HasPage(uint32_t index) const { return PageAt(index) != nullptr; }
    uint32_t GetPageTableLength() const { return m_arrayPages.GetLength(); }
    // Page i of the range (PageLength weights), null when it is missing.
    const float *GetPage(uint32_t index) const { return PageAt(index); }

protected:
    float *PageAt(uint32_t index) const { return index < m_arrayPages.GetLength() ? m_arrayPages[index] : nullptr; }
    static float *NewPage();
    static void FreePage(float *pPage);
    static bool IsZeroPage(const float *pPage);
    // Makes the pages hold only the weights of [first, first + length) at
    // their pool indices, re-cut for the new first; false when memory ran
    // out (the map unchanged).
    bool Rebuild(uint32_t first, uint32_t length);
    // Frees the pages past the one holding the last entry, and the trailing
    // null entries of the page table.
    void DropPagesPastLength();
    void FreeAllPages();

    KSystem::KArray<float *> m_arrayPages;
    uint32_t m_nFirst;
    uint32_t m_nLength;
    KSystem::KArray<float> m_arrayWindow;
    uint32_t m_nLockedFirst;
    uint32_t m_nLockedCount;
};

} // namespace KovaraGL
