// The environment's update check, with the version list of a recording fake
// in the application shell's hook and a helper program as the update
// command, the launch requirements answered through the prompt seam, and
// the three start-up checks in the order the environment machine runs them.
#include "win32/kovara/ksys_environment.h"

#include "base/nsl_prompt.h"
#include "base/nsl_win32.h"
#include "codec/kcl_crc32_context.h"
#include "common/kovara/ksys_application_shell_hook.h"
#include "common/kovara/ksys_url_opener.h"
#include "win32/kovara/ksys_message_box.h"
#include "tests/support/codec/qorda_archive_support.h"
#include "tests/kovara/file_test_support.h"
#include "tests/kovara/thread_test_support.h"
#include "tests/support/test_isolation.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using FileTestSupport::Text;
using KSystem::KEnvironment;
using KSystem::KString;
using KSystem::KXMLDocument;

namespace {

typedef std::vector<std::wstring> Texts;

// The version list the fake reader serves, and what it was asked.
struct VersionList
{
    // Returned as it stands by LoadVersionList. A value other than 0 stands for a list that could
    // not be read, and the check must then stop before it selects packages.
    int nLoadResult = 0;
    std::vector<KSystem::KVersionPackageInfo> packages;
    // Runs parallel to packages and to the children of document: index i means the same package in
    // all three. AddPackage is what keeps them in step, so a package should not be added to one of
    // them alone.
    std::vector<bool> described; // GetPackageInfo succeeds for the package
    Texts calls;
    // Goes up with each fake reader constructed and down with each one destroyed. A test that
    // reads 0 here after its checks has shown that the environment deletes the readers it asks
    // for, also when the load fails.
    int nLiving = 0;
    KXMLDocument document; // one element per package
};

// The hook functions are plain function pointers and take no context of the test's, so they reach
// the list through this global. It is null outside the life of a ScopedVersionList, and the fake
// reader and the hook functions use it without a check.
VersionList *g_pList = nullptr;

class KFakeReader : public KSystem::KObject
{
public:
    KFakeReader() { ++g_pList->nLiving; }
    ~KFakeReader() override { --g_pList->nLiving; }
};

NSLObject *NewReader() { return new KFakeReader; }

int LoadVersionList(NSLObject *, const wchar_t *pwszLocation)
{
    g_pList->calls.push_back(L"load(" + Text(pwszLocation) + L")");
    return g_pList->nLoadResult;
}

// Hands out every package whatever nVersion is; the version is only recorded, so a test can see
// which one was asked for. The array is emptied first, so what the caller left in it is not
// counted. The result is the number of packages, and 0 means nothing to offer.
int SelectPackages(NSLObject *, KSystem::KArray<KXMLDocument *> &arrayPackages, int64_t nVersion)
{
    g_pList->calls.push_back(L"select(" + std::to_wstring(nVersion) + L")");
    arrayPackages.RemoveAll();
    for (uint32_t i = 0; i < g_pList->document.GetChildCount(); ++i)
        arrayPackages.Add(g_pList->document.GetChildAt(i));
    return (int)arrayPackages.GetLength();
}

// Finds the package by the identity of its node, not by its content, so it works only with the
// pointers SelectPackages gave out. The node's index then picks the entry in described and
// packages. On failure the result is 1 and info is left as it was.
int GetPackageInfo(NSLObject *, KXMLDocument *pPackage, KSystem::KVersionPackageInfo &info)
{
    for (uint32_t i = 0; i < g_pList->document.GetChildCount(); ++i)
        if (g_pList->document.GetChildAt(i) == pPackage)
        {
            if (!g_pList->described[i])
                return 1;
            info = g_pList->packages[i];
            return 0;
        }
    return 1;
}

KSystem::KApplicationShellHook MakeHook()
{
    KSystem::KApplicationShellHook hook;
    hook.m_pfnNewVersionDownloader = &NewReader;
    hook.m_pfnLoadVersionList = &LoadVersionList;
    hook.m_pfnSelectPackages = &SelectPackages;
    hook.m_pfnGetPackageInfo = &GetPackageInfo;
    return hook;
}

// Installs the fake list and the hook while it lives.
class ScopedVersionList
{
public:
    // The hook is installed by address, so it is held as a member and lives as long as the
    // installation does. The global is set before the hook goes in, so a hook function that is
    // called finds a list.
    explicit ScopedVersionList(VersionList &list) : m_hook(MakeHook())
    {
        g_pList = &list;
        m_pPrevious = KSystem::SetApplicationShellHook(&m_hook);
    }
    // Undoes the constructor in reverse: the earlier hook comes back first, and only then is the
    // list let go. The list must outlive this object, which the tests ensure by declaring it
    // first.
    ~ScopedVersionList()
    {
        KSystem::SetApplicationShellHook(m_pPrevious);
        g_pList = nullptr;
    }

private:
    KSystem::KApplicationShellHook m_hook;
    const KSystem::KApplicationShellHook *m_pPrevious;
};

// Adds one entry to each of the three parallel collections. With fDescribed false the package is
// still selected and counted, but GetPackageInfo fails for it, which is how a package with
// unreadable details is played.
void AddPackage(VersionList &list, const wchar_t *pwszName, uint32_t nFiles, uint64_t nSize, bool fDescribed)
{
    KSystem::KVersionPackageInfo info;
    info.m_strDisplayName = pwszName;
    info.m_nFileCount = nFiles;
    info.m_nTotalSize = nSize;
    list.packages.push_back(info);
    list.described.push_back(fDescribed);
    KXMLDocument *pNode = list.document.CreateNode();
    pNode->SetTag(L"package");
    list.document.AddChildNode(pNode);
}

// Records the boxes asked of it and gives the set answer.
class KRecordingFace : public KSystem::KProgressiveUserInterface
{
public:
    int Create() override { return 0; }
    void Close() override {}
    int SetCaption(const wchar_t *) override { return 0; }
    int SetMessage(const wchar_t *) override { return 0; }
    int SetStatus(uint32_t, uint32_t) override { return 0; }
    bool IsCanceled() override { return false; }
    // Joins text, caption and kind with bars so that one comparison covers all three: a box with
    // the text "New", the caption "Game" and the kind 1 is kept as "New|Game|1".
    int MessageBox(const wchar_t *pwszText, const wchar_t *pwszCaption, int nKind) override
    {
        m_boxes.push_back(Text(pwszText) + L"|" + Text(pwszCaption) + L"|" + std::to_wstring(nKind));
        return m_nAnswer;
    }
    Texts m_boxes;
    int m_nAnswer = KSystem::resultOK;
};

class KUpdateEnvironment : public KEnvironment
{
public:
    using KEnvironment::m_nRequiredFeatures;
    // Parses the text into a document of its own and passes the first element to the given loader.
    // The result is -1 when the text does not parse or holds no element, else the loader's own.
    // The document ends with the call, so the element is there only while the loader runs.
    int LoadElement(int (KEnvironment::*pfnLoad)(KXMLDocument *), const wchar_t *pwszElement)
    {
        KXMLDocument document;
        if (document.ParseText(pwszElement, nullptr) != 0 || document.GetChildCount() == 0)
            return -1;
        return (this->*pfnLoad)(document.GetChildAt(0));
    }
};

// GetTempPathW ends its result with a backslash, so the name is appended directly. The file lies
// in the common temporary folder, not in the private one of the tests, because the helper program
// has to arrive at the same path by itself.
std::wstring ReportPath()
{
    wchar_t szTemp[MAX_PATH + 1] = {0};
    ::GetTempPathW(MAX_PATH, szTemp);
    return std::wstring(szTemp) + L"shell_child_report.txt";
}

// The parameters the helper program reported, waiting for it a while; a
// text starting with '!' when it did not report.
std::wstring WaitForReport()
{
    const std::wstring path = ReportPath();
    // 300 rounds with a pause of 100 ms make a wait of about 30 seconds before the report is given
    // up.
    for (int i = 0; i < 300; ++i)
    {
        // Share mode 0 makes the open fail while the helper still holds the file, so a report
        // being written counts as not there yet and is tried again in the next round.
        HANDLE hFile = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (hFile != INVALID_HANDLE_VALUE)
        {
            char buffer[4096];
            DWORD nRead = 0;
            ::ReadFile(hFile, buffer, sizeof buffer, &nRead, nullptr);
            ::CloseHandle(hFile);
            const std::string text(buffer, nRead);
            const size_t nLine = text.find('\n');
            // The line end marks the first line as complete; without it the file is read again
            // later. Once taken, the report is deleted, so that the next wait cannot mistake it
            // for the report of a later start.
            if (nLine != std::string::npos)
            {
                ::DeleteFileW(path.c_str());
                return Text(KString(text.substr(0, nLine).c_str()));
            }
        }
        ::Sleep(100);
    }
    return L"!no report";
}

} // namespace

