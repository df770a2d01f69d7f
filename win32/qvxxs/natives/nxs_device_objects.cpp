/*
 * Backs the VM's font, joystick, vibrator and clipboard calls with the engine's own objects. A
 * native takes its arguments from the packed argument block, turns VM addresses into host pointers
 * before touching memory, and calls the wrapper or engine object. It returns an error text when an
 * object or address does not resolve, or null once the call has gone through, with any result
 * stored in the context. The font and joystick wrappers also record their last request, so that
 * SaveState can write it as little-endian words and RestoreState can read it in the same order.
 * For the joystick, RestoreState only brings back the record; AttachVM must run afterwards to
 * begin the capture again.
 */
#include "win32/qvxxs/natives/nxs_device_objects.h"

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_stream.h"
#include "common/qvxxs/natives/nxs_device_entries.h"
#include "common/qvxxs/natives/nxs_method_native.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovaragl/window/kgl_clipboard.h"
#include "win32/kovaragl/window/kgl_generic_window_qvx3_view.h"

#include <cstring>
#include <new>

using KovaraGL::KGLFont;
using KovaraGL::KGLFontStyle;
using KovaraGL::KGLGlyphMetrics;
using KovaraGL::UI::KGLJoyStick;
using KovaraGL::UI::KGLVibrator;
using NXSKovara2::Address;
using NXSKovara2::NativeCallArgs;
using NXSKovara2Processor::Context;

// The font's class record and cast chain are set up separately here, and its four class queries
// are written out below. The joystick and vibrator get all of theirs from the single macro.
const NSLRuntimeClass NXSKovara2::FontObject::m_RuntimeClass = {"NXSKovara2::FontObject",
                                                                &NXSKovara2::Object::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(NXSKovara2::FontObject, NXSKovara2::Object, KovaraGL::KGLFont)
NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::JoyStickObject, NXSKovara2::Object, KovaraGL::UI::KGLJoyStick)
NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::VibratorObject, NXSKovara2::Object, KovaraGL::UI::KGLVibrator)

namespace NXSKovara2 {

namespace {

// Goes through a byte buffer so the saved form does not depend on the host's byte order: 1024
// (0x400) is written as 00 04 00 00. A null stream counts as a failed write.
bool WriteWord(KSystem::KOutputStream *pStream, uint32_t nValue)
{
    uint8_t word[4];
    nsl::PutU32(word, nValue);
    return pStream != nullptr && Buffer::WriteExactly(pStream, word, 4);
}

// The output is assigned only after all four bytes have arrived, so on failure the caller's
// variable keeps its earlier value.
bool ReadWord(KSystem::KInputStream *pStream, uint32_t &nValue)
{
    uint8_t word[4];
    if (pStream == nullptr || !Buffer::ReadExactly(pStream, word, 4))
        return false;
    nValue = nsl::GetU32(word);
    return true;
}

// Runs on the window's UI thread after a capture procedure that outlived
// its wait: that procedure has ended by then, so the joystick's use goes.
class CaptureUseProcedure : public KSystem::KProcedure
{
public:
    // Takes no use of its own: the creator must already hold one on the object, and this procedure
    // gives that one back.
    explicit CaptureUseProcedure(Object *pObject) : m_pObject(pObject) {}
    // Nothing to do here; the procedure matters only for its place in the queue, and the work is
    // in OnEnd.
    int Execute() override { return 0; }
    void OnEnd() override
    {
        // The pointer is copied out first because the member is gone after the delete. The use is
        // dropped last, as it may be the one that kept the object alive.
        Object *pObject = m_pObject;
        delete this;
        pObject->DropUse();
    }

private:
    Object *m_pObject;
};

} // namespace

// ---- Font -----------------------------------------------------------------------

FontObject::FontObject() : m_bStyleSet(false), m_nStyles(0), m_nSize(0) {}

FontObject::~FontObject() {}

const NSLRuntimeClass *FontObject::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *FontObject::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

// The second test lets the engine font answer for classes that the wrapper's own chain does not
// match.
bool FontObject::IsKindOf(const NSLRuntimeClass *pClass) const
{
    return NSLClassKindOf(pClass) || KGLFont::IsKindOf(pClass);
}

// The object has two polymorphic bases at different addresses, so a cast must yield the address of
// the matching part. Reinterpreting the wrapper's pointer as a KGLFont would point at the wrong
// one.
void *FontObject::DynamicCast(const NSLRuntimeClass *pClass)
{
    if (void *p = NSLClassCast(this, pClass))
        return p;
    return KGLFont::DynamicCast(pClass);
}

const wchar_t *FontObject::GetVMClassName()
{
    return L"KovaraGL::Font";
}

// The style is recorded before the engine is asked to select it, so a selection that fails still
// leaves the request in place for SaveState. A null face is recorded as the empty name.
int FontObject::CreateFont(const KGLFontStyle &style)
{
    // The face may be the recorded one itself (a restore): copied first.
    KSystem::KString strFace(style.face != nullptr ? style.face : L"");
    m_bStyleSet = true;
    m_nStyles = style.styles;
    m_nSize = style.size;
    m_strFace = strFace;
    // Only the face is redirected, to the member's text. The caller's pointer may have pointed
    // into the old member text, and the local copy ends with this call, while the member lives on
    // with the object.
    KGLFontStyle selected = style;
    selected.face = m_strFace.GetTerminatedText();
    return KGLFont::CreateFont(selected);
}

// Writes four words (set flag, styles, size, face length) and then the face as 16-bit units
// without a terminator. A five-unit face takes 16 + 10 = 26 bytes. The words are written even when
// no style was set, because RestoreState reads all four in any case.
int FontObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    const uint32_t nLength = m_strFace.GetLength();
    if (!WriteWord(pStream, m_bStyleSet ? 1 : 0) || !WriteWord(pStream, m_nStyles) ||
        !WriteWord(pStream, static_cast<uint32_t>(m_nSize)) || !WriteWord(pStream, nLength))
        return KSystem::statusFailed;
    const wchar_t *pUnits = m_strFace.GetBuffer();
    for (uint32_t i = 0; i < nLength; ++i)
    {
        uint8_t unit[2];
        nsl::PutU16(unit, static_cast<uint16_t>(pUnits[i]));
        if (!Buffer::WriteExactly(pStream, unit, 2))
            return KSystem::statusFailed;
    }
    return KSystem::statusSuccess;
}

int FontObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    // All four words are read into locals first, so a stream that ends early leaves the recorded
    // style as it was.
    uint32_t nSet = 0, nStyles = 0, nSize = 0, nLength = 0;
    if (!ReadWord(pStream, nSet) || !ReadWord(pStream, nStyles) || !ReadWord(pStream, nSize) ||
        !ReadWord(pStream, nLength))
        return KSystem::statusFailed;
    KSystem::KString strFace;
    // A length of 0 or 0xFFFFFFFF means that no text is read and the face stays empty. Other
    // lengths are checked against the limit before any text is read: 1024 units pass, 1025 fail
    // the restore.
    if (nLength != 0 && nLength != 0xFFFFFFFFu &&
        (nLength > MaxSavedFaceUnits || StandardVM::ReadStateText(pStream, nLength, strFace) != 0))
        return KSystem::statusFailed;
    // Only bit 0 of the flag counts. This test comes after the face has been read, so the stream
    // stands past the whole record even when no style was set.
    if ((nSet & 1) == 0)
        return KSystem::statusSuccess;
    KGLFontStyle style;
    style.styles = nStyles;
    style.size = static_cast<int32_t>(nSize);
    style.face = strFace.GetTerminatedText();
    // The engine's status is dropped on purpose of the flow: CreateFont has already recorded the
    // style, and a face that cannot be selected on this machine does not fail the restore.
    CreateFont(style);
    return KSystem::statusSuccess;
}

// ---- Joystick -------------------------------------------------------------------

JoyStickObject::JoyStickObject() : m_hWindow(0), m_nMask(0) {}

JoyStickObject::~JoyStickObject() {}

const wchar_t *JoyStickObject::GetVMClassName()
{
    return L"KovaraGL::UI::JoyStick";
}

