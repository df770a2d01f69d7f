/*
 * Implements a node of the scene tree: a space with its own placement that holds child spaces,
 * items, animations and layer effectors, and passes the frame's work down to them. Updating,
 * preparing, collider collection and rendering each walk children first and items second, filtered
 * by flags and by one class bit per render class. Two links lead upwards: the owner is the space
 * or scene whose list holds this one, while the parent supplies the placement and may be another
 * space. Adding sets both links and removing releases them, so the lists should change only
 * through these methods. Owned animations are deleted by the space itself.
 */
#include "threed/scene/k3d_scene_space.h"

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "threed/scene/k3d_collision.h"
#include "threed/scene/k3d_scene.h"
#include "win32/kovara/ksys_synchronism.h"

#include <cmath>
#include <cstring>
#include <cwchar>

NSLRuntimeClass KovaraGL::K3DSceneSpace::m_RuntimeClass = {"KovaraGL::K3DScene::Space",
                                                           &KovaraGL::KGLObject::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DSceneSpace, KovaraGL::KGLObject, KovaraGL::K3DSceneLocalShader)
NSL_IMPLEMENT_QUERIES_(KovaraGL::K3DSceneSpace)

namespace KovaraGL {

namespace {

// A null name matches nothing, not even another null, so an unnamed object cannot be found by
// name.
bool SameName(const wchar_t *pwszA, const wchar_t *pwszB)
{
    return pwszA != nullptr && pwszB != nullptr && std::wcscmp(pwszA, pwszB) == 0;
}

template <class T> int32_t FindByName(const KSystem::KArray<T *> &list, const wchar_t *pwszName)
{
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        if (list[i] != nullptr && SameName(list[i]->GetName(), pwszName))
            return (int32_t)i;
    return -1;
}

// The signed 64-bit index accepts every unsigned 32-bit index as well as the -1 of a failed
// search, which yields null. The Find methods rely on this when they chain the two helpers.
template <class T> T *ElementAt(const KSystem::KArray<T *> &list, int64_t index)
{
    return index >= 0 && index < (int64_t)list.GetLength() ? list[(uint32_t)index] : nullptr;
}

// An item's or a child space's references to the space are released.
template <class T> void ReleaseFrom(T *pObject, const K3DSceneSpace *pSpace)
{
    // The owner link always goes, but the parent link only if it names this space: an object
    // attached to another parent keeps that attachment.
    pObject->OwnerReference().ReleaseReference();
    if (pObject->ParentReference().GetReference() == static_cast<const KSystem::KObject *>(pSpace))
        pObject->ParentReference().ReleaseReference();
}

template <class T> void ReleaseAll(KSystem::KArray<T *> &list, const K3DSceneSpace *pSpace)
{
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        if (list[i] != nullptr)
            ReleaseFrom(list[i], pSpace);
    // The list is shortened without deleting anything; the objects live on without an owner.
    list.Resize(0);
}

// The first occurrence is taken out of the list and its references to the
// space released; false when the list does not hold it.
template <class T> bool TakeOut(KSystem::KArray<T *> &list, T *pObject, const K3DSceneSpace *pSpace)
{
    // Looking the pointer up first means that an object held by another space, or by none, is left
    // untouched.
    const int index = pObject != nullptr ? list.Find(pObject) : -1;
    if (index < 0)
        return false;
    list.RemoveAt((uint32_t)index);
    ReleaseFrom(pObject, pSpace);
    return true;
}

} // namespace

K3DSceneSpace::K3DSceneSpace() {}

// The child and item lists are copied as pointers, so the copy lists the same objects, whose owner
// links still name the source. Animations and effectors are left out and start empty; sharing the
// animations would let two destructors delete the same owned timer.
K3DSceneSpace::K3DSceneSpace(const K3DSceneSpace &source)
    : KGLObject(), K3DSceneLocalShader(source), K3DSceneSpaceInfo(source), K3DSceneDrawLayerEffector(),
      m_pwszName(source.m_pwszName), m_refOwner(source.m_refOwner), m_refParent(source.m_refParent),
      m_matBase(source.m_matBase), m_vBase(source.m_vBase), m_nSummaryFlags(source.m_nSummaryFlags),
      m_nClassBits(source.m_nClassBits), m_nFlags(source.m_nFlags), m_nAddedClasses(source.m_nAddedClasses),
      m_nLayerClasses(source.m_nLayerClasses), m_nLayerOrder(source.m_nLayerOrder),
      m_nLayerChannels(source.m_nLayerChannels), m_fpLayerTransparency(source.m_fpLayerTransparency),
      m_pListener(source.m_pListener), m_pLayerDrawer(source.m_pLayerDrawer), m_children(source.m_children),
      m_items(source.m_items)
{
    m_effectSource[0] = source.m_effectSource[0];
    m_effectSource[1] = source.m_effectSource[1];
}

K3DSceneSpace::~K3DSceneSpace()
{
    // Only timers that report themselves as owned are deleted; the others belong to whoever added
    // them.
    for (uint32_t i = 0; i < m_animations.GetLength(); ++i)
        if (m_animations[i] != nullptr && m_animations[i]->IsOwned())
            delete m_animations[i];
    m_animations.RemoveAll();
    m_itemsToDelete.RemoveAll();
    m_children.RemoveAll();
    m_items.RemoveAll();
    m_effectors.RemoveAll();
    m_refParent.ReleaseReference();
    m_refOwner.ReleaseReference();
}

NSLObject *K3DSceneSpace::CreateObject()
{
    // The class has several bases, and the cast names KGLObject as the one through which the
    // object is returned.
    return static_cast<KGLObject *>(new K3DSceneSpace);
}

// Stream ------------------------------------------------------------------------

int K3DSceneSpace::SaveObject(KSystem::KFileInterface *pStream)
{
    KGLObjectSavingMapper *pMapper = KGLObjectSavingMapper::GetCurrent();
    if (pStream == nullptr || pMapper == nullptr)
        return KSystem::statusFailed;
    // LoadObject reads these nine words back by position, so their order is the stream format.
    // Slot 6 is a placeholder for the transparency, which is a float and is filled in below.
    const uint32_t words[9] = {m_nSummaryFlags,
                               m_nClassBits,
                               m_nAddedClasses,
                               m_nLayerClasses,
                               (uint32_t)m_nLayerOrder,
                               m_nLayerChannels,
                               0,
                               (uint32_t)m_effectSource[0],
                               (uint32_t)m_effectSource[1]};
    // Results are gathered with OR: a failed write does not stop the rest, but it still turns the
    // final result into a failure.
    int nResult = 0;
    for (int i = 0; i < 9; ++i)
    {
        uint32_t n = words[i];
        // The float's bit pattern is copied instead of being converted, so a transparency of 1.0
        // is written as 0x3F800000 and comes back exactly.
        if (i == 6)
            std::memcpy(&n, &m_fpLayerTransparency, 4);
        nResult |= K3DSceneStream::WriteWord(pStream, n);
    }
    // Each list is written as a count and then its references: children, items and animations,
    // followed by the shader and the uniforms.
    nResult |= K3DSceneStream::WriteWord(pStream, m_children.GetLength());
    for (uint32_t i = 0; i < m_children.GetLength(); ++i)
        nResult |= K3DSceneStream::WriteReference(pStream, pMapper, m_children[i]);
    nResult |= K3DSceneStream::WriteWord(pStream, m_items.GetLength());
    for (uint32_t i = 0; i < m_items.GetLength(); ++i)
        nResult |= K3DSceneStream::WriteReference(pStream, pMapper, m_items[i]);
    nResult |= K3DSceneStream::WriteWord(pStream, m_animations.GetLength());
    for (uint32_t i = 0; i < m_animations.GetLength(); ++i)
        nResult |= K3DSceneStream::WriteReference(pStream, pMapper, m_animations[i]);
    // The mapper knows shared objects; a shader is one when its object is.
    nResult |= K3DSceneStream::WriteReference(
        pStream, pMapper, m_pShader != nullptr ? KSystem::TypedCast<KGLObject>(m_pShader) : nullptr);
    nResult |= SaveUniforms(pStream);
    return nResult != 0 ? KSystem::statusFailed : KSystem::statusSuccess;
}

int K3DSceneSpace::LoadObject(KSystem::KFileInterface *pStream)
{
    KGLObjectSavingMapper *pMapper = KGLObjectSavingMapper::GetCurrent();
    if (pStream == nullptr || pMapper == nullptr)
        return KSystem::statusFailed;
    uint32_t words[9];
    // The nine words are read completely before any member changes, so a stream that ends here
    // leaves the space as it was. A failure further on leaves it partly loaded.
    for (int i = 0; i < 9; ++i)
        if (K3DSceneStream::ReadWord(pStream, words[i]) != 0)
            return KSystem::statusFailed;
    m_nSummaryFlags = words[0];
    m_nClassBits = words[1];
    m_nAddedClasses = words[2];
    m_nLayerClasses = words[3];
    m_nLayerOrder = (int32_t)words[4];
    m_nLayerChannels = words[5];
    std::memcpy(&m_fpLayerTransparency, &words[6], 4);
    m_effectSource[0] = (int32_t)words[7];
    m_effectSource[1] = (int32_t)words[8];

    // What the space held before is released as the Remove operations do.
    RemoveAllSpaces();
    // Emptying the lists first keeps loaded entries from being appended to the old ones, and runs
    // the owned animations' deletion.
    RemoveAllItems();
    RemoveAllAnimations();
    m_uniforms.RemoveAll();

    // The mapper's objects are shared with the mapper and its other users:
    // one of the wrong class is skipped, never deleted.
    uint32_t nCount = 0;
    if (K3DSceneStream::ReadWord(pStream, nCount) != 0)
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        KGLObject *pObject = nullptr;
        if (K3DSceneStream::ReadReference(pStream, pMapper, pObject) != 0)
            return KSystem::statusFailed;
        // The cast gives null for a wrong class. A null reference in the stream is passed over
        // without a trace message.
        K3DSceneSpace *pSpace = KSystem::TypedCast<K3DSceneSpace>(pObject);
        if (pSpace != nullptr)
        {
            if (!AddSpace(pSpace))
                KSystem::Trace("K3DScene::Space: child %u would close a loop; skipped\n", i);
        }
        else if (pObject != nullptr)
            KSystem::Trace("K3DScene::Space: child %u is a %s; skipped\n", i, pObject->GetClassName());
    }
    if (K3DSceneStream::ReadWord(pStream, nCount) != 0)
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        KGLObject *pObject = nullptr;
        if (K3DSceneStream::ReadReference(pStream, pMapper, pObject) != 0)
            return KSystem::statusFailed;
        K3DSceneItem *pItem = KSystem::TypedCast<K3DSceneItem>(pObject);
        // AddItem sets the owner and parent links, which are therefore not read from the stream.
        if (pItem != nullptr)
            AddItem(pItem);
        else if (pObject != nullptr)
            KSystem::Trace("K3DScene::Space: item %u is a %s; skipped\n", i, pObject->GetClassName());
    }
    if (K3DSceneStream::ReadWord(pStream, nCount) != 0)
        return KSystem::statusFailed;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        KGLObject *pObject = nullptr;
        if (K3DSceneStream::ReadReference(pStream, pMapper, pObject) != 0)
            return KSystem::statusFailed;
        K3DSceneTimer *pTimer = KSystem::TypedCast<K3DSceneTimer>(pObject);
        if (pTimer != nullptr)
            AddAnimation(pTimer);
        else if (pObject != nullptr)
            KSystem::Trace("K3DScene::Space: animation %u is a %s; skipped\n", i, pObject->GetClassName());
    }
    KGLObject *pShaderObject = nullptr;
    if (K3DSceneStream::ReadReference(pStream, pMapper, pShaderObject) != 0)
        return KSystem::statusFailed;
    // An object that is not a shader leaves m_pShader null, and Render then keeps whatever shader
    // is attached.
    m_pShader = KSystem::TypedCast<K3DCustomShader>(pShaderObject);
    return LoadUniforms(pStream);
}

