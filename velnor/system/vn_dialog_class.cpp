/*
 * Binds the script class Dialog and its nested ElementInfo to the engine's modal dialog. The
 * constructor attaches a VNDialogWindow to the script object, and the instance methods fetch that
 * window back from this before they forward the call to it or to its KCustomDialog. Elements
 * travel as ElementInfo records whose members are read and written by name, so the names have to
 * agree between the prototype, the constructor and the reader. The message box and the choosers
 * are static: they need no dialog object and take their owner window from an argument.
 */
#include "velnor/vn_internal.h"
#include "velnor/system/vn_dialog_class.h"

#include "velnor/system/vn_dialog_window.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_window_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_object_classes.h"
#include "win32/kovara/ksys_browse_dialog.h"
#include "win32/kovara/ksys_message_box.h"

#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNDialogClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNDialogClass::ElementInfoClass, Velnor::VNClass)

namespace Velnor {

namespace {

typedef KSystem::KCustomDialog::ItemInfo ItemInfo;

// Turns a null text pointer into an empty string, so the engine calls below get a readable
// pointer. The text still belongs to str, which therefore has to outlive every use of the result.
const wchar_t *TextOf(KSystem::KString &str)
{
    const wchar_t *pwsz = str.GetTerminatedText();
    return pwsz != nullptr ? pwsz : L"";
}

// A text argument, or null when it is missing or null.
const wchar_t *OptionalText(const VNContext::KArgList &arguments, uint32_t nIndex, KSystem::KString &strText)
{
    // Tested before the text is read: the L"" default below would turn a missing argument into an
    // empty text, and the caller could no longer tell the two apart.
    if (arguments.GetObjectAt(nIndex) == nullptr)
        return nullptr;
    arguments.GetStringAt(strText, nIndex, L"");
    return TextOf(strText);
}

// Gives the instance methods their window. A mismatch is raised only while no other exception is
// pending, so the first error is kept. A null result means the method has to return at once
// without touching its arguments further.
VNDialogWindow *DialogOf(VNContext *pContext, VNObject *pThis)
{
    VNDialogWindow *pWindow = VNDialogClass::GetDialogWindow(pThis);
    if (pWindow == nullptr && !pContext->HasException())
        VNNativeObject::RaiseThisMismatch(pContext, L"Dialog");
    return pWindow;
}

// The dialog window of this, with the element id of the first argument;
// null, after raising, when this holds no dialog.
VNDialogWindow *DialogAndId(VNContext *pContext, VNObject *pThis, const VNContext::KArgList &arguments,
                            KSystem::KString &strId)
{
    VNDialogWindow *pWindow = DialogOf(pContext, pThis);
    if (pWindow != nullptr)
        arguments.GetStringAt(strId, 0, L"");
    return pWindow;
}

// Dialog ---------------------------------------------------------------------------------------

VNObject *InitNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNNativeObject *pNative = VNNativeObject::GetConstructedThis(pContext, pThis, L"Dialog");
    if (pNative != nullptr)
    {
        // The window is given the script object as well, because its handlers are later called on
        // that object by name.
        VNDialogWindow *pWindow = new VNDialogWindow(pContext->GetVirtualMachine(), pNative);
        // VNDialogWindow has more than one base, so the cast names the KGLWindow part as the one
        // to attach. GetDialogWindow gets from there back to the VNDialogWindow with a TypedCast.
        pNative->AttachObject(static_cast<KovaraGL::KGLWindow *>(pWindow));
    }
    return nullptr;
}

// Flattens the script's array of ElementInfo records into one ItemInfo per element, at the same
// index. A null list counts as empty, so SetItems still runs, with a count of 0. A null element
// keeps its place as a zeroed item with empty texts; its type is then 0, the value of itemNull.
VNObject *SetCustomItemsNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                               uint32_t nArguments)
{
    VNDialogWindow *pWindow = DialogOf(pContext, pThis);
    if (pWindow == nullptr)
        return nullptr;
    VNObject *pList = VNContext::KArgList(ppArguments, nArguments).GetObjectAt(0);
    const uint32_t nCount = pList != nullptr ? pList->GetElementCount() : 0;
    // The texts live here until the dialog has copied them.
    std::vector<KSystem::KString> names(nCount), texts(nCount);
    std::vector<ItemInfo> items(nCount);
    for (uint32_t i = 0; i < nCount; i++)
    {
        ItemInfo &info = items[i];
        info = ItemInfo{};
        VNObject *pElement = pList->GetElementAt(pContext, i);
        VNObject *pRecord = pElement != nullptr ? pElement->Dereference() : nullptr;
        if (pRecord != nullptr)
        {
            pRecord->GetStringMember(names[i], pContext, L"strID", L"");
            info.m_nType = (int)pRecord->GetIntegerMember(pContext, L"type", 0);
            info.m_nFlags = (uint32_t)pRecord->GetIntegerMember(pContext, L"nFlags", 0);
            // The script and engine names differ here: optFlags fills m_nStyle and nMinWidth fills
            // m_nWidth. VNDialogWindow::OnItemCallback applies the same pairs in the other
            // direction, so a change to one side needs the same change there.
            info.m_nStyle = (uint32_t)pRecord->GetIntegerMember(pContext, L"optFlags", 0);
            info.m_nWidth = (int)pRecord->GetIntegerMember(pContext, L"nMinWidth", 0);
            pRecord->GetStringMember(texts[i], pContext, L"strText", L"");
            info.m_nValue = (int)pRecord->GetIntegerMember(pContext, L"nValue", 0);
            info.m_nMinimum = (int)pRecord->GetIntegerMember(pContext, L"minRange", 0);
            info.m_nMaximum = (int)pRecord->GetIntegerMember(pContext, L"maxRange", 0);
        }
        // pRecord was reached through pElement, so the element is released only after the last
        // member has been read.
        pContext->ReleaseObject(pElement);
        // These pointers lead into names[i] and texts[i]. Both vectors got their full size before
        // the loop; growing them here could move the strings and leave earlier items with dangling
        // pointers.
        info.m_pwszName = TextOf(names[i]);
        info.m_pwszText = TextOf(texts[i]);
    }
    // The window adds its own callback to each item, which is how item events find their way back
    // to the script's onItemCallback.
    pWindow->SetItems(items.data(), (int)nCount);
    return nullptr;
}

