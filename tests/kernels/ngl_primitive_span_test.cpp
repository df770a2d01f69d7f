// Span routines of filled primitives: every mode and depth against a plain
// per-pixel reference under every processor form, on random rows and spans
// of every alignment, with the bytes outside each span left alone; the
// blend and inversion tables; refused depths.
#include "kernels/ngl_primitive_span.h"
#include "tests/support/kernels/processor_forms.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Checks span routines by running them on rows of random bytes and comparing the whole row with
// one computed pixel by pixel. Prepare fills a context record with the colour, the target format
// and the tables a mode reads, the routine under test then writes a span, and ReferencePixel
// repeats the work on a copy. For blends the reference reads the same fillColor that Prepare
// produced, so that test covers how the values are applied, while the last test checks the tables
// themselves and the refused depths.
typedef NGL_IMAGE_DRAW_CONTEXT Context;

// Share of the target a blend keeps, out of 256. A fillColor[3] of 0 gives 256, and p * 256 / 256
// leaves the byte as it was.
uint32_t Keep(const Context &data)
{
    return 256 - data.fillColor[3];
}

bool AlphaTarget(const Context &data)
{
    return (data.targetView.format & NGL_FORMAT_FLAG_ALPHA) != 0;
}

// The pixel at x of a row after the span routine, from the row before it.
void ReferencePixel(uint32_t mode, uint32_t bits, bool mmxForm, const Context &data,
                    uint8_t *row, int32_t x)
{
    // For 1-bit rows this is 0 and p is just the row start, so that branch addresses its byte and
    // bit from x itself.
    const uint32_t bytes = bits / 8;
    uint8_t *p = row + bytes * x;
    if (mode == NGL_PRIMITIVE_PLAIN)
    {
        if (bits == 1)
        {
            // The leftmost pixel is the highest bit: x = 9 lands in byte 1 with mask 0x40.
            const uint8_t bit = uint8_t(0x80 >> (x % 8));
            row[x / 8] = (data.drawColor & 1) ? uint8_t(row[x / 8] | bit) : uint8_t(row[x / 8] & ~bit);
            return;
        }
        // Low byte first, and only as many bytes as the depth has: 0xAABBCCDD on 16 bits writes
        // DD, CC and drops the rest.
        for (uint32_t i = 0; i < bytes; ++i)
            p[i] = uint8_t(data.drawColor >> (8 * i));
        return;
    }
    if (mode == NGL_PRIMITIVE_INVERT)
    {
        for (int c = 0; c < 3; ++c)
        {
            const int32_t channel = int32_t(data.drawColor >> (8 * c) & 0xFF);
            // Channel 255 becomes s = 256 and start = 255, so white gives exactly 255 - c. Channel
            // 254 on a byte of 255 gives 254 * 256 - 255 * 255 = -1, which the signed division
            // truncates to 0 and so keeps in range.
            const int32_t s = channel + channel / 128, start = s / 2 + 127;
            p[c] = uint8_t((start * 256 - p[c] * s) / 256);
        }
        return;
    }
    const uint32_t keep = Keep(data);
    for (int c = 0; c < 3; ++c)
    {
        // fillColor is added unscaled, so it must already carry the source's weight. The sum can
        // pass 255 and is clamped rather than wrapped.
        const uint32_t v = p[c] * keep / 256 + data.fillColor[c];
        p[c] = uint8_t(v > 255 ? 255 : v);
    }
    // On 24 bits p[3] is already the first byte of the next pixel and must not be touched.
    if (bits != 32)
        return;
    // Alpha is blended through its complement. With stored alpha 0 and keep 128 this is 127: an
    // alpha target then stores 128, the MMX blend without the alpha flag stores 127 itself, and
    // the other blend leaves the byte alone.
    const uint32_t inverted = (255 - p[3]) * keep / 256;
    if (AlphaTarget(data))
        p[3] = uint8_t(255 - inverted);
    else if (mmxForm)
        p[3] = uint8_t(inverted);
}

