// The face through which forms, skins and 3D loaders ask an owner of named
// resources (images above all) for one of them by name.
//
// The resource manager of the forms and the 3D texture libraries implement
// it; a caller holds the producer and never learns which it has.
#pragma once

#include "common/kovara/ksys_object.h"

namespace KovaraGL {

class NSL_EXPORT KGLResourceProducer : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLResourceProducer)

public:
    KGLResourceProducer();
    virtual ~KGLResourceProducer();

    // The resource of that name (UTF-16, zero-terminated), or null when the
    // producer has none.  The producer keeps it; the caller borrows it.
    virtual KSystem::KObject *GetResource(const wchar_t *pwszName) = 0;
};

} // namespace KovaraGL
