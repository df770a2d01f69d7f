// The canvas's drawing controllers: the placement every drawing controller
// wraps around its images, the image controller and the basic-form
// controller.
#include "threed/composer/extra/k3d_canvas_controllers.h"

#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaraglx/sprite/kglx_basic_form.h"
#include "common/kovaraglx/sprite/kglx_basic_form_parser.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_editor_interface.h"

#include <cmath>
#include <cstring>

// Places and draws canvas items through a shared draw list. The base class's DrawImages folds
// position, centre, zoom, rotation and transparency into the list, lets the derived class add its
// images through CollectImages, then puts the list's state back. The derived classes keep a
// resource id as text and look it up through the owner's assets, both when the text changes and
// when a composition is attached, caching the result beside a reference in m_refHolder. Commands
// that move an item go through the host's composition editor when there is one and write the
// members directly otherwise. The form controller also passes time and pointer input on to its
// form.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DCanvasBasicController, KovaraGL::K3DSceneComposer::Controller,
                            KovaraGL::K3DCanvasSerializer::ImageDrawer)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCanvasImageController, KovaraGL::K3DCanvasBasicController)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCanvasBasicFormController, KovaraGL::K3DCanvasBasicController)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
typedef SC::ParameterDesc Desc;

const double kPi = 3.14159265358979323846;
// The asset kind of basic forms in the document's tree.
constexpr int kBasicFormKind = 8;

const Desc kBasicParameters[] = {
    {L"position", SC::typeVector, 0x02, L"座標", nullptr, 0, 0, 0},
    {L"center2d", SC::typeVector2, 0, L"基準座標", nullptr, 0, 0, 0},
    {L"zoom2d", SC::typeScale, 0, L"拡大率", nullptr, 0, 0, 0},
    {L"rotation_z", SC::typeReal, 0x40, L"回転角", nullptr, 0, -360.0, 360.0},
    {L"transparency", SC::typeReal, 0x40, L"透明度", nullptr, 0, 0.0, 1.0},
    {L"visible", SC::typeBool, 0, L"表示", nullptr, 0, 0, 0},
};

const Desc kImageParameters[] = {
    {L"image", SC::typeString, 0x1004, L"画像", nullptr, 0, 0, 0},
    {L"smoothing", SC::typeBool, 0x1000, L"ピクセル補完", nullptr, 0, 0, 0},
    {L"cmd_ref_center", SC::typeBool, 0x1101, L"基準座標を画像情報から反映", nullptr, 0, 0, 0},
};

const Desc kFormParameters[] = {
    {L"form_rsrc", SC::typeString, 0x1015, L"リソース", nullptr, 0, 0, 0},
    {L"form_id", SC::typeString, 0x1015, L"フォーム", nullptr, 0, 0, 0},
    {L"form_x", SC::typeInteger, 0x1401, L"ｘ座標", nullptr, 0, 0, 0},
    {L"form_y", SC::typeInteger, 0x1401, L"ｙ座標", nullptr, 0, 0, 0},
    {L"form_width", SC::typeInteger, 0x1401, L"フォーム幅", nullptr, 0, 0, 0},
    {L"form_height", SC::typeInteger, 0x1401, L"フォーム高", nullptr, 0, 0, 0},
    {L"cmd_ref_pos", SC::typeBool, 0x1101, L"デフォルト座標に移動", nullptr, 0, 0, 0},
};

uint32_t Word(const void *p)
{
    return (uint32_t)(uintptr_t)p;
}

// Lets null count as an empty id, so the comparison and SetString below both get a real string and
// passing null clears the id.
const wchar_t *TextOrEmpty(const wchar_t *pwszText)
{
    return pwszText != nullptr ? pwszText : L"";
}

} // namespace

// The placement ----------------------------------------------------------------------

K3DCanvasBasicController::K3DCanvasBasicController(const wchar_t *pwszTypeWord)
    : Controller(pwszTypeWord), m_vPosition(0, 0, 0), m_vCenter(0, 0), m_vZoom(1, 1, 1), m_rRotation(0),
      m_rTransparency(0), m_bVisible(1)
{
    for (const Desc &desc : kBasicParameters)
        AddParameter(desc);
}

K3DCanvasBasicController::~K3DCanvasBasicController() {}

