/*
 * Turns view-space polygons and meshes into the data a drawing pass needs, and puts prepared
 * records into drawing order. The first steps are plain calculations on arrays the caller owns:
 * index blocks are validated, a plane and texture axes are derived from three chosen vertices, and
 * polygons are clipped before projection divides by z. Nothing is allocated, so output arrays must
 * already be large enough. The last functions change prepared records in place; modulation has to
 * come before sorting, because the translucency test that splits the list reads the values it
 * changes.
 */
#include "kernels/ngl_primitive_geometry.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using Extended = long double;

// Vertices and normals share this stride of four floats, so element 3 begins at float 12.
const float *Vertex(const float *vertices, uint32_t i)
{
    return vertices + 4 * size_t(i);
}

// Squares are summed in the wider type, where the square of a large float does not overflow as it
// would in float.
Extended Length(Extended x, Extended y, Extended z)
{
    return std::sqrt(x * x + y * y + z * z);
}

// A coordinate edge too short to solve with: both differences at most
// 2^-63 in magnitude (below 1e-13 in the SSE build).
bool Degenerate(float da, float db, bool sse)
{
    // Both differences must be small; an edge along one coordinate axis has one zero difference
    // and is still usable.
    if (sse)
        return std::fabs(da) < 1e-13f && std::fabs(db) < 1e-13f;
    const float limit = std::ldexp(1.0f, -63);
    return std::fabs(da) <= limit && std::fabs(db) <= limit;
}

// Byte k counted from the low end: for 0x00332211, k = 0 gives 0x11 and k = 2 gives 0x33.
uint8_t Channel(uint32_t word, int k)
{
    return uint8_t(word >> (8 * k));
}

// Per byte in 8.8 fixed point: a + ((b - a) * t256) >> 8 on the three
// colour bytes and the pad.
uint32_t LerpColor(uint32_t a, uint32_t b, int32_t t256)
{
    uint32_t out = 0;
    for (int k = 0; k < 4; ++k)
    {
        const int32_t difference = std::clamp(int32_t(Channel(b, k)) - int32_t(Channel(a, k)), -32768, 32767);
        // The shift rounds toward minus infinity, so falling values round down: from 10 to 7 at
        // t256 = 128 the step is -384 >> 8 = -2, which gives 8.
        const int32_t value = int32_t(Channel(a, k)) + ((difference * t256) >> 8);
        out |= uint32_t(std::clamp(value, 0, 255)) << (8 * k);
    }
    return out;
}

} // namespace

