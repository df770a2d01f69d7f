// A script thread reads a sprite's children and parameter block while a
// native thread attaches, detaches and deletes children and replaces the
// block with changing vertex counts: every read is whole.  The script only
// wraps the children: a call through a wrapper while another thread
// destroys its sprite is outside what the engine guards (its reference is
// cleared when the sprite dies, for the calls after that).
#include "classlib_test_natives.h"
#include "script_fixture.h"
#include "support/worker_call.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "velnor/classlib/vn_classlib_hook.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/system/vn_typed_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

namespace ClassLibTest {
namespace {

using namespace Velnor;
using KovaraGL::KGLSprite;

struct SpriteRace
{
    KGLSprite *m_pRoot = nullptr;
    std::atomic<bool> m_bReaderDone{false};
    VelnorTest::TestEvent m_readerStarted;
};
SpriteRace *g_pSpriteRace = nullptr;

VNObject *RaceRoot(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    g_pSpriteRace->m_readerStarted.Set();
    return ClassLib::WrapSprite(pContext, g_pSpriteRace->m_pRoot, false);
}

VNObject *RaceReaderDone(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    g_pSpriteRace->m_bReaderDone = true;
    return nullptr;
}

// Whether a block the script read mixes two writes: the writer gives n
// vertices (n, -n) with transparency n.
VNObject *RaceTorn(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNObject *pParam = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    int64_t nTransparency = 0;
    if (pParam == nullptr || !ClassLib::ReadIntegerMember(pContext, pParam, L"nTransparency", &nTransparency))
        return pContext->NewBoolean(true);
    VNObjectHolder held;
    auto *pPointer =
        KSystem::TypedCast<VNTypedArrayPointer>(ClassLib::GetMemberObject(pContext, pParam, L"pVertices", held));
    const uint32_t nCount = pPointer != nullptr ? pPointer->GetLength() / 8 : 0;
    const auto *pVertices =
        reinterpret_cast<const KGLSprite::Vertex *>(nCount != 0 ? pPointer->GetBoundedAddress(nCount * 8) : nullptr);
    // A fresh sprite's block has neither.
    bool bTorn = nTransparency != (int64_t)nCount || (nCount != 0 && pVertices == nullptr);
    for (uint32_t i = 0; !bTorn && pVertices != nullptr && i < nCount; i++)
        bTorn = pVertices[i].x != (float)nCount || pVertices[i].y != -(float)nCount;
    return pContext->NewBoolean(bTorn);
}

const wchar_t c_wszReader[] = LR"(
var root = raceRoot();
var torn = 0;
for (var round = 0; round < 10000; round++) {
    int n = root.getChildCount();
    var c = root.getChildAt(round % 17);
    if (raceTorn(root.getParameter()))
        torn++;
}
raceReaderDone();
print("torn ", torn);
)";

class SpriteRaceTest : public VelnorTest::ScriptFixture
{
protected:
    void SetUp() override
    {
        vnInstallClassLibraryHook();
        ScriptFixture::SetUp();
        SetUpTestNatives(m_pMachine, m_pContext);
    }
};

TEST_F(SpriteRaceTest, ScriptThreadReadsWholeChildrenAndBlocks)
{
    KSystem::KParserErrorTracer tracer;
    m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"raceRoot", L"Sprite", L"", &RaceRoot);
    m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"raceReaderDone", nullptr, L"", &RaceReaderDone);
    m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"raceTorn", L"boolean", L"Sprite.Parameter p", &RaceTorn);
    KGLSprite root;
    SpriteRace race;
    race.m_pRoot = &root;
    g_pSpriteRace = &race;

    VelnorTest::WorkerCall reader([this] {
        VNContext context(m_pMachine);
        m_pMachine->ParseScript(&context, c_wszReader, L"reader.vn");
    });
    if (!race.m_readerStarted.WaitWithin())
    {
        race.m_bReaderDone = true;
        FAIL() << "the reading script did not start";
    }
    std::deque<KGLSprite *> children;
    KGLSprite::Vertex aVertices[8];
    for (uint32_t i = 0; !race.m_bReaderDone; i++)
    {
        // Up to 16 children come and go; the oldest dies.
        KGLSprite *pChild = new KGLSprite();
        pChild->SetID(L"child");
        root.AttachChild(pChild);
        children.push_back(pChild);
        if (children.size() > 16 || i % 3 == 0)
        {
            delete children.front();
            children.pop_front();
        }
        if (i % 5 == 0 && !children.empty())
            root.DetachChild(children.back());
        // 1 to 8 vertices of the count's value.
        const uint32_t nCount = i % 8 + 1;
        for (uint32_t v = 0; v < nCount; v++)
            aVertices[v] = KGLSprite::Vertex{(float)nCount, -(float)nCount};
        KGLSprite::Parameter param = root.GetParameter();
        param.nTransparency = (int32_t)nCount;
        param.nVertexCount = nCount;
        param.pVertices = aVertices;
        root.SetParameter(param);
    }
    ASSERT_TRUE(reader.ReturnsWithin());
    g_pSpriteRace = nullptr;
    for (KGLSprite *pChild : children)
        delete pChild;
    EXPECT_EQ(L"", Errors());
    EXPECT_EQ(L"torn 0\n", Printed());
}

