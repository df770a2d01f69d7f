// The repeater, normal-map and 3D texture procedures.
#include "threed/items/k3d_resource_image_procs.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_pixel_conversion.h"
#include "threed/model/k3d_texture_conversion.h"

// Builds one new image per procedure object from named image assets. Constructors register the
// parameter descriptors in the order of the param enums, and the getters and setters then work by
// index. Execute resolves its sources first and passes a pending answer straight back, so it can
// be called again later. Only after the result is complete does it store the image in pObject and
// set m_bExecuted, which makes a further run fail. A failed or pending run leaves both as they
// were.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DRsrcSingleImageProc, KovaraGL::K3DSceneComposer::ImageRsrcProcedure,
                            KovaraGL::K3DSceneComposer::Controller)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DRsrcImageRepeaterProc, KovaraGL::K3DRsrcSingleImageProc)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DRsrcImageBumpNormalProc, KovaraGL::K3DRsrcSingleImageProc)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DRsrc3DTextureBuilderProc, KovaraGL::K3DSceneComposer::ImageRsrcProcedure,
                              KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

const Desc kSourceParameter = {L"ref_image", K3DSceneComposer::typeCommand, 5, L"元画像", nullptr, 0, 0.0, 1.0};

// The order follows paramXRepeat and paramYRepeat, which start at 1 because the base class has
// already registered the source name.
const Desc kRepeaterParameters[] = {
    {L"x_repeat", K3DSceneComposer::typeInteger, 1, L"ｘ反復数", nullptr, 0, 0.0, 1.0},
    {L"y_repeat", K3DSceneComposer::typeInteger, 1, L"ｙ反復数", nullptr, 0, 0.0, 1.0},
};

const Desc kHeightParameter = {L"height", K3DSceneComposer::typeReal, 0x41, L"高度係数", nullptr, 0, 0.0, 5.0};

// These four entries match paramTexArray to paramRefCount, 0 to 3. The reference names follow them
// from paramFirstReference, so a new entry here also means moving that value.
const Desc kBuilderParameters[] = {
    {L"tex_array", K3DSceneComposer::typeBool, 1, L"テクスチャアレイ", L"テクスチャアレイとして扱います。", 0, 0.0,
     1.0},
    {L"mipmap", K3DSceneComposer::typeBool, 1, L"ミップマップ", L"ミップマップテクスチャにします。", 0, 0.0, 1.0},
    {L"compressed", K3DSceneComposer::typeBool, 1, L"圧縮テクスチャ化", L"圧縮テクスチャにします。", 0, 0.0, 1.0},
    {L"ref_count", K3DSceneComposer::typeInteger, 0x11, L"参照画像数", nullptr, 0, 0.0, 1.0},
};

// Keeps a repeat count between 1 and maxRepeat: 0 and -3 become 1, 100 becomes 32. The lower bound
// means the tiling loops run at least once in each direction.
int32_t ClampRepeat(int32_t n)
{
    return n < 1 ? 1 : (n > K3DRsrcImageRepeaterProc::maxRepeat ? K3DRsrcImageRepeaterProc::maxRepeat : n);
}

} // namespace

// Single-source procedures ---------------------------------------------------------------

K3DRsrcSingleImageProc::K3DRsrcSingleImageProc(const wchar_t *pwszTypeWord)
    : Controller(pwszTypeWord), m_pComposer(nullptr), m_bExecuted(false)
{
    // Runs before the derived constructors add theirs, which keeps the source name at index 0
    // (paramRefImage) in both derived procedures.
    AddParameter(kSourceParameter);
}

K3DRsrcSingleImageProc::~K3DRsrcSingleImageProc() = default;

void K3DRsrcSingleImageProc::AttachComposer(K3DSceneComposer *pComposer)
{
    m_pComposer = pComposer;
}

int K3DRsrcSingleImageProc::ReadXML(KSystem::KXMLDocument *pOptions)
{
    return k3dReadProcedureOptions(this, pOptions);
}

int K3DRsrcSingleImageProc::WriteXML(KSystem::KXMLDocument *pOptions)
{
    return k3dWriteProcedureOptions(this, GetTypeId(), pOptions);
}

int K3DRsrcSingleImageProc::CollectImages(K3DSceneComposer::ResourceAssets *pAssets,
                                          KSystem::KPointerArray<KGLImageBuffer> &images)
{
    // Having no assets or no source name is not an error here: the list stays as it was and the
    // answer is done. FindSource treats the same two cases as a failure, because Execute can't
    // work without an image.
    if (pAssets == nullptr || m_strSource.GetLength() == 0)
        return rsrcDone;
    return pAssets->CollectImageFrames(images, m_strSource.GetBuffer());
}

