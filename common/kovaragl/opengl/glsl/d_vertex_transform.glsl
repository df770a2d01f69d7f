// Vertex stage: morphing, bones, instancing and the vertex helpers.
uniform float u_fpMorphApplication;
uniform int u_nBoneCount;
#ifndef _DISABLE_BONE_OVER_0
uniform mat3 u_mat3BoneRotation[MAX_BONE_PALETTE];
uniform vec3 u_vBoneTranslate[MAX_BONE_PALETTE];
#endif

#ifdef _ENABLE_VT_INSTANCING
// A linear texel index of the vertex texture in the row block starting at
// row (already scaled by 1 / height).
vec2 vt_coord(float index, float row)
{
    float u = index * u_vVertexTextureScale.x;
    return vec2(fract(u), floor(u) * u_vVertexTextureScale.y + row);
}
vec2 vt_coord_scaled(float u, float row)
{
    return vec2(fract(u), floor(u) * u_vVertexTextureScale.y + row);
}
vec4 vt_fetch(vec2 coord)
{
    return _TEX2DLOD(u_samplerVertex, coord);
}
#endif

// The vertex as it comes from its attributes (and morph targets): the
// model-space position, normal, texture axes and coordinate, and the
// vertex colours reordered from blue, green, red, alpha.
void morph_vertex()
{
    v_vPosition = vec4(a_vVertexPosition, 1.0);
    v_vNormal = a_vVertexNormal;
#ifdef _PHONG_SHADER
#ifndef _DISABLE_UV_AXIS_ATTRIBUTE
    v_vTextureAxisX = a_vVertexMappingX;
    v_vTextureAxisY = a_vVertexMappingY;
#else
    v_vTextureAxisX = vec3(1.0, 0.0, 0.0);
    v_vTextureAxisY = vec3(0.0, 1.0, 0.0);
#endif
#endif
    v_vTextureCoord = a_vTextureCoord;
    v_vVertexAddColor = a_vVertexAddColor.zyxw;
    v_vVertexMulColor = vec4(a_vVertexMulColor.zyx, u_bMaterialVertexAlpha ? a_vVertexMulColor.w : 1.0);
#ifdef _MORPH_ATTRIBUTES
    float t = u_fpMorphApplication;
    if (t > 0.0)
    {
        v_vPosition.xyz += (a_vMorphPosition - v_vPosition.xyz) * t;
        v_vNormal += (a_vMorphNormal - v_vNormal) * t;
#if defined(_PHONG_SHADER) && !defined(_DISABLE_UV_AXIS_ATTRIBUTE)
        v_vTextureAxisX += (a_vMorphMappingX - v_vTextureAxisX) * t;
        v_vTextureAxisY += (a_vMorphMappingY - v_vTextureAxisY) * t;
#endif
        v_vTextureCoord += (a_vMorphTextureCoord - v_vTextureCoord) * t;
        v_vVertexAddColor.rgb += (a_vMorphAddColor.zyx - v_vVertexAddColor.rgb) * t;
        v_vVertexMulColor.rgb += (a_vMorphMulColor.zyx - v_vVertexMulColor.rgb) * t;
        if (u_bMaterialVertexAlpha)
            v_vVertexMulColor.a += (a_vMorphMulColor.w - v_vVertexMulColor.a) * t;
    }
#endif
#ifdef _ENABLE_VT_INSTANCING
    if (u_bVertexMorphing)
    {
        float vertex = float(gl_VertexID);
        float u = float(gl_InstanceID) * u_xVertexMorphingInstanceStride;
        vec4 weights = vt_fetch(vt_coord_scaled(u, u_yVertexMorphingInstance));
        vec4 targets = vt_fetch(vt_coord_scaled(u + u_vVertexTextureScale.x, u_yVertexMorphingInstance));
        for (int k = 0; k < 4; ++k)
        {
            float w = k == 0 ? weights.x : (k == 1 ? weights.y : (k == 2 ? weights.z : weights.w));
            float target = k == 0 ? targets.x : (k == 1 ? targets.y : (k == 2 ? targets.z : targets.w));
            if (w != 0.0)
            {
                vec4 dp = vt_fetch(vt_coord(vertex, u_yVertexMorphingFirst + target * u_yVertexMorphingStride));
                vec4 dn = vt_fetch(vt_coord(vertex, u_yNormalMorphingFirst + target * u_yVertexMorphingStride));
                v_vPosition.xyz += dp.xyz * w;
                v_vNormal += dn.xyz * w;
            }
        }
    }
#endif
#ifdef _ENABLE_EXTEND_ATTR_
#ifdef _ENABLE_VT_INSTANCING
    v_vExAttrElement0 = vt_fetch(vt_coord(float(gl_VertexID) * u_xVertexExAttrStride, u_yVertexExAttrElements));
#else
    v_vExAttrElement0 = vec4(0.0);
#endif
#endif
}

