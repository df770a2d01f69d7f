// The resource manager: a name-sorted table of objects (images, sounds and
// whatever else its user files there) that it owns, with typed look-ups.
// It is a serialisable object and, as its second face, a resource
// producer, so forms and skins look names up in it like in any producer.
//
// The two faces are two KSystem::KObject sub-objects: a reference or a kind
// test goes to the face it is given, and a cast from either face reaches the
// other through the class record.  A saved manager holds no resources.
//
// Names compare ordinally over UTF-16 code units, so case matters; a name
// occurs once, and an entry may hold a null object.  The manager takes no
// lock (the skin manager wraps the table operations in its own).
#pragma once

#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovaragl/kgl_object.h"
#include "common/kovaragl/kgl_resource_producer.h"

namespace KovaraGL {

class KGLAudioPlayer;
class KGLImageObject;

class NSL_EXPORT KGLResourceManager : public KGLObject, public KGLResourceProducer
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLResourceManager)

public:
    KGLResourceManager();
    // Deletes every object of the table.
    virtual ~KGLResourceManager();
    KGLResourceManager(const KGLResourceManager &) = delete;
    KGLResourceManager &operator=(const KGLResourceManager &) = delete;

    // Stores the object under the name, taking it over: an object held so
    // far under the name is deleted (the very object already held stays).
    // Always 0; an entry that cannot be made for want of memory deletes
    // the object, since the caller gave it away.
    virtual int AddResource(const wchar_t *pwszName, KSystem::KObject *pObject);
    // Deletes the entry and its object; an absent name changes nothing.
    // Always 0.
    virtual int RemoveResource(const wchar_t *pwszName);
    virtual void RemoveAllResources();
    // Deletes, from the last entry to the first, every object no reference
    // points at; null entries stay.
    virtual void CleanupResource();
    // The entry's object as an image or a sound player; null when the name
    // is absent or the object is of another kind.
    virtual KGLImageObject *GetImage(const wchar_t *pwszName);
    virtual KGLAudioPlayer *GetSound(const wchar_t *pwszName);

    // Producer face: the entry's object, whatever its kind.
    KSystem::KObject *GetResource(const wchar_t *pwszName) override;

    // Entries in name order (for tests and tools).
    uint32_t GetResourceCount() const { return m_resources.GetLength(); }
    const wchar_t *GetResourceNameAt(uint32_t index) const;

    static NSLObject *CreateObject();

protected:
    KSystem::KStrSortObjectArray<KSystem::KObject> m_resources;
};

} // namespace KovaraGL
