// Socket objects on 127.0.0.1 against peers of the test's own: binding,
// listening and accepting, connecting, 1 MiB each way over the file
// natives, datagrams with and without the sender's address, polls (their
// time-outs as the system's wait receives them, through the select seam),
// and the address texts.
#include <gtest/gtest.h>

#include "base/nsl_win32.h"

#include <winsock2.h>

#include "common/qvxxs/natives/nxs_file_natives.h"
#include "loopback_http_server.h"
#include "native_test_support.h"
#include "tests/support/codec/memory_file_interface.h"
#include "win32/kovara/ksys_socket.h"
#include "win32/qvxxs/natives/nxs_socket_object.h"

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace NXSKovara2;
using codec_test::MemoryFileInterface;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;

namespace {

// Each test makes its own, so sockets, VM memory and handles are not shared between cases. The
// natives are called directly with a hand-built argument block; the raw Winsock helpers below play
// the other end.
class SocketFixture
{
public:
    SocketFixture()
    {
        // Winsock refuses socket calls until it has been started. It counts starts per process, so
        // each fixture pairs this one with the WSACleanup of its destructor.
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~SocketFixture() { WSACleanup(); }

    uint32_t NewSocket() { return m.VM().AddObject(nxs_new_object_KSystem_Socket(m.Context(), 0), 0).nHandle; }
    KSystem::KSocket *SocketOf(uint32_t hSocket)
    {
        // The handle must name a live socket object: the lookup result is used without a test, and
        // the cast gives the C++ side behind the VM object for checks that no native answers, such
        // as the local port.
        Object *pObject = m.VM().LookupObject(hSocket);
        return static_cast<KSystem::KSocket *>(pObject->DynamicCast(&KSystem::KSocket::m_RuntimeClass));
    }

    // Returns what the native returns: null when it ran through, else its failure text. Cases that
    // expect a text call this directly; those that expect a result use Call.
    const wchar_t *CallText(NXSKovara2Processor::NativeFunction pfn, uint32_t hSocket,
                            std::initializer_list<uint64_t> slots)
    {
        // Slot 0 is the object's reference, the arguments follow from slot 1, and unset slots are
        // zero. The block has room for seven arguments at most.
        uint64_t block[8] = {Ref(hSocket)};
        size_t i = 1;
        for (uint64_t nSlot : slots)
            block[i++] = nSlot;
        // The accumulator gets a known value first, so that a native which stores no result can be
        // told from one that answers 0. The Close check relies on this.
        m.Reg(NXSKovara2Processor::registerAcc) = NativeMachine::Sentinel;
        return pfn(m.Context(), block);
    }
    uint64_t Call(NXSKovara2Processor::NativeFunction pfn, uint32_t hSocket, std::initializer_list<uint64_t> slots)
    {
        // A failure text is reported here without ending the test; the value returned is then
        // whatever the accumulator holds.
        EXPECT_EQ(CallText(pfn, hSocket, slots), nullptr);
        return m.Result();
    }

    // A socket bound on 127.0.0.1 at a port the system chooses.
    uint32_t Bound(uint32_t nType)
    {
        const uint32_t hSocket = NewSocket();
        // The leading 0 is the port, left to the system. Type 0 is used below for streams and type
        // 1 for datagrams.
        EXPECT_EQ(Call(&nxs_nakedcall_KSystem_Socket_Create, hSocket, {0, nType, m.Text(L"127.0.0.1")}), 0u);
        return hSocket;
    }

    // A 16-byte IPv4 socket address of 127.0.0.1 and the port in VM memory.
    uint64_t LoopbackAddress(int nPort)
    {
        const uint64_t nAddress = m.Allocate(16);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        // Port and address are stored in network byte order, as a sockaddr_in requires, and the 16
        // bytes copied below are the whole structure.
        address.sin_port = htons(static_cast<u_short>(nPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        memcpy(m.At(nAddress, 16), &address, 16);
        return nAddress;
    }

    NativeMachine m;
};

// Repeatable test bytes: the low 32 bits of the product are cut down to their top byte. Index 0
// gives 0x9E with seed 1 and 0x53 with seed 7, so data echoed back would not pass for the other
// direction's data.
std::string Pattern(size_t nBytes, uint32_t nSeed)
{
    std::string bytes(nBytes, '\0');
    for (size_t i = 0; i < nBytes; ++i)
        bytes[i] = static_cast<char>(((i + nSeed) * 2654435761u) >> 24);
    return bytes;
}

bool SendAll(SOCKET s, const std::string &bytes)
{
    for (size_t nSent = 0; nSent < bytes.size();)
    {
        // A stream send may take fewer bytes than offered, hence the loop over the rest.
        const int n = send(s, bytes.data() + nSent, static_cast<int>(bytes.size() - nSent), 0);
        if (n <= 0)
            return false;
        nSent += static_cast<size_t>(n);
    }
    return true;
}

std::string ReceiveAll(SOCKET s, size_t nBytes)
{
    std::string bytes;
    char chunk[65536];
    while (bytes.size() < nBytes)
    {
        // The request is not cut to the bytes still missing, so the result can be longer than
        // nBytes if the sender goes on. The peers here stop at the agreed count. A closed
        // connection, an error or a time-out gives a shorter result.
        const int n = recv(s, chunk, sizeof(chunk), 0);
        if (n <= 0)
            break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    return bytes;
}

// A raw client or server end on a thread of its own; a receive gives up
// after 20 s so that a failing case cannot hang the executable.
SOCKET PeerSocket()
{
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const DWORD nTimeout = 20000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&nTimeout), sizeof(nTimeout));
    return s;
}

// The file natives' transfers of the whole count.
std::string VMReceive(SocketFixture &f, uint32_t hSocket, size_t nBytes)
{
    // One 64 KiB buffer in VM memory serves all rounds, so each part is copied out before the next
    // read overwrites it. A mebibyte takes at least 16 rounds.
    const uint32_t nChunk = 65536;
    const uint64_t nBuffer = f.m.Allocate(nChunk);
    std::string bytes;
    while (bytes.size() < nBytes)
    {
        const uint64_t n = f.Call(&nxs_nakedcall_KSystem_File_Read, hSocket, {nBuffer, nChunk});
        // Zero ends the transfer. A value above the chunk size is no byte count, and using it as
        // one would reach past the VM buffer.
        if (n == 0 || n > nChunk)
            break;
        bytes.append(reinterpret_cast<const char *>(f.m.At(nBuffer, static_cast<uint32_t>(n))), n);
    }
    return bytes;
}

bool VMSend(SocketFixture &f, uint32_t hSocket, const std::string &bytes)
{
    // The data goes into VM memory once; later rounds only move the start address on by what was
    // already taken, since a write may be partial.
    const uint64_t nData = f.m.Allocate(static_cast<uint32_t>(bytes.size()));
    memcpy(f.m.At(nData, static_cast<uint32_t>(bytes.size())), bytes.data(), bytes.size());
    for (size_t nSent = 0; nSent < bytes.size();)
    {
        const uint64_t n = f.Call(&nxs_nakedcall_KSystem_File_Write, hSocket,
                                  {nData + nSent, static_cast<uint32_t>(bytes.size() - nSent)});
        if (n == 0)
            return false;
        nSent += n;
    }
    return true;
}

TEST(SocketNatives, CreateBindsOnADottedAddressOnly)
{
    SocketFixture f;
    const uint32_t hBound = f.Bound(0);
    // Port 0 was asked for, so a non-zero local port shows that the bind took place.
    EXPECT_NE(f.SocketOf(hBound)->GetLocalPort(), 0);
    // Not dotted decimal: 1, the socket open and unbound.
    for (const wchar_t *pwszAddress : {L"localhost", L"127.0.0.256", L"127.0.0"})
    {
        const uint32_t hSocket = f.NewSocket();
        EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_Socket_Create, hSocket, {0, 0, f.m.Text(pwszAddress)}), 1u);
        EXPECT_TRUE(f.SocketOf(hSocket)->IsOpen());
        EXPECT_EQ(f.SocketOf(hSocket)->GetLocalPort(), 0);
    }
    // Close leaves the result words; a closed socket polls as none.
    EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_Socket_Close, hBound, {}), NativeMachine::Sentinel);
    EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_Socket_Poll, hBound, {0, 0}), 16u);
    const uint64_t nBuffer = f.m.Allocate(8);
    // The buffer is valid and the size is not zero, so the 1 comes from the closed socket and not
    // from an argument check.
    EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_Socket_SendTo, hBound, {nBuffer, 8, 0, 0}), 1u);
}

