// OpenGL vertex buffers: the layout of a render buffer's meshes, the
// per-context records with their uploads, data textures and vertex-array
// tables, and the destroyer of their names.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/opengl/kgl_opengl_vertex_buffer.h"

#include "base/nsl_processor.h"

#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_global_lock.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_resource.h"
#include "threed/model/k3d_material.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLVertexBuffer, KovaraGL::K3DVertexDeviceBufferInterface)

//
// The destroyer
//

class KGLOpenGLVertexBuffer::BufferDestroyer : public NSLObject, public KSystem::KProcedure
{
public:
    // Holds plain copies of the buffer names, so the record they came from may be gone when
    // Execute runs. pIdentity is compared as an address and not read through.
    BufferDestroyer(KGLOpenGLContext *pContext, const void *pIdentity, uint32_t nArray, uint32_t nElement,
                    uint32_t nInstance)
        : m_pContext(pContext), m_pIdentity(pIdentity), m_nArray(nArray), m_nElement(nElement), m_nInstance(nInstance)
    {}

    int Execute() override
    {
        // Unbinds first when the context still records this vertex buffer as bound; otherwise its
        // state would go on naming buffers that no longer exist.
        if (m_pContext != nullptr && m_pContext->GetRenderState().pBoundVertexBuffer == m_pIdentity)
            m_pContext->UnbindVertexBuffer();
        const uint32_t names[3] = {m_nArray, m_nElement, m_nInstance};
        for (uint32_t name : names)
            if (name != 0)
            {
                const GLuint n = name;
                GL::glDeleteBuffers(1, &n);
                CheckGLError("glDeleteBuffers(1)");
            }
        if (m_vertexArrays.GetLength() != 0 && GL::glDeleteVertexArrays != nullptr)
        {
            GL::glDeleteVertexArrays((GLsizei)m_vertexArrays.GetLength(), m_vertexArrays.GetBuffer());
            CheckGLError("glDeleteVertexArrays()");
        }
        return 0;
    }

    // The destroyer deletes itself once it has run, so it must come from new and must not be
    // touched after it was dispatched.
    void OnEnd() override { delete this; }

    // Filled by ReleaseNames before the dispatch; one GL call then deletes all of them.
    KSystem::KArray<GLuint> m_vertexArrays;

private:
    KGLOpenGLContext *m_pContext;
    const void *m_pIdentity;
    uint32_t m_nArray, m_nElement, m_nInstance;
};

namespace {

// The stream bit when the stream is given, else none.
uint32_t StreamBit(const void *pStream, uint32_t nBit)
{
    return pStream != nullptr ? nBit : 0;
}

// 0 and 1 give 1, 1000 gives 1024, and a power of two stays as it is.
uint64_t NextPowerOf2(uint64_t n)
{
    uint64_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

uint64_t CeilDiv(uint64_t a, uint64_t b)
{
    return b == 0 ? 0 : (a + b - 1) / b;
}

// With pJoints each weight row is an influence that names its bone per vertex. Without it row j
// simply belongs to bone j.
bool HasSparseMap(const KGLOpenGLVertexBuffer::Primitive *p)
{
    return p->pJoints != nullptr;
}

// The bone count a mesh's layout is made for.
uint32_t BoneCount(const KGLOpenGLVertexBuffer::Primitive *p)
{
    // A sparse map can have fewer weight rows than bones, so the larger of the two counts is used.
    // Without weight rows the mesh counts as having no bones, whatever nBones says.
    return p->nWeightMaps == 0 ? 0 : std::max(p->nBones, p->nWeightMaps);
}

uint32_t WeightGroups(const KGLOpenGLVertexBuffer::Primitive *p)
{
    // Weights travel four to a vector: 6 bones need 2 groups, the second with two unused places.
    return (uint32_t)CeilDiv(BoneCount(p), 4);
}

// The first row of a dense weight map holding a weight that is not 0; the
// bones before it need neither attributes nor palette entries.
uint32_t FirstWeightedBone(const KGLOpenGLVertexBuffer::Primitive *p)
{
    // Sparse maps give 0, because their rows are influences and say nothing about which bones are
    // used. A dense map whose weights are all 0 gives 0 too, so the result alone does not show
    // that bone 0 has weight. With rows 0 and 1 all zero and one weight in row 2 the result is 2.
    if (p == nullptr || p->pJoints != nullptr || p->pWeights == nullptr)
        return 0;
    const uint32_t V = p->nVertices;
    for (uint32_t b = 0; b < p->nWeightMaps; ++b)
    {
        const float *w = p->pWeights + (size_t)b * V;
        for (uint32_t v = 0; v < V; ++v)
            if (w[v] != 0)
                return b;
    }
    return 0;
}

// The 40-byte vertices of n vertices with all four streams, moved as bits
// four lanes at a time: x y z nx | ny nz u v | the colour pair.
__attribute__((target("sse2"))) void InterleaveSse2(KGLOpenGLVertexBuffer::InterleavedVertex *pOut,
                                                    const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                                    const K2DFloatVector *pvUVMap, const Color3D *pColor, uint32_t n)
{
    float *d = reinterpret_cast<float *>(pOut);
    for (uint32_t i = 0; i < n; ++i, d += 10)
    {
        const __m128 p = _mm_loadu_ps(reinterpret_cast<const float *>(&pvVertex[i]));
        const __m128 q = _mm_loadu_ps(reinterpret_cast<const float *>(&pvNormal[i]));
        const __m128 uv = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(&pvUVMap[i])));
        // t holds nx nx z z. The next shuffle takes x y from p, then lanes 2 and 0 of t, which
        // gives x y z nx and drops the w of the position.
        const __m128 t = _mm_shuffle_ps(q, p, _MM_SHUFFLE(2, 2, 0, 0));
        _mm_storeu_ps(d, _mm_shuffle_ps(p, t, _MM_SHUFFLE(0, 2, 1, 0)));
        // Takes lanes 1 and 2 of the normal and then u v, giving ny nz u v. The colour pair
        // follows with an 8-byte store, so each vertex writes exactly its 40 bytes and the last
        // one does not run past the end.
        _mm_storeu_ps(d + 4, _mm_shuffle_ps(q, uv, _MM_SHUFFLE(1, 0, 2, 1)));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d + 8),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&pColor[i])));
    }
}

// Writes to whatever buffer is bound to target. Empty and null sources are skipped, so callers can
// pass optional streams without testing them.
void BufferSubData(GLenum target, uint64_t nOffset, uint64_t nSize, const void *pData)
{
    if (nSize == 0 || pData == nullptr)
        return;
    GL::glBufferSubData(target, (GLintptr)nOffset, (GLsizeiptr)nSize, pData);
    CheckGLError(target == GL_ARRAY_BUFFER ? "glBufferSubData(GL_ARRAY_BUFFER)"
                                           : "glBufferSubData(GL_ELEMENT_ARRAY_BUFFER)");
}

} // namespace

//
// Records
//

KGLOpenGLVertexBuffer::GLResource::GLResource(KGLOpenGLVertexBuffer *pOwner)
    : m_pOwner(pOwner), m_pNext(nullptr), m_nDirtyStreams(streamAll), m_bInterleaved(0), m_nDirtyFirst(0),
      m_nDirtyEnd(0), m_nAttributeBuffer(0), m_nIndexBuffer(0), m_nInstanceBuffer(0), m_indexType(GL_UNSIGNED_INT),
      m_nAttributeCapacity(0), m_nIndexCapacity(0), m_nInstanceCapacity(0), m_bIdentityInstance(0), m_bReleased(0)
{}

// Deleting a record deletes the rest of its chain through m_pNext: that is how the list owners
// free everything with one delete, and why a single record must be unlinked first. The context
// reference is dropped last, since ReleaseNames still needs the context, and under the global
// lock, as it was set.
KGLOpenGLVertexBuffer::GLResource::~GLResource()
{
    if (GetContext() != nullptr)
        K3DRenderDevice::RemoveNotify(this);
    ReleaseNames();
    delete m_pNext;
    m_pNext = nullptr;
    {
        KGLGlobalLock lock;
        m_refContext.ReleaseReference();
    }
}

