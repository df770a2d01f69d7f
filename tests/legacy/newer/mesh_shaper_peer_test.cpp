// The legacy grid builder against the newer mesh shaper, which builds grids
// with the same flag bits: the same triangles, up to the rotation of each
// corner triple, in the same order, for every flag combination both
// support (ring and row closure, the poles), with the shaper's reverse
// flag (its winding is the legacy one's mirror).
#include "legacy/threed/n3d_polygon_model.h"
#include "threed/geometry/k3d_mesh_shaper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using KovaraGL::K3DMeshShaper;

namespace {

// A triple rotated to start at its smallest corner.
std::vector<uint32_t> Canonical(const std::vector<uint32_t> &faces)
{
    std::vector<uint32_t> out;
    for (size_t k = 0; k + 2 < faces.size(); k += 3)
    {
        const uint32_t t[3] = {faces[k], faces[k + 1], faces[k + 2]};
        const int m = t[0] <= t[1] && t[0] <= t[2] ? 0 : (t[1] <= t[2] ? 1 : 2);
        for (int j = 0; j < 3; ++j)
            out.push_back(t[(m + j) % 3]);
    }
    return out;
}

} // namespace

TEST(LegacyMeshShaperPeerTest, GridFacesAgreeWithTheNewerShaper)
{
    int nCompared = 0;
    for (uint32_t flags : {0x0u, 0x1u, 0x2u, 0x3u, 0x10u, 0x20u, 0x30u, 0x11u, 0x21u, 0x31u})
        for (uint32_t c = 1; c <= 6; ++c)
            for (uint32_t r = 1; r <= 6; ++r)
            {
                K3DMeshShaper::GridInfo info{};
                const uint32_t nTriangles = K3DMeshShaper::GetGridInfo(info, flags | K3DMeshShaper::gridReverse, c, r);
                const std::vector<uint32_t> legacy = N3DPolygonModel::GridFaces(c, r, flags);
                if (nTriangles == 0)
                    continue;
                std::vector<uint32_t> newer(size_t(nTriangles) * 3);
                K3DMeshShaper::MakeGridIndices(flags | K3DMeshShaper::gridReverse, c, info, newer.data());
                EXPECT_EQ(info.nVertices, uint32_t(N3DPolygonModel::GridTopology(c, r, flags).nVertexes))
                    << c << " x " << r << " flags " << flags;
                EXPECT_EQ(Canonical(legacy), Canonical(newer)) << c << " x " << r << " flags " << flags;
                ++nCompared;
            }
    EXPECT_GT(nCompared, 300);
}
