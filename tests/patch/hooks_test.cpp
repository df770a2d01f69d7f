// The patch program's areas install every hook through which a lower area
// calls them before the program's main: start-up's cosine tables (codec),
// the 3D math selection and drawing context (kernels) and the environment's
// archive codec (codec).  The test executable links the program's areas.
#include "base/qvx_library.h"
#include "codec/kgl_archive_codec_hook.h"
#include "win32/kovara/ksys_environment.h"

#include <gtest/gtest.h>

TEST(ProgramHooks, ThePatchProgramsHooksAreInstalled)
{
    ASSERT_NE(nullptr, qvxGetCodecHook());
    EXPECT_NE(nullptr, qvxGetCodecHook()->pfnBuildTransformTables);
    ASSERT_NE(nullptr, qvxGetKernelHook());
    EXPECT_NE(nullptr, qvxGetKernelHook()->pfnSelectVectorMath);
    EXPECT_NE(nullptr, qvxGetKernelHook()->pfnCreateDrawContext);
    EXPECT_EQ(Qorda::ArchiveCodecHook(), KSystem::GetArchiveCodecHook());
}
