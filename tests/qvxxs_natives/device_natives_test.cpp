// Fonts, clipboard, joystick and vibrator natives: faces listed into VM
// strings, styles and glyphs through a stock font, a buffer that does not
// hold its size, faces read inside their block, saved styles, the clipboard
// answers, captures on a window whose UI thread the test runs, a restore
// that captures again, a release while the capture is still queued, and
// the vibrator's result words.
#include <gtest/gtest.h>

#include "base/nsl_little_endian.h"
#include "base/nsl_win32.h"
#include "base/system/ninput_devices.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_reference.h"
#include "common/qvxxs/natives/nxs_device_entries.h"
#include "native_test_support.h"
#include "tests/support/kovaragl/font_test_support.h"
#include "tests/support/kovaragl/ui_thread_procedures.h"
#include "win32/kovaragl/window/kgl_clipboard.h"
#include "win32/kovaragl/window/kgl_generic_window_qvx3_view.h"
#include "win32/qvxxs/natives/nxs_device_objects.h"

#include <algorithm>
#include <string>

using namespace NXSKovara2;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;

namespace {

// A glyph source that records the buffer it was handed.
class RecordingFont : public font_test::FixedGlyphFont
{
public:
    // The base class still draws and supplies the result; the arguments are noted first, so the
    // record shows what the caller passed whatever the drawing does with it.
    int DrawGlyph(uint8_t *pImage, uint32_t nBytes, KovaraGL::KGLGlyphMetrics *pMetrics, wchar_t code) override
    {
        s_bImage = pImage != nullptr;
        s_nBytes = nBytes;
        return FixedGlyphFont::DrawGlyph(pImage, nBytes, pMetrics, code);
    }
    // The font made for a style must be a RecordingFont too. With another type here, the calls
    // made through a styled font would go unrecorded and the checks on s_bImage and s_nBytes would
    // see old values. The new object is handed to the caller, and the test keeps no pointer to it.
    KovaraGL::KGLFontObject *CreateFontObject(const KovaraGL::KGLFontStyle &style) override
    {
        RecordingFont *pFont = new RecordingFont;
        pFont->CreateFont(style);
        return pFont;
    }
    // Static because a case has no pointer to the instance that draws: CreateFontObject makes a
    // fresh one. A case therefore writes a marker value before a call and looks afterwards whether
    // it was replaced. The values last from one case to the next, so they mean nothing until a
    // marker is set.
    static inline bool s_bImage = false;
    static inline uint32_t s_nBytes = 0;
};

// Each case gets its own machine and the stock face DemoBitmap, on top of what the base fixture
// prepares. The helpers build the VM-side arguments, so a case can speak in reference words and
// block addresses.
class FontNatives : public font_test::FontTablesTest
{
protected:
    // The base fixture is set up before the face is added. A negative answer from AddStockFont
    // means the face was not taken, and the case stops there, since its checks rest on that face.
    void SetUp() override
    {
        FontTablesTest::SetUp();
        ASSERT_GE(KovaraGL::KGLFont::AddStockFont(L"DemoBitmap", new RecordingFont), 0);
    }
    // Makes the object as the VM would, then adds it to the VM, since it needs a handle before a
    // native can be given it as its this argument. The returned word carries the handle in its
    // upper 32 bits; a case gets it back by shifting right by 32.
    uint64_t NewFont()
    {
        Object *pFont = nxs_new_object_KovaraGL_Font(m.Context(), 0);
        m.VM().AddObject(pFont, 0);
        return Ref(pFont->GetHandle());
    }
    // Writes the 16-byte style record SetStyle reads: styles at 0, size at 4, the face's VM
    // address at 8 with its low half first. An address of 0x0000000500000010 is stored as 0x10 at
    // offset 8 and 5 at offset 12. The face is only an address here, so its text block has to be
    // allocated by the caller.
    uint64_t Style(uint32_t nStyles, uint32_t nSize, uint64_t nFace)
    {
        const uint64_t nStyle = m.Allocate(16);
        uint8_t *p = m.At(nStyle, 16);
        nsl::PutU32(p, nStyles);
        nsl::PutU32(p + 4, nSize);
        nsl::PutU32(p + 8, static_cast<uint32_t>(nFace));
        nsl::PutU32(p + 12, static_cast<uint32_t>(nFace >> 32));
        return nStyle;
    }
    // GetMetrics of "A"; the metrics' first word (7 from the stock font).
    int32_t Metrics(uint64_t nFont, uint64_t nBuffer, uint32_t nSize, uint64_t &nStatus)
    {
        // A new metrics block for each call keeps an earlier answer from being taken for this one.
        // The native's status goes out through nStatus and the first metrics word is returned, so
        // a caller can check the two separately. EXPECT is used because ASSERT cannot leave a
        // function that returns a value.
        const uint64_t nMetrics = m.Allocate(40);
        EXPECT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Font_GetMetrics, {nFont, nBuffer, nSize, nMetrics, L'A'}), nullptr);
        nStatus = m.Result();
        return static_cast<int32_t>(nsl::GetU32(m.At(nMetrics, 40)));
    }

    NativeMachine m;
};

