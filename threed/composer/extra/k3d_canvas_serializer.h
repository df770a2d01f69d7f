// KovaraGL::K3DCanvasSerializer, the "canvas" item: a flat 2D surface in a
// composition's scene.  It is an item sprite (a formed sprite placed in the
// scene, K3DSceneItemSprite) and the item's serializer in one object.  It
// draws nothing of its own: its controllers draw into it (ImageDrawer) and
// filter its frame buffer (ImageEffector).
//
// In frame_3d the canvas is a plane placed by the item's transform, one
// pixel being 1 / view3d_scale scene units; in view_2d it is drawn flat over
// the scene, scaled from the view half-angle tangent.  With the frame
// buffer on, the canvas paints its contents into an off-screen image of
// canvas_width x canvas_height pixels first.
#pragma once

#include "base/nsl_export.h"
#include "common/kovaraglx/render/kglx3d_scene_item_sprite.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class KGLImageObject;
class KGLPaintContextInterface;
class KGLDrawImageParamList;
struct KGLPaintParam;
struct KGLImageRect;

class NSL_EXPORT K3DCanvasSerializer : public K3DSceneItemSprite, public K3DSceneComposer::ItemCommonSerializer
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCanvasSerializer)

public:
    using K3DSceneItemSprite::operator new;
    using K3DSceneItemSprite::operator delete;

    // The face of a controller that draws into the canvas and may take its
    // pointer input.  Points are canvas pixels; true means consumed.
    class NSL_EXPORT ImageDrawer : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(ImageDrawer)

    public:
        virtual ~ImageDrawer();
        virtual void DrawImages(KGLDrawImageParamList &list) = 0;
        virtual bool HitTest(double x, double y);
        virtual bool OnMouseMove(float x, float y);
        virtual void OnMouseLeave();
        virtual bool OnMouseWheel(float x, float y, float amount);
        // Button 0 left, 1 right, 2 middle.
        virtual bool OnButtonDown(float x, float y, int nButton);
        virtual bool OnButtonUp(float x, float y, int nButton);
    };

    // The face of a controller that filters the canvas's painted buffer.
    class NSL_EXPORT ImageEffector : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(ImageEffector)

    public:
        virtual ~ImageEffector();
        virtual bool IsActive() = 0;
        // The filtered image: the target when it wrote there, else the
        // current image.
        virtual KGLImageObject *ApplyEffect(KGLPaintContextInterface *pContext, KGLImageObject *pTarget,
                                            KGLImageObject *pCurrent) = 0;
    };

    enum : int
    {
        paramCanvasWidth = 19,
        paramCanvasHeight = 20,
        paramFrameBuffer = 21,
        paramBackAlpha = 22,
        paramCenter = 23,
        paramCoordsMode = 24,
        paramDepthMaskOp = 25,
        paramViewScale = 26,
        paramViewAngle = 27,
        paramFitViewAngle = 28,
        paramFitViewPos = 29,
        canvasCount = 30,
    };
    // The sizes a document may give.
    enum : int32_t
    {
        minCanvasSide = 1,
        maxCanvasSide = 8192,
    };
    static constexpr double kMinViewAngle = 1.0;
    static constexpr double kMaxViewAngle = 150.0;

    static const DescriptorTable s_canvasTable;

    K3DCanvasSerializer();
    ~K3DCanvasSerializer() override;
    static NSLObject *CreateObject();

    // Parameters ---------------------------------------------------------------
    bool IsParameterEnabled(int nIndex) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;

    // The buffer kept to the settings: released when off, rebuilt when its
    // size or option differs.
    void EnsureBuffer();
    void SetBufferOption(uint8_t nOption);
    uint8_t GetBufferOption() const { return m_nBufferOption; }

    // Under the draw lock, into the sprite's draw-image list.
    int AddDrawImage(const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip);
    int AddDrawImages(uint32_t nCount, const KGLPaintParam *pParams, KGLImageObject *const *ppImages,
                      const KGLImageRect *pClips);

    // The two commands.
    void FitViewAngle();
    void FitViewPosition();

    int32_t GetWidth() const { return m_nWidth; }
    int32_t GetHeight() const { return m_nHeight; }
    bool IsFrameBufferOn() const { return m_bFrameBuffer != 0; }
    uint32_t GetBackAlpha() const { return m_nBackAlpha; }
    double GetViewScale() const { return m_rViewScale; }
    double GetViewAngle() const { return m_rViewAngle; }
    const KGLImage &GetWorkImage() const { return m_workImage; }

    // Sprite face ---------------------------------------------------------------
    KGLImageObject *GetFilteredImage(KGLPaintContextInterface *pContext, KGLImageObject *pBufferImage,
                                     KGLImageObject *pCurrentImage) override;
    KGLSprite *GetHitSpriteAt(K2DVector &point) override;
    bool IsHitPoint(double x, double y) override;
    bool OnMouseMove(double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(uint64_t nFlags) override;
    bool OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags) override;
    bool OnButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnButtonUp(double x, double y, uint64_t nFlags) override;
    void CollectFormDrawImages(KGLDrawImageParamList &list) override;

    // Item face -----------------------------------------------------------------
    void PrepareFrame(K3DScene *pScene) override;
    void Update(K3DScene *pScene, uint32_t msElapsed) override;
    void UpdateControllers(K3DScene *pScene, int32_t nUpdate) override;
    void PrepareControllers(uint32_t a, uint32_t b, uint32_t c) override;
    int32_t OnAttachRenderDevice(K3DRenderDevice *pDevice) override;
    void GetColor(Color3D &color) override { ItemCommonSerializer::GetColor(color); }
    K3DScene *GetScene() override { return ItemCommonSerializer::GetScene(); }
    void GetGlobalTransform(K3DMatrix &m, K3DVector &p) override { ItemCommonSerializer::GetGlobalTransform(m, p); }
    void GetBaseTransform(K3DMatrix &m, K3DVector &p) override { ItemCommonSerializer::GetBaseTransform(m, p); }

    // The inherited work; then in frame_3d the record matrix is divided by
    // the view scale.
    void SetTransformMatrix(const K3DMatrix &m) override;
    void ApplyTransform() override;

    // The pointer button of a sprite pointer code: bits 16 to 23, 1 right,
    // 2 middle, any other left.
    static int ButtonOfCode(uint64_t nFlags);

protected:
    // The enabled controller at the index as a drawer or an active
    // effector; null otherwise.
    ImageDrawer *DrawerAt(uint32_t nIndex);
    ImageEffector *ActiveEffectorAt(uint32_t nIndex);
    // The scale divided out of the record matrix in frame_3d.
    void DivideRecordByScale();
    // The centre kept at the canvas middle plus the centre offset.
    void KeepCenter();
    // True while a drawer or an active effector is enabled.
    bool HasDrawingControllers();
    // The device a new buffer is drawn on: the one last handed to the
    // canvas, else that of the scene sprite's buffer; null when neither.
    K3DRenderDevice *BufferDevice();
    // The first drawer (list order) that consumes the event.
    template <typename F> bool OfferToDrawers(F event);

    int32_t m_nWidth;
    int32_t m_nHeight;
    uint8_t m_bFrameBuffer;
    uint8_t m_nBufferOption;
    uint32_t m_nBackAlpha;
    K2DVector m_vCenterOffset;
    double m_rViewScale;
    double m_rViewAngle;
    KSystem::KCriticalSection m_drawLock;
    KGLImage m_workImage;
    K3DRenderDevice *m_pRenderDevice;
};

} // namespace KovaraGL
