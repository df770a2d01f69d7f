// Composer spaces: the "children" element, the nesting limit, the switched
// off space, the layered drawing parameters and the broadcasts down the
// tree.
#include <gtest/gtest.h>

#include "common/kovara/ksys_xml_document.h"
#include "tests/support/threed_composer/composer_test_types.h"
#include "tests/support/trace_capture.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/composer/k3d_composition_manager.h"

#include <string>

using namespace KovaraGL;
typedef K3DSceneComposer SC;

namespace {

// Shared by all Loggers and not reset by the fixture, so a test that reads it has to clear it
// first.
std::wstring g_log;

// Exact comparison is enough here: the tests use small whole numbers, which floating point holds
// without rounding.
bool SameVector(const K3DVector &a, const K3DVector &b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// Logs its commands under its id and counts the frame calls.
class Logger : public SC::Controller
{
public:
    // The tests keep the raw pointer after AddController only to read these counts, and do not
    // delete a Logger themselves.
    int lates = 0, times = 0, prepares = 0;
    Logger(const wchar_t *pwszId, uint32_t nFlags = 0) : Controller(L"logger")
    {
        SetId(pwszId);
        SetFlags(nFlags);
    }
    void OnCommand(const wchar_t *pwszCommand, uint32_t, uint32_t, uint32_t) override
    {
        // The space after an entry separates it from the next, so an expected text also ends in
        // one.
        g_log += std::wstring(GetId()) + L":" + pwszCommand + L" ";
    }
    void LateAdvance(SC::ItemSerializer *, double, int) override { ++lates; }
    void ApplyTime(double, int) override { ++times; }
    void OnPrepareRender(K3DScene *, int32_t, SC::ItemSerializer *) override { ++prepares; }
};

// Counts the times the reading asks for its composition.
class CountingSpace : public SC::SpaceSerializer
{
public:
    int asked = 0;
    SC::Composition *GetComposition() override
    {
        // Counts first, then gives the base class's answer, so the reading runs as it would on a
        // plain space.
        ++asked;
        return SpaceSerializer::GetComposition();
    }
};

// A scene space of a class of its own, for binding.
class MarkedSpace : public K3DSceneSpace
{
    NSL_DECLARE_RUNTIME_CLASS(MarkedSpace)
};

struct Fixture
{
    // Has to stay above the composer, which is built with its address; members are built in this
    // order and destroyed in reverse.
    K3DCompositionManager manager;
    SC composer{&manager};
    KSystem::KXMLDocument document;
    Fixture() { nolvix_test::RegisterComposerTestTypes(manager); }
    int Read(SC::ItemSerializer &item, const wchar_t *pwszText)
    {
        document.RemoveAll();
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning int cannot do.
        EXPECT_EQ(0, document.ParseText(pwszText, nullptr));
        // Reads the last top-level node, so whatever a text might put before its root element is
        // passed over.
        return item.ReadXML(&composer, nullptr, nullptr, document.GetChildAt(document.GetChildCount() - 1));
    }
};

} // namespace

// Stands outside the unnamed namespace, whose names are still visible here. The runtime class it
// defines is the one the binding test hands to IsKindOf and DynamicCast.
NSL_IMPLEMENT_RUNTIME_CLASS(MarkedSpace, KovaraGL::K3DSceneSpace)

TEST(ComposerSpace, ChildrenAreReadByWordAndKeptOrSkipped)
{
    Fixture f;
    CountingSpace top;
    // Of the four elements under "children" two are kept. An item with an empty id is kept, one
    // with no id attribute is not, and neither that one nor the unknown word changes the answer
    // from 0.
    EXPECT_EQ(0, f.Read(top, L"<space id=\"top\"><children><test_item id=\"\"><item_class value=\"field\"/></test_item>"
                             L"<space id=\"named\"><children><test_item id=\"\"/></children></space>"
                             L"<test_item/><no_such_word id=\"z\"/></children></space>"));
    // Both readable children are kept; the named one was offered to the
    // composition first.
    EXPECT_EQ(2u, top.GetAnonymousChildCount());
    EXPECT_GE(top.asked, 1);
    ASSERT_EQ(2, top.GetChildCount());
    // The space answers at index 0 although the text gives the item first, so an index here is not
    // the position in the text.
    SC::ItemSerializer *pSpace = top.GetChildAt(0);
    SC::ItemSerializer *pItem = top.GetChildAt(1);
    ASSERT_NE(nullptr, pSpace);
    ASSERT_NE(nullptr, pItem);
    EXPECT_STREQ(L"named", pSpace->GetId());
    EXPECT_STREQ(L"field", pItem->GetParameterString(SC::ItemCommonSerializer::paramItemClass));
    EXPECT_EQ(1, pSpace->GetChildCount());
    EXPECT_EQ(&top, pSpace->GetParentSerializer());
    EXPECT_EQ(&top, pItem->GetParentSerializer());
    EXPECT_EQ(1, top.IndexOfChild(pItem));
    // There is no composition to take the named child, and it is counted among the anonymous ones
    // above.
    EXPECT_EQ(nullptr, top.GetComposition());

    // Reading again replaces the children; an unknown element other than
    // "children" makes the answer 1 and the rest is read.
    EXPECT_EQ(1, f.Read(top, L"<space id=\"top\"><foo/><position value=\"1 2 3\"/><children/></space>"));
    EXPECT_EQ(0u, top.GetAnonymousChildCount());
    EXPECT_EQ(0, top.GetChildCount());
    // The position follows the unknown element in the text, so finding its value shows that the
    // reading went on past it.
    K3DVector v;
    top.GetParameterVector(v, SC::CommonSerializer::paramPosition);
    EXPECT_TRUE(SameVector(K3DVector(1, 2, 3), v));
    EXPECT_TRUE(SameVector(K3DVector(1, 2, 3), top.GetLocalPosition()));
}

TEST(ComposerSpace, NestingStopsAtItsLimitWithAReport)
{
    // Deeper than the limit: the spaces below it are not read.
    std::wstring text;
    // Has to stay above maxReadDepth, or the first half of the test would no longer reach the
    // limit.
    const int kLevels = 200;
    for (int i = 0; i < kLevels; ++i)
        text += L"<space id=\"\"><children>";
    for (int i = 0; i < kLevels; ++i)
        text += L"</children></space>";
    Fixture f;
    nolvix_test::TraceCapture trace;
    SC::SpaceSerializer top;
    EXPECT_EQ(1, f.Read(top, text.c_str()));
    // Starts at 1 because top itself is the first level. Every space holds at most one child, so
    // following index 0 visits the whole chain.
    int nDepth = 1;
    for (SC::ItemSerializer *p = &top; p->GetChildCount() > 0; p = p->GetChildAt(0))
        ++nDepth;
    EXPECT_EQ(SC::SpaceSerializer::maxReadDepth, nDepth);
    // The captured trace is multibyte text, so the wide message is converted before the search.
    KSystem::KArray<char> want = KSystem::KString(L"空間の入れ子が深すぎる").ToMultiByte();
    EXPECT_NE(std::string::npos, trace.Text().find(want.GetBuffer()));

    // A tree as deep as the limit reads whole.
    text.clear();
    // The outermost element is read into "whole" itself, so this gives exactly maxReadDepth
    // spaces, counted as above. The empty "children" of the innermost one does not count as a
    // further level.
    for (int i = 0; i < SC::SpaceSerializer::maxReadDepth; ++i)
        text += L"<space id=\"\"><children>";
    for (int i = 0; i < SC::SpaceSerializer::maxReadDepth; ++i)
        text += L"</children></space>";
    SC::SpaceSerializer whole;
    EXPECT_EQ(0, f.Read(whole, text.c_str()));
}

TEST(ComposerSpace, SwitchedOffSpaceStaysFrozenUnlessItsSequenceWakesIt)
{
    Fixture f;
    SC::SpaceSerializer frozen;
    EXPECT_EQ(0, f.Read(frozen, L"<space><space_ignore value=\"true\"/></space>"));
    ASSERT_TRUE(frozen.IsSpaceIgnored());
    // The two controllers differ only in flagAdvanceWhenOff, so the difference in their late
    // counts comes from that flag.
    Logger *pPlain = new Logger(L"plain");
    Logger *pWhenOff = new Logger(L"off", SC::Controller::flagAdvanceWhenOff);
    frozen.AddController(pPlain);
    frozen.AddController(pWhenOff);
    frozen.ApplySequencersToChildren(4, 0);
    EXPECT_EQ(0, pPlain->times);
    frozen.LateUpdateControllers(4, 0);
    EXPECT_EQ(0, pPlain->lates);
    EXPECT_EQ(1, pWhenOff->lates);

    // A space_ignore sequence that turns false wakes the space.
    SC::SpaceSerializer waking;
    // The keys hold their value until the next one: frame 2 still gives true, frame 6 lies past
    // the key at 5 and gives false.
    EXPECT_EQ(0, f.Read(waking, L"<space><space_ignore value=\"true\"><sequencer><keyframe frame=\"0\" value=\"true\"/>"
                                L"<keyframe frame=\"5\" value=\"false\"/></sequencer></space_ignore></space>"));
    Logger *pWoken = new Logger(L"woken");
    waking.AddController(pWoken);
    waking.ApplySequencersToChildren(2, 0);
    EXPECT_TRUE(waking.IsSpaceIgnored());
    EXPECT_EQ(0, pWoken->times);
    // The space's own sequence has to run even while the space is off, or nothing could wake it.
    // The controllers get their time in the same call that wakes it, so the count is 1 at once.
    waking.ApplySequencersToChildren(6, 0);
    EXPECT_FALSE(waking.IsSpaceIgnored());
    EXPECT_EQ(1, pWoken->times);
    waking.LateUpdateControllers(6, 0);
    EXPECT_EQ(1, pWoken->lates);
}

TEST(ComposerSpace, LayeredParametersAndVisibility)
{
    SC::SpaceSerializer space;
    const int kRefl = SC::SpaceSerializer::paramReflectionMap;
    EXPECT_STREQ(L"default", space.GetParameterString(kRefl));
    space.SetParameterString(kRefl, L"viewport");
    EXPECT_STREQ(L"viewport", space.GetParameterString(kRefl));
    // Not one of the two options, so the call leaves the earlier value in place.
    space.SetParameterString(kRefl, L"mirror");
    EXPECT_STREQ(L"viewport", space.GetParameterString(kRefl));
    EXPECT_STREQ(L"default", space.GetParameterString(SC::SpaceSerializer::paramRefractionMap));
    KSystem::KObjectArray<KSystem::KString> options;
    ASSERT_TRUE(space.GetParameterOptions(kRefl, options));
    EXPECT_EQ(2u, options.GetLength());

    space.SetParameterBool(SC::SpaceSerializer::paramLayeredSpace, true);
    // The layered fields are consecutive parameter numbers, addressed by an offset from the first.
    // Offset 2 sets bit 10 of the layer classes, apart from the added class that paramLayeredSpace
    // sets.
    space.SetParameterBool(SC::SpaceSerializer::paramLayeredField + 2, true);
    space.SetParameterInteger(SC::SpaceSerializer::paramLayeredPriority, 7);
    EXPECT_EQ(1u << renderClassLayeredSpace, space.GetAddedClasses());
    EXPECT_EQ(1u << 10, space.GetLayerClasses());
    EXPECT_EQ(7, space.GetLayerOrder());
    EXPECT_STREQ(L"レイヤード描画", space.GetParameterGroupName(1));

    // "visible" is the negation of the hidden flag.
    EXPECT_TRUE(space.GetParameterBool(SC::CommonSerializer::paramVisible));
    space.SetParameterBool(SC::CommonSerializer::paramVisible, false);
    EXPECT_EQ((uint32_t)K3DSceneSpace::flagHidden, space.GetFlags() & K3DSceneSpace::flagHidden);
    EXPECT_FALSE(space.IsItemVisible());
}

TEST(ComposerSpace, BroadcastsReachOwnControllersBeforeChildren)
{
    SC::SpaceSerializer child;
    SC::SpaceSerializer top;
    top.AddSpace(&child);
    // The child's controller is added before the top's, so the order in the log comes from the
    // walk down the tree and not from the order of adding.
    child.AddController(new Logger(L"child"));
    top.AddController(new Logger(L"top"));
    g_log.clear();
    top.SendCommand(L"StartItem", 0, 0, 0);
    EXPECT_EQ(L"top:StartItem child:StartItem ", g_log);

    // A visible space's controllers see the prepare hook once per pass, a
    // hidden one's too.
    Logger *pPrepare = new Logger(L"prepare", SC::Controller::flagPrepareRender);
    top.AddController(pPrepare);
    top.PrepareRender(nullptr, renderClassStaticItem1);
    EXPECT_EQ(1, pPrepare->prepares);
    // Hiding does not stop the hook: the count goes from 1 to 2 on the next pass.
    top.SetItemVisible(false);
    top.PrepareRender(nullptr, renderClassStaticItem1);
    EXPECT_EQ(2, pPrepare->prepares);
    // The child is a local object, so it is taken out of the tree before either space is
    // destroyed.
    top.RemoveSpace(&child);
}

TEST(ComposerSpace, ABoundSpaceTakesTheParametersAndAnswersClassTests)
{
    MarkedSpace marked;
    SC::SpaceSerializer space;
    EXPECT_FALSE(space.IsKindOf(&MarkedSpace::m_RuntimeClass));
    // From here the marked space reports to the serializer's listener face, while the serializer's
    // own space has no listener.
    space.BindSpace(&marked);
    EXPECT_EQ(space.GetListenerFace(), marked.GetEventListener());
    EXPECT_EQ(nullptr, space.GetEventListener());
    EXPECT_TRUE(space.IsKindOf(&MarkedSpace::m_RuntimeClass));
    // The serializer has several base classes, which may lie at different addresses, so the casts
    // pick the face whose pointer is expected. The marked class is answered with the bound object,
    // the serializer class with the serializer itself.
    EXPECT_EQ(static_cast<K3DSceneSpace *>(&marked), space.DynamicCast(&MarkedSpace::m_RuntimeClass));
    EXPECT_EQ(static_cast<SC::ItemSerializer *>(&space), space.DynamicCast(&SC::ItemSerializer::m_RuntimeClass));
    space.SetParameterVector(SC::CommonSerializer::paramPosition, K3DVector(4, 5, 6));
    EXPECT_TRUE(SameVector(K3DVector(4, 5, 6), marked.GetLocalPosition()));
    // The switch lands on the bound space only; the serializer's own flags stay as they were.
    space.SetSpaceIgnored(true);
    EXPECT_NE(0u, marked.GetFlags() & K3DSceneSpace::flagDisabled);
    EXPECT_EQ(0u, space.GetFlags() & K3DSceneSpace::flagDisabled);
    // Binding a serializer to itself ends the earlier binding, which also clears the marked
    // space's listener.
    space.BindSpace(&space);
    EXPECT_EQ(nullptr, marked.GetEventListener());
}

TEST(ComposerSpace, BothTransformFacesAnswerWithoutRecursing)
{
    // The serializer's transform is its space's; asked through either face
    // it gives the space rule once.
    SC::SpaceSerializer parent;
    SC::SpaceSerializer *pChild = new SC::SpaceSerializer;
    parent.AddSpace(pChild);
    // The qualified call sets the position on the space face directly, without going through the
    // serializer.
    parent.K3DSceneSpace::SetLocalPosition(K3DVector(5, 0, 0));
    pChild->K3DSceneSpace::SetLocalPosition(K3DVector(1, 2, 3));
    K3DMatrix m;
    K3DVector p;
    static_cast<SC::ItemSerializer *>(pChild)->GetGlobalTransform(m, p);
    // The parent's offset is added once: 5 + 1 = 6, with 2 and 3 unchanged. Adding it twice would
    // give 11.
    EXPECT_TRUE(SameVector(K3DVector(6, 2, 3), p));
    static_cast<K3DSceneSpace *>(pChild)->GetGlobalTransform(m, p);
    EXPECT_TRUE(SameVector(K3DVector(6, 2, 3), p));
    // RemoveSpace leaves the child to the caller, who then deletes it.
    parent.RemoveSpace(pChild);
    delete pChild;
}
