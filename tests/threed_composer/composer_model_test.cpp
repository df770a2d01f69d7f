// The "model" item: models resolved by asset id through the composition's
// composer, once per new name; unknown names show nothing but are kept;
// the options list model assets only; poses come from the shown model.
#include <gtest/gtest.h>

#include "common/kovaragl/kgl_image_object.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_model.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"

#include <memory>
#include <string>

using namespace KovaraGL;
typedef K3DSceneComposer SC;
typedef SC::ModelSerializer Model;

namespace {

struct Scene
{
    K3DCompositionManager manager;
    SC composer{&manager};
    SC::CompositionInfo info;
    SC::Composition comp{&composer, &info, nullptr, 0};

    K3DModelBuffer *AddModel(const wchar_t *pwszId)
    {
        K3DModelBuffer *pModel = new K3DModelBuffer;
        EXPECT_EQ(0, composer.GetAssets().AddRecord(pwszId, static_cast<K3DRenderBufferInterface *>(pModel), L"model",
                                                    L"x.mdfx", L"", nullptr));
        return pModel;
    }
    Model *AddItem()
    {
        Model *pItem = new Model;
        EXPECT_EQ(0, comp.AddChild(&comp, pItem, L"item"));
        return pItem;
    }
};

} // namespace

TEST(ComposerModel, ModelsResolveByAssetIdOncePerName)
{
    Scene scene;
    K3DModelBuffer *pBox = scene.AddModel(L"box");
    scene.composer.GetAssets().AddRecord(L"skin", new KGLImage, L"image", L"skin.png", L"", nullptr);
    Model *pItem = scene.AddItem();

    pItem->SetParameterString(Model::paramModel, L"box");
    EXPECT_EQ(pBox, pItem->GetModel());
    EXPECT_EQ(static_cast<K3DVertexBufferInterface *>(pBox), pItem->K3DSceneModelItem::GetModel());
    // The same name again looks nothing up: a replaced record is not seen.
    K3DModelBuffer *pOther = scene.AddModel(L"box");
    pItem->SetParameterString(Model::paramModel, L"box");
    EXPECT_EQ(pBox, pItem->GetModel());
    // Attaching with bit 0 resolves the names again.
    pItem->AttachControllers(static_cast<SC::ItemSerializer *>(&scene.comp), 1);
    EXPECT_EQ(pOther, pItem->GetModel());

    // A name of no asset shows nothing but is kept for saving.
    pItem->SetParameterString(Model::paramModel, L"nothing");
    EXPECT_EQ(nullptr, pItem->GetModel());
    EXPECT_EQ(std::wstring(L"nothing"), pItem->GetParameterString(Model::paramModel));

    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(pItem->GetParameterOptions(Model::paramModel, options));
    ASSERT_EQ(1u, options.GetLength());
    EXPECT_TRUE(*options.GetAt(0) == L"box");

    pItem->SetParameterInteger(Model::paramColliderFlag, 0x105);
    EXPECT_EQ(0x105, pItem->GetParameterInteger(Model::paramColliderFlag));
    EXPECT_FALSE(pItem->IsParameterEnabled(9));
    EXPECT_TRUE(pItem->IsParameterEnabled(21));
}

TEST(ComposerModel, PosesComeFromTheShownModel)
{
    Scene scene;
    K3DModelBuffer *pBox = scene.AddModel(L"box");
    K3DModelPose *pWave = new K3DModelPose;
    pBox->GetPoseLibrary().SetPose(L"wave", pWave);
    Model *pItem = scene.AddItem();
    EXPECT_EQ(nullptr, pItem->FindPose(L"wave"));
    pItem->SetParameterString(Model::paramModel, L"box");
    EXPECT_EQ(pWave, pItem->FindPose(L"wave"));
    EXPECT_EQ(&pBox->GetPoseLibrary(), pItem->GetPoseLibrary());
    KSystem::KString strName;
    EXPECT_TRUE(pItem->GetPoseName(strName, pWave));
    EXPECT_TRUE(strName == L"wave");
    K3DModelPose stray;
    EXPECT_FALSE(pItem->GetPoseName(strName, &stray));

    // Outside a composition a name is kept and the option list is empty.
    Model loose;
    loose.SetParameterString(Model::paramModel, L"box");
    EXPECT_EQ(nullptr, loose.GetModel());
    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(loose.GetParameterOptions(Model::paramModel, options));
    EXPECT_EQ(0u, options.GetLength());
}
