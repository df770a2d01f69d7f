/*
 * Implements the nodes of the code tree: the keyword and operator tables with their look-ups, the
 * tree's destruction, the comment texts and the way from a node up to its script. A bracket owns
 * its children and points back at its parent, while a leaf has no link upwards. Ownership
 * therefore runs down the child arrays and every search for the enclosing script runs up the
 * parent links. The script at the root also owns the comment texts, which nodes only point at.
 */
#include "velnor/vn_code.h"

#include "base/nsl_heap.h"
#include "common/kovara/ksys_xml_document.h"
#include "velnor/vn_context.h"
#include "velnor/vn_object.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNCode, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNCodeLiteral, Velnor::VNCode)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNCodeControl, Velnor::VNCode)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNCodeOperator, Velnor::VNCode)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNCodeSymbol, Velnor::VNCode)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNParenthesis, Velnor::VNCode)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNScript, Velnor::VNParenthesis)

namespace Velnor {

namespace {

// A keyword's position here is the index that control nodes carry, so reordering the table changes
// the meaning of those indexes. The statement marker, 43, lies just past the last entry and so has
// no text.
const wchar_t *const c_apwszKeywords[VNCode::keywordCount] = {
    L"import",  L"class",     L"struct",  L"function", L"extends",      L"implements", L"for",      L"while",  L"do",
    L"if",      L"else",      L"switch",  L"case",     L"default",      L"break",      L"continue", L"try",    L"catch",
    L"finally", L"throw",     L"return",  L"with",     L"synchronized", L"static",     L"abstract", L"native", L"const",
    L"public",  L"protected", L"private", L"var",      L"void",         L"boolean",    L"byte",     L"short",  L"char",
    L"int",     L"long",      L"float",   L"double",   L"this",         L"super",      L"extern"};

// Runs parallel to s_aOperatorRecords: both are read with the same index, so an entry added or
// moved here needs the same change there. The semicolon must stay at index 45 to match
// operatorSemicolon.
const wchar_t *const c_apwszOperators[VNCode::operatorCount] = {
    L"+",   L"-",  L"*",  L"/",  L"%",          L"&",   L"|",  L"^",  L"~",   L">>>", L"<<",   L">>",
    L"++",  L"--", L"==", L"!=", L"<=",         L"<",   L">=", L">",  L"===", L"!==", L"&&",   L"||",
    L"!",   L"=",  L"+=", L"-=", L"*=",         L"/=",  L"%=", L"&=", L"|=",  L"^=",  L">>>=", L"<<=",
    L">>=", L"::", L".",  L".*", L"instanceof", L"new", L"?",  L":",  L",",   L";",   L"->"};

int32_t FindIn(const wchar_t *const *ppTable, int32_t nCount, const wchar_t *pwszText)
{
    if (pwszText == nullptr)
        return -1;
    for (int32_t i = 0; i < nCount; i++)
    {
        if (KSystem::KString::CompareText(ppTable[i], pwszText) == 0)
            return i;
    }
    return -1;
}

// The file name and text that hold a code place, for the context's source
// positions.
bool SourceOfNode(void *pNode, VNContext::SourceText &source)
{
    // The cast from void is only valid for a pointer that was a VNCode pointer when it was handed
    // over.
    VNScript *pScript = VNScript::EnclosingScript(static_cast<VNCode *>(pNode));
    if (pScript == nullptr)
        return false;
    // Both fields borrow from the script, so they hold only while it lives and its name and text
    // stay unchanged.
    source.m_pwszFile = pScript->GetFileName().GetBuffer();
    source.m_pText = &pScript->GetSourceText();
    return true;
}

} // namespace

// Nodes ------------------------------------------------------------------------------

VNCode::~VNCode() {}

// Being noexcept, a null result makes the new expression skip the constructor and yield null, so
// whoever creates a node has to check for it.
void *VNCode::operator new(size_t nSize) noexcept
{
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

void VNCode::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

// Each row holds flags, then binary, prefix and postfix precedence, in the order of
// c_apwszOperators. "+" is {3, 13, 15, 0}: flags 1 + 2 make it binary and prefix, and as "*" has
// 14, a + b * c groups b * c first. Flags 17 are binary plus assignment, 9 binary plus special.
// Equality, comparison and instanceof all share level 7.
const VNCode::OperatorRecord VNCode::s_aOperatorRecords[VNCode::operatorCount] = {
    {3, 13, 15, 0}, {3, 13, 15, 0}, {1, 14, 0, 0}, {1, 14, 0, 0}, {1, 14, 0, 0}, {1, 11, 0, 0},  {1, 10, 0, 0},
    {1, 9, 0, 0},   {2, 0, 15, 0},  {1, 8, 0, 0},  {1, 8, 0, 0},  {1, 8, 0, 0},  {6, 0, 15, 16}, {6, 0, 15, 16},
    {1, 7, 0, 0},   {1, 7, 0, 0},   {1, 7, 0, 0},  {1, 7, 0, 0},  {1, 7, 0, 0},  {1, 7, 0, 0},   {1, 7, 0, 0},
    {1, 7, 0, 0},   {9, 6, 0, 0},   {9, 5, 0, 0},  {2, 0, 15, 0}, {17, 3, 0, 0}, {17, 3, 0, 0},  {17, 3, 0, 0},
    {17, 3, 0, 0},  {17, 3, 0, 0},  {17, 3, 0, 0}, {17, 3, 0, 0}, {17, 3, 0, 0}, {17, 3, 0, 0},  {17, 3, 0, 0},
    {17, 3, 0, 0},  {17, 3, 0, 0},  {9, 19, 0, 0}, {9, 18, 0, 0}, {1, 17, 0, 0}, {1, 7, 0, 0},   {2, 0, 15, 0},
    {9, 4, 0, 0},   {1, 2, 0, 0},   {1, 1, 0, 0},  {4, 0, 0, 0},  {1, 0, 0, 0}};

int32_t VNCode::FindKeyword(const wchar_t *pwszText)
{
    return FindIn(c_apwszKeywords, keywordCount, pwszText);
}

int32_t VNCode::FindOperator(const wchar_t *pwszText)
{
    return FindIn(c_apwszOperators, operatorCount, pwszText);
}

const wchar_t *VNCode::GetKeywordText(int32_t nIndex)
{
    return nIndex >= 0 && nIndex < keywordCount ? c_apwszKeywords[nIndex] : nullptr;
}

const wchar_t *VNCode::GetOperatorText(int32_t nIndex)
{
    return nIndex >= 0 && nIndex < operatorCount ? c_apwszOperators[nIndex] : nullptr;
}

VNCodeLiteral::VNCodeLiteral(VNObject *pValue, int32_t nPosition) : VNCode(kindLiteral, nPosition), m_pValue(pValue) {}

VNCodeLiteral::~VNCodeLiteral()
{
    // Gives back the count that the constructor took over from its caller.
    VNObject::Release(m_pValue);
}

VNCodeControl::~VNCodeControl() {}

VNCodeOperator::~VNCodeOperator() {}

VNCodeSymbol::~VNCodeSymbol() {}

VNParenthesis::~VNParenthesis()
{
    // Children that are brackets give their own children to the list first,
    // so that deleting them never descends.
    KSystem::KArray<VNCode *> pending;
    pending = m_arrayChildren;
    m_arrayChildren.RemoveAll();
    // With the children a and (b, c), the bracket is taken first; c and b move to the list, the
    // emptied bracket is deleted, then b, c and a follow.
    while (pending.GetLength() != 0)
    {
        uint32_t nLast = pending.GetLength() - 1;
        VNCode *pNode = pending[nLast];
        pending.RemoveAt(nLast);
        VNParenthesis *pBracket = KSystem::TypedCast<VNParenthesis>(pNode);
        if (pBracket != nullptr)
        {
            // Without room for them the rest go the recursive way.
            KSystem::KArray<VNCode *> &children = pBracket->m_arrayChildren;
            // A child leaves its bracket only after the list has accepted it, so each node has one
            // owner throughout and is neither lost nor deleted twice.
            while (children.GetLength() != 0 && pending.Add(children[children.GetLength() - 1]) >= 0)
                children.RemoveAt(children.GetLength() - 1);
        }
        delete pNode;
    }
}

// After -1 the node must not be used again, as a failed append has deleted it. A bracket's parent
// link is not set here; it comes from its constructor or SetParent, and the upward searches depend
// on it.
int VNParenthesis::AddChild(VNCode *pNode)
{
    if (pNode == nullptr)
        return -1;
    int nIndex = m_arrayChildren.Add(pNode);
    if (nIndex < 0)
        delete pNode;
    return nIndex;
}

// Script ---------------------------------------------------------------------------

VNScript::VNScript() : VNParenthesis(nullptr, bracketScript, 0), m_fDebug(0), m_nDroppedErrors(0)
{
    VNContext::SetSourceOfNode(&SourceOfNode);
}

VNScript::~VNScript()
{
    for (uint32_t i = 0; i < m_arrayImports.GetLength(); i++)
        delete m_arrayImports[i];
    // The nodes are still alive here, because the base destructor deletes them afterwards. Their
    // annotation pointers dangle in between, so no node destructor may read its annotation.
    for (uint32_t i = 0; i < m_arrayComments.GetLength(); i++)
    {
        delete m_arrayComments[i].m_pText;
        delete m_arrayComments[i].m_pDocument;
    }
}

void VNScript::AttachComment(VNCode *pNode, KSystem::KString &strText)
{
    if (pNode == nullptr || strText.GetLength() == 0)
        return;
    Comment comment;
    comment.m_pText = new KSystem::KString(strText);
    comment.m_pDocument = nullptr;
    // The caller's text is emptied once copied, even if keeping the copy fails below; a null node
    // returns earlier and leaves the text as it was.
    strText.FreeString();
    if (comment.m_pText == nullptr)
        return;
    if (m_arrayComments.Add(comment) < 0)
    {
        delete comment.m_pText;
        return;
    }
    // The node points at the string itself, not at the array entry, so the pointer stays valid
    // when the array grows.
    pNode->SetAnnotation(comment.m_pText);
}

const KSystem::KString *VNScript::GetCommentAt(uint32_t nIndex) const
{
    return nIndex < m_arrayComments.GetLength() ? m_arrayComments[nIndex].m_pText : nullptr;
}

KSystem::KXMLDocument *VNScript::GetCommentDocument(uint32_t nIndex)
{
    if (nIndex >= m_arrayComments.GetLength())
        return nullptr;
    // A reference is needed so that the new document is stored in the array's entry and found by
    // the next request.
    Comment &comment = m_arrayComments[nIndex];
    if (comment.m_pDocument == nullptr)
    {
        comment.m_pDocument = new KSystem::KXMLDocument();
        if (comment.m_pDocument != nullptr)
            comment.m_pDocument->ParseText(comment.m_pText->GetTerminatedText(), comment.m_pDocument);
    }
    return comment.m_pDocument;
}

// The search starts with the node itself and stops at the nearest script. A leaf gives null, which
// makes SourceOfNode fail too, so a source position needs a bracket node.
VNScript *VNScript::EnclosingScript(VNCode *pNode)
{
    VNParenthesis *pBracket = KSystem::TypedCast<VNParenthesis>(pNode);
    if (pBracket == nullptr && pNode != nullptr)
    {
        // A leaf: its bracket is not recorded, so only brackets lead up.
        return nullptr;
    }
    for (; pBracket != nullptr; pBracket = pBracket->GetParent())
    {
        VNScript *pScript = KSystem::TypedCast<VNScript>(pBracket);
        if (pScript != nullptr)
            return pScript;
    }
    return nullptr;
}

} // namespace Velnor

namespace Velnor {

// Climbs the parent links, so the cost grows with the nesting depth and not with the size of the
// tree. A null tree gives false, since the loop ends before null is compared.
bool VNParenthesis::IsInside(VNCode *pNode, const VNParenthesis *pTree)
{
    for (VNParenthesis *pBracket = KSystem::TypedCast<VNParenthesis>(pNode); pBracket != nullptr;
         pBracket = pBracket->GetParent())
    {
        if (pBracket == pTree)
            return true;
    }
    return false;
}

} // namespace Velnor
