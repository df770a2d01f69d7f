// The basic and the menu list.  (1) IndexAt over 100,000 entries of 20 to
// 60 pixels against std::upper_bound on the same bottoms array in the same
// run: with the list's lock (as the engine calls it) and without one (the
// bisection alone).  (2) The UI thread's time per frame while the wheel
// scrolls through 2,000 menu items ("Default" at 16) one item a frame, each
// frame a wheel step, the relayout and the paint of the visible items into
// a 400 x 480 image, and again a page (15 items) a frame: the items
// prepared on a window sprite's worker against prepared on the UI thread.  The best of a few rounds counts.
#include "bench_timing.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_startup.h"
#include "common/kovaraglx/sprite/kglx_sprite_list.h"
#include "common/kovaragl/kgl_paint_context.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace KovaraGL;

constexpr int kEntries = 100000;
constexpr int kQueries = 200000;
constexpr int kRounds = 5;
constexpr int kMenuItems = 2000;

class FixedEntry : public KGLSpriteBasicList::Entry
{
public:
    explicit FixedEntry(int32_t h) : m_h(h) {}
    int32_t GetWidth() override { return 0; }
    int32_t GetHeight() override { return m_h; }
    void Draw(KGLSpriteBasicList *, KGLPaintContextInterface *, const EntryRect &) override {}
    int32_t m_h;
};

// Reaches the list's bottoms, so that the reference searches the very same
// array.
class BenchList : public KGLSpriteBasicList
{
public:
    const int32_t *Bottoms() const { return m_bottoms.GetBuffer(); }
    uint32_t BottomCount() const { return m_bottoms.GetLength(); }
};

uint32_t g_seed = 12345;
uint32_t Next()
{
    g_seed = g_seed * 1103515245u + 12345u;
    return g_seed >> 8;
}

void IndexAtBench()
{
    BenchList list;
    list.BeginUpdate();
    for (int i = 0; i < kEntries; ++i)
        list.AddEntry(new FixedEntry(20 + (int32_t)(Next() % 41)));
    list.EndUpdate();
    const int32_t nTotal = list.GetTotalHeight();
    std::vector<int32_t> ys(kQueries);
    for (int32_t &y : ys)
        y = (int32_t)(Next() % (uint32_t)nTotal);
    const int32_t *pFirst = list.Bottoms(), *pLast = pFirst + list.BottomCount();

    volatile int64_t sink = 0;
    auto engine = [&] {
        int64_t s = 0;
        for (int32_t y : ys)
            s += list.IndexAt(y);
        sink = sink + s;
    };
    auto reference = [&] {
        int64_t s = 0;
        for (int32_t y : ys)
        {
            const int32_t *p = std::upper_bound(pFirst, pLast, y);
            s += p == pLast ? (pLast - pFirst) - 1 : p - pFirst;
        }
        sink = sink + s;
    };
    // The answers agree before anything is timed.
    for (int k = 0; k < 1000; ++k)
    {
        const int32_t y = ys[k];
        const int32_t *p = std::upper_bound(pFirst, pLast, y);
        const int32_t want = y <= 0 ? 0 : p == pLast ? (int32_t)(pLast - pFirst) - 1 : (int32_t)(p - pFirst);
        if (list.IndexAt(y) != want)
        {
            std::printf("IndexAt disagrees with upper_bound at %d\n", y);
            return;
        }
    }
    double locked = 0, unlocked = 0, ref = 0;
    KSystem::KSharableMutex *pLock = list.GetLock();
    for (int round = 0; round < kRounds; ++round)
    {
        list.SetLock(pLock);
        const double e = BestOf(1, engine);
        list.SetLock(nullptr);
        const double u = BestOf(1, engine);
        const double r = BestOf(1, reference);
        locked = round == 0 || e < locked ? e : locked;
        unlocked = round == 0 || u < unlocked ? u : unlocked;
        ref = round == 0 || r < ref ? r : ref;
    }
    list.SetLock(pLock);
    std::printf("IndexAt over %d entries, %d queries: %.1f ns a query with the lock, %.1f ns without, "
                "upper_bound %.1f ns\n",
                kEntries, kQueries, locked * 1e9 / kQueries, unlocked * 1e9 / kQueries, ref * 1e9 / kQueries);
    std::printf("  ratio against upper_bound: %.2f with the lock, %.2f without\n", locked / ref, unlocked / ref);
}

