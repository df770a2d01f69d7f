/*
 * Draws a grid of 3D vertices as a lit mesh beneath the sprite's children. SetSize, SetDivision,
 * SetVertices and SetLightDirection fill the grid state, Draw turns it into triangles through
 * BuildMesh, and PaintChildren renders the finished vertex buffer with its own camera and light
 * before handing over to the base class. The vertex array and the two divisions must agree on a
 * count of (cols + 1) × (rows + 1), and BuildMesh and LoadObject both test for it. Set the size
 * before the divisions, since SetDivision spaces new vertices by the size stored at that moment.
 */
#include "common/kovaraglx/sprite/kglx_sprite_mesh_highlight.h"

#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "threed/model/k3d_surface_attribute.h"

#include <cstring>

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSpriteMeshHighlight, KovaraGL::KGLSprite)

namespace KovaraGL {

namespace {

// Width, height, cols, rows, the light direction and the vertex count.
constexpr uint32_t kGridHeaderBytes = 32;
constexpr uint32_t kVertexBytes = 16;
// Vertices read per stream call while loading.
constexpr uint32_t kVertexChunk = 256;

// Copies the stored bits unchanged, so negative zero and NaN payloads reach the saved body as they
// are. 1.0f gives 0x3F800000.
uint32_t FloatBits(const float &f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// Into the caller's float: a float returned by value may pass the x87
// stack, which would quiet a signalling NaN of the stored bits.
void GetFloat(float &f, const uint8_t *p)
{
    const uint32_t bits = SavedBody::GetWord(p);
    std::memcpy(&f, &bits, sizeof(f));
}

// Bounds the division before it is used in arithmetic: -3 becomes 0 and 5000 becomes 1024, so
// adding one and multiplying the two counts cannot overflow.
int32_t HeldDivision(int32_t n)
{
    return n < 0 ? 0 : n > KGLSpriteMeshHighlight::maxDivision ? KGLSpriteMeshHighlight::maxDivision : n;
}

} // namespace

NSLObject *KGLSpriteMeshHighlight::CreateObject()
{
    return new KGLSpriteMeshHighlight;
}

KGLSpriteMeshHighlight::KGLSpriteMeshHighlight()
    : m_nWidth(0), m_nHeight(0), m_nColumns(0), m_nRows(0), m_lightDirection{1.0f, 1.0f, 1.0f}
{
    SetupMaterial(shadingMethodPhong);
}

// The vertex buffer starts fresh, so a copy has no mesh to paint until its own Draw has run, even
// though its vertices are already in place.
KGLSpriteMeshHighlight::KGLSpriteMeshHighlight(const KGLSpriteMeshHighlight &sprite)
    : KGLSprite(), m_vertices(sprite.m_vertices), m_nWidth(sprite.m_nWidth), m_nHeight(sprite.m_nHeight),
      m_nColumns(sprite.m_nColumns),
      m_nRows(sprite.m_nRows), m_lightDirection{sprite.m_lightDirection[0], sprite.m_lightDirection[1],
                                                sprite.m_lightDirection[2]}
{
    SetupMaterial(shadingMethodGouraud);
}

KGLSpriteMeshHighlight::~KGLSpriteMeshHighlight() {}

KGLObject *KGLSpriteMeshHighlight::Duplicate()
{
    return new KGLSpriteMeshHighlight(*this);
}

// The caller passes the shading method alone; the no-z-buffer flag is added here for both
// constructors. PaintChildren also sets the Phong method on the context while the mesh is
// rendered.
void KGLSpriteMeshHighlight::SetupMaterial(uint64_t nShadingMethod)
{
    K3DSurfaceAttribute attribute;
    attribute.flagsShading = nShadingMethod | shadingNoZBuffer;
    attribute.colorBase = Color3D(0xFFFFFF, 0);
    attribute.nAmbient = 256;
    attribute.nDiffusion = 0;
    attribute.nSpecular = 256;
    attribute.nSpecularSize = 64;
    attribute.nTransparency = 0;
    attribute.nDeepness = 0;
    attribute.nReflection = 0;
    attribute.fpRefraction = 0.0f;
    m_material.SetSurfaceAttribute(attribute);
    m_material.NotifyModified();
}

// The largest grid has 1025 × 1025 = 1,050,625 vertices, well inside 32 bits. A grid of 0 × 0
// cells still counts one vertex, so a new sprite with an empty array does not match and builds no
// mesh.
uint32_t KGLSpriteMeshHighlight::GetGridVertexCount() const
{
    return (uint32_t)(m_nColumns + 1) * (uint32_t)(m_nRows + 1);
}

void KGLSpriteMeshHighlight::SetDivision(int32_t nColumns, int32_t nRows)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_nColumns = HeldDivision(nColumns);
    m_nRows = HeldDivision(nRows);
    // Vertices are kept by array index, not by place in the grid. Going from 2 × 2 to 3 × 2 cells
    // keeps entries 0 to 8 and fills 9 to 11; entry 9 then falls at column 9 % 4 = 1, row 9 / 4 =
    // 2.
    const uint32_t nKept = m_vertices.GetLength();
    const uint32_t nNeeded = GetGridVertexCount();
    if (m_vertices.Resize(nNeeded) != 0)
    {
        // Without room the grid is emptied: Draw then builds nothing rather
        // than read past a short array.
        m_vertices.RemoveAll();
        return;
    }
    // A direction without cells gets a step of 0, which avoids a division by zero. Width 300 over
    // 3 columns gives a step of 100, so column 2 starts at x = 200.
    const float sx = m_nColumns != 0 ? (float)m_nWidth / (float)m_nColumns : 0.0f;
    const float sy = m_nRows != 0 ? (float)m_nHeight / (float)m_nRows : 0.0f;
    K3DFloatVector4 *p = m_vertices.GetBuffer();
    for (uint32_t i = nKept; i < nNeeded; ++i)
    {
        const uint32_t k = i % (uint32_t)(m_nColumns + 1), j = i / (uint32_t)(m_nColumns + 1);
        p[i].x = sx * (float)k;
        p[i].y = sy * (float)j;
        p[i].z = 0.0f;
        p[i].w = 0.0f;
    }
}

void KGLSpriteMeshHighlight::GetDivision(int32_t *pColumns, int32_t *pRows) const
{
    if (pColumns != nullptr)
        *pColumns = m_nColumns;
    if (pRows != nullptr)
        *pRows = m_nRows;
}

void KGLSpriteMeshHighlight::SetSize(int32_t nWidth, int32_t nHeight)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    // The vertices are not rescaled when the size changes. A buffer that already fits is left in
    // place, so repeating the same size neither replaces it nor sets its fill again.
    if (Buffer *pBuffer = GetBuffer())
    {
        KGLImageInfo info;
        if (pBuffer->GetImage().GetImageInfo(&info) == 0 && info.width == nWidth && info.height == nHeight)
            return;
    }
    CreateBuffer(nWidth, nHeight, formatABGR, 32, 0, false, false, 1);
    SetFillBackColor(0, false);
}

