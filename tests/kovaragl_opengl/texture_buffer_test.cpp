// Texture buffers on live OpenGL contexts: per-context records and their
// deferred destruction, format descriptors, storage, budgeted uploads,
// read-back and frame buffers.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_frame_buffer.h"
#include "common/kovaragl/opengl/kgl_opengl_resource.h"
#include "common/kovaragl/opengl/kgl_opengl_texture_buffer.h"
#include "common/kovaragl/opengl/kgl_opengl_view_state.h"
#include "tests/kovaragl_opengl/gl_test_context.h"
#include "tests/kovaragl_opengl/gl_texture_support.h"
#include "tests/support/trace_capture.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace KovaraGL;
using GLTest::BufferPtr;
using GLTest::MakeBuffer;
using GLTest::RunSync;
using Resource = KGLOpenGLTextureBuffer::GLResource;
using nolvix_test::TraceCapture;

namespace {

// A live context; optionally without non-power-of-two textures.
class LiveContext : public KGLWin32OpenGLContext
{
public:
    // InitializeContext reads this, so a test must set it before it starts the context; setting it
    // later has no effect on a running one.
    bool m_bLackNonPowerOfTwo = false;
    void InitializeContext() override
    {
        // The base call comes first so that the value it leaves in m_bNonPowerOfTwo can be
        // overridden. The switch can only take the ability away, so a driver without it stays
        // without it.
        KGLWin32OpenGLContext::InitializeContext();
        if (m_bLackNonPowerOfTwo)
            m_bNonPowerOfTwo = false;
    }
};

// A context object with no thread of its own (it refuses every post).
class PlainContext : public KGLOpenGLContext
{
public:
    bool IsImmediateCommit() override { return true; }
    // With no thread there is nothing to wait for, so it reports success at once, whatever the
    // timeout.
    int WaitUntilAsyncAllProcedures(int64_t) override { return 0; }
};

// Fills a 32-bit buffer with a pattern of distinct opaque pixels.
void FillPattern(KGLImageBuffer &b)
{
    for (int32_t y = 0; y < b.height; ++y)
        for (int32_t x = 0; x < b.width; ++x)
        {
            // Rows are stepped by pitchLine and not by width * 4, since a buffer's rows may be
            // padded. The 64-bit product keeps the offset from overflowing.
            uint8_t *p = b.ptrBuffer + (int64_t)y * b.pitchLine + x * 4;
            // The factors 29 and 17 are odd, so the first two bytes do not repeat within 256
            // columns or 256 rows even though they wrap. Pixel (2, 1) becomes 61, 22, 33, 255; in
            // column 9 the first byte is 264, stored as 8.
            p[0] = (uint8_t)(x * 29 + 3);
            p[1] = (uint8_t)(y * 17 + 5);
            p[2] = (uint8_t)((x ^ y) * 11);
            p[3] = 255;
        }
}

// The figure is a running total, so the tests take it before and after a commit and compare the
// difference. It is read inside RunSync, on the context's thread, between the commits it measures.
int32_t TransferredPixels(KGLOpenGLContext &context)
{
    return context.GetCurrentStatistics().transferredPixels;
}

GLint TexLevelParameter(GLenum target, GLuint texture, GLint level, GLenum name)
{
    // OpenGL leaves the variable alone when it refuses the query, so -1 comes back then and
    // matches no expected size. The context must be current on the calling thread.
    GLint value = -1;
    glBindTexture(target, texture);
    glGetTexLevelParameteriv(target, level, name, &value);
    // The target is left with no texture bound, not with the one bound before, so a caller that
    // goes on working with its texture has to bind it again.
    glBindTexture(target, 0);
    return value;
}

// Counts the records a device's chain holds.
int ChainLength(K3DRenderDevice &device)
{
    // Counting starts behind the first entry, which serves as the head of the chain, so a device
    // without records gives 0.
    int n = 0;
    for (K3DRenderDevice::Notify *p = device.GetFirstNotify()->GetNext(); p != nullptr; p = p->GetNext())
        ++n;
    return n;
}

} // namespace

//
// Format descriptor
//

