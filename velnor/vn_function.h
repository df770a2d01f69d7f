// Functions of the language: Velnor::VNFunctionPrototype, one signature with
// what runs when it is called, and Velnor::VNFunctionObject, the value that
// holds the overloads of one name in the order the overload choice scans.
#pragma once

#include "velnor/vn_generic_object.h"

namespace KSystem {
class KParserErrorInterface;
} // namespace KSystem

namespace Velnor {

class VNCodeStream;
class VNVirtualMachine;

class NSL_EXPORT VNFunctionPrototype : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNFunctionPrototype)

public:
    // Flag word.
    enum : uint32_t
    {
        flagVariadic = 0x01,
        flagSynchronized = 0x10,
        flagConst = 0x20,
        flagAbstract = 0x40,
        flagProtected = 0x100,
        flagPrivate = 0x200,
    };

    VNFunctionPrototype();
    // Copies every field; the defaults and the declaration scope get a
    // count, the names are copied.
    VNFunctionPrototype(const VNFunctionPrototype &prototype);
    VNFunctionPrototype &operator=(const VNFunctionPrototype &) = delete;
    virtual ~VNFunctionPrototype();

    // A native prototype from the texts of a library declaration: the
    // return class that the return-type text names (null text or no class:
    // none), the arguments of the parameter text, the entry and native data
    // word 0.  Null when a text does not parse; the error went to the
    // tracer and nothing stays pending.
    static VNFunctionPrototype *NewNative(VNContext *pContext, KSystem::KParserErrorInterface *pTracer,
                                          const wchar_t *pwszReturnType, const wchar_t *pwszParameters,
                                          VNNativeMethod pfnNative);

    // Reads the argument list from its source form ("int a, String s = "",
    // ...", "void"); 0, or 1 on a syntax error reported to the interface
    // (the arguments read so far stay).  The list is cleared first; no
    // text gives none.
    int ParseArguments(VNContext *pContext, const wchar_t *pwszText, KSystem::KParserErrorInterface *pErrors);
    // The same from a stream over the list's nodes.
    int ParseArgumentList(VNContext *pContext, VNCodeStream &stream, KSystem::KParserErrorInterface *pErrors);
    void ClearArguments();
    // Appends one argument without default.
    void AddArgument(VNClass *pClass, const wchar_t *pwszName);
    // Sets the default (consumed) of an argument.
    void SetDefault(uint32_t nIndex, VNObject *pDefault);
    // The acceptance test of the overload choice.
    bool Accepts(VNObject **ppValues, uint32_t nCount) const;
    // A bit of the argument count word compiled code passes to the call
    // natives (above the count itself, which they read from the low word):
    // some argument's static class does not show that it fits the chosen
    // prototype, so the native tests the values as the overload choice does.
    enum : uint64_t
    {
        callCheckArguments = 1ull << 32,
    };
    // Same argument count, variadic bit and argument classes in order.
    bool SameSignature(const VNFunctionPrototype *pOther) const;
    // Same body, entry address, native entry and native data word.
    bool SameImplementation(const VNFunctionPrototype *pOther) const;
    // The argument list as text ("int a, String s = ..., ...").
    void FormatArguments(KSystem::KString &strText) const;

    uint32_t GetArgumentCount() const { return m_arrayClasses.GetLength(); }
    VNClass *GetArgumentClass(uint32_t nIndex) const;
    const wchar_t *GetArgumentName(uint32_t nIndex) const;
    VNObject *GetArgumentDefault(uint32_t nIndex) const;
    // Releases the declaration scope.
    void ReleaseScope();

    uint32_t m_nFlags;
    uint32_t m_nSecondWord;
    VNClass *m_pReturnClass;
    // The object a function written in source was created in (counted).
    VNObject *m_pScope;
    // Code-tree body of an interpreted function, or null.
    void *m_pBody;
    // Compiled entry address; all ones when there is none.
    uint64_t m_nEntryAddress;
    VNNativeMethod m_pfnNative;
    uint32_t m_nNativeData;
    uint32_t m_nAnnotation;
    uint32_t m_nReserved;
    // Type given after "->" in a source declaration.
    uint32_t m_nArrowType;
    // The class whose member the function is (not counted).
    VNClass *m_pOwnerClass;
    // The function object that owns the prototype (not counted).
    VNObject *m_pFunction;
    const wchar_t *m_pwszHelp;
    bool m_bCompileAttempted;

    // Compiled code may name a prototype by its address (a call site, a
    // compiled function's own record).  Such a prototype is marked with the
    // machine whose modules hold the code; when it is replaced or its
    // function reset, the machine keeps it as retired, linked to its
    // replacement (null when there is none), until the modules go.  Copies
    // are never marked.
    VNVirtualMachine *m_pMarkingMachine;
    VNFunctionPrototype *m_pReplacement;
    bool m_bRetired;
    // The prototype a call through this one runs: the end of the chain of
    // replacements.
    VNFunctionPrototype *GetCurrent();
    // Deletes the prototype, or hands a marked one to its machine as
    // retired with the replacement.
    static void Discard(VNFunctionPrototype *pPrototype, VNFunctionPrototype *pReplacement);

