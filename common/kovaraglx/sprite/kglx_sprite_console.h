// KovaraGL::KGLSpriteConsole: a sprite that works like a text terminal.
// Text written to it from any thread is appended line by line (carriage
// return restarts a line, line feed ends it, other control characters but
// the tab are dropped), wrapped at the sprite's width, rendered glyph by
// glyph into one cached image per line and scrolled so that the newest text
// stays in view; the oldest lines go beyond the line limit.  A blinking
// caret marks the current line, the wheel (or a left-button drag) scrolls
// (kglx_sprite_console.cpp).
//
// While a reader has input enabled, the last line also takes typed text
// after its mark: arrows, Backspace, Delete, a history of earlier lines and
// finished input-method compositions edit it, and every completed line is
// queued as bytes in the console's character set for the readers; the
// console's FileInterface is the console as a byte stream, printing what is
// written and handing out typed lines, blocking until one is entered
// (kglx_sprite_console_input.cpp).  The waits, the lock of the file
// interface, the platform kind and the window step live with the Windows
// half (win32/kovaraglx/sprite/kglx_sprite_console_wait.cpp).
//
// Every change of the lines, the caret and the scroll offset happens under
// the sprite lock, which is recursive; the operations call each other
// freely, and the input handlers take it themselves too.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_queue_buffer.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_font.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include <cstdint>

namespace KSystem {
class KSharableMutex;
class KSignalEvent;
} // namespace KSystem

namespace KovaraGL {

class NSL_EXPORT KGLSpriteConsole : public KGLSprite
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSpriteConsole)