TEST(GLTextureFormat, DescriptorTable)
{
    struct Row
    {
        uint32_t format;
        uint64_t flags;
        int32_t width, height;
        int result;
        uint32_t internalFormat, pixelFormat, pixelType;
    };
    // Compression is taken only when both sides are multiples of four: 16 x 12 passes, while 18 x
    // 16 and 16 x 14 fall back to the plain format without an error. The unknown code 0x77 returns
    // 1 but still fills in the GL_BGRA description, so the output fields are checked in that row
    // too.
    const Row rows[] = {
        {formatRGB, 0, 16, 16, 0, GL_BGRA, GL_BGRA, GL_UNSIGNED_BYTE},
        {formatRGB, kglbfCompressed, 16, 16, 0, GL_COMPRESSED_RGBA, GL_BGRA, GL_UNSIGNED_BYTE},
        {formatRGB, kglbfCompressed, 18, 16, 0, GL_BGRA, GL_BGRA, GL_UNSIGNED_BYTE},
        {formatGray, 0, 16, 16, 0, GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE},
        {formatBGR, 0, 16, 16, 0, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE},
        {formatBGR, kglbfCompressed, 16, 12, 0, GL_COMPRESSED_RGBA, GL_RGBA, GL_UNSIGNED_BYTE},
        {formatBGR, kglbfCompressed, 16, 14, 0, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE},
        {0x1103, 0, 16, 16, 0, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, GL_UNSIGNED_BYTE},
        {0x1103 | formatFlagAlpha, 0, 16, 16, 0, GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, GL_COMPRESSED_RGBA_S3TC_DXT1_EXT,
         GL_UNSIGNED_BYTE},
        {formatZ, 0, 16, 16, 0, GL_DEPTH_COMPONENT, GL_DEPTH_COMPONENT, GL_FLOAT},
        {0x4003, 0, 16, 16, 0, GL_RGB32F, GL_RGB, GL_FLOAT},
        {0x4003 | formatFlagAlpha, 0, 16, 16, 0, GL_RGBA32F, GL_RGBA, GL_FLOAT},
        {0x77, 0, 16, 16, 1, GL_BGRA, GL_BGRA, GL_UNSIGNED_BYTE},
    };
    for (const Row &row : rows)
    {
        KGLImageBuffer b;
        b.format = row.format;
        b.width = row.width;
        b.height = row.height;
        b.flagsBuffer = row.flags;
        KGLOpenGLTextureBuffer::GLFormat f;
        // Names the row in hexadecimal if a check below fails, as the format codes are written
        // that way in the table.
        SCOPED_TRACE(testing::Message() << std::hex << row.format << " flags " << row.flags);
        EXPECT_EQ(row.result, KGLOpenGLTextureBuffer::DeriveFormat(f, b));
        EXPECT_EQ(row.internalFormat, f.internalFormat);
        EXPECT_EQ(row.pixelFormat, f.pixelFormat);
        EXPECT_EQ(row.pixelType, f.pixelType);
        EXPECT_EQ((uint32_t)GL_TEXTURE_2D, f.target);
    }
}

// The target comes from the buffer's flags alone, so one pixel format serves for all rows. The
// face number sits at kglbfCubeFaceShift, and the array layer is read from the bits above 32.
TEST(GLTextureFormat, TargetsFromFlagsAndCubeFaces)
{
    struct Row
    {
        uint64_t flags;
        uint32_t target, layer;
    };
    // Face 3 gives positive X, and 7, which is no face, gives negative X. The layer needs the
    // 64-bit constant, since shifting a 32-bit one by 32 is undefined. The last row sets both the
    // cube and the 3D flag: the cube wins, and its absent face number counts as 0.
    const Row rows[] = {
        {0, GL_TEXTURE_2D, 0},
        {kglbfCubeMap | (3u << kglbfCubeFaceShift), GL_TEXTURE_CUBE_MAP_POSITIVE_X, 0},
        {kglbfCubeMap | (7u << kglbfCubeFaceShift), GL_TEXTURE_CUBE_MAP_NEGATIVE_X, 0},
        {kglbfTextureArray | (5ull << 32), GL_TEXTURE_2D_ARRAY, 5},
        {kglbfTexture3D, GL_TEXTURE_3D, 0},
        {kglbfMultisample, GL_TEXTURE_2D_MULTISAMPLE, 0},
        {kglbfCubeMap | kglbfTexture3D, GL_TEXTURE_CUBE_MAP_NEGATIVE_X, 0},
    };
    for (const Row &row : rows)
    {
        KGLImageBuffer b;
        b.format = formatRGB;
        b.flagsBuffer = row.flags;
        KGLOpenGLTextureBuffer::GLFormat f;
        KGLOpenGLTextureBuffer::DeriveFormat(f, b);
        EXPECT_EQ(row.target, f.target) << std::hex << row.flags;
        EXPECT_EQ(row.layer, f.layer);
    }
    // Three bits can hold eight values but a cube has six faces, so 6 and 7 fall back to the entry
    // for face 0. The negative faces come first, unlike the order of OpenGL's own constants, so
    // the index cannot simply be added to GL_TEXTURE_CUBE_MAP_POSITIVE_X.
    const uint32_t faces[8] = {GL_TEXTURE_CUBE_MAP_NEGATIVE_X, GL_TEXTURE_CUBE_MAP_NEGATIVE_Y,
                               GL_TEXTURE_CUBE_MAP_NEGATIVE_Z, GL_TEXTURE_CUBE_MAP_POSITIVE_X,
                               GL_TEXTURE_CUBE_MAP_POSITIVE_Y, GL_TEXTURE_CUBE_MAP_POSITIVE_Z,
                               GL_TEXTURE_CUBE_MAP_NEGATIVE_X, GL_TEXTURE_CUBE_MAP_NEGATIVE_X};
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(faces[i], KGLOpenGLTextureBuffer::GetCubeFaceTarget(i)) << i;
}

