/*
 * Keeps the drawing state that a 3D renderer reads: a transformation stack, target images,
 * projection and camera, lights, fog, environment maps and shading options. Setters store values
 * and the getters hand them back or derive matrices from them; pixels are left to DrawImage, onto
 * which the triangle, mesh and list drawing calls are broken down. The top of the stack serves 2D
 * drawing through its affine and 3D drawing through its matrix and position, with one transparency
 * for both. CopyParametersTo replays the settings into another context, and there lights have to
 * precede shadow maps, because setting lights clears the maps.
 */
#include "threed/render/k3d_render_parameter_context.h"

#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "win32/kovara/ksys_synchronism.h"

#include <cmath>
#include <cstring>
#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DRenderParameterContext, KovaraGL::K3DRenderContextInterface)

namespace KovaraGL {

namespace {

// SetEnvironmentMappingImage's flag for the extra environment image.
constexpr uint32_t envMappingExtraImage = 0x200;
// Shading flag that makes the offset border part of the render state, and
// the high-word bit that cancels it again.
constexpr uint64_t shadingOffsetBorder = 0x80000;
// Bit 37 is bit 5 of the high word, so a caller of SetShadingFlag passes it as 0x20 in nFlagsHigh.
constexpr uint64_t shadingNoOffsetBorder = 1ull << 37;
// DrawMesh's limit: a larger grid is a script's mistake, not a picture.
constexpr uint64_t maxMeshCells = 1u << 20;

K3DMatrix Identity()
{
    return K3DMatrix(K3DVector(1, 1, 1));
}

K3DFloatMatrix InverseOf(const K3DFloatMatrix &m)
{
    K3DFloatMatrix r;
    r.InverseOf(m);
    return r;
}

K3DVector Transformed(const K3DMatrix &m, const K3DVector &v)
{
    K3DVector r;
    m.TransformVector(r, v);
    return r;
}

} // namespace

// The option set that fresh stack entries and a new context start from. nOptionMask names every
// option and nothing here changes it afterwards, which is why CopyParametersTo can send
// m_ocsCurrent as a featureContextSet block and have each field taken over by the mask tests in
// SetOptionalFeature.
OptionalContextSet K3DRenderParameterContext::DefaultOptionSet()
{
    OptionalContextSet set;
    // Clears whatever the assignments below do not name, since GetOptionalFeature copies the
    // structure out as raw bytes.
    std::memset(&set, 0, sizeof(set));
    set.nOptionMask = optionContextAll;
    set.nShadingFlags = 0x402;
    set.pShader = nullptr;
    set.opbBorder.rgbBorder = 0;
    set.opbBorder.fpCoefficient[0] = 0.0f;
    set.opbBorder.fpCoefficient[1] = 1.0f;
    set.faceCulling = faceCullingDefault;
    set.depthMask = depthMaskDefault;
    set.blendOp = blendDefault;
    set.pointSize = 1.0f;
    set.lineWidth = 1.0f;
    return set;
}

// Tells whether two option sets draw alike, so nOptionMask takes no part and the border values
// count only when the flags put them to use. Two sets with different border colours are therefore
// the same while 0x80000 is off, or while bit 37 cancels it.
bool K3DRenderParameterContext::SameOptionSet(const OptionalContextSet &a, const OptionalContextSet &b)
{
    if (a.nShadingFlags != b.nShadingFlags || a.pShader != b.pShader || a.faceCulling != b.faceCulling ||
        a.depthMask != b.depthMask || a.blendOp != b.blendOp || a.pointSize != b.pointSize ||
        a.lineWidth != b.lineWidth)
        return false;
    // The flags were found equal above, so testing those of a decides for both sets.
    if ((a.nShadingFlags & shadingOffsetBorder) != 0 && (a.nShadingFlags & shadingNoOffsetBorder) == 0)
        return a.opbBorder.rgbBorder == b.opbBorder.rgbBorder &&
               a.opbBorder.fpCoefficient[0] == b.opbBorder.fpCoefficient[0] &&
               a.opbBorder.fpCoefficient[1] == b.opbBorder.fpCoefficient[1];
    return true;
}

K3DRenderParameterContext::K3DRenderParameterContext()
{
    // The state queries answer the stored state, and every setter of it
    // (and any other writer) calls ViewStateChanged.
    KeepViewSerial(true);
    m_vScreen = K3DFloatVector(320, 240, 512);
    m_camera = Identity();
    m_ocsCurrent = DefaultOptionSet();
    m_envMain.pImage = nullptr;
    m_envMain.typeMap = 0;
    m_envMain.matInverse = K3DFloatMatrix(1, 1, 1);
    m_envRefraction.pImage = nullptr;
    m_envRefraction.typeMap = 0x103;
    m_envRefraction.matInverse = K3DFloatMatrix();
}

K3DRenderParameterContext::~K3DRenderParameterContext()
{
    // Moves the live entries into the pool first, so that the one loop below deletes both the
    // stack and the spare entries.
    ResetTransformation();
    while (m_pPool != nullptr)
    {
        TransformationEntry *pNext = m_pPool->pNext;
        delete m_pPool;
        m_pPool = pNext;
    }
    ReleaseTemporaryObjects();
}

// The stack.

void K3DRenderParameterContext::ResetEntry(TransformationEntry &entry)
{
    entry.pNext = nullptr;
    entry.affine.SetIdentity();
    entry.matrix = Identity();
    entry.vPosition = K3DVector();
    entry.colorTransform = Color3D(0xFFFFFF, 0);
    entry.nTransparency = 0;
    entry.ocsSaved = DefaultOptionSet();
}

// Hands out an entry in the neutral state, reusing a pooled one before allocating. It belongs to
// no list when returned, so the caller must link it in. Null means that memory ran out, and the
// stack is then as it was.
K3DRenderParameterContext::TransformationEntry *K3DRenderParameterContext::TakeEntry()
{
    TransformationEntry *pEntry = m_pPool;
    if (pEntry != nullptr)
        m_pPool = pEntry->pNext;
    else
    {
        pEntry = new (std::nothrow) TransformationEntry;
        if (pEntry == nullptr)
            return nullptr;
    }
    ResetEntry(*pEntry);
    return pEntry;
}

// Lets the Set calls work without a preceding push: on an empty stack it creates a bottom entry.
// The result is null only when that allocation fails.
K3DRenderParameterContext::TransformationEntry *K3DRenderParameterContext::EnsureTop()
{
    if (m_pTop == nullptr)
        m_pTop = TakeEntry();
    return m_pTop;
}

// Transparency runs from 0, opaque, to 256, invisible, and what combines is the remaining opacity
// 256 − t. Two layers of 128 leave 128 · 128 >> 8 = 64, so the result is 192; t = 0 gives top back
// unchanged. The stored top must not exceed 256, or the unsigned subtraction wraps, and the test
// on t guards the other operand.
uint32_t K3DRenderParameterContext::CombineTransparency(uint32_t top, uint32_t t)
{
    if (t > 256)
        return 256;
    return 256 - (((256 - t) * (256 - top)) >> 8);
}

// Puts a copy of the top entry above it, so later changes can be undone by PopTransformation. On
// an empty stack the new entry stays neutral. The answer is 1, with the stack untouched, when no
// entry can be had.
int K3DRenderParameterContext::PushTransformation()
{
    ViewStateChanged();
    TransformationEntry *pEntry = TakeEntry();
    if (pEntry == nullptr)
        return 1;
    pEntry->ocsSaved = m_ocsCurrent;
    if (m_pTop != nullptr)
    {
        // The options in force now are written into the entry being covered, because that is where
        // PopTransformation looks for them when this entry becomes the top again.
        m_pTop->ocsSaved = m_ocsCurrent;
        pEntry->affine = m_pTop->affine;
        pEntry->matrix = m_pTop->matrix;
        pEntry->vPosition = m_pTop->vPosition;
        pEntry->colorTransform = m_pTop->colorTransform;
        pEntry->nTransparency = m_pTop->nTransparency;
    }
    pEntry->pNext = m_pTop;
    m_pTop = pEntry;
    return 0;
}

// Drops the top entry into the pool and brings back the options noted when the entry below was
// covered. When the last entry goes there is none below to read from, so the current options stay.
// An empty stack answers 1.
int K3DRenderParameterContext::PopTransformation()
{
    ViewStateChanged();
    TransformationEntry *pEntry = m_pTop;
    if (pEntry == nullptr)
        return 1;
    m_pTop = pEntry->pNext;
    pEntry->pNext = m_pPool;
    m_pPool = pEntry;
    if (m_pTop != nullptr)
        m_ocsCurrent = m_pTop->ocsSaved;
    return 0;
}

// Empties the whole stack at once by linking its bottom entry to the head of the pool, so the
// chain moves over without touching each link. The options come from the bottom entry. An empty
// stack counts as success.
int K3DRenderParameterContext::ResetTransformation()
{
    ViewStateChanged();
    if (m_pTop == nullptr)
        return 0;
    TransformationEntry *pBottom = m_pTop;
    while (pBottom->pNext != nullptr)
        pBottom = pBottom->pNext;
    m_ocsCurrent = pBottom->ocsSaved;
    pBottom->pNext = m_pPool;
    m_pPool = m_pTop;
    m_pTop = nullptr;
    return 0;
}

// Multiplies the new affine onto the top one from the right: a point goes through the new affine
// first and then through the old. With an old scale of 2 and offset of 10 in x, appending a shift
// of 5 gives a13 = 5 · 2 + 10 = 20. On an empty stack this equals setting the affine, since the
// old one would be the identity.
int K3DRenderParameterContext::AppendTransformation(const KGLAffine &affine, uint32_t transparency)
{
    ViewStateChanged();
    if (m_pTop == nullptr)
        return SetTransformation(affine, transparency);
    // Both operands are copied because r refers to the top affine itself; reading it directly
    // would mix elements already overwritten into the later products.
    const KGLAffine a = m_pTop->affine, n = affine;
    KGLAffine &r = m_pTop->affine;
    r.a11 = n.a11 * a.a11 + n.a21 * a.a12;
    r.a21 = n.a11 * a.a21 + n.a21 * a.a22;
    r.a12 = n.a12 * a.a11 + n.a22 * a.a12;
    r.a22 = n.a12 * a.a21 + n.a22 * a.a22;
    r.a13 = n.a13 * a.a11 + n.a23 * a.a12 + a.a13;
    r.a23 = n.a13 * a.a21 + n.a23 * a.a22 + a.a23;
    m_pTop->nTransparency = CombineTransparency(m_pTop->nTransparency, transparency);
    return 0;
}

// Replaces the affine and the transparency of the top entry, leaving its 3D matrix, position and
// colour alone. The transparency is the same field that SetMatrixTransformation writes, so
// whichever of the two is called last decides it.
int K3DRenderParameterContext::SetTransformation(const KGLAffine &affine, uint32_t transparency)
{
    ViewStateChanged();
    TransformationEntry *pTop = EnsureTop();
    if (pTop == nullptr)
        return 1;
    pTop->affine = affine;
    // Clamped like every other transparency: the combinations compute
    // 256 − t, which wraps above 256.
    pTop->nTransparency = transparency > 256 ? 256 : transparency;
    return 0;
}

// Writes the identity when the stack is empty, so the output is usable in either case; the return
// value 1 only tells that no entry stood behind it.
int K3DRenderParameterContext::CurrentAffine(KGLAffine *pAffine)
{
    KGLAffine affine;
    const int result = m_pTop != nullptr ? 0 : 1;
    if (m_pTop != nullptr)
        affine = m_pTop->affine;
    else
        affine.SetIdentity();
    if (pAffine != nullptr)
        *pAffine = affine;
    return result;
}

int K3DRenderParameterContext::CurrentTransparency()
{
    return m_pTop != nullptr ? static_cast<int>(m_pTop->nTransparency) : 0;
}

// The 3D counterpart of AppendTransformation: the added matrix acts first, then the one already on
// top. A null pColor leaves the colour transformation as it is. A negative transparency turns into
// a huge unsigned number and so ends as 256.
int32_t K3DRenderParameterContext::AddMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation,
                                                           const Color3D *pColor, int32_t nTransparency)
{
    ViewStateChanged();
    if (m_pTop == nullptr)
        return SetMatrixTransformation(matrix, vTranslation, pColor, nTransparency);
    // The translation has to pass through the old matrix, so this comes before the matrix is
    // multiplied. With an old matrix scaling by 2 and a position of (1, 0, 0), adding (3, 0, 0)
    // moves the position to (7, 0, 0).
    const K3DVector v = Transformed(m_pTop->matrix, vTranslation);
    m_pTop->vPosition = K3DVector(m_pTop->vPosition.x + v.x, m_pTop->vPosition.y + v.y, m_pTop->vPosition.z + v.z);
    m_pTop->matrix *= matrix;
    if (pColor != nullptr)
        m_pTop->colorTransform.Combine(*pColor);
    m_pTop->nTransparency = CombineTransparency(m_pTop->nTransparency, static_cast<uint32_t>(nTransparency));
    return 0;
}

