/*
 * Joins a formed 2D sprite to a 3D scene, so one object is drawn by the scene and still answers as
 * a sprite. In each frame PrepareFrame brings the sprite's drawing up to date for the current eye
 * and enters it in the scene sprite's list; RenderItem then emits it as textured geometry, or
 * paints it flat, depending on the coordinate mode. LocalToParent and ParentToLocal follow the
 * same two modes, so a point maps to where the pixels are drawn; a change to one side needs the
 * matching change on the other. Changes and unhandled commands travel upwards through GetParent to
 * the scene sprite. Both faces use the one sprite lock.
 */
#include "common/kovaraglx/render/kglx3d_scene_item_sprite.h"

#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaraglx/render/kglx3d_scene_plane.h"
#include "common/kovaraglx/render/kglx3d_scene_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/model/k3d_material.h"
#include "threed/model/kgl_image_no_shade_material_interface.h"
#include "threed/scene/k3d_scene_camera.h"

namespace KovaraGL {

NSLRuntimeClass K3DSceneItemSprite::m_RuntimeClass = {"KovaraGL::K3DSceneItemSprite", &KGLSpriteFormed::m_RuntimeClass,
                                                      nullptr};
// Names both bases, since the runtime class record above has room for just the sprite one.
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DSceneItemSprite, KovaraGL::KGLSpriteFormed, KovaraGL::K3DSceneItem)
NSL_IMPLEMENT_QUERIES_(KovaraGL::K3DSceneItemSprite)

namespace {

// The source name the item sprite's timed locks report.
constexpr const char *kSourceName = "kglx3d_scene_sprite";

// One corner of an image draw through its paint parameters.
K3DFloatVector4 Corner(const KGLAffine &a, double x, double y)
{
    // z is 0, so the draw lies in the item's own xy plane and the transformation pushed by the
    // caller carries it into the scene. With a11 = 2, a12 = 0 and a13 = 10, x = 3 lands at 16.
    return K3DFloatVector4(a.a11 * x + a.a12 * y + a.a13, a.a21 * x + a.a22 * y + a.a23, 0.0, 1.0);
}

// The image's own device texture of the kind the placement flags select.
// It lives as long as the image: the render buffer may draw it after the
// item has returned (a material of the item's own would be gone by then).
K3DMaterial *DeviceTextureOf(KGLImageObject *pImage, uint64_t nFlags)
{
    // Tested first, so a draw with both depth bits set gets the no-write material. A draw with
    // neither bit falls through to the material without a depth buffer.
    if ((nFlags & paintWithZOrderNoWrite) != 0)
        return KGLImageNoShadeMaterialInterface::GetSmoothNoWriteZBufferMaterial(pImage);
    if ((nFlags & paintWithZOrder) != 0)
        return KGLImageNoShadeMaterialInterface::GetSmoothMaterial(pImage);
    return KGLImageNoShadeMaterialInterface::GetSmoothNoZBufferMaterial(pImage);
}

} // namespace

// Starts as a plane in the scene. The tangent and canvas width matter to ViewAffine alone, where
// 0.5 over 1280 gives a scale of zScreen * zScale / 1280.
K3DSceneItemSprite::K3DSceneItemSprite()
    : m_nCoordsMode(coordsFrame3D), m_fpViewTangent(0.5), m_nCanvasWidth(1280), m_nDepthMaskOp(2)
{
    K3DSceneItem::ModifyFlags(flagPrepareFrame, 0);
    ModifySpriteFlags(spriteFlagFrame3D, 0);
}

K3DSceneItemSprite::~K3DSceneItemSprite()
{
    // Has to happen here, before the base destructors run: the object is still a complete item
    // sprite, so anything that reaches it through the parent's child list meets both faces intact.
    K3DSceneSprite::DetachFromParent(this, kSourceName, __LINE__);
}

