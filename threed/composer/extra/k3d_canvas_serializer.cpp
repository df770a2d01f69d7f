// The "canvas" item: its parameters, the frame buffer kept to them, the
// controllers' drawing and filtering, pointer input to the controllers and
// the basic form, and the two commands that match the 2D and 3D pictures.
#include "threed/composer/extra/k3d_canvas_serializer.h"

#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaraglx/render/kglx3d_scene_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_editor_interface.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"

#include <cmath>
#include <cstring>

// Holds one canvas as sprite and serializer together, and turns settings into a picture once per
// frame. Setters check and store values; PrepareFrame then brings the buffer, the centre point and
// the 3D flag into line with them before the inherited work. Painting gathers images from the
// enabled drawers, and active effectors then pass the buffer image along a chain. Pointer events
// go to the drawers first and reach the sprite when none consumes them. Walks over the controllers
// hold m_lock, the sprite's draw list is guarded by m_drawLock, and m_lock is taken first where
// both are needed.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCanvasSerializer, KovaraGL::K3DSceneItemSprite,
                              KovaraGL::K3DSceneComposer::ItemCommonSerializer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DCanvasSerializer::ImageDrawer, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DCanvasSerializer::ImageEffector, NSLObject)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
typedef SC::ParameterDesc Desc;

const double kPi = 3.14159265358979323846;
constexpr const char *kSourceName = "kglx3d_scene_sprite";
// The render class of a new canvas: effect3.
constexpr int32_t kCanvasRenderClass = 20;

// The order must match the param enum, which numbers these rows 19 (canvas_width) to 29
// (fit_view_pos). A row inserted in the middle shifts the rows after it away from their constants.
const Desc kCanvasParameters[] = {
    {L"canvas_width", SC::typeInteger, 0x1001, L"キャンバス幅", nullptr, 0, 0, 0},
    {L"canvas_height", SC::typeInteger, 0x1001, L"キャンバス高", nullptr, 0, 0, 0},
    {L"canvas_framebuffer", SC::typeBool, 0x1011, L"フレームバッファ", nullptr, 0, 0, 0},
    {L"canvas_back_alpha", SC::typeReal, 0x1041, L"フレームバッファ背景α", nullptr, 0, 0.0, 1.0},
    {L"canvas_center", SC::typeVector2, 0x1001, L"基準座標", nullptr, 0, 0, 0},
    {L"coords_mode", SC::typeString, 0x101d, L"表示モード", nullptr, 0, 0, 0},
    {L"depth_mask_op", SC::typeString, 0x100d, L"表示モード", nullptr, 0, 0, 0},
    {L"view3d_scale", SC::typeReal, 0x1001, L"表示スケール", L"単位座標当たりのピクセル数を指定します", 0, 0, 0},
    {L"view2d_angle", SC::typeReal, 0x1041, L"表示視野角", nullptr, 0, 1.0, 150.0},
    {L"fit_view_angle", SC::typeBool, 0x1101, L"表示視野角を合わせる", nullptr, 0, 0, 0},
    {L"fit_view_pos", SC::typeBool, 0x1101, L"位置を2Dと3Dが一致するように変更する", nullptr, 0, 0, 0},
};

// The position of a name is the mode number stored in m_nCoordsMode, so reordering changes what
// the stored numbers mean. The length 2 is repeated in the getter, the setter and the option list.
const wchar_t *const kCoordsModes[] = {L"frame_3d", L"view_2d"};
// Indexed by m_nDepthMaskOp in the same way; its length 5 is written out at each use and must grow
// with the table.
const wchar_t *const kDepthMaskOps[] = {L"default", L"write", L"no_write", L"no_write_gt", L"no_test"};

// The index of the text among the options; -1 when none matches exactly.
int OptionIndex(const wchar_t *pwszText, const wchar_t *const *ppOptions, int nCount)
{
    // A null text counts as no match, so the string setters leave the present mode alone instead
    // of failing in wcscmp.
    if (pwszText == nullptr)
        return -1;
    for (int i = 0; i < nCount; ++i)
        if (std::wcscmp(pwszText, ppOptions[i]) == 0)
            return i;
    return -1;
}

void AddOptions(KSystem::KObjectArray<KSystem::KString> &options, const wchar_t *const *ppOptions, int nCount)
{
    // Adds in table order without clearing the list, so an option's place among those added equals
    // its mode number.
    for (int i = 0; i < nCount; ++i)
        options.Add(new KSystem::KString(ppOptions[i]));
}

