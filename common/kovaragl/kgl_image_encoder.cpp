/*
 * Codes pictures into QDI frames, either as exact difference blocks or as quantised transform
 * coefficients. Initialize fixes the geometry and buffers for one header, and EncodeImage may then
 * run once per picture. A lossless frame takes each block in raster order through load,
 * BuildLosslessBlock and the entropy coder. A lossy frame is transformed and quantised completely,
 * optionally requantised for size, and then written. EstimateMotion may run before a difference
 * frame: it turns the current picture into residuals in place and leaves types and vectors for the
 * next EncodeImage, which uses them up.
 */
#include "common/kovaragl/kgl_image_encoder.h"

#include "codec/kgl_huffman_context.h"
#include "codec/kgl_qorda_context.h"
#include "codec/qdi_encoder_presets.h"
#include "common/kovaragl/kgl_codec_kernels.h"
#include "common/kovaragl/kgl_image_decoder.h"
#include "common/kovaragl/kgl_transform_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLImageEncoder, NSLObject)

namespace Qorda {

// LoadPreset checks the level against kPresetCount but indexes g_qdiEncoderPresets, so the two
// sizes must agree or a valid level could read past the table.
static_assert(KGLImageEncoder::kPresetCount == kQDIEncoderPresetCount, "one preset table");
static_assert(sizeof(KGLImageEncoder::Parameters) == 64, "sixteen words");

// Returns the factor by which EncodeLossy multiplies all qualities for its second quantisation.
// Above 1 the steps shrink and the frame grows; below 1 it shrinks. With a minimum of 1000 bytes,
// a size of 500 gives 2 to the power 0.85, about 1.80; with a maximum of 1000, a size of 2000
// gives 0.5 to the power 0.8, about 0.57. The result stays between 0.125 and 32.
double KGLImageEncoder::SizeControlFactor(double size, const Parameters &parameters)
{
    const double minBytes = parameters.minFrameBytes, maxBytes = parameters.maxFrameBytes;
    // Limits that are equal or reversed switch size control off. The negated test also catches a
    // value that is not a number.
    if (!(minBytes < maxBytes))
        return 1.0;
    // A size of zero would divide by zero below, so it takes the largest factor directly.
    if (size < minBytes)
        return size <= 0.0 ? 32.0 : std::min(32.0, std::pow(minBytes / size, 0.85));
    if (size > maxBytes)
        return std::max(0.125, std::pow(maxBytes / size, 0.8));
    return 1.0;
}

// These values leave several steps idle: both size limits are 0, which disables size control, the
// dead zones are 0, which skips the thresholding, and the keep counts are 64, which cuts no
// coefficient. The initialiser is positional, so it depends on the order of the fields.
void KGLImageEncoder::Parameters::SetDefault()
{
    *this = Parameters{0, 0.5f, 0.3f, 0.25f, 0.2f, 0.25f, 0.2f, 0, 0, 64, 64, 288, 1.0f, 0.9f, 0, 0};
}

void KGLImageEncoder::Parameters::LoadPreset(int level, QDIImageInfo &info)
{
    // A level outside the table leaves both the parameters and the header as they were, and the
    // caller is not told.
    if (level < 0 || level >= kPresetCount)
        return;
    const QDIEncoderPreset &row = g_qdiEncoderPresets[level];
    *this = Parameters{row.flagsNewer,     row.quality[0],      row.quality[1],    row.quality[2],
                       row.quality[3],     row.quality[4],      row.quality[5],    row.deadZone[0],
                       row.deadZone[1],    row.keepCount[0],    row.keepCount[1],  row.word11,
                       row.diffFrameScale, row.bidirFrameScale, row.maxFrameBytes, row.minFrameBytes};
    // A preset also rewrites the coding fields of the header, so it has to be loaded before that
    // header goes to Initialize. Gamma is the one architecture that InitializeLossy accepts.
    info.version = qdiVersionLossy;
    info.transformation = row.transformation;
    info.architecture = qdiArchitectureGamma;
    info.samplingFlags = row.samplingFlags;
    info.blockingDegree = 3;
}

namespace {

// Planes reserved per block whatever the channel count, because the loaders for 24 and 32 bits
// write three or four planes without looking at channelCount.
constexpr int kLoadedPlanes = 4;

// Calls plane(pixel, index) for the currentWidth x currentHeight pixels that start at source. The
// index steps by blockSide per row even when the block is clipped, so with blockSide 8 the pixel
// (3, 2) has index 19. Places outside the clipped area are not written; the callers clear them or
// fill them by repetition.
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
    // The word is assembled from its bytes, low byte first, so the byte order of the host does not
    // matter. Three fields of five bits go to planes 0, 1 and 2 from the low end and the top bit
    // is dropped: 0x7C1F gives 31, 0, 31.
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
        // Planes is a template constant, so each instance either copies the fourth byte for every
        // pixel or leaves plane 3 alone.
        if (Planes == 4)
            e.blockBuffer[3 * a + i] = p[3];
    });
}

// The yardstick for every choice in BuildLosslessBlock. It measures gamma code length even when
// the Huffman or arithmetic coder writes the block, so for those two it ranks the candidates
// without giving their real size.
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

// Buffers that live from Initialize to Release. The float coefficients are kept beside the final
// bytes so that a frame can be quantised again with other tables without repeating the transform.
struct KGLImageEncoder::LossyState
{
    std::vector<float> coefficients; // per macroblock and block, 64 floats in zig-zag order
    std::vector<int8_t> bytes;       // per macroblock, the frame's coefficient bytes
    std::vector<int8_t> scales;      // two per macroblock
    std::vector<uint8_t> types;      // motion data, per macroblock of the image
    std::vector<int8_t> vectors;
    std::vector<float> horizontal, vertical; // overlap slots of the lapped transform
    int32_t slotsPerMacroblock = 0;
    float inverse[2][64] = {};
    uint8_t base[2][64] = {};
    bool coded = false; // a frame was coded since Initialize
};

// Returns the encoder to its state before Initialize. It may be called repeatedly, since each
// pointer is cleared once its memory is gone.
void KGLImageEncoder::Release()
{
    FreeBlockState();
    delete[] workBuffer;
    workBuffer = nullptr;
    delete m_lossy;
    m_lossy = nullptr;
    // These two point into vectors owned by m_lossy, so they are cleared here and must not be
    // freed by themselves.
    macroblockTypes = nullptr;
    motionVectors = nullptr;
    motionMacroblocks = 0;
    referencesUsed = 0;
    m_initialized = false;
}

// Null until a lossy frame has been quantised. The pointer leads into the encoder's own vector:
// the next frame overwrites the contents, and Release or Initialize ends its validity.
const int8_t *KGLImageEncoder::GetCoefficientBytes() const
{
    return m_lossy != nullptr && m_lossy->coded ? m_lossy->bytes.data() : nullptr;
}

const int8_t *KGLImageEncoder::GetScaleCodes() const
{
    return m_lossy != nullptr && m_lossy->coded ? m_lossy->scales.data() : nullptr;
}

const uint8_t *KGLImageEncoder::GetBaseTables() const
{
    return m_lossy != nullptr && m_lossy->coded ? &m_lossy->base[0][0] : nullptr;
}

int KGLImageEncoder::Initialize(const QDIImageInfo &header)
{
    // Dropping the old state first lets one encoder be initialised again for another header.
    // Failures after the geometry is set release everything once more, so no half-built encoder
    // passes the m_initialized test.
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
    // Three work areas in one allocation: the vertical difference, the vertical and horizontal
    // difference, and the trial block. BuildLosslessBlock spaces them symbolsPerBlock apart, so
    // that count may not exceed four planes of blockArea bytes.
    workBuffer = AllocateZeroed<uint8_t>(static_cast<uint64_t>(kLoadedPlanes) * blockArea * 3);
    if (AllocateLosslessState() != 0 || workBuffer == nullptr) {
        Release();
        return 1;
    }
    m_initialized = true;
    return 0;
}

// The default hook lets the coding run on. Any other value from an override ends EncodeImage at
// once and becomes its return value.
int KGLImageEncoder::OnEncodedBlock(const KovaraGL::KGLImageRect &)
{
    return 0;
}