// One font object goes through the whole case, so each SetStyle replaces the style before it, and
// the order of the steps matters.
TEST_F(FontNatives, FacesStylesAndGlyphs)
{
    const uint64_t nList = m.Allocate(16);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Font_EnumerateFonts, {nList}), nullptr);
    const std::vector<std::wstring> faces = m.ReadVMStringArray(nList);
    // The face is searched for rather than compared with the whole list, because the list may hold
    // other faces as well.
    EXPECT_NE(std::find(faces.begin(), faces.end(), L"DemoBitmap"), faces.end());

    const uint64_t nFont = NewFont();
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Font_SetStyle, {nFont, Style(0, 16, m.Text(L"DemoBitmap"))}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    // Three bytes are exactly what the call below claims, so the claimed size and the block agree.
    // The bytes 255 and 127 at its two ends show that the glyph was drawn into VM memory from the
    // first byte to the last.
    const uint64_t nBuffer = m.Allocate(3);
    uint64_t nStatus = 0;
    EXPECT_EQ(Metrics(nFont, nBuffer, 3, nStatus), 7);
    EXPECT_EQ(nStatus, 0u);
    EXPECT_EQ(m.At(nBuffer, 3)[0], 255);
    EXPECT_EQ(m.At(nBuffer, 3)[2], 127);
    // No buffer, and one that does not hold its size: the metrics alone,
    // the engine told there is no room.
    for (uint64_t nNone : {uint64_t(0), m.Allocate(2)})
    {
        // Both markers are the opposite of what is expected: true must become false and 99 must
        // become 0. That proves DrawGlyph was reached and was given no room, which the metrics
        // alone would not show.
        RecordingFont::s_bImage = true;
        RecordingFont::s_nBytes = 99;
        // The call claims 1048576 bytes, while the block is either absent or 2 bytes long. The
        // status stays 0, so an unusable buffer is no error for this native as long as the metrics
        // pointer is good.
        EXPECT_EQ(Metrics(nFont, nNone, 1u << 20, nStatus), 7);
        EXPECT_EQ(nStatus, 0u);
        EXPECT_FALSE(RecordingFont::s_bImage);
        EXPECT_EQ(RecordingFont::s_nBytes, 0u);
    }

    // A face whose terminator lies beyond its block is the empty name: not
    // the stock face its units spell.
    const std::wstring face = L"DemoBitmap";
    // Ten units take 20 bytes, and the text is placed against the end of its block, so the block
    // has no room for a terminating zero unit.
    const uint64_t nUnterminated = m.AllocateAtBlockEnd(static_cast<uint32_t>(2 * face.size()));
    for (size_t i = 0; i < face.size(); ++i)
        nsl::PutU16(m.At(nUnterminated, 20) + 2 * i, static_cast<uint16_t>(face[i]));
    // The unterminated name is not a failure: SetStyle returns no failure text and simply does not
    // select the stock face.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Font_SetStyle, {nFont, Style(0, 16, nUnterminated)}), nullptr);
    // The marker is expected to survive this time. Had the name been read as DemoBitmap, DrawGlyph
    // would have replaced 99 with the size it was given. The status is not checked, since it does
    // not matter here what answers for the empty name.
    RecordingFont::s_nBytes = 99;
    Metrics(nFont, 0, 0, nStatus);
    EXPECT_EQ(RecordingFont::s_nBytes, 99u) << "the face was read past its block";

    // Each native names itself and the bad argument in its failure text, and the texts are
    // compared whole, so rewording one breaks this case. A metrics address of 0 fails, unlike a
    // buffer address of 0.
    EXPECT_EQ(m.FailureText(&nxs_nakedcall_KovaraGL_Font_GetMetrics, {nFont, 0, 0, 0, L'A'}),
              L"invalid pointer for metrics at Font::GetMetrics");
    EXPECT_EQ(m.FailureText(&nxs_nakedcall_KovaraGL_Font_SetStyle, {nFont, 0}),
              L"invalid pointer for style at Font::SetStyle");
    EXPECT_EQ(m.FailureText(&nxs_nakedcall_KovaraGL_Font_EnumerateFonts, {0}),
              L"invalid pointer for listFonts at Font::EnumerateFonts");
    // The this argument is the address of the list record, which is no font object. The style is 0
    // as well, and the text shows that the this argument is checked first.
    EXPECT_EQ(m.FailureText(&nxs_nakedcall_KovaraGL_Font_SetStyle, {nList, 0}),
              L"invalid this pointer at Font::SetStyle");
}

