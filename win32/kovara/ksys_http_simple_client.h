// KSystem::KHttpSimpleClient: the engine's own HTTP/1.1 client over one
// blocking TCP socket, as an HTTP file interface.  It sends one request,
// reads the status line and the header lines of the response and then
// serves the body through its input face, decoding the chunked transfer
// coding when the response uses it.  It speaks plain http only.
//
// Response header names are compared without regard to ASCII letter case,
// as HTTP defines them.  A chunked body is read in bounded pieces as it
// arrives, whatever size a chunk announces; a chunk extension after ';' is
// ignored, and a malformed chunk size or a connection that ends inside a
// chunk ends the body with HasBodyError set.
//
// Redirections are not followed, nothing is retried and no header is added
// but Host (and what AddHeader or Request add).  The connection stays open
// after a response; a body that is not chunked is read until the server
// closes or for the length the caller queried.  One thread uses a client.
#pragma once

#include "common/kovara/ksys_http_file_interface.h"
#include "common/kovara/ksys_queue_buffer.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "win32/kovara/ksys_sync_socket.h"

namespace KSystem {

class NSL_EXPORT KHttpSimpleClient : public KHttpFileInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KHttpSimpleClient)

public:
    enum : uint32_t
    {
        // The most header lines a response head may have.
        MaxHeaderLines = 1000,
        // The largest piece of a chunk read at once.
        ChunkPiece = 65536,
        // How long one receive waits for the server by default (ms).
        DefaultReceiveTimeLimit = 30000,
    };

    // Socket closed, status -1, no headers, no body.
    KHttpSimpleClient();
    virtual ~KHttpSimpleClient();

    KSYS_DECLARE_HTTP_FILE_OVERRIDES()
    int QueryURL(KString &strURL) override;
    // The value of a response header; 1 when there is none.
    virtual int QueryHeader(KString &strValue, const wchar_t *pwszName);

    // The response body (decoded when chunked); 0 means nothing more.
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    // Sends the bytes on the connection directly.
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    // The socket.
    KFileInterface *GetFileInterface() override;
    // A new, unconnected client.
    KFileInterface *Duplicate() override;

    // The chunked body ended on a malformed chunk size or inside a chunk.
    bool HasBodyError() const { return m_bBodyError != 0; }

    // How long one receive waits for the server, in milliseconds (0: without
    // limit), for the connections made from now on: a server that accepts
    // and then stays silent ends the response (a missing head fails the
    // request, a body ends) instead of holding the client for ever.
    void SetReceiveTimeLimit(uint32_t nMilliseconds) { m_nReceiveTimeLimit = nMilliseconds; }
    uint32_t GetReceiveTimeLimit() const { return m_nReceiveTimeLimit; }

protected:
    // Reads the next chunk-size line: the body ends on size 0 (or with an
    // error on a malformed size), else the first piece of the chunk is
    // read into the chunk queue.
    void ReadNextChunk();
    // Reads the next piece of the current chunk into the chunk queue, and
    // the line end after the chunk once it is complete.
    void ReadChunkPiece();
    // One line from the socket decoded from UTF-8: its byte count (0 when
    // the connection ended), or -1 for a line too long.
    int ReadTextLine(KString &strLine);
    void EndBody(bool fError);

    KSyncSocket m_socket;
    KString m_strVerb;
    KString m_strScheme;
    KString m_strHost;
    KString m_strPort;
    KString m_strUser;
    KString m_strPassword;
    KString m_strPath;
    KArray<uint8_t> m_arraySendData;
    int32_t m_nStatus;
    KStrSortObjectArray<KString> m_tableRequestHeaders;
    // Keyed by the header name in ASCII lower case.
    KStrSortObjectArray<KString> m_tableResponseHeaders;
    uint8_t m_bChunked;
    KQueueBuffer m_queueChunk;
    // Bytes of the current chunk not yet read from the socket.
    uint64_t m_nChunkLeft;
    uint8_t m_bBodyEnded;
    uint8_t m_bBodyError;
    uint32_t m_nReceiveTimeLimit;
};

} // namespace KSystem
