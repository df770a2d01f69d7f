// The code tree of parsed Velnor source: a shallow tree in which a bracket
// node holds the nodes the source parser produced between an opening and a
// closing bracket, and everything else is a leaf (literal, keyword,
// operator, name).  Statements and expressions are recognised later, each
// time a bracket is walked with a code stream.  The root of a file's tree is
// a Velnor::VNScript, which also owns the file name, the source text, the
// comment texts and the preprocessor's conditional stack.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>

namespace KSystem {
class KStringParser;
class KParserErrorInterface;
class KXMLDocument;
} // namespace KSystem

namespace Velnor {

class VNObject;
class VNContext;
class VNScript;
class VNParenthesis;
class VNVirtualMachine;

class NSL_EXPORT VNCode : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNCode)

public:
    enum : int32_t
    {
        kindLiteral = 0,
        kindControl = 1,
        kindOperator = 2,
        kindParenthesis = 3,
        kindSymbol = 4,
    };
    // Keyword indexes of control nodes (the vocabulary's order), and the
    // statement marker.
    enum : int32_t
    {
        keywordCount = 43,
        statementMarker = 43,
    };
    // Operator indexes of the vocabulary's order that the parser itself
    // needs.
    enum : int32_t
    {
        operatorCount = 47,
        operatorSemicolon = 45,
    };

    VNCode(int32_t nKind, int32_t nPosition) : m_nKind(nKind), m_nPosition(nPosition), m_pAnnotation(nullptr) {}
    virtual ~VNCode();

    int32_t GetKind() const { return m_nKind; }
    int32_t GetPosition() const { return m_nPosition; }
    const KSystem::KString *GetAnnotation() const { return m_pAnnotation; }
    void SetAnnotation(const KSystem::KString *pText) { m_pAnnotation = pText; }

    // The index of the text in the vocabulary, or -1 (whole texts compared
    // exactly).
    static int32_t FindKeyword(const wchar_t *pwszText);
    static int32_t FindOperator(const wchar_t *pwszText);
    // The text of an index; null outside the vocabulary.
    static const wchar_t *GetKeywordText(int32_t nIndex);
    static const wchar_t *GetOperatorText(int32_t nIndex);

    // How an operator takes part in expressions: its kinds and the
    // precedence of each kind (higher binds tighter).
    struct OperatorRecord
    {
        uint32_t m_nFlags;
        int32_t m_nBinary;
        int32_t m_nPrefix;
        int32_t m_nPostfix;
    };
    enum : uint32_t
    {
        operatorBinary = 1,
        operatorPrefix = 2,
        operatorPostfix = 4,
        // Evaluated by the evaluator itself, not through the values.
        operatorSpecial = 8,
        // Right-associative.
        operatorAssignment = 16,
    };
    // The record of an index; null outside the vocabulary.  Inline: the
    // evaluator asks for every operator it meets.
    static const OperatorRecord *GetOperatorRecord(int32_t nIndex)
    {
        return nIndex >= 0 && nIndex < operatorCount ? &s_aOperatorRecords[nIndex] : nullptr;
    }

    // Nodes live on the engine's default heap.
    static void *operator new(size_t nSize) noexcept;
    static void operator delete(void *pBlock) noexcept;

protected:
    static const OperatorRecord s_aOperatorRecords[operatorCount];

    int32_t m_nKind;
    int32_t m_nPosition;
    // A comment text owned by the script, or null.
    const KSystem::KString *m_pAnnotation;
};

class NSL_EXPORT VNCodeLiteral : public VNCode
{
    NSL_DECLARE_RUNTIME_CLASS(VNCodeLiteral)

public:
    // The value's count passes to the node.
    VNCodeLiteral(VNObject *pValue, int32_t nPosition);
    virtual ~VNCodeLiteral();
    VNObject *GetValue() const { return m_pValue; }

private:
    VNObject *m_pValue;
};

class NSL_EXPORT VNCodeControl : public VNCode
{
    NSL_DECLARE_RUNTIME_CLASS(VNCodeControl)

public:
    VNCodeControl(int32_t nKeyword, int32_t nPosition) : VNCode(kindControl, nPosition), m_nKeyword(nKeyword) {}
    virtual ~VNCodeControl();
    int32_t GetKeyword() const { return m_nKeyword; }

private:
    int32_t m_nKeyword;
};

