// Helper of model_edit_peer_test.sh: builds seeded models (random triangle
// meshes at distinct random positions, some of one material, with uv and
// colour maps, extended attributes, a morph target, a chain of bones with
// random weights and mesh matrices, a single-mesh group per mesh and a
// pose with a mesh selector per group), runs one mesh edit and writes the
// model before and after, one record a line (floats as %.9g):
//   case NAME                    a case starts
//   op NAME ARGS... RESULT       the operation, its arguments, its result
//   state TAG NPOOL              a state follows: P (x y z per pool entry),
//   rec FIRST VERTICES PRIMS WIDTH NUV NCOL NEXT   per record, then
//   idx ...                      its indices
//   morph NAME NVERTICES         each of its morph targets
//   group NAME FIRST COUNT       each mesh group
//   bone NAME FIRST COUNT w ...  each bone's weight window
//   entry BONE MESH              each bone's mesh-matrix entries
//   selector NAME                the pose's mesh selectors
//   reduce NV NT P x y z ... I ... O ...  a reduction: positions, input and
//                                output index lists
//
//   model_edit_peer_dump OUT [CASES]
//
// Exit code 0 when the file was written, else 1.
#include "threed/anim/k3d_mesh_reduction.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/model/k3d_material.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

FILE *g_out;
// Two materials the render buffer can read (the helper's whole life).
K3DMaterial *const g_pMatA = new K3DMaterial;
K3DMaterial *const g_pMatB = new K3DMaterial;
const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

std::string Narrow(const wchar_t *p)
{
    std::string out;
    for (; p != nullptr && *p != 0; ++p)
        out += (char)*p;
    return out.empty() ? std::string("-") : out;
}

void State(K3DModelBuffer &m, K3DModelPose &pose, const char *pszTag)
{
    std::fprintf(g_out, "state %s %u\nP", pszTag, m.GetVertexCount());
    for (uint32_t i = 0; i < m.GetVertexCount(); ++i)
        std::fprintf(g_out, " %.9g %.9g %.9g", m.GetVertexAt(i)->x, m.GetVertexAt(i)->y, m.GetVertexAt(i)->z);
    std::fprintf(g_out, "\n");
    for (uint32_t r = 0; r < m.GetMeshRecordCount(); ++r)
    {
        const K3DModelBuffer::MeshRecord &record = *m.GetMeshRecordAt(r);
        std::fprintf(g_out, "rec %d %u %u %u %u %u %u\nidx", record.m_iFirstVertex, record.m_nVertices,
                     record.m_nPrimitives, record.m_nExtendWidth, record.m_uvMap.GetLength(),
                     record.m_colorMap.GetLength(), record.m_extendAttributes.GetLength());
        for (uint32_t k = 0; k < record.m_indices.GetLength(); ++k)
            std::fprintf(g_out, " %u", record.m_indices[k]);
        std::fprintf(g_out, "\n");
        for (uint32_t j = 0; j < record.m_morphTargetNames.GetLength(); ++j)
        {
            const wchar_t *pwszName = record.m_morphTargetNames.GetAt(j)->GetBuffer();
            const K3DModelBuffer::MorphMesh *pMorph = m.FindMorphMesh(pwszName);
            std::fprintf(g_out, "morph %s %d\n", Narrow(pwszName).c_str(),
                         pMorph != nullptr ? (int)pMorph->m_nVertices : -1);
        }
    }
    for (uint32_t g = 0; g < m.GetMeshGroupCount(); ++g)
        std::fprintf(g_out, "group %s %u %u\n", Narrow(m.GetMeshGroupName(g)).c_str(), m.GetMeshGroupAt(g)->m_firstMesh,
                     m.GetMeshGroupAt(g)->m_meshCount);
    for (uint32_t b = 0; b < m.GetBoneCount(); ++b)
    {
        const K3DModelBoneSpace *pBone = m.GetBoneAt(b);
        std::fprintf(g_out, "bone %s %u %u", Narrow(m.GetBoneName(b)).c_str(), pBone->GetWeightFirst(),
                     pBone->GetWeightCount());
        for (uint32_t k = 0; k < pBone->GetWeightCount(); ++k)
            std::fprintf(g_out, " %.9g", pBone->GetWeight(pBone->GetWeightFirst() + k));
        std::fprintf(g_out, "\n");
        uint32_t n = 0;
        const K3DModelBoneSpace::MeshMatrix *p = pBone->GetMeshMatrices(n);
        for (uint32_t i = 0; i < n; ++i)
            std::fprintf(g_out, "entry %s %d\n", Narrow(m.GetBoneName(b)).c_str(), p[i].meshId);
    }
    for (uint32_t i = 0; i < pose.GetMeshSelectorCount(); ++i)
        std::fprintf(g_out, "selector %s\n", Narrow(pose.GetMeshSelectorName((int)i)).c_str());
}

