// The document's "assets" element: each entry is read, its file opened
// through OpenAssetFile and loaded by the loader of its kind word, and the
// object stored in the asset tree under the entry's id.  Records made by
// resource procedures are run once after the entries and then in up to ten
// rounds while some still wait for others.
#include "common/calvoria/cgl_module_manager.h"
#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_smart_object.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaragl/media/kgl_media_player.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaraglx/sprite/kglx_basic_form_parser.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_user_shader.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/composer/k3d_scene_composer.h"
#include "threed/formats/k3d_model_format_table.h"
#include "threed/model/k3d_material_library.h"
#include "velnor/vn_context.h"
#include "win32/kovara/ksys_critical_section.h"
#include "velnor/vn_virtual_machine.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace KovaraGL {

namespace {

// Turns asset entries into objects and records them in a ResourceAssets tree. ReadAssetsXML passes
// each element to ReadAssetXML, which has LoadAssetObject choose a loader by kind and then stores
// the result through AddAssetRecord, even when it is null. Loaders report their failures through
// ReportError and return null, so one bad file does not stop the rest. Procedures named in the
// options are attached while the entries are read and run only after the last one. The option
// tables serve both the readers and the option writers, so a word or value changed there affects
// loading and saving alike.
typedef KSystem::KXMLDocument::EnumEntry OptionName;

// Words and bits for one flags attribute; the null name ends the table. The mipmap bit has to
// equal textureFlagMipmap, which LoadImageAsset tests.
const OptionName s_textureFlags[] = {
    {L"mipmap", 0x20}, {L"3d_texture", 0x1000}, {L"compressed", 0x800}, {L"tiling", 0x20000}, {nullptr, 0},
};
const OptionName s_normalizeFlags[] = {
    {L"merge_animation", 0x1},
    {L"straight_pixel", 0x10},
    {L"no_dithering", 0x10000},
    {nullptr, 0},
};
// Both s3tc values contain formatFlagS3TC (0x1103 & 0x1000 is 0x1000), and LoadImageAsset
// recognises a compressed format by that bit alone.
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
    // A null path is treated as empty text. Only the last dot counts, so "model.tar.gz" gives
    // "gz".
    std::wstring text(pwszPath != nullptr ? pwszPath : L"");
    const size_t dot = text.rfind(L'.');
    return KSystem::KString(dot == std::wstring::npos ? text.c_str() : text.c_str() + dot + 1);
}

