/*
 * Keeps billboards as parallel arrays and hands them to the mesh shaper when the scene draws. The
 * length of m_positions is the billboard count; entry i of the other arrays belongs to billboard
 * i. The setters replace the set and AddBillboards extends it, through helpers that pad, append or
 * leave an optional array empty. SaveObject and LoadObject move the same fields in the same order,
 * so a change to one needs a matching change in the other.
 */
#include "threed/scene/k3d_scene_billboard_item.h"

#include "common/kovara/ksys_status.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "threed/scene/k3d_scene.h"

NSLRuntimeClass KovaraGL::K3DSceneBillboardItem::m_RuntimeClass = {"KovaraGL::K3DScene::BillboardItem",
                                                                   &KovaraGL::K3DSceneItem::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DSceneBillboardItem, KovaraGL::K3DSceneItem)
NSL_IMPLEMENT_QUERIES_(KovaraGL::K3DSceneBillboardItem)

namespace KovaraGL {

namespace {

using Stream = K3DSceneStream;

// Fill-in values for billboards without an entry of their own in an optional array that is in use;
// only AddBillboards pads with them.
const Color3D kDefaultPair(0xFFFFFFFFu, 0);
const float kDefaultScale = 1.0f;
const K3DFloatVector4 kDefaultVector(0.0, 0.0, 1.0, 0.0);

// Grows the array to n entries of the value (nothing when it holds n).
template <class T> void PadTo(KSystem::KArray<T> &array, uint32_t n, const T &value)
{
    // Counting starts at the present length, so an array at n or beyond is left as it is. A failed
    // Add leaves the array short, and Optional then answers null for it.
    for (uint32_t i = array.GetLength(); i < n; ++i)
        if (array.Add(value) < 0)
            return;
}

// Appends n entries of the source, or n zero-filled ones without it.
template <class T> void Append(KSystem::KArray<T> &array, uint32_t n, const T *pSource)
{
    const uint32_t nOld = array.GetLength();
    if (array.Resize(nOld + n) != 0)
        return;
    if (pSource != nullptr)
        for (uint32_t i = 0; i < n; ++i)
            array[nOld + i] = pSource[i];
}

// The add rule of an optional array.
template <class T>
void AddOptional(KSystem::KArray<T> &array, uint32_t nOld, uint32_t n, const T *pSource, const T &def)
{
    // An empty array with nothing given stays empty, so the set goes on without that property.
    if (pSource != nullptr)
    {
        // Padding brings the array level with the old billboards, so the new values land at the
        // new billboards' indexes. With 3 old billboards, an empty array and n = 2, it takes 3
        // defaults and then the 2 values, 5 in all; unpadded, the values would go to billboards 0
        // and 1.
        PadTo(array, nOld, def);
        Append(array, n, pSource);
    }
    else if (array.GetLength() != 0)
        PadTo(array, nOld + n, def);
}

template <class T> void CopyOptional(KSystem::KArray<T> &array, uint32_t n, const T *pSource)
{
    // Emptied even when nothing is given, so values of an earlier set cannot be drawn with the new
    // one.
    array.RemoveAll();
    if (pSource != nullptr)
        Append(array, n, pSource);
}

template <class T> const T *Optional(const KSystem::KArray<T> &array, uint32_t n)
{
    // All or nothing, since the shaper gets one count for all arrays and a shorter one would be
    // read past its end. Render asks with n of at least 1, so an empty array gives null.
    return array.GetLength() >= n ? array.GetBuffer() : nullptr;
}

void PutPair(uint8_t *p, const Color3D &c)
{
    Stream::PutWord(p, c.rgbMul);
    Stream::PutWord(p + 4, c.rgbAdd);
}

void GetPair(Color3D &c, const uint8_t *p)
{
    c.rgbMul = Stream::GetWord(p);
    c.rgbAdd = Stream::GetWord(p + 4);
}

void PutScale(uint8_t *p, const float &v)
{
    Stream::PutFloat(p, v);
}

void GetScale(float &v, const uint8_t *p)
{
    v = Stream::GetFloat(p);
}

void GetFrame(uint32_t &n, const uint8_t *p)
{
    n = Stream::GetWord(p);
}

void PutFrame(uint8_t *p, const uint32_t &n)
{
    Stream::PutWord(p, n);
}

} // namespace

K3DSceneBillboardItem::K3DSceneBillboardItem() {}

K3DSceneBillboardItem::~K3DSceneBillboardItem() {}

NSLObject *K3DSceneBillboardItem::CreateObject()
{
    return new K3DSceneBillboardItem;
}

void K3DSceneBillboardItem::SetBillboard(KGLImageObject *pImage, uint32_t nFrame, uint32_t nFlagsLow,
                                         uint32_t nFlagsHigh, const float params[6])
{
    m_image.pImage = pImage;
    m_image.rCentreX = params[0];
    m_image.rCentreY = params[1];
    m_image.rZoomX = params[2];
    m_image.rZoomY = params[3];
    m_image.rAngle = params[4];
    m_image.rZBias = params[5];
    m_nFlags64[0] = nFlagsLow;
    m_nFlags64[1] = nFlagsHigh;
    // Append adds at the end, so the old set has to go first.
    ClearBillboards();
    const K3DFloatVector4 origin;
    Append(m_positions, 1, &origin);
    Append(m_frames, 1, &nFrame);
}

void K3DSceneBillboardItem::SetBillboards(const ImageParam &image, uint32_t nFlagsLow, uint32_t nFlagsHigh, uint32_t n,
                                          const K3DFloatVector4 *pPositions, const uint32_t *pFrames,
                                          const Color3D *pPairs, const float *pFirstScales,
                                          const K3DFloatVector4 *pVectors, const float *pSecondScales)
{
    m_image = image;
    m_nFlags64[0] = nFlagsLow;
    m_nFlags64[1] = nFlagsHigh;
    // The source arrays must not be this item's own, for example from GetPositions, because those
    // are emptied here before anything is copied.
    ClearBillboards();
    Append(m_positions, n, pPositions);
    Append(m_frames, n, pFrames);
    CopyOptional(m_pairs, n, pPairs);
    CopyOptional(m_firstScales, n, pFirstScales);
    CopyOptional(m_vectors, n, pVectors);
    CopyOptional(m_secondScales, n, pSecondScales);
}

void K3DSceneBillboardItem::AddBillboards(uint32_t n, const K3DFloatVector4 *pPositions, const uint32_t *pFrames,
                                          const Color3D *pPairs, const float *pFirstScales,
                                          const K3DFloatVector4 *pVectors, const float *pSecondScales)
{
    if (n == 0)
        return;
    const uint32_t nOld = m_positions.GetLength();
    Append(m_positions, n, pPositions);
    // Frames can be fewer than positions, for instance after a load, where each array has its own
    // count. The gap gets frame 0 so that the new frames line up with the new positions.
    PadTo(m_frames, nOld, 0u);
    Append(m_frames, n, pFrames);
    AddOptional(m_pairs, nOld, n, pPairs, kDefaultPair);
    AddOptional(m_firstScales, nOld, n, pFirstScales, kDefaultScale);
    AddOptional(m_vectors, nOld, n, pVectors, kDefaultVector);
    AddOptional(m_secondScales, nOld, n, pSecondScales, kDefaultScale);
}

void K3DSceneBillboardItem::ClearBillboards()
{
    m_positions.RemoveAll();
    m_frames.RemoveAll();
    m_pairs.RemoveAll();
    m_firstScales.RemoveAll();
    m_vectors.RemoveAll();
    m_secondScales.RemoveAll();
}

int32_t K3DSceneBillboardItem::CommitResources(K3DRenderDevice *pDevice, int32_t)
{
    if (pDevice == nullptr || m_image.pImage == nullptr)
        return KSystem::statusSuccess;
    return pDevice->CommitImage(m_image.pImage, 0);
}

void K3DSceneBillboardItem::Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2)
{
    const uint32_t n = m_positions.GetLength();
    // One flag bit shared with the caller's masks is enough to skip the item: with m_nFlags64[0] =
    // 0x4 and w1 = 0x6 the AND gives 0x4. The low word is tested against w1, the high word against
    // w2.
    if (((w1 & m_nFlags64[0]) | (w2 & m_nFlags64[1])) != 0 || n == 0 || pContext == nullptr || pScene == nullptr)
        return;
    // The billboard plane in the item's frame: the camera's axes turned
    // back by the item's own rotation.
    K3DMatrix g;
    K3DVector p;
    GetGlobalTransform(g, p);
    const K3DFloatMatrix view(g.Inverse() * pScene->GetViewInverse());
    const K3DVector &e = pScene->GetEyePosition();
    const K3DFloatVector vCamera((float)e.x, (float)e.y, (float)e.z);
    const uint32_t *pFrames = Optional(m_frames, n);
    m_shaper.AnimationBillboardParticle(
        pContext, view, vCamera, m_nFlags64[0], m_nFlags64[1], m_image, n, m_positions.GetBuffer(), pFrames,
        Optional(m_pairs, n), Optional(m_firstScales, n), Optional(m_vectors, n), Optional(m_secondScales, n));
}