// Minus zero maps to -1, directly below the 0 of plus zero; -2.0 maps to 0xBFFFFFFF, below the
// 0xC07FFFFF of -1.0.
int32_t nglDepthKey(float value)
{
    int32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

// Meant to be called twice, first with a null out to learn the size and then with a buffer of that
// many bytes. With vertexCount 5, a 40-byte block holding triangles 0 1 2 and 0 1 9 measures 24
// bytes: two header words and the four words of the first triangle.
uint32_t nglCopyValidIndexBlock(const uint32_t *block, uint32_t vertexCount, uint32_t *out)
{
    uint32_t kept = 0;
    // Positions are kept in 64 bits so that adding a vertex count near 2^32 cannot wrap past the
    // bounds test below.
    uint64_t written = 2; // words of the copy
    if (block != nullptr && block[0] >= 8)
    {
        const uint64_t words = block[0] / 4;
        const uint32_t polygons = block[1];
        uint64_t at = 2;
        for (uint32_t p = 0; p < polygons && at < words; ++p)
        {
            const uint64_t n = block[at];
            // Tested before any index is read. The walk has to stop here, since without a
            // believable count the start of the next polygon is unknown.
            if (at + 1 + n > words)
                break;
            bool valid = n >= 3;
            for (uint64_t i = 0; valid && i < n; ++i)
                valid = block[at + 1 + i] < vertexCount;
            if (valid)
            {
                if (out != nullptr)
                    std::memcpy(out + written, block + at, size_t(4 * (n + 1)));
                written += n + 1;
                ++kept;
            }
            // A rejected polygon is stepped over by its own count, so the ones after it are still
            // found. The extra word keeps the walk moving even when the count is 0.
            at += n + 1;
        }
    }
    if (out != nullptr)
    {
        out[0] = uint32_t(written * 4);
        out[1] = kept;
    }
    return uint32_t(written * 4);
}

// Spreads the three sample vertices around the polygon: together with nglFaceIndexK a triangle
// gives 1 and 2, a quad 1 and 3, and eight vertices 3 and 5. Both results stay below count from
// three vertices up.
uint32_t nglFaceIndexJ(uint32_t count)
{
    return (5 * count + 8) / 16;
}

uint32_t nglFaceIndexK(uint32_t count)
{
    return (5 * count + 4) / 8;
}

// The normal is the cross product of the edges from vertex 0 to j and k, so its direction follows
// the winding. On false the plane is left unwritten.
bool nglFacePlane(const float *vertices, uint32_t count, float plane[4])
{
    if (count < 3)
        return false;
    const float *v0 = Vertex(vertices, 0);
    const float *vj = Vertex(vertices, nglFaceIndexJ(count));
    const float *vk = Vertex(vertices, nglFaceIndexK(count));
    const Extended a[3] = {Extended(vj[0]) - v0[0], Extended(vj[1]) - v0[1], Extended(vj[2]) - v0[2]};
    const Extended b[3] = {Extended(vk[0]) - v0[0], Extended(vk[1]) - v0[1], Extended(vk[2]) - v0[2]};
    const Extended n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    const Extended length = Length(n[0], n[1], n[2]);
    // The negated comparison also rejects a NaN length, which a plain "less than" would let
    // through.
    if (!(length >= std::ldexp(1.0L, -24)) || !std::isfinite(length))
        return false;
    for (int i = 0; i < 3; ++i)
        plane[i] = float(n[i] / length);
    // Derived from the already rounded normal, so that the stored plane fits vertex 0 as closely
    // as floats allow.
    plane[3] = -(plane[0] * v0[0] + plane[1] * v0[1] + plane[2] * v0[2]);
    return true;
}

// With a unit normal, |d| is the distance from the eye at the origin to the plane. For a centroid
// 100 away the limit is 2.34, so a d of 2 counts as edge-on and a d of 3 does not.
bool nglPlaneThroughEye(const float plane[4], const float centroid[3])
{
    const Extended distance = Length(centroid[0], centroid[1], centroid[2]);
    const Extended d = std::fabs(Extended(plane[3]));
    // A plane through the eye itself (d = 0) counts as well.
    return d == 0 || d < 0.0234375L * distance;
}

// Solves for the two axes by Cramer's rule: the position edges e1 and e2 are known combinations of
// uAxis and vAxis, weighted by the coordinate differences da and db.
void nglTextureBasis(const float *p0, const float *p1, const float *p2, const float coords[6], float origin[4],
                     float uAxis[4], float vAxis[4], bool sse)
{
    float da1 = coords[2] - coords[0], db1 = coords[3] - coords[1];
    float da2 = coords[4] - coords[0], db2 = coords[5] - coords[1];
    const bool bad1 = Degenerate(da1, db1, sse), bad2 = Degenerate(da2, db2, sse);
    if (bad1 && bad2)
    {
        // The SSE build keeps both edges; the determinant test then leaves
        // the axes undivided.
        if (!sse)
        {
            da1 = 0.125f, db1 = 0.0f;
            da2 = 0.0f, db2 = 0.125f;
        }
    }
    else if (bad1)
    {
        // A single degenerate edge is replaced by the other one turned a quarter turn. The
        // magnitude of D is then the squared length of the good edge, which cannot vanish.
        da1 = -db2;
        db1 = da2;
    }
    else if (bad2)
    {
        da2 = -db1;
        db2 = da1;
    }
    const Extended D = Extended(da1) * db2 - Extended(db1) * da2;
    // A determinant too close to zero leaves the axes undivided, which keeps them from becoming
    // infinite.
    const Extended factor = std::fabs(D) > std::ldexp(1.0L, -126) ? 1.0L / D : 1.0L;
    for (int i = 0; i < 3; ++i)
    {
        const Extended e1 = Extended(p1[i]) - p0[i], e2 = Extended(p2[i]) - p0[i];
        uAxis[i] = float((e1 * db2 - e2 * db1) * factor);
        vAxis[i] = float((e2 * da1 - e1 * da2) * factor);
    }
    // Steps back from p0 to the point where u and v are both 0, using the rounded axes so that p0
    // is still met by the stored basis.
    for (int i = 0; i < 3; ++i)
        origin[i] = float(Extended(p0[i]) - Extended(coords[0]) * uAxis[i] - Extended(coords[1]) * vAxis[i]);
    origin[3] = uAxis[3] = vAxis[3] = 0.0f;
}

// Each edge writes at most two vertices, hence the room for 2 * count. The outputs must not
// overlap the inputs, because a written vertex could replace one not yet read.
uint32_t nglClipNearPlane(const float *vertices, const float *normals, const NGL_COLOR_PAIR *colors, uint32_t count,
                          float zNear, float *outVertices, float *outNormals, NGL_COLOR_PAIR *outColors)
{
    uint32_t written = 0;
    auto copy = [&](uint32_t i) {
        std::memcpy(outVertices + 4 * size_t(written), Vertex(vertices, i), 16);
        if (normals != nullptr)
            std::memcpy(outNormals + 4 * size_t(written), Vertex(normals, i), 16);
        if (colors != nullptr)
            outColors[written] = colors[i];
        ++written;
    };
    auto cross = [&](uint32_t a, uint32_t b) {
        const float *va = Vertex(vertices, a), *vb = Vertex(vertices, b);
        // Called only for ends on different sides of the plane, so the divisor is not zero. For
        // zNear = 1 and an edge from z = 0 to z = 4, t is 0.25.
        const Extended t = (Extended(zNear) - va[2]) / (Extended(vb[2]) - va[2]);
        float *v = outVertices + 4 * size_t(written);
        for (int i = 0; i < 3; ++i)
            v[i] = float(va[i] + (Extended(vb[i]) - va[i]) * t);
        // Set exactly, since the interpolated z could be rounded to just in front of the plane.
        v[2] = zNear;
        v[3] = va[3];
        if (normals != nullptr)
        {
            const float *na = Vertex(normals, a), *nb = Vertex(normals, b);
            Extended n[3];
            for (int i = 0; i < 3; ++i)
                n[i] = na[i] + (Extended(nb[i]) - na[i]) * t;
            const Extended length = Length(n[0], n[1], n[2]);
            float *out = outNormals + 4 * size_t(written);
            // Interpolating between unit normals shortens them, so the length is restored; a zero
            // vector is kept as it is to avoid dividing by zero.
            for (int i = 0; i < 3; ++i)
                out[i] = float(length > 0 ? n[i] / length : n[i]);
            out[3] = 0.0f;
        }
        if (colors != nullptr)
        {
            const int32_t t256 = int32_t(std::lrint(t * 256));
            outColors[written] = {LerpColor(colors[a].color1, colors[b].color1, t256),
                                  LerpColor(colors[a].color2, colors[b].color2, t256)};
        }
        ++written;
    };
    if (count == 0)
        return 0;
    // Starting with the closing edge handles every edge once without a special case at the end.
    uint32_t previous = count - 1;
    for (uint32_t current = 0; current < count; previous = current++)
    {
        const bool previousInside = Vertex(vertices, previous)[2] >= zNear;
        const bool currentInside = Vertex(vertices, current)[2] >= zNear;
        // The crossing is written before the vertex it leads to, which preserves the winding. A
        // triangle with depths 0, 4, 4 and zNear = 1 becomes four vertices: two crossings and the
        // two kept corners.
        if (previousInside != currentInside)
            cross(previous, current);
        if (currentInside)
            copy(current);
    }
    return written;
}

// z must not be zero; vertices clipped at a positive zNear satisfy this.
void nglProjectVertices(float *points, const float *vertices, uint32_t count, float scale, float centreX,
                        float centreY)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        const float *v = Vertex(vertices, i);
        const float factor = scale / v[2];
        points[2 * i] = v[0] * factor + centreX;
        points[2 * i + 1] = v[1] * factor + centreY;
    }
}

