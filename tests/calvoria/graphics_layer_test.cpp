// Scenario graphics layers: the eased move action, absolute and offset
// moves, crossfading image loads, paths, save streams and their caps, and
// duplicates.
#include <gtest/gtest.h>

#include "common/calvoria/cgl_graphics_layer.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "support/scenario_host.h"
#include "tests/support/kovaraglx/skin_archive_builder.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace CalvoriaGL;
using Layer = CGLGraphicsLayer;

namespace {

// Sets only x, the time and the two speeds; the other values keep their defaults. Speeds of 1 and
// 1 give even motion.
Layer::MovePoint Point(float x, uint32_t time, float v0 = 1.0f, float v1 = 1.0f)
{
    Layer::MovePoint point;
    point.param.x = x;
    point.time = time;
    point.v0 = v0;
    point.v1 = v1;
    return point;
}

// The action's x at the progress.
double XAt(Layer::LayerMoveAction &action, double rProgress, bool bOffset = false)
{
    // A fresh sprite supplies the starting parameter, so x shows what the action wrote and nothing
    // from an earlier call.
    KovaraGL::KGLSprite sprite;
    KovaraGL::KGLSprite::Parameter param = sprite.GetParameter();
    (void)bOffset;
    action.Apply(param, rProgress);
    return param.vDst.x;
}

// A stream of the bytes, for loading.
void Fill(KSystem::KSmartBuffer &buffer, const std::vector<uint8_t> &bytes)
{
    // Loading reads from the current position, which is at the end after the write, so the stream
    // is wound back.
    buffer.Write(bytes.data(), (uint32_t)bytes.size());
    buffer.Seek(0, KSystem::KFileInterface::seekBegin);
}

std::vector<uint8_t> BytesOf(KSystem::KSmartBuffer &buffer)
{
    // Reads from offset 0 whatever the current position is. An empty buffer gives an empty vector
    // without a read.
    std::vector<uint8_t> bytes((size_t)buffer.GetLength());
    if (!bytes.empty())
        buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    return bytes;
}

} // namespace

TEST(GraphicsLayerMove, SegmentsEaseAlongTheCubicOfTheirSpeeds)
{
    // With speeds of 0 the curve is 3p² - 2p³: at p = 0.25 that is 0.1875 - 0.03125 = 0.15625 of
    // the way. At p = 0.5 both kinds of curve are halfway, so the quarter point is what tells them
    // apart.
    const struct
    {
        float m_v0, m_v1;
        double m_rProgress;
        double m_rX;
    } cases[] = {
        {1, 1, 0.5, 250}, {0, 0, 0.5, 250}, {0, 0, 0.25, 0.15625 * 500}, {1, 1, 1.0, 500}, {1, 1, 0.0, 0},
    };
    for (const auto &c : cases)
    {
        Layer::LayerMoveAction action;
        KSystem::KArray<Layer::MovePoint> points;
        points.Add(Point(0, 0));
        // The speeds sit on the segment's end point. Point 0 keeps speeds of 1, which have no
        // effect on the result.
        points.Add(Point(500, 500, c.m_v0, c.m_v1));
        action.SetMovePoints(points, false);
        EXPECT_EQ(500u, action.GetDuration());
        EXPECT_NEAR(c.m_rX, XAt(action, c.m_rProgress), 1e-9) << c.m_v0 << " " << c.m_rProgress;
    }

    // Point 0's own time counts in the duration, but no segment spends it.
    Layer::LayerMoveAction late;
    KSystem::KArray<Layer::MovePoint> points;
    points.Add(Point(0, 100));
    points.Add(Point(400, 400));
    late.SetMovePoints(points, false);
    // 100 + 400 = 500 ms in all, but the segment runs from 0 to 400 ms. Progress 0.4 is 200 ms,
    // half of the segment, so x is 200. Progress 0.9 is 450 ms, behind the last segment, and x
    // reads 0 instead of the end value 400.
    EXPECT_EQ(500u, late.GetDuration());
    EXPECT_NEAR(200.0, XAt(late, 0.4), 1e-9);
    EXPECT_EQ(0.0, XAt(late, 0.9));
}