TEST(EnvironmentUpdate, NothingIsOfferedWithoutAListOrNewerPackages)
{
    KRecordingFace face;
    {
        // Updates disabled, or no shell hook: nothing is asked.
        KUpdateEnvironment environment;
        EXPECT_EQ(0, environment.CheckApplicationUpdate(&face));
        environment.LoadElement(&KEnvironment::LoadUpdateTag, L"<update url=\"versions.xml\" cmd=\"x\"/>");
        // Setting the hook returns the one that was in place. It is kept and put back below, so
        // that the missing hook does not carry over into other tests.
        const KSystem::KApplicationShellHook *pPrevious = KSystem::SetApplicationShellHook(nullptr);
        EXPECT_EQ(0, environment.CheckApplicationUpdate(&face));
        KSystem::SetApplicationShellHook(pPrevious);
    }
    VersionList list;
    ScopedVersionList installed(list);
    KUpdateEnvironment environment;
    EXPECT_EQ(0, environment.CheckApplicationUpdate(&face));
    EXPECT_TRUE(list.calls.empty()) << "disabled: the list is not read";
    environment.SetEnvironmentString(L"WEB", L"http://updates.invalid");
    environment.LoadElement(&KEnvironment::LoadUpdateTag,
                            L"<update version=\"7\" url=\"$(WEB)/versions.xml\" cmd=\"x\" no_confirm=\"true\"/>");
    list.nLoadResult = 1;
    EXPECT_EQ(0, environment.CheckApplicationUpdate(&face));
    list.nLoadResult = 0;
    EXPECT_EQ(0, environment.CheckApplicationUpdate(&face));
    // Two checks leave three calls. The first load answers 1 and ends its check, so no selection
    // follows it; the second answers 0 and goes on to select with the version 7 of the element.
    // The selection is empty, so the command is not started although no_confirm is set.
    EXPECT_EQ((Texts{L"load(http://updates.invalid/versions.xml)", L"load(http://updates.invalid/versions.xml)",
                     L"select(7)"}),
              list.calls);
    EXPECT_TRUE(face.m_boxes.empty());
    EXPECT_EQ(0, list.nLiving);
}

