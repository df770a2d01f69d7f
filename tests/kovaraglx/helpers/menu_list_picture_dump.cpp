// Helper of menu_list_picture_peer_test.sh: a three-item menu (one focused,
// one selected, one disabled; centred text, scrolled by 7, widened after
// its items were prepared) painted through the sprite tests' renderer over
// opaque black.  Writes, for the peer to rebuild the picture from: the list
// geometry, the menu style, each item's flags, text box and prepared image,
// and the painted picture.
//   menu_list_picture_dump FILE
#include "common/kovaragl/kgl_font.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite_list.h"
#include "tests/kovaraglx/sprite/letterer_fake_font.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"

#include <cstdio>

using namespace KovaraGL;

namespace {

// Paints a small menu list into an image and dumps, as text, both the result and the inputs it was
// made from, so that the picture can be rebuilt independently and compared. Run builds the style,
// fills the list, resizes it, paints it and then reads the geometry back from the list. Pixels go
// out one row a line as eight-digit ARGB values separated by blanks, and a pixel that can't be
// read stops the dump of that image. The order of the lines is fixed: list, style, colors, the
// items with their images, then the picture.
bool WritePixels(FILE *f, KGLImageObject *pImage, uint32_t w, uint32_t h)
{
    for (uint32_t y = 0; y < h; ++y)
    {
        for (uint32_t x = 0; x < w; ++x)
        {
            uint32_t argb = 0;
            if (pImage->GetPixelColor(&argb, x, y) != 0)
                return false;
            std::fprintf(f, x == 0 ? "%08x" : " %08x", (unsigned)argb);
        }
        std::fprintf(f, "\n");
    }
    return true;
}

// Returns 2 when the menu, the target or the file can't be set up, 1 when an image is missing or
// writing fails, and 0 when the dump is complete.
int Run(const char *pszPath)
{
    const wchar_t kFace[] = L"MenuPictureFace";
    // The fake font is registered under the face name that the style asks for below, so the text
    // doesn't depend on the fonts installed on the machine.
    KGLFont::AddStockFont(kFace, new kglx_test::FakeFont);

    KGLSpriteMenuList::MenuStyle style;
    style.textStyle.textStyle.font.face = kFace;
    style.textStyle.textStyle.font.size = 20;
    style.textStyle.textStyle.decoration.rgbaBody = 0xFFFFE080;
    style.textStyle.textStyle.context.typeAlignment = KGLLetteringContext::alignCenter;
    style.nMenuType = KGLSpriteMenuList::menuCheck;
    style.nItemHeight = 30;
    style.marginLeft = 5;
    style.marginTop = 4;
    style.marginRight = 7;
    style.marginBottom = 3;
    // One opaque colour for each state, all different, so a wrong choice of colour shows in the
    // picture. The values are listed in the order of the list's own colour indices.
    const uint32_t colors[KGLSpriteMenuList::colorCount] = {0xFF203040, 0xFF406080, 0xFF608020, 0xFF80A040,
                                                            0xFF702020, 0xFF505050, 0xFF604070};
    for (int i = 0; i < KGLSpriteMenuList::colorCount; ++i)
        style.colors[i] = colors[i];

    KGLSpriteMenuList menu;
    menu.SetMenuStyle(style);
    if (menu.SetListSize(120, 80, false) != 0)
        return 2;
    const wchar_t *const texts[3] = {L"ab", L"cde", L"fg"};
    for (const wchar_t *pwszText : texts)
        if (menu.AddMenuItem(pwszText, L"pick", 0, 0) < 0)
            return 2;
    // Each item gets one state, so each state can be checked apart from the others.
    menu.SetFocus(0, true);
    menu.SetSelected(1, true, true);
    menu.SetDisabled(2, true);
    // Three items of 30 make 90, more than the list's height of 80. The dump reads the position
    // back instead of writing 7, so it shows what the list really uses.
    menu.SetScrollPos(7, KGLSprite::scrollVert);
    // Wider after the preparation: the drawing moves the centred text.
    if (menu.ResizeList(140, 80) != 0)
        return 2;

    KGLImage target;
    // Must match the size given to ResizeList, so that the picture holds the whole list and
    // nothing else.
    const uint32_t w = 140, h = 80;
    if (target.CreateImage(w, h, 0, 32, 0, 1, 0) != 0)
        return 2;
    kglx_test::SpriteTestRenderer renderer;
    renderer.AttachTargetImage(&target, nullptr, nullptr);
    renderer.FillClearTarget(0xFF000000, 0);
    menu.Paint(&renderer, nullptr, 0);
    // The drawing has to be finished and the target detached before its pixels are read below.
    renderer.Finish();
    renderer.DetachTargetImage();

    FILE *f = std::fopen(pszPath, "w");
    if (f == nullptr)
        return 2;
    // Once this turns false no more pixels are written, but the code still runs on to close the
    // file.
    bool ok = true;
    std::fprintf(f, "list %d %d %d %d\n", menu.GetListWidth(), menu.GetListHeight(),
                 menu.GetScrollPos(KGLSprite::scrollHorz), menu.GetScrollPos(KGLSprite::scrollVert));
    std::fprintf(f, "style %d %d %d %d %d %d %u %u\n", style.marginLeft, style.marginTop, style.marginRight,
                 style.marginBottom, style.nItemHeight, style.textStyle.textStyle.font.size,
                 (unsigned)style.textStyle.textStyle.context.typeAlignment,
                 (unsigned)style.textStyle.textStyle.boxAlign);
    std::fprintf(f, "colors");
    for (uint32_t c : colors)
        std::fprintf(f, " %08x", (unsigned)c);
    std::fprintf(f, "\n");
    for (int32_t i = 0; i < 3; ++i)
    {
        // The cast holds because AddMenuItem created all the entries of this list.
        auto *pItem = static_cast<KGLSpriteMenuList::MenuEntry *>(menu.GetEntry(i));
        KGLImage *pImage = pItem->GetPreparedImage();
        KGLImageInfo info;
        // Without a prepared image there is no size to write, so the items end here and the exit
        // code becomes 1.
        if (pImage == nullptr || pImage->GetImageInfo(&info) != 0)
        {
            ok = false;
            break;
        }
        const KGLSpriteBasicList::EntryRect &box = pItem->GetTextBox();
        std::fprintf(f, "item %d %d %d %d %d %d %d %d %d %d %d\n", pItem->GetHeight(), pItem->IsFocused() ? 1 : 0,
                     pItem->IsSelected() ? 1 : 0, pItem->IsPressed() ? 1 : 0, pItem->IsDisabled() ? 1 : 0, box.x, box.y,
                     box.width, box.height, info.width, info.height);
        ok = ok && WritePixels(f, pImage, (uint32_t)info.width, (uint32_t)info.height);
    }
    std::fprintf(f, "picture %u %u\n", (unsigned)w, (unsigned)h);
    ok = ok && WritePixels(f, &target, w, h);
    // The close comes first in the expression, so it happens even after a failure, and an error in
    // flushing the buffered text counts too.
    ok = std::fclose(f) == 0 && ok;
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: menu_list_picture_dump FILE\n");
        return 2;
    }
    // An exception becomes exit code 1 with a message, so the calling script sees a normal failure
    // and not a crash.
    try
    {
        return Run(argv[1]);
    }
    catch (...)
    {
        std::fprintf(stderr, "menu_list_picture_dump: an exception escaped\n");
        return 1;
    }
}
