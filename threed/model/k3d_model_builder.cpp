/*
 * Gives a weight record its defined empty state before a reader fills it.
 */
#include "threed/model/k3d_model_builder.h"

namespace KovaraGL {

K3DModelBuilder::MeshWeight::MeshWeight() : nTargetMesh(0), inv_mesh_matrix(), rel_mesh_matrix(), arrayWeight() {}

} // namespace KovaraGL
