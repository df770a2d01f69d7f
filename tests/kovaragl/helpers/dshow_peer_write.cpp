// Writes a picture of the DirectShow renderer for the host's numpy to check
// (dshow_peer_test.sh):
//
//   dshow_peer_write OUT_FOLDER
//
// OUT_FOLDER\sample.rgb   a bottom-up RGB24 sample of 320 x 240 (the lowest
//                         line first), as a decoder hands it to the renderer
// OUT_FOLDER\frame.rgb    the renderer's frame image of it, top line first,
//                         packed lines of 320 x 3 bytes
// OUT_FOLDER\frame.txt    the frame image's format, depth, width and height
// Exits with 0, or 1 after printing what failed.
#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_image_object.h"
#include "tests/kovaragl/helpers/peer_write_files.h"
#include "tests/support/kovaragl/dshow_test_support.h"
#include "win32/kovaragl/kgl_dshow_renderer_filter.h"

#include <cstdio>
#include <string>
#include <vector>

using PeerWrite::Widen;
using PeerWrite::WriteFile;

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: dshow_peer_write OUT_FOLDER\n");
        return 1;
    }
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    KovaraGL::KGLDSRenderMediaPlayer::Filter *filter = new KovaraGL::KGLDSRenderMediaPlayer::Filter(nullptr);
    dshow_test::VideoType type(MEDIASUBTYPE_RGB24, 320, 240, 24);
    // Lines and columns of their own, so that any flip or shift shows.
    std::vector<uint8_t> sample(size_t(320) * 240 * 3);
    for (size_t y = 0; y < 240; ++y)
        for (size_t x = 0; x < 320 * 3; ++x)
            sample[y * 960 + x] = static_cast<uint8_t>(y * 3 + x * 5 + (x * y) / 7);
    dshow_test::FakeSample *pSample = new dshow_test::FakeSample(sample);
    if (filter->AdoptMediaType(&type.mt) != S_OK || filter->PresentSample(pSample) != S_OK)
    {
        std::fprintf(stderr, "dshow_peer_write: the renderer refused the sample\n");
        return 1;
    }
    KovaraGL::KGLImage &image = filter->GetFrameImage();
    KovaraGL::KGLImageInfo info;
    const uint8_t *p = image.LockBuffer(&info, KovaraGL::lockRead, nullptr);
    if (p == nullptr)
    {
        std::fprintf(stderr, "dshow_peer_write: the frame image has no pixels\n");
        return 1;
    }
    std::vector<uint8_t> frame;
    const size_t row = size_t(info.width) * (info.depth / 8);
    for (int32_t y = 0; y < info.height; ++y)
        frame.insert(frame.end(), p + ptrdiff_t(y) * info.pitchLine, p + ptrdiff_t(y) * info.pitchLine + row);
    image.UnlockBuffer(KovaraGL::lockRead);
    const std::string text = std::to_string(info.format) + " " + std::to_string(info.depth) + " " +
                             std::to_string(info.width) + " " + std::to_string(info.height) + "\n";
    const std::wstring folder = Widen(argv[1]);
    if (!WriteFile(folder + L"\\sample.rgb", sample.data(), sample.size()) ||
        !WriteFile(folder + L"\\frame.rgb", frame.data(), frame.size()) ||
        !WriteFile(folder + L"\\frame.txt", text.data(), text.size()))
    {
        std::fprintf(stderr, "dshow_peer_write: the files could not be written\n");
        return 1;
    }
    pSample->Release();
    filter->Release();
    ::CoUninitialize();
    return 0;
}
