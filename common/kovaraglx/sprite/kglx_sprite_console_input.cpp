// The console's input: the input requests, typed text into the input line,
// the editing keys with the history, characters and input-method results,
// the queue of completed lines, and the console as a file.
#include "common/kovara/ksys_text_encoding.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaraglx/sprite/kglx_sprite_console.h"
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

// Turns typed characters into text on the current line and, at each carriage return or line feed,
// into encoded bytes in a queue that readers drain. Characters and finished compositions both go
// through InputText, while the editing keys change the same line directly. A request through
// EnableInput has to come first, since GetInputLine otherwise gives null and nothing is typed. The
// sprite lock guards the line, the cursor and the queue. The gate's event tells readers that bytes
// are queued, and FileInterface waits for it with the lock released so that typing can go on.
#define KGLX_CONSOLE_LOCK() ::KovaraGL::SpriteLockHold holdConsoleLock(this)

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteConsole::FileInterface, KSystem::KFileInterface)

namespace {

// Windows virtual-key codes. OnKeyDown uses keyBack as the lowest and keyDelete as the highest of
// them for its range check, so a key added outside these bounds needs that check widened.
enum : uint32_t
{
    keyBack = 0x08,
    keyLeft = 0x25,
    keyUp = 0x26,
    keyRight = 0x27,
    keyDown = 0x28,
    keyDelete = 0x2E,
};

bool IsEditingKey(uint64_t nKey)
{
    switch (nKey)
    {
    case keyBack:
    case keyLeft:
    case keyUp:
    case keyRight:
    case keyDown:
    case keyDelete:
        return true;
    default:
        return false;
    }
}

} // namespace

//
// Input requests
//

int32_t KGLSpriteConsole::EnableInput(bool bEnable)
{
    if (bEnable)
    {
        // The atomic add returns the nesting before it, so of several threads that begin input
        // together just one sees 0 and sets up the line.
        const int32_t nBefore = __atomic_fetch_add(&m_nInputNesting, 1, __ATOMIC_ACQ_REL);
        // A nested request leaves the mark and the cursor alone; moving them here would turn text
        // the user has already typed into prompt.
        if (nBefore > 0)
            return nBefore + 1;
        if (IsTouchPlatform())
            MarkWindowForInput();
        KGLX_CONSOLE_LOCK();
        uint32_t index = 0;
        Line *pLine = LastLineHeld(&index);
        m_nCurrentLine = index;
        if (pLine != nullptr)
        {
            // What the line holds now becomes the prompt. With "> " as its text the mark and the
            // cursor are both 2, and only what is typed from there on is queued later.
            pLine->m_nMark = (uint32_t)pLine->m_strText.GetLength();
            m_nCursor = pLine->m_nMark;
        }
        else
            m_nCursor = 0;
        ScrollToCaretHeld();
        m_nHistoryIndex = -1;
        return 1;
    }
    const int32_t nBefore = __atomic_fetch_sub(&m_nInputNesting, 1, __ATOMIC_ACQ_REL);
    if (nBefore != 1)
        return nBefore - 1;
    KGLX_CONSOLE_LOCK();
    InvalidateCursor();
    return 0;
}

KGLSpriteConsole::Line *KGLSpriteConsole::GetInputLine()
{
    if (!IsInputEnabled())
        return nullptr;
    KGLX_CONSOLE_LOCK();
    const uint32_t n = m_lines.GetLength();
    if (m_nCurrentLine < n)
        return m_lines[m_nCurrentLine];
    // An index equal to the count means the line is still to be made: with 3 lines and index 3,
    // the new line lands at index 3. A greater index would not match the appended line, so it
    // gives null.
    if (m_nCurrentLine > n)
        return nullptr;
    Line *pLine = new Line;
    if (pLine == nullptr || m_lines.Add(pLine) < 0)
    {
        delete pLine;
        return nullptr;
    }
    m_nCursor = 0;
    return pLine;
}

void KGLSpriteConsole::QueueInputLine(Line *pLine)
{
    // Copies the text from the mark on, so the prompt never reaches a reader. The caller must not
    // move the mark to the end before this runs, or just the line feed would be queued.
    KSystem::KString strInput = pLine->m_strText.Middle((int)pLine->m_nMark);
    strInput.AppendChar(L'\n');
    KSystem::KArray<uint8_t> bytes;
    const uint32_t n = KSystem::EncodeText(bytes, m_nCharset, strInput.GetTerminatedText(), strInput.GetLength());
    // The bytes go in before the event is set, so a woken reader finds them. InputText holds the
    // sprite lock here and ReadInput resets the event under the same lock, so a reset cannot wipe
    // out this signal.
    if (n != 0 && m_queue.Write(bytes.GetBuffer(), n) != 0 && m_pGate != nullptr)
        m_pGate->SetSignal();
}

