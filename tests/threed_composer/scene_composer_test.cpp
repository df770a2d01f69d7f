// The composition document: its paths, the four sections of a saved
// document, composition ids, imports shared through the manager's cache
// (also when they import each other), and saves that fail without harming
// the old file.
#include <gtest/gtest.h>

#include "codec/kgl_archive_file.h"
#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_xml_document.h"
#include "tests/support/test_isolation.h"
#include "tests/support/trace_capture.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/nsl_win32.h"

using namespace KovaraGL;
// Tests the scene composer as a document on real files: each test writes small XML files into a
// folder of its own, loads them through a composer bound to a composition manager, and checks the
// composer, the manager's import cache or the bytes saved back. The manager is declared before the
// composers that use it, so it outlives them. Imports are made through the manager's
// CreateComposer, which CountingManager overrides to count deletions. The archive tests save a
// document with its assets, read the entries back through the archive class and load the result
// again. The last tests start and stop the manager's script machine.
typedef K3DSceneComposer SC;

namespace {

// Raised for each folder, so two tests asking for the same name in one process still get different
// folders.
std::atomic<int> g_nFolder{0};

// A fresh folder of this test process (with a trailing backslash).
std::wstring NewFolder(const wchar_t *pwszName)
{
    std::wstring strFolder =
        nolvix_test::PrivateTempFolder() + L"composer_" + pwszName + L"_" + std::to_wstring(++g_nFolder) + L"\\";
    CreateDirectoryW(strFolder.c_str(), nullptr);
    return strFolder;
}

// Writes the text byte for byte, replacing an older file. Only the last folder of the path is
// created, so a caller that goes several new levels deep has to make the outer ones first. The
// path must contain a backslash.
void WriteText(const std::wstring &strPath, const std::string &strText)
{
    const size_t cut = strPath.find_last_of(L'\\');
    // The result is ignored on purpose: the call also fails when the folder already exists.
    CreateDirectoryW(strPath.substr(0, cut).c_str(), nullptr);
    HANDLE h = CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // ASSERT leaves only this helper and not the calling test, which runs on with the failure
    // recorded.
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD nWritten = 0;
    WriteFile(h, strText.data(), (DWORD)strText.size(), &nWritten, nullptr);
    CloseHandle(h);
}

// Returns the raw bytes, embedded zeros included, so it also serves for archives. The open shares
// reading only, so a file that some handle still holds open for writing gives "<missing>" as well.
std::string ReadText(const std::wstring &strPath)
{
    HANDLE h = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return "<missing>";
    std::string text;
    char buffer[4096];
    DWORD nRead = 0;
    // A read that succeeds with zero bytes marks the end of the file; a failed read ends the loop
    // too.
    while (ReadFile(h, buffer, sizeof(buffer), &nRead, nullptr) && nRead != 0)
        text.append(buffer, nRead);
    CloseHandle(h);
    return text;
}

// strRest goes behind the imports section but still inside the scene element, so it can carry
// whole sections such as assets or compositions.
std::string Scene(const std::string &strImports, const std::string &strRest = "")
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<scene><imports>" + strImports + "</imports>" + strRest +
           "</scene>\n";
}

// A composer whose destruction is counted.
std::atomic<int> g_nComposersDeleted{0};
// Composers that a test declares as a plain SC are not counted, so the counter reflects just those
// a CountingManager has made.
class CountedComposer : public SC
{
public:
    using SC::SC;
    ~CountedComposer() override { ++g_nComposersDeleted; }
};
class CountingManager : public K3DCompositionManager
{
public:
    // The hook through which the manager makes the composers for its imports; the caller takes
    // over the new object.
    K3DSceneComposer *CreateComposer() override { return new CountedComposer(this); }
};

// Turns a composer into text by way of its XML, so two documents can be compared, or searched for
// a section, without a file. An empty conversion has a null buffer and becomes "".
std::string Canonical(SC &composer)
{
    KSystem::KXMLDocument document;
    composer.WriteXML(&document, nullptr);
    KSystem::KString text;
    document.ToString(text);
    KSystem::KArray<char> bytes = text.ToMultiByte();
    return std::string(bytes.GetBuffer() != nullptr ? bytes.GetBuffer() : "");
}

} // namespace

