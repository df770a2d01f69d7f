// A composition document played for tests, tools and the mutation harness:
// the document read from its text or file, the named composition built in a
// plain scene as a document's reader builds it (its tree read, controllers
// attached with mask 2, the initial state applied, started), and fixed
// clock steps run one frame length at a time.
#pragma once

#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/composer/k3d_scene_composer.h"
#include "threed/scene/k3d_scene.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nolvix_test {

// Text made safe for an XML attribute value: the five markup characters as
// entities, line breaks and tabs as character references, other control
// characters left out (an XML text cannot carry them).
std::wstring ComposerAttributeText(const std::wstring &strText);

class CompositionRun
{
public:
    // With a manager of the caller's (its registries and script machine),
    // else one of its own; the composition goes into the caller's scene
    // (a scene sprite, say) when one is given, else into a plain scene of
    // its own.
    explicit CompositionRun(KovaraGL::K3DCompositionManager *pManager = nullptr, KovaraGL::K3DScene *pScene = nullptr);
    ~CompositionRun();
    CompositionRun(const CompositionRun &) = delete;
    CompositionRun &operator=(const CompositionRun &) = delete;

    // The document's text (a "scene" element); 0 when it reads.
    int LoadText(const std::wstring &strDocument);
    int LoadFile(const wchar_t *pwszPath);
    // The named composition of the document, built and started; false when
    // the document has none of that id.  An earlier one is deleted first.
    bool Create(const wchar_t *pwszCompositionId, uint32_t nAttachMask = 2);
    // The id of the document's first composition (in id order), or null.
    const wchar_t *FirstCompositionId() const;
    // Runs n clock steps of one frame length each (16 ms for a composition
    // without a frame rate).
    void Step(int n = 1);
    // A jump to the frame, taken by one step.
    void SeekTo(double frame);
    // The scene as it stands drawn by the renderer of the kind (2 the
    // software renderer, 3 the OpenGL one on its own hidden context) into a
    // 32-bit picture of the size, row by row.  0; 1 when the renderer
    // cannot be made here; 2 when drawing fails.
    int Render(int32_t nKind, int32_t nWidth, int32_t nHeight, std::vector<uint32_t> &pixels);
    // The same with only the render classes of the mask (bit c for class c)
    // drawn, through the scene's view of chosen classes after the frame's
    // preparation: what those passes alone put into the picture.
    int RenderClasses(int32_t nKind, int32_t nWidth, int32_t nHeight, uint64_t nClasses, std::vector<uint32_t> &pixels);

    KovaraGL::K3DCompositionManager &Manager() { return *m_pManager; }
    KovaraGL::K3DSceneComposer &Composer() { return *m_pComposer; }
    KovaraGL::K3DSceneComposer::Composition *Composition() const { return m_pComposition; }
    KovaraGL::K3DScene &Scene() { return *m_pScene; }
    // The composition's named item, or null.
    KovaraGL::K3DSceneComposer::ItemSerializer *Item(const wchar_t *pwszId);

private:
    void Destroy();

    std::unique_ptr<KovaraGL::K3DCompositionManager> m_ownManager;
    KovaraGL::K3DCompositionManager *m_pManager;
    std::unique_ptr<KovaraGL::K3DSceneComposer> m_pComposerOwned;
    KovaraGL::K3DSceneComposer *m_pComposer;
    KovaraGL::K3DScene m_ownScene;
    KovaraGL::K3DScene *m_pScene;
    KovaraGL::K3DSceneComposer::Composition *m_pComposition;
};

} // namespace nolvix_test
