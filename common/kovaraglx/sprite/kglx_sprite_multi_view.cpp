/*
 * Lets one sprite have a separate buffer for each view it is drawn in, with its own images,
 * transforms, transparency and enabled flag. The null key stands for the primary view, whose
 * buffer is the sprite's own m_pBuffer; the other buffers are owned by m_views, sorted by key
 * address. Draw selects the view being rendered and OnPostPaint returns to the primary one; each
 * time SelectView swaps the images and the dirty state. The setters act on the selected view and
 * make its buffer when there is none. InvalidateRect marks the other views' buffers too.
 */
#include "common/kovaraglx/sprite/kglx_sprite_multi_view.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/window/kgl_window_view_framework.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

#include <cmath>
#include <cstring>

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteMultiView, KovaraGL::KGLSprite)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteMultiView::SecondaryBuffer, KovaraGL::KGLSprite::Buffer)

namespace {

// Saved body of a SecondaryBuffer: the options word, then 23 words (kind,
// fill colour, two flag words, format, bits, width, height, state, second
// width and height, 12 transform floats); one word fewer when the flags are
// narrow.
constexpr uint32_t kSavedWords = 23;
// Counted without the options word: eleven plain words come first, and 11 + 12 floats make the 23
// of kSavedWords.
constexpr uint32_t kFirstTransformWord = 11;
// A point this close to an eye's plane (or behind it) has no projection.
constexpr float kMinDepth = 1e-6f;

uint32_t FloatBits(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return bits;
}

float BitsFloat(uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

KGLAffine Identity()
{
    KGLAffine affine;
    affine.SetIdentity();
    return affine;
}

// The extension operation of a buffer's context: the value goes to its
// render-device attachment, as the sprite's own BufferOperation does.
int ContextOperation(KGLSprite::Buffer *pBuffer, int nCode)
{
    // The pointer argument carries a plain number. Going through uint32_t keeps a negative code
    // from being sign-extended on a 64-bit platform: -1 arrives as 0xFFFFFFFF.
    return pBuffer->GetContext().AttachRenderDevice(reinterpret_cast<K3DRenderDevice *>((uintptr_t)(uint32_t)nCode), 0,
                                                    0);
}

} // namespace

// Secondary buffer ----------------------------------------------------------------------

NSLObject *KGLSpriteMultiView::SecondaryBuffer::CreateObject()
{
    return static_cast<KGLObject *>(new SecondaryBuffer(1));
}

// The dirty rectangle has inclusive edges, so 0, 0, -1, -1 is empty. Of the dirty states, 0 is
// clean, 1 means the rectangle and 2 the whole image.
KGLSpriteMultiView::SecondaryBuffer::SecondaryBuffer(int32_t nKind)
    : Buffer(nKind), m_bCreated(0), m_bEnabled(1), m_dirtyState(0), m_rectDirty{0, 0, -1, -1},
      m_nTransparency(0), m_transforms{Identity(), Identity()}, m_nAttachedWord(0)
{}

// Copies the settings and makes new images of the same sizes and formats; the pixels are not
// copied, and neither are the attached object and its word. If the images cannot be made, the copy
// is left marked as not created.
KGLSpriteMultiView::SecondaryBuffer::SecondaryBuffer(const SecondaryBuffer &buffer)
    : Buffer(buffer.m_nKind), m_bCreated(0), m_bEnabled(buffer.m_bEnabled), m_dirtyState(0), m_rectDirty{0, 0, -1, -1},
      m_nTransparency(buffer.m_nTransparency), m_transforms{buffer.m_transforms[0], buffer.m_transforms[1]},
      m_nAttachedWord(0)
{
    m_bFillBack = buffer.m_bFillBack;
    m_nFillColor = buffer.m_nFillColor;
    m_nFlags = buffer.m_nFlags;
    if (!buffer.m_bCreated)
        return;
    KGLImageInfo info, second;
    if (const_cast<KGLImage &>(buffer.m_image).GetImageInfo(&info) != 0)
        return;
    second = info;
    if (buffer.m_bSecond)
        const_cast<KGLImage &>(buffer.m_image2).GetImageInfo(&second);
    m_bCreated = MakeImages(info.width, info.height, second.width, second.height, info.format, info.depth,
                            buffer.m_nFlags, buffer.m_bDepth, buffer.m_bSecond) == 0
                     ? 1
                     : 0;
}

KGLSpriteMultiView::SecondaryBuffer::~SecondaryBuffer()
{
    m_pAttached = nullptr;
}

KGLObject *KGLSpriteMultiView::SecondaryBuffer::Duplicate()
{
    return new SecondaryBuffer(*this);
}

int KGLSpriteMultiView::SecondaryBuffer::SetViewTransform(int nIndex, const KGLAffine &transform)
{
    if (nIndex > 1)
        return 1;
    // Index 1 is the second eye; 0 and any negative index go to the first.
    m_transforms[nIndex == 1 ? 1 : 0] = transform;
    return 0;
}

int KGLSpriteMultiView::SecondaryBuffer::Create(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth,
                                                uint64_t nFlags, bool bZBuffer, bool bStereo)
{
    // A failure clears m_bCreated, and ShowCurrentImages then shows the primary buffer's images in
    // place of this one's.
    m_bCreated = MakeImages(nWidth, nHeight, nWidth, nHeight, nFormat, nDepth, nFlags, bZBuffer, bStereo) == 0;
    return m_bCreated ? 0 : 1;
}

int KGLSpriteMultiView::SecondaryBuffer::CreateSeparate(const KGLSize &size, const KGLSize &secondSize,
                                                        uint32_t nFormat, uint32_t nDepth, uint64_t nFlags,
                                                        bool bZBuffer)
{
    // MakeImages can succeed without a second image, and that counts as failure here, because the
    // caller asked for two.
    m_bCreated = MakeImages(size.w, size.h, secondSize.w, secondSize.h, nFormat, nDepth, nFlags, bZBuffer, true) == 0 &&
                 m_bSecond;
    return m_bCreated ? 0 : 1;
}

void KGLSpriteMultiView::SecondaryBuffer::SetAttachedObject(NSLObject *pObject, uint32_t nWord)
{
    m_pAttached = pObject;
    m_nAttachedWord = nWord;
}

int KGLSpriteMultiView::SecondaryBuffer::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    KGLImageInfo info, second;
    if (m_image.GetImageInfo(&info) != 0)
        info = KGLImageInfo();
    if (!m_bSecond || m_image2.GetImageInfo(&second) != 0)
        second = KGLImageInfo();
    // The wide mark is set on each save, which makes the body 24 words, 96 bytes with the options.
    // A body without it has 23 words, 92 bytes.
    const uint32_t nOptions = savedWideFlags | (m_bSecond ? (uint32_t)savedSecondImage : 0u) |
                              (m_bDepth ? (uint32_t)savedDepthImage : 0u) |
                              (m_bFillBack ? (uint32_t)savedFillBack : 0u);
    const uint32_t nState = (m_bEnabled ? (uint32_t)stateEnabled : 0u) | (m_bCreated ? (uint32_t)stateCreated : 0u);
    uint32_t words[1 + kSavedWords] = {nOptions,
                                       (uint32_t)m_nKind,
                                       m_nFillColor,
                                       (uint32_t)m_nFlags,
                                       (uint32_t)(m_nFlags >> 32),
                                       info.format,
                                       info.depth,
                                       (uint32_t)info.width,
                                       (uint32_t)info.height,
                                       nState,
                                       (uint32_t)second.width,
                                       (uint32_t)second.height};
    for (int e = 0; e < 2; ++e)
    {
        const KGLAffine &t = m_transforms[e];
        // Column by column, the order LoadObject reads. The second eye's a13 is e = 1, i = 4 and
        // lands in word 1 + 11 + 6 + 4 = 22.
        const float fields[6] = {t.a11, t.a21, t.a12, t.a22, t.a13, t.a23};
        for (int i = 0; i < 6; ++i)
            words[1 + kFirstTransformWord + 6 * e + i] = FloatBits(fields[i]);
    }
    uint8_t bytes[sizeof(words)];
    for (uint32_t i = 0; i < 1 + kSavedWords; ++i)
        SavedBody::PutWord(bytes + 4 * i, words[i]);
    return pStream->Write(bytes, sizeof(bytes)) == sizeof(bytes) ? 0 : 1;
}