// The handle and mask are recorded before the capture is tried and stay recorded whatever status
// comes back, so AttachVM can try the same request again after a restore.
int JoyStickObject::BeginCapture(KovaraGL::KGLAbstractWindow *pWindow, uint32_t maskDevices)
{
    if (pWindow == nullptr)
    {
        // The mask keeps its last value and the engine is not called; a handle of 0 is enough to
        // make AttachVM do nothing.
        m_hWindow = 0;
        return 1;
    }
    m_hWindow = Object::HandleOf(pWindow);
    m_nMask = maskDevices;
    const int nResult = KGLJoyStick::BeginCapture(pWindow, maskDevices);
    if (nResult == 5)
    {
        // The procedure is still queued on the UI thread: the object stays
        // until the procedure after it has run there.
        AcquireUse();
        // The use is taken before the post because the UI thread may run OnEnd before PostUIThread
        // even returns here. The hold is queued behind the capture procedure, so its turn comes
        // after that one.
        CaptureUseProcedure *pHold = new (std::nothrow) CaptureUseProcedure(this);
        if (pHold == nullptr || pWindow->PostUIThread(pHold) != 0)
        {
            // The hold never got into the queue, so its OnEnd will not run and the use is given
            // back here instead. Each AcquireUse above is thus matched by one DropUse, either here
            // or in OnEnd. Deleting a null pointer does nothing, which covers the failed
            // allocation.
            delete pHold;
            DropUse();
        }
    }
    return nResult;
}

// The handle is cleared whatever the engine answers, so a state saved from now on restores without
// a capture. The mask is left as it was.
int JoyStickObject::ReleaseCapture(KovaraGL::KGLAbstractWindow *pWindow)
{
    m_hWindow = 0;
    return KGLJoyStick::ReleaseCapture(pWindow);
}

// Eight bytes, the handle and then the mask; RestoreState depends on this order.
int JoyStickObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    return WriteWord(pStream, m_hWindow) && WriteWord(pStream, m_nMask) ? KSystem::statusSuccess
                                                                        : KSystem::statusFailed;
}

int JoyStickObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    // Both words are read before either member changes, so a short stream cannot pair a new handle
    // with an old mask. No capture begins here; AttachVM does that from these two members.
    uint32_t hWindow = 0, nMask = 0;
    if (!ReadWord(pStream, hWindow) || !ReadWord(pStream, nMask))
        return KSystem::statusFailed;
    m_hWindow = hWindow;
    m_nMask = nMask;
    return KSystem::statusSuccess;
}

int JoyStickObject::AttachVM(VirtualMachine *pVM, NXSKovara2Processor::Context *)
{
    if (m_hWindow == 0 || pVM == nullptr)
        return 0;
    Object *pObject = nullptr;
    {
        // The lock covers the lookup and the taking of a use as one step, so the object cannot go
        // away between them. The use then keeps it alive after the lock is released, and the
        // capture, which may wait for the window's UI thread, runs outside this lock scope.
        VMLock lock(pVM);
        pObject = pVM->LookupObject(m_hWindow);
        if (pObject != nullptr)
            pObject->AcquireUse();
    }
    if (pObject == nullptr)
        return 0;
    // The handle may name an object that is not a window. The cast then gives null, nothing is
    // begun and the result is 0.
    KovaraGL::KGLWindow *pWindow =
        static_cast<KovaraGL::KGLWindow *>(pObject->DynamicCast(&KovaraGL::KGLWindow::m_RuntimeClass));
    const int nResult = pWindow != nullptr ? BeginCapture(pWindow, m_nMask) : 0;
    // Dropped only after BeginCapture is done with the window, and on the path without a window
    // too.
    pObject->DropUse();
    return nResult;
}

// ---- Vibrator -------------------------------------------------------------------

VibratorObject::VibratorObject() {}

VibratorObject::~VibratorObject() {}

const wchar_t *VibratorObject::GetVMClassName()
{
    return L"KovaraGL::UI::Vibrator";
}

} // namespace NXSKovara2

// ---- Natives ------------------------------------------------------------------

namespace {

using NXSKovara2::FontObject;
using NXSKovara2::JoyStickObject;

// Byte sizes of the VM records, used to check that the whole record translates before it is read
// or written. They must agree with the offsets used below: the style is two words and an 8-byte
// address, 4 + 4 + 8 = 16, and the metrics are ten words, 10 * 4 = 40.
enum : uint32_t
{
    StyleBytes = 16,
    MetricsBytes = 40,
    JoyStateBytes = 56,
};

// The window of a reference slot, cast to the landed window class; null
// when it does not resolve.
NXSKovara2::NativeObjectRef<KovaraGL::KGLWindow> WindowArgument(Context *pContext, const NativeCallArgs &args, int k)
{
    return NXSKovara2::LookupObjectArgument<KovaraGL::KGLWindow>(pContext, args.Handle(k));
}

} // namespace