int32_t K3DRenderParameterContext::SetMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation,
                                                           const Color3D *pColor, int32_t nTransparency)
{
    ViewStateChanged();
    TransformationEntry *pTop = EnsureTop();
    if (pTop == nullptr)
        return 1;
    pTop->matrix = matrix;
    pTop->vPosition = vTranslation;
    if (pColor != nullptr)
        pTop->colorTransform = *pColor;
    // Through the unsigned cast one comparison covers both ends: −1 becomes a huge value and is
    // stored as 256.
    const uint32_t t = static_cast<uint32_t>(nTransparency);
    pTop->nTransparency = t > 256 ? 256 : t;
    return 0;
}

int32_t K3DRenderParameterContext::GetMatrixTransformation(K3DMatrix &matrix, K3DVector &vTranslation, Color3D *pColor,
                                                           int32_t *pTransparency)
{
    if (m_pTop != nullptr)
    {
        matrix = m_pTop->matrix;
        vTranslation = m_pTop->vPosition;
    }
    else
    {
        matrix = Identity();
        vTranslation = K3DVector();
    }
    if (pColor != nullptr)
        *pColor = m_pTop != nullptr ? m_pTop->colorTransform : Color3D(0xFFFFFF, 0);
    if (pTransparency != nullptr)
        *pTransparency = m_pTop != nullptr ? static_cast<int32_t>(m_pTop->nTransparency) : 0;
    return 0;
}

// Gives the affine and tells whether applying it is worth the work: false for an empty stack and
// for an affine that counts as the identity at a tolerance of 1e-5. The affine is written in both
// cases.
bool K3DRenderParameterContext::GetCurrentAffine(KGLAffine &affine) const
{
    if (m_pTop == nullptr)
    {
        affine.SetIdentity();
        return false;
    }
    affine = m_pTop->affine;
    return affine.IsNotIdentity(1e-5);
}

// Combines a drawing's own transparency with that of the stack, by the formula of
// CombineTransparency but without changing the entry. A drawing at 64 under an entry at 128 keeps
// 128 · 192 >> 8 = 96 of its opacity and so comes to 160.
uint32_t K3DRenderParameterContext::CombinedTransparency(uint32_t transparency) const
{
    if (transparency >= 256)
        return 256;
    if (m_pTop == nullptr)
        return transparency;
    return 256 - (((256 - m_pTop->nTransparency) * (256 - transparency)) >> 8);
}

// The return value tells whether the colours would change at all. Only the low 24 bits are
// compared, so a top byte in either word does not count as a change, although it is passed on in
// color.
bool K3DRenderParameterContext::CurrentColorTransform(Color3D &color) const
{
    if (m_pTop == nullptr)
    {
        color = Color3D(0xFFFFFF, 0);
        return false;
    }
    color = m_pTop->colorTransform;
    return (color.rgbAdd & 0xFFFFFF) != 0 || (color.rgbMul & 0xFFFFFF) != 0xFFFFFF;
}

