// KovaraGL::K3DModelBuilder: the model readers' building records.  Here the
// weight record of one bone over one mesh that the standard and XML bone
// readers fill before merging them into the bone's weight window.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "threed/math/k3d_float_matrix.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DModelBuilder
{
public:
    struct NSL_EXPORT MeshWeight
    {
        // The mesh the weights belong to.
        uint32_t nTargetMesh;
        // The mesh's inverse and relative matrices.
        K4DFloatMatrix inv_mesh_matrix;
        K4DFloatMatrix rel_mesh_matrix;
        // One weight a vertex of the mesh.
        KSystem::KArray<float> arrayWeight;

        // Mesh 0, both matrices zero, no weights.
        MeshWeight();
    };
};

} // namespace KovaraGL
