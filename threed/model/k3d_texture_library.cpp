/*
 * Resolves images by name, by position or by identity across a library's own table, its parent and
 * its linked libraries. Lookups, counts and visits go through the sources in that same order, so
 * an index names the same entry in each of them. Every public query starts a fresh chain, which
 * the recursive walkers pass on; a library whose step is not entered contributes nothing. Storing,
 * removing and renaming work on the own table alone. The device operations hand a callback to the
 * common image visit.
 */
#include "threed/model/k3d_texture_library.h"

#include "common/kovaragl/kgl_image_object.h"
#include "threed/model/k3d_device_hook.h"
#include "win32/kovara/ksys_critical_section.h"

namespace KovaraGL {

using KSystem::KObject;

NSL_IMPLEMENT_INTERFACE_CLASS(KovaraGL::K3DTextureLibraryReferencer)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DTextureLibrary, KovaraGL::KGLResourceProducer,
                            KovaraGL::K3DTextureLibraryReferencer)

K3DTextureLibrary::K3DTextureLibrary() {}

// The base is built fresh rather than copied, and the library name is not taken over; only
// entries, parent and links are.
K3DTextureLibrary::K3DTextureLibrary(const K3DTextureLibrary &library)
    : KGLResourceProducer(), K3DTextureLibraryReferencer()
{
    AddTexturesFrom(library);
    m_refParent.SetReference(library.m_refParent.GetReference());
    m_arrayLinked.CopyLinkedLibraries(library.m_arrayLinked);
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
    // Passing false lets the producer's lookup reach the parent and the linked libraries as well.
    return GetTexture(pwszName, false);
}

const wchar_t *K3DTextureLibrary::GetResourceName(KGLImageObject *pImage)
{
    // The image is turned into an index and the index back into a name. This works because both
    // walks number the entries alike, and it covers images held by a parent or a linked library.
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
    // nOwn is a position within the table of the library that EntryAt returned, not the index the
    // caller passed.
    return pLibrary->m_tableTexture.NameAt((uint32_t)nOwn);
}

KGLImageObject *K3DTextureLibrary::GetTextureAt(int index)
{
    Chain chain;
    int nOwn = 0;
    K3DTextureLibrary *pLibrary = EntryAt(index, &nOwn, chain);
    return pLibrary != nullptr ? pLibrary->ImageAt((uint32_t)nOwn) : nullptr;
}

// Own entries win over the parent's, and the parent's over those of the linked libraries, so a
// local entry hides others of the same name. The first image found ends the search.
KGLImageObject *K3DTextureLibrary::FindTexture(const wchar_t *pwszName, bool fOwnOnly, Chain &chain)
{
    K3DLibraryChainStep step(chain, this);
    if (!step.Entered())
        return nullptr;
    const int index = m_tableTexture.FindIndex(pwszName);
    if (index >= 0)
    {
        KGLImageObject *pImage = ImageAt((uint32_t)index);
        // An entry that yields no image does not end the search; the parent and linked libraries
        // may still supply one.
        if (pImage != nullptr)
            return pImage;
    }
    if (fOwnOnly)
        return nullptr;
    if (K3DTextureLibrary *pParent = GetParentLibrary())
        if (KGLImageObject *pImage = pParent->FindTexture(pwszName, false, chain))
            return pImage;

    // The first pass asks only the linked libraries the name selects, and gives them just the rest
    // of the name. The parent above was asked with the name unsplit.
    const K3DLibraryName name(pwszName);
    const uint32_t nLinked = m_arrayLinked.GetLength();
    for (uint32_t i = 0; i < nLinked; ++i)
    {
        K3DTextureLibrary *pLinked = m_arrayLinked.GetAt(i);
        if (pLinked == nullptr || !name.Selects(pLinked->m_strLibraryName))
            continue;
        if (KGLImageObject *pImage = pLinked->FindTexture(name.m_pwszRest, false, chain))
            return pImage;
    }
    // Without a '#' the rest is the whole name, and asking again would only
    // repeat the walk above (once more at every level below).
    if (!name.HasHash())
        return nullptr;
    // The second pass offers the full text, '#' included, to every linked library. This lets a
    // library linked further down match the qualifier, or an entry match the text as it stands.
    for (uint32_t i = 0; i < nLinked; ++i)
    {
        K3DTextureLibrary *pLinked = m_arrayLinked.GetAt(i);
        if (pLinked != nullptr)
            if (KGLImageObject *pImage = pLinked->FindTexture(name.m_pwszText, false, chain))
                return pImage;
    }
    return nullptr;
}

