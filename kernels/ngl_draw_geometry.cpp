// The geometry slots of the 3D drawing context without SSE: preparing,
// projecting, lighting, bounding and sorting primitives on a stack heap.
#include "kernels/ngl_draw_context_slots.h"
#include "kernels/ngl_surface_shading.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Primitives of more vertices than this are refused (no stack heap could
// hold them sensibly).
constexpr uint32_t kMaxVertices = 1u << 20;

// Primitive words carry addresses in 32 bits. Going through uintptr_t zero-extends the word on a
// 64-bit build, and a zero word becomes a null pointer, which the Prepare functions test for.
template <typename T> T *Pointer(uint32_t word)
{
    return reinterpret_cast<T *>(uintptr_t(word));
}

float WordFloat(uint32_t word)
{
    // The bits are copied, not converted: the word 0x3F800000 reads as 1.0f. memcpy does this
    // without breaking the aliasing rules.
    float f;
    std::memcpy(&f, &word, 4);
    return f;
}

// count items of size bytes from the stack heap, or null.
template <typename T> T *Take(NSLSTACKHEAP heap, uint64_t count)
{
    // The product is formed in 64 bits so that a large count cannot wrap to a small size. The
    // largest vertex array, 2^20 vertices of four floats, is 16 MiB and fits; the limit also keeps
    // the cast to 32 bits below lossless.
    const uint64_t bytes = count * sizeof(T);
    if (bytes > 0x10000000u)
        return nullptr;
    return static_cast<T *>(nslStackHeapAllocate(heap, uint32_t(bytes)));
}