// The model format table's MIME type of the path's extension, or null.
const wchar_t *ModelMimeTypeOf(const wchar_t *pwszPath)
{
    // The lookup gives a loader index, and the first table entry with that index supplies the MIME
    // type. A negative index means no match, and the test inside the loop keeps it from matching
    // an entry.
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

// Each text starts with a separator because Message puts the source path or the kind word in front
// of it.
const wchar_t *const s_failedToOpen = L" : 開けませんでした";
const wchar_t *const s_failedToRead = L" : 読み込みに失敗しました";
const wchar_t *const s_unknownKind = L" : 未定義のアセット種別です";
const wchar_t *const s_noLibraryTag = L" : <library> タグが見つかりません";
const wchar_t *const s_noMaterialsTag = L" : <materials> タグが見つかりません";
const wchar_t *const s_noShaderTag = L" : <shader> タグが見つかりません";
const wchar_t *const s_untrustedCode = L" : 信頼されていない文書のコードは読み込みません";

const OptionName s_audioLoadModes[] = {
    {L"static", 1},
    {L"auto_static", 2},
    {L"dynamic", 3},
    {nullptr, 0},
};
// Not interchangeable with the audio table: "dynamic" is 4 here and 3 there, so each player kind
// must be read and written with its own table.
const OptionName s_movieLoadModes[] = {
    {L"static", 1},
    {L"auto_static", 2},
    {L"dynamic", 4},
    {nullptr, 0},
};

// The load mode and volume line of a sound or movie asset.
struct PlayerOptions
{
    int64_t m_nLoadMode;
    int64_t m_nVolumeLine;

    // The mode and line passed in are the defaults of the asset kind. They stand when there are no
    // options at all and also serve as the fallback for each missing attribute.
    PlayerOptions(KSystem::KXMLDocument *pOptions, const OptionName *pModes, int64_t nMode, int64_t nLine)
        : m_nLoadMode(nMode), m_nVolumeLine(nLine)
    {
        if (pOptions == nullptr)
            return;
        m_nLoadMode = pOptions->GetAttrEnum(L"load", pModes, nMode);
        m_nVolumeLine = pOptions->GetAttrInteger(L"volume_line", nLine);
    }
};

// The name a player opens by when the file itself does not open: the
// plain file's own path, else the source as written.
KSystem::KString OpenNameOf(KSystem::KFileInterface *pFile, const wchar_t *pwszSource)
{
    // Only a KFile has a path of its own to open again; for another kind of file the source text
    // is the only name left.
    if (auto *pPlain = KSystem::TypedCast<KSystem::KFile>(pFile))
        return pPlain->GetFilePath();
    return KSystem::KString(pwszSource);
}

// Whether a shader element gave any program piece (inline text or a path).
bool HasPiece(const KSystem::KString &strSrc, const KSystem::KArray<char> &text)
{
    // Inline text may consist of a terminator alone, so the first character is tested as well as
    // the length.
    return strSrc.GetLength() != 0 || (text.GetLength() != 0 && text.GetBuffer()[0] != 0);
}

bool HasProgram(const K3DRenderDevice::ShaderDescriptor &shader)
{
    return HasPiece(shader.m_strLightingSrc, shader.m_lightingText) ||
           HasPiece(shader.m_strVertexSrc, shader.m_vertexText) ||
           HasPiece(shader.m_strFragmentSrc, shader.m_fragmentText) ||
           HasPiece(shader.m_strGeometrySrc, shader.m_geometryText);
}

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

    // Without an options element every field keeps its 0, which later means no flags, no format or
    // size change and no background fill.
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
        // Depth, width and height share one range, 0 to 16384. The check also has to come before
        // the casts to uint32_t in LoadImageAsset, where a negative number would turn into a huge
        // one.
        for (int64_t n : {m_depth, m_width, m_height})
            if (n < 0 || n > maxImageOptionSize)
                return false;
        // Four bytes are counted per pixel. The range check above keeps the 64-bit product from
        // overflowing: 16384 * 16384 * 4 is 1073741824.
        return m_width * m_height * 4 <= maxImageOptionBytes;
    }
};

// Whether the render device of some open window takes compressed
// textures.  The registry is walked under the engine-wide section; the
// capability query only reads what the device found when it was made.
bool IsCompressedTextureAvailable()
{
    bool fAvailable = false;
    KSystem::LockGlobalCriticalSection();
    for (KGLAbstractWindow *pWindow = g_pFirstWindow; pWindow != nullptr && !fAvailable;
         pWindow = pWindow->GetNextRegisteredWindow())
    {
        K3DRenderDevice *pDevice = pWindow->GetRenderDevice();
        K3DRenderDevice::Capabilities capabilities{};
        // A window without a render device, or whose query fails, counts as not supporting it; the
        // loop ends at the first window that does.
        fAvailable = pDevice != nullptr && pDevice->GetCapabilities(capabilities) == 0 &&
                     (capabilities.featureFlags & K3DRenderDevice::featureS3TC) != 0;
    }
    KSystem::UnlockGlobalCriticalSection();
    return fAvailable;
}

} // namespace

// Reading -------------------------------------------------------------------------------

int K3DSceneComposer::ReadAssetsXML(ResourceAssets *pContainer, KSystem::KXMLDocument *pElement,
                                    const wchar_t *pwszBasePath)
{
    // The result is the last non-zero code of an entry, so the codes 0, 1, 0 give 1 and the third
    // entry is still read. A file that fails to load does not count here, because its record is
    // still added.
    if (pContainer == nullptr || pElement == nullptr)
        return 1;
    int nResult = 0;
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        // Nodes that are not elements, such as text between the entries, are skipped.
        if (pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement)
            continue;
        const int nRead = ReadAssetXML(pContainer, pChild, pwszBasePath);
        if (nRead != 0)
            nResult = nRead;
    }
    // Running the procedures after the loop lets one depend on an asset listed further down the
    // document.
    RunPendingProcedures(pContainer);
    return nResult;
}

