// The controller base: descriptors, bound sequencers, the controller
// element's XML and the applying of sequencers at a frame.
#include <gtest/gtest.h>

#include "common/kovara/ksys_xml_document.h"
#include "tests/support/threed_composer/library_owner.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composer_typed_sequencers.h"

#include <string>

using namespace KovaraGL;
typedef K3DSceneComposer SC;

namespace {

// The position in this table doubles as the type code: parameter i is keyed by kKeys[i] and
// declared with type i. The strings are literals, so pointers to them stay valid for the whole
// run.
const wchar_t *const kKeys[16] = {L"p0", L"p1", L"p2",  L"p3",  L"p4",  L"p5",  L"p6",  L"p7",
                                  L"p8", L"p9", L"p10", L"p11", L"p12", L"p13", L"p14", L"p15"};

// One parameter of each type code, keyed "p<code>", then "hidden" (0x400).
// The real (6) and the command (10) keep their values in members, as
// subclasses do; the others live in their sequencers' defaults.
class TestController : public SC::Controller
{
public:
    double real = 0;
    std::wstring command = L"unset";
    // A std::wstring cannot hold a null pointer, so this flag records whether the last command set
    // was null or merely empty text.
    bool commandNull = false;

    TestController() : Controller(L"test_controller")
    {
        // Index and type code are the same number for these sixteen, which is why a test may pass
        // SC::typePose where a parameter index is wanted. Reordering the loop or adding a
        // parameter before it breaks that.
        for (int i = 0; i < 16; ++i)
            AddParameter(SC::ParameterDesc{kKeys[i], i, 0, kKeys[i], nullptr, 0, 0, 0});
        // Added last, so it gets index 16 and brings the count to 17. Its type is real, but it has
        // no member behind it.
        AddParameter(
            SC::ParameterDesc{L"hidden", SC::typeReal, SC::ParameterDesc::flagNoXMLToo, nullptr, nullptr, 0, 0, 0});
    }
    // The test is on the index, not the type: "hidden" is a real too, but at 16 it falls through
    // to the base.
    double GetParameterReal(int i) override { return i == 6 ? real : Controller::GetParameterReal(i); }
    void SetParameterReal(int i, double r) override
    {
        if (i == 6)
            real = r;
        else
            Controller::SetParameterReal(i, r);
    }
    const wchar_t *GetParameterString(int i) override
    {
        // The pointer refers to the member's own buffer, so it holds only until the command is set
        // again.
        return i == 10 ? command.c_str() : Controller::GetParameterString(i);
    }
    void SetParameterString(int i, const wchar_t *p) override
    {
        if (i != 10)
            return Controller::SetParameterString(i, p);
        // Constructing a std::wstring from null is undefined, so null is noted here and then
        // stored as empty text.
        commandNull = p == nullptr;
        command = p != nullptr ? p : L"";
    }
};

struct CountedScalar : SC::ScalarSequencer
{
    // Static, so the count outlives the objects it counts. It runs on across tests, and a test
    // that relies on it must zero it first.
    static int deleted;
    ~CountedScalar() override { ++deleted; }
};
int CountedScalar::deleted = 0;

// Returns a std::wstring by value because the KString it is taken from dies with this function.
std::wstring Written(SC::Controller &c)
{
    KSystem::KXMLDocument element;
    EXPECT_EQ(0, c.WriteXML(nullptr, &element, 0));
    KSystem::KString text;
    element.ToString(text);
    return ComposerText(text);
}

// The document is destroyed on return, so whatever the controller keeps from it must be its own
// copy. The root element has to be named test_controller for GetChild to find it.
int Read(SC::Controller &c, const wchar_t *pwszText)
{
    KSystem::KXMLDocument document;
    EXPECT_EQ(0, document.ParseText(pwszText, nullptr));
    return c.ReadXML(nullptr, nullptr, document.GetChild(L"test_controller"));
}

} // namespace

