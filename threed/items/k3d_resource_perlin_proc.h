// KovaraGL::K3DRsrcImagePerlinProc: the "perlin_image" resource procedure.
// It makes a tileable fractal noise image: six octaves of gradient noise
// whose lattice wraps at the image size (so the image tiles in x, in y and,
// over its frames, in depth), the value shaped by a cut-off and a
// saturation level and mapped through a four-colour gradient with a linear
// alpha ramp.  A depth above 1 gives one frame per slice, flagged as a 3D
// texture.  K3DPerlinNoise is the generator: its permutation table from a
// seed, the fractal value of a pixel and the colour of a value.
#pragma once

#include "base/nsl_export.h"
#include "threed/items/k3d_resource_procedures.h"

#include <cstdint>

namespace KovaraGL {

// The noise record: seed, levels, the four colours (0xAARRGGBB) and the
// positions of colours 1 and 2.
struct K3DPerlinNoiseParam
{
    int32_t m_nSeed;
    double m_rLowLevel;
    double m_rHighLevel;
    uint32_t m_colors[4];
    float m_rColorPos1;
    float m_rColorPos2;
};

class NSL_EXPORT K3DPerlinNoise
{
public:
    explicit K3DPerlinNoise(int32_t nSeed);

    static float Fade(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }
    static float Grad(uint32_t nHash, float x, float y, float z);
    // The six-octave value at pixel (x, y, z) of a W × H × D image, in 0 ... 1.
    float Fractal(int32_t x, int32_t y, int32_t z, int32_t nWidth, int32_t nHeight, int32_t nDepth) const;
    // The colour of a fractal value; every value, NaN steps included, gives
    // a defined colour.
    static uint32_t MapValue(const K3DPerlinNoiseParam &param, float t);
    const uint8_t *GetTable() const { return m_table; }

private:
    uint8_t m_table[512];
};

class NSL_EXPORT K3DRsrcImagePerlinProc : public K3DSceneComposer::ImageRsrcProcedure,
                                          public K3DSceneComposer::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DRsrcImagePerlinProc)

public:
    enum : int
    {
        paramWidth = 0,
        paramHeight = 1,
        paramDepth = 2,
        paramSeed = 3,
        paramLowLevel = 4,
        paramHighLevel = 5,
        paramColor0 = 6,
        paramAlpha0 = 7,
        paramColor1 = 8,
        paramColorPos1 = 9,
        paramColor2 = 10,
        paramColorPos2 = 11,
        paramColor3 = 12,
        paramAlpha3 = 13,
        maxSide = 16384,
        maxDepth = 4096,
    };

    K3DRsrcImagePerlinProc();
    ~K3DRsrcImagePerlinProc() override;

    static NSLObject *CreateObject();

    void AttachComposer(K3DSceneComposer *pComposer) override;
    int ReadXML(KSystem::KXMLDocument *pOptions) override;
    int WriteXML(KSystem::KXMLDocument *pOptions) override;
    using Controller::ReadXML;
    using Controller::WriteXML;
    // 0 with the image; 1 when the image breaks the size rule or cannot be
    // made, or the procedure already made its image.  No asset is used.
    int Execute(NSLObject *&pObject, K3DSceneComposer::ResourceAssets *pAssets) override;
    int CollectImages(K3DSceneComposer::ResourceAssets *pAssets,
                      KSystem::KPointerArray<KGLImageBuffer> &images) override;

    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;

    // The noise record with the alpha bytes of the ramp in its colours.
    K3DPerlinNoiseParam GetNoiseParam() const;

private:
    K3DSceneComposer *m_pComposer;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_nDepth;
    double m_rAlpha0;
    double m_rAlpha3;
    K3DPerlinNoiseParam m_noise;
    bool m_bExecuted;
};

} // namespace KovaraGL
