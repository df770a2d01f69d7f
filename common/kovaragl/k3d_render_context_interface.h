// KovaraGL::K3DRenderContextInterface: the render context through which
// everything is drawn.  It is a paint context (sprites and 2D images) and a
// render buffer (3D geometry) at once and adds the 3D state the render
// buffer needs: projection, camera, parallax, lights, shadow map, fog and
// environment map.  The paint face is the primary base; the render-buffer
// face is a second sub-object with its own reference-list head.  The
// transformation-stack operations and Flush of the two faces have the same
// signature, so one override serves both.
//
// The 3D operations follow the paint face's in a fixed order: the script
// machine and the renderers reach them by their position in the dispatch
// table, so the order below is a contract.
//
// The interface supplies the two computations every renderer shares, the
// visibility test of a sphere and the projection of a point, both built on
// GetViewPort, GetProjectionScreen, GetCamera and GetMatrixTransformation.
#pragma once

#include "common/kovaragl/k3d_render_buffer_interface.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_vector.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"

#include <cstddef>
#include <cstdint>

namespace KSystem {
class KSignalEvent;
} // namespace KSystem

namespace KovaraGL {

class KGLImageObject;
class K3DRenderDevice;

// Light types (low byte of typeLight) and the shadow-mapping flag.
enum : uint32_t
{
    lightTypeAmbient = 1,
    lightTypeVector = 2,
    lightTypePoint = 4,
    lightTypeSpot = 6,
    lightTypeFog = 8,
    lightTypeAmbientMul = 9,
    lightTypeMask = 0xFF,
    lightShadowMapping = 0x80000000,
};

// Stereo view index of the parallax operations.
enum : int32_t
{
    stereoViewAuto = -1,
    stereoViewRight = 0,
    stereoViewLeft = 1,
};

// CopyTargetFrom's choice of images (0 copies both).
enum : uint32_t
{
    copyTargetImage = 1,
    copyTargetZBuffer = 2,
};

// EndRendering's flag: finish (otherwise flush).
enum : uint32_t
{
    endRenderingFinish = 1,
};

// One light of the context's light table, the layout of the script's
// RenderContext.Light (64 bytes).
struct K3DLightEntry
{
    uint32_t typeLight;
    uint32_t rgbColor;
    float fpBrightness;
    float fpAttenuationPower;
    K3DFloatVector4 vecPosition;
    K3DFloatVector4 vecDirection;
    float fpAngle;
    float fpGradation;
    uint32_t nReserved2[2];
};
static_assert(sizeof(K3DLightEntry) == 64);
static_assert(offsetof(K3DLightEntry, vecPosition) == 16);
static_assert(offsetof(K3DLightEntry, vecDirection) == 32);
static_assert(offsetof(K3DLightEntry, fpAngle) == 48);
static_assert(offsetof(K3DLightEntry, nReserved2) == 56);

// The view of a shadow-casting light that SetShadowMap receives, the layout
// of the script's RenderContext.ShadowMapInfo (120 bytes).  The fourth
// member of each vector stays 0.
struct ShadowMapInfo
{
    K3DFloatVector4 vLight;
    K3DFloatVector4 vRay;
    K3DFloatVector4 vTarget;
    K3DFloatVector4 vAxisX;
    K3DFloatVector4 vAxisY;
    float fpFixErrorGap;
    float fpVarErrorGap;
    float zPersScreen;
    float zPersScale;
    float zPersNear;
    float zPersFar;
    uint32_t nReserved[4];
};
static_assert(sizeof(ShadowMapInfo) == 120);
static_assert(offsetof(ShadowMapInfo, vAxisY) == 64);
static_assert(offsetof(ShadowMapInfo, fpFixErrorGap) == 80);
static_assert(offsetof(ShadowMapInfo, zPersFar) == 100);
static_assert(offsetof(ShadowMapInfo, nReserved) == 104);

// What a renderer can do, filled by GetRenderingCapacity (32 words).  Word
// 0 holds the feature bits (capacityExtraColorChannels: the extra colour
// channels the glow effect needs), word 8 the number of shadow maps the
// renderer can use; the other words are the renderers' own.
enum : uint32_t
{
    capacityExtraColorChannels = 0x200,
};

struct K3DRenderingCapacity
{
    uint32_t nFeatureFlags;
    uint32_t nReserved1[7];
    uint32_t nShadowMaps;
    uint32_t nReserved2[23];
};
static_assert(sizeof(K3DRenderingCapacity) == 128);
static_assert(offsetof(K3DRenderingCapacity, nShadowMaps) == 32);

// The record SetRayTracingParameter hands over whole (five words); its
// meaning is the renderer's.  The constructor gives the defaults.
struct K3DRayTracingParameter
{
    uint32_t nParam0 = 0;
    float fpParam1 = 1000.0f;
    float fpParam2 = 10000.0f;
    uint32_t nParam3 = 3;
    uint32_t nParam4 = 1;
};
static_assert(sizeof(K3DRayTracingParameter) == 20);
static_assert(offsetof(K3DRayTracingParameter, nParam4) == 16);

// What IsSphereIntoView derives from a context's view state: the state
// itself, the projected viewport (parallel projection) or the five planes
// with the inverse of camera · transformation and, per plane, the bounds of
// a rejection test that needs no division (perspective).
struct K3DSphereView
{
    K3DMatrix camera, transform, inverse;
    K3DVector vCamera, vTranslation;
    bool bParallel = false;
    double left = 0, top = 0, right = 0, bottom = 0, sx = 0, sy = 0, k = 0, a = 0, stretch = 0;
    K3DVector normals[5];
    double normalSquares[5] = {};
    // Per unit of n·v: above lower the plane certainly rejects, below upper
    // it certainly does not; between, or with NaN bounds, the exact test.
    double lower[5] = {}, upper[5] = {};
    // The planes taken back to the sphere's own coordinates (n·v ≈ P·p +
    // q, as x, y, z, q), the span (A, B) that bounds the rounding of either
    // computation of any plane's n·v by a small multiple of A · max |p| + B,
    // and the largest max |p| the planes are used for (negative: none, as
    // for a parallel projection).
    double planes[5][4] = {};
    double spanWorld[2] = {};
    double sizeWorld = -1;
};

class NSL_EXPORT K3DRenderContextInterface : public KGLPaintContextInterface, public K3DRenderBufferInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DRenderContextInterface)