// The model-space vertex to view space: bones, instancing, the model view
// and the outline offset.
void transform_vertex(out vec4 viewPosition, out vec3 viewNormal, vec4 position, vec3 normal)
{
    vec3 p = position.xyz;
    vec3 n = normal;
#ifndef _DISABLE_BONE_OVER_0
    if (u_nBoneCount > 0)
    {
        vec3 bp = vec3(0.0);
        vec3 bn = vec3(0.0);
#if defined(_PHONG_SHADER) && !defined(_DISABLE_UV_AXIS_ATTRIBUTE)
        vec3 bx = vec3(0.0);
        vec3 by = vec3(0.0);
#define _BONE_AXES(i, w) bx += (u_mat3BoneRotation[i] * v_vTextureAxisX) * (w); by += (u_mat3BoneRotation[i] * v_vTextureAxisY) * (w);
#else
#define _BONE_AXES(i, w)
#endif
#define _BONE(i, w) if (u_nBoneCount > i) { bp += (u_mat3BoneRotation[i] * p + u_vBoneTranslate[i]) * (w); bn += (u_mat3BoneRotation[i] * n) * (w); _BONE_AXES(i, w) }
        _BONE(0, a_vVertexBoneWeight0.x)
        _BONE(1, a_vVertexBoneWeight0.y)
        _BONE(2, a_vVertexBoneWeight0.z)
        _BONE(3, a_vVertexBoneWeight0.w)
#if MAX_BONE_PALETTE > 4
        _BONE(4, a_vVertexBoneWeight4.x)
        _BONE(5, a_vVertexBoneWeight4.y)
        _BONE(6, a_vVertexBoneWeight4.z)
        _BONE(7, a_vVertexBoneWeight4.w)
#endif
#if MAX_BONE_PALETTE > 8
        _BONE(8, a_vVertexBoneWeight8.x)
        _BONE(9, a_vVertexBoneWeight8.y)
        _BONE(10, a_vVertexBoneWeight8.z)
        _BONE(11, a_vVertexBoneWeight8.w)
#endif
#if MAX_BONE_PALETTE > 12
        _BONE(12, a_vVertexBoneWeight12.x)
        _BONE(13, a_vVertexBoneWeight12.y)
        _BONE(14, a_vVertexBoneWeight12.z)
        _BONE(15, a_vVertexBoneWeight12.w)
#endif
        p = bp;
        n = bn;
#if defined(_PHONG_SHADER) && !defined(_DISABLE_UV_AXIS_ATTRIBUTE)
        v_vTextureAxisX = bx;
        v_vTextureAxisY = by;
#endif
    }
#endif
#ifdef _ENABLE_VT_INSTANCING
    if (u_bVertexBoneInstance)
    {
        float vertex = float(gl_VertexID);
        vec4 weights = vt_fetch(vt_coord(vertex, u_yVertexBoneWeight));
        vec4 bones = vt_fetch(vt_coord(vertex, u_yVertexBoneIndex));
        float row = float(gl_InstanceID) * u_yVertexBoneMatrixStride + u_yVertexBoneMatrix;
        vec3 bp = vec3(0.0);
        vec3 bn = vec3(0.0);
        for (int k = 0; k < 4; ++k)
        {
            float w = k == 0 ? weights.x : (k == 1 ? weights.y : (k == 2 ? weights.z : weights.w));
            float b = k == 0 ? bones.x : (k == 1 ? bones.y : (k == 2 ? bones.z : bones.w));
            if (w != 0.0)
            {
                vec4 r0 = vt_fetch(vt_coord(b * 3.0, row));
                vec4 r1 = vt_fetch(vt_coord(b * 3.0 + 1.0, row));
                vec4 r2 = vt_fetch(vt_coord(b * 3.0 + 2.0, row));
                bp += vec3(dot(r0.xyz, p) + r0.w, dot(r1.xyz, p) + r1.w, dot(r2.xyz, p) + r2.w) * w;
                bn += vec3(dot(r0.xyz, n), dot(r1.xyz, n), dot(r2.xyz, n)) * w;
            }
        }
        p = bp;
        n = bn;
    }
#endif
#ifdef _ENABLE_INSTANCING
    vec4 r0 = a_matInstancingModelView0;
    vec4 r1 = a_matInstancingModelView1;
    vec4 r2 = a_matInstancingModelView2;
    p = vec3(dot(r0.xyz, p) + r0.w, dot(r1.xyz, p) + r1.w, dot(r2.xyz, p) + r2.w);
    n = n * u_fpInverseNormal;
    n = vec3(dot(r0.xyz, n), dot(r1.xyz, n), dot(r2.xyz, n));
    viewPosition = u_mat4ModelView * vec4(p, 1.0);
    viewNormal = normalize(u_mat3ModelViewForNormal * n);
    vec4 instanceMul = a_vInstancingMulColor.zyxw;
    vec4 instanceAdd = a_vInstancingAddColor.zyxw;
    v_vVertexAddColor = vec4(v_vVertexAddColor.rgb * instanceMul.rgb + instanceAdd.rgb,
                             v_vVertexAddColor.a + instanceAdd.a);
    v_vVertexMulColor = vec4(v_vVertexMulColor.rgb * instanceMul.rgb, v_vVertexMulColor.a * instanceMul.a);
#else
    viewPosition = u_mat4ModelView * vec4(p, 1.0);
    viewNormal = normalize(u_mat3ModelViewForNormal * (n * u_fpInverseNormal));
#endif
    if (u_fpBorderOffset != 0.0)
        viewPosition.xyz += viewNormal * u_fpBorderOffset;
#if defined(_PHONG_SHADER) && !defined(_DISABLE_UV_AXIS_ATTRIBUTE)
    v_vTextureAxisX = u_mat3ModelViewForNormal * v_vTextureAxisX;
    v_vTextureAxisY = u_mat3ModelViewForNormal * v_vTextureAxisY;
#endif
}