TEST(SocketNatives, ListenAcceptAndAMebibyteEachWay)
{
    SocketFixture f;
    const uint32_t hListen = f.Bound(0), hConnection = f.NewSocket();
    // The port is read before the peer thread starts, because the thread connects to it.
    const int nPort = f.SocketOf(hListen)->GetLocalPort();
    ASSERT_EQ(f.Call(&nxs_nakedcall_KSystem_Socket_Listen, hListen, {4}), 0u);
    // No client yet: 1 and the record as it was.
    const uint64_t nRecord = f.m.Allocate(16);
    // A fill pattern that no address text would leave, so that a single byte written by the
    // failing call shows up.
    memset(f.m.At(nRecord, 16), 0x44, 16);
    EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_Socket_GetAcceptedCleintIP, hListen, {nRecord}), 1u);
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(f.m.At(nRecord, 16)[i], 0x44);
    // The later call stores a string in this record, which therefore starts from zeros again and
    // not from the fill bytes.
    memset(f.m.At(nRecord, 16), 0, 16);

    const size_t nBytes = 1 << 20;
    const std::string toPeer = Pattern(nBytes, 1), toVM = Pattern(nBytes, 7);
    std::string received;
    // Listen has already succeeded, so a connection made before Accept waits in the system's
    // queue. Until the join, only this thread touches received.
    std::thread peer([&] {
        const SOCKET s = PeerSocket();
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(nPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
        {
            // The peer reads first because the VM side writes first. If both ends sent a mebibyte
            // before reading, full socket buffers could block them both.
            received = ReceiveAll(s, nBytes);
            SendAll(s, toVM);
        }
        closesocket(s);
    });
    // A null connection object is refused before a client is taken: the peer connects just once,
    // and the next Accept still gets it.
    EXPECT_STREQ(f.CallText(&nxs_nakedcall_KSystem_Socket_Accept, hListen, {0}),
                 L"invalid object pointer at Socket::Accept");
    // The outcome is kept in a flag instead of asserted, since a fatal assertion would leave the
    // function with a joinable thread, and destroying that terminates the process.
    const bool bAccepted = f.Call(&nxs_nakedcall_KSystem_Socket_Accept, hListen, {Ref(hConnection)}) == 0;
    EXPECT_TRUE(bAccepted);
    if (bAccepted)
    {
        EXPECT_TRUE(VMSend(f, hConnection, toPeer));
        // Compared inside EXPECT_TRUE so that a mismatch does not print a mebibyte of binary data.
        EXPECT_TRUE(VMReceive(f, hConnection, nBytes) == toVM);
    }
    peer.join();
    EXPECT_TRUE(received == toPeer) << received.size() << " bytes received";
    // The listening socket still knows its last client although the peer has closed its end.
    EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_Socket_GetAcceptedCleintIP, hListen, {nRecord}), 0u);
    EXPECT_EQ(f.m.ReadVMString(nRecord), L"127.0.0.1");
    // The address 0 wants no text.
    EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_Socket_GetAcceptedCleintIP, hListen, {0}), 0u);
    EXPECT_STREQ(f.CallText(&nxs_nakedcall_KSystem_Socket_GetAcceptedCleintIP, hListen, {0x07FFFFF000000000ull}),
                 L"invalid pointer for strAddress at Socket::GetAcceptedCleintIP");
}