// Runs the same round trip with and without a style, because the saved state must also carry the
// fact that no style was ever set.
TEST_F(FontNatives, SavedStyleSelectsTheFontAgain)
{
    for (bool bStyle : {false, true})
    {
        SCOPED_TRACE(bStyle ? "after SetStyle" : "before any SetStyle");
        const uint64_t nFont = NewFont();
        if (bStyle)
            m.Call(&nxs_nakedcall_KovaraGL_Font_SetStyle, {nFont, Style(2, 24, m.Text(L"DemoBitmap"))});
        KSystem::KSmartBuffer stream;
        // The C++ object behind the reference is needed since SaveState and RestoreState are
        // called directly, not through a native.
        FontObject *pSaved = static_cast<FontObject *>(m.VM().LookupObject(static_cast<uint32_t>(nFont >> 32)));
        ASSERT_EQ(pSaved->SaveState(&stream, &m.VM(), m.Context()), 0);
        // Writing leaves the stream at its end; without the rewind the restore would find nothing
        // to read.
        stream.Seek(0, 0);
        const uint64_t nRestored = NewFont();
        FontObject *pRestored = static_cast<FontObject *>(m.VM().LookupObject(static_cast<uint32_t>(nRestored >> 32)));
        ASSERT_EQ(pRestored->RestoreState(&stream, &m.VM(), m.Context()), 0);
        EXPECT_EQ(pRestored->IsStyleSet(), bStyle);
        uint64_t nStatus = 0;
        const int32_t nFirst = Metrics(nRestored, 0, 0, nStatus);
        // A restored font without a style answers GetMetrics with status 1, the same font with one
        // answers 0.
        EXPECT_EQ(nStatus, bStyle ? 0u : 1u);
        // The word 7 comes from the stock font, so it has to appear in the styled run and must not
        // appear in the other. Comparing two truth values checks both directions in one line.
        EXPECT_EQ(nFirst == 7, bStyle);
    }
}

// Joysticks that capture whatever is asked (positions still come from the
// system, which has none here).
class CapturingDevices : public NInputDevices
{
public:
    // Succeeds for any joystick number. The record is cleared so that the caller reads zeros and
    // not whatever its memory held before.
    uint32_t GetJoystickCaps(uint32_t, tagJOYCAPSA *pCaps) override
    {
        memset(pCaps, 0, sizeof(*pCaps));
        return JOYERR_NOERROR;
    }
    uint32_t SetJoystickCapture(HWND__ *, uint32_t, uint32_t, int) override { return JOYERR_NOERROR; }
    uint32_t ReleaseJoystickCapture(uint32_t) override { return JOYERR_NOERROR; }
    // The pad side answers as unplugged, so no pad connected to the machine can change a result.
    uint32_t GetPadState(uint32_t, _XINPUT_STATE *) override { return ERROR_DEVICE_NOT_CONNECTED; }
};

// A window that is a VM object, whose UI thread is the test: procedures run
// at once, or are held until the test runs them.
class HeldWindow : public Object, public KovaraGL::KGLWindow, public kovaragl_test::UIThreadProcedures
{
    NSL_DECLARE_RUNTIME_CLASS(HeldWindow)

public:
    // Runs whatever is still held while the window is whole: the destructor's body comes before
    // its bases are taken down. A procedure left in the queue would otherwise lose its turn with
    // the window it was posted to.
    ~HeldWindow() override { RunHeld(); }
    // Answers with the VM's name for a window and not with the name of this test class.
    const wchar_t *GetVMClassName() override { return L"KovaraGL::Window"; }
    // Whether the procedure runs now or waits is decided by Post from the window's mode, so a case
    // chooses the timing by setting m_mode before it calls a native.
    int PostUIThread(KSystem::KProcedure *pProcedure) override { return Post(pProcedure); }
};