vec4 utilDefaultVertex()
{
    morph_vertex();
    transform_vertex(v_vPosition, v_vNormal, v_vPosition, v_vNormal);
    return u_mat4PerspectiveView * v_vPosition;
}

void utilDefaultVertexGouraud()
{
    if (u_bMaterialShading)
    {
#ifdef _IMPLEMENT_DEFAULT_SHADER
        vec3 multiplicative, additive, emission, ambient, diffusion, specular, normal, litPosition;
        float alpha = effect_lighting(multiplicative, additive, emission, ambient, diffusion, specular, normal,
                                      litPosition, v_vPosition.xyz, v_vNormal, make_tex_coord(v_vTextureCoord),
                                      u_vMaterialMulColor, u_vMaterialAddColor, u_vMaterialMulShade,
                                      u_vMaterialAddShade, v_vVertexMulColor, v_vVertexAddColor);
        v_vVertexMulColor = vec4(multiplicative, v_vVertexMulColor.a * alpha);
        v_vVertexAddColor = vec4(additive, v_vVertexAddColor.a);
#else
        vec3 mulColor = u_vMaterialMulColor + u_vMaterialMulShade;
        v_vVertexAddColor.rgb = v_vVertexAddColor.rgb * mulColor + (u_vMaterialAddColor + u_vMaterialAddShade);
        v_vVertexMulColor.rgb = v_vVertexMulColor.rgb * mulColor;
        v_vVertexMulColor.a *= u_fpEffectAlpha;
#endif
    }
    else
        v_vVertexMulColor.a *= u_fpEffectAlpha;
}

void utilDefaultVertexPhong()
{
    v_vVertexMulColor.a *= u_fpEffectAlpha;
}