// Hands all GL names of the record to a BufferDestroyer instead of deleting them here, because the
// calling thread need not have the context current. It may run twice, from OnReleaseDevice and
// then from the destructor: the first run leaves names, capacities and tables empty, so the second
// finds nothing to do.
void KGLOpenGLVertexBuffer::GLResource::ReleaseNames()
{
    KGLOpenGLContext *pContext = GetContext();
    BufferDestroyer *pDestroyer = nullptr;
    if (m_nAttributeBuffer != 0 || m_nIndexBuffer != 0 || m_nInstanceBuffer != 0)
        pDestroyer = new BufferDestroyer(pContext, this, m_nAttributeBuffer, m_nIndexBuffer, m_nInstanceBuffer);
    for (uint32_t t = 0; t < m_vertexArrayTables.GetLength(); ++t)
    {
        VertexArrayTable &table = m_vertexArrayTables[t];
        for (uint32_t i = 0; i < table.nCount; ++i)
            if (table.pEntries[i].nName != 0)
            {
                // A record can own vertex arrays without owning buffers; the destroyer is then
                // made with buffer names of 0, which Execute skips.
                if (pDestroyer == nullptr)
                    pDestroyer = new BufferDestroyer(pContext, this, 0, 0, 0);
                pDestroyer->m_vertexArrays.Add(table.pEntries[i].nName);
            }
        // The entries come from realloc in GetVertexArrayEntry, so free and not delete returns
        // them.
        std::free(table.pEntries);
        table.pEntries = nullptr;
    }
    m_vertexArrayTables.RemoveAll();
    if (pDestroyer != nullptr)
    {
        // Takes the bytes off the context's count before the capacities are cleared.
        // AllocateBuffers and AllocateInstanceBuffer added the same amounts step by step.
        if (pContext != nullptr)
            pContext->AddVertexBytes(-(int32_t)(m_nAttributeCapacity + m_nIndexCapacity + m_nInstanceCapacity));
        m_nAttributeBuffer = m_nIndexBuffer = m_nInstanceBuffer = 0;
        m_nAttributeCapacity = m_nIndexCapacity = m_nInstanceCapacity = 0;
        // Ownership passes to the dispatcher; the destroyer ends itself through OnEnd.
        kglDispatchDestroyer(pContext, pDestroyer);
    }
}

KGLOpenGLContext *KGLOpenGLVertexBuffer::GLResource::GetContext() const
{
    return m_refContext.Get();
}

void KGLOpenGLVertexBuffer::GLResource::OnReleaseDevice(K3DRenderDevice *)
{
    K3DRenderDevice::RemoveNotify(this);
    ReleaseNames();
    // Last: from here on the owner may delete the record.
    __atomic_store_n(&m_bReleased, 1, __ATOMIC_RELEASE);
}

// Makes the two buffer names on first use and enlarges the buffers where the layout has outgrown
// them; they do not shrink. True means that at least one buffer got new storage and lost its
// contents, and Update must then send every mesh again.
bool KGLOpenGLVertexBuffer::GLResource::AllocateBuffers(uint32_t nAttributeBytes, uint32_t nIndexBytes)
{
    if (m_nAttributeBuffer == 0 && m_nIndexBuffer == 0)
    {
        GLuint names[2] = {0, 0};
        GL::glGenBuffers(2, names);
        if (CheckGLError("glGenBuffers(2)"))
        {
            m_nAttributeBuffer = names[0];
            m_nIndexBuffer = names[1];
        }
    }
    BindBuffers();
    KGLOpenGLContext *pContext = GetContext();
    bool bGrown = false;
    // nCapacity is a reference to the record's own member, so the assignment in the loop below
    // updates the record.
    struct Buffer
    {
        GLenum target;
        uint32_t nNeeded;
        uint32_t &nCapacity;
        const char *pszLabel;
    } buffers[2] = {
        {GL_ARRAY_BUFFER, nAttributeBytes, m_nAttributeCapacity, "glBufferData(GL_ARRAY_BUFFER)"},
        {GL_ELEMENT_ARRAY_BUFFER, nIndexBytes, m_nIndexCapacity, "glBufferData(GL_ELEMENT_ARRAY_BUFFER)"},
    };
    for (Buffer &b : buffers)
    {
        if (b.nCapacity >= b.nNeeded)
            continue;
        // A null source allocates storage without filling it. If GL refuses, the old capacity
        // stands and the next Update tries again.
        GL::glBufferData(b.target, (GLsizeiptr)b.nNeeded, nullptr, GL_STREAM_DRAW);
        if (CheckGLError(b.pszLabel))
        {
            if (pContext != nullptr)
                pContext->AddVertexBytes((int32_t)(b.nNeeded - b.nCapacity));
            b.nCapacity = b.nNeeded;
            bGrown = true;
        }
    }
    UnbindBuffers();
    return bGrown;
}

void KGLOpenGLVertexBuffer::GLResource::BindBuffers()
{
    GL::glBindBuffer(GL_ARRAY_BUFFER, m_nAttributeBuffer);
    CheckGLError("glBindBuffer(GL_ARRAY_BUFFER)");
    GL::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_nIndexBuffer);
    CheckGLError("glBindBuffer(GL_ELEMENT_ARRAY_BUFFER)");
}

void KGLOpenGLVertexBuffer::GLResource::UnbindBuffers()
{
    GL::glBindBuffer(GL_ARRAY_BUFFER, 0);
    CheckGLError("glBindBuffer(GL_ARRAY_BUFFER,0)");
    GL::glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    CheckGLError("glBindBuffer(GL_ELEMENT_ARRAY_BUFFER,0)");
}

void KGLOpenGLVertexBuffer::GLResource::UploadInterleaved(uint32_t nOffset, const K3DFloatVector4 *pvVertex,
                                                          const K3DFloatVector4 *pvNormal,
                                                          const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                                          uint32_t nVertices)
{
    const uint64_t V = nVertices;
    if (!m_bInterleaved)
    {
        BufferSubData(GL_ARRAY_BUFFER, nOffset, 16 * V, pvVertex);
        BufferSubData(GL_ARRAY_BUFFER, nOffset + 16 * V, 16 * V, pvNormal);
        BufferSubData(GL_ARRAY_BUFFER, nOffset + 32 * V, 8 * V, pvUVMap);
        BufferSubData(GL_ARRAY_BUFFER, nOffset + 40 * V, 8 * V, pColor);
        return;
    }
    // Positions, normals and colours are required for a whole record; UV maps may be missing and
    // are then written as zeros, which keeps the 40-byte step.
    if (nVertices == 0 || pvVertex == nullptr || pvNormal == nullptr || pColor == nullptr)
        return;
    // Built and sent a run at a time: the scratch stays small and the
    // driver's copy reads what was just written.
    const uint32_t nRun = std::min<uint32_t>(nVertices, InterleaveRun);
    InterleavedVertex *p = m_interleaveScratch.EnsureLength(nRun);
    if (p == nullptr)
        return;
    const bool bSse2 = (nglGetProcessorType() & NSL_PROCESSOR_SSE2) != 0;
    // If InterleaveRun were 1000, 2500 vertices would go up as 1000, 1000 and 500, at byte offsets
    // 0, 40000 and 80000 from nOffset. The last run is cut to what is left, so no source is read
    // past its end.
    for (uint32_t v0 = 0; v0 < nVertices; v0 += nRun)
    {
        const uint32_t n = std::min(nRun, nVertices - v0);
        if (pvUVMap != nullptr && bSse2)
        {
            InterleaveSse2(p, pvVertex + v0, pvNormal + v0, pvUVMap + v0, pColor + v0, n);
            BufferSubData(GL_ARRAY_BUFFER, nOffset + (uint64_t)InterleavedVertexSize * v0,
                          (uint64_t)InterleavedVertexSize * n, p);
            continue;
        }
        // The fields are moved as bits: no value changes on the way.
        for (uint32_t i = 0; i < n; ++i)
        {
            InterleavedVertex &o = p[i];
            const uint32_t v = v0 + i;
            // Twelve bytes take x, y and z and leave the fourth component behind, the same layout
            // that InterleaveSse2 writes.
            std::memcpy(o.position, &pvVertex[v], 12);
            std::memcpy(o.normal, &pvNormal[v], 12);
            if (pvUVMap != nullptr)
                std::memcpy(o.uv, &pvUVMap[v], 8);
            else
                o.uv[0] = o.uv[1] = 0;
            std::memcpy(&o.color, &pColor[v], 8);
        }
        BufferSubData(GL_ARRAY_BUFFER, nOffset + (uint64_t)InterleavedVertexSize * v0,
                      (uint64_t)InterleavedVertexSize * n, p);
    }
}

// Leaves the instance buffer bound to GL_ARRAY_BUFFER on every path, which UploadInstances relies
// on for its write. The result is true when the storage was replaced, not when there is room:
// false also comes back when the old storage suffices.
bool KGLOpenGLVertexBuffer::GLResource::AllocateInstanceBuffer(uint32_t nInstances)
{
    if (m_nInstanceBuffer == 0)
    {
        GLuint name = 0;
        GL::glGenBuffers(1, &name);
        if (CheckGLError("glGenBuffers(1)"))
            m_nInstanceBuffer = name;
    }
    GL::glBindBuffer(GL_ARRAY_BUFFER, m_nInstanceBuffer);
    CheckGLError("glBindBuffer(GL_ARRAY_BUFFER)");
    const uint64_t nSize = (uint64_t)InstanceSize * nInstances;
    if (nSize <= m_nInstanceCapacity || nSize > MaxLayoutBytes)
        return false;
    GL::glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)nSize, nullptr, GL_STREAM_DRAW);
    if (!CheckGLError("glBufferData(GL_ARRAY_BUFFER)"))
        return false;
    if (KGLOpenGLContext *pContext = GetContext())
        pContext->AddVertexBytes((int32_t)(nSize - m_nInstanceCapacity));
    m_nInstanceCapacity = (uint32_t)nSize;
    // New storage has no contents, so the identity instance is gone too, and the vertex arrays
    // have to be set up again before the next draw uses them.
    m_bIdentityInstance = 0;
    MarkAllVertexArrays();
    return true;
}