NSL_IMPLEMENT_RUNTIME_CLASS(HeldWindow, NXSKovara2::Object, KovaraGL::KGLWindow)

class JoyStickNatives : public ::testing::Test
{
protected:
    // The devices are replaced before any joystick is made, and the earlier ones are kept for
    // TearDown. The window is added to the VM because the natives are given it as a reference
    // word, not as a pointer.
    void SetUp() override
    {
        m_pPrevious = NInputDevices::SetCurrent(&m_devices);
        m_pWindow = new HeldWindow;
        m.VM().AddObject(m_pWindow, 0);
        m_nWindow = Ref(m_pWindow->GetHandle());
    }
    // TearDown runs before the fixture's members are destroyed, so the current devices no longer
    // point at m_devices when it goes. The machine is declared before it and is therefore
    // destroyed after it, with the earlier devices already back in place.
    void TearDown() override { NInputDevices::SetCurrent(m_pPrevious); }
    JoyStickObject *NewJoyStick()
    {
        JoyStickObject *pJoyStick = static_cast<JoyStickObject *>(nxs_new_object_KovaraGL_UI_JoyStick(m.Context(), 0));
        m.VM().AddObject(pJoyStick, 0);
        return pJoyStick;
    }
    // For calls that must not fail: failure text is reported here, and the result comes back
    // signed, so a case can compare it with -1.
    int64_t Call(NXSKovara2Processor::NativeFunction pfn, std::initializer_list<uint64_t> slots)
    {
        EXPECT_EQ(m.Call(pfn, slots), nullptr);
        return static_cast<int64_t>(m.Result());
    }

    NativeMachine m;
    CapturingDevices m_devices;
    NInputDevices *m_pPrevious = nullptr;
    HeldWindow *m_pWindow = nullptr;
    uint64_t m_nWindow = 0;
};