const wchar_t *nxs_nakedcall_KovaraGL_Font_EnumerateFonts(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::PointerText(L"listFonts", L"Font::EnumerateFonts");
    const NativeCallArgs args(pArguments);
    const Address record = args.Address(0);
    // The 16-byte array record is checked before the fonts are enumerated, so a bad address is
    // answered without that work.
    if (NXSKovara2::TranslateArgument(pContext, record, 16) == nullptr)
        return s_text.Text();
    KSystem::KObjectArray<KSystem::KString> faces;
    KGLFont::EnumerateFonts(faces);
    // With a VM that is not a standard one the record is left untouched, and the native still
    // returns without an error text.
    if (NXSKovara2::StandardVM *pVM = NXSKovara2::AsStandardVM(pContext->m_pVM))
        pVM->StoreVMStringArray(pContext, record, faces);
    return nullptr;
}

const wchar_t *nxs_nakedcall_KovaraGL_Font_SetStyle(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = NXSKovara2::ThisPointerText(L"Font::SetStyle");
    static constexpr auto s_textStyle = NXSKovara2::PointerText(L"style", L"Font::SetStyle");
    return NXSKovara2::MethodNative<FontObject>(
        pContext, pArguments, s_textThis.Text(), [&](FontObject *pSelf, const NativeCallArgs &args) -> const wchar_t * {
            const uint8_t *pStyle =
                static_cast<const uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), StyleBytes));
            if (pStyle == nullptr)
                return s_textStyle.Text();
            // The face is read only inside its own block; one that does not read
            // is the empty name.
            KSystem::KString strFace;
            // The record holds the styles at offset 0, the size at 4 and the face's address in the
            // two words at 8 and 12. The read status is not looked at, so a bad face address does
            // not stop the style from being set.
            NXSKovara2::ReadString(pContext, Address{nsl::GetU32(pStyle + 8), nsl::GetU32(pStyle + 12)}, 2, strFace);
            KGLFontStyle style;
            style.styles = nsl::GetU32(pStyle);
            style.size = static_cast<int32_t>(nsl::GetU32(pStyle + 4));
            // Borrows the local string's text, which is enough because CreateFont copies the face
            // before it returns.
            style.face = strFace.GetTerminatedText();
            NXSKovara2::SetInt32(pContext, pSelf->CreateFont(style));
            return nullptr;
        });
}

const wchar_t *nxs_nakedcall_KovaraGL_Font_GetMetrics(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = NXSKovara2::ThisPointerText(L"Font::GetMetrics");
    static constexpr auto s_textMetrics = NXSKovara2::PointerText(L"metrics", L"Font::GetMetrics");
    // Looks for the engine class and not FontObject, so whatever object casts to KGLFont can be
    // measured.
    return NXSKovara2::MethodNative<KGLFont>(
        pContext, pArguments, s_textThis.Text(), [&](KGLFont *pSelf, const NativeCallArgs &args) -> const wchar_t * {
            uint8_t *pRecord =
                static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(3), MetricsBytes));
            if (pRecord == nullptr)
                return s_textMetrics.Text();
            // A buffer that does not hold its size is none: the engine fills only
            // the metrics then.
            uint32_t nBytes = args.UInt32(2);
            uint8_t *pImage = static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), nBytes));
            if (pImage == nullptr)
                nBytes = 0;
            KGLGlyphMetrics metrics;
            // The caller's values go in first, so the engine sees them and fields it does not set
            // go back unchanged. The local copy also means the VM record need not be aligned.
            std::memcpy(&metrics, pRecord, sizeof(metrics));
            // The character is cut to its low 16 bits, so an argument of 0x10041 draws 0x0041.
            const int nStatus =
                pSelf->DrawGlyph(pImage, nBytes, &metrics, static_cast<wchar_t>(args.UInt32(4) & 0xFFFF));
            // Walks the structure as an array of ten 32-bit words starting at sourceInfo. This
            // holds only while sourceInfo is the first field and the others follow it without
            // gaps, so a field added or widened must be matched here and in MetricsBytes. The
            // record is written back whatever the status.
            const int32_t *pWords = &metrics.sourceInfo;
            for (uint32_t i = 0; i < MetricsBytes / 4; ++i)
                nsl::PutU32(pRecord + 4 * i, static_cast<uint32_t>(pWords[i]));
            NXSKovara2::SetInt32(pContext, nStatus);
            return nullptr;
        });
}

const wchar_t *nxs_nakedcall_KovaraGL_UI_Clipboard_HasPlaneText(Context *pContext, void *)
{
    NXSKovara2::SetBool(pContext, KovaraGL::UI::Clipboard::HasPlaneText());
    return nullptr;
}

