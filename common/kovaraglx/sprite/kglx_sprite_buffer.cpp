/*
 * Manages the images a sprite is drawn into off screen, the contexts that draw them, and the
 * saving of their description. MakeImages rebuilds the images and settles m_bSecond, m_bDepth and
 * m_bRenderThrough, which the target getters then go by. A drawing runs from BeginDraw, which
 * attaches the eye's target to the primary context, to EndDraw, which finishes, copies a
 * render-through result into the plain image and detaches; both calls need the same eye number.
 * Duplicating and loading carry over settings, not pixels.
 */
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"

#include "common/kovaraglx/sprite/kglx_saved_body.h"

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSprite::Buffer, KovaraGL::KGLObject)

namespace {

// Either flag turns on render-through drawing; both are masked out of the flags the plain images
// are made with.
constexpr uint64_t kRenderThroughFlags = bufferDeviceRenderBuffer | bufferMultisample;

// Bytes of the saved body after the flags word: kind, fill colour, the
// buffer flags' two words, format, bits per pixel, width and height.
constexpr uint32_t kSavedWords = 8;

} // namespace

NSLObject *KGLSprite::Buffer::CreateObject()
{
    return new Buffer(1);
}

KGLSprite::Buffer::Buffer(int32_t nKind)
    : m_context(K3DRenderContext::CreateRenderer(nKind), true), m_nKind(nKind), m_bSecond(false), m_bDepth(false),
      m_bRenderThrough(false), m_bFillBack(true), m_nFillColor(0), m_nFlags(0)
{}

// The copy gets a renderer of its own, made from the kind, and none of the attached objects.
// m_nFlags still holds the render-through bits, so CreateBuffer sets up the same way of drawing.
// If the source image gives no info, the copy has its fill and flags but no images.
KGLSprite::Buffer::Buffer(const Buffer &buffer) : Buffer(buffer.m_nKind)
{
    m_bFillBack = buffer.m_bFillBack;
    m_nFillColor = buffer.m_nFillColor;
    m_nFlags = buffer.m_nFlags;
    KGLImageInfo info;
    if (const_cast<KGLImage &>(buffer.m_image).GetImageInfo(&info) == 0)
        CreateBuffer(info.width, info.height, info.format, info.depth, (uint32_t)m_nFlags, (uint32_t)(m_nFlags >> 32),
                     buffer.m_bDepth, buffer.m_bSecond);
}

KGLSprite::Buffer::~Buffer()
{
    // The contexts let go of their targets before the images go.
    m_context.DetachTargetImage();
    m_secondary.DetachTargetImage();
    m_objects.RemoveAll();
}

KGLObject *KGLSprite::Buffer::Duplicate()
{
    return new Buffer(*this);
}

int KGLSprite::Buffer::CreateBuffer(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth,
                                    uint32_t nFlagsLow, uint32_t nFlagsHigh, bool bDepthImage, bool bSecondImage)
{
    return MakeImages(nWidth, nHeight, nWidth, nHeight, nFormat, nDepth, ((uint64_t)nFlagsHigh << 32) | nFlagsLow,
                      bDepthImage, bSecondImage);
}

