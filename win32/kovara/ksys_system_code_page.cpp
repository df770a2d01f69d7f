// Single characters through the system's ANSI code page.
#include "common/kovara/ksys_system_code_page.h"

#include "base/nsl_win32.h"

namespace KSystem {
namespace SystemCodePage {

wchar_t UnitOfByte(uint8_t byte)
{
    if (byte < 0x80)
        return (wchar_t)byte;
    if (::IsDBCSLeadByteEx(CP_ACP, byte))
        return L'?';
    const char ch = (char)byte;
    wchar_t unit = 0;
    if (::MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED | MB_ERR_INVALID_CHARS, &ch, 1, &unit, 1) != 1)
        return L'?';
    return unit;
}

} // namespace SystemCodePage
} // namespace KSystem
