// The built-in GLSL shader of the OpenGL renderer, the one that draws every
// ordinary 3D mesh.
//
// One object exists per context and variant (non shading, Gouraud, Phong),
// built on the context's thread.  A build assembles a preamble of #define
// lines fitted to the driver's limits and the process-wide switches, puts
// it in front of the stage lists of the GLSL source library
// (kgl_glsl_source_library.h) and falls back to fewer bones and no morphing
// when the driver refuses the program.  The feature state that the build
// settled on travels with the program binary in the cache.  After every
// build or binary load the 23 attribute and 128 uniform locations are
// looked up by name; a location of -1 is a name the program does not use.
//
// Source: win32/kovaragl/opengl/kgl_opengl_default_shader.cpp.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/kgl_opengl_default_shader_material.h"
#include "common/kovaragl/opengl/kgl_opengl_default_shader_state.h"
#include "common/kovaragl/opengl/kgl_opengl_shader_program.h"
#include "common/kovaragl/opengl/kgl_opengl_vertex_buffer.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"

#include <cstdint>

namespace KovaraGL {

class K3DMaterial;
class K3DRenderBuffer;
class KGLImage;
struct K3DLightEntry;
struct K3DSurfaceAttribute;
struct ShadowMapInfo;

class NSL_EXPORT KGLOpenGLDefaultShader : public KGLOpenGLShaderProgram
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLDefaultShader)