NSLObject *K3DSceneItemSprite::CreateObject()
{
    // The conversion to NSLObject goes through the sprite face, the same base that the runtime
    // class record names.
    return static_cast<KGLSpriteFormed *>(new K3DSceneItemSprite);
}

K3DSceneSprite *K3DSceneItemSprite::SceneSpriteOf(K3DScene *pScene)
{
    if (pScene == nullptr)
        return nullptr;
    return static_cast<K3DSceneSprite *>(pScene->DynamicCast(&K3DSceneSprite::m_RuntimeClass));
}

K3DSceneCamera *K3DSceneItemSprite::MappingCamera(K3DScene *pScene)
{
    if (pScene == nullptr)
        return nullptr;
    // The second camera is consulted just when there is no current one. A current camera of
    // another class therefore goes straight to the cast and is not replaced by the scene's camera.
    K3DSceneItem *pCamera = pScene->GetCurrentCamera();
    if (pCamera == nullptr)
        pCamera = pScene->GetCamera();
    if (pCamera == nullptr)
        return nullptr;
    return static_cast<K3DSceneCamera *>(pCamera->DynamicCast(&K3DSceneCamera::m_RuntimeClass));
}

int K3DSceneItemSprite::ViewSelector(K3DScene *pScene)
{
    // Every eye number other than 0 and 1 becomes -1, as does a null scene; eye 2 gives -1.
    // PrepareFrame and RenderItem both select through here, so a pass draws the same view that was
    // prepared for it.
    const int nEye = pScene != nullptr ? pScene->GetCurrentEye() : -1;
    return nEye == 0 || nEye == 1 ? nEye : -1;
}

KGLSprite *K3DSceneItemSprite::GetParent()
{
    // Hides the 2D parent from callers of the virtual method. Code that wants the parent in the
    // sprite tree has to call KGLSprite::GetParent explicitly, as InvalidateRect does.
    if (GetOwnerSpace() == nullptr)
        return nullptr;
    return SceneSpriteOf(GetScene());
}

void K3DSceneItemSprite::InvalidateRect(const KGLSpriteRect *pRect)
{
    // Any change inside the sprite changes the 3D picture.
    if (KGLSprite *pScene = GetParent())
        pScene->InvalidateRect(nullptr);
    if (GetForm() == nullptr)
    {
        // Without a form the rectangle still counts, and the base class handles it.
        KGLSpriteFormed::InvalidateRect(pRect);
        return;
    }
    // State 2 means wholly dirty, so a repeated call stops here before taking the lock. The scene
    // sprite has been invalidated above by then, which keeps the 3D picture current even on this
    // early return.
    if (m_dirtyState == 2)
        return;
    SpriteLockHold hold(this, kSourceName, __LINE__);
    m_dirtyState = 2;
    // With a form the rectangle is dropped and the whole sprite is repainted. An unbuffered sprite
    // has no pixels of its own to refresh, so the request goes to its 2D parent, by the qualified
    // call because GetParent would return the scene sprite again.
    if (IsBuffered())
        KGLSprite::InvalidateRect(nullptr);
    else if (KGLSprite *pParent = KGLSprite::GetParent())
        pParent->InvalidateRect(nullptr);
}

bool K3DSceneItemSprite::NotifyCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t nPriority,
                                       int32_t bOverwritable)
{
    // A command the form accepts stops here. Otherwise the scene sprite's answer is the result,
    // and outside a scene sprite the result is false.
    if (KGLSpriteFormed::NotifyCommand(pwszCommand, nParam, nCode, nPriority, bOverwritable))
        return true;
    KGLSprite *pScene = GetParent();
    return pScene != nullptr && pScene->OnCommand(pwszCommand, nParam, nCode, nPriority, bOverwritable);
}

