/*
 * Shades one polygon row into a buffer of pixel pairs, then writes that buffer to the target row.
 * A shade kernel steps its values from spanLeftEven and fills the colour, transmission and depth
 * slots; a write kernel reads the slots back pixel by pixel and stores or blends them. The edge
 * kernel has to come last, because it learns from the z row which end pixels were drawn. Shaders
 * that modulate run ShadeGouraudFpu first and pick its two colours up from the slots. That pass
 * changes the colours in the span state, so they must be set afresh for each row.
 */
#include "kernels/ngl_draw_span_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using Extended = long double;

// Counts the pairs from spanLeftEven up to and including the one at spanEnd. A row from 5 to 8 has
// spanLeftEven 4 and spanEnd 8, so three records cover pixels 4 to 9.
int32_t RecordCount(const NGL_DRAW_SPAN_STATE *span)
{
    return (span->spanEnd - span->spanLeftEven) / 2 + 1;
}

uint8_t *Slot(uint8_t (&a)[4], uint8_t (&b)[4], int pixel)
{
    return pixel == 0 ? a : b;
}

uint8_t *Transmission(NGL_PIXEL_PAIR &pair, int pixel)
{
    return Slot(pair.transmissionA, pair.transmissionB, pixel);
}

uint8_t *Color(NGL_PIXEL_PAIR &pair, int pixel)
{
    return Slot(pair.colorA, pair.colorB, pixel);
}

float &Depth(NGL_PIXEL_PAIR &pair, int pixel)
{
    return pixel == 0 ? pair.depthA : pair.depthB;
}

uint8_t SaturatedAdd(int a, int b)
{
    return uint8_t(std::min(255, a + b));
}

// Nearest integer as the floating-point unit stores it, in the thread's
// rounding mode (nearest): values that do not fit (and values that are not
// numbers) give the integer indefinite.  One store per pixel, no call.
inline int32_t NearestInt(Extended value)
{
    int32_t i;
    // The instruction pops the x87 stack, which is why the value goes in through st(0) and st is
    // listed as clobbered. A value that does not fit comes back as 0x80000000, which both texel
    // fetches turn into index 0.
    __asm__("fistpl %0" : "=m"(i) : "t"(value) : "st");
    return i;
}

// The perspective numerators of a row, stepped pixel by pixel from
// spanLeftEven.
class Perspective
{
public:
    // Starts at spanLeftEven, which may lie one pixel left of the row, so that the values line up
    // with pixel A of record 0. The texel scale is folded into the u and v numerators and their
    // steps.
    explicit Perspective(const NGL_DRAW_SPAN_STATE *span)
    {
        const Extended x = span->spanLeftEven;
        const Extended scale = span->texelScale;
        m_u = (Extended(span->uOverW) + x * span->uOverWStepX) * scale;
        m_v = (Extended(span->vOverW) + x * span->vOverWStepX) * scale;
        m_w = Extended(span->oneOverW) + x * span->oneOverWStepX;
        m_uStep = Extended(span->uOverWStepX) * scale;
        m_vStep = Extended(span->vOverWStepX) * scale;
        m_wStep = span->oneOverWStepX;
        m_depthScale = span->depthScale;
    }
    float Depth() const { return float(m_depthScale / m_w); }
    int32_t U() const { return NearestInt(m_u / m_w); }
    int32_t V() const { return NearestInt(m_v / m_w); }
    void Step()
    {
        m_u += m_uStep;
        m_v += m_vStep;
        m_w += m_wStep;
    }

private:
    Extended m_u, m_v, m_w, m_uStep, m_vStep, m_wStep, m_depthScale;
};

// The texel fetches run once per pixel: always inlined into the kernels.
[[gnu::always_inline]] inline uint32_t ClampedTexel(const NGL_DRAW_SPAN_STATE *span, const uint32_t *const *rows,
                                                    int32_t u, int32_t v)
{
    u = std::clamp(u, 0, std::max(0, span->texWidth - 1));
    v = std::clamp(v, 0, std::max(0, span->texHeight - 1));
    return rows[v][u];
}