//
// Records and destroyers
//

TEST(GLTextureRecords, OneRecordPerContextAndTheOwnerDeletesThemAll)
{
    LiveContext a;
    LiveContext b;
    GLTEST_START_OR_SKIP(a);
    GLTEST_START_OR_SKIP(b);
    BufferPtr image = MakeBuffer(formatRGB, 32, 8, 8);
    ASSERT_TRUE(image);
    FillPattern(*image);
    // Held by a plain pointer because the test deletes it at a chosen moment, while both contexts
    // are still running and can take their destroyers.
    auto *pTexture = new KGLOpenGLTextureBuffer;
    Resource *pFromA = nullptr;
    Resource *pFromB = nullptr;
    // Each commit runs on its own context's thread, where that context is current. The same
    // texture object then holds two records, in the order in which the contexts first used it.
    ASSERT_EQ(0, RunSync(a, [&] {
                  EXPECT_EQ(0, pTexture->CommitBuffer(&a, image.get(), 0));
                  pFromA = pTexture->GetResource(&a);
              }));
    ASSERT_EQ(0, RunSync(b, [&] {
                  EXPECT_EQ(0, pTexture->CommitBuffer(&b, image.get(), 0));
                  pFromB = pTexture->GetResource(&b);
              }));
    ASSERT_NE(nullptr, pFromA);
    ASSERT_NE(nullptr, pFromB);
    EXPECT_NE(pFromA, pFromB);
    EXPECT_EQ(pFromA, pTexture->GetFirstResource());
    EXPECT_EQ(pFromB, pFromA->m_pNext);
    EXPECT_EQ(&a, pFromA->GetContext());
    EXPECT_EQ(&b, pFromB->GetContext());
    EXPECT_NE(0u, pFromA->m_nTexture);
    EXPECT_NE(0u, pFromB->m_nTexture);
    EXPECT_EQ(1, ChainLength(a));
    EXPECT_EQ(1, ChainLength(b));
    // The names are copied out because deleting the texture also ends its records, and they are
    // still needed to ask OpenGL about them afterwards.
    const GLuint nameA = pFromA->m_nTexture;
    const GLuint nameB = pFromB->m_nTexture;
    delete pTexture;
    // The records leave both device chains within the delete itself, on the test's thread. Only
    // the OpenGL names wait for the context threads, which is why this is checked before the
    // waiting.
    EXPECT_EQ(0, ChainLength(a));
    EXPECT_EQ(0, ChainLength(b));
    // The destroyers ran on their own threads.
    EXPECT_EQ(0, a.WaitUntilAsyncAllProcedures(10000));
    EXPECT_EQ(0, b.WaitUntilAsyncAllProcedures(10000));
    // Both start as GL_TRUE, the wrong answer, so a query that did not run would fail the test.
    // Each name is asked of its own context, as the two contexts may well use the same number.
    GLboolean bLiveA = GL_TRUE, bLiveB = GL_TRUE;
    RunSync(a, [&] { bLiveA = glIsTexture(nameA); });
    RunSync(b, [&] { bLiveB = glIsTexture(nameB); });
    EXPECT_FALSE(bLiveA);
    EXPECT_FALSE(bLiveB);
    EXPECT_EQ(0, a.GetTextureBytes());
    EXPECT_EQ(0, b.GetTextureBytes());
}