TEST(SocketNatives, ConnectToAPeerAndPollForItsData)
{
    SocketFixture f;
    int nPort = 0;
    const SOCKET listener = qvxxs_natives_test::ListenOnLoopback(2, &nPort);
    ASSERT_NE(listener, INVALID_SOCKET);

    // The peer waits for one byte from the VM before it answers, so that a
    // poll of a quiet socket comes first.
    std::thread peer([&] {
        // The wait for the VM's connection is limited to 20 s, so the join below returns even if
        // Connect fails.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(listener, &set);
        timeval bound = {20, 0};
        const SOCKET s =
            select(0, &set, nullptr, nullptr, &bound) > 0 ? accept(listener, nullptr, nullptr) : INVALID_SOCKET;
        if (s != INVALID_SOCKET)
        {
            if (ReceiveAll(s, 1) == "?")
                SendAll(s, "answer");
            // Holds the connection open until the VM has polled and read the answer; the "!" sent
            // at the end releases it.
            ReceiveAll(s, 1);
            closesocket(s);
        }
    });
    const uint32_t hClient = f.NewSocket();
    // The socket has not been through Create yet, so the address pointer is checked before the
    // socket's state.
    EXPECT_STREQ(f.CallText(&nxs_nakedcall_KSystem_Socket_Connect, hClient, {0x07FFFFF000000000ull, 1}),
                 L"invalid pointer for pwszHostAddress at Socket::Connect");
    // With the address 0 Create opens the socket without binding it, which a client needs no more
    // than.
    ASSERT_EQ(f.Call(&nxs_nakedcall_KSystem_Socket_Create, hClient, {0, 0, 0}), 0u);
    const bool bConnected = f.Call(&nxs_nakedcall_KSystem_Socket_Connect, hClient,
                                   {f.m.Text(L"127.0.0.1"), static_cast<uint64_t>(nPort)}) == 0;
    EXPECT_TRUE(bConnected);
    if (bConnected)
    {
        // Flags 0 watch both directions: a connected stream is writable.
        EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_Socket_Poll, hClient, {0, 0}), 2u);
        // Flag 1 asks for readability only. The peer is still waiting for its byte, so the 20 ms
        // run out and nothing is reported.
        EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_Socket_Poll, hClient, {1, 20}), 0u);
        EXPECT_TRUE(VMSend(f, hClient, "?"));
        // Without limit: back once the peer's answer is there.
        EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_Socket_Poll, hClient, {1, ~0ull}), 1u);
        // Readable is 1 and writable is 2, together 3. Polling consumes nothing, so the answer is
        // still there for the read that follows.
        EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_Socket_Poll, hClient, {0, 0}), 3u);
        EXPECT_EQ(VMReceive(f, hClient, 6), "answer");
        VMSend(f, hClient, "!");
    }
    peer.join();
    closesocket(listener);
    // Nobody listens any more: the connection fails.
    const uint32_t hRefused = f.NewSocket();
    ASSERT_EQ(f.Call(&nxs_nakedcall_KSystem_Socket_Create, hRefused, {0, 0, 0}), 0u);
    EXPECT_EQ(
        f.Call(&nxs_nakedcall_KSystem_Socket_Connect, hRefused, {f.m.Text(L"127.0.0.1"), static_cast<uint64_t>(nPort)}),
        4u);
}

