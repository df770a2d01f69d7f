// Texture buffers: records, format descriptors, storage and the interface
// slots of the image-buffer chain.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/opengl/kgl_opengl_texture_buffer.h"

#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_resource.h"
#include "common/kovaragl/opengl/kgl_opengl_view_state.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include <algorithm>

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLTextureBuffer, KovaraGL::KGLImageBufferInterface)

std::atomic<bool> KGLOpenGLTextureBuffer::m_bBGRAFallback{false};
std::atomic<uint32_t> KGLOpenGLTextureBuffer::m_nBGRAFallbackSuccesses{0};

//
// The destroyer
//

class KGLOpenGLTextureBuffer::TextureDestroyer : public NSLObject, public KSystem::KProcedure
{
public:
    // Everything needed is copied in by value, so the record that held the names may be gone
    // before Execute runs. Either name may be 0, and a null context means no byte accounting.
    TextureDestroyer(KGLOpenGLContext *pContext, uint32_t nTexture, uint32_t nRenderBuffer, uint32_t nByteSize)
        : m_pContext(pContext), m_nTexture(nTexture), m_nRenderBuffer(nRenderBuffer), m_nByteSize(nByteSize)
    {}

    // Calls OpenGL directly, so it must run where the context that owns the names is current. Each
    // step is guarded on its own, because a record may hold a texture, a render buffer or both.
    int Execute() override
    {
        if (m_nTexture != 0)
        {
            const GLuint name = m_nTexture;
            glDeleteTextures(1, &name);
            CheckGLError("glDeleteTextures(1)");
        }
        if (m_nRenderBuffer != 0 && g_glFrameBufferObject)
        {
            const GLuint name = m_nRenderBuffer;
            GL::glDeleteRenderbuffers(1, &name);
            CheckGLError("glDeleteRenderbuffers(1)");
        }
        // Takes back what CreateTexture or AdoptTexture added to the context's counter. For a
        // record that holds just a render buffer m_nByteSize is 0, since CreateRenderBuffer adds
        // nothing.
        if (m_pContext != nullptr)
            m_pContext->AddTextureBytes(-(int32_t)m_nByteSize);
        return 0;
    }

    // The object frees itself here, so it must come from new and nobody may touch it once the
    // procedure has ended.
    void OnEnd() override { delete this; }

private:
    // A plain pointer without a reference: it must still be valid when Execute runs, or be null.
    KGLOpenGLContext *m_pContext;
    uint32_t m_nTexture;
    uint32_t m_nRenderBuffer;
    uint32_t m_nByteSize;
};