// The return value of CurrentColorTransform can be ignored, because it fills color with the
// neutral transformation when there is no entry.
void K3DRenderParameterContext::SetInverseCameraTransformation()
{
    Color3D color;
    CurrentColorTransform(color);
    K3DRenderContextInterface::SetInverseCameraTransformation(&color, CurrentTransparency());
}

// Gives a render buffer the 3D part of the top entry. For an empty stack the buffer is set to the
// identity explicitly, so a transformation left from earlier use does not stay in it.
void K3DRenderParameterContext::CopyMatrixTransformationTo(K3DRenderBufferInterface *pBuffer) const
{
    if (pBuffer == nullptr)
        return;
    if (m_pTop != nullptr)
        pBuffer->SetMatrixTransformation(m_pTop->matrix, m_pTop->vPosition, &m_pTop->colorTransform,
                                         static_cast<int32_t>(m_pTop->nTransparency));
    else
        pBuffer->SetMatrixTransformation(Identity(), K3DVector(), nullptr, 0);
}

// Targets.

KGLImageObject *K3DRenderParameterContext::GetTargetImage()
{
    return m_pTargetImage;
}

KGLImageObject *K3DRenderParameterContext::GetTargetZBuffer()
{
    return m_pTargetZBuffer;
}

int K3DRenderParameterContext::GetViewPort(KGLImageRect *pRect)
{
    if (pRect != nullptr)
        *pRect = m_viewport;
    return 0;
}

// Makes the images current and works out the viewport. With a target, the requested rectangle is
// cut to the image, or the whole image is taken if none is given. Without a target there is
// nothing to cut against: a given rectangle is stored as it stands, and a null one keeps the
// previous viewport.
int K3DRenderParameterContext::AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer,
                                                 const KGLImageRect *pView)
{
    ViewStateChanged();
    m_pTargetImage = pTarget;
    m_pTargetZBuffer = pZBuffer;
    if (pTarget != nullptr)
    {
        KGLImageInfo info;
        pTarget->GetImageInfo(&info);
        KGLImageRect view(0, 0, info.width, info.height);
        if (pView != nullptr)
        {
            // Inclusive corners, in 64 bits so no sum wraps.
            const int64_t x0 = pView->x > 0 ? pView->x : 0, y0 = pView->y > 0 ? pView->y : 0;
            // On a 640 × 480 image the rectangle (−10, 470, 100, 50) has its last column at −10 +
            // 100 − 1 = 89 and its last row at 519, cut to 479. From x0 = 0 and y0 = 470 that
            // leaves a viewport of 90 × 10.
            int64_t x1 = static_cast<int64_t>(pView->x) + pView->w - 1;
            int64_t y1 = static_cast<int64_t>(pView->y) + pView->h - 1;
            if (x1 > info.width - 1)
                x1 = info.width - 1;
            if (y1 > info.height - 1)
                y1 = info.height - 1;
            view.x = static_cast<int32_t>(x0);
            view.y = static_cast<int32_t>(y0);
            view.w = x1 >= x0 ? static_cast<int32_t>(x1 - x0 + 1) : 0;
            view.h = y1 >= y0 ? static_cast<int32_t>(y1 - y0 + 1) : 0;
            // A rectangle empty in one direction is made empty in both, so a reader may test
            // either side.
            if (view.w == 0 || view.h == 0)
                view.w = view.h = 0;
        }
        m_viewport = view;
    }
    else if (pView != nullptr)
        m_viewport = *pView;
    return 0;
}

// Forgets the single, stereo and multiple targets and drops the temporary objects. The viewport is
// kept. The stereo pointers keep their values too, but SelectParallaxView and AttachTargetsTo do
// not use them while the flag is off.
int K3DRenderParameterContext::DetachTargetImage()
{
    m_pTargetImage = nullptr;
    m_pTargetZBuffer = nullptr;
    m_flagStereoTargets = false;
    m_multiTargets.RemoveAll();
    ReleaseTemporaryObjects();
    return 0;
}

// Stores one image and depth buffer for each eye and attaches the pair of the selected view. View
// 1 takes the second pair; any other selection takes the first. SelectParallaxView switches
// between the pairs later.
int K3DRenderParameterContext::AttachStereoTargetImages(KGLImageObject *pImage0, KGLImageObject *pImage1,
                                                        KGLImageObject *pZBuffer0, KGLImageObject *pZBuffer1,
                                                        const KGLImageRect *pRect)
{
    m_pStereoImages[0] = pImage0;
    m_pStereoImages[1] = pImage1;
    m_pStereoZBuffers[0] = pZBuffer0;
    m_pStereoZBuffers[1] = pZBuffer1;
    m_flagStereoTargets = true;
    const int i = m_nParallaxView == 1 ? 1 : 0;
    return AttachTargetImage(m_pStereoImages[i], m_pStereoZBuffers[i], pRect);
}

// Makes the other context draw where this one draws, with the same viewport. For stereo targets
// the image attached is chosen by the other context's own parallax view, so the two may work on
// different eyes of the same pair. Without a target image the other one is given null targets.
void K3DRenderParameterContext::AttachTargetsTo(K3DRenderParameterContext *pOther)
{
    if (pOther == nullptr)
        return;
    const KGLImageRect view = m_viewport;
    if (m_pTargetImage != nullptr && m_flagStereoTargets)
    {
        pOther->m_flagStereoTargets = true;
        for (int i = 0; i < 2; ++i)
        {
            pOther->m_pStereoImages[i] = m_pStereoImages[i];
            pOther->m_pStereoZBuffers[i] = m_pStereoZBuffers[i];
        }
        const int i = pOther->m_nParallaxView == 1 ? 1 : 0;
        pOther->AttachTargetImage(m_pStereoImages[i], m_pStereoZBuffers[i], &view);
    }
    else
    {
        pOther->m_flagStereoTargets = false;
        if (m_pTargetImage != nullptr)
            pOther->AttachTargetImage(m_pTargetImage, m_pTargetZBuffer, &view);
        else
            pOther->AttachTargetImage(nullptr, nullptr, nullptr);
    }
    pOther->AttachMultiTargetImages(m_multiTargets.GetBuffer(), m_multiTargets.GetLength());
}

bool K3DRenderParameterContext::HasSameTargets(const K3DRenderParameterContext *pOther) const
{
    if (pOther == nullptr)
        return false;
    if (m_flagStereoTargets)
    {
        for (int i = 0; i < 2; ++i)
            if (m_pStereoImages[i] != pOther->m_pStereoImages[i] ||
                m_pStereoZBuffers[i] != pOther->m_pStereoZBuffers[i])
                return false;
    }
    else if (m_pTargetImage != pOther->m_pTargetImage || m_pTargetZBuffer != pOther->m_pTargetZBuffer)
        return false;
    const uint32_t n = m_multiTargets.GetLength();
    if (n != pOther->m_multiTargets.GetLength())
        return false;
    for (uint32_t i = 0; i < n; ++i)
        if (m_multiTargets[i] != pOther->m_multiTargets[i])
            return false;
    return true;
}

// Copies the source's image, depth buffer or both into this context's targets; flags of 0 ask for
// both. A copy is made only where both sides have the image in question, and if neither can be
// made the answer stays 3.
int K3DRenderParameterContext::CopyTargetFrom(K3DRenderContextInterface *pSource, uint32_t flags, int32_t x, int32_t y,
                                              const KGLImageRect *pRect)
{
    if (pSource == nullptr)
        return 3;
    // The source is finished before its images are read, so that drawing still under way there is
    // in them.
    pSource->Finish();
    if (flags == 0)
        flags = copyTargetImage | copyTargetZBuffer;
    int result = 3;
    if ((flags & copyTargetImage) != 0)
    {
        KGLImageObject *pFrom = pSource->GetTargetImage();
        if (pFrom != nullptr && m_pTargetImage != nullptr)
            result = m_pTargetImage->CopyImage(pFrom, x, y, pRect);
    }
    if ((flags & copyTargetZBuffer) != 0)
    {
        KGLImageObject *pFrom = pSource->GetTargetZBuffer();
        if (pFrom != nullptr && m_pTargetZBuffer != nullptr)
            result = m_pTargetZBuffer->CopyImage(pFrom, x, y, pRect);
    }
    return result;
}