// Transforms and colour -------------------------------------------------------------

void K3DSceneSpace::GetGlobalTransform(K3DMatrix &m, K3DVector &p)
{
    // Without a parent, or with an absolute flag, the local placement already is the global one.
    if (GetParentSpace() == nullptr || (m_nSummaryFlags & flagsAbsolute) != 0)
    {
        m = m_matLocal;
        p = m_vLocal;
        return;
    }
    K3DMatrix b;
    K3DVector v;
    // The base is what the local placement is relative to; composing the two gives the world
    // placement.
    GetBaseTransform(b, v);
    K3DScenePlacement::Compose(m, p, b, v, m_matLocal, m_vLocal);
}

// Computes the position alone by carrying the point up the parents, without composing matrices.
// With an unrotated parent at (10, 0, 0), a local (1, 2, 3) becomes (11, 2, 3).
K3DVector K3DSceneSpace::GetGlobalPosition()
{
    K3DVector p = m_vLocal;
    if (m_nSummaryFlags & flagDetached)
        return p;
    for (K3DSceneSpace *pParent = GetParentSpace(); pParent != nullptr; pParent = pParent->GetParentSpace())
    {
        K3DVector q;
        pParent->m_matLocal.TransformVector(q, p);
        p = K3DVector(q.x + pParent->m_vLocal.x, q.y + pParent->m_vLocal.y, q.z + pParent->m_vLocal.z);
        // A detached parent's placement still counts, but nothing above it does, so the walk ends
        // after applying it.
        if (pParent->m_nSummaryFlags & flagDetached)
            break;
    }
    return p;
}