// Repeatable generator, so a failing round comes back on the next run. The shift drops the low 8
// bits, the weakest of a power-of-two generator, and leaves values below 2^24.
class Random
{
public:
    explicit Random(uint32_t seed) : m_state(seed) {}
    uint32_t Next()
    {
        m_state = m_state * 1664525u + 1013904223u;
        return m_state >> 8;
    }

private:
    uint32_t m_state;
};

// A context record holding only what the span routines read.
struct Tables
{
    Context data{};
    // These point into this object's own data; a copied Tables would still write to the tables of
    // the one it was copied from.
    uint8_t *weights[3] = {data.weightTable0, data.weightTable1, data.weightTable2};
};

// Inversion needs one table per colour byte, lowest byte first. Other modes, plain included, go
// through the blend setup; a plain fill's reference reads only drawColor.
void Prepare(Tables &t, uint32_t mode, uint32_t color, uint32_t transparency, bool alphaTarget)
{
    t.data.drawColor = color;
    t.data.targetView.format = alphaTarget ? NGL_FORMAT_FLAG_ALPHA | 1 : 1;
    if (mode == NGL_PRIMITIVE_INVERT)
        for (int c = 0; c < 3; ++c)
            nglMakePrimitiveInvert(color >> (8 * c) & 0xFF, t.weights[c]);
    else
        nglMakePrimitiveBlend(color, transparency, t.data.fillColor, t.weights[0]);
}

TEST(NglPrimitiveSpan, EveryModeAndDepthAgainstThePerPixelForm)
{
    const struct
    {
        uint32_t mode;
        uint32_t bits;
    } cases[] = {{NGL_PRIMITIVE_PLAIN, 32},  {NGL_PRIMITIVE_PLAIN, 24},     {NGL_PRIMITIVE_PLAIN, 16},
                 {NGL_PRIMITIVE_PLAIN, 8},   {NGL_PRIMITIVE_PLAIN, 1},      {NGL_PRIMITIVE_BLEND, 32},
                 {NGL_PRIMITIVE_BLEND, 24},  {NGL_PRIMITIVE_MMX_BLEND, 32}, {NGL_PRIMITIVE_INVERT, 32},
                 {NGL_PRIMITIVE_INVERT, 24}};
    constexpr int32_t kWidth = 41;
    ForEachProcessorForm([&](uint32_t form) {
        // Each form gets its own fixed sequence.
        Random random(form + 7);
        for (const auto &c : cases)
        {
            SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", " << c.bits << " bits");
            const NGLSpanKernel fn = nglPrimitiveSpanRoutine(c.mode, c.bits, form);
            for (int round = 0; round < 24; ++round)
            {
                Tables tables;
                // Rounds 0 and 1 pin the two ends of the transparency range, which random values
                // could miss.
                const uint32_t transparency = round == 0 ? 0 : round == 1 ? 255 : random.Next() % 256;
                // Next() never sets the top byte, so the colour's alpha is 255 in odd rounds and 0
                // in even ones. Bit 1 of the round switches the target's alpha flag independently
                // of that.
                Prepare(tables, c.mode, random.Next() | (round & 1 ? 0xFF000000u : 0), transparency,
                        (round & 2) != 0);
                // Rows start at every offset of 4 within an 8-byte block.
                const uint32_t offset = 4 * (round % 2);
                // 41 pixels of 4 bytes fill 164 bytes; the 16 beyond them, and the offset bytes in
                // front, show any write outside the row.
                std::vector<uint8_t> row(offset + kWidth * 4 + 16), expected;
                for (uint8_t &b : row)
                    b = uint8_t(random.Next());
                expected = row;
                int32_t left = int32_t(random.Next() % kWidth), right = int32_t(random.Next() % kWidth);
                if (left > right)
                    std::swap(left, right);
                // One round is forced to a single pixel, where first and last pixel coincide.
                if (round == 3)
                    right = left;
                ASSERT_EQ(fn(&tables.data, row.data() + offset, left, right), 0);
                nglFinishPrimitiveSpans(form);
                for (int32_t x = left; x <= right; ++x)
                    ReferencePixel(c.mode, c.bits, c.mode == NGL_PRIMITIVE_MMX_BLEND, tables.data,
                                   expected.data() + offset, x);
                // Both ends of the span are inclusive. Everything outside it still holds the
                // random bytes in expected, so comparing whole rows also catches stray writes.
                ASSERT_EQ(row, expected) << "span " << left << ".." << right << " round " << round;
            }
        }
    });
}

