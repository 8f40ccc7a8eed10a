// Archicad and the add-on share one error channel, an Int32. Archicad's codes keep their numbers
// so that the add-on's message names the code a user can look up; the add-on's own codes lie
// outside Archicad's range and become the Archicad code of the same meaning on the way back.
#include "archicad23_adapter/adapter.h"

namespace ac23adapter {

SvxError svxError(int32_t archicadCode) {
    if (archicadCode == archicad::kErrNoModuleData)
        return SVX_NO_PROJECT_DATA;
    return archicadCode;
}

int32_t archicadError(SvxError svxCode) {
    // The add-on's own codes first, so that each keeps its meaning whatever its value.
    if (svxCode == 0)
        return 0;
    if (svxCode == kSvxGeneralError)
        return archicad::kErrGeneral;
    if (svxCode == kSvxHostEntryMissing)
        return archicad::kErrNotSupported;
    if (svxCode == SVX_NO_PROJECT_DATA)
        return archicad::kErrNoModuleData;
    if (isArchicadError(svxCode))
        return svxCode;
    return archicad::kErrGeneral;
}

bool isArchicadError(int32_t code) {
    return code > archicad::kErrorStart && code <= archicad::kErrLastCode;
}

// The kit declares the cancel query with no parameters and does not say what it answers: either
// APIERR_CANCEL or a plain true (1) may mean that the user cancelled, so both do here. Any other
// Archicad code is a query that failed (no window open, say); taking it for a cancel would stop
// every transfer on a host that cannot show the window, so it counts as "go on".
int32_t processCancelled(int32_t archicadAnswer) {
    if (archicadAnswer == archicad::kErrCancel)
        return 1;
    if (archicadAnswer == 0 || isArchicadError(archicadAnswer))
        return 0;
    return 1;
}

} // namespace ac23adapter
