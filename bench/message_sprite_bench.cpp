// The message sprite.  (1) AddMessage of 2,000 Japanese characters of mixed
// markup (a ruby reading, a link and a font change every 40 characters) at
// 16 pixels in "Default", lines of 640 pixels, against the same plain text
// shown by a text sprite of the same style in the same run (the markup and
// per-item overhead ratio).  (2) The draw list a frame builds from the
// completed message (CollectChildDrawImageParams), without and with the
// glyph atlas, against adding the same item images to a draw list in a
// plain loop.  The best of a few alternating rounds counts.
#include "base/nsl_charcode.h"
#include "bench_timing.h"
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/kgl_startup.h"
#include "common/kovaraglx/sprite/kglx_sprite_message.h"
#include "common/kovaraglx/sprite/kglx_sprite_text.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace KovaraGL;

constexpr int kCharacters = 2000;
constexpr int kRounds = 5;
constexpr int kFrames = 200;

// Kana and level-1 kanji in table order.
std::vector<wchar_t> JapaneseCodes()
{
    std::vector<wchar_t> codes;
    for (int row = 0x24; row < 0x50; ++row)
        for (int cell = 0x21; cell <= 0x7E; ++cell)
        {
            const int unit = nslJisToUnicode((uint16_t)(row << 8 | cell));
            if (unit > 0x3000)
                codes.push_back((wchar_t)unit);
        }
    return codes;
}

// The markup and the same visible text without it.
void MakeTexts(std::wstring &markup, std::wstring &plain)
{
    const std::vector<wchar_t> codes = JapaneseCodes();
    size_t next = 0;
    auto take = [&](int n) {
        std::wstring s;
        for (int i = 0; i < n; ++i)
            s += codes[next++ % codes.size()];
        return s;
    };
    int n = 0;
    while (n < kCharacters)
    {
        const std::wstring a = take(10), base = take(2), b = take(10), link = take(6), c = take(6), big = take(6);
        markup += a + L"<ruby reading=\"" + take(3) + L"\">" + base + L"</ruby>" + b + L"<a href=\"https://x.test/\">" +
                  link + L"</a>" + c + L"<font size=\"+4\" body_argb=\"FFFFC080\">" + big + L"</font>";
        plain += a + base + b + link + c + big;
        n += 40;
    }
}

KGLSpriteMessage::MessageStyle Style()
{
    KGLSpriteMessage::MessageStyle style;
    style.text.textStyle.font = {0, 16, L"Default"};
    style.text.textStyle.context.rectWritable = KGLRect(0, 0, 639, 1 << 20);
    style.text.textStyle.context.pitchLine = 24;
    style.view.msecPerChar = 30;
    style.view.msecFade = 100;
    return style;
}

} // namespace

int main()
{
    KovaraGL::Initialize();
    std::wstring markup, plain;
    MakeTexts(markup, plain);
    const KGLSpriteMessage::MessageStyle style = Style();

    uint32_t nItems = 0;
    auto message = [&] {
        KGLSpriteMessage sprite;
        sprite.SetMessageStyle(style);
        sprite.AddMessage(markup.c_str());
        nItems = sprite.GetMessageCharacterCount();
    };
    // The same text without markup: the share of the items alone.
    auto plainMessage = [&] {
        KGLSpriteMessage sprite;
        sprite.SetMessageStyle(style);
        sprite.AddMessageText(plain.c_str());
    };
    int32_t nTextHeight = 0;
    auto text = [&] {
        KGLSpriteText sprite;
        sprite.SetTextStyle(style.text.textStyle);
        sprite.SetText(plain.c_str());
        nTextHeight = sprite.GetTextImage() != nullptr ? sprite.GetTextImage()->GetHeight() : 0;
    };
    double engine = 0, reference = 0, items = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        const double e = BestOf(1, message), r = BestOf(1, text), p = BestOf(1, plainMessage);
        engine = round == 0 || e < engine ? e : engine;
        reference = round == 0 || r < reference ? r : reference;
        items = round == 0 || p < items ? p : items;
    }

    // The frame's draw list of the completed message.
    double frames[2] = {0, 0};
    double plainLoop = 0;
    uint32_t nDraws = 0, nBatches[2] = {0, 0};
    for (int atlas = 0; atlas < 2; ++atlas)
    {
        KGLSpriteMessage sprite;
        sprite.SetMessageStyle(style);
        if (atlas != 0)
            sprite.EnableGlyphAtlas(2048, 2048);
        sprite.AddMessage(markup.c_str());
        sprite.FlushMessage();
        KGLDrawImageParamList list;
        auto frame = [&] {
            for (int f = 0; f < kFrames; ++f)
            {
                list.Clear();
                sprite.CollectChildDrawImageParams(&list, nullptr, 0);
            }
        };
        frames[atlas] = BestOf(kRounds, frame) / kFrames;
        nDraws = list.GetCount();
        nBatches[atlas] = list.CountBatches(nullptr);
        if (atlas != 0)
            continue;
        auto loop = [&] {
            for (int f = 0; f < kFrames; ++f)
            {
                list.Clear();
                for (uint32_t i = 0; i < sprite.GetMessageCharacterCount(); ++i)
                {
                    int32_t x, y;
                    KGLImageObject *pImage = sprite.GetItem(i)->GetShownImage(&x, &y);
                    KGLPaintParam param;
                    param.nFlags = paintDelayable;
                    param.ptPaint = KGLPoint(x, y);
                    list.AddDrawImage(param, pImage, nullptr);
                }
            }
        };
        plainLoop = BestOf(kRounds, loop) / kFrames;
    }

    std::printf("markup: %d Japanese characters with a ruby, a link and a font change every 40, %u items\n",
                (int)plain.size(), nItems);
    std::printf("AddMessage of the markup: %.2f ms\n", 1000 * engine);
    std::printf("AddMessageText of the plain text: %.2f ms\n", 1000 * items);
    std::printf("text sprite of the plain text: %.2f ms (image %d rows)\n", 1000 * reference, (int)nTextHeight);
    std::printf("time ratio message / text sprite: %.2f\n", engine / reference);
    std::printf("frame draw list of the completed message, %u draws: %.1f us (%u batches), with the atlas %.1f us "
                "(%u batches)\n",
                nDraws, 1e6 * frames[0], nBatches[0], 1e6 * frames[1], nBatches[1]);
    std::printf("plain loop adding the same images: %.1f us\n", 1e6 * plainLoop);
    std::printf("time ratio draw list / plain loop: %.2f\n", frames[0] / plainLoop);
    KovaraGL::Finalize();
    return 0;
}