namespace {

// Indexed by the face number from the image flags. The order is the three negative faces, then the
// three positive ones, which differs from the order of the GL enums, so index 0 is negative X and
// index 4 is positive Y.
const uint32_t s_cubeFaces[6] = {
    GL_TEXTURE_CUBE_MAP_NEGATIVE_X, GL_TEXTURE_CUBE_MAP_NEGATIVE_Y, GL_TEXTURE_CUBE_MAP_NEGATIVE_Z,
    GL_TEXTURE_CUBE_MAP_POSITIVE_X, GL_TEXTURE_CUBE_MAP_POSITIVE_Y, GL_TEXTURE_CUBE_MAP_POSITIVE_Z,
};

// The six face enums are consecutive, from POSITIVE_X to NEGATIVE_Z, so a range test covers them.
// GL_TEXTURE_CUBE_MAP itself lies outside the range and gives false.
bool IsCubeFace(uint32_t target)
{
    return target >= GL_TEXTURE_CUBE_MAP_POSITIVE_X && target <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z;
}

// The next power of two (a power of two and 0 stay).
int32_t RoundUpToPowerOf2(int32_t n)
{
    return n <= 0 ? n : (int32_t)kglRoundUpToPowerOf2((uint32_t)n);
}

// The union of two rectangles; an empty one adds nothing.
KGLImageRect UnionRect(const KGLImageRect &a, const KGLImageRect &b)
{
    if (a.IsEmpty())
        return b;
    if (b.IsEmpty())
        return a;
    // Example: (0,0,10,10) and (20,5,4,4) give x1 = max(10,24) = 24 and y1 = max(10,9) = 10, so
    // the result is (0,0,24,10). The gap between the two is covered as well.
    const int32_t x0 = std::min(a.x, b.x);
    const int32_t y0 = std::min(a.y, b.y);
    const int32_t x1 = std::max(a.x + a.w, b.x + b.w);
    const int32_t y1 = std::max(a.y + a.h, b.y + b.h);
    return KGLImageRect(x0, y0, x1 - x0, y1 - y0);
}

// glBindTexture acts on the active texture unit. Selecting the unit recorded in the render state
// first keeps a bind for creation or upload from replacing the binding of some other unit. With
// activeTextureUnit 2 the call selects GL_TEXTURE2.
void SelectActiveUnit(KGLOpenGLContext *pContext)
{
    if (!g_glMultitexture || pContext == nullptr)
        return;
    GL::glActiveTexture(GL_TEXTURE0 + pContext->GetRenderState().activeTextureUnit);
    CheckGLError("glActiveTexture(GL_TEXTUREx)");
}

// glTexImage2D with the two GL_RGBA retries of a convertible format; the
// record's converted format is set when only RGBA data is taken.
void SpecifyLevel2D(KGLOpenGLTextureBuffer::GLResource &resource, uint32_t face,
                    const KGLOpenGLTextureBuffer::GLFormat &f, int32_t width, int32_t height, uint32_t imageFormat)
{
    // The null data pointer reserves level 0 without filling it; the pixels come later from the
    // upload in CommitBuffer. CheckGLError gives true when the call left no error.
    glTexImage2D(face, 0, f.internalFormat, width, height, 0, f.pixelFormat, f.pixelType, nullptr);
    if (CheckGLError("glTexImage2D(GL_TEXTURE_2D)"))
        return;
    // Depth, luminance and float formats get no second attempt: storing them as GL_RGBA would
    // change what the texels mean, so the failure is traced and the level stays unspecified.
    if (!KGLOpenGLTextureBuffer::IsConvertibleFormat(f.internalFormat))
    {
        KSystem::Trace("failed to glTexImage2D(%08X,0,%08X,%d,%d,0,%08X,%08X)", face, f.internalFormat, width, height,
                       f.pixelFormat, f.pixelType);
        return;
    }
    // First retry: just the internal format changes, the data layout stays. An image of type
    // formatRGB asks for GL_BGRA storage; if that is refused, GL_RGBA storage with GL_BGRA data is
    // tried, and on success the image's bytes can still be sent as they are, so no converted
    // format is recorded.
    glTexImage2D(face, 0, GL_RGBA, width, height, 0, f.pixelFormat, f.pixelType, nullptr);
    if (CheckGLError("glTexImage2D(GL_TEXTURE_2D,0,GL_RGBA)"))
        return;
    glTexImage2D(face, 0, GL_RGBA, width, height, 0, GL_RGBA, f.pixelType, nullptr);
    CheckGLError("glTexImage2D(GL_TEXTURE_2D,0,GL_RGBA,,,,GL_RGBA)");
    // Keeps the flag bits of the image format and swaps the type for formatBGR, the type
    // DeriveFormat maps to GL_RGBA data. A non-zero value therefore tells that the pixels no
    // longer match the image's own layout.
    resource.m_nConvertedFormat = (imageFormat & ~(uint32_t)formatTypeMask) | formatBGR;
}

// Same sequence of attempts as SpecifyLevel2D, for volumes and arrays; depth is the number of
// slices or layers. Without the glTexImage3D entry point nothing is specified and no error is
// reported.
void SpecifyLevel3D(KGLOpenGLTextureBuffer::GLResource &resource, uint32_t target,
                    const KGLOpenGLTextureBuffer::GLFormat &f, int32_t width, int32_t height, int32_t depth,
                    uint32_t imageFormat)
{
    if (GL::glTexImage3D == nullptr)
        return;
    GL::glTexImage3D(target, 0, f.internalFormat, width, height, depth, 0, f.pixelFormat, f.pixelType, nullptr);
    if (CheckGLError("glTexImage3D(GL_TEXTURE_3D)"))
        return;
    if (!KGLOpenGLTextureBuffer::IsConvertibleFormat(f.internalFormat))
    {
        KSystem::Trace("failed to glTexImage3D(GL_TEXTURE_3D,0,%08X,%d,%d,0,%08X,%08X)", f.internalFormat, width,
                       height, f.pixelFormat, f.pixelType);
        return;
    }
    GL::glTexImage3D(target, 0, GL_RGBA, width, height, depth, 0, f.pixelFormat, f.pixelType, nullptr);
    if (CheckGLError("glTexImage3D(GL_TEXTURE_3D,0,GL_RGBA)"))
        return;
    GL::glTexImage3D(target, 0, GL_RGBA, width, height, depth, 0, GL_RGBA, f.pixelType, nullptr);
    CheckGLError("glTexImage3D(GL_TEXTURE_3D,0,GL_RGBA,,,,GL_RGBA)");
    resource.m_nConvertedFormat = (imageFormat & ~(uint32_t)formatTypeMask) | formatBGR;
}

// The sized format of render buffers and multisample textures: desktop
// OpenGL has no BGRA or generic compressed storage for them, so colour bytes
// are stored as RGBA8.
uint32_t ColorStorageFormat(uint32_t internalFormat)
{
    switch (internalFormat)
    {
    case GL_BGRA:
    case GL_RGBA:
    case GL_COMPRESSED_RGBA:
        return GL_RGBA8;
    default:
        return internalFormat;
    }
}

} // namespace

//
// Formats
//

int KGLOpenGLTextureBuffer::DeriveFormat(GLFormat &format, const KGLImageBuffer &image)
{
    const uint64_t flags = image.flagsBuffer;
    format.layer = 0;
    if (flags & kglbfCubeMap)
        format.target = GetCubeFaceTarget((uint32_t)((flags & kglbfCubeFaceMask) >> kglbfCubeFaceShift));
    else if (flags & kglbfTextureArray)
    {
        format.target = GL_TEXTURE_2D_ARRAY;
        // The layer index sits in bits 32 to 47 of the flags; for example, flags with 5 in that
        // field give layer 5.
        format.layer = (uint32_t)((flags >> 32) & 0xFFFF);
    }
    else if (flags & kglbfTexture3D)
        format.target = GL_TEXTURE_3D;
    else if (flags & kglbfMultisample)
        format.target = GL_TEXTURE_2D_MULTISAMPLE;
    else
        format.target = GL_TEXTURE_2D;

    // S3TC-style compression works on blocks of 4 by 4 pixels, so generic compression is asked for
    // only when both sides are multiples of 4. A 64x30 image fails on 30 % 4 = 2 and is stored
    // uncompressed.
    const bool bCompressible = (flags & kglbfCompressed) && image.width % 4 == 0 && image.height % 4 == 0;
    const bool bAlpha = (image.format & formatFlagAlpha) != 0;
    format.pixelType = GL_UNSIGNED_BYTE;
    switch (image.format & formatTypeMask)
    {
    case formatRGB:
        format.internalFormat = bCompressible ? GL_COMPRESSED_RGBA : GL_BGRA;
        format.pixelFormat = GL_BGRA;
        return 0;
    case formatGray:
        format.internalFormat = GL_LUMINANCE;
        format.pixelFormat = GL_LUMINANCE;
        return 0;
    case formatBGR:
        format.internalFormat = bCompressible ? GL_COMPRESSED_RGBA : GL_RGBA;
        format.pixelFormat = GL_RGBA;
        return 0;
    // Data that is already compressed has the compressed enum as its pixel format too. Tests of
    // IsDXT1Format(f.pixelFormat) rely on this: GL_COMPRESSED_RGBA images keep GL_BGRA or GL_RGBA
    // as pixel format, so their plain pixels go through glTexImage2D and the driver compresses
    // them.
    case formatTypeDXT1 | 0x100 | formatBGR:
        format.internalFormat = bAlpha ? GL_COMPRESSED_RGBA_S3TC_DXT1_EXT : GL_COMPRESSED_RGB_S3TC_DXT1_EXT;
        format.pixelFormat = format.internalFormat;
        return 0;
    case formatZ:
        format.internalFormat = GL_DEPTH_COMPONENT;
        format.pixelFormat = GL_DEPTH_COMPONENT;
        format.pixelType = GL_FLOAT;
        return 0;
    case 0x4003:
        format.internalFormat = bAlpha ? GL_RGBA32F : GL_RGB32F;
        format.pixelFormat = bAlpha ? GL_RGBA : GL_RGB;
        format.pixelType = GL_FLOAT;
        return 0;
    default:
        format.internalFormat = GL_BGRA;
        format.pixelFormat = GL_BGRA;
        return 1;
    }
}

