/*
 * Builds custom shaders for a device and registers them by id. BuildCustomShader wraps the request
 * in a MakeShaderProc, posts it to the device and waits for its event, while Execute creates the
 * shader and passes it to MakeCustomShader. That tries a stored program binary first, compiles
 * from source when there is none or it will not load, and then offers the new binary to the
 * library. The procedure only borrows its device, descriptor and error strings, so they must
 * outlive the wait.
 */
#include "win32/kovaragl/opengl/k3d_make_shader_proc.h"

#include "base/nsl_result.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/opengl/k3d_shader_descriptor.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"

namespace KovaraGL {

using KSystem::KString;

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DRenderDevice::MakeShaderProc, NSLObject, KSystem::KProcedure)

namespace {

// The id in the system code page, for the traces.
KSystem::KArray<char> TraceName(const wchar_t *pwszId)
{
    KSystem::KArray<char> name;
    KString(pwszId).ToMultiByte(name);
    // The conversion may leave no buffer at all; a lone terminator gives the traces' %s an empty
    // text instead of null.
    if (name.GetBuffer() == nullptr)
        name.AddZero();
    return name;
}

} // namespace

int K3DRenderDevice::MakeCustomShader(const wchar_t *pwszId, K3DCustomShader *pShader, const DescriptionBlock &block,
                                      K3DShaderProgressInterface *pProgress)
{
    if (pShader == nullptr)
        return 1;
    const KSystem::KArray<char> name = TraceName(pwszId);
    // BuildCustomShader has looked for the id too, but before posting, and it may have been
    // registered since.
    if (FindCustomShader(pwszId) != nullptr)
    {
        nslTrace("custom shader '%s' is already registered.\n", name.GetBuffer());
        return 1;
    }
    if (pProgress == nullptr)
        pProgress = m_pProgressInterface;

    K3DShaderBinaryLibrary *pLibrary = K3DShaderBinaryLibrary::GetDefault();
    if (pLibrary != nullptr)
    {
        // The kind must equal the first word of the stored format record, which is what FindBinary
        // compares.
        const int64_t nKind =
            block.language == ShaderDescriptor::languageGLSL ? (int64_t)K3DShaderBinary::kindOpenGL : 0;
        K3DShaderBinary *pBinary = nullptr;
        {
            KGLGlobalLock lock;
            pBinary = pLibrary->FindBinary(pwszId, nKind);
        }
        if (pBinary != nullptr)
        {
            if (LoadCustomShaderBinary(pShader, *pBinary, pProgress) == 0)
            {
                if (RegisterCustomShader(pwszId, pShader) != 0)
                    return 1;
                return 0;
            }
            // A binary the driver no longer takes costs a compile from
            // source, whose binary then replaces it.
            pShader->ReleaseShader();
        }
    }

    KSystem::Trace("compiling custom shader '%s'...\n", name.GetBuffer());
    const int nResult = CompileCustomShader(pShader, block, pProgress);
    if (nResult != 0)
    {
        KSystem::Trace("failed to make custom shader '%s'\n", name.GetBuffer());
        return nResult;
    }
    if (RegisterCustomShader(pwszId, pShader) != 0)
        return 1;
    // Storing the binary is a bonus: the shader is already registered, so whatever fails from here
    // on leaves the result at 0.
    if (pLibrary != nullptr)
    {
        K3DShaderBinary *pBinary = new K3DShaderBinary;
        if (pBinary != nullptr)
        {
            if (GetCustomShaderBinary(*pBinary, pShader) == 0)
            {
                // The name has to be set before AddBinary, which refuses a binary without one.
                // Only a binary that was refused is still ours to delete.
                pBinary->SetName(pwszId);
                if (pLibrary->AddBinary(pBinary) != 0)
                    delete pBinary;
            }
            else
                delete pBinary;
        }
    }
    return 0;
}

