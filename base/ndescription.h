// NDescription: the previous generation's tree of named nodes with
// attributes and text, the in-memory form of its XML-like description files.
//
// A node is an element (non-empty tag, attributes, children), a text node
// (empty tag, no children; its text is the content), a comment node (tag
// "!--", text from "!--" to "-->" inclusive) or a root (empty tag with
// children).  The text of an element is the text of its first child when
// that child is a text node.  Tags are compared ignoring the case of ASCII
// letters, otherwise exactly; attribute names are matched exactly and kept
// sorted by UTF-16 code units.
//
// A node added to a parent belongs to it; deleting a node deletes its
// children (last first) and its attributes.  Nodes live on the default
// engine heap.  No lock: one thread at a time.
#pragma once

#include "base/ngen_string.h"
#include "base/nptr_array.h"
#include "base/nsl_object.h"
#include "base/nsl_result.h"
#include "base/nstream_wide_string.h"
#include "base/ntag_sort_array.h"

class NStreamBuffer;
class NSLFileObject;

class NSL_EXPORT NDescription : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NDescription)

public:
    // The comparison of SortContents: true when the candidate comes before
    // the current choice.
    typedef bool (*SortCompare)(NDescription *pCurrent, NDescription *pCandidate, const wchar_t *pszTag,
                                const wchar_t *pszAttribute);

    NDescription();
    // As the default node, then CopyDescription.
    NDescription(const NDescription &source);
    NDescription &operator=(const NDescription &) = delete;
    virtual ~NDescription();

    // A new empty node of this tree's class on the default heap (null when
    // the memory ran out).  Subclasses override it.
    virtual NDescription *CreateDescription();
    // Hooks for the text reader's messages (narrow system-code-page text);
    // the base ignores them and returns 0.
    virtual NSLResult OnParseError(const char *pszMessage);
    virtual NSLResult OnParseWarning(const char *pszMessage);

    // Attribute reading.  Integer: radix from the text's suffix (H, O or
    // none), the default when absent or not a number.  Hex: radix 16 with no
    // validity test, the default only when absent.  Real: one point allowed,
    // the default when absent or not a number.  Text: a copy, or the default
    // (empty for null).
    virtual int32_t GetIntegerAttribute(const wchar_t *pszName, int32_t nDefault) const;
    virtual int32_t GetHexAttribute(const wchar_t *pszName, int32_t nDefault) const;
    virtual double GetRealAttribute(const wchar_t *pszName, double fDefault) const;
    virtual NWideString GetAttribute(const wchar_t *pszName, const wchar_t *pszDefault = nullptr) const;
    // Attribute writing: sets or replaces the value.  Integer: signed decimal
    // for -32768 ... 32768, else eight upper-case hexadecimal digits and "H"
    // (a "0" in front above 0x9FFFFFFF).  Hex: eight digits, no suffix.
    // 0; 3 for a null or empty name; 1 when the memory ran out.
    virtual NSLResult SetIntegerAttribute(const wchar_t *pszName, int32_t nValue);
    virtual NSLResult SetHexAttribute(const wchar_t *pszName, uint32_t nValue);
    virtual NSLResult SetRealAttribute(const wchar_t *pszName, double fValue);
    virtual NSLResult SetAttribute(const wchar_t *pszName, const wchar_t *pszValue);

    // Takes the source's tag and text, drops this node's attributes and
    // contents and copies the source's.  0; 3 when the source is this node
    // or lies in its subtree (it would be deleted on the way) or this node
    // lies in the source's; 1 when the memory ran out (the copy is then
    // partial, and the result says so).
    NSLResult CopyDescription(const NDescription &source);
    // Takes the source's text and attributes; each source child merges into
    // the first child with its tag (made when missing).  Results as
    // CopyDescription.
    NSLResult MergeDescription(const NDescription &source);

    NDescription *GetParent() const { return m_pParent; }
    const NWideString &GetTag() const { return m_Tag; }
    void SetTag(const wchar_t *pszTag) { m_Tag = pszTag; }
    const NWideString &GetText() const { return m_Text; }
    void SetText(const wchar_t *pszText) { m_Text = pszText; }
    // Tag "!--", text "!--" + text + "-->" (null counts as empty).
    void SetComment(const wchar_t *pszText);
    // Empty tag and no children.
    bool IsTextNode() const { return m_Tag.IsEmpty() && m_Contents.GetSize() == 0; }

    // Attributes by position (in name order) and by name.
    int32_t GetAttributeCount() const { return static_cast<int32_t>(m_Attributes.GetSize()); }
    int32_t FindAttribute(const wchar_t *pszName) const;
    NWideString GetAttributeNameAt(int32_t index) const;
    NWideString GetAttributeValueAt(int32_t index) const;
    void RemoveAttributeAt(int32_t index);
    void RemoveAttribute(const wchar_t *pszName);
    void RemoveAllAttributes() { m_Attributes.RemoveAll(); }

    // Contents.  Tag arguments compare as tags; a null tag matches a child
    // with an empty tag.
    int32_t GetContentCount() const { return static_cast<int32_t>(m_Contents.GetSize()); }
    NDescription *GetContentAt(int32_t index) const;
    int32_t FindContentIndex(int32_t nStart, const wchar_t *pszTag) const;
    NDescription *SearchContent(int32_t nStart, const wchar_t *pszTag, int32_t *pnNext) const;
    NDescription *FindContentByAttribute(int32_t nStart, const wchar_t *pszName, const wchar_t *pszValue,
                                         const wchar_t *pszTag, int32_t *pnNext) const;
    // The first child with the tag, or a new one appended; null when the
    // memory ran out.
    NDescription *GetOrCreateContent(const wchar_t *pszTag);
    // The node is taken over.  0; 3 for a null node, one that already has a
    // parent, or this node or one of its ancestors (the tree would loop);
    // 1 when the memory ran out (the node then still belongs to the caller).
    NSLResult AddContent(NDescription *pNode);
    NSLResult InsertContent(int32_t index, NDescription *pNode);
    // The child, no longer owned nor parented; null for a bad index.
    NDescription *DetachContentAt(int32_t index);
    void DeleteContentAt(int32_t index);
    void DeleteAllContents() { m_Contents.RemoveAll(); }
    // The text of the first child with the tag (this node for null).
    NWideString GetContentText(const wchar_t *pszTag) const;
    // Sets that text; 1 when the node's first child is an element (nothing
    // changes) or the memory ran out, else 0.
    NSLResult SetContentText(const wchar_t *pszTag, const wchar_t *pszText);
    // Selection sort of the contents; a null comparison is the default one.
    void SortContents(const wchar_t *pszTag, const wchar_t *pszAttribute, SortCompare pfnCompare);
    static bool DefaultSortCompare(NDescription *pCurrent, NDescription *pCandidate, const wchar_t *pszTag,
                                   const wchar_t *pszAttribute);

    // Paths: tags separated by '\'; empty parts are skipped and an empty
    // (or null) path names this node.
    NDescription *FindPath(const wchar_t *pszPath) const;
    NDescription *CreatePath(const wchar_t *pszPath);
    NWideString GetPathText(const wchar_t *pszPath, const wchar_t *pszName) const;
    int32_t GetPathInteger(const wchar_t *pszPath, const wchar_t *pszName, int32_t nDefault) const;
    double GetPathReal(const wchar_t *pszPath, const wchar_t *pszName, double fDefault) const;
    // Base64 text decoded into the stream: its result, 0 for an empty text.
    NSLResult GetPathData(NStreamBuffer &stream, const wchar_t *pszPath, const wchar_t *pszName) const;
    // Short texts (at most 32 units, no unit below 0x20) become the
    // attribute, others the text of the child element.  0; 3 for a null or
    // empty name; 1 when the memory ran out or the text could not be stored.
    NSLResult SetPathText(const wchar_t *pszPath, const wchar_t *pszName, const wchar_t *pszText);
    NSLResult SetPathInteger(const wchar_t *pszPath, const wchar_t *pszName, int32_t nValue);
    NSLResult SetPathReal(const wchar_t *pszPath, const wchar_t *pszName, double fValue);
    NSLResult SetPathData(const wchar_t *pszPath, const wchar_t *pszName, const void *pBytes, uint32_t nCount);

    // Tag comparison: ASCII letters without case, whole text against whole
    // text; null counts as empty.
    static bool TagEquals(const wchar_t *pszA, const wchar_t *pszB);

    // ---- Text form ------------------------------------------------------
    // The two dialects of the text form: XML, and the backslash dialect
    // (backslash escapes in quoted values).
    enum : int
    {
        dialectXml = 0,
        dialectBackslash = 1,
    };
    // ReadDescription's modes.
    enum : int
    {
        readXml = 0,        // XML, an XML declaration honoured
        readBackslash = 1,  // the backslash dialect
        readAutomatic = 2,  // XML when the text starts with a declaration, else the backslash dialect
    };
    // WriteDescription's modes.
    enum : int
    {
        writeXml = 0,
        writeBackslash = 1,
        writeDeclaredXml = 2, // an XML declaration naming the encoding, then XML
    };

    // The reader's scanner: dialect 1 (backslash escapes) makes a quote
    // search pass over backslash pairs, and words keep "-", "." and ":".
    class NSL_EXPORT NStreamXMLString : public NStreamWideString
    {
    public:
        NStreamXMLString() : m_nDialect(0) {}
        using NStreamWideString::operator=;
        using NStreamWideString::PassToken;
        uint32_t SeekCharacter(wchar_t ch) override;
        void PassToken(int *pnType) override;
        int m_nDialect;    // dialectXml or dialectBackslash
    };

    // Nesting deeper than this is refused by the reader and the writer so
    // that a hostile document cannot exhaust the stack.
    static const int kMaxNestingDepth = 512;

    // Takes every byte of the stream, drops the attributes and contents
    // (tag and text stay) and parses the text in a read mode (above), the
    // encoding one of the text encodings' NSL_ENCODING_ codes.  0; 1 when a syntax error
    // was met, the text ended inside an element, a comment or other markup
    // (a cut-short document), a quoted attribute value held a U+0000 unit
    // (values are stored as zero-ended texts), the nesting was too deep or the memory ran out
    // (the tree then holds what was parsed so far and must not be taken as
    // complete); the encoding message for an encoding outside 0-4 (node
    // unchanged).  An empty text, or a declaration alone, is an empty tree.
    NSLResult ReadDescription(NStreamBuffer &stream, int nMode, int nEncoding);
    // Parses content into this node until its closing tag or the end; 0 or 1
    // (the end of the text closes this node, but no element below it).
    NSLResult ParseElement(NStreamXMLString &text, int nDialect);
    // Writes the node and its subtree, one line per write call, in a write
    // mode (above) and an NSL_ENCODING_ encoding.  0; 1 after a short write
    // or too deep a nesting; the encoding message for an encoding outside 0-4.
    NSLResult WriteDescription(NSLFileObject *pFile, int nLevel, int nMode, int nEncoding);

