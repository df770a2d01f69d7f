// CalvoriaGL::CGLModule: one scenario module (".xmlcgl"), its parsed document
// and the index of its blocks and labels.
//
// The module root is the document's first "cglx_script" element and its
// code element the root's first "code" child.  Every element below the code
// element that has child nodes is a block; a block's record holds its nest
// path (the child indices from the code element down, the code element's
// block being (0)) and its labels: the "label" children with an "id", each
// under its child index.  Child indices count every child node, text nodes
// included.  Threads hold positions as (block record, child index).
//
// The count is changed only atomically; Release never deletes (the module
// manager decides when a module with no user goes).
#pragma once

#include "common/calvoria/cgl_code.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>
#include <vector>

namespace KSystem {
class KFileInterface;
} // namespace KSystem

namespace CalvoriaGL {

class NSL_EXPORT CGLModule : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(CGLModule)

public:
    enum : uint32_t
    {
        // Deepest element nesting a module may have below its code element;
        // a deeper document fails to attach.
        maxNesting = 4096,
    };

    struct NSL_EXPORT CodeBlock
    {
        struct Label
        {
            KSystem::KString m_strId;
            uint32_t m_nIndex;
        };

        CGLModule *m_pModule;
        CGLCode *m_pContainer;
        std::vector<uint32_t> m_arrayNest;
        // Sorted by id; equal ids in document order.
        std::vector<Label> m_mapLabels;

        // The child index of the first label of the id in document order;
        // -1 when absent.
        int FindLabel(const wchar_t *pwszId) const;
        // The nest path as decimal numbers joined by ",".
        KSystem::KString FormatNest() const;
    };

    CGLModule();
    virtual ~CGLModule();

    // Loads the document from the path (the path with ".xmlcgl" appended
    // when it has no extension and does not load) and attaches it under the
    // path given.  0, the reader's failure, or 1.
    int LoadFile(const wchar_t *pwszPath);
    // Reads the document from the open file and attaches it under the name;
    // the reader's non-zero result unchanged, else that of AttachDocument.
    int LoadFromStream(KSystem::KFileInterface *pFile, const wchar_t *pwszName);
    // Finds the root and the code element and indexes the blocks: 0, or 1
    // when "cglx_script" or its "code" child is missing or the code nests
    // deeper than maxNesting (nothing is then indexed).
    int AttachDocument(const wchar_t *pwszName);

    CodeBlock *FindBlock(const CGLCode *pElement) const;
    CodeBlock *GetTopBlock() const { return FindBlock(m_pCode); }
    // The element addressed by a nest text ("0,2,1": the first number stands
    // for the code element; each further one selects a child); null text:
    // the code element; a missing child: null.
    CGLCode *FindCode(const wchar_t *pwszNest) const;

    void AddRef();
    // The count after the decrement.
    int32_t Release();
    int32_t GetRefCount() const { return __atomic_load_n(&m_nRefCount, __ATOMIC_SEQ_CST); }

    const KSystem::KString &GetName() const { return m_strName; }
    const KSystem::KString &GetTitle() const { return m_strTitle; }
    CGLCode &GetScript() { return m_xmlScript; }
    CGLCode *GetRoot() const { return m_pRoot; }
    CGLCode *GetCode() const { return m_pCode; }

    KSystem::KString m_strName;
    KSystem::KString m_strTitle;
    volatile int32_t m_nRefCount;
    CGLCode m_xmlScript;
    CGLCode *m_pRoot;
    CGLCode *m_pCode;

private:
    struct BlockEntry
    {
        const CGLCode *m_pElement;
        CodeBlock *m_pBlock;
    };
    // Sorted by element address.
    std::vector<BlockEntry> m_mapBlocks;

    void RemoveBlocks();
    // Walks the code element's tree without recursion; false when it nests
    // deeper than maxNesting.
    bool IndexBlocks();
    CodeBlock *StoreBlock(CGLCode *pElement, const CodeBlock *pParent, uint32_t index);
};

// Orders two texts by their UTF-16 code units as unsigned numbers, a
// prefix first: the order of labels and cache keys.  <0, 0 or >0.
NSL_EXPORT int CompareCodeUnits(const KSystem::KString &a, const KSystem::KString &b);
// A path's file name (after the last '\' or '/') with A-Z folded to a-z:
// the module manager's cache key.
NSL_EXPORT KSystem::KString ModuleKeyOf(const wchar_t *pwszPath);
// Whether nothing follows the last '.' of the path's file name, or it has
// none.
NSL_EXPORT bool HasNoExtension(const KSystem::KString &strPath);
// Tears a node tree down from its deepest nodes up, so that destroying a
// deeply nested tree does not recurse once per level.
NSL_EXPORT void DismantleTree(KSystem::KXMLDocument &root);

} // namespace CalvoriaGL
