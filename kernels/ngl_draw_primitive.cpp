// The draw set-up slots of the 3D drawing context without SSE: the span
// table, the target, z and texture views, depth and texture interpolation,
// the kernel choice, and the plane, polygon and mesh walkers.
#include "kernels/ngl_draw_context_slots.h"

#include "kernels/ngl_image_draw_prepare.h"
#include "kernels/ngl_span_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t kStackHeapFirstBlock = 16384;
constexpr uint32_t kStackHeapGrowBlock = 65536;
constexpr uint32_t kNearTexturesAlways = 0x7F000000; // 2^127 as a float
// A vertex with this colour 1 and a zero colour 2 leaves texels as they are, which lets
// ChooseKernels take the replace shade.
constexpr uint32_t kWhitePairColor1 = 0xFFFFFF;
// Bounds the allocations of nglDrawPrimitiveImmediate: 65536 vertices of 16 bytes make 1 MiB, far
// below what a 32-bit size can hold.
constexpr uint32_t kMaxImmediateVertices = 1u << 16;

// Steps back from the span member to the context around it. Only the span inside a context may be
// passed; a copy such as the one MeshWalker saves would lead to unrelated memory.
NGL_DRAW_CONTEXT *ContextOfSpan(NGL_DRAW_SPAN_STATE *span)
{
    return reinterpret_cast<NGL_DRAW_CONTEXT *>(reinterpret_cast<uint8_t *>(span) - offsetof(NGL_DRAW_CONTEXT, span));
}

float BitsFloat(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

bool FullTexture(const NGL_IMAGE_INFO *image)
{
    // The header size is tested before the row table is read, so an image with a shorter header is
    // refused without touching that field.
    return image != nullptr && image->headerSize >= NGL_IMAGE_FULL_HEADER_SIZE && image->bitsPerPixel == 32 &&
           image->rowTable != nullptr && image->width > 0 && image->height > 0;
}

} // namespace

// Fills the target and z views of the walk and the surface-dependent span fields. All checks come
// before the first write, so a return of 3 leaves walk and span as they were. A null surface
// counts as opaque with the second texture at full weight.
int32_t nglDrawViewsSetUp(NGL_DRAW_CONTEXT *context, const N3D_SURFACE_ATTRIBUTE *surface, uint32_t flags)
{
    const NGL_IMAGE_DRAW_CONTEXT *image = context->ImageContext();
    const NGL_IMAGE_INFO *target = image->target;
    if (target == nullptr || target->bitsPerPixel != 32 || target->pixels == nullptr || context->lineBuffer == nullptr ||
        context->columnBuffer12 == nullptr)
        return 3;
    NGL_ROW_WALK &walk = context->walk;
    NGL_DRAW_SPAN_STATE &span = context->span;
    walk.targetPixels = target->pixels;
    walk.targetPitch = target->bytesPerLine;
    const NGL_IMAGE_INFO *z = image->zBuffer;
    if (z != nullptr && z->pixels != nullptr && z->bitsPerPixel == 32 && (flags & NGL_PRIMITIVE_NO_Z) == 0)
    {
        walk.zPixels = z->pixels;
        walk.zPitch = z->bytesPerLine;
    }
    else
    {
        // Without a usable z-buffer the line buffer takes its place, and a pitch of 0 makes every
        // row share that one line. ChooseKernels recognises the missing z by this zero pitch.
        walk.zPixels = context->lineBuffer;
        walk.zPitch = 0;
    }
    walk.scratch = reinterpret_cast<float *>(context->lineBuffer);
    span.spanBuffer = reinterpret_cast<NGL_PIXEL_PAIR *>(context->columnBuffer12);
    span.clipLeft = image->clipLeft;
    span.clipRight = image->clipRight;
    span.renderFlags = context->renderFlags;
    span.transparency = surface != nullptr ? surface->transparency : 0;
    span.tex2Weight = std::max(0, 256 - (surface != nullptr ? surface->tex2Complement : 0));
    span.texelScale = 1.0f;
    return 0;
}

namespace {

// The target and z views and the textures.  3 for a texture that is not a
// full 32-bit image (or a target that is not 32-bit); 0 otherwise.
int32_t TextureSetUp(NGL_DRAW_CONTEXT *context, const N3D_SURFACE_ATTRIBUTE *surface, uint32_t flags,
                     const NGL_IMAGE_INFO *texture, const NGL_IMAGE_INFO *texture2)
{
    const int32_t views = nglDrawViewsSetUp(context, surface, flags);
    if (views != 0)
        return views;
    NGL_DRAW_SPAN_STATE &span = context->span;
    // Cleared before any texture is examined, so a primitive without textures, or one refused
    // below, cannot see the rows of the previous primitive.
    span.texRows = nullptr;
    span.tex2Rows = nullptr;
    span.tex2Present = 0;
    span.texFormatFlags = 0;
    context->drawTexture = context->drawTexture2 = nullptr;
    if (texture != nullptr)
    {
        if (!FullTexture(texture))
            return 3;
        context->drawTexture = texture;
        span.texRows = reinterpret_cast<const uint32_t *const *>(texture->rowTable);
        span.texWidth = texture->width;
        span.texHeight = texture->height;
        span.texWrapMask[0] = uint16_t(texture->widthMask);
        span.texWrapMask[1] = uint16_t(texture->heightMask);
        span.texFormatFlags = texture->format;
    }
    if (texture2 != nullptr)
    {
        if (!FullTexture(texture2))
            return 3;
        context->drawTexture2 = texture2;
        span.tex2Rows = reinterpret_cast<const uint32_t *const *>(texture2->rowTable);
        span.tex2Present = 1;
    }
    return 0;
}

} // namespace

