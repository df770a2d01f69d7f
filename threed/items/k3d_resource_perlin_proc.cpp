// The noise image procedure and its generator.
#include "threed/items/k3d_resource_perlin_proc.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "threed/model/k3d_texture_conversion.h"

#include <cmath>

// Fills an image, or a stack of slices when the depth is above 1, with coloured fractal noise. The
// seed expands into a table of bytes, from which Fractal derives a value for each pixel by adding
// six octaves of gradient noise. MapValue then turns that value into a colour by way of a level
// window and a ramp of four colours. The settings live in m_noise, except the two end alphas,
// which GetNoiseParam merges into a copy of it. Execute takes that copy and builds the table once,
// before the pixel loops, and succeeds only once per object.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DRsrcImagePerlinProc, KovaraGL::K3DSceneComposer::ImageRsrcProcedure,
                              KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// Only the first and last colours have an alpha parameter; GetNoiseParam interpolates the alphas
// of the two between them.
const Desc kPerlinParameters[] = {
    {L"width", K3DSceneComposer::typeInteger, 1, L"幅", nullptr, 0, 0.0, 1.0},
    {L"height", K3DSceneComposer::typeInteger, 1, L"高さ", nullptr, 0, 0.0, 1.0},
    {L"depth", K3DSceneComposer::typeInteger, 1, L"奥行き", nullptr, 0, 0.0, 1.0},
    {L"random_seek", K3DSceneComposer::typeInteger, 1, L"乱数種", nullptr, 0, 0.0, 1.0},
    {L"low_level", K3DSceneComposer::typeReal, 0x41, L"カットオフ値", nullptr, 0, 0.0, 1.0},
    {L"high_level", K3DSceneComposer::typeReal, 0x41, L"飽和値", nullptr, 0, 0.0, 1.0},
    {L"color_map0", K3DSceneComposer::typeColor, 1, L"色[0]", nullptr, 0, 0.0, 1.0},
    {L"alpha_fill0", K3DSceneComposer::typeReal, 0x41, L"α値[0]", nullptr, 0, 0.0, 1.0},
    {L"color_map1", K3DSceneComposer::typeColor, 1, L"色[1]", nullptr, 0, 0.0, 1.0},
    {L"color_pos1", K3DSceneComposer::typeReal, 0x41, L"色[1]補完レベル", nullptr, 0, 0.0, 1.0},
    {L"color_map2", K3DSceneComposer::typeColor, 1, L"色[2]", nullptr, 0, 0.0, 1.0},
    {L"color_pos2", K3DSceneComposer::typeReal, 0x41, L"色[2]補完レベル", nullptr, 0, 0.0, 1.0},
    {L"color_map3", K3DSceneComposer::typeColor, 1, L"色[3]", nullptr, 0, 0.0, 1.0},
    {L"alpha_fill3", K3DSceneComposer::typeReal, 0x41, L"α値[3]", nullptr, 0, 0.0, 1.0},
};

// The lower bound of 1 keeps each dimension from being empty or negative.
int32_t Clamp(int32_t n, int32_t nMax)
{
    return n < 1 ? 1 : (n > nMax ? nMax : n);
}

// Rounded to the nearest integer and saturated to a byte (NaN gives 0).
uint32_t SaturateByte(double r)
{
    // Written as a negated test because NaN compares false with everything: a plain r <= 0.0 would
    // let it through to the integer conversion.
    if (!(r > 0.0))
        return 0;
    if (r >= 255.0)
        return 255;
    return (uint32_t)std::floor(r + 0.5);
}

// The colour index of a colour parameter, -1 for others.
int ColorSlot(int nIndex)
{
    switch (nIndex)
    {
    case K3DRsrcImagePerlinProc::paramColor0:
        return 0;
    case K3DRsrcImagePerlinProc::paramColor1:
        return 1;
    case K3DRsrcImagePerlinProc::paramColor2:
        return 2;
    case K3DRsrcImagePerlinProc::paramColor3:
        return 3;
    default:
        return -1;
    }
}

// The weight comes first: t = 0 gives a, t = 1 gives b.
float Lerp(float t, float a, float b)
{
    return a + t * (b - a);
}

} // namespace

