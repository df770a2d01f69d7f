/*
 * Converts QMA sound packets between interleaved PCM and coded streams. Lossless packets hold
 * sample differences; lapped packets hold a parameter section of division codes, rotations,
 * weights and steps, followed by the quantised coefficients. DecoderCore and EncoderCore mirror
 * each other, so bit order, band layout and weighting have to change on both sides together. Each
 * needs a successful Initialize before its first packet. Lapped blocks form runs of one sub-block
 * size, each run begun by an opening and ended by a closing sub-block, and since each packet opens
 * and closes its own runs, no overlap passes between packets.
 */
#include "common/kovaragl/qma_codec_core.h"

#include "common/kovaragl/kgl_transform_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace QMACore {

namespace {

enum SubBlockKind
{
    kindOpening,
    kindInternal,
    kindClosing
};

// A value as its two byte planes: the high byte is complemented when the
// low byte is 0x80 or more, which keeps small negative values small.
inline uint8_t HighPlane(uint16_t v)
{
    // Values from -128 to 127 all get a high plane of 0: -2 is 0xFFFE, and its low byte 0xFE flips
    // 0xFF to 0. The value 128 (0x0080) gets 0xFF instead.
    const uint8_t low = static_cast<uint8_t>(v);
    return static_cast<uint8_t>((v >> 8) ^ (low >= 0x80 ? 0xFF : 0));
}

inline uint16_t FromPlanes(uint8_t high, uint8_t low)
{
    // The low byte is stored unchanged, so it still tells whether the high byte was complemented:
    // 0 and 0xFE give 0xFFFE again.
    return static_cast<uint16_t>(low | ((high ^ (low >= 0x80 ? 0xFF : 0)) << 8));
}

} // namespace

// ---- decoder ---------------------------------------------------------------

DecoderCore::~DecoderCore() {}

int DecoderCore::Initialize(const QMASoundInfo &info, bool withGamma)
{
    // Clears m_ready too, so after a refused info Decode returns 1 until a later Initialize
    // succeeds.
    Delete();
    m_info = info;
    if (!info.IsAccepted(withGamma))
        return 1;
    if (!info.IsLossless())
    {
        // These buffers depend on the largest sub-block alone and are sized once; the packet
        // buffers wait for Grow. m_x has room for two halves because the stereo path works on both
        // channels at once.
        const size_t d = size_t(1) << info.subbandDegree;
        m_lap.assign(d * info.channelCount, 0.0f);
        m_x.assign(d * 2, 0.0f);
        m_y.assign(d, 0.0f);
        m_out.assign(d, 0.0f);
        m_work.assign(d, 0.0f);
        m_weights.assign(d, 0.0);
    }
    m_ready = true;
    return 0;
}

void DecoderCore::Delete()
{
    m_ready = false;
    m_prepared = false;
    m_capacity = 0;
    // No real degree is -1, so the next SetDegree rebuilds the angle table and bounds.
    m_degree = -1;
    m_angles = nullptr;
    // Swapping with an empty vector returns the memory, which clear() need not do. The raw
    // pointers below refer into these arrays and must be reset with them.
    std::vector<uint64_t>().swap(m_workBlock);
    std::vector<int16_t>().swap(m_symbolArray);
    std::vector<uint8_t>().swap(m_byteArray);
    std::vector<int32_t>().swap(m_coefficientArray);
    std::vector<uint8_t>().swap(m_divisionArray);
    std::vector<Pair>().swap(m_pairArray);
    m_symbols = nullptr;
    m_bytes = nullptr;
    m_coefficients = nullptr;
    m_divisions = nullptr;
    m_pairs = nullptr;
    m_pairCapacity = 0;
    std::vector<float>().swap(m_lap);
    std::vector<float>().swap(m_x);
    std::vector<float>().swap(m_y);
    std::vector<float>().swap(m_out);
    std::vector<float>().swap(m_work);
    std::vector<double>().swap(m_weights);
}

void DecoderCore::Grow(uint64_t frames)
{
    // The capacity counts frames per channel and does not shrink before Delete. Growth need not
    // preserve contents, as each packet fills these arrays before reading them.
    if (frames <= m_capacity)
        return;
    const uint64_t values = frames * m_info.channelCount;
    uint64_t symbols = 0, coefficients = 0, divisions = 0, pairs = 0;
    if (!m_info.IsLossless())
    {
        const uint64_t blocks = frames >> m_info.subbandDegree;
        symbols = values;
        coefficients = values;
        divisions = blocks * 2;
        // At most 2^2 sub-blocks and one closing pair per block and
        // channel, plus the final closing pairs.
        pairs = blocks * 10 + 2;
    }
    // Two bytes per value cover 16-bit lossless samples as well as the high and low planes of
    // Huffman-coded coefficients.
    const uint64_t bytes = values * 2;
    if (m_singleBlock)
    {
        // Each array is rounded up to whole 64-bit words, so the next one starts aligned for its
        // type. One block of 256 mono frames gives word offsets 0, 64, 128, 256 and 257 for
        // symbols, bytes, coefficients, divisions and pairs.
        auto words = [](uint64_t n) { return (n + 7) / 8; };
        const uint64_t at[5] = {0, words(symbols * sizeof(int16_t)), words(bytes),
                                words(coefficients * sizeof(int32_t)), words(divisions)};
        uint64_t offsets[5], total = 0;
        for (int i = 0; i < 5; ++i)
        {
            total += at[i];
            offsets[i] = total;
        }
        m_workBlock.assign(total + words(pairs * sizeof(Pair)), 0);
        uint64_t *base = m_workBlock.data();
        m_symbols = reinterpret_cast<int16_t *>(base);
        m_bytes = reinterpret_cast<uint8_t *>(base + offsets[1]);
        m_coefficients = reinterpret_cast<int32_t *>(base + offsets[2]);
        m_divisions = reinterpret_cast<uint8_t *>(base + offsets[3]);
        m_pairs = reinterpret_cast<Pair *>(base + offsets[4]);
    }
    else
    {
        m_symbolArray.resize(symbols);
        m_byteArray.resize(bytes);
        m_coefficientArray.resize(coefficients);
        m_divisionArray.resize(divisions);
        m_pairArray.resize(pairs);
        m_symbols = m_symbolArray.data();
        m_bytes = m_byteArray.data();
        m_coefficients = m_coefficientArray.data();
        m_divisions = m_divisionArray.data();
        m_pairs = m_pairArray.data();
    }
    m_pairCapacity = pairs;
    m_capacity = frames;
}

