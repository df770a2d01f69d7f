// The atlas texture procedure: the referenced images' frames packed into
// one image, the sources re-pointed into it.
#include "threed/items/k3d_resource_atlas_texture_proc.h"

#include "common/kovaragl/kgl_area_allocator.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_pixel_conversion.h"

#include <cstring>
#include <vector>

// Packs the frames of the referenced images into one new image and turns each source buffer into a
// view of its place there. Parameters are addressed by index: five fixed ones, then those of the
// reference list, which starts at index 5 and works on the controller's own descriptor and
// sequencer arrays. Execute gathers the source buffers, places all their rectangles, creates and
// clears the atlas, normalizes the sources, and only then copies pixels and re-points buffers. A
// pending or failed run leaves m_bExecuted false; a successful one sets it, and later runs fail.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DResourceAtlasTextureProc, KovaraGL::K3DSceneComposer::ImageRsrcProcedure,
                              KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// The rows stand in the order of the enum constants 0 to 4, because the getters and setters know a
// parameter only by its index. A new row needs a matching constant and moves paramFirstReference.
const Desc kAtlasParameters[] = {
    {L"init_width", K3DSceneComposer::typeInteger, 1, L"画像幅",
     L"アトラス化した水平画像サイズ。不足した場合には自動的に伸張します。", 0, 0.0, 1.0},
    {L"init_height", K3DSceneComposer::typeInteger, 1, L"画像高",
     L"アトラス化した垂直画像サイズ。不足した場合には自動的に伸張します。", 0, 0.0, 1.0},
    {L"size_pot", K3DSceneComposer::typeBool, 1, L"サイズ２の累乗化",
     L"アトラス化した画像サイズが不足した場合に２の累乗サイズに伸張します。", 0, 0.0, 1.0},
    {L"clamp_border", K3DSceneComposer::typeBool, 1, L"境界ピクセルの拡張",
     L"アトラス化する際に周囲を1ピクセル拡張する（false の場合には透明ピクセルを挿入）", 0, 0.0, 1.0},
    {L"ref_count", K3DSceneComposer::typeInteger, 0x11, L"参照画像数", nullptr, 0, 0.0, 1.0},
};

// Keeps an initial side within 1 to 16384: 0 or a negative number becomes 1, and 20000 becomes
// 16384.
int32_t ClampSide(int32_t n)
{
    return n < 1 ? 1 : (n > 16384 ? 16384 : n);
}

void CopyStrip(KGLImageBuffer *pAtlas, const KGLImageBuffer *pSource, int x, int y, const KGLImageRect &from)
{
    kglConvertImageBuffer(pAtlas, pSource, x, y, &from);
}

// The margin around a source at (x, y) of its w + 2 by h + 2 rectangle:
// its edge rows and columns, then its corner pixels.
void ExtendBorder(KGLImageBuffer *pAtlas, const KGLImageBuffer *pSource, int x, int y)
{
    // For a 30 by 20 source placed at (32, 0), the pixels themselves start at (33, 1), the side
    // margins are columns 32 and 63, and the upper and lower ones are rows 0 and 21.
    const int w = pSource->width;
    const int h = pSource->height;
    CopyStrip(pAtlas, pSource, x + 1, y, KGLImageRect(0, 0, w, 1));
    CopyStrip(pAtlas, pSource, x + 1, y + h + 1, KGLImageRect(0, h - 1, w, 1));
    CopyStrip(pAtlas, pSource, x, y + 1, KGLImageRect(0, 0, 1, h));
    CopyStrip(pAtlas, pSource, x + w + 1, y + 1, KGLImageRect(w - 1, 0, 1, h));
    // The four strips above stop short of the corners, which would otherwise keep the cleared
    // value; each takes the one source pixel nearest to it.
    CopyStrip(pAtlas, pSource, x, y, KGLImageRect(0, 0, 1, 1));
    CopyStrip(pAtlas, pSource, x + w + 1, y, KGLImageRect(w - 1, 0, 1, 1));
    CopyStrip(pAtlas, pSource, x + w + 1, y + h + 1, KGLImageRect(w - 1, h - 1, 1, 1));
    CopyStrip(pAtlas, pSource, x, y + h + 1, KGLImageRect(0, h - 1, 1, 1));
}

} // namespace

