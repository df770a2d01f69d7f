// The entries of a seam edge map (K3DMeshEditor::SeamEdgeMap).
#pragma once

#include "threed/mesh_edit/k3d_mesh_editor_sets.h"

namespace KovaraGL {

struct K3DMeshEditor::SeamEdgeEntry
{
    uint32_t flags = 0;
    // The welded edges of every patch, this one's included.
    K3DPatchEdgeSet partners;
};

} // namespace KovaraGL
