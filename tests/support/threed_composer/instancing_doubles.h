// Test doubles of the instance list: an instancing item (an item embedding
// the list, taking pushed instances and drawing a model through
// DrawInstances), a potential-instancing controller that records what it is
// offered and can replace or edit the list, a multi-renderer controller that
// records its calls and can split the ranges or stop drawing, and a model
// that records its instanced draws.
#pragma once

#include "threed/composer/extra/k3d_item_instancing.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/model/k3d_vertex_buffer.h"

#include <string>
#include <vector>

namespace nolvix_test {

// Instances pushed by others arrive through AddInstances, while Collect starts the list anew. Both
// change it only under the list's own lock. The using declarations settle which base's operator
// new and delete apply.
class TestInstancingItem : public KovaraGL::K3DSceneComposer::ItemBasicSerializer,
                           public KovaraGL::K3DInstancingItemInterface
{
public:
    using ItemBasicSerializer::operator new;
    using ItemBasicSerializer::operator delete;

    TestInstancingItem() : ItemBasicSerializer(L"test_instancing_item", &ItemCommonSerializer::s_itemTable) {}

    void AddInstances(const K4DFloatMatrix *pMatrices, const Color3D *pColors, int32_t nCount,
                      KovaraGL::K3DSceneComposer::ItemSerializer *pSource) override
    {
        KSystem::KCriticalSectionLock lock(&m_list.GetLock());
        m_list.AddEntries(pMatrices, pColors, nCount, pSource);
    }
    // The list is a member, so the pointer holds only as long as the item lives.
    KovaraGL::K3DItemInstancingSerializer *GetInstancingSerializer() override { return &m_list; }

    // The frame's rebuild as an item does it.
    void Collect()
    {
        // One lock covers clearing and collecting, so a push from another thread cannot land
        // between the two.
        KSystem::KCriticalSectionLock lock(&m_list.GetLock());
        m_list.ClearWorkingList();
        m_list.CollectInstances(this);
    }

    KovaraGL::K3DItemInstancingSerializer m_list;
};

// A test steers the edit through m_replacement: while it is empty BeginInstanceEdit answers false,
// and once filled it answers true and EndInstanceEdit hands it over.
class RecordingPotentialController : public KovaraGL::K3DSceneComposer::Controller,
                                     public KovaraGL::K3DPotentialInstancingInterface
{
public:
    RecordingPotentialController() : Controller(L"test_potential") {}

    void ModifyInstances(K4DFloatMatrix *pMatrices, Color3D *, int32_t nCount) override
    {
        // Counts calls, not instances: one call with five matrices adds 1.
        ++m_nModified;
        // Marks every instance so that the edit is visible.
        for (int32_t i = 0; i < nCount; ++i)
            pMatrices[i].m[3][3] = 7.0f;
    }
    bool BeginInstanceEdit(const K4DFloatMatrix *pMatrices, const Color3D *, int32_t nCount) override
    {
        // Copied because the array belongs to the caller. Each offer overwrites the one before, so
        // only the latest can be checked.
        m_offered.assign(pMatrices, pMatrices + nCount);
        return !m_replacement.empty();
    }
    int32_t EndInstanceEdit(const K4DFloatMatrix *&pMatrices, const Color3D *&pColors) override
    {
        // Makes one colour per replacement matrix, so both arrays have the returned length. They
        // stay owned by this controller, and the pointers handed out hold only until the vectors
        // change.
        m_replacementColors.assign(m_replacement.size(), Color3D(0x80FFFFFFu, 0));
        pMatrices = m_replacement.data();
        pColors = m_replacementColors.data();
        return (int32_t)m_replacement.size();
    }
    void OnInstanceInserted(KovaraGL::K3DItemInstancingSerializer *, int32_t nPosition, const K4DFloatMatrix &,
                            const Color3D &) override
    {
        // Insertions and removals share one vector to keep their relative order: inserting at 2
        // and then removing at 0 leaves "+2", "-0".
        m_events.push_back("+" + std::to_string(nPosition));
    }
    void OnInstanceRemoved(KovaraGL::K3DItemInstancingSerializer *, int32_t nPosition) override
    {
        m_events.push_back("-" + std::to_string(nPosition));
    }

    int m_nModified = 0;
    std::vector<K4DFloatMatrix> m_offered;
    std::vector<K4DFloatMatrix> m_replacement;
    std::vector<Color3D> m_replacementColors;
    std::vector<std::string> m_events;
};

class RecordingMultiRenderer : public KovaraGL::K3DSceneComposer::Controller,
                               public KovaraGL::K3DItemInstancingSerializer::MultiRenderer
{
public:
    RecordingMultiRenderer() : Controller(L"test_multi_renderer") {}

    int32_t RenderInstances(uint32_t, KovaraGL::K3DRenderContextInterface *, KovaraGL::K3DItemInstancingSerializer *,
                            uint32_t, KovaraGL::K3DItemInstancingSerializer::DrawRequest *pRequest) override
    {
        ++m_nCalls;
        // An empty m_ranges leaves the request as it came. Two entries set nRanges to 2 and
        // overwrite ranges 0 and 1; a test must not set more than the request has room for.
        if (!m_ranges.empty()) {
            pRequest->nRanges = (int32_t)m_ranges.size();
            for (size_t i = 0; i < m_ranges.size(); ++i)
                pRequest->ranges[i] = m_ranges[i];
        }
        return m_nAnswer;
    }

    // Returned unchanged from each call, whether or not the ranges were replaced.
    int32_t m_nAnswer = 1;
    int m_nCalls = 0;
    std::vector<KovaraGL::K3DItemInstancingSerializer::Range> m_ranges;
};

class RecordingModel : public KovaraGL::K3DVertexBuffer
{
public:
    RecordingModel() : K3DVertexBuffer(nullptr, false) {}

    int32_t RenderBufferTo(KovaraGL::K3DRenderBufferInterface *, uint32_t, uint32_t, int32_t, int32_t,
                           uint32_t nInstances, const K4DFloatMatrix *pMatrices, const Color3D *) override
    {
        // One entry per draw call, holding a copy of its matrices: a draw of three instances and
        // then one of a single instance leave two entries of sizes 3 and 1. Nothing is really
        // drawn.
        m_draws.push_back(std::vector<K4DFloatMatrix>(pMatrices, pMatrices + nInstances));
        return 0;
    }
    bool IsMultiInstancingMode() override { return m_bInstanceQuery; }

    // Set by the test to choose what IsMultiInstancingMode answers.
    bool m_bInstanceQuery = false;
    std::vector<std::vector<K4DFloatMatrix>> m_draws;
};

} // namespace nolvix_test
