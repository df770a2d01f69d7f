/*
 * Gives VM code TCP and UDP style sockets as file objects. SocketObject hands a new KSocket to its
 * FileObject base, and the method natives look that KSocket up again through SocketNative and work
 * on it directly; DatagramNative adds the buffer handling that ReceiveFrom and SendTo share.
 * Script addresses are translated to memory before they are used, and a native that cannot go on
 * returns a text naming the bad pointer, while nullptr means it ran and any result is in the
 * context. Poll waits with select, through a process-wide hook that can take select's place.
 */
#include "win32/qvxxs/natives/nxs_socket_object.h"

#include "base/nsl_little_endian.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_status.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "win32/kovara/ksys_socket.h"

#include <winsock.h>

#include <atomic>

using NXSKovara2::Address;
using NXSKovara2::NativeCallArgs;
using NXSKovara2::NativeObjectRef;
using NXSKovara2Processor::Context;

const NSLRuntimeClass NXSKovara2::SocketObject::m_RuntimeClass = {"NXSKovara2::SocketObject",
                                                                  &NXSKovara2::FileObject::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(NXSKovara2::SocketObject, NXSKovara2::FileObject)

namespace NXSKovara2 {

namespace {

// The longest wait one select takes, and the round of a wait without limit.
const int64_t LongestRoundSeconds = 0x7FFFFFFF;
// 10 ms: a wait without limit is made of many such short rounds, not of one endless select.
const long UnlimitedRoundMicroseconds = 10000;

// Shared by all threads, hence atomic: the hook may be exchanged while another thread is polling.
std::atomic<SocketObject::SelectHook> g_pfnSelectHook(nullptr);

int Select(fd_set *pRead, fd_set *pWrite, long nSeconds, long nMicroseconds)
{
    // Loaded once, so the pointer tested is the pointer called even if SetSelectHook runs in
    // between.
    if (SocketObject::SelectHook pfnHook = g_pfnSelectHook.load())
        return pfnHook(pRead, pWrite, nSeconds, nMicroseconds);
    timeval wait;
    wait.tv_sec = nSeconds;
    wait.tv_usec = nMicroseconds;
    // Winsock ignores the first argument, so 0 will do. No exception set is watched.
    return ::select(0, pRead, pWrite, nullptr, &wait);
}

} // namespace

// The KSocket goes straight to FileObject; the destructor below frees nothing itself.
SocketObject::SocketObject() : FileObject(new KSystem::KSocket, 0, true) {}

SocketObject::~SocketObject() {}

const NSLRuntimeClass *SocketObject::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *SocketObject::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

bool SocketObject::IsKindOf(const NSLRuntimeClass *pClass) const
{
    return NSLClassKindOf(pClass) || FileObject::IsKindOf(pClass);
}

// Answers for SocketObject itself first and leaves every other class to FileObject, which received
// the KSocket in the constructor.
void *SocketObject::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (void *p = NSLClassCast(this, pClass))
        return p;
    return FileObject::DynamicCast(pClass);
}

const wchar_t *SocketObject::GetVMClassName()
{
    return L"KSystem::Socket";
}

// Returns the hook that was set before, so a caller can put it back; null brings back the system's
// select.
SocketObject::SelectHook SocketObject::SetSelectHook(SelectHook pfnHook)
{
    return g_pfnSelectHook.exchange(pfnHook);
}

// Returns the ready flags, 0 when the time ran out, pollNoSocket without an open socket, or
// pollFailed when select fails. A negative time waits until the socket is ready or select fails; a
// time of 0 asks once and returns at once.
int64_t SocketObject::Poll(KSystem::KSocket *pSocket, int64_t nFlags, int64_t nMilliseconds)
{
    if (pSocket == nullptr || !pSocket->IsOpen())
        return KSystem::KSocket::pollNoSocket;
    const SOCKET s = static_cast<SOCKET>(pSocket->GetHandle());
    // Flags of 0 watch both directions. Non-zero flags with neither bit leave both sets null,
    // which Winsock's select refuses, so the answer is pollFailed.
    const bool bRead = nFlags == 0 || (nFlags & KSystem::KSocket::pollReadable) != 0;
    const bool bWrite = nFlags == 0 || (nFlags & KSystem::KSocket::pollWritable) != 0;
    // Milliseconds not yet given to a select. For a negative time the value is unused, since the
    // tests below look at nMilliseconds first.
    uint64_t nRemaining = nMilliseconds < 0 ? 0 : static_cast<uint64_t>(nMilliseconds);
    fd_set setRead, setWrite;
    int nResult;
    for (;;)
    {
        // select overwrites the sets with the sockets it found ready, so they have to be filled
        // again for each round.
        FD_ZERO(&setRead);
        FD_ZERO(&setWrite);
        if (bRead)
            FD_SET(s, &setRead);
        if (bWrite)
            FD_SET(s, &setWrite);
        long nSeconds = 0, nMicroseconds = UnlimitedRoundMicroseconds;
        if (nMilliseconds >= 0)
        {
            // A wait of 2500 ms gives 2 whole seconds here and, in the last round, 500 * 1000 =
            // 500000 microseconds.
            const uint64_t nWholeSeconds = nRemaining / 1000;
            // tv_sec is a 32-bit long on Windows, while the 64-bit time can hold far more seconds,
            // so a longer wait is cut into rounds. At least one whole second is left after the
            // subtraction, so nRemaining cannot reach 0 here and end the loop early.
            if (nWholeSeconds > static_cast<uint64_t>(LongestRoundSeconds))
            {
                nSeconds = static_cast<long>(LongestRoundSeconds);
                nMicroseconds = 0;
                nRemaining -= static_cast<uint64_t>(LongestRoundSeconds) * 1000;
            }
            else
            {
                nSeconds = static_cast<long>(nWholeSeconds);
                nMicroseconds = static_cast<long>(nRemaining % 1000) * 1000;
                // Marks the last round: this select takes all the time that was left.
                nRemaining = 0;
            }
        }
        nResult = Select(bRead ? &setRead : nullptr, bWrite ? &setWrite : nullptr, nSeconds, nMicroseconds);
        // A ready socket or an error ends the wait at once. A result of 0 ends it only when a
        // limit was given and used up; otherwise the next round starts.
        if (nResult != 0 || (nMilliseconds >= 0 && nRemaining == 0))
            break;
    }
    if (nResult == SOCKET_ERROR)
        return KSystem::KSocket::pollFailed;
    int64_t nFound = 0;
    // The test of nResult matters for a hook that returns 0 without clearing the sets: they would
    // still hold the socket put in above, and a time-out would read as ready.
    if (nResult > 0 && bRead && FD_ISSET(s, &setRead))
        nFound |= KSystem::KSocket::pollReadable;
    if (nResult > 0 && bWrite && FD_ISSET(s, &setWrite))
        nFound |= KSystem::KSocket::pollWritable;
    return nFound;
}

} // namespace NXSKovara2

