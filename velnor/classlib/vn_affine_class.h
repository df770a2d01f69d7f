// The structure class Affine: KovaraGL::KGLAffine, the 2D affine transform of six floats, read and written by member name.
#pragma once

#include "velnor/vn_virtual_machine.h"

namespace Velnor {

VNClass *MakeAffineClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