// Sizes are shown in whole KB, rounded down: 2047 / 1024 gives 1, and 5000000000 / 1024 =
// 4882812.5 gives 4882812. The second size does not fit in 32 bits, so a size cut short on the way
// would show up in the text. "Broken" has no details and is left out without ending the check.
TEST(EnvironmentUpdate, ConfirmationListsThePackages)
{
    VersionList list;
    AddPackage(list, L"Patch one", 3, 2047, true);
    AddPackage(list, L"Broken", 1, 1, false);
    AddPackage(list, L"Patch two", 12, 5000000000ULL, true);
    ScopedVersionList installed(list);
    KUpdateEnvironment environment;
    environment.SetApplicationName(L"Game");
    // The attribute holds a backslash and an n, not a line break; the expected box shows the break
    // in their place. The package lines go in for %(0), each closed by a line break, which is why
    // "end" stands on a line of its own.
    ASSERT_EQ(0, environment.GetDocument().ParseText(
                     L"<script><text ID_CONFIRM_UPDATE_APP=\"New:\\n%(0)end\"/></script>", nullptr));
    environment.LoadElement(&KEnvironment::LoadUpdateTag,
                            L"<update url=\"list.xml\" cmd=\"nonexistent-updater-program.exe\"/>");
    const std::wstring box = L"New:\nPatch one (3files, 1KB)\nPatch two (12files, 4882812KB)\nend|Game|1";
    for (bool fMandatory : {false, true})
    {
        KRecordingFace face;
        face.m_nAnswer = KSystem::resultCancel;
        environment.LoadElement(&KEnvironment::LoadUpdateTag,
                                fMandatory ? L"<update url=\"list.xml\" cmd=\"\" must_update=\"true\"/>"
                                           : L"<update url=\"list.xml\" cmd=\"\"/>");
        // The result 2 tells the caller to end the application and 0 lets it run. A refusal
        // therefore gives 0 for an optional update and 2 for one with must_update.
        EXPECT_EQ(fMandatory ? 2 : 0, environment.CheckApplicationUpdate(&face)) << fMandatory;
        EXPECT_EQ(Texts{box}, face.m_boxes);
        // A box that could not be shown starts nothing either.
        face.m_nAnswer = KSystem::resultNotShown;
        EXPECT_EQ(fMandatory ? 2 : 0, environment.CheckApplicationUpdate(&face)) << fMandatory;
    }
    // Accepted, a command that does not start lets the application run.
    KRecordingFace face;
    environment.LoadElement(&KEnvironment::LoadUpdateTag,
                            L"<update url=\"list.xml\" cmd=\"nonexistent-updater-program.exe -x\"/>");
    // Here the box is accepted, so the check goes as far as starting the program. The start fails,
    // and the result is 0 instead of the 2 that a started updater gives.
    EXPECT_EQ(0, environment.CheckApplicationUpdate(&face));
    EXPECT_EQ(1u, face.m_boxes.size());
    EXPECT_EQ(0, list.nLiving);
}

