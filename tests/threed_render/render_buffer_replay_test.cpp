// Replay of a render buffer into a recording renderer: the whole pass, the
// instanced pass, runs of vertex-buffer references, morph and skin
// deformation, variant states, the consumer protocol on several threads,
// instance lists, and copies of a buffer replaying as the original.
#include "base/nsl_win32.h"
#include "threed/model/k3d_material.h"
#include "threed/render/k3d_render_buffer.h"
#include "threed/render/k3d_render_buffer_variant.h"

#include "../threed/support/recording_render_context.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL;
using threed_test::RecordingRenderContext;

namespace {

using Entry = K3DRenderBuffer::PrimitiveEntry;

// Writes the diagonal and nothing else, so the result is an identity as long as a
// default-constructed matrix starts with its other elements at zero.
K3DMatrix Identity()
{
    K3DMatrix m;
    m.m00 = m.m11 = m.m22 = 1;
    return m;
}

// Point i is (i + dx, i² mod 5, i mod 3, 1): n = 3 with dx = 8 gives (8, 0, 0), (9, 1, 1) and (10,
// 4, 2). As dx moves x alone, the first vertex's x tells which list a recorded array came from.
std::vector<K3DFloatVector4> Points(uint32_t n, float dx = 0)
{
    std::vector<K3DFloatVector4> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = K3DFloatVector4((float)i + dx, (float)(i * i % 5), (float)(i % 3), 1);
    return v;
}

// Alternates (0, 0, 1) and (0, 1, 1) with w = 0. The odd ones are not of unit length, so a step
// that normalised them would show in a comparison.
std::vector<K3DFloatVector4> Normals(uint32_t n)
{
    std::vector<K3DFloatVector4> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = K3DFloatVector4(0, (float)(i & 1), 1, 0);
    return v;
}

// A renderer that keeps what it is sent: the arrays of each primitive list,
// the instance arrays of each vertex buffer and the transformations.
class Sink : public RecordingRenderContext
{
public:
    // Holds copies of the arrays, so a test can read them after the replay has returned and its
    // deformed arrays are gone or reused. The material is kept as the bare pointer, for identity
    // checks.
    struct List
    {
        int32_t kind;
        uint32_t nIndices;
        std::vector<K3DFloatVector4> positions, normals;
        std::vector<uint32_t> indices;
        K3DMaterial *pMaterial;
    };
    // iFirst and iEnd are the mesh range as it was passed. The two vectors stay empty when the
    // call brought null arrays, which is how a plain reference is told from an instanced draw.
    struct Draw
    {
        K3DVertexBufferInterface *pSource;
        int32_t iFirst, iEnd;
        std::vector<K4DFloatMatrix> matrices;
        std::vector<Color3D> colors;
    };
    std::vector<List> lists;
    std::vector<Draw> draws;
    std::vector<std::pair<K3DMatrix, K3DVector>> added, set;
    // Filled in step with set: element i of both comes from the same SetMatrixTransformation call,
    // and a call without a colour leaves a default Color3D to keep the indices aligned.
    std::vector<Color3D> setColors;
    // Answered by GetOptionalFeature (6) when present.
    const OptionalContextSet *pCurrent = nullptr;
    // Thrown from the primitive-list call when set.
    bool bThrow = false;

    // Here d is the index count and e the vertex count. Positions are copied without a null test,
    // so f must point to e elements, while normals and indices may be null. The base class's
    // result is returned, so a value set with Script reaches the buffer under test.
    int32_t AddIndexedPrimitiveList(K3DMaterial *a, uint32_t b, int32_t c, uint32_t d, uint32_t e,
                                    const K3DFloatVector4 *f, const K3DFloatVector4 *g, const K2DFloatVector *h,
                                    const Color3D *i, const uint32_t *j) override
    {
        // Thrown before anything is recorded, so a failing call leaves neither a list nor an entry
        // in m_calls.
        if (bThrow)
            throw std::runtime_error("draw");
        List list{c, d, {f, f + e}, {}, {}, a};
        if (g != nullptr)
            list.normals.assign(g, g + e);
        if (j != nullptr)
            list.indices.assign(j, j + d);
        lists.push_back(list);
        return RecordingRenderContext::AddIndexedPrimitiveList(a, b, c, d, e, f, g, h, i, j);
    }
    int32_t AddVertexBuffer(K3DMaterial *a, uint32_t b, K3DVertexBufferInterface *c, int32_t d, int32_t e, uint32_t f,
                            const K4DFloatMatrix *g, const Color3D *h) override
    {
        // The instance count f applies to both arrays, but they are tested for null separately, so
        // a draw may carry matrices without colours.
        Draw draw{c, d, e, {}, {}};
        if (g != nullptr)
            draw.matrices.assign(g, g + f);
        if (h != nullptr)
            draw.colors.assign(h, h + f);
        draws.push_back(draw);
        return RecordingRenderContext::AddVertexBuffer(a, b, c, d, e, f, g, h);
    }
    int32_t AddMatrixTransformation(const K3DMatrix &a, const K3DVector &b, const Color3D *c, int32_t d) override
    {
        added.push_back({a, b});
        return RecordingRenderContext::AddMatrixTransformation(a, b, c, d);
    }
    int32_t SetMatrixTransformation(const K3DMatrix &a, const K3DVector &b, const Color3D *c, int32_t d) override
    {
        set.push_back({a, b});
        setColors.push_back(c != nullptr ? *c : Color3D());
        return RecordingRenderContext::SetMatrixTransformation(a, b, c, d);
    }
    int32_t GetOptionalFeature(int32_t a, int32_t b, void *c, uint32_t d) override
    {
        // All three conditions must hold, the exact size included, before the set is copied out
        // and 0 returned. This path skips the base class, so the query is then not recorded in
        // m_calls.
        if (a == featureContextSet && pCurrent != nullptr && d == sizeof *pCurrent)
        {
            std::memcpy(c, pCurrent, sizeof *pCurrent);
            return 0;
        }
        // Setting the lowest bit makes the result non-zero whatever the base class answers, so the
        // buffer learns no current set from this sink and has to send its own.
        return RecordingRenderContext::GetOptionalFeature(a, b, c, d) | 1;
    }

