// K3DScene::Camera: a look-at camera item that is also the listener of 3D
// sound.  The eye is the item's local position; target and top are its own
// vectors in the same frame.  It carries a horizontal field of view, the
// two ear directions with their threshold, its own pair of eye transforms
// and a map of eye-transform pairs keyed by the view producer that draws
// the view.
#pragma once

#include "common/kovara/ksys_array.h"
#include "threed/scene/k3d_scene.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DSceneCamera : public K3DSceneItem
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSceneCamera)

public:
    using EyeTransform = K3DScene::EyeTransform;

    enum : uint32_t
    {
        // Bit 0: the field of view decides the screen distance.
        flagForceFov = 0x1,
        // Bit 1: the camera's own eye transforms are valid.
        flagOwnEyeTransforms = 0x2,
        eyeTransformSavedSize = 112,
        // Bytes after the item header in a saved body.
        cameraSavedSize = 348,
    };

    // Left and right eye.
    struct EyeTransformPair
    {
        EyeTransform eyes[2];
    };

    K3DSceneCamera();
    ~K3DSceneCamera() override;
    K3DSceneCamera(const K3DSceneCamera &) = delete;
    K3DSceneCamera &operator=(const K3DSceneCamera &) = delete;
    static NSLObject *CreateObject();

    // Item header, then target, top, flags, field of view, own eye
    // transforms, ears, ear threshold, back volume; 1 at the first short
    // transfer (the camera keeps what was read before it).
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;

    // The look-at vectors in the item's frame; subclasses compute them.
    virtual K3DVector GetEye();
    virtual void SetEye(const K3DVector &v);
    virtual K3DVector GetTarget();
    virtual void SetTarget(const K3DVector &v);
    virtual K3DVector GetTop();
    virtual void SetTop(const K3DVector &v);

    // With flag bit 0: the screen distance that shows the field of view on
    // a screen of the width.  False without the flag, and for a field of
    // view outside (0, 180) degrees, which has no finite positive distance.
    bool GetScreenDistance(double width, double &distance) const;
    // The world look-at through the virtual accessors: the rotation and the
    // eye in its frame.
    void ComputeViewMatrix(K3DMatrix &matrix, K3DVector &vector);
    // The same from the stored fields.
    static void GetViewMatrix(K3DMatrix &matrix, K3DVector &vector, const K3DSceneCamera *pCamera);
    // The same through the accessors of any camera.
    static void GetViewMatrixOf(K3DMatrix &matrix, K3DVector &vector, K3DSceneCamera *pCamera);
    // The stored look-at vectors, which a subclass's accessors may not
    // answer (a camera with nominal and working values stores the working
    // ones).
    const K3DVector &GetStoredTarget() const { return m_vTarget; }
    const K3DVector &GetStoredTop() const { return m_vTop; }
    // World target, eye and top of local ones under the camera's attachment.
    void ToWorld(K3DVector &vTarget, K3DVector &vEye, K3DVector &vTop, const K3DVector &target, const K3DVector &eye,
                 const K3DVector &top) const;

    // The pair stored for the key; else the own pair with flag bit 1; else
    // null.
    EyeTransformPair *FindEyeTransforms(uint32_t nKey);
    // 0, or 1 when no memory could be had.
    int SetEyeTransforms(uint32_t nKey, const EyeTransformPair &pair);
    void RemoveEyeTransforms(uint32_t nKey);
    uint32_t GetEyeTransformCount() const { return m_eyeMap.GetLength(); }
    uint32_t GetEyeTransformKeyAt(uint32_t i) const { return i < m_eyeMap.GetLength() ? m_eyeMap[i].nKey : 0; }

    uint32_t GetCameraFlags() const { return m_nCameraFlags; }
    void SetCameraFlags(uint32_t n) { m_nCameraFlags = n; }
    double GetFieldOfView() const { return m_fpFov; }
    void SetFieldOfView(double fov) { m_fpFov = fov; }
    EyeTransformPair &GetOwnEyeTransforms() { return m_eyesOwn; }
    const K3DVector &GetLeftEar() const { return m_vLeftEar; }
    const K3DVector &GetRightEar() const { return m_vRightEar; }
    void SetEars(const K3DVector &vLeft, const K3DVector &vRight)
    {
        m_vLeftEar = vLeft;
        m_vRightEar = vRight;
    }
    double GetEarThreshold() const { return m_fpEarThreshold; }
    void SetEarThreshold(double fp) { m_fpEarThreshold = fp; }
    double GetBackVolume() const { return m_fpBackVolume; }
    void SetBackVolume(double fp) { m_fpBackVolume = fp; }

    static void StoreEyeTransform(uint8_t *p, const EyeTransform &e);
    static void RestoreEyeTransform(EyeTransform &e, const uint8_t *p);

protected:
    struct MapEntry
    {
        uint32_t nKey;
        EyeTransformPair *pPair;
    };
    // The first index whose key is not below nKey.
    uint32_t LowerBound(uint32_t nKey) const;

    uint32_t m_nCameraFlags = 0;
    K3DVector m_vTarget{0, 0, 1};
    K3DVector m_vTop{0, -1, 0};
    double m_fpFov = 90.0;
    EyeTransformPair m_eyesOwn;
    K3DVector m_vLeftEar{-1, 0, 1};
    K3DVector m_vRightEar{1, 0, 1};
    double m_fpEarThreshold = -1.0;
    double m_fpBackVolume = 0.0;
    KSystem::KArray<MapEntry> m_eyeMap;
};

} // namespace KovaraGL
