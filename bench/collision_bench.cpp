// The collision world's swept and contact queries against a plain loop that
// applies the same scalar triangle tests to every triangle of every mesh.
//
// 400 meshes of 256 triangles (about 100,000) spread in a cube of side 100;
// 10,000 swept spheres of length 1 (1 % of the side).  Also printed, for
// information: a bulk-built tree against an incrementally grown one, and the
// four-wide triangle path against the scalar one.
#include "bench/bench_timing.h"
#include "threed/scene/k3d_collision.h"
#include "win32/kovara/ksys_startup.h"

#include <cstdio>
#include <random>
#include <vector>

using namespace KovaraGL;

namespace {

const float side = 100;

struct Query
{
    K3DVector s, e;
};

void Fill(K3DCollision &world, const std::vector<std::vector<K3DFloatVector4>> &meshes, bool bBulk)
{
    if (bBulk)
        world.BeginUpdate();
    for (const auto &m : meshes)
        world.AddIndexedTriangleList(nullptr, 0, 256, (uint32_t)m.size(), m.data(), nullptr, nullptr, nullptr, nullptr);
    if (bBulk)
        world.EndUpdate();
}

int SweepAll(K3DCollision &world, const std::vector<Query> &queries)
{
    int n = 0;
    for (const Query &q : queries)
    {
        // Crossings beyond the end of the motion are not wanted here.
        K3DCollision::HitInfo hit;
        hit.fpDistance = 1;
        n += world.HitTestSweptSphere(q.s, q.e, 0.2f, hit);
    }
    return n;
}

int ContactAll(K3DCollision &world, const std::vector<Query> &queries)
{
    int n = 0;
    for (const Query &q : queries)
    {
        K3DCollision::HitInfo hit;
        n += world.HitTestSphere(q.s, 0.5f, hit);
    }
    return n;
}

// Every triangle of every mesh through the scalar tests, no culling: the
// records' clusters are bypassed by a one-cluster view of each mesh.
int PlainSweep(const std::vector<K3DCollision::MeshCollision> &all, const std::vector<Query> &queries)
{
    int n = 0;
    for (const Query &q : queries)
    {
        K3DCollision::HitInfo hit;
        hit.fpDistance = 1;
        const K3DFloatVector s((float)q.s.x, (float)q.s.y, (float)q.s.z), e((float)q.e.x, (float)q.e.y, (float)q.e.z);
        bool bHit = false;
        for (const auto &r : all)
            bHit |= K3DCollision::SweepTriangles(const_cast<K3DCollision::MeshCollision &>(r), s, 0.2f, e, hit);
        n += bHit;
    }
    return n;
}

int PlainContact(const std::vector<K3DCollision::MeshCollision> &all, const std::vector<Query> &queries)
{
    int n = 0;
    for (const Query &q : queries)
    {
        K3DCollision::HitInfo hit;
        const K3DFloatVector c((float)q.s.x, (float)q.s.y, (float)q.s.z);
        for (const auto &r : all)
            if (K3DCollision::TestSphereTriangles(const_cast<K3DCollision::MeshCollision &>(r), c, 0.5f, hit, 0))
            {
                ++n;
                break;
            }
    }
    return n;
}

} // namespace

int main()
{
    std::mt19937 random(188);
    std::uniform_real_distribution<float> place(0, side), local(-1.5f, 1.5f);
    std::vector<std::vector<K3DFloatVector4>> meshes(400);
    for (auto &m : meshes)
    {
        const float cx = place(random), cy = place(random), cz = place(random);
        for (int i = 0; i < 256 * 3; ++i)
            m.push_back(K3DFloatVector4(cx + local(random), cy + local(random), cz + local(random), 1));
    }
    std::vector<Query> queries;
    std::uniform_real_distribution<float> unit(-1, 1);
    for (int i = 0; i < 10000; ++i)
    {
        K3DFloatVector d(unit(random), unit(random), unit(random));
        d.Normalize();
        const K3DVector s(place(random), place(random), place(random));
        queries.push_back({s, K3DVector(s.x + d.x, s.y + d.y, s.z + d.z)});
    }
    K3DCollision bulk, incremental;
    Fill(bulk, meshes, true);
    Fill(incremental, meshes, false);
    // The plain loop's meshes: the same packed triangles as one cluster each.
    std::vector<K3DCollision::MeshCollision> all;
    for (uint32_t i = 0; i < bulk.GetMeshObjectCount(); ++i)
        all.push_back(*bulk.GetMeshObject(i));
    std::vector<std::vector<K3DCollision::ClusterGroup>> whole(all.size());
    for (size_t i = 0; i < all.size(); ++i)
    {
        whole[i].resize(1);
        // One cluster of 256 triangles with a radius that encloses them all.
        all[i].nClusterShift = 6;
        whole[i][0] = K3DCollision::ClusterGroup{};
        whole[i][0].radius[0] = 1e6f;
        all[i].pClusterSpheres = whole[i].data();
    }

    const uint64_t saved = KSystem::g_cpuFeatures;
    KSystem::g_cpuFeatures &= ~uint64_t(0x08);
    int nPlain = 0, nWorld = 0;
    const double plainSweep = BestOf(3, [&] { nPlain = PlainSweep(all, queries); });
    const double worldSweep = BestOf(3, [&] { nWorld = SweepAll(bulk, queries); });
    const double plainContact = BestOf(3, [&] { PlainContact(all, queries); });
    const double worldContact = BestOf(3, [&] { ContactAll(bulk, queries); });
    const double incrementalSweep = BestOf(3, [&] { SweepAll(incremental, queries); });
    KSystem::g_cpuFeatures |= 0x08;
    const double wideSweep = BestOf(3, [&] { SweepAll(bulk, queries); });
    KSystem::g_cpuFeatures = saved;

    std::printf("collision-sweep hits: world %d, plain loop %d\n", nWorld, nPlain);
    std::printf("collision-sweep/plain-loop: %.2f\n", plainSweep / worldSweep);
    std::printf("collision-contact/plain-loop: %.2f\n", plainContact / worldContact);
    std::printf("collision-sweep-bulk-tree/incremental-tree: %.2f\n", incrementalSweep / worldSweep);
    std::printf("collision-sweep-four-wide/scalar: %.2f\n", worldSweep / wideSweep);
    return 0;
}
