// Clipboard text on the runner's display under the Japanese locale: ANSI
// text read back converted, the Unicode format preferred, the empty text in
// both formats, a character outside the code page, reads bounded by the
// block's size, and refused or missing blocks freed with a false answer.
#include "base/nsl_win32.h"
#include "win32/kovaragl/window/kgl_clipboard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL::UI;

namespace {

// Puts the real functions back when a test ends.
class ClipboardTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        Clipboard::ResetFunctions();
        s_nFailAlloc = -1;
        s_nRefuseFormat = 0;
        s_nLive = 0;
        s_hForeign = nullptr;
    }

    // Writes raw blocks of the given formats, as another program would.
    static void PutRaw(const std::vector<std::pair<UINT, std::string>> &blocks)
    {
        ASSERT_TRUE(::OpenClipboard(nullptr));
        ::EmptyClipboard();
        for (const auto &block : blocks)
        {
            HGLOBAL h = ::GlobalAlloc(GMEM_MOVEABLE, block.second.size());
            memcpy(::GlobalLock(h), block.second.data(), block.second.size());
            ::GlobalUnlock(h);
            EXPECT_NE(::SetClipboardData(block.first, h), nullptr);
        }
        ::CloseClipboard();
    }

    // The raw bytes of one format, or "<none>".
    static std::string ReadRaw(UINT nFormat)
    {
        std::string result = "<none>";
        if (!::OpenClipboard(nullptr))
            return "<closed>";
        if (HGLOBAL h = ::GetClipboardData(nFormat))
        {
            const char *p = (const char *)::GlobalLock(h);
            size_t n = nFormat == CF_UNICODETEXT ? wcslen((const wchar_t *)p) * 2 : strlen(p);
            result.assign(p, n);
            ::GlobalUnlock(h);
        }
        ::CloseClipboard();
        return result;
    }

    // The clipboard can be opened from another thread, so it was closed.
    static bool ClosedForOthers()
    {
        bool bOpened = false;
        std::thread([&] {
            bOpened = ::OpenClipboard(nullptr) != FALSE;
            if (bOpened)
                ::CloseClipboard();
        }).join();
        return bOpened;
    }

    // Seams: counting allocations, failing the n-th, refusing one format.
    static void *__stdcall CountingAlloc(unsigned int nFlags, unsigned long nBytes)
    {
        if (s_nFailAlloc == 0)
            return nullptr;
        --s_nFailAlloc;
        ++s_nLive;
        return ::GlobalAlloc(nFlags, nBytes);
    }
    static void *__stdcall CountingFree(void *h)
    {
        --s_nLive;
        return ::GlobalFree(h);
    }
    static void *__stdcall RefusingSet(unsigned int nFormat, void *h)
    {
        if (nFormat == s_nRefuseFormat)
            return nullptr;
        void *hResult = ::SetClipboardData(nFormat, h);
        if (hResult != nullptr)
            --s_nLive; // the clipboard owns it now
        return hResult;
    }
    static void *__stdcall ForeignGet(unsigned int nFormat) { return nFormat == CF_UNICODETEXT ? s_hForeign : nullptr; }

    void InstallCountingSeams()
    {
        Clipboard::Functions &functions = Clipboard::GetFunctions();
        functions.pfnGlobalAlloc = &CountingAlloc;
        functions.pfnGlobalFree = &CountingFree;
        functions.pfnSetClipboardData = &RefusingSet;
    }

    static int s_nFailAlloc;
    static unsigned int s_nRefuseFormat;
    static int s_nLive;
    static void *s_hForeign;
};

int ClipboardTest::s_nFailAlloc = -1;
unsigned int ClipboardTest::s_nRefuseFormat = 0;
int ClipboardTest::s_nLive = 0;
void *ClipboardTest::s_hForeign = nullptr;

std::string Units(const wchar_t *p)
{
    return std::string((const char *)p, wcslen(p) * 2);
}

} // namespace