void K3DSceneSpace::GetColor(Color3D &color)
{
    K3DScenePlacement::CombineColor(color, *this, GetParentSpace());
}

// Gives the placement relative to pSpace. If the walk meets pSpace among the parents, the
// composition so far is the answer. Otherwise it runs to the top and the result is moved into
// pSpace's frame through that space's global transform. A null pSpace asks for the composition of
// all parents.
void K3DSceneSpace::GetViewTransform(K3DMatrix &m, K3DVector &p, K3DSceneSpace *pSpace)
{
    m = m_matLocal;
    p = m_vLocal;
    for (K3DSceneSpace *pParent = GetParentSpace(); pParent != nullptr; pParent = pParent->GetParentSpace())
    {
        if (pParent == pSpace)
            return;
        K3DMatrix composed;
        K3DVector q;
        // The parent goes in as the outer transform and the result so far as the inner one;
        // swapping them would apply the rotations in the wrong order.
        K3DScenePlacement::Compose(composed, q, pParent->m_matLocal, pParent->m_vLocal, m, p);
        m = composed;
        p = q;
    }
    if (pSpace == nullptr)
        return;
    K3DMatrix v;
    K3DVector t;
    pSpace->GetGlobalTransform(v, t);
    K3DScenePlacement::IntoFrame(m, p, v, t);
}

K3DMatrix K3DSceneSpace::GetLocalMatrix()
{
    return m_matLocal;
}

void K3DSceneSpace::SetLocalMatrix(const K3DMatrix &m)
{
    m_matLocal = m;
    // The mark records that the matrix was set through this method; SetLocalPosition keeps a
    // separate one for the position.
    m_nSetMarks |= markMatrix;
}

K3DVector K3DSceneSpace::GetLocalPosition()
{
    return m_vLocal;
}

void K3DSceneSpace::SetLocalPosition(const K3DVector &v)
{
    m_vLocal = v;
    m_nSetMarks |= markPosition;
}

void K3DSceneSpace::GetBaseTransform(K3DMatrix &m, K3DVector &p)
{
    K3DScenePlacement::BaseOf(m, p, GetParentSpace(), (m_nSummaryFlags & flagDetached) != 0, m_matBase, m_vBase);
}