// Translates a face number from the image flags. A number of 6 or more falls back to face 0, so
// the table is never read past its end.
uint32_t KGLOpenGLTextureBuffer::GetCubeFaceTarget(uint32_t nFace)
{
    return nFace < 6 ? s_cubeFaces[nFace] : s_cubeFaces[0];
}

// Formats for which storage or upload may be tried again as GL_RGBA. Used by the SpecifyLevel
// functions and by CommitBuffer before RetryAsRGBA.
bool KGLOpenGLTextureBuffer::IsConvertibleFormat(uint32_t f)
{
    return f == GL_BGRA || f == GL_RGB || f == GL_RGBA || f == GL_COMPRESSED_RGB_S3TC_DXT1_EXT ||
           f == GL_COMPRESSED_RGBA_S3TC_DXT1_EXT || f == GL_COMPRESSED_RGBA;
}

// Includes the generic GL_COMPRESSED_RGBA, unlike IsDXT1Format. CreateTexture uses it for the byte
// estimate, whereas IsDXT1Format decides how data is handed to OpenGL.
bool KGLOpenGLTextureBuffer::IsCompressedFormat(uint32_t f)
{
    return f == GL_COMPRESSED_RGB_S3TC_DXT1_EXT || f == GL_COMPRESSED_RGBA_S3TC_DXT1_EXT || f == GL_COMPRESSED_RGBA;
}

bool KGLOpenGLTextureBuffer::IsFloatFormat(uint32_t f)
{
    return f == GL_RGBA16F || f == GL_RGB16F || f == GL_RGBA32F || f == GL_RGB32F;
}

bool KGLOpenGLTextureBuffer::IsDXT1Format(uint32_t f)
{
    return f == GL_COMPRESSED_RGB_S3TC_DXT1_EXT || f == GL_COMPRESSED_RGBA_S3TC_DXT1_EXT;
}

//
// Records
//

KGLOpenGLTextureBuffer::GLResource::GLResource(KGLOpenGLTextureBuffer *pOwner)
    : m_pOwner(pOwner), m_pNext(nullptr), m_bOwns(0), m_bClearPending(0), m_bUploadPending(1), m_bMipmapsBuilt(0),
      m_bMultisample(0), m_bSmooth(1), m_bTiling(0), m_bReleased(0), m_nNextLayer(0), m_nClearColor(0), m_nTexture(0),
      m_nRenderBuffer(0), m_target(GL_TEXTURE_2D), m_filter(GL_LINEAR), m_wrap(GL_CLAMP_TO_EDGE), m_nConvertedFormat(0),
      m_nLayers(0), m_nByteSize(0)
{}

// Deleting a record deletes the whole chain behind it through m_pNext, so a single record must be
// unlinked from its list first. Notification stops before the names go, and the context reference
// is dropped last because ReleaseNames still needs the context.
KGLOpenGLTextureBuffer::GLResource::~GLResource()
{
    if (GetContext() != nullptr)
        K3DRenderDevice::RemoveNotify(this);
    ReleaseNames();
    delete m_pNext;
    m_pNext = nullptr;
    {
        // The reference is changed under the global lock here and in GetResource, where it is set.
        KGLGlobalLock lock;
        m_refContext.ReleaseReference();
    }
}

KGLOpenGLContext *KGLOpenGLTextureBuffer::GLResource::GetContext() const
{
    return m_refContext.Get();
}

// Gives up both names. Owned names go to a TextureDestroyer, so this may be called where the
// context is not current; names that are not owned are merely forgotten and stay alive in OpenGL.
// The fields are zeroed before the dispatch, so a second call finds nothing to delete.
void KGLOpenGLTextureBuffer::GLResource::ReleaseNames()
{
    KGLOpenGLContext *pContext = GetContext();
    if ((m_nTexture != 0 || m_nRenderBuffer != 0) && m_bOwns)
    {
        TextureDestroyer *pDestroyer = new TextureDestroyer(pContext, m_nTexture, m_nRenderBuffer, m_nByteSize);
        m_nTexture = 0;
        m_nRenderBuffer = 0;
        kglDispatchDestroyer(pContext, pDestroyer);
    }
    m_nTexture = 0;
    m_nRenderBuffer = 0;
}

// Called through the notification that GetResource registers. The record stays in its buffer's
// list, marked as released, until the next GetResource on that buffer collects it or the buffer is
// destroyed.
void KGLOpenGLTextureBuffer::GLResource::OnReleaseDevice(K3DRenderDevice *)
{
    K3DRenderDevice::RemoveNotify(this);
    ReleaseNames();
    // Last: from here on the owner may delete the record.
    __atomic_store_n(&m_bReleased, 1, __ATOMIC_RELEASE);
}