// Follows one joystick from refusal through capture, polling, saving and release. The later steps
// depend on the masks the earlier ones leave.
TEST_F(JoyStickNatives, CaptureMaskPollAndRestore)
{
    JoyStickObject *pJoyStick = NewJoyStick();
    const uint64_t nThis = Ref(pJoyStick->GetHandle());
    const uint64_t nState = m.Allocate(56);
    EXPECT_EQ(Call(&nxs_nakedcall_KovaraGL_UI_JoyStick_BeginCapture, {nThis, 0, 1}), 1) << "no window";
    // Mask 0x1 selects joystick 0 alone. The result is 0 because the window runs the posted
    // capture at once; with the window holding it, the same native returns 5.
    ASSERT_EQ(Call(&nxs_nakedcall_KovaraGL_UI_JoyStick_BeginCapture, {nThis, m_nWindow, 0x1}), 0);
    EXPECT_EQ(Call(&nxs_nakedcall_KovaraGL_UI_JoyStick_WaitReadyCapture, {nThis, 0}), 0);
    // The last slot is the joystick's number. Number 1 is bit 0x2, which mask 0x1 lacks, so the
    // answer is 3; number 0 passes that test and gets as far as reading the position, which gives
    // -1.
    EXPECT_EQ(Call(&nxs_nakedcall_KovaraGL_UI_JoyStick_PollJoyStick, {nThis, nState, 1}), 3) << "not in the mask";
    EXPECT_EQ(Call(&nxs_nakedcall_KovaraGL_UI_JoyStick_PollJoyStick, {nThis, nState, 0}), -1) << "no device here";
    // Captured: 1, and only the window and mask are recorded again.
    EXPECT_EQ(Call(&nxs_nakedcall_KovaraGL_UI_JoyStick_BeginCapture, {nThis, m_nWindow, 0x3}), 1);
    EXPECT_EQ(pJoyStick->GetCaptureMask(), 0x3u);
    // The two masks part here: the second call asked for 0x3 and that is recorded, while the
    // device mask keeps the 0x1 of the capture that took place.
    EXPECT_EQ(pJoyStick->GetDeviceMask(), 0x1u);
    EXPECT_EQ(pJoyStick->GetWindowHandle(), m_pWindow->GetHandle());

    // Saved while captured, restored into a new object: the attach pass
    // captures for the window again.
    KSystem::KSmartBuffer stream;
    ASSERT_EQ(pJoyStick->SaveState(&stream, &m.VM(), m.Context()), 0);
    stream.Seek(0, 0);
    JoyStickObject *pRestored = NewJoyStick();
    ASSERT_EQ(pRestored->RestoreState(&stream, &m.VM(), m.Context()), 0);
    // RestoreState only reads the record. Nothing is captured until AttachVM, so the mask is still
    // 0 at this point.
    EXPECT_EQ(pRestored->GetCapturedMask(), 0u);
    EXPECT_EQ(pRestored->AttachVM(&m.VM(), m.Context()), 0);
    // The new capture uses the recorded mask 0x3 and not the 0x1 that was held when the state was
    // saved.
    EXPECT_EQ(pRestored->GetCapturedMask(), 0x3u);

    EXPECT_EQ(Call(&nxs_nakedcall_KovaraGL_UI_JoyStick_ReleaseCapture, {nThis, m_nWindow}), 0);
    // A release clears the window as well as the captured mask, so the object no longer names a
    // window.
    EXPECT_EQ(pJoyStick->GetWindowHandle(), 0u);
    EXPECT_EQ(pJoyStick->GetCapturedMask(), 0u);
    EXPECT_EQ(m.FailureText(&nxs_nakedcall_KovaraGL_UI_JoyStick_PollJoyStick, {nThis, 0, 0}),
              L"invalid pointer for joyState at JoyStick::PollJoyStick");
    // The window is a proper VM object with a handle, yet not a joystick: the this argument is
    // checked for its class, not only for existing.
    EXPECT_EQ(m.FailureText(&nxs_nakedcall_KovaraGL_UI_JoyStick_BeginCapture, {m_nWindow, 0, 0}),
              L"invalid this pointer at JoyStick::BeginCapture");
    // A short saved state is refused.
    KSystem::KSmartBuffer shortStream;
    // Three bytes cannot fill even one 32-bit word.
    shortStream.Write("\1\0\0", 3);
    shortStream.Seek(0, 0);
    EXPECT_NE(NewJoyStick()->RestoreState(&shortStream, &m.VM(), m.Context()), 0);
}

TEST_F(JoyStickNatives, ReleasedWhileTheCaptureIsQueued)
{
    JoyStickObject *pJoyStick = NewJoyStick();
    // This reference watches without keeping the object alive; it reads null once the joystick is
    // deleted. That makes it possible to ask about the object after the VM has let go of it.
    KSystem::KSmartReference<KovaraGL::UI::KGLJoyStick> watch;
    watch = pJoyStick;
    // Must be set before BeginCapture, or the capture would run at once and nothing would be left
    // in the queue.
    m_pWindow->m_mode = HeldWindow::hold;
    // Result 5 says that the capture was posted but has not run yet.
    ASSERT_EQ(Call(&nxs_nakedcall_KovaraGL_UI_JoyStick_BeginCapture, {Ref(pJoyStick->GetHandle()), m_nWindow, 0x3}), 5);
    // The VM gives up the joystick here. The queued procedure still has to use it, so the object
    // must last until that procedure is done.
    m.VM().RemoveObject(0, pJoyStick->GetHandle(), m.Context());
    EXPECT_NE(watch.Get(), nullptr) << "deleted while its capture is still queued";
    // Running the procedure ends the last use of the joystick, and the deletion follows from it.
    m_pWindow->RunHeld();
    EXPECT_EQ(watch.Get(), nullptr) << "kept after its capture ran";
}