TEST(ComposerDocument, AssetsBaseDirFollowsTheDocumentsFolder)
{
    const std::wstring strFolder = NewFolder(L"base");
    K3DCompositionManager manager;
    struct Case
    {
        const char *attribute;
        std::wstring expected;
    } cases[] = {
        {"", strFolder.substr(0, strFolder.size() - 1)},
        {" assets_base_dir=\"..\\res\"", strFolder.substr(0, strFolder.rfind(L'\\', strFolder.size() - 2)) + L"\\res"},
        {" assets_base_dir=\"../res/sub\"",
         strFolder.substr(0, strFolder.rfind(L'\\', strFolder.size() - 2)) + L"\\res\\sub"},
    };
    for (const Case &c : cases)
    {
        // Each round overwrites the same file, and a new composer reads it so that no base dir is
        // carried over.
        WriteText(strFolder + L"scene.xml", std::string("<scene") + c.attribute + "/>");
        SC composer(&manager);
        ASSERT_EQ(0, composer.LoadFile((strFolder + L"scene.xml").c_str()));
        EXPECT_EQ(c.expected, std::wstring(composer.GetAssetsBaseDir().GetBuffer())) << c.attribute;
        EXPECT_TRUE(composer.IsTrusted());
    }
}

TEST(ComposerDocument, FormatKeepsFourSectionsAndEveryCompositionId)
{
    K3DCompositionManager manager;
    // A composer that has read nothing still writes its four sections as empty elements, but no
    // base dir attribute.
    SC empty(&manager);
    const std::string strEmpty = Canonical(empty);
    EXPECT_NE(std::string::npos, strEmpty.find("<imports/>")) << strEmpty;
    EXPECT_NE(std::string::npos, strEmpty.find("<assets/>"));
    EXPECT_NE(std::string::npos, strEmpty.find("<styles/>"));
    EXPECT_NE(std::string::npos, strEmpty.find("<compositions/>"));
    EXPECT_EQ(std::string::npos, strEmpty.find("assets_base_dir"));

    KSystem::KXMLDocument document;
    // The two sections treat repeated ids differently. The second style "a" replaces the first,
    // and the style without a style_id is dropped, which leaves one. Both compositions named
    // "main" are kept, which makes two, while the element with another tag is ignored.
    ASSERT_EQ(0, document.ParseText(L"<scene><styles><look style_id=\"a\" v=\"1\"/><look v=\"lost\"/>"
                                    L"<look style_id=\"a\" v=\"2\"/></styles><compositions>"
                                    L"<composition id=\"main\" screen_width=\"640\"/><other id=\"x\"/>"
                                    L"<composition id=\"main\" screen_width=\"320\"/></compositions></scene>",
                                    nullptr));
    SC composer(&manager);
    ASSERT_EQ(0, composer.ReadXML(&document, nullptr));
    EXPECT_EQ(2u, composer.GetCompositionCount());
    // The one read last comes first and answers the look-up.
    ASSERT_NE(nullptr, composer.FindCompositionInfo(L"main", false));
    EXPECT_EQ(320, composer.FindCompositionInfo(L"main", false)->GetScreenWidth());
    EXPECT_EQ(1u, composer.GetStyleCount());
    const std::string strSaved = Canonical(composer);
    EXPECT_NE(std::string::npos, strSaved.find("v=\"2\"")) << strSaved;
    EXPECT_EQ(std::string::npos, strSaved.find("lost"));

    KSystem::KXMLDocument notScene;
    ASSERT_EQ(0, notScene.ParseText(L"<stage/>", nullptr));
    // Here the element itself is passed, not the document around it; a tag other than scene is
    // answered with 1.
    EXPECT_EQ(1, composer.ReadXML(notScene.GetChildAt(0), nullptr));
}