// Generator ------------------------------------------------------------------------------

K3DPerlinNoise::K3DPerlinNoise(int32_t nSeed)
{
    // Worked in unsigned arithmetic, where overflow wraps by definition, so negative seeds are
    // valid and the same seed gives the same table everywhere.
    const uint32_t s = (uint32_t)nSeed;
    uint32_t e = (s * 0xF14A83u - 0x5C6B5A99u) ^ s;
    for (int n = 0; n < 256; ++n)
    {
        e = e * 251u + 9685387u;
        // Takes bits 8 to 15, as the lowest bits of such a generator repeat soonest. The 256 bytes
        // are stored twice, so that a table value plus a lattice index, at most 255 + 255 = 510,
        // needs no wrapping. They are hashed bytes and not a permutation, so values can repeat.
        m_table[n] = m_table[n + 256] = (uint8_t)((e >> 8) & 0xFF);
    }
}

float K3DPerlinNoise::Grad(uint32_t nHash, float x, float y, float z)
{
    // The low four bits pick a gradient, and the result is its dot product with the offset from
    // the lattice corner. There are twelve directions, so cases 12 to 15 reuse those of 0, 9, 1
    // and 11 to fill the sixteen slots.
    switch (nHash & 15)
    {
    case 0:
        return x + y;
    case 1:
        return -x + y;
    case 2:
        return x - y;
    case 3:
        return -x - y;
    case 4:
        return x + z;
    case 5:
        return -x + z;
    case 6:
        return x - z;
    case 7:
        return -x - z;
    case 8:
        return y + z;
    case 9:
        return -y + z;
    case 10:
        return y - z;
    case 11:
        return -y - z;
    case 12:
        return x + y;
    case 13:
        return -y + z;
    case 14:
        return -x + y;
    default:
        return -y - z;
    }
}

