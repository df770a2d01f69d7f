// The material family: MaterialObject, a VM object that is itself a 3D
// material, its factory and the 11 material natives.
//
// A material holds its texture images as plain pointers.  So that a script
// deleting an image still set as a texture leaves no dangling pointer, each
// of the ten slots that holds an image object listens to that image's
// release server: when the image is released or deleted the slot is emptied
// under the material's lock and the material is marked modified.  Images
// that are no image objects (those the engine loaded itself) are untouched.
//
// A surface attribute crosses VM memory as 128 bytes: the 31 words of the
// record, little-endian, and 4 bytes neither read nor written.
#pragma once

#include "common/kovara/ksys_dependent_notification.h"
#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"
#include "threed/model/k3d_material.h"

namespace NXSKovara2 {

class NSL_EXPORT MaterialObject : public Object, public KovaraGL::K3DMaterial
{
    NSL_DECLARE_RUNTIME_CLASS(MaterialObject)

public:
    MaterialObject();
    ~MaterialObject() override;
    MaterialObject(const MaterialObject &) = delete;
    MaterialObject &operator=(const MaterialObject &) = delete;

    const wchar_t *GetVMClassName() override;

    // Stores the slot (the back slots with bBack) as the material's own
    // setter does, with no name, and listens to the image when it is an
    // image object.  Indexes outside 0 to 4 change nothing.
    void SetListenedTexture(bool bBack, KovaraGL::KGLImageObject *pImage, int index, uint32_t flags, float apply,
                            float param);

private:
    // One slot's listener on the release server of the image it holds.
    class SlotListener : public KSystem::KDependentNotification
    {
    public:
        SlotListener() : m_pOwner(nullptr), m_pImage(nullptr), m_nIndex(0), m_bBack(false) {}
        void NotifyRelease(KSystem::KDependentNotificationServer *pServer) override;

        MaterialObject *m_pOwner;
        KovaraGL::KGLImageObject *m_pImage;
        int m_nIndex;
        bool m_bBack;
    };

    // Empties the slot when it still holds the image.
    void OnImageReleased(bool bBack, int index, KovaraGL::KGLImageObject *pImage);

    SlotListener m_listeners[2][KovaraGL::textureMaxCount];
};

} // namespace NXSKovara2

#define NXS_MATERIAL_NATIVE(name)                                                                                      \
    NSL_API const wchar_t *nxs_nakedcall_KovaraGL_Material_##name(NXSKovara2Processor::Context *pContext,              \
                                                                  void *pArguments);
NXS_MATERIAL_NATIVE(EnableBackSurfaceAttribute)
NXS_MATERIAL_NATIVE(GetBackSurfaceAttribute)
NXS_MATERIAL_NATIVE(GetBackTexture)
NXS_MATERIAL_NATIVE(GetSurfaceAttribute)
NXS_MATERIAL_NATIVE(GetTexture)
NXS_MATERIAL_NATIVE(IsEnabledBackSurfaceAttribute)
NXS_MATERIAL_NATIVE(SetBackSurfaceAttribute)
NXS_MATERIAL_NATIVE(SetBackTexture)
NXS_MATERIAL_NATIVE(SetSubTextureZ)
NXS_MATERIAL_NATIVE(SetSurfaceAttribute)
NXS_MATERIAL_NATIVE(SetTexture)
#undef NXS_MATERIAL_NATIVE
NSL_API NXSKovara2::Object *nxs_new_object_KovaraGL_Material(NXSKovara2Processor::Context *pContext, int nClassIndex);
