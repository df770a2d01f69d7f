// Frame buffers over texture buffers on a live context: detaching, pending
// clears, render-buffer repair, several targets, blits and multisample
// resolves, the picture round trip and the depth read-back.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_frame_buffer.h"
#include "common/kovaragl/opengl/kgl_opengl_texture_buffer.h"
#include "common/kovaragl/opengl/kgl_opengl_view_state.h"
#include "tests/kovaragl_opengl/gl_test_context.h"
#include "tests/kovaragl_opengl/gl_texture_support.h"
#include "tests/support/trace_capture.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <memory>

using namespace KovaraGL;
using GLTest::BufferPtr;
using GLTest::MakeBuffer;
using GLTest::RunSync;
using Resource = KGLOpenGLTextureBuffer::GLResource;
using nolvix_test::TraceCapture;

namespace {

// Asks about the frame buffer bound for drawing, so the frame under test has to be bound first.
// GL_NONE means nothing is attached at that point.
GLint AttachmentType(GLenum attachment)
{
    // A failing GL query leaves its output untouched. Starting at -1 keeps such a failure from
    // passing as GL_NONE, which is 0.
    GLint value = -1;
    GL::glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, attachment, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                                              &value);
    return value;
}

// The RGBA bytes of the bound read frame buffer's pixel.
void ReadRGBA(int32_t x, int32_t y, uint8_t *pRGBA)
{
    // Writes exactly four bytes to pRGBA. y counts rows as GL does, from the bottom of the frame
    // buffer.
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pRGBA);
}

// A colour texture buffer with storage on the context.
struct Target
{
    // Declared before texture, so it is built first and destroyed last: the texture buffer goes
    // away while its image still exists.
    BufferPtr image;
    KGLOpenGLTextureBuffer texture;
    Target(KGLOpenGLContext &context, int32_t size, uint32_t format = formatRGB, uint64_t flags = 0)
        : image(MakeBuffer(format, 32, size, size, flags))
    {
        texture.CommitBuffer(&context, image.get(), 0);
    }
    Resource *Record(KGLOpenGLContext &context) { return texture.GetResource(&context); }
};

// Draws the bound 2D texture over the whole target with nearest filtering.
void DrawTexturedQuad(GLuint texture, int32_t size)
{
    // With the viewport at the target's size and both matrices at identity, vertices from -1 to 1
    // span the target exactly. For a texture of the same size each pixel centre falls on a texel
    // centre: pixel 3 of 8 samples at 3.5/8.
    glViewport(0, 0, size, size);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // Blending would mix the texel with the old pixel by its alpha, and culling or the depth test
    // could drop the quad.
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, texture);
    // GL's default minifying filter expects mipmaps, and a texture without them would count as
    // incomplete and not be sampled. Both filter settings stay on the texture object after the
    // draw.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // GL_REPLACE passes the texel through, so the current GL colour has no influence on the
    // result.
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glBegin(GL_QUADS);
    // Texture coordinate (0, 0) goes to the lower left corner, so texture row 0 lands in the
    // bottom row, the first one glReadPixels returns.
    glTexCoord2f(0, 0);
    glVertex2f(-1, -1);
    glTexCoord2f(1, 0);
    glVertex2f(1, -1);
    glTexCoord2f(1, 1);
    glVertex2f(1, 1);
    glTexCoord2f(0, 1);
    glVertex2f(-1, 1);
    glEnd();
    glBindTexture(GL_TEXTURE_2D, 0);
    glDisable(GL_TEXTURE_2D);
    // Blending and culling are switched on whatever they were before. The depth test stays off.
    glEnable(GL_BLEND);
    glEnable(GL_CULL_FACE);
}

} // namespace

