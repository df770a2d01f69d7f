// The direct OpenGL renderer's 3D half: the shader for the shading flags,
// what it hands to the program (camera, lights, fog, shadow and environment
// maps, border), and primitive lists and vertex buffers drawn through the
// default shader or through fixed-function OpenGL with CPU lighting.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "threed/render/device/k3d_opengl_directly_renderer.h"

#include "common/kovaragl/opengl/kgl_opengl_custom_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "threed/model/k3d_mesh_geometry.h"
#include "threed/model/k3d_surface_attribute.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/render/k3d_render_buffer.h"
#include "threed/render/k3d_render_variant_buffer.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include <cmath>
#include <vector>

namespace KovaraGL {

namespace {

// Grows a scratch array to n elements in steps of 256.
template <class T> T *Scratch3D(KSystem::KArray<T> &array, uint32_t n)
{
    if (array.GetCapacity() < n && array.Reserve((n + 255) & ~255u) != 0)
        return nullptr;
    if (array.GetLength() < n)
        return array.EnsureLength(n);
    return array.GetBuffer();
}

K3DFloatVector4 RotateVector(const K3DMatrix &C, const K3DFloatVector4 &d)
{
    return K3DFloatVector4(float(C.m00 * d.x + C.m01 * d.y + C.m02 * d.z),
                           float(C.m10 * d.x + C.m11 * d.y + C.m12 * d.z),
                           float(C.m20 * d.x + C.m21 * d.y + C.m22 * d.z), 0.0f);
}

// The unit normal of (p1 - p0) x (p2 - p0), unnormalised when its length is
// 0, added to the three vertices.
void AccumulateFaceNormal(K3DFloatVector4 *pNormals, const K3DFloatVector4 *p, uint32_t i0, uint32_t i1, uint32_t i2)
{
    const float ax = p[i1].x - p[i0].x, ay = p[i1].y - p[i0].y, az = p[i1].z - p[i0].z;
    const float bx = p[i2].x - p[i0].x, by = p[i2].y - p[i0].y, bz = p[i2].z - p[i0].z;
    float nx = ay * bz - az * by, ny = az * bx - ax * bz, nz = ax * by - ay * bx;
    const float length = std::sqrt(nx * nx + ny * ny + nz * nz);
    if (length > 0.0f)
    {
        nx /= length;
        ny /= length;
        nz /= length;
    }
    for (uint32_t i : {i0, i1, i2})
    {
        pNormals[i].x += nx;
        pNormals[i].y += ny;
        pNormals[i].z += nz;
    }
}

} // namespace

//
// Render-buffer state
//

void K3DOpenGLDirectlyRenderer::SetShadingFlag(uint32_t nFlagsLow, uint32_t nFlagsHigh)
{
    K3DRenderParameterContext::SetShadingFlag(nFlagsLow, nFlagsHigh);
    if (m_flag3DMode)
        SelectShader(GetShadingFlag());
}

int32_t K3DOpenGLDirectlyRenderer::AttachCustomShader(K3DCustomShader *pShader)
{
    m_pCustomShader = KSystem::TypedCast<KGLOpenGLCustomShader>(pShader);
    K3DRenderParameterContext::AttachCustomShader(m_pCustomShader);
    if (m_flag3DMode)
        SelectShader(GetShadingFlag());
    return 0;
}

int32_t K3DOpenGLDirectlyRenderer::SetCustomShaderUniform(const wchar_t *pwszName, int32_t nType, const void *pData,
                                                          uint32_t nCount)
{
    if (m_pCustomShader == nullptr)
        return 1;
    // Matrices come column after column (the render buffer's uniform form);
    // the shader keeps them row by row, as the engine's matrices are.
    std::vector<float> rows;
    if ((nType == uniformMatrix2x2 || nType == uniformMatrix3x3 || nType == uniformMatrix4x4) && pData != nullptr)
    {
        const uint32_t d = nType == uniformMatrix2x2 ? 2 : (nType == uniformMatrix3x3 ? 3 : 4);
        // No GLSL uniform array holds more matrices than this.
        if (nCount > MaximumUniformMatrices)
            return 1;
        const float *pColumns = static_cast<const float *>(pData);
        rows.resize((size_t)nCount * d * d);
        for (uint32_t m = 0; m < nCount; ++m)
            for (uint32_t r = 0; r < d; ++r)
                for (uint32_t c = 0; c < d; ++c)
                    rows[(size_t)m * d * d + r * d + c] = pColumns[(size_t)m * d * d + c * d + r];
        pData = rows.data();
    }
    // The shader stores the value under its own lock (scripts may change it
    // from other threads); the flush uploads what changed.
    const int32_t nResult = m_pCustomShader->K3DCustomShader::SetUniform(pwszName, nType, pData, nCount);
    m_pCustomShader->FlushUniforms();
    return nResult;
}

void K3DOpenGLDirectlyRenderer::SetOffsetBorderColor(uint32_t rgbColor)
{
    K3DRenderParameterContext::SetOffsetBorderColor(rgbColor);
    if (m_flag3DMode)
        ApplyBorderParameters();
}

void K3DOpenGLDirectlyRenderer::SetOffsetBorderCoefficient(float fpCoefficient1, float fpCoefficient2)
{
    K3DRenderParameterContext::SetOffsetBorderCoefficient(fpCoefficient1, fpCoefficient2);
    if (m_flag3DMode)
        ApplyBorderParameters();
}

void K3DOpenGLDirectlyRenderer::RefreshShaderOverrides()
{
    if (m_pDefaultShader == nullptr)
        return;
    const KGLDefaultShaderRenderSwitches &s = m_pDefaultShader->RenderSwitches();
    if (s.cullOverride != m_ocsCurrent.faceCulling)
        m_pDefaultShader->SetCullOverride(m_ocsCurrent.faceCulling);
    if (s.depthOverride != m_ocsCurrent.depthMask)
        m_pDefaultShader->SetDepthOverride(m_ocsCurrent.depthMask);
    if (s.blendOverride != m_ocsCurrent.blendOp)
        m_pDefaultShader->SetBlendOverride(m_ocsCurrent.blendOp);
}

//
// Shader selection
//

void K3DOpenGLDirectlyRenderer::ApplyShaderSwitches(uint64_t nShadingFlags)
{
    // 3D state on the fixed function: the next paint sets its own again.
    m_flagFixedPaintState = false;
    const uint32_t low = (uint32_t)nShadingFlags, high = (uint32_t)(nShadingFlags >> 32);
    if (m_pDefaultShader != nullptr)
    {
        m_pDefaultShader->SetSmoothFiltering((low & 0x400) != 0);
        m_pDefaultShader->SetDepthWrite((low & 0x40000) == 0);
        m_pDefaultShader->SetForceToon((low & 0x8) != 0);
        m_pDefaultShader->SetOutlineAll((low & 0x80000) != 0);
        m_pDefaultShader->SetNoOutline((high & 0x20) != 0);
        m_pDefaultShader->SetBorderOffsetAll((high & 0x4) != 0);
        m_pDefaultShader->SetFullEmission((high & 0x10) != 0);
    }
    else
    {
        m_fixed.SetLighting((low & 0x80) != 0);
        m_fixed.SetTextureSmoothing((low & 0x400) != 0);
    }
}

bool K3DOpenGLDirectlyRenderer::SelectShader(uint64_t nShadingFlags)
{
    KGLOpenGLContext *pContext = CurrentContext();
    KGLOpenGLDefaultShader *pChoice = nullptr;
    KGLOpenGLDefaultShader *pNone = nullptr;
    if (m_pCustomShader != nullptr)
        pChoice = m_pCustomShader;
    else if (pContext != nullptr)
    {
        pChoice = KSystem::TypedCast<KGLOpenGLDefaultShader>(pContext->GetDefaultShaderFor((uint32_t)nShadingFlags));
        pNone = KSystem::TypedCast<KGLOpenGLDefaultShader>(pContext->GetDefaultShaderExact(0));
    }
    const bool bInUse = pContext == nullptr || pContext->GetCurrentProgram() == pChoice;
    if (pChoice != m_pDefaultShader || !bInUse)
    {
        if (pContext != nullptr)
            ++pContext->GetCurrentStatistics().shaderSwitches;
        m_pDefaultShader = pChoice;
        if (pChoice != nullptr)
            pChoice->BeginDrawing();
        else if (pContext != nullptr)
            pContext->UseProgram(nullptr);
        else if (g_glShader)
        {
            GL::glUseProgram(0);
            CheckGLError("glUseProgram");
        }
        ReapplyProjection();
        if (m_flag3DMode && pChoice != pNone)
        {
            ApplyCamera();
            ApplyLighting();
            ApplyEnvironmentMapping();
            ApplyBorderParameters();
        }
    }
    ApplyShaderSwitches(nShadingFlags);
    return true;
}

void K3DOpenGLDirectlyRenderer::SelectShaderForMaterial(K3DMaterial *pMaterial)
{
    KGLOpenGLContext *pContext = CurrentContext();
    if (pContext == nullptr || pMaterial == nullptr)
        return;
    uint64_t flags = GetShadingFlag();
    if (!pMaterial->IsEnabledBackSurfaceAttribute() && (uint32_t)pMaterial->FaceAttribute().flagsShading == 0)
        flags &= ~0xFFull;
    KGLOpenGLShaderProgram *pWould =
        m_pCustomShader != nullptr ? m_pCustomShader : pContext->GetDefaultShaderFor((uint32_t)flags);
    if (pWould != pContext->GetCurrentProgram())
        SelectShader(flags);
}

//
// What the program receives
//

void K3DOpenGLDirectlyRenderer::ApplyCamera()
{
    if (m_pDefaultShader == nullptr)
        return;
    const K3DMatrix &m = m_camera;
    const K3DVector &v = m_vCamera;
    float camera[16] = {(float)m.m00, (float)m.m01, (float)m.m02, (float)-v.x,  (float)m.m10, (float)m.m11,
                        (float)m.m12, (float)-v.y,  (float)m.m20, (float)m.m21, (float)m.m22, (float)-v.z,
                        0.0f,         0.0f,         0.0f,         1.0f};
    if (m_flagFlipped)
        for (int c = 0; c < 4; ++c)
            camera[4 + c] = -camera[4 + c];
    m_pDefaultShader->SetCameraView(camera);
}

void K3DOpenGLDirectlyRenderer::GetModelViewTransform(ModelViewRecord &record) const
{
    K3DMatrix R;
    K3DVector t;
    CurrentViewTransform(R, t);
    const double rows[3][4] = {{R.m00, R.m01, R.m02, t.x}, {R.m10, R.m11, R.m12, t.y}, {R.m20, R.m21, R.m22, t.z}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            record.m[r * 4 + c] = (r == 1 && m_flagFlipped) ? -rows[r][c] : rows[r][c];
    record.m[12] = record.m[13] = record.m[14] = 0.0;
    record.m[15] = 1.0;
}

void K3DOpenGLDirectlyRenderer::TransformVerticesToView(K3DFloatVector4 *pPositions, K3DFloatVector4 *pNormals,
                                                        uint32_t count) const
{
    K3DMatrix R;
    K3DVector t;
    CurrentViewTransform(R, t);
    const K3DFloatMatrix M(R);
    if (pPositions != nullptr)
        M.TransformVectors(pPositions, pPositions, count, K3DFloatVector((float)t.x, (float)t.y, (float)t.z));
    if (pNormals != nullptr)
        M.TransformVectors(pNormals, pNormals, count, K3DFloatVector(0, 0, 0));
}

void K3DOpenGLDirectlyRenderer::ApplyColorTransform(bool bDisable)
{
    // 3D state on the fixed function: the next paint sets its own again.
    m_flagFixedPaintState = false;
    Color3D color;
    const bool bColor = !bDisable && CurrentColorTransform(color);
    const uint32_t t = (uint32_t)CurrentTransparency();
    if (m_pDefaultShader != nullptr)
        m_pDefaultShader->SetEffectColors(bColor ? &color : nullptr, (int32_t)t);
    else
        m_fixed.SetColorTransform(bColor ? &color : nullptr, t);
}

int K3DOpenGLDirectlyRenderer::ApplyLighting()
{
    // 3D state on the fixed function: the next paint sets its own again.
    m_flagFixedPaintState = false;
    m_lightList.Resize(0);
    const bool bView = m_pDefaultShader == nullptr;
    for (const KSystem::KArray<K3DLightEntry> *pList : {&m_lightsDirectional, &m_lightsPoint, &m_lightsFog})
        for (uint32_t i = 0; i < pList->GetLength(); ++i)
        {
            K3DLightEntry light = (*pList)[i];
            if (bView)
            {
                const K3DFloatVector4 p = RotateVector(m_camera, light.vecPosition);
                light.vecPosition =
                    K3DFloatVector4(float(p.x - m_vCamera.x), float(p.y - m_vCamera.y), float(p.z - m_vCamera.z), 0.0f);
                light.vecDirection = RotateVector(m_camera, light.vecDirection);
            }
            m_lightList.Add(light);
        }
    if ((m_rgbAmbient & 0xFFFFFF) != 0)
    {
        K3DLightEntry ambient = {};
        ambient.typeLight = lightTypeAmbient;
        ambient.rgbColor = m_rgbAmbient & 0xFFFFFF;
        ambient.fpBrightness = 1.0f;
        ambient.nReserved2[0] = 0xFFFFFFFFu;
        m_lightList.Add(ambient);
    }
    if ((m_rgbAmbientMul & 0xFFFFFF) != 0xFFFFFF)
    {
        K3DLightEntry mul = {};
        mul.typeLight = lightTypeAmbientMul;
        mul.rgbColor = m_rgbAmbientMul & 0xFFFFFF;
        mul.fpBrightness = 1.0f;
        mul.nReserved2[0] = 0xFFFFFFFFu;
        m_lightList.Add(mul);
    }
    const K3DLightEntry *pLights = m_lightList.GetBuffer();
    const uint32_t nLights = m_lightList.GetLength();
    if (m_pDefaultShader != nullptr)
    {
        m_pDefaultShader->SetLightEntries(pLights, nLights);
        m_pDefaultShader->SetFog(m_rgbFog, (float)m_zFogNear, (float)m_zFogFar);
        m_pDefaultShader->EnableFog(m_flagFog);
        // The inverse of the camera rotation (flipped like the camera) and
        // the camera vector carried through it: view space back to world.
        K3DFloatMatrix C(m_camera);
        K3DFloatVector v((float)m_vCamera.x, (float)m_vCamera.y, (float)m_vCamera.z);
        if (m_flagFlipped)
        {
            C.m10 = -C.m10;
            C.m11 = -C.m11;
            C.m12 = -C.m12;
            v.y = -v.y;
        }
        K3DFloatMatrix I;
        I.InverseOf(C);
        const float inverse[12] = {I.m00, I.m01, I.m02, I.m00 * v.x + I.m01 * v.y + I.m02 * v.z,
                                   I.m10, I.m11, I.m12, I.m10 * v.x + I.m11 * v.y + I.m12 * v.z,
                                   I.m20, I.m21, I.m22, I.m20 * v.x + I.m21 * v.y + I.m22 * v.z};
        int32_t nMap = 0;
        for (uint32_t i = 0; i < m_shadowMaps.GetLength(); ++i)
        {
            const ShadowMapRecord &record = m_shadowMaps[i];
            if (record.pDepth == nullptr)
                continue;
            for (uint32_t k = 0; k < nLights; ++k)
                if ((int32_t)pLights[k].nReserved2[0] == record.idLight)
                {
                    m_pDefaultShader->SetShadowMap(nMap++, inverse, k, record.pDepth, &record.info);
                    break;
                }
        }
        return 0;
    }
    m_fixed.SetupLights(pLights, nLights);
    m_fixed.SetupFog(m_zFogNear, m_zFogFar, m_rgbFog);
    m_fixed.EnableFog(m_flagFog);
    m_shader.BuildLights(pLights, nLights);
    m_shader.SetVertexFog(m_rgbFog, m_zFogNear, m_zFogFar);
    m_shader.EnableVertexFog(m_flagFog);
    return 0;
}

int K3DOpenGLDirectlyRenderer::ApplyEnvironmentMapping()
{
    if (m_pDefaultShader == nullptr)
        return 0;
    K3DFloatMatrix cameraRotation(m_camera);
    K3DFloatMatrix inverseCamera;
    inverseCamera.InverseOf(cameraRotation);
    auto rows = [&](const K3DFloatMatrix &E, float out[12]) {
        K3DFloatMatrix M = E;
        M.Multiply(inverseCamera);
        const float r[12] = {M.m00, M.m01, M.m02, 0, M.m10, M.m11, M.m12, 0, M.m20, M.m21, M.m22, 0};
        for (int i = 0; i < 12; ++i)
            out[i] = r[i];
    };
    float main[12];
    rows(m_envMain.matInverse, main);
    m_pDefaultShader->SetEnvironmentImage(m_envMain.pImage, (int32_t)(m_envMain.typeMap & 0xFF), main);
    const int32_t refraction = (int32_t)(m_envRefraction.typeMap & 0xFF);
    const float parameter = refraction == 3 ? (float)(m_vScreen.z * m_zScale * 0.1) : 1.0f;
    m_pDefaultShader->SetViewportImage(m_envRefraction.pImage, refraction, parameter);
    m_pDefaultShader->SetViewportDepthImage(m_pEnvExtra);
    return 0;
}

void K3DOpenGLDirectlyRenderer::ApplyBorderParameters()
{
    if (m_pDefaultShader == nullptr)
        return;
    const OffsetBorderParam &b = m_ocsCurrent.opbBorder;
    m_pDefaultShader->SetBorderColor(b.rgbBorder);
    m_pDefaultShader->SetBorderParameter(b.fpCoefficient[0], b.fpCoefficient[1]);
}

//
// Primitive lists
//

int32_t K3DOpenGLDirectlyRenderer::AddIndexedTriangleList(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                                                          uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                          const K3DFloatVector4 *pvNormal,
                                                          const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                                          const uint32_t *pIndexedList)
{
    if ((uint64_t)nTriangles * 3 > 0xFFFFFFFFull)
        return 3;
    return AddIndexedPrimitiveList(pMaterial, nFlags, primitiveTriangle, nTriangles * 3, nVertices, pvVertex, pvNormal,
                                   pvUVMap, pColor, pIndexedList);
}

int32_t K3DOpenGLDirectlyRenderer::AddTriangleStrip(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                                                    const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                                    const K2DFloatVector *pvUVMap, const Color3D *pColor)
{
    if (nTriangles > 0xFFFFFFFDu)
        return 3;
    return AddIndexedPrimitiveList(pMaterial, nFlags, primitiveTriangleStrip, nTriangles + 2, nTriangles + 2, pvVertex,
                                   pvNormal, pvUVMap, pColor, nullptr);
}

int32_t K3DOpenGLDirectlyRenderer::AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags,
                                                           int32_t typePrimitive, uint32_t nIndices, uint32_t nVertices,
                                                           const K3DFloatVector4 *pvVertex,
                                                           const K3DFloatVector4 *pvNormal,
                                                           const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                                           const uint32_t *pIndexedList)
{
    if (pMaterial == nullptr)
        return 3;
    if (m_pDefaultShader != nullptr)
        return DrawShaderList(pMaterial, nFlags, typePrimitive, nIndices, nVertices, pvVertex, pvNormal, pvUVMap,
                              pColor, pIndexedList);
    return DrawFixedList(pMaterial, nFlags, typePrimitive, nIndices, nVertices, pvVertex, pvNormal, pvUVMap, pColor,
                         pIndexedList);
}

int32_t K3DOpenGLDirectlyRenderer::DrawShaderList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t nKind,
                                                  uint32_t nIndices, uint32_t nVertices,
                                                  const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                                  const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                                  const uint32_t *pIndices)
{
    KGLOpenGLDefaultShader *pShader = m_pDefaultShader;
    if (pShader->RenderSwitches().depthOverride != m_ocsCurrent.depthMask)
        pShader->SetDepthOverride(m_ocsCurrent.depthMask);
    pShader->FlushUniforms();
    ModelViewRecord record;
    GetModelViewTransform(record);
    float modelView[16];
    for (int i = 0; i < 16; ++i)
        modelView[i] = (float)record.m[i];
    pShader->SetModelView(modelView, false);

    const K3DSurfaceAttribute &face = pMaterial->FaceAttribute();
    const uint32_t faceFlags = (uint32_t)face.flagsShading;
    const uint32_t faceEx = (uint32_t)(face.flagsShading >> 32);
    Color3D current;
    const bool bColor = CurrentColorTransform(current);
    const int32_t t = CurrentTransparency();
    if (pShader->IsOutlineAll() || (faceFlags & shadingDrawOffsetBorder) != 0)
    {
        Color3D border(0x00FFFFFFu, 0);
        if (bColor)
        {
            Color3D combined = current;
            combined.Combine(border);
            border = combined;
        }
        pShader->SetBorder((float)record.m[11], true, &border, &face);
        pShader->SetMaterial(pMaterial, true, 255, 0, 0x10200, 0);
        pShader->DrawPrimitives(nFlags, nKind, nIndices, nVertices, pvVertex, pvNormal, pvUVMap, pColor, pIndices);
        pShader->SetBorder(0.0f, false, nullptr, nullptr);
    }
    pShader->SetEffectColors((faceEx & 0x200) == 0 && bColor ? &current : nullptr, t);
    if (pMaterial->IsEnabledBackSurfaceAttribute())
    {
        const uint32_t backFlags = (uint32_t)pMaterial->BackAttribute().flagsShading;
        pShader->SetMaterial(pMaterial, true);
        pShader->DrawPrimitives(nFlags | ((backFlags & shadingNormalTexture) != 0 ? 0x400 : 0), nKind, nIndices,
                                nVertices, pvVertex, pvNormal, pvUVMap, pColor, pIndices);
    }
    if (pShader->RenderSwitches().cullOverride != m_ocsCurrent.faceCulling)
        pShader->SetCullOverride(m_ocsCurrent.faceCulling);
    pShader->SetModelView(modelView, false);
    pShader->SetMaterial(pMaterial, false);
    m_flagDrawn = true;
    return pShader->DrawPrimitives(nFlags | ((faceFlags & shadingNormalTexture) != 0 ? 0x400 : 0), nKind, nIndices,
                                   nVertices, pvVertex, pvNormal, pvUVMap, pColor, pIndices);
}

