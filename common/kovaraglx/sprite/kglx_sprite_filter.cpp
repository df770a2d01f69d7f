/*
 * Maps a sprite's two parameters through a six-float transform to two integers, and uses the first
 * of them either to fade a draw or to wipe an image through a mask. The base keeps the transform,
 * the values, the work image and the common saved body, and its drawing hooks do nothing. The
 * transparency filter acts in Draw and the mask filter in ApplyFilter; both use the values left by
 * the last SetFilterParameters, load or copy, so the parameters have to be set first. The mask
 * filter reaches its mask through m_refMask alone, whether it owns the image or not.
 */
#include "common/kovaraglx/sprite/kglx_sprite_filter.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"

#include <cmath>
#include <cstring>
#include <new>

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteFilter, KovaraGL::KGLSpriteDrawer)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteFilterTransparencyDrawer, KovaraGL::KGLSpriteFilter)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteFilterBlendAlpha, KovaraGL::KGLSpriteFilter)

namespace {

// The nearest integer of a single, ties to even, held to the 32-bit range
// (a value that is not a number gives 0).
int32_t RoundToInt(float v)
{
    // NaN is the one value unequal to itself. It has to be caught here, because it would fail both
    // range tests below and reach lrintf.
    if (!(v == v))
        return 0;
    // Singles just below 2^31 are 128 apart, so 2147483520 is the last one before it. Pinning from
    // there up leaves lrintf only results that fit 32 bits.
    if (v >= 2147483520.0f)
        return INT32_MAX;
    if (v <= -2147483648.0f)
        return INT32_MIN;
    return (int32_t)std::lrintf(v);
}

// Copies the bits rather than converting the number, so a saved transform reads back exactly;
// memcpy does this without breaking the aliasing rules.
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

} // namespace

// The filter base ----------------------------------------------------------------

NSLObject *KGLSpriteFilter::CreateObject()
{
    return new KGLSpriteFilter;
}

// The identity transform: until another is set, value 1 follows the first parameter and value 2
// the second.
KGLSpriteFilter::KGLSpriteFilter() : m_transform{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}, m_nValue1(0), m_nValue2(0) {}

// The drawer base is built afresh, not copied, and the work image stays null, so two filters never
// draw into the same one.
KGLSpriteFilter::KGLSpriteFilter(const KGLSpriteFilter &filter)
    : KGLSpriteDrawer(), m_nValue1(filter.m_nValue1), m_nValue2(filter.m_nValue2)
{
    std::memcpy(m_transform, filter.m_transform, sizeof(m_transform));
}

KGLSpriteFilter::~KGLSpriteFilter() {}

KGLObject *KGLSpriteFilter::Duplicate()
{
    return new KGLSpriteFilter(*this);
}

int KGLSpriteFilter::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    // The body is put together first and written in one call, so a single count check covers all
    // of it. Derived classes call this before writing their own fields.
    uint8_t bytes[baseBodyBytes];
    for (int i = 0; i < 6; ++i)
        SavedBody::PutWord(bytes + 4 * i, FloatBits(m_transform[i]));
    SavedBody::PutWord(bytes + 24, (uint32_t)m_nValue1);
    SavedBody::PutWord(bytes + 28, (uint32_t)m_nValue2);
    return pStream->Write(bytes, baseBodyBytes) == baseBodyBytes ? 0 : 1;
}

int KGLSpriteFilter::LoadObject(KSystem::KFileInterface *pStream)
{
    // Reads into a local buffer and touches the members only after the full count has arrived.
    uint8_t bytes[baseBodyBytes];
    if (pStream == nullptr || pStream->Read(bytes, baseBodyBytes) != baseBodyBytes)
        return 1;
    for (int i = 0; i < 6; ++i)
        m_transform[i] = BitsFloat(SavedBody::GetWord(bytes + 4 * i));
    m_nValue1 = (int32_t)SavedBody::GetWord(bytes + 24);
    m_nValue2 = (int32_t)SavedBody::GetWord(bytes + 28);
    return 0;
}

bool KGLSpriteFilter::IsDrawingFilter()
{
    return false;
}

KGLImage *KGLSpriteFilter::GetWorkImage(const KGLImageInfo &info)
{
    if (m_pWorkImage.Get() == nullptr)
        m_pWorkImage = new KGLImage;
    KGLImage *pImage = m_pWorkImage.Get();
    if (pImage == nullptr)
        return nullptr;
    KGLImageInfo current;
    // A failing GetImageInfo counts as a mismatch, which also covers an image that has no pixels
    // yet. An image that fits is handed back uncleared, with whatever was last drawn in it.
    if (pImage->GetImageInfo(&current) != 0 || current.width != info.width || current.height != info.height)
    {
        if (pImage->CreateImage(info.width, info.height, info.format, info.depth, bufferOnMemory, 1, 0) != 0)
            return nullptr;
    }
    return pImage;
}

void KGLSpriteFilter::ApplyFilter(KGLPaintContextInterface *, KGLImageObject *) {}

