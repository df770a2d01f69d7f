#include "common/calvoria/cgl_code.h"

#include "common/calvoria/cgl_thread.h"

namespace CalvoriaGL {

NSL_IMPLEMENT_RUNTIME_CLASS(CalvoriaGL::CGLCode, KSystem::KXMLDocument)

CGLCode::CGLCode() : m_pKernel(nullptr), m_pfnHandler(nullptr), m_pProcessor(nullptr)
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
    if (m_pfnHandler == nullptr || pThread == nullptr || pThread->GetKernel() != m_pKernel)
        return -1;
    return m_pfnHandler(m_pProcessor, pThread, this);
}

void CGLCode::SetHandler(CGLKernel *pKernel, CGLLumicProcessor *pProcessor, CGLTagHandler pfnHandler)
{
    m_pKernel = pKernel;
    m_pProcessor = pProcessor;
    m_pfnHandler = pfnHandler;
}

CGLCode *CGLCode::GetCodeAt(uint32_t index) const
{
    if (index >= GetChildCount())
        return nullptr;
    return KSystem::TypedCast<CGLCode>(GetChildAt(index));
}

} // namespace CalvoriaGL
