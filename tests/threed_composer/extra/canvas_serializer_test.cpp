// The canvas item: its parameters as tables, the sizes and scales a
// document may give, the view mapping, the commands with and without an
// editor, document order, the effectors, and the drawing controllers'
// placement, transparency, commands and pointer input.
#include <gtest/gtest.h>

#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "threed/composer/extra/k3d_canvas_controllers.h"
#include "threed/composer/extra/k3d_canvas_media_tracks.h"
#include "threed/composer/extra/k3d_canvas_text.h"
#include "common/kovaraglx/sprite/kglx_basic_form.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_basic_form_parser.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "threed/composer/extra/k3d_canvas_serializer.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_editor_interface.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"

#include <cmath>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;
typedef K3DSceneComposer SC;

namespace {

// An editor double: the calls it received, as text, with their values.
class RecordingEditor : public SC::HostInterface, public K3DCompositionEditorInterface
{
public:
    // Names only the host class. The editor interface is found through IsKindOf and DynamicCast,
    // which answer for both bases.
    const NSLRuntimeClass *GetRuntimeClass() const override { return &SC::HostInterface::m_RuntimeClass; }
    bool IsKindOf(const NSLRuntimeClass *p) const override
    {
        return p == &K3DCompositionEditorInterface::m_RuntimeClass || SC::HostInterface::IsKindOf(p);
    }
    void *DynamicCast(const NSLRuntimeClass *p) override
    {
        // The class has two bases at different addresses. The static_cast moves the pointer to the
        // editor part; returning this unchanged as a void pointer would hand out the host part
        // under the wrong type.
        if (p == &K3DCompositionEditorInterface::m_RuntimeClass)
            return static_cast<K3DCompositionEditorInterface *>(this);
        return SC::HostInterface::DynamicCast(p);
    }
    const char *GetClassName() const override { return "RecordingEditor"; }
    void ReportErrorAt(const wchar_t *, const wchar_t *, int, const wchar_t *) override {}
    void OutputText(const wchar_t *) override {}
    // In these setters c is the parameter number and the last argument the label shown for the
    // edit. Both go into the note, while a matrix's value is not kept.
    void SetMatrixValue(uint32_t, uint32_t, uint32_t c, const K3DMatrix &, uint32_t, uint32_t e) override
    {
        Note(L"matrix", c, e);
    }
    void SetVectorValue(uint32_t, uint32_t, uint32_t c, const K3DVector &v, uint32_t, uint32_t e) override
    {
        Note(L"vector", c, e);
        vector = v;
    }
    void SetRealValue(uint32_t, uint32_t, uint32_t c, double value, uint32_t, uint32_t e) override
    {
        Note(L"real", c, e);
        real = value;
    }
    // Integer, boolean and text values leave no note, so the number of calls checked in the tests
    // covers the other kinds only.
    void SetIntegerValue(uint32_t, uint32_t, uint32_t, int32_t, uint32_t, uint32_t) override {}
    void SetBoolValue(uint32_t, uint32_t, uint32_t, bool, uint32_t, uint32_t) override {}
    void SetTextValue(uint32_t, uint32_t, uint32_t, const wchar_t *, uint32_t, uint32_t) override {}
    void ReservedValueSlot() override {}
    void SetDataValue(uint32_t, uint32_t, uint32_t c, const void *p, uint32_t n, uint32_t, uint32_t e) override
    {
        Note(L"data", c, e);
        // Only data of 16 bytes is copied, which is two doubles such as a centre point; anything
        // else would not fit the array.
        if (n == 16)
            std::memcpy(data, p, 16);
    }
    // Entries read kind:parameter:label, so "real:27:..." is a real value sent for parameter 27.
    // One string comparison then covers all three.
    void Note(const wchar_t *pwszKind, uint32_t c, uint32_t e)
    {
        calls.push_back(std::wstring(pwszKind) + L":" + std::to_wstring(c) + L":" +
                        reinterpret_cast<const wchar_t *>((uintptr_t)e));
    }
    std::vector<std::wstring> calls;
    K3DVector vector;
    double real = 0;
    double data[2] = {0, 0};
};

// A canvas inside a composition of a document with default settings.
struct CanvasFixture
{
    // Each member takes pointers to the ones above it, so the declaration order is also the needed
    // order of construction, and destruction runs the other way round.
    K3DCompositionManager manager;
    SC composer{&manager};
    SC::CompositionInfo info;
    SC::Composition composition{&composer, &info, nullptr, 0};
    K3DCanvasSerializer *pCanvas = new K3DCanvasSerializer;
    CanvasFixture() { composition.GetSpace()->AddItem(pCanvas); }
    // Runs before the members are destroyed, so the canvas is gone before the composition that
    // holds it.
    ~CanvasFixture() { delete pCanvas; }
};

// Notes the list's state when it is asked for images.
class PlacementProbe : public K3DCanvasBasicController
{
public:
    PlacementProbe() : K3DCanvasBasicController(L"probe") {}
    // Copies the list's state during the call, because DrawImages puts the list back afterwards
    // and a look from outside would find the old values.
    void CollectImages(KGLDrawImageParamList &list) override
    {
        affine = *list.GetTransformation();
        transparency = list.GetTransparency();
        ++collects;
    }
    KGLAffine affine;
    uint32_t transparency = 0;
    int collects = 0;
};

// A drawer that may consume pointer events and counts them.
class PointerProbe : public K3DCanvasBasicController
{
public:
    explicit PointerProbe(bool bConsume) : K3DCanvasBasicController(L"probe"), consume(bConsume) {}
    void CollectImages(KGLDrawImageParamList &) override {}
    // Notes the button whether or not the event is consumed, so a test can tell a drawer that
    // declined from one that was not asked.
    bool OnButtonDown(float, float, int nButton) override
    {
        buttons.push_back(nButton);
        return consume;
    }
    bool OnMouseWheel(float, float, float a) override
    {
        amount = a;
        return consume;
    }
    // Changeable, so that one test can see both behaviours of the same drawer.
    bool consume;
    std::vector<int> buttons;
    float amount = 0;
};

// Inverts colours into the target it is handed.
class InvertingEffector : public SC::Controller, public K3DCanvasSerializer::ImageEffector
{
public:
    InvertingEffector() : Controller(L"invert") {}
    const NSLRuntimeClass *GetRuntimeClass() const override { return &Controller::m_RuntimeClass; }
    // Answers for the second base with its own address; the canvas needs this to recognise the
    // controller as an effector.
    void *DynamicCast(const NSLRuntimeClass *p) override
    {
        if (p == &K3DCanvasSerializer::ImageEffector::m_RuntimeClass)
            return static_cast<K3DCanvasSerializer::ImageEffector *>(this);
        return Controller::DynamicCast(p);
    }
    bool IsKindOf(const NSLRuntimeClass *p) const override
    {
        return p == &K3DCanvasSerializer::ImageEffector::m_RuntimeClass || Controller::IsKindOf(p);
    }
    const char *GetClassName() const override { return "InvertingEffector"; }
    bool IsActive() override { return true; }
    // Only notes the target and leaves the pixels alone, so images without a buffer will do. The
    // returned image is the one the canvas goes on with.
    KGLImageObject *ApplyEffect(KGLPaintContextInterface *, KGLImageObject *pTarget, KGLImageObject *) override
    {
        targets.push_back(pTarget);
        return pTarget;
    }
    std::vector<KGLImageObject *> targets;
};

KSystem::KXMLDocument *Parse(KSystem::KXMLDocument &document, const wchar_t *pwszText)
{
    EXPECT_EQ(0, document.ParseText(pwszText, nullptr));
    // Takes the last child, so nodes that precede the root element do not matter. The result
    // belongs to the document, which has to outlive its use.
    return document.GetChildAt(document.GetChildCount() - 1);
}

} // namespace