TEST(GraphicsLayerMove, OffsetTransparenciesCombineAsOpacities)
{
    const struct
    {
        // Transparency runs from 0, opaque, to 256, and the opacities multiply: 128 and 128 leave
        // 128 * 128 / 256 = 64 of opacity, so 192 of transparency. The last case checks that input
        // outside the range still ends at 256.
        int32_t m_nOld, m_nMoved, m_nResult;
    } cases[] = {{128, 128, 192}, {0, 0, 0}, {256, 0, 256}, {0, 256, 256}, {-40, 400, 256}};
    for (const auto &c : cases)
    {
        Layer::LayerMoveAction action;
        KSystem::KArray<Layer::MovePoint> points;
        Layer::MovePoint from, to;
        // Both points hold the same value, so the progress at which the action is applied does not
        // matter.
        from.param.tr = c.m_nMoved;
        to.param.tr = c.m_nMoved;
        to.time = 100;
        points.Add(from);
        points.Add(to);
        action.SetMovePoints(points, true);
        EXPECT_EQ((uint32_t)Layer::moveMask, action.GetRelativeFlags());
        KovaraGL::KGLSprite sprite;
        KovaraGL::KGLSprite::Parameter param = sprite.GetParameter();
        param.nTransparency = c.m_nOld;
        action.Apply(param, 0.5);
        EXPECT_EQ(c.m_nResult, param.nTransparency) << c.m_nOld << " " << c.m_nMoved;
    }
}

TEST(GraphicsLayer, MovesStartFromTheStoredParameter)
{
    Layer layer;
    // One point: an offset move does nothing, an absolute one applies it.
    layer.PrepareMove(true);
    // PrepareMove(true) supplied a starting point, but one point makes no segment, so no action is
    // created.
    layer.StartMove(0, true);
    EXPECT_FALSE(layer.HasActions());
    Layer::MovePoint single = Point(30, 0);
    layer.AddMovePoint(single);
    layer.StartMove(0, false);
    // A single absolute point is taken over at once, without an action, and marks the stored
    // parameter as set. The next move starts from it.
    EXPECT_EQ(30.0, layer.GetParameter().vDst.x);
    EXPECT_EQ(1, layer.m_fStoredParam);

    layer.PrepareMove(false);
    // PrepareMove put the stored x of 30 in front, so this move runs from 30 to 130 in 1000 ms.
    layer.AddMovePoint(Point(130, 1000));
    layer.StartMove(0, false);
    EXPECT_TRUE(layer.IsMoving(false));
    // The last parameter is the goal of the move, known as soon as the move starts and not only
    // when it ends.
    EXPECT_EQ(130.0f, layer.GetLastParam().x);
    // The next move starts where this one ends, while it still runs.
    layer.PrepareMove(false);
    EXPECT_EQ(130.0f, layer.m_arrayMoves[0].param.x);
    // Takes away the point just prepared, so that the checks go on with the running move alone.
    layer.m_arrayMoves.RemoveAll();
    layer.RunActions(500);
    // Halfway at even speed: 30 + 0.5 * 100 = 80.
    EXPECT_NEAR(80.0, layer.GetParameter().vDst.x, 1e-9);
    // Finishing jumps to the end of the move instead of stopping where it is.
    layer.FinishMove(false, false);
    EXPECT_FALSE(layer.IsMoving(true));
    EXPECT_EQ(130.0, layer.GetParameter().vDst.x);

    // A style's offset moves the layer and its stored position.
    Layer::LayerStyle style;
    style.offset_x = 10;
    style.pivot_x = 5;
    layer.SetLayerStyle(style);
    EXPECT_EQ(140.0, layer.GetParameter().vDst.x);
    EXPECT_EQ(5.0, layer.GetParameter().vCenter.x);
    // The stored position has to shift along with the visible one, or the next move would start 10
    // to the left of the layer.
    EXPECT_EQ(140.0f, layer.GetLastParam().x);
}