TEST(ComposerController, DescriptorsAndSequencerBinding)
{
    TestController c;
    EXPECT_EQ(17, c.GetParameterCount());
    EXPECT_EQ(16, c.FindParameter(L"hidden"));
    // Keys are matched by case: "p1" exists, "P1" does not.
    EXPECT_EQ(-1, c.FindParameter(L"P1"));
    EXPECT_EQ(-1, c.GetParameterType(17));
    EXPECT_EQ(nullptr, c.GetParameterName(-1));
    EXPECT_STREQ(L"test_controller", c.GetTypeId());

    // Raw data (12) has no sequencer class and binds nothing.
    EXPECT_EQ(nullptr, c.GetOrCreateSequencer(12));
    EXPECT_EQ(nullptr, c.GetSequencer(12));
    EXPECT_EQ(nullptr, c.GetOrCreateSequencer(17));

    // A scalar sequencer does not fit a vector parameter: refused, deleted.
    CountedScalar::deleted = 0;
    // SetSequencer takes over the object even when it returns false, so the caller must not delete
    // it or use it afterwards.
    EXPECT_FALSE(c.SetSequencer(1, new CountedScalar()));
    EXPECT_EQ(1, CountedScalar::deleted);
    EXPECT_EQ(nullptr, c.GetSequencer(1));
    EXPECT_TRUE(c.SetSequencer(6, new CountedScalar()));
    // Binding again deletes the sequencer bound on the line before, taking the count from 1 to 2;
    // the new one goes with RemoveSequencer, making 3.
    EXPECT_TRUE(c.SetSequencer(6, new CountedScalar()));
    EXPECT_EQ(2, CountedScalar::deleted); // the replaced one
    c.RemoveSequencer(6);
    EXPECT_EQ(3, CountedScalar::deleted);
    EXPECT_EQ(nullptr, c.GetSequencer(6));

    // Without a sequencer the base answers neutral values and keeps nothing.
    c.SetParameterInteger(7, 9);
    EXPECT_EQ(0, c.GetParameterInteger(7));
    K3DMatrix m;
    c.GetParameterMatrix(m, 0);
    EXPECT_EQ(1.0, m.m00);
    ASSERT_NE(nullptr, c.GetOrCreateSequencer(7));
    // The same call that was lost above now sticks, because the bound sequencer's default gives
    // the value a place to live.
    c.SetParameterInteger(7, 9);
    EXPECT_EQ(9, c.GetParameterInteger(7));
    EXPECT_EQ(nullptr, c.FindPose(L"x"));
}

TEST(ComposerController, XMLCases)
{
    // An unknown child is kept (a copy, with its own children) and written
    // back after every parameter; a parameter flagged 0x400 is neither read
    // nor written.
    TestController controller;
    // foo stands before p7 in the input on purpose, so that finding it after p15 in the output
    // shows the writer's order and not the reader's.
    EXPECT_EQ(0, Read(controller, L"<test_controller id=\"a\"><foo x=\"1\"><bar/></foo><hidden value=\"4\"/>"
                                  L"<p7 value=\"3\"/></test_controller>"));
    EXPECT_EQ(1u, controller.GetKeptElementCount());
    // The hidden element names a known parameter, so it is skipped and not counted among the kept
    // ones; its value 4 goes nowhere.
    EXPECT_EQ(nullptr, controller.GetSequencer(16));
    EXPECT_EQ(0.0, controller.GetParameterReal(16));
    const std::wstring text = Written(controller);
    const size_t foo = text.find(L"<foo x=\"1\">");
    ASSERT_NE(std::wstring::npos, foo) << text;
    // p15 is the last parameter written, since "hidden" is left out. Were it missing, find would
    // give npos and this would fail as well.
    EXPECT_LT(text.find(L"<p15 "), foo);
    EXPECT_LT(foo, text.find(L"<bar/>"));
    EXPECT_EQ(std::wstring::npos, text.find(L"hidden")) << text;
    EXPECT_NE(std::wstring::npos, text.find(L"id=\"a\"")) << text;

    TestController twice;
    Read(twice, L"<test_controller><foo/></test_controller>");
    Read(twice, L"<test_controller id=\"b\"><foo/></test_controller>");
    EXPECT_EQ(1u, twice.GetKeptElementCount()); // a second read replaces the kept ones
    EXPECT_STREQ(L"b", twice.GetId());
}

