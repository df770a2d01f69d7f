/*
 * Keeps a tree of nodes, each with a tag, a text, named attributes and child nodes it owns, and
 * reads it from or writes it to XML-like text. Content text is itself a node with an empty tag.
 * Edits go through the child functions or through backslash-separated paths, where a named value
 * lives either in an attribute or in a child element. Reading decodes the bytes first, then
 * ParseElementAt walks one scanner and recurses one level per element; the levels share one
 * ParseScratch, and a failure travels up through their results. WriteNode recurses through the
 * children in the same way and writes line by line.
 */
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

// The parent is not copied: the new node starts as a root of its own, whatever tree the source
// hangs in, so it can be passed to AddContent.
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

// Ignores case and treats null as the empty text. Child lookup, path steps and the matching of
// closing tags all rest on this rule, so </ITEM> closes <item>, and a null tag finds a node
// without a tag.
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
    // The radix test judges only the form of the text, and the conversion can still fail after it.
    // Both cases give the default, so a caller cannot tell a missing attribute from an unreadable
    // one.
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

// Values from -32768 to 32768 are stored in decimal, all others as their 32-bit pattern in
// hexadecimal with an H at the end. For -40000 the pattern is FFFF63C0, which is above 9FFFFFFF,
// so the stored text is 0FFFF63C0H.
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

// The digits go in without the H that SetIntegerAttribute adds. The text does not show its own
// base, so read it back with GetHexAttribute, which takes base 16 for granted.
NSLResult NDescription::SetHexAttribute(const wchar_t *pszName, uint32_t nValue)
{
    return SetAttribute(pszName, NWideString(nValue));
}

NSLResult NDescription::SetRealAttribute(const wchar_t *pszName, double fValue)
{
    return SetAttribute(pszName, NWideString(fValue));
}

// All the setters end here. An empty name is refused because nothing could look the value up
// again, and a null value is stored as an empty text, so the attribute still exists afterwards.
NSLResult NDescription::SetAttribute(const wchar_t *pszName, const wchar_t *pszValue)
{
    if (IsEmptyText(pszName))
        return NSL_RESULT_INVALID_PARAMETER;
    NWideString *pValue = new NWideString(pszValue != nullptr ? pszValue : L"");
    if (pValue == nullptr)
        return NSL_RESULT_FAILED;
    // SetAt deletes the value itself when it cannot place it.
    return m_Attributes.SetAt(pValue, pszName) < 0 ? NSL_RESULT_FAILED : NSL_RESULT_SUCCESS;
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
    // Climbs the parent pointers until the root, whose parent is null. This works only while every
    // function that moves a child keeps m_pParent in step with m_Contents.
    for (const NDescription *p = this; p != nullptr; p = p->m_pParent) {
        if (p == pNode)
            return true;
    }
    return false;
}

bool NDescription::IsRelated(const NDescription &other) const
{
    // Both directions matter to copying and merging. With a source below this node, clearing the
    // contents would delete the source while it is being read; with a source above it, the new
    // children would land inside the tree being walked.
    return IsSelfOrAncestor(&other) || other.IsSelfOrAncestor(this);
}

NSLResult NDescription::CopyDescription(const NDescription &source)
{
    if (IsRelated(source))
        return NSL_RESULT_INVALID_PARAMETER;
    return CopyFrom(source);
}

// Replaces everything except the parent. The relation test is made once in CopyDescription; the
// recursion can skip it because each child filled here is new and hangs in no tree yet.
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
        // A failed attribute does not stop the copy. The failure is remembered and returned at the
        // end, so as much as possible is taken over.
        if (SetAttribute(pElement->GetKey(), pValue != nullptr ? static_cast<const wchar_t *>(*pValue) : L"") != 0)
            result = NSL_RESULT_FAILED;
    }
    for (uint32_t i = 0; i < source.m_Contents.GetSize(); ++i) {
        NDescription *pChild = CreateDescription();
        if (pChild == nullptr)
            return NSL_RESULT_FAILED;
        // The child is filled before it is attached, and a partly copied child is still attached.
        // Only a child that cannot be made or placed ends the loop, and then the children already
        // copied stay.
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

// Lays the source over this node: the tag here stays, the text is replaced even by an empty one,
// and attributes and children that only this node has are kept.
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
        // Children are paired by tag with the first match here. Two source children tagged item
        // therefore both merge into the same target, the second over the first. Text nodes have an
        // empty tag, so a source text replaces the first text node here.
        NDescription *pTarget = GetOrCreateContent(pSourceChild->m_Tag);
        if (pTarget == nullptr)
            return NSL_RESULT_FAILED;
        if (pTarget->MergeFrom(*pSourceChild) != 0)
            result = NSL_RESULT_FAILED;
    }
    return result;
}

// The text holds the whole markup except the opening angle bracket, which WriteNode adds.
// ParseDeclaration stores comments in the same form: for the text abc, m_Text becomes !--abc-->.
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
    // A negative start counts as 0. A search loop must therefore stop at the -1 it gets for no
    // match; passing that -1 back in would start again from the first child.
    for (int32_t i = nStart < 0 ? 0 : nStart; i < GetContentCount(); ++i) {
        if (TagMatches(m_Contents.GetAt(static_cast<uint32_t>(i)), pszTag))
            return i;
    }
    return -1;
}