// nMeshes random meshes (every other one of material B), laid one after
// another in the pool, each in a group "mN" with a pose selector; bones
// b0 (root) to b3 in a chain with random weights over the whole pool and
// an entry for every mesh they weigh.
K3DModelPose *RandomModel(K3DModelBuffer &m, std::mt19937 &random, uint32_t nMeshes)
{
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
    auto *pPose = new K3DModelPose;
    m.GetPoseLibrary().SetPose(L"pose", pPose);
    for (uint32_t k = 0; k < nMeshes; ++k)
    {
        const uint32_t nv = 4 + random() % 12, nt = 2 + random() % 14;
        std::vector<K3DFloatVector4> p(nv), n(nv, K3DFloatVector4(0, 0, 1, 0));
        std::vector<K2DFloatVector> uv(nv);
        std::vector<Color3D> col(nv);
        for (uint32_t i = 0; i < nv; ++i)
        {
            p[i] = K3DFloatVector4(uniform(-5, 5), uniform(-5, 5), uniform(-5, 5), 1);
            uv[i] = K2DFloatVector((float)uniform(0, 1), (float)uniform(0, 1));
            col[i] = Color3D((uint32_t)random(), i);
        }
        std::vector<uint32_t> idx;
        for (uint32_t f = 0; f < nt; ++f)
        {
            const uint32_t a = random() % nv, b = (a + 1 + random() % (nv - 1)) % nv;
            uint32_t c = random() % nv;
            while (c == a || c == b)
                c = (c + 1) % nv;
            idx.insert(idx.end(), {a, b, c});
        }
        const bool fColours = (random() % 2) != 0;
        m.AddIndexedTriangleList((k % 3) == 1 ? g_pMatB : g_pMatA, 0, nt, nv, p.data(), n.data(), uv.data(),
                                 fColours ? col.data() : nullptr, idx.data());
        if ((random() % 2) != 0)
        {
            const uint32_t width = 1 + random() % 3;
            std::vector<uint32_t> values(width * nv);
            for (uint32_t &v : values)
                v = (uint32_t)random();
            m.SetExtendVertexAttribute(k, width, nv, values.data());
        }
        char name[16];
        std::snprintf(name, sizeof name, "m%u", k);
        const std::wstring wname(name, name + std::char_traits<char>::length(name));
        K3DMeshGroupRecord group;
        group.m_firstMesh = k;
        group.m_meshCount = 1;
        m.InsertMeshGroup(wname.c_str(), group);
        pPose->SetMeshSelector(wname.c_str(), new K3DPoseMeshSelector);
    }
    // A morph target on mesh 0 moving half its vertices.
    const uint32_t n0 = m.GetMeshRecordAt(0)->m_nVertices;
    auto *pMorph = new K3DModelBuffer::MorphMesh;
    pMorph->m_nVertices = n0;
    for (uint32_t i = 0; i < n0; ++i)
    {
        pMorph->m_vertices.Add(K3DFloatVector4(i, 0, 0, 1));
        pMorph->m_weights.Add((i % 2) ? 1.0f : 0.0f);
    }
    m.SetMorphMesh(L"target", pMorph);
    m.GetMeshRecordAt(0)->m_morphTargetNames.Add(new KSystem::KString(L"target"));

    const uint32_t nPool = m.GetVertexCount();
    K3DModelBoneSpace *pParent = nullptr;
    const wchar_t *names[] = {L"b0", L"b1", L"b2", L"b3"};
    for (const wchar_t *pwszName : names)
    {
        auto *pBone = new K3DModelBoneSpace;
        m.SetBone(pwszName, pBone);
        (pParent != nullptr ? *pParent : m.GetBoneRoot()).AddSpace(pBone);
        pBone->SetModelBuffer(&m);
        std::vector<float> w(nPool);
        for (float &x : w)
            x = (random() % 3) == 0 ? (float)uniform(0.1, 1) : 0.0f;
        pBone->SetWeightRange(0, nPool);
        pBone->SetWeights(0, w.data(), nPool);
        for (uint32_t k = 0; k < nMeshes; ++k)
            pBone->SetMeshMatrix((int32_t)k, kIdentity, kIdentity);
        pParent = pBone;
    }
    return pPose;
}