void nglProjectVerticesSse(float *points, const float *vertices, uint32_t count, float scale, float centreX,
                           float centreY)
{
    // Two vertices a step: (x0, y0, x1, y1) times (factor0, factor0,
    // factor1, factor1) plus the centre; the factors in one division.
    const __m128 centre = _mm_setr_ps(centreX, centreY, centreX, centreY);
    const __m128 scales = _mm_set1_ps(scale);
    uint32_t i = 0;
    for (; i + 2 <= count; i += 2)
    {
        const __m128 a = _mm_loadu_ps(Vertex(vertices, i)), b = _mm_loadu_ps(Vertex(vertices, i + 1));
        const __m128 xy = _mm_movelh_ps(a, b);                                   // x0 y0 x1 y1
        const __m128 zz = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 2, 2, 2));         // z0 z0 z1 z1
        const __m128 factor = _mm_div_ps(scales, zz);
        _mm_storeu_ps(points + 2 * size_t(i), _mm_add_ps(_mm_mul_ps(xy, factor), centre));
    }
    // An odd last vertex goes through the scalar version, which divides first and then multiplies
    // in the same order as the loop.
    if (i < count)
        nglProjectVertices(points + 2 * size_t(i), Vertex(vertices, i), count - i, scale, centreX, centreY);
}

