// The six free natives of the shell and the standard dialogs: open a file
// or program with the shell's "open" verb, bring a window to the front, and
// ask the user for a folder, a file to open or save, or a line of text,
// answered through a VMString record.
//
// Texts and lists come from script memory and are read only inside their
// own blocks: a text whose terminator lies beyond its block is absent, and
// a filter list whose 0 entry lies beyond its block is an empty list.  The
// shell gets the texts as they are, never through a command interpreter.
#include "base/nsl_little_endian.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/natives/nxs_shell_entries.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "common/qvxxs/nxs_vm_string.h"
#include "win32/kovara/ksys_browse_dialog.h"
#include "win32/kovara/ksys_message_edit_box.h"
#include "win32/kovara/ksys_shell.h"

#include <deque>
#include <vector>

using NXSKovara2::Address;
using NXSKovara2::NativeCallArgs;
using NXSKovara2Processor::Context;

namespace {

enum : uint32_t
{
    EntryBytes = 8,
};

// A text argument: absent (null) when the address is 0 or the text does
// not read inside its block.
struct TextArgument
{
    TextArgument(Context *pContext, Address address)
        : m_bPresent(NXSKovara2::ReadString(pContext, address, 2, m_strText) == NXSKovara2::stringRead)
    {}
    const wchar_t *Get() { return m_bPresent ? m_strText.GetTerminatedText() : nullptr; }

    KSystem::KString m_strText;
    bool m_bPresent;
};

// The owner window of a reference slot; null (the engine's default) when
// it does not resolve.
NXSKovara2::NativeObjectRef<KovaraGL::KGLAbstractWindow> OwnerArgument(Context *pContext, const NativeCallArgs &args,
                                                                       int k)
{
    return NXSKovara2::LookupObjectArgument<KovaraGL::KGLAbstractWindow>(pContext, args.Handle(k));
}

// The answer record of slot 0: false when it is given but does not
// translate for its 16 bytes.
bool AnswerRecordValid(Context *pContext, Address record)
{
    return NXSKovara2::IsNullAddress(record) ||
           NXSKovara2::TranslateArgument(pContext, record, NXSKovara2::VMString::RecordSize) != nullptr;
}

void StoreAnswer(Context *pContext, Address record, int nStatus, KSystem::KString &strAnswer)
{
    NXSKovara2::StandardVM *pVM = NXSKovara2::AsStandardVM(pContext->m_pVM);
    if (nStatus == 0 && !NXSKovara2::IsNullAddress(record) && pVM != nullptr)
        pVM->StoreVMString(pContext, record, strAnswer.GetBuffer(), strAnswer.GetLength());
    NXSKovara2::SetInt32(pContext, nStatus);
}

// The dialog's extensions of a pattern text ("*.txt;*.bmp" or "txt;bmp"):
// each pattern loses a leading "*.", so the dialog's filter makes "*.txt"
// of it again.
KSystem::KString ExtensionsFromPatterns(const wchar_t *pwszPatterns)
{
    KSystem::KString strExtensions;
    if (pwszPatterns == nullptr)
        return strExtensions;
    const wchar_t *p = pwszPatterns;
    while (*p != 0)
    {
        const wchar_t *pEnd = p;
        while (*pEnd != 0 && *pEnd != L';')
            ++pEnd;
        const wchar_t *pStart = (pEnd - p >= 2 && p[0] == L'*' && p[1] == L'.') ? p + 2 : p;
        if (strExtensions.GetLength() != 0)
            strExtensions.AppendChar(L';');
        for (const wchar_t *q = pStart; q < pEnd; ++q)
            strExtensions.AppendChar(*q);
        p = *pEnd == L';' ? pEnd + 1 : pEnd;
    }
    return strExtensions;
}

bool IsNullEntry(const uint8_t *pEntry)
{
    return nsl::GetU32(pEntry) == 0 && nsl::GetU32(pEntry + 4) == 0;
}

// The filter list of slot 3: VM addresses of description and pattern
// texts in pairs, ended by an entry of 0 inside the array's block.
class FilterList
{
public:
    FilterList(Context *pContext, Address array) : m_bList(false)
    {
        if (NXSKovara2::IsNullAddress(array))
            return;
        uint32_t nBytes = 0;
        const uint8_t *pEntries =
            static_cast<const uint8_t *>(NXSKovara2::TranslateToBlockEnd(pContext, array, nBytes));
        if (pEntries == nullptr || nBytes < EntryBytes)
            return;
        m_bList = true;
        const uint32_t nInBlock = nBytes / EntryBytes;
        uint32_t nCount = 0;
        while (nCount < nInBlock && !IsNullEntry(pEntries + nCount * EntryBytes))
            ++nCount;
        // No 0 entry inside the block: an empty list.
        if (nCount == nInBlock)
            nCount = 0;
        for (uint32_t i = 0; i + 1 < nCount; i += 2)
        {
            const Address description{nsl::GetU32(pEntries + i * EntryBytes),
                                      nsl::GetU32(pEntries + i * EntryBytes + 4)};
            const Address patterns{nsl::GetU32(pEntries + (i + 1) * EntryBytes),
                                   nsl::GetU32(pEntries + (i + 1) * EntryBytes + 4)};
            m_texts.emplace_back(pContext, description);
            TextArgument &patternText = m_texts.emplace_back(pContext, patterns);
            m_extensions.push_back(ExtensionsFromPatterns(patternText.Get()));
            m_filters.push_back(KSystem::FileFilter{m_texts[i].Get(), m_extensions.back().GetTerminatedText()});
        }
        m_filters.push_back(KSystem::FileFilter{nullptr, nullptr});
    }
    // Null when no list was given.
    const KSystem::FileFilter *Get() const { return m_bList ? m_filters.data() : nullptr; }

private:
    bool m_bList;
    std::deque<TextArgument> m_texts;
    std::deque<KSystem::KString> m_extensions;
    std::vector<KSystem::FileFilter> m_filters;
};

const wchar_t *FileDialogNative(Context *pContext, void *pArguments, bool bSave, const wchar_t *pwszRecordText)
{
    const NativeCallArgs args(pArguments);
    const Address record = args.Address(0);
    if (!AnswerRecordValid(pContext, record))
        return pwszRecordText;
    TextArgument caption(pContext, args.Address(1));
    TextArgument initial(pContext, args.Address(2));
    const FilterList filters(pContext, args.Address(3));
    auto owner = OwnerArgument(pContext, args, 5);
    KSystem::KString strAnswer;
    const int nStatus =
        bSave ? KSystem::BrowseSaveFile(strAnswer, caption.Get(), initial.Get(), filters.Get(), owner.Get())
              : KSystem::BrowseOpenFile(strAnswer, caption.Get(), initial.Get(), filters.Get(), owner.Get());
    StoreAnswer(pContext, record, nStatus, strAnswer);
    return nullptr;
}

} // namespace

