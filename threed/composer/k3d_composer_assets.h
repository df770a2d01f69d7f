// The asset tree of a document.  K3DSceneComposer::ResourceContainer is one
// asset record: a reference to a holder of the asset's object, its kind,
// source and folder, a copy of its options, and the resource procedure that
// makes the object when the asset is computed.  ResourceAssets keeps the
// records by id with the document's pose, texture and material libraries,
// and the trees of imported documents, searched after its own.
// ImageRsrcProcedure is the procedure that makes an image from others.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/composer/k3d_composer_resource_procedure.h"
#include "threed/composer/k3d_composer_sub_manager.h"
#include "threed/model/k3d_material_library.h"
#include "threed/model/k3d_texture_library.h"

#include <cstdint>

namespace KSystem {
class KByteBuffer;
} // namespace KSystem

namespace KovaraGL {

class KGLImageObject;
class KGLAudioPlayer;
class KGLMediaPlayer;
class KGLBasicFormParser;
class K3DModelBuffer;

class NSL_EXPORT K3DSceneComposer::ImageRsrcProcedure : public K3DSceneComposer::ResourceProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(ImageRsrcProcedure)

public:
    // Appends the image buffers of the sources it uses; 5 while one of them
    // is still pending, else 0.
    virtual int CollectImages(ResourceAssets *pAssets, KSystem::KPointerArray<KGLImageBuffer> &images);
};

class NSL_EXPORT K3DSceneComposer::ResourceContainer : public KSystem::KSyncReference
{
    NSL_DECLARE_INTERFACE_CLASS(ResourceContainer)

public:
    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    ResourceContainer();
    // References the holder and copies the options element (an empty
    // element for null).
    ResourceContainer(KSystem::KObject *pHolder, const wchar_t *pwszKind, const wchar_t *pwszSource,
                      const wchar_t *pwszFolder, KSystem::KXMLDocument *pOptions);
    // Kind, source and folder; no options, procedure or auxiliary object.
    ResourceContainer(const ResourceContainer &source);
    ResourceContainer &operator=(const ResourceContainer &) = delete;
    ~ResourceContainer() override;

    // The kind words, indexed as KindIndexOf answers.
    enum : int
    {
        kindCount = 12,
    };
    static const wchar_t *const s_kindWords[kindCount];
    static int KindIndexOf(const wchar_t *pwszWord);
    bool IsKind(int nKind) const;
    bool IsKindWord(const wchar_t *pwszWord) const;
    bool HasSource(const wchar_t *pwszSource) const;
    bool HasFolder(const wchar_t *pwszFolder) const;
    const KSystem::KString &GetKind() const { return m_strKind; }
    const KSystem::KString &GetSource() const { return m_strSource; }
    const KSystem::KString &GetFolder() const { return m_strFolder; }
    KSystem::KXMLDocument &GetOptions() { return m_options; }

    // The holder; its casts reach the object.
    KSystem::KObject *GetObject() const { return GetReference(); }
    // The object the holder holds, or null.
    NSLObject *GetHeldObject() const;

    // Deletes the old procedure; pending while there is one.
    bool SetProcedure(ResourceProcedure *pProcedure);
    ResourceProcedure *GetProcedure() const { return m_pProcedure; }
    bool IsPending() const { return m_bPending != 0; }
    // Runs the procedure: false, still pending, while it answers 5; else
    // its object (or none) becomes the record's and true.  A record that
    // is not pending answers true at once, the procedure not called.
    bool RunProcedure(ResourceAssets *pAssets);
    // The same, but false without a procedure.
    bool TryRunProcedure(ResourceAssets *pAssets);
    void WriteProcedureXML();
    void SetAuxiliary(NSLObject *pObject);
    NSLObject *GetAuxiliary() const { return m_pAuxiliary; }

    // Class tests of other classes are asked of the holder.
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;

private:
    bool FinishRun(ResourceAssets *pAssets, int nResult, NSLObject *pObject);

    KSystem::KString m_strKind;
    KSystem::KString m_strSource;
    KSystem::KString m_strFolder;
    KSystem::KXMLDocument m_options;
    ResourceProcedure *m_pProcedure;
    uint8_t m_bPending;
    NSLObject *m_pAuxiliary;
};

