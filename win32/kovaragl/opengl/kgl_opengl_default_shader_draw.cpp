// The default shader's draw operations: primitives from client memory and
// the choice of a mesh's detail level.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_texture_buffer.h"
#include "common/kovaragl/opengl/kgl_opengl_vertex_buffer.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_mesh_geometry.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

void KGLOpenGLDefaultShader::FeedClientArray(uint32_t nSlot, int nSize, uint32_t type, bool bNormalized, int nStride,
                                             const void *pData)
{
    if (pData == nullptr)
    {
        DisableAttribArray(m_attributes[nSlot]);
        return;
    }
    m_bBaseAttributes = true;
    EnableAttribArray(m_attributes[nSlot]);
    SetAttribPointer(m_attributes[nSlot], nSize, type, bNormalized, nStride, pData, 0);
}

bool KGLOpenGLDefaultShader::PrepareClientDraw()
{
    // Client pointers are read as offsets while a buffer is bound.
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
    return bInstancing;
}

void KGLOpenGLDefaultShader::SetPositionArray(const K3DFloatVector4 *pvVertex)
{
    if (pvVertex != nullptr)
        PrepareClientDraw();
    FeedClientArray(a_vVertexPosition, 3, GL_FLOAT, false, 16, pvVertex);
}

void KGLOpenGLDefaultShader::SetNormalArray(const K3DFloatVector4 *pvNormal)
{
    FeedClientArray(a_vVertexNormal, 3, GL_FLOAT, false, 16, pvNormal);
}

void KGLOpenGLDefaultShader::SetTexCoordArray(const K2DFloatVector *pvUVMap)
{
    FeedClientArray(a_vTextureCoord, 2, GL_FLOAT, false, 8, pvUVMap);
}

void KGLOpenGLDefaultShader::SetColorArray(const Color3D *pColor)
{
    const uint8_t *pBytes = reinterpret_cast<const uint8_t *>(pColor);
    FeedClientArray(a_vVertexMulColor, 4, GL_UNSIGNED_BYTE, true, 8, pBytes);
    FeedClientArray(a_vVertexAddColor, 4, GL_UNSIGNED_BYTE, true, 8, pBytes != nullptr ? pBytes + 4 : nullptr);
}

