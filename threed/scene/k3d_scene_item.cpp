/*
 * Implements an entry of a scene tree that can be placed, drawn and tested for collision, together
 * with the stream, shader value and placement helpers it rests on. An item refers to two spaces:
 * the parent, whose transform it follows, and the owner, through which it finds its scene and the
 * scene's lock. Its world transform is the parent's world transform, then a base that absorbs
 * changes of parent, then its own local placement. Drawing and collision both push the buffer's
 * transformation, place the item, call the virtual method and the listener, and pop again. Saved
 * data use fixed byte offsets, so the storing and restoring halves must change together.
 */
#include "threed/scene/k3d_scene_item.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_trace.h"
#include "threed/scene/k3d_collision.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_space.h"
#include "win32/kovara/ksys_synchronism.h"

#include <algorithm>
#include <cstring>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneLocalShader, NSLObject)

NSLRuntimeClass KovaraGL::K3DSceneItem::m_RuntimeClass = {"KovaraGL::K3DScene::Item",
                                                          &KovaraGL::K3DPhysicsScene::Object::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DSceneItem, KovaraGL::K3DPhysicsScene::Object)
NSL_IMPLEMENT_QUERIES_(KovaraGL::K3DSceneItem)

namespace KovaraGL {

// The array has one slot more than renderClassCount for the closing null. Too many names would not
// compile, but too few would leave null entries before the end.
const wchar_t *const g_k3dRenderClassNames[renderClassCount + 1] = {
    L"camera",        L"light",         L"prerender",     L"prerender2",    L"prerender_frame",
    L"begin_frame",   L"backscape",     L"scape",         L"field",         L"static_item1",
    L"static_item2",  L"dynamic_item1", L"dynamic_item2", L"dynamic_item3", L"effect_item",
    L"layered_space", L"layered1",      L"layered2",      L"effect1",       L"effect2",
    L"effect3",       L"end_frame",     nullptr,
};

// Stream ---------------------------------------------------------------------

void K3DSceneStream::PutWord(uint8_t *p, uint32_t n)
{
    // The lowest byte goes first whatever the machine's own order, and p needs no alignment:
    // 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(n >> (8 * i));
}

uint32_t K3DSceneStream::GetWord(const uint8_t *p)
{
    // The bytes are widened to unsigned before shifting, because a top byte of 0x80 or more
    // shifted by 24 as a signed int would reach the sign bit.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void K3DSceneStream::PutDouble(uint8_t *p, double v)
{
    // The bits are copied, not converted, so the value returns exactly. The low word is stored
    // first: 1.0, with bits 0x3FF0000000000000, ends in the bytes F0 3F.
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    PutWord(p, (uint32_t)bits);
    PutWord(p + 4, (uint32_t)(bits >> 32));
}

void K3DSceneStream::GetDouble(double &v, const uint8_t *p)
{
    const uint64_t bits = (uint64_t)GetWord(p) | ((uint64_t)GetWord(p + 4) << 32);
    std::memcpy(&v, &bits, sizeof(v));
}

int K3DSceneStream::WriteWord(KSystem::KFileInterface *pStream, uint32_t n)
{
    uint8_t bytes[4];
    PutWord(bytes, n);
    return pStream->Write(bytes, 4) == 4 ? KSystem::statusSuccess : KSystem::statusFailed;
}

int K3DSceneStream::ReadWord(KSystem::KFileInterface *pStream, uint32_t &n)
{
    uint8_t bytes[4];
    // On a short read n keeps its former value, so a caller has to look at the status before using
    // it.
    if (pStream->Read(bytes, 4) != 4)
        return KSystem::statusFailed;
    n = GetWord(bytes);
    return KSystem::statusSuccess;
}

// A name is stored as a count of units followed by two bytes for each unit, low byte first: "ab"
// becomes 02 00 00 00 61 00 62 00. A null name is written like an empty one, so the two cannot be
// told apart after loading. Bits of a character above the lowest 16 are dropped.
int K3DSceneStream::WriteName(KSystem::KFileInterface *pStream, const wchar_t *pwszName)
{
    const uint32_t n = pwszName != nullptr ? (uint32_t)std::wcslen(pwszName) : 0;
    if (WriteWord(pStream, n) != 0)
        return KSystem::statusFailed;
    std::vector<uint8_t> bytes((size_t)n * 2);
    for (uint32_t i = 0; i < n; ++i)
    {
        bytes[2 * i] = (uint8_t)pwszName[i];
        bytes[2 * i + 1] = (uint8_t)(pwszName[i] >> 8);
    }
    // With no units the write is skipped and counts as a success, as the vector then has no data
    // to point at.
    return n == 0 || pStream->Write(bytes.data(), n * 2) == n * 2 ? KSystem::statusSuccess : KSystem::statusFailed;
}

int K3DSceneStream::ReadName(KSystem::KFileInterface *pStream, KSystem::KString &strName)
{
    strName = L"";
    uint32_t n = 0;
    if (ReadWord(pStream, n) != 0)
        return KSystem::statusFailed;
    // A count with every bit set also stands for an empty name; no characters follow it.
    if (n == 0xFFFFFFFFu)
        return KSystem::statusSuccess;
    std::vector<wchar_t> units;
    uint8_t chunk[512];
    while (n > 0)
    {
        // The text is taken in pieces of at most 256 units, so 600 units arrive as 256, 256 and
        // 88. A count larger than the stream fails at the first short read instead of reserving
        // memory for the whole claim.
        const uint32_t nUnits = n < sizeof(chunk) / 2 ? n : (uint32_t)(sizeof(chunk) / 2);
        if (pStream->Read(chunk, nUnits * 2) != nUnits * 2)
            return KSystem::statusFailed;
        for (uint32_t i = 0; i < nUnits; ++i)
            units.push_back((wchar_t)(chunk[2 * i] | (chunk[2 * i + 1] << 8)));
        n -= nUnits;
    }
    // The assignment below takes a bare pointer and needs this terminator. A zero unit inside the
    // stored text therefore ends the name early.
    units.push_back(0);
    strName = units.data();
    return KSystem::statusSuccess;
}

// Pointers mean nothing in a saved stream, so an object is recorded by the name the mapper has for
// it, and a null object as an empty name.
int K3DSceneStream::WriteReference(KSystem::KFileInterface *pStream, KGLObjectSavingMapper *pMapper,
                                   const KGLObject *pObject)
{
    const wchar_t *pwszName = pObject != nullptr ? pMapper->FindName(pObject) : nullptr;
    return WriteName(pStream, pwszName);
}

// An empty name gives a null object and still succeeds. The status tells whether the name could be
// read, not whether the mapper found an object for it, so callers should test pObject as well.
int K3DSceneStream::ReadReference(KSystem::KFileInterface *pStream, KGLObjectSavingMapper *pMapper, KGLObject *&pObject)
{
    pObject = nullptr;
    KSystem::KString strName;
    if (ReadName(pStream, strName) != 0)
        return KSystem::statusFailed;
    if (strName.GetLength() != 0)
        pObject = pMapper->FindObject(strName.GetBuffer());
    return KSystem::statusSuccess;
}

// True is no promise for a stream that cannot seek: its length is unknown, and reads must still
// check their counts.
bool K3DSceneStream::HasBytes(KSystem::KFileInterface *pStream, uint64_t nBytes)
{
    if (!pStream->IsSeekable())
        return true;
    const uint64_t nLength = pStream->GetLength();
    const uint64_t nPosition = pStream->GetPosition();
    // Comparing with the remainder, after checking the position, avoids a sum that could wrap. At
    // position 90 of 100 the remainder is 10, so a request for 20 is refused.
    return nPosition <= nLength && nBytes <= nLength - nPosition;
}

void K3DSceneStream::PutFloat(uint8_t *p, float v)
{
    uint32_t n;
    std::memcpy(&n, &v, 4);
    PutWord(p, n);
}

float K3DSceneStream::GetFloat(const uint8_t *p)
{
    const uint32_t n = GetWord(p);
    float v;
    std::memcpy(&v, &n, 4);
    return v;
}

void K3DSceneStream::PutVector(uint8_t *p, const K3DVector &v)
{
    // A vector takes 24 bytes, three doubles of eight; GetVector uses the same offsets.
    PutDouble(p, v.x);
    PutDouble(p + 8, v.y);
    PutDouble(p + 16, v.z);
}

void K3DSceneStream::GetVector(K3DVector &v, const uint8_t *p)
{
    GetDouble(v.x, p);
    GetDouble(v.y, p + 8);
    GetDouble(v.z, p + 16);
}

void K3DSceneStream::PutVector4(uint8_t *p, const K3DFloatVector4 &v)
{
    // Here the components are floats, so the four of them take 16 bytes.
    PutFloat(p, v.x);
    PutFloat(p + 4, v.y);
    PutFloat(p + 8, v.z);
    PutFloat(p + 12, v.w);
}

void K3DSceneStream::GetVector4(K3DFloatVector4 &v, const uint8_t *p)
{
    v.x = GetFloat(p);
    v.y = GetFloat(p + 4);
    v.z = GetFloat(p + 8);
    v.w = GetFloat(p + 12);
}

// SpaceInfo --------------------------------------------------------------------

Color3D K3DSceneSpaceInfo::GetOwnColor() const
{
    // Transparency counts the opposite way to alpha: 64 gives 191. The clamp matters because the
    // result is shifted into the top byte; a transparency of 256 would give -1 and set all the
    // upper bits.
    int32_t a = 255 - m_nTransparency;
    if (a < 0)
        a = 0;
    if (a > 255)
        a = 255;
    return Color3D((m_color.rgbMul & 0xFFFFFFu) | ((uint32_t)a << 24), m_color.rgbAdd);
}

// Options from the caller and from this record are merged, and four of them are copied into fixed
// places of the 64-bit flags; the other flags pass through unchanged.
uint64_t K3DSceneSpaceInfo::GetShadingFlags(uint64_t nCurrent, uint32_t nOptions) const
{
    const uint32_t r = m_nRenderOptions;
    // The upper half of the options word switches off the matching bits of the lower half,
    // whichever side set them. Merged options of 0x00020003 leave 0x3 & ~0x2 = 1.
    const uint32_t f = ((nOptions | r) & ~((nOptions | r) >> 16)) & 0xFF;
    uint32_t nLow = (uint32_t)nCurrent, nHigh = (uint32_t)(nCurrent >> 32);
    // The target bits are cleared before they are set, so an option that is now off also removes a
    // flag that nCurrent brought along.
    nLow = (nLow & ~0x80008u) | ((f & 1) ? 0x8u : 0) | ((f & 2) ? 0x80000u : 0);
    nHigh = (nHigh & ~0x30u) | ((f & 4) ? 0x10u : 0) | ((f & 0x10) ? 0x20u : 0);
    return ((uint64_t)nHigh << 32) | nLow;
}

// The record is 120 bytes: the matrix at 0, the position at 72 and six words from 96. Explicit
// offsets keep it independent of the padding and member order of the struct.
void K3DSceneSpaceInfo::Store(uint8_t *p) const
{
    // Walking nine doubles from m00 relies on the matrix elements lying one after another in
    // memory, in the same order when Restore walks them.
    const double *pm = &m_matLocal.m00;
    for (int i = 0; i < 9; ++i)
        K3DSceneStream::PutDouble(p + 8 * i, pm[i]);
    K3DSceneStream::PutDouble(p + 72, m_vLocal.x);
    K3DSceneStream::PutDouble(p + 80, m_vLocal.y);
    K3DSceneStream::PutDouble(p + 88, m_vLocal.z);
    K3DSceneStream::PutWord(p + 96, m_nSetMarks);
    K3DSceneStream::PutWord(p + 100, m_nRenderOptions);
    K3DSceneStream::PutWord(p + 104, (uint32_t)m_nTransparency);
    K3DSceneStream::PutWord(p + 108, m_color.rgbMul);
    K3DSceneStream::PutWord(p + 112, m_color.rgbAdd);
    // This word stays zero and Restore does not read it. It fills the record up to byte 120, where
    // SaveObject puts the render class.
    K3DSceneStream::PutWord(p + 116, 0);
}

void K3DSceneSpaceInfo::Restore(const uint8_t *p)
{
    double *pm = &m_matLocal.m00;
    for (int i = 0; i < 9; ++i)
        K3DSceneStream::GetDouble(pm[i], p + 8 * i);
    K3DSceneStream::GetDouble(m_vLocal.x, p + 72);
    K3DSceneStream::GetDouble(m_vLocal.y, p + 80);
    K3DSceneStream::GetDouble(m_vLocal.z, p + 88);
    m_nSetMarks = K3DSceneStream::GetWord(p + 96);
    m_nRenderOptions = K3DSceneStream::GetWord(p + 100);
    // The cast back restores negative values: -1 is stored as 0xFFFFFFFF and returns as -1.
    m_nTransparency = (int32_t)K3DSceneStream::GetWord(p + 104);
    m_color.rgbMul = K3DSceneStream::GetWord(p + 108);
    m_color.rgbAdd = K3DSceneStream::GetWord(p + 112);
}

// Listener -----------------------------------------------------------------------

int32_t K3DSceneItemEventListener::OnAttachRenderDevice(K3DRenderDevice *)
{
    // The default answer equals the one an item gives when it has no listener, so a listener that
    // does not override this changes nothing.
    return 0;
}

int32_t K3DSceneItemEventListener::OnItemNotify(K3DRenderDevice *, int32_t)
{
    return 0;
}

void K3DSceneItemEventListener::OnPostUpdate(K3DScene *, int32_t) {}
void K3DSceneItemEventListener::OnItemCollision(K3DScene *, K3DCollision *) {}
void K3DSceneItemEventListener::OnItemRender(K3DScene *, K3DRenderContextInterface *, uint32_t, uint32_t) {}
void K3DSceneItemEventListener::OnBeginRender(K3DScene *, K3DRenderContextInterface *, uint32_t, uint32_t) {}
void K3DSceneItemEventListener::OnEndRender(K3DScene *, K3DRenderContextInterface *, uint32_t, uint32_t) {}

// LocalShader ----------------------------------------------------------------------

K3DSceneLocalShader::K3DSceneLocalShader(const K3DSceneLocalShader &source) : NSLObject(), m_pShader(source.m_pShader)
{
    // The values are duplicated one by one, so a later SetUniform on the copy does not reach the
    // source. The shader pointer is copied as it is, and both objects name the same shader.
    for (uint32_t i = 0; i < source.m_uniforms.GetLength(); ++i)
    {
        const UniformList::Entry *pEntry = source.m_uniforms[i];
        UniformValue *pValue = new UniformValue(*pEntry->m_value);
        // Once SetAs succeeds the list holds the value; if it fails, the value still belongs to
        // this loop and is deleted here.
        if (pValue != nullptr && m_uniforms.SetAs(pEntry->m_key.GetBuffer(), pValue) < 0)
            delete pValue;
    }
}

K3DSceneLocalShader::~K3DSceneLocalShader() {}

void K3DSceneLocalShader::SetShader(K3DCustomShader *pShader)
{
    m_pShader = pShader;
}

K3DCustomShader *K3DSceneLocalShader::GetShader()
{
    return m_pShader;
}

K3DSceneLocalShader::UniformList &K3DSceneLocalShader::GetUniforms()
{
    return m_uniforms;
}

const K3DSceneLocalShader::UniformValue *K3DSceneLocalShader::FindUniform(const wchar_t *pwszName)
{
    return m_uniforms.GetAs(pwszName);
}

int K3DSceneLocalShader::SetUniform(const wchar_t *pwszName, int32_t nType, const void *pData, uint32_t nCount)
{
    // A known name has its value assigned in place, which keeps its entry in the list.
    UniformValue *pValue = m_uniforms.GetAs(pwszName);
    if (pValue != nullptr)
        return pValue->Assign(nType, pData, nCount) == 0 ? KSystem::statusSuccess : KSystem::statusFailed;
    pValue = new UniformValue;
    if (pValue == nullptr)
        return KSystem::statusFailed;
    // The value is filled before it enters the list, so a failed Assign adds no entry. In both
    // failing cases the new value is still owned here and has to be deleted.
    if (pValue->Assign(nType, pData, nCount) != 0 || m_uniforms.SetAs(pwszName, pValue) < 0)
    {
        delete pValue;
        return KSystem::statusFailed;
    }
    return KSystem::statusSuccess;
}

// The stream holds the number of uniforms, then for each its name, type, element count and data.
// LoadUniforms reads in this same order.
int K3DSceneLocalShader::SaveUniforms(KSystem::KFileInterface *pStream)
{
    const uint32_t nUniforms = m_uniforms.GetLength();
    int nResult = K3DSceneStream::WriteWord(pStream, nUniforms);
    for (uint32_t i = 0; i < nUniforms && nResult == 0; ++i)
    {
        const UniformList::Entry *pEntry = m_uniforms[i];
        const UniformValue &value = *pEntry->m_value;
        nResult |= K3DSceneStream::WriteName(pStream, pEntry->m_key.GetBuffer());
        nResult |= K3DSceneStream::WriteWord(pStream, (uint32_t)value.GetType());
        nResult |= K3DSceneStream::WriteWord(pStream, value.GetCount());
        const uint32_t nBytes = value.GetByteSize();
        // An empty value has no data to write. After a failure the same jump leads to the loop
        // condition, which then stops.
        if (nBytes == 0 || nResult != 0)
            continue;
        // The buffer starts as zeros and stays so for samplers and for null data. The bytes are
        // still written, which keeps the next uniform where a reader expects it.
        std::vector<uint8_t> data(nBytes, 0);
        if (value.GetType() != K3DCustomShader::typeSampler && value.GetData() != nullptr)
            std::memcpy(data.data(), value.GetData(), nBytes);
        nResult |= pStream->Write(data.data(), nBytes) == nBytes ? KSystem::statusSuccess : KSystem::statusFailed;
    }
    return nResult != 0 ? KSystem::statusFailed : KSystem::statusSuccess;
}

void K3DSceneLocalShader::ApplyUniforms(K3DRenderBufferInterface *pBuffer)
{
    for (uint32_t i = 0; i < m_uniforms.GetLength(); ++i)
    {
        const UniformList::Entry *pEntry = m_uniforms[i];
        pBuffer->SetCustomShaderUniform(pEntry->m_key.GetBuffer(), pEntry->m_value->GetType(),
                                        pEntry->m_value->GetData(), pEntry->m_value->GetCount());
    }
}

// The list is not emptied first: loaded names replace equal ones and other entries stay. On
// failure, the uniforms read up to then remain set.
int K3DSceneLocalShader::LoadUniforms(KSystem::KFileInterface *pStream)
{
    uint32_t nUniforms = 0;
    if (K3DSceneStream::ReadWord(pStream, nUniforms) != 0)
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < nUniforms; ++i)
    {
        KSystem::KString strName;
        uint32_t nType = 0, nCount = 0;
        if (K3DSceneStream::ReadName(pStream, strName) != 0 || K3DSceneStream::ReadWord(pStream, nType) != 0 ||
            K3DSceneStream::ReadWord(pStream, nCount) != 0)
            return KSystem::statusFailed;
        const uint32_t nSize = K3DCustomShader::GetElementSize((int32_t)nType);
        // The type is compared as unsigned, so a negative number in the stream counts as a huge
        // one and is refused too.
        if (nType >= K3DCustomShader::typeCount || nSize == 0)
            return KSystem::statusFailed;
        // The data are read as they arrive, so that a count beyond the body
        // reserves nothing ahead of it.
        const uint64_t nBytes = (uint64_t)nSize * nCount;
        // The product is formed in 64 bits: 16 bytes times 0x10000000 elements is 2^32, which is
        // refused here, while in 32 bits it would wrap to 0.
        if (nBytes > 0xFFFFFFFFull)
            return KSystem::statusFailed;
        std::vector<uint8_t> data;
        uint8_t chunk[1024];
        for (uint64_t nLeft = nBytes; nLeft > 0;)
        {
            const uint32_t nPart = nLeft < sizeof(chunk) ? (uint32_t)nLeft : (uint32_t)sizeof(chunk);
            if (pStream->Read(chunk, nPart) != nPart)
                return KSystem::statusFailed;
            data.insert(data.end(), chunk, chunk + nPart);
            nLeft -= nPart;
        }
        // A texture uniform carries an image, which a body cannot hold: it
        // comes back as a null image.
        if (nType == K3DCustomShader::typeSampler)
            std::fill(data.begin(), data.end(), 0);
        // A uniform without elements passes a null pointer together with its count of zero.
        if (SetUniform(strName.GetBuffer() != nullptr ? strName.GetBuffer() : L"", (int32_t)nType,
                       data.empty() ? nullptr : data.data(), nCount) != 0)
            return KSystem::statusFailed;
    }
    return KSystem::statusSuccess;
}

// Placement helpers --------------------------------------------------------------

void K3DScenePlacement::IntoFrame(K3DMatrix &m, K3DVector &p, const K3DMatrix &matView, const K3DVector &vView)
{
    // This undoes Compose: the offset is subtracted first, then the inverse is applied to position
    // and matrix. With a unit matView at (10, 0, 0), the point (13, 0, 0) becomes (3, 0, 0).
    // matView must be invertible.
    const K3DMatrix inverse = matView.Inverse();
    K3DVector d(p.x - vView.x, p.y - vView.y, p.z - vView.z);
    inverse.TransformVector(p, d);
    m = inverse * m;
}

void K3DScenePlacement::Compose(K3DMatrix &m, K3DVector &p, const K3DMatrix &matBase, const K3DVector &vBase,
                                const K3DMatrix &matLocal, const K3DVector &vLocal)
{
    // The local offset is carried through the base matrix before the base position is added, and
    // the base matrix stands on the left. With a base at (10, 0, 0) that doubles lengths, a local
    // (3, 0, 0) lands at (16, 0, 0).
    K3DVector q;
    matBase.TransformVector(q, vLocal);
    p = K3DVector(vBase.x + q.x, vBase.y + q.y, vBase.z + q.z);
    m = matBase * matLocal;
}

// Finds the base that, composed with the parent, gives back the wanted world transform. For a
// parent at (10, 0, 0) that doubles lengths and a world point (16, 0, 0), the base position is (3,
// 0, 0).
void K3DScenePlacement::Reattach(K3DMatrix &matBase, K3DVector &vBase, const K3DMatrix &matParent,
                                 const K3DVector &vParent, const K3DMatrix &matWorld, const K3DVector &vWorld)
{
    matBase = matWorld;
    vBase = vWorld;
    IntoFrame(matBase, vBase, matParent, vParent);
}

void K3DScenePlacement::CombineColor(Color3D &color, const K3DSceneSpaceInfo &info, K3DSceneSpace *pParent)
{
    color = info.GetOwnColor();
    if (pParent == nullptr)
        return;
    // Combine is called on the parent's colour with the item's own as argument, and the outcome is
    // copied back; the own colour is never the receiver.
    Color3D parent(0xFFFFFF, 0);
    pParent->GetColor(parent);
    parent.Combine(color);
    color = parent;
}

// Without a parent, or when detached, the base is the unit transform and the stored matBase and
// vBase are ignored. Otherwise the parent's world transform is asked for and the stored base is
// applied inside it.
void K3DScenePlacement::BaseOf(K3DMatrix &m, K3DVector &p, K3DSceneSpace *pParent, bool bDetached,
                               const K3DMatrix &matBase, const K3DVector &vBase)
{
    if (pParent == nullptr || bDetached)
    {
        m = K3DMatrix(1, 1, 1);
        p = K3DVector();
        return;
    }
    K3DMatrix g;
    K3DVector v;
    pParent->GetGlobalTransform(g, v);
    Compose(m, p, g, v, matBase, vBase);
}

// The base is reset, so the same local placement is now read in the new space and the object moves
// along with the change. MoveParent is the variant that keeps it in place.
void K3DScenePlacement::SetParent(KSystem::KSyncReference &refParent, K3DMatrix &matBase, K3DVector &vBase,
                                  K3DSceneSpace *pSpace, K3DSceneSpace *pOwner)
{
    refParent.SetReference(pSpace != nullptr ? pSpace : pOwner);
    matBase = K3DMatrix(1, 1, 1);
    vBase = K3DVector();
}

// b and v are the world transform of the base before the change. The caller must work them out
// first, because the reference is replaced here before the new base is solved.
void K3DScenePlacement::MoveParent(KSystem::KSyncReference &refParent, K3DMatrix &matBase, K3DVector &vBase,
                                   const K3DMatrix &b, const K3DVector &v, K3DSceneSpace *pSpace, K3DSceneSpace *pOwner)
{
    if (pSpace == nullptr)
        pSpace = pOwner;
    refParent.SetReference(pSpace);
    if (pSpace == nullptr)
    {
        matBase = b;
        vBase = v;
        return;
    }
    K3DMatrix g;
    K3DVector t;
    pSpace->GetGlobalTransform(g, t);
    Reattach(matBase, vBase, g, t, b, v);
}

// Without a scene the global mutex stands in, so an item outside a scene can be locked as well.
// UnlockScene and GetSceneLockCount choose in the same way, and a lock must be released with the
// same pScene it was taken with.
int K3DScenePlacement::LockScene(K3DScene *pScene, long long nMilliseconds)
{
    if (pScene != nullptr)
        return pScene->Lock(nMilliseconds);
    return KSystem::CreateGlobalMutex()->Wait(nMilliseconds);
}

int K3DScenePlacement::UnlockScene(K3DScene *pScene)
{
    if (pScene != nullptr)
        return pScene->Unlock();
    KSystem::CreateGlobalMutex()->Release();
    return KSystem::statusSuccess;
}

int K3DScenePlacement::GetSceneLockCount(K3DScene *pScene)
{
    if (pScene != nullptr)
        return pScene->GetLockCount();
    return KSystem::CreateGlobalMutex()->GetLockCount();
}

// Item ------------------------------------------------------------------------------

K3DSceneItem::K3DSceneItem() {}

// The owner and the stored base are left out: the copy follows the same parent and shares the
// listener, but it is not entered in a space by being copied.
K3DSceneItem::K3DSceneItem(const K3DSceneItem &source)
    : K3DPhysicsScene::Object(), m_refParent(source.m_refParent), m_pListener(source.m_pListener),
      m_pwszName(source.m_pwszName), m_info(source.m_info), m_nRenderClass(source.m_nRenderClass),
      m_nRenderPriority(source.m_nRenderPriority), m_nFlags(source.m_nFlags), m_nExtraClasses(source.m_nExtraClasses)
{}

K3DSceneItem::~K3DSceneItem()
{
    m_refParent.ReleaseReference();
    m_refOwner.ReleaseReference();
}

NSLObject *K3DSceneItem::CreateObject()
{
    return new K3DSceneItem;
}

// The record is the 120 bytes of m_info, then the render class at 120 and the flags at 124. Name,
// priority, extra classes, parent and listener are not part of it.
int K3DSceneItem::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return KSystem::statusFailed;
    uint8_t body[savedSize];
    m_info.Store(body);
    K3DSceneStream::PutWord(body + 120, (uint32_t)m_nRenderClass);
    K3DSceneStream::PutWord(body + 124, m_nFlags);
    return pStream->Write(body, savedSize) == savedSize ? KSystem::statusSuccess : KSystem::statusFailed;
}