// Changes the parent without consulting the present base, unlike MoveToParentSpace, which reads
// that first. The owner, and with it the list that holds this space, is the same afterwards.
void K3DSceneSpace::SetParentSpace(K3DSceneSpace *pSpace)
{
    K3DScenePlacement::SetParent(m_refParent, m_matBase, m_vBase, pSpace, GetOwnerSpace());
}

void K3DSceneSpace::MoveToParentSpace(K3DSceneSpace *pSpace)
{
    if (pSpace == GetParentSpace())
        return;
    K3DMatrix b;
    K3DVector v;
    // The base has to be read before MoveParent replaces the parent, since afterwards the old one
    // could no longer be worked out from the link.
    GetBaseTransform(b, v);
    K3DScenePlacement::MoveParent(m_refParent, m_matBase, m_vBase, b, v, pSpace, GetOwnerSpace());
}

// Frame slots ---------------------------------------------------------------------------

void K3DSceneSpace::Update(K3DScene *pScene, uint32_t msElapsed)
{
    // Animations run before children and items, so the rest of the walk sees this frame's values.
    if (m_animations.GetLength() != 0)
    {
        for (uint32_t i = 0; i < m_animations.GetLength(); ++i)
        {
            K3DSceneTimer *pTimer = m_animations[i];
            // Advance returns true when the timer is done. Its slot is set to null and not
            // removed, so the indices hold while the loop runs; Compact closes the gaps
            // afterwards.
            if (pTimer == nullptr || !pTimer->Advance(pScene, this, msElapsed))
                continue;
            if (pTimer->IsOwned())
                delete pTimer;
            m_animations[i] = nullptr;
        }
        m_animations.Compact();
        // Running animations may have changed what is seen, so the scene is told to redraw, even
        // in the frame where the last one ends.
        if (pScene != nullptr)
            pScene->Invalidate();
    }
    for (uint32_t i = 0; i < m_children.GetLength(); ++i)
    {
        K3DSceneSpace *pChild = m_children[i];
        if (pChild == nullptr || (pChild->m_nFlags & flagDisabled) != 0)
            continue;
        // With a scene the child is queued for it to run; without one it is updated here by
        // recursion. The work is the same, but queued children may not be finished when this
        // method returns.
        if (pScene != nullptr)
            pScene->QueueSpaceUpdate(pChild, msElapsed);
        else
            pChild->Update(pScene, msElapsed);
    }
    for (uint32_t i = 0; i < m_items.GetLength(); ++i)
    {
        K3DSceneItem *pItem = m_items[i];
        if (pItem != nullptr && (pItem->GetFlags() & K3DSceneItem::flagUpdated) != 0)
            pItem->Update(pScene, msElapsed);
    }
}

void K3DSceneSpace::FinishAnimations(K3DScene *pScene)
{
    for (uint32_t i = 0; i < m_animations.GetLength(); ++i)
    {
        K3DSceneTimer *pTimer = m_animations[i];
        // Finish answers as Advance does: true lets the timer go, false keeps it in the list.
        if (pTimer == nullptr || !pTimer->Finish(pScene, this))
            continue;
        if (pTimer->IsOwned())
            delete pTimer;
        m_animations[i] = nullptr;
    }
    m_animations.Compact();
}

void K3DSceneSpace::PrepareFrame(K3DScene *) {}

// The device goes to children, items and the listener regardless of failures. The value returned
// is that of the listener if there is one, otherwise that of the last item; results from child
// spaces are not part of it.
int32_t K3DSceneSpace::AttachRenderDevice(K3DRenderDevice *pDevice)
{
    int32_t nResult = 0;
    for (uint32_t i = 0; i < m_children.GetLength(); ++i)
        if (m_children[i] != nullptr)
            m_children[i]->AttachRenderDevice(pDevice);
    for (uint32_t i = 0; i < m_items.GetLength(); ++i)
        if (m_items[i] != nullptr)
            nResult = m_items[i]->AttachRenderDevice(pDevice);
    if (m_pListener != nullptr)
        nResult = m_pListener->OnAttachRenderDevice(pDevice);
    return nResult;
}

// Visits the same objects in the same order as AttachRenderDevice and forms its result in the same
// way.
int32_t K3DSceneSpace::CommitResources(K3DRenderDevice *pDevice, int32_t nWord)
{
    int32_t nResult = 0;
    for (uint32_t i = 0; i < m_children.GetLength(); ++i)
        if (m_children[i] != nullptr)
            m_children[i]->CommitResources(pDevice, nWord);
    for (uint32_t i = 0; i < m_items.GetLength(); ++i)
        if (m_items[i] != nullptr)
            nResult = m_items[i]->CommitResources(pDevice, nWord);
    if (m_pListener != nullptr)
        nResult = m_pListener->OnItemNotify(pDevice, nWord);
    return nResult;
}