// Answers true whenever this holds a dialog, whatever the caption; a missing caption sets an empty
// one. Without a dialog the result is null and an exception is pending.
VNObject *SetCaptionNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNDialogWindow *pWindow = DialogOf(pContext, pThis);
    if (pWindow == nullptr)
        return nullptr;
    KSystem::KString strCaption;
    VNContext::KArgList(ppArguments, nArguments).GetStringAt(strCaption, 0, L"");
    pWindow->GetDialog().SetCaption(TextOf(strCaption));
    return pContext->NewBoolean(true);
}

// Returns to the script only when the dialog's run is over. The calling context goes along so that
// a stop of the calling script can also end the dialog. The parent is the second argument and
// helps decide which thread the dialog runs on.
VNObject *DoModalNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNDialogWindow *pWindow = DialogOf(pContext, pThis);
    if (pWindow == nullptr)
        return nullptr;
    VNContext::KArgList arguments(ppArguments, nArguments);
    KovaraGL::KGLAbstractWindow *pParent = VNWindowClass::GetWindow(arguments.GetObjectAt(1));
    return pContext->NewInteger(pWindow->DoModal(pContext, pParent), VNInteger::kindInt32);
}

// Looks the element up by the id in the first argument and hands the engine's number back as a
// 32-bit integer. A missing id is looked up as an empty text.
VNObject *GetInputIntegerNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                                uint32_t nArguments)
{
    KSystem::KString strId;
    VNDialogWindow *pWindow = DialogAndId(pContext, pThis, VNContext::KArgList(ppArguments, nArguments), strId);
    if (pWindow == nullptr)
        return nullptr;
    return pContext->NewInteger(pWindow->GetDialog().GetItemInteger(TextOf(strId)), VNInteger::kindInt32);
}