int K3DSceneItem::LoadObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return KSystem::statusFailed;
    uint8_t body[savedSize];
    // A short read returns before a member is touched. Once past this point, placement and flags
    // are taken even if the class is refused below.
    if (pStream->Read(body, savedSize) != savedSize)
        return KSystem::statusFailed;
    m_info.Restore(body);
    m_nFlags = K3DSceneStream::GetWord(body + 124);
    // The class indexes the pass tables and shifts a class bit: one outside
    // the table is refused, and the item keeps its own.
    const int32_t nClass = (int32_t)K3DSceneStream::GetWord(body + 120);
    if (!k3dIsRenderClass(nClass))
        return KSystem::statusFailed;
    m_nRenderClass = nClass;
    return KSystem::statusSuccess;
}

K3DPhysicsScene::Actor *K3DSceneItem::GetActor()
{
    return nullptr;
}

void *K3DSceneItem::GetOwner()
{
    // The address leaves as void *, so a caller has to cast it back to K3DSceneItem and to no
    // other class of the hierarchy.
    return this;
}

K3DVector K3DSceneItem::GetPosition()
{
    K3DMatrix m;
    K3DVector p;
    GetGlobalTransform(m, p);
    return p;
}

// The wanted position is in world coordinates and is converted with the base: with an unrotated
// base at (10, 0, 0), a request for (13, 0, 0) stores (3, 0, 0). Without a parent, or when
// detached, world and local coordinates are the same.
void K3DSceneItem::SetPosition(const K3DVector &vPosition)
{
    if (GetParentSpace() != nullptr && (m_nFlags & flagDetached) == 0)
    {
        K3DMatrix b;
        K3DVector v;
        GetBaseTransform(b, v);
        // IntoFrame converts a matrix along with the position; this one is a throwaway, and the
        // item's own matrix is not changed.
        K3DMatrix m(1, 1, 1);
        K3DVector p = vPosition;
        K3DScenePlacement::IntoFrame(m, p, b, v);
        m_info.m_vLocal = p;
    }
    else
        m_info.m_vLocal = vPosition;
}