int KGLOpenGLDefaultShader::DrawPrimitives(uint32_t nFlags, int32_t nKind, uint32_t nIndices, uint32_t nVertices,
                                           const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                           const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                           const uint32_t *pIndices)
{
    if (pvVertex == nullptr)
        return 3;
    const bool bInstancing = PrepareClientDraw();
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

uint32_t KGLOpenGLDefaultShader::BoneRangeStart(uint32_t nFirstWeightedBone)
{
    return nFirstWeightedBone & ~3u;
}

// What one mesh of a DrawRenderBuffer carries from step to step.
struct KGLOpenGLDefaultShader::MeshDraw
{
    KGLOpenGLVertexBuffer *pVB;
    KGLOpenGLVertexBuffer::GLResource *pRecord;
    K3DRenderBuffer *pBuffer;
    const KGLOpenGLVertexBuffer::MeshLayout *pLayout;
    K3DRenderBuffer::PrimitiveEntry *p;
    // The data texture bound for the mesh, or null.
    KGLImage *pTexture;
    uint32_t iMesh, nMeshes;
    uint32_t mode, nOffset, nCount;
    bool bIndexed;
    // Base and morph blocks (-1 the mesh's own arrays) and the morph
    // weight of the attribute path.
    int32_t A, B;
    float fpWeight;
    // Shader skinning from the attribute buffer: the first bone and the
    // number of bones (0 none).
    uint32_t nBoneStart, nSkinBones;
    bool bInstancing;
    uint32_t nInstances;
    const K4DFloatMatrix *pMatrices;
    const Color3D *pColors;
    // The instances read their morph pairs and palettes from the data
    // texture's instance rows, filled batch by batch.
    bool bInstanceRows;
    // A vertex-array object is bound for the mesh.
    bool bVertexArray;
};

namespace {

typedef KGLOpenGLVertexBuffer VB;

const void *BufferOffset(uint64_t n)
{
    return reinterpret_cast<const void *>((uintptr_t)n);
}

struct ApplicationSource
{
    const K3DRenderBuffer::PrimitiveEntry *p;
};

// The applied targets as influences: a negative target (the base) is
// passed over by the pick.
bool NextApplication(void *pContext, uint32_t i, float &fpWeight, int32_t &iTarget)
{
    const K3DRenderBuffer::PrimitiveEntry *p = static_cast<ApplicationSource *>(pContext)->p;
    if (p == nullptr || p->pApplyTargets == nullptr || p->pApplyWeights == nullptr || i >= p->nApplications)
        return false;
    iTarget = p->pApplyTargets[i];
    if (iTarget >= (int32_t)p->nTargets)
        iTarget = -1;
    fpWeight = p->pApplyWeights[i];
    return true;
}

bool HasBonePose(const K3DRenderBuffer::PrimitiveEntry *p)
{
    return p->nBones != 0 && p->pBoneMatrices != nullptr && p->pBoneTranslations != nullptr;
}

} // namespace

bool KGLOpenGLDefaultShader::WriteInstanceRows(KGLImage *pTexture, const KGLOpenGLVertexBuffer::MeshLayout &layout,
                                               uint32_t n)
{
    const K3DRenderBuffer::PrimitiveEntry *p = layout.pPrimitive;
    const uint32_t W = layout.offsets[7], H = layout.offsets[8];
    if (pTexture == nullptr || p == nullptr || W < 2 || n == 0)
        return false;
    n = std::min(n, std::max(layout.offsets[18], 1u));
    const bool bMorph = p->nTargets != 0;
    const bool bBones = p->nWeightMaps != 0 && p->nBones != 0;
    if (!bMorph && !bBones)
        return true;
    // Morph pairs two texels an instance from the first instance row; the
    // palettes one row an instance from their own first row.
    const uint32_t nFirst = layout.offsets[16];
    uint32_t nEnd = bMorph ? nFirst + (2 * n + W - 1) / W : nFirst;
    if (bBones)
        nEnd = std::max(nEnd, layout.offsets[17] + n);
    nEnd = std::min(nEnd, H);
    if (nEnd <= nFirst)
        return false;
    KGLImageInfo info;
    const KGLImageRect rect(0, (int32_t)nFirst, (int32_t)W, (int32_t)(nEnd - nFirst));
    uint8_t *pPixels = pTexture->LockBuffer(&info, lockWrite, &rect);
    if (pPixels == nullptr)
        return false;
    auto texel = [&](uint32_t nRow, uint32_t x) {
        return reinterpret_cast<float *>(pPixels + (intptr_t)(nRow - nFirst) * info.pitchLine + (intptr_t)x * 16);
    };
    if (bMorph)
    {
        float pair[8];
        ApplicationSource source{p};
        KGLOpenGLVertexBuffer::PickFourStrongest(&NextApplication, &source, pair);
        for (uint32_t i = 0; i < n; ++i)
        {
            const uint32_t t = 2 * i;
            if (nFirst + t / W >= nEnd)
                break;
            std::memcpy(texel(nFirst + t / W, t % W), pair, 16);
            std::memcpy(texel(nFirst + (t + 1) / W, (t + 1) % W), pair + 4, 16);
        }
    }
    if (bBones)
    {
        // Three texels a bone: the rows of its 3 x 4 matrix, translation
        // last; bones without a pose stay where they are.
        const uint32_t nBones = std::min(p->nBones, W / 3);
        for (uint32_t i = 0; i < n && layout.offsets[17] + i < nEnd; ++i)
            for (uint32_t b = 0; b < nBones; ++b)
            {
                float rows[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
                if (HasBonePose(p))
                {
                    const K3DFloatMatrix &m = p->pBoneMatrices[b];
                    const K3DFloatVector &t = p->pBoneTranslations[b];
                    const float pose[12] = {m.m00, m.m01, m.m02, t.x,   m.m10, m.m11,
                                            m.m12, t.y,   m.m20, m.m21, m.m22, t.z};
                    std::memcpy(rows, pose, sizeof(rows));
                }
                std::memcpy(texel(layout.offsets[17] + i, 3 * b), rows, sizeof(rows));
            }
    }
    pTexture->UnlockBuffer(lockWrite);
    return true;
}

void KGLOpenGLDefaultShader::SetVertexTexture(const KGLOpenGLVertexBuffer::MeshLayout *pLayout, KGLImage *pTexture,
                                              bool bInstanced)
{
    if (pLayout == nullptr || pTexture == nullptr || m_pContext == nullptr)
        return;
    const int32_t nUnit = kglDefaultShaderTextureUnit(GetTextureSlotCount());
    if (nUnit < 0)
        return;
    ActivateUnit(nUnit);
    if (m_pVertexTexture != pTexture)
        ClearUnit(nUnit);
    // The look-up commits what changed of the image (it binds on the
    // active unit, so this unit is the one it disturbs).
    KGLOpenGLTextureBuffer::GLResource *pResource =
        KGLOpenGLTextureBuffer::GetTextureResource(m_pContext, pTexture, nullptr);
    if (pResource == nullptr || pResource->m_nTexture == 0)
    {
        m_pContext->SetTextureBinding(nUnit, nullptr, GL_TEXTURE_2D);
        m_pVertexTexture = nullptr;
        m_nVertexTextureUnit = nUnit;
        ActivateUnit(0);
        return;
    }
    glBindTexture(GL_TEXTURE_2D, pResource->m_nTexture);
    CheckGLError("glBindTexture(GL_TEXTURE_2D)");
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_MIN_FILTER)");
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_MAG_FILTER)");
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_WRAP_S)");
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_WRAP_T)");
    m_pContext->SetTextureBinding(nUnit, pResource->m_pOwner, GL_TEXTURE_2D);
    m_pVertexTexture = pTexture;
    m_nVertexTextureUnit = nUnit;

    const K3DRenderBuffer::PrimitiveEntry *p = pLayout->pPrimitive;
    const float W = (float)pLayout->offsets[7], H = (float)pLayout->offsets[8];
    const float iw = W > 0 ? 1.0f / W : 0.0f, ih = H > 0 ? 1.0f / H : 0.0f;
    Upload1i(u_samplerVertex, nUnit);
    Upload2f(u_vVertexTextureScale, iw, ih);
    if (p != nullptr && p->nTargets != 0)
    {
        Upload1i(u_bVertexMorphing, 1);
        Upload1f(u_yVertexMorphingFirst, (float)pLayout->offsets[9] * ih);
        Upload1f(u_yNormalMorphingFirst, (float)pLayout->offsets[10] * ih);
        Upload1f(u_yVertexMorphingStride, (float)pLayout->offsets[11] * ih);
        Upload1f(u_yVertexMorphingInstance, (float)pLayout->offsets[16] * ih);
        Upload1f(u_xVertexMorphingInstanceStride, bInstanced ? 2.0f * iw : 0.0f);
    }
    else
        Upload1i(u_bVertexMorphing, 0);
    if (p != nullptr && p->nWeightMaps != 0 && p->nBones != 0)
    {
        Upload1i(u_bVertexBoneInstance, 1);
        Upload1f(u_yVertexBoneWeight, (float)pLayout->offsets[12] * ih);
        Upload1f(u_yVertexBoneIndex, (float)pLayout->offsets[13] * ih);
        Upload1f(u_yVertexBoneMatrix, (float)pLayout->offsets[17] * ih);
        Upload1f(u_yVertexBoneMatrixStride, bInstanced ? ih : 0.0f);
    }
    else
        Upload1i(u_bVertexBoneInstance, 0);
    if (p != nullptr && p->nExtendWidth != 0)
    {
        Upload1f(u_yVertexExAttrElements, (float)pLayout->offsets[14] * ih);
        Upload1f(u_xVertexExAttrStride, (float)pLayout->offsets[15]);
    }
    else
    {
        Upload1f(u_yVertexExAttrElements, 0.0f);
        Upload1f(u_xVertexExAttrStride, 0.0f);
    }
    ActivateUnit(0);
}