bool Finite3(const float *v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Scales the first three floats to unit length and leaves a fourth alone. Squares are summed in
// double, where no finite float overflows. A zero vector stays as it is instead of being divided
// by zero. (3, 4, 0) has length 5 and becomes (0.6, 0.8, 0).
void Normalise3(float *v)
{
    const double length = std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
    if (length > 0)
        for (int i = 0; i < 3; ++i)
            v[i] = float(v[i] / length);
}

// The state of one prepare or project call. Each failure path returns Cull(), so whatever was
// taken from the stack heap since the mark goes back in one step and needs no separate clean-up.
struct Prepared
{
    NSLSTACKHEAP heap;
    // The result of a zero-byte allocation made before the call's other allocations; Cull leaves
    // the heap at this point. An allocation made before the mark would survive a cull.
    void *mark;
    NGL_PREPARED_PRIMITIVE *record;
    // The SSE build's forms (box-centre centroid, bounding radius, culling
    // and texture-basis thresholds of 1e-13); onScreen is cleared for a mesh
    // kept outside the view.
    bool sse;
    // Set only by nglPreparePrimitiveExSse: a mesh outside the view may still cast a shadow, so
    // PrepareMesh then records the fact in onScreen instead of culling.
    bool keepOutside;
    bool onScreen;

    // Returns null so that callers can write "return p.Cull()". When the mark was taken before the
    // record, as in the prepare calls, the record is gone too and must not be read afterwards.
    NGL_PREPARED_PRIMITIVE *Cull()
    {
        nslStackHeapLeave(heap, mark);
        return nullptr;
    }
};

NGL_PREPARED_PRIMITIVE *NewRecord(Prepared &p, NGL_DRAW_CONTEXT *context, const uint32_t *primitive)
{
    p.record = Take<NGL_PREPARED_PRIMITIVE>(p.heap, 1);
    if (p.record == nullptr)
        return nullptr;
    // Later code relies on the zeroing: arrays a primitive lacks must read as null, as LightRecord
    // and nglGetPrimitivesRect test for them, and the transparency stays 0 unless it is set.
    std::memset(p.record, 0, sizeof *p.record);
    p.record->type = primitive[0];
    p.record->surface = Pointer<const N3D_SURFACE_ATTRIBUTE>(primitive[1]);
    // A primitive without a surface still goes through nglEffectiveSurfaceFlags, with raw flags of
    // 0, so the context has its say in both cases.
    const uint32_t raw = p.record->surface != nullptr ? p.record->surface->flags : 0;
    p.record->surfaceFlags = nglEffectiveSurfaceFlags(context, raw);
    return p.record;
}

// Gives each vertex the same pair, for primitives that bring no colours of their own. Without a
// surface both colours are 0.
void SurfaceColors(const N3D_SURFACE_ATTRIBUTE *surface, NGL_COLOR_PAIR *pairs, uint32_t count)
{
    const NGL_COLOR_PAIR pair = {surface != nullptr ? surface->colorPair[0] : 0,
                                 surface != nullptr ? surface->colorPair[1] : 0};
    std::fill(pairs, pairs + count, pair);
}

// Clears the type bit and the surface flag together, since later code may look at only one of
// them: nglModulatePrimitiveSse, for one, tests just the type bit.
void ClearTexturing(NGL_PREPARED_PRIMITIVE *record)
{
    record->type &= ~uint32_t(NGL_PRIMITIVE_HAS_TEXCOORDS);
    record->surfaceFlags &= ~uint32_t(N3D_SURFACE_TEXTURED);
}

// Needs the coordinates, the surface flag and a surface. The null test here is what lets
// PreparePolygon read the surface's texture fields without testing again.
bool Textured(const NGL_PREPARED_PRIMITIVE *record)
{
    return (record->type & NGL_PRIMITIVE_HAS_TEXCOORDS) != 0 && (record->surfaceFlags & N3D_SURFACE_TEXTURED) != 0 &&
           record->surface != nullptr;
}

// Reads a mesh laid out as count in word 2, vertex and normal pointers in words 4 and 5, then two
// attribute words per vertex from word 6, then the index block. The arrays are copied to the stack
// heap, so the record does not point into the caller's data. The view test comes before the
// remaining copies, so a rejected mesh costs only its vertices.
NGL_PREPARED_PRIMITIVE *PrepareMesh(NGL_DRAW_CONTEXT *context, Prepared &p, const uint32_t *primitive)
{
    NGL_PREPARED_PRIMITIVE *record = p.record;
    const uint32_t count = primitive[2];
    const float *vertices = Pointer<const float>(primitive[4]);
    const float *normals = Pointer<const float>(primitive[5]);
    const uint32_t *attributes = primitive + 6;
    if (count == 0 || count > kMaxVertices || vertices == nullptr)
        return p.Cull();
    float *copy = Take<float>(p.heap, uint64_t(count) * 4);
    if (copy == nullptr)
        return p.Cull();
    std::memcpy(copy, vertices, size_t(count) * 16);
    double sum[3] = {0, 0, 0};
    for (uint32_t i = 0; i < count; ++i)
    {
        // Bounds and checks are taken from the copy, so they describe exactly the vertices the
        // record keeps. One coordinate that is not finite culls the whole mesh.
        const float *v = copy + 4 * size_t(i);
        if (!Finite3(v))
            return p.Cull();
        for (int k = 0; k < 3; ++k)
        {
            // The box is compared through integer depth keys, like the depth tests further down.
            // The record starts zeroed, so the first vertex must seed both corners; otherwise the
            // box would always include the origin.
            const int32_t key = nglDepthKey(v[k]);
            if (key < nglDepthKey(record->mesh.boxMin[k]) || i == 0)
                record->mesh.boxMin[k] = v[k];
            if (key > nglDepthKey(record->mesh.boxMax[k]) || i == 0)
                record->mesh.boxMax[k] = v[k];
            sum[k] += v[k];
        }
    }
    const float *mn = record->mesh.boxMin, *mx = record->mesh.boxMax;
    // The two builds place the centroid differently. For x values 0, 0 and 3 the SSE form takes
    // the middle of the box, 1.5, and the other the mean of the vertices, 1.
    if (p.sse)
    {
        double diagonal = 0;
        for (int k = 0; k < 3; ++k)
        {
            record->centroid[k] = float((double(mn[k]) + mx[k]) * 0.5);
            const double side = double(mx[k]) - mn[k];
            diagonal += side * side;
        }
        record->spare = 0;
        // Half the box diagonal: a box of 2 by 2 by 1 has diagonal 3 and radius 1.5. The other
        // build leaves the radius at 0.
        record->mesh.radius = float(std::sqrt(diagonal) * 0.5);
    }
    else
        for (int k = 0; k < 3; ++k)
            record->centroid[k] = float(sum[k] / count);

    const NGL_IMAGE_DRAW_CONTEXT *image = context->ImageContext();
    // The box is projected at its farthest depth, where its corners come closest to the centre.
    // With scale 100 and depths 2 to 10, x = -4 lands 40 left of the centre at depth 10 but 200
    // left at depth 2. So while the centre lies inside the clip rectangle, a box in front of the
    // eye that misses there misses at its nearer depths too.
    const float factor = context->scale / mx[2];
    p.onScreen = nglDepthKey(mn[2]) < nglDepthKey(context->zFar) && nglDepthKey(mx[2]) > nglDepthKey(context->zNear) &&
                 mx[0] * factor + context->centreX >= float(image->clipLeft) &&
                 mx[1] * factor + context->centreY >= float(image->clipTop) &&
                 mn[0] * factor + context->centreX < float(image->clipRight) &&
                 mn[1] * factor + context->centreY < float(image->clipBottom);
    if (!p.onScreen && !p.keepOutside)
        return p.Cull();

    record->vertexCount = count;
    record->vertices = copy;
    // The type bit survives only when there is an array to go with it, so later code can trust
    // either one. Mesh normals are copied as given, whereas PreparePolygon normalises its own.
    if ((record->type & NGL_PRIMITIVE_HAS_NORMALS) != 0 && normals != nullptr)
    {
        record->normals = Take<float>(p.heap, uint64_t(count) * 4);
        if (record->normals == nullptr)
            return p.Cull();
        std::memcpy(record->normals, normals, size_t(count) * 16);
    }
    else
        record->type &= ~uint32_t(NGL_PRIMITIVE_HAS_NORMALS);
    if (Textured(record))
    {
        float *coords = Take<float>(p.heap, uint64_t(count) * 2);
        if (coords == nullptr)
            return p.Cull();
        std::memcpy(coords, attributes, size_t(count) * 8);
        record->mesh.texCoords = coords;
    }
    else
        ClearTexturing(record);

    // The attribute pairs take up their space whatever the type bits say, so the block's place
    // depends on the count alone: with 3 vertices it starts at word 6 + 2 * 3 = 12.
    const uint32_t *block = attributes + 2 * size_t(count);
    // The first call, without a destination, only yields the size in bytes; the second fills the
    // allocation. Both must get the same block and count, or the size would not match what is
    // written.
    const uint32_t bytes = nglCopyValidIndexBlock(block, count, nullptr);
    uint32_t *indices = Take<uint32_t>(p.heap, bytes / 4);
    if (indices == nullptr)
        return p.Cull();
    nglCopyValidIndexBlock(block, count, indices);
    record->mesh.indexBlock = indices;

    // The pairs get an array of their own because lighting and modulation change them per
    // primitive. The attribute words hold either texture coordinates or colours, so they are read
    // as colours only when the type claims no coordinates.
    record->colorPairs = Take<NGL_COLOR_PAIR>(p.heap, count);
    if (record->colorPairs == nullptr)
        return p.Cull();
    if ((record->type & NGL_PRIMITIVE_HAS_COLORS) != 0 && (record->type & NGL_PRIMITIVE_HAS_TEXCOORDS) == 0)
        std::memcpy(record->colorPairs, attributes, size_t(count) * 8);
    else
        SurfaceColors(record->surface, record->colorPairs, count);
    return record;
}

// Reads a sprite: pointers to position and size in words 4 and 5, the transparency in word 8 and
// an optional image in word 10. It is handled as a single vertex with half extents in pixels.
NGL_PREPARED_PRIMITIVE *PrepareSprite(NGL_DRAW_CONTEXT *context, Prepared &p, const uint32_t *primitive)
{
    NGL_PREPARED_PRIMITIVE *record = p.record;
    const float *position = Pointer<const float>(primitive[4]);
    const float *size = Pointer<const float>(primitive[5]);
    if (position == nullptr || size == nullptr || !Finite3(position))
        return p.Cull();
    std::memcpy(record->centroid, position, 12);
    const int32_t depth = nglDepthKey(size[2]);
    if (depth < nglDepthKey(context->zNear) || depth > nglDepthKey(context->zFar))
        return p.Cull();
    const float factor = context->scale / position[2];
    // The primitive's own image wins; without one the surface's texture is used, and with neither
    // the record's texture stays null.
    NGL_IMAGE_INFO *image = Pointer<NGL_IMAGE_INFO>(primitive[10]);
    if (image == nullptr && record->surface != nullptr)
        image = record->surface->texture;
    record->textured.texture = image;
    record->words[1] = primitive[6];
    record->words[2] = primitive[7];
    // The size counts as half extents: with scale 320 and depth 4 the factor is 80, so a size of
    // 0.5 reaches 40 pixels to each side of the centre.
    const float half[2] = {size[0] * factor, size[1] * factor};
    // The two floats are stored as raw bits in words 3 and 4. nglGetPrimitivesRect copies them
    // back the same way, so the two places must change together.
    std::memcpy(&record->words[3], half, 8);
    record->words[5] = primitive[9];
    record->transparency = int32_t(primitive[8]);
    record->vertexCount = 1;
    record->vertices = Take<float>(p.heap, 4);
    // The room for the projected point is taken here, because ProjectAny writes a sprite's point
    // into it without allocating.
    record->projected = Take<float>(p.heap, 2);
    if (record->vertices == nullptr || record->projected == nullptr)
        return p.Cull();
    std::memcpy(record->vertices, position, 12);
    record->vertices[3] = 0.0f;
    return record;
}

// A plane is a point and two direction vectors. The record stores them as three vertices, but only
// the first is a position. There is no view test here: ProjectAny finds out what part of the
// screen the plane covers.
NGL_PREPARED_PRIMITIVE *PreparePlane(Prepared &p, const uint32_t *primitive)
{
    NGL_PREPARED_PRIMITIVE *record = p.record;
    const float *point = Pointer<const float>(primitive[4]);
    const float *a = Pointer<const float>(primitive[5]);
    const float *b = Pointer<const float>(primitive[6]);
    if (point == nullptr || a == nullptr || b == nullptr || !Finite3(point) || !Finite3(a) || !Finite3(b))
        return p.Cull();
    float *v = Take<float>(p.heap, 12);
    if (v == nullptr)
        return p.Cull();
    const float *in[3] = {point, a, b};
    for (int i = 0; i < 3; ++i)
    {
        std::memcpy(v + 4 * i, in[i], 12);
        v[4 * i + 3] = 0.0f;
    }
    record->vertexCount = 3;
    record->vertices = v;
    // The normal is a x b: a = (1, 0, 0) and b = (0, 1, 0) give (0, 0, 1), and a point at (0, 0,
    // 5) then gives d = -5.
    double n[3] = {double(a[1]) * b[2] - double(a[2]) * b[1], double(a[2]) * b[0] - double(a[0]) * b[2],
                   double(a[0]) * b[1] - double(a[1]) * b[0]};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Parallel or very short directions have no usable normal. The comparison is negated so that a
    // NaN length is culled as well.
    if (!(length >= std::ldexp(1.0, -24)) || !std::isfinite(length))
        return p.Cull();
    for (int i = 0; i < 3; ++i)
        record->facePlane[i] = float(n[i] / length);
    record->facePlane[3] =
        -(record->facePlane[0] * point[0] + record->facePlane[1] * point[1] + record->facePlane[2] * point[2]);
    std::memcpy(record->centroid, point, 12);
    return record;
}

// The SSE build's face plane: culled only when the normal's squared length,
// or |d| against the first vertex's distance, is below 1e-13.  A first
// vertex at the eye (distance 0, or not finite) is culled too: the ratio
// then says nothing.
bool SseFacePlane(const float *vertices, uint32_t count, float plane[4])
{
    // The plane is taken from vertex 0 and two more that the index helpers choose for the count;
    // the other vertices have no influence on it.
    const float *v0 = vertices, *vj = vertices + 4 * size_t(nglFaceIndexJ(count));
    const float *vk = vertices + 4 * size_t(nglFaceIndexK(count));
    const double a[3] = {double(vj[0]) - v0[0], double(vj[1]) - v0[1], double(vj[2]) - v0[2]};
    const double b[3] = {double(vk[0]) - v0[0], double(vk[1]) - v0[1], double(vk[2]) - v0[2]};
    const double n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    const double squared = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    // Written as a negated >= so that NaN fails too. The square root is taken only after this
    // test.
    if (!(squared >= 1e-13) || !std::isfinite(squared))
        return false;
    const double length = std::sqrt(squared);
    for (int i = 0; i < 3; ++i)
        plane[i] = float(n[i] / length);
    plane[3] = -(plane[0] * v0[0] + plane[1] * v0[1] + plane[2] * v0[2]);
    const double distance = std::sqrt(double(v0[0]) * v0[0] + double(v0[1]) * v0[1] + double(v0[2]) * v0[2]);
    // |d| / distance is the sine of the angle between the plane and the line from the eye to the
    // first vertex. A face seen straight on gives 1: normal (0, 0, 1) and vertex (0, 0, 5) have
    // |d| = 5 and distance 5. An edge-on face tends to 0.
    return distance > 0 && std::fabs(plane[3]) / distance >= 1e-13;
}

// Reads a polygon of four words per vertex from word 4: vertex pointer, normal pointer, and two
// words that are either colours or texture coordinates. Vertex 2's normal pointer is therefore
// word 4 + 8 + 1 = 13. The face plane must be known before the normals, which fall back on it.
NGL_PREPARED_PRIMITIVE *PreparePolygon(Prepared &p, const uint32_t *primitive)
{
    NGL_PREPARED_PRIMITIVE *record = p.record;
    const N3D_SURFACE_ATTRIBUTE *surface = record->surface;
    const uint32_t count = primitive[2];
    if (count < 3 || count > kMaxVertices)
        return p.Cull();
    const uint32_t *entries = primitive + 4;
    float *vertices = Take<float>(p.heap, uint64_t(count) * 4);
    float *normals = Take<float>(p.heap, uint64_t(count) * 4);
    NGL_COLOR_PAIR *pairs = Take<NGL_COLOR_PAIR>(p.heap, count);
    if (vertices == nullptr || normals == nullptr || pairs == nullptr)
        return p.Cull();
    double sum[3] = {0, 0, 0};
    for (uint32_t i = 0; i < count; ++i)
    {
        const float *v = Pointer<const float>(entries[4 * size_t(i)]);
        if (v == nullptr || !Finite3(v))
            return p.Cull();
        float *out = vertices + 4 * size_t(i);
        std::memcpy(out, v, 12);
        // Only 12 bytes are copied from the caller, so the fourth float has to be set here; heap
        // memory is not cleared by Take.
        out[3] = 0.0f;
        for (int k = 0; k < 3; ++k)
            sum[k] += v[k];
    }
    record->vertexCount = count;
    record->vertices = vertices;
    for (int k = 0; k < 3; ++k)
        record->centroid[k] = float(sum[k] / count);
    // The || belongs to the second branch only: the SSE form makes its own edge-on test, while the
    // other build asks nglPlaneThroughEye with the centroid.
    if (p.sse ? !SseFacePlane(vertices, count, record->facePlane)
              : !nglFacePlane(vertices, count, record->facePlane) ||
                    nglPlaneThroughEye(record->facePlane, record->centroid))
        return p.Cull();
    const float *plane = record->facePlane;

    if ((record->type & NGL_PRIMITIVE_HAS_NORMALS) != 0)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            const float *n = Pointer<const float>(entries[4 * size_t(i) + 1]);
            float *out = normals + 4 * size_t(i);
            // A missing or non-finite normal is replaced by the face normal for that vertex alone;
            // the polygon is kept.
            if (n != nullptr && Finite3(n))
                std::memcpy(out, n, 12);
            else
                std::memcpy(out, plane, 12);
            out[3] = 0.0f;
        }
        if ((record->surfaceFlags & N3D_SURFACE_ONE_SIDED) != 0)
        {
            // The first vertex normal tells which way the face normal should point. The eye is at
            // the origin, so plane[3] is its signed distance from the plane. For a face at z = 5
            // with normal (0, 0, -1), d is 5: a vertex normal (0, 0, -1) gives side 1 and is kept,
            // (0, 0, 1) gives -1 and is culled.
            const float side = plane[0] * normals[0] + plane[1] * normals[1] + plane[2] * normals[2];
            if (std::signbit(side) != std::signbit(plane[3]))
                return p.Cull();
        }
        for (uint32_t i = 0; i < count; ++i)
            Normalise3(normals + 4 * size_t(i));
    }
    else
        for (uint32_t i = 0; i < count; ++i)
        {
            // A polygon always ends up with normals, so a flat one can be lit like the others. A
            // mesh without normals, by contrast, keeps a null pointer and LightRecord skips it.
            std::memcpy(normals + 4 * size_t(i), plane, 12);
            normals[4 * size_t(i) + 3] = 0.0f;
        }
    record->normals = normals;

    if ((record->type & NGL_PRIMITIVE_HAS_COLORS) != 0 && (record->type & NGL_PRIMITIVE_HAS_TEXCOORDS) == 0)
        for (uint32_t i = 0; i < count; ++i)
            pairs[i] = {entries[4 * size_t(i) + 2], entries[4 * size_t(i) + 3]};
    else
        SurfaceColors(surface, pairs, count);
    record->colorPairs = pairs;

    if (Textured(record))
    {
        // The texture mapping is fixed by three corners, the same ones SseFacePlane uses;
        // coordinates of the other vertices are ignored.
        const uint32_t j = nglFaceIndexJ(count), k = nglFaceIndexK(count);
        const uint32_t at[3] = {0, j, k};
        float coords[6];
        for (int i = 0; i < 3; ++i)
        {
            coords[2 * i] = WordFloat(entries[4 * size_t(at[i]) + 2]);
            coords[2 * i + 1] = WordFloat(entries[4 * size_t(at[i]) + 3]);
        }
        nglTextureBasis(vertices, vertices + 4 * size_t(j), vertices + 4 * size_t(k), coords,
                        record->textured.origin, record->textured.uAxis, record->textured.vAxis, p.sse);
        // The near or far texture is chosen once for the whole polygon, by the depth of its
        // centroid, and both texture layers follow that choice.
        const bool far = record->centroid[2] >= surface->nearTextureDepth;
        if (far)
        {
            // The shift is a power of two: -1 halves the axes and 2 makes them four times as long.
            // The clamp keeps the factor a finite, nonzero float for extreme values.
            const float factor = std::ldexp(1.0f, std::clamp(surface->farTextureShift, -30, 30));
            for (int i = 0; i < 3; ++i)
            {
                record->textured.uAxis[i] *= factor;
                record->textured.vAxis[i] *= factor;
            }
        }
        record->textured.texture = far ? surface->farTexture : surface->texture;
        record->textured.texture2 = far ? surface->farTexture2 : surface->texture2;
        record->textured.surfaceTransparency = surface->transparency;
        record->textured.tex2Complement = surface->tex2Complement;
        // When the surface has an angle transparency, the record's transparency keeps the 0 from
        // NewRecord.
        if (surface->angleTransparency == 0)
            record->transparency = surface->lightTransparency;
        // Without an image the polygon is drawn by its colours, which were filled in above for
        // this case too.
        if (record->textured.texture == nullptr)
            ClearTexturing(record);
    }
    else
        ClearTexturing(record);
    return record;
}

