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
#include "codec/kcl_randomizer.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_scene_composer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace KSystem {
class KFileInterface;
class KParserErrorLogger;
} // namespace KSystem

namespace Velnor {
class VNVirtualMachine;
class VNContext;
} // namespace Velnor

namespace KovaraGL {

class K3DSceneComposerPluginInstance;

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

    // The import cache.  Documents are keyed by their file name (the text
    // after the last separator), lower-cased: two documents of one file name
    // in different folders share one entry.  LoadImport answers a cached
    // composer (this manager's, else a parent's) with one more import
    // reference, else loads the file (opened here when none is given) into
    // a new composer and caches it; null when it does not open or load, and
    // for a key already being loaded further up the same chain of imports
    // or a chain deeper than maxImportDepth.
    K3DSceneComposer *LoadImport(const wchar_t *pwszPath, KSystem::KFileInterface *pFile, bool fTrusted = true);
    // 0 when the composer was in this cache or a parent's (deleted with its
    // last reference), 1 otherwise.
    int ReleaseImport(K3DSceneComposer *pComposer);
    // No reference taken.
    K3DSceneComposer *FindCachedImport(const wchar_t *pwszPath) const;
    // 1, the composer's references lowered and nothing stored, when the key
    // is taken.
    int AddCachedImport(const wchar_t *pwszPath, K3DSceneComposer *pComposer);
    uint32_t GetCachedImportCount() const { return (uint32_t)m_imports.size(); }
    void ClearImportCache();
    static KSystem::KString ImportKeyOf(const wchar_t *pwszPath);
    // Whether an import of the path's key is being loaded in this manager's
    // chain, and how many imports are being loaded along it.
    bool IsImportLoading(const wchar_t *pwszPath) const;
    uint32_t GetImportDepth() const;

    void SetParent(K3DCompositionManager *pParent) { m_pParent = pParent; }
    K3DCompositionManager *GetParent() const { return m_pParent; }

    // Documents read through "http://" or "https://" are untrusted unless
    // their path starts with an origin declared trusted here; local files
    // and the program's own archives are always trusted.
    void AddTrustedOrigin(const wchar_t *pwszPrefix);
    bool IsTrustedOrigin(const wchar_t *pwszPath) const;

    // The script machine the documents' scripts run in.  InitializeScripting
    // installs the built-in classes (or takes over the source machine's),
    // binds the host object (an earlier one let go), keeps the flag and
    // makes a new script context in place of the old; it answers whether
    // scripts can run.  InitializeScriptingFrom does so with the parent's
    // machine and host and makes it the parent of the import cache.
    // ShutdownScripting also empties the import cache; ResetScripting keeps
    // it.
    bool InitializeScripting(Velnor::VNVirtualMachine *pSource, KSystem::KObject *pHost, uint32_t nFlag);
    bool InitializeScriptingFrom(K3DCompositionManager *pParent);
    void ShutdownScripting();
    void ResetScripting();
    // The machine's class compilation: 0, or its failure code.
    int CompileScripts(bool bOption, bool bNative, KSystem::KParserErrorLogger *pLogger);
    Velnor::VNVirtualMachine *GetScriptMachine() const { return m_pMachine; }
    Velnor::VNContext *GetScriptContext() const { return m_pContext; }
    KSystem::KObject *GetScriptHostObject() const { return m_pHostObject; }
    uint32_t GetScriptFlag() const { return m_nScriptFlag; }
    bool IsScriptReady() const { return m_bScriptReady; }
    // A document's file is a source of script files while it loads.
    void AddScriptSource(KSystem::KFileInterface *pFile);
    void RemoveScriptSource(KSystem::KFileInterface *pFile);

    // The loaded composer plug-ins (k3d_composer_plugin.h), owned and
    // deleted with the manager.  The calls go over the list in order and
    // skip instances without plug-in handle: BeginPlugins stores each
    // instance's call state, EndPlugins ends and clears it, CallPlugins
    // passes it with the argument.
    void AddPlugin(K3DSceneComposerPluginInstance *pInstance);
    uint32_t GetPluginCount() const { return m_plugins.GetLength(); }
    K3DSceneComposerPluginInstance *GetPlugin(uint32_t nIndex) const { return m_plugins.GetAt(nIndex); }
    void BeginPlugins(uint32_t nArgument);
    void EndPlugins();
    void CallPlugins(uint32_t nArgument);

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

    // The manager's pseudo-random generator for its users (items,
    // controllers and scripts; the batteries of its compositions draw from
    // it), seeded from the clock at construction.  Callers serialise their
    // draws themselves.
    KovaraCL::KCLRandomizer &GetRandomGenerator() { return m_random; }

    // Fixed seeds for repeatable runs: while on, every randomised object
    // the registries make (particle emitters, say) starts from the state
    // seed + k, k counting those made since the setting, so two of them
    // differ and every run repeats.
    void SetFixedRandomSeed(bool bOn, uint32_t nSeed);
    bool IsFixedRandomSeed() const { return m_bFixedSeed; }
    // The next fixed state; false, nothing taken, while the setting is off.
    bool TakeFixedRandomSeed(uint32_t &nState);

private:
    struct Entry
    {
        std::wstring m_strWord;
        const K3DCompositionTypeRecord *m_pRecord;
    };

    void Register(int nKind, const K3DCompositionTypeRecord *pRecord);

    struct CachedImport
    {
        KSystem::KString m_strKey;
        K3DSceneComposer *m_pComposer;
    };
    size_t LowerBoundImport(const KSystem::KString &strKey) const;

    std::vector<Entry> m_registries[kindCount];
    std::vector<CachedImport> m_imports;
    // Keys of the imports being loaded by this manager, outermost first.
    std::vector<KSystem::KString> m_loading;
    std::vector<std::wstring> m_trustedOrigins;
    K3DCompositionManager *m_pParent;
    Velnor::VNVirtualMachine *m_pMachine;
    Velnor::VNContext *m_pContext;
    KSystem::KObject *m_pHostObject;
    uint32_t m_nScriptFlag;
    bool m_bScriptReady;
    KSystem::KObjectArray<K3DSceneComposerPluginInstance> m_plugins;
    KovaraCL::KCLRandomizer m_random;
    bool m_bFixedSeed = false;
    uint32_t m_nFixedSeed = 0;
    uint32_t m_nFixedCount = 0;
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