void K3DSceneSpace::PrepareRender(K3DScene *pScene, int32_t nRenderClass)
{
    // The class is checked before it serves as a shift count below, where a value out of range
    // would be undefined.
    if ((m_nFlags & (flagHidden | flagDisabled)) != 0 || !k3dIsRenderClass(nRenderClass))
        return;
    for (uint32_t i = 0; i < m_children.GetLength(); ++i)
    {
        K3DSceneSpace *pChild = m_children[i];
        // Bit n of the class bits stands for render class n, so class 3 needs the bit 0x8.
        if (pChild == nullptr || ((pChild->m_nClassBits >> nRenderClass) & 1) == 0)
            continue;
        if (pScene != nullptr)
            pScene->QueuePrepareRender(pChild, nRenderClass);
        else
            pChild->PrepareRender(pScene, nRenderClass);
    }
    for (uint32_t i = 0; i < m_items.GetLength(); ++i)
        if (m_items[i] != nullptr && m_items[i]->TakesPartIn(nRenderClass))
            m_items[i]->PrepareRender(pScene, nRenderClass);
    if (m_pListener != nullptr)
        m_pListener->OnPostUpdate(pScene, nRenderClass);
}

// Render and CollectColliders share this, so that drawn and colliding shapes are placed alike; the
// collider walk passes no colour.
void K3DSceneSpace::PlaceOn(K3DScene *pScene, K3DRenderBufferInterface *pBuffer, const Color3D *pColor,
                            int32_t nTransparency)
{
    K3DSceneSpace *pParent = GetParentSpace();
    // During a walk the buffer already carries the owner's transform, so a space whose parent is
    // its owner adds only its own placement. With a different parent that transform is the wrong
    // base, and the world placement is worked out and applied instead.
    if (pParent == nullptr || pParent == GetOwnerSpace() || (m_nFlags & K3DSceneItem::flagsAbsolute) != 0)
    {
        K3DSceneItem::ApplyPlacement(pScene, pBuffer, m_nFlags, *this, pColor, nTransparency);
        return;
    }
    K3DMatrix m;
    K3DVector p;
    GetGlobalTransform(m, p);
    K3DSceneItem::ApplyWorldPlacement(pScene, pBuffer, m, p, pColor, nTransparency);
}

int32_t K3DSceneSpace::CollectColliders(K3DScene *pScene, K3DCollision *pCollision, uint32_t nMask)
{
    if ((m_nFlags & flagDisabled) != 0 || pCollision == nullptr)
        return 0;
    // Everything from here to PopTransformation happens inside this space's transform. The early
    // return stands before the push so that the stack stays balanced.
    pCollision->PushTransformation();
    PlaceOn(pScene, pCollision, nullptr, 0);
    for (uint32_t i = 0; i < m_children.GetLength(); ++i)
    {
        // A child is entered only if it is marked as colliding and shares at least one class with
        // the mask; items pass the same two tests below.
        K3DSceneSpace *pChild = m_children[i];
        if (pChild != nullptr && (pChild->m_nSummaryFlags & K3DSceneItem::flagCollides) != 0 &&
            (pChild->m_nClassBits & nMask) != 0)
            pChild->CollectColliders(pScene, pCollision, nMask);
    }
    for (uint32_t i = 0; i < m_items.GetLength(); ++i)
    {
        K3DSceneItem *pItem = m_items[i];
        if (pItem == nullptr || (pItem->GetFlags() & K3DSceneItem::flagCollides) == 0 ||
            (pItem->GetClassBits() & nMask) == 0)
            continue;
        // The owner must be set before the item adds its shapes, because K3DScene::HitItemOf reads
        // it to tell which item was hit.
        pCollision->SetOwner(pItem);
        pItem->CollectColliders(pScene, pCollision);
    }
    if (m_pListener != nullptr)
        m_pListener->OnItemCollision(pScene, pCollision);
    pCollision->PopTransformation();
    return 0;
}

