// Routing of paths: the default environment first (a refused write goes no
// further), the URL-scheme dispatcher and its fallback to the operating
// system, the offset opener's path mapping, the directory opener factory,
// the file-interface opener defaults and the smart file.
#include "common/kovara/ksys_file_interface.h"

#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_smart_file.h"
#include "common/kovara/ksys_url_opener.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_fragment_file.h"
#include "tests/kovara/file_test_support.h"
#include "tests/support/test_isolation.h"
#include "win32/kovara/ksys_startup.h"
#include "win32/kovara/ksys_win32_pe_bin_resource_file.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using FileTestSupport::KFakeEnvironment;
using FileTestSupport::KRecordingOpener;
using FileTestSupport::ScopedRouting;
using FileTestSupport::Text;
using KSystem::KFileInterface;
using KSystem::KFileOpener;
using KSystem::KObjectArray;
using KSystem::KOffsetFileOpener;
using KSystem::KString;
using KSystem::KVirtualURLOpener;

namespace {

typedef std::vector<std::wstring> Calls;

// A dispatcher with "file://" and "assets://" over recording openers that the
// dispatcher owns.
struct Dispatcher
{
    Dispatcher()
    {
        pFile = new KRecordingOpener;
        pAssets = new KRecordingOpener;
        dispatcher.AddScheme(L"file://", pFile, 0);
        dispatcher.AddScheme(L"assets://", pAssets, KVirtualURLOpener::schemeOnline);
    }
    KVirtualURLOpener dispatcher;
    KRecordingOpener *pFile;
    KRecordingOpener *pAssets;
};

// Routing ----------------------------------------------------------------------

TEST(FileRouting, EnvironmentAnswersFirst)
{
    KFakeEnvironment environment;
    environment.m_opener.m_fOpen = true;
    Dispatcher d;
    ScopedRouting routing(&environment, &d.dispatcher);
    // The environment is given the whole path with its scheme, while the dispatcher's openers
    // record stripped paths. The recorded text therefore shows by itself which side was asked.
    KFileInterface *pFile = KSystem::OpenFile(L"file://a.txt", KFileOpener::openRead);
    ASSERT_NE(nullptr, pFile);
    delete pFile;
    EXPECT_EQ(Calls{L"OpenFile(file://a.txt)"}, environment.m_calls);
    EXPECT_TRUE(d.pFile->m_calls.empty());
}

TEST(FileRouting, RefusedWriteGoesNoFurther)
{
    KFakeEnvironment environment;
    Dispatcher d;
    d.pFile->m_fOpen = true;
    ScopedRouting routing(&environment, &d.dispatcher);
    // The file opener is set to succeed, so the null result can only come from stopping at the
    // environment's refusal. Passing the write on would open a file outside the environment's
    // control.
    EXPECT_EQ(nullptr, KSystem::OpenFile(L"file://a.txt", KFileOpener::openCreate | KFileOpener::openWrite));
    EXPECT_TRUE(d.pFile->m_calls.empty());

    // Reading goes on to the dispatcher, and so does writing once the
    // environment accepts all files for writing.
    KFileInterface *pRead = KSystem::OpenFile(L"file://a.txt", KFileOpener::openRead);
    EXPECT_NE(nullptr, pRead);
    delete pRead;
    environment.AcceptAllFileForWriting(true);
    // The extra bit 0x100 has to arrive at the opener unchanged. The two calls recorded in the end
    // are the read and this accepted write; the refused create is not among them.
    KFileInterface *pWrite = KSystem::OpenFile(L"file://a.txt", KFileOpener::openWrite | 0x100);
    EXPECT_NE(nullptr, pWrite);
    delete pWrite;
    EXPECT_EQ(KFileOpener::openWrite | 0x100, d.pFile->m_nLastFlags) << "other bits pass through";
    EXPECT_EQ((Calls{L"OpenFile(a.txt)", L"OpenFile(a.txt)"}), d.pFile->m_calls);
}

TEST(FileRouting, WithoutEnvironmentTheDispatcherOpens)
{
    Dispatcher d;
    d.pFile->m_fOpen = true;
    ScopedRouting routing(nullptr, &d.dispatcher);
    // With no environment there is nobody to refuse, so even a create for writing goes straight to
    // the dispatcher.
    KFileInterface *pFile = KSystem::OpenFile(L"file://a.txt", KFileOpener::openCreate | KFileOpener::openWrite);
    ASSERT_NE(nullptr, pFile);
    delete pFile;
    EXPECT_EQ(Calls{L"OpenFile(a.txt)"}, d.pFile->m_calls);
}

TEST(FileRouting, FindFileOpenerOrder)
{
    KFakeEnvironment environment;
    KRecordingOpener save, archive1, archive2;
    environment.SetSaveDirOpener(&save);
    environment.m_archives = {&archive1, &archive2};
    Dispatcher d;
    ScopedRouting routing(&environment, &d.dispatcher);

    archive2.m_fExists = true;
    // The save directory and the first archive do not have the file, so the search moves on to the
    // second archive. With true as the second argument the archives are passed over and nothing is
    // left to find it.
    EXPECT_EQ(&archive2, KSystem::FindFileOpener(L"data\\a.bin", false));
    EXPECT_EQ(nullptr, KSystem::FindFileOpener(L"data\\a.bin", true)) << "archives are skipped";
    save.m_fExists = true;
    EXPECT_TRUE(KSystem::IsExistingFile(L"data\\a.bin"));
    // The save directory is handed out as a route mapping every path as the
    // environment's OpenFile does, so a caller may pass its path on.
    KFileOpener *pFound = KSystem::FindFileOpener(L"C:\\data\\a.bin", true);
    ASSERT_NE(nullptr, pFound);
    // Finding the opener already asked the save directory whether the file exists. That call is
    // cleared so that the list below holds only what goes through the route.
    save.m_calls.clear();
    // The route removes the drive and the leading slash before it asks the save directory:
    // "C:\data\a.bin" becomes "data\a.bin", "/data" becomes "data" and "C:a.bin" becomes "a.bin".
    // A rename has both of its names mapped, even when they are on different drives.
    EXPECT_EQ(0, pFound->RemoveFile(L"C:\\data\\a.bin"));
    EXPECT_EQ(0, pFound->RemoveDirectory(L"/data"));
    EXPECT_EQ(0, pFound->RenameFile(L"C:\\data\\a.bin", L"D:\\b.bin"));
    EXPECT_TRUE(pFound->IsExistingFile(L"C:a.bin"));
    KObjectArray<KString> names;
    pFound->ListFiles(names, L"C:\\data");
    KString strFound;
    EXPECT_EQ(0, pFound->GetFullPath(strFound, L"C:\\data\\a.bin"));
    EXPECT_EQ(L"full:data\\a.bin", Text(strFound));
    EXPECT_EQ((Calls{L"RemoveFile(data\\a.bin)", L"RemoveDirectory(data)", L"RenameFile(data\\a.bin,b.bin)",
                     L"IsExistingFile(a.bin)", L"ListFiles(data)", L"GetFullPath(data\\a.bin)"}),
              save.m_calls);
    // What may not be asked of the save directory fails without reaching it:
    // an escape, a second drive, the save directory itself.
    save.m_calls.clear();
    // "..\x" climbs out at once, and "data\..\..\a.bin" does so after one step down and two up.
    // "x:C:\Windows\a" still has a drive once the first is taken off, and "C:\" leaves an empty
    // path. In a rename one bad name is enough to refuse both.
    EXPECT_EQ(1, pFound->RemoveFile(L"..\\x"));
    EXPECT_EQ(1, pFound->RemoveFile(L"x:C:\\Windows\\a"));
    EXPECT_EQ(1, pFound->RemoveDirectory(L"C:\\"));
    EXPECT_EQ(1, pFound->RenameFile(L"a.bin", L"..\\..\\b.bin"));
    EXPECT_EQ(nullptr, pFound->OpenFile(L"data\\..\\..\\a.bin", KFileOpener::openRead));
    EXPECT_TRUE(save.m_calls.empty());
    // With writing elsewhere accepted, paths reach it as they stand.
    environment.AcceptAllFileForWriting(true);
    // The route was obtained before the setting changed, yet it follows it: the environment's
    // state is read at each call, not when the route is handed out.
    EXPECT_EQ(0, pFound->RemoveFile(L"C:\\data\\a.bin"));
    EXPECT_EQ(L"RemoveFile(C:\\data\\a.bin)", save.m_calls.back());
    environment.AcceptAllFileForWriting(false);

    // A path with a registered scheme belongs to the dispatcher alone.
    save.m_calls.clear();
    d.pAssets->m_fExists = true;
    // The result is the dispatcher itself and not the opener behind the scheme, so the caller can
    // go on using the full path with its prefix.
    EXPECT_EQ(&d.dispatcher, KSystem::FindFileOpener(L"assets://x", false));
    EXPECT_TRUE(save.m_calls.empty());
    EXPECT_EQ(Calls{L"IsExistingFile(x)"}, d.pAssets->m_calls);

    // GetFullPath answers with the holder's own answer.
    KString strFull;
    EXPECT_EQ(0, KSystem::GetFullPath(strFull, L"data\\a.bin"));
    EXPECT_EQ(L"full:data\\a.bin", Text(strFull));
    EXPECT_EQ(0, KSystem::GetFullPath(strFull, L"assets://x"));
    EXPECT_EQ(L"full:x", Text(strFull));

    // RemoveFile asks the save directory, then the dispatcher.
    EXPECT_EQ(0, KSystem::RemoveFile(L"data\\a.bin"));
    EXPECT_EQ(L"RemoveFile(data\\a.bin)", save.m_calls.back());
    save.m_fExists = false;
    d.pAssets->m_nResult = 1;
    EXPECT_EQ(1, KSystem::RemoveFile(L"assets://y"));
    EXPECT_EQ(L"RemoveFile(y)", d.pAssets->m_calls.back());
}

TEST(FileRouting, NativeFilePathOnlyForPlainFiles)
{
    KString strNative;
    {
        ScopedRouting routing(nullptr, nullptr);
        // A plain path is its own native path even with no environment and no dispatcher. A URL
        // and a null path are refused.
        EXPECT_EQ(0, KSystem::GetNativeFilePath(strNative, L"C:\\music\\a.wav"));
        EXPECT_EQ(L"C:\\music\\a.wav", Text(strNative));
        EXPECT_NE(0, KSystem::GetNativeFilePath(strNative, L"http://example.invalid/a.wav"));
        EXPECT_NE(0, KSystem::GetNativeFilePath(strNative, nullptr));
    }
    // An archive entry: its opener holds the file but names no native path.
    KFakeEnvironment environment;
    KRecordingOpener archive;
    archive.m_fExists = true;
    archive.m_nResult = 1;
    environment.m_archives = {&archive};
    Dispatcher d;
    ScopedRouting routing(&environment, &d.dispatcher);
    // The archive says that it holds the file but fails to give a full path, so there is no native
    // one. The output is still filled with the path that was asked for, so callers must go by the
    // result and not by the text.
    EXPECT_NE(0, KSystem::GetNativeFilePath(strNative, L"data\\a.wav"));
    EXPECT_EQ(L"data\\a.wav", Text(strNative));
    // A path of a registered scheme is a URL form.
    d.pAssets->m_fExists = true;
    // The file exists behind the scheme, yet the path is refused for its form, since code that
    // needs a real file name could not use it.
    EXPECT_NE(0, KSystem::GetNativeFilePath(strNative, L"assets://a.wav"));
}

TEST(FileRouting, NothingSetUp)
{
    ScopedRouting routing(nullptr, nullptr);
    KString strFull;
    EXPECT_EQ(0, KSystem::GetFullPath(strFull, L"C:\\a.txt"));
    EXPECT_EQ(L"C:\\a.txt", Text(strFull));
    EXPECT_EQ(nullptr, KSystem::FindFileOpener(L"C:\\a.txt", false));
}

TEST(FileRouting, ArchiveListingJoinsTheDirectoryPart)
{
    KFakeEnvironment environment;
    KRecordingOpener archive1, archive2;
    archive1.m_names = {L"a.txt", L"b.bin"};
    archive2.m_names = {L"C.TXT"};
    environment.m_archives = {&archive1, &archive2};
    KObjectArray<KString> names;
    names.Add(new KString(L"stale"));

    // The path is cut at its last separator of either kind: "dir/sub" is what the archives list
    // and "*.txt" is the filter. The filter ignores case, so C.TXT passes and b.bin does not. The
    // old entry is removed, and the names get the directory back with the separator it was written
    // with.
    EXPECT_EQ(0, environment.ListArchiveFiles(names, L"dir/sub\\*.txt"));
    ASSERT_EQ(2u, names.GetLength());
    EXPECT_EQ(L"dir/sub\\a.txt", Text(*names.GetAt(0)));
    EXPECT_EQ(L"dir/sub\\C.TXT", Text(*names.GetAt(1)));
    EXPECT_EQ(Calls{L"ListFiles(dir/sub)"}, archive1.m_calls);

    // Without a separator the top level is listed and the names come bare.
    EXPECT_EQ(0, environment.ListArchiveFiles(names, L"*.*"));
    ASSERT_EQ(3u, names.GetLength());
    EXPECT_EQ(L"b.bin", Text(*names.GetAt(1)));
    EXPECT_EQ(L"ListFiles()", archive2.m_calls.back());
}

// The dispatcher -----------------------------------------------------------------

TEST(URLOpener, SchemeIsStrippedWithItsSlashes)
{
    // The prefix is matched without regard to case, and the slashes and backslashes that follow it
    // are dropped as well. All three spellings therefore reach the opener as "C:/a.txt".
    const wchar_t *paths[] = {L"FILE://C:/a.txt", L"file:///C:/a.txt", L"File://\\C:/a.txt"};
    for (const wchar_t *pwszPath : paths)
    {
        Dispatcher d;
        d.pFile->m_fOpen = true;
        KFileInterface *pFile = d.dispatcher.OpenFile(pwszPath, KFileOpener::openRead);
        EXPECT_NE(nullptr, pFile) << Text(pwszPath);
        delete pFile;
        EXPECT_EQ(Calls{L"OpenFile(C:/a.txt)"}, d.pFile->m_calls) << Text(pwszPath);
    }
}

TEST(URLOpener, FindSchemeAndEntries)
{
    Dispatcher d;
    EXPECT_EQ(0, d.dispatcher.FindScheme(L"file://x"));
    EXPECT_EQ(1, d.dispatcher.FindScheme(L"ASSETS://x"));
    // One slash is missing, so this is not the registered prefix. The result -1 may be passed on
    // to GetEntry, which answers null for an index outside the two entries.
    EXPECT_EQ(-1, d.dispatcher.FindScheme(L"assets:/x"));
    EXPECT_EQ(-1, d.dispatcher.FindScheme(L"C:\\x"));
    EXPECT_EQ(-1, d.dispatcher.FindScheme(nullptr));
    EXPECT_EQ(nullptr, d.dispatcher.GetEntry(2));
    EXPECT_EQ(nullptr, d.dispatcher.GetEntry(-1));
    ASSERT_NE(nullptr, d.dispatcher.GetEntry(1));
    EXPECT_EQ(KVirtualURLOpener::schemeOnline, d.dispatcher.GetEntry(1)->nFlags);
    // Only the run of slashes directly after the prefix is dropped; the one between x and y
    // belongs to the path and stays.
    EXPECT_EQ(L"x/y", Text(KVirtualURLOpener::SkipScheme(L"assets://\\/x/y", d.dispatcher.GetEntry(1))));

    // A second registration of a prefix is accepted and never found; a
    // null prefix matches every path, the null path included.
    KVirtualURLOpener empty;
    EXPECT_EQ(-1, empty.FindScheme(L"file://x"));
    d.dispatcher.AddScheme(L"file://", new KRecordingOpener, 0);
    EXPECT_EQ(0, d.dispatcher.FindScheme(L"file://x"));
    d.dispatcher.AddScheme(nullptr, new KRecordingOpener, 0);
    EXPECT_EQ(3, d.dispatcher.FindScheme(L"C:\\x"));
    EXPECT_EQ(3, d.dispatcher.FindScheme(nullptr));
}

TEST(URLOpener, UnknownOrFailingSchemeFallsBackToTheWholePath)
{
    Dispatcher d;
    // The assets opener does not find "x": the whole path is tried as an
    // operating-system file, which has no such file.
    EXPECT_EQ(nullptr, d.dispatcher.OpenFile(L"assets://x", KFileOpener::openRead));
    EXPECT_EQ(Calls{L"OpenFile(x)"}, d.pAssets->m_calls);
    EXPECT_FALSE(d.dispatcher.IsExistingFile(L"assets://x"));
    KSystem::FILE_STATE state;
    // A failed query is also tried on the whole path by the operating system, and the 1 says that
    // neither side knows the file.
    EXPECT_EQ(1, d.dispatcher.QueryFileState(L"assets://x", &state));

    // A rename across schemes is the operating system's.
    d.pAssets->m_calls.clear();
    d.dispatcher.RenameFile(L"assets://a", L"b.txt");
    EXPECT_TRUE(d.pAssets->m_calls.empty());
    // Inside one scheme it is the scheme's, both paths stripped.
    EXPECT_EQ(0, d.dispatcher.RenameFile(L"assets://a", L"ASSETS://b"));
    EXPECT_EQ(Calls{L"RenameFile(a,b)"}, d.pAssets->m_calls);

    // The other operations take the scheme opener's answer as final.
    d.pAssets->m_calls.clear();
    // From here the opener refuses everything. The 1 must come back as it is; a second try on the
    // operating system, as opening does, could remove or create something under the unstripped
    // path.
    d.pAssets->m_nResult = 1;
    KString strFull;
    EXPECT_EQ(1, d.dispatcher.RemoveFile(L"assets://r"));
    EXPECT_EQ(1, d.dispatcher.CreateDirectory(L"assets://c", 7));
    EXPECT_EQ(7, d.pAssets->m_nLastOption);
    EXPECT_EQ(1, d.dispatcher.RemoveDirectory(L"assets://d"));
    EXPECT_EQ(1, d.dispatcher.GetFullPath(strFull, L"assets://f"));
    EXPECT_EQ((Calls{L"RemoveFile(r)", L"CreateDirectory(c)", L"RemoveDirectory(d)", L"GetFullPath(f)"}),
              d.pAssets->m_calls);

    // Without a scheme, GetFullPath is the path itself.
    EXPECT_EQ(0, d.dispatcher.GetFullPath(strFull, L"C:\\x"));
    EXPECT_EQ(L"C:\\x", Text(strFull));
}

TEST(URLOpener, ListingsGoToTheSchemeOpener)
{
    Dispatcher d;
    d.pAssets->m_names = {L"a.txt", L"b.txt"};
    KObjectArray<KString> names;
    // The names come back as the scheme's opener gives them, with neither the prefix nor the
    // directory put in front.
    d.dispatcher.ListFiles(names, L"assets://dir");
    ASSERT_EQ(2u, names.GetLength());
    EXPECT_EQ(L"b.txt", Text(*names.GetAt(1)));
    EXPECT_EQ(Calls{L"ListFiles(dir)"}, d.pAssets->m_calls);
}

TEST(URLOpener, EmptyingDeletesTheOpeners)
{
    int nDestroyed = 0;
    KVirtualURLOpener dispatcher;
    // The counter belongs to the test and is raised by the opener's destructor, so it can still be
    // read once the openers are gone.
    dispatcher.AddScheme(L"a://", new KRecordingOpener(&nDestroyed), 0);
    dispatcher.AddScheme(L"b://", new KRecordingOpener(&nDestroyed), 0);
    dispatcher.RemoveAllSchemes();
    EXPECT_EQ(2, nDestroyed);
    EXPECT_EQ(0u, dispatcher.GetCount());
    EXPECT_EQ(-1, dispatcher.FindScheme(L"a://x"));
}

// Offset openers -------------------------------------------------------------------

TEST(OffsetOpener, MapsPathsOntoTheBase)
{
    struct Case
    {
        const wchar_t *pwszBase;
        wchar_t chSeparator;
        const wchar_t *pwszPath;
        const wchar_t *pwszJoined;
    } cases[] = {
        {L"C:\\save", L'/', L"\\a.dat", L"C:\\save/a.dat"},
        {L"C:\\save", L'/', L"/a.dat", L"C:\\save/a.dat"},
        {L"C:\\save", L'/', L"D:\\x", L"D:\\x"},
        {L"C:\\save\\", L'/', L"a.dat", L"C:\\save\\a.dat"},
        {L"http://", L'/', L"host/a", L"http://host/a"},
        {L"root", L'|', L"||/\\sub|a", L"root|sub|a"},
        {L"root", L'/', L"sub/x:y", L"root/sub/x:y"},
        {nullptr, L'/', L"/a", L"a"},
        {L"", L'/', L"a", L"a"},
    };
    for (const Case &c : cases)
    {
        KRecordingOpener *pInner = new KRecordingOpener;
        pInner->m_fExists = true;
        // The last argument makes the offset opener own the inner one, so a new inner opener is
        // made for each case and pInner is used only while opener lives.
        KOffsetFileOpener opener(c.pwszBase, c.chSeparator, pInner, true);
        KString strJoined;
        opener.MakeFullPath(strJoined, c.pwszPath);
        EXPECT_EQ(std::wstring(c.pwszJoined), Text(strJoined)) << Text(c.pwszPath);
        EXPECT_TRUE(opener.IsExistingFile(c.pwszPath));
        EXPECT_EQ(Calls{L"IsExistingFile(" + std::wstring(c.pwszJoined) + L")"}, pInner->m_calls);
    }
}

TEST(OffsetOpener, ForwardsEveryOperationOnTheJoinedPath)
{
    KRecordingOpener inner;
    KOffsetFileOpener opener(L"base", L'/', &inner, false);
    KObjectArray<KString> names;
    KString strFull;
    KSystem::FILE_STATE state;
    // The inner opener is not set to open anything, so the result here is null, which delete
    // accepts. Only the recorded call and the flags matter.
    delete opener.OpenFile(L"o", 0x12);
    opener.QueryFileState(L"q", &state);
    opener.ListFiles(names, L"lf");
    opener.ListDirectories(names, L"ld");
    opener.RemoveFile(L"rf");
    opener.CreateDirectory(L"cd", 3);
    opener.RemoveDirectory(L"rd");
    opener.RenameFile(L"/a", L"\\b");
    opener.GetFullPath(strFull, L"g");
    EXPECT_EQ((Calls{L"OpenFile(base/o)", L"QueryFileState(base/q)", L"ListFiles(base/lf)",
                     L"ListDirectories(base/ld)", L"RemoveFile(base/rf)", L"CreateDirectory(base/cd)",
                     L"RemoveDirectory(base/rd)", L"RenameFile(base/a,base/b)", L"GetFullPath(base/g)"}),
              inner.m_calls);
    EXPECT_EQ(0x12, inner.m_nLastFlags);
    EXPECT_EQ(3, inner.m_nLastOption);
    EXPECT_EQ(L"full:base/g", Text(strFull));
    // An empty path never exists.
    inner.m_calls.clear();
    // An empty or a null path is answered without asking the inner opener, so the base directory
    // itself is not taken for an existing file.
    EXPECT_FALSE(opener.IsExistingFile(L""));
    EXPECT_FALSE(opener.IsExistingFile(nullptr));
    EXPECT_TRUE(inner.m_calls.empty());
}

TEST(OffsetOpener, WithoutInnerOpenerEverythingFails)
{
    KOffsetFileOpener opener(L"base", L'/', nullptr, true);
    KObjectArray<KString> names;
    // This entry has to survive both listings. Without an inner opener the array is left alone,
    // unlike the listing defaults of a file interface, which empty it.
    names.Add(new KString(L"kept"));
    KString strFull;
    KSystem::FILE_STATE state;
    EXPECT_EQ(nullptr, opener.OpenFile(L"a", KFileOpener::openRead));
    EXPECT_FALSE(opener.IsExistingFile(L"a"));
    EXPECT_EQ(1, opener.QueryFileState(L"a", &state));
    opener.ListFiles(names, L"a");
    opener.ListDirectories(names, L"a");
    EXPECT_EQ(1u, names.GetLength()) << "the array is not touched";
    EXPECT_EQ(1, opener.RemoveFile(L"a"));
    EXPECT_EQ(1, opener.CreateDirectory(L"a", 0));
    EXPECT_EQ(1, opener.RemoveDirectory(L"a"));
    EXPECT_EQ(1, opener.RenameFile(L"a", L"b"));
    EXPECT_EQ(1, opener.GetFullPath(strFull, L"a"));
}

TEST(OffsetOpener, OwnershipAndNestedBasePaths)
{
    int nDestroyed = 0;
    {
        KOffsetFileOpener *pInner = new KOffsetFileOpener(L"C:\\root", L'\\', new KRecordingOpener(&nDestroyed), true);
        KOffsetFileOpener outer(L"sub", L'/', pInner, true);
        KString strBase;
        // The inner offset opener is asked for its own base first, and the outer one adds its part
        // with its own separator. That is why the result mixes both kinds of slash: "C:\root",
        // then "/", then "sub".
        outer.GetBasePath(strBase);
        EXPECT_EQ(L"C:\\root/sub", Text(strBase));
        pInner->GetBasePath(strBase);
        EXPECT_EQ(L"C:\\root", Text(strBase));
    }
    EXPECT_EQ(1, nDestroyed);
    // This opener lives on the stack, so an offset opener that deleted it would destroy it twice.
    // The count stays at 1 after the block because ownership was not passed on.
    KRecordingOpener notOwned(&nDestroyed);
    {
        KOffsetFileOpener opener(L"x", L'/', &notOwned, false);
    }
    EXPECT_EQ(1, nDestroyed);
}

TEST(OffsetOpener, DirectoryOpenerFactory)
{
    // The factory joins with "/" whatever the base uses, which gives "C:\data/a.bin". The caller
    // owns the returned opener and deletes it.
    KOffsetFileOpener *pOpener = KSystem::CreateDirectoryOpener(L"C:\\data");
    ASSERT_NE(nullptr, pOpener);
    KString strPath;
    pOpener->MakeFullPath(strPath, L"a.bin");
    EXPECT_EQ(L"C:\\data/a.bin", Text(strPath));
    EXPECT_NE(nullptr, KSystem::TypedCast<KSystem::KStandardFileOpener>(pOpener->GetOpener()));
    // The standard opener answers its full path unchanged.
    EXPECT_EQ(0, pOpener->GetFullPath(strPath, L"b.bin"));
    EXPECT_EQ(L"C:\\data/b.bin", Text(strPath));
    delete pOpener;
}

// File-interface opener defaults and the smart file ----------------------------------

TEST(FileInterfaceOpener, DefaultsWithoutDispatcher)
{
    ScopedRouting routing(nullptr, nullptr);
    KSystem::KMemoryReferenceFile file;
    KObjectArray<KString> names;
    // The stale entry shows that the default listings empty the array even though there is nothing
    // to list. It is added again before the second listing because the first one has already
    // removed it.
    names.Add(new KString(L"stale"));
    file.ListFiles(names, L"dir");
    EXPECT_EQ(0u, names.GetLength());
    names.Add(new KString(L"stale"));
    file.ListDirectories(names, L"dir");
    EXPECT_EQ(0u, names.GetLength());
    KString strFull;
    KSystem::FILE_STATE state;
    EXPECT_FALSE(file.IsExistingFile(L"a"));
    EXPECT_EQ(1, file.QueryFileState(L"a", &state));
    EXPECT_EQ(1, file.RemoveFile(L"a"));
    EXPECT_EQ(1, file.RenameFile(L"a", L"b"));
    EXPECT_EQ(1, file.CreateDirectory(L"a", 0));
    EXPECT_EQ(1, file.RemoveDirectory(L"a"));
    EXPECT_EQ(1, file.GetFullPath(strFull, L"a"));
}

TEST(FileInterfaceOpener, DefaultsGoToTheDispatcher)
{
    Dispatcher d;
    d.pAssets->m_fExists = true;
    d.pAssets->m_fOpen = true;
    ScopedRouting routing(nullptr, &d.dispatcher);
    KSystem::KMemoryReferenceFile file;
    // A memory file has no directory of its own to look in, so it passes the whole path to the
    // dispatcher, which takes off the scheme and asks the assets opener.
    EXPECT_TRUE(file.IsExistingFile(L"assets://a"));
    KFileInterface *pOpened = file.OpenFile(L"assets://b", KFileOpener::openRead);
    EXPECT_NE(nullptr, pOpened);
    delete pOpened;
    EXPECT_EQ((Calls{L"IsExistingFile(a)", L"OpenFile(b)"}), d.pAssets->m_calls);
}

TEST(SmartFile, ForwardsToItsOpenerWhileItLives)
{
    Dispatcher d;
    ScopedRouting routing(nullptr, &d.dispatcher);
    // The opener is made on the heap so that the test can delete it halfway through. The smart
    // file uses it without owning it, whereas the true in its constructor hands it the memory
    // file.
    KRecordingOpener *pOpener = new KRecordingOpener;
    uint8_t block[4] = {1, 2, 3, 4};
    KSystem::KMemoryReferenceFile *pMemory = new KSystem::KMemoryReferenceFile;
    pMemory->AttachMemory(block, sizeof(block));
    KSystem::KSmartFile smart(pOpener, pMemory, true);

    EXPECT_EQ(0, smart.CreateDirectory(L"dir", 0));
    EXPECT_EQ(Calls{L"CreateDirectory(dir)"}, pOpener->m_calls);
    uint8_t byte = 0;
    EXPECT_EQ(1u, smart.Read(&byte, 1));
    EXPECT_EQ(1, byte);
    EXPECT_EQ(4u, smart.GetLength());

    KFileInterface *pCopy = smart.Duplicate();
    ASSERT_NE(nullptr, pCopy);
    // One byte was read before the copy was made, and the copy starts at that same position 1. It
    // also uses the same opener, as the removal below shows.
    EXPECT_EQ(1u, pCopy->GetPosition());
    EXPECT_EQ(0, pCopy->RemoveFile(L"r"));
    EXPECT_EQ(L"RemoveFile(r)", pOpener->m_calls.back());

    // Once the opener is gone: CreateDirectory fails and OpenFile routes.
    delete pOpener;
    // The smart file and its copy both notice that the opener has gone and must not call it again.
    // Creating a directory then fails, while opening a file goes on through the common routing to
    // the dispatcher.
    EXPECT_EQ(1, smart.CreateDirectory(L"dir", 0));
    EXPECT_EQ(1, pCopy->CreateDirectory(L"dir", 0));
    d.pFile->m_fOpen = true;
    KFileInterface *pOpened = smart.OpenFile(L"file://x", KFileOpener::openRead);
    EXPECT_NE(nullptr, pOpened);
    delete pOpened;
    EXPECT_EQ(Calls{L"OpenFile(x)"}, d.pFile->m_calls);
    delete pCopy;
}

TEST(SmartFile, WithoutAFile)
{
    KSystem::KSmartFile smart(nullptr, nullptr, true);
    uint8_t byte = 0;
    EXPECT_EQ(nullptr, smart.Duplicate());
    EXPECT_EQ(0u, smart.Read(&byte, 1));
    EXPECT_EQ(0u, smart.Write(&byte, 1));
    EXPECT_FALSE(smart.IsSeekable());
    EXPECT_EQ(0u, smart.Seek(5, 0));
    EXPECT_EQ(1, smart.SetEndOfFile());

    // Attaching an owned file and detaching it deletes it.
    int nDestroyed = 0;
    // Counts its own destruction, so the test can tell when the smart file deletes what it holds
    // and when it leaves it alone.
    struct KCountedFile : KSystem::KMemoryReferenceFile
    {
        int *m_pDestroyed;
        explicit KCountedFile(int *p) : m_pDestroyed(p) {}
        ~KCountedFile() override { ++*m_pDestroyed; }
    };
    smart.AttachFile(new KCountedFile(&nDestroyed), true);
    // Attaching a second file lets go of the first, which was owned and is deleted: the count
    // becomes 1. The second is attached without ownership, so detaching leaves it alive and the
    // test has to delete it. Its pointer is fetched before the detach, since GetFile returns null
    // afterwards.
    smart.AttachFile(new KCountedFile(&nDestroyed), false);
    EXPECT_EQ(1, nDestroyed);
    KSystem::KFileInterface *pKept = smart.GetFile();
    smart.DetachFile();
    EXPECT_EQ(1, nDestroyed);
    EXPECT_EQ(nullptr, smart.GetFile());
    delete pKept;
}

// Start-up and shut-down ------------------------------------------------------------

TEST(URLSchemes, StartUpRegistersTheSchemesAndShutDownClears)
{
    // The hook can only be read by replacing it, so it is swapped for null and put back at once.
    // If it was null already, start-up would register no schemes and the test has nothing to look
    // at.
    const KSystem::KStartupHookFunc pfnRegister = KSystem::SetStartupHook(KSystem::hookRegisterURLSchemes, nullptr);
    KSystem::SetStartupHook(KSystem::hookRegisterURLSchemes, pfnRegister);
    if (pfnRegister == nullptr)
        GTEST_SKIP() << "the start-up hooks were removed by an earlier test";
    ScopedRouting routing(nullptr, nullptr);
    KFakeEnvironment environment;

    KSystem::Initialize();
    EXPECT_EQ(&KSystem::g_defURLOpener, KSystem::g_pURLOpener);
    const KVirtualURLOpener::SCHEME_ENTRY *pEntry =
        KSystem::g_defURLOpener.GetEntry(KSystem::g_defURLOpener.FindScheme(L"FILE://C:/a.txt"));
    ASSERT_NE(nullptr, pEntry);
    EXPECT_NE(nullptr, KSystem::TypedCast<KSystem::KStandardFileOpener>(pEntry->pOpener));
    EXPECT_EQ(0u, pEntry->nFlags);

    // A directory under a registered scheme is rooted inside its opener.
    KOffsetFileOpener *pOpener = KSystem::CreateDirectoryOpener(L"file:///C:/data");
    ASSERT_NE(nullptr, pOpener);
    EXPECT_EQ(pEntry->pOpener, pOpener->GetOpener());
    KString strBase;
    pOpener->GetBasePath(strBase);
    EXPECT_EQ(L"C:/data", Text(strBase));
    delete pOpener;

    // The program's resources and the joined files follow, in this order.
    const int nFile = KSystem::g_defURLOpener.FindScheme(L"file://x");
    const int nAssets = KSystem::g_defURLOpener.FindScheme(L"Assets://x");
    const int nFragments = KSystem::g_defURLOpener.FindScheme(L"fragments://x");
    // A scheme that is missing gives -1. The comparisons fix the order, and the checks for 0 or
    // more stop the test before such an index is used to reach an entry.
    EXPECT_LT(nFile, nAssets);
    EXPECT_LT(nAssets, nFragments);
    ASSERT_GE(nAssets, 0);
    const KSystem::KWin32PEBinResourceOpener *pAssets =
        KSystem::TypedCast<KSystem::KWin32PEBinResourceOpener>(KSystem::g_defURLOpener.GetEntry(nAssets)->pOpener);
    ASSERT_NE(nullptr, pAssets);
    EXPECT_EQ(::GetModuleHandleW(nullptr), pAssets->GetModule());
    EXPECT_EQ(0u, KSystem::g_defURLOpener.GetEntry(nAssets)->nFlags);
    ASSERT_GE(nFragments, 0);
    EXPECT_NE(nullptr,
              KSystem::TypedCast<KSystem::KFragmentFileOpener>(KSystem::g_defURLOpener.GetEntry(nFragments)->pOpener));
    EXPECT_EQ(0u, KSystem::g_defURLOpener.GetEntry(nFragments)->nFlags);

    KFileInterface *pAsset = KSystem::OpenFile(L"assets://ASSET_BOTH", 0x12);
    ASSERT_NE(nullptr, pAsset);
    char text[16] = {};
    // "numeric type" and its line break are 13 characters. The buffer is larger and filled with
    // zeros, so the text is terminated for the comparison that follows.
    EXPECT_EQ(13u, pAsset->Read(text, sizeof text));
    EXPECT_STREQ("numeric type\n", text);
    delete pAsset;

    // An index document and its fragment in a folder of their own.
    const std::wstring folder = nolvix_test::PrivateTempFolder() + L"fragments_scheme\\";
    ::CreateDirectoryW(folder.c_str(), nullptr);
    // The index declares 4 bytes of c.dat although the file holds 6. The joined file must end at
    // the declared size and so reads "join", not "joined".
    const std::pair<const wchar_t *, std::string> files[] = {
        {L"index.xml", "<fragments><fragment file=\"c.dat\" size=\"4\"/></fragments>"},
        {L"c.dat", "joined"},
    };
    for (const auto &file : files)
    {
        HANDLE h = ::CreateFileW((folder + file.first).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        DWORD nWritten = 0;
        ::WriteFile(h, file.second.data(), (DWORD)file.second.size(), &nWritten, nullptr);
        ::CloseHandle(h);
    }
    KFileInterface *pJoined = KSystem::OpenFile((L"fragments://" + folder + L"index.xml").c_str(), 0x12);
    ASSERT_NE(nullptr, pJoined);
    char joined[8] = {};
    EXPECT_EQ(4u, pJoined->Read(joined, sizeof joined));
    EXPECT_STREQ("join", joined);
    delete pJoined;

    // Set by hand so that the close has something to clear. The environment is on the stack, so
    // Finalize may only forget the pointer and must not delete it.
    KSystem::KEnvironmentInterface::m_pDefault = &environment;
    KSystem::Finalize();
    // The dispatcher stays in place without its schemes.
    EXPECT_EQ(&KSystem::g_defURLOpener, KSystem::g_pURLOpener);
    // The entries are gone together with their openers, so pEntry and pAssets from above must not
    // be used after this point.
    EXPECT_EQ(0u, KSystem::g_defURLOpener.GetCount());
    EXPECT_EQ(nullptr, KSystem::KEnvironmentInterface::m_pDefault);

    // Opening after the close: plain paths reach the system through it, a
    // scheme no longer opens anything.
    KFileInterface *pAfter = KSystem::OpenFile((folder + L"c.dat").c_str(), 0x12);
    ASSERT_NE(nullptr, pAfter);
    // This time the file is opened directly and not through the index, so all 6 bytes of "joined"
    // are there.
    EXPECT_EQ(6u, pAfter->GetLength());
    delete pAfter;
    EXPECT_EQ(nullptr, KSystem::OpenFile(L"assets://ASSET_BOTH", 0x12));
    // A new start registers the schemes on it again.
    KSystem::Initialize();
    EXPECT_EQ(&KSystem::g_defURLOpener, KSystem::g_pURLOpener);
    EXPECT_GE(KSystem::g_defURLOpener.FindScheme(L"assets://x"), 0);
    // Closes the second start as well, so the schemes it registered do not stay behind for the
    // tests that follow.
    KSystem::Finalize();
}

} // namespace
