// KovaraGL::K3DCanvasBlurEffectController, the "canvas_blur_effector"
// controller: filters a canvas's frame buffer after it is painted.  It
// shifts the picture by an offset, blurs it with the render device's 9-tap
// Gaussian effect shaders (along both axes, along one vector or radially
// about a centre) and multiplies and adds a colour.
//
// Each step draws the current picture into a free image of the canvas's
// pair (or into the effector's own work image when the other image is the
// current one), so no draw ever reads the image it writes.  A missing
// render device or shader skips the blur and keeps the other steps.
#pragma once

#include "base/nsl_export.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/composer/extra/k3d_canvas_serializer.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>

namespace KovaraGL {

class K3DCustomShader;
class K3DRenderContextInterface;

class NSL_EXPORT K3DCanvasBlurEffectController : public K3DSceneComposer::Controller,
                                                 public K3DCanvasSerializer::ImageEffector
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCanvasBlurEffectController)

public:
    enum : int
    {
        paramBlurType = 0,
        paramCenter,
        paramDirection,
        paramOffset,
        paramGauss,
        paramUnit,
        paramPower,
        paramBrightness,
        paramColorMul,
        paramColorAdd,
        paramCount,
    };
    enum : int32_t
    {
        blurNone = 0,
        blurBiaxial,
        blurVector,
        blurRadial,
        blurTypeCount,
    };
    static const wchar_t *const s_blurTypeNames[blurTypeCount];
    // Paint flags of the blur passes, the offset draw and the colour
    // multiplication; the flags of the colour addend's fill.
    enum : uint64_t
    {
        paintBlurPass = 0x10,
        paintOffsetDraw = 0x150,
        paintColorMulDraw = 0x820110,
    };
    enum : int32_t
    {
        fillColorAdd = 0x100,
    };
    // Offsets up to this length are no shift.
    static constexpr double kMinOffset = 0.01;

    K3DCanvasBlurEffectController();
    ~K3DCanvasBlurEffectController() override;
    static NSLObject *CreateObject();

    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    // The 2D vectors as two doubles (16 bytes); another size gives 0, a
    // null buffer only the size.
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // True while any step would change the picture.
    bool IsActive() override;
    // pTarget is the canvas's other image, pCurrent its picture; the answer
    // is the filtered picture (pCurrent when no step drew).
    KGLImageObject *ApplyEffect(KGLPaintContextInterface *pContext, KGLImageObject *pTarget,
                                KGLImageObject *pCurrent) override;

    int32_t GetBlurType() const { return m_nBlurType; }
    uint32_t GetColorMul() const { return m_rgbMul; }
    uint32_t GetColorAdd() const { return m_rgbAdd; }
    const K2DVector &GetOffset() const { return m_vOffset; }
    KGLImage &GetWorkImage() { return m_workImage; }

private:
    // The image the next step draws into: pTarget when it is not the
    // current picture, else the work image, made again at the picture's
    // size when its size differs.  Null when neither can be had.
    KGLImageObject *FreeTarget(KGLImageObject *pTarget, KGLImageObject *pCurrent);
    // The picture drawn with the parameter into a cleared free target,
    // which is answered (null when there is none).  A shader is made the
    // render context's effect shader for the draw (pContext is then a
    // render context).
    KGLImageObject *DrawIntoFree(KGLPaintContextInterface *pContext, const KGLPaintParam &param,
                                 KGLImageObject *pTarget, KGLImageObject *pCurrent, K3DCustomShader *pShader = nullptr);
    KGLImageObject *ApplyOffset(KGLPaintContextInterface *pContext, KGLImageObject *pTarget, KGLImageObject *pCurrent);
    KGLImageObject *ApplyBlur(KGLPaintContextInterface *pContext, KGLImageObject *pTarget, KGLImageObject *pCurrent);
    KGLImageObject *ApplyColor(KGLPaintContextInterface *pContext, KGLImageObject *pTarget, KGLImageObject *pCurrent);
    // One blur pass: the picture drawn with the shader into a cleared free
    // target, which is answered.
    KGLImageObject *BlurPass(K3DRenderContextInterface *pContext, K3DCustomShader *pShader, KGLImageObject *pTarget,
                             KGLImageObject *pCurrent);

    int32_t m_nBlurType;
    K3DVector m_vCenter;
    K2DVector m_vDirection;
    K2DVector m_vOffset;
    double m_rGauss;
    double m_rUnit;
    double m_rPower;
    double m_rBrightness;
    uint32_t m_rgbMul;
    uint32_t m_rgbAdd;
    KGLImage m_workImage;
};

} // namespace KovaraGL
