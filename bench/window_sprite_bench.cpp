// Frames of a window sprite through the test producer: 1,000 image sprites
// against the same window with an empty tree, in one run.  A frame is the
// frame step, the draw through the view framework and the present into the
// window (a block transfer); each side runs a few rounds and the best
// counts.
#include "common/kovaragl/kgl_image_object.h"
#include "tests/support/kovaraglx/sprite_test_window_producer.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include "bench/bench_timing.h"

#include <cstdio>

using namespace KovaraGL;

namespace {

constexpr int kSprites = 1000;
constexpr int kRounds = 2;
constexpr int kFrames = 5;

double FramesPerSecond(KGLWindowSprite &window, kglx_test::SpriteTestWindowProducer &producer)
{
    const double seconds = BestOf(kRounds, [&] {
        for (int f = 0; f < kFrames; ++f)
        {
            window.UpdateFrame(16);
            window.DrawFrame();
            window.PresentFrame(false);
            // The window's own loop paints too, under the same lock.
            window.Lock(-1);
            producer.GetRenderer().m_calls.clear();
            producer.GetRenderer().m_drawn.clear();
            window.Unlock();
        }
    });
    return seconds > 0 ? kFrames / seconds : 0;
}

} // namespace

int main()
{
    kglx_test::SpriteTestWindowProducer::Install install;
    KGLWindowSprite window;
    kglx_test::SpriteTestWindowProducer *pProducer = install.Last();
    KGLImage image;
    // The window's own loop stays nearly idle: the benchmark issues the
    // frames it times.
    window.SetFrameRate(1);
    if (pProducer == nullptr || image.CreateImage(16, 16, formatARGB, 32, 0, 1, 0) != 0 ||
        window.CreateWindow(L"window sprite bench", 320, 240, 0, nullptr) != 0)
        return 1;
    const double emptyFps = FramesPerSecond(window, *pProducer);
    std::printf("empty tree: %.1f frames/s\n", emptyFps);
    std::fflush(stdout);
    for (int i = 0; i < kSprites; ++i)
    {
        KGLSprite *pSprite = new KGLSprite;
        pSprite->AttachImage(&image, nullptr);
        pSprite->SetPosition(i % 300, (i / 300) * 50 % 220);
        window.AddChild(pSprite);
    }
    const double fullFps = FramesPerSecond(window, *pProducer);
    std::printf("window sprite: %d image sprites %.1f frames/s, empty tree %.1f frames/s, ratio %.3f\n", kSprites,
                fullFps, emptyFps, emptyFps > 0 ? fullFps / emptyFps : 0.0);
    window.CloseWindow();
    window.RemoveAllChildren();
    return 0;
}