TEST(GLTextureRecords, GoneContextsForeignNamesAndReleases)
{
    LiveContext live;
    GLTEST_START_OR_SKIP(live);
    BufferPtr image = MakeBuffer(formatRGB, 32, 4, 4);
    ASSERT_TRUE(image);
    GLuint owned = 0, foreign = 0;
    RunSync(live, [&] {
        GLuint names[2];
        glGenTextures(2, names);
        // A generated name counts as a texture for glIsTexture only after it has been bound once.
        // Without this loop the later checks would report both names as dead whatever the records
        // did.
        for (GLuint n : names)
        {
            glBindTexture(GL_TEXTURE_2D, n);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        }
        glBindTexture(GL_TEXTURE_2D, 0);
        owned = names[0];
        foreign = names[1];
    });
    // A record whose context object is gone: its destroyer goes through
    // RunOnContext to the live context, which deletes the name.
    {
        auto *pPlain = new PlainContext;
        KGLOpenGLTextureBuffer texture;
        // The first attach gives the record its name and counts 4 * 4 * 4 = 64 bytes. The second,
        // for the same context, is refused with 1 and must not add to the count or take over the
        // foreign name.
        EXPECT_EQ(0, texture.AttachTexture(pPlain, image.get(), owned, true));
        EXPECT_EQ(1, texture.AttachTexture(pPlain, image.get(), foreign, true));
        EXPECT_EQ(64, pPlain->GetTextureBytes());
        // The context goes before the texture, so the record loses its context pointer but keeps
        // the name. The destroyer arises only when the texture goes out of scope at the end of
        // this block.
        delete pPlain;
        EXPECT_EQ(nullptr, texture.GetFirstResource()->GetContext());
    }
    // A foreign name attached without ownership is only forgotten.
    {
        KGLOpenGLTextureBuffer texture;
        // The last argument is the ownership. With false the record joins the context's chain like
        // any other, but its end must leave the name alone.
        RunSync(live, [&] { EXPECT_EQ(0, texture.AttachTexture(&live, image.get(), foreign, false)); });
        EXPECT_EQ(1, ChainLength(live));
    }
    EXPECT_EQ(0, ChainLength(live));
    EXPECT_EQ(0, live.WaitUntilAsyncAllProcedures(10000));
    // Each starts as the opposite of what is expected, so neither check can pass unless the query
    // ran.
    GLboolean bOwnedLive = GL_TRUE, bForeignLive = GL_FALSE;
    RunSync(live, [&] {
        bOwnedLive = glIsTexture(owned);
        bForeignLive = glIsTexture(foreign);
        // Nobody else owns this name, so the test deletes it itself, after asking whether it
        // survived.
        glDeleteTextures(1, &foreign);
    });
    EXPECT_FALSE(bOwnedLive);
    EXPECT_TRUE(bForeignLive);
    EXPECT_EQ(0, live.GetTextureBytes());

    // An image released from another thread: the destroyer is posted and the
    // bytes return on the context thread.
    KGLSmartImage picture(MakeBuffer(formatRGB, 32, 16, 16).release());
    FillPattern(*picture.GetImageBuffer());
    int32_t nBefore = -1, nDuring = -1;
    // Both readings are taken in one call on the context's thread, so no other work posted there
    // comes between them. The 16 x 16 image must add 1024 bytes.
    RunSync(live, [&] {
        nBefore = live.GetTextureBytes();
        EXPECT_NE(nullptr, KGLOpenGLTextureBuffer::GetTextureBuffer(&live, &picture, nullptr));
        nDuring = live.GetTextureBytes();
    });
    EXPECT_EQ(nBefore + 16 * 16 * 4, nDuring);
    // Called from the test's thread. The image loses its texture interface at once, but the byte
    // count falls only when the posted destroyer has run, so the wait must come before the last
    // check.
    EXPECT_EQ(0, live.ReleaseImage(&picture, 0));
    EXPECT_EQ(nullptr,
              kglFindImageBufferInterface(picture.GetImageBuffer(), kglifOpenGLTexture, nullptr, nullptr, false));
    EXPECT_EQ(0, live.WaitUntilAsyncAllProcedures(10000));
    EXPECT_EQ(nBefore, live.GetTextureBytes());
}

TEST(GLTextureRecords, ReleaseContextReleasesItsRecords)
{
    // Declared outside the block so that the texture outlives the context. Its own destruction
    // then meets a record that has already been released and holds no names.
    auto pTexture = std::make_unique<KGLOpenGLTextureBuffer>();
    BufferPtr image = MakeBuffer(formatRGB, 32, 8, 8);
    ASSERT_TRUE(image);
    {
        LiveContext context;
        GLTEST_START_OR_SKIP(context);
        RunSync(context, [&] { EXPECT_EQ(0, pTexture->CommitBuffer(&context, image.get(), 0)); });
        EXPECT_EQ(8 * 8 * 4, context.GetTextureBytes());
        EXPECT_NE(nullptr, pTexture->GetFirstResource());
        // Stopping is what releases the records; the context object itself still exists here, so
        // its chain and byte count can be read afterwards.
        context.Stop();
        // The record stays in the texture's chain, released and without
        // names, until the texture's next look-up drops it.
        KGLOpenGLTextureBuffer::GLResource *pRecord = pTexture->GetFirstResource();
        ASSERT_NE(nullptr, pRecord);
        EXPECT_TRUE(pRecord->IsReleased());
        EXPECT_EQ(0u, pRecord->m_nTexture);
        EXPECT_EQ(0, ChainLength(context));
        // The release's destroyers ran on the stopping thread.
        EXPECT_EQ(0, context.GetTextureBytes());
    }
}

