// NFontObject: one GDI font of the previous generation's user interface, a
// LOGFONTA description and the font handle made from it.  No constructor
// makes the handle: CreateFont does, from the description as it then is.
#pragma once

#include "base/nsl_object.h"
#include "base/nsl_win32.h"

#include <cstdint>

class NSL_EXPORT NFontObject : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NFontObject)

public:
    enum : uint32_t
    {
        kFaceBytes = 32,
    };

    // Every field zero but the default character set; no face.
    NFontObject();
    // The thirteen numeric fields in LOGFONTA order and a face (null: none),
    // copied with the 32-byte bound.
    NFontObject(int32_t nHeight, int32_t nWidth, int32_t nEscapement, int32_t nOrientation, int32_t nWeight,
                uint8_t bItalic, uint8_t bUnderline, uint8_t bStrikeOut, uint8_t nCharSet, uint8_t nOutPrecision,
                uint8_t nClipPrecision, uint8_t nQuality, uint8_t nPitchAndFamily, const char *pszFace);
    explicit NFontObject(const LOGFONTA &logfont);
    virtual ~NFontObject();
    NFontObject(const NFontObject &) = delete;
    NFontObject &operator=(const NFontObject &) = delete;

    // The height; the width too when pnWidth is given.
    int32_t GetSize(int32_t *pnWidth) const;
    void SetSize(int32_t nHeight, int32_t nWidth);
    int32_t GetWeight() const { return m_logfont.lfWeight; }
    void SetWeight(int32_t nWeight) { m_logfont.lfWeight = nWeight; }
    bool IsItalic() const { return m_logfont.lfItalic != 0; }
    void SetItalic(uint8_t b) { m_logfont.lfItalic = b; }
    bool IsUnderline() const { return m_logfont.lfUnderline != 0; }
    void SetUnderline(uint8_t b) { m_logfont.lfUnderline = b; }
    bool IsStrikeOut() const { return m_logfont.lfStrikeOut != 0; }
    void SetStrikeOut(uint8_t b) { m_logfont.lfStrikeOut = b; }
    uint8_t GetCharSet() const { return m_logfont.lfCharSet; }
    void SetCharSet(uint8_t n) { m_logfont.lfCharSet = n; }
    uint8_t GetPitchAndFamily() const { return m_logfont.lfPitchAndFamily; }
    void SetPitchAndFamily(uint8_t n) { m_logfont.lfPitchAndFamily = n; }
    const char *GetFaceName() const { return m_logfont.lfFaceName; }
    // Copied with the 32-byte bound (always terminated); null clears it.
    void SetFaceName(const char *pszFace);
    const LOGFONTA &GetLogFont() const { return m_logfont; }
    HFONT GetFontHandle() const { return m_hFont; }

    // Deletes the current handle, then makes one from the description; the
    // handle, or null when GDI refuses.
    HFONT CreateFont();
    // The member is cleared only when the deletion succeeds.
    void DeleteFont();

    // A face copied into a 32-byte field with its terminator, cut on a
    // character boundary of the system code page at nLimit bytes.
    static void CopyFaceName(char *pszTarget, const char *pszFace, uint32_t nLimit);

protected:
    HFONT m_hFont;
    LOGFONTA m_logfont;
};
