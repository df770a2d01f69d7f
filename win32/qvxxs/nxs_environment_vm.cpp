/*
 * Takes one application from its environment document to its script's main function and back down
 * again. The steps are joined by m_nModuleState: ReadEnvironment sets it, and LoadMainModule,
 * StaticInitialize and CallMain test it before they act and move it on, so a step taken out of
 * order answers 1. Sections of the document are handed to small readers for plug-ins, fonts, sound
 * and OpenGL while the document is being loaded. The VM is also its own environment, so file
 * requests enter through StandardVM and come back to the KEnvironment base for the environment
 * step. UnloadMainModule and Terminate set the state back, which lets the earlier steps run again.
 */
#include "win32/qvxxs/nxs_environment_vm.h"

#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_bitmap_font.h"
#include "common/kovaragl/media/kgl_sound_format.h"
#include "common/kovaragl/opengl/kgl_opengl_config.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "win32/kovara/ksys_ansi_text.h"
#include "win32/kovaragl/kgl_direct_sound_player.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"

#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::EnvironmentVM, NXSKovara2::StandardVM, KSystem::KEnvironment)

namespace NXSKovara2 {

namespace {

// These texts go to m_strError for the caller to show; the details of a failure go to the trace
// instead.
const wchar_t g_wszEnvironmentFailed[] = L"仮想マシン環境の読み込みに失敗しました";
const wchar_t g_wszModuleReadFailed[] = L"モジュールの読み込みに失敗しました";
const wchar_t g_wszModuleInitFailed[] = L"モジュールの初期化に失敗しました";

} // namespace

EnvironmentVM::EnvironmentVM() : m_nModuleState(stateConstructed), m_pProgramCache(nullptr) {}

EnvironmentVM::~EnvironmentVM()
{
    // The default is cleared only when it is this VM, so a default that another environment has
    // set stays in place.
    if (KSystem::KEnvironmentInterface::GetDefault() == EnvironmentFace())
        KSystem::KEnvironmentInterface::SetDefault(nullptr);
    if (m_pProgramCache != nullptr)
    {
        // The global default must stop pointing at the cache before the cache is deleted.
        if (KovaraGL::K3DShaderBinaryLibrary::GetDefault() == m_pProgramCache)
            KovaraGL::K3DShaderBinaryLibrary::SetDefault(nullptr);
        delete m_pProgramCache;
        m_pProgramCache = nullptr;
    }
    // Does nothing in states 0 and 1, so a VM that never loaded a module passes through here
    // unharmed.
    UnloadMainModule();
    // The VM's threads stop while the plug-ins whose natives they may call
    // are still loaded, and their detach hooks still reach the plug-ins.
    Terminate();
    DestroyPlugins();
    // The environment pointer refers to this same object, so it is dropped before the base classes
    // are destroyed.
    SetEnvironment(nullptr);
}

// ---- The environment --------------------------------------------------------------

int EnvironmentVM::PrepareEnvironment()
{
    // The first VM prepared becomes the default; a later one leaves that choice alone but still
    // uses itself as its own environment.
    if (KSystem::KEnvironmentInterface::GetDefault() == nullptr)
        KSystem::KEnvironmentInterface::SetDefault(EnvironmentFace());
    // OpenEnvironmentFile and IsEnvironmentFile compare against this pointer to decide whether to
    // ask the KEnvironment base directly.
    SetEnvironment(EnvironmentFace());
    InitEnvironmentStrings();
    return 0;
}

int EnvironmentVM::ReadEnvironment(KSystem::KFileInterface *pFile, KSystem::KProgressiveUserInterface *pUI)
{
    m_strError.SetString(L"", 0);
    PrepareEnvironment();
    // A document that does not read whole is not loaded: its sections would
    // be applied only in part.  A document without a "script" or "dorvane"
    // root configures nothing and fails the same way.
    int nResult = 1;
    // A null file or one without an input stream leaves the result at 1, so it ends as a failed
    // read with the error text set.
    if (pFile != nullptr && pFile->GetInputStream() != nullptr)
        nResult = GetDocument().ReadDocument(*pFile->GetInputStream(), this);
    if (nResult == 0)
        nResult = LoadEnvironment(&GetDocument());
    if (nResult != 0)
    {
        m_strError.SetString(g_wszEnvironmentFailed, -1);
        return nResult;
    }
    // Only the answer 2 ends the read here, with an empty text so that the caller does not report
    // it as an error. After any other answer loading goes on.
    if (m_bUpdateEnabled != 0 && CheckApplicationUpdate(pUI) == 2)
    {
        m_strError.SetString(L"", 0);
        return 2;
    }
    if (HasOnlineFiles())
    {
        KSystem::KString strNoConfirm;
        // The "dorvane" path is asked only when the "script" path has no value. A missing value,
        // or one that does not compare equal to "true", keeps the confirmation.
        const bool bFound = GetEnvironmentString(strNoConfirm, L"script\\online\\no_confirm") ||
                            GetEnvironmentString(strNoConfirm, L"dorvane\\online\\no_confirm");
        const bool bWithoutConfirmation = bFound && strNoConfirm.Compare(L"true") == 0;
        nResult = PrepareOnlineFiles(bWithoutConfirmation, pUI);
        if (nResult != 0)
        {
            m_strError.SetString(L"", 0);
            return nResult;
        }
    }
    nResult = CheckRequirements();
    if (nResult != 0)
    {
        m_strError.SetString(L"", 0);
        return nResult;
    }
    InitializeVM();
    // Set last, so that a return from any step above leaves the state as it was, and a new VM
    // still refuses LoadMainModule.
    m_nModuleState = stateEnvironmentRead;
    return 0;
}

// Answers 0 on every path: unknown tags are passed over, and the result of the sound section does
// not stop the load.
int EnvironmentVM::LoadOtherTag(KSystem::KXMLDocument *pElement)
{
    if (pElement == nullptr || pElement->GetNodeType() != KSystem::KXMLDocument::nodeElement)
        return 0;
    const KSystem::KString &strTag = pElement->GetTag();
    if (strTag.Compare(L"module") == 0)
        ReadModuleSection(pElement);
    else if (strTag.Compare(L"fonts") == 0)
        ReadFontsSection(pElement);
    else if (strTag.Compare(L"sound") == 0)
        ReadSoundSection(pElement);
    else if (strTag.Compare(L"opengl") == 0)
        ReadOpenGLSection(pElement);
    return 0;
}

void EnvironmentVM::ReadFontsSection(KSystem::KXMLDocument *pElement)
{
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        // Nodes that are not elements, such as text between the tags, are skipped before their tag
        // is looked at.
        if (pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement)
            continue;
        if (pChild->GetTag().Compare(L"filter") == 0)
            ReadFontFilter(pChild);
        else if (pChild->GetTag().Compare(L"file") == 0)
            ReadBitmapFont(pChild);
    }
}

