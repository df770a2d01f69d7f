// Rounding and sample-array kernels: the rounding rule, clamping and NaNs,
// and bit-identical results of the x87 and SSE forms for every count around
// the eight-element steps.
#include "codec/kernels/qdi_sample_convert.h"
#include "base/nsl_processor.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

namespace {

// Pairs a label for failure traces with the processor flag word that a test forces before it calls
// the kernels.
struct Form
{
    const char *name;
    uint32_t flags;
};
// The order matters: FormsAgreeForEveryCount stores results by index and then reads entry 0 as x87
// and entry 1 as SSE. The two words differ in bits 0x08 and 0x10.
const Form kForms[] = {{"x87", 0x02}, {"SSE", 0x1A}};

class SampleConvertTest : public testing::Test
{
protected:
    // The flag word outlives the test that set it, so it goes back to 0 here and a form forced by
    // one test does not carry over into the next.
    void TearDown() override { nglSetProcessorType(0); }
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInfinity = std::numeric_limits<float>::infinity();

// Values that exercise rounding ties, both clamping ends, values beyond the
// 32-bit range and NaN, followed by ordinary values.
std::vector<float> AwkwardValues(int count)
{
    // These 23 values come first, so with 27 elements they fall in all three eight-element steps.
    // As the count grows, a given value is handled first in the remainder and later inside a full
    // step.
    const float special[] = {-0.5f,  0.5f,    1.5f,     2.5f,    -2.5f,      254.5f,  255.5f,  255.6f,
                             -3.0f,  127.5f,  -128.5f,  -129.0f, 40000.0f,   -40000.0f, 32766.5f,
                             32767.5f, -32768.5f, 1e10f, -1e10f, kInfinity, -kInfinity, kNaN, -0.0f};
    std::vector<float> values(special, special + sizeof(special) / sizeof(special[0]));
    // The fixed seed gives the same filler values on every run, so a failing element can be
    // reproduced.
    std::mt19937 generator(42);
    std::uniform_real_distribution<float> value(-300.0f, 300.0f);
    while (static_cast<int>(values.size()) < count)
        values.push_back(value(generator));
    // Cuts the list when count is below the 23 special values; otherwise the size already matches.
    values.resize(count);
    return values;
}

// Reference rule for one element. NaN has to be tested first, because fmax(NaN, lo) returns lo and
// would give -32768 for PCM instead of 0. Clamping comes before lrint, so 1e10 becomes 32767 and
// does not overflow the conversion. With rounding to nearest even, 2.5 gives 2 and 254.5 gives
// 254.
int32_t Expected(float value, float lo, float hi)
{
    if (std::isnan(value))
        return 0;
    return static_cast<int32_t>(std::lrint(std::fmin(std::fmax(value, lo), hi)));
}

} // namespace

TEST_F(SampleConvertTest, RoundingKernels)
{
    nglInitializeFpuState();
    struct Case
    {
        float value;
        int32_t expected;
    };
    // Ties go to the even neighbour, so 2.5 gives 2 but 3.5 gives 4. 0.49999997f is the largest
    // float below one half; adding 0.5 and truncating in float arithmetic would turn it into 1.
    // Values outside the range saturate, while -2147483648.0f is exactly representable and has to
    // pass unchanged.
    const Case cases32[] = {{2.5f, 2},          {3.5f, 4},          {-2.5f, -2},   {-0.5f, 0},
                            {0.49999997f, 0},   {1e9f, 1000000000}, {3e9f, INT32_MAX},
                            {-3e9f, INT32_MIN}, {kInfinity, INT32_MAX}, {kNaN, 0},
                            {-2147483648.0f, INT32_MIN}};
    for (const Case &c : cases32)
        EXPECT_EQ(c.expected, nslRoundToInteger(c.value)) << c.value;

    struct Case64
    {
        double value;
        int64_t expected;
    };
    // 3e9 no longer fits in 32 bits, and doubles near 1e15 still hold halves exactly, so the two
    // 1e15 rows are true ties: one rounds down and the other up, each to the even integer.
    const Case64 cases64[] = {{2.5, 2},
                              {-3.5, -4},
                              {3e9, 3000000000LL},
                              {1e15 + 0.5, 1000000000000000LL},
                              {1e15 + 1.5, 1000000000000002LL},
                              {1e19, INT64_MAX},
                              {-1e19, INT64_MIN},
                              {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const Case64 &c : cases64)
        EXPECT_EQ(c.expected, nslRoundToInteger64(c.value)) << c.value;
}

TEST_F(SampleConvertTest, Samples)
{
    for (const Form &form : kForms) {
        SCOPED_TRACE(form.name);
        nglSetProcessorType(form.flags);
        nglInitializeFpuState();
        // 255.6 would round to 256 and wrap to 0 in a byte, so the expected 255 depends on the
        // clamp. Five elements also stay below one eight-element step.
        const float values[5] = {-0.5f, 0.5f, 1.5f, 255.6f, -3.0f};
        // 9 is not among the expected results, so an element left unwritten shows up in the
        // comparison.
        uint8_t bytes[5] = {9, 9, 9, 9, 9};
        ConvertFloatToByteArray(bytes, values, 5);
        const uint8_t expectedBytes[5] = {0, 0, 2, 255, 0};
        EXPECT_EQ(0, std::memcmp(expectedBytes, bytes, 5));

        // Without saturation, 40000 would wrap to -25536 in 16 bits.
        const float loud = 40000.0f;
        int16_t pcm = 0;
        ConvertFloatToPcm16(&pcm, 1, &loud, 1);
        EXPECT_EQ(32767, pcm);
    }
}

// Every kernel in both forms, for counts on both sides of the eight-element
// steps: results agree bit for bit and match the rule; count 0 writes
// nothing.
TEST_F(SampleConvertTest, FormsAgreeForEveryCount)
{
    // Three steps of eight plus three more, so the counts from 0 to 27 meet every remainder from 0
    // to 7.
    const int kMax = 27;
    const std::vector<float> values = AwkwardValues(kMax);
    std::vector<uint8_t> unsignedBytes(kMax);
    std::vector<int8_t> signedBytes(kMax);
    for (int i = 0; i < kMax; ++i) {
        // The cast wraps modulo 256, which spreads the bytes over the range: 200, 237, then 274
        // becomes 18. The signed array holds the same bit patterns, so 200 is read there as -56.
        unsignedBytes[i] = static_cast<uint8_t>(i * 37 + 200);
        signedBytes[i] = static_cast<int8_t>(unsignedBytes[i]);
    }

    for (int count = 0; count <= kMax; ++count) {
        SCOPED_TRACE(testing::Message() << "count " << count);
        // Holds the full output of one form, including elements past count, so comparing two of
        // these also compares what was left untouched.
        struct Results
        {
            std::vector<int16_t> pcm;
            std::vector<uint8_t> bytes;
            std::vector<int8_t> signedOut;
            std::vector<float> widened, signedWidened, scaled, multiplied, multipliedAligned;
        } results[2];
        for (int f = 0; f < 2; ++f) {
            nglSetProcessorType(kForms[f].flags);
            nglInitializeFpuState();
            Results &r = results[f];
            // Two interleaved channels: only the first is written.
            r.pcm.assign(2 * kMax + 2, 0x5555);
            ConvertFloatToPcm16(r.pcm.data(), 2, values.data(), count);
            // The fill value marks unwritten elements, and the one element beyond kMax catches a
            // write past the end at the largest count.
            r.bytes.assign(kMax + 1, 0xEE);
            ConvertFloatToByteArray(r.bytes.data(), values.data(), count);
            r.signedOut.assign(kMax + 1, 0x5A);
            ConvertFloatToSignedByteArray(r.signedOut.data(), values.data(), count);
            r.widened.assign(kMax + 1, -1.0f);
            ConvertByteArrayToFloat(r.widened.data(), unsignedBytes.data(), count);
            // The marker has to lie outside the signed byte range, since -1.0f, used for the
            // unsigned case, is a valid result here.
            r.signedWidened.assign(kMax + 1, -1000.0f);
            ConvertSignedByteArrayToFloat(r.signedWidened.data(), signedBytes.data(), count);
            r.scaled = values;
            ScaleFloatArray(r.scaled.data(), 1.1f, count);
            // An unaligned destination, then an aligned one.
            r.multiplied.assign(kMax + 1, 0.0f);
            std::copy(values.begin(), values.end(), r.multiplied.begin() + 1);
            MultiplyFloatArrays(r.multiplied.data() + 1, values.data(), count);
            // The last element stays uninitialised, which is why only kMax elements are copied out
            // below.
            alignas(16) float aligned[kMax + 1];
            std::copy(values.begin(), values.end(), aligned);
            MultiplyFloatArrays(aligned, values.data() + 1, count);
            r.multipliedAligned.assign(aligned, aligned + kMax);
        }
        const Results &x87 = results[0], &sse = results[1];
        EXPECT_EQ(x87.pcm, sse.pcm);
        EXPECT_EQ(x87.bytes, sse.bytes);
        EXPECT_EQ(x87.signedOut, sse.signedOut);
        EXPECT_EQ(x87.widened, sse.widened);
        EXPECT_EQ(x87.signedWidened, sse.signedWidened);
        // Compared as bytes because the values include NaN, which is unequal to itself, and -0.0f,
        // which would compare equal to 0.0f.
        EXPECT_EQ(0, std::memcmp(x87.scaled.data(), sse.scaled.data(), kMax * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(x87.multiplied.data(), sse.multiplied.data(), (kMax + 1) * sizeof(float)));
        EXPECT_EQ(0, std::memcmp(x87.multipliedAligned.data(), sse.multipliedAligned.data(),
                                 kMax * sizeof(float)));

        // The two forms have been compared above, so checking the SSE results against the rule
        // serves for both.
        for (int i = 0; i < kMax; ++i) {
            const bool written = i < count;
            SCOPED_TRACE(testing::Message() << "element " << i << " value " << values[i]);
            EXPECT_EQ(written ? Expected(values[i], -32768.0f, 32767.0f) : 0x5555, sse.pcm[2 * i]);
            // The second channel's slots have to keep their fill value at every count.
            EXPECT_EQ(0x5555, sse.pcm[2 * i + 1]);
            EXPECT_EQ(written ? Expected(values[i], 0.0f, 255.0f) : 0xEE, sse.bytes[i]);
            EXPECT_EQ(written ? Expected(values[i], -128.0f, 127.0f) : 0x5A, sse.signedOut[i]);
            EXPECT_EQ(written ? static_cast<float>(unsignedBytes[i]) : -1.0f, sse.widened[i]);
            EXPECT_EQ(written ? static_cast<float>(signedBytes[i]) : -1000.0f, sse.signedWidened[i]);
            const float scaled = written ? values[i] * 1.1f : values[i];
            // NaN cannot be checked with EXPECT_EQ; its bits are covered by the memcmp between the
            // forms.
            if (!std::isnan(scaled)) {
                EXPECT_EQ(scaled, sse.scaled[i]);
            }
        }
        EXPECT_EQ(0xEE, sse.bytes[kMax]);
    }
}