K3DResourceAtlasTextureProc::K3DResourceAtlasTextureProc()
    : Controller(L"atlas_texture"), m_pComposer(nullptr), m_nInitWidth(128), m_nInitHeight(128), m_bSizePOT(false),
      m_bClampBorder(false), m_bExecuted(false), m_references(paramFirstReference)
{
    // The fixed parameters go in before the reference list adds its own, so that references begin
    // at paramFirstReference.
    for (const Desc &desc : kAtlasParameters)
        AddParameter(desc);
    m_references.SetCount(4, m_descriptors, m_sequencers);
}

K3DResourceAtlasTextureProc::~K3DResourceAtlasTextureProc() = default;

NSLObject *K3DResourceAtlasTextureProc::CreateObject()
{
    // The class has two bases; the cast settles that the NSLObject answered is the one of the
    // resource procedure side.
    return static_cast<K3DSceneComposer::ResourceProcedure *>(new K3DResourceAtlasTextureProc());
}

void K3DResourceAtlasTextureProc::AttachComposer(K3DSceneComposer *pComposer)
{
    m_pComposer = pComposer;
}

int K3DResourceAtlasTextureProc::ReadXML(KSystem::KXMLDocument *pOptions)
{
    return k3dReadProcedureOptions(this, pOptions);
}

int K3DResourceAtlasTextureProc::WriteXML(KSystem::KXMLDocument *pOptions)
{
    return k3dWriteProcedureOptions(this, GetTypeId(), pOptions);
}

int32_t K3DResourceAtlasTextureProc::GetParameterInteger(int nIndex)
{
    switch (nIndex)
    {
    case paramInitWidth:
        return m_nInitWidth;
    case paramInitHeight:
        return m_nInitHeight;
    case paramRefCount:
        return m_references.GetCount();
    default:
        return 0;
    }
}

// A new reference count also changes the parameter list itself, since the list is handed the
// descriptors and sequencers. The count is passed on as given, without the limits that ClampSide
// puts on the two sides.
void K3DResourceAtlasTextureProc::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramInitWidth)
        m_nInitWidth = ClampSide(n);
    else if (nIndex == paramInitHeight)
        m_nInitHeight = ClampSide(n);
    else if (nIndex == paramRefCount)
        m_references.SetCount(n, m_descriptors, m_sequencers);
}

bool K3DResourceAtlasTextureProc::GetParameterBool(int nIndex)
{
    return nIndex == paramSizePOT ? m_bSizePOT : (nIndex == paramClampBorder ? m_bClampBorder : false);
}

void K3DResourceAtlasTextureProc::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramSizePOT)
        m_bSizePOT = f;
    else if (nIndex == paramClampBorder)
        m_bClampBorder = f;
}

const wchar_t *K3DResourceAtlasTextureProc::GetParameterString(int nIndex)
{
    // The index goes through unshifted; the list was told its first index in the constructor.
    return m_references.GetValue(nIndex);
}

void K3DResourceAtlasTextureProc::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    m_references.SetValue(nIndex, pwszText);
}

bool K3DResourceAtlasTextureProc::GetParameterOptions(int, KSystem::KObjectArray<KSystem::KString> &options)
{
    return k3dEnumerateImageAssetNames(m_pComposer, options);
}

int K3DResourceAtlasTextureProc::CollectImages(K3DSceneComposer::ResourceAssets *pAssets,
                                               KSystem::KPointerArray<KGLImageBuffer> &images)
{
    return m_references.CollectImages(pAssets, images);
}

