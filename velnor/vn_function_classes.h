// The class objects of untyped variables and of function values:
// Velnor::VNAbstractPointerClass ("var", which accepts every value and casts
// nothing), Velnor::VNFunctionClass ("Function", derived from HashMap, with
// the prototype a function type stands for) and
// Velnor::VNGenericFunctionClass ("Function<R,C,P...>", one per signature,
// which owns a copy of its prototype).
#pragma once

#include "velnor/vn_class.h"

namespace Velnor {

class NSL_EXPORT VNAbstractPointerClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNAbstractPointerClass)

public:
    explicit VNAbstractPointerClass(VNClass *pMetaclass);
    virtual ~VNAbstractPointerClass();
    // A new untyped null pointer (the arguments are not read).
    VNObject *Construct(VNContext *pContext, VNObject *pArguments) override;
    VNObject *NewDefaultValue(VNContext *pContext) override;
    bool AcceptsValue(VNObject *pValue, int nMode) override;
    // The value itself with a count (null stays null).
    VNObject *CastValue(VNContext *pContext, VNObject *pValue, int nMode) override;
};

class NSL_EXPORT VNFunctionClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNFunctionClass)

public:
    // The prototype is not owned here (null for Function itself).
    VNFunctionClass(VNClass *pMetaclass, const wchar_t *pwszName, VNFunctionPrototype *pPrototype);
    virtual ~VNFunctionClass();
    // HashMap becomes the base, then the members (none) and the defined flag.
    void Define(VNContext *pContext) override;
    VNFunctionPrototype *GetPrototype() const { return m_pPrototype; }

protected:
    VNFunctionPrototype *m_pPrototype;
};

class NSL_EXPORT VNGenericFunctionClass : public VNFunctionClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNGenericFunctionClass)

public:
    // Keeps its own copy of the prototype.
    VNGenericFunctionClass(VNClass *pMetaclass, const wchar_t *pwszName, const VNFunctionPrototype *pPrototype);
    virtual ~VNGenericFunctionClass();
    // Function becomes the base, then the defined flag.
    void Define(VNContext *pContext) override;
    // Also lets go of the copy's declaration scope, which may hold this
    // class.
    void ReleaseDefinition() override;
    bool HasPrototype() const { return m_bHasPrototype != 0; }

private:
    uint32_t m_bHasPrototype;
};

} // namespace Velnor