void K3DSceneComposer::RunPendingProcedures(ResourceAssets *pContainer)
{
    // Running a procedure may add or replace records, so the waiting list
    // holds ids and looks each record up again.
    std::vector<KSystem::KString> waiting;
    // The first pass covers records pending at this moment. RunProcedure answers false while a
    // procedure still has to wait, and only those ids go on to the rounds below.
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
    // The rounds settle chains listed in the wrong order. If A needs B and B needs C, the first
    // pass finishes C, the first round B and the second A. The limit of ten ends the loop when
    // procedures wait for each other; what still waits then stays pending without a report.
    for (int nRound = 0; nRound < 10 && !still.empty(); ++nRound)
    {
        // Textures produced by the previous pass are bound to the materials before procedures that
        // may need them are tried again.
        pContainer->GetMaterialLibrary().ResolveTextures(&pContainer->GetTextureLibrary());
        std::vector<KSystem::KString> next;
        for (const KSystem::KString &strId : still)
        {
            ResourceContainer *pRecord = pContainer->FindRecord(strId.GetBuffer());
            // A record that has gone, or that stopped pending since the last round, drops out of
            // the list here.
            if (pRecord != nullptr && pRecord->IsPending() && !pRecord->RunProcedure(pContainer))
                next.push_back(strId);
        }
        still.swap(next);
    }
    // Covers textures made in the last round, and those of the first pass when no round was
    // needed.
    pContainer->GetMaterialLibrary().ResolveTextures(&pContainer->GetTextureLibrary());
}

int K3DSceneComposer::ReadAssetXML(ResourceAssets *pContainer, KSystem::KXMLDocument *pElement,
                                   const wchar_t *pwszBasePath)
{
    // Two paths are formed: strFull joins the assets base directory with the source and goes into
    // the record, while strFolder joins the document's base path with the "path" attribute and
    // gives the place in the tree.
    const KSystem::KString strId = pElement->GetAttrString(L"id", L"");
    const KSystem::KString strSource = pElement->GetAttrString(L"src", L"");
    KSystem::KString strFull = m_strAssetsBaseDir.OffsetFilePath(strSource);
    KSystem::KString strFolder = KSystem::KString(pwszBasePath != nullptr ? pwszBasePath : L"")
                                     .OffsetFilePath(pElement->GetAttrString(L"path", L""));
    KSystem::KXMLDocument *pOptions = pElement->GetChild(L"options");
    NSLObject *pObject = nullptr;
    // An entry without a source loads nothing but still gets a record, with an empty source path;
    // folders are entered this way.
    if (strSource.GetLength() != 0)
    {
        strFull.NormalizeFilePath();
        // The loader receives the source as written, not strFull, because the loaders pass it to
        // OpenAssetFile themselves.
        pObject = LoadAssetObject(pContainer, pElement->GetTag().GetBuffer(), strId.GetBuffer(), strSource.GetBuffer(),
                                  pOptions);
    }
    else
        strFull.SetString(L"");
    // A null object is recorded too, so the id, kind and options of a failed asset stay in the
    // tree.
    return AddAssetRecord(pContainer, strId.GetBuffer(), pObject, pElement->GetTag().GetBuffer(), strFull.GetBuffer(),
                          strFolder.GetBuffer(), pOptions);
}

NSLObject *K3DSceneComposer::LoadAssetObject(ResourceAssets *pContainer, const wchar_t *pwszKind, const wchar_t *pwszId,
                                             const wchar_t *pwszSource, KSystem::KXMLDocument *pOptions)
{
    if (pwszSource == nullptr || *pwszSource == 0)
        return nullptr;
    // The case numbers have to follow the order used by KindIndexOf. ReloadScriptAssets also
    // relies on 9 being the script kind.
    switch (ResourceContainer::KindIndexOf(pwszKind))
    {
    case 0: // folder
        return nullptr;
    case 1:
        return LoadImageAsset(pContainer, pwszKind, pwszSource, pOptions);
    case 2:
        return LoadAudioAsset(pContainer, pwszKind, pwszSource, pOptions);
    case 3:
        return LoadMovieAsset(pContainer, pwszKind, pwszSource, pOptions);
    case 4:
        return LoadModelAsset(pContainer, pwszKind, pwszSource, pOptions);
    case 5:
        return LoadPoseLibraryAsset(pContainer, pwszKind, pwszSource, pOptions);
    case 6:
        return LoadMaterialLibraryAsset(pContainer, pwszKind, pwszSource, pOptions);
    case 7:
        // The shader loader is the only one that gets the id, as it names the UserShader it makes.
        return LoadShaderAsset(pContainer, pwszKind, pwszId, pwszSource, pOptions);
    case 8:
        return LoadBasicFormAsset(pContainer, pwszKind, pwszSource, pOptions);
    case 9:
        return LoadVelnorScriptAsset(pContainer, pwszKind, pwszSource, pOptions);
    case 10:
        return LoadCalvoriaModuleAsset(pContainer, pwszKind, pwszSource, pOptions);
    case 11:
        return LoadBinaryAsset(pContainer, pwszKind, pwszSource, pOptions);
    // Reached for a kind word whose index is outside 0 to 11; the word itself goes into the
    // report.
    default:
        return LoadUnknownAsset(pContainer, pwszKind, pwszSource, pOptions);
    }
}

