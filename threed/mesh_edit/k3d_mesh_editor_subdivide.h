// The entries of a seam edge map (K3DMeshEditor::SeamEdgeMap).
#pragma once

#include "threed/mesh_edit/k3d_mesh_editor_sets.h"

namespace KovaraGL {

struct K3DMeshEditor::SeamEdgeEntry
{
    uint32_t flags = 0;
    // The welded edges of every patch, this one's included.
    K3DPatchEdgeSet partners;
    // The partners whose lower end is welded to this edge's higher end: a
    // parameter along them runs the other way.
    K3DPatchEdgeSet reversed;
};

} // namespace KovaraGL