TEST(SocketNatives, DatagramsWithAndWithoutTheSender)
{
    SocketFixture f;
    // The sender is bound as well, which gives it a known port to compare with the address that
    // the receiver reports.
    const uint32_t hReceiver = f.Bound(1), hSender = f.Bound(1);
    const uint64_t nTo = f.LoopbackAddress(f.SocketOf(hReceiver)->GetLocalPort());
    const uint64_t nData = f.m.Text(L"datagram");
    const uint64_t nBuffer = f.m.Allocate(64), nFrom = f.m.Allocate(16), nLength = f.m.Allocate(4);
    for (bool bSender : {true, false})
    {
        // Eight characters and the terminator at two bytes each make the 18 bytes.
        ASSERT_EQ(f.Call(&nxs_nakedcall_KSystem_Socket_SendTo, hSender, {nData, 18, nTo, 16}), 18u);
        // Cleared in each round, so that an address left from the first round cannot be mistaken
        // for one written in the second.
        memset(f.m.At(nFrom, 16), 0, 16);
        // The length goes both ways: the room for the address on entry, the size of the stored
        // address on return.
        const uint32_t nLengthValue = 16;
        memcpy(f.m.At(nLength, 4), &nLengthValue, 4);
        EXPECT_EQ(
            f.Call(&nxs_nakedcall_KSystem_Socket_ReceiveFrom, hReceiver, {nBuffer, 64, nFrom, bSender ? nLength : 0}),
            18u);
        EXPECT_EQ(memcmp(f.m.At(nBuffer, 18), f.m.At(nData, 18), 18), 0);
        sockaddr_in from;
        memcpy(&from, f.m.At(nFrom, 16), 16);
        if (bSender)
        {
            EXPECT_EQ(f.m.At(nLength, 4)[0], 16);
            EXPECT_EQ(from.sin_family, AF_INET);
            EXPECT_EQ(ntohs(from.sin_port), f.SocketOf(hSender)->GetLocalPort());
            EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        }
        else
        {
            // The second round passes a usable address buffer but no length, and then nothing may
            // be written to the buffer.
            EXPECT_EQ(from.sin_family, 0);
        }
    }
    // Size 0: 0 at once, whatever the addresses.
    const uint64_t nBad = 0x07FFFFF000000000ull;
    EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_Socket_ReceiveFrom, hReceiver, {nBad, 0, nBad, nBad}), 0u);
    EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_Socket_SendTo, hSender, {nBad, 0, nBad, 16}), 0u);
    // The buffer has 64 bytes, so a size of 1 MiB fails on the range although the start address is
    // good.
    EXPECT_STREQ(f.CallText(&nxs_nakedcall_KSystem_Socket_ReceiveFrom, hReceiver, {nBuffer, 1u << 20, 0, 0}),
                 L"invalid buffer pointer at Socket::ReceiveFrom");
    EXPECT_STREQ(f.CallText(&nxs_nakedcall_KSystem_Socket_SendTo, hSender, {nBad, 4, nTo, 16}),
                 L"invalid buffer pointer at Socket::SendTo");
}

