// The caps of the model file readers.  A count read from a file is taken
// only when count x element size (in 64 bits) fits in the bytes its chunk
// holds; these bounds come on top, so that no single mesh or list from a
// file asks for more than a model can sensibly hold.
#pragma once

#include "threed/anim/k3d_anim_limits.h"

#include <cstdint>

namespace KovaraGL {

// Vertices of one mesh.
constexpr uint64_t k3dMaxFileMeshVertices = 1u << 24;
// Indices of one mesh (its index list, and each sub-index list).
constexpr uint64_t k3dMaxFileMeshIndices = 1u << 26;
// Names of a mesh division's list (and so of each of its parts).
constexpr uint64_t k3dMaxFileDivisionNames = 1024;

} // namespace KovaraGL