// One frame object serves all four blocks, so each block also checks the change from the
// attachments the block before it left behind.
TEST(GLFrameBuffer, DetachClearRepairAndSeveralTargets)
{
    KGLWin32OpenGLContext context;
    GLTEST_START_OR_SKIP(context);
    // A failing ASSERT returns from this lambda alone, not from the test body. The same holds for
    // GTEST_SKIP in the tests below.
    RunSync(context, [&] {
        KGLOpenGLFrameBuffer frame;
        // (null, null): both detached, draw buffer 0, no status asked.
        {
            TraceCapture trace;
            frame.SetRenderTarget(nullptr, nullptr);
            // Name 0 is the default frame buffer, which has no GL_COLOR_ATTACHMENT0 to ask about,
            // so the attachment queries below need a real name.
            ASSERT_NE(0u, frame.GetFrameBufferName());
            EXPECT_EQ(&context, frame.GetContext());
            EXPECT_EQ(
                frame.GetFrameBufferName(), (uint32_t)[] {
                    GLint n = 0;
                    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &n);
                    return n;
                }());
            EXPECT_EQ(GL_NONE, AttachmentType(GL_COLOR_ATTACHMENT0));
            EXPECT_EQ(GL_NONE, AttachmentType(GL_DEPTH_ATTACHMENT));
            GLint drawBuffer = 0;
            glGetIntegerv(GL_DRAW_BUFFER0, &drawBuffer);
            EXPECT_EQ(GL_COLOR_ATTACHMENT0, drawBuffer);
            // A frame buffer with no attachments is incomplete, so a status check here would
            // report an error for a state that was asked for.
            EXPECT_EQ(std::string::npos, trace.Text().find("glCheckFramebufferStatus")) << trace.Text();
        }
        // A pending clear of 0x80FF0000 clears to (1, 0, 0, 128/255).
        {
            Target color(context, 4);
            // The colour is alpha, red, green, blue from the top byte down. The call only records
            // the clear; SetRenderTarget carries it out and resets m_bClearPending.
            color.texture.InvalidateBuffer(color.image.get(), (int)0x80FF0000u);
            frame.SetRenderTarget(&color.texture, nullptr);
            EXPECT_EQ(0, color.Record(context)->m_bClearPending);
            uint8_t rgba[4] = {};
            ReadRGBA(1, 2, rgba);
            EXPECT_EQ(255, rgba[0]);
            EXPECT_EQ(0, rgba[1]);
            EXPECT_EQ(0, rgba[2]);
            EXPECT_EQ(128, rgba[3]);
        }
        // A depth record with neither a texture nor a render buffer gets a
        // depth render buffer, attached and checked again.
        {
            Target depth(context, 16, formatZ);
            // Removing the texture from the committed record leaves nothing to attach as depth,
            // which forces the repair path.
            depth.Record(context)->DeleteTexture();
            ASSERT_EQ(0u, depth.Record(context)->m_nTexture);
            // Started after the deletion, so the captured text comes from SetRenderTarget alone.
            TraceCapture trace;
            frame.SetRenderTarget(nullptr, &depth.texture);
            EXPECT_NE(std::string::npos, trace.Text().find("re-create OpenGL renderbuffer for depth.\n"))
                << trace.Text();
            EXPECT_NE(0u, depth.Record(context)->m_nRenderBuffer);
            EXPECT_EQ(GL_RENDERBUFFER, AttachmentType(GL_DEPTH_ATTACHMENT));
            // Detaches the depth buffer while it still exists; it is destroyed at the end of this
            // block.
            frame.SetRenderTarget(nullptr, nullptr);
        }
        // Three extra targets, then two: attachment 3 is detached.
        {
            Target base(context, 8), t1(context, 8), t2(context, 8), t3(context, 8);
            frame.SetRenderTarget(&base.texture, nullptr);
            KGLOpenGLTextureBuffer *three[] = {&t1.texture, &t2.texture, &t3.texture};
            // The base target keeps attachment 0 and the extra ones follow from 1, so three extras
            // give 1 + 3 = 4 draw buffers and the last sits at attachment 3.
            frame.SetRenderTargets(three, 3);
            EXPECT_EQ(4u, frame.GetDrawBuffers().GetLength());
            EXPECT_EQ(GL_TEXTURE, AttachmentType(GL_COLOR_ATTACHMENT3));
            frame.SetRenderTargets(three, 2);
            EXPECT_EQ(GL_TEXTURE, AttachmentType(GL_COLOR_ATTACHMENT1));
            EXPECT_EQ(GL_TEXTURE, AttachmentType(GL_COLOR_ATTACHMENT2));
            EXPECT_EQ(GL_NONE, AttachmentType(GL_COLOR_ATTACHMENT3));
            frame.ResetRenderTarget();
            EXPECT_EQ(0u, frame.GetDrawBuffers().GetLength());
            // Starts at -1 because 0 is the expected answer and must come from the query.
            GLint n = -1;
            glGetIntegerv(GL_FRAMEBUFFER_BINDING, &n);
            EXPECT_EQ(0, n);
            EXPECT_EQ(nullptr, context.GetCurrentFrameBuffer());
        }
    });
}

