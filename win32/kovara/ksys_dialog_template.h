// KSystem::KDialogTemplate: a dialog template written in memory, for the
// built-in dialogs that run from no resource.
//
// Both layouts of the system are written: the plain one (a DLGTEMPLATE
// header, items of DLGITEMTEMPLATE) and the extended one (dialog version 1,
// signature 0xFFFF, with help ids, the font's weight, italic flag and
// character set, and 32-bit item ids).  Every field is written in
// little-endian order; strings are UTF-16 and start on a WORD boundary,
// every item starts on a DWORD boundary, and neither form has a menu or a
// window class of its own.  The font block is written only when the style
// has DS_SETFONT (or DS_SHELLFONT).
//
// Item classes are either one of the predefined ones (given as their atom:
// button 0x80, edit 0x81, static 0x82, list box 0x83, scroll bar 0x84,
// combo box 0x85) or a window class name.  No item has creation data.
//
// A template that ran out of memory while it was written reports it through
// IsValid and gives no template, so that a dialog never starts from a
// truncated one.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"

#include <cstdint>

namespace KSystem {

class NSL_EXPORT KDialogTemplate
{
public:
    // The predefined item classes.
    enum : uint16_t
    {
        classButton = 0x0080,
        classEdit = 0x0081,
        classStatic = 0x0082,
        classListBox = 0x0083,
        classScrollBar = 0x0084,
        classComboBox = 0x0085,
    };

    // The dialog's font (used only with DS_SETFONT or DS_SHELLFONT).  The
    // plain layout keeps the point size and the face alone.
    struct Font
    {
        uint16_t m_nPointSize;
        uint16_t m_nWeight;
        uint8_t m_bItalic;
        uint8_t m_nCharSet;
        const wchar_t *m_pwszFace;
    };

    KDialogTemplate();
    ~KDialogTemplate();
    KDialogTemplate(const KDialogTemplate &) = delete;
    KDialogTemplate &operator=(const KDialogTemplate &) = delete;

    // Starts a new template (what was written before is dropped).  The
    // caption may be null (empty); font may be null when the style asks for
    // none.  Units are dialog units.
    void Begin(bool bExtended, uint32_t nStyle, uint32_t nExStyle, int16_t x, int16_t y, int16_t cx, int16_t cy,
               const wchar_t *pwszCaption, const Font *pFont);
    // Appends an item of a predefined class, or of a named class (the text
    // and the class name may be null, meaning empty).  The plain layout
    // keeps the id's low 16 bits.
    void AddItem(uint32_t nId, uint16_t nClassAtom, const wchar_t *pwszText, int16_t x, int16_t y, int16_t cx,
                 int16_t cy, uint32_t nStyle, uint32_t nExStyle = 0);
    void AddItem(uint32_t nId, const wchar_t *pwszClass, const wchar_t *pwszText, int16_t x, int16_t y,
                 int16_t cx, int16_t cy, uint32_t nStyle, uint32_t nExStyle = 0);

    // Everything could be written (false before Begin, and once memory ran
    // out).
    bool IsValid() const { return m_bBegun && !m_bFailed; }
    // The template for DialogBoxIndirectParam (DWORD-aligned), or null when
    // it is not valid.
    const void *GetTemplate() const;
    // Its size in bytes (0 when it is not valid).
    uint32_t GetSize() const;
    // Items written so far.
    uint16_t GetItemCount() const { return m_nItems; }

private:
    void PutWord(uint16_t n);
    void PutDword(uint32_t n);
    void PutText(const wchar_t *pwszText);
    void AlignTo(uint32_t nAlignment);
    void BeginItem(uint32_t nId, int16_t x, int16_t y, int16_t cx, int16_t cy, uint32_t nStyle, uint32_t nExStyle);
    void EndItem(const wchar_t *pwszText);

    // Whole 32-bit words, so that the template starts on a DWORD boundary;
    // m_nBytes counts the bytes written.
    KArray<uint32_t> m_arrayWords;
    uint32_t m_nBytes;
    uint16_t m_nItems;
    bool m_bExtended;
    bool m_bBegun;
    bool m_bFailed;
};

} // namespace KSystem
