// The string list chunk ("strings ") of the model and pose files: UTF-16LE
// units, every string followed by one zero unit.  Units after the last zero
// unit form one further string; an empty list is an empty body.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"

namespace KSystem {
class KChunkFile;
}

namespace KovaraGL {

// Replaces the list by the strings of the current chunk's body (read from
// its start).  0, or 1 when memory ran out (the list then holds the
// strings read so far).
NSL_EXPORT int k3dReadStringList(KSystem::KObjectArray<KSystem::KString> &list, KSystem::KChunkFile *pChunks);
// Writes the list as the body of the current chunk at its position; a null
// entry is written as an empty string.  0, or 1 when a write fell short.
NSL_EXPORT int k3dWriteStringList(KSystem::KChunkFile *pChunks, const KSystem::KObjectArray<KSystem::KString> &list);

} // namespace KovaraGL