TEST(GraphicsLayer, ImagesGoIntoTheLayersThatTakeThem)
{
    // These types take no image of their own: the load answers 1 and adds no child layer.
    const int32_t refused[] = {Layer::typeLayerSet, Layer::typeFbVram, Layer::typeFbRam, Layer::typeFbCpu};
    for (int32_t nType : refused)
    {
        Layer layer;
        Layer::LayerStyle style;
        style.layer_type = nType;
        layer.SetLayerStyle(style);
        EXPECT_EQ(1, layer.LoadLayerImage(L"none.qdi", 100)) << nType;
        EXPECT_EQ(0u, layer.GetChildCount()) << nType;
    }
    // A crossfading layer that cannot load the image stays as it was.
    Layer buffered;
    Layer::LayerStyle style;
    style.layer_type = Layer::typeBufLayer;
    buffered.SetLayerStyle(style);
    // The failure must leave neither an empty child nor a reference to an image layer behind.
    EXPECT_EQ(1, buffered.LoadLayerImage(L"missing.qdi", 100));
    EXPECT_EQ(0u, buffered.GetChildCount());
    EXPECT_EQ(nullptr, buffered.GetSubLayer());
}

TEST(GraphicsLayer, PathsDescendThroughLayersAndThenSpriteIds)
{
    // Two branches: the layers a and b with the plain sprite c below them, and the plain sprites
    // p, q and r nested in each other.
    Layer root;
    Layer *pA = new Layer;
    pA->SetID(L"a");
    root.AddChild(pA);
    Layer *pB = new Layer;
    pB->SetID(L"b");
    pA->AddChild(pB);
    KovaraGL::KGLSprite *pC = new KovaraGL::KGLSprite;
    pC->SetID(L"c");
    pB->AddChild(pC);
    KovaraGL::KGLSprite *pPlain = new KovaraGL::KGLSprite;
    pPlain->SetID(L"p");
    root.AddChild(pPlain);
    KovaraGL::KGLSprite *pInner = new KovaraGL::KGLSprite;
    pInner->SetID(L"q");
    pPlain->AddChild(pInner);
    KovaraGL::KGLSprite *pDeep = new KovaraGL::KGLSprite;
    pDeep->SetID(L"r");
    pInner->AddChild(pDeep);

    // An empty path names the root itself, and a step that is not found ends the search with null
    // even if a later name exists. In "p.q\\r" the sprite p is no layer, so the rest of the path
    // is looked up by sprite ids, with a backslash between the levels.
    const struct
    {
        const wchar_t *m_pwszPath;
        KovaraGL::KGLSprite *m_pFound;
    } cases[] = {
        {L"a.b.c", pC}, {L"a.b", pB}, {L"", &root}, {L"x.b", nullptr}, {L"p.q\\r", pDeep}, {L"a.x", nullptr},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.m_pFound, Layer::FindSpriteByPath(&root, c.m_pwszPath)) << c.m_pwszPath;
    EXPECT_EQ(pB, root.FindLayerByPath(L"a.b"));
    // The path leads to c, but c is a plain sprite, so the search for a layer answers null.
    EXPECT_EQ(nullptr, root.FindLayerByPath(L"a.b.c"));
}