// The editor of the composition, or null at run time.
K3DCompositionEditorInterface *EditorOf(K3DSceneComposer::ItemSerializer *pSerializer)
{
    // Callers branch on the result: with an editor a command sends its change through it, without
    // one the command writes the value itself.
    K3DSceneComposer::HostInterface *pHost = pSerializer->GetCompositionHost();
    if (pHost == nullptr)
        return nullptr;
    return static_cast<K3DCompositionEditorInterface *>(
        pHost->DynamicCast(&K3DCompositionEditorInterface::m_RuntimeClass));
}

uint32_t Word(const void *p)
{
    return (uint32_t)(uintptr_t)p;
}

} // namespace

// Chains to the table of the common item parameters. The row count comes from the array's size, so
// it follows when a row is added.
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DCanvasSerializer::s_canvasTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kCanvasParameters) / sizeof(kCanvasParameters[0])),
    kCanvasParameters};

// Interfaces ------------------------------------------------------------------------

K3DCanvasSerializer::ImageDrawer::~ImageDrawer() {}

bool K3DCanvasSerializer::ImageDrawer::HitTest(double, double)
{
    // The defaults of this class report no hit and consume nothing, so a drawer that just paints
    // lets the pointer pass on to the next drawer and then to the sprite.
    return false;
}

bool K3DCanvasSerializer::ImageDrawer::OnMouseMove(float, float)
{
    return false;
}

void K3DCanvasSerializer::ImageDrawer::OnMouseLeave() {}

bool K3DCanvasSerializer::ImageDrawer::OnMouseWheel(float, float, float)
{
    return false;
}

bool K3DCanvasSerializer::ImageDrawer::OnButtonDown(float, float, int)
{
    return false;
}

bool K3DCanvasSerializer::ImageDrawer::OnButtonUp(float, float, int)
{
    return false;
}

K3DCanvasSerializer::ImageEffector::~ImageEffector() {}

// Construction ----------------------------------------------------------------------

K3DCanvasSerializer::K3DCanvasSerializer()
    : ItemCommonSerializer(L"canvas", &s_canvasTable), m_nWidth(1280), m_nHeight(720), m_bFrameBuffer(1),
      m_nBufferOption(0), m_nBackAlpha(0), m_vCenterOffset(0, 0), m_rViewScale(100.0), m_rViewAngle(60.0),
      m_pRenderDevice(nullptr)
{
    // Ties the serializer half to the sprite half of this same object; the destructor undoes it
    // with a null item.
    BindItem(this);
    K3DSceneItem::SetRenderClass(kCanvasRenderClass);
    K3DSceneItem::ModifyFlags(0x04, 0);
}

K3DCanvasSerializer::~K3DCanvasSerializer()
{
    // The controllers go while the canvas still stands; they may draw into
    // it or hold its assets.
    m_controllers.RemoveAll();
    m_sequencers.RemoveAll();
    m_keptElements.RemoveAll();
    // Untied after the controllers, sequencers and kept elements are gone, so they could still
    // reach the item while being removed.
    BindItem(nullptr);
    // The scene space refers to this item, so it has to drop the item before the base parts are
    // destroyed.
    if (K3DSceneSpace *pSpace = GetOwnerSpace())
        pSpace->RemoveItem(this);
}

NSLObject *K3DCanvasSerializer::CreateObject()
{
    // The object has two bases. Going through KGLSpriteFormed fixes the sprite side as the one
    // whose NSLObject pointer is handed out.
    return static_cast<KGLSpriteFormed *>(new K3DCanvasSerializer);
}

// Parameters ------------------------------------------------------------------------

bool K3DCanvasSerializer::IsParameterEnabled(int nIndex)
{
    // These indices lie below 19, so they belong to the inherited parameters; a canvas greys them
    // out whatever its mode.
    if ((nIndex >= 7 && nIndex <= 11) || nIndex == 15 || nIndex == 16)
        return false;
    const bool bFrame3D = m_nCoordsMode == coordsFrame3D;
    switch (nIndex)
    {
    case paramDepthMaskOp:
        // The depth option is offered just for a canvas drawn straight into the 3D scene: with the
        // frame buffer on, or in view_2d, it is disabled.
        return m_bFrameBuffer == 0 && bFrame3D;
    case paramViewScale:
        return bFrame3D;
    case paramViewAngle:
    case paramFitViewAngle:
        // The angle and the command that fits it belong to view_2d, as the scale above belongs to
        // frame_3d.
        return m_nCoordsMode == coordsView2D;
    default:
        return true;
    }
}

const wchar_t *K3DCanvasSerializer::GetParameterGroupName(int nGroup)
{
    if (nGroup == 0)
        return L"基本設定";
    if (nGroup == 1)
        return L"キャンバス";
    return nullptr;
}