int K3DRenderParameterContext::AttachMultiTargetImages(KGLImageObject *const *ppImages, uint32_t count)
{
    if (ppImages == nullptr && count != 0)
        return 3;
    // The list is gathered separately because ppImages may be this context's own array, as
    // GetMultiTargetImages hands it out; RemoveAll below would then empty it before it was read.
    // It also means that a failure here leaves the old targets in place.
    KSystem::KPointerArray<KGLImageObject> list;
    if (list.Resize(count) != 0)
        return 1;
    for (uint32_t i = 0; i < count; ++i)
        list[i] = ppImages[i];
    m_multiTargets.RemoveAll();
    if (m_multiTargets.Resize(count) != 0)
        return 1;
    for (uint32_t i = 0; i < count; ++i)
        m_multiTargets[i] = list[i];
    return 0;
}

// The pointer leads into the context's own array, so it must not be kept across
// AttachMultiTargetImages or DetachTargetImage, which empty that array.
KGLImageObject *const *K3DRenderParameterContext::GetMultiTargetImages(uint32_t *pCount)
{
    if (pCount != nullptr)
        *pCount = m_multiTargets.GetLength();
    return m_multiTargets.GetBuffer();
}

void K3DRenderParameterContext::ReleaseTemporaryObjects()
{
    m_temporaryObjects.RemoveAll();
}

// Objects put here stay listed until ReleaseTemporaryObjects, which both DetachTargetImage and the
// destructor call. Null is ignored.
void K3DRenderParameterContext::AddTemporaryObject(NSLObject *pObject)
{
    if (pObject != nullptr)
        m_temporaryObjects.Add(pObject);
}

// Paint flags and 2D drawing.

uint64_t K3DRenderParameterContext::SetPaintFlags(uint64_t flags)
{
    m_nPaintFlags = flags;
    return m_nPaintFlags;
}

uint64_t K3DRenderParameterContext::GetPaintFlags()
{
    return m_nPaintFlags;
}

// Draws one textured triangle by way of DrawImage: the affine that carries the three source points
// onto the three destination points places the image, and the destination points go along as the
// vertices. Each array holds three x, y pairs, six floats. The caller's param is copied, so its
// own affine and vertices are replaced without being altered.
int K3DRenderParameterContext::DrawTriangleImage(const float *pDestination, const float *pSource,
                                                 const KGLPaintParam &param, KGLImageObject *pImage)
{
    if (pDestination == nullptr || pSource == nullptr)
        return 3;
    KGLAffine affine;
    affine.MappingOf(pDestination, pSource);
    KGLPaintParam copy = param;
    copy.pAffine = &affine;
    copy.pVertices = pDestination;
    copy.countVertex = 3;
    return DrawImage(copy, pImage, nullptr);
}

int K3DRenderParameterContext::DrawMesh(const float *pDestination, const float *pSource, uint32_t width,
                                        uint32_t height, const KGLPaintParam &param, KGLImageObject *pImage,
                                        const KGLImageRect *pClip)
{
    if (pImage == nullptr || pDestination == nullptr)
        return 3;
    // The grid holds (w + 1)·(h + 1) points: counted in 64 bits, and a grid
    // beyond any picture's size is refused before anything is read.
    const uint64_t cells = static_cast<uint64_t>(width) * height;
    // A grid of 1024 × 1024 cells is exactly 2^20 and still passes; one more column is refused.
    if (cells > maxMeshCells)
        return 3;
    KGLImageRect area;
    if (pClip != nullptr)
        area = *pClip;
    else
    {
        KGLImageInfo info;
        pImage->GetImageInfo(&info);
        area = KGLImageRect(0, 0, info.width, info.height);
    }
    // The cell size matters only when pSource is null and the source grid is spread evenly over
    // the area. An area 640 wide with 4 columns has cells of 160, so grid column 3 starts 480 to
    // the right of area.x. With a width or height of 0 the quotient is never used, since the loops
    // below draw nothing.
    const float cw = static_cast<float>(area.w) / static_cast<float>(width);
    const float ch = static_cast<float>(area.h) / static_cast<float>(height);
    // A row has one point more than it has cells. With a width of 2 the stride is 3, so point (j =
    // 1, i = 0) starts at float 2 · 3 = 6 of the array.
    const uint32_t stride = width + 1;
    auto destination = [&](uint32_t j, uint32_t i, float *p) {
        const float *q = pDestination + 2 * (static_cast<size_t>(j) * stride + i);
        p[0] = q[0], p[1] = q[1];
    };
    auto source = [&](uint32_t j, uint32_t i, float *p) {
        if (pSource != nullptr)
        {
            const float *q = pSource + 2 * (static_cast<size_t>(j) * stride + i);
            p[0] = q[0], p[1] = q[1];
        }
        else
        {
            p[0] = static_cast<float>(area.x) + static_cast<float>(i) * cw;
            p[1] = static_cast<float>(area.y) + static_cast<float>(j) * ch;
        }
    };
    KGLPaintParam copy = param;
    // All triangles but the last may be delayed and reordered, as they belong to one picture.
    copy.nFlags |= paintDelayable | paintOrderNoCare;
    KGLAffine affine;
    float dst[6], src[6];
    for (uint32_t j = 0; j < height; ++j)
        for (uint32_t i = 0; i < width; ++i)
        {
            for (int half = 0; half < 2; ++half)
            {
                // (P00, P01, P10), then (P01, P10, P11).
                const uint32_t corners[2][3][2] = {{{j, i}, {j, i + 1}, {j + 1, i}},
                                                   {{j, i + 1}, {j + 1, i}, {j + 1, i + 1}}};
                for (int k = 0; k < 3; ++k)
                {
                    destination(corners[half][k][0], corners[half][k][1], dst + 2 * k);
                    source(corners[half][k][0], corners[half][k][1], src + 2 * k);
                }
                // The last triangle is drawn with exactly the caller's flags, so the mesh as a
                // whole ends the way the caller asked. In a grid of 2 × 1 cells the first three
                // triangles carry the added flags and the fourth does not.
                if (half == 1 && j + 1 == height && i + 1 == width)
                    copy.nFlags = param.nFlags;
                affine.MappingOf(dst, src);
                copy.pAffine = &affine;
                copy.pVertices = dst;
                copy.countVertex = 3;
                DrawImage(copy, pImage, nullptr);
            }
        }
    return 0;
}

// Draws the list in order and goes on after a failing entry; the value returned is that of the
// last DrawImage. pClips may be null, otherwise it needs an entry for each image. A count of 0
// succeeds even with null arrays.
int K3DRenderParameterContext::DrawImages(uint32_t count, const KGLPaintParam *pParams, KGLImageObject *const *pImages,
                                          const KGLImageRect *pClips)
{
    if (count != 0 && (pParams == nullptr || pImages == nullptr))
        return 3;
    int result = 0;
    for (uint32_t i = 0; i < count; ++i)
        result = DrawImage(pParams[i], pImages[i], pClips != nullptr ? pClips + i : nullptr);
    return result;
}

// Projection, camera and stereo.

int K3DRenderParameterContext::SetProjectionScreen(const K3DFloatVector &vScreen, double zScale, double pixelAspect)
{
    ViewStateChanged();
    m_vScreen = vScreen;
    m_zScale = zScale;
    m_pixelAspect = pixelAspect;
    // Remembered apart as the centre from which ApplyParallaxViewTo shifts the screen for each
    // eye.
    m_xBaseScreen = vScreen.x;
    return 0;
}