// A composition made from its settings holds its space tree with the
// controllers attached; a record already played by an enclosing
// composition gives none.
TEST(ComposerDocument, CreateCompositionBuildsTheTreeOnceInEachChain)
{
    K3DCompositionManager manager;
    KSystem::KXMLDocument document;
    ASSERT_EQ(0, document.ParseText(L"<scene><compositions>"
                                    L"<composition id=\"main\"><space id=\"\"><children><space id=\"a\"/>"
                                    L"<space id=\"b\"/></children></space></composition>"
                                    L"<composition id=\"inner\"><space id=\"\"/></composition>"
                                    L"</compositions></scene>",
                                    nullptr));
    SC composer(&manager);
    ASSERT_EQ(0, composer.ReadXML(&document, nullptr));
    SC::CompositionInfo *pMain = composer.FindCompositionInfo(L"main", false);
    SC::CompositionInfo *pInner = composer.FindCompositionInfo(L"inner", false);
    ASSERT_NE(nullptr, pMain);
    ASSERT_NE(nullptr, pInner);
    // A null record gives no composition.
    EXPECT_EQ(nullptr, composer.CreateComposition(nullptr, nullptr, 0));

    // The caller owns the result. pNested is declared after pOuter and so is destroyed first,
    // while the parent it points to still exists.
    std::unique_ptr<SC::Composition> pOuter(composer.CreateComposition(pMain, nullptr, 0));
    ASSERT_NE(nullptr, pOuter);
    EXPECT_EQ(pMain, pOuter->GetInfo());
    EXPECT_NE(nullptr, pOuter->FindNamedItem(L"a"));
    EXPECT_NE(nullptr, pOuter->FindNamedItem(L"b"));
    std::unique_ptr<SC::Composition> pNested(composer.CreateComposition(pInner, pOuter.get(), 1));
    ASSERT_NE(nullptr, pNested);
    EXPECT_EQ(pOuter.get(), pNested->GetParent());
    // Neither record may be played again inside the chain that plays it.
    EXPECT_EQ(nullptr, composer.CreateComposition(pMain, pNested.get(), 2));
    EXPECT_EQ(nullptr, composer.CreateComposition(pInner, pNested.get(), 2));
    // Beside the chain it may.
    std::unique_ptr<SC::Composition> pSecond(composer.CreateComposition(pMain, nullptr, 0));
    EXPECT_NE(nullptr, pSecond);

    // The manager's generator was seeded from the clock (a fresh one stays
    // at state 1 until it is).
    KovaraCL::KCLRandomizer &random = manager.GetRandomGenerator();
    EXPECT_NE(1u, random.GetState());
    const uint32_t first = random.QuickInt(0);
    EXPECT_NE(first, random.QuickInt(0));
}

TEST(ComposerDocument, MalformedXmlAnswersTheReadersCode)
{
    const std::wstring strFolder = NewFolder(L"bad");
    // The imports element is never closed, so the closing scene tag does not match.
    WriteText(strFolder + L"bad.xml", "<scene><imports></scene>");
    K3DCompositionManager manager;
    SC composer(&manager);
    // The XML reader's own code is passed on, so only its being nonzero is checked; a file that
    // cannot be opened gives exactly 1.
    EXPECT_NE(0, composer.LoadFile((strFolder + L"bad.xml").c_str()));
    EXPECT_EQ(1, composer.LoadFile((strFolder + L"absent.xml").c_str()));
}