int K3DSceneBillboardItem::SaveObject(KSystem::KFileInterface *pStream)
{
    KGLObjectSavingMapper *pMapper = KGLObjectSavingMapper::GetCurrent();
    if (pMapper == nullptr || K3DSceneItem::SaveObject(pStream) != 0 ||
        Stream::WriteReference(pStream, pMapper, KSystem::TypedCast<KGLObject>(m_image.pImage)) != 0)
        return KSystem::statusFailed;
    // The image travels by name; its word in the parameters carries no
    // address into a file.
    uint8_t params[36];
    Stream::PutWord(params, 0);
    const float floats[6] = {m_image.rCentreX, m_image.rCentreY, m_image.rZoomX,
                             m_image.rZoomY,   m_image.rAngle,   m_image.rZBias};
    for (int i = 0; i < 6; ++i)
        Stream::PutFloat(params + 4 + 4 * i, floats[i]);
    // The six floats fill bytes 4 to 27, the last starting at 4 + 4 * 5 = 24, so the flag words
    // follow at 28 and 32 and end the 36 bytes.
    Stream::PutWord(params + 28, m_nFlags64[0]);
    Stream::PutWord(params + 32, m_nFlags64[1]);
    if (pStream->Write(params, sizeof(params)) != sizeof(params))
        return KSystem::statusFailed;
    if (Stream::WriteRecords(pStream, 16, m_positions, K3DSceneStream::PutVector4) != 0 ||
        Stream::WriteRecords(pStream, 4, m_frames, PutFrame) != 0 ||
        Stream::WriteRecords(pStream, 8, m_pairs, PutPair) != 0 ||
        Stream::WriteRecords(pStream, 4, m_firstScales, PutScale) != 0 ||
        Stream::WriteRecords(pStream, 16, m_vectors, K3DSceneStream::PutVector4) != 0 ||
        Stream::WriteRecords(pStream, 4, m_secondScales, PutScale) != 0)
        return KSystem::statusFailed;
    return KSystem::statusSuccess;
}

