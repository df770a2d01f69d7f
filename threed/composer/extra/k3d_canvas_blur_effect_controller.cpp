// The canvas_blur_effector controller: offset, Gaussian blur and colour
// steps over a canvas's frame buffer.
#include "threed/composer/extra/k3d_canvas_blur_effect_controller.h"

#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/k3d_shader_parameter_interface.h"
#include "threed/model/k3d_custom_shader.h"

#include <cmath>
#include <cstring>
#include <cwchar>

// Filters a canvas picture in a fixed chain: ApplyEffect hands the picture to the offset step,
// then the blur, then the colour step, and each returns the image that the next one must read. The
// indexed parameter accessors only store values, which the steps read when ApplyEffect runs.
// FreeTarget chooses the image a step draws into, so the picture moves between the canvas's second
// image and m_workImage. A step that is neutral or lacks what it needs returns its input, and the
// chain carries on from there.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCanvasBlurEffectController, KovaraGL::K3DSceneComposer::Controller,
                              KovaraGL::K3DCanvasSerializer::ImageEffector)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer SC;
typedef SC::ParameterDesc Desc;

const wchar_t kBlurShaderName[] = L"GAUSSIAN_BLUR_1X9";
const wchar_t kRadialBlurShaderName[] = L"GAUSSIAN_RADIAL_BLUR_X9";

// The rows stand in the order of the param enum in the header, from paramBlurType = 0 to
// paramColorAdd = 9. Keep the two in step when adding or moving a row, since the accessors below
// choose their member by that index.
const Desc kBlurParameters[] = {
    {L"blur_type", SC::typeString, 0x1D, L"ブラータイプ", nullptr, 0, 0, 0},
    {L"center_pos", SC::typeVector, 0x200, L"放射中心座標", nullptr, 0, 0, 0},
    {L"blur_direction", SC::typeVector2, 0, L"ぼかしベクトル", nullptr, 0, 0, 0},
    {L"blur_offset", SC::typeVector2, 0, L"オフセット座標", nullptr, 0, 0, 0},
    {L"blur_gauss", SC::typeReal, Desc::flagRange, L"ガウス値", nullptr, 0, 0, 20},
    {L"blur_unit", SC::typeReal, Desc::flagRange, L"距離単位", L"サンプリングの距離単位", 0, 1, 4},
    {L"blur_power", SC::typeReal, Desc::flagRange, L"距離乗数", nullptr, 0, 0, 1},
    {L"brightness", SC::typeReal, Desc::flagRange, L"輝度", nullptr, 0, 0, 2},
    {L"color_mul", SC::typeColor, 0, L"色乗算", nullptr, 0, 0, 0},
    {L"color_add", SC::typeColor, 0, L"色加算", nullptr, 0, 0, 0},
};

// Serves both as the mask that drops the top byte and as white, the multiplier that changes
// nothing.
constexpr uint32_t kRGBMask = 0x00FFFFFFu;
constexpr uint32_t kVectorBytes = sizeof(double) * 2;

double Length(const K2DVector &v)
{
    return std::sqrt(v.x * v.x + v.y * v.y);
}

// GetImageInfo answers 0 on success. On failure the outputs are left untouched, so callers set
// them to 0 beforehand.
bool SizeOf(KGLImageObject *pImage, int32_t &nWidth, int32_t &nHeight)
{
    KGLImageInfo info;
    if (pImage == nullptr || pImage->GetImageInfo(&info) != 0)
        return false;
    nWidth = info.width;
    nHeight = info.height;
    return true;
}

} // namespace

// Indexed by the blur type enum, so a new type needs its name at the same position. These words
// are also the values that the blur_type parameter reads and accepts.
const wchar_t *const K3DCanvasBlurEffectController::s_blurTypeNames[blurTypeCount] = {L"no", L"biaxial", L"vector",
                                                                                      L"radial"};

