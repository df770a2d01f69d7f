// KSystem::KXMLDocument: the engine's XML tree.
//
// One class is the whole document and every node in it: a node has a type,
// a tag, a text, a table of attributes sorted by name and a list of owned
// children.  Attribute values keep their text and cache their decimal,
// hexadecimal and real readings, so that lookups repeated every frame parse
// a value once.  Backslash paths ('display\boot_name') reach nested elements
// and values.
//
// Reading (ksys_xml_reader.cpp) is a forgiving single pass that reports each
// problem to a KParserErrorInterface and keeps what it could make sense of;
// the document's own second face, a KParserErrorTracer named "xml parser",
// is the default sink.  Writing (ksys_xml_writer.cpp) produces UTF-8 with
// CR LF line ends and tab indentation, in which every space and line break
// that belongs to a text is a character reference, so that reading it back
// gives the same tree.
//
// Subclasses override CreateNode so that the trees they read are made of
// their own class.  A document is used by one thread at a time.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>

namespace KSystem {

class KInputStream;
class KOutputStream;
class KStringParser;

class NSL_EXPORT KXMLDocument : public KObject, public KParserErrorTracer
{
    NSL_DECLARE_RUNTIME_CLASS(KXMLDocument)

public:
    enum : int32_t
    {
        nodeDocument = 0,
        nodeElement = 1,
        nodeText = 2,
        nodeCDATA = 3,
        nodeComment = 4,
    };

    // Flags of an attribute value.
    enum : uint32_t
    {
        attrTextValid = 1,
        attrIntegerCached = 2,
        attrHexCached = 4,
        attrRealCached = 8,
    };

    // Limits of one read, far above the engine's own documents: the text
    // all entity references together may produce (a document whose
    // definitions nest copies of each other would otherwise grow
    // exponentially), the nesting depth of elements (each level is a
    // recursion of the reader), and the errors the document's own tracer
    // face traces (each trace line is a round trip to the debugger output,
    // so a long damaged text would otherwise take seconds to read).
    enum : uint32_t
    {
        MaxEntityExpansion = 16u * 1024u * 1024u,
        MaxElementDepth = 1000,
        MaxTracedErrors = 100,
    };

    struct NSL_EXPORT AttributeValue
    {
        uint32_t m_nFlags;
        int64_t m_nInteger;
        int64_t m_nHexInteger;
        double m_rReal;
        KString m_strText;

        AttributeValue() : m_nFlags(attrTextValid), m_nInteger(0), m_nHexInteger(0), m_rReal(0) {}
        AttributeValue(const AttributeValue &value) = default;

        // Values live on the engine's default heap; a failed allocation
        // gives null.
        static void *operator new(size_t nSize) noexcept;
        static void operator delete(void *pBlock) noexcept;
    };

    typedef KStrSortObjectArray<AttributeValue> AttributeTable;
    typedef AttributeTable::Entry AttributeEntry;

    // A row of a caller's constant table; a null name ends the table.
    struct EnumEntry
    {
        const wchar_t *m_pwszName;
        int64_t m_nValue;
    };

    KXMLDocument();
    KXMLDocument(const KXMLDocument &document);
    KXMLDocument &operator=(const KXMLDocument &) = delete;
    virtual ~KXMLDocument();

    using KObject::operator new;
    using KObject::operator delete;

    // A new empty node of this class on the default heap; null when memory
    // runs out.  The reader and every operation that adds a child use it.
    virtual KXMLDocument *CreateNode();

    // The tracer face's parser name, "xml parser".
    const char *GetParserName() const override;

    // Whole node -------------------------------------------------------------

    // Deep copy of type, tag, text, attributes, children and node class;
    // each child copy made by this node's CreateNode.  The attached object
    // stays.  0, or 1 when memory ran out (what was copied stays).
    int CopyFrom(const KXMLDocument &source);
    // Type 0, texts emptied, attributes, children and the attached object
    // deleted.  The node class stays.
    void RemoveAll();
    bool IsEmpty() const;

    int32_t GetNodeType() const { return m_nNodeType; }
    const KString &GetTag() const { return m_strTag; }
    const KString &GetTextValue() const { return m_strText; }
    // Type 1 and the tag.
    void SetTag(const wchar_t *pwszTag);
    void SetTextNode(const wchar_t *pwszText, int32_t nType);
    const NSLRuntimeClass *GetNodeClass() const { return m_pNodeClass; }

