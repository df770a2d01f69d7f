/*
 * Publishes the script class names and their makers to the virtual machine as one flat table. A
 * static object installs it during static initialisation, and vnInstallClassLibraryHook may be
 * called again because rows already present are not added twice. Installing walks the tables the
 * machine hands back, copies their rows behind the new ones and makes the copy the machine's
 * current table. s_pInstalled remembers the table through which this library's own rows went live.
 */
#include "velnor/classlib/vn_classlib_hook.h"

#include "velnor/classlib/vn_affine_class.h"
#include "velnor/classlib/vn_audio_player_class.h"
#include "velnor/classlib/vn_basic_form_parser_class.h"
#include "velnor/classlib/vn_button_sprite_class.h"
#include "velnor/classlib/vn_color3d_class.h"
#include "velnor/classlib/vn_custom_shader_class.h"
#include "velnor/classlib/vn_font_style_class.h"
#include "velnor/classlib/vn_image_class.h"
#include "velnor/classlib/vn_image_composition_class.h"
#include "velnor/classlib/vn_lettering_context_class.h"
#include "velnor/classlib/vn_lettering_decoration_class.h"
#include "velnor/classlib/vn_material_classes.h"
#include "velnor/classlib/vn_matrix3d_class.h"
#include "velnor/classlib/vn_matrix4d_class.h"
#include "velnor/classlib/vn_media_stream_classes.h"
#include "velnor/classlib/vn_message_sprite_class.h"
#include "velnor/classlib/vn_movie_sprite_class.h"
#include "velnor/classlib/vn_paint_context_class.h"
#include "velnor/classlib/vn_quaternion_class.h"
#include "velnor/classlib/vn_rectangle_sprite_class.h"
#include "velnor/classlib/vn_render_buffer_class.h"
#include "velnor/classlib/vn_render_context_class.h"
#include "velnor/classlib/vn_render_device_class.h"
#include "velnor/classlib/vn_renderable_sprite_class.h"
#include "velnor/classlib/vn_rgb_color_class.h"
#include "velnor/classlib/vn_skin_manager_class.h"
#include "velnor/classlib/vn_sound_player_class.h"
#include "velnor/classlib/vn_sprite_action_class.h"
#include "velnor/classlib/vn_sprite_class.h"
#include "velnor/classlib/vn_sprite_listeners.h"
#include "velnor/classlib/vn_structure_classes.h"
#include "velnor/classlib/vn_text_sprite_class.h"
#include "velnor/classlib/vn_vector3d_class.h"
#include "velnor/classlib/vn_vertex_buffer_classes.h"
#include "velnor/classlib/vn_virtual_input_class.h"
#include "velnor/classlib/vn_window_sprite_class.h"

#include <algorithm>
#include <cwchar>
#include <new>
#include <vector>

