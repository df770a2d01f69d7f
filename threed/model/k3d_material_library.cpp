/*
 * Keeps materials under names in a table and answers name and pointer lookups across a network of
 * libraries. The public lookups GetMaterial, GetNameOfMaterial and ResolveTextures each start a
 * fresh chain and hand it to a recursive partner, which enters its own library on the chain before
 * doing anything else and passes the same chain on. Editing and image queries stay within the
 * library's own table. XML reading creates materials, stores them through SetMaterial and then
 * fills them in; writing walks the table in order and adds one child element per material.
 */
#include "threed/model/k3d_material_library.h"

#include "common/kovara/ksys_smart_object.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_texture_library.h"
#include "win32/kovara/ksys_critical_section.h"

namespace KovaraGL {

using KSystem::KObject;
using KSystem::KXMLDocument;

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DMaterialLibrary, KSystem::KObject)

K3DMaterialLibrary::K3DMaterialLibrary() {}

K3DMaterialLibrary::K3DMaterialLibrary(const K3DMaterialLibrary &library) : KObject()
{
    m_tableMaterial.AddEntriesFrom(library.m_tableMaterial);
    m_refParent.SetReference(library.m_refParent.GetReference());
}

// Gives up the linked references first, then the parent and the texture library, and the table
// entries last.
K3DMaterialLibrary::~K3DMaterialLibrary()
{
    m_strLibraryName.FreeString();
    m_arrayLinked.RemoveAll();
    m_refParent.ReleaseReference();
    m_refTextureLibrary.ReleaseReference();
    m_tableMaterial.RemoveAll();
}

void K3DMaterialLibrary::CopyFrom(const K3DMaterialLibrary &library)
{
    // Copying a library onto itself would store the table's entries into the same table while
    // reading them, so it ends here.
    if (&library == this)
        return;
    m_tableMaterial.AddEntriesFrom(library.m_tableMaterial);
    // The lock is held to the end of the method and so covers only the change of parent; the table
    // copy above runs outside it and relies on the owner keeping others away.
    KSystem::KCriticalSectionLock lock(KSystem::CreateGlobalCriticalSection());
    m_refParent.SetReference(library.m_refParent.GetReference());
}

// The texture library and the library name stay set, so a cleared library that is filled again
// still answers to its name when other libraries that link it look up "name#material".
int K3DMaterialLibrary::Clear()
{
    m_tableMaterial.RemoveAll();
    m_refParent.ReleaseReference();
    m_arrayLinked.RemoveAll();
    return 0;
}

// Entries -------------------------------------------------------------------

int K3DMaterialLibrary::SetMaterial(const wchar_t *pwszName, K3DMaterial *pMaterial)
{
    return m_tableMaterial.StoreOwned(pwszName, pMaterial);
}

// Nothing here checks that the object is a K3DMaterial; the loops over the table test each ItemAt
// result for null before using it.
int K3DMaterialLibrary::AttachMaterial(const wchar_t *pwszName, KObject *pObject)
{
    return m_tableMaterial.StoreReference(pwszName, pObject);
}

// Takes the entries only; unlike CopyFrom it leaves the parent as it was.
int K3DMaterialLibrary::AddMaterialsFrom(const K3DMaterialLibrary &library)
{
    return m_tableMaterial.AddEntriesFrom(library.m_tableMaterial);
}

// The table's own result is dropped, so the answer is 0 whether or not the name was present.
int K3DMaterialLibrary::RemoveMaterial(const wchar_t *pwszName)
{
    m_tableMaterial.RemoveName(pwszName);
    return 0;
}

int K3DMaterialLibrary::RemoveAllMaterials()
{
    m_tableMaterial.RemoveAll();
    return 0;
}

// The entry is found by pointer, not by name. A material stored under two names has only the first
// of them in table order changed.
int K3DMaterialLibrary::RenameMaterial(K3DMaterial *pMaterial, const wchar_t *pwszName)
{
    const int index = IndexOfMaterial(pMaterial);
    return index >= 0 ? m_tableMaterial.RenameAt((uint32_t)index, pwszName) : 1;
}

int K3DMaterialLibrary::IndexOfMaterial(const K3DMaterial *pMaterial) const
{
    // ItemAt can give null for an entry, so a null argument would otherwise match such an entry
    // and return its index.
    if (pMaterial == nullptr)
        return -1;
    for (uint32_t i = 0; i < m_tableMaterial.GetLength(); ++i)
        if (m_tableMaterial.ItemAt<K3DMaterial>(i) == pMaterial)
            return (int)i;
    return -1;
}

