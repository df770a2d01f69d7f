// HTTP file objects against a loopback server that records each request:
// added headers and request bodies as the server sees them, the response
// queries, bodies of error and chunked responses read to their end,
// bodies refused when they do not lie inside their VM block, and restored
// objects that hold no request.
#include <gtest/gtest.h>

#include "common/kovara/ksys_http_file_interface.h"
#include "common/qvxxs/natives/nxs_file_natives.h"
#include "loopback_http_server.h"
#include "native_test_support.h"
#include "tests/support/codec/memory_file_interface.h"
#include "win32/qvxxs/natives/nxs_http_file_object.h"

#include <cstring>
#include <string>

using namespace NXSKovara2;
using codec_test::MemoryFileInterface;
using qvxxs_natives_test::HttpRequest;
using qvxxs_natives_test::LoopbackHttpServer;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;

namespace {

// "/ok": a text with its length and type; "/missing": 404; "/chunked": a
// body in chunks without length or type; anything else: an empty 200.
std::string Respond(const HttpRequest &request)
{
    // Only the request line is searched, so a header cannot select an answer. The paths below are
    // matched with a space on both sides, which keeps "/okay" from matching "/ok".
    const std::string line = request.head.substr(0, request.head.find("\r\n"));
    if (line.find(" /ok ") != std::string::npos)
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
    if (line.find(" /missing ") != std::string::npos)
        return "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
    // Each chunk is its size in hexadecimal and then that many bytes: 6 for "first ", 7 for
    // "second ", 5 for "third", and 0 as the end. Joined they give the 18 bytes "first second
    // third".
    if (line.find(" /chunked ") != std::string::npos)
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
               "6\r\nfirst \r\n7\r\nsecond \r\n5\r\nthird\r\n0\r\n\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Bundles a VM, a server and one HTTP file object, so each fixture starts with an empty request
// list. A test calls Open, then adds headers or a body, then calls Send, and afterwards reads the
// answer and what the server recorded.
class HttpFixture
{
public:
    HttpFixture() : m_server(&Respond), m_hFile(NewHttpFile()) {}

    // The VM takes the new object under a handle, and only that handle is kept; natives reach the
    // object through Ref.
    uint32_t NewHttpFile() { return m.VM().AddObject(nxs_new_object_KSystem_HttpFile(m.Context(), 0), 0).nHandle; }

    // The native with this in slot 0: its result, with no failure text.
    uint64_t Call(NXSKovara2Processor::NativeFunction pfn, std::initializer_list<uint64_t> slots)
    {
        // The check is an EXPECT, so a failure text marks the test as failed but the test goes on
        // with whatever the register holds.
        const wchar_t *pwszText = CallText(pfn, slots);
        EXPECT_EQ(pwszText, nullptr) << "failure text";
        return m.Result();
    }
    const wchar_t *CallText(NXSKovara2Processor::NativeFunction pfn, std::initializer_list<uint64_t> slots)
    {
        // Slot 0 is the object and the remaining seven start as zero, so a call can pass at most
        // seven arguments and may leave out trailing ones.
        uint64_t block[8] = {Ref(m_hFile)};
        size_t i = 1;
        for (uint64_t nSlot : slots)
            block[i++] = nSlot;
        // Overwrites the result of the previous call, so a native that sets none cannot pass on an
        // old status.
        m.Reg(NXSKovara2Processor::registerAcc) = NativeMachine::Sentinel;
        return pfn(m.Context(), block);
    }

    // SetRequest; then Connect and SendRequest: the first failing status.
    uint64_t Open(const wchar_t *pwszPath, const wchar_t *pwszVerb)
    {
        const uint64_t nURL = m.Text(m_server.URL(pwszPath)), nVerb = m.Text(pwszVerb);
        return Call(&nxs_nakedcall_KSystem_HttpFile_SetRequest, {nURL, nVerb});
    }
    uint64_t Send()
    {
        // A nonzero Connect status is returned at once and SendRequest is not tried, so the caller
        // sees the step that failed first.
        if (uint64_t n = Call(&nxs_nakedcall_KSystem_HttpFile_Connect, {1}))
            return n;
        return Call(&nxs_nakedcall_KSystem_HttpFile_SendRequest, {});
    }

    // The body through the file natives' Read, to its end.
    std::string ReadBody()
    {
        const uint64_t nBuffer = m.Allocate(4096);
        std::string body;
        // The bound stops a Read that never reports the end from hanging the test; it still allows
        // 1000 * 4096 bytes, far more than these bodies need.
        for (int i = 0; i < 1000; ++i)
        {
            const uint64_t n = Call(&nxs_nakedcall_KSystem_File_Read, {nBuffer, 4096});
            // Zero is the end of the body. A count above the buffer size cannot be a real length,
            // and using it would read past the block.
            if (n == 0 || n > 4096)
                break;
            // The explicit length keeps zero bytes in the body, which a plain C string append
            // would stop at.
            body.append(reinterpret_cast<const char *>(m.At(nBuffer, static_cast<uint32_t>(n))), n);
        }
        return body;
    }

    uint32_t StatusCode()
    {
        const uint64_t nCode = m.Allocate(4);
        EXPECT_EQ(Call(&nxs_nakedcall_KSystem_HttpFile_QueryStatusCode, {nCode}), 0u);
        return static_cast<uint32_t>(m.Read64(nCode));
    }

    NativeMachine m;
    LoopbackHttpServer m_server;
    uint32_t m_hFile;
};

TEST(HttpFileNatives, GetWithAddedHeadersAndTheResponseQueries)
{
    HttpFixture f;
    ASSERT_EQ(f.Open(L"/ok", L"GET"), 0u);
    EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_HttpFile_AddHeader, {f.m.Text(L"X-First: one")}), 0u);
    EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_HttpFile_AddHeader, {f.m.Text(L"X-Second: two")}), 0u);
    // Refused steps: a line without a colon, a body for a GET.
    EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_HttpFile_AddHeader, {f.m.Text(L"no colon")}), 1u);
    // The 6 bytes are the three UTF-16 units of "abc" and lie inside their block, so the refusal
    // comes from the GET verb and not from the range. Both refusals are status 1 without a failure
    // text, and the request can still be sent.
    EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_HttpFile_SetSendData, {f.m.Text(L"abc"), 6}), 1u);
    ASSERT_EQ(f.Send(), 0u);
    EXPECT_EQ(f.StatusCode(), 200u);

    const uint64_t nLength = f.m.Allocate(8);
    // The fill proves that all 8 bytes are written: a 4-byte write of 5 would leave
    // 0xEEEEEEEE00000005 and fail the comparison.
    memset(f.m.At(nLength, 8), 0xEE, 8);
    EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_HttpFile_QueryContentLength, {nLength}), 0u);
    EXPECT_EQ(f.m.Read64(nLength), 5u);
    // These 16 bytes are a string record and not the text itself, which alone needs 20 bytes in
    // UTF-16.
    const uint64_t nType = f.m.Allocate(16);
    EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_HttpFile_QueryContentType, {nType}), 0u);
    EXPECT_EQ(f.m.ReadVMString(nType), L"text/plain");
    EXPECT_EQ(f.ReadBody(), "hello");

    const std::vector<HttpRequest> requests = f.m_server.Requests();
    // An ASSERT, because the checks below index the first request; it also shows that the refused
    // steps caused no request of their own.
    ASSERT_EQ(requests.size(), 1u);
    // rfind with position 0 can only match at the start, so this is a prefix test. The minor HTTP
    // version is left open.
    EXPECT_EQ(requests[0].head.rfind("GET /ok HTTP/1.", 0), 0u) << requests[0].head;
    // The line breaks on both sides make sure the header is a whole line of its own, with nothing
    // before or after it.
    EXPECT_NE(requests[0].head.find("\r\nX-First: one\r\n"), std::string::npos) << requests[0].head;
    EXPECT_NE(requests[0].head.find("\r\nX-Second: two\r\n"), std::string::npos) << requests[0].head;
    EXPECT_NE(requests[0].head.find("\r\nHost: 127.0.0.1:"), std::string::npos) << requests[0].head;
}