// Checks name, type and flags of the canvas's own parameters, 17 to 29, against a table. These
// numbers are used directly in the other tests, so inserting a parameter in the middle breaks them
// all.
TEST(ComposerCanvas, DescriptorsFollowTheTable)
{
    K3DCanvasSerializer canvas;
    struct Row
    {
        int index;
        const wchar_t *key;
        int type;
        uint32_t flags;
    };
    const Row rows[] = {
        {17, L"item_class", SC::typeString, 0x000d},       {18, L"render_priority", SC::typeInteger, 0x0001},
        {19, L"canvas_width", SC::typeInteger, 0x1001},    {20, L"canvas_height", SC::typeInteger, 0x1001},
        {21, L"canvas_framebuffer", SC::typeBool, 0x1011}, {22, L"canvas_back_alpha", SC::typeReal, 0x1041},
        {23, L"canvas_center", SC::typeVector2, 0x1001},   {24, L"coords_mode", SC::typeString, 0x101d},
        {25, L"depth_mask_op", SC::typeString, 0x100d},    {26, L"view3d_scale", SC::typeReal, 0x1001},
        {27, L"view2d_angle", SC::typeReal, 0x1041},       {28, L"fit_view_angle", SC::typeBool, 0x1101},
        {29, L"fit_view_pos", SC::typeBool, 0x1101},
    };
    EXPECT_EQ(30, canvas.GetParameterCount());
    for (const Row &row : rows)
    {
        SCOPED_TRACE(row.index);
        EXPECT_STREQ(row.key, canvas.GetParameterName(row.index));
        EXPECT_EQ(row.type, canvas.GetParameterType(row.index));
        EXPECT_EQ(row.flags, canvas.GetParameterFlags(row.index));
        // The search by name has to lead back to the same number, since documents name their
        // parameters by key.
        EXPECT_EQ(row.index, canvas.FindParameter(row.key));
    }
    EXPECT_STREQ(L"基本設定", canvas.GetParameterGroupName(0));
    EXPECT_STREQ(L"キャンバス", canvas.GetParameterGroupName(1));
    // The two mode selectors share their display name.
    EXPECT_STREQ(L"表示モード", canvas.GetParameterDisplayName(24));
    EXPECT_STREQ(canvas.GetParameterDisplayName(24), canvas.GetParameterDisplayName(25));
    double lo = 0, hi = 0;
    ASSERT_TRUE(canvas.GetParameterRange(27, lo, hi));
    EXPECT_EQ(1.0, lo);
    EXPECT_EQ(150.0, hi);
    EXPECT_STREQ(L"effect3", canvas.GetParameterString(17));
    EXPECT_EQ(4, canvas.GetParameterInteger(18));
}

// The mode and the frame buffer switch decide together. The depth mask needs frame_3d with the
// buffer off, the 3D scale needs frame_3d, and the angle and the fit command need view_2d whatever
// the buffer is.
TEST(ComposerCanvas, EnabledParametersFollowModeAndFrameBuffer)
{
    struct Case
    {
        const wchar_t *mode;
        bool buffer;
        bool depth, scale, angle, fit;
    };
    const Case cases[] = {
        {L"frame_3d", true, false, true, false, false},
        {L"frame_3d", false, true, true, false, false},
        {L"view_2d", true, false, false, true, true},
        {L"view_2d", false, false, false, true, true},
    };
    for (const Case &c : cases)
    {
        K3DCanvasSerializer canvas;
        canvas.SetParameterString(24, c.mode);
        canvas.SetParameterBool(21, c.buffer);
        SCOPED_TRACE(testing::Message() << (c.buffer ? "buffer " : "no buffer ") << (c.mode[0] == L'f' ? "3d" : "2d"));
        EXPECT_EQ(c.depth, canvas.IsParameterEnabled(25));
        EXPECT_EQ(c.scale, canvas.IsParameterEnabled(26));
        EXPECT_EQ(c.angle, canvas.IsParameterEnabled(27));
        EXPECT_EQ(c.fit, canvas.IsParameterEnabled(28));
        // These are off in all four combinations, and the second list is on in all four.
        for (int i : {7, 8, 9, 10, 11, 15, 16})
            EXPECT_FALSE(canvas.IsParameterEnabled(i)) << i;
        for (int i : {0, 6, 12, 17, 19, 24, 29})
            EXPECT_TRUE(canvas.IsParameterEnabled(i)) << i;
    }
}

