// The span kernels of the 3D drawing context for processors without SSE:
// for one pixel row of a projected polygon a shade kernel fills a buffer of
// pixel-pair records with colour, transmission and depth, a write kernel
// tests depth and writes or blends the pixels into the target row, and the
// edge kernel softens the two pixels just outside the row.
//
// The row walker stores the row fields of NGL_DRAW_SPAN_STATE, then calls
// the shade kernel, the write kernel and, when set, the edge kernel.
// Integer arithmetic, with the perspective numerators stepped in extended
// precision as the floating-point unit keeps them.
#pragma once

#include "kernels/n3d_surface_attribute.h"

#include <cstddef>
#include <cstdint>

// One record of the pixel-pair buffer: pixels spanLeftEven + 2i (A) and
// spanLeftEven + 2i + 1 (B).  Bytes blue, green, red, fourth.
struct NGL_PIXEL_PAIR
{
    // Fraction (of 256) of the old target pixel that shows through; 0 is
    // opaque.  Holds colour 1 before a texturing kernel runs.
    uint8_t transmissionA[4];
    uint8_t transmissionB[4];
    // Colour (colour 2 before texturing); opaque writes copy all 4 bytes.
    uint8_t colorA[4];
    uint8_t colorB[4];
    float depthA;
    float depthB;
};
static_assert(sizeof(NGL_PIXEL_PAIR) == 24, "a pixel pair is 24 bytes");
static_assert(offsetof(NGL_PIXEL_PAIR, colorA) == 8 && offsetof(NGL_PIXEL_PAIR, depthA) == 16,
              "pixel-pair field offsets");

enum : uint32_t
{
    NGL_TEXTURE_HAS_ALPHA = 0x4000000, // texFormatFlags
    // primFlags: the surface flags (N3D_SURFACE_*) and this one.
    NGL_PRIMITIVE_NO_Z = 0x20000,
    NGL_RENDER_EDGE_ANTIALIAS = 0x1, // renderFlags
};

// Bit pattern of the float a z-buffer row is cleared to (about 1.7e38).
constexpr uint32_t NGL_Z_CLEAR_BITS = 0x7F000000;

// The fields only the SSE walkers and kernels use.  They share their room
// with the x87 kernels' weight tables: a context draws with one build's
// kernels at a time.  Packed to 4 bytes so the doubles add no padding to
// the drawing context record.
#pragma pack(push, 4)
struct NGL_SPAN_SSE_STATE
{
    // Double family: the current row's u/w, v/w, 1/w at column 0, their
    // steps per column, and the two scales.
    double uOverWD;
    double vOverWD;
    double oneOverWD;
    double uOverWStepXD;
    double vOverWStepXD;
    double oneOverWStepXD;
    double depthScaleD;
    double texelScaleD;
    // The values at column 0 of the span table's first row and their steps
    // per row, in double and in single precision (the walkers start every
    // draw from these, so a prepared primitive draws the same each time).
    double firstRowUOverWD;
    double firstRowVOverWD;
    double firstRowOneOverWD;
    double uOverWStepYD;
    double vOverWStepYD;
    double oneOverWStepYD;
    float firstRowUOverW;
    float firstRowVOverW;
    float firstRowOneOverW;
    float uOverWStepY;
    float vOverWStepY;
    float oneOverWStepY;
    // Texture words: (widthMask, heightMask) twice, (0xFFFF - (width - 1),
    // 0xFFFF - (height - 1)) twice, (4, bytesPerLine) twice, the first
    // pixel twice; the same for the second texture.
    uint16_t texWrapMask[4];
    uint16_t texClampBias[4];
    int16_t texAddressMul[4];
    const uint8_t *texBase[2];
    uint16_t tex2WrapMask[4];
    int16_t tex2AddressMul[4];
    const uint8_t *tex2Base[2];
    // The row being drawn, the normals at its two ends (16384 = 1.0), the
    // plane of the polygon oriented to its vertex normals, and the number
    // of the mesh polygon being drawn (from 0).
    int32_t rowY;
    int16_t spanAttrLeft[4];
    int16_t spanAttrRight[4];
    float shaderParam[4];
    int32_t currentPrimitiveIndex;
    // Working words of a kernel.
    uint32_t scratch[4];
};
#pragma pack(pop)

