// The previous generation's sprite server on a 640 x 480 picture with 200
// image sprites of 32 x 32 (half with alpha), 10 of them moved by 3 pixels
// a frame: a full redraw against an incremental composition of the moved
// sprites' rectangles, and one drawing context's full redraw against the
// banded one (flag 0x4000; informational below four processors), and the
// banded one again with the processor count forced to four.
#include "legacy/sprite/nsprite_server.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_startup.h"

#include "bench_timing.h"

#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr int kRounds = 5;
constexpr int kFrames = 20;

struct Scene
{
    NSpriteServer server;
    std::vector<NImageSprite *> sprites;

    Scene()
    {
        server.CreateImage(1, 640, 480, 32, 0);
        server.SetBackground(0xFF203040u, true);
        std::mt19937 random(200);
        for (int i = 0; i < 200; ++i)
        {
            auto *sprite = new NImageSprite;
            sprite->CreateImage(i % 2 != 0 ? 0x04000001 : 1, 32, 32, 32, 0);
            sprite->FillImage(i % 2 != 0 ? 0x80402010u : (random() | 0xFF000000u));
            sprite->SetPosition(static_cast<int32_t>(random() % 608), static_cast<int32_t>(random() % 448));
            sprite->SetVisible(true);
            server.AddChild(static_cast<int32_t>(random() % 100), sprite);
            sprites.push_back(sprite);
        }
        server.Invalidate(nullptr);
        server.Compose();
    }
    void SetParallel(bool flag)
    {
        NImageSprite::Parameters p;
        server.GetParameters(p);
        p.m_dwFlags = flag ? (p.m_dwFlags | NImageSprite::flagParallel) : (p.m_dwFlags & ~NImageSprite::flagParallel);
        server.SetParameters(p);
    }
    void Move(int frame)
    {
        for (int i = 0; i < 10; ++i)
        {
            NImageSprite *sprite = sprites[static_cast<size_t>(i * 20)];
            const NGL_POINT p = sprite->GetPosition();
            sprite->SetPosition((p.x + 3) % 608, (p.y + (frame % 2 != 0 ? 3 : -3) + 448) % 448);
        }
    }
};

} // namespace

int main()
{
    KSystem::g_cpuLogicalCount = KSystem::GetLogicalProcessorCount();
    Scene scene;
    const double incremental = BestOf(kRounds, [&] {
        for (int frame = 0; frame < kFrames; ++frame)
        {
            scene.Move(frame);
            scene.server.Compose();
        }
    });
    const double full = BestOf(kRounds, [&] {
        for (int frame = 0; frame < kFrames; ++frame)
        {
            scene.Move(frame);
            scene.server.Invalidate(nullptr);
            scene.server.Compose();
        }
    });
    scene.SetParallel(true);
    const double banded = BestOf(kRounds, [&] {
        for (int frame = 0; frame < kFrames; ++frame)
        {
            scene.server.Invalidate(nullptr);
            scene.server.Compose();
        }
    });
    scene.SetParallel(false);
    const double single = BestOf(kRounds, [&] {
        for (int frame = 0; frame < kFrames; ++frame)
        {
            scene.server.Invalidate(nullptr);
            scene.server.Compose();
        }
    });
    // The aim is stated for four processors: the server's processor count
    // forced to four (four band parts), where the machine has that many.
    const uint32_t nProcessors = KSystem::g_cpuLogicalCount;
    double bandedFour = 0;
    if (nProcessors >= 4)
    {
        KSystem::g_cpuLogicalCount = 4;
        scene.SetParallel(true);
        bandedFour = BestOf(kRounds, [&] {
            for (int frame = 0; frame < kFrames; ++frame)
            {
                scene.server.Invalidate(nullptr);
                scene.server.Compose();
            }
        });
        scene.SetParallel(false);
        KSystem::g_cpuLogicalCount = nProcessors;
    }
    std::printf("%u logical processors; incremental %.2f ms, full %.2f ms, banded %.2f ms, one context %.2f ms "
                "per %d frames\n",
                nProcessors, incremental * 1000, full * 1000, banded * 1000, single * 1000, kFrames);
    if (bandedFour > 0)
        std::printf("four processors: banded %.2f ms per %d frames\n", bandedFour * 1000, kFrames);
    std::printf("legacy-sprite-server/full-redraw: %.2f\n", full / incremental);
    std::printf("legacy-sprite-server/bands: %.2f\n", single / banded);
    if (bandedFour > 0)
        std::printf("legacy-sprite-server/bands-four-processors: %.2f\n", single / bandedFour);
    return 0;
}
