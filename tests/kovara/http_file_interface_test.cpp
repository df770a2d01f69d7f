// The HTTP file interface's shared steps: URL splitting, percent-coding,
// HTTP dates, the charset of a content type, and the request sequence as a
// recording implementation sees it.
#include "common/kovara/ksys_http_file_interface.h"

#include "tests/kovara/parser_test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using KSystem::KDateTime;
using KSystem::KHttpFileInterface;
using KSystem::KString;
using ParserTestSupport::Text;

namespace {

struct UrlCase
{
    const wchar_t *url, *scheme, *host, *port, *user, *password, *path;
};

TEST(HttpFileInterface, ParseURLTable)
{
    const UrlCase cases[] = {
        {L"http://bob:pa%20ss@example.org:8080", L"http", L"example.org", L"8080", L"bob", L"pa ss", L"/"},
        {L"https://host/dir/a.cgi?x=1&y=%41", L"https", L"host", L"", L"", L"", L"/dir/a.cgi?x=1&y=%41"},
        {L"ftp://anon@files:21/pub/", L"ftp", L"files", L"21", L"anon", L"", L"/pub/"},
        {L"http://a:b:c@h/", L"http", L"h", L"", L"a", L"b:c", L"/"},
        {L"x://", L"x", L"", L"", L"", L"", L"/"},
    };
    for (const UrlCase &c : cases)
    {
        KString scheme(L"?"), host(L"?"), port(L"?"), user(L"?"), password(L"?"), path(L"?");
        ASSERT_EQ(0, KHttpFileInterface::ParseURL(c.url, scheme, host, port, user, password, path)) << c.url;
        EXPECT_EQ(c.scheme, Text(scheme)) << c.url;
        EXPECT_EQ(c.host, Text(host)) << c.url;
        EXPECT_EQ(c.port, Text(port)) << c.url;
        EXPECT_EQ(c.user, Text(user)) << c.url;
        EXPECT_EQ(c.password, Text(password)) << c.url;
        EXPECT_EQ(c.path, Text(path)) << c.url;
    }
    KString scheme(L"s"), host(L"h"), port(L"p"), user(L"u"), password(L"w"), path(L"x");
    EXPECT_EQ(1, KHttpFileInterface::ParseURL(L"example.org/a.txt", scheme, host, port, user, password, path));
    EXPECT_EQ(L"s", Text(scheme));
    EXPECT_EQ(L"h", Text(host));
    EXPECT_EQ(L"x", Text(path));
}

TEST(HttpFileInterface, PercentCoding)
{
    KString out;
    KHttpFileInterface::EncodeURL(out, L"a b/\u00E9#%~@;:?=&$-_.+!*'(),\"");
    EXPECT_EQ(L"a%20b/%C3%A9%23%25%7E%40;:?=&$-_.+!*'(),\"", Text(out));

    const struct
    {
        const wchar_t *in, *out;
    } decodes[] = {
        {L"%4a%4A", L"JJ"}, {L"%zz", L"%zz"},      {L"50%", L"50%"},       {L"%00x", L"%x"},
        {L"%C3%A9", L"\u00E9"}, {L"%4", L"\x04"}, {L"%EF%BB%BFa", L"a"}, {L"plain", L"plain"},
    };
    for (const auto &c : decodes)
    {
        KHttpFileInterface::DecodeURL(out, c.in);
        EXPECT_EQ(c.out, Text(out)) << c.in;
    }
}

TEST(HttpFileInterface, Names)
{
    EXPECT_EQ(0, KHttpFileInterface::FindWeekdayName(L"sunday"));
    EXPECT_EQ(6, KHttpFileInterface::FindWeekdayName(L"SATURDAY"));
    EXPECT_EQ(-1, KHttpFileInterface::FindWeekdayName(L"Sun"));
    EXPECT_EQ(3, KHttpFileInterface::FindShortWeekdayName(L"wED"));
    EXPECT_EQ(-1, KHttpFileInterface::FindShortWeekdayName(L"Wednesday"));
    EXPECT_EQ(1, KHttpFileInterface::FindMonthName(L"jan"));
    EXPECT_EQ(12, KHttpFileInterface::FindMonthName(L"DEC"));
    EXPECT_EQ(-1, KHttpFileInterface::FindMonthName(L"Sept"));
}

TEST(HttpFileInterface, ParseHttpDateForms)
{
    struct DateCase
    {
        const wchar_t *text;
        int result, year, month, day, dayOfWeek, hour, minute, second;
    };
    // dayOfWeek 99 stands for "left as it was".
    const DateCase cases[] = {
        {L"Sun, 06 Nov 1994 08:49:37 GMT", 0, 1994, 11, 6, 0, 8, 49, 37},
        {L"Sunday, 06-Nov-94 08:49:37 GMT", 0, 1994, 11, 6, 99, 8, 49, 37},
        {L"Saturday, 05-Feb-05 23:00:01 GMT", 0, 2005, 2, 5, 99, 23, 0, 1},
        {L"Sun Nov  6 08:49:37 1994", 0, 1994, 11, 6, 0, 8, 49, 37},
        {L"tue, 01 Mar 2022 10:20", 1, 2022, 3, 1, 2, 10, 20, 99},
    };
    for (const DateCase &c : cases)
    {
        KDateTime date = {1, 1, 1, 99, 1, 1, 99, 7};
        EXPECT_EQ(c.result, KHttpFileInterface::ParseHttpDate(date, c.text)) << c.text;
        EXPECT_EQ(c.year, date.m_nYear) << c.text;
        EXPECT_EQ(c.month, date.m_nMonth) << c.text;
        EXPECT_EQ(c.day, date.m_nDay) << c.text;
        EXPECT_EQ(c.dayOfWeek, date.m_nDayOfWeek) << c.text;
        EXPECT_EQ(c.hour, date.m_nHour) << c.text;
        EXPECT_EQ(c.minute, date.m_nMinute) << c.text;
        EXPECT_EQ(c.second, date.m_nSecond) << c.text;
    }
    KDateTime date = {};
    EXPECT_EQ(1, KHttpFileInterface::ParseHttpDate(date, L"Someday, 06-Nov-94 08:49:37"));
    EXPECT_EQ(1, KHttpFileInterface::ParseHttpDate(date, L"Sunday 06-Nov-94 08:49:37"));
    EXPECT_EQ(1, KHttpFileInterface::ParseHttpDate(date, L"Sunday, 06 Nov-94 08:49:37"));
    EXPECT_EQ(1, KHttpFileInterface::ParseHttpDate(date, L""));
    EXPECT_EQ(0, KHttpFileInterface::ParseHttpDate(date, L"Mon, 01 Foo 2000 00:00:00"));
    EXPECT_EQ(0xFFFF, date.m_nMonth);
}

// Records the calls the shared steps make.
class RecordingHttpFile : public KHttpFileInterface
{
public:
    std::vector<std::wstring> calls;
    std::string body;
    const wchar_t *contentType = nullptr;