// Sets up depth alone, for a face without texture. On the plane n . P + d = 0 the ray r = (x -
// centreX, y - centreY, scale) has 1/depth = (n . r) / (-d * scale), which is linear in x and y.
// Plane (0, 0, 1, -10) with scale 256 gives 256 / 2560, a depth of 10 everywhere.
bool nglFlatDepthSetUp(NGL_DRAW_CONTEXT *context, const float plane[4], int32_t firstRow, double *doubles)
{
    NGL_DRAW_INTERPOLATION &in = context->interpolation;
    NGL_DRAW_SPAN_STATE &span = context->span;
    const double scale = context->scale;
    const double denominator = -double(plane[3]) * scale;
    // Zero means the plane passes through the eye and is seen edge-on. The negated comparison also
    // refuses NaN, and nothing has been written yet.
    if (!(std::fabs(denominator) > 0) || !std::isfinite(denominator))
        return false;
    for (int i = 0; i < 3; ++i)
        in.normal[i] = plane[i];
    in.minusCentreX = -context->centreX;
    in.firstRowY = float(firstRow - double(context->centreY));
    in.scale = context->scale;
    const double numerator =
        plane[0] * double(in.minusCentreX) + plane[1] * double(in.firstRowY) + plane[2] * scale;
    in.numerator = float(numerator);
    in.denominator = float(denominator);
    in.inverseDenominator = float(1.0 / denominator);
    span.oneOverW = float(numerator / denominator);
    span.oneOverWStepX = float(plane[0] / denominator);
    in.oneOverWStepY = float(plane[1] / denominator);
    span.uOverW = span.vOverW = span.uOverWStepX = span.vOverWStepX = 0.0f;
    in.uOverWStepY = in.vOverWStepY = 0.0f;
    span.depthScale = 1.0f;
    if (doubles != nullptr)
    {
        // Same order as in nglPerspectiveSetUp: u, v and w at the start, their x steps, their y
        // steps, then the depth scale.
        const double values[NGL_INTERPOLATION_DOUBLES] = {
            0, 0, numerator / denominator, 0, 0, plane[0] / denominator, 0, 0, plane[1] / denominator, 1.0};
        std::copy(values, values + NGL_INTERPOLATION_DOUBLES, doubles);
    }
    return true;
}

