// The GLSL source library: the pieces every GLSL program of the OpenGL
// renderer is put together from, after a preamble of #define lines.
//
// The pieces' texts live in glsl/ beside this header; the program carries
// them only Qorda-N packed, in the generated kgl_glsl_pieces.cpp, which
// tools/pack_glsl.sh rewrites from the texts (tests decode every packed
// piece back to its text byte for byte).  The pieces react to the
// preamble's switches by conditional compilation, so one text serves every
// variant and GLSL version.
#pragma once

#include "base/nsl_export.h"
#include "common/kovaragl/opengl/kgl_opengl_shader_program.h"

#include <cstdint>

namespace KovaraGL {

// The pieces, by letter.
enum GLSLPiece : uint32_t
{
    glslPieceA,  // "#define _PHONG_SHADER 1"
    glslPieceB,  // vertex attributes, vertex-texture uniforms
    glslPieceC,  // constants, varyings, shared uniforms, helpers, dithering
    glslPieceD,  // morphing, bones, instancing, the vertex helpers
    glslPieceE,  // the Phong vertex main
    glslPieceE2, // the vertex main of the other variants
    glslPieceF,  // fragment outputs
    glslPieceG,  // texture mapping
    glslPieceH,  // light uniforms, the per-light response, shading, fog
    glslPieceI,  // shadow maps
    glslPieceJ,  // the light loop, fog lights, effect_lighting
    glslPieceK,  // the Phong fragment main
    glslPieceK2, // the fragment main of the other variants
    glslPieceL,  // the standard geometry stage
    glslPieceM,  // the custom shaders' helpers
    // The effect shaders' own pieces.
    glslPieceW1,  // wire-frame fragment
    glslPieceW2,  // wire-frame geometry stage
    glslPieceW3,  // UV wire-frame vertex stage
    glslPieceX1,  // draw with depth
    glslPieceX2,  // Gaussian blur
    glslPieceX3,  // radial blur
    glslPieceX4,  // depth blender
    glslPieceX5,  // deferred light
    glslPieceX6,  // screen-space GI sampler
    glslPieceX7,  // screen-space GI composer
    glslPieceX8,  // mosaic
    glslPieceX9,  // water vertex stage
    glslPieceX10, // water fragment stage
    glslPieceX11, // mixed ground
    glslPieceX12, // anaglyph
    glslPieceX13, // interleave
    GLSLPieceCount
};

// The file name of a piece's text in glsl/ (also the generator's input).
inline constexpr const char *g_glslPieceFiles[GLSLPieceCount] = {"a_phong_switch.glsl",
                                                                 "b_vertex_attributes.glsl",
                                                                 "c_shared.glsl",
                                                                 "d_vertex_transform.glsl",
                                                                 "e_vertex_main_phong.glsl",
                                                                 "e2_vertex_main.glsl",
                                                                 "f_fragment_outputs.glsl",
                                                                 "g_texture_mapping.glsl",
                                                                 "h_lighting.glsl",
                                                                 "i_shadow_mapping.glsl",
                                                                 "j_light_loop.glsl",
                                                                 "k_fragment_main_phong.glsl",
                                                                 "k2_fragment_main.glsl",
                                                                 "l_geometry.glsl",
                                                                 "m_custom_helpers.glsl",
                                                                 "w1_wire_frame_fragment.glsl",
                                                                 "w2_wire_frame_geometry.glsl",
                                                                 "w3_uv_wire_frame_vertex.glsl",
                                                                 "x1_draw_with_depth.glsl",
                                                                 "x2_gaussian_blur.glsl",
                                                                 "x3_radial_blur.glsl",
                                                                 "x4_depth_blender.glsl",
                                                                 "x5_delay_light.glsl",
                                                                 "x6_ssgi_sampler.glsl",
                                                                 "x7_ssgi_composer.glsl",
                                                                 "x8_mosaic.glsl",
                                                                 "x9_water_vertex.glsl",
                                                                 "x10_water_fragment.glsl",
                                                                 "x11_mixed_ground.glsl",
                                                                 "x12_anaglyph.glsl",
                                                                 "x13_interleave.glsl"};

// The packed piece (packed data only; the text pointer is null).
NSL_EXPORT const KGLOpenGLShaderProgram::SourcePiece &GetGLSLSourcePiece(GLSLPiece nPiece);

} // namespace KovaraGL
