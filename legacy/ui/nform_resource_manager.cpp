/*
 * Loads a form resource archive and keeps what its "system.inf" declares in three tables keyed by
 * id. LoadFormResource drives the work: it opens the archive, has ReadEntry parse the description,
 * then loads resources, styles and pages in that order while the archive is still open, since
 * images and sounds are read from it one entry at a time. Styles and pages are stored as copies,
 * so the parsed description may go away afterwards. Later, ParseResourceRef splits a reference
 * text into a resource and a rectangle, and GetResourceImage makes an image or a view of that.
 */
#include "legacy/ui/nform_resource_manager.h"

#include "base/ndescription.h"
#include "base/nstream_buffer.h"
#include "base/nsl_text_encoding.h"
#include "base/system/nsl_file_object.h"
#include "codec/qdi_file.h"
#include "codec/qorda_archive.h"
#include "legacy/image/ngl_animation.h"
#include "legacy/sound/qma_sound_stream.h"
#include "legacy/sprite/nimage_sprite.h"

#include <cwctype>

NSL_IMPLEMENT_RUNTIME_CLASS(NFormResourceManager, NSLObject)

namespace {

const wchar_t kSystemInf[] = L"system.inf";

// Offset of the total sample count in the sound information record.
const uint32_t kSoundSampleCountOffset = 28;

// Null goes through as null, and an object of another class gives null as well, so a sound id used
// as an image reference simply fails.
NGLAnimation *AsAnimation(NSLObject *pObject)
{
    return pObject != nullptr ? static_cast<NGLAnimation *>(pObject->DynamicCast(&NGLAnimation::m_RuntimeClass))
                              : nullptr;
}

// One integer of a "RECT" part: optional blanks and sign, then decimal
// digits or "0x" and hexadecimal digits.  False when no digit follows.
bool ReadInteger(const wchar_t *&p, int32_t &value)
{
    while (*p == L' ' || *p == L'\t')
        ++p;
    bool bNegative = false;
    if (*p == L'+' || *p == L'-')
        bNegative = *p++ == L'-';
    int64_t n = 0;
    int nDigits = 0;
    if (p[0] == L'0' && (p[1] == L'x' || p[1] == L'X'))
    {
        p += 2;
        // The ASCII test keeps out wider characters that iswxdigit may accept, because the digit
        // arithmetic below holds only for ASCII. For "0x1F" the steps give 1, then 1 * 16 + 15 =
        // 31.
        while (std::iswxdigit(*p) && *p < 0x80)
        {
            const wchar_t c = *p++;
            n = n * 16 + (c <= L'9' ? c - L'0' : (c | 0x20) - L'a' + 10);
            // Checked after each digit, so the 64-bit sum can't overflow however long the text is.
            // Hexadecimal may use all 32 bits, and the cast at the end turns 0xFFFFFFFF into -1.
            if (n > 0xFFFFFFFFll)
                return false;
            ++nDigits;
        }
    }
    else
    {
        while (*p >= L'0' && *p <= L'9')
        {
            n = n * 10 + (*p++ - L'0');
            // One above the largest positive value is let through so that "-2147483648" can be
            // read, as the sign is applied only at the end.
            if (n > 0x7FFFFFFFll + 1)
                return false;
            ++nDigits;
        }
    }
    if (nDigits == 0)
        return false;
    value = static_cast<int32_t>(bNegative ? -n : n);
    while (*p == L' ' || *p == L'\t')
        ++p;
    return true;
}

// Takes exactly four integers in parentheses, such as "(0,8,16,24)", and doesn't look at text
// after the closing one. On failure pRect may already hold the first numbers, so the caller parses
// into a scratch array.
bool ParseRect(const wchar_t *p, int32_t *pRect)
{
    if (*p++ != L'(')
        return false;
    for (int i = 0; i < 4; ++i)
    {
        if (!ReadInteger(p, pRect[i]))
            return false;
        if (*p++ != (i < 3 ? L',' : L')'))
            return false;
    }
    return true;
}

} // namespace

