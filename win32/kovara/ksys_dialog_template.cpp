/*
 * Writes a dialog template field by field into a growing array of 32-bit words. Begin must come
 * first: it drops the old contents and writes the header with an item count of 0; each AddItem
 * then appends one aligned item and updates that count in place. All output passes through
 * PutWord, so one sticky failure flag there is enough to stop the writing and to make the finished
 * template unavailable.
 */
#include "win32/kovara/ksys_dialog_template.h"

#include "base/nsl_win32.h"

namespace KSystem {

namespace {

// Offsets of the item count in the two headers.
constexpr uint32_t PlainCountOffset = 8;
// The plain count follows two DWORDs of style; the extended one follows version and signature (4
// bytes), help id, extended style and style: 4 + 3 * 4 = 16.
constexpr uint32_t ExtendedCountOffset = 16;

} // namespace

KDialogTemplate::KDialogTemplate()
    : m_nBytes(0), m_nItems(0), m_bExtended(false), m_bBegun(false), m_bFailed(false)
{
}

KDialogTemplate::~KDialogTemplate()
{
}

// Grows the array by one element whenever a WORD starts a new one: at 4 bytes written, element 1
// is added, and at 6 it exists already and its upper half is filled. After a failed Resize the
// later calls do nothing, so the callers need not test each write.
void KDialogTemplate::PutWord(uint16_t n)
{
    if (m_bFailed)
        return;
    const uint32_t nWord = m_nBytes / 4;
    if (nWord >= m_arrayWords.GetLength() && m_arrayWords.Resize(nWord + 1) != 0)
    {
        m_bFailed = true;
        return;
    }
    uint8_t *pBytes = reinterpret_cast<uint8_t *>(m_arrayWords.GetBuffer()) + m_nBytes;
    pBytes[0] = static_cast<uint8_t>(n);
    pBytes[1] = static_cast<uint8_t>(n >> 8);
    m_nBytes += 2;
}

void KDialogTemplate::PutDword(uint32_t n)
{
    PutWord(static_cast<uint16_t>(n));
    PutWord(static_cast<uint16_t>(n >> 16));
}

void KDialogTemplate::PutText(const wchar_t *pwszText)
{
    if (pwszText != nullptr)
        for (const wchar_t *p = pwszText; *p != 0; ++p)
            PutWord(static_cast<uint16_t>(*p));
    PutWord(0);
}

// The failure test is what ends the loop when memory runs out, since a failed PutWord no longer
// advances m_nBytes.
void KDialogTemplate::AlignTo(uint32_t nAlignment)
{
    // Everything written is whole WORDs, so padding is whole WORDs too.
    while (m_nBytes % nAlignment != 0 && !m_bFailed)
        PutWord(0);
}

void KDialogTemplate::Begin(bool bExtended, uint32_t nStyle, uint32_t nExStyle, int16_t x, int16_t y, int16_t cx,
                            int16_t cy, const wchar_t *pwszCaption, const Font *pFont)
{
    m_arrayWords.ReleaseBuffer();
    m_nBytes = 0;
    m_nItems = 0;
    m_bExtended = bExtended;
    m_bBegun = true;
    m_bFailed = false;
    if (bExtended)
    {
        PutWord(1);      // dialog version
        PutWord(0xFFFF); // signature of the extended layout
        PutDword(0);     // help id
        PutDword(nExStyle);
        PutDword(nStyle);
    }
    else
    {
        PutDword(nStyle);
        PutDword(nExStyle);
    }
    PutWord(0); // item count, filled in as items are added
    PutWord(static_cast<uint16_t>(x));
    PutWord(static_cast<uint16_t>(y));
    PutWord(static_cast<uint16_t>(cx));
    PutWord(static_cast<uint16_t>(cy));
    PutWord(0); // no menu
    PutWord(0); // the standard dialog class
    PutText(pwszCaption);
    if ((nStyle & (DS_SETFONT | DS_SHELLFONT)) != 0)
    {
        const Font font = pFont != nullptr ? *pFont : Font{8, FW_NORMAL, 0, DEFAULT_CHARSET, L"MS Shell Dlg"};
        PutWord(font.m_nPointSize);
        if (bExtended)
        {
            PutWord(font.m_nWeight);
            // Italic is the low byte and the character set the high one: italic 1 with character
            // set 128 gives 0x8001, stored as 01 80.
            PutWord(static_cast<uint16_t>(font.m_bItalic | (font.m_nCharSet << 8)));
        }
        PutText(font.m_pwszFace);
    }
}

void KDialogTemplate::BeginItem(uint32_t nId, int16_t x, int16_t y, int16_t cx, int16_t cy, uint32_t nStyle,
                                uint32_t nExStyle)
{
    AlignTo(4);
    if (m_bExtended)
    {
        PutDword(0); // help id
        PutDword(nExStyle);
        PutDword(nStyle);
    }
    else
    {
        PutDword(nStyle);
        PutDword(nExStyle);
    }
    PutWord(static_cast<uint16_t>(x));
    PutWord(static_cast<uint16_t>(y));
    PutWord(static_cast<uint16_t>(cx));
    PutWord(static_cast<uint16_t>(cy));
    if (m_bExtended)
        PutDword(nId);
    else
        PutWord(static_cast<uint16_t>(nId));
}

void KDialogTemplate::EndItem(const wchar_t *pwszText)
{
    PutText(pwszText);
    PutWord(0); // no creation data
    if (m_bFailed)
        return;
    // Counted only once the whole item is written, so a failure part way leaves the count at the
    // completed items.
    ++m_nItems;
    // The count field lies in the first words, which exist by now.
    uint8_t *pCount = reinterpret_cast<uint8_t *>(m_arrayWords.GetBuffer()) +
                      (m_bExtended ? ExtendedCountOffset : PlainCountOffset);
    pCount[0] = static_cast<uint8_t>(m_nItems);
    pCount[1] = static_cast<uint8_t>(m_nItems >> 8);
}

void KDialogTemplate::AddItem(uint32_t nId, uint16_t nClassAtom, const wchar_t *pwszText, int16_t x, int16_t y,
                              int16_t cx, int16_t cy, uint32_t nStyle, uint32_t nExStyle)
{
    if (!m_bBegun)
        return;
    BeginItem(nId, x, y, cx, cy, nStyle, nExStyle);
    // 0xFFFF in place of a class name tells the system that an atom follows.
    PutWord(0xFFFF);
    PutWord(nClassAtom);
    EndItem(pwszText);
}

void KDialogTemplate::AddItem(uint32_t nId, const wchar_t *pwszClass, const wchar_t *pwszText, int16_t x, int16_t y,
                              int16_t cx, int16_t cy, uint32_t nStyle, uint32_t nExStyle)
{
    if (!m_bBegun)
        return;
    BeginItem(nId, x, y, cx, cy, nStyle, nExStyle);
    PutText(pwszClass);
    EndItem(pwszText);
}

// The pointer leads into the object's own array: it must not be used after a further Begin or
// AddItem, or once the object is gone.
const void *KDialogTemplate::GetTemplate() const
{
    return IsValid() ? m_arrayWords.GetBuffer() : nullptr;
}

uint32_t KDialogTemplate::GetSize() const
{
    return IsValid() ? m_nBytes : 0;
}

} // namespace KSystem
