// The image sprite's transform for a table of parameter blocks, one line
// per case: the inputs, the matrix (float bit patterns), the 16.16 draw
// position, whether a matrix is used, the bound and opaque rectangles and
// ParentToLocal of the bound's corners.  legacy_sprite_peer.py evaluates
// the same rules in numpy's single precision.
//   legacy_sprite_peer_dump transforms OUT_FILE
//   legacy_sprite_peer_dump stereo OUT_FILE
//   legacy_sprite_peer_dump regions OUT_FILE
// The regions mode lists pictures of every kind (alpha, clipped at 32, 24,
// 16 and 8 bits, grey, plain), their pixels and the rectangles of the
// window sprite interface's region of each, for numpy's run-length
// computation of the same rule.
#include "base/nsl_win32.h"
#include "legacy/sprite/nimage_sprite.h"
#include "legacy/sprite/nwindow_sprite_interface.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

uint32_t Bits(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

// Writes 4 scales x 4 angles x 2 axes x 2 origins x 4 flag sets = 256 lines, the flags changing
// fastest. One 20 by 10 sprite serves all cases, so each case must set every field it varies.
int Transforms(const char *path)
{
    FILE *out = std::fopen(path, "w");
    if (out == nullptr)
        return 1;
    const float scales[] = {0.5f, 1.0f, 3.0f, -1.0f};
    const float angles[] = {0.0f, 30.0f, 90.0f, 270.0f};
    const float axes[] = {90.0f, 60.0f};
    const int32_t origins[][2] = {{0, 0}, {5, 3}};
    // Bit 0x40 switches the position and origin to 16.16 below; 0x10 is combined with both number
    // forms.
    const uint32_t flagSets[] = {0, 0x10, 0x40, 0x50};
    NImageSprite sprite;
    sprite.CreateImage(1, 20, 10, 32, 0);
    for (float sx : scales)
        for (float angle : angles)
            for (float axis : axes)
                for (const auto &origin : origins)
                    for (uint32_t flags : flagSets)
                    {
                        const bool fixed = (flags & 0x40) != 0;
                        NImageSprite::Parameters p;
                        // Starts from the sprite's current block, so the fields not set below keep
                        // their values.
                        sprite.GetParameters(p);
                        p.m_dwFlags = flags;
                        p.m_x = fixed ? 0x324000 : 50; // 50.25 in 16.16
                        p.m_y = fixed ? 0x288000 : 40; // 40.5
                        // The origin follows the number form of the position: 5 stays 5 when plain
                        // and becomes 0x50000 in 16.16.
                        p.m_xOrigin = fixed ? origin[0] << 16 : origin[0];
                        p.m_yOrigin = fixed ? origin[1] << 16 : origin[1];
                        p.m_rScaleX = sx;
                        // The scale -1 mirrors x only, since y then gets 1; the other scales are
                        // uniform.
                        p.m_rScaleY = sx == -1.0f ? 1.0f : sx;
                        p.m_rAngle = angle;
                        p.m_rAxisAngle = axis;
                        // Must precede the getters below, whose results are this case's output.
                        sprite.SetParameters(p);
                        const float *m = sprite.GetMatrix();
                        const NGL_DRAW_PARAM &d = sprite.GetDrawParam();
                        const NGL_RECT &b = sprite.GetBoundRect();
                        const NGL_RECT &o = sprite.GetOpaqueBound();
                        // Begins a line of 32 fields: 20 here, 4 for the opaque rectangle and 8
                        // for the converted corners. A reader that splits by position depends on
                        // this order.
                        std::fprintf(out, "%u %d %d %d %d %08x %08x %08x %08x %08x %08x %08x %08x %d %d %d %d %d %d %d",
                                     flags, p.m_x, p.m_y, p.m_xOrigin, p.m_yOrigin, Bits(p.m_rScaleX),
                                     Bits(p.m_rScaleY), Bits(angle), Bits(axis), Bits(m[0]), Bits(m[1]), Bits(m[2]),
                                     Bits(m[3]), d.x, d.y, d.matrix != nullptr ? 1 : 0, b.left, b.top, b.right,
                                     b.bottom);
                        std::fprintf(out, " %d %d %d %d", o.left, o.top, o.right, o.bottom);
                        // The corners go top left, top right, bottom left, bottom right, taking
                        // right and bottom as the rectangle stores them.
                        for (const NGL_POINT q : {NGL_POINT{b.left, b.top}, NGL_POINT{b.right, b.top},
                                                  NGL_POINT{b.left, b.bottom}, NGL_POINT{b.right, b.bottom}})
                        {
                            const NGL_POINT l = sprite.ParentToLocal(q.x, q.y);
                            std::fprintf(out, " %d %d", l.x, l.y);
                        }
                        std::fprintf(out, "\n");
                    }
    std::fclose(out);
    return 0;
}

// The stereo shift of the draw position for eye offsets +-3 and depths 0,
// 100 and 10000 (screen distance 1024, no parent perspective), plain and
// 16.16: flags, offset, depth bits, base depth bits, shift.
int Stereo(const char *path)
{
    FILE *out = std::fopen(path, "w");
    if (out == nullptr)
        return 1;
    NImageSprite sprite;
    sprite.CreateImage(1, 8, 8, 32, 0);
    for (uint32_t flags : {0u, 0x40u})
        for (double offset : {3.0, -3.0})
            for (float depth : {0.0f, 100.0f, 10000.0f})
                for (double base : {0.0, 512.0})
                {
                    NImageSprite::Parameters p;
                    sprite.GetParameters(p);
                    p.m_dwFlags = flags;
                    p.m_rDepth = depth;
                    sprite.SetParameters(p);
                    const NSpriteStereoView view{1024.0, offset, base, 1};
                    // Subtracting the ordinary draw position leaves only what the view adds, so
                    // the sprite's own place does not matter.
                    const int32_t shift = sprite.GetViewDrawParam(&view).x - sprite.GetDrawParam().x;
                    std::fprintf(out, "%u %.1f %08x %.1f %d\n", flags, offset, Bits(depth), base, shift);
                }
    std::fclose(out);
    return 0;
}

// Writes, for each kind, a header line, the pixel rows in hex, the rectangle count and the
// rectangles.
int Regions(const char *path)
{
    FILE *out = std::fopen(path, "w");
    if (out == nullptr)
        return 1;
    struct Kind
    {
        uint32_t format;
        uint32_t bits;
        // Used for the alpha and grey kinds when pixels are made, and passed to the region call
        // for every kind.
        uint32_t threshold;
        uint32_t key;
    };
    // The threshold 1 is the edge case: pixels outside the shape then get alpha 0 exactly, and
    // those inside 1 to 255.
    const Kind kinds[] = {
        {0x04000001, 32, 128, 0},
        {0x04000001, 32, 1, 0},
        {0x02000001, 32, 0, 0xFF404040},
        {0x02000001, 24, 0, 0x404040},
        {0x02000001, 16, 0, 0x4040},
        {0x03000001, 8, 0, 0x40},
        {2, 8, 100, 0},
        {1, 32, 0, 0},
    };
    // The fixed seed repeats the same pictures on each run. One generator serves all kinds in
    // turn, so adding, removing or reordering a kind changes the pixels of those after it.
    std::mt19937 random(253);
    for (const Kind &kind : kinds)
    {
        const int32_t width = 37;
        const int32_t height = 29;
        NGLImage image;
        NGL_IMAGE_INFO *info = image.CreateImage(kind.format, width, height, kind.bits, 0);
        if (info == nullptr)
            return 1;
        info->keyColor = kind.key;
        const uint32_t bytes = kind.bits / 8;
        // A disc, a bar and scattered pixels over the key colour (or low
        // alpha and grey), with values on both sides of the threshold.
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
            {
                const int32_t dx = x - 15;
                const int32_t dy = y - 13;
                // The random draw happens only for pixels outside the disc and the bar, because ||
                // stops early. Changing either shape therefore shifts all later random values too.
                const bool shape =
                    dx * dx + dy * dy < 90 || (x >= 28 && x < 33 && y >= 4 && y < 24) || random() % 9 == 0;
                uint8_t *p = info->pixels + static_cast<intptr_t>(y) * info->bytesPerLine + x * bytes;
                uint32_t value = shape ? 0xFF000000u | (random() & 0xFFFFFF) : kind.key;
                if (kind.format == 0x04000001 || kind.format == 2)
                {
                    // With threshold 128 the shape gets 128 to 255 and the rest 0 to 127. The test
                    // for 0 avoids a remainder by zero.
                    const uint32_t level = shape ? kind.threshold + random() % (256 - kind.threshold)
                                                 : random() % (kind.threshold == 0 ? 1 : kind.threshold);
                    // Grey stores the level as the pixel itself; alpha puts it in the top byte
                    // over a random colour.
                    value = kind.format == 2 ? level : (random() & 0xFFFFFF) | level << 24;
                }
                else if (shape && (value & ((1ull << kind.bits) - 1)) == (kind.key & ((1ull << kind.bits) - 1)))
                {
                    value ^= 1;
                }
                // Stores the low bytes of the value, relying on little-endian order; at 24 bits
                // the top byte is dropped.
                std::memcpy(p, &value, bytes);
            }
        std::fprintf(out, "picture %08x %u %d %d %u %08x\n", kind.format, kind.bits, width, height, kind.threshold,
                     kind.key);
        for (int32_t y = 0; y < height; ++y)
        {
            const uint8_t *row = info->pixels + static_cast<intptr_t>(y) * info->bytesPerLine;
            // Prints the pixel bytes only, without any row padding: 37 pixels at 24 bits give 111
            // bytes, or 222 digits.
            for (uint32_t i = 0; i < width * bytes; ++i)
                std::fprintf(out, "%02x", row[i]);
            std::fprintf(out, "\n");
        }
        HRGN region = NWindowSpriteInterface::CreateRegionFromPicture(info, kind.threshold);
        // The first call, without a buffer, returns the size needed; the second fills the buffer.
        const DWORD size = GetRegionData(region, 0, nullptr);
        std::vector<uint8_t> data(size);
        GetRegionData(region, size, reinterpret_cast<RGNDATA *>(data.data()));
        // The data has been copied by now, so the region can go before the rectangles are read.
        DeleteObject(region);
        const auto *header = reinterpret_cast<const RGNDATA *>(data.data());
        // The rectangles follow the header directly, nCount of them, with right and bottom
        // exclusive as in GDI.
        const auto *rects = reinterpret_cast<const RECT *>(header->Buffer);
        std::fprintf(out, "rects %lu\n", static_cast<unsigned long>(header->rdh.nCount));
        for (DWORD i = 0; i < header->rdh.nCount; ++i)
            std::fprintf(out, "%ld %ld %ld %ld\n", static_cast<long>(rects[i].left), static_cast<long>(rects[i].top),
                         static_cast<long>(rects[i].right), static_cast<long>(rects[i].bottom));
    }
    std::fclose(out);
    return 0;
}

} // namespace

// Passes on the mode's result as exit code: 0 when done, 1 when it failed. An unknown mode or a
// wrong argument count gives 2.
int main(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "transforms" && argc == 3)
        return Transforms(argv[2]);
    if (command == "stereo" && argc == 3)
        return Stereo(argv[2]);
    if (command == "regions" && argc == 3)
        return Regions(argv[2]);
    std::fprintf(stderr, "usage: legacy_sprite_peer_dump transforms|stereo|regions OUT_FILE\n");
    return 2;
}