K3DFloatQuaternion K3DSceneItem::GetOrientation()
{
    K3DMatrix m;
    K3DVector p;
    GetGlobalTransform(m, p);
    K3DFloatQuaternion q;
    q.FromMatrix(K3DFloatMatrix(m));
    return q;
}

void K3DSceneItem::SetOrientation(const K3DFloatQuaternion &q)
{
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    // The formula expects a unit quaternion, as the matrix grows with the square of its length:
    // length 2 would scale the item by 4.
    const K3DMatrix r(w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y), 2 * (x * y + w * z),
                      w * w - x * x + y * y - z * z, 2 * (y * z - w * x), 2 * (x * z - w * y), 2 * (y * z + w * x),
                      w * w - x * x - y * y + z * z);
    K3DMatrix b;
    K3DVector v;
    GetBaseTransform(b, v);
    // Multiplying by the inverse base cancels the base, so that base times local gives r. A scale
    // held in the former local matrix is replaced as well.
    m_info.m_matLocal = b.Inverse() * r;
}

K3DMatrix K3DSceneItem::GetLocalMatrix()
{
    return m_info.m_matLocal;
}

void K3DSceneItem::SetLocalMatrix(const K3DMatrix &m)
{
    m_info.m_matLocal = m;
    // The mark records that the matrix was set explicitly. It is part of the saved record, as is
    // the one for the position.
    m_info.m_nSetMarks |= K3DSceneSpaceInfo::markMatrix;
}

