// A composer serializer whose pose library is the one the test gives: the
// owner a pose sequencer or controller names library poses through.
#pragma once

#include "threed/anim/k3d_model_pose_library.h"
#include "threed/composer/k3d_composer_item_serializer.h"

namespace nolvix_test {

class LibraryOwner : public KovaraGL::K3DSceneComposer::ItemSerializer
{
public:
    explicit LibraryOwner(KovaraGL::K3DModelPoseLibrary *pLibrary)
        : ItemSerializer(L"owner", nullptr), m_pLibrary(pLibrary)
    {}
    KovaraGL::K3DModelPoseLibrary *GetPoseLibrary() override { return m_pLibrary; }

private:
    KovaraGL::K3DModelPoseLibrary *m_pLibrary;
};

} // namespace nolvix_test