// A sprite that counts how often its lock is taken and how deeply it is
// held, and a child that notes whether its parent's lock was held when it
// was asked for its script class (the wrapping of getChildAt asks).
class CountingLockSprite : public KGLSprite
{
public:
    int Lock(int64_t nTimeout) override
    {
        const int nStatus = KGLSprite::Lock(nTimeout);
        if (nStatus == 0)
        {
            m_nTaken++;
            m_nDepth++;
        }
        return nStatus;
    }
    int Unlock() override
    {
        m_nDepth--;
        return KGLSprite::Unlock();
    }
    int m_nTaken = 0;
    int m_nDepth = 0;
};

class LockNotingChild : public KGLSprite
{
public:
    explicit LockNotingChild(CountingLockSprite *pParent) : m_pParent(pParent) {}
    const wchar_t *GetScriptClassName() override
    {
        m_nWrappedLocked += m_pParent->m_nDepth > 0 ? 1 : 0;
        m_nWrappedUnlocked += m_pParent->m_nDepth > 0 ? 0 : 1;
        return KGLSprite::GetScriptClassName();
    }
    CountingLockSprite *m_pParent;
    int m_nWrappedLocked = 0;
    int m_nWrappedUnlocked = 0;
};

CountingLockSprite *g_pCountingRoot = nullptr;

VNObject *CountingRoot(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return ClassLib::WrapSprite(pContext, g_pCountingRoot, false);
}

// getChildCount reads the list under the lock, and getChildAt wraps the
// child (taking its reference) before the lock goes, so a child detached
// and deleted by another thread right after cannot be wrapped dead.
TEST_F(SpriteRaceTest, ChildReadsHoldTheLockUntilTheChildIsWrapped)
{
    KSystem::KParserErrorTracer tracer;
    m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"countingRoot", L"Sprite", L"", &CountingRoot);
    CountingLockSprite root;
    LockNotingChild *pChild = new LockNotingChild(&root);
    pChild->SetID(L"c");
    root.AttachChild(pChild);
    g_pCountingRoot = &root;
    const int nBefore = root.m_nTaken;
    Run(L"var r = countingRoot(); var n = r.getChildCount(); print(\"count \", n);");
    const int nCountLocks = root.m_nTaken - nBefore;
    Run(L"var q = countingRoot(); try { print(\"child \", q.getChildAt(0).getID(), \" \", q.getChildAt(1) == null); } "
        L"catch (e) { print(e); }");
    g_pCountingRoot = nullptr;
    EXPECT_EQ(L"", Errors());
    EXPECT_EQ(L"count 1\nchild c true\n", Printed());
    EXPECT_GE(nCountLocks, 1) << "getChildCount read the list without the lock";
    EXPECT_EQ(1, pChild->m_nWrappedLocked);
    EXPECT_EQ(0, pChild->m_nWrappedUnlocked) << "getChildAt wrapped the child after the lock was released";
    EXPECT_EQ(0, root.m_nDepth);
    root.DetachChild(pChild);
    delete pChild;
}