bool KGLSpriteConsole::InputText(const wchar_t *pwszText)
{
    KGLX_CONSOLE_LOCK();
    Line *pLine = GetInputLine();
    if (pLine == nullptr)
        return false;
    InvalidateCursor();
    const wchar_t *p = pwszText != nullptr ? pwszText : L"";
    while (*p != 0)
    {
        // Takes the text in runs up to the next line end, so that each run is inserted and laid
        // out once instead of once per character.
        const wchar_t *pRunEnd = p;
        while (*pRunEnd != 0 && *pRunEnd != L'\r' && *pRunEnd != L'\n')
            ++pRunEnd;
        const int nRun = (int)(pRunEnd - p);
        const uint32_t nLength = (uint32_t)pLine->m_strText.GetLength();
        // Inside the line the run goes between the two halves: "abcd" with the cursor at 2 and the
        // run "XY" gives "abXYcd" and the cursor 4. At the end a plain append is enough.
        if (m_nCursor < nLength)
        {
            KSystem::KString strText = pLine->m_strText.Left((int)m_nCursor);
            strText.AppendText(p, nRun);
            strText.Append(pLine->m_strText.Middle((int)m_nCursor));
            pLine->m_strText = strText;
        }
        else
            pLine->m_strText.AppendText(p, nRun);
        m_nCursor += (uint32_t)nRun;
        LayoutLineHeld(pLine, true);
        p = pRunEnd;
        if (*p == 0)
            break;
        // A carriage return or a line feed completes the line.
        QueueInputLine(pLine);
        // With the mark at the end nothing of the finished line counts as input any more, and the
        // complete flag makes LastLineHeld give a new line instead of this one.
        pLine->m_nMark = (uint32_t)pLine->m_strText.GetLength();
        pLine->m_bComplete = true;
        uint32_t index = 0;
        pLine = LastLineHeld(&index);
        m_nCurrentLine = index;
        m_nCursor = 0;
        m_nHistoryIndex = -1;
        // Steps over one line-end character only, so "ab\r\n" queues "ab\n" and then "\n" for the
        // empty line between the two.
        ++p;
        if (pLine == nullptr)
            break;
    }
    ScrollToCaretHeld();
    InvalidateCursor();
    return true;
}

uint32_t KGLSpriteConsole::ReadInput(void *pBuffer, uint32_t nSize)
{
    KGLX_CONSOLE_LOCK();
    const uint32_t n = pBuffer != nullptr && nSize != 0 ? m_queue.Read(pBuffer, nSize) : 0;
    // The event stays set while bytes remain: with 10 bytes queued and room for 4, the other 6
    // keep it signalled and the next read need not wait.
    if (m_queue.GetLength() == 0 && m_pGate != nullptr)
        m_pGate->ResetSignal();
    return n;
}

int KGLSpriteConsole::WaitInput(int64_t nTimeout)
{
    if (m_pGate == nullptr)
        return 1;
    // Waits without taking the sprite lock, which InputText needs in order to queue a line. A
    // caller that holds the lock itself would block the typing it waits for.
    const int nResult = m_pGate->Wait(nTimeout);
    return nResult == 0 || nResult == 4 ? nResult : 1;
}

//
// History
//

void KGLSpriteConsole::AddHistory(const wchar_t *pwszText)
{
    KGLX_CONSOLE_LOCK();
    const KSystem::KString strText(pwszText != nullptr ? pwszText : L"");
    for (uint32_t i = 0; i < m_history.GetLength(); ++i)
    {
        KSystem::KString *pEntry = m_history[i];
        if (pEntry->GetLength() == strText.GetLength() && pEntry->Compare(strText) == 0)
        {
            // The same object moves to the front, so nothing is copied or freed. With entries a,
            // b, c, adding c again gives c, a, b.
            m_history.RemoveBetween(i, 1);
            m_history.InsertAt(0, pEntry);
            return;
        }
    }
    KSystem::KString *pEntry = new KSystem::KString(strText);
    if (pEntry == nullptr || m_history.InsertAt(0, pEntry) < 0)
    {
        delete pEntry;
        return;
    }
    // Trims after the insertion, so with a limit of 0 the new entry is deleted again at once. The
    // call takes the sprite lock a second time, which works because the lock is recursive.
    SetHistoryLimit(m_nHistoryLimit);
}

