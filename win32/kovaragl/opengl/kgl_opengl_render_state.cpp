// The context's render-state shadow, scratch image and frame statistics.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_shader_program.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace KovaraGL {

namespace {

// Keeps a shadow of the GL state so that the blend, cull and depth setters can skip calls that
// would change nothing. SetInitialState writes GL and shadow together and has to come before those
// setters, since they trust the shadow; code that changes GL directly must update it too. The
// texture-unit entries are plain records, and making the GL binding is left to the caller. Frame
// counters run from BeginFrameStatistics to EndFrameStatistics, which folds them into maxima and
// totals until ReportStatistics delivers and clears these. A single reusable scratch buffer backs
// the images from GetScratchImage.
struct BlendRow
{
    GLenum source;
    GLenum destination;
};

// The position is the blend mode, so rows must not be reordered, and the range check in
// SetBlendMode has to follow the row count. Row 2 expects color already multiplied by alpha: at
// source alpha 0.25 the result is source + 0.75 * destination. Row 3 does that multiplication
// itself.
const BlendRow s_blendRows[6] = {
    {GL_ONE, GL_ONE},
    {GL_ONE, GL_ZERO},
    {GL_ONE, GL_ONE_MINUS_SRC_ALPHA},
    {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA},
    {GL_ZERO, GL_SRC_COLOR},
    {GL_DST_COLOR, GL_ONE_MINUS_SRC_ALPHA},
};

// Fields are summed one by one, so a counter added to the block needs a line here and in MaxBlock,
// or its results stay at zero.
void AddBlock(K3DRenderDevice::StatisticsBlock &to, const K3DRenderDevice::StatisticsBlock &from)
{
    to.drawCalls += from.drawCalls;
    to.instances += from.instances;
    to.vertices += from.vertices;
    to.transmittedVertices += from.transmittedVertices;
    to.transferredPixels += from.transferredPixels;
    to.shapesByCPU += from.shapesByCPU;
    to.shapeTime += from.shapeTime;
    to.frameTime += from.frameTime;
    to.renderContextSwitches += from.renderContextSwitches;
    to.shaderSwitches += from.shaderSwitches;
    to.materialSwitches += from.materialSwitches;
}

// Each field keeps its own peak, so the result can mix values from different frames.
void MaxBlock(K3DRenderDevice::StatisticsBlock &to, const K3DRenderDevice::StatisticsBlock &from)
{
    to.drawCalls = std::max(to.drawCalls, from.drawCalls);
    to.instances = std::max(to.instances, from.instances);
    to.vertices = std::max(to.vertices, from.vertices);
    to.transmittedVertices = std::max(to.transmittedVertices, from.transmittedVertices);
    to.transferredPixels = std::max(to.transferredPixels, from.transferredPixels);
    to.shapesByCPU = std::max(to.shapesByCPU, from.shapesByCPU);
    to.shapeTime = std::max(to.shapeTime, from.shapeTime);
    to.frameTime = std::max(to.frameTime, from.frameTime);
    to.renderContextSwitches = std::max(to.renderContextSwitches, from.renderContextSwitches);
    to.shaderSwitches = std::max(to.shaderSwitches, from.shaderSwitches);
    to.materialSwitches = std::max(to.materialSwitches, from.materialSwitches);
}

} // namespace

// Issues its state calls without consulting the shadow, which may not match GL yet, and records
// each value beside its call.
void KGLOpenGLContext::SetInitialState()
{
    glEnable(GL_BLEND);
    CheckGLError("glEnable(GL_BLEND)");
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    CheckGLError("glBlendFunc(GL_ONE,GL_ONE_MINUS_SRC_ALPHA)");
    // Index of the row in s_blendRows with the same two factors as the call above.
    m_state.blendMode = 2;
    glDisable(GL_ALPHA_TEST);
    CheckGLError("glDisable(GL_ALPHA_TEST)");
    m_state.alphaTest = 0;
    glEnable(GL_CULL_FACE);
    CheckGLError("glEnable(GL_CULL_FACE)");
    glCullFace(GL_BACK);
    CheckGLError("glCullFace(GL_BACK)");
    m_state.cullingOff = 0;
    m_state.cullBack = 1;
    glDisable(GL_DEPTH_TEST);
    CheckGLError("glDisable(GL_DEPTH_TEST)");
    glDepthMask(GL_FALSE);
    CheckGLError("glDepthMask(GL_FALSE)");
    m_state.depthMode = KGLOpenGLRenderState::depthOff;
    if (g_glMultitexture)
        glDisable(GL_MULTISAMPLE);
    m_state.multisample = 0;
    if (g_glBufferObject)
        GL::glActiveTexture(GL_TEXTURE0);
    CheckGLError("glActiveTexture(GL_TEXTURE0)");
}