// A child that, asked for its script class (as getChildAt wraps it), has
// another thread destroy it and waits for that thread to be done, at most
// 300 ms.  It lives in storage of the test's own, so that the destruction
// leaves its memory readable.
class DyingChild : public KGLSprite
{
public:
    const wchar_t *GetScriptClassName() override
    {
        VelnorTest::TestEvent *pAsked = m_pAsked, *pDestroyed = m_pDestroyed;
        m_pAsked = nullptr;
        if (pAsked != nullptr)
        {
            pAsked->Set();
            pDestroyed->WaitWithin(300);
        }
        return L"Sprite";
    }
    VelnorTest::TestEvent *m_pAsked = nullptr;
    VelnorTest::TestEvent *m_pDestroyed = nullptr;
};
alignas(DyingChild) unsigned char g_dyingChildStorage[sizeof(DyingChild)];

// Whether the argument is a native object that still holds its engine object.
VNObject *RaceHolds(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNObject *pValue = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    auto *pNative = KSystem::TypedCast<VNNativeObject>(pValue != nullptr ? pValue->Dereference() : nullptr);
    return pContext->NewBoolean(pNative != nullptr && pNative->GetTarget() != nullptr);
}

// A child destroyed by another thread while getChildAt wraps it: its
// destructor gives up waiting for the lock the script holds after 100 ms
// and goes on, but the wrapper's reference is taken before the child's
// references are cleared, so the wrapper ends up empty (or is not made),
// never holding the freed child.
TEST_F(SpriteRaceTest, ChildDestroyedWhileWrappedLeavesTheWrapperEmpty)
{
    KSystem::KParserErrorTracer tracer;
    m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"countingRoot", L"Sprite", L"", &CountingRoot);
    m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"raceHolds", L"boolean", L"Sprite s", &RaceHolds);
    CountingLockSprite root;
    VelnorTest::TestEvent asked, destroyed;
    DyingChild *pChild = new (g_dyingChildStorage) DyingChild();
    pChild->m_pAsked = &asked;
    pChild->m_pDestroyed = &destroyed;
    root.AttachChild(pChild);
    g_pCountingRoot = &root;
    VelnorTest::WorkerCall destroyer([&] {
        if (!asked.WaitWithin())
            return;
        pChild->~DyingChild();
        destroyed.Set();
    });
    Run(L"var dying = countingRoot().getChildAt(0);");
    asked.Set();
    ASSERT_TRUE(destroyer.ReturnsWithin());
    Run(L"print(dying == null || !raceHolds(dying));");
    g_pCountingRoot = nullptr;
    EXPECT_EQ(L"", Errors());
    EXPECT_EQ(L"true\n", Printed()) << "the wrapper holds the destroyed child";
}

// getParameter copies the block and its vertices under the lock, and makes
// the script objects only after it gave the lock back.
TEST_F(SpriteRaceTest, ParameterBlockIsCopiedUnderTheLock)
{
    KSystem::KParserErrorTracer tracer;
    m_pMachine->DefineNativeFunction(m_pContext, &tracer, L"countingRoot", L"Sprite", L"", &CountingRoot);
    CountingLockSprite root;
    KGLSprite::Vertex aVertices[2] = {{1.5f, -2.0f}, {3.0f, 4.25f}};
    KGLSprite::Parameter param = root.GetParameter();
    param.nVertexCount = 2;
    param.pVertices = aVertices;
    root.SetParameter(param);
    g_pCountingRoot = &root;
    const int nBefore = root.m_nTaken;
    Run(L"var r = countingRoot(); var v = r.getParameter().pVertices; print(v[1].x, \" \", v[1].y);");
    const int nLocks = root.m_nTaken - nBefore;
    g_pCountingRoot = nullptr;
    EXPECT_EQ(L"", Errors());
    EXPECT_EQ(L"3. 4.25\n", Printed());
    EXPECT_GE(nLocks, 1) << "getParameter read the block without the lock";
    EXPECT_EQ(0, root.m_nDepth);
}

} // namespace
} // namespace ClassLibTest
