// Byte streams: the input and output interfaces through which every byte
// source and sink of the engine is read and written, with the string record
// and the encoded text output built on top of them.
//
// A stream that is also a file is a face of a KFileInterface: its kind tests
// and casts answer for the whole file object.
#pragma once

#include "base/nsl_object.h"

#include <cstdint>

namespace KSystem {

class KString;

// String record of a stream: a 32-bit signed little-endian count of UTF-16
// units, then the units little-endian, no terminator.  A count of -1 reads as
// the empty string.
enum : int32_t
{
    stringRecordEmpty = -1,
};

class NSL_EXPORT KInputStream : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KInputStream)

public:
    KInputStream() {}
    virtual ~KInputStream();

    // Copies up to nBytes bytes into pBuffer and returns how many were
    // delivered: fewer than asked only at the end of the data or on a
    // failure, 0 at the end.
    virtual uint32_t Read(void *pBuffer, uint32_t nBytes) = 0;

    // Reads one string record into str.  0 on success; 1 when the stream
    // ends inside the record (the count missing: str unchanged; the units
    // short: str empty) or the count is not a length a string can have.
    int ReadString(KString &str);
};

class NSL_EXPORT KOutputStream : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KOutputStream)

public:
    KOutputStream() {}
    virtual ~KOutputStream();

    // Offers nBytes bytes and returns how many were accepted; fewer than
    // offered is an output error.
    virtual uint32_t Write(const void *pBuffer, uint32_t nBytes) = 0;

    // Writes str as one string record.  0 on success, 1 on a short write.
    int WriteString(const KString &str);

    // Encodes nLength units of the text (-1: up to the terminating zero) in
    // the character set (0 Shift-JIS, 1 UTF-8, 2 ISO-2022-JP, 3 EUC-JP,
    // 4 UTF-16 little-endian; any other value UTF-8) and hands the bytes to one Write, whose result is
    // returned.  UTF-16 text gets the byte-order mark FF FE in front only
    // when it starts the file (a stream that is a file at position 0, or a
    // stream that is not a file at all).
    uint32_t WriteText(const wchar_t *pwszText, int nLength, int nEncoding);
    uint32_t WriteText(const KString &str, int nEncoding);
};

} // namespace KSystem
