// Frames of a window sprite through the test producer: 1,000 image sprites
// against the same window with an empty tree, and against a plain loop
// issuing the same 1,000 draws to the same renderer, in one run.  A frame is
// the frame step, the draw through the view framework and the present into
// the window (a block transfer), all under the window lock, as the window's
// own loop runs them; each side runs a few rounds and the best counts.
#include "common/kovaragl/kgl_image_object.h"
#include "tests/support/kovaraglx/sprite_test_window_producer.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include "bench/bench_timing.h"

#include <cstdio>

using namespace KovaraGL;

namespace {

constexpr int kSprites = 1000;
constexpr int kRounds = 3;
constexpr int kFrames = 5;

int32_t SpriteX(int i)
{
    return i % 300;
}

int32_t SpriteY(int i)
{
    return (i / 300) * 50 % 220;
}

// The recorded calls of the test renderer are dropped after every frame, so
// that no side pays for a growing record.
void DropRecord(kglx_test::SpriteTestWindowProducer &producer)
{
    producer.GetRenderer().m_calls.clear();
    producer.GetRenderer().m_drawn.clear();
}

double FrameSeconds(KGLWindowSprite &window, kglx_test::SpriteTestWindowProducer &producer)
{
    return BestOf(kRounds,
                  [&] {
                      for (int f = 0; f < kFrames; ++f)
                      {
                          // The tree is locked for the whole frame step and paint,
                          // as the window's own loop holds it.
                          window.Lock(-1);
                          window.UpdateFrame(16);
                          window.DrawFrame();
                          window.PresentFrame(false);
                          DropRecord(producer);
                          window.Unlock();
                      }
                  }) /
           kFrames;
}

// The same 1,000 draws of the image at the sprites' places, straight to the
// producer's renderer between attaching and releasing its target.
double PlainDrawSeconds(KGLWindowSprite &window, kglx_test::SpriteTestWindowProducer &producer, KGLImage &image)
{
    return BestOf(kRounds,
                  [&] {
                      for (int f = 0; f < kFrames; ++f)
                      {
                          window.Lock(-1);
                          K3DRenderContextInterface *pContext =
                              producer.GetRenderContext(&window, 0, 0, nullptr, nullptr, nullptr, nullptr);
                          if (pContext != nullptr)
                          {
                              pContext->FillClearTarget(0xFF000000, 0);
                              for (int i = 0; i < kSprites; ++i)
                              {
                                  KGLAffine affine{1, 0, 0, 1, float(SpriteX(i)), float(SpriteY(i))};
                                  KGLPaintParam param;
                                  param.pAffine = &affine;
                                  pContext->DrawImage(param, &image, nullptr);
                              }
                              producer.ReleaseRenderContext(&window, pContext, 0);
                          }
                          DropRecord(producer);
                          window.Unlock();
                      }
                  }) /
           kFrames;
}

} // namespace

int main()
{
    kglx_test::SpriteTestWindowProducer::Install install;
    // The image outlives the window and its tree: sprites hold it until the
    // window is gone.
    KGLImage image;
    KGLWindowSprite window;
    kglx_test::SpriteTestWindowProducer *pProducer = install.Last();
    // The window's own loop stays nearly idle: the benchmark issues the
    // frames it times.
    window.SetFrameRate(1);
    if (pProducer == nullptr || image.CreateImage(16, 16, formatARGB, 32, 0, 1, 0) != 0 ||
        window.CreateWindow(L"window sprite bench", 320, 240, 0, nullptr) != 0)
        return 1;
    const double emptySeconds = FrameSeconds(window, *pProducer);
    std::printf("empty tree: %.1f frames/s\n", emptySeconds > 0 ? 1 / emptySeconds : 0.0);
    std::fflush(stdout);
    window.Lock(-1);
    for (int i = 0; i < kSprites; ++i)
    {
        KGLSprite *pSprite = new KGLSprite;
        pSprite->AttachImage(&image, nullptr);
        pSprite->SetPosition(SpriteX(i), SpriteY(i));
        window.AddChild(pSprite);
    }
    window.Unlock();
    const double fullSeconds = FrameSeconds(window, *pProducer);
    const double plainSeconds = PlainDrawSeconds(window, *pProducer, image);
    std::printf("window sprite: %d image sprites %.1f frames/s (%.3f ms a frame), empty tree %.1f frames/s, "
                "plain draws %.3f ms\n",
                kSprites, fullSeconds > 0 ? 1 / fullSeconds : 0.0, fullSeconds * 1e3,
                emptySeconds > 0 ? 1 / emptySeconds : 0.0, plainSeconds * 1e3);
    std::printf("window-sprite-1000/plain-draws: %.3f\n", plainSeconds > 0 ? fullSeconds / plainSeconds : 0.0);
    std::fflush(stdout);
    window.CloseWindow();
    window.Lock(-1);
    window.RemoveAllChildren();
    window.Unlock();
    return 0;
}
