// Number texts of the wide string and the engine's formatter against the C
// runtime on the same million values: SetNumber against snprintf "%.9g",
// AsNumber against strtod on the texts SetNumber wrote, and Format against
// snprintf with the same directives.  Each side runs a few rounds; the best
// time counts, and the ratio (engine time / C runtime time) is printed.
#include "common/kovara/ksys_string.h"

#include "base/nsl_win32.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kValues = 1000000;
constexpr int kRounds = 3;

std::vector<double> MakeValues()
{
    uint32_t state = 0x9E3779B9u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    std::vector<double> values;
    values.reserve(kValues);
    for (int i = 0; i < kValues; ++i) {
        // Mostly the magnitudes of configuration values, some far out.
        const uint32_t r = next();
        const double mantissa = (next() >> 8) / 16777216.0;
        const int exponent = r % 10 < 8 ? (int)(r % 9) - 3 : (int)(r % 41) - 20;
        values.push_back((r & 1 ? -1 : 1) * mantissa * std::pow(10.0, exponent));
    }
    return values;
}

double Now()
{
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart);
}

template <typename Work>
double Best(Work work)
{
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double start = Now();
        work();
        const double elapsed = Now() - start;
        if (round == 0 || elapsed < best)
            best = elapsed;
    }
    return best;
}

void Report(const char *name, const char *reference, double engine, double runtime, double ticks)
{
    std::printf("%s: engine %.1f ms, %s %.1f ms, ratio %.3f\n", name, engine * 1000 / ticks,
                reference, runtime * 1000 / ticks, engine / runtime);
}

} // namespace

int main()
{
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    const double ticks = static_cast<double>(frequency.QuadPart);
    const std::vector<double> values = MakeValues();

    // Writing.
    KSystem::KString text;
    size_t engineUnits = 0;
    const double setNumber = Best([&] {
        engineUnits = 0;
        for (double v : values) {
            text.SetNumber(v, 0);
            engineUnits += text.GetLength();
        }
    });
    char buffer[64];
    size_t runtimeBytes = 0;
    const double printfTime = Best([&] {
        runtimeBytes = 0;
        for (double v : values)
            runtimeBytes += (size_t)std::snprintf(buffer, sizeof(buffer), "%.9g", v);
    });
    Report("SetNumber", "snprintf %.9g", setNumber, printfTime, ticks);

    // Reading the engine's own texts back.
    std::vector<KSystem::KString> wide(values.size());
    std::vector<std::string> narrow(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        wide[i].SetNumber(values[i], 0);
        narrow[i].assign(wide[i].GetBuffer(), wide[i].GetBuffer() + wide[i].GetLength());
    }
    double engineSum = 0, runtimeSum = 0;
    const double asNumber = Best([&] {
        engineSum = 0;
        for (const KSystem::KString &s : wide)
            engineSum += s.AsNumber();
    });
    const double strtodTime = Best([&] {
        runtimeSum = 0;
        for (const std::string &s : narrow)
            runtimeSum += std::strtod(s.c_str(), nullptr);
    });
    Report("AsNumber", "strtod", asNumber, strtodTime, ticks);

    // Formatting a line of an integer, a real and a text.
    const double format = Best([&] {
        for (int i = 0; i < kValues; ++i)
            text.Format(L"%d: %f [%s]", i, values[i], L"name");
    });
    const double formatPrintf = Best([&] {
        for (int i = 0; i < kValues; ++i)
            std::snprintf(buffer, sizeof(buffer), "%d: %.9g [%s]", i, values[i], "name");
    });
    Report("Format", "snprintf", format, formatPrintf, ticks);
    std::printf("format/snprintf: ratio %.3f\n", format / formatPrintf);

    // The sums keep the loops from being optimised away and show that both
    // sides read the same values.
    std::printf("texts: engine %zu units, C runtime %zu bytes; sums %.6g and %.6g\n", engineUnits,
                runtimeBytes, engineSum, runtimeSum);
    return 0;
}