TEST(EnvironmentUpdate, CommandStartsTheUpdater)
{
    // The helper program in a folder with spaces in its name, and under a
    // name of one word.
    const std::wstring helper = nolvix_test::ProgramFolder() + L"kovara_shell_child.exe";
    const std::wstring spaced = nolvix_test::PrivateTempFolder() + L"up date\\";
    ::CreateDirectoryW(spaced.c_str(), nullptr);
    const std::wstring spacedHelper = spaced + L"the updater.exe";
    ASSERT_TRUE(::CopyFileW(helper.c_str(), spacedHelper.c_str(), FALSE));
    const std::wstring plain = nolvix_test::PrivateTempFolder() + L"updater.exe";
    ASSERT_TRUE(::CopyFileW(helper.c_str(), plain.c_str(), FALSE));
    // This path is later used as a command without quotes, where the program name ends at the
    // first blank. A temporary folder with a space in its name would make that case meaningless,
    // so the test stops here.
    ASSERT_EQ(std::wstring::npos, plain.find(L' '));
    ::DeleteFileW(ReportPath().c_str());

    VersionList list;
    AddPackage(list, L"Patch", 1, 10, true);
    ScopedVersionList installed(list);
    // A declined mandatory update starts nothing: had it started, its report
    // would come before the next start's.
    {
        KUpdateEnvironment environment;
        // The command contains double quotes and could not stand literally inside cmd="...". It is
        // set as a variable instead and comes in through $(CMD).
        environment.SetEnvironmentString(L"CMD", (L"\"" + spacedHelper + L"\" declined").c_str());
        environment.LoadElement(&KEnvironment::LoadUpdateTag,
                                L"<update url=\"list.xml\" cmd=\"$(CMD)\" must_update=\"true\"/>");
        KRecordingFace face;
        face.m_nAnswer = KSystem::resultCancel;
        // A declined mandatory update and a started updater both give 2, so the result alone
        // cannot show that nothing was started. The reports read in the cases below settle it: a
        // start here would have reported the parameter "declined".
        EXPECT_EQ(2, environment.CheckApplicationUpdate(&face));
        EXPECT_EQ(1u, face.m_boxes.size());
    }
    // Each start of a program is slow under the emulator: two starts, the
    // other command forms through the split alone.
    const struct
    {
        std::wstring command;
        bool fConfirm;
        std::wstring parameters;
    } cases[] = {
        {L"  \"" + spacedHelper + L"\"   -v 12  --url x", false, L"-v 12  --url x"},
        {plain, true, L""},
    };
    for (const auto &c : cases)
    {
        KUpdateEnvironment environment;
        environment.SetEnvironmentString(L"CMD", c.command.c_str());
        environment.LoadElement(&KEnvironment::LoadUpdateTag, c.fConfirm
                                                                  ? L"<update url=\"list.xml\" cmd=\"$(CMD)\"/>"
                                                                  : L"<update url=\"list.xml\" cmd=\"$(CMD)\" "
                                                                    L"no_confirm=\"true\"/>");
        KRecordingFace face;
        EXPECT_EQ(2, environment.CheckApplicationUpdate(&face)) << Text(c.command.c_str());
        EXPECT_EQ(c.fConfirm ? 1u : 0u, face.m_boxes.size()) << Text(c.command.c_str());
        // The wait also removes the report, which leaves the way free for the next case. In the
        // second case the expected parameters are empty, and a helper that never reported is still
        // noticed, because the wait then returns "!no report" and not an empty text.
        EXPECT_EQ(c.parameters, WaitForReport()) << Text(c.command.c_str());
    }
}

