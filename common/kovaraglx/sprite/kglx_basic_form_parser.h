// KovaraGL::KGLBasicFormParser: the reader of basic-form descriptions and
// the resource producer of the forms it builds, with its image sets.
//
// A description (root "qvx4_basic_form", read from a file, from the parser's
// package archive or from a document in memory) declares named rectangles,
// resources (images and sounds), image sets, item styles and forms; several
// descriptions may be read into one parser, later ids replacing earlier ones
// (styles keep every copy; a look-up finds the one read first).  BuildForm
// turns a stored form element into the items of a KGLBasicForm.
//
// An image set is an ordered list of frames, each with a resource id (null
// where the description named no known resource), an image (null where
// missing) and a name (empty where the frame has none).  Image selectors,
// buttons, track bars and stretch frames pick their images from a set by
// index or by frame name; names are found through a sorted index.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_name_indexed_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "common/kovaragl/kgl_resource_producer.h"
#include "common/kovaraglx/sprite/kglx_basic_form.h"

#include <cstdint>

namespace KSystem {
class KFileInterface;
class KXMLDocument;
} // namespace KSystem

namespace Qorda {
class KGLArchiveFile;
}

namespace KovaraGL {

class KGLAudioPlayer;
class KGLImageObject;

class NSL_EXPORT KGLBasicFormParser : public KGLResourceProducer
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBasicFormParser)

public:
    class ImageSet;
    class ResourceEntry;

    KGLBasicFormParser();
    virtual ~KGLBasicFormParser();
    KGLBasicFormParser(const KGLBasicFormParser &) = delete;
    KGLBasicFormParser &operator=(const KGLBasicFormParser &) = delete;

    // Files ------------------------------------------------------------------
    // Opens an archive as the package that resources and descriptions are
    // read from first: 0, or 1 when the file does not open or is no archive
    // (there is then no package).
    int OpenPackage(const wchar_t *pwszPath);
    void ClosePackage();
    Qorda::KGLArchiveFile *GetPackage() const { return m_pPackage; }
    // Reads a description from the package, else through the environment's
    // openers: 0, or 1 when no file opens, the XML does not read or the root
    // is missing.
    int LoadForm(const wchar_t *pwszPath);
    int ReadForm(KSystem::KFileInterface *pFile);
    // The node is the root element itself or a document holding it: 0 when
    // the root was found, else 1 and nothing is read.
    int ReadDescription(KSystem::KXMLDocument *pNode);

    // Resources ----------------------------------------------------------------
    void SetParentProducer(KGLResourceProducer *pProducer);
    KGLResourceProducer *GetParentProducer() const;
    // This parser's object of the id, else the parent producer's, else null.
    KSystem::KObject *GetResource(const wchar_t *pwszName) override;
    // Makes the object of a resource entry (image or sound), or null.
    virtual KSystem::KObject *CreateResource(ResourceEntry *pEntry);
    // This parser's object; else, with a parent producer, the parent's
    // answer; else the fallback's; else null.
    virtual KSystem::KObject *FindResource(const wchar_t *pwszName, KGLResourceProducer *pFallback);
    virtual KGLImageObject *GetImage(const wchar_t *pwszName, KGLResourceProducer *pFallback);
    virtual KGLAudioPlayer *GetSound(const wchar_t *pwszName, KGLResourceProducer *pFallback);

    // Look-ups, null when absent -------------------------------------------------
    const KGLImageRect *FindRectangle(const wchar_t *pwszId);
    ResourceEntry *FindResourceEntry(const wchar_t *pwszId);
    KGLImageObject *FindImageResource(const wchar_t *pwszId);
    ImageSet *FindImageSet(const wchar_t *pwszId);
    const wchar_t *FindImageSetName(const ImageSet *pSet) const;
    KSystem::KXMLDocument *FindStyle(const wchar_t *pwszId);
    KSystem::KXMLDocument *FindFormDescription(const wchar_t *pwszId);
    // Appends a copy of every form id.
    void ListFormIds(KSystem::KObjectArray<KSystem::KString> &ids);

    // Forms ----------------------------------------------------------------------
    // Fills the form from a form element: 1 when the element is null, else 0.
    int BuildForm(KGLBasicForm *pForm, KSystem::KXMLDocument *pElement, KGLResourceProducer *pFallback);
    // 1 when no form of the id is stored.
    int BuildFormById(KGLBasicForm *pForm, const wchar_t *pwszId, KGLResourceProducer *pFallback);
    // One item of the element's kind placed at the rectangle (not added to
    // the form; the form resolves track-bar paths), or null.
    KGLBasicForm::Item *CreateItem(const KGLImageRect &rect, KSystem::KXMLDocument *pElement, KGLBasicForm *pForm,
                                   KGLResourceProducer *pFallback);
    KGLBasicForm::Item *CreateItemByStyle(const KGLImageRect &rect, const wchar_t *pwszStyle, KGLBasicForm *pForm,
                                          KGLResourceProducer *pFallback);

    // Packs the images taken from elsewhere (not those the parser loaded)
    // into atlases of at most the size squared, while at least a batch of
    // them fits into one; the number of atlases built.
    uint32_t BuildImageAtlas(int32_t nMaxSize, uint32_t nMinBatch);

    // Sub-forms nest at most this deep; a deeper one stays empty.
    static const uint32_t kMaxFormDepth = 16;