int K3DSceneComposer::AddAssetRecord(ResourceAssets *pContainer, const wchar_t *pwszId, NSLObject *pObject,
                                     const wchar_t *pwszKind, const wchar_t *pwszSource, const wchar_t *pwszFolder,
                                     KSystem::KXMLDocument *pOptions)
{
    // Gives 1 only when the container refuses the record. A missing manager, an absent "proc_id"
    // or a procedure the manager cannot create still answers 0, and the record then simply has no
    // procedure.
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
        // The procedure has its composer before it reads the options, and the record receives it
        // fully read. It is not run here; in the document path RunPendingProcedures does that
        // later.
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
    // The source goes into the record as given, without the base directory that ReadAssetXML puts
    // in front.
    AddAssetRecord(pContainer, pwszId, pObject, pwszKind, pwszSource, pwszFolder, pOptions);
    return pObject;
}

int K3DSceneComposer::AddAsset(const wchar_t *pwszId, NSLObject *pObject, const wchar_t *pwszKind,
                               const wchar_t *pwszSource, const wchar_t *pwszFolder, KSystem::KXMLDocument *pOptions)
{
    // Adds to the composer's own asset tree; a "proc_id" in the options attaches a procedure here
    // as well.
    return AddAssetRecord(m_pAssets, pwszId, pObject, pwszKind, pwszSource, pwszFolder, pOptions);
}

int K3DSceneComposer::AddProcedureAsset(const wchar_t *pwszId, ResourceProcedure *pProcedure, const wchar_t *pwszKind,
                                        const wchar_t *pwszSource, KSystem::KXMLDocument *pOptions)
{
    // Ownership is taken at once, so the procedure is freed on both early returns below. It passes
    // to the record only with the release in SetProcedure.
    std::unique_ptr<ResourceProcedure> procedure(pProcedure);
    if (m_pAssets->AddRecord(pwszId, nullptr, pwszKind, pwszSource, L"", pOptions) != 0)
        return 1;
    ResourceContainer *pRecord = m_pAssets->FindRecord(pwszId);
    if (pRecord == nullptr)
        return 1;
    if (procedure)
    {
        procedure->AttachComposer(this);
        if (pOptions != nullptr)
            procedure->ReadXML(pOptions);
        pRecord->SetProcedure(procedure.release());
    }
    // Unlike a procedure read from a document, this one is tried immediately. The answer stays 0
    // even when it has to wait.
    pRecord->RunProcedure(m_pAssets);
    return 0;
}

int K3DSceneComposer::ReadAssetsFile(ResourceAssets *pContainer, const wchar_t *pwszPath)
{
    std::unique_ptr<KSystem::KFileInterface> file(OpenAssetFile(pwszPath));
    if (!file || pContainer == nullptr)
        return 1;
    KSystem::KXMLDocument document;
    // The document object is both the reader and the target; a non-zero code from it is passed
    // straight to the caller.
    const int nRead = document.ReadDocument(*file, &document);
    if (nRead != 0)
        return nRead;
    // Only the "assets" element inside "scene" is used; a document without either answers 1 and
    // adds nothing.
    KSystem::KXMLDocument *pScene = document.GetChild(L"scene");
    KSystem::KXMLDocument *pAssets = pScene != nullptr ? pScene->GetChild(L"assets") : nullptr;
    if (pAssets == nullptr)
        return 1;
    // The path of the file becomes the base path, from which the tree folders of its entries are
    // formed.
    return ReadAssetsXML(pContainer, pAssets, pwszPath);
}