TEST(GraphicsLayer, SavedLayersKeepStyleParameterAndMovesWithinTheirCaps)
{
    Layer layer;
    Layer::LayerStyle style;
    style.layer_type = Layer::typeBufLayer;
    style.layer_width = 640;
    style.priority = 3;
    layer.SetLayerStyle(style);
    layer.m_fStoredParam = 1;
    layer.m_paramStored.tr = 77;
    layer.PrepareMove(true);
    // PrepareMove already placed one point, so the list holds two and this one has index 1.
    layer.AddMovePoint(Point(9, 90));

    KSystem::KSmartBuffer saved;
    ASSERT_EQ(0, layer.SaveObject(&saved));
    const std::vector<uint8_t> bytes = BytesOf(saved);
    // The layer's own part: 4 + 36 + 4 + 4 + 32 + 4 + 2 * 44 bytes at the end.
    const size_t nLayerPart = 4 + 36 + 4 + 4 + 32 + 4 + 2 * 44;
    ASSERT_GT(bytes.size(), nLayerPart);
    // What the base class writes comes first. Its length is worked out from the total, so the
    // offsets below hold whatever that length is.
    const size_t nOwn = bytes.size() - nLayerPart;

    // Runs a load on a private copy of the bytes and returns its result, 0 for success.
    const auto Load = [&](const std::vector<uint8_t> &stream, Layer &into) {
        KSystem::KSmartBuffer buffer;
        Fill(buffer, stream);
        return into.LoadObject(&buffer);
    };
    {
        Layer copy;
        ASSERT_EQ(0, Load(bytes, copy));
        EXPECT_EQ(640, copy.GetLayerStyle().layer_width);
        EXPECT_EQ(3, copy.GetLayerStyle().priority);
        EXPECT_EQ(77, copy.m_paramStored.tr);
        ASSERT_EQ(2u, copy.m_arrayMoves.GetLength());
        EXPECT_EQ(90u, copy.m_arrayMoves[1].time);
    }
    // A larger style record: the extra bytes are skipped.
    {
        // The first four bytes of the layer's part are the size of the style record. Here the size
        // says 40, and four filler bytes follow the 36 known ones. If they were not skipped, all
        // later fields would be read four bytes too early.
        std::vector<uint8_t> larger(bytes.begin(), bytes.begin() + (std::ptrdiff_t)nOwn);
        const uint8_t size40[4] = {40, 0, 0, 0};
        larger.insert(larger.end(), size40, size40 + 4);
        larger.insert(larger.end(), bytes.begin() + (std::ptrdiff_t)nOwn + 4,
                      bytes.begin() + (std::ptrdiff_t)nOwn + 40);
        larger.insert(larger.end(), {0xAA, 0xBB, 0xCC, 0xDD});
        larger.insert(larger.end(), bytes.begin() + (std::ptrdiff_t)nOwn + 40, bytes.end());
        Layer copy;
        ASSERT_EQ(0, Load(larger, copy));
        EXPECT_EQ(640, copy.GetLayerStyle().layer_width);
        EXPECT_EQ(77, copy.m_paramStored.tr);
        EXPECT_EQ(2u, copy.m_arrayMoves.GetLength());
    }
    // A count of points the stream cannot hold, and a size that cannot be
    // allocated, are refused.
    const auto Patched = [&](size_t nAt, uint32_t nValue) {
        // Overwrites four bytes in a copy, lowest byte first: 16385 is 0x4001 and becomes 01 40 00
        // 00.
        std::vector<uint8_t> patched = bytes;
        for (int i = 0; i < 4; ++i)
            patched[nAt + (size_t)i] = (uint8_t)(nValue >> (8 * i));
        return patched;
    };
    // Offset of the point count: 80 bytes into the layer's part, right behind the stored
    // parameter.
    const size_t nCountAt = nOwn + 4 + 36 + 4 + 4 + 32;
    // The stream holds two points, so 3 is the smallest count that is too large. The biggest one,
    // times 44 bytes a point, no longer fits in 32 bits. A refused load leaves the list empty.
    for (uint32_t nCount : {3u, 0x01000000u, 0xFFFFFFFFu})
    {
        Layer copy;
        EXPECT_EQ(1, Load(Patched(nCountAt, nCount), copy)) << nCount;
        EXPECT_EQ(0u, copy.m_arrayMoves.GetLength()) << nCount;
    }
    // More points than a list may hold, all present in the stream.
    {
        std::vector<uint8_t> many = Patched(nCountAt, Layer::maxMovePoints + 1);
        // Two points are there already, so maxMovePoints - 1 zeroed ones make one more than the
        // limit. The length check after it makes sure that the limit, and not a short stream,
        // causes the refusal.
        many.resize(many.size() + (size_t)(Layer::maxMovePoints - 1) * Layer::pointBytes, 0);
        ASSERT_EQ(nCountAt + 4 + (size_t)(Layer::maxMovePoints + 1) * Layer::pointBytes, many.size());
        Layer copy;
        EXPECT_EQ(1, Load(many, copy));
        EXPECT_EQ(0u, copy.m_arrayMoves.GetLength());
        many = Patched(nCountAt, Layer::maxMovePoints);
        // The limit itself is still allowed: two points and maxMovePoints - 2 more.
        many.resize(many.size() + (size_t)(Layer::maxMovePoints - 2) * Layer::pointBytes, 0);
        EXPECT_EQ(0, Load(many, copy));
        EXPECT_EQ((uint32_t)Layer::maxMovePoints, copy.m_arrayMoves.GetLength());
    }
    // The width lies 12 bytes into the style record, behind its size field.
    const size_t nWidthAt = nOwn + 4 + 12;
    for (uint32_t nWidth : {16385u, 0x80000000u})
    {
        Layer copy;
        Load(Patched(nWidthAt, nWidth), copy);
        // A width out of range is replaced by 1280 while loading. The second value has its top bit
        // set, so it would be negative as a signed number.
        EXPECT_EQ(1280, copy.GetLayerStyle().layer_width) << nWidth;
    }
    Layer::LayerStyle huge;
    huge.layer_type = Layer::typeBufLayer;
    // Set up directly, such a width is refused and not replaced. The height of 2 keeps the area
    // small, 32770 pixels, so it is the width alone that counts.
    huge.layer_width = 16385;
    huge.layer_height = 2;
    EXPECT_EQ(1, Layer::SetupLayerBuffer(huge, &layer, nullptr));
    EXPECT_FALSE(layer.IsBuffered());
}