// Two documents of one file name in different folders share one cached
// composer; releasing both deletes it.
TEST(ComposerDocument, ImportsOfOneFileNameShareTheCache)
{
    const std::wstring strFolder = NewFolder(L"cache");
    WriteText(strFolder + L"a\\scene.xml", Scene(""));
    WriteText(strFolder + L"b\\Scene.XML", Scene(""));
    // The two existing targets differ in folder, letter case and slash, yet have the same file
    // name when case is ignored. The third names no file.
    WriteText(strFolder + L"main.xml",
              Scene("<import src=\"a\\scene.xml\"/><import src=\"b/Scene.XML\"/><import src=\"missing.xml\"/>"));
    CountingManager manager;
    // The counter is global and other tests raise it too, so the check at the end works with the
    // difference.
    const int nDeleted = g_nComposersDeleted;
    {
        // The inner block ends the composer's life, which releases its imports before the cache
        // and the deletions are checked.
        SC composer(&manager);
        ASSERT_EQ(0, composer.LoadFile((strFolder + L"main.xml").c_str()));
        // The import whose file is missing keeps its place in the list, with no composer behind
        // it.
        ASSERT_EQ(3u, composer.GetImportCount());
        SC *pShared = composer.GetImport(0)->GetComposer();
        ASSERT_NE(nullptr, pShared);
        EXPECT_EQ(pShared, composer.GetImport(1)->GetComposer());
        EXPECT_EQ(nullptr, composer.GetImport(2)->GetComposer());
        // One cached composer carries two references, one for each import record. The assets
        // attached below are counted by import, so they are also two although the composer is
        // shared.
        EXPECT_EQ(2, pShared->GetImportReferences());
        EXPECT_EQ(1u, manager.GetCachedImportCount());
        EXPECT_EQ(2u, composer.GetAssets().GetAttachedCount());
    }
    EXPECT_EQ(0u, manager.GetCachedImportCount());
    EXPECT_EQ(nDeleted + 1, g_nComposersDeleted);

    // A parent's cached import is handed out with its count raised.
    CountingManager child;
    child.SetParent(&manager);
    // The parent loads the file first, which gives a count of 1. The child then asks for the same
    // file name in another folder, finds it in the parent's cache and raises the count to 2.
    SC *pParentCopy = manager.LoadImport((strFolder + L"a\\scene.xml").c_str(), nullptr);
    ASSERT_NE(nullptr, pParentCopy);
    EXPECT_EQ(pParentCopy, child.LoadImport((strFolder + L"b\\scene.xml").c_str(), nullptr));
    EXPECT_EQ(2, pParentCopy->GetImportReferences());
    // The two releases bring the count from 2 to 0, and the second one deletes the composer. The
    // third call passes a pointer that is no longer valid, so ReleaseImport must look it up in the
    // cache without reading through it; it answers 1.
    EXPECT_EQ(0, child.ReleaseImport(pParentCopy));
    EXPECT_EQ(0, manager.ReleaseImport(pParentCopy));
    EXPECT_EQ(1, manager.ReleaseImport(pParentCopy));
}

// Documents that import each other are loaded once each: the import back
// is refused and reported once.  A chain of 40 stops at 32.
TEST(ComposerDocument, ImportCyclesAndDeepChainsStop)
{
    const std::wstring strFolder = NewFolder(L"cycle");
    WriteText(strFolder + L"a.xml", Scene("<import src=\"b.xml\"/>"));
    WriteText(strFolder + L"b.xml", Scene("<import src=\"a.xml\"/>"));
    CountingManager manager;
    {
        // The capture has to exist before the import starts, since the report is made while
        // loading.
        nolvix_test::TraceCapture trace;
        SC composer(&manager);
        // Import puts a.xml itself into the cache. It brings in b.xml, whose import of a.xml is
        // refused, so two documents are cached and the outer call still succeeds.
        ASSERT_EQ(0, composer.Import((strFolder + L"a.xml").c_str()));
        size_t nReports = 0;
        // Counts the occurrences of the report's prefix, going on one character past each hit.
        for (size_t at = trace.Text().find("error:"); at != std::string::npos; at = trace.Text().find("error:", at + 1))
            ++nReports;
        EXPECT_EQ(1u, nReports) << trace.Text();
        EXPECT_EQ(2u, manager.GetCachedImportCount());
    }
    EXPECT_EQ(0u, manager.GetCachedImportCount());

    // Each document imports the next one and the last, number 39, imports nothing, so the end of
    // the loading comes from the depth limit and not from the files running out.
    for (int i = 0; i < 40; ++i)
        WriteText(strFolder + L"chain" + std::to_wstring(i) + L".xml",
                  Scene(i + 1 < 40 ? "<import src=\"chain" + std::to_string(i + 1) + ".xml\"/>" : ""));
    SC composer(&manager);
    composer.Import((strFolder + L"chain0.xml").c_str());
    EXPECT_EQ((uint32_t)SC::maxImportDepth, manager.GetCachedImportCount());
}

