/*
 * Turns a skin archive into tables of images, sounds, styles and pages, and answers look-ups by
 * name from them. A load empties the old tables, parses the archive's description and then either
 * makes every resource at once or keeps copies of its element and bytes. In the second case the
 * first look-up of a name joins the two, makes the object and puts it in the base class's table,
 * where later look-ups find it. The object table is guarded by one lock, which the look-up holds
 * from the first search to the final store. Loading replaces the other tables without that lock,
 * so it has to finish before look-ups start.
 */
#include "common/kovaraglx/sprite/kglx_skin_manager.h"

#include "codec/kgl_archive_file.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_audio_player.h"
#include "common/kovaragl/media/kgl_media_platform.h"

#include <memory>

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSkinManager, KovaraGL::KGLResourceManager)

namespace {

using MediaPlatform::HeldLock;

// Open flags of every file a skin reads: read, shared for reading.
const int kReadFlags = KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead;

// A skin that does not read is answered by the result alone.
class SilentErrors : public KSystem::KParserErrorInterface
{
public:
    void OnError(KSystem::KStringParser *, const wchar_t *) override {}
    void OnWarning(KSystem::KStringParser *, const wchar_t *) override {}
};

// A null node is simply no match, so results of GetChildAt can be passed in unchecked. A null tag
// accepts an element of whatever name.
bool IsElement(const KSystem::KXMLDocument *pNode, const wchar_t *pwszTag)
{
    return pNode != nullptr && pNode->GetNodeType() == KSystem::KXMLDocument::nodeElement &&
           (pwszTag == nullptr || pNode->GetTag() == pwszTag);
}

} // namespace

KGLSkinManager::KGLSkinManager() : m_pLock(MediaPlatform::NewLock()) {}

KGLSkinManager::~KGLSkinManager()
{
    m_resourceDescriptions.RemoveAll();
    m_resourceData.RemoveAll();
    m_styleDescriptions.RemoveAll();
    m_pageDescriptions.RemoveAll();
    // The resources go while the lock still exists.
    KGLResourceManager::RemoveAllResources();
    MediaPlatform::DeleteLock(m_pLock);
    m_pLock = nullptr;
}

NSLObject *KGLSkinManager::CreateObject()
{
    // The pointer reaches NSLObject by way of KGLObject, which fixes the base path of the
    // conversion.
    return static_cast<KGLObject *>(new KGLSkinManager);
}

// Table operations ----------------------------------------------------------

int KGLSkinManager::AddResource(const wchar_t *pwszName, KSystem::KObject *pObject)
{
    HeldLock lock(m_pLock);
    // The call is qualified to reach the base version; unqualified it would call this override
    // again without end.
    return KGLResourceManager::AddResource(pwszName, pObject);
}

int KGLSkinManager::RemoveResource(const wchar_t *pwszName)
{
    HeldLock lock(m_pLock);
    return KGLResourceManager::RemoveResource(pwszName);
}

void KGLSkinManager::RemoveAllResources()
{
    HeldLock lock(m_pLock);
    KGLResourceManager::RemoveAllResources();
}

void KGLSkinManager::CleanupResource()
{
    HeldLock lock(m_pLock);
    KGLResourceManager::CleanupResource();
}

KGLImageObject *KGLSkinManager::GetImage(const wchar_t *pwszName)
{
    // The kind is looked at only after GetResource has run, so asking for a sound by this method
    // still makes and stores the player.
    return KSystem::TypedCast<KGLImageObject>(GetResource(pwszName));
}

KGLAudioPlayer *KGLSkinManager::GetSound(const wchar_t *pwszName)
{
    return KSystem::TypedCast<KGLAudioPlayer>(GetResource(pwszName));
}