const wchar_t *nxs_nakedcall_KSystem_OpenShellFile(Context *pContext, void *pArguments)
{
    const NativeCallArgs args(pArguments);
    TextArgument file(pContext, args.Address(0));
    TextArgument program(pContext, args.Address(2));
    TextArgument directory(pContext, args.Address(3));
    NXSKovara2::SetInt32(pContext, KSystem::OpenShellFile(file.Get(), program.Get(), directory.Get(), 0, nullptr));
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_ActivateWindow(Context *pContext, void *pArguments)
{
    const NativeCallArgs args(pArguments);
    TextArgument title(pContext, args.Address(0));
    TextArgument className(pContext, args.Address(1));
    NXSKovara2::SetInt32(pContext, KSystem::ActivateWindow(title.Get(), className.Get()));
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_BrowseDirectoryDialog(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::PointerText(L"strInitEdit", L"KSystem::BrowseDirectoryDialog");
    const NativeCallArgs args(pArguments);
    const Address record = args.Address(0);
    if (!AnswerRecordValid(pContext, record))
        return s_text.Text();
    TextArgument caption(pContext, args.Address(1));
    TextArgument initial(pContext, args.Address(2));
    auto owner = OwnerArgument(pContext, args, 4);
    KSystem::KString strAnswer;
    const int nStatus = KSystem::BrowseFolder(strAnswer, caption.Get(), initial.Get(), owner.Get());
    StoreAnswer(pContext, record, nStatus, strAnswer);
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_BrowseOpenFileDialog(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::PointerText(L"strInitEdit", L"KSystem::BrowseOpenFileDialog");
    return FileDialogNative(pContext, pArguments, false, s_text.Text());
}

const wchar_t *nxs_nakedcall_KSystem_BrowseSaveFileDialog(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::PointerText(L"strInitEdit", L"KSystem::BrowseSaveFileDialog");
    return FileDialogNative(pContext, pArguments, true, s_text.Text());
}

const wchar_t *nxs_nakedcall_KSystem_MessageEditBox(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::PointerText(L"strInitEdit", L"KSystem::MessageEditBox");
    const NativeCallArgs args(pArguments);
    const Address record = args.Address(0);
    if (!AnswerRecordValid(pContext, record))
        return s_text.Text();
    // The record's current text is the field's start.
    KSystem::KString strText;
    if (const uint8_t *pRecord = static_cast<const uint8_t *>(
            NXSKovara2::TranslateArgument(pContext, record, NXSKovara2::VMString::RecordSize)))
        NXSKovara2::ReadString(pContext, NXSKovara2::VMString::Read(pRecord).buffer, 2, strText);
    TextArgument message(pContext, args.Address(1));
    TextArgument caption(pContext, args.Address(2));
    // An empty caption gets the default one too.
    const wchar_t *pwszCaption = caption.Get() != nullptr && caption.Get()[0] != 0 ? caption.Get() : nullptr;
    auto owner = OwnerArgument(pContext, args, 4);
    const int nStatus = KSystem::MessageEditBox(strText, message.Get(), pwszCaption, args.UInt32(3), owner.Get());
    StoreAnswer(pContext, record, nStatus, strText);
    return nullptr;
}
