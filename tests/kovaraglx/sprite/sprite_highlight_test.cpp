// The highlight sprites: the wave effector against the Python model of its
// displacement (tools/gen_wave_effector_reference.py), its frame step, copy
// and saved body; the mesh highlight's material, grid sizing, mesh build,
// buffer, painting at the recording renderer and saved body.
#include "tests/kovaraglx/sprite/sprite_body_support.h"
#include "tests/kovaraglx/sprite/wave_effector_reference.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "tests/threed/support/recording_vertex_buffer.h"
#include "tests/threed/support/triangle_list_capture.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "common/kovaraglx/sprite/kglx_sprite_mesh_highlight.h"
#include "common/kovaraglx/sprite/kglx_sprite_wave_highlight.h"
#include "threed/model/k3d_surface_attribute.h"

#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

using Wave = KGLSpriteWaveHighlight::WaveEffector;
namespace ref = wave_effector_reference;

// Cuts at the first parenthesis. Without one, find gives npos and the whole text is returned.
std::string CallName(const std::string &call)
{
    return call.substr(0, call.find('('));
}

// Picks the calls of one name in the order they were recorded, with their arguments, so a result
// can be compared by count or as text.
std::vector<std::string> CallsOf(const threed_test::CallRecorder &recorder, const std::string &name)
{
    std::vector<std::string> calls;
    for (const std::string &call : recorder.m_calls)
        if (CallName(call) == name)
            calls.push_back(call);
    return calls;
}

// Lays out (kRows + 1) * (kColumns + 1) vertices row by row. grid.size() is read before the new
// vertex goes in and so is its own index: vertices with an odd index start at depth 1.5, the
// others at 0. An effector that overwrote the depth instead of adding to it would miss the
// reference there.
std::vector<K3DFloatVector4> ReferenceGrid()
{
    std::vector<K3DFloatVector4> grid;
    for (int j = 0; j <= ref::kRows; ++j)
        for (int k = 0; k <= ref::kColumns; ++k)
            grid.emplace_back(k * ref::kStep, j * ref::kStep, grid.size() % 2 != 0 ? 1.5 : 0.0, 0.0);
    return grid;
}

void SetupWave(Wave &wave, const ref::Case &c)
{
    wave.SetWave(K2DVector(c.cx, c.cy), c.amplitude, c.period, c.speed);
    wave.SetRepeat(Wave::RepeatRect{7, 9, c.repeatWidth, c.repeatHeight}, c.count, c.fadeRadius);
    wave.SetTime(c.time);
}

// pExpected has to hold one depth for each grid vertex, in the same row order. Depths get a
// tolerance of 1e-3, but w must still be exactly 0, since a wave moves z alone.
void ExpectDepths(const std::vector<K3DFloatVector4> &grid, const float *pExpected, const char *pszName)
{
    for (size_t i = 0; i < grid.size(); ++i)
    {
        EXPECT_NEAR(grid[i].z, pExpected[i], 1e-3) << pszName << " vertex " << i;
        EXPECT_EQ(grid[i].w, 0.0f);
    }
}

TEST(SpriteWaveEffector, DisplacementMatchesTheModel)
{
    for (const ref::Case &c : ref::kCases)
    {
        // A new effector for each case, so that no repeat, fade or time setting carries over to
        // the next one.
        Wave wave;
        SetupWave(wave, c);
        std::vector<K3DFloatVector4> grid = ReferenceGrid();
        // The wave works from its own settings and the grid passed in, so no sprite is needed. The
        // answer true means that vertices were moved.
        EXPECT_TRUE(wave.Apply(nullptr, grid.data(), ref::kColumns, ref::kRows)) << c.pszName;
        ExpectDepths(grid, c.z, c.pszName);
    }
    // Defaults at centre (0, 0), time 0: the vertex at r = 100 moves by -50.
    Wave wave;
    std::vector<K3DFloatVector4> grid = ReferenceGrid();
    wave.Apply(nullptr, grid.data(), ref::kColumns, ref::kRows);
    // Vertex 1 has an odd index and starts at 1.5, so the default amplitude of 50 takes it to
    // -48.5.
    EXPECT_FLOAT_EQ(grid[1].z, 1.5f - 50.0f);
}

TEST(SpriteWaveEffector, FrameStepMovesThePhaseAndWrapsThePeriod)
{
    Wave wave;
    // Elapsed time comes in milliseconds and is kept in seconds: 20 steps of 100 give 2.0. The
    // answer false keeps the effector running, as a wave does not finish by itself. The sum of
    // tenths is rounded, hence the DOUBLE_EQ below.
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(wave.Update(nullptr, 100));
    EXPECT_DOUBLE_EQ(wave.GetTime(), 2.0);
    // A quarter cycle later: the model's second case.
    std::vector<K3DFloatVector4> grid = ReferenceGrid();
    // 2 s of the default 8 s period are a quarter cycle, so stepping the time must give the same
    // depths as setting it directly.
    wave.Apply(nullptr, grid.data(), ref::kColumns, ref::kRows);
    ExpectDepths(grid, ref::kCases[1].z, "after 2 s");

    Wave nine;
    // One step longer than the period: 9 s wraps to 9 - 8 = 1 s.
    nine.Update(nullptr, 9000);
    EXPECT_DOUBLE_EQ(nine.GetTime(), 1.0);
    Wave exact;
    // Exactly one period is not wrapped: the time stays at 8.0 and goes back only once it has
    // passed the period.
    exact.Update(nullptr, 8000);
    EXPECT_DOUBLE_EQ(exact.GetTime(), 8.0);

    // Without a positive period the time keeps growing instead of turning
    // into NaN.
    Wave still;
    // A period of 0 would make a floating-point remainder NaN, and that would spread to each depth
    // computed from the time.
    still.SetWave(K2DVector(), 50.0, 0.0, 50.0);
    still.Update(nullptr, 1500);
    EXPECT_DOUBLE_EQ(still.GetTime(), 1.5);
}