void KGLSpriteConsole::SetHistoryLimit(uint32_t nLimit)
{
    KGLX_CONSOLE_LOCK();
    m_nHistoryLimit = nLimit;
    while (m_history.GetLength() > nLimit)
    {
        const uint32_t nLast = m_history.GetLength() - 1;
        delete m_history[nLast];
        m_history.RemoveBetween(nLast, 1);
    }
    // Keeps the index on an existing entry after trimming. When the history is now empty this
    // gives -1, the state in which no entry is shown.
    if (m_nHistoryIndex >= (int32_t)m_history.GetLength())
        m_nHistoryIndex = (int32_t)m_history.GetLength() - 1;
}

void KGLSpriteConsole::ShowHistoryEntry(Line *pLine, uint32_t nEntry)
{
    const KSystem::KString *pEntry = GetHistoryAt(nEntry);
    if (pEntry == nullptr)
        return;
    // The old image may reach further than the new one, so its area is invalidated before the text
    // changes.
    InvalidateLineHeld(pLine);
    // Keeps the prompt before the mark and replaces all the input after it; text typed but not yet
    // completed is lost.
    KSystem::KString strText = pLine->m_strText.Left((int)pLine->m_nMark);
    strText.Append(*pEntry);
    pLine->m_strText = strText;
    m_nCursor = (uint32_t)pLine->m_strText.GetLength();
    LayoutLineHeld(pLine, true);
}

//
// Keys, characters and the input method
//

bool KGLSpriteConsole::OnKeyDown(uint64_t nKey, uint64_t nFlags)
{
    KGLX_CONSOLE_LOCK();
    // The base goes first, and a key it handles never edits the line.
    if (KGLSprite::OnKeyDown(nKey, nFlags))
        return true;
    Line *pLine = GetInputLine();
    if (pLine == nullptr)
        return false;
    InvalidateCursor();
    // The switch below looks at the low 32 bits only, so a greater key value could pass for an
    // editing key without this check. Values with the top bit set turn negative and fail it too.
    if ((int64_t)nKey < keyBack || (int64_t)nKey > keyDelete)
        return false;
    const uint32_t nLength = (uint32_t)pLine->m_strText.GetLength();
    switch ((uint32_t)nKey)
    {
    case keyBack:
        // Stops at the mark so that the prompt cannot be erased. With "> ab", mark 2 and cursor 4,
        // the b at index 3 goes and the cursor becomes 3; at cursor 2 the key is consumed without
        // effect.
        if (pLine->m_nMark < m_nCursor && m_nCursor <= nLength)
        {
            InvalidateLineHeld(pLine);
            pLine->m_strText.RemoveAt((int)m_nCursor - 1);
            --m_nCursor;
            LayoutLineHeld(pLine, true);
        }
        return true;
    case keyLeft:
        if (m_nCursor > pLine->m_nMark)
        {
            --m_nCursor;
            // The caret's old place was invalidated before the switch; this covers the new one.
            InvalidateCursor();
        }
        return true;
    case keyRight:
        if (m_nCursor < nLength)
        {
            ++m_nCursor;
            InvalidateCursor();
        }
        return true;
    case keyUp:
        // Entry 0 is the newest. With 3 entries the index goes from -1 to 0, 1 and 2 and then
        // stays. The cast makes the bound -1 for an empty history, where an unsigned subtraction
        // would wrap to a huge value.
        if (m_nHistoryIndex < (int32_t)m_history.GetLength() - 1)
        {
            m_nHistoryIndex = m_nHistoryIndex + 1 >= 0 ? m_nHistoryIndex + 1 : 0;
            ShowHistoryEntry(pLine, (uint32_t)m_nHistoryIndex);
        }
        return true;
    case keyDown:
        // Moves towards newer entries and stops at entry 0, so this key never leads back to index
        // -1.
        if (m_nHistoryIndex > 0)
        {
            --m_nHistoryIndex;
            ShowHistoryEntry(pLine, (uint32_t)m_nHistoryIndex);
        }
        return true;
    case keyDelete:
        if (m_nCursor < nLength)
        {
            InvalidateLineHeld(pLine);
            pLine->m_strText.RemoveAt((int)m_nCursor);
            LayoutLineHeld(pLine, true);
        }
        return true;
    default:
        // Enter comes as a character (OnChar).
        return false;
    }
}

