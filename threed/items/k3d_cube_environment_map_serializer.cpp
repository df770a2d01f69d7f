// The environment-map target: its parameters and the hand-over of the cube
// map's images, position and classes to the scene every frame.
#include "threed/items/k3d_cube_environment_map_serializer.h"

#include "common/kovaragl/kgl_image_buffer.h"
#include "threed/scene/k3d_scene.h"

// Keeps a colour cube map and a depth image at the chosen size and registers them with the scene,
// which renders the map from the item's position. Parameter setters merely store values.
// PrepareFrame brings the images to size, then passes on the images, the position and the class
// mask, marks the map dirty if needed and switches it on. The scene holds pointers to images this
// item owns, so disabling, detaching and destroying the item go through ClearTarget.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DCubeEnvironmentMapSerializer,
                              KovaraGL::K3DSceneComposer::ItemBasicSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// The rows continue the item table named in s_envMapTable, and a parameter is found by its
// position. Row 0 is therefore paramCubemapWidth (19) and the last row paramLayeredItem (28). A
// row inserted or moved here shifts the indexes that the getters and setters test.
const Desc kEnvMapParameters[] = {
    {L"cubemap_width", K3DSceneComposer::typeInteger, 0x1001, L"解像度",
     L"環境マッピング用にレンダリングする画像サイズ", 0, 0, 0},
    {L"update_envmap", K3DSceneComposer::typeBool, 0x1000, L"更新", L"環境マッピング用に再レンダリングします", 0, 0, 0},
    {L"envmap_field", K3DSceneComposer::typeBool, 0x2000, L"field 描画", L"field クラスをレンダリング対象に追加します",
     0, 0, 0},
    {L"envmap_static_item1", K3DSceneComposer::typeBool, 0x2000, L"static_item1 描画",
     L"static_item1 クラスをレンダリング対象に追加します", 0, 0, 0},
    {L"envmap_static_item2", K3DSceneComposer::typeBool, 0x2000, L"static_item2 描画",
     L"static_item2 クラスをレンダリング対象に追加します", 0, 0, 0},
    {L"envmap_dynamic_item1", K3DSceneComposer::typeBool, 0x2000, L"dynamic_item1 描画",
     L"dynamic_item1 クラスをレンダリング対象に追加します", 0, 0, 0},
    {L"envmap_dynamic_item2", K3DSceneComposer::typeBool, 0x2000, L"dynamic_item2 描画",
     L"dynamic_item2 クラスをレンダリング対象に追加します", 0, 0, 0},
    {L"envmap_dynamic_item3", K3DSceneComposer::typeBool, 0x2000, L"dynamic_item3 描画",
     L"dynamic_item3 クラスをレンダリング対象に追加します", 0, 0, 0},
    {L"envmap_effect_item", K3DSceneComposer::typeBool, 0x2000, L"effect_item 描画",
     L"effect_item クラスをレンダリング対象に追加します", 0, 0, 0},
    {L"envmap_layered_item", K3DSceneComposer::typeBool, 0x2000, L"layered_item 描画",
     L"layered_item クラスをレンダリング対象に追加します", 0, 0, 0},
};

const wchar_t *const kGroupNames[] = {L"基本設定", L"環境マップ", L"環境マップ反映対象"};

// The class-mask bit of a class parameter: 21 ... 27 are classes 8 ... 14,
// 28 is layered1 (16).
uint32_t ClassBitOf(int nIndex)
{
    // The formula below would give 28 - 21 + 8 = 15 for the layered item, one short of its class
    // 16, so it needs its own case.
    if (nIndex == K3DCubeEnvironmentMapSerializer::paramLayeredItem)
        return 1u << renderClassLayered1;
    return 1u << (nIndex - K3DCubeEnvironmentMapSerializer::paramFirstClass + renderClassField);
}

bool IsClassParameter(int nIndex)
{
    // Relies on paramLayeredItem following paramLastClass directly. ClassBitOf has no range check
    // of its own, so its callers test the index here first.
    return nIndex >= K3DCubeEnvironmentMapSerializer::paramFirstClass &&
           nIndex <= K3DCubeEnvironmentMapSerializer::paramLayeredItem;
}

} // namespace

const K3DSceneComposer::ItemSerializer::DescriptorTable K3DCubeEnvironmentMapSerializer::s_envMapTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kEnvMapParameters) / sizeof(kEnvMapParameters[0])),
    kEnvMapParameters};

// No image is made here; the 256 x 256 size is a request that PrepareFrame fulfils. The default
// mask leaves effect_item (14) and layered_item (16) out of the map until their parameters are
// set.
K3DCubeEnvironmentMapSerializer::K3DCubeEnvironmentMapSerializer()
    : ItemBasicSerializer(L"envmap_target", &s_envMapTable), m_nClassMask(kDefaultClassMask), m_nWidth(256),
      m_nHeight(256), m_bEnabled(1), m_bUpdate(1)
{
    ModifyFlags(flagPrepareFrame, 0);
}

// Member images are destroyed after this body has run, so the scene lets go of them while they
// still exist. An item without a scene passes null, which ClearTarget accepts.
K3DCubeEnvironmentMapSerializer::~K3DCubeEnvironmentMapSerializer()
{
    // The scene must not keep the images that go with the item.
    ClearTarget(K3DSceneItem::GetScene());
}

NSLObject *K3DCubeEnvironmentMapSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DCubeEnvironmentMapSerializer);
}

int32_t K3DCubeEnvironmentMapSerializer::ClampSize(int32_t n)
{
    return n < kMinSize ? kMinSize : n > kMaxSize ? kMaxSize : n;
}

void K3DCubeEnvironmentMapSerializer::SetMapSize(int32_t nWidth, int32_t nHeight)
{
    // Stores the size and leaves the images alone; they are re-made in the next PrepareFrame of an
    // enabled item. A request of 5000 becomes 4096, and 0 becomes 1.
    m_nWidth = ClampSize(nWidth);
    m_nHeight = ClampSize(nHeight);
}

int32_t K3DCubeEnvironmentMapSerializer::GetParameterInteger(int nIndex)
{
    if (nIndex == paramRenderPriority)
        return GetRenderPriority();
    if (nIndex == paramCubemapWidth)
        return m_nWidth;
    return 0;
}

void K3DCubeEnvironmentMapSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramRenderPriority)
        SetRenderPriority(n);
    else if (nIndex == paramCubemapWidth)
        SetMapSize(n, n);
}

bool K3DCubeEnvironmentMapSerializer::GetParameterBool(int nIndex)
{
    if (nIndex == paramUpdateEnvmap)
        return m_bUpdate != 0;
    if (IsClassParameter(nIndex))
        return (m_nClassMask & ClassBitOf(nIndex)) != 0;
    return ItemBasicSerializer::GetParameterBool(nIndex);
}

void K3DCubeEnvironmentMapSerializer::SetParameterBool(int nIndex, bool f)
{
    // The update flag stays as set: PrepareFrame reads it without resetting it, so while it is on
    // the map is invalidated every frame. A class bit changed here reaches the scene with the next
    // PrepareFrame.
    if (nIndex == paramUpdateEnvmap)
        m_bUpdate = f ? 1 : 0;
    else if (IsClassParameter(nIndex))
        m_nClassMask = f ? m_nClassMask | ClassBitOf(nIndex) : m_nClassMask & ~ClassBitOf(nIndex);
    else
        ItemBasicSerializer::SetParameterBool(nIndex, f);
}

bool K3DCubeEnvironmentMapSerializer::IsParameterEnabled(int nIndex)
{
    return !((nIndex >= 1 && nIndex <= 11) || (nIndex >= 15 && nIndex <= 17));
}

const wchar_t *K3DCubeEnvironmentMapSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 3 ? kGroupNames[nGroup] : nullptr;
}

void K3DCubeEnvironmentMapSerializer::ClearTarget(K3DScene *pScene)
{
    if (pScene == nullptr)
        return;
    // A change of image marks the map dirty.
    pScene->SetDynamicEnvMapImages(nullptr, nullptr);
    pScene->EnableDynamicEnvMap(false);
}

void K3DCubeEnvironmentMapSerializer::DetachSecondaryView(K3DScene *pScene)
{
    ClearTarget(pScene);
}

void K3DCubeEnvironmentMapSerializer::PrepareFrame(K3DScene *pScene)
{
    ItemBasicSerializer::PrepareFrame(pScene);
    if (pScene == nullptr)
        return;
    // 1. Disabled: no target.
    if (!m_bEnabled)
    {
        ClearTarget(pScene);
        return;
    }
    // 2. and 3. The images at the map's size; a re-made image is a new map.
    bool bReplaced = false;
    const KGLSize size = m_imgColor.GetImageSize();
    // Comparing against the image's real size covers both the first frame and a later change of
    // size, and avoids making images again in each frame.
    if (size.w != m_nWidth || size.h != m_nHeight)
    {
        m_imgColor.CreateImage(m_nWidth, m_nHeight, 0, 32, bufferCubeMapTexture | bufferOnDeviceOnly, 1, 0);
        // The scene is given the address of the same member before and after the image is re-made,
        // so the pointer alone cannot show that the contents are gone. This flag carries that to
        // the invalidation below.
        bReplaced = true;
    }
    const KGLSize sizeDepth = m_imgDepth.GetImageSize();
    if (sizeDepth.w != m_nWidth || sizeDepth.h != m_nHeight)
        m_imgDepth.CreateImage(m_nWidth, m_nHeight, formatDepth, 32, bufferOnDeviceOnly, 1, 0);
    // 4. The item's world position.
    K3DMatrix m;
    K3DVector p;
    // Just the position is used; the matrix is filled because the call delivers both.
    ItemCommonSerializer::GetGlobalTransform(m, p);
    // 5. The target: images (a new image marks the map dirty), the view.
    pScene->SetDynamicEnvMapImages(&m_imgColor, &m_imgDepth);
    K3DScene::EnvMapGeneration record;
    record.vPosition = p;
    record.nPassFlags = kPassFlags;
    record.nClassMask = m_nClassMask;
    pScene->SetEnvMapGeneration(record);
    // With updating off, a freshly made image still has to be rendered once, or the map would stay
    // without contents.
    if (m_bUpdate || bReplaced)
        pScene->InvalidateEnvMap();
    pScene->EnableDynamicEnvMap(true);
}

} // namespace KovaraGL