const wchar_t *K3DMaterialLibrary::GetMaterialName(int index) const
{
    // The sign is tested before the cast because -1 would turn into 4294967295. An index past the
    // end is left for the table to answer.
    return index >= 0 ? m_tableMaterial.NameAt((uint32_t)index) : nullptr;
}

K3DMaterial *K3DMaterialLibrary::GetMaterialAt(int index) const
{
    return index >= 0 ? m_tableMaterial.ItemAt<K3DMaterial>((uint32_t)index) : nullptr;
}

int K3DMaterialLibrary::MakeUniqueName(KSystem::KString &strName) const
{
    return m_tableMaterial.MakeUniqueName(strName);
}

// Lookups -------------------------------------------------------------------

K3DMaterial *K3DMaterialLibrary::GetMaterial(const wchar_t *pwszName)
{
    Chain chain;
    return FindMaterial(pwszName, chain);
}

// Depth-first search in which the first hit wins. The own table and the parent are asked for the
// whole text, '#' included, so an own entry literally named "lib#mat" is found before a material
// "mat" in a linked library "lib".
K3DMaterial *K3DMaterialLibrary::FindMaterial(const wchar_t *pwszName, Chain &chain)
{
    K3DLibraryChainStep step(chain, this);
    if (!step.Entered())
        return nullptr;
    const int index = m_tableMaterial.FindIndex(pwszName);
    // An entry that has the name but yields no material does not end the search; it goes on to the
    // parent and the linked libraries.
    if (index >= 0)
        if (K3DMaterial *pMaterial = m_tableMaterial.ItemAt<K3DMaterial>((uint32_t)index))
            return pMaterial;
    if (K3DMaterialLibrary *pParent = GetParentLibrary())
        if (K3DMaterial *pMaterial = pParent->FindMaterial(pwszName, chain))
            return pMaterial;

    // For "lib#mat" the first pass asks only linked libraries named "lib", and asks them for
    // "mat". If that fails, the second pass asks every linked library for the full "lib#mat",
    // which lets a library further down the links resolve the prefix itself.
    const K3DLibraryName name(pwszName);
    const uint32_t nLinked = m_arrayLinked.GetLength();
    for (uint32_t i = 0; i < nLinked; ++i)
    {
        K3DMaterialLibrary *pLinked = m_arrayLinked.GetAt(i);
        if (pLinked == nullptr || !name.Selects(pLinked->m_strLibraryName))
            continue;
        if (K3DMaterial *pMaterial = pLinked->FindMaterial(name.m_pwszRest, chain))
            return pMaterial;
    }
    // Without a '#' the rest is the whole name: asking again would repeat
    // the walk above.
    if (!name.HasHash())
        return nullptr;
    for (uint32_t i = 0; i < nLinked; ++i)
        if (K3DMaterialLibrary *pLinked = m_arrayLinked.GetAt(i))
            if (K3DMaterial *pMaterial = pLinked->FindMaterial(name.m_pwszText, chain))
                return pMaterial;
    return nullptr;
}

const wchar_t *K3DMaterialLibrary::GetNameOfMaterial(const K3DMaterial *pMaterial)
{
    Chain chain;
    return FindNameOf(pMaterial, chain);
}

// Gives the name exactly as the table holding the material has it, without a library prefix: a
// material kept as "mat" in the linked library "lib" gives "mat", not "lib#mat". Looking that name
// up again from here can therefore reach a different material that is also called "mat" and comes
// earlier in the search.
const wchar_t *K3DMaterialLibrary::FindNameOf(const K3DMaterial *pMaterial, Chain &chain)
{
    K3DLibraryChainStep step(chain, this);
    if (!step.Entered() || pMaterial == nullptr)
        return nullptr;
    const int index = IndexOfMaterial(pMaterial);
    if (index >= 0)
        return m_tableMaterial.NameAt((uint32_t)index);
    if (K3DMaterialLibrary *pParent = GetParentLibrary())
        if (const wchar_t *pwszName = pParent->FindNameOf(pMaterial, chain))
            return pwszName;
    for (uint32_t i = 0; i < m_arrayLinked.GetLength(); ++i)
        if (K3DMaterialLibrary *pLinked = m_arrayLinked.GetAt(i))
            if (const wchar_t *pwszName = pLinked->FindNameOf(pMaterial, chain))
                return pwszName;
    return nullptr;
}

// Textures --------------------------------------------------------------------