TEST(EnvironmentUpdate, CommandSplitsIntoProgramAndParameters)
{
    // A name may be quoted with either kind of quote and runs to the next quote of that kind, or
    // to the end if there is none. A backslash does not escape a quote: "C:\dir\" followed by x
    // gives the folder with its last backslash, and x. Blanks before the name and before the
    // parameters are dropped, while those inside and after the parameters stay.
    const struct
    {
        const wchar_t *pwszCommand;
        const wchar_t *pwszProgram;
        const wchar_t *pwszParameters; // null: none
    } cases[] = {
        {L"\"C:\\Program Files\\Game\\up.exe\" -a \"b c\"", L"C:\\Program Files\\Game\\up.exe", L"-a \"b c\""},
        {L"'C:\\My Game\\up.exe' one", L"C:\\My Game\\up.exe", L"one"},
        {L"\"C:\\dir\\\" x", L"C:\\dir\\", L"x"},
        {L"\t up.exe \t  a  b ", L"up.exe", L"a  b "},
        {L"up.exe", L"up.exe", nullptr},
        {L"up.exe   ", L"up.exe", nullptr},
        {L"\"unclosed name", L"unclosed name", nullptr},
        {L"", L"", nullptr},
        {L"   ", L"", nullptr},
    };
    for (const auto &c : cases)
    {
        // Both results start out filled, so the cases without parameters also prove that the split
        // clears the old text. The return value says whether there are parameters: "up.exe" with
        // only blanks behind it gives false.
        KString strProgram(L"old"), strParameters(L"old");
        EXPECT_EQ(c.pwszParameters != nullptr, KEnvironment::SplitCommand(KString(c.pwszCommand), strProgram, strParameters))
            << Text(c.pwszCommand);
        EXPECT_EQ(std::wstring(c.pwszProgram), Text(strProgram)) << Text(c.pwszCommand);
        EXPECT_EQ(std::wstring(c.pwszParameters != nullptr ? c.pwszParameters : L""), Text(strParameters))
            << Text(c.pwszCommand);
    }
}

namespace {

// Answers every box through the prompt seam, recording its text and caption.
struct Prompts
{
    int32_t nAnswer = IDOK;
    Texts boxes;
};

// The context is the Prompts object passed when the hook was set, so that object must live as long
// as the hook stays in. The value returned here is taken as the user's answer to the box.
int32_t AnswerBox(NSLPromptRequest *pRequest, void *pContext)
{
    Prompts *pPrompts = static_cast<Prompts *>(pContext);
    pPrompts->boxes.push_back(Text(pRequest->pwszText) + L"|" + Text(pRequest->pwszCaption));
    return pPrompts->nAnswer;
}

class ScopedPrompts
{
public:
    explicit ScopedPrompts(Prompts &prompts) : m_pfnPrevious(nslSetPromptHook(&AnswerBox, &prompts)) {}
    ~ScopedPrompts() { nslSetPromptHook(m_pfnPrevious, nullptr); }

private:
    NSLPromptHook m_pfnPrevious;
};

} // namespace