// Adds octaves whose cells measure 64, 32, 16, 8, 4 and 2 pixels, each with half the amplitude of
// the one before. The table is only read, so calls don't depend on each other or on their order.
float K3DPerlinNoise::Fractal(int32_t x, int32_t y, int32_t z, int32_t nWidth, int32_t nHeight, int32_t nDepth) const
{
    // Samples at pixel centres. Without the half, pixel (0,0,0) would sit on a lattice corner in
    // each octave, where gradient noise is 0 whatever the seed.
    const float px = (float)x + 0.5f;
    const float py = (float)y + 0.5f;
    const float pz = (float)z + 0.5f;
    float rFrequency = 1.0f / 64.0f;
    int32_t nCell = 64;
    float rAmplitude = 0.5f;
    float rSum = 0.0f;
    float rWeight = 0.0f;
    const uint8_t *P = m_table;
    for (int nOctave = 0; nOctave < 6; ++nOctave)
    {
        const float qx = px * rFrequency;
        const float qy = py * rFrequency;
        const float qz = pz * rFrequency;
        // Truncation equals rounding down here because pixel coordinates are not negative, so the
        // fractions below lie between 0 and 1.
        const int32_t X = (int32_t)qx;
        const int32_t Y = (int32_t)qy;
        const int32_t Z = (int32_t)qz;
        const float fx = qx - (float)X;
        const float fy = qy - (float)Y;
        const float fz = qz - (float)Z;
        // The number of whole cells across the image, at least 1 because it is used as a divisor:
        // a depth of 1 with 64-pixel cells would otherwise give 0.
        const int32_t nWrapX = nWidth / nCell > 1 ? nWidth / nCell : 1;
        const int32_t nWrapY = nHeight / nCell > 1 ? nHeight / nCell : 1;
        const int32_t nWrapZ = nDepth / nCell > 1 ? nDepth / nCell : 1;
        const uint32_t X0 = (uint32_t)X & 255;
        // Wraps the far corner so that the last cell leads back to the first. At a width of 256
        // with 64-pixel cells there are 4 columns, and the cell at X = 3 gets X1 = 4 % 4 = 0, so
        // the left and right edges meet without a seam.
        const uint32_t X1 = (uint32_t)((int32_t)(X0 + 1) % nWrapX) & 255;
        const uint32_t Y0 = (uint32_t)Y & 255;
        const uint32_t Y1 = (uint32_t)((int32_t)(Y0 + 1) % nWrapY) & 255;
        const uint32_t Z0 = (uint32_t)Z & 255;
        const uint32_t Z1 = (uint32_t)((int32_t)(Z0 + 1) % nWrapZ) & 255;
        // Hashes the four x/y corners. The z index is added in the lookups below, which again stay
        // within the doubled table.
        const uint32_t A = P[P[X0] + Y0];
        const uint32_t B = P[P[X1] + Y0];
        const uint32_t C = P[P[X0] + Y1];
        const uint32_t E = P[P[X1] + Y1];
        const float u = Fade(fx);
        const float v = Fade(fy);
        const float w = Fade(fz);
        // Blends the four corners of the near z face along x, then along y; n1 does the same for
        // the far face. A far corner gets its offset reduced by 1, since the offset is measured
        // from that corner.
        const float n0 = Lerp(v, Lerp(u, Grad(P[A + Z0], fx, fy, fz), Grad(P[B + Z0], fx - 1, fy, fz)),
                              Lerp(u, Grad(P[C + Z0], fx, fy - 1, fz), Grad(P[E + Z0], fx - 1, fy - 1, fz)));
        const float n1 = Lerp(v, Lerp(u, Grad(P[A + Z1], fx, fy, fz - 1), Grad(P[B + Z1], fx - 1, fy, fz - 1)),
                              Lerp(u, Grad(P[C + Z1], fx, fy - 1, fz - 1), Grad(P[E + Z1], fx - 1, fy - 1, fz - 1)));
        const float n = Lerp(w, n0, n1);
        // Moves the noise from around zero to around one half before weighting it.
        rSum += rAmplitude * (n * 0.5f + 0.5f);
        rWeight += rAmplitude;
        rAmplitude *= 0.5f;
        rFrequency *= 2.0f;
        // The cell size and the frequency must change together: nCell drives the wrapping and has
        // to stay the reciprocal of rFrequency.
        nCell >>= 1;
    }
    // The weights add up to 63/64, so dividing by them restores the full range.
    return rSum / rWeight;
}

uint32_t K3DPerlinNoise::MapValue(const K3DPerlinNoiseParam &param, float t)
{
    // Equal levels give an infinite scale, which turns the ramp into a hard threshold: values
    // below the level become minus infinity and values above it plus infinity, and the clamp of u
    // brings them to the end colours.
    const float rScale = (float)(1.0 / (param.m_rHighLevel - param.m_rLowLevel));
    const float v = (float)(Fade(t) - param.m_rLowLevel) * rScale;
    const double rPos1 = param.m_rColorPos1;
    const double rPos2 = param.m_rColorPos2;
    double u;
    uint32_t nFirst;
    uint32_t nSecond;
    // Picks the ramp segment that holds v. With the default positions of 1/3 and 2/3, v = 0.5
    // falls in the middle segment with u = 0.5, an equal mix of colours 1 and 2. If the second
    // position is not above the first, the middle segment is not chosen at all. A NaN v fails both
    // tests and ends on colour 2.
    if (v < rPos1)
    {
        u = v / rPos1;
        nFirst = param.m_colors[0];
        nSecond = param.m_colors[1];
    }
    else if (v < rPos2)
    {
        u = (v - rPos1) / (rPos2 - rPos1);
        nFirst = param.m_colors[1];
        nSecond = param.m_colors[2];
    }
    else
    {
        u = (v - rPos2) / (1.0 - rPos2);
        nFirst = param.m_colors[2];
        nSecond = param.m_colors[3];
    }
    // A value at the low level of an infinite scale (0 × ∞) and one in a
    // zero-wide segment (0 / 0) are NaN: taken as 0, so that the weights
    // below stay defined.
    if (std::isnan(u))
        u = 0.0;
    // Values outside the level window keep the end colours instead of running past them.
    u = u < 0.0 ? 0.0 : (u > 1.0 ? 1.0 : u);
    // Both weights are cut down to whole 256ths, so they can add up to 255: u = 0.3 gives 76 and
    // 179.
    const uint32_t nWeight = (uint32_t)(u * 256.0);
    const uint32_t nRest = (uint32_t)((1.0 - u) * 256.0);
    return kglAddColorSaturated(k3dScaleColor(nFirst, nRest), k3dScaleColor(nSecond, nWeight));
}

