// The resource procedures' shared option handling, size rule and reference
// list.
#include "threed/items/k3d_resource_procedures.h"

#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/composer/k3d_composer_sequencer.h"

#include <cstdio>

namespace KovaraGL {

namespace {

// Holds the option reading and writing, the size limits and the reference list that image-making
// procedures share. A procedure sets the number of references, which rebuilds the tail of its
// parameter table, then gathers the referenced images and their frame buffers into a
// K3DRsrcSources before it builds. Pending references are reported with rsrcPending, so the caller
// can try again later. The two limits are process-wide variables read by the size check, and
// k3dCreateProcedureImage runs that check before it allocates anything.
constexpr int32_t kDefaultMaxSide = 16384;
constexpr uint64_t kDefaultMaxPixels = (uint64_t)1 << 28;

int32_t g_nMaxSide = kDefaultMaxSide;
uint64_t g_nMaxPixels = kDefaultMaxPixels;

// The children of an element removed, its tag and attributes kept.
void RemoveChildren(KSystem::KXMLDocument *pElement)
{
    if (pElement->GetChildCount() == 0)
        return;
    // RemoveAll clears the tag and the attributes along with the children, so a full copy is taken
    // first and both are put back from it.
    KSystem::KXMLDocument saved;
    saved.CopyFrom(*pElement);
    pElement->RemoveAll();
    const wchar_t *pwszTag = saved.GetTag().GetBuffer();
    pElement->SetTag(pwszTag != nullptr ? pwszTag : L"");
    for (uint32_t i = 0; i < saved.GetAttributeCount(); ++i)
    {
        KSystem::KXMLDocument::AttributeEntry *pEntry = saved.GetAttributeAt(i);
        if (pEntry == nullptr || pEntry->m_value == nullptr)
            continue;
        pElement->SetAttribute(ComposerText(pEntry->m_key), ComposerText(pEntry->m_value->m_strText));
    }
}

} // namespace

// A null table counts as success: there are no parameters to set, and the options are left unread.
int k3dReadProcedureOptions(K3DSceneComposer::ParameterProperty *pParameters, KSystem::KXMLDocument *pOptions)
{
    if (pParameters != nullptr)
        pParameters->ReadParameterValuesXML(pOptions);
    return rsrcDone;
}

int k3dWriteProcedureOptions(K3DSceneComposer::ParameterProperty *pParameters, const wchar_t *pwszTypeWord,
                             KSystem::KXMLDocument *pOptions)
{
    if (pOptions == nullptr || pParameters == nullptr)
        return rsrcFailed;
    pOptions->SetAttribute(L"proc_id", pwszTypeWord != nullptr ? pwszTypeWord : L"");
    // Old children go first, so writing twice into one element does not pile up parameters.
    // RemoveChildren keeps attributes, which is why "proc_id" can be set before it.
    RemoveChildren(pOptions);
    return pParameters->WriteParameterValuesXML(pOptions);
}

bool k3dEnumerateImageAssetNames(K3DSceneComposer *pComposer, KSystem::KObjectArray<KSystem::KString> &names)
{
    if (pComposer != nullptr)
        pComposer->GetAssets().EnumerateAssetsOfClass(names, &KGLImageObject::m_RuntimeClass);
    return true;
}

bool k3dProcedureImageAllowed(int64_t nWidth, int64_t nHeight, int64_t nFrames)
{
    // The signs are tested first because the casts below would turn a negative side into a huge
    // count, and a zero side would make the division below undefined.
    if (nWidth <= 0 || nHeight <= 0 || nFrames <= 0)
        return false;
    if (nWidth > g_nMaxSide || nHeight > g_nMaxSide)
        return false;
    // Both sides are at most 2^31, so the product fits; the frames are
    // checked by division so that no product can wrap.
    const uint64_t nPixels = (uint64_t)nWidth * (uint64_t)nHeight;
    // The first test also keeps the quotient at 1 or more. With the default limits, 16384 × 16384
    // is exactly 2^28 pixels and leaves room for one frame, while 1024 × 1024 is 2^20 and leaves
    // room for 256.
    return nPixels <= g_nMaxPixels && (uint64_t)nFrames <= g_nMaxPixels / nPixels;
}

int32_t k3dGetProcedureImageSideLimit()
{
    return g_nMaxSide;
}

void k3dSetProcedureImageLimits(int32_t nMaxSide, uint64_t nMaxPixels)
{
    // A value above the default is not cut to fit but replaced by the default, as 0 and negative
    // values are: 256 gives 256, while 0 and 20000 both give 16384. The limits can therefore be
    // lowered but not raised.
    g_nMaxSide = nMaxSide > 0 && nMaxSide <= kDefaultMaxSide ? nMaxSide : kDefaultMaxSide;
    g_nMaxPixels = nMaxPixels > 0 && nMaxPixels <= kDefaultMaxPixels ? nMaxPixels : kDefaultMaxPixels;
}

KGLImageObject *k3dCreateProcedureImage(int32_t nWidth, int32_t nHeight, uint64_t nFlags, uint32_t nFrames,
                                        int64_t nTotalTime)
{
    if (!k3dProcedureImageAllowed(nWidth, nHeight, nFrames))
        return nullptr;
    KGLImage *pImage = new KGLImage;
    if (pImage == nullptr)
        return nullptr;
    // A zero status alone is not enough; the image must also have pixel memory, since callers
    // write to it straight away. A half-made image is deleted here, and a finished one passes to
    // the caller.
    if (pImage->CreateImage(nWidth, nHeight, formatARGB, 32, nFlags, nFrames, nTotalTime) != 0 ||
        pImage->GetImageBuffer() == nullptr || pImage->GetImageBuffer()->ptrBuffer == nullptr)
    {
        delete pImage;
        return nullptr;
    }
    return pImage;
}

void k3dCollectFrameBuffers(KGLImageObject *pImage, KSystem::KPointerArray<KGLImageBuffer> &buffers)
{
    if (pImage == nullptr)
        return;
    int32_t nSide = 0;
    // Walking the frames moves the image's selection, so the selected frame and side are noted
    // here and restored after the loop. A frame without a buffer is skipped, so fewer buffers than
    // frames may be added.
    const int32_t nSelected = pImage->GetSelectedFrame(&nSide);
    for (uint32_t i = 0; i < pImage->GetFrameCount(); ++i)
    {
        pImage->SelectFrame((int32_t)i, nSide);
        if (KGLImageBuffer *pBuffer = pImage->GetImageBuffer())
            buffers.Add(pBuffer);
    }
    pImage->SelectFrame(nSelected, nSide);
}

int K3DRsrcSources::NormalizeImages()
{
    // The list is rebuilt from nothing because converting an image replaces its buffers, which
    // would leave the gathered pointers stale. m_nFormat is not updated, so it still tells the
    // format from before the conversion.
    m_buffers.RemoveAll();
    for (uint32_t i = 0; i < m_images.GetLength(); ++i)
    {
        K3DRsrcSourceImage &source = *m_images.GetAt(i);
        KGLImageInfo info;
        if (source.m_pImage->GetImageInfo(&info) == 0 && info.format != formatARGB && info.format != formatABGR &&
            source.m_pImage->NormalizeFormat(formatARGB, 32, 0, 0, 0) != 0)
            return rsrcFailed;
        // Start and count are taken again for each image, since they index the rebuilt list.
        source.m_nFirstBuffer = m_buffers.GetLength();
        k3dCollectFrameBuffers(source.m_pImage, m_buffers);
        source.m_nBufferCount = m_buffers.GetLength() - source.m_nFirstBuffer;
    }
    return rsrcDone;
}

// Reference list -------------------------------------------------------------------------

K3DRsrcImageReferenceList::K3DRsrcImageReferenceList(int nFirstIndex) : m_nFirstIndex(nFirstIndex), m_nCount(0) {}

int32_t K3DRsrcImageReferenceList::ClampCount(int32_t nCount)
{
    return nCount < 0 ? 0 : (nCount > maxReferences ? maxReferences : nCount);
}

void K3DRsrcImageReferenceList::SetCount(int32_t nCount, KSystem::KArray<K3DSceneComposer::ParameterDesc> &descriptors,
                                         KSystem::KObjectArray<K3DSceneComposer::Sequencer> &sequencers)
{
    m_nCount = ClampCount(nCount);
    // Cutting back to the fixed parameters makes the call repeatable: whatever the old count was,
    // reference i ends up at index m_nFirstIndex + i, provided the table already holds that many
    // fixed entries.
    if (descriptors.GetLength() > (uint32_t)m_nFirstIndex)
        descriptors.RemoveBetween((uint32_t)m_nFirstIndex, descriptors.GetLength() - (uint32_t)m_nFirstIndex);
    if (sequencers.GetLength() > (uint32_t)m_nFirstIndex)
        sequencers.SetSize((uint32_t)m_nFirstIndex);
    for (int32_t i = 0; i < m_nCount; ++i)
    {
        // The texts are made once per slot and kept when the count falls, because the descriptors
        // hold bare pointers into them. Keys count from 0 and captions from 1: slot 0 has the key
        // "ref_image0" and a caption numbered 1.
        if (m_keys.GetAt((uint32_t)i) == nullptr)
        {
            wchar_t wszText[32];
            swprintf(wszText, 32, L"ref_image%d", (int)i);
            m_keys.SetAt((uint32_t)i, new KSystem::KString(wszText));
            swprintf(wszText, 32, L"参照画像[%d]", (int)i + 1);
            m_captions.SetAt((uint32_t)i, new KSystem::KString(wszText));
        }
        const KSystem::KString *pKey = m_keys.GetAt((uint32_t)i);
        const KSystem::KString *pCaption = m_captions.GetAt((uint32_t)i);
        if (pKey == nullptr || pCaption == nullptr)
        {
            // Memory ran out: the list ends where its texts do.
            m_nCount = i;
            break;
        }
        const K3DSceneComposer::ParameterDesc desc = {
            pKey->GetBuffer(), K3DSceneComposer::typeCommand, 5, pCaption->GetBuffer(), nullptr, 0, 0.0, 1.0};
        descriptors.Add(desc);
    }
}

const wchar_t *K3DRsrcImageReferenceList::GetValue(int nIndex) const
{
    if (nIndex < m_nFirstIndex)
        return nullptr;
    // The count is not checked here, so a value stored beyond the current count can still be read.
    // GetReference is the lookup that respects the count.
    const KSystem::KString *pValue = m_values.GetAt((uint32_t)(nIndex - m_nFirstIndex));
    return pValue != nullptr ? pValue->GetBuffer() : nullptr;
}

void K3DRsrcImageReferenceList::SetValue(int nIndex, const wchar_t *pwszText)
{
    if (nIndex < m_nFirstIndex || nIndex - m_nFirstIndex >= maxReferences)
        return;
    const uint32_t i = (uint32_t)(nIndex - m_nFirstIndex);
    if (KSystem::KString *pValue = m_values.GetAt(i))
        *pValue = pwszText != nullptr ? pwszText : L"";
    else
        m_values.SetAt(i, new KSystem::KString(pwszText != nullptr ? pwszText : L""));
}

const wchar_t *K3DRsrcImageReferenceList::GetReference(int32_t i) const
{
    if (i < 0 || i >= m_nCount)
        return nullptr;
    const KSystem::KString *pValue = m_values.GetAt((uint32_t)i);
    return pValue != nullptr && pValue->GetLength() > 0 ? pValue->GetBuffer() : nullptr;
}

int K3DRsrcImageReferenceList::CheckPending(K3DSceneComposer::ResourceAssets *pAssets) const
{
    if (pAssets == nullptr)
        return rsrcDone;
    for (int32_t i = 0; i < m_nCount; ++i)
        if (const wchar_t *pwszName = GetReference(i))
        {
            K3DSceneComposer::ResourceContainer *pRecord = pAssets->FindRecord(pwszName);
            if (pRecord != nullptr && pRecord->IsPending())
                return rsrcPending;
        }
    return rsrcDone;
}

int K3DRsrcImageReferenceList::GatherSources(K3DSceneComposer::ResourceAssets *pAssets, K3DRsrcSources &sources) const
{
    // All records are checked before anything is gathered, so the usual pending case leaves the
    // sources empty-handed and untouched.
    if (CheckPending(pAssets) != rsrcDone)
        return rsrcPending;
    if (pAssets == nullptr)
        return rsrcDone;
    for (int32_t i = 0; i < m_nCount; ++i)
    {
        const wchar_t *pwszName = GetReference(i);
        if (pwszName == nullptr)
            continue;
        K3DSceneComposer::ResourceContainer *pRecord = pAssets->FindRecord(pwszName);
        K3DSceneComposer::ImageRsrcProcedure *pProcedure =
            pRecord != nullptr ? KSystem::TypedCast<K3DSceneComposer::ImageRsrcProcedure>(pRecord->GetProcedure())
                               : nullptr;
        // A nested procedure can still report pending at this point. The sources may then already
        // hold entries from earlier references, so they must not be used after rsrcPending.
        if (pProcedure != nullptr && pProcedure->CollectImages(pAssets, sources.m_nested) == rsrcPending)
            return rsrcPending;
        KGLImageObject *pImage = pAssets->GetImage(pwszName);
        if (pImage == nullptr)
            continue;
        KGLImageInfo info;
        // The start index is the buffer total so far. If the first image has 3 frames and the
        // second 2, they get start 0 with count 3 and start 3 with count 2.
        K3DRsrcSourceImage source = {pImage, pImage->GetImageInfo(&info) == 0 ? info.format : 0,
                                     sources.m_buffers.GetLength(), 0};
        k3dCollectFrameBuffers(pImage, sources.m_buffers);
        source.m_nBufferCount = sources.m_buffers.GetLength() - source.m_nFirstBuffer;
        sources.m_images.Add(source);
    }
    return rsrcDone;
}

int K3DRsrcImageReferenceList::CollectImages(K3DSceneComposer::ResourceAssets *pAssets,
                                             KSystem::KPointerArray<KGLImageBuffer> &images) const
{
    if (pAssets == nullptr)
        return rsrcDone;
    for (int32_t i = 0; i < m_nCount; ++i)
        if (const wchar_t *pwszName = GetReference(i))
            if (pAssets->CollectImageFrames(images, pwszName) == rsrcPending)
                return rsrcPending;
    return rsrcDone;
}

} // namespace KovaraGL