    // The object owned by the node (deleted with it, not copied).
    NSLObject *GetAttachedObject() const { return m_pAttachedObject; }
    void AttachObject(NSLObject *pObject);

    uint32_t GetAttributeCount() const { return m_attributes.GetLength(); }
    AttributeEntry *GetAttributeAt(uint32_t index) const { return m_attributes.GetAt(index); }
    uint32_t GetChildCount() const { return m_children.GetLength(); }
    KXMLDocument *GetChildAt(uint32_t index) const { return m_children.GetAt(index); }

    // Types 0 and 1: the children's inner texts joined; 2 and 3: the text.
    KString GetInnerText() const;

    // Attributes -------------------------------------------------------------

    int FindAttributeIndex(const wchar_t *pwszName) const;
    KString *GetAttribute(const wchar_t *pwszName);
    KString GetAttrString(const wchar_t *pwszName, const wchar_t *pwszDefault = nullptr);
    int64_t GetAttrInteger(const wchar_t *pwszName, int64_t nDefault = 0);
    int64_t GetAttrHexInteger(const wchar_t *pwszName, int64_t nDefault = 0);
    double GetAttrReal(const wchar_t *pwszName, double rDefault = 0);
    int64_t GetAttrCStyleInteger(const wchar_t *pwszName, int64_t nDefault = 0);
    double GetAttrNumber(const wchar_t *pwszName, double rDefault = 0);
    int64_t GetAttrEnum(const wchar_t *pwszName, const EnumEntry *pTable, int64_t nDefault = 0);
    int64_t GetAttrFlags(const wchar_t *pwszName, const EnumEntry *pTable, int64_t nDefault = 0);

    void SetAttribute(const wchar_t *pwszName, const wchar_t *pwszText);
    void SetAttrInteger(const wchar_t *pwszName, int64_t nValue);
    void SetAttrHexInteger(const wchar_t *pwszName, int64_t nValue);
    void SetAttrReal(const wchar_t *pwszName, double rValue);
    // 0 when a row has the value (the attribute is its name), else 1 with
    // the attribute removed.
    int SetAttrEnum(const wchar_t *pwszName, const EnumEntry *pTable, int64_t nValue);
    // The names of the rows covering the flags; 1 when bits remain unnamed.
    int SetAttrFlags(const wchar_t *pwszName, const EnumEntry *pTable, int64_t nFlags);

    void RemoveAttribute(const wchar_t *pwszName);
    void RemoveAllAttributes();
    void RemoveAttributes(uint32_t index, uint32_t nCount);
    // Stores the owned value under the name (an existing value is deleted);
    // the entry's index, or -1 (the value deleted) when memory ran out.
    int InsertAttribute(const wchar_t *pwszName, AttributeValue *pValue);

    // Children and text --------------------------------------------------------

    // The first child at or after the start of the type whose tag equals the
    // tag (a null tag: an empty tag); -1 when none.
    int FindChild(int32_t nType, const wchar_t *pwszTag, int nStart = 0) const;
    KXMLDocument *GetChild(int32_t nType, const wchar_t *pwszTag) const;
    KXMLDocument *GetChild(const wchar_t *pwszTag) const { return GetChild(nodeElement, pwszTag); }
    // The first child element with the tag, appended when there is none;
    // null only when memory runs out.
    KXMLDocument *GetOrAddElement(const wchar_t *pwszTag);
    // Appends a node, which the document owns from then on (deleted here
    // when it cannot be appended); its index, or -1.
    int AddChildNode(KXMLDocument *pNode);
    // The text of the first text or CDATA child; null when none.
    KString *GetText() const;
    void SetText(const wchar_t *pwszText);
    void AddText(const wchar_t *pwszText);

    // Paths ------------------------------------------------------------------

    KXMLDocument *GetElementByPath(const wchar_t *pwszPath);
    KXMLDocument *CreateElementByPath(const wchar_t *pwszPath);
    KString *GetValueByPath(const wchar_t *pwszPath);
    KString GetValueString(const wchar_t *pwszPath, const wchar_t *pwszDefault = nullptr);
    int64_t GetValueInteger(const wchar_t *pwszPath, int64_t nDefault = 0);
    int64_t GetValueHexInteger(const wchar_t *pwszPath, int64_t nDefault = 0);
    double GetValueReal(const wchar_t *pwszPath, double rDefault = 0);

    // Constant tables ----------------------------------------------------------