// The part of the clip rectangle where the plane lies in front of the
// eye: a screen point (x, y) looks along r = (x - cx, y - cy, scale), and
// meets the plane n.p + d = 0 in front when -d * (n . r) > 0.
uint32_t PlaneScreenPolygon(const NGL_DRAW_CONTEXT *context, const float plane[4], float *out)
{
    const NGL_IMAGE_DRAW_CONTEXT *image = context->ImageContext();
    // The right and bottom bounds are inclusive pixels, so the corners lie one beyond them:
    // clipRight 639 gives an edge at 640.
    const double corners[4][2] = {{double(image->clipLeft), double(image->clipTop)},
                                  {double(image->clipRight) + 1, double(image->clipTop)},
                                  {double(image->clipRight) + 1, double(image->clipBottom) + 1},
                                  {double(image->clipLeft), double(image->clipBottom) + 1}};
    // This value is linear in the screen position. It is therefore enough to evaluate it at the
    // corners, and a crossing can be interpolated exactly along an edge.
    auto side = [&](const double *c) {
        return -double(plane[3]) * (plane[0] * (c[0] - context->centreX) + plane[1] * (c[1] - context->centreY) +
                                    plane[2] * double(context->scale));
    };
    uint32_t written = 0;
    for (int i = 0; i < 4; ++i)
    {
        // Walks the edges a to b, starting with the one from corner 3 to corner 0. Each edge emits
        // its crossing, if any, and then its end corner when that is in front, which keeps the
        // output in order around the outline.
        const double *a = corners[(i + 3) % 4], *b = corners[i];
        const double sa = side(a), sb = side(b);
        if ((sa > 0) != (sb > 0))
        {
            // The signs differ here, so the divisor cannot be 0. With sa = 3 and sb = -1, t is
            // 0.75, three quarters of the way to b.
            const double t = sa / (sa - sb);
            out[2 * written] = float(a[0] + (b[0] - a[0]) * t);
            out[2 * written + 1] = float(a[1] + (b[1] - a[1]) * t);
            ++written;
        }
        if (sb > 0)
        {
            out[2 * written] = float(b[0]);
            out[2 * written + 1] = float(b[1]);
            ++written;
        }
    }
    // One straight cut through a rectangle leaves nothing or 3 to 5 points, hence the ten floats
    // that ProjectAny provides.
    return written;
}

