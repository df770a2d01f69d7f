// Test entry point of the window tests.
#include "base/nsl_processor.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // The engine's float-to-integer conversions rely on the thread's
    // floating-point set-up, as every registered engine thread has it.
    nglSetProcessorType(0);
    nglInitializeFpuState();
    return RUN_ALL_TESTS();
}