    size_t Count(const std::string &name) const
    {
        // Compares the name together with the opening bracket, so a name that is merely the start
        // of a longer one is not counted: "SetMatrix" does not match "SetMatrixTransformation(".
        return std::count_if(m_calls.begin(), m_calls.end(),
                             [&](const std::string &s) { return s.compare(0, name.size() + 1, name + "(") == 0; });
    }
    // The calls by name only, in order.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const std::string &s : m_calls)
            names.push_back(s.substr(0, s.find('(')));
        return names;
    }
};

// A buffer whose entries can be counted in flight from outside.
class Probe : public K3DRenderBuffer
{
public:
    // While consumers are running, the value may be out of date by the time it is returned. The
    // checks for zero are therefore made after a join or after ClearBuffer.
    uint32_t InFlight() const { return m_nInFlight; }
};

// Adds one unindexed triangle list of n vertices with normals. Both arrays are locals that die on
// return, so whatever a test reads later is the buffer's own copy. A failed assertion leaves this
// helper but not the calling test.
void AddList(K3DRenderBuffer &buffer, uint32_t n, float dx = 0, K3DMaterial *pMaterial = nullptr)
{
    auto v = Points(n, dx);
    auto normals = Normals(n);
    ASSERT_EQ(0, buffer.AddIndexedPrimitiveList(pMaterial, 0, primitiveTriangle, 0, n, v.data(), normals.data(),
                                                nullptr, nullptr, nullptr));
}

TEST(RenderBufferReplay, WholePassCases)
{
    // A null target, an empty buffer and a first mesh beyond the meshes.
    K3DRenderBuffer buffer;
    Sink sink;
    // The null target is answered with 3 before the emptiness of the buffer matters; the same
    // empty buffer with a real target gives 0.
    EXPECT_EQ(3, buffer.RenderBufferTo(nullptr, 0, 0, 0, -1, 0, nullptr, nullptr));
    EXPECT_EQ(0, buffer.RenderBufferTo(&sink, 0, 0, 0, -1, 0, nullptr, nullptr));
    AddList(buffer, 3);
    AddList(buffer, 6);
    AddList(buffer, 3);
    EXPECT_EQ(0, buffer.RenderBufferTo(&sink, 0, 0, 3, -1, 0, nullptr, nullptr));
    // Covers two replays at once, as the same sink took both the empty buffer and the start at
    // mesh 3 of three. Not even a push may be sent when there is nothing to draw.
    EXPECT_TRUE(sink.m_calls.empty());

    // One option state for all three lists: feature 6 once per pass.
    EXPECT_EQ(0, buffer.RenderBufferTo(&sink, 0, 0, 0, -1, 0, nullptr, nullptr));
    EXPECT_EQ(1u, sink.Count("SetOptionalFeature"));
    EXPECT_EQ(3u, sink.lists.size());
    // Index 1 and not 0, because the query for the target's current option set comes before the
    // push.
    EXPECT_EQ("PushTransformation", sink.Names()[1]);
    EXPECT_EQ("PopTransformation", sink.Names().back());
    // None when the target's set already is the state's.
    Sink same;
    // Points into the buffer's own option state, so the buffer has to outlive the replay into this
    // sink and keep that entry meanwhile.
    same.pCurrent = &buffer.GetEntryAt(0)->pOptionState->options;
    buffer.RenderBufferTo(&same, 0, 0, 0, -1, 0, nullptr, nullptr);
    EXPECT_EQ(0u, same.Count("SetOptionalFeature"));

    // The end clipped to a range; the last non-zero add result answers.
    Sink range;
    range.Script("AddIndexedPrimitiveList", 7);
    // Range 1 to 2 is half open and selects the second mesh, the one with six vertices. The 7
    // scripted for the add call comes back as the result of the pass.
    EXPECT_EQ(7, buffer.RenderBufferTo(&range, 0, 0, 1, 2, 0, nullptr, nullptr));
    ASSERT_EQ(1u, range.lists.size());
    EXPECT_EQ(6u, range.lists[0].positions.size());

    // A hidden entry is passed over.
    buffer.EnableToRenderMesh(1, 2, false);
    Sink hidden;
    buffer.RenderBufferTo(&hidden, 0, 0, 0, -1, 0, nullptr, nullptr);
    EXPECT_EQ(2u, hidden.lists.size());
}

// Three materials cover the cases: no flag, the flag on the front, and the flag on the front with
// an enabled back face that lacks it.
TEST(RenderBufferReplay, MaskExcludesByFaceAndBackFlags)
{
    K3DMaterial plain, flagged, both;
    K3DSurfaceAttribute a;
    flagged.GetSurfaceAttribute(&a);
    a.flagsShading |= 0x10;
    // The changed attribute is reused for the third material, so its front face carries 0x10 as
    // well and the back face alone makes the difference.
    flagged.SetSurfaceAttribute(a);
    both.SetSurfaceAttribute(a);
    K3DSurfaceAttribute back = a;
    back.flagsShading &= ~(uint64_t)0x10;
    both.SetBackSurfaceAttribute(back);
    both.EnableBackSurfaceAttribute(true);
    // A list without a material has no flags to compare, so the mask cannot exclude it.
    EXPECT_FALSE(K3DRenderBuffer::IsExcludedByMask(nullptr, 0x10, 0));
    EXPECT_FALSE(K3DRenderBuffer::IsExcludedByMask(&plain, 0x10, 0));
    EXPECT_TRUE(K3DRenderBuffer::IsExcludedByMask(&flagged, 0x10, 0));
    // A back face without the flag keeps the material drawn.
    EXPECT_FALSE(K3DRenderBuffer::IsExcludedByMask(&both, 0x10, 0));
    K3DRenderBuffer buffer;
    AddList(buffer, 3, 0, &plain);
    AddList(buffer, 3, 0, &flagged);
    Sink sink;
    // The second argument is the exclusion mask. Both lists are visible, so the missing one was
    // dropped by the mask and not by its visibility.
    buffer.RenderBufferTo(&sink, 0x10, 0, 0, -1, 0, nullptr, nullptr);
    ASSERT_EQ(1u, sink.lists.size());
    EXPECT_EQ(&plain, sink.lists[0].pMaterial);
}

