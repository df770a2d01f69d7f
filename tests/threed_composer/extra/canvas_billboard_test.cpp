// The canvas billboard: particle life and motion, glyph texts, the walk
// that survives removals and the projection of particles onto the canvas.
#include "threed/composer/extra/k3d_canvas_billboard.h"

#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "tests/support/threed_composer/composition_run.h"
#include "threed/scene/k3d_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using KovaraGL::BillboardGlyphSet;
using KovaraGL::K3DCanvasBillboardController;
using KovaraGL::K3DCanvasBillboardParticle;
using KovaraGL::KGLDrawImageParamList;
using KovaraGL::KGLImage;
using KovaraGL::KGLPaintParam;

namespace {

// The null controller shows that a particle can describe itself without one. The returned struct
// copies the entry pointer, not the entries, so read it while the particle is alive and before it
// changes.
K3DCanvasBillboardController::DrawInfo InfoOf(K3DCanvasBillboardParticle &p)
{
    K3DCanvasBillboardController::DrawInfo info = {0, 0, 0, 0, nullptr};
    p.GetDrawInfo(nullptr, info);
    return info;
}

} // namespace

TEST(CanvasBillboard, LifetimeFadeAndMotion)
{
    K3DCanvasBillboardParticle::Setup setup = {{0, 0, 0}, {10, 0, 0}, 0.9, 1000, 500};
    K3DCanvasBillboardParticle p(setup, 3);
    // Each ms value is added to the age, giving 0, 500, 750, 999 and 1000. The fade spans the last
    // 500 ms: at 750 it is 250/500 * 256 = 128, and at 999 it is 499/500 * 256 = 255.49, expected
    // as 256. A transparency of -1 marks the step where the particle has ended and must offer no
    // entries.
    const struct
    {
        uint32_t ms;
        int result;
        int32_t transparency;
    } steps[] = {{0, 0, 0}, {500, 0, 0}, {250, 0, 128}, {249, 0, 256}, {1, 1, -1}};
    for (const auto &s : steps)
    {
        EXPECT_EQ(s.result, p.Advance(nullptr, s.ms)) << p.GetAge();
        const K3DCanvasBillboardController::DrawInfo info = InfoOf(p);
        if (s.transparency < 0)
            EXPECT_EQ(0u, info.nCount);
        else
        {
            // Must stop the test here, because the next checks read through pEntries.
            ASSERT_EQ(1u, info.nCount);
            EXPECT_EQ(3, info.pEntries[0].nImage);
            EXPECT_EQ(s.transparency, info.pEntries[0].nTransparency) << p.GetAge();
        }
    }
    // 0 ms changes nothing; 1000 ms at 0.9 leaves a tenth of the velocity.
    K3DCanvasBillboardParticle q;
    // Long enough that the single step of 1000 ms below does not end the particle.
    q.SetLifetime(5000);
    q.SetVelocity(K3DVector(10, 0, 0));
    q.Advance(nullptr, 0);
    EXPECT_EQ(0.0, q.GetPosition().x);
    EXPECT_EQ(10.0, q.GetVelocity().x);
    // The move uses the velocity from before the damping: 10 * 1 s = 10, and only then does the
    // velocity drop to 1.
    q.Advance(nullptr, 1000);
    EXPECT_NEAR(10.0, q.GetPosition().x, 1e-12);
    EXPECT_NEAR(1.0, q.GetVelocity().x, 1e-12);
}

TEST(CanvasBillboard, TextOfGlyphs)
{
    BillboardGlyphSet glyphs;
    KGLImage a, b;
    // B is added before A on purpose, so an index that followed the character order instead of the
    // order of adding would fail.
    ASSERT_TRUE(glyphs.AddGlyph(L'B', &b, nullptr));
    ASSERT_TRUE(glyphs.AddGlyph(L'A', &a, nullptr));
    EXPECT_EQ(1, glyphs.FindGlyph(L'A'));
    EXPECT_EQ(0, glyphs.FindGlyph(L'B'));
    EXPECT_EQ(-1, glyphs.FindGlyph(L'C'));
    K3DCanvasBillboardParticle p;
    p.SetText(glyphs, L"ABA", 10, 2);
    ASSERT_EQ(3u, p.GetEntryCount());
    // Three characters at pitch 10 are centred on the particle: (i - 1) * 10 gives -10, 0 and 10.
    // The scale of 2 shows up in w and leaves the pitch alone.
    const float offsets[3] = {-10, 0, 10};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(offsets[i], p.GetEntries()[i].x);
        EXPECT_EQ(2.0f, p.GetEntries()[i].w);
    }
    // A character without glyph leaves a gap of one pitch.
    p.SetText(glyphs, L"ACB", 10, 1);
    // The missing C still counts for the centring, so A and B stay at -10 and 10 instead of
    // closing up to -5 and 5.
    ASSERT_EQ(2u, p.GetEntryCount());
    EXPECT_EQ(-10.0f, p.GetEntries()[0].x);
    EXPECT_EQ(10.0f, p.GetEntries()[1].x);
    EXPECT_EQ(1, p.GetFirstImageIndex());

    // A code unit mapped again takes the new image.
    ASSERT_TRUE(glyphs.AddGlyph(L'A', &b, nullptr));
    // The new mapping gets a new index, and the image at index 1 stays. That is why three images
    // are copied below although only two characters are mapped.
    EXPECT_EQ(2, glyphs.FindGlyph(L'A'));
    K3DCanvasBillboardController billboard;
    glyphs.CopyImagesTo(billboard);
    EXPECT_EQ(3u, billboard.GetImageCount());
}