void K3DOpenGLDirectlyRenderer::MakeNormals(int32_t nKind, const K3DFloatVector4 *pPositions, uint32_t nVertices,
                                            const uint32_t *pIndices, uint32_t nIndices)
{
    K3DFloatVector4 *pNormals = Scratch3D(m_normals, nVertices);
    if (pNormals == nullptr)
        return;
    for (uint32_t i = 0; i < nVertices; ++i)
        pNormals[i] = K3DFloatVector4(0, 0, 0, 0);
    if (nKind == primitiveTriangleStrip && pIndices == nullptr)
    {
        // A strip's triangles as MakeTriangleStripIndices lists them.
        if (nVertices < 3)
            return;
        KSystem::KArray<uint32_t> strip;
        const uint32_t *pStrip = MakeTriangleStripIndices(strip, nVertices - 2);
        if (pStrip == nullptr)
            return;
        for (uint32_t b = 0; b + 2 < nVertices; ++b)
            AccumulateFaceNormal(pNormals, pPositions, pStrip[3 * b], pStrip[3 * b + 1], pStrip[3 * b + 2]);
        return;
    }
    if (pIndices == nullptr)
    {
        // A list without indices: its consecutive triples.
        for (uint32_t i = 0; i + 2 < nVertices; i += 3)
            AccumulateFaceNormal(pNormals, pPositions, i, i + 1, i + 2);
        return;
    }
    if (nKind == primitiveTriangleStrip)
    {
        for (uint32_t b = 0; b + 2 < nIndices; ++b)
        {
            const uint32_t i0 = pIndices[b], i1 = pIndices[b + 1 + (b & 1)], i2 = pIndices[b + 2 - (b & 1)];
            if (i0 < nVertices && i1 < nVertices && i2 < nVertices)
                AccumulateFaceNormal(pNormals, pPositions, i0, i1, i2);
        }
        return;
    }
    for (uint32_t i = 0; i + 2 < nIndices; i += 3)
    {
        const uint32_t i0 = pIndices[i], i1 = pIndices[i + 1], i2 = pIndices[i + 2];
        // An index past the vertices would read beyond the arrays.
        if (i0 < nVertices && i1 < nVertices && i2 < nVertices)
            AccumulateFaceNormal(pNormals, pPositions, i0, i1, i2);
    }
}

