// A seeded random rotation for the 3D tests: three turns about the axes,
// each by an angle drawn uniformly from (-pi, pi).
#pragma once

#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_vector.h"

#include <cmath>
#include <random>

namespace threed_test {

inline K3DMatrix RandomRotation(std::mt19937 &random)
{
    std::uniform_real_distribution<double> angle(-M_PI, M_PI);
    K3DMatrix m(K3DVector(1, 1, 1));
    double a = angle(random);
    m.RotateX(std::sin(a), std::cos(a));
    a = angle(random);
    m.RotateY(std::sin(a), std::cos(a));
    a = angle(random);
    m.RotateZ(std::sin(a), std::cos(a));
    return m;
}

} // namespace threed_test
