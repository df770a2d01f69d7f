// The environment object: its settings and defaults, the class-wide
// functions, values and environment strings, the archive registry, and the
// routing of paths between the save directory, the archives, the URL
// dispatcher and plain files, with the save directory's confinement.
#include "win32/kovara/ksys_environment.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_url_opener.h"
#include "tests/kovara/file_test_support.h"
#include "tests/support/test_isolation.h"
#include "win32/kovara/ksys_shell.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using FileTestSupport::KRecordingOpener;
using FileTestSupport::ScopedRouting;
using FileTestSupport::Text;
using KSystem::FILE_STATE;
using KSystem::KEnvironment;
using KSystem::KEnvironmentInterface;
using KSystem::KFileInterface;
using KSystem::KFileOpener;
using KSystem::KObjectArray;
using KSystem::KString;
using KSystem::KVirtualURLOpener;

namespace {

// Tests compare this list as a whole, so a missing, extra or reordered call fails just as a wrong
// path does.
typedef std::vector<std::wstring> Calls;

const int kRead = KEnvironment::openForReading;
const int kWrite = KEnvironment::openForWriting;

// A recording opener that also writes "tag:Operation(path)" into a log
// shared by several openers, so that the order across them shows.
class LogOpener : public KRecordingOpener
{
public:
    // The log is borrowed, so it has to outlive the opener. The destruction counter goes to the
    // base class and may be left null.
    LogOpener(const wchar_t *pwszTag, Calls *pLog, int *pDestroyed = nullptr)
        : KRecordingOpener(pDestroyed), m_strTag(pwszTag), m_pLog(pLog)
    {
    }
    // Builds one log entry: tag "S", operation "OpenFile" and path "data\\a.txt" become
    // "S:OpenFile(data\\a.txt)". The expected lists in the tests spell this form out exactly.
    void Log(const wchar_t *pwszWhat, const wchar_t *p) { m_pLog->push_back(m_strTag + L":" + pwszWhat + L"(" + Text(p) + L")"); }
    // The call is logged before the base class decides the result, so an opener that was asked and
    // gave nothing still leaves its entry. The other overrides keep the same order.
    KFileInterface *OpenFile(const wchar_t *p, int nFlags) override
    {
        Log(L"OpenFile", p);
        return KRecordingOpener::OpenFile(p, nFlags);
    }
    bool IsExistingFile(const wchar_t *p) override
    {
        Log(L"IsExistingFile", p);
        return KRecordingOpener::IsExistingFile(p);
    }
    int QueryFileState(const wchar_t *p, FILE_STATE *pState) override
    {
        Log(L"QueryFileState", p);
        return KRecordingOpener::QueryFileState(p, pState);
    }
    void ListFiles(KObjectArray<KString> &names, const wchar_t *p) override
    {
        Log(L"ListFiles", p);
        KRecordingOpener::ListFiles(names, p);
    }