// An index that holds no vector reads as zero, and the setter below ignores it.
void K3DCanvasBasicController::GetParameterVector(K3DVector &v, int nIndex)
{
    if (nIndex == paramPosition)
        v = m_vPosition;
    else if (nIndex == paramZoom)
        v = m_vZoom;
    else
        v = K3DVector(0, 0, 0);
}

void K3DCanvasBasicController::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex == paramPosition)
        m_vPosition = v;
    else if (nIndex == paramZoom)
        m_vZoom = v;
}

double K3DCanvasBasicController::GetParameterReal(int nIndex)
{
    if (nIndex == paramRotation)
        return m_rRotation;
    if (nIndex == paramTransparency)
        return m_rTransparency;
    return 0.0;
}

void K3DCanvasBasicController::SetParameterReal(int nIndex, double r)
{
    if (nIndex == paramRotation)
        m_rRotation = r;
    else if (nIndex == paramTransparency)
        m_rTransparency = r;
}

bool K3DCanvasBasicController::GetParameterBool(int nIndex)
{
    return nIndex == paramVisible && m_bVisible != 0;
}

void K3DCanvasBasicController::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramVisible)
        m_bVisible = f ? 1 : 0;
}

// The return value says that the size was accepted, not that bytes were copied: another index or a
// null buffer also answers 16 and leaves the buffer alone. A size other than 16 gives 0.
uint32_t K3DCanvasBasicController::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    if (nSize != sizeof(double) * 2)
        return 0;
    if (nIndex == paramCenter && pBuffer != nullptr)
    {
        const double values[2] = {m_vCenter.x, m_vCenter.y};
        std::memcpy(pBuffer, values, sizeof(values));
    }
    return nSize;
}

// As in the getter, 16 is returned even when the index or a null pointer means that nothing was
// stored.
uint32_t K3DCanvasBasicController::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    if (nSize != sizeof(double) * 2)
        return 0;
    if (nIndex == paramCenter && pData != nullptr)
    {
        double values[2];
        std::memcpy(values, pData, sizeof(values));
        m_vCenter = K2DVector(values[0], values[1]);
    }
    return nSize;
}

const wchar_t *K3DCanvasBasicController::GetParameterGroupName(int nGroup)
{
    return nGroup == 0 ? L"基本設定" : nullptr;
}

// Leaves the list as it found it, apart from clamping an oversized transparency, so that items
// drawn later don't inherit this placement. CollectImages must therefore add everything before it
// returns.
void K3DCanvasBasicController::DrawImages(KGLDrawImageParamList &list)
{
    // Transparency turns into steps of 1/256, with negative values and NaN taken as 0. A value of
    // 0.5 gives 128; 0.999 gives 255.7, which rounds to 256 and is not drawn at all.
    const double rAmount = std::rint((m_rTransparency > 0.0 ? m_rTransparency : 0.0) * 256.0);
    if (m_bVisible == 0 || !(rAmount < 256.0))
        return;
    const uint32_t b = (uint32_t)rAmount;
    // The placement first, then what the list held: in the list's terms
    // x' = m11 x + m21 y + tx, y' = m12 x + m22 y + ty.
    KGLAffine *pAffine = list.GetTransformation();
    // A copy is needed twice: the sums below read the old terms while overwriting them, and the
    // list gets it back after the draw.
    const KGLAffine saved = *pAffine;
    const uint32_t g = list.GetTransparency();
    const float r = (float)(m_rRotation * kPi / 180.0);
    const float c = std::cos(r), s = std::sin(r);
    const float px = (float)m_vPosition.x, py = (float)m_vPosition.y;
    const float cx = (float)m_vCenter.x, cy = (float)m_vCenter.y;
    const float zx = (float)m_vZoom.x, zy = (float)m_vZoom.y;
    // The swapped digits are deliberate. In the m names the first digit is the source axis and the
    // second the result axis, so a12, the share of y in x', is m21.
    const float m11 = saved.a11, m21 = saved.a12, m12 = saved.a21, m22 = saved.a22;
    // The offset is chosen so that the centre lands on the position after zoom and rotation. With
    // position (100, 50), centre (10, 0), zoom 2 and 90 degrees, lx = 100 and ly = 50 - 20 = 30;
    // the centre then maps to (0 + 100, 20 + 30) = (100, 50).
    const float lx = px - zx * c * cx + zy * s * cy;
    const float ly = py - zx * s * cx - zy * c * cy;
    // The item's own offset passes through the saved matrix, so an outer zoom or rotation moves
    // the item as well as reshaping it.
    pAffine->a13 = saved.a13 + m11 * lx + m21 * ly;
    pAffine->a23 = saved.a23 + m12 * lx + m22 * ly;
    pAffine->a11 = zx * (c * m11 + s * m21);
    pAffine->a21 = zx * (c * m12 + s * m22);
    pAffine->a12 = zy * (c * m21 - s * m11);
    pAffine->a22 = zy * (c * m22 - s * m12);
    // Clamped first because the subtraction below is unsigned and would wrap for a larger value.
    const uint32_t gBase = g > kglTransparencyMax ? kglTransparencyMax : g;
    // The opacities multiply, not the transparencies. With a maximum of 256, a list at 128 and an
    // item at 128 give 256 - 128 * 128 / 256 = 192, a quarter opaque.
    list.SetTransparency(kglTransparencyMax - (kglTransparencyMax - gBase) * (kglTransparencyMax - b) / 256);
    CollectImages(list);
    *pAffine = saved;
    list.SetTransparency(g > kglTransparencyMax ? kglTransparencyMax : g);
}