void KGLSpriteMeshHighlight::GetSize(int32_t *pWidth, int32_t *pHeight) const
{
    if (pWidth != nullptr)
        *pWidth = m_nWidth;
    if (pHeight != nullptr)
        *pHeight = m_nHeight;
}

void KGLSpriteMeshHighlight::SetVertices(const K3DFloatVector4 *pVertices)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // The count comes from the current divisions, so SetDivision must come first and the array
    // passed in must hold at least that many vertices. On null or a failed resize nothing is
    // copied.
    const uint32_t n = GetGridVertexCount();
    if (pVertices == nullptr || m_vertices.Resize(n) != 0)
        return;
    std::memmove(m_vertices.GetBuffer(), pVertices, n * sizeof(K3DFloatVector4));
}

void KGLSpriteMeshHighlight::SetLightDirection(float x, float y, float z)
{
    // Stored as given, without normalising, and read at the next PaintChildren; the mesh needs no
    // rebuild for it.
    m_lightDirection[0] = x;
    m_lightDirection[1] = y;
    m_lightDirection[2] = z;
}

void KGLSpriteMeshHighlight::BuildMesh()
{
    // Cleared before the count is tested, so a grid that does not match leaves an empty buffer
    // instead of the mesh of an earlier grid.
    m_vertexBuffer.ClearBuffer();
    if (m_vertices.GetLength() != GetGridVertexCount())
        return;
    m_shaper.AddGridMesh(&m_vertexBuffer, &m_material, 0, (uint32_t)m_nColumns, (uint32_t)m_nRows,
                         m_vertices.GetBuffer(), nullptr, nullptr, nullptr);
}