void K3DSceneSpace::Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t nOptions,
                           int32_t nRenderClass, uint32_t w1, uint32_t w2)
{
    if ((m_nFlags & (flagHidden | flagDisabled)) != 0 || pContext == nullptr)
        return;
    K3DRenderBufferInterface *pBuffer = pContext;
    pBuffer->PushTransformation();
    // Placing comes before the culling test, since IsNear and IsFarAway judge the transformation
    // now on the buffer.
    PlaceOn(pScene, pBuffer, &m_color, m_nTransparency);
    // Spaces with an absolute flag are not culled, and neither is anything when there is no scene
    // to ask.
    const bool bCulled = (m_nFlags & flagsAbsolute) == 0 && pScene != nullptr &&
                         (((m_nFlags & flagNearCull) && pScene->IsNear(pBuffer)) ||
                          ((m_nFlags & flagFarCull) && pScene->IsFarAway(pBuffer)));
    if (!bCulled)
    {
        const uint64_t nCurrent = pBuffer->GetShadingFlag();
        const uint64_t nWanted = GetShadingFlags(nCurrent, nOptions);
        const uint32_t r = m_nRenderOptions;
        // The low half of the space's options is switched on for the children, and the high half
        // blocks bits inherited from above. With r 0x00020001 and inherited options 0x6, bit 0x2
        // is blocked, 0x4 passes and 0x1 is added, giving 0x5.
        const uint32_t nChildOptions = (r | (nOptions & ~(r >> 16))) & 0xFFFF;
        bool bShaderChanged = false;
        K3DCustomShader *pPrevious = nullptr;
        // The shader is attached only if it differs from the present one, which is remembered so
        // that siblings drawn later get it back.
        if (m_pShader != nullptr && m_pShader != pBuffer->GetCustomShader())
        {
            pPrevious = pBuffer->GetCustomShader();
            pBuffer->AttachCustomShader(m_pShader);
            bShaderChanged = true;
        }
        // The 64-bit shading flag is passed as a low and a high word, here and when it is
        // restored.
        if (nWanted != nCurrent)
            pBuffer->SetShadingFlag((uint32_t)nWanted, (uint32_t)(nWanted >> 32));
        ApplyUniforms(pBuffer);
        if (m_pListener != nullptr)
            m_pListener->OnBeginRender(pScene, pContext, w1, w2);
        for (uint32_t i = 0; i < m_children.GetLength(); ++i)
        {
            K3DSceneSpace *pChild = m_children[i];
            // The comparison needs bit 0x1 set and both 0x800 and 0x1000 clear. Items are tested
            // below without 0x800.
            if (pChild != nullptr && (pChild->m_nSummaryFlags & 0x1801) == 0x1 &&
                ((pChild->m_nClassBits >> nRenderClass) & 1) != 0)
                pChild->Render(pScene, pContext, nChildOptions, nRenderClass, w1, w2);
        }
        for (uint32_t i = 0; i < m_items.GetLength(); ++i)
        {
            K3DSceneItem *pItem = m_items[i];
            if (pItem != nullptr && (pItem->GetFlags() & 0x1001) == 0x1 && pItem->TakesPartIn(nRenderClass))
                pItem->RenderItem(pScene, pContext, w1, w2);
        }
        // The space's own drawing and the listener's last calls come after the children and items,
        // but before the shader and shading flag are restored, so they still draw with the space's
        // state.
        RenderSelf(pScene, pContext, nRenderClass, w1, w2);
        if (m_pListener != nullptr)
        {
            m_pListener->OnItemRender(pScene, pContext, w1, w2);
            m_pListener->OnEndRender(pScene, pContext, w1, w2);
        }
        if (bShaderChanged)
            pBuffer->AttachCustomShader(pPrevious);
        if (nWanted != nCurrent)
            pBuffer->SetShadingFlag((uint32_t)nCurrent, (uint32_t)(nCurrent >> 32));
    }
    // Reached by culled spaces too, which matches the push above.
    pBuffer->PopTransformation();
}

// Draws nothing at this level; Render calls it at the point where a space's own content belongs.
void K3DSceneSpace::RenderSelf(K3DScene *, K3DRenderContextInterface *, int32_t, uint32_t, uint32_t) {}

// The scene is looked up afresh on each call, so the space should stay in the same tree between
// LockScene and UnlockScene; otherwise the unlock would reach a different scene.
int K3DSceneSpace::LockScene(long long nMilliseconds)
{
    return K3DScenePlacement::LockScene(GetScene(), nMilliseconds);
}

int K3DSceneSpace::UnlockScene()
{
    return K3DScenePlacement::UnlockScene(GetScene());
}

int K3DSceneSpace::GetSceneLockCount()
{
    return K3DScenePlacement::GetSceneLockCount(GetScene());
}

void K3DSceneSpace::PrepareRenderIfPresent(K3DScene *pScene, int32_t nRenderClass)
{
    if (k3dIsRenderClass(nRenderClass) && ((m_nClassBits >> nRenderClass) & 1) != 0)
        PrepareRender(pScene, nRenderClass);
}

// When no class matches, the caller's nDefault comes back, which lets it tell a skipped space from
// a collected one.
int32_t K3DSceneSpace::CollectCollidersIfPresent(K3DScene *pScene, K3DCollision *pCollision, uint32_t nMask,
                                                 int32_t nDefault)
{
    if ((nMask & m_nClassBits) == 0)
        return nDefault;
    return CollectColliders(pScene, pCollision, nMask);
}

void K3DSceneSpace::RenderIfPresent(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t nOptions,
                                    int32_t nRenderClass, uint32_t w1, uint32_t w2)
{
    if (pScene == nullptr)
        return;
    // The gate is the scene's current class, not nRenderClass; the argument is handed on to
    // Render, which uses it to choose children and items.
    const int32_t nCurrent = pScene->GetCurrentClass();
    if (k3dIsRenderClass(nCurrent) && ((m_nClassBits >> nCurrent) & 1) != 0)
        Render(pScene, pContext, nOptions, nRenderClass, w1, w2);
}

// Layers ------------------------------------------------------------------------------------

uint32_t K3DSceneSpace::GetLayerChannels()
{
    // The result is the union of the space's own channels, those of its effectors and those of the
    // layer drawer.
    uint32_t nChannels = m_nLayerChannels;
    for (uint32_t i = 0; i < m_effectors.GetLength(); ++i)
        if (m_effectors[i] != nullptr)
            nChannels |= m_effectors[i]->GetLayerChannels();
    if (m_pLayerDrawer != nullptr)
        nChannels |= m_pLayerDrawer->GetLayerChannels();
    return nChannels;
}