TEST(RenderBufferReplay, ReferencesUnderThreePositionsBecomeOneInstancedDraw)
{
    K3DRenderBuffer source;
    AddList(source, 3);
    K3DRenderBuffer buffer;
    buffer.PushTransformation();
    // Three positions with unequal gaps, so that instances in the wrong order or measured from the
    // wrong origin give different offsets.
    const float x[] = {1, 4, 9};
    for (int k = 0; k < 3; ++k)
    {
        buffer.SetMatrixTransformation(Identity(), K3DVector(x[k], 2, 0), nullptr, 0);
        // Each reference names the same source and the same range 0 to 1, which lets them join
        // into one run although the transformation changes between them.
        ASSERT_EQ(0, buffer.AddVertexBuffer(nullptr, 0, &source, 0, 1, 0, nullptr, nullptr));
        // An invisible reference inside the run is passed over.
        if (k == 1)
        {
            ASSERT_EQ(0, buffer.AddVertexBuffer(nullptr, 0, &source, 0, 1, 0, nullptr, nullptr));
            buffer.EnableToRenderMesh(2, 3, false);
        }
    }
    Sink sink;
    EXPECT_EQ(0, buffer.RenderBufferTo(&sink, 0, 0, 0, -1, 0, nullptr, nullptr));
    ASSERT_EQ(1u, sink.draws.size());
    const Sink::Draw &draw = sink.draws[0];
    EXPECT_EQ(&source, draw.pSource);
    ASSERT_EQ(3u, draw.matrices.size());
    for (int k = 0; k < 3; ++k)
    {
        // Instances are placed relative to the first reference: x = 1, 4, 9 become 0, 3, 8, and
        // the common y = 2 becomes 0. The hidden second entry at x = 4 must not add a fourth
        // matrix.
        EXPECT_EQ(x[k] - x[0], draw.matrices[k].m[0][3]);
        EXPECT_EQ(0.0f, draw.matrices[k].m[1][3]);
        EXPECT_EQ(1.0f, draw.matrices[k].m[3][3]);
        // Neither the references nor the transformation gave a colour, so each instance gets the
        // neutral multiplier with full alpha.
        EXPECT_EQ(0xFFFFFFFFu, draw.colors[k].rgbMul);
    }
    // The origin goes to the target as the transformation.
    ASSERT_FALSE(sink.set.empty());
    EXPECT_EQ(1.0, sink.set.back().second.x);
    EXPECT_EQ(2.0, sink.set.back().second.y);

    // Another range ends the run; a single reference passes its own data.
    AddList(source, 3);
    // The end of -1 differs from the 1 used before, so this reference cannot join the run. It was
    // added without instances and is sent on that way, with no matrices.
    buffer.AddVertexBuffer(nullptr, 0, &source, 0, -1, 0, nullptr, nullptr);
    Sink two;
    buffer.RenderBufferTo(&two, 0, 0, 0, -1, 0, nullptr, nullptr);
    ASSERT_EQ(2u, two.draws.size());
    EXPECT_EQ(0u, two.draws[1].matrices.size());
}

TEST(RenderBufferReplay, InstancedPassReplaysOnceAnInstance)
{
    K3DRenderBuffer buffer;
    AddList(buffer, 3);
    K4DFloatMatrix m[2];
    // The last element scales the whole matrix: divided by 2, the diagonal becomes 1 and the x
    // translation 4 becomes 2, which is what the checks on added[0] expect.
    m[0] = K4DFloatMatrix(2, 2, 2, 2);
    m[0].m[0][3] = 4;
    // A last element of 0 is taken as 1.
    m[1] = K4DFloatMatrix(1, 1, 1, 0);
    m[1].m[1][3] = 3;
    // The alpha of the multiplier becomes the transparency argument of the instance's
    // transformation: 0x80 gives 255 − 128 = 127, and 0xFF gives 0.
    const Color3D colors[2] = {Color3D(0x80FFFFFF, 0), Color3D(0xFFFFFFFF, 0x10)};
    Sink sink;
    // The add call answers 5 but the instanced pass still returns 0, unlike the plain pass, which
    // hands on the last non-zero result.
    sink.Script("AddIndexedPrimitiveList", 5);
    EXPECT_EQ(0, buffer.RenderBufferTo(&sink, 0, 0, 0, -1, 2, m, colors));
    // One instance takes nine calls. The outer push, transformation and pop belong to the
    // instance, and what lies between is a whole plain pass, so the option state is queried and
    // sent again for the second instance.
    const std::vector<std::string> expected = {
        "PushTransformation",      "AddMatrixTransformation", "GetOptionalFeature",
        "PushTransformation",      "SetOptionalFeature",      "ResetCustomShaderUniform",
        "AddIndexedPrimitiveList", "PopTransformation",       "PopTransformation"};
    std::vector<std::string> names = sink.Names();
    ASSERT_EQ(18u, names.size());
    EXPECT_EQ(expected, std::vector<std::string>(names.begin(), names.begin() + 9));
    EXPECT_EQ(expected, std::vector<std::string>(names.begin() + 9, names.end()));
    ASSERT_EQ(2u, sink.added.size());
    EXPECT_EQ(1.0, sink.added[0].first.m00);
    EXPECT_EQ(2.0, sink.added[0].second.x);
    EXPECT_EQ(1.0, sink.added[1].first.m00);
    EXPECT_EQ(3.0, sink.added[1].second.y);
    // Dividing by the last element of 0 would give infinities here.
    EXPECT_TRUE(std::isfinite(sink.added[1].first.m11));
    // Calls 1 and 10 are the two AddMatrixTransformation calls, nine apart, and the text looked
    // for is their last argument.
    EXPECT_NE(std::string::npos, sink.m_calls[1].find(", 127)"));
    EXPECT_NE(std::string::npos, sink.m_calls[10].find(", 0)"));
}