void EnvironmentVM::ReadFontFilter(KSystem::KXMLDocument *pElement)
{
    const KSystem::KString *pIn = pElement->GetAttribute(L"in");
    const KSystem::KString *pOut = pElement->GetAttribute(L"out");
    // A remap needs both names; with either one missing the element is ignored.
    if (pIn == nullptr || pOut == nullptr)
        return;
    KSystem::KString strIn(*pIn), strOut(*pOut);
    KovaraGL::KGLFont::SetFontRemap(strIn.GetTerminatedText(), strOut.GetTerminatedText());
}

// Ownership passes along in steps: the file belongs to this method until Open reports it taken,
// and the loader until AddStockFont accepts it. Each failure therefore deletes just what is still
// held here, and a font that fails does not stop the rest of the document.
void EnvironmentVM::ReadBitmapFont(KSystem::KXMLDocument *pElement)
{
    const KSystem::KString *pName = pElement->GetAttribute(L"name");
    const KSystem::KString *pPath = pElement->GetAttribute(L"path");
    if (pName == nullptr || pPath == nullptr)
        return;
    KSystem::KString strName(*pName), strPath(*pPath);
    const KSystem::KAnsiText ansiPath(strPath.GetTerminatedText());
    KSystem::KFileInterface *pFile = OpenFile(strPath.GetTerminatedText(), 0x12);
    if (pFile == nullptr)
    {
        KSystem::Trace("failed to open bitmap font '%s'\n", ansiPath.Get());
        return;
    }
    KovaraGL::KGLBitmapFontLoader *pLoader = new KovaraGL::KGLBitmapFontLoader;
    if (pLoader == nullptr)
    {
        delete pFile;
        KSystem::Trace("failed to load bitmap font '%s'\n", ansiPath.Get());
        return;
    }
    // Cache size in 64 KB units: cache_kb / 64, at least two pages.
    const int64_t nKilobytes = pElement->GetAttrInteger(L"cache_kb", 4096);
    const int64_t nBytes = nKilobytes * 1024;
    // Clamped to 32 bits: the default 4096 gives 4194304 bytes, zero or a negative number gives 0,
    // and 4194304 or more kilobytes (4 GB) gives 0xFFFFFFFF.
    pLoader->SetCacheSize(nBytes <= 0 ? 0 : nBytes >= 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(nBytes));
    bool bTaken = false;
    if (pLoader->Open(pFile, bTaken) != 0)
    {
        // Open can fail after it has taken the file, and deleting the file here as well would then
        // free it twice.
        if (!bTaken)
            delete pFile;
        KSystem::Trace("failed to load bitmap font '%s'\n", ansiPath.Get());
        delete pLoader;
        return;
    }
    // A negative answer means that the font was not entered, so the loader is still ours to
    // delete; otherwise it must stay alive for the font list.
    if (KovaraGL::KGLFont::AddStockFont(strName.GetTerminatedText(), pLoader) < 0)
        delete pLoader;
}

