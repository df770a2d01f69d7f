// Composition settings: the attributes of a "composition" element with
// their defaults and forms, the record written back, the frame-rate
// conversions and the settings applied to a scene.
#include <gtest/gtest.h>

#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"

#include <string>

using namespace KovaraGL;
// Checks what a composition's settings record holds and what becomes of it. Text goes through
// Element into an XML element, ReadXML fills a CompositionInfo from that, the getters show the
// values and WriteXML turns the record back into attributes. The last test hands a record to a
// Composition and applies it to a K3DScene, whose getters then show the projection scaled to the
// output size. The composition refers to the record and does not copy it, so the record has to
// outlive it, and a later change shows at the next ApplySceneSettings.
typedef K3DSceneComposer SC;

namespace {

struct Element
{
    // Owns the parsed tree. Parse empties it first, so an element returned by an earlier Parse
    // must not be used after the next one.
    KSystem::KXMLDocument document;
    KSystem::KXMLDocument *Parse(const wchar_t *pwszText)
    {
        document.RemoveAll();
        EXPECT_EQ(0, document.ParseText(pwszText, nullptr));
        // With the document emptied above, the last child belongs to this text. Taking the last
        // passes over whatever the parser stored ahead of the root element.
        return document.GetChildAt(document.GetChildCount() - 1);
    }
};

TEST(ComposerCompositionInfo, AnEmptyElementReadsTheDefaults)
{
    Element e;
    SC::CompositionInfo info;
    EXPECT_EQ(nullptr, info.ReadXML(e.Parse(L"<composition/>")));
    EXPECT_EQ(1280, info.GetScreenWidth());
    EXPECT_EQ(720, info.GetScreenHeight());
    // The centre defaults are half the default size: 1280 / 2 = 640 and 720 / 2 = 360.
    EXPECT_EQ(640.0f, info.GetProjection().xCenter);
    EXPECT_EQ(360.0f, info.GetProjection().yCenter);
    EXPECT_EQ(1108.5126f, info.GetProjection().zScreen);
    EXPECT_EQ(1.0f, info.GetProjection().zScale);
    EXPECT_EQ(10.0f, info.GetProjection().zMin);
    EXPECT_EQ(10000.0f, info.GetProjection().zMax);
    EXPECT_TRUE(info.GetClearFlag());
    EXPECT_EQ(100.0, info.GetVisibleNear());
    EXPECT_EQ(5000.0, info.GetVisibleFar());
    // The fog range below has its defaults although the fog is off: flag and distances are read
    // separately.
    EXPECT_FALSE(info.GetFogFlag());
    EXPECT_EQ(0.0, info.GetFog().m_zNear);
    EXPECT_EQ(10000.0, info.GetFog().m_zFar);
    EXPECT_EQ(0u, info.GetTotalFrames());
    // Rate and scale are 0 when absent: such a composition never advances.
    EXPECT_EQ(0u, info.GetFramesPerSec());
    EXPECT_EQ(0u, info.GetFrameScale());
    EXPECT_EQ(0u, info.GetSpaceElement().GetChildCount());
    EXPECT_FALSE(info.GetSpaceElement().GetTag() == L"space");
    // A new record's rate is 60 frames a second.
    SC::CompositionInfo fresh;
    // The same two fields read 0 after the empty element, so ReadXML replaces a new record's 60
    // and 1 even when the attributes are absent.
    EXPECT_EQ(60u, fresh.GetFramesPerSec());
    EXPECT_EQ(1u, fresh.GetFrameScale());
}

TEST(ComposerCompositionInfo, AttributeFormsAndInvalidValues)
{
    Element e;
    const struct
    {
        const wchar_t *pwszText;
        // An absent flag reads as true, but a present one has to be "true" in lower case: "TRUE"
        // and "1" both give false.
        bool fClear;
        // Colours are hexadecimal without a prefix: "ff0000" reads as 0xFF0000, while "xyz" and an
        // absent attribute read as 0.
        uint32_t nColor;
        // Width and height fall back separately: 640 by "wide" keeps the 640 and takes 720 for the
        // height.
        int32_t nWidth, nHeight;
    } table[] = {
        {L"<composition fill_back_color=\"true\" back_color=\"ff0000\"/>", true, 0xFF0000u, 1280, 720},
        {L"<composition fill_back_color=\"TRUE\" back_color=\"xyz\"/>", false, 0, 1280, 720},
        {L"<composition fill_back_color=\"1\"/>", false, 0, 1280, 720},
        // A size of 0 or less would divide by zero or mirror the picture.
        {L"<composition screen_width=\"0\" screen_height=\"-5\"/>", true, 0, 1280, 720},
        {L"<composition screen_width=\"640\" screen_height=\"wide\"/>", true, 0, 640, 720},
    };
    for (const auto &row : table)
    {
        // A new record for the row, so that no value of the row before can stand in for a missing
        // one.
        SC::CompositionInfo info;
        info.ReadXML(e.Parse(row.pwszText));
        EXPECT_EQ(row.fClear, info.GetClearFlag()) << row.pwszText;
        EXPECT_EQ(row.nColor, info.GetClearColor()) << row.pwszText;
        EXPECT_EQ(row.nWidth, info.GetScreenWidth()) << row.pwszText;
        EXPECT_EQ(row.nHeight, info.GetScreenHeight()) << row.pwszText;
    }
}

TEST(ComposerCompositionInfo, ARecordWritesEveryAttributeBackInOrder)
{
    // The attributes in the order the record writes them.
    static const wchar_t *const kOrder[] = {L"screen_width",
                                            L"screen_height",
                                            L"pars_center_x",
                                            L"pars_center_y",
                                            L"screen_z",
                                            L"projection_zoom",
                                            L"projection_pixel_aspect",
                                            L"perspective_near",
                                            L"perspective_far",
                                            L"default_camera",
                                            L"fill_back_color",
                                            L"back_color",
                                            L"visible_near_distance",
                                            L"visible_far_distance",
                                            L"enable_fog",
                                            L"fog_color",
                                            L"fog_near",
                                            L"fog_far",
                                            L"border_color",
                                            L"border_thickness_a",
                                            L"border_thickness_b",
                                            L"total_frames",
                                            L"frames_per_sec",
                                            L"frame_scale"};
    // Value i belongs to attribute i of kOrder. Where the first test shows a default, the value
    // differs from it, so a field that was not read would write its default back and fail.
    static const wchar_t *const kValues[] = {
        L"1920", L"1080", L"960",  L"540",    L"1500", L"2",   L"1.5", L"5",   L"20000", L"cam",  L"false", L"FF00",
        L"50",   L"4000", L"true", L"808080", L"10",   L"900", L"FF",  L"1.5", L"2.5",   L"3000", L"30000", L"1001"};
    std::wstring text = L"<composition";
    for (int i = 0; i < 24; ++i)
        text += std::wstring(L" ") + kOrder[i] + L"=\"" + kValues[i] + L"\"";
    text += L"><space id=\"\"><children/></space></composition>";
    Element e;
    SC::CompositionInfo info;
    info.ReadXML(e.Parse(text.c_str()));
    KSystem::KXMLDocument out;
    out.SetTag(L"composition");
    info.WriteXML(&out);
    // Reals come back in the document's real-number form.
    static const bool kReal[24] = {false, false, true,  true,  true, true, true,  true, true, false, false, false,
                                   true,  true,  false, false, true, true, false, true, true, false, false, false};
    ASSERT_EQ(24u, out.GetAttributeCount());
    for (uint32_t i = 0; i < 24; ++i)
    {
        // Looked up by name. With the count of 24 above, 24 hits on different names mean that no
        // attribute is missing and none is extra.
        KSystem::KString *pValue = out.GetAttribute(kOrder[i]);
        ASSERT_NE(nullptr, pValue) << i;
        // Integers, flags and colours have to come back letter for letter, so FF00 gains neither a
        // prefix nor leading zeros.
        KSystem::KString strWant = kValues[i];
        // The expected text goes through the same number formatting, so the test does not fix how
        // 1.5 is spelled.
        if (kReal[i])
            strWant.SetNumber(KSystem::KString(kValues[i]).AsNumber(nullptr));
        EXPECT_STREQ(strWant.GetBuffer(), pValue->GetBuffer()) << kOrder[i];
    }
    ASSERT_EQ(1u, out.GetChildCount());
    EXPECT_TRUE(out.GetChildAt(0)->GetTag() == L"space");
    // A copy writes the same; a stored element that is no "space" writes no
    // child.
    SC::CompositionInfo copy(info);
    EXPECT_EQ(30000u, copy.GetFramesPerSec());
    // GetSpaceElement gives the stored element itself, so the new tag takes effect in the copy,
    // and the tag decides whether WriteXML adds the child.
    copy.GetSpaceElement().SetTag(L"other");
    KSystem::KXMLDocument other;
    copy.WriteXML(&other);
    EXPECT_EQ(0u, other.GetChildCount());
    EXPECT_TRUE(info.IsDefaultCamera(L"cam"));
    EXPECT_FALSE(info.IsDefaultCamera(L"Cam"));
}

TEST(ComposerCompositionInfo, FramesAndSeconds)
{
    SC::CompositionInfo info;
    info.SetFrameRate(30000, 1001);
    // Seconds are frames * scale / rate: 30 * 1001 / 30000 = 1.001. The way back is 1.001 * 30000
    // / 1001 = 30.
    EXPECT_DOUBLE_EQ(1.001, info.FramesToSeconds(30));
    EXPECT_DOUBLE_EQ(30.0, info.SecondsToFrames(1.001));
    // With a rate or a scale of 0 one direction would divide by zero; the conversions tested here
    // give 0 instead.
    info.SetFrameRate(0, 1001);
    EXPECT_EQ(0.0, info.FramesToSeconds(30));
    info.SetFrameRate(30000, 0);
    EXPECT_EQ(0.0, info.SecondsToFrames(1));
}

// Counts the scene lock around the camera change.
class LockCountingScene : public K3DScene
{
public:
    int locks = 0;
    int Lock(long long n) override
    {
        ++locks;
        // Forwarding keeps the scene's real lock count right, which the test compares with 0 after
        // the settings are applied.
        return K3DScene::Lock(n);
    }
};

TEST(ComposerCompositionInfo, SettingsAppliedToASceneScaleTheProjection)
{
    K3DCompositionManager manager;
    SC composer(&manager);
    SC::CompositionInfo info;
    info.SetClear(0x123456, true);
    info.SetVisibleDistances(50, 900);
    info.SetFog(SC::CompositionInfo::FogParam{0xABCDEF, 5, 500}, true);
    info.SetBorder(SC::CompositionInfo::BorderParam{0xFF, 1.5f, 2.5f});
    info.SetDefaultCamera(L"cam");
    K3DProjectionParam projection = info.GetProjection();
    // A zoom other than 1 shows that the output ratio multiplies the record's zoom and does not
    // replace it: 2 * 640 / 1280 = 1.
    projection.zScale = 2.0f;
    info.SetProjection(projection);
    SC::Composition comp(&composer, &info, nullptr, 0);
    K3DSceneCamera *pCamera = new K3DSceneCamera;
    // Ties a camera to a serializer, so that the composition can find it by item id and give the
    // scene the camera behind it.
    class CameraItem : public SC::ItemCommonSerializer
    {
    public:
        K3DSceneCamera *pCamera;
        explicit CameraItem(K3DSceneCamera *p) : ItemCommonSerializer(L"camera", &s_itemTable), pCamera(p)
        {
            BindItem(p);
        }
        ~CameraItem() override
        {
            // Unbound while the camera still exists, so the serializer holds no dead pointer once
            // the camera is deleted.
            BindItem(nullptr);
            delete pCamera;
        }
    };
    comp.AddChild(&comp, new CameraItem(pCamera), L"cam");

    // Declared after the composition and therefore destroyed before it and before the camera that
    // its item owns.
    LockCountingScene scene;
    comp.ApplySceneSettings(&scene, 640, 360);
    const K3DProjectionParam &got = scene.GetProjection();
    // Both axes are halved, 640 / 1280 and 360 / 720, so the centre goes from (640, 360) to (320,
    // 180). The screen distance checked below is not scaled.
    EXPECT_EQ(320.0f, got.xCenter);
    EXPECT_EQ(180.0f, got.yCenter);
    EXPECT_EQ(1.0f, got.zScale);
    EXPECT_EQ(1108.5126f, got.zScreen);
    int32_t rgb = 0;
    EXPECT_TRUE(scene.GetClearColor(rgb));
    EXPECT_EQ(0x123456, rgb);
    EXPECT_EQ(900.0, scene.GetFarCullDistance());
    double zNear = 0, zFar = 0;
    EXPECT_TRUE(scene.GetFog(rgb, zNear, zFar));
    EXPECT_EQ(500.0, zFar);
    OffsetBorderParam border;
    scene.GetOffsetBorder(border);
    EXPECT_EQ(2.5f, border.fpCoefficient[1]);
    EXPECT_EQ(static_cast<K3DSceneItem *>(pCamera), scene.GetCamera());
    // ApplySceneSettings took the lock at least once, and the count of 0 after it means that it
    // gave back what it took.
    EXPECT_GE(scene.locks, 1);
    EXPECT_EQ(0, scene.GetLockCount());

    // An output of no size leaves the projection as it is.
    for (const int32_t *pSize : {(const int32_t[]){0, 360}, (const int32_t[]){640, 0}, (const int32_t[]){-640, 360}})
    {
        // One axis of 0 or less is enough: the centre of 320 and the zoom of 1 stay from the first
        // call.
        comp.ApplySceneSettings(&scene, pSize[0], pSize[1]);
        EXPECT_EQ(320.0f, scene.GetProjection().xCenter);
        EXPECT_EQ(1.0f, scene.GetProjection().zScale);
    }
    // A composition without the camera clears the scene's.
    info.SetDefaultCamera(L"none");
    // At full size the ratio is 1 and the centre returns to 640: scaling starts from the record,
    // not from the 320 the scene held.
    comp.ApplySceneSettings(&scene, 1280, 720);
    EXPECT_EQ(nullptr, scene.GetCamera());
    EXPECT_EQ(640.0f, scene.GetProjection().xCenter);
}

} // namespace