int32_t K3DOpenGLDirectlyRenderer::DrawFixedList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t nKind,
                                                 uint32_t nIndices, uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                 const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                                 const Color3D *pColor, const uint32_t *pIndices)
{
    // 3D state on the fixed function: the next paint sets its own again.
    m_flagFixedPaintState = false;
    if (pvVertex == nullptr || nVertices == 0)
        return 3;
    K3DMatrix R;
    K3DVector t;
    CurrentViewTransform(R, t);
    const K3DFloatMatrix M(R);
    K3DFloatVector4 *pPositions = Scratch3D(m_positions, nVertices);
    if (pPositions == nullptr)
        return 1;
    M.TransformVectors(pPositions, pvVertex, nVertices, K3DFloatVector((float)t.x, (float)t.y, (float)t.z));
    const K3DFloatVector4 *pNormals = nullptr;
    if (pvNormal != nullptr)
    {
        K3DFloatVector4 *p = Scratch3D(m_normals, nVertices);
        if (p == nullptr)
            return 1;
        M.TransformVectors(p, pvNormal, nVertices, K3DFloatVector(0, 0, 0));
        pNormals = p;
    }
    ApplyColorTransform(false);
    const Color3D *pColors = pColor;
    if (!m_fixed.IsLighting())
    {
        if (pNormals == nullptr && (nKind == primitiveTriangle || nKind == primitiveTriangleStrip))
        {
            MakeNormals(nKind, pPositions, nVertices, pIndices, nIndices);
            if (m_normals.GetLength() >= nVertices)
                pNormals = m_normals.GetBuffer();
        }
        Color3D *pLit = Scratch3D(m_colors, nVertices);
        if (pLit != nullptr && pNormals != nullptr)
        {
            m_shader.ShadeVertices(pLit, pMaterial->FaceAttribute(), pNormals, pPositions, pColor, nVertices);
            // The fixed function takes the colour transform into textured
            // pairs only (their multiply and add forms); untextured pairs
            // take it here.
            Color3D tint;
            if (CurrentColorTransform(tint) &&
                (pvUVMap == nullptr || (pMaterial->FaceAttribute().flagsShading & shadingTextureMapping) == 0))
                K3DRenderingShader::TintColorPairs(pLit, nVertices, tint, false);
            pColors = pLit;
        }
    }
    m_flagDrawn = true;
    return m_fixed.DrawPrimitive(pMaterial, nFlags, nKind, nIndices, nVertices, &pPositions->x,
                                 pNormals != nullptr ? &pNormals->x : nullptr,
                                 pvUVMap != nullptr ? &pvUVMap->x : nullptr, pColors, pIndices);
}

