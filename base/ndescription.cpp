#include "base/ndescription.h"

#include "base/nstream_buffer.h"
#include "base/nstream_wide_string.h"

NSL_IMPLEMENT_RUNTIME_CLASS(NDescription, NSLObject)

namespace {

// Longest text SetPathText stores as an attribute.
constexpr uint32_t kMaxAttributeTextLength = 32;

bool IsEmptyText(const wchar_t *pszText)
{
    return pszText == nullptr || pszText[0] == 0;
}

// A tag argument matches a child: a null tag matches an empty tag.
bool TagMatches(const NDescription *pNode, const wchar_t *pszTag)
{
    return NDescription::TagEquals(pNode->GetTag(), pszTag);
}

} // namespace

NDescription::NDescription() : m_pParent(nullptr) {}

NDescription::NDescription(const NDescription &source) : NSLObject(), m_pParent(nullptr)
{
    // A constructor has no result word: a copy cut short by the memory
    // running out is left partial, as the object itself could not report.
    (void)CopyDescription(source);
}

NDescription::~NDescription()
{
    // The members delete the children (last first), then the attributes.
}

NDescription *NDescription::CreateDescription()
{
    return new NDescription;
}

NSLResult NDescription::OnParseError(const char *)
{
    return NSL_RESULT_SUCCESS;
}

NSLResult NDescription::OnParseWarning(const char *)
{
    return NSL_RESULT_SUCCESS;
}

bool NDescription::TagEquals(const wchar_t *pszA, const wchar_t *pszB)
{
    return NWideString::CompareNoCaseText(pszA != nullptr ? pszA : L"", pszB != nullptr ? pszB : L"") == 0;
}

// ---- attributes ----

int32_t NDescription::GetIntegerAttribute(const wchar_t *pszName, int32_t nDefault) const
{
    const NWideString *pValue = m_Attributes.GetAt(pszName);
    if (pValue == nullptr)
        return nDefault;
    int nRadix = pValue->GetNumberRadix(false);
    if (nRadix < 0)
        return nDefault;
    bool bFailed = false;
    int32_t nValue = pValue->AsInteger(nRadix, true, &bFailed);
    return bFailed ? nDefault : nValue;
}

int32_t NDescription::GetHexAttribute(const wchar_t *pszName, int32_t nDefault) const
{
    const NWideString *pValue = m_Attributes.GetAt(pszName);
    if (pValue == nullptr)
        return nDefault;
    // No validity test: whatever the conversion gives is the value.
    return pValue->AsInteger(16, true, nullptr);
}

double NDescription::GetRealAttribute(const wchar_t *pszName, double fDefault) const
{
    const NWideString *pValue = m_Attributes.GetAt(pszName);
    if (pValue == nullptr)
        return fDefault;
    int nRadix = pValue->GetNumberRadix(true);
    if (nRadix < 0)
        return fDefault;
    bool bFailed = false;
    double fValue = pValue->AsReal(nRadix, &bFailed);
    return bFailed ? fDefault : fValue;
}

NWideString NDescription::GetAttribute(const wchar_t *pszName, const wchar_t *pszDefault) const
{
    const NWideString *pValue = m_Attributes.GetAt(pszName);
    if (pValue != nullptr)
        return *pValue;
    return NWideString(pszDefault != nullptr ? pszDefault : L"");
}

NSLResult NDescription::SetIntegerAttribute(const wchar_t *pszName, int32_t nValue)
{
    if (nValue >= -32768 && nValue <= 32768)
        return SetAttribute(pszName, NWideString(nValue));
    uint32_t nPattern = static_cast<uint32_t>(nValue);
    // A leading digit keeps a pattern starting with A-F readable as a number.
    NWideString text(nPattern > 0x9FFFFFFFu ? L"0" : L"");
    text += NWideString(nPattern);
    text += L"H";
    return SetAttribute(pszName, text);
}

NSLResult NDescription::SetHexAttribute(const wchar_t *pszName, uint32_t nValue)
{
    return SetAttribute(pszName, NWideString(nValue));
}

NSLResult NDescription::SetRealAttribute(const wchar_t *pszName, double fValue)
{
    return SetAttribute(pszName, NWideString(fValue));
}

