// The list view sprite for the host peer (legacy_ui_peer.py), with the box
// font of the UI tests:
//   legacy_ui_peer_dump fit COUNT OUT_FILE
//     random cell texts and rooms, one line each: the codes, the room and
//     the number of characters DrawCell keeps.
//   legacy_ui_peer_dump sort COUNT OUT_FILE
//     random lists sorted by column 1, one line each: the direction, each
//     line's key (its codes, or "-" without the cell) and the order of the
//     lines after the sort (their first cells, the original indices).
//   legacy_ui_peer_dump pictures OUT_DIR
//     a list of 3 columns and 12 lines in the four states, two icon lines
//     and lines of mixed heights, drawn at horizontal scroll 0 and 37: the
//     scene (scene.txt) and the pictures (scroll_N.raw, 32-bit pixels top
//     down).
//   legacy_ui_peer_dump styled OUT_DIR
//     static text pictures in the five arrangements with shadows, borders
//     and transparencies 0, 128, 255 and 256, and the seven state pictures
//     of a push button, each drawn under the processor forms the coverage
//     kernels choose by (none, MMX, MMX and SSE): per picture its size,
//     form, clip, text style, piece and laid-out glyph coverages
//     (styled.txt) and its pixels (NAME.raw).
#include "legacy/ui/nbutton_sprite.h"
#include "legacy/ui/nlist_view_sprite.h"
#include "legacy/ui/nreal_font_image.h"
#include "tests/legacy/helpers/styled_text_peer_dump.h"
#include "tests/legacy/ui/ui_box_font.h"
#include "tests/legacy/ui/ui_list_view_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

void PrintCodes(FILE *out, const std::wstring &text)
{
    for (size_t i = 0; i < text.size(); ++i)
        std::fprintf(out, "%s%X", i == 0 ? "" : ",", static_cast<unsigned>(static_cast<uint16_t>(text[i])));
}

std::wstring RandomCellText(std::mt19937 &random, int maxParts)
{
    std::wstring text;
    const int parts = static_cast<int>(random() % static_cast<unsigned>(maxParts + 1));
    for (int i = 0; i < parts; ++i)
    {
        switch (random() % 7)
        {
        case 0:
        case 1:
            text += static_cast<wchar_t>((random() % 2 ? L'a' : L'A') + random() % 26);
            break;
        case 2:
            text += static_cast<wchar_t>(0x3041 + random() % 83);
            break;
        case 3:
            text += static_cast<wchar_t>(0x4E00 + random() % 200);
            break;
        case 4:
            text += random() % 4 == 0 ? L'\n' : L' ';
            break;
        case 5:
            text += random() % 2 ? L'\t' : L'0' + static_cast<wchar_t>(random() % 10);
            break;
        default:
            text += static_cast<wchar_t>(0xFF21 + random() % 26);
            break;
        }
    }
    return text;
}

int DumpFit(int count, const char *path)
{
    FILE *out = std::fopen(path, "w");
    if (out == nullptr)
        return 1;
    NListViewSprite list;
    if (list.Create(uitest::ListRecord(0, 100, 100, 16)) != 0)
        return 1;
    std::mt19937 random(258);
    for (int c = 0; c < count; ++c)
    {
        const std::wstring text = RandomCellText(random, 30);
        const int32_t room = 1 + static_cast<int32_t>(random() % 300);
        const int32_t kept = list.FitCellLength(static_cast<int32_t>(random() % 4), text.c_str(), room);
        PrintCodes(out, text);
        std::fprintf(out, "|%d|%d\n", room, kept);
    }
    std::fclose(out);
    return 0;
}

// Keys from a small set, so that equal keys meet: letters of both cases,
// kana, a full-width letter, a character outside the basic plane (a
// surrogate pair, below U+FF21 by code units), an empty text or no cell.
std::wstring RandomKey(std::mt19937 &random, bool &present)
{
    static const wchar_t *const kKeys[] = {
        L"a", L"b", L"B", L"ab", L"ba", L"", L"あ", L"\xFF21", L"\xD83D\xDE00", L"a\xD83D\xDE00", L"aa"};
    present = random() % 6 != 0;
    return kKeys[random() % (sizeof(kKeys) / sizeof(kKeys[0]))];
}

