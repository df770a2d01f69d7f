// The structure class Color3D: the colour transform Color3D (multiplier and addend words).
#pragma once

#include "velnor/vn_virtual_machine.h"

namespace Velnor {

VNClass *MakeColor3DClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
