// Reader of HTTP responses by the engine's own client (KHttpSimpleClient):
// the bytes a server sent, queued on the client's socket with no connection
// behind it, so that the status line, the header lines and the body (plain
// or chunked) are read from memory and end where the bytes end.  A second
// request on the same client reads whatever follows the first response.
#include "fuzz_text_support.h"

#include "common/kovara/ksys_date_time.h"
#include "win32/kovara/ksys_http_simple_client.h"

#include <cstring>
#include <string>

using Fuzz::FromText;

namespace {

using KSystem::KHttpSimpleClient;
using KSystem::KString;

// A client whose socket receives the given bytes.
class MemoryClient : public KHttpSimpleClient
{
public:
    uint32_t Feed(const Fuzz::Bytes &bytes)
    {
        return bytes.empty() ? 0 : m_socket.QueueReceived(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    bool IsChunked() const { return m_bChunked != 0; }
};

// One response of the seeds, with the body it must deliver.
struct Answer
{
    const char *pszName;
    const char *pszResponse;
    const char *pszBody;
};

const Answer kAnswers[] = {
    {"plain body",
     "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: 11\r\n"
     "Date: Mon, 07 Nov 1994 08:49:37 GMT\r\nLast-Modified: Sunday, 06-Nov-94 08:49:37 GMT\r\n\r\n<a>body</a>",
     "<a>body</a>"},
    {"chunked body",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Type: application/octet-stream\r\n\r\n"
     "5\r\nhello\r\n1A;name=value\r\n abcdefghijklmnopqrstuvwxy\r\n0\r\nTrailer: x\r\n\r\n",
     "hello abcdefghijklmnopqrstuvwxy"},
    {"redirection, lines without colon",
     "HTTP/1.1 302 Found\nLocation: http://example.test/other\nno colon here\n  X-Padded  :   value  \n\n",
     ""},
    {"two chunked responses",
     "HTTP/1.1 204 No Content\r\nTRANSFER-ENCODING: chunked\r\n\r\n0\r\n\r\n"
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     ""},
};

// Reads the body to its end in pieces; the bytes read, at most nCap.
Fuzz::Bytes ReadBody(KHttpSimpleClient &client, size_t nCap, Fuzz::Check &check)
{
    Fuzz::Bytes body;
    uint8_t piece[1001];
    // Every read but the last delivers a byte at least.
    for (size_t nReads = 0; nReads <= nCap + 1; ++nReads) {
        piece[1000] = 0xA5;
        const uint32_t n = client.Read(piece, 1000);
        check.Expect(n <= 1000, "more bytes than asked for");
        check.Expect(piece[1000] == 0xA5, "a byte written past the read");
        if (n == 0 || n > 1000)
            return body;
        body.insert(body.end(), piece, piece + n);
        if (body.size() > nCap) {
            check.Fail(Fuzz::kindResult, "a body longer than the response");
            return body;
        }
    }
    check.Fail(Fuzz::kindHang, "the body never ends");
    return body;
}

class HttpResponseReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "http_response"; }
    uint32_t SeedNumber() const override { return 0x4775; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        for (const Answer &answer : kAnswers)
            seeds.push_back(Fuzz::MakeSeed(answer.pszName, FromText(answer.pszResponse)));
        // A chunked body of many chunk sizes, the coding the client reads in
        // bounded pieces.
        std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (int i = 1; i < 40; i += 7) {
            char size[16];
            std::snprintf(size, sizeof size, "%x\r\n", i * 13);
            chunked += size + std::string(i * 13, static_cast<char>('a' + i % 26)) + "\r\n";
        }
        chunked += "0\r\n\r\n";
        seeds.push_back(Fuzz::MakeSeed("many chunks", FromText(chunked)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        MemoryClient client;
        if (client.SetRequest(L"http://example.test:8080/data/file.xml?x=1", L"GET") != 0) {
            check.Fail(Fuzz::kindResult, "request refused");
            return;
        }
        client.Feed(input);
        const int nResult = client.SendRequest();
        check.Expect(nResult == 0 || nResult == 1 || nResult == 3 || nResult == 6, "result word");
        int32_t nStatus = 0;
        const bool bStatus = client.QueryStatusCode(nStatus) == 0;
        check.Expect(bStatus || nResult == 1, "answered without a status");
        Query(client);
        const Fuzz::Bytes body = ReadBody(client, input.size(), check);
        if (check.Intact()) {
            check.Expect(nResult == 0, "seed's response refused");
            check.Expect(!client.HasBodyError(), "seed's body in error");
            for (const Answer &answer : kAnswers)
                if (input == FromText(answer.pszResponse))
                    check.Expect(body == FromText(answer.pszBody), "seed's body not delivered");
        }
        // The next response on the connection, if any.
        const int nNext = client.SendRequest();
        check.Expect(nNext == 0 || nNext == 1 || nNext == 3 || nNext == 6, "result word of the next response");
        Query(client);
        ReadBody(client, input.size(), check);
    }

private:
    // Every query over what the head held.
    static void Query(MemoryClient &client)
    {
        uint64_t nLength = 0;
        client.QueryContentLength(nLength);
        KString str;
        client.QueryContentType(str);
        client.QueryContentCharset(str);
        client.QueryContentTransferEncoding(str);
        client.QueryHeader(str, L"location");
        KSystem::KDateTime date = {};
        client.QueryContentDate(date);
        client.QueryContentLastModified(date);
    }
};

Fuzz::Registration<HttpResponseReader> s_httpResponse;

} // namespace
