// The console's input and its file interface: typed lines into the queue,
// the editing keys and the history, the input-method records, the
// character sets against bytes made by Python's codecs, readers blocked
// while the console goes, several readers at once, and writers, a reader
// and the frame step on threads of their own.
#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "common/kovaraglx/sprite/kglx_sprite_console.h"
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"
#include "tests/kovaraglx/sprite/console_charset_fixtures.h"
#include "tests/kovaraglx/sprite/console_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL;
using console_test::ConsoleProbe;
using console_test::Str;

namespace {

class SpriteConsoleInput : public console_test::ConsoleFixture
{};

// Reads at most nSize bytes and shrinks the vector to the count ReadInput returned. A small nSize
// therefore leaves the rest of the queue for the next call.
std::vector<uint8_t> ReadAll(KGLSpriteConsole &console, uint32_t nSize = 256)
{
    std::vector<uint8_t> bytes(nSize);
    bytes.resize(console.ReadInput(bytes.data(), nSize));
    return bytes;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> list)
{
    std::vector<uint8_t> v;
    for (int b : list)
        v.push_back((uint8_t)b);
    return v;
}

// Sends one UTF-16 unit at a time through OnChar, the way keys arrive, and ignores the answers.
// Text typed while input is off shows up only as a missing line or byte later in the test.
void Type(KGLSpriteConsole &console, const wchar_t *pwszText)
{
    for (const wchar_t *p = pwszText; *p != 0; ++p)
        console.OnChar(*p);
}

// Waits up to a minute (by the clock) for the condition.
template <class F> bool WaitFor(F condition)
{
    // The condition is polled on the calling thread about every 10 ms, so it must be cheap and
    // bear repetition. A timeout only returns false; the caller decides what that means for the
    // test.
    const ULONGLONG nDeadline = ::GetTickCount64() + 60000;
    while (::GetTickCount64() < nDeadline)
    {
        if (condition())
            return true;
        ::Sleep(10);
    }
    // One last look after the deadline, in case the condition came true during the final sleep.
    return condition();
}

TEST_F(SpriteConsoleInput, TypedLinesAreQueuedInTheCharset)
{
    ConsoleProbe *pConsole = MakeConsole(200, 64);
    EXPECT_FALSE(pConsole->InputText(L"x"));
    // EnableInput returns the number of requests now standing, not a success flag.
    EXPECT_EQ(pConsole->EnableInput(true), 1);
    Type(*pConsole, L"ls\r");
    EXPECT_TRUE(pConsole->IsEventSet());
    // Two letters plus the line end: the carriage return is queued as a single 0x0A.
    EXPECT_EQ(pConsole->QueuedBytes(), 3u);
    // The line stays in the buffer, complete, and a new input line opens.
    ASSERT_EQ(pConsole->GetLineCount(), 2u);
    EXPECT_EQ(pConsole->LineText(0), L"ls");
    EXPECT_TRUE(pConsole->GetLineAt(0)->m_bComplete);
    EXPECT_EQ(pConsole->GetCurrentLine(), 1u);
    EXPECT_EQ(pConsole->GetCursor(), 0u);
    // A read may stop inside a line. The event stays set while a byte is left and is cleared by
    // the read that empties the queue.
    EXPECT_EQ(ReadAll(*pConsole, 2), Bytes({0x6C, 0x73}));
    EXPECT_TRUE(pConsole->IsEventSet());
    EXPECT_EQ(ReadAll(*pConsole), Bytes({0x0A}));
    EXPECT_FALSE(pConsole->IsEventSet());
    // With the queue drained the answer is 4; once lines are queued again, below, it is 0.
    EXPECT_EQ(pConsole->WaitInput(0), 4);

    // UTF-16: a byte-order mark before every line.
    pConsole->SetCharset(4);
    // Either control character ends a line, so this is two lines: eight bytes for the mark, a, b
    // and the line end, then six for the mark, c and the line end.
    Type(*pConsole, L"ab\rc\n");
    EXPECT_EQ(pConsole->WaitInput(0), 0);
    EXPECT_EQ(ReadAll(*pConsole),
              Bytes({0xFF, 0xFE, 0x61, 0x00, 0x62, 0x00, 0x0A, 0x00, 0xFF, 0xFE, 0x63, 0x00, 0x0A, 0x00}));

    // A carriage return and a line feed are two lines, the second empty;
    // the text after them stays in the input line.
    pConsole->SetCharset(1);
    EXPECT_TRUE(pConsole->InputText(L"p\r\nq"));
    EXPECT_EQ(ReadAll(*pConsole), Bytes({0x70, 0x0A, 0x0A}));
    EXPECT_EQ(pConsole->LineText(pConsole->GetCurrentLine()), L"q");
    EXPECT_EQ(pConsole->EnableInput(false), 0);
    EXPECT_FALSE(pConsole->InputText(L"x"));
}

TEST_F(SpriteConsoleInput, OutputDuringInputMovesTheMarkAndTheInputLine)
{
    ConsoleProbe *pConsole = MakeConsole(200, 64);
    pConsole->WriteText(L"> ");
    pConsole->EnableInput(true);
    // The mark is the length of the output in the line, here the two characters of the prompt.
    // Only what lies behind it counts as typed and can be edited or sent.
    EXPECT_EQ(pConsole->GetLineAt(0)->m_nMark, 2u);
    EXPECT_EQ(pConsole->GetCursor(), 2u);
    Type(*pConsole, L"ab");
    // The output joins the input line and everything in it is output now.
    pConsole->WriteText(L"x");
    // The mark jumps from 2 to 5, past the typed "ab" as well as the new "x". Those two letters
    // can no longer be edited and never reach the queue.
    EXPECT_EQ(pConsole->LineText(0), L"> abx");
    EXPECT_EQ(pConsole->GetLineAt(0)->m_nMark, 5u);
    EXPECT_EQ(pConsole->GetCursor(), 5u);
    // A completed line hands the input on to a new last line.
    pConsole->WriteText(L"y\nz");
    EXPECT_EQ(pConsole->LineText(1), L"z");
    EXPECT_EQ(pConsole->GetCurrentLine(), 1u);
    EXPECT_EQ(pConsole->GetCursor(), 1u);
    pConsole->WriteText(L"\n");
    EXPECT_EQ(pConsole->GetLineCount(), 3u);
    EXPECT_EQ(pConsole->GetCurrentLine(), 2u);
    Type(*pConsole, L"c\r");
    // Just the "c" arrives; the earlier "ab" became output and was dropped from the input.
    EXPECT_EQ(ReadAll(*pConsole), Bytes({0x63, 0x0A}));
    pConsole->EnableInput(false);
}

TEST_F(SpriteConsoleInput, EditingKeys)
{
    // The numbers are Windows virtual keys: 8 Backspace, 37 Left, 39 Right, 46 Delete. In the
    // fifth row "abc" leaves the cursor at 5, two Lefts bring it to 3, and Delete takes the "b"
    // there, giving "> ac" with the cursor still at 3. In the sixth, one Left brings it to 4 and
    // Backspace removes the "b" before it.
    const struct
    {
        const wchar_t *pwszTyped;
        std::vector<uint64_t> keys;
        std::wstring text;
        uint32_t nCursor;
    } cases[] = {
        {L"", {8}, L"> ", 2},                 // Backspace at the mark
        {L"ab", {37, 37, 37, 8}, L"> ab", 2}, // Left stops at the mark
        {L"ab", {39, 46}, L"> ab", 4},        // Right and Delete at the end
        {L"ab", {8}, L"> a", 3},
        {L"abc", {37, 37, 46}, L"> ac", 3},
        {L"abc", {37, 8}, L"> ac", 3},
        {L"ab", {37, 39, 39}, L"> ab", 4},
    };
    for (const auto &c : cases)
    {
        // A new console for each row, so that the prompt, the mark and the cursor start out the
        // same.
        ConsoleProbe *pConsole = MakeConsole(200, 64);
        pConsole->WriteText(L"> ");
        pConsole->EnableInput(true);
        Type(*pConsole, c.pwszTyped);
        // An editing key counts as handled even when it has nothing to do, as with Backspace at
        // the mark.
        for (uint64_t nKey : c.keys)
            EXPECT_TRUE(pConsole->OnKeyDown(nKey, 0)) << nKey;
        EXPECT_EQ(pConsole->LineText(0), c.text) << c.pwszTyped;
        EXPECT_EQ(pConsole->GetCursor(), c.nCursor) << c.pwszTyped;
        // The boxes follow the edited text.
        EXPECT_EQ(pConsole->GetLineAt(0)->m_boxes.GetLength(), (uint32_t)c.text.size());
    }
    ConsoleProbe *pConsole = MakeConsole(200, 64);
    // Without input the keys go on.
    EXPECT_FALSE(pConsole->OnKeyDown(37, 0));
    pConsole->EnableInput(true);
    // 7 and 47 lie just outside the editing keys. 0x100000025 has 37 in its low 32 bits, so it
    // would pass for Left if the code were cut to 32 bits. Return, 13, is refused here because
    // lines are ended by the character, not by the key.
    for (uint64_t nKey : {7ull, 47ull, 0x70ull, 13ull, 0x24ull, 9ull, 0x100000025ull})
        EXPECT_FALSE(pConsole->OnKeyDown(nKey, 0)) << nKey;
    // Releases of the editing keys are consumed, with or without input.
    for (uint64_t nKey : {8ull, 37ull, 38ull, 39ull, 40ull, 46ull})
        EXPECT_TRUE(pConsole->OnKeyUp(nKey, 0)) << nKey;
    EXPECT_FALSE(pConsole->OnKeyUp(13, 0));
    pConsole->EnableInput(false);
    EXPECT_TRUE(pConsole->OnKeyUp(37, 0));
}

TEST_F(SpriteConsoleInput, KeyListenerAndFocusedChildComeFirst)
{
    // Claims Left and the letter "z" only, which lets the test tell an event the listener took
    // from one the console handled.
    struct Listener : KGLSpriteKeyListener
    {
        int nDowns = 0;
        bool OnKeyDown(KGLSprite *, uint64_t nKey, uint64_t) override
        {
            ++nDowns;
            return nKey == 37;
        }
        bool OnChar(KGLSprite *, uint32_t nCode) override { return nCode == 'z'; }
    } listener;
    ConsoleProbe *pConsole = MakeConsole(200, 64);
    pConsole->EnableInput(true);
    Type(*pConsole, L"ab");
    pConsole->AttachKeyListener(&listener);
    EXPECT_TRUE(pConsole->OnKeyDown(37, 0));
    // The cursor stays behind "ab": once the listener claims the key, the console does not act on
    // it.
    EXPECT_EQ(pConsole->GetCursor(), 2u);
    EXPECT_TRUE(pConsole->OnKeyUp(37, 0));
    // One press and one release make two, so the release is expected to reach the listener's
    // OnKeyDown as well.
    EXPECT_EQ(listener.nDowns, 2);
    EXPECT_TRUE(pConsole->OnChar('z'));
    EXPECT_EQ(pConsole->LineText(0), L"ab");
    // The listener is a local of this test while the console belongs to the fixture, so it has to
    // be detached before it goes out of scope.
    pConsole->DetachKeyListener(&listener);
    // Control characters are consumed without effect.
    EXPECT_TRUE(pConsole->OnChar(0x1B));
    EXPECT_TRUE(pConsole->OnChar(0x08));
    EXPECT_EQ(pConsole->LineText(0), L"ab");
    // A code point above 0xFFFF is stored as a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
    // whose upper ten bits give 0xD83D and lower ten 0xDE00.
    EXPECT_TRUE(pConsole->OnChar(0x1F600));
    EXPECT_EQ(pConsole->LineText(0), L"ab\xD83D\xDE00");
    pConsole->EnableInput(false);
    EXPECT_FALSE(pConsole->OnChar('x'));
}

TEST_F(SpriteConsoleInput, HistoryUpAndDown)
{
    ConsoleProbe *pConsole = MakeConsole(200, 64);
    pConsole->AddHistory(L"a");
    pConsole->AddHistory(L"b");
    pConsole->WriteText(L"> ");
    pConsole->EnableInput(true);
    // Index 0 is the newest entry, "b", and 1 is "a". Up stops at the oldest and Down at the
    // newest instead of wrapping or clearing the line. Recall replaces only the text behind the
    // mark, so the prompt stays and the cursor ends at 2 + 1 = 3.
    const struct
    {
        uint64_t nKey;
        const wchar_t *pwszText;
        int32_t nIndex;
    } steps[] = {
        {38, L"> b", 0}, {38, L"> a", 1}, {38, L"> a", 1}, {40, L"> b", 0}, {40, L"> b", 0},
    };
    for (const auto &s : steps)
    {
        EXPECT_TRUE(pConsole->OnKeyDown(s.nKey, 0));
        EXPECT_EQ(pConsole->LineText(0), s.pwszText);
        EXPECT_EQ(pConsole->GetHistoryIndex(), s.nIndex);
        EXPECT_EQ(pConsole->GetCursor(), 3u);
    }
    // Completing a line starts from the newest entry again.
    Type(*pConsole, L"\r");
    EXPECT_EQ(pConsole->GetHistoryIndex(), -1);
    // A recalled entry is sent like typed text, without the prompt.
    EXPECT_EQ(ReadAll(*pConsole), Bytes({'b', 0x0A}));
    pConsole->EnableInput(false);

    // An equal entry moves to the front; a 32nd distinct one drops the
    // oldest.
    KGLSpriteConsole console;
    for (int i = 0; i < 31; ++i)
        console.AddHistory(std::to_wstring(i).c_str());
    // The list held 30 down to 0. Moving "3" to the front gives 3, 30, 29 and so on without a
    // second "3", so the count stays at 31. Adding "new" then pushes out "0", which leaves "1" at
    // index 30.
    console.AddHistory(L"3");
    EXPECT_EQ(console.GetHistoryCount(), 31u);
    EXPECT_EQ(Str(*console.GetHistoryAt(0)), L"3");
    EXPECT_EQ(Str(*console.GetHistoryAt(1)), L"30");
    console.AddHistory(L"new");
    EXPECT_EQ(console.GetHistoryCount(), 31u);
    EXPECT_EQ(Str(*console.GetHistoryAt(0)), L"new");
    EXPECT_EQ(Str(*console.GetHistoryAt(30)), L"1");
    // Lowering the limit trims at once and from the old end: "new" and "3" remain.
    console.SetHistoryLimit(2);
    EXPECT_EQ(console.GetHistoryCount(), 2u);
    EXPECT_EQ(Str(*console.GetHistoryAt(1)), L"3");
}

TEST_F(SpriteConsoleInput, InputRequestsNest)
{
    ConsoleProbe *pConsole = MakeConsole(200, 64);
    pConsole->WriteText(L"> ");
    EXPECT_EQ(pConsole->EnableInput(true), 1);
    Type(*pConsole, L"ab");
    // A second request finds the line set up and changes nothing.
    EXPECT_EQ(pConsole->EnableInput(true), 2);
    EXPECT_EQ(pConsole->GetCursor(), 4u);
    EXPECT_EQ(pConsole->GetLineAt(0)->m_nMark, 2u);
    // Forgets the earlier repaints, so that what is recorded from here on comes from the two calls
    // that end input.
    pConsole->m_invalidated.clear();
    EXPECT_EQ(pConsole->EnableInput(false), 1);
    EXPECT_TRUE(pConsole->m_invalidated.empty());
    EXPECT_TRUE(pConsole->IsInputEnabled());
    // The last one takes the caret away.
    EXPECT_EQ(pConsole->EnableInput(false), 0);
    // The cursor is at 4 and a box is 8 pixels wide, so the caret stood at x = 32.
    EXPECT_TRUE(pConsole->WasInvalidated(32, 0, 33, 15));
    EXPECT_FALSE(pConsole->IsInputEnabled());
}

TEST_F(SpriteConsoleInput, CompositionRecords)
{
    // Answers in its own coordinates with a point and an area but no font, so the test can see
    // both the mapping and which parts were filled in.
    struct Child : KGLSprite
    {
        bool OnStartComposition(KGLCompositionRequest *pRequest) override
        {
            pRequest->flags = KGLCompositionRequest::requestPoint | KGLCompositionRequest::requestArea;
            pRequest->x = 3;
            pRequest->y = 4;
            pRequest->areaX = 1;
            pRequest->areaY = 2;
            pRequest->areaWidth = 5;
            pRequest->areaHeight = 6;
            return true;
        }
    };
    ConsoleProbe *pConsole = MakeConsole(64, 32);
    pConsole->SetPosition(10.0, 20.0);
    KGLCompositionRequest request = {};
    // No line, no caret.
    EXPECT_FALSE(pConsole->OnStartComposition(&request));
    pConsole->WriteText(L"ab");
    ASSERT_TRUE(pConsole->OnStartComposition(&request));
    // All three parts are answered: point, area and font. The point is the caret behind "ab", 2 *
    // 8 = 16, moved by the console's position of 10, 20.
    EXPECT_EQ(request.flags, 7u);
    EXPECT_EQ(request.x, 16 + 10);
    EXPECT_EQ(request.y, 0 + 20);
    EXPECT_EQ(request.areaX, 10);
    EXPECT_EQ(request.areaY, 20);
    EXPECT_EQ(request.areaWidth, 64);
    EXPECT_EQ(request.areaHeight, 32);
    EXPECT_EQ(request.font.size, 16);
    EXPECT_EQ(std::wstring(request.font.face), console_test::kFace);

    // A focused child answers first; its answer is mapped the same way.
    Child child;
    pConsole->AttachChild(&child);
    child.ModifyFlags(KGLSprite::flagFocusable, 0);
    child.SetKeyFocus();
    // Cleared so that the font and flags of the console's own answer cannot pass for the child's.
    request = {};
    ASSERT_TRUE(pConsole->OnStartComposition(&request));
    EXPECT_EQ(request.flags, 3u);
    // The child's 3, 4 becomes 13, 24 and its area's corner 1, 2 becomes 11, 22; the size of the
    // area is not changed by the mapping.
    EXPECT_EQ(request.x, 13);
    EXPECT_EQ(request.y, 24);
    EXPECT_EQ(request.areaX, 11);
    EXPECT_EQ(request.areaY, 22);
    EXPECT_EQ(request.areaWidth, 5);
    EXPECT_EQ(request.areaHeight, 6);
    EXPECT_TRUE(pConsole->OnEndComposition());
    // The child lives on this test's stack and the console outlives it, so the link must be cut
    // here.
    pConsole->DetachChild(&child);

    // Only a finished result is typed.
    pConsole->EnableInput(true);
    const KGLCompositionString draft = {0, L"xy", 2, 0};
    EXPECT_TRUE(pConsole->OnCompositionString(&draft));
    EXPECT_EQ(pConsole->LineText(0), L"ab");
    // The length of -1 takes the text up to its terminating null. The carriage return in it ends
    // the line just as a typed one does.
    const KGLCompositionString result = {KGLCompositionString::resultString, L"\x6F22\x5B57\r", -1, 0};
    EXPECT_TRUE(pConsole->OnCompositionString(&result));
    EXPECT_EQ(pConsole->LineText(0), L"ab\x6F22\x5B57");
    // Three UTF-8 bytes for each character and the line end. The "ab" was output before input
    // began, so it lies before the mark and is not sent.
    EXPECT_EQ(ReadAll(*pConsole), Bytes({0xE6, 0xBC, 0xA2, 0xE5, 0xAD, 0x97, 0x0A}));
    pConsole->EnableInput(false);
}

TEST_F(SpriteConsoleInput, CharsetsAgreeWithPython)
{
    for (const console_charset_fixture::Encoded &e : console_charset_fixture::kEncoded)
    {
        ConsoleProbe *pConsole = MakeConsole(2000, 64);
        pConsole->SetCharset(e.nCharset);
        std::unique_ptr<KGLSpriteConsole::FileInterface> pFile(pConsole->CreateFileInterface());
        EXPECT_EQ(pFile->Write(e.pWritten, (uint32_t)e.nWritten), (uint32_t)e.nWritten) << e.pszCodec;
        EXPECT_EQ(pConsole->LineText(0), console_charset_fixture::kText) << e.pszCodec;
        // WriteBytes must decode just as the file's Write did. The line is still open, so the same
        // text now stands in it twice.
        EXPECT_EQ(pConsole->WriteBytes(e.pWritten, (uint32_t)e.nWritten), (uint32_t)e.nWritten);
        EXPECT_EQ(pConsole->LineText(0), std::wstring(console_charset_fixture::kText) + console_charset_fixture::kText);
        pConsole->WriteText(L"\n");

        pConsole->EnableInput(true);
        EXPECT_TRUE(pConsole->InputText((std::wstring(console_charset_fixture::kText) + L"\r").c_str()));
        // Room for 16 bytes more than expected, so that surplus bytes show up in the comparison
        // instead of being cut off by the read.
        std::vector<uint8_t> queued(e.nQueued + 16);
        queued.resize(pFile->Read(queued.data(), (uint32_t)queued.size()));
        EXPECT_EQ(queued, std::vector<uint8_t>(e.pQueued, e.pQueued + e.nQueued)) << e.pszCodec;
        pConsole->EnableInput(false);
    }
}

TEST_F(SpriteConsoleInput, FileInterfaceOfAGoneConsole)
{
    std::unique_ptr<KGLSpriteConsole::FileInterface> pFile;
    // Both files are declared outside the block so that they outlive the console, which is
    // destroyed at the block's end.
    std::unique_ptr<KSystem::KFileInterface> pDuplicate;
    {
        KGLSpriteConsole console;
        pFile.reset(console.CreateFileInterface());
        EXPECT_EQ(pFile->GetConsole(), &console);
        pDuplicate.reset(pFile->Duplicate());
        EXPECT_EQ(static_cast<KGLSpriteConsole::FileInterface *>(pDuplicate.get())->GetConsole(), &console);
        EXPECT_EQ(pFile->Write("ok\n", 3), 3u);
        // Without input, a trailing line feed completes the line but opens no new one.
        EXPECT_EQ(console.GetLineCount(), 1u);
    }
    // The cast gives both pointers one type, which the braced list needs.
    for (KSystem::KFileInterface *p : {static_cast<KSystem::KFileInterface *>(pFile.get()), pDuplicate.get()})
    {
        uint8_t buffer[8];
        EXPECT_EQ(p->Read(buffer, sizeof(buffer)), 0u);
        EXPECT_EQ(p->Write("x", 1), 0u);
        EXPECT_FALSE(p->IsSeekable());
        EXPECT_EQ(p->GetLength(), (uint64_t)-1);
        EXPECT_EQ(p->Seek(0, 0), (uint64_t)-1);
        EXPECT_EQ(p->GetPosition(), (uint64_t)-1);
        EXPECT_EQ(p->SetEndOfFile(), 1);
        // Duplicating still works and gives a new file that is just as detached as the one it came
        // from.
        std::unique_ptr<KSystem::KFileInterface> pAgain(p->Duplicate());
        ASSERT_NE(pAgain, nullptr);
        EXPECT_EQ(static_cast<KGLSpriteConsole::FileInterface *>(pAgain.get())->GetConsole(), nullptr);
        EXPECT_EQ(pAgain->Write("x", 1), 0u);
    }
    // The faces are the file's own.
    EXPECT_TRUE(pFile->GetInputStream()->IsKindOf(&KGLSpriteConsole::FileInterface::m_RuntimeClass));
    EXPECT_TRUE(pFile->GetOutputStream()->IsKindOf(&KSystem::KFileInterface::m_RuntimeClass));
}

TEST_F(SpriteConsoleInput, ReadOfAQueuedLineReturnsAtOnce)
{
    ConsoleProbe *pConsole = MakeConsole(200, 64);
    std::unique_ptr<KGLSpriteConsole::FileInterface> pFile(pConsole->CreateFileInterface());
    pConsole->EnableInput(true);
    // Only "hi" is finished and queued; "there" stays in the input line and must not turn up in
    // the read.
    Type(*pConsole, L"hi\rthere");
    // Input is switched off so that a request made by the read would show as a nesting other than
    // 0 or as a repaint.
    pConsole->EnableInput(false);
    pConsole->WriteText(L"\nout");
    const uint32_t nLine = pConsole->GetCurrentLine();
    const uint32_t nCursor = pConsole->GetCursor();
    pConsole->m_invalidated.clear();
    // On a thread of its own, so that a read that blocked would fail the
    // test rather than hang it (the console's end then wakes it).
    std::vector<uint8_t> bytes(16);
    std::atomic<bool> bDone{false};
    std::thread reader([&] {
        bytes.resize(pFile->Read(bytes.data(), 16));
        bDone = true;
    });
    const bool bReturned = WaitFor([&] { return bDone.load(); });
    // Destroying the console wakes a blocked reader, so that the join below can finish. From here
    // pConsole dangles, which is why the check after the join is an ASSERT that leaves the test.
    if (!bReturned)
        m_consoles.clear();
    reader.join();
    ASSERT_TRUE(bReturned);
    EXPECT_EQ(bytes, Bytes({'h', 'i', 0x0A}));
    // No input was set up for it.
    EXPECT_EQ(pConsole->GetInputNesting(), 0);
    EXPECT_EQ(pConsole->GetCurrentLine(), nLine);
    EXPECT_EQ(pConsole->GetCursor(), nCursor);
    EXPECT_TRUE(pConsole->m_invalidated.empty());
    uint8_t b = 0;
    // A read of no bytes returns at once even though the queue is empty.
    EXPECT_EQ(pFile->Read(&b, 0), 0u);
}

// A console in pages of its own, which are made inaccessible once it is
// destroyed: a reader that touched it afterwards would fault.
TEST_F(SpriteConsoleInput, BlockedReaderWakesWhenTheConsoleGoes)
{
    // Rounded up to whole 4096-byte pages, since protection works by page: 5000 bytes would become
    // 8192.
    const size_t nBytes = (sizeof(ConsoleProbe) + 4095) & ~(size_t)4095;
    void *pPages = ::VirtualAlloc(nullptr, nBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(pPages, nullptr);
    // Built in place, so it must be ended by an explicit destructor call and never by delete.
    ConsoleProbe *pConsole = new (pPages) ConsoleProbe;
    SetBoxFont(*pConsole);
    std::unique_ptr<KGLSpriteConsole::FileInterface> pFile(pConsole->CreateFileInterface());
    // -1 stands for a read that has not returned; 0 cannot serve, being the expected result.
    std::atomic<int> nResult{-1};
    std::thread reader([&] {
        uint8_t buffer[16];
        nResult = (int)pFile->Read(buffer, sizeof(buffer));
    });
    // The reader's own request raises the nesting, which shows that it found nothing queued and
    // has gone on to wait for input.
    EXPECT_TRUE(WaitFor([&] { return pConsole->GetInputNesting() == 1; }));
    pConsole->~ConsoleProbe();
    // Has to come before the protection, since writing to the pages faults afterwards. Until then
    // a late access finds the pattern instead of plausible old values.
    std::memset(pPages, 0xDD, nBytes);
    DWORD nOld = 0;
    EXPECT_TRUE(::VirtualProtect(pPages, nBytes, PAGE_NOACCESS, &nOld));
    EXPECT_TRUE(WaitFor([&] { return nResult.load() != -1; }));
    reader.join();
    EXPECT_EQ(nResult.load(), 0);
    // The file must notice that its console is gone without looking at it, as the pages are now
    // closed; nOld is just a handy byte to read into.
    EXPECT_EQ(pFile->Read(&nOld, 1), 0u);
    ::VirtualFree(pPages, 0, MEM_RELEASE);
}

TEST_F(SpriteConsoleInput, TwoReadersEachGetALine)
{
    ConsoleProbe *pConsole = MakeConsole(200, 64);
    std::unique_ptr<KGLSpriteConsole::FileInterface> pFile(pConsole->CreateFileInterface());
    std::unique_ptr<KSystem::KFileInterface> pOther(pFile->Duplicate());
    std::vector<std::string> results(2);
    std::atomic<int> nDone{0};
    // Each reader writes only its own slot of results, and the slots are looked at after both
    // joins, so they need no lock.
    auto reader = [&](KSystem::KFileInterface *p, int i) {
        char buffer[64];
        const uint32_t n = p->Read(buffer, sizeof(buffer));
        results[i].assign(buffer, n);
        ++nDone;
    };
    std::thread first(reader, pFile.get(), 0);
    std::thread second(reader, pOther.get(), 1);
    // Both must be waiting before the first line is typed, or the test would not show that a woken
    // reader can come away empty and wait again.
    EXPECT_TRUE(WaitFor([&] { return pConsole->GetInputNesting() == 2; }));
    Type(*pConsole, L"one\r");
    EXPECT_TRUE(WaitFor([&] { return nDone.load() == 1; }));
    // The other woke too, found nothing and waits on.
    ::Sleep(50);
    EXPECT_EQ(nDone.load(), 1);
    EXPECT_EQ(pConsole->GetInputNesting(), 1);
    Type(*pConsole, L"two\r");
    EXPECT_TRUE(WaitFor([&] { return nDone.load() == 2; }));
    first.join();
    second.join();
    // Which reader gets which line is not fixed, so the results are compared as a set; two equal
    // results would shrink it and fail.
    EXPECT_EQ(std::set<std::string>(results.begin(), results.end()), (std::set<std::string>{"one\n", "two\n"}));
    EXPECT_EQ(pConsole->GetInputNesting(), 0);
}

// Writers on four threads, a reader of typed lines and the frame step with
// painting, at once.  CONSOLE_STRESS_LINES sets the lines per writer (2,500
// here, so that the suite stays quick; a longer run takes 10,000).
TEST_F(SpriteConsoleInput, WritersReaderAndFrameAtOnce)
{
    int nLines = 2500;
    // Text that is not a number, zero and negative values all fall back to the default.
    if (const char *p = std::getenv("CONSOLE_STRESS_LINES"))
        nLines = std::atoi(p) > 0 ? std::atoi(p) : nLines;
    const int nTyped = 100;
    ConsoleProbe *pConsole = MakeConsole(320, 64);
    pConsole->m_bRecord = false;
    std::atomic<bool> bWriting{true};
    std::atomic<uint32_t> nMostLines{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            // Each writer has a file interface of its own, so what the threads share is the
            // console. The index w is captured by value because the loop goes on changing it.
            std::unique_ptr<KGLSpriteConsole::FileInterface> pFile(pConsole->CreateFileInterface());
            for (int i = 0; i < nLines; ++i)
            {
                const std::string line = "w" + std::to_string(w) + "-" + std::to_string(i) + "\n";
                // One Write for each whole line. The check at the end relies on such a call not
                // being split by another thread's output.
                pFile->Write(line.data(), (uint32_t)line.size());
            }
        });
    std::string read;
    std::thread reader([&] {
        std::unique_ptr<KGLSpriteConsole::FileInterface> pFile(pConsole->CreateFileInterface());
        int nNewLines = 0;
        // Counts line ends and not reads, because one read of up to 32 bytes may return part of a
        // line. A result of 0 means that no more input will come.
        while (nNewLines < nTyped)
        {
            char buffer[32];
            const uint32_t n = pFile->Read(buffer, sizeof(buffer));
            if (n == 0)
                break;
            read.append(buffer, n);
            for (uint32_t i = 0; i < n; ++i)
                nNewLines += buffer[i] == '\n';
        }
    });
    std::thread frame([&] {
        KGLImage target;
        target.CreateImage(320, 64, formatARGB, 32, bufferOnMemory, 1, 0);
        KGLPaintBuffer paint;
        paint.AttachTargetImage(&target, nullptr, nullptr);
        while (bWriting)
        {
            pConsole->UpdateFrame(16);
            pConsole->PaintChildren(&paint, nullptr, 0);
            // Only this thread writes the high-water mark, so a plain compare and store is enough.
            const uint32_t n = pConsole->GetLineCount();
            if (n > nMostLines)
                nMostLines = n;
            ::Sleep(1);
        }
        // The image is a local of this thread, so the paint buffer lets go of it before both are
        // destroyed.
        paint.DetachTargetImage();
    });
    // The window thread: each typed line is one finished composition.
    std::string typed;
    // The reader ends its request under the lock, so a line typed under it
    // while a request stands is never lost.
    for (int i = 0; i < nTyped;)
    {
        const std::wstring text = L"typed" + std::to_wstring(i) + L"\r";
        const KGLCompositionString result = {KGLCompositionString::resultString, text.c_str(), -1, 0};
        // The check and the typing share one hold of the lock. Released in between, the reader
        // could end its request and the line would be refused. The whole line also goes in at
        // once, so no writer's output can join half of it and turn it into output.
        pConsole->Lock();
        const bool bEnabled = pConsole->IsInputEnabled();
        if (bEnabled)
            pConsole->OnCompositionString(&result);
        pConsole->Unlock();
        if (!bEnabled)
        {
            ::Sleep(1);
            // The index has not moved, so the same line is tried again once the reader has asked
            // for input.
            continue;
        }
        typed += "typed" + std::to_string(i) + "\n";
        ++i;
    }
    for (std::thread &t : writers)
        t.join();
    reader.join();
    // Cleared only after the writers and the reader are done, so that frames are painted for as
    // long as they run.
    bWriting = false;
    frame.join();

    // One reader and one queue: every typed line must arrive once, in order, with no writer's text
    // among it.
    EXPECT_EQ(read, typed);
    EXPECT_LE(nMostLines.load(), 256u);
    ASSERT_EQ(pConsole->GetLineCount(), 256u);
    // The kept lines are the newest: for each writer a run of its last
    // lines in order, whole.
    std::vector<int> nNext(4, -1);
    int nWritten = 0;
    for (uint32_t i = 0; i < pConsole->GetLineCount(); ++i)
    {
        const std::wstring text = pConsole->LineText(i);
        if (text.empty() || text.compare(0, 5, L"typed") == 0)
            continue;
        ASSERT_GE(text.size(), 4u) << text;
        ASSERT_EQ(text[0], L'w') << text;
        // For "w2-2499" the digit at index 1 gives writer 2, and the text from index 3 gives the
        // number 2499.
        const int w = text[1] - L'0';
        ASSERT_TRUE(w >= 0 && w < 4 && text[2] == L'-') << text;
        const int n = std::stoi(text.substr(3));
        if (nNext[w] != -1)
        {
            EXPECT_EQ(n, nNext[w]) << "line " << i;
        }
        nNext[w] = n + 1;
        ++nWritten;
    }
    // Keeps the checks in the loop from passing merely because no writer's line was left.
    EXPECT_GT(nWritten, 0);
    for (int w = 0; w < 4; ++w)
        if (nNext[w] != -1)
        {
            // The last line written is nLines - 1, so with 2500 lines the run must end at 2499 +
            // 1. A writer that finished early may have had all its lines pushed out by the others
            // and is skipped.
            EXPECT_EQ(nNext[w], nLines) << w;
        }
}

} // namespace