// Compares the bounding box of the points with the clip rectangle, so it can keep a polygon that
// only passes near a corner but does not reject one that overlaps. count must be at least 1, as
// the first point is read at once.
bool OutsideClip(const NGL_DRAW_CONTEXT *context, const float *points, uint32_t count)
{
    const NGL_IMAGE_DRAW_CONTEXT *image = context->ImageContext();
    float minX = points[0], maxX = points[0], minY = points[1], maxY = points[1];
    for (uint32_t i = 1; i < count; ++i)
    {
        minX = std::min(minX, points[2 * i]);
        maxX = std::max(maxX, points[2 * i]);
        minY = std::min(minY, points[2 * i + 1]);
        maxY = std::max(maxY, points[2 * i + 1]);
    }
    return !(maxX >= float(image->clipLeft) && minX < float(image->clipRight) + 1 &&
             maxY >= float(image->clipTop) && minY < float(image->clipBottom) + 1);
}

} // namespace

namespace {

// Sprites and planes are recognised by their exact type word, meshes by a bit, and anything else
// is taken as a polygon. The exact tests must come first, before the bit is looked at.
NGL_PREPARED_PRIMITIVE *PrepareAny(NGL_DRAW_CONTEXT *context, Prepared &p, const uint32_t *primitive)
{
    if (NewRecord(p, context, primitive) == nullptr)
        return p.Cull();
    const uint32_t type = primitive[0];
    if (type == NGL_PRIMITIVE_SPRITE)
        return PrepareSprite(context, p, primitive);
    if (type == NGL_PRIMITIVE_PLANE)
        return PreparePlane(p, primitive);
    if ((type & NGL_PRIMITIVE_MESH) != 0)
        return PrepareMesh(context, p, primitive);
    return PreparePolygon(p, primitive);
}

} // namespace