SC::ItemSerializer *K3DCanvasBasicController::GetOwnerSerializer()
{
    ParameterProperty *pOwner = GetOwner();
    return pOwner != nullptr ? KSystem::TypedCast<SC::ItemSerializer>(pOwner) : nullptr;
}

// Walks from owner to serializer to composer, and a gap anywhere gives null. An id set while there
// is no owner is therefore stored but finds nothing yet.
SC::ResourceAssets *K3DCanvasBasicController::GetOwnerAssets()
{
    SC::ItemSerializer *pSerializer = GetOwnerSerializer();
    K3DSceneComposer *pComposer = pSerializer != nullptr ? pSerializer->GetComposer() : nullptr;
    return pComposer != nullptr ? &pComposer->GetAssets() : nullptr;
}

// Null means that there is no composition, no host, or a host that is no editor, and callers then
// write their members themselves. Use nComposition only when the result is not null.
K3DCompositionEditorInterface *K3DCanvasBasicController::GetEditor(uint32_t &nComposition)
{
    SC::ItemSerializer *pSerializer = GetOwnerSerializer();
    SC::Composition *pComposition = pSerializer != nullptr ? pSerializer->GetComposition() : nullptr;
    SC::HostInterface *pHost = pComposition != nullptr ? pSerializer->GetCompositionHost() : nullptr;
    if (pHost == nullptr)
        return nullptr;
    nComposition = Word(pComposition);
    return static_cast<K3DCompositionEditorInterface *>(
        pHost->DynamicCast(&K3DCompositionEditorInterface::m_RuntimeClass));
}

// Succeeds only when the record exists and its object is held by refHolder. The holder is
// rewritten in every case, so a failed lookup also drops the reference to the previous object.
SC::ResourceContainer *K3DCanvasBasicController::ResolveRecord(const wchar_t *pwszId,
                                                               KSystem::KSyncReference &refHolder)
{
    SC::ResourceAssets *pAssets = pwszId != nullptr && pwszId[0] != 0 ? GetOwnerAssets() : nullptr;
    SC::ResourceContainer *pRecord = pAssets != nullptr ? pAssets->FindRecord(pwszId) : nullptr;
    refHolder.SetReference(pRecord != nullptr ? pRecord->GetObject() : nullptr);
    return refHolder.GetReference() != nullptr ? pRecord : nullptr;
}

// The image controller ---------------------------------------------------------------

K3DCanvasImageController::K3DCanvasImageController()
    : K3DCanvasBasicController(L"canvas_image"), m_pImage(nullptr), m_bSmoothing(1)
{
    for (const Desc &desc : kImageParameters)
        AddParameter(desc);
}

K3DCanvasImageController::~K3DCanvasImageController() {}

NSLObject *K3DCanvasImageController::CreateObject()
{
    return static_cast<SC::Controller *>(new K3DCanvasImageController);
}

const wchar_t *K3DCanvasImageController::GetParameterString(int nIndex)
{
    if (nIndex == paramImage)
        return ComposerText(m_strImageId);
    return K3DCanvasBasicController::GetParameterString(nIndex);
}