// Multiplies the two opacities, 256 minus each transparency, with rounding. Two halves of 128 give
// (16384 + 128) >> 8 = 64 opacity, so the result is 192.
int32_t nglModulateTransparency(int32_t t0, int32_t t)
{
    if (t0 > 256 || t > 256)
        return 256;
    return 256 - (((t0 - 256) * (t - 256) + 128) >> 8);
}

// Using the scale plus 1 makes 255 an exact identity. A channel of 200 with scale 127 and add 10
// becomes (200 * 128 >> 8) + 10 = 110. The pad byte and colour 1 keep their values.
void nglModulateColorPairs(NGL_COLOR_PAIR *pairs, uint32_t count, const uint8_t modulation[8])
{
    for (uint32_t i = 0; i < count; ++i)
    {
        uint32_t color = pairs[i].color2 & 0xFF000000u;
        for (int k = 0; k < 3; ++k)
        {
            const int c = Channel(pairs[i].color2, k);
            color |= uint32_t(std::min(255, modulation[4 + k] + ((c * (modulation[k] + 1)) >> 8))) << (8 * k);
        }
        pairs[i].color2 = color;
    }
}

namespace {

// Depth key of a record's centroid; planes are at the far end.
int32_t SortKey(const NGL_PREPARED_PRIMITIVE *record)
{
    // 0x7F000000 is the bit pattern of 2^127, larger than the key of any realistic depth.
    return record->type == NGL_PRIMITIVE_PLANE ? 0x7F000000 : nglDepthKey(record->centroid[2]);
}

} // namespace

