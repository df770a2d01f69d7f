/*
 * Answers type tests by class name for the root class and keeps its objects on the global heap,
 * which a null heap handle selects.
 */
#include "base/nsl_object.h"
#include "base/nsl_heap.h"

#include <cstring>

NSL_IMPLEMENT_ROOT_CLASS(NSLObject)

NSLObject::~NSLObject()
{
}

bool NSLObject::IsKindOfName(const char *pszClassName) const
{
    if (pszClassName == nullptr)
        return false;
    // The walk follows primary bases only, so an interface base's name gives false even where
    // IsKindOf on its record gives true.
    for (const NSLRuntimeClass *pClass = GetRuntimeClass(); pClass != nullptr;
         pClass = pClass->m_pBaseClass) {
        if (std::strcmp(pClass->m_pszClassName, pszClassName) == 0)
            return true;
    }
    return false;
}

bool NSLObject::IsKindOfName(const NSLObject *pObject, const char *pszClassName)
{
    return pObject != nullptr && pObject->IsKindOfName(pszClassName);
}

bool NSLObject::IsSameClassAs(const NSLObject *pObject) const
{
    return pObject != nullptr && pObject->GetClassName() == GetClassName();
}

// Because this is noexcept, a new expression that gets null here skips the constructor and yields
// null.
void *NSLObject::operator new(unsigned int nSize) noexcept
{
    return nslHeapAllocate(nullptr, nSize, 0);
}

void *NSLObject::operator new(unsigned int, void *pPlace) noexcept
{
    return pPlace;
}

void *NSLObject::operator new(unsigned int nSize, const char *, int) noexcept
{
    return nslHeapAllocate(nullptr, nSize, 0);
}

void NSLObject::operator delete(void *pObject) noexcept
{
    if (pObject != nullptr)
        nslHeapFree(nullptr, pObject, 0);
}

// Matches placement new: the storage belongs to the caller, so nothing is released.
void NSLObject::operator delete(void *, void *) noexcept
{
}

void NSLObject::operator delete(void *pObject, const char *, int) noexcept
{
    if (pObject != nullptr)
        nslHeapFree(nullptr, pObject, 0);
}
