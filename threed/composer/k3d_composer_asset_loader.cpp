// The document's "assets" element: each entry is read, its file opened
// through OpenAssetFile and loaded by the loader of its kind word, and the
// object stored in the asset tree under the entry's id.  Records made by
// resource procedures are run once after the entries and then in up to ten
// rounds while some still wait for others.
#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_smart_object.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/composer/k3d_scene_composer.h"
#include "threed/formats/k3d_model_format_table.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace KovaraGL {

namespace {

typedef KSystem::KXMLDocument::EnumEntry OptionName;

const OptionName s_textureFlags[] = {
    {L"mipmap", 0x20}, {L"3d_texture", 0x1000}, {L"compressed", 0x800}, {L"tiling", 0x20000}, {nullptr, 0},
};
const OptionName s_normalizeFlags[] = {
    {L"merge_animation", 0x1},
    {L"straight_pixel", 0x10},
    {L"no_dithering", 0x10000},
    {nullptr, 0},
};
const OptionName s_imageFormats[] = {
    {L"argb", 0x4000001},           {L"rgb", 0x1}, {L"grayscale", 0x2}, {L"s3tc_dxt1_rgb", 0x1103},
    {L"s3tc_dxt1_rgba", 0x4001103}, {nullptr, 0},
};

const uint32_t formatFlagS3TC = 0x1000;
const uint64_t textureFlagMipmap = 0x20;
// Sizes a document may ask the format conversion for.
const int64_t maxImageOptionSize = 16384;
const int64_t maxImageOptionBytes = (int64_t)1 << 31;

// The text after the last "." of the path (all of it without one).
KSystem::KString ExtensionOf(const wchar_t *pwszPath)
{
    std::wstring text(pwszPath != nullptr ? pwszPath : L"");
    const size_t dot = text.rfind(L'.');
    return KSystem::KString(dot == std::wstring::npos ? text.c_str() : text.c_str() + dot + 1);
}

// The model format table's MIME type of the path's extension, or null.
const wchar_t *ModelMimeTypeOf(const wchar_t *pwszPath)
{
    const int32_t nIndex = k3dFindModelFormatByExtension(ExtensionOf(pwszPath).GetTerminatedText());
    for (const K3DModelFormatEntry &entry : k3dModelFormatTable)
        if (nIndex >= 0 && entry.nLoaderIndex == nIndex)
            return entry.pwszMIMEType;
    return nullptr;
}

std::wstring Message(const wchar_t *pwszHead, const wchar_t *pwszText)
{
    return std::wstring(pwszHead != nullptr ? pwszHead : L"") + pwszText;
}

const wchar_t *const s_failedToOpen = L" : 開けませんでした";
const wchar_t *const s_failedToRead = L" : 読み込みに失敗しました";
const wchar_t *const s_unknownKind = L" : 未定義のアセット種別です";

// The options of an image asset; missing attributes keep 0.
struct ImageOptions
{
    uint64_t m_textureFlags = 0;
    int m_normalizeFlags = 0;
    uint32_t m_format = 0;
    int64_t m_depth = 0;
    int64_t m_width = 0;
    int64_t m_height = 0;
    uint32_t m_backColor = 0;

    void Read(KSystem::KXMLDocument *pOptions)
    {
        if (pOptions == nullptr)
            return;
        m_textureFlags = (uint64_t)pOptions->GetAttrFlags(L"texture_flags", s_textureFlags, 0);
        m_normalizeFlags = (int)pOptions->GetAttrFlags(L"normalize_flags", s_normalizeFlags, 0);
        m_format = (uint32_t)pOptions->GetAttrEnum(L"format", s_imageFormats, 0);
        m_depth = pOptions->GetAttrInteger(L"depth", 0);
        m_width = pOptions->GetAttrInteger(L"width", 0);
        m_height = pOptions->GetAttrInteger(L"height", 0);
        m_backColor = (uint32_t)pOptions->GetAttrHexInteger(L"back_color", 0);
    }

    // 0 keeps the image's own value; anything else must be a size the
    // conversion can allocate.
    bool HasSaneSizes() const
    {
        for (int64_t n : {m_depth, m_width, m_height})
            if (n < 0 || n > maxImageOptionSize)
                return false;
        return m_width * m_height * 4 <= maxImageOptionBytes;
    }
};

// Whether a window's render context takes compressed textures.  No
// window's context is asked yet: compressed formats are dropped at load.
bool IsCompressedTextureAvailable()
{
    return false;
}

} // namespace

// Reading -------------------------------------------------------------------------------

int K3DSceneComposer::ReadAssetsXML(ResourceAssets *pContainer, KSystem::KXMLDocument *pElement,
                                    const wchar_t *pwszBasePath)
{
    if (pContainer == nullptr || pElement == nullptr)
        return 1;
    int nResult = 0;
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        if (pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement)
            continue;
        const int nRead = ReadAssetXML(pContainer, pChild, pwszBasePath);
        if (nRead != 0)
            nResult = nRead;
    }
    RunPendingProcedures(pContainer);
    return nResult;
}