TEST(SpriteWaveEffector, CopyKeepsTheWaveAndDropsThePlacement)
{
    Wave wave;
    wave.SetWave(K2DVector(12.5, -3.0), 7.0, 3.0, 20.0);
    wave.SetRepeat(Wave::RepeatRect{1, 2, 30, 40}, 2, 99.0);
    wave.SetTime(1.25);
    // The copy takes over amplitude, period, speed and the time already run. Centre, repeat
    // rectangle, repeat count and fade radius belong to one placement and return to their
    // defaults, here 0, 0, 0 and 2000.
    std::unique_ptr<KGLObject> pCopy(wave.Duplicate());
    Wave *pWave = KSystem::TypedCast<Wave>(pCopy.get());
    ASSERT_NE(pWave, nullptr);
    EXPECT_EQ(pWave->GetCenter().x, 0.0);
    EXPECT_EQ(pWave->GetCenter().y, 0.0);
    EXPECT_EQ(pWave->GetTime(), 1.25);
    EXPECT_EQ(pWave->GetAmplitude(), 7.0);
    EXPECT_EQ(pWave->GetPeriod(), 3.0);
    EXPECT_EQ(pWave->GetSpeed(), 20.0);
    EXPECT_EQ(pWave->GetRepeatCount(), 0);
    EXPECT_EQ(pWave->GetRepeatRect().width, 0);
    EXPECT_EQ(pWave->GetRepeatRect().height, 0);
    EXPECT_EQ(pWave->GetFadeRadius(), 2000.0);

    // The base effector finishes at once, moves nothing and has no copy.
    KGLSpriteWaveHighlight::Effector base;
    std::vector<K3DFloatVector4> grid = ReferenceGrid();
    // For the base class Update answers true, which a sprite reads as finished, so a bare effector
    // is dropped at its first frame.
    EXPECT_TRUE(base.Update(nullptr, 16));
    EXPECT_FALSE(base.Apply(nullptr, grid.data(), ref::kColumns, ref::kRows));
    EXPECT_EQ(base.Duplicate(), nullptr);
}

TEST(SpriteWaveEffector, SavedBodyIsSixDoublesAndShortStreamsFail)
{
    Wave wave;
    wave.SetWave(K2DVector(12.5, -3.0), 7.0, 3.0, 20.0);
    wave.SetRepeat(Wave::RepeatRect{1, 2, 30, 40}, 2, 99.0);
    wave.SetTime(1.25);
    const std::vector<uint8_t> body = kglx_test::SavedBytes(wave);
    // Six doubles of 8 bytes make 48. Neither the repeat settings nor the fade radius has a place
    // in the body.
    ASSERT_EQ(body.size(), 48u);
    // This is the stored order: centre x and y, time, amplitude, period, speed. A changed order
    // would still load with the right length, so it is checked value by value.
    const double expected[6] = {12.5, -3.0, 1.25, 7.0, 3.0, 20.0};
    for (int i = 0; i < 6; ++i)
    {
        double v;
        SavedBody::GetDouble(v, body.data() + 8 * i);
        EXPECT_EQ(v, expected[i]) << i;
    }

    // Through the object record stream, by class name.
    KSystem::KSmartBuffer records;
    ASSERT_EQ(KGLObject::WriteObject(&wave, &records), 0);
    // Writing leaves the buffer's position at the end, so it has to go back to the start before
    // the record can be read.
    records.Seek(0, KSystem::KFileInterface::seekBegin);
    std::unique_ptr<KGLObject> pRead(KGLObject::ReadObject(&records));
    Wave *pWave = KSystem::TypedCast<Wave>(pRead.get());
    ASSERT_NE(pWave, nullptr);
    EXPECT_EQ(pWave->GetCenter().x, 12.5);
    EXPECT_EQ(pWave->GetCenter().y, -3.0);
    EXPECT_EQ(pWave->GetTime(), 1.25);
    EXPECT_EQ(pWave->GetAmplitude(), 7.0);
    EXPECT_EQ(pWave->GetPeriod(), 3.0);
    EXPECT_EQ(pWave->GetSpeed(), 20.0);
    EXPECT_EQ(pWave->GetRepeatCount(), 0);
    EXPECT_EQ(pWave->GetFadeRadius(), 2000.0);

    // Loading over a wave with repeats gives the defaults back.
    kglx_test::FixedStream full(body);
    // The target still has two repeats and a fade radius of 99 from above. Loading must reset
    // them, since the body says nothing about them.
    EXPECT_EQ(wave.LoadObject(&full), 0);
    EXPECT_EQ(wave.GetRepeatCount(), 0);
    EXPECT_EQ(wave.GetRepeatRect().width, 0);
    EXPECT_EQ(wave.GetFadeRadius(), 2000.0);

    // A short read answers 1 and changes nothing; so does a short write.
    Wave other;
    // One byte less than the 48 needed, so five doubles are complete and the sixth is not. The
    // checks on amplitude and centre show that values already read are not stored before the whole
    // body has arrived.
    kglx_test::FixedStream shortRead(body, 47);
    EXPECT_EQ(other.LoadObject(&shortRead), 1);
    EXPECT_EQ(other.GetAmplitude(), 50.0);
    EXPECT_EQ(other.GetCenter().x, 0.0);
    // The same limit for writing: room for 47 bytes makes SaveObject answer 1.
    kglx_test::FixedStream shortWrite(std::vector<uint8_t>(47), 47);
    EXPECT_EQ(wave.SaveObject(&shortWrite), 1);
}

TEST(SpriteWaveEffector, ClassesAreMadeByName)
{
    for (const wchar_t *pwszName :
         {L"KovaraGL::KGLSpriteMeshHighlight", L"KovaraGL::KGLSpriteWaveHighlight::Effector",
          L"KovaraGL::KGLSpriteWaveHighlight::WaveEffector", L"KovaraGL::KGLSpriteWaveHighlight",
          L"KovaraGL::KGLSpriteProgressBar", L"KovaraGL::KGLSpriteScrollBar"})
    {
        // Loading an object record depends on this lookup, so a class that cannot be made by its
        // name could be saved but not read back. The name the new object reports must be the one
        // it was made by.
        std::unique_ptr<NSLObject> pObject(KGLObject::NewObject(pwszName));
        ASSERT_NE(pObject, nullptr) << pwszName;
        EXPECT_TRUE(KSystem::KString(pObject->GetClassName()) == pwszName);
    }
}

// The mesh highlight ---------------------------------------------------------------

using Capture = threed_test::TriangleListCapture<threed_test::RecordingVertexBuffer>;

// A render vertex buffer that keeps the lists it is given and notes its
// RenderBufferTo also in another recorder (the renderer's), so the order
// of both shows in one list.
class MeshCapture : public Capture
{
public:
    // Borrowed and optional: while it is null, the calls go to the capture's own record alone.
    threed_test::CallRecorder *m_pLog = nullptr;
    int32_t RenderBufferTo(K3DRenderBufferInterface *a, uint32_t b, uint32_t c, int32_t d, int32_t e, uint32_t f,
                           const K4DFloatMatrix *g, const Color3D *h) override
    {
        // Noted before the call is passed on, so that it stands in the shared list ahead of
        // anything the base class might cause.
        if (m_pLog != nullptr)
            m_pLog->Note("RenderBufferTo", a, b, c, d, e, f, g, h);
        return Capture::RenderBufferTo(a, b, c, d, e, f, g, h);
    }
};

