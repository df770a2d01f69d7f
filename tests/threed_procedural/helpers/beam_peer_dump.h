// The bullet controllers' dumps of procedural_peer_dump: the beam
// renderer's profile and its lightning bolts, and the particle
// controller's direction choice, for random inputs.
#pragma once

#include <cstdio>

namespace procedural_peer {

int DumpProfiles(FILE *pOut, int nCount);
int DumpDirections(FILE *pOut, int nCount);
int DumpBolts(FILE *pOut, int nCount);
int DumpParticles(FILE *pOut, int nCount);

} // namespace procedural_peer