// A formatBGR source's first three bytes are planes 2, 1, 0, as the
// decoder's stores write them.
KGLImageEncoder::LosslessInputFunction KGLImageEncoder::GetLosslessInputFunction(uint32_t format,
                                                                                 uint32_t bitsPerPixel, uint32_t)
{
    // The byte order comes from the source picture, but whether a fourth plane is loaded comes
    // from the header. A 32-bit source under a header without alpha therefore loses its fourth
    // byte.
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

// Turns blockBuffer into the n symbols at the start of workBuffer and returns the operation code
// that describes how. Bits 0 to 3 hold the decorrelation, 4 and 5 the arrangement, 6 and 7 the
// prediction: decorrelation 7, arrangement 2 and prediction 3 give 0xE7. It reads and updates
// lineBuffer and columnBuffer, so it must be called exactly once per block, left to right and top
// to bottom.
uint8_t KGLImageEncoder::BuildLosslessBlock(int32_t blockIndex, uint32_t flags)
{
    const int w = blockSide, a = blockArea, n = symbolsPerBlock;
    const bool gamma = info.architecture == qdiArchitectureGamma;
    // The effort of the search. 0 tries nine decorrelations and three arrangements, 1 tries three
    // and two, 2 tries three decorrelations and no arrangement, and 3 tries nothing. The tests on
    // 0x20 below look at the upper of these two bits, so they separate 0 and 1 from 2 and 3.
    const uint32_t search = (flags >> 4) & 3;
    uint8_t *vertical = workBuffer;      // vertical difference alone
    uint8_t *both = workBuffer + n;      // then the horizontal one too
    std::memcpy(vertical, blockBuffer, static_cast<size_t>(n));
    for (int c = 0; c < channelCount; ++c) {
        uint8_t *plane = vertical + c * a;
        // The bottom row of the block above, kept per block column and channel. With three
        // channels and blockSide 8, channel 1 of column 2 starts at (2 * 3 + 1) * 8 = 56.
        uint8_t *slice = lineBuffer + (static_cast<size_t>(blockIndex) * channelCount + c) * w;
        // Works from the bottom row up, so that the row being subtracted still holds its original
        // pixels.
        for (int k = w - 1; k >= 1; --k)
            for (int i = 0; i < w; ++i)
                plane[k * w + i] = static_cast<uint8_t>(plane[k * w + i] - plane[(k - 1) * w + i]);
        for (int i = 0; i < w; ++i) {
            // The last row is taken from blockBuffer because the copy in plane has already become
            // differences. It must be read before slice is replaced, and slice must be used before
            // that, or the block would be predicted from itself.
            const uint8_t last = blockBuffer[c * a + (w - 1) * w + i];
            plane[i] = static_cast<uint8_t>(plane[i] - slice[i]);
            slice[i] = last;
        }
    }
    // The horizontal difference is taken of the vertical differences, not of the pixels, so
    // columnBuffer carries vertical differences from block to block.
    std::memcpy(both, vertical, static_cast<size_t>(n));
    for (int r = 0; r < channelCount * w; ++r) {
        uint8_t *row = both + r * w;
        // The right end of the row is saved before it is changed, and the loop runs right to left
        // for the same reason. A row 10, 12, 15 after a carried 8 becomes 2, 2, 3 and carries 15
        // on. The carry is updated even if the vertical difference alone is chosen later.
        const uint8_t last = row[w - 1];
        for (int j = w - 1; j >= 1; --j)
            row[j] = static_cast<uint8_t>(row[j] - row[j - 1]);
        row[0] = static_cast<uint8_t>(row[0] - columnBuffer[r]);
        columnBuffer[r] = last;
    }
    // With one or two channels there is no search: a gray block takes both differences, any other
    // block is stored as loaded. The format alone decides this, which is why EncodeLossless writes
    // no operation code for such blocks.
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
    // The vertical difference alone competes only for the Huffman and arithmetic coders at efforts
    // 0 and 1, and it wins a tie. Otherwise the code stays at prediction 3, which the gamma path
    // needs because it writes just the low four bits of the operation.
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
    // The block without decorrelation sets the mark. The same running best then serves the
    // arrangements, so each stage has to improve on the result of the one before.
    uint32_t best = Estimate(chosen, n);
    int decorrelation = 0;
    static const int kAll[] = {5, 6, 7, 9, 10, 11, 13, 14, 15};
    static const int kShort[] = {7, 11, 15};
    const int *candidates = search != 0 ? kShort : kAll;
    const int count = search != 0 ? 3 : 9;
    for (int i = 0; i < count; ++i) {
        // Each candidate starts from a fresh copy, because Decorrelate works in place and chosen
        // must stay unchanged until the winner is known.
        std::memcpy(trial, chosen, static_cast<size_t>(n));
        Decorrelate(trial, a, candidates[i], true);
        const uint32_t e = Estimate(trial, n);
        if (e < best) {
            best = e;
            decorrelation = candidates[i];
        }
    }
    // The winner is now applied to chosen itself, which is what the arrangement trials below read
    // from.
    Decorrelate(chosen, a, decorrelation, true);
    // Arrangement.
    int arrangement = 0;
    if (!gamma && (flags & 0x20) == 0) {
        // Tries permutation t and keeps it if it is strictly shorter, changing best and
        // arrangement through the captured references. Calls therefore build on each other.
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
            // The first trial steers the second: if table 2 was an improvement, 3 is tried next,
            // otherwise 1. That is two estimates in place of three.
            tryTable(2);
            tryTable(arrangement == 2 ? 3 : 1);
        } else {
            for (int t = 1; t <= 3; ++t)
                tryTable(t);
        }
    }
    // The winner is gathered again because trial holds whichever table was tried last. It goes
    // through trial and not straight into workBuffer, since chosen may be workBuffer and a
    // permutation in place would overwrite symbols before they are read.
    if (arrangement != 0) {
        for (int k = 0; k < n; ++k)
            trial[k] = chosen[arrangeTables[arrangement][k]];
        std::memcpy(workBuffer, trial, static_cast<size_t>(n));
    } else {
        // When the vertical difference was chosen, source and destination are the same memory,
        // which memmove allows and memcpy does not.
        std::memmove(workBuffer, chosen, static_cast<size_t>(n));
    }
    return static_cast<uint8_t>(decorrelation | (arrangement << 4) | (prediction << 6));
}

int KGLImageEncoder::EncodeImage(const KovaraGL::KGLImageInfo &imageInfo, const void *pixels,
                                 KGLEncodeBitStream *bitStream, uint32_t flags)
{
    // A lossless or lossy frame can be coded only after a successful Initialize, and this is the
    // one place where that is checked before the buffers are used.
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
    // Taken to 64 bits before the sign is changed, because the lowest 32-bit value has no positive
    // counterpart.
    const int64_t imageHeight = info.height < 0 ? -static_cast<int64_t>(info.height) : info.height;
    QDIImageView view;
    // The source may be larger than the header's size, in which case the excess is ignored, but it
    // may not be smaller, or blocks would be read past its end.
    if (SetUpImageView(imageInfo, pixels, flags, view) != 0 || view.width < info.width || view.height < imageHeight)
        return 1;

    const int32_t architecture = info.architecture;
    if ((architecture == qdiArchitectureHuffman && operationTree == nullptr) ||
        (architecture == qdiArchitectureArithmetic && operationModel == nullptr))
        return 1;
    KGLHuffmanEncodeContext coder(bitStream); // also the gamma coder
    KGLQordaEncodeContext arithmetic(bitStream);
    const uint32_t head = architecture == qdiArchitectureGamma     ? 0x01000000u
                          : architecture == qdiArchitectureHuffman ? 0x08000008u
                                                                   : 0x10000008u;
    // The frame starts with a 32-bit head that tells the architectures apart, followed by a single
    // zero bit. The coders below write after these, so the order may not change.
    bitStream->PutBits(head, 32);
    bitStream->PutBits(0, 1);
    if (architecture == qdiArchitectureHuffman) {
        // The operation tree, like the model below, is reset for each frame, so that what earlier
        // frames taught it does not influence this one.
        KGLHuffmanEncodeContext::ResetTree(operationTree);
        if (coder.PrepareHuffmanTrees(1) != 0)
            return 1;
    } else if (architecture == qdiArchitectureArithmetic) {
        operationModel->Initialize();
        if (arithmetic.PrepareEncoder() != 0)
            return 1;
    }

    // The first block row is predicted from zeros. Without this the bottom rows of the previous
    // picture would leak into the new one.
    std::memset(lineBuffer, 0, static_cast<size_t>(blocksAcross) * blockSide * channelCount);
    const uint32_t n = static_cast<uint32_t>(symbolsPerBlock);
    for (int32_t by = 0; by < blocksDown; ++by) {
        // Likewise each block row starts against zeros at the left edge instead of continuing from
        // the right end of the row above.
        std::memset(columnBuffer, 0, static_cast<size_t>(channelCount) * blockSide);
        const int64_t y = static_cast<int64_t>(by) * blockSide;
        // The last block row may be lower than a full block: with height 100 and blockSide 16, row
        // 6 starts at 96 and has 4 lines.
        currentHeight = static_cast<int32_t>(std::min<int64_t>(blockSide, imageHeight - y));
        for (int32_t bx = 0; bx < blocksAcross; ++bx) {
            const int32_t x = bx * blockSide;
            source = LocateBlock(view, x, y);
            currentWidth = std::min(blockSide, info.width - x);
            // The loader fills just the visible part of a clipped block. The rest must be cleared,
            // or pixels of the previous block would be coded as padding.
            if (currentWidth < blockSide || currentHeight < blockSide)
                std::memset(blockBuffer, 0, static_cast<size_t>(kLoadedPlanes) * blockArea);
            load(*this);
            const uint8_t op = BuildLosslessBlock(bx, flags);
            uint32_t written;
            if (architecture == qdiArchitectureGamma) {
                // The shift leaves the low four bits of op at the top of the word, so 0xC7 is sent
                // as 7. The prediction and arrangement bits fall away; on the gamma path they are
                // fixed at 3 and 0.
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
            // A coder reports how many symbols it took. Anything short of the whole block counts
            // as failure, as does an error recorded by the stream itself.
            if (written != n || bitStream->HasFailed())
                return 1;
            // The hook receives the clipped size, not blockSide, and runs after the block's
            // symbols have been handed to the coder. Stopping here leaves the frame unfinished,
            // since the flush below is skipped.
            const int stop = OnEncodedBlock(KovaraGL::KGLImageRect{x, static_cast<int32_t>(y), currentWidth, currentHeight});
            if (stop != 0)
                return stop;
        }
    }
    // The gamma and Huffman paths share one coder object, so they share its flush as well.
    const int flushed = architecture == qdiArchitectureArithmetic ? arithmetic.Flush() : coder.Flush();
    return flushed != 0 ? 1 : 0;
}

namespace {

// Turns a quality into a whole quantiser step, about its reciprocal: 0.5 gives 2 and 0.3 gives 3.
// The range 1 to 256 matters because the tables store step - 1 in a byte.
int32_t StepOf(float v)
{
    // Also a quality that is not a number: the coarsest step.
    if (!(v > 0.0001f))
        return 256;
    const float step = std::nearbyint(1.0f / v);
    return step < 1.0f ? 1 : step > 256.0f ? 256 : static_cast<int32_t>(step);
}

// The condition for walking two pictures in step: both present, the same size and depth, 24 or 32
// bits, and pixels no closer together than their own bytes. Line pitches may differ, since each
// picture is stepped by its own.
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
        // The offset is computed in pointer width with the signed line pitch, so views whose lines
        // run upwards in memory work as well.
        uint8_t *pa = a->ptrBuffer + static_cast<intptr_t>(y) * a->pitchLine;
        const uint8_t *pb = b->ptrBuffer + static_cast<intptr_t>(y) * b->pitchLine;
        for (int32_t x = 0; x < a->width; ++x, pa += a->pitchPixel, pb += b->pitchPixel)
            fn(x, pa, pb);
    }
}

} // namespace