// Counts and records the buffers the sprite asks for.
class CountingHighlight : public KGLSpriteMeshHighlight
{
public:
    int m_nCreated = 0;
    // Widened to one integer type so that the whole argument list can be compared with a single
    // vector.
    std::vector<uint64_t> m_args;
    int CreateBuffer(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth, uint64_t nFlags, bool bZBuffer,
                     bool bStereo, int nKind) override
    {
        // Counted first, then passed on: the sprite still gets a real buffer, which the test looks
        // into afterwards.
        ++m_nCreated;
        m_args = {(uint64_t)nWidth, (uint64_t)nHeight, nFormat, nDepth, nFlags, bZBuffer, bStereo, (uint64_t)nKind};
        return KGLSpriteMeshHighlight::CreateBuffer(nWidth, nHeight, nFormat, nDepth, nFlags, bZBuffer, bStereo, nKind);
    }
};

// A child that notes its painting in the renderer's recorder.
class NotingChild : public KGLSprite
{
public:
    // Borrowed, and has to be set before the child is painted, since Paint does not check it.
    threed_test::CallRecorder *m_pLog = nullptr;
    void Paint(KGLPaintContextInterface *pContext, View3D *, int nView) override
    {
        // Paints nothing and does not call the base class; the note alone marks the child's place
        // in the order of calls.
        m_pLog->Note("ChildPaint", pContext, nView);
    }
};

// Width, height, cols and rows.
std::vector<int32_t> SizeAndDivision(const KGLSpriteMeshHighlight &sprite)
{
    // GetSize and GetDivision fill all four values. Returned as one vector, they are compared and
    // printed together when a test fails.
    int32_t w, h, c, r;
    sprite.GetSize(&w, &h);
    sprite.GetDivision(&c, &r);
    return {w, h, c, r};
}

MeshCapture *AttachCapture(KGLSpriteMeshHighlight &sprite)
{
    // The tests use the returned pointer only while the sprite lives and never delete it
    // themselves.
    MeshCapture *pCapture = new MeshCapture;
    sprite.GetVertexBuffer().AttachRenderVertexBuffer(pCapture, true);
    return pCapture;
}

TEST(SpriteMeshHighlight, MaterialAndCopy)
{
    // Declared ahead of the sprite, here and in the other tests, so that it is destroyed after it.
    kglx_test::SpriteRendererHook hook;
    KGLSpriteMeshHighlight sprite;
    const K3DSurfaceAttribute &face = sprite.GetMaterial().FaceAttribute();
    // A fresh sprite starts with 0x20004, while a copy is expected to have 0x20002 further down.
    // The copy's flags are therefore not simply those of its source, and the two numbers must not
    // be made equal.
    EXPECT_EQ(face.flagsShading, 0x20004u);
    EXPECT_EQ(face.colorBase.rgbMul, 0xFFFFFFu);
    EXPECT_EQ(face.nAmbient, 256);
    EXPECT_EQ(face.nDiffusion, 0);
    EXPECT_EQ(face.nSpecular, 256);
    EXPECT_EQ(face.nSpecularSize, 64);
    EXPECT_EQ(face.nTransparency, 0);
    EXPECT_EQ(face.nReflection, 0);
    EXPECT_EQ(face.fpRefraction, 0.0f);
    EXPECT_EQ(sprite.GetLightDirection()[0], 1.0f);
    EXPECT_EQ(sprite.GetLightDirection()[2], 1.0f);

    sprite.SetSize(100, 50);
    sprite.SetDivision(4, 2);
    sprite.SetLightDirection(0.5f, -1.0f, 2.0f);
    sprite.SetPosition(30, 40);
    sprite.SetID(L"source");
    // Size, division, light direction and grid go into the copy. Position, id and buffer are set
    // on the source, or made for it by SetSize, so that their absence in the copy means something.
    std::unique_ptr<KGLObject> pCopy(sprite.Duplicate());
    KGLSpriteMeshHighlight *pHighlight = KSystem::TypedCast<KGLSpriteMeshHighlight>(pCopy.get());
    ASSERT_NE(pHighlight, nullptr);
    EXPECT_EQ(pHighlight->GetMaterial().FaceAttribute().flagsShading, 0x20002u);
    EXPECT_EQ(pHighlight->GetMaterial().FaceAttribute().nSpecularSize, 64);
    EXPECT_EQ(SizeAndDivision(*pHighlight), std::vector<int32_t>({100, 50, 4, 2}));
    EXPECT_EQ(pHighlight->GetLightDirection()[1], -1.0f);
    // 4 by 2 cells have (4 + 1) * (2 + 1) = 15 vertices. With 5 to a row, index 6 is column 1 of
    // row 1, so x is 100 / 4 = 25.
    ASSERT_EQ(pHighlight->GetVertices().GetLength(), 15u);
    EXPECT_EQ(pHighlight->GetVertices().GetBuffer()[6].x, 25.0f);
    // The sprite state is not copied, nor the buffer.
    EXPECT_EQ(pHighlight->GetParameter().vDst.x, 0.0);
    EXPECT_TRUE(pHighlight->GetID() == L"");
    EXPECT_EQ(pHighlight->GetBuffer(), nullptr);
}

TEST(SpriteMeshHighlight, DivisionSizesTheGrid)
{
    kglx_test::SpriteRendererHook hook;
    KGLSpriteMeshHighlight sprite;
    sprite.SetSize(100, 50);
    sprite.SetDivision(4, 2);
    // A reference to the sprite's live array: the divisions set below show through it. GetBuffer
    // is called again each time, because a resize may move the storage.
    const KSystem::KArray<K3DFloatVector4> &grid = sprite.GetVertices();
    ASSERT_EQ(grid.GetLength(), 15u);
    EXPECT_EQ(grid.GetBuffer()[6].x, 25.0f);
    EXPECT_EQ(grid.GetBuffer()[6].y, 25.0f);
    // The last vertex of the grid, column 4 of row 2, lies on the far corner of the sprite.
    EXPECT_EQ(grid.GetBuffer()[14].x, 100.0f);
    EXPECT_EQ(grid.GetBuffer()[14].y, 50.0f);

    // Kept vertices stay where they were; new ones lie flat in place.
    sprite.GetVertexArray().GetBuffer()[3].z = 9.0f;
    // The number of columns stays, so the old indices keep their row and column. The count grows
    // to 5 * 5 = 25, and vertex 24 is placed with the new row step of 50 / 4: 4 * 12.5 = 50.
    sprite.SetDivision(4, 4);
    ASSERT_EQ(grid.GetLength(), 25u);
    EXPECT_EQ(grid.GetBuffer()[3].z, 9.0f);
    EXPECT_EQ(grid.GetBuffer()[24].x, 100.0f);
    EXPECT_EQ(grid.GetBuffer()[24].y, 50.0f);
    EXPECT_EQ(grid.GetBuffer()[24].z, 0.0f);

    // Divisions are held to 0..1024.
    sprite.SetDivision(-3, 5000);
    int32_t c, r;
    sprite.GetDivision(&c, &r);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(r, 1024);
    EXPECT_EQ(grid.GetLength(), 1025u);

    // SetVertices copies exactly the grid's count.
    sprite.SetDivision(1, 1);
    const K3DFloatVector4 four[4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}};
    // The call is given no length. The array must hold (columns + 1) * (rows + 1) vertices, which
    // is 4 for a 1 by 1 division.
    sprite.SetVertices(four);
    ASSERT_EQ(grid.GetLength(), 4u);
    EXPECT_EQ(grid.GetBuffer()[3].w, 16.0f);
}

