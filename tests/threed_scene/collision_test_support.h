// Shared fixtures of the collision tests: the SSE flag guard and small
// meshes.
#pragma once

#include "threed/scene/k3d_collision.h"
#include "win32/kovara/ksys_startup.h"

#include <cstdint>
#include <vector>

namespace collision_test {

// Sets or clears bit 0x08 of g_cpuFeatures (the four-wide paths) for a scope.
class FeatureGuard
{
public:
    explicit FeatureGuard(bool flagSSE) : m_saved(KSystem::g_cpuFeatures)
    {
        KSystem::g_cpuFeatures = flagSSE ? (m_saved | 0x08) : (m_saved & ~uint64_t(0x08));
    }
    ~FeatureGuard() { KSystem::g_cpuFeatures = m_saved; }
    FeatureGuard(const FeatureGuard &) = delete;
    FeatureGuard &operator=(const FeatureGuard &) = delete;

private:
    uint64_t m_saved;
};

struct Mesh
{
    std::vector<K3DFloatVector4> positions;
    std::vector<uint32_t> indices;
    uint32_t Triangles() const { return (uint32_t)(indices.size() / 3); }
};

// The closed cube [-1, 1]^3 as twelve triangles with outward normals.
inline Mesh CubeMesh()
{
    Mesh m;
    for (int i = 0; i < 8; ++i)
        m.positions.push_back(K3DFloatVector4(i & 1 ? 1 : -1, i & 2 ? 1 : -1, i & 4 ? 1 : -1, 1));
    // Each face as two triangles wound counter-clockwise seen from outside.
    const uint32_t faces[6][4] = {{1, 3, 7, 5}, {0, 4, 6, 2}, {2, 6, 7, 3}, {0, 1, 5, 4}, {4, 5, 7, 6}, {0, 2, 3, 1}};
    for (const auto &f : faces)
        for (uint32_t k : {f[0], f[1], f[2], f[0], f[2], f[3]})
            m.indices.push_back(k);
    return m;
}

inline void AddMesh(KovaraGL::K3DCollision &world, const Mesh &m)
{
    world.AddIndexedPrimitiveList(nullptr, 0, KovaraGL::primitiveTriangle, (uint32_t)m.indices.size(),
                                  (uint32_t)m.positions.size(), m.positions.data(), nullptr, nullptr, nullptr,
                                  m.indices.data());
}

} // namespace collision_test