// Gives an undeformed single draw one instance with an identity matrix and white. When that
// instance is still in the buffer a bind is enough, which spares the upload for draw after draw.
void KGLOpenGLVertexBuffer::GLResource::UploadIdentityInstance()
{
    if (m_bIdentityInstance && m_nInstanceBuffer != 0 && m_nInstanceCapacity >= InstanceSize)
    {
        GL::glBindBuffer(GL_ARRAY_BUFFER, m_nInstanceBuffer);
        CheckGLError("glBindBuffer(GL_ARRAY_BUFFER)");
        return;
    }
    K4DFloatMatrix identity;
    for (int i = 0; i < 4; ++i)
        identity.m[i][i] = 1;
    const Color3D white(0xFFFFFFFFu, 0);
    UploadInstances(&identity, &white, 1);
    // Set after the call because UploadInstances clears the flag. The capacity test keeps it at 0
    // when the allocation failed, so the next draw tries again.
    m_bIdentityInstance = m_nInstanceCapacity >= InstanceSize ? 1 : 0;
}

// Packs each matrix into three rows and a colour pair and writes them from the start of the
// buffer, replacing earlier instances. The fourth matrix row is not sent; its last element is
// divided out of the others instead.
void KGLOpenGLVertexBuffer::GLResource::UploadInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors,
                                                        uint32_t nInstances)
{
    m_bIdentityInstance = 0;
    AllocateInstanceBuffer(nInstances);
    Instance *p = m_instanceScratch.EnsureLength(nInstances);
    if (p == nullptr || nInstances == 0 || pMatrices == nullptr)
        return;
    for (uint32_t i = 0; i < nInstances; ++i)
    {
        const float(&m)[4][4] = pMatrices[i].m;
        // A last element of 0 (a script's matrix) would fill the instance
        // with infinities: the rows then go up as they stand.
        const float w = m[3][3];
        // With m[3][3] = 2 a first row of 2 0 0 6 becomes 1 0 0 3, so the rows describe the same
        // transform with a last element of 1.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                p[i].rows[r][c] = w != 0 ? m[r][c] / w : m[r][c];
        if (pColors != nullptr)
            std::memcpy(p[i].colors, &pColors[i], sizeof(p[i].colors));
        else
            p[i].colors[0] = p[i].colors[1] = 0;
    }
    // If the buffer could not be enlarged the data would not fit, and nothing is sent.
    if ((uint64_t)InstanceSize * nInstances <= m_nInstanceCapacity)
        BufferSubData(GL_ARRAY_BUFFER, 0, (uint64_t)InstanceSize * nInstances, p);
}

// Finds the table for a shader key and keeps the tables in order of use, newest first: with keys A
// B C a request for C leaves C A B. The tables move inside the array, so a returned pointer holds
// until the next call and must not be stored.
KGLOpenGLVertexBuffer::VertexArrayTable *KGLOpenGLVertexBuffer::GLResource::GetVertexArrayTable(uintptr_t nKey)
{
    const uint32_t n = m_vertexArrayTables.GetLength();
    for (uint32_t i = 0; i < n; ++i)
        if (m_vertexArrayTables[i].nShaderKey == nKey)
        {
            // Every table passed moves one place back, the found one to the
            // front.
            const VertexArrayTable found = m_vertexArrayTables[i];
            std::memmove(&m_vertexArrayTables[1], &m_vertexArrayTables[0], i * sizeof(VertexArrayTable));
            m_vertexArrayTables[0] = found;
            return &m_vertexArrayTables[0];
        }
    if (n < MaxVertexArrayTables)
    {
        // A new table starts without entries; GetVertexArrayEntry allocates them when a mesh is
        // first asked for.
        VertexArrayTable table{nullptr, 0, 0, nKey};
        if (m_vertexArrayTables.InsertAt(0, table) < 0)
            return nullptr;
        return &m_vertexArrayTables[0];
    }
    // The least recently used table takes the new key; its vertex-array
    // objects are set up again for the new shader.
    VertexArrayTable last = m_vertexArrayTables[n - 1];
    std::memmove(&m_vertexArrayTables[1], &m_vertexArrayTables[0], (n - 1) * sizeof(VertexArrayTable));
    last.nShaderKey = nKey;
    // The names are kept and reused. Without the mark a draw with the new shader would use
    // attribute bindings made for the old one.
    for (uint32_t i = 0; i < last.nCount; ++i)
        last.pEntries[i].bNeedsSetup = 1;
    m_vertexArrayTables[0] = last;
    return &m_vertexArrayTables[0];
}

// Returns the vertex array entry of a mesh for a shader, growing the table to nMeshes when needed.
// Null means that memory ran out or that iMesh is not below nMeshes. The pointer is good until the
// next call, which may move the tables or the entries.
KGLOpenGLVertexBuffer::VertexArrayEntry *
KGLOpenGLVertexBuffer::GLResource::GetVertexArrayEntry(uintptr_t nKey, uint32_t iMesh, uint32_t nMeshes)
{
    VertexArrayTable *pTable = GetVertexArrayTable(nKey);
    if (pTable == nullptr)
        return nullptr;
    if (iMesh < pTable->nCount)
        return &pTable->pEntries[iMesh];
    if (iMesh >= nMeshes)
        return nullptr;
    if (nMeshes > pTable->nCapacity)
    {
        // Grows at least twofold, so adding meshes one at a time does not copy each time: a
        // capacity of 4 with 5 meshes becomes 8.
        const uint32_t nCapacity = std::max(nMeshes, pTable->nCapacity * 2);
        auto *p = static_cast<VertexArrayEntry *>(std::realloc(pTable->pEntries, nCapacity * sizeof(VertexArrayEntry)));
        // After a failed realloc the old block is still valid and still belongs to the table, so
        // the fields stay untouched.
        if (p == nullptr)
            return nullptr;
        pTable->pEntries = p;
        pTable->nCapacity = nCapacity;
    }
    // A name of 0 marks an entry whose vertex array does not exist yet; ReleaseNames skips those.
    std::memset(pTable->pEntries + pTable->nCount, 0, (nMeshes - pTable->nCount) * sizeof(VertexArrayEntry));
    pTable->nCount = nMeshes;
    return &pTable->pEntries[iMesh];
}

// Sets marks and makes no GL calls, so it needs no current context. The arrays keep their names
// and are set up again when next used.
void KGLOpenGLVertexBuffer::GLResource::MarkAllVertexArrays()
{
    for (uint32_t t = 0; t < m_vertexArrayTables.GetLength(); ++t)
        for (uint32_t i = 0; i < m_vertexArrayTables[t].nCount; ++i)
            m_vertexArrayTables[t].pEntries[i].bNeedsSetup = 1;
}

void KGLOpenGLVertexBuffer::GLResource::MarkMeshVertexArrays(uint32_t iMesh)
{
    // A table too short for iMesh has no entry for that mesh and needs no mark.
    for (uint32_t t = 0; t < m_vertexArrayTables.GetLength(); ++t)
        if (iMesh < m_vertexArrayTables[t].nCount)
            m_vertexArrayTables[t].pEntries[iMesh].bNeedsSetup = 1;
}

// Decides the form of one mesh in this record, and upload and draw must agree on it. UV maps are
// not required: the reserved separate streams take 48 bytes a vertex, or 40 without UV maps, so
// the 40-byte record fits either way.
bool KGLOpenGLVertexBuffer::GLResource::IsInterleavedMesh(const Primitive *p) const
{
    return m_bInterleaved && p != nullptr && p->pvVertex != nullptr && p->pvNormal != nullptr && p->pColor != nullptr;
}

// Keeps one byte per mesh that tells whether the buffer holds deformed streams in place of the
// mesh's own. The array grows just for a mesh being marked; a mesh beyond its end counts as not
// deformed.
void KGLOpenGLVertexBuffer::GLResource::SetMeshDeformed(uint32_t iMesh, bool bDeformed)
{
    if (iMesh >= m_deformedMeshes.GetLength())
    {
        if (!bDeformed)
            return;
        const uint32_t n = m_deformedMeshes.GetLength();
        if (m_deformedMeshes.Resize(iMesh + 1) != 0)
            return;
        // The bytes between the old end and iMesh must start at 0, or meshes never marked would
        // look deformed.
        std::memset(&m_deformedMeshes[n], 0, iMesh + 1 - n);
    }
    m_deformedMeshes[iMesh] = bDeformed ? 1 : 0;
}

