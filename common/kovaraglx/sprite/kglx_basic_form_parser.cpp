// The basic-form parser: reading descriptions, its resources, building forms
// and their items, packing images into atlases, and its image sets.
#include "common/kovaraglx/sprite/kglx_basic_form_parser.h"

#include "base/nsl_heap.h"
#include "codec/kgl_archive_file.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_smart_object.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_trace.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_area_allocator.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_multi_image.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_basic_form_nested.h"
#include "common/kovaraglx/sprite/kglx_sprite_message.h"
#include "common/kovaraglx/sprite/kglx_sprite_smart_text_view.h"
#include "common/kovaraglx/sprite/kglx_sprite_text.h"

#include <memory>
#include <vector>

namespace KovaraGL {

// Reads an XML description into tables keyed by id and builds basic forms and their items from
// those tables on request. ReadDescription fills the tables; styles and forms are kept there as
// copies of their XML elements and are turned into items when BuildForm runs. BuildForm,
// CreateItem and CreateSubForm call one another for nested forms and share m_apBuilding, a stack
// of the form elements under construction, which stops endless inclusion. Images and sounds come
// from the parser's own table, then the parent producer, then a fallback given by the caller. A
// description therefore has to be read before a form is built, and a package opened before the
// descriptions whose sources lie in it.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLBasicFormParser, KovaraGL::KGLResourceProducer)

namespace {

// Every file the parser reads: read, shared for reading.
const int kReadFlags = KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead;

bool IsElement(const KSystem::KXMLDocument *pNode)
{
    // The null test lets callers pass the result of GetChild or GetChildAt straight in, and use
    // the element without a further test once this returns true.
    return pNode != nullptr && pNode->GetNodeType() == KSystem::KXMLDocument::nodeElement;
}

bool IsElement(const KSystem::KXMLDocument *pNode, const wchar_t *pwszTag)
{
    return IsElement(pNode) && pNode->GetTag() == pwszTag;
}

// A decimal integer attribute: absent or malformed gives the default, values
// beyond 32 bits are clamped.
int32_t IntAttr(KSystem::KXMLDocument *pElement, const wchar_t *pwszName, int32_t nDefault)
{
    // The value is taken in 64 bits so that the range can be tested before narrowing: a width of
    // 3000000000 becomes 2147483647, where a bare cast would give -1294967296.
    const int64_t v = pElement->GetAttrInteger(pwszName, nDefault);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return (int32_t)v;
}

bool FlagAttr(KSystem::KXMLDocument *pElement, const wchar_t *pwszName, bool bDefault)
{
    // Flags are read as numbers, so 2 or -1 count as set just as 1 does.
    return pElement->GetAttrInteger(pwszName, bDefault ? 1 : 0) != 0;
}

// The attribute's text, or null when absent.
const wchar_t *TextAttr(KSystem::KXMLDocument *pElement, const wchar_t *pwszName)
{
    // The text still belongs to the element's attribute: callers do not free it, and must copy
    // what has to outlive the element.
    KSystem::KString *pValue = pElement->GetAttribute(pwszName);
    return pValue != nullptr ? pValue->GetTerminatedText() : nullptr;
}

KGLImageRect RectAttrs(KSystem::KXMLDocument *pElement)
{
    // Missing attributes become 0, so an element without a size gives an empty rectangle rather
    // than an error. Named rectangles, forms and items are all read through here.
    KGLImageRect rect;
    rect.x = IntAttr(pElement, L"x", 0);
    rect.y = IntAttr(pElement, L"y", 0);
    rect.w = IntAttr(pElement, L"width", 0);
    rect.h = IntAttr(pElement, L"height", 0);
    return rect;
}

// The track bar that a path of the form names, or null.
KGLBasicForm::TrackBar *FindTrackBar(KGLBasicForm *pForm, const wchar_t *pwszPath)
{
    if (pForm == nullptr || pwszPath == nullptr)
        return nullptr;
    // A path that leads to some other kind of item gives null just like one that leads nowhere, so
    // the callers leave out the link and still build the item.
    return KSystem::TypedCast<KGLBasicForm::TrackBar>(pForm->FindItem(pwszPath));
}

// XML errors of a description are traced, the result says the rest.
class TracedErrors : public KSystem::KParserErrorInterface
{
public:
    void OnError(KSystem::KStringParser *, const wchar_t *pwszMessage) override
    {
        // The precision bounds how much of a long message is traced, and a null message is
        // replaced because the format must not be given a null string.
        KSystem::Trace("KGLBasicFormParser: %.200ls\n", pwszMessage != nullptr ? pwszMessage : L"");
    }
    // Warnings are dropped; they neither reach the trace nor change the result of a read.
    void OnWarning(KSystem::KStringParser *, const wchar_t *) override {}
};

} // namespace

// Because this operator is noexcept, a null from the heap makes the new expression yield null
// without running the constructor. That is why the code tests the result of new; without noexcept
// the compiler could construct at a null address.
void *KGLBasicFormParser::Rectangle::operator new(size_t nSize) noexcept
{
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

// Blocks must go back to the heap that the matching operator new took them from, so the two
// operators have to be changed together.
void KGLBasicFormParser::Rectangle::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

// Null on failure, as for Rectangle; ReadResources then skips the element and goes on with the
// next.
void *KGLBasicFormParser::ResourceEntry::operator new(size_t nSize) noexcept
{
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

void KGLBasicFormParser::ResourceEntry::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

bool KGLBasicFormParser::ResourceEntry::IsOwnObject() const
{
    // The runtime class is compared for identity, so an object of a class derived from
    // KSmartObject does not count, and neither does an entry without an object.
    KSystem::KObject *pObject = m_refObject.GetReference();
    return pObject != nullptr && pObject->GetRuntimeClass() == &KSystem::KSmartObject::m_RuntimeClass;
}

// A building count of 0 means that no form is under construction; BuildForm raises it and lowers
// it again around the items it makes.
KGLBasicFormParser::KGLBasicFormParser() : m_pPackage(nullptr), m_bOwnPackage(0), m_apBuilding(), m_nBuilding(0) {}

KGLBasicFormParser::~KGLBasicFormParser()
{
    ClosePackage();
    m_refParent.ReleaseReference();
    m_forms.RemoveAll();
    m_styles.RemoveAll();
    // Image sets go before the resources, since their frames refer to images found through the
    // resource entries.
    m_imageSets.RemoveAll();
    m_resources.RemoveAll();
    m_rectangles.RemoveAll();
}

// Files -------------------------------------------------------------------------

KSystem::KFileInterface *KGLBasicFormParser::OpenThroughEnvironment(const wchar_t *pwszPath)
{
    // The environment's opener, then the URL dispatcher, then a plain file.
    return KSystem::OpenFile(pwszPath, kReadFlags);
}

KSystem::KFileInterface *KGLBasicFormParser::OpenInPackage(const wchar_t *pwszPath)
{
    // Null also stands for having no package, so callers need one test: LoadForm and the image
    // branch of CreateResource then look outside, while the sound branch gives up.
    if (m_pPackage == nullptr || pwszPath == nullptr)
        return nullptr;
    return m_pPackage->OpenFile(pwszPath, kReadFlags);
}

int KGLBasicFormParser::OpenPackage(const wchar_t *pwszPath)
{
    // The earlier package is closed before the path is looked at, so a failed call, even one with
    // a null path, leaves no package open. Tables already read are not touched.
    ClosePackage();
    if (pwszPath == nullptr)
        return 1;
    KSystem::KFileInterface *pFile = OpenThroughEnvironment(pwszPath);
    if (pFile == nullptr)
        return 1;
    Qorda::KGLArchiveFile *pArchive = new Qorda::KGLArchiveFile;
    if (pArchive == nullptr)
    {
        delete pFile;
        return 1;
    }
    // The archive owns the file from here, also when it does not open.
    if (pArchive->Open(pFile, true, KSystem::KFileOpener::openRead, nullptr) != 0)
    {
        delete pArchive;
        return 1;
    }
    // The members are set once the archive has opened; every failure above leaves them as
    // ClosePackage did, null and not owned.
    m_pPackage = pArchive;
    m_bOwnPackage = 1;
    return 0;
}

void KGLBasicFormParser::ClosePackage()
{
    // A package that is not owned is merely forgotten. Clearing both members afterwards makes a
    // second call harmless, which OpenPackage and the destructor rely on.
    if (m_pPackage != nullptr && m_bOwnPackage != 0)
    {
        m_pPackage->Close();
        delete m_pPackage;
    }
    m_pPackage = nullptr;
    m_bOwnPackage = 0;
}

int KGLBasicFormParser::LoadForm(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return 1;
    // The package is asked first, so a file in it hides one of the same path outside.
    KSystem::KFileInterface *pFile = OpenInPackage(pwszPath);
    if (pFile == nullptr)
        pFile = OpenThroughEnvironment(pwszPath);
    if (pFile == nullptr)
        return 1;
    // ReadForm does not take the file over, so it is deleted here whether or not the description
    // could be read.
    const int nResult = ReadForm(pFile);
    delete pFile;
    return nResult;
}

int KGLBasicFormParser::ReadForm(KSystem::KFileInterface *pFile)
{
    if (pFile == nullptr)
        return 1;
    // The document lives no longer than this call. Whatever the tables keep must be copied out of
    // it, which is why ReadStyles and ReadForms clone their elements.
    KSystem::KXMLDocument document;
    TracedErrors errors;
    // A document that does not parse ends the call before any table has been changed.
    if (document.ReadDocument(*pFile->GetInputStream(), &errors) != 0)
        return 1;
    return ReadDescription(&document);
}

int KGLBasicFormParser::ReadDescription(KSystem::KXMLDocument *pNode)
{
    if (pNode == nullptr)
        return 1;
    KSystem::KXMLDocument *pRoot = nullptr;
    // The caller may pass the root element itself or the document node that holds it. An element
    // with another tag is refused rather than searched for a root further down.
    if (pNode->GetNodeType() == KSystem::KXMLDocument::nodeElement)
        pRoot = pNode->GetTag() == L"qvx4_basic_form" ? pNode : nullptr;
    else if (pNode->GetNodeType() == KSystem::KXMLDocument::nodeDocument)
        pRoot = pNode->GetChild(L"qvx4_basic_form");
    if (pRoot == nullptr)
        return 1;
    // The sections in their fixed order, whatever their order in the text.
    ReadRectangles(pRoot->GetChild(L"rectangles"));
    // Resources must come before image sets, because ReadImageSets looks up the image of a frame
    // at once and does not return to it later. Styles and forms are just copied here, so their
    // names are resolved at build time. A missing section arrives as null and is skipped without
    // an error.
    ReadResources(pRoot->GetChild(L"resources"));
    ReadImageSets(pRoot->GetChild(L"image_sets"));
    ReadStyles(pRoot->GetChild(L"styles"));
    ReadForms(pRoot->GetChild(L"forms"));
    return 0;
}

void KGLBasicFormParser::ReadRectangles(KSystem::KXMLDocument *pSection)
{
    if (pSection == nullptr)
        return;
    for (uint32_t i = 0; i < pSection->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pElement = pSection->GetChildAt(i);
        if (!IsElement(pElement, L"rect"))
            continue;
        const wchar_t *pwszId = TextAttr(pElement, L"id");
        // Without an id the rectangle could not be looked up again, so it is skipped; the other
        // sections treat their entries in the same way.
        if (pwszId == nullptr)
            continue;
        Rectangle *pRect = new Rectangle;
        if (pRect == nullptr)
            continue;
        pRect->rect = RectAttrs(pElement);
        // The table owns the rectangle once SetAs succeeds; a negative result means that it was
        // not taken and has to be freed here.
        if (m_rectangles.SetAs(pwszId, pRect) < 0)
            delete pRect;
    }
}

void KGLBasicFormParser::ReadResources(KSystem::KXMLDocument *pSection)
{
    if (pSection == nullptr)
        return;
    for (uint32_t i = 0; i < pSection->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pElement = pSection->GetChildAt(i);
        if (!IsElement(pElement) || pElement->GetTag().GetLength() == 0)
            continue;
        const wchar_t *pwszId = TextAttr(pElement, L"id");
        if (pwszId == nullptr)
            continue;
        ResourceEntry *pEntry = new ResourceEntry;
        if (pEntry == nullptr)
            continue;
        // The tag is the resource's type: CreateResource chooses between loading an image and a
        // sound by comparing this string. Type and source must both be set before it is called.
        pEntry->m_strType = pElement->GetTag();
        if (KSystem::KString *pSource = pElement->GetAttribute(L"src"))
            pEntry->m_strSource = *pSource;
        // An object already held under the id, or one the parent has, is
        // shared; only otherwise is one made.
        if (KSystem::KObject *pShared = FindResource(pwszId, nullptr))
            pEntry->m_refObject.SetReference(pShared);
        else if (KSystem::KObject *pMade = CreateResource(pEntry))
        {
            // The made object is put into a KSmartObject holder, and the entry refers to the
            // holder. IsOwnObject and BuildImageAtlas test for that class, so storing the bare
            // object here would change what both of them decide.
            KSystem::KSmartObject *pHolder = new KSystem::KSmartObject(pMade);
            if (pHolder == nullptr)
                delete pMade;
            else
                pEntry->m_refObject.SetReference(pHolder);
        }
        // The entry is stored even when nothing could be loaded. The id then stays known to image
        // sets, while GetResource and FindResource pass on to the parent producer because the
        // entry holds no object.
        if (m_resources.SetAs(pwszId, pEntry) < 0)
            delete pEntry;
    }
}

void KGLBasicFormParser::ReadImageSets(KSystem::KXMLDocument *pSection)
{
    if (pSection == nullptr)
        return;
    for (uint32_t i = 0; i < pSection->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pElement = pSection->GetChildAt(i);
        if (!IsElement(pElement, L"image_set"))
            continue;
        const wchar_t *pwszId = TextAttr(pElement, L"id");
        if (pwszId == nullptr)
            continue;
        ImageSet *pSet = new ImageSet;
        if (pSet == nullptr)
            continue;
        // The duration belongs to the whole set, not to single frames, and is 0 when the attribute
        // is absent.
        pSet->SetDuration((uint32_t)IntAttr(pElement, L"duration", 0));
        for (uint32_t j = 0; j < pElement->GetChildCount(); ++j)
        {
            KSystem::KXMLDocument *pFrame = pElement->GetChildAt(j);
            if (!IsElement(pFrame, L"image"))
                continue;
            const wchar_t *pwszRef = TextAttr(pFrame, L"ref_id");
            if (pwszRef == nullptr)
                continue;
            // A name that names no resource still takes its index, so later
            // frames keep theirs.
            const int nEntry = m_resources.FindIndex(pwszRef);
            const wchar_t *pwszEntryId = nullptr;
            KGLImageObject *pImage = nullptr;
            if (nEntry >= 0)
            {
                ResourceEntry *pEntry = m_resources.GetAt((uint32_t)nEntry)->m_value;
                // The id is kept even if the entry holds no image, so a frame can have a resource
                // id and still a null image. A frame whose reference is unknown has neither.
                pwszEntryId = pwszRef;
                pImage = KSystem::TypedCast<KGLImageObject>(pEntry->GetObject());
            }
            const wchar_t *pwszName = TextAttr(pFrame, L"frame_id");
            // AddFrame copies both strings, so they may point into the XML element that is about
            // to go away.
            pSet->AddFrame(pwszEntryId, pImage, pwszName != nullptr ? pwszName : L"");
        }
        // The set is complete before it enters the table, so a lookup cannot meet one that is half
        // filled.
        if (m_imageSets.SetAs(pwszId, pSet) < 0)
            delete pSet;
    }
}

void KGLBasicFormParser::ReadStyles(KSystem::KXMLDocument *pSection)
{
    if (pSection == nullptr)
        return;
    for (uint32_t i = 0; i < pSection->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pElement = pSection->GetChildAt(i);
        // Any tag is accepted, since the style's tag later decides which kind of item CreateItem
        // makes.
        if (!IsElement(pElement))
            continue;
        const wchar_t *pwszId = TextAttr(pElement, L"id");
        if (pwszId == nullptr)
            continue;
        // The whole element is cloned, children included, because the style is read again for each
        // item that uses it.
        KSystem::KXMLDocument *pCopy = new KSystem::KXMLDocument(*pElement);
        // Insert keeps an earlier style of the id beside the new one.
        if (pCopy != nullptr && m_styles.Insert(pwszId, pCopy) < 0)
            delete pCopy;
    }
}

void KGLBasicFormParser::ReadForms(KSystem::KXMLDocument *pSection)
{
    if (pSection == nullptr)
        return;
    for (uint32_t i = 0; i < pSection->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pElement = pSection->GetChildAt(i);
        if (!IsElement(pElement, L"form"))
            continue;
        const wchar_t *pwszId = TextAttr(pElement, L"id");
        // BuildFormById and a sub-form's form attribute both find forms by id, so a form without
        // one could not be reached through them.
        if (pwszId == nullptr)
            continue;
        // A form being built keeps its element: a description read from
        // inside a build (none does so today) must not pull it away.
        KSystem::KXMLDocument *pCopy = new KSystem::KXMLDocument(*pElement);
        if (pCopy != nullptr && m_forms.SetAs(pwszId, pCopy) < 0)
            delete pCopy;
    }
}

// Resources ----------------------------------------------------------------------

void KGLBasicFormParser::SetParentProducer(KGLResourceProducer *pProducer)
{
    m_refParent.SetReference(pProducer);
}

KGLResourceProducer *KGLBasicFormParser::GetParentProducer() const
{
    // Null means that no parent is set or that the object referred to is not a resource producer;
    // callers treat both as having no parent.
    return KSystem::TypedCast<KGLResourceProducer>(m_refParent.GetReference());
}

KSystem::KObject *KGLBasicFormParser::GetResource(const wchar_t *pwszName)
{
    if (ResourceEntry *pEntry = FindResourceEntry(pwszName))
    {
        // An entry that exists but holds no object does not end the search; the parent producer
        // may still know the name.
        if (KSystem::KObject *pObject = pEntry->GetObject())
            return pObject;
    }
    if (KGLResourceProducer *pParent = GetParentProducer())
        return pParent->GetResource(pwszName);
    return nullptr;
}

KSystem::KObject *KGLBasicFormParser::FindResource(const wchar_t *pwszName, KGLResourceProducer *pFallback)
{
    if (ResourceEntry *pEntry = FindResourceEntry(pwszName))
    {
        if (KSystem::KObject *pObject = pEntry->GetObject())
            return pObject;
    }
    // A parent producer ends the search even when it returns null, so pFallback is asked just when
    // there is no parent. GetImage and GetSound pass null for it here and ask their fallback
    // themselves.
    if (KGLResourceProducer *pParent = GetParentProducer())
        return pParent->GetResource(pwszName);
    if (pFallback != nullptr)
        return pFallback->GetResource(pwszName);
    return nullptr;
}

KGLImageObject *KGLBasicFormParser::GetImage(const wchar_t *pwszName, KGLResourceProducer *pFallback)
{
    if (pwszName == nullptr)
        return nullptr;
    // The cast is part of the test: a name that leads to a sound here or in the parent counts as
    // not found, and the fallback is still asked. Handing pFallback to FindResource instead would
    // lose that second chance whenever a parent is set.
    if (KGLImageObject *pImage = KSystem::TypedCast<KGLImageObject>(FindResource(pwszName, nullptr)))
        return pImage;
    return pFallback != nullptr ? KSystem::TypedCast<KGLImageObject>(pFallback->GetResource(pwszName)) : nullptr;
}

KGLAudioPlayer *KGLBasicFormParser::GetSound(const wchar_t *pwszName, KGLResourceProducer *pFallback)
{
    if (pwszName == nullptr)
        return nullptr;
    // This follows the order of GetImage, with the type test for sounds: an image of the same name
    // does not keep the fallback from being asked.
    if (KGLAudioPlayer *pSound = KSystem::TypedCast<KGLAudioPlayer>(FindResource(pwszName, nullptr)))
        return pSound;
    return pFallback != nullptr ? KSystem::TypedCast<KGLAudioPlayer>(pFallback->GetResource(pwszName)) : nullptr;
}

KSystem::KObject *KGLBasicFormParser::CreateResource(ResourceEntry *pEntry)
{
    // Null covers a missing source, an unknown type and a failed load alike. Otherwise the caller
    // receives a new object that it must own.
    if (pEntry == nullptr || pEntry->m_strSource.GetLength() == 0)
        return nullptr;
    const wchar_t *pwszSource = pEntry->m_strSource.GetTerminatedText();
    if (pEntry->m_strType == L"image")
    {
        KGLImage *pImage = new KGLImage;
        if (pImage == nullptr)
            return nullptr;
        // The file is closed when this block ends, so the image has to be read completely by
        // ReadImage. A package file that opens but cannot be read as an image also falls through
        // to LoadImage below.
        std::unique_ptr<KSystem::KFileInterface> pFile(OpenInPackage(pwszSource));
        if (pFile != nullptr && pImage->ReadImage(pFile.get(), nullptr) == 0)
            return pImage;
        // Not in the package: the source goes through the environment's
        // openers (opening such paths is what a description asks for).
        if (pImage->LoadImage(pwszSource, nullptr) == 0)
            return pImage;
        delete pImage;
        return nullptr;
    }
    if (pEntry->m_strType == L"sound")
    {
        // A sound is made only from the package.
        KSystem::KFileInterface *pFile = OpenInPackage(pwszSource);
        if (pFile == nullptr)
            return nullptr;
        KGLAudioPlayer *pPlayer = new KGLAudioPlayer;
        if (pPlayer == nullptr)
        {
            delete pFile;
            return nullptr;
        }
        // Passing true hands the file to the player, so on success it must not be deleted here.
        if (pPlayer->OpenFile(pFile, true, 2) != 0)
        {
            // A back end took the file and has let it go; without one it was
            // never taken.
            if (pPlayer->GetPlayer() == nullptr)
                delete pFile;
            delete pPlayer;
            return nullptr;
        }
        return pPlayer;
    }
    return nullptr;
}

// Look-ups ----------------------------------------------------------------------------

const KGLImageRect *KGLBasicFormParser::FindRectangle(const wchar_t *pwszId)
{
    Rectangle *pRect = m_rectangles.GetAs(pwszId);
    // The pointer leads into the table's own entry, so it is good just until that entry is
    // replaced or removed.
    return pRect != nullptr ? &pRect->rect : nullptr;
}

KGLBasicFormParser::ResourceEntry *KGLBasicFormParser::FindResourceEntry(const wchar_t *pwszId)
{
    return pwszId != nullptr ? m_resources.GetAs(pwszId) : nullptr;
}

KGLImageObject *KGLBasicFormParser::FindImageResource(const wchar_t *pwszId)
{
    // This looks in the parser's own table alone, without the parent producer or a fallback that
    // GetImage would go on to.
    ResourceEntry *pEntry = FindResourceEntry(pwszId);
    return pEntry != nullptr ? KSystem::TypedCast<KGLImageObject>(pEntry->GetObject()) : nullptr;
}

KGLBasicFormParser::ImageSet *KGLBasicFormParser::FindImageSet(const wchar_t *pwszId)
{
    return pwszId != nullptr ? m_imageSets.GetAs(pwszId) : nullptr;
}

const wchar_t *KGLBasicFormParser::FindImageSetName(const ImageSet *pSet) const
{
    if (pSet == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < m_imageSets.GetLength(); ++i)
    {
        // Sets are compared by address, so a second set with the same frames does not match. The
        // search is linear, and the text returned belongs to the table's key.
        if (m_imageSets.GetAt(i)->m_value == pSet)
            return m_imageSets.GetAt(i)->m_key.GetTerminatedText();
    }
    return nullptr;
}

KSystem::KXMLDocument *KGLBasicFormParser::FindStyle(const wchar_t *pwszId)
{
    if (pwszId == nullptr)
        return nullptr;
    // Styles S1 and then S2 read under one id are stored as S2, S1. Wherever in that run the
    // search lands, stepping to its end gives S1, so the first definition wins.
    int index = m_styles.FindIndex(pwszId);
    if (index < 0)
        return nullptr;
    // A new style of a known id goes in ahead of one of that id, so the one
    // read first is the last of its run.
    while ((uint32_t)index + 1 < m_styles.GetLength() && m_styles.GetAt((uint32_t)index + 1)->m_key == pwszId)
        ++index;
    return m_styles.GetAt((uint32_t)index)->m_value;
}

KSystem::KXMLDocument *KGLBasicFormParser::FindFormDescription(const wchar_t *pwszId)
{
    return pwszId != nullptr ? m_forms.GetAs(pwszId) : nullptr;
}

void KGLBasicFormParser::ListFormIds(KSystem::KObjectArray<KSystem::KString> &ids)
{
    for (uint32_t i = 0; i < m_forms.GetLength(); ++i)
    {
        KSystem::KString *pId = new KSystem::KString(m_forms.GetAt(i)->m_key);
        // The array owns each copied id once Add succeeds. Ids already in the array are kept, so a
        // caller that wants just this parser's forms must pass an empty one.
        if (pId != nullptr && ids.Add(pId) < 0)
            delete pId;
    }
}

// Forms ------------------------------------------------------------------------------

bool KGLBasicFormParser::IsBuilding(const wchar_t *pwszId) const
{
    for (uint32_t i = 0; i < m_nBuilding; ++i)
    {
        // Ids are compared rather than element addresses, because the callers hold the name of a
        // form. An element given to BuildForm directly may have no id and then matches nothing.
        KSystem::KString *pId = m_apBuilding[i]->GetAttribute(L"id");
        if (pId != nullptr && *pId == pwszId)
            return true;
    }
    return false;
}

int KGLBasicFormParser::BuildForm(KGLBasicForm *pForm, KSystem::KXMLDocument *pElement, KGLResourceProducer *pFallback)
{
    if (pElement == nullptr || pForm == nullptr)
        return 1;
    // Parser and rectangle are set before the depth test, so a form refused for its depth still
    // has its place and size, only no items, and the call reports success.
    pForm->SetParser(this);
    pForm->SetFormRect(RectAttrs(pElement));
    if (m_nBuilding >= kMaxFormDepth)
    {
        KSystem::Trace("KGLBasicFormParser: forms nest deeper than %u; the inner form stays empty\n",
                       (unsigned)kMaxFormDepth);
        return 0;
    }
    // The stack holds bare pointers, so the element must stay alive until it is popped below.
    // CreateItem can come back here through CreateSubForm, which is what makes this a stack and
    // not a single pointer.
    m_apBuilding[m_nBuilding++] = pElement;
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChildAt(i);
        if (!IsElement(pChild))
            continue;
        // Place and size are taken from the child itself, before a style can replace it, so many
        // items can share a style and still lie in different places.
        const KGLImageRect rect = RectAttrs(pChild);
        KSystem::KXMLDocument *pItemElement = pChild;
        // A style that is found replaces the child completely: tag and attributes come from the
        // style, and the child supplies just its rectangle and id. With an unknown or missing
        // style the child describes itself.
        if (KSystem::KXMLDocument *pStyle = FindStyle(TextAttr(pChild, L"style")))
            pItemElement = pStyle;
        // Each item is in the form before the next is made, so a track-bar
        // path can name only an earlier item.
        if (KGLBasicForm::Item *pItem = CreateItem(rect, pItemElement, pForm, pFallback))
            pForm->AddItem(pItem, TextAttr(pChild, L"id"));
    }
    // This undoes the push above. A return added inside the loop would skip it and leave the form
    // marked as being built, so later sub-forms naming it would stay empty.
    --m_nBuilding;
    return 0;
}

int KGLBasicFormParser::BuildFormById(KGLBasicForm *pForm, const wchar_t *pwszId, KGLResourceProducer *pFallback)
{
    KSystem::KXMLDocument *pElement = FindFormDescription(pwszId);
    // An unknown id returns before the form is touched, so its parser and rectangle stay as they
    // were.
    if (pElement == nullptr)
        return 1;
    return BuildForm(pForm, pElement, pFallback);
}

KGLBasicForm::Item *KGLBasicFormParser::CreateItemByStyle(const KGLImageRect &rect, const wchar_t *pwszStyle,
                                                          KGLBasicForm *pForm, KGLResourceProducer *pFallback)
{
    // An unknown style gives null, since CreateItem refuses a null element. The item is not added
    // to pForm, which serves just to find track bars; adding it is left to the caller.
    return CreateItem(rect, FindStyle(pwszStyle), pForm, pFallback);
}

KGLBasicForm::Item *KGLBasicFormParser::CreateSubForm(KSystem::KXMLDocument *pElement, KGLBasicForm *pForm,
                                                      KGLResourceProducer *pFallback)
{
    // From here on the sub-form is returned even if it has to stay empty, so BuildForm still adds
    // the item under its id and at its place.
    KGLBasicForm::SubForm *pSub = new KGLBasicForm::SubForm;
    if (pSub == nullptr)
        return nullptr;
    const wchar_t *pwszForm = TextAttr(pElement, L"form");
    KSystem::KXMLDocument *pChildElement = FindFormDescription(pwszForm);
    if (pChildElement == nullptr)
        return pSub;
    // If form A holds B and B holds A, the stack is A, B when B's items are made. A is found on
    // it, and the inner sub-form stays empty.
    if (IsBuilding(pwszForm))
    {
        // A form that includes itself, directly or through others, would
        // recurse without end: the sub-form stays empty.
        KSystem::Trace("KGLBasicFormParser: form '%.100ls' includes itself; the sub-form stays empty\n", pwszForm);
        return pSub;
    }
    // BuildForm has the same limit; testing here as well avoids making a child form that could not
    // receive any items.
    if (m_nBuilding >= kMaxFormDepth)
    {
        KSystem::Trace("KGLBasicFormParser: forms nest deeper than %u; the sub-form stays empty\n",
                       (unsigned)kMaxFormDepth);
        return pSub;
    }
    KGLBasicForm *pChild = new KGLBasicForm;
    if (pChild == nullptr)
        return pSub;
    // The result can be ignored: BuildForm fails just for a null form or element, and both were
    // tested above. The child is filled before the sub-form takes it over.
    BuildForm(pChild, pChildElement, pFallback);
    pSub->SetChildForm(pChild);

    KGLBasicForm::SubForm::Margins margins;
    margins.left = IntAttr(pElement, L"margin_left", 0);
    margins.top = IntAttr(pElement, L"margin_top", 0);
    margins.right = IntAttr(pElement, L"margin_right", 0);
    margins.bottom = IntAttr(pElement, L"margin_bottom", 0);
    bool bMargins = false;
    const KGLImageRect &rectChild = pChild->GetFormRect();
    if (const wchar_t *pwszAlpha = TextAttr(pElement, L"alpha"))
    {
        // The mask is looked up without the caller's fallback. A name that is not found leaves the
        // sub-form unbuffered and without margins, since the alpha attribute rules out the
        // buffered branch below.
        if (KGLImageObject *pMask = GetImage(pwszAlpha, nullptr))
        {
            pSub->SetAlphaMask(pMask);
            bMargins = true;
        }
    }
    else if (FlagAttr(pElement, L"buffered", false) && rectChild.w != 0 && rectChild.h != 0)
    {
        // The buffer has to hold the child form and the space around it: a child of 200 by 100
        // with margins of 4 left, 6 right, 2 top and 8 bottom needs 210 by 110.
        pSub->CreateBuffer(rectChild.w + margins.left + margins.right, rectChild.h + margins.top + margins.bottom,
                           bufferOnDeviceOnly);
        bMargins = true;
    }
    // Margins describe space inside a buffer, so a sub-form drawn directly keeps its default
    // margins whatever the attributes say.
    if (bMargins)
        pSub->SetMargins(margins);
    if (const wchar_t *pwszScroll = TextAttr(pElement, L"scrollable"))
    {
        // The presence of the attribute is what counts, not its value: horz selects horizontal
        // scrolling, and other text, even 0, selects vertical. Scrolling still needs a buffer as
        // well, as IsScrolling shows.
        pSub->EnableScroll(true);
        pSub->SetVertical(!(KSystem::KString(pwszScroll) == L"horz"));
    }
    // The bar is searched in the form that holds the sub-form, not in the child form, and must
    // come earlier in the description to be found.
    if (KGLBasicForm::TrackBar *pBar = FindTrackBar(pForm, TextAttr(pElement, L"scroll_bar")))
    {
        pSub->EnableScroll(true);
        pSub->SetScrollBar(pBar);
    }
    return pSub;
}

KGLBasicForm::Item *KGLBasicFormParser::CreateItem(const KGLImageRect &rect, KSystem::KXMLDocument *pElement,
                                                   KGLBasicForm *pForm, KGLResourceProducer *pFallback)
{
    // Null comes back for a missing element, for an unknown tag and when the item cannot be
    // allocated; BuildForm then goes on with the next child.
    if (!IsElement(pElement))
        return nullptr;
    const KSystem::KString &tag = pElement->GetTag();
    KGLBasicForm::Item *pItem = nullptr;
    if (tag == L"image")
    {
        KGLBasicForm::Image *pImage = new KGLBasicForm::Image;
        if (pImage != nullptr)
            pImage->SetImage(GetImage(TextAttr(pElement, L"image"), pFallback));
        pItem = pImage;
    }
    else if (tag == L"imgsel")
    {
        KGLBasicForm::ImageSelector *pSelector = new KGLBasicForm::ImageSelector;
        if (pSelector != nullptr)
        {
            pSelector->SetImageSet(FindImageSet(TextAttr(pElement, L"imgset")));
            pSelector->SelectImage(0);
            // The link runs from the bar to the selector, so the track bar has to stand before the
            // selector in the form.
            if (KGLBasicForm::TrackBar *pBar = FindTrackBar(pForm, TextAttr(pElement, L"track_bar")))
                pBar->SetCompanion(pSelector);
        }
        pItem = pSelector;
    }
    else if (tag == L"button" || tag == L"check")
    {
        KGLBasicForm::Button *pButton = new KGLBasicForm::Button;
        if (pButton != nullptr)
        {
            pButton->SetImageSet(FindImageSet(TextAttr(pElement, L"imgset")));
            // Both tags make the same class; this flag is what sets a check apart from a plain
            // button.
            pButton->SetCheckButton(tag == L"check");
            pButton->SetState(0);
        }
        pItem = pButton;
    }
    else if (tag == L"gauge_bar")
    {
        KGLBasicForm::GaugeBar *pGauge = new KGLBasicForm::GaugeBar;
        if (pGauge != nullptr)
        {
            pGauge->SetDirection(FlagAttr(pElement, L"vertical", false), FlagAttr(pElement, L"inverse", false));
            pGauge->SetImage(GetImage(TextAttr(pElement, L"image"), pFallback));
        }
        pItem = pGauge;
    }
    else if (tag == L"track_bar")
    {
        KGLBasicForm::TrackBar *pBar = new KGLBasicForm::TrackBar;
        if (pBar != nullptr)
        {
            pBar->SetVertical(FlagAttr(pElement, L"vertical", false));
            pBar->SetImageSet(FindImageSet(TextAttr(pElement, L"imgset")));
            pBar->SelectImageByName(L"normal", nullptr, 0);
        }
        pItem = pBar;
    }
    else if (tag == L"text")
    {
        KGLBasicForm::Sprite *pHost = new KGLBasicForm::Sprite;
        // The text is made only if there is a host to own it. If the text cannot be allocated, the
        // host is still returned, without a sprite.
        KGLSpriteText *pText = pHost != nullptr ? new KGLSpriteText : nullptr;
        if (pText != nullptr)
        {
            KGLSpriteText::TextStyle style;
            KSystem::KString strFace;
            KGLSpriteText::ReadTextStyle(style, strFace, *pElement);
            pText->SetTextStyle(style);
            pHost->SetSprite(pText);
        }
        pItem = pHost;
    }
    else if (tag == L"message")
    {
        KGLBasicForm::Sprite *pHost = new KGLBasicForm::Sprite;
        KGLSpriteMessage *pMessage = pHost != nullptr ? new KGLSpriteMessage : nullptr;
        if (pMessage != nullptr)
        {
            KGLSpriteMessage::MessageStyle style;
            KSystem::KString strFace, strRubyFace;
            KGLSpriteMessage::ReadMessageActionStyle(style, strFace, strRubyFace, *pElement);
            pMessage->SetMessageStyle(style);
            // The buffer size is read from pElement, which is the style when one is used, and not
            // from the rectangle of the item.
            if (FlagAttr(pElement, L"buffered", false))
                pMessage->CreateBuffer(IntAttr(pElement, L"width", 0), IntAttr(pElement, L"height", 0), formatARGB, 32,
                                       0, false, false, 1);
            else
            {
                // Glyphs go through an atlas as large as the writable area.
                const KGLRect &writable = style.text.textStyle.context.rectWritable;
                // The edges are inclusive, hence the added 1: left 0 and right 299 make 300, which
                // is rounded up to an atlas width of 512. The 64-bit arithmetic keeps extreme
                // edges from overflowing.
                const int64_t w = (int64_t)writable.right - writable.left + 1;
                const int64_t h = (int64_t)writable.bottom - writable.top + 1;
                // 0x40000000 is the largest power of two that fits int32_t; rounding anything
                // larger up would give 0x80000000, which turns negative in the cast. An empty or
                // inverted area gets no atlas.
                if (w > 0 && h > 0 && w <= 0x40000000 && h <= 0x40000000)
                    pMessage->EnableGlyphAtlas((int32_t)kglRoundUpToPowerOf2((uint32_t)w),
                                               (int32_t)kglRoundUpToPowerOf2((uint32_t)h));
            }
            pHost->SetSprite(pMessage);
        }
        pItem = pHost;
    }
    else if (tag == L"rich_text")
    {
        KGLBasicForm::Sprite *pHost = new KGLBasicForm::Sprite;
        KGLSpriteSmartTextView *pView = pHost != nullptr ? new KGLSpriteSmartTextView : nullptr;
        if (pView != nullptr)
        {
            KGLSpriteTextStyle style;
            KSystem::KString strFace, strRubyFace;
            KGLSpriteSmartTextView::ReadMessageStyle(style, strFace, strRubyFace, *pElement);
            pView->SetTextStyle(style);
            // Unlike messages and sub-forms, a rich text is buffered unless its attribute says
            // otherwise.
            pView->SetViewSize(IntAttr(pElement, L"width", 0), IntAttr(pElement, L"height", 0),
                               FlagAttr(pElement, L"buffered", true));
            pHost->SetSprite(pView);
            if (KGLBasicForm::TrackBar *pBar = FindTrackBar(pForm, TextAttr(pElement, L"scroll_bar")))
            {
                // The bar is attached after the style and the size are set, and the scroll bars
                // are then brought up to date with that view.
                pView->AttachTrackBar(pBar);
                pView->UpdateScrollBars();
            }
        }
        pItem = pHost;
    }
    else if (tag == L"form")
        pItem = CreateSubForm(pElement, pForm, pFallback);
    else if (tag == L"stretch_frame")
    {
        KGLBasicForm::StretchFrame *pFrame = new KGLBasicForm::StretchFrame;
        if (pFrame != nullptr)
        {
            pFrame->SetImageSet(FindImageSet(TextAttr(pElement, L"imgset")));
            KGLBasicForm::StretchFrame::Margins inner, back;
            inner.left = IntAttr(pElement, L"inner_margin_left", 0);
            inner.top = IntAttr(pElement, L"inner_margin_top", 0);
            inner.right = IntAttr(pElement, L"inner_margin_right", 0);
            inner.bottom = IntAttr(pElement, L"inner_margin_bottom", 0);
            back.left = IntAttr(pElement, L"back_margin_left", 0);
            back.top = IntAttr(pElement, L"back_margin_top", 0);
            back.right = IntAttr(pElement, L"back_margin_right", 0);
            back.bottom = IntAttr(pElement, L"back_margin_bottom", 0);
            pFrame->SetInnerMargins(inner);
            pFrame->SetBackMargins(back);
            KGLSize size;
            // Without a width or height the frame shrinks to its inner margins: 12 on the left and
            // 12 on the right give a width of 24, leaving nothing between them.
            size.w = IntAttr(pElement, L"width", inner.left + inner.right);
            size.h = IntAttr(pElement, L"height", inner.top + inner.bottom);
            pFrame->SetFrameSize(size);
        }
        pItem = pFrame;
    }
    if (pItem != nullptr)
    {
        // The rectangle is the caller's, which for a styled item is the child's and not the
        // style's. Its corner also becomes the floating-point position, so both start out in
        // agreement.
        pItem->SetRect(rect);
        KGLBasicForm::Point position;
        position.x = (float)rect.x;
        position.y = (float)rect.y;
        pItem->SetPosition(position);
    }
    return pItem;
}

// Atlases ---------------------------------------------------------------------------

uint32_t KGLBasicFormParser::BuildImageAtlas(int32_t nMaxSize, uint32_t nMinBatch)
{
    // Candidates, in id order: entries that refer to an image directly (a
    // loaded image sits in a holder and is not one).
    std::vector<KGLImageObject *> candidates;
    for (uint32_t i = 0; i < m_resources.GetLength(); ++i)
    {
        KSystem::KObject *pObject = m_resources.GetAt(i)->m_value->GetObject();
        if (pObject == nullptr || pObject->GetRuntimeClass() == &KSystem::KSmartObject::m_RuntimeClass)
            continue;
        if (KGLImageObject *pImage = KSystem::TypedCast<KGLImageObject>(pObject))
            candidates.push_back(pImage);
    }
    // A minimum of 0 would keep the loop below running on an empty candidate list, and neither of
    // its count tests could end it.
    if (nMinBatch == 0)
        nMinBatch = 1;
    uint32_t nAtlases = 0;
    while (candidates.size() >= nMinBatch)
    {
        const uint32_t nCount = (uint32_t)candidates.size();
        // Frames are numbered image by image: the image of every frame.
        std::vector<uint32_t> frameImage;
        // Images with 1, 3 and 1 frames give the table 0, 1, 1, 1, 2, so frame number 3 belongs to
        // image 1. An image that reports no frames still takes one number.
        for (uint32_t i = 0; i < nCount; ++i)
        {
            const uint32_t nFrames = candidates[i]->GetFrameCount();
            for (uint32_t f = 0; f < (nFrames != 0 ? nFrames : 1); ++f)
                frameImage.push_back(i);
        }
        std::vector<uint32_t> used(frameImage.size() + 1);
        KGLSize size;
        const uint32_t nFit =
            KGLImage::EstimateAtlasSize(&size, candidates.data(), nCount, false, 1, nMaxSize, used.data());
        // The estimate comes first so that a batch too small to be worthwhile ends the loop before
        // an atlas is built.
        if (nFit < nMinBatch)
            break;
        KGLBuildAtlasParam param;
        param.flags = 0;
        param.nMargin = 1;
        param.sizeAtlasMin.w = 16;
        param.sizeAtlasMin.h = 16;
        param.sizeAtlasMax.w = nMaxSize;
        param.sizeAtlasMax.h = nMaxSize;
        uint32_t nPlaced = 0;
        // The array used for the estimate is passed again; the entries read below, up to nPlaced,
        // are frame numbers in the numbering of frameImage.
        KGLImage *pAtlas = KGLImage::BuildAtlas(candidates.data(), nCount, &param, &nPlaced, used.data());
        if (pAtlas == nullptr)
            break;
        // The packed images keep the atlas's pixels alive.
        delete pAtlas;
        std::vector<bool> removed(nCount, false);
        uint32_t nUsedImages = 0;
        for (uint32_t k = 0; k < nPlaced && k < used.size(); ++k)
        {
            // Frame numbers are mapped back to images, and an image counts once however many of
            // its frames were placed. With the table 0, 1, 1, 1, 2, the placed frames 1, 2 and 0
            // mark images 1 and 0, which makes two.
            if (used[k] < frameImage.size() && !removed[frameImage[used[k]]])
            {
                removed[frameImage[used[k]]] = true;
                ++nUsedImages;
            }
        }
        // The images left over keep their order and form the next round. One with even a single
        // placed frame is dropped, so it is not offered for packing again.
        std::vector<KGLImageObject *> rest;
        for (uint32_t i = 0; i < nCount; ++i)
            if (!removed[i])
                rest.push_back(candidates[i]);
        candidates.swap(rest);
        ++nAtlases;
        // This also guarantees an end: a round that used no image leaves the list unchanged, and
        // since the minimum is at least 1 it stops here. The atlas just built has been counted
        // already.
        if (nUsedImages < nMinBatch)
            break;
    }
    return nAtlases;
}

// Image sets -----------------------------------------------------------------------

void *KGLBasicFormParser::ImageSet::operator new(size_t nSize) noexcept
{
    // As with the parser's other entries, null on failure skips the constructor, and ReadImageSets
    // then leaves the set out.
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

void KGLBasicFormParser::ImageSet::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

void *KGLBasicFormParser::ImageSet::FrameName::operator new(size_t nSize) noexcept
{
    // AddFrame depends on this returning null instead of throwing, because it must free the id it
    // has already copied.
    return nslHeapAllocate(nullptr, (uint32_t)nSize, 0);
}

void KGLBasicFormParser::ImageSet::FrameName::operator delete(void *pBlock) noexcept
{
    if (pBlock != nullptr)
        nslHeapFree(nullptr, pBlock, 0);
}

KGLBasicFormParser::ImageSet::ImageSet() : m_nDuration(0) {}

KGLBasicFormParser::ImageSet::~ImageSet() {}

int KGLBasicFormParser::ImageSet::AddFrame(const wchar_t *pwszResourceId, KGLImageObject *pImage,
                                           const wchar_t *pwszFrameName)
{
    // The three arrays run in step: a frame is appended to all or to none.
    const uint32_t nIndex = m_arrayNames.GetLength();
    // A null id is a legal entry: it fills the slot of a frame that names no resource, so the
    // indices of later frames do not shift.
    KSystem::KString *pId = nullptr;
    if (pwszResourceId != nullptr)
    {
        pId = new KSystem::KString(pwszResourceId);
        // Text that is not empty but has left no buffer means that the copy failed; an empty id
        // may rightly have none.
        if (pId == nullptr || (pwszResourceId[0] != 0 && pId->GetBuffer() == nullptr))
        {
            delete pId;
            return -1;
        }
    }
    FrameName *pName = new FrameName;
    if (pName == nullptr)
    {
        delete pId;
        return -1;
    }
    // The name carries its own index because FindFrame gets back the entry and not its position.
    // It equals the length of the arrays before this frame is added.
    pName->m_nIndex = nIndex;
    if (pwszFrameName != nullptr && pwszFrameName[0] != 0)
    {
        pName->m_strName = pwszFrameName;
        if (pName->m_strName.GetBuffer() == nullptr)
        {
            delete pName;
            delete pId;
            return -1;
        }
    }
    if (m_arrayIds.Add(pId) < 0)
    {
        delete pName;
        delete pId;
        return -1;
    }
    if (m_arrayImages.Add(pImage) < 0)
    {
        // The slot already added is taken back, so the arrays have equal lengths again and the
        // next frame gets the same index.
        m_arrayIds.RemoveBetween(nIndex, 1);
        delete pName;
        delete pId;
        return -1;
    }
    if (m_arrayNames.Add(pName) < 0)
    {
        // Both earlier arrays give up their slot at nIndex, the newer one first; leaving either in
        // place would pair later images with the wrong ids or names.
        m_arrayImages.RemoveBetween(nIndex, 1);
        m_arrayIds.RemoveBetween(nIndex, 1);
        delete pName;
        delete pId;
        return -1;
    }
    return (int)nIndex;
}

const wchar_t *KGLBasicFormParser::ImageSet::GetResourceId(uint32_t index) const
{
    const KSystem::KString *pId = m_arrayIds.GetAt(index);
    // Null marks a frame that was added without a resource. The text belongs to the set and must
    // not be freed.
    return pId != nullptr ? pId->GetBuffer() : nullptr;
}

const wchar_t *KGLBasicFormParser::ImageSet::GetFrameName(uint32_t index) const
{
    const FrameName *pName = m_arrayNames.GetAt(index);
    // AddFrame assigns no text for an unnamed frame, so callers should be ready for a null here.
    return pName != nullptr ? pName->m_strName.GetBuffer() : nullptr;
}

int KGLBasicFormParser::ImageSet::FindFrame(const wchar_t *pwszName)
{
    const FrameName *pName = m_arrayNames.Find(pwszName);
    // The result can be used directly as an index into the ids and images, since the three arrays
    // run in step; -1 means that no frame has this name.
    return pName != nullptr ? (int)pName->m_nIndex : -1;
}

} // namespace KovaraGL
