// The GLSL program object of the OpenGL renderer, and the listener that
// follows a program's build step by step.
//
// Only what the render device and its shader descriptors hold is declared
// here: the source record handed to a program build, and the progress
// listener.  The program's compile, link and binary operations belong to the
// OpenGL context's side of the renderer.
#pragma once

#include "threed/model/k3d_custom_shader.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLOpenGLShaderProgram : public K3DCustomShader
{
public:
    // One piece of a stage's source: a NUL-terminated text in the system
    // ANSI code page, or a Qorda-N compressed text, which wins when both are
    // given.  The pieces of a stage are joined in order with nothing between
    // them.
    struct SourcePiece
    {
        const char *text;
        const void *packed;
        uint32_t packedSize;
    };
};

// Reports the steps of a program build (0 shader objects created, 1 with it,
// 2 vertex stage compiled, 3 geometry source handed over, 4 geometry stage
// compiled, 5 fragment source handed over, 6 fragment stage compiled, 7
// program made from a binary, 8 program object created or binary accepted,
// 9 link status good, 10 program complete).  A null listener means no
// reports.
class NSL_EXPORT K3DShaderProgressInterface
{
public:
    virtual ~K3DShaderProgressInterface() {}
    virtual void OnShaderProgress(KGLOpenGLShaderProgram *pProgram, int32_t nStep, bool bSucceeded) = 0;
};

} // namespace KovaraGL
