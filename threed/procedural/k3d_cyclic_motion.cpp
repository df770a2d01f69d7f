/*
 * Steps a spin angle and a movement clock, and serves option lists and path text to the
 * controllers. The stepping functions hold no state: the caller passes in the old value and stores
 * the result, and PhaseOf then turns the clock into a phase on the path.
 */
#include "threed/procedural/k3d_cyclic_motion.h"

#include <cmath>
#include <cwchar>

namespace KovaraGL {

const wchar_t *const K3DCyclicMotion::s_axisNames[axisCount] = {L"axis_x", L"axis_y", L"axis_z", L"vector"};

double K3DCyclicMotion::AdvanceAngle(double dAngle, double dt, double dSpeed)
{
    // Both terms count whole turns, so floor folds backward spins as well: from angle 0, half a
    // second at -90 gives -0.125, which becomes 0.875 of a turn.
    const double w = dt * dSpeed / 360.0 + dAngle / kTurn;
    const double dNext = (w - std::floor(w)) * kTurn;
    // A turn just below a whole one rounds up to 2π; it is the start again.
    return dNext < kTurn ? dNext : 0.0;
}

double K3DCyclicMotion::AdvanceClock(double dTime, double dt, double dDuration, bool bLoopTurn)
{
    const double d = bLoopTurn ? dDuration * 2.0 : dDuration;
    double t = dTime + dt;
    // The end itself is kept and only a time past it folds: with duration 2 and the loop turn, 3.5
    // + 1 passes 4 and becomes 0.5.
    if (t > d)
    {
        if (d > kShortestDuration)
            t -= std::floor(t / d) * d;
        else
            t = 0.0;
    }
    return t;
}

double K3DCyclicMotion::PhaseOf(double dTime, double dDuration)
{
    // With the loop turn the clock runs to twice the duration, so the phase then reaches 2.
    return dDuration > kShortestDuration ? dTime / dDuration : 0.0;
}

const wchar_t *K3DCyclicMotion::AxisName(int32_t nAxis)
{
    return nAxis >= 0 && nAxis < axisCount ? s_axisNames[nAxis] : nullptr;
}

void K3DCyclicMotion::SetOption(int32_t &nValue, const wchar_t *const *ppNames, int32_t nCount, const wchar_t *pwszText)
{
    if (pwszText == nullptr)
        return;
    for (int32_t i = 0; i < nCount; ++i)
        if (std::wcscmp(ppNames[i], pwszText) == 0)
            nValue = i;
}

void K3DCyclicMotion::AddOptions(KSystem::KObjectArray<KSystem::KString> &options, const wchar_t *const *ppNames,
                                 int32_t nCount)
{
    for (int32_t i = 0; i < nCount; ++i)
        options.Add(new KSystem::KString(ppNames[i]));
}

const wchar_t *K3DCyclicMotion::GroupName(int nGroup)
{
    static const wchar_t *const s_groups[] = {L"基本情報", L"回転", L"移動"};
    return nGroup >= 0 && nGroup < 3 ? s_groups[nGroup] : nullptr;
}

const wchar_t *K3DCyclicMotion::PathText(K3DPathNodeBlock &path)
{
    // This has to come first, or changed nodes would still give the old text.
    path.UpdateText();
    // Terminating the buffer does not change the text, so the block's own
    // string is handed out rather than a copy.
    const wchar_t *pwszText = const_cast<KSystem::KString &>(path.GetText()).GetTerminatedText();
    return pwszText != nullptr ? pwszText : L"";
}

} // namespace KovaraGL