// Makes the texture name if there is none and specifies empty storage for the image. The context
// must be current and the wanted texture unit selected beforehand. With a null image just the name
// is made. Called again on a record with a name, it specifies new storage under the same name.
void KGLOpenGLTextureBuffer::GLResource::CreateTexture(KGLImageBuffer *pImage)
{
    if (m_nTexture == 0)
    {
        GLuint name = 0;
        glGenTextures(1, &name);
        if (!CheckGLError("glGenTextures(1)") || name == 0)
        {
            // Tried again at the next commit.
            m_bUploadPending = 1;
            return;
        }
        m_nTexture = name;
    }
    // The name was generated here, so the record has to delete it.
    m_bOwns = 1;
    if (pImage == nullptr)
        return;
    KGLOpenGLContext *pContext = GetContext();
    GLFormat f;
    DeriveFormat(f, *pImage);
    m_infoStorage.CopyInfo(*pImage);

    uint32_t bindTarget = GL_TEXTURE_2D;
    uint32_t nLayers = 1;
    int32_t width = pImage->width;
    int32_t height = pImage->height;
    m_bMultisample = 0;
    // For cube maps, volumes, arrays and multisample images the size of one frame is taken from
    // sizeFrame rather than from the width and height of the whole image. A cube map binds
    // GL_TEXTURE_CUBE_MAP, since a face enum is valid for specifying a level but not for
    // glBindTexture.
    if (IsCubeFace(f.target))
    {
        bindTarget = GL_TEXTURE_CUBE_MAP;
        nLayers = 6;
        width = (int32_t)pImage->sizeFrame[0];
        height = (int32_t)pImage->sizeFrame[1];
    }
    else if (f.target == GL_TEXTURE_3D || f.target == GL_TEXTURE_2D_ARRAY)
    {
        bindTarget = f.target;
        nLayers = pImage->countFrame;
        width = (int32_t)pImage->sizeFrame[0];
        // For a multisample image countFrame is passed on as the sample count. Without multisample
        // support in the context the image falls through to the defaults above and becomes an
        // ordinary 2D texture.
        height = (int32_t)pImage->sizeFrame[1];
    }
    else if (f.target == GL_TEXTURE_2D_MULTISAMPLE && pContext != nullptr && pContext->HasMultisample())
    {
        bindTarget = GL_TEXTURE_2D_MULTISAMPLE;
        m_bMultisample = 1;
        nLayers = pImage->countFrame;
        width = (int32_t)pImage->sizeFrame[0];
        height = (int32_t)pImage->sizeFrame[1];
    }

    glBindTexture(bindTarget, m_nTexture);
    CheckGLError("glBindTexture(GL_TEXTURE_2D)");
    // Without support for other sizes the storage grows to powers of two: 300x200 becomes 512x256.
    // The dirty rectangle below keeps the image's own size, while m_infoStorage records the size
    // of the storage, so the two may differ.
    if (pContext == nullptr || !pContext->HasNonPowerOfTwo())
    {
        width = RoundUpToPowerOf2(width);
        height = RoundUpToPowerOf2(height);
    }

    const uint64_t flags = pImage->flagsBuffer;
    m_bSmooth = (flags & kglbfSampleNoSmooth) ? 0 : 1;
    m_filter = m_bSmooth ? GL_LINEAR : GL_NEAREST;
    m_bTiling = (flags & kglbfSampleTiling) ? 1 : 0;
    m_wrap = m_bTiling ? GL_REPEAT : GL_CLAMP_TO_EDGE;
    m_nConvertedFormat = 0;
    m_infoStorage.width = width;
    m_infoStorage.height = height;
    // Float textures are sampled with GL_NEAREST whatever the image's smoothing flag says.
    if (IsFloatFormat(f.internalFormat))
    {
        m_bSmooth = 0;
        m_filter = GL_NEAREST;
    }

    if (bindTarget == GL_TEXTURE_3D || bindTarget == GL_TEXTURE_2D_ARRAY)
        SpecifyLevel3D(*this, bindTarget, f, width, height, (int32_t)nLayers, pImage->format);
    else if (bindTarget == GL_TEXTURE_2D_MULTISAMPLE)
    {
        if (GL::glTexImage2DMultisample != nullptr)
        {
            GL::glTexImage2DMultisample(bindTarget, (GLsizei)nLayers, ColorStorageFormat(f.internalFormat), width,
                                        height, GL_TRUE);
            CheckGLError("glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE)");
        }
    }
    else
    {
        // A cube map needs storage for all six faces with equal size and format to be complete, so
        // they are specified together even when the image's flags name one face.
        const uint32_t nFaces = bindTarget == GL_TEXTURE_CUBE_MAP ? 6 : 1;
        for (uint32_t i = 0; i < nFaces; ++i)
        {
            const uint32_t face = nFaces == 6 ? s_cubeFaces[i] : GL_TEXTURE_2D;
            if (IsDXT1Format(f.pixelFormat))
            {
                if (g_glMultitexture)
                {
                    GL::glCompressedTexImage2D(face, 0, f.internalFormat, width, height, 0,
                                               (GLsizei)((int64_t)height * pImage->pitchLine), nullptr);
                    CheckGLError("glCompressedTexImage2D()");
                }
            }
            else
                SpecifyLevel2D(*this, face, f, width, height, pImage->format);
        }
    }
    // Multisample textures have no filter or wrap state, and setting it on that target raises a GL
    // error. For the others the minification filter must be set: the GL default expects mipmaps,
    // and with just level 0 specified the texture would be incomplete.
    if (bindTarget != GL_TEXTURE_2D_MULTISAMPLE)
    {
        glTexParameteri(bindTarget, GL_TEXTURE_MIN_FILTER, m_filter);
        CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_MIN_FILTER)");
        glTexParameteri(bindTarget, GL_TEXTURE_MAG_FILTER, m_filter);
        CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_MAG_FILTER)");
        glTexParameteri(bindTarget, GL_TEXTURE_WRAP_S, m_wrap);
        CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_WRAP_S)");
        glTexParameteri(bindTarget, GL_TEXTURE_WRAP_T, m_wrap);
        CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_WRAP_T)");
    }
    glBindTexture(bindTarget, 0);
    CheckGLError("glBindTexture(GL_TEXTURE_2D,0)");
    m_rectDirty = KGLImageRect(0, 0, pImage->width, pImage->height);
    m_target = bindTarget;
    // New storage has no content yet, so the whole image is marked dirty for the upload.
    m_bUploadPending = 1;
    m_nLayers = nLayers;

    if (pContext != nullptr)
    {
        // An estimate for the context's counter. A 256x256 image with 32 bits and one layer counts
        // 4 * 256 * 256 = 262144 bytes; generic compression brings that to 32768, which is 4 bits
        // a pixel, and the mipmap flag doubles the result to 65536.
        uint32_t nBytes = nLayers * (pImage->depth / 8) * (uint32_t)height * (uint32_t)width;
        if (IsCompressedFormat(f.internalFormat))
            nBytes >>= 3;
        if (flags & kglbfMipmap)
            nBytes *= 2;
        // Storage made again replaces what the old one counted.
        pContext->AddTextureBytes((int32_t)nBytes - (int32_t)m_nByteSize);
        m_nByteSize = nBytes;
    }
}