int32_t K3DCanvasSerializer::GetParameterInteger(int nIndex)
{
    if (nIndex == paramCanvasWidth)
        return m_nWidth;
    if (nIndex == paramCanvasHeight)
        return m_nHeight;
    return ItemCommonSerializer::GetParameterInteger(nIndex);
}

void K3DCanvasSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex != paramCanvasWidth && nIndex != paramCanvasHeight)
    {
        ItemCommonSerializer::SetParameterInteger(nIndex, n);
        return;
    }
    // A size outside what a buffer can be made of keeps the previous one.
    if (n < minCanvasSide || n > maxCanvasSide)
        return;
    if (nIndex == paramCanvasWidth)
    {
        // The buffer isn't touched here. EnsureBuffer sees the difference in size at its next run,
        // at the latest in PrepareFrame, and replaces it.
        m_nWidth = n;
        SetCanvasWidth(n);
    }
    else
        m_nHeight = n;
}

double K3DCanvasSerializer::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramBackAlpha:
        // Kept as a byte value, so a read may differ slightly from what was set: 0.5 is stored as
        // 128 and reads back as about 0.502.
        return m_nBackAlpha / 255.0;
    case paramViewScale:
        return m_rViewScale;
    case paramViewAngle:
        return m_rViewAngle;
    default:
        return ItemCommonSerializer::GetParameterReal(nIndex);
    }
}

void K3DCanvasSerializer::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramBackAlpha: {
        // Rounds to the nearest step and clamps to 0 to 255. 0.5 gives 127.5, which rint takes to
        // the even 128; 2.0 ends at 255; a NaN fails both comparisons and ends at 0.
        const double v = std::rint(r * 255.0);
        m_nBackAlpha = v >= 255.0 ? 255u : (v > 0.0 ? (uint32_t)v : 0u);
        // Alpha goes into the top byte and the colour bits stay 0, so 128 gives 0x80000000. The
        // whole canvas is then invalidated so that the new background shows.
        SetFillBackColor(m_nBackAlpha << 24, true);
        InvalidateRect(nullptr);
        return;
    }
    case paramViewScale:
        // The scale divides the item's matrix: only a finite scale above 0
        // keeps it a matrix of numbers.
        if (!std::isfinite(r) || !(r > 0.0))
            return;
        m_rViewScale = r;
        // The scale has no effect until the matrix is built again, because it is divided into the
        // item's record and not applied while drawing.
        ApplyTransform();
        return;
    case paramViewAngle:
        // Beyond the descriptor's range the tangent grows without bound.
        if (std::isnan(r))
            return;
        // Clamps rather than refuses, so an infinite angle ends at a limit too: 1 or 150 degrees.
        m_rViewAngle = r < kMinViewAngle ? kMinViewAngle : (r > kMaxViewAngle ? kMaxViewAngle : r);
        // Degrees times pi / 360 is half the angle in radians: 60 gives pi / 6, with a tangent of
        // about 0.577.
        SetViewTangent(std::tan(m_rViewAngle * kPi / 360.0));
        return;
    default:
        ItemCommonSerializer::SetParameterReal(nIndex, r);
    }
}

bool K3DCanvasSerializer::GetParameterBool(int nIndex)
{
    if (nIndex == paramFrameBuffer)
        return m_bFrameBuffer != 0;
    // The two fit parameters are buttons without a state, so they read as false; setting true runs
    // the command and setting false does nothing.
    if (nIndex == paramFitViewAngle || nIndex == paramFitViewPos)
        return false;
    return ItemCommonSerializer::GetParameterBool(nIndex);
}

void K3DCanvasSerializer::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramFrameBuffer)
        m_bFrameBuffer = f ? 1 : 0;
    else if (nIndex == paramFitViewAngle)
    {
        if (f)
            FitViewAngle();
    }
    else if (nIndex == paramFitViewPos)
    {
        if (f)
            FitViewPosition();
    }
    else
        ItemCommonSerializer::SetParameterBool(nIndex, f);
}

const wchar_t *K3DCanvasSerializer::GetParameterString(int nIndex)
{
    // The range check guards the table against a mode number outside it; the caller then gets
    // null.
    if (nIndex == paramCoordsMode)
        return m_nCoordsMode >= 0 && m_nCoordsMode < 2 ? kCoordsModes[m_nCoordsMode] : nullptr;
    if (nIndex == paramDepthMaskOp)
        return m_nDepthMaskOp >= 0 && m_nDepthMaskOp < 5 ? kDepthMaskOps[m_nDepthMaskOp] : nullptr;
    return ItemCommonSerializer::GetParameterString(nIndex);
}