// ---- Natives --------------------------------------------------------------------

namespace {

using KSystem::KSocket;
using NXSKovara2::BufferPointerText;
using NXSKovara2::ObjectPointerText;
using NXSKovara2::PointerText;
using NXSKovara2::ThisPointerText;

// The this lookup shared by the method natives: the operation runs on the
// socket the object holds.
template <class Operation>
const wchar_t *SocketNative(Context *pContext, void *pArguments, const wchar_t *pwszThisText, Operation operation)
{
    // The reference is kept in scope until the operation has returned. When the lookup fails, the
    // operation does not run and no result is stored.
    const NativeCallArgs args(pArguments);
    NativeObjectRef<KSocket> self = NXSKovara2::LookupThis<KSocket>(pContext, args);
    if (!self)
        return pwszThisText;
    return operation(self.Get(), args);
}

// A byte count of the socket calls (at most 2^31 - 1).
int SocketCount(uint32_t nBytes)
{
    // A plain cast would turn 0x80000000 into a negative count; it becomes 0x7FFFFFFF instead, so
    // a larger request is served only in part.
    return nBytes > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(nBytes);
}

// ReceiveFrom and SendTo: result 0 first, nothing more for a size of 0,
// the buffer translated for the size, 1 without a system socket, else the
// count the transfer gives (0 on failure).
template <class Transfer>
const wchar_t *DatagramNative(Context *pContext, void *pArguments, const wchar_t *pwszThisText,
                              const wchar_t *pwszBufferText, Transfer transfer)
{
    return SocketNative(
        pContext, pArguments, pwszThisText, [&](KSocket *pSocket, const NativeCallArgs &args) -> const wchar_t * {
            // Stored before the first return, so a size of 0 answers 0 without the buffer address
            // being looked at, and a bad buffer leaves 0 as the result.
            NXSKovara2::SetResult(pContext, 0);
            const uint32_t nSize = args.UInt32(2);
            if (nSize == 0)
                return nullptr;
            void *pBuffer = NXSKovara2::TranslateArgument(pContext, args.Address(1), nSize);
            if (pBuffer == nullptr)
                return pwszBufferText;
            const int nCount = pSocket->IsOpen() ? transfer(pSocket, pBuffer, SocketCount(nSize), args) : 1;
            NXSKovara2::SetUInt32(pContext, static_cast<uint32_t>(nCount));
            return nullptr;
        });
}

// An address text into the VMString record: false when a non-zero address
// does not translate; the address 0 wants no text.
bool TextRecord(Context *pContext, Address record)
{
    // 16 bytes is the size of a VMString record. Callers check this before asking the socket, so a
    // bad address is reported before any work is done.
    return NXSKovara2::IsNullAddress(record) || NXSKovara2::TranslateArgument(pContext, record, 16) != nullptr;
}

void StoreText(Context *pContext, Address record, const KSystem::KString &strText)
{
    // Relies on TextRecord having accepted the address.
    if (!NXSKovara2::IsNullAddress(record))
        pContext->m_pVM->StoreVMString(pContext, record, strText.GetBuffer(), strText.GetLength());
}

} // namespace