int DecoderCore::Decode(const QMAPacketHeader &header, void *output)
{
    if (!m_ready || (output == nullptr && header.sampleCount != 0))
        return 1;
    const uint32_t n = header.sampleCount;
    if (n > kQMAMaxPacketFrames)
        return 1;
    // An empty packet succeeds without reading the stream, and leaves m_prepared as it was.
    if (n == 0)
        return 0;
    // The first packet prepares the coders whatever its flag.
    const bool lead = header.IsLead() || !m_prepared;
    return m_info.IsLossless() ? DecodeLossless(n, lead, output) : DecodeLapped(n, lead, output);
}

int DecoderCore::DecodeLossless(uint32_t n, bool lead, void *output)
{
    const uint32_t c = m_info.channelCount;
    const uint64_t count = uint64_t(n) * c * (m_info.bitsPerSample / 8);
    Grow(n);
    m_prepared = true;
    if (!DecodeBytes(m_bytes, static_cast<uint32_t>(count), lead))
        return 1;
    if (m_info.bitsPerSample == 8)
    {
        uint8_t *out = static_cast<uint8_t *>(output);
        // Each channel's differences lie together in m_bytes, and its running sum starts from 0 in
        // every packet. The sum wraps modulo 256, as the encoder's subtraction does.
        for (uint32_t ch = 0; ch < c; ++ch)
        {
            const uint8_t *in = m_bytes + uint64_t(ch) * n;
            uint8_t s = 0;
            for (uint32_t i = 0; i < n; ++i)
            {
                s = static_cast<uint8_t>(s + in[i]);
                out[uint64_t(i) * c + ch] = s;
            }
        }
        return 0;
    }
    uint8_t *out = static_cast<uint8_t *>(output);
    for (uint32_t ch = 0; ch < c; ++ch)
    {
        // Each channel has n high bytes followed by n low bytes, hence the stride of 2n.
        const uint8_t *high = m_bytes + uint64_t(ch) * 2 * n;
        const uint8_t *low = high + n;
        uint16_t t = 0, s = 0;
        for (uint32_t i = 0; i < n; ++i)
        {
            // Two running sums undo two differences: 100, -97, 0 give t = 100, 3, 3 and samples
            // 100, 103, 106. Both wrap modulo 65536.
            t = static_cast<uint16_t>(t + FromPlanes(high[i], low[i]));
            s = static_cast<uint16_t>(s + t);
            uint8_t *p = out + (uint64_t(i) * c + ch) * 2;
            p[0] = static_cast<uint8_t>(s);
            p[1] = static_cast<uint8_t>(s >> 8);
        }
    }
    return 0;
}

bool DecoderCore::ReadPair(int rotationBits)
{
    // Fields come in the order the encoder writes them: rotation, weight, scale. Without rotation
    // bits the rotation stays 0.
    Pair pair{0, 0, 0};
    if (rotationBits != 0 && !TakeBits(rotationBits, pair.rotation))
        return false;
    // A scale of 0 would turn every weight into an infinity.
    if (!TakeBits(32, pair.weight) || !TakeBits(16, pair.scale) || pair.scale == 0)
        return false;
    // Grow reserved the pairs for the packet's block count; the cursor must not pass that.
    if (m_pairCursor >= m_pairCapacity)
        return false;
    m_pairs[m_pairCursor++] = pair;
    return true;
}

void DecoderCore::SetDegree(int degree)
{
    if (degree == m_degree)
        return;
    m_degree = degree;
    m_angles = SelectAngleTable(degree);
    // The bounds are the centres of seven bands, and between them Dequantise interpolates. Degree
    // 8 gives 2, 6, 12, 24, 48, 96 and 192, the same numbers as the encoder's m_centres. The shift
    // needs a degree of at least 6, and at 6 the bounds still rise strictly (0, 1, 3, 6, 12, 24,
    // 48), which keeps the interpolation's divisor above 0.
    int h = 1 << (degree - 6);
    m_bounds[0] = h / 2;
    for (int i = 0; i < 3; ++i)
    {
        const int e = 1 << (degree - 6 + 2 * i), f = 1 << (degree - 5 + 2 * i);
        m_bounds[2 * i + 1] = h + e / 2;
        m_bounds[2 * i + 2] = h + e + f / 2;
        h += e + f;
    }
}

void DecoderCore::Dequantise(float *destination, const int32_t *values, int length, uint32_t weight, uint32_t scale)
{
    const double g = std::sqrt(2.0 / length) * scale;
    double a[7];
    // Six 5-bit codes with a bias of 15, each a half power of two: 15 gives weight 1, 19 gives
    // 2^-2 = 0.25. The seventh band has no code, its weight is fixed at 1.
    for (int j = 0; j < 6; ++j)
        a[j] = 1.0 / std::pow(2.0, ((static_cast<int>((weight >> (5 * j)) & 31)) - 15) / 2.0);
    a[6] = 1.0;
    double *w = m_weights.data();
    for (int i = 0; i < length; ++i)
    {
        if (i < m_bounds[0])
        {
            w[i] = a[0];
            continue;
        }
        if (i >= m_bounds[6])
        {
            w[i] = 1.0;
            continue;
        }
        int j = 1;
        // Ends at 6 at the latest, since i is below m_bounds[6] here. At degree 8, i = 4 lies
        // midway between the centres 2 and 6 and gets the mean of a[0] and a[1].
        while (i >= m_bounds[j])
            ++j;
        w[i] = a[j - 1] + (a[j] - a[j - 1]) * (i - m_bounds[j - 1]) / (m_bounds[j] - m_bounds[j - 1]);
    }
    if (length >= 16)
    {
        // The top two bits give a factor of 1, 1.5, 2 or 2.5 for every sixteenth coefficient,
        // starting with index 15.
        const double emphasis = (((weight >> 30) & 3) + 2) / 2.0;
        for (int i = 15; i < length; i += 16)
            w[i] *= emphasis;
    }
    // This weight cancels the scale in g, so the last coefficient is restored at a step of 1.
    // Quantize sets the same weight, and it must come after the emphasis, which also reaches this
    // index.
    w[length - 1] = scale;
    for (int i = 0; i < length; ++i)
        destination[i] = static_cast<float>((1.0 / w[i]) * g * values[i]);
}