NSLResult NDescription::SetAttribute(const wchar_t *pszName, const wchar_t *pszValue)
{
    if (IsEmptyText(pszName))
        return NSL_RESULT_INVALID_PARAMETER;
    NWideString *pValue = new NWideString(pszValue != nullptr ? pszValue : L"");
    if (pValue == nullptr)
        return NSL_RESULT_FAILED;
    // SetAt deletes the value itself when it cannot place it.
    return m_Attributes.SetAt(pValue, NWideString(pszName)) < 0 ? NSL_RESULT_FAILED : NSL_RESULT_SUCCESS;
}

int32_t NDescription::FindAttribute(const wchar_t *pszName) const
{
    int32_t index = -1;
    if (m_Attributes.GetAt(pszName, &index) == nullptr)
        return -1;
    return index;
}

NWideString NDescription::GetAttributeNameAt(int32_t index) const
{
    if (index < 0 || index >= GetAttributeCount())
        return NWideString();
    return m_Attributes.GetAt(static_cast<uint32_t>(index))->GetKey();
}

NWideString NDescription::GetAttributeValueAt(int32_t index) const
{
    if (index < 0 || index >= GetAttributeCount())
        return NWideString();
    const NWideString *pValue = m_Attributes.GetAt(static_cast<uint32_t>(index))->GetValue();
    return pValue != nullptr ? *pValue : NWideString();
}

void NDescription::RemoveAttributeAt(int32_t index)
{
    if (index >= 0 && index < GetAttributeCount())
        m_Attributes.RemoveAt(static_cast<uint32_t>(index));
}

void NDescription::RemoveAttribute(const wchar_t *pszName)
{
    m_Attributes.RemoveAt(pszName);
}

// ---- copying and merging ----

bool NDescription::IsSelfOrAncestor(const NDescription *pNode) const
{
    for (const NDescription *p = this; p != nullptr; p = p->m_pParent) {
        if (p == pNode)
            return true;
    }
    return false;
}

bool NDescription::IsRelated(const NDescription &other) const
{
    return IsSelfOrAncestor(&other) || other.IsSelfOrAncestor(this);
}

NSLResult NDescription::CopyDescription(const NDescription &source)
{
    if (IsRelated(source))
        return NSL_RESULT_INVALID_PARAMETER;
    return CopyFrom(source);
}

NSLResult NDescription::CopyFrom(const NDescription &source)
{
    m_Tag = source.m_Tag;
    m_Text = source.m_Text;
    m_Attributes.RemoveAll();
    m_Contents.RemoveAll();
    NSLResult result = NSL_RESULT_SUCCESS;
    for (uint32_t i = 0; i < source.m_Attributes.GetSize(); ++i) {
        const auto *pElement = source.m_Attributes.GetAt(i);
        const NWideString *pValue = pElement->GetValue();
        if (SetAttribute(pElement->GetKey(), pValue != nullptr ? static_cast<const wchar_t *>(*pValue) : L"") != 0)
            result = NSL_RESULT_FAILED;
    }
    for (uint32_t i = 0; i < source.m_Contents.GetSize(); ++i) {
        NDescription *pChild = CreateDescription();
        if (pChild == nullptr)
            return NSL_RESULT_FAILED;
        NSLResult childResult = pChild->CopyFrom(*source.m_Contents.GetAt(i));
        if (!AppendChild(pChild)) {
            delete pChild;
            return NSL_RESULT_FAILED;
        }
        if (childResult != 0)
            result = NSL_RESULT_FAILED;
    }
    return result;
}

NSLResult NDescription::MergeDescription(const NDescription &source)
{
    if (IsRelated(source))
        return NSL_RESULT_INVALID_PARAMETER;
    return MergeFrom(source);
}

NSLResult NDescription::MergeFrom(const NDescription &source)
{
    m_Text = source.m_Text;
    NSLResult result = NSL_RESULT_SUCCESS;
    for (uint32_t i = 0; i < source.m_Attributes.GetSize(); ++i) {
        const auto *pElement = source.m_Attributes.GetAt(i);
        const NWideString *pValue = pElement->GetValue();
        if (SetAttribute(pElement->GetKey(), pValue != nullptr ? static_cast<const wchar_t *>(*pValue) : L"") != 0)
            result = NSL_RESULT_FAILED;
    }
    for (uint32_t i = 0; i < source.m_Contents.GetSize(); ++i) {
        const NDescription *pSourceChild = source.m_Contents.GetAt(i);
        NDescription *pTarget = GetOrCreateContent(pSourceChild->m_Tag);
        if (pTarget == nullptr)
            return NSL_RESULT_FAILED;
        if (pTarget->MergeFrom(*pSourceChild) != 0)
            result = NSL_RESULT_FAILED;
    }
    return result;
}

