// The VR view producer's records: the pose copy, the per-view record's
// clearing and the per-view setting's start values.
#include "common/kovaragl/window/kgl_vr_view_producer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

using KovaraGL::KGLVRViewProducer;

TEST(VRViewRecords, PoseCopyClearAndSetting)
{
    KGLVRViewProducer::TrackedPose source, pose;
    uint32_t words[16];
    for (uint32_t i = 0; i < 16; ++i)
        words[i] = 0x3F800000u + i; // floats near 1, no NaN patterns
    // Filled as raw words: the pose is sixteen of them.
    std::memcpy(static_cast<void *>(&source), words, sizeof words);
    std::memset(static_cast<void *>(&pose), 0xEE, sizeof pose);
    EXPECT_EQ(&(pose = source), &pose);
    EXPECT_EQ(0, std::memcmp(&pose, words, sizeof words));

    KGLVRViewProducer::EyeView view;
    std::memset(&view, 0xA5, sizeof view);
    EXPECT_EQ(&view.Clear(), &view);
    const uint8_t zeros[sizeof view] = {};
    EXPECT_EQ(0, std::memcmp(&view, zeros, sizeof view));

    alignas(KGLVRViewProducer::EyeSetting) uint8_t storage[sizeof(KGLVRViewProducer::EyeSetting)];
    std::memset(storage, 0x77, sizeof storage);
    const auto *pSetting = new (storage) KGLVRViewProducer::EyeSetting;
    for (uint32_t word : pSetting->words)
        EXPECT_EQ(word, 0u);
    EXPECT_EQ(pSetting->scale, 1.0f);
}
