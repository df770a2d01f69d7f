// Small parameter records of the composer's bullet renderer and resource
// baker, with their default values.  The renderer and the baker give the
// fields their meaning; here they are named by their place.
#pragma once

#include "base/nsl_export.h"
#include "threed/geometry/k3d_mesh_shaper.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>

namespace KovaraGL {

// The bullet render parameters of K3DBulletRenderController: the capped
// tube record of the mesh shaper, with its defaults.
typedef K3DMeshShaper::CappedTubeParam K3DBulletRenderParam;

// The bake parameters of K3DResourceCompositionBakerProc: a flags word, a
// pointer, a 3 × 3 matrix and a 3-vector of doubles.
struct NSL_EXPORT K3DCompositionBakeParam
{
    uint32_t nFlags = 0;
    void *pParam = nullptr;
    K3DMatrix matrix = K3DMatrix(K3DVector(1.0, 1.0, 1.0));
    K3DVector vector;
};

static_assert(sizeof(K3DBulletRenderParam) == 44, "eleven words");

} // namespace KovaraGL
