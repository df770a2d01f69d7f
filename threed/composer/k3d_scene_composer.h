// KovaraGL::K3DSceneComposer: the composition document, and the scope of
// the composer's nested classes (parameters, sequencers, controllers, item
// serializers...).  Each nested class is declared here and defined in its
// own header as `class K3DSceneComposer::Name`, so that a user includes the
// headers of the classes it needs and the document need not hold their
// definitions.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace KSystem {
class KXMLDocument;
class KFileInterface;
} // namespace KSystem

namespace Velnor {
class VNContext;
} // namespace Velnor

namespace KovaraGL {

class K3DCompositionManager;
class K3DRenderDevice;
class K3DModelPose;
class K3DModelPoseLibrary;

class NSL_EXPORT K3DSceneComposer : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DSceneComposer)

public:
    // Parameters and value texts (k3d_composer_parameter.h).
    struct ParameterDesc;
    struct PoseValue;
    class Parameter;
    class ParameterProperty;
    // Keyframe sequencers (k3d_composer_sequencer.h) and the typed ones
    // (k3d_composer_typed_sequencers.h).
    struct KeyframeRecord;
    class Sequencer;
    class MatrixSequencer;
    class RotationSequencer;
    class VectorSequencer;
    class ScalarSequencer;
    class IntegerSequencer;
    class BooleanSequencer;
    class VectorXSequencer;
    class CommandSequencer;
    class PoseSequencer;
    // Controllers and item serializers.
    class Controller;
    class ItemSerializer;
    class CommonSerializer;
    class ItemCommonSerializer;
    class ItemBasicSerializer;
    class SpaceSerializer;
    class ResourceProcedure;
    class ImageRsrcProcedure;
    // The run-time class of composer plug-ins (k3d_composer_plugin.h).
    class ResourcePlugin;
    // Compositions and their settings (k3d_composition.h,
    // k3d_composition_info.h); the face of an item that holds a
    // composition, and of an editor that takes the tree's reports.
    class Composition;
    class CompositionInfo;
    class CompositionHolder;
    class HostInterface;
    // The asset tree and its records (k3d_composer_assets.h), shader assets
    // (k3d_composer_user_shader.h), scenario modules
    // (k3d_composer_sub_manager.h).
    class ResourceContainer;
    class ResourceAssets;
    class ImportEntry;
    class UserShader;
    class CGLSubManager;
    class ScriptInstanceFace;
    // The light, camera and model items (k3d_composer_light.h,
    // k3d_composer_camera.h, k3d_composer_model.h).
    class LightSerializer;
    class CameraSerializer;
    class ModelSerializer;
    // The collider and script-instance controllers (k3d_composer_collider.h,
    // k3d_composer_velnor_instance.h).
    class ColliderController;
    class VelnorInstance;

    // Value type codes of parameters; they also index the sequencer
    // factory and the raw-data sizes.
    enum : int
    {
        typeNone = -1,
        typeMatrix = 0,
        typeVector = 1,
        typeDirection = 2,
        typeScale = 3,
        typeRotation = 4,
        typeColor = 5,
        typeReal = 6,
        typeInteger = 7,
        typeBool = 8,
        typeString = 9,
        typeCommand = 10,
        typePose = 11,
        typeData = 12,
        typeMatrix4 = 13,
        typeVector4 = 14,
        typeVector2 = 15,
    };

    // The sequencer class of the type code with its starting interpolation
    // kind; null for 12, -1 and unknown codes.
    static Sequencer *CreateSequencer(int nType);
    // Whether the sequencer's class fits the type code (false for null).
    static bool IsSequencerOfType(int nType, const Sequencer *pSequencer);
    // Writes the sequencer's value at the frame into the target's parameter
    // (inline in k3d_composer_sequencer.h: playback calls it per parameter
    // and frame).
    static inline void ApplySequencerValue(ParameterProperty *pTarget, int nType, int nIndex, Sequencer *pSequencer,
                                           int nMode, double frame);

    explicit K3DSceneComposer(K3DCompositionManager *pManager = nullptr);
    K3DSceneComposer(const K3DSceneComposer &) = delete;
    K3DSceneComposer &operator=(const K3DSceneComposer &) = delete;
    virtual ~K3DSceneComposer();

    enum : int32_t
    {
        // Imports nest at most this deep; a deeper one is refused.
        maxImportDepth = 32,
    };

    // Loading and saving.  LoadFile opens the path through the file-opening
    // chain (1 when nothing opens it); LoadFromFile reads a plain XML file or
    // an archive holding "__default.xmlprs" (1 without that entry, the XML
    // reader's code for malformed XML); ReadXML answers 1 when there is no
    // "scene" element, else 0 whatever fails inside the document.
    virtual int LoadFile(const wchar_t *pwszPath);
    virtual int LoadFromFile(KSystem::KFileInterface *pFile, const wchar_t *pwszBaseDir);
    virtual int ReadXML(KSystem::KXMLDocument *pElement, const wchar_t *pwszBaseDir);
    // A plain path is written to a temporary file in the target's folder,
    // which replaces the target only once the whole document is written and
    // closed: a failed save leaves the old file as it was.  1 when nothing
    // can be opened or written.
    virtual int SaveFile(const wchar_t *pwszPath);
    // An archive holding "__default.xmlprs" and a copy of every asset file
    // under the path the document gives it: 0 when everything was copied,
    // 2 when the document was written but an asset could not be (each such
    // asset is reported), 1 when the archive could not be written.  A plain
    // path is replaced only once the archive is complete.
    virtual int SaveArchive(const wchar_t *pwszPath);
    virtual int WriteFile(KSystem::KFileInterface *pFile, const wchar_t *pwszBaseDir);
    // The (archive path, asset record) pairs a save into an archive copies.
    typedef std::vector<std::pair<KSystem::KString, ResourceContainer *>> ArchiveList;
    // Always 0.  With an archive list the sources are archive paths and
    // the assets base dir is not written.
    virtual int WriteXML(KSystem::KXMLDocument *pElement, const wchar_t *pwszBaseDir, ArchiveList *pList = nullptr);
    // Empties assets, styles, compositions and imports; the assets base dir
    // stays.
    virtual void Clear();
    // A source that an archive cannot hold (a drive, two backslashes, "..") is
    // reported and stored under its file name, made unique in the archive's
    // root folder.
    virtual void WriteAssetXML(KSystem::KXMLDocument *pElement, const wchar_t *pwszId, ResourceContainer *pRecord,
                               ArchiveList *pList = nullptr);
    // The document's file of an asset path, first success: the current file
    // (the archive or file being read) asked for the path, then for its file
    // name alone; the path joined onto the assets base dir, the path as
    // written and its file name alone, each through the file-opening chain
    // (environment, URL schemes, plain file).  A document of untrusted origin
    // is refused absolute, drive, UNC and ".." paths, and its last two
    // attempts skip the plain file.
    virtual KSystem::KFileInterface *OpenAssetFile(const wchar_t *pwszPath);

    // Assets (k3d_composer_asset_loader.cpp).  ReadAssetsXML reads every
    // child of the "assets" element, then runs the records' procedures (the
    // waiting ones again in up to ten rounds); the last non-zero result of
    // the children, else 0.  A failed load keeps its record without object
    // and is reported; it never stops the document.
    virtual int ReadAssetsXML(ResourceAssets *pContainer, KSystem::KXMLDocument *pElement, const wchar_t *pwszBasePath);
    virtual int ReadAssetXML(ResourceAssets *pContainer, KSystem::KXMLDocument *pElement, const wchar_t *pwszBasePath);
    // The loader of the kind word (exact, case-sensitive); null for an
    // empty source and for folders.
    virtual NSLObject *LoadAssetObject(ResourceAssets *pContainer, const wchar_t *pwszKind, const wchar_t *pwszId,
                                       const wchar_t *pwszSource, KSystem::KXMLDocument *pOptions);
    // Stores the record (replacing one of the same id) and, when the
    // options name a "proc_id" the manager knows, its pending procedure.
    virtual int AddAssetRecord(ResourceAssets *pContainer, const wchar_t *pwszId, NSLObject *pObject,
                               const wchar_t *pwszKind, const wchar_t *pwszSource, const wchar_t *pwszFolder,
                               KSystem::KXMLDocument *pOptions);
    virtual NSLObject *LoadAndAddAsset(ResourceAssets *pContainer, const wchar_t *pwszKind, const wchar_t *pwszId,
                                       const wchar_t *pwszSource, const wchar_t *pwszFolder,
                                       KSystem::KXMLDocument *pOptions);
    virtual int AddAsset(const wchar_t *pwszId, NSLObject *pObject, const wchar_t *pwszKind, const wchar_t *pwszSource,
                         const wchar_t *pwszFolder, KSystem::KXMLDocument *pOptions);
    virtual NSLObject *LoadModelAsset(ResourceAssets *pContainer, const wchar_t *pwszKind, const wchar_t *pwszSource,
                                      KSystem::KXMLDocument *pOptions);
    virtual NSLObject *LoadImageAsset(ResourceAssets *pContainer, const wchar_t *pwszKind, const wchar_t *pwszSource,
                                      KSystem::KXMLDocument *pOptions);
    virtual NSLObject *LoadBinaryAsset(ResourceAssets *pContainer, const wchar_t *pwszKind, const wchar_t *pwszSource,
                                       KSystem::KXMLDocument *pOptions);
    virtual NSLObject *LoadUnknownAsset(ResourceAssets *pContainer, const wchar_t *pwszKind, const wchar_t *pwszSource,
                                        KSystem::KXMLDocument *pOptions);
    // Opened from the file (else by name) with the options' load mode; the
    // volume line of the options joins lines 0 and 1.
    virtual NSLObject *LoadAudioAsset(ResourceAssets *pContainer, const wchar_t *pwszKind, const wchar_t *pwszSource,
                                      KSystem::KXMLDocument *pOptions);
    virtual NSLObject *LoadMovieAsset(ResourceAssets *pContainer, const wchar_t *pwszKind, const wchar_t *pwszSource,
                                      KSystem::KXMLDocument *pOptions);
    // The binary form, else the XML form's "library" element.
    virtual NSLObject *LoadPoseLibraryAsset(ResourceAssets *pContainer, const wchar_t *pwszKind,
                                            const wchar_t *pwszSource, KSystem::KXMLDocument *pOptions);
    // The "materials" element, its textures through the tree's library.
    virtual NSLObject *LoadMaterialLibraryAsset(ResourceAssets *pContainer, const wchar_t *pwszKind,
                                                const wchar_t *pwszSource, KSystem::KXMLDocument *pOptions);
    // A user shader named by the id from the "shader" element; one without
    // any source piece is a failed read (null, reported).
    virtual NSLObject *LoadShaderAsset(ResourceAssets *pContainer, const wchar_t *pwszKind, const wchar_t *pwszId,
                                       const wchar_t *pwszSource, KSystem::KXMLDocument *pOptions);
    // A form parser over the tree's texture library; null, reported, when
    // the description does not read.
    virtual NSLObject *LoadBasicFormAsset(ResourceAssets *pContainer, const wchar_t *pwszKind,
                                          const wchar_t *pwszSource, KSystem::KXMLDocument *pOptions);
    // The source text, after the manager's script machine parsed and ran
    // it; null, silently, when the machine holds a script of that file name
    // already.  Code of an untrusted document is refused and reported.
    virtual NSLObject *LoadVelnorScriptAsset(ResourceAssets *pContainer, const wchar_t *pwszKind,
                                             const wchar_t *pwszSource, KSystem::KXMLDocument *pOptions);
    // A module pointer over the tree's scenario-module manager (the module
    // may be null).  Refused for an untrusted document.
    virtual NSLObject *LoadCalvoriaModuleAsset(ResourceAssets *pContainer, const wchar_t *pwszKind,
                                               const wchar_t *pwszSource, KSystem::KXMLDocument *pOptions);
    // Opens the path through OpenAssetFile and reads the "assets" child of
    // its "scene" element: 1 when it does not open or an element is
    // missing, the reader's code for malformed XML, else ReadAssetsXML's.
    virtual int ReadAssetsFile(ResourceAssets *pContainer, const wchar_t *pwszPath);
    // A record made by the procedure (owned from here on), run once at
    // once; 1 when the record could not be stored.
    virtual int AddProcedureAsset(const wchar_t *pwszId, ResourceProcedure *pProcedure, const wchar_t *pwszKind,
                                  const wchar_t *pwszSource, KSystem::KXMLDocument *pOptions);
    // Loads the own "script_velnor" records without procedure again, after
    // the imported documents' (those of other managers always, the others
    // with fAllImports).
    virtual void ReloadScriptAssets(bool fAllImports);
    // Images become textures of the device, models prepare their device
    // resources (their textures compressed first where the device can and
    // the image asks for it), shader assets build their programs.  Flag
    // 0x1 does the same for the imports first; 0x10 allows compression.
    virtual void PrepareAssetsForContext(K3DRenderDevice *pDevice, uint32_t nFlags);
    // Images and model vertex buffers handed to the device (the models'
    // texture images normalised first); flag 0x1 the imports afterwards.
    virtual void PrepareAssetsForRenderer(K3DRenderDevice *pDevice, uint32_t nFlags);

    // Option elements rebuilt from values (the attributes the loaders
    // read); an enumeration value without name is left out.
    struct ImageOptionValues
    {
        uint64_t textureFlags = 0;
        int32_t normalizeFlags = 0;
        uint32_t format = 0;
        int32_t depth = 0;
        int32_t width = 0;
        int32_t height = 0;
        uint32_t backColor = 0;
    };
    static void WriteImageOptions(KSystem::KXMLDocument *pOptions, const ImageOptionValues &values);
    static void WriteAudioOptions(KSystem::KXMLDocument *pOptions, int32_t nLoadMode, int32_t nVolumeLine);
    static void WriteMovieOptions(KSystem::KXMLDocument *pOptions, int32_t nLoadMode, int32_t nVolumeLine);

    // Imports.  Import answers 0 when the document was loaded, 1 otherwise
    // (the entry is kept either way).
    int Import(const wchar_t *pwszSource);
    int ReloadImports();
    uint32_t GetImportCount() const { return (uint32_t)m_imports.size(); }
    ImportEntry *GetImport(uint32_t nIndex) const { return nIndex < m_imports.size() ? m_imports[nIndex] : nullptr; }
    void RemoveImport(uint32_t nIndex);
    void AddImportReference() { ++m_nImportReferences; }
    // True when the count reached 0 or less.
    bool ReleaseImportReference() { return --m_nImportReferences <= 0; }
    int32_t GetImportReferences() const { return m_nImportReferences; }

    // Composition settings by id (sorted; equal ids keep the one read last
    // first, and a look-up answers the first of them).
    CompositionInfo *FindCompositionInfo(const wchar_t *pwszId, bool fSearchImports);
    void EnumerateCompositionIds(std::vector<KSystem::KString> &ids, bool fIncludeImports);
    uint32_t GetCompositionCount() const { return (uint32_t)m_compositions.size(); }
    CompositionInfo *GetCompositionInfoAt(uint32_t nIndex) const;
    const wchar_t *GetCompositionIdAt(uint32_t nIndex) const;
    int IndexOfCompositionInfo(const CompositionInfo *pInfo) const;
    void AddCompositionInfo(const wchar_t *pwszId, CompositionInfo *pInfo);
    void RemoveCompositionInfo(const wchar_t *pwszId);
    // A live composition of the settings: its space tree read item by item,
    // the controllers attached (mask 2) and the initial state applied; the
    // caller owns it.  Null for a null record, or when the record is
    // already played by the parent or a composition enclosing it (a
    // composition cannot contain itself).
    Composition *CreateComposition(CompositionInfo *pInfo, Composition *pParent, int nNested);

    ResourceAssets &GetAssets() { return *m_pAssets; }
    KSystem::KFileInterface *GetCurrentFile() const { return m_pCurrentFile; }
    void SetCurrentFile(KSystem::KFileInterface *pFile) { m_pCurrentFile = pFile; }
    const KSystem::KString &GetAssetsBaseDir() const { return m_strAssetsBaseDir; }
    void SetAssetsBaseDir(const wchar_t *pwszDir) { m_strAssetsBaseDir.SetString(pwszDir != nullptr ? pwszDir : L""); }
    // Where the document came from: false for one read through "http://"
    // or "https://" (or imported by such a document), whose import paths
    // stay inside its own base.
    bool IsTrusted() const { return m_bTrusted; }
    void SetTrusted(bool fTrusted) { m_bTrusted = fTrusted; }

    K3DCompositionManager *GetManager() const { return m_pManager; }
    // Through the manager's registries; null without manager.
    ItemSerializer *CreateItem(const wchar_t *pwszTypeWord);
    Controller *CreateController(const wchar_t *pwszTypeWord);

    // Styles: copies of style elements keyed by their "style_id"; a later
    // element of the same id replaces the earlier copy.  False, nothing
    // stored, for an element without id.
    bool SetStyle(KSystem::KXMLDocument *pElement);
    KSystem::KXMLDocument *FindStyle(const wchar_t *pwszStyleId) const;
    uint32_t GetStyleCount() const { return (uint32_t)m_styles.size(); }

    // A load problem: "file(line):error:message" or "error:message", and
    // ">>extra" when given, each line to the debugger output.
    virtual void ReportError(const wchar_t *pwszMessage, const wchar_t *pwszFile, int nLine, const wchar_t *pwszExtra);
    // Free text to the debugger output, as it stands.
    virtual void TraceText(const wchar_t *pwszText);
    // The context's pending exception as a report (its text, else its class
    // name, at its source position when it has one); the exception is then
    // cleared.  Nothing without one.
    virtual void ReportScriptError(Velnor::VNContext *pContext);

