// The view framework's frame: the order in which the listeners, the
// secondary producers, the main producer and the contexts they hand out are
// called, for stereo and mono producers, with a hidden main view and with
// missing contexts.
#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/window/kgl_secondary_view_producer.h"
#include "common/kovaragl/window/kgl_window_view_framework.h"
#include "fake_view_producer.h"
#include "test_window.h"

#include "../threed/support/recording_render_context.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

using Log = std::vector<std::string>;

// A context that notes the calls the frame makes on it in the shared log.
class OrderContext : public threed_test::RecordingRenderContext
{
public:
    // The log is borrowed, not owned, and is shared with the listeners and producers of the same
    // test, so entries from all of them stand in true call order. It must outlive the context.
    OrderContext(Log *pLog, const char *pszName) : m_pLog(pLog), m_name(pszName) {}
    // The expected logs show -1 here for a single mono pass, and 0 followed by 1 for the two
    // passes of a stereo producer.
    int SelectParallaxView(int nView) override
    {
        Note("select(" + std::to_string(nView) + ")");
        return 0;
    }
    int ResetTransformation() override
    {
        Note("reset");
        return 0;
    }
    // The colour and the last two arguments are left out of the entry, so a band shows up as its
    // position and size alone.
    int FillRectangle(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t, double, int32_t) override
    {
        Note("fill(" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h) +
             ")");
        return 0;
    }

    // The downcast holds because the contexts handed out in these tests are all OrderContext
    // objects; a context of another class here would be undefined behaviour. A null context is
    // spelled "null", which gives entries such as hider.end(null).
    static std::string NameOf(K3DRenderContextInterface *pContext)
    {
        return pContext != nullptr ? static_cast<OrderContext *>(pContext)->m_name : std::string("null");
    }

private:
    void Note(const std::string &text) { m_pLog->push_back(m_name + "." + text); }

    Log *m_pLog;
    std::string m_name;
};

// One class serves as both the window's paint listener and its direct paint listener; the name
// given at construction tells their entries apart.
class OrderListener : public KGLPaintInterface
{
public:
    OrderListener(Log *pLog, const char *pszName) : m_pLog(pLog), m_name(pszName) {}
    void OnPaint(KGLAbstractWindow *, K3DRenderContextInterface *pContext) override
    {
        // The entry is written before the throw, so the log still shows the paint call that
        // failed.
        m_pLog->push_back(m_name + ".paint(" + OrderContext::NameOf(pContext) + ")");
        // Matching by context name lets the same listener paint one context and fail on a later
        // one: with "renderctx" it paints "second" normally and then throws.
        if (OrderContext::NameOf(pContext) == m_throwOn)
            throw std::runtime_error("listener");
    }
    // The name of the context whose paint throws.
    std::string m_throwOn;
    void OnPreparePaint(KGLAbstractWindow *) override { m_pLog->push_back(m_name + ".prepare"); }

private:
    Log *m_pLog;
    std::string m_name;
};

// The answers to the framework's questions are fixed at construction, so a test picks a stereo,
// inactive or hiding producer through the arguments alone.
class OrderSecondary : public KGLSecondaryViewProducer
{
public:
    // The context may be null; BeginRender then returns null, and the frame is still expected to
    // call EndRender with that null.
    OrderSecondary(Log *pLog, const char *pszName, OrderContext *pContext, bool bStereo, bool bActive = true,
                   bool bHides = false)
        : m_pLog(pLog), m_name(pszName), m_pContext(pContext), m_bStereo(bStereo), m_bActive(bActive), m_bHides(bHides)
    {}
    K3DRenderContextInterface *BeginRender(KGLAbstractWindow *) override
    {
        // Asked during the call itself, because the framework must have made this producer the
        // thread's current one before BeginRender. If it had not, the entry would read "(not
        // current)" and the log comparison would fail.
        const bool bCurrent = KGLWindowViewFramework::GetCurrentSecondaryViewProducer() == this;
        m_pLog->push_back(m_name + ".begin" + (bCurrent ? "(current)" : "(not current)"));
        return m_pContext;
    }
    void EndRender(KGLAbstractWindow *, K3DRenderContextInterface *pContext) override
    {
        m_pLog->push_back(m_name + ".end(" + OrderContext::NameOf(pContext) + ")");
    }
    void Present(KGLAbstractWindow *, bool) override {}
    bool IsStereo() override { return m_bStereo; }
    bool HidesMainView() override { return m_bHides; }
    bool IsActive() override { return m_bActive; }

private:
    Log *m_pLog;
    std::string m_name;
    OrderContext *m_pContext;
    bool m_bStereo, m_bActive, m_bHides;
};

