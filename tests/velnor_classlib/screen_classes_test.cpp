// The skin, form, message, movie and renderable classes seen from the
// engine side: the constructors' texts for a this that is no native object,
// the class-name queries, and the getters of a message sprite on a machine
// whose table leaves the classes of their results out.
#include "script_fixture.h"

#include "velnor/classlib/vn_classlib_hook.h"
#include "velnor/vn_context.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_function.h"
#include "velnor/vn_virtual_machine.h"

#include <gtest/gtest.h>

#include <string>

namespace ClassLibTest {
namespace {

using namespace Velnor;

// Checks the screen classes through class lookup, method prototypes and direct calls on a bare
// machine. SetUp installs the class library hook and remembers it, the test calls Start to build
// the machine, and TearDown puts the hook back before freeing everything. Start is separate from
// SetUp so that a test can swap the hook table first, because the table in force when the builtin
// classes are initialized decides which classes exist.
class ScreenClassesTest : public testing::Test
{
protected:
    void SetUp() override
    {
        vnInstallClassLibraryHook();
        // Read after the install, so what TearDown restores is the installed class library table.
        m_pSaved = VNVirtualMachine::GetClassLibraryHook();
    }
    void TearDown() override
    {
        // TearDown also runs when an ASSERT has left the test early, so a replaced table does not
        // leak into the next test.
        VNVirtualMachine::SetClassLibraryHook(m_pSaved);
        delete m_pContext;
        // The machine and context stay null when a test ends before Start.
        if (m_pMachine != nullptr)
        {
            m_pMachine->ClearClasses();
            VNObject::Release(m_pMachine);
        }
    }
    // Call it once per test, after any change of the hook; a second call would overwrite the
    // pointers to the first machine and context.
    void Start()
    {
        m_pMachine = new VNVirtualMachine();
        m_pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
        m_pContext = new VNContext(m_pMachine);
    }
    // The exception's text, cleared; empty when none is pending.
    std::wstring TakeException()
    {
        if (!m_pContext->HasException())
            return std::wstring();
        // The text is copied out before the clear, since the exception object may not outlive it.
        std::wstring strText = VelnorTest::TextOf(m_pContext->GetException());
        m_pContext->ClearException();
        return strText;
    }