// Attributes that are absent fall back to 44100 Hz, two channels and 16 bits. The answer is the
// device's own result.
int EnvironmentVM::ReadSoundSection(KSystem::KXMLDocument *pElement)
{
    KovaraGL::KGLSoundFormat format;
    format.format = KovaraGL::KGLSoundFormat::formatPCM;
    format.frequency = static_cast<uint32_t>(pElement->GetAttrInteger(L"frequency", 44100));
    format.channels = static_cast<uint32_t>(pElement->GetAttrInteger(L"channels", 2));
    format.bitsPerSample = static_cast<uint32_t>(pElement->GetAttrInteger(L"bits_per_sample", 16));
    return KovaraGL::KGLDirectSoundPlayer::InitializeDevice(format);
}

void EnvironmentVM::ReadOpenGLSection(KSystem::KXMLDocument *pElement)
{
    // The namespace qualifier is needed: without it the name would be looked up in the class and
    // find this method instead. The destructor deletes whatever cache m_pProgramCache holds.
    KovaraGL::ReadOpenGLSection(*pElement, m_pProgramCache);
}

// StandardVM goes first, while the environment and the main module still exist. The state then
// returns to stateConstructed, so ReadEnvironment must run again before another LoadMainModule.
// The plug-ins stay loaded; the destructor destroys them after this call.
void EnvironmentVM::Terminate()
{
    StandardVM::Terminate();
    KSystem::KEnvironment::Reset();
    m_module.Release();
    m_nModuleState = stateConstructed;
}

// ---- File routing ---------------------------------------------------------------

KSystem::KFileInterface *EnvironmentVM::OpenFile(const wchar_t *pwszPath, int nFlags)
{
    // StandardVM and KEnvironment both offer OpenFile, and this one override serves callers of
    // either. The qualified name picks the VM's routing.
    return StandardVM::OpenFile(pwszPath, nFlags);
}

bool EnvironmentVM::IsExistingFile(const wchar_t *pwszPath)
{
    return StandardVM::IsExistingFile(pwszPath);
}

KSystem::KFileInterface *EnvironmentVM::OpenEnvironmentFile(const wchar_t *pwszPath, int nFlags)
{
    // The qualified call bypasses virtual dispatch. A virtual OpenFile on the same object would
    // land in the override above, whose routing leads back here without end.
    if (GetEnvironment() == EnvironmentFace())
        return KSystem::KEnvironment::OpenFile(pwszPath, nFlags);
    return StandardVM::OpenEnvironmentFile(pwszPath, nFlags);
}