//
// Vertex buffers
//

int32_t K3DOpenGLDirectlyRenderer::AddVertexBuffer(K3DMaterial *, uint32_t nFlags, K3DVertexBufferInterface *pBuffer,
                                                   int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                                                   const K4DFloatMatrix *pInstanceMatrices,
                                                   const Color3D *pInstanceColors)
{
    if (pBuffer == nullptr)
        return 3;
    K3DRenderVariantBuffer *pVariant = KSystem::TypedCast<K3DRenderVariantBuffer>(pBuffer);
    K3DVertexBufferInterface *pInner = pBuffer;
    if (pVariant == nullptr)
        if (K3DVertexBuffer *pFront = KSystem::TypedCast<K3DVertexBuffer>(pBuffer))
        {
            pInner = pFront->GetRenderVertexBuffer();
            pVariant = KSystem::TypedCast<K3DRenderVariantBuffer>(pInner);
        }
    K3DRenderBuffer *pRender =
        pVariant != nullptr ? pVariant->GetSourceRenderBuffer() : KSystem::TypedCast<K3DRenderBuffer>(pInner);
    if (pRender == nullptr)
        return pBuffer->RenderBufferTo(this, nFlags, 0, iFirstMesh, iEndMesh, nInstances, pInstanceMatrices,
                                       pInstanceColors);
    if (m_pDefaultShader != nullptr)
        return DrawShaderBuffer(pRender, pVariant, iFirstMesh, iEndMesh, nInstances, pInstanceMatrices,
                                pInstanceColors);
    if (pVariant != nullptr && pVariant->GetVariant() != nullptr)
        pRender->UpdateVertexVariant(pVariant->GetVariant(), iFirstMesh, iEndMesh);
    return DrawFixedBuffer(pRender, iFirstMesh, iEndMesh, nInstances, pInstanceMatrices, pInstanceColors);
}