bool KGLSpriteConsole::OnKeyUp(uint64_t nKey, uint64_t nFlags)
{
    KGLX_CONSOLE_LOCK();
    // The key listener and the focused child hear the release as a press,
    // without the base's focus moves.
    KGLSpriteKeyListener *pListener = m_refKeyListener.Get();
    if (pListener != nullptr && pListener->OnKeyDown(this, nKey, nFlags))
        return true;
    KGLSprite *pFocus = m_refFocus.Get();
    if (pFocus != nullptr && pFocus->OnKeyDown(nKey, nFlags))
        return true;
    // Releases of the editing keys count as handled even while input is not enabled.
    return IsEditingKey(nKey);
}

bool KGLSpriteConsole::OnChar(uint32_t nCode)
{
    KGLX_CONSOLE_LOCK();
    if (KGLSprite::OnChar(nCode))
        return true;
    // Drops control characters, the tab included, yet reports them as handled. Backspace edits
    // through OnKeyDown, so its character must not be inserted as well.
    if (nCode < 32 && nCode != L'\n' && nCode != L'\r')
        return true;
    wchar_t units[3] = {0, 0, 0};
    if (nCode > 0xFFFF)
    {
        if (nCode > 0x10FFFF)
            return true;
        // Splits a code beyond 16 bits into a surrogate pair: 0x1F600 leaves 0xF600, which gives
        // 0xD83D and 0xDE00. The third unit stays 0 and ends the text.
        const uint32_t v = nCode - 0x10000;
        units[0] = (wchar_t)(0xD800 + (v >> 10));
        units[1] = (wchar_t)(0xDC00 + (v & 0x3FF));
    }
    else
        units[0] = (wchar_t)nCode;
    return InputText(units);
}

bool KGLSpriteConsole::OnStartComposition(KGLCompositionRequest *pRequest)
{
    KGLX_CONSOLE_LOCK();
    // The key listener, then the focused child (whose answer the base maps
    // into the parent's coordinates).
    if (KGLSprite::OnStartComposition(pRequest))
        return true;
    CharBox caret;
    if (!CursorRectHeld(&caret))
        return false;
    // A null request only asks whether a composition may start here, and a present caret is enough
    // for a yes.
    if (pRequest == nullptr)
        return true;
    int32_t width = 0;
    int32_t height = 0;
    GetImageSize(&width, &height);
    pRequest->flags =
        KGLCompositionRequest::requestPoint | KGLCompositionRequest::requestArea | KGLCompositionRequest::requestFont;
    K2DVector point(caret.x, caret.y);
    LocalToParent(point);
    pRequest->x = (int32_t)point.x;
    pRequest->y = (int32_t)point.y;
    // The corners are inclusive, so a width of 800 gives a right edge of 799, and the 1 is added
    // back after the mapping to the parent.
    KGLSpriteRect rect = {0, 0, width - 1, height - 1};
    LocalRectToParent(rect);
    pRequest->areaX = rect.left;
    pRequest->areaY = rect.top;
    pRequest->areaWidth = rect.right - rect.left + 1;
    pRequest->areaHeight = rect.bottom - rect.top + 1;
    pRequest->font = m_style;
    return true;
}

bool KGLSpriteConsole::OnEndComposition()
{
    KGLX_CONSOLE_LOCK();
    KGLSpriteKeyListener *pListener = m_refKeyListener.Get();
    if (pListener != nullptr && pListener->OnEndComposition(this))
        return true;
    if (KGLSprite *pFocus = m_refFocus.Get())
        pFocus->OnEndComposition();
    return true;
}

bool KGLSpriteConsole::OnCompositionString(const KGLCompositionString *pComposition)
{
    // Only finished text is inserted; other composition updates are consumed without a change to
    // the line.
    if (pComposition == nullptr || (pComposition->flags & KGLCompositionString::resultString) == 0 ||
        pComposition->text == nullptr)
        return true;
    // A negative length stands for a terminated text.
    const int nLength =
        pComposition->length >= 0 ? pComposition->length : KSystem::KString::TextLength(pComposition->text);
    // The copy supplies the terminating zero that InputText looks for, since a text given with a
    // length need not have one.
    KSystem::KString strText(pComposition->text, nLength);
    InputText(strText.GetTerminatedText());
    return true;
}

