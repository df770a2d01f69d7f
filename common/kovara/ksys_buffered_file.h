// A smart file with a 256-byte read/write buffer and text in a chosen
// character set: console-style output that reaches the file at each line
// break, formatted printing, insertion of strings and numbers, and line
// reading.  KSyncBufferedFile serialises its reads, writes and flushes on
// the engine-wide sharable mutex; the engine's standard input and output
// (KovaraGL::cin and KovaraGL::cout) are such files.
//
// The buffer is empty, holds read-ahead, or holds pending output; switching
// direction always flushes first, so the attached file's position stays
// where the user of the object has read or written.
//
// Output that cannot reach the file (a short write of the file, or no file
// at all) puts the object into an error state: from then on Flush answers 1
// and each Write goes straight to the file, reporting only what the file
// took.  Attaching a file clears the state.
#pragma once

#include "common/kovara/ksys_smart_file.h"

#include <cstdarg>
#include <cstdint>

namespace KSystem {

class KString;

class NSL_EXPORT KBufferedFile : public KSmartFile
{
    NSL_DECLARE_RUNTIME_CLASS(KBufferedFile)

public:
    enum : uint32_t
    {
        BufferSize = 256
    };

    enum : int
    {
        modeEmpty = 0,
        modeReading = 1, // the buffer holds read-ahead data
        modeWriting = 2, // the buffer holds pending output
    };

    // No opener, no file, an empty buffer, UTF-8 text.
    KBufferedFile();
    // As the smart file's constructor, then an empty buffer and UTF-8 text.
    KBufferedFile(KObject *pOpener, KFileInterface *pFile, bool fOwnFile);
    // Flushes, then the smart file lets its file go.
    virtual ~KBufferedFile();

    // Delivers bytes through the buffer; a byte 0x1A (end-of-file mark)
    // ends the call right after it has been delivered.
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    // Buffers short output; 256 bytes or more (after a partly filled buffer
    // has been completed and flushed) go straight to the file.  Returns the
    // bytes accepted.
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    // The length and position as the user of the buffer sees them; Seek and
    // SetEndOfFile flush first.
    uint64_t GetLength() override;
    uint64_t Seek(int64_t nOffset, int nOrigin) override;
    uint64_t GetPosition() override;
    int SetEndOfFile() override;
    // Flushes, then as the smart file.
    void DetachFile() override;
    // Flushes, then as the smart file; the error state is cleared.
    void AttachFile(KFileInterface *pFile, bool fOwnFile) override;

    // Writes pending output, or moves the file back over read-ahead that was
    // not delivered; the buffer is empty afterwards.  0, or 1 when pending
    // output did not reach the file or the object is in the error state.
    virtual int Flush();

    // Encodes the text (-1: up to the terminating zero) in m_nEncoding and
    // writes it; flushes when the output holds a CR or LF byte and is still
    // pending.  UTF-16 text carries its byte-order mark only when it starts
    // the file.  Returns the bytes accepted.
    uint32_t WriteText(const wchar_t *pwszText, int nLength = -1);
    using KOutputStream::WriteText;
    // Formats by the engine's printf rules and writes the text; a null
    // format writes nothing and gives 0.
    uint32_t Printf(const wchar_t *pwszFormat, ...);
    uint32_t VPrintf(const wchar_t *pwszFormat, va_list args);

    KBufferedFile &operator<<(const KString &str);
    KBufferedFile &operator<<(const wchar_t *pwszText);
    // Decimal digits.
    KBufferedFile &operator<<(int64_t nValue);
    KBufferedFile &operator<<(int nValue) { return *this << static_cast<int64_t>(nValue); }
    // The engine's real-number text.
    KBufferedFile &operator<<(double rValue);

    // Reads one line, its terminator (CR LF or LF) included, and decodes it
    // from m_nEncoding into str.  In UTF-16 the line ends after the 16-bit
    // unit 0x000A.  Returns the bytes taken from the file, 0 at the end.
    uint32_t ReadLine(KString &str);
    KBufferedFile &operator>>(KString &str);

    bool HasError() const { return m_fError; }

    // Character set of WriteText and ReadLine (0 Shift-JIS, 1 UTF-8,
    // 2 ISO-2022-JP, 3 EUC-JP, 4 UTF-16 little-endian); owners set it
    // directly.
    int m_nEncoding;

protected:
    // The work of Flush.  *pnLost (when given) receives how many of the
    // pending bytes did not reach the file: they are the buffer's last ones.
    // The synchronised file takes its lock around it.
    virtual int FlushBuffer(uint32_t *pnLost);
    // Writes straight to the file, entering the error state when it takes
    // fewer bytes than offered; the bytes it took.
    uint32_t WriteThrough(const void *pBuffer, uint32_t nBytes);
    // Mode 0: fills the buffer from the file; false when nothing came.
    bool Refill();

    int m_nMode;
    uint32_t m_nBytes;
    uint32_t m_nIndex;
    uint8_t m_bufData[BufferSize];
    bool m_fError;
};

// The buffered file whose Read, Write and Flush hold g_mutexGlobal (waiting
// without limit): one Write is never split by another thread's output.
// Everything else works on the buffer directly and must not run while
// another thread uses the object.
class NSL_EXPORT KSyncBufferedFile : public KBufferedFile
{
    NSL_DECLARE_RUNTIME_CLASS(KSyncBufferedFile)

public:
    KSyncBufferedFile() {}
    KSyncBufferedFile(KObject *pOpener, KFileInterface *pFile, bool fOwnFile)
        : KBufferedFile(pOpener, pFile, fOwnFile)
    {
    }
    // Flushes without taking the lock.
    virtual ~KSyncBufferedFile();

    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    int Flush() override;

protected:
    int FlushBuffer(uint32_t *pnLost) override;
};

} // namespace KSystem

namespace KovaraGL {

// The engine's standard input and output: no file until the graphics
// library's start-up gives them console files; Shift-JIS text from then on.
extern NSL_EXPORT KSystem::KSyncBufferedFile cin;
extern NSL_EXPORT KSystem::KSyncBufferedFile cout;

} // namespace KovaraGL