[[gnu::always_inline]] inline uint32_t WrappedTexel(const NGL_DRAW_SPAN_STATE *span, const uint32_t *const *rows,
                                                    int32_t u, int32_t v)
{
    // The unsigned cast makes negative coordinates wrap as well: with a mask of 63, -1 becomes 63
    // and 64 becomes 0.
    return rows[uint32_t(v) & span->texWrapMask[1] & 0xFFFFu][uint32_t(u) & span->texWrapMask[0] & 0xFFFFu];
}

uint8_t Channel(uint32_t value, int k)
{
    return uint8_t(value >> (8 * k));
}

bool IsWhite(const uint8_t *c)
{
    return c[0] == 255 && c[1] == 255 && c[2] == 255;
}

// texel x colour 1 + colour 2 into the colour slot, fourth byte kept.
void Modulate(uint8_t *color, const uint8_t *c1, uint32_t texel)
{
    // White is singled out because the shift divides by 256: 255 times 255 shifted by 8 is 254, so
    // a white colour 1 would darken the texel.
    const bool white = IsWhite(c1);
    for (int k = 0; k < 3; ++k)
    {
        const int t = Channel(texel, k);
        color[k] = SaturatedAdd(white ? t : (t * c1[k]) >> 8, color[k]);
    }
}

enum class Addressing
{
    Clamped,
    Wrapped,
};

enum class TransmissionRule
{
    Opaque,         // slot cleared
    Alpha,          // 255 - alpha
    ColorTimesAlpha, // colour 1 x (255 - alpha) / 256, or 255 - alpha when white
    Untouched,
};

template <Addressing addressing, TransmissionRule rule, bool dual> void ShadeTextured(NGL_DRAW_SPAN_STATE *span)
{
    // Puts colour 1, colour 2 and depth into the records; the loop below walks them again with a
    // Perspective built from the same row fields. Modulate has to use colour 1 before the switch
    // overwrites its slot.
    ShadeGouraudFpu(span);
    Perspective p(span);
    const int32_t records = RecordCount(span);
    for (int32_t i = 0; i < records; ++i)
        for (int pixel = 0; pixel < 2; ++pixel)
        {
            NGL_PIXEL_PAIR &pair = span->spanBuffer[i];
            const int32_t u = p.U(), v = p.V();
            p.Step();
            const uint32_t texel = addressing == Addressing::Wrapped ? WrappedTexel(span, span->texRows, u, v)
                                                                     : ClampedTexel(span, span->texRows, u, v);
            uint8_t *transmission = Transmission(pair, pixel);
            uint8_t *color = Color(pair, pixel);
            Modulate(color, transmission, texel);
            if (dual)
            {
                // The second texture is read at the same u and v and wrapped with the first
                // texture's masks, so tex2Rows needs at least the rows and columns those masks
                // reach.
                const uint32_t texel2 = WrappedTexel(span, span->tex2Rows, u, v);
                for (int k = 0; k < 3; ++k)
                {
                    const int t = Channel(texel2, k);
                    color[k] = SaturatedAdd(color[k], span->tex2Weight == 256 ? t : (t * span->tex2Weight) >> 8);
                }
            }
            // Despite its name this is the share that shows through: alpha 255 gives 0 and alpha 0
            // gives 255.
            const int opacity = 255 - Channel(texel, 3);
            switch (rule)
            {
            case TransmissionRule::Opaque:
                std::memset(transmission, 0, 4);
                break;
            case TransmissionRule::Alpha:
                std::memset(transmission, opacity, 3);
                break;
            case TransmissionRule::ColorTimesAlpha:
                if (IsWhite(transmission))
                    std::memset(transmission, opacity, 3);
                else
                    for (int k = 0; k < 3; ++k)
                        transmission[k] = uint8_t((transmission[k] * opacity) >> 8);
                break;
            case TransmissionRule::Untouched:
                break;
            }
        }
}

// Pixel x of the row in the pair buffer.
struct PixelRef
{
    NGL_PIXEL_PAIR &pair;
    int pixel;
};

PixelRef PixelAt(const NGL_DRAW_SPAN_STATE *span, int32_t x)
{
    const int32_t offset = x - span->spanLeftEven;
    return {span->spanBuffer[offset / 2], int(offset & 1)};
}