int KGLSprite::Buffer::MakeImages(int32_t nWidth, int32_t nHeight, int32_t nSecondWidth, int32_t nSecondHeight,
                                  uint32_t nFormat, uint32_t nDepth, uint64_t nGiven, bool bDepthImage,
                                  bool bSecondImage)
{
    // Both contexts are detached first, so that neither still points at an image released below.
    m_context.DetachTargetImage();
    m_secondary.DetachTargetImage();
    m_image.ReleaseBuffer();
    m_image2.ReleaseBuffer();
    m_depth.ReleaseBuffer();
    m_throughImage.ReleaseBuffer();
    m_throughImage2.ReleaseBuffer();
    m_throughDepth.ReleaseBuffer();
    m_bSecond = false;
    m_bDepth = false;
    m_bRenderThrough = (nGiven & kRenderThroughFlags) != 0;
    m_nFlags = nGiven | bufferNonPowerOf2;
    const uint64_t nPlain = m_nFlags & ~kRenderThroughFlags;

    KGLImageInfo info;
    info.format = nFormat;
    info.depth = nDepth;
    info.width = nWidth;
    info.height = nHeight;
    // Only the first image is essential: a failure here returns with the old images gone and
    // m_bSecond and m_bDepth false, while a failed second or depth image merely leaves its flag
    // false.
    if (m_image.CreateBuffer(&info, nPlain, 1, 0) != 0)
        return 1;
    KGLImageInfo secondInfo;
    secondInfo.CopyInfo(info);
    secondInfo.width = nSecondWidth;
    secondInfo.height = nSecondHeight;
    if (bSecondImage)
        m_bSecond = m_image2.CreateBuffer(&secondInfo, nPlain, 1, 0) == 0;
    KGLImageInfo depthInfo;
    depthInfo.CopyInfo(info);
    depthInfo.format = formatDepth;
    depthInfo.depth = 32;
    // One depth image serves both eyes and has to cover each of them: 640 x 480 and 800 x 400 give
    // 800 x 480.
    depthInfo.width = nSecondWidth > nWidth ? nSecondWidth : nWidth;
    depthInfo.height = nSecondHeight > nHeight ? nSecondHeight : nHeight;
    if (bDepthImage)
        m_bDepth = m_depth.CreateBuffer(&depthInfo, nPlain, 1, 0) == 0;
    if (m_bRenderThrough)
    {
        // The render-through images take the sizes the plain ones were made
        // with.
        KGLImageInfo made;
        if (m_image.GetImageInfo(&made) == 0)
        {
            made.ptOrigin = KGLPoint{0, 0};
            m_throughImage.CreateBuffer(&made, m_nFlags, 1, 0);
        }
        if (m_bSecond && m_image2.GetImageInfo(&made) == 0)
        {
            made.ptOrigin = KGLPoint{0, 0};
            m_throughImage2.CreateBuffer(&made, m_nFlags, 1, 0);
        }
        // Only the size is taken from the image made; depthInfo keeps the depth format and bits
        // asked for.
        if (m_bDepth && m_depth.GetImageInfo(&made) == 0)
        {
            depthInfo.width = made.width;
            depthInfo.height = made.height;
            m_throughDepth.CreateBuffer(&depthInfo, m_nFlags, 1, 0);
        }
        // EndDraw copies from the primary context to the secondary one, so both are put on the
        // same device here.
        MatchSecondaryDevice();
    }
    return 0;
}

KGLImageObject *KGLSprite::Buffer::GetTargetOf(int nView)
{
    // View 1 without a second image falls back to the first, as in GetResultOf, so the target and
    // the result stay paired.
    const bool bSecond = nView == 1 && m_bSecond;
    if (m_bRenderThrough)
        return bSecond ? &m_throughImage2 : &m_throughImage;
    return bSecond ? &m_image2 : &m_image;
}

KGLImageObject *KGLSprite::Buffer::GetResultOf(int nView)
{
    return nView == 1 && m_bSecond ? &m_image2 : &m_image;
}

KGLImageObject *KGLSprite::Buffer::GetDepthTarget()
{
    if (!m_bDepth)
        return nullptr;
    return m_bRenderThrough ? &m_throughDepth : &m_depth;
}

KGLImageObject *KGLSprite::Buffer::BeginDraw(int nEye, const KGLImageRect *pClear)
{
    KGLImageObject *pTarget = GetTargetOf(nEye);
    // With bufferOnDeviceOnly set, no clear rectangle is passed on, whatever the caller gave.
    m_context.AttachTargetImage(pTarget, GetDepthTarget(), (m_nFlags & bufferOnDeviceOnly) != 0 ? nullptr : pClear);
    m_context.ResetTransformation();
    return pTarget;
}

KGLImageObject *KGLSprite::Buffer::EndDraw(int nEye)
{
    KGLImageObject *pResult = GetResultOf(nEye);
    // The order matters: drawing is finished before the copy, and the primary context keeps its
    // target until the copy has read from it.
    m_context.Finish();
    if (m_bRenderThrough)
    {
        m_secondary.AttachTargetImage(pResult, m_bDepth ? &m_depth : nullptr, nullptr);
        m_secondary.CopyTargetFrom(&m_context, 3, 0, 0, nullptr);
        m_secondary.DetachTargetImage();
    }
    m_context.DetachTargetImage();
    return pResult;
}