VNObject *GetInputStringNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                               uint32_t nArguments)
{
    KSystem::KString strId;
    VNDialogWindow *pWindow = DialogAndId(pContext, pThis, VNContext::KArgList(ppArguments, nArguments), strId);
    if (pWindow == nullptr)
        return nullptr;
    const wchar_t *pwszText = pWindow->GetDialog().GetItemText(TextOf(strId));
    // A null text from the engine becomes a null result, so a script can tell it from an element
    // whose text is empty.
    return pwszText != nullptr ? pContext->NewString(pwszText) : nullptr;
}

// Takes the argument list as a named variable because it is used twice: DialogAndId reads the id
// at index 0, and the value is read at index 1, with 0 standing in for a missing one.
VNObject *SetItemIntegerNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                               uint32_t nArguments)
{
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strId;
    VNDialogWindow *pWindow = DialogAndId(pContext, pThis, arguments, strId);
    if (pWindow == nullptr)
        return nullptr;
    pWindow->GetDialog().SetItemInteger(TextOf(strId), arguments.GetIntegerAt(1, 0));
    return nullptr;
}

// Like the integer setter, but a missing second argument sets an empty text. Both strings are
// locals that live until SetItemText has returned.
VNObject *SetItemStringNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments,
                              uint32_t nArguments)
{
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strId, strText;
    VNDialogWindow *pWindow = DialogAndId(pContext, pThis, arguments, strId);
    if (pWindow == nullptr)
        return nullptr;
    arguments.GetStringAt(strText, 1, L"");
    pWindow->GetDialog().SetItemText(TextOf(strId), TextOf(strText));
    return nullptr;
}

VNObject *EnableItemNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strId;
    VNDialogWindow *pWindow = DialogAndId(pContext, pThis, arguments, strId);
    if (pWindow == nullptr)
        return nullptr;
    // The default is false, so a call without the second argument disables the element.
    pWindow->GetDialog().EnableItem(TextOf(strId), arguments.GetBooleanAt(1, false));
    return nullptr;
}

// Asks the running dialog to end with the script's result code, 0 when none is given. A dialog
// ended by a stop of the script gets 1 instead, so a script that needs to tell the two apart
// should not use 1 for its own purposes.
VNObject *EndDialogNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNDialogWindow *pWindow = DialogOf(pContext, pThis);
    if (pWindow != nullptr)
        pWindow->GetDialog().EndDialog(VNContext::KArgList(ppArguments, nArguments).GetIntegerAt(0, 0));
    return nullptr;
}

// The handlers scripts override; as they stand they do nothing.
VNObject *NothingNative(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return nullptr;
}

VNObject *FalseNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    return pContext->NewBoolean(false);
}

// The static members -----------------------------------------------------------------------------

VNObject *MessageBoxNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strText, strCaption;
    arguments.GetStringAt(strText, 0, L"");
    // Stays null for a missing or null caption, which leaves that case to ShowMessageBox instead
    // of showing an empty caption.
    const wchar_t *pwszCaption = OptionalText(arguments, 1, strCaption);
    const int nStyle = arguments.GetIntegerAt(2, KSystem::boxOK);
    KovaraGL::KGLAbstractWindow *pOwner = VNWindowClass::GetWindow(arguments.GetObjectAt(3));
    // The engine's number goes to the script unchanged, so the msgboxResult constants below have
    // to carry the values that ShowMessageBox returns.
    return pContext->NewInteger(KSystem::ShowMessageBox(TextOf(strText), pwszCaption, nStyle, pOwner),
                                VNInteger::kindInt32);
}

