// The layered image: its tree read from PSD files and written back, the
// layer operations, flattening and visible rectangles.
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_composition.h"
#include "common/kovaragl/psd_file.h"

#include "image_test_support.h"
#include "psd_test_support.h"
#include "tests/support/test_isolation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace psd_test;
using Layer = KGLImageComposition::Layer;

namespace {

// A layer of one premultiplied colour.
Layer *SolidLayer(const wchar_t *name, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t argb)
{
    // The caller owns the returned layer until a successful AppendLayer() or InsertLayer() hands
    // it to a composition. A failed image is recorded with ADD_FAILURE() because the ASSERT macros
    // need a void function, so a layer comes back even then.
    Layer *p = new Layer();
    p->SetName(name);
    p->SetPosition(x, y);
    if (p->CreateImage(w, h, formatARGB, 32, 0, 1, 0) != 0 || p->FillImage(&argb, nullptr) != 0)
        ADD_FAILURE() << "layer image";
    return p;
}

// Walks the flat list, where index 0 is the topmost layer, so the names run in the opposite order
// to those of FileNames().
std::vector<std::wstring> FlatNames(const KGLImageComposition &c)
{
    std::vector<std::wstring> names;
    for (uint32_t i = 0; i < c.GetLayerCount(); ++i)
        names.push_back(const_cast<KSystem::KString &>(c.GetLayerAt(i)->GetName()).GetTerminatedText());
    return names;
}

// The record names of a file from its first (bottom) record.
std::vector<std::wstring> FileNames(KSystem::KFileInterface *pFile)
{
    std::vector<std::wstring> names;
    // A file that was just written stands at its end, so it has to be rewound before the reader
    // looks for the header.
    pFile->Seek(0, KSystem::KFileInterface::seekBegin);
    PSD::FileReader reader;
    // A file that does not open gives an empty list, so the caller's comparison fails instead of
    // the helper crashing.
    if (reader.Open(pFile, nullptr) != 0)
        return names;
    for (uint32_t i = 0; i < reader.GetLayerCount(); ++i)
    {
        PSD::LayerInfo info;
        reader.GetLayerInfo(&info, i);
        names.push_back(info.name.GetTerminatedText());
    }
    return names;
}

// A file holding group "A" with "a1" above "a2", and "top" above the group.
void WriteGroupFile(KSystem::KSmartBuffer &file)
{
    // A failing ASSERT in here returns only from this helper. The calling test goes on with
    // whatever the file holds by then.
    KGLImage pixels;
    ASSERT_EQ(pixels.CreateImage(2, 2, formatARGB, 32, 0, 1, 0), 0);
    PSD::FileWriter writer;
    PSD::FileInfo info;
    info.width = info.height = 4;
    info.countChannel = 4;
    ASSERT_EQ(writer.Create(info, &file), 0);
    // Records are written from the bottom up, so the closing record comes first, then the members
    // from lowest to highest, and BeginGroup() with the group's own record last. Swapping the two
    // group calls would leave the members outside the group.
    ASSERT_EQ(writer.EndGroup(L"</Layer set>"), 0);
    ASSERT_EQ(writer.AddLayer(L"a2", &pixels, 1, 1, PSD::MakeKey("norm"), 255, 0, 0, 0, 0), 0);
    ASSERT_EQ(writer.AddLayer(L"a1", &pixels, 0, 0, PSD::MakeKey("mul "), 127, 0, 2, 0, 0), 0);
    ASSERT_EQ(writer.BeginGroup(L"A"), 0);
    ASSERT_EQ(writer.AddLayer(L"top", &pixels, 2, 2, PSD::MakeKey("norm"), 255, 0, 0, 0, 0), 0);
    ASSERT_EQ(writer.WriteLayerImages(), 0);
    writer.WriteMergedImage(nullptr);
    file.Seek(0, KSystem::KFileInterface::seekBegin);
}

} // namespace

