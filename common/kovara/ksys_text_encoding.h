// Character sets of byte texts and Base64.
//
// Free functions that convert between UTF-16 strings and byte texts in the
// engine's five character sets, guess the character set of a byte text, and
// encode and decode Base64 (RFC 4648, padded, no line breaks) and its
// variant alphabet.  The characters come from the base library's tables and
// converters (base/nsl_charcode.h, base/nsl_text_encoding.h).  They hold no
// state and may be called from any thread.
//
// Lengths of -1 mean up to the terminating zero (a zero byte for byte texts,
// a zero unit for UTF-16 texts).
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"

namespace KSystem {

// Character-set codes.
enum : int
{
    charsetDetect = -1,     // detect (or unknown)
    charsetShiftJIS = 0,    // "shift_jis"
    charsetUTF8 = 1,        // "utf-8"
    charsetISO2022JP = 2,   // "iso-2022-jp"
    charsetEUCJP = 3,       // "euc-jp"
    charsetUTF16 = 4,       // "utf-16", little-endian
};

// The name of codes 0-4; null for any other code.
NSL_EXPORT const wchar_t *CharsetName(int nCode);
// The code of a name (ASCII letters compared without case); -1 when the
// name is unknown or null.
NSL_EXPORT int CharsetFromName(const wchar_t *pwszName);
// The likely character set of the bytes: a UTF-8 mark gives UTF-8, a
// little-endian UTF-16 mark UTF-16, an empty text UTF-8; otherwise the
// candidates the bytes leave decide.  -1 for null bytes or when no
// character set fits.  Always ends after at most one pass over the bytes.
NSL_EXPORT int DetectCharset(const void *pBytes, int nLength = -1);

// Replaces the array's bytes by the text encoded in the character set
// (UTF-16 with its byte-order mark; any unknown code as UTF-8 without a
// mark) and returns the byte count.  When no memory can be had the array is
// emptied and 0 is returned.
NSL_EXPORT uint32_t EncodeText(KArray<uint8_t> &arrayBytes, int nCode, const wchar_t *pwszText,
                               int nLength = -1);
// Replaces the string by the bytes decoded from the character set (a
// leading byte-order mark of UTF-8 or UTF-16 is skipped; unknown codes
// decode as UTF-8) and returns its length.  When no memory can be had the
// string is emptied and 0 is returned.
NSL_EXPORT int DecodeText(KString &string, int nCode, const void *pBytes, int nLength = -1);
// DecodeText for callers that must tell a refusal from an empty text: −1
// (the string emptied) when the memory for the text cannot be had or the
// text is too long for a string.
NSL_EXPORT int TryDecodeText(KString &string, int nCode, const void *pBytes, int nLength = -1);

// Replaces the string by the Base64 form of the bytes and returns it.
NSL_EXPORT KString &EncodeBase64(KString &string, const void *pBytes, uint32_t nCount);
// Replaces the array's bytes by the decoded text (a negative length: up to
// the terminating zero).  White space and control characters between groups
// are skipped; a padded group ends the text.  0 done, 1 malformed input (the
// array then holds the bytes of the groups decoded before the fault).
NSL_EXPORT int DecodeBase64(KArray<uint8_t> &arrayBytes, const wchar_t *pwszText, int nLength = -1);
// The same with '.', ',' and '_' in place of '+', '/' and '='.
NSL_EXPORT KString &EncodeBase64Variant(KString &string, const void *pBytes, uint32_t nCount);
NSL_EXPORT int DecodeBase64Variant(KArray<uint8_t> &arrayBytes, const wchar_t *pwszText,
                                   int nLength = -1);

} // namespace KSystem