void KGLOpenGLDefaultShader::ReleaseVertexTexture()
{
    if (m_pVertexTexture != nullptr && m_nVertexTextureUnit >= 0)
    {
        ActivateUnit(m_nVertexTextureUnit);
        glBindTexture(GL_TEXTURE_2D, 0);
        CheckGLError("glBindTexture(GL_TEXTURE_2D,0)");
        if (m_pContext != nullptr)
            m_pContext->SetTextureBinding(m_nVertexTextureUnit, nullptr, GL_TEXTURE_2D);
        ActivateUnit(0);
    }
    if (m_pVertexTexture != nullptr || m_nVertexTextureUnit >= 0)
    {
        Upload1i(u_bVertexMorphing, 0);
        Upload1i(u_bVertexBoneInstance, 0);
    }
    m_pVertexTexture = nullptr;
    m_nVertexTextureUnit = -1;
}

bool KGLOpenGLDefaultShader::DeformOnCPU(MeshDraw &d, bool bMorph)
{
    K3DRenderBuffer::PrimitiveEntry *e = d.p;
    // Skinning without a pose has nothing to go by.
    if (e->nBones != 0 && e->nWeightMaps != 0 && !HasBonePose(e))
        return false;
    if (bMorph)
        d.pBuffer->ApplyMorphing(e);
    else
        d.pBuffer->ApplySkinning(e);
    if (e->pDeformVertex == nullptr)
        return false;
    const bool bMorphed = bMorph && e->pMorphVertex != nullptr;
    GL::glBindBuffer(GL_ARRAY_BUFFER, d.pRecord->m_nAttributeBuffer);
    CheckGLError("glBindBuffer(GL_ARRAY_BUFFER)");
    d.pRecord->UploadVertexStreams(*d.pLayout, e->pDeformVertex, e->pDeformNormal, bMorphed ? e->pMorphUVMap : nullptr,
                                   bMorphed ? e->pMorphColor : nullptr);
    d.pRecord->SetMeshDeformed(d.iMesh, true);
    K3DRenderDevice::StatisticsBlock &stat = m_pContext->GetCurrentStatistics();
    stat.transmittedVertices += (int32_t)std::min(e->nVertices, d.pLayout->nReservedVertices);
    stat.shapesByCPU += 1;
    return true;
}