TEST(ImageComposition, GroupsReadIntoTheTreeAndWriteBackInFileOrder)
{
    KSystem::KSmartBuffer file;
    WriteGroupFile(file);
    KGLImageComposition c;
    ASSERT_EQ(c.ReadPsdFile(&file), 0);
    EXPECT_EQ(c.GetCanvasSize().w, 4);
    EXPECT_EQ(c.GetChannelCount(), 4);
    // The flat list turns the file order round: the last record written, "top", becomes index 0
    // and the closing record comes last.
    EXPECT_EQ(FlatNames(c), (std::vector<std::wstring>{L"top", L"A", L"a1", L"a2", L"</Layer set>"}));
    // Only "top" and "A" stand at the top level. The closing record has the group as its parent
    // but is counted neither among its children nor among its descendants, which is why both
    // counts below are 2 and not 3.
    ASSERT_EQ(c.GetLayerTreeCount(), 2u);
    Layer *group = c.GetLayerTreeAt(1);
    EXPECT_EQ(group->GetType(), KGLImageComposition::layerGroup);
    ASSERT_EQ(group->GetChildrenCount(), 2u);
    EXPECT_EQ(group->GetChildAt(0), c.GetLayerAt(2));
    EXPECT_EQ(group->CountDescendants(), 2u);
    EXPECT_EQ(c.GetLayerAt(2)->GetParent(), group);
    EXPECT_EQ(c.GetLayerAt(4)->GetParent(), group);
    EXPECT_EQ(c.GetLayerAt(4)->GetType(), KGLImageComposition::layerEndOfGroup);
    // Opacity 127 reads as transparency 129; flags 2 as hidden.
    Layer *a1 = c.GetLayerAt(2);
    EXPECT_EQ(a1->GetTransparency(), 129);
    EXPECT_FALSE(a1->IsVisible());
    EXPECT_EQ(a1->GetBlendMode(), static_cast<uint32_t>(KGLImageComposition::blendMultiply));
    EXPECT_EQ(c.GetLayerAt(3)->GetPosition().x, 1);

    // Transparency does not survive a round trip exactly: 128 is written as opacity 127, which
    // reads back as 129.
    a1->SetTransparency(128);
    KSystem::KSmartBuffer out;
    ASSERT_EQ(c.WritePsdFile(&out), 0);
    EXPECT_EQ(FileNames(&out), (std::vector<std::wstring>{L"</Layer set>", L"a2", L"a1", L"A", L"top"}));
    out.Seek(0, KSystem::KFileInterface::seekBegin);
    PSD::FileReader reader;
    ASSERT_EQ(reader.Open(&out, nullptr), 0);
    PSD::LayerInfo info;
    // The reader counts from the bottom, so index 2 is "a1" and index 3 is the group "A", while
    // the composition has them at 2 and 1.
    ASSERT_EQ(reader.GetLayerInfo(&info, 2), 0);
    EXPECT_EQ(info.transparency, 129u); // opacity 127
    EXPECT_EQ(info.flags, 2u);
    ASSERT_EQ(reader.GetLayerInfo(&info, 3), 0);
    EXPECT_EQ(info.kind, PSD::kindGroup);
    EXPECT_EQ(info.sectionKey, PSD::MakeKey("pass"));

    // Reading the written file once more shows that the closing record and the group record still
    // enclose the same two members.
    KGLImageComposition again;
    out.Seek(0, KSystem::KFileInterface::seekBegin);
    ASSERT_EQ(again.ReadPsdFile(&out), 0);
    EXPECT_EQ(FlatNames(again), FlatNames(c));
    EXPECT_EQ(again.GetLayerTreeAt(1)->GetChildrenCount(), 2u);
}

TEST(ImageComposition, GroupsNestedAsDeepAsAFileCanCount)
{
    // 32767 group records, each opening a group inside the one above it.
    FileSpec spec;
    // The section block starts with a four-byte big-endian type: 1 here opens a group, and 3 in
    // the next test closes one. No closing records are written, so every group is still open when
    // the file ends.
    LayerSpec group;
    group.channels = {RawChannel(0, 0, 0)};
    group.blocks = Block("lsct", {0, 0, 0, 1, '8', 'B', 'I', 'M', 'p', 'a', 's', 's'});
    // The layer count in a PSD file is a signed 16-bit number, so 32767 is the largest positive
    // count. Code that recursed once per level, in counting or in destroying the tree, would need
    // a call stack of that depth.
    spec.layers.assign(32767, group);
    KSystem::KSmartBuffer file;
    Fill(file, BuildPsd(spec));
    KGLImageComposition c;
    ASSERT_EQ(c.ReadPsdFile(&file), 0);
    ASSERT_EQ(c.GetLayerTreeCount(), 1u);
    // All the groups but the outermost are its descendants: 32767 - 1 = 32766.
    EXPECT_EQ(c.GetLayerTreeAt(0)->CountDescendants(), 32766u);
    EXPECT_EQ(c.GetLayerAt(0)->GetParent(), nullptr);
    EXPECT_EQ(c.GetLayerAt(32766)->GetParent(), c.GetLayerAt(32765));
}