TEST(RenderBufferReplay, MorphAndSkinAtReplay)
{
    K3DRenderBuffer buffer;
    AddList(buffer, 3);
    const auto base = Points(3);
    auto target = Points(3, 8);
    // Storage for one target is allocated first, then the target is filled, and last the
    // application names it by index 0 with its weight.
    ASSERT_EQ(0, buffer.AllocateMorphing(0, 1));
    ASSERT_EQ(0, buffer.SetMorphingTargetMesh(0, 0, 3, target.data(), nullptr, nullptr, nullptr));
    const uint32_t t0 = 0;
    const float w = 0.25f;
    ASSERT_EQ(0, buffer.SetMorphingApplication(0, &t0, &w, 1));
    Sink sink;
    buffer.RenderBufferTo(&sink, 0, 0, 0, -1, 0, nullptr, nullptr);
    ASSERT_EQ(1u, sink.lists.size());
    for (int i = 0; i < 3; ++i)
    {
        // The base keeps the weight the targets leave over, 1 − 0.25 = 0.75. For vertex 2 that is
        // 2 × 0.75 + 10 × 0.25 = 4.
        EXPECT_FLOAT_EQ(base[i].x * 0.75f + target[i].x * 0.25f, sink.lists[0].positions[i].x);
        EXPECT_FLOAT_EQ(base[i].y * 0.75f + target[i].y * 0.25f, sink.lists[0].positions[i].y);
    }
    // The deformed arrays are sent, the entry's own stay.
    EXPECT_EQ(base[2].x, buffer.GetEntryAt(0)->pvVertex[2].x);

    // One bone: identity and (1, 0, 0) moves positions by +1 in x and keeps
    // the normals.
    K3DRenderBuffer skinned;
    AddList(skinned, 4);
    const std::vector<float> weights(4, 1.0f);
    const float *ppWeights[] = {weights.data()};
    // With a single bone of weight 1 on each vertex, the expected result is that bone's
    // transformation and no blend.
    ASSERT_EQ(0, skinned.SetBoneWeightMap(0, 1, ppWeights));
    K3DFloatMatrix identity;
    identity.m00 = identity.m11 = identity.m22 = 1;
    const K3DFloatVector shift(1, 0, 0);
    ASSERT_EQ(0, skinned.SetBoneMatrix(0, 1, &identity, &shift));
    Sink bones;
    skinned.RenderBufferTo(&bones, 0, 0, 0, -1, 0, nullptr, nullptr);
    ASSERT_EQ(1u, bones.lists.size());
    const auto p = Points(4);
    const auto n = Normals(4);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_FLOAT_EQ(p[i].x + 1, bones.lists[0].positions[i].x);
        EXPECT_FLOAT_EQ(p[i].y, bones.lists[0].positions[i].y);
        // The odd normals (0, 1, 1) must come out with y and z still 1, so this also shows that
        // skinning neither adds the translation to them nor rescales them to unit length.
        EXPECT_FLOAT_EQ(n[i].y, bones.lists[0].normals[i].y);
        EXPECT_FLOAT_EQ(n[i].z, bones.lists[0].normals[i].z);
    }
}

