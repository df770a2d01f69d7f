// Test entry point of the model and scene classes' tests.
#include <gtest/gtest.h>

#include "base/nsl_processor.h"
#include "common/kovara/ksys_url_opener.h"
#include "tests/support/case_watchdog.h"
#include "tests/support/test_isolation.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    nolvix_test::InstallCaseWatchdog();
    nglSetProcessorType(0);
    nglInitializeFpuState();
    if (KSystem::g_pURLOpener == nullptr)
        KSystem::g_pURLOpener = &KSystem::g_defURLOpener;
    nolvix_test::EndTestProcess(RUN_ALL_TESTS());
}
