// The archive tool's and the embedding helper's areas (codec, kernels, the
// system library) install every hook through which a lower area calls them
// before the program's main.  The test executable links the same areas.
#include "base/qvx_library.h"
#include "codec/kgl_archive_codec_hook.h"
#include "win32/kovara/ksys_environment.h"

#include <gtest/gtest.h>

TEST(ProgramHooks, TheArchiveToolsHooksAreInstalled)
{
    ASSERT_NE(nullptr, qvxGetCodecHook());
    EXPECT_NE(nullptr, qvxGetCodecHook()->pfnBuildTransformTables);
    ASSERT_NE(nullptr, qvxGetKernelHook());
    EXPECT_NE(nullptr, qvxGetKernelHook()->pfnSelectVectorMath);
    ASSERT_NE(nullptr, KSystem::GetArchiveCodecHook());
    EXPECT_EQ(Qorda::ArchiveCodecHook(), KSystem::GetArchiveCodecHook());
}