private:
    // Sets the parent and appends; false when the slot could not be had.
    bool AppendChild(NDescription *pNode);
    // True when pNode is this node or one of its ancestors.
    bool IsSelfOrAncestor(const NDescription *pNode) const;
    // True when either node lies in the other's subtree (or they are one).
    bool IsRelated(const NDescription &other) const;
    NSLResult CopyFrom(const NDescription &source);
    NSLResult MergeFrom(const NDescription &source);
    // Strings the reader fills again and again (tokens, attribute values,
    // the text being gathered), shared by every level of one parse so that
    // their buffers are reused.
    struct ParseScratch;
    NSLResult ParseElementAt(NStreamXMLString &text, int nDialect, int nDepth, ParseScratch &scratch);
    // The steps of one level's parse.  Each answers whether the level goes
    // on; where it ends, result holds the level's answer.  The pending
    // text as a text node (false only when memory runs out); a markup
    // skipped to its '>'; a closing tag (this element's ends the level);
    // a comment (kept raw) or another declaration; a start tag with its
    // attributes, the child reading its content; a character or entity
    // reference into the pending text.
    bool FlushPendingText(ParseScratch &scratch);
    bool SkipToMarkupEnd(NStreamXMLString &text, NSLResult &result);
    bool ParseEndTag(NStreamXMLString &text, ParseScratch &scratch, NSLResult &result);
    bool ParseDeclaration(NStreamXMLString &text, NSLResult &result);
    bool ParseStartTag(NStreamXMLString &text, int nDialect, int nDepth, ParseScratch &scratch, NSLResult &result,
                       bool &bAfterText);
    bool ParseChildContent(NDescription *pChild, NStreamXMLString &text, int nDialect, int nDepth,
                           ParseScratch &scratch, NSLResult &result);
    void ParseReference(NStreamXMLString &text, ParseScratch &scratch);
    NSLResult WriteNode(NSLFileObject *pFile, int nLevel, int nDialect, int nEncoding, int nDepth);

    NDescription *m_pParent;                    // not owned; null for a root
    NWideString m_Tag;                          // empty for text nodes and roots
    NWideString m_Text;                         // text node's text, comment's raw text
    NWStrTagArray<NWideString> m_Attributes;    // owned (name, value) pairs
    NObjArray<NDescription> m_Contents;         // owned children in document order
};
