/*
 * Checks how a cloud's recorded point operations are read from its index and applied to single
 * points. Each case writes a one-point project in a fresh temporary directory, with rows placed in
 * point_ops, point_selections or neither, then reads them through loadPointOperations. The loaded
 * list is then passed to applyPointOperations, which changes the point in place and returns false
 * when an operation drops it. Load failures are compared by their exception message.
 */
#include "storage/detail/point_operations.h"
#include "storage_test_support.h"

#include <numbers>

namespace {

using namespace storage_test;
namespace fs = std::filesystem;
using quelmar::PointOperation;

// A cloud whose index records the given rows in point_ops and/or point_selections.
struct Edits {
    // nullopt leaves the table out of the index, while an empty vector creates the table with no
    // rows; the two load differently.
    std::optional<std::vector<qw::OperationRow>> pointOps;
    std::optional<std::vector<qw::OperationRow>> pointSelections;
    // In the tests below, versions 1 and 4 load selections, while 5 with selections and 0 with no
    // tables fail with "Unsupported cloud format".
    int indexVersion = 4;
};

// The returned directory lies inside dir, so the TempDir must outlive every use of the path.
fs::path cloudWith(const TempDir& dir, const Edits& edits) {
    qw::CloudSpec cloud = qw::cloudOf(qw::cloudId(1), "A", {point(0, 0, 0)});
    cloud.pointOps = edits.pointOps;
    cloud.pointSelections = edits.pointSelections;
    cloud.indexVersion = edits.indexVersion;
    return writeProject(dir, {cloud}).clouds[0].directory;
}

// The TempDir is removed on return, so the operations must be fully read into the returned vector
// before that.
std::vector<PointOperation> load(const Edits& edits) {
    TempDir dir;
    return quelmar::loadPointOperations(cloudWith(dir, edits));
}

std::string loadError(const Edits& edits) {
    return errorOf([&] { load(edits); });
}

// The point after the operations, or nothing when they drop it.
std::optional<Point> apply(const std::vector<qw::OperationRow>& rows, Point p) {
    // The rows go only to point_ops, so point_selections is absent.
    const std::vector<PointOperation> ops = load({rows, std::nullopt});
    if (!quelmar::applyPointOperations(p, ops))
        return std::nullopt;
    return p;
}

// True when every operation keeps the point, whatever it does to its colour or place.
bool survives(const std::vector<qw::OperationRow>& rows, const Point& p) { return apply(rows, p).has_value(); }

// Builds a raw row, so tests can store kinds and parameters that the qw builders would not
// produce.
qw::OperationRow row(std::int64_t kind, std::array<double, 13> p) { return {kind, p}; }

TEST(PointOperations, LoadsEveryKindInRowOrder) {
    const std::vector<PointOperation> ops =
        load({std::vector{qw::slabCrop({1, 2, 3}, {0, 0, 1}, 0.5), qw::boxKeep({0, 1, 2}, {3, 4, 5}),
                          qw::boxRemove({1, 1, 1}, {2, 2, 2}), qw::rotationAboutZ(0.5, {10, 20, 30}),
                          qw::spherePaint({1, 1, 1}, 2, 0xABCDEF), qw::boxPaint({0, 0, 0}, {1, 1, 1}, 16777215)},
              std::nullopt});
    ASSERT_EQ(ops.size(), 6u);
    // Slab crop is kind 1 with crop mode 1, box keep has crop mode 2, box remove is kind 3,
    // rotation kind 4, and sphere and box paint are regions 5 and 6, matching the raw kinds used
    // for paint rows below.
    EXPECT_EQ(ops[0].kind, 1u);
    EXPECT_EQ(ops[0].cropMode, 1u);
    EXPECT_EQ(ops[0].planeOrigin, (std::array<double, 3>{1, 2, 3}));
    EXPECT_EQ(ops[0].thickness, 0.5);
    EXPECT_EQ(ops[1].cropMode, 2u);
    EXPECT_EQ(ops[1].cropMax, (std::array<double, 3>{3, 4, 5}));
    EXPECT_EQ(ops[2].kind, 3u);
    EXPECT_EQ(ops[3].kind, 4u);
    EXPECT_EQ(ops[3].translation, (std::array<double, 3>{10, 20, 30}));
    EXPECT_EQ(ops[4].paintRegion, 5u);
    EXPECT_EQ(ops[4].paintColor, 0xABCDEFu);
    EXPECT_EQ(ops[4].sphereRadius, 2);
    EXPECT_EQ(ops[5].paintRegion, 6u);
    EXPECT_EQ(ops[5].paintColor, 16777215u);
}

TEST(PointOperations, TablePresenceDecidesTheSource) {
    const std::vector<qw::OperationRow> keep = {qw::boxKeep({0, 0, 0}, {1, 1, 1})};
    const std::vector<qw::OperationRow> two = {qw::boxRemove({0, 0, 0}, {1, 1, 1}), qw::boxKeep({0, 0, 0}, {1, 1, 1})};
    EXPECT_TRUE(load({std::nullopt, std::nullopt}).empty());
    EXPECT_TRUE(load({std::vector<qw::OperationRow>{}, two}).empty()); // an empty point_ops still wins
    EXPECT_EQ(load({keep, two}).size(), 1u);
    // With point_ops absent, point_selections is read: its remove box becomes kind 3 with crop
    // mode 3, and its keep box becomes kind 2.
    const std::vector<PointOperation> selections = load({std::nullopt, two});
    ASSERT_EQ(selections.size(), 2u);
    EXPECT_EQ(selections[0].kind, 3u);
    EXPECT_EQ(selections[0].cropMode, 3u);
    EXPECT_EQ(selections[1].kind, 2u);
}

TEST(PointOperations, SelectionsNeedAKnownIndexVersion) {
    const std::vector<qw::OperationRow> keep = {qw::boxKeep({0, 0, 0}, {1, 1, 1})};
    EXPECT_EQ(loadError({std::nullopt, keep, 5}), "Unsupported cloud format");
    EXPECT_EQ(loadError({std::nullopt, std::nullopt, 0}), "Unsupported cloud format");
    EXPECT_EQ(load({std::nullopt, keep, 1}).size(), 1u);
}

TEST(PointOperations, InvalidRowsFailWithTheirKindsMessage) {
    const double inf = std::numeric_limits<double>::infinity();
    const double c = std::cos(0.3), s = std::sin(0.3);
    struct Case {
        const char* what;
        qw::OperationRow op;
        std::string error;
    };
    // The 64-bit kind (1 << 32) + 2 has low 32 bits equal to 2, a valid kind, and must still be
    // rejected. A slab normal of length 1 + 2e-8 fails while 1 + 0.5e-8 loads in the borderline
    // test. The last paint case has both a negative radius and a colour of 1e9, and it reports the
    // colour.
    const Case cases[] = {
        {"kind 7", row(7, {}), "Invalid point operation"},
        {"kind 0", row(0, {}), "Invalid point operation"},
        {"kind beyond 32 bits", row((std::int64_t{1} << 32) + 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1}),
         "Invalid point operation"},
        {"slab normal 1 + 2e-8", qw::slabCrop({0, 0, 0}, {0, 0, 1 + 2e-8}, 1), "Invalid point operation"},
        {"slab normal zero", qw::slabCrop({0, 0, 0}, {0, 0, 0}, 1), "Invalid point operation"},
        {"slab thickness 0", qw::slabCrop({0, 0, 0}, {0, 0, 1}, 0), "Invalid point operation"},
        {"slab origin infinite", qw::slabCrop({inf, 0, 0}, {0, 0, 1}, 1), "Invalid point operation"},
        {"keep box inverted", qw::boxKeep({0, 2, 0}, {1, 1, 1}), "Invalid point operation"},
        {"remove box infinite", qw::boxRemove({0, 0, -inf}, {1, 1, 1}), "Invalid point operation"},
        {"mirror", qw::rigidTransform({1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0, 0}), "Invalid cloud transform"},
        {"scaled", qw::rigidTransform({2, 0, 0, 0, 2, 0, 0, 0, 2}, {0, 0, 0}), "Invalid cloud transform"},
        {"sheared", qw::rigidTransform({1, 0.01, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}), "Invalid cloud transform"},
        {"translation infinite", qw::rigidTransform({c, -s, 0, s, c, 0, 0, 0, 1}, {0, inf, 0}),
         "Invalid cloud transform"},
        {"paint colour 16777216", row(5, {0, 0, 0, 1, 16777216}), "Invalid paint color"},
        {"paint colour 255.5", row(6, {0, 0, 0, 1, 1, 1, 255.5}), "Invalid paint color"},
        {"paint colour negative", row(5, {0, 0, 0, 1, -1}), "Invalid paint color"},
        {"colour checked before region", row(5, {0, 0, 0, -1, 1e9}), "Invalid paint color"},
        {"sphere radius 0", row(5, {0, 0, 0, 0, 255}), "Invalid paint region"},
        {"sphere centre infinite", row(5, {0, inf, 0, 1, 255}), "Invalid paint region"},
        {"paint box inverted", row(6, {0, 0, 1, 1, 1, 0, 255}), "Invalid paint region"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The bad row follows a valid box keep, so one invalid row fails the whole load and is not
        // just skipped.
        EXPECT_EQ(loadError({std::vector{qw::boxKeep({0, 0, 0}, {1, 1, 1}), k.op}, std::nullopt}), k.error);
    }
    // Any bad row in point_selections fails with its own message, and a rotation is not accepted
    // there.
    EXPECT_EQ(loadError({std::nullopt, std::vector{qw::rotationAboutZ(0.1, {0, 0, 0})}}), "Invalid point selection");
    EXPECT_EQ(loadError({std::nullopt, std::vector{qw::boxKeep({0, 0, 2}, {1, 1, 1})}}), "Invalid point selection");
}

TEST(PointOperations, ValidBorderlineRowsLoad) {
    const double c = std::cos(2.0), s = std::sin(2.0);
    // Limits that must load: a box with min equal to max, a 90° turn about x with determinant +1,
    // a sphere radius of 1e-9, and colours 0 and 16777215.
    const std::vector<qw::OperationRow> rows = {
        qw::slabCrop({0, 0, 0}, {0, 0, 1 + 0.5e-8}, 1),
        qw::boxKeep({1, 1, 1}, {1, 1, 1}),
        qw::rigidTransform({c, -s, 0, s, c, 0, 0, 0, 1}, {1e6, -1e6, 0}),
        qw::rigidTransform({1, 0, 0, 0, 0, -1, 0, 1, 0}, {0, 0, 0}),
        row(5, {0, 0, 0, 1e-9, 0}),
        row(6, {0, 0, 0, 0, 0, 0, 16777215}),
    };
    EXPECT_EQ(load({rows, std::nullopt}).size(), rows.size());
}

TEST(PointOperations, ShortRowsAreRejected) {
    TempDir dir;
    const fs::path directory = cloudWith(dir, {});
    // The fresh cloud has no point_ops table, so this creates one with only p1..p7 and no further
    // columns.
    sql(directory / "index.sqlite", "CREATE TABLE point_ops(kind INTEGER, p1 REAL, p2 REAL, p3 REAL, p4 REAL,"
                                    " p5 REAL, p6 REAL, p7 REAL);"
                                    "INSERT INTO point_ops VALUES(6, 0, 0, 0, 1, 1, 1, 255)");
    EXPECT_EQ(quelmar::loadPointOperations(directory).size(), 1u); // a box paint needs p1..p7 only
    // A kind-2 row in the same seven-column table then makes the whole load fail.
    sql(directory / "index.sqlite", "INSERT INTO point_ops VALUES(2, 0, 0, 0, 0, 0, 0, 0)");
    EXPECT_EQ(errorOf([&] { quelmar::loadPointOperations(directory); }), "Invalid point operation");
}

TEST(PointOperations, BoxFacesAreInside) {
    // Box faces count as inside, but 1.000001 is outside, as is z = -1e-9 for the remove box.
    const Point onFace = point(1, 0.5, 0.5);
    EXPECT_TRUE(survives({qw::boxKeep({0, 0, 0}, {1, 1, 1})}, onFace));
    EXPECT_FALSE(survives({qw::boxRemove({0, 0, 0}, {1, 1, 1})}, onFace));
    EXPECT_FALSE(survives({qw::boxKeep({0, 0, 0}, {1, 1, 1})}, point(1.000001, 0.5, 0.5)));
    EXPECT_TRUE(survives({qw::boxRemove({0, 0, 0}, {1, 1, 1})}, point(0.5, 0.5, -1e-9)));
}

TEST(PointOperations, SlabKeepsPointsWithinHalfItsThickness) {
    // Origin z = 10 and thickness 2 keep 9 ≤ z ≤ 11 whatever x and y are. On the diagonal, (0.3,
    // 0.3) lies 0.6·r ≈ 0.424 from the plane, within 0.5, while (0.4, 0.4) lies ≈ 0.566 from it
    // and is dropped.
    const qw::OperationRow slab = qw::slabCrop({5, 5, 10}, {0, 0, 1}, 2);
    EXPECT_TRUE(survives({slab}, point(100, -3, 11)));
    EXPECT_TRUE(survives({slab}, point(0, 0, 9)));
    EXPECT_FALSE(survives({slab}, point(0, 0, 11.000001)));
    EXPECT_FALSE(survives({slab}, point(0, 0, 8.9999)));
    const double r = std::numbers::sqrt2 / 2;
    const qw::OperationRow diagonal = qw::slabCrop({0, 0, 0}, {r, r, 0}, 1);
    EXPECT_TRUE(survives({diagonal}, point(0.3, 0.3, 50)));
    EXPECT_FALSE(survives({diagonal}, point(0.4, 0.4, 50)));
}

TEST(PointOperations, TransformAndCropApplyInRecordedOrder) {
    const qw::OperationRow shift = qw::rigidTransform({1, 0, 0, 0, 1, 0, 0, 0, 1}, {10, 0, 0});
    const qw::OperationRow keepNearOrigin = qw::boxKeep({-1, -1, -1}, {1, 1, 1});
    const Point p = point(0.5, 0, 0);
    // The shift first moves x to 10.5, outside the box, so the point is dropped. Cropping first
    // keeps it, and the shift then gives x = 10.5.
    EXPECT_FALSE(survives({shift, keepNearOrigin}, p)); // the crop sees the moved point
    const std::optional<Point> moved = apply({keepNearOrigin, shift}, p);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->x, 10.5);

