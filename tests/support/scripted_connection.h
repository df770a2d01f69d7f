// A synchronous socket with no connection behind it: the bytes a client
// would have sent are queued ahead at the start, so that every read ends
// where they end, and what is written to it goes to a text.  The HTTP
// server's request reading runs over it without the network, in the tests
// and in the mutation harness.
#pragma once

#include "win32/kovara/ksys_sync_socket.h"

#include <cstdint>
#include <string>

class ScriptedConnection : public KSystem::KSyncSocket
{
public:
    // The answer text must outlive the connection, which its new owner
    // deletes.
    ScriptedConnection(const void *pReceived, uint32_t nBytes, std::string &strAnswer) : m_strAnswer(strAnswer)
    {
        if (nBytes != 0)
            m_queueReadAhead.Write(pReceived, nBytes);
    }

    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        m_strAnswer.append(static_cast<const char *>(pBuffer), nBytes);
        return nBytes;
    }

private:
    std::string &m_strAnswer;
};
