// The indirect mesh builder: target resolution, non-mesh and missing
// targets, the colour's transparency word, invisible items and disabled
// controllers, and several builders feeding one dynamic target at their
// own places.
#include <gtest/gtest.h>

#include "support/counting_generator.h"
#include "tests/support/threed_composer/composer_test_types.h"
#include "tests/threed/support/recording_render_context.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/procedural/k3d_indirect_mesh_builder.h"

#include <algorithm>
#include <vector>

using namespace KovaraGL;
using namespace procedural_test;
// Checks how an indirect builder finds the mesh item it feeds and what its generators leave there.
// Scene sets up a composition with one mesh item and one plain item, and AddIndirect puts builders
// with a counting generator beside them. The tests set a target path, run OnPostUpdate and read
// either the generator's counters or the target's buffer. In the last test PlacementRecorder
// replays that buffer and keeps the transformations, which shows where each builder's triangle
// ends up.
typedef K3DSceneComposer SC;
typedef K3DMeshBufferItemSerializer Item;
typedef K3DIndirectMeshBuilderSerializer Indirect;

namespace {

struct Scene
{
    // The order of these members matters: composer takes the manager's address and comp takes
    // those of composer and info, and members are constructed in the order they are declared.
    K3DCompositionManager manager;
    SC composer{&manager};
    SC::CompositionInfo info;
    SC::Composition comp{&composer, &info, nullptr, 0};
    Item *pTarget = nullptr;

    Scene()
    {
        pTarget = new Item;
        EXPECT_EQ(0, comp.AddChild(&comp, pTarget, L"target"));
        EXPECT_EQ(0, comp.AddChild(&comp, new nolvix_test::ComposerTestItem, L"plain"));
    }
    // The builder joins the composition before it gets its generator. The generator comes back
    // through the reference, so a test can read its counters while the builder holds it as a
    // controller.
    Indirect *AddIndirect(const wchar_t *pwszId, CountingGenerator *&pGenerator)
    {
        Indirect *pItem = new Indirect;
        EXPECT_EQ(0, comp.AddChild(&comp, pItem, pwszId));
        pGenerator = new CountingGenerator;
        pItem->AddController(pGenerator);
        return pItem;
    }
};

// Keeps the placement of every transformation set on it.
class PlacementRecorder : public threed_test::RecordingRenderContext
{
public:
    int32_t SetMatrixTransformation(const K3DMatrix &m, const K3DVector &p, const Color3D *pColor,
                                    int32_t nTransparency) override
    {
        // The three lists grow together, so one index describes one call; the call then goes on to
        // the base class, which records as usual.
        m_matrices.push_back(m);
        m_places.push_back(p);
        m_transparencies.push_back(nTransparency);
        return RecordingRenderContext::SetMatrixTransformation(m, p, pColor, nTransparency);
    }
    std::vector<K3DMatrix> m_matrices;
    std::vector<K3DVector> m_places;
    std::vector<int32_t> m_transparencies;
};

} // namespace

TEST(IndirectMeshBuilder, TargetsResolveByPath)
{
    Scene scene;
    CountingGenerator *pGenerator = nullptr;
    Indirect *pItem = scene.AddIndirect(L"builder", pGenerator);
    // Without a path there is nothing to look up: resolving reports success and the target stays
    // null.
    EXPECT_TRUE(pItem->ResolveTarget());
    EXPECT_EQ(nullptr, pItem->GetTarget());
    pItem->SetParameterString(Indirect::paramMeshTarget, L"target");
    EXPECT_EQ(scene.pTarget, pItem->GetTarget());
    // Reading the path back by number also ties the mesh target to parameter 19.
    EXPECT_EQ(std::wstring(L"target"), pItem->GetParameterString(19));

    // A path of no item keeps the old target and is reported on attaching.
    pItem->SetParameterString(Indirect::paramMeshTarget, L"nothing");
    EXPECT_EQ(scene.pTarget, pItem->GetTarget());
    // The path still names no item although the old target is held. The result carries bit 0x2
    // when 0x2 is passed in, and lacks it when only 0x1 is.
    EXPECT_EQ(0x2, pItem->AttachControllers(static_cast<SC::ItemSerializer *>(&scene.comp), 0x2) & 0x2);
    EXPECT_EQ(0, pItem->AttachControllers(static_cast<SC::ItemSerializer *>(&scene.comp), 0x1) & 0x2);

    // The options list the mesh-buffer items only.
    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(pItem->GetParameterOptions(19, options));
    ASSERT_EQ(1u, options.GetLength());
    EXPECT_TRUE(*options.GetAt(0) == L"target");

    // A target that is no mesh-buffer item gives no output (and so no lock
    // is taken on it).
    pItem->SetParameterString(Indirect::paramMeshTarget, L"plain");
    // An existing item of the wrong kind clears the target, unlike the missing item above, which
    // left the old one in place.
    EXPECT_EQ(nullptr, pItem->GetTarget());
    pItem->OnPostUpdate(nullptr, 2);
    EXPECT_EQ(0, pGenerator->m_nGenerates.load());
    pItem->SetParameterString(Indirect::paramMeshTarget, L"");
    EXPECT_EQ(nullptr, pItem->GetTarget());
}

