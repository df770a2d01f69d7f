// What every scene item and space shares: the render-class table, the
// local transform-and-colour record (K3DScene::SpaceInfo), the event
// listener interface, the custom-shader part with its uniforms
// (K3DScene::LocalShader), and the item itself (K3DScene::Item), the base of
// everything a space holds that is updated, drawn or collided.
//
// An item has a placement (an attachment to its parent space plus a local
// transform), a colour transform and transparency, a render class naming the
// pass it draws in, a flag word, a listener and references to its owner
// space (whose list holds it) and its parent space (whose transform it
// follows).  Drawing and collision compose the local transforms down the
// owner chain; the parent reference and the attachment take part only in
// the transform queries.
#pragma once

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_quaternion.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"
#include "threed/model/k3d_custom_shader.h"
#include "threed/scene/k3d_physics_scene.h"

#include <cstdint>

namespace KovaraGL {

class K3DScene;
class K3DSceneSpace;
class K3DCollision;
class K3DRenderDevice;
class K3DRenderBufferInterface;
class K3DRenderContextInterface;

// The render classes: one pass each, "camera" 0 to "end_frame" 21.
enum : int32_t
{
    renderClassCamera = 0,
    renderClassLight = 1,
    renderClassField = 8,
    renderClassStaticItem1 = 9,
    renderClassDynamicItem1 = 11,
    renderClassLayeredSpace = 15,
    renderClassLayered1 = 16,
    renderClassLayered2 = 17,
    renderClassEffect1 = 18,
    renderClassEndFrame = 21,
    renderClassCount = 22,
};

// The 22 class names in class order, then a null pointer.
NSL_EXPORT extern const wchar_t *const g_k3dRenderClassNames[renderClassCount + 1];

inline bool k3dIsRenderClass(int32_t nClass)
{
    return nClass >= 0 && nClass < renderClassCount;
}

// Little-endian words and doubles of the saved bodies of items, spaces and
// timers; each answers 0, or 1 when the stream moved fewer bytes.
struct NSL_EXPORT K3DSceneStream
{
    static int WriteWord(KSystem::KFileInterface *pStream, uint32_t n);
    static int ReadWord(KSystem::KFileInterface *pStream, uint32_t &n);
    static void PutWord(uint8_t *p, uint32_t n);
    static uint32_t GetWord(const uint8_t *p);
    static void PutDouble(uint8_t *p, double v);
    static void GetDouble(double &v, const uint8_t *p);
    // A name as u32 n and n UTF-16 units (n = 0 for null or empty).
    static int WriteName(KSystem::KFileInterface *pStream, const wchar_t *pwszName);
    // The units of a name written so, read as they arrive (nothing is
    // reserved ahead of the data); n = 0xFFFFFFFF also reads as empty.
    static int ReadName(KSystem::KFileInterface *pStream, KSystem::KString &strName);
    // An object reference: the mapper's name of the object (n = 0 for none
    // or an object it has no name for), and the object the mapper knows
    // under a name read so (null for an unknown or empty name).
    static int WriteReference(KSystem::KFileInterface *pStream, KGLObjectSavingMapper *pMapper,
                              const KGLObject *pObject);
    static int ReadReference(KSystem::KFileInterface *pStream, KGLObjectSavingMapper *pMapper, KGLObject *&pObject);
    // Whether nBytes more can be read: false only for a stream that knows
    // its length and holds fewer bytes after its position.
    static bool HasBytes(KSystem::KFileInterface *pStream, uint64_t nBytes);

