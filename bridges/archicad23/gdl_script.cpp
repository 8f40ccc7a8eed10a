// The text of the generated library part's 3D script.
#include "archicad23/archicad23.h"

#include <array>
#include <charconv>

namespace ac23 {

// to_chars with 17 significant digits round-trips any double, uses a full stop regardless of
// locale and needs far less than 64 characters. For example, 0.1 becomes "0.10000000000000001".
std::string gdlNumber(double value) {
    std::array<char, 64> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::general, 17);
    return std::string(buffer.data(), result.ptr);
}

std::string gdlScript3D(std::span<const NativeAsset> assets, double scale, const Anchor& anchor) {
    // The cut window is measured from the object: top = story elevation + cut height - object z,
    // and bottom lies at least 0.000001 below top.
    std::string script = "_svx_top = GLOB_CSTORY_ELEV + svx_cut_height - SYMB_POS_Z\n"
                         "_svx_bottom = _svx_top - MAX(svx_projection_depth, 0.000001)\n";
    const std::string s = gdlNumber(scale);
    for (const NativeAsset& asset : assets) {
        // Places each asset at its offset from the anchor in scaled units. For example, asset x
        // 523100, anchor x 523000 and scale 1 give dx 100.
        const std::string dx = gdlNumber((asset.x - anchor.x) * scale);
        const std::string dy = gdlNumber((asset.y - anchor.y) * scale);
        const std::string dz = gdlNumber((asset.z - anchor.z) * scale);
        script += "ADD " + dx + ", " + dy + ", " + dz + "\n";
        script += "MUL " + s + ", " + s + ", " + s + "\n";
        script += "IF GLOB_VIEW_TYPE = 2 AND svx_plan_clip THEN\n";
        // The plane offsets are divided by s because they are applied after MUL, inside scaled
        // space.
        script += "  ADDZ (_svx_top - (" + dz + ")) / " + s + "\n";
        script += "  CUTPLANE\n"
                  "  DEL 1\n";
        script += "  ADDZ (_svx_bottom - (" + dz + ")) / " + s + "\n";
        // ROTX 180 flips the lower plane so it keeps what lies above it. DEL 2 removes both the
        // ADDZ and the ROTX.
        script += "  ROTX 180\n"
                  "  CUTPLANE\n"
                  "  DEL 2\n"
                  "ENDIF\n";
        script += "POINTCLOUD \"" + asset.fileName + "\"\n";
        // Two CUTENDs close the two CUTPLANEs. The final DEL 2 undoes ADD and MUL, so the next
        // asset starts from the object's origin.
        script += "IF GLOB_VIEW_TYPE = 2 AND svx_plan_clip THEN\n"
                  "  CUTEND\n"
                  "  CUTEND\n"
                  "ENDIF\n"
                  "DEL 2\n";
    }
    return script;
}

} // namespace ac23
