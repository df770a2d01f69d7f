// The item serializer's controller list: deferred changes, combined flags,
// disabled controllers, and queues filled from another thread.
#include <gtest/gtest.h>

#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composition_manager.h"
#include "common/kovara/ksys_xml_document.h"
#include "tests/support/trace_capture.h"
#include "velnor/vn_object.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL;
// The tests build an item serializer, fill it with small controllers that count calls or hold one
// value, and compare what the serializer does with counters, id lists and written XML. Queued
// additions and removals take effect when SendCommand runs, so a test queues first, sends a
// command and only then looks at the list. The serializer owns the controllers added to it; the
// tests keep plain pointers just to read them while the serializer lives. The later tests read
// items and styles from XML text, write the result back, and look up script objects by class name.
typedef K3DSceneComposer SC;

namespace {

// Shared by the whole program, so a test that reads it sets it to zero first. The count shows when
// the serializer really deletes a controller.
std::atomic<int> g_nDestroyed{0};

// Counts what reaches it; Advance may change its flags.
class Probe : public SC::Controller
{
public:
    int commands = 0, advances = 0, lates = 0, times = 0, prepares = 0;
    // Replaces the whole flag word, not single bits, and is used only while changeInAdvance is
    // set.
    uint32_t flagsAfterAdvance = 0;
    bool changeInAdvance = false;

    // Flags and mask are set here, before AddController, because adding a controller already ORs
    // its flags into the combined ones.
    explicit Probe(const wchar_t *pwszId, uint32_t nFlags = 0, uint32_t nMask = 0) : Controller(L"probe")
    {
        SetId(pwszId);
        SetFlags(nFlags);
        SetRenderClassMask(nMask);
    }
    ~Probe() override { ++g_nDestroyed; }
    void OnCommand(const wchar_t *, uint32_t, uint32_t, uint32_t) override { ++commands; }
    void Advance(K3DScene *, SC::ItemSerializer *, int32_t) override
    {
        ++advances;
        // Changing flags inside the call checks that the serializer collects them after Advance
        // returns, not before.
        if (changeInAdvance)
            SetFlags(flagsAfterAdvance);
    }
    void LateAdvance(SC::ItemSerializer *, double, int) override { ++lates; }
    void ApplyTime(double, int) override { ++times; }
    void OnPrepareRender(K3DScene *, int32_t, SC::ItemSerializer *) override { ++prepares; }
};

const SC::ParameterDesc kBasic[] = {{L"a", SC::typeReal, 0, nullptr, nullptr, 0, 0, 0},
                                    {L"b", SC::typeVector, 0, nullptr, nullptr, 0, 0, 0}};
// The last two numbers are the limits that GetParameterRange gives back, here 1 to 9.
const SC::ParameterDesc kDerived[] = {{L"c", SC::typeInteger, 0x40, nullptr, nullptr, 0, 1, 9}};
const SC::ItemSerializer::DescriptorTable kBasicTable = {nullptr, 2, kBasic};
// The first member points to the more basic table and the count must match the array. Basic
// entries take the low indexes: a is 0, b is 1, and c becomes 2 although it is entry 0 of its own
// table.
const SC::ItemSerializer::DescriptorTable kDerivedTable = {&kBasicTable, 1, kDerived};

// Joins the ids in list order with a space after each one, so expected strings end in a space and
// an empty list gives an empty string. The character-by-character narrowing is enough for the
// plain ASCII ids used here.
std::string Ids(SC::ItemSerializer &s)
{
    std::string text;
    for (int i = 0; i < s.GetControllerCount(); ++i)
    {
        std::wstring id = s.GetControllerAt(i)->GetId();
        text += std::string(id.begin(), id.end()) + " ";
    }
    return text;
}

void AddFive(SC::ItemSerializer &s)
{
    const wchar_t *const ids[] = {L"c0", L"c1", L"c2", L"c3", L"c4"};
    for (const wchar_t *id : ids)
        s.AddController(new Probe(id));
}

} // namespace

