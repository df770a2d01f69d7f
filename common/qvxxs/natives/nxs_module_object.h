// Executable modules loaded by VM code at run time, linked into the calling
// VM and searched for their functions and variables, and the natives that
// read and change the VM's environment.
//
// ModuleObject is a VM object and at the same time the module image it
// loads.  Modules come only from local places: a path in URL form (a scheme
// of two or more characters before "://") is refused unless the engine's
// dispatcher routes that scheme without reaching the network ("file://",
// the program's resources), so that no script fetches and runs code from a
// server, neither by a load nor by the paths a saved game names.
//
// Saved state (little-endian): the volatile interface address (8 bytes),
// u32 path length in UTF-16 units (0: read from a file object or empty),
// the units, and the module's number in the VM as i32 (-1 when not
// attached).  A restore reloads a module saved with a path under its old
// number, so that function addresses VM code kept stay valid.
//
// The environment document's key "dorvane\vm\lock_script_settings" with
// the value "true" locks the write permission and the JIT switches against
// the natives that set them (their readers still answer).
#pragma once

#include "common/kovara/ksys_string.h"
#include "common/qvxxs/natives/nxs_volatile_object.h"
#include "common/qvxxs/nxs_executable_module.h"

namespace KSystem {
class KEnvironmentInterface;
}

namespace NXSKovara2 {

class StandardVM;

// False for a path in URL form whose scheme is not a local one.
NSL_EXPORT bool IsLocalModulePath(const wchar_t *pwszPath);
// True when the environment locks its settings against scripts.
NSL_EXPORT bool AreScriptSettingsLocked(KSystem::KEnvironmentInterface *pEnvironment);

class NSL_EXPORT ModuleObject : public NXSVolatileObject, public ExecutableModule
{
    NSL_DECLARE_INTERFACE_CLASS(ModuleObject)

public:
    enum : uint32_t
    {
        // The longest path and the highest module number a saved state may
        // carry.
        MaxSavedPathUnits = 32767,
        MaxSavedModuleNumber = 0xFFFF,
        // Mode flags of the module file's opening.
        openModuleFile = 0x12,
    };

    ModuleObject();
    ~ModuleObject() override;

    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;
    const wchar_t *GetVMClassName() override;
    // Detaches the module without running its termination code (the VM may
    // be clearing its heaps, when no VM code can run) and releases it.
    void CloseObject(VirtualMachine *pVM, NXSKovara2Processor::Context *pContext) override;
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                  NXSKovara2Processor::Context *pContext) override;
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;

    // Detaches (running the termination code) when attached, releases the
    // image and empties the path.
    void UnloadModule(StandardVM *pVM);
    // Unloads, then opens, reads and attaches the module under the number
    // (-1: the first free one).  0, the reader's non-zero result, or 1.
    int LoadModuleFile(StandardVM *pVM, const wchar_t *pwszPath, int nNumber);
    // Unloads, then reads and attaches the file's module; the path stays
    // empty.  0 or 1.
    int ReadModuleFile(StandardVM *pVM, KSystem::KFileInterface *pFile);
    // Attaches and runs the initialisers (a failing one's text goes to the
    // trace and the module is taken out again), then compiles as the
    // environment's JIT switches say.  0 or 1.
    int InitializeModule(StandardVM *pVM, int nNumber);

    bool IsAttached() const { return m_bAttached; }
    const KSystem::KString &GetPath() const { return m_strPath; }

private:
    void Detach(StandardVM *pVM, bool bRunTermination);

    StandardVM *m_pVM;
    bool m_bAttached;
    KSystem::KString m_strPath;
};

} // namespace NXSKovara2

#define NXS_MODULE_NATIVE(name)                                                                                        \
    NSL_API const wchar_t *nxs_nakedcall_KSystem_##name(NXSKovara2Processor::Context *pContext, void *pArguments);
NXS_MODULE_NATIVE(Module_LoadModule)
NXS_MODULE_NATIVE(Module_ReadModule)
NXS_MODULE_NATIVE(Module_FindFunction)
NXS_MODULE_NATIVE(Module_FindVariable)
NXS_MODULE_NATIVE(Environment_GetEnvironmentString)
NXS_MODULE_NATIVE(Environment_GetApplicationName)
NXS_MODULE_NATIVE(Environment_SetApplicationName)
NXS_MODULE_NATIVE(Environment_IsEnabledKovara2JITCompiler)
NXS_MODULE_NATIVE(Environment_EnableKovara2JITCompiler)
NXS_MODULE_NATIVE(Environment_IsEnabledKovara2JITBoundary)
NXS_MODULE_NATIVE(Environment_EnableKovara2JITBoundary)
NXS_MODULE_NATIVE(Environment_CanOpenAllFileForWriting)
NXS_MODULE_NATIVE(Environment_AcceptAllFileForWriting)
#undef NXS_MODULE_NATIVE
NSL_API NXSKovara2::Object *nxs_new_object_KSystem_Module(NXSKovara2Processor::Context *pContext, int nClassIndex);
