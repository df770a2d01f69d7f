// The environment VM: the standard Kovara2 VM an application runs its script
// module in, which is at once the application's environment.  It reads the
// environment document (with the VM's own sections: plug-in modules, fonts,
// sound, OpenGL), runs the online steps, loads the main module the document
// names, compiles it when the JIT switch is on, runs its static initializer
// and main on the main thread, and keeps the text of the last failure.
//
// Order of use: ReadEnvironment, LoadMainModule (null), RunMainModule (the
// argument text), ..., UnloadMainModule, Terminate.  Each step checks the
// module state it needs and answers 1 without effect in any other.
//
// Plug-ins are libraries beside the program named by "module" elements: their
// exports are found as natives before everything else, and their function
// tables hear of modules and threads, may take over host breaks and may take
// over the report of unhandled exceptions.
#pragma once

#include "common/kovara/ksys_parser_error.h"
#include "common/qvxxs/nxs_standard_vm.h"
#include "win32/kovara/ksys_environment.h"

#include <cstdint>

namespace KSystem {
class KInputStream;
class KOutputStream;
} // namespace KSystem

namespace KovaraGL {
class K3DShaderBinaryLibrary;
}

namespace NXSKovara2 {

class NSL_EXPORT EnvironmentVM : public StandardVM, public KSystem::KEnvironment, public KSystem::KParserErrorInterface
{
    NSL_DECLARE_RUNTIME_CLASS(EnvironmentVM)

public:
    enum : uint32_t
    {
        stateConstructed = 0,
        stateEnvironmentRead = 1,
        stateModuleLoaded = 2,
        stateStaticInitializing = 3,
        stateStaticInitialized = 4,
        stateMainRunning = 5,
        stateMainDone = 6,
        // The interface version offered to a plug-in's entry.
        PluginInterfaceVersion = 0x10000,
    };

    // The plug-in's function table; every function is stdcall and a null
    // entry is skipped.
    typedef void(__attribute__((stdcall)) * PluginInitialize)(EnvironmentVM *pVM, const wchar_t *pwszArgument);
    typedef void(__attribute__((stdcall)) * PluginFinalize)();
    typedef void(__attribute__((stdcall)) * PluginModuleHook)(EnvironmentVM *pVM, int nIndex,
                                                              ExecutableModule *pModule);
    typedef void(__attribute__((stdcall)) * PluginThreadHook)(EnvironmentVM *pVM, ThreadObject *pThread);
    typedef uint32_t(__attribute__((stdcall)) *
                     PluginHostBreak)(EnvironmentVM *pVM, NXSKovara2Processor::Context *pContext, uint32_t nBits);
    typedef uint32_t(__attribute__((stdcall)) * PluginUnhandledException)(EnvironmentVM *pVM,
                                                                          NXSKovara2Processor::Context *pContext,
                                                                          const wchar_t *pwszText);
    typedef void *(__attribute__((stdcall)) * PluginEntry)(uint32_t nVersion);

    struct PluginFunctions
    {
        PluginInitialize pfnInitialize;
        PluginFinalize pfnFinalize;
        PluginModuleHook pfnModuleAttached;
        PluginModuleHook pfnModuleDetaching;
        PluginThreadHook pfnThreadAttached;
        PluginThreadHook pfnThreadDetached;
        PluginHostBreak pfnHostBreak;
        PluginUnhandledException pfnUnhandledException;
    };

    // A plug-in's function table.  The destructor calls its finalise
    // function when the table is set.
    class NSL_EXPORT PluginInterface : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(PluginInterface)

    public:
        PluginInterface() : m_pFunctions(nullptr) {}
        // Over a table of the caller's: its initialise function is called
        // here.
        PluginInterface(const PluginFunctions *pFunctions, EnvironmentVM *pVM, const wchar_t *pwszArgument);
        virtual ~PluginInterface();
        PluginInterface(const PluginInterface &) = delete;
        PluginInterface &operator=(const PluginInterface &) = delete;

        // The plug-in's export of the name, or null.
        virtual void *GetProcAddress(const char *pszName);

        const PluginFunctions *GetFunctions() const { return m_pFunctions; }
        // The typed calls: nothing without the table or the entry; the host
        // break then answers the bits it was given, the exception false.
        void Initialize(EnvironmentVM *pVM, const wchar_t *pwszArgument);
        void OnModuleAttached(EnvironmentVM *pVM, int nIndex, ExecutableModule *pModule);
        void OnModuleDetaching(EnvironmentVM *pVM, int nIndex, ExecutableModule *pModule);
        void OnThreadAttached(EnvironmentVM *pVM, ThreadObject *pThread);
        void OnThreadDetached(EnvironmentVM *pVM, ThreadObject *pThread);
        uint32_t OnHostBreak(EnvironmentVM *pVM, NXSKovara2Processor::Context *pContext, uint32_t nBits);
        bool OnUnhandledException(EnvironmentVM *pVM, NXSKovara2Processor::Context *pContext, const wchar_t *pwszText);

    protected:
        // Calls finalise (when set) and forgets the table.
        void Finalize();

        const PluginFunctions *m_pFunctions;
    };

    // A plug-in library: its table and its module handle.  Destruction
    // finalises the plug-in, then frees the library.
    class NSL_EXPORT PluginObject : public PluginInterface
    {
        NSL_DECLARE_RUNTIME_CLASS(PluginObject)

