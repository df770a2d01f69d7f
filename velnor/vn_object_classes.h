// The class objects of Object, HashMap and the typed maps:
// Velnor::VNGenricObjectClass ("Object", the root of every script class, with
// the methods all objects share), Velnor::VNDynamicObjectClass ("HashMap",
// the string-keyed map whose entries are its instances' members) and
// Velnor::VNGenericHashMapClass ("HashMap<E>", whose get, put and remove are
// declared with E).
#pragma once

#include "velnor/vn_class.h"

namespace Velnor {

// Declares a method without the binding's return type: a new prototype of
// the parameter text with the native entry and the class as declaring
// class, added with the replace flag.  A text that does not parse skips the
// member.  The built-in classes declare their members without results so.
NSL_EXPORT void AddDirectMethod(VNClass *pClass, VNContext *pContext, const wchar_t *pwszName,
                                const wchar_t *pwszParameters, VNNativeMethod pfnNative);

class NSL_EXPORT VNGenricObjectClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNGenricObjectClass)

public:
    explicit VNGenricObjectClass(VNClass *pMetaclass);
    virtual ~VNGenricObjectClass();
    // finalize (the empty native), equals, toString, getClass, notify,
    // notifyAll and the two wait.
    void DefineMembers(VNContext *pContext) override;
};

class NSL_EXPORT VNDynamicObjectClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNDynamicObjectClass)

public:
    VNDynamicObjectClass(VNClass *pMetaclass, const wchar_t *pwszName);
    virtual ~VNDynamicObjectClass();
    // "<init>" (Class cls), keyAt, keys, size, clear, remove, freeze,
    // isEmpty, get and put.
    void DefineMembers(VNContext *pContext) override;
};

class NSL_EXPORT VNGenericHashMapClass : public VNDynamicObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNGenericHashMapClass)

public:
    // The element class is not counted: it outlives the typed map class.
    VNGenericHashMapClass(VNClass *pMetaclass, const wchar_t *pwszName, VNClass *pElementClass);
    virtual ~VNGenericHashMapClass();
    // After the base's methods were copied in: "<init>" without arguments
    // and remove, get and put declared with the element class.
    void DefineMembers(VNContext *pContext) override;
    VNClass *GetElementClass() const { return m_pElementClass; }

private:
    VNClass *m_pElementClass;
};

} // namespace Velnor
