// NFormResourceManager: the material of the previous generation's UI pages,
// read from a form resource file, an ORV archive whose entry "system.inf"
// is an XML description declaring resources (images and sounds of the same
// archive), styles and pages.  Resources and styles accumulate over loads,
// pages are replaced; lookups by id find the entry registered last.  Pages
// built from the manager refer to its resource images, so it must outlive
// them.  Image references name a resource and optionally a rectangle of it:
// "id:RECT(x,y,width,height)".
#pragma once

#include "base/ngen_string.h"
#include "base/nsl_object.h"
#include "base/nsl_result.h"
#include "base/ntag_sort_array.h"
#include "kernels/ngl_image_buffer.h"

#include <cstdint>

class NDescription;
class NSLFileObject;
class NSpriteInterface;
class QordaArchive;
struct NGL_BUTTON_STYLE;
struct NGL_COMBO_LIST_STYLE;
struct NGL_FRAME_PIECES;
struct NGL_LIST_VIEW_STYLE;
struct NGL_PROGRESS_BAR_STYLE;
struct NGL_SCROLL_BAR_STYLE;
struct NGL_TEXT_EDIT_STYLE;
struct NGL_TEXT_STYLE;
struct tagLOGFONTA;

// The style readers that need no resources.  A text style element into a
// text style record (0); a font element into a font description; a list
// view style into its record (0, or 1 without any line style).
NSL_API int32_t nglReadTextStyle(NGL_TEXT_STYLE *pRecord, const NDescription *pStyle);
NSL_API void nglReadFontStyle(tagLOGFONTA *pFont, const NDescription *pElement);
NSL_API int32_t nglReadListViewStyle(NGL_LIST_VIEW_STYLE *pRecord, const NDescription *pStyle);

class NSL_EXPORT NFormResourceManager : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(NFormResourceManager)