// Makes a render buffer with storage for the image, or does nothing when one exists or framebuffer
// objects are missing. When the storage is refused, the name is deleted again and the record
// marked pending, so the next CommitBuffer makes another attempt.
void KGLOpenGLTextureBuffer::GLResource::CreateRenderBuffer(KGLImageBuffer *pImage)
{
    if (m_nRenderBuffer != 0 || pImage == nullptr || !g_glFrameBufferObject)
        return;
    GLFormat f;
    DeriveFormat(f, *pImage);
    GLuint name = 0;
    GL::glGenRenderbuffers(1, &name);
    if (!CheckGLError("glGenRenderbuffers(1)") || name == 0)
    {
        m_bUploadPending = 1;
        m_bOwns = 1;
        return;
    }
    m_nRenderBuffer = name;
    GL::glBindRenderbuffer(GL_RENDERBUFFER, name);
    CheckGLError("glBindRenderbuffer(GL_RENDERBUFFER)");
    KGLOpenGLContext *pContext = GetContext();
    int32_t width = pImage->width;
    int32_t height = pImage->height;
    if (pContext == nullptr || !pContext->HasNonPowerOfTwo())
    {
        width = RoundUpToPowerOf2(width);
        height = RoundUpToPowerOf2(height);
    }
    const uint32_t internalFormat = ColorStorageFormat(f.internalFormat);
    bool bMade;
    if (f.target == GL_TEXTURE_2D_MULTISAMPLE && pContext != nullptr && pContext->HasMultisample())
    {
        m_bMultisample = 1;
        m_nLayers = pImage->countFrame;
        GL::glRenderbufferStorageMultisample(GL_RENDERBUFFER, (GLsizei)pImage->countFrame, internalFormat, width,
                                             height);
        bMade = CheckGLError("glRenderbufferStorageMultisample");
    }
    else
    {
        m_bMultisample = 0;
        m_nLayers = 1;
        GL::glRenderbufferStorage(GL_RENDERBUFFER, internalFormat, width, height);
        bMade = CheckGLError("glRenderbufferStorage");
        // A driver may refuse the unsized depth format for render buffers. The sized 24-bit format
        // is tried next and then 16 bits, so precision is given up before the depth buffer is.
        if (!bMade && internalFormat == GL_DEPTH_COMPONENT)
        {
            KSystem::Trace("try to create depth24 render-buffer.\n");
            GL::glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, pImage->width, pImage->height);
            bMade = CheckGLError("glRenderbufferStorage(,GL_DEPTH_COMPONENT24)");
            if (!bMade)
            {
                KSystem::Trace("try to create depth16 render-buffer.\n");
                GL::glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT16, pImage->width, pImage->height);
                bMade = CheckGLError("glRenderbufferStorage(,GL_DEPTH_COMPONENT16)");
            }
        }
    }
    GL::glBindRenderbuffer(GL_RENDERBUFFER, 0);
    CheckGLError("glBindRenderbuffer(GL_RENDERBUFFER,0)");
    m_bOwns = 1;
    if (bMade)
    {
        // Recorded only after the storage was made, so m_infoStorage describes a render buffer
        // that exists.
        m_infoStorage.CopyInfo(*pImage);
        m_infoStorage.width = width;
        m_infoStorage.height = height;
        return;
    }
    GL::glDeleteRenderbuffers(1, &name);
    CheckGLError("glDeleteRenderbuffers(1)");
    m_nRenderBuffer = 0;
    m_bUploadPending = 1;
}

// Deletes the texture at once instead of dispatching a destroyer, so the context must be current.
// The render buffer is left alone. A texture that is not owned is just forgotten, and the byte
// counter changes only for an owned one.
void KGLOpenGLTextureBuffer::GLResource::DeleteTexture()
{
    if (m_nTexture == 0)
        return;
    if (m_bOwns)
    {
        const GLuint name = m_nTexture;
        glDeleteTextures(1, &name);
        CheckGLError("glDeleteTextures(1)");
        if (KGLOpenGLContext *pContext = GetContext())
            pContext->AddTextureBytes(-(int32_t)m_nByteSize);
        m_nByteSize = 0;
    }
    m_nTexture = 0;
}

