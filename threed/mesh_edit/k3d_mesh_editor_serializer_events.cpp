// The "mesh_editor" item's scene events (frame hook, device notification,
// collision registration, drawing), its render-target and instancing
// operations, and its instance list with the instance block.
#include "threed/mesh_edit/k3d_mesh_editor_serializer.h"

#include "common/kovara/ksys_text_encoding.h"
#include "threed/model/k3d_device_hook.h"
#include "threed/model/k3d_render_context.h"
#include "threed/render/k3d_render_buffer.h"

#include <cmath>
#include <cstring>

namespace KovaraGL {

namespace {

// Assembles the word byte by byte, lowest byte first, so the result depends on neither the
// machine's byte order nor the alignment of p. Bytes 01 02 00 00 give 0x201, which is 513.
uint32_t GetWord(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Inverse of GetWord: the lowest byte goes first, so a block written here reads back the same on
// another byte order. p needs four writable bytes.
void PutWord(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

float GetFloat(const uint8_t *p)
{
    const uint32_t v = GetWord(p);
    float f;
    // The bits are copied rather than the value converted, so the float comes back exactly as
    // stored. memcpy avoids the aliasing trouble of a pointer cast.
    memcpy(&f, &v, sizeof f);
    return f;
}

void PutFloat(uint8_t *p, float f)
{
    uint32_t v;
    memcpy(&v, &f, sizeof v);
    PutWord(p, v);
}

// Stands in wherever a caller supplies no colours: a full multiplier and nothing added. Its alpha
// byte is 255, so such instances pass an alpha threshold of up to 255 in OnItemCollision.
const Color3D kWhite(0xFFFFFFFFu, 0);

// A 3 x 3 rotation times a 3 x 3 rotation, as float rows.
void Multiply3(float out[3][3], const float a[3][3], const float b[3][3])
{
    // out is written while a and b are still being read, so it must be a different array from
    // both. The callers multiply into a temporary and copy it back.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
}

} // namespace

// Instance list ------------------------------------------------------------------

K3DMeshEditorSerializer::InstanceList::InstanceList() : m_nSortMode(sortNone) {}

// Matrices and colours are parallel arrays joined by index, so both must keep the same length.
void K3DMeshEditorSerializer::InstanceList::InsertFront(const K4DFloatMatrix &matrix, const Color3D &color)
{
    if (m_matrices.InsertAt(0, matrix) != 0)
        return;
    // If the colour cannot be stored, the matrix just inserted is taken out again, which keeps the
    // two arrays in step.
    if (m_colors.InsertAt(0, color) != 0)
        m_matrices.RemoveAt(0);
}

// Empties the kept instances and leaves the extra ones alone; ClearExtra handles those.
void K3DMeshEditorSerializer::InstanceList::RemoveAll()
{
    m_matrices.RemoveAll();
    m_colors.RemoveAll();
}

// Appends to the extra instances, never to the kept ones that WriteBlock stores. Takes no lock
// itself: callers hold m_lock. A null pColors gives white entries.
void K3DMeshEditorSerializer::InstanceList::AddEntries(const K4DFloatMatrix *pMatrices, const Color3D *pColors,
                                                       uint32_t n)
{
    if (pMatrices == nullptr || n == 0)
        return;
    // The old length is both the index where the new entries start and the length to go back to on
    // failure.
    const uint32_t nFirst = m_extraMatrices.GetLength();
    if (m_extraMatrices.Resize(nFirst + n) != 0)
        return;
    if (m_extraColors.Resize(nFirst + n) != 0)
    {
        // The matrices have already grown, so they are cut back; otherwise later loops would find
        // matrices without colours.
        m_extraMatrices.Resize(nFirst);
        return;
    }
    for (uint32_t i = 0; i < n; ++i)
    {
        m_extraMatrices.GetBuffer()[nFirst + i] = pMatrices[i];
        m_extraColors.GetBuffer()[nFirst + i] = pColors != nullptr ? pColors[i] : kWhite;
    }
}

void K3DMeshEditorSerializer::InstanceList::ClearExtra()
{
    m_extraMatrices.Resize(0);
    m_extraColors.Resize(0);
}

// Writes a header and a payload made of the count and the kept entries; extra instances are left
// out. pOut must have room for GetBlockSize() bytes, as nothing is checked here.
void K3DMeshEditorSerializer::InstanceList::WriteBlock(uint8_t *pOut) const
{
    const uint32_t n = GetCount();
    PutWord(pOut, blockTag);
    PutWord(pOut + 4, 0);
    // The payload size covers the count word and the entries but not the header, and ReadBlock
    // relies on the same reckoning.
    PutWord(pOut + 8, 4 + entrySize * n);
    PutWord(pOut + 12, 0);
    PutWord(pOut + 16, n);
    uint8_t *p = pOut + headerSize + 4;
    for (uint32_t i = 0; i < n; ++i, p += entrySize)
    {
        // An entry fills 72 bytes: sixteen floats row by row, so row 1 column 2 lands at byte 24,
        // then the two colour words at 64 and 68.
        const K4DFloatMatrix &m = m_matrices.GetBuffer()[i];
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                PutFloat(p + 4 * (4 * r + c), m.m[r][c]);
        PutWord(p + 64, m_colors.GetBuffer()[i].rgbMul);
        PutWord(p + 68, m_colors.GetBuffer()[i].rgbAdd);
    }
}

// The payload's own size is checked against the given size, and the count
// against the payload, before anything is read: a block that lies about
// either is refused whole.
bool K3DMeshEditorSerializer::InstanceList::ReadBlock(const uint8_t *pData, uint32_t nSize, uint32_t &nUsed)
{
    if (pData == nullptr || nSize < headerSize + 4 || GetWord(pData) != blockTag)
        return false;
    // Held in 64 bits so that adding the header size cannot wrap: a payload word of 0xFFFFFFFF
    // stays huge and fails the test instead of turning small.
    const uint64_t nPayload = GetWord(pData + 8);
    if (nPayload < 4 || headerSize + nPayload > nSize)
        return false;
    const uint32_t n = GetWord(pData + 16);
    // The payload may be larger than the entries need; the surplus is ignored but still counted in
    // nUsed. The product is 64 bits wide for the same reason as the payload.
    if (n > maxEntries || 4 + (uint64_t)entrySize * n > nPayload)
        return false;
    // Filled as locals first, so a failed allocation leaves the current list as it was.
    KSystem::KArray<K4DFloatMatrix> matrices;
    KSystem::KArray<Color3D> colors;
    if (matrices.Resize(n) != 0 || colors.Resize(n) != 0)
        return false;
    const uint8_t *p = pData + headerSize + 4;
    for (uint32_t i = 0; i < n; ++i, p += entrySize)
    {
        K4DFloatMatrix &m = matrices.GetBuffer()[i];
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                m.m[r][c] = GetFloat(p + 4 * (4 * r + c));
        colors.GetBuffer()[i] = Color3D(GetWord(p + 64), GetWord(p + 68));
    }
    RemoveAll();
    m_matrices.AddArray(matrices.GetBuffer(), n);
    m_colors.AddArray(colors.GetBuffer(), n);
    // Reports the header and the declared payload, which can be less than nSize when more data
    // follows the block.
    nUsed = (uint32_t)(headerSize + nPayload);
    return true;
}

const wchar_t *K3DMeshEditorSerializer::InstanceList::GetText()
{
    KSystem::KArray<uint8_t> block;
    if (block.Resize(GetBlockSize()) != 0)
        return nullptr;
    WriteBlock(block.GetBuffer());
    // Encoded into a member, not a local, so the text outlives this call. The next GetText
    // overwrites it.
    KSystem::KString::EncodeBase64(block.GetBuffer(), m_strText, block.GetLength());
    return ComposerText(m_strText);
}

// Takes the text made by GetText. Null, undecodable text or a refused block returns false and
// keeps the present list.
bool K3DMeshEditorSerializer::InstanceList::SetText(const wchar_t *pwszText)
{
    KSystem::KArray<uint8_t> block;
    if (pwszText == nullptr || KSystem::KString::DecodeBase64(block, pwszText) != 0)
        return false;
    uint32_t nUsed = 0;
    return ReadBlock(block.GetBuffer(), block.GetLength(), nUsed);
}

// Frame hook and events --------------------------------------------------------

void K3DMeshEditorSerializer::PrepareFrame(K3DScene *pScene)
{
    {
        // Extra instances last for one frame: they are dropped here and emitters add them afresh.
        // The inner scope releases the lock before the mesh is rebuilt, so emitters do not wait
        // for that.
        InstanceLock lock(m_lock);
        m_instances.ClearExtra();
    }
    // An item that is neither drawn nor collides skips the work here.
    if ((GetFlags() & (flagDrawn | flagCollides)) != 0)
        RebuildMesh(pScene);
}

int32_t K3DMeshEditorSerializer::OnItemNotify(K3DRenderDevice *pDevice, int32_t nWord)
{
    const int32_t nResult = ItemBasicSerializer::OnItemNotify(pDevice, nWord);
    // This path does not look at the drawn and collides flags, so RebuildMesh is also called for a
    // frozen mesh whose item has neither.
    if (m_freezeMesh != 0)
        if (K3DScene *pScene = ItemCommonSerializer::GetScene())
            RebuildMesh(pScene);
    const K3DDeviceHook *pHook = GetDeviceHook();
    // Both the hook and its commit function are optional; without them the base class's result is
    // returned straight away.
    if (pDevice == nullptr || pHook == nullptr || pHook->m_pfnCommitVertexBuffer == nullptr)
        return nResult;
    // Slots without geometry are passed over, as are those that have no render buffer.
    for (uint32_t s = 0; s < slotCount; ++s)
        if (m_meshCounts[s] != 0)
            if (K3DVertexBufferInterface *pRender = m_vertexBuffers[s].GetRenderVertexBuffer())
                pHook->m_pfnCommitVertexBuffer(pDevice, pRender, 10);
    return nResult;
}

void K3DMeshEditorSerializer::OnPostUpdate(K3DScene *pScene, int32_t nRenderClass)
{
    ItemBasicSerializer::OnPostUpdate(pScene, nRenderClass);
}

// Registers one instance with every slot that has a collision mesh. The slots share nIndex, so the
// index tells which instance is meant, not which slot.
void K3DMeshEditorSerializer::RegisterInstance(K3DCollision *pCollision, const K4DFloatMatrix &matrix, uint32_t nIndex)
{
    for (uint32_t s = 0; s < slotCount; ++s)
        if (m_collisionMeshCounts[s] != 0)
            pCollision->AddMeshObject(&m_collisions[s], &matrix, nIndex);
}

void K3DMeshEditorSerializer::OnItemCollision(K3DScene *pScene, K3DCollision *pCollision)
{
    ItemBasicSerializer::OnItemCollision(pScene, pCollision);
    // Either of the two switches is enough to turn collision on.
    if ((m_enableCollider == 0 && m_enableColliderAll == 0) || pCollision == nullptr)
        return;
    // Setters merely raise the dirty flag; the build waits until collision is really wanted, so
    // several edits in a row cost one build.
    if (m_collisionDirty != 0)
        BuildCollisionMeshes(m_editor);
    pCollision->SetAttributeBits((uint32_t)m_colliderClasses);
    pCollision->BeginUpdate();
    {
        // Emitters may be appending extra instances meanwhile.
        InstanceLock lock(m_lock);
        // Compared with the alpha byte of each instance's multiplier. At 128, alpha 0x80 registers
        // and 0x7F does not; 0 admits everything. A negative setting becomes a huge unsigned
        // number and admits nothing.
        const uint32_t nAlpha = (uint32_t)m_collisionAlpha;
        uint32_t nIndex = 0;
        // nIndex advances for skipped instances too, so it stays the position in the list. The
        // extra ones carry on from there: with 3 kept instances, the first extra one is number 3.
        for (uint32_t i = 0; i < m_instances.GetCount(); ++i, ++nIndex)
            if ((m_instances.GetColors()[i].rgbMul >> 24) >= nAlpha)
                RegisterInstance(pCollision, m_instances.GetMatrices()[i], nIndex);
        for (uint32_t i = 0; i < m_instances.GetExtraCount(); ++i, ++nIndex)
            if ((m_instances.GetExtraColors()[i].rgbMul >> 24) >= nAlpha)
                RegisterInstance(pCollision, m_instances.GetExtraMatrices()[i], nIndex);
    }
    pCollision->EndUpdate();
}

void K3DMeshEditorSerializer::OnItemRender(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1,
                                           uint32_t w2)
{
    ItemBasicSerializer::OnItemRender(pScene, pContext, w1, w2);
    if (pContext == nullptr)
        return;
    // Held across all slots, so the count, matrices and colours handed over in a call belong
    // together while emitters append.
    InstanceLock lock(m_lock);
    for (uint32_t s = 0; s < slotCount; ++s)
    {
        if (m_meshCounts[s] == 0 || m_materials[s] == nullptr)
            continue;
        // Kept and extra instances live in separate arrays, so a slot is submitted up to twice
        // with the same material and buffer.
        if (m_instances.GetCount() != 0)
            pContext->AddVertexBuffer(m_materials[s], 0, &m_vertexBuffers[s], 0, -1, m_instances.GetCount(),
                                      m_instances.GetMatrices(), m_instances.GetColors());
        if (m_instances.GetExtraCount() != 0)
            pContext->AddVertexBuffer(m_materials[s], 0, &m_vertexBuffers[s], 0, -1, m_instances.GetExtraCount(),
                                      m_instances.GetExtraMatrices(), m_instances.GetExtraColors());
    }
}

// Render target and instancing -------------------------------------------------

bool K3DMeshEditorSerializer::GetAnimationLength(uint64_t &nLength)
{
    // Reports no length of its own, and still sets nLength so the caller has a defined value.
    nLength = 0;
    return false;
}

// Produces the inverse of the item's global transform. The inverse rotation must be ready before
// the negated position is turned by it: an unrotated item at (5, 0, 0) gives p = (-5, 0, 0).
void K3DMeshEditorSerializer::GetParticleTransform(K3DMatrix &m, K3DVector &p)
{
    K3DMatrix rotation;
    K3DVector position;
    ItemCommonSerializer::GetGlobalTransform(rotation, position);
    m.InverseOf(rotation);
    const K3DVector negated(-position.x, -position.y, -position.z);
    m.TransformVector(p, negated);
}

// Moves the first n scratch entries into the extra list. The caller must already hold m_lock, as
// both particle setters do.
void K3DMeshEditorSerializer::AddParticleInstances(uint32_t n)
{
    m_instances.AddEntries(m_particleMatrices.GetBuffer(), m_particleColors.GetBuffer(), n);
}

// Turns sprites into instance matrices. Positions and directions advance four floats per sprite; a
// direction's fourth float is the roll angle in radians. Directions, colours, scales and stretches
// may be null.
void K3DMeshEditorSerializer::SetParticleSprites(uint32_t n, const float *pPositions, const float *pDirections,
                                                 const Color3D *pColors, const float *pScales, const float *pStretches)
{
    if (n == 0 || pPositions == nullptr)
        return;
    // Taken before the scratch arrays are resized, because they are shared by the particle setters
    // as well.
    InstanceLock lock(m_lock);
    if (m_particleMatrices.Resize(n) != 0 || m_particleColors.Resize(n) != 0)
        return;
    for (uint32_t i = 0; i < n; ++i)
    {
        const float s = pScales != nullptr ? pScales[i] : 1.0f;
        // The stretch acts on the x axis alone: scale 2 with stretch 3 gives (6, 2, 2).
        const float sx = s * (pStretches != nullptr ? pStretches[i] : 1.0f);
        float r[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        if (pDirections != nullptr)
        {
            const float *d = pDirections + 4 * i;
            // h is the length of the direction's horizontal part and l its full length. Dividing
            // by them below means the direction need not be of unit length.
            const double h = std::sqrt((double)d[0] * d[0] + (double)d[2] * d[2]);
            const double l = std::sqrt(h * h + (double)d[1] * d[1]);
            // A direction straight up or down has no heading, so yaw is left out rather than
            // dividing by zero. For (1, 0, 0), c is 0 and sn is 1, and the third column, the
            // forward axis, becomes (1, 0, 0).
            if (h > 1e-10)
            {
                // Yaw about the vertical axis: the forward axis turns towards (x, z).
                const float c = (float)(d[2] / h), sn = (float)(d[0] / h);
                const float yaw[3][3] = {{c, 0, sn}, {0, 1, 0}, {-sn, 0, c}};
                float t[3][3];
                Multiply3(t, r, yaw);
                memcpy(r, t, sizeof r);
            }
            // After yaw and pitch the third column is the direction divided by l. For (0, 1, 0), c
            // is 0 and sn is -1, which gives (0, 1, 0). A zero direction skips both turns.
            if (l > 1e-10)
            {
                // Pitch about the side axis: the forward axis rises to y.
                const float c = (float)(h / l), sn = (float)(-d[1] / l);
                const float pitch[3][3] = {{1, 0, 0}, {0, c, -sn}, {0, sn, c}};
                float t[3][3];
                Multiply3(t, r, pitch);
                memcpy(r, t, sizeof r);
            }
            // Roll is multiplied on the right, so it spins the sprite about its own forward axis
            // and leaves the direction unchanged.
            const float c = std::cos(d[3]), sn = std::sin(d[3]);
            const float roll[3][3] = {{c, -sn, 0}, {sn, c, 0}, {0, 0, 1}};
            float t[3][3];
            Multiply3(t, r, roll);
            memcpy(r, t, sizeof r);
        }
        K4DFloatMatrix &m = m_particleMatrices.GetBuffer()[i];
        const float scales[3] = {sx, s, s};
        for (int row = 0; row < 3; ++row)
        {
            // Scaling whole columns applies the scale along the sprite's own axes before it is
            // rotated; scaling rows would distort it along the world axes.
            for (int col = 0; col < 3; ++col)
                m.m[row][col] = r[row][col] * scales[col];
            m.m[row][3] = pPositions[4 * i + row];
        }
        m.m[3][0] = m.m[3][1] = m.m[3][2] = 0;
        m.m[3][3] = 1;
        m_particleColors.GetBuffer()[i] = pColors != nullptr ? pColors[i] : kWhite;
    }
    AddParticleInstances(n);
}

// Places an instance at the position each index names. Rotations and colours go by particle
// number, not by that index.
void K3DMeshEditorSerializer::SetParticleInstances(uint32_t n, const float *pPositions, uint32_t nPositions,
                                                   const uint32_t *pIndices, uint32_t nIndexStride,
                                                   const Color3D *pColors, const float *pRotations)
{
    if (n == 0 || pPositions == nullptr || pIndices == nullptr)
        return;
    // The stride counts 32-bit indices, not bytes; 0 is taken as tightly packed.
    const uint32_t nStride = nIndexStride != 0 ? nIndexStride : 1;
    InstanceLock lock(m_lock);
    if (m_particleMatrices.Resize(n) != 0 || m_particleColors.Resize(n) != 0)
        return;
    // Counts the entries written, so skipped particles leave no gaps. With indices 0, 9, 2 and
    // three positions, entries 0 and 1 hold particles 0 and 2, and two are added.
    uint32_t nKept = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        // An index past the positions supplied names no position: skipped.
        const uint32_t nIndex = pIndices[(size_t)i * nStride];
        if (nIndex >= nPositions)
            continue;
        // The code below sets just the top three rows, so the bottom row stays as constructed
        // here.
        K4DFloatMatrix m(1, 1, 1, 1);
        if (pRotations != nullptr)
            for (int row = 0; row < 3; ++row)
                for (int col = 0; col < 3; ++col)
                    m.m[row][col] = pRotations[12 * i + 4 * row + col];
        // A rotation is three rows of four floats whose fourth column is not read; the translation
        // comes from the positions, three floats apiece.
        for (int row = 0; row < 3; ++row)
            m.m[row][3] = pPositions[3 * (size_t)nIndex + row];
        m_particleMatrices.GetBuffer()[nKept] = m;
        m_particleColors.GetBuffer()[nKept] = pColors != nullptr ? pColors[i] : kWhite;
        ++nKept;
    }
    AddParticleInstances(nKept);
}

// Entry point for callers with finished matrices. It takes the lock itself, so it bypasses the
// scratch arrays and AddParticleInstances.
void K3DMeshEditorSerializer::AddInstanceEntries(const K4DFloatMatrix *pMatrices, const Color3D *pColors, uint32_t n)
{
    InstanceLock lock(m_lock);
    m_instances.AddEntries(pMatrices, pColors, n);
}

} // namespace KovaraGL
