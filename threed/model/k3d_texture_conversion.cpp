// Normal and height maps, cube map to panorama, panorama to hemisphere map,
// and the bilinear sampler.
#include "threed/model/k3d_texture_conversion.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_pixel_conversion.h"
#include "threed/math/k3d_float_vector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace KovaraGL {

namespace {

constexpr int kLockRead = 1, kLockWrite = 2, kLockReadWrite = 3;
constexpr uint32_t kFormatRGB = 1, kFormatGray = 2, kFormatARGB = 0x4000001;
constexpr double kPi = 3.14159265358979323846;

// One image locked for one call, unlocked when the holder goes.
class LockedImage
{
public:
    LockedImage() : m_pImage(nullptr), m_nFlags(0), m_pBits(nullptr) {}
    ~LockedImage() { Unlock(); }
    LockedImage(const LockedImage &) = delete;
    LockedImage &operator=(const LockedImage &) = delete;

    // Any earlier lock is given up first. The image is remembered only when LockBuffer returned an
    // address, so a failed lock is never followed by an unlock. The holder keeps a bare pointer,
    // so the image must outlive it or be unlocked first.
    uint8_t *Lock(KGLImageObject *pImage, int nFlags)
    {
        Unlock();
        m_pBits = pImage->LockBuffer(&m_info, nFlags, nullptr);
        if (m_pBits != nullptr)
        {
            m_pImage = pImage;
            m_nFlags = nFlags;
        }
        return m_pBits;
    }
    void Unlock()
    {
        // Clearing the pointer afterwards makes a second call do nothing, so an explicit Unlock
        // followed by the destructor unlocks once.
        if (m_pImage != nullptr)
            m_pImage->UnlockBuffer(m_nFlags);
        m_pImage = nullptr;
        m_pBits = nullptr;
    }
    const KGLImageInfo &Info() const { return m_info; }
    uint8_t *Bits() const { return m_pBits; }
    // The row is widened before the multiplication, so the offset of a row far down a large image
    // does not overflow 32 bits.
    uint8_t *Row(int32_t y) const { return m_pBits + static_cast<ptrdiff_t>(y) * m_info.pitchLine; }

private:
    KGLImageObject *m_pImage;
    int m_nFlags;
    KGLImageInfo m_info;
    uint8_t *m_pBits;
};

// A new plain one-frame buffer of the format, depth and size: 0 on success.
int CreatePlainBuffer(KGLImageObject *pImage, uint32_t nFormat, uint32_t nDepth, int32_t nWidth, int32_t nHeight)
{
    KGLImageInfo info;
    info.format = nFormat;
    info.depth = nDepth;
    info.width = nWidth;
    info.height = nHeight;
    return pImage->CreateBuffer(&info, 0, 1, 0);
}

// The pixel's byte distance: the lock's pixel pitch, else its depth.
int32_t PixelPitch(const KGLImageInfo &info)
{
    return info.pitchPixel > 0 ? info.pitchPixel : static_cast<int32_t>(info.depth / 8);
}

uint8_t ClampByte(long value)
{
    return static_cast<uint8_t>(std::min(255L, std::max(0L, value)));
}

// An array of n floats, zeroed; null when n does not fit this process's
// memory or the allocation fails.
std::unique_ptr<float[]> NewFloats(uint64_t n)
{
    // The bound keeps n * sizeof(float) below half the address range, so neither the allocation
    // size nor the memset length can wrap in a 32-bit process.
    if (n == 0 || n > SIZE_MAX / sizeof(float) / 2)
        return nullptr;
    std::unique_ptr<float[]> p(new (std::nothrow) float[static_cast<size_t>(n)]);
    if (p != nullptr)
        std::memset(p.get(), 0, static_cast<size_t>(n) * sizeof(float));
    return p;
}

// The slopes of a normal-map pixel (blue, green, red in its first bytes).
// A normal lying in the surface (blue 128) has no slope to integrate.
void DecodeSlopes(const uint8_t *p, float &sx, float &sy)
{
    // Byte 128 stands for zero. Green is negated here because k3dMakeNormalMapFromBump writes it
    // negated; both must change together.
    float nx = static_cast<float>(p[2]) - 128.0f;
    float ny = 128.0f - static_cast<float>(p[1]);
    float nz = static_cast<float>(p[0]) - 128.0f;
    const float sum = nx * nx + ny * ny + nz * nz;
    const double length = std::sqrt(static_cast<double>(sum));
    // The pixel (128, 128, 128) has length 0. It skips the division and then leaves through the nz
    // test with zero slopes.
    if (length > 0)
    {
        const float r = static_cast<float>(1.0 / length);
        nx *= r;
        ny *= r;
        nz *= r;
    }
    if (nz == 0.0f)
    {
        sx = sy = 0.0f;
        return;
    }
    // The slope is -n/nz, so the normalisation cancels out. Red 38, green 128, blue 218 give nx =
    // -90 and nz = 90, hence sx = 1 and sy = 0.
    const float k = -1.0f / nz;
    sx = nx * k;
    sy = ny * k;
}

float RoundedCos(double a)
{
    return static_cast<float>(std::cos(a));
}
float RoundedSin(double a)
{
    return static_cast<float>(std::sin(a));
}

} // namespace