// A save that fails after the file was opened leaves the old document byte
// for byte; a good one replaces it and reloads to the same document.
TEST(ComposerDocument, FailedSavesLeaveTheOldFile)
{
    class FailingComposer : public SC
    {
    public:
        using SC::SC;
        int WriteFile(KSystem::KFileInterface *pFile, const wchar_t *pwszBaseDir) override
        {
            // Lets the real writer put out its bytes and only then reports failure, so SaveFile
            // meets the error at the latest moment, when a new document already exists in full.
            SC::WriteFile(pFile, pwszBaseDir);
            return 1;
        }
    };
    const std::wstring strFolder = NewFolder(L"save");
    const std::wstring strPath = strFolder + L"doc.xml";
    const std::string strOld = Scene("", "<compositions><composition id=\"old\"/></compositions>");
    WriteText(strPath, strOld);
    K3DCompositionManager manager;
    FailingComposer failing(&manager);
    EXPECT_NE(0, failing.SaveFile(strPath.c_str()));
    EXPECT_EQ(strOld, ReadText(strPath));

    SC composer(&manager);
    ASSERT_EQ(0, composer.LoadFile(strPath.c_str()));
    // Saves over the very file it was loaded from.
    ASSERT_EQ(0, composer.SaveFile(strPath.c_str()));
    SC reloaded(&manager);
    ASSERT_EQ(0, reloaded.LoadFile(strPath.c_str()));
    EXPECT_EQ(Canonical(composer), Canonical(reloaded));
    // Guards the comparison above, which two equally empty documents would pass too.
    EXPECT_NE(nullptr, reloaded.FindCompositionInfo(L"old", false));
    // Nothing is left beside the document.
    WIN32_FIND_DATAW data;
    // FindFirstFileW returns the invalid handle when nothing matches, which is the wanted outcome;
    // only a real handle may be closed.
    HANDLE h = FindFirstFileW((strFolder + L"*.tmp").c_str(), &data);
    EXPECT_EQ(INVALID_HANDLE_VALUE, h);
    if (h != INVALID_HANDLE_VALUE)
        FindClose(h);
}

namespace {

// The bytes of an archive entry (folders walked down and up again through
// the archive's own entry face), or "<missing>".
std::string EntryText(Qorda::KGLArchiveFile &archive, const std::wstring &strPath)
{
    std::wstring strRest = strPath;
    int nDepth = 0;
    std::string text = "<missing>";
    // Takes one folder off the front in each round: "tex\deep\b.png" descends into tex, then deep,
    // and leaves "b.png" with a depth of 2. The break skips the increment, so nDepth counts
    // successful descents only.
    for (size_t cut; (cut = strRest.find(L'\\')) != std::wstring::npos; strRest = strRest.substr(cut + 1), ++nDepth)
        if (archive.DescendDirectory(strRest.substr(0, cut).c_str(), nullptr) != 0)
            break;
    // A backslash still in the rest means that a descent failed. The entry is then not tried in
    // the wrong folder, and "<missing>" stands.
    if (strRest.find(L'\\') == std::wstring::npos && archive.OpenEntry(strRest.c_str(), nullptr, 0) == 0)
    {
        text.clear();
        char buffer[4096];
        for (uint32_t n; (n = archive.Read(buffer, sizeof(buffer))) != 0;)
            text.append(buffer, n);
        // A nonzero result from closing an entry is turned into a text of its own, so damaged
        // content cannot pass as a match.
        if (archive.CloseEntry() != 0)
            text = "<bad check>";
    }
    // Climbs back exactly as far as it went down, because the archive keeps its current folder and
    // the next call starts from there.
    for (; nDepth > 0; --nDepth)
        archive.AscendDirectory();
    return text;
}

} // namespace