private:
    // ApplySequencerValue of every type but the real.
    static void ApplyOtherSequencerValue(ParameterProperty *pTarget, int nType, int nIndex, Sequencer *pSequencer,
                                         int nMode, double frame);

    struct CompositionEntry
    {
        KSystem::KString m_strId;
        CompositionInfo *m_pInfo;
    };
    size_t LowerBoundComposition(const wchar_t *pwszId) const;
    // Writes the folder of the prefix (its files and, depth first, its
    // folders) into the archive's current directory; the number of assets
    // that could not be copied.
    struct ArchiveWriter;
    int WriteArchiveFolder(ArchiveWriter &writer, const KSystem::KString &strPrefix, ArchiveList &pairs);
    KSystem::KFileInterface *OpenArchiveSource(ArchiveWriter &writer, const KSystem::KString &strSource);

    void ReportPath(const wchar_t *pwszPattern, const wchar_t *pwszPath);
    // OpenAssetFile, reporting " : 開けませんでした" when nothing opens.
    KSystem::KFileInterface *OpenAssetOrReport(const wchar_t *pwszSource);
    KSystem::KXMLDocument *ReadAssetElement(KSystem::KXMLDocument &document, const wchar_t *pwszSource,
                                            const wchar_t *pwszTag, const wchar_t *pwszMissing);
    void RunPendingProcedures(ResourceAssets *pContainer);
    // False, reported once, for code-bearing assets of an untrusted
    // document.
    bool AllowsCode(const wchar_t *pwszSource);
    void PrepareOwnAssetsForContext(K3DRenderDevice *pDevice, bool fCompress);
    void PrepareOwnAssetsForRenderer(K3DRenderDevice *pDevice);

    K3DCompositionManager *m_pManager;
    int32_t m_nImportReferences;
    std::vector<ImportEntry *> m_imports;
    ResourceAssets *m_pAssets;
    KSystem::KFileInterface *m_pCurrentFile;
    KSystem::KString m_strAssetsBaseDir;
    std::map<std::wstring, std::unique_ptr<KSystem::KXMLDocument>> m_styles;
    std::vector<CompositionEntry> m_compositions;
    bool m_bTrusted;
    // The archive LoadFile read the document from (empty for any other
    // source): an archive save copies the assets it holds from there.
    KSystem::KString m_strSourceArchive;
    // Set by LoadFromFile: whether its file was an archive.
    bool m_bReadArchive;
};

// A colour parameter's components (0-255) packed as 0x00RRGGBB: each one
// rounded in single precision to the nearest integer (half to even) and
// clamped, a component that is not finite giving 0; the inverse unpacks the
// three bytes.
NSL_EXPORT uint32_t k3dVectorToRGB(const K3DVector &v);
NSL_EXPORT K3DVector k3dRGBToVector(uint32_t rgb);
// An item's transparency (0 opaque, 1 fully transparent) as its record's
// alpha: x * 256 rounded in single precision, clamped to 0..256; a value
// that is not finite gives 0.
NSL_EXPORT int32_t k3dTransparencyToAlpha(double rTransparency);
// The folder of a file path: the text before its last separator ("\" or
// "/"), without trailing separators.
NSL_EXPORT KSystem::KString k3dFolderOfPath(const wchar_t *pwszPath);

} // namespace KovaraGL