// The sampler

K3DImageSampler::K3DImageSampler()
    : format(0), depth(0), width(0), height(0), originX(0), originY(0), colorClip(0), pitchPixel(0), pitchLine(0),
      pixels(nullptr), lastColumn(0), lastRow(0)
{}

K3DImageSampler::K3DImageSampler(const KGLImageInfo &info, const uint8_t *pPixels) : K3DImageSampler()
{
    SetBuffer(info, pPixels);
}

int K3DImageSampler::SetBuffer(const KGLImageInfo &info, const uint8_t *pPixels)
{
    format = info.format;
    depth = info.depth;
    width = info.width;
    height = info.height;
    originX = info.ptOrigin.x;
    originY = info.ptOrigin.y;
    colorClip = info.colorClip;
    pitchPixel = info.pitchPixel;
    pitchLine = info.pitchLine;
    pixels = pPixels;
    lastColumn = static_cast<uint32_t>(width - 1);
    lastRow = static_cast<uint32_t>(height - 1);
    return depth != 32;
}

namespace {

// x0, x1 and the weight of x1 from a coordinate: the floor by an arithmetic
// shift (negative coordinates too), x1 formed before either is clamped.
void SplitCoordinate(float t, uint32_t last, int32_t &t0, int32_t &t1, int32_t &f)
{
    // The coordinate becomes fixed point with 8 fraction bits: 2.25 gives 576, so texel 2 and
    // weight 64. For -0.25 the value is -64, whose shift gives -1 and whose low byte gives 192.
    const int32_t fixed = static_cast<int32_t>(std::lrint(t * 256.0f));
    t0 = fixed >> 8;
    f = fixed & 0xFF;
    // At -0.25 the pair is -1 and 0, and both clamp to texel 0, so the edge colour comes out pure.
    // Were the second derived from the clamped first, it would be texel 1 and would be mixed in
    // with weight 192. Past the far edge both end on the last texel in the same way.
    t1 = t0 + 1;
    const auto clamp = [last](int32_t &c) {
        if (c < 0)
            c = 0;
        else if (static_cast<uint32_t>(c) > last)
            c = static_cast<int32_t>(last);
    };
    clamp(t0);
    clamp(t1);
}

} // namespace

void K3DImageSampler::GetSamplePosition(float u, float v, K3DImageSamplePosition &position) const
{
    SplitCoordinate(u, lastColumn, position.x0, position.x1, position.fx);
    SplitCoordinate(v, lastRow, position.y0, position.y1, position.fy);
}

