// The skin manager: reads a skin (an archive holding the description
// "system.inf" and the image and sound files it names), keeps its
// resources, made at once or on first use, keeps its style and page
// descriptions, and resolves image references.  Being a resource manager,
// it serves any caller that takes a resource producer.
//
// The description's root element is `skin`; inside it count the first
// `resource` element (one child per resource: `image` or `sound`, with
// `id`, `src` and, on sounds, `way`), the first `declare_style` element
// (its `style` children by `id`) and every `page` and `window` element
// (by `id`).  Resources kept for first use stay as their description and
// raw bytes, and are made again from them after CleanupResource or
// RemoveResource deleted them.
//
// Skins, like every other file, are opened through the environment's
// opener, the URL opener and then the file system, and carry no integrity
// check of their own.
//
// Look-ups and lazy creation run under the manager's recursive lock, so
// pages may be built on one thread while others look resources up.
// Reading a skin and the style and page look-ups take no lock: a skin is
// read before pages are built from it.
#pragma once

#include "common/kovara/ksys_byte_buffer.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaraglx/sprite/kglx_image_rect_ref.h"
#include "common/kovaraglx/sprite/kglx_resource_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_button.h"

namespace KSystem {
class KFileInterface;
} // namespace KSystem

namespace KovaraGL {

class KGLSprite;
class KGLSpriteFormed;

class NSL_EXPORT KGLSkinManager : public KGLResourceManager
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSkinManager)

public:
    KGLSkinManager();
    virtual ~KGLSkinManager();

    // The table operations of the resource manager under the lock.
    int AddResource(const wchar_t *pwszName, KSystem::KObject *pObject) override;
    int RemoveResource(const wchar_t *pwszName) override;
    void RemoveAllResources() override;
    void CleanupResource() override;
    // GetResource cast to the kind.
    KGLImageObject *GetImage(const wchar_t *pwszName) override;
    KGLAudioPlayer *GetSound(const wchar_t *pwszName) override;

    // Opens the path for reading (flags 0x12, as KSystem::OpenFile routes
    // it) and reads the skin from it: 1 when it does not open (the skin
    // held so far stays), else ReadSkin's result.
    virtual int LoadSkinFile(const wchar_t *pwszPath, bool fStaticRsrc);
    // Drops the skin held so far, then reads the archive: 0, or 1 when the
    // file is no archive or has no "system.inf", the description does not
    // read or holds no `skin` element (the manager is then empty).  A
    // stream that cannot seek is read into memory first.  With fStaticRsrc
    // every resource is made now; otherwise descriptions and bytes are
    // kept for first use.  Resources whose entry does not open or whose
    // making fails are left out.
    virtual int ReadSkin(KSystem::KFileInterface *pFile, bool fStaticRsrc);
    // Every resource, description and kept byte buffer goes.
    virtual void RemoveSkinResource();

    // Pages and their items, in this slot order.
    // A new formed sprite built from the `page` or `window` of the id;
    // null when there is none or it cannot be set up.
    virtual KGLSpriteFormed *CreateFormedPage(const wchar_t *pwszPageID);
    // The same into an existing sprite: 0, or 1 when the page is absent or
    // cannot be set up.
    virtual int BuildFormedPage(KGLSpriteFormed *pSprite, const wchar_t *pwszPageID);
    // Detaches the children and gives the sprite its buffer and position
    // (a `page`) or its buffer and background sprite "ID_BG" (a `window`);
    // the sprite then refers to this skin.  0, or 1 for a window whose
    // `bg` does not resolve or a buffered page without a size.
    virtual int SetupPageSprite(KGLSpriteFormed *pSprite, KSystem::KXMLDocument *pPage);
    // A button of the style alone, sized as its `normal` image, with the
    // skin's standard focus and pushed sounds; null without the style.
    virtual KGLSpriteButton *CreateStyledButton(const wchar_t *pwszStyleID);
    // One item sprite per item element, in document order, at the priority
    // (i + 16) x 16 of the element's place i among the page's child nodes;
    // items whose making gives null are left out.  Always 0.
    virtual int CreatePageItems(KGLSpriteFormed *pSprite, KSystem::KXMLDocument *pPage);
    // The item kinds; each takes its own attributes and, where it has one,
    // its style (the referenced `style`, then the item's own `style` child).
    // The frame, text, rich text and edit box need a non-zero size.
    virtual KGLSprite *CreateRectangleItem(KSystem::KXMLDocument *pItem);
    virtual KGLSprite *CreateImageItem(KSystem::KXMLDocument *pItem);
    virtual KGLSprite *CreateStaticFrameItem(KSystem::KXMLDocument *pItem);
    virtual KGLSprite *CreateStaticTextItem(KSystem::KXMLDocument *pItem);
    virtual KGLSprite *CreateSmartTextItem(KSystem::KXMLDocument *pItem);
    virtual KGLSprite *CreateEditTextItem(KSystem::KXMLDocument *pItem);
    virtual KGLSprite *CreateProgressBarItem(KSystem::KXMLDocument *pItem);
    virtual KGLSprite *CreateButtonItem(KSystem::KXMLDocument *pItem);
    virtual KGLSprite *CreateScrollBarItem(KSystem::KXMLDocument *pItem);

    // The resource of the element's kind made from the stream (read from
    // its current position; the stream stays the caller's): an image
    // decoded by every registered decoder, or a sound player opened in the
    // mode of `way`; null for other kinds and when decoding or opening
    // fails.
    virtual KSystem::KObject *CreateResource(KSystem::KXMLDocument *pElement, KSystem::KFileInterface *pStream);
    // The stored `style`, or `page` / `window`, element of the id; null.
    virtual KSystem::KXMLDocument *FindStyle(const wchar_t *pwszID);
    virtual KSystem::KXMLDocument *FindPage(const wchar_t *pwszID);

    // Producer face: a stored object, else one made now from a kept
    // description and its bytes (and stored); null when there is neither.
    KSystem::KObject *GetResource(const wchar_t *pwszName) override;

    // Resolves "name" or "name:RECT(x, y, w, h)" into the record: 0 when
    // the image was found, 1 otherwise (the record then empty).  The word
    // RECT counts in capitals only; a closing parenthesis is not required;
    // the rectangle pointer is set only when all four numbers were read
    // and the width and height are positive (values read are kept
    // either way).
    int GetImageReference(KGLImageRectRef &ref, const wchar_t *pwszReference);

    // Reads a button style element over the style: `arrange`, `mask` and
    // the eight status children (their image, back colour and text style);
    // a status child that is present adds its status to the mask.  Faces
    // read go into pFaces[status], which the styles then point at.
    void ReadButtonStyle(KGLSpriteButton::ButtonStyle &style, KSystem::KString *pFaces,
                         KSystem::KXMLDocument *pElement);

    // The open mode of a sound resource's `way` attribute.
    static int64_t SoundOpenMode(KSystem::KXMLDocument *pElement);

    static NSLObject *CreateObject();