void K3DCanvasSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramCoordsMode)
    {
        const int n = OptionIndex(pwszText, kCoordsModes, 2);
        // An unknown name keeps the current mode and skips the transform.
        if (n < 0)
            return;
        SetCoordsMode(n);
        // The view scale is divided into the matrix in frame_3d and not in view_2d, so a change of
        // mode needs the matrix built anew.
        ApplyTransform();
    }
    else if (nIndex == paramDepthMaskOp)
    {
        const int n = OptionIndex(pwszText, kDepthMaskOps, 5);
        if (n >= 0)
            SetDepthMaskOp(n);
    }
    else
        ItemCommonSerializer::SetParameterString(nIndex, pwszText);
}

uint32_t K3DCanvasSerializer::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    if (nIndex != paramCenter)
        return ItemCommonSerializer::GetParameterData(pBuffer, nSize, nIndex);
    // The data must be exactly two doubles, 16 bytes; for any other size or a null buffer nothing
    // is copied and 0 is returned.
    if (nSize != sizeof(double) * 2 || pBuffer == nullptr)
        return 0;
    const double values[2] = {m_vCenterOffset.x, m_vCenterOffset.y};
    std::memcpy(pBuffer, values, sizeof(values));
    return sizeof(values);
}

uint32_t K3DCanvasSerializer::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    if (nIndex != paramCenter)
        return ItemCommonSerializer::SetParameterData(nIndex, pData, nSize);
    if (nSize != sizeof(double) * 2 || pData == nullptr)
        return 0;
    double values[2];
    std::memcpy(values, pData, sizeof(values));
    // Stored here and applied to the sprite by KeepCenter in the next PrepareFrame.
    m_vCenterOffset = K2DVector(values[0], values[1]);
    return sizeof(values);
}

bool K3DCanvasSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex == paramCoordsMode)
    {
        AddOptions(options, kCoordsModes, 2);
        return true;
    }
    if (nIndex == paramDepthMaskOp)
    {
        AddOptions(options, kDepthMaskOps, 5);
        return true;
    }
    return ItemCommonSerializer::GetParameterOptions(nIndex, options);
}

// Buffer and drawing ----------------------------------------------------------------

void K3DCanvasSerializer::EnsureBuffer()
{
    // Cheap to call every frame: a buffer that fits the settings is left as it is. When creation
    // fails the method returns with no buffer, so the next call tries again.
    if (m_bFrameBuffer == 0)
    {
        if (IsBuffered())
            ReleaseBuffer();
        return;
    }
    if (Buffer *pBuffer = GetBuffer())
    {
        KGLImageInfo info;
        pBuffer->GetImage().GetImageInfo(&info);
        // Any difference in width, height or presence of the second image drops the buffer, and
        // the code below makes a new one.
        if (info.width != m_nWidth || info.height != m_nHeight || pBuffer->HasSecondImage() != (m_nBufferOption != 0))
            ReleaseBuffer();
    }
    if (IsBuffered())
        return;
    // The size was checked when it was set: it lies within the sides a
    // buffer can be made of.
    if (CreateBuffer(m_nWidth, m_nHeight, 0, 32, 256, false, m_nBufferOption != 0, 1) != 0)
        return;
    // The buffer's images live on the device only: a buffer made after the
    // device was handed round would paint where nothing shows it.
    if (K3DRenderDevice *pDevice = BufferDevice())
        BufferOperation((int)(uintptr_t)pDevice);
    // A new buffer knows neither the back colour nor what to paint, so the colour is set again and
    // the whole area invalidated.
    SetFillBackColor(m_nBackAlpha << 24, true);
    InvalidateRect(nullptr);
}

void K3DCanvasSerializer::SetBufferOption(uint8_t nOption)
{
    // The buffer cares only whether the option is zero. Going from 0 to 1 rebuilds it; going from
    // 1 to 2 just stores the number.
    if (nOption == m_nBufferOption)
        return;
    m_nBufferOption = nOption;
    EnsureBuffer();
}

int K3DCanvasSerializer::AddDrawImage(const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip)
{
    // Guards the draw list against another thread that adds to it or is collecting the form's
    // images.
    KSystem::KCriticalSectionLock lock(&m_drawLock);
    return GetDrawList().AddDrawImage(param, pImage, pClip);
}

