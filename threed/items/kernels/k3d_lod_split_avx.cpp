// The level-of-detail split in the AVX encoding on 128-bit registers.
// Only the split's own code is compiled for AVX (the target pragma below,
// after every header): inline functions of the engine's headers, which the
// linker may pick from any object, stay in the SSE encoding of the rest of
// the engine.  No 256-bit instruction is used, not even in copies the
// compiler makes: after one, the SSE code that ran later in the process was
// measured up to half again slower, though the upper halves were cleared.
// Each entry still clears them as it returns.  No fused multiply-add: it
// would round differently from the SSE form.
#include "threed/items/kernels/k3d_lod_split_forms.h"

#include <cstring>
#include <immintrin.h>
#include <xmmintrin.h>

#pragma GCC push_options
#pragma GCC target("avx", "prefer-vector-width=128")

#define K3D_LOD_SPLIT_FORM K3DLODSplitAVX
#define K3D_LOD_SPLIT_LEAVE() _mm256_zeroupper()
#include "threed/items/kernels/k3d_lod_split_lanes.inl"

#pragma GCC pop_options