TEST(ComposerCanvas, OptionTextsMatchExactlyAndBackAlphaFillsTheBuffer)
{
    K3DCanvasSerializer canvas;
    EXPECT_STREQ(L"frame_3d", canvas.GetParameterString(24));
    EXPECT_STREQ(L"no_write", canvas.GetParameterString(25));
    // Neither other case nor a trailing space is forgiven, and a word that does not match leaves
    // the mode as it was.
    for (const wchar_t *pwszWrong : {L"View_2d", L"view_2d ", L"", L"2d"})
    {
        canvas.SetParameterString(24, pwszWrong);
        EXPECT_STREQ(L"frame_3d", canvas.GetParameterString(24));
    }
    canvas.SetParameterString(25, L"no_test");
    // The stored number is the place of the word in the option list, which has five entries from 0
    // to 4; no_write_gt at 3 is checked below.
    EXPECT_EQ(4, canvas.GetDepthMaskOp());
    canvas.SetParameterString(25, L"NO_TEST");
    EXPECT_EQ(4, canvas.GetDepthMaskOp());
    canvas.SetParameterString(24, L"view_2d");
    EXPECT_EQ(K3DSceneItemSprite::coordsView2D, canvas.GetCoordsMode());
    KSystem::KObjectArray<KSystem::KString> options;
    ASSERT_TRUE(canvas.GetParameterOptions(25, options));
    ASSERT_EQ(5u, options.GetLength());
    EXPECT_STREQ(L"no_write_gt", options.GetAt(3)->GetTerminatedText());

    canvas.SetParameterReal(22, 0.5);
    EXPECT_EQ(128u, canvas.GetBackAlpha());
    // The alpha is stored in 8 bits: 0.5 * 255 = 127.5 rounds to 128, so what reads back is 128 /
    // 255 and not 0.5.
    EXPECT_DOUBLE_EQ(128 / 255.0, canvas.GetParameterReal(22));
    canvas.EnsureBuffer();
    ASSERT_TRUE(canvas.IsBuffered());
    uint32_t nFill = 0;
    ASSERT_TRUE(canvas.GetFillBackColor(&nFill));
    // The stored alpha 128 is 0x80 in the top byte, and the colour below it is black.
    EXPECT_EQ(0x80000000u, nFill);
    canvas.SetParameterReal(22, 7.0);
    // Alpha values outside 0 to 1 are clamped to the nearer end, unlike the sizes, which are
    // refused.
    EXPECT_EQ(255u, canvas.GetBackAlpha());
    canvas.SetParameterReal(22, -1.0);
    EXPECT_EQ(0u, canvas.GetBackAlpha());
}

TEST(ComposerCanvas, DocumentSizesAndScalesOutsideTheirRangeKeepThePreviousValue)
{
    K3DCanvasSerializer canvas;
    // Two values below the range and two above it. They are refused as a whole, so the defaults
    // 1280 and 720 stay.
    for (int32_t n : {0, -5, 8193, 100000})
    {
        canvas.SetParameterInteger(19, n);
        canvas.SetParameterInteger(20, n);
    }
    EXPECT_EQ(1280, canvas.GetParameterInteger(19));
    EXPECT_EQ(1280, canvas.GetCanvasWidth());
    EXPECT_EQ(720, canvas.GetParameterInteger(20));
    // The two ends of the range, 8192 and 1, are themselves allowed.
    canvas.SetParameterInteger(19, 8192);
    canvas.SetParameterInteger(20, 1);
    EXPECT_EQ(8192, canvas.GetCanvasWidth());
    EXPECT_EQ(1, canvas.GetHeight());

    // The scale divides the item's matrix: 0 or a value that is no number
    // would fill it with infinities.
    canvas.SetParameterReal(26, 100.0);
    // Follows a valid 100, so a refused value shows as 100 staying in place. A NaN fails ordinary
    // comparisons, so a plain test for "too small" would let it through.
    for (double r : {0.0, -3.0, (double)std::nan(""), (double)INFINITY})
        canvas.SetParameterReal(26, r);
    EXPECT_EQ(100.0, canvas.GetParameterReal(26));
    const K3DMatrix &m = canvas.GetItemRecord()->m_matLocal;
    // Walks over the first nine numbers of the matrix as if they were an array, which relies on
    // their lying next to each other from m00 on.
    for (const double *p = &m.m00; p < &m.m00 + 9; ++p)
        EXPECT_TRUE(std::isfinite(*p));
    // The matrix carries the reciprocal of the scale: 1 / 100 here, and 1 / 50 = 0.02 after the
    // next change.
    EXPECT_DOUBLE_EQ(0.01, m.m00);
    canvas.SetParameterReal(26, 50.0);
    EXPECT_DOUBLE_EQ(0.02, canvas.GetItemRecord()->m_matLocal.m11);

    // The angle is held to its range, so the tangent stays finite.
    canvas.SetParameterReal(27, 180.0);
    // The tangent belongs to half the angle, so 150 degrees means tan 75, about 3.73, while 180
    // would mean tan 90, which has no finite value.
    EXPECT_EQ(150.0, canvas.GetParameterReal(27));
    EXPECT_TRUE(std::isfinite(canvas.GetViewTangent()));
    canvas.SetParameterReal(27, 0.0);
    EXPECT_EQ(1.0, canvas.GetParameterReal(27));
}

// Compares the view scale of a new canvas with one whose angle was set, then runs the fit command
// without and with an editor.
TEST(ComposerCanvas, ViewScaleFollowsTheAngleOnlyThroughItsSetter)
{
    K3DScene scene;
    SC::CompositionInfo info;
    scene.SetProjection(info.GetProjection());
    K3DCanvasSerializer fresh;
    fresh.SetParameterString(24, L"view_2d");
    // A new canvas keeps the tangent 0.5, not tan 30 degrees.
    EXPECT_EQ(0.5, fresh.GetViewTangent());
    const float sFresh = fresh.ViewAffine(&scene).a11;
    K3DCanvasSerializer set;
    set.SetParameterString(24, L"view_2d");
    set.SetParameterReal(27, 60.0);
    const float s = set.ViewAffine(&scene).a11;
    // The scale is the canvas's tangent divided by that of half the view angle. At 60 degrees both
    // are tan 30, about 0.577, which gives 1; the new canvas has 0.5 / 0.577 = 0.866.
    EXPECT_NEAR(1.0f, s, 1e-6f);
    EXPECT_NEAR(0.8660254f, sFresh, 1e-5f);
    // The horizontal shift is 640, half of the default width 1280.
    EXPECT_EQ(640.0f, set.ViewAffine(&scene).a13);

    // Without an editor the command stores the angle, not the tangent.
    CanvasFixture f;
    f.pCanvas->SetParameterReal(27, 20.0);
    // The tangent of the 20 degree setting, kept to show that the command leaves it as it is while
    // the angle changes to 60.
    const double rTangent = f.pCanvas->GetViewTangent();
    f.pCanvas->SetParameterBool(28, true);
    EXPECT_NEAR(60.0, f.pCanvas->GetParameterReal(27), 1e-4);
    EXPECT_EQ(rTangent, f.pCanvas->GetViewTangent());
    // Parameter 28 is a command in the form of a switch: setting it runs the action, and it reads
    // back as false.
    EXPECT_FALSE(f.pCanvas->GetParameterBool(28));
    // Through an editor the value goes to it with its label.
    RecordingEditor editor;
    f.composition.SetCompositionHost(&editor);
    f.pCanvas->SetParameterReal(27, 20.0);
    f.pCanvas->SetParameterBool(28, true);
    // Exactly one edit goes out. The canvas itself still has 20 degrees afterwards, so applying
    // the new value is left to the editor.
    ASSERT_EQ(1u, editor.calls.size());
    EXPECT_EQ(L"real:27:視野角を合わせる", editor.calls[0]);
    EXPECT_NEAR(60.0, editor.real, 1e-4);
    EXPECT_EQ(20.0, f.pCanvas->GetParameterReal(27));
    // The editor is declared after the fixture and so destroyed before it; without this the
    // composition would keep a pointer to a dead host.
    f.composition.SetCompositionHost(nullptr);
}