int K3DCanvasSerializer::AddDrawImages(uint32_t nCount, const KGLPaintParam *pParams, KGLImageObject *const *ppImages,
                                       const KGLImageRect *pClips)
{
    // One lock spans the whole batch, so images added by another thread can't land between these.
    KSystem::KCriticalSectionLock lock(&m_drawLock);
    int nResult = 0;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        // pParams and ppImages need nCount entries each; pClips may be null, which leaves every
        // image unclipped.
        const int n = GetDrawList().AddDrawImage(pParams[i], ppImages[i], pClips != nullptr ? &pClips[i] : nullptr);
        // A failed image doesn't stop the rest. The last non-zero result is returned, or 0 when
        // each was added.
        if (n != 0)
            nResult = n;
    }
    return nResult;
}

K3DCanvasSerializer::ImageDrawer *K3DCanvasSerializer::DrawerAt(uint32_t nIndex)
{
    // The helper takes no lock itself: callers hold m_lock, so that the controller list can't
    // change between reading its length and using an entry.
    SC::Controller *pController = EnabledAt(nIndex);
    if (pController == nullptr)
        return nullptr;
    return static_cast<ImageDrawer *>(pController->DynamicCast(&ImageDrawer::m_RuntimeClass));
}

K3DCanvasSerializer::ImageEffector *K3DCanvasSerializer::ActiveEffectorAt(uint32_t nIndex)
{
    SC::Controller *pController = EnabledAt(nIndex);
    if (pController == nullptr)
        return nullptr;
    auto *pEffector = static_cast<ImageEffector *>(pController->DynamicCast(&ImageEffector::m_RuntimeClass));
    // Activity is asked at each call, so an effector can switch itself on or off from frame to
    // frame without being removed.
    return pEffector != nullptr && pEffector->IsActive() ? pEffector : nullptr;
}

bool K3DCanvasSerializer::HasDrawingControllers()
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (DrawerAt(i) != nullptr || ActiveEffectorAt(i) != nullptr)
            return true;
    return false;
}

void K3DCanvasSerializer::CollectFormDrawImages(KGLDrawImageParamList &list)
{
    // m_lock comes before m_drawLock. Code that took them the other way round could deadlock with
    // this method. Both stay held while the drawers run.
    KSystem::KCriticalSectionLock lock(&m_lock);
    KSystem::KCriticalSectionLock drawLock(&m_drawLock);
    // Last first: the first controller's images lie on top.
    const uint32_t nCount = m_controllers.GetLength();
    // With controllers A, B and C the calls go C, B, A; A's images are added last and so cover the
    // others.
    for (uint32_t i = 0; i < nCount; ++i)
        if (ImageDrawer *pDrawer = DrawerAt(nCount - 1 - i))
            pDrawer->DrawImages(list);
}

// Runs the active effectors from last to first, each on the result of the one before, and switches
// between two images so that none reads and writes the same one. Starting from the buffer image,
// the first writes to the work image, the second to the buffer image, the third to the work image
// again. With no active effector the current image comes back unchanged.
KGLImageObject *K3DCanvasSerializer::GetFilteredImage(KGLPaintContextInterface *pContext, KGLImageObject *pBufferImage,
                                                      KGLImageObject *pCurrentImage)
{
    KSystem::KCriticalSectionLock lock(&m_lock);
    KGLImageObject *pCurrent = pCurrentImage;
    const uint32_t nCount = m_controllers.GetLength();
    for (uint32_t i = 0; i < nCount; ++i)
    {
        ImageEffector *pEffector = ActiveEffectorAt(nCount - 1 - i);
        if (pEffector == nullptr)
            continue;
        KGLImageObject *pTarget = pBufferImage;
        // The target is whichever image isn't the current one. An effector that returns its input
        // leaves pCurrent as it was, and the next one is offered the same target.
        if (pCurrent == pBufferImage)
        {
            pTarget = &m_workImage;
            KGLImageInfo info;
            // The work image is made when an effector first needs it, and again when the canvas
            // size has changed; otherwise it is reused.
            if (m_workImage.GetImageInfo(&info) != 0 || info.width != m_nWidth || info.height != m_nHeight)
            {
                KGLImageInfo make;
                make.format = 0x4000001;
                make.depth = 32;
                make.width = m_nWidth;
                make.height = m_nHeight;
                m_workImage.CreateBuffer(&make, 256, 0, 0);
            }
        }
        pCurrent = pEffector->ApplyEffect(pContext, pTarget, pCurrent);
    }
    return pCurrent;
}

// Hit tests and pointer -------------------------------------------------------------

