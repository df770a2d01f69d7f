/*
 * Turns menu records in VM memory into the engine's descriptions and builds a menu from them.
 * CreateFromRecords drops the old menu, ConvertItems walks the records and recurses into
 * sub-menus, and the engine then receives a pointer to the top array. Descriptions hold raw
 * pointers into m_descriptions and m_texts, so both must outlive the engine menu and may be
 * released only after DeleteMenu. The natives at the end look up the menu, pass the script's
 * arguments on and store the result.
 */
#include "win32/qvxxs/natives/nxs_window_menu_object.h"

#include "base/nsl_little_endian.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/qvxxs/natives/nxs_method_native.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/natives/nxs_window_menu_entries.h"

#include <cstring>
#include <new>

using NXSKovara2::Address;
using NXSKovara2::NativeCallArgs;
using NXSKovara2::WindowMenuObject;
using NXSKovara2Processor::Context;

NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::WindowMenuObject, NXSKovara2::Object, KovaraGL::KGLWindowMenu)

namespace NXSKovara2 {

namespace {

using Menu = KovaraGL::KGLWindowMenu;

// A pointer field in a description is 4 bytes wide, which holds a full address in a 32-bit
// process.
void PutPointer(uint8_t *p, const void *pValue)
{
    nsl::PutU32(p, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pValue)));
}

// An address takes two 32-bit words in a record, which is why caption, name and sub-items lie 8
// bytes apart.
Address AddressAt(const uint8_t *p)
{
    return Address{nsl::GetU32(p), nsl::GetU32(p + 4)};
}

// The last 8 of the 40 bytes are ignored. A record whose only non-zero field is the sub-item count
// at offset 32 therefore still ends the array.
bool IsTerminator(const uint8_t *pRecord)
{
    for (uint32_t i = 0; i < WindowMenuObject::VMMenuItem::TerminatorBytes; ++i)
        if (pRecord[i] != 0)
            return false;
    return true;
}

} // namespace

WindowMenuObject::WindowMenuObject() : m_pTop(nullptr), m_nTopCount(0), m_nConverted(0) {}

WindowMenuObject::~WindowMenuObject()
{
    // The engine's items go before the descriptions they were built from.
    DeleteMenu();
    ReleaseDescriptions();
}

const wchar_t *WindowMenuObject::GetVMClassName()
{
    return L"KovaraGL::WindowMenu";
}

// A missing conversion and one with no items both give null, so callers need only one test for an
// empty menu.
const uint8_t *WindowMenuObject::GetDescriptions() const
{
    return m_pTop != nullptr && !m_pTop->empty() ? m_pTop->data() : nullptr;
}

// Call only after DeleteMenu, since engine items may still refer to these arrays and texts. m_pTop
// owns nothing and points into m_descriptions, so it has to be cleared with it.
void WindowMenuObject::ReleaseDescriptions()
{
    m_descriptions.clear();
    m_texts.clear();
    m_pTop = nullptr;
    m_nTopCount = 0;
    m_nConverted = 0;
}

// The pointer stays valid until ReleaseDescriptions: appending to a deque does not move the
// strings already in it. Text that cannot be read gives null and does not fail the conversion.
const wchar_t *WindowMenuObject::KeepText(Context *pContext, Address address)
{
    KSystem::KString strText;
    if (NXSKovara2::ReadString(pContext, address, 2, strText) != NXSKovara2::stringRead)
        return nullptr;
    m_texts.push_back(strText);
    return m_texts.back().GetTerminatedText();
}