// Writes other streams, such as deformed ones, over a mesh's range; a null normal, UV or colour
// stream falls back to the mesh's own. It does not bind anything, so the record's buffers must be
// bound already.
void KGLOpenGLVertexBuffer::GLResource::UploadVertexStreams(const MeshLayout &layout, const K3DFloatVector4 *pvVertex,
                                                            const K3DFloatVector4 *pvNormal,
                                                            const K2DFloatVector *pvUVMap, const Color3D *pColor)
{
    const Primitive *p = layout.pPrimitive;
    if (p == nullptr || layout.bRefused || pvVertex == nullptr)
        return;
    const uint32_t nVertices = std::min(p->nVertices, layout.nReservedVertices);
    const uint64_t V = nVertices, RV = layout.nReservedVertices;
    const K3DFloatVector4 *pN = pvNormal != nullptr ? pvNormal : p->pvNormal;
    const K2DFloatVector *pUV = pvUVMap != nullptr ? pvUVMap : p->pvUVMap;
    const Color3D *pC = pColor != nullptr ? pColor : p->pColor;
    if (IsInterleavedMesh(p))
    {
        // The interleaved form needs a whole record; the record is
        // interleaved here, so UploadInterleaved fills it.
        UploadInterleaved(layout.nVertexOffset, pvVertex, pN, pUV, pC, nVertices);
        return;
    }
    // One stream after another, each where the layout put it.
    uint64_t a = layout.nVertexOffset;
    BufferSubData(GL_ARRAY_BUFFER, a, 16 * V, pvVertex);
    // Steps by the reserved vertex count, not the one sent. With 100 reserved and 80 vertices now,
    // 1280 bytes of positions are written but the normals still start at 1600. Which streams take
    // room depends on the mesh, not on the arguments.
    a += 16 * RV;
    if (p->pvNormal != nullptr)
    {
        BufferSubData(GL_ARRAY_BUFFER, a, 16 * V, pN);
        a += 16 * RV;
    }
    if (p->pvUVMap != nullptr)
    {
        BufferSubData(GL_ARRAY_BUFFER, a, 8 * V, pUV);
        a += 8 * RV;
    }
    if (p->pColor != nullptr)
        BufferSubData(GL_ARRAY_BUFFER, a, 8 * V, pC);
}

//
// The vertex buffer
//

KGLOpenGLVertexBuffer::KGLOpenGLVertexBuffer(K3DRenderBuffer *pOwner)
    : m_pLock(new KSystem::KCriticalSection), m_pResources(nullptr), m_pOwner(pOwner), m_nAttributeBytes(0),
      m_nIndexBytes(0)
{}

KGLOpenGLVertexBuffer::~KGLOpenGLVertexBuffer()
{
    // The list is taken under the lock and deleted outside it, since each record calls into its
    // device and the global lock on the way out.
    GLResource *pHead;
    {
        KSystem::KCriticalSectionLock lock(m_pLock);
        pHead = m_pResources;
        m_pResources = nullptr;
    }
    delete pHead;
    DeleteDataTextures();
    delete m_pLock;
}

KGLOpenGLVertexBuffer *KGLOpenGLVertexBuffer::FindVertexBuffer(K3DVertexBufferInterface *pObject)
{
    K3DRenderBuffer *pBuffer = dynamic_cast<K3DRenderBuffer *>(pObject);
    if (pBuffer == nullptr)
        return nullptr;
    return static_cast<KGLOpenGLVertexBuffer *>(pBuffer->FindDeviceBufferOf(&KGLOpenGLVertexBuffer::m_RuntimeClass));
}

// Finds or creates the vertex buffer of a render buffer. The render buffer's lock covers both the
// search and the attachment, so two threads cannot each attach one.
KGLOpenGLVertexBuffer *KGLOpenGLVertexBuffer::GetVertexBuffer(K3DVertexBufferInterface *pObject)
{
    K3DRenderBuffer *pBuffer = dynamic_cast<K3DRenderBuffer *>(pObject);
    if (pBuffer == nullptr)
        return nullptr;
    KSystem::KCriticalSectionLock lock(&pBuffer->GetLock());
    KGLOpenGLVertexBuffer *pVertexBuffer = FindVertexBuffer(pBuffer);
    if (pVertexBuffer != nullptr)
        return pVertexBuffer;
    pVertexBuffer = new KGLOpenGLVertexBuffer(pBuffer);
    if (pVertexBuffer == nullptr)
        return nullptr;
    // Lays out the meshes that are already there. Later ones arrive through the flush notification
    // once the object is attached.
    pVertexBuffer->OnFlushBuffer(pBuffer);
    pBuffer->AttachDeviceBuffer(pVertexBuffer);
    return pVertexBuffer;
}

// Appends a range to a running total, used for data that arrives after the mesh was laid out. The
// sum is made in 64 bits so that it cannot wrap before the test. On failure total and offset stay
// as they were, and an offset of 0 goes on meaning that nothing is reserved.
bool KGLOpenGLVertexBuffer::Reserve(uint32_t &nTotal, uint64_t nBytes, uint32_t &nOffset)
{
    if ((uint64_t)nTotal + nBytes > MaxLayoutBytes)
        return false;
    nOffset = nTotal;
    nTotal = (uint32_t)(nTotal + nBytes);
    return true;
}

// Gives a mesh its places in the attribute and index buffers by moving the two running totals on.
// All sizes are summed and tested first, so a mesh that does not fit takes no space at all and is
// marked refused.
void KGLOpenGLVertexBuffer::AllocateMeshRanges(MeshLayout &layout)
{
    const Primitive *p = layout.pPrimitive;
    const uint64_t V = p->nVertices;
    uint64_t nAttributes = 0, nIndices = 0;
    nAttributes += p->pvVertex ? 16 * V : 0;
    nAttributes += p->pvNormal ? 16 * V : 0;
    nAttributes += p->pvUVMap ? 8 * V : 0;
    nAttributes += p->pColor ? 8 * V : 0;
    nAttributes += p->pvTangent ? 16 * V : 0;
    nAttributes += p->pvBinormal ? 16 * V : 0;
    nIndices += p->pIndexedList ? 4ull * p->nIndices : 0;
    uint64_t nSub[4] = {};
    for (uint32_t j = 0; j < 4; ++j)
        if (p->pSubIndexedList[j] != nullptr && p->pSubIndexedList[j] != p->pIndexedList)
            nSub[j] = 4ull * p->nSubIndices[j];
    uint64_t nMorph = 0, nBones = 0;
    if (!layout.bNoDeviceDeformation && !layout.bDataTexture)
    {
        // One target takes 80 bytes a vertex: 16 each for position, normal, tangent and binormal,
        // 8 each for UV and colour. Two targets of 1000 vertices take 160000 bytes. With a data
        // texture the targets and weights live there, and nothing is reserved here.
        nMorph = p->nTargets != 0 ? 80 * V * p->nTargets : 0;
        nBones = p->nWeightMaps != 0 ? 16 * V * WeightGroups(p) : 0;
    }
    const uint64_t nAllIndices = nIndices + nSub[0] + nSub[1] + nSub[2] + nSub[3];
    if ((uint64_t)m_nAttributeBytes + nAttributes + nMorph + nBones > MaxLayoutBytes ||
        (uint64_t)m_nIndexBytes + nAllIndices > MaxLayoutBytes)
    {
        KSystem::Trace("vertex buffer: a mesh of %u vertices and %u indices passes the buffer limit; not uploaded.\n",
                       p->nVertices, p->nIndices);
        layout.bRefused = 1;
        layout.bNoDeviceDeformation = 1;
        layout.bDataTexture = 0;
        return;
    }
    layout.nVertexOffset = m_nAttributeBytes;
    // The offsets array holds the main index list at 0, the four sub-lists at 1 to 4, morph
    // targets at 5 and bone weights at 6. LayoutDataTexture fills 7 to 18.
    layout.offsets[0] = m_nIndexBytes;
    m_nAttributeBytes += (uint32_t)nAttributes;
    m_nIndexBytes += (uint32_t)nIndices;
    // The reserved counts limit all later uploads. A mesh whose arrays grow afterwards is cut to
    // them, because the next mesh starts right behind.
    layout.nReservedVertices = p->nVertices;
    layout.nReservedIndices = p->pIndexedList ? p->nIndices : 0;
    for (uint32_t j = 0; j < 4; ++j)
        if (nSub[j] != 0)
        {
            layout.offsets[1 + j] = m_nIndexBytes;
            m_nIndexBytes += (uint32_t)nSub[j];
            layout.nReservedSubIndices[j] = p->nSubIndices[j];
        }
    if (nMorph != 0)
    {
        layout.offsets[5] = m_nAttributeBytes;
        m_nAttributeBytes += (uint32_t)nMorph;
        layout.nReservedTargets = p->nTargets;
    }
    if (nBones != 0)
    {
        layout.offsets[6] = m_nAttributeBytes;
        m_nAttributeBytes += (uint32_t)nBones;
        layout.nReservedWeightGroups = WeightGroups(p);
    }
}