// *pnNext receives the index after the match, ready to be the next nStart, or -1 when nothing was
// found.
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
    // A null tag means any tag here, unlike in SearchContent, where it finds only nodes with an
    // empty tag. With a null name or value the tag alone decides.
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

// On success this node owns the child. On failure the parent pointer is cleared again and the
// child still belongs to the caller, which has to delete it, as the callers here do.
bool NDescription::AppendChild(NDescription *pNode)
{
    pNode->m_pParent = this;
    if (m_Contents.Add(pNode) < 0) {
        pNode->m_pParent = nullptr;
        return false;
    }
    return true;
}

// Returns the first child with the tag or appends a new empty one. Null therefore means that no
// node could be made, not that none was found.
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
    // A node that already has a parent would end up owned twice, so it must be detached first.
    // This node itself or one of its ancestors would close a loop, and the walks up the parents
    // and down the children would never end.
    if (pNode == nullptr || pNode->m_pParent != nullptr || IsSelfOrAncestor(pNode))
        return NSL_RESULT_INVALID_PARAMETER;
    // An index outside the list is moved to the nearest end, not refused: -5 inserts at the front,
    // and 10 in a list of 3 appends.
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
    // Calls the pointer array's own RemoveAt, which only drops the entry. The RemoveAt of the
    // owning array, used by DeleteContentAt, would delete the child that is about to be handed to
    // the caller.
    m_Contents.NPtrArray::RemoveAt(static_cast<uint32_t>(index), 1);
    pChild->m_pParent = nullptr;
    return pChild;
}

void NDescription::DeleteContentAt(int32_t index)
{
    if (index >= 0 && index < GetContentCount())
        m_Contents.RemoveAt(static_cast<uint32_t>(index));
}

// Looks at one place only: the node itself if it is a text node, otherwise its first child. Text
// that follows a child element is not found, and an empty result can mean no node, no text or an
// empty text.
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
    // With a tag, the child is created when it is missing. Without one, the text goes below this
    // node as its first child and not into its own m_Text.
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
    // The first child is an element, so the text has no place that GetContentText would read. The
    // call fails and leaves the existing content alone.
    if (!pFirst->IsTextNode())
        return NSL_RESULT_FAILED;
    pFirst->SetText(pszText != nullptr ? pszText : L"");
    return NSL_RESULT_SUCCESS;
}

// Returns true when the candidate must come before the current choice. With an attribute name,
// children lacking that attribute go last; without one, the tags are compared.
bool NDescription::DefaultSortCompare(NDescription *pCurrent, NDescription *pCandidate, const wchar_t *pszTag,
                                      const wchar_t *pszAttribute)
{
    // Pairs in which either child has another tag never count as out of order. Such children keep
    // their positions, and the matching ones are sorted among the places they already hold: b,
    // other, a becomes a, other, b.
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
    // Selection sort: each round finds the child that belongs at position i and swaps it there.
    // Writing the bound as i + 1 < nCount avoids an unsigned wrap for an empty list.
    for (uint32_t i = 0; i + 1 < nCount; ++i) {
        uint32_t choice = i;
        for (uint32_t j = i + 1; j < nCount; ++j) {
            if (pfnCompare(m_Contents.GetAt(choice), m_Contents.GetAt(j), pszTag, pszAttribute))
                choice = j;
        }
        // The swap can change the order of equal children. With keys B1, B2, A the first round
        // exchanges B1 and A, which gives A, B2, B1, so callers must not count on a stable sort.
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

// Missing nodes are made on the way. When a step fails, null is returned but the nodes created by
// earlier steps stay in the tree.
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
    // An attribute wins over a child element of the same name. SetPathText depends on this order
    // and clears the attribute before it stores a long text in a child. With a null name the
    // node's own content text is returned.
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
    // Only the radix is tested. Unlike GetIntegerAttribute, there is no failure flag from the
    // conversion itself that would bring back the default.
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
    // A missing or empty value counts as success and leaves the stream untouched, so the result
    // alone does not show that there was any data.
    if (text.IsEmpty())
        return NSL_RESULT_SUCCESS;
    NString ansiText(static_cast<const wchar_t *>(text), static_cast<int>(text.GetLength()));
    return stream.DecodeBase64(ansiText);
}

// Stores short, plain text as an attribute of the path's node and anything else as the content of
// a child element, clearing the other place where it can so that GetPathText finds the new value.
// The nodes of the path are created first and stay even if storing fails.
NSLResult NDescription::SetPathText(const wchar_t *pszPath, const wchar_t *pszName, const wchar_t *pszText)
{
    if (IsEmptyText(pszName))
        return NSL_RESULT_INVALID_PARAMETER;
    NDescription *pNode = CreatePath(pszPath);
    if (pNode == nullptr)
        return NSL_RESULT_FAILED;

    bool bShort = true;
    // Text of up to 32 units without control characters counts as short; 33 units, or a single
    // line break, send it to a child element. Null also counts as short and gives an empty
    // attribute.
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
            // A child with no attributes of its own served only to hold the value and is deleted
            // with its content. One with attributes keeps them and loses only a single content
            // node; a child with several nodes is left as it is.
            if (pChild->GetAttributeCount() == 0)
                pNode->DeleteContentAt(index);
            else if (pChild->GetContentCount() <= 1)
                pChild->DeleteAllContents();
        }
        return pNode->SetAttribute(pszName, pszText);
    }

    // The old attribute must go first, since GetPathText looks at attributes before children and
    // would go on returning the former short value.
    pNode->RemoveAttribute(pszName);
    NDescription *pChild = pNode->GetOrCreateContent(pszName);
    if (pChild == nullptr)
        return NSL_RESULT_FAILED;
    // The child begins with an element, so SetContentText would refuse the text. It is kept as an
    // attribute after all, whatever its length.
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
    // EncodeBase64 gives no result that is tested here, so a cut text is recognised by its length.
    // Every started group of 3 bytes needs 4 characters: 5 bytes give (5 + 2) / 3 * 4 = 8.
    if (base64.GetLength() < (nCount + 2) / 3 * 4)
        return NSL_RESULT_FAILED;
    return SetPathText(pszPath, pszName, NWideString(static_cast<const char *>(base64)));
}

