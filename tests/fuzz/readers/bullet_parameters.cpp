// Reader of bullet, battery and bullet controller elements: a document of
// a bullet item (with a bullet drawer, a beam renderer, particle, sound and
// sub-composition controllers) and batteries, read through the composer
// into a composition with a mesh-buffer target, an emitter, a sound item, a
// sub-composition item and a sphere to hit, then 60 frames of firing,
// moving, hitting, registering and drawing.  No value may crash it, the
// stored track count and volley size stay within their caps, and so do the
// beam renderer's gradient and lightning counts, with every descriptor
// naming its own parameter.  The run itself keeps volleys and tracks short so that the
// frames stay within the harness's memory budget.
#include "fuzz_text_support.h"

#include "tests/support/codec/code_stream_helpers.h"

#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/extra/k3d_particle_serializer.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/items/k3d_sound_item_serializer.h"
#include "threed/items/k3d_sub_composition_serializer.h"
#include "threed/procedural/k3d_battery_item.h"
#include "threed/procedural/k3d_bullet_item.h"
#include "threed/procedural/k3d_bullet_render_controller.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"
#include "threed/scene/k3d_collision.h"

#include <string>
#include <vector>

using CodecTest::MemoryInput;
using Fuzz::FromText;
using KovaraGL::K3DBatteryItemSerializer;
using KovaraGL::K3DBulletItemInterface;
using KovaraGL::K3DBulletItemSerializer;
using KovaraGL::K3DBulletRenderController;
using KovaraGL::K3DSceneComposer;
using KSystem::KXMLDocument;