int K3DRenderParameterContext::GetProjectionScreen(K3DFloatVector &vScreen, double &zScale, double &pixelAspect)
{
    vScreen = m_vScreen;
    zScale = m_zScale;
    pixelAspect = m_pixelAspect;
    return 0;
}

// Answers the matrix set by hand if that is enabled, otherwise builds one from the screen,
// viewport and clip range. It maps the viewport to −1 to 1, with y negated because rows count
// downwards. For the screen (320, 240, 512) and a viewport of 640 × 480 at the origin, m[0][0] is
// 512 / 320 = 1.6 and m[0][2] is 0.
bool K3DRenderParameterContext::GetPerspectiveMatrix(K4DFloatMatrix &matrix)
{
    if (m_flagPerspectiveMatrix)
    {
        matrix = m_matPerspective[0];
        return true;
    }
    const float vx = static_cast<float>(m_viewport.x), vy = static_cast<float>(m_viewport.y);
    const float hw = static_cast<float>(m_viewport.w) * 0.5f, hh = static_cast<float>(m_viewport.h) * 0.5f;
    const float cx = m_vScreen.x, cy = m_vScreen.y, z = m_vScreen.z;
    const float zMin = static_cast<float>(m_zMin), zMax = static_cast<float>(m_zMax);
    matrix = K4DFloatMatrix();
    // Without a viewport or with equal clip distances the elements that
    // would divide by zero stay 0, so no infinity reaches a projection.
    if (hw != 0)
    {
        matrix.m[0][0] = z / hw;
        matrix.m[0][2] = (vx + cx - hw) / hw;
    }
    if (hh != 0)
    {
        matrix.m[1][1] = -z / hh;
        matrix.m[1][2] = -(vy + cy - hh) / hh;
    }
    const float depth = zMax - zMin;
    if (depth != 0)
    {
        // Chosen so that after division by w the near distance becomes −1 and the far one 1. With
        // zMin = 1 and zMax = 3 the elements are 2 and −3: depth 1 gives −1 / 1 = −1 and depth 3
        // gives 3 / 3 = 1.
        matrix.m[2][2] = (zMax + zMin) / depth;
        matrix.m[2][3] = -2 * zMax * zMin / depth;
    }
    // Puts the camera-space z into w, which makes the later division by w the perspective.
    matrix.m[3][2] = 1;
    return true;
}

// View 0 or 1 changes the matrix of that eye only; any other number sets both. flagUse is not kept
// for each eye: it switches the hand-set matrices on or off as a whole.
void K3DRenderParameterContext::SetPerspectiveMatrix(int32_t view, const K4DFloatMatrix &matrix, bool flagUse)
{
    if (view == 0 || view == 1)
        m_matPerspective[view] = matrix;
    else
        m_matPerspective[0] = m_matPerspective[1] = matrix;
    m_flagPerspectiveMatrix = flagUse;
}

void K3DRenderParameterContext::EnablePerspectiveMatrix(bool flagEnable)
{
    m_flagPerspectiveMatrix = flagEnable;
}

// The position is subtracted after the rotation, as CurrentViewTransform shows, so vPosition is
// given in the rotated camera axes and not in world axes.
void K3DRenderParameterContext::SetCamera(const K3DMatrix &matrix, const K3DVector &vPosition)
{
    ViewStateChanged();
    m_camera = matrix;
    m_vCamera = vPosition;
}

void K3DRenderParameterContext::GetCamera(K3DMatrix &matrix, K3DVector &vPosition)
{
    matrix = m_camera;
    vPosition = m_vCamera;
}

// xParallax is the sideways shift of each eye and zFocusRate, times the screen distance, the depth
// the eyes turn towards. CurrentViewTransform uses these two; xScreenDelta, the shift of the
// projection centre, is used by ApplyParallaxViewTo alone.
void K3DRenderParameterContext::SetParallax(double xParallax, double zFocusRate, double xScreenDelta)
{
    m_xParallax = xParallax;
    m_zFocusRate = zFocusRate;
    m_xScreenDelta = xScreenDelta;
}

double K3DRenderParameterContext::GetParallax()
{
    return m_xParallax;
}

void K3DRenderParameterContext::GetParallax(double &xParallax, double &zFocusRate, double &xScreenDelta) const
{
    xParallax = m_xParallax;
    zFocusRate = m_zFocusRate;
    xScreenDelta = m_xScreenDelta;
}

void K3DRenderParameterContext::SetZClipRange(double zMin, double zMax)
{
    m_zMin = zMin;
    m_zMax = zMax;
}

void K3DRenderParameterContext::GetZClipRange(double &zMin, double &zMax) const
{
    zMin = m_zMin;
    zMax = m_zMax;
}

// Builds the transformation from model to view space: the top entry first, then the camera, then
// the shift and turn of the selected eye. A point x becomes camera · (matrix · x + position) −
// vCamera, so the position has to be rotated by the camera before the subtraction.
void K3DRenderParameterContext::CurrentViewTransform(K3DMatrix &matrix, K3DVector &vTranslation) const
{
    if (m_pTop != nullptr)
    {
        matrix = m_camera * m_pTop->matrix;
        const K3DVector p = Transformed(m_camera, m_pTop->vPosition);
        vTranslation = K3DVector(p.x - m_vCamera.x, p.y - m_vCamera.y, p.z - m_vCamera.z);
    }
    else
    {
        matrix = m_camera;
        vTranslation = K3DVector(-m_vCamera.x, -m_vCamera.y, -m_vCamera.z);
    }
    // Without parallax, or with the view left on automatic, the result is the plain centre view
    // and no eye is applied.
    if (m_xParallax == 0 || m_nParallaxView == stereoViewAuto)
        return;
    const double s = m_nParallaxView == 0 ? m_xParallax : -static_cast<double>(static_cast<float>(m_xParallax));
    const double f = m_vScreen.z * m_zFocusRate;
    K3DMatrix eye = Identity();
    // With a focus rate of practically 0 the eyes look in parallel and differ only by the shift
    // below.
    if (m_zFocusRate > 1e-8)
        eye.RotateToDirection(K3DVector(-s, 0, f));
    matrix = eye * matrix;
    // The eye's turn must act on the translation too, and the shift follows in the turned axes.
    // With a parallax of 4 and no turn, view 0 moves points by −4 in x and view 1 by 4.
    const K3DVector t = Transformed(eye, vTranslation);
    vTranslation = K3DVector(t.x - s, t.y, t.z);
}

// Gives another context this camera as seen by one eye, by putting the turn and the shift into its
// camera. SetCamera's position is subtracted later, so its sign is opposite to the shift in
// CurrentViewTransform: with a parallax of 4, view 0 adds 4 to the camera's x and view 1 takes 4
// away.
void K3DRenderParameterContext::ApplyParallaxViewTo(K3DRenderContextInterface *pTarget, int view) const
{
    if (pTarget == nullptr)
        return;
    double e = 0, f = 1;
    if (view == 0 || view == 1)
    {
        e = view == 0 ? -m_xParallax : m_xParallax;
        f = m_vScreen.z * m_zFocusRate;
    }
    K3DMatrix eye = Identity();
    if (m_zFocusRate > 1e-8)
    {
        // Dividing by the length d makes this a pure rotation about the y axis without scaling.
        // For view 1 with a parallax of 4 and f = 3, d is 5 and the elements are 0.6 on the
        // diagonal and 0.8 and −0.8 beside it.
        const double d = std::sqrt(f * f + e * e);
        eye.m00 = f / d, eye.m02 = e / d;
        eye.m20 = -e / d, eye.m22 = f / d;
    }
    const double h = view == 1 ? -m_xParallax : m_xParallax;
    // Since the camera matrix is multiplied by eye from the left, the position, which lies in
    // camera axes, needs the same turn.
    const K3DVector c = Transformed(eye, m_vCamera);
    pTarget->SetCamera(eye * m_camera, K3DVector(c.x + h, c.y, c.z));
    if (std::fabs(m_xScreenDelta) > 1e-5)
    {
        // The two eyes' centres move apart from the base: with a base of 320 and a delta of 5,
        // view 0 gets 325 and view 1 gets 315. A delta of practically 0 leaves the target's
        // projection screen untouched.
        double x = m_xBaseScreen;
        if (view == 0)
            x += m_xScreenDelta;
        else if (view == 1)
            x -= m_xScreenDelta;
        pTarget->SetProjectionScreen(K3DFloatVector(static_cast<float>(x), m_vScreen.y, m_vScreen.z), m_zScale,
                                     m_pixelAspect);
    }
}

