// The image sprite's transform for a table of parameter blocks, one line
// per case: the inputs, the matrix (float bit patterns), the 16.16 draw
// position, whether a matrix is used, the bound and opaque rectangles and
// ParentToLocal of the bound's corners.  legacy_sprite_peer.py evaluates
// the same rules in numpy's single precision.
//   legacy_sprite_peer_dump transforms OUT_FILE
//   legacy_sprite_peer_dump stereo OUT_FILE
#include "legacy/sprite/nimage_sprite.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

uint32_t Bits(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

int Transforms(const char *path)
{
    FILE *out = std::fopen(path, "w");
    if (out == nullptr)
        return 1;
    const float scales[] = {0.5f, 1.0f, 3.0f, -1.0f};
    const float angles[] = {0.0f, 30.0f, 90.0f, 270.0f};
    const float axes[] = {90.0f, 60.0f};
    const int32_t origins[][2] = {{0, 0}, {5, 3}};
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
                        sprite.GetParameters(p);
                        p.m_dwFlags = flags;
                        p.m_x = fixed ? 0x324000 : 50; // 50.25 in 16.16
                        p.m_y = fixed ? 0x288000 : 40; // 40.5
                        p.m_xOrigin = fixed ? origin[0] << 16 : origin[0];
                        p.m_yOrigin = fixed ? origin[1] << 16 : origin[1];
                        p.m_rScaleX = sx;
                        p.m_rScaleY = sx == -1.0f ? 1.0f : sx;
                        p.m_rAngle = angle;
                        p.m_rAxisAngle = axis;
                        sprite.SetParameters(p);
                        const float *m = sprite.GetMatrix();
                        const NGL_DRAW_PARAM &d = sprite.GetDrawParam();
                        const NGL_RECT &b = sprite.GetBoundRect();
                        const NGL_RECT &o = sprite.GetOpaqueBound();
                        std::fprintf(out, "%u %d %d %d %d %08x %08x %08x %08x %08x %08x %08x %08x %d %d %d %d %d %d %d",
                                     flags, p.m_x, p.m_y, p.m_xOrigin, p.m_yOrigin, Bits(p.m_rScaleX),
                                     Bits(p.m_rScaleY), Bits(angle), Bits(axis), Bits(m[0]), Bits(m[1]), Bits(m[2]),
                                     Bits(m[3]), d.x, d.y, d.matrix != nullptr ? 1 : 0, b.left, b.top, b.right,
                                     b.bottom);
                        std::fprintf(out, " %d %d %d %d", o.left, o.top, o.right, o.bottom);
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
                    const int32_t shift = sprite.GetViewDrawParam(&view).x - sprite.GetDrawParam().x;
                    std::fprintf(out, "%u %.1f %08x %.1f %d\n", flags, offset, Bits(depth), base, shift);
                }
    std::fclose(out);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "transforms" && argc == 3)
        return Transforms(argv[2]);
    if (command == "stereo" && argc == 3)
        return Stereo(argv[2]);
    std::fprintf(stderr, "usage: legacy_sprite_peer_dump transforms|stereo OUT_FILE\n");
    return 2;
}
