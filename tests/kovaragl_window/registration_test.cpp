// The static registration table's build for a program of the window layer:
// the object layer's class and the window layer's device classes, and none
// of the sprite layer's (which this program does not link).
#include "tests/support/kovaragl/registered_classes.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowRegistration, TheTableNamesTheObjectAndWindowLayersClasses)
{
    const std::vector<std::string> expected = {"KovaraGL::KGLObject", "KovaraGL::UI::KGLJoyStick",
                                               "KovaraGL::UI::KGLPostureSensor", "KovaraGL::UI::KGLVibrator"};
    EXPECT_EQ(expected, nolvix_test::RegisteredEngineClasses());
}

} // namespace
