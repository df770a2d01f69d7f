// The QMA lapped-transform and lossless codec shared by both generations of
// decoder and encoder.  A core holds the stream record, the work arrays and
// the transform state; a generation derives from it and supplies its bit
// plumbing, entropy coders, DCT kernels, angle tables and value of pi.
#pragma once

#include "common/kovaragl/qma_sound_info.h"

#include <cstdint>
#include <vector>

namespace QMACore {

// Bits of a decoder's payload.  TakeBit: 0 or 1, -1 at the end of the data.
class DecoderCore
{
public:
    // The newer generation carves its work arrays from one zero-filled
    // block, the previous one allocates each apart.
    explicit DecoderCore(bool singleBlock) : m_singleBlock(singleBlock) {}
    virtual ~DecoderCore();

    // 0, or 1 for a record outside the accepted combinations.
    int Initialize(const QMASoundInfo &info, bool withGamma);
    void Delete();
    // Decodes one packet into interleaved PCM: 0, or 1 on any failure.
    int Decode(const QMAPacketHeader &header, void *output);
    const QMASoundInfo &GetInfo() const { return m_info; }

protected:
    virtual int TakeBit() = 0;
    virtual bool TakeBits(int n, uint32_t &value) = 0;
    // The architecture's values (-2, -16) or bytes (-1, -4, lossless),
    // preparing the coder as a lead packet does when lead is set.  False
    // when fewer than count arrive.
    virtual bool DecodeWords(int16_t *values, uint32_t count, bool lead) = 0;
    virtual bool DecodeBytes(uint8_t *bytes, uint32_t count, bool lead) = 0;
    // The angle table of a degree (the previous one may be released).
    virtual const float *SelectAngleTable(int degree) = 0;
    virtual void InverseDct(float *destination, const float *source, float *work, int degree) = 0;
    virtual double EighthPi() const = 0;

private:
    struct Pair
    {
        uint32_t weight;
        uint32_t scale;
        uint32_t rotation;
    };
    bool ReadPair(int rotationBits);
    int DecodeLossless(uint32_t n, bool lead, void *output);
    int DecodeLapped(uint32_t n, bool lead, void *output);
    // Grows the work arrays (only ever grows) for a packet of frames.
    void Grow(uint64_t frames);
    void SetDegree(int degree);
    void Dequantise(float *destination, const int32_t *values, int length, uint32_t weight, uint32_t scale);
    // Fills x (L values) from the coefficient cursor: all of them, or the
    // odd positions only (even ones zero).
    void TakeHalf(float *x, bool oddOnly, const Pair &pair);
    void OpeningTail(float *x);
    // Inverse rotation, butterfly and lapping with the lapping buffer into
    // the output vector; an internal sub-block then keeps x as the buffer.
    void InternalTail(float *x, float *lap, bool keep);
    void ClosingTail(float *x, float *lap);
    void Write(int channel, int stride, uint32_t &position, uint32_t &remaining, uint32_t count, bool advance);
    void RunChannelSubBlock(int kind, int channel);
    void RunStereoSubBlock(int kind);

    QMASoundInfo m_info;
    bool m_singleBlock;
    bool m_ready = false;
    bool m_prepared = false;
    uint64_t m_capacity = 0;
    std::vector<uint64_t> m_workBlock;
    std::vector<int16_t> m_symbolArray;
    std::vector<uint8_t> m_byteArray;
    std::vector<int32_t> m_coefficientArray;
    std::vector<uint8_t> m_divisionArray;
    std::vector<Pair> m_pairArray;
    int16_t *m_symbols = nullptr;
    uint8_t *m_bytes = nullptr;
    int32_t *m_coefficients = nullptr;
    uint8_t *m_divisions = nullptr;
    Pair *m_pairs = nullptr;
    size_t m_pairCapacity = 0;
    std::vector<float> m_lap; // per channel, 2^S
    std::vector<float> m_x, m_y, m_out, m_work;
    std::vector<double> m_weights;
    int m_degree = -1;
    const float *m_angles = nullptr;
    int m_bounds[7] = {};
    // Cursors of the current packet.
    size_t m_pairCursor = 0;
    size_t m_coefficientCursor = 0;
    int16_t *m_pcm = nullptr;
    uint32_t m_position[2] = {};
    uint32_t m_remaining[2] = {};
};

class EncoderCore
{
public:
    virtual ~EncoderCore();

    int Initialize(const QMASoundInfo &info, bool withGamma);
    void Delete();
    // 0, or 1 when the parameters are refused (the old ones stay).
    int SetParameter(const QMAEncoderParameters &parameters);
    const QMAEncoderParameters &GetParameter() const { return m_parameters; }
    int Encode(const QMAPacketHeader &header, const void *samples);
    const QMASoundInfo &GetInfo() const { return m_info; }

    // The 64-sample activity measure of the division estimate.
    static double MeanAbsoluteDifference(const float *chunk);

protected:
    virtual int PutBits(uint32_t value, int n) = 0;
    // Prepares the architecture's coder (lead) or restarts its registers.
    virtual bool Prepare(bool lead) = 0;
    // Codes all values or bytes and ends the code; false when the coder
    // took fewer.
    virtual bool CodeWords(const int16_t *values, uint32_t count) = 0;
    virtual bool CodeBytes(const uint8_t *bytes, uint32_t count) = 0;
    virtual const float *SelectAngleTable(int degree) = 0;
    virtual void ForwardDct(float *destination, float *source, float *work, int degree) = 0;
    virtual double Pi() const = 0;
    virtual double HalfPi() const = 0;

private:
    int EncodeLossless(uint32_t n, const void *samples);
    int EncodeLapped(uint32_t n, const void *samples);
    int EstimateDivision(const float *block) const;
    void SetLayout(int degree);
    void Transform(int channel, const float *input, float *u);
    uint32_t Quantize(const float *const *halves, int count, float scale, int32_t *const *q, uint32_t &step);
    bool WriteParameters(uint32_t weight, uint32_t step);
    void Append(const int32_t *q, bool oddOnly);
    void ChannelSubBlock(int kind, int channel, const float *input, float scale);
    void StereoSubBlock(int kind, const float *left, const float *right, float scale);
    int RotationCode(const float *left, const float *right, int start);
    void Rotate(float *left, float *right, int start, int code);

    QMASoundInfo m_info;
    QMAEncoderParameters m_parameters;
    bool m_ready = false;
    bool m_prepared = false;
    bool m_failed = false;
    std::vector<float> m_block;   // 2^S per channel
    std::vector<float> m_overlap; // 2^S per channel
    std::vector<float> m_y, m_work, m_input, m_weights, m_coefficients, m_zeros;
    std::vector<int32_t> m_quantised; // 2 * 2^S
    std::vector<int16_t> m_symbols;
    std::vector<uint8_t> m_bytes;
    size_t m_cursor = 0;
    int m_degree = -1;
    const float *m_angles = nullptr;
    int m_centres[7] = {};
    int m_starts[8] = {};
    double m_bandFactors[6] = {};
};

} // namespace QMACore