int KGLSpriteMultiView::SecondaryBuffer::LoadObject(KSystem::KFileInterface *pStream)
{
    uint32_t nOptions = 0;
    if (pStream == nullptr || SavedBody::ReadWord(pStream, nOptions) != 0)
        return 1;
    // A body without the wide-flags mark carries the buffer flags' low word
    // alone.  The whole body is read before anything changes.
    const bool bWide = (nOptions & savedWideFlags) != 0;
    const uint32_t nWords = bWide ? kSavedWords : kSavedWords - 1;
    uint8_t bytes[4 * kSavedWords];
    if (pStream->Read(bytes, 4 * nWords) != 4 * nWords)
        return 1;
    uint32_t words[kSavedWords] = {};
    // Here i counts the slots and k the words actually read. A narrow body skips slot 3, which
    // stays 0, so the later fields keep their slots: the width is always words[6], read from byte
    // 24 of a wide body and byte 20 of a narrow one.
    for (uint32_t i = 0, k = 0; i < kSavedWords; ++i)
    {
        if (i == 3 && !bWide)
            continue;
        words[i] = SavedBody::GetWord(bytes + 4 * k++);
    }
    const int32_t nKind = (int32_t)words[0];
    // The context's renderer depends on the kind, so a change of kind needs a new renderer before
    // any image is made.
    if (nKind != m_nKind)
    {
        m_context.AttachRenderer(K3DRenderContext::CreateRenderer(nKind), true);
        m_nKind = nKind;
    }
    m_bFillBack = (nOptions & savedFillBack) != 0;
    m_nFillColor = words[1];
    const uint64_t nFlags = ((uint64_t)words[3] << 32) | words[2];
    const uint32_t nState = words[8];
    m_bEnabled = (nState & stateEnabled) != 0;
    for (int e = 0; e < 2; ++e)
    {
        const uint32_t *p = words + kFirstTransformWord + 6 * e;
        KGLAffine &t = m_transforms[e];
        t.a11 = BitsFloat(p[0]);
        t.a21 = BitsFloat(p[1]);
        t.a12 = BitsFloat(p[2]);
        t.a22 = BitsFloat(p[3]);
        t.a13 = BitsFloat(p[4]);
        t.a23 = BitsFloat(p[5]);
    }
    m_bCreated = 0;
    m_nFlags = nFlags | bufferNonPowerOf2;
    // A buffer that was never created keeps no images.
    if ((nState & stateCreated) == 0)
        return 0;
    // Sizes from a file go through the image buffers' own size cap.
    const bool bStereo = (nOptions & savedSecondImage) != 0;
    if (Create((int32_t)words[6], (int32_t)words[7], words[4], words[5], nFlags, (nOptions & savedDepthImage) != 0,
               bStereo) != 0)
        return 1;
    // Create made both images at the first one's size. When the second was saved with another
    // size, such as 320 by 240 beside 640 by 480, both are made again with the two sizes.
    const int32_t nSecondWidth = (int32_t)words[9];
    const int32_t nSecondHeight = (int32_t)words[10];
    if (m_bSecond && (nSecondWidth != (int32_t)words[6] || nSecondHeight != (int32_t)words[7]))
    {
        // The second-eye image of its own size; when it cannot be made the
        // buffer goes on without it.
        m_bCreated = MakeImages((int32_t)words[6], (int32_t)words[7], nSecondWidth, nSecondHeight, words[4], words[5],
                                nFlags, (nOptions & savedDepthImage) != 0, true) == 0;
        if (!m_bCreated || !m_bSecond)
            return 1;
    }
    return 0;
}

