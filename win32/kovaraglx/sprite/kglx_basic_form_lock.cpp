// The basic form's critical section: the system library's recursive lock.
#include "common/kovaraglx/sprite/kglx_basic_form.h"

#include "win32/kovara/ksys_critical_section.h"

namespace KovaraGL {

KSystem::KCriticalSection *KGLBasicForm::NewLockObject()
{
    return new KSystem::KCriticalSection;
}

void KGLBasicForm::DeleteLockObject(KSystem::KCriticalSection *pSection)
{
    delete pSection;
}

void KGLBasicForm::Lock()
{
    if (m_pcs != nullptr)
        m_pcs->Lock();
}

void KGLBasicForm::Unlock()
{
    if (m_pcs != nullptr)
        m_pcs->Unlock();
}

} // namespace KovaraGL