NXSKovara2::Object *nxs_new_object_KSystem_Socket(Context *, int)
{
    return new NXSKovara2::SocketObject;
}

const wchar_t *nxs_nakedcall_KSystem_Socket_Create(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"Socket::Create");
    return SocketNative(
        pContext, pArguments, s_textThis.Text(), [&](KSocket *pSocket, const NativeCallArgs &args) -> const wchar_t * {
            // A bind address that does not read counts as absent.
            KSystem::KString strAddress;
            const bool bAddress =
                NXSKovara2::ReadString(pContext, args.Address(3), 0, strAddress) == NXSKovara2::stringRead;
            // Only the low byte of slot 2 counts: 0x101 selects a datagram socket as 1 does, while
            // 0x100 and every other value give a stream.
            const int nKind = (args.UInt32(2) & 0xFF) == 1 ? KSocket::kindDatagram : KSocket::kindStream;
            // Slot 1 keeps its low 16 bits, so 0x10050 becomes 0x50.
            NXSKovara2::SetInt32(pContext, pSocket->Create(static_cast<int>(args.UInt32(1) & 0xFFFF), nKind,
                                                           bAddress ? strAddress.GetTerminatedText() : nullptr));
            return nullptr;
        });
}

const wchar_t *nxs_nakedcall_KSystem_Socket_Close(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"Socket::Close");
    return SocketNative(pContext, pArguments, s_textThis.Text(), [](KSocket *pSocket, const NativeCallArgs &) {
        // Unlike the other socket methods here, Close stores no result.
        pSocket->Close();
        return static_cast<const wchar_t *>(nullptr);
    });
}

const wchar_t *nxs_nakedcall_KSystem_Socket_Connect(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"Socket::Connect");
    static constexpr auto s_textHost = PointerText(L"pwszHostAddress", L"Socket::Connect");
    return SocketNative(
        pContext, pArguments, s_textThis.Text(), [&](KSocket *pSocket, const NativeCallArgs &args) -> const wchar_t * {
            KSystem::KString strHost;
            // Only a refused text ends the call. Any other outcome goes on to Connect with what
            // strHost holds, whereas Create takes everything but stringRead as no address.
            if (NXSKovara2::ReadString(pContext, args.Address(1), 2, strHost) == NXSKovara2::stringRefused)
                return s_textHost.Text();
            NXSKovara2::SetInt32(pContext,
                                 pSocket->Connect(strHost.GetTerminatedText(), static_cast<int>(args.UInt32(2))));
            return nullptr;
        });
}

const wchar_t *nxs_nakedcall_KSystem_Socket_Listen(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"Socket::Listen");
    return SocketNative(pContext, pArguments, s_textThis.Text(),
                        [&](KSocket *pSocket, const NativeCallArgs &args) -> const wchar_t * {
                            // The clamp keeps a large backlog positive: 0xFFFFFFFF arrives as
                            // 0x7FFFFFFF, not as -1.
                            NXSKovara2::SetInt32(pContext, pSocket->Listen(SocketCount(args.UInt32(1))));
                            return nullptr;
                        });
}

const wchar_t *nxs_nakedcall_KSystem_Socket_Accept(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"Socket::Accept");
    static constexpr auto s_textTarget = ObjectPointerText(L"Socket::Accept");
    return SocketNative(
        pContext, pArguments, s_textThis.Text(), [&](KSocket *pSocket, const NativeCallArgs &args) -> const wchar_t * {
            // The script supplies the socket object that is to take the connection; none is made
            // here. One that does not resolve ends the call before Accept, so no connection is
            // taken.
            NativeObjectRef<KSocket> target = NXSKovara2::LookupObjectArgument<KSocket>(pContext, args.Handle(1));
            if (!target)
                return s_textTarget.Text();
            NXSKovara2::SetInt32(pContext, pSocket->Accept(target.Get()));
            return nullptr;
        });
}

const wchar_t *nxs_nakedcall_KSystem_Socket_Poll(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"Socket::Poll");
    return SocketNative(
        pContext, pArguments, s_textThis.Text(), [&](KSocket *pSocket, const NativeCallArgs &args) -> const wchar_t * {
            NXSKovara2::SetInt64(pContext, NXSKovara2::SocketObject::Poll(pSocket, args.Int64(1), args.Int64(2)));
            return nullptr;
        });
}