void DecoderCore::TakeHalf(float *x, bool oddOnly, const Pair &pair)
{
    const int length = 1 << m_degree;
    // m_y is borrowed as integer scratch. That works because its contents are used up by
    // Dequantise before a tail function stores transform data there.
    int32_t *v = reinterpret_cast<int32_t *>(m_y.data());
    static_assert(sizeof(int32_t) == sizeof(float), "the scratch vector holds the integers");
    const int32_t *c = m_coefficients + m_coefficientCursor;
    if (oddOnly)
    {
        // Opening and closing sub-blocks carry their odd coefficients alone, so they use up half
        // as many values. The even places are filled in later by the tail functions.
        for (int i = 0; i < length; i += 2)
        {
            v[i] = 0;
            v[i + 1] = c[i / 2];
        }
        m_coefficientCursor += length / 2;
    }
    else
    {
        std::memcpy(v, c, sizeof(int32_t) * length);
        m_coefficientCursor += length;
    }
    Dequantise(x, v, length, pair.weight, pair.scale);
}

void DecoderCore::OpeningTail(float *x)
{
    const int length = 1 << m_degree;
    OddGivensInverse(x, m_angles, m_degree);
    // The even values of an opening equal their odd neighbours, so they were not sent. The result
    // stays in the overlap buffer and yields no sound until the next sub-block is merged with it.
    for (int i = 0; i < length; i += 2)
        x[i] = x[i + 1];
    qordaHalfSumDifference(x, m_degree);
}

void DecoderCore::InternalTail(float *x, float *lap, bool keep)
{
    OddGivensInverse(x, m_angles, m_degree);
    qordaHalfSumDifference(x, m_degree);
    float *y = m_y.data();
    // Merging reads the previous overlap, so it has to precede the copy that replaces it. Both
    // must have the current degree's length, which is why a change of size needs a closing first.
    qordaMergeSumDifference(y, lap, x, m_degree);
    if (keep)
        std::memcpy(lap, x, sizeof(float) << m_degree);
    InverseDct(m_out.data(), y, m_work.data(), m_degree);
}

void DecoderCore::ClosingTail(float *x, float *lap)
{
    const int length = 1 << m_degree;
    OddGivensInverse(x, m_angles, m_degree);
    // The counterpart of OpeningTail with the sign reversed. The overlap is not renewed, because
    // what follows is a new opening or the packet's end.
    for (int i = 0; i < length; i += 2)
        x[i] = -x[i + 1];
    qordaHalfSumDifference(x, m_degree);
    float *y = m_y.data();
    qordaMergeSumDifference(y, lap, x, m_degree);
    InverseDct(m_out.data(), y, m_work.data(), m_degree);
}

void DecoderCore::Write(int channel, int stride, uint32_t &position, uint32_t &remaining, uint32_t count, bool advance)
{
    // Trims the padding of the last block: 600 frames in blocks of 256 decode to 768, and the
    // third block writes just 88.
    const uint32_t m = std::min(count, remaining);
    if (m != 0)
        RoundToInt16(m_pcm + uint64_t(position) * stride + channel, stride, m_out.data(), static_cast<int>(m));
    if (advance)
    {
        position += m;
        remaining -= m;
    }
}

void DecoderCore::RunChannelSubBlock(int kind, int channel)
{
    const size_t d = size_t(1) << m_info.subbandDegree;
    const int c = static_cast<int>(m_info.channelCount);
    const uint32_t length = 1u << m_degree;
    // Takes the pairs in the order ReadPair stored them, so sub-blocks must run in exactly the
    // order of the parameter section.
    const Pair &pair = m_pairs[m_pairCursor++];
    float *lap = m_lap.data() + d * channel;
    float *x = m_x.data();
    switch (kind)
    {
    case kindOpening:
        TakeHalf(lap, true, pair);
        OpeningTail(lap);
        break;
    case kindInternal:
        TakeHalf(x, false, pair);
        InternalTail(x, lap, true);
        Write(channel, c, m_position[channel], m_remaining[channel], length, true);
        break;
    default:
        TakeHalf(x, true, pair);
        ClosingTail(x, lap);
        Write(channel, c, m_position[channel], m_remaining[channel], length, true);
        break;
    }
}

