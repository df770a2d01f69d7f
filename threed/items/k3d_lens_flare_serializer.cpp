// The lens flare item: its growable parameter rows, the image lookup and
// the flare drawing with the edge and occlusion fades.
#include "threed/items/k3d_lens_flare_serializer.h"

#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_scene_composer.h"
#include "threed/scene/k3d_collider.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>

// Draws a row of flare images along the line from a light through the projection centre, fading
// them as the light leaves the picture or is covered. SetFlareCount sizes the elements and names
// and appends the descriptor rows through which the parameter methods reach them. LookUpImages
// turns names into image pointers, on attaching or when a name changes, and Render uses only those
// pointers. Render asks HiddenFraction and EdgeFade for the two fades, merges them into one
// transparency and leaves its figures in m_lastDraw.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DLensFlareSerializer, KovaraGL::K3DSceneComposer::ItemBasicSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

const Desc kFlareParameters[] = {
    {L"flare_count", K3DSceneComposer::typeInteger, 0x1011, L"フレア数", nullptr, 0, 0, 0},
    {L"flare_fade_radius", K3DSceneComposer::typeReal, 0x1011, L"フレア半径",
     L"フレアが陰に隠れる際のフェード処理用半径", 0, 0, 0},
};

const wchar_t *const kGroupNames[] = {L"基本設定", L"レンズフレア"};

// The four rows of an element: key and caption patterns, type, flags and
// description.
struct RowPattern
{
    const wchar_t *pwszKey;
    const wchar_t *pwszCaption;
    int32_t nType;
    uint32_t nFlags;
    const wchar_t *pwszDescription;
};
// A pattern's place in this array is the kind FlareRow computes, so the order has to agree with
// the row constants. The %d takes the element number counted from 1.
const RowPattern kRowPatterns[K3DLensFlareSerializer::rowsPerFlare] = {
    {L"flare_image%d", L"画像 [%d]", K3DSceneComposer::typeString, 0x1005, L"表示するフレア画像"},
    {L"flare_position%d", L"位置 [%d]", K3DSceneComposer::typeReal, 0x1001,
     L"フレア画像の位置を 1.0 を基準とする比率で指定"},
    {L"flare_zoom%d", L"拡大率 [%d]", K3DSceneComposer::typeReal, 0x1001, L"フレア画像の拡大率を指定"},
    {L"flare_offset%d", L"表示オフセット [%d]", K3DSceneComposer::typeVector2, 0x1001,
     L"フレア画像の表示中心座標のオフセットを指定"},
};

// The class "effect2" the flare is drawn in.
const int32_t kRenderClassEffect2 = 19;

// The occlusion rings: sample counts of rings 0 ... 3.
const int kRingSamples[4] = {1, 6, 8, 12};

// Halves go up, also below zero: 2.5 gives 3 and -2.5 gives -2.
int32_t RoundToInt(double r)
{
    return (int32_t)std::floor(r + 0.5);
}

} // namespace

const K3DSceneComposer::ItemSerializer::DescriptorTable K3DLensFlareSerializer::s_flareTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kFlareParameters) / sizeof(kFlareParameters[0])),
    kFlareParameters};

// The table in the object starts with no rows and links to the static one, so each instance can
// have its own number of flare rows.
K3DLensFlareSerializer::K3DLensFlareSerializer()
    : ItemBasicSerializer(L"lens_flare", &s_flareTable), m_table{&s_flareTable, 0, nullptr},
      m_rFadeRadius(0.0), m_lastDraw{false, 0, 0.0, 256, 0.0, 0.0}
{
    // The per-flare rows chain onto the class's table.
    m_pDescriptors = &m_table;
    SetRenderClass(kRenderClassEffect2);
}

K3DLensFlareSerializer::~K3DLensFlareSerializer()
{
    // m_table is destroyed before the base destructor runs, so the base must not be left pointing
    // at it.
    m_pDescriptors = &s_flareTable;
}

NSLObject *K3DLensFlareSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DLensFlareSerializer);
}

// Splits a row index into element and kind: paramFirstRow + 6 gives element 1 and kind 2, the row
// "flare_zoom2". It answers false for rows whose element no longer exists, which remain in the
// table after the count shrinks.
bool K3DLensFlareSerializer::FlareRow(int nIndex, uint32_t &k, int &nKind) const
{
    if (nIndex < paramFirstRow)
        return false;
    k = (uint32_t)(nIndex - paramFirstRow) / rowsPerFlare;
    nKind = (nIndex - paramFirstRow) % rowsPerFlare;
    return k < m_elements.GetLength();
}