// ---- Text form: the scanner, the reader and the writer ---------------------

#include "base/nsl_text_encoding.h"
#include "base/system/nsl_file_object.h"

#include <cstring>

// Outside the backslash dialect, and for characters other than quotes, this is the plain search.
// It stops on the character without passing it, or at the end of the text.
uint32_t NDescription::NStreamXMLString::SeekCharacter(wchar_t ch)
{
    if (m_nDialect != dialectBackslash || (ch != L'"' && ch != L'\''))
        return NStreamWideString::SeekCharacter(ch);
    // A backslash and the unit after it are one pair, so \" does not end
    // a quoted value.
    while (m_nIndex < m_nLength && m_pBuffer[m_nIndex] != ch) {
        // The test for a following unit keeps a backslash at the very end from moving the index
        // past the length.
        if (m_pBuffer[m_nIndex] == L'\\' && m_nIndex + 1 < m_nLength)
            ++m_nIndex;
        ++m_nIndex;
    }
    return m_nIndex;
}

void NDescription::NStreamXMLString::PassToken(int *pnType)
{
    // Words such as xml-stylesheet, a.b and ns:tag stay whole.
    PassTokenJoining(pnType, L"-.:");
}

// Resolves backslash escapes unit by unit into a second string and replaces this one only when a
// backslash was seen, so text without escapes stays as it is.
void NWideString::DecodeCLangString()
{
    NWideString result;
    const wchar_t *p = m_pBuffer;
    uint32_t n = m_nLength;
    if (p == nullptr)
        return;
    bool bChanged = false;
    for (uint32_t i = 0; i < n; ++i) {
        wchar_t ch = p[i];
        if (ch != L'\\') {
            result += ch;
            continue;
        }
        bChanged = true;
        if (++i >= n)
            break;    // a backslash at the very end is dropped
        ch = p[i];
        if (ch >= L'0' && ch <= L'7') {
            uint32_t v = 0;
            int k = 0;
            // Takes one to three octal digits, so \101 gives 1 * 64 + 0 * 8 + 1 = 65, the letter
            // A. A fourth digit is ordinary text.
            while (k < 3 && i < n && p[i] >= L'0' && p[i] <= L'7') {
                v = v * 8 + (p[i] - L'0');
                ++i;
                ++k;
            }
            // The loop above stopped one past the last digit, and the for statement steps on once
            // more; without this step back the unit after the escape would be lost.
            --i;
            result += static_cast<wchar_t>(v);
        } else if (ch == L'x') {
            uint32_t v = 0;
            int k = 0;
            // Takes at most three hexadecimal digits: \x41 followed by a blank gives 0x41, but
            // \x414 gives the single unit 0x414. Here i stays on the last digit used, so no step
            // back is needed.
            while (k < 3 && i + 1 < n) {
                wchar_t d = p[i + 1];
                int nDigit;
                if (d >= L'0' && d <= L'9')
                    nDigit = d - L'0';
                else if (d >= L'a' && d <= L'f')
                    nDigit = d - L'a' + 10;
                else if (d >= L'A' && d <= L'F')
                    nDigit = d - L'A' + 10;
                else
                    break;
                v = v * 16 + nDigit;
                ++i;
                ++k;
            }
            // \x without digits keeps the x, as any other escaped unit.
            result += k == 0 ? L'x' : static_cast<wchar_t>(v);
        } else {
            switch (ch) {
            case L'n': ch = L'\n'; break;
            case L'r': ch = L'\r'; break;
            case L't': ch = L'\t'; break;
            case L'v': ch = 0x0B; break;
            case L'b': ch = 0x08; break;
            case L'a': ch = 0x07; break;
            case L'f': ch = 0x0C; break;
            default: break;    // ? \ " ' and any other unit stand for themselves
            }
            result += ch;
        }
    }
    if (bChanged)
        *this = result;
}

