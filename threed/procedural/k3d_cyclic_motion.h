// What the cyclic controllers ("cyclic_instance", "cyclic_matrix") share:
// the spin angle and the movement clock they advance each step, the phase
// on their path, the spin axis options, their parameter groups and the path
// parameter's text and raw-data faces.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/geometry/k3d_path_node_block.h"

#include <cstdint>

namespace KovaraGL {

struct K3DCyclicMotion
{
    enum : int32_t
    {
        axisX = 0,
        axisY,
        axisZ,
        axisVector,
        axisCount,
    };
    static const wchar_t *const s_axisNames[axisCount];

    // The full turn the angle is kept below.
    static constexpr double kTurn = 6.283185307179586;
    static constexpr double kPi = 3.141592653589793;
    // Durations at or below this do not run the clock.
    static constexpr double kShortestDuration = 1e-5;

    // The angle (radians) after dt seconds at the speed (degrees per
    // second), folded into [0, 2π) through whole turns.
    static double AdvanceAngle(double dAngle, double dt, double dSpeed);
    // The clock after dt seconds: one pass takes the duration, two with the
    // loop turn; past the end it folds back by whole loops, and with a
    // loop shorter than 1e-5 it stays at 0.
    static double AdvanceClock(double dTime, double dt, double dDuration, bool bLoopTurn);
    // The clock as a phase of one pass (0 for a duration at or below 1e-5).
    static double PhaseOf(double dTime, double dDuration);

    // The option text of the axis (null for a value outside the list).
    static const wchar_t *AxisName(int32_t nAxis);
    // The index of the exact option text; a text not in the list leaves
    // the value as it was.
    static void SetOption(int32_t &nValue, const wchar_t *const *ppNames, int32_t nCount, const wchar_t *pwszText);
    static void AddOptions(KSystem::KObjectArray<KSystem::KString> &options, const wchar_t *const *ppNames,
                           int32_t nCount);
    // 0 "基本情報", 1 "回転", 2 "移動"; null otherwise.
    static const wchar_t *GroupName(int nGroup);

    // The path's Base64 text, rebuilt first when its nodes changed.
    static const wchar_t *PathText(K3DPathNodeBlock &path);
};

} // namespace KovaraGL
