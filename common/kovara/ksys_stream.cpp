// String records and encoded text on the byte streams.
#include "common/kovara/ksys_stream.h"

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_text_encoding.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KInputStream, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KOutputStream, NSLObject)

namespace KSystem {

namespace {

// A corrupt count must not reserve memory the stream cannot fill, so the
// units are read in steps of at most this many and the string grows as they
// arrive.
const uint32_t kStringReadStep = 0x10000;

// Longest string a record may describe: the string's own limit, and a byte
// count that still fits 32 bits.
const uint32_t kStringMaxUnits = 0x7FFFFFFEu;

} // namespace

KInputStream::~KInputStream() {}

int KInputStream::ReadString(KString &str)
{
    uint8_t bytes[4];
    if (Read(bytes, 4) != 4)
        return 1;
    const int32_t nCount = (int32_t)((uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) |
                                     ((uint32_t)bytes[3] << 24));
    if (nCount == stringRecordEmpty)
    {
        str.FreeString();
        return 0;
    }
    // No other negative count has a meaning: the record is corrupt.
    if (nCount < 0 || (uint32_t)nCount > kStringMaxUnits)
    {
        str.FreeString();
        return 1;
    }
    const uint32_t nUnits = (uint32_t)nCount;
    str.SetLength(0);
    uint32_t nDone = 0;
    while (nDone < nUnits)
    {
        uint32_t nStep = nUnits - nDone;
        if (nStep > kStringReadStep)
            nStep = kStringReadStep;
        wchar_t *pBuffer = str.LockBuffer((int)(nDone + nStep));
        if (pBuffer == nullptr)
        {
            str.FreeString();
            return 1;
        }
        const uint32_t nBytes = nStep * (uint32_t)sizeof(wchar_t);
        if (Read(pBuffer + nDone, nBytes) != nBytes)
        {
            str.FreeString();
            return 1;
        }
        nDone += nStep;
        // The units are stored in the stream low byte first, as in memory.
        str.UnlockBuffer((int)nDone);
    }
    str.UnlockBuffer((int)nUnits);
    return 0;
}

KOutputStream::~KOutputStream() {}

int KOutputStream::WriteString(const KString &str)
{
    const uint32_t nLength = str.GetLength();
    const uint8_t bytes[4] = {(uint8_t)nLength, (uint8_t)(nLength >> 8), (uint8_t)(nLength >> 16),
                              (uint8_t)(nLength >> 24)};
    if (Write(bytes, 4) != 4)
        return 1;
    if (nLength == 0)
        return 0;
    const uint32_t nBytes = nLength * (uint32_t)sizeof(wchar_t);
    return Write(str.GetBuffer(), nBytes) == nBytes ? 0 : 1;
}

uint32_t KOutputStream::WriteText(const wchar_t *pwszText, int nLength, int nEncoding)
{
    KArray<uint8_t> arrayBytes;
    const uint32_t nBytes = EncodeText(arrayBytes, nEncoding, pwszText, nLength);
    const uint8_t *pBytes = arrayBytes.GetBuffer();
    uint32_t nSkip = 0;
    // The encoder opens UTF-16 with its byte-order mark, which belongs at
    // the start of the file only: text written in several calls must not
    // carry marks inside it.
    if (nEncoding == charsetUTF16 && nBytes >= 2)
    {
        KFileInterface *pFile = TypedCast<KFileInterface>(this);
        if (pFile != nullptr && pFile->GetPosition() != 0)
            nSkip = 2;
    }
    return Write(pBytes != nullptr ? pBytes + nSkip : nullptr, nBytes - nSkip);
}

uint32_t KOutputStream::WriteText(const KString &str, int nEncoding)
{
    return WriteText(str.GetBuffer(), (int)str.GetLength(), nEncoding);
}

} // namespace KSystem
