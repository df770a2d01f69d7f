// The font image's layout for the host peer: random texts of ASCII words,
// kana, ideographs, no-break characters and line feeds laid out in random
// rectangles (horizontal and vertical, some with a pitch) with the box font
// of the UI tests; each case is written with its codes, the count returned,
// every glyph's place and size and the pen.  In its second form, GDI
// glyphs of "IPAPGothic" at 16 pixels without a KGLFont: per character its
// advance, its glyph's place and its black box, in grey and one-bit modes.
//   legacy_text_layout_peer_dump CASES OUTPUT
//   legacy_text_layout_peer_dump gdi OUTPUT
// The text edit sprite's forms (text_edit_peer_dump.h):
//   legacy_text_layout_peer_dump edit-layout:CASES OUTPUT
//   legacy_text_layout_peer_dump edit-ops:CASES OUTPUT
//   legacy_text_layout_peer_dump char-class OUTPUT
#include "legacy/sprite/nimage_sprite.h"
#include "legacy/ui/nfont_object.h"
#include "legacy/ui/nreal_font_image.h"
#include "tests/legacy/helpers/text_edit_peer_dump.h"
#include "tests/legacy/ui/ui_box_font.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

const wchar_t kNoBreak[] = L",.!?;:)]，．、。！？；：」】）〕｝〉》』ぁぃぅぇぉっゃゅょァィゥェォッャュョー～";

std::wstring RandomText(std::mt19937 &random)
{
    std::wstring text;
    const int parts = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < parts; ++i)
    {
        switch (random() % 6)
        {
        case 0: {
            const int n = 1 + static_cast<int>(random() % 11);
            for (int k = 0; k < n; ++k)
                text += static_cast<wchar_t>((random() % 2 ? L'a' : L'A') + random() % 26);
            text += L' ';
            break;
        }
        case 1:
            for (int k = 0, n = 1 + static_cast<int>(random() % 5); k < n; ++k)
                text += static_cast<wchar_t>(0x3041 + random() % 83);
            break;
        case 2:
            for (int k = 0, n = 1 + static_cast<int>(random() % 4); k < n; ++k)
                text += static_cast<wchar_t>(0x4E00 + random() % 200);
            break;
        case 3:
            for (int k = 0, n = 1 + static_cast<int>(random() % 5); k < n; ++k)
                text += kNoBreak[random() % 44];
            break;
        case 4:
            text += L'\n';
            break;
        default:
            text += random() % 3 == 0 ? L"\x3000" : L" ";
            break;
        }
    }
    return text;
}

int DumpGdiGlyphs(const char *path)
{
    FILE *out = std::fopen(path, "w");
    if (out == nullptr)
        return 1;
    NFontObject font(-16, 0, 0, 0, 400, 0, 0, 0, 128, 0, 0, 0, 0, "IPAPGothic");
    if (font.CreateFont() == nullptr)
        return 1;
    std::wstring characters;
    for (wchar_t c = 0x21; c < 0x7F; ++c)
        characters += c;
    characters += L"あいうえおかきくけこアイウエオ漢字日本語東京";
    for (int antialias = 0; antialias < 2; ++antialias)
    {
        for (wchar_t c : characters)
        {
            NRealFontImage image;
            image.m_hFont = font.GetFontHandle();
            image.m_bAntialias = static_cast<uint8_t>(antialias);
            const wchar_t text[2] = {c, 0};
            if (image.OutputText(text) != 1 || image.GetGlyphCount() != 1)
                return 1;
            NImageSprite *p = image.GetGlyphAt(0);
            const NGL_POINT at = p->GetPosition();
            std::fprintf(out, "%d %X %d %d %d %d %d\n", antialias, static_cast<unsigned>(c), image.GetPen().x, at.x,
                         at.y, p->GetWidth(), p->GetHeight());
        }
    }
    std::fclose(out);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    if (std::string(argv[1]) == "gdi")
        return DumpGdiGlyphs(argv[2]);
    const std::string form(argv[1]);
    if (form.rfind("edit-", 0) == 0 || form == "char-class")
    {
        KovaraGL::KGLFont::AddStockFont(uitest::kFace, new uitest::BoxFont);
        const int count = std::atoi(form.substr(form.find(':') + 1).c_str());
        if (form.rfind("edit-layout:", 0) == 0)
            return editpeer::DumpEditLayouts(count, argv[2]);
        if (form.rfind("edit-ops:", 0) == 0)
            return editpeer::DumpEditSequences(count, argv[2]);
        return editpeer::DumpCharClasses(argv[2]);
    }
    const int cases = std::atoi(argv[1]);
    FILE *out = std::fopen(argv[2], "w");
    if (out == nullptr)
        return 1;
    KovaraGL::KGLFont::AddStockFont(uitest::kFace, new uitest::BoxFont);
    std::mt19937 random(257);
    for (int c = 0; c < cases; ++c)
    {
        const std::wstring text = RandomText(random);
        const bool vertical = random() % 5 == 0;
        const NGL_RECT area{0, 0, 8 + static_cast<int32_t>(random() % 200), 8 + static_cast<int32_t>(random() % 200)};
        const int32_t pitch = random() % 4 == 0 ? static_cast<int32_t>(random() % 20) : 0;
        NRealFontImage image;
        image.SetFont(uitest::NewBoxFont());
        image.SetArea(area);
        image.SetPitch(pitch);
        image.SetVertical(vertical);
        image.SetPen(vertical ? NGL_POINT{area.right, 0} : NGL_POINT{0, 0});
        const int32_t returned = image.OutputText(text.c_str());
        std::fprintf(out, "%d %d %d %d|", vertical ? 1 : 0, area.right, area.bottom, pitch);
        for (size_t i = 0; i < text.size(); ++i)
            std::fprintf(out, "%s%X", i == 0 ? "" : ",", static_cast<unsigned>(text[i]));
        std::fprintf(out, "|%d|", returned);
        for (uint32_t i = 0; i < image.GetGlyphCount(); ++i)
        {
            NImageSprite *p = image.GetGlyphAt(static_cast<int32_t>(i));
            const NGL_POINT at = p->GetPosition();
            std::fprintf(out, "%s%d,%d,%d,%d", i == 0 ? "" : ";", at.x, at.y, p->GetWidth(), p->GetHeight());
        }
        std::fprintf(out, "|%d,%d\n", image.GetPen().x, image.GetPen().y);
    }
    std::fclose(out);
    return 0;
}