public:
    // Scroll mode bits.
    enum : uint32_t
    {
        scrollByDrag = 1,
        scrollByWheel = 2,
    };
    // Defaults.
    enum : uint32_t
    {
        defaultLineLimit = 256,
        defaultHistoryLimit = 31,
        defaultBlinkPeriod = 1200,
    };
    // The platform kind on which a drag scrolls by default, the view is half
    // the height and beginning input marks the window.
    static constexpr uint32_t kTouchPlatform = 0x2000010;
    // The window's optional flag that beginning input sets there.
    static constexpr uint64_t kWindowInputFlag = 0x10000;

    // A character's place in its line's own coordinates.
    struct CharBox
    {
        int32_t x;
        int32_t y;
        int32_t width;
        int32_t height;
    };

    // One line of the buffer with its rendered image.
    class NSL_EXPORT Line
    {
    public:
        Line();
        Line(const Line &) = delete;
        Line &operator=(const Line &) = delete;
        ~Line();

        // A carriage return came: the next printable character or tab
        // restarts the line.
        bool m_bCRPending;
        // A line feed ended the line: output never appends to it again.
        bool m_bComplete;
        // The glyphs' bounding box, composed once per layout (formatARGB).
        KGLImage m_image;
        // The image's top-left corner relative to the line's top-left.
        int32_t m_xImage;
        int32_t m_yImage;
        KSystem::KString m_strText;
        // The line height times the rows after wrapping.
        int32_t m_nHeight;
        // Where editable input starts; what comes before is output or prompt.
        uint32_t m_nMark;
        KSystem::KArray<CharBox> m_boxes;
    };

    // The input event shared by the console and its file interfaces: it
    // lives until the last of them lets go, so that a reader blocked on it
    // can wake after the console is gone.  Closing marks the console's end
    // and sets the event for good.
    class NSL_EXPORT InputGate
    {
    public:
        // A gate with one hold and the event not signalled; null when the
        // event cannot be made.
        static InputGate *Create();
        void Hold();
        // Deletes the gate at the last hold.
        void Release();
        void SetSignal();
        void ResetSignal();
        bool IsSignaled();
        // 0 signalled, 4 timed out, 1 failure; -1 waits without limit.
        int Wait(int64_t nTimeout);
        void Close();
        bool IsClosed() const { return __atomic_load_n(&m_bClosed, __ATOMIC_ACQUIRE) != 0; }

    private:
        InputGate();
        ~InputGate();
        InputGate(const InputGate &) = delete;
        InputGate &operator=(const InputGate &) = delete;

        volatile int32_t m_nHolds;
        volatile int32_t m_bClosed;
        KSystem::KSignalEvent *m_pEvent;
    };

    // The console as a file: writing prints, reading blocks until a line is
    // typed.  It refers to the console without keeping it alive; once the
    // console is gone, reads and writes give 0.
    class NSL_EXPORT FileInterface : public KSystem::KFileInterface
    {
        NSL_DECLARE_RUNTIME_CLASS(KGLSpriteConsole::FileInterface)

    public:
        explicit FileInterface(KGLSpriteConsole *pConsole);
        FileInterface(const FileInterface &) = delete;
        FileInterface &operator=(const FileInterface &) = delete;
        virtual ~FileInterface();

        // Read: what is queued, at once when something is; otherwise input
        // is enabled and the read waits for a typed line, again after a
        // wake that found the queue emptied by another reader, while the
        // console exists.  Write: the bytes decoded in the console's
        // character set and printed; the count.  No seeking: the length,
        // position and seeks are -1, SetEndOfFile fails (1).  Duplicate
        // refers to the same console (to none once it is gone).
        KSYS_DECLARE_FILE_INTERFACE_OVERRIDES()

        KGLSpriteConsole *GetConsole() const { return m_refConsole.Get(); }

    private:
        // The console's lock, which its destructor holds while it clears
        // the references, held around every use of the console here.
        int HoldConsoleLock();
        void ReleaseConsoleLock();

        KSystem::KSmartReference<KGLSpriteConsole> m_refConsole;
        InputGate *m_pGate;
        KSystem::KSharableMutex *m_pLock;
    };

    KGLSpriteConsole();
    // The settings (font style, colours, line height, limits, scroll modes,
    // view height, blink period, charset); no lines, history or input.
    KGLSpriteConsole(const KGLSpriteConsole &console);
    KGLSpriteConsole &operator=(const KGLSpriteConsole &) = delete;
    // Wakes every blocked reader (which then finds the console gone) before
    // anything is freed.
    virtual ~KGLSpriteConsole();

    // Configuration -------------------------------------------------------------
    // The style's flags, size and face (copied), the line height and the
    // text colour; the font's CreateFont result.  Lines laid out before keep
    // their images until they are laid out again.
    int SetConsoleFont(const KGLFontStyle &style, int32_t nLineHeight, uint32_t nTextColor);
    // An off-screen buffer of the size, the sprite rectangle (0, 0, w, h)
    // and the view height (the height when 0; half of it on the touch
    // platform kind).
    void SetConsoleSize(int32_t nWidth, int32_t nHeight, int32_t nViewHeight);
    void SetCharset(int32_t nCharset);
    int32_t GetCharset() const { return m_nCharset; }

    // Output and buffer -----------------------------------------------------------
    // Appends the zero-terminated text (null does nothing).
    void WriteText(const wchar_t *pwszText);
    // The bytes decoded in the charset and written; returns nCount.
    uint32_t WriteBytes(const void *pBytes, uint32_t nCount);
    // Deletes every line; the history and the input queue stay.
    void ClearConsole();
    // The last line when it is open, else a new line appended (dropping the
    // oldest lines beyond the limit); its index through pIndex.
    Line *GetLastLine(uint32_t *pIndex);
    // The heights of the lines before it (the total for a line not here).
    int32_t GetLineTop(const Line *pLine);
    void LayoutLine(Line *pLine);
    // Invalidates where the line's present image is drawn.
    void InvalidateLine(Line *pLine);

    // Caret and scrolling -----------------------------------------------------------
    // The caret at a position of a line, in sprite coordinates: a block over
    // a character, a bar 2 wide after the last; false for no such line.
    bool GetCaretRect(CharBox *pRect, uint32_t nLine, uint32_t nPosition);
    bool GetCursorRect(CharBox *pRect);
    void ScrollToBottom();
    void ScrollToCaret();
    void ClampScroll();

    // Input (kglx_sprite_console_input.cpp) ---------------------------------------
    // Begins (true) or ends (false) an input request; the nesting after it.
    int32_t EnableInput(bool bEnable);
    bool IsInputEnabled() const { return __atomic_load_n(&m_nInputNesting, __ATOMIC_ACQUIRE) > 0; }
    // Inserts at the cursor, completing a line at each carriage return and
    // each line feed; false when input is not enabled.
    bool InputText(const wchar_t *pwszText);
    // The input line while input is enabled (a new empty one when the
    // current index is just past the last line), else null.
    Line *GetInputLine();
    // Bytes taken from the input queue; the event is reset once it is empty.
    uint32_t ReadInput(void *pBuffer, uint32_t nSize);
    // 0 signalled, 4 timed out, 1 otherwise; -1 waits without limit.
    int WaitInput(int64_t nTimeout);
    // Moves an equal entry to the front, else puts a copy there and drops
    // the oldest beyond the limit.
    void AddHistory(const wchar_t *pwszText);
    void SetHistoryLimit(uint32_t nLimit);
    // A new file interface on this console, owned by the caller.
    FileInterface *CreateFileInterface();

    // Overridden sprite operations ----------------------------------------------------
    void UpdateFrame(uint32_t nElapsed) override;
    void PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView) override;
    bool OnMouseMove(double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(uint64_t nFlags) override;
    bool OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags) override;
    bool OnLButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnLButtonUp(double x, double y, uint64_t nFlags) override;
    bool OnKeyDown(uint64_t nKey, uint64_t nFlags) override;
    bool OnKeyUp(uint64_t nKey, uint64_t nFlags) override;
    bool OnChar(uint32_t nCode) override;
    bool OnStartComposition(KGLCompositionRequest *pRequest) override;
    bool OnEndComposition() override;
    bool OnCompositionString(const KGLCompositionString *pComposition) override;

    // State -------------------------------------------------------------------------------
    uint32_t GetLineCount() const { return m_lines.GetLength(); }
    Line *GetLineAt(uint32_t index) const { return index < m_lines.GetLength() ? m_lines[index] : nullptr; }
    uint32_t GetCurrentLine() const { return m_nCurrentLine; }
    uint32_t GetCursor() const { return m_nCursor; }
    int32_t GetScrollOffset() const { return m_nScroll; }
    int32_t GetViewHeight() const { return m_nViewHeight; }
    int32_t GetLineHeight() const { return m_nLineHeight; }
    uint32_t GetLineLimit() const { return m_nLineLimit; }
    uint32_t GetScrollModes() const { return m_nScrollModes; }
    int32_t GetInputNesting() const { return __atomic_load_n(&m_nInputNesting, __ATOMIC_ACQUIRE); }
    uint32_t GetBlinkPhase() const { return m_msecBlink; }
    uint32_t GetHistoryCount() const { return m_history.GetLength(); }
    const KSystem::KString *GetHistoryAt(uint32_t index) const
    {
        return index < m_history.GetLength() ? m_history[index] : nullptr;
    }
    int32_t GetHistoryIndex() const { return m_nHistoryIndex; }
    const KGLFontStyle &GetFontStyle() const { return m_style; }

    // Whether start-up reported the touch platform kind.
    static bool IsTouchPlatform();