// Builds a uniform scale without rotation, followed by the move to the projection centre.
// RenderItem draws with it and both point mappings use it, so drawing and hit tests agree.
KGLAffine K3DSceneItemSprite::ViewAffine(K3DScene *pScene) const
{
    K3DProjectionParam projection;
    if (pScene != nullptr)
        projection = pScene->GetProjection();
    const double cx = projection.xCenter;
    const double cy = projection.yCenter;
    const double zScreen = projection.zScreen;
    // The scale stays 0 when a divisor would be zero; nothing is then visible, and ParentToLocal
    // tests for it before dividing.
    double s = 0;
    // cx / zScreen is the projection's own half-angle tangent, and 2 * cx * zScale is the scaled
    // view width. With cx = 640, zScreen = 1280, zScale = 1, tangent 0.5 and canvas 1280 this is
    // 0.5 / 0.5 * 1280 / 1280 = 1, one canvas unit per pixel.
    if (cx != 0 && zScreen != 0 && m_nCanvasWidth != 0)
        s = m_fpViewTangent / (cx / zScreen) * (2.0 * cx * projection.zScale) / m_nCanvasWidth;
    KGLAffine affine;
    affine.a11 = (float)s;
    affine.a21 = 0;
    affine.a12 = 0;
    affine.a22 = (float)s;
    affine.a13 = (float)cx;
    affine.a23 = (float)cy;
    return affine;
}

// Goes from sprite pixels to the scene's screen: first the inherited 2D mapping, then the flat
// affine or the full 3D projection. Without a scene, or in frame_3d without a camera, the 2D
// mapping alone is the answer. After a false return the point may already have been changed by the
// first step.
bool K3DSceneItemSprite::LocalToParent(K2DVector &point)
{
    K3DScene *pScene = GetOwnerSpace() != nullptr ? GetScene() : nullptr;
    if (pScene == nullptr)
        return KGLSpriteFormed::LocalToParent(point);
    if (m_nCoordsMode == coordsView2D)
    {
        if (!KGLSpriteFormed::LocalToParent(point))
            return false;
        const KGLAffine a = ViewAffine(pScene);
        point = K2DVector(a.a11 * point.x + a.a13, a.a22 * point.y + a.a23);
        return true;
    }
    if (m_nCoordsMode != coordsFrame3D)
        return false;
    K3DSceneCamera *pCamera = MappingCamera(pScene);
    if (pCamera == nullptr)
        return KGLSpriteFormed::LocalToParent(point);
    if (!KGLSpriteFormed::LocalToParent(point))
        return false;
    K3DMatrix m;
    K3DVector p;
    GetGlobalTransform(m, p);
    K3DVector w;
    // The 2D result is taken as a point on the item's z = 0 plane, rotated and then moved into the
    // world.
    m.TransformVector(w, K3DVector(point.x, point.y, 0));
    w += p;
    K3DMatrix v;
    K3DVector t;
    K3DSceneCamera::GetViewMatrixOf(v, t, pCamera);
    K3DVector e;
    v.TransformVector(e, w);
    // The view translation is subtracted after the rotation, so it is expressed in view axes and
    // not in world axes.
    e -= t;
    // A point on or behind the camera plane has no image on the screen. Written as a negated test,
    // it rejects a NaN depth as well.
    if (!(e.z > 0))
        return false;
    pScene->ProjectPoint(point, e);
    return true;
}

