// The common frame of a method native: "this" looked up and cast to the
// class the native needs (its "invalid this pointer" text when it is not
// one), then the native's body with the object and the argument view.  The
// use on the object is held until the body returns.
#pragma once

#include "common/qvxxs/natives/nxs_native_frame.h"

namespace NXSKovara2 {

template <class T, class Body>
const wchar_t *MethodNative(NXSKovara2Processor::Context *pContext, void *pArguments, const wchar_t *pwszThisText,
                            Body body)
{
    const NativeCallArgs args(pArguments);
    NativeObjectRef<T> self = LookupThis<T>(pContext, args);
    if (!self)
        return pwszThisText;
    return body(self.Get(), args);
}

} // namespace NXSKovara2
