// Helper of model_geometry_peer_test.sh: builds seeded models (random
// meshes with shared and unused pool runs, uv and colour maps and a morph
// target; a cube with split corners), runs the model's geometry operations
// and writes the model's state before and after each, one record a line
// (floats as %.9g, which gives the same float back):
//   case NAME                 a case starts
//   op NAME ARGS... RESULT    the operation run and its result
//   state TAG NPOOL NNORMALS  a state follows: the lines P (x y z per
//                             pool entry), N (likewise), then per record
//   rec KIND PRIMITIVES FIRST FIRSTNORMAL VERTICES
//   idx ...                   its indices
//   uv ...                    u v per vertex (empty without a map)
//   col ...                   mul add per vertex
//   morph NVERTICES x y z ... each of its morph targets' positions
//   weights ...               and weights
//   box OK MINX MINY MINZ MAXX MAXY MAXZ   GetMeshBoundingBox of a record
//
//   model_geometry_peer_dump OUT [CASES]
//
// Exit code 0 when the file was written, else 1.
#include "threed/anim/k3d_model_buffer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

FILE *g_out;

void Floats(const char *pszTag, const std::vector<float> &values)
{
    std::fprintf(g_out, "%s", pszTag);
    for (float f : values)
        std::fprintf(g_out, " %.9g", f);
    std::fprintf(g_out, "\n");
}

void State(K3DModelBuffer &m, const char *pszTag)
{
    std::fprintf(g_out, "state %s %u %u\n", pszTag, m.GetVertexCount(), m.GetNormalCount());
    std::vector<float> p, n;
    for (uint32_t i = 0; i < m.GetVertexCount(); ++i)
        p.insert(p.end(), {m.GetVertexAt(i)->x, m.GetVertexAt(i)->y, m.GetVertexAt(i)->z});
    for (uint32_t i = 0; i < m.GetNormalCount(); ++i)
        n.insert(n.end(), {m.GetNormalAt(i)->x, m.GetNormalAt(i)->y, m.GetNormalAt(i)->z});
    Floats("P", p);
    Floats("N", n);
    for (uint32_t r = 0; r < m.GetMeshRecordCount(); ++r)
    {
        const K3DModelBuffer::MeshRecord &record = *m.GetMeshRecordAt(r);
        std::fprintf(g_out, "rec %d %u %d %d %u\n", record.m_typePrimitive, record.m_nPrimitives, record.m_iFirstVertex,
                     record.m_iFirstNormal, record.m_nVertices);
        std::fprintf(g_out, "idx");
        for (uint32_t k = 0; k < record.m_indices.GetLength(); ++k)
            std::fprintf(g_out, " %u", record.m_indices[k]);
        std::fprintf(g_out, "\n");
        std::vector<float> uv;
        for (uint32_t k = 0; k < record.m_uvMap.GetLength(); ++k)
            uv.insert(uv.end(), {record.m_uvMap[k].x, record.m_uvMap[k].y});
        Floats("uv", uv);
        std::fprintf(g_out, "col");
        for (uint32_t k = 0; k < record.m_colorMap.GetLength(); ++k)
            std::fprintf(g_out, " %u %u", record.m_colorMap[k].rgbMul, record.m_colorMap[k].rgbAdd);
        std::fprintf(g_out, "\n");
        for (uint32_t j = 0; j < record.m_morphTargetNames.GetLength(); ++j)
        {
            const K3DModelBuffer::MorphMesh *pMorph = m.FindMorphMesh(record.m_morphTargetNames.GetAt(j)->GetBuffer());
            if (pMorph == nullptr)
                continue;
            std::vector<float> v;
            for (uint32_t k = 0; k < pMorph->m_vertices.GetLength(); ++k)
                v.insert(v.end(), {pMorph->m_vertices[k].x, pMorph->m_vertices[k].y, pMorph->m_vertices[k].z});
            std::fprintf(g_out, "morph %u", pMorph->m_nVertices);
            for (float f : v)
                std::fprintf(g_out, " %.9g", f);
            std::fprintf(g_out, "\n");
            Floats("weights", std::vector<float>(pMorph->m_weights.GetBuffer(),
                                                 pMorph->m_weights.GetBuffer() + pMorph->m_weights.GetLength()));
        }
        K3DFloatVector vMin, vMax;
        const bool bOk = m.GetMeshBoundingBox(vMin, vMax, r);
        std::fprintf(g_out, "box %d %.9g %.9g %.9g %.9g %.9g %.9g\n", bOk ? 1 : 0, vMin.x, vMin.y, vMin.z, vMax.x,
                     vMax.y, vMax.z);
    }
}