class NSL_EXPORT K3DSceneComposer::ResourceAssets : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(ResourceAssets)

public:
    ResourceAssets();
    ResourceAssets(const ResourceAssets &) = delete;
    ResourceAssets &operator=(const ResourceAssets &) = delete;
    ~ResourceAssets() override;

    // The record's object cast to the class, or null.
    virtual K3DModelBuffer *GetModel(const wchar_t *pwszId);
    virtual KGLImageObject *GetImage(const wchar_t *pwszId);
    virtual KGLAudioPlayer *GetAudio(const wchar_t *pwszId);
    virtual KGLMediaPlayer *GetMovie(const wchar_t *pwszId);
    virtual K3DModelPoseLibrary *GetPoseLibrary(const wchar_t *pwszId);
    virtual K3DMaterialLibrary *GetMaterialLibrary(const wchar_t *pwszId);
    virtual KGLBasicFormParser *GetBasicForm(const wchar_t *pwszId);
    virtual KSystem::KByteBuffer *GetBinary(const wchar_t *pwszId);
    // The shader-definition asset of the id, or null.
    UserShader *GetUserShader(const wchar_t *pwszId);
    // This tree's record, else the first attached tree's.
    virtual ResourceContainer *FindRecord(const wchar_t *pwszId);
    virtual const wchar_t *FindIdOfRecord(const ResourceContainer *pRecord);
    virtual const wchar_t *FindIdOfObject(NSLObject *pObject);
    // Makes a new object known to the libraries, and undoes it.
    virtual void PlaceObject(const wchar_t *pwszId, NSLObject *pObject);
    virtual void RemoveObject(const wchar_t *pwszId, NSLObject *pObject);

    // Records.  A record of an id already there replaces it.
    int AddRecord(const wchar_t *pwszId, NSLObject *pObject, const wchar_t *pwszKind, const wchar_t *pwszSource,
                  const wchar_t *pwszFolder, KSystem::KXMLDocument *pOptions);
    int AddProcedureRecord(const wchar_t *pwszId, const wchar_t *pwszKind, const wchar_t *pwszFolder,
                           KSystem::KXMLDocument *pOptions);
    int RemoveRecord(const wchar_t *pwszId);
    int RenameRecord(const wchar_t *pwszNewId, ResourceContainer *pRecord);
    int SetRecordObject(ResourceContainer *pRecord, NSLObject *pObject);
    int FindRecordIndexBySource(const wchar_t *pwszSource, int nStart) const;
    uint32_t GetRecordCount() const { return m_records.GetLength(); }
    const wchar_t *GetRecordIdAt(uint32_t nIndex) const;
    ResourceContainer *GetRecordAt(uint32_t nIndex) const;
    void Clear();

    // Imported documents' trees.
    void AttachAssets(ResourceAssets *pAssets);
    void DetachAssets(ResourceAssets *pAssets);
    void DetachAllAssets();
    uint32_t GetAttachedCount() const { return m_attached.GetLength(); }

    void SetComposer(K3DSceneComposer *pComposer)
    {
        m_pComposer = pComposer;
        m_modules.SetComposer(pComposer);
    }
    K3DSceneComposer *GetComposer() const { return m_pComposer; }
    void SetAuxiliary(NSLObject *pObject);
    NSLObject *GetAuxiliary() const { return m_pAuxiliary; }
    K3DModelPoseLibrary &GetPoseLibrary() { return m_poses; }
    K3DTextureLibrary &GetTextureLibrary() { return m_textures; }
    K3DMaterialLibrary &GetMaterialLibrary() { return m_materials; }
    CGLSubManager &GetModuleManager() { return m_modules; }

    // Editor option lists; new strings appended, the caller owns them.
    void EnumerateAssetNames(KSystem::KObjectArray<KSystem::KString> &list, int nKind);
    void EnumerateAssetsOfClass(KSystem::KObjectArray<KSystem::KString> &list, const NSLRuntimeClass *pClass);
    void EnumerateTextureNames(KSystem::KObjectArray<KSystem::KString> &list);
    void EnumerateMaterialNames(KSystem::KObjectArray<KSystem::KString> &list);
    void EnumeratePoseNames(KSystem::KObjectArray<KSystem::KString> &list);
    // "id#label" for every label of the scenario modules held, in id order.
    void EnumerateModuleLabels(KSystem::KObjectArray<KSystem::KString> &list);
    static void SortUniqueNames(KSystem::KObjectArray<KSystem::KString> &list);

    // "id#entry" names read from documents.  Ids are free text and may hold
    // "#" themselves, entry names never do: the id is what stands before
    // the last "#".  False for a name without "#".
    static bool SplitEntryName(const wchar_t *pwszName, KSystem::KString &strId, KSystem::KString &strEntry);
    // The entry of an "id#entry" name in the libraries of the asset of that
    // id (a model's own libraries, or a pose or material library asset),
    // else through the tree's libraries; a name without "#" is asked of the
    // tree's libraries alone.  An empty entry name finds nothing.
    KGLImageObject *FindTextureEntry(const wchar_t *pwszName);
    K3DMaterial *FindMaterialEntry(const wchar_t *pwszName);
    K3DModelPose *FindPoseEntry(const wchar_t *pwszName);

    // Characters outside the id set become "_"; a taken id gets a number
    // before its extension.  False, the text sanitised, when all 65535
    // candidates are taken.
    bool MakeUniqueAssetId(KSystem::KString &strId);

    // The frames of an image asset; 5 while it is pending.
    int CollectImageFrames(KSystem::KPointerArray<KGLImageBuffer> &images, const wchar_t *pwszId);
    // Each buffer whose parent chain reaches the atlas becomes a view on the
    // atlas chain's root at the summed offsets.
    static void ShareAtlasPixels(KGLImageBuffer *pAtlas, KSystem::KPointerArray<KGLImageBuffer> &images);