    // A quarter turn about z, then a translation: x' = -y + 1, y' = x + 2, z' = z + 3.
    const std::optional<Point> turned = apply({qw::rigidTransform({0, -1, 0, 1, 0, 0, 0, 0, 1}, {1, 2, 3})},
                                              point(5, 7, 11));
    ASSERT_TRUE(turned);
    // With (5, 7, 11): x' = -7 + 1 = -6, y' = 5 + 2 = 7, z' = 11 + 3 = 14.
    EXPECT_EQ(turned->x, -6);
    EXPECT_EQ(turned->y, 7);
    EXPECT_EQ(turned->z, 14);
}

TEST(PointOperations, PaintReplacesTheColourAndKeepsAlpha) {
    const Point p = point(1, 1, 1, qw::rgba(1, 2, 3, 77));
    const std::uint32_t red = qw::rgba(255, 0, 0, 0), blue = qw::rgba(0, 0, 255, 0);
    const std::optional<Point> once = apply({qw::spherePaint({0, 1, 1}, 1, red)}, p); // exactly on the sphere
    ASSERT_TRUE(once);
    EXPECT_EQ(once->color, qw::rgba(255, 0, 0, 77));
    // (1, 1, 1) lies √3 ≈ 1.732 from the origin, inside radius 2, and on the box's min corner, so
    // both paints apply and blue is applied last.
    const std::optional<Point> twice =
        apply({qw::spherePaint({0, 0, 0}, 2, red), qw::boxPaint({1, 1, 1}, {2, 2, 2}, blue)}, p);
    EXPECT_EQ(twice->color, qw::rgba(0, 0, 255, 77)); // the later paint wins
    // √3 exceeds 1.7, and x = 1 is below the box's 1.1, so neither paint reaches the point.
    const std::optional<Point> missed =
        apply({qw::spherePaint({0, 0, 0}, 1.7, red), qw::boxPaint({1.1, 0, 0}, {2, 2, 2}, blue)}, p);
    EXPECT_EQ(missed->color, p.color);
    // Painting keeps the point's place and other members.
    EXPECT_EQ(twice->x, 1);
    EXPECT_EQ(twice->intensity, p.intensity);
}

TEST(PointOperations, NoOperationsLeavePointsAlone) {
    // An empty operation list keeps the point and leaves every member unchanged.
    Point p = distinctPoints(7)[6];
    const Point before = p;
    EXPECT_TRUE(quelmar::applyPointOperations(p, {}));
    expectSamePoints(std::span(&p, 1), std::span(&before, 1));
}

} // namespace