TEST(ComposerController, ValueWithSequencerIsTheDefaultAndApplyTimeModes)
{
    TestController c;
    // A start value that differs from the default and from both keyframes, so that the 2 below can
    // only come from the read.
    c.real = 5;
    ASSERT_EQ(0, Read(c, L"<test_controller><p6 value=\"2\"><sequencer><keyframe frame=\"0\" value=\"10\"/>"
                         L"<keyframe frame=\"10\" value=\"20\"/></sequencer></p6>"
                         L"<p10><sequencer/></p10></test_controller>"));
    EXPECT_EQ(2.0, c.real);
    ASSERT_NE(nullptr, c.GetSequencer(6));
    // Index -1 addresses the sequencer's default rather than a keyframe.
    EXPECT_EQ(2.0, c.GetSequencer(6)->GetParameterReal(-1));
    // Frame 5 lies halfway between the keyframes: 10 + (20 - 10) * 5 / 10 = 15.
    c.ApplyTime(5, SC::Sequencer::modePlay);
    EXPECT_DOUBLE_EQ(15.0, c.real);
    const std::wstring text = Written(c);
    // The member is 15 by now, yet the default 2 is written, so playing does not leak into the
    // saved value. The quote is left open to allow for decimals after the 2.
    EXPECT_NE(std::wstring::npos, text.find(L"<p6 value=\"2"));
    EXPECT_NE(std::wstring::npos, text.find(L"<sequencer"));

    // A sequencer without keyframes leaves its parameter alone while playing
    // and gives its default for the initial state; a signal command gives null.
    TestController k;
    ASSERT_NE(nullptr, k.GetOrCreateSequencer(6));
    ASSERT_NE(nullptr, k.GetOrCreateSequencer(10));
    k.GetSequencer(6)->SetParameterReal(-1, 3);
    k.real = 5;
    k.ApplyTime(1, SC::Sequencer::modePlay);
    k.ApplyTime(1, SC::Sequencer::modeRepeat);
    EXPECT_EQ(5.0, k.real);
    EXPECT_EQ(L"unset", k.command);
    k.ApplyTime(1, SC::Sequencer::modeInitial);
    EXPECT_EQ(3.0, k.real);
    EXPECT_TRUE(k.commandNull);
}

namespace {

using nolvix_test::LibraryOwner;

// The caller owns the document and must keep it alive while it uses the returned element.
KSystem::KXMLDocument *ParseSequencer(KSystem::KXMLDocument &document, const wchar_t *pwszText)
{
    EXPECT_EQ(0, document.ParseText(pwszText, nullptr));
    return document.GetChild(L"sequencer");
}

} // namespace

TEST(ComposerController, FindPoseAsksPoseStocksBeforeTheOwner)
{
    K3DModelPoseLibrary library;
    K3DModelPose *pOwnerX = new K3DModelPose();
    K3DModelPose *pWalk = new K3DModelPose();
    library.SetPose(L"x", pOwnerX);
    library.SetPose(L"walk", pWalk);
    // Declared after the library and before the controller, so destruction runs controller, owner,
    // library and no one outlives what it points to.
    LibraryOwner owner(&library);
    TestController c;
    c.SetOwner(&owner);
    EXPECT_EQ(pOwnerX, c.FindPose(L"x"));

    SC::PoseSequencer *pSequencer = new SC::PoseSequencer();
    ASSERT_TRUE(c.SetSequencer(SC::typePose, pSequencer));
    K3DModelPose *pStockX = new K3DModelPose();
    // Both the stock and the library now hold an "x"; the stock's wins, while "walk", found only
    // in the library, is still reached through the owner.
    pSequencer->GetStock().SetPose(L"x", pStockX);
    EXPECT_EQ(pStockX, c.FindPose(L"x"));
    EXPECT_EQ(pWalk, c.FindPose(L"walk"));
    EXPECT_EQ(nullptr, c.FindPose(L"none"));
    KSystem::KString name;
    EXPECT_TRUE(c.GetPoseName(name, pStockX));
    EXPECT_STREQ(L"x", ComposerText(name));
    EXPECT_TRUE(c.GetPoseName(name, pWalk));
    EXPECT_STREQ(L"walk", ComposerText(name));
    EXPECT_FALSE(c.GetPoseName(name, nullptr));
    // The serializer answers the same way.
    EXPECT_EQ(pWalk, owner.FindPose(L"walk"));
    c.SetOwner(nullptr);
}