// UI-thread seconds per frame of the scroll, and the number of items that
// had an image when they were painted.
double ScrollFrames(bool bWorker, int nStep, int *pDrawnPrepared)
{
    KGLWindowSprite window;
    KGLSpriteMenuList *pMenu = new KGLSpriteMenuList;
    window.AddChild(pMenu);
    KGLSpriteMenuList::MenuStyle style;
    style.textStyle.textStyle.font = {0, 16, L"Default"};
    style.nItemHeight = 32;
    style.marginLeft = 8;
    style.marginTop = 6;
    style.colors[KGLSpriteMenuList::colorNormal] = 0xFF202830;
    pMenu->SetMenuStyle(style);
    pMenu->SetStyle(KGLSpriteBasicList::styleWheelScroll |
                    (bWorker ? uint32_t(KGLSpriteBasicList::stylePrepareOnWorker) : 0u));
    pMenu->SetListSize(400, 480, false);
    pMenu->BeginUpdate();
    for (int i = 0; i < kMenuItems; ++i)
    {
        const std::wstring text = L"項目 " + std::to_wstring(i) + L" のせつめい Menu entry text";
        pMenu->AddMenuItem(text.c_str(), L"pick", i, 0);
    }
    pMenu->EndUpdate();
    if (bWorker)
        window.WaitForWorker();

    KGLImage target;
    target.CreateImage(400, 480, 0, 32, 0, 1, 0);
    KGLPaintContext context;
    context.AttachTargetImage(&target, nullptr, nullptr);
    int nDrawnPrepared = 0;
    const int nFrames = (kMenuItems * 32 - 480) / (32 * nStep);
    double seconds = 0;
    for (int f = 0; f < nFrames; ++f)
    {
        const double start = Now();
        pMenu->OnMouseWheel(256 * nStep, 10, 10, 0);
        pMenu->DrawChildren(0);
        pMenu->PaintChildren(&context, nullptr, 0);
        seconds += Now() - start;
        // Counted outside the frame's time.
        int32_t first = 0, last = 0;
        pMenu->GetVisibleRange(&first, &last);
        for (int32_t i = first; i <= last; ++i)
        {
            auto *pItem = static_cast<KGLSpriteMenuList::MenuEntry *>(pMenu->GetEntry(i));
            nDrawnPrepared += pItem != nullptr && pItem->IsPrepared() ? 1 : 0;
        }
    }
    context.Finish();
    context.DetachTargetImage();
    window.WaitForWorker();
    window.StopWorker();
    if (pDrawnPrepared != nullptr)
        *pDrawnPrepared = nDrawnPrepared;
    return seconds / nFrames;
}

void ScrollBench(int nStep)
{
    double worker = 0, ui = 0;
    int nWorkerPrepared = 0, nUiPrepared = 0;
    for (int round = 0; round < 3; ++round)
    {
        int a = 0, b = 0;
        const double w = ScrollFrames(true, nStep, &a), u = ScrollFrames(false, nStep, &b);
        if (round == 0 || w < worker)
        {
            worker = w;
            nWorkerPrepared = a;
        }
        if (round == 0 || u < ui)
        {
            ui = u;
            nUiPrepared = b;
        }
    }
    std::printf("wheel scroll through %d menu items, %d a frame: %.3f ms UI time a frame with the worker, %.3f ms "
                "preparing on the UI thread\n",
                kMenuItems, nStep, worker * 1e3, ui * 1e3);
    std::printf("  ratio worker / UI thread: %.2f (visible items shown prepared: %d with the worker, %d on the UI "
                "thread)\n",
                worker / ui, nWorkerPrepared, nUiPrepared);
}

} // namespace

int main()
{
    KovaraGL::Initialize();
    IndexAtBench();
    ScrollBench(1);
    ScrollBench(15);
    return 0;
}
