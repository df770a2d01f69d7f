/*
 * Keeps one constant hook record with the vector math setup and a draw context factory, and passes
 * its address on during static initialisation.
 */
#include "kernels/ngl_hooks.h"

#include "base/qvx_library.h"
#include "kernels/ngl_draw_context.h"
#include "kernels/ngl_vector_math.h"

namespace {

void *CreateTaskDrawContext()
{
    return nglCreateDrawContext();
}

const QVXKernelHook s_hookKernels = {&nglSetupVectorMath, &CreateTaskDrawContext};

struct KernelsRegistration
{
    KernelsRegistration() { nglInstallHooks(); }
} s_registration;

} // namespace

NSL_API void nglInstallHooks()
{
    qvxSetKernelHook(&s_hookKernels);
}