void KGLSpriteMeshHighlight::Draw(int nView)
{
    KGLSprite::Draw(nView);
    BuildMesh();
}

void KGLSpriteMeshHighlight::PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView)
{
    if (K3DRenderContextInterface *pRender = KSystem::TypedCast<K3DRenderContextInterface>(pContext))
    {
        K3DRenderBufferInterface *pFace = pRender;
        pFace->SetMatrixTransformation(K3DMatrix(K3DVector(1.0, 1.0, 1.0)), K3DVector(), nullptr, 0);

        // The camera stands s away from the plane z = 0 and the projection distance is also s, so
        // that plane is shown at scale 1. For 300 × 100, s is 400: a vertex at depth 100 is scaled
        // by 400 / 500 = 0.8, and the clip range of 100 to 800 admits depths from -300 to 400.
        const float cx = (float)m_nWidth * 0.5f, cy = (float)m_nHeight * 0.5f;
        const float s = (float)(m_nWidth + m_nHeight);
        pRender->SetProjectionScreen(K3DFloatVector(cx, cy, s), 1.0, 1.0);
        pRender->SetZClipRange(s * 0.25f, s * 2.0f);
        pRender->SetCameraLookAt(K3DVector(cx, cy, 0.0), K3DVector(cx, cy, -s), K3DVector(0.0, -1.0, 0.0));

        K3DLightEntry light{};
        light.typeLight = lightTypeVector;
        light.rgbColor = 0xFFFFFF;
        light.fpBrightness = 1.0f;
        light.fpAttenuationPower = 1.0f;
        light.vecDirection = K3DFloatVector4(m_lightDirection[0], m_lightDirection[1], m_lightDirection[2], 0.0);
        pRender->SetLightEntries(&light, 1);

        // The context is shared with whatever is painted next, so its shading flag is read here
        // and put back after Finish, split into its low and high 32 bits.
        const uint64_t nSavedShading = pFace->GetShadingFlag();
        pFace->SetShadingFlag((uint32_t)shadingMethodPhong, 0);
        pRender->Begin3DRenderer(0, 0);
        pRender->FillClearTarget(0, 0);
        m_vertexBuffer.RenderBufferTo(pFace, 0, 0, 0, -1, 0, nullptr, nullptr);
        pRender->End3DRenderer(0, 0);
        pRender->Finish();
        pFace->SetShadingFlag((uint32_t)nSavedShading, (uint32_t)(nSavedShading >> 32));
    }
    KGLSprite::PaintChildren(pContext, pView, nView);
}