void K3DCanvasImageController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex != paramImage)
    {
        Controller::SetParameterString(nIndex, pwszText);
        return;
    }
    // Setting the same id again does nothing, so the image is not looked up a second time on this
    // path. AttachComposition does that without comparing.
    if (std::wcscmp(ComposerText(m_strImageId), TextOrEmpty(pwszText)) == 0)
        return;
    m_strImageId.SetString(TextOrEmpty(pwszText));
    ResolveImage();
}

bool K3DCanvasImageController::GetParameterBool(int nIndex)
{
    if (nIndex == paramSmoothing)
        return m_bSmoothing != 0;
    // A command rather than a stored value: it reads as false, and writing it runs ReferenceCenter
    // whatever the value written.
    if (nIndex == paramRefCenter)
        return false;
    return K3DCanvasBasicController::GetParameterBool(nIndex);
}

void K3DCanvasImageController::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramSmoothing)
        m_bSmoothing = f ? 1 : 0;
    else if (nIndex == paramRefCenter)
        ReferenceCenter();
    else
        K3DCanvasBasicController::SetParameterBool(nIndex, f);
}

// True means that the parameter has a list of choices, even if no assets can be reached and
// nothing is added.
bool K3DCanvasImageController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramImage)
        return false;
    if (SC::ResourceAssets *pAssets = GetOwnerAssets())
        pAssets->EnumerateTextureNames(options);
    return true;
}

const wchar_t *K3DCanvasImageController::GetParameterGroupName(int nGroup)
{
    return nGroup == 1 ? L"画像設定" : K3DCanvasBasicController::GetParameterGroupName(nGroup);
}

uint32_t K3DCanvasImageController::AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer,
                                                     uint32_t nMask)
{
    const uint32_t nResult = Controller::AttachComposition(pComposition, pSerializer, nMask);
    // The id may have been set before there was an owner to look it up through, so it is resolved
    // again here, after the base class has handled the attachment.
    if ((nMask & 1) != 0)
        ResolveImage();
    return nResult;
}

// Ends with m_pImage and the reference either both set or both empty. The old pointer is cleared
// first so that no failure can leave it behind.
void K3DCanvasImageController::ResolveImage()
{
    m_pImage = nullptr;
    const wchar_t *pwszId = ComposerText(m_strImageId);
    // A non-null record proves that GetOwnerAssets found the assets, which is why the next call
    // uses its result unchecked.
    if (ResolveRecord(pwszId, m_refHolder) != nullptr)
        m_pImage = GetOwnerAssets()->GetImage(pwszId);
    if (m_pImage == nullptr)
        m_refHolder.ReleaseReference();
}

// Takes the image's own origin as the centre and moves the position by the same amount, so the
// picture stays put at zoom 1 without rotation. With centre (0, 0), position (100, 100) and origin
// (32, 16), the position becomes (132, 116).
void K3DCanvasImageController::ReferenceCenter()
{
    KGLImageObject *pImage = GetImage();
    if (pImage == nullptr)
        return;
    KGLImageInfo info;
    if (pImage->GetImageInfo(&info) != 0)
        return;
    const double ox = info.ptOrigin.x, oy = info.ptOrigin.y;
    // Worked out before either value is written, since it needs the old centre. The z value is
    // kept.
    const K3DVector vPosition(ox - m_vCenter.x + m_vPosition.x, oy - m_vCenter.y + m_vPosition.y, m_vPosition.z);
    uint32_t nComposition = 0;
    if (K3DCompositionEditorInterface *pEditor = GetEditor(nComposition))
    {
        const double center[2] = {ox, oy};
        // Cast before the conversion to a word, so that it names the Controller base and not
        // whatever address the derived object starts at.
        const uint32_t nSelf = Word(static_cast<SC::Controller *>(this));
        // On this path the members are not written here; both changes are handed to the editor,
        // centre first and then position.
        pEditor->SetDataValue(nComposition, nSelf, paramCenter, center, sizeof(center), 1,
                              Word(L"画像基準座標を画像情報から反映"));
        pEditor->SetVectorValue(nComposition, nSelf, paramPosition, vPosition, 1,
                                Word(L"画像座標を基準座標の修正に合わせて変更"));
        return;
    }
    // Without an editor the two members change together, since a new centre alone would shift the
    // picture.
    m_vCenter = K2DVector(ox, oy);
    m_vPosition = vPosition;
}

