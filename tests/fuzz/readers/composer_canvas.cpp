// Reader of canvas items: any bytes read as a "canvas" element with its
// controllers (image, basic form, sound and movie tracks, text, blur
// effector) over a document holding an image and a basic-form asset must
// not crash or hang; the canvas then prepares one frame, its controllers are
// driven through a late update, its draw-image list is collected and its
// active effectors filter a small picture on the software renderer.  A canvas larger than a
// megapixel is read but not prepared (its buffer alone would be the
// harness's whole memory budget).
#include "fuzz_text_support.h"

#include "tests/support/codec/code_stream_helpers.h"

#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_basic_form_parser.h"
#include "threed/composer/extra/k3d_canvas_serializer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/model/k3d_render_context.h"

#include <memory>

using CodecTest::MemoryInput;
using KovaraGL::K3DCanvasSerializer;
using KovaraGL::K3DSceneComposer;
using KSystem::KXMLDocument;

using QuietErrors = Fuzz::QuietParserErrors;
using Fuzz::FromText;

namespace {

// Inclusive: 1024 x 1024 and 8192 x 128 both come to 1048576 pixels and are prepared, while 8192 x
// 129 is not.
constexpr int64_t kMaxPreparedPixels = 1024 * 1024;

// Returns a new image on each call. FilterPicture holds its two in unique_ptrs, while the one made
// in Read is handed to the asset record.
KovaraGL::KGLImage *MakeImage()
{
    KovaraGL::KGLImage *pImage = new KovaraGL::KGLImage;
    KovaraGL::KGLImageInfo info;
    info.format = 0x4000001;
    info.depth = 32;
    info.width = 16;
    info.height = 16;
    pImage->CreateBuffer(&info, 0, 0, 0);
    // The origin is the middle of the 16 x 16 picture.
    pImage->SetImageOrigin(8, 8);
    return pImage;
}

KovaraGL::KGLBasicFormParser *MakeForm()
{
    auto *pParser = new KovaraGL::KGLBasicFormParser;
    KXMLDocument description;
    // The form's id, "main", is the one the first seed asks for in form_id, so that an unchanged
    // seed finds a form to draw.
    description.ParseText(L"<qvx4_basic_form><forms><form id='main' x='4' y='6' width='64' height='32'>"
                          L"<image id='a' x='1' y='1' width='8' height='8'/></form></forms></qvx4_basic_form>",
                          nullptr);
    pParser->ReadDescription(&description);
    return pParser;
}

// Every active effector of the canvas over a 16 x 16 picture and its other
// image, as the canvas runs them (the software renderer has no device, so
// blurs are skipped and the offset and colour steps draw).
void FilterPicture(K3DCanvasSerializer &canvas)
{
    std::unique_ptr<KovaraGL::KGLImage> current(MakeImage()), other(MakeImage());
    KovaraGL::K3DRenderContext context;
    KovaraGL::KGLImageObject *pPicture = current.get();
    for (int i = 0; i < canvas.GetControllerCount(); ++i) {
        // The cast gives null for controllers of other kinds, such as images or tracks, and these
        // are passed over.
        auto *pEffector = KSystem::TypedCast<K3DCanvasSerializer::ImageEffector>(canvas.GetControllerAt(i));
        // The two pictures change places as the steps go. The first effector gets "other" as its
        // second image and "current" as its source; if it returns "other", the next one gets
        // "current" as the second image. If a step returns its source unchanged, the same pair is
        // used again, so source and second image stay different.
        if (pEffector != nullptr && pEffector->IsActive())
            pPicture =
                pEffector->ApplyEffect(&context, pPicture == current.get() ? other.get() : current.get(), pPicture);
    }
}

class ComposerCanvasReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "composer_canvas"; }
    uint32_t SeedNumber() const override { return 0xCA27; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // "pic" and "form" match the records Read adds. "snd" and "mov" match none, so the sound
        // and movie tracks run with a source that cannot be found.
        seeds.push_back(Fuzz::MakeSeed(
            "canvas with every controller",
            FromText("<canvas id=\"c\"><canvas_width value=\"128\"/><canvas_height value=\"64\"/>"
                     "<canvas_back_alpha value=\"0.5\"/><coords_mode value=\"view_2d\"/>"
                     "<view2d_angle value=\"60\"/><canvas_center value=\"3 4\"/><controllers>"
                     "<canvas_image id=\"i\"><image value=\"pic\"/><position value=\"10 10 0\"/>"
                     "<rotation_z value=\"30\"/><transparency value=\"0.25\"/></canvas_image>"
                     "<canvas_form id=\"f\"><form_rsrc value=\"form\"/><form_id value=\"main\"/>"
                     "<zoom2d value=\"2 2 1\"/></canvas_form>"
                     "<audio_track id=\"a\"><media_source value=\"snd\"/><seek_pos value=\"-3\"/>"
                     "<volume value=\"0.5\"/><pan value=\"-1\"/></audio_track>"
                     "<movie_track id=\"m\"><media_source value=\"mov\"/><playing value=\"false\"/></movie_track>"
                     "<canvas_text id=\"t\"><text value=\"AB\\\\nC\"/><text_usage value=\"c_string\"/>"
                     "<font_size value=\"12\"/><border_width1 value=\"1\"/><shadow_alpha value=\"0.5\"/>"
                     "<text_align value=\"center\"/><pitch_scale value=\"0.75\"/></canvas_text>"
                     "<canvas_blur_effector id=\"b\"><blur_type value=\"vector\"/><blur_direction value=\"3 4\"/>"
                     "<blur_offset value=\"2 -1\"/><blur_unit value=\"2\"/><color_mul value=\"128 128 128\"/>"
                     "<color_add value=\"32 0 16\"/></canvas_blur_effector>"
                     "</controllers></canvas>")));
        // Extreme values on purpose: a font size of 4096 and a negative line width, on a text
        // controller that has no id.
        seeds.push_back(Fuzz::MakeSeed(
            "frame_3d canvas without buffer",
            FromText("<canvas id=\"d\"><canvas_framebuffer value=\"false\"/><depth_mask_op value=\"no_test\"/>"
                     "<view3d_scale value=\"12.5\"/><controllers><canvas_text><text value=\"x\"/>"
                     "<font_size value=\"4096\"/><line_width value=\"-5\"/></canvas_text></controllers></canvas>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // Manager, composer, info and composition are declared in the order they depend on each
        // other, since each later object is given the address of an earlier one; they are
        // destroyed in reverse.
        KovaraGL::K3DCompositionManager manager;
        K3DSceneComposer composer(&manager);
        // Both records have to be in place before ReadXML, so that the controllers can find them
        // by name while they are read or attached.
        composer.GetAssets().AddRecord(L"pic", MakeImage(), L"image", L"pic.png", L"", nullptr);
        composer.GetAssets().AddRecord(L"form", MakeForm(), L"basic_form", L"form.xml", L"", nullptr);
        K3DSceneComposer::CompositionInfo info;
        K3DSceneComposer::Composition composition(&composer, &info, nullptr, 0);

        MemoryInput stream(input);
        KXMLDocument document;
        QuietErrors errors;
        document.ReadDocument(stream, &errors);
        KXMLDocument *pElement = document.GetChild(L"canvas");
        if (pElement == nullptr)
            return;
        // Read owns the canvas, and the space is given only a plain pointer. As the last of these
        // owners declared, it is also the first destroyed, while the composition still exists.
        std::unique_ptr<K3DCanvasSerializer> canvas(new K3DCanvasSerializer);
        composition.GetSpace()->AddItem(canvas.get());
        canvas->ReadXML(&composer, &composition, &composition, pElement);
        canvas->AttachComposition(static_cast<K3DSceneComposer::ItemSerializer *>(&composition));
        // Holds whatever size the document asks for. The upper bound still allows 8192 x 8192, 64
        // times the prepared limit, which is why the pixel count is tested separately below.
        check.Expect(canvas->GetWidth() >= 1 && canvas->GetWidth() <= 8192 && canvas->GetHeight() >= 1 &&
                         canvas->GetHeight() <= 8192,
                     "a canvas size outside 1 to 8192 was taken");
        // Written as "greater than 0", so a NaN scale fails as well.
        check.Expect(canvas->GetViewScale() > 0.0, "a view scale of 0 or less was taken");
        // One update in play mode, then a jump far ahead to 3000, so the controllers go through
        // both modes and a large gap in time.
        canvas->LateUpdateControllers(30.0, K3DSceneComposer::Composition::modePlay);
        canvas->LateUpdateControllers(3000.0, K3DSceneComposer::Composition::modeJump);
        // Widened before multiplying, so the product cannot overflow an int. Only PrepareFrame is
        // skipped for a large canvas; the list, the filters and the events below still run.
        if ((int64_t)canvas->GetWidth() * canvas->GetHeight() <= kMaxPreparedPixels)
            canvas->PrepareFrame(nullptr);
        KovaraGL::KGLDrawImageParamList list;
        canvas->CollectFormDrawImages(list);
        // Works on its own small pictures and not on the canvas's buffer, so it costs the same for
        // any canvas size.
        FilterPicture(*canvas);
        // The events and the command come after the drawing steps, and their answers are not
        // checked: they only have to return, even when no frame was prepared or no controller was
        // read.
        canvas->OnButtonDown(5, 5, 0x10000);
        canvas->OnMouseLeave(0);
        canvas->SendCommand(L"StopItem", 0, 0, 0);
        // Has to come before the unique_ptr deletes the canvas at the end of the function, or the
        // space would be left with a pointer to a destroyed item.
        composition.GetSpace()->RemoveItem(canvas.get());
    }
};

Fuzz::Registration<ComposerCanvasReader> s_composerCanvas;

} // namespace