TEST(RenderBufferReplay, VariantStates)
{
    K3DRenderBuffer buffer;
    AddList(buffer, 3);
    AddList(buffer, 3);
    const std::vector<float> weights(3, 1.0f);
    const float *ppWeights[] = {weights.data(), weights.data()};
    // Mesh 1 gets two bones that both weigh 1 on each vertex, so the weights add up to 2. The
    // expected position further down depends on that sum.
    ASSERT_EQ(0, buffer.SetBoneWeightMap(1, 2, ppWeights));
    // Gives mesh 0 the target indices 0 and 1, against which the variant's applications are
    // checked.
    ASSERT_EQ(0, buffer.AllocateMorphing(0, 2));
    std::unique_ptr<K3DVertexVariantBuffer> variant(buffer.CreateVariantBuffer());
    ASSERT_NE(nullptr, variant);
    auto *pVariant = KSystem::TypedCast<K3DRenderBuffer::VariantBuffer>(variant.get());
    ASSERT_NE(nullptr, pVariant);
    EXPECT_TRUE(variant->IsKindOf(&K3DVertexVariantBuffer::m_RuntimeClass));
    EXPECT_EQ(2u, pVariant->GetEntryCount());
    // Null output arrays ask for the number of bones alone.
    EXPECT_EQ(2u, variant->GetBoneMatrix(1, 0, nullptr, nullptr));

    // The variant's own operations.
    K3DFloatMatrix m[2];
    K3DFloatVector t[2] = {K3DFloatVector(0, 5, 0), K3DFloatVector(0, 5, 0)};
    m[0].m00 = m[0].m11 = m[0].m22 = m[1].m00 = m[1].m11 = m[1].m22 = 0.5f;
    // In these setters 0 means accepted and 1 refused. Mesh 1 has two bones, so a single matrix is
    // refused and two are taken.
    EXPECT_EQ(1, variant->SetBoneMatrix(1, 1, m, t));
    EXPECT_EQ(0, variant->SetBoneMatrix(1, 2, m, t));
    // The four applications together are refused, while the first two of the same arrays are
    // accepted. The index 0xFFFFFFFF is thus a permitted target, whereas 2 lies beyond the two
    // allocated ones and is not.
    const uint32_t targets[] = {0, 0xFFFFFFFFu, 1, 0};
    const float w[] = {0.5f, 0.5f, 0.25f, 0};
    EXPECT_EQ(1, variant->SetMorphingApplication(0, targets, w, 4));
    const uint32_t bad[] = {2};
    EXPECT_EQ(1, variant->SetMorphingApplication(0, bad, w, 1));
    EXPECT_EQ(0, variant->SetMorphingApplication(0, targets, w, 2));
    uint32_t target = 9;
    float weight = 0;
    // The last argument is an index here, not a count: 1 reads the second application, and 2 is
    // past the two that were set. The preset 9 shows that the value was really written.
    EXPECT_EQ(0, variant->GetMorphingApplication(0, &target, &weight, 1));
    EXPECT_EQ(0xFFFFFFFFu, target);
    EXPECT_EQ(1, variant->GetMorphingApplication(0, &target, &weight, 2));
    EXPECT_EQ(0, variant->EnableToRenderMesh(0, 1, false));
    // The range runs to 3 while the variant has two entries, so the call is refused even though
    // its first mesh exists.
    EXPECT_EQ(1, variant->EnableToRenderMesh(1, 3, true));
    EXPECT_FALSE(variant->IsEnabledToRenderMesh(0));
    // An index outside the entries reads as not enabled instead of failing.
    EXPECT_FALSE(variant->IsEnabledToRenderMesh(5));
    K3DMaterial material;
    EXPECT_EQ(0, variant->SetMaterialToRenderMesh(1, &material));
    EXPECT_EQ(&material, variant->GetMaterialToRenderMesh(1));
    EXPECT_EQ(1, variant->SetMaterialToRenderMesh(2, &material));

    // Applied to the entries: visibility, material, bones, application.
    EXPECT_EQ(1, buffer.UpdateVertexVariant(nullptr, 0, -1));
    EXPECT_EQ(0, buffer.UpdateVertexVariant(variant.get(), 0, -1));
    EXPECT_EQ(0, buffer.GetEntryAt(0)->bVisible);
    EXPECT_EQ(&material, buffer.GetEntryAt(1)->pMaterial);
    // Element [1] is the second bone, so the whole matrix array was carried over and not just its
    // start.
    EXPECT_EQ(0.5f, buffer.GetEntryAt(1)->pBoneMatrices[1].m11);
    EXPECT_EQ(2u, buffer.GetEntryAt(0)->nApplications);
    EXPECT_EQ(1, buffer.GetEntryAt(0)->bMorphDirty);
    Sink sink;
    buffer.RenderBufferTo(&sink, 0, 0, 0, -1, 0, nullptr, nullptr);
    ASSERT_EQ(1u, sink.lists.size());
    // Two bones of weight 1 at half scale: the sum of both.
    const auto p = Points(3);
    // Vertex 2 has y = 4. Each bone gives 4 × 0.5 + 5 = 7, and the unnormalised sum is 14, that is
    // y + 10.
    EXPECT_FLOAT_EQ(p[2].y + 10, sink.lists[0].positions[2].y);
    // The change bytes stay set.
    EXPECT_EQ(1, pVariant->GetVariantEntry(1)->bBonesChanged);

    // A variant made before a mesh was added is refused.
    AddList(buffer, 3);
    // The variant still describes two entries and the buffer now has three, so nothing may be
    // applied by index.
    EXPECT_EQ(1, buffer.UpdateVertexVariant(variant.get(), 0, -1));
    // Visibility only, when the counts agree.
    std::unique_ptr<K3DVertexVariantBuffer> fresh(buffer.CreateVariantBuffer());
    fresh->EnableToRenderMesh(2, 3, false);
    // ApplyVisibilityTo belongs to the derived class, so the interface pointer has to be cast
    // first.
    KSystem::TypedCast<K3DRenderBuffer::VariantBuffer>(fresh.get())->ApplyVisibilityTo(buffer);
    EXPECT_EQ(0, buffer.GetEntryAt(2)->bVisible);
}