K3DCustomShader *K3DRenderDevice::BuildCustomShader(const wchar_t *pwszId, const ShaderDescriptor *pDescriptor,
                                                    KString *pErrorLog, KString *pErrorSource)
{
    if (K3DCustomShader *pShader = FindCustomShader(pwszId))
        return pShader;
    MakeShaderProc *pProcedure = new MakeShaderProc(this, pwszId, pDescriptor, nullptr, pErrorLog, pErrorSource);
    if (pProcedure == nullptr)
        return nullptr;
    if (pProcedure->PrepareEvent() != 0)
    {
        delete pProcedure;
        return nullptr;
    }
    // On the context thread the procedure must have run by the time PostProcedure returns, or the
    // wait below would block the very thread that should run it.
    const int32_t nMode = IsContextThread() ? procedureSync : procedureNoRender;
    if (PostProcedure(pProcedure, nMode) != 0)
    {
        delete pProcedure;
        return nullptr;
    }
    if (pProcedure->Wait() != 0)
    {
        // The device still holds the procedure and may run it later: it is
        // left to it rather than freed under its feet.
        KSystem::Trace("failed to wait for custom shader build.\n");
        return nullptr;
    }
    // A failed build needs no check of its own: Execute sets the result only on success, so it is
    // still null here.
    K3DCustomShader *pResult = pProcedure->GetResult();
    delete pProcedure;
    return pResult;
}

//
// MakeShaderProc
//

K3DRenderDevice::MakeShaderProc::MakeShaderProc(K3DRenderDevice *pDevice, const wchar_t *pwszId,
                                                const ShaderDescriptor *pDescriptor,
                                                K3DShaderProgressInterface *pProgress, KString *pErrorLog,
                                                KString *pErrorSource)
    : m_pDevice(pDevice), m_strId(pwszId), m_pDescriptor(pDescriptor), m_pResult(nullptr), m_pProgress(pProgress),
      m_pErrorLog(pErrorLog), m_pErrorSource(pErrorSource)
{}

K3DRenderDevice::MakeShaderProc::~MakeShaderProc() {}

int K3DRenderDevice::MakeShaderProc::Execute()
{
    const wchar_t *pwszId = m_strId.GetLength() != 0 ? m_strId.GetTerminatedText() : L"";
    if (m_pDevice == nullptr)
        return 1;
    if (m_pDescriptor == nullptr)
    {
        // An unknown name is not an error of the procedure: it returns 0 and the result shows what
        // GetShader gave.
        m_pResult = m_pDevice->GetShader(pwszId);
        return 0;
    }
    K3DCustomShader *pShader = m_pDevice->CreateCustomShader();
    if (pShader == nullptr)
        return 1;
    const int nResult = m_pDevice->MakeCustomShader(pwszId, pShader, m_pDescriptor->GetDescriptionBlock(), m_pProgress);
    if (nResult != 0)
    {
        // The log and the source belong to the shader, so they are copied out before it is
        // deleted. Deleting it here also means that MakeCustomShader must not leave a shader
        // registered when it fails.
        if (m_pErrorLog != nullptr)
            *m_pErrorLog = pShader->GetCompileLog();
        if (m_pErrorSource != nullptr)
            *m_pErrorSource = pShader->GetErrorSource();
        delete pShader;
        return nResult;
    }
    // Uniforms are declared after the build, so a shader loaded from a binary gets them just as a
    // compiled one does.
    for (uint32_t i = 0; i < m_pDescriptor->GetUniformCount(); ++i)
    {
        const ShaderDescriptor::UniformDeclaration *pDeclaration = m_pDescriptor->GetUniform(i);
        if (pDeclaration == nullptr)
            continue;
        KString strName(pDeclaration->m_strName);
        pShader->DeclareUniform(strName.GetLength() != 0 ? strName.GetTerminatedText() : L"", pDeclaration->m_nType,
                                pDeclaration->m_nCount);
    }
    m_pResult = pShader;
    return 0;
}

void K3DRenderDevice::MakeShaderProc::OnEnd()
{
    // This must stay the last step: once the event is set, BuildCustomShader may delete the
    // procedure on its own thread.
    m_eventDone.SetSignal();
}

} // namespace KovaraGL