void K3DMaterialLibrary::SetTextureLibrary(K3DTextureLibrary *pLibrary)
{
    m_refTextureLibrary = pLibrary;
}

K3DTextureLibrary *K3DMaterialLibrary::GetTextureLibrary() const
{
    return m_refTextureLibrary.Get();
}

void K3DMaterialLibrary::ResolveTextures(K3DTextureLibraryReferencer *pReferencer)
{
    Chain chain;
    ResolveWithin(pReferencer, chain);
}

// Goes down through linked libraries only; the parent's materials are not bound from here.
void K3DMaterialLibrary::ResolveWithin(K3DTextureLibraryReferencer *pReferencer, Chain &chain)
{
    K3DLibraryChainStep step(chain, this);
    if (!step.Entered())
        return;
    // Tested separately in each library: one with its own texture library leaves its materials
    // alone, yet still passes the referencer on to the libraries it links.
    if (GetTextureLibrary() == nullptr && pReferencer != nullptr)
        for (uint32_t i = 0; i < m_tableMaterial.GetLength(); ++i)
            if (K3DMaterial *pMaterial = m_tableMaterial.ItemAt<K3DMaterial>(i))
                pMaterial->ResolveTextures(pReferencer);
    for (uint32_t i = 0; i < m_arrayLinked.GetLength(); ++i)
        if (K3DMaterialLibrary *pLinked = m_arrayLinked.GetAt(i))
            pLinked->ResolveWithin(pReferencer, chain);
}

// Counts a slot of any texture type on either side, so it can be true for an image whose usage
// flags are 0.
bool K3DMaterialLibrary::IsTextureUsed(const KGLImageObject *pImage) const
{
    if (pImage == nullptr)
        return false;
    for (uint32_t i = 0; i < m_tableMaterial.GetLength(); ++i)
        if (const K3DMaterial *pMaterial = m_tableMaterial.ItemAt<K3DMaterial>(i))
            if (pMaterial->FindTextureImage(pImage) >= 0 || pMaterial->FindBackTextureImage(pImage) >= 0)
                return true;
    return false;
}

namespace {

// The flag a slot of the type holding the image needs: only the types of
// the diffusion, normal, luminous, environment and alpha textures count.
uint64_t UsageFlagOf(int32_t type)
{
    switch (type)
    {
    case textureDiffusion:
    case textureNormal:
    case textureLuminous:
    case textureEnvironment:
    case textureAlpha:
        return K3DMaterial::ShadingFlagOfTextureType(type);
    // Sub, height, specular and global AO slots end here. An image held only by a height slot
    // (type 6) therefore gives 0 although a material uses it.
    default:
        return 0;
    }
}

} // namespace

uint64_t K3DMaterialLibrary::GetTextureUsageFlags(const KGLImageObject *pImage) const
{
    uint64_t flags = 0;
    // Null would compare equal to every slot without an image and collect flags for those.
    if (pImage == nullptr)
        return 0;
    for (uint32_t i = 0; i < m_tableMaterial.GetLength(); ++i)
    {
        const K3DMaterial *pMaterial = m_tableMaterial.ItemAt<K3DMaterial>(i);
        if (pMaterial == nullptr)
            continue;
        // Both sides are tested for each slot and their flags combined, so an image that is
        // diffusion in front and luminous behind yields both flags. Back slots count even while
        // the material's back attribute is disabled.
        for (int slot = 0; slot < (int)textureMaxCount; ++slot)
        {
            if (pMaterial->GetTexture(slot) == pImage)
                flags |= UsageFlagOf(pMaterial->GetTextureType(slot));
            if (pMaterial->GetBackTexture(slot) == pImage)
                flags |= UsageFlagOf(pMaterial->GetBackTextureType(slot));
        }
    }
    return flags;
}

// Parent, linked libraries and name -------------------------------------------

void K3DMaterialLibrary::SetParentLibrary(K3DMaterialLibrary *pLibrary)
{
    m_refParent = pLibrary;
}

K3DMaterialLibrary *K3DMaterialLibrary::GetParentLibrary() const
{
    return m_refParent.Get();
}

int K3DMaterialLibrary::AddLinkedLibrary(KObject *pLibrary)
{
    return m_arrayLinked.LinkLibrary(pLibrary);
}

K3DMaterialLibrary *K3DMaterialLibrary::GetLinkedLibraryAt(int index) const
{
    return m_arrayLinked.GetLibraryAt(index);
}