// Multi-view sprite -----------------------------------------------------------------------

NSLObject *KGLSpriteMultiView::CreateObject()
{
    return static_cast<KGLObject *>(new KGLSpriteMultiView);
}

KGLSpriteMultiView::KGLSpriteMultiView() : m_pCurrentKey(nullptr), m_pCurrent(nullptr) {}

KGLSpriteMultiView::KGLSpriteMultiView(const KGLSpriteMultiView &sprite)
    : KGLSprite(sprite), m_pCurrentKey(nullptr), m_pCurrent(nullptr)
{
    // The copy starts at the primary view, and the source's buffers for other views are not taken
    // over. The result is null unless the own buffer is a SecondaryBuffer.
    m_pCurrent = FindView(nullptr);
}

KGLSpriteMultiView::~KGLSpriteMultiView()
{
    DetachSyncTimeout(100);
    // m_pCurrent may point into m_views, so it is cleared before the buffers there are deleted.
    // The primary buffer is not in m_views and is not touched here.
    m_pCurrent = nullptr;
    DeleteViews();
}

void KGLSpriteMultiView::DeleteViews()
{
    for (uint32_t i = 0; i < m_views.GetLength(); ++i)
        delete m_views[i].pBuffer;
    m_views.RemoveAll();
}

KGLObject *KGLSpriteMultiView::Duplicate()
{
    return new KGLSpriteMultiView(*this);
}

