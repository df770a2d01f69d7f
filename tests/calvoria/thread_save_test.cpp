// Saved scenario threads: the framed element and its "stack" children, what
// a restore brings back (frames, flags, microcodes, the script instance,
// local storage, the tick), old saves, frames whose module is gone, and
// streams that are short, oversized or not XML.
#include "support/scenario_host.h"

#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_object.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace CalvoriaTest {

namespace {

using CalvoriaGL::CGLCode;
using CalvoriaGL::CGLModule;
using CalvoriaGL::CGLThread;

typedef std::vector<uint8_t> Bytes;

// Reads by length, so no terminator is needed, and turns a null buffer into an empty string
// because std::wstring must not be built from a null pointer.
std::wstring Text(const KSystem::KString &str)
{
    return str.GetBuffer() != nullptr ? std::wstring(str.GetBuffer(), str.GetLength()) : std::wstring();
}

// A file over its own copy of the bytes; optionally one that cannot seek.
class BytesFile : public KSystem::KMemoryReferenceFile
{
public:
    explicit BytesFile(const Bytes &bytes, bool fSeekable = true) : m_bytes(bytes), m_fSeekable(fSeekable)
    {
        // The attached memory is m_bytes itself, not the caller's vector, so m_bytes must not be
        // resized while the file is in use. Attaching in the body, after the member is built,
        // gives a pointer that stays valid.
        AttachMemory(m_bytes.empty() ? nullptr : m_bytes.data(), (uint32_t)m_bytes.size());
    }
    // Changes only what the file reports about itself; the bytes and the way they are attached
    // stay the same.
    bool IsSeekable() override { return m_fSeekable; }

private:
    Bytes m_bytes;
    bool m_fSeekable;
};

// A null element gives a readable "<null>", so a comparison fails with a message instead of a
// crash.
std::wstring TagOf(CGLCode *pCode)
{
    return pCode != nullptr ? Text(pCode->GetTag()) : L"<null>";
}

// Builds a save by hand in the layout LoadObject reads: a four-byte length, lowest byte first,
// then the text without a terminator. "just text" becomes 09 00 00 00 and nine bytes. The length
// counts bytes, not characters.
Bytes Framed(const std::string &strText)
{
    Bytes bytes;
    const uint32_t n = (uint32_t)strText.size();
    for (int i = 0; i < 4; ++i)
        bytes.push_back((uint8_t)(n >> (8 * i)));
    bytes.insert(bytes.end(), strText.begin(), strText.end());
    return bytes;
}

// Saves the thread into memory and copies the result out from offset 0, so the position the save
// left in the buffer does not matter.
Bytes SavedBytes(CGLThread &thread)
{
    KSystem::KSmartBuffer buffer;
    EXPECT_EQ(0, thread.SaveObject(&buffer));
    Bytes bytes((size_t)buffer.GetLength());
    if (!bytes.empty())
        buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    return bytes;
}

class ScenarioThreadSave : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Frame step mode lets a test move the clock by hand with AdvanceFrameStepClock. The
        // setting is not tied to the fixture object, so TearDown has to switch it off again for
        // later tests.
        KSystem::SetFrameStepMode(true);
        // The root block holds a and e; the blocks inside a, b and c each hold one element. This
        // is the nesting that the code_nest paths and module counts below rely on.
        m_strPath = m_host.WriteModule(L"saved.xmlcgl", "<a><b><c><d/></c></b></a><e/>");
    }
    void TearDown() override { KSystem::SetFrameStepMode(false); }

    // A thread three blocks deep: frames entered with "loop", "called" and
    // nothing, interrupts disabled in the innermost.
    std::unique_ptr<CGLThread> DeepThread()
    {
        std::unique_ptr<CGLThread> pThread(m_host.StartThread(m_strPath));
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
        // Callers check the returned pointer themselves.
        EXPECT_NE(nullptr, pThread);
        if (pThread == nullptr)
            return pThread;
        const uint32_t flags[3] = {CGLThread::flagLoop, CGLThread::flagCalled, 0};
        // Each round enters the block of the current element: PushFrame(1) saves the index after
        // it, then the block's start becomes current. The rounds enter a, b and c, so the thread
        // ends on d with three saved frames, each at index 1.
        for (uint32_t nFlags : flags)
        {
            CGLModule::CodeBlock *pBlock = pThread->GetModule()->FindBlock(pThread->GetCurrentCode());
            EXPECT_NE(nullptr, pBlock);
            pThread->PushFrame(1);
            pThread->SetPosition(pBlock, 0, nFlags);
        }
        // Comes after the loop so that the flag lands on the innermost frame only; the saved
        // frames keep theirs.
        pThread->SetInterruptDisabled(true);
        return pThread;
    }

    // Loads the bytes into a new thread that has no instance of its own. The script context is set
    // before the load, so it is there when a saved instance has to be rebuilt. The file ends with
    // this call, while the thread lives on.
    std::unique_ptr<CGLThread> Restored(const Bytes &bytes, int nExpected = 0)
    {
        std::unique_ptr<CGLThread> pThread(new CGLThread(&m_host.Manager(), nullptr));
        pThread->SetScriptContext(m_host.Context());
        BytesFile file(bytes);
        EXPECT_EQ(nExpected, pThread->LoadObject(&file));
        return pThread;
    }

    ScenarioHost m_host;
    std::wstring m_strPath;
};

} // namespace

