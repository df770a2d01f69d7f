// Test entry point of the sprite layer's tests.
#include <gtest/gtest.h>

#include "base/nsl_processor.h"
#include "tests/support/case_watchdog.h"
#include "tests/support/test_isolation.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    nolvix_test::InstallCaseWatchdog();
    // The engine's float-to-integer conversions rely on the thread's
    // floating-point set-up, as every registered engine thread has it.
    nglSetProcessorType(0);
    nglInitializeFpuState();
    nolvix_test::EndTestProcess(RUN_ALL_TESTS());
}
