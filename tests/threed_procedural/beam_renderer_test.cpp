// The beam renderer: its parameter table with the gradient families that
// follow the colour division, the enabled parameters and the document, the
// profile along the track, the beams it hands a recording buffer (against
// the shaper called on the same points), the fade, the end index, the
// lightning slices of several renderers and the refusals.
#include <gtest/gtest.h>

#include "support/controller_kinds.h"
#include "support/parameter_tables.h"
#include "tests/threed/support/recording_vertex_buffer.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/geometry/k3d_mesh_shaper.h"
#include "threed/procedural/k3d_bullet_item.h"
#include "threed/procedural/k3d_bullet_particle_controller.h"
#include "threed/procedural/k3d_bullet_render_controller.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"
#include "threed/model/k3d_vertex_buffer.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace procedural_test;
typedef K3DSceneComposer SC;
typedef K3DBulletRenderController Beam;
typedef K3DBulletItemSerializer Shots;
typedef K3DBulletItemInterface::Bullet Bullet;
// A test sets m_bReserve on its recorder before drawing into it. The primitives it then holds
// (positions, colours, uvs, indices) are what the tests compare.
typedef threed_test::RecordingVertexBuffer Recorder;

namespace {

// The row's place in this array is the parameter's index, so the order matters: color_division is
// row 27 and the gradient starts at 28. Tests below use bare numbers such as 5, 9 or 24 that count
// on this order.
const ParameterRow kBeamRows[] = {
    {L"render_target", SC::typeCommand, 0x4, L"描画ターゲット"},
    {L"shape_type", SC::typeCommand, 0x15, L"形状種別"},
    {L"u_scale", SC::typeReal, 0, L"Ｕスケール"},
    {L"v_scale", SC::typeReal, 0, L"Ｖスケール"},
    {L"v_speed", SC::typeReal, 0, L"Ｖスクロール速度"},
    {L"z_bias", SC::typeReal, 0, L"ｚバイアス"},
    {L"top_cap", SC::typeBool, 0, L"先端半球"},
    {L"tail_cap", SC::typeBool, 0, L"末端半球"},
    {L"h_division", SC::typeInteger, 0, L"周囲分割数"},
    {L"cap_division", SC::typeInteger, 0, L"半球分割数"},
    {L"top_alpha", SC::typeReal, 0, L"先端不透明度"},
    {L"tail_alpha", SC::typeReal, 0, L"末端不透明度"},
    {L"top_thickness", SC::typeReal, 0, L"ビーム先端太さ"},
    {L"head_thickness", SC::typeReal, 0, L"ビーム頭太さ"},
    {L"head_index", SC::typeInteger, 0, L"ビーム頭位置"},
    {L"tail_thickness", SC::typeReal, 0, L"テイル太さ"},
    {L"tail_index", SC::typeInteger, 0, L"テイル位置"},
    {L"end_thickness", SC::typeReal, 0, L"末端太さ"},
    {L"end_index", SC::typeInteger, 0, L"ビーム最大長"},
    {L"thunder_count", SC::typeInteger, 0x1000, L"雷本数"},
    {L"thunder_joint_amp", SC::typeReal, 0x1000, L"雷ブレ幅"},
    {L"thunder_joint", SC::typeReal, 0x1000, L"雷節長"},
    {L"thunder_wave_amp", SC::typeReal, 0x1000, L"雷振幅"},
    {L"thunder_wave_len", SC::typeReal, 0x1000, L"雷波長"},
    {L"base_color_alpha", SC::typeReal, 0x2041, L"不透明度"},
    {L"base_color_mul", SC::typeColor, 0x2001, L"色乗算"},
    {L"base_color_add", SC::typeColor, 0x2001, L"色加算"},
    {L"color_division", SC::typeInteger, 0x2011, L"色指定分割数"},
};

// The gradient rows of entries 0 .. n − 1.
void ExpectGradientRows(Beam &beam, uint32_t n)
{
    // Entry k owns four parameters from 28 + 4k on: level, alpha, multiply, add. Six entries make
    // 28 + 24 = 52. A wrong count leaves this helper at once, before it asks for names at indices
    // that may not exist, but the calling test goes on.
    ASSERT_EQ(28 + 4 * (int)n, beam.GetParameterCount());
    for (uint32_t k = 0; k < n; ++k)
    {
        const std::wstring s = std::to_wstring(k);
        // Only type and flags are taken from these rows; the names carry the entry number and are
        // built below.
        const ParameterRow rows[4] = {
            {nullptr, SC::typeReal, 0x2041, nullptr},
            {nullptr, SC::typeReal, 0x2041, nullptr},
            {nullptr, SC::typeColor, 0x2001, nullptr},
            {nullptr, SC::typeColor, 0x2001, nullptr},
        };
        const std::wstring names[4] = {L"color_level" + s, L"color_alpha" + s, L"color_mul" + s, L"color_add" + s};
        const std::wstring labels[4] = {L"分割位置[" + s + L"]", L"不透明度[" + s + L"]", L"色乗算[" + s + L"]",
                                        L"色加算[" + s + L"]"};
        for (int f = 0; f < 4; ++f)
        {
            const int i = 28 + 4 * (int)k + f;
            EXPECT_EQ(names[f], beam.GetParameterName(i)) << i;
            EXPECT_EQ(labels[f], beam.GetParameterDisplayName(i)) << i;
            EXPECT_EQ(rows[f].nType, beam.GetParameterType(i)) << i;
            EXPECT_EQ(rows[f].nFlags, beam.GetParameterFlags(i)) << i;
            // The lookup by name has to lead back to the same index, which also shows that no two
            // parameters share a name.
            EXPECT_EQ(i, beam.FindParameter(names[f].c_str())) << i;
        }
    }
}

// A bullet item with a renderer and bullets whose tracks run along x.
struct Fixture
{
    Shots shots;
    // Handed to shots by the constructor; nothing in the fixture deletes it.
    Beam *pBeam = new Beam;

