// Per-pixel surface lighting of the 3D drawing context's SSE build and the
// shading passes that feed it.
//
// A primitive shaded per pixel (surface flag 0x04) has its span shade kernel
// run as the inner kernel of a shading pass: the pass turns the row into
// per-pixel arrays (view-space position, interpolated normal, colour pair,
// texel), hands them to the pixel shader and writes the result back into
// the span buffer before the write kernel runs.  The main pixel shader is
// ShadeSurfacePixels: ambient, directional and point lights with diffuse
// and highlight terms, fog, angle-dependent transparency, the texel before
// or after lighting, in 16-bit lanes (blue, green, red, fourth) with
// saturation.  Normals and view vectors use the processor's approximate
// reciprocal square root (about 12 bits), so results may differ by a step
// between processors.
//
// nglLightVerticesSse lights vertices by the same steps (no texels), with
// the shadow-map test of directional lights and the environment map.
#pragma once

#include "kernels/ngl_draw_context.h"

#include <cstdint>

// The call record of ShadeSurfacePixels: the ray origin (zero for the
// camera), the plane of the surface being shaded (x, y, z, fourth; all
// zero when none: the side is then taken from each pixel's normal), the
// primitive rays must not hit and its triangle index.
struct NGL_SHADING_RECORD
{
    float eye[4];
    float facePlane[4];
    const void *selfObject;
    uint32_t selfIndex;
};

// Replaces each pixel's colour pair (colour 1 = D, colour 2 = S on input)
// by its shaded pair (first colour, added colour).  normals and positions
// hold four floats per pixel, texels one word per pixel or null.  depth is
// the remaining ray depth.  Returns 0.
int32_t ShadeSurfacePixels(NGL_DRAW_CONTEXT *context, const N3D_SURFACE_ATTRIBUTE *surface, const float *normals,
                           const float *positions, NGL_COLOR_PAIR *colors, const uint32_t *texels, uint32_t count,
                           const NGL_SHADING_RECORD *record, uint32_t depth);

// The pixel shader of primitives with any of surface flags 0x10, 0x20,
// 0x40, and the context's default pixel shader: ShadeSurfacePixels with no
// texels, the camera as eye, the given plane (or none) and the primitive
// being drawn.
void SurfacePixelShader(NGL_DRAW_CONTEXT *context, const N3D_SURFACE_ATTRIBUTE *surface, const float *attributes,
                        const float *positions, NGL_COLOR_PAIR *colors, uint32_t count, const float *plane);

// Vertex lighting of the SSE build.  facePlane (x, y, z, d) or null: the
// side a vertex is seen from is p . plane, else p . its normal.
void nglLightVerticesSse(NGL_DRAW_CONTEXT *context, const N3D_SURFACE_ATTRIBUTE *surface, const float *normals,
                         const float *positions, NGL_COLOR_PAIR *pairs, uint32_t count, const float *facePlane);

// The shading passes: span shade kernels that run spanTexelFn as the inner
// kernel, turn the row into the per-pixel arrays and hand them to the
// pixel shader (ShadePass: the span buffer's transmission and colour;
// ShadePassGouraud: the Gouraud colours, the result modulating the inner
// kernel's texels; ShadePassSurface: the Gouraud colours and the texels to
// ShadeSurfacePixels).
void ShadePass(NGL_DRAW_SPAN_STATE *span);
void ShadePassGouraud(NGL_DRAW_SPAN_STATE *span);
void ShadePassSurface(NGL_DRAW_SPAN_STATE *span);
