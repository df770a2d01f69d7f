// KovaraGL::K3DCompositionManager: the root of the composer runtime.  It
// creates composers, and creates items, controllers and resource procedures
// by their type words through three registries of type records.
//
// Each registry maps a type word (an owned copy, compared as unsigned
// UTF-16 code units, a prefix first) to a static type record naming the
// class's run-time record; objects are made through the creation function
// that the class's registration stores in the record's third word.  The
// areas holding composer classes publish their records at static
// initialisation (AddBuiltinTypeRecords); a new manager takes every
// published record, items, then controllers, then procedures.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_object.h"
#include "threed/composer/k3d_scene_composer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace KovaraGL {

// A type word and the run-time record of the class it creates.
struct K3DCompositionTypeRecord
{
    const wchar_t *m_pwszTypeWord;
    const NSLRuntimeClass *m_pRuntimeClass;
};

class NSL_EXPORT K3DCompositionManager : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DCompositionManager)

public:
    // The three registries.
    enum : int
    {
        kindItem = 0,
        kindController = 1,
        kindProcedure = 2,
        kindCount = 3,
    };

    K3DCompositionManager();
    K3DCompositionManager(const K3DCompositionManager &) = delete;
    K3DCompositionManager &operator=(const K3DCompositionManager &) = delete;
    virtual ~K3DCompositionManager();

    // Insert the record under its word; an entry of the same word takes the
    // new record.  Records without word or class are ignored.
    virtual void RegisterItemType(const K3DCompositionTypeRecord *pRecord);
    virtual void RegisterControllerType(const K3DCompositionTypeRecord *pRecord);
    virtual void RegisterProcedureType(const K3DCompositionTypeRecord *pRecord);
    // A new composer bound to this manager.
    virtual K3DSceneComposer *CreateComposer();
    // A new object of the word's class, as its part of the registry's base
    // class (for items the serializer part); null for an unknown word, a
    // class without creation function, or an object without that part
    // (which is deleted).
    virtual K3DSceneComposer::ItemSerializer *CreateItem(const wchar_t *pwszTypeWord);
    virtual K3DSceneComposer::Controller *CreateController(const wchar_t *pwszTypeWord);
    virtual K3DSceneComposer::ResourceProcedure *CreateResourceProcedure(const wchar_t *pwszTypeWord);

    // The record registered under the word, null when none.
    const K3DCompositionTypeRecord *FindType(int nKind, const wchar_t *pwszTypeWord) const;
    uint32_t GetTypeCount(int nKind) const;
    // Creates an object of the word's class and answers its part of the
    // given base class (null, the object deleted, when it has none).
    void *CreateTypedObject(int nKind, const wchar_t *pwszTypeWord, const NSLRuntimeClass *pBaseClass);

    // Publishes built-in records for every manager made afterwards; called
    // by the areas' static initialisers.  The records must outlive the
    // process's managers.
    static void AddBuiltinTypeRecords(int nKind, const K3DCompositionTypeRecord *pRecords, uint32_t nCount);
    // Every published record of a registry, in publishing order.
    static std::vector<const K3DCompositionTypeRecord *> GetBuiltinTypeRecords(int nKind);

    // Unsigned UTF-16 order, a prefix before the longer text.
    static int CompareTypeWords(const wchar_t *pwszA, const wchar_t *pwszB);

private:
    struct Entry
    {
        std::wstring m_strWord;
        const K3DCompositionTypeRecord *m_pRecord;
    };

    void Register(int nKind, const K3DCompositionTypeRecord *pRecord);

    std::vector<Entry> m_registries[kindCount];
};

// One built-in type word of the composer, with the qualified name of the
// class it creates and the subsystem number that class belongs to.
struct K3DComposerBuiltinType
{
    int m_nKind;
    const wchar_t *m_pwszTypeWord;
    const char *m_pszClassName;
    int m_nSubsystem;
};

// The built-in type words of the three registries, each registry sorted.
NSL_EXPORT const K3DComposerBuiltinType *k3dGetComposerBuiltinTypes(uint32_t &nCount);

} // namespace KovaraGL
