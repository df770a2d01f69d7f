// K3DModelBuilder::SmoothNormals: crease-angle normals for one recorded
// mesh.
//
// The plain form compares every triangle with every earlier one.  Here the
// corners are sorted by position once, and for each triangle only the
// earlier corners of its own positions are visited, in increasing corner
// order; the added vertices are found through a hash of their fields, and a
// vertex is added only when no equal one was, so the first equal one is the
// only one.  Every normal is therefore summed in the plain form's order and
// the result is the same to the bit.
#include "threed/formats/k3d_model_builder.h"

#include "common/kovara/ksys_status.h"

#include <algorithm>
#include <cstring>

namespace KovaraGL {

namespace {

typedef K3DModelBuilder::PrimitiveEntry Entry;

struct Vec3
{
    float x, y, z;
};

bool SamePosition(const K3DFloatVector4 &a, const K3DFloatVector4 &b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// The bits of a float as equality sees it: both zeros alike.
uint32_t KeyBits(float f)
{
    if (f == 0)
        return 0;
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

bool HasNaN(const K3DFloatVector4 &v)
{
    return v.x != v.x || v.y != v.y || v.z != v.z;
}

Vec3 Normalised(Vec3 v)
{
    K3DFloatVector n(v.x, v.y, v.z);
    n.Normalize();
    return Vec3{n.x, n.y, n.z};
}

uint32_t Mix(uint32_t h, uint32_t v)
{
    h ^= v + 0x9E3779B9u + (h << 6) + (h >> 2);
    return h;
}

// The added vertices by their fields, in an open-addressed table.
class AddedVertices
{
public:
    AddedVertices(const Entry &entry, bool bUV, bool bColor) : m_entry(entry), m_bUV(bUV), m_bColor(bColor) {}

    // The index among the added vertices of one equal to the corner's, or
    // -1.
    int32_t Find(uint32_t v, const Vec3 &n) const
    {
        if (m_slots.GetLength() == 0)
            return -1;
        const uint32_t mask = m_slots.GetLength() - 1;
        for (uint32_t at = Hash(v, n) & mask;; at = (at + 1) & mask)
        {
            const int32_t index = m_slots[at];
            if (index < 0)
                return -1;
            if (Equal(static_cast<uint32_t>(index), v, n))
                return index;
        }
    }

    // Adds the corner's vertex; false without memory.
    bool Add(uint32_t v, const Vec3 &n)
    {
        const uint32_t index = m_sources.GetLength();
        if (m_sources.Add(v) < 0 || m_normals.Add(n) < 0)
            return false;
        if (2u * (index + 1) > m_slots.GetLength() && !Grow())
            return false;
        Place(index);
        return true;
    }

    uint32_t GetCount() const { return m_sources.GetLength(); }
    uint32_t SourceAt(uint32_t i) const { return m_sources[i]; }
    const Vec3 &NormalAt(uint32_t i) const { return m_normals[i]; }

private:
    uint32_t Hash(uint32_t v, const Vec3 &n) const
    {
        const K3DFloatVector4 &p = m_entry.arrayVertex[v];
        uint32_t h = 0;
        for (float f : {p.x, p.y, p.z, n.x, n.y, n.z})
            h = Mix(h, KeyBits(f));
        if (m_bUV)
            h = Mix(Mix(h, KeyBits(m_entry.arrayUV[v].x)), KeyBits(m_entry.arrayUV[v].y));
        if (m_bColor)
            h = Mix(Mix(h, m_entry.arrayColor[v].rgbMul), m_entry.arrayColor[v].rgbAdd);
        return h;
    }
    bool Equal(uint32_t index, uint32_t v, const Vec3 &n) const
    {
        const uint32_t s = m_sources[index];
        const Vec3 &m = m_normals[index];
        if (!SamePosition(m_entry.arrayVertex[s], m_entry.arrayVertex[v]) || m.x != n.x || m.y != n.y || m.z != n.z)
            return false;
        if (m_bUV && (m_entry.arrayUV[s].x != m_entry.arrayUV[v].x || m_entry.arrayUV[s].y != m_entry.arrayUV[v].y))
            return false;
        return !m_bColor || (m_entry.arrayColor[s].rgbMul == m_entry.arrayColor[v].rgbMul &&
                             m_entry.arrayColor[s].rgbAdd == m_entry.arrayColor[v].rgbAdd);
    }
    void Place(uint32_t index)
    {
        const uint32_t mask = m_slots.GetLength() - 1;
        uint32_t at = Hash(m_sources[index], m_normals[index]) & mask;
        while (m_slots[at] >= 0)
            at = (at + 1) & mask;
        m_slots[at] = static_cast<int32_t>(index);
    }
    bool Grow()
    {
        const uint32_t nSize = m_slots.GetLength() == 0 ? 64 : 2 * m_slots.GetLength();
        if (nSize == 0 || m_slots.Resize(nSize) != 0)
            return false;
        for (uint32_t i = 0; i < nSize; ++i)
            m_slots[i] = -1;
        for (uint32_t i = 0; i < m_sources.GetLength(); ++i)
            Place(i);
        return true;
    }

    const Entry &m_entry;
    bool m_bUV, m_bColor;
    KSystem::KArray<uint32_t> m_sources;
    KSystem::KArray<Vec3> m_normals;
    KSystem::KArray<int32_t> m_slots;
};

// The corner normals of the triangle list: each corner's face normal plus
// the face normals of the earlier corners of its position whose faces lie
// within the threshold (and the reverse), normalised.  False without
// memory.
bool SumCornerNormals(const Entry &entry, const KSystem::KArray<int32_t> &t, uint32_t nTriangles, double cosThreshold,
                      KSystem::KArray<Vec3> &corners)
{
    const auto pos = [&](uint32_t corner) -> const K3DFloatVector4 & { return entry.arrayVertex[t[corner]]; };
    KSystem::KArray<Vec3> faces;
    KSystem::KArray<uint32_t> order, group, candidates;
    if (faces.Resize(nTriangles) != 0 || corners.Resize(3 * nTriangles) != 0 || order.Resize(3 * nTriangles) != 0 ||
        group.Resize(3 * nTriangles) != 0)
        return false;
    for (uint32_t i = 0; i < nTriangles; ++i)
    {
        const K3DFloatVector4 &a = pos(3 * i), &b = pos(3 * i + 1), &c = pos(3 * i + 2);
        const Vec3 u{b.x - a.x, b.y - a.y, b.z - a.z}, v{c.x - a.x, c.y - a.y, c.z - a.z};
        faces[i] = Normalised(Vec3{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x});
        for (uint32_t k = 0; k < 3; ++k)
            corners[3 * i + k] = faces[i];
    }
    // The corners sorted by position (equal ones by corner number); group
    // [c] is where corner c's run of equal positions starts in the order.
    for (uint32_t c = 0; c < 3 * nTriangles; ++c)
        order[c] = c;
    const auto key = [&](uint32_t c, int axis) {
        const K3DFloatVector4 &p = pos(c);
        return KeyBits(axis == 0 ? p.x : axis == 1 ? p.y : p.z);
    };
    std::sort(order.GetBuffer(), order.GetBuffer() + order.GetLength(), [&](uint32_t a, uint32_t b) {
        for (int axis = 0; axis < 3; ++axis)
            if (key(a, axis) != key(b, axis))
                return key(a, axis) < key(b, axis);
        return a < b;
    });
    for (uint32_t r = 0; r < order.GetLength(); ++r)
        group[order[r]] = r != 0 && !HasNaN(pos(order[r])) && SamePosition(pos(order[r]), pos(order[r - 1]))
                              ? group[order[r - 1]]
                              : r;
    for (uint32_t i = 0; i < nTriangles; ++i)
    {
        // The earlier corners sharing a position with one of this
        // triangle's, each once, in corner order.
        candidates.Resize(0);
        for (uint32_t m = 0; m < 3; ++m)
        {
            const uint32_t c = 3 * i + m;
            if (HasNaN(pos(c)) || (m > 0 && SamePosition(pos(c), pos(3 * i))) ||
                (m > 1 && SamePosition(pos(c), pos(3 * i + 1))))
                continue;
            for (uint32_t r = group[c]; r < order.GetLength() && group[order[r]] == group[c] && order[r] < 3 * i; ++r)
                if (candidates.Add(order[r]) < 0)
                    return false;
        }
        std::sort(candidates.GetBuffer(), candidates.GetBuffer() + candidates.GetLength());
        const Vec3 &ni = faces[i];
        for (uint32_t q = 0; q < candidates.GetLength(); ++q)
        {
            const uint32_t cj = candidates[q], j = cj / 3;
            const Vec3 &nj = faces[j];
            uint32_t m = 0;
            while (!SamePosition(pos(3 * i + m), pos(cj)))
                ++m;
            if (static_cast<double>(ni.x * nj.x + ni.y * nj.y + ni.z * nj.z) < cosThreshold)
                continue;
            Vec3 &to = corners[cj], &from = corners[3 * i + m];
            to.x += ni.x, to.y += ni.y, to.z += ni.z;
            from.x += nj.x, from.y += nj.y, from.z += nj.z;
        }
    }
    for (uint32_t c = 0; c < corners.GetLength(); ++c)
        corners[c] = Normalised(corners[c]);
    return true;
}

// Each corner whose vertex holds another normal takes a vertex of its own
// (the first added one equal to it, else a new one), and the added
// vertices are appended.  The number added, or -1 without memory.
int64_t SplitVertices(Entry &entry, KSystem::KArray<int32_t> &t, uint32_t nVertices,
                      const KSystem::KArray<Vec3> &corners)
{
    const bool bUV = entry.arrayUV.GetLength() >= nVertices, bColor = entry.arrayColor.GetLength() >= nVertices;
    AddedVertices added(entry, bUV, bColor);
    for (uint32_t c = 0; c < corners.GetLength(); ++c)
    {
        const uint32_t v = static_cast<uint32_t>(t[c]);
        const K3DFloatVector4 &n = entry.arrayNormal[v];
        const Vec3 &want = corners[c];
        if (n.x == want.x && n.y == want.y && n.z == want.z && n.w == 0)
            continue;
        int32_t index = added.Find(v, want);
        if (index < 0)
        {
            index = static_cast<int32_t>(added.GetCount());
            if (!added.Add(v, want))
                return -1;
        }
        t[c] = static_cast<int32_t>(nVertices) + index;
    }
    const uint32_t nAdded = added.GetCount();
    if (nAdded == 0)
        return 0;
    const uint32_t nTotal = nVertices + nAdded;
    if (entry.arrayVertex.Resize(nTotal) != 0 || entry.arrayNormal.Resize(nTotal) != 0 ||
        (bUV && entry.arrayUV.Resize(nTotal) != 0) || (bColor && entry.arrayColor.Resize(nTotal) != 0))
        return -1;
    for (uint32_t k = 0; k < nAdded; ++k)
    {
        const uint32_t v = added.SourceAt(k);
        const K3DFloatVector4 &p = entry.arrayVertex[v];
        entry.arrayVertex[nVertices + k] = K3DFloatVector4(p.x, p.y, p.z, 0);
        const Vec3 &n = added.NormalAt(k);
        entry.arrayNormal[nVertices + k] = K3DFloatVector4(n.x, n.y, n.z, 0);
        if (bUV)
            entry.arrayUV[nVertices + k] = entry.arrayUV[v];
        if (bColor)
            entry.arrayColor[nVertices + k] = entry.arrayColor[v];
    }
    return nAdded;
}

} // namespace

int K3DModelBuilder::SmoothNormals(PrimitiveEntry &entry, double cosThreshold)
{
    if (entry.nType != 0 && entry.nType != 1)
        return 0;
    const uint32_t nVertices = static_cast<uint32_t>(entry.nVertices);
    const uint32_t nTriangles = static_cast<uint32_t>(entry.nTriangles);
    if (entry.nVertices < 0 || entry.nTriangles < 0 || entry.arrayVertex.GetLength() < nVertices)
        return KSystem::statusFailed;
    // The triangle list: the entry's own, edited in place, or the strip's
    // triangles with every odd one turned.
    KSystem::KArray<int32_t> strip;
    KSystem::KArray<int32_t> &t = entry.nType == 0 ? entry.arrayIndex : strip;
    if (entry.nType == 1)
    {
        if (strip.Resize(3 * nTriangles) != 0)
            return KSystem::statusFailed;
        for (uint32_t i = 0; i < nTriangles; ++i)
        {
            const int32_t a = static_cast<int32_t>(i);
            strip[3 * i] = a;
            strip[3 * i + 1] = (i & 1) == 0 ? a + 1 : a + 2;
            strip[3 * i + 2] = (i & 1) == 0 ? a + 2 : a + 1;
        }
    }
    if (t.GetLength() < 3 * nTriangles)
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < 3 * nTriangles; ++i)
        if (t[i] < 0 || static_cast<uint32_t>(t[i]) >= nVertices)
            return KSystem::statusFailed;
    KSystem::KArray<Vec3> corners;
    if (!SumCornerNormals(entry, t, nTriangles, cosThreshold, corners))
        return KSystem::statusFailed;
    // The corner normals onto their vertices, the last corner of a vertex
    // winning (the fourth components stay).
    if (entry.arrayNormal.GetLength() < nVertices && entry.arrayNormal.Resize(nVertices) != 0)
        return KSystem::statusFailed;
    for (uint32_t c = 0; c < corners.GetLength(); ++c)
    {
        K3DFloatVector4 &n = entry.arrayNormal[t[c]];
        n.x = corners[c].x, n.y = corners[c].y, n.z = corners[c].z;
    }
    const int64_t nAdded = SplitVertices(entry, t, nVertices, corners);
    if (nAdded < 0)
        return KSystem::statusFailed;
    entry.nVertices = static_cast<int32_t>(entry.arrayVertex.GetLength());
    // A strip that gained vertices becomes an indexed list.
    if (entry.nType == 1 && nAdded != 0)
    {
        entry.arrayIndex = strip;
        if (entry.arrayIndex.GetLength() != strip.GetLength())
            return KSystem::statusFailed;
        entry.nType = 0;
    }
    return 0;
}

} // namespace KovaraGL