// An archive save copies every asset under the path the document gives it,
// folders three levels deep included; sources an archive cannot hold are
// reported and stored under distinct file names; a missing asset gives 2
// with its report; the document reloads from the archive without a base
// dir.
TEST(ComposerDocument, ArchivesHoldTheDocumentAndItsAssets)
{
    const std::wstring strFolder = NewFolder(L"archive");
    const std::wstring strBase = strFolder + L"doc\\";
    WriteText(strBase + L"top.bin", "top");
    WriteText(strBase + L"tex\\a.png", "a-bytes");
    CreateDirectoryW((strBase + L"tex\\deep").c_str(), nullptr);
    WriteText(strBase + L"tex\\deep\\b.png", "b-bytes");
    WriteText(strBase + L"tex\\deep\\B2.png", "B2-bytes");
    CreateDirectoryW((strFolder + L"one").c_str(), nullptr);
    CreateDirectoryW((strFolder + L"two").c_str(), nullptr);
    WriteText(strFolder + L"one\\x.png", "x-one");
    WriteText(strFolder + L"two\\x.png", "x-two");

    K3DCompositionManager manager;
    SC composer(&manager);
    // The base dir is given without its trailing backslash, the same form GetAssetsBaseDir
    // returns.
    composer.SetAssetsBaseDir((strBase.substr(0, strBase.size() - 1)).c_str());
    SC::ResourceAssets &assets = composer.GetAssets();
    // Four sources lie below the base dir and keep their relative paths. The two x.png files lie
    // outside it and share a file name, and gone.png was never written.
    struct Asset
    {
        const wchar_t *id;
        std::wstring source;
    } list[] = {
        {L"top", strBase + L"top.bin"},        {L"a", strBase + L"tex\\a.png"},
        {L"b", strBase + L"tex\\deep\\b.png"}, {L"b2", strBase + L"tex\\deep\\B2.png"},
        {L"x1", strFolder + L"one\\x.png"},    {L"x2", strFolder + L"two\\x.png"},
        {L"gone", strBase + L"tex\\gone.png"},
    };
    for (const Asset &asset : list)
        assets.AddRecord(asset.id, new KSystem::KObject, L"binary", asset.source.c_str(), L"", nullptr);
    composer.AddCompositionInfo(L"main", new SC::CompositionInfo);

    const std::wstring strArchive = strFolder + L"saved.qar";
    nolvix_test::TraceCapture trace;
    // The result 2 does not mean that the save was given up: the archive is opened below and holds
    // the document and the other assets.
    EXPECT_EQ(2, composer.SaveArchive(strArchive.c_str()));
    EXPECT_NE(std::string::npos, trace.Text().find("gone.png")) << trace.Text();
    EXPECT_NE(std::string::npos, trace.Text().find("x1")) << trace.Text();

    KSystem::KFile *pFile = KSystem::KFile::NewOpen(strArchive.c_str(), KSystem::KFileOpener::openRead);
    ASSERT_NE(nullptr, pFile);
    Qorda::KGLArchiveFile archive;
    ASSERT_EQ(0, archive.Open(pFile, true, KSystem::KFileOpener::openRead, nullptr));
    EXPECT_EQ("top", EntryText(archive, L"top.bin"));
    EXPECT_EQ("a-bytes", EntryText(archive, L"tex\\a.png"));
    EXPECT_EQ("b-bytes", EntryText(archive, L"tex\\deep\\b.png"));
    EXPECT_EQ("B2-bytes", EntryText(archive, L"tex\\deep\\B2.png"));
    // The two outside sources of one name became two entries.
    EXPECT_EQ("x-one", EntryText(archive, L"x.png"));
    // The second x.png is stored as x1.png, and the saved document has to name it that way as
    // well, or the asset would be lost on loading; the src check below covers that.
    EXPECT_EQ("x-two", EntryText(archive, L"x1.png"));
    // The document itself is stored under this entry name. Its base dir is left out because the
    // sources are now relative to the archive.
    const std::string strXml = EntryText(archive, L"__default.xmlprs");
    EXPECT_EQ(std::string::npos, strXml.find("assets_base_dir")) << strXml;
    EXPECT_NE(std::string::npos, strXml.find("src=\"x1.png\"")) << strXml;
    archive.Close();

    SC reloaded(&manager);
    ASSERT_EQ(0, reloaded.LoadFile(strArchive.c_str()));
    EXPECT_NE(nullptr, reloaded.FindCompositionInfo(L"main", false));

    // Without missing assets the result is 0; a file holding no
    // "__default.xmlprs" entry is refused.
    assets.RemoveRecord(L"gone");
    EXPECT_EQ(0, composer.SaveArchive(strArchive.c_str()));
    {
        Qorda::KGLArchiveFile::Directory root;
        Qorda::KGLArchiveFile::ENTRY_INFO info{};
        // An archive opened for creation gets its directory up front, so an entry has to be listed
        // here before OpenEntry can write it.
        root.AddEntry(L"other.xml", info, nullptr);
        KSystem::KFile *pNew = KSystem::KFile::NewOpen(
            (strFolder + L"bare.qar").c_str(),
            KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite | KSystem::KFileOpener::openRead);
        ASSERT_NE(nullptr, pNew);
        Qorda::KGLArchiveFile bare;
        ASSERT_EQ(0, bare.Open(pNew, true, KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite, &root));
        ASSERT_EQ(0, bare.OpenEntry(L"other.xml", nullptr, 0));
        // The 8 bytes are the text without its terminator. The content is a valid scene, so only
        // the entry's name can be what makes the load below fail.
        bare.Write("<scene/>", 8);
        bare.CloseEntry();
        bare.Close();
    }
    SC empty(&manager);
    EXPECT_EQ(1, empty.LoadFile((strFolder + L"bare.qar").c_str()));
}