void KGLOpenGLDefaultShader::RestoreUndeformed(MeshDraw &d)
{
    if (!d.pRecord->IsMeshDeformed(d.iMesh))
        return;
    GL::glBindBuffer(GL_ARRAY_BUFFER, d.pRecord->m_nAttributeBuffer);
    CheckGLError("glBindBuffer(GL_ARRAY_BUFFER)");
    d.pRecord->UploadVertexStreams(*d.pLayout, d.p->pvVertex, d.p->pvNormal, d.p->pvUVMap, d.p->pColor);
    d.pRecord->SetMeshDeformed(d.iMesh, false);
    m_pContext->GetCurrentStatistics().transmittedVertices +=
        (int32_t)std::min(d.p->nVertices, d.pLayout->nReservedVertices);
}

void KGLOpenGLDefaultShader::UploadBones(MeshDraw &d)
{
    const K3DRenderBuffer::PrimitiveEntry *p = d.p;
    const uint32_t n = d.nSkinBones;
    float rotations[16 * 9];
    float translations[16 * 3];
    for (uint32_t i = 0; i < n; ++i)
    {
        const K3DFloatMatrix &r = p->pBoneMatrices[d.nBoneStart + i];
        const K3DFloatVector &t = p->pBoneTranslations[d.nBoneStart + i];
        const float columns[9] = {r.m00, r.m10, r.m20, r.m01, r.m11, r.m21, r.m02, r.m12, r.m22};
        std::copy(columns, columns + 9, rotations + 9 * i);
        translations[3 * i] = t.x;
        translations[3 * i + 1] = t.y;
        translations[3 * i + 2] = t.z;
    }
    Upload1i(u_nBoneCount, (int32_t)n);
    m_nBoneCount = (int32_t)n;
    if (m_uniforms[u_mat3BoneRotation] >= 0)
    {
        GL::glUniformMatrix3fv(m_uniforms[u_mat3BoneRotation], (GLsizei)n, GL_FALSE, rotations);
        CheckGLError("glUniformMatrix3fv(u_mat3BoneRotation)");
    }
    if (m_uniforms[u_vBoneTranslate] >= 0)
    {
        GL::glUniform3fv(m_uniforms[u_vBoneTranslate], (GLsizei)n, translations);
        CheckGLError("glUniform3fv(u_vBoneTranslate)");
    }
}