    std::wstring m_strTag;
    Calls *m_pLog;
};

// An environment with a logging save directory "S", archives "A" and "B"
// (B disabled when asked) and a dispatcher "D" that sees every path, all
// writing into one log.
struct RoutingFixture
{
    // Archives are added A first, then B, and the routing tests rely on that being the order in
    // which they are asked.
    explicit RoutingFixture(bool fDisableB = false)
    {
        // The environment owns the opener once it is set. The raw pointer is kept so that a test
        // can change the canned answers through fields such as m_fOpen.
        pSave = new LogOpener(L"S", &log);
        environment.SetSaveDirOpener(pSave);
        pA = new LogOpener(L"A", &log);
        pB = new LogOpener(L"B", &log);
        environment.AddArchive(pA, L"a");
        environment.AddArchive(pB, L"b");
        if (fDisableB)
            environment.EnableArchive(L"b", false);
        // The null scheme makes D the opener for any path, with or without a URL prefix, so a path
        // that reaches the dispatcher shows up in the log.
        pD = new LogOpener(L"D", &log);
        dispatcher.AddScheme(nullptr, pD, 0);
    }
    // Declared before the environment and the dispatcher so that it is destroyed after them; the
    // openers they hold keep a pointer to this log.
    Calls log;
    KEnvironment environment;
    LogOpener *pSave;
    LogOpener *pA;
    LogOpener *pB;
    LogOpener *pD;
    KVirtualURLOpener dispatcher;
};

// Plain concatenation: no separator is put between the folder and the name.
std::wstring Temp(const wchar_t *pwszName) { return nolvix_test::PrivateTempFolder() + pwszName; }

// Checks attributes only, so it is true for a folder as well as for a file; the tests use it for
// both.
bool DiskFileExists(const std::wstring &path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

} // namespace

// Settings, defaults and the class-wide functions --------------------------------

TEST(Environment, NewEnvironmentHasTheDefaults)
{
    KEnvironment environment;
    EXPECT_FALSE(environment.IsEnabledKovara2JITCompiler());
    EXPECT_TRUE(environment.IsEnabledKovara2JITBoundary());
    // All 64 bits are set, so a new environment masks out no processor feature.
    EXPECT_EQ(~(uint64_t)0, environment.GetJITProcessorFeatures());
    EXPECT_EQ(8192, environment.GetMaxHeapBlock());
    EXPECT_EQ(65280, environment.GetHeapSize());
    EXPECT_EQ(4096, environment.GetInitStackSize());
    // Filled beforehand so that the empty result proves the call overwrote the string and did not
    // merely leave it alone.
    KString name(L"unchanged");
    environment.GetApplicationName(name);
    EXPECT_EQ(0u, name.GetLength());
    EXPECT_EQ(nullptr, environment.GetSaveDirOpener());
    EXPECT_FALSE(environment.CanOpenAllFileForWriting());
    EXPECT_EQ(0u, environment.GetArchiveCount());
    EXPECT_FALSE(environment.HasOnlineFiles());

    EXPECT_STREQ("KSystem::KEnvironment", environment.GetClassName());
    EXPECT_STREQ("KEnvironmentInterface", KEnvironmentInterface::m_RuntimeClass.m_pszClassName);
    EXPECT_TRUE(environment.IsKindOf(&KEnvironmentInterface::m_RuntimeClass));
    EXPECT_TRUE(environment.IsKindOf(&KSystem::KProgressiveUserInterface::m_RuntimeClass));
    // The cast yields the address of the progress base inside the object, which can differ from
    // the address of the object itself, so DynamicCast has to return the adjusted pointer.
    EXPECT_EQ(static_cast<KSystem::KProgressiveUserInterface *>(&environment),
              environment.DynamicCast(&KSystem::KProgressiveUserInterface::m_RuntimeClass));
    // A null argument gives the environment's own progress face.
    EXPECT_EQ(static_cast<KSystem::KProgressiveUserInterface *>(&environment), environment.ProgressFace(nullptr));

    // The progress face answers as its closed dialog does.
    KSystem::KProgressiveUserInterface *pFace = &environment;
    EXPECT_EQ(0, pFace->SetCaption(L"caption"));
    EXPECT_EQ(0, pFace->SetMessage(L"message"));
    EXPECT_EQ(1, pFace->SetStatus(1, 2));
    EXPECT_FALSE(pFace->IsCanceled());
    pFace->Close();
}

TEST(Environment, ResetKeepsTheNameAndBaseDirectory)
{
    // Both openers below count into this one variable. It is declared before the environment so
    // that it is still there when the environment destroys what it owns.
    int nDestroyed = 0;
    KEnvironment environment;
    environment.SetApplicationName(L"Game");
    environment.SetBaseDirectory(L"C:\\game");
    // The settings from here on are moved away from their defaults, for example the heap size from
    // 65280 to 2, so that a value Reset forgot would show.
    environment.EnableKovara2JITCompiler(true);
    environment.EnableKovara2JITBoundary(false);
    environment.SetMaxHeapBlock(1);
    environment.SetHeapSize(2);
    environment.SetInitStackSize(3);
    environment.AcceptAllFileForWriting(true);
    environment.SetEnvironmentString(L"X", L"1");
    environment.SetSaveDirOpener(new KRecordingOpener(&nDestroyed));
    environment.AddArchive(new KRecordingOpener(&nDestroyed), L"a");
    ASSERT_EQ(0, environment.GetDocument().ParseText(L"<script a=\"1\"/>", nullptr));

    // Reset has two sides: the application name and the base directory survive, while the switches
    // and sizes return to their defaults and the openers, strings and document are dropped.
    environment.Reset();
    KString name;
    environment.GetApplicationName(name);
    EXPECT_EQ(L"Game", Text(name));
    EXPECT_EQ(L"C:\\game", Text(environment.GetBaseDirectory()));
    // The count goes from 0 to 2 because the save directory opener and the archive are both
    // deleted by Reset, not just detached. Pointers a caller kept to them are dangling afterwards.
    EXPECT_EQ(2, nDestroyed);
    EXPECT_EQ(nullptr, environment.GetSaveDirOpener());
    EXPECT_EQ(0u, environment.GetArchiveCount());
    EXPECT_EQ(0u, environment.GetEnvironmentStringTable().GetLength());
    EXPECT_TRUE(environment.GetDocument().IsEmpty());
    EXPECT_FALSE(environment.IsEnabledKovara2JITCompiler());
    EXPECT_TRUE(environment.IsEnabledKovara2JITBoundary());
    EXPECT_EQ(8192, environment.GetMaxHeapBlock());
    EXPECT_EQ(65280, environment.GetHeapSize());
    EXPECT_EQ(4096, environment.GetInitStackSize());
    EXPECT_FALSE(environment.CanOpenAllFileForWriting());
}

TEST(Environment, ClassWideFunctionsWorkOnTheDefault)
{
    KEnvironment environment;
    {
        // No default environment is set in this block, so getters leave their output alone,
        // setters have no effect and the flags read false.
        ScopedRouting routing(nullptr, nullptr);
        KString value(L"kept");
        EXPECT_FALSE(KEnvironmentInterface::GetDefaultEnvironmentString(value, L"script\\a"));
        KEnvironmentInterface::GetDefaultApplicationName(value);
        EXPECT_EQ(L"kept", Text(value));
        KEnvironmentInterface::SetDefaultApplicationName(L"x");
        KEnvironmentInterface::EnableDefaultJITCompiler(true);
        KEnvironmentInterface::EnableDefaultJITBoundary(true);
        KEnvironmentInterface::DefaultAcceptAllFileForWriting(true);
        EXPECT_FALSE(KEnvironmentInterface::IsDefaultJITCompilerEnabled());
        // A new environment has the boundary on, so this false comes from there being no default
        // environment and not from a default setting.
        EXPECT_FALSE(KEnvironmentInterface::IsDefaultJITBoundaryEnabled());
        EXPECT_FALSE(KEnvironmentInterface::CanDefaultOpenAllFileForWriting());
        EXPECT_EQ(nullptr, KEnvironmentInterface::GetDefault());
    }
    {
        ScopedRouting routing(nullptr, nullptr);
        KEnvironmentInterface::SetDefault(&environment);
        EXPECT_EQ(&environment, KEnvironmentInterface::GetDefault());
        // In the lookup path "script\\a" the leading part names the element and the last part its
        // attribute, which gives "v".
        ASSERT_EQ(0, environment.GetDocument().ParseText(L"<script a=\"v\"/>", nullptr));
        KString value(L"kept");
        EXPECT_TRUE(KEnvironmentInterface::GetDefaultEnvironmentString(value, L"script\\a"));
        EXPECT_EQ(L"v", Text(value));
        // With a default set, a failed class-wide lookup empties the output. This differs from the
        // case without a default above, and from the member function GetEnvironmentString, which
        // both keep the old text.
        EXPECT_FALSE(KEnvironmentInterface::GetDefaultEnvironmentString(value, L"script\\b"));
        EXPECT_EQ(0u, value.GetLength());
        KEnvironmentInterface::SetDefaultApplicationName(L"Named");
        KEnvironmentInterface::GetDefaultApplicationName(value);
        EXPECT_EQ(L"Named", Text(value));
        KEnvironmentInterface::EnableDefaultJITCompiler(true);
        KEnvironmentInterface::EnableDefaultJITBoundary(false);
        KEnvironmentInterface::DefaultAcceptAllFileForWriting(true);
        EXPECT_TRUE(KEnvironmentInterface::IsDefaultJITCompilerEnabled());
        EXPECT_FALSE(KEnvironmentInterface::IsDefaultJITBoundaryEnabled());
        EXPECT_TRUE(KEnvironmentInterface::CanDefaultOpenAllFileForWriting());
    }
}

TEST(Environment, SystemOpenFileAsksASetDefaultFirst)
{
    RoutingFixture f;
    // The save directory now opens whatever it is asked for, so the search ends there and the log
    // holds one entry.
    f.pSave->m_fOpen = true;
    {
        ScopedRouting routing(&f.environment, nullptr);
        KFileInterface *pFile = KSystem::OpenFile(L"data\\a.txt", kRead);
        EXPECT_NE(nullptr, pFile);
        delete pFile;
        EXPECT_EQ((Calls{L"S:OpenFile(data\\a.txt)"}), f.log);
    }
    f.log.clear();
    {
        ScopedRouting routing(nullptr, nullptr);
        // The file does not exist, so null is expected; deleting null is harmless. The empty log
        // shows that the fixture's environment is not consulted unless it is the default.
        delete KSystem::OpenFile(L"env_missing_default_q.txt", kRead);
        EXPECT_TRUE(f.log.empty());
    }
}

TEST(Environment, MakeBasePathJoinsOntoTheBaseDirectory)
{
    KEnvironment environment;
    KString result;
    // Without a base directory the path comes back unchanged.
    EXPECT_EQ(L"data\\a.txt", Text(environment.MakeBasePath(result, L"data\\a.txt")));
    environment.SetBaseDirectory(L"C:\\game");
    // The return value is a reference to the caller's own string, so the call can be used inside
    // an expression without a second copy.
    EXPECT_EQ(&result, &environment.MakeBasePath(result, L"data\\a.txt"));
    EXPECT_EQ(L"C:\\game\\data\\a.txt", Text(result));
    // A base that already ends in a separator must not get a second one: "C:\\game\\" and "data"
    // give "C:\\game\\data".
    environment.SetBaseDirectory(L"C:\\game\\");
    EXPECT_EQ(L"C:\\game\\data", Text(environment.MakeBasePath(result, L"data")));
    // A path with its own drive replaces the base instead of being appended to it.
    EXPECT_EQ(L"D:\\other", Text(environment.MakeBasePath(result, L"D:\\other")));
}

// Values and environment strings ---------------------------------------------------

TEST(EnvironmentValues, ExpandEnvironmentStrings)
{
    KEnvironment environment;
    environment.SetEnvironmentString(L"CURRENT", L"C:\\cur");
    environment.SetEnvironmentString(L"NESTED", L"$(CURRENT)\\x");
    // A null value defines the name with empty text. That differs from an undefined name:
    // "$(EMPTY)" disappears, while "$(UNSET)" stays in the text.
    environment.SetEnvironmentString(L"EMPTY", nullptr);
    environment.SetEnvironmentString(L"A", L"first");
    // Setting a name again replaces its value, so the expansions below yield "second".
    environment.SetEnvironmentString(L"A", L"second");
    struct Case
    {
        const wchar_t *pwszText;
        const wchar_t *pwszExpected;
    };
    // Expansion is a single pass with case-sensitive names. "$(NESTED)" becomes "$(CURRENT)\\x"
    // and the inserted reference is not expanded again. An unknown name, an empty name and a
    // reference without its closing bracket stay as written.
    const Case cases[] = {
        {L"$(CURRENT)\\data\\a.txt", L"C:\\cur\\data\\a.txt"},
        {L"$(current)\\a", L"$(current)\\a"},
        {L"$(NESTED)", L"$(CURRENT)\\x"},
        {L"$(UNSET) and $(A)", L"$(UNSET) and second"},
        {L"open $(A", L"open $(A"},
        {L"$(EMPTY)[$(A)$(A)]", L"[secondsecond]"},
        {L"$()", L"$()"},
        {L"", L""},
        {L"no references", L"no references"},
    };
    for (const Case &c : cases)
    {
        KString text(c.pwszText);
        environment.ExpandEnvironmentStrings(text);
        EXPECT_EQ(std::wstring(c.pwszExpected), Text(text)) << Text(c.pwszText);
    }
}

TEST(EnvironmentValues, GetEnvironmentStringReadsTheDocument)
{
    KEnvironment environment;
    environment.SetEnvironmentString(L"CURRENT", L"C:\\cur");
    // The value of src holds a reference, so the lookup has to expand it after reading:
    // "$(CURRENT)\\main.kvx" becomes "C:\\cur\\main.kvx".
    ASSERT_EQ(0, environment.GetDocument().ParseText(
                     L"<dorvane src=\"$(CURRENT)\\main.kvx\"><vm><multi_boot>true</multi_boot></vm></dorvane>", nullptr));
    KString value;
    EXPECT_TRUE(environment.GetEnvironmentString(value, L"dorvane\\src"));
    EXPECT_EQ(L"C:\\cur\\main.kvx", Text(value));
    // The vm element has no attribute called multi_boot, so the last part of the path is matched
    // to a child element and its text is returned.
    EXPECT_TRUE(environment.GetEnvironmentString(value, L"dorvane\\vm\\multi_boot"));
    EXPECT_EQ(L"true", Text(value));
    // A path that leads nowhere returns false and leaves the output untouched, whether the missing
    // part is the attribute, an element on the way or the root, and also when the path is empty or
    // only a separator.
    for (const wchar_t *pwszPath : {L"dorvane\\missing", L"dorvane\\vm\\none\\x", L"script\\src", L"", L"\\"})
    {
        KString kept(L"kept");
        EXPECT_FALSE(environment.GetEnvironmentString(kept, pwszPath)) << pwszPath;
        EXPECT_EQ(L"kept", Text(kept));
    }
    KString kept(L"kept");
    EXPECT_FALSE(environment.GetEnvironmentString(kept, nullptr));
    EXPECT_EQ(L"kept", Text(kept));
}

TEST(EnvironmentValues, GetTextPrefersScriptThenDorvaneThenTheDefault)
{
    KEnvironment environment;
    environment.SetEnvironmentString(L"N", L"3");
    ASSERT_EQ(0, environment.GetDocument().ParseText(L"<script><text both=\"from script $(N)\"/></script>", nullptr));
    // The id is looked up as an attribute of the text element under the root, and text from the
    // document has its references expanded: "$(N)" becomes "3".
    EXPECT_EQ(L"from script 3", Text(environment.GetText(L"both", L"default")));
    // A default passed by the caller is returned as it is; its "$(N)" is not expanded.
    EXPECT_EQ(L"default $(N)", Text(environment.GetText(L"other", L"default $(N)")));
    // With neither a document entry nor a default the result is an empty string.
    EXPECT_EQ(L"", Text(environment.GetText(L"other", nullptr)));

    ASSERT_EQ(0, environment.GetDocument().ParseText(
                     L"<dorvane><text both=\"from dorvane\" only=\"only dorvane\"/></dorvane>", nullptr));
    EXPECT_EQ(L"from dorvane", Text(environment.GetText(L"both", L"default")));
    // A null default does no harm when the document has the text.
    EXPECT_EQ(L"only dorvane", Text(environment.GetText(L"only", nullptr)));
}

TEST(EnvironmentValues, BuiltInTextsFollowTheTargetLanguage)
{
    // The target language is a global that other tests read too, so it is saved here and put back
    // below.
    const KSystem::LanguageType saved = KSystem::g_languageTarget;
    KEnvironment environment;
    // The built-in text is fetched once and used for both languages: the choice is made when
    // SelectLanguageText runs, not when the text is looked up.
    const wchar_t *pwszDefault = KEnvironment::GetBuiltInText(L"ID_CONFIRM_DOWNLOAD");
    ASSERT_NE(nullptr, pwszDefault);
    // The language is changed only after the ASSERT above, whose early return would otherwise skip
    // the line that restores it.
    KSystem::g_languageTarget = KSystem::languageEnglish;
    // The document is empty, so GetText falls through to the selected default. The %(0) and %(1)
    // placeholders pass through unfilled.
    EXPECT_EQ(L"Should download %(0) files (%(1)MB)",
              Text(environment.GetText(L"ID_CONFIRM_DOWNLOAD", KSystem::SelectLanguageText(pwszDefault))));
    EXPECT_EQ(L"Not enough memory to launch.\n(recommends : %(0) MB)\nWill you launch?",
              Text(KSystem::SelectLanguageText(KEnvironment::GetBuiltInText(L"ID_CONFIRM_REQ_MEMORY"))));
    KSystem::g_languageTarget = KSystem::languageJapanese;
    EXPECT_EQ(L"%(0) 個のファイルをローカルストレージにダウンロードする必要があります (%(1)MB)",
              Text(environment.GetText(L"ID_CONFIRM_DOWNLOAD", KSystem::SelectLanguageText(pwszDefault))));
    EXPECT_EQ(L"以下の更新ファイルをダウンロードしますか？\n\n%(0)",
              Text(KSystem::SelectLanguageText(KEnvironment::GetBuiltInText(L"ID_CONFIRM_UPDATE_APP"))));
    KSystem::g_languageTarget = saved;
    for (const wchar_t *pwszId : {L"ID_CONFIRM_DOWNLOAD_AND_COPY", L"ID_CONFIRM_INIT_COPY", L"ID_CONFIRM_REQ_JIT_FEATURES"})
        EXPECT_NE(nullptr, KEnvironment::GetBuiltInText(pwszId)) << pwszId;
    // Ids are matched with their case, and an id that is not found gives null, which a caller must
    // check before using the text.
    EXPECT_EQ(nullptr, KEnvironment::GetBuiltInText(L"id_confirm_download"));
}

TEST(EnvironmentValues, StandardStringsAreTheSystemsDirectories)
{
    KEnvironment environment;
    environment.InitEnvironmentStrings();
    wchar_t current[1024] = {};
    wchar_t windows[1024] = {};
    ASSERT_NE(0u, ::GetCurrentDirectoryW(1024, current));
    ASSERT_NE(0u, ::GetWindowsDirectoryW(windows, 1024));
    KString strAppData, strDocuments;
    KSystem::KFile::GetDefaultDirectory(strAppData, L"AppData");
    KSystem::KFile::GetDefaultDirectory(strDocuments, L"UserDocuments");
    // The five names are joined with "|" so that a single expansion checks their values and a
    // wrong one can be told from its neighbours.
    KString text(L"$(CURRENT)|$(SYSTEM)|$(SYSDRV)|$(APPDATA)|$(DOCUMENTS)");
    environment.ExpandEnvironmentStrings(text);
    // $(SYSTEM) is the Windows folder itself, and $(SYSDRV) is its first two characters, so
    // "C:\\Windows" gives "C:" without a separator.
    EXPECT_EQ(std::wstring(current) + L"|" + windows + L"|" + std::wstring(windows, 2) + L"|" + Text(strAppData) +
                  L"|" + Text(strDocuments),
              Text(text));
    // The table holds exactly the five names used above; adding a standard string means changing
    // this count.
    EXPECT_EQ(5u, environment.GetEnvironmentStringTable().GetLength());
}

// The archive registry ----------------------------------------------------------------

TEST(EnvironmentArchives, RegistryFindsAddsAndRemoves)
{
    int nDestroyed = 0;
    KEnvironment environment;
    KRecordingOpener *pUnnamed = new KRecordingOpener(&nDestroyed);
    KRecordingOpener *pFirst = new KRecordingOpener(&nDestroyed);
    KRecordingOpener *pSecond = new KRecordingOpener(&nDestroyed);
    // A null id registers the archive without a name, but it still takes up index 0.
    environment.AddArchive(pUnnamed, nullptr);
    environment.AddArchive(pFirst, L"dup");
    environment.AddArchive(pSecond, L"dup");
    EXPECT_EQ(3u, environment.GetArchiveCount());
    // Null and the empty string both find the unnamed archive.
    EXPECT_EQ(0, environment.FindArchive(nullptr));
    EXPECT_EQ(0, environment.FindArchive(L""));
    // Ids need not be unique. A search returns the first match in the order of adding, here index
    // 1 and not 2.
    EXPECT_EQ(1, environment.FindArchive(L"dup"));
    EXPECT_EQ(-1, environment.FindArchive(L"DUP"));
    EXPECT_EQ(pSecond, environment.GetArchiveAt(2));
    EXPECT_EQ(nullptr, environment.GetArchiveAt(3));
    KString id(L"kept");
    // An unnamed archive and an index past the end both return false and keep the caller's string,
    // so the result alone does not tell the two apart.
    EXPECT_FALSE(environment.GetArchiveIdAt(id, 0));
    EXPECT_FALSE(environment.GetArchiveIdAt(id, 3));
    EXPECT_EQ(L"kept", Text(id));
    EXPECT_TRUE(environment.GetArchiveIdAt(id, 2));
    EXPECT_EQ(L"dup", Text(id));

    // Removing an unknown id returns -1 and destroys nothing.
    EXPECT_EQ(-1, environment.RemoveArchive(L"unknown"));
    EXPECT_EQ(0, nDestroyed);
    EXPECT_EQ(3u, environment.GetArchiveCount());
    // The 0 is a success code, not an index: the archive removed was at index 1. Only the first
    // "dup" goes and is destroyed, and the second moves from index 2 to 1.
    EXPECT_EQ(0, environment.RemoveArchive(L"dup"));
    EXPECT_EQ(1, nDestroyed);
    EXPECT_EQ(pSecond, environment.GetArchiveAt(1));
    // Enabling or disabling an unknown id is accepted and does nothing.
    environment.EnableArchive(L"unknown", false);
    environment.EnableArchive(L"dup", false);
    // Disabling leaves the archive registered at its index; only opening files passes over it.
    EXPECT_EQ(pSecond, environment.GetArchiveAt(1));

    KRecordingOpener *pSave = new KRecordingOpener(&nDestroyed);
    environment.SetSaveDirOpener(pSave);
    // Setting the opener that is already set must not delete it, or the environment would be left
    // with a dangling pointer. The count therefore stays at 1.
    environment.SetSaveDirOpener(pSave);
    EXPECT_EQ(1, nDestroyed);
    // A different opener replaces the old one, which is destroyed, taking the count from 1 to 2.
    environment.SetSaveDirOpener(new KRecordingOpener(&nDestroyed));
    EXPECT_EQ(2, nDestroyed);
}

// Routing -------------------------------------------------------------------------------

TEST(EnvironmentRouting, PathsGoThroughThePlacesInOrder)
{
    struct Case
    {
        bool fAcceptOther;
        const wchar_t *pwszPath;
        int nFlags;
        Calls expected;
    };
    // None of the openers opens anything here, so each list shows the whole chain. A read ends at
    // the dispatcher, while a write is never passed on to the archives. With other directories
    // accepted, a read of a drive path reaches D twice: first as the direct attempt, then as the
    // last resort after the save directory.
    const Case cases[] = {
        // Accept other directories off: drive and URL paths map into the
        // save directory; rooted paths skip the archives.
        {false, L"Q:\\dir\\a.txt", kRead, {L"S:OpenFile(dir\\a.txt)", L"D:OpenFile(Q:\\dir\\a.txt)"}},
        {false, L"http://host/a.txt", kRead, {L"S:OpenFile(host/a.txt)", L"D:OpenFile(http://host/a.txt)"}},
        {false, L"\\Q:\\a.txt", kRead, {L"S:OpenFile(a.txt)", L"D:OpenFile(Q:\\a.txt)"}},
        {false,
         L"env_q_missing.txt",
         kRead,
         {L"S:OpenFile(env_q_missing.txt)", L"A:OpenFile(env_q_missing.txt)", L"B:OpenFile(env_q_missing.txt)",
          L"D:OpenFile(env_q_missing.txt)"}},
        {false, L"env_q_missing.txt", kWrite, {L"S:OpenFile(env_q_missing.txt)"}},
        {false, L"Q:\\env_q_missing.txt", kWrite, {L"S:OpenFile(env_q_missing.txt)"}},
        // Accept other directories on: rooted paths are opened where they
        // are first, then the save directory gets the unchanged path.
        {true, L"Q:\\dir\\a.txt", kRead, {L"D:OpenFile(Q:\\dir\\a.txt)", L"S:OpenFile(Q:\\dir\\a.txt)", L"D:OpenFile(Q:\\dir\\a.txt)"}},
        {true, L"Q:\\dir\\a.txt", kWrite, {L"D:OpenFile(Q:\\dir\\a.txt)", L"S:OpenFile(Q:\\dir\\a.txt)"}},
        {true,
         L"env_q_missing.txt",
         kRead,
         {L"S:OpenFile(env_q_missing.txt)", L"A:OpenFile(env_q_missing.txt)", L"B:OpenFile(env_q_missing.txt)",
          L"D:OpenFile(env_q_missing.txt)"}},
    };
    for (const Case &c : cases)
    {
        // A new fixture for each case starts with an empty log and fresh openers.
        RoutingFixture f;
        f.environment.AcceptAllFileForWriting(c.fAcceptOther);
        ScopedRouting routing(nullptr, &f.dispatcher);
        KFileInterface *pFile = f.environment.OpenFile(c.pwszPath, c.nFlags);
        EXPECT_EQ(nullptr, pFile) << Text(c.pwszPath);
        delete pFile;
        EXPECT_EQ(c.expected, f.log) << Text(c.pwszPath) << " accept " << c.fAcceptOther << " flags " << c.nFlags;
    }
}

TEST(EnvironmentRouting, FirstPlaceHoldingTheFileAnswers)
{
    RoutingFixture f;
    ScopedRouting routing(nullptr, &f.dispatcher);
    // Only B can open the file. S and A are asked first and give nothing, and D must not appear in
    // the log because the search stops at B.
    f.pB->m_fOpen = true;
    KFileInterface *pFile = f.environment.OpenFile(L"data\\a.txt", kRead);
    EXPECT_NE(nullptr, pFile);
    delete pFile;
    EXPECT_EQ((Calls{L"S:OpenFile(data\\a.txt)", L"A:OpenFile(data\\a.txt)", L"B:OpenFile(data\\a.txt)"}), f.log);

    // Without a save directory a write is refused at once.
    KEnvironment bare;
    f.log.clear();
    // D would now open anything, so the null result and the empty log together show that the write
    // was refused before any opener was asked.
    f.pD->m_fOpen = true;
    EXPECT_EQ(nullptr, bare.OpenFile(L"a.txt", kWrite));
    EXPECT_TRUE(f.log.empty());
    // A read needs no save directory: it goes past the missing one and is answered by the
    // dispatcher.
    pFile = bare.OpenFile(L"http://host/a.txt", kRead);
    EXPECT_NE(nullptr, pFile);
    delete pFile;
}

TEST(EnvironmentRouting, DisabledArchiveStillAnswersQueries)
{
    RoutingFixture f(true);
    ScopedRouting routing(nullptr, &f.dispatcher);
    // B is disabled but set up to answer everything, so whatever it does not deliver is due to its
    // being disabled.
    f.pB->m_fOpen = true;
    f.pB->m_fExists = true;
    f.pB->m_names = {L"a.txt", L"b.dat"};
    delete f.environment.OpenFile(L"a.txt", kRead);
    // Opening skips B although it has the file, and goes on from A to the dispatcher.
    EXPECT_EQ((Calls{L"S:OpenFile(a.txt)", L"A:OpenFile(a.txt)", L"D:OpenFile(a.txt)"}), f.log);

    f.log.clear();
    EXPECT_TRUE(f.environment.IsExistingFile(L"a.txt"));
    FILE_STATE state = {};
    EXPECT_EQ(0, f.environment.QueryFileState(L"a.txt", &state));
    // Queries still ask the disabled archive. They also start with the archives, unlike OpenFile,
    // and end at B's answer, so S is absent here.
    EXPECT_EQ((Calls{L"A:IsExistingFile(a.txt)", L"B:IsExistingFile(a.txt)", L"A:QueryFileState(a.txt)",
                     L"B:QueryFileState(a.txt)"}),
              f.log);

    KObjectArray<KString> names;
    // The folder part is split off for the match and put back on the results: "a.txt" matches
    // "*.txt" and is returned as "dir\\a.txt", while "b.dat" is filtered out.
    EXPECT_EQ(0, f.environment.ListArchiveFiles(names, L"dir\\*.txt"));
    ASSERT_EQ(1u, names.GetLength());
    EXPECT_EQ(L"dir\\a.txt", Text(*names.GetAt(0)));
    // The array still holds one name from the previous call. Two names afterwards, not three, show
    // that the listing replaces the contents.
    EXPECT_EQ(0, f.environment.ListArchiveFiles(names, L"*"));
    EXPECT_EQ(2u, names.GetLength());
}

TEST(EnvironmentRouting, QueriesAskTheSaveDirectoryWithTheOpenMapping)
{
    struct Case
    {
        bool fAcceptOther;
        const wchar_t *pwszPath;
        const wchar_t *pwszAsked; // null: the save directory is not asked
    };
    // With other directories refused, "C:\\x\\a.dat" loses its drive and is asked as "x\\a.dat";
    // with them accepted it is passed unchanged. A relative path that climbs out is refused under
    // both settings, so accepting other directories does not lift that rule.
    const Case cases[] = {
        {false, L"saves\\a.dat", L"saves\\a.dat"},
        {false, L"C:\\x\\a.dat", L"x\\a.dat"},
        {false, L"file:///a/b.dat", L"a/b.dat"},
        {true, L"saves\\a.dat", L"saves\\a.dat"},
        {true, L"C:\\x\\a.dat", L"C:\\x\\a.dat"},
        {false, L"..\\a.dat", nullptr},
        {true, L"..\\a.dat", nullptr},
        {false, L"x:C:\\Windows\\a.dat", nullptr},
    };
    for (const Case &c : cases)
    {
        RoutingFixture f;
        f.environment.AcceptAllFileForWriting(c.fAcceptOther);
        // The save directory claims to hold any file, so a negative answer can only mean that the
        // path was refused before it was asked.
        f.pSave->m_fExists = true;
        ScopedRouting routing(nullptr, &f.dispatcher);
        const bool fExists = f.environment.IsExistingFile(c.pwszPath);
        FILE_STATE state = {};
        const int nState = f.environment.QueryFileState(c.pwszPath, &state);
        // The archives get the path exactly as the caller wrote it. Only the save directory gets
        // the mapped form, and it comes after them.
        Calls expected = {L"A:IsExistingFile(" + Text(c.pwszPath) + L")", L"B:IsExistingFile(" + Text(c.pwszPath) + L")"};
        if (c.pwszAsked != nullptr)
            expected.push_back(L"S:IsExistingFile(" + Text(c.pwszAsked) + L")");
        expected.push_back(L"A:QueryFileState(" + Text(c.pwszPath) + L")");
        expected.push_back(L"B:QueryFileState(" + Text(c.pwszPath) + L")");
        if (c.pwszAsked != nullptr)
            expected.push_back(L"S:QueryFileState(" + Text(c.pwszAsked) + L")");
        EXPECT_EQ(expected, f.log) << Text(c.pwszPath);
        EXPECT_EQ(c.pwszAsked != nullptr, fExists) << Text(c.pwszPath);
        // QueryFileState reports 0 for found and 1 for not found, the reverse of what a boolean
        // test would suggest.
        EXPECT_EQ(c.pwszAsked != nullptr ? 0 : 1, nState) << Text(c.pwszPath);
    }
    KEnvironment bare;
    FILE_STATE state = {};
    EXPECT_FALSE(bare.IsExistingFile(L"a.dat"));
    EXPECT_EQ(1, bare.QueryFileState(L"a.dat", &state));
}

TEST(EnvironmentRouting, SaveDirectoryConfinesReadsAndWrites)
{
    // The save directory is one level below a folder of the test's own, so a path that climbed out
    // by one level would land where the test can see it.
    const std::wstring root = Temp(L"env_save_root\\");
    const std::wstring save = root + L"save\\";
    ::CreateDirectoryW(root.c_str(), nullptr);
    ::CreateDirectoryW(save.c_str(), nullptr);
    KEnvironment environment;
    environment.SetSaveDirOpener(KSystem::CreateDirectoryOpener(save.c_str()));
    ScopedRouting routing(nullptr, nullptr);

    // The folder "sub" does not exist yet; opening for writing has to create it inside the save
    // directory.
    KFileInterface *pFile = environment.OpenFile(L"sub\\a.txt", kWrite);
    ASSERT_NE(nullptr, pFile);
    EXPECT_EQ(3u, pFile->Write("abc", 3));
    delete pFile;
    EXPECT_TRUE(DiskFileExists(save + L"sub\\a.txt"));
    EXPECT_TRUE(environment.IsExistingFile(L"sub\\a.txt"));
    // The drive is dropped, so this finds the file just written as "sub\\a.txt" and not a file on
    // drive C.
    EXPECT_TRUE(environment.IsExistingFile(L"C:\\sub\\a.txt"));
    EXPECT_FALSE(environment.IsExistingFile(L"a.txt"));

    // Going up is allowed as long as the path does not leave the save directory: this one goes
    // into "sub" and back, and ends as "b.txt".
    pFile = environment.OpenFile(L"sub\\..\\b.txt", kWrite);
    ASSERT_NE(nullptr, pFile);
    delete pFile;
    EXPECT_TRUE(DiskFileExists(save + L"b.txt"));

    ::CloseHandle(::CreateFileW((root + L"outside.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    // The last entry names a file that really exists outside, so a false answer for it comes from
    // the confinement and not from the file being absent.
    const wchar_t *escapes[] = {L"..\\escape.txt", L"sub\\..\\..\\escape.txt", L"C:\\..\\escape.txt",
                                L"file://../escape.txt", L"./../escape.txt", L"sub/../.. /escape.txt",
                                L"x:C:\\escape.txt", L"..\\outside.txt"};
    for (bool fAccept : {false, true})
    {
        environment.AcceptAllFileForWriting(fAccept);
        for (const wchar_t *pwszPath : escapes)
        {
            // Character 1 is the colon of a drive path and character 4 that of "file:". Every
            // string in the list has more than four characters, so both reads stay within it.
            if (fAccept && (pwszPath[1] == L':' || pwszPath[4] == L':'))
                continue; // with writing accepted a rooted path is opened where it is
            EXPECT_EQ(nullptr, environment.OpenFile(pwszPath, kWrite)) << Text(pwszPath) << " " << fAccept;
            EXPECT_FALSE(environment.IsExistingFile(pwszPath)) << Text(pwszPath);
        }
    }
    // A null result alone would not show that nothing was created on the way, so the disk is
    // checked as well.
    EXPECT_FALSE(DiskFileExists(root + L"escape.txt"));
}

TEST(EnvironmentRouting, EverySegmentOfTwoOrMoreDotsLeavesTheSaveDirectory)
{
    // The system reads a segment of dots and spaces with at least two dots
    // as the parent folder (it drops trailing dots and spaces), so each of
    // them climbs.
    struct Case
    {
        const wchar_t *pwszPath;
        const wchar_t *pwszMapped; // null: refused
    };
    // The depth decides: "a\\..\\..\\b" goes 1, 0, -1 and is refused, while "a\\..\\b" goes 1, 0,
    // 1 and passes. An accepted path is handed on as written, with its dots and spaces. A single
    // dot does not climb, and neither does a name that merely contains dots, such as "..a".
    const Case cases[] = {
        {L"..", nullptr},
        {L".. ", nullptr},
        {L"...", nullptr},
        {L" . .", nullptr},
        {L"a\\..\\..\\b", nullptr},
        {L"a/.. /... /b", nullptr},
        {L"a\\..\\b", L"a\\..\\b"},
        {L"a\\.. \\b", L"a\\.. \\b"},
        {L". \\x", L". \\x"},
        {L"..a\\b..", L"..a\\b.."},
    };
    // None of these paths has a drive or scheme, so both settings must give the same result.
    for (bool fAccept : {false, true})
        for (const Case &c : cases)
        {
            KString strMapped(L"untouched");
            // The return value is what tells a caller that the path was refused; the string is
            // only checked when mapping succeeds.
            EXPECT_EQ(c.pwszMapped != nullptr, KEnvironmentInterface::MapSaveDirPath(strMapped, c.pwszPath, fAccept))
                << Text(c.pwszPath) << L" " << fAccept;
            if (c.pwszMapped != nullptr)
            {
                EXPECT_EQ(c.pwszMapped, Text(strMapped)) << Text(c.pwszPath);
            }
        }
}

TEST(EnvironmentRouting, OddPathsGiveNothing)
{
    RoutingFixture f;
    ScopedRouting routing(nullptr, &f.dispatcher);
    // 5000 characters are far beyond MAX_PATH, so code that copied the path into a fixed buffer of
    // that size would overrun it. The second path has two such segments behind a drive, 10004
    // characters in all.
    const std::wstring longSegment(5000, L'x');
    const std::wstring longPath = L"C:\\" + longSegment + L"\\" + longSegment;
    // The last two entries point into the strings above, which must stay alive and unchanged while
    // the array is used.
    const wchar_t *paths[] = {L":", L"\\", L"/", L"", L"::", L"a:", longSegment.c_str(), longPath.c_str()};
    for (const wchar_t *pwszPath : paths)
    {
        for (int nFlags : {kRead, kWrite})
        {
            KFileInterface *pFile = f.environment.OpenFile(pwszPath, nFlags);
            EXPECT_EQ(nullptr, pFile) << Text(pwszPath).substr(0, 20);
            delete pFile;
        }
        EXPECT_FALSE(f.environment.IsExistingFile(pwszPath));
        FILE_STATE state = {};
        // Any non-zero code will do here; only success would be wrong.
        EXPECT_NE(0, f.environment.QueryFileState(pwszPath, &state));
    }
    EXPECT_EQ(nullptr, f.environment.OpenFile(nullptr, kRead));
    EXPECT_FALSE(f.environment.IsExistingFile(nullptr));
}

TEST(EnvironmentRouting, CreateDirectoriesOnDriveNetworkAndFilePaths)
{
    const std::wstring root = Temp(L"env_dirs");
    // Null and empty paths are reported as failure instead of counting as nothing to do.
    EXPECT_EQ(1, KEnvironment::CreateDirectories(nullptr));
    EXPECT_EQ(1, KEnvironment::CreateDirectories(L""));

    // Mixed separators and a trailing one are accepted, and the missing folders are created level
    // by level, from the test's root down to "b".
    EXPECT_EQ(0, KEnvironment::CreateDirectories((root + L"\\drive\\a/b\\").c_str()));
    EXPECT_TRUE(DiskFileExists(root + L"\\drive\\a\\b"));

    // A network path skips the server name; an unreachable one fails.
    EXPECT_NE(0, KEnvironment::CreateDirectories(L"\\\\nolvix-no-server\\share\\dir"));

    // "file://" goes through the scheme's opener.
    const bool fRegistered = KSystem::g_defURLOpener.FindScheme(L"file://x") >= 0;
    // Must be read before the scheme is added below, since afterwards the table is no longer
    // empty.
    const bool fEmpty = KSystem::g_defURLOpener.GetCount() == 0;
    if (!fRegistered)
        KSystem::g_defURLOpener.AddScheme(L"file://", new KSystem::KStandardFileOpener, 0);
    const int nResult = KEnvironment::CreateDirectories((L"file://" + root + L"\\url\\c\\d").c_str());
    // RemoveAllSchemes would also drop schemes registered by others, so it runs only if the table
    // was empty before this test added its own.
    if (!fRegistered && fEmpty)
        KSystem::g_defURLOpener.RemoveAllSchemes();
    EXPECT_EQ(0, nResult);
    EXPECT_TRUE(DiskFileExists(root + L"\\url\\c\\d"));
}

TEST(EnvironmentRouting, SystemRemoveFileStaysInTheSaveDirectory)
{
    const std::wstring root = Temp(L"env_remove_root\\");
    const std::wstring save = root + L"save\\";
    ::CreateDirectoryW(root.c_str(), nullptr);
    ::CreateDirectoryW(save.c_str(), nullptr);
    ::CreateDirectoryW((save + L"sub").c_str(), nullptr);
    // Creates the file or empties an existing one. The handle is closed at once because it allows
    // no sharing, and left open it would keep the file from being removed.
    const auto touch = [](const std::wstring &path) {
        ::CloseHandle(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    };
    KEnvironment environment;
    environment.SetSaveDirOpener(KSystem::CreateDirectoryOpener(save.c_str()));
    // Makes this environment the default, which is how the free functions of KSystem find its save
    // directory.
    ScopedRouting routing(&environment, nullptr);
    // From inside the save directory a relative escape that went on to the
    // operating system would reach the file outside.
    wchar_t szPrevious[MAX_PATH * 2] = {};
    ::GetCurrentDirectoryW(MAX_PATH * 2, szPrevious);
    // The relative escapes are counted from here: two levels up from "save\\sub" is the root, so
    // "..\\..\\outside.txt" would name the real file there.
    ASSERT_TRUE(::SetCurrentDirectoryW((save + L"sub").c_str()));

    struct Case
    {
        const wchar_t *pwszPath;
        const wchar_t *pwszRemoved; // relative to the save directory, or null
    };
    // A path is judged by how it is written and not by where it ends. "..\\..\\save\\sub\\a.txt"
    // leads back to an existing file inside the save directory, yet it is refused because it
    // climbs out on the way.
    const Case cases[] = {
        {L"sub\\a.txt", L"sub\\a.txt"},
        {L"C:\\sub\\b.txt", L"sub\\b.txt"}, // mapped as OpenFile maps it
        {L"/sub/c.txt", L"sub\\c.txt"},
        {L"..\\..\\outside.txt", nullptr},
        {L"sub\\..\\..\\outside.txt", nullptr},
        {L"C:\\..\\outside.txt", nullptr},
        {L"..\\..\\save\\sub\\a.txt", nullptr},
        {L"x:C:..\\..\\outside.txt", nullptr},
        {L"\\", nullptr},
        {L":", nullptr},
    };
    // Both ways a removal is asked: the routing function, and the script's
    // flow of finding the opener and handing it the same path.
    for (bool fThroughOpener : {false, true})
        for (const Case &c : cases)
        {
            // The files are made again for each case, since the case before may have removed one
            // of them.
            touch(save + L"sub\\a.txt");
            touch(save + L"sub\\b.txt");
            touch(save + L"sub\\c.txt");
            touch(root + L"outside.txt");
            // The opener found is only borrowed and must not be deleted here.
            KFileOpener *pFound = KSystem::FindFileOpener(c.pwszPath, false);
            if (c.pwszRemoved != nullptr)
            {
                ASSERT_NE(nullptr, pFound) << Text(c.pwszPath);
                // The opener is given the original path, not a mapped one, so it has to apply the
                // same mapping itself for both ways to remove the same file.
                EXPECT_EQ(0, fThroughOpener ? pFound->RemoveFile(c.pwszPath) : KSystem::RemoveFile(c.pwszPath))
                    << Text(c.pwszPath);
                EXPECT_FALSE(DiskFileExists(save + c.pwszRemoved)) << Text(c.pwszPath);
            }
            else
            {
                // A refused path gets no opener at all, so the flow through the opener has nothing
                // to call.
                EXPECT_EQ(nullptr, pFound) << Text(c.pwszPath);
                EXPECT_EQ(1, KSystem::RemoveFile(c.pwszPath)) << Text(c.pwszPath);
                // Covers the path that climbs out and comes back in: the file it names must still
                // be there.
                EXPECT_TRUE(DiskFileExists(save + L"sub\\a.txt")) << Text(c.pwszPath);
            }
            EXPECT_TRUE(DiskFileExists(root + L"outside.txt")) << Text(c.pwszPath);
            // A lone separator could be taken for the save directory itself, which has to survive.
            EXPECT_TRUE(DiskFileExists(save)) << Text(c.pwszPath);
        }
    // A drive or absolute path the save directory does not hold is not
    // removed where it points; a relative one still goes to the system.
    touch(root + L"outside.txt");
    const std::wstring outside = root + L"outside.txt";
    // Dropping the two characters of the drive leaves a path that starts with a separator, which
    // the system would resolve on the current drive to the same file.
    const std::wstring rootless = outside.substr(2);
    // The path is looked up inside the save directory without its drive. Nothing is there, so the
    // removal fails with 1 and does not fall back to the real location.
    EXPECT_EQ(1, KSystem::RemoveFile(outside.c_str()));
    EXPECT_EQ(1, KSystem::RemoveFile(rootless.c_str()));
    EXPECT_TRUE(DiskFileExists(outside));
    touch(save + L"sub\\d.txt");
    // Moving up to the root makes the next path mean different things: inside the save directory
    // it would be "save\\save\\sub\\d.txt", which does not exist, while for the system it names
    // the file just created. Its removal therefore shows the fallback for relative paths.
    ASSERT_TRUE(::SetCurrentDirectoryW(root.c_str()));
    EXPECT_EQ(0, KSystem::RemoveFile(L"save\\sub\\d.txt"));
    EXPECT_FALSE(DiskFileExists(save + L"sub\\d.txt"));
    ::SetCurrentDirectoryW(szPrevious);
}