bool WindowMenuObject::ConvertItems(Context *pContext, Address array, int32_t &nCount, int nDepth,
                                    std::vector<uint8_t> *&pOut)
{
    pOut = nullptr;
    uint32_t nBytes = 0;
    const uint8_t *pRecords =
        IsNullAddress(array) ? nullptr
                             : static_cast<const uint8_t *>(NXSKovara2::TranslateToBlockEnd(pContext, array, nBytes));
    // A null address, or a block too small for one record, is an empty list and not an error,
    // whatever count was asked for.
    if (pRecords == nullptr || nBytes < VMMenuItem::RecordSize)
    {
        nCount = 0;
        return true;
    }
    // Only the records inside the array's block are read.
    const uint32_t nInBlock = nBytes / VMMenuItem::RecordSize;
    // With 5 records in the block and the first all-zero one at index 3, the count becomes 3. If
    // none is found the conversion fails, as the end of the array is unknown.
    if (nCount < 0)
    {
        uint32_t n = 0;
        while (n < nInBlock && !IsTerminator(pRecords + n * VMMenuItem::RecordSize))
            ++n;
        if (n == nInBlock)
            return false;
        nCount = static_cast<int32_t>(n);
    }
    // A block of 100 bytes holds 2 whole records, so a count of 3 fails. Comparing with the
    // remaining allowance, instead of adding to m_nConverted, keeps a huge count from overflowing.
    if (static_cast<uint32_t>(nCount) > nInBlock || nCount > maxItems - m_nConverted)
        return false;
    // Counts items over all levels and is not reset by the recursion, so many small sub-menus
    // together still meet the limit.
    m_nConverted += nCount;
    std::unique_ptr<std::vector<uint8_t>> pArray(new (std::nothrow) std::vector<uint8_t>());
    if (pArray == nullptr)
        return false;
    // Sized once: sub-menus point into their own arrays, never into this one.
    pArray->assign(static_cast<size_t>(nCount) * Menu::descriptionSize, 0);
    std::vector<uint8_t> *pThis = pArray.get();
    // Stored before the recursion, which appends to m_descriptions too. Growth moves only the
    // owning pointers and not the vectors themselves, so pThis stays valid.
    m_descriptions.push_back(std::move(pArray));
    for (int32_t i = 0; i < nCount; ++i)
    {
        const uint8_t *pRecord = pRecords + static_cast<uint32_t>(i) * VMMenuItem::RecordSize;
        uint8_t *pDescription = pThis->data() + static_cast<size_t>(i) * Menu::descriptionSize;
        const uint32_t nFlags = nsl::GetU32(pRecord + VMMenuItem::offsetFlags);
        nsl::PutU32(pDescription, nFlags);
        nsl::PutU32(pDescription + 4, nsl::GetU32(pRecord + VMMenuItem::offsetValue));
        PutPointer(pDescription + 8, KeepText(pContext, AddressAt(pRecord + VMMenuItem::offsetCaption)));
        PutPointer(pDescription + 12, KeepText(pContext, AddressAt(pRecord + VMMenuItem::offsetName)));
        int32_t nSubCount = static_cast<int32_t>(nsl::GetU32(pRecord + VMMenuItem::offsetSubCount));
        // Without this flag the sub-item address is ignored. The sub-array pointer then stays null
        // from the zero fill, while the count is copied as it stands.
        if ((nFlags & Menu::itemSubMenu) != 0)
        {
            // The top level has depth 0, so a limit of 3 would allow depths 0, 1 and 2. This also
            // ends the recursion when a record's sub-items lead back to its own array.
            if (nDepth + 1 >= maxDepth)
                return false;
            std::vector<uint8_t> *pSub = nullptr;
            // A failure at any depth fails the whole conversion. Arrays and texts stored so far
            // stay in the object until CreateFromRecords releases them.
            if (!ConvertItems(pContext, AddressAt(pRecord + VMMenuItem::offsetSubItems), nSubCount, nDepth + 1, pSub))
                return false;
            PutPointer(pDescription + 16, pSub != nullptr && !pSub->empty() ? pSub->data() : nullptr);
        }
        // For a sub-menu this is the count as ConvertItems settled it: -1 has become the real
        // number, and a null sub-array gives 0.
        nsl::PutU32(pDescription + 20, static_cast<uint32_t>(nSubCount));
    }
    pOut = pThis;
    return true;
}

int WindowMenuObject::CreateFromRecords(Context *pContext, Address array, int32_t nCount, bool bPopup)
{
    // The engine's items point at nothing of the old conversion once the
    // menu is gone.
    DeleteMenu();
    ReleaseDescriptions();
    std::vector<uint8_t> *pTop = nullptr;
    if (!ConvertItems(pContext, array, nCount, 0, pTop))
    {
        // Removes what a partly finished conversion left behind. The code below then builds an
        // empty menu from a null pointer and a count of 0.
        ReleaseDescriptions();
        pTop = nullptr;
        nCount = 0;
    }
    m_pTop = pTop;
    // Covers the top level only: 3 items, one of them with a sub-menu of 4, give 3 here and 7 in
    // m_nConverted.
    m_nTopCount = pTop != nullptr ? nCount : 0;
    const uint8_t *pDescriptions = GetDescriptions();
    if (bPopup)
        KovaraGL::KGLWindowMenu::CreatePopupMenu(pDescriptions, pDescriptions != nullptr ? m_nTopCount : 0);
    else
        KovaraGL::KGLWindowMenu::CreateMenu(pDescriptions, pDescriptions != nullptr ? m_nTopCount : 0);
    return 0;
}

} // namespace NXSKovara2

// ---- Natives ------------------------------------------------------------------