int KGLSpriteMultiView::LoadObject(KSystem::KFileInterface *pStream)
{
    // The body replaces the sprite's own buffer, which may be the current
    // one.
    if (m_pCurrentKey == nullptr)
        m_pCurrent = nullptr;
    const int nResult = KGLSprite::LoadObject(pStream);
    // Found again by key: the primary view may now have another buffer, or one that is no
    // SecondaryBuffer, which gives null.
    m_pCurrent = FindView(m_pCurrentKey);
    return nResult;
}

uint32_t KGLSpriteMultiView::FindPairIndex(KGLSecondaryViewProducer *pKey, bool &bFound) const
{
    // Binary search over the keys' addresses. It returns the match, or else the place where the
    // key must be inserted to keep the order. With keys 0x10, 0x20 and 0x40, a search for 0x30
    // tries index 1, then index 2, and returns 2 with bFound false.
    uint32_t nLow = 0, nHigh = m_views.GetLength();
    // Unrelated pointers have no guaranteed order under the less-than operator, so they are
    // compared as integers.
    const uintptr_t nKey = reinterpret_cast<uintptr_t>(pKey);
    while (nLow < nHigh)
    {
        const uint32_t nMid = nLow + (nHigh - nLow) / 2;
        const uintptr_t nAt = reinterpret_cast<uintptr_t>(m_views[nMid].pKey);
        if (nAt == nKey)
        {
            bFound = true;
            return nMid;
        }
        if (nAt < nKey)
            nLow = nMid + 1;
        else
            nHigh = nMid;
    }
    bFound = false;
    return nLow;
}

KGLSpriteMultiView::SecondaryBuffer *KGLSpriteMultiView::FindView(KGLSecondaryViewProducer *pKey) const
{
    if (pKey == nullptr)
        return KSystem::TypedCast<SecondaryBuffer>(m_pBuffer.Get());
    bool bFound = false;
    const uint32_t index = FindPairIndex(pKey, bFound);
    return bFound ? m_views[index].pBuffer : nullptr;
}

KGLSpriteMultiView::SecondaryBuffer *KGLSpriteMultiView::EnsureCurrentBuffer(int nOption)
{
    if (m_pCurrent == nullptr)
        m_pCurrent = FindView(m_pCurrentKey);
    if (m_pCurrent != nullptr)
        return m_pCurrent;
    SecondaryBuffer *pNew = new SecondaryBuffer(nOption);
    if (pNew == nullptr)
        return nullptr;
    if (m_pCurrentKey == nullptr)
    {
        // The primary view's buffer replaces the sprite's own one, taking
        // its sizes and settings.
        if (Buffer *pOld = m_pBuffer.Get())
        {
            // The old buffer has to be read before m_pBuffer is assigned below, which replaces it.
            // Its pixels are not carried over, so the new images have to be drawn again.
            KGLImageInfo info;
            if (pOld->GetImage().GetImageInfo(&info) == 0)
                pNew->Create(info.width, info.height, info.format, info.depth, pOld->GetBufferFlags(),
                             pOld->HasDepthImage(), pOld->HasSecondImage());
            // The clear colour set on the old buffer stays the sprite's.
            if (pOld->IsFillBack())
                pNew->SetFillBackColor(pOld->GetFillColor());
            else
                pNew->DisableFillBack();
        }
        m_pBuffer = pNew;
    }
    else
    {
        bool bFound = false;
        const uint32_t index = FindPairIndex(m_pCurrentKey, bFound);
        if (bFound)
        {
            delete m_views[index].pBuffer;
            m_views[index].pBuffer = pNew;
        }
        else if (m_views.InsertAt(index, ViewPair{m_pCurrentKey, pNew}) < 0)
        {
            delete pNew;
            return nullptr;
        }
    }
    m_pCurrent = pNew;
    ShowCurrentImages();
    return pNew;
}

void KGLSpriteMultiView::ShowImagesOf(Buffer *pBuffer)
{
    m_refImage = static_cast<KGLImageObject *>(&pBuffer->GetImage());
    // Released first, so a buffer without a second image does not leave the last view's second
    // image showing.
    m_refImage2.ReleaseReference();
    if (pBuffer->HasSecondImage())
        m_refImage2 = static_cast<KGLImageObject *>(&pBuffer->GetSecondImage());
}

void KGLSpriteMultiView::ShowCurrentImages()
{
    // A view buffer that was never created has no images to show: the
    // primary buffer stands in, as for a view without a buffer.
    if (m_pCurrent != nullptr && m_pCurrent->IsCreated())
        ShowImagesOf(m_pCurrent);
    else if (Buffer *pOwn = m_pBuffer.Get())
        ShowImagesOf(pOwn);
    else
    {
        m_refImage.ReleaseReference();
        m_refImage2.ReleaseReference();
    }
}

