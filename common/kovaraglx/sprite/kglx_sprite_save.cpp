// The sprite body of the object save stream.
//
// Body (little-endian): the parameter block m_param (88 bytes, below), its
// vertices (count x 8 bytes), u64 UI flags, the clickable rectangle (4 x
// i32), u32 visible, i32 priority, the ID (u32 n, n UTF-16 units), the
// filters, timers and actions (each u32 count and one record per entry),
// the drawer (i32 index in the filter list, or -1 and its record), the
// start-state block m_paramAction (88 bytes, no vertices), the imager's
// record, u32 1 and the buffer's record (or u32 0), u32 1 and the 80 bytes
// of the 3D view (or u32 0), and the children (u32 count, one record each).
//
// Parameter block: u32 nFlags, u32 nSpriteFlags, vDst (3 x f64), vCenter
// (2 x f64), f64 zAngle, f64 xyCross, i32 nTransparency, i32 paramFilter,
// i32 paramFilter2, u32 rgbColorParam, u32 nVertexCount, u32 0.  The zoom
// is not stored: a loaded sprite has zoom 1.
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite_action.h"
#include "common/kovaraglx/sprite/kglx_sprite_animator.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "common/kovaraglx/sprite/kglx_saved_records.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter.h"
#include "common/kovaraglx/sprite/kglx_sprite_timer.h"

#include <cstring>
#include <new>
#include <vector>

