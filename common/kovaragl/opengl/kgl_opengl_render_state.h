// The render-state shadow of an OpenGL context: the pieces of OpenGL state
// the drawing code changes for almost every draw, kept so that a call whose
// value is already in force can be skipped.  It lives inside the context
// (kgl_opengl_context.h) and is read and written only on its thread.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace KovaraGL {

class KGLOpenGLTextureBuffer;
class KGLOpenGLVertexBuffer;

// The face of a frame-buffer resource the context binds: the target and the
// OpenGL name of the frame buffer.
class NSL_EXPORT KGLOpenGLFrameBufferBinding
{
public:
    virtual uint32_t GetFrameBufferTarget() const = 0;
    virtual uint32_t GetFrameBufferName() const = 0;

protected:
    ~KGLOpenGLFrameBufferBinding() {}
};

struct KGLOpenGLRenderState
{
    enum : uint32_t
    {
        TextureUnitCount = 32,
        // Depth states (the values the drawing code writes).
        depthLessEqualWrite = 0,
        depthOff = 0x20000,
        depthLessEqual = 0x40000,
        depthGreater = 0x60000,
    };

    // What one texture unit has bound.
    struct TextureUnit
    {
        KGLOpenGLTextureBuffer *pTexture;
        uint32_t target;
    };

    int32_t blendMode;
    uint8_t alphaTest;
    uint8_t cullingOff;
    uint8_t cullBack;
    uint8_t multisample;
    uint32_t depthMode;
    TextureUnit textureUnits[TextureUnitCount];
    int32_t activeTextureUnit;
    int32_t vertexBufferBound;
    // The vertex-buffer record bound (compared by identity only).
    const void *pBoundVertexBuffer;
    // The first texture unit the last material left free, for drawing code
    // that binds textures of its own after SetMaterial.
    int32_t firstFreeTextureUnit;
};

} // namespace KovaraGL
