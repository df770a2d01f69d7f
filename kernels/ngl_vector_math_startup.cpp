// Hands the 3D math table selection to the library start-up and to the
// processor-type changes, which re-select the table after every change.
#include "base/qvx_library.h"
#include "kernels/ngl_vector_math.h"

namespace {

struct VectorMathStartup
{
    VectorMathStartup() { qvxSetVectorMathSelector(&nglSetupVectorMath); }
} g_vectorMathStartup;

} // namespace
