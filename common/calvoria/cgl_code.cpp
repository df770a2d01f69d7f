/*
 * Keeps a tag handler on each module element and runs it for a thread. SetHandler must come before
 * Execute can succeed; Execute answers tagUnknown when the stored handler no longer fits the
 * thread's kernel.
 */
#include "common/calvoria/cgl_code.h"

#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_thread.h"

namespace CalvoriaGL {

NSL_IMPLEMENT_RUNTIME_CLASS(CalvoriaGL::CGLCode, KSystem::KXMLDocument)

CGLCode::CGLCode() : m_pKernel(nullptr), m_pfnHandler(nullptr), m_pProcessor(nullptr), m_nKernelGeneration(0)
{
    m_pNodeClass = &m_RuntimeClass;
}

CGLCode::~CGLCode() {}

KSystem::KXMLDocument *CGLCode::CreateNode()
{
    return new CGLCode;
}

int CGLCode::Execute(CGLThread *pThread)
{
    if (m_pfnHandler == nullptr || pThread == nullptr)
        return tagUnknown;
    CGLKernel *pKernel = pThread->GetKernel();
    // The stored kernel pointer is only compared, not followed. The generation test rejects a
    // handler stored before the kernel's generation changed.
    if (pKernel == nullptr || pKernel != m_pKernel || pKernel->GetGeneration() != m_nKernelGeneration)
        return tagUnknown;
    return m_pfnHandler(m_pProcessor, pThread, this);
}

void CGLCode::SetHandler(CGLKernel *pKernel, CGLLumicProcessor *pProcessor, CGLTagHandler pfnHandler)
{
    m_pKernel = pKernel;
    m_pProcessor = pProcessor;
    m_pfnHandler = pfnHandler;
    m_nKernelGeneration = pKernel != nullptr ? pKernel->GetGeneration() : 0;
}

CGLCode *CGLCode::GetCodeAt(uint32_t index) const
{
    if (index >= GetChildCount())
        return nullptr;
    // The typed cast filters out children of other classes.
    return KSystem::TypedCast<CGLCode>(GetChildAt(index));
}

} // namespace CalvoriaGL