// The main producer: hands out the two contexts (or none) and notes what
// it is asked, with the targets it is given.
class OrderProducer : public FakeViewProducer
{
public:
    // Both contexts are borrowed from the test. The render context may be null, which stands for a
    // main producer that has none to give.
    OrderProducer(Log *pLog, OrderContext *pRender, OrderContext *pPaint, bool bStereo)
        : m_pLog(pLog), m_pRender(pRender), m_pPaint(pPaint), m_bStereo(bStereo)
    {}
    K3DRenderContextInterface *GetRenderContext(KGLAbstractWindow *, int nFlag, int nReserved, KGLImage *pColor0,
                                                KGLImage *pDepth0, KGLImage *pColor1, KGLImage *pDepth1) override
    {
        m_pLog->push_back("main.render(" + std::to_string(nFlag) + "," + std::to_string(nReserved) + ")");
        // Kept for two readers: GetPaintContext compares its colour target with the first one
        // later in the frame, and the test reads them once the frame is over.
        m_pTargets[0] = pColor0, m_pTargets[1] = pDepth0, m_pTargets[2] = pColor1, m_pTargets[3] = pDepth1;
        return m_pRender;
    }
    void ReleaseRenderContext(KGLAbstractWindow *, K3DRenderContextInterface *pContext, int nFlag) override
    {
        m_pLog->push_back("main.releaseRender(" + OrderContext::NameOf(pContext) + "," + std::to_string(nFlag) + ")");
    }
    KGLPaintContextInterface *GetPaintContext(KGLAbstractWindow *, int nFlag, int, KGLImage *pColor0, KGLImage *,
                                              KGLImage *pColor1, KGLImage *) override
    {
        m_pLog->push_back("main.paint(" + std::to_string(nFlag) + ")");
        // This relies on GetRenderContext having run earlier in the same frame, since that call
        // stores the targets. The paint context must get the same first colour target, and no
        // second one.
        EXPECT_EQ(m_pTargets[0], pColor0);
        EXPECT_EQ(nullptr, pColor1);
        return m_pPaint;
    }
    void ReleasePaintContext(KGLAbstractWindow *, KGLPaintContextInterface *pContext, int nFlag) override
    {
        // What comes back must be the very context GetPaintContext gave out. The cast brings both
        // sides to the same interface pointer type before they are compared.
        EXPECT_EQ(static_cast<KGLPaintContextInterface *>(m_pPaint), pContext);
        m_pLog->push_back("main.releasePaint(" + std::to_string(nFlag) + ")");
    }
    bool IsStereo() override { return m_bStereo; }

private:
    Log *m_pLog;
    OrderContext *m_pRender, *m_pPaint;
    bool m_bStereo;
};

} // namespace

