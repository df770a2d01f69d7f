// Document text encodings: the five byte encodings of stored texts
// (description files, text files, archive directory names), their names,
// whole-text conversion to and from UTF-16, and a guess of the encoding of a
// byte text.  Characters come from the tables of nsl_charcode.h.
//
// The converters work on plain buffers with explicit lengths (a text may hold
// zero bytes): a null destination counts the output units, otherwise units
// are stored while there is room (the stored units are a prefix of the whole
// result) and the number stored is returned.  No terminator is added.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_result.h"

class NString;
class NWideString;

enum : int
{
    NSL_ENCODING_NONE = -1,
    NSL_ENCODING_SHIFT_JIS = 0,  // "shift_jis": code page 932 as nsl_charcode.h has it
    NSL_ENCODING_UTF8 = 1,       // "utf-8": UTF-16 units encoded one at a time
    NSL_ENCODING_ISO2022JP = 2,  // "iso-2022-jp": 7-bit JIS with escape sequences
    NSL_ENCODING_EUC_JP = 3,     // "euc-jp"
    NSL_ENCODING_UTF16 = 4,      // "utf-16": units low byte first, no byte-order mark
};

// The message returned for an encoding number outside 0-4.
NSL_API const char *nslInvalidEncodingMessage();

// The number of the first encoding name equal to the text (ASCII letters
// compared without case); 0 (Shift-JIS) for a null text or an unknown name.
NSL_API int nslEncodingFromName(const char *name);
// The name of encodings 0-3; null for any other number ("utf-16" is only
// known to nslEncodingFromName).
NSL_API const char *nslEncodingName(int encoding);

// Decodes length bytes into UTF-16 units; -1 for an encoding outside 0-4.
NSL_API int nslDecodeTextBytes(const char *bytes, uint32_t length, int encoding,
                               wchar_t *destination, uint32_t capacity);
// Encodes length UTF-16 units into bytes; -1 for an encoding outside 0-4.
NSL_API int nslEncodeTextUnits(const wchar_t *text, uint32_t length, int encoding,
                               char *destination, uint32_t capacity);

// Stores the string's bytes decoded from the encoding in the output, which
// callers pass empty (a stream string's read position is not changed).
// Returns 0; the message of nslInvalidEncodingMessage for an encoding outside
// 0-4 (the output is then unchanged); 1 when no buffer could be had for the
// text (the output is then empty).
NSL_EXPORT NSLResult nslDecodeText(NWideString &output, const NString &bytes, int encoding);
// Replaces the output with the text encoded in the encoding (followed by a
// zero byte that the length does not count).  Results as nslDecodeText.
NSL_EXPORT NSLResult nslEncodeText(NString &output, const NWideString &text, int encoding);

// The likely encoding of length bytes (0-3), or -1 when none fits.
NSL_API int nslDetectEncoding(const char *bytes, uint32_t length);

// The scan behind nslDetectEncoding, for callers that weigh its outcome by
// rules of their own: bit 1 << n stays set while encoding n (0-3) still fits
// the bytes, and NSL_CANDIDATE_ESCAPE_SEEN is added when ESC $ B was seen
// while ISO-2022-JP still fitted.  The scan stops once at most one
// candidate is left.
enum : uint32_t
{
    NSL_CANDIDATE_SHIFT_JIS = 0x01,
    NSL_CANDIDATE_UTF8 = 0x02,
    NSL_CANDIDATE_ISO2022JP = 0x04,
    NSL_CANDIDATE_EUC_JP = 0x08,
    NSL_CANDIDATE_ESCAPE_SEEN = 0x10,
};
NSL_API uint32_t nslScanEncodingCandidates(const char *bytes, uint32_t length);