// Procedure -----------------------------------------------------------------------------

K3DRsrcImagePerlinProc::K3DRsrcImagePerlinProc()
    : Controller(L"perlin_image"), m_pComposer(nullptr), m_nWidth(256), m_nHeight(256), m_nDepth(1), m_rAlpha0(1.0),
      m_rAlpha3(1.0), m_noise{1, 0.0, 1.0, {0x000000, 0x555555, 0xAAAAAA, 0xFFFFFF}, 1.0f / 3.0f, 2.0f / 3.0f},
      m_bExecuted(false)
{
    for (const Desc &desc : kPerlinParameters)
        AddParameter(desc);
}

K3DRsrcImagePerlinProc::~K3DRsrcImagePerlinProc() = default;

NSLObject *K3DRsrcImagePerlinProc::CreateObject()
{
    return static_cast<K3DSceneComposer::ResourceProcedure *>(new K3DRsrcImagePerlinProc());
}

void K3DRsrcImagePerlinProc::AttachComposer(K3DSceneComposer *pComposer)
{
    m_pComposer = pComposer;
}

int K3DRsrcImagePerlinProc::ReadXML(KSystem::KXMLDocument *pOptions)
{
    return k3dReadProcedureOptions(this, pOptions);
}

int K3DRsrcImagePerlinProc::WriteXML(KSystem::KXMLDocument *pOptions)
{
    return k3dWriteProcedureOptions(this, GetTypeId(), pOptions);
}

int K3DRsrcImagePerlinProc::CollectImages(K3DSceneComposer::ResourceAssets *, KSystem::KPointerArray<KGLImageBuffer> &)
{
    return rsrcDone;
}

int32_t K3DRsrcImagePerlinProc::GetParameterInteger(int nIndex)
{
    switch (nIndex)
    {
    case paramWidth:
        return m_nWidth;
    case paramHeight:
        return m_nHeight;
    case paramDepth:
        return m_nDepth;
    case paramSeed:
        return m_noise.m_nSeed;
    default:
        return 0;
    }
}

void K3DRsrcImagePerlinProc::SetParameterInteger(int nIndex, int32_t n)
{
    // Sizes are clamped on entry, so Execute can use them unchecked. The seed is taken as it is,
    // as any value makes a valid table.
    if (nIndex == paramWidth)
        m_nWidth = Clamp(n, maxSide);
    else if (nIndex == paramHeight)
        m_nHeight = Clamp(n, maxSide);
    else if (nIndex == paramDepth)
        m_nDepth = Clamp(n, maxDepth);
    else if (nIndex == paramSeed)
        m_noise.m_nSeed = n;
}

double K3DRsrcImagePerlinProc::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramLowLevel:
        return m_noise.m_rLowLevel;
    case paramHighLevel:
        return m_noise.m_rHighLevel;
    case paramAlpha0:
        return m_rAlpha0;
    case paramColorPos1:
        return m_noise.m_rColorPos1;
    case paramColorPos2:
        return m_noise.m_rColorPos2;
    case paramAlpha3:
        return m_rAlpha3;
    default:
        return 0.0;
    }
}

void K3DRsrcImagePerlinProc::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramLowLevel:
        m_noise.m_rLowLevel = r;
        break;
    case paramHighLevel:
        m_noise.m_rHighLevel = r;
        break;
    case paramAlpha0:
        m_rAlpha0 = r;
        break;
    case paramColorPos1:
        // The ramp positions are held as float, so reading one back can differ slightly from the
        // value set.
        m_noise.m_rColorPos1 = (float)r;
        break;
    case paramColorPos2:
        m_noise.m_rColorPos2 = (float)r;
        break;
    case paramAlpha3:
        m_rAlpha3 = r;
        break;
    default:
        break;
    }
}

