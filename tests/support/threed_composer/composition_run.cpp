/*
 * Plays one composition at a time. Text or a file is read into the composer, Create builds the
 * named composition from it and hangs it in the scene's root space, Step and SeekTo move its
 * clock, and the render methods turn the scene into a vector of words. Loading has to come before
 * Create, which looks the id up in the composer. Without a composition, stepping and seeking do
 * nothing and Item answers null, while rendering still draws the scene as it is.
 */
#include "tests/support/threed_composer/composition_run.h"

#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/model/k3d_render_context.h"
#include "threed/scene/k3d_scene_camera.h"

namespace nolvix_test {

using KovaraGL::K3DSceneComposer;

std::wstring ComposerAttributeText(const std::wstring &strText)
{
    std::wstring str;
    for (wchar_t c : strText) {
        switch (c) {
        case L'&':
            str += L"&amp;";
            break;
        case L'<':
            str += L"&lt;";
            break;
        case L'>':
            str += L"&gt;";
            break;
        case L'"':
            str += L"&quot;";
            break;
        case L'\'':
            str += L"&apos;";
            break;
        // XML parsers turn a literal line break or tab in an attribute value into a space, so
        // these three go out as references to survive reading.
        case L'\r':
            str += L"&#13;";
            break;
        case L'\n':
            str += L"&#10;";
            break;
        case L'\t':
            str += L"&#9;";
            break;
        default:
            // The control characters with a reference were taken by the cases above. This drops
            // the others below 0x20 and the noncharacters 0xFFFE and 0xFFFF, so a, U+0001, b gives
            // ab.
            if (c >= 0x20 && c != 0xFFFE && c != 0xFFFF)
                str += c;
        }
    }
    return str;
}

CompositionRun::CompositionRun(KovaraGL::K3DCompositionManager *pManager, KovaraGL::K3DScene *pScene)
    : m_pManager(pManager), m_pScene(pScene != nullptr ? pScene : &m_ownScene), m_pComposition(nullptr)
{
    if (m_pManager == nullptr) {
        m_ownManager = std::make_unique<KovaraGL::K3DCompositionManager>();
        m_pManager = m_ownManager.get();
    }
    // The manager is settled first because the composer is built on it. Members are destroyed in
    // reverse order, so the composer also goes before a manager of the run's own.
    m_pComposerOwned = std::make_unique<K3DSceneComposer>(m_pManager);
    m_pComposer = m_pComposerOwned.get();
}

CompositionRun::~CompositionRun()
{
    // Runs before any member is destroyed, while the scene and the composer still exist.
    Destroy();
}

void CompositionRun::Destroy()
{
    if (m_pComposition == nullptr)
        return;
    // Undoes Create's AddSpace before the deletion, so that the scene is not left with a deleted
    // composition.
    m_pScene->GetRootSpace().RemoveSpace(m_pComposition);
    delete m_pComposition;
    m_pComposition = nullptr;
}

int CompositionRun::LoadText(const std::wstring &strDocument)
{
    KSystem::KXMLDocument document;
    // Text that does not parse answers 1 before the composer is touched; otherwise the composer's
    // own result is passed on.
    if (document.ParseText(strDocument.c_str(), nullptr) != 0)
        return 1;
    return m_pComposer->ReadXML(&document, nullptr);
}

int CompositionRun::LoadFile(const wchar_t *pwszPath)
{
    return m_pComposer->LoadFile(pwszPath);
}

bool CompositionRun::Create(const wchar_t *pwszCompositionId, uint32_t nAttachMask)
{
    // The earlier composition goes even when the new id is unknown, so after a false answer the
    // run has none.
    Destroy();
    K3DSceneComposer::CompositionInfo *pInfo = m_pComposer->FindCompositionInfo(pwszCompositionId, false);
    if (pInfo == nullptr)
        return false;
    m_pComposition = new K3DSceneComposer::Composition(m_pComposer, pInfo, nullptr, 0);
    KSystem::KXMLDocument &space = pInfo->GetSpaceElement();
    if (space.GetTag() == L"space")
        m_pComposition->ReadXML(m_pComposer, m_pComposition, m_pComposition, &space);
    // Controllers are attached once the tree is read, so that the items carrying them exist, and
    // the initial state is applied before the composition joins the scene.
    m_pComposition->AttachControllers(static_cast<K3DSceneComposer::ItemSerializer *>(m_pComposition), nAttachMask);
    m_pComposition->ApplyInitialState();
    m_pScene->GetRootSpace().AddSpace(m_pComposition);
    // The settings are made for a 640 x 360 screen. A caller drawing another size applies its own
    // afterwards, as DepthRowScene does with 128 x 96.
    m_pComposition->ApplySceneSettings(m_pScene, 640, 360);
    m_pComposition->StartItem();
    return true;
}

const wchar_t *CompositionRun::FirstCompositionId() const
{
    return m_pComposer->GetCompositionCount() != 0 ? m_pComposer->GetCompositionIdAt(0) : nullptr;
}

void CompositionRun::Step(int n)
{
    if (m_pComposition == nullptr)
        return;
    // Read once, so all n updates advance by the same time: with a frame length of 20, Step(3)
    // makes three updates of 20 ms.
    const uint32_t msStep = m_pComposition->GetFrameLength() != 0 ? m_pComposition->GetFrameLength() : 16;
    for (int i = 0; i < n; ++i)
        m_pComposition->Update(m_pScene, msStep);
}

void CompositionRun::SeekTo(double frame)
{
    if (m_pComposition == nullptr)
        return;
    m_pComposition->Jump(frame);
    Step(1);
}

namespace {

// Serves for both the target and the depth picture, which differ only in format. ReadPicture
// relies on the 32-bit depth set here.
std::unique_ptr<KovaraGL::KGLSmartImage> NewPicture(uint32_t nFormat, int32_t nWidth, int32_t nHeight)
{
    KovaraGL::KGLImageInfo info;
    info.format = nFormat;
    info.depth = 32;
    info.width = nWidth;
    info.height = nHeight;
    KovaraGL::KGLImageBuffer *p = KovaraGL::kglCreateImageBuffer(&info, 0, 0);
    if (p == nullptr)
        return nullptr;
    p->sizeFrame[0] = (uint32_t)nWidth;
    p->sizeFrame[1] = (uint32_t)nHeight;
    return std::unique_ptr<KovaraGL::KGLSmartImage>(new KovaraGL::KGLSmartImage(p));
}

} // namespace

namespace {

// The target's rows as 32-bit words.
void ReadPicture(KovaraGL::KGLSmartImage &target, int32_t nWidth, int32_t nHeight, std::vector<uint32_t> &pixels)
{
    KovaraGL::KGLImageBuffer *p = target.GetImageBuffer();
    for (int32_t y = 0; y < nHeight; ++y)
        for (int32_t x = 0; x < nWidth; ++x) {
            // Rows are found by the buffer's pitch, not by the width. The first byte becomes the
            // lowest, whatever the host's byte order: 20 30 C0 00 in hex reads as 0x00C03020.
            const uint8_t *pWord = p->ptrBuffer + y * p->pitchLine + x * 4;
            pixels.push_back((uint32_t)pWord[0] | (uint32_t)pWord[1] << 8 | (uint32_t)pWord[2] << 16 |
                             (uint32_t)pWord[3] << 24);
        }
}

} // namespace

int CompositionRun::Render(int32_t nKind, int32_t nWidth, int32_t nHeight, std::vector<uint32_t> &pixels)
{
    // A mask of 0 selects the whole frame, so an empty mask passed to RenderClasses draws
    // everything, not nothing.
    return RenderClasses(nKind, nWidth, nHeight, 0, pixels);
}

int CompositionRun::RenderClasses(int32_t nKind, int32_t nWidth, int32_t nHeight, uint64_t nClasses,
                                  std::vector<uint32_t> &pixels)
{
    // Emptied before anything can fail, so an error answer always comes with an empty vector.
    pixels.clear();
    std::unique_ptr<KovaraGL::K3DRenderContextInterface> renderer(KovaraGL::K3DRenderContext::CreateRenderer(nKind));
    if (renderer == nullptr)
        return 1;
    // Both pictures are declared after the renderer and so are destroyed before it, which is why
    // they must be detached before the function returns.
    std::unique_ptr<KovaraGL::KGLSmartImage> target = NewPicture(KovaraGL::formatRGB, nWidth, nHeight);
    std::unique_ptr<KovaraGL::KGLSmartImage> depth = NewPicture(KovaraGL::formatZ, nWidth, nHeight);
    if (target == nullptr || depth == nullptr || renderer->AttachTargetImage(target.get(), depth.get(), nullptr) != 0)
        return 1;
    if (nClasses == 0) {
        // The whole frame.
        const int nResult = m_pScene->RenderFrame(nullptr, renderer.get());
        // Finishing and detaching happen even when the frame failed; only then are both results
        // judged.
        const int nFinish = renderer->Finish();
        renderer->DetachTargetImage();
        if (nResult != 0 || nFinish != 0)
            return 2;
    } else {
        // A successful preparation is paired with EndFrame below. The mask then reaches RenderView
        // as two words, the low one first: class 35 alone gives 0 and 8.
        if (m_pScene->PrepareFrame(nullptr, 0, 0) != 0) {
            renderer->DetachTargetImage();
            return 2;
        }
        // The view of chosen classes takes the scene's camera but not its
        // projection.
        KovaraGL::K3DProjectionParam projection;
        m_pScene->GetProjection(projection);
        renderer->SetProjectionScreen(K3DFloatVector(projection.xCenter, projection.yCenter, projection.zScreen),
                                      projection.zScale, projection.pixelAspect);
        renderer->SetZClipRange(projection.zMin, projection.zMax);
        // It finishes the drawing and detaches the target itself.
        m_pScene->RenderView(renderer.get(), KSystem::TypedCast<KovaraGL::K3DSceneCamera>(m_pScene->GetCurrentCamera()),
                             1, 0, 0, (uint32_t)nClasses, (uint32_t)(nClasses >> 32));
        m_pScene->EndFrame();
    }
    ReadPicture(*target, nWidth, nHeight, pixels);
    return 0;
}

K3DSceneComposer::ItemSerializer *CompositionRun::Item(const wchar_t *pwszId)
{
    return m_pComposition != nullptr ? m_pComposition->FindNamedItem(pwszId) : nullptr;
}

} // namespace nolvix_test
