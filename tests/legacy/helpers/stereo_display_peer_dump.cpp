// The anaglyph and interleaved displays over generated view pairs, one
// binary file per case in OUT_DIR: sixteen 32-bit header words, then the
// pictures (32-bit pixels, top line first) named in stereo_display_peer.py,
// which recomputes every output from the dumped views with numpy.
//   stereo_display_peer_dump OUT_DIR
#include "base/nsl_win32.h"
#include "kernels/ngl_image_buffer.h"
#include "legacy/display/n3d_stereo_display.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A top-down 32-bit picture of pseudo-random pixels and its view record.
struct View
{
    View(int32_t w, int32_t h, uint32_t seed) : width(w), height(h), pixels(size_t(w) * size_t(h))
    {
        uint32_t state = seed * 2654435761u + 1;
        for (uint32_t &p : pixels)
        {
            state = state * 1664525u + 1013904223u;
            p = state >> 8;
        }
        std::memset(&record, 0, sizeof(record));
        record.flags = N3DS_VIEW_IMAGE::kPixels;
        record.width = w;
        record.height = h;
        record.bitsPerPixel = 32;
        record.pitch = 4 * w;
        record.pixels = reinterpret_cast<uint8_t *>(pixels.data());
    }
    int32_t width;
    int32_t height;
    std::vector<uint32_t> pixels;
    N3DS_VIEW_IMAGE record;
};

class Output
{
public:
    Output(const std::string &path, std::vector<int32_t> header) : m_file(std::fopen(path.c_str(), "wb"))
    {
        header.resize(16, 0);
        if (m_file != nullptr)
            std::fwrite(header.data(), 4, header.size(), m_file);
    }
    ~Output()
    {
        if (m_file != nullptr)
            std::fclose(m_file);
    }
    bool Ok() const { return m_file != nullptr && m_ok; }
    void Write(const std::vector<uint32_t> &pixels)
    {
        m_ok = m_ok && std::fwrite(pixels.data(), 4, pixels.size(), m_file) == pixels.size();
    }
    // The image's pixels by its own rows (top line first), whatever its
    // pitch.
    void Write(const NGL_IMAGE_INFO *image)
    {
        std::vector<uint32_t> pixels;
        for (int32_t y = 0; image != nullptr && y < image->height; ++y)
        {
            const uint8_t *row = image->pixels + int64_t(y) * image->bytesPerLine;
            for (int32_t x = 0; x < image->width; ++x)
            {
                uint32_t v;
                std::memcpy(&v, row + 4 * x, 4);
                pixels.push_back(v);
            }
        }
        Write(pixels);
    }

private:
    FILE *m_file;
    bool m_ok = true;
};

// Direct combining of whole views; the work-image path composed once over
// the whole views and once more over a sub-rectangle of them drawn
// elsewhere.
bool Anaglyph(const std::string &dir, int type, int index)
{
    const int32_t w = 24;
    const int32_t h = 16;
    const int32_t sub[4] = {2, 3, 7, 5}; // x, y, width, height of the part
    const int32_t at[2] = {13, 9};       // where it is drawn
    View right(w, h, 100 + type);
    View left(w, h, 200 + type);
    N3DStereoDisplayAnaglyphView display(nullptr, type);
    display.SetSize(0, 0, w, h, 0);
    const N3DS_VIEW_IMAGE *pair[2] = {&right.record, &left.record};
    Output out(dir + "/case" + std::to_string(index) + ".bin",
               {0, type, w, h, sub[0], sub[1], sub[2], sub[3], at[0], at[1]});
    out.Write(right.pixels);
    out.Write(left.pixels);
    bool ok = display.DrawViews(0x01, 0, 0, pair, 2) == 0;
    out.Write(display.GetTarget());
    ok = ok && display.DrawViews(0, 0, 0, pair, 2) == 0 && display.Compose() == 0;
    out.Write(display.GetTarget());
    N3DS_VIEW_IMAGE parts[2] = {right.record, left.record};
    for (N3DS_VIEW_IMAGE &part : parts)
    {
        part.flags |= N3DS_VIEW_IMAGE::kSubRect;
        part.subX = sub[0];
        part.subY = sub[1];
        part.subWidth = sub[2];
        part.subHeight = sub[3];
    }
    const N3DS_VIEW_IMAGE *partPair[2] = {&parts[0], &parts[1]};
    ok = ok && display.DrawViews(0, at[0], at[1], partPair, 2) == 0 && display.Compose() == 0;
    out.Write(display.GetTarget());
    return ok && out.Ok();
}

