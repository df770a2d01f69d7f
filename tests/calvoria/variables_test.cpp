// The variables processor: deeds, shared flags, read marks and the saved
// forms of the flags, over a kernel whose default object holds the game and
// shared flags as maps.
#include <gtest/gtest.h>

#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_lumic_core_processor.h"
#include "common/calvoria/cgl_variables_processor.h"
#include "common/kovara/ksys_text_encoding.h"
#include "support/scenario_host.h"
#include "velnor/vn_class.h"
#include "velnor/vn_context.h"

#include <limits>
#include <memory>
#include <string>

using namespace CalvoriaGL;
using CalvoriaTest::ScenarioHost;

namespace {

// Runs the variables processor inside a scenario host and compares its answers with the maps it
// writes to. The fixture gives the kernel a map as default object, Run executes story code in it,
// and Configure then attaches the game and shared maps by name, so the maps have to exist first.
// Flags and deeds go straight to the maps, while read marks are held as bits in the processor
// until a flush or a save turns them into base64 strings; LoadReadMarks goes the other way.
Velnor::VNObject *NewMap(Velnor::VNContext *pContext)
{
    return pContext->GetClassAt(Velnor::VNContext::classHashMap)->Construct(pContext, nullptr);
}

// The default text makes an absent member differ from an empty one, which lets a test expect that
// a flag was not written.
std::wstring StringMember(Velnor::VNObject *pObject, Velnor::VNContext *pContext, const wchar_t *pwszName)
{
    KSystem::KString strText;
    pObject->GetStringMember(strText, pContext, pwszName, L"<none>");
    return CGLTextOf(strText);
}

class ScenarioVariables : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KSystem::SetFrameStepMode(true);
        CGLKernel &kernel = m_host.Kernel();
        kernel.AddProcessor(&m_core);
        kernel.AddProcessor(&m_variables);
        ASSERT_TRUE(m_variables.SetVirtualMachine(m_host.Machine()));
        Velnor::VNContext *pContext = kernel.GetContext();
        Velnor::VNObject *pDefault = NewMap(pContext);
        kernel.SetDefaultObject(pDefault);
        // Gives up the reference that came from creating the map; from here on the kernel's hold
        // keeps it alive.
        Velnor::VNObject::Release(pDefault);
    }
    // Googletest calls TearDown even after a fatal failure in SetUp or the test, so the mode does
    // not leak into the next test.
    void TearDown() override { KSystem::SetFrameStepMode(false); }

    // The configuration's "variables" element with the attributes given.
    void Configure(const wchar_t *pwszAttributes)
    {
        KSystem::KXMLDocument configuration;
        const std::wstring strText = std::wstring(L"<scenario><variables ") + pwszAttributes + L"/></scenario>";
        // A fatal assertion in a helper returns from the helper only, so the calling test goes on
        // after a parse failure.
        ASSERT_EQ(0, configuration.ParseText(strText.c_str(), nullptr));
        KSystem::KXMLDocument *pRoot = configuration.GetChild(L"scenario");
        m_host.Kernel().Configure(pRoot != nullptr ? pRoot : &configuration);
    }
    // Game flags "this.g", shared flags "this.s", made as maps first.
    void ConfigureMaps(const wchar_t *pwszMore = L"")
    {
        // Each call builds new maps, so a loop that calls this for every case starts without the
        // flags of the case before.
        Run("<eval src='this.g = new HashMap(); this.s = new HashMap();'/>");
        Configure((std::wstring(L"game_flags='this.g' shared_flags='this.s' ") + pwszMore).c_str());
    }
    // Runs the code as a new module "storyN" until its thread ends (the
    // manager caches modules by name, so every run has a name of its own).
    void Run(const std::string &strCode)
    {
        // Keeps the title of the latest run, because label deeds are named after it. ConfigureMaps
        // already uses one run, so in a test that calls it first the next code is story1 and its
        // label A counts as story1#A.
        m_strTitle = L"story" + std::to_wstring(m_nRuns++);
        const std::wstring strName = m_strTitle + L".xmlcgl";
        m_host.WriteModule(strName, strCode);
        m_host.Kernel().CreateThread(strName.c_str(), nullptr, nullptr, nullptr);
        // Stops early once the kernel has no threads left; the limit of 8 frames keeps a thread
        // that never ends from hanging the test.
        for (int i = 0; i < 8 && m_host.RunFrames(1) != CGLKernel::frameNoThreads; ++i)
        {}
    }
    Velnor::VNContext *Context() { return m_variables.GetContext(); }
    std::wstring Shared(const wchar_t *pwszName)
    {
        return StringMember(m_variables.GetSharedFlags(), Context(), pwszName);
    }

    ScenarioHost m_host;
    CGLLumicCoreProcessor m_core;
    CGLVariablesProcessor m_variables;
    std::wstring m_strTitle;
    int m_nRuns = 0;
};

} // namespace

