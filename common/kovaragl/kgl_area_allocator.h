// The area allocator: packs rectangles into one growing area.
//
// Each placed size occupies the top-left corner of a free node of a binary
// tree; what is left of the node becomes a free node to the right of the
// used part and one below it.  When nothing fits, the whole area grows to
// the right or downward by a new root that holds the old area as its used
// part.  Atlases, textures and sprites share one texture this way.
//
// A node's first four words are the placed rectangle (x, y, usedWidth,
// usedHeight), so a placed node reads as a KGLImageRect.
#pragma once

#include "base/nsl_object.h"
#include "common/kovaragl/kgl_image_rect.h"

#include <cstdint>

namespace KovaraGL {

enum : uint32_t
{
    // Every area size is a power of two.
    atlasFlagExpandPOT = 0x1,
};

// How an atlas is built (the script's Image.BuildAtlasParam): flags
// (atlasFlagExpandPOT), the pixels kept free around each image, and the
// smallest and largest atlas size.
struct KGLBuildAtlasParam
{
    uint32_t flags;
    int32_t nMargin;
    KGLSize sizeAtlasMin;
    KGLSize sizeAtlasMax;
};

static_assert(sizeof(KGLBuildAtlasParam) == 24, "the script structure is six words");

struct KGLAreaNode
{
    int32_t x;
    int32_t y;
    // Size placed in the node's top-left corner (0 while the node is free).
    int32_t usedWidth;
    int32_t usedHeight;
    // The position at creation.
    int32_t x0;
    int32_t y0;
    int32_t width;
    int32_t height;
    KGLAreaNode *pParent;
    // In a root: the root it replaced when the area grew.
    KGLAreaNode *pPrevRoot;
    // Free area right of the used part: (x + usedWidth, y, width - usedWidth, usedHeight).
    KGLAreaNode *pRight;
    // Free area below the used part: (x, y + usedHeight, width, height - usedHeight).
    KGLAreaNode *pBelow;

    bool IsFree() const { return usedWidth <= 0 || usedHeight <= 0; }
};

class NSL_EXPORT KGLAreaAllocator : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLAreaAllocator)

public:
    KGLAreaAllocator();
    KGLAreaAllocator(uint32_t flags, KGLSize sizeMin, KGLSize sizeMax);
    virtual ~KGLAreaAllocator();

    KGLAreaAllocator(const KGLAreaAllocator &) = delete;
    KGLAreaAllocator &operator=(const KGLAreaAllocator &) = delete;

    // Places count sizes, taller first and, among equal heights, wider
    // first (equal sizes in their given order).  ppOut[i] is the node of
    // size i, null when it did not fit; pUsedIndex (optional) receives the
    // indices of the placed sizes in placing order.  Returns the number
    // placed.
    uint32_t AllocateAreas(KGLAreaNode **ppOut, const KGLSize *pSizes, uint32_t count, uint32_t *pUsedIndex);
    // Places one size; null when it is not positive, when the area would
    // outgrow its maximum size, or when memory runs out (nothing changes
    // then).
    KGLAreaNode *Allocate(int32_t width, int32_t height);

    // The whole area's size ({0, 0} before the first placement).
    KGLSize GetAreaSize() const;

    uint32_t GetFlags() const { return m_flags; }
    void SetFlags(uint32_t flags) { m_flags = flags; }
    void SetMinimumSize(KGLSize size) { m_sizeMin = size; }
    void SetMaximumSize(KGLSize size) { m_sizeMax = size; }

    const KGLAreaNode *GetRoot() const { return m_pRoot; }

private:
    KGLAreaNode *NewNode(int64_t x, int64_t y, int64_t width, int64_t height, KGLAreaNode *pParent);
    // Occupies a free node with the size (its right and below nodes made
    // first); false, with the node unchanged, when memory runs out.
    bool Occupy(KGLAreaNode *pNode, int32_t width, int32_t height);
    // The first node of the subtree, in node, right, below order, that
    // takes the size.
    KGLAreaNode *FindArea(KGLAreaNode *pNode, int32_t width, int32_t height);
    KGLAreaNode *Grow(int32_t width, int32_t height);
    // The size as the area's rule makes it: a power of two with
    // atlasFlagExpandPOT.
    int64_t AreaLength(int64_t length) const;
    bool WithinMaximum(int64_t width, int64_t height) const;
    static void FreeTree(KGLAreaNode *pNode);

    uint32_t m_flags;
    KGLSize m_sizeMin;
    KGLSize m_sizeMax;
    KGLAreaNode *m_pRoot;
    KGLAreaNode *m_pCursor;
};

} // namespace KovaraGL