    Fixture()
    {
        // The longest track added below has nTrack 10, which is eleven points, so this limit
        // leaves room for it.
        shots.SetMaxTrackCount(12);
        shots.AddController(pBeam);
        // A fixed state keeps whatever the renderer draws at random the same from run to run.
        pBeam->SetRandomState(12345);
    }
    Bullet *Add(uint32_t nTrack, float size = 2.0f)
    {
        // The bullet is never updated here; its track is written by hand so that the tests know
        // the points exactly. nTrack counts segments, so nTrack + 1 points are filled, point 0
        // being the head. Point 2, for example, is (-2, 0.4, 0), which bends the track into a
        // parabola.
        Bullet *b = shots.SpawnBullet(K3DVector(0, 0, 0), K3DVector(1, 0, 0), size, nullptr);
        b->m_trackCount = nTrack;
        for (uint32_t k = 0; k <= nTrack; ++k)
            b->Track()[k] = K3DVector(-(double)k, 0.1 * k * k, 0);
        // Position and first track point are kept equal, as the head of the track is where the
        // bullet is.
        b->m_position = b->Track()[0];
        return b;
    }
    // The beams drawn into a reserving recorder.
    void Draw(Recorder &buffer, const K3DMatrix &M = K3DMatrix(1, 1, 1), const K3DVector &T = K3DVector(0, 0, 0))
    {
        buffer.m_bReserve = true;
        // Indexing an empty vector is undefined, hence the null pointer without bullets. The
        // second GetBullets() in the call below refills the same vector with the same number of
        // elements; clear() keeps the capacity, so pp still points at the first one.
        Bullet *const *pp = shots.GetBulletCount() != 0 ? &GetBullets()[0] : nullptr;
        pBeam->DrawBeams(&buffer, nullptr, M, T, &shots, pp, (uint32_t)GetBullets().size());
    }
    std::vector<Bullet *> &GetBullets()
    {
        // The list is rebuilt at every call, so bullets added since the last one are included. It
        // lives in the member because DrawBeams receives a pointer into it.
        m_bullets.clear();
        for (uint32_t i = 0; i < shots.GetBulletCount(); ++i)
            m_bullets.push_back(shots.GetBullet(i));
        return m_bullets;
    }
    std::vector<Bullet *> m_bullets;
};

// The band the shaper builds for points, widths and alphas with the
// renderer's defaults (four entries, view (0, 0, 1)).
Recorder::Primitive ExpectedBand(Beam &beam, const std::vector<K3DFloatVector4> &points,
                                 const std::vector<float> &widths, const std::vector<uint32_t> &alphas)
{
    // The gradient is taken from the beam itself, so changes to its entries carry over, but
    // scales, offset and flags are fixed constants. The result is only comparable while the beam
    // keeps its default scales, scroll speed and bias.
    K3DMeshShaper::BandParam param{
        0, 1.0f, 1.0f, 0.0f, 0.0f, beam.GetColorEntries(), beam.GetColorDivision(), beam.GetColorLevels()};
    Recorder buffer;
    buffer.m_bReserve = true;
    K3DMeshShaper::BuildBand(&buffer, K3DFloatVector(0, 0, 1), param, (uint32_t)points.size(), points.data(),
                             widths.data(), alphas.data());
    // ASSERT_EQ cannot be used in a function that returns a value, so a failure is only recorded
    // here. The empty primitive returned below then avoids indexing an empty vector.
    EXPECT_EQ(1u, buffer.m_primitives.size());
    return buffer.m_primitives.empty() ? Recorder::Primitive{} : buffer.m_primitives[0];
}

// Compares exactly, without tolerance; the callers pass colours, which read back as whole numbers
// from 0 to 255.
void ExpectVector(const K3DVector &v, double x, double y, double z)
{
    EXPECT_EQ(x, v.x);
    EXPECT_EQ(y, v.y);
    EXPECT_EQ(z, v.z);
}

template <class T> bool SameBits(const std::vector<T> &a, const std::vector<T> &b)
{
    // Bitwise and stricter than comparing floats: 0.0 and -0.0 differ here. Empty vectors are
    // settled before memcmp, since their data() may be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

} // namespace

TEST(BeamRenderer, ParameterTableFollowsTheColourDivision)
{
    Beam fixed;
    // With no gradient entries the table ends after color_division, so it can be compared with
    // kBeamRows alone.
    fixed.SetParameterInteger(Beam::paramColorDivision, 0);
    ExpectParameterRows(fixed, 0, kBeamRows);
    Beam beam;
    ExpectGradientRows(beam, 4);
    // The default gradient.
    const double levels[4] = {0.0, 0.25, 0.5, 1.0}, alphas[4] = {1, 1, 1, 0};
    for (int k = 0; k < 4; ++k)
    {
        // Offset 0 of an entry is its level and offset 1 its alpha, so entry 3 is read at 40 and
        // 41: level 1.0, fully transparent.
        EXPECT_DOUBLE_EQ(levels[k], beam.GetParameterReal(28 + 4 * k));
        EXPECT_DOUBLE_EQ(alphas[k], beam.GetParameterReal(29 + 4 * k));
    }
    K3DVector v;
    // Index 35 is the added colour of entry 1: 28 + 4 × 1 + 3.
    beam.GetParameterVector(v, 31 + 4);
    ExpectVector(v, 0, 255, 255);
    beam.GetParameterVector(v, Beam::paramBaseColorAdd);
    ExpectVector(v, 128, 128, 128);
    EXPECT_EQ(std::wstring(L"band"), beam.GetParameterString(Beam::paramShapeType));
    EXPECT_EQ(std::wstring(L"雷設定"), beam.GetParameterGroupName(1));

    // Six entries: two zero entries and the parameters 44 to 51; a
    // sequencer of entry 4 goes with the entry.
    beam.SetParameterInteger(Beam::paramColorDivision, 6);
    ExpectGradientRows(beam, 6);
    EXPECT_EQ(0u, beam.GetColorEntries()[5].rgbMul);
    // Parameter 44 is the level of entry 4 (28 + 16), the first one that exists only with more
    // than four entries.
    EXPECT_EQ(0.0, beam.GetParameterReal(44));
    ASSERT_NE(nullptr, beam.GetOrCreateSequencer(45));
    // The pointer is held across a shrink and a regrowth on purpose; the comparison at the end is
    // of addresses, not of text.
    const wchar_t *pwszName = beam.GetParameterName(44);
    beam.SetParameterInteger(Beam::paramColorDivision, 4);
    ExpectGradientRows(beam, 4);
    // With four entries the last valid index is 43, so 44 is out of range: the read gives 0 and
    // the write must do no harm.
    EXPECT_EQ(0.0, beam.GetParameterReal(44));
    beam.SetParameterReal(44, 3.0);
    beam.SetParameterInteger(Beam::paramColorDivision, 6);
    // Growing again must not bring back the sequencer made for color_alpha4 before the shrink.
    EXPECT_EQ(nullptr, beam.GetSequencer(45));
    // The texts of the descriptors are kept, never moved.
    EXPECT_EQ(pwszName, beam.GetParameterName(44));
    EXPECT_EQ(std::wstring(L"color_level4"), pwszName);
}

TEST(BeamRenderer, DocumentValuesAreBounded)
{
    // Divisions outside 0 … 64 are ignored; lightning counts are taken
    // within 0 … 64; negative divisions and indices are stored as 0.
    Beam beam;
    // 65 and -1 lie just outside the two limits. The division stays at its default 4, and with it
    // the count of 28 + 16 = 44; no clamping to 64 or 0 takes place.
    for (int32_t n : {65, -1, 1000000})
    {
        beam.SetParameterInteger(Beam::paramColorDivision, n);
        EXPECT_EQ(4u, beam.GetColorDivision()) << n;
        EXPECT_EQ(44, beam.GetParameterCount()) << n;
    }
    beam.SetParameterInteger(Beam::paramColorDivision, 64);
    // The upper limit itself is accepted: 64 entries of four parameters are 256 more.
    EXPECT_EQ(28 + 256, beam.GetParameterCount());
    beam.SetParameterInteger(Beam::paramColorDivision, 0);
    EXPECT_EQ(28, beam.GetParameterCount());
    beam.SetParameterInteger(Beam::paramThunderCount, 1000);
    EXPECT_EQ(64, beam.GetParameterInteger(Beam::paramThunderCount));
    beam.SetParameterInteger(Beam::paramThunderCount, -3);
    EXPECT_EQ(0, beam.GetParameterInteger(Beam::paramThunderCount));
    beam.SetParameterInteger(Beam::paramHDivision, -5);
    beam.SetParameterInteger(Beam::paramCapDivision, -5);
    beam.SetParameterInteger(Beam::paramHeadIndex, -5);
    EXPECT_EQ(0, beam.GetParameterInteger(Beam::paramHDivision));
    EXPECT_EQ(0, beam.GetParameterInteger(Beam::paramCapDivision));
    EXPECT_EQ(0, beam.GetParameterInteger(Beam::paramHeadIndex));
    // Alphas clamp; colours round and clamp and keep their alpha byte.
    beam.SetParameterReal(Beam::paramTopAlpha, 3.0);
    EXPECT_EQ(1.0, beam.GetParameterReal(Beam::paramTopAlpha));
    // Set before the colour so that the last check can show the alpha byte surviving the colour's
    // write. 0.5 × 255 = 127.5 is stored as 128, hence 128 / 255 when read back; in the colour,
    // 300 becomes 255, -4 becomes 0 and 12.6 becomes 13.
    beam.SetParameterReal(Beam::paramBaseColorAlpha, 0.5);
    beam.SetParameterVector(Beam::paramBaseColorMul, K3DVector(300, -4, 12.6));
    K3DVector v;
    beam.GetParameterVector(v, Beam::paramBaseColorMul);
    ExpectVector(v, 255, 0, 13);
    EXPECT_NEAR(128 / 255.0, beam.GetParameterReal(Beam::paramBaseColorAlpha), 1e-12);
    // Unknown shape texts change nothing.
    beam.SetParameterString(Beam::paramShapeType, L"Tube");
    EXPECT_EQ(Beam::shapeBand, beam.GetShapeType());
}

TEST(BeamRenderer, EnabledParametersAndDocument)
{
    Beam band;
    // 8 and 9 are the ring and cap divisions, 24 to 26 the base colour. A band takes its colours
    // from the gradient instead, so for it z_bias (5), the division (27) and the first and last
    // gradient parameters (28 and 43) are enabled. The tube has the two sets the other way round.
    for (int i : {8, 9, 24, 25, 26})
        EXPECT_FALSE(band.IsParameterEnabled(i)) << i;
    for (int i : {5, 27, 28, 43})
        EXPECT_TRUE(band.IsParameterEnabled(i)) << i;
    Beam tube;
    tube.SetParameterString(Beam::paramShapeType, L"tube");
    for (int i : {5, 27, 28, 43})
        EXPECT_FALSE(tube.IsParameterEnabled(i)) << i;
    // The tube's caps use the cap division: it is kept for the tube.
    for (int i : {8, 9, 24, 25, 26})
        EXPECT_TRUE(tube.IsParameterEnabled(i)) << i;
    // A value other than the default, so that reading it back proves it was written to the
    // document.
    tube.SetParameterInteger(Beam::paramCapDivision, 7);
    Beam tubeRead;
    ASSERT_TRUE(ReadController(tubeRead, WrittenController(tube)));
    EXPECT_EQ(7, tubeRead.GetParameterInteger(Beam::paramCapDivision));
    EXPECT_EQ(Beam::shapeTube, tubeRead.GetShapeType());

    // Six gradient entries in the document: the division comes first, so
    // the elements of entries 4 and 5 find their parameters.
    band.SetParameterInteger(Beam::paramColorDivision, 6);
    // The three writes go to the level of entry 5 (48), its multiply colour (50) and the alpha of
    // entry 4 (45). They are valid only because the division was raised to 6 first.
    band.SetParameterReal(28 + 4 * 5, 0.75);
    band.SetParameterVector(30 + 4 * 5, K3DVector(10, 20, 30));
    band.SetParameterReal(29 + 4 * 4, 0.2);
    const std::wstring text = WrittenController(band);
    EXPECT_NE(std::wstring::npos, text.find(L"color_level5"));
    Beam bandRead;
    ASSERT_TRUE(ReadController(bandRead, text));
    EXPECT_EQ(6u, bandRead.GetColorDivision());
    EXPECT_FLOAT_EQ(0.75f, (float)bandRead.GetParameterReal(48));
    K3DVector v;
    bandRead.GetParameterVector(v, 50);
    ExpectVector(v, 10, 20, 30);
    // 0.2 × 255 is 51, so the alpha survives its storage as a byte.
    EXPECT_NEAR(51 / 255.0, bandRead.GetParameterReal(45), 1e-12);
    // Writing the read controller again must give the same text, which covers the parameters not
    // checked one by one.
    EXPECT_EQ(text, WrittenController(bandRead));
}

// ComputeProfile takes a position along the track in points, fractions allowed, and interpolates
// top to head, head to tail and tail to end. At 2.5, halfway from head 1 to tail 4, the width is 1
// - 0.1 = 0.9. At 7, halfway from tail 4 to end 10, width 0.8 and alpha 256 are both halved.
TEST(BeamRenderer, ProfileAlongTheTrack)
{
    struct Case
    {
        int32_t head, tail, end;
        double x;
        float width;
        uint32_t alpha;
    };
    // With the defaults (thicknesses 0, 1, 0.8, 0; alphas 1 and 0), then
    // segments of no length taking their end values and indices out of
    // order used in order.
    const Case cases[] = {
        {1, 4, 10, 0.0, 0.0f, 256}, {1, 4, 10, 0.5, 0.5f, 256}, {1, 4, 10, 1.0, 1.0f, 256}, {1, 4, 10, 2.5, 0.9f, 256},
        {1, 4, 10, 4.0, 0.8f, 256}, {1, 4, 10, 7.0, 0.4f, 128}, {1, 4, 10, 10.0, 0.0f, 0},  {1, 4, 10, 11.0, 0.0f, 256},
        {0, 4, 10, 0.0, 1.0f, 256}, {1, 1, 10, 1.0, 1.0f, 256}, {1, 0, 10, 0.0, 1.0f, 256}, {1, 0, 10, 5.0, 0.4f, 128},
        {5, 3, 2, 1.0, 0.5f, 256},  {5, 3, 2, 2.0, 1.0f, 256},  {5, 3, 2, 3.0, 0.0f, 256},  {0, 0, 0, 0.0, 1.0f, 256},
    };
    for (const Case &c : cases)
    {
        Beam beam;
        beam.SetParameterInteger(Beam::paramHeadIndex, c.head);
        beam.SetParameterInteger(Beam::paramTailIndex, c.tail);
        beam.SetParameterInteger(Beam::paramEndIndex, c.end);
        // Start values no case expects, so an output left unwritten shows up as a failure.
        float w = -1;
        uint32_t a = 9999;
        beam.ComputeProfile(256, c.x, w, a);
        EXPECT_NEAR(c.width, w, 1e-6) << c.head << " " << c.tail << " " << c.end << " at " << c.x;
        EXPECT_EQ(c.alpha, a) << c.head << " " << c.tail << " " << c.end << " at " << c.x;
    }
    // The fade scale and the top alpha.
    Beam beam;
    // The scale multiplies the interpolated alpha. At the top 100 × 0.5 = 50; halfway to the head
    // the alpha is 0.75, which gives 75.
    beam.SetParameterReal(Beam::paramTopAlpha, 0.5);
    float w;
    uint32_t a;
    beam.ComputeProfile(100, 0.0, w, a);
    EXPECT_EQ(50u, a);
    beam.ComputeProfile(100, 0.5, w, a);
    EXPECT_EQ(75u, a);
}

TEST(BeamRenderer, BandsEqualTheShapersOnTheTransformedTrack)
{
    Fixture f;
    f.Add(0);
    Recorder none;
    f.Draw(none);
    EXPECT_TRUE(none.m_primitives.empty()) << "an empty track draws nothing";

    // The bullet without track segments stays in the item, so each draw below also passes it
    // along, and the single primitive expected must come from this second bullet.
    Bullet *b = f.Add(5);
    // Maps (x, y, z) to (-y, x, z), a quarter turn about z. With the offset, track point 2 at (-2,
    // 0.4, 0) lands at (4.6, -2, -2). The expected points below write this out by hand, so they do
    // not depend on the matrix code.
    const K3DMatrix M(0, -1, 0, 1, 0, 0, 0, 0, 1);
    const K3DVector T(5, 0, -2);
    struct Case
    {
        int32_t end;
        uint32_t points;
        float stateTime;
        uint32_t scale;
    };
    // The whole track; the end index limiting it; an ending bullet half
    // faded (scale 128) and one past its fade-out (nothing).
    const Case cases[] = {{10, 6, -1, 256}, {3, 3, -1, 256}, {10, 6, 0.25f, 128}, {10, 0, 0.5f, 0}};
    for (const Case &c : cases)
    {
        f.pBeam->SetParameterInteger(Beam::paramEndIndex, c.end);
        // The same bullet serves all cases, so the ending flag of an earlier one has to be cleared
        // first.
        b->m_flags &= ~K3DBulletItemInterface::stateEnding;
        if (c.stateTime >= 0)
        {
            b->m_flags |= K3DBulletItemInterface::stateEnding;
            b->m_stateTime = c.stateTime;
        }
        Recorder buffer;
        f.Draw(buffer, M, T);
        // A fully faded beam must hand over no primitive at all, not an invisible one.
        if (c.points == 0)
        {
            EXPECT_TRUE(buffer.m_primitives.empty()) << c.end;
            continue;
        }
        ASSERT_EQ(1u, buffer.m_primitives.size()) << c.end;
        std::vector<K3DFloatVector4> points;
        std::vector<float> widths;
        std::vector<uint32_t> alphas;
        for (uint32_t i = 0; i < c.points; ++i)
        {
            const K3DVector &q = b->Track()[i];
            points.push_back(K3DFloatVector4(-q.y + 5, q.x, q.z - 2, 0));
            float w;
            uint32_t a;
            f.pBeam->ComputeProfile(c.scale, i, w, a);
            // 2.0 is the default size given by Fixture::Add; the profile's width is relative to
            // the bullet's size.
            widths.push_back(w * 2.0f);
            alphas.push_back(a);
        }
        const Recorder::Primitive expected = ExpectedBand(*f.pBeam, points, widths, alphas);
        // The band has seven vertices across at each track point.
        EXPECT_EQ(7u * c.points, buffer.m_primitives[0].positions.size());
        EXPECT_TRUE(SameBits(expected.positions, buffer.m_primitives[0].positions)) << c.end;
        EXPECT_TRUE(SameBits(expected.colours, buffer.m_primitives[0].colours)) << c.end;
        EXPECT_TRUE(SameBits(expected.uvs, buffer.m_primitives[0].uvs)) << c.end;
    }
}

TEST(BeamRenderer, TubesLieAtTheirRadiusAndNeedTwoRingDivisions)
{
    Fixture f;
    Bullet *b = f.Add(3, 1.5f);
    // Replaces the parabola by a straight line on the x axis, so that a vertex's distance from the
    // track is simply the length of its (y, z) part.
    for (uint32_t k = 0; k <= 3; ++k)
        b->Track()[k] = K3DVector(-(double)k, 0, 0);
    f.pBeam->SetParameterString(Beam::paramShapeType, L"tube");
    f.pBeam->SetParameterBool(Beam::paramTopCap, false);
    f.pBeam->SetParameterBool(Beam::paramTailCap, false);
    f.pBeam->SetParameterInteger(Beam::paramHDivision, 8);
    Recorder buffer;
    f.Draw(buffer);
    ASSERT_EQ(1u, buffer.m_primitives.size());
    const Recorder::Primitive &p = buffer.m_primitives[0];
    // Without caps the tube is only its rings: four track points times eight divisions. Vertex v
    // therefore belongs to ring v / 8.
    ASSERT_EQ(4u * 8u, p.positions.size());
    for (uint32_t v = 0; v < p.positions.size(); ++v)
    {
        float w;
        uint32_t a;
        f.pBeam->ComputeProfile(256, v / 8, w, a);
        const double r = std::hypot(p.positions[v].y, p.positions[v].z);
        // Ring 0 has width 0 and collapses onto the axis, ring 1 has radius 1.5, and ring 3, two
        // thirds of the way from head to tail, has about 0.867 × 1.5 = 1.3.
        EXPECT_NEAR(w * 1.5, r, 1e-5) << v;
        EXPECT_NEAR(-(double)(v / 8), p.positions[v].x, 1e-5) << v;
    }
    // One division cannot enclose a tube, so nothing is drawn instead of a degenerate mesh.
    f.pBeam->SetParameterInteger(Beam::paramHDivision, 1);
    Recorder nothing;
    f.Draw(nothing);
    EXPECT_TRUE(nothing.m_primitives.empty());
}

TEST(BeamRenderer, DrawsOnlyIntoDynamicTargets)
{
    for (const wchar_t *pwszMode : {L"dynamic", L"static"})
    {
        Fixture f;
        f.Add(4);
        K3DMeshBufferItemSerializer target;
        target.SetParameterString(K3DMeshBufferItemSerializer::paramDynamicMesh, pwszMode);
        // One material is needed for GetBuffer(0) below to have a buffer to return.
        target.SetParameterInteger(K3DMeshBufferItemSerializer::paramMaterialCount, 1);
        f.pBeam->SetRenderTarget(static_cast<SC::ItemSerializer *>(&target));
        // Runs the item's own render notification instead of calling DrawBeams, so the renderer's
        // choice of target is part of the test.
        f.shots.NotifyRenderScene(nullptr);
        const bool bDynamic = std::wstring(pwszMode) == L"dynamic";
        EXPECT_EQ(bDynamic ? 1u : 0u, target.GetBuffer(0)->GetMeshCount()) << pwszMode;
        // target is declared after the fixture and so is destroyed before it; the beam lets go of
        // it while it still exists.
        f.pBeam->SetRenderTarget(nullptr);
    }
    // A target of another class draws nothing and does not fail.
    Fixture f;
    f.Add(4);
    Shots other;
    // Shots is an item serializer too, so the pointer is accepted, but it is no mesh buffer. There
    // is nothing to compare: getting through the notification is the test.
    f.pBeam->SetRenderTarget(static_cast<SC::ItemSerializer *>(&other));
    f.shots.NotifyRenderScene(nullptr);
}

// The renderers of one item share a single ThunderInstance per bullet, and each owns a run of its
// slots starting at GetThunderBase(). With counts 2 and 3 the first has slots 0 and 1, the second
// 2 to 4, five in total.
TEST(BeamRenderer, LightningSlicesOfSeveralRenderers)
{
    Shots shots;
    shots.SetMaxTrackCount(6);
    Beam *pFirst = new Beam, *pSecond = new Beam;
    shots.AddController(pFirst);
    shots.AddController(pSecond);
    pFirst->SetParameterInteger(Beam::paramThunderCount, 2);
    pSecond->SetParameterInteger(Beam::paramThunderCount, 3);
    pFirst->SetRandomState(7);
    pSecond->SetRandomState(8);
    Bullet *b = shots.SpawnBullet(K3DVector(0, 0, 0), K3DVector(3, 1, 0), 1.0f, nullptr);
    for (int step = 0; step < 5; ++step)
        shots.K3DBulletItemInterface::Update(nullptr, K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), 1.0f / 30);
    EXPECT_EQ(0u, pFirst->GetThunderBase());
    EXPECT_EQ(2u, pSecond->GetThunderBase());
    Beam::ThunderInstance *pInstance =
        static_cast<Beam::ThunderInstance *>(shots.FindAttachment(b, &Beam::ThunderInstance::m_RuntimeClass));
    ASSERT_NE(nullptr, pInstance);
    ASSERT_EQ(5u, pInstance->GetLength());
    for (uint32_t i = 0; i < 5; ++i)
    {
        ASSERT_NE(nullptr, pInstance->GetAt(i)) << i;
        EXPECT_GT(pInstance->GetAt(i)->m_nInputCount, 1u) << i;
    }
    // One attachment for both renderers: the second one must find the first one's instance, not
    // attach another.
    EXPECT_EQ(1u, b->m_attachCount);

