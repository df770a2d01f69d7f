// The draw set-up of the 3D drawing context's SSE set: the shade kernel
// from the SSE shade tables, the write kernel and its walker from the
// write table, the edge kernel, and, for primitives shaded per pixel
// (surface flag 0x04), the shading pass around the chosen kernel.
#include "kernels/ngl_draw_context_slots.h"
#include "kernels/ngl_ray_trace.h"

#include "kernels/ngl_span_shade_kernels.h"
#include "kernels/ngl_span_table.h"
#include "kernels/ngl_span_walkers.h"
#include "kernels/ngl_span_write_kernels.h"
#include "kernels/ngl_surface_shading.h"

#include <algorithm>
#include <cmath>

namespace {

// The first failure ends the set-up: a nonzero result of the view set-up is passed on unchanged,
// and a failure in the span textures gives 3. Meshes call this directly, while planes and polygons
// hand it to nglPrimitiveInterpolationSetUp as a callback, so both routes depend on this
// signature.
int32_t TextureSetUpSse(NGL_DRAW_CONTEXT *context, const N3D_SURFACE_ATTRIBUTE *surface, uint32_t flags,
                        const NGL_IMAGE_INFO *texture, const NGL_IMAGE_INFO *texture2)
{
    const int32_t views = nglDrawViewsSetUp(context, surface, flags);
    if (views != 0)
        return views;
    NGL_DRAW_SPAN_STATE &span = context->span;
    context->drawTexture = texture;
    context->drawTexture2 = texture != nullptr ? texture2 : nullptr;
    if (nglSetSpanTexturesSse(&span, texture, context->drawTexture2) != 0)
        return 3;
    return 0;
}

bool TakesShaderTransparency(const N3D_SURFACE_ATTRIBUTE *surface)
{
    return surface != nullptr && (surface->lightTransparency != 0 || surface->angleTransparency != 0);
}

// Draft of the kernel choice. ChooseKernelsSse fills it, ChoosePixelShadingSse may change it, and
// the context receives the result only afterwards.
struct Choice
{
    NGLDrawSpanKernel shade;
    // Index into nglSpanWriteTable, whose entry holds both the write kernel and the walker, so
    // changing one bit here can change the walker as well.
    uint32_t writeIndex;
    bool edge;
};

// Per-pixel shading (surface flag 0x04): the shading pass becomes the
// shade kernel, the chosen kernel its inner kernel.
void ChoosePixelShadingSse(NGL_DRAW_CONTEXT *context, const NGL_PREPARED_PRIMITIVE *record, bool textured,
                           uint32_t shadeIndex, Choice &choice)
{
    const uint32_t f = context->span.primFlags;
    context->pixelShaderFn = SurfacePixelShader;
    // A pass whose surface has a transparency of its own draws no edges.
    if (TakesShaderTransparency(record->surface))
        choice.edge = false;
    // The write index stays as it is here, because the caller has already counted the surface's
    // own transparency when it decided whether the primitive is opaque.
    if (!textured)
    {
        context->spanTexelFn = choice.shade;
        choice.shade = ShadePass;
        return;
    }
    const NGLDrawSpanKernel unlit = nglSpanShadeTableUnlit[shadeIndex];
    if ((f & NGL_RENDER_RAY_TRACED) != 0)
    {
        context->spanTexelFn = unlit;
        choice.shade = ShadePassSurface;
        if ((f & N3D_SURFACE_REFRACTION) != 0)
            choice.writeIndex &= ~uint32_t(NGL_WRITE_INDEX_ALPHA | NGL_WRITE_INDEX_TRANSPARENT);
    }
    else if ((f & N3D_SURFACE_TEXEL_AFTER_LIGHTING) != 0)
    {
        context->spanTexelFn = unlit;
        choice.shade = ShadePassGouraud;
    }
    else
    {
        context->spanTexelFn = choice.shade;
        choice.shade = ShadePass;
        // For a textured primitive the caller's index knows the texture's alpha and t, but not the
        // surface's own transparency. That is added here as the alpha bit; an alpha bit the
        // texture already set stays.
        choice.writeIndex &= ~uint32_t(NGL_WRITE_INDEX_TRANSPARENT);
        if (TakesShaderTransparency(record->surface))
            choice.writeIndex |= NGL_WRITE_INDEX_ALPHA;
    }
}

// The kernels for transparency t; the walker number (0 draws nothing).
uint32_t ChooseKernelsSse(NGL_DRAW_CONTEXT *context, const NGL_PREPARED_PRIMITIVE *record, int32_t t)
{
    NGL_DRAW_SPAN_STATE &span = context->span;
    // Without a surface the record's flags are ignored, which sends the primitive down the
    // untextured path and keeps ChoosePixelShadingSse from meeting a null surface.
    uint32_t f = record->surface != nullptr ? record->surfaceFlags : 0;
    if (context->walk.zPitch == 0)
        f |= NGL_PRIMITIVE_NO_Z;
    span.transparency = t;
    span.primFlags = f;
    // Cleared before the range test, so a rejected t leaves no kernel of an earlier primitive
    // behind.
    context->spanShadeFn = context->spanWriteFn = context->spanEdgeFn = nullptr;
    context->spanTexelFn = nullptr;
    context->pixelShaderFn = nullptr;
    if (t > 255 || t < 0)
        return 0;
    const bool perPixel = (f & N3D_SURFACE_PER_PIXEL_SHADING) != 0;
    const bool edgeAsked = (context->renderFlags & NGL_RENDER_EDGE_ANTIALIAS) != 0;
    // Reads drawTexture, so TextureSetUpSse must have run for this primitive first. A textured
    // flag without a texture falls back to the untextured choice.
    const bool textured = (f & N3D_SURFACE_TEXTURED) != 0 && context->drawTexture != nullptr;
    const bool second = span.tex2Present != 0;
    const uint32_t shadeIndex = nglSpanShadeIndex(span.texFormatFlags, f, second, context->renderFlags);
    Choice choice;
    if (textured)
    {
        choice.shade = nglChooseSpanShadeKernel(span.texFormatFlags, f, second, context->renderFlags);
        choice.writeIndex = nglSpanWriteIndex(f, nglHasAlpha(context->drawTexture), t);
        // Edges need bits 1 to 4 of the write index clear: 0x01 or 0x20 would pass, 0x02 or 0x11
        // would not.
        choice.edge = edgeAsked && (choice.writeIndex & 0x1E) == 0;
    }
    else
    {
        choice.shade = nglChooseSpanShadeKernel(0, f & ~uint32_t(N3D_SURFACE_TEXTURED), false, context->renderFlags);
        bool transmits = false;
        // One vertex with any of the low 24 bits of color1 set makes the whole primitive
        // non-opaque: 0x00000100 does, 0xFF000000 does not. Without colour pairs the loop body
        // never runs.
        for (uint32_t i = 0; record->colorPairs != nullptr && i < record->vertexCount; ++i)
            transmits = transmits || (record->colorPairs[i].color1 & 0xFFFFFF) != 0;
        const bool opaque = t == 0 && !transmits && !(perPixel && TakesShaderTransparency(record->surface));
        choice.writeIndex = nglSpanWriteIndex(f, !opaque, t);
        choice.edge = edgeAsked && opaque;
    }
    if (perPixel)
        ChoosePixelShadingSse(context, record, textured, shadeIndex, choice);
    const NGL_SPAN_WRITE_ENTRY &entry = nglSpanWriteTable[choice.writeIndex];
    context->spanShadeFn = choice.shade;
    context->spanWriteFn = entry.write;
    context->spanEdgeFn = choice.edge && entry.walker == NGL_SPAN_WALKER_DEFAULT ? AntialiasSpanEdges : nullptr;
    return entry.walker;
}

// A result of 0 covers both a prepared mesh and one with nothing to draw; in the second case
// DrawPreparedPrimitive keeps the empty draw function set by nglPrepareDrawPrimitiveSse.
int32_t PrepareMeshSse(NGL_DRAW_CONTEXT *context, NGL_PREPARED_PRIMITIVE *record)
{
    context->currentPrimitive = record;
    nglGatherRayCandidates(context, record);
    const NGL_IMAGE_INFO *texture, *texture2;
    if (!nglMeshTextures(context, record, &texture, &texture2))
        return 0;
    const int32_t result = TextureSetUpSse(context, record->surface, record->surfaceFlags, texture, texture2);
    if (result != 0)
        return result;
    context->kernelChoice = ChooseKernelsSse(context, record, record->transparency);
    if (context->kernelChoice != NGL_SPAN_WALKER_NONE)
        context->DrawPreparedPrimitive = MeshWalkerSse;
    return 0;
}

// The polygon's plane turned to the side of its first vertex normal, for
// the side rule of the per-pixel lighting.
void ShaderPlane(const NGL_PREPARED_PRIMITIVE *record, float out[4])
{
    std::copy(record->facePlane, record->facePlane + 4, out);
    if (record->normals == nullptr)
        return;
    const float *n = record->normals;
    // All four values change sign together, so the plane stays the same and only its facing turns.
    // With plane (0, 0, 1, -5) and normal (0, 0, -1) the product is -1 and the result is (0, 0,
    // -1, 5).
    if (out[0] * n[0] + out[1] * n[1] + out[2] * n[2] < 0)
        for (int k = 0; k < 4; ++k)
            out[k] = -out[k];
}

int32_t PreparePlaneOrPolygonSse(NGL_DRAW_CONTEXT *context, NGL_PREPARED_PRIMITIVE *record)
{
    context->currentPrimitive = record;
    if (record->projected == nullptr || record->projectedCount < 3)
        return 0;
    const bool plane = record->type == NGL_PRIMITIVE_PLANE;
    NGL_COLOR_PAIR planeColors[5];
    const NGL_COLOR_PAIR *colors = nglPrimitiveSpanColors(record, planeColors);
    // The row-end normals of a polygon shaded per pixel come with its rows.
    const bool perPixel = !plane && (record->surfaceFlags & N3D_SURFACE_PER_PIXEL_SHADING) != 0;
    if (colors == nullptr || !nglBuildSpans(context, record->projected, record->projectedCount, colors,
                                            perPixel ? record->normals : nullptr))
        return 0;
    double doubles[NGL_INTERPOLATION_DOUBLES];
    bool ready = false;
    // The ready flag, not the result, decides whether to go on: when it is false the result is
    // returned, be it 0 or an error code.
    const int32_t result = nglPrimitiveInterpolationSetUp(context, record, TextureSetUpSse, doubles, &ready);
    if (!ready)
        return result;
    nglStoreSpanInterpolationSse(context, doubles);
    NGL_SPAN_SSE_STATE &sse = context->span.sse;
    ShaderPlane(record, sse.shaderParam);
    sse.currentPrimitiveIndex = 0;

    // A plane bypasses ChooseKernelsSse: its transparency is fixed at 0, it has no edge kernel and
    // it is walked by WalkPlaneSpans, with the shade kernel picked by whether a second texture is
    // present.
    if (plane)
    {
        NGL_DRAW_SPAN_STATE &span = context->span;
        span.primFlags = record->surfaceFlags;
        span.transparency = 0;
        const uint32_t index = NGL_SHADE_INDEX_WRAPPED | (span.tex2Present ? uint32_t(NGL_SHADE_INDEX_SECOND) : 0u);
        context->spanShadeFn = nglSpanShadeTableLit[index];
        context->spanWriteFn = WriteSpanDepth;
        context->spanEdgeFn = nullptr;
        context->DrawPreparedPrimitive = WalkPlaneSpans;
        return 0;
    }
    context->kernelChoice = ChooseKernelsSse(context, record, record->transparency);
    if (context->kernelChoice == NGL_SPAN_WALKER_NONE)
        return 0;
    context->DrawPreparedPrimitive = nglSpanWalkerTable[context->kernelChoice];
    return 0;
}

} // namespace

int32_t nglPrepareDrawPrimitiveSse(NGL_DRAW_CONTEXT *context, NGL_PREPARED_PRIMITIVE *record)
{
    if (record != nullptr && record->type == NGL_PRIMITIVE_SPRITE)
        return nglPrepareDrawPrimitiveFpu(context, record); // sprites go to the image context
    // Installed first, so that every early return below, including those on failure, leaves a draw
    // function that does nothing.
    context->DrawPreparedPrimitive = nglDrawPreparedNothing;
    context->currentPrimitive = nullptr;
    if (record == nullptr)
        return 0;
    if ((record->type & NGL_PRIMITIVE_MESH) != 0)
        return PrepareMeshSse(context, record);
    return PreparePlaneOrPolygonSse(context, record);
}