void DecoderCore::RunStereoSubBlock(int kind)
{
    const size_t d = size_t(1) << m_info.subbandDegree;
    const int length = 1 << m_degree;
    const Pair &pair = m_pairs[m_pairCursor++];
    const bool oddOnly = kind != kindInternal;
    // An opening works directly in the overlap buffers, so that OpeningTail leaves its result
    // where the next sub-block expects it.
    float *halves[2] = {kind == kindOpening ? m_lap.data() : m_x.data(),
                        kind == kindOpening ? m_lap.data() + d : m_x.data() + d};
    // One weight and scale serve both channels, whose values follow each other in the stream.
    TakeHalf(halves[0], oddOnly, pair);
    TakeHalf(halves[1], oddOnly, pair);
    const double eighth = EighthPi();
    if (kind == kindInternal)
    {
        // Even and odd coefficients have their own rotation, in bits 2-3 and bits 0-1, in units of
        // an eighth of pi. Code 2 turns the pair by a quarter of pi.
        const double even = ((pair.rotation >> 2) & 3) * eighth, odd = (pair.rotation & 3) * eighth;
        RevolvePairs(halves[0], halves[1], 2, length / 2, static_cast<float>(std::sin(even)),
                     static_cast<float>(std::cos(even)));
        RevolvePairs(halves[0] + 1, halves[1] + 1, 2, length / 2, static_cast<float>(std::sin(odd)),
                     static_cast<float>(std::cos(odd)));
    }
    else
    {
        // Just the odd places hold values here, so one 2-bit code is enough; turning the zeros
        // between them changes nothing.
        const double angle = (pair.rotation & 3) * eighth;
        RevolvePairs(halves[0], halves[1], 1, length, static_cast<float>(std::sin(angle)),
                     static_cast<float>(std::cos(angle)));
    }
    uint32_t position = 0, remaining = 0;
    for (int h = 0; h < 2; ++h)
    {
        // Both channels write the same span of frames, so each starts from the stored position. It
        // is advanced once, after the second channel.
        position = m_position[0];
        remaining = m_remaining[0];
        float *lap = m_lap.data() + d * h;
        if (kind == kindOpening)
        {
            OpeningTail(halves[h]);
            continue;
        }
        if (kind == kindInternal)
            InternalTail(halves[h], lap, true);
        else
            ClosingTail(halves[h], lap);
        Write(h, 2, position, remaining, static_cast<uint32_t>(length), true);
    }
    if (kind != kindOpening)
    {
        m_position[0] = position;
        m_remaining[0] = remaining;
    }
}

int DecoderCore::DecodeLapped(uint32_t n, bool lead, void *output)
{
    const int S = static_cast<int>(m_info.subbandDegree);
    const uint64_t d = uint64_t(1) << S;
    const uint32_t c = m_info.channelCount;
    // Whole blocks are coded even when n ends inside one; m_remaining later holds the output to n
    // frames.
    const uint64_t blocks = (n + d - 1) / d;
    const uint64_t count = blocks * d * c;
    const bool stereo = m_info.IsStereoRotation();
    Grow(blocks * d);
    // The encoder puts a 0 bit before and after the parameter section; any other result refuses
    // the packet.
    if (TakeBit() != 0)
        return 1;
    // Parameter section.
    m_pairCursor = 0;
    uint32_t k;
    if (!stereo)
    {
        int previous[2] = {-1, -1};
        for (uint64_t b = 0; b < blocks; ++b)
            for (uint32_t ch = 0; ch < c; ++ch)
            {
                // Division code 3 would cut a block below the band layout.
                if (!TakeBits(2, k) || k == 3)
                    return 1;
                m_divisions[b * c + ch] = static_cast<uint8_t>(k);
                // When the size changes, the closing pair of the old run follows the new division
                // code and precedes the new run's pairs. Block 0 has no run to close.
                if (b > 0 && static_cast<int>(k) != previous[ch] && !ReadPair(0))
                    return 1;
                previous[ch] = static_cast<int>(k);
                for (uint32_t i = 0; i < (1u << k); ++i)
                    if (!ReadPair(0))
                        return 1;
            }
        // Each channel's last run is closed at the end of the packet, and its pair comes after all
        // blocks.
        for (uint32_t ch = 0; ch < c; ++ch)
            if (!ReadPair(0))
                return 1;
    }
    else
    {
        int previous = -1;
        for (uint64_t b = 0; b < blocks; ++b)
        {
            if (!TakeBits(2, k) || k == 3)
                return 1;
            m_divisions[b] = static_cast<uint8_t>(k);
            const bool changed = static_cast<int>(k) != previous;
            if (b > 0 && changed && !ReadPair(2))
                return 1;
            // The first sub-block of a run is an opening with 2 rotation bits; the others are
            // internal and have 4.
            for (uint32_t i = 0; i < (1u << k); ++i)
                if (!ReadPair(i == 0 && changed ? 2 : 4))
                    return 1;
            previous = static_cast<int>(k);
        }
        if (!ReadPair(2))
            return 1;
    }
    if (TakeBit() != 0)
        return 1;
    // Coefficients.
    m_prepared = true;
    if (m_info.architecture == kQMAHuffman || m_info.architecture == kQMAHuffmanPlanes)
    {
        uint8_t *bytes = m_bytes;
        if (!DecodeBytes(bytes, static_cast<uint32_t>(count * 2), lead))
            return 1;
        // Undoes the encoder's transposition: values with the same index in successive rows were
        // stored side by side, all high bytes before all low bytes. With 2 rows of 256, value 3 of
        // row 1 has its high byte at 3 x 2 + 1 = 7 and its low byte at 512 + 7 = 519.
        const uint64_t rowLength = stereo ? 2 * d : d;
        const uint64_t rows = count / rowLength;
        for (uint64_t j = 0; j < rowLength; ++j)
            for (uint64_t u = 0; u < rows; ++u)
            {
                const uint64_t at = j * rows + u;
                m_coefficients[u * rowLength + j] = static_cast<int16_t>(FromPlanes(bytes[at], bytes[count + at]));
            }
    }
    else
    {
        if (!DecodeWords(m_symbols, static_cast<uint32_t>(count), lead))
            return 1;
        for (uint64_t i = 0; i < count; ++i)
            m_coefficients[i] = m_symbols[i];
    }
    // Reconstruction, front to back through the parameters and values.
    m_pcm = static_cast<int16_t *>(output);
    // Both cursors go back to the start: the pairs were filled by the parameter section and are
    // now read a second time, in step with the coefficients.
    m_pairCursor = 0;
    m_coefficientCursor = 0;
    m_position[0] = 0;
    m_position[1] = 0;
    m_remaining[0] = n;
    m_remaining[1] = n;
    if (!stereo)
    {
        int previous[2] = {-1, -1};
        for (uint64_t b = 0; b < blocks; ++b)
            for (uint32_t ch = 0; ch < c; ++ch)
            {
                const int code = m_divisions[b * c + ch];
                bool opening = false;
                if (code != previous[ch])
                {
                    if (b > 0)
                    {
                        // A closing has the size of the run it ends. The degree must be set here
                        // because the other channel may have changed it in between.
                        SetDegree(S - previous[ch]);
                        RunChannelSubBlock(kindClosing, static_cast<int>(ch));
                    }
                    previous[ch] = code;
                    opening = true;
                }
                SetDegree(S - code);
                for (int i = 0; i < (1 << code); ++i)
                {
                    // An opening and its closing each take half a sub-block of values, so a run
                    // uses exactly as many as its blocks hold. At 256 per block, codes 0 then 2
                    // take 128 + 128 + 32 + 3 x 64 + 32 = 512.
                    RunChannelSubBlock(opening ? kindOpening : kindInternal, static_cast<int>(ch));
                    opening = false;
                }
            }
        for (uint32_t ch = 0; ch < c; ++ch)
        {
            SetDegree(S - previous[ch]);
            RunChannelSubBlock(kindClosing, static_cast<int>(ch));
        }
    }
    else
    {
        int previous = -1;
        for (uint64_t b = 0; b < blocks; ++b)
        {
            const int code = m_divisions[b];
            bool opening = false;
            if (code != previous)
            {
                // No SetDegree is needed first: both channels share one division, so m_degree is
                // still that of the run being closed. The same holds for the last closing below.
                if (b > 0)
                    RunStereoSubBlock(kindClosing);
                SetDegree(S - code);
                previous = code;
                opening = true;
            }
            for (int i = 0; i < (1 << code); ++i)
            {
                RunStereoSubBlock(opening ? kindOpening : kindInternal);
                opening = false;
            }
        }
        RunStereoSubBlock(kindClosing);
    }
    return 0;
}