TEST(EnvironmentRequirements, AskOnlyWhenTheMachineFallsShort)
{
    Prompts prompts;
    ScopedPrompts installed(prompts);
    {
        // No requirement, and every named feature on this SSE2 machine.
        KUpdateEnvironment environment;
        EXPECT_EQ(0, environment.CheckRequirements());
        environment.LoadElement(&KEnvironment::LoadRequirementTag,
                                L"<requirement memory=\"0\" cpu_features=\"saturation float simd64 simd128\"/>");
        EXPECT_EQ(0, environment.CheckRequirements());
        // One megabyte is a requirement that the machine meets, unlike the 0 above, which asks for
        // nothing. Neither may lead to a box.
        environment.LoadElement(&KEnvironment::LoadRequirementTag, L"<requirement memory=\"1\"/>");
        EXPECT_EQ(0, environment.CheckRequirements());
        EXPECT_TRUE(prompts.boxes.empty());
    }
    // More memory than a 32-bit process has: asked with the figure filled.
    KUpdateEnvironment environment;
    environment.SetApplicationName(L"Game");
    ASSERT_EQ(0, environment.GetDocument().ParseText(
                     L"<script><text ID_CONFIRM_REQ_MEMORY=\"Need %(0) MB\\nLaunch?\" "
                     L"ID_CONFIRM_REQ_JIT_FEATURES=\"Slow CPU\\n%(0)\"/></script>",
                     nullptr));
    // 4294967295 is the largest unsigned 32-bit value. The box must show it in full; treated as a
    // signed number it would read -1.
    environment.LoadElement(&KEnvironment::LoadRequirementTag, L"<requirement memory=\"4294967295\"/>");
    prompts.nAnswer = IDCANCEL;
    EXPECT_EQ(1, environment.CheckRequirements());
    prompts.nAnswer = IDOK;
    EXPECT_EQ(0, environment.CheckRequirements());
    EXPECT_EQ((Texts{L"Need 4294967295 MB\nLaunch?|Game", L"Need 4294967295 MB\nLaunch?|Game"}), prompts.boxes);

    // A feature beyond what the machine's compiler offers is asked about.
    prompts.boxes.clear();
    // An element without attributes takes back the memory figure loaded before. Otherwise the
    // memory box would come up again next to the one for the processor features.
    environment.LoadElement(&KEnvironment::LoadRequirementTag, L"<requirement/>");
    environment.m_nRequiredFeatures = 0x80;
    prompts.nAnswer = IDCANCEL;
    EXPECT_EQ(1, environment.CheckRequirements());
    // Unlike the memory text, this one is shown exactly as the document has it: the backslash, the
    // n and the %(0) stay in place.
    EXPECT_EQ((Texts{L"Slow CPU\\n%(0)|Game"}), prompts.boxes);
    prompts.nAnswer = IDOK;
    EXPECT_EQ(0, environment.CheckRequirements());

    // The built-in texts when the document has none.
    prompts.boxes.clear();
    KUpdateEnvironment plain;
    plain.LoadElement(&KEnvironment::LoadRequirementTag, L"<requirement memory=\"4000000000\"/>");
    EXPECT_EQ(0, plain.CheckRequirements());
    ASSERT_EQ(1u, prompts.boxes.size());
    EXPECT_NE(std::wstring::npos, prompts.boxes[0].find(L"4000000000"));
    EXPECT_EQ(std::wstring::npos, prompts.boxes[0].find(L"%(0)"));
}