TEST(SpriteMeshHighlight, DrawBuildsTheGridMeshOnlyWhenItHoldsTogether)
{
    kglx_test::SpriteRendererHook hook;
    KGLSpriteMeshHighlight sprite;
    MeshCapture *pCapture = AttachCapture(sprite);
    sprite.SetSize(200, 100);
    sprite.SetDivision(2, 1);
    K3DFloatVector4 vertices[6];
    // Three vertices to a row, 100 apart, with a depth of i * 0.5, so each vertex can be known by
    // its z; vertex 5 has 2.5.
    for (int i = 0; i < 6; ++i)
        vertices[i] = K3DFloatVector4((i % 3) * 100.0, (i / 3) * 100.0, i * 0.5, 0.0);
    sprite.SetVertices(vertices);
    sprite.Draw(0);
    ASSERT_EQ(pCapture->m_lists.size(), 1u);
    const auto &list = pCapture->m_lists[0];
    // Compared by address: the mesh has to be drawn with the sprite's own material, not with a
    // copy of it.
    EXPECT_EQ(list.pMaterial, &sprite.GetMaterial());
    EXPECT_EQ(list.nFlags, 0u);
    EXPECT_EQ(list.nTriangles, 4u);
    EXPECT_EQ(list.nVertices, 6u);
    EXPECT_FALSE(list.bNormals || list.bUV || list.bColors);
    // Each cell gives two triangles. The first cell has the corners 0, 1 over 3, 4 and yields 0 1
    // 3 and 1 4 3; the second has 1, 2 over 4, 5 and yields 1 2 4 and 2 5 4. All four turn the
    // same way.
    EXPECT_EQ(list.indices, (std::vector<uint32_t>{0, 1, 3, 1, 4, 3, 1, 2, 4, 2, 5, 4}));
    ASSERT_EQ(list.positions.size(), 6u);
    EXPECT_EQ(list.positions[5].z, 2.5f);
    EXPECT_EQ(CallsOf(*pCapture, "ClearBuffer").size(), 1u);

    // No cells: emptied, nothing built.
    sprite.SetDivision(0, 3);
    // The old mesh must go although no new one takes its place; otherwise the last grid would stay
    // visible. Hence one more ClearBuffer but no further list.
    sprite.Draw(0);
    EXPECT_EQ(pCapture->m_lists.size(), 1u);
    EXPECT_EQ(CallsOf(*pCapture, "ClearBuffer").size(), 2u);

    // A grid shorter than its divisions builds nothing rather than read
    // past it.
    sprite.SetDivision(2, 1);
    // A 2 by 1 division needs 6 vertices and the array now has 3, so the index 5 used by the last
    // triangle would lie outside it. Draw has to compare the length with the division first.
    sprite.GetVertexArray().Resize(3);
    sprite.Draw(0);
    EXPECT_EQ(pCapture->m_lists.size(), 1u);
}

TEST(SpriteMeshHighlight, SizeMakesAnUnfilledBufferOnce)
{
    kglx_test::SpriteRendererHook hook;
    CountingHighlight sprite;
    sprite.SetSize(64, 32);
    ASSERT_EQ(sprite.m_nCreated, 1);
    // The expected values follow the parameters of CreateBuffer: width, height, format, depth,
    // flags, z-buffer, stereo and kind.
    EXPECT_EQ(sprite.m_args, (std::vector<uint64_t>{64, 32, formatABGR, 32, 0, 0, 0, 1}));
    ASSERT_NE(sprite.GetBuffer(), nullptr);
    EXPECT_FALSE(sprite.GetBuffer()->IsFillBack());
    KGLImageInfo info;
    // ASSERT, because the fields of info are read below and mean nothing if the call failed.
    ASSERT_EQ(sprite.GetBuffer()->GetImage().GetImageInfo(&info), 0);
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 32);
    EXPECT_EQ(info.format, (uint32_t)formatABGR);

    // An unchanged size keeps the buffer that is there. One more row is already a new size and
    // makes a second buffer.
    sprite.SetSize(64, 32);
    EXPECT_EQ(sprite.m_nCreated, 1);
    sprite.SetSize(64, 33);
    EXPECT_EQ(sprite.m_nCreated, 2);
}

// Keeps what the light and depth-clip calls were given.
class PaintRecorder : public threed_test::RecordingRenderContext
{
public:
    // Copied out of the call, because the entries passed in need not outlive it.
    std::vector<K3DLightEntry> m_lights;
    double m_zNear = 0, m_zFar = 0;
    int SetLightEntries(const K3DLightEntry *a, uint32_t b) override
    {
        m_lights.assign(a, a + b);
        // Passed on, so that the call also appears in the recorded list whose order the paint test
        // checks.
        return RecordingRenderContext::SetLightEntries(a, b);
    }
    void SetZClipRange(double a, double b) override
    {
        m_zNear = a, m_zFar = b;
        RecordingRenderContext::SetZClipRange(a, b);
    }
};