// Parameters are read one after another, and one that is disabled at that moment is skipped. The
// first part shows the effect of the order, the second writes a canvas out and reads it into
// another.
TEST(ComposerCanvas, ReadingFollowsDocumentOrderAndAWrittenCanvasReadsBack)
{
    K3DCompositionManager manager;
    SC composer(&manager);
    SC::CompositionInfo info;
    SC::Composition composition(&composer, &info, nullptr, 0);
    struct Case
    {
        const wchar_t *xml;
        int depth;
    };
    // The depth mask is disabled while the frame buffer is on, which is the default. Given first,
    // it is left out and the default 2 (no_write) stays; after the buffer is switched off, write
    // is stored as 1.
    const Case cases[] = {
        // Read while the frame buffer is still on: left out.
        {L"<canvas id=\"a\"><depth_mask_op value=\"write\"/><canvas_framebuffer value=\"false\"/></canvas>", 2},
        {L"<canvas id=\"a\"><canvas_framebuffer value=\"false\"/><depth_mask_op value=\"write\"/></canvas>", 1},
    };
    for (const Case &c : cases)
    {
        K3DCanvasSerializer canvas;
        KSystem::KXMLDocument document;
        canvas.ReadXML(&composer, &composition, nullptr, Parse(document, c.xml));
        EXPECT_EQ(c.depth, canvas.GetDepthMaskOp());
        EXPECT_FALSE(canvas.IsFrameBufferOn());
    }

    K3DCanvasSerializer written;
    KSystem::KXMLDocument source;
    // The frame buffer is switched off before the depth mask here, so no_test is accepted.
    written.ReadXML(&composer, &composition, nullptr,
                    Parse(source, L"<canvas id=\"c\"><canvas_width value=\"640\"/><canvas_height value=\"480\"/>"
                                  L"<canvas_framebuffer value=\"false\"/><canvas_back_alpha value=\"0.25\"/>"
                                  L"<canvas_center value=\"3 4\"/><depth_mask_op value=\"no_test\"/>"
                                  L"<view3d_scale value=\"12.5\"/></canvas>"));
    KSystem::KXMLDocument out;
    out.SetTag(L"canvas");
    ASSERT_EQ(0, written.WriteXML(&composer, &out, 0));
    K3DCanvasSerializer back;
    ASSERT_EQ(0, back.ReadXML(&composer, &composition, nullptr, &out));
    // Asks for each parameter through all three getters, whatever its type. The answers only have
    // to agree between the two canvases.
    for (int i = 17; i < 30; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(written.GetParameterInteger(i), back.GetParameterInteger(i));
        EXPECT_EQ(written.GetParameterReal(i), back.GetParameterReal(i));
        EXPECT_EQ(written.GetParameterBool(i), back.GetParameterBool(i));
    }
    // Fixed values besides the comparison, since two canvases that both kept their defaults would
    // agree as well.
    EXPECT_EQ(640, back.GetWidth());
    EXPECT_EQ(4, back.GetDepthMaskOp());
    EXPECT_EQ(12.5, back.GetViewScale());
    double center[2] = {0, 0};
    // The centre is a pair of doubles, which the three getters of the loop do not deliver, so it
    // is read as 16 bytes.
    EXPECT_EQ(16u, back.GetParameterData(center, 16, 23));
    EXPECT_EQ(3.0, center[0]);
    EXPECT_EQ(4.0, center[1]);
}

// Fits the canvas position under a tilted camera, then maps the four corners to the screen once in
// each mode and expects the same places.
TEST(ComposerCanvas, FitViewPositionMatchesTheTwoPictures)
{
    CanvasFixture f;
    K3DScene scene;
    scene.SetProjection(f.info.GetProjection());
    f.composition.SetScene(&scene);
    // Without a camera nothing changes.
    f.pCanvas->SetParameterString(24, L"view_2d");
    f.pCanvas->SetParameterReal(27, 60.0);
    f.pCanvas->SetParameterBool(29, true);
    // The canvas has not moved: without a camera there is no view to compute a position from.
    EXPECT_EQ(0.0, f.pCanvas->GetItemRecord()->m_vLocal.z);

    // With a turned camera the canvas moves where its frame_3d picture
    // covers its view_2d area: the corners of both agree on the screen.
    K3DSceneCamera camera;
    camera.SetEye(K3DVector(10, -20, -30));
    camera.SetTarget(K3DVector(40, 5, 300));
    camera.SetTop(K3DVector(0.1, -1, 0));
    f.composition.GetSpace()->AddItem(&camera);
    scene.GetRootSpace().AddSpace(&f.composition);
    scene.SetCamera(&camera);
    f.pCanvas->SetParameterBool(21, false);
    const double offset[2] = {30, -20};
    // Sets the centre offset before fitting, so the position has to account for it as well.
    ASSERT_EQ(16u, f.pCanvas->SetParameterData(23, offset, 16));
    // Prepares a frame first, so that the fit works with the scene's current camera and
    // projection.
    f.pCanvas->PrepareFrame(&scene);
    f.pCanvas->SetParameterBool(29, true);
    EXPECT_NE(0.0, f.pCanvas->GetItemRecord()->m_vLocal.z);
    const K2DVector corners[4] = {K2DVector(0, 0), K2DVector(1280, 0), K2DVector(0, 720), K2DVector(1280, 720)};
    K2DVector flat[4], plane[4];
    for (int i = 0; i < 4; ++i)
    {
        flat[i] = corners[i];
        // The canvas is still in view_2d here, so these are the flat positions that the 3D picture
        // has to match.
        ASSERT_TRUE(f.pCanvas->LocalToParent(flat[i]));
    }
    // The mode alone: the switch through the parameter would apply the
    // serializer's own transform again.
    f.pCanvas->SetCoordsMode(K3DSceneItemSprite::coordsFrame3D);
    for (int i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        plane[i] = corners[i];
        ASSERT_TRUE(f.pCanvas->LocalToParent(plane[i]));
        // Half a pixel of tolerance covers the rounding on the way through the camera and the
        // projection.
        EXPECT_NEAR(flat[i].x, plane[i].x, 0.5);
        EXPECT_NEAR(flat[i].y, plane[i].y, 0.5);
    }
    // The view_2d area of a canvas as wide as the screen at 60 degrees,
    // moved by the centre offset.
    EXPECT_NEAR(-30.0, flat[0].x, 0.5);
    // The offset is subtracted: 1280 - 30 = 1250 on the right, and with -20 the rows move down, 0
    // to 20 and 720 to 740.
    EXPECT_NEAR(1250.0, flat[3].x, 0.5);
    EXPECT_NEAR(20.0, flat[0].y, 0.5);
    EXPECT_NEAR(740.0, flat[3].y, 0.5);
    // The scene and the camera are stack objects declared after the fixture and go first. The
    // links between them, the space and the composition are therefore undone by hand.
    scene.SetCamera(nullptr);
    scene.GetRootSpace().RemoveSpace(&f.composition);
    f.composition.GetSpace()->RemoveItem(&camera);
    f.composition.SetScene(nullptr);
}