// Returns the position in the combined numbering, or -1. With 3 own entries, a parent counting 4
// and the image at position 1 of the first linked library, the result is 3 + 4 + 1 = 8.
int K3DTextureLibrary::FindIndex(KGLImageObject *pImage, Chain &chain)
{
    K3DLibraryChainStep step(chain, this);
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
        // The parent's count includes everything reachable through it, so the positions after it
        // start where its last one ended.
        nBase += pParent->CountTextures(chain);
    }
    for (uint32_t i = 0; i < m_arrayLinked.GetLength(); ++i)
    {
        K3DTextureLibrary *pLinked = m_arrayLinked.GetAt(i);
        if (pLinked == nullptr)
            continue;
        const int index = pLinked->FindIndex(pImage, chain);
        if (index >= 0)
            return index + nBase;
        nBase += pLinked->CountTextures(chain);
    }
    return -1;
}

// This has to count just what FindIndex and EntryAt number, in the same walk; a difference would
// shift the entries that follow. Table entries without an image count too, so GetTextureAt can
// return null for an index below the count.
int K3DTextureLibrary::CountTextures(Chain &chain)
{
    K3DLibraryChainStep step(chain, this);
    if (!step.Entered())
        return 0;
    int nCount = (int)m_tableTexture.GetLength();
    if (K3DTextureLibrary *pParent = GetParentLibrary())
        nCount += pParent->CountTextures(chain);
    for (uint32_t i = 0; i < m_arrayLinked.GetLength(); ++i)
        if (K3DTextureLibrary *pLinked = m_arrayLinked.GetAt(i))
            nCount += pLinked->CountTextures(chain);
    return nCount;
}

// The reverse of FindIndex: it takes off the size of each source until the index falls inside one.
// Index 8 with 3 own entries and a parent counting 4 becomes 5, then 1, and is resolved in the
// first linked library. pOwnIndex is written only when a library is returned.
K3DTextureLibrary *K3DTextureLibrary::EntryAt(int index, int *pOwnIndex, Chain &chain)
{
    K3DLibraryChainStep step(chain, this);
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
        K3DTextureLibrary *pLinked = m_arrayLinked.GetAt(i);
        if (pLinked == nullptr)
            continue;
        const int nCount = pLinked->CountTextures(chain);
        if (index < nCount)
            return pLinked->EntryAt(index, pOwnIndex, chain);
        index -= nCount;
    }
    return nullptr;
}

// Entries without an image are skipped. Images are not checked for repeats, so one stored under
// two entries is passed to the callback twice, and a callback has to tolerate that.
void K3DTextureLibrary::VisitImages(void (*pfnVisit)(KGLImageObject *, void *), void *pContext, Chain &chain)
{
    K3DLibraryChainStep step(chain, this);
    if (!step.Entered())
        return;
    for (uint32_t i = 0; i < m_tableTexture.GetLength(); ++i)
        if (KGLImageObject *pImage = ImageAt(i))
            pfnVisit(pImage, pContext);
    if (K3DTextureLibrary *pParent = GetParentLibrary())
        pParent->VisitImages(pfnVisit, pContext, chain);
    for (uint32_t i = 0; i < m_arrayLinked.GetLength(); ++i)
        if (K3DTextureLibrary *pLinked = m_arrayLinked.GetAt(i))
            pLinked->VisitImages(pfnVisit, pContext, chain);
}

KGLImageObject *K3DTextureLibrary::ImageAt(uint32_t index) const
{
    return m_tableTexture.ItemAt<KGLImageObject>(index);
}

// Copies ------------------------------------------------------------------