TEST(ImageComposition, FilesThatFailLeaveWhatTheyCan)
{
    KGLImageComposition c;
    // The composition gets contents first, so that the failed read below can be seen to leave both
    // the layer and the canvas size alone.
    c.SetCanvasInfo(KGLSize(3, 3), 4);
    ASSERT_EQ(c.AppendLayer(SolidLayer(L"kept", 0, 0, 1, 1, 0xFF000000u), nullptr), 0);
    KSystem::KSmartBuffer junk;
    // A PSD file starts with "8BPS", so the wrong fourth letter makes the read fail at the
    // signature.
    Fill(junk, {'8', 'B', 'P', 'X'});
    EXPECT_EQ(c.ReadPsdFile(&junk), 1);
    EXPECT_EQ(c.GetLayerCount(), 1u);
    EXPECT_EQ(c.GetCanvasSize().w, 3);

    // A closing record above everything has no group to close.
    FileSpec spec;
    LayerSpec plain, closing;
    plain.name = "p";
    plain.channels = {RawChannel(0, 0, 0)};
    closing.name = "c";
    closing.channels = {RawChannel(0, 0, 0)};
    closing.blocks = Block("lsct", {0, 0, 0, 3});
    spec.layers = {plain, closing};
    KSystem::KSmartBuffer stray;
    Fill(stray, BuildPsd(spec));
    // A read that succeeds replaces the old contents: "kept" is gone from the names below.
    ASSERT_EQ(c.ReadPsdFile(&stray), 0);
    EXPECT_EQ(FlatNames(c), (std::vector<std::wstring>{L"c", L"p"}));
    EXPECT_EQ(c.GetLayerAt(0)->GetParent(), nullptr);
    EXPECT_EQ(c.GetLayerAt(1)->GetParent(), nullptr);
    // There are two flat layers but one top-level entry: the closing record keeps its place in the
    // flat list without counting in the tree.
    ASSERT_EQ(c.GetLayerTreeCount(), 1u);

    // A layer whose pixels cannot be read ends the reading with the layers
    // above it kept: "a2"'s first compression word (after the 8 bytes of
    // the bottom record's planes) becomes 5.  The file ends with 88 bytes
    // of planes and 30 of global information.
    KSystem::KSmartBuffer file;
    WriteGroupFile(file);
    Bytes bytes = Contents(file);
    // The 88 bytes are 8 + 24 + 24 + 8 + 24 from the bottom record up. A record without pixels has
    // four 2-byte compression words, and a 2 x 2 layer has four planes of 2 + 4 bytes. Adding 8
    // skips the closing record, and adding 1 reaches the low byte of the big-endian word. Changing
    // the layers in WriteGroupFile() means working out this offset again.
    bytes[bytes.size() - 30 - 88 + 8 + 1] = 5;
    KSystem::KSmartBuffer broken;
    Fill(broken, bytes);
    // Unlike the bad signature, this failure comes after the old contents were replaced, so the
    // result is 1 together with a partly filled composition.
    EXPECT_EQ(c.ReadPsdFile(&broken), 1);
    EXPECT_EQ(FlatNames(c), (std::vector<std::wstring>{L"top", L"A", L"a1"}));

    // Every short write is reported.
    KGLImageComposition whole;
    file.Seek(0, KSystem::KFileInterface::seekBegin);
    ASSERT_EQ(whole.ReadPsdFile(&file), 0);
    KSystem::KSmartBuffer full;
    ASSERT_EQ(whole.WritePsdFile(&full), 0);
    // Each capacity is below the full length, so no write can fit. The step of 3 saves runs while
    // still cutting the file at odd and even offsets, and the ASSERT stops at the first capacity
    // that fails and prints it.
    for (uint64_t capacity = 0; capacity < full.GetLength(); capacity += 3)
    {
        FullDiskFile disk(capacity);
        ASSERT_EQ(whole.WritePsdFile(&disk), 1) << capacity;
    }
}