    int SetRequest(const wchar_t *pwszURL, const wchar_t *pwszVerb) override
    {
        calls.push_back(std::wstring(L"request ") + pwszVerb + L" " + pwszURL);
        return 0;
    }
    int SetSendData(const void *pBytes, int nCount) override
    {
        body.assign((const char *)pBytes, nCount < 0 ? std::char_traits<char>::length((const char *)pBytes) : (size_t)nCount);
        calls.push_back(L"data " + std::to_wstring(nCount));
        return 0;
    }
    int AddHeader(const wchar_t *pwszLine) override
    {
        calls.push_back(std::wstring(L"header ") + pwszLine);
        return 0;
    }
    int Connect(int nReload) override
    {
        calls.push_back(L"connect " + std::to_wstring(nReload));
        return 0;
    }
    int SendRequest() override
    {
        calls.push_back(L"send");
        return 0;
    }
    int QueryContentType(KString &strType) override
    {
        if (contentType == nullptr)
            return 1;
        strType = contentType;
        return 0;
    }
    uint32_t Read(void *, uint32_t) override { return 0; }
    KSystem::KFileInterface *Duplicate() override { return nullptr; }
};

TEST(HttpFileInterface, RequestSequence)
{
    RecordingHttpFile get;
    EXPECT_EQ(0, get.Request(L"http://h/a", nullptr, "x", 0, nullptr, 1));
    EXPECT_EQ((std::vector<std::wstring>{L"request GET http://h/a", L"connect 1", L"send"}), get.calls);

    RecordingHttpFile post;
    EXPECT_EQ(0, post.Request(L"http://h/b", L"agent/1", "abc", -1, nullptr, 0));
    EXPECT_EQ((std::vector<std::wstring>{L"request POST http://h/b", L"data -1",
                                         L"header Content-Type: application/x-www-form-urlencoded; charset=utf-8",
                                         L"header User-Agent: agent/1", L"connect 0", L"send"}),
              post.calls);

    RecordingHttpFile typed;
    EXPECT_EQ(0, typed.Request(L"http://h/c", nullptr, "ab", 2, L"text/plain", 0));
    EXPECT_EQ(L"header Content-Type: text/plain", typed.calls[2]);

    RecordingHttpFile text;
    EXPECT_EQ(0, text.SetSendText(L"\u00E9", 1));
    EXPECT_EQ("\xC3\xA9", text.body);
    EXPECT_EQ(0, text.SetSendText(L"", 1));
    EXPECT_EQ(L"data 0", text.calls.back());
}

TEST(HttpFileInterface, ContentCharsetAndFileFace)
{
    RecordingHttpFile file;
    KString charset(L"keep");
    EXPECT_EQ(1, file.QueryContentCharset(charset));
    const struct
    {
        const wchar_t *type;
        int result;
        const wchar_t *charset;
    } cases[] = {
        {L"text/html; charset=Shift_JIS", 0, L"Shift_JIS"},
        {L"text/html ;CHARSET = utf-8", 0, L"utf-8"},
        {L"text/html", 1, L"keep"},
        {L"text/html; boundary=x; charset=utf-8", 1, L"keep"},
        // A quoted value is the text inside the quotes; a token ends at ';'.
        {L"text/html; charset=\"utf-8\"", 0, L"utf-8"},
        {L"text/html; charset=\"utf-8", 1, L"keep"},
        {L"text/html; charset=utf-8;format=flowed", 0, L"utf-8"},
        {L"text/html; charset=", 1, L"keep"},
    };
    for (const auto &c : cases)
    {
        charset = L"keep";
        file.contentType = c.type;
        EXPECT_EQ(c.result, file.QueryContentCharset(charset)) << c.type;
        EXPECT_EQ(c.charset, Text(charset)) << c.type;
    }
    EXPECT_FALSE(file.IsSeekable());
    EXPECT_EQ(~(uint64_t)0, file.GetLength());
    EXPECT_EQ(~(uint64_t)0, file.Seek(0, 0));
    EXPECT_EQ(~(uint64_t)0, file.GetPosition());
    EXPECT_EQ(1, file.SetEndOfFile());
    EXPECT_EQ(0u, file.Write("x", 1));
    int32_t status = 7;
    EXPECT_EQ(1, file.QueryStatusCode(status));
    EXPECT_EQ(7, status);
}

} // namespace
