// Result words of the previous generation's operations, and their texts.
//
// A result word is a small code, or the address of a zero-terminated 8-bit
// message text (system code page) when the failure has a message of its own.
// Callers compare the word with 0 for success.
//
// The previous generation's error rule, which its classes and C entry
// points (the N- and nsl- names, QordaArchive, the Qorda decode and encode
// contexts) and their internal helpers follow:
// - An operation that can fail (open, close, create, prepare, parse, write
//   back, change directory) returns NSLResult: NSL_RESULT_SUCCESS, else
//   NSL_RESULT_FAILED or another code of the list below.  A word received
//   from a callee is passed on unchanged, not folded to 1.
// - A failure that has a message of its own (for example a text encoding
//   outside the known ones) returns the message's address as the word
//   (nslResultFromText); nslGetResultText gives the text of any word.
//   Objects that keep the cause of their last failure (QordaArchive's
//   GetErrorText) return NSL_RESULT_FAILED and keep the text aside.
// - Steps on the bits of a code that answer "more data or not" (FetchCodeWord,
//   ReadBit) return 0 or 1 as plain int: they are not result words and are
//   never passed on as one.
// - Operations that move data (Read, Write, Decode...Bytes) return the count
//   moved; fewer than asked is the failure.  Questions return bool.
#pragma once

#include "base/nsl_export.h"

typedef intptr_t NSLResult;

enum : NSLResult
{
    NSL_RESULT_SUCCESS = 0,
    NSL_RESULT_FAILED = 1,
    NSL_RESULT_INTERRUPTED = 2,
    NSL_RESULT_INVALID_PARAMETER = 3,
    NSL_RESULT_TIMEOUT = 4,
    NSL_RESULT_PENDING = 5,
    NSL_RESULT_CONTINUING = 6,
    NSL_RESULT_UNSUPPORTED = -1,
};

// Result words from this value up are message-text addresses.
constexpr uintptr_t NSL_RESULT_TEXT_BASE = 0x10000;

// The result word that carries a message text.
inline NSLResult nslResultFromText(const char *pszText)
{
    return reinterpret_cast<NSLResult>(pszText);
}

// The text of a result word: the fixed text of a code, the message text a
// word points to, or the text for an unrecognised code.
NSL_API const char *nslGetResultText(NSLResult result);

// The developer trace of the previous generation: takes printf-style formats
// and writes nothing.
NSL_API void nslTrace(const char *pszFormat, ...);
