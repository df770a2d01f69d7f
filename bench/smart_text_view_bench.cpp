// The smart text view.  A 5,000-paragraph text of mixed plain and marked-up
// lines at 16 pixels in "Default", in a 640 x 480 view: (1) SetText with the
// first arrangement, (2) one wheel step (a line down), against laying the
// whole text out in one message sprite in the same run (the lazy layout's
// ratio).  The best of a few alternating rounds counts.
#include "bench_timing.h"
#include "common/kovaragl/kgl_startup.h"
#include "common/kovaraglx/sprite/kglx_sprite_message.h"
#include "common/kovaraglx/sprite/kglx_sprite_smart_text_view.h"

#include <cstdio>
#include <string>

namespace {

using namespace KovaraGL;

constexpr int kParagraphs = 5000;
constexpr int kRounds = 3;
constexpr int kWheelSteps = 50;

// Every third paragraph, counting from 0, carries a font tag, which makes 1,667 of the 5,000. Each
// paragraph ends in a character reference for a line feed, so the text is parsed as markup
// throughout.
std::wstring MakeText()
{
    std::wstring text;
    for (int i = 0; i < kParagraphs; ++i)
    {
        const std::wstring n = std::to_wstring(i);
        if (i % 3 == 0)
            text += L"Paragraph " + n + L" with <font size=\"+2\">larger</font> words and a few more after them.&#10;";
        else
            text += L"Paragraph " + n + L" of plain text that runs on to fill most of one line.&#10;";
    }
    return text;
}

KGLSpriteTextStyle Style()
{
    KGLSpriteTextStyle style;
    style.textStyle.font = {0, 16, L"Default"};
    // The right edge is inclusive, 639 for a view 640 wide. The bottom is far beyond need, since
    // 5,000 lines of 20 pixels take 100,000 of its 16,777,216, so the height does not cut the text
    // short.
    style.textStyle.context.rectWritable = KGLRect(0, 0, 639, 1 << 24);
    style.textStyle.context.pitchLine = 20;
    return style;
}

} // namespace

int main()
{
    KovaraGL::Initialize();
    const std::wstring text = MakeText();
    const KGLSpriteTextStyle style = Style();

    uint32_t nShown = 0;
    // Each run builds a new sprite, so no layout is carried over from an earlier one. Style and
    // size are set before the text, so that they are known when SetText arranges it.
    auto view = [&] {
        KGLSpriteSmartTextView sprite;
        sprite.SetTextStyle(style);
        sprite.SetViewSize(640, 480, false);
        sprite.SetText(text.c_str());
        nShown = sprite.GetChildCount();
    };
    double wheel = 0;
    // Times itself instead of going through BestOf, because building the sprite and setting the
    // text must stay out of the figure. The result is the mean over the 50 steps.
    auto wheelSteps = [&] {
        KGLSpriteSmartTextView sprite;
        sprite.SetTextStyle(style);
        sprite.SetViewSize(640, 480, false);
        sprite.SetText(text.c_str());
        const double start = Now();
        for (int i = 0; i < kWheelSteps; ++i)
            sprite.OnMouseWheel(256, 0, 0, 0);
        return (Now() - start) / kWheelSteps;
    };
    uint32_t nItems = 0;
    // The reference lays out the same text in the same style, and the character count is read only
    // after the flush.
    auto whole = [&] {
        KGLSpriteMessage sprite;
        sprite.SetSpriteTextStyle(style);
        sprite.AddMessage(text.c_str());
        sprite.FlushMessage();
        nItems = sprite.GetMessageCharacterCount();
    };
    double engine = 0, reference = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        // One run of each per round, in turn, so that a slow spell of the machine is less likely
        // to hit one side alone.
        const double e = BestOf(1, view), r = BestOf(1, whole), w = wheelSteps();
        // The first round seeds the minimum; otherwise the starting 0 would win over every
        // measured time.
        engine = round == 0 || e < engine ? e : engine;
        reference = round == 0 || r < reference ? r : reference;
        wheel = round == 0 || w < wheel ? w : wheel;
    }

    std::printf("text: %d paragraphs, %u characters laid out as one message\n", kParagraphs, nItems);
    std::printf("SetText and the first arrangement: %.2f ms (%u message sprites shown)\n", 1000 * engine, nShown);
    std::printf("one wheel step: %.3f ms\n", 1000 * wheel);
    std::printf("the whole text in one message sprite: %.2f ms\n", 1000 * reference);
    std::printf("time ratio view / one message: %.4f\n", engine / reference);
    std::printf("time ratio wheel step / one message: %.5f\n", wheel / reference);
    KovaraGL::Finalize();
    return 0;
}