TEST(ComposerItemSerializer, DescriptorChainIndexesFromTheMostBasicTable)
{
    SC::ItemSerializer s(L"item", &kDerivedTable);
    EXPECT_EQ(3, s.GetParameterCount());
    EXPECT_EQ(0, s.FindParameter(L"a"));
    EXPECT_EQ(2, s.FindParameter(L"c"));
    EXPECT_EQ(SC::typeInteger, s.GetParameterType(2));
    // Three parameters give the indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(-1, s.GetParameterType(3));
    double lo = 0, hi = 0;
    EXPECT_TRUE(s.GetParameterRange(2, lo, hi));
    EXPECT_EQ(9.0, hi);
    // Parameter 1 is a vector, so a sequencer for reals is refused; the next call then makes one
    // that suits the parameter.
    EXPECT_FALSE(s.SetSequencer(1, SC::CreateSequencer(SC::typeReal)));
    EXPECT_NE(nullptr, s.GetOrCreateSequencer(1));
}

TEST(ComposerItemSerializer, DeferredRemovalsAccountForEachOtherAndDropStaleIndexes)
{
    SC::ItemSerializer s(L"item", nullptr);
    AddFive(s);
    s.QueueRemoveController(2);
    s.QueueRemoveController(0);
    // If this ran a second time it would hit the shortened list: after 2 and 0 are removed, c1 c3
    // c4 remain, and index 2 would take out c4.
    s.QueueRemoveController(2); // already queued
    s.QueueAddController(new Probe(L"n"));
    s.SendCommand(L"StartItem", 0, 0, 0);
    EXPECT_EQ("c1 c3 c4 n ", Ids(s));

    // Queued for five, run on a list that has shrunk to three: index 4 names
    // no controller of the time it was queued, and 3 neither.
    SC::ItemSerializer t(L"item", nullptr);
    AddFive(t);
    t.QueueRemoveController(3);
    t.QueueRemoveController(4);
    // Direct removal acts at once and returns 0 on success. Two calls leave c2 c3 c4, and index 7
    // then returns 1 because it is out of range.
    EXPECT_EQ(0, t.RemoveController(0));
    EXPECT_EQ(0, t.RemoveController(0));
    EXPECT_EQ(1, t.RemoveController(7));
    // Cleared after the two direct removals, so that the later check counts only what the queued
    // ones destroy.
    g_nDestroyed = 0;
    t.SendCommand(L"StartItem", 0, 0, 0);
    EXPECT_EQ("c2 c3 c4 ", Ids(t));
    EXPECT_EQ(0, g_nDestroyed.load());

    KSystem::KString id(L"c3");
    // c3 is taken, as are c2 and c4. The answer is c1, which became free when the first two
    // controllers were removed. An id that nobody uses, such as c below, stays unchanged.
    t.MakeUniqueControllerId(id);
    EXPECT_STREQ(L"c1", ComposerText(id));
    id = L"c";
    t.MakeUniqueControllerId(id);
    EXPECT_STREQ(L"c", ComposerText(id));
}

TEST(ComposerItemSerializer, DisabledControllersGetCommandsOnly)
{
    SC::ItemSerializer s(L"item", nullptr);
    // Both probes carry flagPrepareRender, so only the disabled flag can explain why this one gets
    // no prepare call.
    Probe *pOff = new Probe(L"off", SC::Controller::flagDisabled | SC::Controller::flagPrepareRender);
    Probe *pOn = new Probe(L"on", SC::Controller::flagPrepareRender);
    s.AddController(pOff);
    s.AddController(pOn);
    s.SendCommand(L"InitializeItem", 0, 0, 0);
    s.UpdateControllers(nullptr, 0);
    s.LateUpdateControllers(1, 0);
    s.ApplySequencers(1, 0);
    s.ForwardPrepareRender(nullptr, 9);
    EXPECT_EQ(1, pOff->commands);
    EXPECT_EQ(0, pOff->advances + pOff->lates + pOff->times + pOff->prepares);
    EXPECT_EQ(1, pOn->commands);
    // One call from each of the four passes: advance, late advance, time and prepare.
    EXPECT_EQ(4, pOn->advances + pOn->lates + pOn->times + pOn->prepares);
}