namespace {

// The start-up the environment machine runs once the document is loaded:
// the update check when updates are checked automatically (2 ends the
// start), the online files when some are declared, asked about unless
// "script\online\no_confirm" (or, without it, "dorvane\online\no_confirm")
// is "true" (any other result than 0 ends the start), then the launch
// requirements (1 ends the start).  Each check is recorded as it is called.
class KStartingEnvironment : public KEnvironment
{
public:
    // The update check ends the start only with 2, so a failed or declined optional update goes
    // on. The online files end it with any value but 0, and the requirements give the final
    // result. Since 2 can come from either of the first two checks, m_steps is needed to tell
    // which one ended the start.
    int Start(KSystem::KProgressiveUserInterface *pUI)
    {
        if (m_bUpdateAutoCheck != 0 && CheckApplicationUpdate(pUI) == 2)
            return 2;
        if (HasOnlineFiles())
        {
            const int nResult = PrepareOnlineFiles(WithoutConfirmation(), pUI);
            if (nResult != 0)
                return nResult;
        }
        return CheckRequirements();
    }
    // Each override notes its step before it calls the base, so a step that refuses is in the list
    // too and is then the last one.
    int CheckApplicationUpdate(KSystem::KProgressiveUserInterface *pUI) override
    {
        m_steps.push_back(L"update");
        return KEnvironment::CheckApplicationUpdate(pUI);
    }
    int PrepareOnlineFiles(bool fWithoutConfirmation, KSystem::KProgressiveUserInterface *pUI) override
    {
        m_steps.push_back(fWithoutConfirmation ? L"online files unasked" : L"online files");
        return KEnvironment::PrepareOnlineFiles(fWithoutConfirmation, pUI);
    }
    int CheckRequirements() override
    {
        m_steps.push_back(L"requirements");
        return KEnvironment::CheckRequirements();
    }
    Texts m_steps;

private:
    // The second name is looked up only if the first does not exist, so a "script" value other
    // than "true" decides the matter and is not overruled. The comparison is with the exact text:
    // "yes" still leads to the question.
    bool WithoutConfirmation()
    {
        KString strValue;
        if (!GetEnvironmentString(strValue, L"script\\online\\no_confirm") &&
            !GetEnvironmentString(strValue, L"dorvane\\online\\no_confirm"))
            return false;
        return strValue.Compare(L"true") == 0;
    }
};

// Gives the answers in turn (then Cancel) and records the boxes.
class KAnsweringFace : public KRecordingFace
{
public:
    // The number of boxes recorded so far is the index of the answer, so the answer has to be
    // chosen before the base records this box. With {Cancel, OK} the first box is cancelled, the
    // second accepted and a third would be cancelled.
    int MessageBox(const wchar_t *pwszText, const wchar_t *pwszCaption, int nKind) override
    {
        m_nAnswer = m_boxes.size() < m_answers.size() ? m_answers[m_boxes.size()] : KSystem::resultCancel;
        return KRecordingFace::MessageBox(pwszText, pwszCaption, nKind);
    }
    std::vector<int> m_answers;
};

class EnvironmentStartup : public ThreadTest::LibraryStarted<>
{
};

} // namespace

