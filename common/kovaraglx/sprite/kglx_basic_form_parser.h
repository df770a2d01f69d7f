// KovaraGL::KGLBasicFormParser: the reader of basic-form descriptions and
// the resource producer of the forms it builds, with its image sets.
//
// An image set is an ordered list of frames, each with a resource id (null
// where the description named no known resource), an image (null where
// missing) and a name (empty where the frame has none).  Image selectors,
// buttons, track bars and stretch frames pick their images from a set by
// index or by frame name; names are found through a sorted index.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_name_indexed_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_resource_producer.h"

#include <cstdint>

namespace KovaraGL {

class KGLImageObject;

class NSL_EXPORT KGLBasicFormParser : public KGLResourceProducer
{
    NSL_DECLARE_RUNTIME_CLASS(KGLBasicFormParser)

public:
    class ImageSet;

    KGLBasicFormParser();
    virtual ~KGLBasicFormParser();
    KGLBasicFormParser(const KGLBasicFormParser &) = delete;
    KGLBasicFormParser &operator=(const KGLBasicFormParser &) = delete;

    // The parser holds no resources of its own: null.
    KSystem::KObject *GetResource(const wchar_t *pwszName) override;
};

class NSL_EXPORT KGLBasicFormParser::ImageSet
{
public:
    ImageSet();
    ~ImageSet();
    ImageSet(const ImageSet &) = delete;
    ImageSet &operator=(const ImageSet &) = delete;

    // Sets live on the engine's default heap.
    static void *operator new(size_t nSize) noexcept;
    static void operator delete(void *pBlock) noexcept;

    uint32_t GetDuration() const { return m_nDuration; }
    void SetDuration(uint32_t nDuration) { m_nDuration = nDuration; }

    // Appends a frame (the image is not owned; null id, image or name are
    // allowed).  Its index, or -1 when memory ran out (nothing appended).
    int AddFrame(const wchar_t *pwszResourceId, KGLImageObject *pImage, const wchar_t *pwszFrameName);
    uint32_t GetFrameCount() const { return m_arrayNames.GetLength(); }
    uint32_t GetImageCount() const { return m_arrayImages.GetLength(); }
    // Null when the index is not below the count.
    KGLImageObject *GetImage(uint32_t index) const { return m_arrayImages.GetAt(index); }
    const wchar_t *GetResourceId(uint32_t index) const;
    const wchar_t *GetFrameName(uint32_t index) const;
    // The index of the first frame of that name, or -1.
    int FindFrame(const wchar_t *pwszName);

private:
    // A frame's name with the frame's index, so that a look-up by name
    // answers the index.
    struct FrameName
    {
        KSystem::KString m_strName;
        uint32_t m_nIndex;

        static void *operator new(size_t nSize) noexcept;
        static void operator delete(void *pBlock) noexcept;
    };
    struct NameOfFrame
    {
        static const wchar_t *Get(const FrameName *pName) { return pName->m_strName.GetBuffer(); }
    };

    uint32_t m_nDuration;
    KSystem::KObjectArray<KSystem::KString> m_arrayIds;
    KSystem::KPointerArray<KGLImageObject> m_arrayImages;
    KSystem::KNameIndexedArray<FrameName, NameOfFrame> m_arrayNames;
};

} // namespace KovaraGL
