// Helper of skinning_peer_test.sh: builds seeded models with a chain of
// bones posed at random angles, random mesh matrices and weights, lets the
// model send its weights and bone matrices, skins the vertices with what it
// sent and writes inputs and results, one record a line: its name, then
// every value as the hexadecimal of its double's bits.
//   model B V                   a model of B bones and V vertices follows
//   bone: the global matrix and position, relative and inverse mesh
//         matrices (16 each, row-major)
//   vertex: position, the B bone weights, the skinned position from the
//           sent slots and matrices
//
//   skinning_peer_dump OUT
//
// Exit code 0 when the file was written, else 1.
#include "tests/threed/support/recording_vertex_buffer.h"
#include "threed/anim/k3d_model_buffer.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace KovaraGL;

class Line
{
public:
    explicit Line(const char *name) : m_text(name) {}
    Line &operator<<(double d)
    {
        uint64_t u;
        std::memcpy(&u, &d, 8);
        char hex[24];
        std::snprintf(hex, sizeof hex, " %016llx", static_cast<unsigned long long>(u));
        m_text += hex;
        return *this;
    }
    void Write(FILE *f) const { std::fprintf(f, "%s\n", m_text.c_str()); }

private:
    std::string m_text;
};

// Keeps the slots and matrices of mesh 0.
class SkinCapture : public threed_test::RecordingVertexBuffer
{
public:
    uint32_t m_nVertices = 0;
    std::vector<std::vector<float>> m_weights;
    std::vector<std::vector<uint32_t>> m_joints;
    std::vector<K3DFloatMatrix> m_matrices;
    std::vector<K3DFloatVector> m_positions;

    int32_t SetBoneWeightMap(uint32_t, uint32_t n, const float *const *pp) override
    {
        m_weights.assign(n, std::vector<float>());
        for (uint32_t k = 0; k < n; ++k)
            m_weights[k].assign(pp[k], pp[k] + m_nVertices);
        return 0;
    }
    int32_t SetBoneJointMap(uint32_t, uint32_t, uint32_t n, const uint32_t *const *pp) override
    {
        m_joints.assign(n, std::vector<uint32_t>());
        for (uint32_t k = 0; k < n; ++k)
            m_joints[k].assign(pp[k], pp[k] + m_nVertices);
        return 0;
    }
    int32_t SetBoneMatrix(uint32_t, uint32_t n, const K3DFloatMatrix *pm, const K3DFloatVector *pp) override
    {
        m_matrices.assign(pm, pm + n);
        m_positions.assign(pp, pp + n);
        return 0;
    }
};

K3DMatrix Rotation(std::mt19937 &random)
{
    std::uniform_real_distribution<double> unit(-1, 1);
    double x = unit(random), y = unit(random), z = unit(random);
    const double len = std::sqrt(x * x + y * y + z * z) + 1e-9;
    x /= len, y /= len, z /= len;
    const double a = unit(random) * 3.14159, c = std::cos(a), s = std::sin(a), t = 1 - c;
    K3DMatrix m;
    m.m00 = t * x * x + c, m.m01 = t * x * y - s * z, m.m02 = t * x * z + s * y;
    m.m10 = t * x * y + s * z, m.m11 = t * y * y + c, m.m12 = t * y * z - s * x;
    m.m20 = t * x * z - s * y, m.m21 = t * y * z + s * x, m.m22 = t * z * z + c;
    return m;
}

