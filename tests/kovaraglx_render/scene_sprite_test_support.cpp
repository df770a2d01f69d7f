/*
 * Implements the runtime class of DepthShader, naming its shader and draw-with-depth bases.
 */
#include "scene_sprite_test_support.h"

NSL_IMPLEMENT_RUNTIME_CLASS(scene_sprite_test::DepthShader, KovaraGL::K3DCustomShader,
                            KovaraGL::K3DDrawWithDepthShaderInterface)