// Mesh info reads of a range deform exactly as the whole mesh, morph then
// skin.
TEST(RenderBufferReplay, RangeDeformationEqualsTheWholeRestricted)
{
    K3DRenderBuffer buffer;
    const uint32_t n = 9;
    // Nine vertices leave room for a range that starts after the first vertex and ends before the
    // last.
    AddList(buffer, n);
    ASSERT_EQ(0, buffer.AllocateMorphing(0, 1));
    auto target = Points(n, 3);
    ASSERT_EQ(0, buffer.SetMorphingTargetMesh(0, 0, n, target.data(), nullptr, nullptr, nullptr));
    const uint32_t t0 = 0;
    const float w = 0.4f;
    ASSERT_EQ(0, buffer.SetMorphingApplication(0, &t0, &w, 1));
    std::vector<float> w0(n), w1(n);
    // Sets both weights in one expression: w1 is i / n and w0 the rest, for i = 3 one third and
    // two thirds. They differ from vertex to vertex, so weights read from the wrong start would
    // change the result.
    for (uint32_t i = 0; i < n; ++i)
        w0[i] = 1 - (w1[i] = (float)i / n);
    const float *ppWeights[] = {w0.data(), w1.data()};
    ASSERT_EQ(0, buffer.SetBoneWeightMap(0, 2, ppWeights));
    K3DFloatMatrix m[2];
    m[0].m00 = m[0].m11 = m[0].m22 = 1;
    // The second bone turns by a quarter about z, which mixes x and y. The order of morph and skin
    // and the handling of normals thereby become visible.
    m[1].m01 = 1, m[1].m10 = -1, m[1].m22 = 1;
    const K3DFloatVector t[2] = {K3DFloatVector(1, 0, 0), K3DFloatVector(0, 0, 2)};
    ASSERT_EQ(0, buffer.SetBoneMatrix(0, 2, m, t));
    Sink sink;
    buffer.RenderBufferTo(&sink, 0, 0, 0, -1, 0, nullptr, nullptr);
    ASSERT_EQ(1u, sink.lists.size());
    std::vector<K3DFloatVector4> p(4), nn(4);
    // Zeroed first, so arrays the test does not supply stay null and are not asked for.
    K3DVertexBufferInterface::MeshInfo info{};
    info.pvVertex = p.data();
    info.pvNormal = nn.data();
    // Asks for four vertices of mesh 0 starting at vertex 3, so element i of the answer stands
    // against element 3 + i of the full replay.
    ASSERT_EQ(0, buffer.GetMeshInfoAt(info, 0, 4, 3, meshInfoApplyMorphing | meshInfoApplyBoneMatrices));
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_NEAR(sink.lists[0].positions[3 + i].x, p[i].x, 1e-5);
        EXPECT_NEAR(sink.lists[0].positions[3 + i].y, p[i].y, 1e-5);
        EXPECT_NEAR(sink.lists[0].positions[3 + i].z, p[i].z, 1e-5);
        // The source normals have x = 0, so a non-zero x comes from the second bone's turn: at
        // vertex 3, with y = 1 and weight one third, its size is one third.
        EXPECT_NEAR(sink.lists[0].normals[3 + i].x, nn[i].x, 1e-5);
    }
}

TEST(RenderBufferConsumers, TwoThreadsDrainDisjointEntriesWhileRecording)
{
    Probe buffer;
    const uint32_t nCommitted = 400;
    // Skinned entries: each consumer makes its deformed arrays in the stack
    // buffer that the recording thread fills at the same time.
    const std::vector<float> weights(3, 1.0f);
    const float *ppWeights[] = {weights.data()};
    for (uint32_t i = 0; i < nCommitted; ++i)
    {
        // The offset i gives each committed entry its own first x, 0 to 399, which serves as its
        // identity in the counts below.
        AddList(buffer, 3, (float)i);
        ASSERT_EQ(0, buffer.SetBoneWeightMap(i, 1, ppWeights));
    }
    // Commits the 400 entries. What is recorded after this point stays uncommitted, as no further
    // flush follows.
    buffer.Flush();
    std::atomic<bool> start{false};
    Sink sinks[2];
    std::vector<std::thread> threads;
    for (Sink &sink : sinks)
        threads.emplace_back([&] {
            // Holds both consumers until they exist, so that draining and recording overlap
            // instead of one thread finishing early.
            while (!start)
                std::this_thread::yield();
            // Each thread writes to its own sink, so the recording vectors need no lock; the main
            // thread reads them after the joins.
            buffer.RenderCommittedTo(&sink);
        });
    // Recording goes on while the consumers drain; only committed entries
    // are taken.
    start = true;
    // Offsets from 1000 up mark these as uncommitted, so one that was drained by mistake would be
    // recognised by its x.
    for (uint32_t i = 0; i < 50; ++i)
        AddList(buffer, 3, 1000.0f + i);
    for (std::thread &t : threads)
        t.join();
    std::set<float> seen;
    size_t nTotal = 0;
    for (const Sink &sink : sinks)
        for (const Sink::List &list : sink.lists)
        {
            seen.insert(list.positions[0].x);
            ++nTotal;
        }
    // The two checks work together: the total rules out lost entries, and the number of distinct
    // values rules out one entry drawn twice while another is missed.
    EXPECT_EQ(nCommitted, nTotal);
    EXPECT_EQ(nCommitted, seen.size());
    EXPECT_LT(*seen.rbegin(), 1000.0f);
    // The drained entries are gone and the 50 uncommitted ones remain, now counted from index 0.
    EXPECT_EQ(50u, buffer.GetMeshCount());
    // What was recorded meanwhile is intact.
    const auto p = Points(3);
    for (uint32_t i = 0; i < 50; ++i)
        for (uint32_t v = 0; v < 3; ++v)
            ASSERT_EQ(p[v].x + 1000.0f + i, buffer.GetEntryAt(i)->pvVertex[v].x);
    // Within a list x rises by 1 a vertex, so a gap other than 2 would mean that the arrays of two
    // entries were mixed in the shared stack buffer.
    for (const Sink &sink : sinks)
        for (const Sink::List &list : sink.lists)
            ASSERT_EQ(list.positions[0].x + 2, list.positions[2].x);
    EXPECT_EQ(0u, buffer.InFlight());
}

// A renderer that holds each entry for a while, so that a clear must wait.
class SlowSink : public Sink
{
public:
    // Atomic because the test's thread reads it while a consumer writes. It is raised after the
    // sleep, so an entry counts once its draw has finished.
    std::atomic<int> nDrawn{0};
    int32_t AddIndexedPrimitiveList(K3DMaterial *, uint32_t, int32_t, uint32_t, uint32_t, const K3DFloatVector4 *,
                                    const K3DFloatVector4 *, const K2DFloatVector *, const Color3D *,
                                    const uint32_t *) override
    {
        ::Sleep(20);
        ++nDrawn;
        return 0;
    }
};