TEST(HttpFileNatives, ErrorAndChunkedResponsesReadToTheirEnd)
{
    // A 404 is still a successful exchange: Send gives 0 and the error shows only in the status
    // code, with its body readable like any other.
    struct Case
    {
        const wchar_t *pwszPath;
        uint32_t nStatus;
        const char *pszBody;
    } cases[] = {{L"/missing", 404, "not found"}, {L"/chunked", 200, "first second third"}};
    for (const Case &c : cases)
    {
        // A new fixture for each case, so neither the object nor the server carries anything over.
        HttpFixture f;
        ASSERT_EQ(f.Open(c.pwszPath, L"GET"), 0u);
        ASSERT_EQ(f.Send(), 0u);
        EXPECT_EQ(f.StatusCode(), c.nStatus);
        EXPECT_EQ(f.ReadBody(), c.pszBody);
        // No type header: a failure status, the record untouched.
        const uint64_t nType = f.m.Allocate(16);
        memset(f.m.At(nType, 16), 0x33, 16);
        EXPECT_NE(f.Call(&nxs_nakedcall_KSystem_HttpFile_QueryContentType, {nType}), 0u);
        for (uint32_t i = 0; i < 16; ++i)
            EXPECT_EQ(f.m.At(nType, 16)[i], 0x33);
    }
}