const wchar_t *nxs_nakedcall_KovaraGL_UI_Clipboard_GetPlaneText(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::PointerText(L"strText", L"UI::Clipboard::GetPlaneText");
    const NativeCallArgs args(pArguments);
    const Address record = args.Address(0);
    NXSKovara2::StandardVM *pVM = NXSKovara2::AsStandardVM(pContext->m_pVM);
    // Unlike EnumerateFonts, a VM that is not a standard one gets the pointer text here, since
    // without it there is no way to store the string.
    if (NXSKovara2::TranslateArgument(pContext, record, 16) == nullptr || pVM == nullptr)
        return s_text.Text();
    KSystem::KString strText;
    // True needs both steps: the clipboard gave text and the VM took it. When the clipboard read
    // fails the store is skipped and the record keeps its old contents.
    const bool bRead = KovaraGL::UI::Clipboard::GetPlaneText(strText) &&
                       pVM->StoreVMString(pContext, record, strText.GetBuffer(), strText.GetLength()) == 0;
    NXSKovara2::SetBool(pContext, bRead);
    return nullptr;
}

const wchar_t *nxs_nakedcall_KovaraGL_UI_Clipboard_SetPlaneText(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::PointerText(L"pszText", L"UI::Clipboard::SetPlaneText");
    const NativeCallArgs args(pArguments);
    KSystem::KString strText;
    // Any outcome other than a complete read is an error here, while Font::SetStyle falls back to
    // an empty face.
    if (NXSKovara2::ReadString(pContext, args.Address(1), 2, strText) != NXSKovara2::stringRead)
        return s_text.Text();
    NXSKovara2::SetBool(pContext, KovaraGL::UI::Clipboard::SetPlaneText(strText.GetTerminatedText()));
    return nullptr;
}

const wchar_t *nxs_nakedcall_KovaraGL_UI_JoyStick_BeginCapture(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"JoyStick::BeginCapture");
    return NXSKovara2::MethodNative<JoyStickObject>(
        pContext, pArguments, s_text.Text(), [&](JoyStickObject *pSelf, const NativeCallArgs &args) -> const wchar_t * {
            // A handle that does not resolve is not an error text: the null window reaches
            // JoyStickObject::BeginCapture, which clears the recorded handle and gives 1.
            auto window = WindowArgument(pContext, args, 1);
            NXSKovara2::SetInt32(pContext, pSelf->BeginCapture(window.Get(), args.UInt32(2)));
            return nullptr;
        });
}

const wchar_t *nxs_nakedcall_KovaraGL_UI_JoyStick_WaitReadyCapture(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"JoyStick::WaitReadyCapture");
    return NXSKovara2::MethodNative<JoyStickObject>(
        pContext, pArguments, s_text.Text(), [&](JoyStickObject *pSelf, const NativeCallArgs &args) -> const wchar_t * {
            NXSKovara2::SetInt32(pContext, pSelf->WaitReadyCapture(args.Int64(1)));
            return nullptr;
        });
}

const wchar_t *nxs_nakedcall_KovaraGL_UI_JoyStick_ReleaseCapture(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"JoyStick::ReleaseCapture");
    return NXSKovara2::MethodNative<JoyStickObject>(
        pContext, pArguments, s_text.Text(), [&](JoyStickObject *pSelf, const NativeCallArgs &args) -> const wchar_t * {
            auto window = WindowArgument(pContext, args, 1);
            // A window that does not resolve is passed on as null; the recorded handle is cleared
            // all the same.
            NXSKovara2::SetInt32(pContext, pSelf->ReleaseCapture(window.Get()));
            return nullptr;
        });
}

const wchar_t *nxs_nakedcall_KovaraGL_UI_JoyStick_PollJoyStick(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = NXSKovara2::ThisPointerText(L"JoyStick::PollJoyStick");
    static constexpr auto s_textState = NXSKovara2::PointerText(L"joyState", L"JoyStick::PollJoyStick");
    return NXSKovara2::MethodNative<JoyStickObject>(
        pContext, pArguments, s_textThis.Text(),
        [&](JoyStickObject *pSelf, const NativeCallArgs &args) -> const wchar_t * {
            uint8_t *pState =
                static_cast<uint8_t *>(NXSKovara2::TranslateArgument(pContext, args.Address(1), JoyStateBytes));
            if (pState == nullptr)
                return s_textState.Text();
            // The engine works on an aligned local copy that starts with the caller's values, and
            // the copy goes back whatever the result. Both copies move raw bytes, so the
            // structure's size and field order must stay those of the 56-byte VM record.
            KovaraGL::UI::KGLJoyStickState state;
            std::memcpy(&state, pState, sizeof(state));
            const int nResult = pSelf->PollJoyStick(&state, args.UInt32(2));
            std::memcpy(pState, &state, sizeof(state));
            NXSKovara2::SetInt32(pContext, nResult);
            return nullptr;
        });
}

