// KovaraGL::KGLPaintPipeline: the per-row pixel pipeline of the software
// paint buffer.
//
// One draw (a fill, a line or point set, an image draw) is configured once
// by Setup from the paint flags, the source description, the transparency,
// the depth and the colour operand; every row is then painted through the
// same chain of row functions:
//
//   span source (fills, transformed draws) or source row
//   -> source reader (unpack to 32 bits) -> converter
//   -> target reader / z reader (into scratch when needed)
//   -> apply stage 1 -> apply stage 2 -> blend -> z stage
//   -> target writer (targets that are not 32-bit)
//
// A stage without a function is skipped.  Pixels inside the pipeline are
// the words 0xAARRGGBB with premultiplied colour; all arithmetic is integer
// and resolved per draw, so the row functions hold no per-pixel branches on
// formats or flags.
//
// The pipeline is written during the set-up and only read while painting,
// so several workers may paint disjoint rows at once, each with its own
// scratch rows.
#pragma once

#include "codec/kgl_affine.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_pixel_conversion.h"

#include <cstdint>
#include <vector>

namespace KovaraGL {

class KGLImageObject;
class KGLPaintPipeline;

// The scratch rows of one worker, each at least as wide as the longest row
// painted: raw samples (4 bytes per pixel), source words, target words and
// z values.
struct KGLPaintScratch
{
    uint32_t *pRaw;
    uint32_t *pSource;
    uint32_t *pTarget;
    float *pZ;
};

// Row functions of the stages.  Span sources write n source pixels for the
// destination pixels (x, y) .. (x + n - 1, y); apply stages change n source
// pixels in place; blends and z stages combine n source pixels into the
// destination words (and the z values).
typedef void (*KGLSpanSourceProc)(const KGLPaintPipeline &pipe, void *pDst, int32_t x, int32_t y, uint32_t n);
typedef void (*KGLApplyProc)(const KGLPaintPipeline &pipe, uint32_t *pPixels, uint32_t n);
typedef void (*KGLBlendProc)(const KGLPaintPipeline &pipe, uint32_t *pDst, float *pZ, const uint32_t *pSrc,
                             uint32_t n);

// The colour of gradation fills: a table of ARGB entries spread along a
// direction (linear) or around a centre (circular).
struct NSL_EXPORT KGLPaintGradation
{
    enum : int32_t
    {
        modeNone = 0,
        modeLinear = 1,
        modeCircular = 2,
    };

    int32_t mode;
    std::vector<uint32_t> colors;
    // Linear: the origin; circular: the centre.
    float xOrigin;
    float yOrigin;
    // Linear: table positions per pixel along x and y.
    float dx;
    float dy;
    // Circular: added to every pixel's angle (radians).
    float angleOffset;

    KGLPaintGradation();

    void Reset();
    // The table runs from (x0, y0), the first entry, to (x1, y1), the last.
    // false when the table cannot be stored.
    bool SetLinear(float x0, float y0, float x1, float y1, const uint32_t *pColors, uint32_t count);
    // The table runs once around the centre, starting at the angle.
    bool SetCircular(float xCenter, float yCenter, float angle, const uint32_t *pColors, uint32_t count);
};

class NSL_EXPORT KGLPaintPipeline
{
public:
    KGLPaintPipeline();

    // The target of the following draws: its locked description (format,
    // depth, pitchPixel) and whether a z buffer is attached.
    void SetTarget(const KGLImageInfo &target, bool hasZBuffer);

    // Configures every stage for one draw.  flags: the low 32 bits of the
    // paint flags; source: format and depth of the source pixels (a fill
    // passes formatARGB at 32 bits); pSourceImage: the image whose palette a
    // palette source uses, or null; levelTransparency: the transparency of
    // the transformation stack's top level, or negative without a level.
    // Returns true when anything beyond the plain blend is needed.
    bool Setup(uint32_t flags, const KGLImageInfo &source, KGLImageObject *pSourceImage, uint32_t transparency,
               float zOrder, uint32_t colorParam, int32_t levelTransparency);

