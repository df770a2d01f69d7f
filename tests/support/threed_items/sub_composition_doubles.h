// What the sub-composition items' tests, mutation reader and benchmark
// share: a controller that counts how many compositions were built from
// the document and deleted (one lives in the root space of every child
// composition the documents below write) and notes the commands and late
// steps its composition received, and the writers of those documents.
#pragma once

#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_manager.h"

#include <string>
#include <vector>

namespace nolvix_test {

struct CompositionTally
{
    int nCreated = 0;
    int nDeleted = 0;
};

inline CompositionTally &SubCompositionTally()
{
    static CompositionTally s_tally;
    return s_tally;
}

class CountingController : public KovaraGL::K3DSceneComposer::Controller
{
public:
    CountingController() : Controller(L"count_controller") { ++SubCompositionTally().nCreated; }
    ~CountingController() override { ++SubCompositionTally().nDeleted; }
    static NSLObject *CreateObject() { return new CountingController(); }
    void OnCommand(const wchar_t *pwszCommand, uint32_t, uint32_t, uint32_t) override
    {
        m_strCommands += pwszCommand != nullptr ? pwszCommand : L"";
        m_strCommands += L";";
    }
    void LateAdvance(KovaraGL::K3DSceneComposer::ItemSerializer *, double frame, int nMode) override
    {
        m_lateSteps.push_back({frame, nMode});
    }
    // The counting controller of an instance's root space, or null.
    static CountingController *Of(KovaraGL::K3DSceneComposer::Composition *pInstance)
    {
        return pInstance != nullptr ? dynamic_cast<CountingController *>(pInstance->FindController(L"count")) : nullptr;
    }

    struct LateStep
    {
        double frame;
        int nMode;
    };
    std::wstring m_strCommands;
    std::vector<LateStep> m_lateSteps;
};

inline const NSLRuntimeClass kCountingControllerClass = {"nolvix_test::CountingController",
                                                         &KovaraGL::K3DSceneComposer::Controller::m_RuntimeClass,
                                                         &CountingController::CreateObject};
inline const KovaraGL::K3DCompositionTypeRecord kCountingControllerRecord = {L"count_controller",
                                                                             &kCountingControllerClass};

inline void RegisterCountingController(KovaraGL::K3DCompositionManager &manager)
{
    manager.RegisterControllerType(&kCountingControllerRecord);
}

// A composition element: its id, frames, rate, root-space controllers and
// children.
inline std::wstring CompositionElement(const std::wstring &strId, int nFrames, int nRate,
                                       const std::wstring &strControllers, const std::wstring &strChildren)
{
    return L"<composition id=\"" + strId + L"\" total_frames=\"" + std::to_wstring(nFrames) + L"\" frames_per_sec=\"" +
           std::to_wstring(nRate) + L"\" frame_scale=\"1\"><space id=\"\"><controllers>" + strControllers +
           L"</controllers><children>" + strChildren + L"</children></space></composition>";
}

// A child composition counted by its "count" controller.
inline std::wstring CountedComposition(const std::wstring &strId, int nFrames, int nRate,
                                       const std::wstring &strControllers = L"", const std::wstring &strChildren = L"")
{
    return CompositionElement(strId, nFrames, nRate, L"<count_controller id=\"count\"/>" + strControllers, strChildren);
}

// A "sub_composition" element with its parameter elements as given
// ("<ref_composition value=\"child\"/>..." ).
inline std::wstring SubCompositionElement(const std::wstring &strId, const std::wstring &strParameters)
{
    return L"<sub_composition id=\"" + strId + L"\">" + strParameters + L"</sub_composition>";
}

inline std::wstring SceneDocument(const std::wstring &strCompositions)
{
    return L"<scene><compositions>" + strCompositions + L"</compositions></scene>";
}

} // namespace nolvix_test