private:
    KSystem::KArray<VNClass *> m_arrayClasses;
    KSystem::KArray<KSystem::KString *> m_arrayNames;
    KSystem::KArray<VNObject *> m_arrayDefaults;
};

class NSL_EXPORT VNFunctionObject : public VNDynamicObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNFunctionObject)

public:
    explicit VNFunctionObject(VNClass *pClass);
    // The list holds the prototype (taken over), also the default.
    VNFunctionObject(VNFunctionPrototype *pPrototype, VNClass *pClass);
    virtual ~VNFunctionObject();

    const wchar_t *GetScriptClassName() override;
    void ResetForReuse(VNContext *pContext) override;
    VNObject *Clone(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;

    // Adds an overload (taken over); the index of a same-signature
    // prototype, or -1.
    int AddPrototype(VNFunctionPrototype *pPrototype, bool bReplace);
    int IndexOfSameSignature(const VNFunctionPrototype *pPrototype) const;
    VNFunctionPrototype *FindSameSignature(const VNFunctionPrototype *pPrototype) const;
    bool HasPrototype(const VNFunctionPrototype *pPrototype) const;
    bool IsSameFunction(const VNFunctionObject *pOther) const;
    // The first prototype that accepts the arguments, or null.
    VNFunctionPrototype *FindPrototype(VNObject **ppArguments, uint32_t nCount) const;
    void ReleasePrototypeScopes();

    uint32_t GetPrototypeCount() const { return m_arrayPrototypes.GetLength(); }
    VNFunctionPrototype *GetPrototypeAt(uint32_t nIndex) const
    {
        return nIndex < m_arrayPrototypes.GetLength() ? m_arrayPrototypes[nIndex] : nullptr;
    }
    VNFunctionPrototype *GetDefaultPrototype() const { return m_pDefault; }
    const KSystem::KString &GetName() const { return m_strName; }
    void SetName(const wchar_t *pwszName) { m_strName = pwszName; }
    VNClass *GetStaticClass() const { return m_pStaticClass; }
    void SetStaticClass(VNClass *pClass) { m_pStaticClass = pClass; }
    // Makes the class the declaring class of every prototype.
    void SetOwnerClass(VNClass *pClass);

private:
    void DeletePrototypes();

    KSystem::KString m_strName;
    VNClass *m_pStaticClass;
    VNFunctionPrototype *m_pDefault;
    KSystem::KArray<VNFunctionPrototype *> m_arrayPrototypes;
};

// The empty native "finalize" of Object: Finalize skips a class whose
// finalizer is it.
NSL_EXPORT VNObject *VNObjectFinalizeNative(VNContext *pContext, uint32_t nData, VNObject *pThis,
                                            VNObject **ppArguments, uint32_t nArguments);

} // namespace Velnor