// Takes over a texture made elsewhere. Returns 1 if the record already has a texture, so an
// existing name is never overwritten and lost.
int KGLOpenGLTextureBuffer::GLResource::AdoptTexture(KGLImageBuffer *pImage, uint32_t nName, bool bOwns)
{
    if (m_nTexture != 0 || pImage == nullptr)
        return 1;
    GLFormat f;
    DeriveFormat(f, *pImage);
    m_nTexture = nName;
    m_bOwns = bOwns ? 1 : 0;
    m_nConvertedFormat = 0;
    // With neither flag set, CommitBuffer returns before it touches the texture, so the adopted
    // content stays until the image is invalidated.
    m_bClearPending = 0;
    m_bUploadPending = 0;
    m_bMipmapsBuilt = (pImage->flagsBuffer & kglbfMipmap) ? 1 : 0;
    m_rectDirty = KGLImageRect(0, 0, pImage->width, pImage->height);
    m_infoStorage.CopyInfo(*pImage);
    m_nLayers = 1;
    if (IsCubeFace(f.target))
        m_nLayers = 6;
    else if (f.target == GL_TEXTURE_3D || f.target == GL_TEXTURE_2D_ARRAY)
        m_nLayers = pImage->countFrame;
    m_target = f.target;
    KGLOpenGLContext *pContext = GetContext();
    // Bytes are counted only for an owned texture, because the matching subtraction also happens
    // only on deletion by the owner.
    if (bOwns && pContext != nullptr)
    {
        m_nByteSize = (pImage->depth / 8) * (uint32_t)pImage->height * (uint32_t)pImage->width * m_nLayers;
        pContext->AddTextureBytes((int32_t)m_nByteSize);
    }
    return 0;
}

//
// The texture buffer
//

KGLOpenGLTextureBuffer::KGLOpenGLTextureBuffer()
    : KGLImageBufferInterface(kglifOpenGLTexture), m_pLock(new KSystem::KCriticalSection), m_pResources(nullptr),
      m_pLastImage(nullptr), m_pLastResource(nullptr), m_bMipmapsWanted(0)
{}

// The list is detached under the lock and deleted after the lock is released; deleting the head
// frees the records behind it. The lock itself goes last.
KGLOpenGLTextureBuffer::~KGLOpenGLTextureBuffer()
{
    GLResource *pChain;
    {
        KSystem::KCriticalSectionLock lock(m_pLock);
        pChain = m_pResources;
        m_pResources = nullptr;
        m_pLastResource = nullptr;
    }
    delete pChain;
    delete m_pLock;
}

// Replaces pending pixel data by a clear to one value: in the record of each context the upload is
// cancelled and the colour is kept. InvalidateRect does the reverse, so the later of the two calls
// wins.
int KGLOpenGLTextureBuffer::InvalidateBuffer(KGLImageBuffer *, int value)
{
    KSystem::KCriticalSectionLock lock(m_pLock);
    for (GLResource *p = m_pResources; p != nullptr; p = p->m_pNext)
    {
        p->m_bClearPending = 1;
        p->m_bUploadPending = 0;
        p->m_nClearColor = (uint32_t)value;
    }
    return 0;
}

int KGLOpenGLTextureBuffer::InvalidateRect(KGLImageBuffer *pBuffer, const KGLImageRect *pRect)
{
    const KGLImageRect whole =
        pBuffer != nullptr ? KGLImageRect(0, 0, pBuffer->width, pBuffer->height) : KGLImageRect();
    const KGLImageRect &rect = pRect != nullptr ? *pRect : whole;
    KSystem::KCriticalSectionLock lock(m_pLock);
    for (GLResource *p = m_pResources; p != nullptr; p = p->m_pNext)
    {
        // With no upload pending the stored rectangle is left over from earlier work and is
        // replaced; joining it would upload too much. With one pending the two are merged:
        // (0,0,8,8) and (8,0,8,8) become (0,0,16,8). A null rectangle stands for the whole buffer.
        if (!p->m_bUploadPending)
        {
            p->m_bUploadPending = 1;
            p->m_rectDirty = rect;
        }
        else
            p->m_rectDirty = UnionRect(p->m_rectDirty, rect);
        p->m_nNextLayer = 0;
        p->m_bClearPending = 0;
    }
    return 0;
}

// Commits into the context current on this thread. Without one CommitBuffer receives null and
// returns 1.
int KGLOpenGLTextureBuffer::UpdateFromBuffer(KGLImageBuffer *pBuffer)
{
    if (pBuffer == nullptr)
        return 1;
    return CommitBuffer(KGLOpenGLContext::GetCurrentContext(), pBuffer, 0);
}

// The rectangle is ignored; the request goes to ReadFrameBuffer with just the buffer.
int KGLOpenGLTextureBuffer::ReadToBuffer(KGLImageBuffer *pBuffer, const KGLImageRect *)
{
    return ReadFrameBuffer(pBuffer);
}

// Marks every record for a complete upload while keeping its names. The size comes from the image
// of the last commit or attach; before the first one the rectangle is empty.
int KGLOpenGLTextureBuffer::InvalidateDevice()
{
    {
        KSystem::KCriticalSectionLock lock(m_pLock);
        const KGLImageRect whole =
            m_pLastImage != nullptr ? KGLImageRect(0, 0, m_pLastImage->width, m_pLastImage->height) : KGLImageRect();
        for (GLResource *p = m_pResources; p != nullptr; p = p->m_pNext)
        {
            p->m_bUploadPending = 1;
            p->m_rectDirty = whole;
            p->m_nNextLayer = 0;
            p->m_bClearPending = 0;
        }
    }
    m_bMipmapsWanted = 1;
    return 0;
}

bool KGLOpenGLTextureBuffer::IsOwnedBy(KGLImageObject *)
{
    return false;
}

