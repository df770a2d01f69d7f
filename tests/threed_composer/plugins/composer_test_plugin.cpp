// A composer plug-in for the plug-in host's tests, built several ways (see
// CMakeLists.txt): the entry's export name differs between them, and
// PLUGIN_MISSING_CALL leaves the last function of its table out.  Each call
// is written into the log the host word points at.
#include "tests/threed_composer/plugins/composer_test_plugin.h"

#include <cstdint>

#define PLUGIN_STDCALL __attribute__((stdcall))

namespace {

struct Plugin
{
    ComposerTestPluginLog *m_pLog;
};

void Log(ComposerTestPluginLog *pLog, uint32_t nEvent, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0)
{
    if (pLog == nullptr || pLog->m_nEvents >= ComposerTestPluginLog::maxEvents)
        return;
    uint32_t *pEvent = pLog->m_events[pLog->m_nEvents++];
    pEvent[0] = nEvent;
    pEvent[1] = (uint32_t)PLUGIN_TAG;
    pEvent[2] = a;
    pEvent[3] = b;
    pEvent[4] = c;
}

ComposerTestPluginLog *LogOf(uint32_t nHandle)
{
    return nHandle != 0 ? reinterpret_cast<Plugin *>((uintptr_t)nHandle)->m_pLog : nullptr;
}

// Three words and two functions (null: the host leaves them as they are).
struct TypeEntry
{
    uint32_t m_nWords[3];
    void *m_pfnFirst;
    void *m_pfnSecond;
};

const TypeEntry s_types[composerTestPluginTypeCount] = {
    {{1, 2, 3}, nullptr, nullptr},
    {{(uint32_t)PLUGIN_TAG, (uint32_t)PLUGIN_TAG, (uint32_t)PLUGIN_TAG}, nullptr, nullptr},
};

uint32_t PLUGIN_STDCALL Create(uint32_t nHost)
{
    ComposerTestPluginLog *pLog = reinterpret_cast<ComposerTestPluginLog *>((uintptr_t)nHost);
    Log(pLog, ComposerTestPluginLog::eventCreate, nHost);
    if (pLog != nullptr && pLog->m_nRefuseCreate != 0)
        return 0;
    return (uint32_t)(uintptr_t) new Plugin{pLog};
}

void PLUGIN_STDCALL Release(uint32_t nHost, uint32_t nHandle)
{
    Log(reinterpret_cast<ComposerTestPluginLog *>((uintptr_t)nHost), ComposerTestPluginLog::eventRelease, nHost,
        nHandle);
    delete reinterpret_cast<Plugin *>((uintptr_t)nHandle);
}

const void *PLUGIN_STDCALL ListTypes(uint32_t nHandle, uint32_t *pnCount)
{
    Log(LogOf(nHandle), ComposerTestPluginLog::eventList, nHandle);
    *pnCount = composerTestPluginTypeCount;
    return s_types;
}

uint32_t PLUGIN_STDCALL Begin(uint32_t nHandle, uint32_t nArgument)
{
    Log(LogOf(nHandle), ComposerTestPluginLog::eventBegin, nHandle, nArgument);
    return nArgument + 100;
}

uint32_t PLUGIN_STDCALL End(uint32_t nHandle, uint32_t nState)
{
    Log(LogOf(nHandle), ComposerTestPluginLog::eventEnd, nHandle, nState);
    return nState + 1;
}

[[maybe_unused]] void PLUGIN_STDCALL Call(uint32_t nHandle, uint32_t nState, uint32_t nArgument)
{
    Log(LogOf(nHandle), ComposerTestPluginLog::eventCall, nHandle, nState, nArgument);
}

struct EntryTable
{
    void *m_pfn[6];
};

const EntryTable s_table = {{reinterpret_cast<void *>(Create), reinterpret_cast<void *>(Release),
                             reinterpret_cast<void *>(ListTypes), reinterpret_cast<void *>(Begin),
                             reinterpret_cast<void *>(End),
#ifdef PLUGIN_MISSING_CALL
                             nullptr
#else
                             reinterpret_cast<void *>(Call)
#endif
}};

} // namespace

// Exported by the attribute (its name as the linker makes it) or by the
// .def file.
#ifdef PLUGIN_ENTRY_EXPORTED
extern "C" __declspec(dllexport)
#else
extern "C"
#endif
    const EntryTable *PLUGIN_STDCALL k3dscene_GetPluginEntry()
{
    return &s_table;
}
