// The structure class Matrix3D: nine floats row by row, the engine's
// K3DPackedFloatMatrix, acting on column vectors; its products, inverse,
// rotations and the transform of Vector3D4 arrays.
#pragma once

#include "velnor/vn_virtual_machine.h"

namespace Velnor {

VNClass *MakeMatrix3DClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