TEST(GraphicsLayer, DuplicatesKeepTheirStateButNoImageLayers)
{
    Layer layer;
    Layer::LayerStyle style;
    style.layer_type = Layer::typeBufLayer;
    style.pivot_y = 12;
    layer.SetLayerStyle(style);
    layer.m_fStoredParam = 1;
    layer.m_paramStored.fp = 5;
    layer.AddMovePoint(Point(1, 0));
    Layer *pSub = new Layer;
    pSub->SetID(L"@sub");
    layer.AddChild(pSub);
    // Marks the child as the current image layer, the reference that the copy must not take over.
    layer.m_refSub = pSub;
    std::unique_ptr<KovaraGL::KGLObject> pCopy(layer.Duplicate());
    // Duplicate answers the base type; the cast proves that the copy is a full layer. The
    // unique_ptr remains the owner.
    Layer *pLayer = dynamic_cast<Layer *>(pCopy.get());
    ASSERT_NE(nullptr, pLayer);
    EXPECT_EQ(12, pLayer->GetLayerStyle().pivot_y);
    EXPECT_EQ(5, pLayer->m_paramStored.fp);
    EXPECT_EQ(1u, pLayer->m_arrayMoves.GetLength());
    // A copied reference would point to the child of the original, so both image references start
    // out null.
    EXPECT_EQ(nullptr, pLayer->GetSubLayer());
    EXPECT_EQ(nullptr, pLayer->GetFadeOutLayer());
}

