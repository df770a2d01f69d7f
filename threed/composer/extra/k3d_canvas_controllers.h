// The drawing controllers of a canvas.  K3DCanvasBasicController carries a
// 2D placement (position, centre, zoom, rotation), a transparency and a
// visibility, and wraps whatever its subclass draws in that placement.
// K3DCanvasImageController ("canvas_image") draws one image asset;
// K3DCanvasBasicFormController ("canvas_form") shows a basic form and hands
// it the canvas's pointer input.
//
// Asset controllers keep a reference on the holder of the asset they
// resolved, so an asset removed from the document's tree while it is still
// drawn stays alive until the controller resolves again or goes.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/extra/k3d_canvas_serializer.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_assets.h"

#include <cstdint>

namespace KovaraGL {

class KGLBasicForm;
class K3DCompositionEditorInterface;
class KGLBasicFormParser;
class KGLImageObject;

class NSL_EXPORT K3DCanvasBasicController : public K3DSceneComposer::Controller, public K3DCanvasSerializer::ImageDrawer
{
    NSL_DECLARE_RUNTIME_CLASS(K3DCanvasBasicController)

public:
    enum : int
    {
        paramPosition = 0,
        paramCenter = 1,
        paramZoom = 2,
        paramRotation = 3,
        paramTransparency = 4,
        paramVisible = 5,
        basicCount = 6,
    };

    explicit K3DCanvasBasicController(const wchar_t *pwszTypeWord);
    ~K3DCanvasBasicController() override;

    void GetParameterVector(K3DVector &v, int nIndex) override;
    void SetParameterVector(int nIndex, const K3DVector &v) override;
    double GetParameterReal(int nIndex) override;
    void SetParameterReal(int nIndex, double r) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    uint32_t GetParameterData(void *pBuffer, uint32_t nSize, int nIndex) override;
    uint32_t SetParameterData(int nIndex, const void *pData, uint32_t nSize) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;

    // The placement applied to the list around the subclass's images.
    void DrawImages(KGLDrawImageParamList &list) override;
    // The subclass's images with identity placement.
    virtual void CollectImages(KGLDrawImageParamList &list) = 0;

    const K3DVector &GetPosition() const { return m_vPosition; }
    const K2DVector &GetCenter() const { return m_vCenter; }
    double GetTransparency() const { return m_rTransparency; }
    bool IsVisible() const { return m_bVisible != 0; }

    // The controller's item serializer and its document's assets; null
    // when it is attached to none.
    K3DSceneComposer::ItemSerializer *GetOwnerSerializer();
    K3DSceneComposer::ResourceAssets *GetOwnerAssets();
    // The editor of the owner's composition, with the composition as a
    // word for its setters; null at run time.
    K3DCompositionEditorInterface *GetEditor(uint32_t &nComposition);

protected:
    // The record of the id in the owner's assets, its holder referenced
    // (the reference released when there is none).
    K3DSceneComposer::ResourceContainer *ResolveRecord(const wchar_t *pwszId, KSystem::KSyncReference &refHolder);
    // Pointer input is taken below this transparency, drawing below
    // 255.5 / 256.
    bool TakesInput() const { return m_bVisible != 0 && m_rTransparency < 0.999; }

    K3DVector m_vPosition;
    K2DVector m_vCenter;
    K3DVector m_vZoom;
    double m_rRotation;
    double m_rTransparency;
    uint8_t m_bVisible;
};

class NSL_EXPORT K3DCanvasImageController : public K3DCanvasBasicController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCanvasImageController)

public:
    enum : int
    {
        paramImage = 6,
        paramSmoothing = 7,
        paramRefCenter = 8,
    };

    K3DCanvasImageController();
    ~K3DCanvasImageController() override;
    static NSLObject *CreateObject();

    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterBool(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;
    void CollectImages(KGLDrawImageParamList &list) override;

    // The image asset of the id, or null.
    void ResolveImage();
    // The centre taken from the image's origin, the position moved so the
    // image stays in place.
    void ReferenceCenter();
    KGLImageObject *GetImage() const { return m_refHolder.GetReference() != nullptr ? m_pImage : nullptr; }

protected:
    KSystem::KString m_strImageId;
    KGLImageObject *m_pImage;
    uint8_t m_bSmoothing;
    KSystem::KSyncReference m_refHolder;
};

class NSL_EXPORT K3DCanvasBasicFormController : public K3DCanvasBasicController
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DCanvasBasicFormController)

public:
    enum : int
    {
        paramFormResource = 6,
        paramFormId = 7,
        paramFormX = 8,
        paramFormY = 9,
        paramFormWidth = 10,
        paramFormHeight = 11,
        paramRefPos = 12,
    };

    K3DCanvasBasicFormController();
    ~K3DCanvasBasicFormController() override;
    static NSLObject *CreateObject();

    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    int32_t GetParameterInteger(int nIndex) override;
    void SetParameterInteger(int nIndex, int32_t n) override;
    void SetParameterBool(int nIndex, bool f) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    const wchar_t *GetParameterGroupName(int nGroup) override;
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;
    void Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer, int32_t nUpdate) override;
    void CollectImages(KGLDrawImageParamList &list) override;

    bool HitTest(double x, double y) override;
    bool OnMouseMove(float x, float y) override;
    void OnMouseLeave() override;
    bool OnMouseWheel(float x, float y, float amount) override;
    bool OnButtonDown(float x, float y, int nButton) override;
    bool OnButtonUp(float x, float y, int nButton) override;

    // The form of the ids built anew (none without a resource or id).
    void RebuildForm();
    // The position moved to the form's own place.
    void MoveToFormPosition();
    KGLBasicForm *GetForm() const { return m_pForm; }

protected:
    KSystem::KString m_strResourceId;
    KSystem::KString m_strFormId;
    KGLBasicFormParser *m_pResource;
    KGLBasicForm *m_pForm;
    uint8_t m_bFormOwned;
    KSystem::KSyncReference m_refHolder;
};

} // namespace KovaraGL