// Plans the rows of a data texture: T blocks of target positions, T of target normals, weights,
// bone numbers and extended attributes, and below them the rows used per draw. It computes numbers
// only and creates no image.
void KGLOpenGLVertexBuffer::LayoutDataTexture(MeshLayout &layout, uint32_t nVertices, uint32_t nTargets,
                                              uint32_t nBones, uint32_t nExtendWidth)
{
    const uint64_t V = nVertices, T = nTargets, B = nBones;
    const uint64_t e = CeilDiv(nExtendWidth, 4);
    // Aims at a roughly square texture: the width is the square root of the texel count, raised to
    // three texels per bone and then to a power of two from 4 to 2048. For V = 1000, T = 2, B = 4
    // and no extended attributes that is 77, so W = 128 and R = 8 rows hold one value per vertex.
    const uint64_t s = (uint64_t)std::sqrt((double)(V * e + 2 * V * (T + 1)));
    const uint64_t W = std::min<uint64_t>(std::max<uint64_t>(NextPowerOf2(std::max(s, 3 * B)), 4), 2048);
    const uint64_t R = CeilDiv(V, W);
    // With the same numbers r = 32 + 16 + 0 + 1 = 49. The normals start at row 16, the weights at
    // 32, the bone numbers at 40 and the extended attributes at 48.
    const uint64_t r = 2 * T * R + 2 * R + CeilDiv(V * e, W) + 1;
    uint64_t H, first, c;
    if (B != 0)
    {
        H = NextPowerOf2(r + 17);
        first = r + 1;
        c = H - (r + 1);
        if (T != 0 && W / 2 < c)
        {
            // Rows r to first - 1 offer W / 2 places each, and c must not exceed their sum; k adds
            // such rows at the expense of c. In the example H = 128, first = 50 and c = 78, k
            // comes out as 0, and c is cut to the 64 places of the single row.
            const uint64_t k = (c - W / 2) / (W / 2 + 1);
            first += k;
            c -= k;
            if (W / 2 * (k + 1) <= c)
                c = W / 2 * (k + 1);
        }
    }
    else
    {
        H = NextPowerOf2(r + 1);
        first = r;
        // Without bones the rows from r on hold W / 2 places each. The example with B = 0 gives H
        // = 64 and c = 15 * 64 = 960.
        c = (H - r) * (W / 2);
    }
    // Values too large for 32 bits stop at the maximum instead of wrapping to a small number, so
    // the size test in LayOutDeviceDeformation still rejects them.
    auto clamp = [](uint64_t n) { return (uint32_t)std::min<uint64_t>(n, 0xFFFFFFFFu); };
    layout.offsets[7] = (uint32_t)W;
    layout.offsets[8] = clamp(H);
    layout.offsets[9] = 0;
    layout.offsets[10] = clamp(T * R);
    layout.offsets[11] = clamp(R);
    layout.offsets[12] = clamp(2 * T * R);
    layout.offsets[13] = clamp(2 * T * R + R);
    layout.offsets[14] = clamp(2 * T * R + 2 * R);
    layout.offsets[15] = (uint32_t)e;
    layout.offsets[16] = clamp(r);
    layout.offsets[17] = clamp(first);
    layout.offsets[18] = clamp(c);
}

// Lays out the meshes added since the last flush; those before nFirst keep their ranges and are
// not looked at again. A null or negative-type entry keeps a zeroed layout whose null pPrimitive
// makes the other methods pass over it.
void KGLOpenGLVertexBuffer::OnFlushBuffer(K3DVertexBufferInterface *pBuffer)
{
    const uint32_t nFirst = m_layouts.GetLength();
    const uint32_t nMeshes = m_pOwner != nullptr ? m_pOwner->GetMeshCount() : 0;
    if (nMeshes > nFirst && m_layouts.Resize(nMeshes) == 0 && m_dataTextures.Resize(nMeshes) == 0)
    {
        for (uint32_t i = nFirst; i < nMeshes; ++i)
        {
            MeshLayout &layout = m_layouts[i];
            std::memset(&layout, 0, sizeof(layout));
            Primitive *p = m_pOwner->GetEntryAt(i);
            if (p == nullptr || p->typePrimitive < 0)
                continue;
            uint32_t nRequest = 0x300;
            if (const K3DMaterial *pMaterial = p->pMaterial)
                if ((pMaterial->FaceAttribute().flagsShading & 0x8000) ||
                    (pMaterial->IsEnabledBackSurfaceAttribute() && (pMaterial->BackAttribute().flagsShading & 0x8000)))
                    nRequest = 0x700;
            // Must come before the ranges are counted: AllocateMeshRanges goes by which stream
            // pointers are set, so an array completed later would have no room.
            m_pOwner->CompleteVertexArrays(p, nRequest);
            layout.pPrimitive = p;
            layout.nFirstWeightedBone = FirstWeightedBone(p);
            const uint32_t B = p->nWeightMaps != 0 ? BoneCount(p) : 0;
            // Also before AllocateMeshRanges, which needs to know whether targets and weights go
            // to a data texture, to the attribute buffer or nowhere.
            if (g_glMultiVariantDraw && (B >= 1 || p->nTargets >= 1 || p->nExtendWidth != 0))
                LayOutDeviceDeformation(i, p->nVertices);
            AllocateMeshRanges(layout);
        }
        // Tells the records that exist already; one made later starts with all streams dirty.
        MarkDirty(nFirst, nMeshes, streamAll);
    }
    K3DVertexDeviceBufferInterface::OnFlushBuffer(pBuffer);
}

// Chooses between a data texture and deformation on the CPU for one mesh and replaces any texture
// it had. OnAllocateMorphing calls it again when the number of targets has grown.
void KGLOpenGLVertexBuffer::LayOutDeviceDeformation(uint32_t iMesh, uint32_t nVertices)
{
    MeshLayout &layout = m_layouts[iMesh];
    const Primitive *p = layout.pPrimitive;
    const uint32_t B = p->nWeightMaps != 0 ? BoneCount(p) : 0;
    layout.bDataTexture = 0;
    layout.bNoDeviceDeformation = 0;
    DropDataTexture(iMesh);
    // The weight rows have one four-part texel per vertex, room for four influences. A dense map
    // spends one on each bone and so ends at 4 bones; a sparse map may use many bones as long as
    // it has at most 4 influences.
    if (B > 4 && !(HasSparseMap(p) && p->nWeightMaps <= 4))
    {
        layout.bNoDeviceDeformation = 1;
        return;
    }
    LayoutDataTexture(layout, nVertices, p->nTargets, B, p->nExtendWidth);
    const uint64_t W = layout.offsets[7], H = layout.offsets[8];
    KGLImage *pImage = nullptr;
    // A palette row holds three texels a bone: a bone set wider than the
    // texture would run past its rows.
    if (W * H * 16 <= MaxLayoutBytes && H <= 0x7FFFFFFF && 3ull * B <= W)
    {
        pImage = new KGLImage;
        if (pImage != nullptr && pImage->CreateImage((int32_t)W, (int32_t)H, DataTextureFormat, 128, 0, 1, 0) != 0)
        {
            delete pImage;
            pImage = nullptr;
        }
    }
    if (pImage == nullptr)
    {
        KSystem::Trace("vertex buffer: no data texture of %ux%u; the mesh deforms on the CPU.\n", (uint32_t)W,
                       (uint32_t)H);
        layout.bNoDeviceDeformation = 1;
        return;
    }
    layout.bDataTexture = 1;
    // The rows were counted for these targets: later ones need a new layout.
    layout.nReservedTargets = p->nTargets;
    m_dataTextures[iMesh] = pImage;
}

// Notes which streams changed and uploads nothing: each context sends the data in its own next
// Update, where its buffers can be bound. The flags and counts are passed on to the base class.
void KGLOpenGLVertexBuffer::OnUpdateMesh(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, uint32_t nFlags,
                                         uint32_t nIndices, uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                         const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                         const Color3D *pColor, const uint32_t *pIndexedList)
{
    uint32_t nBits = StreamBit(pvVertex, streamPositions) | StreamBit(pvNormal, streamNormals) |
                     StreamBit(pvUVMap, streamUVMaps) | StreamBit(pColor, streamColors) |
                     StreamBit(pIndexedList, streamIndices);
    if (nBits != 0)
        MarkDirty(iMesh, iMesh + 1, nBits);
    K3DVertexDeviceBufferInterface::OnUpdateMesh(pBuffer, iMesh, nFlags, nIndices, nVertices, pvVertex, pvNormal,
                                                 pvUVMap, pColor, pIndexedList);
}

void KGLOpenGLVertexBuffer::OnUpdateSubIndexList(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, uint32_t iSubList,
                                                 uint32_t nValue, uint32_t nTriangles, const uint32_t *pIndexedList)
{
    if (iMesh < m_layouts.GetLength() && iSubList < 4)
    {
        MeshLayout &layout = m_layouts[iMesh];
        if (layout.offsets[1 + iSubList] == 0 && !layout.bRefused)
        {
            // A list that was absent at layout time gets its range at the end of the index buffer,
            // 12 bytes a triangle: 100 triangles take 1200 bytes and 300 indices. A range once
            // reserved keeps its size, and UploadMesh cuts a longer list to it.
            if (Reserve(m_nIndexBytes, 12ull * nTriangles, layout.offsets[1 + iSubList]))
                layout.nReservedSubIndices[iSubList] = (uint32_t)std::min<uint64_t>(3ull * nTriangles, 0xFFFFFFFFu);
            else
                KSystem::Trace("vertex buffer: a sub-index list of %u triangles passes the buffer limit.\n",
                               nTriangles);
        }
        MarkDirty(iMesh, iMesh + 1, streamSubIndices);
    }
    K3DVertexDeviceBufferInterface::OnUpdateSubIndexList(pBuffer, iMesh, iSubList, nValue, nTriangles, pIndexedList);
}