KSystem::KObject *KGLSkinManager::GetResource(const wchar_t *pwszName)
{
    // Held until the new object is stored, so two threads asking for the same name cannot both
    // make it. GetImage and GetSound rely on this and take no lock themselves.
    HeldLock lock(m_pLock);
    if (KSystem::KObject *pObject = m_resources.GetAs(pwszName))
        return pObject;
    KSystem::KXMLDocument *pDescription = m_resourceDescriptions.GetAs(pwszName);
    if (pDescription == nullptr)
        return nullptr;
    KSystem::KString *pSource = pDescription->GetAttribute(L"src");
    if (pSource == nullptr)
        return nullptr;
    // Bytes are filed under `src`, not under the id: two resources with different ids and the same
    // `src` share one buffer.
    KSystem::KByteBuffer *pData = m_resourceData.GetAs(pSource->GetTerminatedText());
    if (pData == nullptr)
        return nullptr;
    // An earlier making may have left the position at the end, and CreateResource reads from
    // wherever the stream stands.
    pData->Seek(0, KSystem::KFileInterface::seekBegin);
    // When making fails nothing is stored and the result is null; the description and bytes stay,
    // so the next look-up tries again.
    KSystem::KObject *pObject = CreateResource(pDescription, pData);
    if (pObject != nullptr)
        KGLResourceManager::AddResource(pwszName, pObject);
    // A table that could not take it has deleted it.
    return m_resources.GetAs(pwszName);
}

// Reading -------------------------------------------------------------------

int KGLSkinManager::LoadSkinFile(const wchar_t *pwszPath, bool fStaticRsrc)
{
    KSystem::KFileInterface *pFile = KSystem::OpenFile(pwszPath, kReadFlags);
    if (pFile == nullptr)
        return 1;
    // ReadSkin does not take the file over, so it is deleted here whatever the result.
    const int nResult = ReadSkin(pFile, fStaticRsrc);
    delete pFile;
    return nResult;
}

int KGLSkinManager::ReadSkin(KSystem::KFileInterface *pFile, bool fStaticRsrc)
{
    // Comes before any check, so even a null file leaves the manager empty.
    RemoveSkinResource();
    if (pFile == nullptr)
        return 1;
    // Declared before the archive, so the memory copy is destroyed after the archive that reads
    // from it.
    std::unique_ptr<KSystem::KSmartBuffer> pCopy;
    KSystem::KFileInterface *pSource = pFile;
    if (!pFile->IsSeekable())
    {
        pCopy.reset(new KSystem::KSmartBuffer);
        if (pCopy == nullptr)
            return 1;
        pCopy->ReadFromStream(*pFile->GetInputStream(), -1);
        // Filling the copy moved its position to the end; the archive has to start at the front.
        pCopy->Seek(0, KSystem::KFileInterface::seekBegin);
        pSource = pCopy.get();
    }

    Qorda::KGLArchiveFile archive;
    if (archive.Open(pSource, false, KSystem::KFileOpener::openRead, nullptr) != 0)
        return 1;
    KSystem::KXMLDocument document;
    {
        // The inner block ends the life of the description's stream before the archive is closed
        // on the way to success.
        std::unique_ptr<KSystem::KFileInterface> pSystem(archive.OpenFile(L"system.inf", kReadFlags));
        SilentErrors errors;
        if (pSystem == nullptr || document.ReadDocument(*pSystem->GetInputStream(), &errors) != 0)
        {
            archive.Close();
            return 1;
        }
    }
    KSystem::KXMLDocument *pSkin = document.GetChild(L"skin");
    if (pSkin == nullptr)
    {
        archive.Close();
        return 1;
    }
    // A skin without a `resource` or `declare_style` element still loads: the null child is passed
    // on and the callee returns at once. Resources that fail are not reported either, so 0 does
    // not mean that each of them is present.
    ReadResources(pSkin->GetChild(L"resource"), &archive, fStaticRsrc);
    StoreElementsByID(m_styleDescriptions, pSkin->GetChild(L"declare_style"), L"style", nullptr);
    // Pages and windows are direct children of `skin` and go into one table, so FindPage serves
    // both and their ids share one name space.
    StoreElementsByID(m_pageDescriptions, pSkin, L"page", L"window");
    archive.Close();
    return 0;
}

