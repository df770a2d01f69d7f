/*
 * Constructs an item set space and expects 3 from SetBeamVisible(2, true).
 */
#include <gtest/gtest.h>
#include "threed/composer/extra/vr/k3d_vr_item_set_space.h"
TEST(VRSmoke, Builds) { KovaraGL::K3DVRItemSetSpace space; EXPECT_EQ(3, space.SetBeamVisible(2, true)); }
