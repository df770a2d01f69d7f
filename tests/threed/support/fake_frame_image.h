// A multi-frame image for the billboard and sprite-quad tests: a real image
// buffer (so the unshaded materials exist) whose frames are rectangles of
// it.  Shared frames answer NewAnimationReference with a view of the whole
// image and GetReferenceImage with the image itself and the frame's
// rectangle; unshared frames answer no atlas and each frame's own image.
// The frame count answered can be set apart from the rectangles, and the
// calls made are counted by name.
#pragma once

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_rect.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace threed_test {

class FakeFrameImage : public KovaraGL::KGLSmartImage
{
public:
    FakeFrameImage(int32_t width, int32_t height, std::vector<KovaraGL::KGLImageRect> frames, bool bShared)
        : m_frames(std::move(frames)), m_bShared(bShared), m_nFrameCount((uint32_t)m_frames.size())
    {
        CreateImage(width, height, KovaraGL::formatARGB, 32, 0, 1, 0);
        for (const KovaraGL::KGLImageRect &r : m_frames)
        {
            auto pFrame = std::make_unique<KovaraGL::KGLSmartImage>();
            pFrame->CreateImage(r.w, r.h, KovaraGL::formatARGB, 32, 0, 1, 0);
            m_separate.push_back(std::move(pFrame));
        }
    }

    uint32_t GetFrameCount() override
    {
        ++m_calls["GetFrameCount"];
        return m_nFrameCount;
    }
    KovaraGL::KGLImageObject *NewAnimationReference(KovaraGL::KGLImageRect *pRects, uint32_t count) override
    {
        ++m_calls["NewAnimationReference"];
        if (!m_bShared)
            return nullptr;
        for (uint32_t i = 0; i < count && i < m_frames.size(); ++i)
            pRects[i] = m_frames[i];
        return KGLSmartImage::NewReference(nullptr, -1, 0);
    }
    KovaraGL::KGLImageObject *NewReference(const KovaraGL::KGLImageRect *pRect, int32_t frame, int32_t side) override
    {
        ++m_calls["NewReference"];
        if (pRect != nullptr || frame < 0 || (size_t)frame >= m_frames.size())
            return nullptr;
        return KGLSmartImage::NewReference(&m_frames[frame], frame, side);
    }
    KovaraGL::KGLImageObject *GetReferenceImage(KovaraGL::KGLImageRect *pRect, int32_t frame) override
    {
        ++m_calls["GetReferenceImage"];
        if (frame < 0 || (size_t)frame >= m_frames.size())
        {
            *pRect = KovaraGL::KGLImageRect();
            return nullptr;
        }
        if (m_bShared)
        {
            *pRect = m_frames[frame];
            return this;
        }
        *pRect = m_frames[frame].AtOrigin();
        return m_separate[frame].get();
    }

    std::vector<KovaraGL::KGLImageRect> m_frames;
    bool m_bShared;
    uint32_t m_nFrameCount;
    std::vector<std::unique_ptr<KovaraGL::KGLSmartImage>> m_separate;
    std::map<std::string, int> m_calls;
};

} // namespace threed_test