// The count is clamped to 0 ... kMaxFlares. Going from 3 to 1 and back to 3 keeps the 12 rows, but
// elements 1 and 2 start again with default values.
void K3DLensFlareSerializer::SetFlareCount(int32_t n)
{
    n = n < 0 ? 0 : n > kMaxFlares ? kMaxFlares : n;
    const uint32_t nOld = m_elements.GetLength();
    if ((uint32_t)n == nOld)
        return;
    if (m_elements.Resize((uint32_t)n) != 0 || m_names.SetSize((uint32_t)n) != 0)
        return;
    for (uint32_t k = nOld; k < (uint32_t)n; ++k)
        m_elements[k] = Element{nullptr, 0.0f, 1.0f, 0.0f, 0.0f};
    // Rows are appended for the element numbers they do not yet describe,
    // never removed.
    for (uint32_t k = m_rows.GetLength() / rowsPerFlare; k < (uint32_t)n; ++k)
        for (const RowPattern &pattern : kRowPatterns)
        {
            wchar_t key[48], caption[48];
            std::swprintf(key, 48, pattern.pwszKey, (int)(k + 1));
            std::swprintf(caption, 48, pattern.pwszCaption, (int)(k + 1));
            KSystem::KString *pKey = new KSystem::KString;
            *pKey = key;
            KSystem::KString *pCaption = new KSystem::KString;
            *pCaption = caption;
            // The descriptor holds bare pointers into these two strings, so they are kept in
            // m_rowTexts for as long as the rows are.
            m_rowTexts.Add(pKey);
            m_rowTexts.Add(pCaption);
            m_rows.Add(Desc{ComposerText(*pKey), pattern.nType, pattern.nFlags, ComposerText(*pCaption),
                            pattern.pwszDescription, 0, 0.0, 1.0});
        }
    // Adding rows can move their buffer, so the pointer is taken again along with the count after
    // the last addition.
    m_table.m_nCount = m_rows.GetLength();
    m_table.m_pEntries = m_rows.GetBuffer();
}

double K3DLensFlareSerializer::GetParameterReal(int nIndex)
{
    uint32_t k;
    int nKind;
    if (nIndex == paramTransparency)
        return ItemBasicSerializer::GetParameterReal(nIndex);
    if (nIndex == paramFadeRadius)
        return m_rFadeRadius;
    if (FlareRow(nIndex, k, nKind))
    {
        if (nKind == rowPosition)
            return m_elements[k].rPosition;
        if (nKind == rowZoom)
            return m_elements[k].rZoom;
    }
    return 0.0;
}

// Position and zoom are narrowed to float, so 0.1 reads back slightly changed; the fade radius
// keeps its double value. Indices that match nothing are ignored.
void K3DLensFlareSerializer::SetParameterReal(int nIndex, double r)
{
    uint32_t k;
    int nKind;
    if (nIndex == paramTransparency)
        ItemBasicSerializer::SetParameterReal(nIndex, r);
    else if (nIndex == paramFadeRadius)
        m_rFadeRadius = r;
    else if (FlareRow(nIndex, k, nKind))
    {
        if (nKind == rowPosition)
            m_elements[k].rPosition = (float)r;
        else if (nKind == rowZoom)
            m_elements[k].rZoom = (float)r;
    }
}

int32_t K3DLensFlareSerializer::GetParameterInteger(int nIndex)
{
    if (nIndex == paramRenderPriority)
        return GetRenderPriority();
    if (nIndex == paramFlareCount)
        return (int32_t)m_elements.GetLength();
    return 0;
}

void K3DLensFlareSerializer::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramRenderPriority)
        SetRenderPriority(n);
    else if (nIndex == paramFlareCount)
        SetFlareCount(n);
}

const wchar_t *K3DLensFlareSerializer::GetParameterString(int nIndex)
{
    uint32_t k;
    int nKind;
    if (nIndex < paramFlareCount)
        return ItemBasicSerializer::GetParameterString(nIndex);
    if (FlareRow(nIndex, k, nKind) && nKind == rowImage && m_names.GetAt(k) != nullptr)
        return ComposerText(*m_names.GetAt(k));
    return nullptr;
}

