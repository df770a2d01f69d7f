// A script's frame-update freeze nests: a buffer frozen twice and defrosted
// once keeps its old picture through draws; the second defrost repaints it.
#include "script_fixture.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "velnor/classlib/vn_classlib_hook.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/system/vn_number.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace ClassLibTest {
namespace {

using namespace Velnor;
using namespace KovaraGL;

// Drives a sprite's buffer through its script methods and reads pixels back to see whether a draw
// repainted it. The fixture's Call turns plain integers into script values, runs the method on the
// wrapped sprite and fails the test if it raises. The test paints a red child on blue, freezes
// twice, moves the child, and then draws after each defrost.
class SpriteBufferFreezeTest : public VelnorTest::ScriptFixture
{
protected:
    void SetUp() override
    {
        vnInstallClassLibraryHook();
        ScriptFixture::SetUp();
    }
    // The script method on the wrapped sprite; raising is a failure.
    void Call(VNObject *pSprite, const wchar_t *pwszName, std::initializer_list<int64_t> arguments)
    {
        std::vector<VNObject *> values;
        for (int64_t n : arguments)
            values.push_back(m_pContext->NewInteger(n, VNInteger::kindInt32));
        // The result is released at once, so this helper suits only methods called for their
        // effect.
        m_pContext->ReleaseObject(
            m_pContext->CallMethodChecked(pSprite, pwszName, values.data(), (uint32_t)values.size(), 0));
        EXPECT_FALSE(m_pContext->HasException()) << pwszName;
        m_pContext->ClearException();
        for (VNObject *pValue : values)
            m_pContext->ReleaseObject(pValue);
    }
};

// The colour starts at 0, which equals neither the red nor the blue that the test compares with.
uint32_t PixelOf(KGLImageObject *pImage, uint32_t x, uint32_t y)
{
    uint32_t argb = 0;
    pImage->GetPixelColor(&argb, x, y);
    return argb;
}

TEST_F(SpriteBufferFreezeTest, NestedFreezeHoldsThePictureUntilTheLastDefrost)
{
    kglx_test::SpriteRendererHook hook;
    KGLImage red;
    ASSERT_EQ(red.CreateImage(2, 2, formatARGB, 32, 0, 1, 0), 0);
    const uint32_t nRed = 0xFFFF0000, nBlue = 0xFF0000FF;
    red.FillImage(&nRed, nullptr);

    KGLSprite sprite;
    VNObject *pScript = ClassLib::WrapSprite(m_pContext, &sprite, false);
    ASSERT_NE(pScript, nullptr);
    Call(pScript, L"createBuffer", {8, 8, formatARGB});
    ASSERT_NE(sprite.GetBuffer(), nullptr);
    // Script integers here are signed 32-bit, so 0xFF0000FF is passed as -16776961, with the same
    // bits.
    Call(pScript, L"setFillBackColor", {(int32_t)nBlue});
    KGLSprite *pChild = new KGLSprite;
    pChild->AttachImage(&red, nullptr);
    sprite.AddChild(pChild);
    sprite.Draw(-1);
    KGLImageObject *pImage = sprite.GetImage();
    // The image is fetched once and read after every later draw, so the test relies on the buffer
    // keeping the same image.
    ASSERT_NE(pImage, nullptr);
    ASSERT_EQ(PixelOf(pImage, 0, 0), nRed);

    Call(pScript, L"freezeFrameUpdate", {});
    Call(pScript, L"freezeFrameUpdate", {});
    // The 2 by 2 child now covers pixels 4 and 5 on both axes. A repaint would therefore turn (0,
    // 0) blue and (4, 4) red, and checking both tells the old picture from the new one.
    pChild->SetPosition(4, 4);
    sprite.Draw(-1);
    EXPECT_EQ(PixelOf(pImage, 0, 0), nRed) << "repainted while frozen twice";
    // Two freezes less one defrost leave one in force, so the next draw must still change nothing.
    Call(pScript, L"defrostFrameUpdate", {});
    sprite.Draw(-1);
    EXPECT_EQ(PixelOf(pImage, 0, 0), nRed) << "repainted while still frozen once";
    EXPECT_EQ(PixelOf(pImage, 4, 4), nBlue);
    Call(pScript, L"defrostFrameUpdate", {});
    sprite.Draw(-1);
    EXPECT_EQ(PixelOf(pImage, 0, 0), nBlue) << "not repainted after the last defrost";
    EXPECT_EQ(PixelOf(pImage, 4, 4), nRed);

    m_pContext->ReleaseObject(pScript);
    EXPECT_EQ(L"", Errors());
}

} // namespace
} // namespace ClassLibTest