public:
    enum : uint32_t
    {
        // The largest "system.inf" read.
        kMaxSystemInfBytes = 16u << 20,
        // Sounds with fewer samples than this are decoded completely.
        kDecodeSampleLimit = 100000,
    };

    NFormResourceManager();
    virtual ~NFormResourceManager();
    NFormResourceManager(const NFormResourceManager &) = delete;
    NFormResourceManager &operator=(const NFormResourceManager &) = delete;

    virtual void DeleteAll();
    // Every diagnostic of the loaders and builders (system code page); the
    // base does nothing.
    virtual void OnError(const char *pszMessage);
    // 0, or one of the message texts; the description receives the parsed
    // "system.inf" and stays the caller's.
    virtual NSLResult LoadFormResource(NSLFileObject *pFile, NDescription *pDescription);
    virtual NSLResult LoadResources(NDescription *pResource, QordaArchive *pArchive);
    virtual NSLResult LoadResource(NDescription *pElement, QordaArchive *pArchive);
    virtual NSLResult AddResource(const wchar_t *pszId, NSLObject *pObject);
    virtual NSLObject *GetResource(const wchar_t *pszId);
    virtual NSLResult LoadStyles(NDescription *pDeclareStyle);
    virtual void AddStyle(const NDescription *pElement);
    virtual NDescription *GetStyle(const wchar_t *pszId);

    // Page building: a page's name, picture, background and position, then
    // one UI sprite per control element (nested pages included).
    virtual NSLResult InitPage(NSpriteInterface *pSprite, NDescription *pPage);
    virtual NSLResult CreateChildren(NSpriteInterface *pParent, NDescription *pPage);
    virtual NSLResult CreateItem(NSpriteInterface *pParent, NDescription *pElement);
    virtual NSpriteInterface *CreateSprite(NSpriteInterface *pParent, NDescription *pElement);
    virtual NSpriteInterface *CreateImageItem(NSpriteInterface *pParent, NDescription *pElement);
    virtual NSpriteInterface *CreateStaticFrame(NSpriteInterface *pParent, NDescription *pElement);
    virtual NSpriteInterface *CreateStaticText(NSpriteInterface *pParent, NDescription *pElement);
    virtual NSpriteInterface *CreateProgressBar(NSpriteInterface *pParent, NDescription *pElement);
    virtual NSpriteInterface *CreateButton(NSpriteInterface *pParent, NDescription *pElement);
    virtual NSpriteInterface *CreateScrollBar(NSpriteInterface *pParent, NDescription *pElement);
    virtual NSpriteInterface *CreateEditText(NSpriteInterface *pParent, NDescription *pElement);
    virtual NSpriteInterface *CreateListView(NSpriteInterface *pParent, NDescription *pElement);
    virtual NSpriteInterface *CreateComboList(NSpriteInterface *pParent, NDescription *pElement);
    virtual NSpriteInterface *CreateObject(NSpriteInterface *pParent, NDescription *pElement);
    virtual NSpriteInterface *CreateOther(NSpriteInterface *pParent, NDescription *pElement);

    // The style readers of the controls: each fills its creation record
    // from a style element, resolving image references into the caller's
    // view headers (kViews... of them, alive until the control is made);
    // 0, or 1 on failure (reported through OnError where the style is at
    // fault).
    enum : uint32_t
    {
        kFrameViews = 9,
        kProgressBarViews = 6,
        kButtonViews = 8,
        kScrollBarViews = 28,
        kEditTextViews = 3,
        kComboPartViews = 32,
        kComboListViews = 5 * kComboPartViews,
    };
    enum : int32_t
    {
        // Pages nested in one another by "object" elements.
        kMaxNestDepth = 16,
        // The control sprites one top-level CreateChildren builds, nested
        // pages included: pages naming themselves would otherwise multiply
        // without bound.
        kMaxBuildSprites = 4096,
    };
    NSLResult ReadFramePieces(NGL_FRAME_PIECES &pieces, const NDescription *pStyle, NGL_IMAGE_INFO *pViews);
    NSLResult ReadProgressBarStyle(NGL_PROGRESS_BAR_STYLE &record, const NDescription *pStyle, NGL_IMAGE_INFO *pViews);
    NSLResult ReadButtonStyle(NGL_BUTTON_STYLE &record, const NDescription *pStyle, NGL_IMAGE_INFO *pViews);
    NSLResult ReadScrollBarStyle(NGL_SCROLL_BAR_STYLE &record, const NDescription *pStyle, NGL_IMAGE_INFO *pViews);
    NSLResult ReadEditTextStyle(NGL_TEXT_EDIT_STYLE &record, const NDescription *pStyle, NGL_IMAGE_INFO *pViews);
    NSLResult ReadComboListStyle(NGL_COMBO_LIST_STYLE &record, const NDescription *pStyle, NGL_IMAGE_INFO *pViews);

    void RegisterPages(const NDescription *pSkin);
    NDescription *GetPage(const wchar_t *pszId) const;
    void DeletePages();
    // The resource of a reference (null when it fails) and, when a "RECT"
    // part was read, its x, y, width and height: the result is then the
    // rectangle's address, else null.
    int32_t *ParseResourceRef(const wchar_t *pszReference, NSLObject **ppResource, int32_t *pRectangle);
    // The whole current image of the resource, or a view of its rectangle
    // filled into the caller's header (which must outlive the view); null
    // when the reference fails or the view is empty.
    NGL_IMAGE_INFO *GetResourceImage(const wchar_t *pszReference, NGL_IMAGE_INFO *pViewHeader);

    uint32_t GetResourceCount() const { return m_resources.GetSize(); }
    uint32_t GetStyleCount() const { return m_styles.GetSize(); }
    uint32_t GetPageCount() const { return m_pages.GetSize(); }

    static const char *NoArchiveMessage();
    static const char *NoSystemInfMessage();
    static const char *NoSkinMessage();
    static const char *ResourcesFailedMessage();
    static const char *StylesFailedMessage();

protected:
    // Reads the open entry whole, refusing a short read or an entry above
    // the limit.
    static bool ReadEntry(QordaArchive &archive, NDescription &description);
    NSLResult LoadImageResource(NDescription *pElement, QordaArchive *pArchive);
    NSLResult LoadSoundResource(NDescription *pElement, QordaArchive *pArchive);

    NWStrTagArray<NSLObject> m_resources;
    NWStrTagArray<NDescription> m_styles;
    NWStrTagArray<NDescription> m_pages;
    // The control's creation result reported as its failure.
    void ReportCreationFailure(const NDescription *pElement, NSLResult result);
    // The style an element names, reported as missing under the kind.
    NDescription *FindElementStyle(const NDescription *pElement);

    int32_t m_nNestDepth;
    int32_t m_nBuildDepth;
    int32_t m_nBuiltSprites;
};
