/*
 * Loads an XML script and indexes its "code" element, together with the elements below it that
 * have children, as blocks with a nest path and a sorted label list. Both load methods drop the
 * old blocks, read the document and hand over to AttachDocument, which finds the elements and
 * calls IndexBlocks. Blocks are kept sorted by element address and labels by code units, so
 * lookups are binary searches and must use the same order as the inserts. Blocks point into the
 * document tree without owning it. The tree walks here use their own stacks, so deep nesting does
 * not use up the call stack.
 */
#include "common/calvoria/cgl_module.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_text_encoding.h"

#include <algorithm>

namespace CalvoriaGL {

NSL_IMPLEMENT_RUNTIME_CLASS(CalvoriaGL::CGLModule, KSystem::KObject)

namespace {

// Index of the first character after the last slash or backslash: 4 for a/b\c.x. Without a
// separator it is 0, and for a path ending in one it is the length, which means an empty name.
int FileNameIndex(const KSystem::KString &strPath)
{
    const wchar_t *p = strPath.GetBuffer();
    int index = 0;
    for (int i = 0; i < (int)strPath.GetLength(); ++i)
    {
        if (p[i] == L'\\' || p[i] == L'/')
            index = i + 1;
    }
    return index;
}

bool IsLabel(const KSystem::KXMLDocument *pNode)
{
    return pNode->GetNodeType() == KSystem::KXMLDocument::nodeElement && pNode->GetTag() == L"label";
}

// Levels of elements with children from the node down (the node itself
// counting one), counted without recursion.
size_t NestingDepth(KSystem::KXMLDocument *pTop)
{
    std::vector<std::pair<KSystem::KXMLDocument *, size_t>> todo{{pTop, 1}};
    size_t nDeepest = 0;
    while (!todo.empty())
    {
        auto [pNode, nDepth] = todo.back();
        todo.pop_back();
        // Leaves do not count. A code element holding a block that holds one text gives 2, and a
        // code element without children gives 0.
        if (pNode->GetChildCount() == 0)
            continue;
        nDeepest = std::max(nDeepest, nDepth);
        for (uint32_t i = 0; i < pNode->GetChildCount(); ++i)
            todo.push_back({pNode->GetChildAt(i), nDepth + 1});
    }
    return nDeepest;
}

// Reads the document from the stream: a text behind a UTF-16 byte-order
// mark (little- or big-endian) as UTF-16, anything else as the XML reader
// finds it (a UTF-8 mark, the declaration's encoding).  0, or 1 when the
// reader reported an error.
int ReadModuleDocument(CGLCode &document, KSystem::KInputStream &stream)
{
    std::vector<uint8_t> bytes;
    const uint32_t nPiece = 64 * 1024;
    for (;;)
    {
        const size_t nHeld = bytes.size();
        // The buffer grows by a full piece and is then cut to what was really read. Only a read of
        // 0 ends the loop, so short reads in between lose nothing.
        bytes.resize(nHeld + nPiece);
        const uint32_t nRead = stream.Read(bytes.data() + nHeld, nPiece);
        bytes.resize(nHeld + nRead);
        if (nRead == 0)
            break;
    }
    if (bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF)))
    {
        if (bytes[0] == 0xFE)
        {
            // Swaps the mark along with the text, so both byte orders reach DecodeText in the same
            // form. An odd last byte is left where it is.
            for (size_t i = 0; i + 1 < bytes.size(); i += 2)
                std::swap(bytes[i], bytes[i + 1]);
        }
        KSystem::KString strText;
        KSystem::DecodeText(strText, KSystem::charsetUTF16, bytes.data(), (int)bytes.size());
        return document.ParseText(strText.GetTerminatedText(), &document);
    }
    KSystem::KMemoryReferenceFile file;
    file.AttachMemory(bytes.empty() ? nullptr : bytes.data(), (uint32_t)bytes.size());
    return document.ReadDocument(file, &document);
}

// The document loaded from the path through the engine's openers; 1 when
// it does not open.
int LoadModuleDocument(CGLCode &document, const wchar_t *pwszPath)
{
    KSystem::KFileInterface *pFile =
        KSystem::OpenFile(pwszPath, KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead);
    if (pFile == nullptr)
        return KSystem::statusFailed;
    const int nResult = ReadModuleDocument(document, *pFile);
    delete pFile;
    return nResult;
}

} // namespace

