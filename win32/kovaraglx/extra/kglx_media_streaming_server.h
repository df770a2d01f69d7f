// KovaraGL::KGLMediaStreamingServer: lets a remote client watch the screen of
// this machine, or one of its windows, hear the sound it records, and drive
// its mouse and keyboard.
//
// The server listens on one TCP port for connections and on one UDP port
// for the clients' datagrams.  Each accepted connection is an Instance with
// three threads: the login and the commands, the sound (recorded, coded and
// sent one packet at a time, each resent until the client acknowledges it),
// and the video (captured, coded and sent within the bandwidth the client
// reports).  The wire is kglx_media_stream_protocol.h; the picture code is
// kglx_stream_video_codec.h.
//
// The commands inject keyboard and mouse input into the whole desktop, so
// the server refuses to start without a password, and a connection's UDP
// stream can be registered only from the address of its TCP peer once it
// has logged in.  The service is meant for trusted networks: the login is a
// challenge and response, but nothing on either channel is encrypted.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaraglx/extra/kglx_media_streamer.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_socket.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovara/ksys_thread.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace KovaraGL {

class NSL_EXPORT KGLMediaStreamingServer : public NSLObject, public KSystem::KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(KGLMediaStreamingServer)

public:
    class Instance;
    class UDPProcedure;
    class SoundProcedure;
    class VideoProcedure;

    KGLMediaStreamingServer();
    // As Stop.
    virtual ~KGLMediaStreamingServer();
    KGLMediaStreamingServer(const KGLMediaStreamingServer &) = delete;
    KGLMediaStreamingServer &operator=(const KGLMediaStreamingServer &) = delete;

    // Opens both sockets on the ports (0: a port the system chooses, see
    // GetTCPPort and GetUDPPort) and starts the TCP and UDP threads.  0; 1
    // when already running, when no password is set, or when a thread
    // cannot start.  A socket that cannot be opened leaves its thread
    // idle, and Start still reports 0.
    int Start(int nTCPPort, int nUDPPort);
    // Ends every connection and both threads; 0, or 1 when not running.
    int Stop();
    bool IsRunning() const { return m_flagRunning; }

    void SetMaxConnection(int nCount) { m_nMaxConnection = nCount; }
    // Null empties it.
    void SetPassword(const wchar_t *pwszPassword);
    void SetRecordingDevice(const wchar_t *pwszDevice);
    // The local address both sockets bind to: null (the default) for every
    // local address, or a dotted IPv4 address.
    void SetBindAddress(const wchar_t *pwszAddress);
    // The ports the sockets are bound to while running (0 when closed).
    int GetTCPPort() const { return m_socketTCP.GetLocalPort(); }
    int GetUDPPort() const { return m_socketUDP.GetLocalPort(); }
    int GetConnectionCount();
    // The quantiser table of the connection at that position of the list
    // (for diagnostics): 0, or 1 when there is no such connection or table.
    int GetQuantTable(int nConnection, int nTable, uint16_t aTable[64]);

    // The TCP procedure: accepts connections until the quit event is set.
    int Execute() override;

    // Time limits of every connection (read when a connection starts).
    KGLMediaStreamingLimits m_limits;

    // Internal operations, run by the server's threads.
    bool AcceptClient(Instance *pInstance);
    void OnDatagram(const uint8_t *pData, int nLength, const uint8_t *pAddress, int nAddressLength);
    void RemoveInstance(Instance *pInstance);
    bool IsDeniedAddress(const KSystem::KString &strAddress);
    void RecordLoginResult(const KSystem::KString &strAddress, bool bSuccess);
    int SendDatagram(const void *pData, int nLength, const uint8_t *pAddress, int nAddressLength);
    bool AddInstance(Instance *pInstance);
    Instance *FindInstanceByAddress(const uint8_t *pAddress, int nAddressLength);
    static bool VerifyDatagram(const uint8_t *pData, int nLength);
    // The UDP procedure's loop.
    int ExecuteUDP();
    bool IsQuitting() { return m_eventQuit.IsSignaled(); }
    const std::wstring &GetPassword() const { return m_password; }
    const KSystem::KString &GetRecordingDevice() const { return m_strRecordingDevice; }

protected:
    // Deletes the connections whose threads have ended.
    void ReapInstances(bool bAll);

    int m_nMaxConnection;
    KSystem::KString m_strRecordingDevice;
    int m_nTCPPort;
    int m_nUDPPort;
    std::wstring m_password;
    std::wstring m_bindAddress;
    bool m_flagRunning;
    KSystem::KSignalEvent m_eventQuit;
    KSystem::KThread m_threadTCP;
    KSystem::KSocket m_socketTCP;
    KSystem::KThread m_threadUDP;
    UDPProcedure *m_pUDPProcedure;
    KSystem::KSocket m_socketUDP;
    KSystem::KCriticalSection m_csServer;
    std::vector<Instance *> m_arrayInstances;
    // Login failures by peer address text, in the order they first failed.
    std::vector<std::pair<std::wstring, int>> m_failures;
};

} // namespace KovaraGL