private:
    int IndexOfRecord(const ResourceContainer *pRecord) const;
    // The walk into attached trees stops at this depth (a tree attached to
    // itself, directly or not, would loop).
    const wchar_t *FindIdOfObjectAt(NSLObject *pObject, int nDepth);
    ResourceContainer *FindRecordAt(const wchar_t *pwszId, int nDepth);
    void EnumerateAt(KSystem::KObjectArray<KSystem::KString> &list, int nKind, const NSLRuntimeClass *pClass,
                     int nDepth);

    KSystem::KStrSortObjectArray<ResourceContainer> m_records;
    KSystem::KPointerArray<ResourceAssets> m_attached;
    K3DModelPoseLibrary m_poses;
    K3DTextureLibrary m_textures;
    K3DMaterialLibrary m_materials;
    CGLSubManager m_modules;
    K3DSceneComposer *m_pComposer;
    NSLObject *m_pAuxiliary;
};

// One import of a document: its resolved path and the imported composer,
// counted in the manager's import cache while the entry holds it.
class NSL_EXPORT K3DSceneComposer::ImportEntry : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(ImportEntry)

public:
    ImportEntry(K3DCompositionManager *pManager, K3DSceneComposer *pComposer);
    ImportEntry(const ImportEntry &) = delete;
    ImportEntry &operator=(const ImportEntry &) = delete;
    ~ImportEntry() override;

    // Hands the held composer back, then opens the path through the
    // document's OpenAssetFile and takes the cache's composer of it: 0 when
    // one came back, 1 otherwise.
    int Load(K3DSceneComposer *pDocument);
    void Release();

    void SetPath(const wchar_t *pwszPath) { m_strPath.SetString(pwszPath != nullptr ? pwszPath : L""); }
    const KSystem::KString &GetPath() const { return m_strPath; }
    K3DSceneComposer *GetComposer() const { return m_pComposer; }
    // Takes over one import reference the caller holds.
    void Adopt(K3DSceneComposer *pComposer)
    {
        Release();
        m_pComposer = pComposer;
    }

private:
    KSystem::KString m_strPath;
    K3DCompositionManager *m_pManager;
    K3DSceneComposer *m_pComposer;
};

} // namespace KovaraGL
