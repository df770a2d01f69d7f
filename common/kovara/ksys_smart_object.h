// A holder that makes any engine object referencable: it owns one object and
// deletes it, and itself, when the last reference to the holder lets go.
//
// Kind tests and casts for the holder's own classes answer for the holder;
// any other class is asked of the held object, so a typed reference can
// target a holder as if it targeted the object.  A holder must be allocated
// with new, since it deletes itself.
#pragma once

#include "common/kovara/ksys_object.h"

namespace KSystem {

class NSL_EXPORT KSmartObject : public KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KSmartObject)

public:
    // Takes ownership of pObject (may be null) as it is.
    explicit KSmartObject(NSLObject *pObject = nullptr);
    // Deletes the held object, then clears every reference to the holder.
    virtual ~KSmartObject();

    // Deletes the holder (and so the held object).
    void OnReleaseReference() override;

    // The held object.  Clearing it makes the holder give the object up
    // without deleting it.
    NSLObject *m_pObject;
};

} // namespace KSystem