// Writes the chosen path into the String passed first (emptied when none
// was chosen); the result 0 when one was chosen, else 1.
VNObject *ChooserResult(VNContext *pContext, VNObject *pTarget, int nResult, KSystem::KString &strPath)
{
    // SetString changes the object the script passed in, which is how a function with an int
    // result also delivers a path. With a null target only the number comes back.
    if (pTarget != nullptr)
        pTarget->SetString(nResult == 0 ? TextOf(strPath) : L"");
    // Every nonzero engine result is folded into 1, so a script cannot tell a cancelled chooser
    // from a failed one.
    return pContext->NewInteger(nResult == 0 ? 0 : 1, VNInteger::kindInt32);
}

// Runs the folder chooser and leaves the path and result to ChooserResult. The indices follow the
// declared parameter list, where nFlags stands at 3; that is why the parent window is read at 4.
VNObject *BrowseDirectoryNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strCaption, strInitial, strPath;
    const wchar_t *pwszCaption = OptionalText(arguments, 1, strCaption);
    const wchar_t *pwszInitial = OptionalText(arguments, 2, strInitial);
    KovaraGL::KGLAbstractWindow *pOwner = VNWindowClass::GetWindow(arguments.GetObjectAt(4));
    const int nResult = KSystem::BrowseFolder(strPath, pwszCaption, pwszInitial, pOwner);
    return ChooserResult(pContext, arguments.GetObjectAt(0), nResult, strPath);
}

// One chooser filter from a pattern text: each pattern ("*.txt" or "txt")
// becomes its extension, so the engine's filter list makes "*.txt" of it
// again.
KSystem::KString ExtensionsOf(KSystem::KString &strPatterns)
{
    // For "*.txt;doc" the loop skips "*.", copies "txt" and the semicolon, finds no "*." before
    // "doc" and copies that as it is: the output is "txt;doc".
    const wchar_t *pwsz = TextOf(strPatterns);
    KSystem::KString strOutput;
    bool bStart = true;
    for (; *pwsz != 0; pwsz++)
    {
        // Looked for only at the start of a pattern, so a later "*." inside the same pattern
        // stays: "*.a*.b" becomes "a*.b".
        if (bStart && pwsz[0] == L'*' && pwsz[1] == L'.')
            pwsz += 2;
        // The skip can land on the terminator when the text ends in "*.". Without this test the
        // terminator would be appended and the loop's increment would step past the end of the
        // text.
        if (*pwsz == 0)
            break;
        bStart = *pwsz == L';';
        strOutput.AppendChar(*pwsz);
    }
    return strOutput;
}

// One body serves both file choosers; bSave merely selects the engine call at the end. Reading the
// arguments, building the filters and reporting the result are therefore the same for opening and
// saving.
template <bool bSave>
VNObject *BrowseFileNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strCaption, strInitial, strPath;
    const wchar_t *pwszCaption = OptionalText(arguments, 1, strCaption);
    const wchar_t *pwszInitial = OptionalText(arguments, 2, strInitial);
    // The filter texts in pairs: a description, then its patterns; an odd
    // last text is ignored.
    VNObject *pList = arguments.GetObjectAt(3);
    const uint32_t nPairs = pList != nullptr ? pList->GetElementCount() / 2 : 0;
    // Pair i takes the slots 2 * i for its description and 2 * i + 1 for its patterns. A list of 5
    // texts gives 5 / 2 = 2 pairs and 4 slots, so the fifth text is not read.
    std::vector<KSystem::KString> texts(nPairs * 2);
    std::vector<KSystem::FileFilter> filters;
    for (uint32_t i = 0; i < nPairs; i++)
    {
        pList->GetStringElement(texts[2 * i], pContext, 2 * i, L"");
        KSystem::KString strPatterns;
        pList->GetStringElement(strPatterns, pContext, 2 * i + 1, L"");
        texts[2 * i + 1] = ExtensionsOf(strPatterns);
    }
    // A second pass, because the filters hold bare pointers into texts. They are taken once all
    // strings have their final content, and texts has to stay alive until the chooser returns.
    for (uint32_t i = 0; i < nPairs; i++)
        filters.push_back(KSystem::FileFilter{TextOf(texts[2 * i]), TextOf(texts[2 * i + 1])});
    // The chooser receives no count, so this pair of null pointers marks the end of the array.
    filters.push_back(KSystem::FileFilter{nullptr, nullptr});
    // A null list passes no filter array at all, while an empty list passes an array holding just
    // the end mark.
    const KSystem::FileFilter *pFilters = pList != nullptr ? filters.data() : nullptr;
    KovaraGL::KGLAbstractWindow *pOwner = VNWindowClass::GetWindow(arguments.GetObjectAt(5));
    const int nResult = bSave ? KSystem::BrowseSaveFile(strPath, pwszCaption, pwszInitial, pFilters, pOwner)
                              : KSystem::BrowseOpenFile(strPath, pwszCaption, pwszInitial, pFilters, pOwner);
    return ChooserResult(pContext, arguments.GetObjectAt(0), nResult, strPath);
}