TEST(RenderBufferConsumers, ClearWaitsForBothConsumersAndAThrowingOneReleases)
{
    Probe buffer;
    for (uint32_t i = 0; i < 6; ++i)
        AddList(buffer, 3, (float)i);
    buffer.Flush();
    SlowSink sinks[2];
    std::vector<std::thread> threads;
    for (SlowSink &sink : sinks)
        threads.emplace_back([&] { buffer.RenderCommittedTo(&sink); });
    // Waits until a consumer has drawn or at least taken an entry; otherwise the clear could run
    // before there was anything to wait for.
    while (sinks[0].nDrawn + sinks[1].nDrawn == 0 && buffer.InFlight() == 0)
        std::this_thread::yield();
    buffer.ClearBuffer();
    // Whatever was taken was drawn before the clear returned.
    EXPECT_EQ(0u, buffer.InFlight());
    // Taken as soon as the clear returns and compared again after the joins. A larger number then
    // would mean that an entry was still being drawn, or was taken, after the clear.
    const int nDrawn = sinks[0].nDrawn + sinks[1].nDrawn;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(nDrawn, sinks[0].nDrawn + sinks[1].nDrawn);
    EXPECT_TRUE(buffer.IsEmpty());

    // A consumer whose renderer throws still gives its entry back; the
    // thread's own boundary catches.
    AddList(buffer, 3);
    AddList(buffer, 3);
    buffer.Flush();
    Sink throwing;
    throwing.bThrow = true;
    bool bCaught = false;
    // The exception has to be caught inside the thread function, since one that leaves it ends the
    // process through std::terminate. The join orders the write of bCaught before the read.
    std::thread consumer([&] {
        try
        {
            buffer.RenderCommittedTo(&throwing);
        }
        catch (const std::exception &)
        {
            bCaught = true;
        }
    });
    consumer.join();
    EXPECT_TRUE(bCaught);
    // The entry was given back while the exception passed through RenderCommittedTo; a count left
    // at one would make a later clear wait for ever.
    EXPECT_EQ(0u, buffer.InFlight());
    std::atomic<bool> cleared{false};
    // The clear runs on its own thread so that a hang shows up as a failed check instead of
    // stopping the whole test run.
    std::thread clearing([&] {
        buffer.ClearBuffer();
        cleared = true;
    });
    // Polls every 10 ms for at most 60 seconds, so a normal run ends shortly after the clear does.
    for (const ULONGLONG nDeadline = ::GetTickCount64() + 60000; !cleared && ::GetTickCount64() < nDeadline;)
        ::Sleep(10);
    EXPECT_TRUE(cleared.load());
    if (!cleared)
    {
        // Unblock the clear so the test ends either way.
        buffer.ReleaseEntry(true);
    }
    clearing.join();
}

// The expected instance of an entry under transformation (R, t, c, tr) with
// an own instance (M, own), against the formula.
TEST(RenderBufferConsumers, InstanceListsPerThreadAndColourCombination)
{
    K3DRenderBuffer source;
    AddList(source, 3);
    K3DRenderBuffer buffer;
    buffer.PushTransformation();
    K3DMatrix R = Identity();
    // A scale in x alone, so a wrong order of multiplication or a scaled translation shows in one
    // coordinate.
    R.m00 = 2;
    const Color3D c(0x00FF8040, 0x00102030);
    buffer.SetMatrixTransformation(R, K3DVector(3, 0, 0), &c, 128);
    ASSERT_EQ(0, buffer.AddVertexBuffer(nullptr, 0, &source, 0, 1, 0, nullptr, nullptr));
    K4DFloatMatrix own(1, 1, 1, 1);
    own.m[1][3] = 5;
    const Color3D ownColor(0x80FFFFFF, 0x00010101);
    // The same source range with one instance of its own, which has to be combined with the
    // current transformation instead of replacing it.
    ASSERT_EQ(0, buffer.AddVertexBuffer(nullptr, 0, &source, 0, 1, 1, &own, &ownColor));

    std::vector<K4DFloatMatrix> matrices;
    std::vector<Color3D> colors;
    ASSERT_EQ(2u, buffer.BuildInstanceList(0, 2, K3DVector(1, 0, 0), matrices, colors));
    EXPECT_EQ(2.0f, matrices[0].m[0][0]);
    // The origin is taken off after the transformation: 3 − 1 = 2, with the scale of 2 left as it
    // is.
    EXPECT_EQ(2.0f, matrices[0].m[0][3]);
    // alpha = 256 − 128 = 128 replaces the top byte.
    EXPECT_EQ(0x80FF8040u, colors[0].rgbMul);
    EXPECT_EQ(0x00102030u, colors[0].rgbAdd);
    // E × own: the own translation (0, 5, 0) through E.
    EXPECT_EQ(5.0f, matrices[1].m[1][3]);
    // The own translation lies in y, which the x scale does not touch, so y stays 5 and x is again
    // 3 − 1 = 2.
    EXPECT_EQ(2.0f, matrices[1].m[0][3]);
    Color3D combined = c;
    combined.Combine(ownColor);
    // The product of the two alphas, with 1 added to one factor before the shift: 128 × 129 =
    // 16512, and shifted right by 8 that is 64, or 0x40.
    const uint32_t a = (0x80u * (128 + 1)) >> 8;
    // The combined colour's own top byte is masked off first, because the alpha is worked out
    // separately and would otherwise be merged with it.
    EXPECT_EQ((combined.rgbMul & 0xFFFFFF) | a << 24, colors[1].rgbMul);
    EXPECT_EQ(combined.rgbAdd, colors[1].rgbAdd);

    // Two threads building lists of the same buffer keep their own lists.
    std::atomic<int> nWrong{0};
    auto build = [&](float x) {
        std::vector<K4DFloatMatrix> m;
        std::vector<Color3D> k;
        for (int i = 0; i < 2000; ++i)
        {
            const uint32_t n = buffer.BuildInstanceList(0, 2, K3DVector(x, 0, 0), m, k);
            // With x = 1 the expected translation is 2 and with x = −7 it is 10, so a list shared
            // between the threads would show the other one's value.
            if (n != 2 || m[0].m[0][3] != (float)(3 - x) || m[1].m[0][3] != (float)(3 - x))
                ++nWrong;
        }
    };
    std::thread one(build, 1.0f), two(build, -7.0f);
    one.join();
    two.join();
    EXPECT_EQ(0, nWrong.load());
}

