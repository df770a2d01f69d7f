// The depth function's picture scene, for its test and its numpy peer: an
// opaque wall quad (a model item of render class "static_item1") in front
// of a row of three translucent instances of a quad drawn through an
// instance list (a test item of class "effect_item") that carries a
// depth_func controller with the given translucent-instance mode.  The
// default camera looks along +z from the origin onto a 128 x 96 screen at
// distance 128.
#pragma once

#include "tests/support/threed_composer/composition_run.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/extra/k3d_item_instancing.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"

#include <memory>
#include <string>
#include <vector>

namespace nolvix_test {

struct DepthRowScene
{
    static constexpr int32_t kWidth = 128;
    static constexpr int32_t kHeight = 96;
    static constexpr double kScreen = 128;
    // x0, y0, x1, y1 and the depth of the wall and of the row's extent.
    static constexpr double kWall[5] = {-40, -30, 40, 30, 200};
    static constexpr double kRow[5] = {-90, -20, 90, 20, 300};
    static constexpr uint32_t kWallColor = 0xC03020;
    static constexpr uint32_t kRowColor = 0x20E040;
    // The instances' multiplier: opacity 0x80.
    static constexpr uint32_t kRowMultiplier = 0x80FFFFFFu;

    static KovaraGL::K3DModelBuffer *NewQuad(float x0, float y0, float x1, float y1, float z, uint32_t nColor)
    {
        static KovaraGL::K3DSurfaceAttribute s_plain(0, 0, 0, 0.0f);
        static KovaraGL::K3DMaterial s_untextured(s_plain);
        const K3DFloatVector4 positions[4] = {K3DFloatVector4(x0, y0, z, 0), K3DFloatVector4(x1, y0, z, 0),
                                              K3DFloatVector4(x1, y1, z, 0), K3DFloatVector4(x0, y1, z, 0)};
        const Color3D colors[4] = {Color3D(0, nColor), Color3D(0, nColor), Color3D(0, nColor), Color3D(0, nColor)};
        const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
        auto *pModel = new KovaraGL::K3DModelBuffer;
        pModel->AddIndexedTriangleList(&s_untextured, 0, 2, 4, positions, nullptr, nullptr, colors, indices);
        return pModel;
    }

    // Three instances of a 60 x 40 quad side by side, drawn through the
    // item's instance list so that its multi-renderers take part.
    class InstanceRowItem : public KovaraGL::K3DSceneComposer::ItemBasicSerializer
    {
    public:
        InstanceRowItem() : ItemBasicSerializer(L"test_instance_row", &ItemCommonSerializer::s_itemTable)
        {
            const float half = (float)(kRow[2] - kRow[0]) / 6;
            m_pModel.reset(NewQuad(-half, (float)kRow[1], half, (float)kRow[3], 0, kRowColor));
            for (int i = 0; i < 3; ++i)
            {
                K4DFloatMatrix m(1, 1, 1, 1);
                m.m[0][3] = (float)kRow[0] + half * (float)(2 * i + 1);
                m.m[2][3] = (float)kRow[4];
                m_matrices.push_back(m);
                m_colors.push_back(Color3D(kRowMultiplier, 0));
            }
        }
        static NSLObject *CreateObject() { return static_cast<KGLObject *>(new InstanceRowItem()); }
        void Render(KovaraGL::K3DScene *, KovaraGL::K3DRenderContextInterface *pContext, uint32_t, uint32_t) override
        {
            const uint32_t words[4] = {0, 0, 0, 0xFFFFFFFFu};
            m_list.DrawInstances(0, pContext, this, m_pModel.get(), 0, words, (int32_t)m_matrices.size(),
                                 m_matrices.data(), m_colors.data(), 0, 0);
        }

        KovaraGL::K3DItemInstancingSerializer m_list;
        std::unique_ptr<KovaraGL::K3DModelBuffer> m_pModel;
        std::vector<K4DFloatMatrix> m_matrices;
        std::vector<Color3D> m_colors;
    };

    // The picture with the translucent-instance mode (a depth mode word),
    // drawn by the OpenGL renderer on the calling thread's context; the
    // runner's answer (0 drawn).
    static int Render(const wchar_t *pwszMode, std::vector<uint32_t> &pixels)
    {
        static const NSLRuntimeClass s_class = {"nolvix_test::DepthRowScene::InstanceRowItem",
                                                &KovaraGL::K3DSceneComposer::ItemBasicSerializer::m_RuntimeClass,
                                                &InstanceRowItem::CreateObject};
        static const KovaraGL::K3DCompositionTypeRecord s_record = {L"test_instance_row", &s_class};
        KovaraGL::K3DCompositionManager manager;
        manager.RegisterItemType(&s_record);
        CompositionRun run(&manager);
        const std::wstring strDocument =
            L"<scene><compositions><composition id=\"main\" frames_per_sec=\"60\" frame_scale=\"1\" "
            L"screen_width=\"128\" screen_height=\"96\" pars_center_x=\"64\" pars_center_y=\"48\" screen_z=\"128\" "
            L"fill_back_color=\"true\" back_color=\"000000\" default_camera=\"cam\"><space id=\"\"><children>"
            L"<camera id=\"cam\"><camera_target value=\"0 0 100\"/><camera_top value=\"0 -1 0\"/></camera>"
            L"<model id=\"wall\"><model value=\"wall\"/><item_class value=\"static_item1\"/></model>"
            L"<test_instance_row id=\"row\"><item_class value=\"effect_item\"/><controllers><depth_func id=\"d\">"
            L"<transparent_depth value=\"" +
            std::wstring(pwszMode) +
            L"\"/></depth_func></controllers></test_instance_row></children></space></composition></compositions>"
            L"</scene>";
        // Reading the document empties its assets: the wall comes after it.
        if (run.LoadText(strDocument) != 0)
            return 1;
        KovaraGL::K3DModelBuffer *pWall = NewQuad((float)kWall[0], (float)kWall[1], (float)kWall[2], (float)kWall[3],
                                                  (float)kWall[4], kWallColor);
        if (run.Composer().GetAssets().AddRecord(L"wall", static_cast<KovaraGL::K3DRenderBufferInterface *>(pWall),
                                                 L"model", L"wall.mdfx", L"", nullptr) != 0 ||
            !run.Create(L"main") || run.Item(L"row") == nullptr || run.Item(L"row")->FindController(L"d") == nullptr)
            return 1;
        run.Composition()->ApplySceneSettings(&run.Scene(), kWidth, kHeight);
        run.Step(1);
        return run.Render(3, kWidth, kHeight, pixels);
    }
};

} // namespace nolvix_test