int K3DResourceAtlasTextureProc::Execute(NSLObject *&pObject, K3DSceneComposer::ResourceAssets *pAssets)
{
    // A second run would pack views of the first atlas into a new one and
    // leave the first without its users.
    if (m_bExecuted)
        return rsrcFailed;
    K3DRsrcSources sources;
    // Nothing has been created or marked yet, so the same call can simply be repeated once the
    // references are ready.
    if (m_references.GatherSources(pAssets, sources) == rsrcPending)
        return rsrcPending;
    const uint32_t nCount = sources.m_buffers.GetLength();
    if (nCount == 0)
    {
        // Without any frame the result is still an image, 16 by 16, and the run counts as the one
        // success: references added afterwards are not packed by this object.
        KGLImageObject *pEmpty = k3dCreateProcedureImage(16, 16, 0, 1, 0);
        if (pEmpty == nullptr)
            return rsrcFailed;
        pObject = pEmpty;
        m_bExecuted = true;
        return rsrcDone;
    }

    // Placing first: nothing of a source changes before the atlas exists.
    std::vector<KGLSize> sizes(nCount);
    std::vector<KGLAreaNode *> nodes(nCount, nullptr);
    for (uint32_t i = 0; i < nCount; ++i)
    {
        const KGLImageBuffer *pBuffer = sources.m_buffers.GetAt(i);
        // Each rectangle includes the margin of one pixel on every side, so a 30 by 20 frame asks
        // for 32 by 22.
        sizes[i] = KGLSize{pBuffer->width + 2, pBuffer->height + 2};
    }
    const int32_t nLimit = k3dGetProcedureImageSideLimit();
    KGLAreaAllocator allocator(m_bSizePOT ? (uint32_t)atlasFlagExpandPOT : 0u, KGLSize{m_nInitWidth, m_nInitHeight},
                               KGLSize{nLimit, nLimit});
    // All or nothing: if even one rectangle finds no place within the limit, the run fails before
    // any source is normalized or re-pointed.
    if (allocator.AllocateAreas(nodes.data(), sizes.data(), nCount, nullptr) != nCount)
        return rsrcFailed;
    const KGLSize area = allocator.GetAreaSize();
    KGLImageObject *pAtlas = k3dCreateProcedureImage(area.w, area.h, 0, 1, 0);
    if (pAtlas == nullptr)
        return rsrcFailed;
    KGLImageBuffer *pResult = pAtlas->GetImageBuffer();
    // The margins that are not extended and the space between rectangles are never written later,
    // so this fill is what makes them transparent.
    memset(pResult->ptrBuffer, 0, (size_t)pResult->pitchLine * (size_t)pResult->height);
    // The nodes were made per buffer index, so a changed number of buffers would pair frames with
    // the wrong rectangles. The atlas has not been handed out at this point and must be deleted
    // here.
    if (sources.NormalizeImages() != rsrcDone || sources.m_buffers.GetLength() != nCount)
    {
        delete pAtlas;
        return rsrcFailed;
    }

    for (uint32_t n = 0; n < sources.m_images.GetLength(); ++n)
    {
        const K3DRsrcSourceImage &image = *sources.m_images.GetAt(n);
        // An image without alpha gets its edges repeated even when clamp_border is off, because
        // filtering at its border would otherwise blend in transparent pixels.
        const bool fExtend = m_bClampBorder || (image.m_nFormat & formatFlagAlpha) == 0;
        for (uint32_t k = 0; k < image.m_nBufferCount; ++k)
        {
            // m_buffers is one flat list; an image owns the run of m_nBufferCount entries from
            // m_nFirstBuffer. With a first buffer of 3 and a count of 2 it uses entries 3 and 4,
            // and the nodes of the same numbers.
            const uint32_t i = image.m_nFirstBuffer + k;
            KGLImageBuffer *pSource = sources.m_buffers.GetAt(i);
            const int x = nodes[i]->x;
            const int y = nodes[i]->y;
            kglConvertImageBuffer(pResult, pSource, x + 1, y + 1, nullptr);
            if (fExtend)
                ExtendBorder(pResult, pSource, x, y);
            // The view leaves the margin out and keeps the frame's own size: a rectangle at (32,
            // 0) gives a 30 by 20 frame the view (33, 1, 30, 20). The copy has to come first, as
            // from here on the source buffer refers to the atlas.
            const KGLImageRect rect(x + 1, y + 1, pSource->width, pSource->height);
            kglReferImageBuffer(pSource, pResult, &rect);
        }
    }
    K3DSceneComposer::ResourceAssets::ShareAtlasPixels(pResult, sources.m_nested);
    pObject = pAtlas;
    m_bExecuted = true;
    return rsrcDone;
}

} // namespace KovaraGL