TEST_F(ScenarioThreadSave, FramesAreWrittenCurrentFirstThenInnermost)
{
    auto pThread = DeepThread();
    ASSERT_NE(nullptr, pThread);
    pThread->SetName(L"main");
    pThread->PushMicrocode(L"wait", L"time", (int64_t)30);
    const Bytes bytes = SavedBytes(*pThread);
    ASSERT_GE(bytes.size(), 4u);
    // The top byte is widened before the shift, since a value of 0x80 or more shifted by 24 would
    // not fit in an int.
    const uint32_t n = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
    // The length prefix counts the text only, not its own four bytes.
    ASSERT_EQ(bytes.size(), 4u + n);

    KSystem::KString strText;
    strText.SetUTF8(reinterpret_cast<const char *>(bytes.data() + 4), (int)n);
    KSystem::KXMLDocument document;
    ASSERT_EQ(0, document.ParseText(strText.GetTerminatedText(), nullptr));
    KSystem::KXMLDocument *pElement = document.GetChild(L"thread");
    ASSERT_NE(nullptr, pElement);
    EXPECT_EQ(L"main", Text(pElement->GetAttrString(L"name")));
    EXPECT_EQ(L"execute", Text(pElement->GetAttrString(L"status")));
    // No timeout was set on this thread, so this is the default being written out.
    EXPECT_EQ(L"100", Text(pElement->GetAttrString(L"frame_timeout")));
    struct Expected
    {
        const wchar_t *pwszTag;
        const wchar_t *pwszIp;
        const wchar_t *pwszCtrl;
        const wchar_t *pwszNest;
    };
    // The current frame comes first with its microcodes after it, then the saved frames from the
    // innermost outwards. code_nest gains one index per level: the root block is "0", the block
    // inside a is "0,0", and the one inside c, where the thread stands, is "0,0,0,0".
    // local_storage is written even though nothing was stored.
    const Expected expected[] = {
        {L"stack", L"0", L"no_interrupt", L"0,0,0,0"},
        {L"microcodes", nullptr, nullptr, nullptr},
        {L"stack", L"1", L"called", L"0,0,0"},
        {L"stack", L"1", L"loop", L"0,0"},
        {L"stack", L"1", L"thread", L"0"},
        {L"local_storage", nullptr, nullptr, nullptr},
    };
    // Checked before the loop, which indexes expected by the child's position and would otherwise
    // run past its end.
    ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), pElement->GetChildCount());
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        SCOPED_TRACE(i);
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        EXPECT_EQ(expected[i].pwszTag, Text(pChild->GetTag()));
        if (expected[i].pwszIp == nullptr)
            continue;
        EXPECT_EQ(expected[i].pwszIp, Text(pChild->GetAttrString(L"ip")));
        EXPECT_EQ(expected[i].pwszCtrl, Text(pChild->GetAttrString(L"ctrl")));
        EXPECT_EQ(L"saved.xmlcgl", Text(pChild->GetAttrString(L"module")));
        EXPECT_EQ(expected[i].pwszNest, Text(pChild->GetAttrString(L"code_nest")));
    }
    KSystem::KXMLDocument *pMicrocodes = pElement->GetChild(L"microcodes");
    // Nothing has asked for the current code since the push, so no microcode is running. The
    // default of -1 tells a missing attribute from a written 0.
    EXPECT_EQ(0, pMicrocodes->GetAttrInteger(L"queue_count", -1));
    ASSERT_EQ(1u, pMicrocodes->GetChildCount());
    EXPECT_EQ(L"wait", Text(pMicrocodes->GetChildAt(0)->GetTag()));
}

