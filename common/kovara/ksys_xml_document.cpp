// The XML tree: nodes, attributes with cached readings, children, paths,
// constant tables and key names.

#include "common/kovara/ksys_xml_document.h"

#include "base/nsl_heap.h"
#include "common/kovara/ksys_string_parser.h"

#include <cstring>

namespace KSystem {

namespace {

// Compares class names, not record addresses, so a record at another address that carries the same
// name still matches. The second record must have a name.
bool IsNamed(const NSLRuntimeClass *pClass, const NSLRuntimeClass &record)
{
    return pClass != nullptr && pClass->m_pszClassName != nullptr &&
           std::strcmp(pClass->m_pszClassName, record.m_pszClassName) == 0;
}

// Zero means equal. The comparison is the key comparison of the sorted string tables; the int
// element type plays no part in it.
int TagCompare(const KString &tag, const wchar_t *pwszTag)
{
    return KStrSortArray<int>::CompareKey(tag, pwszTag);
}

} // namespace

// The parent chain leads through KObject alone. The second base, the parser-error face, is not on
// it, which is why NSLClassKindOf and NSLClassCast each test for it separately.
const NSLRuntimeClass KXMLDocument::m_RuntimeClass = {"KSystem::KXMLDocument", &KObject::m_RuntimeClass,
                                                      nullptr};

bool KXMLDocument::NSLClassKindOf(const NSLRuntimeClass *pClass)
{
    return pClass != nullptr && (pClass == &m_RuntimeClass || KObject::NSLClassKindOf(pClass) ||
                                 pClass == &KParserErrorInterface::m_RuntimeClass);
}

// The class has two bases, and a void pointer loses the type needed to adjust an address. The
// pointer is therefore converted to the base asked for before it is returned, and the caller must
// cast it back to that same base.
void *KXMLDocument::NSLClassCast(KXMLDocument *pObject, const NSLRuntimeClass *pClass)
{
    if (pClass == nullptr)
        return nullptr;
    if (pClass == &m_RuntimeClass || pClass == &KObject::m_RuntimeClass ||
        pClass == &NSLObject::m_RuntimeClass)
        return static_cast<KObject *>(pObject);
    if (IsNamed(pClass, KParserErrorInterface::m_RuntimeClass))
        return static_cast<KParserErrorInterface *>(pObject);
    return nullptr;
}

const NSLRuntimeClass *KXMLDocument::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *KXMLDocument::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

bool KXMLDocument::IsKindOf(const NSLRuntimeClass *pClass) const
{
    return NSLClassKindOf(pClass);
}

void *KXMLDocument::DynamicCast(const NSLRuntimeClass *pClass)
{
    return NSLClassCast(this, pClass);
}

const char *KXMLDocument::GetParserName() const
{
    return "xml parser";
}

// Being noexcept, this operator makes a new expression yield null on a failed allocation without
// running the constructor. StoreValue depends on that for its null test.
void *KXMLDocument::AttributeValue::operator new(size_t nSize) noexcept
{
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

void KXMLDocument::AttributeValue::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

// Construction and whole node ------------------------------------------------

KXMLDocument::KXMLDocument()
    : m_pNodeClass(&m_RuntimeClass), m_nNodeType(nodeDocument), m_pAttachedObject(nullptr)
{
}

// Delegates first so that every member is set before CopyFrom runs. While a constructor runs,
// virtual calls stop at this class, so the child copies come from KXMLDocument::CreateNode even
// when a subclass is being built.
KXMLDocument::KXMLDocument(const KXMLDocument &document) : KXMLDocument()
{
    CopyFrom(document);
}

// Only the attached object needs deleting by hand; the children and attribute values belong to
// their arrays.
KXMLDocument::~KXMLDocument()
{
    delete m_pAttachedObject;
}

KXMLDocument *KXMLDocument::CreateNode()
{
    return new KXMLDocument;
}

// Copies the node's own fields, then rebuilds the children recursively. The source must not lie
// below this node, because the old children are deleted before the source's children are read.
int KXMLDocument::CopyFrom(const KXMLDocument &source)
{
    // Copying a node onto itself must stop here, or the RemoveAll below would delete the children
    // about to be copied.
    if (&source == this)
        return 0;
    m_nNodeType = source.m_nNodeType;
    m_strTag = source.m_strTag;
    m_strText = source.m_strText;
    m_pNodeClass = source.m_pNodeClass;
    if (m_attributes.CopyFrom(source.m_attributes) != 0)
        return 1;
    m_children.RemoveAll();
    // Room for all children is taken once, before the first copy is made.
    if (m_children.Reserve(source.m_children.GetLength()) != 0)
        return 1;
    for (uint32_t i = 0; i < source.m_children.GetLength(); ++i)
    {
        const KXMLDocument *pSource = source.m_children.GetAt(i);
        KXMLDocument *pCopy = nullptr;
        // A null entry in the source stays a null entry in the copy, so the child indexes of both
        // nodes agree. This is also why the loops over children test for null.
        if (pSource != nullptr)
        {
            pCopy = CreateNode();
            if (pCopy == nullptr)
                return 1;
            if (pCopy->CopyFrom(*pSource) != 0)
            {
                // The half-filled copy is appended even so: the tree then owns it and it is not
                // leaked, and the failure is still reported.
                AppendChild(pCopy);
                return 1;
            }
        }
        if (AppendChild(pCopy) < 0)
            return 1;
    }
    return 0;
}

void KXMLDocument::RemoveAll()
{
    m_nNodeType = nodeDocument;
    m_strTag.FreeString();
    m_strText.FreeString();
    m_attributes.RemoveAll();
    m_attributes.ReleaseBuffer();
    m_children.RemoveAll();
    m_children.ReleaseBuffer();
    // The pointer is cleared after the delete because the node lives on; the destructor or a later
    // AttachObject would otherwise delete the object a second time.
    delete m_pAttachedObject;
    m_pAttachedObject = nullptr;
}

// The node type and the attached object do not count: a text node with an empty text is empty, and
// so is a node that holds nothing but an attached object.
bool KXMLDocument::IsEmpty() const
{
    return m_strTag.GetLength() == 0 && m_strText.GetLength() == 0 && m_attributes.GetLength() == 0 &&
           m_children.GetLength() == 0;
}

// Changes only the type and the tag. Text, attributes and children stay as they were.
void KXMLDocument::SetTag(const wchar_t *pwszTag)
{
    m_nNodeType = nodeElement;
    m_strTag = pwszTag;
}

// The tag is left alone, so a fresh node keeps its empty tag. SetText relies on this when it looks
// for a text child by a null tag.
void KXMLDocument::SetTextNode(const wchar_t *pwszText, int32_t nType)
{
    m_nNodeType = nType;
    m_strText = pwszText;
}

// Takes ownership of the object and deletes the one held before; null just drops the old one. One
// object must not be attached to two nodes, since each would delete it.
void KXMLDocument::AttachObject(NSLObject *pObject)
{
    // Without this test, attaching the same object again would delete it and keep a dangling
    // pointer.
    if (pObject == m_pAttachedObject)
        return;
    delete m_pAttachedObject;
    m_pAttachedObject = pObject;
}

// Joins the texts depth first in document order. For an element holding "x", a child element with
// "y", and "z", the result is "xyz". Comment nodes add nothing.
KString KXMLDocument::GetInnerText() const
{
    KString strText;
    if (m_nNodeType == nodeDocument || m_nNodeType == nodeElement)
    {
        for (uint32_t i = 0; i < m_children.GetLength(); ++i)
        {
            const KXMLDocument *pChild = m_children.GetAt(i);
            if (pChild != nullptr)
                strText += pChild->GetInnerText();
        }
    }
    else if (m_nNodeType == nodeText || m_nNodeType == nodeCDATA)
    {
        strText = m_strText;
    }
    return strText;
}

// Attributes -------------------------------------------------------------------

int KXMLDocument::FindAttributeIndex(const wchar_t *pwszName) const
{
    return m_attributes.FindIndex(pwszName);
}

KXMLDocument::AttributeValue *KXMLDocument::FindValue(const wchar_t *pwszName)
{
    return m_attributes.GetAs(pwszName);
}

// Returns the text inside the stored value, not a copy. The pointer lasts only until the attribute
// is replaced or removed.
KString *KXMLDocument::GetAttribute(const wchar_t *pwszName)
{
    AttributeValue *pValue = FindValue(pwszName);
    return pValue != nullptr ? &pValue->m_strText : nullptr;
}

KString KXMLDocument::GetAttrString(const wchar_t *pwszName, const wchar_t *pwszDefault)
{
    const KString *pText = GetAttribute(pwszName);
    if (pText != nullptr)
        return *pText;
    return KString(pwszDefault != nullptr ? pwszDefault : L"");
}

namespace {

// A cached reading: the cache when its flag is set, else the conversion,
// stored with its flag when it succeeds; the default for a missing value or
// a text that does not convert.
template <class T, class Convert>
T CachedReading(KXMLDocument::AttributeValue *pValue, uint32_t nFlag, T &cache, T defaultValue, Convert convert)
{
    // The callers pass their own default as the cache when there is no value, so the reference is
    // valid but must not be used as a cache; this return comes before any use.
    if (pValue == nullptr)
        return defaultValue;
    if ((pValue->m_nFlags & nFlag) != 0)
        return cache;
    bool fFailed = false;
    const T value = convert(pValue->m_strText, &fFailed);
    // A failed conversion sets no flag, so such a text is converted again at each call, and each
    // call gets its own default.
    if (fFailed)
        return defaultValue;
    cache = value;
    pValue->m_nFlags |= nFlag;
    return value;
}

} // namespace

// In the conditional below both branches are lvalues of one type, so the helper gets a reference
// to the field itself and its store reaches the value. A parameter of another type or a const one
// would make it a temporary or break the call.
int64_t KXMLDocument::GetAttrInteger(const wchar_t *pwszName, int64_t nDefault)
{
    AttributeValue *pValue = FindValue(pwszName);
    return CachedReading(pValue, attrIntegerCached, pValue != nullptr ? pValue->m_nInteger : nDefault, nDefault,
                         [](const KString &str, bool *pFailed) { return str.AsInteger(10, true, pFailed); });
}

// Has its own cache and flag because one text has two readings: "10" gives 10 in GetAttrInteger
// and 16 here. After both calls the flags 1, 2 and 4 are set, together 7.
int64_t KXMLDocument::GetAttrHexInteger(const wchar_t *pwszName, int64_t nDefault)
{
    AttributeValue *pValue = FindValue(pwszName);
    return CachedReading(pValue, attrHexCached, pValue != nullptr ? pValue->m_nHexInteger : nDefault, nDefault,
                         [](const KString &str, bool *pFailed) { return str.AsInteger(16, false, pFailed); });
}

double KXMLDocument::GetAttrReal(const wchar_t *pwszName, double rDefault)
{
    AttributeValue *pValue = FindValue(pwszName);
    return CachedReading(pValue, attrRealCached, pValue != nullptr ? pValue->m_rReal : rDefault, rDefault,
                         [](const KString &str, bool *pFailed) { return str.AsNumber(pFailed); });
}

// Not cached: the text is parsed at each call. The number kind found by IsNextNumber is handed to
// NextInteger, and an invalid kind gives the default. What follows the number is not examined.
int64_t KXMLDocument::GetAttrCStyleInteger(const wchar_t *pwszName, int64_t nDefault)
{
    const KString *pText = GetAttribute(pwszName);
    if (pText == nullptr)
        return nDefault;
    KStringParser parser;
    parser.AttachString(*pText);
    const int nType = parser.IsNextNumber(KStringParser::ctrlCStyleNumber);
    if (nType == KStringParser::numberInvalid)
        return nDefault;
    return parser.NextInteger(nType);
}

// Works like GetAttrCStyleInteger, but without the C-style control flag and with a real result.
double KXMLDocument::GetAttrNumber(const wchar_t *pwszName, double rDefault)
{
    const KString *pText = GetAttribute(pwszName);
    if (pText == nullptr)
        return rDefault;
    KStringParser parser;
    parser.AttachString(*pText);
    const int nType = parser.IsNextNumber(0);
    if (nType == KStringParser::numberInvalid)
        return rDefault;
    return parser.NextRealNumber(nType);
}

int64_t KXMLDocument::GetAttrEnum(const wchar_t *pwszName, const EnumEntry *pTable, int64_t nDefault)
{
    KString *pText = GetAttribute(pwszName);
    if (pText == nullptr)
        return nDefault;
    // An empty string may have a null buffer, and FindEnumValue answers null with the default.
    // Passing an empty text instead lets a row with an empty name match.
    return FindEnumValue(pTable, pText->GetBuffer() != nullptr ? pText->GetBuffer() : L"", nDefault);
}

// Joins the values of all names found in the text. With rows A=1 and B=4, "A, B" gives 5. Unknown
// names are ignored, and the default is used only when the attribute is missing: a text without a
// known name gives 0.
int64_t KXMLDocument::GetAttrFlags(const wchar_t *pwszName, const EnumEntry *pTable, int64_t nDefault)
{
    const KString *pText = GetAttribute(pwszName);
    if (pText == nullptr)
        return nDefault;
    int64_t nFlags = 0;
    KStringParser parser;
    parser.AttachString(*pText);
    while (parser.PassSpace())
    {
        const uint32_t nStart = parser.GetIndex();
        const int nType = parser.PassToken();
        // When the parser did not move, one character is consumed by hand; otherwise the loop
        // would stand at the same place forever.
        if (parser.GetIndex() == nStart)
            parser.GetCharacter();
        if (nType != KStringParser::tokenNormal)
            continue; // separators: ',' and '|' runs
        const KString strToken = parser.SubString((int)nStart, (int)(parser.GetIndex() - nStart));
        // The index tells a row whose value is 0 from a name that is not in the table; the
        // returned value alone cannot.
        int index = -1;
        const int64_t nValue = FindEnumValue(pTable, strToken.GetBuffer(), 0, &index);
        if (index >= 0)
            nFlags |= nValue;
    }
    return nFlags;
}

// Always builds a new value instead of changing the stored one, so no cached reading of the old
// text survives. The flags must name just those caches whose numbers are really given.
void KXMLDocument::StoreValue(const wchar_t *pwszName, const KString &strText, uint32_t nFlags,
                              int64_t nInteger, int64_t nHex, double rReal)
{
    AttributeValue *pValue = new AttributeValue;
    // Without memory the attribute keeps its former value.
    if (pValue == nullptr)
        return;
    pValue->m_strText = strText;
    pValue->m_nFlags = nFlags;
    pValue->m_nInteger = nInteger;
    pValue->m_nHexInteger = nHex;
    pValue->m_rReal = rReal;
    // Ownership passes here whatever the outcome, so the value must not be touched afterwards.
    InsertAttribute(pwszName, pValue);
}

void KXMLDocument::SetAttribute(const wchar_t *pwszName, const wchar_t *pwszText)
{
    StoreValue(pwszName, KString(pwszText), attrTextValid, 0, 0, 0);
}

void KXMLDocument::SetAttrInteger(const wchar_t *pwszName, int64_t nValue)
{
    KString strText;
    strText.SetInteger(nValue);
    StoreValue(pwszName, strText, attrTextValid | attrIntegerCached, nValue, 0, 0);
}

// The text is made from the unsigned bits, while the cache keeps the signed number: for -1 the
// text is formatted from 0xFFFFFFFFFFFFFFFF, and GetAttrHexInteger returns -1 from the cache.
void KXMLDocument::SetAttrHexInteger(const wchar_t *pwszName, int64_t nValue)
{
    KString strText;
    strText.SetHex((uint64_t)nValue);
    StoreValue(pwszName, strText, attrTextValid | attrHexCached, 0, nValue, 0);
}

// The cache holds the number itself, so GetAttrReal returns it without going through the text.
void KXMLDocument::SetAttrReal(const wchar_t *pwszName, double rValue)
{
    KString strText;
    strText.SetNumber(rValue);
    StoreValue(pwszName, strText, attrTextValid | attrRealCached, 0, 0, rValue);
}

int KXMLDocument::SetAttrEnum(const wchar_t *pwszName, const EnumEntry *pTable, int64_t nValue)
{
    const wchar_t *pwszValueName = FindEnumName(pTable, nValue);
    if (pwszValueName == nullptr)
    {
        // Removing the attribute makes a later GetAttrEnum return its default rather than an
        // outdated name.
        RemoveAttribute(pwszName);
        return 1;
    }
    SetAttribute(pwszName, pwszValueName);
    return 0;
}

// Takes rows in table order, each only if all its bits are still unnamed. For flags 3, the rows
// RW=3, R=1, W=2 give "RW", but R=1, W=2, RW=3 give "R W". A combined row must therefore stand
// before its parts to be used. With RW=3 alone, flags 7 store "RW" and return 1 because 4 is left.
int KXMLDocument::SetAttrFlags(const wchar_t *pwszName, const EnumEntry *pTable, int64_t nFlags)
{
    KString strNames;
    uint64_t nRemaining = (uint64_t)nFlags;
    for (const EnumEntry *pRow = pTable; pRow != nullptr && pRow->m_pwszName != nullptr; ++pRow)
    {
        const uint64_t nBits = (uint64_t)pRow->m_nValue;
        // A row of value 0 would pass the subset test below for any flags and add its name each
        // time, so it is used only when the flags are 0 as a whole.
        if (nBits == 0)
        {
            if (nFlags == 0)
            {
                SetAttribute(pwszName, pRow->m_pwszName);
                return 0;
            }
            continue;
        }
        if ((nBits & nRemaining) != nBits)
            continue;
        if (strNames.GetLength() != 0)
            strNames.AppendChar(L' ');
        strNames.AppendText(pRow->m_pwszName);
        nRemaining &= ~nBits;
        if (nRemaining == 0)
        {
            SetAttribute(pwszName, strNames.GetBuffer());
            return 0;
        }
    }
    // Reached when bits are left over, or when the flags are 0 and no row has that value. The
    // names found so far, perhaps none, are still stored.
    SetAttribute(pwszName, strNames.GetBuffer() != nullptr ? strNames.GetBuffer() : L"");
    return nRemaining != 0 ? 1 : 0;
}

// A name that is not present is ignored.
void KXMLDocument::RemoveAttribute(const wchar_t *pwszName)
{
    const int index = m_attributes.FindIndex(pwszName);
    if (index >= 0)
        m_attributes.RemoveAt((uint32_t)index, 1);
}

void KXMLDocument::RemoveAllAttributes()
{
    m_attributes.RemoveAll();
}

void KXMLDocument::RemoveAttributes(uint32_t index, uint32_t nCount)
{
    m_attributes.RemoveAt(index, nCount);
}

int KXMLDocument::InsertAttribute(const wchar_t *pwszName, AttributeValue *pValue)
{
    const int index = m_attributes.SetAs(pwszName, pValue);
    if (index < 0)
        delete pValue;
    return index;
}

// Children and text ---------------------------------------------------------------

int KXMLDocument::FindChild(int32_t nType, const wchar_t *pwszTag, int nStart) const
{
    if (nStart < 0)
        nStart = 0;
    for (uint32_t i = (uint32_t)nStart; i < m_children.GetLength(); ++i)
    {
        const KXMLDocument *pChild = m_children.GetAt(i);
        if (pChild != nullptr && pChild->m_nNodeType == nType && TagCompare(pChild->m_strTag, pwszTag) == 0)
            return (int)i;
    }
    return -1;
}

// Returns the first match only. To visit every child with the tag, call FindChild again with the
// last index plus one.
KXMLDocument *KXMLDocument::GetChild(int32_t nType, const wchar_t *pwszTag) const
{
    const int index = FindChild(nType, pwszTag);
    return index >= 0 ? m_children.GetAt((uint32_t)index) : nullptr;
}

// Owns the node from the call on: a failed Add deletes it, so callers must not use the pointer
// after -1. Null is accepted because CopyFrom reproduces null entries.
int KXMLDocument::AppendChild(KXMLDocument *pNode)
{
    const int index = m_children.Add(pNode);
    if (index < 0)
        delete pNode;
    return index;
}

// Null and the node itself are refused with nothing deleted; a node that owned itself would make
// the tree walks and the destructor recurse without end. The node passed must not already belong
// to another parent.
int KXMLDocument::AddChildNode(KXMLDocument *pNode)
{
    if (pNode == nullptr || pNode == this)
        return -1;
    return AppendChild(pNode);
}

KXMLDocument *KXMLDocument::GetOrAddElement(const wchar_t *pwszTag)
{
    KXMLDocument *pChild = GetChild(nodeElement, pwszTag);
    if (pChild != nullptr)
        return pChild;
    pChild = CreateNode();
    if (pChild == nullptr)
        return nullptr;
    pChild->SetTag(pwszTag);
    // On failure AppendChild has already deleted the new node, so null is returned and not the old
    // pointer.
    return AppendChild(pChild) >= 0 ? pChild : nullptr;
}

// Looks at direct children and stops at the first text or CDATA node, unlike GetInnerText: for
// "x", a child element and "y" it gives "x". The pointer refers to the child's own text.
KString *KXMLDocument::GetText() const
{
    for (uint32_t i = 0; i < m_children.GetLength(); ++i)
    {
        KXMLDocument *pChild = m_children.GetAt(i);
        if (pChild != nullptr && (pChild->m_nNodeType == nodeText || pChild->m_nNodeType == nodeCDATA))
            return &pChild->m_strText;
    }
    return nullptr;
}

void KXMLDocument::SetText(const wchar_t *pwszText)
{
    // The null tag stands for the empty tag that text nodes have. Only the first plain text child
    // is rewritten; CDATA and further text children stay.
    const int index = FindChild(nodeText, nullptr);
    if (index >= 0)
        m_children.GetAt((uint32_t)index)->m_strText = pwszText;
    else
        AddText(pwszText);
}

void KXMLDocument::AddText(const wchar_t *pwszText)
{
    KXMLDocument *pChild = CreateNode();
    if (pChild == nullptr)
        return;
    pChild->SetTextNode(pwszText, nodeText);
    AppendChild(pChild);
}

// Paths ------------------------------------------------------------------------------

KXMLDocument *KXMLDocument::WalkPath(const wchar_t *pwszPath, KString &strLast, bool fCreate)
{
    if (pwszPath == nullptr)
        pwszPath = L"";
    // Each pass takes one segment up to a backslash. For 'display\boot_name' the walk enters the
    // element display, then returns it with "boot_name" as the last segment. A path without a
    // backslash returns this node and the whole path.
    KXMLDocument *pNode = this;
    const wchar_t *pSegment = pwszPath;
    for (;;)
    {
        const wchar_t *pEnd = pSegment;
        while (*pEnd != 0 && *pEnd != L'\\')
            ++pEnd;
        // A segment may be empty: 'a\' ends with an empty last segment, and two backslashes in a
        // row ask for an element with an empty tag.
        const KString strSegment(pSegment, (int)(pEnd - pSegment));
        if (*pEnd == 0)
        {
            strLast = strSegment;
            return pNode;
        }
        const wchar_t *pwszTag = strSegment.GetBuffer() != nullptr ? strSegment.GetBuffer() : L"";
        // When creating, elements added by earlier steps stay in the tree even if a later step
        // runs out of memory.
        KXMLDocument *pNext = fCreate ? pNode->GetOrAddElement(pwszTag) : pNode->GetChild(nodeElement, pwszTag);
        if (pNext == nullptr)
            return nullptr;
        pNode = pNext;
        pSegment = pEnd + 1;
    }
}

KXMLDocument *KXMLDocument::GetElementByPath(const wchar_t *pwszPath)
{
    KString strLast;
    KXMLDocument *pNode = WalkPath(pwszPath, strLast, false);
    return pNode != nullptr ? pNode->GetChild(nodeElement, strLast.GetBuffer() != nullptr ? strLast.GetBuffer() : L"")
                            : nullptr;
}

// Existing elements along the path are reused, so a second call with the same path returns the
// same element and adds nothing.
KXMLDocument *KXMLDocument::CreateElementByPath(const wchar_t *pwszPath)
{
    KString strLast;
    KXMLDocument *pNode = WalkPath(pwszPath, strLast, true);
    return pNode != nullptr ? pNode->GetOrAddElement(strLast.GetBuffer() != nullptr ? strLast.GetBuffer() : L"")
                            : nullptr;
}

// An attribute wins over a child element of the same name. 'display\boot_name' first tries the
// attribute boot_name of display, then the child element boot_name.
KString *KXMLDocument::GetValueByPath(const wchar_t *pwszPath)
{
    KString strLast;
    KXMLDocument *pNode = WalkPath(pwszPath, strLast, false);
    if (pNode == nullptr)
        return nullptr;
    const wchar_t *pwszLast = strLast.GetBuffer() != nullptr ? strLast.GetBuffer() : L"";
    KString *pAttribute = pNode->GetAttribute(pwszLast);
    if (pAttribute != nullptr)
        return pAttribute;
    KXMLDocument *pElement = pNode->GetChild(nodeElement, pwszLast);
    // The element must hold exactly one child, a text or CDATA node. An empty element, or a text
    // with a comment beside it, gives null, and the GetValue methods then return their default.
    if (pElement == nullptr || pElement->m_children.GetLength() != 1)
        return nullptr;
    KXMLDocument *pChild = pElement->m_children.GetAt(0);
    if (pChild == nullptr || (pChild->m_nNodeType != nodeText && pChild->m_nNodeType != nodeCDATA))
        return nullptr;
    return &pChild->m_strText;
}

KString KXMLDocument::GetValueString(const wchar_t *pwszPath, const wchar_t *pwszDefault)
{
    const KString *pValue = GetValueByPath(pwszPath);
    if (pValue != nullptr)
        return *pValue;
    return KString(pwszDefault != nullptr ? pwszDefault : L"");
}

// The default stands only for a value that is not found. The conversion's failure is not asked for
// here, unlike in GetAttrInteger, and nothing is cached.
int64_t KXMLDocument::GetValueInteger(const wchar_t *pwszPath, int64_t nDefault)
{
    const KString *pValue = GetValueByPath(pwszPath);
    return pValue != nullptr ? pValue->AsInteger(10, true) : nDefault;
}

int64_t KXMLDocument::GetValueHexInteger(const wchar_t *pwszPath, int64_t nDefault)
{
    const KString *pValue = GetValueByPath(pwszPath);
    return pValue != nullptr ? pValue->AsInteger(16, true) : nDefault;
}

double KXMLDocument::GetValueReal(const wchar_t *pwszPath, double rDefault)
{
    const KString *pValue = GetValueByPath(pwszPath);
    return pValue != nullptr ? pValue->AsNumber() : rDefault;
}

// Constant tables ----------------------------------------------------------------------

int64_t KXMLDocument::FindEnumValue(const EnumEntry *pTable, const wchar_t *pwszName, int64_t nDefault,
                                    int *pIndex)
{
    // Set before the early returns, so the caller can rely on -1 for not found even with a null
    // table or name.
    if (pIndex != nullptr)
        *pIndex = -1;
    if (pTable == nullptr || pwszName == nullptr)
        return nDefault;
    for (int i = 0; pTable[i].m_pwszName != nullptr; ++i)
    {
        // The first matching row wins when a name occurs twice.
        if (KString::CompareText(pTable[i].m_pwszName, pwszName) == 0)
        {
            if (pIndex != nullptr)
                *pIndex = i;
            return pTable[i].m_nValue;
        }
    }
    return nDefault;
}

// The first row with the value gives the name, so where several names share a value, the order of
// the table decides which one is written.
const wchar_t *KXMLDocument::FindEnumName(const EnumEntry *pTable, int64_t nValue)
{
    if (pTable == nullptr)
        return nullptr;
    for (int i = 0; pTable[i].m_pwszName != nullptr; ++i)
    {
        if (pTable[i].m_nValue == nValue)
            return pTable[i].m_pwszName;
    }
    return nullptr;
}

namespace {

// Several names may share one code: LClick and LButton both give 0x01.
struct KeyName
{
    const wchar_t *m_pwszName;
    int m_nCode;
};

// Letters and digits are their ASCII codes and come first, then the named
// keys with their Windows virtual-key codes.
const KeyName g_keyNames[] = {
    {L"A", 'A'}, {L"B", 'B'}, {L"C", 'C'}, {L"D", 'D'}, {L"E", 'E'}, {L"F", 'F'}, {L"G", 'G'},
    {L"H", 'H'}, {L"I", 'I'}, {L"J", 'J'}, {L"K", 'K'}, {L"L", 'L'}, {L"M", 'M'}, {L"N", 'N'},
    {L"O", 'O'}, {L"P", 'P'}, {L"Q", 'Q'}, {L"R", 'R'}, {L"S", 'S'}, {L"T", 'T'}, {L"U", 'U'},
    {L"V", 'V'}, {L"W", 'W'}, {L"X", 'X'}, {L"Y", 'Y'}, {L"Z", 'Z'},
    {L"0", '0'}, {L"1", '1'}, {L"2", '2'}, {L"3", '3'}, {L"4", '4'}, {L"5", '5'}, {L"6", '6'},
    {L"7", '7'}, {L"8", '8'}, {L"9", '9'},
    {L"LClick", 0x01}, {L"LButton", 0x01}, {L"RClick", 0x02}, {L"RButton", 0x02},
    {L"MClick", 0x04}, {L"MButton", 0x04},
    {L"BackSpace", 0x08}, {L"Tab", 0x09}, {L"Return", 0x0D}, {L"Shift", 0x10}, {L"Control", 0x11},
    {L"Menu", 0x12}, {L"Pause", 0x13}, {L"Capital", 0x14}, {L"Escape", 0x1B}, {L"Space", 0x20},
    {L"PageUp", 0x21}, {L"PageDown", 0x22}, {L"End", 0x23}, {L"Home", 0x24}, {L"Left", 0x25},
    {L"Up", 0x26}, {L"Right", 0x27}, {L"Down", 0x28}, {L"Insert", 0x2D}, {L"Delete", 0x2E},
    {L"Help", 0x2F},
    {L"NumPad0", 0x60}, {L"NumPad1", 0x61}, {L"NumPad2", 0x62}, {L"NumPad3", 0x63},
    {L"NumPad4", 0x64}, {L"NumPad5", 0x65}, {L"NumPad6", 0x66}, {L"NumPad7", 0x67},
    {L"NumPad8", 0x68}, {L"NumPad9", 0x69},
    {L"NumPadMultiply", 0x6A}, {L"NumPadAdd", 0x6B}, {L"NumPadSeparator", 0x6C},
    {L"NumPadSubtract", 0x6D}, {L"NumPadDecimal", 0x6E}, {L"NumPadDivide", 0x6F},
    {L"Function1", 0x70}, {L"Function2", 0x71}, {L"Function3", 0x72}, {L"Function4", 0x73},
    {L"Function5", 0x74}, {L"Function6", 0x75}, {L"Function7", 0x76}, {L"Function8", 0x77},
    {L"Function9", 0x78}, {L"Function10", 0x79}, {L"Function11", 0x7A}, {L"Function12", 0x7B},
    {L"NumLock", 0x90}, {L"Scroll", 0x91}, {L"Play", 0xFA},
};

// The table has no null end row; KeyCodeFromName walks the whole array by its size. Adding or
// removing a row means changing this count as well.
static_assert(sizeof(g_keyNames) / sizeof(g_keyNames[0]) == 94, "the key-name table has 94 rows");

} // namespace

// Searches the rows in order, ignoring case, so "return" gives 0x0D. A result of 0 is unambiguous
// because no row has that code.
int KeyCodeFromName(const wchar_t *pwszName)
{
    if (pwszName == nullptr)
        return 0;
    for (const KeyName &key : g_keyNames)
    {
        if (KString::CompareNoCaseText(key.m_pwszName, pwszName) == 0)
            return key.m_nCode;
    }
    return 0;
}

} // namespace KSystem
