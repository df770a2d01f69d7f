// Velnor::VNCompiledModule: the machine's record of one module made by
// CompileClasses.  The module's code embeds host addresses as immediates;
// the record keeps alive what they name: one counted reference to every
// class and function object, and a copy of every member-name and
// function-name text (the code embeds the copy's address).  The record owns
// the module maker.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "velnor/vn_object.h"

namespace NXSKovara2 {
class ExecutableModuleMaker;
}

namespace Velnor {

class VNContext;

class NSL_EXPORT VNCompiledModule
{
public:
    // Takes over the maker.
    explicit VNCompiledModule(NXSKovara2::ExecutableModuleMaker *pMaker);
    // Deletes the maker and the name copies; the references must have been
    // given back with ReleaseReferences.
    ~VNCompiledModule();
    VNCompiledModule(const VNCompiledModule &) = delete;
    VNCompiledModule &operator=(const VNCompiledModule &) = delete;

    NXSKovara2::ExecutableModuleMaker *GetMaker() const { return m_pMaker; }

    // One counted reference to the object, taken on its first hold; false
    // when no room was had (the caller then declines what needed it).
    bool HoldObject(VNObject *pObject);
    bool HoldsObject(const VNObject *pObject) const;
    uint32_t GetObjectCount() const { return m_arrayObjects.GetLength(); }
    // The record's copy of the text (one copy per distinct text), or null
    // when no room was had.
    const wchar_t *CopyName(const wchar_t *pwszName);
    uint32_t GetNameCount() const { return m_arrayNames.GetLength(); }
    // Releases every held reference, through the context when there is one.
    void ReleaseReferences(VNContext *pContext);

    static void *operator new(size_t nSize) noexcept;
    static void operator delete(void *pBlock) noexcept;

private:
    // Binary searches: the index, or -(insertion point) - 1.
    int FindObject(const VNObject *pObject) const;
    int FindName(const wchar_t *pwszName) const;

    NXSKovara2::ExecutableModuleMaker *m_pMaker;
    // Sorted by address.
    KSystem::KArray<VNObject *> m_arrayObjects;
    // Sorted by text.
    KSystem::KArray<KSystem::KString *> m_arrayNames;
};

} // namespace Velnor
