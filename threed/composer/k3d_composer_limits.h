// Caps on the counts a composition document may ask for, so that a damaged
// or hostile document cannot make the composer allocate without bound.
#pragma once

#include <cstdint>

namespace KovaraGL {

// Baked per-frame samples of one sequencer; a longer span is evaluated from
// its keyframes instead.
constexpr int64_t k3dComposerMaxSamples = int64_t(1) << 20;
// Keyframes read into one sequencer element.
constexpr uint32_t k3dComposerMaxKeyframes = 1u << 20;
// Live particles of one emitter: emission of any kind adds at most what
// fits under it.
constexpr uint32_t kMaxParticlesPerEmitter = 65536;
// Instances of one stored instance list (a block asking for more is refused).
constexpr uint32_t kMaxInstancesPerList = 1048576;

} // namespace KovaraGL
