#include "threed/model/k3d_texture_library.h"

#include "common/kovara/ksys_smart_object.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/model/k3d_device_hook.h"
#include "win32/kovara/ksys_critical_section.h"

namespace KovaraGL {

using KSystem::KObject;
using KSystem::KSmartObject;
using KSystem::KSyncReference;

NSL_IMPLEMENT_INTERFACE_CLASS(KovaraGL::K3DTextureLibraryReferencer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DTextureLibrary, KovaraGL::KGLResourceProducer,
                            KovaraGL::K3DTextureLibraryReferencer)

// The libraries a walk is inside.  Entering one that is already there (a
// loop) or one too many fails, and the caller then treats it as absent; so
// does every entry after the walk's first MaxWalkVisits, since libraries
// reachable along many paths (each linking the same two of the next level)
// would otherwise be walked a number of times that doubles with each level.
struct K3DTextureLibrary::Chain
{
    const K3DTextureLibrary *m_pLibraries[MaxChainDepth];
    uint32_t m_nDepth = 0;
    uint32_t m_nVisits = 0;

    bool Enter(const K3DTextureLibrary *pLibrary)
    {
        if (m_nDepth >= MaxChainDepth || m_nVisits >= MaxWalkVisits)
            return false;
        ++m_nVisits;
        for (uint32_t i = 0; i < m_nDepth; ++i)
            if (m_pLibraries[i] == pLibrary)
                return false;
        m_pLibraries[m_nDepth++] = pLibrary;
        return true;
    }
    void Leave() { --m_nDepth; }
};

namespace {

// Holds a library on a walk's chain for a scope; Entered says whether the
// library may be walked.
template <class Chain> class ChainStep
{
public:
    ChainStep(Chain &chain, const K3DTextureLibrary *pLibrary) : m_chain(chain), m_fEntered(chain.Enter(pLibrary)) {}
    ~ChainStep()
    {
        if (m_fEntered)
            m_chain.Leave();
    }
    ChainStep(const ChainStep &) = delete;
    ChainStep &operator=(const ChainStep &) = delete;
    bool Entered() const { return m_fEntered; }

private:
    Chain &m_chain;
    bool m_fEntered;
};

KGLImageObject *ImageOf(const KSyncReference *pReference)
{
    return pReference != nullptr ? KSystem::TypedCast<KGLImageObject>(pReference->GetReference()) : nullptr;
}

// The name is exactly the n units of the text (same length, same units).
bool NameEquals(const KSystem::KString &strName, const wchar_t *pwszText, int n)
{
    if ((int)strName.GetLength() != n)
        return false;
    const wchar_t *pName = strName.GetBuffer();
    for (int i = 0; i < n; ++i)
        if (pName[i] != pwszText[i])
            return false;
    return true;
}

} // namespace

K3DTextureLibrary::K3DTextureLibrary() {}

K3DTextureLibrary::K3DTextureLibrary(const K3DTextureLibrary &library)
    : KGLResourceProducer(), K3DTextureLibraryReferencer()
{
    AddTexturesFrom(library);
    m_refParent.SetReference(library.m_refParent.GetReference());
    CopyLinkedFrom(library);
}

K3DTextureLibrary::~K3DTextureLibrary()
{
    m_strLibraryName.FreeString();
    m_arrayLinked.RemoveAll();
    m_refParent.ReleaseReference();
    m_tableTexture.RemoveAll();
}

// Lookups -------------------------------------------------------------------

KSystem::KObject *K3DTextureLibrary::GetResource(const wchar_t *pwszName)
{
    return GetTexture(pwszName, false);
}

const wchar_t *K3DTextureLibrary::GetResourceName(KGLImageObject *pImage)
{
    const int index = IndexOfTexture(pImage);
    return index >= 0 ? GetTextureName(index) : nullptr;
}

KGLImageObject *K3DTextureLibrary::GetTexture(const wchar_t *pwszName, bool fOwnOnly)
{
    Chain chain;
    return FindTexture(pwszName, fOwnOnly, chain);
}

int K3DTextureLibrary::IndexOfTexture(KGLImageObject *pImage)
{
    Chain chain;
    return FindIndex(pImage, chain);
}

int K3DTextureLibrary::GetTextureCount()
{
    Chain chain;
    return CountTextures(chain);
}

const wchar_t *K3DTextureLibrary::GetTextureName(int index)
{
    Chain chain;
    int nOwn = 0;
    K3DTextureLibrary *pLibrary = EntryAt(index, &nOwn, chain);
    if (pLibrary == nullptr)
        return nullptr;
    const wchar_t *pwszName = pLibrary->m_tableTexture.GetAt((uint32_t)nOwn)->m_key.GetBuffer();
    return pwszName != nullptr ? pwszName : L"";
}

KGLImageObject *K3DTextureLibrary::GetTextureAt(int index)
{
    Chain chain;
    int nOwn = 0;
    K3DTextureLibrary *pLibrary = EntryAt(index, &nOwn, chain);
    return pLibrary != nullptr ? pLibrary->ImageAt((uint32_t)nOwn) : nullptr;
}

KGLImageObject *K3DTextureLibrary::FindTexture(const wchar_t *pwszName, bool fOwnOnly, Chain &chain)
{
    ChainStep<Chain> step(chain, this);
    if (!step.Entered())
        return nullptr;
    const int index = m_tableTexture.FindIndex(pwszName);
    if (index >= 0)
    {
        KGLImageObject *pImage = ImageAt((uint32_t)index);
        if (pImage != nullptr)
            return pImage;
    }
    if (fOwnOnly)
        return nullptr;
    if (K3DTextureLibrary *pParent = GetParentLibrary())
        if (KGLImageObject *pImage = pParent->FindTexture(pwszName, false, chain))
            return pImage;

    // The prefix before the first '#' names one linked library; without a
    // '#' it is empty and the rest is the whole name.
    const wchar_t *pwszText = pwszName != nullptr ? pwszName : L"";
    int nPrefix = 0;
    const wchar_t *pwszRest = pwszText;
    for (const wchar_t *p = pwszText; *p != 0; ++p)
        if (*p == L'#')
        {
            nPrefix = (int)(p - pwszText);
            pwszRest = p + 1;
            break;
        }
    const uint32_t nLinked = m_arrayLinked.GetLength();
    for (uint32_t i = 0; i < nLinked; ++i)
    {
        K3DTextureLibrary *pLinked = LibraryOf(m_arrayLinked.GetAt(i));
        if (pLinked == nullptr)
            continue;
        if (nPrefix > 0 && !NameEquals(pLinked->m_strLibraryName, pwszText, nPrefix))
            continue;
        if (KGLImageObject *pImage = pLinked->FindTexture(pwszRest, false, chain))
            return pImage;
    }
    // Without a '#' the rest is the whole name, and asking again would only
    // repeat the walk above (once more at every level below).
    if (pwszRest == pwszText)
        return nullptr;
    for (uint32_t i = 0; i < nLinked; ++i)
    {
        K3DTextureLibrary *pLinked = LibraryOf(m_arrayLinked.GetAt(i));
        if (pLinked != nullptr)
            if (KGLImageObject *pImage = pLinked->FindTexture(pwszText, false, chain))
                return pImage;
    }
    return nullptr;
}

int K3DTextureLibrary::FindIndex(KGLImageObject *pImage, Chain &chain)
{
    ChainStep<Chain> step(chain, this);
    if (!step.Entered() || pImage == nullptr)
        return -1;
    const uint32_t nOwn = m_tableTexture.GetLength();
    for (uint32_t i = 0; i < nOwn; ++i)
        if (ImageAt(i) == pImage)
            return (int)i;
    int nBase = (int)nOwn;
    if (K3DTextureLibrary *pParent = GetParentLibrary())
    {
        const int index = pParent->FindIndex(pImage, chain);
        if (index >= 0)
            return index + nBase;
        nBase += pParent->CountTextures(chain);
    }
    for (uint32_t i = 0; i < m_arrayLinked.GetLength(); ++i)
    {
        K3DTextureLibrary *pLinked = LibraryOf(m_arrayLinked.GetAt(i));
        if (pLinked == nullptr)
            continue;
        const int index = pLinked->FindIndex(pImage, chain);
        if (index >= 0)
            return index + nBase;
        nBase += pLinked->CountTextures(chain);
    }
    return -1;
}

int K3DTextureLibrary::CountTextures(Chain &chain)
{
    ChainStep<Chain> step(chain, this);
    if (!step.Entered())
        return 0;
    int nCount = (int)m_tableTexture.GetLength();
    if (K3DTextureLibrary *pParent = GetParentLibrary())
        nCount += pParent->CountTextures(chain);
    for (uint32_t i = 0; i < m_arrayLinked.GetLength(); ++i)
        if (K3DTextureLibrary *pLinked = LibraryOf(m_arrayLinked.GetAt(i)))
            nCount += pLinked->CountTextures(chain);
    return nCount;
}

K3DTextureLibrary *K3DTextureLibrary::EntryAt(int index, int *pOwnIndex, Chain &chain)
{
    ChainStep<Chain> step(chain, this);
    if (!step.Entered() || index < 0)
        return nullptr;
    const int nOwn = (int)m_tableTexture.GetLength();
    if (index < nOwn)
    {
        *pOwnIndex = index;
        return this;
    }
    index -= nOwn;
    if (K3DTextureLibrary *pParent = GetParentLibrary())
    {
        const int nCount = pParent->CountTextures(chain);
        if (index < nCount)
            return pParent->EntryAt(index, pOwnIndex, chain);
        index -= nCount;
    }
    for (uint32_t i = 0; i < m_arrayLinked.GetLength(); ++i)
    {
        K3DTextureLibrary *pLinked = LibraryOf(m_arrayLinked.GetAt(i));
        if (pLinked == nullptr)
            continue;
        const int nCount = pLinked->CountTextures(chain);
        if (index < nCount)
            return pLinked->EntryAt(index, pOwnIndex, chain);
        index -= nCount;
    }
    return nullptr;
}

void K3DTextureLibrary::VisitImages(void (*pfnVisit)(KGLImageObject *, void *), void *pContext, Chain &chain)
{
    ChainStep<Chain> step(chain, this);
    if (!step.Entered())
        return;
    for (uint32_t i = 0; i < m_tableTexture.GetLength(); ++i)
        if (KGLImageObject *pImage = ImageAt(i))
            pfnVisit(pImage, pContext);
    if (K3DTextureLibrary *pParent = GetParentLibrary())
        pParent->VisitImages(pfnVisit, pContext, chain);
    for (uint32_t i = 0; i < m_arrayLinked.GetLength(); ++i)
        if (K3DTextureLibrary *pLinked = LibraryOf(m_arrayLinked.GetAt(i)))
            pLinked->VisitImages(pfnVisit, pContext, chain);
}

K3DTextureLibrary *K3DTextureLibrary::LibraryOf(const KSyncReference *pReference)
{
    return pReference != nullptr ? KSystem::TypedCast<K3DTextureLibrary>(pReference->GetReference()) : nullptr;
}

KGLImageObject *K3DTextureLibrary::ImageAt(uint32_t index) const
{
    const auto *pEntry = m_tableTexture.GetAt(index);
    return pEntry != nullptr ? ImageOf(pEntry->m_value) : nullptr;
}

// Copies ------------------------------------------------------------------

void K3DTextureLibrary::CopyFrom(const K3DTextureLibrary &library)
{
    if (&library == this)
        return;
    AddTexturesFrom(library);
    {
        KSystem::KCriticalSectionLock lock(KSystem::CreateGlobalCriticalSection());
        m_refParent.SetReference(library.m_refParent.GetReference());
    }
    m_arrayLinked.RemoveAll();
    CopyLinkedFrom(library);
}

void K3DTextureLibrary::CopyLinkedFrom(const K3DTextureLibrary &library)
{
    for (uint32_t i = 0; i < library.m_arrayLinked.GetLength(); ++i)
    {
        const KSyncReference *pSource = library.m_arrayLinked.GetAt(i);
        KSyncReference *pReference = new KSyncReference(pSource != nullptr ? pSource->GetReference() : nullptr);
        if (pReference != nullptr && m_arrayLinked.Add(pReference) < 0)
            delete pReference;
    }
}

// Entries -------------------------------------------------------------------

int K3DTextureLibrary::StoreReference(const wchar_t *pwszName, KObject *pObject)
{
    KSyncReference *pReference = new KSyncReference(pObject);
    if (pReference == nullptr)
        return 1;
    if (m_tableTexture.SetAs(pwszName, pReference) < 0)
    {
        delete pReference;
        return 1;
    }
    return 0;
}

int K3DTextureLibrary::SetTexture(const wchar_t *pwszName, KGLImageObject *pImage)
{
    // The image already owned under this name stays as it is: a second
    // holder would delete it when the first one was replaced.
    const int index = m_tableTexture.FindIndex(pwszName);
    if (index >= 0 && pImage != nullptr)
    {
        KSmartObject *pHolder =
            KSystem::TypedCast<KSmartObject>(m_tableTexture.GetAt((uint32_t)index)->m_value->GetReference());
        if (pHolder != nullptr && pHolder->m_pObject == pImage)
            return 0;
    }
    KSmartObject *pHolder = new KSmartObject(pImage);
    if (pHolder == nullptr)
        return 1;
    if (StoreReference(pwszName, pHolder) != 0)
    {
        // The image stays the caller's.
        pHolder->m_pObject = nullptr;
        delete pHolder;
        return 1;
    }
    return 0;
}

int K3DTextureLibrary::AttachTexture(const wchar_t *pwszName, KObject *pObject)
{
    return StoreReference(pwszName, pObject);
}

int K3DTextureLibrary::AddTexturesFrom(const K3DTextureLibrary &library)
{
    if (&library == this)
        return 0;
    int nResult = 0;
    for (uint32_t i = 0; i < library.m_tableTexture.GetLength(); ++i)
    {
        const auto *pEntry = library.m_tableTexture.GetAt(i);
        KObject *pObject = pEntry->m_value != nullptr ? pEntry->m_value->GetReference() : nullptr;
        if (StoreReference(pEntry->m_key.GetBuffer(), pObject) != 0)
            nResult = 1;
    }
    return nResult;
}

int K3DTextureLibrary::RemoveTexture(const wchar_t *pwszName)
{
    const int index = m_tableTexture.FindIndex(pwszName);
    if (index >= 0)
        m_tableTexture.RemoveAt((uint32_t)index, 1);
    return 0;
}

int K3DTextureLibrary::RemoveAllTextures()
{
    m_tableTexture.RemoveAll();
    return 0;
}

int K3DTextureLibrary::RenameTexture(KGLImageObject *pImage, const wchar_t *pwszName)
{
    const int index = IndexOfTexture(pImage);
    if (index < 0 || index >= (int)m_tableTexture.GetLength())
        return 1;
    // The new reference holds the stored object while the old entry goes.
    KSyncReference *pReference = new KSyncReference(m_tableTexture.GetAt((uint32_t)index)->m_value->GetReference());
    if (pReference == nullptr)
        return 1;
    m_tableTexture.RemoveAt((uint32_t)index, 1);
    if (m_tableTexture.SetAs(pwszName, pReference) < 0)
    {
        delete pReference;
        return 1;
    }
    return 0;
}

int K3DTextureLibrary::MakeUniqueName(KSystem::KString &strName)
{
    if (m_tableTexture.FindIndex(strName.GetBuffer()) < 0)
        return 0;
    for (int nSuffix = 1; nSuffix <= 65535; ++nSuffix)
    {
        KSystem::KString strCandidate(strName);
        KSystem::KString strNumber;
        strNumber.SetInteger(nSuffix);
        strCandidate += strNumber;
        if (m_tableTexture.FindIndex(strCandidate.GetBuffer()) < 0)
        {
            strName = strCandidate;
            return 0;
        }
    }
    // Every candidate is taken: a store under the last one would replace a
    // texture in use.
    return 1;
}

int K3DTextureLibrary::Clear()
{
    m_tableTexture.RemoveAll();
    m_refParent.ReleaseReference();
    m_arrayLinked.RemoveAll();
    return 0;
}

// Name, parent and linked libraries --------------------------------------------

void K3DTextureLibrary::SetLibraryName(const wchar_t *pwszName)
{
    m_strLibraryName = pwszName;
}

void K3DTextureLibrary::SetParentLibrary(K3DTextureLibrary *pLibrary)
{
    m_refParent = pLibrary;
}

K3DTextureLibrary *K3DTextureLibrary::GetParentLibrary() const
{
    return m_refParent.Get();
}

int K3DTextureLibrary::AddLinkedLibrary(KObject *pLibrary)
{
    for (uint32_t i = 0; i < m_arrayLinked.GetLength(); ++i)
    {
        const KSyncReference *pReference = m_arrayLinked.GetAt(i);
        if (pReference != nullptr && pReference->GetReference() == pLibrary)
            return (int)i;
    }
    KSyncReference *pReference = new KSyncReference(pLibrary);
    if (pReference == nullptr)
        return -1;
    const int index = m_arrayLinked.Add(pReference);
    if (index < 0)
        delete pReference;
    return index;
}

int K3DTextureLibrary::GetLinkedLibraryCount() const
{
    return (int)m_arrayLinked.GetLength();
}

K3DTextureLibrary *K3DTextureLibrary::GetLinkedLibrary(int index) const
{
    return LibraryOf(m_arrayLinked.GetAt((uint32_t)index));
}

K3DTextureLibrary *K3DTextureLibrary::DetachLinkedLibrary(int index)
{
    if ((uint32_t)index >= m_arrayLinked.GetLength())
        return nullptr;
    KSyncReference *pReference = m_arrayLinked.GetAt((uint32_t)index);
    KObject *pTarget = pReference != nullptr ? pReference->GetReference() : nullptr;
    NSLObject *pDetached = pTarget;
    bool fGivenUp = false;
    if (KSmartObject *pHolder = KSystem::TypedCast<KSmartObject>(pTarget))
    {
        pDetached = pHolder->m_pObject;
        pHolder->m_pObject = nullptr;
        fGivenUp = true;
    }
    // Removing the reference lets the holder go (it deletes itself alone).
    m_arrayLinked.RemoveAt((uint32_t)index, 1);
    K3DTextureLibrary *pLibrary = KSystem::TypedCast<K3DTextureLibrary>(pDetached);
    if (pLibrary == nullptr && fGivenUp && pDetached != nullptr)
        delete pDetached;
    return pLibrary;
}

K3DTextureLibrary *K3DTextureLibrary::DetachLinkedLibrary(K3DTextureLibrary *pLibrary)
{
    if (pLibrary == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < m_arrayLinked.GetLength(); ++i)
        if (LibraryOf(m_arrayLinked.GetAt(i)) == pLibrary)
            return DetachLinkedLibrary((int)i);
    return nullptr;
}

void K3DTextureLibrary::ClearLinkedLibraries()
{
    for (uint32_t i = 0; i < m_arrayLinked.GetLength(); ++i)
    {
        KSyncReference *pReference = m_arrayLinked.GetAt(i);
        KObject *pTarget = pReference != nullptr ? pReference->GetReference() : nullptr;
        if (KSmartObject *pHolder = KSystem::TypedCast<KSmartObject>(pTarget))
            pHolder->m_pObject = nullptr;
    }
    m_arrayLinked.RemoveAll();
}

// Device operations ---------------------------------------------------------------

namespace {

struct CommitContext
{
    const K3DDeviceHook *m_pHook;
    K3DRenderDevice *m_pDevice;
    int64_t m_msecTimeout;
};

void CommitImage(KGLImageObject *pImage, void *pContext)
{
    const CommitContext *pCommit = static_cast<const CommitContext *>(pContext);
    // The device's status is not the walk's: every image is offered.
    pCommit->m_pHook->m_pfnCommitImage(pCommit->m_pDevice, pImage, pCommit->m_msecTimeout);
}

void ReleaseImageCopies(KGLImageObject *pImage, void *)
{
    pImage->ReleaseAllBufferInterfaces();
}

void CompressImage(KGLImageObject *pImage, void *)
{
    if ((pImage->GetBufferFlags() & bufferCompressedTexture) == 0)
        return;
    KGLImageInfo info;
    if (pImage->GetImageInfo(&info) != 0)
        info.format = 0;
    if ((info.format & formatTypeDXT1) != 0)
        return;
    pImage->NormalizeFormat(0x1103 | (info.format & formatFlagAlpha), 0, 0, 0, 0);
}

} // namespace

int K3DTextureLibrary::CommitDeviceTextures(K3DRenderDevice *pDevice, int64_t msecTimeout)
{
    const K3DDeviceHook *pHook = GetDeviceHook();
    if (pHook == nullptr || pHook->m_pfnCommitImage == nullptr)
        return 0;
    CommitContext context = {pHook, pDevice, msecTimeout};
    Chain chain;
    VisitImages(CommitImage, &context, chain);
    return 0;
}

int K3DTextureLibrary::ReleaseDeviceTextures()
{
    Chain chain;
    VisitImages(ReleaseImageCopies, nullptr, chain);
    return 0;
}

int K3DTextureLibrary::CompressTextures()
{
    Chain chain;
    VisitImages(CompressImage, nullptr, chain);
    return 0;
}

} // namespace KovaraGL
