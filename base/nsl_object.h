// The engine's object model: NSLObject, the root of every engine class, and
// the run-time class records through which every type test and every cast
// between an object and its interface bases goes (the compiler's own RTTI is
// not relied on).
//
// Declaring a class:
//   class NSL_EXPORT KFoo : public KBar, public KSomeInterface
//   {
//       NSL_DECLARE_RUNTIME_CLASS(KFoo)
//       ...
//   };
// and in its source file:
//   NSL_IMPLEMENT_RUNTIME_CLASS(Space::KFoo, Space::KBar, Space::KSomeInterface)
// The first argument is the class's qualified name, which becomes the
// record's class-name text; the second is the primary base; any further
// arguments are interface bases in declaration order.  A root class (no
// primary base) uses NSL_IMPLEMENT_ROOT_CLASS.  Interface classes that do not
// derive from NSLObject declare NSL_DECLARE_INTERFACE_CLASS: they carry a
// record and the static chain tests but no virtual queries.
#pragma once

#include "base/nsl_export.h"

class NSLObject;

// One constant record per class, published as the class's m_RuntimeClass.
struct NSLRuntimeClass
{
    // Qualified class name ("KSystem::KFileInterface"); one text object per
    // class, so equal pointers mean the same class.
    const char *m_pszClassName;
    // Record of the primary base class; null for a root class.
    const NSLRuntimeClass *m_pBaseClass;
    // Creation function of a class registered by name; null otherwise.
    NSLObject *(*m_pfnCreateObject)();
};

// The static half of a class declaration: the record and the kind test and
// cast that follow the class's own chain (own record, primary base, then
// interface bases in declaration order).
#define NSL_DECLARE_INTERFACE_CLASS(Cls)                                                        \
public:                                                                                        \
    static const NSLRuntimeClass m_RuntimeClass;                                               \
    static bool NSLClassKindOf(const NSLRuntimeClass *pClass);                                 \
    static void *NSLClassCast(Cls *pObject, const NSLRuntimeClass *pClass);

// The same for a class with a record that a registration stores its creation
// function into at start-up, so its record is writable.
#define NSL_DECLARE_INTERFACE_CLASS_WRITABLE(Cls)                                               \
public:                                                                                        \
    static NSLRuntimeClass m_RuntimeClass;                                                     \
    static bool NSLClassKindOf(const NSLRuntimeClass *pClass);                                 \
    static void *NSLClassCast(Cls *pObject, const NSLRuntimeClass *pClass);

#define NSL_DECLARE_RUNTIME_QUERIES()                                                          \
    virtual const NSLRuntimeClass *GetRuntimeClass() const;                                    \
    virtual const char *GetClassName() const;                                                  \
    virtual bool IsKindOf(const NSLRuntimeClass *pClass) const;                                \
    virtual void *DynamicCast(const NSLRuntimeClass *pClass);

// A class derived from NSLObject: the record, the chain tests and the four
// virtual queries answering for this class.
#define NSL_DECLARE_RUNTIME_CLASS(Cls)                                                          \
    NSL_DECLARE_INTERFACE_CLASS(Cls)                                                           \
    NSL_DECLARE_RUNTIME_QUERIES()

#define NSL_DECLARE_DYNCREATE_CLASS(Cls)                                                        \
    NSL_DECLARE_INTERFACE_CLASS_WRITABLE(Cls)                                                  \
    NSL_DECLARE_RUNTIME_QUERIES()

namespace NSLObjectModel {

// Chain tests of a class's bases, expanded at compile time into the fixed
// sequence of pointer comparisons.
template <class Cls, class... Bases> struct Chain
{
    static bool KindOf(const NSLRuntimeClass *pClass)
    {
        return (Bases::NSLClassKindOf(pClass) || ...);
    }

    static void *Cast(Cls *pObject, const NSLRuntimeClass *pClass)
    {
        void *pResult = nullptr;
        (void)(((pResult = Bases::NSLClassCast(static_cast<Bases *>(pObject), pClass)) != nullptr) || ...);
        return pResult;
    }
};

template <class Cls> struct Chain<Cls>
{
    static bool KindOf(const NSLRuntimeClass *) { return false; }
    static void *Cast(Cls *, const NSLRuntimeClass *) { return nullptr; }
};

} // namespace NSLObjectModel