void KGLOpenGLVertexBuffer::OnSetExtendVertexAttribute(K3DVertexBufferInterface *pBuffer, uint32_t iMesh,
                                                       uint32_t nWidth, uint32_t nVertices, const uint32_t *pValues)
{
    MarkDirty(iMesh, iMesh + 1, streamExtend);
    K3DVertexDeviceBufferInterface::OnSetExtendVertexAttribute(pBuffer, iMesh, nWidth, nVertices, pValues);
}

void KGLOpenGLVertexBuffer::OnSetBoneWeightMap(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, uint32_t nCount,
                                               const float *const *ppWeights)
{
    if (iMesh < m_layouts.GetLength())
    {
        MeshLayout &layout = m_layouts[iMesh];
        // Space is added just for a mesh that deforms from the attribute buffer and has none yet.
        // A mesh with a data texture has its weight rows, and one deformed on the CPU needs none.
        // A map of 6 bones on 1000 vertices reserves 2 groups, 32000 bytes.
        if (layout.offsets[6] == 0 && !layout.bRefused && !layout.bDataTexture && !layout.bNoDeviceDeformation &&
            layout.pPrimitive != nullptr)
        {
            const uint32_t nGroups = (uint32_t)CeilDiv(nCount, 4);
            if (Reserve(m_nAttributeBytes, 16ull * layout.pPrimitive->nVertices * nGroups, layout.offsets[6]))
                layout.nReservedWeightGroups = nGroups;
            else
                KSystem::Trace("vertex buffer: a bone-weight map of %u bones passes the buffer limit.\n", nCount);
        }
        // The first bone in use may change with every new map, so it is searched again even when
        // the range stays.
        layout.nFirstWeightedBone = FirstWeightedBone(layout.pPrimitive);
        MarkDirty(iMesh, iMesh + 1, streamBoneWeights);
    }
    K3DVertexDeviceBufferInterface::OnSetBoneWeightMap(pBuffer, iMesh, nCount, ppWeights);
}

void KGLOpenGLVertexBuffer::OnAllocateMorphing(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, uint32_t nTargets)
{
    if (iMesh < m_layouts.GetLength())
    {
        MeshLayout &layout = m_layouts[iMesh];
        uint32_t nBits = 0xF0;
        if (layout.offsets[5] == 0 && !layout.bRefused && !layout.bDataTexture && !layout.bNoDeviceDeformation &&
            layout.pPrimitive != nullptr)
        {
            if (Reserve(m_nAttributeBytes, 80ull * layout.pPrimitive->nVertices * nTargets, layout.offsets[5]))
                layout.nReservedTargets = nTargets;
            else
                KSystem::Trace("vertex buffer: %u morph targets pass the buffer limit.\n", nTargets);
        }
        else if (layout.bDataTexture && layout.pPrimitive != nullptr &&
                 layout.pPrimitive->nTargets > layout.nReservedTargets)
        {
            // The data texture has rows for fewer targets: a new one is laid
            // out and written whole.
            LayOutDeviceDeformation(iMesh, layout.nReservedVertices);
            // This is the mask UploadMesh tests before it writes a data texture, so every part of
            // the new, still empty texture gets filled.
            nBits = 0x60F0;
        }
        MarkDirty(iMesh, iMesh + 1, nBits);
    }
    K3DVertexDeviceBufferInterface::OnAllocateMorphing(pBuffer, iMesh, nTargets);
}

void KGLOpenGLVertexBuffer::OnSetMorphingTargetMesh(K3DVertexBufferInterface *pBuffer, uint32_t iMesh, uint32_t iTarget,
                                                    uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                    const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                                    const Color3D *pColor)
{
    const uint32_t nBits = StreamBit(pvVertex, streamMorphPositions) | StreamBit(pvNormal, streamMorphNormals) |
                           StreamBit(pvUVMap, streamMorphUVMaps) | StreamBit(pColor, streamMorphColors);
    if (nBits != 0)
        MarkDirty(iMesh, iMesh + 1, nBits);
    K3DVertexDeviceBufferInterface::OnSetMorphingTargetMesh(pBuffer, iMesh, iTarget, nVertices, pvVertex, pvNormal,
                                                            pvUVMap, pColor);
}

// Forgets the layout of all meshes. The GL records go as well unless the owner asks to keep them;
// kept buffers retain their capacity, and AllocateBuffers enlarges them only if the next layout
// needs more.
void KGLOpenGLVertexBuffer::OnReleaseBuffer(K3DVertexBufferInterface *pBuffer)
{
    if (m_pOwner == nullptr || (m_pOwner->GetBufferControlFlags() & bufferKeepDeviceBuffer) == 0)
    {
        GLResource *pHead;
        {
            KSystem::KCriticalSectionLock lock(m_pLock);
            pHead = m_pResources;
            m_pResources = nullptr;
        }
        delete pHead;
    }
    m_layouts.RemoveAll();
    DeleteDataTextures();
    // With the totals back at 0 the next flush lays the meshes out from the start of both buffers.
    m_nAttributeBytes = 0;
    m_nIndexBytes = 0;
    K3DVertexDeviceBufferInterface::OnReleaseBuffer(pBuffer);
}

void KGLOpenGLVertexBuffer::DropDataTexture(uint32_t iMesh)
{
    if (iMesh < m_dataTextures.GetLength())
    {
        delete m_dataTextures[iMesh];
        m_dataTextures[iMesh] = nullptr;
    }
}

void KGLOpenGLVertexBuffer::DeleteDataTextures()
{
    for (uint32_t i = 0; i < m_dataTextures.GetLength(); ++i)
        delete m_dataTextures[i];
    m_dataTextures.RemoveAll();
}

// Merges a change into the record of every context. A record holds one range and one set of bits,
// so marks on mesh 2 for positions and mesh 7 for colours make meshes 2 to 7 send both. That can
// be more than needed but not less. iEnd is one past the last mesh.
void KGLOpenGLVertexBuffer::MarkDirty(uint32_t iFirst, uint32_t iEnd, uint32_t nBits)
{
    KSystem::KCriticalSectionLock lock(m_pLock);
    for (GLResource *p = m_pResources; p != nullptr; p = p->m_pNext)
    {
        // A clean record still holds the range of its last upload, so the new range replaces it
        // instead of being joined to it.
        if (p->m_nDirtyStreams == 0)
        {
            p->m_nDirtyStreams = nBits;
            p->m_nDirtyFirst = iFirst;
            p->m_nDirtyEnd = iEnd;
        }
        else
        {
            p->m_nDirtyStreams |= nBits;
            p->m_nDirtyFirst = std::min(p->m_nDirtyFirst, iFirst);
            p->m_nDirtyEnd = std::max(p->m_nDirtyEnd, iEnd);
        }
    }
}

const KGLOpenGLVertexBuffer::MeshLayout *KGLOpenGLVertexBuffer::GetMeshLayout(uint32_t iMesh)
{
    // Meshes added since the last flush have no layout yet; the flush makes it. The pointer
    // returned points into m_layouts and must not be kept over a flush or a release.
    if (m_pOwner != nullptr && m_pOwner->GetMeshCount() > m_layouts.GetLength())
        m_pOwner->Flush();
    return iMesh < m_layouts.GetLength() ? &m_layouts[iMesh] : nullptr;
}

KGLImage *KGLOpenGLVertexBuffer::GetDataTexture(uint32_t iMesh)
{
    if (m_pOwner != nullptr && m_pOwner->GetMeshCount() > m_layouts.GetLength())
        m_pOwner->Flush();
    return iMesh < m_dataTextures.GetLength() ? m_dataTextures[iMesh] : nullptr;
}

// Finds or creates the record of a context. Update calls it with m_pLock held, so that lock has to
// admit the same thread twice.
KGLOpenGLVertexBuffer::GLResource *KGLOpenGLVertexBuffer::GetResource(KGLOpenGLContext *pContext)
{
    if (pContext == nullptr)
        return nullptr;
    KSystem::KCriticalSectionLock lock(m_pLock);
    // Records whose device was released are removed here; the delete follows their chain, and a
    // null result is harmless.
    delete kglTakeReleasedRecords(m_pResources);
    GLResource *pResource = kglFindResourceRecord(m_pResources, pContext);
    if (pResource != nullptr)
        return pResource;
    pResource = new GLResource(this);
    if (pResource == nullptr)
        return nullptr;
    // Together with the constructor's streamAll this makes the first Update of the new record send
    // every mesh.
    pResource->m_nDirtyEnd = m_pOwner != nullptr ? m_pOwner->GetMeshCount() : 0;
    pResource->m_bInterleaved =
        pContext->HasMultiVariantDraw() && (m_pOwner == nullptr || (m_pOwner->GetBufferControlFlags() & 0x4) == 0);
    // Contexts without 32-bit element indices get 16-bit ones, which UploadIndices converts to.
    if (!pContext->HasElementIndexUint())
        pResource->m_indexType = GL_UNSIGNED_SHORT;
    kglAppendResourceRecord(m_pResources, pResource);
    {
        KGLGlobalLock global;
        pResource->m_refContext.SetReference(pContext);
    }
    // From here on the context tells the record when it is released, which calls OnReleaseDevice.
    pContext->AddNotify(pResource);
    return pResource;
}