TEST(IndirectMeshBuilder, TransparencyWordOfTheAlpha)
{
    // The five pairs fit t = 255 - a, with one added once t reaches 128. Alpha 128 gives 127,
    // alpha 127 gives 128 + 1 = 129 and alpha 0 gives 255 + 1 = 256, so full transparency is
    // exactly 256.
    const struct
    {
        uint32_t a;
        int32_t nWord;
    } cases[] = {{255, 0}, {0, 256}, {128, 127}, {127, 129}, {1, 255}};
    // The low 24 bits are filled with a non-zero colour, so a result that depended on more than
    // the alpha byte would miss the expected word.
    for (const auto &c : cases)
        EXPECT_EQ(c.nWord, Indirect::TransparencyOfColor((c.a << 24) | 0x123456)) << c.a;
}

TEST(IndirectMeshBuilder, InvisibleItemsAndDisabledControllersGenerateNothing)
{
    Scene scene;
    CountingGenerator *pGenerator = nullptr;
    Indirect *pItem = scene.AddIndirect(L"builder", pGenerator);
    pItem->SetParameterString(Indirect::paramMeshTarget, L"target");
    // Pass 3 must leave the generator alone even for a visible, enabled builder; the single
    // generation belongs to pass 2.
    pItem->OnPostUpdate(nullptr, 3);
    EXPECT_EQ(0, pGenerator->m_nGenerates.load());
    pItem->OnPostUpdate(nullptr, 2);
    EXPECT_EQ(1, pGenerator->m_nGenerates.load());
    EXPECT_EQ(0, pGenerator->m_nUnlockedCalls.load());
    pGenerator->Disable(true);
    pItem->OnPostUpdate(nullptr, 2);
    EXPECT_EQ(1, pGenerator->m_nGenerates.load());
    // Enabled again before the drawn flag is cleared, so that the count staying at 1 can only come
    // from the flag.
    pGenerator->Disable(false);
    pItem->ModifyFlags(0, K3DSceneItem::flagDrawn);
    pItem->OnPostUpdate(nullptr, 2);
    EXPECT_EQ(1, pGenerator->m_nGenerates.load());
}

TEST(IndirectMeshBuilder, BuildersFeedOneDynamicTargetAtTheirPlaces)
{
    Scene scene;
    // Moves the target off the origin; otherwise a builder's world place and its place relative to
    // the target would be the same and the check below could not tell them apart.
    scene.pTarget->SetParameterVector(0, K3DVector(1, 1, 1));
    const K3DVector places[3] = {{10, 0, 0}, {0, 20, 0}, {-5, -5, 30}};
    Indirect *pItems[3];
    for (int i = 0; i < 3; ++i)
    {
        CountingGenerator *pGenerator = nullptr;
        const wchar_t *pwszIds[3] = {L"a", L"b", L"c"};
        pItems[i] = scene.AddIndirect(pwszIds[i], pGenerator);
        pItems[i]->SetParameterString(Indirect::paramMeshTarget, L"target");
        pItems[i]->SetParameterVector(0, places[i]);
    }
    for (int frame = 0; frame < 2; ++frame)
    {
        // Starts the target's frame before the builders add to it. The second round expects three
        // meshes again and not six, so the output of the first must be gone by then.
        scene.pTarget->PrepareFrame(nullptr);
        for (Indirect *pItem : pItems)
            pItem->OnPostUpdate(nullptr, 2);
        K3DVertexBuffer *pBuffer = scene.pTarget->GetBuffer(0);
        ASSERT_EQ(3u, pBuffer->GetMeshCount());
        // Every push was matched by a pop: the buffer is back at identity.
        K3DMatrix m;
        K3DVector p;
        pBuffer->GetMatrixTransformation(m, p, nullptr, nullptr);
        EXPECT_EQ(1.0, m.m00);
        EXPECT_EQ(0.0, p.x);
        // Replayed, each triangle comes with its builder's placement.
        PlacementRecorder context;
        pBuffer->RenderBufferTo(&context, 0, 0, 0, -1, 0, nullptr, nullptr);
        // Stops the test on a wrong count, since the loop below indexes the recorded lists.
        ASSERT_EQ(3u, context.m_places.size());
        // Builders ran in array order, so entry i belongs to builder i. The first stands at (10,
        // 0, 0) with the target at (1, 1, 1), which gives (9, -1, -1).
        for (int i = 0; i < 3; ++i)
        {
            // The builder's place in the target's space: its world place
            // less the target's.
            EXPECT_NEAR(places[i].x - 1, context.m_places[i].x, 1e-9);
            EXPECT_NEAR(places[i].y - 1, context.m_places[i].y, 1e-9);
            EXPECT_NEAR(places[i].z - 1, context.m_places[i].z, 1e-9);
            EXPECT_EQ(1.0, context.m_matrices[i].m11);
            Color3D color(0x00FFFFFFu, 0);
            pItems[i]->GetColor(color);
            // The expected word is derived from the builder's own colour, so this checks that the
            // colour reaches the transformation and not the conversion itself.
            EXPECT_EQ(Indirect::TransparencyOfColor(color.rgbMul), context.m_transparencies[i]);
        }
    }
}