// ElementInfo ---------------------------------------------------------------------------------

VNObject *InitInfoNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNObject *pRecord = pThis != nullptr ? pThis->Dereference() : nullptr;
    if (pRecord == nullptr)
        return nullptr;
    VNContext::KArgList arguments(ppArguments, nArguments);
    static const wchar_t *const s_apNames[] = {L"strID",   L"type",   L"nFlags",   L"optFlags", L"nMinWidth",
                                               L"strText", L"nValue", L"minRange", L"maxRange"};
    for (uint32_t i = 0; i < 9; i++)
    {
        // Positions 0 and 5, strID and strText, are the two texts; the other seven are integers.
        if (i == 0 || i == 5)
        {
            KSystem::KString strText;
            arguments.GetStringAt(strText, i, L"");
            pRecord->SetStringMember(pContext, s_apNames[i], TextOf(strText));
        }
        else
        {
            // Arguments left out are written as 0. ElementInfo("ok", 3) gives strID "ok" and type
            // 3, the value of itemButton, with empty text and zeros elsewhere.
            pRecord->SetIntegerMember(pContext, s_apNames[i], arguments.GetIntegerAt(i, 0));
        }
    }
    return nullptr;
}

// The names scripts use for styles, results, element types and flags. The flag values are single
// bits, except for the button kind: flagMaskTypeButton covers a two-bit field with the values
// 0x100, 0x200 and 0x300. It has to be masked and compared whole. For nFlags 0x301, 0x301 & 0x300
// is 0x300, a neutral button, whereas testing bit 0x100 alone would take it for a positive one.
const struct
{
    const wchar_t *m_pwszName;
    int64_t m_nValue;
} s_aConstants[] = {
    {L"msgboxStyleOk", 0},
    {L"msgboxStyleOkCancel", 1},
    {L"msgboxStyleYesNo", 2},
    {L"msgboxStyleYesNoCancel", 3},
    {L"msgboxStyleRetryCancel", 4},
    {L"msgboxStyleAbortRetryIgnore", 5},
    {L"msgboxResultOk", 0},
    {L"msgboxResultCancel", 1},
    {L"msgboxResultYes", 2},
    {L"msgboxResultNo", 3},
    {L"msgboxResultRetry", 4},
    {L"msgboxResultAbort", 5},
    {L"msgboxResultIgnore", 6},
    {L"msgboxResultUser", 7},
    {L"editboxStyleMultiLine", 1},
    {L"editboxStyleNumber", 2},
    {L"editboxStylePassword", 4},
    {L"itemNull", 0},
    {L"itemText", 1},
    {L"itemEdit", 2},
    {L"itemButton", 3},
    {L"itemCheck", 4},
    {L"itemRadio", 5},
    {L"itemGroupBox", 6},
    {L"itemProgress", 7},
    {L"itemScroll", 8},
    {L"itemDropDownList", 9},
    {L"flagEndOfLine", 0x1},
    {L"flagEndOfRadio", 0x2},
    {L"flagEndOfGroupBox", 0x4},
    {L"flagLineCenter", 0x8},
    {L"flagLineRight", 0x10},
    {L"flagFullWidth", 0x20},
    {L"flagMaskTypeButton", 0x300},
    {L"flagPositiveButton", 0x100},
    {L"flagNegativeButton", 0x200},
    {L"flagNeutralButton", 0x300},
    {L"flagMinWidth", 0x400},
    {L"flagArrangeCol1", 0x1000},
    {L"flagArrangeCol2", 0x2000},
    {L"flagArrangeCol3", 0x4000},
    {L"flagArrangeCol4", 0x8000},
};

