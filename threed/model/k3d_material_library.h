// Material libraries: named collections of materials, kept by model
// buffers, filled by the model loaders and exchanged as material-library XML
// (root element "materials" holding one "material" element per entry, its
// "id" the entry's name).
//
// A name resolves through the own table, then the parent library, then the
// linked libraries (a name "lib#mat" asks the linked library named "lib"
// for "mat", then every linked library for the whole name).  Every walk over
// parents and linked libraries carries the guard of k3d_library_chain.h, so
// loops and very deep chains answer as if the libraries were absent.
//
// Entries made by SetMaterial (all those ReadXML makes) own their materials
// through a holder; AttachMaterial stores a material owned elsewhere.  The
// library has no lock of its own: reference changes go through synchronised
// references, table and list changes are the owner's.
#pragma once

#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "threed/model/k3d_library_chain.h"
#include "threed/model/k3d_library_table.h"
#include "threed/model/k3d_linked_reference_list.h"

#include <cstdint>

namespace KSystem {
class KXMLDocument;
}

namespace KovaraGL {

class KGLImageObject;
class K3DMaterial;
class K3DTextureLibrary;
class K3DTextureLibraryReferencer;

class NSL_EXPORT K3DMaterialLibrary : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DMaterialLibrary)

public:
    K3DMaterialLibrary();
    // Shares the other's entries (new references to the same objects) and
    // its parent; the texture library, linked libraries and name are not
    // copied.
    K3DMaterialLibrary(const K3DMaterialLibrary &library);
    K3DMaterialLibrary &operator=(const K3DMaterialLibrary &) = delete;
    virtual ~K3DMaterialLibrary();

    // Every entry of the other stored here (replacing entries of the same
    // name) and its parent; texture library, links and name stay.
    void CopyFrom(const K3DMaterialLibrary &library);
    // Empties the table, releases the parent, deletes the linked references.
    int Clear();

    // Entries (0 unless stated).
    int SetMaterial(const wchar_t *pwszName, K3DMaterial *pMaterial);
    int AttachMaterial(const wchar_t *pwszName, KSystem::KObject *pObject);
    int AddMaterialsFrom(const K3DMaterialLibrary &library);
    int RemoveMaterial(const wchar_t *pwszName);
    int RemoveAllMaterials();
    // 1 when the material is not an own entry; the stored object stays.
    int RenameMaterial(K3DMaterial *pMaterial, const wchar_t *pwszName);
    // Own table only; -1 when absent.
    int IndexOfMaterial(const K3DMaterial *pMaterial) const;
    int GetMaterialCount() const { return (int)m_tableMaterial.GetLength(); }
    const wchar_t *GetMaterialName(int index) const;
    K3DMaterial *GetMaterialAt(int index) const;
    // The name in the own table, else the parent's answer, else each linked
    // library's; null when none knows the material.
    const wchar_t *GetNameOfMaterial(const K3DMaterial *pMaterial);
    // Own table, parent, then linked libraries; null when none has it.
    K3DMaterial *GetMaterial(const wchar_t *pwszName);
    // A name that is taken becomes the name followed by 1, 2, ... up to
    // 65535, the first that is free; 1 with the name unchanged when none is.
    int MakeUniqueName(KSystem::KString &strName) const;

    void SetTextureLibrary(K3DTextureLibrary *pLibrary);
    K3DTextureLibrary *GetTextureLibrary() const;
    // Binds the slot names of the own materials to the referencer's images
    // unless the library has a texture library of its own, and in every
    // case asks the linked libraries to do the same.  No modification
    // notice is sent.
    void ResolveTextures(K3DTextureLibraryReferencer *pReferencer);

    void SetParentLibrary(K3DMaterialLibrary *pLibrary);
    K3DMaterialLibrary *GetParentLibrary() const;
    // A library, or a KSystem::KSmartObject holding one: the index of the
    // element that already refers to it, or a new one appended (-1 when
    // memory ran out).
    int AddLinkedLibrary(KSystem::KObject *pLibrary);
    int GetLinkedLibraryCount() const { return (int)m_arrayLinked.GetLength(); }
    K3DMaterialLibrary *GetLinkedLibraryAt(int index) const;
    // Removes and deletes the reference (a holder whose last reference it
    // was deletes its library).
    void DetachLinkedLibraryAt(int index);
    void DetachLinkedLibrary(K3DMaterialLibrary *pLibrary);
    // Holders give their libraries up without deleting them; every
    // reference is deleted.
    void ClearLinkedLibraries();

    const KSystem::KString &GetLibraryName() const { return m_strLibraryName; }
    void SetLibraryName(const wchar_t *pwszName);

    // Own materials only.
    bool IsTextureUsed(const KGLImageObject *pImage) const;
    // The shading flags the slots holding the image need (types 0, 2, 3, 4
    // and 5 add theirs); 0 when the image is not used.
    uint64_t GetTextureUsageFlags(const KGLImageObject *pImage) const;

    // 1 when the file cannot be loaded or parsed, or the document's top
    // element is not "materials"; else ReadXML's result.
    int ReadXMLFile(const wchar_t *pwszPath, K3DTextureLibraryReferencer *pReferencer);
    // Stores a new default material for every "material" child with a
    // non-empty "id" before reading it (one read in part stays); 0.
    int ReadXML(KSystem::KXMLDocument *pElement, K3DTextureLibraryReferencer *pReferencer);
    // A new document with the root "materials", written to the path; the
    // writer's result.
    int WriteXMLFile(const wchar_t *pwszPath, K3DTextureLibraryReferencer *pReferencer) const;
    // One "material" child per own material, in table order; 0.
    int WriteXML(KSystem::KXMLDocument *pElement, K3DTextureLibraryReferencer *pReferencer) const;

protected:
    typedef K3DLibraryChain Chain;

    K3DMaterial *FindMaterial(const wchar_t *pwszName, Chain &chain);
    const wchar_t *FindNameOf(const K3DMaterial *pMaterial, Chain &chain);
    void ResolveWithin(K3DTextureLibraryReferencer *pReferencer, Chain &chain);

    K3DLibraryTable m_tableMaterial;
    KSystem::KSmartReference<K3DTextureLibrary> m_refTextureLibrary;
    KSystem::KSmartReference<K3DMaterialLibrary> m_refParent;
    K3DLinkedReferenceList<K3DMaterialLibrary> m_arrayLinked;
    KSystem::KString m_strLibraryName;
};

} // namespace KovaraGL