void K3DSceneComposer::ReloadScriptAssets(bool fAllImports)
{
    // Imports come first and pass the flag down. Without fAllImports, an import that shares this
    // composer's manager is skipped and only those with a different manager are visited.
    for (ImportEntry *pEntry : m_imports)
        if (K3DSceneComposer *pComposer = pEntry->GetComposer())
            if (fAllImports || pComposer->GetManager() != m_pManager)
                pComposer->ReloadScriptAssets(fAllImports);
    for (uint32_t i = 0; i < m_pAssets->GetRecordCount(); ++i)
    {
        ResourceContainer *pRecord = m_pAssets->GetRecordAt(i);
        // Only scripts loaded from a source are reloaded; a record with a procedure gets its
        // content from that procedure.
        if (pRecord == nullptr || !pRecord->IsKind(9) || pRecord->GetProcedure() != nullptr)
            continue;
        const KSystem::KString strId(m_pAssets->GetRecordIdAt(i));
        const KSystem::KString strSource(pRecord->GetSource());
        // A script the machine still holds loads nothing: the record keeps
        // the text it has.
        if (NSLObject *pObject = LoadAssetObject(m_pAssets, pRecord->GetKind().GetBuffer(), strId.GetBuffer(),
                                                 strSource.GetBuffer(), &pRecord->GetOptions()))
            m_pAssets->SetRecordObject(pRecord, pObject);
    }
}

// Option writers --------------------------------------------------------------------------

void K3DSceneComposer::WriteImageOptions(KSystem::KXMLDocument *pOptions, const ImageOptionValues &values)
{
    if (pOptions == nullptr)
        return;
    // Each attribute is written with the table and number form that ImageOptions::Read uses,
    // hexadecimal for the background colour, so saved options read back as the same values.
    pOptions->SetAttrFlags(L"texture_flags", s_textureFlags, (int64_t)values.textureFlags);
    pOptions->SetAttrFlags(L"normalize_flags", s_normalizeFlags, values.normalizeFlags);
    pOptions->SetAttrEnum(L"format", s_imageFormats, values.format);
    pOptions->SetAttrInteger(L"depth", values.depth);
    pOptions->SetAttrInteger(L"width", values.width);
    pOptions->SetAttrInteger(L"height", values.height);
    pOptions->SetAttrHexInteger(L"back_color", values.backColor);
}

void K3DSceneComposer::WriteAudioOptions(KSystem::KXMLDocument *pOptions, int32_t nLoadMode, int32_t nVolumeLine)
{
    if (pOptions == nullptr)
        return;
    // nLoadMode has to be a value of the audio table, where 3 is written as "dynamic".
    pOptions->SetAttrEnum(L"load", s_audioLoadModes, nLoadMode);
    pOptions->SetAttrInteger(L"volume_line", nVolumeLine);
}

void K3DSceneComposer::WriteMovieOptions(KSystem::KXMLDocument *pOptions, int32_t nLoadMode, int32_t nVolumeLine)
{
    if (pOptions == nullptr)
        return;
    // nLoadMode has to be a value of the movie table, where 4 is written as "dynamic".
    pOptions->SetAttrEnum(L"load", s_movieLoadModes, nLoadMode);
    pOptions->SetAttrInteger(L"volume_line", nVolumeLine);
}

// Loaders -------------------------------------------------------------------------------

bool K3DSceneComposer::AllowsCode(const wchar_t *pwszSource)
{
    // The script and module loaders ask this before they open or load anything, so a refused
    // document gets a report and a null object and none of its code is run.
    if (m_bTrusted)
        return true;
    ReportError(Message(pwszSource, s_untrustedCode).c_str(), nullptr, 0, nullptr);
    return false;
}

