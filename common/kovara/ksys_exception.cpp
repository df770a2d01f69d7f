/*
 * Builds, copies and destroys the engine's throwable message object, whose only own state is its
 * text.
 */
#include "common/kovara/ksys_exception.h"

namespace KSystem {

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KException, NSLObject)

KException::KException(const wchar_t *pwszMessage)
{
    if (pwszMessage != nullptr)
        m_strMessage.InitString(pwszMessage);
}

// The base starts fresh instead of being copied; only the message comes from the source.
KException::KException(const KException &exception) : NSLObject(), m_strMessage(exception.m_strMessage)
{
}

KException &KException::operator=(const KException &exception)
{
    m_strMessage = exception.m_strMessage;
    return *this;
}

KException::~KException()
{
}

} // namespace KSystem