    public:
        PluginObject(const PluginFunctions *pFunctions, void *hLibrary) : m_hLibrary(hLibrary)
        {
            m_pFunctions = pFunctions;
        }
        virtual ~PluginObject();

        void *GetProcAddress(const char *pszName) override;
        void *GetLibrary() const { return m_hLibrary; }

    private:
        void *m_hLibrary;
    };

    EnvironmentVM();
    virtual ~EnvironmentVM();
    EnvironmentVM(const EnvironmentVM &) = delete;
    EnvironmentVM &operator=(const EnvironmentVM &) = delete;

    // Makes this VM the default environment when none is, its own
    // environment, and sets the environment strings; 0.
    virtual int PrepareEnvironment();
    // Reads and loads the document, runs the online steps and initialises
    // the VM: 0; the reader's code ("仮想マシン環境の読み込みに失敗しました"),
    // or an online step's non-zero result with an empty error text.
    virtual int ReadEnvironment(KSystem::KFileInterface *pFile, KSystem::KProgressiveUserInterface *pUI);
    // The module of the file, else of "script\src" (or "dorvane\src"):
    // read, attached, linked, initialised and (with the JIT switch) compiled.
    // 0, or 1 with the error text set (state 1 required).
    virtual int LoadMainModule(KSystem::KFileInterface *pFile);
    virtual int UnloadMainModule();
    virtual int RunMainModule(const wchar_t *pwszArgument);
    // 0; 1 in the wrong state or after an exception; else the non-zero low
    // word of the initializer's acc.
    virtual int StaticInitialize();
    virtual int CallMain(const wchar_t *pwszArgument);
    virtual int SaveVM(KSystem::KOutputStream *pStream);
    virtual int RestoreVM(KSystem::KInputStream *pStream);
    // The document's sections of the VM.
    virtual void ReadModuleSection(KSystem::KXMLDocument *pElement);
    virtual void ReadFontsSection(KSystem::KXMLDocument *pElement);
    virtual void ReadFontFilter(KSystem::KXMLDocument *pElement);
    virtual void ReadBitmapFont(KSystem::KXMLDocument *pElement);
    virtual int ReadSoundSection(KSystem::KXMLDocument *pElement);
    virtual void ReadOpenGLSection(KSystem::KXMLDocument *pElement);

    // The environment's section hook: "module", "fonts", "sound", "opengl".
    int LoadOtherTag(KSystem::KXMLDocument *pElement) override;

    // Both faces route files as the standard VM does (module file providers,
    // then the environment).
    KSystem::KFileInterface *OpenFile(const wchar_t *pwszPath, int nFlags) override;
    bool IsExistingFile(const wchar_t *pwszPath) override;

    // The plug-ins first (in load order), then the standard VM.
    void *FindRegisteredNative(const wchar_t *pwszFullName) override;
    void OnModuleAttached(int nIndex, ExecutableModule *pModule) override;
    void OnModuleDetaching(int nIndex, ExecutableModule *pModule) override;
    int OnThreadAttached(ThreadObject *pThread) override;
    void OnThreadDetached(ThreadObject *pThread) override;
    uint32_t ClearContextBreak(NXSKovara2Processor::Context *pContext, uint32_t nBits) override;
    void ReportUnhandledException(NXSKovara2Processor::Context *pContext, const wchar_t *pwszText) override;
    // Also resets the environment and releases the main module.
    void Terminate() override;

    // Whether the name may name a plug-in: a bare file name (no folder, drive
    // or "..") that the program's folder is joined to.
    static bool IsAcceptablePluginName(const wchar_t *pwszName);
    // Loads the plug-in library of that name from the program's folder and
    // initialises it with the VM and the argument text, without entering it
    // in any VM's list: the caller owns the result (null when the name is
    // refused or the library does not load, both traced).
    static PluginObject *LoadPlugin(const wchar_t *pwszFile, EnvironmentVM *pVM, const wchar_t *pwszArgument);

    uint32_t GetModuleState() const { return m_nModuleState; }
    const KSystem::KString &GetErrorText() const { return m_strError; }
    ExecutableModule &GetMainModule() { return m_module; }
    uint32_t GetPluginCount() const { return m_arrayPlugins.GetLength(); }
    PluginInterface *GetPluginAt(uint32_t nIndex) const { return m_arrayPlugins[nIndex]; }
    KovaraGL::K3DShaderBinaryLibrary *GetProgramCache() const { return m_pProgramCache; }

protected:
    // The environment step of file routing: this VM's own environment face
    // is asked directly (its OpenFile is the VM's routing).
    KSystem::KFileInterface *OpenEnvironmentFile(const wchar_t *pwszPath, int nFlags) override;
    bool IsEnvironmentFile(const wchar_t *pwszPath) override;
    KSystem::KEnvironmentInterface *EnvironmentFace() { return static_cast<KSystem::KEnvironment *>(this); }
    // Destroys the plug-ins in load order.
    void DestroyPlugins();

    uint32_t m_nModuleState;
    KSystem::KString m_strError;
    ExecutableModule m_module;
    KSystem::KPointerArray<PluginInterface> m_arrayPlugins;
    KovaraGL::K3DShaderBinaryLibrary *m_pProgramCache;
};

} // namespace NXSKovara2