    // Replaces the array with n records of nSize bytes each, decoded one by
    // one; 0, or 1 when the body is shorter (checked before anything is
    // allocated where the stream knows its length), a read comes back
    // short or memory runs out.  The array grows only as data arrives, so a
    // count from a file never reserves more than the file holds.
    template <class T, class Decode>
    static int ReadRecords(KSystem::KFileInterface *pStream, uint32_t n, uint32_t nSize, KSystem::KArray<T> &array,
                           Decode decode)
    {
        array.Resize(0);
        if (!HasBytes(pStream, (uint64_t)n * nSize))
            return 1;
        uint8_t chunk[4096];
        const uint32_t nPerChunk = (uint32_t)sizeof(chunk) / nSize;
        for (uint32_t nDone = 0; nDone < n;)
        {
            const uint32_t k = n - nDone < nPerChunk ? n - nDone : nPerChunk;
            if (pStream->Read(chunk, k * nSize) != k * nSize || array.Resize(nDone + k) != 0)
                return 1;
            for (uint32_t i = 0; i < k; ++i)
                decode(array[nDone + i], chunk + i * nSize);
            nDone += k;
        }
        return 0;
    }
    // Writes the count and then every record encoded; 0, or 1 on a short
    // transfer.
    template <class T, class Encode>
    static int WriteRecords(KSystem::KFileInterface *pStream, uint32_t nSize, const KSystem::KArray<T> &array,
                            Encode encode)
    {
        if (WriteWord(pStream, array.GetLength()) != 0)
            return 1;
        uint8_t chunk[4096];
        const uint32_t nPerChunk = (uint32_t)sizeof(chunk) / nSize;
        const uint32_t n = array.GetLength();
        for (uint32_t nDone = 0; nDone < n;)
        {
            const uint32_t k = n - nDone < nPerChunk ? n - nDone : nPerChunk;
            for (uint32_t i = 0; i < k; ++i)
                encode(chunk + i * nSize, array[nDone + i]);
            if (pStream->Write(chunk, k * nSize) != k * nSize)
                return 1;
            nDone += k;
        }
        return 0;
    }
    // The count and the records, as ReadRecords.
    template <class T, class Decode>
    static int ReadCountedRecords(KSystem::KFileInterface *pStream, uint32_t nSize, KSystem::KArray<T> &array,
                                  Decode decode)
    {
        uint32_t n = 0;
        if (ReadWord(pStream, n) != 0)
            return 1;
        return ReadRecords(pStream, n, nSize, array, decode);
    }
    static void PutFloat(uint8_t *p, float v);
    static float GetFloat(const uint8_t *p);
    static void PutVector(uint8_t *p, const K3DVector &v);
    static void GetVector(K3DVector &v, const uint8_t *p);
    // Four floats.
    static void PutVector4(uint8_t *p, const K3DFloatVector4 &v);
    static void GetVector4(K3DFloatVector4 &v, const uint8_t *p);
};

// The local transform, colour and render options of an item or a space.
struct NSL_EXPORT K3DSceneSpaceInfo
{
    enum : uint32_t
    {
        markMatrix = 0x1,
        markPosition = 0x2,
        // Bytes of the record in a saved body.
        savedSize = 120,
    };

    K3DMatrix m_matLocal{1, 1, 1};
    K3DVector m_vLocal;
    uint32_t m_nSetMarks = 0;
    // Low 16 bits: options to set below, high 16 bits: options to clear.
    uint32_t m_nRenderOptions = 0;
    int32_t m_nTransparency = 0;
    Color3D m_color{0xFFFFFF, 0};

    // The colour with the multiplier's alpha = clamp(255 - transparency).
    Color3D GetOwnColor() const;
    // The shading flags wanted below: from the buffer's flags and the
    // options handed down, with these render options.
    uint64_t GetShadingFlags(uint64_t nCurrent, uint32_t nOptions) const;

    // The 120 bytes of the saved body (matrix, position, five words).
    void Store(uint8_t *p) const;
    void Restore(const uint8_t *p);
};

// The events an item or a space forwards; every operation does nothing
// here.
class NSL_EXPORT K3DSceneItemEventListener
{
public:
    virtual int32_t OnAttachRenderDevice(K3DRenderDevice *pDevice);
    virtual int32_t OnItemNotify(K3DRenderDevice *pDevice, int32_t nWord);
    virtual void OnPostUpdate(K3DScene *pScene, int32_t nRenderClass);
    virtual void OnItemCollision(K3DScene *pScene, K3DCollision *pCollision);
    virtual void OnItemRender(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2);
    virtual void OnBeginRender(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2);
    virtual void OnEndRender(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2);

protected:
    ~K3DSceneItemEventListener() = default;
};

// A custom shader (not owned) and uniforms sorted by name.
class NSL_EXPORT K3DSceneLocalShader : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DSceneLocalShader)

public:
    using UniformValue = K3DCustomShader::UniformValue;
    using UniformList = KSystem::KStrSortObjectArray<UniformValue>;

    K3DSceneLocalShader() {}
    // The shader pointer and a deep copy of every uniform.
    K3DSceneLocalShader(const K3DSceneLocalShader &source);
    K3DSceneLocalShader &operator=(const K3DSceneLocalShader &) = delete;
    ~K3DSceneLocalShader() override;

    virtual void SetShader(K3DCustomShader *pShader);
    virtual K3DCustomShader *GetShader();
    virtual UniformList &GetUniforms();
    virtual const UniformValue *FindUniform(const wchar_t *pwszName);
    // Replaces an entry's value in place or inserts a new entry; 0, or 1
    // when the value is refused (unknown type, size overflow, no memory).
    virtual int SetUniform(const wchar_t *pwszName, int32_t nType, const void *pData, uint32_t nCount);

    // Writes the uniforms (count, then name, type, count and data each);
    // texture values are written as zero words, since an image cannot
    // travel in a body.
    int SaveUniforms(KSystem::KFileInterface *pStream);
    // Reads them back into the list; 1 on a short read, a type outside the
    // table or a size the value refuses.
    int LoadUniforms(KSystem::KFileInterface *pStream);
    // Hands every uniform, in name order, to the buffer's
    // SetCustomShaderUniform.
    void ApplyUniforms(K3DRenderBufferInterface *pBuffer);

