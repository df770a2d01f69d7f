// The legacy form resource manager against the newer skin manager, which
// reads the same form archives: for one golden archive (styles written as
// "style" elements, which both read) the same resource, style and page ids
// are found, and every "RECT" reference names the same clipped rectangle
// of the same image.
#include "base/ndescription.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "legacy/image/ngl_animation.h"
#include "legacy/ui/nform_resource_manager.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/support/legacy/form_archive_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using KovaraGL::KGLImageRectRef;
using KovaraGL::KGLSkinManager;

// The seeds differ only above bit 19, and the largest offset, 255 + 256 * 63 = 16383, stays below
// that. Masking a pixel with 0xFFFFF therefore drops the seed and leaves the place. No image may
// be wider than 256, or x would run into y.
const struct
{
    const wchar_t *id;
    int32_t width;
    int32_t height;
    uint32_t seed;
} kImages[] = {{L"pic", 256, 64, 0x100000}, {L"btn", 20, 10, 0x200000}, {L"th", 10, 12, 0x300000}};

// The page carries the clipping cases for the 256 x 64 image "pic": a rectangle over the right
// edge, one wholly past it and one over the bottom edge. "dlg" is a window element, yet the test
// looks it up through the page calls.
const char kInf[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><skin><resource>"
                    "<image id=\"pic\" src=\"pic.qdi\"/><image id=\"btn\" src=\"btn.qdi\"/>"
                    "<image id=\"th\" src=\"th.qdi\"/></resource>"
                    "<declare_style><style id=\"ok\"><normal image=\"btn:RECT(2,3,5,4)\"/></style>"
                    "<style id=\"bar\"><normal bar=\"th:RECT(0,0,4,4)\"/></style></declare_style>"
                    "<page id=\"main\" bg=\"pic:RECT(0,0,32,16)\"><image id=\"a\" rsrc=\"pic:RECT(250,0,16,8)\"/>"
                    "<image id=\"b\" rsrc=\"pic:RECT(500,0,16,8)\"/><image id=\"c\" rsrc=\"pic:RECT(10,60,8,8)\"/>"
                    "</page><window id=\"dlg\" bg=\"btn\"/></skin>";

// Expected results: (250,0,16,8) is cut to 6 x 8, (10,60,8,8) to 8 x 4, (500,0,16,8) to nothing.
// "btn" without a rectangle means the whole 20 x 10 image, and "gone" is not declared in the
// archive.
const wchar_t *const kReferences[] = {L"pic:RECT(0,0,32,16)",
                                      L"pic:RECT(250,0,16,8)",
                                      L"pic:RECT(500,0,16,8)",
                                      L"pic:RECT(10,60,8,8)",
                                      L"btn:RECT(2,3,5,4)",
                                      L"th:RECT(0,0,4,4)",
                                      L"btn",
                                      L"gone:RECT(0,0,1,1)"};

// Each image entry is named id + ".qdi", which has to match the src attributes in kInf. A new row
// in kImages therefore needs its own image element there.
LegacyForm::Bytes GoldenArchive()
{
    std::vector<LegacyForm::Entry> entries = {{"system.inf", LegacyForm::Text(kInf), QordaArchive::encodingQordaCode}};
    for (const auto &image : kImages)
        entries.push_back({std::string(NString(image.id)) + ".qdi",
                           LegacyForm::QdiImage(image.width, image.height, image.seed), QordaArchive::encodingRaw});
    return LegacyForm::MakeArchive(entries);
}

// A clipped rectangle: x, y, width, height; all 0 when nothing is left.
struct Clip
{
    int32_t x, y, w, h;
    bool operator==(const Clip &o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

TEST(LegacyFormNewerSkin, SameIdsAndClippedRectangles)
{
    // The decoder manager is reached through static calls, so its state outlives a test. Releasing
    // first gives a fresh start, and the inner block destroys both skin managers before the last
    // Release.
    KovaraGL::KGLImageDecoderManager::Release();
    KovaraGL::KGLImageDecoderManager::Initialize();
    {
        const LegacyForm::Bytes archive = GoldenArchive();
        ASSERT_FALSE(archive.empty());
        // Both readers get the same bytes. The archive is declared before them and so outlives
        // them.
        LegacyQdiFile::ReadFile file(archive);
        NFormResourceManager legacy;
        NDescription description;
        ASSERT_EQ(0, legacy.LoadFormResource(&file.file, &description));
        KGLSkinManager newer;
        codec_test::MemoryFileInterface stream(archive);
        ASSERT_EQ(0, newer.ReadSkin(&stream, true));

        // Only agreement is checked, so an id that both sides miss passes as well. "ok" is a style
        // and "gone" is undeclared; they show that neither side finds more than the other.
        for (const wchar_t *id : {L"pic", L"btn", L"th", L"gone", L"ok"})
            EXPECT_EQ(legacy.GetResource(id) != nullptr, newer.GetResource(id) != nullptr) << id;
        for (const wchar_t *id : {L"ok", L"bar", L"main", L"none"})
            EXPECT_EQ(legacy.GetStyle(id) != nullptr, newer.FindStyle(id) != nullptr) << id;
        for (const wchar_t *id : {L"main", L"dlg", L"ok", L"none"})
            EXPECT_EQ(legacy.GetPage(id) != nullptr, newer.FindPage(id) != nullptr) << id;

        int found = 0;
        for (const wchar_t *reference : kReferences)
        {
            SCOPED_TRACE(std::string(NString(reference)));
            // The legacy view: its size, and its place read back from the
            // first pixel (seed + x + 256 y).
            NGL_IMAGE_INFO view{};
            const NGL_IMAGE_INFO *pView = legacy.GetResourceImage(reference, &view);
            // All zeros stands for "nothing found". It stays when the legacy side returns null or
            // an empty view.
            Clip old{0, 0, 0, 0};
            if (pView != nullptr && pView->width > 0)
            {
                // For (10,60,8,8) the first pixel holds 10 + 256 * 60 = 15370 under the seed,
                // which splits back into x 10 and y 60.
                const uint32_t pixel = nglGetPixel(pView, 0, 0) & 0xFFFFF;
                old = Clip{int32_t(pixel % 256), int32_t(pixel / 256), pView->width, pView->height};
            }
            // The newer reference, cut to its image.
            KGLImageRectRef ref;
            Clip now{0, 0, 0, 0};
            if (newer.GetImageReference(ref, reference) == 0 && ref.pImage != nullptr)
            {
                const int32_t w = ref.pImage->GetWidth();
                const int32_t h = ref.pImage->GetHeight();
                const KovaraGL::KGLImageRect r = ref.pRect != nullptr ? *ref.pRect : KovaraGL::KGLImageRect(0, 0, w, h);
                // The newer side hands out the rectangle uncut, so the test clips it. From
                // (250,0,16,8), x1 is min(266, 256) = 256 and the width 6; from (500,0,16,8), x1
                // falls below x0 and the zeros stay.
                const int32_t x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
                const int32_t x1 = std::min(r.x + r.w, w), y1 = std::min(r.y + r.h, h);
                if (x1 > x0 && y1 > y0)
                    now = Clip{x0, y0, x1 - x0, y1 - y0};
            }
            // Two misses compare equal as zeros, so this count is what shows that the references
            // were really found.
            found += old.w > 0 ? 1 : 0;
            EXPECT_TRUE(old == now) << old.x << "," << old.y << " " << old.w << "x" << old.h << " against " << now.x
                                    << "," << now.y << " " << now.w << "x" << now.h;
        }
        // All but the rectangle past the image and the unknown name resolve.
        EXPECT_EQ(6, found);
    }
    KovaraGL::KGLImageDecoderManager::Release();
}

} // namespace
