// The default shader's draw operations: primitives from client memory and
// the choice of a mesh's detail level.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"

#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_vertex_buffer.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_mesh_geometry.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include <algorithm>
#include <cmath>

namespace KovaraGL {

namespace {

typedef KGLOpenGLDefaultShader S;

// The identity instance: three matrix rows, white multiplying and black
// adding colour.
struct IdentityInstance
{
    float rows[3][4];
    uint8_t mul[4];
    uint8_t add[4];
};
const IdentityInstance s_identityInstance = {
    {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0}};

bool IsTriangleKind(int32_t nKind)
{
    return nKind == 4 || nKind == 5;
}

} // namespace

int32_t KGLOpenGLDefaultShader::SelectDetailLevel(int32_t nSelector, const float *pCamera, const double *pModel,
                                                  float sz, float fpDistance, const bool hasList[4])
{
    int64_t level;
    if ((int32_t)((uint32_t)nSelector + 1u) > 0)
        level = (int64_t)nSelector + 1;
    else
    {
        if (pCamera == nullptr || pModel == nullptr)
            return 0;
        const double t[4] = {pModel[3], pModel[7], pModel[11], pModel[15]};
        double zc = 0, wc = 0;
        for (int k = 0; k < 4; ++k)
        {
            zc += pCamera[8 + k] * t[k];
            wc += pCamera[12 + k] * t[k];
        }
        const double divisor = (double)sz * fpDistance * wc;
        // Script and model values may leave the divisor 0 or the quotient
        // infinite, whose conversion to an integer is undefined.
        if (divisor == 0)
            return 0;
        const double q = std::floor(zc / divisor);
        if (!std::isfinite(q))
            return 0;
        level = q >= 4 ? 4 : (q < 0 ? 0 : (int64_t)q);
    }
    if (level <= 0)
        return 0;
    for (int64_t l = std::min<int64_t>(level, 4); l >= 1; --l)
        if (hasList[l - 1])
            return (int32_t)l;
    return 0;
}

void KGLOpenGLDefaultShader::MakeDrawNormals(int32_t nKind, const K3DFloatVector4 *pvVertex, uint32_t nVertices,
                                             const uint32_t *pIndices, uint32_t nIndices, K3DFloatVector4 *pNormals)
{
    const bool bComputed = (nKind == 4) || (nKind == 5 && pIndices == nullptr);
    if (bComputed &&
        ComputeVertexNormals(nKind, pvVertex, nVertices, pIndices, pIndices != nullptr ? nIndices : 0, pNormals))
        return;
    for (uint32_t v = 0; v < nVertices; ++v)
        pNormals[v] = pvVertex[v];
}

int KGLOpenGLDefaultShader::DrawPrimitives(uint32_t nFlags, int32_t nKind, uint32_t nIndices, uint32_t nVertices,
                                           const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                           const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                           const uint32_t *pIndices)
{
    if (pvVertex == nullptr)
        return 3;
    if (m_pContext != nullptr && m_pContext->GetRenderState().vertexBufferBound != 0)
        m_pContext->UnbindVertexBuffer();
    if (m_fpMorphWeight != 0)
    {
        m_fpMorphWeight = 0;
        Upload1f(u_fpMorphApplication, 0);
    }
    if (m_nBoneCount != 0)
    {
        m_nBoneCount = 0;
        Upload1i(u_nBoneCount, 0);
    }
    const uint32_t mode = KGLOpenGLContext::GetPrimitiveMode(nKind);
    m_bBaseAttributes = true;
    EnableAttribArray(m_attributes[a_vVertexPosition]);
    SetAttribPointer(m_attributes[a_vVertexPosition], 3, GL_FLOAT, false, 16, pvVertex, 0);

    // Normals: computed for triangle kinds, the positions otherwise.
    const K3DFloatVector4 *pNormals = pvNormal;
    if (pNormals == nullptr)
    {
        if (IsTriangleKind(nKind) && m_drawNormals.EnsureLength(nVertices) != nullptr)
        {
            MakeDrawNormals(nKind, pvVertex, nVertices, pIndices, nIndices, m_drawNormals.GetBuffer());
            pNormals = m_drawNormals.GetBuffer();
        }
        else
            pNormals = pvVertex;
    }
    EnableAttribArray(m_attributes[a_vVertexNormal]);
    SetAttribPointer(m_attributes[a_vVertexNormal], 3, GL_FLOAT, false, 16, pNormals, 0);

    EnableAttribArray(m_attributes[a_vTextureCoord]);
    if (pvUVMap != nullptr)
        SetAttribPointer(m_attributes[a_vTextureCoord], 2, GL_FLOAT, false, 8, pvUVMap, 0);
    else
        SetAttribPointer(m_attributes[a_vTextureCoord], 2, GL_FLOAT, false, 16, pvVertex, 0);

    const Color3D *pColors = pColor;
    if (pColors == nullptr && m_drawColors.EnsureLength(nVertices) != nullptr)
    {
        for (uint32_t v = 0; v < nVertices; ++v)
            m_drawColors[v] = Color3D(0xFFFFFFFFu, 0);
        pColors = m_drawColors.GetBuffer();
    }
    const uint8_t *pColorBytes = reinterpret_cast<const uint8_t *>(pColors);
    EnableAttribArray(m_attributes[a_vVertexMulColor]);
    SetAttribPointer(m_attributes[a_vVertexMulColor], 4, GL_UNSIGNED_BYTE, true, 8, pColorBytes, 0);
    EnableAttribArray(m_attributes[a_vVertexAddColor]);
    SetAttribPointer(m_attributes[a_vVertexAddColor], 4, GL_UNSIGNED_BYTE, true, 8,
                     pColorBytes != nullptr ? pColorBytes + 4 : nullptr, 0);

    // Texture axes (a tangent frame) when asked for and fed.
    const K3DFloatVector4 *pTangents = nullptr, *pBitangents = nullptr;
    if ((nFlags & 0x400) && pvUVMap != nullptr && m_attributes[a_vVertexMappingX] >= 0 &&
        m_attributes[a_vVertexMappingY] >= 0 && m_drawTangents.EnsureLength(nVertices) != nullptr &&
        m_drawBitangents.EnsureLength(nVertices) != nullptr &&
        ComputeTangentFrames(nKind, pvVertex, pvUVMap, nVertices, pIndices, pIndices != nullptr ? nIndices : 0,
                             m_drawTangents.GetBuffer(), m_drawBitangents.GetBuffer()))
    {
        pTangents = m_drawTangents.GetBuffer();
        pBitangents = m_drawBitangents.GetBuffer();
        EnableAttribArray(m_attributes[a_vVertexMappingX]);
        SetAttribPointer(m_attributes[a_vVertexMappingX], 3, GL_FLOAT, false, 16, pTangents, 0);
        EnableAttribArray(m_attributes[a_vVertexMappingY]);
        SetAttribPointer(m_attributes[a_vVertexMappingY], 3, GL_FLOAT, false, 16, pBitangents, 0);
    }

    // Shader morphing reads the same arrays as its target.
    if (m_features.morphing)
    {
        m_bMorphAttributes = true;
        const struct
        {
            uint32_t slot;
            int size;
            uint32_t type;
            bool normalized;
            int stride;
            const void *p;
        } morph[] = {
            {a_vMorphPosition, 3, GL_FLOAT, false, 16, pvVertex},
            {a_vMorphNormal, 3, GL_FLOAT, false, 16, pNormals},
            {a_vMorphTextureCoord, 2, GL_FLOAT, false, pvUVMap != nullptr ? 8 : 16,
             pvUVMap != nullptr ? (const void *)pvUVMap : (const void *)pvVertex},
            {a_vMorphMulColor, 4, GL_UNSIGNED_BYTE, true, 8, pColorBytes},
            {a_vMorphAddColor, 4, GL_UNSIGNED_BYTE, true, 8, pColorBytes != nullptr ? pColorBytes + 4 : nullptr},
            {a_vMorphMappingX, 3, GL_FLOAT, false, 16, pTangents},
            {a_vMorphMappingY, 3, GL_FLOAT, false, 16, pBitangents},
        };
        for (const auto &m : morph)
            if (m.p != nullptr)
            {
                EnableAttribArray(m_attributes[m.slot]);
                SetAttribPointer(m_attributes[m.slot], m.size, m.type, m.normalized, m.stride, m.p, 0);
            }
    }

    const bool bInstancing = m_features.instancing && g_glInstancedDraw;
    if (bInstancing)
    {
        m_bInstanceAttributes = true;
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&s_identityInstance);
        for (uint32_t i = 0; i < 3; ++i)
        {
            EnableAttribArray(m_attributes[a_matInstancingModelView0 + i]);
            SetAttribPointer(m_attributes[a_matInstancingModelView0 + i], 4, GL_FLOAT, false,
                             (int)sizeof(IdentityInstance), p + 16 * i, 1);
        }
        EnableAttribArray(m_attributes[a_vInstancingMulColor]);
        SetAttribPointer(m_attributes[a_vInstancingMulColor], 4, GL_UNSIGNED_BYTE, true, (int)sizeof(IdentityInstance),
                         p + 48, 1);
        EnableAttribArray(m_attributes[a_vInstancingAddColor]);
        SetAttribPointer(m_attributes[a_vInstancingAddColor], 4, GL_UNSIGNED_BYTE, true, (int)sizeof(IdentityInstance),
                         p + 52, 1);
    }