KGLSprite *K3DCanvasSerializer::GetHitSpriteAt(K2DVector &point)
{
    // The sprite's own parts are asked first, without the controller lock.
    if (KGLSprite *pHit = K3DSceneItemSprite::GetHitSpriteAt(point))
        return pHit;
    KSystem::KCriticalSectionLock lock(&m_lock);
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (ImageDrawer *pDrawer = DrawerAt(i))
            if (pDrawer->HitTest(point.x, point.y))
                return this;
    return nullptr;
}

bool K3DCanvasSerializer::IsHitPoint(double x, double y)
{
    if (K3DSceneItemSprite::IsHitPoint(x, y))
        return true;
    // Tried between the sprite's own test and the drawers; the form takes float points, hence the
    // narrowing.
    if (KGLBasicForm *pForm = GetForm())
    {
        const KGLBasicForm::Point point = {(float)x, (float)y};
        if (pForm->IsHitAt(point))
            return true;
    }
    KSystem::KCriticalSectionLock lock(&m_lock);
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (ImageDrawer *pDrawer = DrawerAt(i))
            if (pDrawer->HitTest(x, y))
                return true;
    return false;
}

int K3DCanvasSerializer::ButtonOfCode(uint64_t nFlags)
{
    // Flags of 0x20000 give 2 and 0x10000 give 1; 0x30000 gives 0, like an empty byte.
    const uint32_t n = (uint32_t)(nFlags >> 16) & 0xFF;
    return n == 1 || n == 2 ? (int)n : 0;
}

template <typename F> bool K3DCanvasSerializer::OfferToDrawers(F event)
{
    // Asks in list order, so the drawer whose images lie on top gets the event first. The lock is
    // held during the callback: a drawer must not wait there for a thread that needs the
    // controllers.
    KSystem::KCriticalSectionLock lock(&m_lock);
    for (uint32_t i = 0; i < m_controllers.GetLength(); ++i)
        if (ImageDrawer *pDrawer = DrawerAt(i))
            if (event(pDrawer))
                return true;
    return false;
}

bool K3DCanvasSerializer::OnMouseMove(double x, double y, uint64_t nFlags)
{
    // No hit test comes before this call, so a drawer also hears of moves outside its own images
    // and has to check the point itself.
    if (OfferToDrawers([&](ImageDrawer *p) { return p->OnMouseMove((float)x, (float)y); }))
        return true;
    return K3DSceneItemSprite::OnMouseMove(x, y, nFlags);
}

void K3DCanvasSerializer::OnMouseLeave(uint64_t nFlags)
{
    // The lambda returns false so that the walk doesn't stop: each enabled drawer hears that the
    // pointer has left, and the sprite does too.
    OfferToDrawers([](ImageDrawer *p) {
        p->OnMouseLeave();
        return false;
    });
    K3DSceneItemSprite::OnMouseLeave(nFlags);
}

bool K3DCanvasSerializer::OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags)
{
    // Scales the wheel delta so that 256 becomes 1.0 and -128 becomes -0.5; the sprite still
    // receives the raw delta.
    const float amount = (float)nDelta * (1.0f / 256.0f);
    if (OfferToDrawers([&](ImageDrawer *p) { return p->OnMouseWheel((float)x, (float)y, amount); }))
        return true;
    return K3DSceneItemSprite::OnMouseWheel(nDelta, x, y, nFlags);
}

bool K3DCanvasSerializer::OnButtonDown(double x, double y, uint64_t nFlags)
{
    const int nButton = ButtonOfCode(nFlags);
    if (OfferToDrawers([&](ImageDrawer *p) { return p->OnButtonDown((float)x, (float)y, nButton); }))
        return true;
    return K3DSceneItemSprite::OnButtonDown(x, y, nFlags);
}

bool K3DCanvasSerializer::OnButtonUp(double x, double y, uint64_t nFlags)
{
    const int nButton = ButtonOfCode(nFlags);
    if (OfferToDrawers([&](ImageDrawer *p) { return p->OnButtonUp((float)x, (float)y, nButton); }))
        return true;
    return K3DSceneItemSprite::OnButtonUp(x, y, nFlags);
}

// Item face -------------------------------------------------------------------------

void K3DCanvasSerializer::KeepCenter()
{
    // A canvas of 1280 x 720 with an offset of (10, 0) gets the centre (650, 360). Recomputed each
    // frame, so it follows changes of size as well as of offset.
    const K2DVector vCenter(m_nWidth * 0.5 + m_vCenterOffset.x, m_nHeight * 0.5 + m_vCenterOffset.y);
    const K2DVector &vNow = GetParameter().vCenter;
    // An exact comparison is enough: the same settings give the same doubles, and a still canvas
    // then takes no lock and invalidates nothing.
    if (vNow.x == vCenter.x && vNow.y == vCenter.y)
        return;
    SpriteLockHold hold(this, kSourceName, __LINE__);
    // Invalidated before and after the move, since the area covered with the old centre and that
    // covered with the new one both need repainting.
    InvalidateRect(nullptr);
    SetCenter(vCenter.x, vCenter.y);
    InvalidateRect(nullptr);
}

