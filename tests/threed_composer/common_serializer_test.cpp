// The common, item and plain-item serializers: the common parameters in the
// scene item's record and flags, the render class, the transform split,
// the object's three addresses and the item's per-frame words.
#include <gtest/gtest.h>

#include "common/kovara/ksys_xml_document.h"
#include "tests/support/threed_composer/composer_test_types.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/composer/k3d_composition_manager.h"

#include <cmath>
#include <limits>
#include <string>

using namespace KovaraGL;
// Drives one test item through its parameter setters, XML text and per-frame calls, then checks
// the item's record. Values enter either by a typed setter or by parsed XML handed to ReadXML, and
// both paths end in the same record fields and flags. Setters also leave change bits in
// m_nSetMarks, which accumulate until a sequencer pass clears them, so exact checks on those bits
// need a fresh item or such a pass first. The last test follows the object through its separate
// base addresses and counts controller calls.
typedef K3DSceneComposer SC;
using nolvix_test::ComposerTestItem;

namespace {

// Counts the calls that reach a controller. The constructor's flags and render class mask set up
// which passes concern it, and both overrides ignore their arguments, so the tests can pass a null
// scene.
class Hooked : public SC::Controller
{
public:
    int advances = 0, prepares = 0;
    Hooked(uint32_t nFlags, uint32_t nMask) : Controller(L"hooked")
    {
        SetFlags(nFlags);
        SetRenderClassMask(nMask);
    }
    void Advance(K3DScene *, SC::ItemSerializer *, int32_t) override { ++advances; }
    void OnPrepareRender(K3DScene *, int32_t, SC::ItemSerializer *) override { ++prepares; }
};

// Compares exactly, without tolerance, which suits components that come back as whole numbers. A
// NaN component makes the result false, even against itself.
bool SameVector(const K3DVector &a, const K3DVector &b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// The document itself serves as the element to write into, and the text is returned as a
// std::wstring, so it outlives the local KString.
std::wstring Written(SC::ItemSerializer &item)
{
    KSystem::KXMLDocument element;
    item.WriteXML(nullptr, &element, 0);
    KSystem::KString text;
    element.ToString(text);
    return ComposerText(text);
}

// Parses into the caller's document and reads the last top-level node, so the text must end with
// the element meant for the item. A parse failure is recorded but does not stop the read.
int ReadText(SC::ItemSerializer &item, KSystem::KXMLDocument &document, const wchar_t *pwszText)
{
    EXPECT_EQ(0, document.ParseText(pwszText, nullptr));
    return item.ReadXML(nullptr, nullptr, nullptr, document.GetChildAt(document.GetChildCount() - 1));
}

} // namespace

TEST(ComposerCommonSerializer, TransparencyAndColoursKeepToTheirRanges)
{
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    const double kInf = std::numeric_limits<double>::infinity();
    const struct
    {
        double rIn;
        int32_t nAlpha;
        // The stored step is 1/256: 0.3 * 256 = 76.8 rounds to 77, which reads back as 77 / 256 =
        // 0.30078125. Finite input clamps to 0..256, but positive infinity gives 0, not 256.
        double rBack;
    } cases[] = {{0.3, 77, 0.30078125}, {1.5, 256, 1.0}, {-0.25, 0, 0.0},
                 {kNaN, 0, 0.0},        {kInf, 0, 0.0},  {-kInf, 0, 0.0}};
    for (const auto &c : cases)
    {
        ComposerTestItem item;
        // Starting from 100 proves that the cases expecting 0 really write it and do not just
        // leave the field alone.
        item.GetInfo().m_nTransparency = 100;
        item.SetParameterReal(SC::CommonSerializer::paramTransparency, c.rIn);
        EXPECT_EQ(c.nAlpha, item.GetInfo().m_nTransparency) << c.rIn;
        EXPECT_EQ(c.rBack, item.GetParameterReal(SC::CommonSerializer::paramTransparency)) << c.rIn;
        EXPECT_EQ(SC::CommonSerializer::changeTransparency, item.GetInfo().m_nSetMarks);
    }

    // A component that is not finite gives 0; the others round and clamp.
    ComposerTestItem item;
    item.SetParameterVector(SC::CommonSerializer::paramColorMul, K3DVector(kNaN, 300, 12.5));
    item.SetParameterVector(SC::CommonSerializer::paramColorAdd, K3DVector(kInf, -4, 1));
    // The x component lands in the highest of the three bytes: NaN gives 00, 300 clamps to FF, and
    // 12.5 becomes 12 (0C), so a half is not always rounded up.
    EXPECT_EQ(0x00FF0Cu, item.GetInfo().m_color.rgbMul);
    EXPECT_EQ(0x000001u, item.GetInfo().m_color.rgbAdd);
    EXPECT_EQ(SC::CommonSerializer::changeColorMul | SC::CommonSerializer::changeColorAdd, item.GetInfo().m_nSetMarks);
    K3DVector v;
    item.GetParameterVector(v, SC::CommonSerializer::paramColorMul);
    EXPECT_TRUE(SameVector(K3DVector(0, 255, 12), v));

    // The same through a document's value text.
    KSystem::KXMLDocument document;
    ComposerTestItem read;
    EXPECT_EQ(0, ReadText(read, document, L"<test_item><transparency value=\"0.3\"/></test_item>"));
    EXPECT_EQ(77, read.GetInfo().m_nTransparency);
}

TEST(ComposerCommonSerializer, ItemClassPriorityAndTheShadingSwitches)
{
    ComposerTestItem item;
    EXPECT_STREQ(L"static_item1", item.GetParameterString(SC::ItemCommonSerializer::paramItemClass));
    item.SetParameterString(SC::ItemCommonSerializer::paramItemClass, L"dynamic_item1");
    EXPECT_EQ(renderClassDynamicItem1, item.GetRenderClass());
    // An unknown name keeps the class.
    item.SetParameterString(SC::ItemCommonSerializer::paramItemClass, L"Dynamic_item1");
    item.SetParameterString(SC::ItemCommonSerializer::paramItemClass, L"nowhere");
    EXPECT_EQ(renderClassDynamicItem1, item.GetRenderClass());
    KSystem::KObjectArray<KSystem::KString> options;
    ASSERT_TRUE(item.GetParameterOptions(SC::ItemCommonSerializer::paramItemClass, options));
    ASSERT_EQ(22u, options.GetLength());
    EXPECT_STREQ(L"end_frame", ComposerText(*options.GetAt(21)));
    item.SetParameterInteger(SC::ItemCommonSerializer::paramRenderPriority, 40);
    EXPECT_EQ(40, item.GetRenderPriority());

    // The forced shading switches are not read or written on items; spaces
    // read them.
    EXPECT_FALSE(item.IsParameterEnabled(SC::CommonSerializer::paramForceToon));
    KSystem::KXMLDocument document;
    ComposerTestItem read;
    EXPECT_EQ(0, ReadText(read, document,
                          L"<test_item><force_toon value=\"true\"/><use_collision value=\"true\"/>"
                          L"<visible value=\"false\"/></test_item>"));
    EXPECT_EQ(0u, read.GetInfo().m_nRenderOptions);
    // Equality rather than a mask test: use_collision sets its flag, and no other flag may remain
    // after visible is read as false.
    EXPECT_EQ((uint32_t)K3DSceneItem::flagCollides, read.GetFlags());
    EXPECT_EQ(std::wstring::npos, Written(read).find(L"force_toon"));
    SC::SpaceSerializer space;
    KSystem::KXMLDocument spaceDocument;
    EXPECT_EQ(0, ReadText(space, spaceDocument, L"<space><force_toon value=\"true\"/></space>"));
    EXPECT_EQ(1u, space.m_nRenderOptions);
    EXPECT_NE(std::wstring::npos, Written(space).find(L"<force_toon value=\"true\"/>"));
}

TEST(ComposerCommonSerializer, TransformMatrixSplitsIntoZoomAndRotation)
{
    const double c = std::cos(0.5), s = std::sin(0.5);
    const K3DMatrix rotation(c, -s, 0, s, c, 0, 0, 0, 1);
    K3DMatrix m = rotation;
    // Scales the rotation by three different factors, so a split that mixes up the axes cannot
    // pass.
    m.MagnifyByVector(K3DVector(2, 3, 4));

    ComposerTestItem item;
    item.SetTransformMatrix(m);
    const K3DVector &zoom = item.GetZoom();
    EXPECT_NEAR(2.0, zoom.x, 1e-12);
    EXPECT_NEAR(3.0, zoom.y, 1e-12);
    EXPECT_NEAR(4.0, zoom.z, 1e-12);
    // Walks the nine elements as one array, which relies on m00 coming first and the rest
    // following without gaps.
    const double *pWant = &rotation.m00;
    const double *pGot = &item.GetRotation().m00;
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(pWant[i], pGot[i], 1e-12) << i;
    // The record must hold the given matrix bit for bit; a product rebuilt from zoom and rotation
    // could differ by rounding.
    EXPECT_EQ(0, memcmp(&m, &item.GetInfo().m_matLocal, sizeof m));
    EXPECT_EQ(SC::CommonSerializer::changeMatrix, item.GetInfo().m_nSetMarks);

    // Rotation and zoom parameters make the record's matrix again; a
    // sequencer pass clears the change bits first.
    item.ApplySequencers(0, 3);
    EXPECT_EQ(0u, item.GetInfo().m_nSetMarks);
    item.SetParameterVector(SC::CommonSerializer::paramZoom, K3DVector(1, 1, 2));
    EXPECT_NEAR(2.0, item.GetInfo().m_matLocal.m22, 1e-12);
    // The new zoom replaces the old one while the rotation stays: m00 is cos(0.5) * 1, about
    // 0.878, where a leftover x zoom of 2 would give about 1.755.
    EXPECT_NEAR(c, item.GetInfo().m_matLocal.m00, 1e-12);
}

TEST(ComposerCommonSerializer, ThreeAddressesAndTheItemsFrameWords)
{
    ComposerTestItem item;
    K3DSceneItem *pItem = &item;
    SC::ItemSerializer *pSerializer = &item;
    K3DSceneItemEventListener *pListener = pSerializer->GetListenerFace();
    // The three bases sit at different addresses within one object, so a pointer to one must be
    // converted, never reinterpreted, to reach another.
    EXPECT_NE((void *)pItem, (void *)pSerializer);
    EXPECT_NE((void *)pSerializer, (void *)pListener);
    EXPECT_NE((void *)pItem, (void *)pListener);
    EXPECT_EQ(pListener, item.GetEventListener());
    // The runtime cast starts from the item's address and has to return the serializer's adjusted
    // one.
    EXPECT_EQ(pSerializer, pItem->DynamicCast(&SC::ItemSerializer::m_RuntimeClass));

    item.SetId(L"named");
    EXPECT_STREQ(L"named", item.GetName());

    // The item's own update runs the controllers; the prepare pass reaches
    // them through the listener.
    Hooked *pPrepare = new Hooked(SC::Controller::flagPrepareRender, 1u << 18);
    Hooked *pUpdate = new Hooked(SC::Controller::flagItemUpdate, 0);
    item.AddController(pPrepare);
    item.AddController(pUpdate);
    item.ModifyFlags(0, K3DSceneItem::flagUpdated);
    pItem->Update(nullptr, 16);
    // This controller advances during the item's update although its own flag is only
    // flagPrepareRender.
    EXPECT_EQ(1, pPrepare->advances);
    // The update gathers the controllers' class masks: bit 18 from the first, nothing from the
    // second.
    EXPECT_EQ(1u << 18, item.GetExtraClasses());
    // The class is passed as the number 18, matching bit 18 of the controller's mask.
    pItem->PrepareRender(nullptr, 18);
    EXPECT_EQ(1, pPrepare->prepares);
    item.LateUpdateControllers(0, 0);
    EXPECT_NE(0u, item.GetFlags() & K3DSceneItem::flagUpdated);
}