void K3DSceneComposer::RunPendingProcedures(ResourceAssets *pContainer)
{
    // Running a procedure may add or replace records, so the waiting list
    // holds ids and looks each record up again.
    std::vector<KSystem::KString> waiting;
    for (uint32_t i = 0; i < pContainer->GetRecordCount(); ++i)
    {
        ResourceContainer *pRecord = pContainer->GetRecordAt(i);
        if (pRecord != nullptr && pRecord->IsPending())
            waiting.emplace_back(pContainer->GetRecordIdAt(i));
    }
    std::vector<KSystem::KString> still;
    for (const KSystem::KString &strId : waiting)
    {
        ResourceContainer *pRecord = pContainer->FindRecord(strId.GetBuffer());
        if (pRecord != nullptr && !pRecord->RunProcedure(pContainer))
            still.push_back(strId);
    }
    for (int nRound = 0; nRound < 10 && !still.empty(); ++nRound)
    {
        pContainer->GetMaterialLibrary().ResolveTextures(&pContainer->GetTextureLibrary());
        std::vector<KSystem::KString> next;
        for (const KSystem::KString &strId : still)
        {
            ResourceContainer *pRecord = pContainer->FindRecord(strId.GetBuffer());
            if (pRecord != nullptr && pRecord->IsPending() && !pRecord->RunProcedure(pContainer))
                next.push_back(strId);
        }
        still.swap(next);
    }
    pContainer->GetMaterialLibrary().ResolveTextures(&pContainer->GetTextureLibrary());
}

int K3DSceneComposer::ReadAssetXML(ResourceAssets *pContainer, KSystem::KXMLDocument *pElement,
                                   const wchar_t *pwszBasePath)
{
    const KSystem::KString strId = pElement->GetAttrString(L"id", L"");
    const KSystem::KString strSource = pElement->GetAttrString(L"src", L"");
    KSystem::KString strFull = m_strAssetsBaseDir.OffsetFilePath(strSource);
    KSystem::KString strFolder = KSystem::KString(pwszBasePath != nullptr ? pwszBasePath : L"")
                                     .OffsetFilePath(pElement->GetAttrString(L"path", L""));
    KSystem::KXMLDocument *pOptions = pElement->GetChild(L"options");
    NSLObject *pObject = nullptr;
    if (strSource.GetLength() != 0)
    {
        strFull.NormalizeFilePath();
        pObject = LoadAssetObject(pContainer, pElement->GetTag().GetBuffer(), strId.GetBuffer(), strSource.GetBuffer(),
                                  pOptions);
    }
    else
        strFull.SetString(L"");
    return AddAssetRecord(pContainer, strId.GetBuffer(), pObject, pElement->GetTag().GetBuffer(), strFull.GetBuffer(),
                          strFolder.GetBuffer(), pOptions);
}

NSLObject *K3DSceneComposer::LoadAssetObject(ResourceAssets *pContainer, const wchar_t *pwszKind, const wchar_t *pwszId,
                                             const wchar_t *pwszSource, KSystem::KXMLDocument *pOptions)
{
    if (pwszSource == nullptr || *pwszSource == 0)
        return nullptr;
    switch (ResourceContainer::KindIndexOf(pwszKind))
    {
    case 0: // folder
        return nullptr;
    case 1:
        return LoadImageAsset(pContainer, pwszKind, pwszSource, pOptions);
    case 4:
        return LoadModelAsset(pContainer, pwszKind, pwszSource, pOptions);
    case 11:
        return LoadBinaryAsset(pContainer, pwszKind, pwszSource, pOptions);
    case -1:
        return LoadUnknownAsset(pContainer, pwszKind, pwszSource, pOptions);
    default:
        // Kinds whose loaders this build does not carry yet keep a record
        // without object.
        (void)pwszId;
        return nullptr;
    }
}

int K3DSceneComposer::AddAssetRecord(ResourceAssets *pContainer, const wchar_t *pwszId, NSLObject *pObject,
                                     const wchar_t *pwszKind, const wchar_t *pwszSource, const wchar_t *pwszFolder,
                                     KSystem::KXMLDocument *pOptions)
{
    if (pContainer->AddRecord(pwszId, pObject, pwszKind, pwszSource, pwszFolder, pOptions) != 0)
        return 1;
    if (pOptions == nullptr || m_pManager == nullptr)
        return 0;
    ResourceContainer *pRecord = pContainer->FindRecord(pwszId);
    const KSystem::KString strProcedure = pOptions->GetAttrString(L"proc_id", L"");
    if (pRecord == nullptr || strProcedure.GetLength() == 0)
        return 0;
    if (ResourceProcedure *pProcedure = m_pManager->CreateResourceProcedure(strProcedure.GetBuffer()))
    {
        pProcedure->AttachComposer(this);
        pProcedure->ReadXML(pOptions);
        pRecord->SetProcedure(pProcedure);
    }
    return 0;
}

