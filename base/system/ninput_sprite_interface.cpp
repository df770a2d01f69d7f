// The run-time class record of the sprite interface the input filter sees.
#include "base/system/ninput_sprite_interface.h"

NSL_IMPLEMENT_INTERFACE_CLASS(NInputSpriteInterface)
