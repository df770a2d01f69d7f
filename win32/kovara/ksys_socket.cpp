// The IPv4 socket over Windows Sockets 1.1 (wsock32).
#include "win32/kovara/ksys_socket.h"

#include "base/nsl_processor.h"
#include "base/nsl_win32.h"

#include <winsock.h>

// Wraps one Windows Sockets handle in blocking calls that answer failures with a status word or a
// byte count of 0. Create, or Accept on a listening socket, fills m_socket; Connect, Listen, Poll
// and the transfer calls test it against NoSocket before they use it, and Close puts NoSocket
// back. A client calls Create and then Connect; a server calls Create, Listen and Accept in that
// order. Read and Write pass stream requests on to Receive and Send.
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KSocket, KSystem::KFileInterface)

namespace KSystem {

namespace {

static_assert(sizeof(uintptr_t) == sizeof(SOCKET), "the handle field holds a SOCKET");

// The empty mark has all bits set, since Windows Sockets does not reserve 0 as an invalid handle;
// testing m_socket against 0 would be wrong.
const uintptr_t NoSocket = static_cast<uintptr_t>(INVALID_SOCKET);

// The outside address whose route GetLocalMachineIP asks for: a
// documentation range, to which nothing is ever sent.
const char LocalRouteProbe[] = "198.51.100.1";

// The select time-out of a wait without limit, repeated until something
// happens.
const long PollStepMilliseconds = 10;

// Four decimal parts of at most 255 separated by dots, nothing else: the
// address in network order.
bool ParseDottedAddress(const char *pszText, uint32_t &nAddress)
{
    uint32_t nValue = 0;
    const char *p = pszText;
    for (int nPart = 0; nPart < 4; ++nPart)
    {
        if (nPart > 0)
        {
            if (*p != '.')
                return false;
            ++p;
        }
        if (*p < '0' || *p > '9')
            return false;
        uint32_t nByte = 0;
        int nDigits = 0;
        while (*p >= '0' && *p <= '9')
        {
            nByte = nByte * 10 + static_cast<uint32_t>(*p - '0');
            // The digit limit also refuses padded parts such as 0001, whose value alone would
            // pass, and checking after each digit keeps nByte far from overflow. A leading zero
            // does not mean octal: 010 is 10.
            if (++nDigits > 3 || nByte > 255)
                return false;
            ++p;
        }
        nValue = (nValue << 8) | nByte;
    }
    if (*p != 0)
        return false;
    nAddress = htonl(nValue);
    return true;
}

// The text in the ANSI code page; false for null or when it cannot be
// converted.
bool ToAnsi(const wchar_t *pwszText, KArray<char> &arrayText)
{
    if (pwszText == nullptr)
        return false;
    // Length -1 makes the count include the closing null, so an empty text still needs 1 byte and
    // the result can be used as a C string.
    const int nBytes = ::WideCharToMultiByte(CP_ACP, 0, pwszText, -1, nullptr, 0, nullptr, nullptr);
    if (nBytes <= 0 || arrayText.Resize(static_cast<uint32_t>(nBytes)) != 0)
        return false;
    return ::WideCharToMultiByte(CP_ACP, 0, pwszText, -1, arrayText.GetBuffer(), nBytes, nullptr, nullptr) > 0;
}

// The dotted text of an IPv4 address in network order.
void SetDottedText(KString &strAddress, uint32_t nAddress)
{
    in_addr address;
    address.s_addr = nAddress;
    const char *psz = ::inet_ntoa(address);
    if (psz != nullptr)
        strAddress = psz;
}

} // namespace

KSocket::KSocket() : m_socket(NoSocket) {}

KSocket::~KSocket()
{
    // The qualified call runs this class's Close; in a destructor an override in a derived class
    // is already out of reach.
    KSocket::Close();
}

bool KSocket::IsOpen() const
{
    return m_socket != NoSocket;
}

int KSocket::Create(int nPort, int nKind, const wchar_t *pwszAddress)
{
    Close();
    const SOCKET s = ::socket(AF_INET, nKind == kindDatagram ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (s == INVALID_SOCKET)
        return 1;
    // The handle is stored before the address and port are checked, so after a return of 1 IsOpen
    // can still be true; the next Close or Create releases it.
    m_socket = static_cast<uintptr_t>(s);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (pwszAddress != nullptr)
    {
        KArray<char> arrayText;
        uint32_t nAddress = 0;
        if (!ToAnsi(pwszAddress, arrayText) || !ParseDottedAddress(arrayText.GetBuffer(), nAddress))
            return 1;
        address.sin_addr.s_addr = nAddress;
    }
    // A port the record cannot hold would bind some other port.
    if (nPort < 0 || nPort > 0xFFFF)
        return 1;
    address.sin_port = htons(static_cast<u_short>(nPort));
    if (::bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == SOCKET_ERROR)
        return 1;
    return 0;
}

void KSocket::Close()
{
    if (m_socket == NoSocket)
        return;
    ::closesocket(static_cast<SOCKET>(m_socket));
    m_socket = NoSocket;
}

int KSocket::Connect(const wchar_t *pwszHost, int nPort)
{
    if (m_socket == NoSocket)
        return 1;
    KArray<char> arrayHost;
    if (!ToAnsi(pwszHost, arrayHost) || nPort < 0 || nPort > 0xFFFF)
        return 1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(nPort));
    uint32_t nAddress = 0;
    if (!ParseDottedAddress(arrayHost.GetBuffer(), nAddress))
    {
        const hostent *pHost = ::gethostbyname(arrayHost.GetBuffer());
        if (pHost == nullptr || pHost->h_addrtype != AF_INET || pHost->h_length != 4 ||
            pHost->h_addr_list == nullptr || pHost->h_addr_list[0] == nullptr)
            return 1;
        // The host record belongs to Windows Sockets, which may reuse it on a later call, so the
        // address is copied out at once. It is already in network order and needs no htonl.
        nslMoveMemory(&nAddress, pHost->h_addr_list[0], 4);
    }
    address.sin_addr.s_addr = nAddress;
    if (::connect(static_cast<SOCKET>(m_socket), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) ==
        SOCKET_ERROR)
        return 4;
    return 0;
}

int KSocket::Listen(int nBacklog)
{
    if (m_socket == NoSocket)
        return 1;
    return ::listen(static_cast<SOCKET>(m_socket), nBacklog) == SOCKET_ERROR ? 4 : 0;
}

int KSocket::Accept(KSocket *pTarget)
{
    if (m_socket == NoSocket || pTarget == nullptr)
        return 1;
    // The target is emptied before the wait, so it holds no socket if accept fails.
    pTarget->Close();
    sockaddr_in address = {};
    int nLength = sizeof(address);
    const SOCKET s = ::accept(static_cast<SOCKET>(m_socket), reinterpret_cast<sockaddr *>(&address), &nLength);
    if (s == INVALID_SOCKET)
        return 1;
    pTarget->m_socket = static_cast<uintptr_t>(s);
    // The text goes to the listening socket, not to the target. Close does not clear it, so it can
    // still be read after the listener is closed.
    SetDottedText(m_strAddress, address.sin_addr.s_addr);
    pTarget->OnAccepted();
    return 0;
}

long long KSocket::Poll(long long nFlags, long long nMilliseconds)
{
    if (m_socket == NoSocket)
        return pollNoSocket;
    const SOCKET s = static_cast<SOCKET>(m_socket);
    // A nonzero flag word with neither bit, such as 4, selects no set at all; select refuses such
    // a call and the result is pollFailed.
    const bool bRead = nFlags == 0 || (nFlags & pollReadable) != 0;
    const bool bWrite = nFlags == 0 || (nFlags & pollWritable) != 0;
    fd_set setRead, setWrite;
    int nResult;
    do
    {
        // select rewrites both sets to the sockets it found ready, so they must be filled anew for
        // each round.
        FD_ZERO(&setRead);
        FD_ZERO(&setWrite);
        if (bRead)
            FD_SET(s, &setRead);
        if (bWrite)
            FD_SET(s, &setWrite);
        timeval wait;
        if (nMilliseconds < 0)
        {
            wait.tv_sec = 0;
            wait.tv_usec = PollStepMilliseconds * 1000;
        }
        else
        {
            // Splits the time for timeval: 2500 ms becomes 2 s and 500000 microseconds. Seconds
            // beyond a 32-bit long are capped instead of wrapping.
            const long long nSeconds = nMilliseconds / 1000;
            wait.tv_sec = nSeconds > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<long>(nSeconds);
            wait.tv_usec = static_cast<long>(nMilliseconds % 1000) * 1000;
        }
        nResult = ::select(0, bRead ? &setRead : nullptr, bWrite ? &setWrite : nullptr, nullptr, &wait);
    } while (nResult == 0 && nMilliseconds < 0);
    if (nResult == SOCKET_ERROR)
        return pollFailed;
    long long nState = 0;
    if (bRead && FD_ISSET(s, &setRead))
        nState |= pollReadable;
    if (bWrite && FD_ISSET(s, &setWrite))
        nState |= pollWritable;
    return nState;
}

int KSocket::Receive(void *pBuffer, int nSize)
{
    if (m_socket == NoSocket || pBuffer == nullptr || nSize <= 0)
        return 0;
    const int n = ::recv(static_cast<SOCKET>(m_socket), static_cast<char *>(pBuffer), nSize, 0);
    return n > 0 ? n : 0;
}

int KSocket::ReceiveFrom(void *pBuffer, int nSize, sockaddr *pFrom, int *pnFromLength)
{
    if (m_socket == NoSocket || pBuffer == nullptr || nSize <= 0)
        return 0;
    // On entry *pnFromLength must hold the size of the pFrom record. A datagram larger than nSize
    // makes recvfrom fail, so it is reported as 0 although its first part is in the buffer.
    const int n = ::recvfrom(static_cast<SOCKET>(m_socket), static_cast<char *>(pBuffer), nSize, 0, pFrom,
                             pnFromLength);
    return n > 0 ? n : 0;
}

int KSocket::Send(const void *pData, int nLength)
{
    if (m_socket == NoSocket || pData == nullptr || nLength <= 0)
        return 0;
    // send may accept fewer bytes than asked and nothing is repeated here: a caller that passes
    // 1000 bytes and gets 600 back has to send the other 400 itself.
    const int n = ::send(static_cast<SOCKET>(m_socket), static_cast<const char *>(pData), nLength, 0);
    return n > 0 ? n : 0;
}

int KSocket::SendTo(const void *pData, int nLength, const sockaddr *pTo, int nToLength)
{
    if (m_socket == NoSocket || pData == nullptr || nLength <= 0)
        return 0;
    const int n =
        ::sendto(static_cast<SOCKET>(m_socket), static_cast<const char *>(pData), nLength, 0, pTo, nToLength);
    return n > 0 ? n : 0;
}

int KSocket::GetAcceptedClientIP(KString &strAddress)
{
    strAddress = m_strAddress;
    return m_strAddress.GetLength() == 0 ? 1 : 0;
}

void KSocket::OnAccepted() {}

int KSocket::GetLocalMachineIP(KString &strAddress)
{
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET)
        return 1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    uint32_t nProbe = 0;
    ParseDottedAddress(LocalRouteProbe, nProbe);
    address.sin_addr.s_addr = nProbe;
    int nResult = 1;
    // Connecting a datagram socket sends nothing; it makes the system pick
    // the local interface of the route to the address.
    if (::connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != SOCKET_ERROR)
    {
        sockaddr_in local = {};
        int nLength = sizeof(local);
        // An address still at INADDR_ANY names no interface, so it counts as a failure and
        // strAddress stays as it was.
        if (::getsockname(s, reinterpret_cast<sockaddr *>(&local), &nLength) != SOCKET_ERROR &&
            local.sin_addr.s_addr != htonl(INADDR_ANY))
        {
            SetDottedText(strAddress, local.sin_addr.s_addr);
            nResult = 0;
        }
    }
    ::closesocket(s);
    return nResult;
}

