// Creation records of the text edit sprite for its tests and peers: the box
// font of the UI tests (advance 8 for ASCII, 16 otherwise), a text area of a
// given size without frame pieces, 16-pixel lines, and an IME font of its
// own height; and the key state of Shift and Ctrl for synthesised keys.
#pragma once

#include "base/nsl_win32.h"
#include "legacy/ui/ntext_edit_sprite.h"
#include "tests/legacy/ui/ui_box_font.h"

#include <cstring>

namespace edittest {

inline NGL_TEXT_EDIT_STYLE EditRecord(int32_t type, int32_t width, int32_t height, int32_t imeHeight = 16)
{
    NGL_TEXT_EDIT_STYLE record;
    std::memset(&record, 0, sizeof(record));
    record.m_nType = type;
    record.m_nWidth = width;
    record.m_nHeight = height;
    record.m_nTextTop = 0;
    record.m_nTextBottom = 15;
    record.m_nBlinkInterval = 500;
    record.m_font.lfHeight = 16;
    record.m_font.lfCharSet = 1;
    const char face[] = "NolvixUiBox";
    std::memcpy(record.m_font.lfFaceName, face, sizeof(face));
    record.m_rgbText = 0xFFFFFF;
    record.m_rgbSelText = 0x000000;
    record.m_rgbCaret = 0x2040FF;
    record.m_bImeFont = 1;
    record.m_imeFont = record.m_font;
    record.m_imeFont.lfHeight = imeHeight;
    return record;
}

// Shift and Ctrl as GetKeyState reports them on this thread.
inline void SetModifiers(bool shift, bool ctrl)
{
    BYTE state[256];
    ::GetKeyboardState(state);
    state[VK_SHIFT] = shift ? 0x80 : 0;
    state[VK_CONTROL] = ctrl ? 0x80 : 0;
    state[VK_LSHIFT] = state[VK_RSHIFT] = state[VK_LCONTROL] = state[VK_RCONTROL] = 0;
    ::SetKeyboardState(state);
}

inline bool Key(NTextEditSprite &edit, uint32_t key, bool shift = false, bool ctrl = false)
{
    SetModifiers(shift, ctrl);
    const bool handled = edit.OnKeyMessage(nullptr, WM_KEYDOWN, key, 0);
    SetModifiers(false, false);
    return handled;
}

inline bool Char(NTextEditSprite &edit, uint32_t byte)
{
    return edit.OnKeyMessage(nullptr, WM_CHAR, byte, 0);
}

} // namespace edittest