    // Without 32-bit indices each index keeps its low 16 bits.
    GLenum indexType = GL_UNSIGNED_INT;
    const void *pDrawIndices = pIndices;
    if (pIndices != nullptr && m_pContext != nullptr && !m_pContext->HasElementIndexUint())
    {
        const uint32_t nRoom = (nIndices + 255) / 256 * 256;
        if (m_drawShortIndices.GetCapacity() >= nRoom || m_drawShortIndices.Reserve(nRoom) == 0)
            m_drawShortIndices.Resize(nIndices);
        if (m_drawShortIndices.GetLength() != nIndices || nIndices == 0)
            pDrawIndices = nullptr;
        else
        {
            uint16_t *p = m_drawShortIndices.GetBuffer();
            for (uint32_t i = 0; i < nIndices; ++i)
                p[i] = (uint16_t)pIndices[i];
            pDrawIndices = p;
            indexType = GL_UNSIGNED_SHORT;
        }
    }
    const bool bIndexed = pIndices != nullptr;
    if (bIndexed && pDrawIndices == nullptr)
    {
        // The copy could not be had: nothing safe to draw.
    }
    else if (bInstancing)
    {
        if (!bIndexed)
        {
            GL::glDrawArraysInstanced(mode, 0, (GLsizei)nVertices, 1);
            CheckGLError("glDrawArraysInstanced(GL_TRIANGLE_STRIP)");
        }
        else
        {
            GL::glDrawElementsInstanced(mode, (GLsizei)nIndices, indexType, pDrawIndices, 1);
            CheckGLError(indexType == GL_UNSIGNED_INT ? "glDrawElementsInstanced(,,GL_UNSIGNED_INT)"
                                                      : "glDrawElementsInstanced(,,GL_UNSIGNED_SHORT)");
        }
    }
    else if (!bIndexed)
    {
        glDrawArrays(mode, 0, (GLsizei)nVertices);
        CheckGLError("glDrawArrays()");
    }
    else
    {
        glDrawElements(mode, (GLsizei)nIndices, indexType, pDrawIndices);
        CheckGLError(indexType == GL_UNSIGNED_INT ? "glDrawElements(,,GL_UNSIGNED_INT)"
                                                  : "glDrawElements(,,GL_UNSIGNED_SHORT)");
    }
    if (m_pContext != nullptr)
    {
        K3DRenderDevice::StatisticsBlock &stat = m_pContext->GetCurrentStatistics();
        stat.drawCalls += 1;
        stat.instances += 1;
        stat.vertices += (int32_t)nVertices;
        stat.transmittedVertices += (int32_t)nVertices;
    }
    ResetAttributeArrays();
    m_drawNormals.RemoveAll();
    m_drawTangents.RemoveAll();
    m_drawBitangents.RemoveAll();
    m_drawColors.RemoveAll();
    return 0;
}

} // namespace KovaraGL