namespace {

double Dot(const double *a, const double *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

void Cross(const double *a, const double *b, double *out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

} // namespace

// 1/w, u/w and v/w linear on the screen from the texture origin O and its
// axes U and V: with N = U x V and J = O . N a screen point looking along r
// meets the plane at t r with t = J / (r . N).
bool nglPerspectiveSetUp(NGL_DRAW_CONTEXT *context, const float *origin, const float *uAxis, const float *vAxis,
                         int32_t firstRow, double *doubles)
{
    NGL_DRAW_INTERPOLATION &in = context->interpolation;
    NGL_DRAW_SPAN_STATE &span = context->span;
    const double O[3] = {origin[0], origin[1], origin[2]};
    const double U[3] = {uAxis[0], uAxis[1], uAxis[2]};
    const double V[3] = {vAxis[0], vAxis[1], vAxis[2]};
    double N[3], A[3], B[3];
    Cross(U, V, N);
    Cross(V, N, A); // u = (P - O) . A / |N|^2
    Cross(N, U, B); // v = (P - O) . B / |N|^2
    const double J = Dot(O, N), NN = Dot(N, N);
    // J is 0 when the plane holds the eye, and NN is 0 when the axes are parallel or zero; neither
    // gives a usable mapping. NaN fails the negated comparisons.
    if (!(std::fabs(J) < std::ldexp(1.0, 97)) || J == 0 || !(NN > 0) || !std::isfinite(NN))
        return false;
    // The largest component of N divides, keeping the quantities in range.
    double m = N[0];
    // m keeps its sign, which cancels in the depth because w and depthScale are both divided by
    // it. NN > 0 guarantees a component other than 0.
    for (int i = 1; i < 3; ++i)
        if (std::fabs(N[i]) > std::fabs(m))
            m = N[i];
    const double scale = context->scale;
    for (int i = 0; i < 3; ++i)
        in.perspectiveNormal[i] = float(N[i]);
    in.jScale = float(J * scale);
    in.inverseJScale = float(1.0 / (J * scale));
    const double OA = Dot(O, A), OB = Dot(O, B);
    // A linear quantity f(r) = k . r at r = (x - cx, y - cy, scale).
    auto linear = [&](const double *k, double &at, double &stepX, double &stepY) {
        // The value at column 0 of firstRow; stepX and stepY are its change for one column and one
        // row.
        at = k[0] * -double(context->centreX) + k[1] * (firstRow - double(context->centreY)) + k[2] * scale;
        stepX = k[0];
        stepY = k[1];
    };
    double w[3], u[3], v[3];
    double kw[3], ku[3], kv[3];
    for (int i = 0; i < 3; ++i)
    {
        // From u = (t r - O) . A / NN with t = J / (r . N), multiplying by (r . N) / m cancels the
        // division by r . N and leaves a linear form; ku and kv are the coefficients for u and v,
        // and kw those of the common factor.
        kw[i] = N[i] / m;
        ku[i] = (J * A[i] - OA * N[i]) / (NN * m);
        kv[i] = (J * B[i] - OB * N[i]) / (NN * m);
    }
    linear(kw, w[0], w[1], w[2]);
    linear(ku, u[0], u[1], u[2]);
    linear(kv, v[0], v[1], v[2]);
    const double depthScale = J * scale / m;
    // Tested before span is touched, so a refused texture plane leaves its fields alone. For O =
    // (0, 0, 10) with unit x and y axes and scale 256, w is 256 and depthScale 2560, so the depth
    // is 2560 / 256 = 10.
    if (!std::isfinite(depthScale) || !std::isfinite(u[0]) || !std::isfinite(v[0]) || !std::isfinite(w[0]))
        return false;
    span.oneOverW = float(w[0]);
    span.oneOverWStepX = float(w[1]);
    in.oneOverWStepY = float(w[2]);
    span.uOverW = float(u[0]);
    span.uOverWStepX = float(u[1]);
    in.uOverWStepY = float(u[2]);
    span.vOverW = float(v[0]);
    span.vOverWStepX = float(v[1]);
    in.vOverWStepY = float(v[2]);
    span.depthScale = float(depthScale);
    if (doubles != nullptr)
    {
        const double values[NGL_INTERPOLATION_DOUBLES] = {u[0], v[0], w[0], u[1], v[1], w[1],
                                                          u[2], v[2], w[2], depthScale};
        std::copy(values, values + NGL_INTERPOLATION_DOUBLES, doubles);
    }
    return true;
}

namespace {

// The kernels for transparency t and primitive flags f; the walker number
// (0 draws nothing).
uint32_t ChooseKernels(NGL_DRAW_CONTEXT *context, const NGL_PREPARED_PRIMITIVE *record, int32_t t)
{
    NGL_DRAW_SPAN_STATE &span = context->span;
    const bool noZ = context->walk.zPitch == 0;
    uint32_t f = record->surface != nullptr ? record->surfaceFlags : 0;
    if (noZ)
        f |= NGL_PRIMITIVE_NO_Z;
    span.transparency = t;
    span.primFlags = f;
    context->spanShadeFn = context->spanWriteFn = context->spanEdgeFn = nullptr;
    // A transparency of 256 or more leaves nothing to draw; the kernels cleared above stay null,
    // and so they do for a negative value.
    if (t > 255 || t < 0)
        return 0;
    if (t > 0)
        for (int i = 0; i < 256; ++i)
        {
            // Products looked up by colour byte: with t = 64, byte 200 splits into 50 from table 0
            // and 150 from table 1. As both round down, a sum cannot pass 255.
            span.weightTable0[i] = uint8_t((i * t) >> 8);
            span.weightTable1[i] = uint8_t((i * (256 - t)) >> 8);
        }
    const bool edge = (context->renderFlags & NGL_RENDER_EDGE_ANTIALIAS) != 0;
    // The value 3 makes SetWalker pick the walker that keeps z; 1 is the default walker.
    const uint32_t keep = (f & 0x40000) != 0 ? 3 : 1;
    if ((f & N3D_SURFACE_TEXTURED) != 0 && context->drawTexture != nullptr)
    {
        const bool alpha = nglHasAlpha(context->drawTexture);
        bool useEdge = edge;
        uint32_t result = keep;
        if ((f & N3D_SURFACE_WRAPPED) != 0)
        {
            if (alpha)
            {
                context->spanShadeFn = ShadeTexWrapModulateAlphaFpu;
                useEdge = false;
            }
            else
                context->spanShadeFn = span.tex2Present ? ShadeTexWrapDualFpu : ShadeTexWrapModulateFpu;
        }
        else
        {
            // White must hold for all vertices, ignoring the top byte, since one tinted or
            // highlighted vertex would show across the face. Without colour pairs it is taken as
            // not white.
            bool white = record->colorPairs != nullptr;
            for (uint32_t i = 0; white && i < record->vertexCount; ++i)
                white = (record->colorPairs[i].color1 & 0xFFFFFF) == kWhitePairColor1 &&
                        (record->colorPairs[i].color2 & 0xFFFFFF) == 0;
            if (alpha)
                context->spanShadeFn = ShadeTexModulateAlphaFpu;
            else if (white)
                context->spanShadeFn = ShadeTexReplaceFpu;
            else
                context->spanShadeFn = ShadeTexModulateFpu;
            if (alpha || white)
                useEdge = false;
        }
        if (alpha)
        {
            const bool test = (f & N3D_SURFACE_ALPHA_TEST) != 0;
            if (t > 0)
                context->spanWriteFn = test ? WriteSpanAlphaTestTransparentDepthFpu : WriteSpanAlphaTransparentDepthFpu;
            else
                context->spanWriteFn = test ? WriteSpanAlphaTestDepthFpu : WriteSpanAlphaDepthFpu;
        }
        else if (t > 0)
            context->spanWriteFn = WriteSpanTransparentDepthFpu;
        else if (noZ)
        {
            // Only an opaque texture without alpha moves to the walker without z. The other
            // writers stay on walker 1 or 3, for which the views put the line buffer in place of
            // z.
            context->spanWriteFn = WriteSpanFpu;
            result = 2;
        }
        else
            context->spanWriteFn = WriteSpanDepthFpu;
        if (context->spanWriteFn != WriteSpanDepthFpu)
            useEdge = false;
        context->spanEdgeFn = useEdge ? AntialiasSpanEdgesFpu : nullptr;
        return result;
    }

    context->spanShadeFn = ShadeGouraudFpu;
    bool transmits = false;
    // Without a texture, colour 1 says how much of the background shows through, so a single
    // vertex with a non-zero value calls for the blending writer.
    for (uint32_t i = 0; record->colorPairs != nullptr && i < record->vertexCount; ++i)
        transmits = transmits || (record->colorPairs[i].color1 & 0xFFFFFF) != 0;
    if (t > 0)
        context->spanWriteFn = WriteSpanTransparentDepthFpu;
    else if (transmits)
        context->spanWriteFn = WriteSpanAlphaDepthFpu;
    else if (noZ)
    {
        context->spanWriteFn = WriteSpanFpu;
        context->spanEdgeFn = edge ? AntialiasSpanEdgesFpu : nullptr;
        return 2;
    }
    else
    {
        context->spanWriteFn = WriteSpanDepthFpu;
        context->spanEdgeFn = edge ? AntialiasSpanEdgesFpu : nullptr;
    }
    return keep;
}

// Copies the chosen kernels and the row steps into the walk, so it must follow both the kernel
// choice and the interpolation set-up. The edge kernel survives only for the default walker;
// choices 2 and 3 drop it even if ChooseKernels set one.
void SetWalker(NGL_DRAW_CONTEXT *context, uint32_t choice)
{
    NGL_ROW_WALK &walk = context->walk;
    walk.walker = choice == 2 ? NGL_ROW_WALK_NO_Z : choice == 3 ? NGL_ROW_WALK_KEEP_Z : NGL_ROW_WALK_DEFAULT;
    walk.shade = context->spanShadeFn;
    walk.write = context->spanWriteFn;
    walk.edge = walk.walker == NGL_ROW_WALK_DEFAULT ? context->spanEdgeFn : nullptr;
    walk.oneOverWStepY = context->interpolation.oneOverWStepY;
    walk.uOverWStepY = context->interpolation.uOverWStepY;
    walk.vOverWStepY = context->interpolation.vOverWStepY;
}

const NGL_SPAN_TABLE *SpanTable(const NGL_DRAW_CONTEXT *context)
{
    return context->ImageContext()->spanTable;
}

// Walks the rows of the span table from the set-up stored in the context.
int32_t WalkRows(NGL_DRAW_CONTEXT *context)
{
    nglWalkSpanRows(&context->span, SpanTable(context), &context->walk);
    return 0;
}

// The plane's shade kernel: the chosen shade, then fog by depth.
void ShadeAndFog(NGL_DRAW_SPAN_STATE *span)
{
    NGL_DRAW_CONTEXT *context = ContextOfSpan(span);
    context->spanShadeFn(span);
    const float fogScale = context->fogScale;
    if (fogScale == 0.0f)
        return;
    // Each record holds two pixels, starting at the even column: from 4 to a spanEnd of 9 there
    // are (9 - 4) / 2 + 1 = 3 records.
    const int32_t records = (span->spanEnd - span->spanLeftEven) / 2 + 1;
    for (int32_t i = 0; i < records; ++i)
    {
        NGL_PIXEL_PAIR &pair = span->spanBuffer[i];
        for (int pixel = 0; pixel < 2; ++pixel)
        {
            const float depth = pixel == 0 ? pair.depthA : pair.depthB;
            uint8_t *color = pixel == 0 ? pair.colorA : pair.colorB;
            const double scaled = double(depth) * fogScale;
            const int32_t f = std::isfinite(scaled) ? int32_t(std::lrint(std::clamp(scaled, -1e6, 1e6))) : 256;
            for (int k = 0; k < 3; ++k)
            {
                // The remaining weight is halved to 7 bits, so with f = 128 colour 200 over fog
                // 100 becomes 100 + (100 * 64 >> 7) = 150. The fourth byte is left alone.
                const int32_t fog = context->fogColor[k];
                if (f >= 256)
                    color[k] = uint8_t(fog);
                else if (f > 0)
                    color[k] = uint8_t(fog + (((int32_t(color[k]) - fog) * ((256 - f) >> 1)) >> 7));
            }
        }
    }
}

int32_t WalkPlaneRows(NGL_DRAW_CONTEXT *context)
{
    // The fog wrapper goes into a copy, so context->walk keeps the plain shade. spanShadeFn must
    // stay the plain shade too, since ShadeAndFog calls it and would otherwise call itself.
    NGL_ROW_WALK walk = context->walk;
    walk.shade = ShadeAndFog;
    nglWalkSpanRows(&context->span, SpanTable(context), &walk);
    return 0;
}

// The span table of count projected points; false when no row is produced.
bool BuildSpans(NGL_DRAW_CONTEXT *context, const float *points, uint32_t count, const NGL_COLOR_PAIR *colors)
{
    return nglBuildSpans(context, points, count, colors, nullptr);
}

int32_t MeshWalker(NGL_DRAW_CONTEXT *context);

} // namespace

// Picks one pair of textures for the whole mesh. True with null textures means an untextured mesh
// that can still be drawn; false means a textured mesh whose chosen texture is missing, which
// PrepareMesh then leaves undrawn.
bool nglMeshTextures(NGL_DRAW_CONTEXT *context, const NGL_PREPARED_PRIMITIVE *record, const NGL_IMAGE_INFO **texture,
                     const NGL_IMAGE_INFO **texture2)
{
    const N3D_SURFACE_ATTRIBUTE *surface = record->surface;
    *texture = *texture2 = nullptr;
    context->mipScale = 1.0f;
    const bool textured = (record->type & NGL_PRIMITIVE_HAS_TEXCOORDS) != 0 && surface != nullptr &&
                          (record->surfaceFlags & N3D_SURFACE_TEXTURED) != 0;
    if (!textured)
        return true;
    // The nearest face of the bounding box decides, so the far textures are used only when no part
    // of the box is nearer than the limit.
    const bool far = record->mesh.boxMin[2] >= surface->nearTextureDepth;
    *texture = far ? surface->farTexture : surface->texture;
    *texture2 = far ? surface->farTexture2 : surface->texture2;
    // A shift of 1 gives 0.5, so coordinates made for the near texture address a far texture of
    // half the size.
    if (far)
        context->mipScale = std::ldexp(1.0f, -std::clamp(surface->farTextureShift, -30, 30));
    return *texture != nullptr;
}

// For a plane the result points into the caller's planeColors, which must live as long as the
// colours are used; other primitives return the record's own pairs, which may be null. A plane of
// more than five points gets null because the array holds five.
const NGL_COLOR_PAIR *nglPrimitiveSpanColors(const NGL_PREPARED_PRIMITIVE *record, NGL_COLOR_PAIR planeColors[5])
{
    if (record->type != NGL_PRIMITIVE_PLANE)
        return record->colorPairs;
    if (record->projectedCount > 5)
        return nullptr;
    const N3D_SURFACE_ATTRIBUTE *surface = record->surface;
    const NGL_COLOR_PAIR pair = {surface != nullptr ? surface->colorPair[0] : 0,
                                 surface != nullptr ? surface->colorPair[1] : 0};
    std::fill(planeColors, planeColors + 5, pair);
    return planeColors;
}

void nglTexturedPrimitiveState(NGL_DRAW_CONTEXT *context, const NGL_PREPARED_PRIMITIVE *record)
{
    // These replace the values nglDrawViewsSetUp took from the surface, so this must run after it.
    if (record->type != NGL_PRIMITIVE_PLANE)
    {
        context->span.transparency = record->textured.surfaceTransparency;
        context->span.tex2Weight = std::max(0, 256 - record->textured.tex2Complement);
    }
    // The factor in 256ths per unit of depth: 0.01 gives 2.56, and at depth 50 a fog of 128, half
    // of full.
    context->fogScale = record->fogFactor == 0.0f ? 0.0f : std::ldexp(record->fogFactor, 8);
    for (int k = 0; k < 3; ++k)
        context->fogColor[k] = int16_t((record->fogColor >> (8 * k)) & 0xFF);
    context->fogColor[3] = 0;
}

// Clips to the image context's rectangle and fills its one span table, replacing the spans of an
// earlier call. False means no table or no rows.
bool nglBuildSpans(NGL_DRAW_CONTEXT *context, const float *points, uint32_t count, const NGL_COLOR_PAIR *colors,
                   const float *normals)
{
    NGL_IMAGE_DRAW_CONTEXT *image = context->ImageContext();
    if (image->spanTable == nullptr)
        return false;
    const NGL_RECT clip = {image->clipLeft, image->clipTop, image->clipRight, image->clipBottom};
    return nglBuildBandSpanTable(image->spanTable, &clip, count, points, reinterpret_cast<const uint32_t *>(colors),
                                 normals) != nullptr;
}

// Two results must be read together: a non-zero return is an error from textureSetUp, while 0 with
// *ready false means there is nothing to draw. It reads firstRow of the span table, so
// nglBuildSpans must have succeeded for this primitive first.
int32_t nglPrimitiveInterpolationSetUp(NGL_DRAW_CONTEXT *context, const NGL_PREPARED_PRIMITIVE *record,
                                       NGLTextureSetUp textureSetUp, double *doubles, bool *ready)
{
    *ready = false;
    const bool plane = record->type == NGL_PRIMITIVE_PLANE;
    const N3D_SURFACE_ATTRIBUTE *surface = record->surface;
    const int32_t firstRow = context->ImageContext()->spanTable->firstRow;
    const bool textured = plane ? (surface != nullptr && surface->texture != nullptr)
                                : (record->surfaceFlags & N3D_SURFACE_TEXTURED) != 0;
    context->fogScale = 0.0f;
    if (!textured)
    {
        if (plane)
            return 0; // an untextured plane draws nothing
        const int32_t result = textureSetUp(context, surface, record->surfaceFlags, nullptr, nullptr);
        if (result != 0)
            return result;
        *ready = nglFlatDepthSetUp(context, record->facePlane, firstRow, doubles);
        return 0;
    }
    const NGL_IMAGE_INFO *texture = plane ? surface->texture : record->textured.texture;
    const NGL_IMAGE_INFO *texture2 = plane ? surface->texture2 : record->textured.texture2;
    if (texture == nullptr)
        return 0;
    const int32_t result = textureSetUp(context, surface, record->surfaceFlags, texture, texture2);
    if (result != 0)
        return result;
    nglTexturedPrimitiveState(context, record);
    // A plane's point and axes are its texture origin and axes.
    const float *origin = plane ? record->vertices : record->textured.origin;
    const float *uAxis = plane ? record->vertices + 4 : record->textured.uAxis;
    const float *vAxis = plane ? record->vertices + 8 : record->textured.vAxis;
    *ready = nglPerspectiveSetUp(context, origin, uAxis, vAxis, firstRow, doubles);
    return 0;
}

namespace {

// Sets up only what all polygons of the mesh share; MeshWalker does planes and spans at draw time.
// The record is kept by pointer and must stay alive until then.
int32_t PrepareMesh(NGL_DRAW_CONTEXT *context, NGL_PREPARED_PRIMITIVE *record)
{
    const N3D_SURFACE_ATTRIBUTE *surface = record->surface;
    context->currentPrimitive = record;
    const NGL_IMAGE_INFO *texture, *texture2;
    if (!nglMeshTextures(context, record, &texture, &texture2))
        return 0;
    const int32_t result = TextureSetUp(context, surface, record->surfaceFlags, texture, texture2);
    if (result != 0)
        return result;
    context->kernelChoice = ChooseKernels(context, record, record->transparency);
    if (context->kernelChoice != 0)
        context->DrawPreparedPrimitive = MeshWalker;
    return 0;
}

// Spans and interpolation are finished here, so the draw only walks rows. Both sit in the context,
// and preparing another primitive before drawing overwrites them.
int32_t PreparePlaneOrPolygon(NGL_DRAW_CONTEXT *context, NGL_PREPARED_PRIMITIVE *record)
{
    context->currentPrimitive = record;
    if (record->projected == nullptr || record->projectedCount < 3)
        return 0;
    const bool plane = record->type == NGL_PRIMITIVE_PLANE;
    NGL_COLOR_PAIR planeColors[5];
    const NGL_COLOR_PAIR *colors = nglPrimitiveSpanColors(record, planeColors);
    if (colors == nullptr || !BuildSpans(context, record->projected, record->projectedCount, colors))
        return 0;
    bool ready = false;
    const int32_t result = nglPrimitiveInterpolationSetUp(context, record, TextureSetUp, nullptr, &ready);
    if (!ready)
        return result;

    if (plane)
    {
        // Planes bypass ChooseKernels, so the span fields and kernels it would set are written
        // here; the 0 also replaces the surface transparency stored by the views set-up.
        NGL_DRAW_SPAN_STATE &span = context->span;
        span.primFlags = record->surfaceFlags;
        span.transparency = 0;
        context->spanShadeFn = span.tex2Present ? ShadeTexWrapDualFpu : ShadeTexWrapModulateFpu;
        context->spanWriteFn = WriteSpanDepthFpu;
        context->spanEdgeFn = nullptr;
        SetWalker(context, 1);
        context->walk.edge = nullptr;
        context->DrawPreparedPrimitive = WalkPlaneRows;
        return 0;
    }
    context->kernelChoice = ChooseKernels(context, record, record->transparency);
    if (context->kernelChoice == 0)
        return 0;
    SetWalker(context, context->kernelChoice);
    context->DrawPreparedPrimitive = WalkRows;
    return 0;
}

// The mesh drawn polygon by polygon from its index block.
int32_t MeshWalker(NGL_DRAW_CONTEXT *context)
{
    const NGL_PREPARED_PRIMITIVE *record = context->currentPrimitive;
    if (record == nullptr || record->mesh.indexBlock == nullptr || record->vertices == nullptr)
        return 0;
    const uint32_t *block = record->mesh.indexBlock;
    const uint32_t polygons = block[1];
    // Room for the largest polygon and its clipped form.
    const uint32_t largest = nglLargestMeshPolygon(block);
    if (context->stackHeap == nullptr)
        context->stackHeap = nslStackHeapCreate(kStackHeapFirstBlock, kStackHeapGrowBlock, 0);
    NSLSTACKHEAP heap = context->stackHeap;
    if (heap == nullptr || largest == 0)
        return 0;
    // A request for 0 bytes gives a mark; leaving to it on both later exits returns the working
    // memory and keeps what was on the heap before, such as an immediate primitive's record.
    void *mark = nslStackHeapAllocate(heap, 0);
    const uint64_t room = uint64_t(largest) * 2;
    auto *vertices = static_cast<float *>(nslStackHeapAllocate(heap, uint32_t(room * 32)));
    // The vertex and pair blocks hold the source polygon, then the clipped one, each with room for
    // twice the largest polygon: for 4 vertices, room is 8 and clipped starts 32 floats in.
    auto *clipped = vertices + room * 4;
    auto *pairs = static_cast<NGL_COLOR_PAIR *>(nslStackHeapAllocate(heap, uint32_t(room * 16)));
    NGL_COLOR_PAIR *clippedPairs = pairs + room;
    auto *points = static_cast<float *>(nslStackHeapAllocate(heap, uint32_t(room * 8)));
    if (vertices == nullptr || pairs == nullptr || points == nullptr)
    {
        nslStackHeapLeave(heap, mark);
        return 0;
    }
    const bool textured = (context->span.primFlags & N3D_SURFACE_TEXTURED) != 0 && record->mesh.texCoords != nullptr;
    // The set-up and the walk both work on context->span, so each polygon starts again from this
    // copy.
    const NGL_DRAW_SPAN_STATE saved = context->span;
    for (uint32_t i = 0, at = 2; i < polygons; ++i)
    {
        const uint32_t n = block[at];
        const uint32_t *index = block + at + 1;
        // at moves on before any continue, so a skipped polygon does not upset the reading of the
        // next.
        at += n + 1;
        bool inFront = true;
        for (uint32_t k = 0; k < n; ++k)
        {
            std::memcpy(vertices + 4 * k, record->vertices + 4 * size_t(index[k]), 16);
            pairs[k] = record->colorPairs != nullptr ? record->colorPairs[index[k]] : NGL_COLOR_PAIR{0, 0};
            // Stays true only if each vertex is nearer than zNear; such a polygon is dropped
            // whole, and so is one with no vertices.
            inFront = inFront && vertices[4 * k + 2] < context->zNear;
        }
        if (inFront)
            continue;
        float plane[4];
        if (!nglFacePlane(vertices, n, plane))
            continue;
        if ((context->span.primFlags & N3D_SURFACE_ONE_SIDED) != 0)
        {
            bool back;
            if (record->normals != nullptr)
            {
                const float *normal = record->normals + 4 * size_t(index[0]);
                const float side = plane[0] * normal[0] + plane[1] * normal[1] + plane[2] * normal[2];
                // plane[3] is the plane's value at the eye, and side tells whether the plane's
                // normal agrees with the mesh normal. Equal signs put the eye on the side the mesh
                // normal points to, whichever way the polygon winds.
                back = std::signbit(side) != std::signbit(plane[3]);
            }
            else
                back = !(plane[3] > 0); // the eye on the back of the winding
            if (back)
                continue;
        }
        float origin[4], uAxis[4], vAxis[4];
        // Taken from the unclipped polygon, because index refers to the mesh's vertices; the near
        // clip then needs to carry only positions and colours.
        if (textured)
            nglMeshPolygonTextureBasis(context, index, vertices, origin, uAxis, vAxis);
        const float *drawn = vertices;
        const NGL_COLOR_PAIR *drawnPairs = pairs;
        uint32_t count = n;
        bool clip = false;
        for (uint32_t k = 0; k < n; ++k)
            clip = clip || vertices[4 * k + 2] < context->zNear;
        if (clip)
        {
            count = nglClipNearPlane(vertices, nullptr, pairs, n, context->zNear, clipped, nullptr, clippedPairs);
            if (count < 3)
                continue;
            drawn = clipped;
            drawnPairs = clippedPairs;
        }
        nglProjectVertices(points, drawn, count, context->scale, context->centreX, context->centreY);
        if (!BuildSpans(context, points, count, drawnPairs))
            continue;
        // firstRow belongs to the spans just built, so they come first; the interpolation starts
        // at that row.
        const int32_t firstRow = SpanTable(context)->firstRow;
        context->span = saved;
        if (textured ? !nglPerspectiveSetUp(context, origin, uAxis, vAxis, firstRow, nullptr)
                     : !nglFlatDepthSetUp(context, plane, firstRow, nullptr))
            continue;
        SetWalker(context, context->kernelChoice);
        nglWalkSpanRows(&context->span, SpanTable(context), &context->walk);
    }
    nslStackHeapLeave(heap, mark);
    return 0;
}

// Slot 21 of a sprite: the image context's prepared draw.
int32_t DrawSpriteImage(NGL_DRAW_CONTEXT *context)
{
    NGL_IMAGE_DRAW_CONTEXT *image = context->ImageContext();
    image->DrawImage(image);
    return 0;
}

// v in 16.16, rounded; false when no 32-bit word holds it.
bool Fixed16(double v, int32_t *out)
{
    const double scaled = std::nearbyint(v * 65536.0);
    if (!(scaled >= double(INT32_MIN) && scaled <= double(INT32_MAX)))
        return false;
    *out = int32_t(scaled);
    return true;
}

// A point sprite is drawn by the embedded image context: its image mapped
// by the sprite's turn and scale and placed so that the pivot lands on the
// projected centre, z-tested at the sprite's view depth (the z-buffer holds
// view depths as float bits, which order as unsigned words).
int32_t PrepareSprite(NGL_DRAW_CONTEXT *context, const NGL_PREPARED_PRIMITIVE *record)
{
    NGL_IMAGE_INFO *source = record->sprite.image;
    if (source == nullptr)
        return 3;
    NGL_IMAGE_DRAW_CONTEXT *image = context->ImageContext();
    float m[4];
    if (record->projected == nullptr || record->projectedCount < 1 || !nglSpriteMap(record, m))
        return 0;
    // The projected centre includes the image context's origin, which the
    // image draw adds again.
    int32_t centre[2], pivot[2], position[2];
    if (!Fixed16(double(record->projected[0]) - image->originX, &centre[0]) ||
        !Fixed16(double(record->projected[1]) - image->originY, &centre[1]) ||
        !Fixed16(record->sprite.pivot[0], &pivot[0]) || !Fixed16(record->sprite.pivot[1], &pivot[1]))
        return 0;
    for (int k = 0; k < 2; ++k)
    {
        // m maps the pivot by columns: x is pivot[0] * m[0] + pivot[1] * m[2]. With m = {1, 0, 0,
        // 1}, a pivot of 8 and a centre of 100 place the image at 92.
        const double moved = std::nearbyint(double(pivot[0]) * m[k] + double(pivot[1]) * m[2 + k]);
        const double placed = double(centre[k]) - moved;
        if (!(placed >= double(INT32_MIN) && placed <= double(INT32_MAX)))
            return 0;
        position[k] = int32_t(placed);
    }
    const N3D_SURFACE_ATTRIBUTE *surface = record->surface;
    NGL_DRAW_PARAM request = {};
    request.flags = NGL_DRAW_FIXED_POINT | NGL_DRAW_TRANSFORMED;
    if (image->zBuffer != nullptr && (record->surfaceFlags & NGL_PRIMITIVE_NO_Z) == 0)
        request.flags |= NGL_DRAW_Z;
    request.x = position[0];
    request.y = position[1];
    request.source = source;
    request.color1 = surface != nullptr ? surface->colorPair[0] : 0;
    request.color2 = surface != nullptr ? surface->colorPair[1] : 0;
    request.transparency = uint32_t(record->transparency);
    std::memcpy(&request.param32, &record->centroid[2], 4);
    request.matrix = m;
    const int32_t result = image->PrepareDrawImage(image, &request);
    // A refused draw leaves the image context unprepared: draw nothing.
    if (result == 0)
        context->DrawPreparedPrimitive = DrawSpriteImage;
    return result;
}

} // namespace

// Word 1 of the block is the polygon count; from word 2 each polygon is a vertex count followed by
// that many indices. Polygons of 3 and 4 vertices start at words 2 and 6, and the result is 4. A
// block without polygons gives 0, on which MeshWalker draws nothing.
uint32_t nglLargestMeshPolygon(const uint32_t *block)
{
    uint32_t largest = 0;
    for (uint32_t i = 0, at = 2; i < block[1]; ++i)
    {
        largest = std::max(largest, block[at]);
        at += block[at] + 1;
    }
    return largest;
}

// The first three vertices and their coordinates fix the mapping of the whole polygon. Needs
// currentPrimitive set with texture coordinates, and mipScale set by nglMeshTextures, since far
// textures use scaled coordinates: 64 becomes 32 at a scale of 0.5.
void nglMeshPolygonTextureBasis(const NGL_DRAW_CONTEXT *context, const uint32_t *index, const float *vertices,
                                float origin[4], float uAxis[4], float vAxis[4])
{
    const float *texCoords = context->currentPrimitive->mesh.texCoords;
    float coords[6];
    for (int k = 0; k < 3; ++k)
    {
        coords[2 * k] = texCoords[2 * size_t(index[k])] * context->mipScale;
        coords[2 * k + 1] = texCoords[2 * size_t(index[k]) + 1] * context->mipScale;
    }
    nglTextureBasis(vertices, vertices + 4, vertices + 8, coords, origin, uAxis, vAxis);
}

int32_t nglDrawPreparedNotPrepared(NGL_DRAW_CONTEXT *)
{
    return 1;
}

int32_t nglDrawPreparedNothing(NGL_DRAW_CONTEXT *)
{
    return 0;
}

// Starts from a draw slot that does nothing, so each early return leaves a callable slot. The
// prepare function for the primitive's kind replaces it on success.
int32_t nglPrepareDrawPrimitiveFpu(NGL_DRAW_CONTEXT *context, NGL_PREPARED_PRIMITIVE *record)
{
    context->DrawPreparedPrimitive = nglDrawPreparedNothing;
    context->currentPrimitive = nullptr;
    if (record == nullptr)
        return 0;
    if (record->type == NGL_PRIMITIVE_SPRITE)
        return PrepareSprite(context, record);
    if ((record->type & NGL_PRIMITIVE_MESH) != 0)
        return PrepareMesh(context, record);
    return PreparePlaneOrPolygon(context, record);
}

// Builds a surface, vertices and a primitive block from the description, then runs them through
// the context's own prepare, project and set-up slots. It does not draw: the caller runs
// DrawPreparedPrimitive afterwards. A return of 0 may also mean that nothing was prepared.
int32_t nglDrawPrimitiveImmediate(NGL_DRAW_CONTEXT *context, const NGL_POLYGON_DESCRIPTION *description)
{
    context->DrawPreparedPrimitive = nglDrawPreparedNothing;
    if (description == nullptr)
        return 0;
    // The heap is emptied on entry instead of on exit because the prepared record lives there
    // until it is drawn; the next call ends the life of the last one.
    if (context->stackHeap == nullptr)
    {
        context->stackHeap = nslStackHeapCreate(kStackHeapFirstBlock, kStackHeapGrowBlock, 0);
        if (context->stackHeap == nullptr)
            return 0;
    }
    else
        nslStackHeapFree(context->stackHeap);
    NSLSTACKHEAP heap = context->stackHeap;

    const uint32_t flags = description->flags;
    // Kept in the context, not on the stack: the primitive block stores its address, and the block
    // outlives this call.
    N3D_SURFACE_ATTRIBUTE &surface = context->surface;
    std::memset(&surface, 0, sizeof surface);
    surface.flags = (flags & NGL_IMMEDIATE_SURFACE_BITS) | (description->texture != nullptr ? uint32_t(N3D_SURFACE_TEXTURED) : 0u);
    surface.colorPair[0] = description->colorPair[0];
    surface.colorPair[1] = description->colorPair[1];
    surface.texture = surface.farTexture = description->texture;
    surface.texture2 = surface.farTexture2 = description->texture2;
    surface.nearTextureDepth = BitsFloat(kNearTexturesAlways);
    surface.transparency = description->surfaceTransparency;
    surface.tex2Complement = description->tex2Complement;
    surface.lightTransparency = description->transparency;

    const bool quad = (flags & NGL_IMMEDIATE_IMAGE_QUAD) != 0;
    const bool absolute = (flags & NGL_IMMEDIATE_ABSOLUTE) != 0;
    const bool screen = (flags & NGL_IMMEDIATE_SCREEN_DEPTH) != 0;
    uint32_t count;
    const float *coords = nullptr;
    const NGL_COLOR_PAIR *givenPairs = nullptr;
    float corners[8];
    if (quad)
    {
        const NGL_IMAGE_INFO *texture = description->texture;
        if (description->quad.pointCount >= 3 && description->quad.points != nullptr)
        {
            count = description->quad.pointCount;
            coords = description->quad.points;
        }
        else
        {
            if (texture == nullptr)
                return 0;
            // Without at least three given points the quad covers the whole texture: 64 by 32
            // texels give corners from 0, 0 to 63, 31.
            const float w = float(texture->width - 1), h = float(texture->height - 1);
            const float c[8] = {0, 0, w, 0, w, h, 0, h};
            std::memcpy(corners, c, sizeof corners);
            count = 4;
            coords = corners;
        }
        givenPairs = description->quad.colorPairs;
    }
    else
    {
        count = description->polygon.vertexCount;
        coords = description->polygon.texCoords;
        givenPairs = description->polygon.colorPairs;
        if (description->polygon.vertices == nullptr)
            return 0;
    }
    if (count < 3 || count > kMaxImmediateVertices)
        return 0;

    auto *vertices = static_cast<float *>(nslStackHeapAllocate(heap, count * 16));
    auto *primitive = static_cast<uint32_t *>(nslStackHeapAllocate(heap, 16 + count * 16));
    if (vertices == nullptr || primitive == nullptr)
        return 0;
    // Projection adds the centre, so it is taken off absolute positions first and they land where
    // given.
    const float centreX = absolute ? context->centreX : 0.0f;
    const float centreY = absolute ? context->centreY : 0.0f;
    if (quad)
    {
        const float *position = description->quad.position;
        const float px = position[0] - centreX, py = position[1] - centreY;
        // A depth equal to the projection scale makes scale / z equal to 1, so x and y pass
        // through projection unchanged.
        const float pz = screen ? context->scale : position[2];
        for (uint32_t i = 0; i < count; ++i)
        {
            float *v = vertices + 4 * size_t(i);
            // Moves the pivot to the origin, so that the rotation turns about it and the
            // translation carries it to the position.
            v[0] = coords[2 * i] - description->quad.pivot[0];
            v[1] = coords[2 * i + 1] - description->quad.pivot[1];
            v[2] = 0.0f;
            v[3] = 0.0f;
        }
        if (description->quad.rotation != nullptr)
        {
            const float translation[3] = {px, py, pz};
            context->SetModelTransform(context, description->quad.rotation, translation, nullptr);
            context->TransformVertices(context, vertices, vertices, count);
        }
        else
            for (uint32_t i = 0; i < count; ++i)
            {
                vertices[4 * i] += px;
                vertices[4 * i + 1] += py;
                vertices[4 * i + 2] = pz;
            }
    }
    else
        for (uint32_t i = 0; i < count; ++i)
        {
            const float *in = description->polygon.vertices + 4 * size_t(i);
            float *v = vertices + 4 * size_t(i);
            v[0] = in[0] - centreX;
            v[1] = in[1] - centreY;
            v[2] = screen ? context->scale : in[2];
            v[3] = 0.0f;
        }

    const bool textured = description->texture != nullptr && coords != nullptr;
    // Header words: type, surface address, vertex count, zero. Each vertex entry holds its
    // address, a zero word and then u and v, which stay 0 without a texture.
    primitive[0] = textured ? uint32_t(NGL_PRIMITIVE_HAS_TEXCOORDS) : 0u;
    primitive[1] = uint32_t(reinterpret_cast<uintptr_t>(&surface));
    primitive[2] = count;
    primitive[3] = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        uint32_t *entry = primitive + 4 + 4 * size_t(i);
        entry[0] = uint32_t(reinterpret_cast<uintptr_t>(vertices + 4 * size_t(i)));
        entry[1] = 0;
        entry[2] = entry[3] = 0;
        if (textured)
            std::memcpy(entry + 2, coords + 2 * size_t(i), 8);
    }
    // A texture without coordinates cannot be mapped. The flag must go before PreparePrimitive
    // runs, or the face would be taken as textured further on.
    if (!textured)
        surface.flags &= ~uint32_t(N3D_SURFACE_TEXTURED);

    NGL_PREPARED_PRIMITIVE *record = context->PreparePrimitive(context, heap, primitive);
    if (record == nullptr)
        return 0;
    record->transparency = description->transparency;
    if (givenPairs != nullptr && record->colorPairs != nullptr)
        std::memcpy(record->colorPairs, givenPairs, std::min(count, record->vertexCount) * sizeof(NGL_COLOR_PAIR));
    if (context->ProjectPrimitive(context, heap, record) == nullptr)
        return 0;
    NGL_IMAGE_DRAW_CONTEXT *image = context->ImageContext();
    NGL_IMAGE_INFO *zBuffer = image->zBuffer;
    // Hiding the z-buffer during preparation makes nglDrawViewsSetUp fall back to the line buffer;
    // the pointer is put back right after, so later draws on the image context still find it.
    if ((flags & NGL_IMMEDIATE_Z_BUFFER) == 0)
        image->zBuffer = nullptr;
    const int32_t result = context->PrepareDrawPrimitive(context, record);
    image->zBuffer = zBuffer;
    return result;
}
