// Shared pieces of the physics tests: a static contact partner, a floor
// world, a guard for the logical processor count and rotation cases.
#pragma once

#include "threed/math/k3d_float_quaternion.h"
#include "threed/scene/k3d_physics_scene.h"
#include "win32/kovara/ksys_startup.h"

#include <initializer_list>
#include <random>
#include <vector>

namespace physics_test {

using KovaraGL::K3DPhysicsScene;

// A participant that never moves (a wall or floor).
class StaticObject : public K3DPhysicsScene::Object
{
public:
    K3DPhysicsScene::Actor *GetActor() override { return nullptr; }
    void *GetOwner() override { return this; }
    K3DVector GetPosition() override { return K3DVector(0, 0, 0); }
    void SetPosition(const K3DVector &) override {}
    K3DFloatQuaternion GetOrientation() override { return K3DFloatQuaternion(1, 0, 0, 0); }
    void SetOrientation(const K3DFloatQuaternion &) override {}
};

// Sets g_cpuLogicalCount for a scope.
class LogicalCountGuard
{
public:
    explicit LogicalCountGuard(uint32_t n) : m_saved(KSystem::g_cpuLogicalCount) { KSystem::g_cpuLogicalCount = n; }
    ~LogicalCountGuard() { KSystem::g_cpuLogicalCount = m_saved; }
    LogicalCountGuard(const LogicalCountGuard &) = delete;
    LogicalCountGuard &operator=(const LogicalCountGuard &) = delete;

private:
    uint32_t m_saved;
};

// Adds the square |x|, |z| <= s of the plane y = h, facing -y (up), as two
// triangles of zero thickness.
inline void AddFloor(KovaraGL::K3DCollision &world, float s, float h = 0)
{
    const K3DFloatVector4 v[4] = {K3DFloatVector4(-s, h, -s, 1), K3DFloatVector4(s, h, -s, 1),
                                  K3DFloatVector4(s, h, s, 1), K3DFloatVector4(-s, h, s, 1)};
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    world.AddIndexedPrimitiveList(nullptr, 0, KovaraGL::primitiveTriangle, 6, 4, v, nullptr, nullptr, nullptr, indices);
}

// A world the actors can stand on: owner obj, attribute value 0x41.
struct Floor
{
    StaticObject object;
    KovaraGL::K3DCollision world;
    explicit Floor(float s = 100)
    {
        world.SetOwner(&object);
        world.SetAttributeBits(0x41);
        AddFloor(world, s);
    }
};

// 10,000 seeded random unit quaternions, then half turns about each axis
// off by each of the angles given.
inline std::vector<K3DFloatQuaternion> RotationCases(uint32_t seed, std::initializer_list<double> offsets)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> g;
    std::vector<K3DFloatQuaternion> cases;
    for (int i = 0; i < 10000; ++i)
    {
        K3DFloatQuaternion q(g(random), g(random), g(random), g(random));
        q.Normalize();
        cases.push_back(q);
    }
    for (int axis = 0; axis < 3; ++axis)
        for (double off : offsets)
        {
            K3DFloatQuaternion q;
            q.SetRodriguesRotation(K3DFloatVector(axis == 0, axis == 1, axis == 2), 3.14159265358979323846 + off);
            cases.push_back(q);
        }
    return cases;
}

} // namespace physics_test