TEST(SpriteMeshHighlight, PaintRendersTheLitMeshThenTheChildren)
{
    kglx_test::SpriteRendererHook hook;
    KGLSpriteMeshHighlight sprite;
    MeshCapture *pCapture = AttachCapture(sprite);
    sprite.SetSize(300, 100);
    sprite.SetLightDirection(0.25f, -0.5f, 1.0f);
    PaintRecorder context;
    // The context starts with a transformation and a translation of its own. Painting has to
    // replace both, and the leftovers would show if it did not.
    context.m_transform = K3DMatrix(K3DVector(2, 3, 4));
    context.m_vTranslation = K3DVector(5, 6, 7);
    // The answer is wider than 32 bits on purpose: both halves of the shading flags have to
    // survive being saved and put back.
    context.Script("GetShadingFlag", 0x500001234ull);
    // The capture and the child write into the context's list too, which makes one sequence out of
    // calls on three objects.
    pCapture->m_pLog = &context;
    NotingChild *pChild = new NotingChild;
    pChild->m_pLog = &context;
    sprite.AddChild(pChild);

    sprite.PaintChildren(&context, nullptr, 0);

    std::vector<std::string> names;
    for (const std::string &call : context.m_calls)
        names.push_back(CallName(call));
    // The order matters: camera and lights are set before drawing begins, the old shading flags
    // are read before they are replaced and put back after Finish, and the child is painted last
    // so that it lies over the mesh.
    EXPECT_EQ(names, (std::vector<std::string>{"SetMatrixTransformation", "SetProjectionScreen", "SetZClipRange",
                                               "SetCamera", "SetLightEntries", "GetShadingFlag", "SetShadingFlag",
                                               "Begin3DRenderer", "FillClearTarget", "RenderBufferTo", "End3DRenderer",
                                               "Finish", "SetShadingFlag", "ChildPaint"}));
    // Identity transformation, zero translation.
    const K3DMatrix identity(K3DVector(1, 1, 1));
    // Compared byte by byte and so exactly; even a negative zero in place of a zero would fail.
    EXPECT_EQ(std::memcmp(&context.m_transform, &identity, sizeof(identity)), 0);
    EXPECT_EQ(context.m_vTranslation.x, 0.0);
    EXPECT_EQ(context.m_vTranslation.z, 0.0);
    // Screen (cx, cy, s) with scales 1, clip s / 4 to 2 s.
    EXPECT_EQ(context.m_vScreen.x, 150.0f);
    // Half of the 300 x 100 size gives the centre (150, 50). The screen distance is 400 here, so
    // the clip range runs from 400 / 4 = 100 to 2 * 400 = 800.
    EXPECT_EQ(context.m_vScreen.y, 50.0f);
    EXPECT_EQ(context.m_vScreen.z, 400.0f);
    EXPECT_EQ(context.m_zScale, 1.0);
    EXPECT_EQ(context.m_pixelAspect, 1.0);
    EXPECT_EQ(context.m_zNear, 100.0);
    EXPECT_EQ(context.m_zFar, 800.0);
    // The camera from (cx, cy, -s) at (cx, cy, 0), top (0, -1, 0).
    K3DMatrix camera;
    // The call fills camera as well as returning the position, so it has to come before both are
    // compared. The expectation uses the library's own routine and therefore checks the arguments
    // the sprite passes, not the matrix arithmetic.
    const K3DVector vPosition =
        camera.CameraAngleOf(K3DVector(150, 50, 0), K3DVector(150, 50, -400), K3DVector(0, -1, 0));
    EXPECT_EQ(std::memcmp(&context.m_camera, &camera, sizeof(camera)), 0);
    EXPECT_EQ(context.m_vCamera.x, vPosition.x);
    EXPECT_EQ(context.m_vCamera.y, vPosition.y);
    EXPECT_EQ(context.m_vCamera.z, vPosition.z);
    // One white vector light along the light direction.
    ASSERT_EQ(context.m_lights.size(), 1u);
    // A vector light is defined by its direction, so the position stays 0; the direction is passed
    // on as it was set, without being scaled to unit length.
    const K3DLightEntry &light = context.m_lights[0];
    EXPECT_EQ(light.typeLight, (uint32_t)lightTypeVector);
    EXPECT_EQ(light.rgbColor, 0xFFFFFFu);
    EXPECT_EQ(light.fpBrightness, 1.0f);
    EXPECT_EQ(light.fpAttenuationPower, 1.0f);
    EXPECT_EQ(light.vecPosition.x, 0.0f);
    EXPECT_EQ(light.vecPosition.w, 0.0f);
    EXPECT_EQ(light.vecDirection.x, 0.25f);
    EXPECT_EQ(light.vecDirection.y, -0.5f);
    EXPECT_EQ(light.vecDirection.z, 1.0f);
    EXPECT_EQ(light.vecDirection.w, 0.0f);
    EXPECT_EQ(light.fpAngle, 0.0f);
    EXPECT_EQ(light.fpGradation, 0.0f);
    // Phong while drawing, the saved flags after; the whole buffer drawn into
    // the render-buffer face.
    const std::vector<std::string> shading = CallsOf(context, "SetShadingFlag");
    ASSERT_EQ(shading.size(), 2u);
    EXPECT_EQ(shading[0], "SetShadingFlag(4, 0)");
    // The 64-bit value comes back as its low and its high half: 0x500001234 is 0x1234 = 4660 and
    // 5.
    EXPECT_EQ(shading[1], "SetShadingFlag(4660, 5)");
    EXPECT_EQ(CallsOf(context, "FillClearTarget")[0], "FillClearTarget(0, 0)");
    // The cast matters because the recorded text holds an address, and the interface part of an
    // object may lie at another address than the object itself.
    const std::string face = threed_test::CallRecorder::Format(static_cast<K3DRenderBufferInterface *>(&context));
    EXPECT_EQ(CallsOf(*pCapture, "RenderBufferTo").at(0), "RenderBufferTo(" + face + ", 0, 0, 0, -1, 0, 0x0, 0x0)");
    // The child keeps a pointer to the context. The context is declared after the sprite and so is
    // destroyed first, which is why the child is detached here.
    sprite.RemoveAllChildren();
}