TEST(GraphicsLayer, QuickImageLoadsKeepAtMostTwoImageLayers)
{
    // Clears whatever decoders an earlier test left before setting them up anew. The inner scope
    // destroys the layer and the host before the decoders are released at the end.
    KovaraGL::KGLImageDecoderManager::Release();
    KovaraGL::KGLImageDecoderManager::Initialize();
    {
        CalvoriaTest::ScenarioHost host;
        std::vector<std::wstring> paths;
        for (uint32_t i = 0; i < 3; ++i)
        {
            const kglx_test::SkinBytes bytes = kglx_test::BitmapBytes(4, 4, 40 * i);
            paths.push_back(
                host.WriteFile(L"p" + std::to_wstring(i) + L".bmp", std::string(bytes.begin(), bytes.end())));
        }
        Layer layer;
        Layer::LayerStyle style;
        style.layer_type = Layer::typeBufLayer;
        layer.SetLayerStyle(style);
        // The first image becomes the sub layer; there is nothing to fade out yet.
        ASSERT_EQ(0, layer.LoadLayerImage(paths[0].c_str(), 300));
        Layer *pFirst = layer.GetSubLayer();
        ASSERT_NE(nullptr, pFirst);
        EXPECT_EQ(Layer::typeSubLayer, pFirst->GetLayerStyle().layer_type);
        ASSERT_EQ(0, layer.LoadLayerImage(paths[1].c_str(), 300));
        EXPECT_EQ(pFirst, layer.GetFadeOutLayer());
        // The old image goes down to priority 0 and the new one gets 1. The new one starts at
        // transparency 256, fully invisible, and fades in.
        EXPECT_EQ(0, pFirst->GetPriority());
        Layer *pSecond = layer.GetSubLayer();
        EXPECT_EQ(1, pSecond->GetPriority());
        EXPECT_EQ(256, pSecond->GetParameter().nTransparency);
        // The third load drops the first at once; the second fades out.
        ASSERT_EQ(0, layer.LoadLayerImage(paths[2].c_str(), 300));
        // Without this limit, loads that come faster than the 300 ms fade would pile up children.
        EXPECT_EQ(2u, layer.GetChildCount());
        EXPECT_EQ(pSecond, layer.GetFadeOutLayer());
        EXPECT_TRUE(layer.IsMoving(true));
        // Once the fade has run, the next frame drops the faded layer.
        layer.UpdateFrame(300);
        // The first call only brings the fade to its end. This one passes no time but finds the
        // move finished and removes the layer.
        layer.UpdateFrame(0);
        EXPECT_EQ(1u, layer.GetChildCount());
        EXPECT_EQ(nullptr, layer.GetFadeOutLayer());
        EXPECT_EQ(0, layer.GetSubLayer()->GetParameter().nTransparency);
    }
    KovaraGL::KGLImageDecoderManager::Release();
}

namespace {

// Counts what it is asked; answers no object.
class CountingProvider : public CGLBufferProvider
{
public:
    // Answering null makes the layer do without a shared object, so a buffer that exists
    // afterwards is one it got by itself.
    KovaraGL::KGLObject *GetBufferObject(int nKind) override
    {
        m_kinds.push_back(nKind);
        return nullptr;
    }
    std::vector<int> m_kinds;
};

} // namespace

TEST(GraphicsLayer, BuffersFollowTheLayerType)
{
    // The buffered types ask the provider once, for kind 1, except typeFbCpu, which never asks.
    // Only typeFbVram sets the buffer flag 256.
    const struct
    {
        int32_t m_nType;
        bool m_bBuffered;
        uint64_t m_nFlags;
        bool m_bAsked;
    } cases[] = {
        {Layer::typeLayer, false, 0, false},    {Layer::typeBufLayer, true, 0, true},
        {Layer::typeLayerSet, false, 0, false}, {Layer::typeFbVram, true, 256, true},
        {Layer::typeFbRam, true, 0, true},      {Layer::typeFbCpu, true, 0, false},
    };
    for (const auto &c : cases)
    {
        Layer layer;
        Layer::LayerStyle style;
        style.layer_type = c.m_nType;
        style.layer_width = 8;
        style.layer_height = 4;
        layer.SetLayerStyle(style);
        CountingProvider provider;
        // Having nothing to buffer is a success too: types without a buffer also answer 0.
        EXPECT_EQ(0, layer.SetupBuffer(&provider)) << c.m_nType;
        EXPECT_EQ(c.m_bBuffered, layer.IsBuffered()) << c.m_nType;
        EXPECT_EQ(c.m_bAsked ? std::vector<int>{1} : std::vector<int>{}, provider.m_kinds) << c.m_nType;
        if (!c.m_bBuffered)
            continue;
        // The mask leaves only the bit under test, so other buffer flags do not matter.
        EXPECT_EQ(c.m_nFlags, layer.GetBuffer()->GetBufferFlags() & 256u) << c.m_nType;
        int32_t nWidth = 0, nHeight = 0;
        // The image size comes from the style's 8 by 4, as no image was loaded.
        layer.GetImageSize(&nWidth, &nHeight);
        EXPECT_EQ(8, nWidth);
        EXPECT_EQ(4, nHeight);
        // A plain style releases the buffer again.
        style.layer_type = Layer::typeLayer;
        // The new type is passed in directly, and null will do as provider because releasing a
        // buffer asks for nothing.
        EXPECT_EQ(0, Layer::SetupLayerBuffer(style, &layer, nullptr));
        EXPECT_FALSE(layer.IsBuffered());
    }
}