TEST(ImageComposition, LayersJoinAndLeaveGroups)
{
    KGLImageComposition c;
    // One call adds two layers, the group and its closing record, and returns the group.
    Layer *g = c.AppendGroupLayer(L"G", nullptr);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(c.GetLayerCount(), 2u);
    EXPECT_EQ(c.GetLayerAt(0)->GetType(), KGLImageComposition::layerGroup);
    EXPECT_EQ(c.GetLayerAt(1)->GetType(), KGLImageComposition::layerEndOfGroup);
    EXPECT_TRUE(c.GetLayerAt(1)->GetName() == L"</Layer set>");
    // Appending fills the flat list only. The top-level tree list, which was filled by
    // ReadPsdFile() in the tests above, stays empty here, so a new group is not found through
    // GetLayerTreeAt().
    EXPECT_EQ(c.GetLayerTreeCount(), 0u);

    Layer *x = new Layer(), *y = new Layer(), *z = new Layer(), *top = new Layer();
    x->SetName(L"x");
    y->SetName(L"y");
    z->SetName(L"z");
    top->SetName(L"top");
    ASSERT_EQ(c.AppendLayer(x, g), 0);
    ASSERT_EQ(c.AppendLayer(z, g), 0);
    // With a parent, the index counts among its children: 1 puts "y" between "x" and "z". As a
    // flat index, 1 would have put it before "x", since "G" is at 0.
    ASSERT_EQ(c.InsertLayer(1, y, g), 0);
    ASSERT_EQ(c.InsertLayer(0, top, nullptr), 0);
    EXPECT_EQ(FlatNames(c), (std::vector<std::wstring>{L"top", L"G", L"x", L"y", L"z", L"</Layer set>"}));
    EXPECT_EQ(g->GetChildAt(1), y);
    EXPECT_EQ(y->GetParent(), g);
    // A nested group goes inside, before the outer closing record.
    Layer *inner = c.AppendGroupLayer(L"H", g);
    ASSERT_NE(inner, nullptr);
    Layer *w = new Layer();
    w->SetName(L"w");
    ASSERT_EQ(c.AppendLayer(w, inner), 0);
    EXPECT_EQ(FlatNames(c), (std::vector<std::wstring>{L"top", L"G", L"x", L"y", L"z", L"H", L"w", L"</Layer set>",
                                                       L"</Layer set>"}));

    // A parent from elsewhere is refused and the layer stays the caller's.
    KGLImageComposition other;
    Layer *stranger = other.AppendGroupLayer(L"S", nullptr);
    // This layer lives on the stack, so the calls below must refuse it. A composition that took it
    // over would later delete memory that was never allocated with new.
    Layer loose;
    EXPECT_EQ(c.InsertLayer(0, &loose, stranger), 1);
    EXPECT_EQ(c.AppendLayer(&loose, stranger), 1);
    EXPECT_EQ(c.DeleteLayer(&loose), 1);
    EXPECT_EQ(c.DeleteLayer(nullptr), 1);

    // Removing a group leaves its members without a parent.
    ASSERT_EQ(c.RemoveLayer(g), 0);
    EXPECT_EQ(x->GetParent(), nullptr);
    EXPECT_EQ(inner->GetParent(), nullptr);
    EXPECT_EQ(g->GetChildrenCount(), 0u);
    ASSERT_EQ(c.DeleteLayer(inner), 0);
    EXPECT_EQ(w->GetParent(), nullptr);
    delete g;
    // Both closing records stay in the flat list although their groups are gone.
    EXPECT_EQ(FlatNames(c), (std::vector<std::wstring>{L"top", L"x", L"y", L"z", L"w", L"</Layer set>",
                                                       L"</Layer set>"}));
}

TEST(ImageComposition, CopiedLayersShareThePixels)
{
    Layer *a = SolidLayer(L"a", 3, 4, 2, 2, 0xFF112233u);
    a->SetBlendMode(KGLImageComposition::blendScreen);
    a->SetTransparency(40);
    Layer b(*a);
    EXPECT_TRUE(b.GetName() == L"a");
    EXPECT_EQ(b.GetPosition().y, 4);
    EXPECT_EQ(b.GetBlendMode(), static_cast<uint32_t>(KGLImageComposition::blendScreen));
    EXPECT_EQ(b.GetTransparency(), 40);
    EXPECT_EQ(b.GetParent(), nullptr);
    // Pixel coordinates count from the layer's own corner, so (1, 1) is valid although the layer
    // stands at (3, 4).
    EXPECT_EQ(kgl_test::LockedPixel(b, 1, 1), 0xFF112233u);
    const uint32_t red = 0xFFFF0000u;
    // Filling through "a" changes what "b" shows, so a copy is no protection against later
    // drawing. The pixels also outlive the layer they came from, as the check after the delete
    // shows.
    a->FillImage(&red, nullptr);
    EXPECT_EQ(kgl_test::LockedPixel(b, 0, 0), red);
    delete a;
    EXPECT_EQ(kgl_test::LockedPixel(b, 0, 0), red);
}