int32_t K3DOpenGLDirectlyRenderer::DrawShaderBuffer(K3DRenderBuffer *pRender, K3DVertexBufferInterface *pVariantSource,
                                                    int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                                                    const K4DFloatMatrix *pInstanceMatrices,
                                                    const Color3D *pInstanceColors)
{
    K3DRenderVariantBuffer *pVariant = static_cast<K3DRenderVariantBuffer *>(pVariantSource);
    // The variant's own instances, when it is in multi-instancing mode.
    std::vector<K3DVertexVariantBuffer *> variants;
    std::vector<K4DFloatMatrix> matrices;
    std::vector<Color3D> colors;
    uint32_t nList = 0;
    if (pVariant != nullptr && pVariant->IsMultiInstancingMode())
    {
        nList = pVariant->GetInstanceCount();
        variants.resize(nList);
        matrices.resize(nList);
        colors.resize(nList);
        if (nList != 0)
            nList = pVariant->GetInstances(variants.data(), matrices.data(), colors.data(), 0, nList);
    }
    if (pVariant != nullptr && pVariant->GetVariant() != nullptr)
        pRender->UpdateVertexVariant(pVariant->GetVariant(), iFirstMesh, iEndMesh);
    // Instances given without colours keep the mesh's own: the neutral pair
    // (the instance buffer would otherwise multiply them by zero).
    std::vector<Color3D> neutral;
    if (nInstances != 0 && pInstanceMatrices != nullptr && pInstanceColors == nullptr)
    {
        neutral.assign(nInstances, Color3D(0xFFFFFFFFu, 0));
        pInstanceColors = neutral.data();
    }

    KGLOpenGLDefaultShader *pShader = m_pDefaultShader;
    RefreshShaderOverrides();
    pShader->FlushUniforms();
    ModelViewRecord record;
    GetModelViewTransform(record);
    Color3D color;
    const bool bColor = CurrentColorTransform(color);
    const int32_t t = (int32_t)CombinedTransparency(0);
    m_flagDrawn = true;
    if (nList == 0)
        return pShader->DrawRenderBuffer(record.m, bColor ? &color : nullptr, t, pRender, iFirstMesh, iEndMesh,
                                         nInstances, pInstanceMatrices, pInstanceColors, 0);
    int32_t nResult = 0;
    if (nInstances != 0)
        nResult = pShader->DrawRenderBuffer(record.m, bColor ? &color : nullptr, t, pRender, iFirstMesh, iEndMesh,
                                            nInstances, pInstanceMatrices, pInstanceColors, 0);
    if (pShader->GetFeatureState().instancing && g_glInstancedDraw)
        return pShader->DrawRenderBuffer(record.m, bColor ? &color : nullptr, t, pRender, iFirstMesh, iEndMesh, nList,
                                         matrices.data(), colors.data(), 0);
    for (uint32_t i = 0; i < nList; ++i)
    {
        K3DVertexVariantBuffer *pState = variants[i] != nullptr ? variants[i] : pVariant->GetVariant();
        if (pState != nullptr)
            pRender->UpdateVertexVariant(pState, iFirstMesh, iEndMesh);
        const int32_t r = pShader->DrawRenderBuffer(record.m, bColor ? &color : nullptr, t, pRender, iFirstMesh,
                                                    iEndMesh, 1, &matrices[i], &colors[i], 0);
        if (r != 0)
            nResult = r;
    }
    return nResult;
}