K3DVector K3DSceneItem::GetLocalPosition()
{
    return m_info.m_vLocal;
}

void K3DSceneItem::SetLocalPosition(const K3DVector &v)
{
    m_info.m_vLocal = v;
    m_info.m_nSetMarks |= K3DSceneSpaceInfo::markPosition;
}

void K3DSceneItem::GetColor(Color3D &color)
{
    K3DScenePlacement::CombineColor(color, m_info, GetParentSpace());
}

void K3DSceneItem::GetViewTransform(K3DMatrix &m, K3DVector &p, const K3DMatrix &matView, const K3DVector &vView)
{
    GetGlobalTransform(m, p);
    K3DScenePlacement::IntoFrame(m, p, matView, vView);
}

void K3DSceneItem::GetViewTransform(K3DMatrix &m, K3DVector &p, K3DSceneSpace *pSpace)
{
    GetGlobalTransform(m, p);
    // Without a space the result stays in world coordinates.
    if (pSpace == nullptr)
        return;
    K3DMatrix v;
    K3DVector t;
    pSpace->GetGlobalTransform(v, t);
    K3DScenePlacement::IntoFrame(m, p, v, t);
}

void K3DSceneItem::Update(K3DScene *, uint32_t) {}

void K3DSceneItem::PrepareFrame(K3DScene *) {}