TEST(ComposerItemSerializer, CombinedFlagsFromAdvanceAndFromEveryControllerLate)
{
    SC::ItemSerializer s(L"item", nullptr);
    Probe *p1 = new Probe(L"1", 0x01, 0x10);
    Probe *p2 = new Probe(L"2", 0x02, 0x20);
    Probe *p3 = new Probe(L"3", SC::Controller::flagDisabled | 0x04, 0x40);
    p2->changeInAdvance = true;
    p2->flagsAfterAdvance = 0x08;
    s.AddController(p1);
    s.AddController(p2);
    s.AddController(p3);
    // 0x01 | 0x02 | 0x04 gives 0x07, and the disabled flag of the third probe adds 0x100. Adding
    // does not skip disabled controllers.
    EXPECT_EQ(0x107u, s.GetCombinedFlags()); // ORed as they were added
    s.UpdateControllers(nullptr, 0);
    // The second probe swapped 0x02 for 0x08 during Advance, so 0x01 | 0x08 gives 0x09. The
    // disabled third probe adds neither its flags nor its mask 0x40.
    EXPECT_EQ(0x09u, s.GetCombinedFlags()); // the enabled ones, after Advance
    EXPECT_EQ(0x30u, s.GetCombinedMask());
    s.LateUpdateControllers(0, 0);
    // The late pass rebuilds the value from all three: 0x01 | 0x08 | 0x104 gives 0x10D, and the
    // masks 0x10 | 0x20 | 0x40 give 0x70.
    EXPECT_EQ(0x10Du, s.GetCombinedFlags()); // every controller
    EXPECT_EQ(0x70u, s.GetCombinedMask());
}

TEST(ComposerItemSerializer, QueuesFilledFromAnotherThreadDuringBroadcasts)
{
    g_nDestroyed = 0;
    // These pointers do not own the probes, and the early ones dangle once their controller is
    // removed. Only the last is used later, and at most 500 removals from the front cannot reach
    // it.
    std::vector<Probe *> initial;
    {
        SC::ItemSerializer s(L"item", nullptr);
        for (int i = 0; i < 1000; ++i)
        {
            initial.push_back(new Probe((L"c" + std::to_wstring(i)).c_str()));
            s.AddController(initial.back());
        }
        // The case watchdog bounds the join.
        std::thread queuer([&s] {
            // This thread only queues. The list itself changes on the main thread, inside
            // SendCommand, and the yield helps the two loops interleave.
            for (int k = 0; k < 500; ++k)
            {
                s.QueueAddController(new Probe((L"a" + std::to_wstring(k)).c_str()));
                s.QueueRemoveController(0);
                std::this_thread::yield();
            }
        });
        for (int n = 0; n < 100000; ++n)
            s.SendCommand(L"StartItem", 0, 0, 0);
        queuer.join();
        // Runs whatever was queued after the last broadcast of the loop. It must follow the join,
        // or late entries could still be waiting when the counts are checked.
        s.SendCommand(L"StartItem", 0, 0, 0);

        // Removals of index 0 queued together run once; each hit the oldest.
        const int nRemoved = g_nDestroyed.load();
        ASSERT_GE(nRemoved, 1);
        ASSERT_LE(nRemoved, 500);
        ASSERT_EQ(1000 - nRemoved + 500, s.GetControllerCount());
        for (int i = 0; i < s.GetControllerCount(); ++i)
        {
            // With 3 removals, for example, indexes 0 to 996 hold c3 to c999, and index 997 holds
            // a0. This proves that removals came off the front and additions kept their queue
            // order.
            const std::wstring want = i < 1000 - nRemoved ? L"c" + std::to_wstring(nRemoved + i)
                                                          : L"a" + std::to_wstring(i - (1000 - nRemoved));
            ASSERT_EQ(want, s.GetControllerAt(i)->GetId()) << i;
        }
        EXPECT_EQ(initial[999], s.GetControllerAt(999 - nRemoved));
    }
    // The serializer has left its scope, so each of the 1000 first and 500 queued probes must have
    // been destroyed exactly once.
    EXPECT_EQ(1500, g_nDestroyed.load());
}

namespace {

// One real parameter "k" kept in a member.
class ValueController : public SC::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(ValueController)

public:
    double k = 0;
    ValueController() : Controller(L"value_controller")
    {
        // The parameter is added per object instead of through a table. It is the only one, so the
        // accessors below can ignore the index.
        AddParameter(SC::ParameterDesc{L"k", SC::typeReal, 0, nullptr, nullptr, 0, 0, 0});
    }
    double GetParameterReal(int) override { return k; }
    void SetParameterReal(int, double r) override { k = r; }
    static NSLObject *CreateObject() { return new ValueController(); }
};