TEST(SpriteMeshHighlight, SavedBodyKeepsTheGridAndRefusesOneThatDoesNotHoldTogether)
{
    kglx_test::SpriteRendererHook hook;
    KGLSpriteMeshHighlight sprite;
    sprite.SetSize(200, 100);
    sprite.SetDivision(2, 1);
    sprite.SetLightDirection(0.5f, 0.25f, -1.0f);
    // Vertex 4 is the middle one of the second row. Changing its z and w shows that all four
    // components are stored and that loading does not lay the grid out afresh from size and
    // division.
    sprite.GetVertexArray().GetBuffer()[4].z = -7.5f;
    sprite.GetVertexArray().GetBuffer()[4].w = 3.0f;

    KSystem::KSmartBuffer records;
    ASSERT_EQ(KGLObject::WriteObject(&sprite, &records), 0);
    records.Seek(0, KSystem::KFileInterface::seekBegin);
    std::unique_ptr<KGLObject> pRead(KGLObject::ReadObject(&records));
    KGLSpriteMeshHighlight *pHighlight = KSystem::TypedCast<KGLSpriteMeshHighlight>(pRead.get());
    ASSERT_NE(pHighlight, nullptr);
    EXPECT_EQ(SizeAndDivision(*pHighlight), std::vector<int32_t>({200, 100, 2, 1}));
    EXPECT_EQ(pHighlight->GetLightDirection()[2], -1.0f);
    ASSERT_EQ(pHighlight->GetVertices().GetLength(), 6u);
    EXPECT_EQ(pHighlight->GetVertices().GetBuffer()[4].x, 100.0f);
    EXPECT_EQ(pHighlight->GetVertices().GetBuffer()[4].z, -7.5f);
    EXPECT_EQ(pHighlight->GetVertices().GetBuffer()[4].w, 3.0f);

    // The grid part: 32 bytes of header, then 6 vertices of 16 bytes.
    const std::vector<uint8_t> body = kglx_test::SavedBytes(sprite);
    // Counted from the end, since the sprite's own part comes first: 32 bytes of header and 6 * 16
    // = 96 bytes of vertices leave the start of the grid part.
    const size_t nGrid = body.size() - 32 - 6 * 16;
    // Confirms the computed offset before anything is patched: the word at 28 is the vertex count.
    ASSERT_EQ(SavedBody::GetWord(body.data() + nGrid + 28), 6u);
    auto Load = [](const std::vector<uint8_t> &bytes, size_t nLength) {
        KGLSpriteMeshHighlight target;
        // A 3 by 3 grid with 16 vertices differs from the saved one, so a partly applied body
        // would be noticed.
        target.SetDivision(3, 3);
        kglx_test::FixedStream stream(bytes, nLength);
        const int nResult = target.LoadObject(&stream);
        int32_t nColumns, nRows;
        target.GetDivision(&nColumns, &nRows);
        // A refused body leaves the grid as it was.
        if (nResult != 0)
        {
            EXPECT_TRUE(nColumns == 3 && nRows == 3 && target.GetVertices().GetLength() == 16u);
        }
        return nResult;
    };
    EXPECT_EQ(Load(body, body.size()), 0);
    struct Patch
    {
        size_t offset;
        uint32_t value;
    };
    // The body holds 2 columns, 1 row and 6 vertices, and loading requires the count to be
    // (columns + 1) * (rows + 1). With 3 columns that product is 8, which no longer fits the
    // stored 6.
    const Patch refused[] = {
        {28, 5},          // fewer vertices than the grid
        {28, 7},          // more
        {8, 3},           // cols that do not match n
        {8, 0xFFFFFFFFu}, // negative cols
        {12, 1025},       // rows beyond the bound
        {28, 0},          // no vertices
    };
    for (const Patch &patch : refused)
    {
        // Patched in a fresh copy each time, so exactly one word is wrong and the refusal can be
        // put down to it.
        std::vector<uint8_t> bad = body;
        SavedBody::PutWord(bad.data() + nGrid + patch.offset, patch.value);
        EXPECT_EQ(Load(bad, bad.size()), 1) << patch.offset << " " << patch.value;
    }
    // Truncated anywhere in the grid part: the vertex data, the count.
    for (size_t nLength : {body.size() - 1, nGrid + 32 + 16, nGrid + 30, nGrid + 4})
        EXPECT_EQ(Load(body, nLength), 1) << nLength;

    // The largest grid the bound allows, with no vertex data behind its
    // count, reserves nothing ahead (a sprite without buffer, so that no
    // image is made either).
    KGLSpriteMeshHighlight bare;
    bare.SetDivision(1, 1);
    const std::vector<uint8_t> bareBody = kglx_test::SavedBytes(bare);
    // A 1 by 1 division has 4 vertices of 16 bytes, so the header starts 32 + 64 = 96 bytes before
    // the end.
    const size_t nBareGrid = bareBody.size() - 32 - 4 * 16;
    // Cut right behind the header: the count is there, but not one vertex follows it.
    std::vector<uint8_t> huge(bareBody.begin(), bareBody.begin() + nBareGrid + 32);
    SavedBody::PutWord(huge.data() + nBareGrid + 8, 1024);
    SavedBody::PutWord(huge.data() + nBareGrid + 12, 1024);
    // 1025 * 1025 = 1050625 agrees with 1024 by 1024 cells, so the header itself is in order and
    // loading fails only when the vertices run out. Reserving them in advance would take 1050625 *
    // 16, about 16.8 million bytes.
    SavedBody::PutWord(huge.data() + nBareGrid + 28, 1025u * 1025u);
    {
        // Lives in its own scope around the load, so that the largest request measured is the one
        // made by loading.
        kglx_test::LargestRequest largest;
        EXPECT_EQ(Load(huge, huge.size()), 1);
        EXPECT_LT(largest.Largest(), (size_t)65536);
    }

    // Every short write answers 1.
    for (size_t nRoom : {nGrid + 10, nGrid + 32 + 20, body.size() - 1})
    {
        // The three sizes stop the write inside the header, inside the second vertex (20 bytes are
        // one vertex and 4 more) and one byte before the end.
        kglx_test::FixedStream shortWrite(std::vector<uint8_t>(nRoom), nRoom);
        EXPECT_EQ(sprite.SaveObject(&shortWrite), 1) << nRoom;
    }
}

TEST(SpriteWaveHighlight, CopyDuplicatesEveryEffector)
{
    kglx_test::SpriteRendererHook hook;
    // The list is filled from the class itself here.
    class Filled : public KGLSpriteWaveHighlight
    {
    public:
        // Adds to the list directly and without AddEffector, which allows a null entry and leaves
        // out the attaching.
        void Push(Effector *pEffector) { m_effectors.Add(pEffector); }
    };
    Filled sprite;
    sprite.SetSize(100, 50);
    sprite.SetDivision(4, 2);
    Wave *pWave = new Wave;
    pWave->SetWave(K2DVector(5, 5), 9.0, 2.0, 10.0);
    sprite.Push(pWave);
    sprite.Push(new KGLSpriteWaveHighlight::Effector);
    sprite.Push(nullptr);
    // Copied as the base class: Filled adds no data, so nothing is lost.
    KGLSpriteWaveHighlight copy(sprite);
    // Entries that cannot be copied still keep their place, so an index means the same effector in
    // the source and in the copy.
    ASSERT_EQ(copy.GetEffectorCount(), 3u);
    Wave *pCopied = KSystem::TypedCast<Wave>(copy.GetEffectorAt(0));
    ASSERT_NE(pCopied, nullptr);
    EXPECT_NE(pCopied, pWave);
    EXPECT_EQ(pCopied->GetAmplitude(), 9.0);
    // A bare effector has no copy; a null entry stays null.
    EXPECT_EQ(copy.GetEffectorAt(1), nullptr);
    EXPECT_EQ(copy.GetEffectorAt(2), nullptr);
    EXPECT_EQ(copy.GetMaterial().FaceAttribute().flagsShading, 0x20002u);
    EXPECT_EQ(copy.GetVertices().GetLength(), 15u);
}