void K3DRsrcImagePerlinProc::GetParameterVector(K3DVector &v, int nIndex)
{
    const int nSlot = ColorSlot(nIndex);
    if (nSlot < 0)
    {
        // An index that is not a colour gives a default vector, so v is written in either case.
        v = K3DVector();
        return;
    }
    const uint32_t c = m_noise.m_colors[nSlot];
    // Components run from 0 to 255, not 0 to 1: 0x336699 becomes (51, 102, 153).
    v = K3DVector((double)((c >> 16) & 0xFF), (double)((c >> 8) & 0xFF), (double)(c & 0xFF));
}

void K3DRsrcImagePerlinProc::SetParameterVector(int nIndex, const K3DVector &v)
{
    const int nSlot = ColorSlot(nIndex);
    if (nSlot >= 0)
        m_noise.m_colors[nSlot] = (SaturateByte(v.x) << 16) | (SaturateByte(v.y) << 8) | SaturateByte(v.z);
}

K3DPerlinNoiseParam K3DRsrcImagePerlinProc::GetNoiseParam() const
{
    K3DPerlinNoiseParam param = m_noise;
    const double a0 = m_rAlpha0 * 255.0;
    const double a3 = m_rAlpha3 * 255.0;
    const double f = (a3 - a0) / 3.0;
    // Spaces the four alphas evenly between the end values: 1.0 and 0.0 give 255, 170, 85 and 0.
    // They go into the copy, so the stored colours stay free of alpha.
    const double alphas[4] = {a0, a0 + f, a3 - f, a3};
    for (int i = 0; i < 4; ++i)
        param.m_colors[i] = (param.m_colors[i] & 0x00FFFFFFu) | (SaturateByte(alphas[i]) << 24);
    return param;
}

int K3DRsrcImagePerlinProc::Execute(NSLObject *&pObject, K3DSceneComposer::ResourceAssets *)
{
    if (m_bExecuted)
        return rsrcFailed;
    // A depth of 1 makes an ordinary flat image; from 2 on, the frames are the slices of a 3D
    // texture.
    const uint64_t nFlags = m_nDepth < 2 ? bufferSampleTiling : (bufferSampleTiling | bufferTexture3D);
    KGLImageObject *pImage =
        k3dCreateProcedureImage(m_nWidth, m_nHeight, nFlags, (uint32_t)m_nDepth, (int64_t)m_nDepth * 33);
    if (pImage == nullptr)
        return rsrcFailed;
    const K3DPerlinNoiseParam param = GetNoiseParam();
    const K3DPerlinNoise noise(param.m_nSeed);
    for (int32_t z = 0; z < m_nDepth; ++z)
    {
        // The slice has to be selected before the lock, which works on the current frame.
        pImage->SelectFrame(z, 0);
        KGLImageInfo info;
        uint8_t *pPixels = pImage->LockBuffer(&info, lockWrite, nullptr);
        // Drops the whole image, finished slices included. As pObject and m_bExecuted are still
        // unchanged, the procedure can be run again.
        if (pPixels == nullptr)
        {
            delete pImage;
            return rsrcFailed;
        }
        for (int32_t y = 0; y < m_nHeight; ++y)
        {
            // Rows are stepped in bytes by the pitch that the lock reported, which need not equal
            // the width times four. Widening y first keeps the offset of a late row from
            // overflowing 32 bits.
            uint32_t *pRow = reinterpret_cast<uint32_t *>(pPixels + (ptrdiff_t)y * info.pitchLine);
            for (int32_t x = 0; x < m_nWidth; ++x)
                pRow[x] = K3DPerlinNoise::MapValue(param, noise.Fractal(x, y, z, m_nWidth, m_nHeight, m_nDepth));
        }
        // Unlocked before the loop moves on, so each lock is paired with an unlock on the same
        // slice.
        pImage->UnlockBuffer(lockWrite);
    }
    pImage->SelectFrame(0, 0);
    pObject = pImage;
    m_bExecuted = true;
    return rsrcDone;
}

} // namespace KovaraGL