// Blends along x in the lower and the upper row, then along y between the two results. Each pair
// of weights sums to 256 and every scaled byte is rounded down, so a sum never exceeds 255; 200 at
// 192 and 100 at 64 give 150 + 25 = 175. A weight of 256 returns the texel unchanged, so whole
// coordinates reproduce the source exactly, while fractional ones may lose one step per blend.
uint32_t &K3DImageSampler::FetchBilinear(uint32_t &color, const K3DImageSamplePosition &position) const
{
    const auto texel = [this](int32_t x, int32_t y) {
        uint32_t word;
        // The texel size is fixed at 4 bytes and pitchPixel is not consulted, which is why
        // SetBuffer reports other depths. The copy makes no demand on the alignment of the row.
        std::memcpy(&word, pixels + static_cast<ptrdiff_t>(y) * pitchLine + 4 * static_cast<ptrdiff_t>(x), 4);
        return word;
    };
    const uint32_t fx = static_cast<uint32_t>(position.fx), fy = static_cast<uint32_t>(position.fy);
    const uint32_t bottom = kglAddColorSaturated(k3dScaleColor(texel(position.x0, position.y1), 256 - fx),
                                                 k3dScaleColor(texel(position.x1, position.y1), fx));
    const uint32_t top = kglAddColorSaturated(k3dScaleColor(texel(position.x0, position.y0), 256 - fx),
                                              k3dScaleColor(texel(position.x1, position.y0), fx));
    color = kglAddColorSaturated(k3dScaleColor(top, 256 - fy), k3dScaleColor(bottom, fy));
    return color;
}

uint32_t &K3DImageSampler::SampleBilinear(float u, float v, uint32_t &color) const
{
    K3DImageSamplePosition position;
    GetSamplePosition(u, v, position);
    return FetchBilinear(color, position);
}

// Normal map from a bump map

KGLImageObject *k3dMakeNormalMapFromBump(KGLImageObject *pDst, KGLImageObject *pSrc, float scale)
{
    if (pDst == nullptr || pSrc == nullptr)
        return nullptr;
    LockedImage source;
    if (source.Lock(pSrc, kLockRead) == nullptr)
        return nullptr;
    const int32_t w = source.Info().width, h = source.Info().height;
    if (w <= 0 || h <= 0)
        return nullptr;

    // The heights as grey values, by the image library's conversion.
    KGLSmartImage gray;
    // Declared after the grey image, so it is destroyed first and unlocks the image while that
    // still exists.
    LockedImage grayLock;
    if (CreatePlainBuffer(&gray, kFormatGray, 8, w, h) != 0 || grayLock.Lock(&gray, kLockReadWrite) == nullptr)
        return nullptr;
    KGLImageBuffer from, to;
    kglInitImageBuffer(&from, &source.Info());
    from.ptrBuffer = source.Bits();
    // The converter reads the palette through a pointer to this array, so the array has to live
    // until kglConvertImageBuffer has returned.
    uint32_t palette[256];
    if (source.Info().depth <= 8 && pSrc->GetPaletteTable(palette, 256) > 0)
        from.ptrPalette = palette;
    kglInitImageBuffer(&to, &grayLock.Info());
    to.ptrBuffer = grayLock.Bits();
    kglConvertImageBuffer(&to, &from, 0, 0, nullptr);
    // The heights now live in the grey copy, so the source can be unlocked before the destination
    // is remade.
    source.Unlock();

    LockedImage target;
    if (CreatePlainBuffer(pDst, kFormatARGB, 32, w, h) != 0 || target.Lock(pDst, kLockWrite) == nullptr)
        return nullptr;
    const int32_t grayPitch = grayLock.Info().pitchLine;
    const uint8_t *g = grayLock.Bits();
    for (int32_t y = 0; y < h; ++y)
    {
        const uint8_t *row = g + static_cast<ptrdiff_t>(y) * grayPitch;
        const uint8_t *above = g + static_cast<ptrdiff_t>(y == 0 ? h - 1 : y - 1) * grayPitch;
        uint32_t *out = reinterpret_cast<uint32_t *>(target.Row(y));
        for (int32_t x = 0; x < w; ++x)
        {
            // The differences run to the left and upper neighbours. At the edges they wrap around,
            // so the map suits a texture that is repeated side by side.
            const int c = row[x], l = row[x == 0 ? w - 1 : x - 1], u = above[x];
            const float dx = static_cast<float>(c - l) * scale;
            const float dy = static_cast<float>(c - u) * scale;
            // The normal is proportional to (-dx, -dy, 256), so a dx of 256 is a slope of 1. A
            // step of 64 grey levels at scale 4 gives dx = 256 and the unit normal (-0.707, 0,
            // 0.707), stored as red 38, green 128, blue 218. The constant third part keeps the
            // length above zero on flat ground.
            K3DFloatVector n(-256.0f * dx, -256.0f * dy, 65536.0f);
            n.Normalize();
            const uint32_t red = ClampByte(128 + std::lrint(127.0f * n.x));
            const uint32_t green = ClampByte(128 + std::lrint(-127.0f * n.y));
            const uint32_t blue = ClampByte(128 + std::lrint(127.0f * n.z));
            // In memory this word starts with blue, then green, then red, the byte order
            // DecodeSlopes reads.
            out[x] = 0xFF000000u | red << 16 | green << 8 | blue;
        }
    }
    return pDst;
}