// A new controller is already active: biaxial blur with a Gauss value of 4. The offset of (0, 0),
// the white multiplier and the black addend leave the other two steps idle.
K3DCanvasBlurEffectController::K3DCanvasBlurEffectController()
    : Controller(L"canvas_blur_effector"), m_nBlurType(blurBiaxial), m_vCenter(0, 0, 0), m_vDirection(1, 0),
      m_vOffset(0, 0), m_rGauss(4.0), m_rUnit(1.0), m_rPower(0.25), m_rBrightness(1.0), m_rgbMul(kRGBMask), m_rgbAdd(0)
{
    for (const Desc &desc : kBlurParameters)
        AddParameter(desc);
}

K3DCanvasBlurEffectController::~K3DCanvasBlurEffectController() {}

NSLObject *K3DCanvasBlurEffectController::CreateObject()
{
    // The class has two bases, so the cast fixes the route to NSLObject through Controller.
    return static_cast<SC::Controller *>(new K3DCanvasBlurEffectController);
}

// Parameters ---------------------------------------------------------------------

void K3DCanvasBlurEffectController::GetParameterVector(K3DVector &v, int nIndex)
{
    switch (nIndex)
    {
    case paramCenter:
        v = m_vCenter;
        return;
    case paramColorMul:
        v = k3dRGBToVector(m_rgbMul);
        return;
    case paramColorAdd:
        v = k3dRGBToVector(m_rgbAdd);
        return;
    default:
        v = K3DVector(0, 0, 0);
        return;
    }
}

// Both colours are masked as they are stored, so their top byte is 0 whatever the conversion
// yields. Indices that hold no vector are ignored.
void K3DCanvasBlurEffectController::SetParameterVector(int nIndex, const K3DVector &v)
{
    switch (nIndex)
    {
    case paramCenter:
        m_vCenter = v;
        return;
    case paramColorMul:
        m_rgbMul = k3dVectorToRGB(v) & kRGBMask;
        return;
    case paramColorAdd:
        m_rgbAdd = k3dVectorToRGB(v) & kRGBMask;
        return;
    default:
        return;
    }
}

double K3DCanvasBlurEffectController::GetParameterReal(int nIndex)
{
    switch (nIndex)
    {
    case paramGauss:
        return m_rGauss;
    case paramUnit:
        return m_rUnit;
    case paramPower:
        return m_rPower;
    case paramBrightness:
        return m_rBrightness;
    default:
        return 0.0;
    }
}

// Values are stored as given. The ranges in kBlurParameters are not enforced here, so the steps
// can meet numbers outside them.
void K3DCanvasBlurEffectController::SetParameterReal(int nIndex, double r)
{
    switch (nIndex)
    {
    case paramGauss:
        m_rGauss = r;
        return;
    case paramUnit:
        m_rUnit = r;
        return;
    case paramPower:
        m_rPower = r;
        return;
    case paramBrightness:
        m_rBrightness = r;
        return;
    default:
        return;
    }
}

const wchar_t *K3DCanvasBlurEffectController::GetParameterString(int nIndex)
{
    if (nIndex == paramBlurType && m_nBlurType >= 0 && m_nBlurType < blurTypeCount)
        return s_blurTypeNames[m_nBlurType];
    return Controller::GetParameterString(nIndex);
}

// The match is exact and case-sensitive: "radial" is found at i = 3 and stores blurRadial. Null or
// an unknown word keeps the current type.
void K3DCanvasBlurEffectController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex != paramBlurType)
    {
        Controller::SetParameterString(nIndex, pwszText);
        return;
    }
    if (pwszText == nullptr)
        return;
    for (int32_t i = 0; i < blurTypeCount; ++i)
        if (std::wcscmp(s_blurTypeNames[i], pwszText) == 0)
            m_nBlurType = i;
}

uint32_t K3DCanvasBlurEffectController::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    if (nIndex != paramDirection && nIndex != paramOffset)
        return Controller::GetParameterData(pBuffer, nSize, nIndex);
    // Tested before the size, so a caller can ask for the length with a null buffer and any nSize.
    if (pBuffer == nullptr)
        return kVectorBytes;
    if (nSize != kVectorBytes)
        return 0;
    const K2DVector &v = nIndex == paramDirection ? m_vDirection : m_vOffset;
    // Going through a local array keeps the format at x then y, independent of how K2DVector is
    // laid out, and memcpy puts no alignment demand on the caller's buffer.
    const double values[2] = {v.x, v.y};
    std::memcpy(pBuffer, values, sizeof(values));
    return kVectorBytes;
}