    // The bolts are drawn in the target's space as the plain track is: an
    // offset target moves every vertex by the offset.
    std::vector<Bullet *> bullets{b};
    Recorder atOrigin, moved;
    atOrigin.m_bReserve = moved.m_bReserve = true;
    // Only the second renderer draws, so exactly its three bolts may appear, not the five held by
    // the shared instance.
    pSecond->DrawBeams(&atOrigin, nullptr, K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), &shots, bullets.data(), 1);
    pSecond->DrawBeams(&moved, nullptr, K3DMatrix(1, 1, 1), K3DVector(0, 40, 0), &shots, bullets.data(), 1);
    ASSERT_EQ(3u, atOrigin.m_primitives.size());
    ASSERT_EQ(3u, moved.m_primitives.size());
    for (uint32_t j = 0; j < 3; ++j)
    {
        const auto &a = atOrigin.m_primitives[j].positions, &m = moved.m_primitives[j].positions;
        ASSERT_EQ(a.size(), m.size());
        for (uint32_t v = 0; v < a.size(); ++v)
        {
            EXPECT_NEAR(a[v].x, m[v].x, 1e-4);
            EXPECT_NEAR(a[v].y + 40, m[v].y, 1e-4);
        }
    }
}

TEST(BeamRenderer, ManagersAndTheClassTableCreateBothControllers)
{
    K3DCompositionManager manager;
    // Each row ties the name used in documents to the class name and the runtime class it has to
    // lead to.
    const procedural_test::ControllerKind kinds[] = {
        {L"beam_renderer", L"KovaraGL::K3DBulletRenderController", &Beam::m_RuntimeClass},
        {L"bullet_particle", L"KovaraGL::K3DBulletParticleController", &K3DBulletParticleController::m_RuntimeClass},
    };
    for (const procedural_test::ControllerKind &kind : kinds)
        procedural_test::ExpectControllerKind(manager, kind);
}

