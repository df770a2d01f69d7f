// Programs on the graphics library have every hook through which a lower
// area calls a higher one installed before their main: the system library's
// window layer as well as the codec's and kernels' hooks of start-up and
// the environment.  The test executable links the same areas.
#include "base/qvx_library.h"
#include "codec/kgl_archive_codec_hook.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "win32/kovara/ksys_environment.h"
#include "win32/kovara/ksys_message_box.h"

#include <gtest/gtest.h>

TEST(ProgramHooks, TheGraphicsProgramsHooksAreInstalled)
{
    EXPECT_NE(nullptr, qvxGetCodecHook());
    EXPECT_NE(nullptr, qvxGetKernelHook());
    EXPECT_EQ(Qorda::ArchiveCodecHook(), KSystem::GetArchiveCodecHook());
    ASSERT_NE(nullptr, KSystem::GetWindowLayerHook());
    EXPECT_EQ(KovaraGL::WindowLayerHook(), KSystem::GetWindowLayerHook());
}