// An effector that logs its calls and answers as it is told.
class LoggingEffector : public KGLSpriteWaveHighlight::Effector
{
public:
    // Log and name are borrowed and must outlive the effector. bFinish is what Update answers,
    // bMoves what Apply answers.
    LoggingEffector(std::vector<std::string> *pLog, const char *pszName, bool bFinish, bool bMoves)
        : m_pLog(pLog), m_pszName(pszName), m_bFinish(bFinish), m_bMoves(bMoves)
    {}
    void Attach(int32_t nColumns, int32_t nRows, int32_t nWidth, int32_t nHeight) override
    {
        m_pLog->push_back(std::string(m_pszName) + ":attach " + std::to_string(nColumns) + " " + std::to_string(nRows) +
                          " " + std::to_string(nWidth) + " " + std::to_string(nHeight));
    }
    bool Update(KGLSpriteWaveHighlight *, uint32_t nElapsed) override
    {
        m_pLog->push_back(std::string(m_pszName) + ":update " + std::to_string(nElapsed));
        return m_bFinish;
    }
    bool Apply(KGLSpriteWaveHighlight *, K3DFloatVector4 *pVertices, int32_t nColumns, int32_t nRows) override
    {
        m_pLog->push_back(std::string(m_pszName) + ":apply " + std::to_string(nColumns) + " " + std::to_string(nRows));
        // The grid it is given is flat.
        m_flatZ = pVertices[6].z;
        if (m_bMoves)
            pVertices[6].z += 4.0f;
        return m_bMoves;
    }
    std::vector<std::string> *m_pLog;
    const char *m_pszName;
    bool m_bFinish, m_bMoves;
    // Starts at -1, a depth the test never expects, so a 0 proves that Apply has run.
    float m_flatZ = -1.0f;
};

// A parent that counts the invalidations reaching it.
class CountingParent : public KGLSprite
{
public:
    void InvalidateRect(const KGLSpriteRect *pRect) override
    {
        // Counted before the request is passed on; the base class still handles it as usual.
        ++m_nRequests;
        KGLSprite::InvalidateRect(pRect);
    }
    int m_nRequests = 0;
};

TEST(SpriteWaveHighlight, EachFrameLaysTheGridFlatAndLetsTheEffectorsMoveIt)
{
    kglx_test::SpriteRendererHook hook;
    std::vector<std::string> log;
    CountingParent parent;
    KGLSpriteWaveHighlight *pSprite = new KGLSpriteWaveHighlight;
    parent.AttachChild(pSprite);
    pSprite->SetSize(100, 50);
    pSprite->SetDivision(4, 2);
    MeshCapture *pCapture = AttachCapture(*pSprite);

    // Without effectors the grid is reset and nothing is invalidated.
    pSprite->GetVertexArray().GetBuffer()[6].z = 9.0f;
    // Attaching and sizing the child may already have sent requests up, so the count starts again
    // here.
    parent.m_nRequests = 0;
    pSprite->UpdateFrame(16);
    ASSERT_EQ(pSprite->GetVertices().GetLength(), 15u);
    // Refers straight into the vertex storage. It stays good for the checks below because the
    // division, and with it the 15 vertices, does not change any more.
    const K3DFloatVector4 &v6 = pSprite->GetVertices().GetBuffer()[6];
    EXPECT_EQ(v6.x, 25.0f);
    EXPECT_EQ(v6.y, 25.0f);
    EXPECT_EQ(v6.z, 0.0f);
    EXPECT_EQ(parent.m_nRequests, 0);

    auto *pFirst = new LoggingEffector(&log, "a", false, false);
    pSprite->AddEffector(pFirst);
    // This one would also move the vertex if it were applied. The depth of 4 expected below, not
    // 8, shows that a finished effector is left out.
    pSprite->AddEffector(new LoggingEffector(&log, "done", true, true));
    auto *pLast = new LoggingEffector(&log, "b", false, true);
    pSprite->AddEffector(pLast);
    // Adding an effector attaches it at once, with the division first and the size after it.
    EXPECT_EQ(log, (std::vector<std::string>{"a:attach 4 2 100 50", "done:attach 4 2 100 50", "b:attach 4 2 100 50"}));
    log.clear();
    // One frame makes two passes: first Update on each effector, which also drops the finished
    // ones, then Apply on those that remain, in list order.
    pSprite->UpdateFrame(20);
    // The finished one goes in that frame, without Apply; the others keep
    // their order.
    EXPECT_EQ(log,
              (std::vector<std::string>{"a:update 20", "done:update 20", "b:update 20", "a:apply 4 2", "b:apply 4 2"}));
    ASSERT_EQ(pSprite->GetEffectorCount(), 2u);
    EXPECT_EQ(pSprite->GetEffectorAt(0), pFirst);
    EXPECT_EQ(pSprite->GetEffectorAt(1), pLast);
    EXPECT_EQ(v6.z, 4.0f);
    EXPECT_GT(parent.m_nRequests, 0) << "an effector that moved a vertex invalidates";
    // Displacements never pile up: each frame starts flat.
    pSprite->UpdateFrame(20);
    EXPECT_EQ(pLast->m_flatZ, 0.0f);
    EXPECT_EQ(v6.z, 4.0f);

    // Draw builds the mesh of the displaced grid.
    pSprite->Draw(0);
    ASSERT_FALSE(pCapture->m_lists.empty());
    // Looks at the last list, the one the latest Draw has built.
    ASSERT_EQ(pCapture->m_lists.back().positions.size(), 15u);
    EXPECT_EQ(pCapture->m_lists.back().positions[6].z, 4.0f);

    // Grids without cells or beyond the largest are neither laid out nor
    // given to the effectors.
    for (int32_t nColumns : {0, 2000})
    {
        KGLSpriteWaveHighlight bare;
        bare.SetSize(100, 50);
        bare.SetDivision(2, 2);
        bare.AddEffector(new LoggingEffector(&log, "c", false, true));
        // The division setter holds its argument; a saved body could not
        // bring such a grid either, so it is planted here.
        struct Planted : KGLSpriteWaveHighlight
        {
            static void Columns(KGLSpriteWaveHighlight &s, int32_t n) { static_cast<Planted &>(s).m_nColumns = n; }
        };
        Planted::Columns(bare, nColumns);
        // Drops the line written by Attach, so that only the calls of the frame are compared. Time
        // still advances for such a grid: Update is called and Apply is not.
        log.clear();
        bare.UpdateFrame(5);
        EXPECT_EQ(log, (std::vector<std::string>{"c:update 5"})) << nColumns;
    }
    // Detached before it is deleted, so that the parent, which lives on to the end of the test,
    // keeps no pointer to it.
    parent.RemoveChild(pSprite);
    delete pSprite;
}