int32_t K3DSceneItem::AttachRenderDevice(K3DRenderDevice *pDevice)
{
    // The listener's answer is passed on unchanged, and 0 is returned when there is none;
    // CommitResources does the same with its own notification.
    return m_pListener != nullptr ? m_pListener->OnAttachRenderDevice(pDevice) : 0;
}

int32_t K3DSceneItem::CommitResources(K3DRenderDevice *pDevice, int32_t nWord)
{
    return m_pListener != nullptr ? m_pListener->OnItemNotify(pDevice, nWord) : 0;
}

void K3DSceneItem::PrepareRender(K3DScene *pScene, int32_t nRenderClass)
{
    if (m_pListener != nullptr)
        m_pListener->OnPostUpdate(pScene, nRenderClass);
}

void K3DSceneItem::ApplyPlacement(K3DScene *pScene, K3DRenderBufferInterface *pBuffer, uint32_t nFlags,
                                  const K3DSceneSpaceInfo &info, const Color3D *pColor, int32_t nTransparency)
{
    // An ordinary item is added to what the buffer has accumulated on the way down the tree. The
    // absolute kinds below replace that transformation, so whatever they need from the scene has
    // to be put in by hand.
    if ((nFlags & flagsAbsolute) == 0)
    {
        pBuffer->AddMatrixTransformation(info.m_matLocal, info.m_vLocal, pColor, nTransparency);
        return;
    }
    K3DMatrix m = info.m_matLocal;
    K3DVector p = info.m_vLocal;
    if (pScene != nullptr)
    {
        // The camera's rotation turns the offset as well as the matrix, and it has to come before
        // the eye position is added, or the eye position would be turned too.
        if (nFlags & flagFollowCamera)
        {
            const K3DMatrix &c = pScene->GetViewInverse();
            c.TransformVector(p);
            m = c * m;
        }
        if (nFlags & (flagFollowCameraPosition | flagFollowCamera))
        {
            const K3DVector &e = pScene->GetEyePosition();
            p = K3DVector(p.x + e.x, p.y + e.y, p.z + e.z);
        }
        // The final Set discards the accumulated transformation, so the origin shift is added
        // here. An item following the camera position at local (0, 0, 5), with the eye at (100, 0,
        // 0) and a shift of (-100, 0, 0), ends at (0, 0, 5).
        const K3DVector &s = pScene->GetOriginShift();
        p = K3DVector(p.x + s.x, p.y + s.y, p.z + s.z);
    }
    pBuffer->SetMatrixTransformation(m, p, pColor, nTransparency);
}