void KGLSkinManager::ReadResources(KSystem::KXMLDocument *pResources, KSystem::KFileOpener *pArchive, bool fStaticRsrc)
{
    if (pResources == nullptr)
        return;
    for (uint32_t i = 0; i < pResources->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pElement = pResources->GetChildAt(i);
        if (!IsElement(pElement, nullptr))
            continue;
        KSystem::KString *pID = pElement->GetAttribute(L"id");
        KSystem::KString *pSource = pElement->GetAttribute(L"src");
        if (pID == nullptr || pSource == nullptr)
            continue;
        // `src` is the name of an entry inside the archive, not a path in the file system.
        std::unique_ptr<KSystem::KFileInterface> pEntry(pArchive->OpenFile(pSource->GetTerminatedText(), kReadFlags));
        if (pEntry == nullptr)
            continue;
        if (fStaticRsrc)
        {
            if (KSystem::KObject *pObject = CreateResource(pElement, pEntry.get()))
                AddResource(pID->GetTerminatedText(), pObject);
            continue;
        }
        KSystem::KByteBuffer *pData = ReadWholeEntry(pEntry.get());
        // The parsed document is local to ReadSkin and gone when it returns, so the element has to
        // be copied to outlive it.
        KSystem::KXMLDocument *pCopy = new KSystem::KXMLDocument(*pElement);
        if (pData == nullptr || pCopy == nullptr)
        {
            delete pData;
            delete pCopy;
            continue;
        }
        // A negative result means the table did not take the pointer, so it is still ours to
        // delete. AddResource differs: it deletes what it cannot store.
        if (m_resourceDescriptions.SetAs(pID->GetTerminatedText(), pCopy) < 0)
            delete pCopy;
        if (m_resourceData.SetAs(pSource->GetTerminatedText(), pData) < 0)
            delete pData;
    }
}

KSystem::KByteBuffer *KGLSkinManager::ReadWholeEntry(KSystem::KFileInterface *pEntry)
{
    KSystem::KByteBuffer *pData = new KSystem::KByteBuffer;
    if (pData == nullptr)
        return nullptr;
    // The length is tested before it is cast to int, and the order of the two conditions matters:
    // 0x80000000 is refused without a read. A short read is refused as well: an entry that states
    // 5000 bytes and yields 4000 gives null.
    const uint64_t nLength = pEntry->GetLength();
    // An entry is at most what the archive's file holds, and a byte buffer
    // at most 2 GiB; anything beyond is refused rather than cut.
    if (nLength > 0x7FFFFFFFu || pData->ReadFromFile(*pEntry, (int)nLength) != (uint32_t)nLength)
    {
        delete pData;
        return nullptr;
    }
    pData->Seek(0, KSystem::KFileInterface::seekBegin);
    return pData;
}

void KGLSkinManager::StoreElementsByID(KSystem::KStrSortObjectArray<KSystem::KXMLDocument> &table,
                                       KSystem::KXMLDocument *pParent, const wchar_t *pwszTag,
                                       const wchar_t *pwszSecondTag)
{
    if (pParent == nullptr)
        return;
    for (uint32_t i = 0; i < pParent->GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pElement = pParent->GetChildAt(i);
        // The second tag needs its own null test, because IsElement takes null as a match for
        // every element. Without it, reading `style` children with no second tag would store all
        // elements that have an id.
        if (!IsElement(pElement, pwszTag) && (pwszSecondTag == nullptr || !IsElement(pElement, pwszSecondTag)))
            continue;
        KSystem::KString *pID = pElement->GetAttribute(L"id");
        if (pID == nullptr)
            continue;
        KSystem::KXMLDocument *pCopy = new KSystem::KXMLDocument(*pElement);
        if (pCopy != nullptr && table.SetAs(pID->GetTerminatedText(), pCopy) < 0)
            delete pCopy;
    }
}

void KGLSkinManager::RemoveSkinResource()
{
    // This step takes the lock itself; the four tables below are emptied outside it.
    RemoveAllResources();
    m_resourceDescriptions.RemoveAll();
    m_resourceData.RemoveAll();
    m_styleDescriptions.RemoveAll();
    m_pageDescriptions.RemoveAll();
}

// Resources -----------------------------------------------------------------

int64_t KGLSkinManager::SoundOpenMode(KSystem::KXMLDocument *pElement)
{
    KSystem::KString *pWay = pElement != nullptr ? pElement->GetAttribute(L"way") : nullptr;
    if (pWay == nullptr)
        return KGLAudioPlayerInterface::modeOpenAuto;
    if (*pWay == L"static")
        return KGLAudioPlayerInterface::modeOpenStatic;
    // Writing "auto" is not the same as leaving `way` out: it selects modeOpenAutoStatic, while a
    // missing or unknown value selects modeOpenAuto.
    if (*pWay == L"auto")
        return KGLAudioPlayerInterface::modeOpenAutoStatic;
    return KGLAudioPlayerInterface::modeOpenAuto;
}