TEST(ImageComposition, FlattenDrawsNormalLayersWithTheirBlendModes)
{
    // A 6 x 1 canvas: grey everywhere, a "mul " layer over 1..2 (hidden and
    // mostly transparent, which flattening ignores), an "lddg" layer over
    // 3..4, and a white background layer that is skipped.
    KGLImageComposition c;
    c.SetCanvasInfo(KGLSize(6, 1), 4);
    // Layers are appended from top to bottom, so this one ends up uppermost, at index 0, where its
    // blend mode is set further down.
    ASSERT_EQ(c.AppendLayer(SolidLayer(L"add", 3, 0, 2, 1, 0xFFA0A0A0u), nullptr), 0);
    Layer *mul = SolidLayer(L"mul", 1, 0, 2, 1, 0xFF808080u);
    mul->SetBlendMode(KGLImageComposition::blendMultiply);
    mul->SetVisible(false);
    mul->SetTransparency(200);
    ASSERT_EQ(c.AppendLayer(mul, nullptr), 0);
    c.GetLayerAt(0)->SetBlendMode(KGLImageComposition::blendAddition);
    ASSERT_EQ(c.AppendLayer(SolidLayer(L"base", 0, 0, 6, 1, 0xFF808080u), nullptr), 0);
    Layer *back = SolidLayer(L"back", 0, 0, 6, 1, 0xFFFFFFFFu);
    back->SetType(KGLImageComposition::layerBackground);
    ASSERT_EQ(c.AppendLayer(back, nullptr), 0);

    KGLImage flat;
    ASSERT_EQ(c.Flatten(&flat), 0);
    EXPECT_EQ(flat.GetWidth(), 6);
    EXPECT_EQ(flat.GetImageFormat() & formatTypeMask, static_cast<uint32_t>(formatRGB));
    // All the colours are grey, so the lowest byte stands for the whole pixel.
    auto channel = [&](int x) { return static_cast<int>(kgl_test::LockedPixel(flat, x, 0) & 0xFF); };
    EXPECT_EQ(channel(0), 0x80);
    // Multiplying gives 0x80 * 0x80 / 0xFF, about 64 or 0x40, with 1 allowed for rounding. Had the
    // transparency of 200 or the hidden flag counted, the value would lie much nearer to the 0x80
    // of the base.
    EXPECT_LE(std::abs(channel(1) - 0x40), 1);
    EXPECT_LE(std::abs(channel(2) - 0x40), 1);
    // The sum 0xA0 + 0x80 = 0x120 is more than a byte holds and is clamped to 0xFF.
    EXPECT_EQ(channel(3), 0xFF);
    EXPECT_EQ(channel(5), 0x80);

    // Three channels flatten into RGB without alpha (the paint buffer
    // draws it in its 32-bit layout) with the same colours.
    c.SetCanvasInfo(KGLSize(6, 1), 3);
    KGLImage three;
    ASSERT_EQ(c.Flatten(&three), 0);
    KGLImageInfo threeInfo;
    ASSERT_EQ(three.GetImageInfo(&threeInfo), 0);
    EXPECT_EQ(threeInfo.format, static_cast<uint32_t>(formatRGB));
    // The top byte means nothing in a format without alpha, so it is masked off before comparing.
    EXPECT_EQ(kgl_test::LockedPixel(three, 0, 0) & 0xFFFFFF, 0x808080u);
    EXPECT_EQ(kgl_test::LockedPixel(three, 3, 0) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(kgl_test::LockedPixel(three, 5, 0) & 0xFFFFFF, 0x808080u);

    // Channel counts without an RGB form flatten into 32-bit ARGB; no canvas
    // gives 1.
    c.SetCanvasInfo(KGLSize(6, 1), 1);
    ASSERT_EQ(c.Flatten(&flat), 0);
    EXPECT_EQ(flat.GetImageFormat(), static_cast<uint32_t>(formatARGB));
    KGLImageInfo info;
    flat.GetImageInfo(&info);
    EXPECT_EQ(info.depth, 32u);
    c.SetCanvasInfo(KGLSize(0, 1), 4);
    EXPECT_EQ(c.Flatten(&flat), 1);
}

TEST(ImageComposition, SavedFilesLoadAgainWithTheFlattenedMergedImage)
{
    KGLImageComposition c;
    c.SetCanvasInfo(KGLSize(4, 4), 4);
    ASSERT_EQ(c.AppendLayer(SolidLayer(L"青", 1, 1, 2, 2, 0xFF0000FFu), nullptr), 0);
    const std::wstring path = nolvix_test::PrivateTempFolder() + L"composition\\saved.psd";
    ASSERT_EQ(c.SavePsdFile(path.c_str()), 0);
    KGLImageComposition loaded;
    ASSERT_EQ(loaded.LoadPsdFile(path.c_str()), 0);
    ASSERT_EQ(loaded.GetLayerCount(), 1u);
    EXPECT_TRUE(loaded.GetLayerAt(0)->GetName() == L"青");
    EXPECT_EQ(kgl_test::LockedPixel(*loaded.GetLayerAt(0), 1, 1), 0xFF0000FFu);

    // The merged image is the flattened canvas.
    std::unique_ptr<KSystem::KFileInterface> pFile(KSystem::OpenFile(path.c_str(), 0x12));
    ASSERT_NE(pFile, nullptr);
    PSD::FileReader reader;
    ASSERT_EQ(reader.Open(pFile.get(), nullptr), 0);
    KGLImage merged;
    ASSERT_EQ(reader.ReadMergedImage(&merged), 0);
    // The layer covers 1 to 2 on both axes, so (2, 2) shows its blue, while (0, 3) lies outside
    // and stays 0.
    EXPECT_EQ(kgl_test::LockedPixel(merged, 2, 2) & 0xFFFFFFu, 0x0000FFu);
    EXPECT_EQ(kgl_test::LockedPixel(merged, 0, 3) & 0xFFFFFFu, 0u);
    EXPECT_EQ(loaded.LoadPsdFile((path + L".missing").c_str()), 1);
}

TEST(ImageComposition, VisibleRectangleOfTheLayerPixels)
{
    Layer layer;
    ASSERT_EQ(layer.CreateImage(8, 8, formatARGB, 32, 0, 1, 0), 0);
    layer.SetPosition(10, 20);
    const uint32_t dot = 0x80404040u;
    // The rectangle is x, y, width and height, so this is the single pixel (3, 4) of the layer.
    KGLImageRect one(3, 4, 1, 1);
    ASSERT_EQ(layer.FillImage(&dot, &one), 0);
    KGLImageComposition::Bounds b{};
    ASSERT_TRUE(layer.GetVisibleRect(&b, 0));
    // The bounds are in canvas coordinates, 10 + 3 = 13 and 20 + 4 = 24. Right and bottom are
    // inclusive, so one pixel has left equal to right, and a width is right - left + 1.
    EXPECT_EQ(b.left, 13);
    EXPECT_EQ(b.top, 24);
    EXPECT_EQ(b.right, 13);
    EXPECT_EQ(b.bottom, 24);
    // A pixel counts only when its alpha is above the threshold. The dot's alpha is exactly 0x80,
    // so nothing is visible and the result is false.
    EXPECT_FALSE(layer.GetVisibleRect(&b, 0x80));

    // Without alpha the colour sum counts.
    Layer rgb;
    ASSERT_EQ(rgb.CreateImage(4, 4, formatRGB, 32, 0, 1, 0), 0);
    const uint32_t colour = 0x010101u;
    KGLImageRect two(1, 0, 2, 3);
    rgb.FillImage(&colour, &two);
    // Each pixel sums to 1 + 1 + 1 = 3, which is above 2 but not above 3. The filled part spans x
    // from 1 to 2 and y from 0 to 2.
    ASSERT_TRUE(rgb.GetVisibleRect(&b, 2));
    EXPECT_EQ(b.left, 1);
    EXPECT_EQ(b.right, 2);
    EXPECT_EQ(b.bottom, 2);
    EXPECT_FALSE(rgb.GetVisibleRect(&b, 3));

    // A part of the canvas as its own image.
    KGLImage part;
    // The rectangle is in canvas coordinates: the dot at (13, 24) lands at (13 - 12, 24 - 22) =
    // (1, 2) of the new image.
    ASSERT_EQ(layer.ExtractLayerImage(&part, KGLImageRect(12, 22, 4, 4)), 0);
    EXPECT_EQ(part.GetWidth(), 4);
    EXPECT_EQ(kgl_test::LockedPixel(part, 1, 2), dot);
    EXPECT_EQ(kgl_test::LockedPixel(part, 0, 0), 0u);
}