const wchar_t *nxs_nakedcall_KSystem_Socket_ReceiveFrom(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"Socket::ReceiveFrom");
    static constexpr auto s_textBuffer = BufferPointerText(L"Socket::ReceiveFrom");
    return DatagramNative(
        pContext, pArguments, s_textThis.Text(), s_textBuffer.Text(),
        [&](KSocket *pSocket, void *pBuffer, int nSize, const NativeCallArgs &args) {
            // Slot 4 is the address of a 4-byte length, read as the room at slot 3 and written
            // back afterwards. If it does not translate, the datagram is still received, without
            // the sender's address.
            uint8_t *pLength = static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(4), 4));
            int nFromLength = pLength != nullptr ? static_cast<int>(nsl::GetU32(pLength)) : 0;
            // The length has to be positive as an int: 16 asks for 16 bytes at slot 3, while 0 or
            // a value from 0x80000000 up means no address buffer.
            sockaddr *pFrom = pLength != nullptr && nFromLength > 0
                                  ? static_cast<sockaddr *>(NXSKovara2::TranslateArgument(
                                        pContext, args.Address(3), static_cast<uint32_t>(nFromLength)))
                                  : nullptr;
            const int nReceived =
                pSocket->ReceiveFrom(pBuffer, nSize, pFrom, pFrom != nullptr ? &nFromLength : nullptr);
            // Translated again: the memory may have moved while the call waited.
            if (pLength != nullptr && (pLength = static_cast<uint8_t *>(
                                           NXSKovara2::TranslateArgument(pContext, args.Address(4), 4))) != nullptr)
                nsl::PutU32(pLength, static_cast<uint32_t>(pFrom != nullptr ? nFromLength : 0));
            // The length at slot 4 is written whatever nReceived says: nFromLength as the call
            // left it, or 0 when no address buffer was passed.
            return nReceived;
        });
}

const wchar_t *nxs_nakedcall_KSystem_Socket_SendTo(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"Socket::SendTo");
    static constexpr auto s_textBuffer = BufferPointerText(L"Socket::SendTo");
    return DatagramNative(pContext, pArguments, s_textThis.Text(), s_textBuffer.Text(),
                          [&](KSocket *pSocket, void *pBuffer, int nSize, const NativeCallArgs &args) {
                              // Here slot 4 is the length itself, not the address of one as in
                              // ReceiveFrom.
                              const uint32_t nToLength = args.UInt32(4);
                              const sockaddr *pTo = static_cast<const sockaddr *>(
                                  NXSKovara2::TranslateArgument(pContext, args.Address(3), nToLength));
                              // A target address that does not translate is not reported: SendTo
                              // is called with null and length 0, and its count becomes the
                              // result.
                              return pSocket->SendTo(pBuffer, nSize, pTo, pTo != nullptr ? SocketCount(nToLength) : 0);
                          });
}

const wchar_t *nxs_nakedcall_KSystem_Socket_GetAcceptedCleintIP(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"Socket::GetAcceptedCleintIP");
    static constexpr auto s_textAddress = PointerText(L"strAddress", L"Socket::GetAcceptedCleintIP");
    return SocketNative(pContext, pArguments, s_textThis.Text(),
                        [&](KSocket *pSocket, const NativeCallArgs &args) -> const wchar_t * {
                            const Address record = args.Address(1);
                            if (!TextRecord(pContext, record))
                                return s_textAddress.Text();
                            KSystem::KString strAddress;
                            const int nStatus = pSocket->GetAcceptedClientIP(strAddress);
                            // On failure the script's record keeps its old text, and only the
                            // status tells.
                            if (nStatus == KSystem::statusSuccess)
                                StoreText(pContext, record, strAddress);
                            NXSKovara2::SetInt32(pContext, nStatus);
                            return nullptr;
                        });
}

const wchar_t *nxs_nakedcall_KSystem_Socket_GetLocalMachineIP(Context *pContext, void *pArguments)
{
    static constexpr auto s_textAddress = PointerText(L"strAddrIP", L"Socket::GetLocalMachineIP");
    // This native works without a socket object, so slot 0 is already the record and no lookup of
    // this takes place.
    const Address record = NativeCallArgs(pArguments).Address(0);
    if (!TextRecord(pContext, record))
        return s_textAddress.Text();
    KSystem::KString strAddress;
    const int nStatus = KSocket::GetLocalMachineIP(strAddress);
    if (nStatus == KSystem::statusSuccess)
        StoreText(pContext, record, strAddress);
    NXSKovara2::SetInt32(pContext, nStatus);
    return nullptr;
}