NGL_PREPARED_PRIMITIVE *nglPreparePrimitiveFpu(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap, const uint32_t *primitive)
{
    if (heap == nullptr || primitive == nullptr)
        return nullptr;
    // The mark must be taken before PrepareAny allocates the record, so that a cull returns the
    // record as well.
    Prepared p = {heap, nslStackHeapAllocate(heap, 0), nullptr, false, false, true};
    return PrepareAny(context, p, primitive);
}

NGL_PREPARED_PRIMITIVE *nglPreparePrimitiveSse(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap, const uint32_t *primitive)
{
    if (heap == nullptr || primitive == nullptr)
        return nullptr;
    Prepared p = {heap, nslStackHeapAllocate(heap, 0), nullptr, true, false, true};
    return PrepareAny(context, p, primitive);
}

// Prepares in the SSE form but keeps meshes outside the view, and reports through outFlags what
// the primitive is needed for: 1 on screen, 2 casts no shadow, 4 not deferred. When null is
// returned, the word reads 0.
NGL_PREPARED_PRIMITIVE *nglPreparePrimitiveExSse(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap,
                                                 const uint32_t *primitive, uint32_t *outFlags)
{
    uint32_t scratch;
    uint32_t *out = outFlags != nullptr ? outFlags : &scratch;
    *out = 0;
    if (heap == nullptr || primitive == nullptr)
        return nullptr;
    Prepared p = {heap, nslStackHeapAllocate(heap, 0), nullptr, true, true, true};
    NGL_PREPARED_PRIMITIVE *record = PrepareAny(context, p, primitive);
    if (record == nullptr)
        return nullptr;
    // Sprites and planes take no part in shadows or deferral and report a fixed 6. For them this
    // does not mean dropped: the record is returned.
    if (record->type == NGL_PRIMITIVE_SPRITE || record->type == NGL_PRIMITIVE_PLANE)
    {
        *out = 6;
        return record;
    }
    const uint32_t rayFlags = context->rayParameters.rayFlags, flags = record->surfaceFlags;
    // Only PrepareMesh clears onScreen, so a polygon always has bit 1 here and cannot be dropped
    // by the test for 6 below.
    uint32_t word = p.onScreen ? 1 : 0;
    if (!((rayFlags & 0x01) != 0 && (flags & 0x01000000) == 0))
        word |= 2; // not a shadow caster
    // Deferral needs one of the ray flags 0x30 and surface bit 0x4000000 clear; with ray flag 0x40
    // the surface must also opt in through 0x8000000. Ray flags 0x50 with surface flags 0
    // therefore set bit 4, and with 0x8000000 they do not.
    if ((rayFlags & 0x30) == 0 || (flags & 0x4000000) != 0 || ((rayFlags & 0x40) != 0 && (flags & 0x8000000) == 0))
        word |= 4; // not deferred
    if (word == 6)
        return p.Cull(); // off screen, casts nothing, not deferred: dropped
    *out = word;
    return record;
}