void KGLOpenGLDefaultShader::PrepareMeshAttributes(MeshDraw &d)
{
    K3DRenderBuffer::PrimitiveEntry *p = d.p;
    const VB::MeshLayout *L = d.pLayout;
    const bool bBones = p->nBones != 0 && p->nWeightMaps != 0;
    const bool bMorphMesh = p->nTargets != 0;
    bool bDone = false;
    if (m_features.multiVariantDraw)
    {
        KGLImage *pTexture = L->bDataTexture ? d.pVB->GetDataTexture(d.iMesh) : nullptr;
        if (pTexture != nullptr)
        {
            RestoreUndeformed(d);
            const bool bInstanced = d.nInstances != 0 && d.pMatrices != nullptr;
            // A single draw reads instance 0's rows.
            if (!bInstanced)
                WriteInstanceRows(pTexture, *L, 1);
            SetVertexTexture(L, pTexture, bInstanced);
            d.pTexture = m_pVertexTexture;
            d.bInstanceRows = bInstanced && d.bInstancing && d.pTexture != nullptr;
            bDone = true;
        }
        else
        {
            ReleaseVertexTexture();
            if (L->bNoDeviceDeformation && (bBones || bMorphMesh))
            {
                if (!DeformOnCPU(d, bMorphMesh && p->nApplications != 0))
                    RestoreUndeformed(d);
                bDone = true;
            }
        }
        // A mesh laid out while no context drew with data textures takes
        // the attribute rules below.
    }
    if (!bDone)
    {
        // The device data of this mesh cannot deform it here: it is marked
        // for the CPU or lives in a data texture this program cannot read.
        const bool bCPUMark = L->bNoDeviceDeformation || L->bDataTexture;
        const bool bSparse = p->pJoints != nullptr;
        const uint32_t s = bBones && !bSparse ? BoneRangeStart(L->nFirstWeightedBone) : 0;
        const uint32_t B = bBones ? (p->nBones > s ? p->nBones - s : 0) : 0;
        const bool bGPUSkinning =
            !bCPUMark && B <= m_features.maxBone && B <= 16 &&
            (B == 0 || (!bSparse && L->offsets[6] != 0 && HasBonePose(p) &&
                        (s / 4 + (B + 3) / 4) <= L->nReservedWeightGroups && s + B <= p->nWeightMaps));
        bool bSkinOnGPU = bGPUSkinning && B != 0;
        if (bMorphMesh)
        {
            const bool bPairs = m_features.morphing && bGPUSkinning && !bCPUMark && L->offsets[5] != 0 &&
                                p->nApplications <= 2 && !p->bPerVertexWeights;
            if (bPairs && SelectMorphPair(p->pApplyTargets, p->pApplyWeights, p->nApplications, d.A, d.B, d.fpWeight) &&
                d.A < (int32_t)L->nReservedTargets && d.B < (int32_t)L->nReservedTargets)
                RestoreUndeformed(d);
            else
            {
                d.A = d.B = -1;
                d.fpWeight = 0;
                if (p->nApplications != 0 || (bBones && !bGPUSkinning))
                {
                    // Morphed (and skinned) on the CPU: no bones on the GPU.
                    if (DeformOnCPU(d, p->nApplications != 0))
                        bSkinOnGPU = false;
                    else
                        RestoreUndeformed(d);
                }
                else
                    RestoreUndeformed(d);
                if (p->nApplications != 0)
                    bSkinOnGPU = false;
            }
        }
        else if (bBones && !bGPUSkinning)
        {
            if (!DeformOnCPU(d, false))
                RestoreUndeformed(d);
        }
        else
            RestoreUndeformed(d);
        if (m_features.morphing && d.fpWeight != m_fpMorphWeight)
        {
            m_fpMorphWeight = d.fpWeight;
            Upload1f(u_fpMorphApplication, d.fpWeight);
        }
        if (bSkinOnGPU)
        {
            d.nBoneStart = s;
            d.nSkinBones = B;
            UploadBones(d);
        }
    }
    if (d.nSkinBones == 0 && m_nBoneCount != 0)
    {
        m_nBoneCount = 0;
        Upload1i(u_nBoneCount, 0);
    }
    // The instance buffer: the given instances, or the identity one; the
    // instance rows of a data texture fill it batch by batch.
    if (d.bInstancing)
    {
        if (d.bInstanceRows)
            d.pRecord->AllocateInstanceBuffer(std::min(d.nInstances, std::max(L->offsets[18], 1u)));
        else if (d.nInstances != 0 && d.pMatrices != nullptr)
            d.pRecord->UploadInstances(d.pMatrices, d.pColors, d.nInstances);
        else
            d.pRecord->UploadIdentityInstance();
    }
    SetUpAttributes(d);
}