public:
    enum DefaultVariant : int32_t
    {
        variantNonShading = 0,
        variantGouraud = 1,
        variantPhong = 2,
    };

    // What the program was built for.
    struct FeatureState
    {
        int32_t maxLight;
        uint32_t maxBone;
        uint32_t shadowMapping;
        bool morphing;
        bool instancing;
        bool multiVariantDraw;
    };

    // The attribute slots, in the order of the location table.
    enum Attribute : uint32_t
    {
        a_vVertexPosition,
        a_vVertexNormal,
        a_vVertexMappingX,
        a_vVertexMappingY,
        a_vTextureCoord,
        a_vVertexMulColor,
        a_vVertexAddColor,
        a_vMorphPosition,
        a_vMorphNormal,
        a_vMorphMappingX,
        a_vMorphMappingY,
        a_vMorphTextureCoord,
        a_vMorphMulColor,
        a_vMorphAddColor,
        a_vVertexBoneWeight0,
        a_vVertexBoneWeight4,
        a_vVertexBoneWeight8,
        a_vVertexBoneWeight12,
        a_matInstancingModelView0,
        a_matInstancingModelView1,
        a_matInstancingModelView2,
        a_vInstancingMulColor,
        a_vInstancingAddColor,
    };

    // The uniform slots, in the order of the location table.
    enum Uniform : uint32_t
    {
        u_mat4PerspectiveView,
        u_mat4CameraView,
        u_mat3CameraViewForNormal,
        u_mat4ICameraView,
        u_mat3ICameraViewForNormal,
        u_mat4ModelView,
        u_mat3ModelViewForNormal,
        u_fpInverseNormal,
        u_fpBorderOffset,
        u_fpMorphApplication,
        u_nBoneCount,
        u_mat3BoneRotation,
        u_vBoneTranslate,
        u_samplerVertex,
        u_vVertexTextureScale,
        u_bVertexMorphing,
        u_bVertexBoneInstance,
        u_yVertexMorphingFirst,
        u_yNormalMorphingFirst,
        u_yVertexMorphingStride,
        u_yVertexMorphingInstance,
        u_xVertexMorphingInstanceStride,
        u_yVertexBoneWeight,
        u_yVertexBoneIndex,
        u_yVertexBoneMatrix,
        u_yVertexBoneMatrixStride,
        u_yVertexExAttrElements,
        u_xVertexExAttrStride,
        u_vLightAmbientColor,
        u_vLightAmbientColorMul,
        u_countLight,
        u_typeLighting,
        u_vLightColor,
        u_fpLightBrightness,
        u_fpLightAttenuationPower,
        u_vLightPosition,
        u_vLightDirection,
        u_fpLightAngle,
        u_fpLightGradation,
        u_bEnableFog,
        u_rgbFogColor,
        u_zFogNear,
        u_zFogDistance,
        u_iEnableShadowmap,
        u_mat4PerspectiveShadowmap,
        u_mat4ModelViewShadowmap,
        u_samplerShadowmap,
        u_vShadowmapUnit,
        u_fpShadowmapFixErrorGap,
        u_fpShadowmapVarErrorGap,
        u_iEnableShadowmap2,
        u_mat4PerspectiveShadowmap2,
        u_mat4ModelViewShadowmap2,
        u_samplerShadowmap2,
        u_vShadowmapUnit2,
        u_fpShadowmapFixErrorGap2,
        u_fpShadowmapVarErrorGap2,
        u_vEffectMulColor,
        u_vEffectAddColor,
        u_fpEffectAlpha,
        u_bMaterialShading,
        u_bMaterialToon,
        u_bMaterialDoubleSide,
        u_iMaterialTriming,
        u_bMaterialNoFogEffect,
        u_bMaterialVertexAlpha,
        u_vMaterialMulColor,
        u_vMaterialAddColor,
        u_vMaterialMulShade,
        u_vMaterialAddShade,
        u_vMaterialSpecularColor,
        u_fMaterialAmbient,
        u_fMaterialDiffusion,
        u_fMaterialBackDiffusion,
        u_fMaterialSpecular,
        u_fMaterialSpecularPow,
        u_fMaterialAlpha,
        u_fMaterialDeepness,
        u_fMaterialDeepnessPow,
        u_fMaterialReflection,
        u_fMaterialEmission,
        u_vMaterialBackLightMul,
        u_vMaterialBackLightAdd,
        u_cosShadeCoefficient,
        u_fpToonShadeThreshold,
        u_fpToonShadeBrightness,
        u_fMaterialRimLight,
        u_fMaterialRimDeepness,
        u_vMaterialRimColor,
        u_bMaterialTexture,
        u_samplerMaterialTexture,
        u_vMaterialTextureScale,
        u_vMaterialTextureBase,
        u_fpLuminousTexture,
        u_samplerLuminousTexture,
        u_vLuminousTextureScale,
        u_vLuminousTextureBase,
        u_typeEnvironmentMapping,
        u_typeEnvironmentRefraction,
        u_fpRefractionRatio,
        u_fpRefractionParam,
        u_samplerEnvironmentCube,
        u_samplerEnvironmentMapping,
        u_samplerViewportMapping,
        u_samplerViewportDepth,
        u_mat3EnvironmentMapping,
        u_vEnvMapingTextureScale,
        u_vEnvMapingTextureBase,
        u_fpNormalTexture,
        u_samplerNormalTexture,
        u_vNormalTextureScale,
        u_vNormalTextureBase,
        u_fpBumpHeight,
        u_samplerHeightTexture,
        u_vHeightTextureScale,
        u_vHeightTextureBase,
        u_bMaterialAlphaTexture,
        u_fpAlphaCoefficient,
        u_fpAlphaBase,
        u_samplerAlphaMapping,
        u_vAlphaMapingTextureScale,
        u_vAlphaMapingTextureBase,
        u_bMaterialSpecularTexture,
        u_samplerSpecularTexture,
        u_vSpecularTextureScale,
        u_vSpecularTextureBase,
        u_bMaterialGlobalAOTexture,
        u_samplerGlobalAOTexture,
    };

    explicit KGLOpenGLDefaultShader(KGLOpenGLContext *pContext);
    virtual ~KGLOpenGLDefaultShader();

    void DeclareUniform(const wchar_t *pwszName, int32_t nType, uint32_t nCount) override;
    // 1 without a retrieved binary; else the format record, the bytes and
    // the five feature properties.
    int GetProgramBinary(K3DShaderBinary &binary) override;
    // The feature properties are checked first: a binary whose present
    // properties lie outside what a build can produce is refused (1) before
    // any GL call, so the caller builds from source and replaces it.
    int LoadProgramBinary(const K3DShaderBinary &binary, K3DShaderProgressInterface *pListener) override;
    // Forgets the current material and the attribute set-up; unbinds a
    // vertex buffer the context records as bound.
    void BeginShader() override;
    void EndShader() override;
    // Disables the enabled attribute arrays, unbinds a bound vertex buffer
    // and releases every texture unit the last material bound.
    void ResetBindings() override;
    void SetPerspectiveView(const float *pMatrix) override;
    void SetViewScale(float sx, float sy, float sz) override;
    void SetModelView(const float *pMatrix, bool bMirrored) override;
    // The world-to-view matrix (row-major 4 x 4), its upper 3 x 3, its
    // inverse and the inverse's upper 3 x 3.
    virtual void SetCameraView(const float *pMatrix);
    // Nothing to flush: every value is uploaded when it is set.
    virtual void FlushUniforms();
    // The texture uniforms of the shader's own (0 here): the first entry
    // of the unit table the material textures start from.
    virtual uint32_t GetTextureSlotCount();

    // Per-draw state (kgl_opengl_default_shader_state.cpp) ---------------------
    // Makes the program current and every uniform its reset value; 1
    // without a program (or when glUseProgram fails without a context).
    int BeginDrawing();
    // Lights, then fog slots after the counted ones; entries past the
    // eighth slot are left out.
    void SetLightEntries(const K3DLightEntry *pEntries, uint32_t nCount);
    // Shadow map i (0 or 1) of the light list's entry: the depth image on
    // unit 1 or 4, its projection and the view-to-light matrix.
    // pInverseCamera is three rows of four floats.
    void SetShadowMap(int32_t i, const float *pInverseCamera, uint32_t nEntry, KGLImageObject *pImage,
                      const ShadowMapInfo *pInfo);
    void SetFog(uint32_t rgbFog, float zNear, float zFar);
    void EnableFog(bool bOn);
    // The object's colour pair {multiply, add} (null for none) and its
    // transparency 0 (opaque) to 256; uploads only what changed.
    void SetEffectColors(const Color3D *pColors, int32_t nTransparency);

    // Render switches.
    KGLDefaultShaderRenderSwitches &RenderSwitches() { return m_switches; }
    void SetSmoothFiltering(bool b) { m_switches.smoothFiltering = b; }
    bool IsSmoothFiltering() const { return m_switches.smoothFiltering; }
    // Whether depth writing is enabled (the no-depth-write switch inverted).
    void SetDepthWrite(bool bEnable) { m_switches.noDepthWrite = !bEnable; }
    bool IsDepthWrite() const { return !m_switches.noDepthWrite; }
    void SetForceToon(bool b) { m_switches.forceToon = b; }
    bool IsForceToon() const { return m_switches.forceToon; }
    void SetOutlineAll(bool b) { m_switches.outlineAll = b; }
    bool IsOutlineAll() const { return m_switches.outlineAll; }
    void SetNoOutline(bool b) { m_switches.noOutline = b; }
    bool IsNoOutline() const { return m_switches.noOutline; }
    void SetBorderOffsetAll(bool b) { m_switches.borderOffsetAll = b; }
    bool IsBorderOffsetAll() const { return m_switches.borderOffsetAll; }
    void SetFullEmission(bool b) { m_switches.fullEmission = b; }
    bool IsFullEmission() const { return m_switches.fullEmission; }
    void SetBorderColor(uint32_t rgb) { m_switches.borderColor = rgb; }
    uint32_t *GetBorderColor() { return &m_switches.borderColor; }
    void SetBorderParameter(float fpCoefficient, float fpOffset)
    {
        m_switches.borderCoefficient = fpCoefficient;
        m_switches.borderOffset = fpOffset;
    }
    void SetCullOverride(int32_t n);
    void SetDepthOverride(int32_t n);
    void SetBlendOverride(int32_t n);

    const KGLDefaultShaderLightBlock &GetLightBlock() const { return m_lights; }
    // The light slot each entry of the last light list took, or -1.
    const KSystem::KArray<int32_t> &GetLightIndexTable() const { return m_lightIndex; }
    const float *GetProjection() const { return m_projection; }
    const float *GetCamera() const { return m_camera; }
    const float *GetModelView() const { return m_modelView; }
    const float *GetViewScale() const { return m_viewScale; }

    // Materials and texture units (kgl_opengl_default_shader_material.cpp) -----
    // One side of the material into the material uniforms, cull, depth and
    // blend state and the texture units; null releases every unit bound.
    // The effective flags are the attribute's with the clear flags removed
    // and the add flags added.
    void SetMaterial(K3DMaterial *pMaterial, bool bBackSide, uint32_t clearFlags, uint32_t clearFlags2,
                     uint32_t addFlags, uint32_t addFlags2);
    void SetMaterial(K3DMaterial *pMaterial, bool bBackSide = false) { SetMaterial(pMaterial, bBackSide, 0, 0, 0, 0); }
    // The shader's environment: type + 1 is kept (0 without an image) and
    // the 3 x 4 matrix (three rows of four floats) as F·M·F, F = diag(1,
    // -1, 1).
    void SetEnvironmentImage(KGLImageObject *pImage, int32_t nType, const float *pMatrix);
    void SetViewportImage(KGLImageObject *pImage, int32_t nType, float fpParameter);
    void SetViewportDepthImage(KGLImageObject *pImage);
    // Forgets the current material, so the next SetMaterial uploads all.
    void ForgetMaterial();
    const K3DSurfaceAttribute *GetCurrentAttribute() const { return m_pCurrentAttribute; }
    const KGLDefaultShaderTextureBinding &GetTextureBinding(int32_t nKind) const { return m_bindings[nKind]; }

    // Drawing (kgl_opengl_default_shader_draw.cpp) ------------------------------
    // Primitives from client memory (positions and normals 16 bytes a
    // vertex, texture coordinates 8, colour pairs 8; any but the positions
    // may be null): 0, or 3 without positions.  Missing normals of triangle
    // kinds are computed; 32-bit indices go to a 16-bit copy on a context
    // without 32-bit indices.
    int DrawPrimitives(uint32_t nFlags, int32_t nKind, uint32_t nIndices, uint32_t nVertices,
                       const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                       const Color3D *pColor, const uint32_t *pIndices);
    // Client arrays without buffers, for the caller's own draw calls: null
    // disables the attribute (both colour attributes for the colours);
    // otherwise it is enabled and pointed at the array (positions and
    // normals 16 bytes a vertex, texture coordinates 8, colour pairs 8:
    // multiply, then add).  A position array also makes the state of a
    // client-memory draw: a vertex buffer the context records as bound is
    // unbound, morph weight and bone count return to 0, and an instancing
    // program reads the identity instance.
    void SetPositionArray(const K3DFloatVector4 *pvVertex);
    void SetNormalArray(const K3DFloatVector4 *pvNormal);
    void SetTexCoordArray(const K2DFloatVector *pvUVMap);
    void SetColorArray(const Color3D *pColor);
    // The detail level of a mesh: 1 to 4 for a sub-index list (the highest
    // present at or below the level asked for), 0 for the full list.  L from
    // 0 to 0x7FFFFFFE is a fixed level L + 1; otherwise the level follows
    // from the view depth of the model's translation.  A divisor of 0 or a
    // quotient that is not finite gives the full list.
    static int32_t SelectDetailLevel(int32_t nSelector, const float *pCamera, const double *pModel, float sz,
                                     float fpDistance, const bool hasList[4]);
    // The normals a client-memory draw uses when none are given: computed
    // for triangle lists and unindexed strips, the positions otherwise.
    static void MakeDrawNormals(int32_t nKind, const K3DFloatVector4 *pvVertex, uint32_t nVertices,
                                const uint32_t *pIndices, uint32_t nIndices, K3DFloatVector4 *pNormals);
    const KSystem::KArray<uint16_t> &GetShortIndexScratch() const { return m_drawShortIndices; }
    // The meshes [first, end) (end -1: all) of a render buffer from its
    // OpenGL vertex buffer, under the row-major model matrix, the effect
    // colour pair (null for none) and the transparency 0 to 256, once or
    // once an instance: 0, or 1 when the buffer has no record here.
    int DrawRenderBuffer(const double *pModel, const Color3D *pEffect, int32_t nTransparency, K3DRenderBuffer *pBuffer,
                         int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                         const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors, uint32_t nReserved);
    // The outline state: on, the border colour through the effect pair
    // becomes the effect colours, normals turn inward and vertices move out
    // by width x depth + offset (the shader's border parameters, or the
    // attribute's with its border option); off restores both.
    void SetBorder(float fpDepth, bool bOn, const Color3D *pEffect, const K3DSurfaceAttribute *pAttribute);
    // The multi-variant data texture of a mesh on the first entry of the
    // unit table, sampled nearest and clamped, with the rows of its morph,
    // bone and extended data; bInstanced makes each instance read its own
    // morph pair and bone palette.  ReleaseVertexTexture takes it off.
    void SetVertexTexture(const KGLOpenGLVertexBuffer::MeshLayout *pLayout, KGLImage *pTexture, bool bInstanced);
    void ReleaseVertexTexture();
    // Writes the mesh's morph pair (its four strongest applied targets)
    // and bone palette into the data texture's rows of instances 0 to
    // n - 1 (at most the texture's instance capacity); false when the rows
    // cannot be locked.
    static bool WriteInstanceRows(KGLImage *pTexture, const KGLOpenGLVertexBuffer::MeshLayout &layout, uint32_t n);
    // The first bone a mesh's shader skinning starts from: the first
    // weighted bone rounded down to a multiple of 4 (bones 0 to 3 give 0).
    static uint32_t BoneRangeStart(uint32_t nFirstWeightedBone);
    // The morph pair a mesh draws with from its active targets: base block
    // A, morph block B (-1 the base arrays) and B's weight; false with
    // more than two active targets.
    static bool SelectMorphPair(const int32_t *pTargets, const float *pWeights, uint32_t nActive, int32_t &A,
                                int32_t &B, float &fpWeight);

    // 0 linked and looked up; -1 without multitexture, buffer objects or
    // GLSL (no GL call); else the last CreateProgram's result.
    int BuildProgram(int32_t nVariant, K3DShaderProgressInterface *pProgress);

    // The preamble steps shared with the custom shaders' source assembly:
    // each appends its #define lines (CR LF ended) and adjusts the state.
    void LimitBoneDefines(KSystem::KString &defines, int32_t nLimit);
    void FitVertexAttributes(KSystem::KString &defines);
    // The feature part of a shader descriptor's block (flags and the three
    // limits) under the current switches.
    static void MakeDefaultFeatures(K3DRenderDevice::DescriptionBlock &descriptor);

    // Fills the 23 attribute and 128 uniform locations.
    void LookUpLocations();

    const FeatureState &GetFeatureState() const { return m_features; }
    // The define list of the last build (retries included), its version
    // line and fragment output declaration, and the two preambles as
    // handed to the compiler.
    const KSystem::KString &GetDefineList() const { return m_strDefines; }
    const KSystem::KString &GetVersionLine() const { return m_strVersionLine; }
    const KSystem::KString &GetFragmentOutput() const { return m_strFragmentOutput; }
    const KSystem::KArray<char> &GetVertexPreamble() const { return m_vertexPreamble; }
    const KSystem::KArray<char> &GetFragmentPreamble() const { return m_fragmentPreamble; }
    int GetAttributeLocation(uint32_t nIndex) const { return nIndex < AttributeTableSize ? m_attributes[nIndex] : -1; }
    int GetUniformLocation(uint32_t nIndex) const { return nIndex < UniformTableSize ? m_uniforms[nIndex] : -1; }
    // The slot of a name in the attribute or uniform table, or -1.
    static int FindAttributeSlot(const char *pszName);
    static int FindUniformSlot(const char *pszName);
    static const char *GetAttributeName(uint32_t nIndex);
    static const char *GetUniformName(uint32_t nIndex);
    // The built-in names "DEFAULT_NON_SHADING", "DEFAULT_GOURAUD",
    // "DEFAULT_PHONG".
    static const wchar_t *GetVariantName(int32_t nVariant);

