// Test entry point of the OpenGL tests.
#include <gtest/gtest.h>

#include "tests/support/case_watchdog.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    nolvix_test::InstallCaseWatchdog();
    return RUN_ALL_TESTS();
}