    // Span sources.  A solid fill: every pixel the colour.
    void SetSolidSource(uint32_t argb);
    // A gradation fill (linear or circular; modeNone selects the solid
    // colour).  The gradation must outlive the draw.
    void SetGradationSource(const KGLPaintGradation *pGradation, uint32_t argb);
    // The sampler of a transformed image draw: pPixels addresses pixel
    // (0, 0) of the whole source, (xOrigin, yOrigin) the top-left of the
    // sampled rectangle of width x height pixels, mapping the transformation
    // from source to destination (its inverse is sampled).  smooth selects
    // bilinear sampling where it exists.  false for a source no sampler
    // reads (block-compressed, or depth 8 to 39).
    bool SetSampler(const uint8_t *pPixels, const KGLImageInfo &source, int32_t xOrigin, int32_t yOrigin,
                    int32_t width, int32_t height, const KGLAffine &mapping, bool smooth);

    // Rows.  pDst addresses the first destination pixel of the row (target
    // bytes), pZ the first z value or null.
    // The plain blend straight from 32-bit source words (usable when
    // IsPlain()).
    void PaintPlainRow(uint8_t *pDst, float *pZ, const uint8_t *pSrc, uint32_t n) const;
    // The full row pipeline from a source row of the source's own layout.
    void PaintSourceRow(uint8_t *pDst, float *pZ, const uint8_t *pSrc, uint32_t n,
                        const KGLPaintScratch &scratch) const;
    // The full row pipeline from the span source at (x, y).
    void PaintSpanRow(uint8_t *pDst, float *pZ, int32_t x, int32_t y, uint32_t n,
                      const KGLPaintScratch &scratch) const;

    // True when the last Setup needs nothing beyond the blend and both
    // source and target are tight 32-bit rows.
    bool IsPlain() const;
    // True when the last Setup can write the target (a target layout with
    // a reader and writer, or 32-bit).
    bool CanPaint() const { return m_canPaint; }
    bool TargetWritten() const { return m_targetWritten; }
    bool ZWritten() const { return m_zWritten; }

    // The inverse source mapping in 16.16: a destination pixel (x, y)
    // samples (x du/dx + y du/dy + ou, x dv/dx + y dv/dy + ov).
    struct InverseMapping
    {
        int32_t dudx, dvdx, dudy, dvdy, ou, ov;
    };
    static InverseMapping InverseOf(const KGLAffine &mapping);

    typedef void (*KGLZReaderProc)(float *pDst, const float *pSrc, uint32_t n);

    // The state of the draw, written by the set-up and the span-source
    // choices and only read by the row functions (public so that the
    // stage functions and the painters can read it): the combined
    // transparency 0..256, the depth, the colour operand, the tables
    // K[i] = i (256 - t) >> 8 and T[i] = i t >> 8, the palette of a palette
    // source and the inverse mapping of a transformed draw.
    uint32_t m_transparency;
    float m_zOrder;
    uint32_t m_colorParam;
    uint8_t m_tableK[256];
    uint8_t m_tableT[256];
    uint32_t m_palette[256];
    InverseMapping m_mapping;

    // One function per stage; null stages are skipped.  m_spanRaw: the span
    // source writes raw texels that the source reader widens.
    KGLSpanSourceProc m_spanSource;
    bool m_spanRaw;
    KGLPixelConverter m_converter;
    KGLPixelUnpacker m_sourceReader;
    KGLPixelUnpacker m_targetReader;
    KGLZReaderProc m_zReader;
    KGLApplyProc m_apply1;
    KGLApplyProc m_apply2;
    KGLBlendProc m_blend;
    KGLBlendProc m_zStage;
    KGLPixelPacker m_targetWriter;

    // Span-source parameters.
    uint32_t m_fillColor;
    const KGLPaintGradation *m_pGradation;
    const uint8_t *m_pSamplePixels;
    int32_t m_sampleX, m_sampleY, m_sampleWidth, m_sampleHeight;
    int32_t m_samplePitchPixel, m_samplePitchLine, m_sampleBytes;

private:
    uint32_t m_targetFormat;
    uint32_t m_targetDepth;
    int32_t m_targetPitchPixel;
    bool m_hasZBuffer;
    int32_t m_sourcePitchPixel;
    uint32_t m_sourceDepth;
    bool m_needsMore;
    bool m_canPaint;
    bool m_targetWritten;
    bool m_zWritten;

    void RunStages(uint8_t *pDst, float *pZ, uint32_t *pSrc, uint32_t n, const KGLPaintScratch &scratch) const;
};

} // namespace KovaraGL
