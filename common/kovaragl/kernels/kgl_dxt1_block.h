// The stages of one DXT1 block's compression (kglCompressDXT1Block): the
// pixels classified, their distances and densities, the endpoint search,
// the palette, and the indices with error diffusion.  The search state is
// shared by the stages in the SSE2 layouts they fill and read.
#pragma once

#include <cstdint>

#include <emmintrin.h>

namespace KovaraGL {
namespace DXT1Stages {

// One block's pixels as the endpoint search sees them.
struct BlockSearch
{
    const uint32_t *pPixels;
    bool alphaMode;
    // Per pixel: its 565 code, its blue, green and red as whole numbers,
    // whether it takes part in the search (as lanes of four and as flags),
    // and the number of those that do.
    alignas(16) int32_t codes[16];
    alignas(16) int32_t wholeChannels[3][16];
    __m128i includedLanes[4];
    bool included[16];
    int n;
    // Squared distances between all pixels, and their total over the
    // included pairs.
    alignas(16) int32_t distances[16][16];
    uint32_t nTotal;
    // Each pixel's density.
    alignas(16) float weights[16];
};

// The two endpoint colours and the palette they span (blue, green, red,
// alpha per entry).
struct BlockPalette
{
    bool threeColour;
    uint16_t colour0, colour1;
    int entries[4][4];
};

// Fills codes, wholeChannels, includedLanes, included and n.
void ClassifyPixels(BlockSearch &search);
// Fills distances and nTotal.
void MeasureDistances(BlockSearch &search);
// Fills weights.
void WeighDensities(BlockSearch &search);
// The pixels at the low and high ends of the refined axis.
void FindEndpoints(const BlockSearch &search, int &low, int &high);
// The endpoint order (which picks the three- or four-colour mode) and the
// palette of the endpoints' codes.
void ChoosePalette(const BlockSearch &search, int low, int high, BlockPalette &palette);
// The nearest palette entry of every pixel, the error carried as diffusion
// says.
void ChooseIndices(const BlockSearch &search, const BlockPalette &palette, int diffusion, uint8_t *indices);
// The 8 bytes of the block.
void WriteBlock(uint8_t *pBlock, uint16_t colour0, uint16_t colour1, const uint8_t *indices);

} // namespace DXT1Stages
} // namespace KovaraGL
