// KSystem::KException: the engine's exception object, thrown by value.
//
// It carries a message text.  Frame-driven threads raise one when their
// controller asks them to (KThread::ThrowFrameException), and every thread
// routine of the library catches it at its boundary and traces the message.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_string.h"

namespace KSystem {

class NSL_EXPORT KException : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KException)

public:
    // A terminated UTF-16 message; null gives an empty message.
    explicit KException(const wchar_t *pwszMessage = nullptr);
    KException(const KException &exception);
    KException &operator=(const KException &exception);
    virtual ~KException();

    const KString &GetErrorMessage() const { return m_strMessage; }

protected:
    KString m_strMessage;
};

} // namespace KSystem