public:
    K3DRenderContextInterface();
    virtual ~K3DRenderContextInterface();

    // One operation for both faces (no slot of their own).
    int PushTransformation() override = 0;
    int PopTransformation() override = 0;
    int ResetTransformation() override = 0;
    int Flush() override = 0;

    // The source's Finish runs before anything is copied; flags choose the
    // images (copyTarget…, 0 both); 3 when an image is missing.
    virtual int CopyTargetFrom(K3DRenderContextInterface *pSource, uint32_t flags, int32_t x, int32_t y,
                               const KGLImageRect *pRect) = 0;
    virtual int AttachMultiTargetImages(KGLImageObject *const *ppImages, uint32_t count) = 0;
    virtual KGLImageObject *const *GetMultiTargetImages(uint32_t *pCount) = 0;
    // vScreen: the screen centre in pixels (x, y) and the screen's distance
    // from the eye (z; 0 for a parallel projection).
    virtual int SetProjectionScreen(const K3DFloatVector &vScreen, double zScale, double pixelAspect) = 0;
    virtual int GetProjectionScreen(K3DFloatVector &vScreen, double &zScale, double &pixelAspect) = 0;
    virtual bool GetPerspectiveMatrix(K4DFloatMatrix &matrix) = 0;
    virtual void SetPerspectiveMatrix(int32_t view, const K4DFloatMatrix &matrix, bool flagUse) = 0;
    virtual void EnablePerspectiveMatrix(bool flagEnable) = 0;
    // A world point p is at C·p − c in view coordinates (x right, y down,
    // z into the screen).
    virtual void SetCamera(const K3DMatrix &matrix, const K3DVector &vPosition) = 0;
    virtual void GetCamera(K3DMatrix &matrix, K3DVector &vPosition) = 0;
    // True when the sphere (centre in the coordinates of the current
    // transformation) may be visible; never false for a visible one.
    virtual bool IsSphereIntoView(const K3DVector &vCenter, double radius);
    // The screen position of the point; false behind the eye or beyond
    // limit times the depth from the axis.
    virtual bool GetProjectedPosition(K2DVector &vDst, const K3DVector &vPoint, double limit);
    virtual void SetParallax(double xParallax, double zFocusRate, double xScreenDelta) = 0;
    virtual double GetParallax() = 0;
    virtual void SetZClipRange(double zMin, double zMax) = 0;
    // The value returned carries no meaning.
    virtual int SetLightEntries(const K3DLightEntry *pLights, uint32_t count) = 0;
    // pSecond may be null.
    virtual int SetShadowMap(int32_t idLight, KGLImageObject *pDepth, const ShadowMapInfo *pInfo,
                             KGLImageObject *pSecond) = 0;
    virtual void SetFog(uint32_t rgbFog, double zNear, double zFar) = 0;
    virtual void EnableFog(bool flagEnable) = 0;
    // The record is the renderer's.
    virtual void SetRayTracingParameter(const void *pParameter) = 0;
    // flags: the environment-map flags (envMapping…).
    virtual void SetEnvironmentMappingImage(KGLImageObject *pImage, uint32_t flags) = 0;
    virtual void SetEnvironmentMappingMatrix(const K3DFloatMatrix &matrix) = 0;
    // The record is the renderer's.
    virtual int GetRenderingCapacity(void *pCapacity) = 0;
    // A stereo view index (stereoView…).
    virtual int CurrentParallaxView() = 0;
    virtual int SelectParallaxView(int view) = 0;
    virtual int SetRenderingBufferSize(uint32_t size) = 0;
    virtual int Begin3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh) = 0;
    virtual int End3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh) = 0;
    // Finishes (endRenderingFinish) or flushes, then sets pEvent (may be
    // null); the status of the flush or finish.
    virtual int EndRendering(uint32_t flags, KSystem::KSignalEvent *pEvent) = 0;
    // Reserved; every renderer answers 0.
    virtual int ExtendedOperation(uint32_t nParam1, uint32_t nParam2);
    // Calls pfn (value), where the renderer draws; the function's result.
    virtual uint32_t CallFunction(uint32_t (*pfn)(uint32_t), uint32_t value) = 0;
    // Null here.
    virtual K3DRenderDevice *GetRenderDevice(uint32_t nFlagsLow, uint32_t nFlagsHigh);
    // 1 (not supported) here.
    virtual int AttachRenderDevice(K3DRenderDevice *pDevice, uint32_t nParam1, uint32_t nParam2);

    // The camera looking from vView toward vTarget with vTop mapped onto −Y.
    void SetCameraLookAt(const K3DVector &vTarget, const K3DVector &vView, const K3DVector &vTop);
    // The camera looking from vView toward vTarget, rolled about its axis by
    // the angle in degrees.
    void SetCameraLookAt(const K3DVector &vTarget, const K3DVector &vView, double rollDegrees);
    // Replaces the transformation with the camera's inverse, so what is drawn
    // next is placed in view coordinates.
    void SetInverseCameraTransformation(const Color3D *pColor, int32_t nTransparency);