NGL_PREPARED_PRIMITIVE *nglPreparePrimitiveExFpu(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap,
                                                 const uint32_t *primitive, uint32_t *outFlags)
{
    // This build offers neither ray-traced use, so the word is 6 for all primitives, even when
    // null is returned.
    if (outFlags != nullptr)
        *outFlags = 6;
    return nglPreparePrimitiveFpu(context, heap, primitive);
}

namespace {

void Project(const NGL_DRAW_CONTEXT *context, bool sse, float *points, const float *vertices, uint32_t count)
{
    if (sse)
        nglProjectVerticesSse(points, vertices, count, context->scale, context->centreX, context->centreY);
    else
        nglProjectVertices(points, vertices, count, context->scale, context->centreX, context->centreY);
}

// Vertex lighting of a projected record: the SSE build leaves primitives
// shaded per pixel (surface flag 0x04) to the span stage.
void LightRecord(NGL_DRAW_CONTEXT *context, bool sse, NGL_PREPARED_PRIMITIVE *record)
{
    // Without normals or a surface there is nothing to light by, and the pairs keep the colours
    // that preparation gave them.
    if (record->normals == nullptr || record->surface == nullptr || record->colorPairs == nullptr)
        return;
    if (!sse)
        nglLightVerticesFpu(&context->lights, record->surface, record->normals, record->vertices,
                            record->colorPairs, record->vertexCount);
    else if ((record->surfaceFlags & N3D_SURFACE_PER_PIXEL_SHADING) == 0)
        nglLightVerticesSse(context, record->surface, record->normals, record->vertices, record->colorPairs,
                            record->vertexCount, nullptr);
}

// Completes a prepared record with its screen points, and with vertex lighting for meshes and
// polygons. After a null return the record must not be used again: its arrays may already lie in
// heap space that was given back.
NGL_PREPARED_PRIMITIVE *ProjectAny(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap, NGL_PREPARED_PRIMITIVE *record,
                                   bool sse)
{
    if (heap == nullptr || record == nullptr)
        return nullptr;
    // The mark is taken after the record exists, so a cull here releases only what projection
    // itself allocated.
    Prepared p = {heap, nslStackHeapAllocate(heap, 0), record, sse, false, true};
    const uint32_t type = record->type;
    if (type == NGL_PRIMITIVE_SPRITE)
    {
        const int32_t depth = nglDepthKey(record->centroid[2]);
        if (depth < nglDepthKey(context->zNear) || depth > nglDepthKey(context->zFar))
            return p.Cull();
        Project(context, sse, record->projected, record->vertices, 1);
        record->projectedCount = 1;
        return record;
    }
    if (type == NGL_PRIMITIVE_PLANE)
    {
        float *points = Take<float>(heap, 10);
        // A plane through the eye has d = 0, so it is seen edge-on and covers no area of the
        // screen.
        if (points == nullptr || record->facePlane[3] == 0.0f)
            return p.Cull();
        const uint32_t count = PlaneScreenPolygon(context, record->facePlane, points);
        if (count < 3)
            return p.Cull();
        record->projected = points;
        record->projectedCount = count;
        return record;
    }
    if ((type & NGL_PRIMITIVE_MESH) != 0)
    {
        // Meshes are neither clipped at the near plane nor tested against the clip rectangle here;
        // their points match the vertices one to one, so the index block stays valid.
        record->projected = Take<float>(heap, uint64_t(record->vertexCount) * 2);
        if (record->projected == nullptr)
            return p.Cull();
        Project(context, sse, record->projected, record->vertices, record->vertexCount);
        record->projectedCount = record->vertexCount;
        LightRecord(context, sse, record);
        return record;
    }

    // The far test looks at the centroid only: a polygon reaching past zFar stays whole as long as
    // its average depth does not.
    if (!(nglDepthKey(record->centroid[2]) <= nglDepthKey(context->zFar)) || record->vertexCount < 3)
        return p.Cull();
    bool clip = false;
    // One vertex in front of zNear is enough to need clipping; a vertex exactly on it is not.
    for (uint32_t i = 0; i < record->vertexCount; ++i)
        clip = clip || record->vertices[4 * size_t(i) + 2] < context->zNear;
    if (clip)
    {
        // Clipping edge by edge yields at most two vertices per edge, a crossing and an end point,
        // so twice the count is always enough room.
        const uint64_t room = uint64_t(record->vertexCount) * 2;
        float *vertices = Take<float>(heap, room * 4);
        float *normals = record->normals != nullptr ? Take<float>(heap, room * 4) : nullptr;
        NGL_COLOR_PAIR *pairs = record->colorPairs != nullptr ? Take<NGL_COLOR_PAIR>(heap, room) : nullptr;
        if (vertices == nullptr || (record->normals != nullptr && normals == nullptr) ||
            (record->colorPairs != nullptr && pairs == nullptr))
            return p.Cull();
        const uint32_t left = nglClipNearPlane(record->vertices, record->normals, record->colorPairs,
                                               record->vertexCount, context->zNear, vertices, normals, pairs);
        if (left < 3)
            return p.Cull();
        // The record switches to the clipped arrays and their count together, since lighting and
        // projection walk all of them with one index.
        record->vertices = vertices;
        record->normals = normals;
        record->colorPairs = pairs;
        record->vertexCount = left;
    }
    float *points = Take<float>(heap, uint64_t(record->vertexCount) * 2);
    if (points == nullptr)
        return p.Cull();
    // Projection divides by depth, so it has to follow the near clip. Lighting comes last, so that
    // polygons outside the clip rectangle cost none.
    Project(context, sse, points, record->vertices, record->vertexCount);
    if (OutsideClip(context, points, record->vertexCount))
        return p.Cull();
    record->projected = points;
    record->projectedCount = record->vertexCount;
    LightRecord(context, sse, record);
    return record;
}

} // namespace