// An index outside 0 to 5 leaves the mode as it was. Only the factors change here; blending itself
// was enabled by SetInitialState.
void KGLOpenGLContext::SetBlendMode(int32_t nIndex)
{
    if (nIndex < 0 || nIndex > 5)
        return;
    if (nIndex != m_state.blendMode)
    {
        glBlendFunc(s_blendRows[nIndex].source, s_blendRows[nIndex].destination);
        CheckGLError("glBlendFunc");
    }
    m_state.blendMode = nIndex;
}

// Mode 3 turns culling off, 1 culls back faces and 2 front faces; other values enable culling and
// leave the face as it was. Without a context there is no shadow to compare with, so the calls are
// always made.
void KGLOpenGLContext::SetCullMode(KGLOpenGLContext *pContext, int32_t nMode, bool bAlways)
{
    KGLOpenGLRenderState *pState = pContext != nullptr ? &pContext->m_state : nullptr;
    // A null pState forces bAll to true, and the tests below check bAll first, which keeps them
    // from reading through the null pointer.
    const bool bAll = bAlways || pState == nullptr;
    if (nMode == 3)
    {
        if (bAll || !pState->cullingOff)
        {
            glDisable(GL_CULL_FACE);
            CheckGLError("glDisable(GL_CULL_FACE)");
            if (pState != nullptr)
                pState->cullingOff = 1;
        }
        // The face record stays valid, because GL remembers the face while culling is off. Going
        // from 1 to 3 and back to 1 therefore costs only a glEnable at the end.
        return;
    }
    if (bAll || pState->cullingOff)
    {
        glEnable(GL_CULL_FACE);
        CheckGLError("glEnable(GL_CULL_FACE)");
        if (pState != nullptr)
            pState->cullingOff = 0;
    }
    if (nMode == 1 && (bAll || !pState->cullBack))
    {
        glCullFace(GL_BACK);
        CheckGLError("glCullFace(GL_BACK)");
        if (pState != nullptr)
            pState->cullBack = 1;
    }
    else if (nMode == 2 && (bAll || pState->cullBack))
    {
        glCullFace(GL_FRONT);
        CheckGLError("glCullFace(GL_FRONT)");
        if (pState != nullptr)
            pState->cullBack = 0;
    }
}

// Returns early when the shadow already holds the mode, unless bAlways is set or there is no
// context. Modes other than off and greater compare with GL_LEQUAL.
void KGLOpenGLContext::SetDepthMode(KGLOpenGLContext *pContext, uint32_t nMode, bool bAlways)
{
    KGLOpenGLRenderState *pState = pContext != nullptr ? &pContext->m_state : nullptr;
    if (!bAlways && pState != nullptr && pState->depthMode == nMode)
        return;
    if (nMode == KGLOpenGLRenderState::depthOff)
    {
        glDisable(GL_DEPTH_TEST);
        CheckGLError("glDisable(GL_DEPTH_TEST)");
        // Closing the mask also stops glClear from writing depth, so a depth clear has to open it
        // first, as SetRenderTarget does.
        glDepthMask(GL_FALSE);
        CheckGLError("glDepthMask(GL_FALSE)");
    }
    else
    {
        glEnable(GL_DEPTH_TEST);
        CheckGLError("glEnable(GL_DEPTH_TEST)");
        if (nMode == KGLOpenGLRenderState::depthGreater)
        {
            glDepthFunc(GL_GREATER);
            CheckGLError("glDepthFunc(GL_GREATER)");
        }
        else
        {
            glDepthFunc(GL_LEQUAL);
            CheckGLError("glDepthFunc(GL_LEQUAL)");
        }
        // Only this one mode writes depth; depthGreater and the remaining modes test without
        // changing the buffer.
        const bool bWrite = nMode == KGLOpenGLRenderState::depthLessEqualWrite;
        glDepthMask(bWrite ? GL_TRUE : GL_FALSE);
        CheckGLError(bWrite ? "glDepthMask(GL_TRUE)" : "glDepthMask(GL_FALSE)");
    }
    if (pState != nullptr)
        pState->depthMode = nMode;
}

// Kinds outside the known range, negative ones included, are drawn as points.
uint32_t KGLOpenGLContext::GetPrimitiveMode(int32_t nKind)
{
    // The render buffers' kinds: 0 and 1 points, 2 lines, 3 a line strip,
    // 4 triangles, 5 a triangle strip.
    switch (nKind)
    {
    case 2:
        return GL_LINES;
    case 3:
        return GL_LINE_STRIP;
    case 4:
        return GL_TRIANGLES;
    case 5:
        return GL_TRIANGLE_STRIP;
    default:
        return GL_POINTS;
    }
}