void K3DLensFlareSerializer::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    uint32_t k;
    int nKind;
    if (nIndex < paramFlareCount)
    {
        ItemBasicSerializer::SetParameterString(nIndex, pwszText);
        return;
    }
    if (!FlareRow(nIndex, k, nKind) || nKind != rowImage)
        return;
    KSystem::KString *pName = new KSystem::KString;
    *pName = pwszText != nullptr ? pwszText : L"";
    // On success the array takes the string over; on failure it is still owned here and has to be
    // deleted.
    if (m_names.SetAt(k, pName) != 0)
    {
        delete pName;
        return;
    }
    // Clearing the pointer makes the unforced lookup resolve the new name, as it skips elements
    // that still have an image. Outside a composition the lookup waits for AttachControllers.
    m_elements[k].pImage = nullptr;
    if (GetComposition() != nullptr)
        LookUpImages(false);
}

uint32_t K3DLensFlareSerializer::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    uint32_t k;
    int nKind;
    if (nIndex < paramFlareCount)
        return ItemBasicSerializer::GetParameterData(pBuffer, nSize, nIndex);
    // An offset travels as exactly two doubles, 16 bytes; any other size or a null buffer gives 0.
    // The copy through memcpy asks no alignment of the caller's buffer.
    if (!FlareRow(nIndex, k, nKind) || nKind != rowOffset || pBuffer == nullptr || nSize != 16)
        return 0;
    const double offset[2] = {m_elements[k].rOffsetX, m_elements[k].rOffsetY};
    std::memcpy(pBuffer, offset, 16);
    return 16;
}

uint32_t K3DLensFlareSerializer::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    uint32_t k;
    int nKind;
    if (nIndex < paramFlareCount)
        return ItemBasicSerializer::SetParameterData(nIndex, pData, nSize);
    if (!FlareRow(nIndex, k, nKind) || nKind != rowOffset || pData == nullptr || nSize != 16)
        return 0;
    double offset[2];
    std::memcpy(offset, pData, 16);
    m_elements[k].rOffsetX = (float)offset[0];
    m_elements[k].rOffsetY = (float)offset[1];
    return 16;
}

bool K3DLensFlareSerializer::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    uint32_t k;
    int nKind;
    if (nIndex < paramFlareCount)
        return ItemBasicSerializer::GetParameterOptions(nIndex, options);
    if (!FlareRow(nIndex, k, nKind) || nKind != rowImage)
        return false;
    // Without a composer the list is left as it came, yet the answer is still true because the row
    // does take options.
    if (K3DSceneComposer *pComposer = GetComposer())
        pComposer->GetAssets().EnumerateAssetsOfClass(options, &KGLImageObject::m_RuntimeClass);
    return true;
}

const wchar_t *K3DLensFlareSerializer::GetParameterGroupName(int nGroup)
{
    return nGroup >= 0 && nGroup < 2 ? kGroupNames[nGroup] : nullptr;
}

int K3DLensFlareSerializer::ReadXMLElement(K3DSceneComposer *pComposer, K3DSceneComposer::Composition *pComposition,
                                           ItemSerializer *pParent, KSystem::KXMLDocument *pElement)
{
    // The count is applied ahead of the base class's reading because the per-flare rows exist only
    // once SetFlareCount has made them. In the other order a key such as "flare_image1" would have
    // no row yet.
    if (pElement != nullptr)
        if (KSystem::KXMLDocument *pCount = pElement->GetChild(L"flare_count"))
            if (KSystem::KString *pValue = pCount->GetAttribute(L"value"))
                ParseParameterValue(K3DSceneComposer::typeInteger, paramFlareCount, ComposerText(*pValue));
    return ItemBasicSerializer::ReadXMLElement(pComposer, pComposition, pParent, pElement);
}

int K3DLensFlareSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    const int nResult = ItemBasicSerializer::AttachControllers(pComposition, nMask);
    // The forced lookup replaces pointers that are already set, so images found earlier are not
    // carried over into this attachment.
    if ((nMask & 1) != 0)
        LookUpImages(true);
    return nResult;
}