// A document read from an archive saves into another archive (and over its
// own) with every asset, copied from the archive it was read from.
TEST(ComposerDocument, ArchiveToArchiveKeepsTheAssets)
{
    const std::wstring strFolder = NewFolder(L"rearchive");
    // Outer folders come first, because CreateDirectoryW makes one level at a time and WriteText
    // only the last one.
    for (const wchar_t *pwszSub : {L"src", L"src\\tex", L"src\\tex\\deep"})
        CreateDirectoryW((strFolder + pwszSub).c_str(), nullptr);
    WriteText(strFolder + L"src\\tex\\deep\\b.bin", "b-bytes");
    WriteText(strFolder + L"src\\top.bin", "top");
    // The sources use forward slashes; the entries are looked up below with backslashes, so the
    // save has to map one to the other.
    WriteText(strFolder + L"src\\doc.xml", Scene("", "<assets><binary id=\"b\" src=\"tex/deep/b.bin\"/>"
                                                     "<binary id=\"top\" src=\"top.bin\"/></assets>"));
    K3DCompositionManager manager;
    SC plain(&manager);
    ASSERT_EQ(0, plain.LoadFile((strFolder + L"src\\doc.xml").c_str()));
    ASSERT_EQ(0, plain.SaveArchive((strFolder + L"first.qar").c_str()));
    // The copy into a second file comes first. The other round replaces the archive the document
    // was read from, whose assets must stay readable until they have been copied.
    for (const wchar_t *pwszTarget : {L"second.qar", L"first.qar"})
    {
        SCOPED_TRACE(pwszTarget);
        SC archived(&manager);
        ASSERT_EQ(0, archived.LoadFile((strFolder + L"first.qar").c_str()));
        nolvix_test::TraceCapture trace;
        // The result 0 also says that no asset was missing; the captured trace is shown only when
        // the check fails.
        EXPECT_EQ(0, archived.SaveArchive((strFolder + pwszTarget).c_str())) << trace.Text();
        KSystem::KFile *pFile =
            KSystem::KFile::NewOpen((strFolder + pwszTarget).c_str(), KSystem::KFileOpener::openRead);
        ASSERT_NE(nullptr, pFile);
        Qorda::KGLArchiveFile archive;
        ASSERT_EQ(0, archive.Open(pFile, true, KSystem::KFileOpener::openRead, nullptr));
        EXPECT_EQ("b-bytes", EntryText(archive, L"tex\\deep\\b.bin"));
        EXPECT_EQ("top", EntryText(archive, L"top.bin"));
        archive.Close();
    }
}

// A document on a stream that cannot seek back (as an HTTP download) loads
// as a plain document, and an archive on one as an archive.
TEST(ComposerDocument, StreamsThatCannotSeekLoad)
{
    // A memory stream that admits it cannot seek and whose Seek leaves the position alone, so a
    // loader that reads the start and tries to go back would continue in the wrong place.
    class ForwardOnly : public KSystem::KSmartBuffer
    {
    public:
        bool IsSeekable() override { return false; }
        uint64_t Seek(int64_t, int) override { return GetPosition(); }
    };
    const std::wstring strFolder = NewFolder(L"forward");
    const std::string strPlain = Scene("", "<compositions><composition id=\"only\"/></compositions>");
    WriteText(strFolder + L"doc.xml", strPlain);
    K3DCompositionManager manager;
    SC plain(&manager);
    ASSERT_EQ(0, plain.LoadFile((strFolder + L"doc.xml").c_str()));
    ASSERT_EQ(0, plain.SaveArchive((strFolder + L"doc.qar").c_str()));
    for (const wchar_t *pwszName : {L"doc.xml", L"doc.qar"})
    {
        SCOPED_TRACE(pwszName);
        const std::string strBytes = ReadText(strFolder + pwszName);
        ForwardOnly stream;
        stream.Write(strBytes.data(), (uint32_t)strBytes.size());
        // The qualified call goes past the override to the base class's real Seek. Without it the
        // stream would still stand at its end after the write, and the loader would find nothing
        // to read.
        stream.KSystem::KSmartBuffer::Seek(0, KSystem::KFileInterface::seekBegin);
        SC composer(&manager);
        // A stream has no path to derive a folder from, so the base dir is passed in.
        EXPECT_EQ(0, composer.LoadFromFile(&stream, strFolder.c_str()));
        EXPECT_NE(nullptr, composer.FindCompositionInfo(L"only", false));
    }
}