NFormResourceManager::NFormResourceManager() : m_nNestDepth(0), m_nBuildDepth(0), m_nBuiltSprites(0) {}

// This reaches the DeleteAll of this class even if a derived class overrides it, because the
// derived part is already gone when this body runs.
NFormResourceManager::~NFormResourceManager()
{
    DeleteAll();
}

// This text and the four below serve as message and result at once: LoadFormResource wraps them
// with nslResultFromText. They are literals, so the pointers stay valid for the whole run.
const char *NFormResourceManager::NoArchiveMessage()
{
    return "ORV 書庫ファイルを開けませんでした";
}

const char *NFormResourceManager::NoSystemInfMessage()
{
    return "system.inf を開けませんでした";
}

const char *NFormResourceManager::NoSkinMessage()
{
    return "<skin> タグが見つかりません";
}

const char *NFormResourceManager::ResourcesFailedMessage()
{
    return "リソースの読み込みに失敗しました";
}

const char *NFormResourceManager::StylesFailedMessage()
{
    return "スタイルの読み込みに失敗しました";
}

void NFormResourceManager::DeleteAll()
{
    m_resources.RemoveAll();
    m_styles.RemoveAll();
    m_pages.RemoveAll();
    m_nNestDepth = 0;
}

void NFormResourceManager::OnError(const char *) {}

// Must run while the entry is open. The size is tested before the buffer is requested, which
// bounds the allocation and makes the narrowing to 32 bits lossless. An empty entry skips the read
// and hands an empty stream to the parser.
bool NFormResourceManager::ReadEntry(QordaArchive &archive, NDescription &description)
{
    const uint64_t nLength = archive.GetLargeLength();
    if (nLength > kMaxSystemInfBytes)
        return false;
    NStreamBuffer stream;
    if (nLength > 0)
    {
        uint8_t *pBuffer = stream.PutBuffer(static_cast<uint32_t>(nLength));
        if (pBuffer == nullptr)
            return false;
        const uint32_t nRead = archive.Read(pBuffer, static_cast<uint32_t>(nLength));
        stream.CommitBuffer(nRead);
        // An entry that ends early would parse a partly filled buffer.
        if (nRead != nLength)
            return false;
    }
    return description.ReadDescription(stream, NDescription::readXml, NSL_ENCODING_SHIFT_JIS) == 0;
}

// Stops at the first failing step and closes the archive on each way out. The old pages are
// dropped only after resources and styles succeeded, so a failed load keeps them; resources it had
// already added stay as well.
NSLResult NFormResourceManager::LoadFormResource(NSLFileObject *pFile, NDescription *pDescription)
{
    QordaArchive archive;
    if (pFile == nullptr || archive.Open(pFile, nullptr) != NSL_RESULT_SUCCESS)
    {
        archive.Close();
        return nslResultFromText(NoArchiveMessage());
    }
    NDescription local;
    // Without a caller's description the parse goes into a local one that dies at return, which is
    // why styles and pages have to be copied out of it.
    NDescription &document = pDescription != nullptr ? *pDescription : local;
    const NString name(kSystemInf);
    // Streamed: decoded as it is read, its check value tested at the close.
    if (archive.OpenFile(name, nullptr, 1) != NSL_RESULT_SUCCESS)
    {
        archive.Close();
        return nslResultFromText(NoSystemInfMessage());
    }
    const bool bRead = ReadEntry(archive, document);
    // Closed even after a failed read, so both results are collected first and judged together.
    const bool bChecked = archive.CloseFile() == NSL_RESULT_SUCCESS;
    if (!bRead || !bChecked)
    {
        archive.Close();
        return nslResultFromText(NoSystemInfMessage());
    }
    NDescription *pSkin = document.SearchContent(0, L"skin", nullptr);
    if (pSkin == nullptr)
    {
        archive.Close();
        return nslResultFromText(NoSkinMessage());
    }
    // A skin without this element is accepted, and so is one without "declare_style".
    if (NDescription *pResource = pSkin->SearchContent(0, L"resource", nullptr))
    {
        if (LoadResources(pResource, &archive) != NSL_RESULT_SUCCESS)
        {
            archive.Close();
            return nslResultFromText(ResourcesFailedMessage());
        }
    }
    if (NDescription *pDeclare = pSkin->SearchContent(0, L"declare_style", nullptr))
    {
        if (LoadStyles(pDeclare) != NSL_RESULT_SUCCESS)
        {
            archive.Close();
            return nslResultFromText(StylesFailedMessage());
        }
    }
    DeletePages();
    RegisterPages(pSkin);
    archive.Close();
    return NSL_RESULT_SUCCESS;
}

