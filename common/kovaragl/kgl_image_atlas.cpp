// Atlas building: every frame of many images packed into one 32-bit image.
#include "common/kovaragl/kgl_area_allocator.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_pixel_conversion.h"

#include <vector>

namespace KovaraGL {

namespace {

// Packs frames of several images into one shared 32-bit picture. Both entry points first let
// CollectFrames list the frames with their padded sizes, then hand those sizes to a
// KGLAreaAllocator. EstimateAtlasSize stops there and reports the count and area, while BuildAtlas
// creates the atlas, copies each placed frame and points it at its new place with ReferImage.
// Entries, sizes and nodes run in parallel, so one index means the same frame in all three.
// Measuring and copying change an image's selected frame, which SelectedFrame restores.
struct AtlasEntry
{
    KGLImageObject *pImage;
    int32_t frame;
};

// Puts back the frame (and side) an image had selected when measuring or
// copying its frames is done.
class SelectedFrame
{
public:
    explicit SelectedFrame(KGLImageObject *pImage) : m_pImage(pImage), m_side(0)
    {
        m_frame = pImage->GetSelectedFrame(&m_side);
    }
    ~SelectedFrame()
    {
        // A negative index counts as no earlier selection, so the image then stays on the frame
        // selected last.
        if (m_frame >= 0)
            m_pImage->SelectFrame(m_frame, m_side);
    }
    // A copy would restore the same selection a second time, possibly after a later change.
    SelectedFrame(const SelectedFrame &) = delete;
    SelectedFrame &operator=(const SelectedFrame &) = delete;

private:
    KGLImageObject *m_pImage;
    int32_t m_frame;
    int32_t m_side;
};

// One entry per frame of every non-null image, each frame selected and
// measured by itself (frames of one image may differ in size), plus the
// margin on each side.  False for a negative margin, a size the margin
// takes past the largest word, or no memory.
bool CollectFrames(KGLImageObject **ppImages, uint32_t count, int32_t nMargin, std::vector<AtlasEntry> &entries,
                   std::vector<KGLSize> &sizes)
{
    if (nMargin < 0 || (count != 0 && ppImages == nullptr))
        return false;
    try {
        for (uint32_t i = 0; i < count; ++i) {
            KGLImageObject *pImage = ppImages[i];
            if (pImage == nullptr)
                continue;
            // Scoped to one image, so the selection also comes back on the early return and when a
            // vector throws.
            SelectedFrame keep(pImage);
            const uint32_t frames = pImage->GetFrameCount();
            for (uint32_t frame = 0; frame < frames; ++frame) {
                pImage->SelectFrame(int32_t(frame), 0);
                const KGLSize size = pImage->GetImageSize();
                // Summed in 64 bits, since a width near 0x7FFFFFFF plus two margins would overflow
                // 32 before the check below. A width of 100 with margin 2 gives 104.
                const int64_t w = int64_t(size.w) + 2 * int64_t(nMargin);
                const int64_t h = int64_t(size.h) + 2 * int64_t(nMargin);
                if (w > 0x7FFFFFFF || h > 0x7FFFFFFF)
                    return false;
                entries.push_back({pImage, int32_t(frame)});
                sizes.emplace_back(int32_t(w), int32_t(h));
            }
        }
    } catch (...) {
        return false;
    }
    return true;
}

// The one-pixel ring around a picture without alpha at (x, y) of the atlas,
// copied from the picture's own edges so that filtered samples at its
// border see its colours.
void FillEdgeRing(KGLImageBuffer *pAtlas, const KGLImageBuffer *pPicture, int32_t x, int32_t y)
{
    const int32_t w = pPicture->width;
    const int32_t h = pPicture->height;
    if (w <= 0 || h <= 0)
        return;
    // Four edges, then four corners. For a 4x3 picture at (10, 20), its last column goes to x = 14
    // and its bottom right pixel to (14, 23).
    const struct
    {
        KGLImageRect source;
        int32_t x, y;
    } strips[] = {
        {{0, 0, w, 1}, x, y - 1},
        {{0, h - 1, w, 1}, x, y + h},
        {{0, 0, 1, h}, x - 1, y},
        {{w - 1, 0, 1, h}, x + w, y},
        {{0, 0, 1, 1}, x - 1, y - 1},
        {{w - 1, 0, 1, 1}, x + w, y - 1},
        {{0, h - 1, 1, 1}, x - 1, y + h},
        {{w - 1, h - 1, 1, 1}, x + w, y + h},
    };
    for (const auto &strip : strips)
        kglConvertImageBuffer(pAtlas, pPicture, strip.x, strip.y, &strip.source);
}

} // namespace

uint32_t KGLImageObject::EstimateAtlasSize(KGLSize *pSize, KGLImageObject **ppImages, uint32_t count,
                                           bool flagMakePOT, int32_t nMargin, int32_t nSizeLimit,
                                           uint32_t *pUsedIndex)
{
    // Cleared first, so each failing return leaves a size of 0x0.
    if (pSize != nullptr)
        *pSize = KGLSize(0, 0);
    std::vector<AtlasEntry> entries;
    std::vector<KGLSize> sizes;
    if (!CollectFrames(ppImages, count, nMargin, entries, sizes) || sizes.empty())
        return 0;
    // A limit of 0 means no limit.
    const int32_t limit = nSizeLimit != 0 ? nSizeLimit : 0x7FFFFFFF;
    KGLAreaAllocator allocator(flagMakePOT ? uint32_t(atlasFlagExpandPOT) : 0u, KGLSize(16, 16), KGLSize(limit, limit));
    std::vector<KGLAreaNode *> nodes;
    try {
        nodes.resize(sizes.size());
    } catch (...) {
        return 0;
    }
    const uint32_t placed = allocator.AllocateAreas(nodes.data(), sizes.data(), uint32_t(sizes.size()), pUsedIndex);
    if (pSize != nullptr)
        *pSize = allocator.GetAreaSize();
    return placed;
}

// Returns null when there is nothing to pack, no area results or the atlas cannot be created;
// *pPlaced is then 0.
KGLImage *KGLImageObject::BuildAtlas(KGLImageObject **ppImages, uint32_t count, const KGLBuildAtlasParam *pParam,
                                     uint32_t *pPlaced, uint32_t *pUsedIndex)
{
    if (pPlaced != nullptr)
        *pPlaced = 0;
    if (pParam == nullptr)
        return nullptr;
    const int32_t margin = pParam->nMargin;
    std::vector<AtlasEntry> entries;
    std::vector<KGLSize> sizes;
    std::vector<KGLAreaNode *> nodes;
    if (!CollectFrames(ppImages, count, margin, entries, sizes) || sizes.empty())
        return nullptr;
    try {
        nodes.resize(sizes.size());
    } catch (...) {
        return nullptr;
    }
    KGLAreaAllocator allocator(pParam->flags & atlasFlagExpandPOT, pParam->sizeAtlasMin, pParam->sizeAtlasMax);
    const uint32_t placed = allocator.AllocateAreas(nodes.data(), sizes.data(), uint32_t(sizes.size()), pUsedIndex);
    const KGLSize area = allocator.GetAreaSize();
    if (area.w <= 0 || area.h <= 0)
        return nullptr;

    KGLImage *pAtlas = new KGLImage;
    if (pAtlas == nullptr)
        return nullptr;
    if (pAtlas->CreateImage(area.w, area.h, formatARGB, 32, 0, 1, 0) != 0 || pAtlas->GetImageBuffer() == nullptr) {
        delete pAtlas;
        return nullptr;
    }
    KGLImageBuffer *pAtlasBuffer = pAtlas->GetImageBuffer();
    for (size_t i = 0; i < entries.size(); ++i) {
        // The nodes start as null, and one still null got no place: that frame keeps its own
        // picture.
        const KGLAreaNode *pNode = nodes[i];
        if (pNode == nullptr)
            continue;
        const AtlasEntry &entry = entries[i];
        // The node includes the margin, so a node at x = 32 with margin 2 puts the picture at 34.
        const int32_t x = pNode->x + margin;
        const int32_t y = pNode->y + margin;
        SelectedFrame keep(entry.pImage);
        entry.pImage->SelectFrame(entry.frame, 0);
        KGLImageBuffer *pPicture = entry.pImage->GetImageBuffer();
        if (pPicture == nullptr)
            continue;
        // Must come before ReferImage, which makes the frame show the atlas instead of its own
        // pixels.
        kglConvertImageBuffer(pAtlasBuffer, pPicture, x, y, nullptr);
        // The ring lies inside the frame's own margin; with margin 0 it would overwrite
        // neighbouring pictures.
        if ((pPicture->format & formatFlagAlpha) == 0 && margin >= 1)
            FillEdgeRing(pAtlasBuffer, pPicture, x, y);
        // Takes the margin off both sides again, so the frame shows its picture without the
        // border: 104 used with margin 2 gives 100.
        const KGLImageRect place(x, y, pNode->usedWidth - 2 * margin, pNode->usedHeight - 2 * margin);
        entry.pImage->ReferImage(entry.frame, pAtlas, &place);
    }
    if (pPlaced != nullptr)
        *pPlaced = placed;
    return pAtlas;
}

} // namespace KovaraGL
