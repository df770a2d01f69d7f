// Shared pieces of the material tests: images that count their deaths, fake
// images whose information, flags and format requests are scripted, the
// debug-output capture, and 32-bit images filled from a seed.
#pragma once

#include "base/nsl_debug_output.h"
#include "common/kovaragl/kgl_image_object.h"

#include "common/kovara/ksys_string.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace material_test {

using KovaraGL::KGLImageInfo;
using KovaraGL::KGLImageObject;
using KovaraGL::KGLImageRect;

// An empty image that adds one to a counter when it dies.
class CountedImage : public KovaraGL::KGLSmartImage
{
public:
    explicit CountedImage(int *pDeaths) : m_pDeaths(pDeaths) {}
    ~CountedImage() override { ++*m_pDeaths; }

private:
    int *m_pDeaths;
};

// An image without pixels whose information, buffer flags and device-copy
// release are scripted, and which records the format it is asked for.
class FakeImage : public KGLImageObject
{
public:
    FakeImage(uint64_t flags, uint32_t format, bool fInfo = true) : m_flags(flags), m_format(format), m_fInfo(fInfo) {}

    int GetImageInfo(KGLImageInfo *pInfo) override
    {
        if (!m_fInfo)
            return 1;
        pInfo->format = m_format;
        pInfo->depth = 32;
        return 0;
    }
    uint64_t GetBufferFlags() override { return m_flags; }
    int NormalizeFormat(uint32_t format, uint32_t depth, int flags, uint32_t width, uint32_t height) override
    {
        ++m_nNormalized;
        m_nRequested = format;
        m_fZeros = depth == 0 && flags == 0 && width == 0 && height == 0;
        return 0;
    }
    int ReleaseAllBufferInterfaces() override
    {
        ++m_nReleased;
        return 0;
    }
    KGLImageObject *NewReference(const KGLImageRect *, int32_t, int32_t) override { return nullptr; }
    int CreateBuffer(const KGLImageInfo *, uint64_t, uint32_t, int64_t) override { return 1; }
    void SetImageOrigin(int32_t, int32_t) override {}
    void SetAnimationDuration(int32_t) override {}
    int GetReferenceRect(KGLImageRect *, int32_t) override { return 1; }

    uint64_t m_flags;
    uint32_t m_format;
    bool m_fInfo;
    int m_nNormalized = 0;
    uint32_t m_nRequested = 0;
    bool m_fZeros = false;
    int m_nReleased = 0;
};

// Collects what the engine writes to the debugger output while it lives.
class DebugOutputCapture
{
public:
    DebugOutputCapture() { m_previous = nslSetDebugOutputHook(&DebugOutputCapture::Receive, this); }
    ~DebugOutputCapture() { nslSetDebugOutputHook(m_previous, nullptr); }
    DebugOutputCapture(const DebugOutputCapture &) = delete;
    DebugOutputCapture &operator=(const DebugOutputCapture &) = delete;

    std::string m_text;

private:
    static void Receive(const char *text, void *context) { static_cast<DebugOutputCapture *>(context)->m_text += text; }
    NSLDebugOutputHook m_previous;
};

// A 32-bit ARGB image of the size whose pixels come from a xorshift of the
// seed (every byte, alpha included).
inline void FillSeeded(KovaraGL::KGLSmartImage &image, int32_t width, int32_t height, uint32_t seed)
{
    ASSERT_EQ(image.CreateImage(width, height, KovaraGL::formatARGB, 32, 0, 1, 0), 0);
    uint32_t state = seed * 2654435761u + 1;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
        {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            ASSERT_EQ(image.SetPixel((uint32_t)x, (uint32_t)y, &state), 0);
        }
}

// The raw pixel, or 0xDEADBEEF when it cannot be read.
inline uint32_t PixelOf(KGLImageObject &image, uint32_t x, uint32_t y)
{
    uint32_t value = 0xDEADBEEFu;
    image.GetPixel(&value, x, y);
    return value;
}

// MakeUniqueName of a library whose entries come through attach (name):
// a free name stays, a taken one counts up, and with every candidate up to
// 65535 taken the name stays and 1 says so (a store under it would replace
// an item in use).
template <class Library, class Attach> void ExpectUniqueNames(Library &library, Attach attach)
{
    KSystem::KString name(L"free");
    EXPECT_EQ(library.MakeUniqueName(name), 0);
    EXPECT_EQ(name, L"free");
    attach(L"t");
    attach(L"t1");
    name = L"t";
    EXPECT_EQ(library.MakeUniqueName(name), 0);
    EXPECT_EQ(name, L"t2");

    std::vector<std::wstring> names;
    for (int n = 2; n <= 65535; ++n)
        names.push_back(L"t" + std::to_wstring(n));
    // In name order every entry goes to the end of the table.
    std::sort(names.begin(), names.end());
    for (const std::wstring &taken : names)
        attach(taken.c_str());
    name = L"t";
    EXPECT_EQ(library.MakeUniqueName(name), 1);
    EXPECT_EQ(name, L"t");
}

} // namespace material_test