namespace {

// The units between two positions of a stream.
NWideString UnitsBetween(const NWideString &text, uint32_t nStart, uint32_t nEnd)
{
    if (nEnd <= nStart)
        return NWideString();
    return NWideString(static_cast<const wchar_t *>(text) + nStart, static_cast<int>(nEnd - nStart));
}

// An attribute value at the scan position, into the string: the units up
// to the closing double quote (which is passed), or, unquoted, up to the
// next blank or control character.
void ScanAttributeValue(NDescription::NStreamXMLString &text, NWideString &value)
{
    const bool bQuoted = text.CurrentCharacter() == L'"';
    if (bQuoted)
        text.GetCharacter();
    const uint32_t nStart = text.GetIndex();
    if (bQuoted) {
        // Without a closing quote the value runs to the end of the text. The attribute loop in
        // ParseStartTag then finds the text at its end and reports the unclosed element.
        text.SeekCharacter(L'"');
    } else {
        while (!text.IsEndOfString() && text.CurrentCharacter() > 0x20)
            text.GetCharacter();
    }
    const uint32_t nEnd = text.GetIndex();
    value.AssignText(static_cast<const wchar_t *>(text) + nStart, nEnd > nStart ? nEnd - nStart : 0);
    if (bQuoted)
        text.GetCharacter();
}

// A UTF-16 message as system-code-page text for the parse hooks.
NString NarrowMessage(const NWideString &text)
{
    NString bytes;
    nslEncodeText(bytes, text, NSL_ENCODING_SHIFT_JIS);
    return bytes;
}

const char kDepthMessage[] = "要素の入れ子が深すぎます。";
const char kCommentEndMessage[] = "コメントが閉じられないまま文書が終わりました。";
const char kMarkupEndMessage[] = "<! または <? で始まる記述が閉じられないまま文書が終わりました。";

// The text ended inside the start tag or the content of an element: the
// document is cut short, so what was read must not pass for all of it.
NString UnclosedElementMessage(const NWideString &tag)
{
    return NarrowMessage(L"<" + tag + L"> タグが閉じられないまま文書が終わりました。");
}

} // namespace

// One set of strings serves all nesting levels, so the recursion does not carry five strings per
// level. The price is that a nested element overwrites them: nothing kept here may be used after
// ParseChildContent has been called.
struct NDescription::ParseScratch
{
    NWideString m_Pending;  // text since the last markup, not yet a node
    NWideString m_Tag;      // the start tag being read
    NWideString m_Name;     // the attribute name being read
    NWideString m_Value;    // the attribute value being read
    NWideString m_Token;    // closing tags and entity names
};

// Replaces the attributes and contents of this node with what the stream holds; its own tag and
// text stay. The bytes are read and decoded before anything is removed, so a failure up to that
// point leaves the old tree intact, while a parse error leaves what had been read so far.
NSLResult NDescription::ReadDescription(NStreamBuffer &stream, int nMode, int nEncoding)
{
    NString bytes;
    uint32_t nBytes = stream.GetLength();
    if (nBytes > 0) {
        char *p = bytes.LockBuffer(nBytes);
        if (p == nullptr)
            return NSL_RESULT_FAILED;
        uint32_t nRead = stream.Read(p, nBytes);
        bytes.SetLength(static_cast<int>(nRead));
        if (nRead != nBytes)
            return NSL_RESULT_FAILED;
    }
    int nDialect = (nMode == readXml) ? dialectXml : dialectBackslash;
    const char *pBytes = bytes;
    // The declaration is looked for in the raw bytes, because it names the encoding needed to
    // decode them. Data that starts with a byte-order mark or is in UTF-16 does not match, and the
    // caller's encoding stands. In automatic mode a match also selects the XML dialect; without
    // one the backslash dialect applies.
    if ((nMode == readXml || nMode == readAutomatic) && bytes.GetLength() >= 5 && pBytes != nullptr &&
        memcmp(pBytes, "<?xml", 5) == 0) {
        nDialect = dialectXml;
        uint32_t nEnd = 5;
        // Stops at ?> or at the end of the bytes, and the second test keeps the look at the
        // following byte inside the buffer.
        while (nEnd < bytes.GetLength() && !(pBytes[nEnd] == '?' && nEnd + 1 < bytes.GetLength() &&
                                               pBytes[nEnd + 1] == '>'))
            ++nEnd;
        NString declBytes(pBytes + 5, static_cast<int>(nEnd - 5));
        NStreamXMLString decl;
        decl = static_cast<const char *>(declBytes) != nullptr ? static_cast<const char *>(declBytes) : "";
        // Reads name and value pairs, for instance version and then encoding, and ends at the
        // first thing that is not followed by an equals sign. Each further round has consumed at
        // least that sign, so the loop always ends.
        while (!decl.IsEndOfString()) {
            decl.PassSpace();
            uint32_t nStart = decl.GetIndex();
            decl.PassToken(nullptr);
            NWideString name = UnitsBetween(decl, nStart, decl.GetIndex());
            decl.PassSpace();
            if (decl.CurrentCharacter() != L'=')
                break;
            decl.GetCharacter();
            decl.PassSpace();
            NWideString value;
            ScanAttributeValue(decl, value);
            if (name == L"encoding") {
                NString ascii;
                nslEncodeText(ascii, value, NSL_ENCODING_SHIFT_JIS);
                // The encoding named by the document takes precedence over the one the caller
                // passed.
                nEncoding = nslEncodingFromName(ascii);
            }
        }
    }
    NStreamXMLString text;
    NSLResult result = nslDecodeText(text, bytes, nEncoding);
    if (result != NSL_RESULT_SUCCESS)
        return result;
    text.SetIndex(0);
    // The scanner needs the dialect as well as the parser: it decides whether a backslash protects
    // a quote while the end of a value is being searched.
    text.m_nDialect = nDialect;
    m_Attributes.RemoveAll();
    m_Contents.RemoveAll();
    ParseScratch scratch;
    return ParseElementAt(text, nDialect, 0, scratch);
}