namespace {

// Read builds a small composition by hand, parses the input as a document, and lets the composer
// create and read an item for each of the first elements under the doc root. Bullet items and
// batteries are sorted into two lists, checked against their caps as stored, and then cut down
// further for the run. In each frame the batteries fire before the bullets move, so the two lists
// work on shared tracks. The beam renderers are checked last, after they have been used.
class BulletParameterReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "bullet and battery parameters"; }
    uint32_t SeedNumber() const override { return 0xB0117E7; }
    uint32_t ShortCount() const override { return 200; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // The two batteries cover an interval of 2 and one of 0, an ordered scatter and a random
        // one, both naming the same bullet item.
        seeds.push_back(Fuzz::MakeSeed(
            "bullets with drawer and batteries",
            FromText("<doc><bullet id=\"shots\"><enable_collider value=\"true\"/><collider_classes value=\"65\"/>"
                     "<enable_collision value=\"true\"/><collision_classes value=\"4\"/>"
                     "<collider_track_count value=\"2\"/><collider_radius value=\"0.2\"/>"
                     "<enable_pierce value=\"false\"/><enable_direction value=\"false\"/>"
                     "<enable_laser value=\"false\"/><enable_multi_hit value=\"true\"/>"
                     "<max_track_count value=\"4\"/><bullet_life value=\"0.5\"/><beam_max_length value=\"20\"/>"
                     "<bullet_fadeout value=\"0.25\"/><hit_interval value=\"0.05\"/><transparency value=\"0.5\"/>"
                     "<controllers><bullet_drawer><render_target value=\"target\"/>"
                     "<render_position value=\"1.5\"/><render_zoom value=\"2\"/><enable_rot value=\"true\"/>"
                     "<rot_for_dir value=\"true\"/><rot_for_angle value=\"0 1 0\"/><rot_axis value=\"x\"/>"
                     "<rot_speed value=\"90\"/></bullet_drawer></controllers></bullet>"
                     "<battery id=\"gun\"><bullet_item value=\"shots\"/><interval value=\"2\"/>"
                     "<fire_count value=\"5\"/><scatter_type value=\"odd_x_way\"/><direction value=\"1 0 0\"/>"
                     "<sub_direction value=\"0 1 0\"/><speed value=\"30\"/><thickness value=\"0.5\"/>"
                     "<scatter_angle value=\"10\"/><cone_angle value=\"20\"/></battery>"
                     "<battery id=\"beam\"><bullet_item value=\"shots\"/><interval value=\"0\"/>"
                     "<fire_count value=\"3\"/><scatter_type value=\"cone_3d_random\"/>"
                     "<direction value=\"0 0 1\"/><speed value=\"5\"/></battery></doc>")));
        // The second beam renderer sets thunder_count to 0, the lower end, beside the first one's
        // 2. Both controllers write to the same target, and the sub-composition's drop_interval of
        // 0 is an edge value as well.
        seeds.push_back(Fuzz::MakeSeed(
            "bullets with the beam, particle, sound and sub-composition controllers",
            FromText("<doc><bullet id=\"shots\"><max_track_count value=\"6\"/><bullet_life value=\"0.3\"/>"
                     "<enable_collider value=\"true\"/><controllers>"
                     "<beam_renderer><render_target value=\"target\"/><shape_type value=\"band\"/>"
                     "<head_index value=\"1\"/><tail_index value=\"4\"/><end_index value=\"10\"/>"
                     "<color_division value=\"6\"/><color_level5 value=\"0.75\"/>"
                     "<color_mul5 value=\"10 20 30\"/><thunder_count value=\"2\"/></beam_renderer>"
                     "<beam_renderer><render_target value=\"target\"/><shape_type value=\"tube\"/>"
                     "<h_division value=\"8\"/><cap_division value=\"3\"/><thunder_count value=\"0\"/>"
                     "</beam_renderer>"
                     "<bullet_particle><particle_target value=\"sparks\"/><timing value=\"flight\"/>"
                     "<gen_count value=\"30\"/><gen_count_by_thickness value=\"1\"/>"
                     "<dir_type value=\"hit_reflect\"/><use_color value=\"true\"/>"
                     "<color_alpha value=\"0.5\"/></bullet_particle>"
                     "<bullet_sound><fire_sound value=\"snd\"/><hit_sound value=\"snd\"/>"
                     "<fire_volume value=\"0.5\"/></bullet_sound>"
                     "<bullet_subcomp><bullet_subcomp value=\"fx\"/><drop_subcomp value=\"fx\"/>"
                     "<drop_interval value=\"0\"/><drop_rnd_pos value=\"1 2 3\"/>"
                     "<drop_rnd_zoom value=\"0.5\"/><drop_rnd_angle1 value=\"10 20 30\"/>"
                     "</bullet_subcomp></controllers></bullet>"
                     "<battery id=\"gun\"><bullet_item value=\"shots\"/><interval value=\"2\"/>"
                     "<fire_count value=\"3\"/><direction value=\"1 0 0\"/><speed value=\"30\"/>"
                     "</battery></doc>")));
    }
    // The beam renderer's counts within their caps, and every descriptor
    // naming its own parameter (a freed text would not be found again).
    static void CheckBeam(K3DBulletRenderController &beam, Fuzz::Check &check)
    {
        check.Expect(beam.GetColorDivision() <= K3DBulletRenderController::maxColorDivision,
                     "a colour division above the cap");
        check.Expect(beam.GetThunderCount() <= K3DBulletRenderController::maxThunderCount,
                     "a lightning count above the cap");
        // There are 28 fixed descriptors and four for each colour division: a division of 6 gives
        // 52, and 0 gives 28. A change to the renderer's parameter list has to be followed here.
        check.Expect(beam.GetParameterCount() == 28 + 4 * (int)beam.GetColorDivision(),
                     "gradient descriptors out of step with the division");
        for (int i = 0; i < beam.GetParameterCount(); ++i) {
            const wchar_t *pwszName = beam.GetParameterName(i);
            // Looking the name up must lead back to the same index, so two descriptors sharing a
            // name fail as well as a lost one.
            check.Expect(pwszName != nullptr && beam.FindParameter(pwszName) == i, "a descriptor lost its name");
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KovaraGL::K3DCompositionManager manager;
        // A fixed state makes random scatter and random drops repeat for the same input.
        manager.GetRandomGenerator().SetState(12345);
        K3DSceneComposer composer(&manager);
        K3DSceneComposer::CompositionInfo info;
        info.SetFrameRate(60, 1);
        K3DSceneComposer::Composition comp(&composer, &info, nullptr, 0);
        // The pointer is kept because the frame loop empties this target itself. The four names
        // given to the children are the ones the seeds' controllers refer to, so renaming one here
        // would leave those references without an item.
        KovaraGL::K3DMeshBufferItemSerializer *pTarget = new KovaraGL::K3DMeshBufferItemSerializer;
        comp.AddChild(&comp, pTarget, L"target");
        comp.AddChild(&comp, new KovaraGL::K3DParticleSerializer, L"sparks");
        comp.AddChild(&comp, new KovaraGL::K3DSoundItemSerializer, L"snd");
        comp.AddChild(&comp, new KovaraGL::K3DSubCompositionSerializer, L"fx");

        MemoryInput stream(input);
        KXMLDocument document;
        Fuzz::QuietParserErrors errors;
        // The result is not looked at: a document that breaks off part way is still used for as
        // much as was read, provided a doc element came out of it.
        document.ReadDocument(stream, &errors);
        KXMLDocument *pRoot = document.GetChild(L"doc");
        if (pRoot == nullptr)
            return;
        std::vector<K3DBulletItemSerializer *> shots;
        std::vector<K3DBatteryItemSerializer *> guns;
        // At most eight children are looked at, which bounds the items one input can create. Nodes
        // that are not elements are skipped but still use up a place.
        for (uint32_t i = 0; i < pRoot->GetChildCount() && i < 8; ++i) {
            KXMLDocument *pChild = pRoot->GetChildAt(i);
            if (pChild == nullptr || pChild->GetNodeType() != KXMLDocument::nodeElement)
                continue;
            KSystem::KString strTag = pChild->GetTag();
            const std::wstring tag = KovaraGL::ComposerText(strTag);
            // Any tag the composer knows gives an item, not just bullet and battery; the others
            // join the composition but enter neither list.
            K3DSceneComposer::ItemSerializer *pItem = composer.CreateItem(tag.c_str());
            if (pItem == nullptr)
                continue;
            // The item reads its parameters before it becomes a child, and its id is then taken
            // from what it read.
            pItem->ReadXML(&composer, &comp, &comp, pChild);
            const wchar_t *pwszId = pItem->GetId();
            std::wstring id = pwszId != nullptr && *pwszId != 0 ? pwszId : L"item";
            // The index makes ids unique even when the input repeats one: shots, gun and beam
            // become shots0, gun1 and beam2. It is a single digit, since i stays below 8, and the
            // four fixed children end in none, so they cannot clash either.
            id += std::to_wstring(i);
            // An item the composition did not accept must not enter the lists, which the frames
            // below work through.
            if (comp.AddChild(&comp, pItem, id.c_str()) != 0)
                continue;
            if (auto *p = KSystem::TypedCast<K3DBulletItemSerializer>(pItem))
                shots.push_back(p);
            if (auto *p = KSystem::TypedCast<K3DBatteryItemSerializer>(pItem))
                guns.push_back(p);
        }
        // The ids carry the element's index, so the batteries are pointed
        // at the first bullet item directly.
        for (K3DBatteryItemSerializer *p : guns) {
            // The stored count is checked before the next line lowers it; in the other order the
            // check could not fail. A count of 5 is kept and one of 1000 becomes 16.
            check.Expect(p->GetFireCount() <= K3DBatteryItemSerializer::maxFireCount, "a volley above the cap");
            p->SetFireCount((int32_t)(p->GetFireCount() < 16 ? p->GetFireCount() : 16));
            // All batteries feed the first bullet item, and without one they run with no bullet
            // item set here. Further bullet items are still updated, but get no shots from these
            // batteries.
            if (!shots.empty())
                p->SetBulletItem(shots[0], L"shots");
        }
        for (K3DBulletItemSerializer *p : shots) {
            // Both ends of the stored count are checked before it is cut to 16 for the run.
            check.Expect(p->GetMaxTrackCount() <= K3DBulletItemInterface::maxTrackCountLimit,
                         "a track count above the cap");
            check.Expect(p->GetMaxTrackCount() >= 1, "a track count of 0 was stored");
            if (p->GetMaxTrackCount() > 16)
                p->SetMaxTrackCount(16);
            // Attaching waits until the document's items are all in the composition and the track
            // count has its final value.
            p->AttachComposition(
                KSystem::TypedCast<KSystem::KObject>(static_cast<K3DSceneComposer::ItemSerializer *>(&comp)));
        }
        KovaraGL::K3DCollision world;
        // The sphere lies on the positive x axis, the direction 1 0 0 in which the seeds' gun
        // batteries fire.
        world.AddSphere(K3DFloatVector(5, 0, 0), 1, 0);
        // Sixty steps of 0.016 add up to 0.96, more than the bullet_life of 0.5 and 0.3 in the
        // seeds, so bullets also run out during the run.
        for (int frame = 0; frame < 60; ++frame) {
            // The frame's start empties what the beams wrote into the
            // target, as the scene's does.
            pTarget->PrepareFrame(nullptr);
            // The batteries take the step as 16 and the bullets as 0.016f; the two must be changed
            // together to keep firing and flight in step.
            for (K3DBatteryItemSerializer *p : guns)
                p->Update(nullptr, 16);
            for (K3DBulletItemSerializer *p : shots) {
                // The qualified name selects the interface's Update, which takes the collision
                // world and a transform, and bypasses any override.
                p->K3DBulletItemInterface::Update(&world, K3DMatrix(1, 1, 1), K3DVector(0, 0, 0), 0.016f);
                // A new, empty collision set for each bullet item and frame keeps registered
                // colliders out of world, so bullets meet the sphere and not one another.
                KovaraGL::K3DCollision registered;
                p->OnItemCollision(nullptr, &registered);
                p->OnPostUpdate(nullptr, 2);
            }
        }
        // This comes after the frames, so descriptors damaged while drawing would show too.
        // Controllers of other kinds give null from the cast and are passed over.
        for (K3DBulletItemSerializer *p : shots)
            for (int i = 0; i < p->GetControllerCount(); ++i)
                if (auto *pBeam = KSystem::TypedCast<K3DBulletRenderController>(p->GetControllerAt(i)))
                    CheckBeam(*pBeam, check);
    }
};

// The class is local to this unit, so this object is what makes it known to the harness.
Fuzz::Registration<BulletParameterReader> s_bulletParameters;

} // namespace
