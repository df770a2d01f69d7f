// The two modifiers that carry a mesh of their own, edited like any mesh
// editor mesh and stored in the document as their "mesh_editor" data:
// - KovaraGL::K3DBooleanMeshController ("boolean_mesh") combines its mesh
//   (the tool) with the arriving mesh (the target) by the boolean engine:
//   "nothing" appends the tool, "cut", "cut_out", "and", "gouge_out", "or"
//   and "material" keep the pieces each operation keeps, as "bool_dst…",
//   "bool_src…" and "bool_dst2…" patches (hit-test results besides, with
//   "each_operation");
// - KovaraGL::K3DBakedMeshController ("baked_mesh") replaces the arriving
//   mesh by its own (a frozen result); the item starts its chain at the last
//   enabled one.
// Both are edit interfaces of their own mesh, which asks them for the
// item's materials, its transform and a rebuild.
#pragma once

#include "base/nsl_export.h"
#include "threed/mesh_edit/k3d_mesh_controller.h"
#include "threed/mesh_edit/k3d_mesh_editor_object.h"
#include "threed/mesh_edit/modifiers/k3d_boolean_mesh_editor.h"

namespace KovaraGL {

// The shared part: the own mesh, its parameter 0 and the interface face.
class NSL_EXPORT K3DOwnMeshController : public K3DMeshEditorSerializer::MeshController, public K3DMeshEditorInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DOwnMeshController)

public:
    using K3DSceneComposer::Controller::operator new;
    using K3DSceneComposer::Controller::operator delete;

    explicit K3DOwnMeshController(const wchar_t *pwszTypeWord);
    ~K3DOwnMeshController() override;

    // Index 0: the mesh as its record's Base64 text or bytes (a refused
    // record leaves an empty mesh and answers 0).
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;

    // Interface face: the own mesh; the rest forwarded to the item.
    const K3DMeshEditor *GetMeshEditor() const override { return &m_mesh; }
    K3DMeshEditor *GetMeshEditor() override { return &m_mesh; }
    void UpdateMesh() override { RequestRebuild(); }
    K3DMaterial *GetMaterial(uint32_t index) override;
    void GetGlobalTransform(K3DMatrix &rotation, K3DVector &position) override;

    K3DMeshEditorObject &GetMeshObject() { return m_mesh; }

protected:
    K3DMeshEditorObject m_mesh;
};

class NSL_EXPORT K3DBooleanMeshController : public K3DOwnMeshController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DBooleanMeshController)

public:
    enum : int
    {
        paramMeshEditor = 0,
        paramBooleanType = 1,
        paramEachOperation = 2,
        paramReplaceMaterial = 3,
    };
    enum : int32_t
    {
        opNothing = 0,
        opCut = 1,
        opCutOut = 2,
        opAnd = 3,
        opGougeOut = 4,
        opOr = 5,
        opMaterial = 6,
    };

    K3DBooleanMeshController();
    ~K3DBooleanMeshController() override;
    static NSLObject *CreateObject();

    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    int32_t GetParameterInteger(int nIndex) override;
    // The replacement slot is kept within 0 to 3, the item's four slots.
    void SetParameterInteger(int nIndex, int32_t n) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // Needs the item's editor object: without it, or with a build record
    // whose primitive type is set to anything but triangles, the target
    // passes through.
    K3DMeshEditor *ModifyMeshEditor(K3DMeshEditor *pTarget, const K3DMeshEditor *pSource) override;

    K3DBooleanMeshEditor &GetEngine() { return m_booleanEditor; }

private:
    int32_t m_booleanType;
    bool m_eachOperation;
    int32_t m_replaceMaterial;
    K3DBooleanMeshEditor m_booleanEditor;
};

class NSL_EXPORT K3DBakedMeshController : public K3DOwnMeshController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DBakedMeshController)

public:
    K3DBakedMeshController();
    ~K3DBakedMeshController() override;
    static NSLObject *CreateObject();

    // The target becomes a copy of the own mesh.
    K3DMeshEditor *ModifyMeshEditor(K3DMeshEditor *pTarget, const K3DMeshEditor *pSource) override;
};

} // namespace KovaraGL