TEST(ScenarioVariablesProcessor, IsRegisteredWithItsFiveTags)
{
    const CGLTagRecord *pHead = CGLVariablesProcessor::s_pTagList;
    ASSERT_NE(nullptr, pHead);
    EXPECT_STREQ(L"add_sflag", pHead->m_pwszTagName);
    // Finds the class by its registered name, as code without the type at hand would; the
    // unique_ptr owns the object it makes.
    KovaraGL::NewObjectFunc *pfnNew = KovaraGL::KGLObject::FindNewObjectFunc(L"CalvoriaGL::CGLVariablesProcessor");
    ASSERT_NE(nullptr, pfnNew);
    std::unique_ptr<NSLObject> pObject((*pfnNew)());
    CGLVariablesProcessor *pVariables = dynamic_cast<CGLVariablesProcessor *>(pObject.get());
    ASSERT_NE(nullptr, pVariables);
    EXPECT_STREQ(L"variables", pVariables->GetProcessorName());
    // Looks up every record of the table by name, so a record that is not linked into the tag
    // list, or is hidden by another of the same name, fails here.
    for (const CGLTagRecord &record : CGLVariablesProcessor::s_aTagRecords)
        EXPECT_EQ(HandlerOf(record), pVariables->FindTagHandler(record.m_pwszTagName));
}

TEST_F(ScenarioVariables, LabelsAndDeedsCountAndSaturate)
{
    ConfigureMaps();
    // Three labels with the id A give a count of 3, whatever stands between them. The label
    // without an id must not count under the bare title and #.
    Run("<label id='A'/><label id='A'/><add_deed var='seen'/><label id='A'/><label/><add_deed var=''/>");
    EXPECT_EQ(3, m_variables.GetDeed((m_strTitle + L"#A").c_str()));
    EXPECT_EQ(1, m_variables.GetDeed(L"seen"));
    EXPECT_EQ(0, m_variables.GetDeed((m_strTitle + L"#").c_str()));

    const int64_t nMax = std::numeric_limits<int64_t>::max();
    // Written directly into the deeds map, so AddDeed has to take its count from there. The first
    // call reaches the maximum and the second stays on it instead of overflowing.
    m_variables.GetDeeds()->SetIntegerMember(Context(), L"many", nMax - 1);
    EXPECT_EQ(nMax, m_variables.AddDeed(L"many"));
    EXPECT_EQ(nMax, m_variables.AddDeed(L"many"));
    EXPECT_EQ(nMax, m_variables.GetDeed(L"many"));
}