private:
    struct Rectangle
    {
        KGLImageRect rect;
        static void *operator new(size_t nSize) noexcept;
        static void operator delete(void *pBlock) noexcept;
    };

    void ReadRectangles(KSystem::KXMLDocument *pSection);
    void ReadResources(KSystem::KXMLDocument *pSection);
    void ReadImageSets(KSystem::KXMLDocument *pSection);
    void ReadStyles(KSystem::KXMLDocument *pSection);
    void ReadForms(KSystem::KXMLDocument *pSection);
    KSystem::KFileInterface *OpenThroughEnvironment(const wchar_t *pwszPath);
    KSystem::KFileInterface *OpenInPackage(const wchar_t *pwszPath);
    KGLBasicForm::Item *CreateSubForm(KSystem::KXMLDocument *pElement, KGLBasicForm *pForm,
                                      KGLResourceProducer *pFallback);
    bool IsBuilding(const wchar_t *pwszId) const;

    KSystem::KStrSortObjectArray<Rectangle> m_rectangles;
    KSystem::KStrSortObjectArray<ResourceEntry> m_resources;
    KSystem::KStrSortObjectArray<ImageSet> m_imageSets;
    KSystem::KStrSortObjectArray<KSystem::KXMLDocument> m_styles;
    KSystem::KStrSortObjectArray<KSystem::KXMLDocument> m_forms;
    KSystem::KSyncReference m_refParent;
    Qorda::KGLArchiveFile *m_pPackage;
    uint8_t m_bOwnPackage;
    // The form elements being built, outermost first: a form that includes
    // itself, directly or through others, is refused rather than recursed.
    KSystem::KXMLDocument *m_apBuilding[kMaxFormDepth];
    uint32_t m_nBuilding;
};

// One declared resource: its type (the declaring tag), its source path and
// the object (null when nothing loaded).  An object the parser made is held
// through a KSmartObject that owns it; one shared from elsewhere is
// referenced directly.
class NSL_EXPORT KGLBasicFormParser::ResourceEntry
{
public:
    ResourceEntry() {}
    ~ResourceEntry() {}
    ResourceEntry(const ResourceEntry &) = delete;
    ResourceEntry &operator=(const ResourceEntry &) = delete;

    static void *operator new(size_t nSize) noexcept;
    static void operator delete(void *pBlock) noexcept;

    // The referenced object (the holder when the parser made it).
    KSystem::KObject *GetObject() const { return m_refObject.GetReference(); }
    // True when the parser made the object (it sits in a holder).
    bool IsOwnObject() const;

    KSystem::KString m_strType;
    KSystem::KString m_strSource;
    KSystem::KSyncReference m_refObject;
};

class NSL_EXPORT KGLBasicFormParser::ImageSet
{
public:
    ImageSet();
    ~ImageSet();
    ImageSet(const ImageSet &) = delete;
    ImageSet &operator=(const ImageSet &) = delete;

    // Sets live on the engine's default heap.
    static void *operator new(size_t nSize) noexcept;
    static void operator delete(void *pBlock) noexcept;

    uint32_t GetDuration() const { return m_nDuration; }
    void SetDuration(uint32_t nDuration) { m_nDuration = nDuration; }

    // Appends a frame (the image is not owned; null id, image or name are
    // allowed).  Its index, or -1 when memory ran out (nothing appended).
    int AddFrame(const wchar_t *pwszResourceId, KGLImageObject *pImage, const wchar_t *pwszFrameName);
    uint32_t GetFrameCount() const { return m_arrayNames.GetLength(); }
    uint32_t GetImageCount() const { return m_arrayImages.GetLength(); }
    // Null when the index is not below the count.
    KGLImageObject *GetImage(uint32_t index) const { return m_arrayImages.GetAt(index); }
    const wchar_t *GetResourceId(uint32_t index) const;
    const wchar_t *GetFrameName(uint32_t index) const;
    // The index of the first frame of that name, or -1.
    int FindFrame(const wchar_t *pwszName);

private:
    // A frame's name with the frame's index, so that a look-up by name
    // answers the index.
    struct FrameName
    {
        KSystem::KString m_strName;
        uint32_t m_nIndex;

        static void *operator new(size_t nSize) noexcept;
        static void operator delete(void *pBlock) noexcept;
    };
    struct NameOfFrame
    {
        static const wchar_t *Get(const FrameName *pName) { return pName->m_strName.GetBuffer(); }
    };

    uint32_t m_nDuration;
    KSystem::KObjectArray<KSystem::KString> m_arrayIds;
    KSystem::KPointerArray<KGLImageObject> m_arrayImages;
    KSystem::KNameIndexedArray<FrameName, NameOfFrame> m_arrayNames;
};

} // namespace KovaraGL