int KGLSpriteMeshHighlight::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr || KGLSprite::SaveObject(pStream) != 0)
        return 1;
    // Offsets within the header: width 0, height 4, columns 8, rows 12, light direction 16 to 27,
    // vertex count 28. LoadObject reads the same offsets, so the two must change together.
    uint8_t header[kGridHeaderBytes];
    SavedBody::PutWord(header, (uint32_t)m_nWidth);
    SavedBody::PutWord(header + 4, (uint32_t)m_nHeight);
    SavedBody::PutWord(header + 8, (uint32_t)m_nColumns);
    SavedBody::PutWord(header + 12, (uint32_t)m_nRows);
    for (int i = 0; i < 3; ++i)
        SavedBody::PutWord(header + 16 + 4 * i, FloatBits(m_lightDirection[i]));
    const uint32_t n = m_vertices.GetLength();
    SavedBody::PutWord(header + 28, n);
    if (pStream->Write(header, kGridHeaderBytes) != kGridHeaderBytes)
        return 1;
    const K3DFloatVector4 *p = m_vertices.GetBuffer();
    for (uint32_t i = 0; i < n; ++i)
    {
        uint8_t bytes[kVertexBytes];
        SavedBody::PutWord(bytes, FloatBits(p[i].x));
        SavedBody::PutWord(bytes + 4, FloatBits(p[i].y));
        SavedBody::PutWord(bytes + 8, FloatBits(p[i].z));
        SavedBody::PutWord(bytes + 12, FloatBits(p[i].w));
        if (pStream->Write(bytes, kVertexBytes) != kVertexBytes)
            return 1;
    }
    return 0;
}

int KGLSpriteMeshHighlight::LoadObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr || KGLSprite::LoadObject(pStream) != 0)
        return 1;
    uint8_t header[kGridHeaderBytes];
    if (pStream->Read(header, kGridHeaderBytes) != kGridHeaderBytes)
        return 1;
    // Nothing of the grid is stored until the whole body has been read, but the base sprite has
    // already been loaded by then. The range tests come before the product, so a negative or huge
    // division cannot wrap into a matching count.
    const int32_t nColumns = (int32_t)SavedBody::GetWord(header + 8);
    const int32_t nRows = (int32_t)SavedBody::GetWord(header + 12);
    const uint32_t n = SavedBody::GetWord(header + 28);
    // The grid must hold together: Draw reads (cols + 1) × (rows + 1)
    // vertices.
    if (nColumns < 0 || nColumns > maxDivision || nRows < 0 || nRows > maxDivision ||
        n != (uint32_t)(nColumns + 1) * (uint32_t)(nRows + 1))
        return 1;
    // Appended as they come in, so a short body reserves nothing ahead.
    KSystem::KArray<K3DFloatVector4> vertices;
    uint8_t bytes[kVertexChunk * kVertexBytes];
    for (uint32_t nRead = 0; nRead < n;)
    {
        // The last step takes what is left: 600 vertices are read as 256, 256 and 88.
        const uint32_t nStep = n - nRead < kVertexChunk ? n - nRead : kVertexChunk;
        if (pStream->Read(bytes, nStep * kVertexBytes) != nStep * kVertexBytes)
            return 1;
        for (uint32_t i = 0; i < nStep; ++i)
        {
            const uint8_t *q = bytes + i * kVertexBytes;
            K3DFloatVector4 v;
            GetFloat(v.x, q);
            GetFloat(v.y, q + 4);
            GetFloat(v.z, q + 8);
            GetFloat(v.w, q + 12);
            if (vertices.Add(v) < 0)
                return 1;
        }
        nRead += nStep;
    }
    // The vertices, divisions, size and light are replaced together under the lock, so holders of
    // the lock do not see new divisions beside old vertices.
    KGLX_HOLD_SPRITE_LOCK(this);
    m_nWidth = (int32_t)SavedBody::GetWord(header);
    m_nHeight = (int32_t)SavedBody::GetWord(header + 4);
    m_nColumns = nColumns;
    m_nRows = nRows;
    for (int i = 0; i < 3; ++i)
        GetFloat(m_lightDirection[i], header + 16 + 4 * i);
    m_vertices = vertices;
    return 0;
}

} // namespace KovaraGL