// An empty name always clears the image. Otherwise an unforced call fills only the missing images,
// and a forced one asks the assets again for each name.
void K3DLensFlareSerializer::LookUpImages(bool bForced)
{
    K3DSceneComposer *pComposer = GetComposer();
    for (uint32_t k = 0; k < m_elements.GetLength(); ++k)
    {
        KSystem::KString *pName = m_names.GetAt(k);
        if (pName == nullptr || pName->GetLength() == 0)
        {
            m_elements[k].pImage = nullptr;
            continue;
        }
        if (!bForced && m_elements[k].pImage != nullptr)
            continue;
        m_elements[k].pImage = pComposer != nullptr ? pComposer->GetAssets().GetImage(ComposerText(*pName)) : nullptr;
    }
}

// Compares the light's distance from the projection centre with the centre's own distance from the
// origin: 0 up to that distance, 256 from twice it on. With the centre at (320, 240), a distance
// of 400, an offset of (480, 360) is 600 long and gives 128.
int32_t K3DLensFlareSerializer::EdgeFade(double cx, double cy, double x, double y)
{
    const double rc = std::sqrt(cx * cx + cy * cy);
    const double rp = std::sqrt(x * x + y * y);
    // Without a centre away from the origin there is nothing to measure the
    // way to the edge by.
    if (!(rc > 0.0) || !(rp > rc))
        return 0;
    const double f = rp / rc - 1.0;
    return RoundToInt((f < 1.0 ? f : 1.0) * 256.0);
}

// Tests 27 points on a disc around the light and answers the covered share, 0 to 1. Each ring
// weighs 0.25 whatever its sample count: the centre and three of the six points of ring 1 give
// 0.25 + 0.125 = 0.375. The answer -1 means covered with no fade radius.
double K3DLensFlareSerializer::HiddenFraction(K3DScene *pScene, const K3DVector &vCamera, const K3DMatrix &matCamera,
                                              const K3DVector &vLight, float rEps)
{
    double rHidden = 0.0;
    for (int r = 0; r < 4; ++r)
    {
        const int n = kRingSamples[r];
        // The rings lie at 0, 1/3, 2/3 and the whole of the fade radius, so ring 0 is the light
        // itself.
        const double rho = r * m_rFadeRadius / 3.0;
        for (int i = 0; i < n; ++i)
        {
            const double theta = 2.0 * M_PI * i / n;
            K3DVector vDisc(rho * std::cos(theta), rho * std::sin(theta), 0.0);
            // The disc is laid out in the camera's axes and turned into world axes, so that it
            // faces along the camera's own z axis.
            matCamera.TransformVector(vDisc);
            K3DVector vSample = vLight;
            vSample += vDisc;
            K3DCollisionHitInfo hit;
            K3DVector d = vSample;
            d -= vCamera;
            hit.fpDistance = (float)std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
            // A hit counts only when it names a mesh object that has an owner; other hits leave
            // the sample visible.
            if (!pScene->HitTestSweptSphere(vCamera, vSample, rEps, hit) || hit.pMeshObject == nullptr ||
                hit.pMeshObject->pOwner == nullptr)
                continue;
            rHidden += 0.25 / n;
            // With a zero radius all samples fall on one point, so the first hit decides and a
            // partial fade would mean nothing.
            if (m_rFadeRadius == 0.0 && r == 0)
                return -1.0;
        }
    }
    return rHidden;
}

