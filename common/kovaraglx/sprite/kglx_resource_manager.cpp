/*
 * Files objects under names in one owning table, m_resources, which every method works on. Both
 * typed look-ups go through the virtual GetResource, so overriding it changes their results too.
 * Callers get borrowed pointers, good only until the entry is replaced, removed or swept by
 * CleanupResource.
 */
#include "common/kovaraglx/sprite/kglx_resource_manager.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_audio_player.h"

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLResourceManager, KovaraGL::KGLObject, KovaraGL::KGLResourceProducer)

KGLResourceManager::KGLResourceManager() {}

KGLResourceManager::~KGLResourceManager()
{
    m_resources.RemoveAll();
}

NSLObject *KGLResourceManager::CreateObject()
{
    // The object face is the one the factory map hands out.
    return static_cast<KGLObject *>(new KGLResourceManager);
}

int KGLResourceManager::AddResource(const wchar_t *pwszName, KSystem::KObject *pObject)
{
    if (m_resources.SetAs(pwszName, pObject) < 0)
        delete pObject;
    return 0;
}

int KGLResourceManager::RemoveResource(const wchar_t *pwszName)
{
    const int index = m_resources.FindIndex(pwszName);
    // A negative index means the name is absent; it must be caught before the cast makes it a huge
    // unsigned one.
    if (index >= 0)
        m_resources.RemoveAt((uint32_t)index, 1);
    return 0;
}

void KGLResourceManager::RemoveAllResources()
{
    m_resources.RemoveAll();
}

void KGLResourceManager::CleanupResource()
{
    // Going down keeps the indexes still to visit valid when an entry is removed: with three
    // entries i runs 2, 1, 0, and an empty table ends at once.
    for (uint32_t i = m_resources.GetLength(); i-- > 0;)
    {
        KSystem::KObject *pObject = m_resources.GetAt(i)->m_value;
        if (pObject != nullptr && !pObject->HasReferences())
            m_resources.RemoveAt(i, 1);
    }
}

KGLImageObject *KGLResourceManager::GetImage(const wchar_t *pwszName)
{
    return KSystem::TypedCast<KGLImageObject>(GetResource(pwszName));
}

KGLAudioPlayer *KGLResourceManager::GetSound(const wchar_t *pwszName)
{
    return KSystem::TypedCast<KGLAudioPlayer>(GetResource(pwszName));
}

KSystem::KObject *KGLResourceManager::GetResource(const wchar_t *pwszName)
{
    return m_resources.GetAs(pwszName);
}

const wchar_t *KGLResourceManager::GetResourceNameAt(uint32_t index) const
{
    return index < m_resources.GetLength() ? m_resources.GetAt(index)->m_key.GetBuffer() : nullptr;
}

} // namespace KovaraGL
