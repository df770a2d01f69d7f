// The layered mesh effect: the pass image drawn as a textured grid in view
// space, one grid unit a screen pixel, deformed by mesh operators.
#include "common/kovara/ksys_status.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "threed/model/k3d_surface_attribute.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_effector.h"

const NSLRuntimeClass KovaraGL::K3DSceneLayeredMeshEffector::m_RuntimeClass = {
    "KovaraGL::K3DScene::LayeredMeshEffector", &KovaraGL::K3DSceneLayeredEffector::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DSceneLayeredMeshEffector, KovaraGL::K3DSceneLayeredEffector)
NSL_IMPLEMENT_QUERIES_(KovaraGL::K3DSceneLayeredMeshEffector)
const NSLRuntimeClass KovaraGL::K3DSceneMeshOperator::m_RuntimeClass = {"KovaraGL::K3DScene::MeshOperator",
                                                                        &NSLObject::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DSceneMeshOperator, NSLObject)
NSL_IMPLEMENT_QUERIES_(KovaraGL::K3DSceneMeshOperator)

namespace KovaraGL {

namespace {

// The shading flags the grid's material is drawn with.
constexpr uint64_t kGridShading = 0x20021400u;

} // namespace

// Mesh operator ----------------------------------------------------------------

K3DSceneMeshOperator::~K3DSceneMeshOperator() {}

// Visits the vertices row by row. A grid of 4 columns and 3 rows has 5 * 4 = 20 of them, so k runs
// from 0 to 19, the column being k % 5 and the row k / 5. The index is passed on in 32 bits, which
// holds for the grids Draw lets through its cap.
void K3DSceneMeshOperator::ApplyToMesh(K3DFloatVector4 *pPositions, Color3D *pColors, K2DFloatVector *pTexCoords,
                                       const K3DSceneGridSize &size)
{
    const uint64_t n = ((uint64_t)size.nColumns + 1) * ((uint64_t)size.nRows + 1);
    for (uint64_t k = 0; k < n; ++k)
        ApplyToVertex(pPositions + k, pColors + k, pTexCoords + k, size, (uint32_t)k);
}

// The base version leaves the vertex as it is, so an operator changes only what its own version
// writes.
void K3DSceneMeshOperator::ApplyToVertex(K3DFloatVector4 *, Color3D *, K2DFloatVector *, const K3DSceneGridSize &,
                                         uint32_t)
{}

// Layered mesh effector ------------------------------------------------------------

K3DSceneLayeredMeshEffector::~K3DSceneLayeredMeshEffector()
{
    // The effector owns its operators and deletes them here.
    for (uint32_t i = 0; i < m_operators.GetLength(); ++i)
        delete m_operators[i];
    m_operators.RemoveAll();
}

// Takes ownership even on failure: an operator that cannot be stored is deleted, so the caller
// must not use the pointer without knowing that it was kept. The same operator must not be added
// twice, as the destructor deletes each entry. Operators are applied in the order they were added.
void K3DSceneLayeredMeshEffector::AddMeshOperator(K3DSceneMeshOperator *pOperator)
{
    if (pOperator != nullptr && m_operators.Add(pOperator) < 0)
        delete pOperator;
}

void K3DSceneLayeredMeshEffector::Draw(K3DScene *pScene, K3DRenderContextInterface *pContext,
                                       KGLImageObject *const *ppImages, uint32_t nImages, KGLImageObject *)
{
    if (m_size.nColumns == 0 || m_size.nRows == 0 || nImages == 0 || ppImages == nullptr || ppImages[0] == nullptr ||
        pContext == nullptr || pScene == nullptr)
        return;
    // Sizes come from scripts: the grid is counted in 64 bits and refused
    // above the cap before any array is sized.
    const uint64_t c = (uint64_t)m_size.nColumns + 1;
    const uint64_t r = (uint64_t)m_size.nRows + 1;
    const uint64_t nVertices64 = c * r;
    // The triangle count is less than twice the vertex count, so the cap on the vertices bounds it
    // as well.
    const uint64_t nTriangles64 = 2 * (uint64_t)m_size.nColumns * m_size.nRows;
    if (nVertices64 > maxGridVertices)
        return;
    const uint32_t nVertices = (uint32_t)nVertices64;
    const uint32_t nTriangles = (uint32_t)nTriangles64;

    // 1. The vertex arrays (they never shrink).
    if (m_texCoords.EnsureLength(nVertices) == nullptr || m_positions.EnsureLength(nVertices) == nullptr ||
        m_colors.EnsureLength(nVertices) == nullptr || m_indices.EnsureLength(3 * nTriangles) == nullptr)
        return;

    // 2. and 3. The undeformed grid over the image, one unit a pixel.
    const KGLSize size = ppImages[0]->GetImageSize();
    // An image of 640 by 480 on 4 columns and 3 rows gives steps of 160 and 160. The 5 vertices of
    // a row then lie at 0, 160, 320, 480 and 640, so both edges of the image are covered.
    const float dx = (float)size.w / (float)m_size.nColumns;
    const float dy = (float)size.h / (float)m_size.nRows;
    const K3DProjectionParam &projection = pScene->GetProjection();
    // One depth serves the whole grid. It is read from the scene's projection at each draw, so a
    // changed projection is followed.
    const float z = projection.zScale * projection.zScreen;
    float y = 0;
    for (uint32_t j = 0; j < (uint32_t)r; ++j, y += dy)
    {
        float x = 0;
        for (uint32_t i = 0; i < (uint32_t)c; ++i, x += dx)
        {
            const uint32_t k = j * (uint32_t)c + i;
            // Texture coordinates are in image pixels, not 0 to 1, and start equal to the
            // position. An operator that moves only positions therefore stretches the image. All
            // three arrays are rewritten at each draw, so deformations do not add up from frame to
            // frame.
            m_texCoords[k] = K2DFloatVector(x, y);
            m_positions[k] = K3DFloatVector4(x, y, z, 0);
            m_colors[k] = Color3D(0xFFFFFFFFu, 0);
        }
    }

    // 4. The operators deform it.
    for (uint32_t i = 0; i < m_operators.GetLength(); ++i)
        if (m_operators[i] != nullptr)
            m_operators[i]->ApplyToMesh(m_positions.GetBuffer(), m_colors.GetBuffer(), m_texCoords.GetBuffer(), m_size);

    // 5. The material shows image 0.
    K3DSurfaceAttribute attribute;
    attribute.flagsShading = kGridShading;
    m_material.SetSurfaceAttribute(attribute);
    m_material.NotifyModified();
    // Set at each draw, since the caller may pass another image every time.
    m_material.SetTexture(ppImages[0], 0, 0, 1.0f, 0.0f, L"");
    m_material.NotifyModified();

    // 6. Two triangles a cell.
    uint32_t *pIndex = m_indices.GetBuffer();
    for (uint32_t i = 0; i < m_size.nRows; ++i)
        for (uint32_t j = 0; j < m_size.nColumns; ++j)
        {
            const uint32_t k = i * (uint32_t)c + j;
            // Both triangles share the diagonal from k + 1 to k + c and turn the same way. With 4
            // columns c is 5, so the cell in row 1, column 2 has k = 7 and gives 7, 8, 12 and 8,
            // 13, 12.
            const uint32_t cell[6] = {k, k + 1, k + (uint32_t)c, k + 1, k + (uint32_t)c + 1, k + (uint32_t)c};
            for (int n = 0; n < 6; ++n)
                *pIndex++ = cell[n];
        }

    // 7. Drawn in view space, centred on the projection.
    K3DRenderBufferInterface *pBuffer = pContext;
    // Paired with the pop at the end; a return added in between would leave the caller's
    // transformation changed.
    pBuffer->PushTransformation();
    pContext->SetInverseCameraTransformation(nullptr, (int32_t)PaintTransparency());
    // Moves the projection centre to the origin: with a centre of 320, 240 the grid corner at 0, 0
    // goes to -320, -240.
    pBuffer->AddMatrixTransformation(K3DMatrix(1, 1, 1), K3DVector(-projection.xCenter, -projection.yCenter, 0),
                                     nullptr, 0);
    pBuffer->AddIndexedTriangleList(&m_material, 0, nTriangles, nVertices, m_positions.GetBuffer(), nullptr,
                                    m_texCoords.GetBuffer(), m_colors.GetBuffer(), m_indices.GetBuffer());
    // Called while the grid's transformation is still in place.
    pContext->Finish();
    pBuffer->PopTransformation();
}

} // namespace KovaraGL