const wchar_t *K3DRsrcSingleImageProc::GetParameterString(int nIndex)
{
    return nIndex == paramRefImage ? ComposerText(m_strSource) : nullptr;
}

void K3DRsrcSingleImageProc::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    // A null text is stored as an empty name, which the other methods read as "no source".
    if (nIndex == paramRefImage)
        m_strSource = pwszText != nullptr ? pwszText : L"";
}

bool K3DRsrcSingleImageProc::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    // The index is tested first, so for any other parameter the option list is not touched.
    return nIndex == paramRefImage && k3dEnumerateImageAssetNames(m_pComposer, options);
}

int K3DRsrcSingleImageProc::FindSource(K3DSceneComposer::ResourceAssets *pAssets, KGLImageObject *&pImage)
{
    // Cleared before the first return, so the caller holds a null pointer for every answer other
    // than rsrcDone.
    pImage = nullptr;
    if (pAssets == nullptr || m_strSource.GetLength() == 0)
        return rsrcFailed;
    const wchar_t *pwszName = m_strSource.GetBuffer();
    K3DSceneComposer::ResourceContainer *pRecord = pAssets->FindRecord(pwszName);
    // Pending is tested before the image is asked for, so an unfinished source is reported as "try
    // again" and not as a failure. A name without a record doesn't fail at this point; GetImage
    // still gets to decide.
    if (pRecord != nullptr && pRecord->IsPending())
        return rsrcPending;
    pImage = pAssets->GetImage(pwszName);
    return pImage != nullptr ? rsrcDone : rsrcFailed;
}

// "image_rep" ----------------------------------------------------------------------------

K3DRsrcImageRepeaterProc::K3DRsrcImageRepeaterProc()
    : K3DRsrcSingleImageProc(L"image_rep"), m_nXRepeat(2), m_nYRepeat(2)
{
    for (const Desc &desc : kRepeaterParameters)
        AddParameter(desc);
}

K3DRsrcImageRepeaterProc::~K3DRsrcImageRepeaterProc() = default;

NSLObject *K3DRsrcImageRepeaterProc::CreateObject()
{
    // The class has two bases, and the cast fixes which one the NSLObject pointer is taken from.
    return static_cast<K3DSceneComposer::ResourceProcedure *>(new K3DRsrcImageRepeaterProc());
}

int32_t K3DRsrcImageRepeaterProc::GetParameterInteger(int nIndex)
{
    return nIndex == paramXRepeat ? m_nXRepeat : (nIndex == paramYRepeat ? m_nYRepeat : 0);
}

void K3DRsrcImageRepeaterProc::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramXRepeat)
        m_nXRepeat = ClampRepeat(n);
    else if (nIndex == paramYRepeat)
        m_nYRepeat = ClampRepeat(n);
}

// Copies the source into every tile of a new image, then re-points the source's buffer into that
// image. Because this changes the source, the size check and the creation of the image come first,
// where a failure still leaves the source alone.
int K3DRsrcImageRepeaterProc::Execute(NSLObject *&pObject, K3DSceneComposer::ResourceAssets *pAssets)
{
    // A second run would tile the view of the first result.
    if (m_bExecuted)
        return rsrcFailed;
    KGLImageObject *pSource = nullptr;
    const int nFound = FindSource(pAssets, pSource);
    if (nFound != rsrcDone)
        return nFound;
    KGLImageInfo info;
    if (pSource->GetImageInfo(&info) != 0)
        return rsrcFailed;
    // Widened before multiplying, so the size check sees the true product. With 32 repeats, a
    // width of 134217728 gives 4294967296, which would wrap to 0 in 32 bits.
    const int64_t nWidth = (int64_t)m_nXRepeat * info.width;
    const int64_t nHeight = (int64_t)m_nYRepeat * info.height;
    if (!k3dProcedureImageAllowed(nWidth, nHeight, 1))
        return rsrcFailed;
    KGLImage *pImage = new KGLImage;
    if (pImage == nullptr)
        return rsrcFailed;
    // An image object without a buffer counts as a failure too, since pResult is used below
    // without a further test.
    if (pImage->CreateImage((int32_t)nWidth, (int32_t)nHeight, info.format, info.depth, 0, 1, 0) != 0 ||
        pImage->GetImageBuffer() == nullptr)
    {
        delete pImage;
        return rsrcFailed;
    }
    // Must run before the source's buffer is re-pointed below; afterwards the source would read
    // from the image being filled. For a 64 by 32 source repeated 2 by 2, the tiles start at
    // (0,0), (64,0), (0,32) and (64,32).
    for (int32_t j = 0; j < m_nYRepeat; ++j)
        for (int32_t i = 0; i < m_nXRepeat; ++i)
            pImage->CopyImage(pSource, i * info.width, j * info.height, nullptr);
    KGLImageBuffer *pResult = pImage->GetImageBuffer();
    if (KGLImageBuffer *pSourceBuffer = pSource->GetImageBuffer())
    {
        // One tile at the origin, in the source's own size, so the source keeps its dimensions
        // while its pixels now come from the result.
        const KGLImageRect rect(0, 0, info.width, info.height);
        kglReferImageBuffer(pSourceBuffer, pResult, &rect);
        // The asset may have more buffers than the source's own. They are collected under the same
        // name and handed over together with the result.
        KSystem::KPointerArray<KGLImageBuffer> nested;
        pAssets->CollectImageFrames(nested, m_strSource.GetBuffer());
        K3DSceneComposer::ResourceAssets::ShareAtlasPixels(pResult, nested);
    }
    pObject = pImage;
    m_bExecuted = true;
    return rsrcDone;
}