TEST_F(ScenarioVariables, SharedFlagTags)
{
    struct Case
    {
        const char *m_pszCode;
        const wchar_t *m_pwszExpected;
        uint32_t m_nErrors;
    };
    // Init writes only a flag that is absent, set overwrites, and add works in whole numbers: 5
    // and 7 give 12, the text 4 added to 3 gives 7, and the text many counts as 0, so an absent
    // flag becomes 0 and a 3 stays 3. An empty name or a missing expression changes nothing and
    // reports no error.
    const Case cases[] = {
        {"<init_sflag var='f' expr='\"one\"'/>", L"one", 0},
        {"<init_sflag var='f' expr='\"one\"'/><init_sflag var='f' expr='\"two\"'/>", L"one", 0},
        {"<init_sflag var='f' expr='\"one\"'/><set_sflag var='f' expr='\"two\"'/>", L"two", 0},
        {"<set_sflag var='f' expr='5'/><add_sflag var='f' expr='7'/>", L"12", 0},
        {"<add_sflag var='f' expr='\"many\"'/>", L"0", 0},
        {"<set_sflag var='f' expr='3'/><add_sflag var='f' expr='\"many\"'/>", L"3", 0},
        {"<set_sflag var='f' expr='3'/><add_sflag var='f' expr='\"4\"'/>", L"7", 0},
        // A failing expression leaves the flag; the exception is reported.
        {"<set_sflag var='f' expr='\"kept\"'/><set_sflag var='f' expr='nowhere.missing()'/>", L"kept", 1},
        {"<init_sflag var='f' expr='nowhere.missing()'/>", L"<none>", 1},
        {"<set_sflag var='' expr='1'/><set_sflag var='f'/>", L"<none>", 0},
    };
    for (const Case &c : cases)
    {
        ConfigureMaps();
        // The host's error count runs on over all cases, so each case is judged by the difference.
        const uint32_t nErrorsBefore = m_host.Errors().m_nErrors;
        Run(c.m_pszCode);
        EXPECT_EQ(c.m_pwszExpected, Shared(L"f")) << c.m_pszCode;
        EXPECT_EQ(c.m_nErrors, m_host.Errors().m_nErrors - nErrorsBefore) << c.m_pszCode;
    }
}

TEST_F(ScenarioVariables, ReadMarksKeepBitsMostSignificantFirst)
{
    ConfigureMaps();
    // Index 10 falls in byte 10 / 8 = 1 at bit 10 % 8 = 2 from the top, which is 0x80 >> 2 = 0x20.
    // The bit count becomes the highest marked index plus one, here 11.
    m_variables.MarkRead(L"story", 10);
    const CGLVariablesProcessor::ReadMark *pMark = m_variables.FindReadMark(L"story");
    ASSERT_NE(nullptr, pMark);
    ASSERT_EQ(2u, pMark->m_bytes.size());
    EXPECT_EQ(0x20, pMark->m_bytes[1]);
    EXPECT_EQ(11u, pMark->m_nBits);
    EXPECT_TRUE(m_variables.IsRead(L"story", 10));
    EXPECT_FALSE(m_variables.IsRead(L"story", 9));
    EXPECT_FALSE(m_variables.IsRead(L"story", 11));
    EXPECT_FALSE(m_variables.IsRead(L"other", 10));

    // Sets the top bit of the first byte, 0x80, so the stored bytes become 0x80 and 0x20. The
    // flush is needed before the map's string can be compared.
    m_variables.MarkRead(L"story", 0);
    m_variables.FlushReadMarks();
    Velnor::VNObject *pMarks = m_variables.GetReadMarks();
    ASSERT_NE(nullptr, pMarks);
    // Python's base64.b64encode(bytes([0x80, 0x20])).
    EXPECT_EQ(L"gCA=", StringMember(pMarks, Context(), L"story"));

    m_variables.LoadReadMarks();
    pMark = m_variables.FindReadMark(L"story");
    ASSERT_NE(nullptr, pMark);
    // The string holds whole bytes and no bit count, so a reload gives 2 * 8 = 16 instead of 11.
    // The extra five bits have to read as unread.
    EXPECT_EQ(16u, pMark->m_nBits);
    for (int i = 11; i < 16; ++i)
        EXPECT_FALSE(m_variables.IsRead(L"story", i)) << i;
    EXPECT_TRUE(m_variables.IsRead(L"story", 0));
    EXPECT_TRUE(m_variables.IsRead(L"story", 10));
}

