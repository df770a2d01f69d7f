// The previous generation's animation in memory: NGLAnimation is an image
// object holding a list of frame images, the frame sequence they are shown
// in, a total time, a hot spot, a resolution and the name of a reference
// file whose pixels the frames are added to.  Its current image is one of
// the frames.  It loads QDI animations through NGL_QDIAnimation and saves
// them through QDIAnimationWriter; the media loader fills the same fields
// from other formats.
#pragma once

#include "base/ngen_string.h"
#include "base/nptr_array.h"
#include "legacy/image/ngl_image.h"
#include "legacy/image/qorda_encoder.h"

#include <cstdint>

class NSL_EXPORT NGLAnimation : public NGLImage
{
    NSL_DECLARE_RUNTIME_CLASS(NGLAnimation)

public:
    enum : uint32_t
    {
        // The most sequence entries a loaded file may give.
        kMaxSequenceLength = 1u << 20,
        // NormalizeFormat's request to mark plain 32-bit colour frames as
        // having alpha.
        kNormalizeMarkAlpha = 0x04000000,
    };

    NGLAnimation();
    virtual ~NGLAnimation();

    void AttachImage(NGL_IMAGE_INFO *pImage) override;
    NGL_IMAGE_INFO *DuplicateImage(const NGL_IMAGE_INFO *pSource, const NGL_RECT *pRect) override;
    NGL_IMAGE_INFO *CreateImage(uint32_t nFormat, int32_t nWidth, int32_t nHeight, uint32_t nBitsPerPixel,
                                uint32_t nBufferFlags) override;
    NGL_IMAGE_INFO *CopyImage(const NGL_IMAGE_INFO *pSource, uint32_t nBufferFlags) override;
    NSLResult LoadImage(NSLFileObject *pFile, ProgressCallback pfnProgress, uint32_t nUserValue) override;
    void DeleteImage() override;

    // Coding 0 gamma, 1 Huffman, other arithmetic; flags bit 0 keeps the
    // frames as they lie (negated height), otherwise they are flipped for
    // coding; lossy parameters make a lossy file.
    NSLResult SaveAnimation(NSLFileObject *pFile, uint32_t nCoding, uint32_t nFlags,
                            const QordaEncoder::CODING_PARAMS *pLossy);

    uint32_t GetFrameCount() const { return m_frames.GetSize(); }
    NGL_IMAGE_INFO *GetFrame(uint32_t nIndex) const;
    void AddFrame(NGL_IMAGE_INFO *pImage);
    void InsertFrame(int32_t nIndex, NGL_IMAGE_INFO *pImage);
    void RemoveFrame(uint32_t nIndex);

    uint32_t GetSequenceLength() const { return m_sequence.GetSize(); }
    uint32_t GetSequenceFrame(uint32_t nIndex) const;
    NNumArray<uint32_t> &GetSequence() { return m_sequence; }
    uint32_t SequenceIndexFromTime(uint32_t nMilliseconds) const;
    uint32_t TimeFromSequenceIndex(uint32_t nIndex) const;
    NSLResult ResetPosition();
    NSLResult NormalizeFormat(uint32_t nFormat, uint32_t nBitsPerPixel);

    uint32_t m_nTotalTime;
    uint32_t m_iPosition;
    NNumArray<uint32_t> m_sequence;
    NPtrObjArray<NGL_IMAGE_INFO> m_frames;
    NGL_POINT m_ptHotSpot;
    int32_t m_nResolution;
    NWideString m_strReferenceFile;

protected:
    // Clears frames, sequence and values, and the current image.
    void Clear();
    // Makes the image frame 0 with the sequence [0].
    void SetSingleFrame(NGL_IMAGE_INFO *pImage);
    // Adds the reference file's pixels to the matching frames.
    void AddReferenceFile(NSLFileObject *pFile, const NWideString &strName);
};
