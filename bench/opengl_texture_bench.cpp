// Texture transfers of the OpenGL texture buffer, each against the raw call
// moving the same bytes in the same run:
// - UploadBands of a 2048 x 2048 image, whole and spread over 16 budgeted
//   commits, against one glTexSubImage2D of the image (aim: at least 0.8
//   whole, 0.6 budgeted);
// - ReadFrameBuffer of a 1024 x 1024 frame-buffer texture against one
//   glReadPixels into the same memory (aim: at least 0.8).
// The ratios are reference time / measured time.  The depth conversion's
// benchmark is opengl_view_state_bench.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "bench/bench_timing.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_frame_buffer.h"
#include "common/kovaragl/opengl/kgl_opengl_texture_buffer.h"
#include "tests/kovaragl_opengl/gl_test_context.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cstdio>

using namespace KovaraGL;

namespace {

// A square image of patterned BGRA bytes committed as a texture.
struct CommittedImage
{
    KGLImageBuffer *pImage = nullptr;
    KGLOpenGLTextureBuffer texture;

    CommittedImage(KGLOpenGLContext &context, int32_t size)
    {
        KGLImageInfo info;
        info.format = formatRGB;
        info.depth = 32;
        info.width = size;
        info.height = size;
        pImage = kglCreateImageBuffer(&info, 0, 0);
        if (pImage == nullptr)
            return;
        for (int64_t i = 0; i < (int64_t)pImage->pitchLine * size; ++i)
            pImage->ptrBuffer[i] = (uint8_t)(i * 7);
        texture.CommitBuffer(&context, pImage, 0);
    }
    ~CommittedImage() { kglReleaseImageBuffer(pImage); }
};

void Upload(KGLOpenGLContext &context)
{
    const int32_t size = 2048;
    CommittedImage committed(context, size);
    KGLImageBuffer *pImage = committed.pImage;
    if (pImage == nullptr)
        return;
    KGLOpenGLTextureBuffer &texture = committed.texture;
    KGLOpenGLTextureBuffer::GLResource *pRecord = texture.GetResource(&context);
    const double raw = BestOf(5, [&] {
        glBindTexture(GL_TEXTURE_2D, pRecord->m_nTexture);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, size, size, GL_BGRA, GL_UNSIGNED_BYTE, pImage->ptrBuffer);
        glBindTexture(GL_TEXTURE_2D, 0);
        glFinish();
    });
    const double whole = BestOf(5, [&] {
        texture.InvalidateRect(pImage, nullptr);
        texture.CommitBuffer(&context, pImage, 0);
        glFinish();
    });
    int nCommits = 0;
    const double budgeted = BestOf(5, [&] {
        texture.InvalidateRect(pImage, nullptr);
        nCommits = 1;
        while (texture.CommitBuffer(&context, pImage, size * size / 16) == 6)
            ++nCommits;
        glFinish();
    });
    printf("UploadBands 2048x2048: raw glTexSubImage2D %.2f ms, whole %.2f ms (ratio %.2f, aim >= 0.8), "
           "%d budgeted commits %.2f ms (ratio %.2f, aim >= 0.6)\n",
           raw * 1e3, whole * 1e3, raw / whole, nCommits, budgeted * 1e3, raw / budgeted);
}

void ReadBack(KGLOpenGLContext &context)
{
    const int32_t size = 1024;
    CommittedImage committed(context, size);
    KGLImageBuffer *pImage = committed.pImage;
    if (pImage == nullptr)
        return;
    KGLOpenGLTextureBuffer &texture = committed.texture;
    KGLOpenGLFrameBuffer frame;
    frame.SetRenderTarget(&texture, nullptr);
    glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    const double raw = BestOf(5, [&] {
        glFlush();
        glReadPixels(0, 0, size, size, GL_BGRA, GL_UNSIGNED_BYTE, pImage->ptrBuffer);
    });
    const double engine = BestOf(5, [&] { texture.ReadFrameBuffer(pImage); });
    printf("ReadFrameBuffer 1024x1024: raw glReadPixels %.2f ms, ReadFrameBuffer %.2f ms (ratio %.2f, aim >= 0.8)\n",
           raw * 1e3, engine * 1e3, raw / engine);
    frame.ResetRenderTarget();
}

} // namespace

int main()
{
    KGLWin32OpenGLContext context;
    if (context.Start(nullptr) != 0)
    {
        printf("no OpenGL context: %s\n", context.GetFailure() != nullptr ? context.GetFailure() : "?");
        return 1;
    }
    GLTest::RunSync(context, [&] {
        Upload(context);
        ReadBack(context);
    });
    context.Stop();
    return 0;
}