namespace KovaraGL {

namespace {

constexpr uint32_t kParameterBytes = 88;
constexpr uint32_t kViewBytes = 80;

void PutFloat(uint8_t *p, float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    SavedBody::PutWord(p, bits);
}

float GetFloat(const uint8_t *p)
{
    const uint32_t bits = SavedBody::GetWord(p);
    float v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

int WriteBytes(KSystem::KFileInterface *pStream, const uint8_t *p, uint32_t n)
{
    return pStream->Write(p, n) == n ? 0 : 1;
}

int ReadBytes(KSystem::KFileInterface *pStream, uint8_t *p, uint32_t n)
{
    return pStream->Read(p, n) == n ? 0 : 1;
}

void PutParameter(uint8_t *b, const KGLSprite::Parameter &param)
{
    std::memset(b, 0, kParameterBytes);
    SavedBody::PutWord(b, param.nFlags);
    SavedBody::PutWord(b + 4, param.nSpriteFlags);
    SavedBody::PutDouble(b + 8, param.vDst.x);
    SavedBody::PutDouble(b + 16, param.vDst.y);
    SavedBody::PutDouble(b + 24, param.vDst.z);
    SavedBody::PutDouble(b + 32, param.vCenter.x);
    SavedBody::PutDouble(b + 40, param.vCenter.y);
    SavedBody::PutDouble(b + 48, param.zAngle);
    SavedBody::PutDouble(b + 56, param.xyCross);
    SavedBody::PutWord(b + 64, (uint32_t)param.nTransparency);
    SavedBody::PutWord(b + 68, (uint32_t)param.paramFilter);
    SavedBody::PutWord(b + 72, (uint32_t)param.paramFilter2);
    SavedBody::PutWord(b + 76, param.rgbColorParam);
    SavedBody::PutWord(b + 80, param.nVertexCount);
}

int WriteParameter(KSystem::KFileInterface *pStream, const KGLSprite::Parameter &param)
{
    uint8_t b[kParameterBytes];
    PutParameter(b, param);
    return WriteBytes(pStream, b, kParameterBytes);
}

// Into a block that keeps its zoom and vertex pointer.
int ReadParameter(KSystem::KFileInterface *pStream, KGLSprite::Parameter &param)
{
    uint8_t b[kParameterBytes];
    if (ReadBytes(pStream, b, kParameterBytes) != 0)
        return 1;
    param.nFlags = SavedBody::GetWord(b);
    param.nSpriteFlags = SavedBody::GetWord(b + 4);
    SavedBody::GetDouble(param.vDst.x, b + 8);
    SavedBody::GetDouble(param.vDst.y, b + 16);
    SavedBody::GetDouble(param.vDst.z, b + 24);
    SavedBody::GetDouble(param.vCenter.x, b + 32);
    SavedBody::GetDouble(param.vCenter.y, b + 40);
    SavedBody::GetDouble(param.zAngle, b + 48);
    SavedBody::GetDouble(param.xyCross, b + 56);
    param.nTransparency = (int32_t)SavedBody::GetWord(b + 64);
    param.paramFilter = (int32_t)SavedBody::GetWord(b + 68);
    param.paramFilter2 = (int32_t)SavedBody::GetWord(b + 72);
    param.rgbColorParam = SavedBody::GetWord(b + 76);
    param.nVertexCount = SavedBody::GetWord(b + 80);
    return 0;
}

void DefaultParameter(KGLSprite::Parameter &param)
{
    param = KGLSprite::Parameter{};
    param.nFlags = 16;
    param.vZoom.x = 1.0;
    param.vZoom.y = 1.0;
    param.xyCross = 90.0;
}

int WriteView(KSystem::KFileInterface *pStream, const KGLSprite::View3D &view)
{
    uint8_t b[kViewBytes];
    for (int i = 0; i < 3; ++i)
        PutFloat(b + 4 * i, view.vScreen[i]);
    PutFloat(b + 12, view.zScale);
    PutFloat(b + 16, view.pixelAspect);
    PutFloat(b + 20, view.xParallax);
    PutFloat(b + 24, view.zFocusRate);
    PutFloat(b + 28, view.xScreenDelta);
    const double points[6] = {view.vEye.x, view.vEye.y, view.vEye.z, view.vTarget.x, view.vTarget.y, view.vTarget.z};
    for (int i = 0; i < 6; ++i)
        SavedBody::PutDouble(b + 32 + 8 * i, points[i]);
    return WriteBytes(pStream, b, kViewBytes);
}

int ReadView(KSystem::KFileInterface *pStream, KGLSprite::View3D &view)
{
    uint8_t b[kViewBytes];
    if (ReadBytes(pStream, b, kViewBytes) != 0)
        return 1;
    for (int i = 0; i < 3; ++i)
        view.vScreen[i] = GetFloat(b + 4 * i);
    view.zScale = GetFloat(b + 12);
    view.pixelAspect = GetFloat(b + 16);
    view.xParallax = GetFloat(b + 20);
    view.zFocusRate = GetFloat(b + 24);
    view.xScreenDelta = GetFloat(b + 28);
    double *points[6] = {&view.vEye.x, &view.vEye.y, &view.vEye.z, &view.vTarget.x, &view.vTarget.y, &view.vTarget.z};
    for (int i = 0; i < 6; ++i)
        SavedBody::GetDouble(*points[i], b + 32 + 8 * i);
    return 0;
}

using SavedBody::ReadCount;
using SavedBody::ReadRecord;
using SavedBody::WriteRecords;

// The units are appended as they are read.
int ReadID(KSystem::KFileInterface *pStream, KSystem::KString &id)
{
    uint32_t n = 0;
    if (ReadCount(pStream, n) != 0)
        return 1;
    KSystem::KString text;
    for (uint32_t i = 0; i < n; ++i)
    {
        uint8_t unit[2];
        if (ReadBytes(pStream, unit, 2) != 0 || text.Add((wchar_t)(unit[0] | (unit[1] << 8))) < 0)
            return 1;
    }
    id = text;
    return 0;
}

} // namespace

int KGLSprite::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    // The fixed head, from the parameter block to the ID, goes to the
    // stream in one write: built on the stack when it fits, else on the
    // heap.
    const uint32_t nVertices = m_param.pVertices != nullptr ? m_param.nVertexCount : 0;
    const uint32_t nIDUnits = m_id.GetLength();
    const uint64_t nHeadBytes = kParameterBytes + 8ull * m_param.nVertexCount + 36 + 2ull * nIDUnits;
    if (nHeadBytes > 0xFFFFFFFFull)
        return 1;
    uint8_t local[512];
    std::vector<uint8_t> heap;
    uint8_t *pHead = local;
    if (nHeadBytes > sizeof local)
    {
        try
        {
            heap.resize((size_t)nHeadBytes);
        }
        catch (const std::bad_alloc &)
        {
            return 1;
        }
        pHead = heap.data();
    }
    uint8_t *b = pHead;
    PutParameter(b, m_param);
    b += kParameterBytes;
    for (uint32_t i = 0; i < m_param.nVertexCount; ++i, b += 8)
    {
        // A count without vertices (never made by the setters) writes zeros,
        // so the body stays readable.
        PutFloat(b, i < nVertices ? m_param.pVertices[i].x : 0.0f);
        PutFloat(b + 4, i < nVertices ? m_param.pVertices[i].y : 0.0f);
    }
    SavedBody::PutWord(b, (uint32_t)m_flags);
    SavedBody::PutWord(b + 4, (uint32_t)(m_flags >> 32));
    SavedBody::PutWord(b + 8, (uint32_t)m_rectClickable.left);
    SavedBody::PutWord(b + 12, (uint32_t)m_rectClickable.top);
    SavedBody::PutWord(b + 16, (uint32_t)m_rectClickable.right);
    SavedBody::PutWord(b + 20, (uint32_t)m_rectClickable.bottom);
    SavedBody::PutWord(b + 24, m_visible ? 1 : 0);
    SavedBody::PutWord(b + 28, (uint32_t)m_priority);
    SavedBody::PutWord(b + 32, nIDUnits);
    b += 36;
    for (uint32_t i = 0; i < nIDUnits; ++i, b += 2)
    {
        b[0] = (uint8_t)m_id[i];
        b[1] = (uint8_t)(m_id[i] >> 8);
    }
    if (WriteBytes(pStream, pHead, (uint32_t)nHeadBytes) != 0)
        return 1;