void KGLOpenGLDefaultShader::BindVertexAttributes(MeshDraw &d, bool bPointers)
{
    const K3DRenderBuffer::PrimitiveEntry *p = d.p;
    const VB::MeshLayout *L = d.pLayout;
    VB::GLResource *pRecord = d.pRecord;
    if (bPointers)
    {
        GL::glBindBuffer(GL_ARRAY_BUFFER, pRecord->m_nAttributeBuffer);
        CheckGLError("glBindBuffer(GL_ARRAY_BUFFER)");
    }
    auto feed = [&](uint32_t slot, int size, uint32_t type, bool bNormalized, int stride, uint64_t offset) {
        EnableAttribArray(m_attributes[slot]);
        if (bPointers)
            SetAttribPointer(m_attributes[slot], size, type, bNormalized, stride, BufferOffset(offset), 0);
    };
    const uint64_t V = L->nReservedVertices;
    struct Source
    {
        uint64_t position, normal, uv, color, mappingX, mappingY;
        int positionStride, normalStride, uvStride, colorStride;
        bool bColor, bMapping;
    };
    const bool bMapping = p->pvTangent != nullptr && p->pvBinormal != nullptr;
    auto sourceOf = [&](int32_t block) {
        Source s{};
        s.bMapping = bMapping;
        if (block >= 0)
        {
            // A morph block: 80 bytes a vertex in five arrays.
            const uint64_t b = L->offsets[5] + 80 * V * (uint64_t)block;
            s = {b, b + 16 * V, b + 32 * V, b + 40 * V, b + 48 * V, b + 64 * V, 16, 16, 8, 8, true, bMapping};
            return s;
        }
        uint64_t a = L->nVertexOffset;
        if (pRecord->IsInterleavedMesh(p))
        {
            s = {a, a + 12, a + 24, a + 32, a + 40 * V, a + 56 * V, 40, 40, 40, 40, true, bMapping};
            return s;
        }
        s.position = a;
        s.positionStride = 16;
        a += 16 * V;
        s.normal = p->pvNormal != nullptr ? a : s.position;
        s.normalStride = 16;
        a += p->pvNormal != nullptr ? 16 * V : 0;
        s.uv = p->pvUVMap != nullptr ? a : s.position;
        s.uvStride = p->pvUVMap != nullptr ? 8 : 16;
        a += p->pvUVMap != nullptr ? 8 * V : 0;
        s.bColor = p->pColor != nullptr;
        s.color = a;
        s.colorStride = 8;
        a += s.bColor ? 8 * V : 0;
        s.mappingX = a;
        s.mappingY = a + 16 * V;
        return s;
    };
    auto feedSource = [&](const Source &s, const uint32_t slots[7]) {
        feed(slots[0], 3, GL_FLOAT, false, s.positionStride, s.position);
        feed(slots[1], 3, GL_FLOAT, false, s.normalStride, s.normal);
        feed(slots[2], 2, GL_FLOAT, false, s.uvStride, s.uv);
        if (s.bColor)
        {
            feed(slots[3], 4, GL_UNSIGNED_BYTE, true, s.colorStride, s.color);
            feed(slots[4], 4, GL_UNSIGNED_BYTE, true, s.colorStride, s.color + 4);
        }
        if (s.bMapping)
        {
            feed(slots[5], 3, GL_FLOAT, false, 16, s.mappingX);
            feed(slots[6], 3, GL_FLOAT, false, 16, s.mappingY);
        }
    };
    static const uint32_t s_base[7] = {a_vVertexPosition, a_vVertexNormal,   a_vTextureCoord,  a_vVertexMulColor,
                                       a_vVertexAddColor, a_vVertexMappingX, a_vVertexMappingY};
    static const uint32_t s_morph[7] = {a_vMorphPosition, a_vMorphNormal,   a_vMorphTextureCoord, a_vMorphMulColor,
                                        a_vMorphAddColor, a_vMorphMappingX, a_vMorphMappingY};
    const Source base = sourceOf(d.A);
    m_bBaseAttributes = true;
    feedSource(base, s_base);
    if (m_features.morphing)
    {
        m_bMorphAttributes = true;
        feedSource(d.B < 0 || d.B == d.A ? base : sourceOf(d.B), s_morph);
    }
    if (d.nSkinBones != 0)
    {
        static const uint32_t s_bones[4] = {a_vVertexBoneWeight0, a_vVertexBoneWeight4, a_vVertexBoneWeight8,
                                            a_vVertexBoneWeight12};
        const uint32_t nGroups = std::min((d.nSkinBones + 3) / 4, 4u);
        for (uint32_t g = 0; g < nGroups; ++g)
        {
            m_bBoneAttributes[g] = true;
            feed(s_bones[g], 4, GL_FLOAT, false, 16, L->offsets[6] + 4 * V * d.nBoneStart + 16 * V * g);
        }
    }
}

void KGLOpenGLDefaultShader::BindInstanceAttributes(MeshDraw &d, bool bPointers)
{
    m_bInstanceAttributes = true;
    if (bPointers)
    {
        GL::glBindBuffer(GL_ARRAY_BUFFER, d.pRecord->m_nInstanceBuffer);
        CheckGLError("glBindBuffer(GL_ARRAY_BUFFER)");
    }
    struct Slot
    {
        uint32_t slot;
        int size;
        uint32_t type;
        bool bNormalized;
        uint32_t offset;
    } slots[5] = {{a_matInstancingModelView0, 4, GL_FLOAT, false, 0},
                  {a_matInstancingModelView1, 4, GL_FLOAT, false, 16},
                  {a_matInstancingModelView2, 4, GL_FLOAT, false, 32},
                  {a_vInstancingMulColor, 4, GL_UNSIGNED_BYTE, true, 48},
                  {a_vInstancingAddColor, 4, GL_UNSIGNED_BYTE, true, 52}};
    for (const Slot &s : slots)
    {
        EnableAttribArray(m_attributes[s.slot]);
        if (bPointers)
            SetAttribPointer(m_attributes[s.slot], s.size, s.type, s.bNormalized, VB::InstanceSize,
                             BufferOffset(s.offset), 1);
    }
    if (bPointers)
    {
        GL::glBindBuffer(GL_ARRAY_BUFFER, d.pRecord->m_nAttributeBuffer);
        CheckGLError("glBindBuffer(GL_ARRAY_BUFFER)");
    }
}