// Height map from a normal map

KGLImageObject *k3dMakeHeightMapFromNormal(KGLImageObject *pDst, KGLImageObject *pSrc)
{
    if (pDst == nullptr || pSrc == nullptr)
        return nullptr;
    LockedImage source;
    if (source.Lock(pSrc, kLockRead) == nullptr)
        return nullptr;
    const KGLImageInfo &info = source.Info();
    const int32_t w = info.width, h = info.height;
    if (info.depth < 24 || w < 1 || h < 1)
        return nullptr;
    const int32_t step = PixelPitch(info);
    const auto pixel = [&](int32_t x, int32_t y) { return source.Row(y) + static_cast<ptrdiff_t>(x) * step; };

    const uint64_t area = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    // All working arrays are obtained before the destination is touched. Their zero fill matters:
    // the means are summed in place, and the integration reads row 0 of both height arrays before
    // anything has been written there.
    std::unique_ptr<float[]> rowMean = NewFloats(static_cast<uint64_t>(h));
    std::unique_ptr<float[]> columnMean = NewFloats(static_cast<uint64_t>(w));
    std::unique_ptr<float[]> rows = NewFloats(area);    // P, the row integration
    std::unique_ptr<float[]> columns = NewFloats(area); // Q, the column integration
    if (rowMean == nullptr || columnMean == nullptr || rows == nullptr || columns == nullptr)
        return nullptr;

    float sx, sy;
    for (int32_t y = 0; y < h; ++y)
    {
        for (int32_t x = 0; x < w; ++x)
        {
            DecodeSlopes(pixel(x, y), sx, sy);
            rowMean[y] += sx;
            columnMean[x] += sy;
        }
        // Subtracting the mean makes the slopes of a row sum to zero, so integrating once around
        // the row returns to its starting height. Slopes 1, 2, 3 have mean 2 and become -1, 0, 1.
        // The column means do the same for the other direction.
        rowMean[y] = rowMean[y] / static_cast<float>(w);
    }
    const float inverseHeight = 1.0f / static_cast<float>(h);
    for (int32_t x = 0; x < w; ++x)
        columnMean[x] *= inverseHeight;

    // Each slope is taken as the step from its texel to the next one. P runs along the row,
    // starting from Q's height at column 0, and Q steps every column down to the next row. Rows
    // must go in ascending order, because row y reads the Q values that row y - 1 wrote.
    for (int32_t y = 0; y < h; ++y)
    {
        float height = columns[static_cast<size_t>(y) * w];
        // Row 0 has no Q yet, so it steps down from P. P is being filled in this same loop: entry
        // x was written one turn earlier, and entry 0 is still the initial zero.
        const float *base = y == 0 ? rows.get() : columns.get() + static_cast<size_t>(y) * w;
        float *rowOut = rows.get() + static_cast<size_t>(y) * w;
        // The last row wraps and writes Q's row 0, which the first row has already read as zeros.
        float *columnOut = columns.get() + static_cast<size_t>((y + 1) % h) * w;
        for (int32_t x = 0; x < w; ++x)
        {
            DecodeSlopes(pixel(x, y), sx, sy);
            height = height + (sx - rowMean[y]);
            // With the deviations -1, 0, 1 and a start of 0, entries 1 and 2 become -1 and the
            // wrapped entry 0 becomes 0 again.
            rowOut[(x + 1) % w] = height;
            columnOut[x] = base[x] + (sy - columnMean[x]);
        }
    }

    float *r = rows.get();
    // The two integrations differ where the slopes do not belong to one consistent surface; their
    // average spreads that difference over both directions.
    for (uint64_t i = 0; i < area; ++i)
        r[i] = (r[i] + columns[i]) * 0.5f;
    float lowest = r[0], highest = r[0];
    for (uint64_t i = 0; i < area; ++i)
    {
        lowest = std::min(lowest, r[i]);
        highest = std::max(highest, r[i]);
    }
    // A flat result has no range to stretch and becomes all zero instead of dividing by zero.
    // Heights from -2 to 3 give a stretch of 51, so height 0 is stored as 102.
    const float stretch = highest > lowest ? 255.0f / (highest - lowest) : 0.0f;

    LockedImage target;
    if (CreatePlainBuffer(pDst, kFormatGray, 8, w, h) != 0 || target.Lock(pDst, kLockReadWrite) == nullptr)
        return nullptr;
    for (int32_t y = 0; y < h; ++y)
    {
        uint8_t *out = target.Row(y);
        const float *in = r + static_cast<size_t>(y) * w;
        for (int32_t x = 0; x < w; ++x)
            out[x] = ClampByte(std::lrint((in[x] - lowest) * stretch));
    }
    return pDst;
}