const wchar_t *nxs_nakedcall_KovaraGL_UI_Vibrator_SetPattern(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = NXSKovara2::ThisPointerText(L"Vibrator::SetPattern");
    static constexpr auto s_textPattern = NXSKovara2::JoinNativeText(L"invalid pointer for Vibrator::SetPattern");
    return NXSKovara2::MethodNative<KGLVibrator>(
        pContext, pArguments, s_textThis.Text(),
        [&](KGLVibrator *pSelf, const NativeCallArgs &args) -> const wchar_t * {
            const Address pattern = args.Address(1);
            const uint32_t nCount = args.UInt32(2);
            const void *pValues = NXSKovara2::TranslateArray(pContext, pattern, nCount, 4);
            // Only a non-null address with a non-zero count that does not translate is an error. A
            // null address or a count of 0 is let through, and a null address is then passed on as
            // an empty pattern.
            if (pValues == nullptr && nCount != 0 && !NXSKovara2::IsNullAddress(pattern))
                return s_textPattern.Text();
            // The values copied out unit by unit: VM memory need not be aligned.
            KSystem::KArray<uint32_t> values;
            // With a count of 3 this reads the words at offsets 0, 4 and 8.
            if (pValues != nullptr)
                for (uint32_t i = 0; i < nCount; ++i)
                    values.Add(nsl::GetU32(static_cast<const uint8_t *>(pValues) + 4 * i));
            // The pointer and the count are chosen by the same test, so the engine never gets a
            // count without values. The array is local and ends with this call.
            pSelf->SetPattern(pValues != nullptr ? values.GetBuffer() : nullptr, pValues != nullptr ? nCount : 0,
                              args.Bool(3) ? 1 : 0, args.Int32(4));
            return nullptr;
        });
}

const wchar_t *nxs_nakedcall_KovaraGL_UI_Vibrator_Start(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"Vibrator::Start");
    return NXSKovara2::MethodNative<KGLVibrator>(pContext, pArguments, s_text.Text(),
                                                 [&](KGLVibrator *pSelf, const NativeCallArgs &) -> const wchar_t * {
                                                     NXSKovara2::SetInt32(pContext, pSelf->Start());
                                                     return nullptr;
                                                 });
}

const wchar_t *nxs_nakedcall_KovaraGL_UI_Vibrator_Stop(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"Vibrator::Stop");
    return NXSKovara2::MethodNative<KGLVibrator>(pContext, pArguments, s_text.Text(),
                                                 [&](KGLVibrator *pSelf, const NativeCallArgs &) -> const wchar_t * {
                                                     // Stop has no status to hand back, so the context's
                                                     // result is not set.
                                                     pSelf->Stop();
                                                     return nullptr;
                                                 });
}

const wchar_t *nxs_nakedcall_KovaraGL_UI_Vibrator_IsInstalled(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"Vibrator::IsInstalled");
    return NXSKovara2::MethodNative<KGLVibrator>(pContext, pArguments, s_text.Text(),
                                                 [&](KGLVibrator *pSelf, const NativeCallArgs &) -> const wchar_t * {
                                                     NXSKovara2::SetBool(pContext, pSelf->IsInstalled());
                                                     return nullptr;
                                                 });
}

// The new font has no style set. If it is saved before a style is given, the set flag is written
// as 0 and a restore selects nothing.
NXSKovara2::Object *nxs_new_object_KovaraGL_Font(Context *, int)
{
    return new FontObject();
}

// A new joystick has handle 0, so AttachVM does nothing for it until BeginCapture or RestoreState
// has recorded a window.
NXSKovara2::Object *nxs_new_object_KovaraGL_UI_JoyStick(Context *, int)
{
    return new JoyStickObject();
}

NXSKovara2::Object *nxs_new_object_KovaraGL_UI_Vibrator(Context *, int)
{
    return new NXSKovara2::VibratorObject();
}
