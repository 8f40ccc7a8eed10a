// Archicad's codes reach the add-on unchanged, so its messages name codes a user can look up; the
// add-on's own codes reach Archicad as the Archicad code of the same meaning.
#include "archicad23_adapter/adapter.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace ac23adapter;

// Each case pairs a code given to the function under test with the code it must return, and the
// same shape serves both directions of error mapping and the cancel check.
struct Case {
    int32_t from;
    int32_t to;
};

// svxError returns its input unchanged for every code except kErrNoModuleData, which becomes
// SVX_NO_PROJECT_DATA; 12345 shows that a code outside Archicad's list also passes through rather
// than being replaced.
TEST(Errors, ArchicadCodesReachTheAddOnUnchangedButMissingModuleData) {
    const Case kCases[] = {
        {0, 0},
        {archicad::kErrNoModuleData, SVX_NO_PROJECT_DATA},
        {archicad::kErrGeneral, archicad::kErrGeneral},
        {archicad::kErrCancel, archicad::kErrCancel},
        {archicad::kErrNoUserData, archicad::kErrNoUserData},
        {archicad::kErrNotSupported, archicad::kErrNotSupported},
        {archicad::kErrLastCode, archicad::kErrLastCode},
        {12345, 12345},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(svxError(c.from), c.to) << c.from;
}

// archicadError keeps 0 and every code inside Archicad's range, translates the add-on's own codes,
// and turns anything else into kErrGeneral, including kErrorStart itself and both ends of int32_t,
// so a failure never reaches Archicad as success or as an unrelated meaning.
TEST(Errors, AddOnCodesReachArchicadWithTheirMeaning) {
    const Case kCases[] = {
        {0, 0},
        {kSvxGeneralError, archicad::kErrGeneral},
        {kSvxHostEntryMissing, archicad::kErrNotSupported},
        {SVX_NO_PROJECT_DATA, archicad::kErrNoModuleData},
        {archicad::kErrGeneral, archicad::kErrGeneral},
        {archicad::kErrNoUserData, archicad::kErrNoUserData},
        {archicad::kErrBadValue, archicad::kErrBadValue},
        {archicad::kErrLastCode, archicad::kErrLastCode},
        // Anything else that is not Archicad's is a failure Archicad must still see as one.
        {archicad::kErrorStart, archicad::kErrGeneral},
        {archicad::kErrLastCode + 1, archicad::kErrGeneral},
        {1, archicad::kErrGeneral},
        {-1, archicad::kErrGeneral},
        {std::numeric_limits<int32_t>::min(), archicad::kErrGeneral},
        {std::numeric_limits<int32_t>::max(), archicad::kErrGeneral},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(archicadError(c.from), c.to) << c.from;
}

TEST(Errors, EveryArchicadCodeSurvivesTheRoundTrip) {
    // The loop starts one above kErrorStart because that value lies outside the range; ASSERT
    // stops at the first bad code instead of reporting every code after it.
    for (int32_t code = archicad::kErrorStart + 1; code <= archicad::kErrLastCode; ++code) {
        ASSERT_TRUE(isArchicadError(code)) << code;
        ASSERT_EQ(archicadError(svxError(code)), code) << code;
    }
    // The one code svxError translates must also come back, so the pair kErrNoModuleData and
    // SVX_NO_PROJECT_DATA is checked from the add-on's side.
    EXPECT_EQ(svxError(archicadError(SVX_NO_PROJECT_DATA)), SVX_NO_PROJECT_DATA);
}

// Own codes lie outside Archicad's range and svxError leaves them alone; the three must also
// differ from each other, or archicadError could not tell which Archicad code each one means.
TEST(Errors, TheAddOnsOwnCodesAreNoArchicadCodes) {
    for (const int32_t own : {kSvxGeneralError, kSvxHostEntryMissing, static_cast<int32_t>(SVX_NO_PROJECT_DATA)}) {
        SCOPED_TRACE(own);
        EXPECT_FALSE(isArchicadError(own));
        EXPECT_EQ(svxError(own), own);
    }
    EXPECT_NE(kSvxGeneralError, kSvxHostEntryMissing);
    EXPECT_NE(kSvxGeneralError, SVX_NO_PROJECT_DATA);
    EXPECT_NE(kSvxHostEntryMissing, SVX_NO_PROJECT_DATA);
}

// The range is exclusive at kErrorStart and inclusive at kErrLastCode, and 0 means success, not an
// Archicad error.
TEST(Errors, ArchicadsRangeEndsAtItsFirstAndLastCode) {
    EXPECT_FALSE(isArchicadError(archicad::kErrorStart));
    EXPECT_TRUE(isArchicadError(archicad::kErrorStart + 1));
    EXPECT_TRUE(isArchicadError(archicad::kErrLastCode));
    EXPECT_FALSE(isArchicadError(archicad::kErrLastCode + 1));
    EXPECT_FALSE(isArchicadError(0));
}

// Only kErrCancel or a plain 1 count as cancelled; every other Archicad error, such as
// kErrGeneral, reads as not cancelled.
TEST(ProcessWindow, CancelledOnlyWhenArchicadSaysSo) {
    const Case kCases[] = {
        {archicad::kErrCancel, 1},
        {1, 1}, // a cancel query that answers as a truth value
        {0, 0},
        {archicad::kErrGeneral, 0},
        {archicad::kErrNotSupported, 0},
        {archicad::kErrLastCode, 0},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(processCancelled(c.from), c.to) << c.from;
}

} // namespace
