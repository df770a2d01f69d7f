// Limits of what the skeletal layer's readers accept from a file or a
// document: far above any real animation, they keep a damaged or hostile
// count from sizing an allocation of gigabytes.  Sizes derived from them are
// computed in 64 bits.
#pragma once

#include <cstdint>

namespace KovaraGL {

// Frames of one pose track (and entries of one per-frame sequence).
constexpr uint32_t k3dMaxPoseTrackFrames = 1u << 20;
// Floats of morph weights in one morph entry.
constexpr uint32_t k3dMaxMorphWeights = 1u << 24;
// Levels of parent and linked libraries one library search descends.
constexpr uint32_t k3dMaxLibraryDepth = 64;
// Levels a walk up a bone tree climbs (the loaders refuse deeper trees).
constexpr uint32_t k3dMaxBoneDepth = 4096;

} // namespace KovaraGL