NGL_PREPARED_PRIMITIVE *nglProjectPrimitiveFpu(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap,
                                               NGL_PREPARED_PRIMITIVE *record)
{
    return ProjectAny(context, heap, record, false);
}

NGL_PREPARED_PRIMITIVE *nglProjectPrimitiveSse(NGL_DRAW_CONTEXT *context, NSLSTACKHEAP heap,
                                               NGL_PREPARED_PRIMITIVE *record)
{
    return ProjectAny(context, heap, record, true);
}

int32_t nglModulatePrimitiveSlot(NGL_DRAW_CONTEXT *, NGL_PREPARED_PRIMITIVE *record, const uint8_t *modulation,
                                 int32_t transparency)
{
    if (record != nullptr)
        nglModulatePrimitive(record, modulation, transparency);
    return 0;
}

int32_t nglModulatePrimitiveSse(NGL_DRAW_CONTEXT *, NGL_PREPARED_PRIMITIVE *record, const uint8_t *modulation,
                                int32_t transparency)
{
    if (record == nullptr)
        return 0;
    nglModulatePrimitive(record, modulation, transparency);
    // A texel is multiplied by colour 1: a textured record's colour 1 takes
    // the modulation's scale too.
    if (modulation != nullptr && record->type != NGL_PRIMITIVE_SPRITE &&
        (record->type & NGL_PRIMITIVE_HAS_TEXCOORDS) != 0 && record->colorPairs != nullptr)
        for (uint32_t i = 0; i < record->vertexCount; ++i)
        {
            // The top byte is carried over unchanged; only the three lower bytes are scaled.
            uint32_t word = record->colorPairs[i].color1 & 0xFF000000u;
            for (int k = 0; k < 3; ++k)
            {
                const uint32_t c = (record->colorPairs[i].color1 >> (8 * k)) & 0xFF;
                // Adding 1 makes 255 the neutral value: 200 * 256 >> 8 stays 200, while a
                // modulation of 127 gives 200 * 128 >> 8 = 100. The result never exceeds c, so it
                // cannot spill into the next byte.
                word |= ((c * (uint32_t(modulation[k]) + 1)) >> 8) << (8 * k);
            }
            record->colorPairs[i].color1 = word;
        }
    return 0;
}

// Finds one screen rectangle around all the given records. Meshes are measured by their box and
// need no projected points; the others must have been projected and are skipped if not. The result
// is not cut to the clip rectangle.
int32_t nglGetPrimitivesRect(NGL_DRAW_CONTEXT *context, NGL_RECT *out, NGL_PREPARED_PRIMITIVE *const *records,
                             uint32_t count)
{
    if (out == nullptr)
        return 0;
    const NGL_IMAGE_DRAW_CONTEXT *image = context->ImageContext();
    // The bounds start inside out, so the first point sets them if it lies within the clip
    // rectangle. With no usable record they stay reversed: a clip range of 0 to 639 ends as left
    // 637, right 2 after the margin.
    double minX = image->clipRight, maxX = image->clipLeft, minY = image->clipBottom, maxY = image->clipTop;
    auto widen = [&](double x, double y) {
        // A box touching depth 0 divides to infinity; such points are left out so that they do not
        // spoil the bounds.
        if (!std::isfinite(x) || !std::isfinite(y))
            return;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    };
    for (uint32_t i = 0; records != nullptr && i < count; ++i)
    {
        const NGL_PREPARED_PRIMITIVE *record = records[i];
        if (record == nullptr)
            continue;
        if ((record->type & NGL_PRIMITIVE_MESH) != 0)
        {
            const float *mn = record->mesh.boxMin, *mx = record->mesh.boxMax;
            // For a box in front of the eye, the outermost x and y appear at its nearest or
            // farthest depth, so the two extreme corners at both depths cover its whole
            // projection.
            for (float z : {mn[2], mx[2]})
            {
                const double f = double(context->scale) / z;
                widen(mn[0] * f + context->centreX, mn[1] * f + context->centreY);
                widen(mx[0] * f + context->centreX, mx[1] * f + context->centreY);
            }
        }
        else if (record->type == NGL_PRIMITIVE_SPRITE)
        {
            if (record->projected == nullptr)
                continue;
            float half[2];
            std::memcpy(half, &record->words[3], 8);
            // The absolute value keeps the two corners in order when a sprite has a negative size.
            widen(record->projected[0] - std::fabs(half[0]), record->projected[1] - std::fabs(half[1]));
            widen(record->projected[0] + std::fabs(half[0]), record->projected[1] + std::fabs(half[1]));
        }
        else if (record->projected != nullptr)
            for (uint32_t k = 0; k < record->projectedCount; ++k)
                widen(record->projected[2 * k], record->projected[2 * k + 1]);
    }
    // The clamp keeps the value within int32_t. The bounds get a margin of two pixels: 10.4 to
    // 20.6 becomes 8 to 23.
    auto round = [](double v) { return int32_t(std::lround(std::clamp(v, -1e9, 1e9))); };
    *out = {round(minX - 2), round(minY - 2), round(maxX + 2), round(maxY + 2)};
    return 0;
}

int32_t nglLightVerticesSlotFpu(NGL_DRAW_CONTEXT *context, const N3D_SURFACE_ATTRIBUTE *surface, const float *normals,
                                const float *positions, NGL_COLOR_PAIR *pairs, uint32_t count, const float *)
{
    if (surface != nullptr && normals != nullptr && positions != nullptr && pairs != nullptr)
        nglLightVerticesFpu(&context->lights, surface, normals, positions, pairs, count);
    return 0;
}