int K3DSceneBillboardItem::LoadObject(KSystem::KFileInterface *pStream)
{
    KGLObjectSavingMapper *pMapper = KGLObjectSavingMapper::GetCurrent();
    KGLObject *pImage = nullptr;
    if (pMapper == nullptr || K3DSceneItem::LoadObject(pStream) != 0 ||
        Stream::ReadReference(pStream, pMapper, pImage) != 0)
        return KSystem::statusFailed;
    // Read in one piece before a field is set, so a short read leaves the image, its parameters
    // and the flags as they were, although the item part has been loaded by then.
    uint8_t params[36];
    if (pStream->Read(params, sizeof(params)) != sizeof(params))
        return KSystem::statusFailed;
    m_image.pImage = KSystem::TypedCast<KGLImageObject>(pImage);
    float *floats[6] = {&m_image.rCentreX, &m_image.rCentreY, &m_image.rZoomX,
                        &m_image.rZoomY,   &m_image.rAngle,   &m_image.rZBias};
    for (int i = 0; i < 6; ++i)
        *floats[i] = Stream::GetFloat(params + 4 + 4 * i);
    m_nFlags64[0] = Stream::GetWord(params + 28);
    m_nFlags64[1] = Stream::GetWord(params + 32);
    // Counts may differ from array to array; Optional and PadTo deal with those shorter than
    // m_positions. A failure here leaves the image, parameters and flags already replaced.
    if (Stream::ReadCountedRecords(pStream, 16, m_positions, K3DSceneStream::GetVector4) != 0 ||
        Stream::ReadCountedRecords(pStream, 4, m_frames, GetFrame) != 0 ||
        Stream::ReadCountedRecords(pStream, 8, m_pairs, GetPair) != 0 ||
        Stream::ReadCountedRecords(pStream, 4, m_firstScales, GetScale) != 0 ||
        Stream::ReadCountedRecords(pStream, 16, m_vectors, K3DSceneStream::GetVector4) != 0 ||
        Stream::ReadCountedRecords(pStream, 4, m_secondScales, GetScale) != 0)
        return KSystem::statusFailed;
    return KSystem::statusSuccess;
}

} // namespace KovaraGL
