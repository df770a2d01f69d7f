// KovaraGL::K3DResourceCompositionBakerProc: the "comp_baker" resource
// procedure.  It makes a live instance of a composition of its document
// (or of one its document imports), hands it to the composition baker with
// a flag word, the composition's name and a placement (rotation times zoom,
// with the centre becoming the model's origin) and keeps the baked model as
// the asset's model.  A baker that cannot finish yet makes the procedure
// pending, so that the composer retries it; only the first attempt since
// the last success asks the baker to be strict.
//
// The baker is reached through a function the composer items install (the
// mesh editor's builder; tests put a recording one in its place).  Without
// one the procedure fails.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_string.h"
#include "threed/items/k3d_resource_procedures.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"

#include "threed/mesh_edit/k3d_model_bake.h"

#include <cstdint>

namespace KovaraGL {

class K3DModelBuffer;

// Bakes the composition (as both the source and the root of the walk) into
// the empty model; 0 when done, anything else when it cannot finish.
typedef int (*K3DCompositionBakeFunction)(K3DModelBuffer *pModel, K3DSceneComposer::Composition *pComposition,
                                          K3DSceneComposer::SpaceSerializer *pRoot, const K3DModelBakeParam &param);

class NSL_EXPORT K3DResourceCompositionBakerProc : public K3DSceneComposer::ResourceProcedure,
                                                   public K3DSceneComposer::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DResourceCompositionBakerProc)

public:
    enum : int
    {
        paramRefComposition = 0,
        paramRotation = 1,
        paramZoom = 2,
        paramCenter = 3,
        paramAllItems = 4,
        paramAllSpaces = 5,
        paramOptimizeBone = 6,
        paramWithoutBone = 7,
        paramMergeByMaterialId = 8,
        paramMergeMesh = 9,
        paramMergeByMeshId = 10,
        paramMergeMaterial = 11,
        paramAnimationTrack = 12,
        flagCount = 9,
    };

    K3DResourceCompositionBakerProc();
    ~K3DResourceCompositionBakerProc() override;

    static NSLObject *CreateObject();

    // The baker every procedure calls; the previous one is answered.
    static K3DCompositionBakeFunction SetBaker(K3DCompositionBakeFunction pfnBaker);
    static K3DCompositionBakeFunction GetBaker();

    void AttachComposer(K3DSceneComposer *pComposer) override;
    int ReadXML(KSystem::KXMLDocument *pOptions) override;
    int WriteXML(KSystem::KXMLDocument *pOptions) override;
    using Controller::ReadXML;
    using Controller::WriteXML;
    // 0 with the model; 5 when the baker cannot finish (the attempt
    // counted); 1 without a composer, a baker, the composition or its
    // instance.
    int Execute(NSLObject *&pObject, K3DSceneComposer::ResourceAssets *pAssets) override;

    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    void GetParameterMatrix(K3DMatrix &m, int nIndex) override;
    void SetParameterMatrix(int nIndex, const K3DMatrix &m) override;
    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;

    // The request of the next attempt.
    K3DModelBakeParam MakeRequest();
    int32_t GetAttemptCount() const { return m_nAttempts; }

private:
    K3DSceneComposer *m_pComposer;
    KSystem::KString m_strComposition;
    K3DMatrix m_matRotation;
    K3DVector m_vZoom;
    K3DVector m_vCenter;
    int32_t m_nAttempts;
    bool m_flags[flagCount];
};

} // namespace KovaraGL