// Panorama from a cube map

int k3dMakePanoramaFromCubeMap(KGLImageObject *pDst, int32_t nWidth, int32_t nHeight, KGLImageObject *pCubeMap)
{
    if (pDst == nullptr || pCubeMap == nullptr || nWidth < 1 || nHeight < 1 ||
        static_cast<uint32_t>(nWidth) > kglMaxImageSide || static_cast<uint32_t>(nHeight) > kglMaxImageSide)
        return 1;
    struct Face
    {
        std::unique_ptr<KGLImageObject> reference;
        LockedImage lock;
        K3DImageSampler sampler;
    };
    // Each face's lock goes before its reference (members in reverse).
    Face faces[6];
    // All six faces are locked and checked before the destination is made, and a single missing or
    // non-32-bit face fails the call.
    for (int i = 0; i < 6; ++i)
    {
        faces[i].reference.reset(pCubeMap->NewReference(nullptr, i, 0));
        if (faces[i].reference == nullptr || faces[i].lock.Lock(faces[i].reference.get(), kLockRead) == nullptr)
            return 1;
        if (faces[i].sampler.SetBuffer(faces[i].lock.Info(), faces[i].lock.Bits()) != 0)
            return 1;
    }

    LockedImage target;
    if (CreatePlainBuffer(pDst, kFormatRGB, 32, nWidth, nHeight) != 0 || target.Lock(pDst, kLockWrite) == nullptr)
        return 1;
    const float c = static_cast<float>(1.0 / std::sqrt(2.0));
    for (int32_t j = 0; j < nHeight; ++j)
    {
        // Angles are taken at pixel centres, so theta never reaches 0 or pi and s stays above
        // zero. y runs from near -1 in the top row to near 1 in the bottom row.
        const double theta = kPi * (j + 0.5) / nHeight;
        const float y = -RoundedCos(theta), s = RoundedSin(theta);
        uint32_t *out = reinterpret_cast<uint32_t *>(target.Row(j));
        for (int32_t k = 0; k < nWidth; ++k)
        {
            const double phi = 2.0 * kPi * (k + 0.5) / nWidth;
            const float e = -RoundedCos(phi), t = RoundedSin(phi);
            const float X = e * s, Z = t * s;
            int face;
            float m, a, b = y;
            // The four side faces each take a quarter turn of phi: face 0 around the left and
            // right edges, 5 at a quarter of the width, 3 in the middle, 2 at three quarters. m is
            // the distance along the face's axis; a and b are the coordinates across and down.
            if (e < -c)
            {
                face = 0;
                m = -X;
                a = Z;
            }
            else if (e > c)
            {
                face = 3;
                m = X;
                a = -Z;
            }
            else if (t < 0)
            {
                face = 2;
                m = -Z;
                a = -X;
            }
            else
            {
                face = 5;
                m = Z;
                a = X;
            }
            // Dividing by 2m projects the direction onto a face reaching from -0.5 to 0.5. In
            // every branch m is at least about 0.707 * s, so it is not zero.
            float q = 0.5f / m;
            // A projected height beyond half a face means the ray leaves through the top or
            // bottom, so it is projected again along y. With theta 30 degrees and phi 90 degrees,
            // y = -0.866 and m = 0.5, so y * q = -0.866 selects face 4; q becomes 0.577 and b =
            // 0.5, placing v at 0.789 of the height.
            if (y * q < -0.5f)
            {
                face = 4;
                q = 0.5f / -y;
                a = X;
                b = Z;
            }
            else if (y * q > 0.5f)
            {
                face = 1;
                q = 0.5f / y;
                a = X;
                b = -Z;
            }
            const K3DImageSampler &sampler = faces[face].sampler;
            const float u = static_cast<float>(sampler.width) * (q * a + 0.5f);
            const float v = static_cast<float>(sampler.height) * (q * b + 0.5f);
            sampler.SampleBilinear(u, v, out[k]);
        }
    }
    return 0;
}