void KGLOpenGLVertexBuffer::ReleaseResource(GLResource *pResource)
{
    if (pResource == nullptr)
        return;
    {
        KSystem::KCriticalSectionLock lock(m_pLock);
        // A record not in the list is left alone, so one that was already taken out is not deleted
        // twice. Unlinking also keeps the destructor from following the chain into live records.
        if (!kglUnlinkResourceRecord(m_pResources, pResource))
            return;
    }
    delete pResource;
}

// Brings the buffers of one context up to date and returns its record. The context must be current
// on the calling thread, since the GL calls go to whichever is. The order matters: flush for the
// layout, take the dirty state, size the buffers, then send.
KGLOpenGLVertexBuffer::GLResource *KGLOpenGLVertexBuffer::Update(KGLOpenGLContext *pContext)
{
    if (pContext == nullptr)
        return nullptr;
    if (m_pOwner != nullptr)
        m_pOwner->Flush();
    uint32_t nBits, iFirst, iEnd;
    GLResource *pRecord;
    {
        KSystem::KCriticalSectionLock lock(m_pLock);
        pRecord = GetResource(pContext);
        if (pRecord == nullptr || pRecord->m_nDirtyStreams == 0)
            return pRecord;
        nBits = pRecord->m_nDirtyStreams;
        iFirst = pRecord->m_nDirtyFirst;
        iEnd = pRecord->m_nDirtyEnd;
        // Copied and cleared under the lock before the upload starts, so a change marked while the
        // data is on its way stays marked for the next Update.
        pRecord->m_nDirtyStreams = 0;
    }
    // A data texture taller than this context can hold sends the mesh to
    // deformation on the CPU.
    const uint32_t nMaxHeight = (uint32_t)std::max(pContext->GetMaxTextureSize(), 0);
    // The layout is shared by all contexts, so the mesh goes to the CPU for the others as well. A
    // reported maximum of 0 is treated as unknown and skips the test.
    for (uint32_t i = 0; i < m_layouts.GetLength(); ++i)
        if (m_layouts[i].bDataTexture && nMaxHeight != 0 && m_layouts[i].offsets[8] > nMaxHeight)
        {
            KSystem::Trace("vertex buffer: a data texture of height %u passes the limit %u; the mesh deforms on the "
                           "CPU.\n",
                           m_layouts[i].offsets[8], nMaxHeight);
            m_layouts[i].bDataTexture = 0;
            m_layouts[i].bNoDeviceDeformation = 1;
            DropDataTexture(i);
        }
    // New storage is empty, so the noted range and bits no longer suffice and everything is sent
    // again.
    if (pRecord->AllocateBuffers(m_nAttributeBytes, m_nIndexBytes))
    {
        iFirst = 0;
        iEnd = m_layouts.GetLength();
        nBits = streamAll;
    }
    // The range may have been noted when there were more meshes than the layout has now.
    iEnd = std::min(iEnd, m_layouts.GetLength());
    pRecord->BindBuffers();
    for (uint32_t i = iFirst; i < iEnd; ++i)
    {
        MeshLayout &layout = m_layouts[i];
        if (layout.pPrimitive == nullptr || layout.bRefused)
            continue;
        KGLImage *pTexture = layout.bDataTexture ? m_dataTextures[i] : nullptr;
        UploadMesh(*pRecord, pContext, pTexture, layout, nBits);
        // The mesh's own arrays are back in place of deformed ones.
        if ((nBits & 0xF) == 0xF)
            pRecord->SetMeshDeformed(i, false);
        // Commits after UploadMesh has written the pixels, so the texture goes up with the new
        // rows.
        if (pTexture != nullptr)
            pContext->CommitImage(pTexture, 0);
        pRecord->MarkMeshVertexArrays(i);
    }
    pRecord->UnbindBuffers();
    // Both targets are unbound now, whichever vertex buffer the context
    // recorded as bound: the next draw binds its buffers again.
    KGLOpenGLRenderState &state = pContext->GetRenderState();
    state.vertexBufferBound = 0;
    state.pBoundVertexBuffer = nullptr;
    return pRecord;
}

// The offset is in bytes and counts 4 per index as the layout reserved them. 16-bit indices start
// at the same place and fill the first half of the range.
void KGLOpenGLVertexBuffer::UploadIndices(GLResource &record, uint32_t nOffset, const uint32_t *pIndices,
                                          uint32_t nCount)
{
    if (pIndices == nullptr || nCount == 0)
        return;
    if (record.m_indexType != GL_UNSIGNED_SHORT)
    {
        BufferSubData(GL_ELEMENT_ARRAY_BUFFER, nOffset, 4ull * nCount, pIndices);
        return;
    }
    uint16_t *p = record.m_indexScratch.EnsureLength(nCount);
    if (p == nullptr)
        return;
    // Without 32-bit indices each keeps its low 16 bits.
    for (uint32_t i = 0; i < nCount; ++i)
        p[i] = (uint16_t)pIndices[i];
    BufferSubData(GL_ELEMENT_ARRAY_BUFFER, nOffset, 2ull * nCount, p);
}

// Sends the marked streams of one mesh into the bound buffers. It walks the ranges in the order
// AllocateMeshRanges counted them, and a changed order in one place needs the same change in the
// other.
void KGLOpenGLVertexBuffer::UploadMesh(GLResource &record, KGLOpenGLContext *pContext, KGLImage *pTexture,
                                       MeshLayout &layout, uint32_t nBits)
{
    const Primitive *p = layout.pPrimitive;
    // The ranges were reserved for the counts at layout time: more would
    // overwrite the next mesh.
    const uint32_t nVertices = std::min(p->nVertices, layout.nReservedVertices);
    const uint64_t V = nVertices, RV = layout.nReservedVertices;
    pContext->GetCurrentStatistics().transmittedVertices += (int32_t)nVertices;
    uint64_t a = layout.nVertexOffset;
    if (record.IsInterleavedMesh(p))
    {
        if (nBits & 0xF)
            record.UploadInterleaved((uint32_t)a, p->pvVertex, p->pvNormal, p->pvUVMap, p->pColor, nVertices);
        // Tangents and binormals follow the 40-byte records directly. That is at or before the
        // place they would have after separate streams, so they stay inside the reserved range.
        a += InterleavedVertexSize * RV;
    }
    else
    {
        struct Stream
        {
            const void *pData;
            uint32_t nSize;
            uint32_t nBit;
        } streams[4] = {{p->pvVertex, 16, streamPositions},
                        {p->pvNormal, 16, streamNormals},
                        {p->pvUVMap, 8, streamUVMaps},
                        {p->pColor, 8, streamColors}};
        for (const Stream &s : streams)
            if (s.pData != nullptr)
            {
                if (nBits & s.nBit)
                    BufferSubData(GL_ARRAY_BUFFER, a, s.nSize * V, s.pData);
                // The offset moves on for a stream that exists even when it is not sent; otherwise
                // a change of colours alone would be written over the positions.
                a += s.nSize * RV;
            }
    }
    const void *mapping[2] = {p->pvTangent, p->pvBinormal};
    for (const void *pData : mapping)
        if (pData != nullptr)
        {
            // Tangents and binormals have no bit of their own and go up with the positions and UV
            // maps, from which they are derived.
            if (nBits & (streamPositions | streamUVMaps))
                BufferSubData(GL_ARRAY_BUFFER, a, 16 * V, pData);
            a += 16 * RV;
        }
    if (pTexture != nullptr)
    {
        if (nBits & 0x60F0)
        {
            KGLImageInfo info;
            // Locks rows 0 to r - 1, the part that belongs to the mesh. The rows below, used per
            // draw, are left alone.
            const KGLImageRect rect(0, 0, (int32_t)layout.offsets[7], (int32_t)layout.offsets[16]);
            uint8_t *pPixels = pTexture->LockBuffer(&info, lockWrite, &rect);
            if (pPixels != nullptr)
            {
                WriteDataTexture(pPixels, info.pitchLine, layout, nBits);
                pTexture->UnlockBuffer(lockWrite);
            }
        }
    }
    else if (!layout.bNoDeviceDeformation)
    {
        if (layout.offsets[5] != 0 && p->pTargetVertex != nullptr)
        {
            const uint32_t nTargets = std::min(p->nTargets, layout.nReservedTargets);
            for (uint32_t i = 0; i < nTargets; ++i)
            {
                const uint64_t b = layout.offsets[5] + 80 * RV * i;
                // The source arrays are packed by the mesh's present vertex count, the buffer by
                // the reserved one. With 120 vertices now and 100 reserved, target 1 is read from
                // element 120 and written 8000 bytes into the range.
                const uint64_t o = (uint64_t)i * p->nVertices;
                if (nBits & streamMorphPositions)
                    BufferSubData(GL_ARRAY_BUFFER, b, 16 * V, p->pTargetVertex + o);
                if ((nBits & streamMorphNormals) && p->pTargetNormal)
                    BufferSubData(GL_ARRAY_BUFFER, b + 16 * RV, 16 * V, p->pTargetNormal + o);
                if ((nBits & streamMorphUVMaps) && p->pTargetUVMap)
                    BufferSubData(GL_ARRAY_BUFFER, b + 32 * RV, 8 * V, p->pTargetUVMap + o);
                if ((nBits & streamMorphColors) && p->pTargetColor)
                    BufferSubData(GL_ARRAY_BUFFER, b + 40 * RV, 8 * V, p->pTargetColor + o);
                if (nBits & (streamMorphPositions | streamMorphUVMaps))
                {
                    if (p->pTargetTangent)
                        BufferSubData(GL_ARRAY_BUFFER, b + 48 * RV, 16 * V, p->pTargetTangent + o);
                    if (p->pTargetBinormal)
                        BufferSubData(GL_ARRAY_BUFFER, b + 64 * RV, 16 * V, p->pTargetBinormal + o);
                }
            }
        }
        if (layout.offsets[6] != 0 && p->nWeightMaps != 0 && p->pWeights != nullptr && (nBits & streamBoneWeights))
        {
            const uint32_t nGroups = std::min((uint32_t)CeilDiv(p->nWeightMaps, 4), layout.nReservedWeightGroups);
            float *w = record.m_weightScratch.EnsureLength(nVertices * 4);
            if (w != nullptr)
                for (uint32_t g = 0; g < nGroups; ++g)
                {
                    for (uint32_t v = 0; v < nVertices; ++v)
                        for (uint32_t k = 0; k < 4; ++k)
                        {
                            const uint32_t j = 4 * g + k;
                            // Turns rows of one bone over all vertices into vectors of four bones
                            // per vertex. With 6 weight rows, group 1 takes rows 4 and 5 and fills
                            // its last two places with 0.
                            w[4 * v + k] = j < p->nWeightMaps ? p->pWeights[(size_t)j * p->nVertices + v] : 0.0f;
                        }
                    BufferSubData(GL_ARRAY_BUFFER, layout.offsets[6] + 16 * RV * g, 16 * V, w);
                }
        }
    }
    if (nBits & streamIndices)
        UploadIndices(record, layout.offsets[0], p->pIndexedList, std::min(p->nIndices, layout.nReservedIndices));
    if (nBits & streamSubIndices)
        for (uint32_t j = 0; j < 4; ++j)
            if (layout.offsets[1 + j] != 0 && p->pSubIndexedList[j] != nullptr)
                UploadIndices(record, layout.offsets[1 + j], p->pSubIndexedList[j],
                              std::min(p->nSubIndices[j], layout.nReservedSubIndices[j]));
}