// Replaces the buffer's matrix but keeps its colour. The current colour and transparency are read
// and set again with the new matrix, then the item's own are added through a unit transformation;
// the matrix that was read is dropped.
void K3DSceneItem::ApplyWorldPlacement(K3DScene *pScene, K3DRenderBufferInterface *pBuffer, const K3DMatrix &m,
                                       const K3DVector &p, const Color3D *pColor, int32_t nTransparency)
{
    K3DMatrix matCurrent;
    K3DVector vCurrent;
    Color3D color(0xFFFFFF, 0);
    int32_t nCurrent = 0;
    pBuffer->GetMatrixTransformation(matCurrent, vCurrent, &color, &nCurrent);
    K3DVector q = p;
    if (pScene != nullptr)
    {
        const K3DVector &s = pScene->GetOriginShift();
        q = K3DVector(q.x + s.x, q.y + s.y, q.z + s.z);
    }
    pBuffer->SetMatrixTransformation(m, q, &color, nCurrent);
    pBuffer->AddMatrixTransformation(K3DMatrix(1, 1, 1), K3DVector(), pColor, nTransparency);
}

void K3DSceneItem::PlaceOn(K3DScene *pScene, K3DRenderBufferInterface *pBuffer, const Color3D *pColor,
                           int32_t nTransparency)
{
    // The owner chain places an item that follows the space listing it; one
    // that follows another space is placed by that space's world transform.
    K3DSceneSpace *pParent = GetParentSpace();
    // Absolute items take this branch whatever their parent, because ApplyPlacement is where the
    // camera flags are handled.
    if (pParent == nullptr || pParent == GetOwnerSpace() || (m_nFlags & flagsAbsolute) != 0)
    {
        ApplyPlacement(pScene, pBuffer, m_nFlags, m_info, pColor, nTransparency);
        return;
    }
    K3DMatrix m;
    K3DVector p;
    GetGlobalTransform(m, p);
    ApplyWorldPlacement(pScene, pBuffer, m, p, pColor, nTransparency);
}