TEST_F(ScenarioVariables, ReadMarkIndexesAboveTheCapAreRefused)
{
    ConfigureMaps();
    const int64_t nCap = CGLVariablesProcessor::maxReadMarkBits;
    // The first index past the cap, a very large one and a negative one are all turned away.
    for (int64_t nIndex : {nCap, (int64_t)0x7FFFFFFF, (int64_t)-1})
    {
        const size_t nLines = m_host.Errors().m_lines.size();
        m_variables.MarkRead(L"capped", nIndex);
        EXPECT_FALSE(m_variables.IsRead(L"capped", nIndex)) << nIndex;
        EXPECT_EQ(nullptr, m_variables.FindReadMark(L"capped")) << nIndex;
        // One message for the whole round: MarkRead reports the refusal, and the two queries after
        // it add nothing.
        EXPECT_EQ(nLines + 1, m_host.Errors().m_lines.size()) << nIndex;
    }
    // The cap is a count, so the last usable index is one below it and the record then holds
    // exactly nCap bits.
    m_variables.MarkRead(L"capped", nCap - 1);
    EXPECT_TRUE(m_variables.IsRead(L"capped", nCap - 1));
    EXPECT_EQ((uint32_t)nCap, m_variables.FindReadMark(L"capped")->m_nBits);
}

TEST_F(ScenarioVariables, StoredMarkStringsLoadUpToTheirFirstFault)
{
    struct Case
    {
        const wchar_t *m_pwszStored;
        std::string m_strBytes;
    };
    // Leading blanks are skipped and decoding ends at the first foreign character, keeping the
    // groups before it: what follows the exclamation mark is lost even though it is valid. An
    // empty string still gives a record, with no bytes.
    const Case cases[] = {
        {L"QUJD", "ABC"}, {L"  QUJD", "ABC"}, {L"QUJD!QUJD", "ABC"}, {L"QUJDREVG*", "ABCDEF"}, {L"", ""},
    };
    for (const Case &c : cases)
    {
        ConfigureMaps();
        // Put into the map behind the processor's back, so only LoadReadMarks can bring it into
        // the bits.
        m_variables.GetReadMarks()->SetStringMember(Context(), L"k", c.m_pwszStored);
        m_variables.LoadReadMarks();
        const CGLVariablesProcessor::ReadMark *pMark = m_variables.FindReadMark(L"k");
        ASSERT_NE(nullptr, pMark);
        EXPECT_EQ(c.m_strBytes, std::string(pMark->m_bytes.begin(), pMark->m_bytes.end()));
        EXPECT_EQ(8 * c.m_strBytes.size(), pMark->m_nBits);
    }

    // A stored string longer than the cap is cut there, with a message.
    ConfigureMaps();
    // Six bytes over the cap, which the load must drop.
    std::vector<uint8_t> arrayLong(CGLVariablesProcessor::maxReadMarkBytes + 6, 0xFF);
    KSystem::KString strLong;
    KSystem::EncodeBase64(strLong, arrayLong.data(), (uint32_t)arrayLong.size());
    m_variables.GetReadMarks()->SetStringMember(Context(), L"long", CGLTextOf(strLong));
    const size_t nLines = m_host.Errors().m_lines.size();
    m_variables.LoadReadMarks();
    const CGLVariablesProcessor::ReadMark *pMark = m_variables.FindReadMark(L"long");
    ASSERT_NE(nullptr, pMark);
    EXPECT_EQ((size_t)CGLVariablesProcessor::maxReadMarkBytes, pMark->m_bytes.size());
    EXPECT_EQ((uint32_t)CGLVariablesProcessor::maxReadMarkBits, pMark->m_nBits);
    EXPECT_EQ(nLines + 1, m_host.Errors().m_lines.size());
}

TEST_F(ScenarioVariables, ConfigurationsWithoutMapsLeaveMarksAndDeedsInactive)
{
    // An empty shared_read switches the read marks off without touching the deeds, which still
    // count.
    ConfigureMaps(L"shared_read=''");
    EXPECT_EQ(nullptr, m_variables.GetReadMarks());
    m_variables.MarkRead(L"story", 1);
    EXPECT_FALSE(m_variables.IsRead(L"story", 1));
    EXPECT_EQ(1, m_variables.AddDeed(L"d"));

    CGLVariablesProcessor bare;
    bare.SetVirtualMachine(m_host.Machine());
    m_host.Kernel().RemoveProcessor(&m_variables);
    m_host.Kernel().AddProcessor(&bare);
    // Without shared_flags there is no map for deeds or marks, so AddDeed answers 0 instead of 1
    // and MarkRead has no effect.
    Configure(L"game_flags='this.g'");
    EXPECT_EQ(nullptr, bare.GetSharedFlags());
    EXPECT_EQ(0, bare.AddDeed(L"d"));
    bare.MarkRead(L"story", 1);
    EXPECT_FALSE(bare.IsRead(L"story", 1));
    // The kernel was given the address of a local object, so it has to be removed before the test
    // returns.
    m_host.Kernel().RemoveProcessor(&bare);
}