int DumpSort(int count, const char *path)
{
    FILE *out = std::fopen(path, "w");
    if (out == nullptr)
        return 1;
    std::mt19937 random(1258);
    for (int c = 0; c < count; ++c)
    {
        NListViewSprite list;
        if (list.Create(uitest::ListRecord(0, 100, 100, 16)) != 0)
            return 1;
        const int32_t n = static_cast<int32_t>(random() % 26);
        const int32_t direction = static_cast<int32_t>(random() % 5) - 2;
        std::fprintf(out, "%d|", direction);
        for (int32_t i = 0; i < n; ++i)
        {
            bool present = false;
            const std::wstring key = RandomKey(random, present);
            list.InsertItem(std::to_wstring(i).c_str(), i, 0, -1);
            if (present)
                list.SetItemText(i, 1, key.c_str());
            if (i != 0)
                std::fprintf(out, ";");
            if (present)
            {
                std::fprintf(out, "=");
                PrintCodes(out, key);
            }
            else
            {
                std::fprintf(out, "-");
            }
        }
        list.SortItems(direction, 1);
        std::fprintf(out, "|");
        for (int32_t i = 0; i < n; ++i)
            std::fprintf(out, "%s%ls", i == 0 ? "" : ",", list.GetItemText(i));
        std::fprintf(out, "\n");
    }
    std::fclose(out);
    return 0;
}

// An opaque icon of a pattern of its own.
NGL_IMAGE_INFO *Icon(int32_t w, int32_t h, uint32_t seed)
{
    NGL_IMAGE_INFO *p = nglCreateImageBuffer(1, w, h, 32, 0);
    if (p == nullptr)
        return nullptr;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            reinterpret_cast<uint32_t *>(p->pixels + static_cast<ptrdiff_t>(p->bytesPerLine) * y)[x] =
                0xFF000000u | ((seed * 37 + static_cast<uint32_t>(x) * 29 + static_cast<uint32_t>(y) * 71) & 0xFFFFFF);
    return p;
}

