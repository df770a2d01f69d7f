// Vertex stage: precision, version adaptation, attributes and the
// vertex-texture uniforms.
#define _VERTEX_SHADER 1
#ifdef GL_ES
precision highp float;
precision highp int;
#define _HIGHP highp
#else
#define _HIGHP
#endif
#ifdef _GLSL_VERSION_130_LATER_
#define _ATTRIBUTE in
#define _VARYING out
#define _TEX2D(s, c) texture(s, c)
#define _TEX2DLOD(s, c) textureLod(s, c, 0.0)
#define _TEX3D(s, c) texture(s, c)
#define _TEXCUBE(s, c) texture(s, c)
#else
#define _ATTRIBUTE attribute
#define _VARYING varying
#define _TEX2D(s, c) texture2D(s, c)
#define _TEX2DLOD(s, c) texture2DLod(s, c, 0.0)
#define _TEX3D(s, c) texture3D(s, c)
#define _TEXCUBE(s, c) textureCube(s, c)
#endif

_ATTRIBUTE vec3 a_vVertexPosition;
_ATTRIBUTE vec3 a_vVertexNormal;
#ifndef _DISABLE_UV_AXIS_ATTRIBUTE
_ATTRIBUTE vec3 a_vVertexMappingX;
_ATTRIBUTE vec3 a_vVertexMappingY;
#endif
_ATTRIBUTE vec2 a_vTextureCoord;
_ATTRIBUTE vec4 a_vVertexMulColor;
_ATTRIBUTE vec4 a_vVertexAddColor;

#if !defined(_DISABLE_MORPHING) && !defined(_ENABLE_VT_INSTANCING)
#define _MORPH_ATTRIBUTES 1
_ATTRIBUTE vec3 a_vMorphPosition;
_ATTRIBUTE vec3 a_vMorphNormal;
#ifndef _DISABLE_UV_AXIS_ATTRIBUTE
_ATTRIBUTE vec3 a_vMorphMappingX;
_ATTRIBUTE vec3 a_vMorphMappingY;
#endif
_ATTRIBUTE vec2 a_vMorphTextureCoord;
_ATTRIBUTE vec4 a_vMorphMulColor;
_ATTRIBUTE vec4 a_vMorphAddColor;
#endif

#ifndef _DISABLE_BONE_OVER_0
_ATTRIBUTE vec4 a_vVertexBoneWeight0;
#if !defined(_DISABLE_BONE_OVER_4)
_ATTRIBUTE vec4 a_vVertexBoneWeight4;
#if !defined(_DISABLE_BONE_OVER_8)
_ATTRIBUTE vec4 a_vVertexBoneWeight8;
#if !defined(_DISABLE_BONE_OVER_12)
_ATTRIBUTE vec4 a_vVertexBoneWeight12;
#endif
#endif
#endif
#endif

#ifdef _ENABLE_INSTANCING
_ATTRIBUTE vec4 a_matInstancingModelView0;
_ATTRIBUTE vec4 a_matInstancingModelView1;
_ATTRIBUTE vec4 a_matInstancingModelView2;
_ATTRIBUTE vec4 a_vInstancingMulColor;
_ATTRIBUTE vec4 a_vInstancingAddColor;
#endif

#if defined(_ENABLE_VT_INSTANCING) || defined(_ENABLE_EXTEND_ATTR_)
uniform sampler2D u_samplerVertex;
uniform vec2 u_vVertexTextureScale;
uniform bool u_bVertexMorphing;
uniform bool u_bVertexBoneInstance;
uniform float u_yVertexMorphingFirst;
uniform float u_yNormalMorphingFirst;
uniform float u_yVertexMorphingStride;
uniform float u_yVertexMorphingInstance;
uniform float u_xVertexMorphingInstanceStride;
uniform float u_yVertexBoneWeight;
uniform float u_yVertexBoneIndex;
uniform float u_yVertexBoneMatrix;
uniform float u_yVertexBoneMatrixStride;
uniform float u_yVertexExAttrElements;
uniform float u_xVertexExAttrStride;
#endif