// Sets up a render buffer so that things given in 2D pixel coordinates land on a plane facing the
// camera. The offset is taken from the screen centre, the plane is laid at a depth in camera
// space, and the inverse camera then carries it all back to world space, where the buffer's own
// view transformation will cancel it again.
void K3DRenderParameterContext::ApplyScreenPlaneTransformation(double depth, K3DRenderBufferInterface *pBuffer,
                                                               uint64_t flags) const
{
    if (pBuffer == nullptr)
        return;
    K3DMatrix inverse;
    inverse.InverseOf(m_camera);
    const double z = m_vScreen.z * m_zScale;
    const double cx = m_vScreen.x, cy = m_vScreen.y;
    const bool flagDepth = (flags & (paintWithZOrder | paintWithZOrderNoWrite)) != 0;
    // A parallel projection (distance 0) has no plane to scale onto.
    const bool flagOutside = z != 0 && (z < m_zMin * 1.1 || z > m_zMax * 0.9);
    K3DMatrix l = Identity();
    double dx, dy, zPlane = z, k = 1;
    if (m_pTop != nullptr)
    {
        const KGLAffine &a = m_pTop->affine;
        l.m00 = a.a11, l.m01 = a.a12;
        l.m10 = a.a21, l.m11 = a.a22;
        dx = a.a13 - cx;
        dy = a.a23 - cy;
        // Moving the plane to another depth needs a scale by the same ratio, or the picture would
        // change size. With z = 512 and a depth of 1024, k is 2: an offset of 100 becomes 200 at
        // twice the distance and looks the same.
        if (flagDepth)
            zPlane = depth, k = z != 0 ? depth / z : 1;
        else if (flagOutside)
            zPlane = (m_zMin + m_zMax) * 0.5, k = zPlane / z;
        l.m00 *= k, l.m01 *= k, l.m10 *= k, l.m11 *= k;
        dx *= k, dy *= k;
    }
    else
    {
        dx = -cx, dy = -cy;
        if (!flagDepth && flagOutside)
        {
            // The same compensation applies without an entry: for z = 512 and a clip range of 1000
            // to 3000 the plane goes to 2000 and k is 2000 / 512 = 3.90625.
            zPlane = (m_zMin + m_zMax) * 0.5, k = zPlane / z;
            l.m00 *= k, l.m11 *= k;
            dx *= k, dy *= k;
        }
    }
    // The camera position is added before the inverse rotation because the view transformation
    // rotates first and subtracts the position afterwards; this undoes the two steps in reverse
    // order.
    const K3DVector p = Transformed(inverse, K3DVector(m_vCamera.x + dx, m_vCamera.y + dy, m_vCamera.z + zPlane));
    if (m_pTop != nullptr)
        pBuffer->SetMatrixTransformation(inverse * l, p, &m_pTop->colorTransform,
                                         static_cast<int32_t>(m_pTop->nTransparency));
    else
        pBuffer->SetMatrixTransformation(inverse * l, p, nullptr, 0);
}

int K3DRenderParameterContext::CurrentParallaxView()
{
    return m_nParallaxView;
}

// Records the eye to draw and, with stereo targets, attaches that eye's image. The viewport is
// carried over and cut to the new image by AttachTargetImage. Any view other than 1 takes the
// first pair.
int K3DRenderParameterContext::SelectParallaxView(int view)
{
    ViewStateChanged();
    m_nParallaxView = view;
    if (!m_flagStereoTargets)
        return 0;
    const KGLImageRect viewport = m_viewport;
    const int i = view == 1 ? 1 : 0;
    return AttachTargetImage(m_pStereoImages[i], m_pStereoZBuffers[i], &viewport);
}

// Lights, shadow maps, fog and environment maps.

int K3DRenderParameterContext::SetLightEntries(const K3DLightEntry *pLights, uint32_t count)
{
    m_lightsDirectional.RemoveAll();
    m_lightsPoint.RemoveAll();
    m_lightsFog.RemoveAll();
    m_shadowMaps.RemoveAll();
    m_rgbAmbient = 0;
    m_rgbAmbientMul = 0xFFFFFF;
    if (pLights == nullptr)
        count = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        K3DLightEntry record = pLights[i];
        // The index in the caller's list is noted in the record, since the sorting loses it and
        // CopyParametersTo needs it to rebuild the list.
        record.nReserved2[0] = i;
        switch (record.typeLight & lightTypeMask)
        {
        case lightTypeAmbient:
            m_rgbAmbient = kglAddColorSaturated(m_rgbAmbient, record.rgbColor);
            break;
        case lightTypeVector:
            m_lightsDirectional.Add(record);
            break;
        case lightTypePoint:
        case lightTypeSpot:
            m_lightsPoint.Add(record);
            break;
        case lightTypeFog:
            m_lightsFog.Add(record);
            break;
        case lightTypeAmbientMul: {
            uint32_t mul = 0;
            for (int shift = 0; shift < 32; shift += 8)
            {
                const uint32_t m = (m_rgbAmbientMul >> shift) & 0xFF, c = (record.rgbColor >> shift) & 0xFF;
                // Multiplies channel by channel, with c + 1 so that 0xFF leaves a channel exactly
                // as it was. From 0xFF, a factor of 0x80 gives 255 · 129 >> 8 = 128. Starting at
                // 0xFF any factor c comes out as c itself, so the product survives being sent on
                // as a single entry.
                mul |= ((m * (c + 1)) >> 8) << shift;
            }
            m_rgbAmbientMul = mul;
            break;
        }
        default:
            break;
        }
    }
    m_rgbAmbient &= 0xFFFFFF;
    return 0;
}

// With a depth image it appends a record for the light, without looking for an earlier one; with a
// null depth it removes all records of that light. A null pInfo leaves the record's info zeroed.
// The answer is 1 if the record could not be added.
int K3DRenderParameterContext::SetShadowMap(int32_t idLight, KGLImageObject *pDepth, const ShadowMapInfo *pInfo,
                                            KGLImageObject *pSecond)
{
    if (pDepth != nullptr)
    {
        ShadowMapRecord record{};
        record.idLight = idLight;
        record.pDepth = pDepth;
        record.pSecond = pSecond;
        if (pInfo != nullptr)
            record.info = *pInfo;
        return m_shadowMaps.Add(record) < 0 ? 1 : 0;
    }
    // Closes the gaps in place and keeps the order: removing light 1 from the ids 1, 2, 1, 3
    // leaves 2, 3. The write index j never passes i, so no record is overwritten before it is
    // read.
    uint32_t j = 0;
    for (uint32_t i = 0; i < m_shadowMaps.GetLength(); ++i)
        if (m_shadowMaps[i].idLight != idLight)
            m_shadowMaps[j++] = m_shadowMaps[i];
    m_shadowMaps.Resize(j);
    return 0;
}

void K3DRenderParameterContext::SetFog(uint32_t rgbFog, double zNear, double zFar)
{
    m_rgbFog = rgbFog;
    m_zFogNear = zNear;
    m_zFogFar = zFar;
}

void K3DRenderParameterContext::GetFog(uint32_t &rgbFog, double &zNear, double &zFar) const
{
    rgbFog = m_rgbFog;
    zNear = m_zFogNear;
    zFar = m_zFogFar;
}