// The collision object is placed through the same PlaceOn as the drawing, so shape and picture
// agree. Colour plays no part and is passed as null. The push and pop keep the placement from
// reaching the next item.
void K3DSceneItem::CollectColliders(K3DScene *pScene, K3DCollision *pCollision)
{
    if ((m_nFlags & flagCollides) == 0 || pCollision == nullptr)
        return;
    pCollision->PushTransformation();
    PlaceOn(pScene, pCollision, nullptr, 0);
    RegisterCollision(pScene, pCollision);
    if (m_pListener != nullptr)
        m_pListener->OnItemCollision(pScene, pCollision);
    pCollision->PopTransformation();
}

void K3DSceneItem::RenderItem(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2)
{
    if ((m_nFlags & flagDrawn) == 0 || pContext == nullptr)
        return;
    K3DRenderBufferInterface *pBuffer = pContext;
    pBuffer->PushTransformation();
    PlaceOn(pScene, pBuffer, &m_info.m_color, m_info.m_nTransparency);
    // The tests read the transformation on the buffer, so they must follow PlaceOn. Absolute items
    // skip them. This exit needs its own pop, or the stack would stay one level deep for later
    // items.
    if ((m_nFlags & flagsAbsolute) == 0 && pScene != nullptr &&
        (((m_nFlags & flagNearCull) && pScene->IsNear(pBuffer)) ||
         ((m_nFlags & flagFarCull) && pScene->IsFarAway(pBuffer))))
    {
        pBuffer->PopTransformation();
        return;
    }
    // The priority is set after the push and before the listener and Render, so it is in force for
    // what they draw.
    pBuffer->SetOptionalFeature(featureOrderPriority, m_nRenderPriority, nullptr, 0);
    if (m_pListener != nullptr)
        m_pListener->OnBeginRender(pScene, pContext, w1, w2);
    Render(pScene, pContext, w1, w2);
    if (m_pListener != nullptr)
        m_pListener->OnEndRender(pScene, pContext, w1, w2);
    pBuffer->PopTransformation();
}