TEST(SpriteWaveHighlight, SavedListKeepsNullsAndSkipsRecordsThatAreNotEffectors)
{
    kglx_test::SpriteRendererHook hook;
    KGLSpriteWaveHighlight sprite;
    sprite.SetSize(40, 20);
    sprite.SetDivision(2, 1);
    Wave *pWave = new Wave;
    pWave->SetWave(K2DVector(3, 4), 7.0, 2.0, 5.0);
    // The repeat settings are given so that their absence after loading can be seen; the wave's
    // body does not store them.
    pWave->SetRepeat(Wave::RepeatRect{0, 0, 10, 10}, 2, 100.0);
    sprite.AddEffector(pWave);
    class Filled : public KGLSpriteWaveHighlight
    {
    public:
        static void PushNull(KGLSpriteWaveHighlight &s) { static_cast<Filled &>(s).m_effectors.Add(nullptr); }
    };
    Filled::PushNull(sprite);

    const std::vector<uint8_t> body = kglx_test::SavedBytes(sprite);
    KGLSpriteMeshHighlight plain;
    plain.SetSize(40, 20);
    plain.SetDivision(2, 1);
    // A plain mesh highlight of the same size and division measures the part both classes write.
    // The effector list starts right behind it with a 4-byte count.
    const size_t nMesh = kglx_test::SavedBytes(plain).size();
    ASSERT_GT(body.size(), nMesh + 4);
    EXPECT_EQ(SavedBody::GetWord(body.data() + nMesh), 2u);
    const std::vector<uint8_t> waveRecord = kglx_test::RecordOf(pWave);
    // The list is the count, the wave's full record and 4 zero bytes for the null entry, with
    // nothing between or after them.
    ASSERT_EQ(body.size(), nMesh + 4 + waveRecord.size() + 4);
    EXPECT_EQ(SavedBody::GetWord(body.data() + body.size() - 4), 0u) << "a null entry is the empty record";

    KGLSpriteWaveHighlight loaded;
    std::vector<std::string> log;
    // Three old effectors against two in the body: if loading overwrote entries instead of
    // replacing the list, the third would remain.
    loaded.AddEffector(new LoggingEffector(&log, "old", false, false));
    loaded.AddEffector(new LoggingEffector(&log, "old2", false, false));
    loaded.AddEffector(new LoggingEffector(&log, "old3", false, false));
    log.clear();
    kglx_test::FixedStream stream(body);
    ASSERT_EQ(loaded.LoadObject(&stream), 0);
    ASSERT_EQ(loaded.GetEffectorCount(), 2u);
    Wave *pLoaded = KSystem::TypedCast<Wave>(loaded.GetEffectorAt(0));
    ASSERT_NE(pLoaded, nullptr);
    EXPECT_EQ(pLoaded->GetAmplitude(), 7.0);
    EXPECT_EQ(pLoaded->GetCenter().x, 3.0);
    EXPECT_EQ(pLoaded->GetRepeatCount(), 0);
    EXPECT_EQ(loaded.GetEffectorAt(1), nullptr);
    EXPECT_TRUE(log.empty()) << "loaded effectors are not attached";

    // A record of another class is a null entry, and the load goes on.
    KGLSprite other;
    std::vector<uint8_t> mixed(body.begin(), body.begin() + nMesh);
    // A valid record of a class that can be made but is no effector. Its place is kept as null, so
    // the entries behind it do not move up.
    const std::vector<uint8_t> otherRecord = kglx_test::RecordOf(&other);
    const uint8_t three[4] = {3, 0, 0, 0};
    mixed.insert(mixed.end(), three, three + 4);
    // The wave stands between two foreign records. It loads only if the first one was read to its
    // exact end.
    mixed.insert(mixed.end(), otherRecord.begin(), otherRecord.end());
    mixed.insert(mixed.end(), waveRecord.begin(), waveRecord.end());
    mixed.insert(mixed.end(), otherRecord.begin(), otherRecord.end());
    kglx_test::FixedStream mixedStream(mixed);
    KGLSpriteWaveHighlight target;
    ASSERT_EQ(target.LoadObject(&mixedStream), 0);
    ASSERT_EQ(target.GetEffectorCount(), 3u);
    EXPECT_EQ(target.GetEffectorAt(0), nullptr);
    EXPECT_NE(KSystem::TypedCast<Wave>(target.GetEffectorAt(1)), nullptr);
    EXPECT_EQ(target.GetEffectorAt(2), nullptr);

    // A count far beyond the data ends the load at once, the records read
    // kept, without sizing the list to the count.
    std::vector<uint8_t> absurd(body.begin(), body.begin() + nMesh);
    // Read as an unsigned word this is 4294967295 entries, with a single record behind it.
    const uint8_t all[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    absurd.insert(absurd.end(), all, all + 4);
    absurd.insert(absurd.end(), waveRecord.begin(), waveRecord.end());
    kglx_test::FixedStream absurdStream(absurd);
    KGLSpriteWaveHighlight cut;
    // Made after the stream and the target, so that of this test's steps it measures the load. The
    // limit of 1 << 20 is one megabyte, far below what a list of that count would need.
    kglx_test::LargestRequest largest;
    EXPECT_EQ(cut.LoadObject(&absurdStream), 1);
    EXPECT_LT(kglx_test::LargestRequest::Largest(), 1u << 20);
    ASSERT_EQ(cut.GetEffectorCount(), 1u);
    EXPECT_NE(KSystem::TypedCast<Wave>(cut.GetEffectorAt(0)), nullptr);

    // Duplicate keeps the effectors' copies.
    std::unique_ptr<KGLObject> pCopy(sprite.Duplicate());
    KGLSpriteWaveHighlight *pDuplicate = KSystem::TypedCast<KGLSpriteWaveHighlight>(pCopy.get());
    ASSERT_NE(pDuplicate, nullptr);
    ASSERT_EQ(pDuplicate->GetEffectorCount(), 2u);
    EXPECT_NE(KSystem::TypedCast<Wave>(pDuplicate->GetEffectorAt(0)), nullptr);
    EXPECT_EQ(pDuplicate->GetEffectorAt(1), nullptr);
}

} // namespace
