// Helper of camera_space_test.sh: a camera-relative space following the
// camera "cam" with a child at local (1, 2, 5), played through the
// composition runner while the camera pans and turns through a fixed list
// of poses.  It writes OUTPUT with one line per pose: "pose", the eye,
// target and top, the camera's view matrix row by row and its vector, and
// the child's world position, each number with 17 digits.
//   camera_space_dump OUTPUT
#include "base/nsl_win32.h"

#include "tests/support/threed_composer/composition_run.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/scene/k3d_scene_camera.h"

#include <cstdio>

using namespace KovaraGL;

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2)
        return 1;
    FILE *out = _wfopen(argv[1], L"w");
    if (out == nullptr)
        return 1;
    const wchar_t *const pwszDocument =
        L"<scene><compositions><composition id=\"main\" total_frames=\"1000\" frames_per_sec=\"60\" "
        L"frame_scale=\"1\"><space id=\"\"><children><camera id=\"cam\"/><rel_camera_space id=\"rs\">"
        L"<reference_camera value=\"cam\"/><children><model id=\"kid\"><position value=\"1 2 5\"/></model>"
        L"</children></rel_camera_space></children></space></composition></compositions></scene>";
    K3DCompositionManager manager;
    int nResult = 2;
    {
        nolvix_test::CompositionRun run(&manager);
        if (run.LoadText(pwszDocument) == 0 && run.Create(L"main"))
        {
            K3DSceneComposer::ItemSerializer *pCameraItem = run.Item(L"cam");
            K3DSceneComposer::ItemSerializer *pChild = run.Item(L"kid");
            auto *pCamera =
                pCameraItem != nullptr
                    ? static_cast<K3DSceneCamera *>(pCameraItem->DynamicCast(&K3DSceneCamera::m_RuntimeClass))
                    : nullptr;
            if (pCamera != nullptr && pChild != nullptr)
            {
                nResult = 0;
                // Pans, turns about every axis, a slanted top and a view
                // straight down.
                const double poses[][9] = {
                    {0, 0, 0, 0, 0, 1, 0, -1, 0},       {1, 2, 3, 4, 2, 7, 0, -1, 0},
                    {-5, 1, 8, -5, 9, 2, 0.3, -1, 0.2}, {10, -3, 0, 0, -3, 0, 0, 0, 1},
                    {2, 5, -1, 2.5, -4, -0.5, 0, 0, 1}, {-7, 0.5, 3, 1, 2, -6, -0.4, -1, 0.1},
                };
                for (const double *p : poses)
                {
                    pCamera->SetEye(K3DVector(p[0], p[1], p[2]));
                    pCamera->SetTarget(K3DVector(p[3], p[4], p[5]));
                    pCamera->SetTop(K3DVector(p[6], p[7], p[8]));
                    run.Step();
                    K3DMatrix C;
                    K3DVector c;
                    K3DSceneCamera::GetViewMatrix(C, c, pCamera);
                    K3DMatrix m;
                    K3DVector w;
                    pChild->GetGlobalTransform(m, w);
                    std::fprintf(out, "pose");
                    for (int i = 0; i < 9; ++i)
                        std::fprintf(out, " %.17g", p[i]);
                    const double view[12] = {C.m00, C.m01, C.m02, C.m10, C.m11, C.m12,
                                             C.m20, C.m21, C.m22, c.x,   c.y,   c.z};
                    for (double v : view)
                        std::fprintf(out, " %.17g", v);
                    std::fprintf(out, " %.17g %.17g %.17g\n", w.x, w.y, w.z);
                }
            }
        }
    }
    std::fclose(out);
    return nResult;
}
