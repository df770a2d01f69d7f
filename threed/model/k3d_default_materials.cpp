// The six default materials.  They are built before the program's own
// start-up from surface attribute records that differ from the defaults in
// the flags (words 0 and 1), the base colour (words 2 and 3) and the
// diffusion (word 7), and one exit-time routine (the array's) destroys them.
#include "threed/model/k3d_material.h"

namespace KovaraGL {

namespace {

K3DSurfaceAttribute DefaultAttribute(uint64_t flags, uint32_t rgbMul, uint32_t rgbAdd)
{
    K3DSurfaceAttribute attribute;
    attribute.flagsShading = flags;
    attribute.colorBase.rgbMul = rgbMul;
    attribute.colorBase.rgbAdd = rgbAdd;
    attribute.nDiffusion = 0x100;
    return attribute;
}

} // namespace

K3DMaterial g_defaultMaterials[6] = {
    K3DMaterial(DefaultAttribute(0x10002, 0, 0xFFFFFF)),
    K3DMaterial(DefaultAttribute(0x10002, 0, 0)),
    K3DMaterial(DefaultAttribute(0x10002, 0xFFFFFF, 0)),
    K3DMaterial(DefaultAttribute(0x2, 0, 0xFFFFFF)),
    K3DMaterial(DefaultAttribute(0x2, 0, 0)),
    K3DMaterial(DefaultAttribute(0x2, 0xFFFFFF, 0)),
};

} // namespace KovaraGL