void NDescription::SetComment(const wchar_t *pszText)
{
    m_Tag = L"!--";
    m_Text = L"!--";
    m_Text += pszText != nullptr ? pszText : L"";
    m_Text += L"-->";
}

// ---- contents ----

NDescription *NDescription::GetContentAt(int32_t index) const
{
    if (index < 0 || index >= GetContentCount())
        return nullptr;
    return m_Contents.GetAt(static_cast<uint32_t>(index));
}

int32_t NDescription::FindContentIndex(int32_t nStart, const wchar_t *pszTag) const
{
    for (int32_t i = nStart < 0 ? 0 : nStart; i < GetContentCount(); ++i) {
        if (TagMatches(m_Contents.GetAt(static_cast<uint32_t>(i)), pszTag))
            return i;
    }
    return -1;
}

NDescription *NDescription::SearchContent(int32_t nStart, const wchar_t *pszTag, int32_t *pnNext) const
{
    int32_t index = FindContentIndex(nStart, pszTag);
    if (pnNext != nullptr)
        *pnNext = index < 0 ? -1 : index + 1;
    return index < 0 ? nullptr : m_Contents.GetAt(static_cast<uint32_t>(index));
}

NDescription *NDescription::FindContentByAttribute(int32_t nStart, const wchar_t *pszName, const wchar_t *pszValue,
                                                   const wchar_t *pszTag, int32_t *pnNext) const
{
    for (int32_t i = nStart < 0 ? 0 : nStart; i < GetContentCount(); ++i) {
        NDescription *pChild = m_Contents.GetAt(static_cast<uint32_t>(i));
        if (pszTag != nullptr && !TagMatches(pChild, pszTag))
            continue;
        if (pszName == nullptr || pszValue == nullptr ||
            pChild->GetAttribute(pszName).CompareText(pszValue) == 0) {
            if (pnNext != nullptr)
                *pnNext = i + 1;
            return pChild;
        }
    }
    if (pnNext != nullptr)
        *pnNext = -1;
    return nullptr;
}

bool NDescription::AppendChild(NDescription *pNode)
{
    pNode->m_pParent = this;
    if (m_Contents.Add(pNode) < 0) {
        pNode->m_pParent = nullptr;
        return false;
    }
    return true;
}

NDescription *NDescription::GetOrCreateContent(const wchar_t *pszTag)
{
    int32_t index = FindContentIndex(0, pszTag);
    if (index >= 0)
        return m_Contents.GetAt(static_cast<uint32_t>(index));
    NDescription *pChild = CreateDescription();
    if (pChild == nullptr)
        return nullptr;
    pChild->SetTag(pszTag != nullptr ? pszTag : L"");
    if (!AppendChild(pChild)) {
        delete pChild;
        return nullptr;
    }
    return pChild;
}

NSLResult NDescription::AddContent(NDescription *pNode)
{
    return InsertContent(GetContentCount(), pNode);
}

NSLResult NDescription::InsertContent(int32_t index, NDescription *pNode)
{
    if (pNode == nullptr || pNode->m_pParent != nullptr || IsSelfOrAncestor(pNode))
        return NSL_RESULT_INVALID_PARAMETER;
    if (index < 0)
        index = 0;
    if (index > GetContentCount())
        index = GetContentCount();
    if (!m_Contents.InsertAt(static_cast<uint32_t>(index), pNode))
        return NSL_RESULT_FAILED;
    pNode->m_pParent = this;
    return NSL_RESULT_SUCCESS;
}

NDescription *NDescription::DetachContentAt(int32_t index)
{
    NDescription *pChild = GetContentAt(index);
    if (pChild == nullptr)
        return nullptr;
    m_Contents.NPtrArray::RemoveAt(static_cast<uint32_t>(index), 1);
    pChild->m_pParent = nullptr;
    return pChild;
}

void NDescription::DeleteContentAt(int32_t index)
{
    if (index >= 0 && index < GetContentCount())
        m_Contents.RemoveAt(static_cast<uint32_t>(index));
}