// Reads on from the scanner's present position and adds to the existing contents, where
// ReadDescription clears them first. Reading stops after a closing tag that matches this node's
// own tag, or at the end of the text.
NSLResult NDescription::ParseElement(NStreamXMLString &text, int nDialect)
{
    text.m_nDialect = nDialect;
    ParseScratch scratch;
    return ParseElementAt(text, nDialect, 0, scratch);
}

// Turns the gathered text into a text node placed after the children read so far, which keeps text
// and elements in document order. Empty text makes no node. False means that no node could be made
// or placed.
bool NDescription::FlushPendingText(ParseScratch &scratch)
{
    NWideString &pending = scratch.m_Pending;
    if (pending.IsEmpty())
        return true;
    NDescription *pNode = CreateDescription();
    if (pNode == nullptr)
        return false;
    pNode->m_Text = pending;
    if (!AppendChild(pNode)) {
        delete pNode;
        return false;
    }
    pending.SetLength(0);
    return true;
}

// Passes over processing instructions and declarations such as a document type up to the first
// closing angle bracket; nothing of them enters the tree. Reaching the end of the text first is an
// error that stops the parse.
bool NDescription::SkipToMarkupEnd(NStreamXMLString &text, NSLResult &result)
{
    text.SeekCharacter(L'>');
    if (text.IsEndOfString()) {
        OnParseError(kMarkupEndMessage);
        result = NSL_RESULT_FAILED;
        return false;
    }
    text.GetCharacter();
    return true;
}

// Like the other markup functions, returns true to go on at this level and false to leave it, with
// the outcome in result. A matching tag leaves the level even when its closing bracket is missing;
// that case is reported and marked as failed.
bool NDescription::ParseEndTag(NStreamXMLString &text, ParseScratch &scratch, NSLResult &result)
{
    NWideString &token = scratch.m_Token;
    int nType;
    text.GetToken(token, &nType);
    if (TagEquals(m_Tag, token)) {
        text.PassSpace();
        if (text.CurrentCharacter() == L'>') {
            text.GetCharacter();
        } else {
            OnParseError(NarrowMessage(L"</" + token + L"> の閉じ括弧がありません。"));
            result = NSL_RESULT_FAILED;
        }
        return false;
    }
    // A closing tag that belongs to nothing open here is reported, but reading goes on at the same
    // level, so later errors can be reported too. The failure stays in result.
    OnParseError(NarrowMessage(L"</" + token + L"> に対応するタグがありません。"));
    text.SeekCharacter(L'>');
    result = NSL_RESULT_FAILED;
    return true;
}

bool NDescription::ParseDeclaration(NStreamXMLString &text, NSLResult &result)
{
    uint32_t nStart = text.GetIndex();
    const wchar_t *p = text;
    // The index stands on the exclamation mark, so a comment needs two dashes after it. The length
    // is tested first so that the look ahead stays inside the text.
    if (text.GetLength() - nStart < 3 || p[nStart + 1] != L'-' || p[nStart + 2] != L'-')
        return SkipToMarkupEnd(text, result);
    // A comment ends at the first '>' after two dashes; it is kept raw.
    text.SetIndex(nStart + 3);
    int nDashes = 0;
    bool bClosed = false;
    while (!text.IsEndOfString()) {
        wchar_t c = text.GetCharacter();
        if (c == L'>' && nDashes >= 2) {
            bClosed = true;
            break;
        }
        // Any other unit resets the count, so a--b--> ends only at its last bracket, and three or
        // more dashes still close. The two opening dashes were skipped and do not count, which
        // leaves <!--> open.
        nDashes = (c == L'-') ? nDashes + 1 : 0;
    }
    if (!bClosed) {
        OnParseError(kCommentEndMessage);
        result = NSL_RESULT_FAILED;
        return false;
    }
    NDescription *pComment = new NDescription;
    if (pComment == nullptr) {
        result = NSL_RESULT_FAILED;
        return false;
    }
    pComment->m_Tag = L"!--";
    pComment->m_Text.AssignText(static_cast<const wchar_t *>(text) + nStart, text.GetIndex() - nStart);
    if (!AppendChild(pComment)) {
        delete pComment;
        result = NSL_RESULT_FAILED;
        return false;
    }
    return true;
}

