// The class objects of native objects: Velnor::RNativeObjectClass
// ("NativeObject", whose prototype instance is a native object holding
// nothing, with dispose, getNativePointer and queryObject) and
// Velnor::RGenericNativeObjectClass, the base of every library class whose
// instances hold an engine object; its Define makes NativeObject the base.
#pragma once

#include "velnor/vn_class.h"

namespace Velnor {

class NSL_EXPORT RNativeObjectClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(RNativeObjectClass)

public:
    RNativeObjectClass(VNClass *pMetaclass, const wchar_t *pwszName = L"NativeObject", uint32_t nAttributes = 0);
    virtual ~RNativeObjectClass();
    void DefineMembers(VNContext *pContext) override;
};

class NSL_EXPORT RGenericNativeObjectClass : public RNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(RGenericNativeObjectClass)

public:
    RGenericNativeObjectClass(VNClass *pMetaclass, const wchar_t *pwszName, uint32_t nAttributes = 0);
    virtual ~RGenericNativeObjectClass();
    // NativeObject as base (its methods and prototype instance copied in),
    // then the library class's own DefineMembers and the defined flag.
    void Define(VNContext *pContext) override;
};

} // namespace Velnor