bool EnvironmentVM::IsEnvironmentFile(const wchar_t *pwszPath)
{
    // A miss in this environment is not final; StandardVM is still asked.
    if (GetEnvironment() == EnvironmentFace() && KSystem::KEnvironment::IsExistingFile(pwszPath))
        return true;
    return StandardVM::IsEnvironmentFile(pwszPath);
}

// ---- The main module --------------------------------------------------------------

int EnvironmentVM::LoadMainModule(KSystem::KFileInterface *pFile)
{
    if (m_nModuleState != stateEnvironmentRead)
        return 1;
    KSystem::KFileInterface *pOpened = nullptr;
    if (pFile == nullptr)
    {
        KSystem::KString strPath;
        // The second path is tried only when the first gives no value. No path at all and a path
        // that does not open both end in the same error below.
        if (GetEnvironmentString(strPath, L"script\\src") || GetEnvironmentString(strPath, L"dorvane\\src"))
            pOpened = OpenFile(strPath.GetTerminatedText(), KSystem::KEnvironment::openForReading);
        if (pOpened == nullptr)
        {
            m_strError.SetString(g_wszModuleReadFailed, -1);
            return 1;
        }
        pFile = pOpened;
    }
    const int nRead = m_module.ReadModule(pFile);
    // Only a file opened here is deleted; for a file the caller passed in, pOpened is null and the
    // delete does nothing.
    delete pOpened;
    if (nRead != 0)
    {
        m_module.Release();
        m_strError.SetString(g_wszModuleReadFailed, -1);
        return 1;
    }
    // Null means success; otherwise the text describes what went wrong.
    const wchar_t *pwszText = LoadModule(&m_module, -1);
    if (pwszText != nullptr)
    {
        const KSystem::KAnsiText ansiText(pwszText);
        KSystem::Trace("%s\n", ansiText.Get());
        // A module that failed to load may already be in the VM's tables, so it is detached before
        // its images are released.
        DetachModule(&m_module);
        m_module.Release();
        m_strError.SetString(g_wszModuleInitFailed, -1);
        return 1;
    }
    if (IsEnabledKovara2JITCompiler())
    {
        const uint64_t nFeatures = GetJITProcessorFeatures();
        // The 64-bit feature mask is passed as two halves, low first: 0x0000000500000003 goes in
        // as 3 and 5. The result is not looked at, so the module counts as loaded whatever the
        // compiler answers.
        m_module.CompileNative(IsEnabledKovara2JITBoundary() ? 0 : 1, static_cast<uint32_t>(nFeatures),
                               static_cast<uint32_t>(nFeatures >> 32));
    }
    m_nModuleState = stateModuleLoaded;
    return 0;
}

int EnvironmentVM::UnloadMainModule()
{
    // States 0 and 1 have no module attached, so there is nothing to undo and the answer is still
    // 0.
    if (m_nModuleState <= stateEnvironmentRead)
        return 0;
    const wchar_t *pwszText = UnloadModule(&m_module);
    if (pwszText != nullptr)
    {
        // A failing finalizer leaves the module attached; its images are
        // released below, so it leaves the VM's tables all the same.
        const KSystem::KAnsiText ansiText(pwszText);
        KSystem::Trace("%s\n", ansiText.Get());
        DetachModule(&m_module);
    }
    m_module.Release();
    // Back to the state LoadMainModule requires, so another module can be loaded without reading
    // the environment again.
    m_nModuleState = stateEnvironmentRead;
    return 0;
}