// Makes the object without storing it; the caller owns the result and puts it in the table.
KSystem::KObject *KGLSkinManager::CreateResource(KSystem::KXMLDocument *pElement, KSystem::KFileInterface *pStream)
{
    if (pElement == nullptr || pStream == nullptr)
        return nullptr;
    if (pElement->GetTag() == L"image")
    {
        KGLImage *pImage = new KGLImage;
        // A non-zero result of ReadImage means failure; the half-made image is deleted and null
        // returned.
        if (pImage != nullptr && pImage->ReadImage(pStream, nullptr) != 0)
        {
            delete pImage;
            pImage = nullptr;
        }
        return pImage;
    }
    if (pElement->GetTag() == L"sound")
    {
        // The player gets a stream of its own, so a kept buffer stays
        // the manager's and serves the next making too.
        KSystem::KFileInterface *pOwn = pStream->Duplicate();
        KGLAudioPlayer *pPlayer = pOwn != nullptr ? new KGLAudioPlayer : nullptr;
        if (pPlayer == nullptr)
        {
            delete pOwn;
            return nullptr;
        }
        if (pPlayer->OpenFile(pOwn, true, SoundOpenMode(pElement)) != 0)
        {
            // A back end took the stream and has let it go; without one
            // it was never taken.
            if (pPlayer->GetPlayer() == nullptr)
                delete pOwn;
            delete pPlayer;
            return nullptr;
        }
        return pPlayer;
    }
    // With resources kept for first use, an element of another tag is still stored, and each
    // look-up of it ends here with null.
    return nullptr;
}

KSystem::KXMLDocument *KGLSkinManager::FindStyle(const wchar_t *pwszID)
{
    // The element remains the table's: callers must not delete it, nor hold it beyond the next
    // RemoveSkinResource.
    return m_styleDescriptions.GetAs(pwszID);
}

KSystem::KXMLDocument *KGLSkinManager::FindPage(const wchar_t *pwszID)
{
    return m_pageDescriptions.GetAs(pwszID);
}

// Image references ----------------------------------------------------------

int KGLSkinManager::GetImageReference(KGLImageRectRef &ref, const wchar_t *pwszReference)
{
    KSystem::KStringParser parser(pwszReference != nullptr ? pwszReference : L"");
    KSystem::KString strName;
    parser.GetToken(strName);
    // Cleared before the look-up, so a failure does not leave the caller an image or rectangle
    // from earlier use.
    ref.Clear();
    ref.pImage = GetImage(strName.GetTerminatedText());
    if (ref.pImage == nullptr)
        return 1;
    KGLImageInfo info;
    // The rectangle starts as the whole image, so callers can take a size from it even when the
    // reference is a bare name.
    if (ref.pImage->GetImageInfo(&info) == 0)
        ref.rect = KGLImageRect(0, 0, info.width, info.height);
    // Each test runs only if the one before it passed. A missing or broken RECT part is no error:
    // the name alone has resolved, so the result is 0.
    if (parser.HasToComeChar(L":") == 0 || !parser.HasToComeToken(L"RECT") || parser.HasToComeChar(L"(") == 0)
        return 0;
    int32_t *const pFields[4] = {&ref.rect.x, &ref.rect.y, &ref.rect.w, &ref.rect.h};
    int nRead = 0;
    // "icon:RECT(8, 16, 32, 24)" reads all four fields and sets pRect. "icon:RECT(8, 16)" on a 64
    // x 64 image stops at the missing comma with nRead at 2: the rectangle is then 8, 16, 64, 64
    // and pRect stays null.
    for (; nRead < 4; ++nRead)
    {
        if (nRead > 0 && parser.HasToComeChar(L",") == 0)
            break;
        int nType = KSystem::KStringParser::numberInvalid;
        const int64_t nValue = parser.NextInteger(&nType, 0);
        if (nType == KSystem::KStringParser::numberInvalid)
            break;
        *pFields[nRead] = (int32_t)nValue;
    }
    // pRect points into the record itself, so it is valid only as long as the record is.
    if (nRead == 4 && ref.rect.w > 0 && ref.rect.h > 0)
        ref.pRect = &ref.rect;
    return 0;
}

} // namespace KovaraGL
