// The standard message window's text letter by letter: a message of twelve
// letters in the bitmap-font fixture, run by a scenario through the window
// on the frame-step clock, against the glyph draws of
// tools/gen_std_message_glyph_reference.py.
#include <gtest/gtest.h>

#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_lumic_core_processor.h"
#include "common/calvoria/cgl_std_message_processor.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovaragl/kgl_bitmap_font.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite_button.h"
#include "common/kovaraglx/sprite/kglx_sprite_message.h"
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "std_message_glyph_reference.h"
#include "support/scenario_host.h"
#include "tests/support/kovaragl/font_test_support.h"

#include "tests/kovaragl/data/bitmap_font_fixture.inc"

#include <algorithm>
#include <string>

using namespace CalvoriaGL;
using KovaraGL::KGLSprite;
using Std = CGLStdMessageProcessor;
namespace ref = std_message_glyph_reference;

namespace {

// The fixture font is registered under this name, and both the text style and the ruby style ask
// for it.
const wchar_t kFace[] = L"ScenarioBitmapFixture";

class StdMessageWindowPicture : public font_test::FontTablesTest
{
protected:
    void SetUp() override
    {
        // The base class goes first here and last in TearDown, so the font is added and the clock
        // switched inside its set-up state.
        font_test::FontTablesTest::SetUp();
        KovaraGL::KGLBitmapFontLoader *pLoader = new KovaraGL::KGLBitmapFontLoader;
        KSystem::KMemoryReferenceFile *pFile = new KSystem::KMemoryReferenceFile;
        // AttachMemory takes a pointer to non-const data, hence the cast on the constant fixture
        // array.
        pFile->AttachMemory(const_cast<unsigned char *>(kBitmapFontFixture), (uint32_t)sizeof kBitmapFontFixture);
        ASSERT_EQ(0, pLoader->Open(pFile));
        ASSERT_GE(KovaraGL::KGLFont::AddStockFont(kFace, pLoader), 0);
        KSystem::SetFrameStepMode(true);
    }
    void TearDown() override
    {
        // The frame-step mode is global; left on, it would stop the clock for tests that run later
        // in the same process.
        KSystem::SetFrameStepMode(false);
        font_test::FontTablesTest::TearDown();
    }
};

// The message sprite's draws: each item's top-left, size and transparency.
struct Drawn
{
    // Whole pixels; a transparency of 0 is fully opaque.
    int x, y, width, height, transparency;
};

// Collects what the sprite would paint now, so the number of results is the number of letters
// showing.
std::vector<Drawn> DrawsOf(KovaraGL::KGLSpriteMessage &message)
{
    KovaraGL::KGLDrawImageParamList list;
    message.CollectChildDrawImageParams(&list, nullptr, 0);
    std::vector<Drawn> draws;
    for (uint32_t i = 0; i < list.GetCount(); ++i)
    {
        // Entries and images are parallel lists: the same index gives a letter's placement and its
        // glyph.
        const KovaraGL::KGLPaintParam &param = list.GetEntries()[i];
        KovaraGL::KGLImageInfo info;
        list.GetImages()[i]->GetImageInfo(&info);
        // A letter that has finished appearing is drawn at its place unturned.
        const double x = param.pAffine != nullptr ? param.pAffine->a13 : param.ptPaint.x;
        // With a matrix the place is its translation, a13 and a23; without one it is the plain
        // paint point.
        const double y = param.pAffine != nullptr ? param.pAffine->a23 : param.ptPaint.y;
        draws.push_back({(int)x, (int)y, info.width, info.height, (int)param.nTransparency});
    }
    return draws;
}

} // namespace

