// The structure class RGBColor: the 32-bit colour word 0xAARRGGBB of four bytes, blue lowest, with the channel arithmetic of palette entries.
#pragma once

#include "velnor/vn_virtual_machine.h"

namespace Velnor {

VNClass *MakeRGBColorClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
