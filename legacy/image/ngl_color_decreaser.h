// NGLColorDecreaser: reduces a 24- or 32-bit image to a palette image of at
// most 256 colours.  It builds a colour histogram of the source (8192 cells
// of 4 bits blue, 5 green, 4 red), chooses a palette by weighted selection
// or by merging neighbouring cells, and maps every pixel to an entry,
// optionally with error diffusion and a transparent entry for sources with
// alpha.  Progress goes through OnProgress, which can also stop the work.
#pragma once

#include "base/nsl_object.h"
#include "base/nsl_result.h"
#include "kernels/ngl_image_buffer.h"

#include <cstdint>

class NSL_EXPORT NGLColorDecreaser : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NGLColorDecreaser)

public:
    enum : uint32_t
    {
        flagDiffusion = 0x1,
        flagClipping = 0x2,     // one entry is transparent; only for sources with alpha
        flagThreshold = 0x4,    // with clipping, opacity decided by the threshold, not dithered
        flagPaletteAlpha = 0x8, // set by Decrease for alpha sources without clipping
        flagMethodMask = 0xF0000,
        methodSelection = 0x10000, // any other method value merges
    };

    enum : uint32_t
    {
        kCellCount = 8192
    };

    struct COLOR_CELL
    {
        int64_t sumBlue;
        int64_t sumGreen;
        int64_t sumRed;
        int64_t sumAlpha;
        uint32_t count;
        // The weight (selection, a float's bits) or the average colour
        // (merging: blue, green, red, alpha bytes as 0xAARRGGBB).
        uint32_t word;
    };

    NGLColorDecreaser();
    virtual ~NGLColorDecreaser();
    NGLColorDecreaser(const NGLColorDecreaser &) = delete;
    NGLColorDecreaser &operator=(const NGLColorDecreaser &) = delete;

    // Phase 0 histogram rows, 1 palette steps, 2 mapping rows; nonzero
    // stops the work and is returned.
    virtual int32_t OnProgress(int32_t nPhase, int32_t nDone, int32_t nTotal);

    NSLResult Decrease(NGL_IMAGE_INFO *pDestination, const NGL_IMAGE_INFO *pSource, uint32_t nFlags, int32_t nColors,
                       double rExponent, int32_t nAlphaThreshold);
    void SetImages(NGL_IMAGE_INFO *pDestination, const NGL_IMAGE_INFO *pSource);
    NSLResult MakePalette(uint32_t *pPalette, int32_t &nCount, uint32_t nFlags, double rExponent);
    NSLResult ResetHistogram();
    NSLResult BuildHistogram(const NGL_IMAGE_INFO *pSource, uint32_t nFlags);
    NSLResult BuildPalette(uint32_t *pPalette, int32_t &nCount, uint32_t nFlags, double rExponent);
    NSLResult MapPixels(uint32_t nFlags, int32_t nAlphaThreshold);
    void SortCells(int32_t nFirst, int32_t nLast);
    int32_t FindMostPopulatedCell() const;
    int32_t FindFarthestCell(const uint32_t *pPalette, int32_t nCount) const;
    double CellScore(const uint32_t *pPalette, int32_t nCell, int32_t nCount) const;

    // The dithering generator starts from this seed in place of the tick
    // count, so that dithered results can be reproduced.
    void SetRandomSeed(uint32_t nSeed)
    {
        m_nSeed = nSeed;
        m_bSeed = true;
    }

    const COLOR_CELL *GetCells() const { return m_pCells; }

protected:
    NSLResult BuildSelectionPalette(uint32_t *pPalette, int32_t &nCount, int32_t nFixed, double rExponent);
    NSLResult BuildMergedPalette(uint32_t *pPalette, int32_t &nCount, uint32_t nFlags);

    NGL_IMAGE_INFO *m_pDestination;
    const NGL_IMAGE_INFO *m_pSource;
    COLOR_CELL *m_pCells;
    uint32_t m_nCells;
    uint32_t m_nSeed;
    bool m_bSeed;
};
