// The model's markers and cloth entries: their XML reading and writing
// (kept elements, kinds, shapes, defaults, replacement, instances), the
// collision shapes made of markers (class bits, transformations, shapes)
// with hits against the collision world, and the marker spheres.
#include "tests/support/threed_scene/recording_collision_builder.h"
#include "threed/anim/k3d_model_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace KovaraGL;
using threed_test::RecordingCollisionBuilder;

namespace {

using KSystem::KXMLDocument;
typedef K3DModelBuffer::Marker Marker;
typedef K3DModelBuffer::ClothInfo ClothInfo;

// The document's root element of the text (null when it does not parse).
struct Parsed
{
    // pRoot points into this document, so it is valid only as long as the Parsed object lives.
    KXMLDocument document;
    KXMLDocument *pRoot = nullptr;
    explicit Parsed(const wchar_t *pwszText)
    {
        EXPECT_EQ(0, document.ParseText(pwszText, nullptr));
        // Parsing puts the elements below a document node, so the root element is its first child.
        pRoot = document.GetChildCount() != 0 ? document.GetChildAt(0) : nullptr;
    }
};

// A missing attribute gives an empty text, so a comparison with an expected value fails instead of
// reading through null. Missing and empty look the same here; where that matters, the tests ask
// for the attribute's index.
std::wstring Text(const KSystem::KString *pText)
{
    return pText != nullptr && pText->GetBuffer() != nullptr ? std::wstring(pText->GetBuffer()) : std::wstring();
}

// Seven children, six of them with an id, and the ids are deliberately not in sorted order.
// Unknown tag, unknown shape, unknown attribute and nested child each occur, and most fields are
// left out so that their defaults show.
const wchar_t kMarkers[] = L"<markers>"
                           L"<collision id='c1' shape='cube' collider_index='3' q0='0.5' x='1.25' sz='4' "
                           L"ref_bone='arm' extra='keep'><note a='1'/></collision>"
                           L"<unknown_tag id='u1' shape='hexagon' radius='2'/>"
                           L"<effector shape='tube'/>"
                           L"<position id='p1' length='3'/>"
                           L"<bone_collider id='b1' shape='tube'/>"
                           L"<collider id='k1' collider_index='99999999999'/>"
                           L"<effector id='e1' dx='1' dy='2' dz='3'/>"
                           L"</markers>";

// The table is expected in the order of the ids, whatever the order in the document: "b1" comes
// first although it is the fifth child.
TEST(ModelBufferMarkers, ReadTakesKindsShapesAndDefaults)
{
    K3DModelBuffer model;
    Parsed xml(kMarkers);
    ASSERT_NE(nullptr, xml.pRoot);
    EXPECT_EQ(0, model.ReadMarkersXML(*xml.pRoot));
    // The child without an id is skipped.
    ASSERT_EQ(6u, model.GetMarkerCount());
    // "u1" has neither a known tag nor a known shape and falls back to a position and a sphere;
    // "k1", "e1" and "p1" get the sphere because they name no shape.
    const struct
    {
        const wchar_t *pwszId;
        int32_t nKind, nShape;
    } cases[] = {
        {L"b1", Marker::kindBoneCollider, Marker::shapeTube}, {L"c1", Marker::kindCollision, Marker::shapeCube},
        {L"e1", Marker::kindEffector, Marker::shapeSphere},   {L"k1", Marker::kindCollider, Marker::shapeSphere},
        {L"p1", Marker::kindPosition, Marker::shapeSphere},   {L"u1", Marker::kindPosition, Marker::shapeSphere},
    };
    for (uint32_t i = 0; i < 6; ++i)
    {
        EXPECT_EQ(std::wstring(cases[i].pwszId), model.GetMarkerEntryAt(i)) << i;
        const Marker *p = model.GetMarkerAt(i);
        EXPECT_EQ(cases[i].nKind, p->m_nKind) << i;
        EXPECT_EQ(cases[i].nShape, p->m_nShape) << i;
    }
    const Marker &c1 = *model.FindMarker(L"c1");
    EXPECT_EQ(3, c1.m_iCollider);
    // Within a group of numbers each attribute counts alone: "q0" is given and read while "q1"
    // keeps 0, and "sz" is 4 while the x scale keeps 1.
    EXPECT_EQ(0.5f, c1.m_q[0]);
    EXPECT_EQ(0.0f, c1.m_q[1]);
    EXPECT_EQ(1.25f, c1.m_position[0]);
    EXPECT_EQ(4.0f, c1.m_scale[2]);
    EXPECT_EQ(1.0f, c1.m_scale[0]);
    EXPECT_EQ(1.0f, c1.m_direction[2]);
    EXPECT_EQ(std::wstring(L"arm"), c1.m_strRefBone.GetBuffer());
    // Defaults where nothing is given; a collider index beyond 32 bits
    // keeps the default.
    const Marker &p1 = *model.FindMarker(L"p1");
    EXPECT_EQ(-1, p1.m_iCollider);
    EXPECT_EQ(1.0f, p1.m_fpRadius);
    EXPECT_EQ(3.0f, p1.m_fpLength);
    EXPECT_EQ(0u, p1.m_strRefBone.GetLength());
    EXPECT_EQ(-1, model.FindMarker(L"k1")->m_iCollider);
    EXPECT_EQ(2.0f, model.FindMarker(L"e1")->m_direction[1]);
}

TEST(ModelBufferMarkers, WriteKeepsUnknownAttributesAndChildren)
{
    K3DModelBuffer model;
    Parsed xml(kMarkers);
    ASSERT_EQ(0, model.ReadMarkersXML(*xml.pRoot));
    // Both markers are changed after reading, so the output must come from the fields and not from
    // the element that was read.
    model.FindMarker(L"c1")->m_fpRadius = 0.75f;
    model.FindMarker(L"u1")->m_nKind = Marker::kindEffector;
    KXMLDocument out;
    // The target starts with another tag and an attribute, to show that writing renames it and
    // clears what it held.
    out.SetTag(L"old");
    out.SetAttribute(L"stale", L"1");
    EXPECT_EQ(0, model.WriteMarkersXML(out));
    EXPECT_EQ(std::wstring(L"markers"), out.GetTag().GetBuffer());
    EXPECT_EQ(-1, out.FindAttributeIndex(L"stale"));
    ASSERT_EQ(6u, out.GetChildCount());
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(std::wstring(model.GetMarkerEntryAt(i)), Text(out.GetChildAt(i)->GetAttribute(L"id"))) << i;
    KXMLDocument &c1 = *out.GetChildAt(1);
    EXPECT_EQ(std::wstring(L"collision"), c1.GetTag().GetBuffer());
    // The marker type has no field for "extra" or for the note, so they can come back only from
    // the element kept at reading.
    EXPECT_EQ(std::wstring(L"keep"), Text(c1.GetAttribute(L"extra")));
    EXPECT_NE(nullptr, c1.GetChild(L"note"));
    EXPECT_EQ(std::wstring(L"cube"), Text(c1.GetAttribute(L"shape")));
    // 0.75 has an exact binary form, so the comparison with a double can be exact after the way
    // through text.
    EXPECT_EQ(0.75, c1.GetAttrReal(L"radius"));
    EXPECT_EQ(3, c1.GetAttrInteger(L"collider_index"));
    EXPECT_EQ(std::wstring(L"arm"), Text(c1.GetAttribute(L"ref_bone")));
    // Every field is written, also those left at their defaults; the tag
    // follows the kind.
    KXMLDocument &u1 = *out.GetChildAt(5);
    EXPECT_EQ(std::wstring(L"effector"), u1.GetTag().GetBuffer());
    EXPECT_EQ(std::wstring(L"sphere"), Text(u1.GetAttribute(L"shape")));
    // These 17 names cover four quaternion parts, three each of position, direction and scale, two
    // lengths, the bone and the collider index. "u1" had only an id, a shape and a radius when it
    // was read.
    for (const wchar_t *pwszName : {L"q0", L"q1", L"q2", L"q3", L"x", L"y", L"z", L"dx", L"dy", L"dz", L"sx", L"sy",
                                    L"sz", L"radius", L"length", L"ref_bone", L"collider_index"})
        EXPECT_GE(u1.FindAttributeIndex(pwszName), 0) << std::wstring(pwszName).size();
    EXPECT_EQ(2.0, u1.GetAttrReal(L"radius"));

    // A marker made in code with a kind that has no name: an element all
    // the same, kept tag or none.
    Marker *pMade = new Marker;
    pMade->m_nKind = 9;
    // The id sorts behind "u1", so the new marker is written as child 6. SetMarker answers a
    // negative number on failure, hence the check for at least 0.
    ASSERT_GE(model.SetMarker(L"z", pMade), 0);
    model.FindMarker(L"k1")->m_nKind = 9;
    ASSERT_EQ(0, model.WriteMarkersXML(out));
    // This marker was not read from a document, so there is no tag to keep and "position" is used.
    // "k1", with the same unnamed kind, keeps the "collider" it was read with.
    EXPECT_EQ(std::wstring(L"position"), out.GetChildAt(6)->GetTag().GetBuffer());
    EXPECT_EQ(KXMLDocument::nodeElement, out.GetChildAt(6)->GetNodeType());
    EXPECT_EQ(std::wstring(L"collider"), out.GetChildAt(3)->GetTag().GetBuffer());
}

TEST(ModelBufferMarkers, ReadingAnIdAgainReplacesAndInstancesUseTheBase)
{
    K3DModelBuffer base;
    Parsed xml(kMarkers);
    ASSERT_EQ(0, base.ReadMarkersXML(*xml.pRoot));
    // Kept for its address alone. The marker behind it is replaced below, so it must not be read
    // through after that.
    const Marker *pOld = base.FindMarker(L"c1");
    // A new marker from the defaults reads the element.
    Parsed again(L"<markers><effector id='c1' radius='7'/><position id='n1'/></markers>");
    ASSERT_EQ(0, base.ReadMarkersXML(*again.pRoot));
    // "c1" is replaced in place and "n1" is added: 6 + 1 = 7. Markers not named in the second
    // document stay, as "p1" shows below.
    EXPECT_EQ(7u, base.GetMarkerCount());
    const Marker *pNew = base.FindMarker(L"c1");
    EXPECT_NE(pOld, pNew);
    EXPECT_EQ(Marker::kindEffector, pNew->m_nKind);
    // Nothing of the old marker shows through: the cube is a sphere again and the collider index 3
    // is back at -1.
    EXPECT_EQ(Marker::shapeSphere, pNew->m_nShape);
    EXPECT_EQ(7.0f, pNew->m_fpRadius);
    EXPECT_EQ(-1, pNew->m_iCollider);
    EXPECT_EQ(1.0f, base.FindMarker(L"p1")->m_fpRadius);

    // An instance reads into its base's table and writes from it.
    K3DModelBuffer instance;
    // The instance shares the base's tables, so the base must stay alive while the instance is
    // used.
    ASSERT_EQ(0, instance.CreateInstanceOf(&base));
    Parsed more(L"<markers><position id='i1'/></markers>");
    ASSERT_EQ(0, instance.ReadMarkersXML(*more.pRoot));
    EXPECT_NE(nullptr, base.FindMarker(L"i1"));
    KXMLDocument out;
    ASSERT_EQ(0, instance.WriteMarkersXML(out));
    // The base's seven markers and "i1", which was read through the instance.
    EXPECT_EQ(8u, out.GetChildCount());
    Parsed cloth(L"<cloth_entries><cloth_info id='skirt'/></cloth_entries>");
    ASSERT_EQ(0, instance.ReadClothEntriesXML(*cloth.pRoot));
    EXPECT_EQ(1u, base.GetClothEntryCount());
}

TEST(ModelBufferMarkers, ClothEntriesReadWithDefaultsAndWrite)
{
    K3DModelBuffer model;
    // Of the four children two are taken: "other" has the wrong tag, and the last one has no id.
    Parsed xml(L"<cloth_entries>"
               L"<cloth_info id='plain'/>"
               L"<cloth_info id='set' control_type='bone'>"
               L"<material attenuation='0.25' frame_per_sec='30'/><material attenuation='0.75'/>"
               L"<bone_gen_param bone_phys_material='silk' weft_per_thread='4' mesh_max_div='3' weft_reach='2.5' "
               L"mesh_unit='1.5'/></cloth_info>"
               L"<other id='x'/><cloth_info/>"
               L"</cloth_entries>");
    ASSERT_EQ(0, model.ReadClothEntriesXML(*xml.pRoot));
    // Only "cloth_info" children with an id.
    ASSERT_EQ(2u, model.GetClothEntryCount());
    const ClothInfo &plain = *model.FindClothEntry(L"plain");
    const float defaults[10] = {0.9f, 0.1f, 0.3f, 0.5f, 1.2f, 0.5f, 0.5f, 0.9f, 0.001f, 60.0f};
    // Walks the material as ten floats in a row. This depends on attenuation being the first
    // member and on nothing but floats following it; a reordered or inserted member breaks this
    // loop and SameCloth below.
    const float *pValues = &plain.m_material.attenuation;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(defaults[i], pValues[i]) << i;
    EXPECT_EQ(2, plain.m_nWeftsPerThread);
    EXPECT_EQ(2, plain.m_nMeshMaxDivision);
    EXPECT_EQ(10.0f, plain.m_fpWeftReach);
    EXPECT_EQ(5.0f, plain.m_fpMeshUnit);
    const ClothInfo &set = *model.FindClothEntry(L"set");
    // The first "material" child.
    EXPECT_EQ(0.25f, set.m_material.attenuation);
    EXPECT_EQ(30.0f, set.m_material.fps);
    EXPECT_EQ(0.1f, set.m_material.shrinkable);
    EXPECT_EQ(std::wstring(L"silk"), set.m_strBonePhysMaterial.GetBuffer());
    EXPECT_EQ(4, set.m_nWeftsPerThread);
    EXPECT_EQ(3, set.m_nMeshMaxDivision);
    EXPECT_EQ(2.5f, set.m_fpWeftReach);
    EXPECT_EQ(1.5f, set.m_fpMeshUnit);

    // The control type: a listed name sets it, any other text keeps it.
    ClothInfo info;
    // The value 5 has no name, so it serves twice: it shows that "rope" does not change the type,
    // and then that an unnamed type is not written.
    info.m_nControlType = 5;
    info.m_strBonePhysMaterial = L"old";
    Parsed rope(L"<cloth_info control_type='rope'><bone_gen_param/></cloth_info>");
    info.ReadClothInfoXML(*rope.pRoot);
    EXPECT_EQ(5, info.m_nControlType);
    // A "bone_gen_param" without the material's name empties it.
    EXPECT_EQ(0u, info.m_strBonePhysMaterial.GetLength());
    // Writing a value without a name removes the attribute.
    KXMLDocument element;
    element.SetTag(L"cloth_info");
    // The attribute is put there first, so that its removal can be told from its merely not being
    // written.
    element.SetAttribute(L"control_type", L"bone");
    info.WriteClothInfoXML(element);
    EXPECT_EQ(-1, element.FindAttributeIndex(L"control_type"));
    info.m_nControlType = ClothInfo::controlBone;
    info.WriteClothInfoXML(element);
    EXPECT_EQ(std::wstring(L"bone"), Text(element.GetAttribute(L"control_type")));
    // The children are reused, not added again.
    info.WriteClothInfoXML(element);
    // Three writes into the same element leave one "material" and one "bone_gen_param".
    EXPECT_EQ(2u, element.GetChildCount());
    KXMLDocument *pMaterial = element.GetChild(L"material");
    ASSERT_NE(nullptr, pMaterial);
    EXPECT_EQ(10u, pMaterial->GetAttributeCount());
    // The "rope" element had no "material" child, so the default of 60 was kept and is written.
    EXPECT_EQ(60.0, pMaterial->GetAttrReal(L"frame_per_sec"));

    KXMLDocument out;
    ASSERT_EQ(0, model.WriteClothEntriesXML(out));
    EXPECT_EQ(std::wstring(L"cloth_entries"), out.GetTag().GetBuffer());
    ASSERT_EQ(2u, out.GetChildCount());
    EXPECT_EQ(std::wstring(L"cloth_info"), out.GetChildAt(1)->GetTag().GetBuffer());
    // "plain" sorts before "set", which makes "set" child 1.
    EXPECT_EQ(std::wstring(L"set"), Text(out.GetChildAt(1)->GetAttribute(L"id")));
    EXPECT_EQ(std::wstring(L"bone"), Text(out.GetChildAt(1)->GetAttribute(L"control_type")));
}

bool SameMarker(const Marker &a, const Marker &b)
{
    // The floats are compared exactly. The round trip below is meant to bring back the same
    // values, so a tolerance would hide digits lost in the text.
    bool same = a.m_nKind == b.m_nKind && a.m_nShape == b.m_nShape && a.m_iCollider == b.m_iCollider &&
                a.m_fpRadius == b.m_fpRadius && a.m_fpLength == b.m_fpLength && a.m_strRefBone == b.m_strRefBone;
    for (int i = 0; i < 4; ++i)
        same = same && a.m_q[i] == b.m_q[i];
    for (int i = 0; i < 3; ++i)
        same = same && a.m_position[i] == b.m_position[i] && a.m_direction[i] == b.m_direction[i] &&
               a.m_scale[i] == b.m_scale[i];
    return same;
}

bool SameCloth(const ClothInfo &a, const ClothInfo &b)
{
    const float *pa = &a.m_material.attenuation, *pb = &b.m_material.attenuation;
    bool same = a.m_nControlType == b.m_nControlType && a.m_strBonePhysMaterial == b.m_strBonePhysMaterial &&
                a.m_nWeftsPerThread == b.m_nWeftsPerThread && a.m_nMeshMaxDivision == b.m_nMeshMaxDivision &&
                a.m_fpWeftReach == b.m_fpWeftReach && a.m_fpMeshUnit == b.m_fpMeshUnit;
    // Compares the material as ten consecutive floats, with the same dependence on the member
    // layout as in the test of the defaults.
    for (int i = 0; i < 10; ++i)
        same = same && pa[i] == pb[i];
    return same;
}

TEST(ModelBufferMarkers, RoundTripThroughText)
{
    K3DModelBuffer model;
    for (int n = 0; n < 5; ++n)
    {
        Marker *p = new Marker;
        // Kinds 0 to 4 must each have a tag of their own to come back, since a new marker with an
        // unnamed kind is written as "position".
        p->m_nKind = n;
        p->m_nShape = n % 3;
        // The indices are -1, 2, 5, 8 and 11, so "no collider" makes the round trip too.
        p->m_iCollider = n * 3 - 1;
        for (int i = 0; i < 4; ++i)
            p->m_q[i] = 0.1f * (float)(n + i) + 1.0f / 3.0f;
        for (int i = 0; i < 3; ++i)
        {
            p->m_position[i] = (float)n * 1e-3f + (float)i / 7.0f;
            p->m_direction[i] = -(float)i / 9.0f;
            // Large values with small differences, 100000 to 100002, next to a radius near 1e-9: a
            // fixed number of decimals would turn the radius into 0.
            p->m_scale[i] = 1e5f + (float)i;
        }
        p->m_fpRadius = 1e-9f * (float)(n + 1);
        p->m_fpLength = 123456.789f;
        // Odd markers carry a name outside ASCII and even ones an empty name, which must come back
        // as empty.
        p->m_strRefBone = n % 2 != 0 ? L"骨" : L"";
        ASSERT_GE(model.SetMarker((L"m" + std::to_wstring(n)).c_str(), p), 0);
        ClothInfo *pInfo = new ClothInfo;
        pInfo->m_material.hardness = 0.7f / (float)(n + 1);
        pInfo->m_strBonePhysMaterial = L"cloth";
        pInfo->m_nMeshMaxDivision = n;
        pInfo->m_fpMeshUnit = 2.0f / 3.0f;
        ASSERT_GE(model.SetClothEntry((L"c" + std::to_wstring(n)).c_str(), pInfo), 0);
    }
    KXMLDocument root;
    root.SetTag(L"model");
    // Both groups are written below a common root, so the text holds one document and the readers
    // are given elements inside it, not a root.
    KXMLDocument *pMarkers = root.GetOrAddElement(L"markers");
    KXMLDocument *pCloth = root.GetOrAddElement(L"cloth_entries");
    ASSERT_EQ(0, model.WriteMarkersXML(*pMarkers));
    ASSERT_EQ(0, model.WriteClothEntriesXML(*pCloth));
    KSystem::KString text;
    ASSERT_EQ(0, root.ToString(text));

    Parsed xml(text.GetBuffer());
    ASSERT_NE(nullptr, xml.pRoot);
    K3DModelBuffer copy;
    ASSERT_EQ(0, copy.ReadMarkersXML(*xml.pRoot->GetChild(L"markers")));
    ASSERT_EQ(0, copy.ReadClothEntriesXML(*xml.pRoot->GetChild(L"cloth_entries")));
    ASSERT_EQ(model.GetMarkerCount(), copy.GetMarkerCount());
    ASSERT_EQ(model.GetClothEntryCount(), copy.GetClothEntryCount());
    // One index serves both tables, because each holds five entries; the counts were compared just
    // before.
    for (uint32_t i = 0; i < model.GetMarkerCount(); ++i)
    {
        EXPECT_EQ(std::wstring(model.GetMarkerEntryAt(i)), copy.GetMarkerEntryAt(i));
        EXPECT_TRUE(SameMarker(*model.GetMarkerAt(i), *copy.GetMarkerAt(i))) << i;
        EXPECT_TRUE(SameCloth(*model.GetClothInfoAt(i), *copy.GetClothInfoAt(i))) << i;
    }
}

// Shapes ---------------------------------------------------------------------

Marker *AddMarker(K3DModelBuffer &model, const wchar_t *pwszId, int32_t nShape, int32_t iCollider = -1)
{
    Marker *p = new Marker;
    p->m_nShape = nShape;
    p->m_iCollider = iCollider;
    // The marker is handed to the model and not deleted here. The returned pointer lets a test go
    // on changing the fields after the marker has been entered.
    model.SetMarker(pwszId, p);
    return p;
}

TEST(ModelBufferMarkers, ShapeClassBitFromBaseAndColliderIndex)
{
    // Bit 17, which no case expects as its result, so a class that was left alone cannot be
    // mistaken for a computed one.
    const uint32_t kStart = 0x20000;
    // The bit is base plus collider index, taken modulo 32 when the sum is too large: 20 + 15 = 35
    // gives bit 3, and INT32_MAX + 15 gives bit 14. The class is left for the indices -1 and 16,
    // for the negative sums, and for the sums 22 and 31.
    const struct
    {
        int32_t c, index;
        int32_t nBit; // -1: the class is left
    } cases[] = {
        {0, 0, 0},    {0, 15, 15}, {5, 10, 15},  {10, 11, 21},        {10, 12, -1}, {20, 15, 3},
        {-3, 5, 2},   {32, 1, 1},  {0, 16, -1},  {0, -1, -1},         {-32, 5, -1}, {-10, 5, -1},
        {-32, 0, -1}, {31, 0, -1}, {64, 15, 15}, {INT32_MAX, 15, 14},
    };
    for (const auto &c : cases)
    {
        K3DModelBuffer model;
        Marker *p = AddMarker(model, L"m", Marker::shapeSphere, c.index);
        RecordingCollisionBuilder builder;
        builder.SetClassBits(kStart);
        // The answer is the class before the call and not the one the shape was given.
        EXPECT_EQ(kStart, model.AddMarkerShape(builder, *p, c.c)) << c.c << " " << c.index;
        ASSERT_EQ(1u, builder.m_shapes.size());
        EXPECT_EQ(c.nBit < 0 ? kStart : 1u << c.nBit, builder.m_shapes[0].nClassBits) << c.c << " " << c.index;
        // The builder has its old class again afterwards, so a shape added later does not inherit
        // the marker's bit.
        EXPECT_EQ(kStart, builder.GetClassBits());
    }
}

TEST(ModelBufferMarkers, ShapesUnderTheBoneAndTheirOwnTransform)
{
    K3DModelBuffer model;
    K3DModelBoneSpace *pArm = new K3DModelBoneSpace;
    // Two steps are needed: SetBone makes the bone findable by the name a marker refers to, and
    // AddSpace places it below the root.
    model.SetBone(L"arm", pArm);
    model.GetBoneRoot().AddSpace(pArm);
    pArm->SetLocalPosition(K3DVector(10, 0, 0));

    // A sphere on the bone with the unnormalised quaternion (2, 0, 0, 0):
    // Q = 4 I, times diag(scale).
    Marker *pSphere = AddMarker(model, L"s", Marker::shapeSphere);
    pSphere->m_q[0] = 2;
    pSphere->m_scale[0] = 1, pSphere->m_scale[1] = 2, pSphere->m_scale[2] = 3;
    pSphere->m_position[0] = 1, pSphere->m_position[1] = 2, pSphere->m_position[2] = 3;
    pSphere->m_fpRadius = 0.5f;
    pSphere->m_strRefBone = L"arm";
    {
        RecordingCollisionBuilder builder;
        model.AddMarkerShape(builder, *pSphere, 0);
        // The bone's matrix comes first and the marker's applies within it. The x translation is
        // therefore 10 + 1 = 11; the other way round it would be 4 * 10 + 1 = 41.
        EXPECT_EQ((std::vector<std::string>{"push", "matrix", "matrix", "sphere", "pop"}), builder.m_calls);
        const auto &shape = builder.m_shapes.at(0);
        EXPECT_DOUBLE_EQ(4, shape.matrix.m00);
        EXPECT_DOUBLE_EQ(8, shape.matrix.m11);
        EXPECT_DOUBLE_EQ(12, shape.matrix.m22);
        EXPECT_DOUBLE_EQ(11, shape.vTranslation.x);
        EXPECT_DOUBLE_EQ(3, shape.vTranslation.z);
        // Radius and centre are passed without scale or position, since both are already in the
        // matrix; applying them here too would count them twice.
        EXPECT_EQ(0.5f, shape.fpRadius);
        EXPECT_EQ(0.0f, shape.vCenter.x);
    }
    // A bone that is not there adds no transformation.
    pSphere->m_strRefBone = L"missing";
    {
        RecordingCollisionBuilder builder;
        model.AddMarkerShape(builder, *pSphere, 0);
        EXPECT_EQ((std::vector<std::string>{"push", "matrix", "sphere", "pop"}), builder.m_calls);
        // Without the bone's offset of 10, only the marker's own x is left.
        EXPECT_DOUBLE_EQ(1, builder.m_shapes.at(0).vTranslation.x);
    }
    // A cube turned a quarter about Z: Q alone, the scale as half extents.
    const float h = (float)std::sqrt(0.5);
    Marker *pCube = AddMarker(model, L"c", Marker::shapeCube);
    pCube->m_q[0] = h, pCube->m_q[3] = h;
    pCube->m_scale[0] = 2, pCube->m_scale[1] = 3, pCube->m_scale[2] = 4;
    {
        RecordingCollisionBuilder builder;
        model.AddMarkerShape(builder, *pCube, 0);
        EXPECT_EQ((std::vector<std::string>{"push", "matrix", "box", "pop"}), builder.m_calls);
        const auto &shape = builder.m_shapes.at(0);
        EXPECT_NEAR(-1, shape.matrix.m01, 1e-6);
        EXPECT_NEAR(1, shape.matrix.m10, 1e-6);
        EXPECT_NEAR(0, shape.matrix.m00, 1e-6);
        // The z scale of 4 does not appear in the matrix, unlike for a sphere; it goes into the
        // box size.
        EXPECT_NEAR(1, shape.matrix.m22, 1e-6);
        EXPECT_EQ(2.0f, shape.vSize.x);
        EXPECT_EQ(4.0f, shape.vSize.z);
    }
    // Tubes: the unit direction times the length; a zero direction stays
    // zero.
    Marker *pTube = AddMarker(model, L"t", Marker::shapeTube);
    pTube->m_direction[0] = 0, pTube->m_direction[1] = 0, pTube->m_direction[2] = 2;
    pTube->m_fpLength = 3;
    pTube->m_fpRadius = 0.25f;
    // With direction (0, 0, 2) and length 3 the far end is at 3 and not at 6, so the direction is
    // normalised first. The second pass gives a direction of length zero, for which a plain
    // division would yield values that are not finite.
    for (const float dz : {2.0f, 0.0f})
    {
        pTube->m_direction[2] = dz;
        RecordingCollisionBuilder builder;
        model.AddMarkerShape(builder, *pTube, 0);
        EXPECT_EQ((std::vector<std::string>{"push", "matrix", "tube", "pop"}), builder.m_calls);
        const auto &shape = builder.m_shapes.at(0);
        ASSERT_EQ(2u, shape.points.size());
        EXPECT_EQ(0.0f, shape.points[0].z);
        EXPECT_EQ(dz != 0 ? 3.0f : 0.0f, shape.points[1].z);
        EXPECT_TRUE(std::isfinite(shape.points[1].x));
        EXPECT_EQ(0.25f, shape.fpRadius);
    }
    // A shape without a name adds nothing.
    Marker *pOther = AddMarker(model, L"o", 7);
    RecordingCollisionBuilder builder;
    model.AddMarkerShape(builder, *pOther, 0);
    // Push and pop stay paired even when no shape lies between them.
    EXPECT_EQ((std::vector<std::string>{"push", "pop"}), builder.m_calls);
}

TEST(ModelBufferMarkers, RegisteredShapesAreHitInsideOnly)
{
    K3DModelBuffer model;
    Marker *pSphere = AddMarker(model, L"s", Marker::shapeSphere);
    // The radius keeps its default of 1, so the sphere spans x from 4 to 6: 5.9 is a hit and 6.2
    // is not.
    pSphere->m_position[0] = 5;
    Marker *pCube = AddMarker(model, L"c", Marker::shapeCube);
    pCube->m_position[1] = 5;
    pCube->m_scale[1] = 2;
    Marker *pTube = AddMarker(model, L"t", Marker::shapeTube);
    pTube->m_position[2] = 5;
    // The z part must be cleared, because a marker's default direction points along z.
    pTube->m_direction[0] = 1, pTube->m_direction[2] = 0;
    pTube->m_fpLength = 2;
    pTube->m_fpRadius = 0.5f;
    K3DCollision world;
    // Kind -1 and a null prefix set no condition, so the three markers are registered, here in a
    // real collision world.
    EXPECT_EQ(3u, model.AddMarkerShapes(world, -1, nullptr, 0, nullptr));
    // Each point lies at least 0.1 from a surface, so the small radius of the query cannot change
    // an answer. (2.4, 0, 5) is 0.4 beyond the tube's end and still a hit, which shows that the
    // ends are rounded.
    const struct
    {
        K3DVector p;
        bool fHit;
    } cases[] = {
        {{5.9, 0, 0}, true},
        {{6.2, 0, 0}, false},
        {{5, 0.9, 0}, true},
        // The cube's scale is its half extents: (1, 2, 1) about (0, 5, 0).
        {{0.9, 6.9, 0}, true},
        {{0, 7.2, 0}, false},
        {{1.2, 5, 0}, false},
        {{0, 3.1, -0.9}, true},
        // The tube runs from (0, 0, 5) to (2, 0, 5) with radius 0.5.
        {{1, 0, 5.4}, true},
        {{2.4, 0, 5}, true},
        {{2.7, 0, 5}, false},
        {{1, 0, 5.7}, false},
        {{-0.6, 0, 5}, false},
        {{0, -10, 0}, false},
    };
    for (const auto &c : cases)
    {
        K3DCollision::HitInfo hit;
        EXPECT_EQ(c.fHit, world.HitTestPoint(c.p, 0.001f, hit)) << c.p.x << " " << c.p.y << " " << c.p.z;
    }
}

TEST(ModelBufferMarkers, AddMarkerShapesByPrefixAndKind)
{
    K3DModelBuffer model;
    // The ids try the edges of a prefix match on "abc": the same text, longer ones, a shorter one,
    // one with the text further in, and an empty one.
    const struct
    {
        const wchar_t *pwszId;
        int32_t nKind;
    } markers[] = {{L"abc", 2}, {L"abc1", 2}, {L"abcdef", 3}, {L"ab", 2}, {L"xabc", 2}, {L"", 2}};
    for (const auto &m : markers)
        AddMarker(model, m.pwszId, Marker::shapeSphere, 1)->m_nKind = m.nKind;
    // A marker must pass both conditions. With "abc", three ids match; kind 2 leaves "abc" and
    // "abc1", kind 3 leaves "abcdef". An empty prefix acts like a null one.
    const struct
    {
        int32_t nKind;
        const wchar_t *pwszPrefix;
        uint32_t nAdded;
    } cases[] = {{-1, L"abc", 3},  {2, L"abc", 2}, {3, L"abc", 1},  {4, L"abc", 0},
                 {-1, nullptr, 6}, {-1, L"", 6},   {2, nullptr, 5}, {-1, L"abcdefg", 0}};
    for (const auto &c : cases)
    {
        RecordingCollisionBuilder builder;
        builder.SetClassBits(0x100);
        // A start value that must be overwritten: when no marker matches, 0 is expected and not
        // the old content.
        uint32_t nBits = 0xdead;
        EXPECT_EQ(c.nAdded, model.AddMarkerShapes(builder, c.nKind, c.pwszPrefix, 4, &nBits)) << c.nKind;
        EXPECT_EQ(c.nAdded, builder.m_shapes.size());
        // The OR of what each addition answers: the class before it.
        EXPECT_EQ(c.nAdded != 0 ? 0x100u : 0u, nBits) << c.nKind;
        // Base class 4 plus collider index 1 gives bit 5. The builder's class 0x100 returns after
        // each marker, so each addition answers the same value and the OR stays 0x100.
        for (const auto &shape : builder.m_shapes)
            EXPECT_EQ(1u << 5, shape.nClassBits);
    }
    // An instance adds its base's markers.
    K3DModelBuffer instance;
    ASSERT_EQ(0, instance.CreateInstanceOf(&model));
    RecordingCollisionBuilder builder;
    // The last argument may be null when the caller does not need the class bits.
    EXPECT_EQ(6u, instance.AddMarkerShapes(builder, -1, nullptr, 0, nullptr));
}

// The sphere query a marker hands on.
class SphereQuery : public K3DCollider
{
public:
    K3DVector m_vCentre;
    float m_fpRadius = 0;
    K3DCollision::HitInfo *m_pHit = nullptr;
    bool m_fAnswer = false;
    bool GetBoundingSphere(K3DVector &, double &) override { return false; }
    bool HitTestPoint(const K3DVector &, float, K3DCollision::HitInfo &) override { return false; }
    bool HitTestSphere(const K3DVector &vCentre, float fpRadius, K3DCollision::HitInfo &hit) override
    {
        m_vCentre = vCentre;
        m_fpRadius = fpRadius;
        // The address is kept, not a copy, so the test can check that the caller's own hit record
        // was handed through.
        m_pHit = &hit;
        return m_fAnswer;
    }
    // This and the other overrides record nothing, so a marker sent through one of them would
    // leave the expected centre and radius unset.
    bool HitTestSweptSphere(const K3DVector &, const K3DVector &, float, K3DCollision::HitInfo &) override
    {
        return false;
    }
};

TEST(ModelBufferMarkers, MarkerSphereAndBoneTransform)
{
    K3DModelBuffer model;
    K3DModelBoneSpace *pArm = new K3DModelBoneSpace;
    model.SetBone(L"arm", pArm);
    model.GetBoneRoot().AddSpace(pArm);
    pArm->SetLocalPosition(K3DVector(0, 3, 0));
    pArm->SetLocalMatrix(K3DMatrix(3, 3, 3));
    Marker *p = AddMarker(model, L"m", Marker::shapeSphere);
    // The scale 2 on each axis gives a determinant of 8, whose cube root is 2; with the default
    // radius of 1 the sphere's radius is 2.
    p->m_scale[0] = p->m_scale[1] = p->m_scale[2] = 2;
    K3DVector vCentre;
    float fpRadius = 0;
    model.GetMarkerSphere(*p, K3DMatrix(1, 1, 1), K3DVector(), vCentre, fpRadius);
    EXPECT_FLOAT_EQ(2, fpRadius);

    // Centre p + M b + M B (x, y, z); radius the cube root of |det| times
    // the marker's radius.
    p->m_strRefBone = L"arm";
    p->m_position[0] = 1;
    p->m_fpRadius = 0.5f;
    model.GetMarkerSphere(*p, K3DMatrix(2, 2, 2), K3DVector(1, 0, 0), vCentre, fpRadius);
    // The marker's scale does not act on its position: x is 1 + 2 * 3 * 1 = 7 and not 13. The
    // bone's offset is turned by the outer matrix only, which gives y = 2 * 3 = 6.
    EXPECT_DOUBLE_EQ(1 + 2 * 3 * 1, vCentre.x);
    EXPECT_DOUBLE_EQ(2 * 3, vCentre.y);
    EXPECT_DOUBLE_EQ(0, vCentre.z);
    // The three factors of 2, 3 and 2 multiply to 12, and half of that is 6.
    EXPECT_FLOAT_EQ(2 * 3 * 2 * 0.5f, fpRadius);

    SphereQuery query;
    K3DCollision::HitInfo hit;
    // Both answers are tried, so a fixed return value would not pass; the query's own result must
    // come through.
    for (const bool fAnswer : {true, false})
    {
        query.m_fAnswer = fAnswer;
        EXPECT_EQ(fAnswer, model.GetMarkerSphere(*p, K3DMatrix(2, 2, 2), K3DVector(1, 0, 0), query, hit));
        EXPECT_EQ(&hit, query.m_pHit);
        EXPECT_DOUBLE_EQ(7, query.m_vCentre.x);
        EXPECT_FLOAT_EQ(6, query.m_fpRadius);
    }

    K3DMatrix m;
    K3DVector v;
    // This gives the bone's transformation alone: the marker's position and scale are not in it,
    // so m11 is 3 and v.y is 3.
    model.GetMarkerBoneTransform(m, v, *p);
    EXPECT_DOUBLE_EQ(3, m.m11);
    EXPECT_DOUBLE_EQ(3, v.y);
    // m and v still hold the bone's values from the call above. An empty or unknown name must
    // therefore write the identity and a zero vector, not leave them untouched.
    for (const wchar_t *pwszBone : {L"", L"missing"})
    {
        p->m_strRefBone = pwszBone;
        model.GetMarkerBoneTransform(m, v, *p);
        EXPECT_DOUBLE_EQ(1, m.m11);
        EXPECT_DOUBLE_EQ(0, m.m01);
        EXPECT_DOUBLE_EQ(0, v.y);
    }
}

} // namespace