    static int64_t FindEnumValue(const EnumEntry *pTable, const wchar_t *pwszName, int64_t nDefault,
                                 int *pIndex = nullptr);
    static const wchar_t *FindEnumName(const EnumEntry *pTable, int64_t nValue);

    // Reading (ksys_xml_reader.cpp) ------------------------------------------

    // 1 when the file does not open (the node untouched), else ReadDocument.
    int LoadFile(const wchar_t *pwszPath, KParserErrorInterface *pErrors);
    // Replaces the content by the document read; 1 when an error was
    // reported (the tree holds what was read), else 0.  A U+0000 unit that
    // would stand in a value (an attribute, a text, a CDATA section, a
    // comment) is such an error, and the read ends at it.
    int ReadDocument(KInputStream &stream, KParserErrorInterface *pErrors);
    // The same for a text in memory (no character set, no declaration);
    // null errors: the document's own tracer face.
    int ParseText(const wchar_t *pwszText, KParserErrorInterface *pErrors);
    // Rewrites references and entities of the text in place.
    static void DecodeEntities(KString &strText, KStrSortObjectArray<KString> &entities);
    // The text units the calling thread's reads and entity decodings have
    // examined in their searches for terminators and reference ends: a
    // measure of the reader's work, which grows linearly with the text.
    static uint64_t GetScannedUnits();

    // Writing (ksys_xml_writer.cpp) --------------------------------------------

    // 1 when the file cannot be opened or a write falls short, else 0.
    int SaveFile(const wchar_t *pwszPath);
    // The declaration line and the node; 1 on a short write.
    int WriteDocument(KOutputStream &stream);
    int FormatElement(KOutputStream &stream, int nLevel, int nCharset);
    int WriteChildren(KOutputStream &stream, int nLevel, int nCharset);
    // The text WriteDocument writes, without the declaration line; the
    // string is set only when the result is 0.
    int ToString(KString &strOut);
    static void EncodeEntities(KString &strOut, const KString &strText, int nLevel);

    // Room for n more units, grown by half again at least, so that texts
    // built unit by unit take linear time (the string itself grows exactly).
    static void ReserveFor(KString &str, uint32_t nMore)
    {
        const uint64_t nNeeded = (uint64_t)str.GetLength() + nMore + 1;
        if (nNeeded <= str.GetCapacity() || nNeeded >= 0x7FFFFFFFu)
            return;
        uint64_t nRoom = (uint64_t)str.GetCapacity() + str.GetCapacity() / 2 + 16;
        if (nRoom < nNeeded)
            nRoom = nNeeded;
        if (nRoom >= 0x7FFFFFFFu)
            nRoom = nNeeded;
        str.LockBuffer((int)nRoom);
    }

protected:
    // State of one read, handed through the reader's steps.
    struct ReadContext;

    int ParseContents(ReadContext &context);
    int ParseNode(ReadContext &context);
    static int ReadName(ReadContext &context, KString &strName);
    static int ParseAttributes(ReadContext &context, KXMLDocument &node);
    static int ReadAttributeValue(ReadContext &context, KString &strValue);
    static int ParseDeclaration(ReadContext &context);
    // DecodeEntities under the read's expansion cap: 1 when the cap was
    // reached now (reported once per read), else 0.
    static int DecodeEntitiesCapped(ReadContext &context, KString &strText);
    int ParseWithParser(ReadContext &context);

    // Appends a child whatever it holds; -1 when memory ran out.
    int AppendChild(KXMLDocument *pNode);

    const NSLRuntimeClass *m_pNodeClass;

private:
    int32_t m_nNodeType;
    KString m_strTag;
    KString m_strText;
    NSLObject *m_pAttachedObject;
    AttributeTable m_attributes;
    KObjectArray<KXMLDocument> m_children;

    AttributeValue *FindValue(const wchar_t *pwszName);
    // Replaces the attribute's value by the text with the caches given.
    void StoreValue(const wchar_t *pwszName, const KString &strText, uint32_t nFlags, int64_t nInteger,
                    int64_t nHex, double rReal);
    // Walks all but the last segment; the current element and the last
    // segment, or null when a step is missing (created when fCreate).
    KXMLDocument *WalkPath(const wchar_t *pwszPath, KString &strLast, bool fCreate);
};

// The Windows virtual-key code of a key name ('A', 'Return', 'NumPad0',
// 'Function12'...); ASCII letters compared without case; 0 when unknown.
NSL_EXPORT int KeyCodeFromName(const wchar_t *pwszName);

} // namespace KSystem
