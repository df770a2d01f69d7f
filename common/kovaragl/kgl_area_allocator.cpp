/*
 * Packs rectangles into one growing area by repeatedly cutting a free rectangle into a used corner
 * and up to two free remainders, held as a tree of heap nodes. A request searches the tree outward
 * from the node handed out last; when nothing fits, a larger root is put over the old one and the
 * request is placed in the added space. Old areas stay at the origin when the root grows, so
 * coordinates already handed out remain valid. The batch call sorts its sizes and feeds them one
 * by one through the same path. Returned nodes belong to the tree and live until the allocator is
 * destroyed.
 */
#include "common/kovaragl/kgl_area_allocator.h"

#include "base/nsl_heap.h"

#include <algorithm>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLAreaAllocator, NSLObject)

namespace KovaraGL {

namespace {

// The largest int32_t, so the default maximum rejects only sizes that a node's 32-bit fields could
// not hold.
constexpr int32_t kNoLimit = 0x7FFFFFFF;

} // namespace

KGLAreaAllocator::KGLAreaAllocator()
    : m_flags(0), m_sizeMin(0, 0), m_sizeMax(kNoLimit, kNoLimit), m_pRoot(nullptr), m_pCursor(nullptr)
{
}

KGLAreaAllocator::KGLAreaAllocator(uint32_t flags, KGLSize sizeMin, KGLSize sizeMax)
    : m_flags(flags), m_sizeMin(sizeMin), m_sizeMax(sizeMax), m_pRoot(nullptr), m_pCursor(nullptr)
{
}

KGLAreaAllocator::~KGLAreaAllocator()
{
    FreeTree(m_pRoot);
}

// The tree can be as deep as it has nodes, so it is freed without
// recursion: the parent word of each node still to be freed links the list
// of pending nodes.
void KGLAreaAllocator::FreeTree(KGLAreaNode *pNode)
{
    if (pNode == nullptr)
        return;
    // The null parent ends the pending list. The walk starts at the newest root and reaches the
    // older ones through pPrevRoot.
    pNode->pParent = nullptr;
    KGLAreaNode *pPending = pNode;
    while (pPending != nullptr) {
        KGLAreaNode *pFree = pPending;
        // The next link must be read before the children are pushed, since they are chained in
        // front of it, and before the node is freed.
        pPending = pFree->pParent;
        for (KGLAreaNode *pChild : {pFree->pPrevRoot, pFree->pRight, pFree->pBelow}) {
            if (pChild != nullptr) {
                pChild->pParent = pPending;
                pPending = pChild;
            }
        }
        nslHeapFree(nullptr, pFree, 0);
    }
}

// Takes 64-bit values so that callers can add without overflow, then narrows them. Callers must
// pass values that fit int32_t, which holds for parts of an existing node and for roots that
// passed WithinMaximum.
KGLAreaNode *KGLAreaAllocator::NewNode(int64_t x, int64_t y, int64_t width, int64_t height, KGLAreaNode *pParent)
{
    auto *pNode = static_cast<KGLAreaNode *>(
        nslHeapAllocate(nullptr, sizeof(KGLAreaNode), NSL_HEAP_ZERO_FILL | NSL_HEAP_FAIL_SILENTLY));
    if (pNode == nullptr)
        return nullptr;
    pNode->x = pNode->x0 = static_cast<int32_t>(x);
    pNode->y = pNode->y0 = static_cast<int32_t>(y);
    pNode->usedWidth = 0;
    pNode->usedHeight = 0;
    pNode->width = static_cast<int32_t>(width);
    pNode->height = static_cast<int32_t>(height);
    pNode->pParent = pParent;
    pNode->pPrevRoot = nullptr;
    pNode->pRight = nullptr;
    pNode->pBelow = nullptr;
    return pNode;
}

// Puts the request in the node's top left corner and cuts the rest in two: a strip to the right,
// only as high as the request, and a strip below, across the full width. Taking 100 x 40 from a
// 256 x 256 node at (0, 0) leaves 156 x 40 at (100, 0) and 256 x 216 at (0, 40). An exact fit in
// one direction makes no child there. The node is written only after both allocations succeed, so
// on failure it is still free.
bool KGLAreaAllocator::Occupy(KGLAreaNode *pNode, int32_t width, int32_t height)
{
    KGLAreaNode *pRight = nullptr;
    KGLAreaNode *pBelow = nullptr;
    if (width < pNode->width) {
        pRight = NewNode(int64_t(pNode->x) + width, pNode->y, pNode->width - width, height, pNode);
        if (pRight == nullptr)
            return false;
    }
    if (height < pNode->height) {
        pBelow = NewNode(pNode->x, int64_t(pNode->y) + height, pNode->width, pNode->height - height, pNode);
        if (pBelow == nullptr) {
            nslHeapFree(nullptr, pRight, 0);
            return false;
        }
    }
    pNode->usedWidth = width;
    pNode->usedHeight = height;
    pNode->pRight = pRight;
    pNode->pBelow = pBelow;
    return true;
}

// A depth-first walk (node, then its right subtree, then its below subtree)
// that climbs back through the parent words, so deep trees need no stack.
KGLAreaNode *KGLAreaAllocator::FindArea(KGLAreaNode *pStart, int32_t width, int32_t height)
{
    KGLAreaNode *pNode = pStart;
    for (;;) {
        // Children lie inside their parent, so a node too small for the request rules out its
        // whole subtree.
        if (pNode->width >= width && pNode->height >= height) {
            if (pNode->IsFree())
                return Occupy(pNode, width, height) ? pNode : nullptr;
            KGLAreaNode *pChild = pNode->pRight != nullptr ? pNode->pRight : pNode->pBelow;
            if (pChild != nullptr) {
                pNode = pChild;
                continue;
            }
        }
        // Climbs until a below subtree is still unvisited. Stopping at pStart keeps the search
        // inside the starting subtree, whose own parent is never touched.
        for (;;) {
            if (pNode == pStart)
                return nullptr;
            KGLAreaNode *pParent = pNode->pParent;
            if (pNode == pParent->pRight && pParent->pBelow != nullptr) {
                pNode = pParent->pBelow;
                break;
            }
            pNode = pParent;
        }
    }
}

// With the flag set, rounds up to a power of two: 300 becomes 512, while 256 stays 256. The 64-bit
// result matters above 2^30, where the next power is 2^31; WithinMaximum then rejects it instead
// of it wrapping.
int64_t KGLAreaAllocator::AreaLength(int64_t length) const
{
    if ((m_flags & atlasFlagExpandPOT) == 0)
        return length;
    int64_t pot = 1;
    while (pot < length)
        pot <<= 1;
    return pot;
}

bool KGLAreaAllocator::WithinMaximum(int64_t width, int64_t height) const
{
    return width <= m_sizeMax.w && height <= m_sizeMax.h;
}

// Both grown sizes are checked after rounding.  Growing right is taken
// while the area is at least as tall as wide and the wider area stays
// within the maximum; otherwise the area grows downward, and a request the
// downward growth cannot hold either fails with nothing changed.
KGLAreaNode *KGLAreaAllocator::Grow(int32_t width, int32_t height)
{
    KGLAreaNode *pOld = m_pRoot;
    const int64_t oldWidth = pOld->width;
    const int64_t oldHeight = pOld->height;

    if (oldHeight >= oldWidth) {
        const int64_t newWidth = AreaLength(oldWidth + width);
        const int64_t newHeight = AreaLength(std::max<int64_t>(oldHeight, height));
        if (WithinMaximum(newWidth, newHeight)) {
            KGLAreaNode *pRoot = NewNode(0, 0, newWidth, newHeight, nullptr);
            // Unlike the cut in Occupy, the right strip here takes the full new height and the
            // below strip only the old width. A 256 x 256 area asked for 100 x 300 without
            // rounding becomes 356 x 300, with 100 x 300 at (256, 0) and 256 x 44 at (0, 256).
            KGLAreaNode *pRight = pRoot != nullptr ? NewNode(oldWidth, 0, newWidth - oldWidth, newHeight, pRoot) : nullptr;
            KGLAreaNode *pBelow = nullptr;
            bool made = pRight != nullptr;
            if (made && oldHeight < newHeight) {
                pBelow = NewNode(0, oldHeight, oldWidth, newHeight - oldHeight, pRoot);
                made = pBelow != nullptr;
            }
            if (made)
                made = Occupy(pRight, width, height);
            if (!made) {
                nslHeapFree(nullptr, pBelow, 0);
                nslHeapFree(nullptr, pRight, 0);
                nslHeapFree(nullptr, pRoot, 0);
                return nullptr;
            }
            // The old area becomes the used part of the new root. The members change only from
            // here on, when nothing can fail any more.
            pRoot->usedWidth = static_cast<int32_t>(oldWidth);
            pRoot->usedHeight = static_cast<int32_t>(oldHeight);
            pRoot->pRight = pRight;
            pRoot->pBelow = pBelow;
            pRoot->pPrevRoot = pOld;
            pOld->pParent = pRoot;
            m_pRoot = pRoot;
            return pRight;
        }
    }

    const int64_t newWidth = AreaLength(std::max<int64_t>(oldWidth, width));
    const int64_t newHeight = AreaLength(oldHeight + height);
    if (!WithinMaximum(newWidth, newHeight))
        return nullptr;
    KGLAreaNode *pRoot = NewNode(0, 0, newWidth, newHeight, nullptr);
    if (pRoot == nullptr)
        return nullptr;
    if (!Occupy(pRoot, static_cast<int32_t>(oldWidth), static_cast<int32_t>(oldHeight))) {
        nslHeapFree(nullptr, pRoot, 0);
        return nullptr;
    }
    // Never null: the height is positive, so the new root is taller than the old one and Occupy
    // made a strip below it.
    KGLAreaNode *pBelow = pRoot->pBelow;
    if (!Occupy(pBelow, width, height)) {
        nslHeapFree(nullptr, pRoot->pRight, 0);
        nslHeapFree(nullptr, pBelow, 0);
        nslHeapFree(nullptr, pRoot, 0);
        return nullptr;
    }
    pRoot->pPrevRoot = pOld;
    pOld->pParent = pRoot;
    m_pRoot = pRoot;
    return pBelow;
}

KGLAreaNode *KGLAreaAllocator::Allocate(int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0)
        return nullptr;