// Passes the caller's face plane on to the lighting, where LightRecord gives null. The other
// build's slot accepts the argument but ignores it.
int32_t nglLightVerticesSlotSse(NGL_DRAW_CONTEXT *context, const N3D_SURFACE_ATTRIBUTE *surface, const float *normals,
                                const float *positions, NGL_COLOR_PAIR *pairs, uint32_t count, const float *facePlane)
{
    if (surface != nullptr && normals != nullptr && positions != nullptr && pairs != nullptr)
        nglLightVerticesSse(context, surface, normals, positions, pairs, count, facePlane);
    return 0;
}

int32_t nglProjectVerticesSlotFpu(NGL_DRAW_CONTEXT *context, float *out, const float *vertices, uint32_t count)
{
    if (out != nullptr && vertices != nullptr)
        nglProjectVertices(out, vertices, count, context->scale, context->centreX, context->centreY);
    return 0;
}

int32_t nglProjectVerticesSlotSse(NGL_DRAW_CONTEXT *context, float *out, const float *vertices, uint32_t count)
{
    if (out != nullptr && vertices != nullptr)
        nglProjectVerticesSse(out, vertices, count, context->scale, context->centreX, context->centreY);
    return 0;
}

namespace {

// A buffer of the context heap of at least count words; false when the
// heap cannot supply it.
bool Grow(NGL_DRAW_CONTEXT *context, int32_t **buffer, uint32_t *capacity, uint64_t count)
{
    // Capacity is counted in words and never shrinks, so repeated sorts of similar size reuse the
    // buffer.
    if (count <= *capacity)
        return true;
    if (count * 4 > kNglImageBlockLimit)
        return false;
    NSLHEAP heap = context->ImageContext()->heap;
    // The new buffer is obtained before the old one is freed, so a failure leaves the old buffer
    // and its capacity valid. The contents are not carried over, and pointers taken before a call
    // may no longer hold after it.
    void *grown = nslHeapAllocate(heap, uint32_t(count * 4), 0);
    if (grown == nullptr)
        return false;
    nslHeapFree(heap, *buffer, 0);
    *buffer = static_cast<int32_t *>(grown);
    *capacity = uint32_t(count);
    return true;
}

// Reorders a mesh's (validated) index block by the depth of its polygons'
// average vertex, farthest first.
void ReorderMeshPolygons(NGL_DRAW_CONTEXT *context, NGL_PREPARED_PRIMITIVE *record)
{
    // The const can be cast away because the block is the copy PrepareMesh made on the stack heap,
    // not the caller's data.
    uint32_t *block = const_cast<uint32_t *>(record->mesh.indexBlock);
    if (block == nullptr || block[1] < 2)
        return;
    // The block holds its size in bytes, the polygon count, then for each polygon a vertex count
    // and that many indices. Two triangles take 2 + 2 * 4 = 10 words, so 2 * 2 + 10 = 14 words are
    // asked for. If they are not to be had, the mesh keeps its order.
    const uint32_t polygons = block[1], words = block[0] / 4;
    // Per polygon a key and its offset, then room for the reordered block.
    if (!Grow(context, &context->subKeys, &context->subKeyCapacity, uint64_t(polygons) * 2 + words))
        return;
    int32_t *keys = context->subKeys;
    uint32_t at = 2;
    for (uint32_t i = 0; i < polygons; ++i)
    {
        // Polygons vary in length, so their offsets can be found only by walking the block from
        // the start; they are noted beside the keys for the copy after the sort.
        const uint32_t n = block[at];
        double z = 0;
        for (uint32_t k = 0; k < n; ++k)
            z += record->vertices[4 * size_t(block[at + 1 + k]) + 2];
        keys[2 * i] = nglDepthKey(float(z / n));
        keys[2 * i + 1] = int32_t(at);
        at += n + 1;
    }
    struct Entry
    {
        int32_t key;
        int32_t offset;
    };
    // An Entry is two int32_t, the same layout as the key and offset pairs just written, so the
    // buffer is sorted in place.
    auto *list = reinterpret_cast<Entry *>(keys);
    // The sort is stable so that polygons of equal depth keep their order in the block and do not
    // swap from frame to frame.
    std::stable_sort(list, list + polygons, [](const Entry &a, const Entry &b) { return a.key > b.key; });
    uint32_t *copy = reinterpret_cast<uint32_t *>(keys + 2 * size_t(polygons));
    // Starts at 2 so that offsets match those in the block. The two header words are not copied,
    // as neither the size nor the polygon count changes.
    uint32_t written = 2;
    for (uint32_t i = 0; i < polygons; ++i)
    {
        const uint32_t from = uint32_t(list[i].offset), n = block[from];
        std::memcpy(copy + written, block + from, (size_t(n) + 1) * 4);
        written += n + 1;
    }
    std::memcpy(block + 2, copy + 2, size_t(written - 2) * 4);
}

} // namespace

// Sorts the records first, then the polygons inside the meshes that the flags select. If the key
// buffer cannot be had, the order is left as it was and the result is still 0.
int32_t nglSortPrimitivesSlot(NGL_DRAW_CONTEXT *context, NGL_PREPARED_PRIMITIVE **records, uint32_t count,
                              uint32_t flags)
{
    if (records == nullptr || count == 0)
        return 0;
    if (!Grow(context, &context->sortKeys, &context->sortKeyCapacity, count))
        return 0;
    const uint32_t present = nglSortPrimitives(records, count, flags, context->sortKeys);
    // Counts the leading opaque records; everything from the first translucent one on is treated
    // as the translucent group.
    uint32_t opaque = 0;
    while (opaque < present && !nglIsTranslucentPrimitive(records[opaque]))
        ++opaque;
    for (uint32_t i = 0; i < present; ++i)
    {
        // Flag 2 asks for polygon order within opaque meshes, flag 1 within translucent ones. With
        // 5 records, 3 of them opaque and leading, flags of 1 reorder only meshes among records 3
        // and 4.
        const bool sorted = i < opaque ? (flags & 2) != 0 : (flags & 1) != 0;
        NGL_PREPARED_PRIMITIVE *record = records[i];
        if (sorted && (record->type & NGL_PRIMITIVE_MESH) != 0)
            ReorderMeshPolygons(context, record);
    }
    return 0;
}
