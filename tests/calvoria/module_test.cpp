// Scenario modules: loading through the cache over fixture files, the block
// index (nest paths, labels, child indices that count text nodes), code
// lookup by nest text and the nesting cap.
#include "support/scenario_host.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace CalvoriaTest {

namespace {

using CalvoriaGL::CGLCode;
using CalvoriaGL::CGLModule;

std::wstring Text(const KSystem::KString &str)
{
    return str.GetBuffer() != nullptr ? std::wstring(str.GetBuffer(), str.GetLength()) : std::wstring();
}

std::string Utf16WithMark(const std::string &strAscii, bool fBigEndian = false)
{
    std::string bytes = fBigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : strAscii)
    {
        bytes.push_back(fBigEndian ? 0 : c);
        bytes.push_back(fBigEndian ? c : 0);
    }
    return bytes;
}

std::vector<uint32_t> NestOf(const CGLModule::CodeBlock *pBlock)
{
    return pBlock != nullptr ? pBlock->m_arrayNest : std::vector<uint32_t>{999};
}

} // namespace

// A path without extension that does not exist opens the path with
// ".xmlcgl" and keys on the lower-cased name; the same name in another
// folder in upper case is the same module.
TEST(ScenarioModuleLoad, ExtensionKeyAndSharedEntry)
{
    ScenarioHost host;
    const std::wstring strPath = host.WriteModule(L"story\\Intro.xmlcgl", "<msg/>");
    const std::wstring strBare = strPath.substr(0, strPath.size() - 7);
    CGLModule *pModule = host.Manager().LoadModule(strBare.c_str());
    ASSERT_NE(nullptr, pModule);
    EXPECT_EQ(L"intro", Text(pModule->m_strName));
    EXPECT_EQ(L"intro", Text(pModule->m_strTitle));
    EXPECT_EQ(1, CountOf(pModule));
    EXPECT_EQ(pModule, host.Manager().LoadModule(L"Z:\\elsewhere\\INTRO"));
    EXPECT_EQ(2, CountOf(pModule));
    // With the extension the key keeps it.
    CGLModule *pNamed = host.Manager().LoadModule(strPath.c_str());
    ASSERT_NE(nullptr, pNamed);
    EXPECT_NE(pModule, pNamed);
    EXPECT_EQ(L"intro.xmlcgl", Text(pNamed->m_strName));
    EXPECT_EQ(L"intro", Text(pNamed->m_strTitle));
}

// What yields no module, and the encodings that load alike.
TEST(ScenarioModuleLoad, DocumentsThatLoadOrNot)
{
    struct Case
    {
        const char *pszName;
        std::string strBytes;
        bool fLoads;
    };
    const Case cases[] = {
        {"plain.xmlcgl", ScenarioHost::Module("<msg/>"), true},
        {"utf16.xmlcgl", Utf16WithMark("<cglx_script><code><msg/></code></cglx_script>"), true},
        {"utf16be.xmlcgl", Utf16WithMark("<cglx_script><code><msg/></code></cglx_script>", true), true},
        {"declared.xmlcgl",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cglx_script><code><msg/></code></cglx_script>", true},
        {"noroot.xmlcgl", "<script><code><msg/></code></script>", false},
        {"nocode.xmlcgl", "<cglx_script><data><msg/></data></cglx_script>", false},
        {"broken.xmlcgl", "<cglx_script><code><msg></code", false},
        {"text.xmlcgl", "not a document at all <", false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        ScenarioHost host;
        const std::wstring strName(c.pszName, c.pszName + strlen(c.pszName));
        const std::wstring strPath = host.WriteFile(strName, c.strBytes);
        CGLModule *pModule = host.Manager().LoadModule(strPath.c_str());
        EXPECT_EQ(c.fLoads, pModule != nullptr);
        if (pModule == nullptr)
            continue;
        ASSERT_NE(nullptr, pModule->GetCode());
        EXPECT_EQ(L"code", Text(pModule->GetCode()->GetTag()));
        ASSERT_NE(nullptr, pModule->GetCode()->GetCodeAt(0));
        EXPECT_EQ(L"msg", Text(pModule->GetCode()->GetCodeAt(0)->GetTag()));
    }
}

TEST(ScenarioModuleLoad, SyntaxErrorsGoToTheXmlTracer)
{
    ScenarioHost host;
    const std::wstring strPath = host.WriteFile(L"broken.xmlcgl", "<cglx_script><code><msg></code");
    nolvix_test::TraceCapture trace;
    EXPECT_EQ(nullptr, host.Manager().LoadModule(strPath.c_str()));
    EXPECT_NE(std::string::npos, trace.Text().find("xml parser")) << trace.Text();
    EXPECT_FALSE(host.Manager().ContainsModule(nullptr));
}

// The block records of one module: text children counted, labels with an
// id only, blocks for every element with child nodes, nest paths.
TEST(ScenarioModuleIndex, BlocksLabelsAndNestPaths)
{
    ScenarioHost host;
    const std::wstring strPath = host.WriteModule(L"index.xmlcgl", "<a/><b/><c><d/><e><f/></e></c>words<label/>\n"
                                                                   "  <label id=\"start\"/>\n"
                                                                   "  <msg>hello</msg>\n");
    CGLModule *pModule = host.Manager().LoadModule(strPath.c_str());
    ASSERT_NE(nullptr, pModule);
    CGLCode *pCode = pModule->GetCode();
    CGLModule::CodeBlock *pTop = pModule->GetTopBlock();
    ASSERT_NE(nullptr, pTop);
    EXPECT_EQ(pCode, pTop->m_pContainer);
    EXPECT_EQ(pModule, pTop->m_pModule);
    EXPECT_EQ((std::vector<uint32_t>{0}), NestOf(pTop));

    // Children: a b c, the text "words", label, label id=start, msg (the
    // reader keeps no node for whitespace between elements).
    ASSERT_EQ(7u, pCode->GetChildCount());
    ASSERT_NE(nullptr, pCode->GetCodeAt(3));
    EXPECT_EQ(KSystem::KXMLDocument::nodeText, pCode->GetCodeAt(3)->GetNodeType());
    EXPECT_EQ(1u, pTop->m_mapLabels.size());
    EXPECT_EQ(5, pTop->FindLabel(L"start"));
    EXPECT_EQ(-1, pTop->FindLabel(L""));
    EXPECT_EQ(nullptr, pCode->GetCodeAt(7));

    CGLCode *pC = pCode->GetCodeAt(2);
    CGLCode *pE = pC->GetCodeAt(1);
    EXPECT_EQ((std::vector<uint32_t>{0, 2}), NestOf(pModule->FindBlock(pC)));
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 1}), NestOf(pModule->FindBlock(pE)));
    EXPECT_EQ(L"0,2,1", Text(pModule->FindBlock(pE)->FormatNest()));
    EXPECT_EQ(nullptr, pModule->FindBlock(pC->GetCodeAt(0)));
    // An element with only a text child has a block.
    EXPECT_EQ((std::vector<uint32_t>{0, 6}), NestOf(pModule->FindBlock(pCode->GetCodeAt(6))));

    EXPECT_EQ(pCode, pModule->FindCode(nullptr));
    EXPECT_EQ(pCode, pModule->FindCode(L"0"));
    EXPECT_EQ(pE, pModule->FindCode(L"0,2,1"));
    EXPECT_EQ(nullptr, pModule->FindCode(L"0,7"));
    EXPECT_EQ(nullptr, pModule->FindCode(L"0,2,1,0,0"));
}