// Derives both quantiser tables from six qualities. Table 0 takes the luma values and table 1 the
// chroma values, and scale multiplies them all, which is how size control acts. The reciprocals in
// inverse and the bytes in base come from the same rounded step and therefore agree.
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
            // The weight is 1 along the axes and falls to 0.5 on the diagonal, where r and c are
            // equal. At d = 0 the division would be by zero, so that case is set apart.
            const float w = d == 0 ? 1.0f : (float(r) / d) * (float(r) / d) + (float(c) / d) * (float(c) / d);
            value[n] = f * w;
        }
        if (lapped)
            for (int n = 0; n < 64; ++n) {
                const int position = kZigzagScan[n];
                const int r = position >> 3, c = position & 7;
                // For the lapped transform, positions in odd rows get a higher quality and so a
                // finer step: 1.4 times in even columns, 1.75 times in odd ones.
                if (r & 1)
                    value[n] *= (c & 1) ? 1.75f : 1.4f;
            }
        for (int n = 0; n < 64; ++n) {
            // The step is rounded before its reciprocal is taken, so the quantiser divides by the
            // very step that base records. A value of 0.15 has the reciprocal 6.67, giving step 7
            // and the byte 6; step 256 becomes 255 and still fits.
            const int32_t step = StepOf(value[n]);
            inverse[t][n] = 1.0f / static_cast<float>(step);
            base[t][n] = static_cast<uint8_t>(step - 1);
        }
    }
}

// Writes the mean of two pictures byte by byte, rounding down, whereas AverageUp in the motion
// search rounds up: 3 and 4 give 3 here. If the three layouts differ nothing is written. The
// destination may be one of the sources, as each byte is read before it is replaced.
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

// Replaces current by half its difference from the prediction, stored as signed bytes. The result
// is the largest jump between horizontally neighbouring residuals, at most 254, so the 512
// returned for unlike layouts cannot be mistaken for a measurement.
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
            // Halving brings the range of -255 to 255 into -127 to 127, which fits a signed byte.
            // The division rounds towards zero: 10 against 15 gives -2, not -3.
            const int32_t residual = (int32_t(c[k]) - int32_t(p[k])) / 2;
            c[k] = static_cast<uint8_t>(static_cast<int8_t>(residual));
            // All bytes of a pixel are subtracted, but the fourth counts towards the result only
            // when the format carries alpha. The first pixel of a line has no left neighbour and
            // just sets previous.
            if (k < planes) {
                if (x > 0)
                    largest = std::max(largest, std::abs(residual - previous[k]));
                previous[k] = residual;
            }
        }
    });
    return largest;
}

// Halves the samples of an intra macroblock so that they share the scale of the halved residuals
// around them. The results are at most 127, so LoadLossyBlock reads them back as positive signed
// bytes.
void KGLImageEncoder::HalveImage(KovaraGL::KGLImageBuffer *image)
{
    if (image == nullptr || image->ptrBuffer == nullptr || image->pitchPixel <= 0)
        return;
    ForEachPixelPair(image, image, [&](int32_t, uint8_t *p, const uint8_t *) {
        for (int32_t k = 0; k < image->pitchPixel && k < 4; ++k)
            p[k] = static_cast<uint8_t>(p[k] >> 1);
    });
}

// ---------------------------------------------------------------------------
// Lossy frames.

namespace {

constexpr int kPlanes = 4;
constexpr int kArea = 64;

} // namespace

// One loaded 8 x 8 block of every plane, as floats.
struct KGLImageEncoder::LossyBlock
{
    float sample[kPlanes][kArea];
    bool present = false;
};

namespace {

// Position of block b of a macroblock: its plane, its place (c, r) in the
// 3 x 3 neighbourhood of loaded blocks (or -1 for a 4:1:1 chroma block, the
// mean of the centre 2 x 2), and its overlap slots.
struct BlockPlace
{
    int plane = 0;
    int c = 1, r = 1;
    bool chroma411 = false;
    int slot = 0;
    int i = 0, j = 0;
};

// Maps the block number to its samples and overlap slots. Under 4:4:4 each plane has four blocks
// in turn, so block 7 is plane 1, right column, lower row. Otherwise blocks 0 to 3 are plane 0, 4
// and 5 are the single chroma blocks, and 6 to 9 are plane 3. The slot numbers must stay below the
// slotsPerMacroblock set in InitializeLossy.
BlockPlace PlaceOf(int b, bool sampling444, bool lot)
{
    BlockPlace p;
    if (sampling444) {
        p.plane = b / 4;
        p.i = b & 1;
        p.j = (b >> 1) & 1;
        p.slot = 2 * p.plane;
        // Lapped frames place full-resolution blocks two blocks back (one
        // macroblock), and the transform's output lags one block, so their
        // input starts one block before the macroblock: under either
        // sampling, as the previous generation's coders do.
        p.c = (lot ? 0 : 1) + p.i;
        p.r = (lot ? 0 : 1) + p.j;
    } else if (b < 4 || b >= 6) {
        p.plane = b < 4 ? 0 : 3;
        const int q = b < 4 ? b : b - 6;
        p.i = q & 1;
        p.j = q >> 1;
        p.slot = b < 4 ? 0 : 4;
        // As under 4:4:4: the input starts one block before the macroblock.
        p.c = (lot ? 0 : 1) + p.i;
        p.r = (lot ? 0 : 1) + p.j;
    } else {
        p.plane = b - 3;
        p.chroma411 = true;
        p.slot = p.plane + 1;
    }
    return p;
}

// Selects the quantiser table and scale code of a block: 1 for planes 1 and 2, 0 for plane 0 and
// also for plane 3.
int TableOf(int b, bool sampling444)
{
    return sampling444 ? (b >= 4 && b < 12 ? 1 : 0) : (b >= 4 && b < 6 ? 1 : 0);
}

// A scale code counts half steps of a power of two, with odd codes 1.5 times the even code below.
// Code 3 divides by 2 * 1.5 = 3. Negative codes enlarge: -1 is 1 / (0.5 * 1.5), about 1.33, and -3
// is about 2.67. This relies on the right shift rounding down for negative codes.
float MultiplierOf(int code)
{
    const float power = std::ldexp(1.0f, code >> 1);
    return 1.0f / (power * ((code & 1) ? 1.5f : 1.0f));
}

// Saturates instead of wrapping, so a scaled coefficient of exactly 128 becomes 127 and not -128.
int8_t RoundToByte(float v)
{
    const float r = std::nearbyint(v);
    return static_cast<int8_t>(r < -128.0f ? -128 : r > 127.0f ? 127 : static_cast<int32_t>(r));
}

// The transform tables are shared by all encoders in the process, and the flag has them filled
// once even when several threads initialise together.
std::once_flag g_tablesOnce;

} // namespace

