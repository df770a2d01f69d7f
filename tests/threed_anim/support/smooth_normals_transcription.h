// SmoothNormals written out as the plain pairwise walk: every triangle
// against every earlier one, every added vertex searched in order.  The
// reference the builder's sorted form must equal bit for bit (tests) and
// beat by far (benchmark).
#pragma once

#include "threed/formats/k3d_model_builder.h"

#include <cstdint>
#include <vector>

namespace model_file_test {

using namespace KovaraGL;

// The pairwise walk exactly as written: quadratic in the triangles, linear
// in the added vertices.
inline void SmoothByTranscription(K3DModelBuilder::PrimitiveEntry &entry, double cosThreshold)
{
    // Sums are kept in this plain triple and added by component. Only normalising goes through
    // K3DFloatVector, so the rounding there is the library's own.
    struct V3
    {
        float x, y, z;
    };
    const auto normalised = [](V3 v) {
        K3DFloatVector n(v.x, v.y, v.z);
        n.Normalize();
        return V3{n.x, n.y, n.z};
    };
    const uint32_t nVertices = (uint32_t)entry.nVertices, nTriangles = (uint32_t)entry.nTriangles;
    // The vertex index of every triangle corner, three per triangle, for lists and strips alike.
    // The rest of the walk works on corner numbers and needs no other view of the topology.
    std::vector<int32_t> t;
    if (entry.nType == 0)
        t.assign(entry.arrayIndex.GetBuffer(), entry.arrayIndex.GetBuffer() + 3 * nTriangles);
    else
        for (uint32_t i = 0; i < nTriangles; ++i)
        {
            // Strip triangle i uses vertices i, i + 1 and i + 2, with the last two swapped when i
            // is odd so that all triangles wind the same way. Triangle 1 is therefore 1, 3, 2.
            t.push_back((int32_t)i);
            t.push_back((int32_t)((i & 1) == 0 ? i + 1 : i + 2));
            t.push_back((int32_t)((i & 1) == 0 ? i + 2 : i + 1));
        }
    // Takes a corner number, not a vertex index.
    const auto pos = [&](uint32_t c) { return entry.arrayVertex[t[c]]; };
    // Exact comparison without w: vertices with separate indices count as one point when their
    // coordinates are equal.
    const auto same = [](const K3DFloatVector4 &a, const K3DFloatVector4 &b) {
        return a.x == b.x && a.y == b.y && a.z == b.z;
    };
    std::vector<V3> face(nTriangles), corner(3 * nTriangles);
    for (uint32_t i = 0; i < nTriangles; ++i)
    {
        const K3DFloatVector4 a = pos(3 * i), b = pos(3 * i + 1), c = pos(3 * i + 2);
        const V3 u{b.x - a.x, b.y - a.y, b.z - a.z}, v{c.x - a.x, c.y - a.y, c.z - a.z};
        // The cross product is normalised at once, so a large triangle weighs no more than a small
        // one in the sums below.
        face[i] = normalised(V3{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x});
        corner[3 * i] = corner[3 * i + 1] = corner[3 * i + 2] = face[i];
    }
    // The order of these loops fixes the order of the float additions and with it the last bits of
    // the result. Reordering them would change the reference.
    for (uint32_t i = 0; i < nTriangles; ++i)
        for (uint32_t j = 0; j < i; ++j)
            for (uint32_t k = 0; k < 3; ++k)
            {
                int m = -1;
                for (int q = 0; q < 3 && m < 0; ++q)
                    if (same(pos(3 * j + k), pos(3 * i + q)))
                        m = q;
                // The angle test uses the face normals, which stay fixed, and not the growing
                // corner sums. With a threshold of 0.5, faces at a right angle (dot 0) stay apart
                // and coplanar ones (dot 1) are smoothed.
                const V3 &ni = face[i], &nj = face[j];
                if (m < 0 || (double)(ni.x * nj.x + ni.y * nj.y + ni.z * nj.z) < cosThreshold)
                    continue;
                // Both corners gain the other face's normal, so visiting each pair once is enough.
                V3 &to = corner[3 * j + k], &from = corner[3 * i + m];
                to.x += ni.x, to.y += ni.y, to.z += ni.z;
                from.x += nj.x, from.y += nj.y, from.z += nj.z;
            }
    for (V3 &c : corner)
        c = normalised(c);
    if (entry.arrayNormal.GetLength() < nVertices)
        entry.arrayNormal.Resize(nVertices);
    for (uint32_t c = 0; c < corner.size(); ++c)
    {
        // When corners share a vertex, the last one written leaves its normal there. Corners that
        // wanted another normal are found in the next pass and moved to added vertices.
        K3DFloatVector4 &n = entry.arrayNormal[t[c]];
        n.x = corner[c].x, n.y = corner[c].y, n.z = corner[c].z;
    }
    // Taken before any array grows. Texture coordinates and colours take part only if they cover
    // all the original vertices.
    const bool bUV = entry.arrayUV.GetLength() >= nVertices, bColor = entry.arrayColor.GetLength() >= nVertices;
    std::vector<uint32_t> source;
    std::vector<V3> normal;
    for (uint32_t c = 0; c < corner.size(); ++c)
    {
        const uint32_t v = (uint32_t)t[c];
        const K3DFloatVector4 &n = entry.arrayNormal[v];
        const V3 &want = corner[c];
        // The corner keeps its vertex if the stored normal is already the wanted one. A non-zero w
        // also forces a copy, since added normals have w = 0.
        if (n.x == want.x && n.y == want.y && n.z == want.z && n.w == 0)
            continue;
        size_t a = 0;
        for (; a < source.size(); ++a)
        {
            const uint32_t s = source[a];
            if (same(entry.arrayVertex[s], entry.arrayVertex[v]) && normal[a].x == want.x && normal[a].y == want.y &&
                normal[a].z == want.z &&
                (!bUV || (entry.arrayUV[s].x == entry.arrayUV[v].x && entry.arrayUV[s].y == entry.arrayUV[v].y)) &&
                (!bColor || (entry.arrayColor[s].rgbMul == entry.arrayColor[v].rgbMul &&
                             entry.arrayColor[s].rgbAdd == entry.arrayColor[v].rgbAdd)))
                break;
        }
        if (a == source.size())
            source.push_back(v), normal.push_back(want);
        // Added vertices are numbered after the originals: with 8 vertices, a = 2 gives index 10.
        // Entry c was read before this write, so source holds original indices only.
        t[c] = (int32_t)(nVertices + a);
    }
    const uint32_t nTotal = nVertices + (uint32_t)source.size();
    entry.arrayVertex.Resize(nTotal);
    entry.arrayNormal.Resize(nTotal);
    if (bUV)
        entry.arrayUV.Resize(nTotal);
    if (bColor)
        entry.arrayColor.Resize(nTotal);
    for (uint32_t a = 0; a < source.size(); ++a)
    {
        const K3DFloatVector4 p = entry.arrayVertex[source[a]];
        entry.arrayVertex[nVertices + a] = K3DFloatVector4(p.x, p.y, p.z, 0);
        entry.arrayNormal[nVertices + a] = K3DFloatVector4(normal[a].x, normal[a].y, normal[a].z, 0);
        if (bUV)
            entry.arrayUV[nVertices + a] = entry.arrayUV[source[a]];
        if (bColor)
            entry.arrayColor[nVertices + a] = entry.arrayColor[source[a]];
    }
    entry.nVertices = (int32_t)nTotal;
    // A list gets its indices back in place. A strip cannot express the split corners, so it
    // becomes a list, but only when vertices were added; otherwise it stays a strip.
    if (entry.nType == 0)
        for (uint32_t c = 0; c < t.size(); ++c)
            entry.arrayIndex[c] = t[c];
    else if (!source.empty())
    {
        entry.nType = 0;
        entry.arrayIndex.Resize((uint32_t)t.size());
        for (uint32_t c = 0; c < t.size(); ++c)
            entry.arrayIndex[c] = t[c];
    }
}

} // namespace model_file_test
