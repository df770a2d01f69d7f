// What the forwarding tables of the front tests share: a call's result as
// raw bits, and the arguments both calls of a row pass, so that their
// addresses agree.
#pragma once

#include "common/kovaragl/k3d_render_buffer_interface.h"

#include "call_recorder.h"

#include <cstdint>
#include <type_traits>

namespace threed_test {

using namespace KovaraGL;

// The result of f as raw bits (0 for an operation without result).
template <class F> uint64_t Run(F f)
{
    if constexpr (std::is_void_v<decltype(f())>)
    {
        f();
        return 0;
    }
    else
        return CallRecorder::Bits(f());
}

inline K3DMatrix g_matrix;
inline K3DVector g_vector(1, 2, 3);
inline Color3D g_color;
inline int32_t g_nInt;
inline K3DFloatVector4 g_v4[2];
inline K2DFloatVector g_uv[2];
inline uint32_t g_index[3];
inline K3DFloatMatrix g_fm;
inline K3DFloatVector g_fv;
inline K4DFloatMatrix g_m4;
inline K3DMaterial *const g_pMaterial = reinterpret_cast<K3DMaterial *>(0x1230);
inline K3DCustomShader *const g_pShader = reinterpret_cast<K3DCustomShader *>(0x4560);

} // namespace threed_test