protected:
    K3DCustomShader *m_pShader = nullptr;
    UniformList m_uniforms;
};

class NSL_EXPORT K3DSceneItem : public K3DPhysicsScene::Object
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DSceneItem)

public:
    enum : uint32_t
    {
        flagDrawn = 0x1,
        flagCollides = 0x2,
        flagUpdated = 0x4,
        flagPrepareFrame = 0x8,
        flagDetached = 0x10,
        flagFollowCameraPosition = 0x20,
        flagFollowCamera = 0x40,
        flagNearCull = 0x200,
        flagFarCull = 0x400,
        flagDisabled = 0x1000,
        // Any of these makes the global transform the local one alone.
        flagsAbsolute = 0x70,
        // Bytes of the saved body.
        savedSize = 128,
    };

    K3DSceneItem();
    // Owner empty, parent the source's, attachment identity; every other
    // field copied.  The copy is in no space.
    K3DSceneItem(const K3DSceneItem &source);
    K3DSceneItem &operator=(const K3DSceneItem &) = delete;
    ~K3DSceneItem() override;

    static NSLObject *CreateObject();

    int SaveObject(KSystem::KFileInterface *pStream) override;
    // 1 on a short body, or when the stored render class lies outside the
    // table (the item keeps its class then).
    int LoadObject(KSystem::KFileInterface *pStream) override;

    // Physics-object slots.
    K3DPhysicsScene::Actor *GetActor() override;
    void *GetOwner() override;
    K3DVector GetPosition() override;
    void SetPosition(const K3DVector &vPosition) override;
    K3DFloatQuaternion GetOrientation() override;
    void SetOrientation(const K3DFloatQuaternion &q) override;

    virtual K3DMatrix GetLocalMatrix();
    virtual void SetLocalMatrix(const K3DMatrix &m);
    virtual K3DVector GetLocalPosition();
    virtual void SetLocalPosition(const K3DVector &v);

    virtual void GetColor(Color3D &color);

    // The item in the frame of world rotation V and origin v, or of a space.
    virtual void GetViewTransform(K3DMatrix &m, K3DVector &p, const K3DMatrix &matView, const K3DVector &vView);
    virtual void GetViewTransform(K3DMatrix &m, K3DVector &p, K3DSceneSpace *pSpace);

    virtual void Update(K3DScene *pScene, uint32_t msElapsed);
    virtual void PrepareFrame(K3DScene *pScene);
    virtual int32_t AttachRenderDevice(K3DRenderDevice *pDevice);
    virtual int32_t CommitResources(K3DRenderDevice *pDevice, int32_t nWord);
    virtual void PrepareRender(K3DScene *pScene, int32_t nRenderClass);
    virtual void CollectColliders(K3DScene *pScene, K3DCollision *pCollision);
    virtual void RenderItem(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2);
    virtual void RegisterCollision(K3DScene *pScene, K3DCollision *pCollision);
    virtual void Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2);

    virtual int LockScene(long long nMilliseconds);
    virtual int UnlockScene();
    virtual int GetSceneLockCount();

    // Placement.
    K3DSceneSpace *GetParentSpace() const;
    K3DSceneSpace *GetOwnerSpace() const;
    K3DScene *GetScene() const;
    void GetBaseTransform(K3DMatrix &m, K3DVector &p) const;
    void GetGlobalTransform(K3DMatrix &m, K3DVector &p) const;
    // The parent becomes the space (the owner for null); attachment reset.
    void SetParentSpace(K3DSceneSpace *pSpace);
    // The parent changes and the world placement stays.
    void MoveToParentSpace(K3DSceneSpace *pSpace);

    K3DSceneItemEventListener *SetEventListener(K3DSceneItemEventListener *pListener);
    K3DSceneItemEventListener *GetEventListener() const { return m_pListener; }

    // Plain accessors.  A render class outside the table is ignored.
    const wchar_t *GetName() const { return m_pwszName; }
    void SetName(const wchar_t *pwszName) { m_pwszName = pwszName; }
    int32_t GetRenderClass() const { return m_nRenderClass; }
    void SetRenderClass(int32_t nClass);
    int32_t GetRenderPriority() const { return m_nRenderPriority; }
    void SetRenderPriority(int32_t nPriority) { m_nRenderPriority = nPriority; }
    uint32_t GetFlags() const { return m_nFlags; }
    uint32_t ModifyFlags(uint32_t nSet, uint32_t nClear);
    uint32_t GetExtraClasses() const { return m_nExtraClasses; }
    void SetExtraClasses(uint32_t nClasses) { m_nExtraClasses = nClasses; }
    // The class bits of the passes the item takes part in.
    uint32_t GetClassBits() const { return (1u << m_nRenderClass) | m_nExtraClasses; }
    bool TakesPartIn(int32_t nClass) const;
    const K3DSceneSpaceInfo &GetInfo() const { return m_info; }
    K3DSceneSpaceInfo &GetInfo() { return m_info; }
    void SetTransparency(int32_t nTransparency) { m_info.m_nTransparency = nTransparency; }
    void SetColor(const Color3D &color) { m_info.m_color = color; }
    const K3DMatrix &GetBaseMatrix() const { return m_matBase; }
    const K3DVector &GetBaseOffset() const { return m_vBase; }

    // The references, for the space's tree operations.
    KSystem::KSyncReference &OwnerReference() { return m_refOwner; }
    KSystem::KSyncReference &ParentReference() { return m_refParent; }

    // The transformation of a placement on a render buffer (drawing,
    // collision): absolute for the flags 0x10, 0x20 and 0x40, else composed
    // with the current one.  Shared by items and spaces.
    static void ApplyPlacement(K3DScene *pScene, K3DRenderBufferInterface *pBuffer, uint32_t nFlags,
                               const K3DSceneSpaceInfo &info, const Color3D *pColor, int32_t nTransparency);
    // The transformation of an object re-parented onto a reference space
    // other than the space that lists it: its world placement (m, p) with
    // the scene's origin shift replaces the one composed down the owner
    // chain, while the colour and transparency stay composed with it.
    static void ApplyWorldPlacement(K3DScene *pScene, K3DRenderBufferInterface *pBuffer, const K3DMatrix &m,
                                    const K3DVector &p, const Color3D *pColor, int32_t nTransparency);