TEST(ComposerCanvas, EffectorsFilterIntoAWorkImageMadeOnceAtTheCanvasSize)
{
    K3DCanvasSerializer canvas;
    canvas.SetParameterInteger(19, 64);
    canvas.SetParameterInteger(20, 32);
    InvertingEffector *pEffector = new InvertingEffector;
    canvas.AddController(pEffector);
    KGLImage buffer;
    // The buffer is also the current image, and an effector must not read and write the same one,
    // so the target has to be the work image.
    KGLImageObject *pResult = canvas.GetFilteredImage(nullptr, &buffer, &buffer);
    ASSERT_EQ(1u, pEffector->targets.size());
    EXPECT_EQ(&canvas.GetWorkImage(), pEffector->targets[0]);
    EXPECT_EQ(pResult, pEffector->targets[0]);
    KGLImageInfo info;
    ASSERT_EQ(0, const_cast<KGLImage &>(canvas.GetWorkImage()).GetImageInfo(&info));
    EXPECT_EQ(64, info.width);
    EXPECT_EQ(32, info.height);
    // The pixel address is kept after the unlock only to be compared, not to be read. If the
    // second pass has the same address, the work image was not created again.
    const uint8_t *pFirst = const_cast<KGLImage &>(canvas.GetWorkImage()).LockBuffer(&info, 1, nullptr);
    const_cast<KGLImage &>(canvas.GetWorkImage()).UnlockBuffer(1);
    canvas.GetFilteredImage(nullptr, &buffer, &buffer);
    const uint8_t *pSecond = const_cast<KGLImage &>(canvas.GetWorkImage()).LockBuffer(&info, 1, nullptr);
    const_cast<KGLImage &>(canvas.GetWorkImage()).UnlockBuffer(1);
    EXPECT_EQ(pFirst, pSecond);
    // A current image other than the buffer's is filtered into the buffer.
    KGLImage other;
    canvas.GetFilteredImage(nullptr, &buffer, &other);
    // When the current image is another one, the buffer is free to be written. Successive
    // effectors can thus alternate between the two images without needing a third.
    EXPECT_EQ(&buffer, pEffector->targets.back());
}

// Looks at the list from inside the draw, through the probe, and again afterwards, when the
// transformation and the transparency must be back to what they were.
TEST(ComposerCanvasControllers, PlacementWrapsTheImagesAndRestoresTheList)
{
    PlacementProbe probe;
    probe.SetParameterVector(0, K3DVector(100, 50, 0));
    const double center[2] = {10, 10};
    EXPECT_EQ(16u, probe.SetParameterData(1, center, 16));
    probe.SetParameterVector(2, K3DVector(2, 2, 1));
    probe.SetParameterReal(3, 90.0);
    KGLDrawImageParamList list;
    probe.DrawImages(list);
    ASSERT_EQ(1, probe.collects);
    // A reference, so the map below also works with the values the second DrawImages records.
    const KGLAffine &a = probe.affine;
    auto map = [&](float x, float y) {
        return std::make_pair(a.a11 * x + a.a12 * y + a.a13, a.a21 * x + a.a22 * y + a.a23);
    };
    EXPECT_NEAR(100.0f, map(10, 10).first, 1e-4f);
    EXPECT_NEAR(50.0f, map(10, 10).second, 1e-4f);
    EXPECT_NEAR(100.0f, map(11, 10).first, 1e-4f);
    // The point (11, 10) is (1, 0) from the centre. Scaling makes it (2, 0), the quarter turn (0,
    // 2), and the position (100, 52).
    EXPECT_NEAR(52.0f, map(11, 10).second, 1e-4f);
    // Applied after a list transform: the list's comes last.
    KGLAffine shifted = *list.GetTransformation();
    shifted.a13 = 5;
    list.SetTransformation(shifted);
    probe.DrawImages(list);
    // The list's shift is added last and unscaled: 100 + 5. Applied before the placement, it would
    // be scaled and turned as well and move the point to (100, 60).
    EXPECT_NEAR(105.0f, map(10, 10).first, 1e-4f);
    EXPECT_EQ(5.0f, list.GetTransformation()->a13);
    EXPECT_EQ(1.0f, list.GetTransformation()->a11);

    struct Case
    {
        double transparency;
        bool draws;
        uint32_t during;
    };
    // The list starts at 128 of 256. Half transparent on top leaves 256 - 128 * 128 / 256 = 192;
    // -0.2 counts as 0 and leaves 128. Drawing still happens at 0.998 but no longer at 0.9985.
    const Case cases[] = {{0.5, true, 192}, {1.0, false, 0}, {0.9985, false, 0}, {-0.2, true, 128}, {0.998, true, 256}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.transparency);
        PlacementProbe p;
        p.SetParameterReal(4, c.transparency);
        KGLDrawImageParamList l;
        l.SetTransparency(128);
        p.DrawImages(l);
        EXPECT_EQ(c.draws ? 1 : 0, p.collects);
        // Close to the cut only the fact of drawing is checked; the exact combined value there
        // hangs on rounding.
        if (c.draws && c.transparency < 0.99)
        {
            EXPECT_EQ(c.during, p.transparency);
        }
        // Holds for the cases that draw nothing too, so leaving early must not leave the list
        // changed.
        EXPECT_EQ(128u, l.GetTransparency());
    }
    PlacementProbe hidden;
    // Parameter 5 is the visibility; switched off, the drawer is not asked for images at all.
    hidden.SetParameterBool(5, false);
    KGLDrawImageParamList l;
    hidden.DrawImages(l);
    EXPECT_EQ(0, hidden.collects);
}