protected:
    // The style element an item names in `style`, or null.
    KSystem::KXMLDocument *FindItemStyle(KSystem::KXMLDocument *pItem);
    // A sound of the skin on the system volume line; null when absent.
    KGLAudioPlayer *GetSystemSound(const wchar_t *pwszName);
    // Copies the whole stream into a new buffer; null when memory runs out.
    static KSystem::KByteBuffer *ReadWholeEntry(KSystem::KFileInterface *pEntry);
    void ReadResources(KSystem::KXMLDocument *pResources, KSystem::KFileOpener *pArchive, bool fStaticRsrc);
    // Deep copies of the elements of the tag (null: every element) that
    // have an `id`, stored under it.
    static void StoreElementsByID(KSystem::KStrSortObjectArray<KSystem::KXMLDocument> &table,
                                  KSystem::KXMLDocument *pParent, const wchar_t *pwszTag, const wchar_t *pwszSecondTag);

    // The recursive lock (a critical section of the media platform).
    void *m_pLock;
    KSystem::KStrSortObjectArray<KSystem::KXMLDocument> m_resourceDescriptions;
    KSystem::KStrSortObjectArray<KSystem::KByteBuffer> m_resourceData;
    KSystem::KStrSortObjectArray<KSystem::KXMLDocument> m_styleDescriptions;
    KSystem::KStrSortObjectArray<KSystem::KXMLDocument> m_pageDescriptions;
};

} // namespace KovaraGL
