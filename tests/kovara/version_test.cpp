/*
 * Checks that the exported version number and version name agree.
 */
#include "common/kovara/ksys_version.h"

#include <cstring>
#include <gtest/gtest.h>

TEST(SystemVersion, ExportedVersionGlobals)
{
    EXPECT_EQ(0x40006u, KSystem::nolvix4_version);
    EXPECT_STREQ("Nolvix 4.06", KSystem::nolvix4_version_name);
}