// Only the switch changes; the colour and distances from SetFog stay and apply again when fog is
// turned back on.
void K3DRenderParameterContext::EnableFog(bool flagEnable)
{
    m_flagFog = flagEnable;
}

// The block has no size argument, so the caller must supply a whole structure of the type of
// m_rayTracing. Null keeps the present values.
void K3DRenderParameterContext::SetRayTracingParameter(const void *pParameter)
{
    if (pParameter != nullptr)
        std::memcpy(&m_rayTracing, pParameter, sizeof(m_rayTracing));
}

// The flags choose one of three slots: the extra image, the refraction map or the main map. The
// extra bit is tested first and wins if both bits are set; that slot keeps only the image, while
// the other two keep the flags as their map type as well.
void K3DRenderParameterContext::SetEnvironmentMappingImage(KGLImageObject *pImage, uint32_t flags)
{
    if ((flags & envMappingExtraImage) != 0)
        m_pEnvExtra = pImage;
    else if ((flags & envMappingRefraction) != 0)
    {
        m_envRefraction.pImage = pImage;
        m_envRefraction.typeMap = flags;
    }
    else
    {
        m_envMain.pImage = pImage;
        m_envMain.typeMap = flags;
    }
}

// Stores the inverse and uses it for both maps. A refraction map with a matrix of its own must
// therefore be set after this, through featureEnvMap.
void K3DRenderParameterContext::SetEnvironmentMappingMatrix(const K3DFloatMatrix &matrix)
{
    m_envMain.matInverse = InverseOf(matrix);
    m_envRefraction.matInverse = m_envMain.matInverse;
}

// The render-buffer face's options.

void K3DRenderParameterContext::SetShadingFlag(uint32_t nFlagsLow, uint32_t nFlagsHigh)
{
    // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    m_ocsCurrent.nShadingFlags = (static_cast<uint64_t>(nFlagsHigh) << 32) | nFlagsLow;
}

uint64_t K3DRenderParameterContext::GetShadingFlag()
{
    return m_ocsCurrent.nShadingFlags;
}

int32_t K3DRenderParameterContext::AttachCustomShader(K3DCustomShader *pShader)
{
    m_ocsCurrent.pShader = pShader;
    return 0;
}

K3DCustomShader *K3DRenderParameterContext::GetCustomShader()
{
    return m_ocsCurrent.pShader;
}

int32_t K3DRenderParameterContext::SetCustomShaderUniform(const wchar_t *, int32_t, const void *, uint32_t)
{
    return 1;
}

int32_t K3DRenderParameterContext::ResetCustomShaderUniform()
{
    return 1;
}

void K3DRenderParameterContext::SetOffsetBorderColor(uint32_t rgbColor)
{
    m_ocsCurrent.opbBorder.rgbBorder = rgbColor;
}

void K3DRenderParameterContext::SetOffsetBorderCoefficient(float fpCoefficient1, float fpCoefficient2)
{
    m_ocsCurrent.opbBorder.fpCoefficient[0] = fpCoefficient1;
    m_ocsCurrent.opbBorder.fpCoefficient[1] = fpCoefficient2;
}

// One entry point for the options, selected by number. Plain values come in nParam; structures and
// floats come as a block whose size must match exactly, else the answer is 3 and nothing changes.
// An unknown feature answers −1. CopyParametersTo passes sizeof of its structures as the size, so
// the block-size constants must agree with those types.
int32_t K3DRenderParameterContext::SetOptionalFeature(int32_t nFeature, int32_t nParam, const void *pBlock,
                                                      uint32_t nBlockSize)
{
    const uint32_t word = static_cast<uint32_t>(nParam);
    // The features that take a block want one of their exact size.
    auto block = [&](uint32_t size) { return nBlockSize == size && pBlock != nullptr; };
    switch (nFeature)
    {
    case featureSRGB:
        m_flagSRGB = word != 0;
        return 0;
    case featureEnvMap: {
        if (!block(featureEnvMapBlockSize))
            return 3;
        EnvMappingParam param;
        std::memcpy(&param, pBlock, sizeof(param));
        // For the extra image only pImage is used; the type and matrix in the block are ignored,
        // as that slot has none.
        if ((word & envMappingExtraImage) != 0)
            m_pEnvExtra = param.pImage;
        else if ((word & envMappingRefraction) != 0)
        {
            m_envRefraction.pImage = param.pImage;
            // The refraction bit is put into the stored type, matching what
            // SetEnvironmentMappingImage leaves there; GetOptionalFeature takes it out again.
            m_envRefraction.typeMap = param.typeMap | envMappingRefraction;
            m_envRefraction.matInverse = InverseOf(param.matMap);
        }
        else
        {
            m_envMain.pImage = param.pImage;
            m_envMain.typeMap = param.typeMap;
            m_envMain.matInverse = InverseOf(param.matMap);
        }
        return 0;
    }
    case featureOffsetBorder:
        if (!block(featureOffsetBorderBlockSize))
            return 3;
        std::memcpy(&m_ocsCurrent.opbBorder, pBlock, sizeof(OffsetBorderParam));
        return 0;
    case featureFaceCulling:
        m_ocsCurrent.faceCulling = nParam;
        return 0;
    case featureDepthMask:
        m_ocsCurrent.depthMask = nParam;
        return 0;
    case featureBlendOperation:
        m_ocsCurrent.blendOp = nParam;
        return 0;
    case featureContextSet: {
        if (!block(featureContextSetBlockSize))
            return 3;
        OptionalContextSet set;
        std::memcpy(&set, pBlock, sizeof(set));
        // Only the options named in the block's mask are taken over. A block with just
        // optionPointSize changes the point size and leaves the shader, flags and the rest as they
        // were.
        const uint32_t mask = set.nOptionMask;
        if (mask & optionShadingFlag)
            m_ocsCurrent.nShadingFlags = set.nShadingFlags;
        if (mask & optionCustomShader)
            m_ocsCurrent.pShader = set.pShader;
        if (mask & optionBorderParam)
            m_ocsCurrent.opbBorder = set.opbBorder;
        if (mask & optionFaceCulling)
            m_ocsCurrent.faceCulling = set.faceCulling;
        if (mask & optionDepthMask)
            m_ocsCurrent.depthMask = set.depthMask;
        if (mask & optionBlendOperation)
            m_ocsCurrent.blendOp = set.blendOp;
        if (mask & optionPointSize)
            m_ocsCurrent.pointSize = set.pointSize;
        if (mask & optionLineWidth)
            m_ocsCurrent.lineWidth = set.lineWidth;
        return 0;
    }
    case featurePointSize:
        if (!block(featurePointSizeBlockSize))
            return 3;
        std::memcpy(&m_ocsCurrent.pointSize, pBlock, sizeof(float));
        return 0;
    case featureLineWidth:
        if (!block(featureLineWidthBlockSize))
            return 3;
        std::memcpy(&m_ocsCurrent.lineWidth, pBlock, sizeof(float));
        return 0;
    default:
        return -1;
    }
}