uint32_t K3DCanvasBlurEffectController::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    if (nIndex != paramDirection && nIndex != paramOffset)
        return Controller::SetParameterData(nIndex, pData, nSize);
    if (pData == nullptr || nSize != kVectorBytes)
        return 0;
    double values[2];
    std::memcpy(values, pData, sizeof(values));
    (nIndex == paramDirection ? m_vDirection : m_vOffset) = K2DVector(values[0], values[1]);
    return kVectorBytes;
}

bool K3DCanvasBlurEffectController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramBlurType)
        return Controller::GetParameterOptions(nIndex, options);
    for (const wchar_t *pwszName : s_blurTypeNames)
        options.Add(new KSystem::KString(pwszName));
    return true;
}

// Mirrors what ApplyBlur reads: the centre and power go only to the radial shader and the
// direction only to the vector blur, while Gauss, unit and brightness serve all three blurs. A
// disabled parameter can still be set and keeps its value.
bool K3DCanvasBlurEffectController::IsParameterEnabled(int nIndex)
{
    switch (nIndex)
    {
    case paramCenter:
    case paramPower:
        return m_nBlurType == blurRadial;
    case paramDirection:
        return m_nBlurType == blurVector;
    case paramGauss:
    case paramUnit:
    case paramBrightness:
        return m_nBlurType != blurNone;
    default:
        return Controller::IsParameterEnabled(nIndex);
    }
}

const wchar_t *K3DCanvasBlurEffectController::GetParameterGroupName(int nGroup)
{
    return nGroup == 0 ? L"基本設定" : nullptr;
}

// The effect ----------------------------------------------------------------------

bool K3DCanvasBlurEffectController::IsActive()
{
    // The colour and offset terms repeat the tests by which ApplyColor and ApplyOffset skip
    // themselves, so a change to one needs the same change in the other.
    return (m_rgbMul & kRGBMask) != kRGBMask || (m_rgbAdd & kRGBMask) != 0 ||
           (m_nBlurType != blurNone && m_rGauss != 0.0) || Length(m_vOffset) > kMinOffset;
}

// Suppose the canvas passes picture A with B as pTarget. The first step that draws writes B; the
// next finds B current and gets the work image; the one after finds the work image current and
// gets B again. A is therefore never handed out as a target.
KGLImageObject *K3DCanvasBlurEffectController::FreeTarget(KGLImageObject *pTarget, KGLImageObject *pCurrent)
{
    if (pTarget != nullptr && pTarget != pCurrent)
        return pTarget;
    int32_t nWidth = 0, nHeight = 0;
    if (!SizeOf(pCurrent, nWidth, nHeight))
        return nullptr;
    int32_t nWorkWidth = 0, nWorkHeight = 0;
    // The work image is kept between calls and made again only when its size differs from the
    // picture's or its info can't be read.
    if (!SizeOf(&m_workImage, nWorkWidth, nWorkHeight) || nWorkWidth != nWidth || nWorkHeight != nHeight)
    {
        KGLImageInfo make;
        make.format = formatARGB;
        make.depth = 32;
        make.width = nWidth;
        make.height = nHeight;
        if (m_workImage.CreateBuffer(&make, 256, 0, 0) != 0)
            return nullptr;
    }
    return &m_workImage;
}