    KGLAreaNode *pFound = nullptr;
    if (m_pRoot == nullptr) {
        // When rounding is on, the first area is the rounded request and the minimum size is not
        // applied; otherwise each side is at least the minimum.
        const int64_t rootWidth = (m_flags & atlasFlagExpandPOT) ? AreaLength(width) : std::max(width, m_sizeMin.w);
        const int64_t rootHeight = (m_flags & atlasFlagExpandPOT) ? AreaLength(height) : std::max(height, m_sizeMin.h);
        if (!WithinMaximum(rootWidth, rootHeight))
            return nullptr;
        KGLAreaNode *pRoot = NewNode(0, 0, rootWidth, rootHeight, nullptr);
        if (pRoot == nullptr)
            return nullptr;
        if (!Occupy(pRoot, width, height)) {
            nslHeapFree(nullptr, pRoot, 0);
            return nullptr;
        }
        m_pRoot = pRoot;
        pFound = pRoot;
    } else {
        // The cursor is set whenever a root exists, as both are first assigned in the same
        // successful call. After its own subtree, the loop climbs to the root and searches the
        // branches beside the path, skipping the one it came from. It does not enter pPrevRoot, so
        // room in an old root is found only while the cursor is still inside it.
        pFound = FindArea(m_pCursor, width, height);
        for (KGLAreaNode *pFrom = m_pCursor; pFound == nullptr && pFrom->pParent != nullptr;) {
            KGLAreaNode *pParent = pFrom->pParent;
            if (pParent->pRight != nullptr && pParent->pRight != pFrom)
                pFound = FindArea(pParent->pRight, width, height);
            if (pFound == nullptr && pParent->pBelow != nullptr && pParent->pBelow != pFrom)
                pFound = FindArea(pParent->pBelow, width, height);
            pFrom = pParent;
        }
        if (pFound == nullptr)
            pFound = Grow(width, height);
        if (pFound == nullptr)
            return nullptr;
    }
    m_pCursor = pFound;
    return pFound;
}