TEST(GLFrameBuffer, BlitKeepsStateAndResolvesMultisample)
{
    KGLWin32OpenGLContext context;
    GLTEST_START_OR_SKIP(context);
    RunSync(context, [&] {
        Target plain(context, 8);
        KGLOpenGLFrameBuffer destination;
        // Attaching the plain texture first gives the destination a name and storage for the blit
        // to write to.
        destination.SetRenderTarget(&plain.texture, nullptr);

        BufferPtr msImage = MakeBuffer(formatRGB, 32, 8, 8, kglbfMultisample);
        // Set before CommitBuffer, which is where the texture buffer gets to see the image.
        msImage->countFrame = 4;
        KGLOpenGLTextureBuffer msTexture;
        msTexture.CommitBuffer(&context, msImage.get(), 0);
        Resource *pMs = msTexture.GetResource(&context);
        if (!context.HasMultisample())
            GTEST_SKIP() << "no multisample textures";
        EXPECT_EQ(1, pMs->m_bMultisample);
        EXPECT_EQ((uint32_t)GL_TEXTURE_2D_MULTISAMPLE, pMs->m_target);

        KGLOpenGLFrameBuffer source;
        // 0xFF2040C0 is red 0x20, green 0x40, blue 0xC0. The clear gives all samples of a pixel
        // the same colour, so the resolve must return these bytes exactly, without rounding.
        msTexture.InvalidateBuffer(msImage.get(), (int)0xFF2040C0u);
        source.SetRenderTarget(&msTexture, nullptr);
        EXPECT_TRUE(source.IsMultisample());
        // The context's own record and the driver's state are checked separately, since the two
        // have to agree.
        EXPECT_EQ(1, context.GetRenderState().multisample);
        EXPECT_TRUE(glIsEnabled(GL_MULTISAMPLE));
        // glReadPixels cannot read a multisample frame buffer, so the samples are resolved by a
        // blit into the plain one. A resolving blit needs source and destination rectangles of
        // equal size, here 8 x 8 each.
        source.BlitTo(destination.GetFrameBufferName(), 0, 0, 8, 8, 0, 0, 8, 8);
        EXPECT_TRUE(glIsEnabled(GL_MULTISAMPLE));
        GLint n = 0;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &n);
        EXPECT_EQ(source.GetFrameBufferName(), (uint32_t)n);

        // The blit left the source bound, so the destination is attached again to become the frame
        // buffer that ReadRGBA reads.
        destination.SetRenderTarget(&plain.texture, nullptr);
        uint8_t rgba[4] = {};
        ReadRGBA(3, 5, rgba);
        EXPECT_EQ(0x20, rgba[0]);
        EXPECT_EQ(0x40, rgba[1]);
        EXPECT_EQ(0xC0, rgba[2]);
        EXPECT_EQ(0xFF, rgba[3]);
        destination.ResetRenderTarget();
    });
}