void KGLSpriteMultiView::SelectView(KGLSecondaryViewProducer *pKey)
{
    SpriteLockHold hold(this);
    // The sprite's dirty fields belong to the current view, so they are parked in its buffer
    // before the switch and the new view's are loaded after it. If view A is at 2 and B at 0,
    // going to B sets the sprite to 0, and coming back restores 2. A view without a buffer leaves
    // the fields as they are.
    if (m_pCurrent != nullptr)
        m_pCurrent->SetDirty(m_dirtyState, m_rectDirty);
    m_pCurrentKey = pKey;
    m_pCurrent = FindView(pKey);
    if (m_pCurrent != nullptr)
    {
        m_dirtyState = m_pCurrent->GetDirtyState();
        m_rectDirty = m_pCurrent->GetDirtyRect();
    }
    ShowCurrentImages();
}

void KGLSpriteMultiView::Draw(int nView)
{
    // An invisible sprite is neither drawn nor painted, so no OnPostPaint
    // would take it back to the primary view.
    if (IsVisible())
        SelectView(KGLWindowViewFramework::GetCurrentSecondaryViewProducer());
    KGLSprite::Draw(nView);
}

void KGLSpriteMultiView::OnPostPaint(int nView)
{
    SelectView(nullptr);
    KGLSprite::OnPostPaint(nView);
}

void KGLSpriteMultiView::InvalidateRect(const KGLSpriteRect *pRect)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    const int32_t nOldState = m_dirtyState;
    const KGLSpriteRect oldRect = m_rectDirty;
    KGLSprite::InvalidateRect(pRect);
    const bool bOwnChanged = nOldState != m_dirtyState || oldRect.left != m_rectDirty.left ||
                             oldRect.top != m_rectDirty.top || oldRect.right != m_rectDirty.right ||
                             oldRect.bottom != m_rectDirty.bottom;
    if (m_pCurrent != nullptr)
        m_pCurrent->SetDirty(m_dirtyState, m_rectDirty);

    // Filters may change any pixel: the other views are redrawn wholly too.
    const KGLSpriteRect *pMerged = GetFilters().GetLength() != 0 ? nullptr : pRect;
    bool bOtherChanged = false;
    const uint32_t nViews = m_views.GetLength();
    // One turn more than there are pairs: the last one takes the primary buffer, which is not in
    // m_views.
    for (uint32_t i = 0; i <= nViews; ++i)
    {
        SecondaryBuffer *pBuffer = i < nViews ? m_views[i].pBuffer : FindView(nullptr);
        if (pBuffer == nullptr || pBuffer == m_pCurrent || pBuffer->GetDirtyState() == 2)
            continue;
        bOtherChanged = true;
        if (pMerged == nullptr)
        {
            pBuffer->SetDirty(2, pBuffer->GetDirtyRect());
            continue;
        }
        // A clean view starts its rectangle afresh.
        KGLSpriteRect rect = *pMerged;
        if (pBuffer->GetDirtyState() == 1)
        {
            const KGLSpriteRect &was = pBuffer->GetDirtyRect();
            rect.left = was.left < rect.left ? was.left : rect.left;
            rect.top = was.top < rect.top ? was.top : rect.top;
            rect.right = was.right > rect.right ? was.right : rect.right;
            rect.bottom = was.bottom > rect.bottom ? was.bottom : rect.bottom;
        }
        // A rectangle that covers the image is raised to state 2. For 100 by 50, the rectangle 0,
        // 0, 99, 49 qualifies, as 99 + 1 >= 100 and 49 + 1 >= 50; the sum is 64-bit so that a
        // right edge of INT32_MAX cannot overflow.
        int32_t nState = 1;
        KGLImageInfo info;
        if (pBuffer->IsCreated() && pBuffer->GetImage().GetImageInfo(&info) == 0 && rect.left < 1 && rect.top < 1 &&
            (int64_t)rect.right + 1 >= info.width && (int64_t)rect.bottom + 1 >= info.height)
            nState = 2;
        pBuffer->SetDirty(nState, rect);
    }
    // The sprite's own request did not reach the parent: ask it to redraw
    // the sprite so that the next frame draws the other views.
    if (bOtherChanged && !bOwnChanged)
    {
        if (KGLSprite *pParent = GetParent())
        {
            KGLSpriteRect rect;
            pParent->InvalidateRect(GetSpriteRect(&rect) ? &rect : nullptr);
        }
    }
}