// The basic table's "a" and "b" kept in members.
class ValueSerializer : public SC::ItemSerializer
{
public:
    double a = 0;
    K3DVector b{0, 0, 0};
    // The only real parameter in this table chain is a and the only vector is b, so the accessors
    // can ignore the index. The integer c has no member here.
    ValueSerializer() : ItemSerializer(L"item", &kDerivedTable) {}
    double GetParameterReal(int) override { return a; }
    void SetParameterReal(int, double r) override { a = r; }
    void GetParameterVector(K3DVector &v, int) override { v = b; }
    void SetParameterVector(int, const K3DVector &v) override { b = v; }
};

} // namespace

NSL_IMPLEMENT_DYNCREATE_CLASS(ValueController, KovaraGL::K3DSceneComposer::Controller)

namespace {

// Ties the XML element name to the runtime class from which the manager creates the controller.
const K3DCompositionTypeRecord kValueRecord = {L"value_controller", &ValueController::m_RuntimeClass};

// Returns the last top-level node, or null when there is none. The node belongs to the document
// passed in, so that document must outlive its use.
KSystem::KXMLDocument *Parse(KSystem::KXMLDocument &document, const wchar_t *pwszText)
{
    EXPECT_EQ(0, document.ParseText(pwszText, nullptr));
    return document.GetChildCount() > 0 ? document.GetChildAt(document.GetChildCount() - 1) : nullptr;
}

} // namespace

TEST(ComposerItemSerializer, StylesComeFirstAndWritingGivesTheMergedItem)
{
    // The create function has to be in place before ReadXML meets a value_controller element and
    // asks for an object.
    ValueController::m_RuntimeClass.m_pfnCreateObject = &ValueController::CreateObject;
    K3DCompositionManager manager;
    manager.RegisterControllerType(&kValueRecord);
    SC composer(&manager);
    KSystem::KXMLDocument styles[2], input;
    ASSERT_TRUE(composer.SetStyle(Parse(styles[0], L"<x style_id=\"s2\"><a value=\"9\"/></x>")));
    ASSERT_TRUE(composer.SetStyle(
        Parse(styles[1], L"<x style_id=\"s1\" ref_style=\"s2\"><a value=\"1\"/><b value=\"1 2 3\"/>"
                         L"<controllers><value_controller id=\"style\"><k value=\"5\"/></value_controller>"
                         L"<unknown_word/></controllers></x>")));

    ValueSerializer s;
    // The value of a is 9 in s2, 1 in s1 and 2 in the item, and the item's own value wins. Only s1
    // gives b, so its y of 2 proves that the style was read.
    ASSERT_EQ(0, s.ReadXML(&composer, nullptr, nullptr,
                           Parse(input, L"<item id=\"x\" ref_style=\"s1\"><a value=\"2\"/><extra q=\"1\"/>"
                                        L"<controllers><value_controller id=\"own\"/></controllers></item>")));
    EXPECT_EQ(2.0, s.a);
    EXPECT_EQ(2.0, s.b.y);
    // The style's controller stands before the item's own one, and unknown_word adds nothing to
    // the list.
    EXPECT_EQ("style own ", Ids(s));
    EXPECT_EQ(5.0, static_cast<ValueController *>(s.GetControllerAt(0))->k);
    EXPECT_STREQ(L"s1", s.GetStyleReference());

    KSystem::KXMLDocument output;
    EXPECT_EQ(0, s.WriteXML(&composer, &output, 0));
    KSystem::KString text;
    output.ToString(text);
    const std::wstring written = ComposerText(text);
    // The written item already holds the style's values and controllers. A kept reference would
    // apply the style again on the next read and add its controller twice.
    EXPECT_EQ(std::wstring::npos, written.find(L"ref_style")) << written;
    // An element that matches no parameter is kept and written back instead of being lost.
    EXPECT_NE(std::wstring::npos, written.find(L"<extra q=\"1\"/>")) << written;
    EXPECT_NE(std::wstring::npos, written.find(L"id=\"x\"")) << written;
    ASSERT_NE(nullptr, output.GetChild(L"controllers"));
    EXPECT_EQ(2u, output.GetChild(L"controllers")->GetChildCount());

    // An item without controllers still writes the element.
    ValueSerializer bare;
    KSystem::KXMLDocument bareOutput;
    bare.WriteXML(&composer, &bareOutput, 0);
    ASSERT_NE(nullptr, bareOutput.GetChild(L"controllers"));
    EXPECT_EQ(0u, bareOutput.GetChild(L"controllers")->GetChildCount());
}