    int nStatus =
        WriteRecords<KGLSpriteFilter>(pStream, m_filters.GetLength(), [&](uint32_t i) { return m_filters.GetAt(i); });
    if (nStatus == 0)
        nStatus =
            WriteRecords<KGLSpriteTimer>(pStream, m_timers.GetLength(), [&](uint32_t i) { return m_timers.GetAt(i); });
    if (nStatus == 0)
        nStatus = WriteRecords<Action>(pStream, m_actions.GetLength(), [&](uint32_t i) { return m_actions.GetAt(i); });
    if (nStatus != 0)
        return nStatus;

    KGLSpriteDrawer *pDrawer = m_pDrawer.Get();
    const int nDrawerIndex = pDrawer != nullptr ? m_filters.IndexOf(pDrawer) : -1;
    if (SavedBody::WriteWord(pStream, (uint32_t)nDrawerIndex) != 0)
        return 1;
    if (nDrawerIndex < 0 && (nStatus = WriteObject(pDrawer, pStream)) != 0)
        return nStatus;
    if (WriteParameter(pStream, m_paramAction) != 0)
        return 1;
    if ((nStatus = WriteObject(m_pImager.Get(), pStream)) != 0)
        return nStatus;
    if (SavedBody::WriteWord(pStream, m_pBuffer.Get() != nullptr ? 1 : 0) != 0)
        return 1;
    if (m_pBuffer.Get() != nullptr && (nStatus = WriteObject(m_pBuffer.Get(), pStream)) != 0)
        return nStatus;
    if (SavedBody::WriteWord(pStream, m_pView.Get() != nullptr ? 1 : 0) != 0 ||
        (m_pView.Get() != nullptr && WriteView(pStream, *m_pView.Get()) != 0))
        return 1;
    return WriteRecords<KGLSprite>(pStream, m_children.GetLength(), [&](uint32_t i) { return m_children.GetAt(i); });
}

template <class Accept, class T>
int KGLSprite::ReadRecordList(KSystem::KFileInterface *pStream, KSystem::KReferenceArray<T> &list)
{
    uint32_t n = 0;
    if (ReadCount(pStream, n) != 0)
        return 1;
    if (&list == reinterpret_cast<void *>(&m_filters) && m_pDrawer.Get() != nullptr)
        ReleaseDrawer();
    list.RemoveAll();
    for (uint32_t i = 0; i < n; ++i)
    {
        bool bConsumed = false;
        Accept *pEntry = ReadRecord<Accept>(pStream, bConsumed);
        if (!bConsumed)
            return 1;
        // An empty entry stands for a record that yielded nothing.
        const int nAt = pEntry != nullptr ? list.AddOwned(pEntry) : list.InsertEmpty(list.GetLength());
        if (nAt < 0)
        {
            if (pEntry != nullptr)
                delete pEntry;
            return 1;
        }
    }
    return 0;
}

int KGLSprite::ReadActions(KSystem::KFileInterface *pStream)
{
    uint32_t n = 0;
    if (ReadCount(pStream, n) != 0)
        return 1;
    DeleteActions(true, 0);
    m_actions.RemoveAll();
    for (uint32_t i = 0; i < n; ++i)
    {
        bool bConsumed = false;
        Action *pAction = ReadRecord<Action>(pStream, bConsumed);
        if (!bConsumed)
            return 1;
        // The queue holds only actions: a record that yielded none leaves
        // no place.
        if (pAction != nullptr && m_actions.Add(pAction) < 0)
        {
            delete pAction;
            return 1;
        }
    }
    return 0;
}

int KGLSprite::ReadDrawer(KSystem::KFileInterface *pStream)
{
    uint32_t nIndex = 0;
    if (SavedBody::ReadWord(pStream, nIndex) != 0)
        return 1;
    if ((int32_t)nIndex < 0)
    {
        bool bConsumed = false;
        KGLSpriteDrawer *pDrawer = ReadRecord<KGLSpriteDrawer>(pStream, bConsumed);
        ReleaseDrawer();
        m_pDrawer = pDrawer;
        return bConsumed ? 0 : 1;
    }
    // The drawer is one of the filters: the sprite owns it as its drawer and
    // the list keeps a plain entry at its place.
    KGLSpriteDrawer *pFilter = nIndex < m_filters.GetLength() ? m_filters.TakeAt(nIndex) : nullptr;
    ReleaseDrawer();
    m_pDrawer = pFilter;
    if (pFilter != nullptr)
    {
        const uint32_t nAt = nIndex < m_filters.GetLength() ? nIndex : m_filters.GetLength();
        m_filters.InsertReference(nAt, pFilter);
    }
    return 0;
}

int KGLSprite::LoadObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    Parameter work;
    DefaultParameter(work);
    if (ReadParameter(pStream, work) != 0)
        return 1;
    if (work.nVertexCount != 0)
    {
        // The count rule: the vertices are appended as they are read, and
        // a count past the limit is refused before anything is made.
        if (work.nVertexCount > kglMaxSavedCount)
            return 1;
        KSystem::KArray<Vertex> vertices;
        for (uint32_t i = 0; i < work.nVertexCount; ++i)
        {
            uint8_t b[8];
            if (ReadBytes(pStream, b, 8) != 0)
                return 1;
            if (vertices.Add(Vertex{GetFloat(b), GetFloat(b + 4)}) < 0)
                return 1;
        }
        // The sprite's array is made at least that long, never shorter.
        if (m_vertices.GetLength() < work.nVertexCount && m_vertices.Resize(work.nVertexCount) != 0)
            return 1;
        std::memcpy(m_vertices.GetBuffer(), vertices.GetBuffer(), (size_t)work.nVertexCount * sizeof(Vertex));
        work.pVertices = m_vertices.GetBuffer();
    }
    uint8_t b[32];
    if (ReadBytes(pStream, b, 32) != 0)
        return 1;
    const uint64_t nFlags = (uint64_t)SavedBody::GetWord(b) | ((uint64_t)SavedBody::GetWord(b + 4) << 32);
    const KGLSpriteRect rectClickable = {(int32_t)SavedBody::GetWord(b + 8), (int32_t)SavedBody::GetWord(b + 12),
                                         (int32_t)SavedBody::GetWord(b + 16), (int32_t)SavedBody::GetWord(b + 20)};
    const uint32_t nVisible = SavedBody::GetWord(b + 24);
    const int32_t nPriority = (int32_t)SavedBody::GetWord(b + 28);
    if (ReadID(pStream, m_id) != 0 || ReadRecordList<KGLSpriteFilter>(pStream, m_filters) != 0 ||
        ReadRecordList<KGLSpriteTimer>(pStream, m_timers) != 0 || ReadActions(pStream) != 0 || ReadDrawer(pStream) != 0)
        return 1;