// Reads the options back into the caller's block, with the same answers as SetOptionalFeature: 3
// for a block that is null or of the wrong size, −1 for an unknown feature.
int32_t K3DRenderParameterContext::GetOptionalFeature(int32_t nFeature, int32_t nParam, void *pBlock,
                                                      uint32_t nBlockSize)
{
    const uint32_t word = static_cast<uint32_t>(nParam);
    auto block = [&](uint32_t size) { return nBlockSize == size && pBlock != nullptr; };
    // Copies one simple option out as raw bytes, so every field handed to it must be at least
    // featureValueBlockSize long.
    auto value = [&](const void *pValue) {
        if (!block(featureValueBlockSize))
            return 3;
        std::memcpy(pBlock, pValue, featureValueBlockSize);
        return 0;
    };
    switch (nFeature)
    {
    case featureSRGB:
        // The switch can be read as a 32-bit word or as a single byte; the block size decides
        // which.
        if (block(4))
        {
            const uint32_t v = m_flagSRGB ? 1 : 0;
            std::memcpy(pBlock, &v, 4);
            return 0;
        }
        if (block(1))
        {
            *static_cast<uint8_t *>(pBlock) = m_flagSRGB ? 1 : 0;
            return 0;
        }
        return 3;
    case featureEnvMap: {
        if (!block(featureEnvMapBlockSize))
            return 3;
        EnvMappingParam param;
        if ((word & envMappingExtraImage) != 0 || (word & envMappingRefraction) == 0)
        {
            param.pImage = (word & envMappingExtraImage) != 0 ? m_pEnvExtra : m_envMain.pImage;
            // The extra image has no type or matrix of its own, so a query for it answers those of
            // the main map.
            param.typeMap = m_envMain.typeMap;
            // Only the inverse is stored, so it is inverted once more to give the caller the
            // matrix in the form it was set, up to rounding.
            param.matMap = InverseOf(m_envMain.matInverse);
        }
        else
        {
            param.pImage = m_envRefraction.pImage;
            param.typeMap = m_envRefraction.typeMap & ~envMappingRefraction;
            param.matMap = InverseOf(m_envRefraction.matInverse);
        }
        std::memcpy(pBlock, &param, sizeof(param));
        return 0;
    }
    case featureOffsetBorder:
        if (!block(featureOffsetBorderBlockSize))
            return 3;
        std::memcpy(pBlock, &m_ocsCurrent.opbBorder, sizeof(OffsetBorderParam));
        return 0;
    case featureFaceCulling:
        return value(&m_ocsCurrent.faceCulling);
    case featureDepthMask:
        return value(&m_ocsCurrent.depthMask);
    case featureBlendOperation:
        return value(&m_ocsCurrent.blendOp);
    case featureContextSet:
        if (!block(featureContextSetBlockSize))
            return 3;
        std::memcpy(pBlock, &m_ocsCurrent, sizeof(OptionalContextSet));
        return 0;
    case featurePointSize:
        return value(&m_ocsCurrent.pointSize);
    case featureLineWidth:
        return value(&m_ocsCurrent.lineWidth);
    default:
        return -1;
    }
}

// Frame bracket and the rest.

int K3DRenderParameterContext::SetRenderingBufferSize(uint32_t)
{
    return 0;
}

int K3DRenderParameterContext::Begin3DRenderer(uint32_t, uint32_t)
{
    return 0;
}

int K3DRenderParameterContext::End3DRenderer(uint32_t, uint32_t)
{
    return Flush();
}

// Finishes or merely flushes, depending on the flag, and signals the event only after that call
// has returned. The event is signalled even if the call reports an error, so a waiting thread is
// released either way.
int K3DRenderParameterContext::EndRendering(uint32_t flags, KSystem::KSignalEvent *pEvent)
{
    const int result = (flags & endRenderingFinish) != 0 ? Finish() : Flush();
    if (pEvent != nullptr)
        pEvent->SetSignal();
    return result;
}

int K3DRenderParameterContext::ExtendedOperation(uint32_t, uint32_t)
{
    return 0;
}

// Calls the function directly, on the calling thread, and returns its answer; a null function
// gives 1.
uint32_t K3DRenderParameterContext::CallFunction(uint32_t (*pfn)(uint32_t), uint32_t value)
{
    return pfn != nullptr ? pfn(value) : 1;
}

// The whole state into another context.

void K3DRenderParameterContext::CopyParametersTo(K3DRenderContextInterface *pTarget)
{
    if (pTarget == nullptr)
        return;
    pTarget->SetPaintFlags(m_nPaintFlags);
    pTarget->SetRayTracingParameter(&m_rayTracing);
    pTarget->SetEnvironmentMappingImage(m_envMain.pImage, m_envMain.typeMap);
    pTarget->SetEnvironmentMappingImage(m_pEnvExtra, envMappingExtraImage);
    pTarget->SetEnvironmentMappingMatrix(InverseOf(m_envMain.matInverse));
    // The refraction map is sent as a block after the main matrix, because
    // SetEnvironmentMappingMatrix writes one inverse to both maps and would replace the refraction
    // map's own.
    EnvMappingParam refraction;
    refraction.pImage = m_envRefraction.pImage;
    refraction.typeMap = m_envRefraction.typeMap;
    refraction.matMap = InverseOf(m_envRefraction.matInverse);
    pTarget->SetOptionalFeature(featureEnvMap, envMappingRefraction, &refraction, sizeof(refraction));
    pTarget->SetOptionalFeature(featureContextSet, 0, &m_ocsCurrent, sizeof(m_ocsCurrent));
    pTarget->SetOptionalFeature(featureSRGB, m_flagSRGB ? 1 : 0, nullptr, 0);
    pTarget->SetProjectionScreen(m_vScreen, m_zScale, m_pixelAspect);
    pTarget->SetCamera(m_camera, m_vCamera);
    pTarget->SetParallax(m_xParallax, m_zFocusRate, m_xScreenDelta);
    pTarget->SetZClipRange(m_zMin, m_zMax);
    if (m_flagPerspectiveMatrix)
    {
        pTarget->SetPerspectiveMatrix(0, m_matPerspective[0], true);
        pTarget->SetPerspectiveMatrix(1, m_matPerspective[1], true);
    }
    else
        pTarget->EnablePerspectiveMatrix(false);

    // The light table as it was given: each stored light back at its index,
    // then the ambient sum and the ambient product as one entry each.
    KSystem::KArray<K3DLightEntry> lights;
    const KSystem::KArray<K3DLightEntry> *groups[3] = {&m_lightsDirectional, &m_lightsPoint, &m_lightsFog};
    for (const KSystem::KArray<K3DLightEntry> *pGroup : groups)
        for (uint32_t i = 0; i < pGroup->GetLength(); ++i)
        {
            const K3DLightEntry &record = (*pGroup)[i];
            const uint32_t index = record.nReserved2[0];
            // A light that finds no room is left out; the others still go.
            if (lights.EnsureLength(index + 1) != nullptr)
                lights[index] = record;
        }
    if (m_rgbAmbient != 0)
    {
        K3DLightEntry extra{};
        extra.typeLight = lightTypeAmbient;
        extra.rgbColor = m_rgbAmbient;
        extra.fpBrightness = 1.0f;
        // The ambient sum goes into the first slot whose type is 0, and to the end only if there
        // is none, so the other lights keep their indices.
        uint32_t i = 0;
        while (i < lights.GetLength() && lights[i].typeLight != 0)
            ++i;
        if (i < lights.GetLength())
            lights[i] = extra;
        else
            lights.Add(extra);
    }
    // White is the neutral product and needs no entry. Otherwise one entry is enough, since
    // multiplying 0xFF by a channel value gives exactly that value back.
    if ((m_rgbAmbientMul & 0xFFFFFF) != 0xFFFFFF)
    {
        K3DLightEntry extra{};
        extra.typeLight = lightTypeAmbientMul;
        extra.rgbColor = m_rgbAmbientMul;
        extra.fpBrightness = 1.0f;
        lights.Add(extra);
    }
    // This comes before the shadow maps, because SetLightEntries clears those of the target.
    pTarget->SetLightEntries(lights.GetBuffer(), lights.GetLength());
    for (uint32_t i = 0; i < m_shadowMaps.GetLength(); ++i)
    {
        const ShadowMapRecord &record = m_shadowMaps[i];
        // A null depth would be taken by SetShadowMap as a request to remove the light's maps.
        if (record.pDepth != nullptr)
            pTarget->SetShadowMap(record.idLight, record.pDepth, &record.info, record.pSecond);
    }
    pTarget->SetFog(m_rgbFog, m_zFogNear, m_zFogFar);
    pTarget->EnableFog(m_flagFog);
    pTarget->SelectParallaxView(m_nParallaxView);
}

} // namespace KovaraGL