TEST(HttpFileNatives, PostSendsExactlyTheBodyFromVMMemory)
{
    HttpFixture f;
    // 102,400 bytes, 25 times the 4096-byte buffer used for reading, so a body cut to a small
    // fixed size would be noticed.
    const uint32_t nSize = 100 * 1024;
    const uint64_t nData = f.m.Allocate(nSize);
    uint8_t *pData = f.m.At(nData, nSize);
    std::string expected(nSize, '\0');
    // Fills the VM block and the expected copy together. The product wraps at 32 bits and its top
    // byte is taken: i = 0, 1, 2 give 0x00, 0x9E, 0x3C. The zero at the very start would show a
    // body that was treated as zero-terminated.
    for (uint32_t i = 0; i < nSize; ++i)
        expected[i] = static_cast<char>(pData[i] = static_cast<uint8_t>((i * 2654435761u) >> 24));
    ASSERT_EQ(f.Open(L"/post", L"POST"), 0u);
    EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_HttpFile_SetSendData, {nData, nSize}), 0u);
    ASSERT_EQ(f.Send(), 0u);
    EXPECT_EQ(f.StatusCode(), 200u);
    const std::vector<HttpRequest> requests = f.m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].head.rfind("POST /post HTTP/1.", 0), 0u);
    // Compared inside EXPECT_TRUE so that a mismatch prints the received size and not two bodies
    // of 100 KiB.
    EXPECT_TRUE(requests[0].body == expected) << requests[0].body.size() << " bytes received";
}

TEST(HttpFileNatives, BodiesOutsideTheirBlockAreRefusedAndNothingIsSent)
{
    // The block's bytes end without a zero: neither a count past the end
    // nor a zero-terminated body may read beyond it.
    const uint32_t nBlock = 64;
    // 65 is one byte past the 64-byte block. 0xFFFFFFFF asks for a zero-terminated body, and 64
    // times 'x' holds no zero to end it. The null address comes with a small count, so that only
    // the address can be the cause.
    struct Case
    {
        bool bNullAddress;
        uint64_t nSize;
    } cases[] = {{false, nBlock + 1}, {false, 0xFFFFFFFFull}, {true, 4}};
    for (const Case &c : cases)
    {
        HttpFixture f;
        const uint64_t nData = f.m.Allocate(nBlock);
        memset(f.m.At(nData, nBlock), 'x', nBlock);
        ASSERT_EQ(f.Open(L"/post", L"POST"), 0u);
        // Uses CallText, since Call would count the expected failure text as an error.
        EXPECT_STREQ(f.CallText(&nxs_nakedcall_KSystem_HttpFile_SetSendData, {c.bNullAddress ? 0 : nData, c.nSize}),
                     L"invalid pointer for pData at HttpFile::SetSendData")
            << c.nSize;
        // The refusal leaves the object usable: the request still goes out, and the server must
        // see it with an empty body, not with part of the refused bytes.
        ASSERT_EQ(f.Send(), 0u);
        const std::vector<HttpRequest> requests = f.m_server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].body, "") << c.nSize;
    }
    // A zero inside the block ends a zero-terminated body.
    HttpFixture f;
    const uint64_t nData = f.m.Allocate(16);
    // Copies 4 + 1 + 4 = 9 bytes, thus both words with the zero between them. The body must stop
    // at that zero, so "rest" must not reach the server.
    memcpy(f.m.At(nData, 16), "body\0rest", 9);
    ASSERT_EQ(f.Open(L"/post", L"POST"), 0u);
    EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_HttpFile_SetSendData, {nData, 0xFFFFFFFFull}), 0u);
    ASSERT_EQ(f.Send(), 0u);
    ASSERT_EQ(f.m_server.Requests().size(), 1u);
    EXPECT_EQ(f.m_server.Requests()[0].body, "body");
}

