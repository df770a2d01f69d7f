// CalvoriaGL::CGLCode: the node class of scenario module documents.
//
// A module is XML whose elements are commands: the tag names the command,
// the attributes are its parameters and the child nodes form the block that
// control tags enter.  Every node read into a module document, text nodes
// included, is a CGLCode, because CreateNode makes one; each caches the tag
// handler its kernel found for it on first execution.  A copy starts with an
// empty handler cache and an empty attached-object slot, so it compiles its
// own conditions.
#pragma once

#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"

#include <cstdint>

namespace CalvoriaGL {

class CGLCode;
class CGLKernel;
class CGLLumicProcessor;
class CGLThread;

// The string's text, never null.
inline const wchar_t *CGLTextOf(const KSystem::KString &str)
{
    return str.GetBuffer() != nullptr ? str.GetBuffer() : L"";
}

// Results of a tag handler; the kernel's dispatch also gives tagUnknown for
// a tag no processor knows.
enum : int
{
    tagUnknown = -1,
    // Done: the thread advances.
    tagAdvance = 1,
    // The handler moved the position; what is current runs next.
    tagMoved = 2,
    // Wait: the thread's frame ends and the element runs again next frame.
    tagWait = 3,
};

// A tag handler (processor, thread, element) → one of the results above.
typedef int (*CGLTagHandler)(CGLLumicProcessor *pProcessor, CGLThread *pThread, CGLCode *pCode);

class NSL_EXPORT CGLCode : public KSystem::KXMLDocument
{
    NSL_DECLARE_RUNTIME_CLASS(CGLCode)

public:
    CGLCode();
    virtual ~CGLCode();

    // A new empty CGLCode, or null when memory runs out.
    KSystem::KXMLDocument *CreateNode() override;

    // The cached handler's result for the thread, when one is cached for the
    // thread's kernel in its current generation; -1 otherwise.
    int Execute(CGLThread *pThread);
    void SetHandler(CGLKernel *pKernel, CGLLumicProcessor *pProcessor, CGLTagHandler pfnHandler);
    // The child node at the index as a code element; null past the end or
    // for a node of another class.
    CGLCode *GetCodeAt(uint32_t index) const;

    CGLKernel *m_pKernel;
    CGLTagHandler m_pfnHandler;
    CGLLumicProcessor *m_pProcessor;
    // The kernel's generation when the handler was stored.
    uint32_t m_nKernelGeneration;
};

} // namespace CalvoriaGL