TEST(GLFrameBuffer, PictureRoundTripAndSubImagePlacement)
{
    KGLWin32OpenGLContext context;
    GLTEST_START_OR_SKIP(context);
    RunSync(context, [&] {
        // release() gives up the BufferPtr's ownership, so the picture is the one owner of the
        // pixels.
        KGLSmartImage picture(MakeBuffer(formatRGB, 32, 8, 8).release());
        KGLImageBuffer *pPixels = picture.GetImageBuffer();
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 8; ++x)
            {
                // Byte 0 grows with the column and byte 1 with the row, both up to 210, while byte
                // 2 falls from 200 to 151. Nothing wraps, and a flip or a swap of bytes shows:
                // pixel (1, 0) is 30, 0, 200.
                uint8_t *p = pPixels->ptrBuffer + y * pPixels->pitchLine + x * 4;
                p[0] = (uint8_t)(x * 30);
                p[1] = (uint8_t)(y * 30);
                p[2] = (uint8_t)(200 - x * y);
                p[3] = 255;
            }
        KGLImageRect placement;
        KGLOpenGLTextureBuffer *pTexture = KGLOpenGLTextureBuffer::GetTextureBuffer(&context, &picture, &placement);
        ASSERT_NE(nullptr, pTexture);
        Resource *pRecord = KGLOpenGLTextureBuffer::GetTextureResource(&context, &picture, nullptr);
        ASSERT_NE(nullptr, pRecord);
        ASSERT_NE(0u, pRecord->m_nTexture);

        // A view finds its parent's texture and its place in it.
        KGLImageRect viewRect(2, 4, 4, 2);
        // The view is owned here and, being declared after the picture, is destroyed before it.
        std::unique_ptr<KGLImageObject> pView(picture.NewReference(&viewRect, -1, 0));
        ASSERT_TRUE(pView);
        KGLImageRect found;
        // The same pointer as for the picture shows that the view shares its parent's texture
        // instead of getting one of its own.
        EXPECT_EQ(pTexture, KGLOpenGLTextureBuffer::GetTextureBuffer(&context, pView.get(), &found));
        EXPECT_EQ(2, found.x);
        EXPECT_EQ(4, found.y);
        EXPECT_EQ(4, found.w);
        EXPECT_EQ(2, found.h);

        // Drawn on a full-target quad into a frame buffer, read back equal.
        for (uint32_t format : {formatRGB, formatBGR})
        {
            Target target(context, 8, format);
            KGLOpenGLFrameBuffer frame;
            frame.SetRenderTarget(&target.texture, nullptr);
            DrawTexturedQuad(pRecord->m_nTexture, 8);
            // Clears the memory copy, so the bytes compared below can only come from the
            // read-back.
            memset(target.image->ptrBuffer, 0, (size_t)target.image->pitchLine * 8);
            EXPECT_EQ(0, target.texture.ReadFrameBuffer(target.image.get()));
            for (int32_t y = 0; y < 8; ++y)
                for (int32_t x = 0; x < 8; ++x)
                {
                    const uint8_t *s = pPixels->ptrBuffer + y * pPixels->pitchLine + x * 4;
                    const uint8_t *d = target.image->ptrBuffer + y * target.image->pitchLine + x * 4;
                    // Code 1 keeps the bytes; code 3 holds them red first.
                    const bool bSwap = format == formatBGR;
                    // Pixel (1, 0), stored as 30, 0, 200, is expected unchanged for formatRGB and
                    // as 200, 0, 30 for formatBGR.
                    ASSERT_EQ(s[bSwap ? 2 : 0], d[0]) << x << "," << y;
                    ASSERT_EQ(s[1], d[1]);
                    ASSERT_EQ(s[bSwap ? 0 : 2], d[2]);
                    ASSERT_EQ(255, d[3]);
                }
            frame.ResetRenderTarget();
        }
    });
}

