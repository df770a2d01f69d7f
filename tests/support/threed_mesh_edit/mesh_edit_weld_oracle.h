// The import weld as worded, pair by pair (O(n²)): for every point not yet
// welded, every later point closer than 1e-5 whose normal agrees (dot
// product above 0.999) joins its set.  The oracle of the engine's grid weld
// in the tests and its reference in the benchmark.
#pragma once

#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

#include <cmath>
#include <vector>

namespace mesh_edit_weld_oracle {

inline void LiteralWeld(KovaraGL::K3DMeshEditor::Patch &patch)
{
    const uint32_t P = patch.GetPointCount();
    std::vector<uint32_t> set;
    for (uint32_t i = 0; i < P; ++i) {
        if (patch.m_degenerateMap[i] != 0)
            continue;
        set.assign(1, i);
        for (uint32_t j = i + 1; j < P; ++j) {
            const K3DFloatVector &a = patch.m_positions[i], &b = patch.m_positions[j];
            const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
            const K3DFloatVector &n = patch.m_normals[i], &m = patch.m_normals[j];
            if (std::sqrt(dx * dx + dy * dy + dz * dz) < 1e-5f && n.x * m.x + n.y * m.y + n.z * m.z > 0.999f)
                set.push_back(j);
        }
        if (set.size() > 1)
            patch.MakeDegenerateSet(0, set.data(), (uint32_t)set.size());
    }
}

} // namespace mesh_edit_weld_oracle
