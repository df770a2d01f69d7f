// The structure classes Vector3D (three floats, the engine's K3DFloatVector)
// and Vector3D4 (four floats, K3DFloatVector4, derived from Vector3D): the
// vector arithmetic in single precision, in place on the structure bytes.
#pragma once

#include "velnor/vn_virtual_machine.h"

namespace Velnor {

VNClass *MakeVector3DClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);
VNClass *MakeVector3D4Class(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
