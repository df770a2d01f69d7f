// Smart text view bodies (LoadObject after the sprite body): any bytes load
// without a crash, a hang or unbounded memory, into a view or a refusal; a
// view loaded has no more paragraphs than its text can make, shows no more
// message sprites than it has paragraphs, scrolls by wheel and drag no
// further than its measured content, and what it writes loads back to a
// view that writes the same bytes.  The glyphs come from a font of fixed
// metrics held in the font stock under a face of this reader's own.
#include "fuzz_harness.h"
#include "object_bodies.h"

#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_font.h"
#include "common/kovaraglx/sprite/kglx_sprite_smart_text_view.h"
#include "tests/kovaraglx/sprite/letterer_fake_font.h"

#include <cstring>
#include <memory>

using namespace KovaraGL;

namespace {

const wchar_t kFace[] = L"SmartTextViewFuzzFace";

using Fuzz::InputStream;

std::unique_ptr<KGLSpriteSmartTextView> Load(const Fuzz::Bytes &bytes)
{
    InputStream stream(bytes);
    std::unique_ptr<KGLSpriteSmartTextView> pView(new KGLSpriteSmartTextView);
    if (pView->LoadObject(&stream) != 0)
        pView.reset();
    return pView;
}

class SmartTextViewReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "smart text view bodies"; }
    uint32_t SeedNumber() const override { return 0x57A1; }
    void SetUp() override { KGLFont::AddStockFont(kFace, new kglx_test::FakeFont); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        KGLSpriteTextStyle style;
        style.textStyle.font.face = kFace;
        style.textStyle.context.rectWritable = KGLRect(0, 0, 119, 100000);
        style.textStyle.context.pitchLine = 20;
        style.rubyFont.face = kFace;
        KGLSpriteSmartTextView view;
        view.SetTextStyle(style);
        view.SetViewSize(120, 60, false);
        view.SetText(L"first line&#10;a <font size=\"+2\">bigger</font> one<br/>third&#10;"
                     L"<a href=\"https://x.test/\">link</a>&#10;fifth&#10;sixth&#10;");
        view.SetScrollPos(25, KGLSprite::scrollVert);
        seeds.push_back(Fuzz::MakeSeed("view", Fuzz::SavedBody(view)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        std::unique_ptr<KGLSpriteSmartTextView> pView = Load(input);
        if (check.Intact())
            check.Expect(pView != nullptr && pView->GetParagraphCount() == 7, "the seed did not load whole");
        if (pView == nullptr)
            return;
        const uint32_t nParagraphs = pView->GetParagraphCount();
        check.Expect(nParagraphs >= 1 && nParagraphs <= (uint32_t)pView->GetText().GetLength() + 1,
                     "more paragraphs than the text can make");
        uint32_t nShown = 0;
        for (uint32_t i = 0; i < nParagraphs; ++i)
            if (pView->GetParagraph(i)->pMessage != nullptr)
                ++nShown;
        check.Expect(pView->GetChildCount() >= nShown, "a shown paragraph is not a child");
        pView->GetContentHeight();
        KGLSpriteRect rect;
        pView->GetSpriteRect(&rect);

        // Written and loaded once more, it is stable from then on.
        const Fuzz::Bytes written = Fuzz::SavedBody(*pView);
        std::unique_ptr<KGLSpriteSmartTextView> pBack = Load(written);
        check.Expect(pBack != nullptr, "the written view does not load back");
        if (pBack != nullptr)
            check.Expect(Fuzz::SavedBody(*pBack) == written, "the view changed in the round");

        // Each step of the wheel and of a drag keeps the view within the
        // content as far as it is measured after the step.
        auto within = [&] {
            const int32_t y = pView->GetScrollPos(KGLSprite::scrollVert);
            check.Expect(y >= 0 && (y == 0 || (int64_t)y + pView->GetViewHeight() <= pView->GetContentHeight()),
                         "scrolled outside the content");
        };
        pView->OnMouseWheel(256 * 3, 0, 0, 0);
        within();
        pView->OnLButtonDown(0, 10, 0);
        pView->OnMouseMove(0, -30, 0);
        within();
        pView->OnLButtonUp(0, -30, 0);
    }
};

Fuzz::Registration<SmartTextViewReader> s_smartTextViews;

} // namespace
