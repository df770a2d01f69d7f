#include "common/qvxxs/natives/nxs_module_object.h"

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_url_opener.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_standard_vm.h"

using NXSKovara2::Address;
using NXSKovara2::NativeCallArgs;
using NXSKovara2::NativeObjectRef;
using NXSKovara2::StandardVM;
using NXSKovara2Processor::Context;

const NSLRuntimeClass NXSKovara2::ModuleObject::m_RuntimeClass = {
    "NXSKovara2::ModuleObject", &NXSKovara2::NXSVolatileObject::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(NXSKovara2::ModuleObject, NXSKovara2::NXSVolatileObject, NXSKovara2::ExecutableModule)

namespace NXSKovara2 {

namespace {

// The length of a URL form's scheme ("http" of "http://x"), 0 for a plain
// path; a drive letter is no scheme.
uint32_t SchemeLength(const wchar_t *pwszPath)
{
    for (uint32_t i = 0; pwszPath[i] != 0; ++i)
    {
        const wchar_t c = pwszPath[i];
        if (c == L':')
            return i >= 2 && pwszPath[i + 1] == L'/' && pwszPath[i + 2] == L'/' ? i : 0;
        const bool bSchemeUnit = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                                 (i != 0 && ((c >= L'0' && c <= L'9') || c == L'+' || c == L'-' || c == L'.'));
        if (!bSchemeUnit)
            return 0;
    }
    return 0;
}

} // namespace

bool IsLocalModulePath(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr || SchemeLength(pwszPath) == 0)
        return true;
    // Only a scheme the dispatcher knows and routes without the network.
    const KSystem::KVirtualURLOpener &opener = KSystem::g_defURLOpener;
    const int nIndex = opener.FindScheme(pwszPath);
    const KSystem::KVirtualURLOpener::SCHEME_ENTRY *pEntry = nIndex >= 0 ? opener.GetEntry(nIndex) : nullptr;
    return pEntry != nullptr && pEntry->pwszScheme != nullptr &&
           (pEntry->nFlags & KSystem::KVirtualURLOpener::schemeOnline) == 0;
}

bool AreScriptSettingsLocked(KSystem::KEnvironmentInterface *pEnvironment)
{
    KSystem::KString strValue;
    return pEnvironment != nullptr &&
           pEnvironment->GetEnvironmentString(strValue, L"dorvane\\vm\\lock_script_settings") &&
           KSystem::KString::CompareText(strValue.GetTerminatedText(), L"true") == 0;
}

ModuleObject::ModuleObject() : m_pVM(nullptr), m_bAttached(false) {}

ModuleObject::~ModuleObject()
{
    Detach(m_pVM, false);
    ExecutableModule::Release();
}

const NSLRuntimeClass *ModuleObject::GetRuntimeClass() const
{
    return &m_RuntimeClass;
}

const char *ModuleObject::GetClassName() const
{
    return m_RuntimeClass.m_pszClassName;
}

bool ModuleObject::IsKindOf(const NSLRuntimeClass *pClass) const
{
    return NSLClassKindOf(pClass);
}

void *ModuleObject::DynamicCast(const NSLRuntimeClass *pClass)
{
    return NSLClassCast(this, pClass);
}

const wchar_t *ModuleObject::GetVMClassName()
{
    return L"KSystem::Module";
}

void ModuleObject::Detach(StandardVM *pVM, bool bRunTermination)
{
    if (m_bAttached && pVM != nullptr)
    {
        ExecutableModule *pModule = this;
        // A failing termination leaves the module attached in the VM: it is
        // taken out all the same, since its image goes now.
        if (!bRunTermination || pVM->UnloadModule(pModule) != nullptr)
            pVM->DetachModule(pModule);
    }
    m_bAttached = false;
    m_pVM = nullptr;
}

void ModuleObject::UnloadModule(StandardVM *pVM)
{
    Detach(pVM != nullptr ? pVM : m_pVM, true);
    ExecutableModule::Release();
    m_strPath.SetString(L"", 0);
}

void ModuleObject::CloseObject(VirtualMachine *pVM, NXSKovara2Processor::Context *)
{
    StandardVM *pStandard = AsStandardVM(pVM);
    Detach(pStandard != nullptr ? pStandard : m_pVM, false);
    ExecutableModule::Release();
    m_strPath.SetString(L"", 0);
}

int ModuleObject::InitializeModule(StandardVM *pVM, int nNumber)
{
    if (pVM == nullptr)
        return KSystem::statusFailed;
    ExecutableModule *pModule = this;
    if (const wchar_t *pwszText = pVM->LoadModule(pModule, nNumber))
    {
        KSystem::KString strText(pwszText);
        KSystem::KArray<char> arrayText;
        const char *pszText = strText.ToMultiByte(arrayText);
        KSystem::Trace("%s\n", pszText != nullptr ? pszText : "");
        pVM->DetachModule(pModule);
        return KSystem::statusFailed;
    }
    KSystem::KEnvironmentInterface *pEnvironment = pVM->GetEnvironment();
    if (pEnvironment == nullptr)
        CompileNative(0, 0xFF, 0xFFFFFFFFu);
    else if (pEnvironment->IsEnabledKovara2JITCompiler())
    {
        const uint64_t nOptions = pEnvironment->GetJITProcessorFeatures();
        CompileNative(pEnvironment->IsEnabledKovara2JITBoundary() ? 0 : 1, static_cast<uint32_t>(nOptions) & 0xFF,
                      static_cast<uint32_t>(nOptions >> 32));
    }
    m_pVM = pVM;
    m_bAttached = true;
    return KSystem::statusSuccess;
}

int ModuleObject::LoadModuleFile(StandardVM *pVM, const wchar_t *pwszPath, int nNumber)
{
    UnloadModule(pVM);
    if (pVM == nullptr || pwszPath == nullptr || !IsLocalModulePath(pwszPath))
        return KSystem::statusFailed;
    KSystem::KFileInterface *pFile = pVM->OpenFile(pwszPath, openModuleFile);
    if (pFile == nullptr)
        return KSystem::statusFailed;
    int nResult = ReadModule(pFile);
    delete pFile;
    if (nResult == 0)
        nResult = InitializeModule(pVM, nNumber);
    if (nResult != 0)
        ExecutableModule::Release();
    else
        m_strPath.SetString(pwszPath, -1);
    return nResult;
}

int ModuleObject::ReadModuleFile(StandardVM *pVM, KSystem::KFileInterface *pFile)
{
    UnloadModule(pVM);
    if (pVM == nullptr || pFile == nullptr || ReadModule(pFile) != 0 || InitializeModule(pVM, -1) != 0)
    {
        ExecutableModule::Release();
        return KSystem::statusFailed;
    }
    return KSystem::statusSuccess;
}

int ModuleObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                            NXSKovara2Processor::Context *pContext)
{
    if (NXSVolatileObject::SaveState(pStream, pVM, pContext) != 0)
        return KSystem::statusFailed;
    const uint32_t nLength = m_strPath.GetLength();
    uint8_t word[4];
    nsl::PutU32(word, nLength);
    if (!Buffer::WriteExactly(pStream, word, 4))
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < nLength; ++i)
    {
        uint8_t unit[2];
        nsl::PutU16(unit, static_cast<uint16_t>(m_strPath.GetBuffer()[i]));
        if (!Buffer::WriteExactly(pStream, unit, 2))
            return KSystem::statusFailed;
    }
    nsl::PutU32(word, static_cast<uint32_t>(m_bAttached ? GetModuleIndex() : -1));
    return Buffer::WriteExactly(pStream, word, 4) ? KSystem::statusSuccess : KSystem::statusFailed;
}

int ModuleObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                               NXSKovara2Processor::Context *pContext)
{
    if (NXSVolatileObject::RestoreState(pStream, pVM, pContext) != 0)
        return KSystem::statusFailed;
    uint8_t word[4];
    if (!Buffer::ReadExactly(pStream, word, 4))
        return KSystem::statusFailed;
    const uint32_t nLength = nsl::GetU32(word);
    KSystem::KString strPath;
    if (nLength != 0 && nLength != 0xFFFFFFFFu &&
        (nLength > MaxSavedPathUnits || StandardVM::ReadStateText(pStream, nLength, strPath) != 0))
        return KSystem::statusFailed;
    if (!Buffer::ReadExactly(pStream, word, 4))
        return KSystem::statusFailed;
    const int32_t nNumber = static_cast<int32_t>(nsl::GetU32(word));
    StandardVM *pStandard = AsStandardVM(pVM);
    UnloadModule(pStandard);
    if (strPath.GetLength() == 0)
        return KSystem::statusSuccess;
    // A number out of range, or one another module holds, would replace
    // that module's code under the addresses VM code keeps.
    if (nNumber < -1 || nNumber > static_cast<int32_t>(MaxSavedModuleNumber) || pStandard == nullptr ||
        (nNumber >= 0 && pStandard->GetModuleAt(static_cast<uint32_t>(nNumber)) != nullptr))
        return KSystem::statusFailed;
    return LoadModuleFile(pStandard, strPath.GetTerminatedText(), nNumber);
}

} // namespace NXSKovara2

// ---- Natives --------------------------------------------------------------------