class NSL_EXPORT VNCodeOperator : public VNCode
{
    NSL_DECLARE_RUNTIME_CLASS(VNCodeOperator)

public:
    VNCodeOperator(int32_t nOperator, int32_t nPosition) : VNCode(kindOperator, nPosition), m_nOperator(nOperator) {}
    virtual ~VNCodeOperator();
    int32_t GetOperator() const { return m_nOperator; }
    const wchar_t *GetText() const { return GetOperatorText(m_nOperator); }

private:
    int32_t m_nOperator;
};

class NSL_EXPORT VNCodeSymbol : public VNCode
{
    NSL_DECLARE_RUNTIME_CLASS(VNCodeSymbol)

public:
    VNCodeSymbol(const wchar_t *pwszName, int32_t nPosition)
        : VNCode(kindSymbol, nPosition), m_strName(pwszName), m_nAuxiliary(0), m_nClassMiss(0)
    {}
    virtual ~VNCodeSymbol();
    const KSystem::KString &GetName() const { return m_strName; }

    // A machine's class look-up of the name that found no entry: the
    // machine's serial in the high half and the count of insertions it held
    // for in the low half (VNVirtualMachine::FindClassNamedBy); 0 for none.
    // One word, so that threads running the same tree read whole stamps.
    uint64_t GetClassMiss() const { return __atomic_load_n(&m_nClassMiss, __ATOMIC_RELAXED); }
    void SetClassMiss(uint64_t nStamp) { __atomic_store_n(&m_nClassMiss, nStamp, __ATOMIC_RELAXED); }

private:
    KSystem::KString m_strName;
    uint32_t m_nAuxiliary;
    alignas(8) uint64_t m_nClassMiss;
};

class NSL_EXPORT VNParenthesis : public VNCode
{
    NSL_DECLARE_RUNTIME_CLASS(VNParenthesis)

public:
    enum : int32_t
    {
        bracketScript = -1,
        bracketRound = 0,
        bracketSquare = 1,
        bracketCurly = 2,
    };

    VNParenthesis(VNParenthesis *pParent, int32_t nBracket, int32_t nPosition)
        : VNCode(kindParenthesis, nPosition), m_pParent(pParent), m_nBracket(nBracket)
    {}
    // Deletes the children; nested brackets are taken apart in a loop, so a
    // deep nest never recurses here.
    virtual ~VNParenthesis();

    VNParenthesis *GetParent() const { return m_pParent; }
    void SetParent(VNParenthesis *pParent) { m_pParent = pParent; }
    int32_t GetBracket() const { return m_nBracket; }
    uint32_t GetChildCount() const { return m_arrayChildren.GetLength(); }
    VNCode *GetChildAt(uint32_t nIndex) const
    {
        return nIndex < m_arrayChildren.GetLength() ? m_arrayChildren[nIndex] : nullptr;
    }
    VNCode *GetLastChild() const
    {
        uint32_t n = m_arrayChildren.GetLength();
        return n != 0 ? m_arrayChildren[n - 1] : nullptr;
    }
    // Appends a node the bracket owns from then on (deleted here when it
    // cannot be kept); its index or -1.
    int AddChild(VNCode *pNode);
    KSystem::KArray<VNCode *> &GetChildren() { return m_arrayChildren; }
    // True when the node is the tree or a bracket below it (leaves do not
    // know their bracket and give false).
    static bool IsInside(VNCode *pNode, const VNParenthesis *pTree);

protected:
    VNParenthesis *m_pParent;
    int32_t m_nBracket;
    KSystem::KArray<VNCode *> m_arrayChildren;
};

class NSL_EXPORT VNScript : public VNParenthesis
{
    NSL_DECLARE_RUNTIME_CLASS(VNScript)

public:
    // Parse flags.
    enum : uint32_t
    {
        parseNoComments = 1,
        parseNoDirectives = 2,
    };
    // Imports nest at most this deep.
    enum : uint32_t
    {
        maxImportDepth = 32,
    };

    VNScript();
    virtual ~VNScript();