void KGLOpenGLDefaultShader::SetUpAttributes(MeshDraw &d)
{
    const uint32_t nBonesKey = d.nSkinBones != 0 ? (d.nBoneStart << 8) | d.nSkinBones : 0;
    const bool bObjects =
        m_pContext->HasVertexArrayObject() && GL::glGenVertexArrays != nullptr && GL::glBindVertexArray != nullptr;
    // The objects hold this program's attribute locations: the key is the
    // shader and its program, so a rebuilt program (or another shader in
    // this one's place) never takes objects set up for another.
    const uintptr_t nKey = (uintptr_t)this ^ ((uintptr_t)GetProgramName() << 16);
    VB::VertexArrayEntry *pEntry = bObjects ? d.pRecord->GetVertexArrayEntry(nKey, d.iMesh, d.nMeshes) : nullptr;
    if (pEntry != nullptr && pEntry->nName == 0)
    {
        GLuint name = 0;
        GL::glGenVertexArrays(1, &name);
        if (CheckGLError("glGenVertexArrays(1)") && name != 0)
        {
            pEntry->nName = name;
            pEntry->bNeedsSetup = 1;
        }
        else
            pEntry = nullptr;
    }
    if (pEntry == nullptr)
    {
        // Without vertex-array objects: the last set-up stands when it was
        // this one.
        if (!d.bInstancing && m_pLastSetupRecord == d.pRecord && m_nLastSetupMesh == d.iMesh && m_nLastSetupA == d.A &&
            m_nLastSetupB == d.B && m_nLastSetupBones == nBonesKey)
            return;
        BindVertexAttributes(d, true);
        if (d.bInstancing)
            BindInstanceAttributes(d, true);
        m_pLastSetupRecord = d.pRecord;
        m_nLastSetupMesh = d.iMesh;
        m_nLastSetupA = d.A;
        m_nLastSetupB = d.B;
        m_nLastSetupBones = nBonesKey;
        return;
    }
    GL::glBindVertexArray(pEntry->nName);
    CheckGLError("glBindVertexArray()");
    d.bVertexArray = true;
    const uint32_t words[3] = {(uint32_t)d.A, (uint32_t)d.B, nBonesKey};
    const bool bSetup = pEntry->bNeedsSetup || std::memcmp(pEntry->words, words, sizeof(words)) != 0;
    if (bSetup)
    {
        // The element buffer binding belongs to the object.
        d.pRecord->BindBuffers();
        std::memcpy(pEntry->words, words, sizeof(words));
        pEntry->bNeedsSetup = 0;
    }
    BindVertexAttributes(d, bSetup);
    if (d.bInstancing)
        BindInstanceAttributes(d, bSetup);
    m_pLastSetupRecord = nullptr;
}

void KGLOpenGLDefaultShader::DrawMeshElements(MeshDraw &d)
{
    const VB::MeshLayout *L = d.pLayout;
    const void *pIndices = BufferOffset(d.nOffset);
    const uint32_t nVertices = L->nReservedVertices;
    auto call = [&](uint32_t nDraw) {
        if (d.bInstancing)
        {
            if (d.bIndexed)
            {
                GL::glDrawElementsInstanced(d.mode, (GLsizei)d.nCount, d.pRecord->m_indexType, pIndices,
                                            (GLsizei)nDraw);
                CheckGLError("glDrawElementsInstanced()");
            }
            else
            {
                GL::glDrawArraysInstanced(d.mode, 0, (GLsizei)nVertices, (GLsizei)nDraw);
                CheckGLError("glDrawArraysInstanced()");
            }
        }
        else if (d.bIndexed)
        {
            glDrawElements(d.mode, (GLsizei)d.nCount, d.pRecord->m_indexType, pIndices);
            CheckGLError("glDrawElements()");
        }
        else
        {
            glDrawArrays(d.mode, 0, (GLsizei)nVertices);
            CheckGLError("glDrawArrays()");
        }
        K3DRenderDevice::StatisticsBlock &stat = m_pContext->GetCurrentStatistics();
        stat.drawCalls += 1;
        stat.instances += (int32_t)nDraw;
        stat.vertices += (int32_t)((d.bIndexed ? d.nCount : nVertices) * nDraw);
    };
    if (d.bInstanceRows)
    {
        // Batches of the texture's instance capacity: each batch's
        // instances, morph pairs and palettes, then one instanced call.
        const uint32_t nCapacity = std::max(L->offsets[18], 1u);
        for (uint32_t iFirst = 0; iFirst < d.nInstances; iFirst += nCapacity)
        {
            const uint32_t n = std::min(nCapacity, d.nInstances - iFirst);
            d.pRecord->UploadInstances(d.pMatrices + iFirst, d.pColors != nullptr ? d.pColors + iFirst : nullptr, n);
            if (WriteInstanceRows(d.pTexture, *L, n) && m_nVertexTextureUnit >= 0)
            {
                // Committed on the texture's own unit, then bound again.
                ActivateUnit(m_nVertexTextureUnit);
                KGLOpenGLTextureBuffer::GLResource *pResource =
                    KGLOpenGLTextureBuffer::GetTextureResource(m_pContext, d.pTexture, nullptr);
                if (pResource != nullptr)
                {
                    glBindTexture(GL_TEXTURE_2D, pResource->m_nTexture);
                    CheckGLError("glBindTexture(GL_TEXTURE_2D)");
                }
                ActivateUnit(0);
            }
            call(n);
        }
        return;
    }
    call(d.bInstancing ? std::max(d.nInstances, 1u) : 1);
}

