// Test entry point of the scene sprites.
#include "base/nsl_processor.h"
#include "win32/kovara/ksys_startup.h"
#include "tests/support/case_watchdog.h"
#include "tests/support/test_isolation.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    nolvix_test::InstallCaseWatchdog();
    // The engine's float-to-integer conversions rely on the thread's
    // floating-point set-up, as every registered engine thread has it.
    nglSetProcessorType(0);
    nglInitializeFpuState();
    // Windows rely on the system library's start-up (the window lock, the
    // threads' named storage).
    KSystem::Initialize();
    const int nResult = RUN_ALL_TESTS();
    KSystem::Finalize();
    nolvix_test::EndTestProcess(nResult);
}