// Random meshes over one pool: two triangle lists sharing a run, an unused
// run, a strip and a list over a run of its own; snapped positions so that
// some vertices share a place, uv from a few values, a morph target of the
// first mesh.
void RandomModel(K3DModelBuffer &m, std::mt19937 &random, bool bDistinct)
{
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
    const uint32_t nRun = 12 + random() % 30;
    std::vector<K3DFloatVector4> p(nRun), n(nRun);
    std::vector<K2DFloatVector> uv(nRun);
    std::vector<Color3D> col(nRun);
    for (uint32_t i = 0; i < nRun; ++i)
    {
        if (bDistinct)
            p[i] = K3DFloatVector4(uniform(-5, 5), uniform(-5, 5), uniform(-5, 5), 1);
        else
            p[i] = K3DFloatVector4((random() % 4) * 0.5, (random() % 3) * 0.5, (random() % 2) * 0.5, 1);
        n[i] = K3DFloatVector4(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), 0);
        uv[i] = K2DFloatVector((float)(random() % 3), (float)(random() % 2));
        col[i] = Color3D((uint32_t)random(), i);
    }
    auto indices = [&](uint32_t nTriangles, uint32_t lo, uint32_t hi) {
        std::vector<uint32_t> list(3 * nTriangles);
        for (uint32_t &i : list)
            i = lo + random() % (hi - lo);
        return list;
    };
    const std::vector<uint32_t> a = indices(4 + random() % 6, 0, nRun / 2 + 2), b = indices(3, nRun / 3, nRun);
    m.AddIndexedTriangleList(nullptr, 0, (uint32_t)a.size() / 3, nRun, p.data(), n.data(), uv.data(), col.data(),
                             a.data());
    m.AddIndexedTriangleList(nullptr, 0, (uint32_t)b.size() / 3, nRun, m.GetVertexAt(0), m.GetNormalAt(0), uv.data(),
                             nullptr, b.data());
    m.AddIndexedTriangleList(nullptr, 0, 0, 5, p.data(), n.data(), nullptr, nullptr, nullptr);
    m.AddTriangleStrip(nullptr, 0, 4, p.data() + 1, n.data() + 1, uv.data() + 1, nullptr);
    const std::vector<uint32_t> c = indices(5, 0, 10);
    m.AddIndexedTriangleList(nullptr, 0, 5, 10, p.data() + 2, n.data() + 2, uv.data() + 2, col.data() + 2, c.data());
    m.GetMeshRecordAt(0)->m_morphTargetNames.Add(new KSystem::KString(L"target"));
    auto *pMorph = new K3DModelBuffer::MorphMesh;
    pMorph->m_nVertices = nRun;
    for (uint32_t i = 0; i < nRun; ++i)
    {
        K3DFloatVector4 v = p[i];
        v.x += 10;
        pMorph->m_vertices.Add(v);
        pMorph->m_weights.Add((float)i);
    }
    m.SetMorphMesh(L"target", pMorph);
}

void Cube(K3DModelBuffer &m)
{
    std::vector<K3DFloatVector4> p, n;
    std::vector<K2DFloatVector> uv;
    std::vector<uint32_t> indices;
    for (int axis = 0; axis < 3; ++axis)
        for (int sign = -1; sign <= 1; sign += 2)
        {
            const uint32_t base = (uint32_t)p.size();
            for (int corner = 0; corner < 4; ++corner)
            {
                double c[3], d[3] = {0, 0, 0};
                c[axis] = sign;
                c[(axis + 1) % 3] = (corner & 1) ? 1 : -1;
                c[(axis + 2) % 3] = (corner & 2) ? 1 : -1;
                d[axis] = sign;
                // The split corners lie a little apart.
                p.push_back(K3DFloatVector4(c[0] + 2e-6 * axis, c[1], c[2], 1));
                n.push_back(K3DFloatVector4(d[0], d[1], d[2], 0));
                uv.push_back(K2DFloatVector((float)(corner & 1), (float)(axis & 1)));
            }
            indices.insert(indices.end(), {base, base + 1, base + 2, base + 2, base + 1, base + 3});
        }
    m.AddIndexedTriangleList(nullptr, 0, 12, 24, p.data(), n.data(), uv.data(), nullptr, indices.data());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    const int cases = argc > 2 ? std::atoi(argv[2]) : 40;
    g_out = std::fopen(argv[1], "w");
    if (g_out == nullptr)
        return 1;
    std::mt19937 random(0x194);
    for (int c = 0; c < cases; ++c)
    {
        {
            std::fprintf(g_out, "case compact%d\n", c);
            K3DModelBuffer m;
            RandomModel(m, random, true);
            State(m, "before");
            std::fprintf(g_out, "op compact %d\n", m.CompactVertexPool());
            State(m, "after");
        }
        for (const bool bMatch : {false, true})
        {
            std::fprintf(g_out, "case smooth%d%s\n", c, bMatch ? "uv" : "");
            K3DModelBuffer m;
            RandomModel(m, random, false);
            const bool bLimit = (c & 1) != 0;
            const float cosine = (float)((int)(random() % 5) - 2) * 0.4f;
            State(m, "before");
            const uint32_t nShared = m.SmoothNormals(0, 2, 0.26f, cosine, bLimit, bMatch);
            std::fprintf(g_out, "op smooth 0 2 %.9g %.9g %d %d %u\n", 0.26f, cosine, bLimit ? 1 : 0, bMatch ? 1 : 0,
                         nShared);
            State(m, "after");
        }
        {
            std::fprintf(g_out, "case flip%d\n", c);
            K3DModelBuffer m;
            RandomModel(m, random, true);
            State(m, "before");
            const bool bNegate = (c & 1) != 0;
            m.FlipMeshFaces(4, bNegate);
            std::fprintf(g_out, "op flip 4 %d 0\n", bNegate ? 1 : 0);
            State(m, "after");
        }
        {
            std::fprintf(g_out, "case winding%d\n", c);
            K3DModelBuffer m;
            RandomModel(m, random, true);
            State(m, "before");
            std::fprintf(g_out, "op winding %u\n", m.FixAllTriangleWinding());
            State(m, "after");
        }
    }
    for (const float cosine : {0.5f, -1.0f})
        for (const bool bMatch : {false, true})
        {
            std::fprintf(g_out, "case cube%g%s\n", cosine, bMatch ? "uv" : "");
            K3DModelBuffer m;
            Cube(m);
            State(m, "before");
            const uint32_t nShared = m.SmoothNormals(0, 1, 1e-5f, cosine, false, bMatch);
            std::fprintf(g_out, "op smooth 0 1 %.9g %.9g 0 %d %u\n", 1e-5f, cosine, bMatch ? 1 : 0, nShared);
            State(m, "after");
        }
    return std::fclose(g_out) == 0 ? 0 : 1;
}
