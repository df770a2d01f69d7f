// A model item that draws its model once per instance of an instance list:
// the test instancing item of the picture tests.  Each frame it rebuilds
// the list from its controllers and pushed instances and draws the combined
// list through the list's DrawInstances with the item's render state, as
// the items that embed the list do.  Registered as "test_instancing_model";
// the stored list comes from code (DecodeInstanceList), a document names
// only the model.
#pragma once

#include "common/kovaragl/k3d_render_context_interface.h"
#include "threed/composer/extra/k3d_item_instancing.h"
#include "threed/composer/k3d_composer_model.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/scene/k3d_scene.h"

#include <vector>

namespace nolvix_test {

class TestInstancingModelItem : public KovaraGL::K3DSceneComposer::ModelSerializer,
                                public KovaraGL::K3DInstancingItemInterface
{
public:
    using ModelSerializer::operator new;
    using ModelSerializer::operator delete;

    static NSLObject *CreateObject() { return static_cast<KovaraGL::K3DSceneItem *>(new TestInstancingModelItem); }

    void AddInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount,
                      KovaraGL::K3DSceneComposer::ItemSerializer *pSource) override
    {
        KSystem::KCriticalSectionLock lock(&m_list.GetLock());
        m_list.AddEntries(pMatrices, pColors, nCount, pSource);
    }
    KovaraGL::K3DItemInstancingSerializer *GetInstancingSerializer() override { return &m_list; }

    void Render(KovaraGL::K3DScene *pScene, KovaraGL::K3DRenderContextInterface *pContext, uint32_t w1,
                uint32_t w2) override
    {
        const int32_t nClass = pScene != nullptr ? pScene->GetCurrentClass() : GetRenderClass();
        if (m_pModel != nullptr && pContext != nullptr && TakesPartIn(nClass)) {
            KSystem::KCriticalSectionLock lock(&m_list.GetLock());
            m_list.ClearWorkingList();
            m_list.CollectInstances(this);
            // The stored list, then the working one, in one array.
            const K4DFloatMatrix *pStored = nullptr, *pWorking = nullptr;
            const Color3D *pStoredColors = nullptr, *pWorkingColors = nullptr;
            const int32_t nStored = m_list.GetStoredInstances(pStored, pStoredColors);
            const int32_t nWorking = m_list.GetWorkingInstances(pWorking, pWorkingColors);
            m_matrices.assign(pStored, pStored + nStored);
            m_matrices.insert(m_matrices.end(), pWorking, pWorking + nWorking);
            m_colors.assign(pStoredColors, pStoredColors + nStored);
            m_colors.insert(m_colors.end(), pWorkingColors, pWorkingColors + nWorking);
            uint64_t nSaved = 0;
            ApplyRenderState(pContext, nSaved);
            const uint64_t flags = GetRenderFlags();
            int32_t iFirst = 0, iEnd = -1;
            GetMeshRange(iFirst, iEnd);
            const uint32_t words[4] = {w1 | (uint32_t)flags, w2 | (uint32_t)(flags >> 32), (uint32_t)iFirst,
                                       (uint32_t)iEnd};
            m_list.DrawInstances(w1, pContext, this, m_pModel, w2, words, (int32_t)m_matrices.size(), m_matrices.data(),
                                 m_colors.data(), 0, 0);
            static_cast<KovaraGL::K3DRenderBufferInterface *>(pContext)->PopTransformation();
        }
        KovaraGL::K3DSceneItem::Render(pScene, pContext, w1, w2);
    }

    KovaraGL::K3DItemInstancingSerializer m_list;
    std::vector<K4DFloatMatrix> m_matrices;
    std::vector<Color3D> m_colors;
};

inline const NSLRuntimeClass kTestInstancingModelClass = {"nolvix_test::TestInstancingModelItem",
                                                          &KovaraGL::K3DSceneComposer::ModelSerializer::m_RuntimeClass,
                                                          &TestInstancingModelItem::CreateObject};
inline const KovaraGL::K3DCompositionTypeRecord kTestInstancingModelRecord = {L"test_instancing_model",
                                                                              &kTestInstancingModelClass};

// "test_instancing_model" in the manager's item registry.
inline void RegisterTestInstancingModel(KovaraGL::K3DCompositionManager &manager)
{
    manager.RegisterItemType(&kTestInstancingModelRecord);
}

} // namespace nolvix_test
