// The level-of-detail controllers of instanced drawing.
//
// KovaraGL::K3DLODModelInstanceController ("lod_instance_renderer") takes
// part in the drawing of an instancing item as one of its multi-renderers:
// every instance farther from the camera than the switching distance is
// drawn by the controller with a simpler model (an instance of a model
// asset), optionally turned to face the camera about a top axis, and the
// item is left to draw the near ones with its own model.  With a billboard
// top axis, instances seen from close to that axis stay near whatever
// their distance, since a flat billboard would show its edge there.
//
// KovaraGL::K3DLODModelShaderController ("lod_user_shader") draws the far
// instances with a user shader: a shader definition asset whose uniforms
// become further parameters of the controller (from index 9 on), with a
// running shader time.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/extra/k3d_item_instancing.h"
#include "threed/composer/extra/k3d_user_shader_controller.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DLODModelInstanceController : public K3DSceneComposer::Controller,
                                                 public K3DItemInstancingSerializer::MultiRenderer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DLODModelInstanceController)

public:
    enum : int
    {
        paramLODModel = 0,
        paramLODScale,
        paramLODDistance,
        paramBillboard,
        paramRotationAlpha,
        paramBillboardTop,
        paramBillboardFront,
        paramBillboardDip,
        paramCount,
    };
    // Below this length a projected billboard vector has no direction.
    static constexpr double kMinimumProjection = 1e-6;

    K3DLODModelInstanceController();
    ~K3DLODModelInstanceController() override;
    static NSLObject *CreateObject();

    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    bool GetParameterBool(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterBool(int nIndex, bool f) override;
    // A different model name is stored and the model loaded again.
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    // Mask bit 0 loads the model again.
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;

    // Splits the request's instances by distance, draws the far ones and
    // leaves the near ones in the request (one range); 0 when none remain.
    // While no model with meshes is loaded the request is left as it is.
    int32_t RenderInstances(uint32_t a, K3DRenderContextInterface *pContext, K3DItemInstancingSerializer *pSerializer,
                            uint32_t b, K3DItemInstancingSerializer::DrawRequest *pRequest) override;
    // Draws the far instances with the level-of-detail model.
    virtual void RenderLODModel(K3DRenderContextInterface *pContext,
                                const K3DItemInstancingSerializer::DrawRequest &request);

    // The embedded model becomes an instance of the named model asset, or
    // is cleared when the composer holds none of that name.
    void ReloadLODModel();
    K3DModelBuffer &GetLODModel() { return m_model; }
    bool HasLODModel() { return m_model.GetMeshCount() != 0; }

    // The last split.
    uint32_t GetFarCount() const { return m_nFar; }
    const K4DFloatMatrix *GetFarMatrices() const { return m_pFarMatrices; }
    const Color3D *GetFarColors() const { return m_pFarColors; }
    uint32_t GetNearCount() const { return m_nNear; }

    // The shortest rotation turning the direction a onto b (both of unit
    // length); opposite directions turn half a turn about the axis given,
    // or about one normal to a when that is not normal to it.
    static K3DMatrix ShortestRotation(const K3DVector &a, const K3DVector &b, const K3DVector &vAxis);
    // The top byte of the adding colour for an instance's 3x3 part: the
    // angle about the vertical of the part once its top axis is vertical,
    // mapped to 0..255.
    static uint32_t RotationAlphaOf(const K3DMatrix &M, const K3DVector &vFront);

protected:
    explicit K3DLODModelInstanceController(const wchar_t *pwszTypeId);
    // The owner's composer, else the one of the document being read.
    K3DSceneComposer *FindComposer();

    K3DSceneComposer *m_pReadingComposer;

private:
    void AddParameters();
    KSystem::KString m_strModel;
    K3DModelBuffer m_model;
    K3DVector m_vScale;
    double m_rDistance;
    bool m_bBillboard;
    bool m_bRotationAlpha;
    K3DVector m_vTop;
    K3DVector m_vFront;
    double m_rDip;
    // The far and near matrices and colours of the last split, each array
    // starting on a cache line of m_room (16-byte stores that straddle
    // lines slow the split markedly); the far ones are kept for drawing.
    KSystem::KArray<uint8_t> m_room;
    K4DFloatMatrix *m_pFarMatrices;
    Color3D *m_pFarColors;
    // The room only grows; these count what the last split put in it.
    uint32_t m_nFar;
    uint32_t m_nNear;
};

class NSL_EXPORT K3DLODModelShaderController : public K3DLODModelInstanceController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DLODModelShaderController)

public:
    enum : int
    {
        paramShaderId = 8,
        firstUniformIndex = 9,
    };

    K3DLODModelShaderController();
    ~K3DLODModelShaderController() override;
    static NSLObject *CreateObject();

    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    double GetParameterReal(int nIndex) override;
    int32_t GetParameterInteger(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    void SetParameterReal(int nIndex, double r) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    // "shader_id": a different id loads its shader with every uniform from
    // its default.
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    // The composer of the document being read finds the shader of a
    // "shader_id" read before the controller reaches its composition.
    int ReadXML(K3DSceneComposer *pComposer, K3DSceneComposer::Composition *pComposition,
                KSystem::KXMLDocument *pElement) override;
    // Mask bit 0 loads model and shader again, keeping the values of the
    // uniforms whose names remain.
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;
    void Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer, int32_t nUpdate) override;
    // The far instances drawn with the shader's program and uniforms,
    // inside a pushed transformation state.
    void RenderLODModel(K3DRenderContextInterface *pContext,
                        const K3DItemInstancingSerializer::DrawRequest &request) override;

    void LoadShader(bool bClear);
    const KSystem::KString &GetShaderId() const { return m_strShaderId; }
    K3DUserShaderSerializer &GetShaderBlock() { return m_shader; }

private:
    K3DUserShaderSerializer m_shader;
    KSystem::KString m_strShaderId;
};

} // namespace KovaraGL