    // Reads the file (automatic detection of its character set) and parses
    // it; 1 when it cannot be read ("ソースファイルを読み込めませんでした").
    virtual int LoadFile(VNContext *pContext, const wchar_t *pwszPath, KSystem::KParserErrorInterface *pErrors);
    // Parses the parser's text into this script and appends the text to the
    // source text.
    virtual int ParseParser(VNContext *pContext, KSystem::KStringParser *pParser,
                            KSystem::KParserErrorInterface *pErrors);
    // The parse pass into the root bracket; always 0 (errors go to the
    // interface, at most VNErrorLimit::errorsKept of them; the rest are
    // counted in GetDroppedErrorCount).
    virtual int Parse(VNParenthesis *pRoot, VNContext *pContext, uint32_t nFlags, KSystem::KStringParser *pParser,
                      KSystem::KParserErrorInterface *pErrors);
    virtual int ParseText(VNContext *pContext, const wchar_t *pwszText, KSystem::KParserErrorInterface *pErrors);
    // Parses the text under the machine's VM lock with a parsing context of
    // the context's machine (its mode flags copied), so that names known to
    // the evaluating context stay names; the number of errors, those past
    // the limit included.
    uint32_t ParseDetached(VNContext *pContext, const wchar_t *pwszText, KSystem::KParserErrorInterface *pErrors);
    virtual int ParseBuffer(VNContext *pContext, const wchar_t *pwszText, uint32_t nLength,
                            KSystem::KParserErrorInterface *pErrors);

    const KSystem::KString &GetFileName() const { return m_strFileName; }
    void SetFileName(const wchar_t *pwszPath) { m_strFileName = pwszPath; }
    const KSystem::KString &GetSourceText() const { return m_strSource; }
    // The errors of this script's parses that were past the limit and not
    // passed on.
    uint32_t GetDroppedErrorCount() const { return m_nDroppedErrors; }
    bool GetDebugMode() const { return m_fDebug != 0; }
    void SetDebugMode(bool bDebug) { m_fDebug = bDebug ? 1 : 0; }

    // Keeps a copy of the comment text and points the node at it; nothing
    // for an empty text.  The text is emptied.
    void AttachComment(VNCode *pNode, KSystem::KString &strText);
    uint32_t GetCommentCount() const { return m_arrayComments.GetLength(); }
    const KSystem::KString *GetCommentAt(uint32_t nIndex) const;
    // The comment's text read as the contents of an XML document, made on
    // the first request and kept (also when the text is not well formed).
    KSystem::KXMLDocument *GetCommentDocument(uint32_t nIndex);

    // The conditional stack of the directives: {phase, state} entries.
    struct Condition
    {
        int32_t m_nPhase;
        int32_t m_nState;
    };
    KSystem::KArray<Condition> &GetConditions() { return m_arrayConditions; }

    // The first script among the node and its enclosing brackets, or null.
    static VNScript *EnclosingScript(VNCode *pNode);

private:
    struct Comment
    {
        KSystem::KString *m_pText;
        KSystem::KXMLDocument *m_pDocument;
    };

    friend class VNScriptParse;

    KSystem::KArray<Condition> m_arrayConditions;
    KSystem::KArray<Comment> m_arrayComments;
    KSystem::KString m_strFileName;
    KSystem::KString m_strSource;
    uint8_t m_fDebug;
    uint32_t m_nDroppedErrors;
    // Files being imported by the parse under way, outermost first.
    KSystem::KArray<KSystem::KString *> m_arrayImports;
};

// A script of one expression that evaluates itself once in a temporary
// context of the machine and keeps the result.
class NSL_EXPORT VNExpressionScript : public VNScript
{
    NSL_DECLARE_RUNTIME_CLASS(VNExpressionScript)

public:
    VNExpressionScript();
    virtual ~VNExpressionScript();

    // Parses the text (1 on a parse error) and evaluates it; 1 when an
    // exception was raised (reported to the interface), else 0.
    int Evaluate(VNVirtualMachine *pMachine, const wchar_t *pwszText, KSystem::KParserErrorInterface *pErrors);
    // The result (no count for the caller), or null.
    VNObject *GetResult() const { return m_pResult; }

private:
    VNObject *m_pResult;
};

} // namespace Velnor
