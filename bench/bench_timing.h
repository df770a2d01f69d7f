// Wall-clock timing of the benchmarks, from the performance counter.
#pragma once

#include "base/nsl_win32.h"

// The performance counter now, in seconds.
inline double Now()
{
    LARGE_INTEGER counter, frequency;
    ::QueryPerformanceCounter(&counter);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Seconds between two readings of the performance counter.
inline double Seconds(const LARGE_INTEGER &start, const LARGE_INTEGER &stop)
{
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(stop.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// The shortest of several timed runs of fn, in seconds.
template <class Fn> double BestOf(int rounds, Fn fn)
{
    double best = 0;
    for (int round = 0; round < rounds; ++round)
    {
        double start = Now();
        fn();
        double seconds = Now() - start;
        if (round == 0 || seconds < best)
            best = seconds;
    }
    return best;
}

// The shortest of several timed runs each of two pieces of work, taken in
// turn (a, b, a, b, …), so that both see the same state of the machine and
// of the process rather than one of them its first or last rounds.
template <class FnA, class FnB> void BestOfInTurn(int rounds, FnA fnA, FnB fnB, double &bestA, double &bestB)
{
    bestA = 0;
    bestB = 0;
    for (int round = 0; round < rounds; ++round)
    {
        double start = Now();
        fnA();
        const double a = Now() - start;
        start = Now();
        fnB();
        const double b = Now() - start;
        if (round == 0 || a < bestA)
            bestA = a;
        if (round == 0 || b < bestB)
            bestB = b;
    }
}

// The shorter of two timings, where -1 marks a run that failed.
inline double Best(double a, double b)
{
    if (a < 0 || b < 0)
        return a < 0 ? b : a;
    return a < b ? a : b;
}
