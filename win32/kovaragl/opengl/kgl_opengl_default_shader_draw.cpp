// The default shader's draw operations: primitives from client memory and
// the choice of a mesh's detail level.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"

#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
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