namespace {

using NXSKovara2::ObjectPointerText;
using NXSKovara2::PointerText;
using NXSKovara2::ThisPointerText;

StandardVM *VMOf(Context *pContext)
{
    return pContext != nullptr ? pContext->m_pVM : nullptr;
}

KSystem::KEnvironmentInterface *EnvironmentOf(Context *pContext)
{
    StandardVM *pVM = VMOf(pContext);
    return pVM != nullptr ? pVM->GetEnvironment() : nullptr;
}

// A string argument: false when a non-zero address does not read (the
// native fails with its text); 0 gives an empty string.
bool StringArgument(Context *pContext, Address address, KSystem::KString &strOut)
{
    return NXSKovara2::ReadString(pContext, address, 2, strOut) != NXSKovara2::stringRefused;
}

// A VMString record argument: false when a non-zero address does not
// translate for the record.
bool RecordArgument(Context *pContext, Address address)
{
    return NXSKovara2::IsNullAddress(address) || NXSKovara2::TranslateArgument(pContext, address, 16) != nullptr;
}

void StoreText(Context *pContext, Address record, KSystem::KString &strText)
{
    if (!NXSKovara2::IsNullAddress(record))
        VMOf(pContext)->StoreVMString(pContext, record, strText.GetTerminatedText(), strText.GetLength());
}

// FindFunction and FindVariable: the name looked up in the module of this.
template <class Find>
const wchar_t *FindNative(Context *pContext, void *pArguments, const wchar_t *pwszThisText, const wchar_t *pwszNameText,
                          Find find)
{
    const NativeCallArgs args(pArguments);
    NativeObjectRef<NXSKovara2::ExecutableModule> self =
        NXSKovara2::LookupThis<NXSKovara2::ExecutableModule>(pContext, args);
    if (!self)
        return pwszThisText;
    KSystem::KString strName;
    if (!StringArgument(pContext, args.Address(1), strName))
        return pwszNameText;
    NXSKovara2::SetResult(pContext, 0);
    NXSKovara2::SetResult(pContext, find(self.Get(), strName));
    return nullptr;
}

// A switch reader: false without an environment.
template <class Read> const wchar_t *ReadSwitch(Context *pContext, Read read)
{
    KSystem::KEnvironmentInterface *pEnvironment = EnvironmentOf(pContext);
    NXSKovara2::SetBool(pContext, pEnvironment != nullptr && read(pEnvironment));
    return nullptr;
}

// A switch setter: nothing without an environment or when it is locked.
template <class Write> const wchar_t *WriteSwitch(Context *pContext, void *pArguments, Write write)
{
    KSystem::KEnvironmentInterface *pEnvironment = EnvironmentOf(pContext);
    if (pEnvironment != nullptr && !NXSKovara2::AreScriptSettingsLocked(pEnvironment))
        write(pEnvironment, NativeCallArgs(pArguments).Bool(0));
    return nullptr;
}

} // namespace

NXSKovara2::Object *nxs_new_object_KSystem_Module(Context *, int)
{
    return new NXSKovara2::ModuleObject;
}

const wchar_t *nxs_nakedcall_KSystem_Module_LoadModule(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"Module::LoadModule");
    static constexpr auto s_textName = PointerText(L"pszFileName", L"Module::LoadModule");
    const NativeCallArgs args(pArguments);
    NativeObjectRef<NXSKovara2::ModuleObject> self = NXSKovara2::LookupThis<NXSKovara2::ModuleObject>(pContext, args);
    if (!self)
        return s_textThis.Text();
    KSystem::KString strPath;
    if (!StringArgument(pContext, args.Address(1), strPath))
        return s_textName.Text();
    NXSKovara2::SetInt32(pContext, self->LoadModuleFile(VMOf(pContext), strPath.GetTerminatedText(), -1));
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_Module_ReadModule(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"Module::ReadModule");
    static constexpr auto s_textFile = ObjectPointerText(L"pFile at Module::ReadModule");
    const NativeCallArgs args(pArguments);
    NativeObjectRef<NXSKovara2::ModuleObject> self = NXSKovara2::LookupThis<NXSKovara2::ModuleObject>(pContext, args);
    if (!self)
        return s_textThis.Text();
    NativeObjectRef<KSystem::KFileInterface> file =
        NXSKovara2::LookupObjectArgument<KSystem::KFileInterface>(pContext, args.Handle(1));
    if (!file)
        return s_textFile.Text();
    NXSKovara2::SetInt32(pContext, self->ReadModuleFile(VMOf(pContext), file.Get()));
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_Module_FindFunction(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"Module::FindFunction");
    static constexpr auto s_textName = PointerText(L"pszFuncName", L"Module::FindFunction");
    return FindNative(pContext, pArguments, s_textThis.Text(), s_textName.Text(),
                      [](NXSKovara2::ExecutableModule *pModule, const KSystem::KString &strName) -> uint64_t {
                          const NXSKovara2::FunctionInfo *pInfo = pModule->GetFunctions().Find(strName);
                          if (pInfo == nullptr)
                              return 0;
                          const uint32_t nNumber = static_cast<uint32_t>(pModule->GetModuleIndex());
                          return NXSKovara2::AddressWord(Address{pInfo->nStart, 0x01000000u | (nNumber & 0xFFFFFF)});
                      });
}