enum class FirstPixel
{
    Fraction, // skipped when the left fraction is above 0x100
    Edge,     // drawn only when the row was cut at the clip's left edge
};

int32_t FirstDrawn(const NGL_DRAW_SPAN_STATE *span, FirstPixel rule)
{
    // In a row of one pixel a skip makes the result spanRight + 1, and the loops of the write
    // kernels then draw nothing.
    bool skip;
    if (rule == FirstPixel::Fraction)
        skip = span->spanLeftFraction > 0x100;
    else
        skip = !(span->spanLeftFraction == 0 && span->spanLeft <= span->clipLeft);
    return skip ? span->spanLeft + 1 : span->spanLeft;
}

void SetChannels(uint32_t &target, const uint8_t *channels)
{
    target = (target & 0xFF000000u) | uint32_t(channels[0]) | uint32_t(channels[1]) << 8 |
             uint32_t(channels[2]) << 16;
}

uint32_t Word(const uint8_t *bytes)
{
    uint32_t w;
    std::memcpy(&w, bytes, 4);
    return w;
}

enum class Blend
{
    Opaque,
    OpaqueAlphaTest,
    Translucent,
    TranslucentAlphaTest,
    Transmissive,
    TranslucentTransmissive,
};

bool AlphaTestFails(const uint8_t *t)
{
    return t[0] >= 128 || t[1] >= 128 || t[2] >= 128;
}

// Nothing shows of a black pixel that lets (almost) everything through.
bool Invisible(const uint8_t *t, const uint8_t *color)
{
    return (Word(t) & 0xFCFCFCu) == 0xFCFCFCu && (Word(color) & 0xFFFFFFu) == 0;
}

// Writes pixel x; false when the pixel is left alone (z unchanged).
template <Blend blend> bool WritePixel(const NGL_DRAW_SPAN_STATE *span, uint32_t &target, PixelRef ref)
{
    const uint8_t *t = Transmission(ref.pair, ref.pixel);
    const uint8_t *c = Color(ref.pair, ref.pixel);
    uint8_t out[3];
    const uint32_t old = target;
    switch (blend)
    {
    case Blend::OpaqueAlphaTest:
        if (AlphaTestFails(t))
            return false;
        [[fallthrough]];
    case Blend::Opaque:
        target = Word(c);
        return true;
    case Blend::TranslucentAlphaTest:
        if (AlphaTestFails(t))
            return false;
        [[fallthrough]];
    case Blend::Translucent:
        for (int k = 0; k < 3; ++k)
            out[k] = uint8_t(span->weightTable0[Channel(old, k)] + span->weightTable1[c[k]]);
        break;
    case Blend::Transmissive:
        if ((Word(t) & 0xFFFFFFu) == 0)
        {
            target = Word(c);
            return true;
        }
        if (Invisible(t, c))
            return false;
        // Adding 1 lets a transmission of 255 keep the old value whole: 200 times 256 shifted by 8
        // is 200.
        for (int k = 0; k < 3; ++k)
            out[k] = SaturatedAdd((Channel(old, k) * (t[k] + 1)) >> 8, c[k]);
        break;
    case Blend::TranslucentTransmissive:
        if (Invisible(t, c))
            return false;
        // The overall transparency raises the pixel's own transmission. At transparency 128
        // weightTable1 halves its input, so t = 0 gives 255 - 127 = 128 and an old value of 200
        // contributes 100.
        for (int k = 0; k < 3; ++k)
            out[k] = SaturatedAdd((Channel(old, k) * (255 - span->weightTable1[255 - t[k]])) >> 8,
                                  span->weightTable1[c[k]]);
        break;
    }
    SetChannels(target, out);
    return true;
}

// Plain depth test: drawn when depth <= z.
template <Blend blend> void WritePlainDepth(NGL_DRAW_SPAN_STATE *span)
{
    for (int32_t x = FirstDrawn(span, FirstPixel::Fraction); x <= span->spanRight; ++x)
    {
        const PixelRef ref = PixelAt(span, x);
        const float depth = Depth(ref.pair, ref.pixel);
        // The && chain stores z just for pixels that WritePixel drew, so one rejected by the alpha
        // test leaves z as it was. An equal depth passes, which lets a later polygon draw over an
        // earlier one at the same depth.
        if (depth <= span->zRow[x] && WritePixel<blend>(span, span->targetRow[x], ref))
            span->zRow[x] = depth;
    }
}