TEST_F(StdMessageWindowPicture, LettersAppearOneByOneAndTheFirstClickCompletesThem)
{
    // Declared first, so the host and its kernel are destroyed after the sprites and processors
    // below.
    CalvoriaTest::ScenarioHost host;
    KGLSprite body;
    KovaraGL::KGLSpriteMessage text;
    KovaraGL::KGLSpriteButton click;
    KovaraGL::KGLSpriteMessage::MessageStyle style;
    style.text.textStyle.font.face = kFace;
    style.text.textStyle.font.size = 24;
    style.text.textStyle.context.rectWritable = KovaraGL::KGLRect(0, 0, 399, 99);
    style.text.textStyle.context.ptCursor = KovaraGL::KGLPoint(ref::kCursorX, ref::kCursorY);
    style.text.textStyle.decoration.rgbaBody = 0xFFFFFFFF;
    style.text.rubyFont.face = kFace;
    style.view.msecPerChar = ref::kLetterTime;
    text.SetMessageStyle(style);

    Std processor;
    Std::StdMessageConfig config;
    // The configuration takes the addresses of local sprites, which are declared before the
    // processor and so outlive it.
    config.SetElement(Std::elementBody, &body);
    config.SetElement(Std::elementText, &text);
    processor.SetMessageConfig(L"", config);
    processor.InstallClickToggle(0, new CGLStdMessageToggles::UIToggleSprite(&click));
    CGLKernel &kernel = host.Kernel();
    CGLLumicCoreProcessor core;
    kernel.AddProcessor(&core);
    kernel.AddProcessor(&processor);
    kernel.ResetScenario();
    std::string strLetters;
    // The message is made from the reference's own codes, so text and expected draws have the same
    // length and order.
    for (const ref::Draw &draw : ref::kDraws)
    {
        // UTF-8 of a code below U+10000.
        const unsigned c = draw.code;
        // Shifts bind tighter than the bitwise or, so no further brackets are needed. U+00E9
        // becomes C3 A9 in two bytes; U+3042 becomes E3 81 82 in three.
        if (c < 0x80)
            strLetters += (char)c;
        else if (c < 0x800)
            strLetters += {(char)(0xC0 | c >> 6), (char)(0x80 | (c & 0x3F))};
        else
            strLetters += {(char)(0xE0 | c >> 12), (char)(0x80 | (c >> 6 & 0x3F)), (char)(0x80 | (c & 0x3F))};
    }
    // The letters go into a quoted XML attribute unescaped, so the reference must not contain an
    // apostrophe, an ampersand or a less-than sign.
    host.WriteModule(L"letters.xmlcgl", "<msg text='" + strLetters + "'/><trace text='end'/>");
    kernel.CreateThread(L"letters.xmlcgl", nullptr, nullptr, nullptr);
    // The thread has been created but no frame has run, so the message tag has not put any text in
    // yet.
    EXPECT_TRUE(DrawsOf(text).empty());
    host.RunFrames(1);
    ASSERT_EQ((uint32_t)std::size(ref::kDraws), text.GetMessageCharacterCount());

    // Frame by frame: letter k shows once k letter times have passed.
    const uint32_t nLetters = (uint32_t)std::size(ref::kDraws);
    uint32_t nShown = 0;
    // Stops once five letters show, well before the message is complete, or after 16 frames if the
    // letters do not come.
    for (int nFrame = 0; nFrame < 16 && nShown < 5; ++nFrame)
    {
        nShown = (uint32_t)DrawsOf(text).size();
        // The first letter shows at time 0, hence the added 1; the minimum holds the count at the
        // length of the message.
        EXPECT_EQ(std::min<uint32_t>(nLetters, text.GetMessageCurrentTime() / ref::kLetterTime + 1), nShown)
            << text.GetMessageCurrentTime();
        host.RunFrames(1);
        // RunFrames moves the scenario on; the sprite belongs to no drawn tree here, so the test
        // advances its time itself.
        text.UpdateFrame(16);
    }
    // The click below needs letters still to come, or it would have nothing to complete.
    ASSERT_LT(nShown, nLetters);

    // The first click completes the text; the scenario still waits.
    click.CheckButton(true);
    host.RunFrames(1);
    text.UpdateFrame(16);
    const std::vector<Drawn> draws = DrawsOf(text);
    // The trace after the message has not run, so the click completed the letters without ending
    // the wait.
    EXPECT_EQ(std::wstring(), host.Output());
    ASSERT_EQ(nLetters, draws.size());
    for (uint32_t k = 0; k < nLetters; ++k)
    {
        const ref::Draw &expected = ref::kDraws[k];
        EXPECT_EQ(expected.x, draws[k].x) << k;
        EXPECT_EQ(expected.y, draws[k].y) << k;
        EXPECT_EQ(expected.width, draws[k].width) << k;
        EXPECT_EQ(expected.height, draws[k].height) << k;
        EXPECT_EQ(0, draws[k].transparency) << k;
    }
    // The next click goes on.
    click.CheckButton(false);
    // The button is let go and a frame run in between, so that the next check counts as a new
    // click.
    host.RunFrames(1);
    click.CheckButton(true);
    host.RunFrames(2);
    EXPECT_EQ(L"end", host.Output());
    // The kernel belongs to the host and outlives both processors, so they are taken out before
    // they are destroyed.
    kernel.RemoveProcessor(&processor);
    kernel.RemoveProcessor(&core);
}
