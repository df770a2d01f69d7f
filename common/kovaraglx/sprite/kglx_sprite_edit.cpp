/*
 * Holds an editable text as one string of 16-bit units, with a table of line starts over it and
 * offsets for the selection and the caret. Clearing and replacing change the string, rebuild the
 * table, move the selection and fill an undo record; the public commands around them check the
 * style flags, push the record and call the listener. Undoing a record is itself such a
 * replacement, and its inverse goes to the other stack. The edit lock guards this state: nested
 * calls take it again on the same thread, and it is held while the listener runs.
 */
#include "common/kovaraglx/sprite/kglx_sprite_edit.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit_lock.h"

#include <initializer_list>

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteEditListener, KSystem::KObject)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteEdit, KovaraGL::KGLSprite)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteEdit::Bookmark, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KGLSpriteEdit::UndoObject, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KGLSpriteEdit::UndoRecord, KGLSpriteEdit::UndoObject)

namespace {

// Starting value of m_nUndoLimit, which TrimUndoStack applies to the undo stack; the redo stack is
// not trimmed.
const uint32_t kUndoLimit = 256;
// The longest text a saved edit may hold.
const uint32_t kMaxSavedUnits = 1u << 28;

bool IsAsciiDigit(uint32_t c)
{
    return c >= '0' && c <= '9';
}

bool IsAsciiLetter(uint32_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Folds a to z alone, so a findNoCase search still tells accented and other non-ASCII letters
// apart by case.
uint32_t UpperAscii(uint32_t c)
{
    return c >= 'a' && c <= 'z' ? c - 0x20 : c;
}

// A u32 count of units and the units.  The count must fit in what is left
// of a stream that knows its length, and 2^28 units at most in any case.
int ReadUnits(KSystem::KFileInterface *pStream, KSystem::KString &str)
{
    uint32_t n = 0;
    if (SavedBody::ReadWord(pStream, n) != 0)
        return 1;
    if (n > kMaxSavedUnits)
        return 1;
    if (pStream->IsSeekable())
    {
        const uint64_t nLength = pStream->GetLength();
        const uint64_t nPosition = pStream->GetPosition();
        // The position is compared first so that the unsigned subtraction cannot wrap. With 10
        // bytes left a count of 5 passes, while 6 is refused before any text is read.
        if (nPosition > nLength || (uint64_t)n * 2 > nLength - nPosition)
            return 1;
    }
    str.SetLength(0);
    // The text is read in steps of at most 256 units: 600 units take steps of 256, 256 and 88.
    uint8_t bytes[512];
    uint32_t nDone = 0;
    while (nDone < n)
    {
        uint32_t nStep = n - nDone;
        if (nStep > sizeof(bytes) / 2)
            nStep = sizeof(bytes) / 2;
        if (pStream->Read(bytes, nStep * 2) != nStep * 2)
            return 1;
        wchar_t units[sizeof(bytes) / 2];
        // Units are stored low byte first, whatever the order of the host: the bytes 0x41 0x30
        // give 0x3041.
        for (uint32_t i = 0; i < nStep; ++i)
            units[i] = (wchar_t)(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        const uint32_t nBefore = str.GetLength();
        str.AppendUnits(units, nStep);
        // A failed append shows only in the length. The string may hold part of the text when this
        // function fails, so LoadObject reads into locals.
        if ((uint32_t)str.GetLength() != nBefore + nStep)
            return 1;
        nDone += nStep;
    }
    return 0;
}

// Fills 12 bytes: the styles, the size and a zero word. The face is a pointer and has no place
// here; SaveObject writes its name as a separate text.
void PutFontStyle(uint8_t *p, const KGLFontStyle &font)
{
    SavedBody::PutWord(p, font.styles);
    SavedBody::PutWord(p + 4, (uint32_t)font.size);
    SavedBody::PutWord(p + 8, 0);
}

} // namespace

//
// Listener, bookmarks and undo objects
//

KGLSpriteEditListener::~KGLSpriteEditListener() {}
void KGLSpriteEditListener::OnTextChanged(KGLSpriteEdit *) {}
void KGLSpriteEditListener::OnSelectionChanged(KGLSpriteEdit *) {}
void KGLSpriteEditListener::OnScrolled(KGLSpriteEdit *) {}
void KGLSpriteEditListener::OnFilterInput(KGLSpriteEdit *, KSystem::KString &) {}

KGLSpriteEdit::Bookmark::~Bookmark() {}
KGLSpriteEdit::UndoObject::~UndoObject() {}

// What an Undo returns is an object whose own Undo applies the change again, so redoing needs no
// separate code unless a derived class wants it.
KGLSpriteEdit::UndoObject *KGLSpriteEdit::UndoObject::Redo(KGLSpriteEdit *pEdit)
{
    return Undo(pEdit);
}

KGLSpriteEdit::UndoRecord::~UndoRecord() {}

// Replaces the range from m_nStart to m_nEnd with the kept text and records the opposite change.
// After "cat" at 4 was replaced by "horse" the record is 4, 9, "cat"; undoing it selects 4 to 9,
// puts "cat" back and returns 4, 7, "horse". The caller owns the returned record.
KGLSpriteEdit::UndoObject *KGLSpriteEdit::UndoRecord::Undo(KGLSpriteEdit *pEdit)
{
    UndoRecord *pInverse = new UndoRecord;
    pEdit->SetSelection(m_nStart, m_nEnd);
    pEdit->ReplaceSelectionInto(m_strText.GetTerminatedText(), pInverse);
    if (KGLSpriteEditListener *pListener = pEdit->GetEditListener())
        pListener->OnTextChanged(pEdit);
    return pInverse;
}

//
// EditStyle
//

KGLSpriteEdit::EditStyle::EditStyle()
    : nFlags(styleMultiLine | styleLineWrap | styleAcceptReturn | styleAcceptTab), widthCaret(2),
      msecCaretInterval(1000), rgbaCaret(0xFFFFFFFF), rgbaSelBack(0xFFFFFFFF)
{
    text.decoration.rgbaBody = 0xFFFFFFFF;
    selDecoration.rgbaBody = 0xFF000000;
    imeFont.styles = 0;
    imeFont.size = 16;
    imeFont.face = L"Default";
}

// The order is the text style, five words, the selection decoration and the 12 bytes of the input
// font. Read takes the parts in this same order, so a change to one needs the same change in the
// other.
int KGLSpriteEdit::EditStyle::Write(KSystem::KOutputStream &stream) const
{
    if (text.Write(stream) != 0)
        return 1;
    uint8_t words[20];
    SavedBody::PutWord(words, nFlags);
    SavedBody::PutWord(words + 4, (uint32_t)widthCaret);
    SavedBody::PutWord(words + 8, msecCaretInterval);
    SavedBody::PutWord(words + 12, rgbaCaret);
    SavedBody::PutWord(words + 16, rgbaSelBack);
    if (stream.Write(words, sizeof(words)) != sizeof(words) || selDecoration.Write(stream) != 0)
        return 1;
    uint8_t ime[12];
    PutFontStyle(ime, imeFont);
    return stream.Write(ime, sizeof(ime)) == sizeof(ime) ? 0 : 1;
}

int KGLSpriteEdit::EditStyle::Read(KSystem::KInputStream &stream)
{
    // Reading goes into a work copy, so a stream that ends early leaves this style as it was.
    EditStyle work;
    if (work.text.Read(stream) != 0)
        return 1;
    uint8_t words[20];
    if (stream.Read(words, sizeof(words)) != sizeof(words) || work.selDecoration.Read(stream) != 0)
        return 1;
    uint8_t ime[12];
    if (stream.Read(ime, sizeof(ime)) != sizeof(ime))
        return 1;
    work.nFlags = SavedBody::GetWord(words);
    work.widthCaret = (int32_t)SavedBody::GetWord(words + 4);
    work.msecCaretInterval = SavedBody::GetWord(words + 8);
    work.rgbaCaret = SavedBody::GetWord(words + 12);
    work.rgbaSelBack = SavedBody::GetWord(words + 16);
    work.imeFont.styles = SavedBody::GetWord(ime);
    work.imeFont.size = (int32_t)SavedBody::GetWord(ime + 4);
    // Pointers cannot come from a stream. They are left null here, and the caller must set the
    // faces and the prohibition list before the style is used, as LoadObject does.
    work.imeFont.face = nullptr;
    work.text.font.face = nullptr;
    work.text.context.strProhibition = nullptr;
    *this = work;
    return 0;
}

//
// Construction
//

const wchar_t *const KGLSpriteEdit::m_pwszProhibition = KGLLetteringContext::m_pwszDefaultProhibition;

NSLObject *KGLSpriteEdit::CreateObject()
{
    return new KGLSpriteEdit;
}

// The line table is built even for the empty text, so it starts out with one line at offset 0.
KGLSpriteEdit::KGLSpriteEdit()
    : m_nTopLine(0), m_nTopOffset(0), m_xScroll(0), m_yScroll(0), m_nSelStart(0), m_nSelEnd(0), m_nCaret(0),
      m_xSticky(-1), m_nUndoLimit(kUndoLimit), m_msecBlink(0), m_bDragging(0), m_bWordDrag(0), m_bMoved(0),
      m_nAnchorStart(0), m_nAnchorEnd(0), m_pContextMenu(nullptr), m_bContextMenu(false), m_nRowLayouts(0)
{
    ModifyFlags(flagFocusable, 0);
    m_strFace = L"Default";
    m_strImeFace = L"Default";
    PointFaces();
    UpdateLineTable();
}

// Copies the text, the style, the scroll position and the selection. Undo history, bookmarks, the
// item name, the listener and the context menu stay with the original, and a drag in progress is
// not carried over.
KGLSpriteEdit::KGLSpriteEdit(const KGLSpriteEdit &edit)
    : KGLSprite(edit), m_strFace(edit.m_strFace), m_strImeFace(edit.m_strImeFace), m_style(edit.m_style),
      m_strText(edit.m_strText), m_lineStarts(edit.m_lineStarts), m_nTopLine(edit.m_nTopLine),
      m_nTopOffset(edit.m_nTopOffset), m_xScroll(edit.m_xScroll), m_yScroll(edit.m_yScroll),
      m_nSelStart(edit.m_nSelStart), m_nSelEnd(edit.m_nSelEnd), m_nCaret(edit.m_nCaret), m_xSticky(edit.m_xSticky),
      m_nUndoLimit(edit.m_nUndoLimit), m_msecBlink(edit.m_msecBlink), m_bDragging(0), m_bWordDrag(0), m_bMoved(0),
      m_nAnchorStart(0), m_nAnchorEnd(0), m_pContextMenu(nullptr), m_bContextMenu(false), m_nRowLayouts(0)
{
    ModifyFlags(flagFocusable, 0);
    // The copied style still points at the face strings of the other edit, which may be destroyed
    // first.
    PointFaces();
    // Rows are deleted by the edit that holds them, so each one is cloned rather than shared. If
    // adding one fails, the copy keeps the rows before it.
    for (uint32_t i = 0; i < edit.m_rows.GetLength(); ++i)
    {
        Row *pRow = new Row(*edit.m_rows[i]);
        if (pRow == nullptr || m_rows.Add(pRow) < 0)
        {
            delete pRow;
            break;
        }
    }
}

KGLSpriteEdit::~KGLSpriteEdit()
{
    DetachSyncTimeout(100);
    KGLX_EDIT_LOCK();
    delete m_pContextMenu;
    m_pContextMenu = nullptr;
    EmptyUndoStack(m_undo);
    EmptyUndoStack(m_redo);
    for (uint32_t i = 0; i < m_rows.GetLength(); ++i)
        delete m_rows[i];
    m_rows.RemoveAll();
    for (uint32_t i = 0; i < m_bookmarks.GetLength(); ++i)
        delete m_bookmarks[i];
    m_bookmarks.RemoveAll();
    m_refListener = nullptr;
    // A platform prompt still open holds a reference to the edit and takes
    // the same lock before it applies its result: clearing the references
    // while the lock is held lets it see that the edit is gone.
    if (m_pHead != nullptr)
        m_pHead->DetachAll();
}

// The style only borrows its face pointers from m_strFace and m_strImeFace. Call this after any
// change to either string, since the change may move its buffer and leave the style with a stale
// pointer.
void KGLSpriteEdit::PointFaces()
{
    m_style.text.font.face = m_strFace.GetTerminatedText();
    m_style.imeFont.face = m_strImeFace.GetTerminatedText();
}

KGLObject *KGLSpriteEdit::Duplicate()
{
    KGLX_EDIT_LOCK();
    return new KGLSpriteEdit(*this);
}

//
// Style, name, listener
//

void KGLSpriteEdit::SetEditStyle(const EditStyle &style)
{
    KGLX_EDIT_LOCK();
    // The faces may be this edit's own strings.
    const KSystem::KString strFace(style.text.font.face != nullptr ? style.text.font.face : L"");
    // Both names are copied before m_strFace is assigned, because that assignment could free the
    // text the caller's style points to.
    const KSystem::KString strImeFace(style.imeFont.face != nullptr ? style.imeFont.face : L"");
    m_style = style;
    m_strFace = strFace;
    // Without styleImeFont the face in the given style is ignored and the input font keeps its
    // earlier name, which PointFaces puts back into m_style.
    if ((style.nFlags & styleImeFont) != 0)
        m_strImeFace = strImeFace;
    // A font size below 1 would make the line height 0, which the point
    // mappings divide by.
    if (m_style.text.font.size < 1)
        m_style.text.font.size = 1;
    if (m_style.text.context.strProhibition == nullptr)
        m_style.text.context.strProhibition = m_pwszProhibition;
    // Until this call m_style holds the caller's face pointers; the rows are laid out again only
    // after they have been replaced.
    PointFaces();
    ResetRows();
    UpdateRows();
    InvalidateRect(nullptr);
}

void KGLSpriteEdit::SetItemName(const wchar_t *pwszName)
{
    KGLX_EDIT_LOCK();
    m_strItemName = pwszName != nullptr ? pwszName : L"";
}

void KGLSpriteEdit::SetEditListener(KGLSpriteEditListener *pListener)
{
    KGLX_EDIT_LOCK();
    m_refListener = pListener;
}

KGLSpriteEditListener *KGLSpriteEdit::GetEditListener()
{
    KGLX_EDIT_LOCK();
    return m_refListener.Get();
}

//
// Text and lines
//

void KGLSpriteEdit::UpdateLineTable()
{
    // Rebuilds the table from the whole text, so it must run after each change to m_strText and
    // before line numbers are used. The entries rise, and the first is 0.
    m_lineStarts.RemoveAll();
    m_lineStarts.Add(0);
    const uint32_t n = m_strText.GetLength();
    if (n == 0)
        return;
    KSystem::KStringParser parser;
    parser.AttachString(m_strText);
    while (parser.SeekToNextLine() != 0)
    {
        // The start is added before it is compared with the length. A text that ends in a line
        // break therefore gets a last, empty line that starts at the text's length, and the loop
        // stops there.
        const uint32_t nStart = parser.GetIndex();
        if (m_lineStarts.Add(nStart) < 0 || nStart >= n)
            break;
    }
}

uint32_t KGLSpriteEdit::GetLineCount()
{
    KGLX_EDIT_LOCK();
    return m_lineStarts.GetLength();
}

// Any line past the last one starts at the end of the text. Callers rely on this to take nLine + 1
// as the end of the last line.
uint32_t KGLSpriteEdit::GetLineStart(uint32_t nLine)
{
    KGLX_EDIT_LOCK();
    return nLine < m_lineStarts.GetLength() ? m_lineStarts[nLine] : m_strText.GetLength();
}

// The length reaches to the start of the next line, so it includes the line break.
uint32_t KGLSpriteEdit::GetLineLength(uint32_t nLine)
{
    KGLX_EDIT_LOCK();
    return GetLineStart(nLine + 1) - GetLineStart(nLine);
}

uint32_t KGLSpriteEdit::GetLineFromIndex(uint32_t nIndex)
{
    KGLX_EDIT_LOCK();
    const uint32_t n = m_lineStarts.GetLength();
    if (n == 0)
        return 0;
    // The last line whose start is at or before the index.
    uint32_t lo = 0;
    uint32_t hi = n;
    while (hi - lo > 1)
    {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (m_lineStarts[mid] <= nIndex)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

void KGLSpriteEdit::GetLineText(KSystem::KString &strText, uint32_t nLine, uint32_t nOffset)
{
    KGLX_EDIT_LOCK();
    // The sum is made in 64 bits so that a large offset cannot wrap round to an earlier place; an
    // offset past the line gives an empty text.
    const uint64_t nStart = (uint64_t)GetLineStart(nLine) + nOffset;
    const uint32_t nEnd = GetLineStart(nLine + 1);
    GetTextRange(strText, nStart > nEnd ? nEnd : (uint32_t)nStart, nEnd);
}

uint32_t KGLSpriteEdit::GetTextLength()
{
    KGLX_EDIT_LOCK();
    return m_strText.GetLength();
}

KSystem::KString KGLSpriteEdit::GetText()
{
    KGLX_EDIT_LOCK();
    return m_strText;
}

void KGLSpriteEdit::SetText(const wchar_t *pwszText)
{
    KGLX_EDIT_LOCK();
    // The records hold offsets into the old text and would damage the new one if they were applied
    // to it.
    EmptyUndoStack(m_undo);
    EmptyUndoStack(m_redo);
    m_strText = pwszText != nullptr ? pwszText : L"";
    ResetRows();
    UpdateLineTable();
    UpdateRows();
    // The listener hears of the selection here, before OnTextChanged, and at that point the new
    // text and its line table are already in place.
    SetSelection(0, 0);
    InvalidateRect(nullptr);
    if (KGLSpriteEditListener *pListener = m_refListener.Get())
        pListener->OnTextChanged(this);
}

void KGLSpriteEdit::SetTextFont(const wchar_t *pwszFace, int32_t nSize)
{
    KGLX_EDIT_LOCK();
    m_strFace = pwszFace != nullptr ? pwszFace : L"";
    // This works on the string itself, so the style's pointers are set only afterwards.
    kglResolveFaceList(m_strFace);
    PointFaces();
    // A size of 0 or less keeps the present size and changes the face alone.
    if (nSize > 0)
        m_style.text.font.size = nSize;
    ResetRows();
    UpdateRows();
    InvalidateRect(nullptr);
}

//
// Selection and editing
//

uint32_t KGLSpriteEdit::GetCaretPosition()
{
    KGLX_EDIT_LOCK();
    return m_nCaret;
}

void KGLSpriteEdit::GetSelection(uint32_t *pStart, uint32_t *pEnd)
{
    KGLX_EDIT_LOCK();
    if (pStart != nullptr)
        *pStart = m_nSelStart;
    if (pEnd != nullptr)
        *pEnd = m_nSelEnd;
}

// The anchor is the fixed end and the caret the moving one; they may come in either order. A
// negative value means the end of the text, so 0 and -1 select everything. The stored range is
// ordered, and only m_nCaret tells which end is active: anchor 7 with caret 3 gives the range 3 to
// 7 and caret 3.
void KGLSpriteEdit::SetSelection(int64_t nAnchor, int64_t nCaret)
{
    KGLX_EDIT_LOCK();
    const uint32_t n = m_strText.GetLength();
    if (nAnchor < 0)
        nAnchor = n;
    if (nCaret < 0)
        nCaret = n;
    // The range is passed on twice, here with the old selection and below with the new one, as
    // both change their look.
    InvalidateRange(m_nSelStart, m_nSelEnd, 0, false);
    m_nCaret = (uint32_t)(nCaret < n ? nCaret : n);
    uint64_t nStart = (uint64_t)(nAnchor < nCaret ? nAnchor : nCaret);
    uint64_t nEnd = (uint64_t)(nAnchor < nCaret ? nCaret : nAnchor);
    // Both ends are held within the text: in a text of 5 units, 3 and 9 become 3 to 5, and 8 and 9
    // become the empty range at 5.
    if (nStart >= n)
        nStart = nEnd = n;
    else if (nEnd > n)
        nEnd = n;
    m_nSelStart = (uint32_t)nStart;
    m_nSelEnd = (uint32_t)nEnd;
    // The blink count starts anew whenever the selection is set.
    m_msecBlink = 0;
    InvalidateRange(m_nSelStart, m_nSelEnd, 0, false);
    UpdateRows();
    EnsureVisible(m_nCaret);
    if (KGLSpriteEditListener *pListener = m_refListener.Get())
        pListener->OnSelectionChanged(this);
}

void KGLSpriteEdit::GetSelectedText(KSystem::KString &strText)
{
    KGLX_EDIT_LOCK();
    GetTextRange(strText, m_nSelStart, m_nSelEnd);
}

void KGLSpriteEdit::GetTextRange(KSystem::KString &strText, uint32_t nStart, uint32_t nEnd)
{
    KGLX_EDIT_LOCK();
    const uint32_t n = m_strText.GetLength();
    if (nEnd > n)
        nEnd = n;
    // An empty or reversed range gives an empty string rather than an error, and an end past the
    // text has already been cut back to its length.
    if (nStart >= nEnd)
    {
        strText.SetLength(0);
        return;
    }
    strText.SetString(m_strText.GetBuffer() + nStart, (int)(nEnd - nStart));
}

bool KGLSpriteEdit::CanCopy()
{
    KGLX_EDIT_LOCK();
    // A password never leaves the field.
    if ((m_style.nFlags & stylePassword) != 0)
        return false;
    // A selection is not required: it is enough that some text follows the start of the selection.
    return m_nSelStart < m_nSelEnd || m_nSelStart < m_strText.GetLength();
}

bool KGLSpriteEdit::CanCut()
{
    KGLX_EDIT_LOCK();
    return m_nSelStart < m_nSelEnd && (m_style.nFlags & (styleReadOnly | stylePassword)) == 0;
}

// Removes the selected text and leaves the caret where it began. It neither checks styleReadOnly
// nor pushes the record or reports a text change, so its callers do that. The record may be null,
// and an empty selection gives one that PushUndoRecord drops.
void KGLSpriteEdit::ClearInto(UndoRecord *pRecord)
{
    KGLX_EDIT_LOCK();
    const uint32_t nStart = m_nSelStart;
    const uint32_t nEnd = m_nSelEnd;
    // The record reinserts the removed text at the start.
    if (pRecord != nullptr)
    {
        pRecord->m_nStart = nStart;
        pRecord->m_nEnd = nStart;
        GetTextRange(pRecord->m_strText, nStart, nEnd);
    }
    if (nStart < nEnd)
    {
        // This runs while m_strText still holds the old text. The third argument is the change in
        // length: removing 2 to 5 passes -3.
        InvalidateRange(nStart, nEnd, (int32_t)nStart - (int32_t)nEnd, true);
        KSystem::KString strRest(m_strText.GetBuffer(), (int)nStart);
        strRest.AppendUnits(m_strText.GetBuffer() + nEnd, m_strText.GetLength() - nEnd);
        m_strText = strRest;
        UpdateLineTable();
    }
    SetSelection(nStart, nStart);
}

// The common path for replacing text, also used by UndoRecord::Undo. Like ClearInto it leaves the
// read-only check, the undo stack and OnTextChanged to the caller. A null or empty text only
// clears the selection.
void KGLSpriteEdit::ReplaceSelectionInto(const wchar_t *pwszText, UndoRecord *pRecord)
{
    KGLX_EDIT_LOCK();
    ClearInto(pRecord);
    // Read after ClearInto, which has collapsed the selection to the place of insertion.
    const uint32_t s = m_nSelStart;
    const uint32_t n = pwszText != nullptr ? (uint32_t)KSystem::KString::TextLength(pwszText) : 0;
    if (n != 0)
    {
        InvalidateRange(s, s, (int32_t)n, true);
        KSystem::KString strNew(m_strText.GetBuffer(), (int)s);
        strNew.AppendUnits(pwszText, n);
        strNew.AppendUnits(m_strText.GetBuffer() + s, m_strText.GetLength() - s);
        m_strText = strNew;
    }
    UpdateLineTable();
    UpdateRows();
    SetSelection(s + n, s + n);
    // ClearInto left the record with an empty range and the removed text. Moving its end over the
    // new text makes undo replace exactly what was inserted: "ab" put at 4 gives 4 to 6.
    if (pRecord != nullptr)
        pRecord->m_nEnd = s + n;
    m_xSticky = -1;
}

void KGLSpriteEdit::CutInto(UndoRecord *pRecord)
{
    KGLX_EDIT_LOCK();
    // The copy must come first, because ClearInto collapses the selection.
    CopyToClipboard();
    ClearInto(pRecord);
}

void KGLSpriteEdit::Copy()
{
    CopyToClipboard();
}

void KGLSpriteEdit::Clear()
{
    KGLX_EDIT_LOCK();
    if ((m_style.nFlags & styleReadOnly) != 0)
        return;
    UndoRecord *pRecord = new UndoRecord;
    ClearInto(pRecord);
    PushUndoRecord(pRecord);
    if (KGLSpriteEditListener *pListener = m_refListener.Get())
        pListener->OnTextChanged(this);
}

void KGLSpriteEdit::Cut()
{
    KGLX_EDIT_LOCK();
    // A password field refuses to cut, since cutting would put its text on the clipboard; Clear
    // remains allowed there.
    if ((m_style.nFlags & (styleReadOnly | stylePassword)) != 0)
        return;
    UndoRecord *pRecord = new UndoRecord;
    CutInto(pRecord);
    PushUndoRecord(pRecord);
    if (KGLSpriteEditListener *pListener = m_refListener.Get())
        pListener->OnTextChanged(this);
}

void KGLSpriteEdit::Paste()
{
    KGLX_EDIT_LOCK();
    if ((m_style.nFlags & styleReadOnly) != 0)
        return;
    UndoRecord *pRecord = new UndoRecord;
    // Without clipboard text the record stays empty and is dropped.
    pRecord->m_nStart = pRecord->m_nEnd = m_nSelStart;
    PasteInto(pRecord);
    PushUndoRecord(pRecord);
    if (KGLSpriteEditListener *pListener = m_refListener.Get())
        pListener->OnTextChanged(this);
}

void KGLSpriteEdit::ReplaceSelection(const wchar_t *pwszText)
{
    KGLX_EDIT_LOCK();
    if ((m_style.nFlags & styleReadOnly) != 0)
        return;
    UndoRecord *pRecord = new UndoRecord;
    ReplaceSelectionInto(pwszText, pRecord);
    PushUndoRecord(pRecord);
    if (KGLSpriteEditListener *pListener = m_refListener.Get())
        pListener->OnTextChanged(this);
}

//
// Undo
//

void KGLSpriteEdit::EmptyUndoStack(KSystem::KArray<UndoObject *> &stack)
{
    for (uint32_t i = 0; i < stack.GetLength(); ++i)
        delete stack[i];
    stack.RemoveAll();
}

// The oldest entries are at the front and go first: with a limit of 256 and 258 entries, the first
// two are deleted.
void KGLSpriteEdit::TrimUndoStack()
{
    if (m_undo.GetLength() <= m_nUndoLimit)
        return;
    const uint32_t nDrop = m_undo.GetLength() - m_nUndoLimit;
    for (uint32_t i = 0; i < nDrop; ++i)
        delete m_undo[i];
    m_undo.RemoveBetween(0, nDrop);
}

// Takes ownership of the record: it ends up on the stack, merged into the top entry, or deleted.
// Undo and Redo add their inverses directly instead, because this method empties the redo stack.
void KGLSpriteEdit::PushUndoRecord(UndoRecord *pRecord)
{
    if (pRecord == nullptr)
        return;
    KGLX_EDIT_LOCK();
    // A record that removed and inserted nothing is dropped before the redo stack is emptied, so
    // an edit without effect does not cost the user the redo steps.
    if (pRecord->m_strText.GetLength() == 0 && pRecord->m_nStart == pRecord->m_nEnd)
    {
        delete pRecord;
        return;
    }
    EmptyUndoStack(m_redo);
    // Consecutive insertions with nothing to restore become one record.
    if (m_undo.GetLength() != 0)
    {
        // The top entry may be another kind of object from PushUndoObject; the cast then gives
        // null and nothing is merged.
        UndoRecord *pTop = (UndoRecord *)m_undo[m_undo.GetLength() - 1]->DynamicCast(&UndoRecord::m_RuntimeClass);
        if (pTop != nullptr && pTop->m_nEnd == pRecord->m_nStart && pRecord->m_nStart < pRecord->m_nEnd &&
            pTop->m_nStart < pTop->m_nEnd && pTop->m_strText.GetLength() == 0 && pRecord->m_strText.GetLength() == 0)
        {
            // Typing one letter at a time thus becomes a single step: a top record of 0 to 3 and a
            // new one of 3 to 4 become 0 to 4. A record that replaced text is left alone, as its
            // kept text belongs to its own range.
            pTop->m_nEnd = pRecord->m_nEnd;
            delete pRecord;
            return;
        }
    }
    TrimUndoStack();
    if (m_undo.Add(pRecord) < 0)
        delete pRecord;
}

// Takes ownership of the object, also when it cannot be added. Unlike a record it is not merged or
// dropped as empty, and pushing it ends the redo history.
void KGLSpriteEdit::PushUndoObject(UndoObject *pObject)
{
    if (pObject == nullptr)
        return;
    KGLX_EDIT_LOCK();
    EmptyUndoStack(m_redo);
    TrimUndoStack();
    if (m_undo.Add(pObject) < 0)
        delete pObject;
}

KGLSpriteEdit::UndoObject *KGLSpriteEdit::GetLastUndoObject()
{
    KGLX_EDIT_LOCK();
    return m_undo.GetLength() != 0 ? m_undo[m_undo.GetLength() - 1] : nullptr;
}

bool KGLSpriteEdit::CanUndo()
{
    KGLX_EDIT_LOCK();
    return m_undo.GetLength() != 0 && (m_style.nFlags & styleReadOnly) == 0;
}

bool KGLSpriteEdit::CanRedo()
{
    KGLX_EDIT_LOCK();
    return m_redo.GetLength() != 0 && (m_style.nFlags & styleReadOnly) == 0;
}

// Moves one step from the undo stack to the redo stack. The object is taken off before it runs,
// and its inverse is what gets stored. A null inverse is allowed and leaves nothing to redo.
void KGLSpriteEdit::Undo()
{
    KGLX_EDIT_LOCK();
    const uint32_t n = m_undo.GetLength();
    if (n == 0 || m_undo[n - 1] == nullptr)
        return;
    UndoObject *pObject = m_undo[n - 1];
    m_undo.RemoveBetween(n - 1, 1);
    UndoObject *pInverse = pObject->Undo(this);
    if (pInverse != nullptr && m_redo.Add(pInverse) < 0)
        delete pInverse;
    delete pObject;
}

void KGLSpriteEdit::Redo()
{
    KGLX_EDIT_LOCK();
    const uint32_t n = m_redo.GetLength();
    if (n == 0 || m_redo[n - 1] == nullptr)
        return;
    UndoObject *pObject = m_redo[n - 1];
    m_redo.RemoveBetween(n - 1, 1);
    // The inverse goes straight to m_undo, so the remaining redo steps survive and can be applied
    // one after another.
    UndoObject *pInverse = pObject->Redo(this);
    if (pInverse != nullptr && m_undo.Add(pInverse) < 0)
        delete pInverse;
    delete pObject;
}

//
// Filter, classes and search
//

void KGLSpriteEdit::FilterInput(KSystem::KString &strText)
{
    KGLX_EDIT_LOCK();
    // The listener comes first and may change the string; the flags are then applied to whatever
    // it leaves, so it cannot bring in refused characters.
    if (KGLSpriteEditListener *pListener = m_refListener.Get())
        pListener->OnFilterInput(this, strText);
    const uint32_t nFlags = m_style.nFlags;
    const uint32_t n = strText.GetLength();
    if (n == 0)
        return;
    wchar_t *p = strText.LockBuffer((int)n);
    if (p == nullptr)
        return;
    uint32_t nKept = 0;
    // The tests run in order and the first that fits decides. styleNumber overrides the rest, so
    // even an accepted tab is removed. styleDeny8bitChar removes the remaining ASCII characters,
    // but tabs and line breaks have been decided by their own flags before it.
    for (uint32_t i = 0; i < n; ++i)
    {
        const uint32_t b = (uint16_t)p[i];
        bool bKeep;
        if ((nFlags & styleNumber) != 0)
            bKeep = IsAsciiDigit(b);
        else if (b > 127)
            bKeep = (nFlags & styleDenyMbChar) == 0;
        else if (b == 9)
            bKeep = (nFlags & styleAcceptTab) != 0;
        else if (b == 10 || b == 13)
            bKeep = (nFlags & styleAcceptReturn) != 0;
        else if ((nFlags & styleDeny8bitChar) != 0)
            bKeep = false;
        else if (IsAsciiDigit(b))
            bKeep = (nFlags & styleDenyNumber) == 0;
        else if (IsAsciiLetter(b))
            bKeep = (nFlags & styleDenyAlphabet) == 0;
        else
            bKeep = true;
        // Kept units move down within the same buffer. nKept does not pass i, so no unread unit is
        // overwritten: with letters denied, "a1b2" becomes "12".
        if (bKeep)
            p[nKept++] = p[i];
    }
    strText.UnlockBuffer((int)nKept);
    strText.SetLength((int)nKept);
}

// The numbers are labels without rank; GetWordBounds only compares them for equality. The order of
// the tests matters, though: a character in one of the ranges keeps that class even if the
// prohibition list names it too, and the list only separates 8 from 9.
int KGLSpriteEdit::GetCharClass(uint32_t ch)
{
    if (ch <= 32)
        return 0;
    if (ch < 128)
    {
        if (IsAsciiLetter(ch) || IsAsciiDigit(ch) || ch == '?' || ch == '@' || ch == '_')
            return 1;
        static const char kBrackets[] = "\"'(),;<>[]{}";
        for (const char *q = kBrackets; *q != 0; ++q)
            if ((uint32_t)*q == ch)
                return 3;
        return 2;
    }
    if (ch == 0x3000)
        return 4;
    if (ch >= 0xFF11 && ch <= 0xFF5A)
        return 5;
    if (ch >= 0x3041 && ch <= 0x3093)
        return 6;
    if (ch >= 0x30A1 && ch <= 0x30F6)
        return 7;
    return IsLineStartProhibited(ch) ? 8 : 9;
}

bool KGLSpriteEdit::IsLineStartProhibited(uint32_t ch)
{
    const wchar_t *p = m_style.text.context.strProhibition;
    if (p == nullptr || ch == 0)
        return false;
    for (; *p != 0; ++p)
        if ((uint16_t)*p == ch)
            return true;
    return false;
}

// A word is the longest run of one character class around the index, so a run of spaces counts as
// well. In "ab, cd" index 1 gives 0 to 2, and index 2, the comma, gives 2 to 3. At or past the end
// of the text both bounds are its length.
void KGLSpriteEdit::GetWordBounds(uint32_t *pStart, uint32_t *pEnd, uint32_t nIndex)
{
    KGLX_EDIT_LOCK();
    const uint32_t n = m_strText.GetLength();
    uint32_t s = n;
    uint32_t e = n;
    if (nIndex < n)
    {
        const wchar_t *p = m_strText.GetBuffer();
        const int cls = GetCharClass((uint16_t)p[nIndex]);
        s = nIndex;
        while (s > 0 && GetCharClass((uint16_t)p[s - 1]) == cls)
            --s;
        e = nIndex + 1;
        while (e < n && GetCharClass((uint16_t)p[e]) == cls)
            ++e;
    }
    if (pStart != nullptr)
        *pStart = s;
    if (pEnd != nullptr)
        *pEnd = e;
}

bool KGLSpriteEdit::MatchesAt(uint32_t index, const wchar_t *pwszText, uint32_t nLength, uint32_t nFlags)
{
    const uint32_t n = m_strText.GetLength();
    const wchar_t *p = m_strText.GetBuffer();
    for (uint32_t i = 0; i < nLength; ++i)
    {
        const uint64_t at = (uint64_t)index + i;
        // Places past the end read as 0. The search text has no zero before its end, so a match
        // cannot run over the end of the text.
        const uint32_t a = at < n ? (uint16_t)p[at] : 0;
        const uint32_t b = (uint16_t)pwszText[i];
        if ((nFlags & findNoCase) != 0 ? UpperAscii(a) != UpperAscii(b) : a != b)
            return false;
    }
    if ((nFlags & findWholeWord) != 0)
    {
        uint32_t s = 0;
        uint32_t e = 0;
        GetWordBounds(&s, &e, index);
        // The match must fill one run of a single class. A search text that mixes classes, such as
        // two words with a space between them, therefore finds nothing with findWholeWord.
        return s == index && (uint64_t)e == (uint64_t)index + nLength;
    }
    return true;
}

bool KGLSpriteEdit::FindNext(const wchar_t *pwszText, uint32_t nFlags)
{
    KGLX_EDIT_LOCK();
    // Find steps back before it compares, so starting from the selection's start does not return
    // the match just selected.
    if ((nFlags & findBackward) != 0)
        return Find(m_nSelStart, pwszText, nFlags);
    // Find steps before it compares, which would pass over a match that
    // begins exactly at the selection end (the first word of the text with
    // the caret at 0, say): that place is compared first.
    if (pwszText == nullptr || pwszText[0] == 0)
        return false;
    const uint32_t nLength = (uint32_t)KSystem::KString::TextLength(pwszText);
    if (m_nSelEnd < m_strText.GetLength() && MatchesAt(m_nSelEnd, pwszText, nLength, nFlags))
    {
        SetSelection(m_nSelEnd, (int64_t)m_nSelEnd + nLength);
        return true;
    }
    return Find(m_nSelEnd, pwszText, nFlags);
}

// Moves from the index one place at a time, forward or backward, and selects the first match. The
// place at the index itself is not compared, and the search does not wrap round at the ends of the
// text. Without a match the selection stays as it was.
bool KGLSpriteEdit::Find(uint32_t nIndex, const wchar_t *pwszText, uint32_t nFlags)
{
    KGLX_EDIT_LOCK();
    if (pwszText == nullptr || pwszText[0] == 0)
        return false;
    const uint32_t nLength = (uint32_t)KSystem::KString::TextLength(pwszText);
    const uint32_t n = m_strText.GetLength();
    const bool bBackward = (nFlags & findBackward) != 0;
    uint32_t index = nIndex > n ? n : nIndex;
    for (;;)
    {
        if (bBackward)
        {
            if (index == 0)
                return false;
            --index;
        }
        else
        {
            if (index >= n)
                return false;
            ++index;
        }
        // Whole-word searches jump between word bounds. In "one two", searching forward from 0 for
        // "two", the step to 1 lands inside "one" and jumps to 3; the next step reaches 4, where a
        // word begins, and matches there.
        if ((nFlags & findWholeWord) != 0)
        {
            uint32_t s = 0;
            uint32_t e = 0;
            GetWordBounds(&s, &e, index);
            // Forward, only from inside a word to its end: a word that
            // begins at the index is a candidate itself.
            index = bBackward ? s : s == index ? index : e;
        }
        if (MatchesAt(index, pwszText, nLength, nFlags))
        {
            // The caret goes to the end that lies in the direction of the search. Searching
            // "abcabc" backward from 6 for "abc" selects 3 to 6 with the caret at 3.
            if (bBackward)
                SetSelection((int64_t)index + nLength, index);
            else
                SetSelection(index, (int64_t)index + nLength);
            return true;
        }
    }
}

//
// Bookmarks
//

void KGLSpriteEdit::AddBookmark(Bookmark *pBookmark)
{
    if (pBookmark == nullptr)
        return;
    KGLX_EDIT_LOCK();
    // Finds the first entry that is not before the new position, which keeps the array sorted.
    // Equal positions are allowed and the newest comes first: adding 7 to 3, 7, 7 inserts at index
    // 1.
    uint32_t lo = 0;
    uint32_t hi = m_bookmarks.GetLength();
    while (lo < hi)
    {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (m_bookmarks[mid]->m_nPosition < pBookmark->m_nPosition)
            lo = mid + 1;
        else
            hi = mid;
    }
    // The edit owns the bookmark from here on; if it cannot be stored it is deleted, so the caller
    // must not use the pointer without checking.
    if (m_bookmarks.InsertAt(lo, pBookmark) < 0)
        delete pBookmark;
}

uint32_t KGLSpriteEdit::GetBookmarkCount()
{
    KGLX_EDIT_LOCK();
    return m_bookmarks.GetLength();
}

KGLSpriteEdit::Bookmark *KGLSpriteEdit::GetBookmarkAt(uint32_t index)
{
    KGLX_EDIT_LOCK();
    return index < m_bookmarks.GetLength() ? m_bookmarks[index] : nullptr;
}

int KGLSpriteEdit::IndexOfBookmark(Bookmark *pBookmark)
{
    KGLX_EDIT_LOCK();
    for (uint32_t i = 0; i < m_bookmarks.GetLength(); ++i)
        if (m_bookmarks[i] == pBookmark)
            return (int)i;
    return -1;
}

// The end is not part of the range. As the bookmarks are sorted, the one returned has the lowest
// position in it; -1 means none.
int KGLSpriteEdit::FindBookmarkInRange(uint32_t nStart, uint32_t nEnd)
{
    KGLX_EDIT_LOCK();
    for (uint32_t i = 0; i < m_bookmarks.GetLength(); ++i)
    {
        const uint32_t nPosition = m_bookmarks[i]->m_nPosition;
        if (nStart <= nPosition && nPosition < nEnd)
            return (int)i;
    }
    return -1;
}

KGLSpriteEdit::Bookmark *KGLSpriteEdit::FindBookmarkInLine(uint32_t nLine)
{
    KGLX_EDIT_LOCK();
    const int index = FindBookmarkInRange(GetLineStart(nLine), GetLineStart(nLine + 1));
    return index >= 0 ? m_bookmarks[(uint32_t)index] : nullptr;
}

void KGLSpriteEdit::RemoveBookmarkAt(uint32_t index)
{
    KGLX_EDIT_LOCK();
    if (index >= m_bookmarks.GetLength())
        return;
    // Pointers handed out earlier by GetBookmarkAt or FindBookmarkInLine are invalid after this.
    delete m_bookmarks[index];
    m_bookmarks.RemoveBetween(index, 1);
}

void KGLSpriteEdit::RemoveAllBookmarks()
{
    KGLX_EDIT_LOCK();
    for (uint32_t i = 0; i < m_bookmarks.GetLength(); ++i)
        delete m_bookmarks[i];
    m_bookmarks.RemoveAll();
}

//
// Description and saved form
//

namespace {

// Control characters and the space, and also the no-break space and the byte order mark, separate
// words.
bool IsWordSpace(wchar_t c)
{
    return (uint16_t)c <= 32 || c == 0x00A0 || c == 0xFEFF;
}

// Calls the function for every white-space separated word of the text.
template <class F> void ForEachWord(const KSystem::KString &str, F f)
{
    const wchar_t *p = str.GetBuffer();
    const uint32_t n = str.GetLength();
    for (uint32_t i = 0; i < n;)
    {
        while (i < n && IsWordSpace(p[i]))
            ++i;
        const uint32_t nStart = i;
        while (i < n && !IsWordSpace(p[i]))
            ++i;
        if (i > nStart)
            f(KSystem::KString(p + nStart, (int)(i - nStart)));
    }
}

} // namespace

// Applies an option element to the style flags and the tab pitch, then passes every element on to
// the base class. Attributes that are absent leave their settings alone, and unknown words are
// ignored.
int KGLSpriteEdit::ReadXMLTag(KSystem::KXMLDocument *pElement, int nOption)
{
    if (pElement != nullptr && pElement->GetTag() == L"option")
    {
        KGLX_EDIT_LOCK();
        uint32_t &nFlags = m_style.nFlags;
        if (const KSystem::KString *pDeny = pElement->GetAttribute(L"deny"))
            ForEachWord(*pDeny, [&](const KSystem::KString &word) {
                if (word == L"return")
                    nFlags &= ~(uint32_t)styleAcceptReturn;
                else if (word == L"tab")
                    nFlags &= ~(uint32_t)styleAcceptTab;
                else if (word == L"alphabet")
                    nFlags |= styleDenyAlphabet;
                else if (word == L"number")
                    nFlags |= styleDenyNumber;
                else if (word == L"8bit_char")
                    nFlags |= styleDeny8bitChar;
                else if (word == L"mbchar")
                    nFlags |= styleDenyMbChar;
            });
        // Read after deny, so "return" or "tab" named in both lists ends up accepted. The other
        // deny words have no counterpart here.
        if (const KSystem::KString *pAccept = pElement->GetAttribute(L"accept"))
            ForEachWord(*pAccept, [&](const KSystem::KString &word) {
                if (word == L"return")
                    nFlags |= styleAcceptReturn;
                else if (word == L"tab")
                    nFlags |= styleAcceptTab;
            });
        const struct
        {
            const wchar_t *pwszName;
            uint32_t nBit;
        } kSwitches[] = {
            {L"wordwrap", styleLineWrap}, {L"auto_indent", styleAutoIndent}, {L"line_tab_indent", styleMultiLineTab}};
        // The presence of the attribute is tested first because a missing one must keep the flag,
        // while one with the value 0 clears it.
        for (const auto &sw : kSwitches)
            if (pElement->GetAttribute(sw.pwszName) != nullptr)
            {
                if (pElement->GetAttrInteger(sw.pwszName, 0) != 0)
                    nFlags |= sw.nBit;
                else
                    nFlags &= ~sw.nBit;
            }
        if (pElement->GetAttribute(L"tab") != nullptr)
            m_style.text.context.pitchTab =
                (int32_t)pElement->GetAttrCStyleInteger(L"tab", m_style.text.context.pitchTab);
    }
    return KGLSprite::ReadXMLTag(pElement, nOption);
}

int KGLSpriteEdit::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    // The sprite's own part comes first in the stream, and LoadObject reads it back first.
    const int nSprite = KGLSprite::SaveObject(pStream);
    if (nSprite != 0)
        return nSprite;
    KGLX_EDIT_LOCK();
    // A password field keeps its text out of saved streams.
    const KSystem::KString strEmpty;
    const KSystem::KString &strText = (m_style.nFlags & stylePassword) != 0 ? strEmpty : m_strText;
    // The four texts follow the style in a fixed order: face, input face, item name, text.
    // LoadObject depends on that order, as nothing in the stream names them.
    if (m_style.Write(*pStream) != 0 || SavedBody::WriteText(pStream, m_strFace) != 0 ||
        SavedBody::WriteText(pStream, m_strImeFace) != 0 || SavedBody::WriteText(pStream, m_strItemName) != 0 ||
        SavedBody::WriteText(pStream, strText) != 0)
        return 1;
    return 0;
}

int KGLSpriteEdit::LoadObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    if (KGLSprite::LoadObject(pStream) != 0)
        return 1;
    // Everything is read before anything of the edit changes.
    EditStyle style;
    KSystem::KString strFace;
    KSystem::KString strImeFace;
    KSystem::KString strItemName;
    KSystem::KString strText;
    if (style.Read(*pStream) != 0 || ReadUnits(pStream, strFace) != 0 || ReadUnits(pStream, strImeFace) != 0 ||
        ReadUnits(pStream, strItemName) != 0 || ReadUnits(pStream, strText) != 0)
        return 1;
    KGLX_EDIT_LOCK();
    // Undo records and bookmarks refer to places in the text being replaced, so they go with it.
    EmptyUndoStack(m_undo);
    EmptyUndoStack(m_redo);
    RemoveAllBookmarks();
    ResetRows();
    m_style = style;
    // A font size below 1 would make the line height 0; a damaged body must
    // not ask for fonts or borders beyond what the descriptions allow either.
    auto clamp = [](int32_t v, int32_t nMin, int32_t nMax) { return v < nMin ? nMin : v > nMax ? nMax : v; };
    // Done before UpdateRows, which lays out the text with these values.
    m_style.text.font.size = clamp(m_style.text.font.size, kglMinTextFontSize, kglMaxTextFontSize);
    for (KGLTextDecoration *pDecoration : {&m_style.text.decoration, &m_style.selDecoration})
    {
        pDecoration->widthBorder = clamp(pDecoration->widthBorder, 0, kglMaxTextBorderWidth);
        pDecoration->widthBorder2 = clamp(pDecoration->widthBorder2, 0, kglMaxTextBorderWidth);
    }
    // Read left this pointer and the two faces null, and the style is not usable until this line
    // and PointFaces have run.
    m_style.text.context.strProhibition = m_pwszProhibition;
    m_strFace = strFace;
    m_strImeFace = strImeFace;
    PointFaces();
    m_strItemName = strItemName;
    m_strText = strText;
    // The old offsets may lie past the end of the new text, so selection, caret and scroll
    // position return to the start before the rows are built.
    m_nSelStart = m_nSelEnd = m_nCaret = 0;
    m_nTopLine = m_nTopOffset = m_xScroll = m_yScroll = 0;
    m_xSticky = -1;
    m_msecBlink = 0;
    UpdateLineTable();
    UpdateRows();
    InvalidateRect(nullptr);
    return 0;
}

} // namespace KovaraGL