const wchar_t *nxs_nakedcall_KSystem_Module_FindVariable(Context *pContext, void *pArguments)
{
    static constexpr auto s_textThis = ThisPointerText(L"Module::FindVariable");
    static constexpr auto s_textName = PointerText(L"pszFuncName", L"Module::FindVariable");
    return FindNative(pContext, pArguments, s_textThis.Text(), s_textName.Text(),
                      [](NXSKovara2::ExecutableModule *pModule, const KSystem::KString &strName) -> uint64_t {
                          const NXSKovara2::SymbolInfo *pInfo = pModule->GetSymbols().Find(strName);
                          return pInfo != nullptr ? NXSKovara2::AddressWord(pInfo->address) : 0;
                      });
}

const wchar_t *nxs_nakedcall_KSystem_Environment_GetEnvironmentString(Context *pContext, void *pArguments)
{
    static constexpr auto s_textValue = PointerText(L"strValue", L"Environment::GetEnvironmentString");
    static constexpr auto s_textPath = PointerText(L"pszValuePath", L"Environment::GetEnvironmentString");
    const NativeCallArgs args(pArguments);
    const Address record = args.Address(0);
    if (!RecordArgument(pContext, record))
        return s_textValue.Text();
    KSystem::KString strPath;
    if (!StringArgument(pContext, args.Address(1), strPath))
        return s_textPath.Text();
    KSystem::KEnvironmentInterface *pEnvironment = EnvironmentOf(pContext);
    KSystem::KString strValue;
    const bool bFound =
        pEnvironment != nullptr && pEnvironment->GetEnvironmentString(strValue, strPath.GetTerminatedText());
    if (bFound)
        StoreText(pContext, record, strValue);
    NXSKovara2::SetBool(pContext, bFound);
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_Environment_GetApplicationName(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = PointerText(L"strAppName", L"Environment::GetApplicationName");
    const Address record = NativeCallArgs(pArguments).Address(0);
    if (!RecordArgument(pContext, record))
        return s_text.Text();
    if (KSystem::KEnvironmentInterface *pEnvironment = EnvironmentOf(pContext))
    {
        KSystem::KString strName;
        pEnvironment->GetApplicationName(strName);
        StoreText(pContext, record, strName);
    }
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_Environment_SetApplicationName(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = PointerText(L"pszAppName", L"Environment::SetApplicationName");
    KSystem::KString strName;
    if (!StringArgument(pContext, NativeCallArgs(pArguments).Address(0), strName))
        return s_text.Text();
    if (KSystem::KEnvironmentInterface *pEnvironment = EnvironmentOf(pContext))
        pEnvironment->SetApplicationName(strName.GetTerminatedText());
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_Environment_IsEnabledKovara2JITCompiler(Context *pContext, void *)
{
    return ReadSwitch(pContext, [](KSystem::KEnvironmentInterface *p) { return p->IsEnabledKovara2JITCompiler(); });
}

const wchar_t *nxs_nakedcall_KSystem_Environment_EnableKovara2JITCompiler(Context *pContext, void *pArguments)
{
    return WriteSwitch(pContext, pArguments,
                       [](KSystem::KEnvironmentInterface *p, bool b) { p->EnableKovara2JITCompiler(b); });
}

const wchar_t *nxs_nakedcall_KSystem_Environment_IsEnabledKovara2JITBoundary(Context *pContext, void *)
{
    return ReadSwitch(pContext, [](KSystem::KEnvironmentInterface *p) { return p->IsEnabledKovara2JITBoundary(); });
}

const wchar_t *nxs_nakedcall_KSystem_Environment_EnableKovara2JITBoundary(Context *pContext, void *pArguments)
{
    return WriteSwitch(pContext, pArguments,
                       [](KSystem::KEnvironmentInterface *p, bool b) { p->EnableKovara2JITBoundary(b); });
}

const wchar_t *nxs_nakedcall_KSystem_Environment_CanOpenAllFileForWriting(Context *pContext, void *)
{
    return ReadSwitch(pContext, [](KSystem::KEnvironmentInterface *p) { return p->CanOpenAllFileForWriting(); });
}

const wchar_t *nxs_nakedcall_KSystem_Environment_AcceptAllFileForWriting(Context *pContext, void *pArguments)
{
    return WriteSwitch(pContext, pArguments,
                       [](KSystem::KEnvironmentInterface *p, bool b) { p->AcceptAllFileForWriting(b); });
}