void K3DLensFlareSerializer::Render(K3DScene *pScene, K3DRenderContextInterface *pContext, uint32_t w1, uint32_t w2)
{
    ItemBasicSerializer::Render(pScene, pContext, w1, w2);
    // Cleared before the early returns, so a skipped drawing is never taken for a done one; the
    // other fields may still be from an earlier call.
    m_lastDraw.bDrawn = false;
    if (pScene == nullptr || pContext == nullptr)
        return;
    // 1. The colour's alpha; a camera to look from.
    Color3D color;
    ItemCommonSerializer::GetColor(color);
    const uint32_t nAlpha = color.rgbMul >> 24;
    K3DSceneItem *pCamera = pScene->GetCurrentCamera();
    if (nAlpha <= 1 || pCamera == nullptr)
        return;
    // 2. and 3. The two world positions and the test radius.
    K3DMatrix matCamera, matItem;
    K3DVector vCamera, vLight;
    pCamera->GetGlobalTransform(matCamera, vCamera);
    K3DSceneItem::GetGlobalTransform(matItem, vLight);
    // With either follow flag the item's position is taken relative to the camera, so the camera
    // position is added before any distance is measured.
    if ((GetFlags() & (flagFollowCameraPosition | flagFollowCamera)) != 0)
        vLight += vCamera;
    K3DVector d = vLight;
    d -= vCamera;
    // The tolerance grows with the distance, 1e-5 at 1000 units. It serves both as the sphere
    // radius of the occlusion test and as the least depth in front of the camera.
    const float rEps = (float)std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z) * 1e-8f;
    // 4. The light in view space, in front of the camera.
    K3DVector vView;
    pScene->GetViewMatrix().TransformVector(vView, vLight);
    vView -= pScene->GetViewVector();
    // This also keeps the depth above zero for the division below; the negated test rejects a NaN
    // depth too.
    if (!(vView.z > rEps))
        return;
    // 5. Occlusion.
    const double rHidden = HiddenFraction(pScene, vCamera, matCamera, vLight, rEps);
    if (rHidden < 0.0)
        return;
    // 6. The light's offset from the projection centre.
    K3DProjectionParam projection;
    pScene->GetCurrentProjection(projection);
    // A zero zScreen means no division by depth. Otherwise zScale 1, zScreen 800 and depth 1600
    // give 0.5, so a view x of 100 lands 50 from the centre at pixel aspect 1.
    const double h = projection.zScreen == 0.0f ? projection.zScale : projection.zScale * projection.zScreen / vView.z;
    const double x = vView.x * h / projection.pixelAspect;
    const double y = vView.y * h;
    // 7. and 8. The fades.
    int32_t e = EdgeFade(projection.xCenter, projection.yCenter, x, y);
    if (rHidden > 0.0)
    {
        const double s4 = rHidden * rHidden * rHidden * rHidden;
        // The covered share shrinks what the edge fade left visible. The fourth power keeps slight
        // cover faint: half covered with no edge fade gives 256 - 0.9375 * 256 = 16, and fully
        // covered gives 256.
        e = RoundToInt(256.0 - (1.0 - s4) * (256.0 - e));
    }
    m_lastDraw = FlareDraw{false, e, rHidden, 256, x, y};
    // 9. The drawing transparency.
    if (e >= 256)
        return;
    // Adding 1 lets alpha 255 count as a full 256. Alpha 127 with a fade of 128 gives 128 * 128 /
    // 256 = 64 of opacity, hence transparency 192. The fade is below 256 here, so the unsigned
    // factor is positive.
    const uint32_t nTransparency = 256 - (((nAlpha + 1) * (uint32_t)(256 - e)) >> 8);
    m_lastDraw.bDrawn = true;
    m_lastDraw.nTransparency = nTransparency;
    // 10. The elements along the line.
    for (uint32_t k = 0; k < m_elements.GetLength(); ++k)
    {
        const Element &element = m_elements[k];
        if (element.pImage == nullptr)
            continue;
        // Position 0 is on the light, 1 on the projection centre and 2 mirrored beyond it: with
        // the centre at 320 and x = 100 they land at 420, 320 and 220.
        const double f = 1.0 - element.rPosition;
        const double ax = projection.xCenter + x * f, ay = projection.yCenter + y * f;
        const double s = (double)projection.zScale * element.rZoom;
        const KGLSize size = element.pImage->GetImageSize();
        const double px = size.w / 2.0 + element.rOffsetX, py = size.h / 2.0 + element.rOffsetY;
        KGLAffine affine;
        affine.a11 = s;
        affine.a12 = 0;
        affine.a21 = 0;
        affine.a22 = s;
        // The shift puts the image point (px, py) exactly on (ax, ay) after scaling. A 64-wide
        // image at scale 2 with no offset, aimed at 420, gets 420 - 2 * 32 = 356. A positive
        // offset therefore moves the image towards smaller coordinates.
        affine.a13 = ax - s * px;
        affine.a23 = ay - s * py;
        KGLPaintParam param;
        param.nFlags = kPaintFlags;
        param.nTransparency = nTransparency;
        param.pAffine = &affine;
        pContext->DrawImage(param, element.pImage, nullptr);
    }
}

} // namespace KovaraGL