void K3DSceneSpace::DrawLayer(K3DScene *pScene, K3DRenderContextInterface *pContext, KGLImageObject *const *ppImages,
                              uint32_t nImages, KGLImageObject *pDepth)
{
    // A layer drawer replaces the default drawing entirely; nothing below runs when one is set.
    if (m_pLayerDrawer != nullptr)
    {
        m_pLayerDrawer->DrawLayer(pScene, pContext, ppImages, nImages, pDepth);
        return;
    }
    if (pContext == nullptr || nImages < 1 || ppImages == nullptr || ppImages[0] == nullptr)
        return;
    KGLPaintParam param;
    // The float fraction becomes a scale of 256 steps, rounded: 0.5 gives 128 and 1.0 gives 256.
    param.nTransparency = (uint32_t)std::lround(m_fpLayerTransparency * 256.0f);
    pContext->DrawImage(param, ppImages[0], nullptr);
}

// Tree ------------------------------------------------------------------------------------------

void K3DSceneSpace::AddItem(K3DSceneItem *pItem)
{
    InsertItem(m_items.GetLength(), pItem);
}

// An index past the end appends. The item is not taken out of a former owner's list, so it should
// be removed there before it is inserted here.
void K3DSceneSpace::InsertItem(uint32_t index, K3DSceneItem *pItem)
{
    if (pItem == nullptr)
        return;
    if (index > m_items.GetLength())
        index = m_items.GetLength();
    if (m_items.InsertAt(index, pItem) < 0)
        return;
    // The links are set only after the insertion succeeded; a failed one leaves the item's former
    // links intact.
    pItem->OwnerReference().SetReference(this);
    pItem->ParentReference().SetReference(this);
}

void K3DSceneSpace::RemoveItem(K3DSceneItem *pItem)
{
    TakeOut(m_items, pItem, this);
}

void K3DSceneSpace::DeleteItem(K3DSceneItem *pItem)
{
    // An item that is not in this space is ignored. One that is gets unlinked and parked in
    // m_itemsToDelete, and is deleted on the spot only if it cannot be parked.
    if (TakeOut(m_items, pItem, this) && m_itemsToDelete.Add(pItem) < 0)
        delete pItem;
}

void K3DSceneSpace::RemoveAllItems()
{
    ReleaseAll(m_items, this);
}

K3DSceneItem *K3DSceneSpace::GetItemAt(uint32_t index) const
{
    return ElementAt(m_items, index);
}

int32_t K3DSceneSpace::FindItemIndex(const wchar_t *pwszName) const
{
    return FindByName(m_items, pwszName);
}

K3DSceneItem *K3DSceneSpace::FindItem(const wchar_t *pwszName) const
{
    // An unknown name arrives as -1, which ElementAt turns into null.
    return ElementAt(m_items, FindItemIndex(pwszName));
}

// A space may be added unless it is null, is this space or stands above it. IsAncestorOf does not
// count a space as its own ancestor, hence the separate test.
bool K3DSceneSpace::Accepts(const K3DSceneSpace *pSpace) const
{
    return pSpace != nullptr && pSpace != this && !pSpace->IsAncestorOf(this);
}

bool K3DSceneSpace::AddSpace(K3DSceneSpace *pSpace)
{
    return InsertSpace(m_children.GetLength(), pSpace);
}

bool K3DSceneSpace::InsertSpace(uint32_t index, K3DSceneSpace *pSpace)
{
    // The space itself or one of its ancestors as a child would make every
    // walk of the tree recurse without end.
    if (!Accepts(pSpace))
        return false;
    if (index > m_children.GetLength())
        index = m_children.GetLength();
    // Both links are set only once the child is in the list, and a false result means that neither
    // list nor links changed.
    if (m_children.InsertAt(index, pSpace) < 0)
        return false;
    pSpace->m_refOwner.SetReference(this);
    pSpace->m_refParent.SetReference(this);
    return true;
}

void K3DSceneSpace::RemoveSpace(K3DSceneSpace *pSpace)
{
    TakeOut(m_children, pSpace, this);
}

void K3DSceneSpace::RemoveAllSpaces()
{
    ReleaseAll(m_children, this);
}

K3DSceneSpace *K3DSceneSpace::GetSpaceAt(uint32_t index) const
{
    return ElementAt(m_children, index);
}

int32_t K3DSceneSpace::FindSpaceIndex(const wchar_t *pwszName) const
{
    return FindByName(m_children, pwszName);
}

K3DSceneSpace *K3DSceneSpace::FindSpace(const wchar_t *pwszName) const
{
    return ElementAt(m_children, FindSpaceIndex(pwszName));
}

// Duplicates are not checked. A timer that reports itself as owned must be allocated with new,
// since the space deletes it when it ends or is removed, or with the space itself.
void K3DSceneSpace::AddAnimation(K3DSceneTimer *pAnimation)
{
    if (pAnimation != nullptr)
        m_animations.Add(pAnimation);
}

void K3DSceneSpace::RemoveAnimation(K3DSceneTimer *pAnimation)
{
    // IsOwned is asked only after the timer has been found, so a pointer the space does not hold
    // is neither read nor deleted.
    const int index = pAnimation != nullptr ? m_animations.Find(pAnimation) : -1;
    if (index < 0)
        return;
    m_animations.RemoveAt((uint32_t)index);
    if (pAnimation->IsOwned())
        delete pAnimation;
}

void K3DSceneSpace::RemoveAllAnimations()
{
    for (uint32_t i = 0; i < m_animations.GetLength(); ++i)
        if (m_animations[i] != nullptr && m_animations[i]->IsOwned())
            delete m_animations[i];
    // The list is cut to zero after the loop, so no pointer to a deleted timer stays behind.
    m_animations.Resize(0);
}

