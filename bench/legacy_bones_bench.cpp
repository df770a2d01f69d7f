// The bone model's skinning against a plain loop: a model of 20,000
// vertexes and 40 bones with weighted ranges, ApplyBones per frame, and a
// loop here that applies the same matrices to the same vertexes without
// weights (no bind copy, no blends).  Prints the plain loop's time over
// ApplyBones's.
#include "bench_timing.h"
#include "legacy/threed/n3d_bone_polygon_model.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// The division is exact, 20000 / 40 = 500, so the bones' ranges cover every vertex once with no
// overlap. With a remainder, the last vertexes would belong to no bone and the plain loop would
// skip them.
constexpr uint32_t kVertexes = 20000, kBones = 40, kRange = kVertexes / kBones;

} // namespace

int main()
{
    N3DBonePolygonModel model;
    model.SetVertexCount(kVertexes);
    model.SetNormalCount(kVertexes);
    for (uint32_t i = 0; i < kVertexes; ++i)
    {
        model.m_pVertexes[i] = {float(i % 100), float(i / 100), float(i % 7), 0};
        model.m_pNormals[i] = {0, 0, 1, 0};
    }
    model.CommitVertexes(0, kVertexes);
    model.CommitNormals(0, kVertexes);
    for (uint32_t b = 0; b < kBones; ++b)
    {
        auto *pBone = new N3DBonePolygonModel::N3DBoneJoint;
        pBone->SetVertexRange(b * kRange, kRange);
        pBone->SetNormalRange(b * kRange, kRange);
        // Every fourth weight is exactly 1 and the others cycle through three fractional steps: k
        // = 0, 1, 2, 3 give 1, 0.75, 1.25, 0.25. Each range thus mixes unit weights with ones that
        // need a blend.
        for (uint32_t k = 0; k < kRange; ++k)
            pBone->m_pVertexWeights[k] = pBone->m_pNormalWeights[k] = k % 4 == 0 ? 1.0f : 0.25f + 0.5f * (k % 3);
        pBone->UpdateWeightFlags();
        pBone->m_vOrigin = K3DFloatVector(1, 2, 3);
        const double a = 0.01 * b;
        // A turn about z by 0.01 radian per bone: bone 0 gets the identity, bone 39 a turn of
        // 0.39.
        pBone->m_matLocal = K3DMatrix(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1);
        pBone->m_vLocal = K3DVector(0.5, 0, 0);
        model.m_bones.Add(pBone);
    }
    const int kFrames = 50;
    // Has to run before the plain loop: only the local matrices are set above, and the loop below
    // reads m_fmatGlobal and m_fvGlobal.
    const double bones = BestOf(5, [&] {
        for (int f = 0; f < kFrames; ++f)
            model.ApplyBones();
    });
    std::vector<K3DFloatVector4> out(kVertexes), outNormals(kVertexes);
    const double plain = BestOf(5, [&] {
        for (int f = 0; f < kFrames; ++f)
            for (uint32_t b = 0; b < kBones; ++b)
            {
                const auto *pBone = model.m_bones.GetAt(b);
                const K3DFloatMatrix &m = pBone->m_fmatGlobal;
                const K3DFloatVector &t = pBone->m_fvGlobal;
                for (uint32_t i = b * kRange; i < (b + 1) * kRange; ++i)
                {
                    const K3DFloatVector4 &v = model.m_pBindVertexes[i], &n = model.m_pBindNormals[i];
                    out[i] = {m.m00 * v.x + m.m01 * v.y + m.m02 * v.z + t.x,
                              m.m10 * v.x + m.m11 * v.y + m.m12 * v.z + t.y,
                              m.m20 * v.x + m.m21 * v.y + m.m22 * v.z + t.z, 0};
                    // Normals are directions, so the translation t is left out.
                    outNormals[i] = {m.m00 * n.x + m.m01 * n.y + m.m02 * n.z, m.m10 * n.x + m.m11 * n.y + m.m12 * n.z,
                                     m.m20 * n.x + m.m21 * n.y + m.m22 * n.z, 0};
                }
            }
    });
    // Printing one element of each output vector keeps the plain loop's results in use, so the
    // optimizer cannot drop the work.
    std::printf("%u vertexes, %u bones, %d frames: ApplyBones %.2f ms, plain loop %.2f ms (check %.3f)\n", kVertexes,
                kBones, kFrames, bones * 1e3, plain * 1e3, double(out[kVertexes / 2].x + outNormals[7].y));
    std::printf("legacy-bones/plain-transform: %.2f\n", plain / bones);
    return 0;
}