int32_t K3DOpenGLDirectlyRenderer::DrawFixedBuffer(K3DRenderBuffer *pRender, int32_t iFirstMesh, int32_t iEndMesh,
                                                   uint32_t nInstances, const K4DFloatMatrix *pInstanceMatrices,
                                                   const Color3D *pInstanceColors)
{
    // 3D state on the fixed function: the next paint sets its own again.
    m_flagFixedPaintState = false;
    if (iFirstMesh >= 0 && (uint32_t)iFirstMesh >= pRender->GetMeshCount())
        return 0;
    if (nInstances == 0 || pInstanceMatrices == nullptr)
        return pRender->K3DRenderBuffer::RenderBufferTo(this, 0, 0, iFirstMesh, iEndMesh, 0, nullptr, nullptr);
    int32_t nResult = 0;
    for (uint32_t i = 0; i < nInstances; ++i)
    {
        const K4DFloatMatrix &m = pInstanceMatrices[i];
        // A last element of 0 is taken as 1: the division would give
        // infinities.
        const double w = m.m[3][3] != 0.0f ? m.m[3][3] : 1.0;
        K3DMatrix matrix;
        matrix.m00 = m.m[0][0] / w;
        matrix.m01 = m.m[0][1] / w;
        matrix.m02 = m.m[0][2] / w;
        matrix.m10 = m.m[1][0] / w;
        matrix.m11 = m.m[1][1] / w;
        matrix.m12 = m.m[1][2] / w;
        matrix.m20 = m.m[2][0] / w;
        matrix.m21 = m.m[2][1] / w;
        matrix.m22 = m.m[2][2] / w;
        const K3DVector vector(m.m[0][3] / w, m.m[1][3] / w, m.m[2][3] / w);
        const Color3D *pPair = pInstanceColors != nullptr ? &pInstanceColors[i] : nullptr;
        const int32_t transparency = pPair != nullptr ? 255 - (int32_t)(pPair->rgbMul >> 24) : 0;
        PushTransformation();
        AddMatrixTransformation(matrix, vector, pPair, transparency);
        const int32_t r =
            pRender->K3DRenderBuffer::RenderBufferTo(this, 0, 0, iFirstMesh, iEndMesh, 0, nullptr, nullptr);
        PopTransformation();
        if (r != 0)
            nResult = r;
    }
    return nResult;
}

} // namespace KovaraGL
