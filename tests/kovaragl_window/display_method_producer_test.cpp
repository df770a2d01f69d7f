// The display-method producer: its images at the client size, the targets
// it hands the inner producer, the method's part in attach, present and the
// stereo mode, and the order in which a new method is installed.
#include "common/kovaragl/kgl_abstract_window.h"
#include "fake_view_producer.h"
#include "win32/kovaragl/window/kgl_window_display_method.h"
#include "win32/kovaragl/window/kgl_window_display_method_producer.h"

#include <gtest/gtest.h>

using namespace KovaraGL;

namespace {

// A GDI method that records its calls into the producer's log.
class RecordingMethod : public KGLWindowGDIDisplayMethod
{
public:
    explicit RecordingMethod(std::string &log, bool bStereo) : m_log(log), m_bStereo(bStereo) {}
    // The destructor still writes to m_log, so the string has to outlive the method.
    ~RecordingMethod() override { m_log += "deleted "; }
    void SetViewSize(KGLAbstractWindow *, int w, int h) override
    {
        m_log += "size" + std::to_string(w) + "x" + std::to_string(h) + " ";
    }
    void AttachWindow(KGLAbstractWindow *) override { m_log += "m-attach "; }
    void DetachWindow(KGLAbstractWindow *) override { m_log += "m-detach "; }
    void OnWindowMoved(KGLAbstractWindow *) override { m_log += "m-moved "; }
    int Present(KGLAbstractWindow *, KGLImage *pView0, KGLImage *pView1) override
    {
        // Keeps the pointers only, so the test can compare them by address with the producer's own
        // images.
        m_pViews[0] = pView0, m_pViews[1] = pView1;
        m_log += "m-present ";
        return 0;
    }
    bool IsStereo() override { return m_bStereo; }
    std::string &m_log;
    bool m_bStereo;
    KGLImage *m_pViews[2] = {};
};

} // namespace

TEST(DisplayMethodProducer, ImagesTargetsAndOrder)
{
    FakeViewProducer *pInner = new FakeViewProducer;
    // A reference, not a copy: the inner producer and the methods append to the same string, which
    // makes the order between them visible.
    std::string &log = pInner->m_calls;
    KGLWindowDisplayMethodProducer producer(nullptr, pInner);
    producer.SetClientSize(nullptr, 64, 32);
    // Both colour images exist at the client size before any method is installed, even though a
    // mono method uses only the first.
    for (int i : {0, 1})
    {
        KGLImageInfo info;
        ASSERT_EQ(0, producer.GetColorImage(i).GetImageInfo(&info));
        EXPECT_EQ(0x4000003u, info.format);
        EXPECT_EQ(32u, info.depth);
        EXPECT_EQ(64, info.width);
        EXPECT_EQ(32, info.height);
    }
    KGLImageInfo depth;
    ASSERT_EQ(0, producer.GetDepthImage().GetImageInfo(&depth));
    EXPECT_EQ(0x12005u, depth.format);
    EXPECT_EQ(64, depth.width);

    // Without a method: passed on unchanged, no exclusive mode, mode 1.
    KGLImage mine;
    producer.GetRenderContext(nullptr, 1, 0, &mine, nullptr, nullptr, nullptr);
    EXPECT_EQ(&mine, pInner->m_pTargets[0]);
    EXPECT_FALSE(producer.EnterExclusiveMode(nullptr, 32, 60, true, nullptr));
    EXPECT_EQ(1, producer.SetStereoDisplayMode(nullptr, L"AnaglyphView", 0, 0));
    EXPECT_FALSE(producer.IsStereo());

    log.clear();
    RecordingMethod *pMono = new RecordingMethod(log, false);
    producer.SetDisplayMethod(pMono);
    // The size was set before this method existed, so installing it has to replay the attach, the
    // current size and the position, in that order.
    EXPECT_EQ("m-attach size64x32 m-moved ", log);
    // Once a method is installed the caller's images are ignored. The slots are colour and depth
    // for the first view, then colour and depth for the second, which stay null for a mono method.
    producer.GetRenderContext(nullptr, 1, 0, &mine, &mine, &mine, &mine);
    EXPECT_EQ(&producer.GetColorImage(0), pInner->m_pTargets[0]);
    EXPECT_EQ(&producer.GetDepthImage(), pInner->m_pTargets[1]);
    EXPECT_EQ(nullptr, pInner->m_pTargets[2]);
    EXPECT_EQ(nullptr, pInner->m_pTargets[3]);

    log.clear();
    RecordingMethod *pStereo = new RecordingMethod(log, true);
    producer.SetDisplayMethod(pStereo);
    // The old method is detached and deleted before the new one is attached. SetDisplayMethod
    // therefore owns what it is given, and pMono must not be used after this point.
    EXPECT_EQ("m-detach deleted m-attach size64x32 m-moved ", log);
    producer.GetRenderContext(nullptr, 1, 0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(&producer.GetColorImage(1), pInner->m_pTargets[2]);
    // Both views share the one depth image; only the colour images differ.
    EXPECT_EQ(&producer.GetDepthImage(), pInner->m_pTargets[3]);

    log.clear();
    producer.Present(nullptr, 1, 0);
    EXPECT_EQ("m-present ", log); // the inner present is not called
    EXPECT_EQ(&producer.GetColorImage(1), pStereo->m_pViews[1]);
    producer.AttachWindow(nullptr);
    producer.OnWindowMoved(nullptr);
    // The log was not cleared after Present, so its entry still leads. For attach and move the
    // inner producer is called first and the method second.
    EXPECT_EQ("m-present attach m-attach moved m-moved ", log);
    EXPECT_EQ(0, producer.EnableZBuffer(nullptr, true));
    EXPECT_EQ(0, producer.EnableLayeredWindow(nullptr, true));
    // The answer now comes from the installed method; without one it was false.
    EXPECT_TRUE(producer.IsStereo());
    EXPECT_EQ(0, producer.SetStereoDisplayMode(nullptr, L"", 0, 0)); // the GDI base accepts ""
}