// Runs the command of parameter 8 once without and once with an editor. It moves the centre to the
// image's origin and shifts the position by the same amount, so the picture stays where it was.
TEST(ComposerCanvasControllers, ReferenceCentreFromTheImageOrigin)
{
    CanvasFixture f;
    KGLImage *pImage = new KGLImage;
    KGLImageInfo info;
    info.format = 0x4000001;
    info.depth = 32;
    info.width = 64;
    info.height = 96;
    ASSERT_EQ(0, pImage->CreateBuffer(&info, 0, 0, 0));
    pImage->SetImageOrigin(32, 48);
    ASSERT_EQ(0, f.composer.GetAssets().AddRecord(L"hero", pImage, L"image", L"hero.png", L"", nullptr));
    for (bool bEditor : {false, true})
    {
        SCOPED_TRACE(bEditor);
        K3DCanvasImageController *pController = new K3DCanvasImageController;
        f.pCanvas->AddController(pController);
        pController->SetParameterString(6, L"hero");
        ASSERT_NE(nullptr, pController->GetImage());
        pController->SetParameterVector(0, K3DVector(100, 100, 0));
        RecordingEditor editor;
        if (bEditor)
            f.composition.SetCompositionHost(&editor);
        pController->SetParameterBool(8, true);
        // Detached at once, since the editor lives only for this round of the loop.
        f.composition.SetCompositionHost(nullptr);
        if (bEditor)
        {
            // Two edits, the centre first and then the position, each with its own label. The
            // controller's values are not checked in this round because the editor receives them
            // instead.
            ASSERT_EQ(2u, editor.calls.size());
            EXPECT_EQ(L"data:1:画像基準座標を画像情報から反映", editor.calls[0]);
            EXPECT_EQ(L"vector:0:画像座標を基準座標の修正に合わせて変更", editor.calls[1]);
            EXPECT_EQ(32.0, editor.data[0]);
            EXPECT_EQ(48.0, editor.data[1]);
            EXPECT_EQ(132.0, editor.vector.x);
            EXPECT_EQ(148.0, editor.vector.y);
        }
        else
        {
            EXPECT_EQ(32.0, pController->GetCenter().x);
            EXPECT_EQ(48.0, pController->GetCenter().y);
            // The centre moved by (32, 48) from zero, so the position becomes 100 + 32 and 100 +
            // 48; z is untouched.
            EXPECT_EQ(132.0, pController->GetPosition().x);
            EXPECT_EQ(148.0, pController->GetPosition().y);
            EXPECT_EQ(0.0, pController->GetPosition().z);
        }
        // The image draws with the smoothing flags.
        KGLDrawImageParamList list;
        pController->DrawImages(list);
        ASSERT_EQ(1u, list.GetCount());
        EXPECT_EQ(0x110u, list.GetEntries()[0].nFlags);
        // Removes this round's controller, so the next one starts with a canvas that has only its
        // own.
        f.pCanvas->RemoveController(f.pCanvas->IndexOfController(pController));
    }
}

TEST(ComposerCanvasControllers, AResolvedImageOutlivesItsRecord)
{
    CanvasFixture f;
    KGLImage *pImage = new KGLImage;
    KGLImageInfo info;
    info.format = 0x4000001;
    info.depth = 32;
    info.width = 4;
    info.height = 4;
    ASSERT_EQ(0, pImage->CreateBuffer(&info, 0, 0, 0));
    ASSERT_EQ(0, f.composer.GetAssets().AddRecord(L"tex", pImage, L"image", L"tex.png", L"", nullptr));
    K3DCanvasImageController *pController = new K3DCanvasImageController;
    f.pCanvas->AddController(pController);
    pController->SetParameterString(6, L"tex");
    // The controller refers to the record's image itself and not to a copy, which is why its
    // lifetime matters once the record is removed.
    ASSERT_EQ(pImage, pController->GetImage());
    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(pController->GetParameterOptions(6, options));
    ASSERT_EQ(0, f.composer.GetAssets().RemoveRecord(L"tex"));
    // Still drawable: the controller holds the asset.
    KGLImageInfo still;
    EXPECT_EQ(0, pController->GetImage()->GetImageInfo(&still));
    EXPECT_EQ(4, still.width);
    pController->SetParameterString(6, L"");
    EXPECT_EQ(nullptr, pController->GetImage());
}

// Offers events to two drawers in the order they were added, and checks the translation of the
// button code and of the wheel amount on the way.
TEST(ComposerCanvasControllers, PointerEventsStopAtTheFirstDrawerThatConsumes)
{
    K3DCanvasSerializer canvas;
    PointerProbe *pFirst = new PointerProbe(true);
    PointerProbe *pSecond = new PointerProbe(true);
    canvas.AddController(pFirst);
    canvas.AddController(pSecond);
    struct Case
    {
        uint64_t code;
        int button;
    };
    // The button number sits above the low 16 bits, where 3 becomes 0. In the last code a 1 stands
    // there amid other set bits, which must not disturb it.
    const Case cases[] = {{0, 0}, {0x10000, 1}, {0x20000, 2}, {0x30000, 0}, {0x2010005, 1}};
    for (const Case &c : cases)
        EXPECT_TRUE(canvas.OnButtonDown(5, 5, c.code));
    ASSERT_EQ(5u, pFirst->buttons.size());
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(cases[i].button, pFirst->buttons[i]);
    EXPECT_TRUE(pSecond->buttons.empty());
    EXPECT_TRUE(canvas.OnMouseWheel(512, 1, 1, 0));
    // The wheel value arrives as 512 and is passed on as 2.0, so 256 makes one unit.
    EXPECT_EQ(2.0f, pFirst->amount);
    // Not consumed: the next drawer gets it.
    pFirst->consume = false;
    canvas.OnButtonDown(5, 5, 0);
    // Only the event that the first drawer declined has arrived here; the five earlier ones did
    // not.
    EXPECT_EQ(1u, pSecond->buttons.size());
}