TEST(BeamRenderer, RandomBulletsBandsAndTubesAgainstTheShaper)
{
    // 200 random bullets, bands and tubes by turns, each through a random
    // rotation and offset into the target: the beam equals the shaper's on
    // the transformed points bit for bit, and a tube's body vertices lie at
    // width × size from the track's axis.
    uint32_t state = 4711;
    auto draw = [&state](double lo, double hi) {
        // The multiplication wraps in 32 bits by design. The upper 24 bits divided by 2^24 give a
        // value from 0 up to but not including 1, so draw(0, 10) cut to an integer is at most 9
        // and nTrack below runs from 1 to 10. The fixed seed lets a failing n be reproduced.
        state = state * 251u + 9685387u;
        return lo + (hi - lo) * (double)(state >> 8) / 16777216.0;
    };
    for (int n = 0; n < 200; ++n)
    {
        const bool bTube = (n & 1) != 0;
        Fixture f;
        if (bTube)
        {
            f.pBeam->SetParameterString(Beam::paramShapeType, L"tube");
            f.pBeam->SetParameterBool(Beam::paramTopCap, false);
            f.pBeam->SetParameterBool(Beam::paramTailCap, false);
        }
        const uint32_t nTrack = 1 + (uint32_t)draw(0, 10);
        const float size = (float)draw(0.2, 3.0);
        Bullet *b = f.Add(nTrack, size);
        // A straight track along a random direction with random spacing.
        const K3DVector dir(draw(-1, 1), draw(-1, 1), draw(0.3, 1));
        double t = 0;
        for (uint32_t k = 0; k <= nTrack; ++k, t += draw(0.5, 2.0))
            b->Track()[k] = K3DVector(dir.x * -t, dir.y * -t, dir.z * -t);
        K3DMatrix M(1, 1, 1);
        const double a = draw(0, 6.283);
        // Rotations keep lengths, so the tube's radius in the target is still width × size. A
        // scaling matrix would break the last check.
        M.RotateZ(std::sin(a), std::cos(a));
        M.RotateX(std::sin(2 * a), std::cos(2 * a));
        const K3DVector T(draw(-50, 50), draw(-50, 50), draw(-50, 50));
        Recorder buffer;
        f.Draw(buffer, M, T);
        // The default end index of 10 limits the beam: a track with nTrack 10 has eleven points,
        // but only ten are drawn.
        const uint32_t nPoints = std::min(nTrack + 1, 10u);
        std::vector<K3DFloatVector4> points;
        std::vector<float> widths;
        std::vector<uint32_t> alphas;
        for (uint32_t i = 0; i < nPoints; ++i)
        {
            K3DVector q;
            // The points must be rounded to float just as the renderer rounds them, because the
            // comparison below is bit for bit.
            M.TransformVector(q, b->Track()[i]);
            points.push_back(K3DFloatVector4(q.x + T.x, q.y + T.y, q.z + T.z, 0));
            float w;
            uint32_t al;
            f.pBeam->ComputeProfile(256, i, w, al);
            widths.push_back(w * size);
            alphas.push_back(al);
        }
        Recorder expected;
        expected.m_bReserve = true;
        if (bTube)
        {
            K3DMeshShaper::CappedTubeParam param;
            // These values repeat the renderer's defaults with both caps switched off above. The
            // added colour is 128 in each of its three channels, as the default base_color_add.
            // The 16 divisions are also the ring size used in the radius check.
            param.nFlags = 0;
            param.nRingDivisions = 16;
            param.nCapDivisions = 4;
            param.rCapVLength = 1.0f;
            param.nColorAdd = 0x00808080u;
            K3DFloatVector reference;
            K3DMeshShaper::GetPathReferenceAxis(nPoints, reference, points.data());
            // The alphas lie between 0 and 256, so reading the unsigned values as signed ones does
            // not change them.
            K3DMeshShaper::BuildCappedTube(&expected, param, reference, nPoints, points.data(), widths.data(),
                                           reinterpret_cast<const int32_t *>(alphas.data()));
        }
        else
            expected.m_primitives.push_back(ExpectedBand(*f.pBeam, points, widths, alphas));
        ASSERT_EQ(1u, buffer.m_primitives.size()) << n;
        ASSERT_EQ(1u, expected.m_primitives.size()) << n;
        EXPECT_TRUE(SameBits(expected.m_primitives[0].positions, buffer.m_primitives[0].positions)) << n;
        EXPECT_TRUE(SameBits(expected.m_primitives[0].colours, buffer.m_primitives[0].colours)) << n;
        EXPECT_TRUE(SameBits(expected.m_primitives[0].indices, buffer.m_primitives[0].indices)) << n;
        if (!bTube)
            continue;
        // nTrack is at least 1, so there are at least two points, and on a straight track the
        // first two give the axis for the whole tube.
        const K3DFloatVector4 &p0 = points[0];
        K3DVector axis(points[1].x - p0.x, points[1].y - p0.y, points[1].z - p0.z);
        const double len = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
        axis = K3DVector(axis.x / len, axis.y / len, axis.z / len);
        const std::vector<K3DFloatVector4> &v = buffer.m_primitives[0].positions;
        for (uint32_t k = 0; k < v.size(); ++k)
        {
            const K3DVector d(v[k].x - p0.x, v[k].y - p0.y, v[k].z - p0.z);
            const double along = d.x * axis.x + d.y * axis.y + d.z * axis.z;
            // Pythagoras: the squared distance to p0 less the squared part along the axis. For
            // rings of almost no width rounding can make this slightly negative, and max keeps the
            // square root from returning NaN.
            const double r = std::sqrt(std::max(0.0, d.x * d.x + d.y * d.y + d.z * d.z - along * along));
            // The tolerance grows with the distance along the axis, and the 50 allows for the
            // offset T, since float errors grow with the size of the coordinates.
            EXPECT_NEAR(widths[k / 16], r, 1e-5 * (1 + std::fabs(along) + 50)) << n << " vertex " << k;
        }
    }
}

