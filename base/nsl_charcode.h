// Character-code conversion between Shift-JIS, EUC-JP, UTF-8 and UTF-16.
//
// The engine works in UTF-16 and converts the byte encodings through two
// tables of its own (JIS code to UTF-16 and back) and the standard arithmetic
// between Shift-JIS, EUC-JP and JIS row/cell codes, never through the
// system's code-page services, so results are the same on every system.
//
// A JIS code is row << 8 | cell for double-byte characters (rows and cells
// 0x21-0x7E) and the byte itself for single-byte characters (ASCII and
// half-width katakana 0xA1-0xDF).
//
// Every string converter follows one convention:
//  - a negative source length means up to and including the terminating zero:
//    the units before it are converted as a counted source (a lead byte or an
//    unfinished UTF-8 sequence just before the terminator never takes it as
//    a trail byte), then the terminator itself is converted and counted;
//  - a null source gives 0;
//  - a null destination counts every output unit; otherwise units are stored
//    while there is room (a character that does not fit is cut, whatever of
//    it fits staying) and the result is the number stored;
//  - no converter adds a terminator of its own.
// Callers ask for the size first and then convert.
#pragma once

#include "base/nsl_export.h"

// The two conversion tables: 256 pointers indexed by the high byte of the
// code, each null or pointing to 256 values indexed by the low byte.  A null
// page or a 0 value means that the code has no character.  Constant data.
NSL_EXTERN_C NSL_EXPORT const uint16_t *const nslJisToUnicodeTable[256];
NSL_EXTERN_C NSL_EXPORT const uint16_t *const nslUnicodeToJisTable[256];

// True for the Shift-JIS lead bytes 0x80-0x9F and 0xE0-0xFF.
NSL_API bool nslIsShiftJisLeadByte(uint8_t byte);

// Shift-JIS code (lead byte high) to JIS code; a code with a zero high byte
// is returned unchanged.
NSL_API uint16_t nslShiftJisToJis(uint16_t code);
// JIS code to Shift-JIS code (lead byte high); codes below 0x100 unchanged.
NSL_API uint16_t nslJisToShiftJis(uint16_t code);
// EUC-JP code (lead byte high) to JIS code: lead 0x8E gives its trail byte,
// a trail byte below 0xA0 leaves the code unchanged, otherwise both bytes
// lose their top bit.
NSL_API uint16_t nslEucJpToJis(uint16_t code);
// JIS code to EUC-JP code: double-byte codes get both top bits, 0xA0-0xDF
// becomes 0x8E00 plus the byte, anything else is unchanged.
NSL_API uint16_t nslJisToEucJp(uint16_t code);

// Table look-ups: codes below 0x80 map to themselves; otherwise the table's
// value, or -1 when there is none.
NSL_API int nslJisToUnicode(uint16_t code);
NSL_API int nslUnicodeToJis(uint16_t unit);

// String converters; see the convention above.  Lengths and capacities are in
// the units of their own buffer (bytes or UTF-16 units).  A character without
// a table entry becomes "?", as does a Shift-JIS lead byte without its trail
// byte; an EUC-JP high byte that ends the source stands for itself; the
// three-byte EUC-JP form (lead 0x8F) is read as ordinary pairs.
NSL_API int nslShiftJisToUnicode(const char *source, int length, wchar_t *destination,
                                 int capacity);
NSL_API int nslUnicodeToShiftJis(const wchar_t *source, int length, char *destination,
                                 int capacity);
NSL_API int nslEucJpToUnicode(const char *source, int length, wchar_t *destination,
                              int capacity);
NSL_API int nslUnicodeToEucJp(const wchar_t *source, int length, char *destination,
                              int capacity);
// Note the order: the destination comes first.  Not validating: a lead byte
// announces its following bytes by its leading 1 bits (five at most) and
// takes the low 6 bits of each, whatever they are; values from 0x10000 become
// surrogate pairs, values above 0x10FFFF "?".
NSL_API int nslDecodeUtf8(wchar_t *destination, int capacity, const char *source, int length);
// Encodes each UTF-16 unit on its own (a surrogate pair becomes two
// three-byte sequences), the form that stored texts use.
NSL_API int nslEncodeUtf8(const wchar_t *source, int length, char *destination, int capacity);