TEST(GLTextureRecords, WithoutAnyContextDestroyersAreFreedUnrun)
{
    // A context left alive elsewhere would be given the destroyer to run, and the discarded count
    // would then not rise.
    ASSERT_EQ(nullptr, KGLOpenGLContext::GetChainFirst()) << "another context is alive";
    BufferPtr image = MakeBuffer(formatRGB, 32, 4, 4);
    // The counter is not tied to this test, so the checks compare against its value at the start.
    const uint32_t nDiscarded = kglGetDiscardedDestroyerCount();
    {
        // A record without names makes no destroyer.
        auto *pPlain = new PlainContext;
        KGLOpenGLTextureBuffer texture;
        EXPECT_NE(nullptr, texture.GetResource(pPlain));
        EXPECT_EQ(nullptr, texture.GetResource(nullptr));
        delete pPlain;
    }
    EXPECT_EQ(nDiscarded, kglGetDiscardedDestroyerCount());
    {
        // Names with no context anywhere: freed without an OpenGL call.
        auto *pPlain = new PlainContext;
        KGLOpenGLTextureBuffer texture;
        // The number 12345 is made up and no context is current here. That is harmless only
        // because attaching records the name without asking OpenGL, and the destroyer is freed
        // without being run.
        EXPECT_EQ(0, texture.AttachTexture(pPlain, image.get(), 12345, true));
        delete pPlain;
    }
    EXPECT_EQ(nDiscarded + 1, kglGetDiscardedDestroyerCount());
}

//
// Storage
//

TEST(GLTextureStorage, SizesFiltersCompressionAndRenderBuffers)
{
    LiveContext context;
    // Must precede the start, when InitializeContext applies it. It forces the power-of-two path
    // even on drivers that accept any size.
    context.m_bLackNonPowerOfTwo = true;
    GLTEST_START_OR_SKIP(context);
    RunSync(context, [&] {
        context.BeginFrameStatistics();
        // Non-power-of-two: power-of-two storage, the upload at the image's size.
        {
            BufferPtr image = MakeBuffer(formatRGB, 32, 100, 60);
            FillPattern(*image);
            KGLOpenGLTextureBuffer texture;
            EXPECT_EQ(0, texture.CommitBuffer(&context, image.get(), 0));
            Resource *p = texture.GetResource(&context);
            // 100 is raised to 128 and 60 to 64. The upload counts the image's 6000 pixels,
            // whereas the byte size counts the storage, 128 * 64 * 4 = 32768.
            EXPECT_EQ(128, p->m_infoStorage.width);
            EXPECT_EQ(64, p->m_infoStorage.height);
            EXPECT_EQ(128, TexLevelParameter(GL_TEXTURE_2D, p->m_nTexture, 0, GL_TEXTURE_WIDTH));
            EXPECT_EQ(64, TexLevelParameter(GL_TEXTURE_2D, p->m_nTexture, 0, GL_TEXTURE_HEIGHT));
            EXPECT_EQ(100 * 60, TransferredPixels(context));
            EXPECT_EQ(128 * 64 * 4, (int32_t)p->m_nByteSize);
            EXPECT_EQ((uint32_t)GL_LINEAR, p->m_filter);
        }
        // A float texture samples GL_NEAREST whatever its flags.
        {
            BufferPtr image = MakeBuffer(0x4003 | formatFlagAlpha, 128, 4, 4);
            ASSERT_TRUE(image);
            KGLOpenGLTextureBuffer texture;
            EXPECT_EQ(0, texture.CommitBuffer(&context, image.get(), 0));
            Resource *p = texture.GetResource(&context);
            EXPECT_EQ(0, p->m_bSmooth);
            EXPECT_EQ((uint32_t)GL_NEAREST, p->m_filter);
        }
        // Compressible 1024 x 1024: GL_COMPRESSED_RGBA, an eighth of the bytes.
        {
            BufferPtr image = MakeBuffer(formatBGR, 32, 1024, 1024, kglbfCompressed);
            KGLOpenGLTextureBuffer texture;
            EXPECT_EQ(0, texture.CommitBuffer(&context, image.get(), 0));
            Resource *p = texture.GetResource(&context);
            // That is 524288 bytes, half a byte for each pixel.
            EXPECT_EQ(1024u * 1024 * 4 / 8, p->m_nByteSize);
            // The derived description is checked instead of the stored texture, because
            // GL_COMPRESSED_RGBA is a generic request and the driver puts a specific format of its
            // own in its place.
            KGLOpenGLTextureBuffer::GLFormat f;
            KGLOpenGLTextureBuffer::DeriveFormat(f, *image);
            EXPECT_EQ((uint32_t)GL_COMPRESSED_RGBA, f.internalFormat);
        }
        // DXT1 blocks go up through the compressed calls.
        {
            BufferPtr source = MakeBuffer(formatRGB, 32, 8, 8);
            FillPattern(*source);
            BufferPtr image(kglNormalizeImageBufferFormat(source.get(), 0x1103, 0, 0, 0, 0));
            ASSERT_TRUE(image);
            // Getting the source back would mean that nothing was converted, and the compressed
            // path would not be tested.
            ASSERT_NE(image.get(), source.get());
            KGLOpenGLTextureBuffer texture;
            EXPECT_EQ(0, texture.CommitBuffer(&context, image.get(), 0));
            Resource *p = texture.GetResource(&context);
            EXPECT_EQ(GL_TRUE, TexLevelParameter(GL_TEXTURE_2D, p->m_nTexture, 0, GL_TEXTURE_COMPRESSED));
            EXPECT_EQ((GLint)GL_COMPRESSED_RGB_S3TC_DXT1_EXT,
                      TexLevelParameter(GL_TEXTURE_2D, p->m_nTexture, 0, GL_TEXTURE_INTERNAL_FORMAT));
            EXPECT_EQ(0, p->m_bUploadPending);
        }
        // Only a pending clear: the storage is made, nothing goes up, 0.
        {
            BufferPtr image = MakeBuffer(formatRGB, 32, 16, 16);
            KGLOpenGLTextureBuffer texture;
            // The pending clear is kept in the record, so the record is made before the buffer is
            // invalidated.
            texture.GetResource(&context);
            texture.InvalidateBuffer(image.get(), (int)0xFF00FF00u);
            const int32_t nBefore = TransferredPixels(context);
            EXPECT_EQ(0, texture.CommitBuffer(&context, image.get(), 0));
            Resource *p = texture.GetResource(&context);
            EXPECT_NE(0u, p->m_nTexture);
            EXPECT_EQ(1, p->m_bClearPending);
            EXPECT_EQ(nBefore, TransferredPixels(context));
        }
        // Render buffers: a colour one of format code 1 and a depth one.
        {
            BufferPtr color = MakeBuffer(formatRGB, 32, 16, 16, kglbfDeviceRenderBuffer);
            BufferPtr depth = MakeBuffer(formatZ, 32, 16, 16, kglbfDeviceRenderBuffer);
            KGLOpenGLTextureBuffer colorTexture, depthTexture;
            EXPECT_EQ(0, colorTexture.CommitBuffer(&context, color.get(), 0));
            EXPECT_EQ(0, depthTexture.CommitBuffer(&context, depth.get(), 0));
            // A render buffer image has its name in m_nRenderBuffer and leaves m_nTexture at 0;
            // the two are alternatives.
            EXPECT_NE(0u, colorTexture.GetResource(&context)->m_nRenderBuffer);
            EXPECT_EQ(0u, colorTexture.GetResource(&context)->m_nTexture);
            EXPECT_NE(0u, depthTexture.GetResource(&context)->m_nRenderBuffer);
        }
    });
}