KGLSpriteConsole::FileInterface *KGLSpriteConsole::CreateFileInterface()
{
    return new FileInterface(this);
}

//
// FileInterface
//

KGLSpriteConsole::FileInterface::FileInterface(KGLSpriteConsole *pConsole)
    : m_pGate(pConsole != nullptr ? pConsole->m_pGate : nullptr),
      m_pLock(pConsole != nullptr ? pConsole->GetLock() : nullptr)
{
    m_refConsole = pConsole;
    // This hold keeps the gate alive for a reader that is still waiting when the console goes; the
    // destructor gives it back.
    if (m_pGate != nullptr)
        m_pGate->Hold();
}

KGLSpriteConsole::FileInterface::~FileInterface()
{
    m_refConsole.ReleaseReference();
    if (m_pGate != nullptr)
        m_pGate->Release();
}

uint32_t KGLSpriteConsole::FileInterface::Read(void *pBuffer, uint32_t nBytes)
{
    if (pBuffer == nullptr || nBytes == 0 || m_pGate == nullptr || HoldConsoleLock() != 0)
        return 0;
    KGLSpriteConsole *pConsole = m_refConsole.Get();
    if (pConsole == nullptr)
    {
        ReleaseConsoleLock();
        return 0;
    }
    // What is queued already is read at once, without an input request.
    if (m_pGate->IsSignaled() && !m_pGate->IsClosed())
    {
        const uint32_t n = pConsole->ReadInput(pBuffer, nBytes);
        ReleaseConsoleLock();
        if (n != 0)
            return n;
        if (HoldConsoleLock() != 0)
            return 0;
        // The lock was free for a moment, so the console may have gone and the earlier pointer
        // must not be used again.
        pConsole = m_refConsole.Get();
        if (pConsole == nullptr)
        {
            ReleaseConsoleLock();
            return 0;
        }
    }
    pConsole->EnableInput(true);
    for (;;)
    {
        // Typing and the console's destructor both need this lock, so the wait must not hold it.
        ReleaseConsoleLock();
        // The gate outlives the console, so the wait is safe when the
        // console goes meanwhile; it is closed and signalled then.
        const int nWait = m_pGate->Wait(-1);
        if (HoldConsoleLock() != 0)
            return 0;
        pConsole = m_refConsole.Get();
        if (pConsole == nullptr)
        {
            ReleaseConsoleLock();
            return 0;
        }
        const uint32_t n = nWait == 0 ? pConsole->ReadInput(pBuffer, nBytes) : 0;
        // Another reader that woke first may have taken the bytes: this one
        // keeps its request and waits again, since a stream reader takes 0
        // for the end of the file.
        if (n != 0 || nWait != 0)
        {
            // Ends the request made before the loop, after a failed wait too, where n is 0.
            pConsole->EnableInput(false);
            ReleaseConsoleLock();
            return n;
        }
    }
}

uint32_t KGLSpriteConsole::FileInterface::Write(const void *pBuffer, uint32_t nBytes)
{
    if (HoldConsoleLock() != 0)
        return 0;
    KGLSpriteConsole *pConsole = m_refConsole.Get();
    const uint32_t n = pConsole != nullptr ? pConsole->WriteBytes(pBuffer, nBytes) : 0;
    ReleaseConsoleLock();
    return n;
}

KSystem::KFileInterface *KGLSpriteConsole::FileInterface::Duplicate()
{
    if (HoldConsoleLock() != 0)
        return new FileInterface(nullptr);
    // The lock stays held while the constructor reads the console's gate and lock, so the console
    // cannot go in between. A null reference gives an interface whose reads return 0.
    FileInterface *pCopy = new FileInterface(m_refConsole.Get());
    ReleaseConsoleLock();
    return pCopy;
}

// This answer and those below are constants that touch neither the lock nor the console, so they
// stay the same after the console is gone.
bool KGLSpriteConsole::FileInterface::IsSeekable()
{
    return false;
}

uint64_t KGLSpriteConsole::FileInterface::GetLength()
{
    return (uint64_t)-1;
}

uint64_t KGLSpriteConsole::FileInterface::Seek(int64_t, int)
{
    return (uint64_t)-1;
}

uint64_t KGLSpriteConsole::FileInterface::GetPosition()
{
    return (uint64_t)-1;
}

int KGLSpriteConsole::FileInterface::SetEndOfFile()
{
    return 1;
}

} // namespace KovaraGL