protected:
    // The item's transformation for drawing and collision: at its world
    // placement when re-parented, else as ApplyPlacement.
    void PlaceOn(K3DScene *pScene, K3DRenderBufferInterface *pBuffer, const Color3D *pColor, int32_t nTransparency);

    KSystem::KSyncReference m_refOwner;
    KSystem::KSyncReference m_refParent;
    K3DMatrix m_matBase{1, 1, 1};
    K3DVector m_vBase;
    K3DSceneItemEventListener *m_pListener = nullptr;
    const wchar_t *m_pwszName = nullptr;
    K3DSceneSpaceInfo m_info;
    int32_t m_nRenderClass = renderClassStaticItem1;
    int32_t m_nRenderPriority = 4;
    uint32_t m_nFlags = flagDrawn;
    uint32_t m_nExtraClasses = 0;
};

// Placement helpers shared by items and spaces.
struct NSL_EXPORT K3DScenePlacement
{
    // m = inverse(V)·m, p = inverse(V)·(p − v).
    static void IntoFrame(K3DMatrix &m, K3DVector &p, const K3DMatrix &matView, const K3DVector &vView);
    // m = B·L, p = b + B·l.
    static void Compose(K3DMatrix &m, K3DVector &p, const K3DMatrix &matBase, const K3DVector &vBase,
                        const K3DMatrix &matLocal, const K3DVector &vLocal);
    // The new attachment under a parent of global (G, g) that keeps the
    // world placement (B, b): N·B and N·(b − g), N = inverse(G).
    static void Reattach(K3DMatrix &matBase, K3DVector &vBase, const K3DMatrix &matParent, const K3DVector &vParent,
                         const K3DMatrix &matWorld, const K3DVector &vWorld);
    // The colour of a record under a parent colour (or none).
    static void CombineColor(Color3D &color, const K3DSceneSpaceInfo &info, K3DSceneSpace *pParent);
    // The attachment under the parent: G·B and g + G·b of the parent's
    // global (G, g); identity and zero without a parent or when detached.
    static void BaseOf(K3DMatrix &m, K3DVector &p, K3DSceneSpace *pParent, bool bDetached, const K3DMatrix &matBase,
                       const K3DVector &vBase);
    // The parent becomes the space (the owner for null), attachment reset.
    static void SetParent(KSystem::KSyncReference &refParent, K3DMatrix &matBase, K3DVector &vBase,
                          K3DSceneSpace *pSpace, K3DSceneSpace *pOwner);
    // The parent changes (the owner for null) and the world attachment
    // (B, b) stays.
    static void MoveParent(KSystem::KSyncReference &refParent, K3DMatrix &matBase, K3DVector &vBase, const K3DMatrix &b,
                           const K3DVector &v, K3DSceneSpace *pSpace, K3DSceneSpace *pOwner);
    // The scene's lock, or the global mutex without a scene.
    static int LockScene(K3DScene *pScene, long long nMilliseconds);
    static int UnlockScene(K3DScene *pScene);
    static int GetSceneLockCount(K3DScene *pScene);
};

} // namespace KovaraGL