// Saves an object and restores the state into the same object, then calls its natives: each must
// report an invalid this pointer, although the handle is still valid.
TEST(HttpFileNatives, ARestoredObjectHoldsNoRequest)
{
    NativeMachine m;
    HttpFileObject *pObject = static_cast<HttpFileObject *>(nxs_new_object_KSystem_HttpFile(m.Context(), 0));
    const uint32_t hFile = m.VM().AddObject(pObject, 0).nHandle;
    EXPECT_STREQ(pObject->GetVMClassName(), L"KSystem::HttpFile");
    EXPECT_NE(pObject->DynamicCast(&KSystem::KHttpFileInterface::m_RuntimeClass), nullptr);
    MemoryFileInterface stream;
    ASSERT_EQ(pObject->SaveState(&stream, &m.VM(), m.Context()), 0);
    // SaveState leaves the stream behind the bytes it wrote, so it has to go back to the start
    // before the restore.
    stream.Seek(0, 0);
    ASSERT_EQ(pObject->RestoreState(&stream, &m.VM(), m.Context()), 0);
    // Pairs each native with the method name its failure text must end in, so a native that
    // reports under another method's name fails too.
    struct Native
    {
        NXSKovara2Processor::NativeFunction pfn;
        const wchar_t *pwszMethod;
    } natives[] = {
        {&nxs_nakedcall_KSystem_HttpFile_SetRequest, L"SetRequest"},
        {&nxs_nakedcall_KSystem_HttpFile_SetSendData, L"SetSendData"},
        {&nxs_nakedcall_KSystem_HttpFile_AddHeader, L"AddHeader"},
        {&nxs_nakedcall_KSystem_HttpFile_Connect, L"Connect"},
        {&nxs_nakedcall_KSystem_HttpFile_SendRequest, L"SendRequest"},
        {&nxs_nakedcall_KSystem_HttpFile_QueryStatusCode, L"QueryStatusCode"},
        {&nxs_nakedcall_KSystem_HttpFile_QueryContentLength, L"QueryContentLength"},
        {&nxs_nakedcall_KSystem_HttpFile_QueryContentType, L"QueryContentType"},
        {&nxs_nakedcall_KSystem_HttpFile_QueryContentTransferEncoding, L"QueryContentTransferEncoding"},
        {&nxs_nakedcall_KSystem_HttpFile_QueryContentDate, L"QueryContentDate"},
        {&nxs_nakedcall_KSystem_HttpFile_QueryContentLastModified, L"QueryContentLastModified"},
    };
    for (const Native &n : natives)
    {
        const std::wstring expected = std::wstring(L"invalid this pointer at HttpFile::") + n.pwszMethod;
        // The zero arguments show that the object is checked first: SetSendData also refuses a
        // null address, but with the text "invalid pointer for pData", which would not match here.
        const wchar_t *pwszText = m.Call(n.pfn, {Ref(hFile), 0, 0});
        // A null return becomes "(none)", because a std::wstring must not be built from a null
        // pointer; a native that wrongly succeeds then fails the comparison in readable form.
        EXPECT_EQ(std::wstring(pwszText != nullptr ? pwszText : L"(none)"), expected);
        // A native that fails with a text must leave the result register alone.
        EXPECT_EQ(m.Result(), NativeMachine::Sentinel);
    }
}

} // namespace