TEST_F(ScenarioVariables, NamedMembersHoldTheMaps)
{
    ConfigureMaps(L"shared_read='marks' shared_deed='deeds'");
    m_variables.MarkRead(L"story", 3);
    m_variables.AddDeed(L"x");
    m_variables.FlushReadMarks();
    Velnor::VNObjectHolder marks(m_variables.GetSharedFlags()->GetMember(Context(), L"marks"), Context());
    ASSERT_NE(nullptr, marks.m_pValue);
    // Compares addresses: the member holds the very map the processor works on, not a copy of it.
    EXPECT_EQ(m_variables.GetReadMarks(), marks.m_pValue->Dereference());
    // Index 3 is 0x80 >> 3 = 0x10 in a single byte, which is EA== in base64.
    EXPECT_EQ(L"EA==", StringMember(m_variables.GetReadMarks(), Context(), L"story"));
    Velnor::VNObjectHolder deeds(m_variables.GetSharedFlags()->GetMember(Context(), L"deeds"), Context());
    ASSERT_NE(nullptr, deeds.m_pValue);
    EXPECT_EQ(m_variables.GetDeeds(), deeds.m_pValue->Dereference());
}

TEST_F(ScenarioVariables, ResetScenarioClearsTheGameFlags)
{
    ConfigureMaps();
    Run("<eval src='this.g.a = 1; this.g.b = 2;'/>");
    ASSERT_EQ(2u, m_variables.GetGameFlags()->GetElementCount());
    m_host.Kernel().ResetScenario();
    // The map is emptied and stays attached, so its element count can still be asked for.
    EXPECT_EQ(0u, m_variables.GetGameFlags()->GetElementCount());
}

TEST_F(ScenarioVariables, FlagsTravelThroughTheirSavedForms)
{
    ConfigureMaps();
    // Fills both sides: route goes to the game flags, ending and the label's deed to the shared
    // ones. Ending is the text true, which must come back as that text.
    Run("<eval src='this.g.route = \"east\";'/><set_sflag var='ending' expr='\"true\"'/><label id='L'/>");
    const std::wstring strDeed = m_strTitle + L"#L";
    // Not flushed here, so the save itself has to carry marks that exist only as bits.
    m_variables.MarkRead(L"story", 5);
    KSystem::KXMLDocument shared, game;
    shared.SetTag(L"system");
    game.SetTag(L"variables");
    m_variables.SaveSharedFlags(&shared);
    m_variables.SaveState(&game, &m_host.Kernel());

    // A second processor on fresh maps reads both back.
    Run("<eval src='this.g2 = new HashMap(); this.s2 = new HashMap();'/>");
    CGLVariablesProcessor other;
    other.SetVirtualMachine(m_host.Machine());
    // Takes the first processor out before Configure, so that the new maps are attached to the
    // second one alone.
    m_host.Kernel().RemoveProcessor(&m_variables);
    m_host.Kernel().AddProcessor(&other);
    Configure(L"game_flags='this.g2' shared_flags='this.s2'");
    // Shows that the fresh maps hold nothing yet, so the later answers can only come from the
    // restored elements.
    EXPECT_FALSE(other.IsRead(L"story", 5));
    // Restoring comes after Configure, which attaches the maps that receive the values.
    other.RestoreSharedFlags(&shared);
    other.RestoreState(&game, &m_host.Kernel());
    EXPECT_TRUE(other.IsRead(L"story", 5));
    EXPECT_FALSE(other.IsRead(L"story", 4));
    EXPECT_EQ(1, other.GetDeed(strDeed.c_str()));
    EXPECT_EQ(L"true", StringMember(other.GetSharedFlags(), other.GetContext(), L"ending"));
    EXPECT_EQ(L"east", StringMember(other.GetGameFlags(), other.GetContext(), L"route"));
    m_host.Kernel().RemoveProcessor(&other);
}
