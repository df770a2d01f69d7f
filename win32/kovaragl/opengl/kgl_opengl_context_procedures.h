// The work an OpenGL context's thread does for other threads: committing an
// image (in pieces sized to a few milliseconds of the context thread) or a
// vertex buffer, compiling or loading a custom shader and building a
// default shader.
//
// The two commit procedures live on the heap inside an owning
// KSystem::KSyncProcedure, which is what is posted; the image or vertex
// buffer stays alive through the procedure's synchronised reference, and
// one released meanwhile leaves the reference empty, so the procedure does
// nothing.  The three shader procedures live on the stack of the thread
// that asked and waits for them.
//
// Source: win32/kovaragl/opengl/kgl_opengl_context_procedures.cpp.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLOpenGLContext::CommitImageProcedure : public NSLObject, public KSystem::KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(CommitImageProcedure)

public:
    enum : uint32_t
    {
        // The first piece of a commit that may wait.
        InitialBudget = 0x100000,
        // Pieces never shrink below this many pixels.
        MinimumBudget = 0x4000,
    };

    // A budget of 0 commits the whole image at once.
    CommitImageProcedure(KGLOpenGLContext *pContext, KGLImageObject *pImage, uint32_t nBudget);
    virtual ~CommitImageProcedure();

    // One piece; when more remains, the next piece is posted with the
    // budget adapted to the time this one took.
    int Execute() override;

    // The next piece's budget after one that took nMilliseconds: four times
    // as much under 2 ms, the same up to 16 ms, else divided by (t / 16 + 1)
    // but not below MinimumBudget.
    static uint32_t AdaptBudget(uint32_t nBudget, uint32_t nMilliseconds);

    // The clock a piece is timed with (milliseconds); tests install their
    // own, null restores the performance timer.
    typedef uint32_t (*PieceClock)(uint32_t nBudget);
    static void SetPieceClock(PieceClock pfnClock);

    uint32_t GetBudget() const { return m_nBudget; }

protected:
    KGLOpenGLContext *m_pContext;
    KSystem::KSmartReference<KGLImageObject> m_refImage;
    uint32_t m_nBudget;
};

class NSL_EXPORT KGLOpenGLContext::CommitVertexBufferProcedure : public NSLObject, public KSystem::KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(CommitVertexBufferProcedure)

public:
    CommitVertexBufferProcedure(KGLOpenGLContext *pContext, KSystem::KObject *pVertexBuffer);
    virtual ~CommitVertexBufferProcedure();
    // Nothing until the context has OpenGL vertex buffers.
    int Execute() override;

protected:
    KGLOpenGLContext *m_pContext;
    KSystem::KSyncReference m_refVertexBuffer;
};

class NSL_EXPORT KGLOpenGLContext::CompileDefaultShaderProcedure : public NSLObject, public KSystem::KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(CompileDefaultShaderProcedure)

public:
    CompileDefaultShaderProcedure(KGLOpenGLContext *pContext, int32_t nIndex);
    // Closes the event.
    virtual ~CompileDefaultShaderProcedure();
    // 0, or 1 when the event could not be made.
    int Prepare();
    int Execute() override;
    // glFlush, then the event.
    void OnEnd() override;

    KSystem::KSignalEvent &GetEvent() { return m_eventDone; }
    bool GetResult() const { return m_bResult; }

protected:
    KGLOpenGLContext *m_pContext;
    int32_t m_nIndex;
    KSystem::KSignalEvent m_eventDone;
    bool m_bResult;
};

class NSL_EXPORT KGLOpenGLContext::CompileCustomShaderProcedure : public NSLObject, public KSystem::KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(CompileCustomShaderProcedure)

public:
    CompileCustomShaderProcedure(KGLOpenGLContext *pContext, K3DCustomShader *pShader,
                                 K3DShaderProgressInterface *pListener, const DescriptionBlock &block);
    virtual ~CompileCustomShaderProcedure();
    int Prepare();
    int Execute() override;
    void OnEnd() override;

    KSystem::KSignalEvent &GetEvent() { return m_eventDone; }
    int GetResult() const { return m_nResult; }

protected:
    KGLOpenGLContext *m_pContext;
    K3DCustomShader *m_pShader;
    K3DShaderProgressInterface *m_pListener;
    DescriptionBlock m_block;
    KSystem::KSignalEvent m_eventDone;
    int m_nResult;
};

class NSL_EXPORT KGLOpenGLContext::LoadCustomShaderProcedure : public NSLObject, public KSystem::KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(LoadCustomShaderProcedure)

public:
    LoadCustomShaderProcedure(KGLOpenGLContext *pContext, K3DCustomShader *pShader,
                              K3DShaderProgressInterface *pListener, const K3DShaderBinary &binary);
    virtual ~LoadCustomShaderProcedure();
    int Execute() override;
    int GetResult() const { return m_nResult; }

protected:
    KGLOpenGLContext *m_pContext;
    K3DCustomShader *m_pShader;
    K3DShaderProgressInterface *m_pListener;
    const K3DShaderBinary &m_binary;
    int m_nResult;
};

} // namespace KovaraGL