TEST(ComposerController, PoseKeyframesNameLibraryPosesAndKeepTheOthersInTheStock)
{
    K3DModelPoseLibrary library;
    K3DModelPose *pWalk = new K3DModelPose();
    library.SetPose(L"walk", pWalk);
    LibraryOwner owner(&library);
    SC::PoseSequencer sequencer;
    // The owner has to be attached before reading, since the keyframe names are looked up in its
    // library.
    sequencer.AttachOwner(&owner);
    KSystem::KXMLDocument input;
    ASSERT_EQ(0, sequencer.ReadXML(ParseSequencer(input, L"<sequencer><keyframe frame=\"0\" value=\"walk\"/>"
                                                         L"<keyframe frame=\"10\" value=\"walk,0.500\"/></sequencer>"),
                                   SC::typePose));
    ASSERT_EQ(2, sequencer.GetKeyframeCount());
    EXPECT_STREQ(L"walk", sequencer.GetParameterString(0));
    EXPECT_STREQ(L"walk,0.500", sequencer.GetParameterString(1));
    EXPECT_EQ(nullptr, sequencer.GetParameterString(-1));
    SC::PoseValue value;
    sequencer.GetParameterPose(value, 1);
    EXPECT_EQ(pWalk, value.m_pPoseA);
    EXPECT_EQ(0.5, value.m_rWeightA);
    // Both neighbours of frame 5 name the same pose, so the result is one pose with no second to
    // blend.
    sequencer.GetPoseAt(value, 5);
    EXPECT_EQ(pWalk, value.m_pPoseA);
    EXPECT_EQ(nullptr, value.m_pPoseB);
    EXPECT_EQ(0u, sequencer.GetStock().GetPoseCount());

    // A pose the library does not name is copied into the stock.
    K3DModelPose loose;
    // loose is a local, so the sequencer must point at its own copy; the generated name starts
    // with "$<".
    sequencer.SetParameterPose(0, SC::PoseValue{&loose, nullptr, 1.0, 0, 0});
    const std::wstring stockName = sequencer.GetParameterString(0);
    EXPECT_EQ(0u, stockName.find(L"$<"));
    ASSERT_EQ(1u, sequencer.GetStock().GetPoseCount());
    sequencer.GetParameterPose(value, 0);
    EXPECT_EQ(sequencer.GetStock().GetPoseAt(0), value.m_pPoseA);

    // The stock travels with the element; a text without a pose keeps no
    // stock pose.
    KSystem::KXMLDocument output;
    sequencer.WriteXML(&output, SC::typePose, 0);
    ASSERT_NE(nullptr, output.GetChild(L"pose_stock"));
    SC::PoseSequencer back;
    back.AttachOwner(&owner);
    ASSERT_EQ(0, back.ReadXML(&output, SC::typePose));
    ASSERT_EQ(1u, back.GetStock().GetPoseCount());
    back.GetParameterPose(value, 0);
    EXPECT_EQ(back.GetStock().GetPoseAt(0), value.m_pPoseA);
    // Keyframe 0 was the only user of the stock pose, so it is dropped and the count goes from 1
    // to 0. The unresolved text itself is kept.
    back.SetParameterString(0, L"nothing");
    EXPECT_EQ(0u, back.GetStock().GetPoseCount());
    EXPECT_STREQ(L"nothing", back.GetParameterString(0));
}