// ---- encoder ---------------------------------------------------------------

EncoderCore::~EncoderCore() {}

int EncoderCore::Initialize(const QMASoundInfo &info, bool withGamma)
{
    Delete();
    m_info = info;
    // Settings from an earlier SetParameter do not survive a new Initialize; it returns to the
    // defaults.
    m_parameters = QMAEncoderParameters();
    if (!info.IsAccepted(withGamma))
        return 1;
    if (!info.IsLossless())
    {
        const size_t d = size_t(1) << info.subbandDegree;
        m_block.assign(d * info.channelCount, 0.0f);
        m_overlap.assign(d * info.channelCount, 0.0f);
        m_y.assign(d, 0.0f);
        m_work.assign(d, 0.0f);
        m_input.assign(d, 0.0f);
        m_weights.assign(d, 0.0f);
        m_coefficients.assign(2 * d, 0.0f);
        // Stands in for input when a run is closed, as nothing follows to overlap with.
        m_zeros.assign(d, 0.0f);
        m_quantised.assign(2 * d, 0);
        SetLayout(static_cast<int>(info.subbandDegree));
    }
    SetParameter(m_parameters);
    m_ready = true;
    return 0;
}

void EncoderCore::Delete()
{
    m_ready = false;
    m_prepared = false;
    m_degree = -1;
    m_angles = nullptr;
    for (std::vector<float> *v : {&m_block, &m_overlap, &m_y, &m_work, &m_input, &m_weights, &m_coefficients, &m_zeros})
        std::vector<float>().swap(*v);
    std::vector<int32_t>().swap(m_quantised);
    std::vector<int16_t>().swap(m_symbols);
    std::vector<uint8_t>().swap(m_bytes);
}

int EncoderCore::SetParameter(const QMAEncoderParameters &parameters)
{
    // Unusable parameters are refused before anything is stored, so the earlier ones stay in
    // force.
    if (!parameters.IsUsable())
        return 1;
    m_parameters = parameters;
    m_parameters.PeriodicEmphasis &= 3;
    const double a = m_parameters.LowBandFactor, b = m_parameters.MiddleBandFactor;
    // The factors are geometric steps. Bands 0 to 2 lie between a and b, and bands 3 to 5 are
    // powers 6/7, 4/7 and 2/7 of b, heading for the 1 implied for the top band.
    m_bandFactors[0] = m_bandFactors[1] = a * std::pow(b / a, 0.25);
    m_bandFactors[2] = a * std::pow(b / a, 0.75);
    m_bandFactors[3] = std::pow(b, 6.0 / 7.0);
    m_bandFactors[4] = std::pow(b, 4.0 / 7.0);
    m_bandFactors[5] = std::pow(b, 2.0 / 7.0);
    return 0;
}

int EncoderCore::Encode(const QMAPacketHeader &header, const void *samples)
{
    const uint32_t n = header.sampleCount;
    if (!m_ready || n > kQMAMaxPacketFrames || (samples == nullptr && n != 0))
        return 1;
    if (n == 0)
        return 0;
    // Comes before the first bit of the packet is put. As in Decode, the first packet counts as a
    // lead whatever its flag says.
    if (!Prepare(header.IsLead() || !m_prepared))
        return 1;
    m_prepared = true;
    return m_info.IsLossless() ? EncodeLossless(n, samples) : EncodeLapped(n, samples);
}

int EncoderCore::EncodeLossless(uint32_t n, const void *samples)
{
    const uint32_t c = m_info.channelCount;
    const uint64_t count = uint64_t(n) * c * (m_info.bitsPerSample / 8);
    if (m_bytes.size() < count)
        m_bytes.resize(count);
    uint8_t *out = m_bytes.data();
    const uint8_t *in = static_cast<const uint8_t *>(samples);
    for (uint32_t ch = 0; ch < c; ++ch)
    {
        if (m_info.bitsPerSample == 8)
        {
            uint8_t previous = 0;
            for (uint32_t i = 0; i < n; ++i)
            {
                const uint8_t s = in[uint64_t(i) * c + ch];
                // First differences, modulo 256, with each channel starting from 0.
                out[uint64_t(ch) * n + i] = static_cast<uint8_t>(s - previous);
                previous = s;
            }
            continue;
        }
        uint8_t *high = out + uint64_t(ch) * 2 * n, *low = high + n;
        uint16_t previous = 0, previousDifference = 0;
        for (uint32_t i = 0; i < n; ++i)
        {
            const uint8_t *p = in + (uint64_t(i) * c + ch) * 2;
            const uint16_t s = static_cast<uint16_t>(p[0] | (p[1] << 8));
            const uint16_t t = static_cast<uint16_t>(s - previous);
            // The difference of the differences: 100, 103, 106 give t = 100, 3, 3 and v = 100,
            // -97, 0. A steady slope thus codes as zeros.
            const uint16_t v = static_cast<uint16_t>(t - previousDifference);
            high[i] = HighPlane(v);
            low[i] = static_cast<uint8_t>(v);
            previous = s;
            previousDifference = t;
        }
    }
    return CodeBytes(out, static_cast<uint32_t>(count)) ? 0 : 1;
}