// "bump_normal" --------------------------------------------------------------------------

K3DRsrcImageBumpNormalProc::K3DRsrcImageBumpNormalProc() : K3DRsrcSingleImageProc(L"bump_normal"), m_rHeight(1.0)
{
    AddParameter(kHeightParameter);
}

K3DRsrcImageBumpNormalProc::~K3DRsrcImageBumpNormalProc() = default;

NSLObject *K3DRsrcImageBumpNormalProc::CreateObject()
{
    return static_cast<K3DSceneComposer::ResourceProcedure *>(new K3DRsrcImageBumpNormalProc());
}

double K3DRsrcImageBumpNormalProc::GetParameterReal(int nIndex)
{
    return nIndex == paramHeight ? m_rHeight : 0.0;
}

void K3DRsrcImageBumpNormalProc::SetParameterReal(int nIndex, double r)
{
    // Stored as given, without the clamping that the repeat counts get, and narrowed to float only
    // when the map is made.
    if (nIndex == paramHeight)
        m_rHeight = r;
}

// Unlike the repeater it leaves the source unchanged, so the new image is its only effect.
int K3DRsrcImageBumpNormalProc::Execute(NSLObject *&pObject, K3DSceneComposer::ResourceAssets *pAssets)
{
    if (m_bExecuted)
        return rsrcFailed;
    KGLImageObject *pSource = nullptr;
    const int nFound = FindSource(pAssets, pSource);
    if (nFound != rsrcDone)
        return nFound;
    if (!k3dProcedureImageAllowed(pSource->GetWidth(), pSource->GetHeight(), 1))
        return rsrcFailed;
    KGLImage *pImage = new KGLImage;
    if (pImage == nullptr)
        return rsrcFailed;
    // A null return means the map could not be made. The image is still owned here at that point
    // and has to be deleted before leaving.
    if (k3dMakeNormalMapFromBump(pImage, pSource, (float)m_rHeight) == nullptr)
    {
        delete pImage;
        return rsrcFailed;
    }
    pObject = pImage;
    m_bExecuted = true;
    return rsrcDone;
}

// "texture3d_builder" --------------------------------------------------------------------

K3DRsrc3DTextureBuilderProc::K3DRsrc3DTextureBuilderProc()
    : Controller(L"texture3d_builder"), m_pComposer(nullptr), m_bTexArray(false), m_bMipmap(true), m_bCompressed(true),
      m_bExecuted(false), m_references(paramFirstReference)
{
    for (const Desc &desc : kBuilderParameters)
        AddParameter(desc);
    // Comes after the fixed descriptors, because the references take the indices from
    // paramFirstReference on. The list starts with one reference, so there is a name to fill in at
    // once.
    m_references.SetCount(1, m_descriptors, m_sequencers);
}

K3DRsrc3DTextureBuilderProc::~K3DRsrc3DTextureBuilderProc() = default;

NSLObject *K3DRsrc3DTextureBuilderProc::CreateObject()
{
    return static_cast<K3DSceneComposer::ResourceProcedure *>(new K3DRsrc3DTextureBuilderProc());
}

void K3DRsrc3DTextureBuilderProc::AttachComposer(K3DSceneComposer *pComposer)
{
    m_pComposer = pComposer;
}

int K3DRsrc3DTextureBuilderProc::ReadXML(KSystem::KXMLDocument *pOptions)
{
    return k3dReadProcedureOptions(this, pOptions);
}

int K3DRsrc3DTextureBuilderProc::WriteXML(KSystem::KXMLDocument *pOptions)
{
    return k3dWriteProcedureOptions(this, GetTypeId(), pOptions);
}

int K3DRsrc3DTextureBuilderProc::CollectImages(K3DSceneComposer::ResourceAssets *,
                                               KSystem::KPointerArray<KGLImageBuffer> &)
{
    return rsrcDone;
}

