// Texture libraries: named collections of texture images shared by
// materials, model buffers and loaders.
//
// Materials do not own their images; they name them, and a library resolves
// the names through its own table, then its parent library, then its linked
// libraries (a name "lib#tex" addresses the texture "tex" of the linked
// library named "lib").  The textures reachable through a library are also
// numbered (the global index): its own entries in name order, then the
// parent's numbering, then each linked library's in list order.
//
// Libraries can be linked into loops (a library linked to itself, parents
// that lead back): every walk carries the guard of k3d_library_chain.h, and
// a library already on the walk's chain, one more than MaxChainDepth deep,
// or one entered after the walk's first MaxWalkVisits, answers as if it
// were absent.
//
// A library has no lock of its own: reference changes go through
// synchronised references; table and list changes are the owner's.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_resource_producer.h"
#include "threed/model/k3d_library_chain.h"
#include "threed/model/k3d_library_table.h"
#include "threed/model/k3d_linked_reference_list.h"

#include <cstdint>

namespace KovaraGL {

class KGLImageObject;
class K3DRenderDevice;
class K3DTextureLibrary;

// The lookup face that materials and loaders use.
class NSL_EXPORT K3DTextureLibraryReferencer
{
    NSL_DECLARE_INTERFACE_CLASS(K3DTextureLibraryReferencer)

public:
    virtual ~K3DTextureLibraryReferencer() {}
    // The image of the name, or null; with fOwnOnly the own table alone.
    virtual KGLImageObject *GetTexture(const wchar_t *pwszName, bool fOwnOnly) = 0;
    // The image's global index, or -1.
    virtual int IndexOfTexture(KGLImageObject *pImage) = 0;
    // The number of textures reachable by global index.
    virtual int GetTextureCount() = 0;
    // The name at the global index, or null.
    virtual const wchar_t *GetTextureName(int index) = 0;
    // The image at the global index, or null.
    virtual KGLImageObject *GetTextureAt(int index) = 0;
};

class NSL_EXPORT K3DTextureLibrary : public KGLResourceProducer, public K3DTextureLibraryReferencer
{
    NSL_DECLARE_RUNTIME_CLASS(K3DTextureLibrary)

public:
    // The deepest chain of parent and linked libraries a walk enters, and
    // the most libraries one walk enters in all.
    enum : uint32_t
    {
        MaxChainDepth = K3DLibraryChain::MaxChainDepth,
        MaxWalkVisits = K3DLibraryChain::MaxWalkVisits,
    };

    K3DTextureLibrary();
    // Shares the other's images (new references to the same objects), its
    // parent and its linked libraries; the library name is not copied.
    K3DTextureLibrary(const K3DTextureLibrary &library);
    K3DTextureLibrary &operator=(const K3DTextureLibrary &) = delete;
    virtual ~K3DTextureLibrary();

    // GetTexture (name, false).
    KSystem::KObject *GetResource(const wchar_t *pwszName) override;
    // The name of the image's global index, or null.
    virtual const wchar_t *GetResourceName(KGLImageObject *pImage);

    KGLImageObject *GetTexture(const wchar_t *pwszName, bool fOwnOnly) override;
    int IndexOfTexture(KGLImageObject *pImage) override;
    int GetTextureCount() override;
    const wchar_t *GetTextureName(int index) override;
    KGLImageObject *GetTextureAt(int index) override;

    // Every entry of the other's table stored here (replacing entries of the
    // same name), its parent, and new references to its linked libraries in
    // place of this one's.
    void CopyFrom(const K3DTextureLibrary &library);

    // Entries (0 unless stated).  SetTexture wraps the image in a holder, so
    // the library owns it; AttachTexture stores a reference to an object
    // someone else owns.  Either replaces an entry of the same name.
    int SetTexture(const wchar_t *pwszName, KGLImageObject *pImage);
    int AttachTexture(const wchar_t *pwszName, KSystem::KObject *pObject);
    int AddTexturesFrom(const K3DTextureLibrary &library);
    int RemoveTexture(const wchar_t *pwszName);
    int RemoveAllTextures();
    // Gives the own entry of the image the new name, keeping the stored
    // object (a holder stays the holder); 1 when the image is not an own
    // entry.
    int RenameTexture(KGLImageObject *pImage, const wchar_t *pwszName);
    // A name that is taken becomes the name followed by 1, 2, 3, ... up to
    // 65535, the first that is free; 1 with the name unchanged when none is.
    int MakeUniqueName(KSystem::KString &strName);
    // Empties the table, releases the parent, deletes the linked references.
    int Clear();
    // Own entries, in name order.
    uint32_t GetOwnTextureCount() const { return m_tableTexture.GetLength(); }

    const KSystem::KString &GetLibraryName() const { return m_strLibraryName; }
    void SetLibraryName(const wchar_t *pwszName);

    void SetParentLibrary(K3DTextureLibrary *pLibrary);
    K3DTextureLibrary *GetParentLibrary() const;

    // A library, or a KSystem::KSmartObject that holds one: the index of an
    // existing reference to it, or a new reference appended; -1 when memory
    // runs out.
    int AddLinkedLibrary(KSystem::KObject *pLibrary);
    int GetLinkedLibraryCount() const;
    K3DTextureLibrary *GetLinkedLibrary(int index) const;
    // Removes the reference and hands the library to the caller; a holder
    // gives its object up first, and an object so given up that is not a
    // texture library is deleted.  Null out of range.
    K3DTextureLibrary *DetachLinkedLibrary(int index);
    K3DTextureLibrary *DetachLinkedLibrary(K3DTextureLibrary *pLibrary);
    // Every holder gives its object up without deleting it; the references
    // are deleted.
    void ClearLinkedLibraries();

    // Over every reachable image (null ones skipped); each returns 0.
    int CommitDeviceTextures(K3DRenderDevice *pDevice, int64_t msecTimeout);
    int ReleaseDeviceTextures();
    int CompressTextures();

protected:
    typedef K3DLibraryChain Chain;

    KGLImageObject *FindTexture(const wchar_t *pwszName, bool fOwnOnly, Chain &chain);
    int FindIndex(KGLImageObject *pImage, Chain &chain);
    int CountTextures(Chain &chain);
    // The library and own index of a global index; null beyond them all.
    K3DTextureLibrary *EntryAt(int index, int *pOwnIndex, Chain &chain);
    // Calls the function with every reachable image in global order.
    void VisitImages(void (*pfnVisit)(KGLImageObject *, void *), void *pContext, Chain &chain);

    // The image of an own entry (through a holder), or null.
    KGLImageObject *ImageAt(uint32_t index) const;

    K3DLibraryTable m_tableTexture;
    KSystem::KSmartReference<K3DTextureLibrary> m_refParent;
    K3DLinkedReferenceList<K3DTextureLibrary> m_arrayLinked;
    KSystem::KString m_strLibraryName;
};

} // namespace KovaraGL