// Adds the image with no placement of its own, as DrawImages has already put that into the list.
// Without an image the item draws nothing.
void K3DCanvasImageController::CollectImages(KGLDrawImageParamList &list)
{
    KGLImageObject *pImage = GetImage();
    if (pImage == nullptr)
        return;
    KGLPaintParam param;
    param.nFlags = m_bSmoothing != 0 ? 0x110 : 0x100;
    list.AddDrawImage(param, pImage, nullptr);
}

// The basic-form controller ----------------------------------------------------------

K3DCanvasBasicFormController::K3DCanvasBasicFormController()
    : K3DCanvasBasicController(L"canvas_form"), m_pResource(nullptr), m_pForm(nullptr), m_bFormOwned(0)
{
    for (const Desc &desc : kFormParameters)
        AddParameter(desc);
    // Or-ed in so that flags already set by the base constructors survive.
    SetFlags(GetFlags() | flagItemUpdate);
}

K3DCanvasBasicFormController::~K3DCanvasBasicFormController()
{
    // The flag is set together with the allocation in RebuildForm, so a form is deleted here only
    // if this object made it.
    if (m_bFormOwned != 0)
        delete m_pForm;
}

NSLObject *K3DCanvasBasicFormController::CreateObject()
{
    return static_cast<SC::Controller *>(new K3DCanvasBasicFormController);
}

const wchar_t *K3DCanvasBasicFormController::GetParameterString(int nIndex)
{
    if (nIndex == paramFormResource)
        return ComposerText(m_strResourceId);
    if (nIndex == paramFormId)
        return ComposerText(m_strFormId);
    return K3DCanvasBasicController::GetParameterString(nIndex);
}

void K3DCanvasBasicFormController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex != paramFormResource && nIndex != paramFormId)
    {
        Controller::SetParameterString(nIndex, pwszText);
        return;
    }
    // Both ids share one path, and either change rebuilds the whole form. A new resource keeps the
    // form id, which is then looked up in that resource.
    KSystem::KString &str = nIndex == paramFormResource ? m_strResourceId : m_strFormId;
    if (std::wcscmp(ComposerText(str), TextOrEmpty(pwszText)) == 0)
        return;
    str.SetString(TextOrEmpty(pwszText));
    RebuildForm();
}

int32_t K3DCanvasBasicFormController::GetParameterInteger(int nIndex)
{
    // Relies on the four indices from paramFormX to paramFormHeight being consecutive and in the
    // order x, y, width, height, because the difference picks the array entry. Without a form all
    // four read 0.
    if (nIndex < paramFormX || nIndex > paramFormHeight)
        return K3DCanvasBasicController::GetParameterInteger(nIndex);
    if (m_pForm == nullptr)
        return 0;
    const KGLImageRect &rect = m_pForm->GetFormRect();
    const int32_t values[] = {rect.x, rect.y, rect.w, rect.h};
    return values[nIndex - paramFormX];
}

void K3DCanvasBasicFormController::SetParameterInteger(int nIndex, int32_t n)
{
    // The form's own rectangle is read only.
    if (nIndex < paramFormX || nIndex > paramFormHeight)
        Controller::SetParameterInteger(nIndex, n);
}

void K3DCanvasBasicFormController::SetParameterBool(int nIndex, bool f)
{
    // A command like the image controller's: writing it moves the item, whatever the value.
    if (nIndex == paramRefPos)
        MoveToFormPosition();
    else
        K3DCanvasBasicController::SetParameterBool(nIndex, f);
}

bool K3DCanvasBasicFormController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramFormResource)
    {
        if (SC::ResourceAssets *pAssets = GetOwnerAssets())
            pAssets->EnumerateAssetNames(options, kBasicFormKind);
        return true;
    }
    if (nIndex == paramFormId)
    {
        // Form ids can be listed only once the resource is resolved. Before that the list stays as
        // it was, yet the answer is still true.
        if (m_pResource != nullptr && m_refHolder.GetReference() != nullptr)
            m_pResource->ListFormIds(options);
        return true;
    }
    return false;
}

const wchar_t *K3DCanvasBasicFormController::GetParameterGroupName(int nGroup)
{
    return nGroup == 1 ? L"フォーム設定" : K3DCanvasBasicController::GetParameterGroupName(nGroup);
}

uint32_t K3DCanvasBasicFormController::AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer,
                                                         uint32_t nMask)
{
    const uint32_t nResult = Controller::AttachComposition(pComposition, pSerializer, nMask);
    // Builds the form again even if the ids are unchanged, since an id set before there was an
    // owner found no resource.
    if ((nMask & 1) != 0)
        RebuildForm();
    return nResult;
}