// Allocates everything a lossy frame needs and returns 1 at the first problem without cleaning up.
// Initialize calls Release on that result, so a new allocation here must also be known to Release.
int KGLImageEncoder::InitializeLossy()
{
    if (info.architecture != qdiArchitectureGamma)
        return 1;
    std::call_once(g_tablesOnce, [] { qordaInitializeTransformTables(); });
    m_lossy = new (std::nothrow) LossyState;
    blockBuffer = AllocateZeroed<uint8_t>(static_cast<uint64_t>(kPlanes) * kArea);
    operationTree = new (std::nothrow) QordaHuffmanTree;
    if (m_lossy == nullptr || blockBuffer == nullptr || operationTree == nullptr)
        return 1;
    LossyState &s = *m_lossy;
    QDIImageGeometry g;
    QDIComputeGeometry(info, g);
    const bool s444 = info.samplingFlags == qdiSampling444;
    // Overlap slots for each macroblock: two per plane at full resolution and one per subsampled
    // chroma plane. This gives 2, 4 or 6 for one, three or four channels with subsampling,
    // matching the slots that PlaceOf hands out.
    s.slotsPerMacroblock = s444 ? 2 * channelCount : channelCount == 1 ? 2 : channelCount == 3 ? 4 : 6;
    // The kept float coefficients are the largest buffer: four bytes for
    // each coefficient byte, held to the decoder's cap.
    const uint64_t coefficientCount = static_cast<uint64_t>(blocksAcross) * static_cast<uint64_t>(blocksDown) *
                                      static_cast<uint64_t>(blocksPerMacroblock) * kArea;
    // The product is formed in 64 bits and tested before any buffer is sized, so an extreme header
    // is refused here instead of wrapping in a smaller size_t.
    if (coefficientCount * sizeof(float) > kQDIMaxBufferBytes)
        return 1;
    const size_t count = static_cast<size_t>(blocksAcross) * static_cast<size_t>(blocksDown);
    const size_t grid = static_cast<size_t>(g.imageMacroblocksAcross) * static_cast<size_t>(g.imageMacroblocksDown);
    try {
        s.coefficients.assign(count * static_cast<size_t>(blocksPerMacroblock) * kArea, 0.0f);
        s.bytes.assign(count * static_cast<size_t>(blocksPerMacroblock) * kArea, 0);
        s.scales.assign(2 * count, 0);
        // Types and vectors follow the macroblocks of the picture itself, while the coefficient
        // buffers follow blocksAcross and blocksDown. With a lapped header the two grids can
        // differ, so an index for one must not be used for the other.
        s.types.assign(grid, 0);
        s.vectors.assign(4 * grid, 0);
        s.horizontal.assign(static_cast<size_t>(s.slotsPerMacroblock) * kArea, 0.0f);
        s.vertical.assign(static_cast<size_t>(blocksAcross) * s.slotsPerMacroblock * kArea, 0.0f);
    } catch (const std::bad_alloc &) {
        return 1;
    }
    // The public pointers into the motion data hold until Release, because these vectors are not
    // resized after this point.
    macroblockTypes = s.types.data();
    motionVectors = s.vectors.data();
    return 0;
}

// The lossy frame being coded.
struct KGLImageEncoder::LossyFrame
{
    bool lot = false, difference = false, sampling444 = true;
    int32_t across = 0, down = 0; // macroblocks of the frame's transform
    int32_t width = 0, height = 0;
    int32_t perMacroblock = 0;
    QDIImageView view;
    LosslessInputFunction load = nullptr;
    bool motion = false;
};

// Loads block (bx, by) of the image (8-pixel units, in the frame's row
// order) into out.  Clipped blocks are completed by repeating their last
// column and then their last row; blocks wholly outside the image repeat
// its edge for the DCT and are left absent for the lapped transform.
void KGLImageEncoder::LoadLossyBlock(const LossyFrame &frame, int64_t bx, int64_t by, LossyBlock &out)
{
    const int64_t px = bx * 8, py = by * 8;
    out.present = px >= 0 && py >= 0 && px < frame.width && py < frame.height;
    if (!out.present && frame.lot)
        return;
    // The start is pulled back into the picture and the size cut to what remains. With width 20,
    // block 2 starts at 16 and has 4 columns, the last being repeated for columns 4 to 7. Block 3
    // lies outside: it loads column 19 alone and repeats it.
    const int64_t sx = std::clamp<int64_t>(px, 0, frame.width - 1), sy = std::clamp<int64_t>(py, 0, frame.height - 1);
    currentWidth = static_cast<int32_t>(std::min<int64_t>(8, frame.width - sx));
    currentHeight = static_cast<int32_t>(std::min<int64_t>(8, frame.height - sy));
    source = LocateBlock(frame.view, sx, sy);
    // The loader takes its input from these members and not from the view, so they must be set
    // before load runs.
    linePitch = frame.view.linePitch;
    pixelPitch = frame.view.pixelPitch;
    frame.load(*this);
    for (int j = 0; j < 8; ++j) {
        const int64_t y = std::clamp<int64_t>(py - sy + j, 0, currentHeight - 1);
        for (int i = 0; i < 8; ++i) {
            const int64_t x = std::clamp<int64_t>(px - sx + i, 0, currentWidth - 1);
            // The loader spaces rows by blockSide and planes by blockArea, while this reads them 8
            // and 64 apart. Lossy coding therefore depends on a geometry of 8 x 8 blocks.
            const size_t at = static_cast<size_t>(y * 8 + x);
            for (int p = 0; p < kPlanes; ++p) {
                const uint8_t v = blockBuffer[p * kArea + at];
                // In a difference frame the bytes are the signed residuals that SubtractPrediction
                // left, so 0xFE is -2 and not 254.
                out.sample[p][j * 8 + i] = frame.difference ? static_cast<float>(static_cast<int8_t>(v)) : v;
            }
        }
    }
    // A block outside the picture gets here for the DCT only, already completed by repetition, and
    // then counts as present.
    out.present = true;
}

// Transforms macroblock (mx, my) into the kept float coefficients
// (zig-zag order, times 0.25).
void KGLImageEncoder::TransformMacroblock(const LossyFrame &frame, int32_t mx, int32_t my)
{
    LossyState &s = *m_lossy;
    LossyBlock hood[3][3];
    // DCT macroblocks need their own 2 x 2 blocks; lapped ones the 3 x 3
    // neighbourhood from one block before.
    const int first = frame.lot ? 0 : 1;
    for (int r = first; r < 3; ++r)
        for (int c = first; c < 3; ++c)
            LoadLossyBlock(frame, 2 * static_cast<int64_t>(mx) - 1 + c, 2 * static_cast<int64_t>(my) - 1 + r, hood[r][c]);
    if (frame.lot) {
        // A block outside the image takes the mean of a present block of
        // the neighbourhood: the middle of its row, the middle of its
        // column, the first of its row, the top of its column, the last of
        // its row, the bottom of its column, the centre, then a corner; with
        // none, the nearest block of the image.
        LossyBlock nearest;
        bool nearestLoaded = false;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                LossyBlock &block = hood[r][c];
                if (block.present)
                    continue;
                // The pairs are (column, row), the reverse of the way hood is indexed. Presence
                // stays false for filled blocks, so a filled block does not serve as a source for
                // a later one and the order of the visits does not affect the result.
                const int order[][2] = {{1, r}, {c, 1}, {0, r}, {c, 0}, {2, r}, {c, 2}, {1, 1},
                                        {0, 0}, {2, 0}, {0, 2}, {2, 2}};
                const LossyBlock *from = nullptr;
                for (const auto &o : order)
                    if (hood[o[1]][o[0]].present) {
                        from = &hood[o[1]][o[0]];
                        break;
                    }
                if (from == nullptr) {
                    // Loaded at most once per macroblock, since all blocks without a present
                    // neighbour share it. This happens for macroblocks that lie entirely beyond
                    // the picture.
                    if (!nearestLoaded) {
                        const int64_t bx = std::clamp<int64_t>(2 * static_cast<int64_t>(mx), 0, (frame.width - 1) / 8);
                        const int64_t by = std::clamp<int64_t>(2 * static_cast<int64_t>(my), 0, (frame.height - 1) / 8);
                        LoadLossyBlock(frame, bx, by, nearest);
                        nearestLoaded = true;
                    }
                    from = &nearest;
                }
                for (int p = 0; p < kPlanes; ++p) {
                    float sum = 0.0f;
                    for (int k = 0; k < kArea; ++k)
                        sum += from->sample[p][k];
                    // The fill is flat: one mean per plane. It is computed before the colour
                    // transform below, so filled and loaded blocks are converted alike.
                    std::fill(block.sample[p], block.sample[p] + kArea, sum / kArea);
                }
            }
    }
    if (channelCount >= 3)
        for (int r = first; r < 3; ++r)
            for (int c = first; c < 3; ++c) {
                float(*p)[kArea] = hood[r][c].sample;
                // Planes 0, 1, 2 become Y, U, V.
                qordaTransformColourPlanes(p[1], p[0], p[2], kArea);
            }

    const size_t m = static_cast<size_t>(my) * frame.across + mx;
    float *coefficients = s.coefficients.data() + m * frame.perMacroblock * kArea;
    for (int b = 0; b < frame.perMacroblock; ++b) {
        const BlockPlace place = PlaceOf(b, frame.sampling444, frame.lot);
        float block[kArea];
        if (place.chroma411) {
            // 2 x 2 means of the macroblock's 16 x 16 chroma.
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    // The quarter of the output decides which of the four centre blocks is read.
                    // For x = 5 and y = 2 it is hood[1][2] at position 4 * 8 + 2 = 34, averaged
                    // with 35, 42 and 43.
                    const LossyBlock &from = hood[1 + y / 4][1 + x / 4];
                    const int at = (2 * y % 8) * 8 + 2 * x % 8;
                    const float *q = from.sample[place.plane];
                    block[y * 8 + x] = (q[at] + q[at + 1] + q[at + 8] + q[at + 9]) * 0.25f;
                }
        } else {
            std::memcpy(block, hood[place.r][place.c].sample[place.plane], sizeof block);
        }
        if (frame.lot) {
            // The overlap slots link this block with the ones to its left and above: h is shared
            // along a block row, v along a block column of this macroblock. The macroblocks must
            // therefore be transformed left to right and top to bottom, each one once per frame.
            float *h = s.horizontal.data() + static_cast<size_t>(place.slot + (place.chroma411 ? 0 : place.j)) * kArea;
            float *v = s.vertical.data() +
                       (static_cast<size_t>(mx) * s.slotsPerMacroblock + place.slot + (place.chroma411 ? 0 : place.i)) * kArea;
            FastLot8x8(block, h, v);
        } else {
            FastDct8x8(block);
        }
        float *out = coefficients + static_cast<size_t>(b) * kArea;
        for (int k = 0; k < kArea; ++k)
            out[k] = block[kZigzagScan[k]] * 0.25f;
    }
}