// The result of each element is dropped, so one broken image or sound is reported through OnError
// and the rest still load. This implementation therefore returns success in every case; the
// failure branch in LoadFormResource matters for overrides.
NSLResult NFormResourceManager::LoadResources(NDescription *pResource, QordaArchive *pArchive)
{
    if (pResource == nullptr)
        return NSL_RESULT_SUCCESS;
    for (int32_t i = 0; i < pResource->GetContentCount(); ++i)
        if (NDescription *pElement = pResource->GetContentAt(i))
            LoadResource(pElement, pArchive);
    return NSL_RESULT_SUCCESS;
}

// Picks the loader by tag. An unknown tag is skipped and counts as success, while a missing
// element or archive fails, because both loaders use them without a test.
NSLResult NFormResourceManager::LoadResource(NDescription *pElement, QordaArchive *pArchive)
{
    if (pElement == nullptr || pArchive == nullptr)
        return NSL_RESULT_FAILED;
    if (pElement->GetTag() == L"image")
        return LoadImageResource(pElement, pArchive);
    if (pElement->GetTag() == L"sound")
        return LoadSoundResource(pElement, pArchive);
    return NSL_RESULT_SUCCESS;
}

// The id is registered even on failure: a picture that can't be opened or read is reported and
// replaced by a blank of 16 by 16, and the call still returns failure.
NSLResult NFormResourceManager::LoadImageResource(NDescription *pElement, QordaArchive *pArchive)
{
    const NWideString id = pElement->GetAttribute(L"id", L"");
    const NString path(static_cast<const wchar_t *>(pElement->GetAttribute(L"src", L"")));
    NGLAnimation *pAnimation = new NGLAnimation;
    if (pAnimation == nullptr)
        return NSL_RESULT_FAILED;
    const char *pszEnding = nullptr;
    if (pArchive->OpenFileByPath(path) == NSL_RESULT_SUCCESS)
    {
        const NSLResult loaded = pAnimation->LoadImage(pArchive, nullptr, 0);
        // A failed close rejects the picture even when LoadImage succeeded. The close also has to
        // come before the next element opens its own entry.
        const bool bChecked = pArchive->CloseFile() == NSL_RESULT_SUCCESS;
        if (loaded != NSL_RESULT_SUCCESS || !bChecked)
            pszEnding = " を読み込めませんでした。";
    }
    else
    {
        pszEnding = " を開けませんでした。";
    }
    NSLResult result = NSL_RESULT_SUCCESS;
    if (pszEnding != nullptr)
    {
        OnError(NString("image タグ : ") + path + pszEnding);
        // A blank picture keeps the pages that use it buildable.
        pAnimation->CreateImage(NImageSprite::formatAlpha, 16, 16, 32, 0);
        result = NSL_RESULT_FAILED;
    }
    AddResource(id, pAnimation);
    return result;
}