// The manager's script machine: built-in classes or a parent's, the host
// seen through the parent, and the cache kept by a reset but emptied by a
// shutdown.
TEST(ComposerDocument, ScriptMachineStartsAndStops)
{
    const std::wstring strFolder = NewFolder(L"script");
    WriteText(strFolder + L"lib.xml", Scene(""));
    // Declared before both managers and so destroyed after them, since they keep a pointer to it.
    KSystem::KObject host;
    K3DCompositionManager parent;
    EXPECT_FALSE(parent.IsScriptReady());
    ASSERT_TRUE(parent.InitializeScripting(nullptr, &host, 7));
    EXPECT_NE(nullptr, parent.GetScriptContext());
    // The manager's call must give the same result as asking its machine directly with the same
    // arguments.
    EXPECT_EQ(parent.CompileScripts(false, false, nullptr),
              parent.GetScriptMachine()->CompileClasses(false, false, nullptr));

    K3DCompositionManager child;
    // Links the child to the parent. The host object and the flag 7, set on the parent alone, must
    // then be visible through the child.
    ASSERT_TRUE(child.InitializeScriptingFrom(&parent));
    EXPECT_EQ(&parent, child.GetParent());
    EXPECT_EQ(&host, child.GetScriptHostObject());
    EXPECT_EQ(7u, child.GetScriptFlag());
    EXPECT_TRUE(child.GetScriptMachine()->IsChild());

    SC *pImport = child.LoadImport((strFolder + L"lib.xml").c_str(), nullptr);
    ASSERT_NE(nullptr, pImport);
    // The reset drops the machine and the link to the parent but leaves the import loaded above in
    // the cache; only the shutdown below removes it.
    child.ResetScripting();
    EXPECT_FALSE(child.IsScriptReady());
    EXPECT_EQ(nullptr, child.GetParent());
    EXPECT_EQ(1u, child.GetCachedImportCount());
    child.ShutdownScripting();
    EXPECT_EQ(0u, child.GetCachedImportCount());
    // The parent goes last, because the child's machine was started from the parent's.
    parent.ShutdownScripting();
}

// A script error without source position is reported as "error:..." with
// no file, and the context's exception is cleared.
TEST(ComposerDocument, ScriptErrorsAreReportedAndCleared)
{
    K3DCompositionManager manager;
    ASSERT_TRUE(manager.InitializeScripting(nullptr, nullptr, 0));
    Velnor::VNContext *pContext = manager.GetScriptContext();
    // Thrown from outside a script, so the exception carries no source position.
    pContext->ThrowException(L"boom");
    ASSERT_TRUE(pContext->HasException());
    SC composer(&manager);
    nolvix_test::TraceCapture trace;
    composer.ReportScriptError(pContext);
    EXPECT_FALSE(pContext->HasException());
    EXPECT_NE(std::string::npos, trace.Text().find("error:")) << trace.Text();
    EXPECT_NE(std::string::npos, trace.Text().find("boom")) << trace.Text();
    EXPECT_EQ(std::string::npos, trace.Text().find("(0)")) << trace.Text();
    // The exception is already cleared, so this call has nothing to report. It and the call with a
    // null context only have to return.
    composer.ReportScriptError(pContext);
    composer.ReportScriptError(nullptr);
    manager.ShutdownScripting();
}