double EncoderCore::MeanAbsoluteDifference(const float *chunk)
{
    double sum = 0.0;
    for (int i = 1; i < 64; ++i)
        sum += std::fabs(chunk[i] - chunk[i - 1]);
    // 64 samples have 63 neighbouring differences.
    return sum / 63.0;
}

int EncoderCore::EstimateDivision(const float *block) const
{
    const int chunks = (1 << m_info.subbandDegree) / 64;
    double total = 0.0;
    for (int i = 0; i < chunks; ++i)
    {
        const double a = MeanAbsoluteDifference(block + 64 * i);
        // Compares the chunk with the mean of the chunks before it. With a ratio of 4 and earlier
        // values 10 and 20, the next chunk needs 60 to split the block in four. Equality counts,
        // so a chunk after completely flat ones always splits. The result is 0 or 2; division 1 is
        // valid in the stream but not chosen here.
        if (i >= 1 && a >= m_parameters.TransientRatio * (total / i))
            return 2;
        total += a;
    }
    return 0;
}

void EncoderCore::SetLayout(int degree)
{
    if (degree == m_degree)
        return;
    m_degree = degree;
    m_angles = SelectAngleTable(degree);
    const int m = 1 << degree;
    // Seven bands, the first two equal and each later one twice as wide, which together fill m.
    // For 256 they are 4, 4, 8, 16, 32, 64 and 128. Below degree 6 the first would be empty, and
    // Quantize divides by these widths.
    const int widths[7] = {m / 64, m / 64, m / 32, m / 16, m / 8, m / 4, m / 2};
    int start = 0;
    for (int k = 0; k < 7; ++k)
    {
        m_starts[k] = start;
        m_centres[k] = start + widths[k] / 2;
        start += widths[k];
    }
    m_starts[7] = m;
}

void EncoderCore::Transform(int channel, const float *input, float *u)
{
    const int m = 1 << m_degree;
    const size_t d = size_t(1) << m_info.subbandDegree;
    float *p = m_overlap.data() + d * channel;
    float *y = m_y.data();
    // The transform gets a copy, so the caller's block stays unchanged.
    std::memcpy(m_input.data(), input, sizeof(float) * m);
    ForwardDct(y, m_input.data(), m_work.data(), m_degree);
    const float factor = static_cast<float>(std::sqrt(2.0 / m));
    for (int i = 0; i < m; ++i)
        y[i] *= factor;
    qordaSumDifference(y, m_degree);
    // Combines the previous sub-block, still in p, with the current one in y. Copying y to p must
    // therefore come last; it is the overlap for the next call.
    qordaMergeHalfSumDifference(u, p, y, m_degree);
    OddGivensRotate(u, m_angles, m_degree);
    std::memcpy(p, y, sizeof(float) * m);
}

uint32_t EncoderCore::Quantize(const float *const *halves, int count, float scale, int32_t *const *q, uint32_t &step)
{
    const int m = 1 << m_degree;
    const double share = count == 2 ? 0.5 : 1.0;
    double energy[7];
    for (int k = 0; k < 7; ++k)
    {
        double sum = 0.0;
        for (int i = m_starts[k]; i < m_starts[k + 1]; ++i)
        {
            double s = 0.0;
            for (int h = 0; h < count; ++h)
                s += std::sqrt(std::fabs(static_cast<double>(halves[h][i])));
            // The band energy is the square of the mean root magnitude, which lets a few large
            // peaks count less than a plain mean would. For two channels the share of 0.5 averages
            // them, since they use common weights.
            sum += s * share;
        }
        const double mean = sum / (m_starts[k + 1] - m_starts[k]);
        energy[k] = mean * mean;
    }
    double reference = 0.0;
    // The highest band with an energy of at least 1 is the reference. If there is none, all codes
    // stay 0, which gives every band weight 1.
    for (int k = 6; k >= 0; --k)
        if (energy[k] >= 1.0)
        {
            reference = energy[k];
            break;
        }
    int codes[6] = {};
    if (reference != 0.0)
        for (int k = 0; k < 6; ++k)
        {
            const double t = std::pow(energy[k] / reference / m_bandFactors[k], 0.85);
            // A ratio of 0 keeps code 0, as its logarithm would be minus infinity. The range -15
            // to 16 becomes 0 to 31 after the bias of 15 and just fits 5 bits. A t of 4 gives code
            // 4, stored as 19, and weight 0.25.
            if (t > 0.0)
                codes[k] = std::clamp(static_cast<int>(lrintf(static_cast<float>(2.0 * std::log2(t)))), -15, 16);
        }
    float bandWeight[7];
    uint32_t weight = static_cast<uint32_t>(m_parameters.PeriodicEmphasis & 3) << 30;
    for (int k = 0; k < 6; ++k)
    {
        bandWeight[k] = static_cast<float>(1.0 / std::pow(2.0, codes[k] / 2.0));
        weight |= static_cast<uint32_t>(codes[k] + 15) << (5 * k);
    }
    bandWeight[6] = 1.0f;
    float *w = m_weights.data();
    for (int i = 0; i < m; ++i)
    {
        if (i < m_centres[0])
        {
            w[i] = bandWeight[0];
        }
        else if (i >= m_centres[6])
        {
            w[i] = 1.0f;
        }
        else
        {
            int k = 1;
            while (i >= m_centres[k])
                ++k;
            w[i] = bandWeight[k - 1] + (bandWeight[k] - bandWeight[k - 1]) * (i - m_centres[k - 1]) /
                                           static_cast<float>(m_centres[k] - m_centres[k - 1]);
        }
    }
    // Must equal the factor Dequantise derives from the top two bits of the weight word.
    const float emphasis = (m_parameters.PeriodicEmphasis + 2) * 0.5f;
    for (int i = 15; i < m; i += 16)
        w[i] *= emphasis;
    double peak = 0.0, roots = 0.0;
    for (int h = 0; h < count; ++h)
        for (int i = 0; i < m; ++i)
        {
            const double v = std::fabs(static_cast<double>(w[i] * halves[h][i]));
            peak = std::max(peak, v);
            if (v >= 1.0)
                roots += std::sqrt(v);
        }
    // Values below 1 add nothing to the sum but still count in the divisor, so a sparse sub-block
    // gets a low power and with it a smaller step.
    const double mean = roots / m * share;
    const double power = mean * mean;
    // Dividing the peak by 30720 keeps quantised values within 16 bits: a peak of 61440 needs a
    // step of at least 2. The lower limit of 1 also keeps the step from 0, which ReadPair refuses.
    const double floor = std::max(1.0, peak / 30720.0);
    // Steps of 65536 and more are written as 65535; the bound is applied
    // before rounding, where a huge quotient would leave the integer range.
    const float wanted = static_cast<float>(power > scale ? std::max(floor, power / scale) : floor);
    step = wanted >= 65535.5f ? 65535u : static_cast<uint32_t>(lrintf(wanted));
    // Cancels the division by step below, so the last coefficient is rounded at unit step, as
    // Dequantise assumes.
    w[m - 1] = static_cast<float>(step);
    const double inverse = 1.0 / step;
    for (int h = 0; h < count; ++h)
        for (int i = 0; i < m; ++i)
        {
            const float v = static_cast<float>(static_cast<double>(w[i] * halves[h][i]) * inverse);
            // Clamped before rounding, because Append narrows the values to 16 bits. The last
            // coefficient is not reduced by the step, so the peak limit does not cover it.
            q[h][i] = static_cast<int32_t>(lrintf(std::clamp(v, -32768.0f, 32767.0f)));
        }
    return weight;
}