// The row of null pointers ends the table, since AddNativeMethod is given no count. Rows have no
// column for method flags, so the two getters marked flagConst are registered one by one in
// DefineMembers.
const VNNativeMethodEntry s_aSetUpMembers[] = {
    {L"setCustomItems", nullptr, L"Dialog.ElementInfo[] elements", &SetCustomItemsNative},
    {L"setCaption", L"boolean", L"String strCaption", &SetCaptionNative},
    {L"doModal", L"int", L"long nFlags = 0, Window wndParent = null", &DoModalNative},
    {nullptr, nullptr, nullptr, nullptr},
};

// The on... rows give scripts something to override. VNDialogWindow calls these handlers by name,
// so a name changed here has to change there too.
const VNNativeMethodEntry s_aMethods[] = {
    {L"setItemIntegerAs", nullptr, L"String id, int nValue", &SetItemIntegerNative},
    {L"setItemStringAs", nullptr, L"String id, String strText", &SetItemStringNative},
    {L"enableItemAs", nullptr, L"String id, boolean fEnable", &EnableItemNative},
    {L"endDialog", nullptr, L"int nResultCode", &EndDialogNative},
    {L"onInitDialog", nullptr, L"", &NothingNative},
    {L"onCancel", L"boolean", L"", &FalseNative},
    {L"onItemCallback", L"boolean", L"Dialog.ElementInfo item, int code", &FalseNative},
    {nullptr, nullptr, nullptr, nullptr},
};

// Shared by browseOpenFile and browseSaveFile. BrowseFileNative reads its arguments by position in
// this list, from 0 for strFilePath to 5 for wndParent, so a parameter inserted here shifts the
// indices there.
const wchar_t s_szFileParameters[] = L"String strFilePath, String strCaption = null, String strInitDir = null, "
                                     L"String[] strFileFilters = null, int nFlags = 0, Window wndParent = null";

} // namespace

// ElementInfo ------------------------------------------------------------------------------------

VNDialogClass::ElementInfoClass::ElementInfoClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"ElementInfo", 0) {}

VNDialogClass::ElementInfoClass::~ElementInfoClass() {}

// Puts the nine members on a prototype with empty texts and zeros, then adds two constructors. The
// one without parameters does nothing, so its record shows the prototype's values;
// VNDialogWindow::OnItemCallback creates its records without arguments and fills the members
// itself.
void VNDialogClass::ElementInfoClass::DefineMembers(VNContext *pContext)
{
    VNGenericObject *pPrototype = new VNGenericObject(this);
    pPrototype->DefineStringConstant(pContext, L"strID", L"", 0);
    pPrototype->DefineIntegerConstant(pContext, L"type", 0, 0);
    pPrototype->DefineIntegerConstant(pContext, L"nFlags", 0, 0);
    pPrototype->DefineIntegerConstant(pContext, L"optFlags", 0, 0);
    pPrototype->DefineIntegerConstant(pContext, L"nMinWidth", 0, 0);
    pPrototype->DefineStringConstant(pContext, L"strText", L"", 0);
    pPrototype->DefineIntegerConstant(pContext, L"nValue", 0, 0);
    pPrototype->DefineIntegerConstant(pContext, L"minRange", 0, 0);
    pPrototype->DefineIntegerConstant(pContext, L"maxRange", 0, 0);
    SetPrototypeInstance(pPrototype);
    AddDirectMethod(this, pContext, L"<init>", L"", &NothingNative);
    AddDirectMethod(this, pContext, L"<init>",
                    L"String id, int type, int nFlags = 0, int optFlags = 0, int nMinWidth = 0, "
                    L"String strText = null, int nValue = 0, int minRange = 0, int maxRange = 0",
                    &InitInfoNative);
}