TEST(ViewFrameworkRender, CallOrderForStereoAndMonoProducers)
{
    // The main view has a pillarbox (left and right bands, filled).
    const Log prepare = {"listener.prepare", "direct.prepare"};
    // TestWindow has an 800 by 600 client with the view at x 100, 600 wide. That leaves 0 to 100
    // on the left and 700 to 800 on the right, both at full height.
    const Log bandsFilled = {"paintctx.fill(0,0,100,600)", "paintctx.fill(700,0,100,600)"};
    // Joins partial logs into one, so the prepare and band entries can be written once and reused
    // in both rows.
    auto concat = [](std::initializer_list<Log> parts) {
        Log all;
        for (const Log &part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // In the stereo row the paint context is selected, reset, banded and painted once per view, so
    // the bands appear twice; in the mono row they appear once. The render context gets no bands
    // in either row.
    struct Row
    {
        const char *pszCase;
        bool bMainStereo, bSecondaryStereo;
        Log expected;
    } rows[] = {
        {"stereo main, mono secondary", true, false,
         concat({prepare,
                 {"first.begin(current)", "second.select(-1)", "second.reset", "listener.paint(second)",
                  "first.end(second)"},
                 {"main.render(1,0)", "renderctx.select(0)", "renderctx.reset", "listener.paint(renderctx)",
                  "renderctx.select(1)", "renderctx.reset", "listener.paint(renderctx)",
                  "main.releaseRender(renderctx,1)", "main.paint(1)", "paintctx.select(0)", "paintctx.reset"},
                 bandsFilled,
                 {"direct.paint(paintctx)", "paintctx.select(1)", "paintctx.reset"},
                 bandsFilled,
                 {"direct.paint(paintctx)", "main.releasePaint(1)"}})},
        {"mono main, stereo secondary", false, true,
         concat({prepare,
                 {"first.begin(current)", "second.select(0)", "second.reset", "listener.paint(second)",
                  "second.select(1)", "second.reset", "listener.paint(second)", "first.end(second)"},
                 {"main.render(1,0)", "renderctx.select(-1)", "renderctx.reset", "listener.paint(renderctx)",
                  "main.releaseRender(renderctx,1)", "main.paint(1)", "paintctx.select(-1)", "paintctx.reset"},
                 bandsFilled,
                 {"direct.paint(paintctx)", "main.releasePaint(1)"}})},
    };
    for (const Row &row : rows)
    {
        // The log is declared first and so destroyed last, after the objects that hold a pointer
        // to it.
        Log log;
        TestWindow window;
        OrderListener listener(&log, "listener"), direct(&log, "direct");
        window.SetPaintInterface(&listener);
        window.SetDirectPaintInterface(&direct);
        OrderContext secondaryContext(&log, "second"), renderContext(&log, "renderctx"), paintContext(&log, "paintctx");
        KGLWindowViewFramework framework(&window,
                                         new OrderProducer(&log, &renderContext, &paintContext, row.bMainStereo));
        // A fill with no tile images, so the bands can reach the log as fill entries alone.
        framework.SetExteriorBackgroundFrame(KGLWindowViewFramework::exteriorFillColor, 0xFF000000, nullptr, nullptr,
                                             nullptr, nullptr, nullptr);
        OrderSecondary first(&log, "first", &secondaryContext, row.bSecondaryStereo);
        // Listed and made primary, but inactive. No "idle" entry is expected in either row, which
        // shows that an inactive producer is not asked to begin a render.
        OrderSecondary idle(&log, "idle", &secondaryContext, true, false);
        ASSERT_EQ(0, framework.AddSecondaryViewProducer(&first, false));
        ASSERT_EQ(0, framework.AddSecondaryViewProducer(&idle, true));
        KGLImage color, depth;
        framework.Render(&window, &color, &depth);
        EXPECT_EQ(row.expected, log) << row.pszCase;
        // The cast is right because the framework still holds the OrderProducer passed to its
        // constructor.
        auto *pProducer = static_cast<OrderProducer *>(framework.GetViewProducer());
        EXPECT_EQ(&color, pProducer->m_pTargets[0]) << "the window's targets reach the producer";
        EXPECT_EQ(&depth, pProducer->m_pTargets[1]);
        // Render is given one colour and depth pair, so the second colour target stays null even
        // when the main producer is stereo.
        EXPECT_EQ(nullptr, pProducer->m_pTargets[2]);
        EXPECT_EQ(nullptr, KGLWindowViewFramework::GetCurrentSecondaryViewProducer());
        EXPECT_EQ(0, window.TestLocked()) << "the window's lock is given back";
        // The listeners are declared after the window and are destroyed before it, so its pointers
        // to them are cleared while they still exist.
        window.SetPaintInterface(nullptr);
        window.SetDirectPaintInterface(nullptr);
    }
}

TEST(ViewFrameworkRender, HiddenMainViewAndMissingContexts)
{
    Log log;
    TestWindow window;
    OrderListener listener(&log, "listener");
    window.SetPaintInterface(&listener);
    OrderContext paintContext(&log, "paintctx");
    // No render context, and no direct listener to paint the paint context.
    KGLWindowViewFramework framework(&window, new OrderProducer(&log, nullptr, &paintContext, false));
    // Active, mono, hiding the main view, and without a context of its own.
    OrderSecondary hider(&log, "hider", nullptr, false, true, true);
    ASSERT_EQ(0, framework.AddSecondaryViewProducer(&hider, true));

    framework.Render(&window, nullptr, nullptr);
    EXPECT_EQ((Log{"listener.prepare", "hider.begin(current)", "hider.end(null)"}), log)
        << "an active primary that hides the main view leaves it out";

    log.clear();
    // Takes the primary role away but leaves the producer in the list, so its begin and end calls
    // are still expected in the next frame. Its wish to hide the main view no longer counts.
    framework.SetPrimaryViewProducer(&hider, false);
    framework.Render(&window, nullptr, nullptr);
    // The null render context gets neither a select nor a release, while the paint context is
    // selected, reset and released although nobody paints it. No fills are expected, because this
    // framework was given no exterior background.
    EXPECT_EQ((Log{"listener.prepare", "hider.begin(current)", "hider.end(null)", "main.render(1,0)", "main.paint(1)",
                   "paintctx.select(-1)", "paintctx.reset", "main.releasePaint(1)"}),
              log)
        << "not the primary: the main view is rendered, without its missing render context";

    // Without a paint listener a context is not painted, but still ended.
    log.clear();
    window.SetPaintInterface(nullptr);
    OrderContext secondaryContext(&log, "second");
    // A stereo producer, yet no select or reset is expected on its context: without a listener the
    // view passes are left out altogether.
    OrderSecondary painter(&log, "painter", &secondaryContext, true);
    framework.RemoveSecondaryViewProducer(&hider);
    framework.AddSecondaryViewProducer(&painter, false);
    // SetViewProducer hands the previous producer back and the caller deletes it. With no main
    // producer left, no "main" entry may follow.
    delete framework.SetViewProducer(nullptr);
    framework.Render(&window, nullptr, nullptr);
    EXPECT_EQ((Log{"painter.begin(current)", "painter.end(second)"}), log);
    EXPECT_EQ(0, window.TestLocked());
}

TEST(ViewFrameworkRender, AThrowingListenerLeavesEveryContextReleased)
{
    // The exception goes on to the window, which ends its frame; every
    // context handed out is given back on the way, and the lock too.
    struct Row
    {
        // The name of the context whose paint throws. The tail holds what follows the two prepare
        // entries, and ends with the release of that context.
        const char *pszThrowOn;
        Log tail;
    } rows[] = {
        {"second",
         {"first.begin(current)", "second.select(-1)", "second.reset", "listener.paint(second)", "first.end(second)"}},
        {"renderctx",
         {"first.begin(current)", "second.select(-1)", "second.reset", "listener.paint(second)", "first.end(second)",
          "main.render(1,0)", "renderctx.select(-1)", "renderctx.reset", "listener.paint(renderctx)",
          "main.releaseRender(renderctx,1)"}},
        {"paintctx",
         {"first.begin(current)", "second.select(-1)", "second.reset", "listener.paint(second)", "first.end(second)",
          "main.render(1,0)", "renderctx.select(-1)", "renderctx.reset", "listener.paint(renderctx)",
          "main.releaseRender(renderctx,1)", "main.paint(1)", "paintctx.select(-1)", "paintctx.reset",
          "direct.paint(paintctx)", "main.releasePaint(1)"}},
    };
    for (const Row &row : rows)
    {
        Log log;
        TestWindow window;
        OrderListener listener(&log, "listener"), direct(&log, "direct");
        // Both listeners get the same name, but just one meets that context: "paintctx" is painted
        // by the direct listener, the other two by the ordinary one.
        listener.m_throwOn = direct.m_throwOn = row.pszThrowOn;
        window.SetPaintInterface(&listener);
        window.SetDirectPaintInterface(&direct);
        OrderContext secondaryContext(&log, "second"), renderContext(&log, "renderctx"), paintContext(&log, "paintctx");
        // A mono main producer, so a context is painted once and the throw comes in its single
        // pass. No background is set, which keeps fills out of the tails.
        KGLWindowViewFramework framework(&window, new OrderProducer(&log, &renderContext, &paintContext, false));
        OrderSecondary first(&log, "first", &secondaryContext, false);
        ASSERT_EQ(0, framework.AddSecondaryViewProducer(&first, false));
        EXPECT_THROW(framework.Render(&window, nullptr, nullptr), std::runtime_error) << row.pszThrowOn;
        Log expected = {"listener.prepare", "direct.prepare"};
        // The prepare calls come before any context is handed out, so they are the same whichever
        // paint throws.
        expected.insert(expected.end(), row.tail.begin(), row.tail.end());
        EXPECT_EQ(expected, log) << row.pszThrowOn;
        // Must hold even for "second", where the exception leaves from inside the secondary
        // producer's own render. A pointer left behind would refer to a local that is about to be
        // destroyed.
        EXPECT_EQ(nullptr, KGLWindowViewFramework::GetCurrentSecondaryViewProducer()) << row.pszThrowOn;
        EXPECT_EQ(0, window.TestLocked()) << row.pszThrowOn;
        window.SetPaintInterface(nullptr);
        window.SetDirectPaintInterface(nullptr);
    }
}