K3DSceneTimer *K3DSceneSpace::GetAnimationAt(uint32_t index) const
{
    return ElementAt(m_animations, index);
}

// nStart allows a walk over several matches: passing the last result plus one finds the next, and
// -1 ends the walk.
int32_t K3DSceneSpace::FindAnimationIndex(const NSLRuntimeClass *pClass, uint32_t nStart) const
{
    for (uint32_t i = nStart; i < m_animations.GetLength(); ++i)
        if (m_animations[i] != nullptr && m_animations[i]->IsKindOf(pClass))
            return (int32_t)i;
    return -1;
}

K3DSceneTimer *K3DSceneSpace::FindAnimation(const NSLRuntimeClass *pClass, uint32_t nStart) const
{
    return ElementAt(m_animations, FindAnimationIndex(pClass, nStart));
}

// Keeps the list sorted by ascending layer order, with equal orders in the sequence of their
// adding: into 1, 3, 3 a new 3 goes last and a 2 goes to index 1. The order is read at this
// moment, so a later change to it does not move the effector.
void K3DSceneSpace::AddEffector(K3DSceneDrawLayerEffector *pEffector)
{
    if (pEffector == nullptr)
        return;
    const int32_t nOrder = pEffector->GetLayerOrder();
    uint32_t index = 0;
    while (index < m_effectors.GetLength() &&
           (m_effectors[index] == nullptr || m_effectors[index]->GetLayerOrder() <= nOrder))
        ++index;
    m_effectors.InsertAt(index, pEffector);
}

K3DSceneDrawLayerEffector *K3DSceneSpace::GetEffectorAt(uint32_t index) const
{
    return ElementAt(m_effectors, index);
}

// The owner link names either a space or a scene. This getter returns null for a scene and
// GetOwnerScene returns null for a space, so at most the top of a tree has an owner scene.
K3DSceneSpace *K3DSceneSpace::GetOwnerSpace() const
{
    return KSystem::TypedCast<K3DSceneSpace>(m_refOwner.GetReference());
}

K3DScene *K3DSceneSpace::GetOwnerScene() const
{
    return KSystem::TypedCast<K3DScene>(m_refOwner.GetReference());
}

K3DSceneSpace *K3DSceneSpace::GetParentSpace() const
{
    return KSystem::TypedCast<K3DSceneSpace>(m_refParent.GetReference());
}

K3DScene *K3DSceneSpace::GetScene() const
{
    // The walk follows owners, not parents, because the owner chain is the one that ends at a
    // scene. A tree that hangs under no scene gives null.
    for (const K3DSceneSpace *pSpace = this; pSpace != nullptr; pSpace = pSpace->GetOwnerSpace())
    {
        K3DScene *pScene = pSpace->GetOwnerScene();
        if (pScene != nullptr)
            return pScene;
    }
    return nullptr;
}

// Follows the owner links and starts above pSpace, so a space is not its own ancestor. Attachments
// made through SetParentSpace play no part.
bool K3DSceneSpace::IsAncestorOf(const K3DSceneSpace *pSpace) const
{
    if (pSpace == nullptr)
        return false;
    for (const K3DSceneSpace *pOwner = pSpace->GetOwnerSpace(); pOwner != nullptr; pOwner = pOwner->GetOwnerSpace())
        if (pOwner == this)
            return true;
    return false;
}

// Accessors -------------------------------------------------------------------------------------

uint32_t K3DSceneSpace::ModifyFlags(uint32_t nSet, uint32_t nClear)
{
    // Clearing is applied last and wins for a bit named in both: flags 0x1 with set 0x6 and clear
    // 0x2 become 0x5.
    m_nFlags = (m_nFlags | nSet) & ~nClear;
    return m_nFlags;
}

uint32_t K3DSceneSpace::ModifyLayerClasses(uint32_t nSet, uint32_t nClear)
{
    // Follows the same rule as ModifyFlags: a bit both set and cleared ends up clear.
    m_nLayerClasses = (m_nLayerClasses | nSet) & ~nClear;
    return m_nLayerClasses;
}

void K3DSceneSpace::GetEffectSource(int32_t &nFront, int32_t &nBack) const
{
    nFront = m_effectSource[0];
    nBack = m_effectSource[1];
}

void K3DSceneSpace::SetEffectSource(int32_t nFront, int32_t nBack)
{
    m_effectSource[0] = nFront;
    m_effectSource[1] = nBack;
}

// The former listener is returned so that the caller can restore it or forward calls to it; it is
// not deleted here. Null switches the notifications off.
K3DSceneItemEventListener *K3DSceneSpace::SetEventListener(K3DSceneItemEventListener *pListener)
{
    K3DSceneItemEventListener *pPrevious = m_pListener;
    m_pListener = pListener;
    return pPrevious;
}

// Swaps in the same way as SetEventListener. The drawer takes over DrawLayer and adds its channels
// to GetLayerChannels; with null the space draws the layer itself.
K3DSceneDrawLayerEffector *K3DSceneSpace::SetLayerDrawer(K3DSceneDrawLayerEffector *pDrawer)
{
    K3DSceneDrawLayerEffector *pPrevious = m_pLayerDrawer;
    m_pLayerDrawer = pDrawer;
    return pPrevious;
}

} // namespace KovaraGL