int KSocket::GetLocalPort() const
{
    if (m_socket == NoSocket)
        return 0;
    sockaddr_in local = {};
    int nLength = sizeof(local);
    if (::getsockname(static_cast<SOCKET>(m_socket), reinterpret_cast<sockaddr *>(&local), &nLength) == SOCKET_ERROR)
        return 0;
    return ntohs(local.sin_port);
}

// The file interface ---------------------------------------------------------

uint32_t KSocket::Read(void *pBuffer, uint32_t nBytes)
{
    // Large counts are shortened, not refused: a request for 3000000000 bytes receives at most
    // 2147483647, so the caller must go by the returned count.
    return static_cast<uint32_t>(Receive(pBuffer, ClampSize(nBytes)));
}

uint32_t KSocket::Write(const void *pBuffer, uint32_t nBytes)
{
    return static_cast<uint32_t>(Send(pBuffer, ClampSize(nBytes)));
}

KFileInterface *KSocket::Duplicate()
{
    // The new object does not share the handle, since a Close on either one would then end the
    // connection of both. A derived class that does not override this hands out a plain KSocket.
    return new KSocket;
}

bool KSocket::IsSeekable()
{
    return false;
}

uint64_t KSocket::GetLength()
{
    return ~static_cast<uint64_t>(0);
}

uint64_t KSocket::Seek(int64_t, int)
{
    return ~static_cast<uint64_t>(0);
}

uint64_t KSocket::GetPosition()
{
    return ~static_cast<uint64_t>(0);
}

int KSocket::SetEndOfFile()
{
    return 1;
}

} // namespace KSystem
