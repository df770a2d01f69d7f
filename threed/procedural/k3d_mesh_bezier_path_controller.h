// KovaraGL::K3DMeshBezierPathController: the "path_mesh" generator.  It lays
// copies of reference meshes of a model asset end to end along a Bezier
// path and bends each copy so that its own z axis follows the path.  The
// path's points carry a cross-section scale, a length scale, a twist, a
// colour and a column that picks the reference mesh laid from that point
// on.  The reference meshes form a grid: one row per output buffer of the
// item (up to four), one column per mesh variant; every cell names a mesh
// group of the model and is a parameter of its own ("ref_mesh%d").
//
// The path is sampled into a table of frames (64 per segment: position,
// rotation-minimising orientation with the twist applied on top, scales,
// colour, column), which every row then walks unit by unit.
//
// Outside input: a unit too small for the path (or not finite) lays
// nothing, a row lays at most k3dMaxPathUnitsPerRow copies and stops once
// its buffer received k3dMaxPrimitiveVertices vertices in one generation; a
// grid above k3dMaxPathMeshCells cells is refused; a mesh whose data do not
// lie within the model's arrays, or whose indices name vertices it does not
// have, is not taken as a piece.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/geometry/k3d_path_node_block.h"
#include "threed/math/k3d_float_quaternion.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/procedural/k3d_mesh_controller.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DMeshBezierPathController : public K3DMeshBufferItemController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DMeshBezierPathController)

public:
    enum : int
    {
        paramRefModel = 0,
        paramPathCurve = 1,
        paramUnitLength = 2,
        paramMaterialCount = 3,
        paramMeshCount = 4,
        // Cell i of the grid is the parameter paramFirstCell + i.
        paramFirstCell = 5,
    };
    enum : uint32_t
    {
        maxMaterialCount = 4,
        // Samples per path segment.
        samplesPerSegment = 64,
    };

    // One sample of the path.
    struct PathFrame
    {
        // Path length up to the frame, and the chord to the next one (0 for
        // the last frame).
        double m_s;
        double m_chord;
        K3DFloatVector m_position;
        float m_scaleX, m_scaleY;
        // At least 1e-5.
        float m_lengthScale;
        uint32_t m_color;
        int32_t m_column;
        // The unit chord toward the next frame (the unit tangent for the last).
        K3DFloatVector m_direction;
        K3DFloatQuaternion m_orientation;
    };

    struct PathFrameTable
    {
        KSystem::KArray<PathFrame> m_frames;
        double m_total = 0;
        double m_unitLength = 0;
    };

    // One reference mesh: the model's record, its vertex and normal runs in
    // the model's shared arrays, its smallest z and its vertex numbers in
    // ascending z.  The pointers are the model's: the model outlives its
    // use within a generation.
    class NSL_EXPORT MeshPiece
    {
    public:
        const K3DModelBuffer::MeshRecord *m_pRecord = nullptr;
        const K3DFloatVector4 *m_pvPositions = nullptr;
        const K3DFloatVector4 *m_pvNormals = nullptr;
        float m_minZ = 0;
        KSystem::KArray<uint32_t> m_order;
    };

    // The pieces of one row, by column (null: nothing in that column).
    class NSL_EXPORT MeshRow
    {
    public:
        // Takes mesh iMesh of the model as the piece of the column: nothing
        // changes for a missing record or one whose data do not lie within
        // the model's arrays or whose indices name vertices it lacks.
        void SetPiece(uint32_t nColumn, K3DModelBuffer *pModel, uint32_t iMesh);
        void ClearPiece(uint32_t nColumn);
        // Null for a column beyond the row, a negative one or an empty one.
        const MeshPiece *GetPiece(int32_t nColumn) const;
        uint32_t GetColumnCount() const { return m_pieces.GetLength(); }

    private:
        KSystem::KObjectArray<MeshPiece> m_pieces;
    };

    K3DMeshBezierPathController();
    ~K3DMeshBezierPathController() override;

    static NSLObject *CreateObject();

    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;

    int32_t Generate(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *pItem,
                     K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount) override;
    int32_t UpdateMesh(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *pItem,
                       K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount) override;

    // The grid's cell count: the cell descriptors are made again for n cells
    // and the column count becomes n / the material count.
    void SetRefMeshTotal(uint32_t n);
    // Looks the model up by name and binds every cell again.
    void BindModel();
    // Binds the one cell again.
    void BindRefMesh(uint32_t nRow, uint32_t nColumn);

    // Samples the path (nothing for fewer than two points).
    static void SamplePath(const K3DPathNodeBlock &path, double unitLength, PathFrameTable &table);
    // Lays the row's pieces along the sampled path into the buffer.
    static void EmitRow(const MeshRow &row, K3DVertexBufferInterface *pBuffer, const PathFrameTable &table);

    K3DModelBuffer *GetRefModel() const { return m_refModel; }
    const MeshRow *GetRow(uint32_t nRow) const { return m_rows.GetAt(nRow); }
    uint32_t GetRefMeshTotal() const { return m_refMeshTotal; }
    K3DPathNodeBlock &GetPathCurve() { return m_pathCurve; }

private:
    // Frees the rows and binds every cell to the resolved model again.
    void RebindCells();
    void BindCell(uint32_t iCell);
    // The names keep every cell's row and column when the column count
    // changes from nOld to nNew.
    void ReshapeNames(uint32_t nOld, uint32_t nNew);

    double m_unitLength;
    KSystem::KString m_refModelName;
    K3DModelBuffer *m_refModel;
    KSystem::KObjectArray<KSystem::KString> m_refMeshNames;
    K3DPathNodeBlock m_pathCurve;
    uint32_t m_refMeshTotal;
    uint32_t m_materialCount;
    uint32_t m_meshCount;
    KSystem::KObjectArray<MeshRow> m_rows;
    // The texts the cell descriptors point into; an entry is made on first
    // use and kept, and formatted again only when its text changes.
    KSystem::KObjectArray<KSystem::KString> m_cellKeys;
    KSystem::KObjectArray<KSystem::KString> m_cellLabels;
};

} // namespace KovaraGL
