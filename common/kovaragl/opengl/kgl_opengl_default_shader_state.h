// The per-draw state of the default shader (kgl_opengl_default_shader.h):
// the light block uploaded with the light list, the render switches the
// renderer writes before it sets materials, and the last uploaded value of
// every cached uniform.
//
// The operations that fill them (BeginDrawing, the matrix setters, the
// light list, shadow maps, fog and effect colours) are members of
// KGLOpenGLDefaultShader; their source is
// win32/kovaragl/opengl/kgl_opengl_default_shader_state.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KovaraGL {

// The light uniforms as uploaded: ambient add and multiply colours, the
// count of vector, point and spot lights, then the eight light slots (fog
// slots follow the counted ones).  476 bytes in this order.
struct KGLDefaultShaderLightBlock
{
    enum : uint32_t
    {
        SlotCount = 8,
    };
    float ambient[3];
    float ambientMul[3];
    int32_t count;
    int32_t types[SlotCount];
    float colors[SlotCount][3];
    float brightness[SlotCount];
    float power[SlotCount];
    float positions[SlotCount][3];
    float directions[SlotCount][3];
    float angles[SlotCount];
    float gradations[SlotCount];
};
static_assert(sizeof(KGLDefaultShaderLightBlock) == 476, "the light block's layout");
static_assert(offsetof(KGLDefaultShaderLightBlock, types) == 28, "kinds after the count");

// What the renderer tells the shader before it sets materials.  The three
// overrides are 0 when the material decides; writing one through its
// setter forgets the current material when the value changes.
struct KGLDefaultShaderRenderSwitches
{
    bool smoothFiltering;
    bool noDepthWrite;
    bool forceToon;
    bool outlineAll;
    bool noOutline;
    bool borderOffsetAll;
    bool fullEmission;
    uint32_t borderColor;
    float borderCoefficient;
    float borderOffset;
    int32_t cullOverride;
    int32_t depthOverride;
    int32_t blendOverride;
};

// The last value uploaded to one uniform (up to three components, or an
// integer); invalid until the first upload after a reset.
struct KGLDefaultShaderUniformCache
{
    float value[3];
    int32_t integer;
    bool valid;
};

} // namespace KovaraGL
