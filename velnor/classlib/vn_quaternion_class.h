// The structure class Quaternion: the engine's single-precision quaternion
// K3DFloatQuaternion (q0 the scalar part), its algebra, its conversions to
// and from Matrix3D and an axis and angle, and its interpolations.
#pragma once

#include "velnor/vn_virtual_machine.h"

namespace Velnor {

VNClass *MakeQuaternionClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