void WriteModel(FILE *f, std::mt19937 &random, uint32_t nBones, uint32_t nVertices)
{
    std::uniform_real_distribution<double> unit(-1, 1);
    auto *pCapture = new SkinCapture;
    pCapture->m_nVertices = nVertices;
    K3DModelBuffer model;
    model.AttachRenderVertexBuffer(pCapture, true);
    std::vector<K3DFloatVector4> v(nVertices);
    for (auto &p : v)
        p = K3DFloatVector4((float)unit(random), (float)unit(random), (float)unit(random), 1);
    const uint32_t indices[3] = {0, 1, 2};
    if (model.AddIndexedTriangleList(nullptr, 0, 1, nVertices, v.data(), v.data(), nullptr, nullptr, indices) != 0)
        return;
    // Each vertex weighs on up to four random bones, normalised.
    std::vector<std::vector<float>> weights(nBones, std::vector<float>(nVertices, 0.0f));
    for (uint32_t i = 0; i < nVertices; ++i)
    {
        float sum = 0;
        for (int j = 0; j < 4; ++j)
        {
            const uint32_t b = random() % nBones;
            const float w = (float)(0.1 + 0.9 * (unit(random) + 1) / 2);
            weights[b][i] += w;
            sum += w;
        }
        for (uint32_t b = 0; b < nBones; ++b)
            weights[b][i] /= sum;
    }
    K3DSceneSpace *pParent = &model.GetBoneRoot();
    std::vector<K3DModelBoneSpace *> bones;
    for (uint32_t b = 0; b < nBones; ++b)
    {
        auto *pBone = new K3DModelBoneSpace;
        model.SetBone((L"b" + std::to_wstring(100 + b)).c_str(), pBone);
        pParent->AddSpace(pBone);
        pBone->SetModelBuffer(&model);
        pBone->SetLocalMatrix(Rotation(random));
        pBone->SetLocalPosition(K3DVector(unit(random), 1 + unit(random), unit(random)));
        pBone->SetWeightRange(0, nVertices);
        pBone->SetWeights(0, weights[b].data(), nVertices);
        float inverse[16], relative[16];
        for (int i = 0; i < 16; ++i)
        {
            inverse[i] = (i % 5 == 0 ? 1.0f : 0.0f) + (i < 12 ? (float)(0.2 * unit(random)) : 0.0f);
            relative[i] = (i % 5 == 0 ? 1.0f : 0.0f) + (i < 12 ? (float)(0.2 * unit(random)) : 0.0f);
        }
        // A scaled last element: the division by it shows.
        relative[15] = (float)(1.5 + unit(random) * 0.5);
        pBone->SetMeshMatrix(0, inverse, relative);
        bones.push_back(pBone);
        pParent = pBone;
    }
    model.RebuildSkinning();
    if (pCapture->m_matrices.size() != nBones || pCapture->m_joints.size() != pCapture->m_weights.size())
        return;
    Line head("model");
    head << nBones << nVertices;
    head.Write(f);
    for (uint32_t b = 0; b < nBones; ++b)
    {
        K3DMatrix r;
        K3DVector p;
        bones[b]->GetGlobalTransform(r, p);
        Line line("bone");
        line << r.m00 << r.m01 << r.m02 << r.m10 << r.m11 << r.m12 << r.m20 << r.m21 << r.m22 << p.x << p.y << p.z;
        uint32_t n = 0;
        const K3DModelBoneSpace::MeshMatrix *pEntry = bones[b]->GetMeshMatrices(n);
        for (int i = 0; i < 16; ++i)
            line << pEntry->relative[i];
        for (int i = 0; i < 16; ++i)
            line << pEntry->inverse[i];
        line.Write(f);
    }
    for (uint32_t i = 0; i < nVertices; ++i)
    {
        Line line("vertex");
        line << v[i].x << v[i].y << v[i].z;
        for (uint32_t b = 0; b < nBones; ++b)
            line << bones[b]->GetWeight(i);
        double out[3] = {0, 0, 0};
        for (size_t s = 0; s < pCapture->m_weights.size(); ++s)
        {
            const float w = pCapture->m_weights[s][i];
            const K3DFloatMatrix &m = pCapture->m_matrices[pCapture->m_joints[s][i]];
            const K3DFloatVector &t = pCapture->m_positions[pCapture->m_joints[s][i]];
            out[0] += w * (m.m00 * v[i].x + m.m01 * v[i].y + m.m02 * v[i].z + t.x);
            out[1] += w * (m.m10 * v[i].x + m.m11 * v[i].y + m.m12 * v[i].z + t.y);
            out[2] += w * (m.m20 * v[i].x + m.m21 * v[i].y + m.m22 * v[i].z + t.z);
        }
        line << out[0] << out[1] << out[2];
        line.Write(f);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    const char *path = argv[1];
    FILE *f = std::fopen(path, "w");
    if (f == nullptr)
        return 1;
    std::mt19937 random(196);
    for (int c = 0; c < 8; ++c)
        WriteModel(f, random, 20, 64);
    std::fclose(f);
    return 0;
}