NWideString NDescription::GetContentText(const wchar_t *pszTag) const
{
    const NDescription *pNode = this;
    if (pszTag != nullptr) {
        int32_t index = FindContentIndex(0, pszTag);
        if (index < 0)
            return NWideString();
        pNode = m_Contents.GetAt(static_cast<uint32_t>(index));
    }
    if (pNode->IsTextNode())
        return pNode->m_Text;
    const NDescription *pFirst = pNode->GetContentAt(0);
    if (pFirst != nullptr && pFirst->IsTextNode())
        return pFirst->m_Text;
    return NWideString();
}

NSLResult NDescription::SetContentText(const wchar_t *pszTag, const wchar_t *pszText)
{
    NDescription *pNode = pszTag != nullptr ? GetOrCreateContent(pszTag) : this;
    if (pNode == nullptr)
        return NSL_RESULT_FAILED;
    NDescription *pFirst = pNode->GetContentAt(0);
    if (pFirst == nullptr) {
        NDescription *pTextNode = pNode->CreateDescription();
        if (pTextNode == nullptr)
            return NSL_RESULT_FAILED;
        pTextNode->SetText(pszText != nullptr ? pszText : L"");
        if (!pNode->AppendChild(pTextNode)) {
            delete pTextNode;
            return NSL_RESULT_FAILED;
        }
        return NSL_RESULT_SUCCESS;
    }
    if (!pFirst->IsTextNode())
        return NSL_RESULT_FAILED;
    pFirst->SetText(pszText != nullptr ? pszText : L"");
    return NSL_RESULT_SUCCESS;
}

bool NDescription::DefaultSortCompare(NDescription *pCurrent, NDescription *pCandidate, const wchar_t *pszTag,
                                      const wchar_t *pszAttribute)
{
    if (pszTag != nullptr && !(TagMatches(pCurrent, pszTag) && TagMatches(pCandidate, pszTag)))
        return false;
    if (pszAttribute != nullptr) {
        const NWideString *pCandidateValue = pCandidate->m_Attributes.GetAt(pszAttribute);
        const NWideString *pCurrentValue = pCurrent->m_Attributes.GetAt(pszAttribute);
        if (pCandidateValue == nullptr)
            return false;
        if (pCurrentValue == nullptr)
            return true;
        return pCandidateValue->CompareText(*pCurrentValue) < 0;
    }
    return pCandidate->m_Tag.CompareText(pCurrent->m_Tag) < 0;
}

void NDescription::SortContents(const wchar_t *pszTag, const wchar_t *pszAttribute, SortCompare pfnCompare)
{
    if (pfnCompare == nullptr)
        pfnCompare = &DefaultSortCompare;
    uint32_t nCount = m_Contents.GetSize();
    for (uint32_t i = 0; i + 1 < nCount; ++i) {
        uint32_t choice = i;
        for (uint32_t j = i + 1; j < nCount; ++j) {
            if (pfnCompare(m_Contents.GetAt(choice), m_Contents.GetAt(j), pszTag, pszAttribute))
                choice = j;
        }
        if (choice != i)
            m_Contents.Swap(i, choice);
    }
}

// ---- paths ----

namespace {

// Walks the parts of a path, calling step(part) for each non-empty one;
// stops (returning null) as soon as step returns null.
template <class Node, class Step> Node *WalkPath(Node *pNode, const wchar_t *pszPath, Step step)
{
    if (pszPath == nullptr)
        return pNode;
    const wchar_t *p = pszPath;
    while (*p != 0 && pNode != nullptr) {
        while (*p == L'\\')
            ++p;
        const wchar_t *pStart = p;
        while (*p != 0 && *p != L'\\')
            ++p;
        if (p > pStart)
            pNode = step(pNode, NWideString(pStart, static_cast<int>(p - pStart)));
    }
    return pNode;
}

} // namespace

NDescription *NDescription::FindPath(const wchar_t *pszPath) const
{
    return WalkPath(const_cast<NDescription *>(this), pszPath, [](NDescription *pNode, const NWideString &part) {
        return pNode->SearchContent(0, part, nullptr);
    });
}

NDescription *NDescription::CreatePath(const wchar_t *pszPath)
{
    return WalkPath(this, pszPath, [](NDescription *pNode, const NWideString &part) {
        return pNode->GetOrCreateContent(part);
    });
}