void K3DCanvasSerializer::PrepareFrame(K3DScene *pScene)
{
    // The settings reach the sprite here, ahead of the inherited preparation at the end, which
    // then works with the current buffer, centre and mode flag.
    EnsureBuffer();
    KeepCenter();
    if (m_nCoordsMode == coordsFrame3D)
        ModifySpriteFlags(spriteFlagFrame3D, 0);
    else
        ModifySpriteFlags(0, spriteFlagFrame3D);
    // A canvas with drawing controllers repaints its buffer every frame.
    if (m_bFrameBuffer != 0 && HasDrawingControllers())
        InvalidateRect(nullptr);
    K3DSceneItemSprite::PrepareFrame(pScene);
}

void K3DCanvasSerializer::Update(K3DScene *pScene, uint32_t msElapsed)
{
    // The item side enters here and the controller side through UpdateControllers; both paths end
    // in this one call.
    UpdateBoundItem(pScene, (int32_t)msElapsed);
}

void K3DCanvasSerializer::UpdateControllers(K3DScene *pScene, int32_t nUpdate)
{
    Update(pScene, (uint32_t)nUpdate);
}

void K3DCanvasSerializer::PrepareControllers(uint32_t a, uint32_t b, uint32_t c)
{
    // The sprite and the scene share one lock from now on.
    if (K3DScene *pScene = ItemCommonSerializer::GetScene())
        if (KSystem::KSharableMutex *pMutex = pScene->GetMutex())
            KGLSprite::SetLock(pMutex);
    // Comes after the lock is shared, so that the controllers are prepared with it in place.
    // Without a scene or a mutex the sprite keeps the lock it had.
    ItemCommonSerializer::PrepareControllers(a, b, c);
}

K3DRenderDevice *K3DCanvasSerializer::BufferDevice()
{
    // The device handed to the canvas wins. Otherwise the one behind the scene sprite's buffer is
    // used, so a buffer made late still finds its device.
    if (m_pRenderDevice != nullptr)
        return m_pRenderDevice;
    K3DSceneSprite *pSprite = SceneSpriteOf(ItemCommonSerializer::GetScene());
    Buffer *pBuffer = pSprite != nullptr ? pSprite->GetBuffer() : nullptr;
    return pBuffer != nullptr ? pBuffer->GetContext().GetRenderDevice(0, 0) : nullptr;
}

int32_t K3DCanvasSerializer::OnAttachRenderDevice(K3DRenderDevice *pDevice)
{
    // Remembered for buffers made later, which EnsureBuffer then puts on the same device. A null
    // is stored too and sends BufferDevice to the scene sprite.
    m_pRenderDevice = pDevice;
    ForwardRenderOption(pDevice);
    BufferOperation((int)(uintptr_t)pDevice);
    return 0;
}

void K3DCanvasSerializer::DivideRecordByScale()
{
    if (m_nCoordsMode != coordsFrame3D)
        return;
    K3DSceneSpaceInfo *pRecord = GetItemRecordForUpdate();
    if (pRecord == nullptr)
        return;
    // Walks the 3 x 3 matrix as nine doubles in a row starting at m00, so it relies on that
    // layout.
    double *p = &pRecord->m_matLocal.m00;
    for (int i = 0; i < 9; ++i)
        p[i] /= m_rViewScale;
}

void K3DCanvasSerializer::SetTransformMatrix(const K3DMatrix &m)
{
    ItemCommonSerializer::SetTransformMatrix(m);
    DivideRecordByScale();
}

void K3DCanvasSerializer::ApplyTransform()
{
    ItemCommonSerializer::ApplyTransform();
    DivideRecordByScale();
}

// Commands --------------------------------------------------------------------------

void K3DCanvasSerializer::FitViewAngle()
{
    SC::Composition *pComposition = GetComposition();
    SC::CompositionInfo *pInfo = pComposition != nullptr ? pComposition->GetInfo() : nullptr;
    if (pInfo == nullptr)
        return;
    const K3DProjectionParam &projection = pInfo->GetProjection();
    if (projection.zScreen == 0)
        return;
    // The reverse of the half-angle tangent: the full angle in degrees whose half spans the
    // projection centre at the screen distance. With xCenter equal to zScreen, atan gives pi / 4
    // and the result is 90.
    const double rAngle = std::atan((double)projection.xCenter / projection.zScreen) * 360.0 / kPi;
    if (K3DCompositionEditorInterface *pEditor = EditorOf(this))
        pEditor->SetRealValue(Word(pComposition), Word(static_cast<ItemSerializer *>(this)), paramViewAngle, rAngle, 1,
                              Word(L"視野角を合わせる"));
    else
        // Only the stored value: the tangent follows the next set through
        // the setter.
        m_rViewAngle = rAngle;
}