KSystem::KFileInterface *K3DSceneComposer::OpenAssetOrReport(const wchar_t *pwszSource)
{
    // The caller owns the returned file. A null has already been reported, so the loaders return
    // without a second message.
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
    // A null MIME type is what selects the standard binary loader.
    if (model->LoadModel(file.get(), ModelMimeTypeOf(pwszSource)) != 0)
    {
        ReportError(Message(pwszSource, s_failedToRead).c_str(), nullptr, 0, nullptr);
        return nullptr;
    }
    // The object leaves as the NSLObject of its K3DRenderBufferInterface base, and ownership
    // passes out only after a successful read.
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
    // The decoder registered for the extension is tried first. Without one, or when it fails,
    // ReadImage gets the file, so a wrong extension need not make the load fail.
    if (KGLImageDecoderInterface *pDecoder =
            KGLImageDecoderManager::GetDecoderForExtension(ExtensionOf(pwszSource).GetTerminatedText()))
    {
        fDecoded = pDecoder->DecodeImage(image.get(), file.get(), 0) == 0;
        // The failed decoder may have moved the read position, and ReadImage has to start at the
        // first byte.
        if (!fDecoded)
            file->Seek(0, KSystem::KFileInterface::seekBegin);
    }
    if (!fDecoded && image->ReadImage(file.get(), nullptr) != 0)
    {
        ReportError(Message(pwszSource, s_failedToRead).c_str(), nullptr, 0, nullptr);
        return nullptr;
    }
    // The pixels are in memory now, so the file is closed before the conversions.
    file.reset();

    uint32_t format = options.m_format;
    // With no window able to take compressed textures the request falls back to 0, which leaves
    // the image in its own format.
    if ((format & formatFlagS3TC) != 0 && !IsCompressedTextureAvailable())
        format = 0;
    // Sizes out of range are reported, but the image is kept: only this conversion is skipped and
    // the texture steps below still run.
    if (options.HasSaneSizes())
        image->NormalizeFormat(format, (uint32_t)options.m_depth, options.m_normalizeFlags, (uint32_t)options.m_width,
                               (uint32_t)options.m_height);
    else
        ReportError(Message(pwszSource, s_failedToRead).c_str(), nullptr, 0, nullptr);
    KGLImageInfo info;
    // A colour of 0 means no fill, and an image without alpha has nothing for the background to
    // show through.
    if (options.m_backColor != 0 && image->GetImageInfo(&info) == 0 && (info.format & formatFlagAlpha) != 0)
        image->FillBackColor(options.m_backColor);
    // This follows the format change and the fill, so the texture is prepared from the final
    // pixels; the mipmap step comes last and works on that texture.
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
    // Returned through the KFileOpener base, so the NSLObject pointer handed out is the one of
    // that base.
    return static_cast<KSystem::KFileOpener *>(pBuffer);
}

NSLObject *K3DSceneComposer::LoadAudioAsset(ResourceAssets *, const wchar_t *, const wchar_t *pwszSource,
                                            KSystem::KXMLDocument *pOptions)
{
    const PlayerOptions options(pOptions, s_audioLoadModes, 2, 4);
    // Held as a plain pointer because OpenFile takes ownership whatever its result; a second owner
    // here would free the file twice.
    KSystem::KFileInterface *pFile = OpenAssetOrReport(pwszSource);
    if (pFile == nullptr)
        return nullptr;
    // The name has to be read now, since the file belongs to the player after OpenFile and may be
    // gone when opening by name is tried. Only when both ways fail is an error reported.
    const KSystem::KString strName = OpenNameOf(pFile, pwszSource);
    std::unique_ptr<KGLAudioPlayer> player(new KGLAudioPlayer);
    // The player owns the file from here on, opened or not.
    if (player->OpenFile(pFile, true, options.m_nLoadMode) != 0 &&
        player->Open(strName.GetBuffer(), options.m_nLoadMode, nullptr) != 0)
    {
        ReportError(Message(pwszSource, s_failedToRead).c_str(), nullptr, 0, nullptr);
        return nullptr;
    }
    const uint32_t nLine = (uint32_t)options.m_nVolumeLine;
    player->SetVolumeLineMask((nLine < KGLAudioPlayer::lineCount ? 1u << nLine : 0u) |
                              KGLAudioPlayer::kDefaultLineMask);
    // The output volume depends on the lines, so it is computed again after the mask has changed.
    player->ComputeOutputVolume();
    return player.release();
}

NSLObject *K3DSceneComposer::LoadMovieAsset(ResourceAssets *, const wchar_t *, const wchar_t *pwszSource,
                                            KSystem::KXMLDocument *pOptions)
{
    const PlayerOptions options(pOptions, s_movieLoadModes, 4, 2);
    std::unique_ptr<KSystem::KFileInterface> file(OpenAssetOrReport(pwszSource));
    if (!file)
        return nullptr;
    // Taken while the file is still open, because the fallback below needs the name after the file
    // has been closed.
    const KSystem::KString strName = OpenNameOf(file.get(), pwszSource);
    std::unique_ptr<KGLMediaPlayer> player(new KGLMediaPlayer);
    // A player that opened the file owns it; one that failed left it here.
    if (player->OpenFile(file.get(), true, options.m_nLoadMode) == 0)
        file.release();
    else
    {
        // The file is closed before the player opens the same source by name, so the two do not
        // hold it together.
        file.reset();
        if (player->Open(strName.GetBuffer(), options.m_nLoadMode, nullptr) != 0)
        {
            ReportError(Message(pwszSource, s_failedToRead).c_str(), nullptr, 0, nullptr);
            return nullptr;
        }
    }
    // A movie is given a single line number, where a sound gets a mask of lines.
    player->SetVolumeLine((uint32_t)options.m_nVolumeLine);
    return static_cast<KGLAudioPlayerInterface *>(player.release());
}

