// Test entry point of the Velnor language tests.
#include <gtest/gtest.h>

#include "base/nsl_processor.h"
#include "common/kovara/ksys_url_opener.h"
#include "velnor/vn_virtual_machine.h"
#include "tests/support/case_watchdog.h"
#include "tests/support/test_isolation.h"

namespace VelnorTest {
// The natives' registration list as main found it: records of static data
// are pushed before main runs.
Velnor::VNNativeFunctionEntry *g_pNativeEntriesAtMain = nullptr;
} // namespace VelnorTest

int main(int argc, char **argv)
{
    VelnorTest::g_pNativeEntriesAtMain = Velnor::VNVirtualMachine::GetNativeFunctionEntries();
    testing::InitGoogleTest(&argc, argv);
    nolvix_test::InstallCaseWatchdog();
    // The engine's float-to-integer conversions rely on the thread's
    // floating-point set-up, as every registered engine thread has it.
    nglSetProcessorType(0);
    nglInitializeFpuState();
    // Paths reach the operating system through the dispatcher, as after the
    // program's start-up (which these tests do not run).
    if (KSystem::g_pURLOpener == nullptr)
        KSystem::g_pURLOpener = &KSystem::g_defURLOpener;
    nolvix_test::EndTestProcess(RUN_ALL_TESTS());
}
