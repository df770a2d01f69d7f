// Export macro and basic definitions shared by every engine header.
//
// The engine lives inside the program: its classes and C entry points are
// exported from the executable, so that code outside it (plug-ins, programs
// deriving from engine classes) and the engine's own by-name look-ups find
// them in the export table.  C entry points keep their plain names.
#pragma once

#include <cstddef>
#include <cstdint>

#define NSL_EXPORT __declspec(dllexport)

#ifdef __cplusplus
#define NSL_EXTERN_C extern "C"
#else
#define NSL_EXTERN_C extern
#endif

// An exported C entry point with its plain, undecorated name (cdecl).
#define NSL_API NSL_EXTERN_C NSL_EXPORT

static_assert(sizeof(void *) == 4, "the engine is built for 32-bit x86");
