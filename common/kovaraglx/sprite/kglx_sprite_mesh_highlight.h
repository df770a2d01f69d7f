// KovaraGL::KGLSpriteMeshHighlight: a buffered sprite that renders, under
// its children, a grid mesh of 3D vertices lit by one directional light
// through a perspective camera, so a sheen moves over the surface as the
// vertices' depths change.
//
// The grid has (cols + 1) × (rows + 1) vertices, row-major, x and y in
// sprite pixels and z the depth (positive away from the camera).  Draw
// rebuilds the mesh of the current vertices into the vertex buffer after
// the sprite's own Draw, so the mesh painted is the one built at the
// previous draw.  A grid whose vertex count does not match its divisions
// (or has no cell) builds no mesh.
//
// The camera looks from (cx, cy, -s) at the sprite's centre (cx, cy) with
// s = width + height, so the sprite's pixels keep their place on screen.
//
// Saved body (little-endian): the sprite body, then width, height, cols,
// rows (i32 each), the light direction (three IEEE singles), u32 n and n
// vertices of four IEEE singles.  A body whose n is not
// (cols + 1) × (rows + 1), or whose divisions lie outside 0..maxDivision,
// is refused with 1.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "threed/geometry/k3d_mesh_shaper.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_vertex_buffer.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLSpriteMeshHighlight : public KGLSprite
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteMeshHighlight)

public:
    enum : int32_t
    {
        // The most cells across or down a grid may have.
        maxDivision = 1024,
    };

    KGLSpriteMeshHighlight();
    // A default sprite (the source's sprite state is not copied) with the
    // source's vertices, size, divisions and light direction, a fresh shaper
    // and vertex buffer and the Gouraud material; no buffer until SetSize.
    KGLSpriteMeshHighlight(const KGLSpriteMeshHighlight &sprite);
    KGLSpriteMeshHighlight &operator=(const KGLSpriteMeshHighlight &) = delete;
    virtual ~KGLSpriteMeshHighlight();

    KGLObject *Duplicate() override;
    // 0, or 1 when a byte could not be written.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    // 0, or 1 for a short read or a grid that does not hold together (the
    // grid members are then left as they were).
    int LoadObject(KSystem::KFileInterface *pStream) override;

    // The sprite's own Draw, then the mesh rebuilt from the current grid.
    void Draw(int nView) override;
    // Through a render context: the lit mesh into the cleared target, then
    // the children over it.  A plain paint context gets the children only.
    void PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView) override;

    // Stores the divisions (each held to 0..maxDivision) and sizes the grid
    // to match: kept vertices stay, new ones lie flat at their regular
    // places (k × width / cols, j × height / rows, 0).
    void SetDivision(int32_t nColumns, int32_t nRows);
    void GetDivision(int32_t *pColumns, int32_t *pRows) const;
    // Stores the size and, unless the sprite has a buffer of exactly that
    // size, gives it a 32-bit ABGR buffer without fill.
    void SetSize(int32_t nWidth, int32_t nHeight);
    void GetSize(int32_t *pWidth, int32_t *pHeight) const;
    // The grid becomes (cols + 1) × (rows + 1) vertices copied from the
    // array.
    void SetVertices(const K3DFloatVector4 *pVertices);
    void SetLightDirection(float x, float y, float z);
    const float *GetLightDirection() const { return m_lightDirection; }

    const KSystem::KArray<K3DFloatVector4> &GetVertices() const { return m_vertices; }
    KSystem::KArray<K3DFloatVector4> &GetVertexArray() { return m_vertices; }
    K3DVertexBuffer &GetVertexBuffer() { return m_vertexBuffer; }
    K3DMaterial &GetMaterial() { return m_material; }
    // (cols + 1) × (rows + 1).
    uint32_t GetGridVertexCount() const;

    static NSLObject *CreateObject();

protected:
    // The material's face attribute: white, ambient and specular 256 with
    // size 64, no diffusion, the shading method given with no z-buffer.
    void SetupMaterial(uint64_t nShadingMethod);
    // Empties the vertex buffer and adds the grid mesh when the grid holds
    // together.
    void BuildMesh();

    K3DMeshShaper m_shaper;
    K3DVertexBuffer m_vertexBuffer;
    KSystem::KArray<K3DFloatVector4> m_vertices;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_nColumns;
    int32_t m_nRows;
    float m_lightDirection[3];
    K3DMaterial m_material;
};

} // namespace KovaraGL