// Drops the old form and resource before looking anything up, so each early return leaves no form
// and no stale pointer. Pointers taken from m_pForm earlier are invalid after this call.
void K3DCanvasBasicFormController::RebuildForm()
{
    m_pResource = nullptr;
    if (m_bFormOwned != 0)
        delete m_pForm;
    m_pForm = nullptr;
    m_bFormOwned = 0;
    const wchar_t *pwszId = ComposerText(m_strResourceId);
    if (ResolveRecord(pwszId, m_refHolder) == nullptr)
        return;
    m_pResource = GetOwnerAssets()->GetBasicForm(pwszId);
    // The record exists but gives no basic form, so the reference taken by ResolveRecord is let go
    // as well.
    if (m_pResource == nullptr)
    {
        m_refHolder.ReleaseReference();
        return;
    }
    // The resource stays resolved without a form, which lets GetParameterOptions offer its form
    // ids for the user to choose from.
    if (m_strFormId.GetLength() == 0)
        return;
    m_pForm = new KGLBasicForm;
    m_bFormOwned = 1;
    m_pResource->BuildFormById(m_pForm, ComposerText(m_strFormId), nullptr);
}

// Puts the item at the x and y of the form's own rectangle and sets z to 0. Without a form the
// position is left alone.
void K3DCanvasBasicFormController::MoveToFormPosition()
{
    if (m_pForm == nullptr)
        return;
    const KGLImageRect &rect = m_pForm->GetFormRect();
    const K3DVector vPosition(rect.x, rect.y, 0);
    uint32_t nComposition = 0;
    if (K3DCompositionEditorInterface *pEditor = GetEditor(nComposition))
        pEditor->SetVectorValue(nComposition, Word(static_cast<SC::Controller *>(this)), paramPosition, vPosition, 1,
                                Word(L"デフォルト座標"));
    else
        m_vPosition = vPosition;
}

void K3DCanvasBasicFormController::Advance(K3DScene *, SC::ItemSerializer *, int32_t nUpdate)
{
    // A negative step counts as 0, because the plain cast would turn -1 into 4294967295.
    if (m_pForm != nullptr)
        m_pForm->Advance(nUpdate > 0 ? (uint32_t)nUpdate : 0u);
}

// The form draws into a list that already carries the item's placement and transparency, so it
// needs to know neither.
void K3DCanvasBasicFormController::CollectImages(KGLDrawImageParamList &list)
{
    if (m_pForm != nullptr)
        m_pForm->Draw(list);
}

// The point goes to the form as it comes. Neither this nor the handlers below undo the placement,
// so the caller must pass coordinates in the form's own space.
bool K3DCanvasBasicFormController::HitTest(double x, double y)
{
    if (m_pForm == nullptr || !TakesInput())
        return false;
    const KGLBasicForm::Point point = {(float)x, (float)y};
    return m_pForm->IsHitAt(point);
}

bool K3DCanvasBasicFormController::OnMouseMove(float x, float y)
{
    // False tells the caller that the event was not handled; an item without a form or one that
    // takes no input answers so without asking the form.
    if (m_pForm == nullptr || !TakesInput())
        return false;
    return m_pForm->OnMouseMove(KGLBasicForm::Point{x, y});
}

void K3DCanvasBasicFormController::OnMouseLeave()
{
    // Unlike the other handlers this does not ask TakesInput, so a form whose input was switched
    // off under the pointer still hears that the pointer left.
    if (m_pForm != nullptr)
        m_pForm->OnMouseLeave();
}

bool K3DCanvasBasicFormController::OnMouseWheel(float x, float y, float amount)
{
    if (m_pForm == nullptr || !TakesInput())
        return false;
    return m_pForm->OnMouseWheel(KGLBasicForm::Point{x, y}, amount);
}

bool K3DCanvasBasicFormController::OnButtonDown(float x, float y, int nButton)
{
    if (m_pForm == nullptr || !TakesInput())
        return false;
    return m_pForm->OnButtonDown(KGLBasicForm::Point{x, y}, nButton);
}

bool K3DCanvasBasicFormController::OnButtonUp(float x, float y, int nButton)
{
    if (m_pForm == nullptr || !TakesInput())
        return false;
    return m_pForm->OnButtonUp(KGLBasicForm::Point{x, y}, nButton);
}

} // namespace KovaraGL
