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

void PutView(uint8_t *b, const KGLSprite::View3D &view)
{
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

namespace {

// The body's fields between records, gathered so that they go to the stream
// in one write: flushed before each record (a record asks the stream for
// its position) and at the end.  The bytes and their order are those of
// field-by-field writes.
class PendingBytes
{
public:
    // Room for the fixed head and the fields after it.
    static constexpr uint32_t kTailBytes = 10 * 4 + kParameterBytes + kViewBytes;

    PendingBytes(KSystem::KFileInterface *pStream, uint8_t *pBuffer) : m_pStream(pStream), m_pBuffer(pBuffer) {}

    // The next n bytes; the caller fills them.  Between flushes at most the
    // head or kTailBytes are asked for.
    uint8_t *Take(uint32_t n)
    {
        uint8_t *p = m_pBuffer + m_nLength;
        m_nLength += n;
        return p;
    }
    void Word(uint32_t n) { SavedBody::PutWord(Take(4), n); }
    // 0, or 1 when a byte did not go out.
    int Flush()
    {
        const uint32_t n = m_nLength;
        m_nLength = 0;
        return n == 0 || WriteBytes(m_pStream, m_pBuffer, n) == 0 ? 0 : 1;
    }
    // The list's count, which joins the pending bytes, and a record of each
    // entry, stopping at the first that fails, whose status is answered.
    template <class T, class List> int Records(const List &list)
    {
        const uint32_t n = list.GetLength();
        Word(n);
        if (n == 0)
            return 0;
        if (Flush() != 0)
            return 1;
        return SavedBody::WriteRecordEntries<T>(m_pStream, n, [&](uint32_t i) { return list.GetAt(i); });
    }
    // A record of the object, or the empty record of null.
    int Object(KGLObject *pObject)
    {
        if (pObject == nullptr)
        {
            Word(0);
            return 0;
        }
        if (Flush() != 0)
            return 1;
        return KGLObject::WriteObject(pObject, m_pStream);
    }

private:
    KSystem::KFileInterface *m_pStream;
    uint8_t *m_pBuffer;
    uint32_t m_nLength = 0;
};

} // namespace

int KGLSprite::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    // The fixed head, from the parameter block to the ID, and the fields
    // between the records after it are built on the stack when they fit,
    // else on the heap.
    const uint32_t nVertices = m_param.pVertices != nullptr ? m_param.nVertexCount : 0;
    const uint32_t nIDUnits = m_id.GetLength();
    const uint64_t nHeadBytes = kParameterBytes + 8ull * m_param.nVertexCount + 36 + 2ull * nIDUnits;
    if (nHeadBytes > 0xFFFFFFFFull - PendingBytes::kTailBytes)
        return 1;
    const uint64_t nBufferBytes = nHeadBytes + PendingBytes::kTailBytes;
    uint8_t local[768];
    std::vector<uint8_t> heap;
    uint8_t *pBuffer = local;
    if (nBufferBytes > sizeof local)
    {
        try
        {
            heap.resize((size_t)nBufferBytes);
        }
        catch (const std::bad_alloc &)
        {
            return 1;
        }
        pBuffer = heap.data();
    }
    PendingBytes pending(pStream, pBuffer);
    PutParameter(pending.Take(kParameterBytes), m_param);
    for (uint32_t i = 0; i < m_param.nVertexCount; ++i)
    {
        // A count without vertices (never made by the setters) writes zeros,
        // so the body stays readable.
        uint8_t *b = pending.Take(8);
        PutFloat(b, i < nVertices ? m_param.pVertices[i].x : 0.0f);
        PutFloat(b + 4, i < nVertices ? m_param.pVertices[i].y : 0.0f);
    }
    pending.Word((uint32_t)m_flags);
    pending.Word((uint32_t)(m_flags >> 32));
    pending.Word((uint32_t)m_rectClickable.left);
    pending.Word((uint32_t)m_rectClickable.top);
    pending.Word((uint32_t)m_rectClickable.right);
    pending.Word((uint32_t)m_rectClickable.bottom);
    pending.Word(m_visible ? 1 : 0);
    pending.Word((uint32_t)m_priority);
    pending.Word(nIDUnits);
    uint8_t *pUnits = pending.Take(2 * nIDUnits);
    for (uint32_t i = 0; i < nIDUnits; ++i)
    {
        pUnits[2 * i] = (uint8_t)m_id[i];
        pUnits[2 * i + 1] = (uint8_t)(m_id[i] >> 8);
    }

    int nStatus = pending.Records<KGLSpriteFilter>(m_filters);
    if (nStatus == 0)
        nStatus = pending.Records<KGLSpriteTimer>(m_timers);
    if (nStatus == 0)
        nStatus = pending.Records<Action>(m_actions);
    if (nStatus != 0)
        return nStatus;

    KGLSpriteDrawer *pDrawer = m_pDrawer.Get();
    const int nDrawerIndex = pDrawer != nullptr ? m_filters.IndexOf(pDrawer) : -1;
    pending.Word((uint32_t)nDrawerIndex);
    if (nDrawerIndex < 0 && (nStatus = pending.Object(pDrawer)) != 0)
        return nStatus;
    PutParameter(pending.Take(kParameterBytes), m_paramAction);
    if ((nStatus = pending.Object(m_pImager.Get())) != 0)
        return nStatus;
    pending.Word(m_pBuffer.Get() != nullptr ? 1 : 0);
    if (m_pBuffer.Get() != nullptr && (nStatus = pending.Object(m_pBuffer.Get())) != 0)
        return nStatus;
    pending.Word(m_pView.Get() != nullptr ? 1 : 0);
    if (m_pView.Get() != nullptr)
        PutView(pending.Take(kViewBytes), *m_pView.Get());
    if ((nStatus = pending.Records<KGLSprite>(m_children)) != 0)
        return nStatus;
    return pending.Flush();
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