int DumpPictures(const std::string &dir)
{
    const int32_t width = 200;
    const int32_t height = 180;
    NGL_LIST_VIEW_STYLE record = uitest::ListRecord(0, width, height, 16);
    // Style 1 with a shadow, 2 with a half-transparent border, 3 with
    // transparent text.
    record.m_lineStyle[1].m_textStyle.m_rgbText = 0xFFFF00;
    record.m_lineStyle[1].m_textStyle.m_nShadowTransparency = 0;
    record.m_lineStyle[1].m_textStyle.m_rgbShadow = 0x000080;
    record.m_lineStyle[1].m_textStyle.m_xShadow = 1;
    record.m_lineStyle[1].m_textStyle.m_yShadow = 1;
    record.m_lineStyle[2].m_textStyle.m_rgbText = 0x00FF00;
    record.m_lineStyle[2].m_textStyle.m_dwFlags = NGL_TEXT_STYLE::flagBorder;
    record.m_lineStyle[2].m_textStyle.m_rgbBorder = 0xFF0000;
    record.m_lineStyle[2].m_textStyle.m_nBorderTransparency = 128;
    record.m_lineStyle[3].m_textStyle.m_rgbText = 0x00FFFF;
    record.m_lineStyle[3].m_textStyle.m_nTextTransparency = 64;
    NListViewSprite list;
    if (list.Create(record) != 0)
        return 1;
    const int32_t columns[3] = {90, 80, 90};
    for (int32_t k = 0; k < 3; ++k)
        list.SetColumnWidth(k, columns[k]);
    NGL_IMAGE_INFO *icons[2] = {Icon(10, 9, 1), Icon(12, 19, 2)};
    list.InsertImage(0, icons[0]);
    list.InsertImage(1, icons[1]);
    // Heights: mostly the default, one taller, one lower than its glyphs.
    const int32_t heights[12] = {0, 0, 0, 20, 0, 12, 0, 0, 24, 0, 0, 0};
    const int32_t images[12] = {-1, -1, -1, 0, -1, 1, -1, 5, -1, -1, -1, -1};
    std::mt19937 random(2258);
    for (int32_t i = 0; i < 12; ++i)
    {
        // Letters and kana only: every code draws its box.
        const int32_t cells = i == 10 ? 1 : 3;
        for (int32_t k = 0; k < cells; ++k)
        {
            std::wstring text;
            const int32_t n = 2 + static_cast<int32_t>(random() % 12);
            for (int32_t m = 0; m < n; ++m)
                text += random() % 3 == 0 ? static_cast<wchar_t>(0x3041 + random() % 83)
                                          : static_cast<wchar_t>(L'A' + random() % 26);
            if (i == 6 && k == 1)
                text.insert(2, 1, L'\n');
            list.InsertItem(text.c_str(), i, k, -1);
        }
        NListViewSprite::NLine *line = list.GetLine(i);
        line->m_nHeight = heights[i];
        line->m_iImage = images[i];
        line->m_dwState = static_cast<uint32_t>(i % 4);
    }

    FILE *scene = std::fopen((dir + "/scene.txt").c_str(), "w");
    if (scene == nullptr)
        return 1;
    std::fprintf(scene, "size %d %d %d\n", width, height, record.m_nLineHeight);
    std::fprintf(scene, "columns %d %d %d\n", columns[0], columns[1], columns[2]);
    for (int32_t s = 0; s < 4; ++s)
    {
        const NGL_TEXT_STYLE &t = record.m_lineStyle[s].m_textStyle;
        std::fprintf(scene, "style %u %u %d %u %d %d %d %u %u %d %d\n", record.m_lineStyle[s].m_rgbBack, t.m_rgbText,
                     t.m_nTextTransparency, t.m_rgbShadow, t.m_nShadowTransparency, t.m_xShadow, t.m_yShadow,
                     t.m_dwFlags, t.m_rgbBorder, t.m_nBorderTransparency, t.m_nLineHeight);
    }
    for (NGL_IMAGE_INFO *icon : icons)
    {
        std::fprintf(scene, "icon %d %d", icon->width, icon->height);
        for (int32_t y = 0; y < icon->height; ++y)
            for (int32_t x = 0; x < icon->width; ++x)
                std::fprintf(scene, " %u",
                             reinterpret_cast<const uint32_t *>(icon->pixels +
                                                                static_cast<ptrdiff_t>(icon->bytesPerLine) * y)[x] &
                                 0xFFFFFF);
        std::fprintf(scene, "\n");
    }
    for (int32_t i = 0; i < 12; ++i)
    {
        const NListViewSprite::NLine *line = list.GetLine(i);
        std::fprintf(scene, "line %d %d %u", line->m_nHeight, line->m_iImage, line->m_dwState);
        for (uint32_t k = 0; k < line->m_cells.GetSize(); ++k)
        {
            std::fprintf(scene, " ");
            const NWideString *cell = line->m_cells.GetAt(k);
            PrintCodes(scene, std::wstring(static_cast<const wchar_t *>(*cell), cell->GetLength()));
        }
        std::fprintf(scene, "\n");
    }
    std::fclose(scene);

    for (int32_t scroll : {0, 37})
    {
        list.SetHScrollPos(scroll);
        if (list.GetHScrollPos() != scroll)
            return 1;
        list.Invalidate(nullptr);
        list.Compose();
        const NGL_IMAGE_INFO *p = list.GetImageInfo();
        FILE *raw = std::fopen((dir + "/scroll_" + std::to_string(scroll) + ".raw").c_str(), "wb");
        if (raw == nullptr)
            return 1;
        for (int32_t y = 0; y < p->height; ++y)
            std::fwrite(p->pixels + static_cast<ptrdiff_t>(p->bytesPerLine) * y, 4, static_cast<size_t>(p->width), raw);
        std::fclose(raw);
    }
    list.ClearImages();
    for (NGL_IMAGE_INFO *icon : icons)
        nglReleaseImageBuffer(icon);
    return 0;
}

NGL_TEXT_STYLE StyleOf(const wchar_t *pszText, NGL_RECT rect, int32_t nArrange)
{
    NGL_TEXT_STYLE style;
    std::memset(&style, 0, sizeof(style));
    style.m_nArrange = nArrange;
    style.m_pwszText = pszText;
    style.m_font.lfHeight = 16;
    style.m_font.lfCharSet = 1;
    const NString face(uitest::kFace);
    std::strncpy(style.m_font.lfFaceName, face, 31);
    style.m_rect = rect;
    style.m_nLineHeight = 16;
    return style;
}