    const VNClassLibraryHook *m_pSaved = nullptr;
    VNVirtualMachine *m_pMachine = nullptr;
    VNContext *m_pContext = nullptr;
};

TEST_F(ScreenClassesTest, ConstructorsOnAnotherThisRaiseTheirText)
{
    Start();
    // An integer is not a native object at all, so every constructor must refuse it by its type.
    VNObject *pInteger = m_pContext->NewInteger(7, VNInteger::kindInt64);
    for (const wchar_t *pwszName :
         {L"SkinManager", L"BasicFormParser", L"MessageSprite", L"MovieSprite", L"RenderableSprite"})
    {
        VNClass *pClass = m_pMachine->FindClass(pwszName);
        ASSERT_NE(nullptr, pClass) << std::wstring(pwszName).c_str();
        VNObject *pInit = pClass->FindMethod(L"<init>");
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pInit);
        ASSERT_NE(nullptr, pFunction);
        EXPECT_EQ(nullptr, m_pContext->CallFunction(pFunction, pInteger, nullptr, 0, 0));
        const std::wstring strName(pwszName);
        // Built from the class name, which appears twice: for SkinManager it reads
        // "SkinManager.<init> の this が SkinManager ではありません".
        EXPECT_EQ(strName + L".<init> の this が " + strName + L" ではありません", TakeException());
        VNObject::Release(pInit);
    }
    VNObject::Release(pInteger);
}

TEST_F(ScreenClassesTest, TheParserClassNamesItselfWithoutTheNamespace)
{
    Start();
    // The exact strings are pinned: this class answers without the Velnor:: prefix that the other
    // three carry.
    EXPECT_STREQ("VNBasicFormParserClass", m_pMachine->FindClass(L"BasicFormParser")->GetClassName());
    EXPECT_STREQ("Velnor::VNSkinManagerClass", m_pMachine->FindClass(L"SkinManager")->GetClassName());
    EXPECT_STREQ("Velnor::VNMessageSpriteClass", m_pMachine->FindClass(L"MessageSprite")->GetClassName());
    EXPECT_STREQ("Velnor::VNRenderableSpriteClass", m_pMachine->FindClass(L"RenderableSprite")->GetClassName());
}

// The five methods after the constructor carry the protected access value.
TEST_F(ScreenClassesTest, TheRenderableMethodsAreProtected)
{
    Start();
    VNClass *pClass = m_pMachine->FindClass(L"RenderableSprite");
    ASSERT_NE(nullptr, pClass);
    for (const wchar_t *pwszName : {L"setErrorMode", L"onTimer", L"getRenderRect", L"isHitTest", L"onRender"})
    {
        VNObject *pMethod = pClass->FindMethod(pwszName);
        VNFunctionObject *pFunction = KSystem::TypedCast<VNFunctionObject>(pMethod);
        ASSERT_NE(nullptr, pFunction) << std::wstring(pwszName).c_str();
        // With a single prototype, the flags at index 0 speak for the whole method.
        ASSERT_EQ(1u, pFunction->GetPrototypeCount());
        // Both access bits are masked in, so the check fails if the protected bit is missing and
        // also if the private bit is set beside it.
        EXPECT_EQ((uint32_t)VNFunctionPrototype::flagProtected,
                  pFunction->GetPrototypeAt(0)->m_nFlags &
                      (VNFunctionPrototype::flagProtected | VNFunctionPrototype::flagPrivate))
            << std::wstring(pwszName).c_str();
        VNObject::Release(pMethod);
    }
    // The counterpart: a method of another class without the protected bit, which shows that the
    // flag is not simply set everywhere.
    VNObject *pSprite = m_pMachine->FindClass(L"MovieSprite")->FindMethod(L"playMovie");
    VNFunctionObject *pPublic = KSystem::TypedCast<VNFunctionObject>(pSprite);
    ASSERT_NE(nullptr, pPublic);
    EXPECT_EQ(0u, pPublic->GetPrototypeAt(0)->m_nFlags & VNFunctionPrototype::flagProtected);
    VNObject::Release(pSprite);
}

// TextSprite and FontStyle left out: the getters that make their records
// raise their texts and give null.
const VNClassLibraryHook *s_pBelow = nullptr;
// A name with two null pointers hides that class. The last entry has no name and links to the
// table underneath through the address of s_pBelow, so the variable can be filled in after this
// static table is built.
const VNClassLibraryHook s_aWithoutRecords[] = {
    {L"TextSprite", nullptr, nullptr},
    {L"FontStyle", nullptr, nullptr},
    {nullptr, nullptr, &s_pBelow},
};

TEST_F(ScreenClassesTest, GettersWhoseRecordClassIsMissingRaiseTheirTexts)
{
    // SetClassLibraryHook returns the table it replaces, which becomes the one underneath. This
    // has to come before Start, or the machine would be built with both classes present.
    s_pBelow = VNVirtualMachine::SetClassLibraryHook(s_aWithoutRecords);
    Start();
    ASSERT_EQ(nullptr, m_pMachine->FindClass(L"TextSprite"));
    ASSERT_EQ(nullptr, m_pMachine->FindClass(L"FontStyle"));
    VNClass *pClass = m_pMachine->FindClass(L"MessageSprite");
    ASSERT_NE(nullptr, pClass);
    // The message sprite itself can be made without the two classes; only the getters that need
    // them fail.
    VNObject *pMessage = m_pContext->NewInstance(pClass);
    ASSERT_NE(nullptr, pMessage);
    const struct
    {
        const wchar_t *m_pwszMethod;
        const wchar_t *m_pwszText;
    } aCases[] = {
        {L"getTextStyle", L"TextSprite.TextStyle インスタンスの生成に失敗しました"},
        {L"getRubyFontStyle", L"FontStyle インスタンスの生成に失敗しました"},
    };
    for (const auto &test : aCases)
    {
        VNObject *pResult = m_pContext->CallMethodChecked(pMessage, test.m_pwszMethod, nullptr, 0, 0);
        EXPECT_EQ(nullptr, pResult) << std::wstring(test.m_pwszMethod).c_str();
        // TakeException also clears, so the next getter starts with nothing pending.
        EXPECT_EQ(test.m_pwszText, TakeException());
        VNObject::Release(pResult);
    }
    // The view action's record is the class's own nested class.
    VNObject *pView = m_pContext->CallMethodChecked(pMessage, L"getViewActionStyle", nullptr, 0, 0);
    EXPECT_NE(nullptr, pView);
    EXPECT_EQ(L"", TakeException());
    VNObject::Release(pView);
    VNObject::Release(pMessage);
}

} // namespace
} // namespace ClassLibTest