namespace {

const wchar_t *CreateNative(Context *pContext, void *pArguments, bool bPopup, const wchar_t *pwszThisText)
{
    const NativeCallArgs args(pArguments);
    auto self = NXSKovara2::LookupThis<WindowMenuObject>(pContext, args);
    if (!self)
        return pwszThisText;
    // Broken records do not reach the script as an error; it gets 0 and an empty menu.
    self->CreateFromRecords(pContext, args.Address(1), args.Int32(2), bPopup);
    NXSKovara2::SetInt32(pContext, 0);
    return nullptr;
}

enum class ItemChange
{
    enable,
    check,
    text,
};

const wchar_t *ItemNative(Context *pContext, void *pArguments, ItemChange change, const wchar_t *pwszThisText)
{
    const NativeCallArgs args(pArguments);
    // Looks for the engine's menu class and not WindowMenuObject, since changing an item needs
    // nothing of the conversion.
    auto self = NXSKovara2::LookupThis<KovaraGL::KGLWindowMenu>(pContext, args);
    if (!self)
        return pwszThisText;
    KSystem::KString strName;
    const bool bName = NXSKovara2::ReadString(pContext, args.Address(1), 2, strName) == NXSKovara2::stringRead;
    // Points into strName, which must live until the engine call is done. An unreadable name is
    // passed on as null, leaving the answer to the engine.
    const wchar_t *pwszName = bName ? strName.GetTerminatedText() : nullptr;
    // Each of the three cases overwrites this starting value with the engine's own result.
    int nResult = 1;
    switch (change)
    {
    case ItemChange::enable:
        nResult = self->EnableMenuItem(pwszName, args.Bool(2));
        break;
    case ItemChange::check:
        nResult = self->CheckMenuItem(pwszName, args.Bool(2));
        break;
    case ItemChange::text: {
        // The new caption replaces the item's text; its flags stay as they
        // are.
        KSystem::KString strText;
        const bool bText = NXSKovara2::ReadString(pContext, args.Address(2), 2, strText) == NXSKovara2::stringRead;
        nResult = self->SetMenuItemText(pwszName, bText ? strText.GetTerminatedText() : nullptr);
        break;
    }
    }
    NXSKovara2::SetUInt32(pContext, static_cast<uint32_t>(nResult));
    return nullptr;
}

} // namespace

const wchar_t *nxs_nakedcall_KovaraGL_WindowMenu_CreateMenu(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"WindowMenu::CreateMenu");
    return CreateNative(pContext, pArguments, false, s_text.Text());
}

const wchar_t *nxs_nakedcall_KovaraGL_WindowMenu_CreatePopupMenu(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"WindowMenu::CreatePopupMenu");
    return CreateNative(pContext, pArguments, true, s_text.Text());
}

const wchar_t *nxs_nakedcall_KovaraGL_WindowMenu_DeleteMenu(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"WindowMenu::DeleteMenu");
    return NXSKovara2::MethodNative<KovaraGL::KGLWindowMenu>(
        pContext, pArguments, s_text.Text(),
        [&](KovaraGL::KGLWindowMenu *pSelf, const NativeCallArgs &) -> const wchar_t * {
            // Only the engine's menu goes. The converted descriptions and texts remain until the
            // next create or the destructor, so GetConvertedCount still reports the last
            // conversion.
            NXSKovara2::SetInt32(pContext, pSelf->DeleteMenu());
            return nullptr;
        });
}

const wchar_t *nxs_nakedcall_KovaraGL_WindowMenu_ShowPopupMenu(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"WindowMenu::ShowPopupMenu");
    return NXSKovara2::MethodNative<KovaraGL::KGLWindowMenu>(
        pContext, pArguments, s_text.Text(),
        [&](KovaraGL::KGLWindowMenu *pSelf, const NativeCallArgs &args) -> const wchar_t * {
            // The owner reference is held in a local so that it lasts until ShowPopupMenu returns.
            auto owner = NXSKovara2::LookupObjectArgument<KovaraGL::KGLAbstractWindow>(pContext, args.Handle(1));
            NXSKovara2::SetInt32(pContext, pSelf->ShowPopupMenu(owner.Get(), args.Double(2), args.Double(3)));
            return nullptr;
        });
}

const wchar_t *nxs_nakedcall_KovaraGL_WindowMenu_EnableMenuItem(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"WindowMenu::EnableMenuItem");
    return ItemNative(pContext, pArguments, ItemChange::enable, s_text.Text());
}

const wchar_t *nxs_nakedcall_KovaraGL_WindowMenu_CheckMenuItem(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"WindowMenu::CheckMenuItem");
    return ItemNative(pContext, pArguments, ItemChange::check, s_text.Text());
}

const wchar_t *nxs_nakedcall_KovaraGL_WindowMenu_SetMenuItemText(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = NXSKovara2::ThisPointerText(L"WindowMenu::SetMenuItemText");
    return ItemNative(pContext, pArguments, ItemChange::text, s_text.Text());
}

NXSKovara2::Object *nxs_new_object_KovaraGL_WindowMenu(Context *, int)
{
    // Starts without a menu or descriptions; CreateMenu or CreatePopupMenu fills it later.
    return new WindowMenuObject();
}