protected:
    // Builds both preambles from the version line, the define list and the
    // fragment output declaration, converted to the ANSI code page.
    void MakePreambles();
    // Compiles and links the variant's stage lists after the preambles
    // made (the geometry stage with bGeometry); with bFallBacks a refused
    // program is retried with 8, 4 and 0 bones and no morphing.
    int CreateVariantProgram(bool bGeometry, bool bFallBacks, K3DShaderProgressInterface *pProgress);
    // Checks a cached binary's feature properties: false when one that is
    // present is not a decimal integer in its range (shadow maps from
    // nMinShadowMaps to 2: a default build keeps one, a custom one may have
    // none).
    static bool AreBinaryFeaturesValid(const K3DShaderBinary &binary, int nMinShadowMaps = 1);
    // The five feature properties of a loaded binary (absent ones take
    // the build defaults), then the location look-up.
    void ReadBinaryFeatures(const K3DShaderBinary &binary);
    // The per-draw and material state at construction.
    void InitializeDrawState();

    // Uploads by uniform slot, each checked under "glUniform…(name)"; the
    // cached forms call OpenGL only when the value differs from the last.
    void Upload1i(uint32_t nSlot, int32_t n);
    void Upload1f(uint32_t nSlot, float f);
    void Upload2f(uint32_t nSlot, float x, float y);
    void Upload3f(uint32_t nSlot, float x, float y, float z);
    void UploadMatrix4(uint32_t nSlot, const float *pRowMajor);
    // The upper 3 x 3 of a row-major matrix whose rows are nStride floats.
    void UploadMatrix3(uint32_t nSlot, const float *pRowMajor, uint32_t nStride);
    void Cached1i(uint32_t nSlot, int32_t n);
    void Cached1f(uint32_t nSlot, float f);
    void Cached2f(uint32_t nSlot, float x, float y);
    void Cached3f(uint32_t nSlot, float x, float y, float z);
    void CachedColor(uint32_t nSlot, uint32_t rgb);
    void Forget(uint32_t nSlot) { m_cache[nSlot].valid = false; }
    // The light slot of a list entry (light index table), -1 when none.
    int32_t LightSlotOf(uint32_t nEntry) const;
    // Activates a unit (checked under its own label) and records it.
    void ActivateUnit(int32_t nUnit);
    // Unbinds what the context records on the unit (GL_TEXTURE_2D when
    // nothing) and disables that target; the unit stays active.
    void ClearUnit(int32_t nUnit);
    // Disables the attribute arrays whose group flags are set.
    void ResetAttributeArrays();
    // The state every client-memory draw starts from (see SetPositionArray);
    // true for an instancing program.
    bool PrepareClientDraw();
    // One base attribute from client memory (null disables it).
    void FeedClientArray(uint32_t nSlot, int nSize, uint32_t type, bool bNormalized, int nStride, const void *pData);

    // One texture kind: binds the image on the unit (when the flag is on
    // and the unit exists) or releases the kind; true when bound.
    bool BindTextureKind(int32_t nKind, bool bOn, KGLImageObject *pImage, int32_t nUnit, uint64_t flags,
                         uint32_t exFlags);
    void ReleaseTextureKind(int32_t nKind);
    // SetMaterial's steps: no material releases every unit; the record of
    // the side and flags (false when it is the current one already); the
    // switch, cull, depth, colour, factor, toon, back light, rim light and
    // shadow uniforms; the texture kinds, which answer the first unit left
    // free.
    void ReleaseMaterial();
    bool TakeMaterialRecord(const K3DSurfaceAttribute &attr, bool bBackSide, uint32_t flags, uint32_t exFlags);
    void SetMaterialSwitches(uint32_t flags);
    void SetMaterialCulling(uint32_t flags, bool bBackSide);
    void SetMaterialDepth(uint32_t flags);
    void SetMaterialColors(const K3DSurfaceAttribute &attr);
    void SetMaterialFactors(const K3DSurfaceAttribute &attr, uint32_t exFlags);
    void SetMaterialToon(const K3DSurfaceAttribute &attr);
    void SetMaterialBackLight(const K3DSurfaceAttribute &attr);
    void SetMaterialRimLight(const K3DSurfaceAttribute &attr);
    void SetMaterialShadows(uint32_t flags);
    int32_t BindMaterialTextures(K3DMaterial *pMaterial, bool bBackAttribute, const K3DSurfaceAttribute &attr,
                                 uint32_t flags, uint32_t exFlags);
    void SetPresence(int32_t nKind, bool bOn);
    void UploadEnvironmentMatrix();

    FeatureState m_features;
    int32_t m_nVariant;
    int32_t m_nGLSLVersion;
    KSystem::KString m_strVersionLine;
    KSystem::KString m_strDefines;
    KSystem::KString m_strFragmentOutput;
    KSystem::KArray<char> m_vertexPreamble;
    KSystem::KArray<char> m_fragmentPreamble;
    int m_attributes[AttributeTableSize];
    int m_uniforms[UniformTableSize];
    float m_viewScale[3];

    // Per-draw state.
    float m_modelView[16];
    float m_inverseNormal;
    float m_projection[16];
    float m_camera[16];
    KGLDefaultShaderUniformCache m_cache[UniformTableSize];
    KGLDefaultShaderLightBlock m_lights;
    KSystem::KArray<int32_t> m_lightIndex;
    int32_t m_shadowSlot[2];
    int32_t m_shadowUniform[2];
    uint32_t m_effectMul;
    uint32_t m_effectAdd;
    int32_t m_effectTransparency;
    KGLDefaultShaderRenderSwitches m_switches;
    // Drawing state shared with the draw operations: attribute groups
    // enabled (base, morph, the four bone-weight arrays, instancing), the
    // vertex-data texture's unit and the last morph weight and bone count.
    bool m_bBaseAttributes;
    bool m_bMorphAttributes;
    bool m_bBoneAttributes[4];
    bool m_bInstanceAttributes;
    int32_t m_nVertexTextureUnit;
    float m_fpMorphWeight;
    int32_t m_nBoneCount;
    // Client-memory draw scratch: normals, texture axes, default colours
    // and the 16-bit index copy (grown in steps of 256 entries).
    KSystem::KArray<K3DFloatVector4> m_drawNormals;
    KSystem::KArray<K3DFloatVector4> m_drawTangents;
    KSystem::KArray<K3DFloatVector4> m_drawBitangents;
    KSystem::KArray<Color3D> m_drawColors;
    KSystem::KArray<uint16_t> m_drawShortIndices;
    // The last attribute set-up of a buffer draw: record, mesh, A, B and
    // the bone attributes (range start and count).
    const void *m_pLastSetupRecord;
    uint32_t m_nLastSetupMesh;
    int32_t m_nLastSetupA, m_nLastSetupB;
    uint32_t m_nLastSetupBones;
    // The data texture bound on the vertex-texture unit, or null.
    KGLImage *m_pVertexTexture;

    // One mesh of a DrawRenderBuffer (kgl_opengl_default_shader_draw.cpp).
    struct MeshDraw;
    void PrepareMeshAttributes(MeshDraw &d);
    // Deforms the mesh on the CPU (morphing when bMorph, which skins too;
    // else skinning) and uploads the result; false when nothing was
    // deformed.
    bool DeformOnCPU(MeshDraw &d, bool bMorph);
    // Puts the mesh's own arrays back where deformed ones went up.
    void RestoreUndeformed(MeshDraw &d);
    void UploadBones(MeshDraw &d);
    void SetUpAttributes(MeshDraw &d);
    // The mesh's attribute pointers into the record's buffers; with
    // bPointers false only the arrays are enabled again.
    void BindVertexAttributes(MeshDraw &d, bool bPointers);
    void BindInstanceAttributes(MeshDraw &d, bool bPointers);
    void DrawMeshElements(MeshDraw &d);

    // Material state.
    const K3DSurfaceAttribute *m_pCurrentAttribute;
    int64_t m_currentFlags;
    int64_t m_currentFlags2;
    bool m_bCurrentBackSide;
    bool m_bMaterialSet;
    KGLDefaultShaderTextureBinding m_bindings[TextureKindCount];
    // The presence value each kind uploads when bound (1, or a strength,
    // height or mapping type), set before it is bound.
    float m_kindValue[TextureKindCount];
    KGLImageObject *m_pEnvironmentImage;
    int32_t m_nEnvironmentType;
    float m_environmentMatrix[9];
    float m_uploadedEnvironmentMatrix[9];
    KGLImageObject *m_pViewportImage;
    int32_t m_nViewportType;
    float m_fpViewportParameter;
    KGLImageObject *m_pViewportDepthImage;
};

} // namespace KovaraGL