// Finds or makes the record of one context. The record may still lack any GL name; CommitBuffer or
// AdoptTexture supplies it. Callers such as CommitBuffer already hold m_pLock, so that lock must
// allow the same thread to enter again.
KGLOpenGLTextureBuffer::GLResource *KGLOpenGLTextureBuffer::GetResource(KGLOpenGLContext *pContext)
{
    if (pContext == nullptr)
        return nullptr;
    KSystem::KCriticalSectionLock lock(m_pLock);
    // Must come before the released records are deleted, or m_pLastResource would point to freed
    // memory.
    if (m_pLastResource != nullptr && m_pLastResource->IsReleased())
        m_pLastResource = nullptr;
    // The records come back as a chain, and one delete frees them all through m_pNext.
    delete kglTakeReleasedRecords(m_pResources);
    GLResource *pResource = kglFindResourceRecord(m_pResources, pContext);
    if (pResource != nullptr)
        return pResource;
    pResource = new GLResource(this);
    kglAppendResourceRecord(m_pResources, pResource);
    {
        KGLGlobalLock global;
        pResource->m_refContext.SetReference(pContext);
    }
    // Registered after the reference is set, because OnReleaseDevice reaches the context through
    // that reference when it releases the names.
    pContext->AddNotify(pResource);
    return pResource;
}

// A record that is no longer in the list is left alone, which keeps it from being deleted twice.
// The cached pointer is cleared under the same lock as the unlinking, and the deletion follows
// outside it.
void KGLOpenGLTextureBuffer::ReleaseResource(GLResource *pResource)
{
    if (pResource == nullptr)
        return;
    {
        KSystem::KCriticalSectionLock lock(m_pLock);
        if (!kglUnlinkResourceRecord(m_pResources, pResource))
            return;
        if (m_pLastResource == pResource)
            m_pLastResource = nullptr;
    }
    delete pResource;
}

int KGLOpenGLTextureBuffer::AttachTexture(KGLOpenGLContext *pContext, KGLImageBuffer *pBuffer, uint32_t nName,
                                          bool bOwns)
{
    if (pContext == nullptr || pBuffer == nullptr)
        return 1;
    m_pLastImage = pBuffer;
    KSystem::KCriticalSectionLock lock(m_pLock);
    GLResource *pResource = GetResource(pContext);
    return pResource->AdoptTexture(pBuffer, nName, bOwns);
}

// Brings the texture of one context up to date: makes storage if the record has none, then uploads
// the dirty pixels. Returns 0 at once when nothing is pending. The context must be current, since
// OpenGL is called directly, and m_pLock is held throughout.
int KGLOpenGLTextureBuffer::CommitBuffer(KGLOpenGLContext *pContext, KGLImageBuffer *pBuffer, uint32_t nBudgetPixels)
{
    if (pContext == nullptr || pBuffer == nullptr)
        return 1;
    KSystem::KCriticalSectionLock lock(m_pLock);
    GLResource *pResource = GetResource(pContext);
    m_pLastImage = pBuffer;
    m_pLastResource = pResource;
    if (!pResource->m_bUploadPending && !pResource->m_bClearPending)
        return 0;
    // Remembered before the flag is cleared, because CreateTexture sets the flag again and the
    // test further down must know whether pixels were waiting when the commit began.
    const bool bWasPending = pResource->m_bUploadPending != 0;
    pResource->m_bUploadPending = 0;
    // Storage, format and pixel data follow the root image, while pBuffer may be a part of it; its
    // own size is used for cube faces.
    KGLImageBuffer *pRoot = kglGetRootImageBuffer(pBuffer);
    GLFormat f;
    DeriveFormat(f, *pRoot);
    const uint64_t rootFlags = pRoot->flagsBuffer;

    if (pResource->m_nTexture == 0 && pResource->m_nRenderBuffer == 0)
    {
        if (rootFlags & kglbfMipmap)
            m_bMipmapsWanted = 1;
        if ((rootFlags & kglbfDeviceRenderBuffer) ||
            (f.internalFormat == GL_DEPTH_COMPONENT && !pContext->HasDepthTexture()))
            pResource->CreateRenderBuffer(pRoot);
        else
        {
            SelectActiveUnit(pContext);
            pResource->CreateTexture(pRoot);
        }
    }
    const bool bBoth = pResource->m_nTexture != 0 && pResource->m_nRenderBuffer != 0;
    // No upload follows when nothing was waiting, when there is no texture, as with a plain render
    // buffer or a failed creation, or when the image has no pixels in memory. A kglbfNoWritable
    // image is skipped too unless the record has both a texture and a render buffer.
    if (!bWasPending || pResource->m_nTexture == 0 || pRoot->ptrBuffer == nullptr ||
        ((rootFlags & kglbfNoWritable) && !bBoth))
        return 0;
    // New storage marks the record pending; the upload below is that work,
    // and it marks the record again only when part of it remains.
    pResource->m_bUploadPending = 0;

    SelectActiveUnit(pContext);
    glBindTexture(pResource->m_target, pResource->m_nTexture);
    CheckGLError("glBindTexture(GL_TEXTURE_2D)");

    KGLOpenGLViewState *pViewState = pContext->GetViewState();
    // Depth values not yet marked with formatFlagDepth are converted through the view state before
    // the upload below. Images flagged kglbfNoWritable are not converted.
    if (f.internalFormat == GL_DEPTH_COMPONENT && !(rootFlags & kglbfNoWritable) &&
        !(pRoot->format & formatFlagDepth) && pViewState != nullptr)
    {
        KSystem::Trace("convert Depth from ZBuffer in KGLOpenGLTextureBuffer::CommitBuffer.\n");
        pViewState->ConvertViewImageToDepth(*pBuffer);
    }

    int nResult = 0;
    // The format picks the path for 2D images: DXT1 data goes up compressed, other data as pixels.
    // A multisample target matches no branch, so its storage is left without an upload and the
    // result is 0.
    if (f.target == GL_TEXTURE_2D)
        nResult = IsDXT1Format(f.pixelFormat) ? UploadCompressedBands(*pResource, pContext, *pRoot, f, nBudgetPixels)
                                              : UploadBands(*pResource, pContext, *pRoot, f, nBudgetPixels);
    else if (IsCubeFace(f.target))
        nResult = UploadCubeFaces(*pResource, pContext, *pRoot, f, pBuffer->width, pBuffer->height);
    else if (f.target == GL_TEXTURE_3D || f.target == GL_TEXTURE_2D_ARRAY)
        nResult = UploadLayers(*pResource, pContext, *pRoot, f, nBudgetPixels);

    if (nResult == 1 && f.target == GL_TEXTURE_2D && IsConvertibleFormat(f.internalFormat))
        RetryAsRGBA(*pResource, *pRoot, f, pBuffer);

    // Unbinds on the same unit that was selected above, so later code does not change this texture
    // by accident.
    glBindTexture(pResource->m_target, 0);
    CheckGLError("glTexImage2D(GL_TEXTURE_2D,0)");
    return nResult;
}

