// The window-message protocol between the write client (a normal-rights
// process) and the write server (the updater started with
// "/write_server /parent:PID /token:HEX").  Both ends are this program, so
// the records are defined once here.
//
// The server answers an attach only from the process that started it, with
// the first word of the session's 128-bit token; every open, write and
// remove record carries the token's second word, and a record whose word
// differs is refused (1).  Records are little-endian 32-bit words read by
// the server from the client's memory.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>

namespace KovaraGL {

enum : uint32_t
{
    writeMessageQuit = 0x8000,
    writeMessageAttach = 0x8001,
    writeMessageDetach = 0x8002,
    writeMessageOpen = 0x8003,
    writeMessageClose = 0x8004,
    writeMessageWrite = 0x8005,
    writeMessageReserved = 0x8006,
    writeMessageSeek = 0x8007,
    writeMessageLength = 0x8008,
    writeMessageSetEnd = 0x8009,
    writeMessageRemove = 0x800A,
    writeMessageCount = 11,

    // Record sizes in bytes.
    writeOpenRecordSize = 16,   // path address, length, mode, token word
    writeWriteRecordSize = 24,  // data address, size, thread, message, value, token word
    writeRemoveRecordSize = 12, // path address, length, token word

    // The longest path and the largest write one request may carry.
    writeMaxPathUnits = 32767,
    writeMaxBytes = 16u * 1024u * 1024u,

    writeTokenWords = 4,
};

// The session token: four 32-bit words, written as 32 hexadecimal digits.
struct NSL_EXPORT KGLWriteToken
{
    uint32_t m_words[writeTokenWords] = {0, 0, 0, 0};

    // Fills the token from the system's random source; false when it has
    // none.  The first two words are never 0.
    bool Generate();
    // 32 upper-case hexadecimal digits.
    KSystem::KString ToText() const;
    // True for exactly 32 hexadecimal digits.
    bool FromText(const wchar_t *pwszText);
    bool IsSet() const { return m_words[0] != 0 && m_words[1] != 0; }
    // The attach answer and the word of every request record.
    uint32_t GetHandshake() const { return m_words[0]; }
    uint32_t GetRequestWord() const { return m_words[1]; }
};

// The registered message of a write's completion.
NSL_EXPORT extern const wchar_t g_wszWriteDoneMessage[];

// Lets the messages through the message filter of a process with higher
// rights (the call exists from Windows Vista on).
NSL_EXPORT void AllowWriteMessage(uint32_t nMessage);

} // namespace KovaraGL