// Tolerant depth test: drawn when depth + tolerance < z, the tolerance
// taken from the record's pixel A.
template <Blend blend> void WriteTolerantDepth(NGL_DRAW_SPAN_STATE *span)
{
    for (int32_t x = FirstDrawn(span, FirstPixel::Edge); x <= span->spanRight; ++x)
    {
        const PixelRef ref = PixelAt(span, x);
        const float a = ref.pair.depthA;
        // Twice the depth difference inside the pair follows the slope of the polygon, and a / 512
        // sets a floor. With a = 1024 and b = 1024.5 the candidates are 1 and 2, so pixel A needs
        // a z above 1026.
        const float tolerance = std::max(2.0f * std::fabs(a - ref.pair.depthB), std::ldexp(a, -9));
        const float depth = Depth(ref.pair, ref.pixel);
        if (depth + tolerance < span->zRow[x] && WritePixel<blend>(span, span->targetRow[x], ref))
            span->zRow[x] = depth;
    }
}

// Moves target pixel x toward colour with coverage c (0..255).
void Soften(uint32_t &target, const uint8_t *color, int c)
{
    uint8_t out[3];
    for (int k = 0; k < 3; ++k)
    {
        const int old = Channel(target, k);
        // The shift rounds down, yet the result stays between the two values: at coverage 255, 0
        // moves toward 255 as far as 254, and 255 moves down to 0.
        out[k] = uint8_t(old + (((color[k] - old) * c) >> 8));
    }
    SetChannels(target, out);
}

bool DrawnByRow(const NGL_DRAW_SPAN_STATE *span, int32_t x)
{
    // A drawn pixel has left its own depth in the z row, so equal bit patterns are taken as the
    // sign of it. The write kernel must have run on the same records before.
    if (span->zRow == nullptr)
        return true;
    const PixelRef ref = PixelAt(span, x);
    uint32_t z, depth;
    std::memcpy(&z, &span->zRow[x], 4);
    std::memcpy(&depth, &Depth(ref.pair, ref.pixel), 4);
    return z == depth;
}

} // namespace

void ShadeGouraudFpu(NGL_DRAW_SPAN_STATE *span)
{
    // These point into the span itself, so stepping changes spanColor1 and spanColor2, and the
    // caller has to store them again before the next row.
    int16_t *colors[2] = {span->spanColor1, span->spanColor2};
    const int16_t *steps[2] = {span->spanColor1Step, span->spanColor2Step};
    // An odd spanLeft puts one extra pixel at the front of record 0. Stepping back once gives
    // spanLeft the same colour as an even start would, namely its start colour plus one step,
    // since the loop adds the step before it stores.
    if (span->spanLeft & 1)
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 4; ++k)
                colors[c][k] = int16_t(colors[c][k] - steps[c][k]);
    Perspective p(span);
    const int32_t records = RecordCount(span);
    for (int32_t i = 0; i < records; ++i)
        for (int pixel = 0; pixel < 2; ++pixel)
        {
            NGL_PIXEL_PAIR &pair = span->spanBuffer[i];
            uint8_t *slots[2] = {Transmission(pair, pixel), Color(pair, pixel)};
            for (int c = 0; c < 2; ++c)
            {
                for (int k = 0; k < 4; ++k)
                {
                    colors[c][k] = int16_t(colors[c][k] + steps[c][k]);
                    if (k < 3)
                        slots[c][k] = uint8_t(std::clamp(colors[c][k] >> 7, 0, 255));
                }
                slots[c][3] = 0;
            }
            Depth(pair, pixel) = p.Depth();
            p.Step();
        }
}

void ShadeTexModulateFpu(NGL_DRAW_SPAN_STATE *span)
{
    ShadeTextured<Addressing::Clamped, TransmissionRule::Opaque, false>(span);
}