bool KGLSpriteMultiView::GetTransform(KGLPaintParam *pParam, KGLAffine *pAffine, View3D *pView, int nView)
{
    if (!KGLSprite::GetTransform(pParam, pAffine, pView, nView))
        return false;
    // Looks up the view being rendered, not the selected one. A view without a buffer keeps the
    // plain placement; a disabled one gives false, which hides the sprite in that view.
    SecondaryBuffer *pBuffer = FindView(KGLWindowViewFramework::GetCurrentSecondaryViewProducer());
    if (pBuffer == nullptr)
        return true;
    if (!pBuffer->IsEnabled())
        return false;
    if (pParam == nullptr)
        return true;
    const int32_t nExtra = pBuffer->GetTransparency();
    if (nExtra != 0)
    {
        const int64_t t = pParam->nTransparency;
        // 0 is opaque and 256 invisible, and the remaining opacities multiply: 128 with 128 gives
        // 256 - 128 * 128 / 256 = 192. A negative extra value can push the result below 0, as 0
        // with -64 gives -64, which is held to 0.
        const int64_t combined = 256 - (256 - t) * (256 - (int64_t)nExtra) / 256;
        pParam->nTransparency = combined < 0 ? 0u : (uint32_t)combined;
    }
    const KGLAffine &view = pBuffer->GetViewTransform(nView);
    if (pParam->pAffine != nullptr)
    {
        // The view's transform acts first, on the sprite's own coordinates.
        KGLAffine product = *pParam->pAffine;
        // Worked on in a copy because pAffine may be the very matrix pParam->pAffine points to.
        // The result needs pAffine as storage that outlives the call; without it the parameter
        // keeps its old matrix.
        product.Append(view);
        if (pAffine != nullptr)
        {
            *pAffine = product;
            pParam->pAffine = pAffine;
        }
    }
    else if (pAffine != nullptr)
    {
        *pAffine = view;
        pParam->pAffine = pAffine;
    }
    return true;
}

int KGLSpriteMultiView::CreateBuffer(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth,
                                     uint64_t nFlags, bool bZBuffer, bool bStereo, int nKind)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    SecondaryBuffer *pBuffer = EnsureCurrentBuffer(nKind);
    if (pBuffer == nullptr || pBuffer->Create(nWidth, nHeight, nFormat, nDepth, nFlags, bZBuffer, bStereo) != 0)
    {
        // After a failed Create the buffer stays with its view but counts as not created, so the
        // primary buffer's images are shown.
        ShowCurrentImages();
        return 1;
    }
    ShowImagesOf(pBuffer);
    OnViewBufferCreated(pBuffer, KGLSize(nWidth, nHeight), KGLSize(nWidth, nHeight), nFormat, nDepth, nFlags, bZBuffer,
                        bStereo);
    InvalidateRect(nullptr);
    return 0;
}

int KGLSpriteMultiView::CreateSeparateBuffer(const KGLSize &size, const KGLSize &secondSize, uint32_t nFormat,
                                             uint32_t nDepth, uint64_t nFlags, bool bZBuffer, int nOption)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    SecondaryBuffer *pBuffer = EnsureCurrentBuffer(nOption);
    if (pBuffer == nullptr || pBuffer->CreateSeparate(size, secondSize, nFormat, nDepth, nFlags, bZBuffer) != 0)
    {
        ShowCurrentImages();
        return 1;
    }
    ShowImagesOf(pBuffer);
    OnViewBufferCreated(pBuffer, size, secondSize, nFormat, nDepth, nFlags, bZBuffer, true);
    InvalidateRect(nullptr);
    return 0;
}

void KGLSpriteMultiView::OnViewBufferCreated(SecondaryBuffer *, const KGLSize &, const KGLSize &, uint32_t, uint32_t,
                                             uint64_t, bool, bool)
{}

void KGLSpriteMultiView::OnViewObjectReleased(NSLObject *) {}

