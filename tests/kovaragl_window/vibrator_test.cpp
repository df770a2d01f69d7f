// The vibrator: no device, so starting fails and it is not installed,
// whatever pattern it keeps; it is made by its class name.
#include "win32/kovaragl/window/kgl_vibrator.h"

#include <gtest/gtest.h>

using KovaraGL::UI::KGLVibrator;

namespace {

TEST(Vibrator, HasNoDeviceAndKeepsThePattern)
{
    KGLVibrator vibrator;
    EXPECT_EQ(1, vibrator.Start());
    EXPECT_FALSE(vibrator.IsInstalled());
    EXPECT_EQ(1u, vibrator.GetPatternFlag());
    uint32_t pattern[] = {100, 50, 200};
    vibrator.SetPattern(pattern, 3, 0, 7);
    pattern[0] = 0;
    ASSERT_EQ(3u, vibrator.GetPattern().GetLength());
    EXPECT_EQ(100u, vibrator.GetPattern()[0]);
    EXPECT_EQ(200u, vibrator.GetPattern()[2]);
    EXPECT_EQ(0u, vibrator.GetPatternFlag());
    EXPECT_EQ(7, vibrator.GetPatternParam());
    EXPECT_EQ(1, vibrator.Start());
    EXPECT_FALSE(vibrator.IsInstalled());
    vibrator.Stop();
    vibrator.SetPattern(nullptr, 5, 1, 0);
    EXPECT_EQ(0u, vibrator.GetPattern().GetLength());
}

TEST(Vibrator, MadeByClassName)
{
    NSLObject *pObject = KovaraGL::KGLObject::NewObject(L"KovaraGL::UI::KGLVibrator");
    ASSERT_NE(nullptr, pObject);
    EXPECT_STREQ("KovaraGL::UI::KGLVibrator", pObject->GetClassName());
    delete pObject;
}

} // namespace
