// Test entry point shared by the base library's tests.
#include <gtest/gtest.h>

#include "base/nsl_processor.h"
#include "tests/support/case_watchdog.h"
#include "tests/support/test_isolation.h"

// Set first thing in main, so that initialisers that run before it can
// tell.
bool g_bKovaraglTestMainEntered = false;

int main(int argc, char **argv)
{
    g_bKovaraglTestMainEntered = true;
    testing::InitGoogleTest(&argc, argv);
    nolvix_test::InstallCaseWatchdog();
    // The engine's float-to-integer conversions rely on the thread's
    // floating-point set-up, as every registered engine thread has it.
    nglSetProcessorType(0);
    nglInitializeFpuState();
    nolvix_test::EndTestProcess(RUN_ALL_TESTS());
}