namespace Velnor {

namespace {

// The merged table holding the rows, once installed.
const VNClassLibraryHook *s_pInstalled = nullptr;

// The walkers stop on a null m_pwszName alone, so without the last row they would run past the
// array. A new class needs its row above that end row. The first row stands for the whole table in
// IsClassLibraryInstalled, so its pair of name and maker must not occur in another area's table.
const VNClassLibraryHook s_aClassLibraryRows[] = {
    {L"Point", &MakePointClass, nullptr},
    {L"Size", &MakeSizeClass, nullptr},
    {L"Rect", &MakeRectClass, nullptr},
    {L"Vector2D", &MakeVector2DClass, nullptr},
    {L"Vector3D", &MakeVector3DClass, nullptr},
    {L"Vector3D4", &MakeVector3D4Class, nullptr},
    {L"RGBColor", &MakeRGBColorClass, nullptr},
    {L"Affine", &MakeAffineClass, nullptr},
    {L"Color3D", &MakeColor3DClass, nullptr},
    {L"Quaternion", &MakeQuaternionClass, nullptr},
    {L"Matrix3D", &MakeMatrix3DClass, nullptr},
    {L"Matrix4D", &MakeMatrix4DClass, nullptr},
    {L"Image", &MakeImageClass, nullptr},
    {L"PaintContext", &MakePaintContextClass, nullptr},
    {L"ImageComposition", &MakeImageCompositionClass, nullptr},
    {L"SoundPlayer", &MakeSoundPlayerClass, nullptr},
    {L"AudioPlayer", &MakeAudioPlayerClass, nullptr},
    {L"MediaOptionalInfo", &MakeMediaOptionalInfoClass, nullptr},
    {L"AudioInputStream", &MakeAudioInputStreamClass, nullptr},
    {L"AudioOutputStream", &MakeAudioOutputStreamClass, nullptr},
    {L"VideoInputStream", &MakeVideoInputStreamClass, nullptr},
    {L"VideoOutputStream", &MakeVideoOutputStreamClass, nullptr},
    {L"RenderContext", &MakeRenderContextClass, nullptr},
    {L"VertexVariantBuffer", &MakeVertexVariantBufferClass, nullptr},
    {L"VertexBuffer", &MakeVertexBufferClass, nullptr},
    {L"SurfaceAttribute", &MakeSurfaceAttributeClass, nullptr},
    {L"Material", &MakeMaterialClass, nullptr},
    {L"TextureLibrary", &MakeTextureLibraryClass, nullptr},
    {L"MaterialLibrary", &MakeMaterialLibraryClass, nullptr},
    {L"CustomShader", &MakeCustomShaderClass, nullptr},
    {L"RenderBuffer", &MakeRenderBufferClass, nullptr},
    {L"FontStyle", &MakeFontStyleClass, nullptr},
    {L"LetteringContext", &MakeLetteringContextClass, nullptr},
    {L"LetteringDecoration", &MakeLetteringDecorationClass, nullptr},
    {L"Sprite", &MakeSpriteClass, nullptr},
    {L"SpriteTimer", &MakeSpriteTimerClass, nullptr},
    {L"SpriteMouseListener", &MakeSpriteMouseListenerClass, nullptr},
    {L"SpriteKeyListener", &MakeSpriteKeyListenerClass, nullptr},
    {L"SpriteAction", &MakeSpriteActionClass, nullptr},
    {L"WindowSprite", &MakeWindowSpriteClass, nullptr},
    {L"RectangleSprite", &MakeRectangleSpriteClass, nullptr},
    {L"TextSprite", &MakeTextSpriteClass, nullptr},
    {L"ButtonSprite", &MakeButtonSpriteClass, nullptr},
    {L"VirtualInput", &MakeVirtualInputClass, nullptr},
    {L"SkinManager", &MakeSkinManagerClass, nullptr},
    {L"BasicFormParser", &MakeBasicFormParserClass, nullptr},
    {L"MessageSprite", &MakeMessageSpriteClass, nullptr},
    {L"MovieSprite", &MakeMovieSpriteClass, nullptr},
    {L"RenderableSprite", &MakeRenderableSpriteClass, nullptr},
    {nullptr, nullptr, nullptr},
};

// Calls visit on every row of the tables installed, in search order.  The
// walk is bounded so that a chain that names itself cannot loop.
template <class Visit> void VisitInstalledRows(Visit visit)
{
    const VNClassLibraryHook *pTable = VNVirtualMachine::GetClassLibraryHook();
    for (int nTables = 0; pTable != nullptr && nTables < 64; nTables++)
    {
        // The inner loop leaves pRow on the nameless end row, and it is that row's m_ppNext which
        // leads to the next table. The link is a pointer to a pointer, so it is followed as it
        // stands at the time of the walk; a null at either level ends it.
        const VNClassLibraryHook *pRow = pTable;
        for (; pRow->m_pwszName != nullptr; pRow++)
            visit(*pRow);
        pTable = pRow->m_ppNext != nullptr ? *pRow->m_ppNext : nullptr;
    }
}

// The areas are linked whole, so this runs in every program that links the
// class library.
struct ClassLibraryRegistration
{
    ClassLibraryRegistration()
    {
        // s_pInstalled gets its null by constant initialisation, before any constructor runs, so
        // the value stored through this call is not overwritten later in the start-up.
        vnInstallClassLibraryHook();
        // RenderDevice is made by the machine's own rows from this maker.
        VNVirtualMachine::SetRenderDeviceMaker(&MakeRenderDeviceClass);
    }
} s_registration;

} // namespace

// Falls back to the static rows while nothing has been merged. Once a later area has merged on
// top, this still returns the older table in which these rows went live, not the machine's newest
// one.
const VNClassLibraryHook *GetClassLibraryRows()
{
    return s_pInstalled != nullptr ? s_pInstalled : s_aClassLibraryRows;
}

bool IsClassLibraryInstalled(const VNClassLibraryHook *pRows)
{
    // An empty table counts as installed, which makes the merge do nothing for it.
    if (pRows == nullptr || pRows->m_pwszName == nullptr)
        return true;
    bool bFound = false;
    // Name and maker must both match: a row named Point with a different maker does not count as
    // this table's Point.
    VisitInstalledRows([&](const VNClassLibraryHook &row) {
        bFound = bFound || (row.m_pfnMake == pRows->m_pfnMake && wcscmp(row.m_pwszName, pRows->m_pwszName) == 0);
    });
    return bFound;
}

} // namespace Velnor

const Velnor::VNClassLibraryHook *vnMergeClassLibraryRows(const Velnor::VNClassLibraryHook *pRows)
{
    using Velnor::VNClassLibraryHook;
    if (pRows == nullptr || Velnor::IsClassLibraryInstalled(pRows))
        return nullptr;
    // The new rows go in first, so a search from the front meets them before older rows of the
    // same name. Merging R over a table P, Q gives R, P, Q and the end row. The links become null
    // because the older rows are copied in. Only the pointers to the names are copied, so the
    // texts must last as long as the merged table.
    std::vector<VNClassLibraryHook> rows;
    for (const VNClassLibraryHook *pRow = pRows; pRow->m_pwszName != nullptr; pRow++)
        rows.push_back({pRow->m_pwszName, pRow->m_pfnMake, nullptr});
    Velnor::VisitInstalledRows([&](const VNClassLibraryHook &row) {
        rows.push_back({row.m_pwszName, row.m_pfnMake, nullptr});
    });
    rows.push_back({nullptr, nullptr, nullptr});
    // Kept for the process: machines started later read it, and a table it
    // replaces may still be walked by a machine starting meanwhile.
    VNClassLibraryHook *pMerged = new (std::nothrow) VNClassLibraryHook[rows.size()];
    if (pMerged == nullptr)
        return nullptr;
    std::copy(rows.begin(), rows.end(), pMerged);
    // The table is handed over only after the copy, end row included, is complete.
    Velnor::VNVirtualMachine::SetClassLibraryHook(pMerged);
    return pMerged;
}

void vnInstallClassLibraryHook()
{
    // A null result means the rows were there already or the table could not be allocated;
    // s_pInstalled then keeps its earlier value.
    if (const Velnor::VNClassLibraryHook *pMerged = vnMergeClassLibraryRows(Velnor::s_aClassLibraryRows))
        Velnor::s_pInstalled = pMerged;
}