// Called with the opening bracket already passed. Makes the child, attaches it, reads its
// attributes and hands the content to the child itself.
bool NDescription::ParseStartTag(NStreamXMLString &text, int nDialect, int nDepth, ParseScratch &scratch,
                                 NSLResult &result, bool &bAfterText)
{
    NWideString &tag = scratch.m_Tag;
    int nTagType;
    text.GetToken(tag, &nTagType);
    if (tag == L">")
        return true; // "<>" names no element
    if (nTagType != 0) {
        // Not a name: kept as text and reported, so no element with an
        // empty or broken tag enters the tree.
        OnParseError(NarrowMessage(L"<" + tag + L"> は不正なタグ名です。"));
        result = NSL_RESULT_FAILED;
        // The bracket goes back in front of the token because the caller has already consumed it.
        // Setting bAfterText keeps the blanks that follow, as after any other text.
        scratch.m_Pending += L'<';
        scratch.m_Pending += tag;
        bAfterText = true;
        return true;
    }
    NDescription *pChild = CreateDescription();
    if (pChild == nullptr) {
        result = NSL_RESULT_FAILED;
        return false;
    }
    pChild->m_Tag = tag;
    // The child is attached before its attributes and content are read. A later failure therefore
    // needs no clean-up here: the partial element belongs to this node.
    if (!AppendChild(pChild)) {
        delete pChild;
        result = NSL_RESULT_FAILED;
        return false;
    }
    // The attributes up to '/>' or '>', whose content the child reads.
    for (;;) {
        if (text.PassSpace() != 0 || text.IsEndOfString()) {
            OnParseError(UnclosedElementMessage(tag));
            result = NSL_RESULT_FAILED;
            return false;
        }
        wchar_t c = text.CurrentCharacter();
        // An empty element ends here without a nested level. A slash with no bracket after it is
        // reported and marked as failed, yet the element counts as ended and reading goes on at
        // this level.
        if (c == L'/') {
            text.GetCharacter();
            text.PassSpace();
            if (text.CurrentCharacter() == L'>') {
                text.GetCharacter();
            } else {
                OnParseError("書式中に不正な / 記号を見つけました。");
                result = NSL_RESULT_FAILED;
            }
            return true;
        }
        // From here on the shared strings belong to the nested levels, which is why the result is
        // returned at once and tag is not used again.
        if (c == L'>') {
            text.GetCharacter();
            return ParseChildContent(pChild, text, nDialect, nDepth, scratch, result);
        }
        NWideString &name = scratch.m_Name;
        int nType;
        text.GetToken(name, &nType);
        if (nType != 0) {
            OnParseError(NarrowMessage(L"<" + tag + L"> タグに不正なタグ属性 '" + name + L"' が指定されています。"));
            result = NSL_RESULT_FAILED;
            text.SeekCharacter(L'>');
            return ParseChildContent(pChild, text, nDialect, nDepth, scratch, result);
        }
        NWideString &value = scratch.m_Value;
        // The string still holds the value of the previous attribute and must be emptied, since a
        // name without an equals sign skips the scan. In <a b="1" c/> the attribute c gets an
        // empty text and not 1.
        value.SetLength(0);
        text.PassSpace();
        if (text.CurrentCharacter() == L'=') {
            text.GetCharacter();
            text.PassSpace();
            ScanAttributeValue(text, value);
            // The value is stored as a zero-ended text, so a U+0000 unit
            // in it (XML allows none) would cut it short without a word.
            const wchar_t *pUnits = value;
            for (uint32_t i = 0; i < value.GetLength(); ++i) {
                if (pUnits[i] != 0)
                    continue;
                OnParseError(NarrowMessage(L"<" + tag + L"> タグのタグ属性 '" + name +
                                           L"' の値に使えない文字 U+0000 があります。"));
                result = NSL_RESULT_FAILED;
                return false;
            }
            // Decoding has to wait until the closing quote is found. Decoded earlier, a quote
            // written as &quot; or as \" would look like the end of the value.
            if (nDialect == dialectXml)
                value.DecodeEntities();
            else
                value.DecodeCLangString();
        }
        // An empty value goes as null: no text at all.
        if (pChild->SetAttribute(name, value.IsEmpty() ? nullptr : static_cast<const wchar_t *>(value)) !=
            NSL_RESULT_SUCCESS) {
            result = NSL_RESULT_FAILED;
            return false;
        }
    }
}

// The child reads up to and including its own closing tag. Any failure inside it makes this return
// false, so each enclosing level stops in turn and no further siblings are read.
bool NDescription::ParseChildContent(NDescription *pChild, NStreamXMLString &text, int nDialect, int nDepth,
                                     ParseScratch &scratch, NSLResult &result)
{
    const NSLResult r = pChild->ParseElementAt(text, nDialect, nDepth + 1, scratch);
    if (r == NSL_RESULT_SUCCESS)
        return true;
    result = r;
    return false;
}

// Called after the ampersand and appends what it stands for to the pending text. Malformed
// references give warnings only: some text is always put in their place and the parse result is
// not affected.
void NDescription::ParseReference(NStreamXMLString &text, ParseScratch &scratch)
{
    NWideString &pending = scratch.m_Pending;
    text.PassSpace();
    if (text.CurrentCharacter() == L'#') {
        text.GetCharacter();
        int nRadix = text.GetNumberRadix();
        if (nRadix == -1) {
            OnParseWarning("&#xxx; 構文で文字コードの指定が不正です。\n");
            pending += L"&#";
            return;
        }
        // Read as 64 bits so that a number too large for 32 bits is still seen as out of range and
        // does not wrap into a valid character.
        int64_t v = text.ReadLargeInteger(nRadix);
        if (v < 0 || v > 0x10FFFF) {
            // No such character: a replacement character stands in.
            OnParseWarning("&#xxx; 構文で文字コードの指定が不正です。\n");
            pending += static_cast<wchar_t>(0xFFFD);
        } else if (v > 0xFFFF) {
            // Characters above U+FFFF need two UTF-16 units. For 1F600 the remainder is F600: its
            // upper bits, 3D, give D83D and its lower ten bits, 200, give DE00.
            v -= 0x10000;
            pending += static_cast<wchar_t>(0xD800 + (v >> 10));
            pending += static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
        } else {
            pending += static_cast<wchar_t>(v);
        }
        text.PassSpace();
        if (text.CurrentCharacter() == L';')
            text.GetCharacter();
        else
            OnParseWarning("&#xxx; 構文がセミコロンで閉じられていません。\n");
        return;
    }
    NWideString &token = scratch.m_Token;
    int nType;
    text.GetToken(token, &nType);
    static const struct
    {
        const wchar_t *pszName;
        wchar_t ch;
    } kEntities[] = {{L"lt", L'<'}, {L"gt", L'>'}, {L"quot", L'"'}, {L"amp", L'&'}, {L"nbsp", L' '}};
    // Zero means not found, so no entry of the table may stand for that character. The entry nbsp
    // gives an ordinary blank.
    wchar_t found = 0;
    for (const auto &e : kEntities)
        if (token == e.pszName)
            found = e.ch;
    // An unknown name is kept as written. For &apos; the ampersand and the name are added here,
    // and the semicolon, not yet passed, follows as ordinary text in ParseElementAt.
    if (found == 0) {
        OnParseWarning("& 記号は &amp; と記述しなければなりません。\n");
        pending += L'&';
        pending += token;
        return;
    }
    pending += found;
    text.PassSpace();
    if (text.CurrentCharacter() == L';')
        text.GetCharacter();
    else
        OnParseWarning("特殊文字の終端はセミコロンで終わらなければなりません。\n");
}