TEST(ComposerItemSerializer, UnknownStyleIsReportedAndNothingRead)
{
    SC composer;
    ValueSerializer s;
    KSystem::KXMLDocument input;
    nolvix_test::TraceCapture trace;
    EXPECT_EQ(
        1, s.ReadXML(&composer, nullptr, nullptr, Parse(input, L"<item ref_style=\"nope\"><a value=\"2\"/></item>")));
    // The item's own value of 2 was not applied either, because reading stops at the missing
    // style.
    EXPECT_EQ(0.0, s.a);
    // The trace holds narrow text, so the expected message is converted to multibyte before the
    // search.
    KSystem::KArray<char> want = KSystem::KString(L"error:定義されないスタイル参照：nope\n").ToMultiByte();
    EXPECT_NE(std::string::npos, trace.Text().find(want.GetBuffer())) << trace.Text();
}

namespace {

// A plain script value for counting.
struct CountedValue : Velnor::VNObject
{
    CountedValue() : VNObject(nullptr, 0) {}
    VNObject *CloneDeep(Velnor::VNContext *) override { return AddRef(); }
};

// A controller carrying a script object, as the script-instance controller
// does.
class ScriptCarrier : public SC::Controller, public SC::ScriptInstanceFace
{
    NSL_DECLARE_RUNTIME_CLASS(ScriptCarrier)

public:
    ScriptCarrier(const wchar_t *pwszClass, Velnor::VNObject *pObject)
        : Controller(L"script"), m_strClass(pwszClass), m_pObject(pObject)
    {}
    // An empty name is answered as null, which lets the search for a null name find the unnamed
    // carrier.
    const wchar_t *GetScriptClassName() override { return m_strClass.empty() ? nullptr : m_strClass.c_str(); }
    Velnor::VNObject *GetScriptObject() override { return m_pObject; }

private:
    std::wstring m_strClass;
    // Kept without raising the reference count, so the counts checked in the test change only
    // through the search.
    Velnor::VNObject *m_pObject;
};

const NSLRuntimeClass ScriptCarrier::m_RuntimeClass = {"ScriptCarrier", &SC::Controller::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(ScriptCarrier, SC::Controller, SC::ScriptInstanceFace)
NSL_IMPLEMENT_QUERIES_(ScriptCarrier)

} // namespace

// The first script controller of the name answers, with one more count;
// one of that name without an object ends the search with null.
TEST(ComposerItemSerializer, ScriptObjectsAreFoundByClassName)
{
    // Declared before the serializer, so these objects outlive the carriers that point to them.
    // Each starts with a count of 1.
    CountedValue first, second, unnamed;
    SC::ItemSerializer s(L"item", nullptr);
    // A controller without the script interface stands first, so the search has to step over it.
    s.AddController(new Probe(L"plain"));
    s.AddController(new ScriptCarrier(L"Door", &first));
    s.AddController(new ScriptCarrier(L"Door", &second));
    s.AddController(new ScriptCarrier(L"Empty", nullptr));
    s.AddController(new ScriptCarrier(L"Empty", &second));
    s.AddController(new ScriptCarrier(L"", &unnamed));

    EXPECT_EQ(&first, s.FindScriptObject(L"Door"));
    EXPECT_EQ(2, first.GetReferenceCount());
    EXPECT_EQ(nullptr, s.FindScriptObject(L"Empty"));
    EXPECT_EQ(nullptr, s.FindScriptObject(L"Window"));
    EXPECT_EQ(&unnamed, s.FindScriptObject(nullptr));
    // Still 1, so neither the second Door nor the second Empty carrier was handed out.
    EXPECT_EQ(1, second.GetReferenceCount());
    // Gives back the references that the two successful searches added, leaving each object with
    // the count it began with.
    Velnor::VNObject::DropReference(&first);
    Velnor::VNObject::DropReference(&unnamed);
}