// Quantises macroblock (mx, my) from its kept coefficients with the
// current tables into its coefficient bytes and scale codes.
void KGLImageEncoder::QuantiseMacroblock(const LossyFrame &frame, int32_t mx, int32_t my)
{
    LossyState &s = *m_lossy;
    const int32_t B = frame.perMacroblock;
    const size_t m = static_cast<size_t>(my) * frame.across + mx;
    // Reads the kept coefficients and does not change them, so EncodeLossy can call this again
    // after rebuilding the tables. Everything written here is overwritten by that second pass.
    const float *coefficients = s.coefficients.data() + m * B * kArea;
    int8_t *bytes = s.bytes.data() + m * B * kArea;
    // Difference frames: intra macroblocks are quantised as key frames.
    bool intra = false;
    // The types are laid out on the picture's own macroblock grid, which is why the index uses the
    // rounded picture width and not frame.across. The bounds are checked first to keep the read
    // inside that grid.
    if (frame.difference && frame.motion && mx < (frame.width + 15) / 16 && my < (frame.height + 15) / 16)
        intra = s.types[static_cast<size_t>(my) * ((frame.width + 15) / 16) + mx] == qdiMacroblockIntra;
    const bool keyRules = !frame.difference || intra;

    int32_t deadZone[16], keep[16];
    int32_t code[2] = {0, 0};
    for (int b = 0; b < B; ++b) {
        const int t = TableOf(b, frame.sampling444);
        const float *c = coefficients + static_cast<size_t>(b) * kArea;
        int32_t z = t == 0 ? m_parameters.lumaDeadZone : m_parameters.chromaDeadZone;
        int32_t K = t == 0 ? m_parameters.lumaKeepCount : m_parameters.chromaKeepCount;
        float low = 0.0f, high = 0.0f;
        // Measures the block before choosing its limits: low sums the 27 coefficients after the
        // first, high the remaining 36, and D is the size of the first. The comparisons below use
        // the means low / 27 and high / 36.
        for (int k = 1; k < 28; ++k)
            low += std::fabs(c[k]);
        for (int k = 28; k < 64; ++k)
            high += std::fabs(c[k]);
        const float mean = low / 27.0f, D = std::fabs(c[0]);
        const int32_t zLess = z > 0 ? z - 1 : z;
        // A block dominated by its first coefficient, with little in the high part, gets a dead
        // zone one smaller, except under the lapped transform.
        if (mean >= 4.0f * high / 36.0f && D >= 64.0f * mean) {
            if (!frame.lot)
                z = zLess;
        } else if (mean < 2.0f * high / 36.0f) {
            // Here the high part is strong compared with the low part, so less is thrown away: the
            // dead zone shrinks and the keep count moves to 64 or halfway there, 28 becoming 46.
            // Under key rules the scale code drops as well, and the drops of all blocks of one
            // table add up.
            if (!keyRules) {
                if (D < 3.0f * mean) {
                    z /= 2;
                    K = (K + 64) / 2;
                }
            } else {
                const float pair = (std::fabs(c[1]) + std::fabs(c[2])) / 2.0f;
                if (D < 8.0f * mean || (D <= 8.0f * pair && pair < 3.0f * mean)) {
                    K = 64;
                    z /= 2;
                    code[t] -= 2;
                } else if (D < 16.0f * mean || (D <= 16.0f * pair && pair < 3.0f * mean)) {
                    z = zLess;
                    K = (K + 64) / 2;
                    code[t] -= 1;
                }
            }
        }
        deadZone[b] = z;
        keep[b] = K;
    }
    // The summed drops are softened by one and limited to -4: a lone -1 becomes 0, a lone -2
    // becomes -1, and three blocks at -2 give -6 and end at -4.
    for (int32_t &c : code)
        if (c < 0)
            c = std::max(c + 1, -4);
    // An intra macroblock of a difference frame ignores the sums and starts at -3, a factor of
    // about 2.67, before the range check below.
    if (intra)
        code[0] = code[1] = -3;

    // Scale codes: the largest scaled coefficient of each table's blocks
    // brought to 128 or below.
    for (int t = 0; t < 2; ++t) {
        float largest = 0.0f;
        const float multiplier = MultiplierOf(code[t]);
        for (int b = 0; b < B; ++b) {
            if (TableOf(b, frame.sampling444) != t)
                continue;
            const float *c = coefficients + static_cast<size_t>(b) * kArea;
            for (int k = 0; k < kArea; ++k)
                largest = std::max(largest, std::fabs(c[k] * s.inverse[t][k] * multiplier));
        }
        // Raises the code until the values fit a byte. From code 0, a largest value of 150 takes
        // one half step and becomes 100. A value of 300 is halved twice to 75, which adds 4; since
        // 75 is below 96 one half step is taken back, and code 3 gives 300 / 3 = 100.
        if (largest > 128.0f) {
            if (largest <= 192.0f) {
                code[t] += 1;
            } else {
                while (largest > 128.0f) {
                    largest *= 0.5f;
                    code[t] += 2;
                }
                if (largest < 96.0f)
                    code[t] -= 1;
            }
        }
        // The code is limited to a signed byte before it is stored. The multipliers below are
        // derived from the limited code, so the coefficients match what is written.
        code[t] = std::clamp(code[t], -128, 127);
        s.scales[2 * m + t] = static_cast<int8_t>(code[t]);
    }

    const float multiplier[2] = {MultiplierOf(code[0]), MultiplierOf(code[1])};
    int8_t dc[16];
    for (int b = 0; b < B; ++b) {
        const int t = TableOf(b, frame.sampling444);
        const float *c = coefficients + static_cast<size_t>(b) * kArea;
        float scaled[kArea];
        int8_t q[kArea];
        for (int k = 0; k < kArea; ++k) {
            scaled[k] = c[k] * s.inverse[t][k] * multiplier[t];
            q[k] = RoundToByte(scaled[k]);
        }
        const int32_t z = deadZone[b];
        if (z != 0) {
            // Small values among coefficients 3 to 7 are set to zero although rounding might have
            // kept them. With z = 2 the threshold is 1.2 at coefficient 3 and rises by 0.025 each
            // time to 1.3 at 7, so 1.1 becomes 0. Predicted macroblocks use a threshold 0.6
            // higher.
            float threshold = 0.6f * z;
            if (!keyRules) {
                for (int k = 0; k < 3; ++k)
                    if (std::fabs(scaled[k]) < 0.7f) {
                        q[k] = 0;
                        break;
                    }
                threshold += 0.6f;
            }
            for (int k = 3; k < 8; ++k) {
                if (std::fabs(scaled[k]) < threshold)
                    q[k] = 0;
                threshold += 0.8f * z / 64.0f;
            }
        }
        // Drops the coefficients from the keep count on. A count of 64 or more drops nothing, and
        // a negative count is treated as 0, which drops even the first coefficient.
        for (int k = std::max(keep[b], 0); k < kArea; ++k)
            q[k] = 0;
        dc[b] = q[0];
        // The blocks are interleaved: coefficient k of all B blocks stands together. With six
        // blocks, coefficient 2 of block 3 is at 2 * 6 + 3 = 15. The first coefficients are held
        // back in dc because they may still be predicted.
        for (int k = 1; k < kArea; ++k)
            bytes[k * B + b] = q[k];
    }
    if (!frame.lot) {
        // DC prediction: the later DC values of each plane's 2 x 2 group
        // against the first.
        int32_t firsts[4];
        // First coefficients 50, 52, 49 and 50 become 50, 2, -1 and 0. The first of a group is not
        // changed, so all three differences use its true value. Differences beyond a byte wrap,
        // and adding modulo 256 undoes that.
        const int groups = DcGroupFirsts(B, frame.sampling444, firsts);
        for (int g = 0; g < groups; ++g)
            for (int b = firsts[g] + 1; b < firsts[g] + 4; ++b)
                dc[b] = static_cast<int8_t>(dc[b] - dc[firsts[g]]);
    }
    for (int b = 0; b < B; ++b)
        bytes[b] = dc[b];
}