NWideString NDescription::GetPathText(const wchar_t *pszPath, const wchar_t *pszName) const
{
    const NDescription *pNode = FindPath(pszPath);
    if (pNode == nullptr)
        return NWideString();
    if (pszName != nullptr) {
        const NWideString *pValue = pNode->m_Attributes.GetAt(pszName);
        if (pValue != nullptr)
            return *pValue;
    }
    return pNode->GetContentText(pszName);
}

int32_t NDescription::GetPathInteger(const wchar_t *pszPath, const wchar_t *pszName, int32_t nDefault) const
{
    NStreamWideString text(GetPathText(pszPath, pszName));
    int nRadix = text.GetNumberRadix();
    if (nRadix < 0)
        return nDefault;
    return text.ReadInteger(nRadix);
}

double NDescription::GetPathReal(const wchar_t *pszPath, const wchar_t *pszName, double fDefault) const
{
    NStreamWideString text(GetPathText(pszPath, pszName));
    int nRadix = text.GetNumberRadix();
    if (nRadix < 0)
        return fDefault;
    return text.ReadRealNumber(nRadix);
}

NSLResult NDescription::GetPathData(NStreamBuffer &stream, const wchar_t *pszPath, const wchar_t *pszName) const
{
    NWideString text = GetPathText(pszPath, pszName);
    if (text.IsEmpty())
        return NSL_RESULT_SUCCESS;
    NString ansiText(static_cast<const wchar_t *>(text), static_cast<int>(text.GetLength()));
    return stream.DecodeBase64(ansiText);
}

NSLResult NDescription::SetPathText(const wchar_t *pszPath, const wchar_t *pszName, const wchar_t *pszText)
{
    if (IsEmptyText(pszName))
        return NSL_RESULT_INVALID_PARAMETER;
    NDescription *pNode = CreatePath(pszPath);
    if (pNode == nullptr)
        return NSL_RESULT_FAILED;

    bool bShort = true;
    if (pszText != nullptr) {
        uint32_t n = 0;
        for (; pszText[n] != 0; ++n) {
            if (static_cast<uint16_t>(pszText[n]) < 0x20)
                bShort = false;
        }
        if (n > kMaxAttributeTextLength)
            bShort = false;
    }

    if (bShort) {
        int32_t index = pNode->FindContentIndex(0, pszName);
        if (index >= 0) {
            NDescription *pChild = pNode->m_Contents.GetAt(static_cast<uint32_t>(index));
            if (pChild->GetAttributeCount() == 0)
                pNode->DeleteContentAt(index);
            else if (pChild->GetContentCount() <= 1)
                pChild->DeleteAllContents();
        }
        return pNode->SetAttribute(pszName, pszText);
    }

    pNode->RemoveAttribute(pszName);
    NDescription *pChild = pNode->GetOrCreateContent(pszName);
    if (pChild == nullptr)
        return NSL_RESULT_FAILED;
    NDescription *pFirst = pChild->GetContentAt(0);
    if (pFirst != nullptr && !pFirst->IsTextNode())
        return pNode->SetAttribute(pszName, pszText);
    return pChild->SetContentText(nullptr, pszText);
}

NSLResult NDescription::SetPathInteger(const wchar_t *pszPath, const wchar_t *pszName, int32_t nValue)
{
    // The attribute rule's text, made on a scratch node.
    NDescription scratch;
    NSLResult result = scratch.SetIntegerAttribute(L"v", nValue);
    if (result != 0)
        return result;
    return SetPathText(pszPath, pszName, scratch.GetAttribute(L"v"));
}

NSLResult NDescription::SetPathReal(const wchar_t *pszPath, const wchar_t *pszName, double fValue)
{
    return SetPathText(pszPath, pszName, NWideString(fValue));
}

NSLResult NDescription::SetPathData(const wchar_t *pszPath, const wchar_t *pszName, const void *pBytes,
                                    uint32_t nCount)
{
    if (pBytes == nullptr && nCount != 0)
        return NSL_RESULT_INVALID_PARAMETER;
    NString base64;
    base64.EncodeBase64(pBytes, nCount);
    if (base64.GetLength() < (nCount + 2) / 3 * 4)
        return NSL_RESULT_FAILED;
    return SetPathText(pszPath, pszName, NWideString(static_cast<const char *>(base64)));
}