// Updates the record only and makes no GL call. A unit outside the table is ignored, and a null
// texture marks the unit as empty for GetTextureBinding.
void KGLOpenGLContext::SetTextureBinding(int32_t nUnit, KGLOpenGLTextureBuffer *pTexture, uint32_t target)
{
    if (nUnit < 0 || nUnit >= (int32_t)KGLOpenGLRenderState::TextureUnitCount)
        return;
    m_state.textureUnits[nUnit].pTexture = pTexture;
    m_state.textureUnits[nUnit].target = target;
}

// On false the caller's target is left unwritten, so it must not be read then. pTarget may be null
// when only the answer matters.
bool KGLOpenGLContext::GetTextureBinding(int32_t nUnit, uint32_t *pTarget) const
{
    if (nUnit < 0 || nUnit >= (int32_t)KGLOpenGLRenderState::TextureUnitCount)
        return false;
    const KGLOpenGLRenderState::TextureUnit &unit = m_state.textureUnits[nUnit];
    if (unit.pTexture == nullptr)
        return false;
    if (pTarget != nullptr)
        *pTarget = unit.target;
    return true;
}

// Null selects the default framebuffer. The call is not skipped for an unchanged pointer, so it
// also restores the binding after code such as BlitTo has bound framebuffers directly.
void KGLOpenGLContext::BindFrameBuffer(KGLOpenGLFrameBufferBinding *pFrameBuffer)
{
    if (g_glFrameBufferObject)
    {
        if (pFrameBuffer != nullptr)
        {
            GL::glBindFramebuffer(pFrameBuffer->GetFrameBufferTarget(), pFrameBuffer->GetFrameBufferName());
            CheckGLError("glBindFramebuffer()");
        }
        else
        {
            GL::glBindFramebuffer(GL_FRAMEBUFFER, 0);
            CheckGLError("glBindFramebuffer(GL_FRAMEBUFFER,0)");
        }
    }
    m_pCurrentFrameBuffer = pFrameBuffer;
}

// The previous program gets EndShader before the switch, and the new one gets BeginShader once it
// is in use. Passing the same program again repeats glUseProgram but calls neither hook.
void KGLOpenGLContext::UseProgram(KGLOpenGLShaderProgram *pProgram)
{
    if (g_glShader)
    {
        KGLOpenGLShaderProgram *pPrevious = m_pCurrentProgram;
        if (pPrevious != nullptr && pPrevious != pProgram)
            pPrevious->EndShader();
        if (pProgram != nullptr)
        {
            GL::glUseProgram(pProgram->GetProgramName());
            CheckGLError("glUseProgram");
            if (pProgram != pPrevious)
                pProgram->BeginShader();
        }
        else
        {
            GL::glUseProgram(0);
            CheckGLError("glUseProgram(0)");
        }
    }
    m_pCurrentProgram = pProgram;
}

// The pixels belong to the context, and every image handed out shares them: a later call may
// overwrite or free what an earlier image points to. The size fields are filled even when no
// pixels can be supplied, so callers have to test ptrBuffer.
void KGLOpenGLContext::GetScratchImage(KGLImageBuffer &image, uint32_t format, uint32_t nBitsPerPixel, int32_t width,
                                       int32_t height)
{
    const int32_t nBytesPerPixel = (int32_t)(nBitsPerPixel / 8);
    // The product is formed in 64 bits so that large dimensions reach the limit check below
    // instead of wrapping in 32 bits.
    const int64_t nPitch = (int64_t)width * nBytesPerPixel;
    const int64_t nNeeded = nPitch * height;
    image.format = format;
    image.depth = nBitsPerPixel;
    image.width = width;
    image.height = height;
    image.pitchPixel = nBytesPerPixel;
    image.pitchLine = (int32_t)nPitch;
    // Sizes beyond what a buffer may hold leave the image without pixels
    // rather than a buffer too small for it.
    if (nNeeded < 0 || nNeeded > (int64_t)kglMaxImageBytes)
    {
        image.ptrBuffer = nullptr;
        return;
    }
    // Capacity doubles from 65536: a 300 by 300 image at 32 bits needs 360000 bytes and gets
    // 524288. Smaller requests reuse the buffer with its old contents, since only a new allocation
    // is zeroed.
    if (m_nScratchCapacity < (uint32_t)nNeeded)
    {
        uint32_t nCapacity = 65536;
        while (nCapacity < (uint32_t)nNeeded)
            nCapacity *= 2;
        delete[] m_pScratch;
        // If the allocation fails, capacity 0 goes with the null pointer, so the next request that
        // needs any bytes tries again.
        m_nScratchCapacity = 0;
        m_pScratch = new (std::nothrow) uint8_t[(nCapacity + 7) & ~7u];
        if (m_pScratch != nullptr)
        {
            memset(m_pScratch, 0, (nCapacity + 7) & ~7u);
            m_nScratchCapacity = nCapacity;
        }
    }
    m_nScratchSize = m_pScratch != nullptr ? (uint32_t)nNeeded : 0;
    image.ptrBuffer = m_pScratch;
}

