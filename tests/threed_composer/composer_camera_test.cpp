// The "camera" item: eye, target and up through the camera's own setters,
// the hearing angle kept as its cosine, and the rows it offers.
#include <gtest/gtest.h>

#include "threed/composer/k3d_composer_camera.h"
#include "threed/composer/k3d_composition_manager.h"

#include <memory>
#include <string>

using namespace KovaraGL;
// The tests drive the camera item through its generic parameter interface and compare the results
// with its typed getters. A counting subclass shows that vector parameters pass through the
// virtual setters instead of writing the fields directly. The remaining checks cover the hearing
// angle's conversion, one flag bit, which rows are offered, and creation by type word through the
// manager.
typedef K3DSceneComposer SC;
typedef SC::CameraSerializer Camera;

namespace {

// Counts the camera's own setters.
class CountingCamera : public Camera
{
public:
    // Each override counts and then forwards to the base, so the value is still stored and can be
    // read back.
    void SetEye(const K3DVector &v) override
    {
        ++nEye;
        Camera::SetEye(v);
    }
    void SetTarget(const K3DVector &v) override
    {
        ++nTarget;
        Camera::SetTarget(v);
    }
    void SetTop(const K3DVector &v) override
    {
        ++nTop;
        Camera::SetTop(v);
    }
    int nEye = 0, nTarget = 0, nTop = 0;
};

void ExpectVector(const K3DVector &expected, const K3DVector &actual)
{
    EXPECT_DOUBLE_EQ(expected.x, actual.x);
    EXPECT_DOUBLE_EQ(expected.y, actual.y);
    EXPECT_DOUBLE_EQ(expected.z, actual.z);
}

} // namespace

TEST(ComposerCamera, EyeTargetAndUpThroughTheCamera)
{
    std::unique_ptr<CountingCamera> camera(new CountingCamera);
    EXPECT_EQ(0, camera->FindParameter(L"position"));
    EXPECT_EQ(Camera::paramTarget, camera->FindParameter(L"camera_target"));
    camera->SetParameterVector(Camera::paramPosition, K3DVector(1, 2, 3));
    camera->SetParameterVector(Camera::paramTarget, K3DVector(4, 5, 6));
    camera->SetParameterVector(Camera::paramTop, K3DVector(0, 1, 0));
    // Exactly one call for each parameter: zero would mean the setter was bypassed, two that it
    // was run again.
    EXPECT_EQ(1, camera->nEye);
    EXPECT_EQ(1, camera->nTarget);
    EXPECT_EQ(1, camera->nTop);
    K3DVector v;
    camera->GetParameterVector(v, Camera::paramPosition);
    ExpectVector(camera->GetEye(), v);
    ExpectVector(K3DVector(1, 2, 3), camera->GetEye());
    camera->GetParameterVector(v, Camera::paramTarget);
    ExpectVector(camera->GetTarget(), v);
    camera->GetParameterVector(v, Camera::paramTop);
    ExpectVector(camera->GetTop(), v);

    camera->SetParameterVector(Camera::paramLeftEar, K3DVector(-2, 0, 1));
    ExpectVector(K3DVector(-2, 0, 1), camera->GetLeftEar());
    // Setting the left ear does not mirror it to the right, which would have given (2, 0, 1).
    ExpectVector(K3DVector(1, 0, 1), camera->GetRightEar());
}

TEST(ComposerCamera, HearingAngleFieldOfViewAndOfferedRows)
{
    Camera camera;
    camera.SetParameterReal(Camera::paramEarAngle, 90);
    // The angle is in degrees and the threshold is its cosine. The cosine of 90 degrees comes out
    // in floating point as a tiny nonzero number, hence the tolerance.
    EXPECT_NEAR(0.0, camera.GetEarThreshold(), 1e-12);
    EXPECT_NEAR(90.0, camera.GetParameterReal(Camera::paramEarAngle), 1e-9);
    // Reading back converts the cosine to degrees again, so 30 returns only to within rounding.
    camera.SetParameterReal(Camera::paramEarAngle, 30);
    EXPECT_NEAR(30.0, camera.GetParameterReal(Camera::paramEarAngle), 1e-9);
    camera.SetParameterReal(Camera::paramFieldOfView, 60);
    EXPECT_DOUBLE_EQ(60, camera.GetFieldOfView());
    camera.SetParameterBool(Camera::paramForceFov, true);
    // Masked to the one bit, so other camera flags may be set without failing the check.
    EXPECT_EQ((uint32_t)Camera::flagForceFov, camera.GetCameraFlags() & Camera::flagForceFov);
    camera.SetParameterBool(Camera::paramForceFov, false);
    EXPECT_FALSE(camera.GetParameterBool(Camera::paramForceFov));
    // Offered are rows 0, 12 and 18 to 26; rows 1 to 11 and 13 to 17 exist as parameters but are
    // not offered.
    for (int i = 0; i <= 26; ++i)
        EXPECT_EQ(i == 0 || i == 12 || i >= 18, camera.IsParameterEnabled(i)) << i;
    EXPECT_EQ(27, camera.GetParameterCount());

    K3DCompositionManager manager;
    // The caller owns the created item, so it goes straight into a unique_ptr.
    std::unique_ptr<SC::ItemSerializer> item(manager.CreateItem(L"camera"));
    ASSERT_NE(nullptr, item);
    EXPECT_NE(nullptr, dynamic_cast<Camera *>(item.get()));
}
