// The structure class Matrix4D: sixteen floats row by row, the engine's
// K4DFloatMatrix, the translation in the fourth column; its products,
// inverse, determinant and the parts it shares with Matrix3D and Vector3D.
#pragma once

#include "velnor/vn_virtual_machine.h"

namespace Velnor {

VNClass *MakeMatrix4DClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