void K3DCanvasSerializer::FitViewPosition()
{
    // In frame_3d the item's transform already places the canvas in the scene, so there is no flat
    // picture to match.
    if (m_nCoordsMode != coordsView2D)
        return;
    SC::Composition *pComposition = GetComposition();
    SC::CompositionInfo *pInfo = pComposition != nullptr ? pComposition->GetInfo() : nullptr;
    if (pInfo == nullptr)
        return;
    K3DScene *pScene = ItemCommonSerializer::GetScene();
    K3DSceneItem *pCameraItem = pScene != nullptr ? pScene->GetCamera() : nullptr;
    K3DSceneCamera *pCamera =
        pCameraItem != nullptr
            ? static_cast<K3DSceneCamera *>(pCameraItem->DynamicCast(&K3DSceneCamera::m_RuntimeClass))
            : nullptr;
    // The scene's current camera is preferred; if there is none, or it isn't a K3DSceneCamera, the
    // composition's default camera is looked up by name.
    if (pCamera == nullptr)
        if (SC::ItemSerializer *pItem =
                FindItem(ComposerText(const_cast<KSystem::KString &>(pInfo->GetDefaultCamera()))))
            pCamera = static_cast<K3DSceneCamera *>(pItem->DynamicCast(&K3DSceneCamera::m_RuntimeClass));
    if (pCamera == nullptr)
        return;
    const K3DProjectionParam &projection = pInfo->GetProjection();
    const double xCenter = projection.xCenter, zScreen = projection.zScreen;
    const double rTangent = std::tan(m_rViewAngle * kPi / 360.0);
    const int32_t nScreenWidth = pInfo->GetScreenWidth();
    // xCenter, zScreen, the tangent and the screen width all end up in divisors below, so a zero
    // in any of them leaves the item where it is.
    if (xCenter == 0 || zScreen == 0 || rTangent == 0 || nScreenWidth == 0)
        return;
    // The screen distance scaled by canvas width over screen width, then corrected for the
    // difference between the two view angles. With zScreen and xCenter 640, both widths 1280 and
    // an angle of 90, the tangent is 1 and d is 640; at 60 degrees d grows to about 1108.
    const double d = ((double)m_nWidth / nScreenWidth * zScreen) / (rTangent / (xCenter / zScreen));
    K3DMatrix v;
    K3DVector t;
    K3DSceneCamera::GetViewMatrixOf(v, t, pCamera);
    K3DMatrix q;
    // The inverse leads from view space back to the scene. It serves twice: to place the point,
    // and as the rotation that turns the canvas to face along the view.
    q.InverseOf(v);
    K3DVector vPosition, vOffset;
    // The item's origin is the sprite's centre point (kept at the canvas
    // middle plus the centre offset), which view_2d puts on the projection
    // centre: so the origin goes onto the view axis at the distance d.
    q.TransformVector(vPosition, K3DVector(0, 0, d));
    // The view translation goes through the same inverse and is added, so the position is one in
    // the scene and not relative to the camera.
    q.TransformVector(vOffset, t);
    vPosition += vOffset;
    if (K3DCompositionEditorInterface *pEditor = EditorOf(this))
    {
        // With an editor the position and the rotation go out as two edits under the same label,
        // and the record isn't written here.
        const uint32_t nSelf = Word(static_cast<ItemSerializer *>(this));
        pEditor->SetVectorValue(Word(pComposition), nSelf, paramPosition, vPosition, 1, Word(L"2D Canvas 位置調整"));
        pEditor->SetMatrixValue(Word(pComposition), nSelf, paramRotation, q, 0, Word(L"2D Canvas 位置調整"));
        return;
    }
    if (K3DSceneSpaceInfo *pRecord = GetItemRecordForUpdate())
    {
        pRecord->m_vLocal = vPosition;
        // Stored without dividing by the view scale, which is right because this point is reached
        // in view_2d alone.
        pRecord->m_matLocal = q;
        // Marks both parts as set; the OR keeps marks made earlier.
        pRecord->m_nSetMarks |= changeMatrix | changePosition;
    }
}

} // namespace KovaraGL
