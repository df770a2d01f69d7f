/*
 * Holds a LOGFONTA description and the GDI font handle made from it. The constructors and setters
 * change only the description, so a handle already made keeps its old look until CreateFont is
 * called again. CreateFont first gives back the handle it holds, and the destructor gives back the
 * last one. Face names set by text go through CopyFaceName, which keeps them terminated and does
 * not split a double-byte character.
 */
#include "legacy/ui/nfont_object.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(NFontObject, NSLObject)

NFontObject::NFontObject() : m_hFont(nullptr)
{
    std::memset(&m_logfont, 0, sizeof(m_logfont));
    m_logfont.lfCharSet = DEFAULT_CHARSET;
}

NFontObject::NFontObject(int32_t nHeight, int32_t nWidth, int32_t nEscapement, int32_t nOrientation, int32_t nWeight,
                         uint8_t bItalic, uint8_t bUnderline, uint8_t bStrikeOut, uint8_t nCharSet,
                         uint8_t nOutPrecision, uint8_t nClipPrecision, uint8_t nQuality, uint8_t nPitchAndFamily,
                         const char *pszFace)
    : m_hFont(nullptr)
{
    std::memset(&m_logfont, 0, sizeof(m_logfont));
    m_logfont.lfHeight = nHeight;
    m_logfont.lfWidth = nWidth;
    m_logfont.lfEscapement = nEscapement;
    m_logfont.lfOrientation = nOrientation;
    m_logfont.lfWeight = nWeight;
    m_logfont.lfItalic = bItalic;
    m_logfont.lfUnderline = bUnderline;
    m_logfont.lfStrikeOut = bStrikeOut;
    m_logfont.lfCharSet = nCharSet;
    m_logfont.lfOutPrecision = nOutPrecision;
    m_logfont.lfClipPrecision = nClipPrecision;
    m_logfont.lfQuality = nQuality;
    m_logfont.lfPitchAndFamily = nPitchAndFamily;
    SetFaceName(pszFace);
}

NFontObject::NFontObject(const LOGFONTA &logfont) : m_hFont(nullptr), m_logfont(logfont)
{
    // A caller's structure may carry a face that fills all 32 bytes, so the last byte is forced to
    // zero.
    m_logfont.lfFaceName[kFaceBytes - 1] = 0;
}

NFontObject::~NFontObject()
{
    DeleteFont();
}

int32_t NFontObject::GetSize(int32_t *pnWidth) const
{
    if (pnWidth != nullptr)
        *pnWidth = m_logfont.lfWidth;
    return m_logfont.lfHeight;
}

void NFontObject::SetSize(int32_t nHeight, int32_t nWidth)
{
    m_logfont.lfHeight = nHeight;
    m_logfont.lfWidth = nWidth;
}

void NFontObject::CopyFaceName(char *pszTarget, const char *pszFace, uint32_t nLimit)
{
    // Clearing the whole field supplies the terminator, since at most 31 bytes are copied over it.
    std::memset(pszTarget, 0, kFaceBytes);
    if (pszFace == nullptr)
        return;
    if (nLimit > kFaceBytes - 1)
        nLimit = kFaceBytes - 1;
    uint32_t n = 0;
    while (n < nLimit && pszFace[n] != 0)
    {
        const bool bLead = ::IsDBCSLeadByte(static_cast<BYTE>(pszFace[n])) != 0;
        // A lead byte right before the terminator counts as one byte, so the scan cannot step over
        // the end of the source.
        const uint32_t nChar = bLead && pszFace[n + 1] != 0 ? 2 : 1;
        // With a limit of 31 and 30 bytes taken, a double-byte character would need 32, so the
        // copy ends at 30.
        if (n + nChar > nLimit)
            break;
        n += nChar;
    }
    std::memcpy(pszTarget, pszFace, n);
}

void NFontObject::SetFaceName(const char *pszFace)
{
    // The field holds 31 bytes and the terminator.
    CopyFaceName(m_logfont.lfFaceName, pszFace, kFaceBytes - 1);
}

HFONT NFontObject::CreateFont()
{
    DeleteFont();
    m_hFont = ::CreateFontIndirectA(&m_logfont);
    return m_hFont;
}

void NFontObject::DeleteFont()
{
    if (m_hFont != nullptr && ::DeleteObject(m_hFont))
        m_hFont = nullptr;
}
