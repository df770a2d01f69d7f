#include "common/kovaragl/kgl_image_encoder.h"

#include "codec/kgl_huffman_context.h"
#include "codec/kgl_qorda_context.h"
#include "common/kovaragl/kgl_image_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLImageEncoder, NSLObject)

namespace Qorda {

namespace {

struct PresetRow
{
    KGLImageEncoder::Parameters parameters;
    uint32_t transformation;
    uint32_t samplingFlags;
};

constexpr PresetRow kPresets[KGLImageEncoder::kPresetCount] = {
    {{1, 0.5f, 0.35f, 0.3f, 0.25f, 0.2f, 0.2f, 0, 0, 64, 64, 288, 1.5f, 1.0f, 0, 0}, qdiTransformDct, qdiSampling444},
    {{1, 0.25f, 0.2f, 0.06f, 0.05f, 0.03f, 0.025f, 0, 0, 64, 64, 288, 1.5f, 1.0f, 0, 0}, qdiTransformDct, qdiSampling411},
    {{1, 0.2f, 0.18f, 0.05f, 0.04f, 0.025f, 0.02f, 1, 1, 63, 63, 288, 1.2f, 0.85f, 0, 0}, qdiTransformDct, qdiSampling411},
    {{1, 0.15f, 0.1f, 0.04f, 0.025f, 0.02f, 0.01f, 1, 1, 43, 43, 320, 1.2f, 0.85f, 8000, 6000}, qdiTransformDct, qdiSampling411},
    {{1, 0.15f, 0.1f, 0.03f, 0.02f, 0.02f, 0.01f, 1, 1, 36, 36, 384, 1.0f, 0.7f, 6000, 4000}, qdiTransformDct, qdiSampling411},
    {{1, 0.12f, 0.09f, 0.02f, 0.02f, 0.01f, 0.01f, 1, 1, 28, 28, 384, 0.9f, 0.6f, 4000, 3000}, qdiTransformLot, qdiSampling411},
    {{1, 0.12f, 0.09f, 0.02f, 0.02f, 0.01f, 0.01f, 2, 2, 28, 28, 384, 0.9f, 0.6f, 3000, 2000}, qdiTransformLot, qdiSampling411},
};

} // namespace

void KGLImageEncoder::Parameters::SetDefault()
{
    *this = Parameters{0, 0.5f, 0.3f, 0.25f, 0.2f, 0.25f, 0.2f, 0, 0, 64, 64, 288, 1.0f, 0.9f, 0, 0};
}

void KGLImageEncoder::Parameters::LoadPreset(int level, QDIImageInfo &info)
{
    if (level < 0 || level >= kPresetCount)
        return;
    const PresetRow &row = kPresets[level];
    *this = row.parameters;
    info.version = qdiVersionLossy;
    info.transformation = row.transformation;
    info.architecture = qdiArchitectureGamma;
    info.samplingFlags = row.samplingFlags;
    info.blockingDegree = 3;
}

namespace {

constexpr int kLoadedPlanes = 4;

template <typename Plane> void ForEachSourcePixel(KGLImageEncoder &e, Plane plane)
{
    for (int y = 0; y < e.currentHeight; ++y) {
        const uint8_t *line = e.source + static_cast<intptr_t>(y) * e.linePitch;
        for (int x = 0; x < e.currentWidth; ++x)
            plane(line + static_cast<intptr_t>(x) * e.pixelPitch, y * e.blockSide + x);
    }
}

void Load8(KGLImageEncoder &e)
{
    ForEachSourcePixel(e, [&](const uint8_t *p, int i) { e.blockBuffer[i] = p[0]; });
}

void Load16(KGLImageEncoder &e)
{
    const int a = e.blockArea;
    ForEachSourcePixel(e, [&](const uint8_t *p, int i) {
        const uint32_t word = p[0] | (uint32_t(p[1]) << 8);
        e.blockBuffer[i] = static_cast<uint8_t>(word & 0x1F);
        e.blockBuffer[a + i] = static_cast<uint8_t>((word >> 5) & 0x1F);
        e.blockBuffer[2 * a + i] = static_cast<uint8_t>((word >> 10) & 0x1F);
    });
}

// Bytes 0 .. 2 of a pixel go to planes (A, B, C), byte 3 to plane 3.
template <int Planes, int A, int B, int C> void LoadBytes(KGLImageEncoder &e)
{
    const int a = e.blockArea;
    ForEachSourcePixel(e, [&](const uint8_t *p, int i) {
        e.blockBuffer[A * a + i] = p[0];
        e.blockBuffer[B * a + i] = p[1];
        e.blockBuffer[C * a + i] = p[2];
        if (Planes == 4)
            e.blockBuffer[3 * a + i] = p[3];
    });
}

uint32_t Estimate(const uint8_t *bytes, int32_t n)
{
    return KGLGammaEncodeContext::EstimateGammaCodeBytes(bytes, static_cast<uint32_t>(n));
}

} // namespace

KGLImageEncoder::KGLImageEncoder()
{
    m_parameters.SetDefault();
}

KGLImageEncoder::~KGLImageEncoder()
{
    Release();
}

struct KGLImageEncoder::LossyState
{
};

void KGLImageEncoder::Release()
{
    FreeBlockState();
    delete[] workBuffer;
    workBuffer = nullptr;
    delete m_lossy;
    m_lossy = nullptr;
    macroblockTypes = nullptr;
    motionVectors = nullptr;
    motionMacroblocks = 0;
    referencesUsed = 0;
    m_initialized = false;
}

int KGLImageEncoder::InitializeLossy()
{
    return 1;
}

int KGLImageEncoder::EncodeLossy(const KovaraGL::KGLImageInfo &, const uint8_t *, KGLEncodeBitStream *, uint32_t)
{
    return 1;
}

int KGLImageEncoder::EstimateMotion(KovaraGL::KGLImageBuffer *, const KovaraGL::KGLImageBuffer *, int32_t &error,
                                    const KovaraGL::KGLImageBuffer *)
{
    error = 0;
    return 1;
}

const int8_t *KGLImageEncoder::GetCoefficientBytes() const
{
    return nullptr;
}

const int8_t *KGLImageEncoder::GetScaleCodes() const
{
    return nullptr;
}

const uint8_t *KGLImageEncoder::GetBaseTables() const
{
    return nullptr;
}

int KGLImageEncoder::Initialize(const QDIImageInfo &header)
{
    Release();
    if (SetUpGeometry(header) != 0)
        return 1;
    if (header.IsLossy()) {
        if (InitializeLossy() != 0) {
            Release();
            return 1;
        }
        m_initialized = true;
        return 0;
    }
    workBuffer = AllocateZeroed<uint8_t>(static_cast<uint64_t>(kLoadedPlanes) * blockArea * 3);
    if (AllocateLosslessState() != 0 || workBuffer == nullptr) {
        Release();
        return 1;
    }
    m_initialized = true;
    return 0;
}

int KGLImageEncoder::OnEncodedBlock(const KovaraGL::KGLImageRect &)
{
    return 0;
}

// A formatBGR source's first three bytes are planes 2, 1, 0, as the
// decoder's stores write them.
KGLImageEncoder::LosslessInputFunction KGLImageEncoder::GetLosslessInputFunction(uint32_t format,
                                                                                 uint32_t bitsPerPixel, uint32_t)
{
    const bool bgr = (format & KovaraGL::formatTypeMask) == KovaraGL::formatBGR;
    const bool alpha = (info.formatType & KovaraGL::formatFlagAlpha) != 0;
    switch (bitsPerPixel) {
    case 8:
        return Load8;
    case 16:
        return Load16;
    case 24:
        return bgr ? LoadBytes<3, 2, 1, 0> : LoadBytes<3, 0, 1, 2>;
    case 32:
        if (alpha)
            return bgr ? LoadBytes<4, 2, 1, 0> : LoadBytes<4, 0, 1, 2>;
        return bgr ? LoadBytes<3, 2, 1, 0> : LoadBytes<3, 0, 1, 2>;
    default:
        return nullptr;
    }
}

KGLImageEncoder::LosslessInputFunction KGLImageEncoder::GetLossyInputFunction(uint32_t format, uint32_t bitsPerPixel,
                                                                              uint32_t flags)
{
    return GetLosslessInputFunction(format, bitsPerPixel, flags);
}

uint8_t KGLImageEncoder::BuildLosslessBlock(int32_t blockIndex, uint32_t flags)
{
    const int w = blockSide, a = blockArea, n = symbolsPerBlock;
    const bool gamma = info.architecture == qdiArchitectureGamma;
    const uint32_t search = (flags >> 4) & 3;
    uint8_t *vertical = workBuffer;      // vertical difference alone
    uint8_t *both = workBuffer + n;      // then the horizontal one too
    std::memcpy(vertical, blockBuffer, static_cast<size_t>(n));
    for (int c = 0; c < channelCount; ++c) {
        uint8_t *plane = vertical + c * a;
        uint8_t *slice = lineBuffer + (static_cast<size_t>(blockIndex) * channelCount + c) * w;
        for (int k = w - 1; k >= 1; --k)
            for (int i = 0; i < w; ++i)
                plane[k * w + i] = static_cast<uint8_t>(plane[k * w + i] - plane[(k - 1) * w + i]);
        for (int i = 0; i < w; ++i) {
            const uint8_t last = blockBuffer[c * a + (w - 1) * w + i];
            plane[i] = static_cast<uint8_t>(plane[i] - slice[i]);
            slice[i] = last;
        }
    }
    std::memcpy(both, vertical, static_cast<size_t>(n));
    for (int r = 0; r < channelCount * w; ++r) {
        uint8_t *row = both + r * w;
        const uint8_t last = row[w - 1];
        for (int j = w - 1; j >= 1; --j)
            row[j] = static_cast<uint8_t>(row[j] - row[j - 1]);
        row[0] = static_cast<uint8_t>(row[0] - columnBuffer[r]);
        columnBuffer[r] = last;
    }
    if (channelCount < 3) {
        const bool gray = (info.formatType & KovaraGL::formatTypeMask) == KovaraGL::formatGray;
        if (!gray)
            std::memcpy(workBuffer, blockBuffer, static_cast<size_t>(n));
        else
            std::memmove(workBuffer, both, static_cast<size_t>(n));
        return gray ? 0xC0 : 0;
    }

    uint8_t prediction = 3;
    uint8_t *chosen = both;
    if (!gamma && (flags & 0x20) == 0 && search != 3 && Estimate(both, n) >= Estimate(vertical, n)) {
        prediction = 2;
        chosen = vertical;
    }
    if (search == 3) {
        std::memmove(workBuffer, chosen, static_cast<size_t>(n));
        return 0xC0;
    }
    // Decorrelation: strictly shorter candidates win.
    uint8_t *trial = workBuffer + 2 * n;
    uint32_t best = Estimate(chosen, n);
    int decorrelation = 0;
    static const int kAll[] = {5, 6, 7, 9, 10, 11, 13, 14, 15};
    static const int kShort[] = {7, 11, 15};
    const int *candidates = search != 0 ? kShort : kAll;
    const int count = search != 0 ? 3 : 9;
    for (int i = 0; i < count; ++i) {
        std::memcpy(trial, chosen, static_cast<size_t>(n));
        Decorrelate(trial, a, candidates[i], true);
        const uint32_t e = Estimate(trial, n);
        if (e < best) {
            best = e;
            decorrelation = candidates[i];
        }
    }
    Decorrelate(chosen, a, decorrelation, true);
    // Arrangement.
    int arrangement = 0;
    if (!gamma && (flags & 0x20) == 0) {
        auto tryTable = [&](int t) {
            for (int k = 0; k < n; ++k)
                trial[k] = chosen[arrangeTables[t][k]];
            const uint32_t e = Estimate(trial, n);
            if (e < best) {
                best = e;
                arrangement = t;
            }
        };
        if (search == 1) {
            tryTable(2);
            tryTable(arrangement == 2 ? 3 : 1);
        } else {
            for (int t = 1; t <= 3; ++t)
                tryTable(t);
        }
    }
    if (arrangement != 0) {
        for (int k = 0; k < n; ++k)
            trial[k] = chosen[arrangeTables[arrangement][k]];
        std::memcpy(workBuffer, trial, static_cast<size_t>(n));
    } else {
        std::memmove(workBuffer, chosen, static_cast<size_t>(n));
    }
    return static_cast<uint8_t>(decorrelation | (arrangement << 4) | (prediction << 6));
}

int KGLImageEncoder::EncodeImage(const KovaraGL::KGLImageInfo &imageInfo, const void *pixels,
                                 KGLEncodeBitStream *bitStream, uint32_t flags)
{
    if (!m_initialized || pixels == nullptr || bitStream == nullptr)
        return 1;
    encodeFlags = flags;
    if (info.IsLossless())
        return EncodeLossless(imageInfo, static_cast<const uint8_t *>(pixels), bitStream, flags);
    return EncodeLossy(imageInfo, static_cast<const uint8_t *>(pixels), bitStream, flags);
}

int KGLImageEncoder::EncodeLossless(const KovaraGL::KGLImageInfo &imageInfo, const uint8_t *pixels,
                                    KGLEncodeBitStream *bitStream, uint32_t flags)
{
    const LosslessInputFunction load = GetLosslessInputFunction(imageInfo.format, imageInfo.depth, flags);
    if (load == nullptr)
        return 1;
    const int64_t imageHeight = info.height < 0 ? -static_cast<int64_t>(info.height) : info.height;
    int64_t sourceWidth = imageInfo.width;
    if (imageInfo.format & KovaraGL::formatFlagSideBySide)
        sourceWidth *= 2;
    if (sourceWidth < info.width || imageInfo.height < imageHeight)
        return 1;
    linePitch = imageInfo.pitchLine;
    pixelPitch = imageInfo.pitchPixel;
    if ((info.height < 0) != ((flags & qdiDecodeInvertRows) != 0)) {
        pixels += static_cast<intptr_t>(imageInfo.height - 1) * linePitch;
        linePitch = -linePitch;
    }

    const int32_t architecture = info.architecture;
    if ((architecture == qdiArchitectureHuffman && operationTree == nullptr) ||
        (architecture == qdiArchitectureArithmetic && operationModel == nullptr))
        return 1;
    KGLHuffmanEncodeContext coder(bitStream); // also the gamma coder
    KGLQordaEncodeContext arithmetic(bitStream);
    const uint32_t head = architecture == qdiArchitectureGamma     ? 0x01000000u
                          : architecture == qdiArchitectureHuffman ? 0x08000008u
                                                                   : 0x10000008u;
    bitStream->PutBits(head, 32);
    bitStream->PutBits(0, 1);
    if (architecture == qdiArchitectureHuffman) {
        KGLHuffmanEncodeContext::ResetTree(operationTree);
        if (coder.PrepareHuffmanTrees(1) != 0)
            return 1;
    } else if (architecture == qdiArchitectureArithmetic) {
        operationModel->Initialize();
        if (arithmetic.PrepareEncoder() != 0)
            return 1;
    }

    std::memset(lineBuffer, 0, static_cast<size_t>(blocksAcross) * blockSide * channelCount);
    const uint32_t n = static_cast<uint32_t>(symbolsPerBlock);
    for (int32_t by = 0; by < blocksDown; ++by) {
        std::memset(columnBuffer, 0, static_cast<size_t>(channelCount) * blockSide);
        const int64_t y = static_cast<int64_t>(by) * blockSide;
        currentHeight = static_cast<int32_t>(std::min<int64_t>(blockSide, imageHeight - y));
        source = pixels + static_cast<intptr_t>(y * linePitch);
        for (int32_t bx = 0; bx < blocksAcross; ++bx) {
            const int32_t x = bx * blockSide;
            currentWidth = std::min(blockSide, info.width - x);
            if (currentWidth < blockSide || currentHeight < blockSide)
                std::memset(blockBuffer, 0, static_cast<size_t>(kLoadedPlanes) * blockArea);
            load(*this);
            const uint8_t op = BuildLosslessBlock(bx, flags);
            uint32_t written;
            if (architecture == qdiArchitectureGamma) {
                if (channelCount >= 3)
                    bitStream->PutBits(static_cast<uint32_t>(op) << 28, 4);
                written = coder.EncodeGammaCodeBytes(workBuffer, n);
            } else if (architecture == qdiArchitectureHuffman) {
                if (channelCount >= 3 && coder.EncodeSymbol(operationTree, op) != 0)
                    return 1;
                written = coder.EncodeSymbols(workBuffer, n);
            } else {
                if (channelCount >= 3)
                    arithmetic.EncodeSymbol(operationModel, op);
                written = arithmetic.EncodeQordaCodeBytes(workBuffer, n);
            }
            if (written != n || bitStream->HasFailed())
                return 1;
            const int stop = OnEncodedBlock(KovaraGL::KGLImageRect{x, static_cast<int32_t>(y), currentWidth, currentHeight});
            if (stop != 0)
                return stop;
            source += static_cast<intptr_t>(pixelPitch) * blockSide;
        }
    }
    const int flushed = architecture == qdiArchitectureArithmetic ? arithmetic.Flush() : coder.Flush();
    return flushed != 0 ? 1 : 0;
}

namespace {

int32_t StepOf(float v)
{
    if (v <= 0.0001f)
        return 256;
    const float step = std::nearbyint(1.0f / v);
    return step < 1.0f ? 1 : step > 256.0f ? 256 : static_cast<int32_t>(step);
}

bool SameLayout(const KovaraGL::KGLImageBuffer *a, const KovaraGL::KGLImageBuffer *b)
{
    return a != nullptr && b != nullptr && a->ptrBuffer != nullptr && b->ptrBuffer != nullptr && a->width == b->width &&
           a->height == b->height && a->depth == b->depth && (a->depth == 24 || a->depth == 32) &&
           a->pitchPixel >= static_cast<int32_t>(a->depth / 8) && b->pitchPixel >= static_cast<int32_t>(b->depth / 8);
}

// Calls fn(pa, pb) for every pixel of two views of one layout.
template <typename Fn> void ForEachPixelPair(const KovaraGL::KGLImageBuffer *a, const KovaraGL::KGLImageBuffer *b, Fn fn)
{
    for (int32_t y = 0; y < a->height; ++y) {
        uint8_t *pa = a->ptrBuffer + static_cast<intptr_t>(y) * a->pitchLine;
        const uint8_t *pb = b->ptrBuffer + static_cast<intptr_t>(y) * b->pitchLine;
        for (int32_t x = 0; x < a->width; ++x, pa += a->pitchPixel, pb += b->pitchPixel)
            fn(x, pa, pb);
    }
}

} // namespace

void KGLImageEncoder::BuildQuantiserTables(const Parameters &p, float scale, bool lapped, float inverse[2][64],
                                           uint8_t base[2][64])
{
    const float quality[2][3] = {{p.lumaQuality0 * scale, p.lumaQuality1 * scale, p.lumaQuality2 * scale},
                                 {p.chromaQuality0 * scale, p.chromaQuality1 * scale, p.chromaQuality2 * scale}};
    for (int t = 0; t < 2; ++t) {
        const float q0 = quality[t][0], q1 = quality[t][1], q2 = quality[t][2];
        float value[64];
        for (int n = 0; n < 64; ++n) {
            const int r = n >> 3, c = n & 7, d = r + c;
            const float f = d <= 6 ? q0 + (q1 - q0) * std::pow(d / 6.0f, 0.7f) : q1 + (q2 - q1) * d / 8.0f;
            const float w = d == 0 ? 1.0f : (float(r) / d) * (float(r) / d) + (float(c) / d) * (float(c) / d);
            value[n] = f * w;
        }
        if (lapped)
            for (int n = 0; n < 64; ++n) {
                const int position = kZigzagScan[n];
                const int r = position >> 3, c = position & 7;
                if (r & 1)
                    value[n] *= (c & 1) ? 1.75f : 1.4f;
            }
        for (int n = 0; n < 64; ++n) {
            const int32_t step = StepOf(value[n]);
            inverse[t][n] = 1.0f / static_cast<float>(step);
            base[t][n] = static_cast<uint8_t>(step - 1);
        }
    }
}

void KGLImageEncoder::AverageImages(KovaraGL::KGLImageBuffer *destination, const KovaraGL::KGLImageBuffer *a,
                                    const KovaraGL::KGLImageBuffer *b)
{
    if (!SameLayout(destination, a) || !SameLayout(a, b))
        return;
    const int bytes = static_cast<int>(a->depth / 8);
    for (int32_t y = 0; y < a->height; ++y) {
        uint8_t *d = destination->ptrBuffer + static_cast<intptr_t>(y) * destination->pitchLine;
        const uint8_t *pa = a->ptrBuffer + static_cast<intptr_t>(y) * a->pitchLine;
        const uint8_t *pb = b->ptrBuffer + static_cast<intptr_t>(y) * b->pitchLine;
        for (int32_t x = 0; x < a->width; ++x, d += destination->pitchPixel, pa += a->pitchPixel, pb += b->pitchPixel)
            for (int k = 0; k < bytes; ++k)
                d[k] = static_cast<uint8_t>((pa[k] + pb[k]) >> 1);
    }
}

int32_t KGLImageEncoder::SubtractPrediction(KovaraGL::KGLImageBuffer *current, const KovaraGL::KGLImageBuffer *prediction)
{
    if (!SameLayout(current, prediction))
        return 512;
    const int planes = current->depth == 32 && (current->format & KovaraGL::formatFlagAlpha) ? 4 : 3;
    const int bytes = static_cast<int>(current->depth / 8);
    int32_t largest = 0;
    int32_t previous[4] = {0, 0, 0, 0};
    ForEachPixelPair(current, prediction, [&](int32_t x, uint8_t *c, const uint8_t *p) {
        for (int k = 0; k < bytes; ++k) {
            const int32_t residual = (int32_t(c[k]) - int32_t(p[k])) / 2;
            c[k] = static_cast<uint8_t>(static_cast<int8_t>(residual));
            if (k < planes) {
                if (x > 0)
                    largest = std::max(largest, std::abs(residual - previous[k]));
                previous[k] = residual;
            }
        }
    });
    return largest;
}

void KGLImageEncoder::HalveImage(KovaraGL::KGLImageBuffer *image)
{
    if (image == nullptr || image->ptrBuffer == nullptr || image->pitchPixel <= 0)
        return;
    ForEachPixelPair(image, image, [&](int32_t, uint8_t *p, const uint8_t *) {
        for (int32_t k = 0; k < image->pitchPixel && k < 4; ++k)
            p[k] = static_cast<uint8_t>(p[k] >> 1);
    });
}

} // namespace Qorda