TEST(ComposerCanvasControllers, FormControllerReadsItsFormAndTakesInputBelowTheInputCut)
{
    K3DCanvasBasicFormController form;
    EXPECT_NE(0u, form.GetFlags() & SC::Controller::flagItemUpdate);
    // The geometry numbers come from the form and cannot be set, so the value is dropped and 0
    // remains while there is no form.
    form.SetParameterInteger(8, 77);
    EXPECT_EQ(0, form.GetParameterInteger(8));
    EXPECT_EQ(0x1401u, form.GetParameterFlags(8));
    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(form.GetParameterOptions(6, options));
    EXPECT_TRUE(form.GetParameterOptions(7, options));
    // Without a form or a record the option lists are still offered, only empty, so the result
    // true does not mean that there is something to choose.
    EXPECT_EQ(0u, options.GetLength());
    // Without a form nothing is hit or consumed.
    EXPECT_FALSE(form.HitTest(1, 1));
    EXPECT_FALSE(form.OnButtonDown(1, 1, 0));
    EXPECT_STREQ(L"フォーム設定", form.GetParameterGroupName(1));
}

// Creates each class from its document word and asks it for the word again. The two have to agree,
// or a written document could not be read back.
TEST(ComposerCanvas, TypeWordsCreateTheCanvasClasses)
{
    K3DCompositionManager manager;
    SC composer(&manager);
    // The caller owns what the composer creates, here and for the controllers below.
    std::unique_ptr<SC::ItemSerializer> item(composer.CreateItem(L"canvas"));
    ASSERT_NE(nullptr, item);
    EXPECT_TRUE(item->IsKindOf(&K3DCanvasSerializer::m_RuntimeClass));
    EXPECT_STREQ(L"canvas", item->GetTypeId());
    struct Word
    {
        const wchar_t *word;
        const NSLRuntimeClass *pClass;
    };
    const Word words[] = {{L"canvas_image", &K3DCanvasImageController::m_RuntimeClass},
                          {L"canvas_form", &K3DCanvasBasicFormController::m_RuntimeClass},
                          {L"audio_track", &K3DCanvasAudioTrackController::m_RuntimeClass},
                          {L"movie_track", &K3DCanvasMovieTrackController::m_RuntimeClass},
                          {L"canvas_text", &K3DCanvasTextController::m_RuntimeClass}};
    for (const Word &w : words)
    {
        std::unique_ptr<SC::Controller> controller(composer.CreateController(w.word));
        ASSERT_NE(nullptr, controller);
        EXPECT_TRUE(controller->IsKindOf(w.pClass));
        EXPECT_STREQ(w.word, controller->GetTypeId());
        // Holds for the audio track too, although it has no picture.
        EXPECT_NE(nullptr, controller->DynamicCast(&K3DCanvasSerializer::ImageDrawer::m_RuntimeClass));
    }
}

namespace {

// The test picture: red from x, green from y, blue from both.
uint32_t PictureAt(int x, int y)
{
    // Multiplying by 4 keeps the channels within a byte for coordinates up to 63. Pixel (1, 2) has
    // red 4, green 8 and blue (1 xor 2) * 4 = 12, so swapped axes or channels show up.
    return 0xFF000000u | (uint32_t)(x * 4) << 16 | (uint32_t)(y * 4) << 8 | (uint32_t)((x ^ y) * 4);
}

// Pixels of the 64 x 64 image that differ from the expected colours by
// more than 1 in a channel.
template <typename F> int CountDiffering(KGLImageObject &image, F expected)
{
    // Takes the expected colour as a callable, so a plain function and a lambda both fit. The
    // image must be at least 64 x 64, since the loops do not ask for its size.
    KGLImageInfo got;
    const uint8_t *p = image.LockBuffer(&got, 1, nullptr);
    // A negative result makes the comparison with 0 fail, so an image that cannot be locked does
    // not pass as identical.
    if (p == nullptr)
        return -1;
    int nDiffer = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
        {
            uint32_t a = 0;
            std::memcpy(&a, p + y * got.pitchLine + x * 4, 4);
            const uint32_t e = expected(x, y);
            // Goes through the four 8-bit channels, alpha included. The difference is taken on
            // signed integers, because an unsigned one would wrap below zero.
            for (int c = 0; c < 32; c += 8)
                if (std::abs((int)((a >> c) & 0xFF) - (int)((e >> c) & 0xFF)) > 1)
                {
                    ++nDiffer;
                    // One differing channel is enough, so the result counts pixels and not
                    // channels.
                    break;
                }
        }
    image.UnlockBuffer(1);
    return nDiffer;
}

// Writes the current image's colours inverted into the target.
class PaintingInverter : public InvertingEffector
{
public:
    // Replaces the noting version of the base, so targets stays empty here and applies counts
    // instead.
    KGLImageObject *ApplyEffect(KGLPaintContextInterface *, KGLImageObject *pTarget, KGLImageObject *pCurrent) override
    {
        ++applies;
        KGLImageInfo in, out;
        const uint8_t *pIn = pCurrent->LockBuffer(&in, 1, nullptr);
        uint8_t *pOut = pTarget->LockBuffer(&out, 2, nullptr);
        // Runs only with both locks held, and over the area the two images share, so images of
        // different sizes stay within their rows.
        if (pIn != nullptr && pOut != nullptr)
            for (int y = 0; y < in.height && y < out.height; ++y)
                for (int x = 0; x < in.width && x < out.width; ++x)
                {
                    uint32_t v = 0;
                    std::memcpy(&v, pIn + y * in.pitchLine + x * 4, 4);
                    // Flips the colour bits and keeps the alpha: 0xFF102030 becomes 0xFFEFDFCF.
                    v = (v & 0xFF000000u) | (~v & 0xFFFFFFu);
                    std::memcpy(pOut + y * out.pitchLine + x * 4, &v, 4);
                }
        // Releases just what was really locked, since either of the two can fail alone.
        if (pOut != nullptr)
            pTarget->UnlockBuffer(2);
        if (pIn != nullptr)
            pCurrent->UnlockBuffer(1);
        return pTarget;
    }
    int applies = 0;
};

} // namespace