// Several labels of one id: the first in document order, among others that
// sort before and after it.
TEST(ScenarioModuleIndex, EqualLabelsAnswerTheFirst)
{
    ScenarioHost host;
    const std::wstring strPath = host.WriteModule(
        L"labels.xmlcgl", "<label id=\"b\"/><label id=\"x\"/><label id=\"a\"/><label id=\"x\"/><label id=\"xa\"/>"
                          "<label id=\"x\"/><label id=\"X\"/>");
    CGLModule *pModule = host.Manager().LoadModule(strPath.c_str());
    ASSERT_NE(nullptr, pModule);
    CGLModule::CodeBlock *pTop = pModule->GetTopBlock();
    EXPECT_EQ(7u, pTop->m_mapLabels.size());
    EXPECT_EQ(1, pTop->FindLabel(L"x"));
    EXPECT_EQ(6, pTop->FindLabel(L"X"));
    EXPECT_EQ(4, pTop->FindLabel(L"xa"));
    EXPECT_EQ(2, pTop->FindLabel(L"a"));
    EXPECT_EQ(-1, pTop->FindLabel(L"c"));
}

// Nesting far past the cap fails to attach cleanly, whether the tree comes
// from the reader (which stops at its own depth limit) or is built in
// memory; the module is then destroyed without recursing per level.
TEST(ScenarioModuleIndex, DeepNestingFailsToAttach)
{
    const int nLevels = 100000;
    CGLModule module;
    CGLCode &script = module.GetScript();
    CGLCode *pRoot = static_cast<CGLCode *>(script.CreateNode());
    pRoot->SetTag(L"cglx_script");
    script.AddChildNode(pRoot);
    KSystem::KXMLDocument *pNode = pRoot->CreateNode();
    pNode->SetTag(L"code");
    pRoot->AddChildNode(pNode);
    for (int i = 0; i < nLevels; ++i)
    {
        KSystem::KXMLDocument *pChild = pNode->CreateNode();
        pChild->SetTag(L"if");
        pNode->AddChildNode(pChild);
        pNode = pChild;
    }
    EXPECT_EQ(1, module.AttachDocument(L"deep"));
    EXPECT_EQ(nullptr, module.GetTopBlock());
    EXPECT_EQ(nullptr, module.GetCode());

    // A module nested as deeply as the reader allows attaches.
    std::string strText = "<cglx_script><code>";
    for (int i = 0; i < 900; ++i)
        strText += "<if>";
    for (int i = 0; i < 900; ++i)
        strText += "</if>";
    strText += "</code></cglx_script>";
    ScenarioHost host;
    const std::wstring strShallow = host.WriteFile(L"shallow.xmlcgl", strText);
    CGLModule *pShallow = host.Manager().LoadModule(strShallow.c_str());
    ASSERT_NE(nullptr, pShallow);
    CGLCode *pInner = pShallow->GetCode();
    for (int i = 0; i < 899; ++i)
        pInner = pInner->GetCodeAt(0);
    ASSERT_NE(nullptr, pInner);
    EXPECT_EQ(900u, NestOf(pShallow->FindBlock(pInner)).size());

    std::string strDeep = "<cglx_script><code>";
    for (int i = 0; i < nLevels; ++i)
        strDeep += "<if>";
    strDeep += "</code></cglx_script>";
    const std::wstring strPath = host.WriteFile(L"deep.xmlcgl", strDeep);
    EXPECT_EQ(nullptr, host.Manager().LoadModule(strPath.c_str()));
}

} // namespace CalvoriaTest