TEST_F(ScenarioThreadSave, RestoreBringsBackTheThread)
{
    auto pThread = DeepThread();
    ASSERT_NE(nullptr, pThread);
    CGLModule *pModule = pThread->GetModule();
    pThread->SetName(L"main");
    pThread->ProhibitSkip(0x6);
    pThread->SetFrameTimeout(250);
    pThread->PushMicrocode(L"first");
    pThread->PushMicrocode(L"second", L"n", (int64_t)2);
    // Called for its effect: it hands out "first", so the save is made while a microcode is
    // running.
    pThread->GetCurrentCode();
    pThread->GetLocalStorage(L"timer")->SetAttribute(L"left", L"7");
    KSystem::AdvanceFrameStepClock(1234);
    const int64_t nTick = pThread->GetTick();

    const Bytes bytes = SavedBytes(*pThread);
    // Puts the clock back where it was before the advance, so the restored thread must take its
    // tick from the save to match nTick.
    KSystem::AdvanceFrameStepClock(-1234);
    auto pBack = Restored(bytes);
    EXPECT_EQ(nTick, pBack->GetTick());
    EXPECT_EQ(L"main", Text(pBack->GetName()));
    // Every bit set except the two prohibited ones: 0xFFFFFFFF without 0x6.
    EXPECT_EQ(0xFFFFFFF9u, pBack->GetSkippable());
    EXPECT_EQ(250, pBack->GetFrameTimeout());
    EXPECT_EQ(CGLThread::threadExecute, pBack->GetStatus());
    // Each thread holds one count for the current frame and one for each of its three saved
    // frames, so two threads make 8. Dropping the restored one below brings it back to 4.
    EXPECT_EQ(8, CountOf(pModule));
    EXPECT_EQ(pThread->GetBlock(), pBack->GetBlock());
    EXPECT_EQ((uint32_t)CGLThread::flagNoInterrupt, pBack->GetCtrlFlags());
    ASSERT_EQ(3u, pBack->GetStackDepth());
    for (uint32_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(pThread->GetStackFrame(i).m_pBlock, pBack->GetStackFrame(i).m_pBlock);
        EXPECT_EQ(pThread->GetStackFrame(i).m_iCode, pBack->GetStackFrame(i).m_iCode);
        EXPECT_EQ(pThread->GetStackFrame(i).m_nCtrlFlags, pBack->GetStackFrame(i).m_nCtrlFlags);
    }
    // Refused because the restored innermost frame still has interrupts disabled.
    EXPECT_EQ(1, pBack->RequestInterrupt(L"x", L"y", 0));
    // The microcode handed out runs again first.
    EXPECT_EQ(1, pBack->m_nMicrocodeRunning);
    ASSERT_EQ(2u, pBack->GetMicrocodeCount());
    EXPECT_EQ(L"first", TagOf(pBack->GetCurrentCode()));
    pBack->Advance();
    EXPECT_EQ(2, pBack->GetCurrentCode()->GetAttrInteger(L"n"));
    EXPECT_EQ(L"7", Text(pBack->GetLocalStorage(L"timer")->GetAttrString(L"left")));
    pBack.reset();
    EXPECT_EQ(4, CountOf(pModule));
}

