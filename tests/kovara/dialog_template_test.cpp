// The in-memory dialog template: both layouts field by field, the
// alignment of items and strings, and the item count.
#include "win32/kovara/ksys_dialog_template.h"

#include "base/nsl_win32.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <vector>

namespace DialogTemplateTest {

using KSystem::KDialogTemplate;

std::vector<uint16_t> Words(const KDialogTemplate &dialogTemplate)
{
    const uint8_t *p = static_cast<const uint8_t *>(dialogTemplate.GetTemplate());
    std::vector<uint16_t> words;
    for (uint32_t i = 0; i + 1 < dialogTemplate.GetSize(); i += 2)
        words.push_back(static_cast<uint16_t>(p[i] | p[i + 1] << 8));
    return words;
}

TEST(DialogTemplate, PlainLayout)
{
    KDialogTemplate dialogTemplate;
    EXPECT_FALSE(dialogTemplate.IsValid());
    EXPECT_EQ(nullptr, dialogTemplate.GetTemplate());
    const KDialogTemplate::Font font = {9, FW_NORMAL, 0, 1, L"F"};
    dialogTemplate.Begin(false, WS_POPUP | DS_SETFONT, 0x10, 1, 2, 295, 83, L"AB", &font);
    dialogTemplate.AddItem(7, KDialogTemplate::classButton, L"x", 3, 4, 50, 14, WS_CHILD);
    dialogTemplate.AddItem(1001, L"cls", nullptr, 5, 6, 7, 8, WS_CHILD | WS_VISIBLE, 0x200);
    ASSERT_TRUE(dialogTemplate.IsValid());
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(dialogTemplate.GetTemplate()) % 4);
    EXPECT_EQ(2, dialogTemplate.GetItemCount());
    const uint32_t nStyle = WS_POPUP | DS_SETFONT;
    const std::vector<uint16_t> expected = {
        // header: style, extended style, count, x, y, cx, cy
        static_cast<uint16_t>(nStyle), static_cast<uint16_t>(nStyle >> 16), 0x10, 0, 2, 1, 2, 295, 83,
        0, 0, 'A', 'B', 0, // menu, class, caption
        9, 'F', 0,         // font
        0,                 // padding to the item's DWORD
        // item 1: style, extended style, x, y, cx, cy, id, class atom, text, creation data
        0, static_cast<uint16_t>(WS_CHILD >> 16), 0, 0, 3, 4, 50, 14, 7, 0xFFFF, 0x80, 'x', 0, 0,
        // item 2 (already aligned): named class, empty text
        0, static_cast<uint16_t>((WS_CHILD | WS_VISIBLE) >> 16), 0x200, 0, 5, 6, 7, 8, 1001, 'c', 'l', 's', 0, 0, 0,
    };
    EXPECT_EQ(expected, Words(dialogTemplate));
    EXPECT_EQ(expected.size() * 2, dialogTemplate.GetSize());
}

TEST(DialogTemplate, ExtendedLayout)
{
    KDialogTemplate dialogTemplate;
    const KDialogTemplate::Font font = {8, 400, 1, 1, L"M"};
    dialogTemplate.Begin(true, DS_SETFONT, 0, 0, 0, 293, 70, nullptr, &font);
    dialogTemplate.AddItem(0x12345, KDialogTemplate::classEdit, nullptr, 12, 24, 270, 12, 0x50810080);
    ASSERT_TRUE(dialogTemplate.IsValid());
    const std::vector<uint16_t> expected = {
        1, 0xFFFF, 0, 0,            // version, signature, help id
        0, 0,                       // extended style
        static_cast<uint16_t>(DS_SETFONT), 0, // style
        1, 0, 0, 293, 70,           // count, x, y, cx, cy
        0, 0, 0,                    // menu, class, empty caption
        8, 400, 0x0101, 'M', 0,     // point size, weight, italic and character set, face
        0,                          // padding
        0, 0, 0, 0, 0x0080, 0x5081, // help id, extended style, style
        12, 24, 270, 12, 0x2345, 0x0001, 0xFFFF, 0x81, 0, 0,
    };
    EXPECT_EQ(expected, Words(dialogTemplate));

    // Begin starts over.
    dialogTemplate.Begin(true, 0, 0, 0, 0, 10, 10, L"", nullptr);
    EXPECT_EQ(0, dialogTemplate.GetItemCount());
    EXPECT_EQ(32u, dialogTemplate.GetSize());
}

} // namespace DialogTemplateTest
