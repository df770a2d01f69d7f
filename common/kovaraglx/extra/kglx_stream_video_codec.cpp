/*
 * Turns 32-bit pictures into packets of 16 x 16 macroblocks and back. The encoder extracts a
 * block, picks its mode, writes two mode bits and, unless it is skipped, its transformed and
 * quantised values; it cuts packets at macroblock boundaries, so each one decodes on its own
 * against the receiver's picture. SetPictureSize must come before EncodeFrame, because the
 * per-block counters, requests and modes are sized there. The decoder undoes the steps in reverse
 * and writes into a picture that must still hold the frame before, since skipped and difference
 * blocks build on it. Both sides need matching multiplier tables.
 */
#include "common/kovaraglx/extra/kglx_stream_video_codec.h"

#include "codec/kgl_bit_stream.h"
#include "codec/kgl_huffman_context.h"
#include "common/kovaragl/kgl_transform_kernels.h"
#include "common/kovaraglx/extra/kglx_stream_buffers.h"

#include <cstring>

namespace KovaraGL {

const uint8_t KGLStreamVideoCodec::kNaturalOrder[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                                        12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                                        35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                                        58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

constexpr uint32_t kBufferSize = 16384;
// A packet is closed after the macroblock that brings its bytes to this.
constexpr size_t kPacketClose = 4096;

// Index of a macroblock sample (x, y) in a 256-sample plane of four 8 x 8
// blocks: top-left, top-right, bottom-left, bottom-right.
inline int PlaneIndex(int x, int y)
{
    // The block number comes from bit 3 of x and y, the place inside the block from the low three
    // bits. Sample (9, 2) lies in block 1, row 2, column 1: 64 + 16 + 1 = 81.
    return ((y >> 3) * 2 + (x >> 3)) * 64 + (y & 7) * 8 + (x & 7);
}

int16_t Saturate(int32_t v)
{
    return (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// Blue, green and red of the macroblock's area into the three planes;
// samples outside the picture are 0.
void Extract(const uint8_t *picture, int32_t pitch, uint32_t width, uint32_t height, uint32_t bx, uint32_t by,
             int16_t samples[768])
{
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
        {
            const uint32_t px = bx * 16 + x, py = by * 16 + y;
            const int i = PlaneIndex(x, y);
            // Pictures whose sides are no multiple of 16 have macroblocks reaching past the edge;
            // the test keeps the read inside the picture. Both pictures of a difference get the
            // same zeros there, so the padding adds nothing to the difference.
            if (px < width && py < height)
            {
                const uint8_t *p = picture + (ptrdiff_t)py * pitch + px * 4;
                samples[i] = p[0];
                samples[256 + i] = p[1];
                samples[512 + i] = p[2];
            }
            else
                samples[i] = samples[256 + i] = samples[512 + i] = 0;
        }
}

// Colour conversion, subsampling, transform, DC prediction, quantisation
// and the gamma code of one macroblock's samples.
int CodeBlock(Qorda::KGLGammaEncodeContext &gamma, int16_t samples[768], const uint16_t *luma, const uint16_t *chroma,
              uint32_t q)
{
    for (int i = 0; i < 256; ++i)
    {
        const int32_t b = samples[i], g = samples[256 + i], r = samples[512 + i];
        // The luma weights add up to 256 and each chroma row to 0, so grey gives its own value and
        // no chroma: 255 in all three becomes 255, 0, 0. The formulas are linear, so signed
        // differences pass through them as well as plain samples do.
        samples[i] = (int16_t)((32 * b + 149 * g + 75 * r + 128) >> 8);
        samples[256 + i] = (int16_t)((128 * b - 85 * g - 43 * r + 127) >> 8);
        samples[512 + i] = (int16_t)((121 * r - 100 * g - 21 * b + 127) >> 8);
    }
    int16_t coefficients[384];
    std::memcpy(coefficients, samples, 256 * sizeof(int16_t));
    for (int plane = 1; plane <= 2; ++plane)
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j)
            {
                // Each chroma value is the rounded mean of a 2 x 2 square, reached through
                // PlaneIndex because the square may lie in any of the four blocks. The results
                // fill coefficient blocks 4 and 5, at 256 and 320.
                const int16_t *s = samples + plane * 256;
                const int32_t sum = s[PlaneIndex(2 * j, 2 * i)] + s[PlaneIndex(2 * j + 1, 2 * i)] +
                                    s[PlaneIndex(2 * j, 2 * i + 1)] + s[PlaneIndex(2 * j + 1, 2 * i + 1)];
                coefficients[192 + plane * 64 + i * 8 + j] = (int16_t)((sum + 1) >> 2);
            }
    for (int block = 0; block < 6; ++block)
        IntegerDct8x8(coefficients + block * 64);
    // The originals are saved first because the predictions overwrite them. DCs of 100, 110, 105
    // and 118 become 100, 10, 5 and 118 - 10 - 105 = 3. This happens before quantisation, so the
    // decoder has to dequantise before it adds them up again.
    const int32_t dc0 = coefficients[0], dc1 = coefficients[64], dc2 = coefficients[128], dc3 = coefficients[192];
    coefficients[64] = Saturate(dc1 - dc0);
    coefficients[128] = Saturate(dc2 - dc0);
    coefficients[192] = Saturate(dc3 - (dc1 - dc0) - dc2);
    int16_t values[384];
    for (int block = 0; block < 6; ++block)
    {
        const uint16_t *table = block < 4 ? luma : chroma;
        for (int z = 0; z < 64; ++z)
        {
            // The tables are in natural order and the output is in zigzag order, so k selects both
            // the coefficient and its multiplier while z is only the place written.
            const int k = KGLStreamVideoCodec::kNaturalOrder[z];
            values[block * 64 + z] = Saturate(KGLStreamVideoCodec::Quantise(coefficients[block * 64 + k], table[k], q));
        }
    }
    return gamma.EncodeGammaCodes(values, 384) == 384 ? 0 : 1;
}

// One packet in the making: its bits go to the byte output through the
// bit stream.
struct PacketBuilder
{
    // Member order matters: the bit stream is built before the gamma context that takes its
    // address, and the output outlives the bit stream that points to it. Because of these inner
    // pointers a builder must not be copied or moved.
    KGLStreamByteOutput output;
    Qorda::KGLEncodeBitStream bits{kBufferSize};
    Qorda::KGLGammaEncodeContext gamma{&bits};
    PacketBuilder() { bits.m_pOutputStream = &output; }
};

} // namespace

// Encoder ------------------------------------------------------------------------

KGLStreamVideoEncoder::KGLStreamVideoEncoder()
    : m_nLimDiffBlock(576), m_nLimIBlock(65536), m_nThresholdIBlock(0xFFFFFFFFu), m_nWidth(0), m_nHeight(0),
      m_nQuantShift(0), m_nIFrameThreshold(134217727), m_nLargeFrames(0)
{
    for (auto &table : m_tables)
        for (uint16_t &m : table)
            m = KGLStreamVideoCodec::kDefaultMultiplier;
}

void KGLStreamVideoEncoder::SetPictureSize(uint32_t width, uint32_t height)
{
    m_nWidth = width;
    m_nHeight = height;
    // Sides are rounded up to whole macroblocks: 100 x 50 gives 7 x 4 = 28 blocks. The quantiser
    // state is left as it was.
    const size_t count = (size_t)((width + 15) / 16) * ((height + 15) / 16);
    m_counters.assign(count, 0);
    m_requests.assign(count, 0);
    m_modes.assign(count, streamBlockSkipped);
}

void KGLStreamVideoEncoder::RequestIBlocks(const uint8_t *bitmap, uint32_t length)
{
    // Flags are only ever set here, so several requests before a frame add up; EncodeFrame clears
    // them.
    for (uint32_t i = 0; i < m_requests.size(); ++i)
        if (KGLStreamCommands::IsBlockRequested(bitmap, length, i))
            m_requests[i] = 1;
}

int KGLStreamVideoEncoder::EncodeFrame(const uint8_t *picture, int32_t pitch, const uint8_t *previous,
                                       int32_t previousPitch, bool refresh, std::vector<KGLStreamBytes> &payloads)
{
    payloads.clear();
    if (picture == nullptr || m_counters.empty() || (!refresh && previous == nullptr))
        return 1;
    const uint32_t columns = (m_nWidth + 15) / 16;
    const uint32_t count = (uint32_t)m_counters.size();
    // Difference frames use half the shift, so 2 becomes 1 and 1 becomes 0: they are quantised
    // more finely than refresh frames.
    const uint8_t q = refresh ? m_nQuantShift : (uint8_t)(m_nQuantShift >> 1);
    // The limits compare with sums over 768 squared differences. The default 576 gives 6912, a
    // mean square of 9, or every sample off by 3. The 64-bit factor keeps large parameters from
    // overflowing.
    const uint64_t limDiff = 12ull * m_nLimDiffBlock, limI = 12ull * m_nLimIBlock;
    int16_t samples[768], before[768];
    uint64_t frameBytes = 0;
    uint32_t first = 0;
    PacketBuilder *pPacket = new PacketBuilder;
    auto close = [&](uint32_t end) {
        // The flush has to come before the bytes are read, or the last bits would be missing from
        // the payload. Setting the pointer to null makes the next macroblock start a new builder,
        // so a packet that closes on the last block leaves no empty one behind.
        pPacket->bits.Flush();
        VideoFrameInfo info;
        info.width = m_nWidth;
        info.height = m_nHeight;
        info.firstBlock = first;
        info.blockCount = end - first;
        info.differenceFlag = refresh ? 0 : 1;
        info.quantShift = q;
        payloads.push_back(KGLMediaStreamProtocol::BuildVideoPayload(info, pPacket->output.m_bytes.data(),
                                                                     (uint32_t)pPacket->output.m_bytes.size()));
        frameBytes += payloads.back().size();
        delete pPacket;
        pPacket = nullptr;
        first = end;
    };
    int result = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint32_t bx = i % columns, by = i / columns;
        Extract(picture, pitch, m_nWidth, m_nHeight, bx, by, samples);
        uint32_t mode = streamBlockIntra;
        // A block is difference coded at most ten times before it is sent whole. Skipping does not
        // reset the counter, so a block that has reached 10 becomes an I-block in the next frame
        // even if nothing in it changed.
        if (!refresh && m_counters[i] < 10 && !m_requests[i])
        {
            Extract(previous, previousPitch, m_nWidth, m_nHeight, bx, by, before);
            uint64_t sum = 0;
            uint32_t peak = 0;
            for (int k = 0; k < 768; ++k)
            {
                const int32_t d = samples[k] - before[k];
                samples[k] = (int16_t)d;
                const uint32_t square = (uint32_t)(d * d);
                sum += square;
                if (square > peak)
                    peak = square;
            }
            // By now samples holds differences, which is what a difference block codes. Falling
            // back to an I-block needs the real samples, hence the addition of before. A skipped
            // block codes nothing, so its samples may stay as they are.
            if (sum <= limDiff)
                mode = streamBlockSkipped;
            else if (peak <= m_nThresholdIBlock && sum < limI)
                mode = streamBlockDifference;
            else
                for (int k = 0; k < 768; ++k)
                    samples[k] = (int16_t)(samples[k] + before[k]);
        }
        m_requests[i] = 0;
        m_modes[i] = (uint8_t)mode;
        if (mode == streamBlockIntra)
            m_counters[i] = 0;
        else if (mode == streamBlockDifference)
            ++m_counters[i];
        if (pPacket == nullptr)
            pPacket = new PacketBuilder;
        // PutBits gets the mode in the top two bits of the word. A failure here or in CodeBlock
        // makes the frame return 1, but the loop goes on and the payloads are still delivered.
        if (pPacket->bits.PutBits(mode << 30, 2) != 0)
            result = 1;
        if (mode != streamBlockSkipped)
        {
            const int t = mode == streamBlockIntra ? 0 : 2;
            if (CodeBlock(pPacket->gamma, samples, m_tables[t], m_tables[t + 1], q) != 0)
                result = 1;
        }
        if (pPacket->output.m_bytes.size() >= kPacketClose)
            close(i + 1);
    }
    if (pPacket != nullptr)
        close(count);
    for (uint8_t &request : m_requests)
        request = 0;
    if (refresh)
        AdjustQuantiser(frameBytes);
    return result;
}

void KGLStreamVideoEncoder::AdjustQuantiser(uint64_t frameBytes)
{
    // The shift set here applies from the next frame on. A refresh frame below the threshold
    // lowers it by one step and ends the run of large frames.
    if (frameBytes < m_nIFrameThreshold)
    {
        m_nLargeFrames = 0;
        if (m_nQuantShift > 0)
            --m_nQuantShift;
        return;
    }
    ++m_nQuantShift;
    if (m_nQuantShift >= 2)
    {
        m_nQuantShift = 2;
        // Only large frames that end at the top shift count. From shift 0 the first large frame
        // gives 1, the second gives 2 and counts as one, and the eleventh in a row makes ten: the
        // shift returns to 1 and the threshold doubles, stopping at the 32-bit maximum instead of
        // wrapping.
        if (++m_nLargeFrames >= 10)
        {
            m_nQuantShift = 1;
            m_nIFrameThreshold = m_nIFrameThreshold > 0x7FFFFFFFu ? 0xFFFFFFFFu : m_nIFrameThreshold * 2;
            m_nLargeFrames = 0;
        }
    }
}

// Decoder ------------------------------------------------------------------------

KGLStreamVideoDecoder::KGLStreamVideoDecoder()
{
    for (auto &table : m_reciprocals)
        for (int32_t &r : table)
            r = KGLStreamVideoCodec::Reciprocal(KGLStreamVideoCodec::kDefaultMultiplier);
}

void KGLStreamVideoDecoder::SetTable(int index, const int32_t *values, uint32_t count)
{
    if (index < 0 || index >= KGLStreamVideoCodec::kTableCount || values == nullptr)
        return;
    // Values past the 64th are ignored, and a shorter list leaves the remaining entries unchanged.
    // A value that is zero or negative as 16 bits gets reciprocal 0, so its coefficient decodes to
    // 0.
    for (uint32_t k = 0; k < count && k < 64; ++k)
        m_reciprocals[index][k] = KGLStreamVideoCodec::Reciprocal((int16_t)values[k]);
}

int KGLStreamVideoDecoder::DecodePacket(const StreamVideoPacketView &packet, uint8_t *picture, int32_t pitch,
                                        uint8_t *counters)
{
    const VideoFrameInfo &info = packet.info;
    // The shift 8 - q must stay a shift; the server never sends more than 2.
    if (picture == nullptr || info.quantShift > VideoFrameInfo::kMaxQuantShift)
        return 1;
    // The encoder shifts by 8 + q and the reciprocal carries 16 bits, so 8 - q remains. With
    // multiplier 32 and q = 0, coefficient 100 is sent as (3200 + 128) >> 8 = 13 and returns as
    // (13 * 2048 + 128) >> 8 = 104.
    const uint32_t s = 8 - info.quantShift;
    const int32_t rounding = (1 << s) >> 1;
    const uint32_t columns = info.GetBlockColumns();
    KGLStreamByteInput input(packet.bits, packet.bitsLength);
    Qorda::KGLDecodeBitStream bits(kBufferSize);
    bits.AttachInputStream(&input);
    Qorda::KGLGammaDecodeContext gamma(&bits);
    int16_t values[384], coefficients[384];
    for (uint32_t n = 0; n < info.blockCount; ++n)
    {
        const uint32_t i = info.firstBlock + n;
        const uint32_t mode = gamma.ReadBits(2);
        // Neither the pixels nor the counter of a skipped block are touched, so the old picture
        // shows through.
        if (mode == streamBlockSkipped)
            continue;
        const bool difference = mode != streamBlockIntra;
        gamma.StartRunLength();
        // A code that ends early would leave values unset: stop here.
        if (gamma.DecodeGammaCodeWords(values, 384) != 384)
            return 1;
        const int t = difference ? 2 : 0;
        for (int block = 0; block < 6; ++block)
        {
            const int32_t *table = m_reciprocals[block < 4 ? t : t + 1];
            for (int z = 0; z < 64; ++z)
            {
                const int k = KGLStreamVideoCodec::kNaturalOrder[z];
                coefficients[block * 64 + k] = Saturate((values[block * 64 + z] * table[k] + rounding) >> s);
            }
        }
        // The received value is kept because the next lines overwrite it, and the fourth DC needs
        // it together with the restored second one: 100, 10, 5, 3 give 110, 105 and 3 + 5 + 110 =
        // 118.
        const int32_t dc2Received = coefficients[128];
        coefficients[64] = Saturate(coefficients[64] + coefficients[0]);
        coefficients[128] = Saturate(coefficients[128] + coefficients[0]);
        coefficients[192] = Saturate(coefficients[192] + dc2Received + coefficients[64]);
        for (int block = 0; block < 6; ++block)
            IntegerIdct8x8(coefficients + block * 64);
        const uint32_t bx = i % columns, by = i / columns;
        for (int y = 0; y < 16; ++y)
        {
            const uint32_t py = by * 16 + y;
            if (py >= info.height)
                break;
            for (int x = 0; x < 16; ++x)
            {
                const uint32_t px = bx * 16 + x;
                if (px >= info.width)
                    break;
                const int32_t Y = coefficients[PlaneIndex(x, y)];
                // One chroma sample serves a 2 x 2 square of pixels. Leaving the transform aside,
                // pure blue 255 codes as Y 32, Cb 127, Cr -21 and returns as blue 254, green 1,
                // red 0.
                const int32_t cb = coefficients[256 + (y >> 1) * 8 + (x >> 1)];
                const int32_t cr = coefficients[320 + (y >> 1) * 8 + (x >> 1)];
                uint8_t *p = picture + (ptrdiff_t)py * pitch + px * 4;
                p[0] = KGLStreamVideoCodec::StoreSample(p[0], Y + ((cb * 7) >> 2), difference);
                p[1] = KGLStreamVideoCodec::StoreSample(p[1], Y - ((cr * 3) >> 2) - ((cb * 3) >> 3), difference);
                p[2] = KGLStreamVideoCodec::StoreSample(p[2], Y + ((cr * 3) >> 1), difference);
            }
        }
        // The caller's array needs an entry for every block index in the packet. The count stops
        // at 255 rather than wrapping to 0, which would look like a fresh I-block.
        if (counters != nullptr)
            counters[i] = difference ? (uint8_t)(counters[i] < 255 ? counters[i] + 1 : 255) : 0;
    }
    return 0;
}

} // namespace KovaraGL