TEST_F(ClipboardTest, ReadsAnsiConvertedAndPrefersUnicode)
{
    // Shift-JIS "あ" then "abc".
    PutRaw({{CF_TEXT, std::string("\x82\xA0"
                                  "abc",
                                  6)}});
    EXPECT_TRUE(Clipboard::HasPlaneText());
    KSystem::KString str;
    ASSERT_TRUE(Clipboard::GetPlaneText(str));
    EXPECT_TRUE(str == L"\u3042abc");

    PutRaw({{CF_TEXT, std::string("ansi", 5)}, {CF_UNICODETEXT, Units(L"uni") + std::string(2, '\0')}});
    ASSERT_TRUE(Clipboard::GetPlaneText(str));
    EXPECT_TRUE(str == L"uni");
}

TEST_F(ClipboardTest, WritesBothFormats)
{
    struct Case
    {
        const wchar_t *pwszText;
        std::string ansi;
        std::string unicode;
    } cases[] = {
        {L"A\u3042b",
         "A\x82\xA0"
         "b",
         Units(L"A\u3042b")},
        // The null text leaves an empty string in both formats.
        {nullptr, "", ""},
        {L"", "", ""},
        // Hangul lies outside code page 932: its default character in ANSI.
        {L"x\uAC00y", "x?y", Units(L"x\uAC00y")},
    };
    for (const Case &c : cases)
    {
        PutRaw({{CF_TEXT, std::string("old", 4)}});
        ASSERT_TRUE(Clipboard::SetPlaneText(c.pwszText));
        EXPECT_EQ(ReadRaw(CF_TEXT), c.ansi);
        EXPECT_EQ(ReadRaw(CF_UNICODETEXT), c.unicode);
        KSystem::KString str;
        ASSERT_TRUE(Clipboard::GetPlaneText(str));
        EXPECT_EQ(Units(str.GetLength() ? str.GetTerminatedText() : L""), c.unicode);
    }
    EXPECT_TRUE(ClosedForOthers());
}

TEST_F(ClipboardTest, ReadsWithinTheBlock)
{
    const wchar_t units[] = {L'A', L'B', L'C', L'D', L'E', 0};
    const char bytes[] = {'a', 'b', 0, 'c', 'd'};
    EXPECT_EQ(Clipboard::BoundedTextLength(units, 3), 3u);
    EXPECT_EQ(Clipboard::BoundedTextLength(units, 9), 5u);
    EXPECT_EQ(Clipboard::BoundedTextLength(units, 0), 0u);
    EXPECT_EQ(Clipboard::BoundedTextLength(bytes, 2), 2u);
    EXPECT_EQ(Clipboard::BoundedTextLength(bytes, 5), 2u);

    // A foreign block of four units and no terminator, shrunk from eight so
    // that text lies beyond its end.
    s_hForeign = ::GlobalAlloc(GMEM_MOVEABLE, 16);
    memcpy(::GlobalLock(s_hForeign), L"WXYZQQQQ", 16);
    ::GlobalUnlock(s_hForeign);
    s_hForeign = ::GlobalReAlloc(s_hForeign, 8, 0);
    ASSERT_NE(s_hForeign, nullptr);
    ASSERT_EQ(::GlobalSize(s_hForeign), 8u);
    Clipboard::GetFunctions().pfnGetClipboardData = &ForeignGet;
    KSystem::KString str;
    ASSERT_TRUE(Clipboard::GetPlaneText(str));
    EXPECT_TRUE(str == L"WXYZ");
    ::GlobalFree(s_hForeign);
}

TEST_F(ClipboardTest, RefusedOrMissingBlocksAreFreed)
{
    InstallCountingSeams();
    for (unsigned int nFormat : {CF_TEXT, CF_UNICODETEXT})
    {
        s_nRefuseFormat = nFormat;
        EXPECT_FALSE(Clipboard::SetPlaneText(L"text")) << nFormat;
        EXPECT_EQ(s_nLive, 0) << nFormat;
        EXPECT_TRUE(ClosedForOthers());
    }
    s_nRefuseFormat = 0;
    for (int nFail : {0, 1})
    {
        s_nFailAlloc = nFail;
        EXPECT_FALSE(Clipboard::SetPlaneText(L"text")) << nFail;
        EXPECT_EQ(s_nLive, 0) << nFail;
        EXPECT_TRUE(ClosedForOthers());
    }
    s_nFailAlloc = -1;
    EXPECT_TRUE(Clipboard::SetPlaneText(L"text"));
    EXPECT_EQ(s_nLive, 0);
    EXPECT_EQ(ReadRaw(CF_TEXT), "text");
}