// Dialog -----------------------------------------------------------------------------------------

VNDialogClass::VNDialogClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"Dialog", 0) {}

VNDialogClass::~VNDialogClass() {}

// Sets Window as the base before VNClass::Define runs, so the base is in place while the class is
// being defined. If Window is not found, or the lookup yields this very class, no base is set here
// and the definition goes on.
void VNDialogClass::Define(VNContext *pContext)
{
    VNClass *pBase = pContext != nullptr ? pContext->FindClass(L"Window") : nullptr;
    if (pBase != nullptr && pBase != this)
        SetBaseClass(pContext, pBase);
    VNClass::Define(pContext);
}

// Registers what scripts see of Dialog: the nested ElementInfo class, the constants, the instance
// methods and the static functions. Each parameter text has to fit the argument positions read by
// the native function registered with it.
void VNDialogClass::DefineMembers(VNContext *pContext)
{
    // The prototype is created with a null native object; a VNDialogWindow is attached when <init>
    // runs on an instance.
    SetPrototypeInstance(new VNNativeObject(nullptr, this));
    VNClass *pMeta = pContext != nullptr ? pContext->GetClassAt(VNContext::classClass) : nullptr;
    ElementInfoClass *pElementInfo = new ElementInfoClass(pMeta);
    // The nested class is entered as a member of Dialog before its own members are defined.
    // DefineMember's return value is not needed and is released straight away.
    pContext->ReleaseObject(DefineMember(pContext, L"ElementInfo", pElementInfo));
    pElementInfo->Define(pContext);
    for (const auto &constant : s_aConstants)
        DefineIntegerConstant(pContext, constant.m_pwszName, constant.m_nValue, attrConstant);
    AddDirectMethod(this, pContext, L"<init>", L"", &InitNative);
    AddNativeMethod(pContext, nullptr, s_aSetUpMembers);
    AddNativeMethod(pContext, nullptr, L"getInputIntegerAs", L"int", L"String id", &GetInputIntegerNative,
                    VNFunctionPrototype::flagConst);
    AddNativeMethod(pContext, nullptr, L"getInputStringAs", L"String", L"String id", &GetInputStringNative,
                    VNFunctionPrototype::flagConst);
    AddNativeMethod(pContext, nullptr, s_aMethods);
    // The default for styles refers to a constant by name, so renaming msgboxStyleOk in the table
    // means changing this text as well.
    DefineNativeFunction(pContext, nullptr, L"messageBox", L"int",
                         L"String msg, String caption = null, int styles = Dialog.msgboxStyleOk, "
                         L"Window wndParent = null",
                         &MessageBoxNative);
    DefineNativeFunction(pContext, nullptr, L"browseDirectory", L"int",
                         L"String strDirPath, String strCaption = null, String strInitDir = null, int nFlags = 0, "
                         L"Window wndParent = null",
                         &BrowseDirectoryNative);
    DefineNativeFunction(pContext, nullptr, L"browseOpenFile", L"int", s_szFileParameters, &BrowseFileNative<false>);
    DefineNativeFunction(pContext, nullptr, L"browseSaveFile", L"int", s_szFileParameters, &BrowseFileNative<true>);
}

// Judges by the runtime type of the engine object, so a window of another kind is not accepted as
// a Dialog although Dialog is based on Window.
bool VNDialogClass::IsNativeOfClass(NSLObject *pObject)
{
    return KSystem::TypedCast<VNDialogWindow>(pObject) != nullptr;
}

// Follows the value to its object, takes the attached engine object and keeps it only if it is a
// VNDialogWindow. No exception is raised here; DialogOf does that for the methods that need a
// dialog.
VNDialogWindow *VNDialogClass::GetDialogWindow(VNObject *pValue)
{
    return KSystem::TypedCast<VNDialogWindow>(
        VNNativeObject::GetNativeObject(pValue != nullptr ? pValue->Dereference() : nullptr));
}

} // namespace Velnor