// The waits handed to the system, each answered "nothing ready".
std::vector<std::pair<long, long>> g_waits;

int RecordWait(void *, void *, long nSeconds, long nMicroseconds)
{
    // The answer 0 means "timed out", so Poll goes on to its next round if time is left; the list
    // therefore shows every round in order.
    g_waits.emplace_back(nSeconds, nMicroseconds);
    return 0;
}

TEST(SocketNatives, PollTimeOutsAreSplitIntoSecondsAndMicroseconds)
{
    SocketFixture f;
    const uint32_t hSocket = f.Bound(1);
    struct Case
    {
        uint64_t nMilliseconds;
        // Seconds and microseconds of each expected wait: 2500 ms is 2 s and 500 x 1000 us. The
        // 5000000000 ms case exceeds 32 bits; cut to them it would become 705032704 ms. The last
        // case needs two full rounds of 2147483647 s and one of 1.5 s.
        std::vector<std::pair<long, long>> waits;
    } cases[] = {
        {0, {{0, 0}}},
        {999, {{0, 999000}}},
        {2500, {{2, 500000}}},
        {5000000000ull, {{5000000, 0}}},
        // Beyond the longest wait the system takes: in rounds.
        {2 * 2147483647000ull + 1500, {{2147483647, 0}, {2147483647, 0}, {1, 500000}}},
    };
    // The hook is static and would affect later tests, so the previous one is put back at the end.
    // The loop uses only non-fatal checks and so always gets there.
    const SocketObject::SelectHook pfnBefore = SocketObject::SetSelectHook(&RecordWait);
    for (const Case &c : cases)
    {
        g_waits.clear();
        EXPECT_EQ(f.Call(&nxs_nakedcall_KSystem_Socket_Poll, hSocket, {1, c.nMilliseconds}), 0u);
        EXPECT_EQ(g_waits, c.waits) << c.nMilliseconds;
    }
    SocketObject::SetSelectHook(pfnBefore);
}

TEST(SocketNatives, LocalMachineAddressAndRestoredObjects)
{
    SocketFixture f;
    const uint64_t nRecord = f.m.Allocate(16);
    // This native has no object: the record is in slot 0, where the others take their reference.
    ASSERT_EQ(f.m.Call(&nxs_nakedcall_KSystem_Socket_GetLocalMachineIP, {nRecord}), nullptr);
    // Routes differ between machines: a dotted address or 1.
    if (f.m.Result() == 0)
    {
        const std::wstring text = f.m.ReadVMString(nRecord);
        EXPECT_EQ(std::count(text.begin(), text.end(), L'.'), 3) << std::string(text.begin(), text.end());
    }
    else
    {
        EXPECT_EQ(f.m.Result(), 1u);
    }
    EXPECT_STREQ(f.m.Call(&nxs_nakedcall_KSystem_Socket_GetLocalMachineIP, {0x07FFFFF000000000ull}),
                 L"invalid pointer for strAddrIP at Socket::GetLocalMachineIP");

    const uint32_t hSocket = f.Bound(0);
    Object *pObject = f.m.VM().LookupObject(hSocket);
    EXPECT_STREQ(pObject->GetVMClassName(), L"KSystem::Socket");
    MemoryFileInterface stream;
    ASSERT_EQ(pObject->SaveState(&stream, &f.m.VM(), f.m.Context()), 0);
    // Back to the start, so the restore reads what was just saved.
    stream.Seek(0, 0);
    ASSERT_EQ(pObject->RestoreState(&stream, &f.m.VM(), f.m.Context()), 0);
    // A restored object no longer counts as a socket for the natives: they answer the text for a
    // bad object instead of a result, and the next check shows that Create does not bring it back
    // either.
    EXPECT_STREQ(f.CallText(&nxs_nakedcall_KSystem_Socket_Poll, hSocket, {0, 0}),
                 L"invalid this pointer at Socket::Poll");
    EXPECT_STREQ(f.CallText(&nxs_nakedcall_KSystem_Socket_Create, hSocket, {0, 0, 0}),
                 L"invalid this pointer at Socket::Create");
}

} // namespace