KGLImageObject *K3DCanvasBlurEffectController::DrawIntoFree(KGLPaintContextInterface *pContext,
                                                            const KGLPaintParam &param, KGLImageObject *pTarget,
                                                            KGLImageObject *pCurrent, K3DCustomShader *pShader)
{
    KGLImageObject *pFree = FreeTarget(pTarget, pCurrent);
    if (pFree == nullptr)
        return nullptr;
    pContext->AttachTargetImage(pFree, nullptr, nullptr);
    // The target still holds an earlier picture, and a shifted draw need not cover all of it, so
    // old pixels would show at the edges without the clear.
    pContext->FillClearTarget(0, 0);
    // The shader is left attached after the draw. ApplyBlur takes it off once its last pass is
    // done.
    if (pShader != nullptr)
        static_cast<K3DRenderContextInterface *>(pContext)->AttachCustomShader(pShader);
    pContext->DrawImage(param, pCurrent, nullptr);
    pContext->DetachTargetImage();
    return pFree;
}

// The answer may be pCurrent, pTarget or the work image. The work image belongs to this controller
// and a later call may draw over it, so the caller must use the result before then and must not
// free it.
KGLImageObject *K3DCanvasBlurEffectController::ApplyEffect(KGLPaintContextInterface *pContext, KGLImageObject *pTarget,
                                                           KGLImageObject *pCurrent)
{
    if (pContext == nullptr || pCurrent == nullptr)
        return pCurrent;
    KGLImageObject *pPicture = ApplyOffset(pContext, pTarget, pCurrent);
    pPicture = ApplyBlur(pContext, pTarget, pPicture);
    return ApplyColor(pContext, pTarget, pPicture);
}

KGLImageObject *K3DCanvasBlurEffectController::ApplyOffset(KGLPaintContextInterface *pContext, KGLImageObject *pTarget,
                                                           KGLImageObject *pCurrent)
{
    // Written as a negated comparison so that a NaN offset also counts as no shift and never
    // reaches the integer conversion below.
    if (!(Length(m_vOffset) > kMinOffset))
        return pCurrent;
    KGLPaintParam param;
    param.nFlags = paintOffsetDraw;
    // The offset is passed in units of 1/65536 pixel: 1.5 becomes 98304 and -0.25 becomes -16384.
    // The 32-bit field holds offsets below 32768 in size.
    param.ptPaint.x = (int32_t)std::lrint(m_vOffset.x * 65536.0);
    param.ptPaint.y = (int32_t)std::lrint(m_vOffset.y * 65536.0);
    KGLImageObject *pShifted = DrawIntoFree(pContext, param, pTarget, pCurrent);
    return pShifted != nullptr ? pShifted : pCurrent;
}

KGLImageObject *K3DCanvasBlurEffectController::ApplyBlur(KGLPaintContextInterface *pContext, KGLImageObject *pTarget,
                                                         KGLImageObject *pCurrent)
{
    if (m_nBlurType == blurNone)
        return pCurrent;
    // Every check from here to the first pass returns pCurrent before anything is drawn, so a
    // failed lookup leaves the picture whole for the colour step.
    K3DRenderContextInterface *pRender = KSystem::TypedCast<K3DRenderContextInterface>(pContext);
    K3DRenderDevice *pDevice = pRender != nullptr ? pRender->GetRenderDevice(0, 0) : nullptr;
    if (pDevice == nullptr)
        return pCurrent;
    const bool bRadial = m_nBlurType == blurRadial;
    K3DCustomShader *pShader = pDevice->GetShader(bRadial ? kRadialBlurShaderName : kBlurShaderName);
    if (pShader == nullptr)
        return pCurrent;
    KGLImageObject *pPicture = pCurrent;
    if (bRadial)
    {
        auto *pRadial = KSystem::TypedCast<K3DGaussianRadialBlurShaderInterface>(pShader);
        if (pRadial == nullptr)
            return pCurrent;
        pRadial->SetDeviation(m_rGauss);
        pRadial->SetRadialCenter(m_vCenter.x, m_vCenter.y);
        pRadial->SetGain(m_rBrightness);
        pRadial->SetSamplingUnit(1.0);
        // Here the distance unit goes in together with the power as the blur scale, while the
        // sampling unit stays at 1. The straight blurs put the unit into the sampling direction
        // instead.
        pRadial->SetBlurScalePower(m_rUnit, m_rPower);
    }
    else
    {
        auto *pBlur = KSystem::TypedCast<K3DGaussianBlurShaderInterface>(pShader);
        if (pBlur == nullptr)
            return pCurrent;
        pBlur->SetDeviation(m_rGauss);
        if (m_nBlurType == blurBiaxial)
            pBlur->SetSamplingDirection(0.0, m_rUnit);
        else
        {
            K2DVector v = m_vDirection;
            // Normalising leaves the sampling distance to m_rUnit alone: direction (3, 4) has
            // length 5, so a unit of 2 gives (1.2, 1.6). A zero vector skips the division and
            // stays (0, 0).
            const double length = Length(v);
            if (length > 0.0)
                v = K2DVector(v.x / length, v.y / length);
            pBlur->SetSamplingDirection(v.x * m_rUnit, v.y * m_rUnit);
        }
        pBlur->SetGain(m_rBrightness);
        // A Gaussian splits into one pass per axis, so two 9-tap passes do the work of a 9 by 9
        // grid: 18 samples a pixel instead of 81. The second pass must read the first one's
        // result, hence the reassigned pPicture.
        if (m_nBlurType == blurBiaxial)
        {
            // The vertical pass first; the final pass below runs across.
            pPicture = BlurPass(pRender, pShader, pTarget, pPicture);
            pBlur->SetSamplingDirection(m_rUnit, 0.0);
        }
    }
    pPicture = BlurPass(pRender, pShader, pTarget, pPicture);
    // The colour step attaches no shader of its own, so its draw would still go through the blur
    // shader without this.
    pRender->AttachCustomShader(nullptr);
    return pPicture;
}