void KGLSpriteFilter::SetFilterParameters(int32_t nParam, int32_t nParam2)
{
    const float p = (float)nParam;
    const float q = (float)nParam2;
    // Each product and sum rounded to single precision in turn.
    const float v1 = (float)((float)(m_transform[0] * p) + (float)(m_transform[2] * q)) + m_transform[4];
    const float v2 = (float)((float)(m_transform[1] * p) + (float)(m_transform[3] * q)) + m_transform[5];
    // Ties go to the even neighbour: with a = 0.5 and the other terms 0, a parameter of 5 gives
    // 2.5 and so 2, while 7 gives 3.5 and so 4.
    m_nValue1 = RoundToInt(v1);
    m_nValue2 = RoundToInt(v2);
}

void KGLSpriteFilter::UpdateFrame(KGLSprite *, uint32_t) {}

void KGLSpriteFilter::CopyFilterValues(const KGLSpriteFilter &filter)
{
    std::memcpy(m_transform, filter.m_transform, sizeof(m_transform));
    m_nValue1 = filter.m_nValue1;
    m_nValue2 = filter.m_nValue2;
}

bool KGLSpriteFilter::LayExtraTransparency(KGLPaintParam &param, int32_t nExtra)
{
    // Tested before the parameter's own transparency, so with no extra the answer is true whatever
    // that transparency is.
    if (nExtra <= 0)
        return true;
    if (nExtra >= (int32_t)kglTransparencyMax || param.nTransparency >= kglTransparencyMax)
        return false;
    param.nTransparency = kglCombineTransparency(param.nTransparency, (uint32_t)nExtra);
    return true;
}

void KGLSpriteFilter::SetParameterTransform(float a, float b, float c, float d, float e, float f)
{
    const float transform[6] = {a, b, c, d, e, f};
    std::memcpy(m_transform, transform, sizeof(m_transform));
}

// Transparency drawer --------------------------------------------------------------

NSLObject *KGLSpriteFilterTransparencyDrawer::CreateObject()
{
    return new KGLSpriteFilterTransparencyDrawer;
}

KGLSpriteFilterTransparencyDrawer::~KGLSpriteFilterTransparencyDrawer() {}

KGLObject *KGLSpriteFilterTransparencyDrawer::Duplicate()
{
    return new KGLSpriteFilterTransparencyDrawer(*this);
}

bool KGLSpriteFilterTransparencyDrawer::IsDrawingFilter()
{
    return true;
}

void KGLSpriteFilterTransparencyDrawer::Draw(KGLPaintContextInterface *pContext, const KGLPaintParam &param,
                                             KGLImageObject *pImage)
{
    // Leaving at full transparency also bounds value 1 for the unsigned subtraction below, which
    // would wrap above 256.
    if (pContext == nullptr || pImage == nullptr || m_nValue1 >= (int32_t)kglTransparencyMax)
        return;
    KGLPaintParam copy = param;
    if (m_nValue1 > 0)
    {
        // The opacities multiply; a transparency past 256 counts as 256.
        const uint32_t t = copy.nTransparency < kglTransparencyMax ? copy.nTransparency : kglTransparencyMax;
        // Value 1 of 128 over a transparency of 64 gives (128 * 192) >> 8 = 96 of opacity left, so
        // 160. Zero or negative values skip this and draw with the caller's parameter unchanged.
        copy.nTransparency = 256 - (((256 - (uint32_t)m_nValue1) * (256 - t)) >> 8);
    }
    pContext->DrawImage(copy, pImage, nullptr);
}

// Alpha mask ---------------------------------------------------------------------------

NSLObject *KGLSpriteFilterBlendAlpha::CreateObject()
{
    return new KGLSpriteFilterBlendAlpha;
}

KGLSpriteFilterBlendAlpha::KGLSpriteFilterBlendAlpha() : m_nCoefficient(defaultCoefficient) {}

KGLSpriteFilterBlendAlpha::KGLSpriteFilterBlendAlpha(const KGLSpriteFilterBlendAlpha &filter)
    : KGLSpriteFilter(filter), m_path(filter.m_path), m_nCoefficient(filter.m_nCoefficient)
{
    // The mask counts as owned only when the reference points at the owned image. Otherwise it
    // came through SetMask, and the copy refers to the same outside object.
    KGLImage *pSourceMask = filter.m_pOwnedMask.Get();
    if (pSourceMask != nullptr && filter.m_refMask.Get() == pSourceMask)
    {
        // A new reference of the mask's pixels, owned by the copy, keeps
        // them alive when the source goes.
        KGLImage *pImage = new KGLImage(*pSourceMask);
        if (pImage != nullptr)
        {
            m_pOwnedMask = pImage;
            m_refMask = static_cast<KSystem::KObject *>(pImage);
        }
    }
    else
        m_refMask = filter.m_refMask.Get();
}

