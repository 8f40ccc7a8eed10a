// The Point Cloud Importer of the simulated host.
#include "project.h"

namespace archicad_sim {

// Reading E57 waits for the project's E57 library; until then every conversion fails.
SvxError importPointCloud(const std::string&, const std::string&, double*) {
    return kImportFailed;
}

} // namespace archicad_sim