KGLImageObject *K3DCanvasBlurEffectController::BlurPass(K3DRenderContextInterface *pContext, K3DCustomShader *pShader,
                                                        KGLImageObject *pTarget, KGLImageObject *pCurrent)
{
    KGLPaintParam param;
    param.nFlags = paintBlurPass;
    KGLImageObject *pBlurred = DrawIntoFree(pContext, param, pTarget, pCurrent, pShader);
    // A pass that finds no target hands back its input, so a biaxial blur can end up blurred along
    // one axis only.
    return pBlurred != nullptr ? pBlurred : pCurrent;
}

KGLImageObject *K3DCanvasBlurEffectController::ApplyColor(KGLPaintContextInterface *pContext, KGLImageObject *pTarget,
                                                          KGLImageObject *pCurrent)
{
    const uint32_t rgbMul = m_rgbMul & kRGBMask;
    const uint32_t rgbAdd = m_rgbAdd & kRGBMask;
    if (rgbMul == kRGBMask && rgbAdd == 0)
        return pCurrent;
    KGLImageObject *pResult = pCurrent;
    // Multiplying reads the picture while writing the result and so needs a second image. An
    // addend alone is a fill over the attached image and works in place, on the caller's own
    // picture if no earlier step drew.
    if (rgbMul != kRGBMask)
    {
        pResult = FreeTarget(pTarget, pCurrent);
        if (pResult == nullptr)
            return pCurrent;
        KGLPaintParam param;
        param.nFlags = paintColorMulDraw;
        // The stored colour has a top byte of 0, so it is set to full here: 0x00FF8000 goes in as
        // 0xFFFF8000.
        param.rgbColorParam = rgbMul | 0xFF000000u;
        pContext->AttachTargetImage(pResult, nullptr, nullptr);
        pContext->FillClearTarget(0, 0);
        pContext->DrawImage(param, pCurrent, nullptr);
    }
    else
        pContext->AttachTargetImage(pResult, nullptr, nullptr);
    int32_t nWidth = 0, nHeight = 0;
    // Filled after the multiplication and on the same target, so the addend is not scaled: a
    // channel of 200 with multiplier 128 and addend 20 ends near 120.
    if (rgbAdd != 0 && SizeOf(pResult, nWidth, nHeight))
        pContext->FillRectangle(0, 0, nWidth, nHeight, rgbAdd, 0.0, fillColorAdd);
    pContext->DetachTargetImage();
    return pResult;
}

} // namespace KovaraGL
