// The sprite cursor's system calls: the standard arrow, the current cursor
// and the mouse's screen position.
#include "common/kovaraglx/sprite/kglx_sprite_cursor.h"

#include "base/nsl_win32.h"
#include "base/system/ninput_devices.h"

namespace KovaraGL {

HICON__ *KGLSpriteCursor::LoadStandardArrow()
{
    // IDC_ARROW as an 8-bit resource name (the header's is the wide one).
    return ::LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));
}

bool KGLSpriteCursor::QuerySystemCursor(HICON__ *&hCursor)
{
    CURSORINFO info = {};
    info.cbSize = sizeof(CURSORINFO);
    if (!NInputDevices::Current()->GetCursorInfo(&info))
        return false;
    hCursor = info.hCursor;
    return true;
}

bool KGLSpriteCursor::QueryScreenPosition(int32_t &x, int32_t &y)
{
    POINT point = {};
    if (!NInputDevices::Current()->GetCursorPosition(&point))
        return false;
    x = point.x;
    y = point.y;
    return true;
}

} // namespace KovaraGL