// Unlike an image, a sound that fails leaves no entry, so a lookup of its id gives an earlier
// resource of that id or nothing.
NSLResult NFormResourceManager::LoadSoundResource(NDescription *pElement, QordaArchive *pArchive)
{
    const NWideString id = pElement->GetAttribute(L"id", L"");
    const NString path(static_cast<const wchar_t *>(pElement->GetAttribute(L"src", L"")));
    const NWideString way = pElement->GetAttribute(L"way", L"auto");
    if (pArchive->OpenFileByPath(path) != NSL_RESULT_SUCCESS)
    {
        OnError(NString("sound タグ : ") + path + " を開けませんでした。");
        return NSL_RESULT_FAILED;
    }
    const NString unreadable = NString("sound タグ : ") + path + " を読み込めませんでした。";
    uint32_t nMode = QMASoundStream::modeStreamMemory;
    // "static" decodes and "dynamic" streams regardless of length; any other text, including the
    // default "auto", lets the sample count decide.
    if (way == L"static")
    {
        nMode = QMASoundStream::modeDecoded;
    }
    else if (way != L"dynamic")
    {
        QDIFile qdi;
        // Without the sound information section there is no sample count to decide by, so the
        // sound is refused here.
        const bool bOpened =
            qdi.Open(pArchive, 1) == NSL_RESULT_SUCCESS && (qdi.GetSectionFlags() & QDIFile::sectionSoundInfo) != 0;
        uint32_t nSamples = 0;
        if (bOpened)
        {
            const uint8_t *p = qdi.GetSoundInfo().m_bytes + kSoundSampleCountOffset;
            // Put together byte by byte as little-endian, independent of the host's byte order and
            // alignment: A0 86 01 00 gives 100000.
            nSamples = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        }
        qdi.Close();
        if (!bOpened)
        {
            pArchive->CloseFile();
            OnError(unreadable);
            return NSL_RESULT_FAILED;
        }
        // The limit itself streams: 99999 samples are decoded, 100000 are not.
        nMode = nSamples < kDecodeSampleLimit ? QMASoundStream::modeDecoded : QMASoundStream::modeStreamMemory;
        // Reading the header has moved the position, and OpenQMA has to start at the beginning of
        // the entry.
        pArchive->Seek(0, NSLFileObject::FromBegin);
    }
    QMASoundStream *pStream = new QMASoundStream;
    const NSLResult opened = pStream != nullptr ? pStream->OpenQMA(pArchive, nMode) : NSL_RESULT_FAILED;
    // Closed whether or not the opening worked, so that the next element can open its entry. The
    // stream can't go on reading from this one, whichever mode was chosen.
    pArchive->CloseFile();
    if (opened != NSL_RESULT_SUCCESS)
    {
        delete pStream;
        OnError(unreadable);
        return NSL_RESULT_FAILED;
    }
    AddResource(id, pStream);
    return NSL_RESULT_SUCCESS;
}

NSLResult NFormResourceManager::AddResource(const wchar_t *pszId, NSLObject *pObject)
{
    // A second resource of an id stands after the first, and the lookup
    // finds it; the first stays alive for the pages built from it.
    m_resources.AddAt(pObject, pszId);
    return NSL_RESULT_SUCCESS;
}

NSLObject *NFormResourceManager::GetResource(const wchar_t *pszId)
{
    return m_resources.GetLastAt(pszId);
}

// Content without a tag is passed over; each tagged child becomes a style, whatever its tag is.
NSLResult NFormResourceManager::LoadStyles(NDescription *pDeclareStyle)
{
    if (pDeclareStyle == nullptr)
        return NSL_RESULT_SUCCESS;
    for (int32_t i = 0; i < pDeclareStyle->GetContentCount(); ++i)
    {
        const NDescription *pElement = pDeclareStyle->GetContentAt(i);
        if (pElement != nullptr && !pElement->GetTag().IsEmpty())
            AddStyle(pElement);
    }
    return NSL_RESULT_SUCCESS;
}

void NFormResourceManager::AddStyle(const NDescription *pElement)
{
    if (pElement == nullptr)
        return;
    NDescription *pCopy = new NDescription(*pElement);
    if (pCopy == nullptr)
        return;
    m_styles.AddAt(pCopy, pElement->GetAttribute(L"id", L""));
}