bool EncoderCore::WriteParameters(uint32_t weight, uint32_t step)
{
    // PutBits takes its bits from the top of a 32-bit word, hence the shift; a step is at most
    // 65535 and loses nothing.
    return PutBits(weight, 32) == 0 && PutBits(step << 16, 16) == 0;
}

void EncoderCore::Append(const int32_t *q, bool oddOnly)
{
    const int m = 1 << m_degree;
    // Openings and closings store the odd places alone; the decoder derives the even ones from
    // them.
    for (int i = oddOnly ? 1 : 0; i < m; i += oddOnly ? 2 : 1)
        m_symbols[m_cursor++] = static_cast<int16_t>(q[i]);
}

void EncoderCore::ChannelSubBlock(int kind, int channel, const float *input, float scale)
{
    const size_t d = size_t(1) << m_info.subbandDegree;
    // An opening overlaps with silence, not with whatever the previous run or packet left behind.
    if (kind == kindOpening)
        std::fill_n(m_overlap.data() + d * channel, d, 0.0f);
    float *u = m_coefficients.data();
    // Closings are called with a null input, which is why the zeros must be chosen here.
    Transform(channel, kind == kindClosing ? m_zeros.data() : input, u);
    const float *halves[1] = {u};
    int32_t *q[1] = {m_quantised.data()};
    uint32_t step;
    const uint32_t weight = Quantize(halves, 1, scale, q, step);
    // A failure is just noted; EncodeLapped checks the flag once after all sub-blocks.
    if (!WriteParameters(weight, step))
        m_failed = true;
    Append(q[0], kind != kindInternal);
}

int EncoderCore::RotationCode(const float *left, const float *right, int start)
{
    const int m = 1 << m_degree;
    double s1 = 0.0, s2 = 0.0;
    for (int i = start; i < m; i += 2)
    {
        const double l = std::fabs(left[i]), r = std::fabs(right[i]);
        // Opposite signs swap the roles of the two sums, so that the angle always falls between 0
        // and half of pi.
        if ((left[i] >= 0.0f) == (right[i] >= 0.0f))
        {
            s1 += l;
            s2 += r;
        }
        else
        {
            s1 += r;
            s2 += l;
        }
    }
    // The angle in eighths of pi, from 0 to 4. Equal channels give a quarter of pi, code 2; a
    // silent left with positive right gives 4, which the mask turns into 0, no rotation.
    return static_cast<int>(lrintf(static_cast<float>(std::atan2(s2, s1) * 4.0 / HalfPi()))) & 3;
}

void EncoderCore::Rotate(float *left, float *right, int start, int code)
{
    // The negative of the decoder's angle, which turns the pairs back.
    const double angle = -code * Pi() / 8.0;
    RevolvePairs(left + start, right + start, 2, (1 << m_degree) / 2, static_cast<float>(std::sin(angle)),
                 static_cast<float>(std::cos(angle)));
}