// Undoes LocalToParent in reverse order: the scene part first, the inherited 2D mapping last.
// Unlike the forward direction it fails without a scene or, in frame_3d, without a camera.
bool K3DSceneItemSprite::ParentToLocal(K2DVector &point)
{
    K3DScene *pScene = GetOwnerSpace() != nullptr ? GetScene() : nullptr;
    if (pScene == nullptr)
        return false;
    if (m_nCoordsMode == coordsView2D)
    {
        const KGLAffine a = ViewAffine(pScene);
        if (a.a11 == 0 || a.a22 == 0)
            return false;
        point = K2DVector((point.x - a.a13) / a.a11, (point.y - a.a23) / a.a22);
        return KGLSpriteFormed::ParentToLocal(point);
    }
    if (m_nCoordsMode != coordsFrame3D)
        return false;
    K3DSceneCamera *pCamera = MappingCamera(pScene);
    if (pCamera == nullptr)
        return false;
    K3DVector d, o;
    // A screen point fixes just a direction, so the depth is recovered by meeting the viewing ray
    // with the sprite's plane. An edge-on or degenerate plane gives no hit and the mapping fails.
    pScene->ScreenToWorldRay(d, o, point, pCamera);
    K3DMatrix m;
    K3DVector p;
    GetGlobalTransform(m, p);
    const K3DSceneSpritePlane plane(m, p);
    double t = 0;
    K3DVector hit;
    if (!plane.IntersectRay(o, d, t, hit))
        return false;
    // The plane coordinates are in units of the item's local axes, which makes them the same x and
    // y that LocalToParent fed into the global transform.
    plane.PlaneCoordinates(hit, point.x, point.y);
    return KGLSpriteFormed::ParentToLocal(point);
}

int K3DSceneItemSprite::LockAt(const char *pszFile, int nLine, int64_t nTimeout)
{
    // The status goes back unchanged after the report, so the caller still has to handle a
    // time-out itself.
    const int nStatus = KGLSprite::Lock(nTimeout);
    if (nStatus == lockTimeout)
        K3DSceneSprite::ReportLockTimeout(pszFile, nLine);
    return nStatus;
}

int K3DSceneItemSprite::LockScene(long long nMilliseconds)
{
    // Forwarding to the sprite lock means that a thread holding either face's lock holds the other
    // too, and both share one count.
    return KGLSprite::Lock(nMilliseconds);
}

int K3DSceneItemSprite::UnlockScene()
{
    return KGLSprite::Unlock();
}

int K3DSceneItemSprite::GetSceneLockCount()
{
    return KGLSprite::GetLockCount();
}

// The order matters: the form's update comes first because it can leave entries in the draw list,
// the invalidation must precede Draw so that the drawing sees it, and the sprite is listed once it
// has been prepared.
void K3DSceneItemSprite::PrepareFrame(K3DScene *pScene)
{
    KGLSpriteFormed::PostUpdateFrame();
    if (!GetDrawList().IsEmpty())
        InvalidateRect(nullptr);
    Draw(ViewSelector(pScene));
    if (K3DSceneSprite *pSprite = SceneSpriteOf(pScene))
        pSprite->AttachItemSprite(this);
}

void K3DSceneItemSprite::RenderItem(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2)
{
    // Leaves before anything is pushed, so the transformation stack stays balanced.
    if (pContext == nullptr || !IsVisible() || (K3DSceneItem::GetFlags() & flagDrawn) == 0)
        return;
    K3DRenderBufferInterface *pBuffer = pContext;
    const int nView = ViewSelector(pScene);
    pBuffer->PushTransformation();
    pBuffer->SetOptionalFeature(featureOrderPriority, m_nRenderPriority, nullptr, 0);
    // The listener is called inside the pushed state and around the drawing, in every coordinate
    // mode, even one that draws nothing.
    if (m_pListener != nullptr)
        m_pListener->OnBeginRender(pScene, pContext, w1, w2);
    if (m_nCoordsMode == coordsFrame3D)
    {
        // An image attached for this view is drawn as one polygon; without one the sprite's
        // contents are collected and drawn in batches.
        KGLImageObject *pImage = GetImageOfView(nView);
        if (pImage != nullptr)
            RenderAttachedImage(pContext, pImage, nView);
        else
            RenderCollected(pContext, nView);
    }
    else if (m_nCoordsMode == coordsView2D)
    {
        KGLPaintContextInterface *pPaint = pContext;
        pPaint->PushTransformation();
        // Transparency goes in with the affine here, whereas the frame_3d paths hand it to
        // PlaceOn.
        pPaint->AppendTransformation(ViewAffine(pScene), (uint32_t)m_info.m_nTransparency);
        Paint(pContext, nullptr, nView);
        pPaint->PopTransformation();
    }
    if (m_pListener != nullptr)
        m_pListener->OnEndRender(pScene, pContext, w1, w2);
    pBuffer->PopTransformation();
}

