#include "common/kovaragl/kgl_dxt1_compressor.h"

#include "common/kovaragl/kgl_pixel_conversion.h"

#include <cmath>

namespace KovaraGL {

namespace {

struct Colour
{
    float c[3]; // blue, green, red
};

float Distance2(const Colour &a, const Colour &b)
{
    float d0 = a.c[0] - b.c[0], d1 = a.c[1] - b.c[1], d2 = a.c[2] - b.c[2];
    return d0 * d0 + d1 * d1 + d2 * d2;
}

uint16_t Code565(uint32_t pixel)
{
    return kglPackColor565(pixel & 0xFFFFFF);
}

// Among included pixels whose code differs from the anchor's and whose
// squared distance to it is at least q: the greatest distance x weight (the
// first on ties); the anchor itself when there is none.
int FarDensePixel(int anchor, const Colour *colours, const uint16_t *codes, const float *weights, const bool *included,
                  float q)
{
    int best = anchor;
    float bestScore = -1.0f;
    for (int j = 0; j < 16; ++j)
    {
        if (!included[j] || codes[j] == codes[anchor])
            continue;
        float d2 = Distance2(colours[j], colours[anchor]);
        if (d2 < q)
            continue;
        float score = d2 * weights[j];
        if (score > bestScore)
        {
            bestScore = score;
            best = j;
        }
    }
    return best;
}

void WriteBlock(uint8_t *pBlock, uint16_t colour0, uint16_t colour1, const uint8_t *indices)
{
    pBlock[0] = (uint8_t)colour0;
    pBlock[1] = (uint8_t)(colour0 >> 8);
    pBlock[2] = (uint8_t)colour1;
    pBlock[3] = (uint8_t)(colour1 >> 8);
    for (int row = 0; row < 4; ++row)
        pBlock[4 + row] = (uint8_t)(indices[4 * row] | (indices[4 * row + 1] << 2) | (indices[4 * row + 2] << 4) |
                                    (indices[4 * row + 3] << 6));
}

} // namespace

void kglNormalizeVector3(float *v)
{
    float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length == 0.0f)
        return;
    v[0] /= length;
    v[1] /= length;
    v[2] /= length;
}

void kglAddVector3(float *pSum, const float *pA, const float *pB)
{
    for (int i = 0; i < 3; ++i)
        pSum[i] = pA[i] + pB[i];
}