int EnvironmentVM::StaticInitialize()
{
    if (m_nModuleState != stateModuleLoaded)
        return 1;
    const int32_t nEntry = m_module.GetHeader().nStaticInitializer;
    // An entry of -1 means that the module has no initializer, and the state moves on at once.
    if (nEntry != -1)
    {
        ThreadObject *pThread = GetMainThread();
        if (pThread == nullptr)
            return 1;
        // The handle holds the code table's number in its upper part and the module index in the
        // low 24 bits; the mask keeps the index from spilling into the table number.
        const uint32_t nHandle = tableCode << handleTableShift | (m_module.GetModuleIndex() & 0xFFFFFFu);
        // While the initializer runs, the state matches none of the steps, so script code that
        // calls back into LoadMainModule, StaticInitialize or CallMain gets 1. It is put back
        // before the result is judged, so a failure leaves the module loaded but not initialized.
        m_nModuleState = stateStaticInitializing;
        const wchar_t *pwszText = pThread->CallFunction(static_cast<uint32_t>(nEntry), nHandle, nullptr, 0);
        m_nModuleState = stateModuleLoaded;
        if (pwszText != nullptr)
        {
            KSystem::Trace("exception at StaticInitialize\n");
            return 1;
        }
        // Only the low 32 bits of the accumulator count: 0x100000000 reads as 0 and passes as
        // success.
        const uint32_t nResult = static_cast<uint32_t>(pThread->m_registers[NXSKovara2Processor::registerAcc]);
        if (nResult != 0)
            return static_cast<int>(nResult);
    }
    m_nModuleState = stateStaticInitialized;
    return 0;
}

int EnvironmentVM::CallMain(const wchar_t *pwszArgument)
{
    if (m_nModuleState != stateStaticInitialized)
        return 1;
    const int32_t nEntry = m_module.GetHeader().nMainEntry;
    if (nEntry != -1)
    {
        ThreadObject *pThread = GetMainThread();
        if (pThread == nullptr)
            return 1;
        int nSlots = 0;
        if (pThread->PushString(&nSlots, pwszArgument, -1) != nullptr)
            return 1;
        // After the push the stack pointer is the address of the argument string, and that address
        // is the one argument main receives.
        const uint64_t nArgument = pThread->m_registers[NXSKovara2Processor::registerSP];
        const uint32_t nHandle = tableCode << handleTableShift | (m_module.GetModuleIndex() & 0xFFFFFFu);
        m_nModuleState = stateMainRunning;
        const wchar_t *pwszText = pThread->CallFunction(static_cast<uint32_t>(nEntry), nHandle, &nArgument, 1);
        // Set even when main threw, so main runs once for each load; a second CallMain answers 1.
        m_nModuleState = stateMainDone;
        if (pwszText != nullptr)
        {
            KSystem::Trace("exception at main\n");
            return 1;
        }
        // Gives back the slots that PushString counted for the argument.
        pThread->ReleaseStack(nSlots);
    }
    m_nModuleState = stateMainDone;
    return 0;
}

int EnvironmentVM::RunMainModule(const wchar_t *pwszArgument)
{
    // The result can be ignored because CallMain checks the state itself. An initializer that
    // returns 7 leaves the state at stateModuleLoaded, so the caller gets 1, not 7. If the
    // initializer has already run, this call answers 1 without effect and main still runs.
    StaticInitialize();
    return CallMain(pwszArgument);
}

// ---- State --------------------------------------------------------------------------

int EnvironmentVM::SaveVM(KSystem::KOutputStream *pStream)
{
    ThreadObject *pThread = BeginCall();
    int nResult = 1;
    if (pThread != nullptr)
    {
        // The threads are suspended before anything is written, and a failed suspend writes
        // nothing. EndCall closes BeginCall on every path.
        nResult = Suspend(this, pThread);
        if (nResult == 0)
            nResult = SaveStateEx(pStream, this, pThread);
    }
    EndCall(pThread);
    return nResult;
}

int EnvironmentVM::RestoreVM(KSystem::KInputStream *pStream)
{
    ThreadObject *pThread = BeginCall();
    int nResult = 1;
    if (pThread != nullptr)
    {
        // Each step runs only if the one before gave 0, and the first non-zero result is returned:
        // state first, then the restored notice, then attaching.
        nResult = RestoreStateEx(pStream, this, pThread);
        if (nResult == 0)
            nResult = OnRestored(this, pThread);
        if (nResult == 0)
            nResult = AttachVM(this, pThread);
    }
    EndCall(pThread);
    return nResult;
}

} // namespace NXSKovara2