KGLSpriteFilterBlendAlpha::~KGLSpriteFilterBlendAlpha()
{
    // Lets go of the mask before the members are destroyed, so the reference is already empty when
    // the owned image goes.
    m_refMask.ReleaseReference();
}

KGLObject *KGLSpriteFilterBlendAlpha::Duplicate()
{
    return new KGLSpriteFilterBlendAlpha(*this);
}

KGLImageObject *KGLSpriteFilterBlendAlpha::GetMask() const
{
    // SetMask accepts any object, so the type is checked at each use; ApplyFilter does nothing
    // when this gives null.
    return KSystem::TypedCast<KGLImageObject>(m_refMask.Get());
}

int KGLSpriteFilterBlendAlpha::LoadMask(const wchar_t *pwszPath)
{
    // The reference is dropped first because it may point at the owned image that the next line
    // replaces. It is set again only after a successful load, so a failure leaves the filter
    // without a mask.
    m_refMask.ReleaseReference();
    m_pOwnedMask = new KGLImage;
    KGLImage *pMask = m_pOwnedMask.Get();
    if (pMask == nullptr || pwszPath == nullptr || pMask->LoadImage(pwszPath, nullptr) != 0)
        return 1;
    m_path.InitString(pwszPath);
    m_refMask = static_cast<KSystem::KObject *>(pMask);
    return 0;
}

void KGLSpriteFilterBlendAlpha::SetMask(KSystem::KObject *pMask)
{
    m_path.FreeString();
    m_refMask.ReleaseReference();
    // Drops a mask loaded earlier; from here on the caller has to keep its object alive for as
    // long as the filter uses it.
    m_pOwnedMask = nullptr;
    m_refMask = pMask;
}

void KGLSpriteFilterBlendAlpha::ApplyFilter(KGLPaintContextInterface *, KGLImageObject *pImage)
{
    KGLImageObject *pMask = GetMask();
    if (pImage == nullptr || pMask == nullptr)
        return;
    // 64-bit arithmetic with the coefficient held to what the blend takes,
    // so a coefficient from a file cannot overflow; the offset is then held
    // to the 32-bit range, which keeps every d on its side of 0 and 255.
    const int64_t k = m_nCoefficient < 0 ? 0 : (m_nCoefficient > maxCoefficient ? maxCoefficient : m_nCoefficient);
    // The part of d that does not depend on the mask: k (m - p) + 256 - p is k m plus this offset.
    // With k = 256 and p = 128 it is 256 - 257 * 128 = -32640. A mask value of 128 then gives d =
    // 128, about half; 127 gives -128 and is cleared; 129 gives 384 and is kept.
    int64_t offset = 256 - (k + 1) * (int64_t)m_nValue1;
    if (offset > INT32_MAX)
        offset = INT32_MAX;
    if (offset < INT32_MIN)
        offset = INT32_MIN;
    // A refusal (pixel sizes other than 4 and 1) leaves the image alone.
    pImage->BlendWithAlphaChannel(pMask, (int32_t)k, (int32_t)offset, 0, 0, nullptr);
}

int KGLSpriteFilterBlendAlpha::SaveObject(KSystem::KFileInterface *pStream)
{
    // The base call comes first because its 32 bytes open the body; it also refuses a null stream
    // before anything else uses it.
    if (KGLSpriteFilter::SaveObject(pStream) != 0 || SavedBody::WriteWord(pStream, (uint32_t)m_nCoefficient) != 0)
        return 1;
    const uint32_t n = m_path.GetLength();
    if (SavedBody::WriteWord(pStream, n) != 0)
        return 1;
    for (uint32_t i = 0; i < n; ++i)
    {
        // Low byte first, as LoadObject puts the units together: 0x3042 is written as 42 30. The
        // count before them is in units, without a terminator.
        const uint8_t unit[2] = {(uint8_t)m_path[i], (uint8_t)(m_path[i] >> 8)};
        if (pStream->Write(unit, 2) != 2)
            return 1;
    }
    return 0;
}

int KGLSpriteFilterBlendAlpha::LoadObject(KSystem::KFileInterface *pStream)
{
    uint32_t nCoefficient = 0;
    uint32_t n = 0;
    // The count comes from the stream, so it is held to kglMaxSavedCount before it drives the
    // loop.
    if (KGLSpriteFilter::LoadObject(pStream) != 0 || SavedBody::ReadWord(pStream, nCoefficient) != 0 ||
        SavedBody::ReadWord(pStream, n) != 0 || n > kglMaxSavedCount)
        return 1;
    m_nCoefficient = (int32_t)nCoefficient;
    KSystem::KString path;
    for (uint32_t i = 0; i < n; ++i)
    {
        uint8_t unit[2];
        if (pStream->Read(unit, 2) != 2 || path.Add((wchar_t)(unit[0] | (unit[1] << 8))) < 0)
            return 1;
    }
    // An empty path names no file to load, so the load fails here before LoadMask is tried.
    if (n == 0)
        return 1;
    return LoadMask(path.GetTerminatedText());
}

} // namespace KovaraGL