// The interleaved display at a screen position: whole work images
// composed, a part drawn and composed, and the part interleaved straight
// into a fresh target.
bool Interleaved(const std::string &dir, int index, bool lines, bool swap, POINT origin, int32_t ww, int32_t wh,
                 int32_t tw, int32_t th)
{
    HWND hWnd = CreateWindowExA(0, "STATIC", "stereo", WS_POPUP, origin.x, origin.y, tw, th, nullptr, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
    const int32_t at[2] = {3, 2};
    const int32_t part[2] = {5, 4};
    View right(ww, wh, 300 + index);
    View left(ww, wh, 400 + index);
    View smallRight(part[0], part[1], 500 + index);
    View smallLeft(part[0], part[1], 600 + index);
    POINT client = {0, 0};
    ClientToScreen(hWnd, &client);
    bool ok = true;
    uint32_t parity = 0;
    std::vector<const NGL_IMAGE_INFO *> targets;
    N3DStereoDisplayInterleaved display(0, lines, swap);
    N3DStereoDisplayInterleaved fresh(0, lines, swap);
    for (N3DStereoDisplayInterleaved *d : {&display, &fresh})
    {
        ok = ok && d->AttachWindow(hWnd) == 0 && d->SetSize(0, 0, ww, wh, 0) == 0 &&
             d->SetDestination(0, 0, tw, th) == 0;
    }
    parity = display.GetParity();
    Output out(dir + "/case" + std::to_string(index) + ".bin",
               {1, lines, swap, client.x, client.y, ww, wh, tw, th, int32_t(parity), at[0], at[1], part[0], part[1]});
    out.Write(right.pixels);
    out.Write(left.pixels);
    out.Write(smallRight.pixels);
    out.Write(smallLeft.pixels);
    const N3DS_VIEW_IMAGE *pair[2] = {&right.record, &left.record};
    const N3DS_VIEW_IMAGE *smallPair[2] = {&smallRight.record, &smallLeft.record};
    ok = ok && display.DrawViews(0, 0, 0, pair, 2) == 0 && display.Compose() == 0;
    out.Write(display.GetTarget());
    ok = ok && display.DrawViews(0, at[0], at[1], smallPair, 2) == 0 && display.Compose() == 0;
    out.Write(display.GetTarget());
    ok = ok && fresh.DrawViews(0x03, at[0], at[1], smallPair, 2) == 0;
    out.Write(fresh.GetTarget());
    DestroyWindow(hWnd);
    return ok && out.Ok();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: stereo_display_peer_dump OUT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    int index = 0;
    bool ok = true;
    for (int type = 0; type < 3; ++type)
        ok = Anaglyph(dir, type, index++) && ok;
    const int32_t sizes[][4] = {{16, 12, 32, 24}, {16, 12, 24, 18}, {16, 12, 8, 6}};
    const POINT origins[] = {{20, 30}, {21, 31}};
    for (const auto &s : sizes)
        for (bool lines : {true, false})
            for (bool swap : {false, true})
                for (const POINT &origin : origins)
                    ok = Interleaved(dir, index++, lines, swap, origin, s[0], s[1], s[2], s[3]) && ok;
    // Columns of a pair wide enough to be worked in several strips of
    // 131072 / width rows.
    ok = Interleaved(dir, index++, false, false, {21, 31}, 2048, 35, 4096, 70) && ok;
    std::printf("%d cases\n", index);
    return ok ? 0 : 1;
}
