// Menu list bodies (LoadObject: the sprite body, then the list body): any
// bytes load without a crash, a hang or unbounded memory, into a list or a
// refusal; a list loaded takes items, scrolls by wheel and drag within its
// content, and what it writes loads back to a list that writes the same
// bytes.  Bodies asking for a buffer beyond 256 x 256 pixels are left to
// the unit tests (the image buffers' own cap is 1 GiB).  The seed has no
// buffer.  The items' glyphs
// come from a font of fixed metrics under a face of this reader's own.
#include "fuzz_harness.h"
#include "object_bodies.h"

#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_font.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite_list.h"
#include "tests/kovaraglx/sprite/letterer_fake_font.h"

#include <cstring>
#include <memory>

using namespace KovaraGL;

namespace {

const wchar_t kFace[] = L"SpriteListFuzzFace";

using Fuzz::InputStream;

std::unique_ptr<KGLSpriteMenuList> Load(const Fuzz::Bytes &bytes)
{
    InputStream stream(bytes);
    std::unique_ptr<KGLSpriteMenuList> pList(new KGLSpriteMenuList);
    if (pList->LoadObject(&stream) != 0)
        pList.reset();
    return pList;
}

class SpriteListReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "menu list bodies"; }
    uint32_t SeedNumber() const override { return 0x1157; }
    void SetUp() override { KGLFont::AddStockFont(kFace, new kglx_test::FakeFont); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        KGLSpriteMenuList plain;
        plain.SetID(L"menu");
        plain.SetPosition(12, 34);
        plain.SetStyle(0x13);
        plain.SetMargin(64);
        plain.SetListSize(120, 60, false);
        plain.SetScrollPos(25, KGLSprite::scrollVert);
        // Without a buffer: the sprite body's buffer record is the sprite
        // bodies' reader's (and a list body that disagrees with it settles
        // only in a second round, the list's buffer replacing the sprite's).
        seeds.push_back(Fuzz::MakeSeed("list", Fuzz::SavedBody(plain)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        if (input.size() >= 28)
        {
            const uint8_t *pList = input.data() + input.size() - 28;
            const uint32_t w = SavedBody::GetWord(pList + 8), h = SavedBody::GetWord(pList + 12);
            if ((SavedBody::GetWord(pList) & 1) != 0 && (w > 256 || h > 256))
                return;
        }
        std::unique_ptr<KGLSpriteMenuList> pList = Load(input);
        if (check.Intact())
            check.Expect(pList != nullptr, "the seed did not load");
        if (pList == nullptr)
            return;

        // Written and loaded once more, it is stable from then on.
        const Fuzz::Bytes written = Fuzz::SavedBody(*pList);
        std::unique_ptr<KGLSpriteMenuList> pBack = Load(written);
        check.Expect(pBack != nullptr, "the written list does not load back");
        if (pBack != nullptr)
            check.Expect(Fuzz::SavedBody(*pBack) == written, "the list changed in the round");

        // Items, then the wheel and a drag keep the position within them.
        KGLSpriteMenuList::MenuStyle style;
        style.textStyle.textStyle.font.face = kFace;
        style.textStyle.textStyle.font.size = 20;
        pList->SetMenuStyle(style);
        pList->SetStyle(KGLSpriteBasicList::styleWheelScroll | KGLSpriteBasicList::styleDragScroll);
        for (int i = 0; i < 6; ++i)
            pList->AddMenuItem(L"item", L"pick", i, 0);
        pList->OnMouseWheel(256 * 3, 0, 0, 0);
        pList->OnLButtonDown(0, 10, 0);
        pList->OnMouseMove(0, -30, 0);
        pList->OnLButtonUp(0, -30, 0);
        const int32_t y = pList->GetScrollPos(KGLSprite::scrollVert);
        check.Expect(y >= 0 && (y == 0 || y <= pList->GetTotalHeight()), "scrolled outside the content");
        check.Expect(pList->GetTotalHeight() == 6 * 32, "the items do not add up");
        pList->EntryAt(0);
        KGLSpriteRect rect;
        pList->GetSpriteRect(&rect);
    }
};

Fuzz::Registration<SpriteListReader> s_spriteLists;

} // namespace
