// The native class Image: script objects holding an engine image
// (KovaraGL::KGLImageObject), its constants, its nested structures
// Image.BufferInfo and Image.BuildAtlasParam, its members (frames, locking,
// creation, loading and saving, atlases and the buffer operations), and the
// routines through which other classes hand images to scripts, owned or
// not, and read them back.
#pragma once

#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/classlib/vn_structure_classes.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_virtual_machine.h"

#include <vector>

namespace KovaraGL {
class KGLImageObject;
} // namespace KovaraGL

namespace Velnor {

class NSL_EXPORT VNImageClass : public RGenericNativeObjectClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNImageClass)

public:
    // format, depth, width, height, ptOrigin (Point), colorClip, pitchPixel,
    // pitchLine, reserved: 40 bytes, the engine's image information.
    class NSL_EXPORT BufferInfoClass : public VNFieldStructureClass
    {
        NSL_DECLARE_RUNTIME_CLASS(BufferInfoClass)

    public:
        explicit BufferInfoClass(VNClass *pMetaclass);
        virtual ~BufferInfoClass();
    };

    // nFlags, nMargin, sizeAtlasMin, sizeAtlasMax (Size): 24 bytes, the
    // engine's atlas parameters.
    class NSL_EXPORT BuildAtlasParamClass : public VNFieldStructureClass
    {
        NSL_DECLARE_RUNTIME_CLASS(BuildAtlasParamClass)

    public:
        explicit BuildAtlasParamClass(VNClass *pMetaclass);
        virtual ~BuildAtlasParamClass();
    };

    // The script object of the class (and of classes based on it): it keeps
    // the buffers lockBuffer laid over the engine's pixels and empties them
    // before the pixels go (unlock, release, a new lock, its own end), so a
    // pointer kept too long meets an empty buffer instead of freed memory.
    class NSL_EXPORT ImageObject : public VNNativeObject
    {
        NSL_DECLARE_RUNTIME_CLASS(ImageObject)

    public:
        ImageObject(KSystem::KObject *pObject, VNClass *pClass);
        ImageObject(const ImageObject &source);
        // The views emptied and the lock they stood for given back first.
        virtual ~ImageObject();
        ImageObject &operator=(const ImageObject &) = delete;

        void ResetForReuse(VNContext *pContext) override;
        VNObject *Clone(VNContext *pContext) override;
        VNObject *CloneDeep(VNContext *pContext) override;

        // The lock flags of the views kept (0: none).
        int m_nLockFlags = 0;
    };

    explicit VNImageClass(VNClass *pMetaclass);
    virtual ~VNImageClass();

    // The template, the nested structures, the constants, then the members.
    void DefineMembers(VNContext *pContext) override;
    // Any engine image.
    bool IsNativeOfClass(NSLObject *pObject) override;

    // A new script Image owning the image through a new smart holder; null
    // for a null image or when no script object can be made (the image,
    // handed over, is then deleted).
    static VNObject *NewImageObject(VNContext *pContext, KovaraGL::KGLImageObject *pImage);
    // A new script Image referring to an image that another engine object
    // keeps; null for a null image.
    static VNObject *NewImageReference(VNContext *pContext, KovaraGL::KGLImageObject *pImage);
    // The same two over a class found by another name (a class based on
    // Image), so that its objects keep their views as Image's do.
    static VNObject *WrapImage(VNContext *pContext, const wchar_t *pwszClassName, KSystem::KObject *pImage,
                               bool bOwned);
    // The engine image a script value holds (an owning holder unwrapped), or
    // null; raises nothing.
    static KovaraGL::KGLImageObject *GetImageObject(VNObject *pValue);
    // The images of a script array ("Image[]" parameters) in array order;
    // elements that hold no image are skipped.
    static void CollectImages(VNContext *pContext, VNObject *pArray, std::vector<KovaraGL::KGLImageObject *> &images);
    // Empties every view of pixels this (a native object) keeps and lets go
    // of them; the lock flags they stood for (0 when none was kept).
    static int DetachBufferViews(VNObject *pThis);
};

VNClass *MakeImageClass(VNVirtualMachine *pMachine, VNClass *pMetaclass);

} // namespace Velnor