void WritePixels(FILE *out, const NGL_IMAGE_INFO *p)
{
    for (int32_t y = 0; y < p->height; ++y)
        std::fwrite(p->pixels + static_cast<ptrdiff_t>(p->bytesPerLine) * y, 4, static_cast<size_t>(p->width), out);
}

// One picture's record: its size and form, the clip of the text passes, the
// style, the piece below the text (when there is one) and the glyphs of the
// style's layout with their coverages; its pixels into DIR/NAME.raw.
bool WriteStyled(FILE *scene, const std::string &dir, const std::string &name, const NGL_IMAGE_INFO *picture,
                 uint32_t form, const NGL_RECT &clip, const NGL_TEXT_STYLE &style, const NGL_IMAGE_INFO *piece)
{
    if (picture == nullptr || picture->bitsPerPixel != 32)
        return false;
    std::fprintf(scene, "picture %s %d %d %u\n", name.c_str(), picture->width, picture->height, form);
    std::fprintf(scene, "clip %d %d %d %d\n", clip.left, clip.top, clip.right, clip.bottom);
    std::fprintf(scene, "style %u %d %d %d %u %u %d %u %d\n", style.m_rgbShadow, style.m_nShadowTransparency,
                 style.m_xShadow, style.m_yShadow, style.m_dwFlags, style.m_rgbBorder, style.m_nBorderTransparency,
                 style.m_rgbText, style.m_nTextTransparency);
    if (piece != nullptr)
    {
        std::fprintf(scene, "piece %d %d", piece->width, piece->height);
        for (int32_t y = 0; y < piece->height; ++y)
            for (int32_t x = 0; x < piece->width; ++x)
                std::fprintf(scene, " %u",
                             reinterpret_cast<const uint32_t *>(piece->pixels +
                                                                static_cast<ptrdiff_t>(piece->bytesPerLine) * y)[x]);
        std::fprintf(scene, "\n");
    }
    NRealFontImage fontImage;
    if (nglLayoutStyledText(&fontImage, &style, nullptr) != 0 || !textpeer::WriteGlyphs(scene, fontImage))
        return false;
    std::fprintf(scene, "end\n");
    FILE *raw = std::fopen((dir + "/" + name + ".raw").c_str(), "wb");
    if (raw == nullptr)
        return false;
    WritePixels(raw, picture);
    return std::fclose(raw) == 0;
}

// An opaque piece of a pattern of its own.
NGL_IMAGE_INFO *Piece(int32_t w, int32_t h, uint32_t seed)
{
    NGL_IMAGE_INFO *p = nglCreateImageBuffer(NImageSprite::formatAlpha, w, h, 32, 0);
    if (p == nullptr)
        return nullptr;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            reinterpret_cast<uint32_t *>(p->pixels + static_cast<ptrdiff_t>(p->bytesPerLine) * y)[x] =
                0xFF000000u |
                ((seed * 0x35A7 + static_cast<uint32_t>(x) * 0x0B0D03 + static_cast<uint32_t>(y) * 0x030711) &
                 0xFFFFFF);
    return p;
}

bool DumpStaticTexts(FILE *scene, const std::string &dir, uint32_t form)
{
    static const wchar_t *const kTexts[5] = {L"AB\x3042"
                                             L"C\nxy\x3044",
                                             L"\x3042\x3044\x3046\n\x3048O", L"Qz\x3046\nABCDE", L"Mid \x3042\nz",
                                             L"AB CD EF"};
    static const int32_t kTransparencies[4] = {0, 128, 255, 256};
    static const int32_t kShadows[4][2] = {{1, 1}, {2, -1}, {-1, 2}, {0, 3}};
    const NGL_RECT area{4, 3, 91, 36};
    for (int32_t arrange = 0; arrange < 5; ++arrange)
        for (int32_t k = 0; k < 4; ++k)
        {
            NGL_TEXT_STYLE style = StyleOf(kTexts[arrange], area, arrange);
            style.m_rgbText = 0xF0C040 ^ static_cast<uint32_t>(arrange * 0x102030);
            style.m_nTextTransparency = kTransparencies[k];
            style.m_rgbShadow = 0x2040A0;
            style.m_nShadowTransparency = kTransparencies[(k + arrange) % 4];
            style.m_xShadow = kShadows[k][0];
            style.m_yShadow = kShadows[k][1];
            style.m_dwFlags = (arrange + k) % 2 == 0 ? static_cast<uint32_t>(NGL_TEXT_STYLE::flagBorder) : 0u;
            style.m_rgbBorder = 0xC03020;
            style.m_nBorderTransparency = kTransparencies[(k + 2) % 4];
            NStaticTextSprite text;
            if (text.CreateText(style, 96, 40) != 0)
                return false;
            const NGL_IMAGE_INFO *p = text.GetTextImage().GetImageInfo();
            const std::string name = "text_" + std::to_string(arrange) + "_" + std::to_string(kTransparencies[k]) +
                                     "_" + std::to_string(form);
            if (p == nullptr ||
                !WriteStyled(scene, dir, name, p, form, NGL_RECT{0, 0, p->width - 1, p->height - 1}, style, nullptr))
                return false;
        }
    return true;
}