namespace {

// A particle that counts its advances and, on its turn, may remove another
// particle of the controller.
class CountingParticle : public K3DCanvasBillboardController::Particle
{
public:
    // nRemove is a slot number at the time of the call, not a particle id; -1 removes nothing.
    CountingParticle(std::vector<int> &log, int nId, int nRemove, bool bFinish)
        : m_log(log), m_nId(nId), m_nRemove(nRemove), m_bFinish(bFinish)
    {}
    // The log is written before the removal, so it records the order of the walk itself. A result
    // of 1 tells the controller that the particle has finished.
    int Advance(K3DCanvasBillboardController *pController, uint32_t) override
    {
        m_log.push_back(m_nId);
        if (m_nRemove >= 0)
            pController->RemoveParticleAt((uint32_t)m_nRemove);
        return m_bFinish ? 1 : 0;
    }
    void GetDrawInfo(K3DCanvasBillboardController *, K3DCanvasBillboardController::DrawInfo &info) override
    {
        info.nCount = 0;
    }

private:
    std::vector<int> &m_log;
    int m_nId, m_nRemove;
    bool m_bFinish;
};

} // namespace

TEST(CanvasBillboard, RemovalDuringAdvanceNeitherSkipsNorRepeats)
{
    // Declared before the billboard so that it is destroyed after it; the particles keep a
    // reference to this vector.
    std::vector<int> log;
    K3DCanvasBillboardController billboard;
    // 0 finishes; 1 removes the slot before it (already walked); 2 removes
    // the one after it (3), which is then never advanced.
    billboard.AddParticle(new CountingParticle(log, 0, -1, true));
    billboard.AddParticle(new CountingParticle(log, 1, 0, false));
    // Slot 2 is particle 3 by then: particle 1 has removed slot 0, leaving 1, 2, 3, 4. This needs
    // the finished particle 0 to hold its slot until then; dropped at once, it would make particle
    // 1 remove itself.
    billboard.AddParticle(new CountingParticle(log, 2, 2, false));
    billboard.AddParticle(new CountingParticle(log, 3, -1, false));
    billboard.AddParticle(new CountingParticle(log, 4, -1, false));
    billboard.Advance(nullptr, nullptr, 16);
    const std::vector<int> expected = {0, 1, 2, 4};
    EXPECT_EQ(expected, log);
    // Particles 1, 2 and 4 remain.
    EXPECT_EQ(3u, billboard.GetParticleCount());
}

TEST(CanvasBillboard, ProjectionOntoTheCanvas)
{
    nolvix_test::CompositionRun run;
    ASSERT_EQ(0, run.LoadText(L"<scene><compositions><composition id=\"main\"><space id=\"\"><children>"
                              L"<canvas id=\"c\"><controllers><canvas_billboard id=\"b\"/></controllers></canvas>"
                              L"</children></space></composition></compositions></scene>"));
    ASSERT_TRUE(run.Create(L"main"));
    KovaraGL::K3DSceneComposer::ItemSerializer *pCanvas = run.Item(L"c");
    ASSERT_NE(nullptr, pCanvas);
    auto *pBillboard = dynamic_cast<K3DCanvasBillboardController *>(pCanvas->FindController(L"b"));
    ASSERT_NE(nullptr, pBillboard);
    KovaraGL::K3DScene &scene = run.Scene();
    scene.SetCurrentView(K3DVector(0, 0, 0), K3DMatrix(1, 1, 1));
    KovaraGL::K3DProjectionParam projection;
    projection.zMin = 0.05f;
    scene.SetProjection(projection);

    KGLImage image;
    ASSERT_EQ(0, image.CreateImage(16, 16, KovaraGL::formatARGB, 32, 0, 1, 0));
    ASSERT_EQ(0, pBillboard->AddImage(&image, nullptr, nullptr));
    pBillboard->SetScale(2, 1);
    // Taken from the float so that the second place lies exactly on the near depth; a plain 0.05
    // would differ slightly.
    const double zNear = projection.zMin;
    const K3DVector places[3] = {K3DVector(10, 20, 500), K3DVector(0, 0, zNear), K3DVector(0, 0, -5)};
    for (const K3DVector &v : places)
    {
        K3DCanvasBillboardParticle::Setup setup = {{v.x, v.y, v.z}, {0, 0, 0}, 0.9, 1000, 500};
        pBillboard->AddParticle(new K3DCanvasBillboardParticle(setup, 0));
    }
    // An entry naming no image is skipped.
    K3DCanvasBillboardParticle *pStray = new K3DCanvasBillboardParticle;
    // Well beyond the near depth, so only the image index can keep this particle out of the list.
    pStray->SetPosition(K3DVector(0, 0, 100));
    pStray->SetSingleImage(5);
    pBillboard->AddParticle(pStray);

    KGLDrawImageParamList list;
    pBillboard->CollectImages(list);
    // Only the first particle lies beyond the near depth.
    ASSERT_EQ(1u, list.GetCount());
    const KGLPaintParam &param = list.GetEntries()[0];
    ASSERT_NE(nullptr, param.pAffine);
    // At depth 500 the scale is 2, so the centre lands at (340, 280). With the billboard scale of
    // 2 by 1 the factors are 4 and 2, and half of the 16 pixel image is taken off: 340 - 32 = 308
    // and 280 - 16 = 264.
    const double s = 1000.0 / 500.0;
    const double px = s * 10 + 320, py = s * 20 + 240;
    const double a = 2 * s, d = 1 * s;
    EXPECT_NEAR(a, param.pAffine->a11, 1e-5);
    EXPECT_NEAR(d, param.pAffine->a22, 1e-5);
    EXPECT_NEAR(px - 16 * a * 0.5, param.pAffine->a13, 1e-4);
    EXPECT_NEAR(py - 16 * d * 0.5, param.pAffine->a23, 1e-4);
    EXPECT_EQ(&image, list.GetImages()[0]);
}