// The natives differ in what they leave in the result word, so each is checked against the
// sentinel or an exact value.
TEST(VibratorNatives, ResultWordsAndPattern)
{
    NativeMachine m;
    Object *pObject = nxs_new_object_KovaraGL_UI_Vibrator(m.Context(), 0);
    m.VM().AddObject(pObject, 0);
    const uint64_t nThis = Ref(pObject->GetHandle());
    auto *pVibrator = static_cast<VibratorObject *>(pObject);
    const uint64_t nPattern = m.Allocate(12);
    // The pattern is the three 32-bit words 100, 200 and 300, which fill the 12-byte block
    // exactly.
    for (uint32_t i = 0; i < 3; ++i)
        nsl::PutU32(m.At(nPattern, 12) + 4 * i, 100 * (i + 1));
    // A count beyond the pattern's block.
    const uint32_t nBeyond = 1u << 20;
    // The flag argument has its only set bit in the upper half of the slot. It must still count as
    // true, so the whole 64-bit word is tested; cut down to 32 bits it would read as 0.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_UI_Vibrator_SetPattern, {nThis, nPattern, 3, 1ull << 32, 7}), nullptr);
    // The sentinel is still there, which shows that SetPattern wrote no result at all.
    EXPECT_EQ(m.Result(), uint64_t(NativeMachine::Sentinel));
    ASSERT_EQ(pVibrator->GetPattern().GetLength(), 3u);
    EXPECT_EQ(pVibrator->GetPattern()[2], 300u);
    EXPECT_EQ(pVibrator->GetPatternFlag(), 1u);
    EXPECT_EQ(pVibrator->GetPatternParam(), 7);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_UI_Vibrator_Stop, {nThis}), nullptr);
    EXPECT_EQ(m.Result(), uint64_t(NativeMachine::Sentinel));
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_UI_Vibrator_Start, {nThis}), nullptr);
    // Start does write a result, 1 here, while Stop above leaves the sentinel.
    EXPECT_EQ(m.Result(), 1u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_UI_Vibrator_IsInstalled, {nThis}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    // 1048576 words would need 4 MiB, far beyond the 12 bytes of the block. The count is measured
    // against the block, and the call fails.
    EXPECT_EQ(m.FailureText(&nxs_nakedcall_KovaraGL_UI_Vibrator_SetPattern, {nThis, nPattern, nBeyond, 0, 0}),
              L"invalid pointer for Vibrator::SetPattern");
    // The address 0 is no pattern, without a failure.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_UI_Vibrator_SetPattern, {nThis, 0, 4, 0, 0}), nullptr);
    // The count of 4 is not used when the address is 0: the pattern ends up empty.
    EXPECT_EQ(pVibrator->GetPattern().GetLength(), 0u);
}

// The clipboard is the machine's: these cases run with the desktop cases.
TEST(DeviceNativesDesktop, ClipboardText)
{
    NativeMachine m;
    // The text is taken from the second slot. The first holds a value that is no text address, and
    // the call must succeed in spite of it.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_UI_Clipboard_SetPlaneText, {0xDEAD, m.Text(L"貼り付け")}), nullptr);
    // A true answer is a word with all its bits set, not 1.
    EXPECT_EQ(m.Result(), ~0ull);
    KSystem::KString strText;
    // The text is read back through the clipboard class itself, so an error shared by the two
    // natives could not hide. The characters lie outside ASCII, so a narrowing on the way would
    // show.
    ASSERT_TRUE(KovaraGL::UI::Clipboard::GetPlaneText(strText));
    EXPECT_EQ(std::wstring(strText.GetTerminatedText()), L"貼り付け");
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_UI_Clipboard_HasPlaneText, {}), nullptr);
    EXPECT_EQ(m.Result(), ~0ull);
    const uint64_t nRecord = m.Allocate(16);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_UI_Clipboard_GetPlaneText, {nRecord}), nullptr);
    EXPECT_EQ(m.Result(), ~0ull);
    EXPECT_EQ(m.ReadVMString(nRecord), L"貼り付け");
    EXPECT_EQ(m.FailureText(&nxs_nakedcall_KovaraGL_UI_Clipboard_GetPlaneText, {0}),
              L"invalid pointer for strText at UI::Clipboard::GetPlaneText");
    // The reverse of the first call: a good text in the first slot and 0 in the second must fail.
    EXPECT_EQ(m.FailureText(&nxs_nakedcall_KovaraGL_UI_Clipboard_SetPlaneText, {m.Text(L"slot 0"), 0}),
              L"invalid pointer for pszText at UI::Clipboard::SetPlaneText");
    // An empty clipboard: no text.
    if (::OpenClipboard(nullptr))
    {
        ::EmptyClipboard();
        ::CloseClipboard();
    }
    // With nothing on the clipboard both natives answer 0 and neither fails; failure text is kept
    // for bad pointers.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_UI_Clipboard_HasPlaneText, {}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_UI_Clipboard_GetPlaneText, {nRecord}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
}

} // namespace