bool DumpButton(FILE *scene, const std::string &dir, uint32_t form)
{
    // Pieces of normal, pushed and disabled; the other states fall back to
    // them.  The pieces are narrower or lower than the button, so the text
    // lands on piece and on empty picture alike.
    NGL_BUTTON_STYLE record;
    std::memset(&record, 0, sizeof(record));
    record.m_nType = NButtonSprite::typePush;
    record.m_nWidth = 64;
    record.m_nHeight = 24;
    record.m_pImage[0] = Piece(48, 24, 1);
    record.m_pImage[2] = Piece(64, 20, 2);
    record.m_pImage[4] = Piece(40, 24, 3);
    const wchar_t *pszText = L"OK\x3042";
    const NGL_RECT rect{2, 2, 61, 21};
    for (int32_t s : {0, 2, 4})
    {
        NGL_TEXT_STYLE &style = record.m_textStyle[s];
        style = StyleOf(pszText, rect, NGL_TEXT_STYLE::arrangeCenter);
        style.m_rgbText = s == 4 ? 0x808080 : 0xFFFFFF;
        style.m_nTextTransparency = s == 2 ? 64 : 0;
        style.m_rgbShadow = 0x000040;
        style.m_nShadowTransparency = s == 4 ? 256 : 96;
        style.m_xShadow = 1;
        style.m_yShadow = 1;
        style.m_dwFlags = s == 2 ? static_cast<uint32_t>(NGL_TEXT_STYLE::flagBorder) : 0u;
        style.m_rgbBorder = 0x204080;
        style.m_nBorderTransparency = 128;
    }
    NButtonSprite button;
    bool ok = button.Create(record) == 0;
    static const int32_t kPieces[NButtonSprite::kStateCount] = {0, 0, 2, 2, 4, 4, 2};
    for (int32_t s = 0; ok && s < NButtonSprite::kStateCount; ++s)
        ok =
            WriteStyled(scene, dir, "button_" + std::to_string(s) + "_" + std::to_string(form), button.GetStateImage(s),
                        form, rect, record.m_textStyle[kPieces[s]], record.m_pImage[kPieces[s]]);
    for (int32_t s : {0, 2, 4})
        nglReleaseImageBuffer(record.m_pImage[s]);
    return ok;
}

int DumpStyled(const std::string &dir)
{
    FILE *scene = std::fopen((dir + "/styled.txt").c_str(), "w");
    if (scene == nullptr)
        return 1;
    const uint32_t saved = nglGetProcessorType();
    bool ok = true;
    for (uint32_t form : {0x00u, 0x02u, 0x0Au})
    {
        textpeer::SetProcessorWord(form);
        ok = ok && DumpStaticTexts(scene, dir, form) && DumpButton(scene, dir, form);
    }
    textpeer::SetProcessorWord(saved);
    return std::fclose(scene) == 0 && ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    KovaraGL::KGLFont::AddStockFont(uitest::kFace, new uitest::BoxFont);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "fit" && argc == 4)
        return DumpFit(std::atoi(argv[2]), argv[3]);
    if (mode == "sort" && argc == 4)
        return DumpSort(std::atoi(argv[2]), argv[3]);
    if (mode == "pictures" && argc == 3)
        return DumpPictures(argv[2]);
    if (mode == "styled" && argc == 3)
        return DumpStyled(argv[2]);
    return 2;
}
