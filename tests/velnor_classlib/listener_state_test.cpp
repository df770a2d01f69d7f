// The mouse listener's pointer state seen from scripts: read on a script
// thread while another thread delivers moves, presses and leaves (every
// point the script reads is whole: its x equals its y); the state methods'
// check of this; and event methods that are no functions.
#include "classlib_test_natives.h"
#include "script_fixture.h"
#include "support/worker_call.h"

#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "velnor/classlib/vn_classlib_hook.h"
#include "velnor/classlib/vn_sprite_listeners.h"
#include "velnor/system/vn_number.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

namespace ClassLibTest {
namespace {

using namespace Velnor;

// Objects a test creates stay referenced in m_held until TearDown, so the raw listener pointers
// the tests use remain valid for the whole test body.
class ListenerStateTest : public VelnorTest::ScriptFixture
{
protected:
    // The hook goes in before the base SetUp because a machine takes its library classes from the
    // table installed when its classes are made. The test natives come last, as they need the
    // machine and the context.
    void SetUp() override
    {
        vnInstallClassLibraryHook();
        ScriptFixture::SetUp();
        SetUpTestNatives(m_pMachine, m_pContext);
    }
    // The reference goes into m_held and the caller gets a borrowed pointer. A failed creation, or
    // an object of another type, ends as null, so callers assert on the result before using it.
    VNSpriteMouseListener *NewListener(const wchar_t *pwszClass = L"SpriteMouseListener")
    {
        VNObject *pObject = m_pContext->NewInstanceByName(pwszClass);
        m_held.push_back(pObject);
        return KSystem::TypedCast<VNSpriteMouseListener>(pObject != nullptr ? pObject->Dereference() : nullptr);
    }
    void TearDown() override
    {
        // Runs before the base TearDown, while m_pContext can still release the objects.
        for (VNObject *pObject : m_held)
            m_pContext->ReleaseObject(pObject);
        ScriptFixture::TearDown();
    }
    std::vector<VNObject *> m_held;
};

// What the race's natives share with the test.
struct Race
{
    VNObject *m_pListener = nullptr;
    std::atomic<bool> m_bWriterDone{false};
    VelnorTest::TestEvent m_readerStarted;
};
// Native functions get no user data of their own, so they reach the test's Race through this
// pointer. It must be set before the script starts and stay set until the script has returned.
Race *g_pRace = nullptr;

// Adds a reference for the script, so the one in m_held still belongs to the fixture.
VNObject *RaceListener(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return g_pRace->m_pListener->AddRef();
}

VNObject *RaceReading(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    // Set on each call, but only the first matters: it comes from the script's first loop test, so
    // the writer starts once the script is parsed and running.
    g_pRace->m_readerStarted.Set();
    return pContext->NewBoolean(!g_pRace->m_bWriterDone.load());
}

// The script reads the four state methods until the writer is done and
// answers how many points it saw torn.
const wchar_t c_wszReader[] = LR"(
var l = raceListener();
var torn = 0;
while (raceReading()) {
    int n = l.getPointerCount();
    for (int i = 0; i <= n; i++) {
        var p = l.getMousePointAt(i);
        if (p != null && p.x != p.y)
            torn++;
        l.isLButtonDownAt(i);
    }
    var pts = l.enumerateLDownPoints();
    for (int i = 0; i < pts.length(); i++) {
        if (pts[i].x != pts[i].y)
            torn++;
    }
}
print("torn ", torn);
)";

// The writer passes one value as both x and y, so a point with x != y mixes two events. The script
// also asks for index n, one past the count it read, and that count may be out of date by then,
// hence its null check.
TEST_F(ListenerStateTest, ScriptThreadReadsWholePointsWhileEventsArrive)
{
    VNSpriteMouseListener *pListener = NewListener();
    ASSERT_NE(nullptr, pListener);
    KovaraGL::KGLSprite sprite;
    sprite.AttachMouseListener(pListener);
    KSystem::KParserErrorTracer tracer;
    m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"raceListener", L"SpriteMouseListener", L"", &RaceListener);
    m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"raceReading", L"boolean", L"", &RaceReading);
    Race race;
    race.m_pListener = pListener;
    g_pRace = &race;

    // The worker parses with a context of its own on the shared machine; m_pContext stays with the
    // test's thread.
    VelnorTest::WorkerCall reader([this] {
        VNContext context(m_pMachine);
        m_pMachine->ParseScript(&context, c_wszReader, L"reader.vn");
    });
    if (!race.m_readerStarted.WaitWithin())
    {
        // Raised before leaving, so that a script which starts late finds its loop condition
        // false.
        race.m_bWriterDone = true;
        FAIL() << "the reading script did not start";
    }
    // 10^5 moves and leaves in CI; a longer run with the variable.
    const char *pszRounds = std::getenv("CLASSLIB_RACE_EVENTS");
    // Text that is no number gives 0 from atoi, and the writer loop then does nothing.
    const int nEvents = pszRounds != nullptr ? std::atoi(pszRounds) : 100000;
    for (int i = 0; i < nEvents; i++)
    {
        // 32 pointers appear (the list grows and moves) and leave again.
        const uint64_t id = (uint64_t)(i % 64 < 32 ? i % 32 : 31 - i % 32);
        const double v = (double)(i % 1000);
        if (i % 64 < 32)
        {
            // In this half i and id have the same parity, so in each cycle the 16 even ids are
            // pressed and the 16 odd ones only moved.
            if (i % 2 == 0)
                sprite.OnButtonDown(v, v, id);
            else
                sprite.OnMouseMove(v, v, id);
        }
        else
            sprite.OnMouseLeave(id);
    }
    race.m_bWriterDone = true;
    // The reader must have returned before g_pRace is cleared, since its loop condition goes
    // through that pointer.
    ASSERT_TRUE(reader.ReturnsWithin());
    g_pRace = nullptr;
    EXPECT_EQ(L"", Errors());
    EXPECT_EQ(L"torn 0\n", Printed());
}