bool nglIsTranslucentPrimitive(const NGL_PREPARED_PRIMITIVE *record)
{
    const uint32_t flags = record->surfaceFlags;
    // Has to precede the bit tests: the plane type, 10, also contains the texture coordinate bit.
    // A sprite's image can be read through the textured layout because both layouts begin with the
    // image pointer.
    if (record->type == NGL_PRIMITIVE_SPRITE || record->type == NGL_PRIMITIVE_PLANE)
    {
        const NGL_IMAGE_INFO *image = record->type == NGL_PRIMITIVE_SPRITE
                                          ? record->textured.texture
                                          : (record->surface != nullptr ? record->surface->texture : nullptr);
        return nglHasAlpha(image) || record->transparency != 0;
    }
    if ((flags & 0x04) != 0 && (flags & 0x40) != 0)
        return false;
    if ((record->type & NGL_PRIMITIVE_HAS_TEXCOORDS) != 0)
    {
        const NGL_IMAGE_INFO *image = (record->type & NGL_PRIMITIVE_MESH) != 0
                                          ? (record->surface != nullptr ? record->surface->texture : nullptr)
                                          : record->textured.texture;
        // A present image settles the answer without looking at vertex colours; a null one falls
        // through to the untextured rules.
        if (image != nullptr)
            return (nglHasAlpha(image) && (flags & N3D_SURFACE_ALPHA_TEST) == 0) || record->transparency != 0;
    }
    uint32_t start;
    if ((flags & 0x04) != 0)
    {
        // With flag 0x04 the record's own transparency is ignored, and the surface's light and
        // angle transparency take its place.
        if (record->surface != nullptr &&
            (record->surface->lightTransparency != 0 || record->surface->angleTransparency != 0))
            return true;
        start = 0;
    }
    else
        start = uint32_t(record->transparency);
    if (record->colorPairs != nullptr)
        for (uint32_t i = 0; i < record->vertexCount; ++i)
            start |= record->colorPairs[i].color1;
    // ORing finds a non-zero transmission in any vertex; the mask drops the pad byte, so a colour
    // 1 of 0xFF000000 still counts as opaque.
    return (start & 0xFFFFFFu) != 0;
}

uint32_t nglSortPrimitives(NGL_PREPARED_PRIMITIVE **records, uint32_t count, uint32_t flags, int32_t *keys)
{
    // Nulls to the end, keeping the order of the rest.
    uint32_t present = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (records[i] != nullptr)
            records[present++] = records[i];
    for (uint32_t i = present; i < count; ++i)
        records[i] = nullptr;
    for (uint32_t i = 0; i < present; ++i)
        keys[i] = SortKey(records[i]);

    // Two indices moving toward each other: opaque before translucent.
    uint32_t left = 0, right = present;
    // Everything before left is opaque and everything from right on is translucent. When they
    // meet, left is the size of the opaque part. The swaps can reorder records within a part that
    // is not sorted afterwards.
    while (left < right)
    {
        if (!nglIsTranslucentPrimitive(records[left]))
            ++left;
        else if (nglIsTranslucentPrimitive(records[right - 1]))
            --right;
        else
        {
            std::swap(records[left], records[right - 1]);
            std::swap(keys[left], keys[right - 1]);
        }
    }
    auto sortPart = [&](uint32_t begin, uint32_t end) {
        // Comparing integer keys gives a consistent order even for a NaN depth, which std::sort
        // requires. Records with equal keys may end up in either order.
        std::sort(records + begin, records + end, [](const NGL_PREPARED_PRIMITIVE *a, const NGL_PREPARED_PRIMITIVE *b) {
            return SortKey(a) > SortKey(b);
        });
        // Only the record pointers were sorted, so the keys are computed again to match them.
        for (uint32_t i = begin; i < end; ++i)
            keys[i] = SortKey(records[i]);
    };
    if ((flags & 2) != 0)
        sortPart(0, left);
    if ((flags & 1) != 0)
        sortPart(left, present);
    return present;
}

// Works on the record in place, so a second call modulates the already modulated values.
void nglModulatePrimitive(NGL_PREPARED_PRIMITIVE *record, const uint8_t *modulation, int32_t t)
{
    record->transparency = nglModulateTransparency(record->transparency, t);
    if (modulation != nullptr && record->type != NGL_PRIMITIVE_SPRITE && record->colorPairs != nullptr)
        nglModulateColorPairs(record->colorPairs, record->vertexCount, modulation);
}