TEST_F(EnvironmentStartup, UpdateThenOnlineFilesThenRequirementsAndAnyRefusalEndsTheStart)
{
    const std::wstring source = nolvix_test::PrivateTempFolder() + L"startup_source\\";
    ::CreateDirectoryW(source.c_str(), nullptr);
    CodecTest::Bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (uint8_t)(i * 13 + 5);
    ASSERT_TRUE(CodecTest::WriteDiskFile(source + L"a.bin", data));
    wchar_t wszCRC[16];
    // The document wants the checksum as hexadecimal text. At most eight digits and the terminator
    // are written, which fits the 16 characters.
    swprintf(wszCRC, 16, L"%X", KovaraCL::CRC32Context::Checksum(data.data(), (uint32_t)data.size()));

    VersionList list;
    AddPackage(list, L"Patch", 1, 10, true);
    ScopedVersionList installed(list);
    Prompts prompts;
    ScopedPrompts prompted(prompts);

    const Texts all = {L"update", L"online files", L"requirements"};
    // Each case names the steps it must reach. A mandatory update that is declined stops after
    // "update" with 2. Without auto_check the version list is not even read, and declining the
    // fetch gives 2. With no_confirm the files come without a box, and the memory figure that
    // cannot be met then brings up the one prompt.
    const struct
    {
        const char *pszName;
        const wchar_t *pwszRoot;
        const wchar_t *pwszElements; // besides the save directory and the file
        std::vector<int> answers;    // of the update and online-file boxes
        int32_t nPromptAnswer;       // of the requirement box
        int nResult;
        Texts steps;
        size_t nBoxes, nPrompts;
        bool fListRead, fFetched;
    } cases[] = {
        // A declined update that is not mandatory lets the start go on.
        {"every step", L"script", L"<update url=\"list.xml\" cmd=\"\" auto_check=\"true\"/>",
         {KSystem::resultCancel, KSystem::resultOK}, IDOK, 0, all, 2, 0, true, true},
        {"declined mandatory update", L"script",
         L"<update url=\"list.xml\" cmd=\"\" auto_check=\"true\" must_update=\"true\"/>", {KSystem::resultCancel},
         IDOK, 2, {L"update"}, 1, 0, true, false},
        {"no automatic check, declined fetch", L"script", L"<update url=\"list.xml\" cmd=\"\"/>",
         {KSystem::resultCancel}, IDOK, 2, {L"online files"}, 1, 0, false, false},
        {"unasked, declined requirements", L"script",
         L"<online no_confirm=\"true\"/><requirement memory=\"4294967295\"/>", {}, IDCANCEL, 1,
         {L"online files unasked", L"requirements"}, 0, 1, false, true},
        {"unasked in the dorvane form", L"dorvane",
         L"<online no_confirm=\"true\"/><requirement memory=\"4294967295\"/>", {}, IDOK, 0,
         {L"online files unasked", L"requirements"}, 0, 1, false, true},
        {"a no_confirm that is not true asks", L"dorvane", L"<online no_confirm=\"yes\"/>", {KSystem::resultOK},
         IDOK, 0, {L"online files", L"requirements"}, 1, 0, false, true},
    };
    int nCase = 0;
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        // Every case gets a save directory of its own, since a file fetched by an earlier case
        // would otherwise pass for one fetched by this case.
        const std::wstring save =
            nolvix_test::PrivateTempFolder() + L"startup_save_" + std::to_wstring(nCase++) + L"\\";
        KStartingEnvironment environment;
        FileTestSupport::ScopedRouting routing(&environment, KSystem::g_pURLOpener);
        environment.SetApplicationName(L"Game");
        const std::wstring document = std::wstring(L"<") + c.pwszRoot + L"><save_dir path=\"" + save +
                                      L"\"/><file path=\"data\"><file path=\"" + source + L"a.bin\" crc=\"" + wszCRC +
                                      L"\" size=\"" + std::to_wstring(data.size()) + L"\"/></file>" +
                                      c.pwszElements + L"</" + c.pwszRoot + L">";
        ASSERT_EQ(0, environment.GetDocument().ParseText(document.c_str(), nullptr));
        ASSERT_EQ(0, environment.LoadEnvironment(&environment.GetDocument()));
        ASSERT_TRUE(environment.HasOnlineFiles());
        // The list and the prompts are shared by all cases, so their records are emptied before
        // each one; otherwise the counts below would include earlier starts.
        list.calls.clear();
        prompts.boxes.clear();
        prompts.nAnswer = c.nPromptAnswer;
        KAnsweringFace face;
        face.m_answers = c.answers;

        EXPECT_EQ(c.nResult, environment.Start(&face));
        EXPECT_EQ(c.steps, environment.m_steps);
        EXPECT_EQ(c.nBoxes, face.m_boxes.size());
        EXPECT_EQ(c.nPrompts, prompts.boxes.size());
        EXPECT_EQ(c.fListRead, !list.calls.empty());
        // The file element "data" is the folder of the inner one, so a.bin lands in "data" below
        // the save directory. Comparing the content covers both outcomes: a start that ended
        // before the fetch has no file with these bytes.
        EXPECT_EQ(c.fFetched, CodecTest::ReadDiskFile(save + L"data\\a.bin") == data);
    }
}