void K3DSceneItemSprite::RenderAttachedImage(K3DRenderContextInterface *pContext, KGLImageObject *pImage, int nView)
{
    KGLPaintParam param;
    KGLAffine affine;
    affine.SetIdentity();
    // This and the material test below return before the push, so a draw that is given up leaves
    // the buffer's state alone.
    if (!GetTransform(&param, &affine, nullptr, nView))
        return;
    KGLAffine placement;
    param.GetTransformation(&placement);
    K3DMaterial *pMaterial = DeviceTextureOf(pImage, param.nFlags);
    if (pMaterial == nullptr)
        return;
    K3DRenderBufferInterface *pBuffer = pContext;
    pBuffer->PushTransformation();
    PlaceOn(GetScene(), pBuffer, &m_info.m_color, m_info.m_nTransparency);
    const int32_t w = pImage->GetWidth();
    const int32_t h = pImage->GetHeight();
    // Opaque white leaves the texture unchanged; the item's own colour and transparency go through
    // PlaceOn.
    const Color3D color(0xFFFFFFFF, 0);
    // Fewer than three vertices make no polygon, and the plain image rectangle is drawn instead.
    if (param.pVertices != nullptr && param.countVertex > 2)
    {
        // A polygon-shaped draw: a fan over its vertices.
        const uint32_t n = param.countVertex;
        KSystem::KArray<K3DFloatVector4> vertices;
        KSystem::KArray<K2DFloatVector> uvs;
        KSystem::KArray<Color3D> colors;
        KSystem::KArray<uint32_t> indices;
        for (uint32_t i = 0; i < n; ++i)
        {
            const float x = param.pVertices[2 * i], y = param.pVertices[2 * i + 1];
            vertices.Add(Corner(placement, x, y));
            K2DFloatVector uv;
            // The image's device textures take texel coordinates.
            uv.x = x;
            uv.y = y;
            uvs.Add(uv);
            colors.Add(color);
        }
        // Each triangle shares vertex 0: five vertices give (0,1,2), (0,2,3) and (0,3,4), the n -
        // 2 triangles announced below.
        for (uint32_t i = 2; i < n; ++i)
        {
            indices.Add(0);
            indices.Add(i - 1);
            indices.Add(i);
        }
        pBuffer->AddIndexedTriangleList(pMaterial, 0, n - 2, n, vertices.GetBuffer(), nullptr, uvs.GetBuffer(),
                                        colors.GetBuffer(), indices.GetBuffer());
    }
    else
    {
        // The corners run left to right along one edge and then along the opposite one, the order
        // in which four strip vertices form two triangles covering the rectangle.
        const K3DFloatVector4 vertices[4] = {Corner(placement, 0, 0), Corner(placement, w - 1, 0),
                                             Corner(placement, 0, h - 1), Corner(placement, w - 1, h - 1)};
        // The whole image over the strip, in texel coordinates.
        K2DFloatVector uvs[4];
        uvs[1].x = (float)w;
        uvs[2].y = (float)h;
        uvs[3].x = (float)w;
        uvs[3].y = (float)h;
        const Color3D colors[4] = {color, color, color, color};
        pBuffer->AddTriangleStrip(pMaterial, 0, 2, vertices, nullptr, uvs, colors);
    }
    pBuffer->PopTransformation();
}