// Reads the content of this node: text, references, comments and child elements, until its closing
// tag. It calls itself through ParseStartTag and ParseChildContent, with nDepth growing by one for
// each open element; 0 is the node the caller handed in.
NSLResult NDescription::ParseElementAt(NStreamXMLString &text, int nDialect, int nDepth, ParseScratch &scratch)
{
    // Each open element costs several stack frames, so the limit keeps a deeply nested document
    // from exhausting the stack.
    if (nDepth > kMaxNestingDepth) {
        OnParseError(kDepthMessage);
        return NSL_RESULT_FAILED;
    }
    // Every level turns the gathered text into a node before it meets a
    // '<', so a nested level always starts with it empty and leaves it so
    // when it succeeds; a failure ends the whole parse.
    NWideString &pending = scratch.m_Pending;
    pending.SetLength(0);
    bool bAfterText = false;
    NSLResult result = NSL_RESULT_SUCCESS;

    while (!text.IsEndOfString()) {
        wchar_t ch = text.GetCharacter();
        if (ch == L'<') {
            if (!FlushPendingText(scratch))
                return NSL_RESULT_FAILED;
            text.PassSpace();
            const wchar_t next = text.CurrentCharacter();
            bool bGoOn;
            if (next == L'/') {
                text.GetCharacter();
                bGoOn = ParseEndTag(text, scratch, result);
            } else if (next == L'?') {
                bGoOn = SkipToMarkupEnd(text, result);
            } else if (next == L'!') {
                bGoOn = ParseDeclaration(text, result);
            } else {
                bGoOn = ParseStartTag(text, nDialect, nDepth, scratch, result, bAfterText);
            }
            // Leaving the level is not in itself a failure: after the proper closing tag result is
            // still success, unless an earlier error at this level changed it.
            if (!bGoOn)
                return result;
            continue;
        }
        if (ch == L'&') {
            ParseReference(text, scratch);
            bAfterText = true;
            continue;
        }
        const bool bBlank = ch == L' ' || ch == L'\t';
        // Blanks before any text on a line are taken as indentation and dropped; after text or a
        // reference they are content.
        if (bBlank && !bAfterText)
            continue;
        // Line breaks and other control characters are dropped without a blank in their place, and
        // the next line's indentation is dropped after them. The text ab, CR LF, tab, cd therefore
        // reads as abcd.
        if (ch < 0x21 && !bBlank) {
            bAfterText = false;
            continue;
        }
        // A run of text: units up to markup, a reference or a control
        // character (blanks inside it are kept) go in at once.
        const wchar_t *pUnits = text;
        // The unit that began the run has already been taken by GetCharacter, so the run starts
        // one position back.
        const uint32_t nStart = text.GetIndex() - 1;
        const uint32_t nLength = text.GetLength();
        uint32_t nEnd = nStart + 1;
        while (nEnd < nLength) {
            const wchar_t c = pUnits[nEnd];
            if (c == L'<' || c == L'&' || (c < 0x21 && c != L' ' && c != L'\t'))
                break;
            ++nEnd;
        }
        pending.AppendText(pUnits + nStart, nEnd - nStart);
        text.SetIndex(nEnd);
        bAfterText = true;
    }
    // Text that ends the document is followed by no markup that would flush it, so it has to
    // become a node here.
    if (!FlushPendingText(scratch))
        return NSL_RESULT_FAILED;
    // Only the node the caller handed in may end with the text; an element
    // opened by a start tag needs its closing tag.
    if (nDepth > 0) {
        OnParseError(UnclosedElementMessage(m_Tag));
        return NSL_RESULT_FAILED;
    }
    return result;
}

namespace {

// Encodes the line, adds CR LF as two bytes and writes it in one call.
NSLResult WriteLine(NSLFileObject *pFile, const NWideString &line, int nEncoding)
{
    NString bytes;
    NSLResult result = nslEncodeText(bytes, line, nEncoding);
    if (result != NSL_RESULT_SUCCESS)
        return result;
    bytes += "\r\n";
    uint32_t n = bytes.GetLength();
    if (pFile->Write(static_cast<const char *>(bytes), n) != n)
        return NSL_RESULT_FAILED;
    return NSL_RESULT_SUCCESS;
}

NWideString Indentation(int nLevel)
{
    NWideString s;
    for (int i = 0; i < nLevel; ++i)
        s += L'\t';
    return s;
}

} // namespace