void K3DSceneItem::RegisterCollision(K3DScene *, K3DCollision *) {}

// The default drawing is the listener's. An override that does not call this one loses
// OnItemRender, while OnBeginRender and OnEndRender still come from RenderItem.
void K3DSceneItem::Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2)
{
    if (m_pListener != nullptr)
        m_pListener->OnItemRender(pScene, pContext, w1, w2);
}

int K3DSceneItem::LockScene(long long nMilliseconds)
{
    // The scene is looked up through the owner at the time of the call, so the item must not
    // change owner to another scene between locking and unlocking.
    return K3DScenePlacement::LockScene(GetScene(), nMilliseconds);
}

int K3DSceneItem::UnlockScene()
{
    return K3DScenePlacement::UnlockScene(GetScene());
}

int K3DSceneItem::GetSceneLockCount()
{
    return K3DScenePlacement::GetSceneLockCount(GetScene());
}

K3DSceneSpace *K3DSceneItem::GetParentSpace() const
{
    // The reference is resolved anew at each call and can give null, which callers treat as having
    // no parent.
    return KSystem::TypedCast<K3DSceneSpace>(m_refParent.GetReference());
}

K3DSceneSpace *K3DSceneItem::GetOwnerSpace() const
{
    return KSystem::TypedCast<K3DSceneSpace>(m_refOwner.GetReference());
}

K3DScene *K3DSceneItem::GetScene() const
{
    // The scene comes from the owner, not the parent, so following a space elsewhere does not
    // change which scene the item belongs to.
    K3DSceneSpace *pOwner = GetOwnerSpace();
    return pOwner != nullptr ? pOwner->GetScene() : nullptr;
}

void K3DSceneItem::GetBaseTransform(K3DMatrix &m, K3DVector &p) const
{
    K3DScenePlacement::BaseOf(m, p, GetParentSpace(), (m_nFlags & flagDetached) != 0, m_matBase, m_vBase);
}

void K3DSceneItem::GetGlobalTransform(K3DMatrix &m, K3DVector &p) const
{
    // For these items the local placement already counts as the world one. Camera following and
    // origin shift are not included; ApplyPlacement adds them when drawing.
    if (GetParentSpace() == nullptr || (m_nFlags & flagsAbsolute) != 0)
    {
        m = m_info.m_matLocal;
        p = m_info.m_vLocal;
        return;
    }
    K3DMatrix b;
    K3DVector v;
    GetBaseTransform(b, v);
    K3DScenePlacement::Compose(m, p, b, v, m_info.m_matLocal, m_info.m_vLocal);
}

// The local placement is kept and read in the new space, so the item jumps unless both spaces
// agree; use MoveToParentSpace to hold it still. A null space means the owner.
void K3DSceneItem::SetParentSpace(K3DSceneSpace *pSpace)
{
    K3DScenePlacement::SetParent(m_refParent, m_matBase, m_vBase, pSpace, GetOwnerSpace());
}

void K3DSceneItem::MoveToParentSpace(K3DSceneSpace *pSpace)
{
    if (pSpace == GetParentSpace())
        return;
    K3DMatrix b;
    K3DVector v;
    // The old base must be taken before MoveParent changes the reference. Moving from a parent at
    // 10 to one at 4 turns a base of 0 into 6, so a local position of 1 stays at 11 in the world.
    GetBaseTransform(b, v);
    K3DScenePlacement::MoveParent(m_refParent, m_matBase, m_vBase, b, v, pSpace, GetOwnerSpace());
}

K3DSceneItemEventListener *K3DSceneItem::SetEventListener(K3DSceneItemEventListener *pListener)
{
    // The former listener is handed back so that a caller can restore it or forward to it; the
    // item does not delete it.
    K3DSceneItemEventListener *pPrevious = m_pListener;
    m_pListener = pListener;
    return pPrevious;
}

void K3DSceneItem::SetRenderClass(int32_t nClass)
{
    // A class outside the table is ignored and the former one stays, which keeps m_nRenderClass
    // valid as an index and as a shift.
    if (k3dIsRenderClass(nClass))
        m_nRenderClass = nClass;
}

uint32_t K3DSceneItem::ModifyFlags(uint32_t nSet, uint32_t nClear)
{
    // Clearing comes last, so a bit named in both arguments ends up off: flags 0x1 with set 0x6
    // and clear 0x4 give 0x3.
    m_nFlags = (m_nFlags | nSet) & ~nClear;
    return m_nFlags;
}

bool K3DSceneItem::TakesPartIn(int32_t nClass) const
{
    // The range is tested before the shift, which a negative or too large class would make
    // undefined. Bit n of m_nExtraClasses stands for class n, so 0x600 adds classes 9 and 10.
    return nClass == m_nRenderClass || (k3dIsRenderClass(nClass) && ((m_nExtraClasses >> nClass) & 1) != 0);
}

} // namespace KovaraGL