    Parameter action;
    DefaultParameter(action);
    if (ReadParameter(pStream, action) != 0)
        return 1;
    if (action.nVertexCount != 0)
        action.pVertices = m_vertices.GetBuffer();

    bool bConsumed = false;
    Imager *pImager = ReadRecord<Imager>(pStream, bConsumed);
    m_pImager = pImager;
    if (pImager != nullptr)
        pImager->AttachSprite(this);
    if (!bConsumed)
        return 1;

    uint32_t nBuffer = 0;
    if (SavedBody::ReadWord(pStream, nBuffer) != 0)
        return 1;
    m_pBuffer = nullptr;
    if (nBuffer != 0)
    {
        m_pBuffer = ReadRecord<Buffer>(pStream, bConsumed);
        TakeBufferImages();
        if (!bConsumed)
            return 1;
    }

    m_dirtyState = 2;
    m_param = work;
    m_paramAction = action;
    // A vertex count without vertices read (the start-state block's own)
    // points at nothing: the pointer always points into m_vertices.
    if (m_paramAction.nVertexCount > m_vertices.GetLength())
        m_paramAction.nVertexCount = m_vertices.GetLength();
    m_visible = (nVisible & 1) != 0 ? 1 : 0;
    m_flags = nFlags;
    m_priority = nPriority;
    m_rectClickable = rectClickable;

