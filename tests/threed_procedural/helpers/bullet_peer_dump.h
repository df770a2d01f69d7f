// The bullet cases of procedural_peer_dump (see its head comment).
#pragma once

#include <cstdio>

namespace procedural_peer {

int DumpVolleys(FILE *pOut, int nCount);
int DumpSweeps(FILE *pOut, int nCount);
int DumpRun(FILE *pOut, int nCount);

} // namespace procedural_peer