namespace KovaraGL {

void KGLOpenGLDefaultShader::SetBorder(float fpDepth, bool bOn, const Color3D *pEffect,
                                       const K3DSurfaceAttribute *pAttribute)
{
    if (!bOn)
    {
        m_inverseNormal = 1.0f;
        Upload1f(u_fpInverseNormal, 1.0f);
        Upload1f(u_fpBorderOffset, 0.0f);
        return;
    }
    const float sz = m_viewScale[2] != 0 ? m_viewScale[2] : 1.0f;
    uint32_t rgbBorder = m_switches.borderColor;
    float fpWidth = m_switches.borderCoefficient / sz, fpOffset = m_switches.borderOffset;
    if (pAttribute != nullptr && (pAttribute->nExFlags & shadingExBorderParam))
    {
        rgbBorder = pAttribute->rgbBorderColor;
        fpWidth = pAttribute->fpBorderThicknessA / sz;
        fpOffset = pAttribute->fpBorderThicknessB;
    }
    // The outline shows the border colour alone, through the effect pair.
    const Color3D pair = pEffect != nullptr ? *pEffect : Color3D(0xFFFFFFFFu, 0);
    Color3D border(0xFF000000u, pair.Apply(rgbBorder));
    const uint32_t mul = border.rgbMul & 0xFFFFFF, add = border.rgbAdd & 0xFFFFFF;
    auto color = [](uint32_t c, int shift) { return (float)((c >> shift) & 0xFF) / 255.0f; };
    if (mul == 0xFFFFFF)
        Upload3f(u_vEffectMulColor, 1.0f, 1.0f, 1.0f);
    else
        Upload3f(u_vEffectMulColor, color(mul, 16), color(mul, 8), color(mul, 0));
    if (add == 0)
        Upload3f(u_vEffectAddColor, 0.0f, 0.0f, 0.0f);
    else
        Upload3f(u_vEffectAddColor, color(add, 16), color(add, 8), color(add, 0));
    m_effectMul = mul;
    m_effectAdd = add;
    m_inverseNormal = -1.0f;
    Upload1f(u_fpInverseNormal, -1.0f);
    Upload1f(u_fpBorderOffset, -(fpWidth * fpDepth + fpOffset));
}

bool KGLOpenGLDefaultShader::SelectMorphPair(const int32_t *pTargets, const float *pWeights, uint32_t nActive,
                                             int32_t &A, int32_t &B, float &fpWeight)
{
    A = B = -1;
    fpWeight = 0;
    if (nActive == 0 || pTargets == nullptr || pWeights == nullptr)
        return true;
    if (nActive > 2)
        return false;
    if (nActive == 1)
    {
        A = B = pTargets[0];
        return true;
    }
    A = pTargets[0];
    B = pTargets[1];
    fpWeight = pWeights[1];
    if (B < 0 && A >= 0)
    {
        std::swap(A, B);
        fpWeight = pWeights[0];
    }
    if (fpWeight == 0)
        B = A;
    return true;
}

int KGLOpenGLDefaultShader::DrawRenderBuffer(const double *pModel, const Color3D *pEffect, int32_t nTransparency,
                                             K3DRenderBuffer *pBuffer, int32_t iFirstMesh, int32_t iEndMesh,
                                             uint32_t nInstances, const K4DFloatMatrix *pInstanceMatrices,
                                             const Color3D *pInstanceColors, uint32_t)
{
    typedef KGLOpenGLVertexBuffer VB;
    if (m_pContext == nullptr || pBuffer == nullptr)
        return 1;
    VB *pVB = VB::GetVertexBuffer(pBuffer);
    VB::GLResource *pRecord = pVB != nullptr ? pVB->Update(m_pContext) : nullptr;
    if (pRecord == nullptr)
        return 1;
    KGLOpenGLRenderState &state = m_pContext->GetRenderState();
    if (state.pBoundVertexBuffer != pRecord || state.vertexBufferBound == 0)
    {
        ResetAttributeArrays();
        pRecord->BindBuffers();
        state.pBoundVertexBuffer = pRecord;
        state.vertexBufferBound = 1;
        m_pLastSetupRecord = nullptr;
    }
    const uint32_t nMeshes = pVB->GetLayoutCount();
    const uint32_t iEnd = iEndMesh < 0 ? nMeshes : std::min((uint32_t)iEndMesh, nMeshes);
    const uint32_t iFirst = iFirstMesh < 0 ? 0 : (uint32_t)iFirstMesh;
    const bool bInstancing = m_features.instancing && g_glInstancedDraw;
    static const double s_identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    if (pModel == nullptr)
        pModel = s_identity;
    for (uint32_t iMesh = iFirst; iMesh < iEnd; ++iMesh)
    {
        const VB::MeshLayout *pLayout = pVB->GetMeshLayout(iMesh);
        if (pLayout == nullptr || pLayout->pPrimitive == nullptr || pLayout->bRefused)
            continue;
        const K3DRenderBuffer::PrimitiveEntry *p = pLayout->pPrimitive;
        if (p->nVertices == 0 || !p->bVisible)
            continue;
        const uint32_t mode = KGLOpenGLContext::GetPrimitiveMode(p->typePrimitive);

        // Model-view: the given matrix times the mesh's own transform.
        double m[16];
        std::copy(pModel, pModel + 16, m);
        Color3D pair = pEffect != nullptr ? *pEffect : Color3D(0xFFFFFFFFu, 0);
        int32_t nAlpha = nTransparency;
        if (const K3DRenderBuffer::TransformationState *t = p->pTransformation)
        {
            const double local[16] = {t->matrix.m00,
                                      t->matrix.m01,
                                      t->matrix.m02,
                                      t->vPosition.x,
                                      t->matrix.m10,
                                      t->matrix.m11,
                                      t->matrix.m12,
                                      t->vPosition.y,
                                      t->matrix.m20,
                                      t->matrix.m21,
                                      t->matrix.m22,
                                      t->vPosition.z,
                                      0,
                                      0,
                                      0,
                                      1};
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                {
                    double sum = 0;
                    for (int k = 0; k < 4; ++k)
                        sum += pModel[r * 4 + k] * local[k * 4 + c];
                    m[r * 4 + c] = sum;
                }
            pair.Combine(t->color);
            nAlpha = 256 - (((256 - (int32_t)t->nTransparency) * (256 - nTransparency)) >> 8);
        }
        if (p->pMaterial != nullptr && (p->pMaterial->FaceAttribute().flagsShading & shadingNoColorEffect))
            pair = Color3D(0xFFFFFFFFu, 0);
        float mf[16];
        for (int i = 0; i < 16; ++i)
            mf[i] = (float)m[i];
        SetModelView(mf, false);

        // Level of detail.
        bool hasList[4];
        for (int j = 0; j < 4; ++j)
            hasList[j] = pLayout->offsets[1 + j] != 0 && p->pSubIndexedList[j] != nullptr;
        const int32_t level =
            SelectDetailLevel(p->nSubMeshSelector, m_camera, m, m_viewScale[2], p->fpSubMeshDensity, hasList);
        uint32_t nOffset = pLayout->offsets[0];
        uint32_t nCount = p->pIndexedList != nullptr ? std::min(p->nIndices, pLayout->nReservedIndices) : 0;
        if (level > 0)
        {
            nOffset = pLayout->offsets[level];
            nCount = std::min(p->nSubIndices[level - 1], pLayout->nReservedSubIndices[level - 1]);
        }

        // Morphing on the shader from the attribute buffer's blocks.
        int32_t A = -1, B = -1;
        float fpWeight = 0;
        if (m_features.morphing && p->nTargets != 0 && pLayout->offsets[5] != 0 &&
            !SelectMorphPair(p->pApplyTargets, p->pApplyWeights, p->nApplications, A, B, fpWeight))
            A = B = -1;
        if (A >= (int32_t)pLayout->nReservedTargets || B >= (int32_t)pLayout->nReservedTargets)
            A = B = -1, fpWeight = 0;
        if (m_features.morphing && fpWeight != m_fpMorphWeight)
        {
            m_fpMorphWeight = fpWeight;
            Upload1f(u_fpMorphApplication, fpWeight);
        }
        // GPU skinning from the attribute buffer's weight block: a dense map
        // of at most the program's bones.
        uint32_t nSkinBones = 0;
        if (p->nBones != 0 && p->nWeightMaps != 0 && p->pJoints == nullptr && !pLayout->bNoDeviceDeformation &&
            !pLayout->bDataTexture && pLayout->offsets[6] != 0 && p->nBones <= m_features.maxBone && p->nBones <= 16 &&
            p->pBoneMatrices != nullptr && p->pBoneTranslations != nullptr)
            nSkinBones = p->nBones;
        if (nSkinBones != 0)
        {
            float rotations[16 * 9];
            float translations[16 * 3];
            for (uint32_t b = 0; b < nSkinBones; ++b)
            {
                const K3DFloatMatrix &r = p->pBoneMatrices[b];
                const float columns[9] = {r.m00, r.m10, r.m20, r.m01, r.m11, r.m21, r.m02, r.m12, r.m22};
                std::copy(columns, columns + 9, rotations + 9 * b);
                translations[3 * b] = p->pBoneTranslations[b].x;
                translations[3 * b + 1] = p->pBoneTranslations[b].y;
                translations[3 * b + 2] = p->pBoneTranslations[b].z;
            }
            Upload1i(u_nBoneCount, (int32_t)nSkinBones);
            m_nBoneCount = (int32_t)nSkinBones;
            if (m_uniforms[u_mat3BoneRotation] >= 0)
            {
                GL::glUniformMatrix3fv(m_uniforms[u_mat3BoneRotation], (GLsizei)nSkinBones, GL_FALSE, rotations);
                CheckGLError("glUniformMatrix3fv(u_mat3BoneRotation)");
            }
            if (m_uniforms[u_vBoneTranslate] >= 0)
            {
                GL::glUniform3fv(m_uniforms[u_vBoneTranslate], (GLsizei)nSkinBones, translations);
                CheckGLError("glUniform3fv(u_vBoneTranslate)");
            }
        }
        else if (m_nBoneCount != 0)
        {
            m_nBoneCount = 0;
            Upload1i(u_nBoneCount, 0);
        }
        // Bones the program cannot take: skinned on the CPU, and the
        // deformed positions and normals go up in place of the base ones,
        // which the next update restores.
        if (nSkinBones == 0 && p->nBones != 0 && p->nWeightMaps != 0 && !pLayout->bDataTexture)
        {
            K3DRenderBuffer::PrimitiveEntry *pEntry = pLayout->pPrimitive;
            pBuffer->ApplyMorphing(pEntry);
            pBuffer->ApplySkinning(pEntry);
            if (pEntry->pDeformVertex != nullptr)
            {
                const uint32_t nV = std::min(pEntry->nVertices, pLayout->nReservedVertices);
                const K3DFloatVector4 *pN = pEntry->pDeformNormal != nullptr ? pEntry->pDeformNormal : pEntry->pvNormal;
                GL::glBindBuffer(GL_ARRAY_BUFFER, pRecord->m_nAttributeBuffer);
                if (pRecord->IsInterleavedMesh(pEntry))
                    pRecord->UploadInterleaved(pLayout->nVertexOffset, pEntry->pDeformVertex, pN, pEntry->pvUVMap,
                                               pEntry->pColor, nV);
                else
                {
                    GL::glBufferSubData(GL_ARRAY_BUFFER, (GLintptr)pLayout->nVertexOffset, (GLsizeiptr)16 * nV,
                                        pEntry->pDeformVertex);
                    CheckGLError("glBufferSubData(GL_ARRAY_BUFFER)");
                    if (pEntry->pvNormal != nullptr)
                    {
                        GL::glBufferSubData(GL_ARRAY_BUFFER,
                                            (GLintptr)(pLayout->nVertexOffset + 16ull * pLayout->nReservedVertices),
                                            (GLsizeiptr)16 * nV, pN);
                        CheckGLError("glBufferSubData(GL_ARRAY_BUFFER)");
                    }
                }
                pVB->MarkDirty(iMesh, iMesh + 1, VB::streamPositions | VB::streamNormals);
                K3DRenderDevice::StatisticsBlock &stat = m_pContext->GetCurrentStatistics();
                stat.transmittedVertices += (int32_t)nV;
                stat.shapesByCPU += 1;
            }
        }

        if (bInstancing)
        {
            if (nInstances != 0 && pInstanceMatrices != nullptr)
                pRecord->UploadInstances(pInstanceMatrices, pInstanceColors, nInstances);
            else
            {
                K4DFloatMatrix identity;
                for (int i = 0; i < 4; ++i)
                    identity.m[i][i] = 1;
                const Color3D white(0xFFFFFFFFu, 0);
                pRecord->UploadInstances(&identity, &white, 1);
            }
        }

        // Attributes: skipped when the last set-up was this one.
        if (bInstancing || m_pLastSetupRecord != pRecord || m_nLastSetupMesh != iMesh || m_nLastSetupA != A ||
            m_nLastSetupB != B)
        {
            GL::glBindBuffer(GL_ARRAY_BUFFER, pRecord->m_nAttributeBuffer);
            const uint64_t V = pLayout->nReservedVertices;
            auto at = [](uint64_t n) { return reinterpret_cast<const void *>((uintptr_t)n); };
            struct Source
            {
                uint64_t position, normal, uv, color, mappingX, mappingY;
                int positionStride, normalStride, uvStride, colorStride;
                bool bNormal, bUV, bColor, bMapping;
            };
            auto sourceOf = [&](int32_t block) {
                Source s{};
                s.bMapping = p->pvTangent != nullptr && p->pvBinormal != nullptr;
                if (block >= 0)
                {
                    const uint64_t b = pLayout->offsets[5] + 80 * V * (uint64_t)block;
                    s = {b,  b + 16 * V, b + 32 * V, b + 40 * V, b + 48 * V, b + 64 * V, 16,
                         16, 8,          8,          true,       true,       true,       s.bMapping};
                    return s;
                }
                uint64_t a = pLayout->nVertexOffset;
                if (pRecord->IsInterleavedMesh(p))
                {
                    s = {a,    a + 12,    a + 24, a + 32, a + 40 * V, a + 56 * V,
                         40,   40,        40,     40,     true,       p->pvUVMap != nullptr,
                         true, s.bMapping};
                    return s;
                }
                s.position = a;
                s.positionStride = 16;
                a += 16 * V;
                s.bNormal = p->pvNormal != nullptr;
                s.normal = s.bNormal ? a : s.position;
                s.normalStride = 16;
                a += s.bNormal ? 16 * V : 0;
                s.bUV = p->pvUVMap != nullptr;
                s.uv = s.bUV ? a : s.position;
                s.uvStride = s.bUV ? 8 : 16;
                a += s.bUV ? 8 * V : 0;
                s.bColor = p->pColor != nullptr;
                s.color = a;
                s.colorStride = 8;
                a += s.bColor ? 8 * V : 0;
                s.mappingX = a;
                s.mappingY = a + 16 * V;
                return s;
            };
            auto feed = [&](const Source &s, const uint32_t slots[7]) {
                EnableAttribArray(m_attributes[slots[0]]);
                SetAttribPointer(m_attributes[slots[0]], 3, GL_FLOAT, false, s.positionStride, at(s.position), 0);
                EnableAttribArray(m_attributes[slots[1]]);
                SetAttribPointer(m_attributes[slots[1]], 3, GL_FLOAT, false, s.normalStride, at(s.normal), 0);
                EnableAttribArray(m_attributes[slots[2]]);
                SetAttribPointer(m_attributes[slots[2]], 2, GL_FLOAT, false, s.uvStride, at(s.uv), 0);
                if (s.bColor)
                {
                    EnableAttribArray(m_attributes[slots[3]]);
                    SetAttribPointer(m_attributes[slots[3]], 4, GL_UNSIGNED_BYTE, true, s.colorStride, at(s.color), 0);
                    EnableAttribArray(m_attributes[slots[4]]);
                    SetAttribPointer(m_attributes[slots[4]], 4, GL_UNSIGNED_BYTE, true, s.colorStride, at(s.color + 4),
                                     0);
                }
                if (s.bMapping)
                {
                    EnableAttribArray(m_attributes[slots[5]]);
                    SetAttribPointer(m_attributes[slots[5]], 3, GL_FLOAT, false, 16, at(s.mappingX), 0);
                    EnableAttribArray(m_attributes[slots[6]]);
                    SetAttribPointer(m_attributes[slots[6]], 3, GL_FLOAT, false, 16, at(s.mappingY), 0);
                }
            };
            static const uint32_t s_base[7] = {a_vVertexPosition, a_vVertexNormal,   a_vTextureCoord,
                                               a_vVertexMulColor, a_vVertexAddColor, a_vVertexMappingX,
                                               a_vVertexMappingY};
            static const uint32_t s_morph[7] = {a_vMorphPosition, a_vMorphNormal,   a_vMorphTextureCoord,
                                                a_vMorphMulColor, a_vMorphAddColor, a_vMorphMappingX,
                                                a_vMorphMappingY};
            const Source base = sourceOf(A);
            m_bBaseAttributes = true;
            feed(base, s_base);
            if (m_features.morphing)
            {
                m_bMorphAttributes = true;
                feed(B < 0 || B == A ? base : sourceOf(B), s_morph);
            }
            if (nSkinBones != 0)
            {
                static const uint32_t s_bones[4] = {a_vVertexBoneWeight0, a_vVertexBoneWeight4, a_vVertexBoneWeight8,
                                                    a_vVertexBoneWeight12};
                const uint32_t nGroups = std::min((nSkinBones + 3) / 4, pLayout->nReservedWeightGroups);
                for (uint32_t g = 0; g < nGroups; ++g)
                {
                    m_bBoneAttributes[g] = true;
                    EnableAttribArray(m_attributes[s_bones[g]]);
                    SetAttribPointer(m_attributes[s_bones[g]], 4, GL_FLOAT, false, 16,
                                     at(pLayout->offsets[6] + 16 * V * g), 0);
                }
            }
            if (bInstancing)
            {
                m_bInstanceAttributes = true;
                GL::glBindBuffer(GL_ARRAY_BUFFER, pRecord->m_nInstanceBuffer);
                for (uint32_t i = 0; i < 3; ++i)
                {
                    EnableAttribArray(m_attributes[a_matInstancingModelView0 + i]);
                    SetAttribPointer(m_attributes[a_matInstancingModelView0 + i], 4, GL_FLOAT, false, 56, at(16 * i),
                                     1);
                }
                EnableAttribArray(m_attributes[a_vInstancingMulColor]);
                SetAttribPointer(m_attributes[a_vInstancingMulColor], 4, GL_UNSIGNED_BYTE, true, 56, at(48), 1);
                EnableAttribArray(m_attributes[a_vInstancingAddColor]);
                SetAttribPointer(m_attributes[a_vInstancingAddColor], 4, GL_UNSIGNED_BYTE, true, 56, at(52), 1);
                GL::glBindBuffer(GL_ARRAY_BUFFER, pRecord->m_nAttributeBuffer);
            }
            m_pLastSetupRecord = pRecord;
            m_nLastSetupMesh = iMesh;
            m_nLastSetupA = A;
            m_nLastSetupB = B;
        }

        const uint32_t nDrawInstances = bInstancing ? std::max(nInstances, 1u) : 1;
        const bool bIndexed = p->pIndexedList != nullptr || level > 0;
        const void *pIndices = reinterpret_cast<const void *>((uintptr_t)nOffset);
        auto drawOnce = [&]() {
            if (bInstancing)
            {
                if (bIndexed)
                {
                    GL::glDrawElementsInstanced(mode, (GLsizei)nCount, pRecord->m_indexType, pIndices,
                                                (GLsizei)nDrawInstances);
                    CheckGLError("glDrawElementsInstanced()");
                }
                else
                {
                    GL::glDrawArraysInstanced(mode, 0, (GLsizei)pLayout->nReservedVertices, (GLsizei)nDrawInstances);
                    CheckGLError("glDrawArraysInstanced()");
                }
            }
            else if (bIndexed)
            {
                glDrawElements(mode, (GLsizei)nCount, pRecord->m_indexType, pIndices);
                CheckGLError("glDrawElements()");
            }
            else
            {
                glDrawArrays(mode, 0, (GLsizei)pLayout->nReservedVertices);
                CheckGLError("glDrawArrays()");
            }
            K3DRenderDevice::StatisticsBlock &stat = m_pContext->GetCurrentStatistics();
            stat.drawCalls += 1;
            stat.instances += (int32_t)nDrawInstances;
            stat.vertices += (int32_t)((bIndexed ? nCount : pLayout->nReservedVertices) * nDrawInstances);
        };
        // Instances without an instancing program: one draw each under the
        // instance's matrix and colour pair.
        auto draw = [&](const Color3D &effect, int32_t nEffectAlpha) {
            if (bInstancing || nInstances == 0 || pInstanceMatrices == nullptr)
            {
                drawOnce();
                return;
            }
            for (uint32_t i = 0; i < nInstances; ++i)
            {
                float mi[16];
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < 4; ++c)
                    {
                        float sum = 0;
                        for (int k = 0; k < 4; ++k)
                            sum += mf[r * 4 + k] * pInstanceMatrices[i].m[k][c];
                        mi[r * 4 + c] = sum;
                    }
                Color3D c = effect;
                uint32_t nInstanceAlpha = 0xFF;
                if (pInstanceColors != nullptr)
                {
                    c.Combine(pInstanceColors[i]);
                    nInstanceAlpha = pInstanceColors[i].rgbMul >> 24;
                }
                SetModelView(mi, m_inverseNormal < 0);
                SetEffectColors(&c, 256 - (int32_t)((nInstanceAlpha + 1) * (uint32_t)(256 - nEffectAlpha) / 256));
                drawOnce();
            }
            SetModelView(mf, m_inverseNormal < 0);
            SetEffectColors(&effect, nEffectAlpha);
        };

        K3DMaterial *pMaterial = p->pMaterial;
        // The outline pass.
        if (pMaterial != nullptr && !m_switches.noOutline &&
            (m_switches.outlineAll || (pMaterial->FaceAttribute().flagsShading & shadingDrawOffsetBorder)))
        {
            SetBorder((float)m[11], true, &pair, &pMaterial->FaceAttribute());
            SetMaterial(pMaterial, true, 0xFF, 0, 0x10200, 0);
            drawOnce();
            SetBorder(0, false, nullptr, nullptr);
            ForgetMaterial();
        }
        SetEffectColors(&pair, nAlpha);
        // The back pass.
        if (pMaterial != nullptr && pMaterial->IsEnabledBackSurfaceAttribute() && m_switches.cullOverride == 0)
        {
            Upload1f(u_fpInverseNormal, -1.0f);
            SetMaterial(pMaterial, true);
            draw(pair, nAlpha);
            Upload1f(u_fpInverseNormal, 1.0f);
            ForgetMaterial();
        }
        if (pMaterial != nullptr)
            SetMaterial(pMaterial, false);
        const bool bBorderOffset = m_switches.borderOffsetAll;
        if (bBorderOffset)
            Upload1f(u_fpBorderOffset, (float)m[11] * m_switches.borderCoefficient + m_switches.borderOffset);
        draw(pair, nAlpha);
        if (bBorderOffset)
            Upload1f(u_fpBorderOffset, 0.0f);
    }
    return 0;
}

} // namespace KovaraGL