//
// Images
//

namespace {

// Tells NormalizeToTexture that sizes other than powers of two may stay. A null context counts as
// one without that support.
uint64_t NormalizeFlagsFor(KGLOpenGLContext *pContext)
{
    return pContext != nullptr && pContext->HasNonPowerOfTwo() ? (uint64_t)bufferNonPowerOf2 : (uint64_t)0;
}

} // namespace

// Returns the image's texture buffer and attaches a new one if there is none. The image is
// normalised first, so the lookup sees it in the form a texture needs. Null means there is no
// image or the attachment failed.
KGLOpenGLTextureBuffer *KGLOpenGLTextureBuffer::GetTextureBuffer(KGLOpenGLContext *pContext, KGLImageObject *pImage,
                                                                 KGLImageRect *pRect)
{
    if (pImage == nullptr)
        return nullptr;
    pImage->NormalizeToTexture(NormalizeFlagsFor(pContext));
    KGLImageBufferInterface *pFound = pImage->GetBufferInterface(kglifOpenGLTexture, pRect, false);
    if (pFound == nullptr)
    {
        KGLOpenGLTextureBuffer *pNew = new KGLOpenGLTextureBuffer;
        if (!pImage->AttachBufferInterface(pNew, true))
        {
            delete pNew;
            return nullptr;
        }
        // Looked up again rather than returning pNew, so that pRect goes through the same lookup
        // as for an interface that already existed.
        pFound = pImage->GetBufferInterface(kglifOpenGLTexture, pRect, false);
    }
    return static_cast<KGLOpenGLTextureBuffer *>(pFound);
}

// Gives the record for one context without committing anything, so it may have no texture name or
// still have an upload pending. Use CommitImageTexture first when the content matters.
KGLOpenGLTextureBuffer::GLResource *
KGLOpenGLTextureBuffer::GetTextureResource(KGLOpenGLContext *pContext, KGLImageObject *pImage, KGLImageRect *pRect)
{
    KGLOpenGLTextureBuffer *pTexture = GetTextureBuffer(pContext, pImage, pRect);
    if (pTexture == nullptr)
        return nullptr;
    KSystem::KCriticalSectionLock lock(pTexture->m_pLock);
    // Shortcut for repeated use in one context: the record of the last commit is reused if it is
    // not released and belongs to this context. Otherwise GetResource searches the list or adds a
    // record.
    if (pTexture->m_pLastResource != nullptr && !pTexture->m_pLastResource->IsReleased() &&
        pTexture->m_pLastResource->GetContext() == pContext)
        return pTexture->m_pLastResource;
    return pTexture->GetResource(pContext);
}

// Normalises the image, finds or attaches its texture buffer and commits it. The buffer is fetched
// after normalising, so the commit works on the normalised one. Returns 1 when the image, its
// buffer or the attachment is missing, else the result of CommitBuffer.
int KGLOpenGLTextureBuffer::CommitImageTexture(KGLOpenGLContext *pContext, KGLImageObject *pImage,
                                               uint32_t nBudgetPixels)
{
    if (pImage == nullptr)
        return 1;
    pImage->NormalizeToTexture(NormalizeFlagsFor(pContext));
    KGLImageBuffer *pBuffer = pImage->GetImageBuffer();
    if (pBuffer == nullptr)
        return 1;
    KGLImageBufferInterface *pFound = kglFindImageBufferInterface(pBuffer, kglifOpenGLTexture, nullptr, nullptr, false);
    if (pFound == nullptr)
    {
        KGLOpenGLTextureBuffer *pNew = new KGLOpenGLTextureBuffer;
        if (!pImage->AttachBufferInterface(pNew, true))
        {
            delete pNew;
            return 1;
        }
        pFound = pNew;
    }
    return static_cast<KGLOpenGLTextureBuffer *>(pFound)->CommitBuffer(pContext, pBuffer, nBudgetPixels);
}

// Gives an image an existing texture in place of one made from its pixels. An image that already
// has a texture buffer is refused with 1, and the name is then left untouched.
int KGLOpenGLTextureBuffer::AttachTextureToImage(KGLImageObject *pImage, KGLOpenGLContext *pContext, uint32_t nName,
                                                 bool bOwns)
{
    if (pImage == nullptr)
        return 1;
    KGLImageBuffer *pBuffer = pImage->GetImageBuffer();
    if (pBuffer == nullptr ||
        kglFindImageBufferInterface(pBuffer, kglifOpenGLTexture, nullptr, nullptr, false) != nullptr)
        return 1;
    KGLOpenGLTextureBuffer *pNew = new KGLOpenGLTextureBuffer;
    // The texture is adopted before the interface joins the image, so a lookup through the image
    // finds the buffer with its record already set up.
    pNew->AttachTexture(pContext, pBuffer, nName, bOwns);
    if (!pImage->AttachBufferInterface(pNew, true))
    {
        // Deleting the buffer deletes its record, and with bOwns the adopted texture as well, so
        // after this failure the caller must not go on using the name.
        delete pNew;
        return 1;
    }
    return 0;
}

} // namespace KovaraGL