// Checks the arguments, writes the declaration if the mode asks for it, and leaves the tree to
// WriteNode. Output goes straight to the file, so after a failure the lines already written remain
// there.
NSLResult NDescription::WriteDescription(NSLFileObject *pFile, int nLevel, int nMode, int nEncoding)
{
    if (pFile == nullptr)
        return NSL_RESULT_INVALID_PARAMETER;
    // The range test relies on the encoding constants being consecutive from the first to the last
    // one named here.
    if (nEncoding < NSL_ENCODING_SHIFT_JIS || nEncoding > NSL_ENCODING_UTF16)
        return nslResultFromText(nslInvalidEncodingMessage());
    int nDialect = (nMode == writeBackslash) ? dialectBackslash : dialectXml;
    if (nMode == writeDeclaredXml) {
        NString decl = "<?xml version=\"1.0\" encoding=\"";
        const char *pszName = nslEncodingName(nEncoding);
        if (pszName != nullptr)
            decl += pszName;
        decl += "\"?>\r\n";
        uint32_t n = decl.GetLength();
        if (pFile->Write(static_cast<const char *>(decl), n) != n)
            return NSL_RESULT_FAILED;
    }
    return WriteNode(pFile, nLevel < 0 ? 0 : nLevel, nDialect, nEncoding, 0);
}

// nLevel is the indentation and nDepth the recursion depth. They differ because a node without a
// tag passes its own indentation on to its children but still adds to the depth.
NSLResult NDescription::WriteNode(NSLFileObject *pFile, int nLevel, int nDialect, int nEncoding, int nDepth)
{
    // The same limit as in reading, here to bound the recursion for trees built in memory, which
    // no parser has checked.
    if (nDepth > kMaxNestingDepth)
        return NSL_RESULT_FAILED;
    NWideString indent = Indentation(nLevel);
    int nCount = static_cast<int>(m_Contents.GetSize());
    // Without a tag there are two cases: no children means a text node, written as one escaped
    // line; with children the node is a mere container, and only the children are written, at its
    // own level.
    if (m_Tag.IsEmpty()) {
        if (nCount == 0) {
            NWideString escaped;
            escaped.EncodeEntities(m_Text, nLevel);
            return WriteLine(pFile, indent + escaped, nEncoding);
        }
        for (int i = 0; i < nCount; ++i) {
            NSLResult r = m_Contents.GetAt(i)->WriteNode(pFile, nLevel, nDialect, nEncoding, nDepth + 1);
            if (r != NSL_RESULT_SUCCESS)
                return r;
        }
        return NSL_RESULT_SUCCESS;
    }
    // A comment is written unescaped, since its text already holds the markup after the opening
    // bracket. Escaping it would destroy the closing dashes and bracket.
    if (m_Tag == L"!--")
        return WriteLine(pFile, indent + L"<" + m_Text, nEncoding);

    NWideString line = indent + L"<" + m_Tag;
    for (int i = 0; i < GetAttributeCount(); ++i) {
        NWideString name = GetAttributeNameAt(i);
        NWideString value = GetAttributeValueAt(i);
        NWideString escaped;
        if (nDialect == dialectXml) {
            escaped.EncodeEntities(value, -1);
        } else {
            escaped = value;
            escaped.EncodeCLangString();
        }
        // The 4 stands for the blank, the equals sign and the two quotes. The tabs are already in
        // the length once, and taking nLevel off the limit counts each of them as two columns: at
        // level 2 the line is broken before it reaches 78 units. An attribute is never split, so a
        // long one can still exceed this.
        if (static_cast<int>(line.GetLength() + name.GetLength() + escaped.GetLength() + 4) >= 80 - nLevel) {
            NSLResult r = WriteLine(pFile, line, nEncoding);
            if (r != NSL_RESULT_SUCCESS)
                return r;
            line = indent + L" ";
        }
        line += L" ";
        line += name;
        line += L"=\"";
        line += escaped;
        line += L"\"";
    }
    if (nCount == 0)
        return WriteLine(pFile, line + L"/>", nEncoding);
    NDescription *pFirst = m_Contents.GetAt(0);
    // A single text without line breaks stays on one line with its tags. Anything else is spread
    // over indented lines, and the reader drops those line breaks and tabs again, so the layout
    // does not come back as text.
    if (nCount == 1 && pFirst->IsTextNode()) {
        const wchar_t *p = pFirst->m_Text;
        bool bBreak = false;
        for (uint32_t i = 0; i < pFirst->m_Text.GetLength(); ++i)
            if (p[i] == L'\n' || p[i] == L'\r')
                bBreak = true;
        if (!bBreak) {
            NWideString escaped;
            escaped.EncodeEntities(pFirst->m_Text, 0);
            return WriteLine(pFile, line + L">" + escaped + L"</" + m_Tag + L">", nEncoding);
        }
    }
    NSLResult r = WriteLine(pFile, line + L">", nEncoding);
    if (r != NSL_RESULT_SUCCESS)
        return r;
    for (int i = 0; i < nCount; ++i) {
        r = m_Contents.GetAt(i)->WriteNode(pFile, nLevel + 1, nDialect, nEncoding, nDepth + 1);
        if (r != NSL_RESULT_SUCCESS)
            return r;
    }
    return WriteLine(pFile, indent + L"</" + m_Tag + L">", nEncoding);
}
