/*
 * Lets VM code run a progress dialog. ProgressiveDialogObject is the dialog as well as the VM
 * object, so the natives look it up as a KProgressiveDialog and call it with no wrapper state
 * between. MethodNative finds the dialog of the call, and the lambda given to it reads the
 * remaining argument slots, calls the dialog and stores the outcome as the VM's result. The
 * caption and message setters differ only in the member function, so they share TextNative.
 */
#include "win32/qvxxs/natives/nxs_progressive_dialog_object.h"

#include "common/kovaragl/kgl_abstract_window.h"
#include "common/qvxxs/natives/nxs_method_native.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/natives/nxs_shell_entries.h"

#include <new>

using NXSKovara2::NativeCallArgs;
using NXSKovara2Processor::Context;

// Both bases are named because the natives ask for the object as a KProgressiveDialog, not as
// ProgressiveDialogObject.
NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::ProgressiveDialogObject, NXSKovara2::Object, KSystem::KProgressiveDialog)

namespace NXSKovara2 {

ProgressiveDialogObject::ProgressiveDialogObject() {}

ProgressiveDialogObject::~ProgressiveDialogObject() {}

const wchar_t *ProgressiveDialogObject::GetVMClassName()
{
    return L"KSystem::ProgressiveDialog";
}

} // namespace NXSKovara2

namespace {

using Dialog = KSystem::KProgressiveDialog;

// A text argument: absent (null) when the address is 0 or does not read.
const wchar_t *TextArgument(Context *pContext, const NativeCallArgs &args, int k, KSystem::KString &strText)
{
    // The pointer returned belongs to strText, so the caller's string has to outlive its use.
    return NXSKovara2::ReadString(pContext, args.Address(k), 2, strText) == NXSKovara2::stringRead
               ? strText.GetTerminatedText()
               : nullptr;
}

// SetCaption or SetMessage with the text of slot 1: the dialog's status.
const wchar_t *TextNative(Context *pContext, void *pArguments, int (Dialog::*pfnSet)(const wchar_t *),
                          const wchar_t *pwszThisText)
{
    return NXSKovara2::MethodNative<Dialog>(
        pContext, pArguments, pwszThisText, [&](Dialog *pSelf, const NativeCallArgs &args) -> const wchar_t * {
            // Declared outside the call because the setter works on a pointer into it; it lives
            // until the setter has returned.
            KSystem::KString strText;
            NXSKovara2::SetInt32(pContext, (pSelf->*pfnSet)(TextArgument(pContext, args, 1, strText)));
            return nullptr;
        });
}

} // namespace

const wchar_t *nxs_nakedcall_KSystem_ProgressiveDialog_Create(Context *pContext, void *pArguments)
{
    // Static storage matters here: the text is handed on as a bare pointer, which has to stay
    // valid after the native has returned.
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"ProgressiveDialog::Create");
    return NXSKovara2::MethodNative<Dialog>(
        pContext, pArguments, s_text.Text(), [&](Dialog *pSelf, const NativeCallArgs &args) -> const wchar_t * {
            // An owner that does not resolve is no error: Open then gets a null window. The
            // reference stays in scope until Open has returned.
            auto owner = NXSKovara2::LookupObjectArgument<KovaraGL::KGLAbstractWindow>(pContext, args.Handle(2));
            NXSKovara2::SetInt32(pContext, pSelf->Open(owner.Get()));
            return nullptr;
        });
}

const wchar_t *nxs_nakedcall_KSystem_ProgressiveDialog_Close(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"ProgressiveDialog::Close");
    return NXSKovara2::MethodNative<Dialog>(pContext, pArguments, s_text.Text(),
                                            [&](Dialog *pSelf, const NativeCallArgs &) -> const wchar_t * {
                                                pSelf->Close();
                                                // The result is 0 whenever the dialog was found,
                                                // also when it was not open.
                                                NXSKovara2::SetInt32(pContext, 0);
                                                return nullptr;
                                            });
}

const wchar_t *nxs_nakedcall_KSystem_ProgressiveDialog_SetCaption(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"ProgressiveDialog::SetCaption");
    return TextNative(pContext, pArguments, &Dialog::SetCaption, s_text.Text());
}

const wchar_t *nxs_nakedcall_KSystem_ProgressiveDialog_SetMessage(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"ProgressiveDialog::SetMessage");
    return TextNative(pContext, pArguments, &Dialog::SetMessage, s_text.Text());
}

const wchar_t *nxs_nakedcall_KSystem_ProgressiveDialog_SetStatus(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"ProgressiveDialog::SetStatus");
    return NXSKovara2::MethodNative<Dialog>(
        pContext, pArguments, s_text.Text(), [&](Dialog *pSelf, const NativeCallArgs &args) -> const wchar_t * {
            // Both numbers go to the dialog as unsigned 32-bit values with no range check here; a
            // script's -1 arrives as 4294967295.
            NXSKovara2::SetInt32(pContext, pSelf->SetStatus(args.UInt32(1), args.UInt32(2)));
            return nullptr;
        });
}

const wchar_t *nxs_nakedcall_KSystem_ProgressiveDialog_IsCanceled(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"ProgressiveDialog::IsCanceled");
    return NXSKovara2::MethodNative<Dialog>(pContext, pArguments, s_text.Text(),
                                            [&](Dialog *pSelf, const NativeCallArgs &) -> const wchar_t * {
                                                NXSKovara2::SetBool(pContext, pSelf->IsCanceled());
                                                return nullptr;
                                            });
}

NXSKovara2::Object *nxs_new_object_KSystem_ProgressiveDialog(Context *, int)
{
    // The dialog is not opened here; VM code does that with Create. The caller takes over the new
    // object.
    return new NXSKovara2::ProgressiveDialogObject();
}