// Pointer arguments as tags in the order they first appear, so that two
// replays with their own arrays compare.
std::vector<std::string> Tagged(const std::vector<std::string> &calls)
{
    // One map serves the whole log, so an address keeps its tag from call to call and the pattern
    // of reuse is compared too, not just the position of pointers.
    std::map<std::string, std::string> tags;
    std::vector<std::string> out;
    // References and transformations name frozen records, shared in one
    // buffer and not in its copy: their values are compared apart.
    const std::regex pointer("&0x[0-9a-f]+|0x[0-9a-f]+");
    // For example, a call with the arguments 0x12, 0x34, 0x12 at the start of a log becomes #0,
    // #1, #0.
    for (const std::string &call : calls)
    {
        std::string line;
        auto begin = std::sregex_iterator(call.begin(), call.end(), pointer);
        size_t last = 0;
        for (auto it = begin; it != std::sregex_iterator(); ++it)
        {
            line += call.substr(last, it->position() - last);
            last = it->position() + it->length();
            // These are reduced to a bare & without a tag. The rfind with position 0 tests whether
            // the call starts with that name.
            if (it->str()[0] == '&' || call.rfind("SetMatrixTransformation", 0) == 0)
            {
                line += "&";
                continue;
            }
            auto found = tags.find(it->str());
            // The tag's number is formed before the insertion, so the first address gets #0.
            if (found == tags.end())
                found = tags.emplace(it->str(), "#" + std::to_string(tags.size())).first;
            line += found->second;
        }
        // Adds the text after the last pointer; a call without pointers comes through unchanged,
        // as last is still 0.
        out.push_back(line + call.substr(last));
    }
    return out;
}

TEST(RenderBufferCopy, CopiesReplayAsTheOriginal)
{
    // A fixed seed, so a failing mix of operations can be repeated.
    std::mt19937 random(79);
    K3DRenderBuffer a;
    K3DRenderBuffer source;
    AddList(source, 3);
    K3DMaterial material;
    // Every entry under a transformation, as every entry of a copy is.
    a.PushTransformation();
    a.SetMatrixTransformation(Identity(), K3DVector(0, 0, 0), nullptr, 0);
    for (int i = 0; i < 40; ++i)
    {
        switch (random() % 5)
        {
        case 0:
            a.SetMatrixTransformation(Identity(), K3DVector((double)(random() % 9), 0, 1), nullptr,
                                      (int32_t)(random() % 256));
            break;
        case 1:
            a.AddVertexBuffer(&material, 0, &source, 0, 1, 0, nullptr, nullptr);
            break;
        case 2: {
            auto v = Points(6, (float)i);
            const uint32_t idx[] = {0, 1, 2, 3, 4, 5};
            a.AddIndexedPrimitiveList(&material, 0, primitiveTriangle, 6, 6, v.data(), nullptr, nullptr, nullptr, idx);
            break;
        }
        case 3:
            // The levels pushed here are not popped by the test, so the copy has to cope with
            // transformations still open at different depths.
            a.PushTransformation();
            break;
        default:
            AddList(a, 4, (float)i, &material);
        }
    }
    a.SetMatrixTransformation(Identity(), K3DVector(0, 0, 0), nullptr, 0);
    Sink original;
    a.RenderBufferTo(&original, 0, 0, 0, -1, 0, nullptr, nullptr);

    // The original has already been replayed once, which leaves its entries in place; the
    // assignment further down copies from it again.
    K3DRenderBuffer b(a);
    Sink copied;
    b.RenderBufferTo(&copied, 0, 0, 0, -1, 0, nullptr, nullptr);
    // Compares names, order and plain arguments. What lies behind the pointers is compared
    // separately below, where the asserted sizes keep the indexing in range.
    EXPECT_EQ(Tagged(original.m_calls), Tagged(copied.m_calls));
    ASSERT_EQ(original.lists.size(), copied.lists.size());
    for (size_t i = 0; i < original.lists.size(); ++i)
        EXPECT_EQ(original.lists[i].positions[1].x, copied.lists[i].positions[1].x);
    ASSERT_EQ(original.set.size(), copied.set.size());
    for (size_t i = 0; i < original.set.size(); ++i)
    {
        EXPECT_EQ(original.set[i].second.x, copied.set[i].second.x);
        EXPECT_EQ(original.setColors[i].rgbMul, copied.setColors[i].rgbMul);
    }
    // The copy's render state starts afresh.
    EXPECT_EQ(0u, b.GetShaderIndex());
    // The remaining checks are on state that is not copied: priority, current options and device
    // buffer read as in a new buffer, whatever the original went through.
    EXPECT_EQ(4, b.GetOrderPriority());
    EXPECT_EQ(1.0f, b.GetCurrentOptions().pointSize);
    EXPECT_EQ((uint32_t)optionContextAll, b.GetCurrentOptions().nOptionMask);
    EXPECT_EQ(nullptr, b.FindDeviceBuffer(0));

    K3DRenderBuffer c;
    // Gives the target of the assignment an entry of its own. If it survived, the replay would
    // contain a list the original does not have.
    AddList(c, 5);
    c = a;
    Sink assigned;
    c.RenderBufferTo(&assigned, 0, 0, 0, -1, 0, nullptr, nullptr);
    EXPECT_EQ(Tagged(original.m_calls), Tagged(assigned.m_calls));
}

} // namespace