// Orders by unsigned 16-bit units, with a prefix before the longer string, so "ab" comes before
// "abc". The lengths set the end, so a zero inside a string is compared like any other unit.
// FindLabel and StoreBlock both depend on this order.
int CompareCodeUnits(const KSystem::KString &a, const KSystem::KString &b)
{
    const wchar_t *p = CGLTextOf(a);
    const wchar_t *q = CGLTextOf(b);
    const uint32_t nA = a.GetLength();
    const uint32_t nB = b.GetLength();
    for (uint32_t i = 0; i < nA && i < nB; ++i)
    {
        if ((uint16_t)p[i] != (uint16_t)q[i])
            return (uint16_t)p[i] < (uint16_t)q[i] ? -1 : 1;
    }
    return nA == nB ? 0 : (nA < nB ? -1 : 1);
}

// The file name alone with A to Z in lower case: "Data/Intro.XMLCGL" gives "intro.xmlcgl". The
// directory is dropped, so files of the same name in different directories share a key. A null
// path gives an empty key.
KSystem::KString ModuleKeyOf(const wchar_t *pwszPath)
{
    KSystem::KString strPath(pwszPath != nullptr ? pwszPath : L"");
    KSystem::KString strKey = strPath.Middle(FileNameIndex(strPath));
    for (int i = 0; i < (int)strKey.GetLength(); ++i)
    {
        const wchar_t c = strKey.CharCodeAt(i);
        if (c >= L'A' && c <= L'Z')
            strKey.SetAt(i, (wchar_t)(c - L'A' + L'a'));
    }
    return strKey;
}

bool HasNoExtension(const KSystem::KString &strPath)
{
    const int nName = FileNameIndex(strPath);
    // Searched from the file name on, so a dot in a directory does not count: "v1.2/intro" has no
    // extension.
    const int nDot = strPath.FindChar(L'.', nName);
    if (nDot < 0)
        return true;
    int nLastDot = nDot;
    for (int i = nDot + 1; i < (int)strPath.GetLength(); ++i)
    {
        if (strPath.CharCodeAt(i) == L'.')
            nLastDot = i;
    }
    // A last dot with nothing behind it is no extension either, so "intro." gives true and
    // "intro.x" false.
    return nLastDot + 1 == (int)strPath.GetLength();
}

void DismantleTree(KSystem::KXMLDocument &root)
{
    // Every node with children in document order; emptied last to first, a
    // node's children have lost theirs by the time it is emptied.
    std::vector<KSystem::KXMLDocument *> inner;
    std::vector<KSystem::KXMLDocument *> todo{&root};
    while (!todo.empty())
    {
        KSystem::KXMLDocument *pNode = todo.back();
        todo.pop_back();
        if (pNode->GetChildCount() == 0)
            continue;
        // A parent always enters the list before its children, and this is what the backward pass
        // below needs. Each RemoveAll then deals with one level, and a deep tree is not torn down
        // by nested calls.
        inner.push_back(pNode);
        for (uint32_t i = 0; i < pNode->GetChildCount(); ++i)
            todo.push_back(pNode->GetChildAt(i));
    }
    for (size_t i = inner.size(); i > 0; --i)
        inner[i - 1]->RemoveAll();
}

// Code blocks ----------------------------------------------------------------

int CGLModule::CodeBlock::FindLabel(const wchar_t *pwszId) const
{
    const KSystem::KString strId(pwszId != nullptr ? pwszId : L"");
    auto it = std::lower_bound(
        m_mapLabels.begin(), m_mapLabels.end(), strId,
        [](const Label &label, const KSystem::KString &key) { return CompareCodeUnits(label.m_strId, key) < 0; });
    // The lower bound is the first of several equal ids, and StoreBlock keeps those in document
    // order, so the earliest label wins. The result is the label's index among all children of the
    // container, or -1.
    if (it == m_mapLabels.end() || CompareCodeUnits(it->m_strId, strId) != 0)
        return -1;
    return (int)it->m_nIndex;
}

// Writes the path as FindCode reads it: {0, 2, 5} becomes "0,2,5".
KSystem::KString CGLModule::CodeBlock::FormatNest() const
{
    KSystem::KString strNest;
    for (size_t i = 0; i < m_arrayNest.size(); ++i)
    {
        if (i > 0)
            strNest.AppendChar(L',');
        strNest.Append(KSystem::KString((long long)m_arrayNest[i], 0, 10));
    }
    return strNest;
}

// The module -------------------------------------------------------------------

