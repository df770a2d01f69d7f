// The buffered file and its synchronised form, and the standard streams.
#include "common/kovara/ksys_buffered_file.h"

#include "base/nsl_processor.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_text_encoding.h"
#include "win32/kovara/ksys_synchronism.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KBufferedFile, KSystem::KSmartFile)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KSyncBufferedFile, KSystem::KBufferedFile)

namespace KSystem {

namespace {

const uint8_t kEndOfFileMark = 0x1A;

// Looks at single bytes in every encoding. In UTF-16 a character such as U+010A, stored as 0A 01,
// also counts, which merely brings the flush forward.
bool HasLineBreak(const uint8_t *pBytes, uint32_t nBytes)
{
    for (uint32_t i = 0; i < nBytes; ++i)
    {
        if (pBytes[i] == 0x0D || pBytes[i] == 0x0A)
            return true;
    }
    return false;
}

} // namespace

KBufferedFile::KBufferedFile()
    : KSmartFile(nullptr, nullptr, false), m_nEncoding(charsetUTF8), m_nMode(modeEmpty), m_nBytes(0), m_nIndex(0),
      m_fError(false)
{
}

KBufferedFile::KBufferedFile(KObject *pOpener, KFileInterface *pFile, bool fOwnFile)
    : KSmartFile(pOpener, pFile, fOwnFile), m_nEncoding(charsetUTF8), m_nMode(modeEmpty), m_nBytes(0), m_nIndex(0),
      m_fError(false)
{
}

// The flush has to happen here, while the base part still holds the file. The return value is
// dropped, so an owner who needs to know about lost output must call Flush beforehand.
KBufferedFile::~KBufferedFile() { KBufferedFile::FlushBuffer(nullptr); }

// Throws away whatever the buffer holds, so callers come here only with an empty one. Reading mode
// is entered only with at least one byte, and the readers leave it when the last is taken, so
// m_nIndex < m_nBytes holds throughout that mode.
bool KBufferedFile::Refill()
{
    m_nBytes = 0;
    m_nIndex = 0;
    KFileInterface *pFile = GetFile();
    if (pFile == nullptr)
        return false;
    uint32_t nRead = pFile->Read(m_bufData, BufferSize);
    // A count larger than the buffer is cut, which keeps later indexes inside m_bufData.
    if (nRead > BufferSize)
        nRead = BufferSize;
    if (nRead == 0)
        return false;
    m_nBytes = nRead;
    m_nMode = modeReading;
    return true;
}

// Loops until the request is met, the file gives nothing more or a mark is delivered. From an
// empty buffer, a request for 300 bytes copies 256, refills and copies 44, if the file has them.
uint32_t KBufferedFile::Read(void *pBuffer, uint32_t nBytes)
{
    if (pBuffer == nullptr)
        return 0;
    uint8_t *pOut = static_cast<uint8_t *>(pBuffer);
    uint32_t nTotal = 0;
    while (nBytes > 0)
    {
        if (m_nMode == modeWriting)
        {
            // Pending output goes out first; the buffer is then empty and the next pass refills
            // it.
            Flush();
            continue;
        }
        if (m_nMode == modeEmpty && !Refill())
            break;
        uint32_t nCopy = m_nBytes - m_nIndex;
        if (nCopy > nBytes)
            nCopy = nBytes;
        bool fMark = false;
        for (uint32_t i = 0; i < nCopy; ++i)
        {
            // With 41 42 1A 43 in the buffer and 10 bytes wanted, nCopy becomes 3, and 43 stays
            // for the next call.
            if (m_bufData[m_nIndex + i] == kEndOfFileMark)
            {
                nCopy = i + 1;
                fMark = true;
                break;
            }
        }
        nslMoveMemory(pOut, m_bufData + m_nIndex, nCopy);
        m_nIndex += nCopy;
        pOut += nCopy;
        nBytes -= nCopy;
        nTotal += nCopy;
        if (m_nIndex >= m_nBytes)
        {
            m_nMode = modeEmpty;
            m_nBytes = 0;
            m_nIndex = 0;
        }
        if (fMark)
            break;
    }
    return nTotal;
}

// With no file attached nothing is taken, so a non-empty request sets the error state.
uint32_t KBufferedFile::WriteThrough(const void *pBuffer, uint32_t nBytes)
{
    KFileInterface *pFile = GetFile();
    uint32_t nWritten = pFile != nullptr ? pFile->Write(pBuffer, nBytes) : 0;
    if (nWritten > nBytes)
        nWritten = nBytes;
    if (nWritten < nBytes)
        m_fError = true;
    return nWritten;
}

// Each pass handles one mode and may change it for the next. With 200 bytes pending and 400
// offered, 56 fill the buffer, 256 are flushed, and the other 344 go straight to the file.
uint32_t KBufferedFile::Write(const void *pBuffer, uint32_t nBytes)
{
    if (pBuffer == nullptr)
        return 0;
    const uint8_t *pIn = static_cast<const uint8_t *>(pBuffer);
    uint32_t nTotal = 0;
    while (nBytes > 0)
    {
        // Once output has been lost nothing is held back any more, so that
        // every count reported from then on has reached the file.
        if (m_fError)
            return nTotal + WriteThrough(pIn, nBytes);
        if (m_nMode == modeWriting)
        {
            // There is room for at least one byte here, because a buffer that reaches 256 is
            // flushed in the same pass.
            uint32_t nCopy = BufferSize - m_nBytes;
            if (nCopy > nBytes)
                nCopy = nBytes;
            nslMoveMemory(m_bufData + m_nBytes, pIn, nCopy);
            m_nBytes += nCopy;
            pIn += nCopy;
            nBytes -= nCopy;
            uint32_t nLost = 0;
            if (m_nBytes == BufferSize)
                FlushBuffer(&nLost);
            // A short write takes the front of the buffer: what it left are
            // the last bytes, this call's first.
            nTotal += nCopy - (nLost < nCopy ? nLost : nCopy);
        }
        else if (m_nMode == modeReading)
        {
            FlushBuffer(nullptr);
        }
        else
        {
            // Without a file nothing is buffered: the bytes would have nowhere to go, and the
            // caller learns of it at once through the count.
            if (GetFile() == nullptr || nBytes >= BufferSize)
                return nTotal + WriteThrough(pIn, nBytes);
            m_nMode = modeWriting;
            m_nBytes = 0;
        }
    }
    return nTotal;
}

// Bytes the file refuses are dropped rather than kept for another try, since the buffer is emptied
// either way. The result reflects m_fError, so it stays 1 after an earlier loss even when this
// call loses nothing.
int KBufferedFile::FlushBuffer(uint32_t *pnLost)
{
    uint32_t nLost = 0;
    KFileInterface *pFile = GetFile();
    if (m_nMode == modeWriting)
    {
        uint32_t nWritten = pFile != nullptr ? pFile->Write(m_bufData, m_nBytes) : 0;
        if (nWritten > m_nBytes)
            nWritten = m_nBytes;
        nLost = m_nBytes - nWritten;
        if (nLost != 0)
            m_fError = true;
    }
    else if (m_nMode == modeReading)
    {
        // The file gives back what was read ahead but not delivered, so that
        // its position matches what the reader consumed.
        if (m_nIndex < m_nBytes && pFile != nullptr)
            pFile->Seek(-(int64_t)(m_nBytes - m_nIndex), seekCurrent);
        m_nIndex = 0;
    }
    m_nBytes = 0;
    m_nMode = modeEmpty;
    if (pnLost != nullptr)
        *pnLost = nLost;
    return m_fError ? 1 : 0;
}

int KBufferedFile::Flush() { return FlushBuffer(nullptr); }

// Pending output counts only where it passes the end. For a file of 1000 bytes, 30 pending at
// position 990 give 1020, but at position 100 the answer stays 1000.
uint64_t KBufferedFile::GetLength()
{
    KFileInterface *pFile = GetFile();
    if (pFile == nullptr)
        return 0;
    const uint64_t nLength = pFile->GetLength();
    if (m_nMode != modeWriting)
        return nLength;
    const uint64_t nEnd = pFile->GetPosition() + m_nBytes;
    return nEnd > nLength ? nEnd : nLength;
}

uint64_t KBufferedFile::GetPosition()
{
    KFileInterface *pFile = GetFile();
    if (pFile == nullptr)
        return 0;
    const uint64_t nPosition = pFile->GetPosition();
    if (m_nMode == modeWriting)
        return nPosition + m_nBytes;
    // Read-ahead has moved the file beyond the reader: at file position 256, with 256 bytes
    // buffered and 100 taken, the answer is 100.
    if (m_nMode == modeReading)
        return nPosition - (m_nBytes - m_nIndex);
    return nPosition;
}

// The flush must precede the seek, so that an offset relative to the current position counts from
// where the user of the buffer stands.
uint64_t KBufferedFile::Seek(int64_t nOffset, int nOrigin)
{
    Flush();
    KFileInterface *pFile = GetFile();
    return pFile != nullptr ? pFile->Seek(nOffset, nOrigin) : 0;
}

int KBufferedFile::SetEndOfFile()
{
    Flush();
    KFileInterface *pFile = GetFile();
    return pFile != nullptr ? pFile->SetEndOfFile() : 1;
}

void KBufferedFile::DetachFile()
{
    // Must come before the base call, while there is still a file to take the pending bytes or the
    // step back.
    Flush();
    KSmartFile::DetachFile();
}

void KBufferedFile::AttachFile(KFileInterface *pFile, bool fOwnFile)
{
    KSmartFile::AttachFile(pFile, fOwnFile);
    // Cleared after the base call, so an error set during the change of file does not carry over
    // to the new one.
    m_fError = false;
}

uint32_t KBufferedFile::WriteText(const wchar_t *pwszText, int nLength)
{
    KArray<uint8_t> arrayBytes;
    const uint32_t nBytes = EncodeText(arrayBytes, m_nEncoding, pwszText, nLength);
    if (nBytes == 0)
        return 0;
    const uint8_t *pBytes = arrayBytes.GetBuffer();
    uint32_t nSkip = 0;
    // The encoder opens UTF-16 with its byte-order mark, which belongs at
    // the start of the file only: lines written one by one carry none.
    if (m_nEncoding == charsetUTF16 && nBytes >= 2 && GetPosition() != 0)
        nSkip = 2;
    const uint32_t nText = nBytes - nSkip;
    uint32_t nDone = Write(pBytes + nSkip, nText);
    if (m_nMode == modeWriting && HasLineBreak(pBytes + nSkip, nText))
    {
        uint32_t nLost = 0;
        FlushBuffer(&nLost);
        // The lost bytes are the last ones pending, so they are charged to this text first. With
        // 10 bytes pending, 20 added and 25 taken by the file, 5 are lost and the result is 15.
        nDone -= nLost < nDone ? nLost : nDone;
    }
    return nDone;
}

uint32_t KBufferedFile::VPrintf(const wchar_t *pwszFormat, va_list args)
{
    if (pwszFormat == nullptr)
        return 0;
    KString str;
    str.FormatV(pwszFormat, args);
    return WriteText(str.GetBuffer(), (int)str.GetLength());
}

uint32_t KBufferedFile::Printf(const wchar_t *pwszFormat, ...)
{
    va_list args;
    va_start(args, pwszFormat);
    const uint32_t nDone = VPrintf(pwszFormat, args);
    va_end(args);
    return nDone;
}

// The insertion operators drop the byte count to allow chaining; a loss shows afterwards in
// HasError.
KBufferedFile &KBufferedFile::operator<<(const KString &str)
{
    WriteText(str.GetBuffer(), (int)str.GetLength());
    return *this;
}

KBufferedFile &KBufferedFile::operator<<(const wchar_t *pwszText)
{
    WriteText(pwszText, -1);
    return *this;
}

KBufferedFile &KBufferedFile::operator<<(int64_t nValue)
{
    KString str;
    str.SetInteger(nValue, 0, 10);
    return *this << str;
}

KBufferedFile &KBufferedFile::operator<<(double rValue)
{
    KString str;
    str.SetNumber(rValue, 0);
    return *this << str;
}

// Collects raw bytes over as many refills as needed and decodes them once at the end, so a
// character split between two buffers stays whole. A last line without a terminator is returned as
// it is, and at the end of the file str is left empty.
uint32_t KBufferedFile::ReadLine(KString &str)
{
    str.SetLength(0);
    // Refill would discard pending output, so it is written first.
    if (m_nMode == modeWriting)
        Flush();
    KArray<uint8_t> arrayLine;
    const bool fWide = m_nEncoding == charsetUTF16;
    uint32_t nCount = 0;
    uint8_t prev = 0;
    bool fEnd = false;
    while (!fEnd)
    {
        if (m_nMode != modeReading && !Refill())
            break;
        const uint32_t nStart = m_nIndex;
        uint32_t i = nStart;
        while (i < m_nBytes)
        {
            const uint8_t b = m_bufData[i++];
            ++nCount;
            // In UTF-16 a line ends with the unit 0x000A, whose bytes are
            // 0A 00 at an even count from the line's start.
            fEnd = fWide ? (nCount & 1) == 0 && b == 0 && prev == 0x0A : b == 0x0A;
            prev = b;
            if (fEnd)
                break;
        }
        const uint32_t nOld = arrayLine.GetLength();
        if (arrayLine.Resize(nOld + (i - nStart)) != 0)
        {
            // No memory for a longer line: it ends with what it holds, and
            // the rest of the buffer stays for the next read.
            nCount = nOld;
            break;
        }
        nslMoveMemory(arrayLine.GetBuffer() + nOld, m_bufData + nStart, i - nStart);
        // Advances only after the copy has succeeded; bytes after the terminator remain buffered
        // for the next read.
        m_nIndex = i;
        if (m_nIndex >= m_nBytes)
        {
            m_nMode = modeEmpty;
            m_nBytes = 0;
            m_nIndex = 0;
        }
    }
    if (nCount != 0)
        DecodeText(str, m_nEncoding, arrayLine.GetBuffer(), (int)nCount);
    return nCount;
}

KBufferedFile &KBufferedFile::operator>>(KString &str)
{
    ReadLine(str);
    return *this;
}

// Synchronised buffered file -----------------------------------------------------

namespace {

// Holds g_mutexGlobal for the scope.  The lock is re-entrant, so a read that
// flushes pending output takes it again without blocking itself.
class GlobalMutexScope
{
public:
    GlobalMutexScope() { LockGlobalMutex(-1); }
    ~GlobalMutexScope() { UnlockGlobalMutex(); }
    // A copy would release the mutex a second time, so copying is ruled out.
    GlobalMutexScope(const GlobalMutexScope &) = delete;
    GlobalMutexScope &operator=(const GlobalMutexScope &) = delete;
};

} // namespace

// Leaves the buffer empty, so the flush in the base destructor has nothing more to write. No other
// thread may still be using the object.
KSyncBufferedFile::~KSyncBufferedFile() { KBufferedFile::FlushBuffer(nullptr); }

uint32_t KSyncBufferedFile::Read(void *pBuffer, uint32_t nBytes)
{
    GlobalMutexScope scope;
    return KBufferedFile::Read(pBuffer, nBytes);
}

// The lock covers the whole loop, including a flush in the middle, so both the buffer state and
// the order of bytes in the file stay consistent between threads.
uint32_t KSyncBufferedFile::Write(const void *pBuffer, uint32_t nBytes)
{
    GlobalMutexScope scope;
    return KBufferedFile::Write(pBuffer, nBytes);
}

int KSyncBufferedFile::Flush()
{
    GlobalMutexScope scope;
    return KBufferedFile::Flush();
}

// Overridden as well as Flush because WriteText and Write call FlushBuffer directly.
int KSyncBufferedFile::FlushBuffer(uint32_t *pnLost)
{
    GlobalMutexScope scope;
    return KBufferedFile::FlushBuffer(pnLost);
}

} // namespace KSystem

namespace KovaraGL {

KSystem::KSyncBufferedFile cin;
// Until a file is attached, output written here is not kept but sets the error state, which
// AttachFile clears. As a static object it flushes what is pending when it is destroyed at program
// exit.
KSystem::KSyncBufferedFile cout;

} // namespace KovaraGL
