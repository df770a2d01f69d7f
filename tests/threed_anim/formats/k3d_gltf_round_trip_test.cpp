// An imported avatar (textured, skinned, morphed, animated, with VRM blend
// shapes, spring bones and colliders) saved as the standard binary model
// file and as the XML model file, and loaded again: meshes, groups, morph
// meshes, bones with weights, mesh matrices and physics, markers and every
// pose stay as imported.
#include "tests/threed_anim/support/gltf_import_support.h"
#include "tests/threed_anim/support/gltf_sample_files.h"
#include "tests/threed_anim/support/std_model_support.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose_library.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <windows.h>

using namespace KovaraGL;
using namespace gltf_test;

namespace {

// The bone dump without the physics reals, which the XML file writes with
// a last digit that may round, and with negative zeros as zeros (the XML
// file writes no sign for them).
std::string WithoutPhysics(const std::string &dump)
{
    const std::string s = std::regex_replace(dump, std::regex(R"re("phys":\[[^\]]*\])re"), "\"phys\":[]");
    return std::regex_replace(s, std::regex(R"re(([\[,])-0(?=[,\]]))re"), "$010");
}

void ExpectPhysicsNear(K3DModelBuffer &a, K3DModelBuffer &b)
{
    ASSERT_EQ(a.GetBoneCount(), b.GetBoneCount());
    for (uint32_t i = 0; i < a.GetBoneCount(); ++i)
    {
        K3DModelBoneSpace *pBone = b.FindBone(a.GetBoneName(i));
        ASSERT_NE(pBone, nullptr);
        const K3DBonePhysMaterial &x = a.GetBoneAt(i)->GetPhysMaterial(), &y = pBone->GetPhysMaterial();
        EXPECT_NEAR(x.shrinkable, y.shrinkable, 1e-12);
        EXPECT_NEAR(x.elasticity, y.elasticity, 1e-12);
        EXPECT_NEAR(x.hardness, y.hardness, 1e-12);
        EXPECT_NEAR(x.collision_radius, y.collision_radius, 1e-12);
        EXPECT_NEAR(x.min_stretch, y.min_stretch, 1e-12);
        EXPECT_EQ(x.ex_flags1, y.ex_flags1);
    }
}

} // namespace

TEST(GltfRoundTripTest, StandardAndXMLModelFiles)
{
    model_file_test::InitialiseCodecs();
    Import im(SampleAvatarFile());
    ASSERT_EQ(im.result, 0);
    ASSERT_TRUE(im.importer.errors.empty());
    ASSERT_GT(im.model.GetPoseLibrary().GetPoseCount(), 1u);
    ASSERT_EQ(im.model.GetMarkerCount(), 1u);
    const std::string model = model_file_test::DumpModel(im.model);
    const std::string bones = model_file_test::DumpBones(im.model);

    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + L"gltf_round_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    struct Format
    {
        const wchar_t *pwszFile;
        const wchar_t *pwszMime;
    } formats[] = {{L"\\avatar.mdfx", nullptr}, {L"\\avatar.xmlmdf", L"application/x-xmlmdf"}};
    for (const Format &format : formats)
    {
        SCOPED_TRACE(testing::Message() << (format.pwszMime != nullptr ? "XML" : "binary"));
        const std::wstring path = folder + format.pwszFile;
        ASSERT_EQ(im.model.SaveFile(path.c_str(), format.pwszMime, L"image/png"), 0);
        K3DModelBuffer back;
        ASSERT_EQ(back.LoadFile(path.c_str(), format.pwszMime), 0);
        EXPECT_EQ(model_file_test::DumpModel(back), model);
        if (format.pwszMime == nullptr)
        {
            EXPECT_EQ(model_file_test::DumpBones(back), bones);
        }
        EXPECT_EQ(WithoutPhysics(model_file_test::DumpBones(back)), WithoutPhysics(bones));
        ExpectPhysicsNear(im.model, back);
    }
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE)
    {
        do
            DeleteFileW((folder + L"\\" + found.cFileName).c_str());
        while (FindNextFileW(h, &found));
        FindClose(h);
    }
    RemoveDirectoryW(folder.c_str());
}
