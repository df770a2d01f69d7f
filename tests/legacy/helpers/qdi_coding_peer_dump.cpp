// Helper of the QDI coding peer test: writes the encoder's quantisation
// tables as text and, for frame pairs made by shifting a textured picture,
// the reference, the frame, the halved difference image and the motion
// data AnalyzeMotion chose, for the host's independent computation.
//   qdi_coding_peer_dump.exe FOLDER
#include "base/nsl_processor.h"
#include "tests/support/legacy/qdi_coding_helpers.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

using namespace LegacyQdiTest;

// Runs the encoder's table builder and motion search on fixed inputs and leaves inputs and results
// on disk, so that another program can recompute them. main first prints two parameter sets with
// the tables built from them, then for each shift paints a reference and a current picture with
// Frame, stores both and hands them to AnalyzeMotion. The current picture has to be stored before
// that call, because its buffer is read again afterwards for the difference image.
constexpr int32_t kWidth = 64, kHeight = 48;

// The texture at (x, y) in one channel: smooth waves with a fixed grain.
uint8_t Texture(int32_t x, int32_t y, int32_t k)
{
    // For the non-negative coordinates Frame passes, the waves stay within 48 to 208 and the grain
    // adds 0 to 20, so the clamp below is never reached and leaves no flat areas.
    const double v = 128 + 45 * std::sin(x * (0.21 + 0.05 * k)) + 35 * std::cos(y * (0.17 + 0.04 * k) + x * 0.05) +
                     ((x * 7 + y * 13 + k * 5) % 11) * 2;
    return static_cast<uint8_t>(std::lround(v < 0 ? 0 : v > 255 ? 255 : v));
}

// A frame of the texture seen from (ox, oy), in half pixels: a half
// position averages the two neighbouring texels (rounding down).
void Frame(Picture &p, int32_t ox2, int32_t oy2)
{
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            for (int32_t k = 0; k < 3; ++k)
            {
                // The 64 moves the view 32 texels in, so coordinates stay positive for the shifts
                // used: the lowest, ox2 = -14 at x = 0, gives tx = 50 and ax = 25. A negative sum
                // would turn the grain's remainder negative.
                const int32_t tx = 2 * x + ox2 + 64, ty = 2 * y + oy2 + 64;
                const int32_t ax = tx >> 1, ay = ty >> 1;
                const int32_t a = Texture(ax, ay, k);
                // At an even position b is the same texel as a and the average returns it
                // unchanged. With ox2 = 1 and x = 0, tx is 65, so texels 32 and 33 are averaged.
                const int32_t b = Texture(ax + (tx & 1), ay + (ty & 1), k);
                p.Row(y)[3 * x + k] = static_cast<uint8_t>((a + b) >> 1);
            }
}

bool WritePicture(const std::string &path, const Picture &p)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    for (int32_t y = 0; y < p.view.height; ++y)
        std::fwrite(p.Row(y), 1, static_cast<size_t>(p.view.width) * p.Step(), f);
    return std::fclose(f) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    nglSetProcessorType(0);
    nglInitializeFpuState();
    const std::string folder = argv[1];

    FILE *tables = std::fopen((folder + "/tables.txt").c_str(), "w");
    if (tables == nullptr)
        return 1;
    QordaEncoder::CODING_PARAMS params[2];
    QordaEncoder::GetDefaultParameters(params[0]);
    QordaEncoder::GetPresetParameters(3, params[1]);
    for (int32_t p = 0; p < 2; ++p)
    {
        // Nine significant digits are enough to get each float back exactly from the text.
        std::fprintf(tables, "params %d %.9g %.9g %.9g %.9g %.9g %.9g\n", p, params[p].m_rLowLuma,
                     params[p].m_rLowChroma, params[p].m_rMidLuma, params[p].m_rMidChroma, params[p].m_rHighLuma,
                     params[p].m_rHighChroma);
        for (float v : {0.125f, 0.5f, 1.0f, 2.0f, 32.0f})
            for (int32_t lapped = 0; lapped < 2; ++lapped)
            {
                uint8_t bytes[2][64];
                float reciprocals[2][64];
                QordaEncoder::BuildQuantizationTables(params[p], v, lapped != 0, bytes, reciprocals);
                for (int32_t t = 0; t < 2; ++t)
                {
                    std::fprintf(tables, "table %d %.9g %d %d", p, v, lapped, t);
                    for (int32_t k = 0; k < 64; ++k)
                        std::fprintf(tables, " %d", bytes[t][k]);
                    std::fprintf(tables, "\n");
                }
            }
    }
    if (std::fclose(tables) != 0)
        return 1;

    struct Shift
    {
        const char *name;
        int32_t x2, y2;
    };
    // Offsets are in half pixels, so 6, -10 means that pixel (x, y) of the current picture shows
    // what the reference has at (x + 3, y - 5).
    const Shift shifts[] = {{"shift_3_-5", 6, -10}, {"shift_-7_2", -14, 4}, {"shift_half", 1, 0}};
    const QDIImageInfo info = LossyInfo(qdiTransformDct, qdiSampling444, 1, kWidth, kHeight, 24);
    for (const Shift &s : shifts)
    {
        Picture reference(1, kWidth, kHeight, 24), current(1, kWidth, kHeight, 24);
        Frame(reference, 0, 0);
        Frame(current, s.x2, s.y2);
        const std::string base = folder + "/" + s.name;
        if (!WritePicture(base + ".ref", reference) || !WritePicture(base + ".cur", current))
            return 1;
        // A new encoder for each shift keeps results of one pair from influencing the next.
        QordaEncoder encoder;
        if (encoder.Prepare(MakeHeader(info)) != 0)
            return 1;
        int32_t peak = 0;
        if (encoder.AnalyzeMotion(&current.view, &reference.view, &peak, nullptr) != 0)
            return 1;
        if (!WritePicture(base + ".diff", current))
            return 1;
        FILE *motion = std::fopen((base + ".motion").c_str(), "w");
        if (motion == nullptr)
            return 1;
        std::fprintf(motion, "peak %d\n", peak);
        // Each block owns four consecutive vector entries, so block 2 prints entries 8 to 11 after
        // its mode.
        for (int32_t b = 0; b < encoder.GetMotionBlocks(); ++b)
            std::fprintf(motion, "block %d %d %d %d %d %d\n", b, encoder.GetModes()[b], encoder.GetVectors()[4 * b],
                         encoder.GetVectors()[4 * b + 1], encoder.GetVectors()[4 * b + 2],
                         encoder.GetVectors()[4 * b + 3]);
        if (std::fclose(motion) != 0)
            return 1;
    }
    return 0;
}