//
// Uploads
//

TEST(GLTextureUpload, RectanglesBandsBudgetsLayersAndFaces)
{
    LiveContext context;
    GLTEST_START_OR_SKIP(context);
    RunSync(context, [&] {
        context.BeginFrameStatistics();
        BufferPtr image = MakeBuffer(formatRGB, 32, 512, 512);
        KGLOpenGLTextureBuffer texture;
        // The first commit sends the whole image, so that the rows below measure nothing but the
        // rectangle they invalidate. A budget of 0 sets no limit.
        EXPECT_EQ(0, texture.CommitBuffer(&context, image.get(), 0));
        Resource *p = texture.GetResource(&context);
        struct Row
        {
            KGLImageRect rect;
            int32_t pixels;
        };
        // A narrow rectangle goes up as it is, 10 * 10 = 100 pixels. One that covers 300 of the
        // 512 columns is widened to full rows, 512 * 10 = 5120 pixels.
        const Row rows[] = {{{100, 200, 10, 10}, 100}, {{100, 200, 300, 10}, 512 * 10}};
        for (const Row &row : rows)
        {
            texture.InvalidateRect(image.get(), &row.rect);
            const int32_t nBefore = TransferredPixels(context);
            EXPECT_EQ(0, texture.CommitBuffer(&context, image.get(), 0));
            EXPECT_EQ(row.pixels, TransferredPixels(context) - nBefore) << row.rect.w;
            EXPECT_EQ(0, p->m_bUploadPending);
        }

        // A budget spreads 1024 x 1024 over commits of 64 rows.
        BufferPtr large = MakeBuffer(formatRGB, 32, 1024, 1024);
        KGLOpenGLTextureBuffer budgeted;
        int32_t nBefore = TransferredPixels(context);
        // The budget counts pixels: 65536 / 1024 columns = 64 rows. The result 6 means that rows
        // are left, and the dirty rectangle shrinks from the top to show which.
        EXPECT_EQ(6, budgeted.CommitBuffer(&context, large.get(), 65536));
        Resource *q = budgeted.GetResource(&context);
        EXPECT_EQ(65536, TransferredPixels(context) - nBefore);
        EXPECT_EQ(64, q->m_rectDirty.y);
        EXPECT_EQ(1024 - 64, q->m_rectDirty.h);
        EXPECT_EQ(1, q->m_bUploadPending);
        // Counts the commits that returned 6, the one above included. After 14 of them 1024 - 14 *
        // 64 = 128 rows remain, and the fifteenth sends these and returns 0. The bound of 100 ends
        // the loop if an upload makes no progress.
        int nCommits = 1;
        while (budgeted.CommitBuffer(&context, large.get(), 65536) == 6 && nCommits < 100)
            ++nCommits;
        // The last two bands go together: 128 rows are not above twice the budget.
        EXPECT_EQ(14, nCommits);
        EXPECT_EQ(0, q->m_bUploadPending);

        // Compressed bands stay whole block rows.
        BufferPtr blocks = MakeBuffer(formatBGR, 32, 1024, 64, kglbfCompressed);
        // Five rows' worth is cut down to one block row of four, and two rows' worth is raised to
        // four, as less than a block row cannot be sent. Both budgets therefore leave the dirty
        // rows starting at 4.
        for (uint32_t nBudget : {1024u * 5, 1024u * 2})
        {
            KGLOpenGLTextureBuffer compressed;
            EXPECT_EQ(6, compressed.CommitBuffer(&context, blocks.get(), nBudget));
            EXPECT_EQ(4, compressed.GetResource(&context)->m_rectDirty.y) << nBudget;
        }

        // An array texture goes up by whole layers.
        BufferPtr layered = MakeBuffer(formatRGB, 32, 16, 64, kglbfTextureArray);
        // The 64 rows are four frames of 16 stacked on one another, so each layer has 16 * 16 =
        // 256 pixels.
        layered->countFrame = 4;
        layered->sizeFrame[1] = 16;
        KGLOpenGLTextureBuffer array;
        nBefore = TransferredPixels(context);
        // The budget of 300 lies between one layer and two, and two go up whole. The second commit
        // sends the other two and sets m_nNextLayer back to 0; nBefore is not renewed, so the
        // final count covers all four.
        EXPECT_EQ(6, array.CommitBuffer(&context, layered.get(), 300));
        Resource *r = array.GetResource(&context);
        EXPECT_EQ((uint32_t)GL_TEXTURE_2D_ARRAY, r->m_target);
        EXPECT_EQ(2, r->m_nNextLayer);
        EXPECT_EQ(2 * 256, TransferredPixels(context) - nBefore);
        EXPECT_EQ(0, array.CommitBuffer(&context, layered.get(), 300));
        EXPECT_EQ(0, r->m_nNextLayer);
        EXPECT_EQ(4 * 256, TransferredPixels(context) - nBefore);

        // Cube faces outside the dirty rows are skipped.
        BufferPtr cube = MakeBuffer(formatRGB, 32, 8, 48, kglbfCubeMap);
        cube->countFrame = 6;
        cube->sizeFrame[1] = 8;
        // Only the first face is handed over, yet the commit fills the whole cube from the parent
        // image, 6 * 64 = 384 pixels. The record's target is the cube itself, not the single face
        // that DeriveFormat names.
        KGLImageRect faceRect(0, 0, 8, 8);
        BufferPtr face(kglCreateSubImageBuffer(cube.get(), &faceRect, stereoBoth));
        ASSERT_TRUE(face);
        KGLOpenGLTextureBuffer cubeTexture;
        nBefore = TransferredPixels(context);
        EXPECT_EQ(0, cubeTexture.CommitBuffer(&context, face.get(), 0));
        EXPECT_EQ((uint32_t)GL_TEXTURE_CUBE_MAP, cubeTexture.GetResource(&context)->m_target);
        EXPECT_EQ(6 * 64, TransferredPixels(context) - nBefore);
        // The rectangle is in the coordinates of the whole image: row 16 with faces 8 high is the
        // third face, so 64 pixels go up although the commit is again given the first face.
        const KGLImageRect thirdFace(0, 16, 8, 8);
        cubeTexture.InvalidateRect(cube.get(), &thirdFace);
        nBefore = TransferredPixels(context);
        EXPECT_EQ(0, cubeTexture.CommitBuffer(&context, face.get(), 0));
        EXPECT_EQ(64, TransferredPixels(context) - nBefore);
    });
}