int KGLOpenGLDefaultShader::DrawRenderBuffer(const double *pModel, const Color3D *pEffect, int32_t nTransparency,
                                             K3DRenderBuffer *pBuffer, int32_t iFirstMesh, int32_t iEndMesh,
                                             uint32_t nInstances, const K4DFloatMatrix *pInstanceMatrices,
                                             const Color3D *pInstanceColors, uint32_t)
{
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
    if (pInstanceMatrices == nullptr)
        nInstances = 0;
    static const double s_identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    if (pModel == nullptr)
        pModel = s_identity;
    // The instancing program takes an instance's pair as a vertex colour,
    // which a lit material's lighting leaves out of its shade and ambient
    // terms; instances other than the neutral pair are then drawn one by
    // one with the pair combined into the effect colours, as without
    // instancing, so that they tint every pixel.
    bool bTintedInstances = false;
    if (bInstancing && pInstanceColors != nullptr)
        for (uint32_t i = 0; i < nInstances && !bTintedInstances; ++i)
            bTintedInstances =
                (pInstanceColors[i].rgbMul & 0xFFFFFF) != 0xFFFFFF || (pInstanceColors[i].rgbAdd & 0xFFFFFF) != 0;
    for (uint32_t iMesh = iFirst; iMesh < iEnd; ++iMesh)
    {
        const VB::MeshLayout *pLayout = pVB->GetMeshLayout(iMesh);
        if (pLayout == nullptr || pLayout->pPrimitive == nullptr || pLayout->bRefused)
            continue;
        K3DRenderBuffer::PrimitiveEntry *p = pLayout->pPrimitive;
        if (p->nVertices == 0 || !p->bVisible)
            continue;
        MeshDraw d{};
        d.pVB = pVB;
        d.pRecord = pRecord;
        d.pBuffer = pBuffer;
        d.pLayout = pLayout;
        d.p = p;
        d.iMesh = iMesh;
        d.nMeshes = nMeshes;
        d.mode = KGLOpenGLContext::GetPrimitiveMode(p->typePrimitive);
        d.A = d.B = -1;
        d.bInstancing = bInstancing;
        d.nInstances = nInstances;
        d.pMatrices = pInstanceMatrices;
        d.pColors = pInstanceColors;
        // Meshes whose instances carry rows of a data texture keep their
        // instanced draw (each instance's rows are only had that way).
        const bool bOneByOne = bTintedInstances && p->pMaterial != nullptr &&
                               (p->pMaterial->FaceAttribute().flagsShading & 0xFF) != 0 &&
                               !(m_features.multiVariantDraw && pLayout->bDataTexture);
        if (bOneByOne)
        {
            // The program's instance attributes read the identity instance.
            d.nInstances = 0;
            d.pMatrices = nullptr;
            d.pColors = nullptr;
        }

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
        d.nOffset = pLayout->offsets[0];
        d.nCount = p->pIndexedList != nullptr ? std::min(p->nIndices, pLayout->nReservedIndices) : 0;
        if (level > 0)
        {
            d.nOffset = pLayout->offsets[level];
            d.nCount = std::min(p->nSubIndices[level - 1], pLayout->nReservedSubIndices[level - 1]);
        }
        d.bIndexed = p->pIndexedList != nullptr || level > 0;

        PrepareMeshAttributes(d);

        // Instances without an instancing program: one draw each under the
        // instance's matrix and colour pair.
        auto draw = [&](const Color3D &effect, int32_t nEffectAlpha) {
            if ((bInstancing && !bOneByOne) || nInstances == 0)
            {
                DrawMeshElements(d);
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
                DrawMeshElements(d);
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
            DrawMeshElements(d);
            SetBorder(0, false, nullptr, nullptr);
            ForgetMaterial();
        }
        SetEffectColors(&pair, nAlpha);
        // The back pass.
        if (pMaterial != nullptr && pMaterial->IsEnabledBackSurfaceAttribute() && m_switches.cullOverride == 0)
        {
            Upload1f(u_fpInverseNormal, -1.0f);
            m_inverseNormal = -1.0f;
            SetMaterial(pMaterial, true);
            draw(pair, nAlpha);
            Upload1f(u_fpInverseNormal, 1.0f);
            m_inverseNormal = 1.0f;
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

        if (d.pTexture != nullptr || m_pVertexTexture != nullptr)
            ReleaseVertexTexture();
        if (d.bVertexArray)
        {
            GL::glBindVertexArray(0);
            CheckGLError("glBindVertexArray(0)");
        }
    }
    return 0;
}

} // namespace KovaraGL
