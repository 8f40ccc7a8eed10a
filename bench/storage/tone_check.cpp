// Checks the tone table against the tone curve at every level from 0 to 1, all 1,065,353,217 of
// them, for the given gamma (and inverted): the unit tests check every step of the staircase where
// it lies, which is the whole proof only if the curve itself never turns back.
//
//   tone_check [GAMMA...]   (default 2.2)
#include "storage/detail/display_color.h"

#include <bit>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<float> gammas;
    for (int i = 1; i < argc; ++i)
        gammas.push_back(std::stof(argv[i]));
    if (gammas.empty())
        gammas.push_back(2.2f);
    int status = 0;
    for (const float gamma : gammas) {
        for (const bool invert : {false, true}) {
            quelmar::PointExportAppearance look;
            look.gamma = gamma;
            look.invert = invert;
            const quelmar::ToneCurve curve(look);
            const quelmar::ToneTable table(curve);
            std::uint64_t mismatches = 0;
            for (std::uint32_t bits = 0; bits <= 0x3F800000; ++bits) {
                const float level = std::bit_cast<float>(bits);
                mismatches += table.byteOfLevel(level) != quelmar::toneCurveByte(level, curve);
            }
            std::printf("gamma %g%s: %llu of 1065353217 levels differ\n", static_cast<double>(gamma),
                        invert ? ", inverted" : "", static_cast<unsigned long long>(mismatches));
            status |= mismatches != 0;
        }
    }
    return status;
}
