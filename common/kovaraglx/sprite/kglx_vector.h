// The double-precision vectors the sprite's parameters and views are made
// of.
#pragma once

struct K2DVector
{
    double x;
    double y;
};

struct K3DVector
{
    double x;
    double y;
    double z;
};
