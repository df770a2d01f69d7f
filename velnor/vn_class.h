// Scopes and classes as script objects: Velnor::VNNamespace, a named scope
// of members with an outer scope and a filtered base scope, and
// Velnor::VNClass, the namespace that describes a script class (base class,
// interfaces, prototype instance, method table, constructor, finalizer).
#pragma once

#include "velnor/vn_generic_object.h"

#include <typeinfo>

namespace Velnor {

class VNFunctionPrototype;

// One row of a table of native methods; a row whose name is null ends the
// table.
struct VNNativeMethodEntry
{
    const wchar_t *m_pwszName;
    // Null for a method without result class.
    const wchar_t *m_pwszReturnType;
    const wchar_t *m_pwszParameters;
    VNNativeMethod m_pfnNative;
};

class NSL_EXPORT VNNamespace : public VNGenericObject
{
    NSL_DECLARE_RUNTIME_CLASS(VNNamespace)

public:
    // An empty scope of value-type id 10 (the class object passes its own
    // id).
    explicit VNNamespace(VNClass *pClass = nullptr, int32_t nTypeId = typeNamespace);
    virtual ~VNNamespace();

    VNObject *CloneDeep(VNContext *pContext) override;
    VNObject *GetMember(VNContext *pContext, const wchar_t *pwszName) override;
    void WriteDump(KSystem::KFileInterface *pOutput, int32_t nDepth, const wchar_t *pwszIndent) override;
    void ResetForReuse(VNContext *pContext) override;

    // The scopes take over the caller's counts; the old ones are released.
    void SetScopes(VNContext *pContext, VNObject *pOuter, VNObject *pBase, uint32_t nAccess);
    VNObject *GetOuterScope() const { return m_pOuter; }
    VNObject *GetBaseScope() const { return m_pBase; }
    uint32_t GetAccessLevel() const { return m_nAccess; }

    // True for a scope of exactly this class (no class derived from it) and
    // of its own id; the value-type id and the type record's address settle
    // the common cases without comparing type names.
    static bool IsPlainScope(VNObject *pScope)
    {
        if (pScope == nullptr || pScope->GetTypeId() != typeNamespace)
            return false;
        const std::type_info &type = typeid(*pScope);
        return &type == &typeid(VNNamespace) || type == typeid(VNNamespace);
    }

protected:
    VNObject *m_pOuter;
    VNObject *m_pBase;
    uint32_t m_nAccess;
};

class NSL_EXPORT VNClass : public VNNamespace
{
    NSL_DECLARE_RUNTIME_CLASS(VNClass)

public:
    // A new, not yet defined class of the metaclass (normally "Class").
    VNClass(VNClass *pMetaclass, const wchar_t *pwszName, uint32_t nAttributes = 0);
    virtual ~VNClass();

    const wchar_t *GetScriptClassName() override;
    VNObject *InstanceOf(VNClass *pClass) override;
    VNObject *InstanceOfName(const wchar_t *pwszName) override;
    VNObject *CloneDeep(VNContext *pContext) override;
    VNObject *GetMember(VNContext *pContext, const wchar_t *pwszName) override;
    VNObject *DefineMember(VNContext *pContext, const wchar_t *pwszName, VNObject *pValue) override;
    void ResetForReuse(VNContext *pContext) override;

    // The class protocol -----------------------------------------------------
    virtual void Define(VNContext *pContext);
    virtual void DefineMembers(VNContext *pContext);
    virtual void FinishLayout(VNContext *pContext);
    virtual bool IsNativeOfClass(NSLObject *pObject);
    // A new instance (counted) built from the argument array, or null.
    virtual VNObject *Construct(VNContext *pContext, VNObject *pArguments);
    virtual VNObject *NewDefaultValue(VNContext *pContext);
    virtual bool AcceptsValue(VNObject *pValue, int nMode);
    virtual VNObject *CastValue(VNContext *pContext, VNObject *pValue, int nMode);
    virtual void WriteDeclaration(VNContext *pContext, KSystem::KString &strOutput);
    virtual void WriteStaticMembers(VNContext *pContext, KSystem::KString &strOutput);
    virtual void WriteInstanceMembers(VNContext *pContext, KSystem::KString &strOutput);
    virtual void WriteMethods(VNContext *pContext, KSystem::KString &strOutput);
    virtual void ReleaseDefinition();

    // Derivation ------------------------------------------------------------
    void SetBaseClass(VNContext *pContext, VNClass *pBase);
    void AddInterface(VNContext *pContext, VNClass *pInterface);
    bool IsDerivedFrom(const VNClass *pClass) const;
    bool IsDerivedFromName(const wchar_t *pwszName) const;
    VNClass *GetBaseClass() const { return m_pBaseClass; }
    uint32_t GetInterfaceCount() const { return m_arrayInterfaces.GetLength(); }
    VNClass *GetInterfaceAt(uint32_t nIndex) const;

    // Names -----------------------------------------------------------------
    const KSystem::KString &GetName() const { return m_strName; }
    KSystem::KString GetQualifiedName() const;
    VNClass *GetOuterClass() const { return m_pOuterClass; }
    // The class whose body defined this one (not counted).
    void SetOuterClass(VNClass *pClass) { m_pOuterClass = pClass; }
    bool IsDefined() const { return m_bDefined; }
    void SetDefined(bool bDefined) { m_bDefined = bDefined; }

