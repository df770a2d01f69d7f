// Composer plug-ins: libraries outside the program that extend the composer
// runtime.  A library exports "k3dscene_GetPluginEntry" (or its decorated
// form "_k3dscene_GetPluginEntry@0"), a function without arguments that
// answers the plug-in's table of six functions.
//
// KovaraGL::K3DSceneComposerPluginInstance is one loaded plug-in, kept in
// the composition manager's plug-in list; KovaraGL::K3DSceneComposerPluginBase
// is the base of a plug-in object (inside a library, or linked into the
// program and attached directly) that holds the plug-in's type entries and
// turns creation requests into calls of the manager's registries.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "threed/composer/k3d_scene_composer.h"

#include <cstdint>

namespace KovaraGL {

class K3DCompositionManager;
class K3DSceneComposerPluginBase;

// The table a plug-in's entry point answers.  Every function uses the
// platform's standard calling convention of exported functions; handles,
// call states and arguments are words whose meaning is the plug-in's own.
struct K3DSceneComposerPluginEntry
{
    // host word -> plug-in handle (0: none)
    uint32_t(__stdcall *m_pfnCreate)(uint32_t nHost);
    void(__stdcall *m_pfnRelease)(uint32_t nHost, uint32_t nHandle);
    // Writes the count, answers the plug-in's array of type entries.
    const void *(__stdcall *m_pfnListTypes)(uint32_t nHandle, uint32_t *pnCount);
    // plug-in handle, argument -> call state
    uint32_t(__stdcall *m_pfnBegin)(uint32_t nHandle, uint32_t nArgument);
    uint32_t(__stdcall *m_pfnEnd)(uint32_t nHandle, uint32_t nState);
    void(__stdcall *m_pfnCall)(uint32_t nHandle, uint32_t nState, uint32_t nArgument);
};

static_assert(sizeof(K3DSceneComposerPluginEntry) == 24, "six function pointers");

typedef const K3DSceneComposerPluginEntry *(__stdcall *K3DSceneComposerPluginEntryPoint)();

// One type a plug-in offers: three words and two functions, kept for the
// plug-in's user; the host reads none of them.
typedef uint32_t(__stdcall *K3DSceneComposerPluginTypeFunction)(K3DSceneComposerPluginBase *pObject, uint32_t nFirst,
                                                                uint32_t nSecond);

struct K3DSceneComposerPluginTypeEntry
{
    uint32_t m_nWords[3];
    K3DSceneComposerPluginTypeFunction m_pfnFirst;
    K3DSceneComposerPluginTypeFunction m_pfnSecond;
};

static_assert(sizeof(K3DSceneComposerPluginTypeEntry) == 20, "three words and two functions");

class NSL_EXPORT K3DSceneComposerPluginInstance : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DSceneComposerPluginInstance)

public:
    K3DSceneComposerPluginInstance();
    K3DSceneComposerPluginInstance(const K3DSceneComposerPluginInstance &) = delete;
    K3DSceneComposerPluginInstance &operator=(const K3DSceneComposerPluginInstance &) = delete;
    virtual ~K3DSceneComposerPluginInstance();

    // Loads the library at an absolute path (a relative or bare name would
    // go through the system's search order and is refused) and creates its
    // plug-in with the host word.  0, or 1 when the path is refused, the
    // library does not load, exports no entry point, or answers no table
    // or one with a missing function.  A library that loaded stays loaded
    // (its module is remembered), also after a failure.
    int LoadPlugin(const wchar_t *pwszPath, uint32_t nHost);
    // Uses a plug-in object's table instead of a library: 0, or 1 for a
    // null object or a table with a missing function.
    int AttachPluginObject(K3DSceneComposerPluginBase *pObject, uint32_t nHost);
    // Releases the plug-in; its library stays loaded.  0.
    int UnloadPlugin();

    const K3DSceneComposerPluginTypeEntry *GetTypeEntries(uint32_t *pnCount) const;
    uint32_t GetPluginHandle() const { return m_nHandle; }
    void *GetLibraryModule() const { return m_hModule; }
    uint32_t GetCallState() const { return m_nCallState; }

    // The per-instance forms of the manager's plug-in calls; each does
    // nothing (EndCall answers 0) without a plug-in handle.
    void BeginCall(uint32_t nArgument);
    uint32_t EndCall();
    void CallPlugin(uint32_t nArgument);

private:
    void ReleaseHandle();
    int Start(const K3DSceneComposerPluginEntry *pTable, uint32_t nHost);

    void *m_hModule;
    uint32_t m_nHost;
    const K3DSceneComposerPluginEntry *m_pEntryTable;
    uint32_t m_nHandle;
    uint32_t m_nCallState;
    const K3DSceneComposerPluginTypeEntry *m_pTypeEntries;
    uint32_t m_nTypeEntryCount;
};

// The base of a plug-in object.  Its type entries are copies of the ones
// given; an entry without first function gets one calling Dispatch, one
// without second function one calling ReservedCall (both answer 0 for a
// null object).
class NSL_EXPORT K3DSceneComposerPluginBase
{
public:
    // Request words of Dispatch: word 0 the kind, word 2 the type word.
    enum : uint32_t
    {
        requestItem = 1,
        requestController = 2,
        requestProcedure = 3,
    };

    K3DSceneComposerPluginBase(const K3DSceneComposerPluginTypeEntry *pEntries, uint32_t nCount);
    K3DSceneComposerPluginBase(const K3DSceneComposerPluginBase &) = delete;
    K3DSceneComposerPluginBase &operator=(const K3DSceneComposerPluginBase &) = delete;
    virtual ~K3DSceneComposerPluginBase();

    virtual const K3DSceneComposerPluginEntry *GetEntryTable() = 0;
    virtual void Attach(K3DCompositionManager *pHost);
    virtual void Detach(uint32_t nAny);
    virtual const K3DSceneComposerPluginTypeEntry *GetTypeEntries(uint32_t *pnCount) const;
    virtual uint32_t Reserved0();
    virtual void Reserved1();
    virtual void Reserved2();
    // Word 0 of the request 1, 2 or 3: the host's CreateItem,
    // CreateController or CreateResourceProcedure of the type word in word
    // 2; the created object, null when the host gives none, for another
    // request or without host.
    virtual void *Dispatch(const uint32_t *pRequest, uint32_t nAny);
    virtual uint32_t ReservedCall(uint32_t nFirst, uint32_t nSecond);

    K3DCompositionManager *GetHost() const { return m_pHost; }

private:
    KSystem::KArray<K3DSceneComposerPluginTypeEntry> m_entries;
    K3DCompositionManager *m_pHost;
};

// Only a run-time class: its name, kind test and cast.
class NSL_EXPORT K3DSceneComposer::ResourcePlugin : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(ResourcePlugin)
};

} // namespace KovaraGL
