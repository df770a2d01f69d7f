// What the composer's resource procedures share: the option element read
// and written through a controller's parameter table, the size rule every
// image procedure checks before it changes anything, the names offered for
// image references, and K3DRsrcImageReferenceList, the variable list of
// referenced image assets ("ref_count" and one "ref_image<i>" parameter
// per reference) of the atlas and 3D texture procedures, with the source
// collection the two run before they build.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_controller.h"

#include <cstdint>

namespace KSystem {
class KXMLDocument;
} // namespace KSystem

namespace KovaraGL {

class KGLImageObject;

// Statuses of Execute and CollectImages.
enum : int
{
    rsrcDone = 0,
    rsrcFailed = 1,
    rsrcPending = 5,
};

// The options element's children set the parameters they name.  0.
NSL_EXPORT int k3dReadProcedureOptions(K3DSceneComposer::ParameterProperty *pParameters,
                                       KSystem::KXMLDocument *pOptions);
// "proc_id" set to the type word, every child removed, then one child per
// stored parameter.  0 (1 without an element).
NSL_EXPORT int k3dWriteProcedureOptions(K3DSceneComposer::ParameterProperty *pParameters, const wchar_t *pwszTypeWord,
                                        KSystem::KXMLDocument *pOptions);
// The names of the composer's image assets (its imported documents' after
// its own); true, nothing appended without a composer.
NSL_EXPORT bool k3dEnumerateImageAssetNames(K3DSceneComposer *pComposer,
                                            KSystem::KObjectArray<KSystem::KString> &names);

// The size rule of every image a procedure makes: no side above the side
// limit and no more pixels over all frames than the pixel limit (16384 and
// 2^28, 1 GiB at 32 bits).  Sizes of 0 or below are refused too.
NSL_EXPORT bool k3dProcedureImageAllowed(int64_t nWidth, int64_t nHeight, int64_t nFrames);
NSL_EXPORT int32_t k3dGetProcedureImageSideLimit();
// Tests scale the limits down to keep their cases small; 0 restores a
// default.
NSL_EXPORT void k3dSetProcedureImageLimits(int32_t nMaxSide, uint64_t nMaxPixels);

// A new formatARGB 32-bit image, or null (size rule, memory).
NSL_EXPORT KGLImageObject *k3dCreateProcedureImage(int32_t nWidth, int32_t nHeight, uint64_t nFlags, uint32_t nFrames,
                                                   int64_t nTotalTime);

// One source image of a reference list: the image, its format before any
// normalisation, and its frames' buffers in frame order.
struct K3DRsrcSourceImage
{
    KGLImageObject *m_pImage;
    uint32_t m_nFormat;
    uint32_t m_nFirstBuffer;
    uint32_t m_nBufferCount;
};

// What the sources of a reference list give: the images in reference order,
// every frame buffer of them in order, and the buffers the referenced
// procedures' own sources hand on (to be re-pointed again).
struct NSL_EXPORT K3DRsrcSources
{
    KSystem::KArray<K3DRsrcSourceImage> m_images;
    KSystem::KPointerArray<KGLImageBuffer> m_buffers;
    KSystem::KPointerArray<KGLImageBuffer> m_nested;

    // Every image not in formatARGB or formatABGR turned into formatARGB
    // 32 bits, and the frame buffers taken again (normalising replaces
    // them).  1 when an image cannot be normalised.
    int NormalizeImages();
};

class NSL_EXPORT K3DRsrcImageReferenceList
{
public:
    enum : int32_t
    {
        maxReferences = 128,
    };

    // The first reference's parameter index; the table of the procedure
    // holds this many fixed parameters.
    explicit K3DRsrcImageReferenceList(int nFirstIndex);
    K3DRsrcImageReferenceList(const K3DRsrcImageReferenceList &) = delete;
    K3DRsrcImageReferenceList &operator=(const K3DRsrcImageReferenceList &) = delete;

    int GetFirstIndex() const { return m_nFirstIndex; }
    int32_t GetCount() const { return m_nCount; }
    static int32_t ClampCount(int32_t nCount);

    // The count clamped to 0 ... 128; the table cut back to the fixed
    // parameters (and the sequencers with it), then one text descriptor per
    // reference.  Value entries beyond the count stay for a later rise.
    void SetCount(int32_t nCount, KSystem::KArray<K3DSceneComposer::ParameterDesc> &descriptors,
                  KSystem::KObjectArray<K3DSceneComposer::Sequencer> &sequencers);

    // By parameter index: the value of a reference (null when never set or
    // below the first index), and its setting.
    const wchar_t *GetValue(int nIndex) const;
    void SetValue(int nIndex, const wchar_t *pwszText);
    // By reference number below the count: the asset name, null when empty.
    const wchar_t *GetReference(int32_t i) const;

    // Any reference below the count whose record is pending: 5, else 0.
    // Nothing is changed, so a pending procedure leaves every source as it
    // was.
    int CheckPending(K3DSceneComposer::ResourceAssets *pAssets) const;
    // The images behind the references, their frames' buffers and the
    // buffers of the referenced procedures (CollectImages); 5 while one is
    // pending.  Nothing is changed.
    int GatherSources(K3DSceneComposer::ResourceAssets *pAssets, K3DRsrcSources &sources) const;
    // The collection for an enclosing procedure: each reference's
    // procedure's buffers, then the frames of its image.
    int CollectImages(K3DSceneComposer::ResourceAssets *pAssets, KSystem::KPointerArray<KGLImageBuffer> &images) const;

private:
    int m_nFirstIndex;
    int32_t m_nCount;
    KSystem::KObjectArray<KSystem::KString> m_keys;
    KSystem::KObjectArray<KSystem::KString> m_captions;
    KSystem::KObjectArray<KSystem::KString> m_values;
};

// The frame buffers of an image in frame order, its selected frame kept.
NSL_EXPORT void k3dCollectFrameBuffers(KGLImageObject *pImage, KSystem::KPointerArray<KGLImageBuffer> &buffers);

} // namespace KovaraGL
