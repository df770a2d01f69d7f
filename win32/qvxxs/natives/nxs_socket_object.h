// IPv4 sockets for VM code: a file object whose held file is a socket (the
// file natives receive and send on a connected stream), with the natives
// that create, bind, connect, listen, accept, poll and exchange datagrams.
//
// Create without a bind address binds on every local address, so the
// socket is reachable from the network; the script chooses its address.
//
// Poll takes its time-out in milliseconds as 64 bits: it is split into the
// seconds and microseconds of the wait, and a wait beyond the longest one
// the system takes (2^31 - 1 seconds) runs in rounds.
//
// The address texts are stored only when their record's address is not 0;
// a non-zero address that does not translate gives the native's text.
//
// Saved state: that of a file object without a path (u32 0).  Connections
// do not survive a restore: the restored object holds no socket.
#pragma once

#include "common/qvxxs/natives/nxs_file_natives.h"
#include "common/qvxxs/natives/nxs_socket_entries.h"

namespace KSystem {
class KSocket;
}

namespace NXSKovara2 {

class NSL_EXPORT SocketObject : public FileObject
{
    NSL_DECLARE_INTERFACE_CLASS(SocketObject)

public:
    // The wait of one poll round in place of the system's select: the read
    // and write sets (fd_set, either may be null) and the time-out.  The
    // system's answer: the number of sockets ready, 0 on time-out, -1 on
    // failure.
    using SelectHook = int (*)(void *pReadSet, void *pWriteSet, long nSeconds, long nMicroseconds);

    // Holds a new socket (no system socket yet), owned, with no path and
    // open flags 0.
    SocketObject();
    ~SocketObject() override;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;
    const wchar_t *GetVMClassName() override;

    // Waits until the socket is readable (flag 1) or writable (2), flags 0
    // asking for both, for the time-out in milliseconds (negative: without
    // limit, in rounds of 10 ms).  The flags found (0 when the time ran
    // out), 4 when the wait failed, 16 without system socket.
    static int64_t Poll(KSystem::KSocket *pSocket, int64_t nFlags, int64_t nMilliseconds);
    // Replaces the system's select (null: the system's); the one it replaced.
    static SelectHook SetSelectHook(SelectHook pfnHook);
};

} // namespace NXSKovara2
