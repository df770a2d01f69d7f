// The path mesh case of procedural_peer_dump (see its head comment).
#pragma once

#include <cstdio>

namespace procedural_peer {

int DumpPathFrames(FILE *pOut, int nCount);

} // namespace procedural_peer
