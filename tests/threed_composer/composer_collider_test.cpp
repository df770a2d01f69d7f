// The collider controller: the markers of the item's model of the chosen
// kind and lead id join the collision world under the controller's flags,
// and the world's own class bits come back afterwards.
#include <gtest/gtest.h>

#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_collider.h"
#include "threed/composer/k3d_composer_model.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/scene/k3d_collision.h"

#include <string>
#include <vector>

using namespace KovaraGL;
// One test sets up a composer with a "hero" model of four sphere markers and an item in a
// composition that refers to that model by id. The collider controller is then called directly
// with the item and a recording world, once before a model is set and then for each combination of
// kind and lead id. The recording world notes the attribute bits in force at every added sphere,
// which shows both how many markers passed the filter and which flags they got.
typedef K3DSceneComposer SC;
typedef SC::ColliderController Collider;
typedef K3DModelBuffer::Marker Marker;

namespace {

// Writes down the collider flags (bits 22 and up) of every sphere added.
class FlagWorld : public K3DCollision
{
public:
    std::vector<uint32_t> m_flags;
    // The flags are not an argument of the call but state of the world, so they have to be read at
    // this moment; afterwards the controller may have changed them back.
    int32_t AddSphere(const K3DFloatVector &vCenter, float fpRadius, uint32_t nId) override
    {
        m_flags.push_back(GetAttributeBits());
        return K3DCollision::AddSphere(vCenter, fpRadius, nId);
    }
};

void AddMarker(K3DModelBuffer &model, const wchar_t *pwszId, int32_t nKind)
{
    Marker *pMarker = new Marker;
    pMarker->m_nKind = nKind;
    // The shape decides which add call the marker leads to, and the recording world counts spheres
    // only.
    pMarker->m_nShape = Marker::shapeSphere;
    pMarker->m_fpRadius = 1.0f;
    ASSERT_GE(model.SetMarker(pwszId, pMarker), 0);
}

} // namespace

TEST(ComposerCollider, MarkersOfTheKindAndLeadIdJoinTheWorld)
{
    K3DCompositionManager manager;
    SC composer(&manager);
    SC::CompositionInfo info;
    SC::Composition comp(&composer, &info, nullptr, 0);
    K3DModelBuffer *pModel = new K3DModelBuffer;
    AddMarker(*pModel, L"hand_l", Marker::kindCollider);
    AddMarker(*pModel, L"hand_r", Marker::kindCollider);
    AddMarker(*pModel, L"foot", Marker::kindCollider);
    // Shares the "hand" prefix but not the kind, so the cases below can tell the two filters
    // apart.
    AddMarker(*pModel, L"hand_eye", Marker::kindPosition);
    ASSERT_EQ(0, composer.GetAssets().AddRecord(L"hero", static_cast<K3DRenderBufferInterface *>(pModel), L"model",
                                                L"hero.mdfx", L"", nullptr));
    SC::ModelSerializer *pItem = new SC::ModelSerializer;
    ASSERT_EQ(0, comp.AddChild(&comp, pItem, L"item"));

    Collider controller;
    EXPECT_NE(0u, controller.GetFlags() & SC::Controller::flagItemCollision);
    EXPECT_TRUE(KSystem::KString(controller.GetParameterString(Collider::paramMarkerType)) == L"every_marker");
    EXPECT_EQ(16, controller.GetParameterInteger(Collider::paramColliderFlags));
    EXPECT_TRUE(KSystem::KString(controller.GetParameterName(Collider::paramLeadId)) == L"marker_lead_id");
    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(controller.GetParameterOptions(Collider::paramMarkerType, options));
    ASSERT_EQ(6u, options.GetLength());
    EXPECT_TRUE(*options.GetAt(3) == L"collider");
    EXPECT_TRUE(*options.GetAt(5) == L"every_marker");

    // No model yet: nothing is added.
    FlagWorld empty;
    // The item has no model id yet, so there are no markers to walk and the call must pass without
    // adding any.
    controller.OnItemCollision(nullptr, pItem, &empty);
    EXPECT_TRUE(empty.m_flags.empty());
    pItem->SetParameterString(SC::ModelSerializer::paramModel, L"hero");
    // The item's own collider is its collision world once built from the
    // collision model.
    EXPECT_EQ(nullptr, pItem->GetCollider());
    // The collision model is a parameter separate from the visible model; setting the latter alone
    // left GetCollider null.
    pItem->SetParameterString(SC::ModelSerializer::paramColliderModel, L"hero");
    ASSERT_TRUE(pItem->IsCollisionBuilt());
    EXPECT_EQ(static_cast<K3DCollider *>(&pItem->GetOwnCollision()), pItem->GetCollider());

    // Both filters must match. "collider" with "hand" takes hand_l and hand_r but drops foot by
    // name and hand_eye by kind, so 2; "every_marker" with "hand" adds hand_eye, so 3. The unknown
    // word "sphere" does not keep the previous "position" but falls back to "every_marker", so all
    // 4 join.
    struct Case
    {
        const wchar_t *kind;
        const wchar_t *lead;
        size_t added;
        const wchar_t *readBack;
    } cases[] = {
        {L"collider", L"", 3, L"collider"},
        {L"collider", L"hand", 2, L"collider"},
        {L"position", L"", 1, L"position"},
        {L"sphere", L"", 4, L"every_marker"},
        {L"every_marker", L"hand", 3, L"every_marker"},
    };
    for (const Case &c : cases)
    {
        // The same controller serves all cases, so every parameter is set anew each time.
        controller.SetParameterString(Collider::paramMarkerType, c.kind);
        controller.SetParameterString(Collider::paramLeadId, c.lead);
        controller.SetParameterInteger(Collider::paramColliderFlags, 0x300);
        EXPECT_TRUE(KSystem::KString(controller.GetParameterString(Collider::paramMarkerType)) == c.readBack) << c.kind;
        FlagWorld world;
        // Differs from the controller's 0x300, so a sphere added under the world's own bits would
        // show up in the flag check.
        world.SetAttributeBits(0x5);
        world.SetClassBits(0x7);
        // Taken after both setters, so it is the state that the controller has to restore.
        const uint64_t nBefore = world.GetClassWord();
        controller.OnItemCollision(nullptr, pItem, &world);
        EXPECT_EQ(c.added, world.m_flags.size()) << c.kind << " " << c.lead;
        // Exact equality: the controller's flags replace the world's 0x5 while adding and are not
        // merged with it.
        for (uint32_t nFlags : world.m_flags)
            EXPECT_EQ(0x300u, nFlags) << c.kind;
        EXPECT_EQ(nBefore, world.GetClassWord()) << c.kind;
    }
}