NDescription *NFormResourceManager::GetStyle(const wchar_t *pszId)
{
    return m_styles.GetLastAt(pszId);
}

// Looks only at direct children of the skin. Pages already present are not cleared here, so
// LoadFormResource calls DeletePages first.
void NFormResourceManager::RegisterPages(const NDescription *pSkin)
{
    if (pSkin == nullptr)
        return;
    for (int32_t i = 0; i < pSkin->GetContentCount(); ++i)
    {
        const NDescription *pElement = pSkin->GetContentAt(i);
        if (pElement == nullptr || (pElement->GetTag() != L"window" && pElement->GetTag() != L"page"))
            continue;
        NDescription *pCopy = new NDescription(*pElement);
        if (pCopy != nullptr)
            m_pages.AddAt(pCopy, pElement->GetAttribute(L"id", L""));
    }
}

NDescription *NFormResourceManager::GetPage(const wchar_t *pszId) const
{
    return m_pages.GetLastAt(pszId);
}

void NFormResourceManager::DeletePages()
{
    m_pages.RemoveAll();
    m_nNestDepth = 0;
}

// The name starts at the first character above 0x20 and runs to a colon or the end, blanks before
// the colon included. A null result alone doesn't mean failure: for a plain "id" the resource is
// set and no rectangle is returned, so callers have to look at *ppResource.
int32_t *NFormResourceManager::ParseResourceRef(const wchar_t *pszReference, NSLObject **ppResource,
                                                int32_t *pRectangle)
{
    if (ppResource != nullptr)
        *ppResource = nullptr;
    if (pszReference == nullptr)
        return nullptr;
    const wchar_t *p = pszReference;
    while (*p != 0 && *p <= 0x20)
        ++p;
    const wchar_t *pColon = p;
    while (*pColon != 0 && *pColon != L':')
        ++pColon;
    const NWideString name(p, static_cast<int>(pColon - p));
    NSLObject *pResource = GetResource(name);
    if (AsAnimation(pResource) == nullptr)
        return nullptr;
    int32_t rect[4] = {};
    bool bRect = false;
    // The comparison stops at the first mismatch, so a text that ends early isn't read past its
    // terminator. A colon followed by anything else is ignored, and the whole image is meant.
    if (*pColon == L':' && pColon[1] == L'R' && pColon[2] == L'E' && pColon[3] == L'C' && pColon[4] == L'T')
    {
        // A malformed rectangle fails the whole reference, with *ppResource still null, instead of
        // falling back to the full picture.
        if (!ParseRect(pColon + 5, rect))
            return nullptr;
        bRect = true;
    }
    if (ppResource != nullptr)
        *ppResource = pResource;
    if (!bRect || pRectangle == nullptr)
        return nullptr;
    for (int i = 0; i < 4; ++i)
        pRectangle[i] = rect[i];
    return pRectangle;
}

// The result is either the resource's own image header or pViewHeader, depending on the reference,
// so the caller must not treat it as its own to change or free.
NGL_IMAGE_INFO *NFormResourceManager::GetResourceImage(const wchar_t *pszReference, NGL_IMAGE_INFO *pViewHeader)
{
    NSLObject *pResource = nullptr;
    int32_t rect[4] = {};
    const int32_t *pRect = ParseResourceRef(pszReference, &pResource, rect);
    NGLAnimation *pAnimation = AsAnimation(pResource);
    if (pAnimation == nullptr)
        return nullptr;
    if (pRect == nullptr)
        return pAnimation->GetImageInfo();
    if (pViewHeader == nullptr || pAnimation->GetImageInfo() == nullptr ||
        nglClipImageView(pViewHeader, pAnimation->GetImageInfo(), pRect) != 0)
        return nullptr;
    if (pViewHeader->height <= 0 || pViewHeader->width < 0)
        return nullptr;
    return pViewHeader;
}
