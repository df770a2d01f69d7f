// One DXT1 block, stage by stage (kgl_dxt1_block.h).
#include "common/kovaragl/kernels/kgl_dxt1_block.h"

#include "common/kovaragl/kgl_dxt1_compressor.h"

namespace KovaraGL {

void kglCompressDXT1Block(uint8_t *pBlock, const uint32_t *pPixels, bool alphaMode, int diffusion)
{
    using namespace DXT1Stages;
    BlockSearch search;
    search.pPixels = pPixels;
    search.alphaMode = alphaMode;
    ClassifyPixels(search);
    uint8_t indices[16];
    if (search.n == 0)
    {
        // Nothing to search: both endpoints black, three-colour mode, every
        // pixel the transparent (black) entry.
        for (int j = 0; j < 16; ++j)
            indices[j] = 3;
        WriteBlock(pBlock, 0, 0, indices);
        return;
    }
    MeasureDistances(search);
    WeighDensities(search);
    int low = 0, high = 0;
    FindEndpoints(search, low, high);
    BlockPalette palette;
    ChoosePalette(search, low, high, palette);
    ChooseIndices(search, palette, diffusion, indices);
    WriteBlock(pBlock, palette.colour0, palette.colour1, indices);
}

} // namespace KovaraGL
