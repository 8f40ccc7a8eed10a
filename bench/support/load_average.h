// The machine's load average over 1, 5 and 15 minutes, printed beside a benchmark's figures: a
// shared machine's times move with it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench_support {

inline std::string loadAverage() {
    double load[3] = {};
    if (getloadavg(load, 3) != 3)
        return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

} // namespace bench_support
