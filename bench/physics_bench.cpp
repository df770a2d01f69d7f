// The physics step with its collision pass on one part against all parts:
// 2,000 actors of two spheres each falling onto and rolling over a terrain
// of 20,000 triangles.  The ratio is for information: the cores here may
// be shared.
#include "bench/bench_timing.h"
#include "threed/scene/k3d_physics_scene.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_startup.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

using namespace KovaraGL;

namespace {

// The owner given to the collision world for the terrain. It reports a fixed position and
// orientation and ignores attempts to change them, so the ground stays put while actors hit it.
class Ground : public K3DPhysicsScene::Object
{
public:
    K3DPhysicsScene::Actor *GetActor() override { return nullptr; }
    void *GetOwner() override { return this; }
    K3DVector GetPosition() override { return K3DVector(0, 0, 0); }
    void SetPosition(const K3DVector &) override {}
    K3DFloatQuaternion GetOrientation() override { return K3DFloatQuaternion(1, 0, 0, 0); }
    void SetOrientation(const K3DFloatQuaternion &) override {}
};

// 100 x 100 squares of side 2, gently waved, facing -y: 100 patches of
// 10 x 10 squares, so that the world's tree can pass over distant ones.
void AddTerrain(K3DCollision &world)
{
    const int n = 10;
    for (int pj = 0; pj < 10; ++pj)
        for (int pi = 0; pi < 10; ++pi)
        {
            std::vector<K3DFloatVector4> v;
            std::vector<uint32_t> indices;
            for (int j = 0; j <= n; ++j)
                for (int i = 0; i <= n; ++i)
                {
                    // Vertices are numbered over the whole terrain, not per patch, so neighbours
                    // meet without gaps: i = 10 in patch 0 and i = 0 in patch 1 both give x = 10,
                    // position -80, with the same height.
                    const int x = pi * n + i, z = pj * n + j;
                    v.push_back(
                        K3DFloatVector4(x * 2.0 - 100, std::sin(x * 0.3) * std::cos(z * 0.2), z * 2.0 - 100, 1));
                }
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i)
                {
                    // Each patch has 11 vertices per line, so the first square has corners 0, 1,
                    // 12 and 11 and gives triangles 0, 1, 12 and 0, 12, 11. Changing the corner
                    // order would turn the faces over.
                    const uint32_t a = j * (n + 1) + i, b = a + 1, c = a + n + 2, d = a + n + 1;
                    indices.insert(indices.end(), {a, b, c, a, c, d});
                }
            world.AddIndexedPrimitiveList(nullptr, 0, primitiveTriangle, (uint32_t)indices.size(), (uint32_t)v.size(),
                                          v.data(), nullptr, nullptr, nullptr, indices.data());
        }
}

double Run(K3DCollision &world, uint32_t nParts)
{
    // The part count is passed through this global. It has to be restored, because main reads it
    // again for the later runs and for the printed line.
    const uint32_t saved = KSystem::g_cpuLogicalCount;
    KSystem::g_cpuLogicalCount = nParts;
    const K3DPhysicsScene::CollisionSphere spheres[2] = {{0, -0.3f, 0, 0.4f}, {0, 0.3f, 0, 0.4f}};
    // The scene is given pointers to these elements, so the vector is sized once and must not grow
    // afterwards. Being declared before the scene, it is also destroyed after it.
    std::vector<K3DPhysicsScene::Actor> actors(2000);
    K3DPhysicsScene scene;
    // The fixed seed gives every run the same starting actors, so the one-part and all-part times
    // belong to the same scene. Heights of -20 to -2 are above the ground, since up is -y and the
    // waves stay within 1 of zero.
    std::mt19937 random(109);
    std::uniform_real_distribution<float> place(-90, 90), height(-20, -2), speed(-3, 3);
    for (auto &a : actors)
    {
        a.m_pSpheres = spheres;
        a.m_nSpheres = 2;
        a.m_vPosition = K3DVector(place(random), height(random), place(random));
        a.m_vVelocity = K3DFloatVector(speed(random), 0, speed(random));
        scene.AddObject(&a);
    }
    const float parameters[2] = {0.0001f, 0.001f};
    // Sixty steps of 1/60 s simulate one second. The returned time is the mean over all of them,
    // free fall as well as contact.
    const int nSteps = 60;
    const double start = Now();
    for (int i = 0; i < nSteps; ++i)
        scene.Step(&world, parameters, 1.0f / 60);
    const double seconds = Now() - start;
    KSystem::g_cpuLogicalCount = saved;
    return seconds / nSteps;
}

} // namespace

int main()
{
    KSystem::g_cpuLogicalCount = KSystem::GetLogicalProcessorCount();
    KSystem::g_cpuFeatures = KSystem::DetectProcessorFeatures();
    Ground ground;
    K3DCollision world;
    world.SetOwner(&ground);
    world.SetAttributeBits(0x41);
    AddTerrain(world);
    // The smaller of two runs is kept for each part count, which reduces the effect of other load
    // on the machine.
    const double one = std::min(Run(world, 1), Run(world, 1));
    const double all = std::min(Run(world, KSystem::g_cpuLogicalCount), Run(world, KSystem::g_cpuLogicalCount));
    std::printf("physics-steps-per-second one part %.1f, %u parts %.1f\n", 1 / one, KSystem::g_cpuLogicalCount,
                1 / all);
    std::printf("physics-step/one-part: %.2f\n", one / all);
    return 0;
}