// Fills the rows planned by LayoutDataTexture for the marked streams. pPixels must be the start of
// row 0, with nPitch bytes from row to row, which may exceed 16 * W.
void KGLOpenGLVertexBuffer::WriteDataTexture(uint8_t *pPixels, int32_t nPitch, const MeshLayout &layout, uint32_t nBits)
{
    const Primitive *p = layout.pPrimitive;
    // The rows hold the vertices and targets the layout was made for.
    const uint32_t V = std::min(p->nVertices, layout.nReservedVertices), W = layout.offsets[7];
    const uint32_t T = std::min(p->nTargets, layout.nReservedTargets);
    // Address of element i in a block that begins at nRow; a texel is four floats, 16 bytes. With
    // W = 128 element 300 lies two rows down at x = 44.
    auto texel = [&](uint32_t nRow, uint64_t i) -> float * {
        const uint64_t y = nRow + i / W, x = i % W;
        return reinterpret_cast<float *>(pPixels + (int64_t)y * nPitch + x * 16);
    };
    // Morph deltas from the base, times the per-vertex weights when given.
    for (uint32_t t = 0; t < T; ++t)
    {
        const bool bWeights =
            p->pTargetWeightFlags != nullptr && p->pTargetWeightFlags[t] != 0 && p->pTargetVertexWeights != nullptr;
        const size_t o = (size_t)t * p->nVertices;
        struct Kind
        {
            uint32_t nBit;
            const K3DFloatVector4 *pTarget;
            const K3DFloatVector4 *pBase;
            uint32_t nRow;
        } kinds[2] = {
            {streamMorphPositions, p->pTargetVertex, p->pvVertex, layout.offsets[9] + t * layout.offsets[11]},
            {streamMorphNormals, p->pTargetNormal, p->pvNormal, layout.offsets[10] + t * layout.offsets[11]},
        };
        for (const Kind &k : kinds)
        {
            if ((nBits & k.nBit) == 0 || k.pTarget == nullptr || k.pBase == nullptr)
                continue;
            for (uint32_t v = 0; v < V; ++v)
            {
                // Stores the difference to the base, so a target of weight 0 adds nothing. A base
                // x of 1, a target x of 1.5 and a vertex weight of 0.5 store 0.25.
                const float f = bWeights ? p->pTargetVertexWeights[o + v] : 1.0f;
                float *d = texel(k.nRow, v);
                d[0] = (k.pTarget[o + v].x - k.pBase[v].x) * f;
                d[1] = (k.pTarget[o + v].y - k.pBase[v].y) * f;
                d[2] = (k.pTarget[o + v].z - k.pBase[v].z) * f;
                d[3] = 0;
            }
        }
    }
    if ((nBits & streamBoneWeights) && p->nWeightMaps != 0 && p->pWeights != nullptr)
    {
        const bool bSparse = HasSparseMap(p);
        for (uint32_t v = 0; v < V; ++v)
        {
            float *w = texel(layout.offsets[12], v);
            float *b = texel(layout.offsets[13], v);
            for (uint32_t j = 0; j < 4; ++j)
            {
                const bool bHas = j < p->nWeightMaps;
                if (bHas)
                    std::memcpy(&w[j], &p->pWeights[(size_t)j * p->nVertices + v], 4);
                else
                    w[j] = 0;
                // Bone numbers are written as floats because the texture holds floats. A dense map
                // uses the row number j itself. Unused places get j as well, with a weight of 0
                // that cancels them.
                b[j] = bHas && bSparse ? (float)p->pJoints[(size_t)j * p->nVertices + v] : (float)j;
            }
        }
    }
    if ((nBits & streamExtend) && p->nExtendWidth != 0 && p->pExtendAttribute != nullptr)
    {
        const uint32_t e = layout.offsets[15], X = p->nExtendWidth;
        for (uint32_t v = 0; v < V; ++v)
            for (uint32_t k = 0; k < e; ++k)
            {
                float *d = texel(layout.offsets[14], (uint64_t)v * e + k);
                for (uint32_t c = 0; c < 4; ++c)
                {
                    const uint32_t x = 4 * k + c;
                    // The values are copied bit for bit. A width of 6 takes two texels a vertex,
                    // so vertex 3 starts at texel 6, and the last two parts of its second texel
                    // are 0.
                    if (x < X)
                        std::memcpy(&d[c], &p->pExtendAttribute[(size_t)v * X + x], 4);
                    else
                        d[c] = 0;
                }
            }
    }
}

// Calls pfnSource with 0, 1, 2 and so on until it returns false and keeps the four largest weights
// in falling order. out gets the weights in 0 to 3 and their bones in 4 to 7, with 0 in places
// left over. The weights are not scaled to a sum of 1.
void KGLOpenGLVertexBuffer::PickFourStrongest(InfluenceSource pfnSource, void *pContext, float out[8])
{
    float w[4] = {0, 0, 0, 0};
    int32_t b[4] = {0, 0, 0, 0};
    uint32_t n = 0;
    float fpWeight;
    int32_t iBone;
    for (uint32_t i = 0; pfnSource(pContext, i, fpWeight, iBone); ++i)
    {
        if (iBone < 0)
            continue;
        uint32_t k = n < 4 ? n : 4;
        // Walks up from the end to the place of the new weight; equal weights stay behind the
        // earlier ones. Given 0.1, 0.5, 0.2, 0.3 the list is 0.5 0.3 0.2 0.1, and a fifth weight
        // of 0.15 stops at place 3 and pushes out 0.1.
        while (k > 0 && fpWeight > w[k - 1])
            --k;
        if (k >= 4)
            continue;
        for (uint32_t m = 3; m > k; --m)
        {
            w[m] = w[m - 1];
            b[m] = b[m - 1];
        }
        w[k] = fpWeight;
        b[k] = iBone;
        if (n < 4)
            ++n;
    }
    for (uint32_t k = 0; k < 4; ++k)
    {
        out[k] = k < n ? w[k] : 0.0f;
        out[4 + k] = k < n ? (float)b[k] : 0.0f;
    }
}

} // namespace KovaraGL