NSLObject *K3DSceneComposer::LoadPoseLibraryAsset(ResourceAssets *, const wchar_t *, const wchar_t *pwszSource,
                                                  KSystem::KXMLDocument *)
{
    std::unique_ptr<KSystem::KFileInterface> file(OpenAssetOrReport(pwszSource));
    if (!file)
        return nullptr;
    std::unique_ptr<K3DModelPoseLibrary> library(new K3DModelPoseLibrary);
    // The binary form is tried first, and its failure is not reported because the file may still
    // be the XML form.
    if (library->ReadBinary(file.get()) == 0)
        return library.release();
    // Not the binary form: the XML form's "library" element.
    library.reset(new K3DModelPoseLibrary);
    // The failed binary read has moved the position, so the XML reader is sent back to the start.
    // The library was replaced as well, so nothing half read remains in it.
    file->Seek(0, KSystem::KFileInterface::seekBegin);
    KSystem::KXMLDocument document;
    const int nRead = document.ReadDocument(*file, &document);
    file.reset();
    KSystem::KXMLDocument *pElement = nRead == 0 ? document.GetChild(L"library") : nullptr;
    // Three outcomes: a readable document without the tag, a failed read of the document or the
    // library, and success. The nRead test stands before ReadXML, so that call does not get a null
    // element.
    if (nRead == 0 && pElement == nullptr)
        ReportError(Message(pwszSource, s_noLibraryTag).c_str(), nullptr, 0, nullptr);
    else if (nRead != 0 || library->ReadXML(pElement) != 0)
        ReportError(Message(pwszSource, s_failedToRead).c_str(), nullptr, 0, nullptr);
    else
        return library.release();
    return nullptr;
}

// The element of the tag in the XML document of the file, or null with the
// report of what was missing.
KSystem::KXMLDocument *K3DSceneComposer::ReadAssetElement(KSystem::KXMLDocument &document, const wchar_t *pwszSource,
                                                          const wchar_t *pwszTag, const wchar_t *pwszMissing)
{
    std::unique_ptr<KSystem::KFileInterface> file(OpenAssetOrReport(pwszSource));
    if (!file)
        return nullptr;
    file->Seek(0, KSystem::KFileInterface::seekBegin);
    if (document.ReadDocument(*file, &document) != 0)
    {
        ReportError(Message(pwszSource, s_failedToRead).c_str(), nullptr, 0, nullptr);
        return nullptr;
    }
    // The element lies inside the caller's document, so that document has to outlive each use of
    // the pointer; the file can close on return.
    KSystem::KXMLDocument *pElement = document.GetChild(pwszTag);
    if (pElement == nullptr)
        ReportError(Message(pwszSource, pwszMissing).c_str(), nullptr, 0, nullptr);
    return pElement;
}

NSLObject *K3DSceneComposer::LoadMaterialLibraryAsset(ResourceAssets *pContainer, const wchar_t *,
                                                      const wchar_t *pwszSource, KSystem::KXMLDocument *)
{
    // Declared here and not in the helper because pElement points into it until ReadXML is done.
    KSystem::KXMLDocument document;
    KSystem::KXMLDocument *pElement = ReadAssetElement(document, pwszSource, L"materials", s_noMaterialsTag);
    if (pElement == nullptr)
        return nullptr;
    std::unique_ptr<K3DMaterialLibrary> library(new K3DMaterialLibrary);
    // The texture library is passed in so materials can find their textures; those that appear
    // later are bound by ResolveTextures in RunPendingProcedures.
    if (library->ReadXML(pElement, &pContainer->GetTextureLibrary()) != 0)
    {
        ReportError(Message(pwszSource, s_failedToRead).c_str(), nullptr, 0, nullptr);
        return nullptr;
    }
    return library.release();
}

NSLObject *K3DSceneComposer::LoadShaderAsset(ResourceAssets *, const wchar_t *, const wchar_t *pwszId,
                                             const wchar_t *pwszSource, KSystem::KXMLDocument *)
{
    KSystem::KXMLDocument document;
    KSystem::KXMLDocument *pElement = ReadAssetElement(document, pwszSource, L"shader", s_noShaderTag);
    if (pElement == nullptr)
        return nullptr;
    std::unique_ptr<UserShader> shader(new UserShader(pwszId));
    // The descriptor reader takes anything: a definition without a single
    // program piece would fail to build on every device, so it is a failed
    // read here.
    if (shader->ReadShader(pElement) != 0 || !HasProgram(*shader))
    {
        ReportError(Message(pwszSource, s_failedToRead).c_str(), nullptr, 0, nullptr);
        return nullptr;
    }
    return shader.release();
}