// Draws the sprite's collected image draws as quads on the item's plane. Entries are batched just
// with their neighbours, which preserves the order they were collected in and so the way they
// overlap.
void K3DSceneItemSprite::RenderCollected(K3DRenderContextInterface *pContext, int nView)
{
    KGLDrawImageParamList list;
    CollectDrawImageParams(&list, nullptr, nView);
    K3DRenderBufferInterface *pBuffer = pContext;
    pBuffer->PushTransformation();
    PlaceOn(GetScene(), pBuffer, &m_info.m_color, m_info.m_nTransparency);
    if (m_nDepthMaskOp != 0)
        pBuffer->SetOptionalFeature(featureDepthMask, m_nDepthMaskOp, nullptr, 0);
    const uint32_t nCount = list.GetCount();
    const KGLPaintParam *pEntries = list.GetEntries();
    KGLImageObject *const *ppImages = list.GetImages();
    // One textured triangle list per run of entries that share an image.
    for (uint32_t first = 0; first < nCount;)
    {
        KGLImageObject *pImage = ppImages[first];
        K3DMaterial *pMaterial = pImage != nullptr ? DeviceTextureOf(pImage, pEntries[first].nFlags) : nullptr;
        uint32_t end = first + 1;
        // Materials are compared, not images, so one image used with different depth flags starts
        // a new run. A null image ends the run too.
        while (end < nCount && ppImages[end] != nullptr &&
               DeviceTextureOf(ppImages[end], pEntries[end].nFlags) == pMaterial)
            ++end;
        if (pMaterial == nullptr)
        {
            // Skips the run but still moves on to its end, without which the loop would not
            // finish.
            first = end;
            continue;
        }
        KSystem::KArray<K3DFloatVector4> vertices;
        KSystem::KArray<K2DFloatVector> uvs;
        KSystem::KArray<Color3D> colors;
        KSystem::KArray<uint32_t> indices;
        const int32_t w = pImage != nullptr ? pImage->GetWidth() : 0;
        const int32_t h = pImage != nullptr ? pImage->GetHeight() : 0;
        for (uint32_t i = first; i < end; ++i)
        {
            KGLAffine a;
            pEntries[i].GetTransformation(&a);
            // Taken before the four corners are added, so it is the index of this quad's first
            // vertex within the run.
            const uint32_t base = vertices.GetLength();
            vertices.Add(Corner(a, 0, 0));
            vertices.Add(Corner(a, w, 0));
            vertices.Add(Corner(a, 0, h));
            vertices.Add(Corner(a, w, h));
            // Texel coordinates, as the image's device textures take them.
            const float corners[4][2] = {{0, 0}, {(float)w, 0}, {0, (float)h}, {(float)w, (float)h}};
            // Transparency counts the opposite way to alpha and is capped: 0 gives 255, 100 gives
            // 155, and 256 or more gives 0.
            const uint32_t alpha = 255u - (pEntries[i].nTransparency >= 256 ? 255u : pEntries[i].nTransparency);
            const Color3D color((alpha << 24) | 0xFFFFFF, 0);
            // Adds one coordinate pair and one colour for each corner, in the order of the
            // vertices above; the arrays are read in parallel and must stay equally long.
            for (const auto &c : corners)
            {
                K2DFloatVector uv;
                uv.x = c[0];
                uv.y = c[1];
                uvs.Add(uv);
                colors.Add(color);
            }
            // Two triangles that share the diagonal between the second and third corners. The
            // second quad of a run has base 4 and yields 4, 5, 6, 6, 5, 7.
            const uint32_t quad[6] = {base, base + 1, base + 2, base + 2, base + 1, base + 3};
            for (uint32_t index : quad)
                indices.Add(index);
        }
        // Two triangles per entry: a run of three passes 6 triangles, 12 vertices and 18 indices.
        pBuffer->AddIndexedTriangleList(pMaterial, 0, 2 * (end - first), vertices.GetLength(), vertices.GetBuffer(),
                                        nullptr, uvs.GetBuffer(), colors.GetBuffer(), indices.GetBuffer());
        first = end;
    }
    pBuffer->PopTransformation();
}

} // namespace KovaraGL
