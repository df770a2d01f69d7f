// The run-time classes of the shader doubles (scene_effect_support.h).
#include "scene_effect_support.h"

NSL_IMPLEMENT_RUNTIME_CLASS(scene_test::LogBlurShader, scene_test::PlainShader,
                            KovaraGL::K3DGaussianBlurShaderInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(scene_test::LogDepthShader, scene_test::PlainShader,
                            KovaraGL::K3DDepthBlenderShaderInterface)