void ShadeTexReplaceFpu(NGL_DRAW_SPAN_STATE *span)
{
    Perspective p(span);
    const int32_t records = RecordCount(span);
    for (int32_t i = 0; i < records; ++i)
        for (int pixel = 0; pixel < 2; ++pixel)
        {
            NGL_PIXEL_PAIR &pair = span->spanBuffer[i];
            const uint32_t texel = ClampedTexel(span, span->texRows, p.U(), p.V());
            Depth(pair, pixel) = p.Depth();
            p.Step();
            const uint32_t color = texel & 0xFFFFFFu;
            std::memcpy(Color(pair, pixel), &color, 4);
            uint8_t *transmission = Transmission(pair, pixel);
            std::memset(transmission, 255 - Channel(texel, 3), 3);
            transmission[3] = 0;
        }
}

void ShadeTexModulateAlphaFpu(NGL_DRAW_SPAN_STATE *span)
{
    ShadeTextured<Addressing::Clamped, TransmissionRule::Alpha, false>(span);
}

void ShadeTexWrapModulateFpu(NGL_DRAW_SPAN_STATE *span)
{
    ShadeTextured<Addressing::Wrapped, TransmissionRule::Opaque, false>(span);
}

void ShadeTexWrapModulateAlphaFpu(NGL_DRAW_SPAN_STATE *span)
{
    ShadeTextured<Addressing::Wrapped, TransmissionRule::ColorTimesAlpha, false>(span);
}

void ShadeTexWrapDualFpu(NGL_DRAW_SPAN_STATE *span)
{
    ShadeTextured<Addressing::Wrapped, TransmissionRule::Untouched, true>(span);
}

void WriteSpanDepthFpu(NGL_DRAW_SPAN_STATE *span)
{
    WritePlainDepth<Blend::Opaque>(span);
}

void WriteSpanFpu(NGL_DRAW_SPAN_STATE *span)
{
    // Without a depth test the z row is not touched, so it may be null.
    for (int32_t x = FirstDrawn(span, FirstPixel::Fraction); x <= span->spanRight; ++x)
        WritePixel<Blend::Opaque>(span, span->targetRow[x], PixelAt(span, x));
}

void WriteSpanTransparentDepthFpu(NGL_DRAW_SPAN_STATE *span)
{
    WriteTolerantDepth<Blend::Translucent>(span);
}

void WriteSpanAlphaTestDepthFpu(NGL_DRAW_SPAN_STATE *span)
{
    WritePlainDepth<Blend::OpaqueAlphaTest>(span);
}

void WriteSpanAlphaTestTransparentDepthFpu(NGL_DRAW_SPAN_STATE *span)
{
    WriteTolerantDepth<Blend::TranslucentAlphaTest>(span);
}

void WriteSpanAlphaDepthFpu(NGL_DRAW_SPAN_STATE *span)
{
    WriteTolerantDepth<Blend::Transmissive>(span);
}

void WriteSpanAlphaTransparentDepthFpu(NGL_DRAW_SPAN_STATE *span)
{
    WriteTolerantDepth<Blend::TranslucentTransmissive>(span);
}

void AntialiasSpanEdgesFpu(NGL_DRAW_SPAN_STATE *span)
{
    // The pixel softened on the left is spanLeft itself, with the colour of its right neighbour. A
    // row of one pixel has no such neighbour and is left alone.
    const int32_t x1 = span->spanLeft + 1;
    if (x1 > span->spanRight)
        return;
    // The test keeps spanLeft inside the clip. Coverage is what the fraction leaves over: 0x4000
    // gives 0xBFFF >> 8 = 191.
    if (x1 > span->clipLeft && DrawnByRow(span, x1))
    {
        const PixelRef ref = PixelAt(span, x1);
        Soften(span->targetRow[span->spanLeft], Color(ref.pair, ref.pixel), (0xFFFF - span->spanLeftFraction) >> 8);
    }
    // Here the softened pixel is spanRight + 1, hence the strict test against clipRight; a
    // fraction of 0x8000 gives coverage 128.
    if (span->spanRight < span->clipRight && DrawnByRow(span, span->spanRight))
    {
        const PixelRef ref = PixelAt(span, span->spanRight);
        Soften(span->targetRow[span->spanRight + 1], Color(ref.pair, ref.pixel), span->spanRightFraction >> 8);
    }
}