uint32_t KGLAreaAllocator::AllocateAreas(KGLAreaNode **ppOut, const KGLSize *pSizes, uint32_t count,
                                         uint32_t *pUsedIndex)
{
    if (count == 0 || ppOut == nullptr || pSizes == nullptr)
        return 0;
    // Cleared before the remaining checks, so a later early return leaves null in each entry.
    for (uint32_t i = 0; i < count; ++i)
        ppOut[i] = nullptr;
    // Keeps the byte count within 32 bits: 0x3FFFFFFF entries of 4 bytes make 0xFFFFFFFC.
    if (count > 0x3FFFFFFFu)
        return 0;
    auto *pOrder = static_cast<uint32_t *>(nslHeapAllocate(nullptr, count * uint32_t(sizeof(uint32_t)), NSL_HEAP_FAIL_SILENTLY));
    if (pOrder == nullptr)
        return 0;
    for (uint32_t i = 0; i < count; ++i)
        pOrder[i] = i;
    // Tallest first, then widest, because the strip beside a placed area is only as high as that
    // area and suits equal or lower ones. The stable sort keeps equal sizes in input order, so the
    // layout is repeatable.
    std::stable_sort(pOrder, pOrder + count, [pSizes](uint32_t a, uint32_t b) {
        if (pSizes[a].h != pSizes[b].h)
            return pSizes[a].h > pSizes[b].h;
        return pSizes[a].w > pSizes[b].w;
    });
    uint32_t placed = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t index = pOrder[i];
        KGLAreaNode *pNode = Allocate(pSizes[index].w, pSizes[index].h);
        // Results go back to the caller's order, while pUsedIndex lists the placed indices in
        // placement order and may need room for count entries. A size that fails leaves null and
        // does not stop the ones after it.
        ppOut[index] = pNode;
        if (pNode != nullptr) {
            if (pUsedIndex != nullptr)
                pUsedIndex[placed] = index;
            ++placed;
        }
    }
    nslHeapFree(nullptr, pOrder, 0);
    return placed;
}

KGLSize KGLAreaAllocator::GetAreaSize() const
{
    if (m_pRoot == nullptr)
        return KGLSize(0, 0);
    return KGLSize(m_pRoot->width, m_pRoot->height);
}

} // namespace KovaraGL