    uint32_t nView = 0;
    if (SavedBody::ReadWord(pStream, nView) != 0)
        return 1;
    m_pView = nullptr;
    if (nView != 0)
    {
        View3D *pView = new (std::nothrow) View3D;
        m_pView = pView;
        if (pView == nullptr || ReadView(pStream, *pView) != 0)
            return 1;
    }

    uint32_t nChildren = 0;
    if (ReadCount(pStream, nChildren) != 0)
        return 1;
    ReleaseChildLinks();
    m_children.RemoveAll();
    int nResult = 0;
    for (uint32_t i = 0; i < nChildren; ++i)
    {
        KGLSprite *pChild = ReadRecord<KGLSprite>(pStream, bConsumed);
        if (!bConsumed)
        {
            nResult = 1;
            break;
        }
        if (pChild != nullptr && m_children.AddOwned(pChild) < 0)
        {
            delete pChild;
            nResult = 1;
            break;
        }
    }
    for (uint32_t i = 0; i < m_children.GetLength(); ++i)
    {
        if (KGLSprite *pChild = m_children.GetAt(i))
            pChild->m_refParent = this;
    }
    return nResult;
}

int KGLSprite::OnLoaded()
{
    for (uint32_t i = 0; i < m_filters.GetLength(); ++i)
    {
        if (KGLSpriteFilter *pFilter = KSystem::TypedCast<KGLSpriteFilter>(m_filters.GetAt(i)))
            pFilter->OnLoaded();
    }
    for (uint32_t i = 0; i < m_timers.GetLength(); ++i)
    {
        if (KGLSpriteTimer *pTimer = m_timers.GetAt(i))
            pTimer->OnLoaded();
    }
    for (uint32_t i = 0; i < m_actions.GetLength(); ++i)
    {
        if (Action *pAction = m_actions.GetAt(i))
            pAction->OnLoaded();
    }
    KGLSpriteDrawer *pDrawer = m_pDrawer.Get();
    if (pDrawer != nullptr && m_filters.IndexOf(pDrawer) < 0)
    {
        pDrawer->OnLoaded();
        pDrawer->AttachSprite(this);
    }
    if (m_pImager.Get() != nullptr)
        m_pImager->OnLoaded();
    for (uint32_t i = 0; i < m_children.GetLength(); ++i)
    {
        if (KGLSprite *pChild = m_children.GetAt(i))
            pChild->OnLoaded();
    }
    return 0;
}

} // namespace KovaraGL