CGLModule::CGLModule() : m_nRefCount(1), m_pRoot(nullptr), m_pCode(nullptr) {}

CGLModule::~CGLModule()
{
    RemoveBlocks();
    DismantleTree(m_xmlScript);
}

// Returns 0 on success. The old pointers and blocks are dropped before reading, because they refer
// to the tree that is about to be replaced. After a failed read the module has no code, and
// FindCode gives null.
int CGLModule::LoadFile(const wchar_t *pwszPath)
{
    m_pRoot = nullptr;
    m_pCode = nullptr;
    RemoveBlocks();
    int nResult = LoadModuleDocument(m_xmlScript, pwszPath);
    if (nResult != 0)
    {
        KSystem::KString strPath(pwszPath != nullptr ? pwszPath : L"");
        // Any failure leads to a second try with ".xmlcgl" added, provided the path has no
        // extension. The module still takes its name from the path as given, without the addition.
        if (!HasNoExtension(strPath))
            return nResult;
        strPath.AppendText(L".xmlcgl");
        nResult = LoadModuleDocument(m_xmlScript, strPath.GetTerminatedText());
        if (nResult != 0)
            return nResult;
    }
    return AttachDocument(pwszPath);
}

// The stream stays the caller's and is not deleted here.
int CGLModule::LoadFromStream(KSystem::KFileInterface *pFile, const wchar_t *pwszName)
{
    m_pRoot = nullptr;
    m_pCode = nullptr;
    RemoveBlocks();
    if (pFile == nullptr)
        return KSystem::statusFailed;
    const int nResult = ReadModuleDocument(m_xmlScript, *pFile);
    if (nResult != 0)
        return nResult;
    return AttachDocument(pwszName);
}

int CGLModule::AttachDocument(const wchar_t *pwszName)
{
    RemoveBlocks();
    m_pCode = nullptr;
    m_pRoot = KSystem::TypedCast<CGLCode>(m_xmlScript.GetChild(L"cglx_script"));
    if (m_pRoot == nullptr)
        return KSystem::statusFailed;
    m_pCode = KSystem::TypedCast<CGLCode>(m_pRoot->GetChild(L"code"));
    if (m_pCode == nullptr)
        return KSystem::statusFailed;
    // The name and title change only once both elements are found, so an earlier failure leaves
    // the previous ones in place.
    m_strName = pwszName != nullptr ? pwszName : L"";
    m_strTitle = m_strName.GetFileTitlePart();
    if (!IndexBlocks())
    {
        RemoveBlocks();
        m_pRoot = nullptr;
        m_pCode = nullptr;
        return KSystem::statusFailed;
    }
    return KSystem::statusSuccess;
}

// Returns null for an element without a block, such as one without children. std::less is used
// because plain < does not promise an order between unrelated pointers.
CGLModule::CodeBlock *CGLModule::FindBlock(const CGLCode *pElement) const
{
    auto it = std::lower_bound(m_mapBlocks.begin(), m_mapBlocks.end(), pElement,
                               [](const BlockEntry &entry, const CGLCode *pKey) {
                                   return std::less<const CGLCode *>()(entry.m_pElement, pKey);
                               });
    if (it == m_mapBlocks.end() || it->m_pElement != pElement)
        return nullptr;
    return it->m_pBlock;
}

// Follows a nest path down from the code element. A null or empty path gives the code element
// itself, and malformed text or a missing child gives null. For "0,2,5" the 0 is passed over, then
// child 2 is taken, and then its child 5.
CGLCode *CGLModule::FindCode(const wchar_t *pwszNest) const
{
    CGLCode *pCode = m_pCode;
    if (pwszNest == nullptr || pCode == nullptr)
        return pCode;
    const wchar_t *p = pwszNest;
    bool fFirst = true;
    while (*p != 0 && pCode != nullptr)
    {
        while (*p == L' ')
            ++p;
        uint64_t nIndex = 0;
        bool fDigits = false;
        while (*p >= L'0' && *p <= L'9')
        {
            nIndex = nIndex * 10 + (uint64_t)(*p - L'0');
            // Held at the 32-bit maximum, so that a huge number cannot wrap to a valid index.
            // 4294967297 would otherwise become 1 in the cast below.
            if (nIndex > 0xFFFFFFFFu)
                nIndex = 0xFFFFFFFFu;
            fDigits = true;
            ++p;
        }
        while (*p == L' ')
            ++p;
        if (*p == L',')
            ++p;
        else if (*p != 0 || !fDigits)
            return nullptr;
        // The first number stands for the code element itself, which IndexBlocks stores with index
        // 0, so it selects nothing.
        if (fFirst)
            fFirst = false;
        else
            pCode = pCode->GetCodeAt((uint32_t)nIndex);
    }
    return pCode;
}