// A negative count lowers the current total but not the peak. After +100, -40 and +20 the total is
// 80 and the peak 100.
void KGLOpenGLContext::AddTextureBytes(int32_t nBytes)
{
    m_nTextureBytes += nBytes;
    m_nTextureBytesPeak = std::max(m_nTextureBytesPeak, m_nTextureBytes);
}

// Works as AddTextureBytes does, with separate totals for vertex data.
void KGLOpenGLContext::AddVertexBytes(int32_t nBytes)
{
    m_nVertexBytes += nBytes;
    m_nVertexBytesPeak = std::max(m_nVertexBytesPeak, m_nVertexBytes);
}

// Clears the shadow together with both GL bindings, so that it does not go on naming a buffer that
// is no longer bound.
void KGLOpenGLContext::UnbindVertexBuffer()
{
    GL::glBindBuffer(GL_ARRAY_BUFFER, 0);
    CheckGLError("glBindBuffer(GL_ARRAY_BUFFER,0)");
    GL::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    CheckGLError("glBindBuffer(GL_ELEMENT_ARRAY_BUFFER,0)");
    m_state.vertexBufferBound = 0;
    m_state.pBoundVertexBuffer = nullptr;
}

// Has to run before each frame, because EndFrameStatistics leaves the counters as they are and a
// second call to it would add the same values again.
void KGLOpenGLContext::BeginFrameStatistics()
{
    memset(&m_statCurrent, 0, sizeof(m_statCurrent));
    m_timerFrame.SetTime(0);
}

void KGLOpenGLContext::EndFrameStatistics()
{
    // The time must be stored before the two calls below, which copy it into the maximum and the
    // total.
    m_statCurrent.frameTime = m_timerFrame.GetTimeAsDouble();
    MaxBlock(m_statMaximum, m_statCurrent);
    AddBlock(m_statTotal, m_statCurrent);
    ++m_nFrameCount;
}

// Fills the given structure, or writes per-frame averages to the trace when it is null. Both ways
// start a new period by clearing maxima, totals and the frame count; the byte totals and their
// peaks carry on.
void KGLOpenGLContext::ReportStatistics(Statistics *pStatistics)
{
    if (pStatistics != nullptr)
    {
        pStatistics->frameCount = m_nFrameCount;
        pStatistics->periodSeconds = m_timerPeriod.GetTimeAsDouble() / 1000.0;
        pStatistics->maximum = m_statMaximum;
        pStatistics->total = m_statTotal;
        pStatistics->textureBytes = m_nTextureBytes;
        pStatistics->textureBytesPeak = m_nTextureBytesPeak;
        pStatistics->vertexBytes = m_nVertexBytes;
        pStatistics->vertexBytesPeak = m_nVertexBytesPeak;
    }
    else
    {
        // Avoids a division by zero when no frame has ended. With 4 frames and 10 draw calls the
        // scale is 0.25 and the average 2.5.
        const double rScale = m_nFrameCount != 0 ? 1.0 / m_nFrameCount : 1.0;
        const StatisticsBlock &t = m_statTotal;
        const StatisticsBlock &m = m_statMaximum;
        // The arguments must keep the order and types of the format: each average is a double
        // through rScale, and the maximum of the same counter follows it.
        KSystem::Trace("OpenGL log during %d frames;\n"
                       "  draw call:              %.1f (max %d) [count/frame]\n"
                       "  instance count:         %.1f (max %d) [count/frame]\n"
                       "  transmit vertex:        %.1f (max %d) [count/frame]\n"
                       "  switch render context:  %.1f (max %d) [count/frame]\n"
                       "  switch shader:          %.1f (max %d) [count/frame]\n"
                       "  switch material:        %.1f (max %d) [count/frame]\n"
                       "  shape processed by CPU: %.1f (max %d) [count/frame]\n"
                       "  shape processed time:   %.1f (max %f) [ms]\n",
                       m_nFrameCount, t.drawCalls * rScale, m.drawCalls, t.instances * rScale, m.instances,
                       t.transmittedVertices * rScale, m.transmittedVertices, t.renderContextSwitches * rScale,
                       m.renderContextSwitches, t.shaderSwitches * rScale, m.shaderSwitches,
                       t.materialSwitches * rScale, m.materialSwitches, t.shapesByCPU * rScale, m.shapesByCPU,
                       t.shapeTime * rScale, m.shapeTime);
    }
    memset(&m_statMaximum, 0, sizeof(m_statMaximum));
    memset(&m_statTotal, 0, sizeof(m_statTotal));
    m_nFrameCount = 0;
    m_timerPeriod.SetTime(0);
}

} // namespace KovaraGL
