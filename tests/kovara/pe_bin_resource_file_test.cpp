// Resource files of the test program itself (kovara_tests.rc): the
// two-type lookup through "assets://", the read-only view, duplicates and
// the opener's answers.
#include <gtest/gtest.h>

#include "base/nsl_win32.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_url_opener.h"
#include "tests/kovara/file_test_support.h"
#include "win32/kovara/ksys_win32_pe_bin_resource_file.h"

#include <string>

namespace {

using FileTestSupport::ScopedRouting;
using KSystem::KFileInterface;
using KSystem::KFileOpener;
using KSystem::KWin32PEBinResourceFile;
using KSystem::KWin32PEBinResourceOpener;

// Reads from the current position in pieces of at most 64 bytes until Read returns 0. Appending by
// count keeps zero bytes. The file is left at its end and still belongs to the caller.
std::string ReadAll(KFileInterface *pFile)
{
    std::string text;
    char buffer[64];
    for (uint32_t n; (n = pFile->Read(buffer, sizeof buffer)) != 0;)
        text.append(buffer, n);
    return text;
}

// "assets://" over the program's own module, as start-up registers it.
class AssetsScheme : public testing::Test
{
protected:
    AssetsScheme() : m_routing(nullptr, &m_dispatcher)
    {
        // A null name gives the module of the running program, which is where the test resources
        // are linked in.
        m_dispatcher.AddScheme(L"assets://", new KWin32PEBinResourceOpener(::GetModuleHandleW(nullptr)), 0);
    }

    // The order of these two members matters: m_routing takes the address of m_dispatcher, so the
    // dispatcher is built first and destroyed last.
    KSystem::KVirtualURLOpener m_dispatcher;
    ScopedRouting m_routing;
};

TEST_F(AssetsScheme, NumberedTypeWinsAndTheNamedTypeStillOpens)
{
    KFileInterface *pBoth = KSystem::OpenFile(L"assets://ASSET_BOTH", 0x12);
    ASSERT_NE(nullptr, pBoth);
    EXPECT_NE(nullptr, KSystem::TypedCast<KWin32PEBinResourceFile>(pBoth));
    // The content tells which of the two resources with this name was opened.
    EXPECT_EQ("numeric type\n", ReadAll(pBoth));
    delete pBoth;
    // Any access mode gives the same read-only file.
    KFileInterface *pNamed = KSystem::OpenFile(L"assets:///ASSET_NAMED", KFileOpener::openWrite);
    ASSERT_NE(nullptr, pNamed);
    EXPECT_EQ("0123456789", ReadAll(pNamed));
    delete pNamed;
    // Asks the registered opener itself, without the scheme prefix, so the null pointer is its own
    // answer and not that of the scheme lookup.
    EXPECT_EQ(nullptr, m_dispatcher.GetEntry(0)->pOpener->OpenFile(L"ASSET_MISSING", 0x12));
}

TEST_F(AssetsScheme, ViewIsReadOnlyAndDuplicatesStartAtZero)
{
    KWin32PEBinResourceFile file;
    ASSERT_EQ(0, file.Open(::GetModuleHandleW(nullptr), L"ASSET_NAMED"));
    const uint8_t *pData = file.GetMemory();
    ASSERT_EQ(10u, file.GetLength());
    // The content is the digits in order, so offset 4 holds '4'. The refused write must leave both
    // that byte and the position as they were.
    file.Seek(4, KFileInterface::seekBegin);
    EXPECT_EQ(0u, file.Write("zz", 2));
    EXPECT_EQ('4', pData[4]);
    EXPECT_EQ(4u, file.GetPosition());

    // The source stands at 4 here, so a position of 0 shows that the duplicate does not take it
    // over. The caller deletes the duplicate.
    KFileInterface *pCopy = file.Duplicate();
    ASSERT_NE(nullptr, pCopy);
    EXPECT_EQ(0u, pCopy->GetPosition());

    // Cutting shortens this view only.
    EXPECT_EQ(0, file.SetEndOfFile());
    EXPECT_EQ(4u, file.GetLength());
    // The source now ends at 4, yet the duplicate still delivers all ten bytes.
    EXPECT_EQ("0123456789", ReadAll(pCopy));
    delete pCopy;
    KFileInterface *pAgain = KSystem::OpenFile(L"assets://ASSET_NAMED", 0x12);
    ASSERT_NE(nullptr, pAgain);
    EXPECT_EQ(10u, pAgain->GetLength());
    delete pAgain;

    // A failed open leaves nothing attached.
    EXPECT_EQ(1, file.Open(::GetModuleHandleW(nullptr), L"ASSET_MISSING"));
    // The length was 4 before the failed open, so 0 shows that the earlier view was dropped and
    // not kept.
    EXPECT_EQ(0u, file.GetLength());
    EXPECT_EQ(1, file.Open(::GetModuleHandleW(nullptr), nullptr));
    EXPECT_EQ(0, file.Close());
}

TEST_F(AssetsScheme, OpenerReportsNoStateAndListsNothing)
{
    KWin32PEBinResourceOpener opener(::GetModuleHandleW(nullptr));
    EXPECT_TRUE(opener.IsExistingFile(L"ASSET_BOTH"));
    EXPECT_FALSE(opener.IsExistingFile(L"ASSET_MISSING"));
    KSystem::FILE_STATE state = {};
    // A recognisable value, so that a failing query that still wrote to the state would be
    // noticed.
    state.nFlags = 0x5A;
    EXPECT_EQ(1, opener.QueryFileState(L"ASSET_BOTH", &state));
    EXPECT_EQ(0x5Au, state.nFlags);
    KSystem::KObjectArray<KSystem::KString> names;
    // With one entry already present, a count of 1 afterwards shows that the listings neither add
    // to the array nor empty it.
    names.Add(new KSystem::KString(L"kept"));
    opener.ListFiles(names, L"");
    opener.ListDirectories(names, L"");
    EXPECT_EQ(1u, names.GetLength());
    EXPECT_EQ(1, opener.RemoveFile(L"ASSET_BOTH"));
    KSystem::KString strFull;
    EXPECT_EQ(1, opener.GetFullPath(strFull, L"ASSET_BOTH"));
    EXPECT_TRUE(KSystem::IsExistingFile(L"assets://ASSET_NAMED"));
}

} // namespace