void CGLModule::AddRef()
{
    __atomic_add_fetch(&m_nRefCount, 1, __ATOMIC_SEQ_CST);
}

// Returns the new count and deletes nothing, so the caller has to act when it reaches 0. The count
// starts at 1 for the creator.
int32_t CGLModule::Release()
{
    return __atomic_sub_fetch(&m_nRefCount, 1, __ATOMIC_SEQ_CST);
}

void CGLModule::RemoveBlocks()
{
    for (BlockEntry &entry : m_mapBlocks)
        delete entry.m_pBlock;
    m_mapBlocks.clear();
}

// Creates the block of an element and collects its labels. The module owns the block. The path is
// the parent's with the index added, so a parent at {0, 2} and index 5 give {0, 2, 5}.
CGLModule::CodeBlock *CGLModule::StoreBlock(CGLCode *pElement, const CodeBlock *pParent, uint32_t index)
{
    CodeBlock *pBlock = new CodeBlock;
    pBlock->m_pModule = this;
    pBlock->m_pContainer = pElement;
    if (pParent != nullptr)
        pBlock->m_arrayNest = pParent->m_arrayNest;
    pBlock->m_arrayNest.push_back(index);
    auto it = std::lower_bound(m_mapBlocks.begin(), m_mapBlocks.end(), pElement,
                               [](const BlockEntry &entry, const CGLCode *pKey) {
                                   return std::less<const CGLCode *>()(entry.m_pElement, pKey);
                               });
    if (it != m_mapBlocks.end() && it->m_pElement == pElement)
    {
        delete it->m_pBlock;
        it->m_pBlock = pBlock;
    }
    else
        m_mapBlocks.insert(it, BlockEntry{pElement, pBlock});
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        CGLCode *pChild = pElement->GetCodeAt(i);
        // Labels without an "id" cannot be looked up and are left out. Labels deeper down belong
        // to the blocks of their own parents.
        if (pChild == nullptr || !IsLabel(pChild) || pChild->FindAttributeIndex(L"id") < 0)
            continue;
        const KSystem::KString strId = pChild->GetAttrString(L"id");
        // After every equal id, so that equal ids keep document order.
        auto at = std::upper_bound(pBlock->m_mapLabels.begin(), pBlock->m_mapLabels.end(), strId,
                                   [](const KSystem::KString &key, const CodeBlock::Label &label) {
                                       return CompareCodeUnits(key, label.m_strId) < 0;
                                   });
        // The index i counts all children and not just labels, so it can be used directly with
        // GetCodeAt.
        pBlock->m_mapLabels.insert(at, CodeBlock::Label{strId, i});
    }
    return pBlock;
}

bool CGLModule::IndexBlocks()
{
    // The depth is measured first, so that a document past the cap fails
    // before any nest path (one per level, each as long as its depth) is
    // built.
    if (NestingDepth(m_pCode) > maxNesting)
        return false;
    // One entry per open element: the element's block and the next child to
    // look at.
    struct Step
    {
        CGLCode *m_pElement;
        CodeBlock *m_pBlock;
        uint32_t m_nNext;
    };
    std::vector<Step> stack;
    // The code element gets a block even when it has no children.
    stack.push_back(Step{m_pCode, StoreBlock(m_pCode, nullptr, 0), 0});
    while (!stack.empty())
    {
        Step &step = stack.back();
        if (step.m_nNext >= step.m_pElement->GetChildCount())
        {
            stack.pop_back();
            continue;
        }
        // Advanced before the child is pushed, so that the parent goes on with the next child when
        // it is on top again.
        const uint32_t i = step.m_nNext++;
        CGLCode *pChild = step.m_pElement->GetCodeAt(i);
        if (pChild == nullptr || pChild->GetChildCount() == 0)
            continue;
        // Copied out first, because push_back may move the stack's storage and leave the reference
        // step invalid.
        CodeBlock *pParent = step.m_pBlock;
        stack.push_back(Step{pChild, StoreBlock(pChild, pParent, i), 0});
    }
    return true;
}

} // namespace CalvoriaGL
