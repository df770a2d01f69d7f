// The shell's services as the system library reaches them through the hook
// record every application installs: the install log, and the version list
// of the environment's own update question.
#include "app_test_support.h"

#include "apps/kgl_std_application.h"
#include "common/kovara/ksys_application_shell_hook.h"
#include "common/kovara/ksys_progressive_user_interface.h"
#include "win32/kovara/ksys_environment.h"
#include "win32/kovara/ksys_message_box.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using AppsTest::Bytes;

namespace {

// An unset KString counts as empty, so the searches below and the messages of failed checks can
// use the result directly.
std::wstring Str(const KSystem::KString &s)
{
    return s.GetBuffer() != nullptr ? s.GetBuffer() : L"";
}

TEST(ShellServices, InstallLogThroughTheHook)
{
    // The constructor installs the hook record, so the application must exist before the hook is
    // fetched and must outlive its use.
    KovaraGL::KGLStdApplication application;
    const KSystem::KApplicationShellHook *pHook = KSystem::GetApplicationShellHook();
    ASSERT_NE(pHook, nullptr);
    ASSERT_NE(pHook->m_pfnNewSetupFileManager, nullptr);
    const std::wstring path = AppsTest::TempPath(L"hook_uninst.log");
    const std::string text = "<setup><directory path=\"C:\\Games\\App\" created=\"1\"/></setup>";
    AppsTest::WriteBytes(path, Bytes(text.begin(), text.end()));

    // The hook hands out a plain NSLObject that the caller owns and frees. The other functions
    // take the same pointer back and find out for themselves whether it is an install log.
    std::unique_ptr<NSLObject> pManager(pHook->m_pfnNewSetupFileManager());
    ASSERT_EQ(pHook->m_pfnLoadSetupFile(pManager.get(), path.c_str()), 0);
    // The loaded folder C:\Games\App is a prefix of this path, so only the rest is added: a folder
    // "save" with the file "a.dat" in it.
    pHook->m_pfnAddSetupFile(pManager.get(), L"C:\\Games\\App\\save\\a.dat");
    KSystem::KXMLDocument *pDocument = pHook->m_pfnGetSetupDocument(pManager.get());
    ASSERT_NE(pDocument, nullptr);
    KSystem::KString strText;
    ASSERT_EQ(pDocument->GetChild(L"setup")->ToString(strText), 0);
    EXPECT_NE(Str(strText).find(L"<directory created=\"1\" path=\"save\">"), std::wstring::npos) << Str(strText);
    EXPECT_NE(Str(strText).find(L"<file path=\"a.dat\"/>"), std::wstring::npos) << Str(strText);
    // Another object is not a log.
    std::unique_ptr<NSLObject> pReader(pHook->m_pfnNewVersionDownloader());
    // The version downloader is an NSLObject too, so the call compiles. It must answer an error
    // and not treat the object as a log.
    EXPECT_NE(pHook->m_pfnLoadSetupFile(pReader.get(), path.c_str()), 0);
    AppsTest::RemoveFile(path);
}

class AnsweringFace : public KSystem::KProgressiveUserInterface
{
public:
    int Create() override { return 0; }
    void Close() override {}
    int SetCaption(const wchar_t *) override { return 0; }
    int SetMessage(const wchar_t *) override { return 0; }
    int SetStatus(uint32_t, uint32_t) override { return 0; }
    bool IsCanceled() override { return false; }
    int MessageBox(const wchar_t *pwszText, const wchar_t *, int) override
    {
        // Keeps each question for the checks, with a null text stored as an empty one.
        m_boxes.push_back(pwszText != nullptr ? pwszText : L"");
        // Answering Cancel turns the update down, so the test goes no further than the question.
        return KSystem::resultCancel;
    }
    std::vector<std::wstring> m_boxes;
};

class UpdateEnvironment : public KSystem::KEnvironment
{
public:
    int LoadUpdate(const std::wstring &element)
    {
        KSystem::KXMLDocument document;
        // Text that does not parse or has no element answers -1 before the first child is used.
        if (document.ParseText(element.c_str(), nullptr) != 0 || document.GetChildCount() == 0)
            return -1;
        return LoadUpdateTag(document.GetChildAt(0));
    }
};

TEST(ShellServices, EnvironmentUpdateQuestionReadsTheList)
{
    KovaraGL::KGLStdApplication application;
    const std::wstring list = AppsTest::TempPath(L"hook_versions.xml");
    // With version 3 from the update element, "version < 5" holds and "version == 9" does not. The
    // third condition is a call and no comparison of versions, and its package must not be offered
    // either.
    const std::string text = "<versions><package condition=\"version &lt; 5\" display_name=\"Fix\">"
                             "<file path=\"a\" size=\"4096\"/></package><package condition=\"version == 9\" "
                             "display_name=\"Other\"/><package condition=\"system.exec(1)\" display_name=\"Evil\"/>"
                             "</versions>";
    AppsTest::WriteBytes(list, Bytes(text.begin(), text.end()));
    UpdateEnvironment environment;
    ASSERT_EQ(environment.LoadUpdate(L"<update url=\"" + list + L"\" cmd=\"x\" version=\"3\"/>"), 0);
    AnsweringFace face;
    EXPECT_EQ(environment.CheckApplicationUpdate(&face), 0);
    // One question covers the whole list, not one per package.
    ASSERT_EQ(face.m_boxes.size(), 1u);
    // The totals come from the package's file elements: one file of 4096 bytes is shown as 4KB.
    EXPECT_NE(face.m_boxes[0].find(L"Fix (1files, 4KB)\n"), std::wstring::npos);
    EXPECT_EQ(face.m_boxes[0].find(L"Other"), std::wstring::npos);
    EXPECT_EQ(face.m_boxes[0].find(L"Evil"), std::wstring::npos);
    AppsTest::RemoveFile(list);
}

} // namespace