// Paints a known 64 x 64 picture into a canvas of the same size, so that each canvas pixel should
// match one picture pixel, and then does it again with an effector behind it.
TEST(ComposerCanvasPicture, AnImageControllerPaintsTheBufferPixelForPixel)
{
    for (bool bInvert : {false, true})
    {
        SCOPED_TRACE(bInvert);
        CanvasFixture f;
        KGLImage *pImage = new KGLImage;
        KGLImageInfo info;
        info.format = 0x4000001;
        info.depth = 32;
        info.width = 64;
        info.height = 64;
        ASSERT_EQ(0, pImage->CreateBuffer(&info, 0, 0, 0));
        KGLImageInfo locked;
        // The lock also fills in the row length used below, which may differ from 64 * 4 bytes.
        uint8_t *p = pImage->LockBuffer(&locked, 2, nullptr);
        ASSERT_NE(nullptr, p);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
            {
                const uint32_t argb = PictureAt(x, y);
                std::memcpy(p + y * locked.pitchLine + x * 4, &argb, 4);
            }
        pImage->UnlockBuffer(2);
        ASSERT_EQ(0, f.composer.GetAssets().AddRecord(L"pic", pImage, L"image", L"pic.png", L"", nullptr));
        f.pCanvas->SetParameterInteger(19, 64);
        f.pCanvas->SetParameterInteger(20, 64);
        f.pCanvas->SetParameterString(24, L"view_2d");
        K3DCanvasImageController *pController = new K3DCanvasImageController;
        f.pCanvas->AddController(pController);
        pController->SetParameterString(6, L"pic");
        pController->SetParameterBool(7, false);
        PaintingInverter *pInverter = bInvert ? new PaintingInverter : nullptr;
        if (pInverter != nullptr)
            f.pCanvas->AddController(pInverter);
        // A frame is prepared without a scene here, so painting the buffer must not depend on one.
        f.pCanvas->PrepareFrame(nullptr);
        ASSERT_TRUE(f.pCanvas->IsBuffered());
        if (bInvert)
        {
            // One effector runs once per prepared frame. A second run would undo the inversion and
            // bring back the original colours.
            EXPECT_EQ(1, pInverter->applies);
            // Reads the canvas's buffer, so the result of the effector must have ended up there
            // and not only in the work image.
            EXPECT_EQ(0, CountDiffering(f.pCanvas->GetBuffer()->GetImage(), [](int x, int y) {
                          return (PictureAt(x, y) & 0xFF000000u) | (~PictureAt(x, y) & 0xFFFFFFu);
                      }));
        }
        else
            EXPECT_EQ(0, CountDiffering(f.pCanvas->GetBuffer()->GetImage(), PictureAt));
    }
}

// Two limits on the transparency are at work: above the first the form is no longer drawn, above
// the second it also stops taking input.
TEST(ComposerCanvasControllers, AFormBetweenTheTwoCutsDrawsNothingButTakesInput)
{
    CanvasFixture f;
    KGLBasicFormParser *pParser = new KGLBasicFormParser;
    KSystem::KXMLDocument description;
    ASSERT_EQ(0, description.ParseText(L"<qvx4_basic_form><resources><image id='a'/></resources><forms>"
                                       L"<form id='main' x='4' y='6' width='64' height='32'>"
                                       L"<image id='pic' image='a' x='0' y='0' width='20' height='10'/>"
                                       L"</form></forms></qvx4_basic_form>",
                                       nullptr));
    ASSERT_EQ(0, pParser->ReadDescription(&description));
    ASSERT_EQ(0, f.composer.GetAssets().AddRecord(L"ui", pParser, L"basic_form", L"ui.xml", L"", nullptr));
    K3DCanvasBasicFormController *pForm = new K3DCanvasBasicFormController;
    f.pCanvas->AddController(pForm);
    // The resource comes first, as the form's name is looked up inside it.
    pForm->SetParameterString(6, L"ui");
    pForm->SetParameterString(7, L"main");
    ASSERT_NE(nullptr, pForm->GetForm());
    EXPECT_EQ(4, pForm->GetParameterInteger(8));
    EXPECT_EQ(6, pForm->GetParameterInteger(9));
    EXPECT_EQ(64, pForm->GetParameterInteger(10));
    EXPECT_EQ(32, pForm->GetParameterInteger(11));
    pForm->SetParameterInteger(8, 100);
    // The numbers are shown but not editable, so the 100 is ignored and the form's own x stays.
    EXPECT_EQ(4, pForm->GetParameterInteger(8));
    KSystem::KObjectArray<KSystem::KString> ids;
    ASSERT_TRUE(pForm->GetParameterOptions(7, ids));
    ASSERT_EQ(1u, ids.GetLength());
    EXPECT_STREQ(L"main", ids.GetAt(0)->GetTerminatedText());
    KSystem::KObjectArray<KSystem::KString> resources;
    ASSERT_TRUE(pForm->GetParameterOptions(6, resources));
    ASSERT_EQ(1u, resources.GetLength());
    EXPECT_STREQ(L"ui", resources.GetAt(0)->GetTerminatedText());

    // Form items lie in canvas pixels: (8, 8) is inside the image item once
    // it shows an image.
    auto *pItem = static_cast<KGLBasicForm::Image *>(pForm->GetForm()->FindItem(L"pic"));
    ASSERT_NE(nullptr, pItem);
    KGLImage picture;
    KGLImageInfo info;
    info.format = 0x4000001;
    info.depth = 32;
    info.width = 20;
    info.height = 10;
    ASSERT_EQ(0, picture.CreateBuffer(&info, 0, 0, 0));
    pItem->SetImage(&picture);
    // The item has to have an image and be open to hits before a point can find it.
    pItem->SetHitEnabled(true);
    // The form lies at (4, 6), so (8, 8) is (4, 2) within it, inside the 20 x 10 image item at its
    // corner.
    ASSERT_TRUE(pForm->HitTest(8, 8));
    // 0.9985 lies between the two limits: the list stays empty, but the same point is still hit.
    // At 0.9995 further down both are over.
    pForm->SetParameterReal(4, 0.9985);
    KGLDrawImageParamList list;
    pForm->DrawImages(list);
    EXPECT_EQ(0u, list.GetCount());
    EXPECT_TRUE(pForm->HitTest(8, 8));
    pForm->SetParameterReal(4, 0.9995);
    EXPECT_FALSE(pForm->HitTest(8, 8));
    EXPECT_FALSE(pForm->OnButtonDown(8, 8, 0));

    // Parameter 12 acts as a command that copies the form's own place, (4, 6), into the
    // controller's position.
    pForm->SetParameterBool(12, true);
    EXPECT_EQ(4.0, pForm->GetPosition().x);
    EXPECT_EQ(6.0, pForm->GetPosition().y);
    // The picture is a stack object that goes before the fixture and its form, so the item must
    // let go of it first.
    pItem->SetImage(nullptr);
}