TEST(GLTextureUpload, MipmapsWhenWanted)
{
    LiveContext context;
    GLTEST_START_OR_SKIP(context);
    RunSync(context, [&] {
        BufferPtr image = MakeBuffer(formatRGB, 32, 64, 64, kglbfMipmap);
        FillPattern(*image);
        KGLOpenGLTextureBuffer texture;
        EXPECT_EQ(0, texture.CommitBuffer(&context, image.get(), 0));
        Resource *p = texture.GetResource(&context);
        EXPECT_TRUE(texture.IsMipmapsWanted());
        EXPECT_EQ(1, p->m_bMipmapsBuilt);
        // An ASSERT, because level 1 is read below into a buffer of exactly 32 x 32 texels and a
        // larger level would be written past its end.
        ASSERT_EQ(32, TexLevelParameter(GL_TEXTURE_2D, p->m_nTexture, 1, GL_TEXTURE_WIDTH));
        EXPECT_EQ(32, TexLevelParameter(GL_TEXTURE_2D, p->m_nTexture, 1, GL_TEXTURE_HEIGHT));
        EXPECT_EQ(1, TexLevelParameter(GL_TEXTURE_2D, p->m_nTexture, 6, GL_TEXTURE_WIDTH));
        // Each texel of level 1 is its 2 x 2 block of level 0 averaged.
        std::vector<uint8_t> level0(64 * 64 * 4), level1(32 * 32 * 4);
        // The size queries above left no texture bound, so it has to be bound again before reading
        // back.
        glBindTexture(GL_TEXTURE_2D, p->m_nTexture);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, level0.data());
        glGetTexImage(GL_TEXTURE_2D, 1, GL_RGBA, GL_UNSIGNED_BYTE, level1.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        int nOff = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                for (int c = 0; c < 4; ++c)
                {
                    auto at = [&](int u, int v) { return (int)level0[((size_t)v * 64 + u) * 4 + c]; };
                    const int nSum =
                        at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1);
                    // Comparing four times the texel with the sum avoids a division. Rounding
                    // accounts for 2 and one further step of the byte for 4. Bytes 3, 32, 3, 32
                    // add up to 70: 17, 18 and even 19 (76) pass, 20 (80) does not.
                    nOff += std::abs(4 * level1[((size_t)y * 32 + x) * 4 + c] - nSum) > 4 + 2;
                }
        EXPECT_EQ(0, nOff);
    });
}

