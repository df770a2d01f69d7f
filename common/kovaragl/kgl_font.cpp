// The font style's GDI description.
#include "common/kovaragl/kgl_font.h"

#include "base/nsl_win32.h"

#include <cstring>
#include <new>

namespace KovaraGL {

void KGLFontStyle::GetLogFont(tagLOGFONTA *pLogFont) const
{
    std::memset(pLogFont, 0, sizeof(LOGFONTA));
    pLogFont->lfHeight = size;
    pLogFont->lfWeight = (styles & styleBold) != 0 ? FW_BOLD : 0;
    pLogFont->lfItalic = (styles & styleItalic) != 0 ? 1 : 0;
    pLogFont->lfCharSet = DEFAULT_CHARSET;
    if (face == nullptr || face[0] == 0)
        return;
    // The converted name may be longer than the field: only its first 32
    // bytes are kept, so a name of 31 bytes or fewer stays terminated.
    const int nBytes = ::WideCharToMultiByte(CP_ACP, 0, face, -1, nullptr, 0, nullptr, nullptr);
    if (nBytes <= 0)
        return;
    char *pszName = new (std::nothrow) char[nBytes];
    if (pszName == nullptr)
        return;
    if (::WideCharToMultiByte(CP_ACP, 0, face, -1, pszName, nBytes, nullptr, nullptr) > 0)
        std::memcpy(pLogFont->lfFaceName, pszName,
                    static_cast<size_t>(nBytes) < sizeof(pLogFont->lfFaceName) ? static_cast<size_t>(nBytes)
                                                                               : sizeof(pLogFont->lfFaceName));
    delete[] pszName;
}

} // namespace KovaraGL