void KGLSpriteMultiView::ReleaseBuffer()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    SecondaryBuffer *pBuffer = m_pCurrent != nullptr ? m_pCurrent : FindView(m_pCurrentKey);
    if (pBuffer != nullptr && pBuffer->GetAttachedObject() != nullptr)
        OnViewObjectReleased(pBuffer->GetAttachedObject());
    m_pCurrent = nullptr;
    if (m_pCurrentKey != nullptr)
    {
        bool bFound = false;
        const uint32_t index = FindPairIndex(m_pCurrentKey, bFound);
        if (bFound)
        {
            SecondaryBuffer *pGone = m_views[index].pBuffer;
            // The pair leaves the array before its buffer is deleted, so m_views does not hold a
            // dangling pointer. The key stays selected, and a later setter makes a fresh buffer
            // for it.
            m_views.RemoveAt(index);
            delete pGone;
        }
    }
    else
        m_pBuffer = nullptr;
}

int KGLSpriteMultiView::BufferOperation(int nCode)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // Every buffer gets the operation, also after one has answered with a non-zero code; the first
    // such code is returned. Answers of 0, 3 and 5 give 3.
    int nAnswer = 0;
    if (Buffer *pOwn = m_pBuffer.Get())
        nAnswer = ContextOperation(pOwn, nCode);
    for (uint32_t i = 0; i < m_views.GetLength(); ++i)
    {
        const int nResult = ContextOperation(m_views[i].pBuffer, nCode);
        if (nAnswer == 0)
            nAnswer = nResult;
    }
    return nAnswer;
}

KGLSprite::Buffer *KGLSpriteMultiView::GetBuffer()
{
    // With a secondary view selected, a buffer that is missing or was never created gives null,
    // not the primary buffer that ShowCurrentImages puts in its place.
    if (m_pCurrent != nullptr || m_pCurrentKey != nullptr)
        return m_pCurrent != nullptr && m_pCurrent->IsCreated() ? m_pCurrent : nullptr;
    return m_pBuffer.Get();
}

NSLObject *KGLSpriteMultiView::GetCurrentViewObject() const
{
    return m_pCurrent != nullptr ? m_pCurrent->GetAttachedObject() : nullptr;
}

int KGLSpriteMultiView::SetViewEnabled(bool bEnable)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // Makes a buffer just to hold the setting when the view has none. For a secondary view it has
    // no images yet, so the primary buffer's are still shown.
    SecondaryBuffer *pBuffer = EnsureCurrentBuffer(1);
    if (pBuffer == nullptr)
        return 1;
    pBuffer->SetEnabled(bEnable);
    InvalidateSprite();
    return 0;
}

bool KGLSpriteMultiView::IsViewEnabled() const
{
    return m_pCurrent == nullptr || m_pCurrent->IsEnabled();
}

int KGLSpriteMultiView::SetViewTransparency(int32_t nTransparency)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    SecondaryBuffer *pBuffer = EnsureCurrentBuffer(1);
    if (pBuffer == nullptr)
        return 1;
    pBuffer->SetTransparency(nTransparency);
    InvalidateSprite();
    return 0;
}

int32_t KGLSpriteMultiView::GetViewTransparency() const
{
    return m_pCurrent != nullptr ? m_pCurrent->GetTransparency() : 0;
}

int KGLSpriteMultiView::SetViewTransforms(const KGLAffine *pTransforms)
{
    if (pTransforms == nullptr)
        return 1;
    KGLX_HOLD_SPRITE_LOCK(this);
    SecondaryBuffer *pBuffer = EnsureCurrentBuffer(1);
    if (pBuffer == nullptr)
        return 1;
    // The caller must pass two transforms, one for each eye.
    pBuffer->SetViewTransform(0, pTransforms[0]);
    pBuffer->SetViewTransform(1, pTransforms[1]);
    InvalidateSprite();
    return 0;
}

int KGLSpriteMultiView::GetViewTransforms(KGLAffine *pOut, int nCount) const
{
    if (m_pCurrent == nullptr || pOut == nullptr || nCount <= 0)
        return 0;
    const int n = nCount >= 2 ? 2 : nCount;
    for (int i = 0; i < n; ++i)
        pOut[i] = m_pCurrent->GetViewTransform(i);
    return n;
}

