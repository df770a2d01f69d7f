// The default shader's material side (kgl_opengl_default_shader.h):
// the texture kinds a material binds, the binding record each keeps and the
// table of texture units they take.
//
// Unit 0 holds the material texture and units 1 and 4 the shadow maps;
// every other texture takes the next entry of the unit table (2, 3, then 5
// to 34), starting at the shader's texture slot count (one further with
// multi-variant drawing, whose vertex-data texture keeps the first entry)
// and moving on only for a texture actually bound.
//
// SetMaterial and the binding of each kind are members of
// KGLOpenGLDefaultShader; their source is
// win32/kovaragl/opengl/kgl_opengl_default_shader_material.cpp.
#pragma once

#include "common/kovaragl/kgl_image_rect.h"

#include <cstdint>

namespace KovaraGL {

class KGLImageObject;
class KGLOpenGLTextureBuffer;

// The kinds, in the order SetMaterial with no material releases them.
enum KGLDefaultShaderTextureKind : int32_t
{
    kindMaterialTexture = 0,
    kindLuminousTexture,
    kindEnvironmentTexture,
    kindRefractionTexture,
    kindViewportDepthTexture,
    kindNormalTexture,
    kindHeightTexture,
    kindAlphaTexture,
    kindSpecularTexture,
    kindGlobalAOTexture,
    TextureKindCount,
};

// What one kind has bound.
struct KGLDefaultShaderTextureBinding
{
    int32_t unit;
    uint32_t target;
    bool bound;
    KGLImageObject *pImage;
    KGLOpenGLTextureBuffer *pTexture;
    // The image's placement in its texture and the texture's size.
    KGLImageRect placement;
    int32_t textureWidth;
    int32_t textureHeight;
};

// The unit-table entry (0 to 31) as a texture unit; -1 past the table.
inline int32_t kglDefaultShaderTextureUnit(uint32_t nEntry)
{
    if (nEntry < 2)
        return (int32_t)nEntry + 2;
    return nEntry < 32 ? (int32_t)nEntry + 3 : -1;
}

} // namespace KovaraGL