void K3DMaterialLibrary::DetachLinkedLibraryAt(int index)
{
    if (index >= 0)
        m_arrayLinked.RemoveAt((uint32_t)index, 1);
}

// When the search gives a negative index, DetachLinkedLibraryAt ignores it, so detaching a library
// that is not linked changes nothing.
void K3DMaterialLibrary::DetachLinkedLibrary(K3DMaterialLibrary *pLibrary)
{
    if (pLibrary != nullptr)
        DetachLinkedLibraryAt(m_arrayLinked.FindLibrary(pLibrary));
}

void K3DMaterialLibrary::ClearLinkedLibraries()
{
    m_arrayLinked.ClearLinkedLibraries();
}

void K3DMaterialLibrary::SetLibraryName(const wchar_t *pwszName)
{
    m_strLibraryName = pwszName;
}

// XML -------------------------------------------------------------------------

int K3DMaterialLibrary::ReadXMLFile(const wchar_t *pwszPath, K3DTextureLibraryReferencer *pReferencer)
{
    KXMLDocument document;
    // The document traces what its reader reports; a document read with
    // errors is not taken in part.
    if (document.LoadFile(pwszPath, &document) != 0)
        return 1;
    KXMLDocument *pMaterials = document.GetChild(L"materials");
    if (pMaterials == nullptr)
        return 1;
    return ReadXML(pMaterials, pReferencer);
}

// A null element counts as nothing to read and gives 0, whereas WriteXML answers 1 for null.
// Skipped children do not show in the result either, so 0 does not mean that every child became a
// material.
int K3DMaterialLibrary::ReadXML(KXMLDocument *pElement, K3DTextureLibraryReferencer *pReferencer)
{
    if (pElement == nullptr)
        return 0;
    for (uint32_t i = 0; i < pElement->GetChildCount(); ++i)
    {
        KXMLDocument *pChild = pElement->GetChildAt(i);
        if (pChild == nullptr || pChild->GetNodeType() != KXMLDocument::nodeElement ||
            !(pChild->GetTag() == L"material"))
            continue;
        // The table keys on the terminated text: an id that starts with a
        // NUL character would store a material under the empty name.
        const KSystem::KString strID = pChild->GetAttrString(L"id");
        if (strID.GetLength() == 0 || strID.GetBuffer()[0] == 0)
            continue;
        K3DMaterial *pMaterial = new K3DMaterial();
        if (pMaterial == nullptr)
            continue;
        // A result other than 0 means the table did not take the material, so it still belongs to
        // this loop and must be deleted. After 0 the table owns it and the pointer is only
        // borrowed for the reading below.
        if (SetMaterial(strID.GetBuffer(), pMaterial) != 0)
        {
            delete pMaterial;
            continue;
        }
        // Errors inside one material are traced by its reader and leave
        // what was read; the following materials are still read.
        pMaterial->ReadXML(pChild, pReferencer);
    }
    return 0;
}

int K3DMaterialLibrary::WriteXMLFile(const wchar_t *pwszPath, K3DTextureLibraryReferencer *pReferencer) const
{
    KXMLDocument document;
    KXMLDocument *pMaterials = document.GetOrAddElement(L"materials");
    // The file is written only after the whole tree has been built, so a failure in WriteXML
    // leaves the path untouched.
    if (pMaterials == nullptr || WriteXML(pMaterials, pReferencer) != 0)
        return 1;
    return document.SaveFile(pwszPath);
}

// A failure to create or add a child stops the walk with 1 and leaves the children added so far in
// the element. The result of writing a single material is not looked at.
int K3DMaterialLibrary::WriteXML(KXMLDocument *pElement, K3DTextureLibraryReferencer *pReferencer) const
{
    if (pElement == nullptr)
        return 1;
    for (uint32_t i = 0; i < m_tableMaterial.GetLength(); ++i)
    {
        const K3DMaterial *pMaterial = m_tableMaterial.ItemAt<K3DMaterial>(i);
        // An entry without a material is left out, so the element can end up with fewer children
        // than the table has entries.
        if (pMaterial == nullptr)
            continue;
        KXMLDocument *pChild = pElement->CreateNode();
        if (pChild == nullptr)
            return 1;
        pChild->SetTag(L"material");
        if (pElement->AddChildNode(pChild) < 0)
            return 1;
        pChild->SetAttribute(L"id", m_tableMaterial.NameAt(i));
        pMaterial->WriteXML(pChild, pReferencer);
    }
    return 0;
}

} // namespace KovaraGL