void K3DTextureLibrary::CopyFrom(const K3DTextureLibrary &library)
{
    // Copying a library onto itself would add its table and its links to themselves.
    if (&library == this)
        return;
    // The entries are added to those already present; nothing is cleared beforehand.
    AddTexturesFrom(library);
    {
        // The braces confine the global lock to the exchange of the parent reference; it is
        // released before the linked libraries are copied.
        KSystem::KCriticalSectionLock lock(KSystem::CreateGlobalCriticalSection());
        m_refParent.SetReference(library.m_refParent.GetReference());
    }
    m_arrayLinked.CopyLinkedLibraries(library.m_arrayLinked);
}

// Entries -------------------------------------------------------------------

int K3DTextureLibrary::SetTexture(const wchar_t *pwszName, KGLImageObject *pImage)
{
    return m_tableTexture.StoreOwned(pwszName, pImage);
}

int K3DTextureLibrary::AttachTexture(const wchar_t *pwszName, KObject *pObject)
{
    return m_tableTexture.StoreReference(pwszName, pObject);
}

int K3DTextureLibrary::AddTexturesFrom(const K3DTextureLibrary &library)
{
    return m_tableTexture.AddEntriesFrom(library.m_tableTexture);
}

int K3DTextureLibrary::RemoveTexture(const wchar_t *pwszName)
{
    m_tableTexture.RemoveName(pwszName);
    // Reports 0 whether or not the name was present.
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
    // The search covers the parent and the linked libraries too, but own entries are numbered
    // first, so an index at or past the table length belongs to another library. Such an image is
    // refused with 1: with 3 own entries, the parent's first one has index 3.
    if (index < 0 || index >= (int)m_tableTexture.GetLength())
        return 1;
    return m_tableTexture.RenameAt((uint32_t)index, pwszName);
}

int K3DTextureLibrary::MakeUniqueName(KSystem::KString &strName)
{
    return m_tableTexture.MakeUniqueName(strName);
}

// Drops entries, parent and links but keeps the library name.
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
    return m_arrayLinked.LinkLibrary(pLibrary);
}

int K3DTextureLibrary::GetLinkedLibraryCount() const
{
    return (int)m_arrayLinked.GetLength();
}

K3DTextureLibrary *K3DTextureLibrary::GetLinkedLibrary(int index) const
{
    return m_arrayLinked.GetLibraryAt(index);
}

K3DTextureLibrary *K3DTextureLibrary::DetachLinkedLibrary(int index)
{
    return m_arrayLinked.DetachLibrary(index);
}

K3DTextureLibrary *K3DTextureLibrary::DetachLinkedLibrary(K3DTextureLibrary *pLibrary)
{
    return pLibrary != nullptr ? m_arrayLinked.DetachLibrary(m_arrayLinked.FindLibrary(pLibrary)) : nullptr;
}

void K3DTextureLibrary::ClearLinkedLibraries()
{
    m_arrayLinked.ClearLinkedLibraries();
}

// Device operations ---------------------------------------------------------------

namespace {

// Carries the arguments of one commit through the untyped context pointer. It lives on the
// caller's stack and is valid only during that walk.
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
    // Only images whose flags ask for compressed textures are converted.
    if ((pImage->GetBufferFlags() & bufferCompressedTexture) == 0)
        return;
    KGLImageInfo info;
    // When the information cannot be read the format counts as 0, so the conversion is still
    // requested, without the alpha flag.
    if (pImage->GetImageInfo(&info) != 0)
        info.format = 0;
    // An image whose format already carries the DXT1 bits is left alone, so a repeated call does
    // not convert it again.
    if ((info.format & formatTypeDXT1) != 0)
        return;
    // The source's alpha flag is carried into the requested format, so an image with alpha is not
    // asked to become one without it.
    pImage->NormalizeFormat(0x1103 | (info.format & formatFlagAlpha), 0, 0, 0, 0);
}

} // namespace

int K3DTextureLibrary::CommitDeviceTextures(K3DRenderDevice *pDevice, int64_t msecTimeout)
{
    const K3DDeviceHook *pHook = GetDeviceHook();
    // Without a hook, or with one that has no commit function, there is nothing to do and the call
    // still reports 0.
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

// The callback returns nothing to the walk, so the 0 here says that the walk ended, not that each
// image was converted.
int K3DTextureLibrary::CompressTextures()
{
    Chain chain;
    VisitImages(CompressImage, nullptr, chain);
    return 0;
}

} // namespace KovaraGL
