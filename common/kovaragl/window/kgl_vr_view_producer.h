// KovaraGL::KGLVRViewProducer: the secondary view producer of a head-mounted
// display.  This header holds the producer's records (a tracked pose, the
// per-view record and the per-view setting) with their operations; the
// producer's state and its view operations join them with the view
// framework.
#pragma once

#include "base/nsl_processor.h"
#include "threed/math/k3d_float_matrix.h"

#include <cstdint>

namespace KovaraGL {

class KGLVRViewProducer
{
public:
    // A pose the VR runtime tracks: flags (readers test bits 0 and 1), the
    // rotation as three rows of four floats and the position.
    struct TrackedPose
    {
        uint32_t flags;
        K3DFloatMatrix rotation;
        float x, y, z;

        // Copies all sixteen words.
        TrackedPose &operator=(const TrackedPose &other)
        {
            flags = other.flags;
            rotation = other.rotation;
            x = other.x;
            y = other.y;
            z = other.z;
            return *this;
        }
    };

    // The per-view record: six words, then a block of sixteen.
    struct EyeView
    {
        uint32_t words[6];
        uint32_t block[16];

        // Sets all twenty-two words to 0.
        EyeView &Clear()
        {
            for (uint32_t &word : words)
                word = 0;
            nslFillMemory(block, 0, sizeof block);
            return *this;
        }
    };

    // The per-view setting: five words (the first two the view's render
    // width and height), then a float.
    struct EyeSetting
    {
        uint32_t words[5];
        float scale;

        EyeSetting() : words{0, 0, 0, 0, 0}, scale(1.0f) {}
    };
};

static_assert(sizeof(KGLVRViewProducer::TrackedPose) == 64, "sixteen words");
static_assert(sizeof(KGLVRViewProducer::EyeView) == 88, "twenty-two words");
static_assert(sizeof(KGLVRViewProducer::EyeSetting) == 24, "six words");

} // namespace KovaraGL