TEST_F(ListenerStateTest, StateMethodsCheckThis)
{
    VNClass *pClass = Find(L"SpriteMouseListener");
    ASSERT_NE(nullptr, pClass);
    // A timer is a proper script object of an unrelated class, so the call gets past any null test
    // and depends on the type check.
    VNObject *pOther = m_pContext->NewInstanceByName(L"SpriteTimer");
    m_held.push_back(pOther);
    VNObject *pZero = m_pContext->NewInteger(0, VNInteger::kindInt64);
    m_held.push_back(pZero);
    const struct
    {
        const wchar_t *m_pwszMethod;
        uint32_t m_nArguments;
    } aCases[] = {{L"getPointerCount", 0},
                  {L"findMouseIndexById", 1},
                  {L"getMousePointAt", 1},
                  {L"isLButtonDownAt", 1},
                  {L"enumerateLDownPoints", 0}};
    for (const auto &c : aCases)
    {
        VNObject *pMethod = pClass->FindMethod(c.m_pwszMethod);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMethod);
        ASSERT_NE(nullptr, pFunction) << c.m_nArguments;
        // The address of pZero is passed in each case, but m_nArguments decides whether it counts:
        // with 0 the method is called without arguments.
        VNObject *pResult = m_pContext->CallFunction(pFunction, pOther, &pZero, c.m_nArguments, 0);
        EXPECT_EQ(nullptr, pResult);
        ASSERT_TRUE(m_pContext->HasException());
        EXPECT_EQ(L"this が SpriteMouseStateListener ではありません", VelnorTest::TextOf(m_pContext->GetException()));
        // Without this the next case would find the exception of the previous one still pending
        // and pass without raising its own.
        m_pContext->ClearException();
        m_pContext->ReleaseObject(pMethod);
    }
}

TEST_F(ListenerStateTest, AMemberThatIsNoFunctionAnswersFalse)
{
    // A subclass whose onLButtonDown member holds a number.
    Run(LR"(class Odd extends SpriteMouseListener { })");
    VNClass *pOdd = Find(L"Odd");
    ASSERT_NE(nullptr, pOdd);
    VNMemberTable &methods = pOdd->GetMethodTable();
    // A negative result means the name is not in Odd's own table and encodes where it belongs: -1
    // stands for position 0, -4 for position 3. The insertion below turns it back with -nIndex -
    // 1.
    const int nIndex = methods.Find(L"onLButtonDown");
    ASSERT_LT(nIndex, 0);
    methods.InsertAt((uint32_t)(-nIndex - 1), L"onLButtonDown", m_pContext->NewInteger(1, VNInteger::kindInt64));
    VNSpriteMouseListener *pListener = NewListener(L"Odd");
    ASSERT_NE(nullptr, pListener);
    KovaraGL::KGLSprite sprite;
    // Called on the listener directly, without attaching it; the sprite only serves as the event's
    // source argument.
    EXPECT_FALSE(pListener->OnButtonDown(&sprite, 1, 1, 0));
    EXPECT_FALSE(m_pContext->HasException());
    EXPECT_EQ(1u, pListener->GetPointerCountLocked()) << "the state still changes";
}

} // namespace
} // namespace ClassLibTest