#define NSL_IMPLEMENT_CHAIN_(Cls, ...)                                                          \
    bool Cls::NSLClassKindOf(const NSLRuntimeClass *pClass)                                    \
    {                                                                                          \
        return pClass != nullptr &&                                                            \
               (pClass == &Cls::m_RuntimeClass ||                                              \
                NSLObjectModel::Chain<Cls __VA_OPT__(, ) __VA_ARGS__>::KindOf(pClass));        \
    }                                                                                          \
    void *Cls::NSLClassCast(Cls *pObject, const NSLRuntimeClass *pClass)                       \
    {                                                                                          \
        if (pClass == nullptr)                                                                 \
            return nullptr;                                                                    \
        if (pClass == &Cls::m_RuntimeClass)                                                    \
            return pObject;                                                                    \
        return NSLObjectModel::Chain<Cls __VA_OPT__(, ) __VA_ARGS__>::Cast(pObject, pClass);   \
    }

#define NSL_IMPLEMENT_QUERIES_(Cls)                                                             \
    const NSLRuntimeClass *Cls::GetRuntimeClass() const { return &Cls::m_RuntimeClass; }      \
    const char *Cls::GetClassName() const { return Cls::m_RuntimeClass.m_pszClassName; }      \
    bool Cls::IsKindOf(const NSLRuntimeClass *pClass) const { return Cls::NSLClassKindOf(pClass); } \
    void *Cls::DynamicCast(const NSLRuntimeClass *pClass) { return Cls::NSLClassCast(this, pClass); }

// A class with a primary base and optional interface bases.
#define NSL_IMPLEMENT_RUNTIME_CLASS(Cls, Base, ...)                                             \
    const NSLRuntimeClass Cls::m_RuntimeClass = {#Cls, &Base::m_RuntimeClass, nullptr};       \
    NSL_IMPLEMENT_CHAIN_(Cls, Base __VA_OPT__(, ) __VA_ARGS__)                                 \
    NSL_IMPLEMENT_QUERIES_(Cls)

// The same for a class whose record takes a creation function at start-up.
#define NSL_IMPLEMENT_DYNCREATE_CLASS(Cls, Base, ...)                                           \
    NSLRuntimeClass Cls::m_RuntimeClass = {#Cls, &Base::m_RuntimeClass, nullptr};             \
    NSL_IMPLEMENT_CHAIN_(Cls, Base __VA_OPT__(, ) __VA_ARGS__)                                 \
    NSL_IMPLEMENT_QUERIES_(Cls)

// A root class deriving from NSLObject-less interfaces only, or from nothing;
// with NSL_DECLARE_RUNTIME_CLASS it also gets the virtual queries.
#define NSL_IMPLEMENT_ROOT_CLASS(Cls, ...)                                                      \
    const NSLRuntimeClass Cls::m_RuntimeClass = {#Cls, nullptr, nullptr};                     \
    NSL_IMPLEMENT_CHAIN_(Cls __VA_OPT__(, ) __VA_ARGS__)                                       \
    NSL_IMPLEMENT_QUERIES_(Cls)

// An interface class without NSLObject: record and chain tests only.
#define NSL_IMPLEMENT_INTERFACE_CLASS(Cls, ...)                                                 \
    const NSLRuntimeClass Cls::m_RuntimeClass = {#Cls, nullptr, nullptr};                     \
    NSL_IMPLEMENT_CHAIN_(Cls __VA_OPT__(, ) __VA_ARGS__)

// The root of every engine class.  It has no data member; its only state is
// its dispatch table: the destructor, then the four queries.
class NSL_EXPORT NSLObject
{
    NSL_DECLARE_INTERFACE_CLASS(NSLObject)

public:
    NSLObject() {}
    virtual ~NSLObject();
    NSL_DECLARE_RUNTIME_QUERIES()

    // Walks the primary chain of records and compares names byte by byte,
    // case-sensitively; a null name gives false.
    bool IsKindOfName(const char *pszClassName) const;
    // The same test for an object that may be null.
    static bool IsKindOfName(const NSLObject *pObject, const char *pszClassName);
    // True when pObject is not null and of exactly the same class.
    bool IsSameClassAs(const NSLObject *pObject) const;

    // Objects live on the default (global) engine heap.  Allocation failure
    // yields a null object rather than an exception, as everywhere else in
    // the engine.
    static void *operator new(unsigned int nSize) noexcept;
    static void *operator new(unsigned int nSize, void *pPlace) noexcept;
    static void *operator new(unsigned int nSize, const char *pszFile, int nLine) noexcept;
    static void operator delete(void *pObject) noexcept;
    static void operator delete(void *pObject, void *pPlace) noexcept;
    static void operator delete(void *pObject, const char *pszFile, int nLine) noexcept;
};