void EncoderCore::StereoSubBlock(int kind, const float *left, const float *right, float scale)
{
    const size_t d = size_t(1) << m_info.subbandDegree;
    const int m = 1 << m_degree;
    if (kind == kindOpening)
        std::fill(m_overlap.begin(), m_overlap.end(), 0.0f);
    float *l = m_coefficients.data(), *r = m_coefficients.data() + d;
    Transform(0, kind == kindClosing ? m_zeros.data() : left, l);
    Transform(1, kind == kindClosing ? m_zeros.data() : right, r);
    uint32_t rotation;
    int bits;
    if (kind == kindInternal)
    {
        // Even and odd places are measured and turned independently, as each call steps by 2 from
        // its start.
        const int even = RotationCode(l, r, 0);
        Rotate(l, r, 0, even);
        const int odd = RotationCode(l, r, 1);
        Rotate(l, r, 1, odd);
        rotation = static_cast<uint32_t>((even << 2) | odd);
        bits = 4;
    }
    else
    {
        const int odd = RotationCode(l, r, 1);
        Rotate(l, r, 1, odd);
        // The even places were not rotated and will not be stored. Copying the odd values over
        // them lets Quantize measure just what is sent; its statistics use magnitudes, so the sign
        // a closing gives them does not matter.
        for (int i = 0; i < m; i += 2)
        {
            l[i] = l[i + 1];
            r[i] = r[i + 1];
        }
        rotation = static_cast<uint32_t>(odd);
        bits = 2;
    }
    if (PutBits(rotation << (32 - bits), bits) != 0)
        m_failed = true;
    const float *halves[2] = {l, r};
    int32_t *q[2] = {m_quantised.data(), m_quantised.data() + d};
    uint32_t step;
    const uint32_t weight = Quantize(halves, 2, scale, q, step);
    if (!WriteParameters(weight, step))
        m_failed = true;
    Append(q[0], kind != kindInternal);
    Append(q[1], kind != kindInternal);
}

int EncoderCore::EncodeLapped(uint32_t n, const void *samples)
{
    const int S = static_cast<int>(m_info.subbandDegree);
    const uint32_t d = 1u << S;
    const uint32_t c = m_info.channelCount;
    const uint32_t blocks = (n + d - 1) / d;
    const uint64_t count = uint64_t(blocks) * d * c;
    const bool stereo = m_info.IsStereoRotation();
    // m_symbols must hold count entries before the first Append, which writes without a check of
    // its own. Both arrays grow together, so one size test serves for both.
    if (m_symbols.size() < count)
    {
        m_symbols.resize(count);
        m_bytes.resize(count * 2);
    }
    m_cursor = 0;
    m_failed = false;
    if (PutBits(0, 1) != 0)
        return 1;
    const int16_t *in = static_cast<const int16_t *>(samples);
    const float quality = static_cast<float>(m_parameters.QualityScale);
    int previous[2] = {-1, -1};
    for (uint32_t b = 0; b < blocks; ++b)
    {
        // The last block may be short; its rest is filled with zeros.
        const uint32_t have = std::min(d, n - b * d);
        for (uint32_t ch = 0; ch < c; ++ch)
        {
            float *block = m_block.data() + size_t(d) * ch;
            for (uint32_t i = 0; i < have; ++i)
                block[i] = in[(uint64_t(b) * d + i) * c + ch];
            std::fill(block + have, block + d, 0.0f);
        }
        const int channelRuns = stereo ? 1 : static_cast<int>(c);
        for (int ch = 0; ch < channelRuns; ++ch)
        {
            const float *block = m_block.data() + size_t(d) * ch;
            // Stereo channels share one division, so a transient in either one splits both.
            const int k = stereo ? std::max(EstimateDivision(m_block.data()), EstimateDivision(m_block.data() + d))
                                 : EstimateDivision(block);
            float x = quality;
            // Split blocks get a larger scale and so finer steps: 1.0625 squared is about 1.129
            // for division 2. Closings use the plain quality.
            for (int i = 0; i < k; ++i)
                x *= 1.0625f;
            // The code precedes the closing of the old run, as the decoder must see the change
            // before it expects the extra pair.
            if (PutBits(static_cast<uint32_t>(k) << 30, 2) != 0)
                return 1;
            bool opening = false;
            if (k != previous[ch])
            {
                if (b > 0)
                {
                    // The old run is closed at its own size before the layout moves to the new
                    // one.
                    SetLayout(S - previous[ch]);
                    if (stereo)
                        StereoSubBlock(kindClosing, nullptr, nullptr, quality);
                    else
                        ChannelSubBlock(kindClosing, ch, nullptr, quality);
                }
                previous[ch] = k;
                opening = true;
            }
            SetLayout(S - k);
            const int m = 1 << (S - k);
            for (int i = 0; i < (1 << k); ++i)
            {
                const int kind = opening ? kindOpening : kindInternal;
                opening = false;
                if (stereo)
                    StereoSubBlock(kind, m_block.data() + i * m, m_block.data() + d + i * m, x);
                else
                    ChannelSubBlock(kind, ch, block + i * m, x);
            }
        }
    }
    // After the last block each run still holds half a sub-block in its overlap; these closings
    // bring the value count up to count.
    if (stereo)
    {
        SetLayout(S - previous[0]);
        StereoSubBlock(kindClosing, nullptr, nullptr, quality);
    }
    else
    {
        for (uint32_t ch = 0; ch < c; ++ch)
        {
            SetLayout(S - previous[ch]);
            ChannelSubBlock(kindClosing, static_cast<int>(ch), nullptr, quality);
        }
    }
    // The decoder expects exactly count values, so any other number is an error, as is a bit write
    // that failed earlier. The 0 bit ends the parameter section.
    if (m_failed || m_cursor != count || PutBits(0, 1) != 0)
        return 1;
    if (m_info.architecture == kQMAHuffman || m_info.architecture == kQMAHuffmanPlanes)
    {
        // Lays values of equal index in successive rows side by side, high bytes first and low
        // bytes from count on. DecodeLapped uses the same row length to reverse it.
        const uint64_t rowLength = stereo ? 2 * uint64_t(d) : d;
        const uint64_t rows = count / rowLength;
        uint8_t *bytes = m_bytes.data();
        for (uint64_t j = 0; j < rowLength; ++j)
            for (uint64_t r = 0; r < rows; ++r)
            {
                const uint16_t v = static_cast<uint16_t>(m_symbols[r * rowLength + j]);
                bytes[j * rows + r] = HighPlane(v);
                bytes[count + j * rows + r] = static_cast<uint8_t>(v);
            }
        return CodeBytes(bytes, static_cast<uint32_t>(count * 2)) ? 0 : 1;
    }
    return CodeWords(m_symbols.data(), static_cast<uint32_t>(count)) ? 0 : 1;
}

} // namespace QMACore