void KGLSprite::Buffer::SetRenderer(K3DRenderContextInterface *pRenderer, bool bOwned)
{
    m_context.AttachRenderer(pRenderer, bOwned);
    // A new renderer can bring another device, which the secondary context must follow; without
    // render-through, EndDraw does not use that context.
    if (m_bRenderThrough)
        MatchSecondaryDevice();
}

void KGLSprite::Buffer::MatchSecondaryDevice()
{
    K3DRenderDevice *pDevice = m_context.GetRenderDevice(0, 0);
    if (pDevice != m_secondary.GetRenderDevice(0, 0))
        m_secondary.AttachRenderDevice(pDevice, 0, 0);
}

void KGLSprite::Buffer::SetFillBackColor(uint32_t nArgb)
{
    m_bFillBack = true;
    m_nFillColor = nArgb;
}

void KGLSprite::Buffer::AttachObject(KGLObject *pObject, bool bOwned)
{
    if (pObject == nullptr)
        return;
    if (bOwned)
    {
        // An owned object belongs to the buffer from the call on, so one the array cannot take is
        // deleted here instead of leaking.
        if (m_objects.AddOwned(pObject) < 0)
            delete pObject;
    }
    else
        m_objects.AddReference(pObject);
}

int KGLSprite::Buffer::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    KGLImageInfo info;
    // Without a readable image, the format and size fields are written from a default
    // KGLImageInfo.
    if (m_image.GetImageInfo(&info) != 0)
        info = KGLImageInfo();
    const uint32_t nFlags = savedWideFlags | (m_bSecond ? (uint32_t)savedSecondImage : 0u) |
                            (m_bDepth ? (uint32_t)savedDepthImage : 0u) | (m_bFillBack ? (uint32_t)savedFillBack : 0u);
    // LoadObject reads the flags word on its own, so its indices are one lower: the high word of
    // m_nFlags is words[4] here and words[3] there. The two orders must change together.
    const uint32_t words[1 + kSavedWords] = {
        nFlags,      (uint32_t)m_nKind, m_nFillColor,         (uint32_t)m_nFlags,   (uint32_t)(m_nFlags >> 32),
        info.format, info.depth,        (uint32_t)info.width, (uint32_t)info.height};
    uint8_t bytes[sizeof(words)];
    for (uint32_t i = 0; i < 1 + kSavedWords; ++i)
        SavedBody::PutWord(bytes + 4 * i, words[i]);
    return pStream->Write(bytes, sizeof(bytes)) == sizeof(bytes) ? 0 : 1;
}

int KGLSprite::Buffer::LoadObject(KSystem::KFileInterface *pStream)
{
    uint32_t nFlags = 0;
    if (pStream == nullptr || SavedBody::ReadWord(pStream, nFlags) != 0)
        return 1;
    // A body without the wide-flags mark carries the buffer flags' low word
    // alone.
    const uint32_t nWords = (nFlags & savedWideFlags) != 0 ? kSavedWords : kSavedWords - 1;
    uint8_t bytes[4 * kSavedWords];
    if (pStream->Read(bytes, 4 * nWords) != 4 * nWords)
        return 1;
    uint32_t words[kSavedWords] = {};
    // Here i counts the slots and k the words really read. In a short body slot 3, the high flags
    // word, stays 0 and slot 4, the format, takes the bytes at offset 12.
    for (uint32_t i = 0, k = 0; i < kSavedWords; ++i)
    {
        if (i == 3 && nWords != kSavedWords)
            continue;
        words[i] = SavedBody::GetWord(bytes + 4 * k++);
    }
    const int32_t nKind = (int32_t)words[0];
    // The renderer is exchanged before CreateBuffer, because MakeImages matches the secondary
    // context to the primary's device. A renderer of the right kind is kept.
    if (nKind != m_nKind)
    {
        m_context.AttachRenderer(K3DRenderContext::CreateRenderer(nKind), true);
        m_nKind = nKind;
    }
    m_bFillBack = (nFlags & savedFillBack) != 0;
    m_nFillColor = words[1];
    // Sizes from a file go through the image buffers' own size cap.
    return CreateBuffer((int32_t)words[6], (int32_t)words[7], words[4], words[5], words[2], words[3],
                        (nFlags & savedDepthImage) != 0, (nFlags & savedSecondImage) != 0) == 0
               ? 0
               : 1;
}

} // namespace KovaraGL