TEST(BeamRenderer, BandTextureRunsWithTheBulletsAge)
{
    // The band's v offset is v_speed × the bullet's age, so the texture of
    // every bullet scrolls from its own firing.
    Fixture f;
    Bullet *b = f.Add(3);
    f.pBeam->SetParameterReal(Beam::paramVSpeed, 2.0);
    Recorder young, old;
    // Nothing updates the bullet between the two draws; only m_age is changed by hand. Any
    // difference in the uvs therefore comes from the age.
    f.Draw(young);
    b->m_age = 0.75f;
    f.Draw(old);
    ASSERT_EQ(1u, young.m_primitives.size());
    ASSERT_EQ(1u, old.m_primitives.size());
    const auto &a = young.m_primitives[0].uvs, &o = old.m_primitives[0].uvs;
    ASSERT_EQ(a.size(), o.size());
    for (size_t i = 0; i < a.size(); ++i)
    {
        EXPECT_EQ(a[i].x, o[i].x) << i;
        // 2.0 × 0.75 = 1.5 is added to v, while u has to stay exactly the same.
        EXPECT_NEAR(a[i].y + 1.5f, o[i].y, 1e-5) << i;
    }
}

TEST(BeamRenderer, BoltsFollowTheTrackAndStraightBeams)
{
    struct Case
    {
        uint32_t nFlags;
        const char *pszWhat;
    };
    // A free bullet's bolt loses its tail as the track does; a laser's is
    // rebuilt from its two points at every update.
    for (const Case &c : {Case{0, "free"}, Case{K3DBulletItemInterface::flagLaser, "laser"}})
    {
        Shots shots;
        shots.SetMaxTrackCount(3);
        // Set before the bullet is spawned, so that it already starts as a free bullet or as a
        // laser.
        shots.SetInterfaceFlags(c.nFlags);
        Beam *pBeam = new Beam;
        shots.AddController(pBeam);
        pBeam->SetParameterInteger(Beam::paramThunderCount, 1);
        pBeam->SetRandomState(5);
        Bullet *b = shots.SpawnBullet(K3DVector(0, 0, 0), K3DVector(0, 0, 30), 1.0f, nullptr);
        // At speed 30 and steps of 1/30 the bullet moves one unit per step, 20 in all. That is far
        // beyond a track limit of 3, so the free bolt has to drop old points.
        for (int step = 0; step < 20; ++step)
        {
            shots.K3DBulletItemInterface::Update(nullptr, K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), 1.0f / 30);
            Beam::ThunderInstance *pInstance =
                static_cast<Beam::ThunderInstance *>(shots.FindAttachment(b, &Beam::ThunderInstance::m_RuntimeClass));
            ASSERT_NE(nullptr, pInstance) << c.pszWhat;
            ASSERT_EQ(1u, pInstance->GetLength());
            const K3DMeshShaper::ThunderContext *pContext = pInstance->GetAt(0);
            ASSERT_NE(nullptr, pContext);
            if (c.nFlags != 0)
                EXPECT_EQ(2u, pContext->m_nInputCount) << c.pszWhat << " " << step;
            else
            {
                EXPECT_GE(pContext->m_nInputCount, 2u) << c.pszWhat << " " << step;
                // The bound has to hold through all 20 steps; a bolt that only grew at its head
                // would soon exceed it.
                EXPECT_LE(pContext->m_nInputCount, 5u) << c.pszWhat << " " << step;
            }
            // A free bolt grows at the head: its last output point is the
            // bullet's; a straight beam is built from the head backwards.
            const uint32_t iHead = c.nFlags != 0 ? 0 : pContext->m_arrayPoint.GetLength() - 1;
            const K3DFloatVector4 &head = pContext->m_arrayPoint.GetBuffer()[iHead];
            EXPECT_NEAR(b->Track()[0].z, head.z, 1e-4) << c.pszWhat << " " << step;
        }
    }
}