TEST(NglPrimitiveSpan, TablesAndRefusedDepths)
{
    Tables t;
    uint8_t row[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Opaque colour with full alpha: the colour itself.
    Prepare(t, NGL_PRIMITIVE_BLEND, 0xFF204080, 0, false);
    nglPrimitiveSpanRoutine(NGL_PRIMITIVE_BLEND, 32, 0)(&t.data, row, 0, 1);
    EXPECT_EQ(row[0], 0x80);
    EXPECT_EQ(row[1], 0x40);
    EXPECT_EQ(row[2], 0x20);
    EXPECT_EQ(row[3], 4); // no alpha flag: the fourth byte stays
    // Transparency 255: nothing changes.
    Prepare(t, NGL_PRIMITIVE_BLEND, 0xFF204080, 255, true);
    // With 0 here the whole target is kept. On this alpha target the alpha comes out as 255 - (255
    // - a) = a, so all 16 bytes must match.
    EXPECT_EQ(t.data.fillColor[3], 0u);
    uint8_t before[16];
    std::memcpy(before, row, 16);
    nglPrimitiveSpanRoutine(NGL_PRIMITIVE_BLEND, 32, 0)(&t.data, row, 0, 3);
    EXPECT_EQ(std::memcmp(before, row, 16), 0);

    // Inverting with white turns c into 255 - c; black gives 127.
    Prepare(t, NGL_PRIMITIVE_INVERT, 0x00FFFFFF, 0, false);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(t.weights[1][i], 255 - i);
    Prepare(t, NGL_PRIMITIVE_INVERT, 0, 0, false);
    EXPECT_EQ(t.weights[0][0], 127);
    EXPECT_EQ(t.weights[0][255], 127);

    // A 24-bit plain fill of x 2..4 writes bytes 6 to 14.
    uint8_t line[20] = {};
    Prepare(t, NGL_PRIMITIVE_PLAIN, 0xAABBCC, 0, false);
    nglPrimitiveSpanRoutine(NGL_PRIMITIVE_PLAIN, 24, 0)(&t.data, line, 2, 4);
    // Pixel 2 starts at byte 2 * 3 = 6 and pixel 4 ends at 4 * 3 + 2 = 14. No byte of the colour
    // is zero, so nonzero means written.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(line[i] != 0, i >= 6 && i <= 14) << i;

    // A refused pair still yields a callable routine, which reports 1, so the caller can call
    // without testing the pointer first. Mode 7 is refused even at 32 bits, a depth other modes
    // serve.
    const struct
    {
        uint32_t mode, bits;
    } refused[] = {{NGL_PRIMITIVE_PLAIN, 4},  {NGL_PRIMITIVE_BLEND, 16},     {NGL_PRIMITIVE_BLEND, 8},
                   {NGL_PRIMITIVE_BLEND, 1},  {NGL_PRIMITIVE_MMX_BLEND, 24}, {NGL_PRIMITIVE_INVERT, 16},
                   {NGL_PRIMITIVE_INVERT, 8}, {7, 32}};
    for (const auto &r : refused)
        EXPECT_EQ(nglPrimitiveSpanRoutine(r.mode, r.bits, 0x1A)(&t.data, line, 0, 1), 1) << r.mode << "/" << r.bits;
}

} // namespace