// The fields of the drawing context that the span kernels read and write.
struct NGL_DRAW_SPAN_STATE
{
    // First and last pixel of the row (inclusive) and their 16.16
    // fractions (0..0xFFFF).
    int32_t spanLeft;
    int32_t spanRight;
    int32_t spanLeftFraction;
    int32_t spanRightFraction;
    // spanLeft rounded down to even; (spanRight + 1) rounded down to even.
    int32_t spanLeftEven;
    int32_t spanEnd;
    // Colours 1 and 2 at spanLeft, channel x 128 (blue, green, red,
    // fourth), and their per-pixel steps.
    int16_t spanColor1[4];
    int16_t spanColor2[4];
    int16_t spanColor1Step[4];
    int16_t spanColor2Step[4];
    // Pixel 0 of the target's current row and element 0 of the z row.
    uint32_t *targetRow;
    float *zRow;
    // u/w, v/w and 1/w at x = 0 of the row and their steps per pixel.
    float uOverW;
    float vOverW;
    float oneOverW;
    float uOverWStepX;
    float vOverWStepX;
    float oneOverWStepX;
    float texelScale; // applied to u/w and v/w before the division
    float depthScale; // depth = depthScale / (1/w)
    // Row-pointer tables of the texture and of the second texture.
    const uint32_t *const *texRows;
    const uint32_t *const *tex2Rows;
    uint32_t texFormatFlags;
    int32_t tex2Present;
    int32_t texWidth;
    int32_t texHeight;
    uint16_t texWrapMask[2]; // u mask, v mask
    int32_t tex2Weight;      // 0..256
    int32_t transparency;    // 0 = opaque, below 256
    uint32_t primFlags;
    uint32_t renderFlags;
    union
    {
        // x87 kernels: destination weights v x transparency / 256 and
        // source weights v x (256 - transparency) / 256.
        struct
        {
            uint8_t weightTable0[256];
            uint8_t weightTable1[256];
        };
        NGL_SPAN_SSE_STATE sse;
    };
    int32_t clipLeft;
    int32_t clipRight;
    // ((spanEnd - spanLeftEven) / 2 + 1) records.
    NGL_PIXEL_PAIR *spanBuffer;
};

static_assert(sizeof(NGL_SPAN_SSE_STATE) <= 512, "the SSE span fields fit the room of the weight tables");

using NGLDrawSpanKernel = void (*)(NGL_DRAW_SPAN_STATE *span);

// Shade kernels.
void ShadeGouraudFpu(NGL_DRAW_SPAN_STATE *span);
void ShadeTexModulateFpu(NGL_DRAW_SPAN_STATE *span);
void ShadeTexReplaceFpu(NGL_DRAW_SPAN_STATE *span);
void ShadeTexModulateAlphaFpu(NGL_DRAW_SPAN_STATE *span);
void ShadeTexWrapModulateFpu(NGL_DRAW_SPAN_STATE *span);
void ShadeTexWrapModulateAlphaFpu(NGL_DRAW_SPAN_STATE *span);
void ShadeTexWrapDualFpu(NGL_DRAW_SPAN_STATE *span);

// Write kernels.
void WriteSpanDepthFpu(NGL_DRAW_SPAN_STATE *span);
void WriteSpanFpu(NGL_DRAW_SPAN_STATE *span);
void WriteSpanTransparentDepthFpu(NGL_DRAW_SPAN_STATE *span);
void WriteSpanAlphaTestDepthFpu(NGL_DRAW_SPAN_STATE *span);
void WriteSpanAlphaTestTransparentDepthFpu(NGL_DRAW_SPAN_STATE *span);
void WriteSpanAlphaDepthFpu(NGL_DRAW_SPAN_STATE *span);
void WriteSpanAlphaTransparentDepthFpu(NGL_DRAW_SPAN_STATE *span);

// The edge kernel (edge antialiasing).  Without a z row the row's own
// pixels count as drawn.
void AntialiasSpanEdgesFpu(NGL_DRAW_SPAN_STATE *span);