// Dual-hemisphere map from a panorama

int k3dMakeHemisphereMapFromPanorama(KGLImageObject *pDst, int32_t nSize, double degRotation, KGLImageObject *pPanorama)
{
    // Below 2 the disc has no radius to divide by.
    if (pDst == nullptr || pPanorama == nullptr || nSize < 2 ||
        2 * static_cast<uint64_t>(nSize) > static_cast<uint64_t>(kglMaxImageSide))
        return 1;
    LockedImage source;
    if (source.Lock(pPanorama, kLockRead) == nullptr)
        return 1;
    K3DImageSampler sampler;
    if (sampler.SetBuffer(source.Info(), source.Bits()) != 0 || sampler.width < 1 || sampler.height < 1)
        return 1;

    LockedImage target;
    if (CreatePlainBuffer(pDst, kFormatRGB, 32, nSize, 2 * nSize) != 0 || target.Lock(pDst, kLockWrite) == nullptr)
        return 1;
    const double rotation = degRotation * kPi / 180.0;
    const float cr = RoundedCos(rotation), sr = RoundedSin(rotation);
    // These half extents turn a range of -1..1 into 0..width - 1 and 0..height - 1, matching the
    // sampler, whose texels sit on whole coordinates.
    const float cu = static_cast<float>(sampler.width - 1) * 0.5f;
    const float cv = static_cast<float>(sampler.height - 1) * 0.5f;
    const float c = static_cast<float>(nSize - 1) * 0.5f;
    const float pi = static_cast<float>(kPi);
    for (int32_t i = 0; i < 2 * nSize; ++i)
    {
        // The first nSize rows take negative elevations, which lead to the top half of the
        // panorama; the remaining rows take the bottom half.
        const float sigma = i < nSize ? -1.0f : 1.0f;
        const int32_t r = i < nSize ? i : i - nSize;
        const float ty = (static_cast<float>(r) - c) / c;
        uint32_t *out = reinterpret_cast<uint32_t *>(target.Row(i));
        for (int32_t j = 0; j < nSize; ++j)
        {
            const float tx = (static_cast<float>(j) - c) / c;
            const float rho = static_cast<float>(std::sqrt(static_cast<double>(tx * tx + ty * ty)));
            // Pixels outside the disc are treated as lying on its rim. They get elevation 0 and
            // take the horizon colour of their own direction, so the corners are filled too.
            const float m = std::min(rho, 1.0f);
            const float z = static_cast<float>(std::sqrt(static_cast<double>(1.0f - m * m)));
            const float elevation = static_cast<float>(std::asin(static_cast<double>(sigma * z)));
            // The disc's centre reaches the first or last row of the panorama and its rim the
            // middle row. For rho = 0.6 in the upper disc, z = 0.8 and the elevation is -0.927, so
            // v = 0.41 * cv.
            const float v = (1.0f + elevation * 2.0f / pi) * cv;
            float u = 0.0f;
            // The centre has no direction, so its angle is not computed and column 0 stands for
            // the pole.
            if (rho != 0.0f)
            {
                const float angle = static_cast<float>(
                    std::atan2(static_cast<double>(ty * cr + tx * sr), static_cast<double>(tx * cr - ty * sr)));
                // The rotated point's angle runs from -pi to pi and maps to columns 0 to width -
                // 1, with angle 0 at the middle column.
                u = (angle / pi + 1.0f) * cu;
            }
            sampler.SampleBilinear(u, v, out[j]);
        }
    }
    return 0;
}

} // namespace KovaraGL