// Saves made before the interrupt flag had a name restore without it; a
// frame whose module no longer loads is left at the next advance.
TEST_F(ScenarioThreadSave, OldSavesAndLostModules)
{
    // The current frame has no interrupt flag, and the saved frame has no code_nest at all, yet it
    // still counts towards the stack depth.
    auto pOld = Restored(Framed("<thread status=\"suspend\" name=\"old\">"
                                "<stack ip=\"0\" ctrl=\"called\" module=\"saved.xmlcgl\" code_nest=\"0,0\"/>"
                                "<stack ip=\"1\" ctrl=\"thread\" module=\"saved.xmlcgl\"/></thread>"));
    EXPECT_EQ((uint32_t)CGLThread::flagCalled, pOld->GetCtrlFlags());
    EXPECT_EQ(CGLThread::threadSuspend, pOld->GetStatus());
    ASSERT_EQ(1u, pOld->GetStackDepth());
    EXPECT_EQ(0, pOld->RequestInterrupt(L"x", L"y", 0));
    pOld->Resume();
    EXPECT_EQ(L"b", TagOf(pOld->GetCurrentCode()));
    // Dropped here so that its counts on the module do not add to those checked below.
    pOld.reset();

    // The current frame names a module that cannot be loaded, and the next one a path that leads
    // nowhere, since the root block has no index 9. Only the outermost frame can be placed, at
    // index 1, which is e.
    auto pLost = Restored(Framed("<thread><stack ip=\"0\" ctrl=\"called\" module=\"gone_module\" code_nest=\"0\"/>"
                                 "<stack ip=\"0\" module=\"saved.xmlcgl\" code_nest=\"0,9\"/>"
                                 "<stack ip=\"1\" ctrl=\"thread\" module=\"saved.xmlcgl\" code_nest=\"0\"/></thread>"));
    // FindModule takes a count of its own, which is why the test ends with ReleaseModule. The 2
    // expected below is that count plus the one usable frame; the two lost frames hold none.
    CGLModule *pModule = m_host.Manager().FindModule(m_strPath.c_str());
    ASSERT_NE(nullptr, pModule);
    EXPECT_EQ(2, CountOf(pModule));
    EXPECT_EQ(nullptr, pLost->GetBlock());
    EXPECT_EQ(nullptr, pLost->GetCurrentCode());
    // One Advance leaves both frames without a block and stops at e, in the outermost frame.
    pLost->Advance();
    EXPECT_EQ(L"e", TagOf(pLost->GetCurrentCode()));
    EXPECT_EQ(0u, pLost->GetStackDepth());
    pLost.reset();
    EXPECT_EQ(1, CountOf(pModule));
    m_host.Manager().ReleaseModule(pModule);
}

TEST_F(ScenarioThreadSave, TheInstanceIsRecreatedByTheScriptMachine)
{
    Velnor::VNContext *pContext = m_host.Context();
    Velnor::VNClass *pMapClass = pContext->GetClassAt(Velnor::VNContext::classHashMap);
    ASSERT_NE(nullptr, pMapClass);
    Velnor::VNObject *pMap = pMapClass->Construct(pContext, nullptr);
    ASSERT_NE(nullptr, pMap);
    EXPECT_EQ(0, pMap->SetIntegerMember(pContext, L"score", 42));
    CGLThread thread(&m_host.Manager(), pMap);
    Velnor::VNObject::Release(pMap);
    // The thread took its own reference, so the map outlives the release above. It stays alive to
    // the end of the test, which makes the address comparison below meaningful.
    EXPECT_EQ(1, pMap->GetReferenceCount());
    thread.SetScriptContext(pContext);
    auto pBack = Restored(SavedBytes(thread));
    Velnor::VNObject *pInstance = pBack->GetInstance();
    ASSERT_NE(nullptr, pInstance);
    EXPECT_NE(pMap, pInstance);
    EXPECT_EQ(pMapClass, pInstance->GetClass());
    EXPECT_EQ(42, pInstance->GetIntegerMember(pContext, L"score", 0));
    // The saved thread never had a position, and the restored one has none either.
    EXPECT_EQ(nullptr, pBack->GetBlock());
}

// Streams that do not hold a save restore nothing.
TEST_F(ScenarioThreadSave, DamagedStreamsAreRefused)
{
    // The prefixes read as 0xFFFFFFF0 and 0x04000001, the second being one more than 64 MiB, while
    // only four bytes follow in each.
    const Bytes huge = {0xF0, 0xFF, 0xFF, 0xFF, '<', 't', '/', '>'};
    const Bytes aboveCap = {0x01, 0x00, 0x00, 0x04, '<', 't', '/', '>'};
    struct Case
    {
        const char *pszName;
        Bytes bytes;
        bool fSeekable;
    };
    const Case cases[] = {
        {"three bytes", Bytes{0x10, 0, 0}, true},
        {"count beyond the stream", huge, true},
        {"count beyond the stream, unseekable", huge, false},
        {"count above the cap, unseekable", aboveCap, false},
        {"short body", Framed("<thread name=\"x\"/>"), true},
        {"not XML", Framed("<thread name=\"x\"><stack"), true},
        {"no element", Framed("just text"), true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        Bytes bytes = c.bytes;
        // Framed writes a matching length, so the last byte is cut off here: the prefix says 18
        // and 17 bytes follow.
        if (std::string(c.pszName) == "short body")
            bytes.pop_back();
        CGLThread thread(&m_host.Manager(), nullptr);
        BytesFile file(bytes, c.fSeekable);
        EXPECT_EQ(1, thread.LoadObject(&file));
        // Two of the damaged texts carry the name "x", so an empty name shows that nothing from
        // them reached the thread.
        EXPECT_EQ(L"", Text(thread.GetName()));
    }
}

} // namespace CalvoriaTest