// Runs in two phases. The first transforms and quantises the whole picture into memory, and the
// second writes the head, tables, scales, motion data and coefficient rows. Because nothing is
// written in the first phase, a refused picture or a stop by the hook leaves the bit stream
// untouched.
int KGLImageEncoder::EncodeLossy(const KovaraGL::KGLImageInfo &imageInfo, const uint8_t *pixels,
                                 KGLEncodeBitStream *bitStream, uint32_t flags)
{
    LossyState &s = *m_lossy;
    LossyFrame frame;
    frame.difference = (flags & qdiDecodeDifference) != 0;
    // Difference frames use the DCT even when the header asks for the lapped transform. The lapped
    // geometry has one macroblock more in each direction, and extra removes it for them.
    frame.lot = !frame.difference && info.transformation == qdiTransformLot;
    const int32_t extra = info.transformation == qdiTransformLot && !frame.lot ? 1 : 0;
    frame.across = blocksAcross - extra;
    frame.down = blocksDown - extra;
    frame.perMacroblock = blocksPerMacroblock;
    frame.sampling444 = info.samplingFlags == qdiSampling444;
    frame.width = info.width;
    frame.height = info.height < 0 ? -info.height : info.height;
    // Motion data chosen for this frame; any frame clears them.
    const int32_t grid = ((frame.width + 15) / 16) * ((frame.height + 15) / 16);
    // Motion data apply only to a difference frame, and only if EstimateMotion completed for a
    // grid of this size.
    frame.motion = frame.difference && motionMacroblocks == grid;
    const int32_t references = referencesUsed;
    // Cleared before the first possible failure, so motion data serve one frame at most and cannot
    // be applied to a later picture if this one fails.
    motionMacroblocks = 0;

    frame.load = GetLossyInputFunction(imageInfo.format, imageInfo.depth, flags);
    if (frame.load == nullptr)
        return 1;
    if (SetUpImageView(imageInfo, pixels, flags, frame.view) != 0 || frame.view.width < frame.width ||
        frame.view.height < frame.height)
        return 1;

    BuildQuantiserTables(m_parameters, 1.0f, frame.lot, s.inverse, s.base);
    // The overlap from above starts empty for each frame, and the overlap from the left starts
    // empty for each row. Otherwise values from the previous frame or from the right end of the
    // last row would flow in.
    if (frame.lot)
        std::fill(s.vertical.begin(), s.vertical.end(), 0.0f);
    for (int32_t my = 0; my < frame.down; ++my) {
        if (frame.lot)
            std::fill(s.horizontal.begin(), s.horizontal.end(), 0.0f);
        for (int32_t mx = 0; mx < frame.across; ++mx) {
            TransformMacroblock(frame, mx, my);
            QuantiseMacroblock(frame, mx, my);
            // The corner is held to the picture, so a lapped macroblock beyond the edge reports a
            // rectangle of width or height 0.
            const int32_t x = std::min(16 * mx, frame.width), y = std::min(16 * my, frame.height);
            const KovaraGL::KGLImageRect rect{x, y, std::min(16, frame.width - x), std::min(16, frame.height - y)};
            const int stop = OnEncodedBlock(rect);
            if (stop != 0)
                return stop;
        }
    }
    // From here the getters return data, even if writing the stream fails further down.
    s.coded = true;

    const size_t total = static_cast<size_t>(frame.across) * frame.down * frame.perMacroblock * kArea;
    const uint64_t minBytes = m_parameters.minFrameBytes, maxBytes = m_parameters.maxFrameBytes;
    if (minBytes < maxBytes) {
        // The estimate is divided by 8 to compare it with limits in bytes. It covers the
        // coefficient bytes alone, not the tables, scales or motion data.
        const double size =
            static_cast<double>(KGLGammaEncodeContext::EstimateGammaCodeBytes(s.bytes.data(), static_cast<uint32_t>(total))) / 8.0;
        const double scale = SizeControlFactor(size, m_parameters);
        // A single correction: the tables are rebuilt and the kept coefficients quantised once
        // more, with no new transform, no second call of the hook and no check that the new size
        // meets the limits.
        if (scale != 1.0) {
            BuildQuantiserTables(m_parameters, static_cast<float>(scale), frame.lot, s.inverse, s.base);
            for (int32_t my = 0; my < frame.down; ++my)
                for (int32_t mx = 0; mx < frame.across; ++mx)
                    QuantiseMacroblock(frame, mx, my);
        }
    }

    uint32_t head = 0x28000008u;
    // The added bits describe what follows: 0x100 for the DCT, 0x10000 when motion data are
    // present, 0x20000 when they use two references. They must match the data written below.
    if (!frame.lot)
        head |= 0x100;
    if (frame.motion)
        head |= 0x10000;
    if (frame.motion && references == 2)
        head |= 0x20000;
    if (m_parameters.flags & 1)
        head |= 0x40000;
    bitStream->PutBits(head, 32);
    bitStream->PutBits(0, 1);
    KGLHuffmanEncodeContext coder(bitStream);
    // The operation tree codes the two base tables, 128 bytes in all. It is reset for each frame
    // so that they are coded from the same start.
    KGLHuffmanEncodeContext::ResetTree(operationTree);
    if (coder.PrepareHuffmanTrees(0) != 0)
        return 1;
    for (const uint8_t b : s.base[0])
        if (coder.EncodeSymbol(operationTree, b) != 0)
            return 1;
    for (const uint8_t b : s.base[1])
        if (coder.EncodeSymbol(operationTree, b) != 0)
            return 1;
    // The order of the parts is fixed from here on: two scale codes per macroblock, then the
    // types, then four vector bytes each, then the coefficients. The types and vectors count the
    // picture's macroblocks, the scales those of the transform.
    const uint32_t macroblocks = static_cast<uint32_t>(frame.across * frame.down);
    if (coder.EncodeGammaCodeBytes(s.scales.data(), 2 * macroblocks) != 2 * macroblocks)
        return 1;
    if (frame.motion) {
        const uint32_t n = static_cast<uint32_t>(grid);
        if (coder.EncodeGammaCodeBytes(s.types.data(), n) != n ||
            coder.EncodeGammaCodeBytes(s.vectors.data(), 4 * n) != 4 * n)
            return 1;
        std::fill(s.types.begin(), s.types.end(), 0);
        std::fill(s.vectors.begin(), s.vectors.end(), 0);
    }
    // Coefficients are passed on one macroblock row at a time. For ten macroblocks of six blocks a
    // row is 10 * 6 * 64 = 3840 bytes.
    const uint32_t bytesPerRow = static_cast<uint32_t>(frame.perMacroblock) * kArea * static_cast<uint32_t>(frame.across);
    for (int32_t my = 0; my < frame.down; ++my)
        if (coder.EncodeSymbols(s.bytes.data() + static_cast<size_t>(my) * bytesPerRow, bytesPerRow) != bytesPerRow)
            return 1;
    if (coder.Flush() != 0 || bitStream->HasFailed())
        return 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Motion estimation.

namespace {

// A 16 x 16 (or clipped) area of a frame-order view.
struct Area
{
    const uint8_t *first = nullptr;
    int32_t linePitch = 0, pixelPitch = 0;
    const uint8_t *At(int32_t x, int32_t y) const { return first + static_cast<intptr_t>(y) * linePitch + static_cast<intptr_t>(x) * pixelPitch; }
};

// A picture seen in the frame's row order, so the search need not know which way the lines run in
// memory.
struct MotionImage
{
    QDIImageView view;
    bool bgr = false;

    // Pixel (x, y) in frame order, reads outside taking the last column
    // and line, as the decoder's predictions do.
    const uint8_t *Pixel(int32_t x, int32_t y) const
    {
        x = std::clamp(x, 0, view.width - 1);
        y = std::clamp(y, 0, view.height - 1);
        return QDIBlockState::LocateBlock(view, x, y);
    }
};

inline uint8_t AverageUp(uint8_t a, uint8_t b)
{
    return static_cast<uint8_t>((a + b + 1) >> 1);
}

// The prediction of the 16 x 16 area at (x, y) from reference at vector
// (vx, vy) in half pixels, as 4-byte pixels of the reference's order.
void Predict(const MotionImage &ref, int32_t x, int32_t y, int32_t vx, int32_t vy, int bytes, uint8_t *out)
{
    // The whole part of a vector rounds down and the lowest bit adds half a pixel: -3 is -2 plus a
    // half, that is -1.5. Bit 0 of mode stands for the horizontal half and bit 1 for the vertical
    // one.
    const int32_t sx = x + (vx >> 1), sy = y + (vy >> 1);
    const int mode = (vx & 1) | ((vy & 1) << 1);
    for (int32_t j = 0; j < 16; ++j)
        for (int32_t i = 0; i < 16; ++i) {
            const uint8_t *a = ref.Pixel(sx + i, sy + j);
            const uint8_t *b = ref.Pixel(sx + i + 1, sy + j);
            const uint8_t *c = ref.Pixel(sx + i, sy + j + 1);
            const uint8_t *d = ref.Pixel(sx + i + 1, sy + j + 1);
            uint8_t *o = out + (j * 16 + i) * 4;
            for (int k = 0; k < bytes; ++k) {
                switch (mode) {
                case 1: o[k] = AverageUp(a[k], b[k]); break;
                case 2: o[k] = AverageUp(a[k], c[k]); break;
                // Averages in two stages, each rounding up, which differs from one mean of four:
                // 0, 1, 0, 0 give 1 here. The nesting must be kept, because the residual has to be
                // taken from the same prediction that decoding forms.
                case 3: o[k] = AverageUp(AverageUp(a[k], b[k]), AverageUp(c[k], d[k])); break;
                default: o[k] = a[k]; break;
                }
            }
        }
}

struct Measures
{
    int64_t sum = 0;      // of absolute differences
    double variance = 0;  // of the differences around their means
};

// Measures of the current area (w x h at (x, y)) against a prediction.
Measures Measure(const MotionImage &current, int32_t x, int32_t y, int32_t w, int32_t h, const uint8_t *prediction,
                 int planes)
{
    // Variance here is a sum, not divided by the pixel count. A constant offset costs nothing: 256
    // differences of 5 give 6400 - 1280 * 1280 / 256 = 0, while sum is 1280. Each channel is
    // measured around its own mean.
    Measures m;
    int64_t sums[4] = {0, 0, 0, 0}, squares[4] = {0, 0, 0, 0};
    for (int32_t j = 0; j < h; ++j)
        for (int32_t i = 0; i < w; ++i) {
            const uint8_t *c = QDIBlockState::LocateBlock(current.view, x + i, y + j);
            const uint8_t *p = prediction + (j * 16 + i) * 4;
            for (int k = 0; k < planes; ++k) {
                const int32_t d = int32_t(c[k]) - int32_t(p[k]);
                m.sum += std::abs(d);
                sums[k] += d;
                squares[k] += static_cast<int64_t>(d) * d;
            }
        }
    const double n = static_cast<double>(w) * h;
    for (int k = 0; k < planes; ++k)
        m.variance += static_cast<double>(squares[k]) - static_cast<double>(sums[k]) * sums[k] / n;
    return m;
}

// Sum of absolute differences of a full-pixel vector (dx, dy).
int64_t FullPixelCost(const MotionImage &current, const MotionImage &ref, int32_t x, int32_t y, int32_t dx, int32_t dy,
                      int planes, int64_t limit)
{
    // Reads both pictures without clamping, so the caller must first check that the 16 x 16 area
    // is inside each. Once limit is reached the result is a partial sum, good only for telling
    // that the candidate has lost.
    int64_t cost = 0;
    for (int32_t j = 0; j < 16; ++j) {
        const uint8_t *c = QDIBlockState::LocateBlock(current.view, x, y + j);
        const uint8_t *r = QDIBlockState::LocateBlock(ref.view, x + dx, y + dy + j);
        for (int32_t i = 0; i < 16; ++i, c += current.view.pixelPitch, r += ref.view.pixelPitch)
            for (int k = 0; k < planes; ++k)
                cost += std::abs(int32_t(c[k]) - int32_t(r[k]));
        if (cost >= limit)
            return cost; // cannot win
    }
    return cost;
}

bool Inside(const MotionImage &image, int32_t x, int32_t y)
{
    return x >= 0 && y >= 0 && x + 16 <= image.view.width && y + 16 <= image.view.height;
}

struct Search
{
    int32_t vx = 0, vy = 0; // half pixels
    Measures measures;
    std::vector<uint8_t> prediction = std::vector<uint8_t>(16 * 16 * 4, 0);
};

// The search of one reference for the full macroblock at (x, y).
void SearchReference(const MotionImage &current, const MotionImage &ref, int32_t x, int32_t y, int planes, int bytes,
                     Search &out)
{
    int64_t best = INT64_MAX;
    int32_t bx = 0, by = 0;
    // The coarse pass tries odd displacements from -17 to 17, up to 18 x 18 = 324 positions, and
    // skips those that leave the picture. Passing the best cost so far lets a poor candidate stop
    // early, and of equal ones the first is kept.
    for (int32_t dy = -17; dy <= 17; dy += 2)
        for (int32_t dx = -17; dx <= 17; dx += 2) {
            if (!Inside(ref, x + dx, y + dy))
                continue;
            const int64_t cost = FullPixelCost(current, ref, x, y, dx, dy, planes, best);
            if (cost < best) {
                best = cost;
                bx = dx;
                by = dy;
            }
        }
    // The zero vector wins when its differences vary less.
    std::vector<uint8_t> trial(16 * 16 * 4, 0);
    // The zero vector is not among the odd displacements and is judged separately, by variance
    // instead of by sum. A change of brightness alone does not count against it.
    Predict(ref, x, y, 0, 0, bytes, trial.data());
    const Measures zero = Measure(current, x, y, 16, 16, trial.data(), planes);
    // No displaced area fits, as in a picture of 16 x 16 pixels, so the zero vector is all that is
    // left.
    if (best == INT64_MAX) {
        bx = by = 0;
        best = zero.sum;
    } else if (bx != 0 || by != 0) {
        Predict(ref, x, y, 2 * bx, 2 * by, bytes, trial.data());
        if (zero.variance < Measure(current, x, y, 16, 16, trial.data(), planes).variance) {
            bx = by = 0;
            best = zero.sum;
        }
    }
    // Half a pixel towards the best of the eight neighbours when it costs
    // less than 5/4 of the winner's cost; neighbours whose area leaves the
    // image are skipped (the decoder would take their vector as zero).
    static const int kNeighbours[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
    int64_t neighbourCost = INT64_MAX;
    int nx = 0, ny = 0;
    for (const auto &n : kNeighbours) {
        if (!Inside(ref, x + bx + n[0], y + by + n[1]))
            continue;
        const int64_t cost = FullPixelCost(current, ref, x, y, bx + n[0], by + n[1], planes, neighbourCost);
        if (cost < neighbourCost) {
            neighbourCost = cost;
            nx = n[0];
            ny = n[1];
        }
    }
    out.vx = 2 * bx;
    out.vy = 2 * by;
    // The neighbours are compared at whole pixels and only show a direction. With a best cost of
    // 1000, a neighbour at 1200 pulls the vector half a pixel its way, one at 1250 does not; bx =
    // 3 with nx = 1 then gives 7, or 3.5 pixels. An exact match, cost 0, stays where it is. The
    // first test also avoids an overflow in the product.
    if (neighbourCost != INT64_MAX && neighbourCost * 4 < best * 5) {
        out.vx += nx;
        out.vy += ny;
    }
    out.vx = std::clamp(out.vx, -127, 127);
    out.vy = std::clamp(out.vy, -127, 127);
    // The prediction is made again for the final vector, because trial may hold another one. The
    // caller subtracts this very buffer.
    Predict(ref, x, y, out.vx, out.vy, bytes, out.prediction.data());
    out.measures = Measure(current, x, y, 16, 16, out.prediction.data(), planes);
}

// Accepts a picture of 24 or 32 bits whose size equals the header's exactly, unlike EncodeLossy,
// which also takes a larger one.
bool MotionViewOf(const QDIBlockState &state, const KovaraGL::KGLImageBuffer *image, MotionImage &out)
{
    if (image == nullptr || image->ptrBuffer == nullptr || (image->depth != 24 && image->depth != 32) ||
        image->pitchPixel < static_cast<int32_t>(image->depth / 8))
        return false;
    const int32_t height = state.info.height < 0 ? -state.info.height : state.info.height;
    if (image->width != state.info.width || image->height != height)
        return false;
    out.view.width = image->width;
    out.view.height = image->height;
    out.view.pixelPitch = image->pitchPixel;
    out.view.linePitch = image->pitchLine;
    out.view.first = image->ptrBuffer;
    // The frame's rows run opposite to the buffer's lines for a negative
    // header height.
    if (state.info.height < 0) {
        // Starts at the last line and steps backwards, so that row 0 of the view is the frame's
        // first row.
        out.view.first += static_cast<intptr_t>(image->height - 1) * image->pitchLine;
        out.view.linePitch = -out.view.linePitch;
        out.view.flipped = true;
    }
    out.bgr = (image->format & KovaraGL::formatTypeMask) == KovaraGL::formatBGR;
    return true;
}

// A KGLImageBuffer view of a w x h area of a frame-order view.
KovaraGL::KGLImageBuffer AreaBuffer(const KovaraGL::KGLImageBuffer &of, const QDIImageView &view, int32_t x, int32_t y,
                                    int32_t w, int32_t h)
{
    // The area shares the pixels of the picture and copies none, so subtracting or halving through
    // it changes the caller's picture. Format and depth are carried over; the line pitch comes
    // from the view and may be negative.
    KovaraGL::KGLImageBuffer area;
    static_cast<KovaraGL::KGLImageInfo &>(area) = of;
    area.width = w;
    area.height = h;
    area.pitchLine = view.linePitch;
    area.ptrBuffer = QDIBlockState::LocateBlock(view, x, y);
    return area;
}

} // namespace

// Chooses a type and vectors for each macroblock and overwrites current with what remains to be
// coded. The next EncodeImage must be given this same picture as a difference frame. The checks
// precede the first change, so a return of 1 leaves the picture and the stored motion data as they
// were.
int KGLImageEncoder::EstimateMotion(KovaraGL::KGLImageBuffer *current, const KovaraGL::KGLImageBuffer *forwardReference,
                                    int32_t &largest, const KovaraGL::KGLImageBuffer *backwardReference)
{
    largest = 0;
    MotionImage now, forward, backward;
    if (m_lossy == nullptr || !MotionViewOf(*this, current, now) || !MotionViewOf(*this, forwardReference, forward))
        return 1;
    const bool twoWay = backwardReference != nullptr;
    if (twoWay && !MotionViewOf(*this, backwardReference, backward))
        return 1;
    if (forwardReference->depth != current->depth || (twoWay && backwardReference->depth != current->depth))
        return 1;
    LossyState &s = *m_lossy;
    const int bytes = static_cast<int>(current->depth / 8);
    const int planes = current->depth == 32 && (current->format & KovaraGL::formatFlagAlpha) ? 4 : 3;
    const int32_t width = now.view.width, height = now.view.height;
    const int32_t across = (width + 15) / 16, down = (height + 15) / 16;
    // Limits on the summed variance, not on a mean. For a full macroblock with three channels, 768
    // samples, they amount to 2048 and 1024 per sample. Partial macroblocks are held to the same
    // totals.
    const double kIntraVariance = 0x180000, kHalfVariance = 0xC0000;

    std::vector<uint8_t> prediction(16 * 16 * 4, 0);
    KovaraGL::KGLImageBuffer predictionBuffer;
    static_cast<KovaraGL::KGLImageInfo &>(predictionBuffer) = *current;
    // Describes the layout that Predict writes: 16 pixels of 4 bytes to a line. Depth and format
    // are copied from the current picture, as SubtractPrediction requires equal depths.
    predictionBuffer.pitchPixel = 4;
    predictionBuffer.pitchLine = 64;
    predictionBuffer.ptrBuffer = prediction.data();

    int32_t largestResidual = 0;
    bool anyPredicted = false;
    double errorSum = 0.0;
    Search ahead, behind;
    for (int32_t my = 0; my < down; ++my)
        for (int32_t mx = 0; mx < across; ++mx) {
            const size_t m = static_cast<size_t>(my) * across + mx;
            const int32_t x = 16 * mx, y = 16 * my;
            const int32_t w = std::min(16, width - x), h = std::min(16, height - y);
            const bool full = w == 16 && h == 16;
            int8_t *vector = s.vectors.data() + 4 * m;
            vector[0] = vector[1] = vector[2] = vector[3] = 0;
            // Intra measure: the current area around its own means.
            double intraVariance = 0.0;
            {
                // The spread of the area around its own means shows what coding it without a
                // prediction would have to deal with, in the same unit as the variance from
                // Measure.
                int64_t sums[4] = {0, 0, 0, 0}, squares[4] = {0, 0, 0, 0};
                for (int32_t j = 0; j < h; ++j)
                    for (int32_t i = 0; i < w; ++i) {
                        const uint8_t *c = LocateBlock(now.view, x + i, y + j);
                        for (int k = 0; k < planes; ++k) {
                            sums[k] += c[k];
                            squares[k] += int64_t(c[k]) * c[k];
                        }
                    }
                for (int k = 0; k < planes; ++k)
                    intraVariance += double(squares[k]) - double(sums[k]) * sums[k] / (double(w) * h);
            }
            const double samples = static_cast<double>(w) * h * planes;
            // Partial macroblocks at the right or bottom keep the zero vector.
            const auto search = [&](const MotionImage &ref, Search &out) {
                if (full) {
                    SearchReference(now, ref, x, y, planes, bytes, out);
                    return;
                }
                // The search reads full 16 x 16 areas, so a clipped macroblock skips it and is
                // measured over its visible part only.
                out.vx = out.vy = 0;
                Predict(ref, x, y, 0, 0, bytes, out.prediction.data());
                out.measures = Measure(now, x, y, w, h, out.prediction.data(), planes);
            };
            search(forward, ahead);
            uint8_t type = qdiMacroblockForward;
            const uint8_t *chosen = ahead.prediction.data();
            if (!twoWay) {
                const double E = ahead.measures.variance;
                // With one reference the prediction is given up when its variance is above the
                // upper limit, or when it is no better than the area itself and also above the
                // lower limit.
                if (E > kIntraVariance || (E >= intraVariance && E > kHalfVariance))
                    type = qdiMacroblockIntra;
                errorSum += std::sqrt(E / samples);
            } else {
                search(backward, behind);
                errorSum += (std::sqrt(ahead.measures.variance / samples) + std::sqrt(behind.measures.variance / samples)) / 2;
                // Both averaged (rounding up, as the decoder averages).
                for (size_t i = 0; i < prediction.size(); ++i)
                    prediction[i] = AverageUp(ahead.prediction[i], behind.prediction[i]);
                const Measures both = Measure(now, x, y, w, h, prediction.data(), planes);
                const double I = both.variance;
                const int64_t J = both.sum, K = ahead.measures.sum, C = behind.measures.sum;
                // The average is taken if its variance passes limits like those above, its sum is
                // no worse than either single prediction, and neither of the two is three times as
                // bad as the other. Failing that, the smaller sum wins, with forward on a tie.
                if (I <= kIntraVariance && (I < intraVariance || I <= kHalfVariance) && J <= K && J <= C && C < 3 * K &&
                    K < 3 * C) {
                    type = qdiMacroblockBidirectional;
                    chosen = prediction.data();
                } else if (C < K) {
                    type = qdiMacroblockBackward;
                    chosen = behind.prediction.data();
                }
            }
            s.types[m] = type;
            KovaraGL::KGLImageBuffer area = AreaBuffer(*current, now.view, x, y, w, h);
            if (type == qdiMacroblockIntra) {
                // An intra macroblock keeps its zero vector and has no part in the largest
                // residual.
                HalveImage(&area);
                continue;
            }
            if (type != qdiMacroblockBackward) {
                vector[0] = static_cast<int8_t>(ahead.vx);
                vector[1] = static_cast<int8_t>(ahead.vy);
            }
            if (type != qdiMacroblockForward) {
                vector[2] = static_cast<int8_t>(behind.vx);
                vector[3] = static_cast<int8_t>(behind.vy);
            }
            // predictionBuffer points at prediction, so a single-direction choice has to be copied
            // there. With two references that buffer holds the average until now.
            if (chosen != prediction.data())
                std::memcpy(prediction.data(), chosen, prediction.size());
            predictionBuffer.width = w;
            predictionBuffer.height = h;
            largestResidual = std::max(largestResidual, SubtractPrediction(&area, &predictionBuffer));
            anyPredicted = true;
        }

    // Vectors as differences: each macroblock minus its left neighbour
    // (right to left), then each row minus the row above (bottom to top).
    int8_t *mv = s.vectors.data();
    // The loops run backwards so that the neighbour being subtracted is still unchanged. A row of
    // 4, 6, 6 becomes 4, 2, 0. Differences wrap in a byte, and summing modulo 256 restores the
    // vectors. The vertical pass works on the results of the horizontal one, so the two must be
    // undone in the opposite order.
    for (int32_t my = 0; my < down; ++my)
        for (int32_t mx = across - 1; mx >= 1; --mx)
            for (int k = 0; k < 4; ++k) {
                int8_t &v = mv[(static_cast<size_t>(my) * across + mx) * 4 + k];
                v = static_cast<int8_t>(v - mv[(static_cast<size_t>(my) * across + mx - 1) * 4 + k]);
            }
    for (int32_t my = down - 1; my >= 1; --my)
        for (int32_t i = 0; i < across * 4; ++i)
            mv[static_cast<size_t>(my) * across * 4 + i] =
                static_cast<int8_t>(mv[static_cast<size_t>(my) * across * 4 + i] - mv[static_cast<size_t>(my - 1) * across * 4 + i]);

    // Set at the end, once types and vectors are complete. This count is what makes EncodeLossy
    // use them.
    motionMacroblocks = across * down;
    referencesUsed = twoWay ? 2 : 1;
    // The mean over all macroblocks of the root mean square difference per sample; with two
    // references, each macroblock enters with the average of both.
    meanError = errorSum / (static_cast<double>(across) * down);
    // If every macroblock came out intra there is no residual to measure, and the highest value
    // reports that the references were of no use.
    largestError = anyPredicted ? largestResidual : INT32_MAX;
    largest = largestError;
    return 0;
}

} // namespace Qorda