int32_t K3DRsrc3DTextureBuilderProc::GetParameterInteger(int nIndex)
{
    return nIndex == paramRefCount ? m_references.GetCount() : 0;
}

void K3DRsrc3DTextureBuilderProc::SetParameterInteger(int nIndex, int32_t n)
{
    // The descriptor and sequencer arrays go along so that the parameter list grows or shrinks
    // with the number of references.
    if (nIndex == paramRefCount)
        m_references.SetCount(n, m_descriptors, m_sequencers);
}

bool K3DRsrc3DTextureBuilderProc::GetParameterBool(int nIndex)
{
    switch (nIndex)
    {
    case paramTexArray:
        return m_bTexArray;
    case paramMipmap:
        return m_bMipmap;
    case paramCompressed:
        return m_bCompressed;
    default:
        return false;
    }
}

void K3DRsrc3DTextureBuilderProc::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramTexArray)
        m_bTexArray = f;
    else if (nIndex == paramMipmap)
        m_bMipmap = f;
    else if (nIndex == paramCompressed)
        m_bCompressed = f;
}

const wchar_t *K3DRsrc3DTextureBuilderProc::GetParameterString(int nIndex)
{
    // The full parameter index is passed on, not an offset from the first reference: the list was
    // given paramFirstReference when it was constructed.
    return m_references.GetValue(nIndex);
}

void K3DRsrc3DTextureBuilderProc::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    m_references.SetValue(nIndex, pwszText);
}

bool K3DRsrc3DTextureBuilderProc::GetParameterOptions(int, KSystem::KObjectArray<KSystem::KString> &options)
{
    // The index is ignored, so image names are offered whichever parameter is asked about.
    return k3dEnumerateImageAssetNames(m_pComposer, options);
}

uint64_t K3DRsrc3DTextureBuilderProc::GetResultFlags() const
{
    // Exactly one of the array and 3D flags is set, and mipmap and compression are added
    // independently. With the constructor's defaults the result is a tiled, compressed 3D texture
    // with mipmaps.
    uint64_t nFlags = bufferSampleTiling | (m_bTexArray ? bufferTextureArray : bufferTexture3D);
    if (m_bMipmap)
        nFlags |= bufferForMipmapTexture;
    if (m_bCompressed)
        nFlags |= bufferCompressedTexture;
    return nFlags;
}

int K3DRsrc3DTextureBuilderProc::Execute(NSLObject *&pObject, K3DSceneComposer::ResourceAssets *pAssets)
{
    if (m_bExecuted)
        return rsrcFailed;
    K3DRsrcSources sources;
    // Only pending is singled out. After any other answer, the number of buffers gathered decides
    // what happens.
    if (m_references.GatherSources(pAssets, sources) == rsrcPending)
        return rsrcPending;
    const uint32_t nCount = sources.m_buffers.GetLength();
    KGLImageObject *pImage = nullptr;
    // With no source at all the procedure still succeeds, with a single 16 by 16 image that has
    // none of the result flags.
    if (nCount == 0)
        pImage = k3dCreateProcedureImage(16, 16, 0, 1, 0);
    else
    {
        // All slices share one size, so width and height are maximised separately: sources of 64
        // by 32 and 32 by 128 give slices of 64 by 128.
        int32_t nWidth = 0;
        int32_t nHeight = 0;
        for (uint32_t k = 0; k < nCount; ++k)
        {
            const KGLImageBuffer *pBuffer = sources.m_buffers.GetAt(k);
            nWidth = pBuffer->width > nWidth ? pBuffer->width : nWidth;
            nHeight = pBuffer->height > nHeight ? pBuffer->height : nHeight;
        }
        pImage = k3dCreateProcedureImage(nWidth, nHeight, GetResultFlags(), nCount, 1000);
        // The image is created first, so if that fails the sources are not normalised at all. The
        // count is compared again because one slice was made for each buffer, and the loop below
        // pairs them by index.
        if (pImage != nullptr && (sources.NormalizeImages() != rsrcDone || sources.m_buffers.GetLength() != nCount))
        {
            delete pImage;
            return rsrcFailed;
        }
        for (uint32_t k = 0; pImage != nullptr && k < nCount; ++k)
        {
            // Selecting the frame makes GetImageBuffer return slice k. Without this call every
            // source would land in the same slice.
            pImage->SelectFrame((int32_t)k, 0);
            if (KGLImageBuffer *pSlice = pImage->GetImageBuffer())
                kglConvertImageBuffer(pSlice, sources.m_buffers.GetAt(k), 0, 0, nullptr);
        }
        if (pImage != nullptr)
            pImage->SelectFrame(0, 0);
    }
    if (pImage == nullptr)
        return rsrcFailed;
    pObject = pImage;
    m_bExecuted = true;
    return rsrcDone;
}

} // namespace KovaraGL