    // The prototype instance (consumed) cloned for each new instance.
    void SetPrototypeInstance(VNObject *pInstance);
    VNObject *GetPrototypeInstance() const { return m_pPrototype; }

    // Methods (function objects kept under their names) --------------------
    VNMemberTable &GetMethodTable() { return m_methods; }
    // The function object of the name with a count, or null.
    VNObject *FindMethod(const wchar_t *pwszName);
    // Adds an overload (taken over) to the method of the name, made when
    // missing; the index of a replaced or kept same-signature prototype, or
    // -1.
    int AddMethod(VNContext *pContext, const wchar_t *pwszName, VNFunctionPrototype *pPrototype, bool bReplace);
    // Puts a function object (consumed) under the name, releasing an old
    // entry; "<init>" and "finalize" also become constructor and finalizer.
    void AddFunction(VNContext *pContext, const wchar_t *pwszName, VNObject *pFunction);
    int RemoveMethod(VNContext *pContext, const wchar_t *pwszName);
    // Calls the static function member of the name with the class object as
    // this; without one, clears pbFound when given, else raises.
    VNObject *CallStaticFunction(VNContext *pContext, const wchar_t *pwszName, VNObject **ppArguments,
                                 uint32_t nArguments, uint32_t nFlags, bool *pbFound = nullptr);
    // Declares an instance method bound to a native entry (null: declared
    // without implementation, for script subclasses to override), inherited
    // by subclasses.  The return-type text is a type ("int", "String[]",
    // "Outer.Inner"; null or one naming no class: no result class), the
    // parameter text an argument list ("int n = 0, String s", "void",
    // "String fmt, ...").  The flag word (VNFunctionPrototype::flag...) is
    // ORed into the prototype's, the help text copied.  A same signature
    // replaces the earlier overload.  The new prototype, or null when a text
    // does not parse (the error went to the tracer and nothing was added).
    VNFunctionPrototype *AddNativeMethod(VNContext *pContext, KSystem::KParserErrorInterface *pTracer,
                                         const wchar_t *pwszName, const wchar_t *pwszReturnType,
                                         const wchar_t *pwszParameters, VNNativeMethod pfnNative, uint32_t nFlags = 0,
                                         const wchar_t *pwszHelp = nullptr);
    // The table form: one AddNativeMethod per row with flag word 0 and no
    // help text; the number of rows that were not declared.
    int AddNativeMethod(VNContext *pContext, KSystem::KParserErrorInterface *pTracer,
                        const VNNativeMethodEntry *pTable);
    // Keeps a copy of a help text and returns it.
    const wchar_t *AddDocText(const wchar_t *pwszText);
    VNObject *GetConstructor() const { return m_pConstructor; }
    // The array class and the typed map class of this element class, kept
    // here once made; the machine's class map holds them, so the cache
    // pointers hold no count.  Read and changed under the engine-wide lock.
    VNClass *GetCachedArrayClass() const { return static_cast<VNClass *>(m_pArrayClass); }
    void SetCachedArrayClass(VNClass *pClass) { m_pArrayClass = pClass; }
    VNClass *GetCachedHashMapClass() const { return static_cast<VNClass *>(m_pHashMapClass); }
    void SetCachedHashMapClass(VNClass *pClass) { m_pHashMapClass = pClass; }
    VNObject *GetFinalizer() const { return m_pFinalizer; }

    // The texts of declaration lines: the attribute words ("public const"),
    // a member value's initialiser, and a declaration indented by a tab with
    // " ;\r\n" after it, appended.
    static void AppendAttributeText(KSystem::KString &strText, uint32_t nAttributes);
    static void AppendInitializerText(VNContext *pContext, KSystem::KString &strText, VNObject *pValue);
    static void AppendDeclarationLine(KSystem::KString &strOutput, const KSystem::KString &strDeclaration);

protected:
    // True when the method of the name holds the prototype (by address).
    bool FindPrototypeOf(const wchar_t *pwszName, const VNFunctionPrototype *pPrototype);
    // "<init>" and "finalize" become constructor and finalizer.
    void NoteSpecialMethod(VNContext *pContext, const wchar_t *pwszName, VNObject *pFunction);

    bool m_bDefined;
    KSystem::KString m_strName;
    VNClass *m_pOuterClass;
    VNClass *m_pBaseClass;
    KSystem::KArray<VNClass *> m_arrayInterfaces;
    VNObject *m_pPrototype;
    VNMemberTable m_methods;
    VNObject *m_pConstructor;
    VNObject *m_pFinalizer;
    VNObject *m_pArrayClass;
    VNObject *m_pHashMapClass;

public:
    // Behind the class fields: the annotation, the native mark and the
    // compiled flag.
    uint32_t m_nAnnotation;
    KSystem::KString m_strAnnotation;
    bool m_bNative;
    uint8_t m_bCompiled;

protected:
    // Help texts and other texts the class owns.
    KSystem::KArray<KSystem::KString *> m_arrayTexts;
};

// The class of class objects, "Class" (its own class is null).
class NSL_EXPORT VNClassClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNClassClass)

public:
    VNClassClass();
    virtual ~VNClassClass();

    // "getName": the simple script name of a class object.
    void DefineMembers(VNContext *pContext) override;
};

} // namespace Velnor