NSLObject *K3DSceneComposer::LoadAndAddAsset(ResourceAssets *pContainer, const wchar_t *pwszKind, const wchar_t *pwszId,
                                             const wchar_t *pwszSource, const wchar_t *pwszFolder,
                                             KSystem::KXMLDocument *pOptions)
{
    NSLObject *pObject = LoadAssetObject(pContainer, pwszKind, pwszId, pwszSource, pOptions);
    AddAssetRecord(pContainer, pwszId, pObject, pwszKind, pwszSource, pwszFolder, pOptions);
    return pObject;
}

int K3DSceneComposer::AddAsset(const wchar_t *pwszId, NSLObject *pObject, const wchar_t *pwszKind,
                               const wchar_t *pwszSource, const wchar_t *pwszFolder, KSystem::KXMLDocument *pOptions)
{
    return AddAssetRecord(m_pAssets, pwszId, pObject, pwszKind, pwszSource, pwszFolder, pOptions);
}

// Loaders -------------------------------------------------------------------------------

KSystem::KFileInterface *K3DSceneComposer::OpenAssetOrReport(const wchar_t *pwszSource)
{
    KSystem::KFileInterface *pFile = OpenAssetFile(pwszSource);
    if (pFile == nullptr)
        ReportError(Message(pwszSource, s_failedToOpen).c_str(), nullptr, 0, nullptr);
    return pFile;
}

NSLObject *K3DSceneComposer::LoadModelAsset(ResourceAssets *, const wchar_t *, const wchar_t *pwszSource,
                                            KSystem::KXMLDocument *)
{
    std::unique_ptr<KSystem::KFileInterface> file(OpenAssetOrReport(pwszSource));
    if (!file)
        return nullptr;
    // The format table picks the loader by the file's extension; others go
    // to the standard binary loader.
    std::unique_ptr<K3DModelBuffer> model(new K3DModelBuffer);
    if (model->LoadModel(file.get(), ModelMimeTypeOf(pwszSource)) != 0)
    {
        ReportError(Message(pwszSource, s_failedToRead).c_str(), nullptr, 0, nullptr);
        return nullptr;
    }
    return static_cast<K3DRenderBufferInterface *>(model.release());
}

NSLObject *K3DSceneComposer::LoadImageAsset(ResourceAssets *, const wchar_t *, const wchar_t *pwszSource,
                                            KSystem::KXMLDocument *pOptions)
{
    ImageOptions options;
    options.Read(pOptions);
    std::unique_ptr<KSystem::KFileInterface> file(OpenAssetOrReport(pwszSource));
    if (!file)
        return nullptr;
    std::unique_ptr<KGLImage> image(new KGLImage);
    bool fDecoded = false;
    if (KGLImageDecoderInterface *pDecoder =
            KGLImageDecoderManager::GetDecoderForExtension(ExtensionOf(pwszSource).GetTerminatedText()))
    {
        fDecoded = pDecoder->DecodeImage(image.get(), file.get(), 0) == 0;
        if (!fDecoded)
            file->Seek(0, KSystem::KFileInterface::seekBegin);
    }
    if (!fDecoded && image->ReadImage(file.get(), nullptr) != 0)
    {
        ReportError(Message(pwszSource, s_failedToRead).c_str(), nullptr, 0, nullptr);
        return nullptr;
    }
    file.reset();

    uint32_t format = options.m_format;
    if ((format & formatFlagS3TC) != 0 && !IsCompressedTextureAvailable())
        format = 0;
    if (options.HasSaneSizes())
        image->NormalizeFormat(format, (uint32_t)options.m_depth, options.m_normalizeFlags, (uint32_t)options.m_width,
                               (uint32_t)options.m_height);
    else
        ReportError(Message(pwszSource, s_failedToRead).c_str(), nullptr, 0, nullptr);
    KGLImageInfo info;
    if (options.m_backColor != 0 && image->GetImageInfo(&info) == 0 && (info.format & formatFlagAlpha) != 0)
        image->FillBackColor(options.m_backColor);
    image->NormalizeToTexture(options.m_textureFlags);
    if ((options.m_textureFlags & textureFlagMipmap) != 0)
        image->NormalizeToMipmapTexture(0);
    return image.release();
}

NSLObject *K3DSceneComposer::LoadBinaryAsset(ResourceAssets *, const wchar_t *, const wchar_t *pwszSource,
                                             KSystem::KXMLDocument *)
{
    std::unique_ptr<KSystem::KFileInterface> file(OpenAssetOrReport(pwszSource));
    if (!file)
        return nullptr;
    KSystem::KByteBuffer *pBuffer = new KSystem::KByteBuffer;
    pBuffer->ReadFromFile(*file, -1);
    return static_cast<KSystem::KFileOpener *>(pBuffer);
}

NSLObject *K3DSceneComposer::LoadUnknownAsset(ResourceAssets *, const wchar_t *pwszKind, const wchar_t *,
                                              KSystem::KXMLDocument *)
{
    ReportError(Message(pwszKind, s_unknownKind).c_str(), nullptr, 0, nullptr);
    return nullptr;
}

} // namespace KovaraGL