NSLObject *K3DSceneComposer::LoadBasicFormAsset(ResourceAssets *pContainer, const wchar_t *, const wchar_t *pwszSource,
                                                KSystem::KXMLDocument *)
{
    std::unique_ptr<KSystem::KFileInterface> file(OpenAssetOrReport(pwszSource));
    if (!file)
        return nullptr;
    std::unique_ptr<KGLBasicFormParser> parser(new KGLBasicFormParser);
    // Set before ReadForm, so the container's textures are already the parser's parent source
    // while the form is read.
    parser->SetParentProducer(&pContainer->GetTextureLibrary());
    // A half-read description would be offered to forms that then fail
    // silently: a failed read gives no object.
    if (parser->ReadForm(file.get()) != 0)
    {
        ReportError(Message(pwszSource, s_failedToRead).c_str(), nullptr, 0, nullptr);
        return nullptr;
    }
    return parser.release();
}

NSLObject *K3DSceneComposer::LoadVelnorScriptAsset(ResourceAssets *, const wchar_t *, const wchar_t *pwszSource,
                                                   KSystem::KXMLDocument *)
{
    if (!AllowsCode(pwszSource))
        return nullptr;
    // A machine whose built-in classes were never set up cannot run the
    // script's top level.
    Velnor::VNVirtualMachine *pMachine = m_pManager != nullptr ? m_pManager->GetScriptMachine() : nullptr;
    // Without a manager pMachine is null, and the first half of the test then keeps IsScriptReady
    // from being called through a null pointer.
    if (pMachine == nullptr || !m_pManager->IsScriptReady())
    {
        ReportError(Message(pwszSource, s_failedToRead).c_str(), nullptr, 0, nullptr);
        return nullptr;
    }
    const KSystem::KString strSource(pwszSource);
    // Scripts are matched by the file name part of the source. One the machine already holds is
    // neither parsed nor reported again, and the null result tells ReloadScriptAssets to leave the
    // record unchanged.
    if (pMachine->FindScript(strSource.GetFileNamePart()) != nullptr)
        return nullptr;
    std::unique_ptr<KSystem::KFileInterface> file(OpenAssetOrReport(pwszSource));
    if (!file)
        return nullptr;
    std::unique_ptr<KSystem::KStringParser> text(new KSystem::KStringParser);
    if (text->ReadTextFile(*file->GetInputStream()) != 0)
    {
        ReportError(Message(pwszSource, s_failedToRead).c_str(), nullptr, 0, nullptr);
        return nullptr;
    }
    std::unique_ptr<Velnor::VNContext> context(new Velnor::VNContext(pMachine));
    // The file is registered as a script source just for the time of the parse, so it has to stay
    // open until RemoveScriptSource has taken it out.
    m_pManager->AddScriptSource(file.get());
    pMachine->ParseScript(context.get(), text->GetText(), pwszSource);
    m_pManager->RemoveScriptSource(file.get());
    // An error in the script is reported but does not drop the asset: the text is still returned
    // and kept in the record.
    ReportScriptError(context.get());
    return text.release();
}

NSLObject *K3DSceneComposer::LoadCalvoriaModuleAsset(ResourceAssets *pContainer, const wchar_t *,
                                                     const wchar_t *pwszSource, KSystem::KXMLDocument *)
{
    if (!AllowsCode(pwszSource))
        return nullptr;
    CGLSubManager &modules = pContainer->GetModuleManager();
    // The module is paired with the container's module manager it was loaded through, and that
    // pair is what the record holds.
    return new CalvoriaGL::CGLModulePtr(modules.LoadModule(pwszSource), &modules);
}

NSLObject *K3DSceneComposer::LoadUnknownAsset(ResourceAssets *, const wchar_t *pwszKind, const wchar_t *,
                                              KSystem::KXMLDocument *)
{
    // The message carries the kind word in place of the path, since the word is what was not
    // recognised.
    ReportError(Message(pwszKind, s_unknownKind).c_str(), nullptr, 0, nullptr);
    return nullptr;
}

} // namespace KovaraGL