int KGLSpriteMultiView::SetViewTransformsForPoint(const StereoCamera &camera, const K3DFloatVector &point,
                                                  const K2DFloatVector &anchor, const K2DFloatVector &scale)
{
    // Finds for each eye the transform V that, applied before the sprite's placement, puts the
    // anchor on the projected point at the given scale. Both are worked out before either is
    // stored, so a failure for one eye leaves the view as it was.
    KGLAffine transforms[2];
    for (int e = 0; e < 2; ++e)
    {
        // The sprite's own placement for the eye, without any view's
        // transform.
        KGLAffine a;
        a.SetIdentity();
        KGLPaintParam param;
        // The base class is called by name: this class's GetTransform would add the view's present
        // transform and count it twice.
        if (!KGLSprite::GetTransform(&param, &a, PlacementView(), e))
            return 1;

        const StereoCamera::Eye &eye = camera.eyes[e];
        const float(*r)[3] = eye.rotation;
        // N = R^-1: the adjugate over the determinant.
        const float adj[3][3] = {
            {r[1][1] * r[2][2] - r[1][2] * r[2][1], r[0][2] * r[2][1] - r[0][1] * r[2][2],
             r[0][1] * r[1][2] - r[0][2] * r[1][1]},
            {r[1][2] * r[2][0] - r[1][0] * r[2][2], r[0][0] * r[2][2] - r[0][2] * r[2][0],
             r[0][2] * r[1][0] - r[0][0] * r[1][2]},
            {r[1][0] * r[2][1] - r[1][1] * r[2][0], r[0][1] * r[2][0] - r[0][0] * r[2][1],
             r[0][0] * r[1][1] - r[0][1] * r[1][0]},
        };
        const float det = r[0][0] * adj[0][0] + r[0][1] * adj[1][0] + r[0][2] * adj[2][0];
        // A matrix without an inverse gives an infinite factor; set to 0 it makes uz 0, so the
        // depth test below rejects the eye.
        float inv = 1.0f / det;
        if (!std::isfinite(inv))
            inv = 0.0f;
        const float d[3] = {point.x - eye.position[0], point.y - eye.position[1], point.z - eye.position[2]};
        float u[3];
        for (int i = 0; i < 3; ++i)
            u[i] = adj[i][0] * inv * d[0] + adj[i][1] * inv * d[1] + adj[i][2] * inv * d[2];
        const float ux = u[0], uy = u[1], uz = u[2];
        // At or behind the eye's plane the projection divides by zero or
        // mirrors.
        if (!(uz > kMinDepth))
            return 1;
        const float s = eye.distance;
        // Where the sprite's origin has to land so that its anchor meets the projection. With ux
        // 0.5, uz 2, s 1000, centre 320, anchor 100 and scale 1: 250 + 320 - 100 = 470, and the
        // anchor falls on 570.
        const float x = ux * s / uz + eye.center[0] - anchor.x * scale.x;
        const float y = uy * s / uz + eye.center[1] - anchor.y * scale.y;

        KGLAffine ia;
        ia.a11 = a.a11;
        ia.a21 = a.a21;
        ia.a12 = a.a12;
        ia.a22 = a.a22;
        // The shift is zeroed so that the inverse covers the linear part alone; the placement's
        // own shift is taken off in ex and ey.
        ia.a13 = 0.0f;
        ia.a23 = 0.0f;
        ia.SetInverseOf(ia);
        const float ex = x - a.a13;
        const float ey = y - a.a23;
        KGLAffine &v = transforms[e];
        // V is the inverse placement times the scale. With a placement that doubles sizes and a
        // scale of 1, a11 is 0.5, and an ex of 100 gives a shift of 50, which the placement
        // doubles back to 100.
        v.a11 = ia.a11 * scale.x;
        v.a21 = ia.a21 * scale.x;
        v.a12 = ia.a12 * scale.y;
        v.a22 = ia.a22 * scale.y;
        v.a13 = ia.a11 * ex + ia.a12 * ey;
        v.a23 = ia.a21 * ex + ia.a22 * ey;
    }
    return SetViewTransforms(transforms);
}

int KGLSpriteMultiView::GetPointViewParameters(K3DFloatVector *pPoint, K2DFloatVector *pAnchor, K2DFloatVector *pScale,
                                               const StereoCamera &camera, float width, float depth)
{
    int32_t nWidth = 0, nHeight = 0;
    GetImageSize(&nWidth, &nHeight);
    if (pPoint != nullptr)
        *pPoint = K3DFloatVector(0.0f, 0.0f, depth);
    if (pAnchor != nullptr)
        *pAnchor = K2DFloatVector((float)nWidth / 2.0f, (float)nHeight / 2.0f);
    // Eye 0's distance 1000, a width of 2 and an image 400 pixels wide give a scale of 5, used on
    // both axes. An image without width gives 0 and the answer 1, with the outputs filled all the
    // same.
    const float k = nWidth > 0 ? camera.eyes[0].distance * width / (float)nWidth : 0.0f;
    if (pScale != nullptr)
        *pScale = K2DFloatVector(k, k);
    return nWidth > 0 ? 0 : 1;
}

} // namespace KovaraGL