void kglCompressDXT1Block(uint8_t *pBlock, const uint32_t *pPixels, bool alphaMode, int diffusion)
{
    uint16_t codes[16];
    Colour colours[16];
    bool included[16];
    int n = 0;
    for (int j = 0; j < 16; ++j)
    {
        uint32_t p = pPixels[j];
        codes[j] = Code565(p);
        colours[j] = {{(float)(p & 0xFF), (float)((p >> 8) & 0xFF), (float)((p >> 16) & 0xFF)}};
        if (alphaMode)
            included[j] = (p >> 24) >= 128;
        else
            included[j] = !((p & 0xFF) < 8 && ((p >> 8) & 0xFF) < 4 && ((p >> 16) & 0xFF) < 8);
        n += included[j] ? 1 : 0;
    }

    uint8_t indices[16];
    if (n == 0)
    {
        // Nothing to search: both endpoints black, three-colour mode, every
        // pixel the transparent (black) entry.
        for (int j = 0; j < 16; ++j)
            indices[j] = 3;
        WriteBlock(pBlock, 0, 0, indices);
        return;
    }

    // Density of every included pixel.
    float weights[16] = {};
    float sumD2 = 0.0f;
    for (int j = 0; j < 16; ++j)
    {
        if (!included[j])
            continue;
        for (int k = 0; k < 16; ++k)
        {
            if (k == j || !included[k])
                continue;
            float d2 = Distance2(colours[j], colours[k]);
            weights[j] += 1024.0f / (d2 + 16.0f);
            sumD2 += d2;
        }
    }
    int t = -1;
    for (int j = 0; j < 16; ++j)
        if (included[j] && (t < 0 || weights[j] > weights[t]))
            t = j;
    const float q = n >= 2 ? 0.5f * (sumD2 / (float)(n * (n - 1))) : 0.5f * sumD2;
    int u = FarDensePixel(t, colours, codes, weights, included, q);
    t = FarDensePixel(u, colours, codes, weights, included, q);

    // Refine along the axis from t to u.
    float axis[3] = {colours[u].c[0] - colours[t].c[0], colours[u].c[1] - colours[t].c[1],
                     colours[u].c[2] - colours[t].c[2]};
    kglNormalizeVector3(axis);
    float centre[3];
    kglAddVector3(centre, colours[t].c, colours[u].c);
    for (float &c : centre)
        c *= 0.5f;
    auto project = [&](int j, float *pCos) {
        float rel[3] = {colours[j].c[0] - centre[0], colours[j].c[1] - centre[1], colours[j].c[2] - centre[2]};
        float proj = rel[0] * axis[0] + rel[1] * axis[1] + rel[2] * axis[2];
        float length = std::sqrt(rel[0] * rel[0] + rel[1] * rel[1] + rel[2] * rel[2]);
        *pCos = length > 0.0f ? proj / length : 0.0f;
        return proj;
    };
    int low = t, high = u;
    float cosUnused;
    float projLow = project(low, &cosUnused), projHigh = project(high, &cosUnused);
    for (int j = 0; j < 16; ++j)
    {
        if (!included[j])
            continue;
        float cosine;
        float proj = project(j, &cosine);
        if (proj < projLow && cosine < -0.966f)
        {
            low = j;
            projLow = proj;
        }
        else if (proj > projHigh && cosine > 0.966f)
        {
            high = j;
            projHigh = proj;
        }
    }

    uint16_t codeA = codes[low], codeB = codes[high];
    // In alpha mode an excluded pixel is transparent, which only the
    // three-colour mode can show.
    const bool threeColour = n < 12 || codeA == codeB || (alphaMode && n < 16);
    uint16_t colour0, colour1;
    if (threeColour)
    {
        colour0 = codeA < codeB ? codeA : codeB;
        colour1 = codeA < codeB ? codeB : codeA;
    }
    else
    {
        colour0 = codeA > codeB ? codeA : codeB;
        colour1 = codeA > codeB ? codeB : codeA;
    }
    uint32_t c0 = kglUnpackColor565(colour0), c1 = kglUnpackColor565(colour1);
    int palette[4][4]; // blue, green, red, alpha
    for (int ch = 0; ch < 3; ++ch)
    {
        int a = (int)((c0 >> (8 * ch)) & 0xFF), b = (int)((c1 >> (8 * ch)) & 0xFF);
        palette[0][ch] = a;
        palette[1][ch] = b;
        if (threeColour)
        {
            palette[2][ch] = (a + b) / 2;
            palette[3][ch] = 0;
        }
        else
        {
            palette[2][ch] = (2 * a + b) / 3;
            palette[3][ch] = (a + 2 * b) / 3;
        }
    }
    for (int e = 0; e < 4; ++e)
        palette[e][3] = 255;
    if (threeColour)
        palette[3][3] = 0;

    int error[3] = {0, 0, 0};
    for (int j = 0; j < 16; ++j)
    {
        if (threeColour && !included[j])
            indices[j] = 3;
        else
        {
            const uint32_t p = pPixels[j];
            int target[3], alpha = (int)(p >> 24);
            for (int ch = 0; ch < 3; ++ch)
                target[ch] = (int)((p >> (8 * ch)) & 0xFF) - error[ch];
            int best = 0;
            int64_t bestDistance = 0;
            for (int e = 0; e < 4; ++e)
            {
                int64_t distance = 0;
                for (int ch = 0; ch < 3; ++ch)
                {
                    int64_t d = palette[e][ch] - target[ch];
                    distance += d * d;
                }
                if (alphaMode)
                {
                    int64_t d = palette[e][3] - alpha;
                    distance += d * d;
                }
                if (distance > 0xFFFFFF)
                    distance = 0xFFFFFF;
                if (e == 0 || distance < bestDistance)
                {
                    best = e;
                    bestDistance = distance;
                }
            }
            indices[j] = (uint8_t)best;
            if (diffusion != kglDiffusionNone)
                for (int ch = 0; ch < 3; ++ch)
                    error[ch] += palette[best][ch] - (int)((p >> (8 * ch)) & 0xFF);
        }
        if ((j & 3) == 3)
        {
            for (int ch = 0; ch < 3; ++ch)
            {
                if (diffusion == kglDiffusionResetRow)
                    error[ch] = 0;
                else if (diffusion == kglDiffusionHalveRow)
                    error[ch] /= 2;
            }
        }
    }
    WriteBlock(pBlock, colour0, colour1, indices);
}

int kglCompressImageBufferDXT1(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int diffusion)
{
    if (pDst == nullptr || pSrc == nullptr)
        return 3;
    if (pSrc->depth != 32 || pSrc->pitchPixel != 4)
        return 1;
    if (pDst->ptrBuffer == nullptr || pSrc->ptrBuffer == nullptr)
        return 3;
    const int32_t bw = (pSrc->width < pDst->width ? pSrc->width : pDst->width) / 4;
    const int32_t bh = (pSrc->height < pDst->height ? pSrc->height : pDst->height) / 4;
    const bool alphaMode = (pDst->format & formatFlagAlpha) != 0;
    uint32_t pixels[16];
    for (int32_t i = 0; i < bh; ++i)
    {
        for (int32_t j = 0; j < bw; ++j)
        {
            for (int r = 0; r < 4; ++r)
            {
                const uint8_t *pRow = pSrc->ptrBuffer + (intptr_t)(4 * i + r) * pSrc->pitchLine + 16 * j;
                for (int c = 0; c < 4; ++c)
                    pixels[4 * r + c] = (uint32_t)pRow[4 * c] | ((uint32_t)pRow[4 * c + 1] << 8) |
                                        ((uint32_t)pRow[4 * c + 2] << 16) | ((uint32_t)pRow[4 * c + 3] << 24);
            }
            kglCompressDXT1Block(pDst->ptrBuffer + (intptr_t)4 * i * pDst->pitchLine + 8 * j, pixels, alphaMode,
                                 diffusion);
        }
    }
    return 0;
}

} // namespace KovaraGL