TEST(GLFrameBuffer, DepthCommittedFromViewDepthsReadsThemBack)
{
    KGLWin32OpenGLContext context;
    GLTEST_START_OR_SKIP(context);
    RunSync(context, [&] {
        if (!context.HasDepthTexture())
            GTEST_SKIP() << "no depth textures";
        KGLOpenGLViewState view;
        view.SetWindowSize(16, 16);
        view.SetContentSize(16, 16);
        view.SetDepthRange(1.0f, 100.0f);
        view.SetPerspectiveProjection(nullptr, 8.0, 8.0, 16.0, 1.0);
        // Neither the commit nor the read-back is passed a view, so this one has to be the
        // context's current view before they run.
        ASSERT_EQ(&view, context.GetViewState());

        Target color(context, 16);
        BufferPtr depthImage = MakeBuffer(formatZ, 32, 16, 16);
        // View depths whose depth values lie inside the depth buffer's range.
        float expected[256];
        int nUsable = 0;
        for (int i = 0; i < 256; ++i)
        {
            // Runs from 1.0 to 1 + 255 * 0.38 = 97.9, within the view's depth range of 1 to 100.
            expected[i] = 1.0f + (float)i * 0.38f;
            const float depth = view.ViewToDepth(expected[i]);
            if (depth > 0.0f && depth < 1.0f)
                ++nUsable;
            else
                expected[i] = -1.0f;
            // Entry i goes to row i / 16, column i % 16: entry 37 is row 2, column 5. An entry
            // marked -1 is written as well, but the comparison skips it.
            memcpy(depthImage->ptrBuffer + (i / 16) * depthImage->pitchLine + (i % 16) * 4, &expected[i], 4);
        }
        // More than half of the entries must take part, or the test could pass by skipping nearly
        // all of them.
        ASSERT_GT(nUsable, 128);
        KGLOpenGLTextureBuffer depthTexture;
        EXPECT_EQ(0, depthTexture.CommitBuffer(&context, depthImage.get(), 0));
        ASSERT_NE(0u, depthTexture.GetResource(&context)->m_nTexture);
        KGLOpenGLFrameBuffer frame;
        frame.SetRenderTarget(&color.texture, &depthTexture);
        EXPECT_EQ(0, depthTexture.ReadFrameBuffer(depthImage.get()));
        for (int i = 0; i < 256; ++i)
        {
            float value;
            memcpy(&value, depthImage->ptrBuffer + (i / 16) * depthImage->pitchLine + (i % 16) * 4, 4);
            if (expected[i] > 0.0f)
            {
                // The tolerance grows with the distance, because a perspective depth buffer
                // resolves far depths more coarsely: 0.01 at depth 50.
                ASSERT_NEAR(expected[i], value, expected[i] * 2e-4f) << i;
            }
        }
        frame.ResetRenderTarget();
        // The view lives in this lambda and the context outside it, so the context must let go of
        // the view before it is destroyed.
        context.SetViewState(nullptr);
    });
}

TEST(GLFrameBuffer, ReadBackOfALayerStaysInItsRows)
{
    KGLWin32OpenGLContext context;
    GLTEST_START_OR_SKIP(context);
    RunSync(context, [&] {
        // The target is larger than a layer, so a read of more rows would
        // write them.
        Target color(context, 32);
        // In formatRGB memory blue comes first, so 0xFF102030 is read back as the bytes 0x30,
        // 0x20, 0x10, 0xFF.
        color.texture.InvalidateBuffer(color.image.get(), (int)0xFF102030u);
        KGLOpenGLFrameBuffer frame;
        frame.SetRenderTarget(&color.texture, nullptr);
        // Three 8 x 8 layers one below the other; the view reads layer 1.
        BufferPtr layers = MakeBuffer(formatRGB, 32, 8, 24, kglbfTextureArray | (1ull << 32));
        layers->countFrame = 3;
        // With 8 rows to a layer, layer n starts at row n * 8. Layer 1 covers rows 8 to 15, and
        // three layers fill the 24 rows.
        layers->sizeFrame[1] = 8;
        // 0xAB is none of the clear colour's bytes, so a row that was not written can be told from
        // one that was.
        memset(layers->ptrBuffer, 0xAB, (size_t)layers->pitchLine * 24);
        KGLOpenGLTextureBuffer reader;
        // The reader was never committed or attached: the pixels come from the frame buffer that
        // is bound, and the image alone says where they go.
        EXPECT_EQ(0, reader.ReadFrameBuffer(layers.get()));
        for (int32_t y = 0; y < 24; ++y)
        {
            // Checks the first pixel of each row. Rows 7 and 16 are the neighbours that a read
            // starting too early or running too long would overwrite first.
            const uint8_t *p = layers->ptrBuffer + y * layers->pitchLine;
            if (y >= 8 && y < 16)
            {
                EXPECT_EQ(0x30, p[0]) << y;
                EXPECT_EQ(0x10, p[2]) << y;
            }
            else
                EXPECT_EQ(0xAB, p[0]) << y;
        }
        frame.ResetRenderTarget();
    });
}