void Reduction(std::mt19937 &random, int c)
{
    // A bumpy open grid or a closed torus.
    const uint32_t n = 6 + random() % 8;
    std::vector<K3DFloatVector4> p;
    std::vector<uint32_t> idx;
    const bool fTorus = (c & 1) != 0;
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x)
        {
            const double u = 6.283185307 * x / n, v = 6.283185307 * y / n;
            if (fTorus)
                p.push_back(K3DFloatVector4((2 + 0.7 * std::cos(v)) * std::cos(u),
                                            (2 + 0.7 * std::cos(v)) * std::sin(u), 0.7 * std::sin(v), 1));
            else
                p.push_back(K3DFloatVector4(x, y, 0.05 * (random() % 5), 1));
        }
    const uint32_t span = fTorus ? n : n - 1;
    for (uint32_t y = 0; y < span; ++y)
        for (uint32_t x = 0; x < span; ++x)
        {
            const uint32_t a = y * n + x, b = y * n + (x + 1) % n, cc = ((y + 1) % n) * n + x,
                           d = ((y + 1) % n) * n + (x + 1) % n;
            idx.insert(idx.end(), {a, b, cc, cc, b, d});
        }
    K3DMeshReduction r;
    const int status = r.Analyse(p.data(), (uint32_t)p.size(), idx.data(), (uint32_t)idx.size() / 3);
    float mean = 0, deviation = 0;
    r.GetCostStatistics(mean, deviation);
    r.Reduce((c & 2) != 0 ? mean + deviation : mean);
    KSystem::KArray<uint32_t> out;
    r.GetIndexList(out);
    std::fprintf(g_out, "case reduce%d\nop reduce %d\nreduce %u %u P", c, status, (uint32_t)p.size(),
                 (uint32_t)idx.size() / 3);
    for (const auto &v : p)
        std::fprintf(g_out, " %.9g %.9g %.9g", v.x, v.y, v.z);
    std::fprintf(g_out, " I");
    for (uint32_t i : idx)
        std::fprintf(g_out, " %u", i);
    std::fprintf(g_out, " O");
    for (uint32_t i = 0; i < out.GetLength(); ++i)
        std::fprintf(g_out, " %u", out[i]);
    std::fprintf(g_out, "\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    const int cases = argc > 2 ? std::atoi(argv[2]) : 30;
    g_out = std::fopen(argv[1], "w");
    if (g_out == nullptr)
        return 1;
    std::mt19937 random(0x200);
    for (int c = 0; c < cases; ++c)
    {
        for (int op = 0; op < 5; ++op)
        {
            K3DModelBuffer m;
            K3DModelPose *pPose = RandomModel(m, random, 3 + random() % 4);
            const uint32_t nMeshes = m.GetMeshRecordCount();
            const uint32_t iMesh = random() % nMeshes;
            KSystem::KObjectArray<KSystem::KString> names;
            const char *opNames[] = {"merge", "delete", "clusters", "bones", "extract"};
            std::fprintf(g_out, "case %s%d\n", opNames[op], c);
            State(m, *pPose, "before");
            int result = 0;
            uint32_t arg = 0;
            switch (op)
            {
            case 0:
                result = m.MergeMeshesOfMaterial(g_pMatA);
                break;
            case 1:
                result = m.DeleteMesh(iMesh);
                break;
            case 2:
                arg = 2 + random() % 5;
                result = m.SplitMeshIntoClusters(names, iMesh, (int32_t)arg);
                break;
            case 3:
                arg = 2;
                result = m.SplitMeshByBones(names, iMesh, arg, 0);
                break;
            default: {
                K3DVertexSet set;
                set.SetBitCount(m.GetMeshRecordAt(iMesh)->m_nVertices);
                for (uint32_t v = 0; v < set.GetBitCount(); ++v)
                    if ((random() % 3) != 0)
                        set.SetBit(v);
                result = m.ExtractMeshFromVertices(L"piece", iMesh, set, true);
                break;
            }
            }
            std::fprintf(g_out, "op %s %u %u %d\n", opNames[op], iMesh, arg, result);
            State(m, *pPose, "after");
        }
        Reduction(random, c);
    }
    return std::fclose(g_out) == 0 ? 0 : 1;
}
