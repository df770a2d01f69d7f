// KovaraGL::K3DRenderingShader: the per-vertex lighting stage of the CPU
// renderers.  Once a frame the renderer hands it the lights in view space
// (BuildLights), which become flat records; for each batch of vertices it
// then turns the material's colours and the lights into two colours per
// vertex, a modulating one (word 0) and an additive one (word 1, which also
// takes the specular light), and applies the edge opacity and the vertex
// fog.
//
// The shading record is the material's face surface attribute read by
// word: the low byte of the flags is the shading method (0 none), flag bit
// 16 turns two-sided lighting off and flag bit 12 keeps the transparency
// out of the opacity step; colorBase is the lit pair, colorShade the shade
// pair; nAmbient, nDiffusion, nSpecular and nDeepness (the edge strength)
// are factors in 1/256 units, nTransparency 0 (opaque) .. 256.
//
// Nothing is locked: the owner calls it from its drawing thread.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/model/k3d_surface_attribute.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DRenderingShader : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DRenderingShader)

public:
    // One prepared light (fourteen words).  Directional lights keep their
    // channels scaled by the brightness (at most 256); point, spot and fog
    // lights keep the colour's channels and their factors.
    struct LightRecord
    {
        float position[3];
        float direction[3];
        uint32_t type;
        // Directional 0; point and spot the brightness; fog 1 / brightness.
        float brightness;
        float attenuation;
        float angle;
        float gradation;
        int32_t channels[3];
    };

    K3DRenderingShader();
    virtual ~K3DRenderingShader();

    // Rebuilds the ambient sum and both light tables from n entries (view
    // space); types other than 1, 2, 4, 6 and 8 are passed over.
    void BuildLights(const K3DLightEntry *pLights, uint32_t n);
    // The colour, start (as a float) and 1 / (end - start); equal distances
    // give the scale 0 (no fog depth).
    void SetVertexFog(uint32_t rgbFog, double start, double end);
    void EnableVertexFog(bool flag) { m_flagFog = flag; }
    bool IsVertexFogEnabled() const { return m_flagFog; }

    // Base colour pairs from the record (and the input pairs when given),
    // then LightVertices.  With shading method 0 and input pairs, the input
    // is copied and nothing is lit.
    void ShadeVertices(Color3D *pOutput, const K3DSurfaceAttribute &record, const K3DFloatVector4 *pNormals,
                       const K3DFloatVector4 *pPositions, const Color3D *pInput, uint32_t count);
    // A colour transform applied to lit pairs as the pixels use them: a
    // textured pixel is texel x first + second x texel alpha, an untextured
    // one the second word over the destination scaled by the first.
    static void TintColorPairs(Color3D *pColors, uint32_t count, const Color3D &tint, bool bTextured);
    // Lights the pairs in place; shading method 0 does nothing.  Returns the
    // shading method.
    uint32_t LightVertices(const K3DSurfaceAttribute &record, const K3DFloatVector4 *pNormals,
                           const K3DFloatVector4 *pPositions, Color3D *pColors, uint32_t count);

    // The prepared state, for the renderers and for tests.
    const int32_t *AmbientSum() const { return m_ambient; }
    const KSystem::KArray<LightRecord> &DirectionalLights() const { return m_directional; }
    const KSystem::KArray<LightRecord> &PointLights() const { return m_point; }
    uint32_t FogColor() const { return m_rgbFog; }
    float FogStart() const { return m_fogStart; }
    float FogScale() const { return m_fogScale; }

protected:
    int32_t m_ambient[3];
    KSystem::KArray<LightRecord> m_directional;
    KSystem::KArray<LightRecord> m_point;
    bool m_flagFog;
    uint32_t m_rgbFog;
    float m_fogStart;
    float m_fogScale;
};

static_assert(sizeof(K3DRenderingShader::LightRecord) == 56, "fourteen words");

} // namespace KovaraGL