TEST(GLTextureUpload, BGRAFallbackSwitch)
{
    LiveContext context;
    GLTEST_START_OR_SKIP(context);
    RunSync(context, [&] {
        BufferPtr image = MakeBuffer(formatRGB, 32, 64, 64);
        FillPattern(*image);
        KGLOpenGLTextureBuffer texture;
        EXPECT_EQ(0, texture.CommitBuffer(&context, image.get(), 0));
        Resource *p = texture.GetResource(&context);

        KGLOpenGLTextureBuffer::GLFormat f;
        KGLOpenGLTextureBuffer::DeriveFormat(f, *image);
        // The 128th successful GL_RGBA fall-back switches the fall-back off.
        KGLOpenGLTextureBuffer::m_bBGRAFallback = true;
        // The first retry brings the count to one below the limit and the switch stays on; the
        // second reaches the limit, which turns it off and sets the count back to 0. Both are
        // static, so they are shared by all textures.
        KGLOpenGLTextureBuffer::m_nBGRAFallbackSuccesses = KGLOpenGLTextureBuffer::BGRAFallbackLimit - 2;
        // RetryAsRGBA is called directly here, without the commit around it, so the test binds the
        // texture itself.
        glBindTexture(GL_TEXTURE_2D, p->m_nTexture);
        texture.RetryAsRGBA(*p, *image, f, image.get());
        EXPECT_TRUE(KGLOpenGLTextureBuffer::m_bBGRAFallback);
        texture.RetryAsRGBA(*p, *image, f, image.get());
        EXPECT_FALSE(KGLOpenGLTextureBuffer::m_bBGRAFallback);
        EXPECT_EQ(0u, KGLOpenGLTextureBuffer::m_nBGRAFallbackSuccesses.load());
        glBindTexture(GL_TEXTURE_2D, 0);

        // A failing sub-image upload (a band larger than the texture's 4 x 4
        // storage): with the switch on it fails at once, off it specifies the
        // level with GL_BGRA again (which this driver refuses too).
        BufferPtr small = MakeBuffer(formatRGB, 32, 4, 4);
        KGLOpenGLTextureBuffer failing;
        EXPECT_EQ(0, failing.CommitBuffer(&context, small.get(), 0));
        Resource *pSmall = failing.GetResource(&context);
        for (bool bOn : {true, false})
        {
            KGLOpenGLTextureBuffer::m_bBGRAFallback = bOn;
            // A new capture for each pass, so that the second cannot find text from the first.
            TraceCapture trace;
            // The record is altered by hand to claim 64 x 64 dirty pixels. The larger image is
            // passed as the source, so the pixels exist and it is only the 4 x 4 storage that
            // makes OpenGL refuse.
            pSmall->m_rectDirty = KGLImageRect(0, 0, 64, 64);
            glBindTexture(GL_TEXTURE_2D, pSmall->m_nTexture);
            const int nResult = failing.UploadBands(*pSmall, &context, *image, f, 0);
            glBindTexture(GL_TEXTURE_2D, 0);
            EXPECT_EQ(1, nResult) << bOn;
            // Both passes return 1, so only the trace tells the paths apart: the glTexImage2D
            // message must appear with the switch off and must be absent with it on.
            EXPECT_EQ(!bOn, trace.Text().find("glTexImage2D 64x64 in KGLOpenGLTextureBuffer::CommitBuffer") !=
                                std::string::npos)
                << trace.Text();
        }
        // The switch outlives this test, so it is left off for whatever runs next in the process.
        KGLOpenGLTextureBuffer::m_bBGRAFallback = false;
    });
}