protected:
    // The view-state serial.  A context whose four state queries
    // (GetViewPort, GetProjectionScreen, GetCamera, GetMatrixTransformation)
    // answer only state it stores itself, and that calls ViewStateChanged
    // whenever that state may change, keeps the serial: IsSphereIntoView then
    // derives its planes and inverse once per change instead of on every
    // call.  A class that overrides one of the queries of such a context, or
    // writes the state without ViewStateChanged, gives it up (false).
    void KeepViewSerial(bool bKeep)
    {
        m_bViewSerial = bKeep;
        ViewStateChanged();
    }
    void ViewStateChanged() { __atomic_add_fetch(&m_nViewSerial, 1, __ATOMIC_RELEASE); }

private:
    // The derived view of the serial it was made for.  The sequence word is
    // odd while a caller fills it and moves on by two with every fill (0:
    // empty), so callers on several threads read it without writing.
    struct SphereViewCache
    {
        uint32_t nSequence = 0;
        uint32_t nSerial = 0;
        K3DSphereView view;
    };
    // Derives the view of the state (nSerial), answers from it and keeps it
    // when no other caller is filling the cache (read as nSequence).
    bool SphereIntoNewView(const K3DVector &vCenter, double radius, uint32_t nSerial, uint32_t nSequence);

    bool m_bViewSerial = false;
    uint32_t m_nViewSerial = 0;
    SphereViewCache m_sphereView;

    // The inverse of camera · transformation that IsSphereIntoView last
    // needed, kept for the same (bit-equal) camera and transformation.  The
    // busy word makes one caller at a time read or write it; a caller that
    // finds it busy computes its own.
    struct SphereInverse
    {
        K3DMatrix camera;
        K3DMatrix transform;
        K3DMatrix inverse;
        bool bValid = false;
        int32_t nBusy = 0;
    };
    void InverseForSphere(const K3DMatrix &camera, const K3DMatrix &transform, K3DMatrix &inverse);

    SphereInverse m_sphereInverse;
};

} // namespace KovaraGL
