// The string parser's text files: reading a whole file or stream into the
// own string, decoding it from the character set the caller names or the
// one its byte-order mark and bytes suggest.
#include "common/kovara/ksys_string_parser.h"

#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_http_file_interface.h"
#include "common/kovara/ksys_stream.h"
#include "common/kovara/ksys_text_encoding.h"

#include <utility>

namespace KSystem {

int KStringParser::LoadTextFile(const wchar_t *pwszPath, int nEncoding)
{
    if (pwszPath == nullptr)
        return 1;
    // The environment, then the URL schemes, then the operating system: the
    // routing of every read.
    KFileInterface *pFile =
        KSystem::OpenFile(pwszPath, KFileOpener::openRead | KFileOpener::openShareRead);
    if (pFile == nullptr)
        return 1;
    const int nResult = ReadTextFile(*pFile->GetInputStream(), nEncoding);
    if (nResult == 0)
        SetFileName(pwszPath);
    delete pFile;
    return nResult;
}

int KStringParser::ReadTextFile(KInputStream &stream, int nEncoding)
{
    KByteBuffer bytes;
    const int nCount = KHttpFileInterface::DocumentReadCount(stream);
    bytes.ReadFromStream(stream, nCount);
    if (KHttpFileInterface::IsDocumentTooLong(stream, nCount, bytes.GetLength()))
        return 1;
    // The buffer stops growing only when memory runs out: a stream that
    // still has data was not read whole, and half a text is no text.
    uint8_t probe;
    if (stream.Read(&probe, 1) != 0)
        return 1;

    const uint8_t *pBytes = bytes.GetBuffer();
    const int nLength = (int)bytes.GetLength();
    if (nEncoding == encodingUnknown)
    {
        // A UTF-8 or UTF-16 mark, an empty text and bytes that every
        // candidate still reads all count as UTF-8.
        nEncoding = pBytes != nullptr ? DetectCharset(pBytes, nLength) : charsetUTF8;
        if (nEncoding == charsetDetect)
            nEncoding = charsetUTF8;
    }

    // Decoded aside, so that the old text stays when memory runs out; the
    // decoded units then change places with the old ones (which go with
    // the aside string) instead of being copied over them.
    KStringParser decoded;
    if (TryDecodeText(decoded, nEncoding, pBytes != nullptr ? pBytes : (const uint8_t *)"", nLength) < 0)
        return 1;
    std::swap(m_pBuffer, decoded.m_pBuffer);
    std::swap(m_nLength, decoded.m_nLength);
    std::swap(m_nCapacity, decoded.m_nCapacity);
    AttachOwnText();
    return 0;
}

} // namespace KSystem