protected:
    // The forms of the operations above for callers that hold the lock
    // already (each lock costs a kernel wait); LayoutLineHeld invalidates
    // the line's area only when asked, ScrollToBottomHeld the sprite.
    Line *LastLineHeld(uint32_t *pIndex);
    int32_t LineTopHeld(const Line *pLine);
    void LayoutLineHeld(Line *pLine, bool bInvalidate);
    void InvalidateLineHeld(Line *pLine);
    bool CaretRectHeld(CharBox *pRect, uint32_t nLine, uint32_t nPosition);
    bool CursorRectHeld(CharBox *pRect);
    void ScrollToBottomHeld(bool bInvalidate);
    void ScrollToCaretHeld();
    void ClampScrollHeld();
    // Invalidates a caret rectangle (inclusive corners).
    void InvalidateCaret(const CharBox &rect);
    // Invalidates the present caret when there is one.
    void InvalidateCursor();
    // Sets the window's input flag on the window sprite above the console
    // (through the form items that host it).
    void MarkWindowForInput();
    // The text of the history entry shown after the mark (Up and Down).
    void ShowHistoryEntry(Line *pLine, uint32_t nEntry);
    // Queues the line's input part with a line feed, in the charset.
    void QueueInputLine(Line *pLine);

    KSystem::KArray<Line *> m_lines;
    KGLFont m_font;
    KGLFontStyle m_style;
    KSystem::KString m_strFace;
    uint32_t m_rgbaText;
    int32_t m_nLineHeight;
    uint32_t m_nLineLimit;
    uint32_t m_nScrollModes;
    int32_t m_nViewHeight;
    volatile int32_t m_nInputNesting;
    uint32_t m_nCurrentLine;
    uint32_t m_nCursor;
    uint32_t m_rgbaCaret;
    uint32_t m_msecBlink;
    uint32_t m_msecBlinkPeriod;
    int32_t m_nScroll;
    bool m_bDragging;
    bool m_bMoved;
    double m_xPress;
    double m_yPress;
    int32_t m_nScrollAtPress;
    KSystem::KArray<KSystem::KString *> m_history;
    uint32_t m_nHistoryLimit;
    int32_t m_nHistoryIndex;
    int32_t m_nCharset;
    KSystem::KQueueBuffer m_queue;
    InputGate *m_pGate;

private:
    void InitializeState();
};

} // namespace KovaraGL
