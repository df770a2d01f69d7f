// Text files through the string parser: character-set detection and
// decoding, LoadTextFile through the environment, the URL schemes and a
// plain file, and what a failed load leaves.
#include "common/kovara/ksys_string_parser.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_text_encoding.h"
#include "tests/kovara/file_test_support.h"
#include "tests/kovara/parser_test_support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using FileTestSupport::KByteSource;
using FileTestSupport::KFakeEnvironment;
using FileTestSupport::KRecordingOpener;
using FileTestSupport::ScopedRouting;
using KSystem::KString;
using KSystem::KStringParser;

namespace {

typedef std::vector<uint8_t> Bytes;

const uint8_t ESC = 0x1B;

std::wstring ParserText(const KStringParser &parser)
{
    return parser.GetText() != nullptr ? std::wstring(parser.GetText(), parser.GetLength())
                                       : std::wstring();
}

std::wstring Read(const Bytes &bytes, int nEncoding)
{
    KByteSource source(bytes);
    KStringParser parser(L"old text");
    parser.SeekIndex(3);
    EXPECT_EQ(0, parser.ReadTextFile(source, nEncoding));
    EXPECT_EQ(0u, parser.GetIndex());
    EXPECT_EQ(0u, parser.GetMark());
    return ParserText(parser);
}

std::wstring Decoded(const Bytes &bytes, int nCode)
{
    KString s;
    KSystem::DecodeText(s, nCode, bytes.data(), (int)bytes.size());
    return ParserTestSupport::Text(s);
}

TEST(TextFile, DetectsAndDecodes)
{
    struct Case
    {
        const char *pszWhat;
        Bytes bytes;
        std::wstring text;
    };
    const Case cases[] = {
        {"ASCII is UTF-8", {'a', 'b', '\n'}, L"ab\n"},
        {"empty", {}, L""},
        {"UTF-8 mark", {0xEF, 0xBB, 0xBF, 0xE3, 0x81, 0x82, 'x'}, L"\u3042x"},
        {"UTF-8 mark alone", {0xEF, 0xBB, 0xBF}, L""},
        {"UTF-16 mark, odd byte dropped", {0xFF, 0xFE, 'a', 0, 0x42, 0x30, 'z'}, L"a\u3042"},
        {"ISO-2022-JP", {ESC, '$', 'B', 0x24, 0x22, 0x30, 0x21, ESC, '(', 'B', 'a'}, L"\u3042\u4E9Ca"},
        {"ISO-2022-JP, ESC ( J back to bytes",
         {'<', ESC, '$', 'B', 0x24, 0x24, ESC, '(', 'J', 'b', '\\', ESC, '$', '@', 0x24, 0x22, '\n'},
         L"<\u3044b\\\u3042?"},
        {"Shift-JIS", {0x82, 0xA0, '\n'}, L"\u3042\n"},
        {"EUC-JP", {0xA4, 0xA2, '\n'}, L"\u3042\n"},
        {"Shift-JIS half-width katakana and kanji", {0xB1, 0x88, 0x9F, 'x'}, L"\uFF71\u4E9Cx"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, Read(c.bytes, KStringParser::encodingUnknown)) << c.pszWhat;

    // A4 A2 alone fits every multi-byte set and is read as UTF-8.
    const Bytes alone = {0xA4, 0xA2};
    EXPECT_EQ(Decoded(alone, KSystem::charsetUTF8), Read(alone, -1));
    EXPECT_NE(L"\u3042", Read(alone, -1));
    // Without ESC $ B, escapes alone do not make ISO-2022-JP.
    const Bytes atOnly = {ESC, '$', '@', 0x24, 0x22};
    EXPECT_EQ(Decoded(atOnly, KSystem::charsetUTF8), Read(atOnly, -1));
}

TEST(TextFile, NamedEncodings)
{
    struct Case
    {
        int nEncoding;
        Bytes bytes;
        std::wstring text;
    };
    const Case cases[] = {
        {KStringParser::encodingShiftJIS, {0x82, 0xA0, 0xA4, 0xA2}, L"\u3042\uFF64\uFF62"},
        {KStringParser::encodingEUCJP, {0xA4, 0xA2, 0x8E, 0xB1}, L"\u3042\uFF71"},
        {KStringParser::encodingUTF8, {0xEF, 0xBB, 0xBF, 'a'}, L"a"},
        {KStringParser::encodingUTF16, {'a', 0, 0xFF, 0xFE}, L"a\uFEFF"},
        {KStringParser::encodingUTF16, {0xFF, 0xFE, 0xFF, 0xFE}, L"\uFEFF"},
        // A lone last byte in two-byte mode is '?', a zero byte included.
        {KStringParser::encodingISO2022JP, {ESC, '$', 'B', 0x24, 0x22, 0x24}, L"\u3042?"},
        {KStringParser::encodingISO2022JP, {ESC, '$', 'B', 0x00}, L"?"},
        // An unknown escape is data.
        {KStringParser::encodingISO2022JP, {ESC, '$', 'A', 'x'}, L"\x1B$Ax"},
        // A lead byte without its trail byte becomes '?'.
        {KStringParser::encodingShiftJIS, {'a', 0x82}, L"a?"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, Read(c.bytes, c.nEncoding)) << c.nEncoding;
}

// A file of the test's own in a folder of its own.
class TextFileOnDisk : public ::testing::Test
{
protected:
    void SetUp() override
    {
        wchar_t szTemp[MAX_PATH];
        ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, szTemp));
        m_folder = std::wstring(szTemp) + L"nolvix_text_file_" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(m_folder.c_str(), nullptr);
    }
    void TearDown() override
    {
        for (const std::wstring &path : m_files)
            ::DeleteFileW(path.c_str());
        ::RemoveDirectoryW(m_folder.c_str());
    }
    std::wstring Write(const wchar_t *pwszName, const Bytes &bytes)
    {
        const std::wstring path = m_folder + L"\\" + pwszName;
        HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        EXPECT_NE(INVALID_HANDLE_VALUE, h);
        DWORD nWritten = 0;
        if (!bytes.empty())
            ::WriteFile(h, bytes.data(), (DWORD)bytes.size(), &nWritten, nullptr);
        ::CloseHandle(h);
        m_files.push_back(path);
        return path;
    }

    std::wstring m_folder;
    std::vector<std::wstring> m_files;
};

TEST_F(TextFileOnDisk, LoadsAPlainFileAndKeepsAllOnFailure)
{
    ScopedRouting routing(nullptr, nullptr);
    const std::wstring path = Write(L"plain.txt", {0x82, 0xA0, '\r', '\n', 'b'});
    KStringParser parser;
    ASSERT_EQ(0, parser.LoadTextFile(path.c_str()));
    EXPECT_EQ(L"\u3042\r\nb", ParserText(parser));
    EXPECT_EQ(path, std::wstring(parser.GetFileName()));
    parser.SeekIndex(2);

    // A missing file changes nothing.
    const std::wstring missing = m_folder + L"\\missing.txt";
    EXPECT_EQ(1, parser.LoadTextFile(missing.c_str()));
    EXPECT_EQ(L"\u3042\r\nb", ParserText(parser));
    EXPECT_EQ(path, std::wstring(parser.GetFileName()));
    EXPECT_EQ(2u, parser.GetIndex());
    EXPECT_EQ(1, parser.LoadTextFile(nullptr));

    // An explicit character set is honoured over the detection.
    const std::wstring euc = Write(L"euc.txt", {0xA4, 0xA2});
    ASSERT_EQ(0, parser.LoadTextFile(euc.c_str(), KStringParser::encodingEUCJP));
    EXPECT_EQ(L"\u3042", ParserText(parser));
    const std::wstring empty = Write(L"empty.txt", {});
    ASSERT_EQ(0, parser.LoadTextFile(empty.c_str()));
    EXPECT_EQ(0u, parser.GetLength());
}

TEST(TextFile, LoadsThroughTheEnvironmentAndTheSchemes)
{
    KFakeEnvironment environment;
    environment.m_opener.m_fOpen = true;
    std::memcpy(environment.m_opener.m_block, "from environment", 16);
    {
        ScopedRouting routing(&environment, nullptr);
        KStringParser parser;
        ASSERT_EQ(0, parser.LoadTextFile(L"any/path.txt"));
        EXPECT_EQ(L"from environment", ParserText(parser));
        EXPECT_EQ(L"any/path.txt", std::wstring(parser.GetFileName()));
        ASSERT_EQ(1u, environment.m_calls.size());
        EXPECT_EQ(L"OpenFile(any/path.txt)", environment.m_calls[0]);
        // Read an existing file, letting others read it too.
        EXPECT_EQ(0x12, environment.m_opener.m_nLastFlags);
    }

    // The environment finds nothing: the URL schemes are asked next.
    environment.m_opener.m_fOpen = false;
    KSystem::KVirtualURLOpener dispatcher;
    KRecordingOpener *pScheme = new KRecordingOpener;
    pScheme->m_fOpen = true;
    std::memcpy(pScheme->m_block, "from the schemes", 16);
    ASSERT_EQ(0, dispatcher.AddScheme(L"test://", pScheme, 0));
    ScopedRouting routing(&environment, &dispatcher);
    KStringParser parser;
    ASSERT_EQ(0, parser.LoadTextFile(L"test://x.txt"));
    EXPECT_EQ(L"from the schemes", ParserText(parser));
    ASSERT_EQ(1u, pScheme->m_calls.size());
    EXPECT_EQ(0x12, pScheme->m_nLastFlags);
    EXPECT_EQ(L"test://x.txt", std::wstring(parser.GetFileName()));
}

// While it lives, the raw allocator refuses every request above a size, so
// that one large block of a read fails and the smaller ones are served.
class LargeRequestsRefused
{
public:
    explicit LargeRequestsRefused(size_t nLimit)
        : m_pfnMalloc(nsl_stub_malloc), m_pfnRelloc(nsl_stub_relloc)
    {
        s_nLimit = nLimit;
        s_pfnMalloc = m_pfnMalloc;
        s_pfnRelloc = m_pfnRelloc;
        nsl_stub_malloc = &Malloc;
        nsl_stub_relloc = &Relloc;
    }
    ~LargeRequestsRefused()
    {
        nsl_stub_malloc = m_pfnMalloc;
        nsl_stub_relloc = m_pfnRelloc;
    }

private:
    static void *Malloc(size_t n) { return n > s_nLimit ? nullptr : s_pfnMalloc(n); }
    static void *Relloc(void *p, size_t n) { return n > s_nLimit ? nullptr : s_pfnRelloc(p, n); }
    static inline size_t s_nLimit = 0;
    static inline void *(*s_pfnMalloc)(size_t) = nullptr;
    static inline void *(*s_pfnRelloc)(void *, size_t) = nullptr;
    void *(*m_pfnMalloc)(size_t);
    void *(*m_pfnRelloc)(void *, size_t);
};

// The decoded text needs two bytes a character where the read bytes need
// one: when only its memory is refused, the read fails and the old text,
// its place and its name stay; a text that decodes to nothing still reads.
TEST(TextFile, ARefusedDecodingKeepsTheOldText)
{
    KStringParser parser(L"old text");
    parser.SeekIndex(3);
    {
        LargeRequestsRefused refused(700000);
        KByteSource source(Bytes(400000, 'a'));
        EXPECT_EQ(1, parser.ReadTextFile(source, KStringParser::encodingUTF8));
    }
    EXPECT_EQ(L"old text", ParserText(parser));
    EXPECT_EQ(3u, parser.GetIndex());
    KByteSource mark(Bytes{0xEF, 0xBB, 0xBF});
    EXPECT_EQ(0, parser.ReadTextFile(mark, KStringParser::encodingUTF8));
    EXPECT_EQ(0u, parser.GetLength());
    KByteSource whole(Bytes(400000, 'b'));
    ASSERT_EQ(0, parser.ReadTextFile(whole, KStringParser::encodingUTF8));
    EXPECT_EQ(400000u, parser.GetLength());
}

} // namespace
