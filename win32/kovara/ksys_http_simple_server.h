// KSystem::KHttpSimpleServer: a minimal HTTP/1.1 server that derived
// servers build on.
//
// It listens on one TCP port (every local address, backlog 5), accepts
// connections on a thread of its own and serves them one after another:
// each connection is read for one request head (the request line and the
// header lines up to the empty line), answered with what CreateResponse
// returns and closed, whatever the request said about keeping it open.  The
// base server answers every request with status 200, "Content-Type:
// text/plain" and an empty body.
//
// Bounds on outside input: a line is at most 64 KiB, a head at most 256
// KiB and 1,000 header lines, and reading one request (its head and whatever a
// derived server reads after it) has a time limit, 10 s by default.  A
// connection that passes a bound is closed unanswered, so that no client can
// hold the server thread, or a pending Stop, for longer.
//
// Everything but Start and Stop runs on the server thread, so a derived
// CreateResponse must guard any data it shares with other threads.  A
// derived server stops itself in its own destructor: the base destructor
// runs after the derived part is gone.
//
// In a test: Start(0) binds a port the system chooses, and GetPort tells
// which.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_heap_record.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_socket.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovara/ksys_thread.h"

namespace KSystem {

class KSyncSocket;

class NSL_EXPORT KHttpSimpleServer : public NSLObject, public KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(KHttpSimpleServer)

public:
    enum : uint32_t
    {
        ListenBacklog = 5,
        // Default time limit of one request, in milliseconds.
        DefaultRequestTimeLimit = 10000,
        // Bounds of one request head.
        MaxHeadBytes = 262144,
        MaxHeaderLines = 1000,
    };

    // What a request is answered with: the status code (200 when made),
    // whole header lines (name, ':', value; no line end) and the body bytes.
    class NSL_EXPORT Response : public KDefaultHeapRecord
    {
    public:
        Response() : m_nStatus(200) {}
        Response(const Response &) = delete;
        Response &operator=(const Response &) = delete;

        // Appends a copy of the text as a line.
        void AddHeaderLine(const wchar_t *pwszLine);
        void AddHeaderLine(const KString &strLine);
        // Gives the first line that begins exactly with "Content-Length:"
        // the value ("Content-Length: " and the text), or appends such a
        // line.  Letter case counts: "content-length:" is another line.
        void SetContentLength(const wchar_t *pwszDecimal);
        // The text after "NAME:" and the blanks that follow it, from the
        // first line beginning exactly so; false (the value untouched)
        // when there is none.
        bool FindHeaderValue(const wchar_t *pwszName, KString &strValue) const;
        // Replaces the body with a copy of the bytes; false (the body
        // untouched) when memory runs out.
        bool SetBody(const void *pData, uint32_t nBytes);

        int32_t m_nStatus;
        KObjectArray<KString> m_arrayHeaderLines;
        KArray<uint8_t> m_arrayBody;
    };

    // Stopped: no socket, no event, no thread.
    KHttpSimpleServer();
    // Stops a running server.
    virtual ~KHttpSimpleServer();

    // Listens on the port on every local address and starts the server
    // thread: 0, or 1 when already running or when the port cannot be
    // bound or listened on (the server then stays stopped).  Port 0 lets
    // the system choose one (see GetPort).
    int Start(int nPort);
    // Ends the server thread (after the connection being served, if any),
    // closes the socket: 0, or 1 when not running.
    int Stop();
    bool IsRunning() const { return m_bRunning != 0; }
    // The port the server listens on; 0 while stopped.
    int GetPort() const { return m_socketListen.GetLocalPort(); }
    // The time limit of one request in milliseconds (for the connections
    // accepted from now on).
    void SetRequestTimeLimit(uint32_t nMilliseconds) { m_nRequestTimeLimit = nMilliseconds; }
    uint32_t GetRequestTimeLimit() const { return m_nRequestTimeLimit; }

    // Serves one accepted connection, which the server now owns: reads the
    // request head and hands it to OnRequest; a head that passes a bound
    // closes and deletes the connection unanswered.
    virtual void OnConnection(KSyncSocket *pConnection);
    // Answers with CreateResponse (nothing when it returns null), then
    // closes and deletes the connection.
    virtual void OnRequest(KSyncSocket *pConnection, const KString &strMethod, const KString &strPath,
                           KObjectArray<KString> &arrayLines);
    // The answer to a request, owned by the caller; null answers nothing.
    // Here: status 200, "Content-Type: text/plain", no body.
    virtual Response *CreateResponse(KSyncSocket *pConnection, const KString &strMethod, const KString &strPath,
                                     KObjectArray<KString> &arrayLines);

    // The server loop (the procedure face): polls the stop event and the
    // listening socket, and serves each connection that arrives.
    int Execute() override;

    // One line (bytes up to and including the line feed) decoded from
    // UTF-8 into strLine: 0, or 1 when the line reached the length bound
    // without a line feed (the connection counts as broken).
    static int ReadLine(KSyncSocket *pConnection, KString &strLine);
    // Writes the status line (the code and its standard reason phrase),
    // the header lines with a "Content-Length" of the body, the empty line
    // and the body; UTF-8, every line ending with CR LF.
    static void WriteResponse(KSyncSocket *pConnection, Response *pResponse);
    // The standard reason phrase of a status code; empty for a code
    // without one.
    static const char *ReasonPhrase(int nStatus);

protected:
    // The connections the loop accepts: a socket whose waits for bytes end
    // with the request's time limit.
    class RequestConnection;

    // Closes and deletes a connection without answering it.
    static void DropConnection(KSyncSocket *pConnection);

    KSocket m_socketListen;
    KThread m_thread;
    KSignalEvent m_eventStop;
    uint8_t m_bRunning;
    uint32_t m_nRequestTimeLimit;
    // The connection the loop is serving (null between connections), so
    // that OnConnection can tell a request whose time ran out.
    RequestConnection *m_pServing;
};

} // namespace KSystem
