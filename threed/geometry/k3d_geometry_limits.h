// Caps on the geometry one generated primitive may hold.  Vertex and index
// counts of generated shapes come from document values (divisions, ring
// counts, track lengths); a shape above these caps is refused as empty
// rather than reserved.
#pragma once

#include <cstdint>

namespace KovaraGL {

constexpr uint32_t k3dMaxPrimitiveVertices = 1u << 22;
constexpr uint32_t k3dMaxPrimitiveIndices = 1u << 24;

} // namespace KovaraGL
